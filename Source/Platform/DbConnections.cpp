/*
 * Turns stored connection settings into the driver, database, host, port and credentials that
 * TSqlConnection opens with. Settings come either from a process-wide, mutex-guarded alias table
 * merged with a component's own parameters, or from a connection string that may point to a
 * data-link file. Both SQL components fill the inherited fields first and call
 * TSqlConnection::DoConnect last, so settings refused here raise EDatabaseError before the base
 * class is asked to open. A connection string is split into pairs, merged with the file's pairs,
 * and then mapped to fields or rebuilt as one ODBC string. Remote connections have no engine here,
 * so opening one raises an error.
 */
#include "DbConnections.h"

#include "Classes.h"
#include "OdbcConnect.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QFileInfo>
#include <QSqlQuery>
#include <algorithm>
#include <map>
#include <mutex>

namespace {
const QString SUnknownAlias = QStringLiteral("Альяс '%1' не найден");
const QString SNoDesktopEngine = QStringLiteral("Для драйвера '%1' нет ядра базы данных");
const QString SNoFolder = QStringLiteral("Папка таблиц '%1' не найдена");
const QString SUnknownDriver = QStringLiteral("Драйвер '%1' не поддерживается");
const QString SNoDatabaseName = QStringLiteral("Не задано имя базы данных");
const QString SBadConnectionString = QStringLiteral("Неверная строка соединения (позиция %1)");
const QString SUnknownProvider = QStringLiteral("Поставщик данных '%1' не поддерживается");
const QString SNoProvider = QStringLiteral("В строке соединения не указан поставщик данных");
const QString SDataLinkUnreadable = QStringLiteral("Файл описания соединения '%1' не прочитан: %2");
const QString SDataLinkDamaged =
    QStringLiteral("Файл описания соединения '%1' поврежден: нет строки соединения в разделе [oledb]");
const QString SDataLinkNested = QStringLiteral("Файл описания соединения '%1' ссылается на другой файл (File Name)");

// A data-link file is a few lines; anything larger is not one.
constexpr qint64 MaxDataLinkSize = 64 * 1024;
const QString SDatabaseFileNotFound = QStringLiteral("Файл базы данных '%1' не найден");
const QString SDatabaseNotAFile = QStringLiteral("'%1' не является файлом базы данных");
const QString SRemoteUnavailable =
    QStringLiteral("Соединение %1 недоступно: сервер приложений этого типа в этой системе не поддерживается");

// The lock guards the map; the four alias functions below each hold it for their whole access. The
// key is upper-cased for lookup in any case, while the alias keeps its own spelling in Name.
struct AliasTable {
    std::mutex lock;
    std::map<QString, TDatabaseAlias> entries; // by upper-cased name
};
AliasTable& aliases()
{
    // A function-local static is built on first use, so aliases can be registered from other
    // static initialisers whatever order those run in.
    static AliasTable t;
    return t;
}

// Drivers of desktop tables: files in the PATH folder.
bool isDesktopDriver(const QString& upper)
{
    return upper == QLatin1String("STANDARD") || upper == QLatin1String("PARADOX") || upper == QLatin1String("DBASE");
}

// These names are told apart only for the message: qtDriverOf says the driver has no engine
// instead of calling it unknown.
bool isUnsupportedDesktopDriver(const QString& upper)
{
    return upper == QLatin1String("FOXPRO") || upper == QLatin1String("ASCIIDRV");
}

// Case and outer spaces are ignored, and an empty name means SQLite. "QSQLITE" is the answer for
// desktop tables as well as for real SQLite files, so a caller that must tell them apart has to
// test isDesktopDriver on the upper-cased name.
QString qtDriverOf(const QString& driver)
{
    const QString upper = driver.trimmed().toUpper();
    if (upper.isEmpty() || upper == QLatin1String("SQLITE"))
        return QStringLiteral("QSQLITE");
    if (upper == QLatin1String("PGSQL") || upper == QLatin1String("POSTGRESQL"))
        return QStringLiteral("QPSQL");
    if (upper == QLatin1String("ODBC"))
        return QStringLiteral("QODBC");
    // Desktop tables are read by their own datasets; an in-memory SQLite database stands for the
    // open connection.
    if (isDesktopDriver(upper))
        return QStringLiteral("QSQLITE");
    if (isUnsupportedDesktopDriver(upper))
        throw EDatabaseError(SNoDesktopEngine.arg(driver));
    throw EDatabaseError(SUnknownDriver.arg(driver));
}

// Replaces the first line with this name in place, or appends one. ParamValue also reads the first
// match, so the new value is the one found: with "PATH=/a" in the list, setting "path" to "/b"
// leaves the single line "path=/b".
void setParam(QStringList& params, const QString& name, const QString& value)
{
    for (QString& line : params) {
        const int eq = int(line.indexOf(u'='));
        if (eq >= 0 && line.left(eq).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            line = name + u'=' + value;
            return;
        }
    }
    params << name + u'=' + value;
}

// A value the connection string gave in braces is in ODBC form already (a lone "}" only at its
// end); any other value is braced when it holds characters the ODBC grammar gives meaning to.
QString odbcValue(const QString& v)
{
    bool braced = v.size() >= 2 && v.startsWith(u'{') && v.endsWith(u'}');
    for (qsizetype i = 1; braced && i + 1 < v.size(); ++i)
        if (v[i] == u'}') {
            // A "}" inside must be followed by another one that is not the closing brace. "{a}}b}"
            // passes; "{a}b}" fails at the lone brace, and "{a}}" fails because its second "}" is
            // the last character.
            braced = i + 2 < v.size() && v[i + 1] == u'}';
            ++i;
        }
    return braced ? v : OdbcBraced(v);
}

// A document names an SQLite database to open, never one to create: a missing file is refused
// rather than created empty where the user expected their data.
void requireDatabaseFile(const QString& name)
{
    // Neither of these names a file on disk, so there is nothing to look for; callers that need a
    // name test for an empty one themselves.
    if (name.isEmpty() || name == u":memory:")
        return;
    const QFileInfo info(name);
    if (!info.exists())
        throw EDatabaseError(SDatabaseFileNotFound.arg(name));
    if (!info.isFile())
        throw EDatabaseError(SDatabaseNotAFile.arg(name));
}
} // namespace

// --- Aliases ---------------------------------------------------------------------------------

void RegisterDatabaseAlias(const TDatabaseAlias& alias)
{
    auto& t = aliases();
    std::lock_guard g(t.lock);
    // Registering a name again, in any case, replaces the earlier alias.
    t.entries[alias.Name.toUpper()] = alias;
}

// An unknown name is ignored.
void UnregisterDatabaseAlias(const QString& name)
{
    auto& t = aliases();
    std::lock_guard g(t.lock);
    t.entries.erase(name.toUpper());
}

// Answers a copy made under the lock, so the caller can use it freely while another thread
// registers or removes the alias. The name is not trimmed here; Resolve does that before asking.
std::optional<TDatabaseAlias> FindDatabaseAlias(const QString& name)
{
    auto& t = aliases();
    std::lock_guard g(t.lock);
    const auto it = t.entries.find(name.toUpper());
    if (it == t.entries.end())
        return std::nullopt;
    return it->second;
}

// Lists the names as they were registered, not the upper-cased keys.
QStringList DatabaseAliasNames()
{
    auto& t = aliases();
    std::lock_guard g(t.lock);
    QStringList names;
    for (const auto& [key, a] : t.entries)
        names << a.Name;
    names.sort(Qt::CaseInsensitive);
    return names;
}

QStringList DatabaseDriverNames()
{
    // Synonyms that qtDriverOf also accepts, STANDARD and POSTGRESQL, are left out so that each
    // kind is offered once.
    return {QStringLiteral("DBASE"), QStringLiteral("ODBC"), QStringLiteral("PARADOX"), QStringLiteral("PGSQL"),
            QStringLiteral("SQLITE")};
}

// The name ends at the first "=", so a value may hold further ones: "PASSWORD = a=b" gives "a=b".
// A missing parameter and an empty one both satisfy isEmpty(), which is what the callers test.
QString ParamValue(const QStringList& params, const QString& name)
{
    for (const QString& line : params) {
        const int eq = int(line.indexOf(u'='));
        if (eq >= 0 && line.left(eq).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(eq + 1).trimmed();
    }
    return QString();
}

// --- Alias-style database --------------------------------------------------------------------

TAliasDatabase::TAliasDatabase(TComponent* owner) : TSqlConnection(owner) {}

// The component's own settings win over the alias: EngineDriver replaces the alias's driver, and
// Params replace its parameters name by name while the rest stay. An alias with "PATH=/data" and
// "USER NAME=a" under own "USER NAME=b" gives "PATH=/data" and "USER NAME=b". The driver comes
// back trimmed and upper-cased, as isDesktopDriver needs it.
std::pair<QString, QStringList> TAliasDatabase::Resolve() const
{
    QString driver = EngineDriver;
    QStringList params;
    if (!AliasName.trimmed().isEmpty()) {
        const auto alias = FindDatabaseAlias(AliasName.trimmed());
        if (!alias)
            throw EDatabaseError(SUnknownAlias.arg(AliasName));
        if (driver.trimmed().isEmpty())
            driver = alias->DriverName;
        params = alias->Params;
    }
    for (const QString& line : Params) {
        const int eq = int(line.indexOf(u'='));
        // Lines without "=" or without a name before it are skipped. An empty value still counts:
        // "PASSWORD=" blanks the alias's password.
        if (eq > 0)
            setParam(params, line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    if (driver.trimmed().isEmpty())
        driver = QStringLiteral("SQLITE");
    qtDriverOf(driver); // refuses drivers without an engine
    return {driver.trimmed().toUpper(), params};
}

// True for PostgreSQL and ODBC only; SQLite files and desktop tables both answer false because
// they share the Qt driver name.
bool TAliasDatabase::IsSqlBased() const
{
    try {
        return qtDriverOf(Resolve().first) != QLatin1String("QSQLITE");
    } catch (const EDatabaseError&) {
        // An alias that does not resolve is not one; opening it reports why.
        return false;
    }
}

void TAliasDatabase::DoConnect()
{
    const auto [driver, params] = Resolve();
    const QString qt = qtDriverOf(driver);
    TSqlConnection::DriverName = qt;
    // The fields outlive a connection, so they are reset in case an earlier opening used another
    // driver that filled them.
    HostName.clear();
    Port = -1;
    ConnectOptions.clear();
    // The parameters as they stand now; a login handler may still change both.
    UserName = ParamValue(params, QStringLiteral("USER NAME"));
    Password = ParamValue(params, QStringLiteral("PASSWORD"));
    // This test must come before the one for "QSQLITE", since desktop drivers map to that name too
    // and would otherwise be treated as SQLite files.
    if (isDesktopDriver(driver)) {
        const QString folder = ParamValue(params, QStringLiteral("PATH"));
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            throw EDatabaseError(SNoFolder.arg(folder));
        DatabaseName = QStringLiteral(":memory:");
    } else if (qt == QLatin1String("QSQLITE")) {
        // PATH may be the folder of the file or, without DATABASE NAME, the file itself. PATH
        // "/data" with name "main.db" gives "/data/main.db"; an absolute name ignores PATH.
        const QString path = ParamValue(params, QStringLiteral("PATH"));
        const QString name = ParamValue(params, QStringLiteral("DATABASE NAME"));
        if (name.isEmpty() && path.isEmpty())
            throw EDatabaseError(SNoDatabaseName);
        // Tested before the joining below, which would turn it into a file name inside PATH.
        if (name == QLatin1String(":memory:"))
            DatabaseName = name;
        else if (name.isEmpty())
            DatabaseName = path;
        else if (path.isEmpty() || QFileInfo(name).isAbsolute())
            DatabaseName = name;
        else
            DatabaseName = QDir(path).filePath(name);
        requireDatabaseFile(DatabaseName);
    } else if (qt == QLatin1String("QPSQL")) {
        DatabaseName = ParamValue(params, QStringLiteral("DATABASE NAME"));
        HostName = ParamValue(params, QStringLiteral("SERVER NAME"));
        bool ok = false;
        // A missing or non-numeric port leaves Port at the -1 set above.
        const int port = ParamValue(params, QStringLiteral("PORT")).toInt(&ok);
        if (ok)
            Port = port;
    } else {
        // An ODBC source is named by its DSN alone; the user name and password stay in their own
        // fields, unlike in the connection-string component.
        DatabaseName = ParamValue(params, QStringLiteral("ODBC DSN"));
        if (DatabaseName.isEmpty())
            throw EDatabaseError(SNoDatabaseName);
    }
    TSqlConnection::DoConnect();
}

// Judges by the extension only, in any case and with outer spaces ignored; the file need not
// exist.
bool IsDesktopTableName(const QString& name)
{
    const QString lower = name.trimmed().toLower();
    return lower.endsWith(QLatin1String(".db")) || lower.endsWith(QLatin1String(".dbf"));
}

QStringList DesktopTableNames(const QString& folder)
{
    QStringList names;
    // Qt takes an empty path as the current directory, whose files would otherwise be listed as
    // tables.
    if (folder.isEmpty())
        return names;
    for (const QString& f : QDir(folder).entryList(QDir::Files, QDir::Name | QDir::IgnoreCase))
        if (IsDesktopTableName(f))
            names << f;
    return names;
}

// Compares the driver name rather than the Qt driver, so unlike IsSqlBased it separates desktop
// tables from an SQLite file.
bool TAliasDatabase::IsDesktop() const
{
    try {
        return isDesktopDriver(Resolve().first);
    } catch (const EDatabaseError&) {
        // An alias that does not resolve is not one; opening it reports why.
        return false;
    }
}

QString TAliasDatabase::DesktopTablePath(const QString& tableName) const
{
    // An absolute name is answered without resolving the alias. A relative one goes through
    // Resolve, which raises EDatabaseError for an unknown alias or driver.
    if (QFileInfo(tableName).isAbsolute())
        return tableName;
    return QDir(ParamValue(Resolve().second, QStringLiteral("PATH"))).filePath(tableName.trimmed());
}

QStringList TAliasDatabase::GetTableNames(bool systemTables) const
{
    const QSqlDatabase db = Database();
    // The open connection of a desktop driver is an empty in-memory database, so its tables have
    // to be read from the folder.
    if (IsDesktop())
        return DesktopTableNames(ParamValue(Resolve().second, QStringLiteral("PATH")));
    QStringList names = db.tables(QSql::Tables);
    if (systemTables)
        names += db.tables(QSql::SystemTables);
    // A name reported both as a table and as a system table is listed once.
    names.removeDuplicates();
    names.sort(Qt::CaseInsensitive);
    return names;
}

// Procedures are listed for PostgreSQL only; any other dialect gives an empty list. Names are
// qualified by schema, as in "public.total", and the kinds 'f' and 'p' keep functions and
// procedures while leaving out aggregates and window functions.
QStringList TAliasDatabase::GetStoredProcNames(bool systemProcs) const
{
    const QSqlDatabase db = Database();
    QStringList names;
    if (Dialect() != TSqlDialect::PostgreSQL)
        return names;
    QSqlQuery q(db);
    const QString sql =
        systemProcs
            ? QStringLiteral("SELECT n.nspname || '.' || p.proname FROM pg_proc p JOIN pg_namespace n ON n.oid = "
                             "p.pronamespace WHERE p.prokind IN ('f','p')")
            : QStringLiteral("SELECT n.nspname || '.' || p.proname FROM pg_proc p JOIN pg_namespace n ON n.oid = "
                             "p.pronamespace WHERE p.prokind IN ('f','p') AND n.nspname NOT IN "
                             "('pg_catalog','information_schema') AND n.nspname NOT LIKE 'pg_toast%'");
    // A failed query raises nothing here and leaves the list empty.
    if (q.exec(sql))
        while (q.next())
            names << q.value(0).toString();
    // PostgreSQL holds one row per overload, so total(int) and total(text) would otherwise appear
    // as the same name twice.
    names.removeDuplicates();
    names.sort(Qt::CaseInsensitive);
    return names;
}

// --- Connection strings ----------------------------------------------------------------------

QString JoinConnectionString(const std::vector<std::pair<QString, QString>>& pairs)
{
    QStringList parts;
    for (const auto& [key, value] : pairs) {
        QString v = value;
        // A braced value goes as it is only if it reads back whole: every "}" inside is doubled.
        bool braced = v.size() >= 2 && v.startsWith(u'{') && v.endsWith(u'}');
        // The same scan as in odbcValue. A value that fails it is quoted below, because
        // ParseConnectionString would end it at the first single "}".
        for (qsizetype i = 1; braced && i + 1 < v.size(); ++i)
            if (v[i] == u'}') {
                braced = i + 2 < v.size() && v[i + 1] == u'}';
                ++i;
            }
        // A value starting with "=" would be read as the key's escaped "=".
        const bool needsQuotes = !braced
                                 && (v.contains(u';') || v.startsWith(u'"') || v.startsWith(u'\'') || v.startsWith(u'{')
                                     || v.startsWith(u'=') || v != v.trimmed());
        // Quotes inside are doubled: a;"b" becomes "a;""b""". A quote in the middle of a value
        // needs no quoting by itself, since the parser looks for one only at the start.
        if (needsQuotes)
            v = u'"' + v.replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
        // "=" in a key is doubled so that the parser does not end the key there: key a=b with
        // value 1 is written a==b=1.
        parts << QString(key).replace(QStringLiteral("="), QStringLiteral("==")) + u'=' + v;
    }
    return parts.join(u';');
}

// Splits "key=value" parts at ";" and keeps their order, duplicates and empty values, leaving it
// to the callers which one counts. Keys lose their outer spaces, plain values too, but quoted
// values keep theirs. JoinConnectionString writes text that this function reads back.
std::vector<std::pair<QString, QString>> ParseConnectionString(const QString& text)
{
    std::vector<std::pair<QString, QString>> out;
    const qsizetype n = text.size();
    qsizetype i = 0;
    // Does not return: it throws, so the code after a call relies on the check having passed.
    // Positions are counted from 0 here and shown from 1.
    auto fail = [](qsizetype pos) { throw EDatabaseError(SBadConnectionString.arg(pos + 1)); };
    while (i < n) {
        // Key: up to a single "="; "==" stands for "=".
        QString key;
        while (i < n) {
            const QChar c = text[i];
            if (c == u'=') {
                // Pairs are taken from the left, so "a===1" reads as key "a=" and value "1".
                if (i + 1 < n && text[i + 1] == u'=') {
                    key += u'=';
                    i += 2;
                    continue;
                }
                break;
            }
            if (c == u';')
                break;
            key += c;
            ++i;
        }
        key = key.trimmed();
        if (i >= n || text[i] == u';') {
            // A lone key or an empty part; empty parts are allowed, keys without "=" are not.
            if (!key.isEmpty())
                fail(i);
            ++i;
            continue;
        }
        ++i; // "="
        // Spaces are passed first so that a quote or brace after them is still seen as the opening
        // one.
        while (i < n && text[i].isSpace())
            ++i;
        // A quoted value must be closed and followed only by spaces up to the next ";".
        const auto endQuoted = [&](bool closed) {
            if (!closed)
                fail(i);
            // In A="x" y the space is passed and the error points at y, position 7. A value never
            // closed is reported one past the end of the text.
            while (i < n && text[i].isSpace())
                ++i;
            if (i < n && text[i] != u';')
                fail(i);
        };
        QString value;
        if (i < n && text[i] == u'{') {
            // An ODBC value in braces ("}}" stands for "}"); the braces stay for the driver.
            value += text[i++];
            bool closed = false;
            while (i < n) {
                if (text[i] == u'}') {
                    if (i + 1 < n && text[i + 1] == u'}') {
                        // Both braces are kept, as are the outer ones, so the value is still in
                        // ODBC form when odbcValue or JoinConnectionString checks it. A ";" inside
                        // braces does not end the value.
                        value += QStringLiteral("}}");
                        i += 2;
                        continue;
                    }
                    value += text[i++];
                    closed = true;
                    break;
                }
                value += text[i++];
            }
            endQuoted(closed);
        } else if (i < n && (text[i] == u'"' || text[i] == u'\'')) {
            // Only the quote that opened the value can close it, and doubled it stands for itself;
            // the other kind is plain text, so 'a"b' gives a"b.
            const QChar quote = text[i++];
            bool closed = false;
            while (i < n) {
                if (text[i] == quote) {
                    if (i + 1 < n && text[i + 1] == quote) {
                        value += quote;
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                value += text[i++];
            }
            endQuoted(closed);
        } else {
            while (i < n && text[i] != u';')
                value += text[i++];
            value = value.trimmed();
        }
        // At the end of the text this steps one past it, which the loop condition allows for.
        ++i; // ";"
        // Checked after the value was read, so the error points at the end of the part: position 3
        // for "=5;".
        if (key.isEmpty())
            fail(i - 1);
        out.emplace_back(key, value);
    }
    return out;
}

// An empty optional means the key is absent; a key given with an empty value is found and answers
// an empty string. Callers rely on the difference, for example when an empty "Extended Properties"
// still replaces the other pairs in odbcText.
std::optional<QString> ConnectionStringValue(const std::vector<std::pair<QString, QString>>& pairs, const QString& key)
{
    // The last occurrence wins, as later settings override earlier ones.
    std::optional<QString> found;
    for (const auto& [k, v] : pairs)
        if (k.compare(key, Qt::CaseInsensitive) == 0)
            found = v;
    return found;
}

TConnectionStringConnection::TConnectionStringConnection(TComponent* owner) : TSqlConnection(owner) {}

QString ReadDataLinkFile(const QString& fileName)
{
    // A device or a pipe named as the file is refused on opening; a long file is not read past
    // the limit.
    QByteArray bytes;
    try {
        bytes = ReadFileUpTo(fileName, MaxDataLinkSize);
    } catch (const EFOpenError& e) {
        // Translated so that callers meet the data-access exception. Both values go into one arg
        // call, so a "%2" within the file name is not taken for the second placeholder.
        throw EDatabaseError(SDataLinkUnreadable.arg(fileName, e.Message()));
    }
    // The limit itself is allowed. The test can fire only because ReadFileUpTo answers more than
    // the limit for a longer file.
    if (bytes.size() > MaxDataLinkSize)
        throw EDatabaseError(SDataLinkDamaged.arg(fileName));
    // UTF-16 as the data-link editor writes them (with its byte-order mark), else UTF-8.
    QStringDecoder decoder(QStringDecoder::encodingForData(bytes).value_or(QStringConverter::Utf8));
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw EDatabaseError(SDataLinkDamaged.arg(fileName));
    bool section = false;
    for (QString line : text.split(u'\n')) {
        line = line.trimmed();
        // A byte-order mark left in the text would hide the "[" of the first section from the test
        // below.
        if (line.startsWith(u'\uFEFF'))
            line = line.mid(1).trimmed();
        // Any other section header ends [oledb], so lines of later sections are not taken for the
        // connection string.
        if (line.startsWith(u'[')) {
            section = line.compare(QLatin1String("[oledb]"), Qt::CaseInsensitive) == 0;
            continue;
        }
        // The first line that is neither blank nor a ";" comment is the whole connection string;
        // later lines are not read.
        if (section && !line.isEmpty() && !line.startsWith(u';'))
            return line;
    }
    throw EDatabaseError(SDataLinkDamaged.arg(fileName));
}

// Gives the pairs to connect with, after following "File Name". A file with "Provider=SQLite;Data
// Source=a.db" and a string adding "Data Source=b.db" give Provider=SQLite and Data Source=b.db.
// Nothing is cached: each call parses the string and reads the file again.
std::vector<std::pair<QString, QString>> TConnectionStringConnection::effectivePairs() const
{
    auto pairs = ParseConnectionString(ConnectionString);
    const auto link = ConnectionStringValue(pairs, QStringLiteral("File Name"));
    if (!link)
        return pairs;
    auto out = ParseConnectionString(ReadDataLinkFile(*link));
    // Only one file is followed, which also rules out files that refer to each other in a circle.
    if (ConnectionStringValue(out, QStringLiteral("File Name")))
        throw EDatabaseError(SDataLinkNested.arg(*link));
    // What the connection string itself says beside the file wins.
    for (const auto& [k, v] : pairs) {
        if (k.compare(QLatin1String("File Name"), Qt::CaseInsensitive) == 0)
            continue;
        // Removes every earlier pair of that key, including one just added from the string itself,
        // so a repeated key ends up with its last value, as in ConnectionStringValue.
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&k = k](const auto& p) { return p.first.compare(k, Qt::CaseInsensitive) == 0; }),
                  out.end());
        out.emplace_back(k, v);
    }
    return out;
}

namespace {
// Matches in any case and ignores spaces around the key.
bool isAnyKey(const QString& key, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char* n) {
        return key.trimmed().compare(QLatin1String(n), Qt::CaseInsensitive) == 0;
    });
}

// The ODBC connection string of the provider's pairs: "Extended Properties", or else the pairs
// that are not the provider's own. The provider's names of the source, the database and the
// credentials become ODBC's, and the source comes first: Qt's ODBC driver passes a string on
// unchanged only when it begins with "DSN=" (or names a driver).
QString odbcText(const std::vector<std::pair<QString, QString>>& pairs)
{
    QStringList parts;
    // Extended Properties is already an ODBC string, so it goes in without bracing, and the other
    // driver-specific pairs are then not used.
    if (const auto extended = ConnectionStringValue(pairs, QStringLiteral("Extended Properties")))
        parts << *extended;
    else
        for (const auto& [k, v] : pairs) {
            // The source, catalog, user and password return below under their ODBC names unless
            // the text already has them; the other three mean nothing to ODBC and are dropped.
            if (isAnyKey(k, {"Provider", "Persist Security Info", "Data Source", "Initial Catalog", "User ID",
                             "Password", "File Name"}))
                continue;
            parts << k + u'=' + odbcValue(v);
        }
    QString text = parts.join(u';');
    bool named = false, hasUser = false, hasPassword = false, hasDatabase = false;
    // The assembled text is parsed rather than the pairs, so that names given inside Extended
    // Properties are noticed too.
    for (const auto& [k, v] : ParseOdbcAttributes(text)) {
        named = named || isAnyKey(k, {"DSN", "Driver", "FileDSN"});
        hasUser = hasUser || isAnyKey(k, {"UID"});
        hasPassword = hasPassword || isAnyKey(k, {"PWD"});
        hasDatabase = hasDatabase || isAnyKey(k, {"Database"});
    }
    // Appends a provider setting under its ODBC name only if it is not empty and the text does not
    // have that name yet: a UID in Extended Properties wins over "User ID".
    auto add = [&](const char* key, const char* from, bool present) {
        const auto v = ConnectionStringValue(pairs, QString::fromLatin1(from));
        if (v && !v->isEmpty() && !present)
            text +=
                (text.isEmpty() ? QString() : QStringLiteral(";")) + QString::fromLatin1(key) + u'=' + odbcValue(*v);
    };
    add("DATABASE", "Initial Catalog", hasDatabase);
    add("UID", "User ID", hasUser);
    add("PWD", "Password", hasPassword);
    // Data Source counts only when the text names no source or driver of its own. With Data
    // Source=Sales and User ID=bob the text so far is "UID=bob", and the result is
    // "DSN=Sales;UID=bob".
    if (const auto source = ConnectionStringValue(pairs, QStringLiteral("Data Source")); source && !named)
        text = QStringLiteral("DSN=") + odbcValue(source->trimmed()) + (text.isEmpty() ? QString() : u';' + text);
    return text;
}
} // namespace

// Works on the merged pairs, so the provider may come from the data-link file. Raises
// EDatabaseError when no driver can be told.
QString TConnectionStringConnection::ResolvedDriver() const
{
    const auto pairs = effectivePairs();
    const QString provider = ConnectionStringValue(pairs, QStringLiteral("Provider")).value_or(QString()).trimmed();
    // "MSDASQL.1" and the like name a version of the provider.
    const QString base = provider.section(u'.', 0, 0);
    if (base.compare(QLatin1String("SQLite"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("QSQLITE");
    if (base.compare(QLatin1String("PostgreSQL"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("QPSQL");
    if (base.compare(QLatin1String("MSDASQL"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("QODBC");
    // A plain ODBC string such as "DSN=Sales;UID=bob" names no provider; its DSN or Driver key is
    // enough to choose ODBC.
    if (provider.isEmpty()) {
        if (ConnectionStringValue(pairs, QStringLiteral("DSN"))
            || ConnectionStringValue(pairs, QStringLiteral("Driver")))
            return QStringLiteral("QODBC");
        throw EDatabaseError(SNoProvider);
    }
    throw EDatabaseError(SUnknownProvider.arg(provider));
}

// Overwrites the inherited connection fields from the merged pairs; the same key can mean
// different things by driver, "Data Source" being a file for SQLite and the host for PostgreSQL.
void TConnectionStringConnection::resolve()
{
    const auto pairs = effectivePairs();
    const QString driver = ResolvedDriver();
    // The first key of the list that is present wins, even with an empty value: "User ID=" hides a
    // UID given beside it.
    auto value = [&](std::initializer_list<const char*> keys) {
        for (const char* k : keys)
            if (auto v = ConnectionStringValue(pairs, QString::fromLatin1(k)))
                return *v;
        return QString();
    };
    TSqlConnection::DriverName = driver;
    HostName.clear();
    Port = -1;
    ConnectOptions.clear();
    UserName = value({"User ID", "UID", "User Name"});
    Password = value({"Password", "PWD"});
    if (driver == QLatin1String("QSQLITE")) {
        DatabaseName = value({"Data Source", "Database"});
        if (DatabaseName.isEmpty())
            throw EDatabaseError(SNoDatabaseName);
        requireDatabaseFile(DatabaseName);
    } else if (driver == QLatin1String("QPSQL")) {
        HostName = value({"Data Source", "Server", "Host"});
        DatabaseName = value({"Initial Catalog", "Database"});
        bool ok = false;
        const int port = value({"Port"}).toInt(&ok);
        if (ok)
            Port = port;
    } else {
        // For ODBC the database name holds the entire connection string, not just a source name.
        DatabaseName = odbcText(pairs);
        // The ODBC string carries its own credentials.
        UserName.clear();
        Password.clear();
    }
}

void TConnectionStringConnection::DoConnect()
{
    // Done at each opening, so a changed ConnectionString or data-link file takes effect on the
    // next one, and values set by hand in the inherited fields are replaced.
    resolve();
    TSqlConnection::DoConnect();
}

// --- Remote services -------------------------------------------------------------------------

QString RemoteConnectionUnavailableText(TRemoteKind kind)
{
    // There is no default label, so a compiler can warn when a new kind is added without its text.
    switch (kind) {
    case TRemoteKind::Rds: return SRemoteUnavailable.arg(QStringLiteral("RDS"));
    case TRemoteKind::Dcom: return SRemoteUnavailable.arg(QStringLiteral("DCOM"));
    case TRemoteKind::OLEnterprise: return SRemoteUnavailable.arg(QStringLiteral("OLEnterprise"));
    case TRemoteKind::Socket: return SRemoteUnavailable.arg(QStringLiteral("Socket"));
    case TRemoteKind::Web: return SRemoteUnavailable.arg(QStringLiteral("Web"));
    }
    // Reached only by a value outside the listed kinds; the message then has an empty name.
    return SRemoteUnavailable.arg(QString());
}

TRemoteConnection::TRemoteConnection(TRemoteKind kind, TComponent* owner) : TCustomConnection(owner), kind_(kind) {}

void TRemoteConnection::DoConnect() { throw EDatabaseError(RemoteConnectionUnavailableText(kind_)); }
