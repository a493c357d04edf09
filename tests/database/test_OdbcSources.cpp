// ODBC data sources named the ways documents name them: a bare name, "DSN=name", and the
// data-link form with the provider's "Data Source". The sources live in an odbc.ini of the
// test's own (ODBCINI), each pointing at a real driver.
#include "DbConnections.h"
#include "SqlDb.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <gtest/gtest.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define KELVO_LSAN 1
#endif
#endif

namespace {

QString env(const char* name) { return qEnvironmentVariable(name); }

// The process id keeps tables of test processes sharing one server apart.
QString own(const char* sql)
{
    return QString::fromLatin1(sql).replace(QStringLiteral("kelvo_dsn"),
                                            QStringLiteral("kelvo_dsn_%1").arg(QCoreApplication::applicationPid()));
}

struct SourceEngine {
    const char* Name;
    friend void PrintTo(const SourceEngine& e, std::ostream* os) { *os << e.Name; }
    std::function<QString()> Missing;
    // The lines of the data source's section.
    std::function<QString(const testsupport::TempDir&)> Section;
};

const std::vector<SourceEngine>& sourceEngines()
{
    static const std::vector<SourceEngine> cases = {
        {"Sqlite",
         [] {
             return env("KELVO_ODBC_SQLITE_DRIVER").isEmpty() ? QStringLiteral("KELVO_ODBC_SQLITE_DRIVER not set")
                                                              : QString();
         },
         [](const testsupport::TempDir& dir) {
             // The driver is told never to create the file.
             QFile(dir.file(QStringLiteral("s.db"))).open(QIODevice::WriteOnly | QIODevice::Append);
             return QStringLiteral("Driver=%1\nDatabase=%2\n")
                 .arg(env("KELVO_ODBC_SQLITE_DRIVER"), dir.file(QStringLiteral("s.db")));
         }},
        {"Postgres",
         [] {
             return env("KELVO_PG_HOST").isEmpty() || env("KELVO_ODBC_PG").isEmpty()
                        ? QStringLiteral("no private PostgreSQL cluster with its ODBC driver")
                        : QString();
         },
         [](const testsupport::TempDir&) {
             return QStringLiteral("Driver=PostgreSQL Unicode\nServername=%1\nPort=%2\nDatabase=%3\nUsername=%4\n")
                 .arg(env("KELVO_PG_HOST"), env("KELVO_PG_PORT"), env("KELVO_PG_DB"), env("KELVO_PG_USER"));
         }},
    };
    return cases;
}

// How a document names the source "Kelvo <engine>" (%1).
struct Naming {
    const char* Name;
    bool ConnectionString; // else an ODBC database name of a plain connection
    const char* Text;
};

const Naming namings[] = {
    {"BareName", false, "Kelvo %1"},
    {"DsnPair", false, "DSN=Kelvo %1"},
    {"DsnPairLast", false, "Trace=No;DSN=Kelvo %1"},
    {"DsnWithoutProvider", true, "DSN=Kelvo %1"},
    {"DataLink", true, "Provider=MSDASQL.1;Data Source=Kelvo %1"},
    {"DataLinkFull", true, "Provider=MSDASQL.1;Persist Security Info=False;Data Source=\"Kelvo %1\""},
    {"DataLinkExtended", true, "Provider=MSDASQL.1;Data Source=Kelvo %1;Extended Properties=\"Trace=No\""},
};

class OdbcSources : public ::testing::TestWithParam<SourceEngine> {
protected:
    void SetUp() override
    {
        if (const QString why = GetParam().Missing(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        QFile ini(dir.file(QStringLiteral("odbc.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[Kelvo %1]\n%2")
                      .arg(QString::fromLatin1(GetParam().Name), GetParam().Section(dir))
                      .toUtf8());
        ini.close();
        // The driver manager reads this file only. It keeps what it read while the process
        // lives: each engine names its source apart, so that a stale one is never reached.
        qputenv("ODBCINI", QFile::encodeName(ini.fileName()));
    }
    testsupport::TempDir dir;
};

TEST_P(OdbcSources, EveryNamingReachesTheSource)
{
    for (const Naming& n : namings) {
        SCOPED_TRACE(n.Name);
        std::unique_ptr<TSqlConnection> conn;
        if (n.ConnectionString) {
            auto c = std::make_unique<TConnectionStringConnection>();
            c->ConnectionString = QString::fromUtf8(n.Text).arg(QString::fromLatin1(GetParam().Name));
            conn = std::move(c);
        } else {
            conn = std::make_unique<TSqlConnection>();
            conn->DriverName = QStringLiteral("QODBC");
            conn->DatabaseName = QString::fromUtf8(n.Text).arg(QString::fromLatin1(GetParam().Name));
        }
        // The SQLite driver leaks what it reads of a data source, from a library the driver
        // manager unloads again, where no suppression can name it.
#ifdef KELVO_LSAN
        __lsan_disable();
#endif
        const bool opened = [&] {
            try {
                conn->Open();
                return true;
            } catch (const EDatabaseError& e) {
                ADD_FAILURE() << e.Message().toStdString();
                return false;
            }
        }();
#ifdef KELVO_LSAN
        __lsan_enable();
#endif
        ASSERT_TRUE(opened);
        conn->Execute(own("DROP TABLE IF EXISTS kelvo_dsn"));
        conn->Execute(own("CREATE TABLE kelvo_dsn (v INTEGER)"));
        EXPECT_EQ(conn->Execute(own("INSERT INTO kelvo_dsn (v) VALUES (1), (2)")), 2);
        conn->Execute(own("DROP TABLE kelvo_dsn"));
        conn->Close();
    }
}

TEST_P(OdbcSources, AnUnknownSourceFailsWithTheManagersMessage)
{
    TConnectionStringConnection conn;
    conn.ConnectionString = QStringLiteral("Provider=MSDASQL.1;Data Source=No Such Source");
    try {
        conn.Open();
        FAIL() << "connected to a source that does not exist";
    } catch (const EDatabaseError& e) {
        EXPECT_FALSE(e.Message().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, OdbcSources, ::testing::ValuesIn(sourceEngines()),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
