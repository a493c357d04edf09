// The engine connections the linked databases own: an alias-style database over the Qt SQL
// drivers, a connection-string connection, and the remote-service connections that have no
// server to talk to here (they exist so documents naming them load, edit and save; connecting
// fails with a clear message). Everything is resolved at connect time, never on assignment.
#pragma once
#include "SqlDb.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

// --- Aliases --------------------------------------------------------------------------------
// An alias names a driver ("SQLITE", "PGSQL", "ODBC") and its parameter lines ("NAME=value").
struct TDatabaseAlias {
    QString Name;
    QString DriverName;
    QStringList Params;
};

// The process's alias table (case-insensitive names; a new entry of a known name replaces it).
void RegisterDatabaseAlias(const TDatabaseAlias& alias);
void UnregisterDatabaseAlias(const QString& name);
std::optional<TDatabaseAlias> FindDatabaseAlias(const QString& name);
QStringList DatabaseAliasNames();
// The driver names an alias or a database may name, sorted.
QStringList DatabaseDriverNames();

// The value of "NAME=value" in the lines (case-insensitive name), empty when absent.
QString ParamValue(const QStringList& params, const QString& name);

// An alias-style database: AliasName and/or EngineDriver with parameter lines. "SQLITE" (the
// default) opens PATH/DATABASE NAME; "PGSQL" takes SERVER NAME (a host or a socket folder),
// PORT, DATABASE NAME and USER NAME; "ODBC" takes ODBC DSN (a data-source name or a whole
// ODBC connection string). "STANDARD", "PARADOX" and "DBASE" name a folder of desktop tables
// (PATH), which their own datasets read; a ".dbf" or ".db" table named beside an SQLite
// database is looked for in its PATH too.
class TAliasDatabase : public TSqlConnection {
public:
    explicit TAliasDatabase(TComponent* owner = nullptr);

    QString AliasName;
    // The driver of the alias-style settings (the Qt driver is chosen from it when connecting).
    QString EngineDriver;
    QStringList Params;
    // The process-unique name datasets address this database by.
    QString InternalName;

    // The effective driver and parameters (own lines override the alias's); EDatabaseError
    // for an unknown alias or a driver without an engine.
    std::pair<QString, QStringList> Resolve() const;
    // True when the resolved driver talks to an SQL server (owner-qualified names).
    bool IsSqlBased() const;
    // Table names of the open database (system tables too when asked); the desktop tables of
    // the PATH folder for the desktop drivers.
    QStringList GetTableNames(bool systemTables) const;
    // True for the drivers of desktop tables.
    bool IsDesktop() const;
    // The file of a desktop table: in the PATH folder unless absolute.
    QString DesktopTablePath(const QString& tableName) const;
    // Stored procedures (functions) of the open database; none for engines without them.
    QStringList GetStoredProcNames(bool systemProcs) const;

protected:
    void DoConnect() override;
};

// ".dbf" (dBASE) and ".db" (Paradox) names, any case.
bool IsDesktopTableName(const QString& name);
// The desktop tables of a folder, sorted.
QStringList DesktopTableNames(const QString& folder);

// --- Connection strings -----------------------------------------------------------------------
// "key=value" pairs split at ";": keys and values trimmed, a value may be enclosed in double
// or single quotes (the quote doubled inside stands for itself) or, as ODBC writes them, in
// braces (kept in the value), "==" in a key is a literal "=". EDatabaseError for an unterminated quote or text after a closing quote.
std::vector<std::pair<QString, QString>> ParseConnectionString(const QString& text);
// The pairs back as text the parser reads to the same pairs: "=" in a key doubled, a value
// quoted when it holds ";" or quotes or has spaces at its ends (braced values stay as they are).
QString JoinConnectionString(const std::vector<std::pair<QString, QString>>& pairs);
// The value of a key (case-insensitive), or none.
std::optional<QString> ConnectionStringValue(const std::vector<std::pair<QString, QString>>& pairs, const QString& key);

// A connection described by a connection string, kept as typed and parsed when connecting.
// Providers: "SQLite" (Data Source = file), "PostgreSQL" (Data Source/Server/Host, Port,
// Initial Catalog/Database, User ID, Password), "MSDASQL" or none with DSN/Driver (ODBC:
// Extended Properties, or the other pairs, go to the ODBC driver). "File Name" names a data-link
// file whose connection string stands in for the pairs (the string's other pairs win). Other
// providers fail with a clear message.
class TConnectionStringConnection : public TSqlConnection {
public:
    explicit TConnectionStringConnection(TComponent* owner = nullptr);
    QString ConnectionString;
    // The Qt driver the provider of ConnectionString maps to (EDatabaseError when none).
    QString ResolvedDriver() const;

protected:
    void DoConnect() override;

private:
    void resolve();
    // The pairs of ConnectionString, with those of its data-link file.
    std::vector<std::pair<QString, QString>> effectivePairs() const;
};

// The connection string of a data-link file (".udl": UTF-16 or UTF-8 text whose [oledb] section
// holds one connection string line). EDatabaseError for a file that cannot be read or holds none.
QString ReadDataLinkFile(const QString& fileName);

// --- Remote services --------------------------------------------------------------------------
enum class TRemoteKind { Rds, Dcom, OLEnterprise, Socket, Web };

class TRemoteConnection : public TCustomConnection {
public:
    TRemoteConnection(TRemoteKind kind, TComponent* owner = nullptr);
    TRemoteKind Kind() const { return kind_; }

    QString ComputerName;
    QString ServerName;
    QString ServerGuid;
    int32_t InternetTimeout = 0;
    QString BrokerName;
    QString Host;
    QString Address;
    QString InterceptGuid;
    int32_t Port = 211;
    QString Agent;
    QString Proxy;
    QString ProxyByPass;
    QString URL;
    QString UserName;
    // Held in memory only; never logged.
    QString Password;

    // The server names a dispatch connection offers: none here.
    QStringList GetServerList() const { return {}; }

protected:
    bool GetConnected() const override { return false; }
    void DoConnect() override;
    void DoDisconnect() override {}

private:
    TRemoteKind kind_;
};

// The text connecting a remote connection fails with.
QString RemoteConnectionUnavailableText(TRemoteKind kind);
