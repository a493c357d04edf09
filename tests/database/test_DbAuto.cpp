// Script twins of documents, databases, folders and datasets: forwarding, detachment when the
// model dies first, and datasets handed out through their owning wrappers.
#include "DataAuto.h"
#include "DbAuto.h"
#include "DbInt.h"
#include "Guid.h"
#include "TestEngine.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace testengine;

namespace {

// The checks are EXPECTs, so a wrong member name is reported and the test carries on. Passing hr
// replaces the success check with the caller's own.
TVariant call(IDispatch* d, const char* name, uint16_t flags, std::vector<TVariant> args = {}, HRESULT* hr = nullptr)
{
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(d->GetIDsOfNames(QString::fromLatin1(name), &id), S_OK) << name;
    TVariant result;
    const HRESULT h = d->Invoke(id, flags, args, &result);
    if (hr)
        *hr = h;
    else
        EXPECT_EQ(h, S_OK) << name;
    return result;
}
TVariant get(IDispatch* d, const char* name, std::vector<TVariant> args = {})
{
    return call(d, name, DISPATCH_PROPERTYGET, std::move(args));
}
void put(IDispatch* d, const char* name, const TVariant& v) { call(d, name, DISPATCH_PROPERTYPUT, {v}); }
TVariant run(IDispatch* d, const char* name, std::vector<TVariant> args = {})
{
    return call(d, name, DISPATCH_METHOD, std::move(args));
}
// An empty variant becomes a null pointer. The table of searches in the list test relies on this
// to state "not found" as nullptr.
ComPtr<IDispatch> asDispatch(const TVariant& v)
{
    if (auto u = v.ToUnknown())
        return u.As<IDispatch>();
    return ComPtr<IDispatch>();
}

TEST(DbAuto, DocumentTwinForwardsAndDetaches)
{
    Register();
    auto doc = std::make_unique<TDatabaseInterface>();
    ComPtr<IDispatch> twin = GetInterfaceTwin(doc.get());
    // The twin is still held, so asking again for the same document must return the same object.
    EXPECT_EQ(GetInterfaceTwin(doc.get()).Get(), twin.Get());
    // A write through the twin reaches the document itself and marks it modified, just as a change
    // made in C++ would.
    put(twin.Get(), "Name", TVariant(QStringLiteral("Карты")));
    EXPECT_EQ(doc->Name(), u"Карты");
    EXPECT_TRUE(get(twin.Get(), "Modified").ToBoolean());
    EXPECT_EQ(get(twin.Get(), "Id").ToString(), GUIDToString(doc->Id));
    // The new database joins the document and is found there by the name "SQLite" with Id 1. The
    // returned pointer is not kept, since the script side reaches it by name.
    DbClass().Create(doc.get());
    ComPtr<IDispatch> db = asDispatch(run(twin.Get(), "DatabaseByName", {TVariant(QStringLiteral("SQLite"))}));
    ASSERT_TRUE(db);
    EXPECT_EQ(get(db.Get(), "Id").ToInteger(), 1);
    EXPECT_TRUE(run(twin.Get(), "DatabaseByName", {TVariant(QStringLiteral("none"))}).IsEmpty());
    // Takes the database down together with the document. Both twins are still referenced here, so
    // they outlive their models and have to answer from defaults.
    doc.reset();
    // Detached: defaults, setters ignored, no failures.
    EXPECT_TRUE(get(twin.Get(), "IsNew").ToBoolean());
    EXPECT_TRUE(get(twin.Get(), "PasswordProtected").ToBoolean());
    EXPECT_EQ(get(twin.Get(), "DatabaseCount").ToInteger(), 0);
    put(twin.Get(), "Name", TVariant(QStringLiteral("x")));
    // A detached database twin answers -1, unlike the document's DatabaseCount, which falls to 0.
    // A script can thus tell a lost database from one that has nothing open.
    EXPECT_EQ(get(db.Get(), "OpenCount").ToInteger(), -1);
    EXPECT_EQ(get(db.Get(), "ImageIndex").ToInteger(), -1);
}

TEST(DbAuto, ListTwinReachesDocumentsDatabasesAndDatasetsAndDetaches)
{
    Register();
    auto list = std::make_unique<TDatabaseInterfaceList>();
    ComPtr<IDispatch> twin = GetInterfaceListTwin(list.get());
    EXPECT_EQ(GetInterfaceListTwin(list.get()).Get(), twin.Get());
    ComPtr<IDispatch> docTwin = asDispatch(run(twin.Get(), "New"));
    ASSERT_TRUE(docTwin);
    ASSERT_EQ(list->Count(), 1);
    // A borrowed pointer: it is good until the script closes the document further down.
    TDatabaseInterface* doc = list->Interfaces(0);
    EXPECT_EQ(get(twin.Get(), "Count").ToInteger(), 1);
    EXPECT_EQ(asDispatch(get(twin.Get(), "Item", {TVariant(0)})).Get(), docTwin.Get());
    // The document leads back to its list.
    EXPECT_EQ(asDispatch(get(docTwin.Get(), "Interfaces")).Get(), twin.Get());
    // A document that belongs to no list has nothing to lead back to, and the property is then
    // empty rather than an error.
    TDatabaseInterface loose;
    EXPECT_TRUE(get(GetInterfaceTwin(&loose).Get(), "Interfaces").IsEmpty());

    doc->SetName(QStringLiteral("Главный"));
    auto* db = static_cast<TestDb*>(DbClass().Create(doc));
    TLinkedDatabaseFolder* folder = db->Items()->AddFolder();
    // The table sits in a subfolder, not at the top of the database, so the searches below have to
    // descend into folders to find it.
    auto* table = static_cast<TestTable*>(TableClass().Create(db, folder));
    const QString idText = GUIDToString(doc->Id);
    // Held here: a twin nobody holds is gone, and the next request makes a new one.
    const ComPtr<IDispatch> dbTwin = GetDatabaseTwin(db), tableTwin = GetItemTwin(table);
    // Each row names a search, its arguments and the twin it must return, with nullptr for an
    // empty result. Document names are matched with their case, so "главный" misses "Главный". A
    // folder's name given to Dataset also finds nothing, because a folder is not a dataset.
    const struct {
        const char* member;
        std::vector<TVariant> args;
        IDispatch* expected;
    } found[] = {
        {"ByName", {TVariant(QStringLiteral("Главный"))}, docTwin.Get()},
        {"ByName", {TVariant(QStringLiteral("главный"))}, nullptr},
        {"ById", {TVariant(idText)}, docTwin.Get()},
        {"Database", {TVariant(QStringLiteral("Главный")), TVariant(db->Name())}, dbTwin.Get()},
        {"DatabaseById", {TVariant(idText), TVariant(db->Id)}, dbTwin.Get()},
        {"DatabaseById", {TVariant(idText), TVariant(db->Id + 1)}, nullptr},
        {"Dataset",
         {TVariant(QStringLiteral("Главный")), TVariant(db->Name()), TVariant(table->Name)},
         tableTwin.Get()},
        {"Dataset", {TVariant(QStringLiteral("Главный")), TVariant(db->Name()), TVariant(folder->Name)}, nullptr},
        {"DatasetById", {TVariant(idText), TVariant(db->Id), TVariant(table->ID)}, tableTwin.Get()},
    };
    for (const auto& c : found) {
        const TVariant r = run(twin.Get(), c.member, c.args);
        EXPECT_EQ(asDispatch(r).Get(), c.expected) << c.member;
    }
    // A text that is no GUID is the member's error, never an exception.
    HRESULT hr = S_OK;
    call(twin.Get(), "ById", DISPATCH_METHOD, {TVariant(QStringLiteral("no guid"))}, &hr);
    EXPECT_NE(hr, S_OK);

    // Closing frees the document, so doc and the pointers taken from it must not be used after
    // this. The held twins stay usable and turn to their detached defaults.
    run(twin.Get(), "Close", {TVariant(0)});
    EXPECT_EQ(list->Count(), 0);
    EXPECT_TRUE(get(docTwin.Get(), "IsNew").ToBoolean()); // the document went with its client
    list.reset();
    // Detached: defaults and no failures.
    EXPECT_EQ(get(twin.Get(), "Count").ToInteger(), 0);
    EXPECT_TRUE(run(twin.Get(), "New").IsEmpty());
}

TEST(DbAuto, DatasetTwinOpensAnOwnedInstance)
{
    Register();
    testsupport::TempDir dir;
    // A file and not ":memory:", because the document's database opens the data through a
    // connection of its own and a memory database would be invisible to it. The block closes the
    // connection that made the table.
    const QString file = dir.file(QStringLiteral("d.db"));
    {
        TSqlConnection c;
        c.DatabaseName = file;
        c.Open();
        c.Execute(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
        c.Execute(QStringLiteral("INSERT INTO t (v) VALUES ('a'), ('b')"));
    }
    TDatabaseInterface doc;
    auto* db = static_cast<TestDb*>(DbClass().Create(&doc));
    db->Sql()->DatabaseName = file;
    TLinkedDatabaseFolder* folder = db->Items()->AddFolder();
    auto* table = static_cast<TestTable*>(TableClass().Create(db, folder));
    table->TableName = QStringLiteral("t");
    ComPtr<IDispatch> dbTwin = GetDatabaseTwin(db);
    // Items is the root folder of the database; its first item is the subfolder, which in turn
    // counts one item, the table.
    ComPtr<IDispatch> folderTwin = asDispatch(get(dbTwin.Get(), "Items"));
    ASSERT_TRUE(folderTwin);
    ComPtr<IDispatch> sub = asDispatch(get(folderTwin.Get(), "Item", {TVariant(0)}));
    ASSERT_TRUE(sub);
    EXPECT_EQ(get(sub.Get(), "Name").ToString(), folder->Name);
    EXPECT_EQ(get(sub.Get(), "Count").ToInteger(), 1);
    ComPtr<IDispatch> ds = asDispatch(run(dbTwin.Get(), "DatasetByName", {TVariant(table->Name)}));
    ASSERT_TRUE(ds);
    EXPECT_TRUE(run(dbTwin.Get(), "DatasetByName", {TVariant(folder->Name)}).IsEmpty()); // a folder is no dataset
    {
        // Open is read as a property, yet each read opens a new instance and returns the wrapper
        // that owns it. The block bounds the wrapper's life so that the instance count can be seen
        // to go from 1 back to 0.
        ComPtr<IDispatch> inst = asDispatch(get(ds.Get(), "Open"));
        ASSERT_TRUE(inst) << qPrintable(table->ErrorText);
        EXPECT_EQ(get(inst.Get(), "RecordCount").ToInteger(), 2);
        EXPECT_EQ(table->GetInstanceCount(), 1);
        EXPECT_EQ(get(ds.Get(), "InstanceCount").ToInteger(), 1);
    }
    // The script let the wrapper go: the instance went with it.
    EXPECT_EQ(table->GetInstanceCount(), 0);
    // The filter is set on the dataset's twin while no instance is open and takes effect in the
    // next one opened: of 'a' and 'b' one row is left.
    put(ds.Get(), "Filter", TVariant(QStringLiteral("v = 'b'")));
    put(ds.Get(), "Filtered", TVariant(true));
    ComPtr<IDispatch> inst = asDispatch(get(ds.Get(), "Open"));
    EXPECT_EQ(get(inst.Get(), "RecordCount").ToInteger(), 1);
    HRESULT hr = S_OK;
    // One instance is open, so index 5 is out of range and comes back as an error result.
    call(ds.Get(), "Instance", DISPATCH_PROPERTYGET, {TVariant(5)}, &hr);
    EXPECT_NE(hr, S_OK);
}

} // namespace

namespace {
// An application's own list twin: the same members, its own class.
class TCAppInterfaces : public TCDatabaseInterfaces {
public:
    // Keeps the name of the base class, so the test below tells the two types apart by
    // dynamic_cast.
    static constexpr const char* ClassName = "TCDatabaseInterfaces";
    using TCDatabaseInterfaces::TCDatabaseInterfaces;
};
} // namespace

TEST(DbAuto, ListTwinIsMadeByTheListsAutoClass)
{
    Register();
    auto list = std::make_unique<TDatabaseInterfaceList>();
    int made = 0;
    // The list calls this when it needs a twin and has no living one; made counts the calls. The
    // temporary from CreateAutoObject lasts until the return expression is complete, so its
    // pointer is valid while the ComPtr is built from it.
    list->AutoClass = [&made](TDatabaseInterfaceList& l) {
        ++made;
        return ComPtr<IDispatch>(static_cast<IDispatch*>(CreateAutoObject<TCAppInterfaces>(&l).Get()));
    };
    ComPtr<IDispatch> twin = GetInterfaceListTwin(list.get());
    EXPECT_EQ(GetInterfaceListTwin(list.get()).Get(), twin.Get()) << "the live twin is kept";
    EXPECT_EQ(made, 1);
    EXPECT_NE(dynamic_cast<TCAppInterfaces*>(twin.Get()), nullptr);
    ComPtr<IDispatch> docTwin = asDispatch(run(twin.Get(), "New"));
    ASSERT_TRUE(docTwin);
    // The way back from a document has to reach the twin made by AutoClass, not a standard one
    // created beside it.
    EXPECT_EQ(asDispatch(get(docTwin.Get(), "Interfaces")).Get(), twin.Get());
    EXPECT_EQ(get(twin.Get(), "Count").ToInteger(), 1);
    // The document is closed before its list is destroyed, while docTwin and twin are still held
    // by the test.
    list->CloseAll(true);
    list.reset();
    EXPECT_EQ(get(twin.Get(), "Count").ToInteger(), 0) << "detached with its list";
}
