// The one hold the library keeps on SQLite: a connection, prepared statements, and transactions
// and savepoints as scope objects. Registry hives, database depots and the data sets' direct row
// reader all go through it. A failure is handed to the raiser the connection was given, which
// throws the caller's own exception class with the caller's own words; the wrapper decides no
// message a user sees. SQLite's header stays out of this one: callers see its codes and flags
// only as the constants below.
#pragma once

#include "SysUtils.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;
struct sqlite3_mutex;

// SQLite's result codes that callers tell apart (its own values, checked where SQLite is
// included). Extended codes carry the primary one in their low byte.
namespace SqliteCode {
inline constexpr int kOk = 0;
inline constexpr int kError = 1;
inline constexpr int kPerm = 3;
inline constexpr int kBusy = 5;
inline constexpr int kLocked = 6;
inline constexpr int kReadOnly = 8;
inline constexpr int kCorrupt = 11;
inline constexpr int kFull = 13;
inline constexpr int kCantOpen = 14;
inline constexpr int kAuth = 23;
inline constexpr int kFormat = 24;
inline constexpr int kNotADb = 26;
// A read-only connection found a hot journal it may not roll back.
inline constexpr int kReadOnlyRollback = kReadOnly | (3 << 8);
} // namespace SqliteCode

// The flags of TSqliteDb::Open, SQLite's own values.
namespace SqliteOpen {
inline constexpr int kReadOnly = 0x00000001;
inline constexpr int kReadWrite = 0x00000002;
inline constexpr int kCreate = 0x00000004;
inline constexpr int kUri = 0x00000040;
inline constexpr int kNoMutex = 0x00008000;
inline constexpr int kFullMutex = 0x00010000;
} // namespace SqliteOpen

// A column's storage class, SQLite's own values.
enum class TSqliteType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// What SQLite said of a failure: its message and its extended result code.
struct TSqliteFailure {
    QString message;
    int code = SqliteCode::kError;

    int Primary() const noexcept { return code & 0xFF; }
};

// Throws the caller's exception for a failure. One that returns (or none given) leaves the
// failure to ESqliteError.
using TSqliteRaise = void (*)(const TSqliteFailure& failure);

KELVO_DECLARE_EXCEPTION(ESqliteError, Exception)

// One connection. Owned connections are opened with extended result codes and closed with the
// object; a borrowed one (a driver's) is used as it is and left open.
class TSqliteDb {
public:
    explicit TSqliteDb(TSqliteRaise raise = nullptr) noexcept : raise_(raise) {}
    ~TSqliteDb() { Close(); }
    TSqliteDb(const TSqliteDb&) = delete;
    TSqliteDb& operator=(const TSqliteDb&) = delete;

    // Opens target (a file name, or a URI with SqliteOpen::kUri) with SqliteOpen flags; false
    // with failure set when SQLite refuses, and nothing is then open.
    bool Open(const QByteArray& target, int flags, TSqliteFailure& failure);
    // Works on a connection someone else opened and will close.
    void Borrow(sqlite3* connection) noexcept;

    // What every connection of this program runs with (Open sets it): defensive mode, no
    // trust in functions the schema calls, no extension loading, no two-argument
    // fts3_tokenizer.
    static void Harden(sqlite3* connection) noexcept;
    // SQL a document or a data set carries runs under this guard: no database file attached
    // or detached (VACUUM INTO attaches its target), no pragma naming a folder or trusting the
    // schema, no tokenizer address, no extension loading.
    static void Guard(sqlite3* connection) noexcept;
    void Guard() noexcept { Guard(db_); }
    // The statement the guard refused last on this thread ("ATTACH '/x'"), emptied by the
    // call; empty when it refused none.
    static QString TakeRefusal();
    // What the guard (Guard on this connection) refuses in sql, which is prepared statement by
    // statement and never run: the first refusal, named as TakeRefusal names it, or empty. A
    // VACUUM INTO, which SQLite authorizes only as it runs, is named from its text. A statement
    // this connection does not prepare (a table it does not see) is passed over.
    QString Refusal(const QByteArray& sql);
    // Closes an owned connection (statements still prepared on it finish it when they go).
    void Close() noexcept;
    bool IsOpen() const noexcept { return db_ != nullptr; }

    // Runs statements without results; a failure is raised.
    void Exec(const char* sql);
    // Runs them and answers SQLite's result code, raising nothing: for rollbacks on the way out
    // and for probes whose failure is the answer (LastFailure tells the rest).
    int TryExec(const char* sql) noexcept;

    // The message and extended code of the connection's latest failure.
    TSqliteFailure LastFailure() const;
    // Raises the failure through this connection's raiser.
    [[noreturn]] void Raise(const TSqliteFailure& failure) const;
    [[noreturn]] void RaiseLast() const { Raise(LastFailure()); }

    int64_t LastInsertRowId() const noexcept;
    // Rows the latest statement changed; all rows changed since the connection opened.
    int64_t Changes() const noexcept;
    int64_t TotalChanges() const noexcept;
    // Whether a transaction is open (the connection is out of autocommit).
    bool InTransaction() const noexcept;
    // Whether the schema ("main", or an attached one's name) can only be read.
    bool IsReadOnly(const char* schema = "main") const noexcept;

    void SetBusyTimeout(int milliseconds) noexcept;
    // handler(context, attempt) answers nonzero to try again.
    void SetBusyHandler(int (*handler)(void*, int), void* context) noexcept;
    // Largest text or blob the connection stores or hands out.
    void SetLengthLimit(int bytes) noexcept;

    // Holds the connection's own lock (none for a connection opened without one) while a
    // reader takes many values: SQLite's calls inside then take it again cheaply, and values
    // read through TSqliteStatement::Column stay the connection's alone.
    class TLock {
    public:
        explicit TLock(const TSqliteDb& db) noexcept;
        ~TLock();
        TLock(const TLock&) = delete;
        TLock& operator=(const TLock&) = delete;

    private:
        sqlite3_mutex* mutex_;
    };

private:
    friend class TSqliteStatement;

    sqlite3* db_ = nullptr;
    bool owned_ = false;
    TSqliteRaise raise_;
};

// A prepared statement, finalised with the object. Used again after Reset, which a caller that
// keeps statements runs when a use ends.
class TSqliteStatement {
public:
    // Prepares the first statement of sql; a failure is raised through db's raiser. persistent:
    // kept for many uses (SQLite then allocates it apart).
    TSqliteStatement(TSqliteDb& db, const QByteArray& sql, bool persistent = false);
    // nullptr, raising nothing, when SQLite does not take the text or it holds no statement.
    // rest: what follows the first statement.
    static std::unique_ptr<TSqliteStatement> TryPrepare(TSqliteDb& db, const QByteArray& sql, QByteArray* rest);
    ~TSqliteStatement();
    TSqliteStatement(const TSqliteStatement&) = delete;
    TSqliteStatement& operator=(const TSqliteStatement&) = delete;

    // Parameters are numbered from 1. A failure is raised.
    TSqliteStatement& Bind(int index, int64_t value);
    TSqliteStatement& Bind(int index, const QString& text);
    TSqliteStatement& BindDouble(int index, double value);
    // An empty array binds an empty blob, never NULL.
    TSqliteStatement& BindBlob(int index, const QByteArray& data);
    TSqliteStatement& BindNull(int index);
    int ParameterCount() const noexcept;

    // True while rows come; false when done. A failure is raised.
    bool Step();
    // Ready to run again, with its parameters unbound.
    void Reset() noexcept;

    int ColumnCount() const noexcept;
    TSqliteType ColumnType(int column) const noexcept;
    int64_t Int(int column) const noexcept;
    double Double(int column) const noexcept;
    QString Text(int column) const;
    QByteArray Blob(int column) const;

    // A column of the current row taken with one call into SQLite, where ColumnType and a
    // reader above take two or three; read it while a TSqliteDb::TLock is held, before the
    // statement steps or resets.
    class TColumn {
    public:
        TSqliteType Type() const noexcept;
        int64_t Int() const noexcept;
        double Double() const noexcept;
        QString Text() const;
        QByteArray Blob() const;
        // The text's UTF-8 bytes where SQLite holds them, valid until the statement steps;
        // Bytes after Utf8.
        const char* Utf8() const noexcept;
        int Bytes() const noexcept;

    private:
        friend class TSqliteStatement;
        explicit TColumn(sqlite3_value* value) noexcept : value_(value) {}
        sqlite3_value* value_;
    };
    TColumn Column(int column) const noexcept;

private:
    TSqliteStatement(TSqliteDb& db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    void Check(int rc) const;

    TSqliteDb& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// A transaction as a scope: BEGIN (IMMEDIATE takes the write lock at once), or, when a
// savepoint name is given and a transaction is open already, that savepoint inside it. Left
// without Commit (an exception, an early return) it is rolled back.
class TSqliteTransaction {
public:
    enum class TKind { Deferred, Immediate };

    explicit TSqliteTransaction(TSqliteDb& db, TKind kind = TKind::Immediate, const char* savepoint = nullptr);
    ~TSqliteTransaction();
    TSqliteTransaction(const TSqliteTransaction&) = delete;
    TSqliteTransaction& operator=(const TSqliteTransaction&) = delete;

    // COMMIT or RELEASE; a failure is raised and the scope still rolls back when it ends.
    void Commit();
    // Whether this is a savepoint inside an outer transaction.
    bool Nested() const noexcept { return !savepoint_.isEmpty(); }

private:
    TSqliteDb& db_;
    QByteArray savepoint_;
    bool done_ = false;
};
