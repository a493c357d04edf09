// Connections and datasets over Qt SQL: SQLite (the embedded default), PostgreSQL and ODBC.
// Command texts are the application's own; values always travel as bound parameters, and
// identifiers (table and field names, which may come from documents) are quoted by the driver.
#pragma once
#include "DB.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

class TPgRows;
class TSqlDataSet;
class TSqliteRows;
class TSqliteDb;

// The server behind a connection, whichever driver talks to it (ODBC included): the catalogue
// queries, key reading and locking each take the server's own form.
class QTimer;

enum class TSqlDialect { Unknown, SQLite, PostgreSQL };

// Where the rows of a query can be edited: the one table it reads and, for each result column
// (lower case), the table column it shows. Computed columns are absent; "*" shows every column
// under its own name. None when the rows are not rows of one table: joins, several tables,
// unions, grouping, DISTINCT, aggregates, several statements or anything but a SELECT.
struct TLiveQuerySource {
    QString Table;
    QHash<QString, QString> Columns;
    bool AllColumns = false;
    qsizetype FromPos = -1; // where the top-level FROM starts in the text
};
std::optional<TLiveQuerySource> LiveQuerySource(const QString& sql);

// An index of a table as the driver's catalogue lists it.
struct TSqlIndexDef {
    QString Name;
    QStringList Fields;
};

// What a connection holds: the connected flag, the login prompt setting and its datasets.
class TCustomConnection : public TComponent {
public:
    explicit TCustomConnection(TComponent* owner = nullptr);
    ~TCustomConnection() override;

    bool Connected() const { return GetConnected(); }
    // Connecting failures raise EDatabaseError with the engine's message.
    void SetConnected(bool value);
    void Open() { SetConnected(true); }
    void Close() { SetConnected(false); }
    bool LoginPrompt = false;

    int DataSetCount() const { return static_cast<int>(dataSets_.size()); }
    TDataSet* DataSets(int index) const;

    std::function<void(TCustomConnection*)> AfterConnect, AfterDisconnect;
    // While the connection is down because its server went away: the server's last words.
    virtual QString LostReason() const { return {}; }

protected:
    virtual bool GetConnected() const = 0;
    virtual void DoConnect() = 0;
    virtual void DoDisconnect() = 0;
    void RegisterDataSet(TDataSet* dataSet);
    void UnregisterDataSet(TDataSet* dataSet);

private:
    friend class TSqlDataSet;
    std::vector<TDataSet*> dataSets_;
};

class TSqlConnection : public TCustomConnection {
public:
    explicit TSqlConnection(TComponent* owner = nullptr);
    ~TSqlConnection() override;

    // "QSQLITE" (default), "QPSQL", "QODBC".
    QString DriverName = QStringLiteral("QSQLITE");
    // The file of SQLite (":memory:" for a private database), the database name of a server,
    // the data source (or connection string) of ODBC.
    QString DatabaseName;
    QString HostName;
    int Port = -1;
    QString UserName;
    // Held in memory only; never logged.
    QString Password;
    QString ConnectOptions;
    // Asked before connecting when LoginPrompt is set; may change the user and password and
    // answer false to cancel.
    std::function<bool(TSqlConnection*, QString& userName, QString& password)> OnLogin;

    // The open Qt database (EDatabaseError when not connected).
    QSqlDatabase Database() const;
    // Runs a command of the application's own with bound values; answers the rows affected.
    int Execute(const QString& sql, const std::vector<QVariant>& values = {});
    // Runs it so and hands back the query, to read its rows from.
    QSqlQuery Run(const QString& sql, const std::vector<QVariant>& values = {});
    // Over ODBC, the seconds each statement run on the connection may take (0: no limit),
    // carried by the statement's handle (SQL_ATTR_QUERY_TIMEOUT). A dataset sets it while its
    // statements run under its CommandTimeout; other drivers keep no such limit.
    int QueryTimeout() const;
    void SetQueryTimeout(int seconds);
    QStringList TableNames() const;
    // The indexes of a table ("schema.table" on servers): the catalogue of SQLite and PostgreSQL,
    // the primary key alone elsewhere. Empty for an unknown table.
    std::vector<TSqlIndexDef> IndexDefs(const QString& table) const;
    // An identifier quoted by the driver ("a.b" quotes each part).
    QString QuoteIdentifier(const QString& name, bool table) const;
    // A table's name as the driver's catalogue calls take it: quoted over ODBC, where a bare
    // name is folded to the server's case (Mixed and Таблица would not be found).
    QString CatalogName(const QString& table) const;
    // The server behind the open connection (asked once per connection).
    TSqlDialect Dialect() const;
    // The columns of a table the server fills when an insert leaves them out (defaults, serial
    // and identity columns, SQLite's row-id key), in lower case.
    QStringList ServerFilledColumns(const QString& table) const;
    // The column by which the server names a row of a table without a primary key: SQLite's
    // row id (under a name no column takes), PostgreSQL's ctid, over ODBC the best row id the
    // driver offers. Empty when there is none (views, drivers without one).
    QString RowIdentity(const QString& table) const;

    // Locks held for datasets in the connection's one open transaction: a row being edited
    // under pessimistic locking, PostgreSQL's lock of an exclusive table. Take runs in a
    // savepoint (a failure raises and leaves the others' locks held); it is called again, with
    // again set, to take the lock back after a commit. No write waits in that
    // transaction for the holders: each write commits at once (see TWriteScope) and the locks
    // still held are taken again in a new transaction; one another took meanwhile is lost,
    // and the check of the values an edit began from still keeps its row safe.
    void TakeLock(const void* owner, std::function<void(bool again)> take);
    // Ends the owner's lock (nothing when it holds none); the others stay held.
    void ReleaseLock(const void* owner);
    bool HoldsLock(const void* owner) const;
    class TWriteScope;
    // After a statement failed: when the server is gone (or ended this session), the connection
    // is closed, so that it says it is down and the next opening connects anew.
    void DropIfLost() noexcept;
    QString LostReason() const override { return GetConnected() ? QString() : lostReason_; }
    // Moves with every connecting, disconnecting and command of the application's own: a
    // description of a result made under one value may stand for the same query under it.
    std::uint64_t Epoch() const { return epoch_; }
    // How many result descriptions (field definitions) this connection asked its server for.
    int DescriptionsAsked() const { return descriptionsAsked_; }
    // How many openings read their rows with the engine's own client library (SQLite's,
    // PostgreSQL's) rather than through the driver's query.
    int DirectOpenings() const { return directOpenings_; }

protected:
    bool GetConnected() const override;
    void DoConnect() override;
    void DoDisconnect() override;

private:
    friend class TSqlDataSet;
    struct THeldLock {
        const void* Owner;
        std::function<void(bool again)> Take;
    };
    void commitAndRetake();
    // A PostgreSQL session is kept when the connection closes, reset, and taken up again by
    // the next connecting with the same parameters within a minute; reconnecting costs the
    // server a process. Closed for good when it goes stale, on the timer, or with the object.
    bool parkSession();
    bool resumeSession(const QString& key);
    void openSession();
    void useLocalTimeZone();
    void closeParked() noexcept;
    QString sessionKey(const QString& user, const QString& password) const;
    bool parked_ = false;
    QString connectedKey_; // the parameters the open session was made with
    // The settings the driver gave the session when it was made, put back after a reset.
    std::vector<std::pair<QString, QString>> sessionSettings_;
    std::chrono::steady_clock::time_point parkedAt_;
    std::unique_ptr<QTimer> parkTimer_;
    std::uint64_t epoch_ = 0;
    int descriptionsAsked_ = 0;
    int directOpenings_ = 0;
    QString connectionName_;
    mutable std::optional<TSqlDialect> dialect_;
    std::vector<THeldLock> locks_;
    int writeDepth_ = 0;
    QString lostReason_;
    // The SQLite driver over ODBC runs SQL on its own connection, out of reach of the guard:
    // SQL a document or a data set carries is first prepared (never run) on a guarded
    // read-only connection to the same file, opened when first needed. EStatementRefused
    // naming what the guard refuses, as native SQLite names it.
    void refuseUnguarded(const QString& sql);
    QString odbcSqliteFile_; // the SQLite ODBC driver's database; empty for any other driver
    std::unique_ptr<TSqliteDb> odbcGuard_;
};

// A dataset filled by a query (SQL), or by a whole table (TableName, when SQL is empty).
// Edits are posted to UpdateTable (else TableName, else the one table a query reads, see
// LiveQuerySource) as generated statements on the primary key with bound values, or, for a
// table without a key, on the row identity the server gives (see RowIdentity); rows without a
// table, without every key column or without a row identity are read-only, as are computed
// columns.
class TSqlDataSet : public TDataSet {
public:
    explicit TSqlDataSet(TComponent* owner = nullptr);
    ~TSqlDataSet() override;

    TSqlConnection* Connection() const { return connection_; }
    void SetConnection(TSqlConnection* connection);

    const QString& SQL() const { return sql_; }
    // Rebuilds Params from the ":name" placeholders, keeping the values of names that stay.
    void SetSQL(const QString& text);
    TParams Params;
    QString TableName;
    QString UpdateTable;
    bool ReadOnly = false;
    // At most this many rows are fetched (0: all).
    int MaxRecords = 0;
    // Rows come ordered by IndexFieldNames ("A;B"), or else by the fields of the index IndexName
    // names. The setters check the names (EDatabaseError, nothing changed) and refresh an open
    // dataset.
    const QString& IndexFieldNames() const { return indexFieldNames_; }
    void SetIndexFieldNames(const QString& names);
    const QString& IndexName() const { return indexName_; }
    void SetIndexName(const QString& name);
    // The index names of the table the rows come from (none for a query).
    QStringList IndexNames() const;
    // Opening also takes parameter values from the fields of the same names of DataSource's
    // dataset (a query detail).
    TDataSource* DataSource = nullptr;

    // Posts and deletes are held until ApplyUpdates sends them, in order, in one transaction;
    // CancelUpdates drops them and reloads the rows. A re-read (Refresh, a new order) shows them
    // laid over the rows it reads, and a held row edited again starts from its held values.
    // Closing this dataset drops what was not applied; the linked datasets apply it first.
    bool CachedUpdates = false;
    bool UpdatesPending() const { return !pending_.empty(); }
    // A failure rolls the transaction back, keeps the held changes and raises EDatabaseError.
    void ApplyUpdates();
    void CancelUpdates();

    // While the dataset is open nobody else may use its table: PostgreSQL locks the table (in a
    // transaction committed on closing), SQLite the whole database file (it has no table locks).
    // Opening fails at once when another holds the table. EDatabaseError on other servers.
    bool Exclusive = false;
    // Pessimistic locking: a row entering Edit is locked on the server first, waiting for
    // nobody (a row locked elsewhere refuses the edit), and read again; the lock ends with the
    // post or the cancel. SQLite, without row locks, takes the database file's write lock.
    // EDatabaseError on other servers.
    bool LockRowsOnEdit = false;
    // Seconds a statement of this dataset may run (0: no limit): PostgreSQL's statement
    // timeout; on SQLite, which runs without waiting for others, how long it waits for a lock;
    // over ODBC, each statement's own time limit besides (see TSqlConnection::QueryTimeout).
    int CommandTimeout = 0;

    bool CanModify() const override;
    // Runs the SQL as a command (no rows); answers the rows affected.
    int ExecSQL();

protected:
    void InternalInitFieldDefs(std::vector<TFieldDef>& defs) override;
    void InternalOpenRows(const std::vector<TFieldDef>& defs) override;
    bool InternalFetchRows(size_t count, const std::vector<int>& columnSlots, size_t slotCount,
                           TFetchedRows& rows) override;
    void InternalCloseRows() override;
    void InternalPost(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                      std::vector<QVariant>& values) override;
    void InternalDelete(const std::vector<TField*>& fields, const std::vector<QVariant>& values) override;
    void InternalEdit(const std::vector<TField*>& fields, std::vector<QVariant>& values) override;
    void InternalCancel() override;
    void InternalClose() override;
    std::vector<THeldChange> InternalHeldChanges() const override;
    void Notification(TComponent* component, TOperation operation) override;

private:
    QString selectText(std::vector<QVariant>& binds, bool withRowIdentity = true) const;
    QString targetTable() const;
    // The table column a field shows (its own name unless the query renamed it).
    QString columnOf(const TField* field) const;
    std::vector<TField*> keyFields(const std::vector<TField*>& fields) const;
    void checkConnection() const;
    QStringList orderFields() const;
    void postNow(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                 std::vector<QVariant>& values);
    void deleteNow(const std::vector<TField*>& fields, const std::vector<QVariant>& values);

    std::vector<THeldChange> pending_;
    void refreshOrdered(const QString& fields, const QString& index);

    class TTimeoutScope;
    class TOpenFailureScope;
    void lockExclusive();
    void unlockExclusive();
    bool exclusiveHeld_ = false;
    TSqlConnection* connection_ = nullptr;
    QString sql_;
    std::optional<TLiveQuerySource> live_;
    QHash<QString, QString> columns_; // result name (lower case) -> table column, where they differ
    bool keyComplete_ = false;        // the rows hold every key column of the table
    // A table without a key is edited through the row identity the server gives; its value
    // rides past the field slots of each record. PostgreSQL's ctid moves with every update.
    QString rowIdentity_;
    bool rowIdentityMoves_ = false;
    // PostgreSQL's ctid repeats across a table and the tables inheriting from it: there a row
    // is named by its table's oid and its ctid together, carried as one text "oid/ctid".
    bool identityPairs() const;
    QString identityColumn() const;
    void addRowCondition(QStringList& where, std::vector<QVariant>& binds, const QVariant& identity) const;
    void addKeyCondition(const std::vector<TField*>& keys, const std::vector<QVariant>& values, QStringList& where,
                         std::vector<QVariant>& binds) const;
    // The row as the table holds it now (by key, or by identity past the field slots), read as
    // the dataset reads it; false when it is gone.
    bool readRow(const std::vector<TField*>& fields, const std::vector<QVariant>& keyRow, std::vector<QVariant>& out,
                 bool forUpdate) const;
    QString indexFieldNames_;
    QString indexName_;
    // The open query the rows are read from (SQLite's own statement, or PostgreSQL's result,
    // where it can be), with the field type of each column.
    std::unique_ptr<TSqliteRows> sqliteCursor_;
    std::shared_ptr<TPgRows> pgCursor_; // shared with the rows it lends the cache
    class TPgLentRows;
    std::unique_ptr<QSqlQuery> cursor_;
    // A command that is no SELECT (a procedure's CALL) runs once: what describing it ran is
    // the rows the opening reads.
    std::unique_ptr<QSqlQuery> ranCommand_;
    QString ranText_;
    std::vector<QVariant> ranBinds_;
    // The last description, kept for the opening that follows it (UpdateFieldDefs, then Open)
    // while nothing it came from has changed; any opening of rows uses it up.
    struct TDescribed {
        const TSqlConnection* Connection;
        std::uint64_t Epoch;
        QString Sql, TableName, UpdateTable, Text;
        bool ReadOnly;
        std::vector<QVariant> Binds;
        std::vector<TFieldDef> Defs;
    };
    std::optional<TDescribed> described_;
    std::vector<TFieldType> cursorTypes_;
    size_t cursorRows_ = 0;
};

// The time limit in seconds an ODBC statement carries; -1 for a query that is no ODBC statement.
int OdbcQueryTimeout(const QSqlQuery& query);

// The field type of a Qt column.
TFieldType FieldTypeOfMetaType(int metaTypeId, bool autoValue);
