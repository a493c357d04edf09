#include "DbEngineAuto.h"

#include "DbEngines.h"
#include "DispHelpers.h"
#include "DsEngines.h"

#include <type_traits>

using namespace disphelpers;

namespace {

constexpr char kBDE[] = "TCLinkedBDEDatabase";
constexpr char kADO[] = "TCLinkedADODatabase";
constexpr char kRDS[] = "TCLinkedRDSDatabase";
constexpr char kRemote[] = "TCLinkedRemoteDatabase";
constexpr char kDispatch[] = "TCLinkedDispatchDatabase";
constexpr char kDCOM[] = "TCLinkedDCOMDatabase";
constexpr char kOLEnt[] = "TCLinkedOLEnterpriseDatabase";
constexpr char kSocket[] = "TCLinkedSocketDatabase";
constexpr char kWeb[] = "TCLinkedWebDatabase";
constexpr char kBDEDataset[] = "TCLinkedBDEDataset";
constexpr char kBDETable[] = "TCLinkedBDETable";
constexpr char kBDEQuery[] = "TCLinkedBDEQuery";
constexpr char kBDEProc[] = "TCLinkedBDEStoredProc";
constexpr char kADOCustom[] = "TCLinkedADOCustomDataset";
constexpr char kADODataset[] = "TCLinkedADODataset";
constexpr char kADOTable[] = "TCLinkedADOTable";
constexpr char kADOQuery[] = "TCLinkedADOQuery";
constexpr char kADOProc[] = "TCLinkedADOStoredProc";
constexpr char kClient[] = "TCLinkedClientDataset";

using TCBDE = TCEngineTwin<TCLinkedDatabase, ICLinkedBDEDatabase, kBDE>;
using TCADO = TCEngineTwin<TCLinkedDatabase, ICLinkedADODatabase, kADO>;
using TCRDS = TCEngineTwin<TCLinkedDatabase, ICLinkedRDSDatabase, kRDS>;
using TCRemote = TCEngineTwin<TCLinkedDatabase, ICLinkedRemoteDatabase, kRemote>;
using TCDispatch = TCEngineTwin<TCRemote, ICLinkedDispatchDatabase, kDispatch>;
using TCDCOM = TCEngineTwin<TCDispatch, ICLinkedDCOMDatabase, kDCOM>;
using TCOLEnt = TCEngineTwin<TCDispatch, ICLinkedOLEnterpriseDatabase, kOLEnt>;
using TCSocket = TCEngineTwin<TCDispatch, ICLinkedSocketDatabase, kSocket>;
using TCWeb = TCEngineTwin<TCDispatch, ICLinkedWebDatabase, kWeb>;
using TCBDEDataset = TCEngineTwin<TCLinkedDataset, ICLinkedBDEDataset, kBDEDataset>;
using TCBDETable = TCEngineTwin<TCBDEDataset, ICLinkedBDETable, kBDETable>;
using TCBDEQuery = TCEngineTwin<TCBDEDataset, ICLinkedBDEQuery, kBDEQuery>;
using TCBDEProc = TCEngineTwin<TCBDEDataset, ICLinkedBDEStoredProc, kBDEProc>;
using TCADOCustom = TCEngineTwin<TCLinkedDataset, ICLinkedADOCustomDataset, kADOCustom>;
using TCADODataset = TCEngineTwin<TCADOCustom, ICLinkedADODataset, kADODataset>;
using TCADOTable = TCEngineTwin<TCADOCustom, ICLinkedADOTable, kADOTable>;
using TCADOQuery = TCEngineTwin<TCADOCustom, ICLinkedADOQuery, kADOQuery>;
using TCADOProc = TCEngineTwin<TCADOCustom, ICLinkedADOStoredProc, kADOProc>;
using TCClient = TCEngineTwin<TCLinkedDataset, ICLinkedClientDataset, kClient>;

// A table holding every member of the base twin's table first.
template <class W>
std::shared_ptr<TDispatchTableOf<W>> tableAfter(const char* baseTwin)
{
    auto t = std::make_shared<TDispatchTableOf<W>>();
    if (const TAutoObjectFactory* f = ComClassManager().Find(QString::fromLatin1(baseTwin)); f && f->DispatchTable)
        static_cast<TDispatchTable&>(*t) = *f->DispatchTable;
    return t;
}

template <class E, class W>
void eprop(TDispatchTableOf<W>& t, const char* name, TVariant detached, std::function<TVariant(E&)> get,
           std::function<void(E&, const TVariant&)> set = {})
{
    using Target = std::remove_pointer_t<decltype(std::declval<W&>().TargetObject())>;
    std::function<void(Target&, const TVariant&)> s;
    if (set)
        s = [set](Target& m, const TVariant& v) { set(dynamic_cast<E&>(m), v); };
    prop<W, Target>(
        t, name, std::move(detached), [get](Target& m, TArgs) { return get(dynamic_cast<E&>(m)); }, s);
}

// A text property through the engine's getter and setter.
template <class E, class W, class G, class S>
void text(TDispatchTableOf<W>& t, const char* name, G get, S set)
{
    eprop<E, W>(
        t, name, TVariant(QString()), [get](E& e) { return TVariant(QString((e.*get)())); },
        [set](E& e, const TVariant& v) { (e.*set)(v.ToString()); });
}

template <class E, class W, class G, class S>
void integer(TDispatchTableOf<W>& t, const char* name, G get, S set)
{
    eprop<E, W>(
        t, name, TVariant(int32_t(0)), [get](E& e) { return TVariant(int32_t((e.*get)())); },
        [set](E& e, const TVariant& v) { (e.*set)(v.ToInteger()); });
}

// A plain field of the engine object.
template <class E, class W, class F>
void field(TDispatchTableOf<W>& t, const char* name, F E::*member)
{
    if constexpr (std::is_same_v<F, bool>)
        eprop<E, W>(
            t, name, TVariant(false), [member](E& e) { return TVariant(e.*member); },
            [member](E& e, const TVariant& v) { e.*member = v.ToBoolean(); });
    else if constexpr (std::is_same_v<F, QString>)
        eprop<E, W>(
            t, name, TVariant(QString()), [member](E& e) { return TVariant(e.*member); },
            [member](E& e, const TVariant& v) { e.*member = v.ToString(); });
    else
        eprop<E, W>(
            t, name, TVariant(int32_t(0)), [member](E& e) { return TVariant(int32_t(e.*member)); },
            [member](E& e, const TVariant& v) { e.*member = v.ToInteger(); });
}

template <class E, class W>
void paramsMember(TDispatchTableOf<W>& t, TLinkedParams E::*member)
{
    eprop<E, W>(t, "Params", TVariant(), [member](E& e) { return dispatchOf(GetParamsTwin(&(e.*member)).Get()); });
}

void registerDatabases()
{
    {
        auto t = tableAfter<TCBDE>("TCLinkedDatabase");
        using E = TLinkedBDEDatabase;
        text<E>(*t, "DriverName", &E::DriverName, &E::SetDriverName);
        text<E>(*t, "Directory", &E::Directory, &E::SetDirectory);
        text<E>(*t, "Params", &E::GetParamsText, &E::SetParamsText);
        text<E>(*t, "AliasName", &E::AliasName, &E::SetAliasName);
        RegisterTwin<TCBDE, ICLinkedBDEDatabase>(t);
    }
    {
        auto t = tableAfter<TCADO>("TCLinkedDatabase");
        using E = TLinkedADODatabase;
        text<E>(*t, "ConnectionString", &E::ConnectionString, &E::SetConnectionString);
        RegisterTwin<TCADO, ICLinkedADODatabase>(t);
    }
    {
        auto t = tableAfter<TCRDS>("TCLinkedDatabase");
        using E = TLinkedRDSDatabase;
        text<E>(*t, "ComputerName", &E::ComputerName, &E::SetComputerName);
        text<E>(*t, "ServerName", &E::ServerName, &E::SetServerName);
        integer<E>(*t, "InternetTimeout", &E::InternetTimeout, &E::SetInternetTimeout);
        RegisterTwin<TCRDS, ICLinkedRDSDatabase>(t);
    }
    {
        auto t = tableAfter<TCRemote>("TCLinkedDatabase");
        // Asking for the application server connects, which fails here: the member's error.
        eprop<TLinkedRemoteDatabase, TCRemote>(*t, "AppServer", TVariant(), [](TLinkedRemoteDatabase& e) {
            e.GetAppServer();
            return TVariant();
        });
        RegisterTwin<TCRemote, ICLinkedRemoteDatabase>(t);
    }
    {
        auto t = tableAfter<TCDispatch>(kRemote);
        using E = TLinkedDispatchDatabase;
        text<E>(*t, "ServerGuid", &E::ServerGuid, &E::SetServerGuid);
        text<E>(*t, "ServerName", &E::ServerName, &E::SetServerName);
        RegisterTwin<TCDispatch, ICLinkedDispatchDatabase>(t);
    }
    {
        auto t = tableAfter<TCDCOM>(kDispatch);
        using E = TLinkedDCOMDatabase;
        text<E>(*t, "ComputerName", &E::ComputerName, &E::SetComputerName);
        RegisterTwin<TCDCOM, ICLinkedDCOMDatabase>(t);
    }
    {
        auto t = tableAfter<TCOLEnt>(kDispatch);
        using E = TLinkedOLEnterpriseDatabase;
        text<E>(*t, "BrokerName", &E::BrokerName, &E::SetBrokerName);
        text<E>(*t, "ComputerName", &E::ComputerName, &E::SetComputerName);
        RegisterTwin<TCOLEnt, ICLinkedOLEnterpriseDatabase>(t);
    }
    {
        auto t = tableAfter<TCSocket>(kDispatch);
        using E = TLinkedSocketDatabase;
        text<E>(*t, "Address", &E::Address, &E::SetAddress);
        text<E>(*t, "Host", &E::Host, &E::SetHost);
        text<E>(*t, "InterceptGuid", &E::InterceptGuid, &E::SetInterceptGuid);
        integer<E>(*t, "Port", &E::Port, &E::SetPort);
        RegisterTwin<TCSocket, ICLinkedSocketDatabase>(t);
    }
    {
        auto t = tableAfter<TCWeb>(kDispatch);
        using E = TLinkedWebDatabase;
        text<E>(*t, "Password", &E::Password, &E::SetPassword);
        text<E>(*t, "Proxy", &E::Proxy, &E::SetProxy);
        text<E>(*t, "ProxyByPass", &E::ProxyByPass, &E::SetProxyByPass);
        text<E>(*t, "URL", &E::URL, &E::SetURL);
        text<E>(*t, "UserName", &E::UserName, &E::SetUserName);
        text<E>(*t, "Agent", &E::Agent, &E::SetAgent);
        RegisterTwin<TCWeb, ICLinkedWebDatabase>(t);
    }
}

void registerDatasets()
{
    {
        auto t = tableAfter<TCBDEDataset>("TCLinkedDataset");
        field<TLinkedBDEDataset>(*t, "AutoRefresh", &TLinkedBDEDataset::AutoRefresh);
        field<TLinkedBDEDataset>(*t, "CachedUpdates", &TLinkedBDEDataset::CachedUpdates);
        RegisterTwin<TCBDEDataset, ICLinkedBDEDataset>(t);
    }
    {
        auto t = tableAfter<TCBDETable>(kBDEDataset);
        field<TLinkedBDETable>(*t, "TableName", &TLinkedBDETable::TableName);
        field<TLinkedBDETable>(*t, "Exclusive", &TLinkedBDETable::Exclusive);
        field<TLinkedBDETable>(*t, "ReadOnly", &TLinkedBDETable::ReadOnly);
        RegisterTwin<TCBDETable, ICLinkedBDETable>(t);
    }
    {
        auto t = tableAfter<TCBDEQuery>(kBDEDataset);
        field<TLinkedBDEQuery>(*t, "RequestLive", &TLinkedBDEQuery::RequestLive);
        paramsMember<TLinkedBDEQuery>(*t, &TLinkedBDEQuery::Params);
        RegisterTwin<TCBDEQuery, ICLinkedBDEQuery>(t);
    }
    {
        auto t = tableAfter<TCBDEProc>(kBDEDataset);
        using E = TLinkedBDEStoredProc;
        eprop<E, TCBDEProc>(
            *t, "ProcedureName", TVariant(QString()), [](E& e) { return TVariant(e.ProcedureName()); },
            [](E& e, const TVariant& v) { e.SetProcedureName(v.ToString()); });
        paramsMember<E>(*t, &E::Params);
        RegisterTwin<TCBDEProc, ICLinkedBDEStoredProc>(t);
    }
    {
        auto t = tableAfter<TCADOCustom>("TCLinkedDataset");
        using E = TLinkedADOCustomDataset;
        integer<E>(*t, "CacheSize", &E::CacheSize, &E::SetCacheSize);
        field<E>(*t, "ClientCursor", &E::ClientCursor);
        field<E>(*t, "LockType", &E::LockType);
        field<E>(*t, "MaxRecords", &E::MaxRecords);
        RegisterTwin<TCADOCustom, ICLinkedADOCustomDataset>(t);
    }
    {
        auto t = tableAfter<TCADODataset>(kADOCustom);
        using E = TLinkedADODataset;
        field<E>(*t, "CommandText", &E::CommandText);
        field<E>(*t, "CommandTimeout", &E::CommandTimeout);
        field<E>(*t, "CommandType", &E::CommandType);
        RegisterTwin<TCADODataset, ICLinkedADODataset>(t);
    }
    {
        auto t = tableAfter<TCADOTable>(kADOCustom);
        using E = TLinkedADOTable;
        field<E>(*t, "ReadOnly", &E::ReadOnly);
        field<E>(*t, "TableDirect", &E::TableDirect);
        field<E>(*t, "TableName", &E::TableName);
        RegisterTwin<TCADOTable, ICLinkedADOTable>(t);
    }
    {
        auto t = tableAfter<TCADOQuery>(kADOCustom);
        paramsMember<TLinkedADOQuery>(*t, &TLinkedADOQuery::Params);
        RegisterTwin<TCADOQuery, ICLinkedADOQuery>(t);
    }
    {
        auto t = tableAfter<TCADOProc>(kADOCustom);
        using E = TLinkedADOStoredProc;
        eprop<E, TCADOProc>(
            *t, "ProcedureName", TVariant(QString()), [](E& e) { return TVariant(e.ProcedureName()); },
            [](E& e, const TVariant& v) { e.SetProcedureName(v.ToString()); });
        RegisterTwin<TCADOProc, ICLinkedADOStoredProc>(t);
    }
    {
        auto t = tableAfter<TCClient>("TCLinkedDataset");
        field<TLinkedClientDataset>(*t, "ProviderName", &TLinkedClientDataset::ProviderName);
        field<TLinkedClientDataset>(*t, "CommandText", &TLinkedClientDataset::CommandText);
        RegisterTwin<TCClient, ICLinkedClientDataset>(t);
    }
    {
        using W = TCLinkedParams;
        using M = TLinkedParams;
        auto t = std::make_shared<TDispatchTableOf<W>>();
        prop<W, M>(*t, "Count", TVariant(int32_t(0)), [](M& m, TArgs) { return TVariant(int32_t(m.Count())); });
        auto at = [](M& m, TArgs a) -> TLinkedParam& {
            const int i = a.empty() ? -1 : a[0].ToInteger();
            if (i < 0 || i >= m.Count())
                throw EListError(QStringLiteral("Индекс списка вне границ (%1)").arg(i));
            return m.Items[size_t(i)];
        };
        auto byName = [](M& m, TArgs a) -> TLinkedParam& {
            TLinkedParam* p = a.empty() ? nullptr : m.Find(a[0].ToString());
            if (!p)
                throw EDatabaseError(
                    QStringLiteral("Параметр '%1' не найден").arg(a.empty() ? QString() : a[0].ToString()));
            return *p;
        };
        auto indexed = [&](const char* name, auto find) {
            t->Property(
                QString::fromLatin1(name),
                [find](W& w, TArgs a, TVariant& r) -> HRESULT {
                    M* m = w.TargetObject();
                    if (!m)
                        return S_OK;
                    return SafeCall(w, [&] { r = find(*m, a).Value; });
                },
                [find](W& w, TArgs a, TVariant&) -> HRESULT {
                    M* m = w.TargetObject();
                    if (!m || a.size() < 2)
                        return S_OK;
                    return SafeCall(w, [&] { find(*m, a.first(1)).Value = a.back(); });
                },
                1);
        };
        indexed("Value", at);
        indexed("ValueByName", byName);
        RegisterTwin<TCLinkedParams, ICLinkedParams>(t);
    }
}
} // namespace

ComPtr<IDispatch> GetEngineDatabaseTwin(TLinkedDatabase* d)
{
    if (!d)
        return {};
    if (dynamic_cast<TLinkedBDEDatabase*>(d))
        return twinOf<TCBDE>(d, d->AutoObject);
    if (dynamic_cast<TLinkedADODatabase*>(d))
        return twinOf<TCADO>(d, d->AutoObject);
    if (dynamic_cast<TLinkedRDSDatabase*>(d))
        return twinOf<TCRDS>(d, d->AutoObject);
    if (dynamic_cast<TLinkedDCOMDatabase*>(d))
        return twinOf<TCDCOM>(d, d->AutoObject);
    if (dynamic_cast<TLinkedOLEnterpriseDatabase*>(d))
        return twinOf<TCOLEnt>(d, d->AutoObject);
    if (dynamic_cast<TLinkedSocketDatabase*>(d))
        return twinOf<TCSocket>(d, d->AutoObject);
    if (dynamic_cast<TLinkedWebDatabase*>(d))
        return twinOf<TCWeb>(d, d->AutoObject);
    if (dynamic_cast<TLinkedDispatchDatabase*>(d))
        return twinOf<TCDispatch>(d, d->AutoObject);
    if (dynamic_cast<TLinkedRemoteDatabase*>(d))
        return twinOf<TCRemote>(d, d->AutoObject);
    return twinOf<TCLinkedDatabase>(d, d->AutoObject);
}

ComPtr<IDispatch> GetEngineItemTwin(TLinkedDatabaseItem* i)
{
    if (!i)
        return {};
    if (dynamic_cast<TLinkedBDETable*>(i))
        return twinOf<TCBDETable>(i, i->AutoObject);
    if (dynamic_cast<TLinkedBDEQuery*>(i))
        return twinOf<TCBDEQuery>(i, i->AutoObject);
    if (dynamic_cast<TLinkedBDEStoredProc*>(i))
        return twinOf<TCBDEProc>(i, i->AutoObject);
    if (dynamic_cast<TLinkedBDEDataset*>(i))
        return twinOf<TCBDEDataset>(i, i->AutoObject);
    if (dynamic_cast<TLinkedADODataset*>(i))
        return twinOf<TCADODataset>(i, i->AutoObject);
    if (dynamic_cast<TLinkedADOTable*>(i))
        return twinOf<TCADOTable>(i, i->AutoObject);
    if (dynamic_cast<TLinkedADOQuery*>(i))
        return twinOf<TCADOQuery>(i, i->AutoObject);
    if (dynamic_cast<TLinkedADOStoredProc*>(i))
        return twinOf<TCADOProc>(i, i->AutoObject);
    if (dynamic_cast<TLinkedADOCustomDataset*>(i))
        return twinOf<TCADOCustom>(i, i->AutoObject);
    if (dynamic_cast<TLinkedClientDataset*>(i))
        return twinOf<TCClient>(i, i->AutoObject);
    return twinOf<TCLinkedDataset>(i, i->AutoObject);
}

ComPtr<IDispatch> GetParamsTwin(TLinkedParams* params)
{
    return params ? twinOf<TCLinkedParams>(params, params->AutoObject) : ComPtr<IDispatch>();
}

void InitializeDbEngineAuto()
{
    registerDatabases();
    registerDatasets();
}
