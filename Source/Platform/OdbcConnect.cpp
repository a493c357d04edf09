#include "OdbcConnect.h"

#include "DBFilter.h"

#include <QLibrary>
#include <array>
#include <optional>

namespace {
const QString SDriverNotInstalled =
    QStringLiteral("Драйвер ODBC '%1' не установлен в системе: указывать можно только имя установленного драйвера");
const QString SAttributeRefused = QStringLiteral("Параметр ODBC '%1' в строке соединения не допускается");
const QString SFileDataSource =
    QStringLiteral("Строка соединения ODBC '%1' была бы прочитана как файл источника данных (.dsn)");

// Attributes that make the driver manager read or write a file of settings, or set attributes
// that load libraries (translation, tracing), and the SQLite driver's extension loading.
constexpr std::array refusedKeys = {"FILEDSN", "SAVEFILE", "DMEnvAttr", "DMConnAttr", "DMStmtAttr", "LoadExt"};

bool isKey(const QString& key, const char* name)
{
    return key.trimmed().compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// The key as a driver that trims and splits more loosely might read it: the text after the
// last ";" (a key the manager read across a stray ";"), trimmed.
QString looseKey(const QString& key) { return key.section(u';', -1).trimmed(); }

// Refuses what would make the driver manager or the driver load code or touch files.
void checkAttributes(const QString& text)
{
    // Drivers read their own attributes with parsers of their own: the SQLite driver's
    // extension list is refused wherever it stands.
    if (text.contains(QLatin1String("LoadExt"), Qt::CaseInsensitive))
        throw EDatabaseError(SAttributeRefused.arg(QStringLiteral("LoadExt")));
    std::optional<QStringList> installed;
    for (const auto& [rawKey, value] : ParseOdbcAttributes(text)) {
        for (const QString& key : {rawKey.trimmed(), looseKey(rawKey)}) {
            for (const char* refused : refusedKeys)
                if (isKey(key, refused))
                    throw EDatabaseError(SAttributeRefused.arg(key));
            if (!isKey(key, "DRIVER"))
                continue;
            // Only a driver the manager knows by name: any other value is loaded as a library.
            if (!installed)
                installed = InstalledOdbcDrivers();
            const QString name = value.trimmed();
            const bool known = !name.contains(u'/') && installed->contains(name, Qt::CaseInsensitive);
            if (!known)
                throw EDatabaseError(SDriverNotInstalled.arg(value));
        }
    }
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

QString OdbcConnectText(const QString& databaseName, const QString& user, const QString& password)
{
    // A bare name is a data source; anything with "=" is a connection string.
    QString text = databaseName.contains(u'=') ? databaseName.trimmed()
                                               : QStringLiteral("DSN=") + OdbcBraced(databaseName.trimmed());
    while (text.endsWith(u';'))
        text.chop(1);
    if (!user.isEmpty())
        text += QStringLiteral(";UID=") + OdbcBraced(user);
    if (!password.isEmpty())
        text += QStringLiteral(";PWD=") + OdbcBraced(password);
    checkAttributes(text);
    return text;
}

QString QtOdbcDatabaseName(const QString& connectText)
{
    if (connectText.contains(QLatin1String(".dsn"), Qt::CaseInsensitive))
        throw EDatabaseError(SFileDataSource.arg(connectText));
    // Qt sends a text naming a driver or a server as it stands and puts "DSN=" before others.
    if (connectText.contains(QLatin1String("DRIVER="), Qt::CaseInsensitive)
        || connectText.contains(QLatin1String("SERVER="), Qt::CaseInsensitive)) {
        checkAttributes(connectText);
        return connectText;
    }
    QString name;
    if (connectText.startsWith(QLatin1String("DSN="), Qt::CaseInsensitive))
        name = connectText.mid(4);
    else {
        // The source named later in the text is moved to the front, where Qt's "DSN=" lands.
        QStringList rest;
        for (const auto& [key, value] : ParseOdbcAttributes(connectText)) {
            if (name.isNull() && isKey(key, "DSN"))
                name = OdbcBraced(value);
            else
                rest << key.trimmed() + u'=' + OdbcBraced(value);
        }
        name = name.isNull() ? connectText : (QStringList{name} + rest).join(u';');
    }
    // What Qt makes of it is what the manager reads: checked as such.
    checkAttributes(QStringLiteral("DSN=") + name);
    return name;
}
