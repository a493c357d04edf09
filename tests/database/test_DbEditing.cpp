// Editing through the engine tables as two programs would: values never cut, a stale edit
// refused, pessimistic locks that leave other datasets' posts alone, rows of inheriting tables
// kept apart. Every outcome is read back through a connection of its own.
#include "DbEngines.h"
#include "DbInt.h"
#include "DsEngines.h"
#include "SqlDb.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlQuery>
#include <QThread>
#include <gtest/gtest.h>

namespace {

QString env(const char* name) { return qEnvironmentVariable(name); }

// Tables carry the process id: other test processes share the server.
QString own(const QString& sql)
{
    return QString(sql).replace(QStringLiteral("kelvo_ed"),
                                QStringLiteral("kelvo_ed_%1").arg(QCoreApplication::applicationPid()));
}

struct Engine {
    const char* Name;
    friend void PrintTo(const Engine& e, std::ostream* os) { *os << e.Name; }
    std::function<QString()> Missing;
    std::function<QString(const testsupport::TempDir&)> ConnectionString;
};

QString pgMissing() { return env("KELVO_PG_HOST").isEmpty() ? QStringLiteral("KELVO_PG_HOST not set") : QString(); }

const std::vector<Engine>& engines()
{
    static const std::vector<Engine> cases = {
        {"Sqlite", [] { return QString(); },
         [](const testsupport::TempDir& dir) {
             // A document opens SQLite databases that exist; this one starts empty.
             QFile(dir.file(QStringLiteral("e.db"))).open(QIODevice::WriteOnly | QIODevice::Append);
             return QStringLiteral("Provider=SQLite;Data Source=\"") + dir.file(QStringLiteral("e.db")) + u'"';
         }},
        {"Postgres", pgMissing,
         [](const testsupport::TempDir&) {
             return QStringLiteral("Provider=PostgreSQL;Data Source=%1;Port=%2;Initial Catalog=%3;User ID=%4")
                 .arg(env("KELVO_PG_HOST"), env("KELVO_PG_PORT"), env("KELVO_PG_DB"), env("KELVO_PG_USER"));
         }},
        {"OdbcSqlite",
         [] {
             return env("KELVO_ODBC_SQLITE_DRIVER").isEmpty() ? QStringLiteral("KELVO_ODBC_SQLITE_DRIVER not set")
                                                              : QString();
         },
         [](const testsupport::TempDir& dir) {
             QFile(dir.file(QStringLiteral("e.db"))).open(QIODevice::WriteOnly | QIODevice::Append);
             return QStringLiteral("Driver=%1;Database=%2")
                 .arg(env("KELVO_ODBC_SQLITE_DRIVER"), dir.file(QStringLiteral("e.db")));
         }},
        {"OdbcPostgres",
         [] { return env("KELVO_ODBC_PG").isEmpty() ? QStringLiteral("KELVO_ODBC_PG not set") : QString(); },
         [](const testsupport::TempDir&) { return env("KELVO_ODBC_PG"); }},
    };
    return cases;
}

const QString SChanged = QStringLiteral("Запись изменена или удалена другим пользователем");
const QString SLocked = QStringLiteral("Запись заблокирована другим пользователем");

class Editing : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override
    {
        if (!FindLinkedDatabaseClass(QStringLiteral("TLinkedADODatabase")))
            InitializeDbEngines();
        if (const QString why = GetParam().Missing(); !why.isEmpty())
            GTEST_SKIP() << GetParam().Name << ": " << why.toStdString();
        db = newDatabase();
        sql = static_cast<TSqlConnection*>(db->Connection());
        // The other program: a connection of its own to the same data.
        other = static_cast<TSqlConnection*>(newDatabase()->Connection());
        postgres = sql->Dialect() == TSqlDialect::PostgreSQL;
        // The PostgreSQL ODBC driver names no row identity: its keyless tables are read-only.
        keylessEditable = sql->DriverName != u"QODBC" || !postgres;
        drop();
        run(QStringLiteral("CREATE TABLE kelvo_ed (id INTEGER PRIMARY KEY, name VARCHAR(40), age INTEGER, "
                           "score DOUBLE PRECISION, born DATE, seen TIMESTAMP, note TEXT)"));
        run(QStringLiteral("INSERT INTO kelvo_ed (id, name, age, score, born, seen, note) VALUES "
                           "(1, 'Anna', 31, 0.1, '1993-04-01', '2020-01-02 03:04:05.123456', 'n'), "
                           "(2, 'Boris', NULL, NULL, NULL, NULL, NULL), (3, 'Vera', 7, 2.5, NULL, NULL, 'x')"));
    }

    void TearDown() override
    {
        if (other && other->Connected())
            drop();
    }

    TLinkedDatabase* newDatabase()
    {
        auto* d = new TLinkedADODatabase(&doc);
        d->SetConnectionString(GetParam().ConnectionString(dir));
        d->KeepConnection = true;
        d->Connect();
        return d;
    }

    void drop()
    {
        for (const char* t : {"kelvo_ed_child", "kelvo_ed_loose", "kelvo_ed_long", "kelvo_ed"})
            run(QStringLiteral("DROP TABLE IF EXISTS ") + QLatin1String(t));
    }

    void run(const QString& text) { other->Execute(own(text)); }

    // What the other connection reads.
    QVariant value(const QString& text)
    {
        QSqlQuery q(other->Database());
        if (!q.exec(own(text)) || !q.next())
            return QStringLiteral("<no row>");
        return q.value(0);
    }

    std::unique_ptr<TDataSet> open(const QString& table, int lockType = 0)
    {
        auto* t = new TLinkedADOTable(db, db->Items());
        t->TableName = own(table);
        t->LockType = lockType;
        std::unique_ptr<TDataSet> ds(t->OpenLinkedDataSet(nullptr, false));
        EXPECT_NE(ds, nullptr) << t->ErrorText.toStdString();
        return ds;
    }

    static void at(TDataSet& ds, int id) { ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(id)), 0)); }

    static QString refusal(const std::function<void()>& f)
    {
        try {
            f();
        } catch (const EDatabaseError& e) {
            return e.Message();
        }
        return QStringLiteral("<accepted>");
    }

    testsupport::TempDir dir;
    TDatabaseInterface doc;
    TLinkedDatabase* db = nullptr;
    TSqlConnection* sql = nullptr;
    TSqlConnection* other = nullptr;
    bool postgres = false;
    bool keylessEditable = false;
};

TEST_P(Editing, TextsAreSentWholeAndTheServerJudgesTheirLength)
{
    run(QStringLiteral("CREATE TABLE kelvo_ed_long (id INTEGER PRIMARY KEY, t TEXT, v VARCHAR, s VARCHAR(10))"));
    run(QStringLiteral("INSERT INTO kelvo_ed_long (id, t, v, s) VALUES (1, 'a', 'b', 'c')"));
    auto ds = open(QStringLiteral("kelvo_ed_long"));
    ASSERT_NE(ds, nullptr);
    QString longText;
    for (int i = 0; i < 10000; ++i)
        longText += QChar(i % 3 == 0 ? u'ж' : u'a' + char16_t(i % 26));
    const QString varText = longText.left(300);
    ds->Edit();
    ds->FieldByName(QStringLiteral("t"))->SetAsString(longText);
    ds->FieldByName(QStringLiteral("v"))->SetAsString(varText);
    ds->Post();
    EXPECT_EQ(value(QStringLiteral("SELECT t FROM kelvo_ed_long")).toString(), longText);
    EXPECT_EQ(value(QStringLiteral("SELECT v FROM kelvo_ed_long")).toString(), varText);
    EXPECT_EQ(ds->FieldByName(QStringLiteral("t"))->AsString(), longText);
    // Sixteen characters for ten: the server refuses them in its words, SQLite keeps them.
    const QString sixteen = QStringLiteral("0123456789abcdef");
    ds->Edit();
    ds->FieldByName(QStringLiteral("s"))->SetAsString(sixteen);
    if (postgres) {
        const QString why = refusal([&] { ds->Post(); });
        EXPECT_TRUE(why.contains(QStringLiteral("varying(10)"))) << why.toStdString();
        ds->Cancel();
        EXPECT_EQ(value(QStringLiteral("SELECT s FROM kelvo_ed_long")).toString(), u"c");
    } else {
        ds->Post();
        EXPECT_EQ(value(QStringLiteral("SELECT s FROM kelvo_ed_long")).toString(), sixteen);
    }
}

TEST_P(Editing, AStaleEditIsRefusedAndOverwritesNothing)
{
    auto ds = open(QStringLiteral("kelvo_ed"));
    ASSERT_NE(ds, nullptr);
    struct Case {
        int Id;
        const char* Theirs; // what the other program commits after the row was read
        const char* Field;
        QVariant Mine;
        bool Refused;
    };
    const Case cases[] = {
        {1, "UPDATE kelvo_ed SET name = 'Anya' WHERE id = 1", "name", QStringLiteral("Ann"), true},
        // Another column changed meanwhile: both edits stay.
        {1, "UPDATE kelvo_ed SET note = 'theirs' WHERE id = 1", "age", 32, false},
        // From NULL: the other's value is no NULL any more.
        {2, "UPDATE kelvo_ed SET age = 5 WHERE id = 2", "age", 6, true},
        // A binary fraction changed under the edit.
        {3, "UPDATE kelvo_ed SET score = 3.5 WHERE id = 3", "score", 4.5, true},
        {3, "DELETE FROM kelvo_ed WHERE id = 3", "name", QStringLiteral("Vera2"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Theirs);
        ds->Refresh();
        // Read to the end: a SQLite reader holds the file until then.
        ds->RecordCount();
        at(*ds, c.Id);
        run(QString::fromLatin1(c.Theirs));
        const QVariant theirs = value(QStringLiteral("SELECT %1 FROM kelvo_ed WHERE id = %2").arg(c.Field).arg(c.Id));
        ds->Edit();
        ds->FieldByName(QString::fromLatin1(c.Field))->SetValue(c.Mine);
        if (c.Refused) {
            EXPECT_EQ(refusal([&] { ds->Post(); }), SChanged);
            ds->Cancel();
            EXPECT_EQ(value(QStringLiteral("SELECT %1 FROM kelvo_ed WHERE id = %2").arg(c.Field).arg(c.Id)), theirs);
        } else {
            ds->Post();
            EXPECT_EQ(value(QStringLiteral("SELECT age FROM kelvo_ed WHERE id = 1")).toInt(), 32);
            EXPECT_EQ(value(QStringLiteral("SELECT note FROM kelvo_ed WHERE id = 1")).toString(), u"theirs");
        }
    }
}

// Every kind of column compares equal to what the dataset read: nobody else wrote, so every
// edit goes through (microseconds, binary fractions and NULLs included).
TEST_P(Editing, EditsOfEveryColumnTypeGoThroughWhenNobodyElseWrote)
{
    auto ds = open(QStringLiteral("kelvo_ed"));
    ASSERT_NE(ds, nullptr);
    for (int id : {1, 2}) {
        for (const char* field : {"name", "age", "score", "born", "seen", "note"}) {
            SCOPED_TRACE(std::string(field) + " of row " + std::to_string(id));
            at(*ds, id);
            TField* f = ds->FieldByName(QString::fromLatin1(field));
            ds->Edit();
            switch (f->DataType()) {
            case ftInteger:
            case ftLargeint:
            case ftSmallint: f->SetAsInteger(f->IsNull() ? 9 : f->AsInteger() + 1); break;
            case ftFloat: f->SetAsFloat(f->IsNull() ? 0.3 : f->AsFloat() * 3); break;
            case ftDate:
            case ftDateTime:
            case ftTimeStamp: f->SetAsDateTime(f->IsNull() ? 40000.25 : f->AsDateTime() + 1); break;
            default: f->SetAsString(f->AsString() + QStringLiteral("+")); break;
            }
            EXPECT_EQ(refusal([&] { ds->Post(); }), u"<accepted>");
            if (ds->State() != TDataSetState::dsBrowse)
                ds->Cancel();
        }
    }
}

TEST_P(Editing, ALockedRowIsReadAgainAndLocksOthersOut)
{
    auto mine = open(QStringLiteral("kelvo_ed"), 2);
    ASSERT_NE(mine, nullptr);
    at(*mine, 1);
    run(QStringLiteral("UPDATE kelvo_ed SET age = 40 WHERE id = 1"));
    mine->Edit();
    EXPECT_EQ(mine->FieldByName(QStringLiteral("age"))->AsInteger(), 40);
    mine->FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("Anya"));
    mine->Post();
    EXPECT_EQ(value(QStringLiteral("SELECT name FROM kelvo_ed WHERE id = 1")).toString(), u"Anya");
    EXPECT_EQ(value(QStringLiteral("SELECT age FROM kelvo_ed WHERE id = 1")).toInt(), 40);
}

// A row lock the server refuses for another cause than a lock held elsewhere (here a session
// that may not write) says that cause, not that another user holds the row.
TEST_P(Editing, ARowLockRefusedForAnotherCauseSaysThatCause)
{
    auto mine = open(QStringLiteral("kelvo_ed"), 2);
    ASSERT_NE(mine, nullptr);
    at(*mine, 1);
    const bool sqlite = sql->Dialect() == TSqlDialect::SQLite;
    sql->Execute(sqlite ? QStringLiteral("PRAGMA query_only = 1")
                        : QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"));
    const QString why = refusal([&] { mine->Edit(); });
    sql->Execute(sqlite ? QStringLiteral("PRAGMA query_only = 0")
                        : QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE"));
    EXPECT_NE(why, SLocked);
    EXPECT_TRUE(why.contains(sqlite ? QStringLiteral("readonly") : QStringLiteral("read-only"))) << why.toStdString();
    // The same row is free to lock once the session may write again.
    mine->Edit();
    mine->Cancel();
}

// Two datasets on one database: one holds a pessimistic lock while the other posts. The other's
// post is saved at once, and the first one's cancel takes nothing of it back.
TEST_P(Editing, ACancelledLockKeepsWhatAnotherDatasetPosted)
{
    auto locking = open(QStringLiteral("kelvo_ed"), 2);
    auto plain = open(QStringLiteral("kelvo_ed"));
    auto alsoLocking = open(QStringLiteral("kelvo_ed"), 2);
    ASSERT_NE(locking, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(alsoLocking, nullptr);
    at(*locking, 1);
    locking->Edit();
    locking->FieldByName(QStringLiteral("age"))->SetAsInteger(99);
    at(*plain, 2);
    plain->Edit();
    plain->FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("Boris2"));
    plain->Post();
    // Saved for everyone while the lock is still held.
    EXPECT_EQ(value(QStringLiteral("SELECT name FROM kelvo_ed WHERE id = 2")).toString(), u"Boris2");
    if (postgres) {
        // A second lock of the same program on another row; its post is saved too.
        at(*alsoLocking, 3);
        alsoLocking->Edit();
        alsoLocking->FieldByName(QStringLiteral("age"))->SetAsInteger(8);
        alsoLocking->Post();
        EXPECT_EQ(value(QStringLiteral("SELECT age FROM kelvo_ed WHERE id = 3")).toInt(), 8);
        // The first lock outlived the commits.
        const QString why = refusal(
            [&] { other->Execute(own(QStringLiteral("SELECT 1 FROM kelvo_ed WHERE id = 1 FOR UPDATE NOWAIT"))); });
        EXPECT_NE(why, u"<accepted>");
    }
    locking->Cancel();
    EXPECT_EQ(value(QStringLiteral("SELECT name FROM kelvo_ed WHERE id = 2")).toString(), u"Boris2");
    EXPECT_EQ(value(QStringLiteral("SELECT age FROM kelvo_ed WHERE id = 1")).toInt(), 31);
    if (postgres)
        EXPECT_EQ(value(QStringLiteral("SELECT age FROM kelvo_ed WHERE id = 3")).toInt(), 8);
    // The lock is gone: another may lock the row now.
    locking->Edit();
    locking->Cancel();
}

TEST_P(Editing, RowsOfATableWithoutAKeyAreLockedByTheirIdentity)
{
    if (!postgres || !keylessEditable)
        GTEST_SKIP() << "row locks of keyless tables: native PostgreSQL";
    run(QStringLiteral("CREATE TABLE kelvo_ed_loose (name VARCHAR(40), age INTEGER)"));
    run(QStringLiteral("INSERT INTO kelvo_ed_loose VALUES ('Anna', 31), ('Boris', 45)"));
    auto mine = open(QStringLiteral("kelvo_ed_loose"), 2);
    ASSERT_NE(mine, nullptr);
    ASSERT_TRUE(mine->Locate(QStringLiteral("name"), TVariant(QStringLiteral("Boris")), 0));
    mine->Edit();
    EXPECT_NE(refusal([&] {
                  other->Execute(
                      own(QStringLiteral("SELECT 1 FROM kelvo_ed_loose WHERE name = 'Boris' FOR UPDATE NOWAIT")));
              }),
              u"<accepted>");
    EXPECT_EQ(refusal([&] {
                  other->Execute(
                      own(QStringLiteral("SELECT 1 FROM kelvo_ed_loose WHERE name = 'Anna' FOR UPDATE NOWAIT")));
              }),
              u"<accepted>");
    mine->FieldByName(QStringLiteral("age"))->SetAsInteger(46);
    mine->Post();
    EXPECT_EQ(value(QStringLiteral("SELECT age FROM kelvo_ed_loose WHERE name = 'Boris'")).toInt(), 46);
}

// Parent and child tables without a key: ctid repeats across them, so a row is named by its
// table too, and an edit or delete of one row never reaches a row of the other table.
TEST_P(Editing, InheritedTablesKeepTheirRowsApart)
{
    if (!postgres || !keylessEditable)
        GTEST_SKIP() << "table inheritance: native PostgreSQL";
    run(QStringLiteral("CREATE TABLE kelvo_ed_loose (name VARCHAR(40), age INTEGER)"));
    run(QStringLiteral("CREATE TABLE kelvo_ed_child () INHERITS (kelvo_ed_loose)"));
    run(QStringLiteral("INSERT INTO kelvo_ed_loose VALUES ('parent', 1)"));
    run(QStringLiteral("INSERT INTO kelvo_ed_child VALUES ('child', 1)"));
    ASSERT_EQ(value(QStringLiteral("SELECT COUNT(DISTINCT ctid) FROM kelvo_ed_loose")).toInt(), 1);
    auto ds = open(QStringLiteral("kelvo_ed_loose"));
    ASSERT_NE(ds, nullptr);
    for (const char* name : {"parent", "child"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ds->Locate(QStringLiteral("name"), TVariant(QString::fromLatin1(name)), 0));
        ds->Edit();
        ds->FieldByName(QStringLiteral("age"))->SetAsInteger(2);
        ds->Post();
        const QString mine = QString::fromLatin1(name);
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM kelvo_ed_loose WHERE age = 2 AND name = '%1'").arg(mine))
                      .toInt(),
                  1);
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM kelvo_ed_loose WHERE age = 2")).toInt(),
                  mine == u"parent" ? 1 : 2);
    }
    ASSERT_TRUE(ds->Locate(QStringLiteral("name"), TVariant(QStringLiteral("parent")), 0));
    ds->Delete();
    EXPECT_EQ(value(QStringLiteral("SELECT string_agg(name, ',') FROM kelvo_ed_loose")).toString(), u"child");
}

// An exclusive table's posts are saved as each returns: a program killed afterwards loses none.
TEST_P(Editing, PostsToAnExclusiveTableAreSavedWhenTheyReturn)
{
    if (!postgres)
        GTEST_SKIP() << "table locks: PostgreSQL (SQLite locks the file and writes at once)";
    TSqlDataSet mine;
    mine.SetConnection(sql);
    mine.TableName = own(QStringLiteral("kelvo_ed"));
    mine.Exclusive = true;
    mine.Open();
    const int pid = [&] {
        QSqlQuery q(sql->Database());
        return q.exec(QStringLiteral("SELECT pg_backend_pid()")) && q.next() ? q.value(0).toInt() : 0;
    }();
    at(mine, 1);
    mine.Edit();
    mine.FieldByName(QStringLiteral("age"))->SetAsInteger(32);
    mine.Post();
    at(mine, 2);
    mine.Edit();
    mine.FieldByName(QStringLiteral("age"))->SetAsInteger(46);
    mine.Post();
    // Still held after the posts: others wait for it.
    other->Execute(QStringLiteral("SET lock_timeout = '200ms'"));
    EXPECT_NE(refusal([&] { other->Execute(own(QStringLiteral("SELECT 1 FROM kelvo_ed"))); }), u"<accepted>");
    other->Execute(QStringLiteral("SET lock_timeout = 0"));
    // The program dies without closing.
    other->Execute(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid));
    EXPECT_EQ(value(QStringLiteral("SELECT age FROM kelvo_ed WHERE id = 1")).toInt(), 32);
    EXPECT_EQ(value(QStringLiteral("SELECT age FROM kelvo_ed WHERE id = 2")).toInt(), 46);
}

// Keyed tables named with capitals or Cyrillic letters, with such a column name too, keep their
// key (and so stay editable) through every driver.
TEST_P(Editing, NamesWithCapitalsAndCyrillicLettersKeepTheirKey)
{
    const QString pid = QString::number(QCoreApplication::applicationPid());
    for (const QString& name : {QStringLiteral("Mixed_") + pid, QStringLiteral("Таблица_") + pid}) {
        SCOPED_TRACE(name.toStdString());
        const QString quoted = other->QuoteIdentifier(name, true);
        other->Execute(QStringLiteral("DROP TABLE IF EXISTS ") + quoted);
        other->Execute(QStringLiteral("CREATE TABLE ") + quoted
                       + QStringLiteral(" (id INTEGER PRIMARY KEY, \"Имя поля\" VARCHAR(20))"));
        other->Execute(QStringLiteral("INSERT INTO ") + quoted + QStringLiteral(" VALUES (1, 'а')"));
        auto* t = new TLinkedADOTable(db, db->Items());
        t->TableName = name;
        std::unique_ptr<TDataSet> ds(t->OpenLinkedDataSet(nullptr, false));
        ASSERT_NE(ds, nullptr) << t->ErrorText.toStdString();
        QStringList fields;
        ds->GetFieldNames(fields);
        ASSERT_TRUE(fields.contains(QStringLiteral("Имя поля"))) << fields.join(u'|').toStdString();
        EXPECT_TRUE(ds->FieldByName(QStringLiteral("id"))->InPrimaryKey);
        ds->Edit();
        ds->FieldByName(QStringLiteral("Имя поля"))->SetAsString(QStringLiteral("бв"));
        ds->Post();
        EXPECT_EQ(value(QStringLiteral("SELECT \"Имя поля\" FROM ") + quoted).toString(), u"бв");
        ds.reset();
        other->Execute(QStringLiteral("DROP TABLE ") + quoted);
    }
}

// A PostgreSQL procedure is called with CALL (a function call would be refused), once.
TEST_P(Editing, ProceduresAreCalledOnceWithCall)
{
    if (!postgres)
        GTEST_SKIP() << "procedures: PostgreSQL";
    run(QStringLiteral("CREATE OR REPLACE PROCEDURE kelvo_ed_proc(a integer, INOUT b integer) LANGUAGE plpgsql AS "
                       "$$ BEGIN INSERT INTO kelvo_ed (id, name) VALUES (a, 'p'); b := a * 2; END $$"));
    auto* p = new TLinkedADOStoredProc(db, db->Items());
    p->SetProcedureName(own(QStringLiteral("kelvo_ed_proc")));
    p->Params.Items.push_back({QStringLiteral("a"), 3, ptInput, TVariant(int32_t(10))});
    p->Params.Items.push_back({QStringLiteral("b"), 3, ptInputOutput, TVariant(int32_t(0))});
    std::unique_ptr<TDataSet> inst(p->OpenLinkedDataSet(nullptr, false));
    ASSERT_NE(inst, nullptr) << p->ErrorText.toStdString();
    EXPECT_EQ(inst->FieldByName(QStringLiteral("b"))->AsInteger(), 20);
    EXPECT_EQ(value(QStringLiteral("SELECT count(*) FROM kelvo_ed WHERE id = 10")).toInt(), 1);
    inst.reset();
    run(QStringLiteral("DROP PROCEDURE kelvo_ed_proc"));
}

// The server ends the program's session (as a restart would): the failure says why, the
// database says it is down, and the next opening connects again by itself.
TEST_P(Editing, AServerThatWentAwayIsReportedAndTheNextOpeningConnectsAgain)
{
    if (!postgres)
        GTEST_SKIP() << "a server to lose: PostgreSQL";
    auto ds = open(QStringLiteral("kelvo_ed"));
    ASSERT_NE(ds, nullptr);
    const int pid = [&] {
        QSqlQuery q(sql->Database());
        return q.exec(QStringLiteral("SELECT pg_backend_pid()")) && q.next() ? q.value(0).toInt() : 0;
    }();
    other->Execute(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid));
    // Bounded wait for the session to be gone.
    for (int i = 0;
         i < 500 && value(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1").arg(pid)).toInt() > 0;
         ++i)
        QThread::msleep(10);
    at(*ds, 1);
    ds->Edit();
    ds->FieldByName(QStringLiteral("age"))->SetAsInteger(5);
    const QString why = refusal([&] { ds->Post(); });
    EXPECT_NE(why, u"<accepted>");
    EXPECT_FALSE(why.trimmed().isEmpty());
    EXPECT_EQ(db->GetStatus(), 2);
    EXPECT_FALSE(db->ErrorText.trimmed().isEmpty());
    ds->Cancel();
    ds.reset();
    auto again = open(QStringLiteral("kelvo_ed"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(db->GetStatus(), 1);
    at(*again, 1);
    again->Edit();
    again->FieldByName(QStringLiteral("age"))->SetAsInteger(6);
    again->Post();
    EXPECT_EQ(value(QStringLiteral("SELECT age FROM kelvo_ed WHERE id = 1")).toInt(), 6);
}

INSTANTIATE_TEST_SUITE_P(Engines, Editing, ::testing::ValuesIn(engines()),
                         [](const ::testing::TestParamInfo<Engine>& info) { return std::string(info.param.Name); });

} // namespace
