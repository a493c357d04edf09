// Linked databases and datasets over SQLite files: naming, connection accounting, instances,
// editing through an instance, calculated fields, the clipboard of items.
#include "DB.h"
#include "DbInt.h"
#include "Dialogs.h"
#include "PrpTrees.h"
#include "TestEngine.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace testengine;

namespace {

// Gives each test a SQLite file with three people, a database object pointing at it and one table
// item named after the people table. Only pointers to db and table are held; the fixture deletes
// neither, so a test that deletes db itself must not touch table afterwards.
class LinkedDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Register();
        file = dir.file(QStringLiteral("data.db"));
        // The table is made through a connection local to SetUp, not through db, so the counting
        // tests start from an OpenCount of 0.
        TSqlConnection c;
        c.DatabaseName = file;
        c.Open();
        c.Execute(QStringLiteral("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER)"));
        // The ids are left out, so SQLite hands out 1, 2 and 3, and the next row added gets 4. The
        // ages matter to the filter test: 31 and 45 pass "AGE >= 31", 7 does not.
        c.Execute(QStringLiteral("INSERT INTO people (name, age) VALUES ('Anna', 31), ('Boris', 45), ('Vera', 7)"));
        db = static_cast<TestDb*>(DbClass().Create(&doc));
        db->Sql()->DatabaseName = file;
        table = static_cast<TestTable*>(TableClass().Create(db, db->Items()));
        table->TableName = QStringLiteral("people");
    }

    // Declared before doc and therefore destroyed after it, so the directory outlasts the document
    // whose database works on a file inside it.
    testsupport::TempDir dir;
    QString file;
    TDatabaseInterface doc;
    TestDb* db = nullptr;
    TestTable* table = nullptr;
};

TEST_F(LinkedDbTest, NamesAndIdsAreUniqueInTheirScope)
{
    // The first database takes the bare engine name and the next one adds " 1", unlike folders and
    // tables, whose first default name already carries a 1.
    auto* second = DbClass().Create(&doc);
    EXPECT_EQ(db->Name(), u"SQLite");
    EXPECT_EQ(second->Name(), u"SQLite 1");
    EXPECT_EQ(second->Id, 2);
    // Deleting a database frees both its name and its id. The next one made takes "SQLite" and 1
    // again, although "SQLite 1" with id 2 is still there.
    delete db;
    db = nullptr;
    auto* third = DbClass().Create(&doc);
    EXPECT_EQ(third->Name(), u"SQLite");
    EXPECT_EQ(third->Id, 1);
    // Items count their ids from 1 beside the root folder's own 1.
    TLinkedDatabaseFolder* f = third->Items()->AddFolder();
    EXPECT_EQ(third->Items()->ID, 1);
    EXPECT_EQ(f->ID, 1);
    EXPECT_EQ(f->Name, u"Папка 1");
    // g lies inside f, yet gets number 2: IDs and default names are counted over the whole tree of
    // the database, not per folder.
    TLinkedDatabaseFolder* g = f->AddFolder();
    EXPECT_EQ(g->ID, 2);
    EXPECT_EQ(g->Name, u"Папка 2");
    EXPECT_EQ(third->FindItemByName(QStringLiteral("Папка 2")), g);
    // g is the item with ID 2, so passing it as the second argument leaves the search with nothing
    // to find.
    EXPECT_EQ(third->FindItemById(2, g), nullptr);
    EXPECT_EQ(doc.FindDatabaseByName(QStringLiteral("SQLite 1")), second);
}

TEST_F(LinkedDbTest, OpenCloseCountingAndKeepConnection)
{
    db->Close(); // without Open: nothing
    EXPECT_EQ(db->OpenCount, 0);
    // Opens are counted: two calls bring the count to 2, the first Close leaves 1 and the
    // connection up, and the second reaches 0 and disconnects.
    db->Open();
    db->Open();
    EXPECT_TRUE(db->GetConnected());
    EXPECT_EQ(db->GetStatusText(), u"Подключена");
    db->Close();
    EXPECT_TRUE(db->GetConnected());
    db->Close();
    EXPECT_FALSE(db->GetConnected());
    // With KeepConnection set, the Close that matches the last Open leaves the connection up.
    db->KeepConnection = true;
    db->Open();
    db->Close();
    EXPECT_TRUE(db->GetConnected());
    // CheckClosed goes by the live connection: it raises here even though every Open has been
    // matched by a Close.
    EXPECT_THROW(db->CheckClosed(), Exception);
}

TEST_F(LinkedDbTest, ConnectionFailureIsKeptAndReported)
{
    // SQLite creates a missing file but not a missing directory, so this path is certain to fail.
    db->Sql()->DatabaseName = dir.file(QStringLiteral("no/such/dir/x.db"));
    db->SetConnected(true); // never raises
    EXPECT_EQ(db->GetStatus(), 2);
    EXPECT_FALSE(db->ErrorText.isEmpty());
    try {
        // SetConnected only stored the failure in the status and ErrorText; CheckConnected is the
        // call that turns the stored text into an exception. Open, further down, raises as well.
        db->CheckConnected();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Подключение к базе данных не установлено:\r") + db->ErrorText);
    }
    EXPECT_THROW(db->Open(), Exception);
    // A dataset does not pass the database's exception on when the second argument is false: it
    // answers null and keeps status 2, whose text quotes the database's ErrorText. Status 3, in
    // the filter test, stands for a failure of the dataset itself.
    EXPECT_EQ(table->OpenLinkedDataSet(nullptr, false), nullptr);
    EXPECT_EQ(table->Status, 2);
    EXPECT_EQ(table->GetStatusText(), QStringLiteral("Ошибка подключения БД: ") + db->ErrorText);
}

TEST_F(LinkedDbTest, InstancesOpenEditAndLeaveTheListWhenFreed)
{
    TComponent owner;
    TDataSet* a = table->OpenLinkedDataSet(&owner, true);
    ASSERT_NE(a, nullptr) << qPrintable(table->ErrorText);
    EXPECT_EQ(table->Status, 0);
    EXPECT_EQ(a->RecordCount(), 3);
    // Each open instance holds one count on the database, so two instances of the same table give
    // an instance count, a connection count and an OpenCount of 2.
    TDataSet* b = table->OpenLinkedDataSet(&owner, true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(table->GetInstanceCount(), 2);
    EXPECT_EQ(db->GetConnectionCount(), 2);
    // Editing through an instance posts to the table.
    a->Append();
    a->FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("Gleb"));
    a->Post();
    // The id was never set here: SQLite assigned it on insert, and the instance shows it after
    // Post.
    EXPECT_EQ(a->FieldByName(QStringLiteral("id"))->AsInteger(), 4);
    // b has its own view of the rows, so it is refreshed before it is asked for the fourth one.
    b->Refresh();
    EXPECT_EQ(b->RecordCount(), 4);
    EXPECT_EQ(db->OpenCount, 2);
    // Deleting the instance is all it takes to leave the table's list and give back its count on
    // the connection. The list closes up, so a is at index 0 and index 1 is out of range.
    delete b;
    EXPECT_EQ(table->GetInstanceCount(), 1);
    EXPECT_EQ(db->OpenCount, 1);
    EXPECT_EQ(table->GetInstance(0), a);
    EXPECT_THROW(table->GetInstance(1), EListError);
    QStringList names;
    EXPECT_TRUE(table->GetFieldNames(names));
    // The names come sorted, not in the table's order of id, name, age, and asking for them leaves
    // no extra instance behind.
    EXPECT_EQ(names.join(u','), u"age,id,name");
    EXPECT_EQ(table->GetInstanceCount(), 1);
    // The last instance out closes the connection it held.
    delete a;
    EXPECT_EQ(db->OpenCount, 0);
    EXPECT_FALSE(db->GetConnected());
}

TEST_F(LinkedDbTest, FilterAndCalculatedFieldsFromTheStoredSettings)
{
    // The column is declared as "age"; filters and expressions find it in any letter case. Anna
    // with 31 and Boris with 45 remain, Vera with 7 drops out.
    table->Filter = QStringLiteral("AGE >= 31");
    table->Filtered = true;
    // Calculated fields and browser items are settings of the table item. They are set before the
    // opening because the instance gets its fields from them.
    TCalcField* cf = table->BrowserItems().CalcFields().Add();
    cf->FieldName = QStringLiteral("older");
    cf->DataType = ftInteger;
    cf->Expression = QStringLiteral("AGE + 10");
    TCalcField* text = table->BrowserItems().CalcFields().Add();
    text->FieldName = QStringLiteral("label");
    text->DataType = ftString;
    text->FieldSize = 20;
    text->Expression = QStringLiteral("NAME + '!'");
    // A browser item is tied to a field by FieldName and hands its caption and read-only mark to
    // that field in the opened instance.
    TBrowserItem* item = table->BrowserItems().Add();
    item->FieldName = QStringLiteral("name");
    item->DisplayName = QStringLiteral("Имя");
    item->ReadOnly = true;
    // No owner is passed, so the unique_ptr has to free the instance.
    std::unique_ptr<TDataSet> ds(table->OpenLinkedDataSet(nullptr, true));
    ASSERT_TRUE(ds) << qPrintable(table->ErrorText);
    EXPECT_EQ(ds->RecordCount(), 2);
    // The values are worked out per record: Anna gives 31 + 10 = 41, and after Next Boris gives 45
    // + 10 = 55.
    EXPECT_EQ(ds->FieldByName(QStringLiteral("older"))->AsInteger(), 41);
    EXPECT_EQ(ds->FieldByName(QStringLiteral("label"))->AsString(), u"Anna!");
    EXPECT_EQ(ds->FieldByName(QStringLiteral("name"))->DisplayName(), u"Имя");
    EXPECT_TRUE(ds->FieldByName(QStringLiteral("name"))->ReadOnly);
    ds->Next();
    EXPECT_EQ(ds->FieldByName(QStringLiteral("older"))->AsInteger(), 55);
    // A filter the parser refuses becomes the dataset's error status, not an exception.
    table->Filter = QStringLiteral("AGE >>> 1");
    EXPECT_EQ(table->OpenLinkedDataSet(nullptr, false), nullptr);
    EXPECT_EQ(table->Status, 3);
    EXPECT_TRUE(table->GetStatusText().startsWith(QStringLiteral("Ошибка подключения: ")));
}

TEST_F(LinkedDbTest, OpeningNestsAtMostThreeLevels)
{
    int opened = 0;
    TComponent owner;
    // Runs before each instance opens and asks the same table for another one, so every opening
    // starts the next from within. The counter rises only when the inner call gives a dataset,
    // which is why the outermost one is checked separately.
    std::function<void(TDataSet*)> reenter = [&](TDataSet*) {
        if (table->OpenLinkedDataSet(&owner, false))
            ++opened;
    };
    // The former factory is copied into inner before the new one replaces it, so the wrapper calls
    // the original and not itself. reenter is held by reference and must outlive every opening
    // made through the wrapper.
    table->DatasetClass = [&reenter, inner = table->DatasetClass](TComponent* o) {
        TDataSet* d = inner(o);
        d->BeforeOpen = reenter;
        return d;
    };
    EXPECT_NE(table->OpenLinkedDataSet(&owner, false), nullptr);
    EXPECT_EQ(opened, 2); // levels two and three; the fourth answers nil
    // The depth has to return to 0 as the calls unwind, or later openings would run into the
    // limit. The refused fourth level leaves no error status either.
    EXPECT_EQ(table->OpenDepth, 0);
    EXPECT_EQ(table->Status, 0);
    // A missing factory raises even though errors were asked to be kept quiet, unlike a failed
    // connection. The assignment also drops the wrapper that refers to the local reenter.
    table->DatasetClass = nullptr;
    EXPECT_THROW(table->OpenLinkedDataSet(nullptr, false), Exception);
}

TEST_F(LinkedDbTest, ItemClipboardPasteChecksTheEngine)
{
    // This text is only stored; the table is never opened here, so no parser sees it.
    table->Filter = QStringLiteral("x");
    const QByteArray data = table->ClipboardData();
    TLinkedDatabaseItem* copy = db->Items()->PasteData(data);
    // Pasting rebuilds an item of the class it was copied from. Names may repeat within a database
    // but IDs may not, so only the ID is changed.
    ASSERT_NE(dynamic_cast<TestTable*>(copy), nullptr);
    EXPECT_EQ(copy->Name, table->Name); // name kept
    EXPECT_NE(copy->ID, table->ID);     // id made unique
    EXPECT_EQ(static_cast<TestTable*>(copy)->TableName, u"people");
    // The same bytes are refused by a database of another engine, with a message for the user.
    auto* other = OtherDbClass().Create(&doc);
    try {
        other->Items()->PasteData(data);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), u"Несовместимые типы баз данных. Копирование невозможно");
    }
    // Folders are not among an engine's item classes.
    EXPECT_THROW(db->Items()->PasteData(db->Items()->AddFolder()->ClipboardData()), Exception);
    // Bytes that hold no stored item raise too, rather than giving null.
    EXPECT_THROW(db->Items()->PasteData(QByteArray("junk")), Exception);
    // Through the system clipboard too.
    table->CopyToClipboard();
    ASSERT_TRUE(db->Items()->CanPaste());
    EXPECT_NE(db->Items()->PasteFromClipboard(), nullptr);
}

TEST_F(LinkedDbTest, DatasetKeysFollowTheFilterLevel)
{
    auto ps = CreateMemoryPropertyStream();
    // The table has neither browser items nor calculated fields here, so SQL is written while the
    // BrowserItems key is left out.
    table->SetSQL(QStringLiteral("select 1"));
    table->WriteProperties(*ps);
    EXPECT_TRUE(ps->ItemExists(QStringLiteral("SQL")));
    EXPECT_FALSE(ps->ItemExists(QStringLiteral("BrowserItems")));
    // The base class has no SQL and no filter: a stored SQL key is ignored.
    ps->Rewind();
    // A local object placed in the database's folder: it is destroyed at the end of the test body,
    // before the fixture's document.
    TLinkedDataset plain(db, db->Items());
    plain.ReadProperties(*ps);
    EXPECT_TRUE(plain.SQL().isEmpty());
    auto ps2 = CreateMemoryPropertyStream();
    // The base class has the Filter member, but its filter level decides what is stored, so even a
    // filled value is not written.
    plain.Filter = QStringLiteral("a = 1");
    plain.WriteProperties(*ps2);
    EXPECT_FALSE(ps2->ItemExists(QStringLiteral("SQL")));
    EXPECT_FALSE(ps2->ItemExists(QStringLiteral("Filter")));
}

} // namespace

namespace {
// Captions in row order, so a comparison checks the order of the rows as well as their presence.
QStringList rowCaptions(const TProperties& rows)
{
    QStringList out;
    for (int i = 0; i < rows.Count(); ++i)
        out << rows.Items(i)->Caption();
    return out;
}
// Finds a row by its first identifier, so a changed caption does not matter. Only the direct rows
// of the group are searched, and null means there is no such row; callers that use the result at
// once count on it being there.
TProperty* rowOf(const TProperties& rows, TDbPropertyRow kind)
{
    for (int i = 0; i < rows.Count(); ++i)
        if (rows.Items(i)->Ids[0] == DatabasePropertyId(kind))
            return rows.Items(i);
    return nullptr;
}
} // namespace

TEST_F(LinkedDbTest, DatabasePageShowsItsStateAndTakesEditsBack)
{
    TRootProperties root(nullptr);
    db->FillProperties(root);
    ASSERT_EQ(root.Count(), 1);
    EXPECT_EQ(root.Items(0)->Caption(), QStringLiteral("Общие"));
    // This reference points into root and is used again after the second filling, so that filling
    // has to reuse the group instead of replacing it.
    const TProperties& rows = *root.Items(0)->Properties();
    EXPECT_EQ(rowCaptions(rows), (QStringList{"Название", "Диалог входа", "Удерживать соединение", "Число подключений",
                                              "Подключена", "Статус"}));
    for (TDbPropertyRow readOnly : {dprConnectionCount, dprConnected, dprStatus})
        EXPECT_TRUE(rowOf(rows, readOnly)->ReadOnly()) << readOnly;
    EXPECT_EQ(rowOf(rows, dprStatus)->AsString(), QStringLiteral("Отключена"));

    // Setting the text changes only the row. The database takes the value over in PropertyChanged,
    // which must follow every edit.
    static_cast<TPropertyText*>(rowOf(rows, dprName))->SetText(QStringLiteral("Кадры"));
    db->PropertyChanged(*rowOf(rows, dprName));
    static_cast<TPropertyBoolean*>(rowOf(rows, dprKeepConnection))->SetChecked(true);
    db->PropertyChanged(*rowOf(rows, dprKeepConnection));
    EXPECT_EQ(db->Name(), QStringLiteral("Кадры"));
    EXPECT_TRUE(db->KeepConnection);

    // Refilled over itself: one row per identifier, the new state shown.
    std::unique_ptr<TDataSet> instance(table->OpenLinkedDataSet(nullptr, false));
    ASSERT_TRUE(instance);
    db->FillProperties(root);
    EXPECT_EQ(rows.Count(), 6);
    EXPECT_EQ(rowOf(rows, dprConnectionCount)->AsInteger(), 1);
    EXPECT_TRUE(rowOf(rows, dprConnected)->AsBoolean());
    EXPECT_EQ(rowOf(rows, dprStatus)->ActionCount(), 1) << "the test button is added once";
}

TEST_F(LinkedDbTest, TestTellsWhetherTheConnectionWorks)
{
    // Collects the message boxes, so the test can read their texts in the order they came up.
    TMessageBoxScript boxes;
    db->Test();
    table->Test();
    // The path is changed after two good tests. The table connects through the same database, so
    // its test now fails as well.
    db->Sql()->DatabaseName = dir.file(QStringLiteral("no/such/dir/x.db"));
    db->Test();
    table->Test();
    // Stops the test here if a box is missing, as the checks below index the list.
    ASSERT_EQ(boxes.Calls().size(), 4u);
    EXPECT_EQ(boxes.Texts()[0], QStringLiteral("Подключение успешно выполнено"));
    EXPECT_EQ(boxes.Texts()[1], QStringLiteral("Подключение успешно выполнено"));
    EXPECT_EQ(boxes.Calls()[2].Type, mtError);
    EXPECT_EQ(boxes.Texts()[2], db->GetStatusText());
    EXPECT_EQ(boxes.Texts()[3], table->GetStatusText());
    EXPECT_EQ(table->GetInstanceCount(), 0) << "the test instance is freed";
}

TEST_F(LinkedDbTest, DatasetPageFollowsTheFilterLevel)
{
    TRootProperties root(nullptr);
    table->Name = QStringLiteral("Люди");
    table->FillProperties(root);
    ASSERT_EQ(root.Count(), 2);
    EXPECT_EQ(rowCaptions(*root.Items(0)->Properties()), QStringList{"Название"});
    const TProperties& rows = *root.Items(1)->Properties();
    EXPECT_EQ(root.Items(1)->Caption(), QStringLiteral("Набор данных"));
    EXPECT_EQ(rowCaptions(rows),
              (QStringList{"Число подключений", "Статус", "Подчиненный набор", "Запоминать размер окна браузера",
                           "Запоминать стиль браузера", "Фильтр", "Фильтр включен", "Фильтр нечувствителен к регистру",
                           "Запретить частичные фильтры"}));

    // Pairs each switch row with the member it must set, so a row wired to another member fails
    // under its own number.
    struct Case {
        TDbPropertyRow row;
        bool* field;
    } cases[] = {{dprDetailOnly, &table->DetailOnly},
                 {dprRememberSize, &table->RememberSize},
                 {dprRememberStyle, &table->RememberStyle},
                 {dprFiltered, &table->Filtered},
                 {dprFilterCaseInsens, &table->FilterCaseInsens},
                 {dprFilterNoPartComp, &table->FilterNoPartComp}};
    for (const Case& c : cases) {
        static_cast<TPropertyBoolean*>(rowOf(rows, c.row))->SetChecked(true);
        table->PropertyChanged(*rowOf(rows, c.row));
        EXPECT_TRUE(*c.field) << c.row;
    }
    static_cast<TPropertyText*>(rowOf(rows, dprFilter))->SetText(QStringLiteral("age > 10"));
    table->PropertyChanged(*rowOf(rows, dprFilter));
    EXPECT_EQ(table->Filter, QStringLiteral("age > 10"));
    auto* name = static_cast<TPropertyText*>(rowOf(*root.Items(0)->Properties(), dprItemName));
    name->SetText(QStringLiteral("Сотрудники"));
    // Earlier edits may have marked the document, so the mark is cleared right before the change
    // being checked.
    doc.SetModified(false);
    table->PropertyChanged(*name);
    EXPECT_EQ(table->Name, QStringLiteral("Сотрудники"));
    EXPECT_FALSE(doc.Modified()) << "an item's name change leaves the document as it was";

    // An item class without filters shows no filter rows.
    auto* plain = new TLinkedDataset(db, db->Items()); // the folder owns it
    TRootProperties other(nullptr);
    plain->FillProperties(other);
    EXPECT_EQ(rowOf(*other.Items(1)->Properties(), dprFilter), nullptr);
}

// New items take the first free ID and name as the tree is now: after renames, new IDs and
// deletions of the items made before them.
TEST_F(LinkedDbTest, NewItemsSeeRenamesIdChangesAndDeletionsOfEarlierOnes)
{
    // The fixture's table is "Таблица 1" with ID 1.
    auto make = [&] { return TableClass().Create(db, db->Items()); };
    // The three new items take IDs 2, 3 and 4 and the names with the same numbers.
    TLinkedDatabaseItem* a = make();
    TLinkedDatabaseItem* b = make();
    TLinkedDatabaseItem* c = make();
    ASSERT_EQ(c->ID, 4);
    ASSERT_EQ(c->Name, u"Таблица 4");
    // The rename frees "Таблица 3", and the ID change below frees 4. ID and name number are sought
    // separately, so d gets ID 4 but the name "Таблица 3".
    b->Name = QStringLiteral("Таблица 5");
    c->ID = 6;
    TLinkedDatabaseItem* d = make();
    EXPECT_EQ(d->ID, 4);
    EXPECT_EQ(d->Name, u"Таблица 3");
    // Frees ID 2 and "Таблица 2" together, and e takes both.
    delete a;
    TLinkedDatabaseItem* e = make();
    EXPECT_EQ(e->ID, 2);
    EXPECT_EQ(e->Name, u"Таблица 2");
    // IDs 1, 2, 3, 4 and 6 are in use, so 5 is free; the names run from 1 to 5 without a gap, so
    // the next is 6.
    TLinkedDatabaseItem* f = make();
    EXPECT_EQ(f->ID, 5);
    EXPECT_EQ(f->Name, u"Таблица 6");
    // Moves f to 6, which c already has: a plain assignment is not checked for duplicates. It
    // leaves 5 free for the next item.
    ++f->ID;
    EXPECT_EQ(make()->ID, 5);
}

TEST_F(LinkedDbTest, ReadItemsKeepTheirIdsAndNewItemsTakeTheFirstFreeOne)
{
    auto* second = static_cast<TestTable*>(TableClass().Create(db, db->Items()));
    auto* third = static_cast<TestTable*>(TableClass().Create(db, db->Items()));
    EXPECT_EQ(second->ID, 2);
    EXPECT_EQ(third->Name, u"Таблица 3");
    // Leaves a gap in the IDs: after second is deleted, only 1 and 7 are stored.
    third->ID = 7;
    third->Name = QStringLiteral("Таблица 1"); // a stored name may repeat a default one
    delete second;
    auto ps = CreateMemoryPropertyStream();
    db->WriteProperties(*ps);
    // Writing leaves the stream at its end, so it goes back to the start before being read.
    ps->Rewind();
    TDatabaseInterface other;
    // Declared after the document it belongs to, so it is freed first.
    std::unique_ptr<TLinkedDatabase> back(DbClass().Create(&other));
    back->ReadProperties(*ps);
    ASSERT_EQ(back->Items()->Count(), 2);
    EXPECT_EQ(back->Items()->Children(0)->ID, 1);
    EXPECT_EQ(back->Items()->Children(1)->ID, 7);
    EXPECT_EQ(back->Items()->Children(1)->Name, u"Таблица 1");
    // The first gap is taken, not the highest number plus one: ID 2 rather than 8. Both read items
    // are called "Таблица 1", so "Таблица 2" is free.
    TLinkedDatabaseItem* fresh = TableClass().Create(back.get(), back->Items());
    EXPECT_EQ(fresh->ID, 2);
    EXPECT_EQ(fresh->Name, u"Таблица 2");
}
