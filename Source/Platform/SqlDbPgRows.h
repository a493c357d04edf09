// PostgreSQL's rows read with its client library on the connection Qt's driver opened: the
// statement runs with its values bound as parameters, and each value is made from the text the
// server sent as the driver makes it, without the driver's query object in between.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <vector>

struct pg_conn;
struct pg_result;

class TPgRows {
public:
    // The statement with its values, ready to run on the driver's connection. None when the
    // driver should run it and report on it itself: a connection of another driver or busy with
    // a statement, several statements, a value of a type the driver binds otherwise,
    // placeholders that do not match the values.
    static std::unique_ptr<TPgRows> Prepare(const QVariant& driverHandle, const QString& sql,
                                            const std::vector<QVariant>& binds);
    // Runs it and holds its whole result (as the driver does, so that the next statement on the
    // connection loses nothing). False, with nothing run, for a text the server would not
    // prepare, which the driver then prepares and reports on in its own words. A failure while
    // it ran raises EDatabaseError (SqlDbParts::EStatementRefused) with the driver's words.
    bool Run();
    // One statement with its values bound, run in a single exchange with the server (no
    // statement is kept on it): its rows, or none when it cannot run so (as for Prepare) or the
    // server refused it, for lookups whose failure the caller answers itself.
    static std::unique_ptr<TPgRows> Query(const QVariant& driverHandle, const QString& sql,
                                          const std::vector<QVariant>& binds);
    // Commands of the application's own in a single exchange: a batch of statements without
    // values (each runs only if those before it succeeded), or one statement with its values
    // bound. False when they cannot run so or the server refused one.
    static bool Exec(const QVariant& driverHandle, const QString& sql, const std::vector<QVariant>& binds = {});
    // True when the driver's connection is PostgreSQL's and known to be outside a transaction
    // (a ROLLBACK there would only draw the server's warning).
    static bool OutsideTransaction(const QVariant& driverHandle);
    ~TPgRows();
    TPgRows(const TPgRows&) = delete;
    TPgRows& operator=(const TPgRows&) = delete;

    int ColumnCount() const { return int(kinds_.size()); }
    // The column's values as the server's text (an exact decimal's), after Run.
    void ReadAsText(int column) { kinds_[size_t(column)] = TKind::Text; }
    // The next row; false at the end.
    bool Step() { return ++row_ < rows_; }
    // The column's value in the current row, of the type the driver gives (null: none).
    QVariant Value(int column) const;
    // The same value read where it lies when it is none, a number, a flag or a text (Text
    // then points into the result: UTF-8, valid while the rows or their Lender are held); false for the
    // others, which only Value makes.
    struct TPlain {
        enum class TKind : unsigned char { Null, Int, LongLong, ULongLong, Double, Bool, Text } Kind;
        int64_t Int = 0;
        uint64_t UInt = 0;
        double Real = 0;
        const char* Text = nullptr;
        int Length = 0;
    };
    bool Plain(int column, TPlain& out) const { return PlainAt(row_, column, out); }
    // The same for any row held (0 to the row Step reached).
    bool PlainAt(int row, int column, TPlain& out) const;
    // True when Plain reads every value of the column.
    bool ReadsPlainly(int column) const;
    // The current row: -1 before the first Step.
    int Row() const { return row_; }
    // What the texts of Plain lie in: holding it keeps them valid after the rows go.
    std::shared_ptr<const void> Lender() const { return held_; }

private:
    enum class TKind : unsigned char { Text, Bool, Int, LongLong, Double, Date, Time, DateTime, Bytes };
    TPgRows() = default;
    // Holds a result that came with rows (or none).
    void take(pg_result* result);

    pg_conn* conn_ = nullptr;
    QByteArray text_;
    std::vector<QByteArray> texts_;
    std::vector<const char*> values_;
    bool prepare_ = false;
    pg_result* result_ = nullptr;
    std::shared_ptr<pg_result> held_; // result_, freed when no cache borrows its texts
    int rows_ = 0;
    int row_ = -1;
    std::vector<TKind> kinds_;
};
