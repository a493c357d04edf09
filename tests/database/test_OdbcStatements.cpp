// Statements over ODBC: PostgreSQL rows read in blocks from a server cursor while edits go on
// around it, and the time limit each statement carries.
#include "DbConnections.h"
#include "SqlDb.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QSqlQuery>
#include <gtest/gtest.h>

namespace {

QString env(const char* name) { return qEnvironmentVariable(name); }

// Puts the process id into every occurrence of the table's name, so that test processes sharing
// one server do not drop each other's tables. With process id 4711, "DROP TABLE kelvo_blocks"
// becomes "DROP TABLE kelvo_blocks_4711". A statement that creates or fills the table without
// passing through here would miss the table the others use.
QString own(const char* sql)
{
    return QString::fromLatin1(sql).replace(QStringLiteral("kelvo_blocks"),
                                            QStringLiteral("kelvo_blocks_%1").arg(QCoreApplication::applicationPid()));
}

constexpr int kRows = 5000; // several blocks

// Two connections take part: each test opens its own over ODBC, and native, which does not go
// through ODBC, builds the table and looks at it from outside. What native reads is therefore what
// the ODBC side has committed.
class OdbcPostgresRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp before native is opened and keeps the test body from running, but
        // TearDown still runs.
        if (env("KELVO_ODBC_PG").isEmpty() || env("KELVO_PG_HOST").isEmpty())
            GTEST_SKIP() << "no private PostgreSQL cluster with its ODBC driver";
        native.ConnectionString =
            QStringLiteral("Provider=PostgreSQL;Data Source=%1;Port=%2;Initial Catalog=%3;User ID=%4")
                .arg(env("KELVO_PG_HOST"), env("KELVO_PG_PORT"), env("KELVO_PG_DB"), env("KELVO_PG_USER"));
        native.Open();
        native.Execute(own("DROP TABLE IF EXISTS kelvo_blocks"));
        native.Execute(own("CREATE TABLE kelvo_blocks (id INTEGER PRIMARY KEY, v INTEGER)"));
        // Gives ids 1 to 5000 with v equal to id, the starting values the tests below count on.
        native.Execute(own("INSERT INTO kelvo_blocks SELECT g, g FROM generate_series(1, ?) g"), {kRows});
    }
    void TearDown() override
    {
        // After a skip or a failed Open there is no connection to drop the table over.
        if (native.Connected())
            native.Execute(own("DROP TABLE IF EXISTS kelvo_blocks"));
    }
    // pg_cursors lists the cursors of the asking session alone, so the connection passed in must
    // be the one under test; asking over native would tell nothing about it. Returns -1 if the
    // query gives no row, which no expected count matches.
    static int openCursors(TSqlConnection& conn)
    {
        // Read through a cursor of its own, perhaps: that one is not counted.
        QSqlQuery q =
            conn.Run(QStringLiteral("SELECT count(*) FROM pg_cursors WHERE statement NOT LIKE '%pg_cursors%'"));
        return q.next() ? q.value(0).toInt() : -1;
    }
    // Reads v over native, so an edit still inside an open transaction of the ODBC connection does
    // not show. The result is -1 when no row has this id, which is how the test below sees a
    // deletion.
    int committedValue(int id)
    {
        QSqlQuery q = native.Run(own("SELECT v FROM kelvo_blocks WHERE id = ?"), {id});
        return q.next() ? q.value(0).toInt() : -1;
    }
    TConnectionStringConnection native;
};

TEST_F(OdbcPostgresRows, ComeFromACursorAndEditsBesideItAreCommittedAtOnce)
{
    TConnectionStringConnection odbc;
    odbc.ConnectionString = env("KELVO_ODBC_PG");
    odbc.Open();
    TSqlDataSet ds;
    ds.SetConnection(&odbc);
    ds.TableName = own("kelvo_blocks");
    ds.SetIndexFieldNames(QStringLiteral("id"));
    ds.Open();
    // Open, the dataset holds a block of rows, not the result.
    EXPECT_EQ(openCursors(odbc), 1);
    // The edit and the deletion happen while the cursor counted above is open. If they were held
    // in a transaction that lasts as long as the cursor, native would still read 2 here.
    ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(2)), 0));
    ds.Edit();
    ds.FieldByName(QStringLiteral("v"))->SetAsInteger(-2);
    ds.Post();
    EXPECT_EQ(committedValue(2), -2);
    ds.Delete();
    EXPECT_EQ(committedValue(2), -1);
    // Starting from 0, below the first id, the strict comparison fails on a row out of order and
    // also on one delivered twice where two blocks meet. Row 2 is gone, so 4999 rows remain.
    int rows = 0, last = 0;
    bool ordered = true;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        const int id = ds.FieldByName(QStringLiteral("id"))->AsInteger();
        ordered = ordered && id > last;
        last = id;
        ++rows;
    }
    EXPECT_EQ(rows, kRows - 1);
    EXPECT_TRUE(ordered);
    // The edit of a row read in a later block is as durable.
    ds.Last();
    ds.Edit();
    ds.FieldByName(QStringLiteral("v"))->SetAsInteger(-1);
    ds.Post();
    EXPECT_EQ(committedValue(kRows), -1);
    ds.Close();
    EXPECT_EQ(openCursors(odbc), 0);
}

TEST_F(OdbcPostgresRows, TheUsersFetchSettingStands)
{
    TConnectionStringConnection odbc;
    // The setting is appended to the connection string and must win over reading through a cursor:
    // no cursor is open, and the record count is that of the whole table.
    odbc.ConnectionString = env("KELVO_ODBC_PG") + QStringLiteral(";UseDeclareFetch=0");
    odbc.Open();
    TSqlDataSet ds;
    ds.SetConnection(&odbc);
    ds.TableName = own("kelvo_blocks");
    ds.Open();
    EXPECT_EQ(openCursors(odbc), 0);
    EXPECT_EQ(ds.RecordCount(), kRows);
}

TEST_F(OdbcPostgresRows, CommandsBeginningWithWithRunWithoutACursor)
{
    TConnectionStringConnection odbc;
    odbc.ConnectionString = env("KELVO_ODBC_PG");
    odbc.Open();
    // PostgreSQL declares cursors for queries, not for an INSERT or UPDATE, so the leading WITH
    // must not be taken as the sign of a SELECT. Id 5001 lies just past the filled rows and cannot
    // collide with a key.
    EXPECT_EQ(odbc.Execute(
                  own("WITH s(i) AS (SELECT CAST(? AS INTEGER)) INSERT INTO kelvo_blocks (id, v) SELECT i, i FROM s"),
                  {kRows + 1}),
              1);
    TSqlDataSet ds;
    ds.SetConnection(&odbc);
    // Leading blanks and lower case must not change how the command is recognised. Only id 1 is
    // selected, so one row changes, its v going from 1 to -1.
    ds.SetSQL(own("  with s(i) as (select 1) update kelvo_blocks set v = -v where id in (select i from s)"));
    EXPECT_EQ(ds.ExecSQL(), 1);
    EXPECT_EQ(committedValue(kRows + 1), kRows + 1);
    EXPECT_EQ(committedValue(1), -1);
}

// --- Time limits ---------------------------------------------------------------------------------

struct Statement {
    const char* Name;
    const char* Sql;
    // Values for the question marks in order, empty for a statement without any.
    std::vector<QVariant> Binds;
};

// The PostgreSQL driver keeps the limit on the handle and the server ends a statement that
// overruns it (the SQLite driver takes the limit but reports none back).
class OdbcTimeLimit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (env("KELVO_ODBC_PG").isEmpty())
            GTEST_SKIP() << "KELVO_ODBC_PG not set";
        conn.ConnectionString = env("KELVO_ODBC_PG");
        conn.Open();
    }
    TConnectionStringConnection conn;
};

TEST_F(OdbcTimeLimit, EveryStatementCarriesTheConnectionsLimit)
{
    conn.Execute(own("DROP TABLE IF EXISTS kelvo_blocks"));
    conn.Execute(own("CREATE TABLE kelvo_blocks (a INTEGER)"));
    const Statement statements[] = {
        {"SelectWithoutValues", "SELECT a FROM kelvo_blocks", {}},
        {"SelectWithValues", "SELECT a FROM kelvo_blocks WHERE a = ?", {QVariant(1)}},
        {"Insert", "INSERT INTO kelvo_blocks (a) VALUES (?)", {QVariant(2)}},
        {"Update", "UPDATE kelvo_blocks SET a = 3", {}},
    };
    // The 0 after the 7 shows that a limit can be taken away again and that none of the four
    // statements keeps the earlier one.
    for (const int limit : {7, 0}) {
        conn.SetQueryTimeout(limit);
        EXPECT_EQ(conn.QueryTimeout(), limit);
        for (const Statement& s : statements) {
            SCOPED_TRACE(s.Name);
            const QSqlQuery q = conn.Run(own(s.Sql), s.Binds);
            EXPECT_EQ(OdbcQueryTimeout(q), limit);
        }
    }
    conn.Execute(own("DROP TABLE kelvo_blocks"));
}

TEST_F(OdbcTimeLimit, AStatementRunningLongerIsEnded)
{
    conn.SetQueryTimeout(1);
    // The sleep is thirty times the limit, so it cannot finish first; the server's cancellation
    // has to arrive as an EDatabaseError.
    EXPECT_THROW(conn.Execute(QStringLiteral("SELECT pg_sleep(30)")), EDatabaseError);
    // The connection stays usable, and without a limit the statement runs.
    conn.SetQueryTimeout(0);
    EXPECT_NO_THROW(conn.Execute(QStringLiteral("SELECT pg_sleep(0.01)")));
}

// An in-memory SQLite database opened without ODBC. The connection drops the limit instead of
// storing it, and OdbcQueryTimeout answers -1 for a query without an ODBC handle, distinct from
// the 0 that means no limit.
TEST(QueryTimeLimit, OtherDriversKeepNone)
{
    TSqlConnection conn;
    conn.DatabaseName = QStringLiteral(":memory:");
    conn.Open();
    conn.SetQueryTimeout(7);
    EXPECT_EQ(conn.QueryTimeout(), 0);
    EXPECT_EQ(OdbcQueryTimeout(conn.Run(QStringLiteral("SELECT 1"))), -1);
}

} // namespace
