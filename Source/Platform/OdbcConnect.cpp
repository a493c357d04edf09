#include "OdbcConnect.h"

#include "DBFilter.h"

#include <QFileInfo>
#include <QLibrary>
#include <array>
#include <functional>
#include <span>

namespace {
const QString SDriverNotInstalled =
    QStringLiteral("Драйвер ODBC '%1' не установлен в системе: указывать можно только имя установленного драйвера");
const QString SAttributeRefused = QStringLiteral("Параметр ODBC '%1' в строке соединения не допускается");
const QString SFileDataSource =
    QStringLiteral("Строка соединения ODBC '%1' была бы прочитана как файл источника данных (.dsn)");
const QString SNoDriverNamed =
    QStringLiteral("В строке соединения ODBC не указаны ни драйвер (DRIVER), ни источник данных (DSN)");
const QString SSourceNotFound = QStringLiteral("Источник данных ODBC '%1' не найден");
const QString SBadValue = QStringLiteral("Значение параметра ODBC '%1' недопустимо: %2");
const QString SControlChars = QStringLiteral("в нем есть управляющие знаки");
const QString SSeparators = QStringLiteral("драйвер прочитал бы в нем ';', '=', '{' или адрес как другие параметры");
const QString SNotNumber = QStringLiteral("ожидается число");
const QString SNotFlag = QStringLiteral("ожидается 0 или 1");
const QString SNotOff = QStringLiteral("допускается только выключение");
const QString SNotSslMode = QStringLiteral("ожидается disable, allow, prefer, require, verify-ca или verify-full");
const QString SNotAscii = QStringLiteral("драйвер '%1' принимает только знаки ASCII");
const QString SNotCarried = QStringLiteral(
    "Значение параметра ODBC '%1' содержит знаки, которые диспетчер драйверов ODBC прочитал бы как другие параметры");
const QString SOdbcFileNotFound = QStringLiteral("Файл базы данных '%1' не найден");
const QString SOdbcNotAFile = QStringLiteral("'%1' не является файлом базы данных");

// What a value of a key may be.
enum class TValueKind {
    Text,   // a name: never read as further attributes by the driver or its client library
    Secret, // a password: braced where the driver reads braces
    Number,
    Flag,
    Off, // a setting the document may only switch off
    SslMode,
    File, // an existing database file, sent as an absolute path
};

struct TOdbcKey {
    const char* Name;
    // Other spellings the driver reads as this key.
    std::array<const char*, 2> Other;
    TValueKind Kind;
};

// What one installed driver may be told, and how its parser and the manager read it.
struct TDriverRules {
    const char* Library; // the driver library's file name
    bool Wide;           // it has a wide entry: the manager hands it the UTF-16 text
    bool Braces;         // its parser reads braced values (for secrets)
    bool AsciiOnly;      // nothing is known of how it reads other characters
    std::span<const TOdbcKey> Keys;
    // Keys it does not read: left out.
    std::span<const char* const> Unread;
    // Sent last whatever the text says.
    const char* ForcedKey;
    const char* ForcedValue;
};

// The PostgreSQL driver: server, port, database, credentials, TLS without key or engine
// settings, read-only, and the cursor fetching this program asks for.
constexpr TOdbcKey pgKeys[] = {
    {"Servername", {"Server", nullptr}, TValueKind::Text}, {"Port", {nullptr, nullptr}, TValueKind::Number},
    {"Database", {nullptr, nullptr}, TValueKind::Text},    {"Username", {"UID", nullptr}, TValueKind::Text},
    {"Password", {"PWD", nullptr}, TValueKind::Secret},    {"SSLmode", {nullptr, nullptr}, TValueKind::SslMode},
    {"ReadOnly", {"A0", nullptr}, TValueKind::Flag},       {"UseDeclareFetch", {"B6", nullptr}, TValueKind::Flag},
    {"Fetch", {"A7", nullptr}, TValueKind::Number},
};
// The SQLite driver: the database file, the lock wait and switches of how it reads.
constexpr TOdbcKey sqliteKeys[] = {
    {"Database", {nullptr, nullptr}, TValueKind::File},  {"Timeout", {nullptr, nullptr}, TValueKind::Number},
    {"NoCreat", {nullptr, nullptr}, TValueKind::Flag},   {"StepAPI", {nullptr, nullptr}, TValueKind::Flag},
    {"NoTXN", {nullptr, nullptr}, TValueKind::Flag},     {"ShortNames", {nullptr, nullptr}, TValueKind::Flag},
    {"LongNames", {nullptr, nullptr}, TValueKind::Flag}, {"NoWCHAR", {nullptr, nullptr}, TValueKind::Flag},
    {"FKSupport", {nullptr, nullptr}, TValueKind::Flag}, {"BigInt", {nullptr, nullptr}, TValueKind::Flag},
    {"JDConv", {nullptr, nullptr}, TValueKind::Flag},
};
constexpr const char* sqliteUnread[] = {"UID", "PWD"};
// Any other installed driver: the credentials only, in ASCII.
constexpr TOdbcKey otherKeys[] = {
    {"UID", {nullptr, nullptr}, TValueKind::Text},
    {"PWD", {nullptr, nullptr}, TValueKind::Text},
};

constexpr TDriverRules pgRules = {"psqlodbcw.so", true, true, false, pgKeys, {}, nullptr, nullptr};
// Its ANSI build reads the bytes in the client's code page: ASCII alone is the same in all.
constexpr TDriverRules pgAnsiRules = {"psqlodbca.so", false, true, true, pgKeys, {}, nullptr, nullptr};
// The SQLite driver creates a missing file unless told not to: a document opens, never creates.
constexpr TDriverRules sqliteRules = {"libsqlite3odbc.so", false,        false,     false,
                                      sqliteKeys,          sqliteUnread, "NoCreat", "1"};
constexpr TDriverRules otherRules = {"", false, false, true, otherKeys, {}, nullptr, nullptr};

const TDriverRules& rulesOf(const QString& library)
{
    const QString file = QFileInfo(library).fileName();
    for (const TDriverRules* r : {&pgRules, &pgAnsiRules, &sqliteRules})
        if (file == QLatin1String(r->Library))
            return *r;
    return otherRules;
}

// The keys the driver manager acts on itself.
constexpr std::array managerKeys = {"DRIVER", "FILEDSN", "SAVEFILE", "DMEnvAttr", "DMConnAttr", "DMStmtAttr"};

bool sameKey(const QString& key, const char* name)
{
    return key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

bool plainKey(const QString& key)
{
    for (const QChar c : key)
        if (c.unicode() > 0x7E || !(c.isLetterOrNumber() || c == u' ' || c == u'_' || c == u'-'))
            return false;
    return !key.isEmpty();
}

// One entry of the settings files through the manager's own library, read as it reads them.
QString iniValue(const QString& section, const char* entry, const char* file)
{
    using TGet = int (*)(const char*, const char*, const char*, char*, int, const char*);
    QLibrary installer(QStringLiteral("odbcinst"), 2);
    if (!installer.load())
        return {};
    const auto get = reinterpret_cast<TGet>(installer.resolve("SQLGetPrivateProfileString"));
    if (!get)
        return {};
    std::array<char, 1024> out{};
    const QByteArray name = section.toUtf8();
    const int n = get(name.constData(), entry, "", out.data(), int(out.size()), file);
    return n > 0 ? QString::fromUtf8(out.data()) : QString();
}

struct TDriverChoice {
    QString Name; // as sent in DRIVER
    const TDriverRules* Rules;
};

using TChoose = std::function<TDriverChoice(const QString& driver, const QString& dsn)>;

// The driver the manager would load for the text, looked up as the manager looks it up.
TDriverChoice installedDriver(const QString& driver, const QString& dsn)
{
    if (!driver.isEmpty()) {
        // Only a driver the manager knows by name: any other value is loaded as a library.
        const QStringList installed = InstalledOdbcDrivers();
        const auto at = std::find_if(installed.begin(), installed.end(), [&](const QString& name) {
            return name.compare(driver, Qt::CaseInsensitive) == 0;
        });
        if (driver.contains(u'/') || at == installed.end())
            throw EDatabaseError(SDriverNotInstalled.arg(driver));
        const QString name = *at;
        QString library = iniValue(name, "Driver64", "ODBCINST.INI");
        if (library.isEmpty())
            library = iniValue(name, "Driver", "ODBCINST.INI");
        return {name, &rulesOf(library)};
    }
    if (dsn.isEmpty())
        throw EDatabaseError(SNoDriverNamed);
    // The user's own data source: its driver, by name or by the path the user wrote.
    const QString named = iniValue(dsn, "Driver", "ODBC.INI");
    if (named.isEmpty())
        throw EDatabaseError(SSourceNotFound.arg(dsn));
    if (named.contains(u'}') || named.contains(u';'))
        throw EDatabaseError(SDriverNotInstalled.arg(named));
    QString library = iniValue(named, "Driver64", "ODBCINST.INI");
    if (library.isEmpty())
        library = iniValue(named, "Driver", "ODBCINST.INI");
    return {named, &rulesOf(library.isEmpty() ? named : library)};
}

bool isFlag(const QString& v)
{
    for (const char* f : {"0", "1", "yes", "no", "true", "false", "on", "off"})
        if (sameKey(v, f))
            return true;
    return false;
}

bool isNumber(const QString& v)
{
    if (v.isEmpty() || v.size() > 9)
        return false;
    for (const QChar c : v)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// The value as the driver is to read it, or EDatabaseError naming the key.
QString checkedValue(const QString& key, const QString& value, TValueKind kind, const TDriverRules& rules,
                     const QString& driver)
{
    auto refuse = [&](const QString& why) { throw EDatabaseError(SBadValue.arg(key, why)); };
    for (const QChar c : value)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            refuse(SControlChars);
    if (!value.isValidUtf16())
        refuse(SControlChars);
    if (rules.AsciiOnly)
        for (const QChar c : value)
            if (c.unicode() > 0x7E)
                refuse(SNotAscii.arg(driver));
    // What the driver's parser or its client library would read as further attributes.
    const bool braced = kind == TValueKind::Secret && rules.Braces;
    if (!braced && (value.contains(u';') || value.startsWith(u'{')))
        refuse(SSeparators);
    switch (kind) {
    case TValueKind::Text:
        if (rules.Braces && (value.contains(u'=') || value.contains(QLatin1String("://"))))
            refuse(SSeparators);
        return value;
    case TValueKind::Secret:
        // Braced whatever it holds: unbraced, the driver would decode "%" and "+" in it.
        return braced ? u'{' + QString(value).replace(QStringLiteral("}"), QStringLiteral("}}")) + u'}' : value;
    case TValueKind::Number:
        if (!isNumber(value))
            refuse(SNotNumber);
        return value;
    case TValueKind::Flag:
        if (!isFlag(value))
            refuse(SNotFlag);
        return value;
    case TValueKind::Off:
        if (!(sameKey(value, "0") || sameKey(value, "no") || sameKey(value, "false") || sameKey(value, "off")))
            refuse(SNotOff);
        return value;
    case TValueKind::SslMode:
        for (const char* mode : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"})
            if (sameKey(value, mode))
                return value;
        refuse(SNotSslMode);
        return value;
    case TValueKind::File: {
        if (value == u":memory:")
            return value;
        // Sent absolute: the driver opens the very file checked here, never a URI.
        const QFileInfo info(value);
        if (!info.exists())
            throw EDatabaseError(SOdbcFileNotFound.arg(value));
        if (!info.isFile())
            throw EDatabaseError(SOdbcNotAFile.arg(value));
        const QString path = info.absoluteFilePath();
        if (path.contains(u';') || path.startsWith(u'{'))
            refuse(SSeparators);
        return path;
    }
    }
    return value;
}

struct TChecked {
    QString Text;
    // The attribute the manager finds the driver by, first in the text: DRIVER or DSN.
    QString FirstKey;
    QString FirstValue;
    const TDriverRules* Rules = nullptr;
};

// The text rebuilt from the attributes the driver may be given: the driver first, each key
// once under its own spelling, values in the form the driver's parser reads.
TChecked checkedText(const QString& text, const TChoose& choose)
{
    QString driver, dsn;
    std::vector<std::pair<QString, QString>> rest;
    for (const auto& [rawKey, value] : ParseOdbcAttributes(text)) {
        const QString key = rawKey.trimmed();
        if (!plainKey(key))
            throw EDatabaseError(SAttributeRefused.arg(key));
        // The manager's own keys but the driver's are refused whatever driver it is.
        for (const char* own : managerKeys)
            if (!sameKey(key, "DRIVER") && sameKey(key, own))
                throw EDatabaseError(SAttributeRefused.arg(key));
        if (sameKey(key, "DRIVER"))
            driver = value.trimmed();
        else if (sameKey(key, "DSN"))
            dsn = value.trimmed();
        else
            rest.emplace_back(key, value);
    }
    const TDriverChoice choice = choose(driver, dsn);
    const TDriverRules& rules = *choice.Rules;
    // Each key under the spelling the driver knows it by; the last value given wins.
    struct TSetting {
        const char* Name;
        TValueKind Kind;
        QString Value;
    };
    std::vector<TSetting> settings;
    for (const auto& entry : rest) {
        const QString& key = entry.first;
        const TOdbcKey* known = nullptr;
        static constexpr TOdbcKey trace = {"Trace", {nullptr, nullptr}, TValueKind::Off};
        if (sameKey(key, "Trace"))
            known = &trace;
        for (const TOdbcKey& k : rules.Keys)
            if (sameKey(key, k.Name) || (k.Other[0] && sameKey(key, k.Other[0]))
                || (k.Other[1] && sameKey(key, k.Other[1])))
                known = &k;
        if (!known) {
            if (std::any_of(rules.Unread.begin(), rules.Unread.end(), [&](const char* u) { return sameKey(key, u); }))
                continue;
            throw EDatabaseError(SAttributeRefused.arg(key));
        }
        const auto same =
            std::find_if(settings.begin(), settings.end(), [&](const TSetting& s) { return s.Name == known->Name; });
        if (same != settings.end())
            same->Value = entry.second;
        else
            settings.push_back({known->Name, known->Kind, entry.second});
    }
    if (rules.ForcedKey) {
        std::erase_if(settings, [&](const TSetting& s) { return sameKey(QLatin1String(s.Name), rules.ForcedKey); });
        settings.push_back({rules.ForcedKey, TValueKind::Flag, QString::fromLatin1(rules.ForcedValue)});
    }
    // The manager finds a source itself by the name it reads; where it reads another name (a
    // driver taking UTF-16 text, a name beyond ASCII) the driver is named first and the
    // manager passes over the source, which the driver then reads.
    const QString source =
        dsn.isEmpty() ? QString() : checkedValue(QStringLiteral("DSN"), dsn, TValueKind::Text, rules, choice.Name);
    const bool byName =
        !source.isEmpty() && driver.isEmpty()
        && (!rules.Wide || std::all_of(source.begin(), source.end(), [](QChar c) { return c.unicode() < 0x80; }));
    TChecked out = byName ? TChecked{QStringLiteral("DSN=") + source, QStringLiteral("DSN"), source, &rules}
                          : TChecked{QStringLiteral("DRIVER={") + choice.Name + u'}', QStringLiteral("DRIVER"),
                                     choice.Name, &rules};
    if (!byName && !source.isEmpty())
        out.Text += QStringLiteral(";DSN=") + source;
    for (const TSetting& s : settings) {
        const QString name = QString::fromLatin1(s.Name);
        out.Text += u';' + name + u'=' + checkedValue(name, s.Value, s.Kind, rules, choice.Name);
    }
    return out;
}

// The text Qt hands the manager: UTF-16 for a driver with a wide entry; else the UTF-8 bytes,
// one to a unit, which the manager parses and passes on unchanged.
QString encodedFor(const TChecked& checked)
{
    const QString sent = checked.Rules->Wide ? checked.Text : QString::fromLatin1(checked.Text.toUtf8());
    // Qt reads a name holding ".dsn" as a file data source.
    if (sent.contains(QLatin1String(".dsn"), Qt::CaseInsensitive))
        throw EDatabaseError(SFileDataSource.arg(checked.Text));
    // What the manager acts on, read from the very bytes it parses: the driver or source
    // checked first, and no key after it that the manager would act on (a second one of the
    // first replaces it; a source after a driver it passes over).
    for (const bool highBytesSpace : {false, true}) {
        const auto seen = OdbcManagerAttributes(sent, highBytesSpace);
        const QByteArray first = checked.FirstKey.toLatin1();
        const auto actsOn = [&](const QByteArray& key) {
            return key.compare(first, Qt::CaseInsensitive) == 0
                   || std::any_of(managerKeys.begin(), managerKeys.end(),
                                  [&](const char* own) { return key.compare(own, Qt::CaseInsensitive) == 0; });
        };
        bool faithful = !seen.empty() && seen[0].first.compare(first, Qt::CaseInsensitive) == 0
                        && seen[0].second == checked.FirstValue.toUtf8();
        for (size_t i = 1; faithful && i < seen.size(); ++i)
            faithful = !actsOn(seen[i].first);
        if (faithful)
            continue;
        // Named after the first value whose low bytes the manager would read as syntax.
        for (const auto& [key, value] : ParseOdbcAttributes(checked.Text))
            for (const QChar c : value)
                if (c.unicode() > 0xFF && QByteArray(";{}= \t\n\v\f\r").contains(char(c.unicode() & 0xFF)))
                    throw EDatabaseError(SNotCarried.arg(key));
        throw EDatabaseError(SNotCarried.arg(checked.Text));
    }
    // Qt sends a text naming a driver or a server as it stands and puts "DSN=" before others.
    if (!sent.contains(QLatin1String("DRIVER="), Qt::CaseInsensitive)
        && !sent.contains(QLatin1String("SERVER="), Qt::CaseInsensitive)) {
        if (!sent.startsWith(QLatin1String("DSN=")))
            throw EDatabaseError(SNotCarried.arg(checked.Text));
        return sent.mid(4);
    }
    return sent;
}

TChoose fixedDriver(const QString& library)
{
    return [library](const QString& driver, const QString& dsn) {
        if (driver.isEmpty() && dsn.isEmpty())
            throw EDatabaseError(SNoDriverNamed);
        return TDriverChoice{driver.isEmpty() ? QStringLiteral("Driver") : driver, &rulesOf(library)};
    };
}
} // namespace

QString OdbcBraced(const QString& value)
{
    const bool plain = !value.contains(u';') && !value.contains(u'{') && !value.contains(u'}') && !value.contains(u'=')
                       && value.trimmed() == value;
    if (plain)
        return value;
    QString out;
    out.reserve(value.size() + 2);
    out += u'{';
    for (const QChar c : value) {
        out += c;
        if (c == u'}')
            out += c;
    }
    out += u'}';
    return out;
}

std::vector<std::pair<QString, QString>> ParseOdbcAttributes(const QString& text)
{
    std::vector<std::pair<QString, QString>> out;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (true) {
        while (i < n && (text[i].isSpace() || text[i] == u';'))
            ++i;
        const qsizetype eq = text.indexOf(u'=', i);
        if (i >= n || eq < 0)
            break;
        QString key = text.mid(i, eq - i);
        i = eq + 1;
        QString value;
        if (i < n && text[i] == u'{') {
            ++i;
            while (i < n && (text[i] != u'}' || (i + 1 < n && text[i + 1] == u'}'))) {
                value += text[i];
                i += text[i] == u'}' ? 2 : 1;
            }
            if (i < n)
                ++i; // the closing brace
        } else {
            const qsizetype end = text.indexOf(u';', i);
            value = text.mid(i, end < 0 ? n - i : end - i);
            i = end < 0 ? n : end;
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

QStringList InstalledOdbcDrivers()
{
    using THandle = void*;
    using TAlloc = short (*)(short, THandle, THandle*);
    using TFree = short (*)(short, THandle);
    using TSetEnv = short (*)(THandle, int, void*, int);
    using TDrivers = short (*)(THandle, unsigned short, unsigned char*, short, short*, unsigned char*, short, short*);
    constexpr short handleEnv = 1;
    constexpr int odbcVersionAttr = 200;
    constexpr unsigned short fetchNext = 1, fetchFirst = 2;
    QStringList names;
    QLibrary manager(QStringLiteral("odbc"), 2);
    if (!manager.load())
        return names;
    const auto alloc = reinterpret_cast<TAlloc>(manager.resolve("SQLAllocHandle"));
    const auto release = reinterpret_cast<TFree>(manager.resolve("SQLFreeHandle"));
    const auto setEnv = reinterpret_cast<TSetEnv>(manager.resolve("SQLSetEnvAttr"));
    const auto drivers = reinterpret_cast<TDrivers>(manager.resolve("SQLDrivers"));
    THandle env = nullptr;
    if (!alloc || !release || !setEnv || !drivers || (alloc(handleEnv, nullptr, &env) & ~1) != 0)
        return names;
    setEnv(env, odbcVersionAttr, reinterpret_cast<void*>(std::intptr_t(3)), 0);
    std::array<unsigned char, 512> description{};
    std::array<unsigned char, 4096> attributes{};
    short descriptionLength = 0, attributesLength = 0;
    for (unsigned short direction = fetchFirst;
         (drivers(env, direction, description.data(), short(description.size()), &descriptionLength, attributes.data(),
                  short(attributes.size()), &attributesLength)
          & ~1)
         == 0;
         direction = fetchNext)
        names << QString::fromUtf8(reinterpret_cast<const char*>(description.data()));
    release(handleEnv, env);
    return names;
}

std::vector<std::pair<QByteArray, QByteArray>> OdbcManagerAttributes(const QString& sent, bool highBytesSpace)
{
    // The manager keeps the low byte of each unit and stops at the first zero byte.
    QByteArray bytes;
    bytes.reserve(sent.size());
    for (const QChar c : sent) {
        const char b = char(c.unicode() & 0xFF);
        if (b == 0)
            break;
        bytes += b;
    }
    const auto space = [&](char b) {
        return b == ' ' || (b >= '\t' && b <= '\r') || (highBytesSpace && static_cast<unsigned char>(b) >= 0x80);
    };
    std::vector<std::pair<QByteArray, QByteArray>> out;
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (true) {
        while (i < n && (space(bytes[i]) || bytes[i] == ';'))
            ++i;
        const qsizetype eq = bytes.indexOf('=', i);
        if (i >= n || eq < 0)
            break;
        QByteArray key = bytes.mid(i, eq - i);
        i = eq + 1;
        QByteArray value;
        if (i < n && bytes[i] == '{') {
            ++i;
            while (i < n && (bytes[i] != '}' || (i + 1 < n && bytes[i + 1] == '}'))) {
                value += bytes[i];
                i += bytes[i] == '}' ? 2 : 1;
            }
            if (i < n)
                ++i;
        } else {
            const qsizetype end = bytes.indexOf(';', i);
            value = bytes.mid(i, end < 0 ? n - i : end - i);
            i = end < 0 ? n : end;
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

QString OdbcConnectText(const QString& databaseName, const QString& user, const QString& password)
{
    // A bare name is a data source; anything with "=" is a connection string.
    QString text = databaseName.contains(u'=') ? databaseName.trimmed()
                                               : QStringLiteral("DSN=") + OdbcBraced(databaseName.trimmed());
    if (!user.isEmpty())
        text += QStringLiteral(";UID=") + OdbcBraced(user);
    if (!password.isEmpty())
        text += QStringLiteral(";PWD=") + OdbcBraced(password);
    return checkedText(text, installedDriver).Text;
}

QString QtOdbcDatabaseName(const QString& connectText) { return encodedFor(checkedText(connectText, installedDriver)); }

QString OdbcSqliteDatabase(const QString& connectText)
{
    const TChecked checked = checkedText(connectText, installedDriver);
    if (checked.Rules != &sqliteRules)
        return {};
    QString file, dsn;
    for (const auto& [key, value] : ParseOdbcAttributes(checked.Text))
        if (sameKey(key, "Database"))
            file = value;
        else if (sameKey(key, "DSN"))
            dsn = value;
    // Without one in the text the driver opens its data source's.
    if (file.isEmpty() && !dsn.isEmpty())
        file = iniValue(dsn, "Database", "ODBC.INI");
    return file.isEmpty() ? QStringLiteral(":memory:") : file;
}

QString OdbcSentText(const QString& connectText, const QString& driverLibrary)
{
    return encodedFor(checkedText(connectText, fixedDriver(driverLibrary)));
}
