// The engine databases and datasets: one behaviour table over every engine the machine offers
// (SQLite always; PostgreSQL and ODBC when their variables are set, see scripts/pg-cluster.sh),
// plus the parts that need no server: connection strings, parameter lines, persistence, the
// remote classes that cannot connect, and the desktop formats without an engine.
#include "CmplxEdt.h"
#include "DataLinkDlg.h"
#include "DbBrowser.h"
#include "DbGrids2.h"
#include "DbEngineAuto.h"
#include "DbEngines.h"
#include "DbInt.h"
#include "DbLogin.h"
#include "Dialogs.h"
#include "DialogTesting.h"
#include "DsEngines.h"
#include "PrpStrms.h"
#include "PrpTrees.h"
#include "SqlDb.h"
#include "StrmUtls.h"
#include "TestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QFile>
#include <QStringEncoder>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSqlQuery>
#include <QTableWidget>
#include <stdexcept>
#include <string_view>
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
extern "C" { // the header declares C functions without saying so
#include <paradox.h>
}
#include <tuple>
#include <shapefil.h>

using dialogtesting::WhenShown;

namespace {

// An unset variable comes back as a null string and one set to nothing as an empty one; the
// callers test with isEmpty, so both count as missing.
QString env(const char* name) { return qEnvironmentVariable(name); }

// Each test runs in a process of its own, beside others on the same server: tables carry the
// process id so that they never meet.
QString own(const QString& sql)
{
    // With process id 4711, kelvo_people becomes kelvo_people_4711, and a longer name that starts
    // with it follows: kelvo_people_age turns into kelvo_people_4711_age. Names without either
    // stem pass unchanged, so a test that uses other tables has to add the process id itself.
    const QString suffix = QStringLiteral("_%1").arg(QCoreApplication::applicationPid());
    return QString(sql)
        .replace(QStringLiteral("kelvo_people"), QStringLiteral("kelvo_people") + suffix)
        .replace(QStringLiteral("kelvo_locked"), QStringLiteral("kelvo_locked") + suffix);
}

// Plain tests have no fixture to register the engines for them, so this is called from both
// fixtures' and plain tests' code. The lookup of one class keeps a second call from registering
// everything again.
void ensureRegistered()
{
    if (!FindLinkedDatabaseClass(QStringLiteral("TLinkedBDEDatabase")))
        InitializeDbEngines();
}

// One engine to run the behaviour tests on. Missing is asked first; Make may be called only when
// it answered with an empty text, since the settings come from the same variables.
struct EngineCase {
    const char* Name;
    friend void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.Name; }
    // Empty when the engine's variables are absent.
    std::function<QString()> Missing;
    // Builds the database object with its settings under the document and leaves connecting to the
    // caller. File engines put their file in the folder, server engines ignore it. Calling it
    // twice with the same document and folder gives two databases over the same data, which the
    // locking tests rely on.
    std::function<TLinkedDatabase*(TDatabaseInterface&, const testsupport::TempDir&)> Make;
};

// Makes a database of the alias kind from a driver name and NAME=value lines. Nothing is connected
// here, so the settings may be given in this order without an attempt in between.
TLinkedDatabase* bde(TDatabaseInterface& doc, const QString& driver, const QStringList& params)
{
    auto* db = new TLinkedBDEDatabase(&doc);
    db->SetDriverName(driver);
    db->SetParams(params);
    return db;
}

// Makes a database of the connection-string kind. The engine is chosen by the Provider or Driver
// part of the text, which is why SQLite, PostgreSQL and ODBC can all go through this one helper.
TLinkedDatabase* ado(TDatabaseInterface& doc, const QString& text)
{
    auto* db = new TLinkedADODatabase(&doc);
    db->SetConnectionString(text);
    return db;
}

// Only the host decides whether PostgreSQL is offered; the port, database and user variables are
// read later, when the settings are put together.
QString pgMissing() { return env("KELVO_PG_HOST").isEmpty() ? QStringLiteral("KELVO_PG_HOST not set") : QString(); }

const std::vector<EngineCase>& engines()
{
    // Built on the first call and never changed after it, so the references engineNamed hands out
    // stay valid and both the parameterised suite and the plain tests work from the same list.
    static const std::vector<EngineCase> cases = {
        {"SqliteAlias", [] { return QString(); },
         [](TDatabaseInterface& doc, const testsupport::TempDir& dir) {
             // A document opens SQLite databases that exist; this one starts empty.
             EXPECT_TRUE(QFile(dir.file(QStringLiteral("alias.db"))).open(QIODevice::WriteOnly | QIODevice::Append));
             // The alias leads into this test's own folder, so it is registered on each call,
             // before SetAliasName refers to it by name. PATH and DATABASE NAME together give the
             // file.
             RegisterDatabaseAlias({QStringLiteral("KelvoTest"),
                                    QStringLiteral("SQLITE"),
                                    {QStringLiteral("PATH=") + dir.path(), QStringLiteral("DATABASE NAME=alias.db")}});
             auto* db = new TLinkedBDEDatabase(&doc);
             db->SetAliasName(QStringLiteral("KelvoTest"));
             return static_cast<TLinkedDatabase*>(db);
         }},
        {"SqliteProvider", [] { return QString(); },
         [](TDatabaseInterface& doc, const testsupport::TempDir& dir) {
             // Append creates the file when it is absent but does not truncate one that exists. A
             // test that calls Make a second time for another connection would otherwise wipe the
             // tables the first connection has created.
             EXPECT_TRUE(QFile(dir.file(QStringLiteral("p.db"))).open(QIODevice::WriteOnly | QIODevice::Append));
             return ado(doc,
                        QStringLiteral("Provider=SQLite;Data Source=\"") + dir.file(QStringLiteral("p.db")) + u'"');
         }},
        {"PostgresAlias", pgMissing,
         [](TDatabaseInterface& doc, const testsupport::TempDir&) {
             // The server's place is given as separate parameter lines here, while the provider
             // case below gives the same four values inside one connection string; both have to
             // lead to the same server.
             return bde(doc, QStringLiteral("PGSQL"),
                        {QStringLiteral("SERVER NAME=") + env("KELVO_PG_HOST"),
                         QStringLiteral("PORT=") + env("KELVO_PG_PORT"),
                         QStringLiteral("DATABASE NAME=") + env("KELVO_PG_DB"),
                         QStringLiteral("USER NAME=") + env("KELVO_PG_USER")});
         }},
        {"PostgresProvider", pgMissing,
         [](TDatabaseInterface& doc, const testsupport::TempDir&) {
             // The four values are put in by one call of arg, so a percent sign followed by a
             // digit inside one value is not mistaken for the marker of the next.
             return ado(doc,
                        QStringLiteral("Provider=PostgreSQL;Data Source=%1;Port=%2;Initial Catalog=%3;User ID=%4")
                            .arg(env("KELVO_PG_HOST"), env("KELVO_PG_PORT"), env("KELVO_PG_DB"), env("KELVO_PG_USER")));
         }},
        {"OdbcSqlite",
         [] {
             return env("KELVO_ODBC_SQLITE_DRIVER").isEmpty() ? QStringLiteral("KELVO_ODBC_SQLITE_DRIVER not set")
                                                              : QString();
         },
         [](TDatabaseInterface& doc, const testsupport::TempDir& dir) {
             // The driver is told never to create the file: a document opens one that exists.
             EXPECT_TRUE(QFile(dir.file(QStringLiteral("o.db"))).open(QIODevice::WriteOnly | QIODevice::Append));
             // Naming a Driver without a Provider is the form that takes the ODBC route, so this
             // case runs the same SQLite behaviour through the driver manager and not through the
             // native driver.
             return ado(doc, QStringLiteral("Driver=%1;Database=%2")
                                 .arg(env("KELVO_ODBC_SQLITE_DRIVER"), dir.file(QStringLiteral("o.db"))));
         }},
        {"OdbcPostgresProvider",
         [] { return env("KELVO_ODBC_PG").isEmpty() ? QStringLiteral("KELVO_ODBC_PG not set") : QString(); },
         [](TDatabaseInterface& doc, const testsupport::TempDir&) { return ado(doc, env("KELVO_ODBC_PG")); }},
        {"OdbcPostgresAlias",
         [] { return env("KELVO_ODBC_PG").isEmpty() ? QStringLiteral("KELVO_ODBC_PG not set") : QString(); },
         [](TDatabaseInterface& doc, const testsupport::TempDir&) {
             // The variable holds a whole ODBC connection text. The provider case uses it as the
             // connection string itself, this one passes it through the ODBC DSN parameter line of
             // an alias database.
             return bde(doc, QStringLiteral("ODBC"), {QStringLiteral("ODBC DSN=") + env("KELVO_ODBC_PG")});
         }},
    };
    return cases;
}

// Gives each test a connected database with a fresh table of three rows: 1 Anna 31, 2 Boris 45, 3
// Vera 7. The ages do not follow the ids, so an ordering by age (3, 1, 2) can be told from one by
// id or name. The fixture's own connection, sql, is used to look at the server behind the
// datasets.
class EngineBehaviour : public ::testing::TestWithParam<EngineCase> {
protected:
    void SetUp() override
    {
        ensureRegistered();
        // GTEST_SKIP returns from SetUp at once, so db and sql stay null. TearDown still runs
        // after a skip, which is why it tests sql before using it.
        if (const QString why = GetParam().Missing(); !why.isEmpty())
            GTEST_SKIP() << GetParam().Name << ": " << why.toStdString();
        db = GetParam().Make(doc, dir);
        // The checks below read the tables beside the instances.
        db->KeepConnection = true;
        // Connection() is read only after this call. The cast below relies on the engines of the
        // table being served by a TSqlConnection, which is what gives the tests Execute, Run and
        // the Qt database handle.
        db->Connect();
        sql = static_cast<TSqlConnection*>(db->Connection());
        // A table on a server outlives the process that made it, so one may be left from an
        // earlier run that had the same process id.
        sql->Execute(own(QStringLiteral("DROP TABLE IF EXISTS kelvo_people")));
        sql->Execute(
            own(QStringLiteral("CREATE TABLE kelvo_people (id INTEGER PRIMARY KEY, name VARCHAR(40), age INTEGER)")));
        // The tests count on exactly these rows: many expect three records, and rows with higher
        // ids are added as 4, 7 or 10 so that they do not meet these keys.
        sql->Execute(
            own(QStringLiteral("INSERT INTO kelvo_people (id, name, age) VALUES (1, 'Anna', 31), (2, 'Boris', 45), "
                               "(3, 'Vera', 7)")));
    }

    void TearDown() override
    {
        // sql is null after a skip, and a test may have ended with the connection down. The folder
        // takes file databases with it, but a table on a server has to be dropped by a statement.
        if (sql && sql->Connected())
            sql->Execute(own(QStringLiteral("DROP TABLE IF EXISTS kelvo_people")));
    }

    // Gives a dataset over a whole table in the class that fits the database: alias databases get
    // the alias table, the others the connection-string table. A test written against the result
    // therefore runs over both families without knowing which it has.
    TLinkedDataset* table(const QString& name)
    {
        if (auto* b = dynamic_cast<TLinkedBDEDatabase*>(db)) {
            auto* t = new TLinkedBDETable(b, b->Items());
            t->TableName = name;
            return t;
        }
        auto* t = new TLinkedADOTable(db, db->Items());
        t->TableName = name;
        return t;
    }

    // Makes a query item of the class that fits the database. SetSQL comes last because it also
    // fills the parameter list from the :names in the text, so paramsOf can be used on the result
    // at once.
    TLinkedDataset* query(const QString& text)
    {
        TLinkedDataset* q = dynamic_cast<TLinkedBDEDatabase*>(db)
                                ? static_cast<TLinkedDataset*>(new TLinkedBDEQuery(db, db->Items()))
                                : new TLinkedADOQuery(db, db->Items());
        q->SetSQL(text);
        return q;
    }

    // Params is a member of each query class and not of their base, hence the casts. The argument
    // has to be a query made by query(); a table or a procedure is neither of these two classes.
    static TLinkedParams& paramsOf(TLinkedDataset* q)
    {
        if (auto* b = dynamic_cast<TLinkedBDEQuery*>(q))
            return b->Params;
        return dynamic_cast<TLinkedADOQuery*>(q)->Params;
    }

    // Opens the people table in ds and posts a text into one column of row id.
    void postText(TSqlDataSet& ds, int id, const QString& column, const QString& text)
    {
        // The first call opens the dataset and later ones go on with it. A second post thus works
        // with the row as the first left it in the dataset, which is what the tests of repeated
        // edits need.
        if (!ds.Active()) {
            ds.SetConnection(sql);
            ds.TableName = own(QStringLiteral("kelvo_people"));
            ds.Open();
        }
        // An ASSERT inside a helper leaves only the helper. When the row is not found the failure
        // is recorded and the calling test carries on with its next statement.
        ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(id)), 0));
        ds.Edit();
        ds.FieldByName(column)->SetAsString(text);
        ds.Post();
    }

    // Members are destroyed in reverse order, so the folder declared first goes last and the
    // database files are still there while the document is taken down.
    testsupport::TempDir dir;
    TDatabaseInterface doc;
    // Both pointers are null until SetUp has passed the skip. sql is the connection inside db and
    // is not owned here.
    TLinkedDatabase* db = nullptr;
    TSqlConnection* sql = nullptr;
};

TEST_P(EngineBehaviour, TableOpensWalksAndPostsEdits)
{
    TLinkedDataset* t = table(own(QStringLiteral("kelvo_people")));
    // The opened instance belongs to the caller and is separate from the linked item t, which
    // keeps the settings and, after a failure, the ErrorText that the assertion prints.
    std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    EXPECT_EQ(inst->RecordCount(), 3);
    ASSERT_TRUE(inst->Locate(QStringLiteral("id"), TVariant(int32_t(2)), 0));
    inst->Edit();
    inst->FieldByName(QStringLiteral("age"))->SetAsInteger(46);
    inst->Post();
    // The instance is released before the check, so the value 46 read below can only come from the
    // database and not from rows the dataset still holds.
    inst.reset();
    QSqlQuery q(sql->Database());
    ASSERT_TRUE(q.exec(own(QStringLiteral("SELECT age FROM kelvo_people WHERE id = 2"))) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 46);
}

TEST_P(EngineBehaviour, TablesOrderByIndexesAndCapTheRowsFetched)
{
    sql->Execute(own(QStringLiteral("CREATE INDEX kelvo_people_age ON kelvo_people (age)")));
    TLinkedDataset* t = table(own(QStringLiteral("kelvo_people")));
    std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    // Walks the dataset from the first row and collects the ids, so one comparison shows both the
    // order and that no row was lost or repeated by the change of index.
    const auto ids = [&] {
        std::vector<int> out;
        for (inst->First(); !inst->Eof(); inst->Next())
            out.push_back(inst->FieldByName(QStringLiteral("id"))->AsInteger());
        return out;
    };
    // SetIndex takes a field name here. By name the rows run Anna, Boris, Vera, ids 1, 2, 3; by
    // age they run 7, 31, 45, ids 3, 1, 2.
    t->SetIndex(inst.get(), QStringLiteral("name"));
    EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3}));
    t->SetIndex(inst.get(), QStringLiteral("age"));
    EXPECT_EQ(ids(), (std::vector<int>{3, 1, 2}));
    QStringList names;
    t->GetIndexNames(inst.get(), names);
    // The ODBC catalogue offers the primary key alone.
    if (sql->DriverName != u"QODBC") {
        // The index was created through own, so its real name has the process id in the middle and
        // the expected name must be built the same way. The comparison ignores case because a
        // catalogue may report names in another case.
        const QString index = own(QStringLiteral("kelvo_people_age"));
        EXPECT_TRUE(names.contains(index, Qt::CaseInsensitive)) << names.join(u',').toStdString();
        if (dynamic_cast<TLinkedBDETable*>(t)) {
            // The rows already stand in the order of age from the check above. Sorting by id first
            // makes the next result mean something: only an ordering by the named index can bring
            // 3, 1, 2 back.
            t->SetIndex(inst.get(), QStringLiteral("id"));
            t->SetIndex(inst.get(), index);
            EXPECT_EQ(ids(), (std::vector<int>{3, 1, 2}));
        }
    }
    inst.reset();

    auto* capped = dynamic_cast<TLinkedADOTable*>(t);
    // The row limit is a setting of the connection-string table; for an alias database the cast
    // gives null and the test ends here.
    if (!capped)
        return;
    // The limit is read when an instance is opened, so a new one is opened after setting it. Three
    // rows are stored and two are fetched.
    capped->MaxRecords = 2;
    std::unique_ptr<TDataSet> few(capped->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(few, nullptr) << capped->ErrorText.toStdString();
    EXPECT_EQ(few->RecordCount(), 2);
}

TEST_P(EngineBehaviour, QueryParametersAreBoundByNameOnly)
{
    TLinkedDataset* qd =
        query(own(QStringLiteral("SELECT name FROM kelvo_people WHERE age > :minage AND name <> :skip ORDER BY name")));
    // The list was filled by SetSQL from the text, in the order in which the names occur: minage
    // first, then skip.
    TLinkedParams& params = paramsOf(qd);
    ASSERT_EQ(params.Count(), 2);
    EXPECT_EQ(params.Items[0].Name, u"minage");
    // Stored in the other order: only the names decide where the values go.
    std::swap(params.Items[0], params.Items[1]);
    // After the swap skip stands first. Binding by position would compare the age with Boris and
    // the name with 10. By name, age > 10 leaves Anna and Boris, and skipping Boris leaves Anna
    // alone.
    params.Find(QStringLiteral("minage"))->Value = TVariant(int32_t(10));
    params.Find(QStringLiteral("skip"))->Value = TVariant(QStringLiteral("Boris"));
    std::unique_ptr<TDataSet> inst(qd->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << qd->ErrorText.toStdString();
    ASSERT_EQ(inst->RecordCount(), 1);
    EXPECT_EQ(inst->FieldByName(QStringLiteral("name"))->AsString(), u"Anna");
}

TEST_P(EngineBehaviour, StoredTableNameNeverRunsAsSql)
{
    // own rewrites both occurrences, so the second half of this name would drop the very table the
    // test counts afterwards. As a table name the whole text has to be taken as one identifier
    // that matches nothing.
    TLinkedDataset* t = table(own(QStringLiteral("kelvo_people; DROP TABLE kelvo_people")));
    EXPECT_EQ(t->OpenLinkedDataSet(nullptr, false), nullptr);
    // A failed opening gives null and no exception; the item's Status and ErrorText carry the
    // outcome.
    EXPECT_EQ(t->Status, 3);
    QSqlQuery q(sql->Database());
    ASSERT_TRUE(q.exec(own(QStringLiteral("SELECT COUNT(*) FROM kelvo_people"))) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 3);
}

TEST_P(EngineBehaviour, QueriesReachNoOtherDatabaseFile)
{
    // Native SQLite guards its own connection; over ODBC the statement is checked before the
    // driver's connection runs it.
    if (sql->Dialect() != TSqlDialect::SQLite)
        GTEST_SKIP() << "not an SQLite database";
    const QString copy = dir.file(QStringLiteral("copy.db"));
    // Named is the part of the statement that the refusal has to mention, so the test passes only
    // when the statement was recognised and not when it failed for some unrelated reason.
    const struct {
        QString Sql;
        const char* Named;
    } cases[] = {
        {QStringLiteral("VACUUM INTO '%1'").arg(copy), "VACUUM INTO"},
        {QStringLiteral("ATTACH '%1' AS other").arg(copy), "ATTACH"},
        {QStringLiteral("SELECT fts3_tokenizer('simple')"), "fts3_tokenizer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sql.toStdString());
        TLinkedDataset* qd = query(c.Sql);
        // Opening is the moment when a query's text would run, so the refusal has to appear here,
        // as a null instance with the reason left in the item.
        EXPECT_EQ(qd->OpenLinkedDataSet(nullptr, false), nullptr);
        EXPECT_TRUE(qd->ErrorText.contains(QLatin1String(c.Named))) << qd->ErrorText.toStdString();
    }
    // The first statement would have written this file. Its absence shows that the refusal came
    // before the statement ran, not after.
    EXPECT_FALSE(QFile::exists(copy));
}

// A document naming a library in letters the driver manager narrows ('ń' is its 'D') keeps the
// text through saving and reading; connecting it the usual way never loads the library.
TEST(DocumentConnections, ANarrowedDriverNameNeverLoadsItsLibrary)
{
    ensureRegistered();
    if (env("KELVO_ODBC_SQLITE_DRIVER").isEmpty())
        GTEST_SKIP() << "KELVO_ODBC_SQLITE_DRIVER not set";
    testsupport::TempDir dir;
    const QString library = dir.file(QStringLiteral("x.so")), marker = dir.file(QStringLiteral("marker"));
    // The library is copied under a name in this test's folder, and KELVO_MARKER_FILE tells it
    // where to leave its mark. The check at the end looks for that mark file, so it must not exist
    // before.
    ASSERT_TRUE(QFile::copy(QStringLiteral(KELVO_MARKER_LIBRARY), library));
    qputenv("KELVO_MARKER_FILE", QFile::encodeName(marker));
    QFile(dir.file(QStringLiteral("d.db"))).open(QIODevice::WriteOnly);
    // The third key begins with a letter outside ASCII and is no Driver key as it stands. The
    // first key, Driver, names the real SQLite driver, so the text would be usable if the odd key
    // were ignored or read rightly.
    const QString text = QStringLiteral("Provider=MSDASQL;Driver=%1;Database=%2;\u0144RIVER=%3")
                             .arg(env("KELVO_ODBC_SQLITE_DRIVER"), dir.file(QStringLiteral("d.db")), library);
    TDatabaseInterface doc;
    TLinkedDatabase* db = ado(doc, text);
    auto ps = CreateMemoryPropertyStream();
    db->WriteProperties(*ps);
    ps->Rewind();
    TDatabaseInterface other;
    // ClassType().Create makes an empty database of the same class under another document, the way
    // a reader of documents starts, and ReadProperties then fills it from the stream.
    std::unique_ptr<TLinkedDatabase> back(db->ClassType().Create(&other));
    back->ReadProperties(*ps);
    EXPECT_EQ(static_cast<TLinkedADODatabase*>(back.get())->ConnectionString(), text);
    // A refusal may come as an exception or as a failed state; both are accepted. If there is an
    // exception it has to name the odd key, and in either case the database must end up
    // unconnected.
    try {
        back->SetConnected(true);
    } catch (const EDatabaseError& e) {
        EXPECT_TRUE(e.Message().contains(QStringLiteral("\u0144RIVER"))) << e.Message().toStdString();
    }
    EXPECT_FALSE(back->GetConnected());
    EXPECT_FALSE(QFile::exists(marker)) << "the library was loaded";
    // The variable belongs to the whole process, so it is taken away again for whatever runs after
    // this test.
    qunsetenv("KELVO_MARKER_FILE");
}

TEST_P(EngineBehaviour, ReadingADocumentDoesNotConnectAndFirstUseDoes)
{
    TLinkedDataset* qd = query(own(QStringLiteral("SELECT name FROM kelvo_people WHERE id = :id")));
    qd->Name = QStringLiteral("ById");
    // The value is set before writing, because the query in the read copy is opened without
    // touching its parameters: finding Vera proves that 3 went through the stream.
    paramsOf(qd).Find(QStringLiteral("id"))->Value = TVariant(int32_t(3));
    auto ps = CreateMemoryPropertyStream();
    // The items are written with their database, so one stream carries the connection settings,
    // the query's text and its parameter.
    db->WriteProperties(*ps);
    ps->Rewind();

    TDatabaseInterface other;
    std::unique_ptr<TLinkedDatabase> back(db->ClassType().Create(&other));
    back->ReadProperties(*ps);
    EXPECT_FALSE(back->GetConnected());
    // Zero is the state before any attempt. Elsewhere in these tests a successful connection
    // leaves 1 and a failed one 2, so this shows that reading did not even try.
    EXPECT_EQ(back->Status, 0);
    auto* again = dynamic_cast<TLinkedDataset*>(back->FindItemByName(QStringLiteral("ById")));
    ASSERT_NE(again, nullptr);
    // Opening the dataset brings up the connection of its database by itself; no Connect is called
    // on the read copy.
    std::unique_ptr<TDataSet> inst(again->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << again->ErrorText.toStdString();
    EXPECT_EQ(inst->FieldByName(QStringLiteral("name"))->AsString(), u"Vera");
}

TEST_P(EngineBehaviour, KeysAndDefaultsTheServerFillsAreOptionalAndShownAfterThePost)
{
    // The two dialects spell a self-numbering key differently, so the key clauses below are chosen
    // by dialect and not by driver: the ODBC engines run the same clauses as the native ones.
    const bool pg = sql->Dialect() == TSqlDialect::PostgreSQL;
    ASSERT_NE(sql->Dialect(), TSqlDialect::Unknown);
    const std::vector<const char*> keys =
        pg ? std::vector<const char*>{"id SERIAL PRIMARY KEY",
                                      "id INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"}
           : std::vector<const char*>{"id INTEGER PRIMARY KEY AUTOINCREMENT", "id INTEGER PRIMARY KEY"};
    // The name starts with kelvo_people, so own gives it the process id too, but TearDown drops
    // only kelvo_people itself. That is why each round drops this table at its end.
    const QString name = own(QStringLiteral("kelvo_people_keys"));
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        sql->Execute(QStringLiteral("DROP TABLE IF EXISTS ") + name);
        sql->Execute(QStringLiteral("CREATE TABLE %1 (%2, name VARCHAR(40) NOT NULL, n INTEGER NOT NULL DEFAULT 7)")
                         .arg(name, QLatin1String(key)));
        // Anna is inserted without an id and without n, so the server gives her key 1. That makes
        // 2 the key to expect for the next row.
        sql->Execute(QStringLiteral("INSERT INTO %1 (name) VALUES ('Anna')").arg(name));
        TLinkedDataset* t = table(name);
        std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
        ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
        // A field is required only when the server cannot fill it: the key numbers itself and n
        // has a default, while name is NOT NULL with nothing to fall back on.
        EXPECT_FALSE(inst->FieldByName(QStringLiteral("id"))->Required);
        EXPECT_FALSE(inst->FieldByName(QStringLiteral("n"))->Required);
        EXPECT_TRUE(inst->FieldByName(QStringLiteral("name"))->Required);
        inst->Append();
        inst->FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("Boris"));
        // The post sends a row in which only name was set. It must not send nulls for id and n,
        // since n is NOT NULL and its default of 7 applies only when the column is left out.
        inst->Post();
        QSqlQuery q(sql->Database());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT id, n FROM %1 WHERE name = 'Boris'").arg(name)) && q.next());
        EXPECT_EQ(q.value(0).toInt(), 2);
        // The dataset has to learn what the server filled in: without reading the row back the new
        // record would still show an empty key, and a later edit could not find it.
        EXPECT_EQ(inst->FieldByName(QStringLiteral("id"))->AsInteger(), 2);
        EXPECT_EQ(inst->FieldByName(QStringLiteral("n"))->AsInteger(), 7);
        q.finish(); // an open statement would keep SQLite from dropping the table
        inst.reset();
        sql->Execute(QStringLiteral("DROP TABLE ") + name);
    }
}

// A live query, a connection-string query and a text command over one table.
std::vector<TLinkedDataset*> liveResults(TLinkedDatabase* db, const QString& text)
{
    // An alias database gives one query and the others give two items, so callers loop over the
    // result. The items stay in the database's list; the vector only points at them.
    std::vector<TLinkedDataset*> out;
    if (dynamic_cast<TLinkedBDEDatabase*>(db)) {
        auto* q = new TLinkedBDEQuery(db, db->Items());
        q->SetSQL(text);
        // The alias query is asked for an editable result through this switch. The
        // connection-string classes below are expected to be editable without one.
        q->RequestLive = true;
        out.push_back(q);
        return out;
    }
    auto* q = new TLinkedADOQuery(db, db->Items());
    q->SetSQL(text);
    out.push_back(q);
    auto* c = new TLinkedADODataset(db, db->Items());
    // Command type 1 makes CommandText be taken as a statement, as opposed to the name of a table.
    c->CommandType = 1;
    c->CommandText = text;
    out.push_back(c);
    return out;
}

TEST_P(EngineBehaviour, QueriesOfOneTableWithItsKeyAreEditedThroughThatTable)
{
    // The text renames one column, computes another, uses a table alias and filters. An edit of
    // who must be sent to the column name, and older has no column to go to.
    const QString text =
        own(QStringLiteral("SELECT id, name AS who, age + 1 AS older FROM kelvo_people p WHERE id > 1"));
    // The rows added are never removed, so each query needs a key of its own; otherwise the second
    // would fail on the first one's key 10.
    int next = 10;
    for (TLinkedDataset* q : liveResults(db, text)) {
        SCOPED_TRACE(q->ClassType().ClassName.toStdString());
        std::unique_ptr<TDataSet> inst(q->OpenLinkedDataSet(nullptr, false));
        ASSERT_NE(inst, nullptr) << q->ErrorText.toStdString();
        ASSERT_TRUE(inst->CanModify());
        // The result as a whole can be modified while the computed column cannot: being editable
        // is decided for each field, not only for the dataset.
        EXPECT_FALSE(inst->FieldByName(QStringLiteral("older"))->CanModify());
        ASSERT_TRUE(inst->Locate(QStringLiteral("id"), TVariant(int32_t(2)), 0));
        inst->Edit();
        // The value holds a quote, a semicolon and a bracket. It must arrive in the table exactly
        // as typed, which the query below compares.
        inst->FieldByName(QStringLiteral("who"))->SetAsString(QStringLiteral("Bob ' ; )"));
        inst->Post();
        inst->Append();
        // The key is set through the field id, which belongs to the table's primary key. The new
        // row satisfies id > 1, so the query's own filter does not hide it.
        inst->FieldByName(QStringLiteral("id"))->SetAsInteger(next);
        inst->FieldByName(QStringLiteral("who"))->SetAsString(QStringLiteral("Dana"));
        inst->Post();
        ASSERT_TRUE(inst->Locate(QStringLiteral("id"), TVariant(int32_t(3)), 0));
        inst->Delete();
        QSqlQuery check(sql->Database());
        // The checks use the table's real column name and a separate statement, so they see the
        // server's rows and not the dataset's renamed view of them.
        ASSERT_TRUE(check.exec(own(QStringLiteral("SELECT name FROM kelvo_people WHERE id = 2"))) && check.next());
        EXPECT_EQ(check.value(0).toString(), u"Bob ' ; )");
        ASSERT_TRUE(check.exec(own(QStringLiteral("SELECT name FROM kelvo_people WHERE id = %1")).arg(next))
                    && check.next());
        EXPECT_EQ(check.value(0).toString(), u"Dana");
        ASSERT_TRUE(check.exec(own(QStringLiteral("SELECT COUNT(*) FROM kelvo_people WHERE id = 3"))) && check.next());
        EXPECT_EQ(check.value(0).toInt(), 0);
        // The deleted row is put back because the next query of the loop locates and deletes the
        // row with id 3 again.
        sql->Execute(own(QStringLiteral("INSERT INTO kelvo_people (id, name, age) VALUES (3, 'Vera', 7)")));
        ++next;
    }
}

TEST_P(EngineBehaviour, OtherQueryResultsStayReadOnly)
{
    // Each text breaks one condition for editing: the first leaves out the key the table has, two
    // read more than one table, then come DISTINCT, an aggregate and a UNION. The last shows age
    // under the name id, so a check of the shown names alone would take it for the key.
    const char* texts[] = {
        "SELECT name, age FROM kelvo_people",
        "SELECT a.id, b.name FROM kelvo_people a JOIN kelvo_people b ON a.id = b.id",
        "SELECT a.id, a.name FROM kelvo_people a, kelvo_people b WHERE a.id = b.id",
        "SELECT DISTINCT id, name FROM kelvo_people",
        "SELECT COUNT(*) AS n, MAX(id) AS id FROM kelvo_people",
        "SELECT id, name FROM kelvo_people UNION SELECT id, name FROM kelvo_people",
        "SELECT age AS id, name FROM kelvo_people",
    };
    for (const char* text : texts)
        for (TLinkedDataset* q : liveResults(db, own(QString::fromLatin1(text)))) {
            SCOPED_TRACE(text);
            // These queries must still open and give rows. Only changing them is refused, so a
            // null instance here would be a failure too.
            std::unique_ptr<TDataSet> inst(q->OpenLinkedDataSet(nullptr, false));
            ASSERT_NE(inst, nullptr) << q->ErrorText.toStdString();
            EXPECT_FALSE(inst->CanModify());
            // CanModify alone is not enough: an Edit that is tried anyway has to be stopped by the
            // dataset with the read-only message, before any statement is sent.
            try {
                inst->Edit();
                ADD_FAILURE() << "edited";
            } catch (const EDatabaseError& e) {
                EXPECT_EQ(e.Message(), u"Невозможно изменить набор данных только для чтения");
            }
        }
}

// Counts the rows of the people table on the server. The condition is added after own has run, so
// it must not name the table. A statement that fails gives -1, which no test expects, so a
// mistyped condition cannot pass as zero rows.
int countWhere(TSqlConnection* sql, const QString& where)
{
    QSqlQuery q(sql->Database());
    if (!q.exec(own(QStringLiteral("SELECT COUNT(*) FROM kelvo_people WHERE ")) + where) || !q.next())
        return -1;
    return q.value(0).toInt();
}

TEST_P(EngineBehaviour, TheGridTheNavigatorAndTheBrowserEditAndDelete)
{
    TLinkedDataset* t = table(own(QStringLiteral("kelvo_people")));
    std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    TDataSource source;
    // The browser, its grid and the navigator all work through this one data source, so they share
    // the current row and the state of inst.
    source.SetDataSet(inst.get());
    TBrowser browser;
    browser.resize(500, 300);
    browser.SetDataSource(&source);
    browser.Rebuild();
    TBrowserGrid* grid = browser.Grid();
    ASSERT_NE(grid, nullptr);
    // The column is looked up by its field name because the grid decides the order of its columns;
    // the search ignores case.
    int name = -1;
    for (int i = 0; i < grid->ColumnCount(); ++i)
        if (grid->Columns(i)->FieldName.compare(QLatin1String("name"), Qt::CaseInsensitive) == 0)
            name = i;
    ASSERT_GE(name, 0);

    // A cell typed into and posted.
    ASSERT_TRUE(inst->Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    // RecNo counts from one and the model's rows from zero, so record 1 is row 0. The cell is made
    // current first, as it would be when a user types into it.
    grid->setCurrentIndex(grid->Model()->index(inst->RecNo() - 1, name));
    ASSERT_TRUE(
        grid->Model()->setData(grid->Model()->index(inst->RecNo() - 1, name), QStringLiteral("Anya"), Qt::EditRole));
    inst->Post();
    EXPECT_EQ(countWhere(sql, QStringLiteral("name = 'Anya'")), 1);

    // Ctrl+Del asks; Cancel keeps the row, OK deletes it.
    {
        // The answers are given in order: the first question gets Cancel, the second OK. The
        // script replaces the message box only within this block, so the next one starts with
        // answers of its own.
        TMessageBoxScript answers{mrCancel, mrOk};
        QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::ControlModifier);
        // The key event is sent straight to the grid, so the handling runs before sendEvent
        // returns and the count can be checked on the next line.
        QApplication::sendEvent(grid, &del);
        EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1")), 1);
        QApplication::sendEvent(grid, &del);
        // Two texts are expected, one for each key press: the question is asked again after a
        // Cancel and not remembered.
        EXPECT_EQ(answers.Texts(), (QStringList{QStringLiteral("Удалить запись?"), QStringLiteral("Удалить запись?")}));
        EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1")), 0);
    }
    // The navigator's delete.
    TDBNavigator nav;
    nav.SetDataSource(&source);
    // Row 1 is gone by now, so the current row is set explicitly before the navigator acts on it.
    ASSERT_TRUE(inst->Locate(QStringLiteral("id"), TVariant(int32_t(2)), 0));
    {
        TMessageBoxScript answers{mrOk};
        // BtnClick is called by code and not through the mouse, so the button's enabled state is
        // checked separately: a user could not press a disabled one.
        ASSERT_TRUE(nav.Button(nbDelete)->isEnabled());
        nav.BtnClick(nbDelete);
        EXPECT_EQ(countWhere(sql, QStringLiteral("id = 2")), 0);
    }
}

TEST_P(EngineBehaviour, CachedUpdatesWaitForApplyUpdates)
{
    // Uses the dataset class directly on the fixture's connection, because holding changes is
    // switched on at the dataset itself.
    TSqlDataSet ds;
    ds.SetConnection(sql);
    ds.TableName = own(QStringLiteral("kelvo_people"));
    ds.CachedUpdates = true;
    ds.Open();
    ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(2)), 0));
    ds.Delete();
    ds.Append();
    ds.FieldByName(QStringLiteral("id"))->SetAsInteger(7);
    ds.FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("Gleb"));
    ds.Post();
    // The row with id 2 is deleted and Gleb was appended, so the first row is Anna with id 1. Her
    // age goes from 31 to 33.
    ds.First();
    ds.Edit();
    ds.FieldByName(QStringLiteral("age"))->SetAsInteger(33);
    ds.Post();
    // All three changes have been posted to the dataset, yet the server still has the deleted row
    // and lacks the new one.
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 2")), 1);
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 7")), 0);
    ds.ApplyUpdates();
    EXPECT_FALSE(ds.UpdatesPending());
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 2")), 0);
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 7 AND name = 'Gleb'")), 1);
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1 AND age = 33")), 1);
    // Three rows, one deleted and one added, leave three. The dataset counts them the same before
    // and after the changes have gone out.
    EXPECT_EQ(ds.RecordCount(), 3);
}

// Held changes stay in view when the rows are read again (a refresh, a new order): an edit, a
// new row and a deletion; a second edit of the held row starts from its held value, and applying
// sends each change once.
TEST_P(EngineBehaviour, HeldChangesSurviveARereadAndASecondEdit)
{
    TSqlDataSet ds;
    ds.SetConnection(sql);
    ds.TableName = own(QStringLiteral("kelvo_people"));
    ds.CachedUpdates = true;
    ds.Open();
    ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    ds.Edit();
    ds.FieldByName(QStringLiteral("age"))->SetAsInteger(32);
    ds.Post();
    ds.Append();
    ds.FieldByName(QStringLiteral("id"))->SetAsInteger(7);
    ds.FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("Gleb"));
    ds.Post();
    ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(3)), 0));
    ds.Delete();
    // The two rounds read the rows again in different ways, by a refresh and by a new order.
    // Nothing is applied in between, so the second also shows that the held changes survived the
    // first.
    for (const int reread : {0, 1}) {
        SCOPED_TRACE(reread);
        if (reread == 0)
            ds.Refresh();
        else
            ds.SetIndexFieldNames(QStringLiteral("name"));
        // The server returns rows 1, 2 and 3; taking away the held deletion of 3 and adding the
        // held row 7 gives three again.
        EXPECT_EQ(ds.RecordCount(), 3);
        ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
        EXPECT_EQ(ds.FieldByName(QStringLiteral("age"))->AsInteger(), 32);
        EXPECT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(7)), 0));
        EXPECT_FALSE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(3)), 0));
        // The server's row still has the age of 31, which shows that the 32 seen in the dataset
        // comes from the held change.
        EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1 AND age = 31")), 1);
    }
    // The held row says 32 while the server has 31. Applying must look for the row by what the
    // server holds and leave 33, sent as one change and not as 32 followed by 33.
    ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    ds.Edit();
    ds.FieldByName(QStringLiteral("age"))->SetAsInteger(33);
    ds.Post();
    ds.ApplyUpdates();
    EXPECT_FALSE(ds.UpdatesPending());
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1 AND age = 33")), 1);
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 7 AND name = 'Gleb'")), 1);
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 3")), 0);
    ds.Close();
}

// The local zone of this process for a scope: TZ set and read again, the old one back after.
class TZoneScope {
public:
    // The old value is taken before TZ is overwritten. had_ is needed besides it, because qgetenv
    // gives an empty array both for an unset variable and for an empty one, and these have to be
    // restored differently.
    explicit TZoneScope(const char* zone) : had_(qEnvironmentVariableIsSet("TZ")), old_(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    // The C library keeps the zone it has read, so changing the variable alone has no dependable
    // effect on local time: tzset follows in the destructor as it does in the constructor.
    ~TZoneScope()
    {
        if (had_)
            qputenv("TZ", old_);
        else
            qunsetenv("TZ");
        tzset();
    }
    // A copy would put the old zone back twice, the first time while the other object's scope is
    // still running.
    TZoneScope(const TZoneScope&) = delete;
    TZoneScope& operator=(const TZoneScope&) = delete;

private:
    bool had_;
    QByteArray old_;
};

// A time typed here is local time and a moment typed with a zone keeps its instant: each is
// stored as that instant whatever zone the server is in, SQLite's column gets one text form on
// every driver, and a stored moment with an offset shows as local time here on every driver.
TEST_P(EngineBehaviour, MomentsAreStoredAsTheirInstantAndShownInLocalTime)
{
    const bool sqlite = sql->Dialect() == TSqlDialect::SQLite;
    sql->Execute(own(QStringLiteral("ALTER TABLE kelvo_people ADD COLUMN at TIMESTAMPTZ")));
    // Noon and a half second at +03:00 is 09:00 in UTC. That shows as 12:00 in Moscow and as 18:00
    // in Tokyo, the two StoredShown values below.
    sql->Execute(own(QStringLiteral("UPDATE kelvo_people SET at = '2024-01-15 12:00:00.5+03:00' WHERE id = 3")));
    // What one local zone should show. TokyoNoonShown is the moment typed as noon at +09:00, which
    // is 03:00 in UTC and so 06:00 in Moscow and 12:00 in Tokyo.
    struct Zone {
        const char* Name;
        int Hours;
        const char* TokyoNoonShown;
        const char* StoredShown;
    };
    // Both zones stay at a fixed offset on the January date used, so Hours can be a plain number,
    // and neither is UTC, so a lost conversion would show.
    for (const Zone& zone : {Zone{"Europe/Moscow", 3, "2024-01-15 06:00:00", "2024-01-15 12:00:00"},
                             Zone{"Asia/Tokyo", 9, "2024-01-15 12:00:00", "2024-01-15 18:00:00"}}) {
        SCOPED_TRACE(zone.Name);
        const TZoneScope scope(zone.Name);
        // A connection takes the zone of the program as it connects.
        sql->Close();
        // The connection is closed and opened under the new TZ. Without this the server session
        // would go on converting with the zone of the round before.
        sql->Open();
        TSqlDataSet ds;
        // No zone is typed here, so this is noon in the zone of the round. The next post names
        // +09:00 and must keep that instant whatever the local zone is.
        postText(ds, 1, QStringLiteral("at"), QStringLiteral("2024-01-15T12:00:00"));
        postText(ds, 2, QStringLiteral("at"), QStringLiteral("2024-01-15T12:00:00+09:00"));
        // A second post of the row compares against what the first stored.
        postText(ds, 2, QStringLiteral("age"), QStringLiteral("50"));
        if (sqlite) {
            // The text form in SQLite is compared literally: the hours are padded to two digits,
            // so 3 gives 2024-01-15T12:00:00.000+03:00. The offset is part of the stored text,
            // which keeps the instant readable in another zone.
            EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1 AND at = '2024-01-15T12:00:00.000+%1:00'")
                                          .arg(zone.Hours, 2, 10, QChar(u'0'))),
                      1);
            // julianday turns both texts into a moment, so this compares instants and not
            // spelling: noon at +09:00 equals 03:00 UTC.
            EXPECT_EQ(countWhere(sql, QStringLiteral("id = 2 AND julianday(at) = julianday('2024-01-15 03:00:00Z')")),
                      1);
        } else {
            // PostgreSQL compares the moments itself, so the literal needs only the offset in
            // hours, such as +03.
            EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1 AND at = '2024-01-15 12:00:00+%1'")
                                          .arg(zone.Hours, 2, 10, QChar(u'0'))),
                      1);
            EXPECT_EQ(countWhere(sql, QStringLiteral("id = 2 AND at = '2024-01-15 03:00:00+00'")), 1);
        }
        // Closing and opening reads the rows from the database again; until then the dataset could
        // be showing the values as they were typed.
        ds.Close();
        ds.Open();
        for (const auto& [id, shown] :
             {std::pair{1, "2024-01-15 12:00:00"}, std::pair{2, zone.TokyoNoonShown}, std::pair{3, zone.StoredShown}}) {
            SCOPED_TRACE(id);
            ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(id)), 0));
            EXPECT_EQ(ds.FieldByName(QStringLiteral("at"))->AsString(), QLatin1String(shown));
        }
        // The loop ended on row 3, so this is the stored half second. The texts above show whole
        // seconds, but the value itself must still hold 500 milliseconds.
        EXPECT_EQ(ds.FieldByName(QStringLiteral("at"))->Value().toDateTime().time().msec(), 500);
        ds.Close();
    }
}

// A time keeps its milliseconds and the largest numbers read as themselves on every driver.
TEST_P(EngineBehaviour, TimesKeepMillisecondsAndTheLargestNumbersStayFinite)
{
    sql->Execute(own(QStringLiteral("ALTER TABLE kelvo_people ADD COLUMN t TIME")));
    sql->Execute(own(QStringLiteral("ALTER TABLE kelvo_people ADD COLUMN x DOUBLE PRECISION")));
    // The number is the largest finite double, written with enough digits to read back exactly.
    // Rounding it up on the way would give infinity.
    sql->Execute(
        own(QStringLiteral("UPDATE kelvo_people SET t = '12:30:00.250', x = 1.7976931348623157e308 WHERE id = 3")));
    sql->Execute(own(QStringLiteral("UPDATE kelvo_people SET x = -1.7976931348623157e308 WHERE id = 2")));
    TSqlDataSet ds;
    // One millisecond before midnight: rounding it to whole seconds would run past the end of the
    // day.
    postText(ds, 1, QStringLiteral("t"), QStringLiteral("23:59:59.999"));
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1 AND t = '23:59:59.999'")), 1);
    ds.Close();
    ds.Open();
    constexpr double largest = std::numeric_limits<double>::max();
    // Row 2 has no time and is expected to read as an invalid QTime. Row 1 has no number, which
    // the 0.0 marks, so its x is not compared.
    for (const auto& [id, time, number] : {std::tuple{1, QTime(23, 59, 59, 999), 0.0}, std::tuple{2, QTime(), -largest},
                                           std::tuple{3, QTime(12, 30, 0, 250), largest}}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(id)), 0));
        EXPECT_EQ(ds.FieldByName(QStringLiteral("t"))->Value().toTime(), time);
        if (number != 0)
            EXPECT_EQ(ds.FieldByName(QStringLiteral("x"))->AsFloat(), number);
    }
    ds.Close();
}

// A decimal of more digits than a double holds keeps every digit: typed, on the server, read by a
// new dataset; a stored one shows as itself; a value with more digits than the column holds is
// refused, and a change of the last digit by another makes an edit stale. Small ones stay floats.
TEST_P(EngineBehaviour, DecimalsBeyondADoublesDigitsAreExact)
{
    // The dialects differ both in how a long decimal is written as a literal and in whether a
    // numeric column without declared digits is tested at the end.
    const bool sqlite = sql->Dialect() == TSqlDialect::SQLite;
    // SQLite keeps such a decimal exact only as its text's bytes, as posts store it.
    const auto literal = [sqlite](const char* text) {
        return sqlite ? QStringLiteral("CAST('%1' AS BLOB)").arg(QLatin1String(text))
                      : QStringLiteral("'%1'").arg(QLatin1String(text));
    };
    // NUMERIC(30,10) leaves 20 digits before the point and 10 after it. A double holds about 17
    // significant digits, so a value that fills this column cannot pass through one unharmed.
    sql->Execute(own(QStringLiteral("ALTER TABLE kelvo_people ADD COLUMN n NUMERIC(30,10)")));
    sql->Execute(own(QStringLiteral("ALTER TABLE kelvo_people ADD COLUMN small NUMERIC(10,2)")));
    sql->Execute(own(QStringLiteral("UPDATE kelvo_people SET n = %1, small = 12.5 WHERE id = 2")
                         .arg(literal("98765432109876543210.5"))));
    // Fills the column completely: 20 digits before the point, 10 after. Both the leading zero of
    // the fraction and its last digit have to survive.
    const QString typed = QStringLiteral("12345678901234567890.0123456789");
    TSqlDataSet ds;
    postText(ds, 1, QStringLiteral("n"), typed);
    const TField* n = ds.FieldByName(QStringLiteral("n"));
    // The declared digits choose the field's type: 30 digits give an exact decimal field with its
    // limits, while the 10 digits of small fit a double and stay a float field.
    EXPECT_EQ(n->DataType(), ftFMTBcd);
    EXPECT_EQ(n->Precision, 30);
    EXPECT_EQ(n->Size, 10);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("small"))->DataType(), ftFloat);
    EXPECT_EQ(n->AsString(), typed);
    // Casting to text makes the comparison one of digits. Comparing numbers could go through a
    // double on the way and hide a lost last digit.
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1 AND CAST(n AS TEXT) = '%1'").arg(typed)), 1);
    // Too many digits before or after the point: refused with the field's limits, nothing posted.
    ds.Edit();
    // The first text has 21 digits before the point where 20 are allowed, the second 11 after it
    // where 10 are allowed. Setting the text has to throw at once, before any post.
    for (const char* text : {"123456789012345678901", "0.01234567891"})
        try {
            ds.FieldByName(QStringLiteral("n"))->SetAsString(QLatin1String(text));
            ADD_FAILURE() << text << " taken";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.Message().contains(u"не более 20")) << e.Message().toStdString();
        }
    // The row is still in edit state after the two refusals, and Cancel drops that edit so that
    // the dataset can be closed without posting.
    ds.Cancel();
    ds.Close();
    TSqlDataSet fresh;
    fresh.SetConnection(sql);
    fresh.TableName = own(QStringLiteral("kelvo_people"));
    fresh.Open();
    // The third value is what AsFloat gives: the nearest double to the exact text. Row 3 was never
    // filled, so it reads as an empty text and as 0.
    for (const auto& [id, exact, number] :
         {std::tuple{1, typed, 12345678901234567890.0123456789},
          std::tuple{2, QStringLiteral("98765432109876543210.5"), 9.87654321098765432105e19},
          std::tuple{3, QString(), 0.0}}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(fresh.Locate(QStringLiteral("id"), TVariant(int32_t(id)), 0));
        EXPECT_EQ(fresh.FieldByName(QStringLiteral("n"))->AsString(), exact);
        EXPECT_EQ(fresh.FieldByName(QStringLiteral("n"))->DisplayText(), exact);
        EXPECT_EQ(fresh.FieldByName(QStringLiteral("n"))->AsFloat(), number);
    }
    ASSERT_TRUE(fresh.Locate(QStringLiteral("id"), TVariant(int32_t(2)), 0));
    EXPECT_EQ(fresh.FieldByName(QStringLiteral("small"))->AsFloat(), 12.5);
    EXPECT_EQ(fresh.FieldByName(QStringLiteral("small"))->AsString(), u"12.5");
    // Another changes only the last digit, which a double cannot see: this edit is stale.
    ASSERT_TRUE(fresh.Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    // This goes past the dataset, straight to the server, as another user's change would. The last
    // digit becomes 8 where fresh has read 9; as doubles the two values are equal.
    sql->Execute(own(
        QStringLiteral("UPDATE kelvo_people SET n = %1 WHERE id = 1").arg(literal("12345678901234567890.0123456788"))));
    fresh.Edit();
    fresh.FieldByName(QStringLiteral("n"))->SetAsString(QStringLiteral("1.5"));
    try {
        // The post looks for the row with the values it was read with. Compared as doubles the row
        // would still match and the other change would be overwritten without notice.
        fresh.Post();
        ADD_FAILURE() << "a stale edit posted";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), u"Запись изменена или удалена другим пользователем");
        // Leaves the edit state, so the Refresh below can read the row as it now stands.
        fresh.Cancel();
    }
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1 AND CAST(n AS TEXT) = '12345678901234567890.0123456788'")), 1);
    // Read again, the row edits and deletes by its exact value.
    fresh.Refresh();
    ASSERT_TRUE(fresh.Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    EXPECT_EQ(fresh.FieldByName(QStringLiteral("n"))->AsString(), u"12345678901234567890.0123456788");
    fresh.Edit();
    fresh.FieldByName(QStringLiteral("age"))->SetAsInteger(32);
    // Here n is not edited, but the row is still found by all that was read, so its new exact
    // value must match for this post to go through.
    fresh.Post();
    ASSERT_TRUE(fresh.Locate(QStringLiteral("id"), TVariant(int32_t(2)), 0));
    // The delete uses the same comparison. Row 2 was written by a literal and not by a post, so
    // values from either source have to be recognised.
    fresh.Delete();
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1 AND age = 32")), 1);
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 2")), 0);
    // The rest is about a column type that only PostgreSQL has in this form.
    if (sqlite)
        return;
    // PostgreSQL's numeric without digits of its own takes any number of them.
    fresh.Close();
    sql->Execute(own(QStringLiteral("ALTER TABLE kelvo_people ADD COLUMN free NUMERIC")));
    // Both parts are far longer than the limits of the column n, and the sign is negative.
    // Precision 0 below stands for a field that checks no digit count.
    const QString longer = QStringLiteral("-123456789012345678901234567890.123456789012345678901234567890001");
    postText(ds, 3, QStringLiteral("free"), longer);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("free"))->DataType(), ftFMTBcd);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("free"))->Precision, 0);
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 3 AND CAST(free AS TEXT) = '%1'").arg(longer)), 1);
    ds.Close();
    ds.Open();
    ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(3)), 0));
    EXPECT_EQ(ds.FieldByName(QStringLiteral("free"))->AsString(), longer);
}

// A decimal of hundreds of digits reads back whole on every driver: over ODBC its text (SQLite's
// BLOB literal of 2n+3 characters) is longer than one read of the driver's column.
TEST_P(EngineBehaviour, LongDecimalsReadBackWhole)
{
    // The column declares a thousand digits, which covers both lengths used below without a
    // fraction to deal with.
    sql->Execute(own(QStringLiteral("ALTER TABLE kelvo_people ADD COLUMN big NUMERIC(1000,0)")));
    // The minus sign counts as a byte too: 515 digits make 516 bytes and, at 2n+3, a literal of
    // 1035 characters; 1000 digits make 1001 bytes and 2005 characters.
    for (const auto& [id, digits] : {std::pair{1, 515}, std::pair{2, 1000}}) {
        SCOPED_TRACE(digits);
        const QString value = QStringLiteral("-") + QString(digits, u'7');
        TSqlDataSet ds;
        postText(ds, id, QStringLiteral("big"), value);
        // Reopening makes the value come back through the driver, where a reading that stopped
        // after the first piece would return a shorter number.
        ds.Close();
        ds.Open();
        ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(id)), 0));
        EXPECT_EQ(ds.FieldByName(QStringLiteral("big"))->AsString(), value);
        // The row holding it is found again by its whole value: a second edit is not stale.
        const QString second = value.chopped(1) + u'6';
        // The row is looked up by the value of hundreds of digits just read. If reading had cut
        // it, the comparison with the server would fail and the post would be refused as stale.
        postText(ds, id, QStringLiteral("big"), second);
        ds.Close();
        ds.Open();
        ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(id)), 0));
        EXPECT_EQ(ds.FieldByName(QStringLiteral("big"))->AsString(), second);
    }
    if (sql->Dialect() == TSqlDialect::SQLite) {
        // A text that only looks like the literal of bytes is shown as it is, as natively.
        sql->Execute(own(QStringLiteral("UPDATE kelvo_people SET big = 'X''7''' WHERE id = 2")));
        // Neither text is a proper literal of bytes: X'7' has an odd number of hexadecimal digits,
        // and G in X'3G' is none at all. Decoding them on the strength of their beginning would
        // change what the user stored.
        sql->Execute(own(QStringLiteral("UPDATE kelvo_people SET big = 'X''3G''' WHERE id = 3")));
        TSqlDataSet ds;
        ds.SetConnection(sql);
        ds.TableName = own(QStringLiteral("kelvo_people"));
        ds.Open();
        for (const auto& [id, text] : {std::pair{2, "X'7'"}, std::pair{3, "X'3G'"}}) {
            ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(id)), 0));
            EXPECT_EQ(ds.FieldByName(QStringLiteral("big"))->AsString(), QLatin1String(text));
        }
        // The dataset leaves scope here. The statement after this block is PostgreSQL's own and
        // would not run on SQLite.
        return;
    }
    // A numeric without digits of its own, of more than a thousand of them.
    TSqlDataSet ds;
    ds.SetConnection(sql);
    // Ten to the power of 1100 as a numeric is a one followed by 1100 zeros, more digits than a
    // declared column of the kind above holds.
    ds.SetSQL(QStringLiteral("SELECT CAST(10 AS numeric) ^ 1100 AS v"));
    ds.Open();
    EXPECT_EQ(ds.FieldByName(QStringLiteral("v"))->AsString(), QStringLiteral("1") + QString(1100, u'0'));
}

// PostgreSQL's numeric holds NaN and the infinities: an exact decimal shows them and reads them as
// doubles, and a numeric of few digits (a float field) reads NaN, through its client library
// (the table), its Qt driver (a date bound as a value) and ODBC.
TEST_P(EngineBehaviour, PostgresNumbersThatAreNoneRead)
{
    if (sql->Dialect() == TSqlDialect::SQLite)
        GTEST_SKIP() << "PostgreSQL's numeric";
    // free has no declared digits and becomes an exact decimal field, small has ten and becomes a
    // float field, so NaN is read through both kinds.
    sql->Execute(own(QStringLiteral("ALTER TABLE kelvo_people ADD COLUMN free NUMERIC")));
    sql->Execute(own(QStringLiteral("ALTER TABLE kelvo_people ADD COLUMN small NUMERIC(10,2)")));
    sql->Execute(own(QStringLiteral("UPDATE kelvo_people SET free = 'NaN', small = 'NaN' WHERE id = 1")));
    sql->Execute(own(QStringLiteral("UPDATE kelvo_people SET free = 'Infinity' WHERE id = 2")));
    sql->Execute(own(QStringLiteral("UPDATE kelvo_people SET free = '-Infinity' WHERE id = 3")));
    // Both rounds run the same query by different routes. The condition with the date is true for
    // every row and serves only to hand the reading over to the driver.
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct);
        TSqlDataSet ds;
        ds.SetConnection(sql);
        ds.SetSQL(own(QStringLiteral("SELECT id, free, small FROM kelvo_people%1"))
                      .arg(direct ? u"" : u" WHERE CAST(:day AS date) IS NOT NULL"));
        // The parameter exists only in the second text, so it may be looked up only there.
        if (!direct)
            ds.Params.ParamByName(QStringLiteral("day")).Value = QDate(2000, 1, 1);
        ds.Open();
        EXPECT_EQ(ds.FieldByName(QStringLiteral("free"))->DataType(), ftFMTBcd);
        EXPECT_EQ(ds.FieldByName(QStringLiteral("small"))->DataType(), ftFloat);
        constexpr double inf = std::numeric_limits<double>::infinity();
        // The 0.0 beside NaN is never compared: NaN is unequal even to itself, so row 1 is checked
        // with isnan instead.
        for (const auto& [id, text, number] :
             {std::tuple{1, "NaN", 0.0}, std::tuple{2, "Infinity", inf}, std::tuple{3, "-Infinity", -inf}}) {
            SCOPED_TRACE(id);
            ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(id)), 0));
            EXPECT_EQ(ds.FieldByName(QStringLiteral("free"))->AsString(), QLatin1String(text));
            if (id == 1) {
                EXPECT_TRUE(std::isnan(ds.FieldByName(QStringLiteral("free"))->AsFloat()));
                // small was filled in row 1 only, hence the check inside this branch.
                EXPECT_TRUE(std::isnan(ds.FieldByName(QStringLiteral("small"))->AsFloat()));
            } else {
                EXPECT_EQ(ds.FieldByName(QStringLiteral("free"))->AsFloat(), number);
            }
        }
    }
}

// PostgreSQL's numeric with a scale below zero or above its digits takes what the server takes:
// no digit count is checked here, on either driver.
TEST_P(EngineBehaviour, PostgresDecimalsOfOddScalesTakeTheServersValues)
{
    if (sql->Dialect() == TSqlDialect::SQLite)
        GTEST_SKIP() << "PostgreSQL's numeric";
    // A scale of -2 rounds to hundreds, so twenty digits reach numbers of 22 digits. A scale of 25
    // with twenty digits means that the first five places after the point have to be zero.
    sql->Execute(own(QStringLiteral("ALTER TABLE kelvo_people ADD COLUMN neg NUMERIC(20,-2)")));
    sql->Execute(own(QStringLiteral("ALTER TABLE kelvo_people ADD COLUMN over NUMERIC(20,25)")));
    // 22 digits that end in zeros: a check of twenty digits made on this side would refuse it,
    // although the server takes it.
    const QString whole = QStringLiteral("1234567890123456789000");
    // Five zeros and then twenty digits, 25 places in all, which is exactly what the column over
    // can hold.
    const QString tiny = QStringLiteral("0.0000012345678901234567891");
    TSqlDataSet ds;
    postText(ds, 1, QStringLiteral("neg"), whole);
    postText(ds, 1, QStringLiteral("over"), tiny);
    for (const char* name : {"neg", "over"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ds.FieldByName(QLatin1String(name))->DataType(), ftFMTBcd);
        // The declared 20 is not shown as the field's precision. Zero means that no limit is
        // applied here and the judgement is left to the server.
        EXPECT_EQ(ds.FieldByName(QLatin1String(name))->Precision, 0);
    }
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1 AND CAST(neg AS TEXT) = '%1'").arg(whole)), 1);
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1 AND CAST(over AS TEXT) = '%1'").arg(tiny)), 1);
}

// Two datasets read a row; one changes it; the other's delete of the row as it read it is refused
// as its edit is, and the change stays.
TEST_P(EngineBehaviour, AStaleDeleteIsRefusedLikeAStaleEdit)
{
    // Both datasets use the same connection, so the refusal below cannot come from a lock held by
    // another session; it comes from comparing the row with what was read.
    TSqlDataSet a, b;
    for (TSqlDataSet* ds : {&a, &b}) {
        ds->SetConnection(sql);
        ds->TableName = own(QStringLiteral("kelvo_people"));
        ds->Open();
        ASSERT_TRUE(ds->Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    }
    a.Edit();
    a.FieldByName(QStringLiteral("age"))->SetAsInteger(40);
    // The server's age is now 40 while b still holds the 31 it read on opening.
    a.Post();
    // Stays empty when Delete throws nothing, so the comparison after the block fails in that case
    // as well.
    QString refused;
    try {
        b.Delete();
    } catch (const EDatabaseError& e) {
        refused = e.Message();
    }
    EXPECT_EQ(refused, u"Запись изменена или удалена другим пользователем");
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1 AND age = 40")), 1);
    // A delete of the row as it stands goes through.
    b.Refresh();
    // After the refresh b has the age of 40 in hand, and the row is located again before the
    // delete.
    ASSERT_TRUE(b.Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    b.Delete();
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1")), 0);
}

// A query whose statement changes data runs once for its opening, whichever way it is opened.
TEST_P(EngineBehaviour, AStatementRunsOncePerOpening)
{
    // The key is computed as MAX(id) + 1, so a second run would not fail on a duplicate but would
    // quietly add another row named Next. That makes the count of 1 a real test.
    TLinkedDataset* q =
        query(own(QStringLiteral("INSERT INTO kelvo_people (id, name, age) SELECT MAX(id) + 1, 'Next', 1 FROM "
                                 "kelvo_people")));
    // No row set comes from an INSERT, so inst may be null here and is not asserted; only the
    // effect on the table is counted.
    std::unique_ptr<TDataSet> inst(q->OpenLinkedDataSet(nullptr, false));
    inst.reset();
    EXPECT_EQ(countWhere(sql, QStringLiteral("name = 'Next'")), 1) << q->ErrorText.toStdString();
    TSqlDataSet ds;
    ds.SetConnection(sql);
    // The statement picks the smallest id at the moment it runs, so each further run would delete
    // another row.
    ds.SetSQL(own(QStringLiteral("DELETE FROM kelvo_people WHERE id = (SELECT MIN(id) FROM kelvo_people)")));
    try {
        // Asking for the field definitions, making the fields and opening are three steps, and
        // each might be tempted to run the text to learn its columns.
        ds.UpdateFieldDefs();
        ds.CreateFields();
        ds.Open();
    } catch (const EDatabaseError&) {
        // a statement without rows need not open; it must not run again
    }
    ds.Close();
    // The insert left ids 1 to 4. One run of the delete removes 1 and leaves three rows; a second
    // would have removed 2 as well.
    EXPECT_EQ(countWhere(sql, QStringLiteral("1 = 1")), 3);
    EXPECT_EQ(countWhere(sql, QStringLiteral("id = 1")), 0);
}

// Tables whose names hold a quote (and other characters SQL gives meaning to) open editable,
// and an edit reaches them.
TEST_P(EngineBehaviour, TablesNamedWithQuotesAreEdited)
{
    // The first name holds a double quote, the character that ends a quoted identifier. The second
    // adds Cyrillic letters of mixed case, a semicolon and spaces.
    for (const QString& base : {QStringLiteral("kelvo_quo\"te"), QStringLiteral("kelvo_Та;бл \"q\" x")}) {
        SCOPED_TRACE(base.toStdString());
        // The process id is added by hand, since own knows only its two stems.
        const QString name = base + QStringLiteral("_%1").arg(QCoreApplication::applicationPid());
        // The test's statements need the quoted form, whereas the dataset below is given the bare
        // name and has to quote it itself in its reading and its update.
        const QString quoted = sql->QuoteIdentifier(name, false);
        sql->Execute(QStringLiteral("DROP TABLE IF EXISTS ") + quoted);
        sql->Execute(QStringLiteral("CREATE TABLE ") + quoted + QStringLiteral(" (id INTEGER PRIMARY KEY, v INTEGER)"));
        sql->Execute(QStringLiteral("INSERT INTO ") + quoted + QStringLiteral(" VALUES (1, 1)"));
        {
            // The dataset lives in a block of its own, so it is gone before the table is checked
            // and dropped.
            TSqlDataSet ds;
            ds.SetConnection(sql);
            ds.TableName = name;
            ds.Open();
            EXPECT_TRUE(ds.CanModify());
            ds.Edit();
            ds.FieldByName(QStringLiteral("v"))->SetAsInteger(2);
            ds.Post();
        }
        QSqlQuery q(sql->Database());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT v FROM ") + quoted) && q.next());
        EXPECT_EQ(q.value(0).toInt(), 2);
        // Ends the open SELECT, as it could keep the table from being dropped.
        q.finish();
        sql->Execute(QStringLiteral("DROP TABLE ") + quoted);
    }
}

// The smallest list of documents a browser can search: it holds the one document it was given. The
// pointer is borrowed, so the document has to outlive the list.
class OneDocumentList : public TDatabaseInterfaceList {
public:
    explicit OneDocumentList(TDatabaseInterface* doc) : doc_(doc) {}
    std::vector<TDatabaseInterface*> GetInterfaces() const override { return {doc_}; }

private:
    TDatabaseInterface* doc_;
};

// Joins the name and the age of one row as name/age, for instance Anna/31, so that a single
// comparison covers both columns. A missing row or a failed statement gives a question mark.
QString nameOf(TSqlConnection* sql, int id)
{
    QSqlQuery q(sql->Database());
    if (!q.exec(own(QStringLiteral("SELECT name, age FROM kelvo_people WHERE id = %1")).arg(id)) || !q.next())
        return QStringLiteral("?");
    return q.value(0).toString() + u'/' + q.value(1).toString();
}

// The grid's drop-down and lookup lists and the rows of the list style store what they offer.
TEST_P(EngineBehaviour, ListsOfTheGridAndTheListStyleWriteTheirValuesBack)
{
    // The lookup column names its document by this identifier, so it needs one before the column's
    // settings are copied from it below.
    doc.Id = CreateGUID();
    TLinkedDataset* t = table(own(QStringLiteral("kelvo_people")));
    std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    TDataSource source;
    source.SetDataSet(inst.get());
    OneDocumentList list(&doc);
    TBrowser browser;
    browser.resize(600, 300);
    // Set before Rebuild: the lookup column finds its document, then the database and the dataset,
    // through this list.
    browser.DatabaseInterfaces = &list;
    browser.SetDataSource(&source);
    // Adds one column description. FieldView chooses how the column is edited, so the same helper
    // serves the grid here and the list style further down.
    auto add = [&](const char* name, TBrowserFieldView view) {
        TBrowserItem* item = browser.Items().Add();
        item->FieldName = QString::fromLatin1(name);
        item->FieldView = view;
        return item;
    };
    TBrowserItem* name = add("name", fvDropDownList);
    // Item i of this list is shown, and value i of the next one is stored. The third pair differs
    // and has a quote and a semicolon in it, so storing the caption, or breaking the statement,
    // would show.
    name->SetRadioItems({QStringLiteral("Anna K."), QStringLiteral("Boris L."), QStringLiteral("Vera ' M.")});
    name->SetRadioValues({QStringLiteral("Anna"), QStringLiteral("Boris"), QStringLiteral("Vera ' ;")});
    // Ages picked from the people themselves: the list shows names, the field takes ids.
    TBrowserItem* age = add("age", fvLookupList);
    // The lookup is described by identifiers (document, database, dataset) and two fields: id is
    // what gets stored, name is what the list shows.
    age->LookupInterfaceID = doc.Id;
    age->LookupDatabaseID = db->Id;
    age->LookupDatasetID = t->ID;
    age->LookupKeyField = QStringLiteral("id");
    age->LookupListField = QStringLiteral("name");
    browser.Rebuild();
    TBrowserGrid* grid = browser.Grid();
    ASSERT_NE(grid, nullptr);
    ASSERT_EQ(grid->ColumnCount(), 2);
    // The lookup counts as active only after its three identifiers have been resolved, so this
    // check separates a wrong reference from a failure in choosing.
    ASSERT_TRUE(grid->Columns(1)->LookupActive());
    EXPECT_EQ(grid->DropDownItems(0),
              (QStringList{QStringLiteral("Anna K."), QStringLiteral("Boris L."), QStringLiteral("Vera ' M.")}));
    ASSERT_TRUE(inst->Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    // Closes the drop-down of column 0 on its third line, index 2, which stores the value Vera ' ;
    // and not the caption Vera ' M.
    grid->CloseUp(0, 2);
    // This is the dataset that feeds the list and not inst: moving in it must leave the edited row
    // where it is.
    TDataSet* people = grid->Columns(1)->LookupDataSource()->DataSet();
    people->SetRecNo(2);
    // The id is read from the list's row and not assumed, because the order of the list is not
    // fixed by this test.
    const int picked = people->FieldByName(QStringLiteral("id"))->AsInteger();
    grid->CloseUp(1, 1);
    inst->Post();
    EXPECT_EQ(nameOf(sql, 1), QStringLiteral("Vera ' ;/%1").arg(picked));

    // The list style: a choice row stores its value, a number row its number; AutoPost posts.
    browser.Items().Clear();
    add("name", fvDropDownList)->SetRadioItems({QStringLiteral("Anna K."), QStringLiteral("Boris L.")});
    // The items were cleared, so the values have to be given again; item 0 is the name column
    // added just before.
    browser.Items().GetItem(0)->SetRadioValues({QStringLiteral("Anna"), QStringLiteral("Boris")});
    add("age", fvInteger);
    browser.Style = bsList;
    browser.Rebuild();
    TDBPropertyTree* tree = browser.Tree();
    ASSERT_NE(tree, nullptr);
    // With AutoPost each change made in the tree is posted at once, so the record is back in
    // browsing state after every change.
    tree->AutoPost = true;
    ASSERT_TRUE(inst->Locate(QStringLiteral("id"), TVariant(int32_t(3)), 0));
    auto* choice = dynamic_cast<TPropertyIntCombo*>(tree->Properties().Items(0));
    ASSERT_NE(choice, nullptr);
    choice->SetItemIndex(1);
    tree->DoPropertyChange(choice, false);
    EXPECT_EQ(inst->State(), TDataSetState::dsBrowse);
    auto* number = dynamic_cast<TPropertyInteger*>(tree->Properties().Items(1));
    ASSERT_NE(number, nullptr);
    number->SetValue(70);
    tree->DoPropertyChange(number, false);
    // The two changes were posted one after the other, and the second has left the name written by
    // the first in place.
    EXPECT_EQ(nameOf(sql, 3), u"Boris/70");
    // Without AutoPost the record waits for the navigator's post.
    tree->AutoPost = false;
    number = dynamic_cast<TPropertyInteger*>(tree->Properties().Items(1));
    ASSERT_NE(number, nullptr);
    number->SetValue(71);
    tree->DoPropertyChange(number, false);
    // The change has reached the dataset, which is in edit state, but not the server: the row
    // there still reads 70 until the navigator posts.
    EXPECT_EQ(inst->State(), TDataSetState::dsEdit);
    EXPECT_EQ(nameOf(sql, 3), u"Boris/70");
    TDBNavigator nav;
    nav.SetDataSource(&source);
    nav.BtnClick(nbPost);
    EXPECT_EQ(nameOf(sql, 3), u"Boris/71");
}

// A table without a key is edited through the row identity the server gives, which no field
// shows; rows that are equal in every column stay apart.
TEST_P(EngineBehaviour, TablesWithoutAKeyAreEditedByTheRowIdentityOfTheServer)
{
    const QString name = own(QStringLiteral("kelvo_people_loose"));
    sql->Execute(QStringLiteral("DROP TABLE IF EXISTS ") + name);
    sql->Execute(QStringLiteral("CREATE TABLE %1 (name VARCHAR(40), age INTEGER)").arg(name));
    // Works as countWhere does, but on this test's own table; -1 marks a statement that failed.
    const auto count = [&](const QString& where) {
        QSqlQuery q(sql->Database());
        if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(name, where)) || !q.next())
            return -1;
        return q.value(0).toInt();
    };
    // The text has a computed column between two real ones and no key. The edits below have to
    // reach the right columns without anything in the result to identify a row by.
    const QString text = QStringLiteral("SELECT name, age + 0 AS later, age FROM %1 WHERE age > 0").arg(name);
    // The table item and the live queries go through the same steps, so the loop covers a whole
    // table as well as statements.
    std::vector<TLinkedDataset*> sources{table(name)};
    for (TLinkedDataset* live : liveResults(db, text))
        sources.push_back(live);
    for (TLinkedDataset* d : sources) {
        SCOPED_TRACE(d->ClassType().ClassName.toStdString());
        sql->Execute(QStringLiteral("DELETE FROM ") + name);
        // Each source starts from the same three rows. The two Annas are equal in every column, so
        // only an identity given by the server can tell them apart.
        sql->Execute(
            QStringLiteral("INSERT INTO %1 (name, age) VALUES ('Anna', 31), ('Anna', 31), ('Boris', 45)").arg(name));
        std::unique_ptr<TDataSet> inst(d->OpenLinkedDataSet(nullptr, false));
        ASSERT_NE(inst, nullptr) << d->ErrorText.toStdString();
        QStringList fields;
        inst->GetFieldNames(fields);
        // The identity column is read along with the rows under this name, but must not appear
        // among the fields a user sees.
        EXPECT_FALSE(fields.contains(QStringLiteral("kelvo_row_identity"), Qt::CaseInsensitive))
            << fields.join(u',').toStdString();
        // An ODBC driver that reports no row identity leaves the rows read-only.
        if (sql->DriverName == u"QODBC" && sql->RowIdentity(name).isEmpty()) {
            // Without an identity the rows cannot be told apart, so refusing the edit is the
            // expected result: an update by values alone would change both Annas.
            EXPECT_FALSE(inst->CanModify());
            try {
                inst->Edit();
                ADD_FAILURE() << "edited";
            } catch (const EDatabaseError& e) {
                EXPECT_EQ(e.Message(), u"Невозможно изменить набор данных только для чтения");
            }
            continue;
        }
        ASSERT_TRUE(inst->CanModify());
        // Twice the same row: PostgreSQL moves a row on each update.
        ASSERT_TRUE(inst->Locate(QStringLiteral("name"), TVariant(QStringLiteral("Boris")), 0));
        // After the first post the row has a new place on PostgreSQL. The second edit works only
        // if the dataset took over the new identity with the first.
        for (int a : {46, 47}) {
            inst->Edit();
            inst->FieldByName(QStringLiteral("age"))->SetAsInteger(a);
            inst->Post();
        }
        EXPECT_EQ(count(QStringLiteral("name = 'Boris' AND age = 47")), 1);
        inst->First();
        inst->Edit();
        inst->FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("Anya ' ;"));
        inst->Post();
        // There were two equal rows and one was renamed, so exactly one Anna remains. Zero would
        // mean that the update had matched both.
        EXPECT_EQ(count(QStringLiteral("name = 'Anna'")), 1);
        inst->Append();
        inst->FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("Dana"));
        inst->FieldByName(QStringLiteral("age"))->SetAsInteger(5);
        inst->Post();
        // Edits the row just appended without reading the table again, so its identity must have
        // been learned from the insert.
        inst->Edit();
        inst->FieldByName(QStringLiteral("age"))->SetAsInteger(6);
        inst->Post();
        EXPECT_EQ(count(QStringLiteral("name = 'Dana' AND age = 6")), 1);
        ASSERT_TRUE(inst->Locate(QStringLiteral("name"), TVariant(QStringLiteral("Anna")), 0));
        inst->Delete();
        // The last Anna is deleted; the renamed row stays, as it is no longer equal to her.
        EXPECT_EQ(count(QStringLiteral("name = 'Anna'")), 0);
        // Three rows, one added and one deleted, give three, so no statement touched more rows
        // than its own.
        EXPECT_EQ(count(QStringLiteral("1 = 1")), 3);
    }
    sql->Execute(QStringLiteral("DROP TABLE ") + name);
}

// More rows than one reading hands over: a query reads them as they are needed, and
// searching, counting, the last row and edits made before the rest is read all stay right.
TEST_P(EngineBehaviour, ManyRowsAreReadAsNeededAndEditsStayRight)
{
    // Large enough that the first reading cannot be all of it; the test below expects less than
    // half after opening.
    constexpr int kRows = 2000;
    // The numbers run from 4 to 2000 and the three people are already there, so the table has
    // exactly 2000 rows and row i is named n followed by i.
    sql->Execute(own(QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM s WHERE i < %1) "
                                    "INSERT INTO kelvo_people (id, name, age) SELECT i, 'n' || i, i % 90 FROM s")
                         .arg(kRows)));
    // The first of the live results is enough here. The ORDER BY id makes record number and id
    // agree, which the later checks use.
    TLinkedDataset* qd =
        liveResults(db, own(QStringLiteral("SELECT id, name, age FROM kelvo_people ORDER BY id"))).front();
    const auto open = [&] {
        std::unique_ptr<TDataSet> inst(qd->OpenLinkedDataSet(nullptr, false));
        EXPECT_NE(inst, nullptr) << qd->ErrorText.toStdString();
        return inst;
    };
    std::unique_ptr<TDataSet> inst = open();
    ASSERT_NE(inst, nullptr);
    // Rows are still waiting on the server, and the count offered for display covers only what has
    // been read so far.
    EXPECT_TRUE(inst->RowsPending());
    EXPECT_LT(inst->DisplayRowCount(), kRows / 2);
    // These pointers belong to the opened instance and must not be used once it is replaced
    // further down.
    TField* id = inst->FieldByName(QStringLiteral("id"));
    TField* name = inst->FieldByName(QStringLiteral("name"));
    // Row 1500 has not been read yet, so the search has to go on reading until it finds it instead
    // of reporting that it does not exist.
    ASSERT_TRUE(inst->Locate(QStringLiteral("id"), TVariant(int32_t(1500)), 0));
    EXPECT_EQ(name->AsString(), u"n1500");

    // A new row posted while rows remain unread is neither lost nor read a second time.
    inst->First();
    inst->Insert();
    // The key 2001 comes last in the query's order, in the part still unread. Reading on after the
    // post could meet the row a second time.
    id->SetAsInteger(kRows + 1);
    name->SetAsString(QStringLiteral("last"));
    inst->Post();
    // Asking for the count makes the rest be read: 2000 rows and the new one.
    EXPECT_EQ(inst->RecordCount(), kRows + 1);
    // Counts how often the new key is met in a full walk; the record count alone would not show a
    // double that hides a lost row.
    int copies = 0;
    for (inst->First(); !inst->Eof(); inst->Next())
        copies += id->AsInteger() == kRows + 1 ? 1 : 0;
    EXPECT_EQ(copies, 1);

    inst = open();
    ASSERT_NE(inst, nullptr);
    // The assignment above opened a new instance and then released the old one, so the field is
    // fetched again.
    id = inst->FieldByName(QStringLiteral("id"));
    // The order is by id, so record 20 is the row with id 20. It is edited while most of the rows
    // are still unread.
    inst->SetRecNo(20);
    inst->Edit();
    inst->FieldByName(QStringLiteral("age"))->SetAsInteger(99);
    inst->Post();
    inst->Last();
    // Going to the last row reads the rest. The row with key 2001 was stored by the first
    // instance, so it is the last here too, and its record number equals the total.
    EXPECT_EQ(id->AsInteger(), kRows + 1);
    EXPECT_EQ(inst->RecNo(), kRows + 1);
    // The ages generated are remainders of 90 and so at most 89, and no person has 99, so the
    // edited row is the only match. It was read early and must have kept its new value through the
    // reading that followed.
    inst->SetFilter(QStringLiteral("age = 99"));
    inst->SetFiltered(true);
    EXPECT_EQ(inst->RecordCount(), 1);
    EXPECT_EQ(id->AsInteger(), 20);
    inst.reset();
    EXPECT_EQ(countWhere(sql, QStringLiteral("age = 99")), 1);
}

// An opening asks the server for the result's description once, not once to make the fields
// and again to open; a change between the two is still seen.
TEST_P(EngineBehaviour, AnOpeningDescribesTheResultOnce)
{
    TLinkedDataset* q = query(own(QStringLiteral("SELECT id, name FROM kelvo_people ORDER BY id")));
    for (int round = 0; round < 2; ++round) {
        // The counter belongs to the connection and only rises, so each check takes its difference
        // over one opening.
        const int before = sql->DescriptionsAsked();
        std::unique_ptr<TDataSet> inst(q->OpenLinkedDataSet(nullptr, false));
        ASSERT_NE(inst, nullptr) << q->ErrorText.toStdString();
        EXPECT_EQ(sql->DescriptionsAsked() - before, 1) << "round " << round;
        EXPECT_EQ(inst->FieldByName(QStringLiteral("name"))->AsString(), u"Anna");
    }

    TSqlDataSet ds;
    ds.SetConnection(sql);
    ds.TableName = own(QStringLiteral("kelvo_people"));
    // Describes the result before it is opened: three fields, id, name and age. The opening may
    // use this description again only if the table is still the same.
    ds.UpdateFieldDefs();
    EXPECT_EQ(ds.FieldDefs.size(), 3u);
    sql->Execute(own(QStringLiteral("ALTER TABLE kelvo_people ADD COLUMN note VARCHAR(10)")));
    // The column was added after the description was made. Using the old one without checking
    // would give three fields and lose note.
    ds.Open();
    EXPECT_EQ(ds.FieldDefs.size(), 4u);
    EXPECT_NE(ds.FindField(QStringLiteral("note")), nullptr);
    ds.Close();
    // Reopening describes again: the description is used up by the opening it was made for.
    const int before = sql->DescriptionsAsked();
    // Nothing changed since the opening before, and still one description is asked for, since each
    // is used for a single opening.
    ds.Open();
    EXPECT_EQ(sql->DescriptionsAsked() - before, 1);
}

// PostgreSQL's rows read with its client library hold the values its Qt driver gives, of the
// same types, and a refusal reads the same. The driver's reading is the reference: a date bound
// as a value (which the client library leaves to the driver) makes the driver read the rows.
TEST_P(EngineBehaviour, PostgresRowsReadDirectlyAreTheDriversValues)
{
    if (sql->DriverName != u"QPSQL")
        GTEST_SKIP() << "the client library is PostgreSQL's";
    // One expression to read by both routes. Bound is kept apart from Bind because an empty
    // QVariant is itself a value worth binding, as null, so its absence cannot be read from Bind.
    struct Case {
        const char* Expr;
        QVariant Bind = {};
        bool Bound = false;
    };
    const Case cases[] = {
        {"CAST(-7 AS smallint)"},
        {"2147483647"},
        {"CAST(-9000000000 AS bigint)"},
        {"CAST(9000000000 AS bigint)"},
        {"CAST(0.1 AS real)"},
        {"CAST(1e300 AS double precision)"},
        {"CAST(4.9e-324 AS double precision)"},
        {"CAST('NaN' AS double precision)"},
        {"CAST('-Infinity' AS double precision)"},
        {"CAST('123.4500' AS numeric)"},
        {"CAST('NaN' AS numeric)"},
        {"CAST('1e400' AS numeric)"},
        {"CAST('-1e-400' AS numeric)"},
        {"true"},
        {"false"},
        {"CAST(NULL AS integer)"},
        {"CAST(NULL AS double precision)"},
        {"CAST(NULL AS text)"},
        {"''"},
        {"'Привет, мир ✓ 𝔸'"},
        {"CAST('ab' AS char(4))"},
        {"CAST('550e8400-e29b-41d4-a716-446655440000' AS uuid)"},
        {"CAST(26 AS oid)"},
        {"CAST('2024-02-29' AS date)"},
        {"CAST('0044-03-15 BC' AS date)"},
        {"CAST('infinity' AS date)"},
        {"CAST('23:59:58.123456' AS time)"},
        {"CAST('07:08:09+03:30' AS timetz)"},
        {"CAST('2024-02-29 13:14:15.5' AS timestamp)"},
        {"CAST('2024-02-29 13:14:15.5+02' AS timestamptz)"},
        {"CAST('-infinity' AS timestamp)"},
        {"CAST(NULL AS date)"},
        {"CAST(E'\\\\x00ff41' AS bytea)"},
        {"CAST('' AS bytea)"},
        {"CAST(:p AS integer)", QVariant(-12), true},
        {"CAST(:p AS bigint)", QVariant(qlonglong(1) << 40), true},
        {"CAST(:p AS double precision)", QVariant(0.30000000000000004), true},
        {"CAST(:p AS double precision)", QVariant(-2.5e-310), true},
        {"CAST(:p AS text)", QVariant(QStringLiteral("it's ?, \"quoted\"")), true},
        {"CAST(:p AS text)", QVariant(QString()), true},
        {"CAST(:p AS text)", QVariant(QStringLiteral("")), true},
        {"CAST(:p AS integer) + 1", QVariant(), true},
        {"'?' || CAST(:p AS text)", QVariant(QStringLiteral("x")), true},
    };
    // Reads one expression as the field v, by the client library or by the driver. The added
    // condition on the date is always true and changes only the route, not the result.
    const auto read = [&](const Case& c, bool direct) {
        TSqlDataSet ds;
        ds.SetConnection(sql);
        ds.SetSQL(QStringLiteral("SELECT %1 AS v%2")
                      .arg(QLatin1String(c.Expr), direct ? u"" : u" WHERE CAST(:day AS date) IS NOT NULL"));
        if (c.Bound)
            ds.Params.ParamByName(QStringLiteral("p")).Value = c.Bind;
        if (!direct)
            ds.Params.ParamByName(QStringLiteral("day")).Value = QDate(2000, 1, 1);
        const int before = sql->DirectOpenings();
        ds.Open();
        // Proves that the route asked for was really taken. Otherwise both readings could go
        // through the driver and agree without testing anything.
        EXPECT_EQ(sql->DirectOpenings() - before, direct ? 1 : 0) << c.Expr;
        return ds.FieldByName(QStringLiteral("v"))->Value();
    };
    for (const Case& c : cases) {
        const QVariant expected = read(c, false);
        const QVariant got = read(c, true);
        // Type and null state are compared besides the value, because two variants of different
        // types can compare equal after a conversion.
        EXPECT_EQ(got.typeId(), expected.typeId()) << c.Expr;
        EXPECT_EQ(got.isNull(), expected.isNull()) << c.Expr;
        // NaN is not equal to itself, so a plain comparison would fail even when both routes are
        // right.
        if (expected.typeId() == QMetaType::Double && std::isnan(expected.toDouble()))
            EXPECT_TRUE(std::isnan(got.toDouble())) << c.Expr;
        else
            EXPECT_EQ(got, expected) << c.Expr << ": " << got.toString().toStdString() << " against "
                                     << expected.toString().toStdString();
    }

    // Refusals by the rows (the description, reading none, passes), with and without values,
    // say what the driver says running the same text.
    const std::pair<const char*, QVariant> refused[] = {
        {"SELECT 1 / (id - CAST(:p AS integer)) AS v FROM kelvo_people ORDER BY id", QVariant(2)},
        {"SELECT CAST(name AS integer) AS v FROM kelvo_people", QVariant()},
        {"SELECT 1 / (id - 3) AS v FROM kelvo_people", QVariant()},
    };
    // Each text fails on a row and not when it is prepared. With the value 2 the first gives 1 /
    // (1 - 2) = -1 for id 1 and then divides by zero at id 2.
    for (const auto& [text, bind] : refused) {
        const QString command = own(QString::fromLatin1(text));
        // An invalid variant means that the text has no parameter, so no value may be passed along
        // with it.
        const std::vector<QVariant> binds = bind.isValid() ? std::vector<QVariant>{bind} : std::vector<QVariant>{};
        QString words[2];
        try {
            // Run takes question marks by position where the dataset takes names, so :p is
            // replaced here. The message it throws is the reference for the dataset's.
            sql->Run(QString(command).replace(QStringLiteral(":p"), QStringLiteral("?")), binds);
            ADD_FAILURE() << text << " was not refused";
        } catch (const EDatabaseError& e) {
            words[0] = e.Message();
        }
        TSqlDataSet ds;
        ds.SetConnection(sql);
        ds.SetSQL(command);
        if (bind.isValid())
            ds.Params.ParamByName(QStringLiteral("p")).Value = bind;
        // The description reads no rows and so has to succeed. This leaves the opening below as
        // the only place where the refusal can arise.
        ds.UpdateFieldDefs();
        const int before = sql->DirectOpenings();
        try {
            ds.Open();
            ADD_FAILURE() << text << " was not refused";
        } catch (const EDatabaseError& e) {
            words[1] = e.Message();
        }
        // The opening counts as a direct one although it failed, which shows that the message was
        // made by the direct route and not by falling back to the driver.
        EXPECT_EQ(sql->DirectOpenings() - before, 1) << text;
        EXPECT_EQ(words[1], words[0]) << text;
        EXPECT_FALSE(words[1].isEmpty()) << text;
        // A refused statement must leave the connection usable, as the next text of the loop runs
        // on it.
        EXPECT_TRUE(sql->Connected()) << text;
    }
}

// Rows fetched for reading hold their values as the engine's reader gave them; rows fetched
// under a filter hold QVariants from the start. Every typed reading, and what an edit and a
// cancel leave, answers the same either way: values, types and refusals.
TEST_P(EngineBehaviour, TypedReadingsOfAFetchedRowDoNotDependOnHowItIsHeld)
{
    // The columns cover an integer, a large integer, a number with a fraction, a flag, a text of
    // digits, a null and an empty text. Nine columns, with the table's key among them, so the
    // result can be edited as well.
    QString select = own(QStringLiteral(
        "SELECT id, name, age, CAST(age AS BIGINT) * 1000000000 AS big, age + 0.5 AS half, age < 10 AS young, "
        "CAST(age AS VARCHAR(10)) AS digits, CAST(NULL AS INTEGER) AS missing, '' AS empty FROM kelvo_people "
        "ORDER BY id"));
    // Each reading of each field of each row, with its type or its refusal.
    const auto readings = [&](bool filtered) {
        TSqlDataSet ds;
        ds.SetConnection(sql);
        ds.SetSQL(select);
        if (filtered) {
            // The filter accepts every row, so both runs see the same rows; it is there only to
            // have them held in the other form.
            ds.OnFilterRecord = [](TDataSet*, bool& accept) { accept = true; };
            ds.SetFiltered(true);
        }
        const int before = sql->DirectOpenings();
        ds.Open();
        // SQLite's and PostgreSQL's own readers hand the rows over (ODBC's come through Qt).
        EXPECT_EQ(sql->DirectOpenings() - before, sql->DriverName == u"QSQLITE" || sql->DriverName == u"QPSQL");
        QStringList out;
        // Adds one line with the field, the reading and its result. A refusal is written down as
        // text like any other answer, so the two runs are compared in what they refuse too.
        const auto note = [&out](TField* f, const char* how, const auto& read) {
            QString text = f->FieldName() + u'.' + QLatin1String(how) + u' ';
            try {
                text += read();
            } catch (const EDatabaseError& e) {
                text += QStringLiteral("refused: ") + e.Message();
            }
            out << text;
        };
        for (ds.First(); !ds.Eof(); ds.Next())
            for (int i = 0; i < ds.FieldCount(); ++i) {
                TField* f = ds.Fields(i);
                note(f, "Value", [f] {
                    // The name of the type is part of the line, so an integer held as a text would
                    // show although both print alike. A variant without a type has no name, hence
                    // the replacement.
                    const QVariant v = f->Value();
                    return QString::fromLatin1(v.typeName() ? v.typeName() : "none") + u' ' + v.toString();
                });
                note(f, "IsNull", [f] { return QString::number(f->IsNull()); });
                note(f, "AsString", [f] { return f->AsString(); });
                note(f, "AsInteger", [f] { return QString::number(f->AsInteger()); });
                note(f, "AsLargeInt", [f] { return QString::number(f->AsLargeInt()); });
                // Seventeen significant digits are enough to tell any two doubles apart.
                note(f, "AsFloat", [f] { return QString::number(f->AsFloat(), 'g', 17); });
                note(f, "AsBoolean", [f] { return QString::number(f->AsBoolean()); });
                note(f, "DisplayText", [f] { return f->DisplayText(); });
            }
        // An edit cancelled and one posted leave the row reading as the server holds it.
        ds.First();
        // The edit is cancelled, and the line written after it must show Anna again, together with
        // a column that was not touched.
        ds.Edit();
        ds.FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("Zoya"));
        ds.Cancel();
        out << ds.FieldByName(QStringLiteral("name"))->AsString() + u' '
                   + ds.FieldByName(QStringLiteral("big"))->AsString();
        ds.Last();
        // The name is changed and then changed back, so the table is as before when the next run
        // reads it. The digits column, which no edit can reach, has to keep its value both times.
        for (const QString& name : {QStringLiteral("Zoya"), QStringLiteral("Vera")}) {
            ds.Edit();
            ds.FieldByName(QStringLiteral("name"))->SetAsString(name);
            ds.Post();
            out << ds.FieldByName(QStringLiteral("name"))->AsString() + u' '
                       + ds.FieldByName(QStringLiteral("digits"))->AsString();
        }
        // Moves from the last row to the one before it, whose values were not edited, to see that
        // the posts left its neighbours alone.
        ds.Prior();
        out << ds.FieldByName(QStringLiteral("young"))->AsString() + u' '
                   + ds.FieldByName(QStringLiteral("empty"))->AsString();
        return out;
    };
    const QStringList plain = readings(false);
    const QStringList filtered = readings(true);
    ASSERT_EQ(plain.size(), filtered.size());
    // Three rows of nine fields with eight readings each give 216 lines, and four come from the
    // edits: one after the cancel, two after the posts and one from the row before.
    ASSERT_EQ(plain.size(), 3 * 9 * 8 + 4);
    for (qsizetype i = 0; i < plain.size(); ++i)
        EXPECT_EQ(plain[i].toStdString(), filtered[i].toStdString());
    // Without a column the driver converts (a flag, a date), PostgreSQL's rows are lent to the
    // cache whole and each value read from the result when asked for: the same again.
    select = own(QStringLiteral(
        "SELECT id, name, age, CAST(age AS BIGINT) * 1000000000 AS big, age + 0.5 AS half, "
        "CAST(age < 10 AS INTEGER) AS young, CAST(age AS VARCHAR(10)) AS digits, CAST(NULL AS INTEGER) AS missing, "
        "'' AS empty FROM kelvo_people ORDER BY id"));
    // The flag is now cast to an integer, so on PostgreSQL no column is left that the driver has
    // to convert. The readings are compared only with each other, as the column young now has
    // another type.
    const QStringList lent = readings(false);
    const QStringList lentFiltered = readings(true);
    ASSERT_EQ(lent.size(), lentFiltered.size());
    ASSERT_EQ(lent.size(), 3 * 9 * 8 + 4);
    for (qsizetype i = 0; i < lent.size(); ++i)
        EXPECT_EQ(lent[i].toStdString(), lentFiltered[i].toStdString());

    // An empty text is as empty (not null) where no text of its rows has a byte.
    const auto emptyIsNull = [&](bool filtered) {
        TSqlDataSet ds;
        ds.SetConnection(sql);
        ds.SetSQL(QStringLiteral("SELECT '' AS e"));
        if (filtered) {
            ds.OnFilterRecord = [](TDataSet*, bool& accept) { accept = true; };
            ds.SetFiltered(true);
        }
        ds.Open();
        const TField* e = ds.FieldByName(QStringLiteral("e"));
        return std::pair(e->Value().toString().isNull(), e->AsString().isNull());
    };
    EXPECT_EQ(emptyIsNull(false), emptyIsNull(true));
}

// A PostgreSQL session closed with the connection is reset and taken up by the next connecting
// with the same parameters: the same server process, none of the old session's state.
TEST_P(EngineBehaviour, AClosedPostgresSessionIsResetAndTakenUpAgain)
{
    if (sql->DriverName != u"QPSQL")
        GTEST_SKIP() << "sessions are kept only for PostgreSQL's own driver";
    // SetUp had the connection kept open. With this off and the connection closed, it comes up
    // with each opened instance and goes down with the last one, as the two GetConnected checks
    // below show.
    db->KeepConnection = false;
    db->SetConnected(false);
    TLinkedDataset* q = query(own(QStringLiteral("SELECT id, name FROM kelvo_people ORDER BY id")));
    // Collects the settings changed within the session itself, in a fixed order, into one text. An
    // old session that was not reset would bring DateStyle and the application name into it.
    const QString settingsSql =
        QStringLiteral("SELECT string_agg(name || '=' || setting, ',' ORDER BY name) FROM pg_settings "
                       "WHERE source = 'session'");
    // Gives the first value of the first row, or an invalid variant when there is none.
    auto scalar = [&](const QString& text) {
        QSqlQuery r = sql->Run(text);
        return r.next() ? r.value(0) : QVariant();
    };
    QVariant pid, settings;
    // Round 0 records the server process and its settings. The later rounds must find the same
    // process with the same settings, which means that the session was both kept and cleaned.
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<TDataSet> inst(q->OpenLinkedDataSet(nullptr, false));
        ASSERT_NE(inst, nullptr) << q->ErrorText.toStdString();
        ASSERT_TRUE(db->GetConnected());
        if (round == 0) {
            pid = scalar(QStringLiteral("SELECT pg_backend_pid()"));
            settings = scalar(settingsSql);
        } else {
            EXPECT_EQ(scalar(QStringLiteral("SELECT pg_backend_pid()")), pid) << "round " << round;
            EXPECT_EQ(scalar(settingsSql), settings) << "round " << round;
            // The temporary table made in the round before has to be gone. If it were still there,
            // creating it again below would fail as well.
            EXPECT_EQ(scalar(QStringLiteral("SELECT to_regclass('pg_temp.kelvo_scratch') IS NULL")).toBool(), true);
        }
        // State a session keeps until it ends.
        sql->Execute(QStringLiteral("CREATE TEMP TABLE kelvo_scratch (x INTEGER)"));
        // The settings, the temporary table and the lock are three kinds of state that PostgreSQL
        // ties to the session, so a reset has to deal with each of them.
        sql->Execute(QStringLiteral("SET application_name = 'kelvo round'"));
        sql->Execute(QStringLiteral("SET DateStyle = 'German'"));
        scalar(QStringLiteral("SELECT pg_advisory_lock(4242)"));
        EXPECT_EQ(inst->FieldByName(QStringLiteral("name"))->AsString(), u"Anna");
        // Releasing the only instance closes the connection. The server process stays behind,
        // waiting for the next round.
        inst.reset();
        EXPECT_FALSE(db->GetConnected());
        // Done in the middle round, so that round 2 also shows the reuse still working after
        // another connection has been there.
        if (round == 1) {
            // Another connection sees the lock released while the session waits.
            TSqlConnection other;
            // The parameters are copied one by one; a session may be taken up again only when all
            // of them are the same.
            other.DriverName = sql->DriverName;
            other.DatabaseName = sql->DatabaseName;
            other.HostName = sql->HostName;
            other.Port = sql->Port;
            other.UserName = sql->UserName;
            other.Password = sql->Password;
            other.Open();
            QSqlQuery r = other.Run(QStringLiteral("SELECT pg_try_advisory_lock(4242)"));
            ASSERT_TRUE(r.next());
            EXPECT_TRUE(r.value(0).toBool());
            // The lock is given back before this connection closes, so it cannot stand in the way
            // of the same lock in the last round.
            other.Run(QStringLiteral("SELECT pg_advisory_unlock(4242)"));
            // Other parameters make a new session: a user the server does not know fails.
            other.Close();
            // Only the user name differs. A waiting session that was opened under the right name
            // must not answer for the wrong one, so the attempt has to reach the server and fail
            // there.
            other.UserName += QStringLiteral("_unknown");
            EXPECT_THROW(other.Open(), EDatabaseError);
            EXPECT_FALSE(other.Connected());
        }
    }
}

// One run of the whole suite for each engine of the table, with the engine's name as the last part
// of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, EngineBehaviour, ::testing::ValuesIn(engines()),
                         [](const ::testing::TestParamInfo<EngineCase>& info) { return std::string(info.param.Name); });

// Finds an engine of the shared table for the tests that pick their engines by name. The
// comparison goes through string_view, since comparing two const char pointers would compare
// addresses. A misspelled name throws instead of passing as an engine that is not offered.
const EngineCase& engineNamed(const char* name)
{
    for (const EngineCase& c : engines())
        if (std::string_view(c.Name) == name)
            return c;
    throw std::logic_error(name);
}

// Runs body for each named engine the machine offers, with a document and a folder of its own;
// answers why the others are missing.
using EngineBody = std::function<void(const EngineCase&, TDatabaseInterface&, const testsupport::TempDir&)>;
// The reasons are collected and returned so that the caller can skip after all engines have been
// tried, not before. Folder and document are made anew for each engine, so nothing carries over
// from one to the next.
QStringList forEngines(std::initializer_list<const char*> names, const EngineBody& body)
{
    ensureRegistered();
    QStringList missing;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const EngineCase& engine = engineNamed(name);
        if (const QString why = engine.Missing(); !why.isEmpty()) {
            missing << why;
            continue;
        }
        testsupport::TempDir dir;
        TDatabaseInterface doc;
        // An ASSERT that fails inside the body leaves only the body; the loop goes on with the
        // next engine.
        body(engine, doc, dir);
    }
    return missing;
}

TEST(EngineProcedures, ParametersComeFromTheServerAndBindByNameOrTheEngineSaysNo)
{
    ensureRegistered();
    QStringList missing;
    // PostgreSQL natively and over ODBC have procedures, SQLite has none. All three go through the
    // alias class, so the difference comes from the engine alone.
    for (const char* name : {"PostgresAlias", "OdbcPostgresAlias", "SqliteAlias"}) {
        SCOPED_TRACE(name);
        const EngineCase& engine = engineNamed(name);
        if (const QString why = engine.Missing(); !why.isEmpty()) {
            missing << why;
            continue;
        }
        testsupport::TempDir dir;
        TDatabaseInterface doc;
        TLinkedDatabase* db = engine.Make(doc, dir);
        db->KeepConnection = true;
        db->Connect();
        auto* conn = static_cast<TSqlConnection*>(db->Connection());
        auto* proc = new TLinkedBDEStoredProc(db, db->Items());
        // Decided by the dialect and not by the engine's name. An engine without procedures has to
        // refuse the opening with a message of its own, and the round ends there.
        if (conn->Dialect() != TSqlDialect::PostgreSQL) {
            proc->SetProcedureName(QStringLiteral("kelvo_tagged"));
            EXPECT_EQ(proc->OpenLinkedDataSet(nullptr, false), nullptr);
            EXPECT_EQ(proc->ErrorText, u"Хранимые процедуры этой базой данных не поддерживаются");
            continue;
        }
        // The function takes two inputs and returns a table with one column. CREATE OR REPLACE
        // lets it run again on a server that has the function from an earlier run.
        conn->Execute(
            QStringLiteral("CREATE OR REPLACE FUNCTION kelvo_tagged(minage integer, tag text) RETURNS TABLE(n text) "
                           "AS $$ SELECT tag || ':' || minage::text $$ LANGUAGE sql"));
        // The name is given with a number after a semicolon, which is not part of the function's
        // name on the server. Setting it fills the parameter list from the server.
        proc->SetProcedureName(QStringLiteral("kelvo_tagged;1"));
        // Two inputs, minage and tag, and the returned column n as an output.
        ASSERT_EQ(proc->Params.Count(), 3);
        EXPECT_EQ(proc->Params.GroupCaption(0), u"Параметр 0 входной");
        EXPECT_EQ(proc->Params.GroupCaption(2), u"Параметр 2 выходной");
        // The stored order is reversed before the values are set. Passing them by position would
        // put the text t where an integer is expected; by name the function joins t and 5 to t:5.
        std::swap(proc->Params.Items[0], proc->Params.Items[1]);
        proc->Params.Find(QStringLiteral("tag"))->Value = TVariant(QStringLiteral("t"));
        proc->Params.Find(QStringLiteral("minage"))->Value = TVariant(int32_t(5));
        std::unique_ptr<TDataSet> inst(proc->OpenLinkedDataSet(nullptr, false));
        ASSERT_NE(inst, nullptr) << proc->ErrorText.toStdString();
        EXPECT_EQ(inst->FieldByName(QStringLiteral("n"))->AsString(), u"t:5");
    }
    // The skip comes after the available engines have run, so it only reports what was left out. A
    // failure recorded earlier still makes the test fail.
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.join(QStringLiteral(", ")).toStdString();
}

TEST(EngineLocking, AnEditLocksTheRowAgainstOtherConnectionsUntilPosted)
{
    ensureRegistered();
    QStringList missing;
    for (const char* name : {"PostgresProvider", "OdbcPostgresProvider", "SqliteProvider", "OdbcSqlite"}) {
        SCOPED_TRACE(name);
        const EngineCase& engine = engineNamed(name);
        if (const QString why = engine.Missing(); !why.isEmpty()) {
            missing << why;
            continue;
        }
        testsupport::TempDir dir;
        TDatabaseInterface doc;
        // Declared after the folder and the document and so destroyed before them: the instances
        // are gone by the time the document is taken down, also when an ASSERT ends the test
        // early.
        std::vector<std::unique_ptr<TDataSet>> instances;
        for (int i = 0; i < 2; ++i) {
            // Made twice over the same folder or server, which gives two connections to the same
            // table. Two instances on one connection would not keep each other out.
            TLinkedDatabase* db = engine.Make(doc, dir);
            db->KeepConnection = true;
            db->Connect();
            // Only the first connection creates the table. The second finds it, with its row, when
            // it opens.
            if (i == 0) {
                auto* c = static_cast<TSqlConnection*>(db->Connection());
                c->Execute(own(QStringLiteral("DROP TABLE IF EXISTS kelvo_locked")));
                c->Execute(own(QStringLiteral("CREATE TABLE kelvo_locked (id INTEGER PRIMARY KEY, v INTEGER)")));
                c->Execute(own(QStringLiteral("INSERT INTO kelvo_locked VALUES (1, 1)")));
            }
            auto* t = new TLinkedADOTable(db, db->Items());
            t->TableName = own(QStringLiteral("kelvo_locked"));
            // With this lock type the row is taken when the edit begins and not when it is posted;
            // the refused Edit of b further down depends on it.
            t->LockType = 2;
            instances.emplace_back(t->OpenLinkedDataSet(nullptr, false));
            ASSERT_NE(instances.back(), nullptr) << t->ErrorText.toStdString();
        }
        TDataSet& a = *instances[0];
        TDataSet& b = *instances[1];
        a.Edit();
        try {
            // The refusal has to come from Edit itself, before the second user has typed anything.
            b.Edit();
            ADD_FAILURE() << "both edit";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Message(), u"Запись заблокирована другим пользователем");
        }
        a.FieldByName(QStringLiteral("v"))->SetAsInteger(2);
        // Posting ends the edit and gives the lock back, which the next Edit of b confirms.
        a.Post();
        b.Edit(); // free again
        b.Cancel();
        // b still has the row as it was opened, with the value 1; only reading it again brings the
        // posted 2.
        b.Refresh();
        EXPECT_EQ(b.FieldByName(QStringLiteral("v"))->AsInteger(), 2);
        // Both instances are closed before the table is dropped, as an open reading could hold the
        // table.
        a.Close();
        b.Close();
        // The instance is closed but still knows its connection, which is used for the last
        // statement.
        static_cast<TSqlDataSet&>(a).Connection()->Execute(own(QStringLiteral("DROP TABLE kelvo_locked")));
    }
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.join(QStringLiteral(", ")).toStdString();
}

// Held changes the server refuses (a duplicate key): nothing is applied, the connection stays,
// a retry says the same, and cancelling shows the server's rows again.
TEST(EngineApply, ARefusedApplyKeepsTheConnectionAndCancelRestoresTheRows)
{
    // These engines reach the same two databases natively and through ODBC, where a failed
    // statement inside a transaction is reported in different ways.
    const auto names = {"PostgresProvider", "PostgresAlias", "OdbcPostgresProvider", "SqliteProvider", "OdbcSqlite"};
    const QStringList missing =
        forEngines(names, [](const EngineCase& engine, TDatabaseInterface& doc, const testsupport::TempDir& dir) {
            TLinkedDatabase* db = engine.Make(doc, dir);
            db->KeepConnection = true;
            db->Connect();
            auto* c = static_cast<TSqlConnection*>(db->Connection());
            c->Execute(own(QStringLiteral("DROP TABLE IF EXISTS kelvo_locked")));
            c->Execute(own(QStringLiteral("CREATE TABLE kelvo_locked (id INTEGER PRIMARY KEY, v VARCHAR(10))")));
            c->Execute(own(QStringLiteral("INSERT INTO kelvo_locked VALUES (1, 'a')")));
            TSqlDataSet ds;
            ds.SetConnection(c);
            ds.TableName = own(QStringLiteral("kelvo_locked"));
            // Without this the second Post below would already be refused by the server; held,
            // both rows are accepted and the refusal comes when they are applied.
            ds.CachedUpdates = true;
            ds.Open();
            // The order matters: 2 is free and would be accepted, then 1 meets the stored key. If
            // the batch were not undone as a whole, row 2 would be left in the table.
            for (const int id : {2, 1}) {
                ds.Append();
                ds.FieldByName(QStringLiteral("id"))->SetAsInteger(id);
                ds.FieldByName(QStringLiteral("v"))->SetAsString(QStringLiteral("new"));
                ds.Post();
            }
            // The second attempt shows that the first left everything as it was: the held changes
            // are still there and the connection is not stuck in a failed transaction.
            for (int attempt = 0; attempt < 2; ++attempt) {
                QString refused;
                try {
                    ds.ApplyUpdates();
                } catch (const EDatabaseError& e) {
                    refused = e.Message();
                }
                EXPECT_FALSE(refused.isEmpty()) << attempt;
                // The message must be about the refusal itself. A text saying that there is no
                // connection would mean that the connection had been given up on the way.
                EXPECT_FALSE(refused.contains(QStringLiteral("Нет подключения"))) << refused.toStdString();
                EXPECT_TRUE(c->Connected()) << attempt;
                EXPECT_TRUE(ds.UpdatesPending());
            }
            QSqlQuery q(c->Database());
            ASSERT_TRUE(q.exec(own(QStringLiteral("SELECT COUNT(*) FROM kelvo_locked"))) && q.next());
            // Only the row from the start may be there; two rows would mean that the row with key
            // 2 got through.
            EXPECT_EQ(q.value(0).toInt(), 1) << "nothing of the batch is applied";
            q.finish();
            ds.CancelUpdates();
            EXPECT_FALSE(ds.UpdatesPending());
            // The two held rows are dropped, so the dataset shows the one row of the server again.
            EXPECT_EQ(ds.RecordCount(), 1);
            ds.Close();
            c->Execute(own(QStringLiteral("DROP TABLE kelvo_locked")));
        });
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.join(QStringLiteral(", ")).toStdString();
}

// A plain post waits a while for a row another session holds, then says the row is locked;
// once it is free the post goes through.
TEST(EngineLocking, APostBehindAHeldRowWaitsBoundedThenSaysItIsLocked)
{
    const auto names = {"PostgresProvider", "OdbcPostgresProvider"};
    const QStringList missing =
        forEngines(names, [](const EngineCase& engine, TDatabaseInterface& doc, const testsupport::TempDir& dir) {
            // connections[0] belongs to the dataset and connections[1] plays the other session
            // that holds the row.
            std::vector<TSqlConnection*> connections;
            for (int i = 0; i < 2; ++i) {
                TLinkedDatabase* db = engine.Make(doc, dir);
                db->KeepConnection = true;
                db->Connect();
                connections.push_back(static_cast<TSqlConnection*>(db->Connection()));
            }
            TSqlConnection* c = connections[0];
            c->Execute(own(QStringLiteral("DROP TABLE IF EXISTS kelvo_locked")));
            c->Execute(own(QStringLiteral("CREATE TABLE kelvo_locked (id INTEGER PRIMARY KEY, v INTEGER)")));
            c->Execute(own(QStringLiteral("INSERT INTO kelvo_locked VALUES (1, 1)")));
            TSqlDataSet ds;
            ds.SetConnection(c);
            ds.TableName = own(QStringLiteral("kelvo_locked"));
            ds.Open();
            QSqlDatabase holder = connections[1]->Database();
            // The lock taken by FOR UPDATE lasts as long as its transaction, so one is opened
            // first; otherwise the lock would end with the statement.
            ASSERT_TRUE(holder.transaction());
            QSqlQuery hold(holder);
            ASSERT_TRUE(hold.exec(own(QStringLiteral("SELECT v FROM kelvo_locked WHERE id = 1 FOR UPDATE"))));
            // Edit takes no lock here and so succeeds although the row is held. The conflict shows
            // only when the post wants to write.
            ds.Edit();
            ds.FieldByName(QStringLiteral("v"))->SetAsInteger(2);
            QString refused;
            try {
                ds.Post();
            } catch (const EDatabaseError& e) {
                refused = e.Message();
            }
            EXPECT_EQ(refused, u"Запись заблокирована другим пользователем");
            // Giving up the wait must not cost the connection: the post is tried again on it
            // below.
            EXPECT_TRUE(c->Connected());
            // The query is ended and the transaction rolled back, which frees the row without
            // changing it.
            hold.finish();
            ASSERT_TRUE(holder.rollback());
            // No second Edit is needed: after a refused post the dataset is still in edit state
            // and keeps the typed value 2.
            ds.Post();
            QSqlQuery q(c->Database());
            ASSERT_TRUE(q.exec(own(QStringLiteral("SELECT v FROM kelvo_locked WHERE id = 1"))) && q.next());
            EXPECT_EQ(q.value(0).toInt(), 2);
            q.finish();
            ds.Close();
            c->Execute(own(QStringLiteral("DROP TABLE kelvo_locked")));
        });
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.join(QStringLiteral(", ")).toStdString();
}

TEST_P(EngineBehaviour, AnExclusiveTableKeepsOthersOutAndTheirTimeoutEndsTheWait)
{
    // The same document and folder give a second connection to the fixture's data. For the file
    // engines this relies on Make leaving an existing file as it is.
    TLinkedDatabase* second = GetParam().Make(doc, dir);
    second->KeepConnection = true;
    second->Connect();
    auto* other = static_cast<TSqlConnection*>(second->Connection());
    const QString name = own(QStringLiteral("kelvo_people"));
    TSqlDataSet mine, theirs;
    mine.SetConnection(sql);
    mine.TableName = name;
    mine.Exclusive = true;
    mine.Open();
    theirs.SetConnection(other);
    theirs.TableName = name;
    // Both sides ask for the table alone. The first has it, so the second must be told so by name
    // instead of waiting for ever.
    theirs.Exclusive = true;
    try {
        theirs.Open();
        ADD_FAILURE() << "opened twice";
    } catch (const EDatabaseError& e) {
        // Only the beginning of the message is fixed, with the table's name in it; what may follow
        // is left to the engine.
        EXPECT_TRUE(
            e.Message().startsWith(QStringLiteral("Таблица ") + name + QStringLiteral(" занята другим пользователем")))
            << e.Message().toStdString();
    }
    // A reader waits no longer than its timeout.
    theirs.Exclusive = false;
    // Without wanting the table for itself the second dataset is an ordinary reader, and it still
    // cannot pass the holder. The limit of 1 makes the opening end with an error.
    theirs.CommandTimeout = 1;
    EXPECT_THROW(theirs.Open(), EDatabaseError);
    EXPECT_FALSE(theirs.Active());
    // Edits of the holder stay; closing lets the others in.
    ASSERT_TRUE(mine.Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    mine.Edit();
    mine.FieldByName(QStringLiteral("age"))->SetAsInteger(32);
    mine.Post();
    // Closing the dataset is what gives the table up, while the connection sql stays open.
    mine.Close();
    theirs.Open();
    ASSERT_TRUE(theirs.Locate(QStringLiteral("id"), TVariant(int32_t(1)), 0));
    // The reader sees 32, so the edit posted while the table was held was really stored and not
    // undone by the closing.
    EXPECT_EQ(theirs.FieldByName(QStringLiteral("age"))->AsInteger(), 32);
    theirs.Close();
}

// --- Without a server ------------------------------------------------------------------------

TEST(LiveQueries, OneTableAndTheColumnsItShows)
{
    // Columns maps the name shown in the result to the column of the table; All is set when a star
    // takes in every column, in which case the map may stay empty.
    struct Case {
        const char* Sql;
        const char* Table; // empty: not editable
        QHash<QString, QString> Columns;
        bool All;
    };
    // In the third text c leads to b and d to the quoted column D e, while lower(a) is computed
    // and so left out of the map. The column y.a names no table of the query and is left out too.
    // JOIN inside a comment or a quoted text must not count as a join.
    const Case cases[] = {
        {"SELECT * FROM t WHERE a = :a ORDER BY b;", "t", {}, true},
        {"select x.*, a + 1 AS n from s.t x", "s.t", {}, true},
        {"SELECT a, b AS c, \"D e\" d, x.f, lower(a) w FROM t x LIMIT 3",
         "t",
         {{QStringLiteral("a"), QStringLiteral("a")},
          {QStringLiteral("c"), QStringLiteral("b")},
          {QStringLiteral("d"), QStringLiteral("D e")},
          {QStringLiteral("f"), QStringLiteral("f")}},
         false},
        {"SELECT y.a FROM t x", "t", {}, false},
        {"SELECT a FROM t -- JOIN u\n WHERE b = 'JOIN'", "t", {{QStringLiteral("a"), QStringLiteral("a")}}, false},
        {"SELECT a FROM t JOIN u ON 1 = 1", "", {}, false},
        {"SELECT a FROM t, u", "", {}, false},
        {"SELECT a FROM t LEFT JOIN u ON 1 = 1", "", {}, false},
        {"SELECT DISTINCT a FROM t", "", {}, false},
        {"SELECT count(*) FROM t", "", {}, false},
        {"SELECT a FROM t GROUP BY a", "", {}, false},
        {"SELECT a FROM t UNION SELECT a FROM u", "", {}, false},
        {"SELECT a FROM (SELECT a FROM t) s", "", {}, false},
        {"SELECT a FROM t; DELETE FROM t", "", {}, false},
        {"UPDATE t SET a = 1", "", {}, false},
        {"SELECT 'open FROM t", "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        const auto live = LiveQuerySource(QString::fromLatin1(c.Sql));
        // An empty Table marks a text that cannot be edited, so the result must have a value
        // exactly when the expected name is not empty.
        ASSERT_EQ(live.has_value(), *c.Table != 0);
        if (!live)
            continue;
        EXPECT_EQ(live->Table, QString::fromLatin1(c.Table));
        EXPECT_EQ(live->Columns, c.Columns);
        EXPECT_EQ(live->AllColumns, c.All);
    }
}

TEST(ConnectionStrings, ParseAsTheGrammarSays)
{
    using Pairs = std::vector<std::pair<QString, QString>>;
    const std::vector<std::pair<QString, Pairs>> cases = {
        {QStringLiteral("Provider=SQLite; Data Source = a.db ;"),
         {{QStringLiteral("Provider"), QStringLiteral("SQLite")},
          {QStringLiteral("Data Source"), QStringLiteral("a.db")}}},
        {QStringLiteral("A=\"x;y\";B='it''s'"),
         {{QStringLiteral("A"), QStringLiteral("x;y")}, {QStringLiteral("B"), QStringLiteral("it's")}}},
        {QStringLiteral("Driver={A;B}}c} ;X=1"),
         {{QStringLiteral("Driver"), QStringLiteral("{A;B}}c}")}, {QStringLiteral("X"), QStringLiteral("1")}}},
        {QStringLiteral("Key==Eq=v"), {{QStringLiteral("Key=Eq"), QStringLiteral("v")}}},
        {QStringLiteral(";;A=;"), {{QStringLiteral("A"), QString()}}},
        {QString(), {}},
    };
    // Quoting marks are taken off and a doubled one becomes single, but braces stay in the value,
    // since they belong to the ODBC form. A doubled equals sign belongs to the key, so Key==Eq=v
    // gives the key Key=Eq. Empty parts between semicolons are passed over, while A= gives an
    // empty value.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ParseConnectionString(text), expected) << text.toStdString();
    // Each text breaks one rule: a quote left open, text after a closing quote, a part without an
    // equals sign, an empty key and a brace left open. Parsing throws and returns no partial list.
    for (const char* bad : {"A=\"open", "A=\"x\"y", "lonely", "=v", "D={open"})
        EXPECT_THROW(ParseConnectionString(QString::fromLatin1(bad)), EDatabaseError) << bad;
}

TEST(ConnectionStrings, ProvidersWithoutAnEngineFailClearly)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=x.mdb", "Microsoft.Jet.OLEDB.4.0"},
        {"File Name=c:\\a.udl", "c:\\a.udl"},
        {"Data Source=x", "поставщик"},
    };
    // The second text is what the message has to mention, so that a user learns which provider or
    // file was not usable; the last case has no provider at all and is told that one is wanted.
    for (const auto& [text, expected] : cases) {
        TConnectionStringConnection c;
        c.ConnectionString = QString::fromLatin1(text);
        try {
            c.Open();
            ADD_FAILURE() << text;
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.Message().contains(QString::fromUtf8(expected))) << e.Message().toStdString();
        }
    }
    TConnectionStringConnection odbc;
    // The provider is given with a version number at its end and must still be recognised. Only
    // the driver is resolved here, so the source x need not exist.
    odbc.ConnectionString = QStringLiteral("Provider=MSDASQL.1;DSN=x");
    EXPECT_EQ(odbc.ResolvedDriver(), u"QODBC");
}

TEST(ConnectionStrings, DataLinkFilesGiveTheirConnectionString)
{
    testsupport::TempDir dir;
    const QString db = dir.file(QStringLiteral("linked.db"));
    {
        // The database is made in a block of its own, so its connection is gone before the link
        // file leads a second one to the same file.
        TSqlConnection c;
        c.DatabaseName = db;
        c.Open();
        c.Execute(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
    }
    // Writes the text in the given encoding with a byte order mark in front, which lets the reader
    // tell UTF-16 of either order and UTF-8 apart.
    const auto write = [&](const char* name, const QString& text, QStringConverter::Encoding encoding) {
        const QString file = dir.file(QString::fromLatin1(name));
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        QStringEncoder encoder(encoding, QStringConverter::Flag::WriteBom);
        f.write(encoder.encode(text));
        return file;
    };
    const QString good = write("good.udl",
                               QStringLiteral("[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
                                              "Provider=SQLite;Data Source=\"%1\"\r\n")
                                   .arg(db),
                               QStringConverter::Utf16LE);
    // The section's heading and the comment line are left out, and the line that remains is
    // returned with its quotes as they stand.
    EXPECT_EQ(ReadDataLinkFile(good), QStringLiteral("Provider=SQLite;Data Source=\"%1\"").arg(db));
    TConnectionStringConnection c;
    c.ConnectionString = QStringLiteral("File Name=\"%1\"").arg(good);
    // The driver is found through the file: the connection string itself names no provider, only
    // the link file does.
    EXPECT_EQ(c.ResolvedDriver(), u"QSQLITE");
    c.Open();
    EXPECT_TRUE(c.TableNames().contains(QStringLiteral("t")));
    c.Close();

    // This file leads to another link file and not to a provider. It is refused although the
    // second file is a good one.
    const QString nested =
        write("nested.udl", QStringLiteral("[oledb]\nFile Name=%1\n").arg(good), QStringConverter::Utf8);
    // The provider stands under another heading and the right section has only a comment, so the
    // file counts as having no connection string.
    const QString empty =
        write("empty.udl", QStringLiteral("[other]\nProvider=SQLite\n[oledb]\n; nothing\n"), QStringConverter::Utf16BE);
    // A link to a link, a file without a string and a file that does not exist all fail with the
    // same beginning, which names the file at fault.
    for (const QString& bad : {nested, empty, dir.file(QStringLiteral("missing.udl"))}) {
        TConnectionStringConnection b;
        b.ConnectionString = QStringLiteral("File Name=") + bad;
        try {
            b.Open();
            ADD_FAILURE() << bad.toStdString();
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Файл описания соединения '") + bad + u'\''))
                << e.Message().toStdString();
        }
    }
}

TEST(ParamLines, SplitKeepsQuotedSemicolonsAndJoinRestores)
{
    QStringList lines;
    // The semicolon inside the quotes does not end a line, and the quotes stay in it. That is why
    // joining the lines gives back the same text.
    SplitParams(lines, QStringLiteral("A=1;B=\"x;y\";C=3"));
    EXPECT_EQ(lines, (QStringList{QStringLiteral("A=1"), QStringLiteral("B=\"x;y\""), QStringLiteral("C=3")}));
    EXPECT_EQ(JoinParams(lines), u"A=1;B=\"x;y\";C=3");
    // An empty text empties the list; the three lines from before must not remain.
    SplitParams(lines, QString());
    EXPECT_TRUE(lines.isEmpty());
}

TEST(ItemNames, DisplayNameRule)
{
    // A name all in capitals is lowered after its first letter, one in small letters gets a
    // capital, and one of mixed case is left as typed. Digits and signs do not count, so a_1
    // becomes A_1.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"CUSTOMERS", "Customers"}, {"orders.db", "Orders.db"}, {"MixedCase", "MixedCase"}, {"", ""}, {"a_1", "A_1"}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(DatabaseItemDisplayName(QString::fromLatin1(in)), QString::fromLatin1(out));
}

class EngineClasses : public ::testing::Test {
protected:
    void SetUp() override { ensureRegistered(); }
    // A document opens SQLite databases that exist: an empty one, named in the folder.
    QString emptyDatabase(const char* name)
    {
        // Makes the file if it is absent and returns the parameter line that names it. The line
        // holds only the name, so the settings also need a PATH line with this folder.
        EXPECT_TRUE(QFile(dir.file(QString::fromLatin1(name))).open(QIODevice::WriteOnly | QIODevice::Append));
        return QStringLiteral("DATABASE NAME=") + QString::fromLatin1(name);
    }
    // The folder is declared before the document, so it is removed after the document has been
    // destroyed.
    testsupport::TempDir dir;
    TDatabaseInterface doc;
};

// A dBASE table written by shapelib itself: text, integer, decimal, logical and date fields.
QString writeDbf(const QString& file, bool withMemo = false)
{
    // The file is made by shapelib alone, so the tests compare our reading with a table our own
    // code had no part in writing. The handle is closed before any dataset opens the file.
    DBFHandle h = DBFCreateEx(QFile::encodeName(file).constData(), "UTF-8");
    DBFAddField(h, "NAME", FTString, 12, 0);
    DBFAddField(h, "AGE", FTInteger, 4, 0);
    DBFAddField(h, "HEIGHT", FTDouble, 8, 2);
    // The logical and date fields are added by their native type letters, and so is the memo field
    // below, with the widths that the format gives them.
    DBFAddNativeFieldType(h, "MEMBER", 'L', 1, 0);
    DBFAddNativeFieldType(h, "BORN", 'D', 8, 0);
    if (withMemo)
        DBFAddNativeFieldType(h, "NOTES", 'M', 10, 0);
    const char* names[] = {"Анна", "Boris"};
    for (int r = 0; r < 2; ++r) {
        DBFWriteStringAttribute(h, r, 0, names[r]);
        // The ages are 31 and 31 + 14 = 45.
        DBFWriteIntegerAttribute(h, r, 1, 31 + r * 14);
        // Written as raw characters, padded on the left to the field's width of 8, so the bytes in
        // the file are known exactly.
        DBFWriteAttributeDirectly(h, r, 2, const_cast<char*>(r ? "    1.80" : "    1.65"));
        DBFWriteLogicalAttribute(h, r, 3, r ? 'F' : 'T');
        DBFWriteAttributeDirectly(h, r, 4, const_cast<char*>(r ? "19791231" : "19930215"));
    }
    DBFClose(h);
    return file;
}

TEST_F(EngineClasses, DBaseTablesReadWriteAndDeleteThroughTheAliasClasses)
{
    writeDbf(dir.file(QStringLiteral("people.dbf")));
    auto* db = new TLinkedBDEDatabase(&doc);
    db->SetDriverName(QStringLiteral("DBASE"));
    db->SetParams({QStringLiteral("PATH=") + dir.path()});
    db->Connect();
    // Status 1 is the state of an established connection. For this driver the database is simply
    // the folder in PATH.
    ASSERT_EQ(db->Status, 1) << db->ErrorText.toStdString();
    EXPECT_EQ(db->BDE()->GetTableNames(false), QStringList{QStringLiteral("people.dbf")});
    auto* t = new TLinkedBDETable(db, db->Items());
    t->TableName = QStringLiteral("people.dbf");
    std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    ASSERT_EQ(inst->RecordCount(), 2);
    // Each field type of the file has to arrive as its own field type: the logical field as a
    // boolean and the decimal one as a float, not as texts.
    const std::vector<std::pair<const char*, TFieldType>> types = {
        {"NAME", ftString}, {"AGE", ftInteger}, {"HEIGHT", ftFloat}, {"MEMBER", ftBoolean}, {"BORN", ftDate}};
    for (const auto& [name, type] : types)
        EXPECT_EQ(inst->FieldByName(QString::fromLatin1(name))->DataType(), type) << name;
    EXPECT_EQ(inst->FieldByName(QStringLiteral("NAME"))->AsString(), u"Анна");
    EXPECT_EQ(inst->FieldByName(QStringLiteral("HEIGHT"))->AsFloat(), 1.65);
    EXPECT_TRUE(inst->FieldByName(QStringLiteral("MEMBER"))->AsBoolean());
    EXPECT_EQ(inst->FieldByName(QStringLiteral("BORN"))->Value().toDate(), QDate(1993, 2, 15));

    inst->Edit();
    inst->FieldByName(QStringLiteral("AGE"))->SetAsInteger(32);
    inst->FieldByName(QStringLiteral("HEIGHT"))->SetAsFloat(1.7);
    inst->Post();
    inst->Append();
    inst->FieldByName(QStringLiteral("NAME"))->SetAsString(QStringLiteral("Вера"));
    inst->FieldByName(QStringLiteral("AGE"))->SetAsInteger(7);
    inst->Post();
    inst->First();
    // From the first row to the second, Boris, who is then deleted.
    inst->Next();
    EXPECT_EQ(inst->FieldByName(QStringLiteral("NAME"))->AsString(), u"Boris");
    inst->Delete();
    // A value wider than its field is refused, not cut.
    inst->Edit();
    // Six digits do not fit the field's width of 4. The post has to throw, and Cancel leaves the
    // row as it was.
    inst->FieldByName(QStringLiteral("AGE"))->SetAsInteger(123456);
    EXPECT_THROW(inst->Post(), EDatabaseError);
    inst->Cancel();
    inst.reset();

    // The instance is gone, and the file is now read with shapelib itself to see what was really
    // written.
    DBFHandle h = DBFOpen(QFile::encodeName(dir.file(QStringLiteral("people.dbf"))).constData(), "rb");
    ASSERT_NE(h, nullptr);
    // Two rows from the start and one appended. The deleted one is still counted, because a dBASE
    // deletion only marks the record, which the check of record 1 confirms.
    ASSERT_EQ(DBFGetRecordCount(h), 3);
    EXPECT_EQ(DBFReadIntegerAttribute(h, 0, 1), 32);
    // The field has two decimals, so 1.7 is stored as 1.70, padded to the width; the padding is
    // trimmed for the comparison.
    EXPECT_EQ(QByteArray(DBFReadStringAttribute(h, 0, 2)).trimmed(), "1.70");
    EXPECT_TRUE(DBFIsRecordDeleted(h, 1));
    EXPECT_EQ(QString::fromUtf8(DBFReadStringAttribute(h, 2, 0)).trimmed(), u"Вера");
    // The date of the appended row was never set and must be stored as null and not as some
    // default date.
    EXPECT_TRUE(DBFIsAttributeNULL(h, 2, 4));
    DBFClose(h);

    // A memo field whose memo file is missing is refused, naming the file.
    writeDbf(dir.file(QStringLiteral("notes.dbf")), true);
    // writeDbf declared the memo field but made no memo file beside the table, so opening has to
    // fail instead of showing empty notes.
    auto* notes = new TLinkedBDETable(db, db->Items());
    notes->TableName = QStringLiteral("notes.dbf");
    EXPECT_EQ(notes->OpenLinkedDataSet(nullptr, false), nullptr);
    EXPECT_TRUE(notes->ErrorText.contains(QStringLiteral("notes.dbt"))) << notes->ErrorText.toStdString();
}

TEST_F(EngineClasses, ParadoxTablesReadAndWriteThroughTheAliasClasses)
{
    const QString file = dir.file(QStringLiteral("towns.db"));
    {
        pxdoc_t* px = PX_new();
        // pxlib frees the field list with the document: it is allocated through it.
        auto* fields = static_cast<pxfield_t*>(px->malloc(px, 3 * sizeof(pxfield_t), "fields"));
        const std::tuple<const char*, char, int> defs[] = {
            {"Name", pxfAlpha, 10}, {"Size", pxfLong, 4}, {"Founded", pxfDate, 4}};
        // Each field name is copied into memory of the document's own allocator, one character
        // longer than its length for the closing zero, because the document frees it later.
        for (int i = 0; i < 3; ++i) {
            const auto& [name, type, len] = defs[i];
            fields[i].px_fname = static_cast<char*>(px->malloc(px, std::strlen(name) + 1, "name"));
            std::strcpy(fields[i].px_fname, name);
            fields[i].px_ftype = type;
            fields[i].px_flen = len;
            fields[i].px_fdc = 0;
        }
        ASSERT_EQ(PX_create_file(px, fields, 3, QFile::encodeName(file).constData(), pxfFileTypNonIndexDB), 0);
        // The record is one block of 10 + 4 + 4 = 18 bytes, so the name starts at 0, the size at
        // 10 and the date at 14. The lengths passed below have to agree with the field
        // definitions.
        char record[18] = {};
        PX_put_data_alpha(px, record, 10, const_cast<char*>("Omsk"));
        PX_put_data_long(px, record + 10, 4, 1100000);
        PX_put_data_long(px, record + 14, 4, PX_GregorianToSdn(1716, 5, 18) - 1721425);
        PX_put_record(px, record);
        PX_close(px);
        // Closing finishes the file and deleting frees the document with its fields. Both come
        // before the dataset opens the same file.
        PX_delete(px);
    }
    auto* db = new TLinkedBDEDatabase(&doc);
    db->SetDriverName(QStringLiteral("PARADOX"));
    db->SetParams({QStringLiteral("PATH=") + dir.path()});
    auto* t = new TLinkedBDETable(db, db->Items());
    t->TableName = QStringLiteral("towns.db");
    // The database is not connected beforehand: opening the table connects it.
    std::unique_ptr<TDataSet> inst(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    ASSERT_EQ(inst->RecordCount(), 1);
    EXPECT_EQ(inst->FieldByName(QStringLiteral("Name"))->AsString(), u"Omsk");
    EXPECT_EQ(inst->FieldByName(QStringLiteral("Size"))->AsInteger(), 1100000);
    EXPECT_EQ(inst->FieldByName(QStringLiteral("Founded"))->Value().toDate(), QDate(1716, 5, 18));
    inst->Edit();
    inst->FieldByName(QStringLiteral("Size"))->SetAsInteger(1200000);
    inst->Post();
    inst.reset();
    // The table's ReadOnly setting still keeps the file as it is.
    t->ReadOnly = true;
    // Opened again, since the setting is applied on opening. The 1200000 read next also shows that
    // the edit before it reached the file.
    inst.reset(t->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << t->ErrorText.toStdString();
    EXPECT_EQ(inst->FieldByName(QStringLiteral("Size"))->AsInteger(), 1200000);
    try {
        inst->Edit();
        ADD_FAILURE() << "edited";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), u"Невозможно изменить набор данных только для чтения");
    }

    auto* fox = new TLinkedBDEDatabase(&doc);
    fox->SetDriverName(QStringLiteral("FOXPRO"));
    // A driver name that no engine serves leaves the failed state and an ErrorText with the name
    // in it; SetConnected does not throw.
    fox->SetConnected(true);
    EXPECT_EQ(fox->Status, 2);
    EXPECT_TRUE(fox->ErrorText.contains(QStringLiteral("FOXPRO"))) << fox->ErrorText.toStdString();
}

TEST_F(EngineClasses, RemoteClassesKeepSettingsButCannotConnect)
{
    // Works through the registered classes and not the C++ types, so each object is made just as a
    // reader of documents makes it.
    for (const TLinkedDatabaseClass* cls :
         {&LinkedRDSDatabaseClass(), &LinkedDCOMDatabaseClass(), &LinkedOLEnterpriseDatabaseClass(),
          &LinkedSocketDatabaseClass(), &LinkedWebDatabaseClass()}) {
        std::unique_ptr<TLinkedDatabase> db(cls->Create(&doc));
        db->SetConnected(true);
        EXPECT_EQ(db->Status, 2) << cls->ClassName.toStdString();
        EXPECT_TRUE(db->ErrorText.contains(QStringLiteral("не поддерживается"))) << db->ErrorText.toStdString();
    }
    // Setting an RDS server name tries again at once; reading a document does not.
    TLinkedRDSDatabase rds(&doc);
    rds.SetServerName(QStringLiteral("srv"));
    // No connection was asked for, yet the state is that of a failed one: the setter tried it.
    EXPECT_EQ(rds.Status, 2);
    auto ps = CreateMemoryPropertyStream();
    rds.WriteProperties(*ps);
    ps->Rewind();
    TLinkedRDSDatabase back(&doc);
    back.ReadProperties(*ps);
    // The name was read back without an attempt, so a document that uses such a database opens
    // without an error.
    EXPECT_EQ(back.Status, 0);
    EXPECT_EQ(back.ServerName(), u"srv");
}

TEST_F(EngineClasses, WebPasswordIsStoredScrambledAndOlderPlainTextStillReads)
{
    TLinkedWebDatabase web(&doc);
    web.SetPassword(QStringLiteral("s3cret"));
    web.SetURL(QStringLiteral("http://h/x"));
    auto ps = CreateMemoryPropertyStream();
    web.WriteProperties(*ps);
    EXPECT_FALSE(ps->ItemExists(QStringLiteral("Password")));
    // The text is stored in another form under another name. It is not a one-way hash in spite of
    // the name, since the copy below gets the password back from it.
    EXPECT_NE(ps->ReadString(QStringLiteral("PasswordHash"), QString()), u"s3cret");
    ps->Rewind();
    TLinkedWebDatabase back(&doc);
    // A stream of the new form has no Password item, so the value can only come from the scrambled
    // one.
    back.ReadProperties(*ps);
    EXPECT_EQ(back.Password(), u"s3cret");
    EXPECT_EQ(back.URL(), u"http://h/x");

    auto old = CreateMemoryPropertyStream();
    // Builds a stream of the older form by hand, with the password as plain text and nothing else
    // in it. The settings that are missing must not hinder the reading.
    old->WriteString(QStringLiteral("Password"), QStringLiteral("plain"), QString());
    old->Rewind();
    TLinkedWebDatabase older(&doc);
    older.ReadProperties(*old);
    EXPECT_EQ(older.Password(), u"plain");
}

TEST_F(EngineClasses, AliasDatabaseNamesItselfAndKeepsStateOnAnUnchangedSetting)
{
    TLinkedBDEDatabase a(&doc);
    EXPECT_TRUE(a.InternalName().startsWith(QStringLiteral("_BDE_DATABASE_NO_")));
    EXPECT_TRUE(a.InternalName().endsWith(u'_'));
    TLinkedBDEDatabase b(&doc);
    // Two unnamed databases under one document must not share an internal name, as the engine
    // would confuse them.
    EXPECT_NE(a.InternalName(), b.InternalName());
    QString text = QStringLiteral("engine error at ") + a.InternalName();
    // Changes the text in place: the internal name, which means nothing to a user, is replaced by
    // the name shown in the document.
    a.ConnectionFailed(text);
    EXPECT_EQ(text, QStringLiteral("engine error at ") + a.Name());

    // No driver is named, so the empty DriverName set below is no change.
    a.SetParams({QStringLiteral("PATH=") + dir.path(), emptyDatabase("k.db")});
    a.Connect();
    ASSERT_TRUE(a.GetConnected());
    a.SetDriverName(QString()); // unchanged: stays up
    EXPECT_TRUE(a.GetConnected());
    a.SetDirectory(dir.path()); // unchanged too
    EXPECT_TRUE(a.GetConnected());
    // The list is taken as text, extended and set again. The added line is unknown to the engine,
    // and the connection has to come back with the two old lines still in force.
    a.SetParamsText(a.GetParamsText() + QStringLiteral(";EXTRA=1")); // changed while up: reconnects
    EXPECT_TRUE(a.GetConnected());
    EXPECT_EQ(a.Params().size(), 3);
}

TEST_F(EngineClasses, AddedItemsAreNamedByTheDisplayRuleAndTakeTheirFields)
{
    TLinkedBDEDatabase db(&doc);
    db.SetParams({QStringLiteral("PATH=") + dir.path(), emptyDatabase("c.db")});
    db.KeepConnection = true;
    db.Connect();
    auto* c = static_cast<TSqlConnection*>(db.Connection());
    c->Execute(QStringLiteral("CREATE TABLE CUSTOMERS (id INTEGER PRIMARY KEY, name TEXT)"));
    c->Execute(QStringLiteral("CREATE TABLE orders (id INTEGER PRIMARY KEY)"));
    std::vector<QStringList> offered;
    SetDatabaseItemsSelector(
        [&](const std::vector<TDatabaseItemsTab>& tabs, std::vector<std::pair<int, QString>>& chosen) {
            // Stands in for the user: it notes what each tab offers and picks two tables from the
            // first one. Each choice is the tab's index and the name offered there.
            for (const TDatabaseItemsTab& t : tabs)
                offered.push_back(t.Names);
            chosen = {{0, QStringLiteral("CUSTOMERS")}, {0, QStringLiteral("orders")}};
            return true;
        });
    const bool added = db.AddItems(db.Items());
    // The selector refers to local variables of this test, so it is taken away before anything can
    // call it again.
    SetDatabaseItemsSelector({});
    ASSERT_TRUE(added);
    ASSERT_EQ(offered.size(), 4u);
    // The first tab lists the tables under their real names; the display rule is applied only to
    // the items made from them.
    EXPECT_EQ(offered[0], (QStringList{QStringLiteral("CUSTOMERS"), QStringLiteral("orders")}));
    ASSERT_EQ(db.Items()->Count(), 2);
    auto* customers = dynamic_cast<TLinkedBDETable*>(db.Items()->Children(0));
    ASSERT_NE(customers, nullptr);
    // The item is named by the display rule while TableName keeps the server's spelling, which
    // statements need.
    EXPECT_EQ(customers->Name, u"Customers");
    EXPECT_EQ(customers->TableName, u"CUSTOMERS");
    EXPECT_EQ(customers->BrowserItems().GetCount(), 3); // a separator and two fields
    EXPECT_EQ(db.Items()->Children(1)->Name, u"Orders");
    // A cancelled selection adds nothing.
    SetDatabaseItemsSelector(
        [](const std::vector<TDatabaseItemsTab>&, std::vector<std::pair<int, QString>>&) { return false; });
    EXPECT_FALSE(db.AddItems(db.Items()));
    SetDatabaseItemsSelector({});
    // The two items from the first call are still there, and nothing has been added or removed.
    EXPECT_EQ(db.Items()->Count(), 2);
}

TEST_F(EngineClasses, AddingItemsAsksTheSelectionDialogAndShowsAFailure)
{
    TLinkedBDEDatabase db(&doc);
    db.SetParams({QStringLiteral("PATH=") + dir.path(), emptyDatabase("d.db")});
    db.KeepConnection = true;
    db.Connect();
    static_cast<TSqlConnection*>(db.Connection())
        ->Execute(QStringLiteral("CREATE TABLE towns (id INTEGER PRIMARY KEY)"));
    // Without a stand-in the real dialog is asked.
    WhenShown<TDatabaseItemSelectForm>([](TDatabaseItemSelectForm& f) {
        // The callback runs while the dialog is open. It has to be set up before AddItems, because
        // that call returns only after the dialog has closed.
        EXPECT_EQ(f.ListView->count(), 1);
        if (f.ListView->count() > 0)
            f.ListView->item(0)->setSelected(true);
        // Pressing OK ends the dialog with the selected table, and AddItems then makes the item,
        // named by the display rule.
        f.ButtonOk->click();
    });
    ASSERT_TRUE(db.AddItems(db.Items()));
    ASSERT_EQ(db.Items()->Count(), 1);
    EXPECT_EQ(db.Items()->Children(0)->Name, u"Towns");

    // A database that cannot connect: the failure is shown, not thrown, and nothing is added.
    TLinkedBDEDatabase empty(&doc);
    // The folder does not exist, so the connection is bound to fail when AddItems asks for the
    // list of tables.
    empty.SetParams(
        {QStringLiteral("PATH=") + dir.path() + QStringLiteral("/missing/dir"), QStringLiteral("DATABASE NAME=e.db")});
    QStringList shown;
    // Catches the message instead of showing it, since a real box would wait for a user. The
    // former handler is kept and put back right after the call, before the checks.
    const auto previous = SetMessageBoxHandler([&shown](const TMessageBoxRequest& r) {
        shown << r.Text;
        return mrOk;
    });
    // Starts as true, so that the false checked below can only have come from AddItems.
    bool added = true;
    EXPECT_NO_THROW(added = empty.AddItems(empty.Items()));
    SetMessageBoxHandler(previous);
    EXPECT_FALSE(added);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].startsWith(QStringLiteral("Подключение к базе данных не установлено:")))
        << shown[0].toStdString();
}

TEST_F(EngineClasses, LoginWithoutAnswerIsRefusedWithTheDatabaseName)
{
    TLinkedBDEDatabase a(&doc);
    a.SetParams({QStringLiteral("PATH=") + dir.path(), emptyDatabase("k.db")});
    // With this on, each attempt to connect first asks for the login, even for a file database
    // that would need none.
    a.SetLoginPrompt(true);
    // Without a stand-in the login dialog asks; cancelling it refuses the connection.
    WhenShown<TDatabaseLoginForm>([&a](TDatabaseLoginForm& f) {
        // The dialog shows the name of the database in the document, not its internal one.
        EXPECT_EQ(f.EditDatabase->text(), a.Name());
        f.ButtonCancel->click();
    });
    // SetConnected reports the cancelled login through Status and ErrorText and does not throw.
    a.SetConnected(true);
    EXPECT_EQ(a.Status, 2);
    EXPECT_EQ(a.ErrorText, QStringLiteral("Невозможно присоединиться к базе данных '%1'").arg(a.Name()));
    // A second dialog is expected for the second attempt: the refusal is not remembered, and an
    // answer now lets the connection through.
    WhenShown<TDatabaseLoginForm>([](TDatabaseLoginForm& f) {
        f.EditUserName->setText(QStringLiteral("me"));
        f.ButtonOK->click();
    });
    a.Connect();
    EXPECT_TRUE(a.GetConnected());
}

TEST_F(EngineClasses, DatasetSettingsAndParametersSurviveBothFormsOfStorage)
{
    TLinkedBDEDatabase db(&doc);
    auto* q = new TLinkedBDEQuery(&db, db.Items());
    // Setting the text makes the two parameters a and b. Their types and values are then set on
    // the list and have to be stored apart from the text.
    q->SetSQL(QStringLiteral("select * from t where a = :a and b = :b"));
    q->RequestLive = true;
    q->Params.Find(QStringLiteral("b"))->DataType = 3;
    q->Params.Find(QStringLiteral("b"))->Value = TVariant(int32_t(7));
    // This parameter has no direction yet, so the caption ends after the number and a space.
    EXPECT_EQ(q->Params.GroupCaption(0), u"Параметр 0 ");
    auto* proc = new TLinkedADOStoredProc(&db, db.Items());
    proc->SetProcedureName(QStringLiteral("calc;1"));
    // The number after the semicolon is dropped from the name, so later comparisons see the bare
    // name.
    EXPECT_EQ(proc->ProcedureName(), u"calc");
    // The parameter is put in by hand, since there is no server here to ask. The next line must
    // not throw it away, because setting another name would make a new list.
    proc->Params.Items.push_back({QStringLiteral("x"), 3, ptOutput, TVariant(int32_t(1))});
    proc->SetProcedureName(QStringLiteral("CALC")); // same name in another case: keeps the list
    EXPECT_EQ(proc->Params.Count(), 1);
    auto* ado = new TLinkedADODataset(&db, db.Items());
    // A size below one is raised to one and not refused, and the corrected value is what gets
    // stored.
    ado->SetCacheSize(-5);
    EXPECT_EQ(ado->CacheSize(), 1);

    auto ps = CreateMemoryPropertyStream();
    db.WriteProperties(*ps);
    ps->Rewind();
    TLinkedBDEDatabase back(&doc);
    back.ReadProperties(*ps);
    // The items come back in the order in which they were made, which the indexes 0, 1 and 2 below
    // rely on.
    ASSERT_EQ(back.Items()->Count(), 3);
    auto* q2 = dynamic_cast<TLinkedBDEQuery*>(back.Items()->Children(0));
    ASSERT_NE(q2, nullptr);
    EXPECT_TRUE(q2->RequestLive);
    // Reading restores the text and the parameters with it. The list must hold two and not four,
    // so restoring the text may not add to the stored ones.
    ASSERT_EQ(q2->Params.Count(), 2);
    EXPECT_EQ(q2->Params.Find(QStringLiteral("b"))->DataType, 3);
    EXPECT_EQ(q2->Params.Find(QStringLiteral("b"))->Value.ToInteger(), 7);
    auto* p2 = dynamic_cast<TLinkedADOStoredProc*>(back.Items()->Children(1));
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->Params.Count(), 1);
    EXPECT_EQ(dynamic_cast<TLinkedADODataset*>(back.Items()->Children(2))->CacheSize(), 1);
}

// Calls a member the way a script does: first its number by name, then Invoke with that number.
// Failures of either step are recorded with the member's name, and the result is then an empty
// variant or whatever was filled in.
TVariant invoke(IDispatch* d, const char* name, uint16_t flags, std::vector<TVariant> args = {})
{
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(d->GetIDsOfNames(QString::fromLatin1(name), &id), S_OK) << name;
    TVariant result;
    EXPECT_EQ(d->Invoke(id, flags, args, &result), S_OK) << name;
    return result;
}

TEST_F(EngineClasses, TwinsAnswerBaseMembersThenTheirOwn)
{
    auto* db = new TLinkedBDEDatabase(&doc);
    ComPtr<IDispatch> twin = GetDatabaseTwin(db);
    ASSERT_TRUE(twin);
    ComPtr<IUnknown> asBde;
    // The twin also answers the interface of its own class, not just IDispatch, so typed callers
    // can use it.
    EXPECT_EQ(twin->QueryInterface(ICLinkedBDEDatabase::IID, reinterpret_cast<void**>(&asBde)), S_OK);
    invoke(twin.Get(), "Params", DISPATCH_PROPERTYPUT, {TVariant(QStringLiteral("A=1;B=2"))});
    // The text written through the twin has gone through the splitting of parameter lines, so the
    // object holds two of them.
    EXPECT_EQ(db->Params().size(), 2);
    EXPECT_EQ(invoke(twin.Get(), "Name", DISPATCH_PROPERTYGET).ToString(), db->Name());
    // One object has one twin: asking again gives the same pointer, so scripts can compare them.
    EXPECT_EQ(GetDatabaseTwin(db).Get(), twin.Get());

    auto* socket = new TLinkedSocketDatabase(&doc);
    ComPtr<IDispatch> st = GetDatabaseTwin(socket);
    invoke(st.Get(), "ServerName", DISPATCH_PROPERTYPUT, {TVariant(QStringLiteral("srv"))});
    invoke(st.Get(), "Port", DISPATCH_PROPERTYPUT, {TVariant(int32_t(99))});
    EXPECT_EQ(socket->ServerName(), u"srv");
    EXPECT_EQ(socket->Port(), 99);

    auto* q = new TLinkedBDEQuery(db, db->Items());
    q->SetSQL(QStringLiteral("select :x"));
    ComPtr<IDispatch> qt = GetItemTwin(q);
    invoke(qt.Get(), "RequestLive", DISPATCH_PROPERTYPUT, {TVariant(true)});
    EXPECT_TRUE(q->RequestLive);
    // Params is a twin of its own, handed over as an object inside the variant, and has to be
    // asked for IDispatch before it can be called.
    const TVariant params = invoke(qt.Get(), "Params", DISPATCH_PROPERTYGET);
    ComPtr<IDispatch> pt = params.ToUnknown().As<IDispatch>();
    ASSERT_TRUE(pt);
    EXPECT_EQ(invoke(pt.Get(), "Count", DISPATCH_PROPERTYGET).ToInteger(), 1);
    // Two arguments, the name and then the value. X finds the parameter x, so the lookup ignores
    // case, and the value lands in the query's own list, not in a copy.
    invoke(pt.Get(), "ValueByName", DISPATCH_PROPERTYPUT, {TVariant(QStringLiteral("X")), TVariant(int32_t(5))});
    EXPECT_EQ(q->Params.Items[0].Value.ToInteger(), 5);
    delete db; // the twins detach and answer defaults
    EXPECT_EQ(invoke(twin.Get(), "AliasName", DISPATCH_PROPERTYGET).ToString(), QString());
}

TEST(ParamValues, EditsConvertByDataType)
{
    // Type 2 turns the text 12 into a number but refuses 40000, which is beyond 32767, the largest
    // signed 16-bit integer.
    TLinkedParam p{QStringLiteral("p"), 2, ptInput, TVariant()};
    EXPECT_TRUE(SetParamValueByType(p, TVariant(QStringLiteral("12"))));
    EXPECT_EQ(p.Value.ToInteger(), 12);
    EXPECT_ANY_THROW(SetParamValueByType(p, TVariant(int32_t(40000))));
    p.DataType = 0;
    // Type 0 converts nothing: the call answers false instead of throwing, and the 12 from before
    // stays.
    EXPECT_FALSE(SetParamValueByType(p, TVariant(int32_t(1))));
    EXPECT_EQ(p.Value.ToInteger(), 12);
    EXPECT_EQ(ParamDataTypeName(25), u"64-битовое целое");
    // A number without a type of its own gets a general name, so a list of parameters can show any
    // stored value.
    EXPECT_EQ(ParamDataTypeName(40), u"Неизвестный");
    EXPECT_EQ(ParamDirectionName(3), u"входной/выходной");
}

} // namespace

namespace {

// A row anywhere under the root; a line of a numbered group when index is given.
TProperty* engineRow(const TProperties& rows, TEngineRow kind, int index = -1)
{
    // Searches depth first. The first number in Ids is the kind of the row, the third is 1 for a
    // line of a numbered group, and the second is then its index. Without an index only rows that
    // are not such lines match, so a group is not confused with its lines.
    for (int i = 0; i < rows.Count(); ++i) {
        TProperty* row = rows.Items(i);
        const bool line = row->Ids[2] == 1;
        if (row->Ids[0] == EngineRowId(kind) && (index < 0 ? !line : line && row->Ids[1] == index))
            return row;
        // Goes down only into rows that already have children, so the search itself does not
        // create any.
        if (const TProperties* sub = row->ExistingProperties())
            if (TProperty* found = engineRow(*sub, kind, index))
                return found;
    }
    return nullptr;
}

// The rows of the group with that identifier: caption=value lines.
QStringList groupLines(const TProperties& root, TEngineRow group)
{
    // Looks at the top level only. A group that is not there and a group without lines both give
    // an empty list.
    for (int i = 0; i < root.Count(); ++i)
        if (root.Items(i)->Ids[0] == EngineRowId(group)) {
            QStringList out;
            const TProperties& rows = *root.Items(i)->Properties();
            for (int j = 0; j < rows.Count(); ++j)
                out << rows.Items(j)->Caption() + u'=' + rows.Items(j)->AsString();
            return out;
        }
    return {};
}

TEST_F(EngineClasses, AliasPageShowsParameterLinesAndEditsThemWithoutReconnecting)
{
    TLinkedBDEDatabase db(&doc);
    // The third line has no equals sign. The page shows it as FLAG with an empty value, and
    // editing has to turn it into a proper pair.
    db.SetParams({QStringLiteral("PATH=") + dir.path(), emptyDatabase("p.db"), QStringLiteral("FLAG")});
    db.KeepConnection = true;
    db.Connect();
    // The rows are filled into a root without a view, so the page can be tested without a window.
    TRootProperties root(nullptr);
    db.FillProperties(root);
    EXPECT_EQ(root.Items(1)->Caption(), u"BDE");
    EXPECT_EQ(groupLines(root, erParamsGroup),
              (QStringList{QStringLiteral("PATH=") + dir.path(), QStringLiteral("DATABASE NAME=p.db"),
                           QStringLiteral("FLAG=")}));

    // Index 2 is the third parameter line, counted from zero.
    auto* line = dynamic_cast<TPropertyText*>(engineRow(root, erParamsGroup, 2));
    ASSERT_NE(line, nullptr);
    line->SetText(QStringLiteral("on"));
    // Setting the text changes only the row; PropertyChanged is what carries it to the database,
    // as the page does after an edit.
    db.PropertyChanged(*line);
    EXPECT_EQ(db.Params().at(2), u"FLAG=on");
    EXPECT_TRUE(db.GetConnected()) << "a parameter line is set as it is";

    auto* all = dynamic_cast<TPropertyText*>(engineRow(root, erParamsText));
    ASSERT_NE(all, nullptr);
    // The row of the whole text still ends in a bare FLAG. It was filled before the line was
    // edited and is not filled again by the direct call.
    EXPECT_EQ(all->Text(), QStringLiteral("PATH=%1;DATABASE NAME=p.db;FLAG").arg(dir.path()));
    // The new file has to exist before the list is changed, because the change connects at once
    // and does not create a database.
    emptyDatabase("q.db");
    all->SetText(QStringLiteral("PATH=%1;DATABASE NAME=q.db").arg(dir.path()));
    db.PropertyChanged(*all);
    EXPECT_EQ(db.Params().size(), 2);
    EXPECT_TRUE(db.GetConnected()) << "a changed list reconnects";
    // The connection is up after the change and the old third line is gone with the rest of the
    // list.
    EXPECT_TRUE(QFile::exists(dir.file(QStringLiteral("q.db"))));
}

TEST_F(EngineClasses, ConnectionStringPageListsParsedPartsAndRebuildsAnEditedOne)
{
    emptyDatabase("c.db");
    TLinkedADODatabase db(&doc);
    db.SetConnectionString(
        QStringLiteral("Provider=SQLite; Data Source=\"%1\"; Extra=\"a;b\"").arg(dir.file(QStringLiteral("c.db"))));
    TRootProperties root(nullptr);
    db.FillProperties(root);
    TProperty* text = engineRow(root, erConnectionString);
    ASSERT_NE(text, nullptr);
    // The string is not typed into the row but changed through its button, which opens the dialog
    // tested further down.
    EXPECT_TRUE(text->ReadOnly());
    EXPECT_EQ(text->ActionCount(), 1) << "the edit button";
    EXPECT_EQ(
        groupLines(root, erPartsGroup),
        (QStringList{QStringLiteral("Provider=SQLite"),
                     QStringLiteral("Data Source=") + dir.file(QStringLiteral("c.db")), QStringLiteral("Extra=a;b")}));

    auto* extra = dynamic_cast<TPropertyText*>(engineRow(root, erPartsGroup, 2));
    ASSERT_NE(extra, nullptr);
    extra->SetText(QStringLiteral("x\"y; z"));
    db.PropertyChanged(*extra);
    // The new value has a quote and a semicolon, so it must be quoted when the string is put
    // together again. Parsing the result proves it: still three parts, and the path beside it
    // unchanged.
    const auto pairs = ParseConnectionString(db.ConnectionString());
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[2].second, u"x\"y; z");
    EXPECT_EQ(pairs[1].second, dir.file(QStringLiteral("c.db")));
    EXPECT_EQ(db.Status, 1) << "the new string connected";

    // A string the parser refuses shows no parts.
    db.SetConnectionString(QStringLiteral("Provider=\"SQLite"));
    TRootProperties other(nullptr);
    db.FillProperties(other);
    EXPECT_TRUE(groupLines(other, erPartsGroup).isEmpty());
}

TEST_F(EngineClasses, RemotePagesEditThroughTheSettersAndMaskThePassword)
{
    TLinkedWebDatabase web(&doc);
    web.SetPassword(QStringLiteral("abc"));
    TRootProperties root(nullptr);
    web.FillProperties(root);
    QStringList captions;
    // Three groups in a fixed order: the general one, the one for the server and the one for this
    // kind of database.
    for (int i = 0; i < root.Count(); ++i)
        captions << root.Items(i)->Caption();
    EXPECT_EQ(captions, (QStringList{QStringLiteral("Общие"), QStringLiteral("Сервер"), QStringLiteral("Web")}));
    auto* password = dynamic_cast<TPropertyText*>(engineRow(root, erPassword));
    ASSERT_NE(password, nullptr);
    // One star for each character: the row shows the length of the password, not its text.
    EXPECT_EQ(password->AsString(), u"***");
    {
        // The editor needs a widget to sit on. The block takes the widget away only after
        // HideEditor has let go of it.
        QWidget host;
        password->ShowEditor(&host, QRect(0, 0, 120, 18), false);
        ASSERT_NE(password->Editor(), nullptr);
        EXPECT_EQ(password->Editor()->echoMode(), QLineEdit::Password) << "the editor must not show the password";
        password->HideEditor();
    }
    // A password typed into the masked row has to arrive as its plain text and not as stars.
    password->SetText(QStringLiteral("secret"));
    web.PropertyChanged(*password);
    EXPECT_EQ(web.Password(), u"secret");
    auto* server = dynamic_cast<TPropertyText*>(engineRow(root, erServer));
    ASSERT_NE(server, nullptr);
    server->SetText(QStringLiteral("app"));
    web.PropertyChanged(*server);
    EXPECT_EQ(web.ServerName(), u"app");

    TLinkedSocketDatabase socket(&doc);
    TRootProperties sroot(nullptr);
    socket.FillProperties(sroot);
    auto* port = dynamic_cast<TPropertyInteger*>(engineRow(sroot, erPort));
    ASSERT_NE(port, nullptr);
    // The limit is the largest port number that sixteen bits can hold.
    EXPECT_EQ(port->MaxValue, 65535);
    port->SetValue(8080);
    socket.PropertyChanged(*port);
    EXPECT_EQ(socket.Port(), 8080);
    // Status 2 is a failed attempt. Since this class cannot connect, it shows that the setter
    // behind the row was used and tried again.
    EXPECT_EQ(socket.Status, 2) << "a socket setting tries the connection again";

    TLinkedRDSDatabase rds(&doc);
    TRootProperties rroot(nullptr);
    rds.FillProperties(rroot);
    auto* timeout = dynamic_cast<TPropertyInteger*>(engineRow(rroot, erInternetTimeout));
    ASSERT_NE(timeout, nullptr);
    timeout->SetValue(30);
    rds.PropertyChanged(*timeout);
    EXPECT_EQ(rds.InternetTimeout(), 30);
}

TEST_F(EngineClasses, ConnectionStringDialogFollowsTheParserBothWays)
{
    TLinkedADODatabase db(&doc);
    const QString first = QStringLiteral("Provider=SQLite;Data Source=") + dir.file(QStringLiteral("a.db"));
    // The path has a space and a semicolon, so it can be stored only in quotes; unquoted it would
    // end at the semicolon.
    const QString edited = dir.file(QStringLiteral("b c;.db"));
    db.SetConnectionString(first);
    // Set from within the dialog and checked after it. Were the dialog never shown, the flag would
    // stay false and the test would fail.
    bool sawRefusal = false;
    dialogtesting::WhenShown<TDataLinkForm>([&](TDataLinkForm& form) {
        EXPECT_EQ(form.Pairs->rowCount(), 2);
        // While the text cannot be parsed, OK is disabled and the reason is shown, so a broken
        // string cannot leave the dialog.
        form.EditText->setText(QStringLiteral("Provider=\"SQLite"));
        sawRefusal = !form.ButtonOK->isEnabled() && !form.LabelError->text().isEmpty();
        // A good text is put back first, which fills the table of pairs again. Cell (1, 1) is then
        // the value of Data Source, and changing it has to rewrite the text.
        form.EditText->setText(first);
        form.Pairs->item(1, 1)->setText(edited);
        form.ButtonOK->click();
    });
    db.EditConnectionString();
    EXPECT_TRUE(sawRefusal);
    const auto pairs = ParseConnectionString(db.ConnectionString());
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].second, edited);

    dialogtesting::WhenShown<TDataLinkForm>([](TDataLinkForm& form) {
        form.EditText->setText(QStringLiteral("Provider=PostgreSQL"));
        form.ButtonCancel->click();
    });
    db.EditConnectionString();
    // The text of the cancelled dialog is dropped. What remains is the string from the first
    // dialog, with quotes only around the value that needs them.
    EXPECT_EQ(db.ConnectionString(), QStringLiteral("Provider=SQLite;Data Source=\"%1\"").arg(edited));
}

TEST(ConnectionStrings, JoinedPairsParseBackToThemselves)
{
    // Values that are awkward to write: both kinds of quotes, semicolons, braces open, closed or
    // doubled, equals signs at the start, an empty value and a key with an equals sign in it.
    const std::vector<std::vector<std::pair<QString, QString>>> cases = {
        {{QStringLiteral("Provider"), QStringLiteral("SQLite")},
         {QStringLiteral("Data Source"), QStringLiteral("x.db")}},
        {{QStringLiteral("A=B"), QStringLiteral("1")}, {QStringLiteral("Q"), QStringLiteral("say \"hi\"; go")}},
        {{QStringLiteral("S"), QStringLiteral("'single")}, {QStringLiteral("B"), QStringLiteral("{braced;kept}")}},
        {{QStringLiteral("O"), QStringLiteral("{open")}, {QStringLiteral("E"), QString()}},
        {{QStringLiteral("Port"), QStringLiteral("=3g")}, {QStringLiteral("K"), QStringLiteral("==")}},
        {{QStringLiteral("B"), QStringLiteral("{a}b}")},
         {QStringLiteral("C"), QStringLiteral("{a}}")},
         {QStringLiteral("D"), QStringLiteral("{a}}b}")}},
    };
    for (const auto& pairs : cases) {
        // Only the way there and back is checked and not the exact text, so the joining may choose
        // its quotes freely as long as the parser gives the same pairs.
        const QString text = JoinConnectionString(pairs);
        EXPECT_EQ(ParseConnectionString(text), pairs) << text.toStdString();
    }
}

} // namespace

namespace {

// The linked-database record every engine record holds after its own version: an empty root
// folder, the name, the login and keep-connection flags and the identifier.
void writeDatabaseRecord(TMemoryStream& s)
{
    // Three versions in a row belong to nested records, the outermost first. The order of the
    // writes is the format itself: one more or one fewer shifts all that follows.
    WriteStreamVersion(s, 1);
    WriteStreamVersion(s, 1); // folder
    WriteStreamVersion(s, 1); // item
    WriteStreamString(s, QStringLiteral("Папка 1"));
    WriteStreamInteger(s, 1);
    WriteStreamInteger(s, 0);
    WriteStreamString(s, QStringLiteral("Старая"));
    WriteStreamBoolean(s, false);
    // The flag for keeping the connection is written as true and the one for the login as false,
    // so reading them in the wrong order would show in the KeepConnection check.
    WriteStreamBoolean(s, true);
    WriteStreamInteger(s, 9);
}

void writeDispatchRecord(TMemoryStream& s)
{
    // Adds a layer for the classes that speak to an application server: a version of its own, the
    // common record, then the server's name and its identifier.
    WriteStreamVersion(s, 1);
    writeDatabaseRecord(s);
    WriteStreamString(s, QStringLiteral("App.Server"));
    WriteStreamString(s, QStringLiteral("{00000000-0000-0000-0000-000000000001}"));
}

void writeStrings(TMemoryStream& s, std::initializer_list<const char*> texts)
{
    // Writes the texts one after another with no count before them, so the order given by the
    // caller has to be the order in which the class reads them.
    for (const char* t : texts)
        WriteStreamString(s, QString::fromUtf8(t));
}

// One engine's older record. Write leaves out the version of the class, because the loop writes it
// before the call, and Check looks at the settings after reading.
struct OldDatabaseCase {
    const TLinkedDatabaseClass& (*Class)();
    std::function<void(TMemoryStream&)> Write; // after the class's own version
    std::function<void(TLinkedDatabase&)> Check;
};

TEST_F(EngineClasses, OlderBinaryRecordsOfEveryEngineReadWithoutConnecting)
{
    // The classes with a dispatch layer share these two settings, so their checks call this first
    // and then look at what is their own.
    const auto dispatchChecked = [](TLinkedDatabase& db) {
        auto& d = dynamic_cast<TLinkedDispatchDatabase&>(db);
        EXPECT_EQ(d.ServerName(), u"App.Server");
        EXPECT_EQ(d.ServerGuid(), u"{00000000-0000-0000-0000-000000000001}");
    };
    const std::vector<OldDatabaseCase> cases = {
        {LinkedBDEDatabaseClass,
         [&](TMemoryStream& s) {
             writeDatabaseRecord(s);
             writeStrings(s, {"Kelvo", "", "SQLITE"});
             // The number of parameter lines comes before the lines. The second line has a
             // semicolon in quotes and must come back as one line.
             WriteStreamInteger(s, 2);
             writeStrings(s, {"DATABASE NAME=x.db", "X=\"a;b\""});
         },
         [](TLinkedDatabase& db) {
             auto& b = dynamic_cast<TLinkedBDEDatabase&>(db);
             EXPECT_EQ(b.AliasName(), u"Kelvo");
             EXPECT_EQ(b.DriverName(), u"SQLITE");
             EXPECT_EQ(b.Params(), (QStringList{QStringLiteral("DATABASE NAME=x.db"), QStringLiteral("X=\"a;b\"")}));
         }},
        {LinkedADODatabaseClass,
         [](TMemoryStream& s) {
             writeDatabaseRecord(s);
             // The host does not exist, so an attempt to connect while reading would not leave the
             // Status at 0.
             writeStrings(s, {"Provider=PostgreSQL;Data Source=nowhere.invalid"});
         },
         [](TLinkedDatabase& db) {
             EXPECT_EQ(dynamic_cast<TLinkedADODatabase&>(db).ConnectionString(),
                       u"Provider=PostgreSQL;Data Source=nowhere.invalid");
         }},
        {LinkedRDSDatabaseClass,
         [](TMemoryStream& s) {
             writeDatabaseRecord(s);
             // The texts come first and the number last; the expected values differ from each
             // other, so a swap of two fields would be noticed.
             writeStrings(s, {"host", "srv"});
             WriteStreamInteger(s, 45);
         },
         [](TLinkedDatabase& db) {
             auto& r = dynamic_cast<TLinkedRDSDatabase&>(db);
             EXPECT_EQ(r.ComputerName(), u"host");
             EXPECT_EQ(r.ServerName(), u"srv");
             EXPECT_EQ(r.InternetTimeout(), 45);
         }},
        {LinkedDCOMDatabaseClass,
         [](TMemoryStream& s) {
             writeDispatchRecord(s);
             writeStrings(s, {"pc"});
         },
         [&](TLinkedDatabase& db) {
             dispatchChecked(db);
             EXPECT_EQ(dynamic_cast<TLinkedDCOMDatabase&>(db).ComputerName(), u"pc");
         }},
        {LinkedOLEnterpriseDatabaseClass,
         [](TMemoryStream& s) {
             writeDispatchRecord(s);
             writeStrings(s, {"pc", "broker"});
         },
         [&](TLinkedDatabase& db) {
             dispatchChecked(db);
             EXPECT_EQ(dynamic_cast<TLinkedOLEnterpriseDatabase&>(db).BrokerName(), u"broker");
         }},
        {LinkedSocketDatabaseClass,
         [](TMemoryStream& s) {
             writeDispatchRecord(s);
             // The host is written before the address, whereas the twin lists the address first.
             // The order in the stream is independent of the one scripts see.
             writeStrings(s, {"host", "10.0.0.1", "{guid}"});
             WriteStreamInteger(s, 8211);
         },
         [&](TLinkedDatabase& db) {
             dispatchChecked(db);
             auto& k = dynamic_cast<TLinkedSocketDatabase&>(db);
             EXPECT_EQ(k.Host(), u"host");
             EXPECT_EQ(k.Address(), u"10.0.0.1");
             EXPECT_EQ(k.InterceptGuid(), u"{guid}");
             EXPECT_EQ(k.Port(), 8211);
         }},
        {LinkedWebDatabaseClass,
         [](TMemoryStream& s) {
             writeDispatchRecord(s);
             // The older record has the password as plain text in the last place, and it is taken
             // over as it stands.
             writeStrings(s, {"agent", "proxy", "local", "http://h/x", "me", "plain"});
         },
         [&](TLinkedDatabase& db) {
             dispatchChecked(db);
             auto& w = dynamic_cast<TLinkedWebDatabase&>(db);
             EXPECT_EQ(w.Agent(), u"agent");
             EXPECT_EQ(w.ProxyByPass(), u"local");
             EXPECT_EQ(w.URL(), u"http://h/x");
             EXPECT_EQ(w.UserName(), u"me");
             EXPECT_EQ(w.Password(), u"plain");
         }},
    };
    for (const OldDatabaseCase& c : cases) {
        const TLinkedDatabaseClass& cls = c.Class();
        SCOPED_TRACE(cls.ClassName.toStdString());
        TMemoryStream s;
        WriteStreamVersion(s, 1);
        c.Write(s);
        // The stream stands at its end after writing and has to be put back to the start for
        // reading.
        s.Seek(0, TSeekOrigin::soBeginning);
        std::unique_ptr<TLinkedDatabase> db(cls.Create(&doc));
        db->ReadOldStream(s);
        // Ending exactly at the size shows that no field was left out or read twice; in a document
        // the next record would start here.
        EXPECT_EQ(s.Position(), s.Size()) << "the whole record is read";
        EXPECT_EQ(db->Name(), u"Старая");
        EXPECT_TRUE(db->KeepConnection);
        EXPECT_EQ(db->Status, 0) << "reading tries no connection";
        c.Check(*db);

        // A stream with nothing but a higher version is enough: the version has to be judged
        // before anything else is read, and the message names the class.
        TMemoryStream newer;
        WriteStreamVersion(newer, 2);
        newer.Seek(0, TSeekOrigin::soBeginning);
        std::unique_ptr<TLinkedDatabase> other(cls.Create(&doc));
        try {
            other->ReadOldStream(newer);
            ADD_FAILURE() << "version 2 was accepted";
        } catch (const Exception& e) {
            EXPECT_TRUE(e.Message().contains(cls.ClassName)) << e.Message().toStdString();
        }
        // Cutting the last three bytes leaves the final field incomplete. The reader has to throw
        // and not fill the setting with whatever is left.
        TMemoryStream cut(s.Bytes().left(int(s.Size()) - 3));
        std::unique_ptr<TLinkedDatabase> third(cls.Create(&doc));
        EXPECT_THROW(third->ReadOldStream(cut), Exception);
    }
}

} // namespace
