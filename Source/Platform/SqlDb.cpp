// SQL data access: connections, and what a command text says about the table it reads.
// The data set is in SqlDbDataSet.cpp (opening and reading) and SqlDbUpdates.cpp (writing).
#include "SqlDb.h"
#include "SqlDbParts.h"
#include "SqlDbPgRows.h"
#include "SqliteDb.h"

#include "OdbcConnect.h"

#include <QAbstractEventDispatcher>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTimeZone>
#include <QFileInfo>
#include <QLibrary>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlQuery>
#include <QSqlResult>
#include <QSqlRecord>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>

using namespace SqlDbParts;

namespace {
const QString SNoDriver = QStringLiteral("Драйвер базы данных %1 недоступен");
const QString SLoginCancelled = QStringLiteral("Вход в базу данных отменен");
const QString SListIndex = QStringLiteral("Индекс списка вне границ (%1)");
const QString SStatementRefused =
    QStringLiteral("Запрос не выполнен: %1 в SQL документа или набора данных не допускается");
const QString SColumnTextTooLong = QStringLiteral("Значение столбца %1 длиннее %2 символов: не прочитано");
const QString SColumnTextUnread = QStringLiteral("Значение столбца %1 прочитано не полностью");

std::atomic<unsigned> connectionCounter{0};
// How long a closed PostgreSQL session waits to be taken up again.
constexpr std::chrono::seconds kParkedLifetime{60};

// A token of a command text: words and quoted identifiers (Ident, unquoted in Text), texts and
// numbers (Value), single punctuation.
struct TSqlToken {
    enum { Word, Ident, Value, Punct } Kind;
    QString Text;
    qsizetype Pos = 0; // where it starts in the text
    bool is(const char* keyword) const
    {
        return Kind == Word && Text.compare(QLatin1String(keyword), Qt::CaseInsensitive) == 0;
    }
    bool name() const { return Kind == Word || Kind == Ident; }
};

// Splits a command text into tokens; comments are dropped. Nullopt for an unterminated quote.
std::optional<std::vector<TSqlToken>> tokenize(const QString& sql)
{
    std::vector<TSqlToken> out;
    const qsizetype n = sql.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = sql[i];
        if (c.isSpace()) {
            ++i;
        } else if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
            while (i < n && sql[i] != u'\n')
                ++i;
        } else if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
            const qsizetype end = sql.indexOf(QLatin1String("*/"), i + 2);
            if (end < 0)
                return std::nullopt;
            i = end + 2;
        } else if (c == u'\'' || c == u'"' || c == u'`' || c == u'[') {
            const QChar close = c == u'[' ? QChar(u']') : c;
            QString text;
            qsizetype j = i + 1;
            for (;; ++j) {
                if (j >= n)
                    return std::nullopt;
                if (sql[j] == close) {
                    if (close != u']' && j + 1 < n && sql[j + 1] == close) {
                        text += close;
                        ++j;
                        continue;
                    }
                    break;
                }
                text += sql[j];
            }
            out.push_back({c == u'\'' ? TSqlToken::Value : TSqlToken::Ident, text, i});
            i = j + 1;
        } else if (c.isLetter() || c == u'_') {
            qsizetype j = i;
            while (j < n && (sql[j].isLetterOrNumber() || sql[j] == u'_' || sql[j] == u'$'))
                ++j;
            out.push_back({TSqlToken::Word, sql.mid(i, j - i), i});
            i = j;
        } else if (c.isDigit()) {
            qsizetype j = i;
            while (j < n && (sql[j].isLetterOrNumber() || sql[j] == u'.'))
                ++j;
            out.push_back({TSqlToken::Value, sql.mid(i, j - i), i});
            i = j;
        } else {
            out.push_back({TSqlToken::Punct, QString(c), i});
            ++i;
        }
    }
    return out;
}

// The ODBC handle a Qt driver or result hands out (a connection's or a statement's).
void* odbcHandle(const QVariant& handle)
{
    return handle.isValid() && handle.metaType().sizeOf() == sizeof(void*)
               ? *static_cast<void* const*>(handle.constData())
               : nullptr;
}

// The best row id an ODBC driver offers for a table (SQLSpecialColumns), asked through the
// connection's own handle; empty when the driver offers none. Qt's ODBC driver does not ask
// it, so the call goes to the driver manager that driver already loaded.
QString odbcBestRowId(const QSqlDatabase& db, const QString& table)
{
    using THandle = void*;
    using TAlloc = short (*)(short, THandle, THandle*);
    using TFree = short (*)(short, THandle);
    using TSpecial = short (*)(THandle, unsigned short, const char16_t*, short, const char16_t*, short, const char16_t*,
                               short, unsigned short, unsigned short);
    using TFetch = short (*)(THandle);
    using TGetData = short (*)(THandle, unsigned short, short, void*, std::intptr_t, std::intptr_t*);
    constexpr short handleStmt = 3, charW = -8;
    constexpr unsigned short bestRowId = 1, scopeRow = 0, nullable = 1;
    THandle dbc = odbcHandle(db.driver()->handle());
    QLibrary manager(QStringLiteral("odbc"), 2);
    if (!dbc || !manager.load())
        return {};
    const auto alloc = reinterpret_cast<TAlloc>(manager.resolve("SQLAllocHandle"));
    const auto release = reinterpret_cast<TFree>(manager.resolve("SQLFreeHandle"));
    const auto special = reinterpret_cast<TSpecial>(manager.resolve("SQLSpecialColumnsW"));
    const auto fetch = reinterpret_cast<TFetch>(manager.resolve("SQLFetch"));
    const auto getData = reinterpret_cast<TGetData>(manager.resolve("SQLGetData"));
    THandle stmt = nullptr;
    if (!alloc || !release || !special || !fetch || !getData || (alloc(handleStmt, dbc, &stmt) & ~1) != 0)
        return {};
    const qsizetype dot = table.indexOf(u'.');
    const QString schema = dot < 0 ? QString() : table.left(dot);
    const QString name = dot < 0 ? table : table.mid(dot + 1);
    QString out;
    if ((special(stmt, bestRowId, nullptr, 0,
                 schema.isEmpty() ? nullptr : reinterpret_cast<const char16_t*>(schema.utf16()), short(schema.size()),
                 reinterpret_cast<const char16_t*>(name.utf16()), short(name.size()), scopeRow, nullable)
         & ~1)
            == 0
        && (fetch(stmt) & ~1) == 0) {
        char16_t buffer[256] = {};
        std::intptr_t length = 0;
        if ((getData(stmt, 2, charW, buffer, sizeof(buffer) - sizeof(char16_t), &length) & ~1) == 0 && length > 0)
            out = QString::fromUtf16(buffer);
    }
    release(handleStmt, stmt);
    return out;
}

// A text the ODBC driver of an open connection answers (SQLGetInfo), asked through the
// connection's own handle; empty when it cannot be asked.
QString odbcInfo(const QSqlDriver& driver, unsigned short what)
{
    using THandle = void*;
    using TGetInfo = short (*)(THandle, unsigned short, void*, short, short*);
    THandle dbc = odbcHandle(driver.handle());
    QLibrary manager(QStringLiteral("odbc"), 2);
    if (!dbc || !manager.load())
        return {};
    const auto getInfo = reinterpret_cast<TGetInfo>(manager.resolve("SQLGetInfoW"));
    char16_t buffer[256] = {};
    short length = 0;
    if (!getInfo || (getInfo(dbc, what, buffer, short(sizeof(buffer) - sizeof(char16_t)), &length) & ~1) != 0)
        return {};
    return QString::fromUtf16(buffer);
}

// The file name of the ODBC driver behind an open connection (SQL_DRIVER_NAME).
QString odbcDriverFile(const QSqlDatabase& db) { return odbcInfo(*db.driver(), 6); }

bool namesAttribute(const QString& text, std::initializer_list<const char*> keys)
{
    for (const auto& [key, value] : ParseOdbcAttributes(text))
        for (const char* k : keys)
            if (key.trimmed().compare(QLatin1String(k), Qt::CaseInsensitive) == 0)
                return true;
    return false;
}

// Rows of a PostgreSQL result read over ODBC come from a server cursor in blocks of this many.
constexpr int kOdbcFetchBlock = 1000;

// What the connection string of an open ODBC connection lacks for this program's use of the
// driver, or empty when nothing: the SQLite driver waits for a locked file by its own Timeout,
// 100 s unless told, and gets the lock wait native SQLite has here; the PostgreSQL driver reads
// a whole result into memory at execution unless told to fetch it through a cursor in blocks.
// What the string says itself stands.
QString odbcAdditions(QSqlDatabase& db, const QString& text)
{
    if (db.driverName() != u"QODBC")
        return {};
    QString out;
    if (odbcDriverFile(db).startsWith(QLatin1String("psqlodbc"), Qt::CaseInsensitive)) {
        if (!namesAttribute(text, {"UseDeclareFetch", "B6"}))
            out += QStringLiteral(";UseDeclareFetch=1");
        if (!namesAttribute(text, {"Fetch", "A7"}))
            out += QStringLiteral(";Fetch=%1").arg(kOdbcFetchBlock);
        return out;
    }
    if (namesAttribute(text, {"Timeout"}))
        return {};
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT sqlite_version()")))
            return {};
    }
    return QStringLiteral(";Timeout=5000");
}

// SQLite reads a name beginning with "file:" as a URI whose query sets modes and options when
// URIs are on; an absolute path is always a plain file name.
QString sqliteFileName(const QString& name)
{
    if (name.isEmpty() || name == u":memory:")
        return name;
    return QFileInfo(name).absoluteFilePath();
}

bool isAggregate(const QString& name)
{
    static const QStringList names = {
        QStringLiteral("count"),      QStringLiteral("sum"),       QStringLiteral("avg"),
        QStringLiteral("min"),        QStringLiteral("max"),       QStringLiteral("group_concat"),
        QStringLiteral("string_agg"), QStringLiteral("array_agg"), QStringLiteral("total"),
        QStringLiteral("bool_and"),   QStringLiteral("bool_or"),   QStringLiteral("every")};
    return names.contains(name.toLower());
}

// The SQLSTATE of the first diagnostic record a failed ODBC statement left, or empty: Qt's
// driver names only the native code, which the PostgreSQL ODBC driver gives the same for every
// refusal.
QString odbcSqlState(const QSqlQuery& q)
{
    using TGetDiagRec = short (*)(short, void*, short, char16_t*, std::int32_t*, char16_t*, short, short*);
    constexpr short handleStmt = 3;
    const bool odbc = q.driver() && qstrcmp(q.driver()->metaObject()->className(), "QODBCDriver") == 0;
    void* stmt = odbc && q.result() ? odbcHandle(q.result()->handle()) : nullptr;
    QLibrary manager(QStringLiteral("odbc"), 2);
    if (!stmt || !manager.load())
        return {};
    const auto getDiagRec = reinterpret_cast<TGetDiagRec>(manager.resolve("SQLGetDiagRecW"));
    char16_t state[6] = {};
    char16_t text[2] = {};
    std::int32_t native = 0;
    short length = 0;
    if (!getDiagRec || (getDiagRec(handleStmt, stmt, 1, state, &native, text, 2, &length) & ~1) != 0)
        return {};
    return QString::fromUtf16(state, 5);
}

// The driver's property a connection keeps its statements' ODBC time limit in, where every
// statement run on the connection finds it.
constexpr const char* kQueryTimeoutProperty = "kelvoQueryTimeout";

int queryTimeoutOf(const QSqlQuery& q) { return q.driver() ? q.driver()->property(kQueryTimeoutProperty).toInt() : 0; }

constexpr int kAttrQueryTimeout = 0; // SQL_ATTR_QUERY_TIMEOUT
constexpr int kIsUInteger = -5;      // SQL_IS_UINTEGER

// Gives the prepared ODBC statement of q a time limit; false when the driver manager or the
// driver refuses it.
bool setOdbcQueryTimeout(const QSqlQuery& q, int seconds)
{
    using TSetAttr = short (*)(void*, int, void*, int);
    void* stmt = q.result() ? odbcHandle(q.result()->handle()) : nullptr;
    QLibrary manager(QStringLiteral("odbc"), 2);
    if (!stmt || !manager.load())
        return false;
    const auto setAttr = reinterpret_cast<TSetAttr>(manager.resolve("SQLSetStmtAttr"));
    return setAttr
           && (setAttr(stmt, kAttrQueryTimeout, reinterpret_cast<void*>(std::uintptr_t(seconds)), kIsUInteger) & ~1)
                  == 0;
}
} // namespace

namespace SqlDbParts {

bool odbcColumnText(const QSqlQuery& q, int column, QString& out)
{
    using TGetData = short (*)(void*, unsigned short, short, void*, std::intptr_t, std::intptr_t*);
    constexpr short charW = -8;
    constexpr std::intptr_t nullData = -1;
    // The driver manager Qt's driver loaded stays loaded: its function is looked up once.
    static const TGetData getData = [] {
        QLibrary manager(QStringLiteral("odbc"), 2);
        return manager.load() ? reinterpret_cast<TGetData>(manager.resolve("SQLGetData")) : nullptr;
    }();
    const bool odbc = q.driver() && qstrcmp(q.driver()->metaObject()->className(), "QODBCDriver") == 0;
    void* stmt = odbc && getData && q.result() ? odbcHandle(q.result()->handle()) : nullptr;
    if (!stmt)
        return false;
    // Moments, times and numbers are short; a longer text (a decimal SQLite keeps as bytes comes
    // as their literal, 2n+3 characters) is read on in parts up to a ceiling. A column read in
    // part cannot be read again, so past that point a failure is an error, never a fallback.
    constexpr qsizetype ceiling = 150 * 1024; // UTF-16 units
    char16_t buffer[1024 + 8] = {};
    constexpr qsizetype part = qsizetype(sizeof buffer / sizeof(char16_t)) - 1;
    std::intptr_t length = 0;
    const auto unit = static_cast<unsigned short>(column + 1);
    short rc = getData(stmt, unit, charW, buffer, sizeof buffer, &length);
    if (rc != 0 && rc != 1)
        return false;
    if (length == nullData) {
        out = QString();
        return true;
    }
    QString text;
    while (rc == 1) {
        text.append(QStringView(buffer, part));
        if (text.size() > ceiling)
            throw EDatabaseError(SColumnTextTooLong.arg(column + 1).arg(ceiling));
        rc = getData(stmt, unit, charW, buffer, sizeof buffer, &length);
        if (rc == 100) // no more data
            break;
        if (rc != 0 && rc != 1)
            throw EDatabaseError(SColumnTextUnread.arg(column + 1));
    }
    if (rc == 0) {
        if (length < 0 || length >= std::intptr_t(sizeof buffer))
            throw EDatabaseError(SColumnTextUnread.arg(column + 1));
        text.append(QStringView(buffer, qsizetype(length) / qsizetype(sizeof(char16_t))));
    }
    out = text;
    return true;
}

namespace {
// PostgreSQL prepares no CALL: its values go in as the driver writes literals of them.
QString withLiterals(const QSqlDriver& driver, const QString& sql, const std::vector<QVariant>& binds)
{
    QString out;
    size_t next = 0;
    QChar quote;
    for (const QChar c : sql) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == u'\'' || c == u'"') {
            quote = c;
        } else if (c == u'?' && next < binds.size()) {
            QSqlField field(QString(), binds[next].metaType());
            field.setValue(binds[next++]);
            out += driver.formatValue(field);
            continue;
        }
        out += c;
    }
    return out;
}
} // namespace

QString commandText(const QSqlQuery& q, const QString& sql)
{
    const bool odbc = q.driver() && qstrcmp(q.driver()->metaObject()->className(), "QODBCDriver") == 0;
    if (odbc && sql.trimmed().startsWith(QLatin1String("WITH"), Qt::CaseInsensitive))
        return QStringLiteral("/* command */ ") + sql;
    return sql;
}

void raiseQuery(const QSqlQuery& q)
{
    // SQLite's guard names what it refused; SQLite itself says only "not authorized".
    if (const QString refused = TSqliteDb::TakeRefusal(); !refused.isEmpty())
        throw EStatementRefused(SStatementRefused.arg(refused), q.lastError().nativeErrorCode(), QString());
    throw EStatementRefused(q.lastError().text(), q.lastError().nativeErrorCode(), odbcSqlState(q));
}

bool lockHeldElsewhere(const EStatementRefused& e, TSqlDialect dialect)
{
    // SQLITE_BUSY and SQLITE_LOCKED; PostgreSQL's lock_not_available.
    if (dialect == TSqlDialect::SQLite)
        return e.NativeCode == u"5" || e.NativeCode == u"6";
    return e.NativeCode == u"55P03" || e.SqlState == u"55P03";
}

QString momentText(const QDateTime& value)
{
    // A wall time without a zone (held as UTC) or a local one is local time here.
    QDateTime moment = value.timeSpec() == Qt::UTC || value.timeSpec() == Qt::LocalTime
                           ? QDateTime(value.date(), value.time(), Qt::LocalTime)
                           : value;
    int offset = moment.offsetFromUtc();
    // An offset of seconds (old local mean times) has no ISO form: the moment goes as UTC.
    if (offset % 60 != 0) {
        moment = moment.toUTC();
        offset = 0;
    }
    const int minutes = std::abs(offset) / 60;
    return moment.date().toString(Qt::ISODate) + u'T' + moment.time().toString(QStringLiteral("HH:mm:ss.zzz"))
           + (offset < 0 ? u'-' : u'+')
           + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QChar(u'0')).arg(minutes % 60, 2, 10, QChar(u'0'));
}

QDateTime localWallTime(const QDateTime& value)
{
    const bool ownZone = value.timeSpec() == Qt::OffsetFromUTC || value.timeSpec() == Qt::TimeZone;
    const QDateTime local = ownZone ? value.toLocalTime() : value;
    return QDateTime(local.date(), local.time(), Qt::UTC);
}

namespace {
// Whether the server behind a query's driver takes moments and times as ISO texts: PostgreSQL
// and SQLite, through their own drivers or over ODBC.
bool takesIsoMoments(const QSqlQuery& q)
{
    const QSqlDriver* driver = q.driver();
    if (!driver)
        return false;
    switch (driver->dbmsType()) {
    case QSqlDriver::SQLite:
    case QSqlDriver::PostgreSQL: return true;
    default: break;
    }
    if (qstrcmp(driver->metaObject()->className(), "QODBCDriver") != 0)
        return false;
    const QString dbms = odbcInfo(*driver, 17); // SQL_DBMS_NAME
    return dbms.startsWith(QLatin1String("SQLite"), Qt::CaseInsensitive)
           || dbms.startsWith(QLatin1String("PostgreSQL"), Qt::CaseInsensitive);
}

// A value as bound: moments as ISO texts with their offset, so that the server stores the same
// instant whatever its own zone and SQLite's columns get one text form on every driver; times
// with their milliseconds, which ODBC's time structure has no room for.
QVariant boundValue(const QVariant& v, bool isoMoments)
{
    if (!isoMoments || isNullValue(v))
        return v;
    if (v.typeId() == QMetaType::QDateTime)
        return QVariant(momentText(v.toDateTime()));
    if (v.typeId() == QMetaType::QTime)
        return QVariant(v.toTime().toString(QStringLiteral("HH:mm:ss.zzz")));
    return v;
}
} // namespace

void execBound(QSqlQuery& q, const QString& sql, const std::vector<QVariant>& binds)
{
    if (!binds.empty() && q.driver() && q.driver()->dbmsType() == QSqlDriver::PostgreSQL
        && qstrcmp(q.driver()->metaObject()->className(), "QPSQLDriver") == 0
        && sql.trimmed().startsWith(QLatin1String("CALL "), Qt::CaseInsensitive)) {
        if (!q.exec(withLiterals(*q.driver(), sql, binds)))
            raiseQuery(q);
        return;
    }
    // Servers that prepare on their side take no data-definition statements as prepared ones;
    // over ODBC, a time limit is set on the prepared statement's handle.
    const int timeout = queryTimeoutOf(q);
    if (binds.empty() && timeout <= 0) {
        if (!q.exec(sql))
            raiseQuery(q);
        return;
    }
    if (!q.prepare(sql))
        raiseQuery(q);
    // A driver without time limits runs the statement without one, as the server would.
    if (timeout > 0)
        setOdbcQueryTimeout(q, timeout);
    const bool isoMoments = std::any_of(binds.begin(), binds.end(),
                                        [](const QVariant& v) {
                                            return v.typeId() == QMetaType::QDateTime || v.typeId() == QMetaType::QTime;
                                        })
                            && takesIsoMoments(q);
    for (const QVariant& v : binds)
        q.addBindValue(boundValue(v, isoMoments));
    if (!q.exec())
        raiseQuery(q);
}

bool paddedName(const QString& handed, const QString& name)
{
    return handed.size() > name.size() && handed.startsWith(name, Qt::CaseInsensitive)
           && std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() >= 0x80; });
}

int columnIndex(const QSqlRecord& rec, const QString& name)
{
    const int i = rec.indexOf(name);
    if (i >= 0)
        return i;
    for (int k = 0; k < rec.count(); ++k)
        if (paddedName(rec.fieldName(k), name))
            return k;
    return -1;
}

QSqlRecord cleanNames(QSqlRecord rec)
{
    for (int i = 0; i < rec.count(); ++i)
        if (rec.fieldName(i).contains(QChar(0))) {
            QSqlField f = rec.field(i);
            f.setName(cleanName(f.name()));
            rec.replace(i, f);
        }
    return rec;
}

} // namespace SqlDbParts

std::optional<TLiveQuerySource> LiveQuerySource(const QString& sql)
{
    const auto parsed = tokenize(sql);
    if (!parsed)
        return std::nullopt;
    std::vector<TSqlToken> t = *parsed;
    while (!t.empty() && t.back().Kind == TSqlToken::Punct && t.back().Text == u";")
        t.pop_back();
    if (t.empty() || !t[0].is("SELECT") || (t.size() > 1 && (t[1].is("DISTINCT") || t[1].is("TOP"))))
        return std::nullopt;
    // Top-level structure: the select list up to FROM, nothing that merges or groups rows.
    size_t from = 0;
    int depth = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const TSqlToken& k = t[i];
        if (k.Kind == TSqlToken::Punct && k.Text == u"(")
            ++depth;
        else if (k.Kind == TSqlToken::Punct && k.Text == u")")
            --depth;
        else if (k.Kind == TSqlToken::Punct && k.Text == u";")
            return std::nullopt;
        else if (depth == 0
                 && (k.is("UNION") || k.is("INTERSECT") || k.is("EXCEPT") || k.is("GROUP") || k.is("HAVING")
                     || k.is("JOIN") || k.is("WINDOW")))
            return std::nullopt;
        else if (depth == 0 && from == 0 && k.is("FROM"))
            from = i;
    }
    if (from < 2)
        return std::nullopt;
    TLiveQuerySource out;
    out.FromPos = t[from].Pos;
    // FROM name [AS] [alias], then nothing but WHERE, ORDER BY, LIMIT, OFFSET or FOR.
    size_t i = from + 1;
    if (i >= t.size() || !t[i].name())
        return std::nullopt;
    out.Table = t[i++].Text;
    if (i + 1 < t.size() && t[i].Kind == TSqlToken::Punct && t[i].Text == u"." && t[i + 1].name()) {
        out.Table += u'.' + t[i + 1].Text;
        i += 2;
    }
    QString alias = out.Table.section(u'.', -1);
    const auto clause = [](const TSqlToken& k) {
        return k.is("WHERE") || k.is("ORDER") || k.is("LIMIT") || k.is("OFFSET") || k.is("FOR");
    };
    if (i < t.size() && t[i].is("AS"))
        ++i;
    if (i < t.size() && t[i].name() && !clause(t[i]))
        alias = t[i++].Text;
    if (i < t.size() && !clause(t[i]))
        return std::nullopt;
    // The select list, item by item.
    std::vector<std::vector<TSqlToken>> items(1);
    depth = 0;
    for (size_t k = 1; k < from; ++k) {
        if (t[k].Kind == TSqlToken::Punct && t[k].Text == u"(")
            ++depth;
        if (t[k].Kind == TSqlToken::Punct && t[k].Text == u")")
            --depth;
        if (depth == 0 && t[k].Kind == TSqlToken::Punct && t[k].Text == u",")
            items.emplace_back();
        else
            items.back().push_back(t[k]);
    }
    const auto punct = [](const TSqlToken& k, char16_t c) { return k.Kind == TSqlToken::Punct && k.Text == QChar(c); };
    for (std::vector<TSqlToken>& item : items) {
        if (item.empty())
            return std::nullopt;
        if (item[0].name() && item.size() > 1 && punct(item[1], u'(') && isAggregate(item[0].Text))
            return std::nullopt;
        // "*" or "alias.*".
        if ((item.size() == 1 && punct(item[0], u'*'))
            || (item.size() == 3 && item[0].name() && punct(item[1], u'.') && punct(item[2], u'*')
                && (item[0].Text.compare(alias, Qt::CaseInsensitive) == 0
                    || item[0].Text.compare(out.Table, Qt::CaseInsensitive) == 0))) {
            out.AllColumns = true;
            continue;
        }
        // [qualifier.]column [[AS] name]; anything else is computed.
        size_t k = 0;
        if (item.size() >= 3 && item[0].name() && punct(item[1], u'.') && item[2].name()) {
            if (item[0].Text.compare(alias, Qt::CaseInsensitive) != 0
                && item[0].Text.compare(out.Table, Qt::CaseInsensitive) != 0)
                continue;
            k = 2;
        }
        if (!item[k].name())
            continue;
        const QString column = item[k].Text;
        QString shown = column;
        size_t rest = k + 1;
        if (rest < item.size() && item[rest].is("AS"))
            ++rest;
        if (rest < item.size() && item[rest].name()) {
            shown = item[rest].Text;
            ++rest;
        }
        if (rest == item.size())
            out.Columns.insert(shown.toLower(), column);
    }
    return out;
}

TFieldType FieldTypeOfMetaType(int id, bool autoValue)
{
    switch (id) {
    case QMetaType::Int: return autoValue ? ftAutoInc : ftInteger;
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return autoValue ? ftAutoInc : ftLargeint;
    case QMetaType::Short:
    case QMetaType::SChar:
    case QMetaType::Char: return ftSmallint;
    case QMetaType::UShort:
    case QMetaType::UChar: return ftWord;
    case QMetaType::Double:
    case QMetaType::Float: return ftFloat;
    case QMetaType::Bool: return ftBoolean;
    case QMetaType::QDate: return ftDate;
    case QMetaType::QTime: return ftTime;
    case QMetaType::QDateTime: return ftDateTime;
    case QMetaType::QByteArray: return ftBlob;
    case QMetaType::QUuid: return ftGuid;
    case QMetaType::QString: return ftString;
    default: return ftUnknown;
    }
}

// ---------------------------------------------------------------------------------------------

TCustomConnection::TCustomConnection(TComponent* owner) : TComponent(owner) {}

TCustomConnection::~TCustomConnection()
{
    Destroying();
    for (TDataSet* ds : std::vector<TDataSet*>(dataSets_))
        if (auto* s = dynamic_cast<TSqlDataSet*>(ds))
            s->SetConnection(nullptr);
}

TDataSet* TCustomConnection::DataSets(int index) const
{
    if (index < 0 || index >= DataSetCount())
        throw EListError(SListIndex.arg(index));
    return dataSets_[size_t(index)];
}

void TCustomConnection::SetConnected(bool value)
{
    if (value == GetConnected())
        return;
    if (value) {
        DoConnect();
        if (AfterConnect)
            AfterConnect(this);
    } else {
        for (auto it = dataSets_.rbegin(); it != dataSets_.rend(); ++it)
            (*it)->Close();
        DoDisconnect();
        if (AfterDisconnect)
            AfterDisconnect(this);
    }
}

void TCustomConnection::RegisterDataSet(TDataSet* dataSet)
{
    if (std::find(dataSets_.begin(), dataSets_.end(), dataSet) == dataSets_.end())
        dataSets_.push_back(dataSet);
}

void TCustomConnection::UnregisterDataSet(TDataSet* dataSet)
{
    dataSets_.erase(std::remove(dataSets_.begin(), dataSets_.end(), dataSet), dataSets_.end());
}

TSqlConnection::TSqlConnection(TComponent* owner)
    : TCustomConnection(owner), connectionName_(QStringLiteral("kelvo_sql_%1").arg(++connectionCounter))
{}

TSqlConnection::~TSqlConnection()
{
    Destroying();
    try {
        SetConnected(false);
    } catch (...) {
        // A destructor cannot report: the connection is dropped whatever closing it raises.
    }
    closeParked();
    if (QSqlDatabase::contains(connectionName_))
        QSqlDatabase::removeDatabase(connectionName_);
}

bool TSqlConnection::GetConnected() const
{
    return !parked_ && QSqlDatabase::contains(connectionName_)
           && QSqlDatabase::database(connectionName_, false).isOpen();
}

QString TSqlConnection::sessionKey(const QString& user, const QString& password) const
{
    return QStringList{DriverName, DatabaseName, HostName, QString::number(Port), user, password, ConnectOptions}.join(
        QChar(0));
}

bool TSqlConnection::parkSession()
{
    if (DriverName != u"QPSQL")
        return false;
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    if (!db.isOpen())
        return false;
    // What the session holds goes as if it had ended: its transaction, cursors, temporary
    // tables, advisory locks, notifications and settings; the driver's own settings come back.
    // Each a single exchange with the server where the client library can take the driver's
    // connection, since a closing waits for it; else step by step through the driver.
    static const char* const steps[] = {
        "ROLLBACK",     "CLOSE ALL",         "UNLISTEN *", "SELECT pg_advisory_unlock_all()",
        "DISCARD TEMP", "DISCARD SEQUENCES", "RESET ALL"};
    const QVariant handle = db.driver()->handle();
    QSqlQuery q(db);
    // The first step only where a transaction may be open: on an idle session the server
    // answers it with a warning that would reach the log at every closing.
    const size_t first = TPgRows::OutsideTransaction(handle) ? 1 : 0;
    QStringList batch;
    for (size_t i = first; i < std::size(steps); ++i)
        batch << QString::fromLatin1(steps[i]);
    if (!TPgRows::Exec(handle, batch.join(QStringLiteral("; "))))
        for (size_t i = first; i < std::size(steps); ++i)
            if (!q.exec(QString::fromLatin1(steps[i])))
                return false;
    if (!sessionSettings_.empty()) {
        QStringList calls;
        std::vector<QVariant> values;
        for (const auto& [name, value] : sessionSettings_) {
            calls << QStringLiteral("set_config(?, ?, false)");
            values.emplace_back(name);
            values.emplace_back(value);
        }
        const QString text = QStringLiteral("SELECT ") + calls.join(QStringLiteral(", "));
        if (!TPgRows::Exec(handle, text, values)) {
            if (!q.prepare(text))
                return false;
            for (const QVariant& v : values)
                q.addBindValue(v);
            if (!q.exec())
                return false;
        }
    }
    q.finish();
    parked_ = true;
    parkedAt_ = std::chrono::steady_clock::now();
    // Without an event loop the session waits for the next connecting or the object's end.
    if (QAbstractEventDispatcher::instance() != nullptr) {
        if (!parkTimer_) {
            parkTimer_ = std::make_unique<QTimer>();
            parkTimer_->setSingleShot(true);
            QObject::connect(parkTimer_.get(), &QTimer::timeout, parkTimer_.get(), [this] { closeParked(); });
        }
        parkTimer_->start(kParkedLifetime);
    }
    return true;
}

bool TSqlConnection::resumeSession(const QString& key)
{
    if (!parked_)
        return false;
    bool alive = key == connectedKey_ && std::chrono::steady_clock::now() - parkedAt_ < kParkedLifetime;
    if (alive) {
        QSqlQuery probe(QSqlDatabase::database(connectionName_, false));
        alive = probe.exec(QStringLiteral("SELECT 1"));
    }
    if (!alive) {
        closeParked();
        return false;
    }
    parked_ = false;
    if (parkTimer_)
        parkTimer_->stop();
    return true;
}

void TSqlConnection::closeParked() noexcept
{
    if (!parked_)
        return;
    parked_ = false;
    if (parkTimer_)
        parkTimer_->stop();
    dialect_.reset();
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connectionName_);
}

void TSqlConnection::DoConnect()
{
    openSession();
    useLocalTimeZone();
}

// PostgreSQL writes moments out in the session's zone, without it over ODBC: the session takes
// this program's zone, so that every driver shows a moment as the local time here.
void TSqlConnection::useLocalTimeZone()
{
    if (Dialect() != TSqlDialect::PostgreSQL)
        return;
    QSqlQuery q(Database());
    const QByteArray id = QTimeZone::systemTimeZoneId();
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_+/-]+$"));
    if (!id.isEmpty() && QString::fromLatin1(id).contains(plainName)
        && q.exec(QStringLiteral("SET TIME ZONE '%1'").arg(QString::fromLatin1(id))))
        return;
    // A zone the server does not know by name goes as the offset it has now.
    const int minutes = QDateTime::currentDateTime().offsetFromUtc() / 60;
    q.exec(QStringLiteral("SET TIME ZONE INTERVAL '%1%2:%3' HOUR TO MINUTE")
               .arg(minutes < 0 ? u'-' : u'+')
               .arg(std::abs(minutes) / 60, 2, 10, QChar(u'0'))
               .arg(std::abs(minutes) % 60, 2, 10, QChar(u'0')));
}

void TSqlConnection::openSession()
{
    QString user = UserName;
    QString password = Password;
    if (LoginPrompt && OnLogin && !OnLogin(this, user, password))
        throw EDatabaseError(SLoginCancelled);
    ++epoch_;
    const QString key = sessionKey(user, password);
    if (resumeSession(key))
        return;
    connectedKey_ = key;
    sessionSettings_.clear();
    odbcGuard_.reset();
    odbcSqliteFile_.clear();
    {
        QSqlDatabase db = QSqlDatabase::contains(connectionName_)
                              ? QSqlDatabase::database(connectionName_, false)
                              : QSqlDatabase::addDatabase(DriverName, connectionName_);
        if (!db.isValid()) {
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(connectionName_);
            throw EDatabaseError(SNoDriver.arg(DriverName));
        }
        // The ODBC string gets the credentials braced and is checked as the driver manager will
        // read it: a document names the driver, and a driver is a library the manager loads.
        QString odbcText;
        try {
            if (DriverName == u"QODBC") {
                odbcText = OdbcConnectText(DatabaseName, user, password);
                db.setDatabaseName(QtOdbcDatabaseName(odbcText));
                odbcSqliteFile_ = OdbcSqliteDatabase(odbcText);
                user.clear();
                password.clear();
            } else if (DriverName == u"QSQLITE")
                db.setDatabaseName(sqliteFileName(DatabaseName));
            else
                db.setDatabaseName(DatabaseName);
        } catch (const EDatabaseError&) {
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(connectionName_);
            throw;
        }
        db.setHostName(HostName);
        db.setPort(Port);
        db.setUserName(user);
        db.setPassword(password);
        db.setConnectOptions(ConnectOptions);
        if (db.open()) {
            // SQL a document or a data set carries runs guarded.
            if (const QVariant handle = db.driver()->handle();
                handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
                sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData());
                TSqliteDb::Harden(connection);
                TSqliteDb::Guard(connection);
            }
            if (DriverName == u"QPSQL") {
                QSqlQuery settings(db);
                if (settings.exec(QStringLiteral("SELECT name, setting FROM pg_settings WHERE source = 'session'")))
                    while (settings.next())
                        sessionSettings_.emplace_back(settings.value(0).toString(), settings.value(1).toString());
            }
            // Connected again once with what the string lacks for this driver.
            const QString additions = odbcAdditions(db, odbcText);
            if (additions.isEmpty())
                return;
            db.close();
            db.setDatabaseName(QtOdbcDatabaseName(odbcText + additions));
            if (db.open())
                return;
        }
        const QString message = db.lastError().text();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connectionName_);
        throw EDatabaseError(message.isEmpty() ? SNotConnected : message);
    }
}

void TSqlConnection::DoDisconnect()
{
    ++epoch_;
    // Closing the connection ends its transaction and every lock in it.
    locks_.clear();
    lostReason_.clear();
    odbcGuard_.reset();
    odbcSqliteFile_.clear();
    if (parkSession())
        return;
    dialect_.reset();
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connectionName_);
}

QSqlDatabase TSqlConnection::Database() const
{
    if (!GetConnected())
        throw EDatabaseError(SNotConnected);
    return QSqlDatabase::database(connectionName_, false);
}

void TSqlConnection::refuseUnguarded(const QString& sql)
{
    if (odbcSqliteFile_.isEmpty())
        return;
    if (!odbcGuard_) {
        auto guard = std::make_unique<TSqliteDb>();
        TSqliteFailure failure;
        // A file it cannot open still leaves the statements that need no table to check.
        if (!guard->Open(QFile::encodeName(odbcSqliteFile_), SqliteOpen::kReadOnly, failure)
            && !guard->Open(":memory:", SqliteOpen::kReadOnly, failure))
            return;
        guard->Guard();
        odbcGuard_ = std::move(guard);
    }
    if (const QString refused = odbcGuard_->Refusal(sql.toUtf8()); !refused.isEmpty())
        throw EStatementRefused(SStatementRefused.arg(refused), QString(), QString());
}

int TSqlConnection::Execute(const QString& sql, const std::vector<QVariant>& values)
{
    ++epoch_;
    refuseUnguarded(sql);
    QSqlQuery q(Database());
    execBound(q, commandText(q, sql), values);
    return q.numRowsAffected();
}

QSqlQuery TSqlConnection::Run(const QString& sql, const std::vector<QVariant>& values)
{
    ++epoch_;
    refuseUnguarded(sql);
    QSqlQuery q(Database());
    execBound(q, sql, values);
    return q;
}

int TSqlConnection::QueryTimeout() const
{
    return GetConnected() ? Database().driver()->property(kQueryTimeoutProperty).toInt() : 0;
}

void TSqlConnection::SetQueryTimeout(int seconds)
{
    if (DriverName == u"QODBC" && GetConnected())
        Database().driver()->setProperty(kQueryTimeoutProperty, std::max(seconds, 0));
}

int OdbcQueryTimeout(const QSqlQuery& query)
{
    using TGetAttr = short (*)(void*, int, void*, int, int*);
    const bool odbc = query.driver() && qstrcmp(query.driver()->metaObject()->className(), "QODBCDriver") == 0;
    void* stmt = odbc && query.result() ? odbcHandle(query.result()->handle()) : nullptr;
    if (!stmt)
        return -1;
    QLibrary manager(QStringLiteral("odbc"), 2);
    if (!manager.load())
        return -1;
    const auto getAttr = reinterpret_cast<TGetAttr>(manager.resolve("SQLGetStmtAttr"));
    std::uintptr_t value = 0;
    if (!getAttr || (getAttr(stmt, kAttrQueryTimeout, &value, kIsUInteger, nullptr) & ~1) != 0)
        return -1;
    return int(value);
}

QStringList TSqlConnection::TableNames() const { return Database().tables(QSql::Tables); }

std::vector<TSqlIndexDef> TSqlConnection::IndexDefs(const QString& table) const
{
    const QSqlDatabase db = Database();
    std::vector<TSqlIndexDef> out;
    auto add = [&out](const QString& index, const QString& field) {
        if (out.empty() || out.back().Name != index)
            out.push_back({index, {}});
        out.back().Fields << field;
    };
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (DriverName == u"QSQLITE") {
        if (q.prepare(QStringLiteral("SELECT l.name, i.name FROM pragma_index_list(?) l, pragma_index_info(l.name) i "
                                     "ORDER BY l.seq DESC, i.seqno"))) {
            q.addBindValue(table);
            if (q.exec())
                while (q.next())
                    add(q.value(0).toString(), q.value(1).toString());
        }
    } else if (DriverName == u"QPSQL") {
        const int dot = int(table.indexOf(u'.'));
        if (q.prepare(
                QStringLiteral("SELECT i.relname, a.attname FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
                               "JOIN pg_class t ON t.oid = x.indrelid JOIN pg_namespace n ON n.oid = t.relnamespace "
                               "CROSS JOIN LATERAL unnest(x.indkey) WITH ORDINALITY AS k(attnum, ord) "
                               "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
                               "WHERE t.relname = ? AND n.nspname = COALESCE(NULLIF(?, ''), current_schema()) "
                               "ORDER BY i.relname, k.ord"))) {
            q.addBindValue(dot < 0 ? table : table.mid(dot + 1));
            q.addBindValue(dot < 0 ? QString() : table.left(dot));
            if (q.exec())
                while (q.next())
                    add(q.value(0).toString(), q.value(1).toString());
        }
    }
    if (out.empty()) {
        const QSqlIndex pk = db.primaryIndex(CatalogName(table));
        if (pk.count() > 0) {
            TSqlIndexDef def{pk.name(), {}};
            for (int i = 0; i < pk.count(); ++i)
                def.Fields << pk.fieldName(i);
            out.push_back(def);
        }
    }
    return out;
}

QString TSqlConnection::QuoteIdentifier(const QString& name, bool table) const
{
    const QSqlDatabase db = Database();
    QSqlDriver* drv = db.driver();
    const auto kind = table ? QSqlDriver::TableName : QSqlDriver::FieldName;
    const QStringList parts = table ? name.split(u'.') : QStringList{name};
    QStringList quoted;
    for (QString part : parts) {
        // The driver's quoting, unless it would leave the name unquoted; then the standard form.
        QString q = drv->escapeIdentifier(part, kind);
        if (!drv->isIdentifierEscaped(q, kind) || q == part)
            q = u'"' + part.replace(u'"', QLatin1String("\"\"")) + u'"';
        quoted << q;
    }
    return quoted.join(u'.');
}

QString TSqlConnection::CatalogName(const QString& table) const
{
    if (DriverName != u"QODBC")
        return table;
    // The ODBC driver's catalogue calls take a quoted name by dropping its outer quotes only: a
    // quote inside the name goes to them single.
    QStringList parts;
    for (const QString& part : table.split(u'.')) {
        QString q = QuoteIdentifier(part, false);
        if (q.size() >= 2) {
            const QChar mark = q.front();
            q = mark + q.mid(1, q.size() - 2).replace(QString(2, mark), QString(mark)) + mark;
        }
        parts << q;
    }
    return parts.join(u'.');
}

TSqlDialect TSqlConnection::Dialect() const
{
    if (dialect_)
        return *dialect_;
    const QSqlDatabase db = Database();
    TSqlDialect d = TSqlDialect::Unknown;
    switch (db.driver()->dbmsType()) {
    case QSqlDriver::SQLite: d = TSqlDialect::SQLite; break;
    case QSqlDriver::PostgreSQL: d = TSqlDialect::PostgreSQL; break;
    default: {
        // ODBC drivers do not always name their server: each server answers its own function.
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (q.exec(QStringLiteral("SELECT sqlite_version()")))
            d = TSqlDialect::SQLite;
        else if (q.exec(QStringLiteral("SELECT version()")) && q.next()
                 && q.value(0).toString().startsWith(QLatin1String("PostgreSQL")))
            d = TSqlDialect::PostgreSQL;
        break;
    }
    }
    dialect_ = d;
    return d;
}

QStringList TSqlConnection::ServerFilledColumns(const QString& table) const
{
    const QSqlDatabase db = Database();
    QStringList out;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    switch (Dialect()) {
    case TSqlDialect::SQLite: {
        // A lone INTEGER key is the row id, which SQLite assigns.
        if (!q.prepare(QStringLiteral("SELECT name, type, dflt_value, pk FROM pragma_table_info(?)")))
            break;
        q.addBindValue(table);
        if (!q.exec())
            break;
        QStringList keys;
        QString keyType;
        while (q.next()) {
            if (!q.value(2).isNull())
                out << q.value(0).toString().toLower();
            if (q.value(3).toInt() > 0) {
                keys << q.value(0).toString().toLower();
                keyType = q.value(1).toString();
            }
        }
        if (keys.size() == 1 && keyType.compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0
            && !out.contains(keys[0]))
            out << keys[0];
        break;
    }
    case TSqlDialect::PostgreSQL: {
        const int dot = int(table.indexOf(u'.'));
        const QString text =
            QStringLiteral("SELECT a.attname FROM pg_attribute a JOIN pg_class t ON t.oid = a.attrelid "
                           "JOIN pg_namespace n ON n.oid = t.relnamespace "
                           "WHERE t.relname = ? AND n.nspname = COALESCE(NULLIF(?, ''), current_schema()) "
                           "AND a.attnum > 0 AND NOT a.attisdropped "
                           "AND (a.atthasdef OR a.attidentity <> '' OR a.attgenerated <> '')");
        const std::vector<QVariant> values{dot < 0 ? table : table.mid(dot + 1), dot < 0 ? QString() : table.left(dot)};
        // One exchange with the server where the client library can take the driver's connection.
        if (auto rows = TPgRows::Query(db.driver()->handle(), text, values)) {
            while (rows->Step())
                out << rows->Value(0).toString().toLower();
            break;
        }
        if (!q.prepare(text))
            break;
        for (const QVariant& v : values)
            q.addBindValue(v);
        if (q.exec())
            while (q.next())
                out << q.value(0).toString().toLower();
        break;
    }
    case TSqlDialect::Unknown: {
        const QSqlRecord rec = cleanNames(db.record(CatalogName(table)));
        for (int i = 0; i < rec.count(); ++i)
            if (rec.field(i).isAutoValue() || !rec.field(i).defaultValue().isNull())
                out << rec.fieldName(i).toLower();
        break;
    }
    }
    return out;
}

QString TSqlConnection::RowIdentity(const QString& table) const
{
    const QSqlDatabase db = Database();
    if (DriverName == u"QODBC")
        return odbcBestRowId(db, table);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    switch (Dialect()) {
    case TSqlDialect::SQLite: {
        // Views have no row id; a table without a key always has one.
        const qsizetype dot = table.indexOf(u'.');
        const QString master = dot < 0 ? QStringLiteral("sqlite_master")
                                       : QuoteIdentifier(table.left(dot), false) + QStringLiteral(".sqlite_master");
        if (!q.prepare(QStringLiteral("SELECT 1 FROM %1 WHERE type = 'table' AND name = ?").arg(master)))
            return {};
        q.addBindValue(dot < 0 ? table : table.mid(dot + 1));
        if (!q.exec() || !q.next())
            return {};
        const QSqlRecord rec = db.record(table);
        for (const char* name : {"rowid", "_rowid_", "oid"})
            if (rec.indexOf(QLatin1String(name)) < 0)
                return QLatin1String(name);
        return {};
    }
    case TSqlDialect::PostgreSQL: {
        const qsizetype dot = table.indexOf(u'.');
        if (!q.prepare(QStringLiteral("SELECT 1 FROM pg_class t JOIN pg_namespace n ON n.oid = t.relnamespace "
                                      "WHERE t.relname = ? AND n.nspname = COALESCE(NULLIF(?, ''), current_schema()) "
                                      "AND t.relkind = 'r'")))
            return {};
        q.addBindValue(dot < 0 ? table : table.mid(dot + 1));
        q.addBindValue(dot < 0 ? QString() : table.left(dot));
        return q.exec() && q.next() ? QStringLiteral("ctid") : QString();
    }
    case TSqlDialect::Unknown: break;
    }
    return {};
}
