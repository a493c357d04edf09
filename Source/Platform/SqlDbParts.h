// The pieces the parts of the SQL data access share: a message, running a
// statement with bound values, reading a driver's value in a field's type, and the time limit a
// data set's statements run under.
#pragma once

#include "DBParts.h"
#include "SqlDb.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <exception>
#include <utility>
#include <vector>

namespace SqlDbParts {

inline const QString SNotConnected = QStringLiteral("Нет подключения к базе данных");

// The data sets' null test.
using DBParts::isNullValue;

// A statement the server refused, with the codes that say why: the driver's native code (an
// SQLite result code, a PostgreSQL SQLSTATE) and, over ODBC, the SQLSTATE of the first record
// the driver left.
class EStatementRefused : public EDatabaseError {
public:
    EStatementRefused(const QString& message, QString nativeCode, QString sqlState)
        : EDatabaseError(message), NativeCode(std::move(nativeCode)), SqlState(std::move(sqlState))
    {}
    QString NativeCode;
    QString SqlState;
};

// Whether a refusal means another connection holds the lock asked for.
bool lockHeldElsewhere(const EStatementRefused& e, TSqlDialect dialect);

[[noreturn]] void raiseQuery(const QSqlQuery& q);

void execBound(QSqlQuery& q, const QString& sql, const std::vector<QVariant>& binds);

// The text an ODBC driver gives for a column of the current row of q, which Qt's driver has
// not read yet (a null as a null text); false when it gives none, as for a query not over ODBC.
// Qt's driver reads moments and times through ODBC's structures, which lose a moment's zone and
// a time's milliseconds, and numbers as the driver converts its own text.
bool odbcColumnText(const QSqlQuery& q, int column, QString& out);

// A moment as PostgreSQL and SQLite take it and as SQLite keeps it: ISO text with milliseconds
// and the offset of its zone; a wall time without a zone is local time here.
QString momentText(const QDateTime& value);
// A moment in its own zone as local wall time here, held without a zone as the fields hold it.
QDateTime localWallTime(const QDateTime& value);

// A command's text as run where no rows are read from it. Over ODBC a text beginning with WITH
// gets a comment before it: the PostgreSQL driver, reading results through a cursor, would
// declare one for a data-changing WITH, which the server refuses.
QString commandText(const QSqlQuery& q, const QString& sql);

// A column name as a driver hands it, without the NUL characters some pad non-ASCII names with.
inline QString cleanName(QString name) { return name.remove(QChar(0)); }
// The record's names cleaned so.
QSqlRecord cleanNames(QSqlRecord rec);
// Whether a driver handed the column name over followed by whatever stood after it in its
// buffer, as the SQLite ODBC driver does with names that are not ASCII.
bool paddedName(const QString& handed, const QString& name);
// The column of that name in a record read from a table, names handed over so included.
int columnIndex(const QSqlRecord& rec, const QString& name);

// Dates, times, flags and exact decimals in their own types, whatever form the driver gave
// them in. A column read row by row passes its converting field along (probe), made once.
QVariant normalize(QVariant v, TFieldType type, const TField* probe = nullptr);

// The server behind an ODBC connection (Unknown when the connection is not over ODBC).
TSqlDialect odbcDialect(TSqlConnection* connection);
// A column of q's current row as normalize gives it; over ODBC to PostgreSQL or SQLite (odbc),
// moments, times and SQLite's numbers, and over any ODBC exact decimals, are read from the
// driver's texts (odbcColumnText), so the columns of a row are to be read in their order.
QVariant readValue(QSqlQuery& q, int column, TFieldType type, TSqlDialect odbc, const TField* probe = nullptr);
// PostgreSQL's driver gives q's decimals as their text, not as doubles (readValue reads them);
// to be said before q runs.
void readsExactDecimals(QSqlQuery& q);

} // namespace SqlDbParts

// Gives the statements run while it lives the dataset's time limit, and takes it back after.
class TSqlDataSet::TTimeoutScope {
public:
    explicit TTimeoutScope(const TSqlDataSet& ds) : conn_(ds.CommandTimeout > 0 ? ds.connection_ : nullptr)
    {
        if (!conn_)
            return;
        dialect_ = conn_->Dialect();
        const QString ms = QString::number(qint64(ds.CommandTimeout) * 1000);
        if (dialect_ == TSqlDialect::PostgreSQL)
            conn_->Execute(QStringLiteral("SET statement_timeout = ") + ms);
        else if (dialect_ == TSqlDialect::SQLite)
            conn_->Execute(QStringLiteral("PRAGMA busy_timeout = ") + ms);
        // Over ODBC each statement carries the limit too, whatever the server behind it.
        conn_->SetQueryTimeout(ds.CommandTimeout);
    }
    ~TTimeoutScope()
    {
        // The server's own default comes back; a connection lost meanwhile has nothing to reset.
        try {
            if (conn_ && conn_->Connected())
                conn_->SetQueryTimeout(0);
            if (conn_ && conn_->Connected() && dialect_ == TSqlDialect::PostgreSQL)
                conn_->Execute(QStringLiteral("SET statement_timeout = DEFAULT"));
            else if (conn_ && conn_->Connected() && dialect_ == TSqlDialect::SQLite)
                conn_->Execute(QStringLiteral("PRAGMA busy_timeout = 5000"));
        } catch (const EDatabaseError&) {
        }
    }
    TTimeoutScope(const TTimeoutScope&) = delete;
    TTimeoutScope& operator=(const TTimeoutScope&) = delete;

private:
    TSqlConnection* conn_;
    TSqlDialect dialect_ = TSqlDialect::Unknown;
};

// Gives a write its transaction: a savepoint inside the locks' open transaction, committed with
// the locks taken again when the write succeeds, so that the write is durable when it returns;
// else a transaction of its own (when asked), unless an outer write already holds one. A scope
// left without Commit undoes the write.
class TSqlConnection::TWriteScope {
public:
    // endsLock: the lock this write ends (a post ends the edit's row lock).
    TWriteScope(TSqlConnection& conn, bool ownTransaction, const void* endsLock = nullptr);
    ~TWriteScope();
    TWriteScope(const TWriteScope&) = delete;
    TWriteScope& operator=(const TWriteScope&) = delete;
    void Commit();

private:
    enum class TMode { Nested, Savepoint, Transaction, None };
    TSqlConnection& conn_;
    const void* endsLock_;
    TMode mode_ = TMode::None;
    bool done_ = false;
};

// Leaving with an exception, a statement of a data set lets its connection check whether the
// server is still there (see TSqlConnection::DropIfLost).
class TLostConnectionScope {
public:
    explicit TLostConnectionScope(TSqlConnection* conn) : conn_(conn), exceptions_(std::uncaught_exceptions()) {}
    ~TLostConnectionScope()
    {
        if (conn_ && std::uncaught_exceptions() > exceptions_)
            conn_->DropIfLost();
    }
    TLostConnectionScope(const TLostConnectionScope&) = delete;
    TLostConnectionScope& operator=(const TLostConnectionScope&) = delete;

private:
    TSqlConnection* conn_;
    int exceptions_;
};
