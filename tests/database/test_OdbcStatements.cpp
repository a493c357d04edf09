// Statements over ODBC: PostgreSQL rows read in blocks from a server cursor while edits go on
// around it.
#include "DbConnections.h"
#include "SqlDb.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QSqlQuery>
#include <gtest/gtest.h>

namespace {

QString env(const char* name) { return qEnvironmentVariable(name); }

QString own(const char* sql)
{
    return QString::fromLatin1(sql).replace(QStringLiteral("kelvo_blocks"),
                                            QStringLiteral("kelvo_blocks_%1").arg(QCoreApplication::applicationPid()));
}

constexpr int kRows = 5000; // several blocks

class OdbcPostgresRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (env("KELVO_ODBC_PG").isEmpty() || env("KELVO_PG_HOST").isEmpty())
            GTEST_SKIP() << "no private PostgreSQL cluster with its ODBC driver";
        native.ConnectionString =
            QStringLiteral("Provider=PostgreSQL;Data Source=%1;Port=%2;Initial Catalog=%3;User ID=%4")
                .arg(env("KELVO_PG_HOST"), env("KELVO_PG_PORT"), env("KELVO_PG_DB"), env("KELVO_PG_USER"));
        native.Open();
        native.Execute(own("DROP TABLE IF EXISTS kelvo_blocks"));
        native.Execute(own("CREATE TABLE kelvo_blocks (id INTEGER PRIMARY KEY, v INTEGER)"));
        native.Execute(own("INSERT INTO kelvo_blocks SELECT g, g FROM generate_series(1, ?) g"), {kRows});
    }
    void TearDown() override
    {
        if (native.Connected())
            native.Execute(own("DROP TABLE IF EXISTS kelvo_blocks"));
    }
    static int openCursors(TSqlConnection& conn)
    {
        // Read through a cursor of its own, perhaps: that one is not counted.
        QSqlQuery q =
            conn.Run(QStringLiteral("SELECT count(*) FROM pg_cursors WHERE statement NOT LIKE '%pg_cursors%'"));
        return q.next() ? q.value(0).toInt() : -1;
    }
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
    ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(2)), 0));
    ds.Edit();
    ds.FieldByName(QStringLiteral("v"))->SetAsInteger(-2);
    ds.Post();
    EXPECT_EQ(committedValue(2), -2);
    ds.Delete();
    EXPECT_EQ(committedValue(2), -1);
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
    odbc.ConnectionString = env("KELVO_ODBC_PG") + QStringLiteral(";UseDeclareFetch=0");
    odbc.Open();
    TSqlDataSet ds;
    ds.SetConnection(&odbc);
    ds.TableName = own("kelvo_blocks");
    ds.Open();
    EXPECT_EQ(openCursors(odbc), 0);
    EXPECT_EQ(ds.RecordCount(), kRows);
}

} // namespace
