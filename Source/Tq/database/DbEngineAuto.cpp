// The engine twins' dispatch tables. A twin's own members are settings of its class's table
// (DbEnginesSettings.h), read and changed as the page and the files do; the twin only names them
// in the order of its interface, which fixes their dispatch numbers.
#include "DbEngineAuto.h"

#include "DbEngines.h"
#include "DbEnginesSettings.h"
#include "DispHelpers.h"
#include "DsEngines.h"

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>

using namespace disphelpers;

namespace {

// The names are arrays, not literals, because a string literal cannot be a template argument. The
// same constants serve as base twin names in the registrations below, so a class and the key it is
// looked up by stay equal.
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
    // The base table is copied, so members added later to this one do not appear in the base
    // twin's table. The base twin must already be registered: when Find returns null the table
    // simply starts empty and no error is raised.
    auto t = std::make_shared<TDispatchTableOf<W>>();
    if (const TAutoObjectFactory* f = ComClassManager().Find(QString::fromLatin1(baseTwin)); f && f->DispatchTable)
        static_cast<TDispatchTable&>(*t) = *f->DispatchTable;
    return t;
}

// Adds one property whose accessors work on the engine class E, although the twin's TargetObject
// is typed as a more general model class. The cast is to a reference, so an object that is not an
// E raises std::bad_cast instead of being read wrongly. `detached` is the value handed to prop for
// a twin without its object.
template <class E, class W>
void eprop(TDispatchTableOf<W>& t, const char* name, TVariant detached, std::function<TVariant(E&)> get,
           std::function<void(E&, const TVariant&)> set = {})
{
    using Target = std::remove_pointer_t<decltype(std::declval<W&>().TargetObject())>;
    // Stays empty for a property without a setter. Wrapping an empty `set` would give prop a
    // callable that looks usable and throws std::bad_function_call when it is called.
    std::function<void(Target&, const TVariant&)> s;
    if (set)
        s = [set](Target& m, const TVariant& v) { set(dynamic_cast<E&>(m), v); };
    prop<W, Target>(
        t, name, std::move(detached), [get](Target& m, TArgs) { return get(dynamic_cast<E&>(m)); }, s);
}

// A read-only member that answers the script twin of the parameter list held inside the engine
// object. The twin is looked up at each read, so TCLinkedParams need not be registered before the
// members that return it.
template <class E, class W>
void paramsMember(TDispatchTableOf<W>& t, TLinkedParams E::*member)
{
    eprop<E, W>(t, "Params", TVariant(), [member](E& e) { return dispatchOf(GetParamsTwin(&(e.*member)).Get()); });
}

// A twin member that shows one setting of its class's table, found by the setting's stored item
// (Item where the member's name differs) or, for a setting the page shows but nothing stores, by
// its row. The member reads and changes the setting as the page and the files do.
struct TTwinSetting {
    const char* Name;
    // Null means that the stored item has the same name as the member.
    const char* Item = nullptr;
    // erEnd means that no row is given and the search goes by item name.
    TEngineRow Row = erEnd;
};

// The row, when given, wins over the name. For the BDE member Params, erParamsText picks the
// setting that holds the joined text; a search by name would find the stored string list, a type
// that the conversions below refuse. The reference points into the class's static settings table.
template <class E>
const TEngineSetting<E>& settingOf(const TTwinSetting& member)
{
    const QString item = QString::fromLatin1(member.Item ? member.Item : member.Name);
    for (const TEngineSetting<E>& s : E::Settings().Items)
        if (member.Row != erEnd ? s.Row == member.Row : s.Item == item)
            return s;
    // settingMembers looks settings up while the twins are registered, so a misspelt or renamed
    // setting shows up at start-up and not at the first script call.
    throw std::logic_error(std::string("no engine setting behind the twin member ") + member.Name);
}

TVariant variantOf(const TEngineValue& value)
{
    // The case numbers are the positions of the alternatives in TEngineValue: 0 text, 1 integer, 2
    // boolean. Reordering that variant means changing this switch and the two below together.
    switch (value.index()) {
    case 0: return TVariant(std::get<QString>(value));
    case 1: return TVariant(std::get<std::int32_t>(value));
    case 2: return TVariant(std::get<bool>(value));
    default: throw std::logic_error("a list setting has no twin member");
    }
}

// `like` only supplies the type; its content is ignored. With an integer setting as the model,
// whatever a script assigns is converted by ToInteger before the setter sees it.
TEngineValue valueOf(const TVariant& value, const TEngineValue& like)
{
    switch (like.index()) {
    case 0: return value.ToString();
    case 1: return std::int32_t(value.ToInteger());
    case 2: return value.ToBoolean();
    default: throw std::logic_error("a list setting has no twin member");
    }
}

// A detached twin answers the empty value of the setting's type, not the setting's default.
TEngineValue emptyLike(const TEngineValue& like)
{
    switch (like.index()) {
    case 0: return QString();
    case 1: return std::int32_t(0);
    case 2: return false;
    default: throw std::logic_error("a list setting has no twin member");
    }
}

// Adds the listed settings in list order. Each is resolved once, at registration, and the
// accessors keep only a pointer to it.
template <class E, class W>
void settingMembers(TDispatchTableOf<W>& t, std::initializer_list<TTwinSetting> members)
{
    for (const TTwinSetting& m : members) {
        // The pointer may outlive this function because Settings() returns a table with static
        // lifetime.
        const TEngineSetting<E>* s = &settingOf<E>(m);
        // The default plays two parts here: its type decides the empty value of a detached twin
        // and the type to which an assigned value is converted.
        eprop<E, W>(
            t, m.Name, variantOf(emptyLike(s->Default)), [s](E& e) { return variantOf(s->Get(e)); },
            [s](E& e, const TVariant& v) { s->Set(e, valueOf(v, s->Default)); });
    }
}

// An engine twin: its base twin's members, then the settings named here in their dispatch order,
// then what more adds.
template <class W, class I, class E>
void engineTwin(const char* baseTwin, std::initializer_list<TTwinSetting> members,
                const std::function<void(TDispatchTableOf<W>&)>& more = {})
{
    // The order of these steps fixes the dispatch numbers: base members, then the listed settings,
    // then whatever `more` adds. Inserting a name in the middle of a list shifts every number
    // after it, and so does a new member in a base twin for each twin built on it.
    auto t = tableAfter<W>(baseTwin);
    settingMembers<E>(*t, members);
    if (more)
        more(*t);
    RegisterTwin<W, I>(t);
}

// A base twin has to be registered before the twins that copy its table: TCRemote comes before
// TCDispatch, and TCDispatch before the DCOM, OLEnterprise, socket and web twins.
void registerDatabases()
{
    // Params is matched by its row because the member shows all parameters as one text, while the
    // stored item of that name is a list.
    engineTwin<TCBDE, ICLinkedBDEDatabase, TLinkedBDEDatabase>(
        "TCLinkedDatabase", {{"DriverName"}, {"Directory"}, {"Params", nullptr, erParamsText}, {"AliasName"}});
    engineTwin<TCADO, ICLinkedADODatabase, TLinkedADODatabase>("TCLinkedDatabase", {{"ConnectionString"}});
    engineTwin<TCRDS, ICLinkedRDSDatabase, TLinkedRDSDatabase>("TCLinkedDatabase",
                                                               {{"ComputerName"}, {"ServerName"}, {"InternetTimeout"}});
    {
        // Built by hand because its one own member is a call on the object with no setting behind
        // it, so engineTwin has nothing to look up.
        auto t = tableAfter<TCRemote>("TCLinkedDatabase");
        // Asking for the application server connects, which fails here: the member's error.
        eprop<TLinkedRemoteDatabase, TCRemote>(*t, "AppServer", TVariant(), [](TLinkedRemoteDatabase& e) {
            e.GetAppServer();
            return TVariant();
        });
        // Registered here so that TCDispatch, next in line, finds this table under kRemote.
        RegisterTwin<TCRemote, ICLinkedRemoteDatabase>(t);
    }
    engineTwin<TCDispatch, ICLinkedDispatchDatabase, TLinkedDispatchDatabase>(kRemote,
                                                                              {{"ServerGuid"}, {"ServerName"}});
    engineTwin<TCDCOM, ICLinkedDCOMDatabase, TLinkedDCOMDatabase>(kDispatch, {{"ComputerName"}});
    engineTwin<TCOLEnt, ICLinkedOLEnterpriseDatabase, TLinkedOLEnterpriseDatabase>(kDispatch,
                                                                                   {{"BrokerName"}, {"ComputerName"}});
    engineTwin<TCSocket, ICLinkedSocketDatabase, TLinkedSocketDatabase>(
        kDispatch, {{"Address"}, {"Host"}, {"InterceptGuid"}, {"Port"}});
    // The password is stored scrambled under another item; the member shows it plain.
    engineTwin<TCWeb, ICLinkedWebDatabase, TLinkedWebDatabase>(
        kDispatch, {{"Password", "PasswordHash"}, {"Proxy"}, {"ProxyByPass"}, {"URL"}, {"UserName"}, {"Agent"}});
}

// The same rule of order applies: TCBDEDataset precedes the BDE table, query and procedure twins,
// and TCADOCustom precedes the four ADO twins built on it.
void registerDatasets()
{
    engineTwin<TCBDEDataset, ICLinkedBDEDataset, TLinkedBDEDataset>("TCLinkedDataset",
                                                                    {{"AutoRefresh"}, {"CachedUpdates"}});
    engineTwin<TCBDETable, ICLinkedBDETable, TLinkedBDETable>(kBDEDataset,
                                                              {{"TableName"}, {"Exclusive"}, {"ReadOnly"}});
    engineTwin<TCBDEQuery, ICLinkedBDEQuery, TLinkedBDEQuery>(
        kBDEDataset, {{"RequestLive"}},
        [](TDispatchTableOf<TCBDEQuery>& t) { paramsMember<TLinkedBDEQuery>(t, &TLinkedBDEQuery::Params); });
    engineTwin<TCBDEProc, ICLinkedBDEStoredProc, TLinkedBDEStoredProc>(
        kBDEDataset, {{"ProcedureName"}},
        [](TDispatchTableOf<TCBDEProc>& t) { paramsMember<TLinkedBDEStoredProc>(t, &TLinkedBDEStoredProc::Params); });
    engineTwin<TCADOCustom, ICLinkedADOCustomDataset, TLinkedADOCustomDataset>(
        "TCLinkedDataset", {{"CacheSize"}, {"ClientCursor"}, {"LockType"}, {"MaxRecords"}});
    engineTwin<TCADODataset, ICLinkedADODataset, TLinkedADODataset>(
        kADOCustom, {{"CommandText"}, {"CommandTimeout"}, {"CommandType"}});
    engineTwin<TCADOTable, ICLinkedADOTable, TLinkedADOTable>(kADOCustom,
                                                              {{"ReadOnly"}, {"TableDirect"}, {"TableName"}});
    engineTwin<TCADOQuery, ICLinkedADOQuery, TLinkedADOQuery>(kADOCustom, {}, [](TDispatchTableOf<TCADOQuery>& t) {
        paramsMember<TLinkedADOQuery>(t, &TLinkedADOQuery::Params);
    });
    engineTwin<TCADOProc, ICLinkedADOStoredProc, TLinkedADOStoredProc>(kADOCustom, {{"ProcedureName"}});
    engineTwin<TCClient, ICLinkedClientDataset, TLinkedClientDataset>("TCLinkedDataset",
                                                                      {{"ProviderName"}, {"CommandText"}});
    {
        using W = TCLinkedParams;
        using M = TLinkedParams;
        // A parameter list has no base twin, so its table starts empty instead of going through
        // tableAfter.
        auto t = std::make_shared<TDispatchTableOf<W>>();
        prop<W, M>(*t, "Count", TVariant(int32_t(0)), [](M& m, TArgs) { return TVariant(int32_t(m.Count())); });
        // Returns a reference to the stored parameter, so one finder serves both reading and
        // writing.
        auto at = [](M& m, TArgs a) -> TLinkedParam& {
            // A missing argument becomes -1 and so fails the range check below. With three
            // parameters the indexes 0 to 2 pass, while 3 and -1 raise the list error.
            const int i = a.empty() ? -1 : a[0].ToInteger();
            if (i < 0 || i >= m.Count())
                throw EListError(QStringLiteral("Индекс списка вне границ (%1)").arg(i));
            return m.Items[size_t(i)];
        };
        // Looks a parameter up by name; an unknown name and a call without arguments raise the
        // same error, the latter with an empty name in the text.
        auto byName = [](M& m, TArgs a) -> TLinkedParam& {
            TLinkedParam* p = a.empty() ? nullptr : m.Find(a[0].ToString());
            if (!p)
                throw EDatabaseError(
                    QStringLiteral("Параметр '%1' не найден").arg(a.empty() ? QString() : a[0].ToString()));
            return *p;
        };
        // Builds one indexed property from a finder. The finder is captured by value in both
        // accessors, because the local lambda is gone when scripts call them.
        auto indexed = [&](const char* name, auto find) {
            t->Property(
                QString::fromLatin1(name),
                [find](W& w, TArgs a, TVariant& r) -> HRESULT {
                    M* m = w.TargetObject();
                    // A twin whose list no longer exists answers success and leaves the result as
                    // the caller passed it.
                    if (!m)
                        return S_OK;
                    return SafeCall(w, [&] { r = find(*m, a).Value; });
                },
                [find](W& w, TArgs a, TVariant&) -> HRESULT {
                    M* m = w.TargetObject();
                    // An assignment carries the index first and the new value last, so fewer than
                    // two arguments change nothing.
                    if (!m || a.size() < 2)
                        return S_OK;
                    // For the arguments (1, "x") the finder gets just the 1, and "x" is stored as
                    // the value of the second parameter.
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

// Picks the twin class by testing the object's dynamic type. A derived class must be tested before
// its base: DCOM, OLEnterprise, socket and web objects are also dispatch databases, and those are
// also remote ones, so an earlier test for the base would hand out a twin without their own
// members.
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
    // A database of no engine class known here still gets the general twin.
    return twinOf<TCLinkedDatabase>(d, d->AutoObject);
}

// Works as GetEngineDatabaseTwin does for databases: the BDE table, query and procedure come
// before the BDE dataset, and the four concrete ADO classes before the custom ADO dataset.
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

// A null list gives a null pointer and no twin.
ComPtr<IDispatch> GetParamsTwin(TLinkedParams* params)
{
    return params ? twinOf<TCLinkedParams>(params, params->AutoObject) : ComPtr<IDispatch>();
}

void InitializeDbEngineAuto()
{
    // The two calls do not depend on each other, since no dataset twin copies a database twin's
    // table. Both need the general TCLinkedDatabase and TCLinkedDataset twins to be registered
    // already.
    registerDatabases();
    registerDatasets();
}
