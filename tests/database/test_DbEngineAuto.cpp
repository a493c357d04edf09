// Script twins of the engine databases and datasets: each twin's own members keep their names and
// dispatch numbers, and each reads and changes the setting it stands for.
#include "DbAuto.h"
#include "DbEngineAuto.h"
#include "DbEngines.h"
#include "DbInt.h"
#include "DsEngines.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// A member's value kind: text, integer, flag, or something not put back (an object, a connect).
enum class Kind { Text, Integer, Flag, Other };

// One script-visible member of a twin: the name is resolved through GetIDsOfNames, and the kind
// decides which sample is written and which empty value is expected once the object behind the
// twin is gone.
struct Member {
    const char* Name;
    Kind Type;
};

// One row of the table below. A database twin leaves MakeItem empty, so the database itself is the
// object under test; a dataset twin fills both factories, and the database is made first to serve
// as the item's parent.
struct TwinCase {
    const char* Twin;
    // The object behind the twin, made under the database (items) or the document (databases).
    std::function<TLinkedDatabaseItem*(TLinkedDatabase&)> MakeItem;
    std::function<TLinkedDatabase*(TDatabaseInterface&)> MakeDatabase;
    // The twin's own members in dispatch order, and the number of the first.
    std::vector<Member> Members;
    // Members[i] must answer to First + i. In the BDETable row First is 22, so TableName, at index
    // 2, has to be number 24. Changing the order of a row's list therefore changes the numbers the
    // test demands.
    DISPID First;
    // GoogleTest finds this function by argument-dependent lookup and prints the twin's name in a
    // parameter, not the bytes of the struct.
    friend void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.Twin; }
};

// Wraps the constructor of T in a callable so that the table can hold classes as data. The caller
// receives a bare pointer, which the test deletes itself in order to see the twin after its object
// is gone.
template <class T>
std::function<TLinkedDatabase*(TDatabaseInterface&)> database()
{
    return [](TDatabaseInterface& doc) -> TLinkedDatabase* { return new T(&doc); };
}
// The item is made in the database's own Items() list. The test deletes just the database and
// still expects the item's twin to be detached.
template <class T>
std::function<TLinkedDatabaseItem*(TLinkedDatabase&)> item()
{
    return [](TLinkedDatabase& db) -> TLinkedDatabaseItem* { return new T(&db, db.Items()); };
}

// Resolves the name and then invokes by the number found, the two steps of a late-bound script
// call. Both checks are EXPECTs, so after a failed lookup the failure is recorded and Invoke still
// runs with whatever number is left in id.
TVariant call(IDispatch* d, const char* name, uint16_t flags, std::vector<TVariant> args = {})
{
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(d->GetIDsOfNames(QString::fromLatin1(name), &id), S_OK) << name;
    TVariant result;
    EXPECT_EQ(d->Invoke(id, flags, args, &result), S_OK) << name;
    return result;
}

// Each sample differs from the empty value of its kind: 7 against 0, true against false. A text
// carries the member's name, as in v-TableName, so a getter that reads another member's text gives
// a different answer.
TVariant sample(Kind k, const char* name)
{
    switch (k) {
    case Kind::Text: return TVariant(QStringLiteral("v-") + QLatin1String(name));
    case Kind::Integer: return TVariant(int32_t(7));
    case Kind::Flag: return TVariant(true);
    case Kind::Other: break;
    }
    return TVariant();
}

class EngineTwins : public ::testing::TestWithParam<TwinCase> {
protected:
    // One known class stands for the whole registration: when the lookup finds it, the engines
    // were registered earlier in this process and InitializeDbEngines is not run again.
    void SetUp() override
    {
        if (!FindLinkedDatabaseClass(QStringLiteral("TLinkedBDEDatabase")))
            InitializeDbEngines();
    }
    // A fixture member, so it is still alive when the test body deletes the database made under
    // it.
    TDatabaseInterface doc;
};

TEST_P(EngineTwins, OwnMembersKeepTheirNumbersAndReachTheirSettings)
{
    const TwinCase& c = GetParam();
    TLinkedDatabase* db = c.MakeDatabase(doc);
    ComPtr<IDispatch> twin;
    if (c.MakeItem)
        twin = GetItemTwin(c.MakeItem(*db));
    else
        twin = GetDatabaseTwin(db);
    ASSERT_TRUE(twin);
    for (size_t i = 0; i < c.Members.size(); ++i) {
        const Member& m = c.Members[i];
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(twin->GetIDsOfNames(QString::fromLatin1(m.Name), &id), S_OK) << m.Name;
        // The number is checked before the kind is looked at, so members of kind Other, which are
        // neither written nor read, still have their place in the numbering verified.
        EXPECT_EQ(id, c.First + DISPID(i)) << c.Twin << '.' << m.Name;
        const TVariant v = sample(m.Type, m.Name);
        if (m.Type == Kind::Other)
            continue;
        call(twin.Get(), m.Name, DISPATCH_PROPERTYPUT, {v});
        EXPECT_EQ(call(twin.Get(), m.Name, DISPATCH_PROPERTYGET), v) << c.Twin << '.' << m.Name;
    }
    delete db; // detached twins answer the empty value of each member's type
    for (const Member& m : c.Members) {
        if (m.Type == Kind::Other)
            continue;
        const TVariant got = call(twin.Get(), m.Name, DISPATCH_PROPERTYGET);
        // The expected answer is typed by the member's kind, so a script reading a detached twin
        // gets an empty text, a zero or a false instead of a failed call.
        const TVariant empty = m.Type == Kind::Text      ? TVariant(QString())
                               : m.Type == Kind::Integer ? TVariant(int32_t(0))
                                                         : TVariant(false);
        EXPECT_EQ(got, empty) << c.Twin << '.' << m.Name;
    }
}

using K = Kind;
// A database twin's own members follow the 26 of the linked database's twin, a dataset twin's
// the 22 of the linked dataset's.
const TwinCase kTwins[] = {
    {"BDEDatabase",
     {},
     database<TLinkedBDEDatabase>(),
     {{"DriverName", K::Text}, {"Directory", K::Text}, {"Params", K::Text}, {"AliasName", K::Text}},
     26},
    {"ADODatabase", {}, database<TLinkedADODatabase>(), {{"ConnectionString", K::Text}}, 26},
    {"RDSDatabase",
     {},
     database<TLinkedRDSDatabase>(),
     {{"ComputerName", K::Text}, {"ServerName", K::Text}, {"InternetTimeout", K::Integer}},
     26},
    {"DCOMDatabase",
     {},
     database<TLinkedDCOMDatabase>(),
     {{"AppServer", K::Other}, {"ServerGuid", K::Text}, {"ServerName", K::Text}, {"ComputerName", K::Text}},
     26},
    {"OLEnterpriseDatabase",
     {},
     database<TLinkedOLEnterpriseDatabase>(),
     {{"AppServer", K::Other},
      {"ServerGuid", K::Text},
      {"ServerName", K::Text},
      {"BrokerName", K::Text},
      {"ComputerName", K::Text}},
     26},
    {"SocketDatabase",
     {},
     database<TLinkedSocketDatabase>(),
     {{"AppServer", K::Other},
      {"ServerGuid", K::Text},
      {"ServerName", K::Text},
      {"Address", K::Text},
      {"Host", K::Text},
      {"InterceptGuid", K::Text},
      {"Port", K::Integer}},
     26},
    {"WebDatabase",
     {},
     database<TLinkedWebDatabase>(),
     {{"AppServer", K::Other},
      {"ServerGuid", K::Text},
      {"ServerName", K::Text},
      {"Password", K::Text},
      {"Proxy", K::Text},
      {"ProxyByPass", K::Text},
      {"URL", K::Text},
      {"UserName", K::Text},
      {"Agent", K::Text}},
     26},
    {"BDETable",
     item<TLinkedBDETable>(),
     database<TLinkedBDEDatabase>(),
     {{"AutoRefresh", K::Flag},
      {"CachedUpdates", K::Flag},
      {"TableName", K::Text},
      {"Exclusive", K::Flag},
      {"ReadOnly", K::Flag}},
     22},
    {"BDEQuery",
     item<TLinkedBDEQuery>(),
     database<TLinkedBDEDatabase>(),
     {{"AutoRefresh", K::Flag}, {"CachedUpdates", K::Flag}, {"RequestLive", K::Flag}, {"Params", K::Other}},
     22},
    {"BDEStoredProc",
     item<TLinkedBDEStoredProc>(),
     database<TLinkedBDEDatabase>(),
     {{"AutoRefresh", K::Flag}, {"CachedUpdates", K::Flag}, {"ProcedureName", K::Text}, {"Params", K::Other}},
     22},
    {"ADODataset",
     item<TLinkedADODataset>(),
     database<TLinkedADODatabase>(),
     {{"CacheSize", K::Integer},
      {"ClientCursor", K::Flag},
      {"LockType", K::Integer},
      {"MaxRecords", K::Integer},
      {"CommandText", K::Text},
      {"CommandTimeout", K::Integer},
      {"CommandType", K::Integer}},
     22},
    {"ADOTable",
     item<TLinkedADOTable>(),
     database<TLinkedADODatabase>(),
     {{"CacheSize", K::Integer},
      {"ClientCursor", K::Flag},
      {"LockType", K::Integer},
      {"MaxRecords", K::Integer},
      {"ReadOnly", K::Flag},
      {"TableDirect", K::Flag},
      {"TableName", K::Text}},
     22},
    {"ADOQuery",
     item<TLinkedADOQuery>(),
     database<TLinkedADODatabase>(),
     {{"CacheSize", K::Integer},
      {"ClientCursor", K::Flag},
      {"LockType", K::Integer},
      {"MaxRecords", K::Integer},
      {"Params", K::Other}},
     22},
    {"ADOStoredProc",
     item<TLinkedADOStoredProc>(),
     database<TLinkedADODatabase>(),
     {{"CacheSize", K::Integer},
      {"ClientCursor", K::Flag},
      {"LockType", K::Integer},
      {"MaxRecords", K::Integer},
      {"ProcedureName", K::Text}},
     22},
    {"ClientDataset",
     item<TLinkedClientDataset>(),
     database<TLinkedSocketDatabase>(),
     {{"ProviderName", K::Text}, {"CommandText", K::Text}},
     22},
};

// The twin's name becomes the last part of the test's name. GoogleTest requires these suffixes to
// be unique and made of letters, digits and underscores, so a new row needs a Twin text that fits.
INSTANTIATE_TEST_SUITE_P(Engines, EngineTwins, ::testing::ValuesIn(kTwins),
                         [](const auto& info) { return std::string(info.param.Twin); });

} // namespace
