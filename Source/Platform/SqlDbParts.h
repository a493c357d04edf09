// The pieces the parts of the SQL data access share: a message, the null test, running a
// statement with bound values, reading a driver's value in a field's type, and the time limit a
// data set's statements run under.
#pragma once

#include "SqlDb.h"

#include <QSqlError>
#include <QSqlQuery>

#include <vector>

namespace SqlDbParts {

inline const QString SNotConnected = QStringLiteral("Нет подключения к базе данных");

inline bool isNullValue(const QVariant& v) { return !v.isValid() || v.isNull(); }

[[noreturn]] inline void raiseQuery(const QSqlQuery& q) { throw EDatabaseError(q.lastError().text()); }

void execBound(QSqlQuery& q, const QString& sql, const std::vector<QVariant>& binds);

// Dates, times and flags in their own types, whatever form the driver gave them in. A column
// read row by row passes its converting field along (probe), made once.
QVariant normalize(QVariant v, TFieldType type, const TField* probe = nullptr);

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
    }
    ~TTimeoutScope()
    {
        // The server's own default comes back; a connection lost meanwhile has nothing to reset.
        try {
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
