// The data browser over SQLite: default items, columns by item kind, lookups into another
// linked dataset, column moves and widths, link variants, a detail dataset following its master,
// and the property tree's rows and write-back.
#include "BrItemsGui.h"
#include "BrListDlg.h"
#include "DbBrowser.h"
#include "DialogTesting.h"
#include "DbInt.h"
#include "DsEngines.h"
#include "SqlDb.h"
#include "TestEngine.h"
#include "TestSupport.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QListWidget>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace testengine;

namespace {

// Presents one existing document as a list, so that a lookup can find it by LookupInterfaceID
// without the document being added to a real list.
class OneDocumentList : public TDatabaseInterfaceList {
public:
    explicit OneDocumentList(TDatabaseInterface* doc) : doc_(doc) {}
    std::vector<TDatabaseInterface*> GetInterfaces() const override { return {doc_}; }

private:
    // Borrowed: the document belongs to the fixture and must outlive this list.
    TDatabaseInterface* doc_;
};

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Register();
        // A file, because the setup connection, the document's database and execute() each open
        // the data separately.
        const QString file = dir.file(QStringLiteral("browse.db"));
        TSqlConnection c;
        c.DatabaseName = file;
        c.Open();
        c.Execute(QStringLiteral("CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(30) NOT NULL, "
                                 "age INTEGER, town INTEGER, member VARCHAR(5))"));
        // The values are picked for the tests below. The towns run 1, 2, 1, so each step to the
        // next record changes a parameter fed from town. The ages put Vera alone under 18, and her
        // NULL member gives a check row its third state.
        c.Execute(QStringLiteral("INSERT INTO people (name, age, town, member) VALUES ('Anna', 31, 1, 'Yes'), "
                                 "('Boris', 45, 2, 'No'), ('Vera', 7, 1, NULL)"));
        c.Execute(QStringLiteral("CREATE TABLE towns (code INTEGER PRIMARY KEY, title VARCHAR(30))"));
        c.Execute(QStringLiteral("INSERT INTO towns (code, title) VALUES (1, 'Omsk'), (2, 'Tver')"));
        c.Execute(QStringLiteral("CREATE TABLE pets (id INTEGER PRIMARY KEY, owner INTEGER, pet VARCHAR(20))"));
        // Owners 1, 1 and 2 give Anna two pets, Boris one and Vera none, which covers the full,
        // single and empty detail sets.
        c.Execute(QStringLiteral("INSERT INTO pets (owner, pet) VALUES (1, 'cat'), (1, 'dog'), (2, 'fish')"));
        // Lookup items refer to the document by this Id, so it has to be set before one of them
        // copies it.
        doc.Id = CreateGUID();
        db = static_cast<TestDb*>(DbClass().Create(&doc));
        db->Sql()->DatabaseName = file;
        people = static_cast<TestTable*>(TableClass().Create(db, db->Items()));
        people->TableName = QStringLiteral("people");
        towns = static_cast<TestTable*>(TableClass().Create(db, db->Items()));
        towns->TableName = QStringLiteral("towns");
        // The instance belongs to the caller, hence the unique_ptr. Later tests count the
        // instances of towns and of the lookup queries, which this one does not touch.
        ds.reset(people->OpenLinkedDataSet(nullptr, false));
        // A fatal failure in SetUp keeps the test body from running, so the tests may use ds
        // without checking it.
        ASSERT_TRUE(ds);
        source.SetDataSet(ds.get());
        browser.resize(600, 300);
        browser.SetDataSource(&source);
    }

    // Appends an item in the order of the calls, which becomes the order of the columns. The tests
    // call Rebuild once their items are complete.
    TBrowserItem* field(const char* name, TBrowserFieldView view = fvString)
    {
        TBrowserItem* item = browser.Items().Add();
        item->FieldName = QString::fromLatin1(name);
        item->DisplayName = MakeFieldDisplayName(item->FieldName);
        item->FieldView = view;
        return item;
    }
    // A lookup item on "town" into a query of this database.
    TLinkedBDEQuery* townLookup(const char* sql, const char* params)
    {
        // The query is placed in the database's tree, so the returned pointer is for inspection
        // and is not deleted by the tests.
        auto* query = new TLinkedBDEQuery(db, db->Items());
        query->SetSQL(QString::fromLatin1(sql));
        TBrowserItem* town = field("town", fvLookupCombo);
        town->LookupInterfaceID = doc.Id;
        town->LookupDatabaseID = db->Id;
        town->LookupDatasetID = query->ID;
        town->LookupKeyField = QStringLiteral("code");
        town->LookupListField = QStringLiteral("title");
        // Names fields of people, not of the query: their values feed the query's input parameters
        // in order. A lookup field built from this item is called Lookup_title_town, after the
        // list field and the item's own field.
        town->LookupParams = QString::fromLatin1(params);
        return query;
    }
    // Builds the lookup fields with the parameters the queries hold now, then opens.
    void prepare(TDatabaseInterfaceList& list)
    {
        // The browser needs the list as well as PrepareDataSet does, because it has to find the
        // linked query again whenever it renews a lookup.
        browser.DatabaseInterfaces = &list;
        PrepareDataSet(browser.Items(), ds.get(), &list);
        ds->Open();
    }
    // Changes the file through a separate connection. Rows that ds has already buffered keep their
    // old values until they are read again.
    void execute(const QString& sql)
    {
        TSqlConnection c;
        c.DatabaseName = dir.file(QStringLiteral("browse.db"));
        c.Open();
        c.Execute(sql);
    }
    // A separator has no field, just a caption. It heads a column group in the grid and becomes a
    // parent row in the list style.
    TBrowserItem* separator()
    {
        TBrowserItem* item = browser.Items().Add();
        item->FieldView = fvSeparator;
        item->DisplayName = QStringLiteral("Group");
        return item;
    }

    // Members are destroyed from the last to the first: the browser lets go of its source, then
    // the dataset closes, then the document goes with its database, and the directory is removed
    // once nothing holds the file. Keep this order when adding members.
    testsupport::TempDir dir;
    TDatabaseInterface doc;
    TestDb* db = nullptr;
    TestTable* people = nullptr;
    TestTable* towns = nullptr;
    std::unique_ptr<TDataSet> ds;
    TDataSource source;
    TBrowser browser;
};

TEST_F(BrowserTest, WithoutItemsShowsEveryFieldAndKeepsTheListEmpty)
{
    // With no items the five table fields each get a column, in table order, and the item list
    // itself is not filled as a side effect.
    browser.Rebuild();
    ASSERT_NE(browser.Grid(), nullptr);
    EXPECT_EQ(browser.Grid()->ColumnCount(), 5);
    // The title of the NOT NULL column is the field name with a capital letter and ® added.
    EXPECT_EQ(browser.Grid()->Columns(1)->Title, u"Name ®");
    EXPECT_EQ(browser.Items().GetCount(), 0);

    TBrowserItems defaults;
    FillFromDataSet(defaults, ds.get());
    // Six items are one heading and five fields. Index 3 is therefore age: heading, id, name, age.
    ASSERT_EQ(defaults.GetCount(), 6);
    EXPECT_EQ(defaults.GetItem(0)->DisplayName, u"Основные атрибуты");
    EXPECT_EQ(defaults.GetItem(3)->FieldView, fvInteger);
    // A field hidden in the dataset moves under a second heading. The count becomes 7, two
    // headings and five fields, so filling again replaces the earlier items instead of adding to
    // them. The item made for age is itself visible, although its field is not.
    ds->FieldByName(QStringLiteral("age"))->Visible = false;
    FillFromDataSet(defaults, ds.get());
    ASSERT_EQ(defaults.GetCount(), 7);
    EXPECT_EQ(defaults.GetItem(5)->DisplayName, u"Дополнительные атрибуты");
    EXPECT_TRUE(defaults.GetItem(6)->Visible);
}

TEST_F(BrowserTest, SeparatorColumnsNeverRepeatOrLead)
{
    struct Case {
        const char* layout; // s = separator, f = field
        int columns;
    };
    // "ssf" loses both leading separators and keeps one column. "fssf" merges the two in the
    // middle into one, giving 3. A trailing separator stays, so "fs" has 2, and "sfsf" loses just
    // its first.
    const Case cases[] = {{"ssf", 1}, {"fssf", 3}, {"fs", 2}, {"sfsf", 3}};
    for (const Case& c : cases) {
        browser.Items().Clear();
        for (const char* p = c.layout; *p; ++p)
            *p == 's' ? separator() : field("name");
        browser.Rebuild();
        EXPECT_EQ(browser.Grid()->ColumnCount(), c.columns) << c.layout;
    }
}

TEST_F(BrowserTest, ColumnsFollowTheItemKinds)
{
    TBrowserItem* name = field("name", fvComboBox);
    // Eleven values, n00 to n10, exceed the drop-down's limit, which is why DropDownRows stops at
    // 8.
    for (int i = 0; i < 11; ++i)
        name->ComboItems << QStringLiteral("n%1").arg(i, 2, 10, QChar(u'0'));
    TBrowserItem* age = field("age", fvComboBox);
    // The list is sorted and duplicates are dropped without regard to case: b, a, B, c becomes a,
    // b, c, and the drop-down shrinks to those 3 rows.
    age->ComboItems = {QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("B"), QStringLiteral("c")};
    TBrowserItem* member = field("member", fvCheck);
    TBrowserItem* town = field("town", fvDropDownList);
    // Two values but one text: value 1 is shown as "Omsk", while 2 has no partner and is shown as
    // it stands.
    town->RadioValues = {QStringLiteral("1"), QStringLiteral("2")};
    town->RadioItems = {QStringLiteral("Omsk")};
    // A link item makes no column of its own, so five items give four columns.
    field("id", fvLink);
    browser.Rebuild();
    TBrowserGrid* grid = browser.Grid();
    ASSERT_EQ(grid->ColumnCount(), 4);
    EXPECT_EQ(grid->Columns(0)->DropDownRows, 8);
    EXPECT_EQ(grid->Columns(1)->PickList, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_EQ(grid->Columns(1)->DropDownRows, 3);
    // A text field counts as checked when it holds one of these words. Anna's "Yes" is among them
    // and Boris's "No" is not.
    EXPECT_EQ(grid->Columns(2)->ValueChecked, u"True;T;Yes;Y;Ok");
    EXPECT_EQ(grid->CellContent(0, 2).Glyph, GlyphChecked);
    EXPECT_EQ(grid->CellContent(1, 2).Glyph, GlyphUnchecked);
    EXPECT_EQ(grid->CellContent(1, 3).Text, u"2"); // the second value has no text of its own
    EXPECT_EQ(grid->CellContent(0, 3).Text, u"Omsk");
    (void)member;
}

// A lookup column keeps its own open instance of the other dataset and finds each row's text by
// LookupKeyField. Town 1 in Anna's row becomes "Omsk" and 2 in Boris's becomes "Tver".
TEST_F(BrowserTest, LookupColumnsReadAnotherLinkedDataset)
{
    OneDocumentList list(&doc);
    browser.DatabaseInterfaces = &list;
    field("name");
    TBrowserItem* town = field("town", fvLookupCombo);
    town->LookupInterfaceID = doc.Id;
    town->LookupDatabaseID = db->Id;
    town->LookupDatasetID = towns->ID;
    town->LookupKeyField = QStringLiteral("code");
    town->LookupListField = QStringLiteral("title");
    browser.Rebuild();
    TBrowserGrid* grid = browser.Grid();
    ASSERT_EQ(grid->ColumnCount(), 2);
    EXPECT_TRUE(grid->Columns(1)->LookupActive());
    // The drop-down is as tall as the lookup has rows, here the two towns.
    EXPECT_EQ(grid->Columns(1)->DropDownRows, 2);
    EXPECT_EQ(grid->CellContent(0, 1).Text, u"Omsk");
    EXPECT_EQ(grid->CellContent(1, 1).Text, u"Tver");
    EXPECT_EQ(towns->GetInstanceCount(), 1);
    browser.Rebuild(); // the previous lookup instance goes with its columns
    EXPECT_EQ(towns->GetInstanceCount(), 1);
}

// The browser feeds the parameter from the current record on Rebuild, on each move and on a field
// change. When the value differs from the one the query holds, the column gets a new lookup
// instance in place of the old one. ds is not prepared with lookup fields here, so the column's
// lookup is tested by itself.
TEST_F(BrowserTest, LookupQueryParametersFollowTheRecord)
{
    OneDocumentList list(&doc);
    browser.DatabaseInterfaces = &list;
    auto* query = new TLinkedBDEQuery(db, db->Items());
    // Setting the SQL also creates the parameter for :t, without a value; the count of 1 is
    // checked below.
    query->SetSQL(QStringLiteral("SELECT code, title FROM towns WHERE code = :t"));
    field("name");
    TBrowserItem* town = field("town", fvLookupCombo);
    town->LookupInterfaceID = doc.Id;
    town->LookupDatabaseID = db->Id;
    town->LookupDatasetID = query->ID;
    town->LookupKeyField = QStringLiteral("code");
    town->LookupListField = QStringLiteral("title");
    town->LookupParams = QStringLiteral("town");
    browser.Rebuild();
    TBrowserGrid* grid = browser.Grid();
    ASSERT_EQ(grid->ColumnCount(), 2);
    ASSERT_EQ(query->Params.Count(), 1);
    EXPECT_EQ(query->Params.Items[0].Value.ToInteger(), 1) << "fed from the first record";
    EXPECT_EQ(query->Params.Items[0].ParamType, ptInput);
    EXPECT_EQ(grid->CellContent(0, 1).Text, u"Omsk");

    // Taken after Rebuild, so whatever the first feeding added is left out and the step to Boris
    // accounts for exactly one renewal.
    const int renewals = browser.LookupRenewals();
    ds->Next(); // Boris lives in town 2: the lookup query is asked again
    EXPECT_EQ(query->Params.Items[0].Value.ToInteger(), 2);
    EXPECT_EQ(browser.LookupRenewals(), renewals + 1);
    EXPECT_EQ(grid->CellContent(1, 1).Text, u"Tver");
    EXPECT_EQ(grid->CellContent(0, 1).Text, u"") << "the renewed lookup holds only town 2";
    EXPECT_EQ(query->GetInstanceCount(), 1) << "the previous instance is freed";

    ds->Next(); // Vera: town 1 again
    EXPECT_EQ(query->Params.Items[0].Value.ToInteger(), 1);
    const int afterVera = browser.LookupRenewals();
    ds->Refresh(); // same record, same value: nothing is renewed
    EXPECT_EQ(browser.LookupRenewals(), afterVera);

    // Editing the key field feeds the parameter from the field-change notice.
    ds->Edit();
    // The new value reaches the parameter at once, before any Post. Cancel at the end drops the
    // edit.
    ds->FieldByName(QStringLiteral("town"))->SetAsInteger(2);
    EXPECT_EQ(query->Params.Items[0].Value.ToInteger(), 2);
    EXPECT_EQ(browser.LookupRenewals(), afterVera + 1);
    ds->Cancel();
}

// Unlike the column's lookup, a lookup field belongs to the dataset and its values are stored in
// the buffered rows. Renewing it means swapping LookupDataSet on the open dataset and computing
// those rows again, without reopening the dataset or losing its position.
TEST_F(BrowserTest, LookupFieldsTakeANewInstanceWhenTheirParameterChanges)
{
    OneDocumentList list(&doc);
    field("name");
    TLinkedBDEQuery* query = townLookup("SELECT code, title FROM towns WHERE code = :t", "town");
    // ds is still open from SetUp on Anna's record. Feeding first gives the query town 1, so the
    // instance opened by prepare already holds "Omsk" and the later Rebuild finds nothing to
    // change.
    ASSERT_TRUE(FeedLookupParams(query->Params, QStringLiteral("town"), *ds)); // Anna's town 1
    prepare(list);
    TField* title = ds->FindField(QStringLiteral("Lookup_title_town"));
    ASSERT_NE(title, nullptr);
    // Kept for comparing addresses: the same pointer means that no new instance was taken. It must
    // not be dereferenced once the instance has been replaced.
    TDataSet* first = title->LookupDataSet;
    EXPECT_EQ(title->AsString(), u"Omsk");
    browser.Rebuild();
    EXPECT_EQ(browser.LookupFieldRenewals(), 0) << "the parameter is unchanged";
    EXPECT_EQ(title->LookupDataSet, first);
    const int instances = query->GetInstanceCount(); // the field's and the column's

    // A row changed behind the dataset's back shows that the renewal reads no rows.
    execute(QStringLiteral("UPDATE people SET name = 'Zoya'"));
    ds->Next(); // Boris: town 2
    EXPECT_EQ(browser.LookupFieldRenewals(), 1);
    ASSERT_NE(title->LookupDataSet, nullptr);
    // The renewed instance is owned by the dataset whose field uses it, so it cannot outlive that
    // dataset.
    EXPECT_EQ(title->LookupDataSet->Owner(), ds.get());
    EXPECT_EQ(title->AsString(), u"Tver");
    EXPECT_EQ(query->GetInstanceCount(), instances) << "the first instance is freed";
    // The file now says 'Zoya' in each row. Reading 'Boris' shows that the renewal worked on the
    // buffered rows.
    EXPECT_EQ(ds->FieldByName(QStringLiteral("name"))->AsString(), u"Boris");
    {
        // Anna's buffered row was computed again: the new instance holds town 2 only.
        TDataSet::TReadRowScope anna(*ds, 0);
        ASSERT_TRUE(anna.Valid());
        EXPECT_EQ(ds->FieldByName(QStringLiteral("name"))->AsString(), u"Anna");
        EXPECT_TRUE(title->IsNull());
    }
    EXPECT_EQ(browser.Grid()->CellContent(1, 1).Text, u"Tver") << "the column is renewed as before";

    ds->Next(); // Vera: town 1 again
    EXPECT_EQ(title->AsString(), u"Omsk");
    // Both the count and the pointer are taken after Vera's change, so the Refresh is judged by
    // itself. Her town is still 1, and equal values must not renew.
    const int renewals = browser.LookupFieldRenewals();
    TDataSet* current = title->LookupDataSet;
    ds->Refresh(); // same record, same town: no new instance
    EXPECT_EQ(browser.LookupFieldRenewals(), renewals);
    EXPECT_EQ(title->LookupDataSet, current);
    EXPECT_EQ(query->GetInstanceCount(), instances);
}

TEST_F(BrowserTest, ARebuildThatFeedsTheFirstParameterRenewsTheLookupFields)
{
    OneDocumentList list(&doc);
    townLookup("SELECT code, title FROM towns WHERE code = :t", "town");
    // Built and opened before the browser knows where lookups live: the query has no value
    // yet and its instance holds no rows.
    PrepareDataSet(browser.Items(), ds.get(), &list);
    ds->Open();
    TField* title = ds->FindField(QStringLiteral("Lookup_title_town"));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->IsNull());
    browser.DatabaseInterfaces = &list;
    // Rebuild feeds Anna's town into the parameter. Going from no value to 1 counts as a change,
    // so the field gets a new instance that holds "Omsk".
    browser.Rebuild();
    EXPECT_EQ(browser.LookupFieldRenewals(), 1);
    EXPECT_EQ(title->AsString(), u"Omsk");
}

TEST_F(BrowserTest, LookupFieldsKeepTheirInstanceWhenANewOneFailsToOpen)
{
    OneDocumentList list(&doc);
    TLinkedBDEQuery* query = townLookup("SELECT code, title FROM towns WHERE code = :t", "town");
    ASSERT_TRUE(FeedLookupParams(query->Params, QStringLiteral("town"), *ds));
    prepare(list);
    browser.Rebuild();
    TField* title = ds->FindField(QStringLiteral("Lookup_title_town"));
    ASSERT_NE(title, nullptr);
    // The instance for town 1, which has to survive the failed attempt.
    TDataSet* first = title->LookupDataSet;
    query->OpenDepth = TLinkedDataset::MaxOpenDepth; // no instance opens now
    ds->Next();
    // The parameter takes the new value even though no instance could be opened with it. The field
    // keeps the old, still active instance, and the renewal is not counted.
    EXPECT_EQ(query->Params.Items[0].Value.ToInteger(), 2);
    EXPECT_EQ(title->LookupDataSet, first);
    EXPECT_TRUE(first->Active());
    EXPECT_EQ(browser.LookupFieldRenewals(), 0);
    // Put back so that the query can open again after the test.
    query->OpenDepth = 0;
}

// A renewal in the middle of an edit must neither post nor cancel it. The values typed so far
// stay, and the record's lookup value is computed from the new instance.
TEST_F(BrowserTest, AParameterChangedWhileEditingKeepsTheEdit)
{
    OneDocumentList list(&doc);
    TLinkedBDEQuery* query = townLookup("SELECT code, title FROM towns WHERE code = :t", "town");
    ASSERT_TRUE(FeedLookupParams(query->Params, QStringLiteral("town"), *ds));
    prepare(list);
    browser.Rebuild();
    TField* title = ds->FindField(QStringLiteral("Lookup_title_town"));
    ASSERT_NE(title, nullptr);
    TField* name = ds->FieldByName(QStringLiteral("name"));

    ds->Edit();
    name->SetAsString(QStringLiteral("Anya"));
    // Town goes from 1 to 2 before Post, so the renewal happens while the record is in dsEdit.
    ds->FieldByName(QStringLiteral("town"))->SetAsInteger(2); // feeds the parameter
    EXPECT_EQ(browser.LookupFieldRenewals(), 1);
    EXPECT_EQ(ds->State(), TDataSetState::dsEdit);
    EXPECT_EQ(name->AsString(), u"Anya");
    EXPECT_EQ(title->AsString(), u"Tver") << "the record being edited looks up the new rows";
    ds->Post();
    EXPECT_EQ(title->AsString(), u"Tver");
    // Reads the rows from the database again, so "Anya" can no longer come from the edit buffer.
    ds->Refresh();
    EXPECT_EQ(name->AsString(), u"Anya") << "the edit reached the database";

    // The new record has no town yet, and an empty field leaves the parameter as it was. The
    // second renewal therefore comes when town is set to 1, not from Insert itself.
    ds->Insert();
    name->SetAsString(QStringLiteral("Dina"));
    ds->FieldByName(QStringLiteral("town"))->SetAsInteger(1);
    EXPECT_EQ(browser.LookupFieldRenewals(), 2);
    EXPECT_EQ(ds->State(), TDataSetState::dsInsert);
    EXPECT_EQ(name->AsString(), u"Dina");
    EXPECT_EQ(title->AsString(), u"Omsk");
    ds->Cancel();
}

TEST_F(BrowserTest, AParameterReadFromItsOwnLookupFieldRenewsOncePerNotice)
{
    // Each group's title names the other group: every renewal changes the value the
    // parameter is read from, so renewing on the dataset's own notice would never end.
    execute(QStringLiteral("CREATE TABLE flips (grp VARCHAR(1), code INTEGER, title VARCHAR(1))"));
    // With the parameter 'a', Anna's code 1 gives title 'b'. Feeding 'b' renews the lookup and
    // gives 'a', feeding that would give 'b' again, and so on without end. Code 2 has the same
    // pair of rows, so the loop would continue on Boris's record too.
    execute(QStringLiteral("INSERT INTO flips VALUES ('a', 1, 'b'), ('b', 1, 'a'), ('a', 2, 'b'), ('b', 2, 'a')"));
    OneDocumentList list(&doc);
    TLinkedBDEQuery* query = townLookup("SELECT code, title FROM flips WHERE grp = :g", "Lookup_title_town");
    ASSERT_EQ(query->Params.Count(), 1);
    // Set by hand, because the field that feeds the parameter doesn't exist until prepare has
    // built it.
    query->Params.Items[0].Value = TVariant(QStringLiteral("a"));
    prepare(list);
    TField* title = ds->FindField(QStringLiteral("Lookup_title_town"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->AsString(), u"b");
    browser.Rebuild();
    // The counts are taken after Rebuild, which may itself have renewed the field. From here one
    // Next must add exactly one renewal, change the title once and leave no extra instance behind.
    const int renewals = browser.LookupFieldRenewals();
    const int instances = query->GetInstanceCount();
    const QString before = title->AsString();
    ds->Next();
    EXPECT_EQ(browser.LookupFieldRenewals(), renewals + 1);
    EXPECT_NE(title->AsString(), before);
    EXPECT_EQ(query->GetInstanceCount(), instances);
}

// Tests the feeding function by itself, with a plain dataset as the record and no browser. Names
// are split at the semicolons and handed out from left to right to the parameters that take input.
TEST(LookupParams, NamesAreConsumedOnePerInputParameter)
{
    testsupport::TempDir dir;
    TSqlConnection c;
    c.DatabaseName = dir.file(QStringLiteral("p.db"));
    c.Open();
    c.Execute(QStringLiteral("CREATE TABLE t (a INTEGER, b VARCHAR(5), e VARCHAR(5))"));
    // Column e holds an empty text and not NULL; the last case uses it to show that such a value
    // is not passed on.
    c.Execute(QStringLiteral("INSERT INTO t (a, b, e) VALUES (7, 'x', '')"));
    TSqlDataSet source;
    source.SetConnection(&c);
    source.TableName = QStringLiteral("t");
    source.Open();

    struct Case {
        const char* names;
        std::vector<int32_t> types;             // parameter directions
        // One entry for each parameter, including those that take no name, so the indexes match
        // those in types.
        std::vector<const char*> before, after; // null: no value
        bool changed;
    };
    const Case cases[] = {
        {"a;b", {ptInput, ptInput}, {nullptr, nullptr}, {"7", "x"}, true},
        // Output and result parameters take no name.
        {"a;b",
         {ptOutput, ptInput, ptResult, ptInput},
         {nullptr, nullptr, nullptr, nullptr},
         {nullptr, "7", nullptr, "x"},
         true},
        // A leading empty name keeps its place.
        {";b", {ptInput, ptInput}, {"1", nullptr}, {"1", "x"}, true},
        // An empty or missing field leaves its parameter alone.
        {"e;nosuch", {ptInput, ptInput}, {"1", nullptr}, {"1", nullptr}, false},
    };
    for (const Case& k : cases) {
        TLinkedParams params(false, false);
        for (size_t i = 0; i < k.types.size(); ++i)
            params.Items.push_back({QStringLiteral("p%1").arg(i), ftInteger, k.types[i],
                                    k.before[i] ? TVariant(QString::fromLatin1(k.before[i])) : TVariant()});
        // The result tells whether some parameter received a different value. The browser's tests
        // depend on this to renew when needed and otherwise leave the lookup alone.
        EXPECT_EQ(FeedLookupParams(params, QString::fromLatin1(k.names), source), k.changed) << k.names;
        for (size_t i = 0; i < k.after.size(); ++i) {
            // Values are compared as text, so the integer 7 from column a matches "7".
            const TVariant& v = params.Items[i].Value;
            if (k.after[i])
                EXPECT_EQ(v.ToString(), QString::fromLatin1(k.after[i])) << k.names << " parameter " << i;
            else
                EXPECT_TRUE(v.IsEmpty()) << k.names << " parameter " << i;
        }
        // Fed again from the same record, nothing changes.
        EXPECT_FALSE(FeedLookupParams(params, QString::fromLatin1(k.names), source)) << k.names;
    }
}

// Changes made in the grid are written back to the items, so the user's layout is still there at
// the next Rebuild.
TEST_F(BrowserTest, MovingAndResizingColumnsUpdateTheItems)
{
    field("name");
    field("age");
    field("town");
    int notices = 0;
    browser.OnAfterGridResize = [&](QObject*) { ++notices; };
    browser.Rebuild();
    TBrowserGrid* grid = browser.Grid();
    // The order name, age, town becomes age, town, name. The items are reordered with the columns,
    // and section 1 is town from here on.
    grid->MoveColumn(0, 2);
    EXPECT_EQ(browser.Items().GetItem(2)->FieldName, u"name");
    EXPECT_EQ(browser.Items().GetItem(0)->FieldName, u"age");
    grid->horizontalHeader()->resizeSection(1, 140); // the "town" column now
    EXPECT_EQ(browser.Items().FindByFieldName(QStringLiteral("town"))->ColumnWidth, 140);
    // At least two, one for the move and one for the width; the exact number of notices is left
    // open.
    EXPECT_GE(notices, 2);
}

TEST_F(BrowserTest, LinkVariantChangesRebuild)
{
    field("name");
    TBrowserItem* link = field("id", fvLink);
    // Two variants with opposite conditions on the current record. Anna at 31 and Boris at 45 meet
    // the first, Vera at 7 the second.
    link->MultiLinks.resize(2);
    link->MultiLinks[0].Condition = QStringLiteral("age > 18");
    link->MultiLinks[1].Condition = QStringLiteral("age <= 18");
    browser.Rebuild();
    // The grid is rebuilt when the chosen variant changes, not on each move: the step to Boris
    // leaves this count alone and the step to Vera adds one.
    const int before = browser.RebuildCount();
    ds->First();
    ds->Next(); // Boris: still the first variant
    EXPECT_EQ(link->CurrentLinkVariant, 0);
    EXPECT_EQ(browser.RebuildCount(), before);
    ds->Next(); // Vera: the second variant
    EXPECT_EQ(link->CurrentLinkVariant, 1);
    EXPECT_EQ(browser.RebuildCount(), before + 1);
}

TEST_F(BrowserTest, DetailBrowserFollowsItsMaster)
{
    auto* pets = static_cast<TestTable*>(TableClass().Create(db, db->Items()));
    pets->TableName = QStringLiteral("pets");
    std::unique_ptr<TDataSet> detail(pets->OpenLinkedDataSet(nullptr, false));
    ASSERT_TRUE(detail);
    // The link is set up while the dataset is closed. MasterFields and DetailFields pair up to the
    // condition owner = id of the master's current record.
    detail->Close();
    detail->SetMasterSource(&source);
    detail->MasterFields = QStringLiteral("id");
    detail->DetailFields = QStringLiteral("owner");
    // Declared after detail, as detailBrowser is after this source, so each is destroyed before
    // the object it refers to.
    TDataSource detailSource;
    detailSource.SetDataSet(detail.get());
    TBrowser detailBrowser;
    detailBrowser.SetDataSource(&detailSource);
    detailBrowser.Rebuild();
    ASSERT_NE(detailBrowser.Grid(), nullptr);
    ds->First();
    EXPECT_EQ(detailBrowser.Grid()->Model()->rowCount(), 2);
    ds->Next();
    EXPECT_EQ(detailBrowser.Grid()->Model()->rowCount(), 1);
    // Column 2 follows id and owner.
    const int pet = 2;
    EXPECT_EQ(detailBrowser.Grid()->CellContent(0, pet).Text, u"fish");
    ds->Next();
    EXPECT_EQ(detailBrowser.Grid()->Model()->rowCount(), 0);
}

// In the list style the current record is shown as rows of a property tree, one for each visible
// item, and separators become parent rows. An edited row is written back through DoPropertyChange,
// which the test calls in place of the row's editor.
TEST_F(BrowserTest, ListStyleRowsAndWriteBack)
{
    separator();
    field("name");
    field("age", fvInteger);
    TBrowserItem* member = field("member", fvCheck);
    member->Visible = false;
    browser.Style = bsList;
    // Captions show the display name followed by the field name in brackets.
    browser.LabelStyle = lsLogicalPhysical;
    browser.Rebuild();
    TDBPropertyTree* tree = browser.Tree();
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(browser.Grid() == nullptr || browser.Grid()->isHidden());
    TTreeProperties& rows = tree->Properties();
    ASSERT_EQ(rows.Count(), 1);
    TProperties* group = rows.Items(0)->Properties();
    ASSERT_EQ(group->Count(), 2); // the hidden item stays out
    EXPECT_EQ(group->Items(0)->Caption(), u"Name (name)");
    // The view fvInteger decides the row's class, which is what lets the test read and write a
    // number directly.
    auto* age = dynamic_cast<TPropertyInteger*>(group->Items(1));
    ASSERT_NE(age, nullptr);
    EXPECT_EQ(age->Value(), 31);
    EXPECT_EQ(tree->RowField(age), ds->FieldByName(QStringLiteral("age")));
    EXPECT_TRUE(tree->FocusControl(ds->FieldByName(QStringLiteral("age"))));

    // Insert state takes the value without Edit; without AutoPost the record stays open.
    ds->Insert();
    // The row is looked up again after Insert and First instead of keeping the old pointer, since
    // a change of record may build the rows anew.
    age = dynamic_cast<TPropertyInteger*>(tree->Properties().Items(0)->Properties()->Items(1));
    ASSERT_NE(age, nullptr);
    EXPECT_TRUE(age->None()); // a null field shows no value
    // The row stands for null at this point, and that state is lifted before a value is put in.
    age->SetNone(false);
    age->SetValue(12);
    tree->DoPropertyChange(age, false);
    EXPECT_EQ(ds->State(), TDataSetState::dsInsert);
    EXPECT_EQ(ds->FieldByName(QStringLiteral("age"))->AsInteger(), 12);
    ds->Cancel();

    // With AutoPost a change made while browsing is carried through in one go: the dataset enters
    // the edit, takes 32, posts, and is back in dsBrowse when the call returns.
    tree->AutoPost = true;
    ds->First();
    age = dynamic_cast<TPropertyInteger*>(tree->Properties().Items(0)->Properties()->Items(1));
    age->SetValue(32);
    tree->DoPropertyChange(age, false);
    EXPECT_EQ(ds->State(), TDataSetState::dsBrowse);
    EXPECT_EQ(ds->FieldByName(QStringLiteral("age"))->AsInteger(), 32);
}

TEST_F(BrowserTest, ListStyleCheckRowsReadAndWriteWordsInTextFields)
{
    field("member", fvCheck);
    browser.Style = bsList;
    browser.Rebuild(); // "Yes" in a text field used to raise here
    TDBPropertyTree* tree = browser.Tree();
    ASSERT_NE(tree, nullptr);
    // Fetches the first row on each use, so that no pointer is kept across a move of the cursor.
    // There is no separator here, so the row lies at the top level.
    auto row = [tree] { return dynamic_cast<TPropertyBoolean*>(tree->Properties().Items(0)); };
    ASSERT_NE(row(), nullptr);
    EXPECT_TRUE(row()->Checked());
    ds->Next();
    ASSERT_NE(row(), nullptr);
    EXPECT_FALSE(row()->Checked()); // "No"
    ds->Next();
    ASSERT_NE(row(), nullptr);
    EXPECT_EQ(row()->State(), 2); // null: mixed

    tree->AutoPost = true;
    ds->First();
    // Unchecking writes the word "False", although the column's own words are "Yes" and "No". It
    // still reads as unchecked, because it is not one of the checked words.
    row()->SetChecked(false);
    tree->DoPropertyChange(row(), false);
    EXPECT_EQ(ds->FieldByName(QStringLiteral("member"))->AsString(), u"False");
}

} // namespace

TEST_F(BrowserTest, PickingFieldsAddsTheChosenOnesAndRebuilds)
{
    field("name");
    const int rebuilds = browser.RebuildCount();
    // Every field without an item is offered, all selected; the user drops the second one.
    QStringList offered;
    // The handler is installed before PickFields, which does not return until the dialog is
    // closed. The click on OK inside the handler is what ends it.
    dialogtesting::WhenShown<TBrowserFieldForm>([&](TBrowserFieldForm& f) {
        for (int i = 0; i < f.ListBox->count(); ++i) {
            offered << f.ListBox->item(i)->text();
            EXPECT_TRUE(f.ListBox->item(i)->isSelected());
        }
        // Four of the five fields are offered and one is dropped here. The three chosen ones join
        // the existing name item, which makes the 4 items expected below.
        f.ListBox->item(1)->setSelected(false);
        f.ButtonOk->click();
    });
    PickFields(browser.Items());
    EXPECT_EQ(offered.size(), ds->FieldCount() - 1);
    ASSERT_EQ(browser.Items().GetCount(), ds->FieldCount() - 1);
    EXPECT_EQ(browser.Items().GetItem(1)->FieldName, offered.at(0));
    EXPECT_GT(browser.RebuildCount(), rebuilds);

    // Once every field has an item, and without a dataset, the user is told why.
    for (int i = 0; i < ds->FieldCount(); ++i)
        if (!browser.Items().FindByFieldName(ds->Fields(i)->FieldName()))
            AddField(browser.Items(), *ds->Fields(i));
    // Each field has an item by now, so there is nothing left to offer and the function throws
    // instead of showing an empty dialog.
    EXPECT_THROW(PickFields(browser.Items()), Exception);
    TBrowserItems loose;
    EXPECT_THROW(PickFields(loose), Exception);
}

TEST_F(BrowserTest, GridOptionsAndTheListDelimiterReachTheViews)
{
    browser.SetGridOptions(DefaultDBGridOptions & ~(dgTitles | dgConfirmDelete));
    browser.Rebuild();
    ASSERT_NE(browser.Grid(), nullptr);
    // The options set on the browser before the grid existed have to arrive at the grid that
    // Rebuild makes. Without dgTitles its header is hidden.
    EXPECT_EQ(browser.Grid()->Options(), DefaultDBGridOptions & ~(dgTitles | dgConfirmDelete));
    EXPECT_TRUE(browser.Grid()->horizontalHeader()->isHidden());
    // Read-only drops the editing options only.
    browser.SetReadOnly(true);
    // The grid loses dgEditing while the browser's own options stay as they were set. That stored
    // copy lets SetReadOnly(false) give editing back.
    EXPECT_EQ(browser.Grid()->Options(), DefaultDBGridOptions & ~(dgTitles | dgConfirmDelete | dgEditing));
    EXPECT_EQ(browser.GridOptions(), DefaultDBGridOptions & ~(dgTitles | dgConfirmDelete));
    browser.SetReadOnly(false);
    // Without the question Ctrl+Del deletes at once.
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::ControlModifier);
    // sendEvent delivers the key before it returns, so the record count can be checked at once:
    // three rows become two.
    QApplication::sendEvent(browser.Grid(), &del);
    EXPECT_EQ(ds->RecordCount(), 2);

    // Set while the grid style is still active and no tree is in use. The browser keeps the
    // position and passes it to the tree later.
    browser.SetListDelimiterPos(175);
    browser.Style = bsList;
    browser.Rebuild();
    ASSERT_NE(browser.Tree(), nullptr);
    browser.resize(800, 400);
    browser.show();
    // Lets the resize and show take effect, so the next Rebuild works with real widths. The
    // position has to remain 175 and not be scaled or reset by the layout.
    QCoreApplication::processEvents();
    browser.Rebuild();
    EXPECT_EQ(browser.Tree()->SourceWidth(), 175);
    // With a living tree the new position is applied directly, without another Rebuild.
    browser.SetListDelimiterPos(130);
    EXPECT_EQ(browser.ListDelimiterPos(), 130);
    EXPECT_EQ(browser.Tree()->SourceWidth(), 130);
}
