// Connections a document describes: the ODBC driver a document names is never loaded unless it
// is installed with the driver manager, values reach the manager escaped, and SQLite opens only
// existing plain files.
#include "DbConnections.h"
#include "OdbcConnect.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QStringEncoder>
#include <functional>
#include <gtest/gtest.h>

namespace {

QString odbcSqliteDriver() { return qEnvironmentVariable("KELVO_ODBC_SQLITE_DRIVER"); }

// Each test loads its own copy of the marker library: a copy is a new file to the loader, so
// its constructor would run again even if an earlier test had loaded another copy.
class MarkerLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        marker = dir.file(QStringLiteral("marker"));
        library = dir.file(QStringLiteral("x.so"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(KELVO_MARKER_LIBRARY), library));
        qputenv("KELVO_MARKER_FILE", QFile::encodeName(marker));
    }
    void TearDown() override { qunsetenv("KELVO_MARKER_FILE"); }

    // Connects, expecting a refusal whose message holds the given text; the library must not
    // have been loaded.
    void expectRefused(TCustomConnection& c, const QString& named)
    {
        try {
            c.SetConnected(true);
            ADD_FAILURE() << "connected";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.Message().contains(named)) << e.Message().toStdString();
        }
        EXPECT_FALSE(QFile::exists(marker)) << "the library was loaded";
    }

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile f(dir.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }

    testsupport::TempDir dir;
    QString marker;
    QString library;
};

TEST_F(MarkerLibrary, LeavesItsMarkerWhenLoaded)
{
    // The check below is worth something only if loading the library shows.
    QLibrary lib(library);
    ASSERT_TRUE(lib.load()) << lib.errorString().toStdString();
    EXPECT_TRUE(QFile::exists(marker));
    lib.unload();
}

TEST_F(MarkerLibrary, ConnectionStringsNamingALibraryAreRefused)
{
    const struct {
        const char* Text; // %1: the library's absolute path
        const char* Named;
    } cases[] = {
        {"Provider=MSDASQL;Driver=%1;Database=x", "%1"},
        {"Provider=MSDASQL.1;Driver={%1}", "%1"},
        {"Driver=%1", "%1"},
        {"DSN=nothing;Driver=%1", "%1"},
        {" driver = %1 ;Database=x", "%1"},
        {"Provider=MSDASQL;Extended Properties=\"DRIVER={%1};Database=x\"", "%1"},
        {"Provider=MSDASQL;Extended Properties=\"DSN=x;Driver=%1\"", "%1"},
        {"Provider=MSDASQL;Extended Properties=\"DMConnAttr=[106]=%1;DRIVER={SQLite3}\"", "DMConnAttr"},
        {"Provider=MSDASQL;Extended Properties=\"DRIVER={SQLite3};LoadExt=%1\"", "LoadExt"},
    };
    for (const auto& c : cases) {
        TConnectionStringConnection conn;
        conn.ConnectionString = QString::fromLatin1(c.Text).arg(library);
        SCOPED_TRACE(conn.ConnectionString.toStdString());
        expectRefused(conn, QString::fromLatin1(c.Named).replace(QStringLiteral("%1"), library));
    }
}

TEST_F(MarkerLibrary, ARelativeDriverPathIsRefused)
{
    // The save dialog moves the current folder: "./x.so" would be whatever lies there.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    TConnectionStringConnection conn;
    conn.ConnectionString = QStringLiteral("Driver=./x.so");
    expectRefused(conn, QStringLiteral("./x.so"));
    TAliasDatabase alias;
    alias.EngineDriver = QStringLiteral("ODBC");
    alias.Params = QStringList{QStringLiteral("ODBC DSN=DRIVER=x.so")};
    expectRefused(alias, QStringLiteral("x.so"));
    QDir::setCurrent(previous);
}

TEST_F(MarkerLibrary, AliasSettingsNamingALibraryAreRefused)
{
    const struct {
        const char* Dsn;
        const char* Named;
    } cases[] = {
        {"DRIVER=%1;Database=x", "%1"},
        {"DRIVER={%1}", "%1"},
        {"DSN=a;DRIVER=%1", "%1"},
    };
    for (const auto& c : cases) {
        TAliasDatabase alias;
        alias.EngineDriver = QStringLiteral("ODBC");
        alias.Params = QStringList{QStringLiteral("ODBC DSN=") + QString::fromLatin1(c.Dsn).arg(library)};
        SCOPED_TRACE(alias.Params.join(u'|').toStdString());
        expectRefused(alias, QString::fromLatin1(c.Named).arg(library));
    }
    // The same through a registered alias.
    RegisterDatabaseAlias(
        {QStringLiteral("KelvoMarker"), QStringLiteral("ODBC"), {QStringLiteral("ODBC DSN=DRIVER=") + library}});
    TAliasDatabase named;
    named.AliasName = QStringLiteral("KelvoMarker");
    expectRefused(named, library);
    UnregisterDatabaseAlias(QStringLiteral("KelvoMarker"));
}

TEST_F(MarkerLibrary, FileDataSourcesAreRefused)
{
    // A file data source names its driver inside: the manager would load it from there.
    // The manager adds ".dsn" to a name without it.
    const QString dsn = writeFile(QStringLiteral("a.dsn"), "[ODBC]\nDRIVER=" + QFile::encodeName(library) + "\n");
    TConnectionStringConnection conn;
    conn.ConnectionString = QStringLiteral("Provider=MSDASQL;FILEDSN=") + dsn.chopped(4);
    expectRefused(conn, QStringLiteral("FILEDSN"));
    // Qt reads a name holding ".dsn" as a file data source.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    TAliasDatabase alias;
    alias.EngineDriver = QStringLiteral("ODBC");
    alias.Params = QStringList{QStringLiteral("ODBC DSN=a.dsn")};
    expectRefused(alias, QStringLiteral("a.dsn"));
    QDir::setCurrent(previous);
}

TEST_F(MarkerLibrary, ASavedFileIsRefused)
{
    const QString saved = dir.file(QStringLiteral("saved"));
    TConnectionStringConnection conn;
    conn.ConnectionString =
        QStringLiteral("SAVEFILE=%1;Driver=SQLite3;Database=%2").arg(saved, dir.file(QStringLiteral("s.db")));
    expectRefused(conn, QStringLiteral("SAVEFILE"));
    EXPECT_FALSE(QFile::exists(saved));
}

TEST_F(MarkerLibrary, DataLinkFilesNamingALibraryAreRefused)
{
    const QString udl =
        writeFile(QStringLiteral("l.udl"), "[oledb]\nProvider=MSDASQL;Driver=" + QFile::encodeName(library) + "\n");
    TConnectionStringConnection conn;
    conn.ConnectionString = QStringLiteral("File Name=") + udl;
    expectRefused(conn, library);
}

TEST_F(MarkerLibrary, BracesInCredentialsAddNoAttribute)
{
    // A password that closes a brace must stay one value: sent raw it would add a DRIVER.
    if (odbcSqliteDriver().isEmpty())
        GTEST_SKIP() << "KELVO_ODBC_SQLITE_DRIVER not set";
    const QString password = QStringLiteral("{a};DRIVER={%1}").arg(library);
    const QString db = writeFile(QStringLiteral("o.db"), QByteArray());
    TConnectionStringConnection conn;
    conn.ConnectionString = QStringLiteral("Driver=%1;Database=%2;PWD=\"%3\"").arg(odbcSqliteDriver(), db, password);
    conn.SetConnected(true);
    EXPECT_TRUE(conn.Connected());
    conn.SetConnected(false);
    TAliasDatabase alias;
    alias.EngineDriver = QStringLiteral("ODBC");
    alias.Params = QStringList{QStringLiteral("ODBC DSN=DRIVER=%1;Database=%2").arg(odbcSqliteDriver(), db),
                               QStringLiteral("USER NAME=u;DRIVER=") + library, QStringLiteral("PASSWORD=") + password};
    alias.SetConnected(true);
    EXPECT_TRUE(alias.Connected());
    alias.SetConnected(false);
    EXPECT_FALSE(QFile::exists(marker));
}

// The letters whose low byte the driver manager reads as 'D', ';', '/', '=' and a space.
const QString kD = QStringLiteral("\u0144"), kSemicolon = QStringLiteral("\u013B"), kSlash = QStringLiteral("\u012F"),
              kEquals = QStringLiteral("\u013D");

TEST_F(MarkerLibrary, SpellingsTheManagerNarrowsNeverLoadIt)
{
    const QStringList installed = InstalledOdbcDrivers();
    if (!installed.contains(QStringLiteral("SQLite3")) || !installed.contains(QStringLiteral("PostgreSQL Unicode")))
        GTEST_SKIP() << "the SQLite3 and PostgreSQL Unicode ODBC drivers are not both installed";
    const QString db = writeFile(QStringLiteral("n.db"), QByteArray());
    // The library's path as the manager would read it after narrowing.
    const QString narrowed = QString(library).replace(u'/', kSlash);
    const QString pg =
        QStringLiteral("Driver={PostgreSQL Unicode};Servername=%1;Port=1").arg(dir.file(QStringLiteral("none")));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const struct {
        QString Text;
        QString Named;
    } strings[] = {
        {QStringLiteral("Provider=MSDASQL;SERVER=x;%1RIVER=%2").arg(kD, library), kD + QStringLiteral("RIVER")},
        {QStringLiteral("Driver=SQLite3;Database=%1;%2RIVER=%3").arg(db, kD, library), kD + QStringLiteral("RIVER")},
        {QStringLiteral("Driver=SQLite3;Database=%1;%2RIVER=./x.so").arg(db, kD), kD + QStringLiteral("RIVER")},
        {QStringLiteral("Provider=MSDASQL;Extended Properties=\"%1;UID=a%2DRIVER%3%4\"")
             .arg(pg, kSemicolon, kEquals, narrowed),
         QStringLiteral("Username")},
        {QStringLiteral("Provider=MSDASQL;Extended Properties=\"%1;Database=a%2DMConnAttr%3[106]%3%4\"")
             .arg(pg, kSemicolon, kEquals, narrowed),
         QStringLiteral("Database")},
        // The installed drivers' own settings that load code or write files.
        {pg + QStringLiteral(";SSLmode=require;pqopt={sslkey=%1:k}").arg(library), QStringLiteral("pqopt")},
        {pg + QStringLiteral(";Debug=1"), QStringLiteral("Debug")},
        {QStringLiteral("Driver=SQLite3;Database=%1;TraceFile=trace").arg(db), QStringLiteral("TraceFile")},
        {QStringLiteral("Driver=SQLite3;Database=%1\necho x").arg(db), QStringLiteral("Database")},
    };
    for (const auto& c : strings) {
        SCOPED_TRACE(c.Text.toStdString());
        TConnectionStringConnection conn;
        conn.ConnectionString = c.Text;
        expectRefused(conn, c.Named);
    }
    // A data source name, direct and registered, and data-link files in both encodings.
    const QString dsn = QStringLiteral("DRIVER=SQLite3;Database=%1;%2RIVER=%3").arg(db, kD, library);
    TAliasDatabase alias;
    alias.EngineDriver = QStringLiteral("ODBC");
    alias.Params = QStringList{QStringLiteral("ODBC DSN=") + dsn};
    expectRefused(alias, kD + QStringLiteral("RIVER"));
    RegisterDatabaseAlias(
        {QStringLiteral("KelvoNarrowed"), QStringLiteral("ODBC"), {QStringLiteral("ODBC DSN=") + dsn}});
    TAliasDatabase named;
    named.AliasName = QStringLiteral("KelvoNarrowed");
    expectRefused(named, kD + QStringLiteral("RIVER"));
    UnregisterDatabaseAlias(QStringLiteral("KelvoNarrowed"));
    const QString link = QStringLiteral("[oledb]\nProvider=MSDASQL;") + dsn + u'\n';
    QStringEncoder utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    for (const QByteArray& bytes : {link.toUtf8(), QByteArray(utf16(link))}) {
        TConnectionStringConnection conn;
        conn.ConnectionString = QStringLiteral("File Name=") + writeFile(QStringLiteral("n.udl"), bytes);
        expectRefused(conn, kD + QStringLiteral("RIVER"));
    }
    // A password stays one braced value for the manager however its low bytes read; the
    // SQLite driver is not sent one at all.
    const QString password = QStringLiteral("pw%1DRIVER%2%3").arg(kSemicolon, kEquals, narrowed);
    for (const QString& source : {pg, QStringLiteral("DRIVER=SQLite3;Database=") + db}) {
        TAliasDatabase withPassword;
        withPassword.EngineDriver = QStringLiteral("ODBC");
        withPassword.Params = QStringList{QStringLiteral("ODBC DSN=") + source, QStringLiteral("PASSWORD=") + password};
        try {
            withPassword.SetConnected(true);
            withPassword.SetConnected(false);
        } catch (const EDatabaseError&) {
            // No server behind the PostgreSQL source: only what was loaded matters.
        }
        EXPECT_FALSE(QFile::exists(marker)) << source.toStdString();
    }
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("trace"))));
    QDir::setCurrent(previous);
}

TEST(OdbcSqlite, AMissingDatabaseIsRefusedAndNotCreated)
{
    if (!InstalledOdbcDrivers().contains(QStringLiteral("SQLite3")))
        GTEST_SKIP() << "the SQLite3 ODBC driver is not installed";
    testsupport::TempDir dir;
    const QString missing = dir.file(QStringLiteral("данные.db"));
    for (const QString& text : {QStringLiteral("Provider=MSDASQL;Driver=SQLite3;Database=%1").arg(missing),
                                QStringLiteral("Driver=SQLite3;Database=%1;NoCreat=0").arg(missing),
                                QStringLiteral("Driver=SQLite3;Database=%1").arg(dir.path())}) {
        SCOPED_TRACE(text.toStdString());
        TConnectionStringConnection conn;
        conn.ConnectionString = text;
        EXPECT_THROW(conn.SetConnected(true), EDatabaseError);
    }
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << "a database file was created";
}

TEST(OdbcValues, BracedValuesReadBackAsTheyWere)
{
    const struct {
        const char* Value;
        const char* Written;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a;b", "{a;b}"},
        {"{abc}def}", "{{abc}}def}}}"},
        {"{a};DRIVER={x}", "{{a}};DRIVER={x}}}"},
        {"k=v", "{k=v}"},
        {" padded ", "{ padded }"},
        {"}", "{}}}"},
    };
    for (const auto& c : cases) {
        const QString value = QString::fromUtf8(c.Value);
        EXPECT_EQ(OdbcBraced(value), QString::fromUtf8(c.Written)) << c.Value;
        // Read back by the manager's rules among other attributes: one value, unchanged.
        const auto pairs =
            ParseOdbcAttributes(QStringLiteral("DSN=d;PWD=") + OdbcBraced(value) + QStringLiteral(";UID=u"));
        ASSERT_EQ(pairs.size(), 3u) << c.Value;
        EXPECT_EQ(pairs[1].second, value) << c.Value;
        EXPECT_EQ(pairs[2], std::pair(QStringLiteral("UID"), QStringLiteral("u"))) << c.Value;
    }
}

TEST(OdbcValues, ConnectTextBracesCredentialsAndKeepsAConnectionString)
{
    if (!InstalledOdbcDrivers().contains(QStringLiteral("SQLite3")))
        GTEST_SKIP() << "the SQLite3 ODBC driver is not installed";
    testsupport::TempDir dir;
    const QString db = dir.file(QStringLiteral("a.db"));
    QFile(db).open(QIODevice::WriteOnly);
    // The SQLite driver reads no credentials; it is told never to create the file.
    EXPECT_EQ(OdbcConnectText(QStringLiteral("DRIVER={sqlite3};Database=%1;").arg(db), QStringLiteral("u;x"),
                              QStringLiteral("p}")),
              QStringLiteral("DRIVER={SQLite3};Database=%1;NoCreat=1").arg(db));
    EXPECT_EQ(QtOdbcDatabaseName(QStringLiteral("DRIVER={SQLite3};Database=%1;NoCreat=1").arg(db)),
              QStringLiteral("DRIVER={SQLite3};Database=%1;NoCreat=1").arg(db));
    // A source that is not defined is refused before the manager is asked, naming it.
    try {
        OdbcConnectText(QStringLiteral("my source"), QString(), QString());
        ADD_FAILURE() << "accepted";
    } catch (const EDatabaseError& e) {
        EXPECT_TRUE(e.Message().contains(QStringLiteral("my source"))) << e.Message().toStdString();
    }
    // What Qt would send after adding "DSN=" is checked too: here a brace would open too late.
    EXPECT_THROW(QtOdbcDatabaseName(QStringLiteral("X={a;FILEDSN=/tmp/a}")), EDatabaseError);
}

TEST(OdbcValues, TextIsRebuiltAsTheDriverReadsIt)
{
    const QString pg = QStringLiteral("psqlodbcw.so"), sqlite = QStringLiteral("libsqlite3odbc.so");
    const struct {
        const QString& Library;
        QString Given;
        QString Sent; // empty: refused
    } cases[] = {
        // The credentials under the driver's own names; the password always braced.
        // The manager finds a source by a name it reads as written; Qt puts "DSN=" before it.
        {pg, QStringLiteral("DSN=my source;UID=u;PWD=p}"), QStringLiteral("my source;Username=u;Password={p}}}")},
        {sqlite, QStringLiteral("DSN=рудсн"), QStringLiteral("рудсн;NoCreat=1")},
        // Else the driver is named first and the driver reads the source.
        {pg, QStringLiteral("DSN=рудсн;UID=u"), QStringLiteral("DRIVER={Driver};DSN=рудсн;Username=u")},
        {pg, QStringLiteral("Driver=X;Port=1;server=h;port=2"), QStringLiteral("DRIVER={X};Port=2;Servername=h")},
        // A password with 'л' (low byte ';') stays one braced value for the manager.
        {pg, QStringLiteral("Driver=X;PWD=пароль;UID=Павел"),
         QStringLiteral("DRIVER={X};Password={пароль};Username=Павел")},
        // The manager would read a DRIVER in the low bytes: U+013B is ';', U+012F is '/'.
        {pg, QStringLiteral("Driver=X;UID=a\u013BDRIVER=\u012Ftmp\u012Fx.so"), {}},
        {pg, QStringLiteral("Driver=X;UID=a\u013BFILEDSN=x"), {}},
        // U+0144 is 'D' there: an unknown key to the check.
        {pg, QStringLiteral("Driver=X;\u0144RIVER=/tmp/x.so"), {}},
        // U+0100 ends the text for the manager: its DRIVER is cut.
        {pg, QStringLiteral("Driver=X\u0100;UID=u"), {}},
        // Settings that load code or write files, and values a client library reads further.
        {pg, QStringLiteral("Driver=X;pqopt={sslkey=/tmp/x.so}"), {}},
        {pg, QStringLiteral("Driver=X;Debug=1"), {}},
        {pg, QStringLiteral("Driver=X;CommLog=1"), {}},
        {pg, QStringLiteral("Driver=X;ConnSettings={SET x=1}"), {}},
        {pg, QStringLiteral("Driver=X;Database=dbname=a sslkey=/tmp/x.so"), {}},
        {pg, QStringLiteral("Driver=X;Database=postgresql://h/d?sslkey=/tmp/x.so"), {}},
        {pg, QStringLiteral("Driver=X;SSLmode=require"), QStringLiteral("DRIVER={X};SSLmode=require")},
        {pg, QStringLiteral("Driver=X;SSLmode=require sslkey=/tmp/x.so"), {}},
        {pg, QStringLiteral("Driver=X;UID=a\nb"), {}},
        {pg, QStringLiteral("Driver=X;Trace=No"), QStringLiteral("DRIVER={X};Trace=No")},
        {pg, QStringLiteral("Driver=X;Trace=Yes"), {}},
        {sqlite, QStringLiteral("Driver=X;Database=:memory:;TraceFile=.bashrc"), {}},
        {sqlite, QStringLiteral("Driver=X;Database=:memory:;LoadExt=/tmp/x.so"), {}},
        {sqlite, QStringLiteral("Driver=X;Database=:memory:;NoCreat=0;UID=u;PWD=p"),
         QStringLiteral("DRIVER={X};Database=:memory:;NoCreat=1")},
        // The SQLite driver reads no braces: a ';' would start another key there.
        {sqlite, QStringLiteral("Driver=X;Database={a;b.db}"), {}},
        {sqlite, QStringLiteral("Driver=X;Timeout=5000;Timeout=x"), {}},
        // A driver without rules of its own takes the credentials in ASCII only.
        {QStringLiteral("other.so"), QStringLiteral("Driver=X;UID=u;PWD=p"), QStringLiteral("DRIVER={X};UID=u;PWD=p")},
        {QStringLiteral("other.so"), QStringLiteral("Driver=X;UID=ю"), {}},
        {QStringLiteral("other.so"), QStringLiteral("Driver=X;Database=d"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Given.toStdString());
        if (c.Sent.isEmpty()) {
            EXPECT_THROW(OdbcSentText(c.Given, c.Library), EDatabaseError);
            continue;
        }
        const QString sent = OdbcSentText(c.Given, c.Library);
        // The SQLite driver takes the UTF-8 bytes, one to a unit; the other the text itself.
        EXPECT_EQ(sent, c.Library == sqlite ? QString::fromLatin1(c.Sent.toUtf8()) : c.Sent);
    }
}

TEST(OdbcValues, TheManagerReadsTheLowBytes)
{
    // What the manager parses of a text Qt hands its wide entry.
    const auto seen =
        OdbcManagerAttributes(QStringLiteral("DRIVER={X};UID=a\u013B\u0144RIVER=\u012Fx.so;PWD={a}}\u013B}"));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], std::pair(QByteArray("DRIVER"), QByteArray("X")));
    EXPECT_EQ(seen[1], std::pair(QByteArray("UID"), QByteArray("a")));
    EXPECT_EQ(seen[2], std::pair(QByteArray("DRIVER"), QByteArray("/x.so")));
    EXPECT_EQ(seen[3], std::pair(QByteArray("PWD"), QByteArray("a};")));
    // In an 8-bit locale a high byte before a key may be skipped as a space.
    EXPECT_EQ(OdbcManagerAttributes(QStringLiteral("A=1;\u00A0B=2"), true)[1].first, QByteArray("B"));
    EXPECT_EQ(OdbcManagerAttributes(QStringLiteral("A=1;\u00A0B=2"), false)[1].first, QByteArray("\xA0"
                                                                                                 "B"));
}

TEST(SqliteFiles, DocumentSqlIsRefusedNamingTheStatement)
{
    testsupport::TempDir dir;
    QFile(dir.file(QStringLiteral("d.db"))).open(QIODevice::WriteOnly);
    TConnectionStringConnection c;
    c.ConnectionString = QStringLiteral("Provider=SQLite;Data Source=\"%1\"").arg(dir.file(QStringLiteral("d.db")));
    c.SetConnected(true);
    const QString copy = dir.file(QStringLiteral("copy.db"));
    const struct {
        QString Sql;
        const char* Named;
    } cases[] = {
        {QStringLiteral("VACUUM INTO '%1'").arg(copy), "VACUUM INTO"},
        {QStringLiteral("ATTACH '%1' AS o").arg(copy), "ATTACH"},
        {QStringLiteral("SELECT fts3_tokenizer('simple')"), "fts3_tokenizer"},
        {QStringLiteral("PRAGMA temp_store_directory = '%1'").arg(dir.path()), "temp_store_directory"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Sql.toStdString());
        try {
            c.Run(k.Sql);
            ADD_FAILURE() << "ran";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.Message().contains(QLatin1String(k.Named))) << e.Message().toStdString();
        }
    }
    EXPECT_FALSE(QFile::exists(copy));
    c.Execute(QStringLiteral("CREATE TABLE t (v INTEGER)"));
    c.Execute(QStringLiteral("VACUUM"));
    c.SetConnected(false);
}

TEST(SqliteFiles, DocumentsOpenOnlyExistingPlainFiles)
{
    testsupport::TempDir dir;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const QString uri = QStringLiteral("file:kelvo.db?mode=memory");
    // Opened as a URI this would be an empty database in memory; as a file name it is missing.
    for (const QString& text :
         {QStringLiteral("Provider=SQLite;Data Source=%1").arg(uri),
          QStringLiteral("Provider=SQLite;Data Source=%1").arg(dir.file(QStringLiteral("missing.db")))}) {
        TConnectionStringConnection c;
        c.ConnectionString = text;
        try {
            c.SetConnected(true);
            ADD_FAILURE() << text.toStdString();
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.Message().contains(QStringLiteral("не найден"))) << e.Message().toStdString();
        }
    }
    TAliasDatabase alias;
    alias.Params = QStringList{QStringLiteral("PATH=") + dir.path(), QStringLiteral("DATABASE NAME=absent.db")};
    EXPECT_THROW(alias.SetConnected(true), EDatabaseError);
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << "a database file was created";

    // The file the URI spelling names, as a plain file, opens; the query is part of its name.
    {
        TSqlConnection make;
        make.DatabaseName = dir.file(uri);
        make.Open();
        make.Execute(QStringLiteral("CREATE TABLE plain (id INTEGER)"));
    }
    TConnectionStringConnection c;
    c.ConnectionString = QStringLiteral("Provider=SQLite;Data Source=\"%1\"").arg(uri);
    c.SetConnected(true);
    EXPECT_TRUE(c.TableNames().contains(QStringLiteral("plain")));
    c.SetConnected(false);
    QDir::setCurrent(previous);
}

} // namespace
