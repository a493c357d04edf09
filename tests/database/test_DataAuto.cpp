// Script wrappers of datasets and fields: one wrapper per component, detachment when the
// component dies, locate confirmation and bookmarks through text.
#include "DataAuto.h"
#include "SqlDb.h"

#include <gtest/gtest.h>

namespace {

// Every scripted access in these tests goes through here: the name is resolved to a DISPID, then
// invoked with the flags that tell a read, a write and a method call apart. Without hr a failing
// result fails the test; with hr the caller receives the code and judges it, which is how refused
// calls are tested. A member that returns nothing leaves the result empty.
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
// The new value travels as the sole argument, so a property that also needs an index can't be
// written through this helper.
void put(IDispatch* d, const char* name, const TVariant& v) { call(d, name, DISPATCH_PROPERTYPUT, {v}); }
TVariant run(IDispatch* d, const char* name, std::vector<TVariant> args = {})
{
    return call(d, name, DISPATCH_METHOD, std::move(args));
}

// Gives a null pointer when the variant holds no object, so a caller must check the result before
// using it.
ComPtr<IDispatch> asDispatch(const TVariant& v)
{
    if (auto u = v.ToUnknown())
        return u.As<IDispatch>();
    return ComPtr<IDispatch>();
}

class DataAutoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An in-memory database lives and dies with its connection, so each test starts from the
        // same three rows.
        conn.DatabaseName = QStringLiteral(":memory:");
        conn.Open();
        conn.Execute(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, NAME TEXT, CODE INTEGER)"));
        // The ids are left out, so SQLite numbers the rows 1 to 3 in this order. 'ABC' stands
        // before 'A' on purpose of the locate test: the exact key 'A' has to pass over a longer
        // value that begins with it.
        conn.Execute(QStringLiteral("INSERT INTO t (NAME, CODE) VALUES ('ABC', 1), ('A', 1), ('B', 2)"));
        ds = new TSqlDataSet();
        ds->SetConnection(&conn);
        ds->TableName = QStringLiteral("t");
        ds->Open();
    }
    // Deleting null does nothing, so a test may free ds itself as long as it also clears the
    // pointer. The dataset goes here, before the fixture destroys conn.
    void TearDown() override { delete ds; }
    TSqlConnection conn;
    TSqlDataSet* ds = nullptr;
};

TEST_F(DataAutoTest, OneWrapperPerComponentAndClassChecked)
{
    TField* name = ds->FieldByName(QStringLiteral("NAME"));
    ComPtr<TCField> a = GetFieldWrapper(name);
    ComPtr<TCField> b = GetFieldWrapper(name);
    // Holds while a and b keep the wrapper referenced: the second request finds the living wrapper
    // instead of making another.
    EXPECT_EQ(a.Get(), b.Get());
    // The pointer really addresses a field. The expected EInvalidCast shows that the class is
    // checked at run time and not taken from the parameter type.
    EXPECT_THROW(GetDatasetWrapper(reinterpret_cast<TDataSet*>(name)), EInvalidCast);
    EXPECT_THROW(GetFieldWrapper(nullptr), Exception);
    ComPtr<TCDataset> w = GetDatasetWrapper(ds);
    // Lower case "name" must find NAME, and the result must be the very wrapper already held in a,
    // not a second one for the same field.
    const TVariant f = run(static_cast<ICDataset*>(w.Get()), "FindField", {TVariant(QStringLiteral("name"))});
    EXPECT_EQ(asDispatch(f).Get(), static_cast<IDispatch*>(static_cast<ICField*>(a.Get())));
    EXPECT_TRUE(run(static_cast<ICDataset*>(w.Get()), "FindField", {TVariant(QStringLiteral("nope"))}).IsEmpty());
}

TEST_F(DataAutoTest, FreedComponentsLeaveDetachedWrappers)
{
    ComPtr<TCDataset> w = GetDatasetWrapper(ds);
    ComPtr<TCField> f = GetFieldWrapper(ds->FieldByName(QStringLiteral("CODE")));
    IDispatch* d = static_cast<ICDataset*>(w.Get());
    IDispatch* fd = static_cast<ICField*>(f.Get());
    EXPECT_EQ(get(d, "FieldCount").ToInteger(), 3);
    // The field dies with its dataset, so both wrappers lose their components here. Clearing ds
    // afterwards keeps TearDown from deleting it twice.
    delete ds;
    ds = nullptr;
    EXPECT_EQ(w->Component(), nullptr);
    EXPECT_EQ(get(d, "FieldCount").ToInteger(), 0);
    EXPECT_TRUE(get(d, "IsEmpty").ToBoolean());
    EXPECT_TRUE(get(d, "Bof").ToBoolean());
    EXPECT_TRUE(get(d, "Eof").ToBoolean());
    // run demands S_OK, so a method called on a detached wrapper has to succeed while doing
    // nothing.
    run(d, "Next");
    EXPECT_TRUE(get(fd, "Value").IsNull());
    for (const char* p : {"ReadOnly", "Required", "Visible", "IsNull"})
        EXPECT_TRUE(get(fd, p).ToBoolean()) << p;
}

TEST_F(DataAutoTest, LocateConfirmsTheWholeValues)
{
    ComPtr<TCDataset> w = GetDatasetWrapper(ds);
    IDispatch* d = static_cast<ICDataset*>(w.Get());
    // Key values pair with the names in "NAME;CODE" by position: NAME = 'A' and CODE = 1, which is
    // the second row.
    const TVariant keys = TVariant::FromSafeArray(
        TSafeArray::OfVariants(std::vector<TVariant>{TVariant(QStringLiteral("A")), TVariant(1)}));
    EXPECT_TRUE(
        run(d, "Locate", {TVariant(QStringLiteral("NAME;CODE")), keys, TVariant(false), TVariant(false)}).ToBoolean());
    EXPECT_EQ(ds->RecNo(), 2);
    ds->First();
    // Leaves the cursor on 'B', the third row. Reading 'ABC' at the end then proves that Locate
    // moved it, although it answered false.
    ds->Last();
    // A partial match moves to the record but is not confirmed.
    EXPECT_FALSE(
        run(d, "Locate",
            {TVariant(QStringLiteral("NAME")), TVariant(QStringLiteral("AB")), TVariant(false), TVariant(true)})
            .ToBoolean());
    EXPECT_EQ(ds->FieldByName(QStringLiteral("NAME"))->AsString(), u"ABC");
}

TEST_F(DataAutoTest, BookmarkTextRoundTripsAndFieldsWork)
{
    ComPtr<TCDataset> w = GetDatasetWrapper(ds);
    IDispatch* d = static_cast<ICDataset*>(w.Get());
    run(d, "Last");
    const TVariant mark = get(d, "Bookmark");
    run(d, "First");
    // The mark was taken on the third row and the cursor has since gone to the first, so RecNo 3
    // can come from nothing but this write.
    put(d, "Bookmark", mark);
    EXPECT_EQ(get(d, "RecNo").ToInteger(), 3);
    put(d, "Bookmark", TVariant(QString())); // nothing
    EXPECT_EQ(get(d, "RecNo").ToInteger(), 3);
    // The label and the text searched for differ in the case of Cyrillic letters, so the
    // comparison has to fold more than Latin ones.
    ds->FieldByName(QStringLiteral("CODE"))->DisplayLabel = QStringLiteral("Код");
    ComPtr<IDispatch> code = asDispatch(run(d, "FieldByDisplayName", {TVariant(QStringLiteral("КОД"))}));
    ASSERT_TRUE(code);
    EXPECT_EQ(get(code.Get(), "AsInteger").ToInteger(), 2);
    HRESULT hr = S_OK;
    call(code.Get(), "AsInteger", DISPATCH_PROPERTYPUT, {TVariant(5)}, &hr);
    EXPECT_NE(hr, S_OK); // not editing: an error result, not an exception
    // Once the dataset is editing, the field accepts a write through its wrapper, and Post carries
    // the 7 into the record. ClearFields is refused below because Post has ended the edit.
    run(d, "Edit");
    put(code.Get(), "Value", TVariant(7));
    run(d, "Post");
    EXPECT_EQ(ds->FieldByName(QStringLiteral("CODE"))->AsInteger(), 7);
    call(d, "ClearFields", DISPATCH_METHOD, {}, &hr);
    EXPECT_NE(hr, S_OK);
}

TEST_F(DataAutoTest, IndexMembersOnlyOnTables)
{
    conn.Execute(QStringLiteral("CREATE INDEX by_code ON t (CODE)"));
    conn.Execute(QStringLiteral("CREATE INDEX by_name ON t (NAME)"));
    ComPtr<TCDataset> w = GetDatasetWrapper(ds);
    IDispatch* d = static_cast<ICDataset*>(w.Get());
    const QStringList names = get(d, "IndexNames").ToString().split(u';');
    EXPECT_TRUE(names.contains(u"by_code") && names.contains(u"by_name")) << names.join(u',').toStdString();
    // No index is called NAME, so the text is taken as a field list instead. Sorted by it the rows
    // run 'A', 'ABC', 'B', which puts 'A' first.
    put(d, "Index", TVariant(QStringLiteral("NAME")));
    EXPECT_EQ(ds->IndexFieldNames(), u"NAME");
    run(d, "First");
    EXPECT_EQ(ds->FieldByName(QStringLiteral("NAME"))->AsString(), u"A");
    put(d, "Index", TVariant(QStringLiteral("by_code")));
    EXPECT_EQ(get(d, "IndexName").ToString(), u"by_code");
    put(d, "Index", TVariant(QStringLiteral("no such thing"))); // both fail: swallowed, order kept
    EXPECT_EQ(get(d, "IndexName").ToString(), u"by_code");

    // SQL text in place of a table name makes this dataset a query. Its wrapper has the same class
    // and still knows the member IndexNames, but reading it gives a failing result.
    TSqlDataSet query;
    query.SetConnection(&conn);
    query.SetSQL(QStringLiteral("SELECT * FROM t"));
    query.Open();
    ComPtr<TCDataset> qw = GetDatasetWrapper(&query);
    HRESULT hr = S_OK;
    call(static_cast<ICDataset*>(qw.Get()), "IndexNames", DISPATCH_PROPERTYGET, {}, &hr);
    EXPECT_NE(hr, S_OK) << "a query has no indexes";
}

TEST_F(DataAutoTest, OwningWrapperFreesItsComponent)
{
    auto* other = new TSqlDataSet();
    bool freed = false;
    // Sets the flag when a removal notice arrives, so the test can see the dataset's death without
    // touching the freed object.
    struct Watch : TComponent {
        bool* flag;
        explicit Watch(bool* f) : flag(f) {}
        void Notification(TComponent*, TOperation op) override
        {
            if (op == TOperation::opRemove)
                *flag = true;
        }
    } watch(&freed);
    watch.FreeNotification(other);
    {
        // The second argument hands the dataset to the wrapper, which is why nothing here deletes
        // other. Leaving the block drops the last reference and must free both.
        ComPtr<TCDataset> w = GetDatasetWrapper(other, true);
    }
    EXPECT_TRUE(freed);
}

} // namespace
