// Browser items on live datasets: default items, keeping items in step with the fields, value
// lists, and the settings fields take after opening.
#include "BrDatasets.h"
#include "DbEngines.h"
#include "DbInt.h"
#include "DsEngines.h"
#include "SqlDb.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Checks how browser items and live dataset fields shape each other, against a real SQLite table
// in a temporary directory. The fixture creates table t with one row and opens ds on it, so the
// field objects already exist when a test body starts. FillFromDataSet and SyncWithDataSet carry
// fields into items; ApplyToDataSet and PrepareDataSet carry item settings back to the dataset.
// The lookup test alters the table, so it closes ds and rebuilds its fields before preparing and
// reopening it. The value list and data type tests work without reading any rows.
class BrDatasetsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        conn.DatabaseName = dir.file(QStringLiteral("b.db"));
        conn.Open();
        conn.Execute(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, price DOUBLE)"));
        conn.Execute(QStringLiteral("INSERT INTO t (name, price) VALUES ('a', 1.5)"));
        ds.SetConnection(&conn);
        ds.TableName = QStringLiteral("t");
        ds.Open();
    }
    // Members are destroyed in reverse order: items and dataset first, then the connection, and
    // last the directory that holds its file.
    testsupport::TempDir dir;
    TSqlConnection conn;
    TSqlDataSet ds;
    TBrowserItems items;
};

TEST_F(BrDatasetsTest, DefaultItemsSplitVisibleAndHiddenFields)
{
    FillFromDataSet(items, &ds);
    // One separator and the columns id, name and price make 4 items.
    ASSERT_EQ(items.GetCount(), 4);
    EXPECT_EQ(items.GetItem(0)->FieldView, fvSeparator);
    EXPECT_EQ(items.GetItem(0)->DisplayName, u"Основные атрибуты");
    EXPECT_EQ(items.GetItem(2)->DisplayName, u"Name");
    EXPECT_EQ(items.GetItem(3)->FieldView, fvFloat);

    ds.FieldByName(QStringLiteral("price"))->Visible = false;
    // Filling replaces the old items instead of adding to them. The hidden price now follows a
    // second separator: separator, id, name, separator, price.
    FillFromDataSet(items, &ds);
    ASSERT_EQ(items.GetCount(), 5);
    EXPECT_EQ(items.GetItem(3)->DisplayName, u"Дополнительные атрибуты");
    EXPECT_EQ(items.GetItem(4)->FieldName, u"price");
    // The item is visible although its field is hidden; its place after the second separator is
    // what marks it as additional.
    EXPECT_TRUE(items.GetItem(4)->Visible);

    for (int i = 0; i < ds.FieldCount(); ++i)
        ds.Fields(i)->Visible = false;
    // With no visible field the first group loses its separator as well, so the count is 1 + 3 =
    // 4.
    FillFromDataSet(items, &ds);
    EXPECT_EQ(items.GetItem(0)->DisplayName, u"Дополнительные атрибуты");
    EXPECT_EQ(items.GetCount(), 4);
    FillFromDataSet(items, nullptr); // no browser: nothing
    EXPECT_EQ(items.GetCount(), 0);
}

TEST_F(BrDatasetsTest, SyncKeepsSeparatorsDropsGoneFieldsAndAddsMissingOnes)
{
    AddSeparator(items, QStringLiteral("S"));
    items.Add()->FieldName = QStringLiteral("gone");
    items.Add()->FieldName = QStringLiteral("NAME"); // matched ignoring case
    // The separator has an empty field name and stays; "gone" matches no field and is dropped.
    // "NAME" covers the column name and keeps its own spelling, so only id and price are appended.
    SyncWithDataSet(items, &ds);
    QStringList names;
    for (int i = 0; i < items.GetCount(); ++i)
        names << items.GetItem(i)->FieldName;
    EXPECT_EQ(names, (QStringList{QString(), QStringLiteral("NAME"), QStringLiteral("id"), QStringLiteral("price")}));
}

TEST_F(BrDatasetsTest, StaticValueLists)
{
    TBrowserItem* combo = items.Add();
    combo->ComboItems = {QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("b")};
    QStringList list;
    // The result is sorted and free of duplicates: b, a, b becomes a, b.
    GetComboList(*combo, {}, list);
    EXPECT_EQ(list, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    TBrowserItem* radio = items.Add();
    radio->RadioValues = {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")};
    radio->RadioItems = {QStringLiteral("one")};
    QStringList texts, values;
    // Texts pair with values by position, and a value without a text shows itself: one text for
    // three values gives one, 2, 3.
    GetRadioLists(*radio, {}, texts, values);
    EXPECT_EQ(texts, (QStringList{QStringLiteral("one"), QStringLiteral("2"), QStringLiteral("3")}));
    EXPECT_EQ(values, radio->RadioValues);
}

TEST_F(BrDatasetsTest, FirstItemOfANameSetsTheFieldAndReadOnlyFollowsTheBrowser)
{
    TBrowserItem* first = items.Add();
    first->FieldName = QStringLiteral("name");
    first->DisplayName = QStringLiteral("Title");
    first->FieldView = fvString;
    first->EditFormat = QStringLiteral("999");
    TBrowserItem* second = items.Add();
    second->FieldName = QStringLiteral("NAME");
    second->DisplayName = QStringLiteral("Ignored");
    second->Visible = false;
    // Both items name the same field, as case is ignored. The first one decides, so neither the
    // label nor the hidden state of the second reaches the field.
    ApplyToDataSet(items, &ds, true);
    TField* f = ds.FieldByName(QStringLiteral("name"));
    EXPECT_EQ(f->DisplayLabel, u"Title");
    EXPECT_TRUE(f->Visible);
    EXPECT_TRUE(f->ReadOnly);
    EXPECT_EQ(f->EditMask, u"999");
    // The flag is written in both directions, so a field made read-only earlier becomes editable
    // again.
    ApplyToDataSet(items, &ds, false);
    EXPECT_FALSE(f->ReadOnly);
}

TEST_F(BrDatasetsTest, NumberRangesPrecisionAndBlobKindsReachTheFields)
{
    conn.Execute(QStringLiteral(
        "CREATE TABLE m (id INTEGER PRIMARY KEY, qty INTEGER, price DOUBLE, notes BLOB, exact NUMERIC(30,10))"));
    conn.Execute(QStringLiteral("INSERT INTO m (qty, price, notes) VALUES (5, 3.14159, x'41')"));
    TSqlDataSet m;
    m.SetConnection(&conn);
    m.TableName = QStringLiteral("m");
    m.Open();
    const auto add = [this](const char* field, TBrowserFieldView view) {
        TBrowserItem* item = items.Add();
        item->FieldName = QString::fromLatin1(field);
        item->FieldView = view;
        return item;
    };
    TBrowserItem* qty = add("qty", fvInteger);
    qty->MinIntValue = 0;
    qty->MaxIntValue = 10;
    TBrowserItem* price = add("price", fvFloat);
    price->MinFloatValue = 0.5;
    price->MaxFloatValue = 100;
    price->Precision = 3;
    add("notes", fvMemo);
    // A display's precision is not the digits an exact decimal holds.
    add("exact", fvFloat)->Precision = 3;
    TField* notes = m.FieldByName(QStringLiteral("notes"));
    // Until the item is applied the field shows a placeholder. The stored byte, hex 41, is the
    // letter A once the field counts as a memo.
    EXPECT_EQ(notes->DisplayText(), u"(BLOB)");
    ApplyToDataSet(items, &m, false);

    EXPECT_EQ(notes->BlobType, ftMemo);
    EXPECT_EQ(notes->DisplayText(), u"A");
    // Precision counts significant digits, not decimals: with 3, the value 3.14159 shows as 3.14
    // and not as 3.142.
    EXPECT_EQ(m.FieldByName(QStringLiteral("price"))->DisplayText(), u"3.14");
    m.Edit();
    // Both limits are inclusive. The range 0 to 10 takes 10 and refuses 11 and -1; the range 0.5
    // to 100 takes 0.5 and refuses 0.25 and 100.5.
    const struct {
        const char* Field;
        double Value;
        bool Accepted;
    } edits[] = {{"qty", 10, true},    {"qty", 11, false},     {"qty", -1, false},
                 {"price", 0.5, true}, {"price", 0.25, false}, {"price", 100.5, false}};
    for (const auto& e : edits) {
        TField* f = m.FieldByName(QString::fromLatin1(e.Field));
        if (e.Accepted)
            EXPECT_NO_THROW(f->SetAsFloat(e.Value)) << e.Field << ' ' << e.Value;
        else
            EXPECT_THROW(f->SetAsFloat(e.Value), EDatabaseError) << e.Field << ' ' << e.Value;
    }
    // 30 comes from the column's NUMERIC(30,10). The text set next has 20 + 10 digits, more than a
    // double can hold, so it survives only if it never passes through floating point.
    EXPECT_EQ(m.FieldByName(QStringLiteral("exact"))->Precision, 30);
    m.FieldByName(QStringLiteral("exact"))->SetAsString(QStringLiteral("12345678901234567890.0123456789"));
    m.Post();
    EXPECT_EQ(m.FieldByName(QStringLiteral("qty"))->AsInteger(), 10) << "a refused value leaves the last good one";
    EXPECT_EQ(m.FieldByName(QStringLiteral("exact"))->AsString(), u"12345678901234567890.0123456789");
}

// An interface list that knows one document.
class OneDocumentList : public TDatabaseInterfaceList {
public:
    explicit OneDocumentList(TDatabaseInterface* doc) : doc_(doc) {}
    std::vector<TDatabaseInterface*> GetInterfaces() const override { return {doc_}; }

private:
    // Not owned: the document must outlive the list.
    TDatabaseInterface* doc_;
};

TEST_F(BrDatasetsTest, LookupItemsOnOneKeyGetDistinctFieldsReadingTheLinkedDataset)
{
    conn.Execute(QStringLiteral("CREATE TABLE kinds (id INTEGER PRIMARY KEY, title TEXT)"));
    conn.Execute(QStringLiteral("INSERT INTO kinds VALUES (7, 'seven')"));
    conn.Execute(QStringLiteral("ALTER TABLE t ADD COLUMN kind INTEGER"));
    conn.Execute(QStringLiteral("UPDATE t SET kind = 7"));
    TDatabaseInterface doc;
    OneDocumentList list(&doc);
    auto* db = new TLinkedBDEDatabase(&doc);
    // Directory and file name together lead to the database file that conn has just filled.
    db->SetParams({QStringLiteral("PATH=") + dir.path(), QStringLiteral("DATABASE NAME=b.db")});
    auto* kinds = new TLinkedBDETable(db, db->Items());
    kinds->TableName = QStringLiteral("kinds");
    // Two items with the same key and list field would claim the same field name, so the second
    // one gets a trailing underscore.
    for (int i = 0; i < 2; ++i) {
        TBrowserItem* item = items.Add();
        item->FieldName = QStringLiteral("kind");
        item->DisplayName = QStringLiteral("Kind");
        item->FieldView = fvLookupCombo;
        item->LookupInterfaceID = doc.Id;
        item->LookupDatabaseID = db->Id;
        item->LookupDatasetID = kinds->ID;
        item->LookupKeyField = QStringLiteral("id");
        // The table kinds has no column "missing"; the fields looked up below are named after
        // title alone.
        item->LookupListField = QStringLiteral("title;missing");
    }
    // SetUp opened ds before the column kind existed, so its definitions and fields must be
    // rebuilt before an item can refer to kind.
    ds.Close();
    ds.UpdateFieldDefs();
    ds.CreateFields();
    // The lookup fields are added while ds is still closed, so they take part in the Open that
    // follows.
    PrepareDataSet(items, &ds, &list);
    ds.Open();
    TField* first = ds.FindField(QStringLiteral("Lookup_title_kind"));
    TField* second = ds.FindField(QStringLiteral("Lookup_title_kind_"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->DisplayLabel, u"Kind (title)");
    // The row holds kind = 7, and row 7 of kinds has the title "seven".
    EXPECT_EQ(first->AsString(), u"seven");
    EXPECT_EQ(second->AsString(), u"seven");
    // The lookup instances go before the document that owns their database.
    ds.Close();
    // Each lookup field has a dataset instance of its own, so there are two to delete.
    delete second->LookupDataSet;
    delete first->LookupDataSet;
}

TEST(FieldViews, DefaultInputKindByDataType)
{
    // Similar types can differ here: ftBCD is entered as a float but ftFMTBcd as a string, and
    // ftMemo is plain text while ftFmtMemo is rich text.
    const std::vector<std::pair<TFieldType, TBrowserFieldView>> cases = {
        {ftWideString, fvString}, {ftAutoInc, fvInteger}, {ftLargeint, fvInteger}, {ftBoolean, fvCheck},
        {ftBCD, fvFloat},         {ftTime, fvDateTime},   {ftMemo, fvMemo},        {ftFmtMemo, fvRichEdit},
        {ftGraphic, fvImage},     {ftBytes, fvBinary},    {ftGuid, fvBinary},      {ftFMTBcd, fvString}};
    for (const auto& [type, view] : cases)
        EXPECT_EQ(FieldViewOfDataType(type), view) << int(type);
}

} // namespace
