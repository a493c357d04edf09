// Engine datasets: their property pages and parameter groups, older binary records built by hand,
// table indexes from the catalogue, and the settings that change what an instance does
// (MaxRecords, CachedUpdates, AutoRefresh), over SQLite files.
#include "DbEngines.h"
#include "DsEngines.h"

#include "Dialogs.h"
#include "PrpTrees.h"
#include "SqlDb.h"
#include "StrmUtls.h"
#include "TestSupport.h"

#include <QSqlQuery>
#include <QFile>
#include <gtest/gtest.h>

namespace {

// Initialization runs only while the class lookup still comes back empty. The fixture calls this
// before every test, so later tests in the same process find the classes and skip it.
void ensureRegistered()
{
    if (!FindLinkedDatabaseClass(QStringLiteral("TLinkedBDEDatabase")))
        InitializeDbEngines();
}

// Rows anywhere under the root whose first two identifiers match.
TProperty* findRow(const TProperties& rows, TEngineRow kind, int index = 0)
{
    // Depth first: a row is tested before its children, and a whole subtree is searched before the
    // next sibling, so the first match in page order wins.
    for (int i = 0; i < rows.Count(); ++i) {
        TProperty* row = rows.Items(i);
        // The first identifier holds the kind of row and the second the parameter number. Rows
        // that belong to no parameter, such as the SQL text, are found with the default index 0.
        if (row->Ids[0] == EngineRowId(kind) && row->Ids[1] == index)
            return row;
        // A row without children gives null here and is simply passed over.
        if (const TProperties* sub = row->ExistingProperties())
            if (TProperty* found = findRow(*sub, kind, index))
                return found;
    }
    // Null is a normal answer, used to show that a group is absent, so callers that expect a row
    // must check before using it.
    return nullptr;
}

// Only the top-level rows are taken, in page order, so a comparison with the whole list also
// checks the order of the groups.
QStringList groupCaptions(const TProperties& root)
{
    QStringList out;
    for (int i = 0; i < root.Count(); ++i)
        out << root.Items(i)->Caption();
    return out;
}

// Gives each test its own database file with three people, reached through two database objects:
// bde, which is connected at once, and ado, which only gets a connection string for the same file.
// Changes made through one can therefore be seen through the other. The two objects are created
// against doc and the fixture deletes neither. The sql pointer is borrowed from bde. Since dir is
// declared before doc, the document is destroyed before the directory object.
class EngineDatasets : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureRegistered();
        // A document opens SQLite databases that exist; this one starts empty.
        EXPECT_TRUE(QFile(dir.file(QStringLiteral("d.db"))).open(QIODevice::WriteOnly | QIODevice::Append));
        bde = new TLinkedBDEDatabase(&doc);
        bde->SetParams({QStringLiteral("PATH=") + dir.path(), QStringLiteral("DATABASE NAME=d.db")});
        bde->KeepConnection = true;
        bde->Connect();
        // An unchecked downcast: it relies on the connection behind this database being a
        // TSqlConnection. The pointer is only good for as long as bde keeps that connection.
        sql = static_cast<TSqlConnection*>(bde->Connection());
        sql->Execute(QStringLiteral("CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(40), age INTEGER)"));
        sql->Execute(QStringLiteral("CREATE INDEX by_name ON people (name)"));
        // The values give a different order for each column: by id 1, 2, 3; by age 3, 1, 2 (7, 31,
        // 45); by name 2, 3, 1 (Anna, Boris, Vera). The index tests can therefore tell from the
        // ids alone which order is in force.
        sql->Execute(QStringLiteral("INSERT INTO people (id, name, age) VALUES (1, 'Vera', 31), (2, 'Anna', 45), "
                                    "(3, 'Boris', 7)"));
        ado = new TLinkedADODatabase(&doc);
        // The path is put in double quotes so that a space or semicolon in it stays part of the
        // Data Source value.
        ado->SetConnectionString(QStringLiteral("Provider=SQLite;Data Source=\"") + dir.file(QStringLiteral("d.db"))
                                 + u'"');
    }

    // Reads the rows in the dataset's current order and leaves the cursor at the end, so a caller
    // that goes on to edit must locate its row first.
    std::vector<int> column(TDataSet& ds, const QString& field)
    {
        std::vector<int> out;
        for (ds.First(); !ds.Eof(); ds.Next())
            out.push_back(ds.FieldByName(field)->AsInteger());
        return out;
    }

    // Asks the database directly, past every dataset, so it shows what was really written and not
    // what a dataset holds in memory. The answer is -1 when the row is missing or the query fails,
    // a value no test uses as an age.
    int serverAge(int id)
    {
        QSqlQuery q(sql->Database());
        q.prepare(QStringLiteral("SELECT age FROM people WHERE id = ?"));
        q.addBindValue(id);
        return q.exec() && q.next() ? q.value(0).toInt() : -1;
    }

    // An empty table gives 0; -1 means that the query itself failed.
    int serverCount()
    {
        QSqlQuery q(sql->Database());
        return q.exec(QStringLiteral("SELECT COUNT(*) FROM people")) && q.next() ? q.value(0).toInt() : -1;
    }

    testsupport::TempDir dir;
    TDatabaseInterface doc;
    TLinkedBDEDatabase* bde = nullptr;
    TLinkedADODatabase* ado = nullptr;
    TSqlConnection* sql = nullptr;
};

// --- Pages -------------------------------------------------------------------------------------

TEST_F(EngineDatasets, QueryPageEditsTheTextAndTheParameterValuesByType)
{
    auto* q = new TLinkedBDEQuery(bde, bde->Items());
    // Setting the text also builds the parameter list: the two names after colons become
    // parameters 0 and 1, each with its own group on the page.
    q->SetSQL(QStringLiteral("select * from people where age > :low and name <> :who"));
    TRootProperties root(nullptr);
    q->FillProperties(root);
    // The parameter captions end in a space because the direction word follows the number, and a
    // query shows none. The procedure test below has the word in that place.
    EXPECT_EQ(groupCaptions(root), (QStringList{QStringLiteral("Общие"), QStringLiteral("Набор данных"),
                                                QStringLiteral("BDE"), QStringLiteral("Запрос SQL"),
                                                QStringLiteral("Параметр 0 "), QStringLiteral("Параметр 1 ")}));

    // A type chosen first, then a value of that type; unknown types take no value.
    TProperty* type = findRow(root, erParamDataType, 0);
    ASSERT_NE(type, nullptr);
    ASSERT_NE(findRow(root, erParamValue, 0), nullptr);
    // No type is chosen yet, so the value row is there but cannot be edited.
    EXPECT_TRUE(findRow(root, erParamValue, 0)->ReadOnly());
    // Changing a row touches only the page; PropertyChanged is what carries the new value into the
    // dataset. The combo's index is stored unchanged as the data type, here 3.
    static_cast<TPropertyIntCombo*>(type)->SetItemIndex(3);
    q->PropertyChanged(*type);
    EXPECT_EQ(q->Params.Items[0].DataType, 3);
    // The page is filled again because the class of the value row depends on the type: after type
    // 3 it is an integer row, which the cast below checks.
    TRootProperties typed(nullptr);
    q->FillProperties(typed);
    auto* value = dynamic_cast<TPropertyInteger*>(findRow(typed, erParamValue, 0));
    ASSERT_NE(value, nullptr);
    value->SetValue(30);
    q->PropertyChanged(*value);
    EXPECT_EQ(q->Params.Items[0].Value.ToInteger(), 30);

    // New text: a new list of parameters.
    auto* text = dynamic_cast<TPropertyMemo*>(findRow(typed, erSQL));
    ASSERT_NE(text, nullptr);
    text->SetText(QStringLiteral("select * from people where id = :id"));
    q->PropertyChanged(*text);
    // The old list had two entries and the new text names one, so a count of 1 shows that the list
    // was replaced and not added to.
    ASSERT_EQ(q->Params.Count(), 1);
    EXPECT_EQ(q->Params.Items[0].Name, u"id");
}

// The parameters are put in the list directly, without a server to describe the procedure. Type 1
// gives a text row for the value, and the direction of each parameter supplies the last word of
// its group caption.
TEST_F(EngineDatasets, ProcedureGroupsShowDirectionsAndClientDatasetsHaveNone)
{
    auto* proc = new TLinkedADOStoredProc(ado, ado->Items());
    proc->SetProcedureName(QStringLiteral("calc"));
    proc->Params.Items = {{QStringLiteral("a"), 1, ptInput, TVariant()},
                          {QStringLiteral("r"), 3, ptOutput, TVariant()}};
    TRootProperties root(nullptr);
    proc->FillProperties(root);
    const QStringList captions = groupCaptions(root);
    EXPECT_TRUE(captions.contains(QStringLiteral("Параметр 0 входной")));
    EXPECT_TRUE(captions.contains(QStringLiteral("Параметр 1 выходной")));
    auto* a = dynamic_cast<TPropertyText*>(findRow(root, erParamValue, 0));
    ASSERT_NE(a, nullptr);
    a->SetText(QStringLiteral("x"));
    proc->PropertyChanged(*a);
    EXPECT_EQ(proc->Params.Items[0].Value.ToString(), u"x");

    auto* client = new TLinkedClientDataset(ado, ado->Items());
    TRootProperties other(nullptr);
    client->FillProperties(other);
    // The client dataset's own group closes the page, with no parameter groups after it.
    EXPECT_EQ(groupCaptions(other).last(), QStringLiteral("Клиентский набор"));
    EXPECT_EQ(findRow(other, erParamGroup, 0), nullptr);
}

TEST_F(EngineDatasets, ConnectionStringDatasetPageKeepsTheCacheSizeAtLeastOne)
{
    auto* t = new TLinkedADOTable(ado, ado->Items());
    TRootProperties root(nullptr);
    t->FillProperties(root);
    auto* cache = dynamic_cast<TPropertyInteger*>(findRow(root, erCacheSize));
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->Value(), 1);
    cache->MinValue = -10; // the row's own limit is not what keeps it
    cache->SetValue(0);
    // With the row's minimum lowered to -10, the 0 gets through the page and reaches the dataset,
    // which still reports 1. The lower bound is therefore kept by the dataset itself.
    t->PropertyChanged(*cache);
    EXPECT_EQ(t->CacheSize(), 1);
    auto* lock = dynamic_cast<TPropertyIntCombo*>(findRow(root, erLockType));
    ASSERT_NE(lock, nullptr);
    lock->SetItemIndex(2);
    t->PropertyChanged(*lock);
    EXPECT_EQ(t->LockType, 2);
    auto* name = dynamic_cast<TPropertyTextComboUser*>(findRow(root, erTableName));
    ASSERT_NE(name, nullptr);
    name->SetText(QStringLiteral("people"));
    t->PropertyChanged(*name);
    EXPECT_EQ(t->TableName, u"people");
}

// --- Older binary records ------------------------------------------------------------------------

// The record of the dataset base: item block, DetailOnly, SQL when the class has it, empty
// browser items, filter settings by filter level, index name (version 2).
void writeDatasetBase(TMemoryStream& s, const QString& name, bool hasSql, int filterLevel)
{
    // Version 2 belongs to the dataset base and the 1 after it to the item block nested inside.
    // Each layer writes its own version before its own fields, so the order of these two lines
    // matters.
    WriteStreamVersion(s, 2);
    WriteStreamVersion(s, 1);
    WriteStreamString(s, name);
    WriteStreamInteger(s, 5);
    WriteStreamBoolean(s, false);
    // Nothing in the stream says whether the text is present; the reader knows it from the class.
    // The flag must be true just for the two query classes, or every later field would be read
    // from the wrong place.
    if (hasSql)
        WriteStreamString(s, QStringLiteral("select * from people where age > :low"));
    WriteStreamVersion(s, 1); // browser items
    WriteStreamInteger(s, 0);
    WriteStreamVersion(s, 1); // calculated fields
    WriteStreamInteger(s, 0);
    WriteStreamInteger(s, 0); // ignored below version 3
    // The level is not written either. Level 1 has the filter text and one flag, as in the ADO and
    // client records; level 2 adds two more flags, as in the BDE records.
    if (filterLevel > 0) {
        WriteStreamString(s, QStringLiteral("age > 1"));
        WriteStreamBoolean(s, true);
        if (filterLevel == 2) {
            WriteStreamBoolean(s, false);
            WriteStreamBoolean(s, false);
        }
    }
    // An empty index name still takes its place in the record, and it is the last field of the
    // base.
    WriteStreamString(s, QString());
}

// Writes a list of one parameter: version, count, name, data type, direction if wanted, then the
// value as a variant type followed by its data. BDE records carry the direction and ADO records do
// not, so the flag has to match the class being written.
void writeParams(TMemoryStream& s, bool withDirection)
{
    WriteStreamVersion(s, 1);
    WriteStreamInteger(s, 1);
    WriteStreamString(s, QStringLiteral("low"));
    WriteStreamInteger(s, 3);
    if (withDirection)
        WriteStreamInteger(s, ptInputOutput);
    WriteStreamInteger(s, varInteger);
    WriteStreamInteger(s, 21);
}

// One class with its record. Write adds everything after the class version, which the loop writes
// itself, and Check gets the item once it has been read and casts it to its own class.
struct OldRecordCase {
    const char* ClassName;
    std::function<void(TMemoryStream&)> Write; // after the version of the class
    std::function<void(TLinkedDatabaseItem*)> Check;
};

TEST_F(EngineDatasets, OlderBinaryRecordsOfEveryKindRead)
{
    // Each record: its version, its base's record, its own fields.
    const auto bdeBase = [](TMemoryStream& s, bool hasSql) {
        // This is the version of the engine's base, one layer above the dataset base. A BDE table
        // record thus opens with four versions: 1 for the class, 1 here, 2 for the dataset base
        // and 1 for the item block.
        WriteStreamVersion(s, 1);
        writeDatasetBase(s, QStringLiteral("Старый"), hasSql, 2);
        WriteStreamBoolean(s, true);  // AutoRefresh
        WriteStreamBoolean(s, false); // CachedUpdates
    };
    const auto adoBase = [](TMemoryStream& s, bool hasSql) {
        WriteStreamVersion(s, 1);
        writeDatasetBase(s, QStringLiteral("Старый"), hasSql, 1);
        // The stored 0 must come back as 1, so the lower bound on the cache size holds for old
        // records as well as for the property page.
        WriteStreamInteger(s, 0); // cache size below 1
        WriteStreamBoolean(s, true);
        WriteStreamInteger(s, 3);
        WriteStreamInteger(s, 50);
    };
    // Checks the fields shared by the ADO records. A failed ASSERT here leaves only this lambda,
    // and the Check that called it carries on.
    const auto adoChecked = [](TLinkedDatabaseItem* item) {
        auto* d = dynamic_cast<TLinkedADOCustomDataset*>(item);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->CacheSize(), 1);
        EXPECT_TRUE(d->ClientCursor);
        EXPECT_EQ(d->LockType, 3);
        EXPECT_EQ(d->MaxRecords, 50);
        EXPECT_EQ(d->Filter, u"age > 1");
    };
    const std::vector<OldRecordCase> cases = {
        {"TLinkedBDETable",
         [&](TMemoryStream& s) {
             bdeBase(s, false);
             WriteStreamString(s, QStringLiteral("people"));
             WriteStreamBoolean(s, true);
             WriteStreamBoolean(s, true);
         },
         [](TLinkedDatabaseItem* item) {
             auto* t = dynamic_cast<TLinkedBDETable*>(item);
             ASSERT_NE(t, nullptr);
             EXPECT_EQ(t->Name, u"Старый");
             EXPECT_TRUE(t->AutoRefresh);
             EXPECT_EQ(t->TableName, u"people");
             EXPECT_TRUE(t->Exclusive && t->ReadOnly);
         }},
        {"TLinkedBDEQuery",
         [&](TMemoryStream& s) {
             bdeBase(s, true);
             // The live-request flag stands between the base record and the parameter list.
             WriteStreamBoolean(s, true);
             writeParams(s, true);
         },
         [](TLinkedDatabaseItem* item) {
             auto* q = dynamic_cast<TLinkedBDEQuery*>(item);
             ASSERT_NE(q, nullptr);
             EXPECT_TRUE(q->RequestLive);
             ASSERT_EQ(q->Params.Count(), 1);
             EXPECT_EQ(q->Params.Items[0].ParamType, ptInputOutput);
             EXPECT_EQ(q->Params.Items[0].Value.ToInteger(), 21);
         }},
        {"TLinkedBDEStoredProc",
         [&](TMemoryStream& s) {
             bdeBase(s, false);
             WriteStreamString(s, QStringLiteral("calc;1"));
             writeParams(s, true);
         },
         [](TLinkedDatabaseItem* item) {
             auto* p = dynamic_cast<TLinkedBDEStoredProc*>(item);
             ASSERT_NE(p, nullptr);
             EXPECT_EQ(p->ProcedureName(), u"calc;1"); // stored as it is
             EXPECT_EQ(p->Params.Count(), 1);
         }},
        {"TLinkedADODataset",
         [&](TMemoryStream& s) {
             adoBase(s, false);
             WriteStreamString(s, QStringLiteral("people"));
             WriteStreamInteger(s, 15);
             WriteStreamInteger(s, 2);
             // The record ends right after this version, with no count and no items. The position
             // check in the loop then shows that the reader does not look for a list here.
             WriteStreamVersion(s, 1); // a parameter record without a list
         },
         [&](TLinkedDatabaseItem* item) {
             adoChecked(item);
             auto* d = dynamic_cast<TLinkedADODataset*>(item);
             EXPECT_EQ(d->CommandText, u"people");
             EXPECT_EQ(d->CommandTimeout, 15);
             EXPECT_EQ(d->CommandType, 2);
         }},
        {"TLinkedADOTable",
         [&](TMemoryStream& s) {
             adoBase(s, false);
             // The two flags differ on purpose of order: TableDirect must come back true, so it is
             // taken from the second one.
             WriteStreamBoolean(s, false);
             WriteStreamBoolean(s, true);
             WriteStreamString(s, QStringLiteral("people"));
         },
         [&](TLinkedDatabaseItem* item) {
             adoChecked(item);
             auto* t = dynamic_cast<TLinkedADOTable*>(item);
             EXPECT_TRUE(t->TableDirect);
             EXPECT_EQ(t->TableName, u"people");
         }},
        {"TLinkedADOQuery",
         [&](TMemoryStream& s) {
             adoBase(s, true);
             writeParams(s, false);
         },
         [&](TLinkedDatabaseItem* item) {
             adoChecked(item);
             auto* q = dynamic_cast<TLinkedADOQuery*>(item);
             ASSERT_EQ(q->Params.Count(), 1);
             // The ADO record holds no direction, so the parameter comes back as an input.
             EXPECT_EQ(q->Params.Items[0].ParamType, ptInput);
             EXPECT_EQ(q->Params.Items[0].DataType, 3);
         }},
        {"TLinkedADOStoredProc",
         [&](TMemoryStream& s) {
             adoBase(s, false);
             WriteStreamString(s, QStringLiteral("calc;1"));
             writeParams(s, false);
         },
         [](TLinkedDatabaseItem* item) {
             auto* p = dynamic_cast<TLinkedADOStoredProc*>(item);
             ASSERT_NE(p, nullptr);
             // The same "calc;1" that the BDE procedure keeps whole loses its ";1" here.
             EXPECT_EQ(p->ProcedureName(), u"calc"); // through the setter
             EXPECT_EQ(p->Params.Count(), 1);
         }},
        {"TLinkedClientDataset",
         [](TMemoryStream& s) {
             // There is no engine layer in this record: the dataset base follows the class version
             // directly.
             writeDatasetBase(s, QStringLiteral("Старый"), false, 1);
             WriteStreamString(s, QStringLiteral("prov"));
             WriteStreamString(s, QStringLiteral("cmd"));
         },
         [](TLinkedDatabaseItem* item) {
             auto* c = dynamic_cast<TLinkedClientDataset*>(item);
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(c->ProviderName, u"prov");
             EXPECT_EQ(c->CommandText, u"cmd");
         }},
    };
    for (const OldRecordCase& c : cases) {
        SCOPED_TRACE(c.ClassName);
        const TLinkedDatabaseItemClass* cls = FindLinkedDatabaseItemClass(QString::fromLatin1(c.ClassName));
        ASSERT_NE(cls, nullptr);
        // The owner is chosen by the class name. Everything without "BDE" in it, the client
        // dataset included, goes to the ADO database. The cast gives both branches a common type.
        TLinkedDatabase* owner = QByteArray(c.ClassName).contains("BDE") ? static_cast<TLinkedDatabase*>(bde) : ado;
        // No item list is passed, and the unique_ptr owns the item and frees it at the end of the
        // pass.
        std::unique_ptr<TLinkedDatabaseItem> item(cls->Create(owner, nullptr));
        TMemoryStream s;
        WriteStreamVersion(s, 1);
        c.Write(s);
        // Writing leaves the position at the end, so the stream must be rewound before it is read.
        s.Seek(0, TSeekOrigin::soBeginning);
        item->ReadOldStream(s);
        // A reader that skipped a trailing field could still pass the value checks; comparing the
        // position with the size catches it.
        EXPECT_EQ(s.Position(), s.Size()) << "the whole record is read";
        c.Check(item.get());

        // A newer version is refused with the class's name; a cut record raises, never crashes.
        TMemoryStream newer;
        // The stream holds nothing but the version. Running out of data would raise as well, so
        // the message is checked for the class name to show that the version was the reason.
        WriteStreamVersion(newer, 2);
        newer.Seek(0, TSeekOrigin::soBeginning);
        std::unique_ptr<TLinkedDatabaseItem> other(cls->Create(owner, nullptr));
        try {
            other->ReadOldStream(newer);
            ADD_FAILURE() << "version 2 was accepted";
        } catch (const Exception& e) {
            EXPECT_TRUE(e.Message().contains(cls->ClassName)) << e.Message().toStdString();
        }
        // Without its last two bytes the record ends too early, whatever its final field is. A
        // fresh item is used so that nothing from the full read carries over.
        TMemoryStream cut(s.Bytes().left(int(s.Size()) - 2));
        std::unique_ptr<TLinkedDatabaseItem> third(cls->Create(owner, nullptr));
        EXPECT_THROW(third->ReadOldStream(cut), Exception);
    }
}

// --- Indexes and instance settings ---------------------------------------------------------------

TEST_F(EngineDatasets, TablesListCatalogueIndexesAndOrderByFieldsOrIndexName)
{
    auto* t = new TLinkedBDETable(bde, bde->Items());
    t->TableName = QStringLiteral("people");
    // The caller owns the returned instance. On failure the result is null and the reason is in
    // ErrorText, which is why the assertion prints it.
    std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    QStringList names;
    t->GetIndexNames(inst.get(), names);
    EXPECT_TRUE(names.contains(QStringLiteral("by_name"))) << names.join(u',').toStdString();

    // A field name sorts by that field: ages 7, 31 and 45 belong to ids 3, 1 and 2.
    t->SetIndex(inst.get(), QStringLiteral("age"));
    EXPECT_EQ(column(*inst, QStringLiteral("id")), (std::vector<int>{3, 1, 2}));
    t->SetIndex(inst.get(), QStringLiteral("by_name")); // no such field: an index name
    // The index is on the name, so Anna, Boris and Vera give ids 2, 3 and 1.
    EXPECT_EQ(column(*inst, QStringLiteral("id")), (std::vector<int>{2, 3, 1}));
    QString current;
    t->GetIndexName(inst.get(), current);
    EXPECT_EQ(current, u"by_name");
    EXPECT_THROW(t->SetIndex(inst.get(), QStringLiteral("nothing")), EDatabaseError);
    EXPECT_EQ(column(*inst, QStringLiteral("id")), (std::vector<int>{2, 3, 1})) << "a refused index changes nothing";

    // A name that would be SQL is only ever a quoted name.
    auto* at = new TLinkedADOTable(ado, ado->Items());
    at->TableName = QStringLiteral("people");
    std::unique_ptr<TDataSet> ai(at->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(ai, nullptr) << at->ErrorText.toStdString();
    // Semicolons separate field names, as "name;age" below shows. The part after "age" is not a
    // field of the table, so the whole request is refused, and the row count at the end confirms
    // that the table is still there.
    EXPECT_THROW(at->SetIndex(ai.get(), QStringLiteral("age; DROP TABLE people")), EDatabaseError);
    at->SetIndex(ai.get(), QStringLiteral("name;age"));
    EXPECT_EQ(column(*ai, QStringLiteral("id")), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(serverCount(), 3);
}

TEST_F(EngineDatasets, MaxRecordsLimitsTheRowsFetched)
{
    auto* t = new TLinkedADOTable(ado, ado->Items());
    t->TableName = QStringLiteral("people");
    t->MaxRecords = 2;
    std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    EXPECT_EQ(inst->RecordCount(), 2);
    // Zero means no limit. The setting is read when an instance is opened, so a second one is
    // opened to see all three rows.
    t->MaxRecords = 0;
    std::unique_ptr<TDataSet> all(t->OpenLinkedDataSet(nullptr, false));
    EXPECT_EQ(all->RecordCount(), 3);
}

TEST_F(EngineDatasets, CachedUpdatesWaitForApplyAndCancelReloads)
{
    auto* t = new TLinkedBDETable(bde, bde->Items());
    t->TableName = QStringLiteral("people");
    // Set before opening, so the instance starts out holding its changes back.
    t->CachedUpdates = true;
    std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    auto* ds = dynamic_cast<TSqlDataSet*>(inst.get());
    ASSERT_NE(ds, nullptr);

    ASSERT_TRUE(ds->Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    ds->Edit();
    ds->FieldByName(QStringLiteral("age"))->SetAsInteger(32);
    ds->Post();
    ds->Append();
    ds->FieldByName(QStringLiteral("id"))->SetAsInteger(4);
    ds->FieldByName(QStringLiteral("age"))->SetAsInteger(1);
    ds->Post();
    ds->Edit(); // the new row edited again: still one insert
    ds->FieldByName(QStringLiteral("age"))->SetAsInteger(2);
    ds->Post();
    ASSERT_TRUE(ds->Locate(QStringLiteral("id"), TVariant(int32_t(3)), 0));
    ds->Delete();
    EXPECT_TRUE(ds->UpdatesPending());
    // After an edit, an insert and a delete the server still has the old age and three rows;
    // everything is held in the dataset.
    EXPECT_EQ(serverAge(1), 31);
    EXPECT_EQ(serverCount(), 3);

    ds->ApplyUpdates();
    EXPECT_FALSE(ds->UpdatesPending());
    EXPECT_EQ(serverAge(1), 32);
    // The new row was posted with 1 and then edited to 2 before the apply, so the server gets the
    // final value.
    EXPECT_EQ(serverAge(4), 2);
    EXPECT_EQ(serverAge(3), -1);
    // Three rows, plus one added, minus one deleted.
    EXPECT_EQ(ds->RecordCount(), 3);

    ASSERT_TRUE(ds->Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    ds->Edit();
    ds->FieldByName(QStringLiteral("age"))->SetAsInteger(99);
    ds->Post();
    ds->CancelUpdates();
    EXPECT_EQ(serverAge(1), 32);
    // The row is located again because cancelling has reloaded the rows. The held 99 is gone and
    // the applied 32 is back.
    ASSERT_TRUE(ds->Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    EXPECT_EQ(ds->FieldByName(QStringLiteral("age"))->AsInteger(), 32) << "the rows are read again";
}

TEST_F(EngineDatasets, ApplyFailureRollsBackAndKeepsTheHeldChanges)
{
    auto* t = new TLinkedBDETable(bde, bde->Items());
    t->TableName = QStringLiteral("people");
    t->CachedUpdates = true;
    std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    auto* ds = static_cast<TSqlDataSet*>(inst.get());
    ASSERT_TRUE(ds->Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    ds->Edit();
    ds->FieldByName(QStringLiteral("age"))->SetAsInteger(50);
    ds->Post();
    ASSERT_TRUE(ds->Locate(QStringLiteral("id"), TVariant(int32_t(2)), 0));
    ds->Delete();
    // The row is removed on the server behind the dataset's back, so the held delete has nothing
    // to act on and the apply fails after the edit of row 1 has already been sent.
    sql->Execute(QStringLiteral("DELETE FROM people WHERE id = 2")); // someone else was first
    EXPECT_THROW(ds->ApplyUpdates(), EDatabaseError);
    EXPECT_TRUE(ds->UpdatesPending());
    EXPECT_EQ(serverAge(1), 31) << "the earlier change was rolled back";
    // The held changes must be dropped before the instance is freed, because freeing applies them
    // again and would show the same failure in a message box.
    ds->CancelUpdates();
}

// Closing never drops what the user typed: held changes are applied first. A failed apply keeps
// the dataset open with its changes; freeing the dataset shows the failure instead.
TEST_F(EngineDatasets, HeldChangesAreAppliedWhenTheDatasetCloses)
{
    auto* t = new TLinkedBDETable(bde, bde->Items());
    t->TableName = QStringLiteral("people");
    t->CachedUpdates = true;
    // Leaves one posted but unapplied change in the dataset. Each later step uses a new age, so
    // the server's value tells which apply got through.
    const auto edit = [](TDataSet& ds, int id, int age) {
        ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(id)), 0));
        ds.Edit();
        ds.FieldByName(QStringLiteral("age"))->SetAsInteger(age);
        ds.Post();
    };
    std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    edit(*inst, 1, 77);
    inst->Close();
    EXPECT_EQ(serverAge(1), 77);

    // The same instance is opened again after its close and starts with no held changes.
    inst->Open();
    edit(*inst, 1, 78);
    inst.reset(); // freed without a close of its own
    EXPECT_EQ(serverAge(1), 78);

    inst.reset(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    auto* ds = static_cast<TSqlDataSet*>(inst.get());
    edit(*ds, 1, 79);
    ASSERT_TRUE(ds->Locate(QStringLiteral("id"), TVariant(int32_t(2)), 0));
    ds->Delete();
    sql->Execute(QStringLiteral("DELETE FROM people WHERE id = 2")); // someone else was first
    // The failed apply comes out of Close as an exception, and the close is abandoned: the dataset
    // stays active with its changes, and the server keeps 78 because the edit to 79 was rolled
    // back with the rest.
    EXPECT_THROW(ds->Close(), EDatabaseError);
    EXPECT_TRUE(ds->Active());
    EXPECT_TRUE(ds->UpdatesPending());
    EXPECT_EQ(serverAge(1), 78);

    // Must exist before the instance is freed, since it records the message box that the failed
    // apply raises on the way out.
    TMessageBoxScript boxes;
    inst.reset();
    EXPECT_EQ(boxes.Calls().size(), 1u) << "the failure is shown, not dropped";
    EXPECT_EQ(serverAge(1), 78);
}

TEST_F(EngineDatasets, AutoRefreshReadsBackRowsTheServerChangedBesideThePostedOne)
{
    sql->Execute(QStringLiteral("CREATE TABLE stamped (id INTEGER PRIMARY KEY, n INTEGER)"));
    sql->Execute(QStringLiteral("INSERT INTO stamped (id, n) VALUES (1, 1), (2, 0)"));
    // Updating row 1 makes the server write twice its value into row 2. The WHEN condition keeps
    // the trigger's own update of row 2 from firing it again.
    sql->Execute(QStringLiteral("CREATE TRIGGER mirror AFTER UPDATE OF n ON stamped WHEN NEW.id = 1 BEGIN "
                                "UPDATE stamped SET n = NEW.n * 2 WHERE id = 2; END"));
    for (const bool autoRefresh : {false, true}) {
        SCOPED_TRACE(autoRefresh);
        auto* t = new TLinkedBDETable(bde, bde->Items());
        t->TableName = QStringLiteral("stamped");
        t->AutoRefresh = autoRefresh;
        std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
        ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
        // Read afresh on each pass, because the first pass has already changed the table that the
        // second one opens.
        const std::vector<int> before = column(*inst, QStringLiteral("n"));
        ASSERT_TRUE(inst->Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
        inst->Edit();
        inst->FieldByName(QStringLiteral("n"))->SetAsInteger(before[0] + 5);
        inst->Post();
        // First pass, without refresh: 1 and 0 become 6 and, on the server, 12, but the dataset
        // still shows 0 for row 2. Second pass, with refresh: it starts from 6 and 12, posts 11,
        // and row 2 is read back as 22.
        const int mirrored = autoRefresh ? (before[0] + 5) * 2 : before[1];
        EXPECT_EQ(column(*inst, QStringLiteral("n")), (std::vector<int>{before[0] + 5, mirrored}));
    }
}

} // namespace
