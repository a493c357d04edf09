// Linked databases per engine: the alias-style database (an alias table of ours over the Qt SQL
// drivers), the connection-string database, and the remote-service databases (RDS, DCOM,
// OLEnterprise, socket, web) that keep their settings but cannot connect here. Settings live in
// the connection and are applied at connect time; reading a document never connects.
#pragma once
#include "DbConnections.h"
#include "DbInt.h"
#include "LinkedDb.h"

#include <functional>

class TLinkedDataset;

// "A;B" back and forth; a ";" inside double quotes stays in its line.
QString JoinParams(const QStringList& strings);
void SplitParams(QStringList& strings, const QString& text);
// Mixed-case names stay; others become "Capitalised".
QString DatabaseItemDisplayName(const QString& name);

// One tab of the item-selection dialog and what was chosen.
struct TDatabaseItemsTab {
    QString Caption;
    int ImageIndex = 0;
    QStringList Names;
};
// Shows the tabs and answers the chosen (tab index, name) pairs, false on cancel. The item-selection
// dialog serves by default; an empty function puts it back.
using TDatabaseItemsSelector =
    std::function<bool(const std::vector<TDatabaseItemsTab>& tabs, std::vector<std::pair<int, QString>>& chosen)>;
void SetDatabaseItemsSelector(TDatabaseItemsSelector selector);
// Asks for a user name and password for a database; false when cancelled. The login dialog serves
// by default; an empty function puts it back.
using TDatabaseLoginDialog = std::function<bool(const QString& databaseName, QString& userName, QString& password)>;
void SetDatabaseLoginDialog(TDatabaseLoginDialog dialog);

// Rows of the engine pages: the upper part of the database pages' identifier block.
enum TEngineRow : int {
    erBDEGroup = 38,
    erAlias,
    erDirectory,
    erDriver,
    erParamsText,
    erParamsGroup,
    erADOGroup,
    erConnectionString,
    erPartsGroup,
    erRDSGroup,
    erComputer,
    erServerName,
    erInternetTimeout,
    erServerGroup,
    erServer,
    erServerGuid,
    erDCOMGroup,
    erOLEntGroup,
    erBroker,
    erSocketGroup,
    erHost,
    erAddress,
    erPort,
    erInterceptGuid,
    erWebGroup,
    erURL,
    erUserName,
    erPassword,
    erProxy,
    erProxyByPass,
    erAgent,
    erBDEDatasetGroup,
    erAutoRefresh,
    erCachedUpdates,
    erTableGroup,
    erTableName,
    erExclusive,
    erReadOnly,
    erQueryGroup,
    erSQL,
    erRequestLive,
    erProcGroup,
    erProcName,
    erADODatasetGroup,
    erCacheSize,
    erClientCursor,
    erLockType,
    erMaxRecords,
    erCommandGroup,
    erCommandText,
    erCommandType,
    erCommandTimeout,
    erTableDirect,
    erClientGroup,
    erProvider,
    erClientCommand,
    erParamGroup,
    erParamName,
    erParamDataType,
    erParamValue,
    erEnd
};
static_assert(int(erEnd) <= int(dprCount), "the engine rows must fit the identifier block");
inline std::int32_t EngineRowId(TEngineRow row) { return DatabasePropertyId(TDbPropertyRow(row)); }
// The group of that row identifier on a page, and a text row whose drop-down asks items when
// it opens (a failure offers nothing).
TProperties& AddEngineGroup(TProperties& properties, const QString& caption, TEngineRow group);
void AddEngineComboRow(TProperties& rows, const QString& caption, const QString& text,
                       std::function<QStringList()> items, TEngineRow row);

// What the engine databases share: the change rules and the reading state.
class TLinkedEngineDatabase : public TLinkedDatabase {
public:
    using TLinkedDatabase::TLinkedDatabase;
    // True while the database reads a document (changes then never connect).
    bool Reading() const { return reading_ > 0; }

protected:
    // Rule A: nothing for an unchanged value; otherwise reconnect only when it was up.
    template <class F>
    void ChangeKeepingState(bool unchanged, F apply)
    {
        if (unchanged)
            return;
        const bool was = GetConnected();
        Disconnect();
        apply();
        if (was)
            Reconnect();
    }
    // Rule B: disconnect, apply and reconnect, except while a document is read.
    template <class F>
    void ChangeAndReconnect(F apply)
    {
        Disconnect();
        apply();
        if (!Reading())
            Reconnect();
    }
    // Rule B for one field of the connection.
    template <class Conn, class V>
    void ChangeAndReconnect(V Conn::*field, const V& value)
    {
        ChangeAndReconnect([&] { static_cast<Conn*>(Connection())->*field = value; });
    }
    struct ReadingGuard {
        explicit ReadingGuard(TLinkedEngineDatabase& d) : db(d) { ++db.reading_; }
        ~ReadingGuard() { --db.reading_; }
        TLinkedEngineDatabase& db;
    };

private:
    int reading_ = 0;
};

template <class Owner>
struct TEngineSettings;

// The page, the row edits and both stored forms of the settings that Self adds to Base, all made
// from the table Self::Settings() (DbEnginesSettings.h); a list of stored parameters follows them.
template <class Self, class Base>
class TEngineSettingsOf : public Base {
public:
    using Base::Base;
    void FillProperties(TProperties& properties) override;
    void PropertyChanged(TProperty& row) override;
    void WriteProperties(TPropertyStream& stream) const override;
    void ReadProperties(TPropertyStream& stream) override;
    void ReadOldStream(TStream& stream) override;

private:
    void readSettings(TPropertyStream& stream);
    void readOldSettings(TStream& stream);
};

class TLinkedBDEDatabase : public TEngineSettingsOf<TLinkedBDEDatabase, TLinkedEngineDatabase> {
public:
    static const TEngineSettings<TLinkedBDEDatabase>& Settings();
    explicit TLinkedBDEDatabase(TDatabaseInterface* document);
    TAliasDatabase* BDE() const { return static_cast<TAliasDatabase*>(Connection()); }

    QString AliasName() const { return BDE()->AliasName; }
    void SetAliasName(const QString& value);
    QString Directory() const { return ParamValue(BDE()->Params, QStringLiteral("PATH")); }
    void SetDirectory(const QString& path);
    QString DriverName() const { return BDE()->EngineDriver; }
    void SetDriverName(const QString& value);
    QStringList Params() const { return BDE()->Params; }
    void SetParams(const QStringList& lines);
    QString GetParamsText() const { return JoinParams(BDE()->Params); }
    void SetParamsText(const QString& text);
    // A parameter row edit: that line's value, no reconnection.
    void SetParamValue(int index, const QString& value);
    const QString& InternalName() const { return BDE()->InternalName; }

    QStringList GetTableNames(bool systemTables);
    QStringList GetStoredProcNames(bool systemProcs);
    static QStringList GetAliasNames() { return DatabaseAliasNames(); }
    static QStringList GetDriverNames() { return DatabaseDriverNames(); }
    // The login request of the engine: the document's interface list first, then the dialog.
    bool BDEDatabaseLogin(QString& userName, QString& password);

    void ConnectionFailed(QString& errorText) override;
    bool AddItems(TLinkedDatabaseFolder* folder) override;
    void FillProperties(TProperties& properties) override;
    void PropertyChanged(TProperty& row) override;
};

class TLinkedADODatabase : public TEngineSettingsOf<TLinkedADODatabase, TLinkedEngineDatabase> {
public:
    static const TEngineSettings<TLinkedADODatabase>& Settings();
    explicit TLinkedADODatabase(TDatabaseInterface* document);
    TConnectionStringConnection* ADO() const { return static_cast<TConnectionStringConnection*>(Connection()); }

    const QString& ConnectionString() const { return ADO()->ConnectionString; }
    void SetConnectionString(const QString& value);
    // A "name=value" row edit of the part at that position (counted by ";"); a failure leaves
    // the previous connection string.
    void SetConnectionStringPart(int index, const QString& name, const QString& value);
    QStringList GetTableNames(bool systemTables);
    QStringList GetProcedureNames();
    // The connection-string dialog; an accepted text is set.
    void EditConnectionString();

    bool AddItems(TLinkedDatabaseFolder* folder) override;
    void FillProperties(TProperties& properties) override;
    void PropertyChanged(TProperty& row) override;
};

class TLinkedRDSDatabase : public TEngineSettingsOf<TLinkedRDSDatabase, TLinkedEngineDatabase> {
public:
    static const TEngineSettings<TLinkedRDSDatabase>& Settings();
    explicit TLinkedRDSDatabase(TDatabaseInterface* document);
    TRemoteConnection* Remote() const { return static_cast<TRemoteConnection*>(Connection()); }
    QString ComputerName() const { return Remote()->ComputerName; }
    void SetComputerName(const QString& v) { ChangeAndReconnect(&TRemoteConnection::ComputerName, v); }
    QString ServerName() const { return Remote()->ServerName; }
    void SetServerName(const QString& v) { ChangeAndReconnect(&TRemoteConnection::ServerName, v); }
    int32_t InternetTimeout() const { return Remote()->InternetTimeout; }
    void SetInternetTimeout(int32_t v) { ChangeAndReconnect(&TRemoteConnection::InternetTimeout, v); }
};

class TLinkedRemoteDatabase : public TLinkedEngineDatabase {
public:
    TLinkedRemoteDatabase(TDatabaseInterface* document, const TLinkedDatabaseClass& cls, TRemoteKind kind);
    TRemoteConnection* Remote() const { return static_cast<TRemoteConnection*>(Connection()); }
    // The application server: connecting raises here.
    void GetAppServer();
};

class TLinkedDispatchDatabase : public TEngineSettingsOf<TLinkedDispatchDatabase, TLinkedRemoteDatabase> {
public:
    using TEngineSettingsOf::TEngineSettingsOf;
    static const TEngineSettings<TLinkedDispatchDatabase>& Settings();
    QString ServerName() const { return Remote()->ServerName; }
    void SetServerName(const QString& v) { Remote()->ServerName = v; }
    QString ServerGuid() const { return Remote()->ServerGuid; }
    void SetServerGuid(const QString& v) { Remote()->ServerGuid = v; }
    QStringList GetServerList() const;
};

class TLinkedDCOMDatabase : public TEngineSettingsOf<TLinkedDCOMDatabase, TLinkedDispatchDatabase> {
public:
    static const TEngineSettings<TLinkedDCOMDatabase>& Settings();
    explicit TLinkedDCOMDatabase(TDatabaseInterface* document);
    QString ComputerName() const { return Remote()->ComputerName; }
    void SetComputerName(const QString& v) { ChangeAndReconnect(&TRemoteConnection::ComputerName, v); }
};

class TLinkedOLEnterpriseDatabase : public TEngineSettingsOf<TLinkedOLEnterpriseDatabase, TLinkedDispatchDatabase> {
public:
    static const TEngineSettings<TLinkedOLEnterpriseDatabase>& Settings();
    explicit TLinkedOLEnterpriseDatabase(TDatabaseInterface* document);
    QString ComputerName() const { return Remote()->ComputerName; }
    void SetComputerName(const QString& v) { ChangeAndReconnect(&TRemoteConnection::ComputerName, v); }
    QString BrokerName() const { return Remote()->BrokerName; }
    void SetBrokerName(const QString& v) { ChangeAndReconnect(&TRemoteConnection::BrokerName, v); }
};

class TLinkedSocketDatabase : public TEngineSettingsOf<TLinkedSocketDatabase, TLinkedDispatchDatabase> {
public:
    static const TEngineSettings<TLinkedSocketDatabase>& Settings();
    explicit TLinkedSocketDatabase(TDatabaseInterface* document);
    QString Host() const { return Remote()->Host; }
    void SetHost(const QString& v) { ChangeAndReconnect(&TRemoteConnection::Host, v); }
    QString Address() const { return Remote()->Address; }
    void SetAddress(const QString& v) { ChangeAndReconnect(&TRemoteConnection::Address, v); }
    QString InterceptGuid() const { return Remote()->InterceptGuid; }
    void SetInterceptGuid(const QString& v) { ChangeAndReconnect(&TRemoteConnection::InterceptGuid, v); }
    int32_t Port() const { return Remote()->Port; }
    void SetPort(int32_t v) { ChangeAndReconnect(&TRemoteConnection::Port, v); }
};

class TLinkedWebDatabase : public TEngineSettingsOf<TLinkedWebDatabase, TLinkedDispatchDatabase> {
public:
    static const TEngineSettings<TLinkedWebDatabase>& Settings();
    explicit TLinkedWebDatabase(TDatabaseInterface* document);
    QString Agent() const { return Remote()->Agent; }
    void SetAgent(const QString& v) { ChangeAndReconnect(&TRemoteConnection::Agent, v); }
    QString Proxy() const { return Remote()->Proxy; }
    void SetProxy(const QString& v) { ChangeAndReconnect(&TRemoteConnection::Proxy, v); }
    QString ProxyByPass() const { return Remote()->ProxyByPass; }
    void SetProxyByPass(const QString& v) { ChangeAndReconnect(&TRemoteConnection::ProxyByPass, v); }
    QString URL() const { return Remote()->URL; }
    void SetURL(const QString& v) { ChangeAndReconnect(&TRemoteConnection::URL, v); }
    QString UserName() const { return Remote()->UserName; }
    void SetUserName(const QString& v) { ChangeAndReconnect(&TRemoteConnection::UserName, v); }
    QString Password() const { return Remote()->Password; }
    void SetPassword(const QString& v) { ChangeAndReconnect(&TRemoteConnection::Password, v); }
};

const TLinkedDatabaseClass& LinkedBDEDatabaseClass();
const TLinkedDatabaseClass& LinkedADODatabaseClass();
const TLinkedDatabaseClass& LinkedRDSDatabaseClass();
const TLinkedDatabaseClass& LinkedRemoteDatabaseClass();
const TLinkedDatabaseClass& LinkedDispatchDatabaseClass();
const TLinkedDatabaseClass& LinkedDCOMDatabaseClass();
const TLinkedDatabaseClass& LinkedOLEnterpriseDatabaseClass();
const TLinkedDatabaseClass& LinkedSocketDatabaseClass();
const TLinkedDatabaseClass& LinkedWebDatabaseClass();

// Registers every engine database class and its dataset classes, in start-up order.
void InitializeDbEngines();
