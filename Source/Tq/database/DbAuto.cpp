/*
 * Gives scripts access to database documents, their list, linked databases, items, folders and
 * datasets. Each table function maps member names to lambdas that work on the model behind a twin,
 * and InitializeDbAuto registers the tables with the twin classes. The Get...Twin functions lead
 * from a model object to its twin, using the AutoObject kept in the model or a factory supplied by
 * its class. Members that return another model object go through these functions again, so a
 * script moves from document to database to item and always receives twins, not model pointers.
 * Where a lookup finds nothing, the script gets an empty variant.
 */
#include "DbAuto.h"

#include "BrowserAuto.h"
#include "DataAuto.h"
#include "DB.h"
#include "DbInt.h"
#include "DispHelpers.h"
#include "LinkedDb.h"
#include "LinkedDs.h"

#include <QCoreApplication>

using namespace disphelpers;

namespace {

TVariant disp(const ComPtr<IDispatch>& d) { return dispatchOf(d.Get()); }
TVariant itemTwin(TLinkedDatabaseItem* i) { return i ? disp(GetItemTwin(i)) : TVariant(); }
// An item that exists but is no dataset also gives an empty variant, so asking for a dataset by
// the name of a folder does not return the folder.
TVariant datasetTwin(TLinkedDatabaseItem* i)
{
    return dynamic_cast<TLinkedDataset*>(i) ? disp(GetItemTwin(i)) : TVariant();
}

// The folder a script passed (a folder twin), or null.
TLinkedDatabaseFolder* folderOf(const TVariant& v)
{
    // Every way of not being a folder twin ends in null here, and the callers read null as "no
    // folder given".
    if (v.IsEmpty() || v.IsNull())
        return nullptr;
    auto u = v.ToUnknown();
    if (!u)
        return nullptr;
    auto f = u.As<ICLinkedDatabaseFolder>();
    if (!f)
        return nullptr;
    // The static_cast relies on TCLinkedDatabaseFolder being the class that implements
    // ICLinkedDatabaseFolder; another implementation would make it invalid. The twin stores its
    // model as a plain item, hence the dynamic_cast, which also passes on the null of a detached
    // twin.
    return dynamic_cast<TLinkedDatabaseFolder*>(static_cast<TCLinkedDatabaseFolder*>(f.Get())->TargetObject());
}

// In the tables W is the twin class and M the model class. The variant that follows a property's
// name is what a twin answers once its model is gone.
std::shared_ptr<TDispatchTable> interfaceTable()
{
    using W = TCDatabaseInterface;
    using M = TDatabaseInterface;
    auto t = std::make_shared<TDispatchTableOf<W>>();
    // The helper holds t by reference because it runs only while the table is being built. The
    // lambda it stores lives on in the table, so that one copies op.
    auto cmd1 = [&](const char* name, void (M::*op)(const QString&)) {
        method<W, M>(*t, name, 1, [op](M& m, TArgs a) {
            (m.*op)(a[0].ToString());
            return TVariant();
        });
    };
    auto text = [&](const char* name, const QString& (M::*get)() const, void (M::*set)(const QString&)) {
        prop<W, M>(
            *t, name, TVariant(QString()), [get](M& m, TArgs) { return TVariant((m.*get)()); },
            [set](M& m, const TVariant& v) { (m.*set)(v.ToString()); });
    };
    cmd1("SaveToFile", &M::SaveToFile);
    cmd1("LoadFromFile", &M::LoadFromFile);
    method<W, M>(*t, "Save", 0, [](M& m, TArgs) {
        m.Save();
        return TVariant();
    });
    cmd1("SaveAs", &M::SaveAs);
    cmd1("Open", &M::Open);
    method<W, M>(*t, "CopyToClipboard", 0, [](M& m, TArgs) {
        m.CopyToClipboard();
        return TVariant();
    });
    method<W, M>(*t, "PasteFromClipboard", 0, [](M& m, TArgs) {
        m.PasteFromClipboard();
        return TVariant();
    });
    // Answered by a static function, so the result does not depend on which document is asked; a
    // detached twin still says false.
    prop<W, M>(*t, "CanPaste", TVariant(false), [](M&, TArgs) { return TVariant(TDatabaseInterface::CanPaste()); });
    method<W, M>(*t, "DatabaseByName", 1, [](M& m, TArgs a) {
        TLinkedDatabase* d = m.FindDatabaseByName(a[0].ToString());
        return d ? disp(GetDatabaseTwin(d)) : TVariant();
    });
    method<W, M>(*t, "DatabaseById", 1, [](M& m, TArgs a) {
        TLinkedDatabase* d = m.FindDatabaseById(a[0].ToInteger());
        return d ? disp(GetDatabaseTwin(d)) : TVariant();
    });
    method<W, M>(*t, "Clear", 0, [](M& m, TArgs) {
        m.Clear();
        return TVariant();
    });
    prop<W, M>(*t, "DatabaseCount", TVariant(0), [](M& m, TArgs) { return TVariant(int32_t(m.DatabaseCount())); });
    // An indexed member is registered directly and so does its own test for a lost model: it
    // returns S_OK and leaves the result untouched. A call without an index means index 0.
    t->Property(
        QStringLiteral("Database"),
        [](W& w, TArgs a, TVariant& r) -> HRESULT {
            M* m = w.TargetObject();
            if (!m)
                return S_OK;
            return SafeCall(w, [&] { r = disp(GetDatabaseTwin(m->Databases(a.empty() ? 0 : a[0].ToInteger()))); });
        },
        readOnly<W>(), 1);
    prop<W, M>(*t, "FileName", TVariant(QString()), [](M& m, TArgs) { return TVariant(m.FileName()); });
    text("Name", &M::Name, &M::SetName);
    text("Password", &M::Password, &M::SetPassword);
    text("Copyright", &M::Copyright, &M::SetCopyright);
    prop<W, M>(*t, "Location", TVariant(QString()), [](M& m, TArgs) { return TVariant(m.GetLocationText()); });
    // A detached twin answers true here, so a document that is gone counts as protected, not as
    // open to all.
    prop<W, M>(*t, "PasswordProtected", TVariant(true), [](M& m, TArgs) { return TVariant(m.PasswordProtected()); });
    prop<W, M>(
        *t, "Modified", TVariant(false), [](M& m, TArgs) { return TVariant(m.Modified()); },
        [](M& m, const TVariant& v) { m.SetModified(v.ToBoolean()); });
    text("Author", &M::Author, &M::SetAuthor);
    text("Notes", &M::Notes, &M::SetNotes);
    prop<W, M>(*t, "IsNew", TVariant(true), [](M& m, TArgs) { return TVariant(m.IsNew()); });
    // A document without an owner belongs to no list and gives an empty variant.
    prop<W, M>(*t, "Interfaces", TVariant(),
               [](M& m, TArgs) { return m.Owner() ? disp(GetInterfaceListTwin(m.Owner())) : TVariant(); });
    // The GUID goes out as text, the form that ById, DatabaseById and DatasetById of the document
    // list turn back with StringToGUID.
    prop<W, M>(*t, "Id", TVariant(QString()), [](M& m, TArgs) { return TVariant(GUIDToString(m.Id)); });
    return t;
}

std::shared_ptr<TDispatchTable> interfaceListTable()
{
    using W = TCDatabaseInterfaces;
    using M = TDatabaseInterfaceList;
    auto t = std::make_shared<TDispatchTableOf<W>>();
    auto docTwin = [](TDatabaseInterface* d) { return d ? disp(GetInterfaceTwin(d)) : TVariant(); };
    auto dbTwin = [](TLinkedDatabase* d) { return d ? disp(GetDatabaseTwin(d)) : TVariant(); };
    // Gives an empty variant for an argument the script left out. With two arguments passed, index
    // 2 fails the test 2 < 2 and a[2] is never touched.
    auto arg = [](TArgs a, size_t i) { return i < a.size() ? a[i] : TVariant(); };
    method<W, M>(*t, "New", 0, [docTwin](M& m, TArgs) { return docTwin(m.New()); });
    method<W, M>(*t, "Open", 1, [docTwin, arg](M& m, TArgs a) { return docTwin(m.Open(arg(a, 0).ToString())); });
    method<W, M>(*t, "Close", 1, [arg](M& m, TArgs a) {
        m.Close(arg(a, 0).ToInteger());
        return TVariant();
    });
    method<W, M>(*t, "ConvertToUntitled", 1, [arg](M& m, TArgs a) {
        m.ConvertToUntitled(arg(a, 0).ToInteger());
        return TVariant();
    });
    method<W, M>(*t, "CloseAll", 0, [](M& m, TArgs) {
        m.CloseAll();
        return TVariant();
    });
    method<W, M>(*t, "ByName", 1,
                 [docTwin, arg](M& m, TArgs a) { return docTwin(m.FindByName(arg(a, 0).ToString())); });
    method<W, M>(*t, "Database", 2, [dbTwin, arg](M& m, TArgs a) {
        return dbTwin(m.FindDatabase(arg(a, 0).ToString(), arg(a, 1).ToString()));
    });
    // The three names go from the outside in: document, database, dataset. DatasetById below takes
    // the same path with a GUID and two numbers.
    method<W, M>(*t, "Dataset", 3, [arg](M& m, TArgs a) {
        return datasetTwin(m.FindDatasetByName(arg(a, 0).ToString(), arg(a, 1).ToString(), arg(a, 2).ToString()));
    });
    // A text that is no braced GUID raises the conversion error: the member's error result.
    method<W, M>(*t, "ById", 1,
                 [docTwin, arg](M& m, TArgs a) { return docTwin(m.FindById(StringToGUID(arg(a, 0).ToString()))); });
    method<W, M>(*t, "DatabaseById", 2, [dbTwin, arg](M& m, TArgs a) {
        return dbTwin(m.FindDatabaseById(StringToGUID(arg(a, 0).ToString()), arg(a, 1).ToInteger()));
    });
    method<W, M>(*t, "DatasetById", 3, [arg](M& m, TArgs a) {
        return datasetTwin(
            m.FindLinkedDataset(StringToGUID(arg(a, 0).ToString()), arg(a, 1).ToInteger(), arg(a, 2).ToInteger()));
    });
    method<W, M>(*t, "Paste", 0, [docTwin](M& m, TArgs) { return docTwin(m.Paste()); });
    prop<W, M>(*t, "CanPaste", TVariant(false), [](M&, TArgs) { return TVariant(TDatabaseInterfaceList::CanPaste()); });
    prop<W, M>(*t, "Count", TVariant(0), [](M& m, TArgs) { return TVariant(int32_t(m.Count())); });
    t->Property(
        QStringLiteral("Item"),
        [docTwin](W& w, TArgs a, TVariant& r) -> HRESULT {
            M* m = w.TargetObject();
            if (!m)
                return S_OK;
            return SafeCall(w, [&] { r = docTwin(m->Interfaces(a.empty() ? 0 : a[0].ToInteger())); });
        },
        readOnly<W>(), 1);
    return t;
}

std::shared_ptr<TDispatchTable> databaseTable()
{
    using W = TCLinkedDatabase;
    using M = TLinkedDatabase;
    auto t = std::make_shared<TDispatchTableOf<W>>();
    auto cmd = [&](const char* name, void (M::*op)()) {
        method<W, M>(*t, name, 0, [op](M& m, TArgs) {
            (m.*op)();
            return TVariant();
        });
    };
    // Reads the class description without SafeCall and tests the model itself; -1 stands for a
    // twin whose model is gone.
    t->Property(QStringLiteral("ImageIndex"), [](W& w, TArgs, TVariant& r) -> HRESULT {
        r = w.TargetObject() ? TVariant(int32_t(w.TargetObject()->ClassType().ImageIndex)) : TVariant(-1);
        return S_OK;
    });
    // The argument is optional: true selects the long caption, while false or no argument gives
    // the short one.
    prop<W, M>(*t, "Caption", TVariant(QString()), [](M& m, TArgs a) {
        const bool longForm = !a.empty() && a[0].ToBoolean();
        return TVariant(longForm ? m.ClassType().LongCaption : m.ClassType().ShortCaption);
    });
    // Without a usable folder twin as first argument the items go into the database's root folder,
    // Items(). That covers a missing argument, a value of another kind and a folder twin whose
    // model has been destroyed.
    method<W, M>(*t, "AddItems", 2, [](M& m, TArgs a) {
        TLinkedDatabaseFolder* f = folderOf(a.empty() ? TVariant() : a[0]);
        return TVariant(m.AddItems(f ? f : m.Items()));
    });
    method<W, M>(*t, "AddQueries", 1, [](M& m, TArgs a) {
        TLinkedDatabaseFolder* f = folderOf(a.empty() ? TVariant() : a[0]);
        return TVariant(m.AddQueries(f ? f : m.Items()));
    });
    prop<W, M>(*t, "Interface", TVariant(), [](M& m, TArgs) { return disp(GetInterfaceTwin(m.Interface())); });
    method<W, M>(*t, "ItemByName", 1, [](M& m, TArgs a) { return itemTwin(m.FindItemByName(a[0].ToString())); });
    method<W, M>(*t, "ItemById", 1, [](M& m, TArgs a) { return itemTwin(m.FindItemById(a[0].ToInteger())); });
    // Searches all items by name and then keeps the result only if it is a dataset, unlike
    // ItemByName, which returns whatever was found.
    method<W, M>(*t, "DatasetByName", 1, [](M& m, TArgs a) { return datasetTwin(m.FindItemByName(a[0].ToString())); });
    method<W, M>(*t, "DatasetById", 1, [](M& m, TArgs a) { return datasetTwin(m.FindItemById(a[0].ToInteger())); });
    cmd("Connect", &M::Connect);
    cmd("CheckConnected", &M::CheckConnected);
    cmd("CheckClosed", &M::CheckClosed);
    method<W, M>(*t, "CopyToClipboard", 0, [](M& m, TArgs) {
        m.CopyToClipboard();
        return TVariant();
    });
    cmd("Open", &M::Open);
    cmd("Close", &M::Close);
    // A detached twin answers -1, which sets it apart from a database that is merely not open.
    prop<W, M>(*t, "OpenCount", TVariant(-1), [](M& m, TArgs) { return TVariant(m.OpenCount); });
    prop<W, M>(*t, "Items", TVariant(), [](M& m, TArgs) { return itemTwin(m.Items()); });
    prop<W, M>(
        *t, "Name", TVariant(QString()), [](M& m, TArgs) { return TVariant(m.Name()); },
        [](M& m, const TVariant& v) { m.SetName(v.ToString()); });
    prop<W, M>(*t, "Index", TVariant(-1), [](M& m, TArgs) { return TVariant(int32_t(m.GetIndex())); });
    prop<W, M>(*t, "Status", TVariant(0), [](M& m, TArgs) { return TVariant(int32_t(m.GetStatus())); });
    prop<W, M>(*t, "StatusText", TVariant(QString()), [](M& m, TArgs) { return TVariant(m.GetStatusText()); });
    prop<W, M>(*t, "Connected", TVariant(false), [](M& m, TArgs) { return TVariant(m.GetConnected()); });
    prop<W, M>(
        *t, "LoginPrompt", TVariant(false), [](M& m, TArgs) { return TVariant(m.LoginPrompt()); },
        [](M& m, const TVariant& v) { m.SetLoginPrompt(v.ToBoolean()); });
    prop<W, M>(
        *t, "KeepConnection", TVariant(false), [](M& m, TArgs) { return TVariant(m.KeepConnection); },
        [](M& m, const TVariant& v) { m.KeepConnection = v.ToBoolean(); });
    prop<W, M>(*t, "Id", TVariant(0), [](M& m, TArgs) { return TVariant(m.Id); });
    return t;
}

// Members common to items, folders and datasets, added to each of the three tables. This works
// because all three twin classes hold their model as TLinkedDatabaseItem, so one M fits every W. A
// member added here appears on all three kinds.
template <class W>
void itemMembers(TDispatchTableOf<W>& t)
{
    using M = TLinkedDatabaseItem;
    t.Property(QStringLiteral("ImageIndex"), [](W& w, TArgs, TVariant& r) -> HRESULT {
        r = w.TargetObject() ? TVariant(int32_t(w.TargetObject()->ClassType().ImageIndex)) : TVariant(-1);
        return S_OK;
    });
    prop<W, M>(t, "Caption", TVariant(QString()), [](M& m, TArgs) { return TVariant(m.ClassType().Caption); });
    method<W, M>(t, "CopyToClipboard", 0, [](M& m, TArgs) {
        m.CopyToClipboard();
        return TVariant();
    });
    prop<W, M>(t, "Database", TVariant(), [](M& m, TArgs) { return disp(GetDatabaseTwin(m.Database())); });
    prop<W, M>(t, "Folder", TVariant(), [](M& m, TArgs) { return itemTwin(m.Folder()); });
    prop<W, M>(t, "Id", TVariant(0), [](M& m, TArgs) { return TVariant(m.ID); });
    prop<W, M>(
        t, "Name", TVariant(QString()), [](M& m, TArgs) { return TVariant(m.Name); },
        [](M& m, const TVariant& v) { m.Name = v.ToString(); });
    // The model's address as a number, wide enough for a 64-bit pointer. A detached twin gives 0,
    // which no live object has. The number does not keep the object alive.
    prop<W, M>(t, "Object", TVariant(int64_t(0)),
               [](M& m, TArgs) { return TVariant(int64_t(reinterpret_cast<intptr_t>(&m))); });
}

std::shared_ptr<TDispatchTable> itemTable()
{
    auto t = std::make_shared<TDispatchTableOf<TCLinkedDatabaseItem>>();
    itemMembers(*t);
    return t;
}

std::shared_ptr<TDispatchTable> folderTable()
{
    using W = TCLinkedDatabaseFolder;
    using M = TLinkedDatabaseItem;
    auto t = std::make_shared<TDispatchTableOf<W>>();
    itemMembers(*t);
    // The reference form of dynamic_cast throws std::bad_cast for an item that is no folder
    // instead of returning null. GetItemTwin makes this twin after testing for a folder, so the
    // cast holds for twins made there.
    auto folder = [](M& m) -> TLinkedDatabaseFolder& { return dynamic_cast<TLinkedDatabaseFolder&>(m); };
    prop<W, M>(*t, "Count", TVariant(0), [folder](M& m, TArgs) { return TVariant(int32_t(folder(m).Count())); });
    t->Property(
        QStringLiteral("Item"),
        [folder](W& w, TArgs a, TVariant& r) -> HRESULT {
            M* m = w.TargetObject();
            if (!m)
                return S_OK;
            // The cast to a folder stands inside SafeCall together with the access to the child,
            // so an exception from either takes the same way out.
            return SafeCall(w, [&] { r = itemTwin(folder(*m).Children(a.empty() ? 0 : a[0].ToInteger())); });
        },
        readOnly<W>(), 1);
    method<W, M>(*t, "Clear", 0, [folder](M& m, TArgs) {
        folder(m).Clear();
        return TVariant();
    });
    method<W, M>(*t, "AddFolder", 0, [folder](M& m, TArgs) { return itemTwin(folder(m).AddFolder()); });
    method<W, M>(*t, "Paste", 0, [folder](M& m, TArgs) { return itemTwin(folder(m).PasteFromClipboard()); });
    prop<W, M>(*t, "CanPaste", TVariant(false), [folder](M& m, TArgs) { return TVariant(folder(m).CanPaste()); });
    return t;
}

std::shared_ptr<TDispatchTable> datasetTable()
{
    using W = TCLinkedDataset;
    using M = TLinkedDatabaseItem;
    auto t = std::make_shared<TDispatchTableOf<W>>();
    itemMembers(*t);
    auto ds = [](M& m) -> TLinkedDataset& { return dynamic_cast<TLinkedDataset&>(m); };
    // Although registered as a property, reading it has an effect: each read asks the linked
    // dataset to open a data set and hands the script a wrapper for it. A script that needs the
    // data set more than once should keep the returned object.
    prop<W, M>(*t, "Open", TVariant(), [ds](M& m, TArgs) {
        TDataSet* inst = ds(m).OpenLinkedDataSet(nullptr, false);
        if (!inst)
            return TVariant();
        // The wrapper owns the instance: it goes when the script lets it go.
        ComPtr<TCDataset> w = GetDatasetWrapper(inst, true);
        return dispatchOf(static_cast<ICDataset*>(w.Get()));
    });
    prop<W, M>(*t, "Status", TVariant(0), [ds](M& m, TArgs) { return TVariant(int32_t(ds(m).Status)); });
    prop<W, M>(*t, "StatusText", TVariant(QString()), [ds](M& m, TArgs) { return TVariant(ds(m).GetStatusText()); });
    prop<W, M>(
        *t, "DetailOnly", TVariant(false), [ds](M& m, TArgs) { return TVariant(ds(m).DetailOnly); },
        [ds](M& m, const TVariant& v) { ds(m).DetailOnly = v.ToBoolean(); });
    prop<W, M>(
        *t, "SQL", TVariant(QString()), [ds](M& m, TArgs) { return TVariant(ds(m).SQL()); },
        [ds](M& m, const TVariant& v) { ds(m).SetSQL(v.ToString()); });
    prop<W, M>(
        *t, "Filter", TVariant(QString()), [ds](M& m, TArgs) { return TVariant(ds(m).Filter); },
        [ds](M& m, const TVariant& v) { ds(m).Filter = v.ToString(); });
    prop<W, M>(
        *t, "Filtered", TVariant(false), [ds](M& m, TArgs) { return TVariant(ds(m).Filtered); },
        [ds](M& m, const TVariant& v) { ds(m).Filtered = v.ToBoolean(); });
    prop<W, M>(
        *t, "FilterCaseInsens", TVariant(false), [ds](M& m, TArgs) { return TVariant(ds(m).FilterCaseInsens); },
        [ds](M& m, const TVariant& v) { ds(m).FilterCaseInsens = v.ToBoolean(); });
    prop<W, M>(
        *t, "FilterNoPartComp", TVariant(false), [ds](M& m, TArgs) { return TVariant(ds(m).FilterNoPartComp); },
        [ds](M& m, const TVariant& v) { ds(m).FilterNoPartComp = v.ToBoolean(); });
    prop<W, M>(
        *t, "IndexName", TVariant(QString()), [ds](M& m, TArgs) { return TVariant(ds(m).IndexName); },
        [ds](M& m, const TVariant& v) { ds(m).IndexName = v.ToString(); });
    prop<W, M>(*t, "InstanceCount", TVariant(0),
               [ds](M& m, TArgs) { return TVariant(int32_t(ds(m).GetInstanceCount())); });
    t->Property(
        QStringLiteral("Instance"),
        [ds](W& w, TArgs a, TVariant& r) -> HRESULT {
            M* m = w.TargetObject();
            if (!m)
                return S_OK;
            return SafeCall(w, [&] {
                // Passes false where Open passes true: the instance already belongs to someone
                // else, so this wrapper does not take ownership and letting it go leaves the
                // instance alone.
                ComPtr<TCDataset> wr = GetDatasetWrapper(ds(*m).GetInstance(a.empty() ? 0 : a[0].ToInteger()), false);
                r = dispatchOf(static_cast<ICDataset*>(wr.Get()));
            });
        },
        readOnly<W>(), 1);
    // Assigning copies into the dataset's existing BrowserItems object and does not put another in
    // its place, so a twin obtained earlier still refers to the right object.
    prop<W, M>(
        *t, "BrowserItems", TVariant(), [ds](M& m, TArgs) { return disp(GetBrowserItemsTwin(&ds(m).BrowserItems())); },
        [ds](M& m, const TVariant& v) { ds(m).BrowserItems().Assign(BrowserItemsOfTwin(v)); });
    return t;
}

} // namespace

ComPtr<IDispatch> GetInterfaceTwin(TDatabaseInterface* document)
{
    return document ? twinOf<TCDatabaseInterface>(document, document->AutoObject) : ComPtr<IDispatch>();
}

// A list may name its own twin factory in AutoClass; without one it gets the standard twin. With
// one, the live twin is looked for first, so that repeated requests give the same object and the
// factory runs again only when no twin is attached.
ComPtr<IDispatch> GetInterfaceListTwin(TDatabaseInterfaceList* list)
{
    if (!list)
        return ComPtr<IDispatch>();
    if (!list->AutoClass)
        return twinOf<TCDatabaseInterfaces>(list, list->AutoObject);
    if (auto* live = dynamic_cast<IDispatch*>(list->AutoObject.Twin()))
        return ComPtr<IDispatch>(live);
    ComPtr<IDispatch> twin = list->AutoClass(*list);
    // Attaching is what lets the next request find this twin. A factory result that is not a
    // TAutoObject is returned all the same but is not attached here.
    if (auto* object = dynamic_cast<TAutoObject*>(twin.Get()))
        list->AutoObject.Attach(*object);
    return twin;
}

ComPtr<IDispatch> GetDatabaseTwin(TLinkedDatabase* database)
{
    // Climbs from the database's own class through its parents, and the nearest CreateTwin wins.
    // If C derives from B and B from A, and A alone has a factory, the loop passes C and B and
    // uses A's. For a null database the loop does not start and the last line returns null.
    for (const TLinkedDatabaseClass* c = database ? &database->ClassType() : nullptr; c; c = c->Parent)
        if (c->CreateTwin)
            return c->CreateTwin(database);
    return database ? twinOf<TCLinkedDatabase>(database, database->AutoObject) : ComPtr<IDispatch>();
}

ComPtr<IDispatch> GetItemTwin(TLinkedDatabaseItem* item)
{
    if (!item)
        return ComPtr<IDispatch>();
    // A factory of the item's class or of a parent class comes before the kind tests below, so a
    // special kind of item can bring its own twin.
    for (const TLinkedDatabaseItemClass* c = &item->ClassType(); c; c = c->Parent)
        if (c->CreateTwin)
            return c->CreateTwin(item);
    // The special kinds are tested first, because the plain item twin at the end fits every item
    // and would hide the members of datasets and folders.
    if (dynamic_cast<TLinkedDataset*>(item))
        return twinOf<TCLinkedDataset>(item, item->AutoObject);
    if (dynamic_cast<TLinkedDatabaseFolder*>(item))
        return twinOf<TCLinkedDatabaseFolder>(item, item->AutoObject);
    return twinOf<TCLinkedDatabaseItem>(item, item->AutoObject);
}

// Ties each twin class to its interface and its member table. A table function has no effect until
// it is registered here, so a new twin class needs its own line.
void InitializeDbAuto()
{
    RegisterTwin<TCDatabaseInterface, ICDatabaseInterface>(interfaceTable());
    RegisterTwin<TCDatabaseInterfaces, ICDatabaseInterfaces>(interfaceListTable());
    RegisterTwin<TCLinkedDatabase, ICLinkedDatabase>(databaseTable());
    RegisterTwin<TCLinkedDatabaseItem, ICLinkedDatabaseItem>(itemTable());
    RegisterTwin<TCLinkedDatabaseFolder, ICLinkedDatabaseFolder>(folderTable());
    RegisterTwin<TCLinkedDataset, ICLinkedDataset>(datasetTable());
}
