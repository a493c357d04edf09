// ODBC data sources named the ways documents name them: a bare name, "DSN=name", and the
// data-link form with the provider's "Data Source". The sources live in an odbc.ini of the
// test's own (ODBCINI), each pointing at a real driver.
#include "DbConnections.h"
#include "SqlDb.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlQuery>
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

// Cyrillic values over both drivers: the SQLite driver takes the UTF-8 bytes, the PostgreSQL
// one UTF-16 whose low bytes the manager reads as ';' and '=' (U+043B 'л', U+043D 'н').
QString odbcScalar(TSqlConnection& conn, const QString& sql)
{
    QSqlQuery q = conn.Run(sql);
    return q.next() ? q.value(0).toString() : QString();
}

void writeSources(const testsupport::TempDir& dir, const QString& text)
{
    QFile ini(dir.file(QStringLiteral("odbc.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(text.toUtf8());
    ini.close();
    qputenv("ODBCINI", QFile::encodeName(ini.fileName()));
}

TEST(OdbcCyrillic, APathAndASourceReachTheSqliteDriver)
{
    if (env("KELVO_ODBC_SQLITE_DRIVER").isEmpty())
        GTEST_SKIP() << "KELVO_ODBC_SQLITE_DRIVER not set";
    testsupport::TempDir dir;
    const QString file = dir.file(QStringLiteral("данные.db"));
    {
        TSqlConnection make;
        make.DatabaseName = file;
        make.Open();
        make.Execute(QStringLiteral("CREATE TABLE t (v TEXT)"));
        make.Execute(QStringLiteral("INSERT INTO t VALUES ('ёж')"));
    }
    const QString source = QStringLiteral("рудсн лес %1").arg(QCoreApplication::applicationPid());
    writeSources(dir,
                 QStringLiteral("[%1]\nDriver=%2\nDatabase=%3\n").arg(source, env("KELVO_ODBC_SQLITE_DRIVER"), file));
    TConnectionStringConnection direct;
    direct.ConnectionString =
        QStringLiteral("Provider=MSDASQL;Driver=%1;Database=%2").arg(env("KELVO_ODBC_SQLITE_DRIVER"), file);
    TConnectionStringConnection named;
    named.ConnectionString = QStringLiteral("Provider=MSDASQL.1;Data Source=%1").arg(source);
    TAliasDatabase alias;
    alias.EngineDriver = QStringLiteral("ODBC");
    alias.Params = QStringList{QStringLiteral("ODBC DSN=") + source};
    for (TSqlConnection* conn : std::initializer_list<TSqlConnection*>{&direct, &named, &alias}) {
#ifdef KELVO_LSAN
        __lsan_disable();
#endif
        conn->Open();
#ifdef KELVO_LSAN
        __lsan_enable();
#endif
        EXPECT_EQ(odbcScalar(*conn, QStringLiteral("SELECT count(*) FROM t")), QStringLiteral("1"));
        conn->Close();
    }
    // Nothing was created beside it under a narrowed name.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files),
              QStringList({QStringLiteral("odbc.ini"), QStringLiteral("данные.db")}));
}

TEST(OdbcCyrillic, AUserAPasswordAndASourceReachThePostgresDriver)
{
    if (env("KELVO_PG_HOST").isEmpty() || env("KELVO_ODBC_PG").isEmpty())
        GTEST_SKIP() << "no private PostgreSQL cluster with its ODBC driver";
    const QString user = QStringLiteral("пользователь_%1").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("пароль;л}=");
    TConnectionStringConnection admin;
    admin.ConnectionString = QStringLiteral("Provider=MSDASQL;") + env("KELVO_ODBC_PG");
    admin.Open();
    admin.Execute(QStringLiteral("DROP ROLE IF EXISTS \"%1\"").arg(user));
    admin.Execute(QStringLiteral("CREATE ROLE \"%1\" LOGIN PASSWORD '%2'").arg(user, password));
    testsupport::TempDir dir;
    const QString source = QStringLiteral("рудсн лес pg %1").arg(QCoreApplication::applicationPid());
    writeSources(dir, QStringLiteral("[%1]\nDriver=PostgreSQL Unicode\nServername=%2\nPort=%3\nDatabase=%4\n")
                          .arg(source, env("KELVO_PG_HOST"), env("KELVO_PG_PORT"), env("KELVO_PG_DB")));
    TConnectionStringConnection direct;
    direct.ConnectionString =
        QStringLiteral(
            "Provider=MSDASQL;Driver={PostgreSQL Unicode};Servername=%1;Port=%2;Database=%3;UID=%4;PWD=\"%5\"")
            .arg(env("KELVO_PG_HOST"), env("KELVO_PG_PORT"), env("KELVO_PG_DB"), user, password);
    TConnectionStringConnection named;
    named.ConnectionString =
        QStringLiteral("Provider=MSDASQL.1;Data Source=%1;User ID=%2;Password=\"%3\"").arg(source, user, password);
    TAliasDatabase alias;
    alias.EngineDriver = QStringLiteral("ODBC");
    alias.Params = QStringList{QStringLiteral("ODBC DSN=") + source, QStringLiteral("USER NAME=") + user,
                               QStringLiteral("PASSWORD=") + password};
    for (TSqlConnection* conn : std::initializer_list<TSqlConnection*>{&direct, &named, &alias}) {
        // The manager leaks the source it passes over when the driver is named first.
#ifdef KELVO_LSAN
        __lsan_disable();
#endif
        conn->Open();
#ifdef KELVO_LSAN
        __lsan_enable();
#endif
        EXPECT_EQ(odbcScalar(*conn, QStringLiteral("SELECT current_user || '@' || current_database()")),
                  user + u'@' + env("KELVO_PG_DB"));
        conn->Close();
    }
    admin.Execute(QStringLiteral("DROP ROLE \"%1\"").arg(user));
}

INSTANTIATE_TEST_SUITE_P(Engines, OdbcSources, ::testing::ValuesIn(sourceEngines()),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
