#include "SqlDb.h"

#include <QLibrary>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlQuery>
#include <QSqlRecord>
#include <algorithm>
#include <atomic>
#include <exception>
#include <sqlite3.h>

namespace {
const QString SNoDriver = QStringLiteral("Драйвер базы данных %1 недоступен");
const QString SNotConnected = QStringLiteral("Нет подключения к базе данных");
const QString SNoConnection = QStringLiteral("Набор данных не подключен к базе данных");
const QString SNoCommand = QStringLiteral("Не задан текст запроса или имя таблицы");
const QString SNoKey = QStringLiteral("Таблица %1 не имеет первичного ключа: изменение невозможно");
const QString SRecordChanged = QStringLiteral("Запись изменена или удалена другим пользователем");
const QString SLoginCancelled = QStringLiteral("Вход в базу данных отменен");
const QString SListIndex = QStringLiteral("Индекс списка вне границ (%1)");
const QString SNoIndex = QStringLiteral("Индекс '%1' не найден");
const QString SNoIndexField = QStringLiteral("Поле '%1' не найдено");
const QString STableBusy = QStringLiteral("Таблица %1 занята другим пользователем: %2");
const QString SNoExclusive = QStringLiteral("Монопольный доступ к таблице этой базой данных не поддерживается");
// The name the row identity of a table without a key takes in the rows read.
const QString SRowIdentityAlias = QStringLiteral("kelvo_row_identity");

std::atomic<unsigned> connectionCounter{0};

bool isNullValue(const QVariant& v) { return !v.isValid() || v.isNull(); }

// Two rows hold the same stored values (calculated and lookup columnSlots aside).
bool sameData(const std::vector<TField*>& fields, const std::vector<QVariant>& a, const std::vector<QVariant>& b)
{
    for (TField* f : fields) {
        const size_t i = size_t(f->Index());
        if (f->FieldKind() != TFieldKind::fkData)
            continue;
        if (i >= a.size() || i >= b.size() || a[i] != b[i])
            return false;
    }
    return true;
}

[[noreturn]] void raiseQuery(const QSqlQuery& q) { throw EDatabaseError(q.lastError().text()); }

void execBound(QSqlQuery& q, const QString& sql, const std::vector<QVariant>& binds)
{
    // Servers that prepare on their side take no data-definition statements as prepared ones.
    if (binds.empty()) {
        if (!q.exec(sql))
            raiseQuery(q);
        return;
    }
    if (!q.prepare(sql))
        raiseQuery(q);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec())
        raiseQuery(q);
}

bool needsNormalizing(TFieldType type)
{
    return type == ftDate || type == ftTime || type == ftDateTime || type == ftTimeStamp || type == ftBoolean;
}

// Dates, times and flags in their own types, whatever form the driver gave them in. A column
// read row by row passes its converting field along (probe), made once.
QVariant normalize(QVariant v, TFieldType type, const TField* probe = nullptr)
{
    if (isNullValue(v))
        return QVariant();
    if (!needsNormalizing(type))
        return v;
    if ((type == ftDate && v.typeId() == QMetaType::QDate) || (type == ftTime && v.typeId() == QMetaType::QTime)
        || (type == ftBoolean && v.typeId() == QMetaType::Bool)
        || ((type == ftDateTime || type == ftTimeStamp) && v.typeId() == QMetaType::QDateTime))
        return v;
    try {
        return probe ? probe->Convert(v) : TField(nullptr, QString(), type).Convert(v);
    } catch (const EDatabaseError&) {
        return v;
    }
}

// The converting fields of the columns that need them.
std::vector<std::unique_ptr<TField>> normalizers(const std::vector<TFieldType>& types)
{
    std::vector<std::unique_ptr<TField>> out(types.size());
    for (size_t c = 0; c < types.size(); ++c)
        if (needsNormalizing(types[c]))
            out[c] = std::make_unique<TField>(nullptr, QString(), types[c]);
    return out;
}

// Column types of SQLite come from the declared type names, which the driver reduces to a few.
TFieldType sqliteDeclaredType(const QString& declared, TFieldType fallback, int& size)
{
    const QString t = declared.trimmed().toUpper();
    const qsizetype open = t.indexOf(u'(');
    if (open > 0) {
        bool ok = false;
        const int n = t.mid(open + 1, t.indexOf(u')', open) - open - 1).section(u',', 0, 0).trimmed().toInt(&ok);
        if (ok)
            size = n;
    }
    if (t.startsWith(QLatin1String("DATETIME")) || t.startsWith(QLatin1String("TIMESTAMP")))
        return ftDateTime;
    if (t.startsWith(QLatin1String("DATE")))
        return ftDate;
    if (t.startsWith(QLatin1String("TIME")))
        return ftTime;
    if (t.startsWith(QLatin1String("BOOL")))
        return ftBoolean;
    if (t.startsWith(QLatin1String("SMALLINT")))
        return ftSmallint;
    if (t.startsWith(QLatin1String("BIGINT")))
        return ftLargeint;
    if (t.startsWith(QLatin1String("MEMO")) || t == u"TEXT" || t.startsWith(QLatin1String("CLOB")))
        return ftMemo;
    if (t.startsWith(QLatin1String("CURRENCY")) || t.startsWith(QLatin1String("MONEY")))
        return ftCurrency;
    return fallback;
}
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
    const QVariant handle = db.driver()->handle();
    THandle dbc = handle.isValid() && handle.metaType().sizeOf() == sizeof(THandle)
                      ? *static_cast<const THandle*>(handle.constData())
                      : nullptr;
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

// The SQLite ODBC driver's connection string with a lock wait, when the open connection goes
// through that driver and its string names none; empty otherwise.
QString odbcSqliteWithTimeout(QSqlDatabase& db, const QString& text)
{
    if (db.driverName() != u"QODBC")
        return {};
    for (const QString& pair : text.split(u';'))
        if (pair.section(u'=', 0, 0).trimmed().compare(QLatin1String("Timeout"), Qt::CaseInsensitive) == 0)
            return {};
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT sqlite_version()")))
            return {};
    }
    const QString base = text.contains(u'=') ? text : QStringLiteral("DSN=") + text;
    return base + (base.trimmed().endsWith(u';') ? QString() : QStringLiteral(";")) + QStringLiteral("Timeout=5000");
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
} // namespace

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
    if (QSqlDatabase::contains(connectionName_))
        QSqlDatabase::removeDatabase(connectionName_);
}

bool TSqlConnection::GetConnected() const
{
    return QSqlDatabase::contains(connectionName_) && QSqlDatabase::database(connectionName_, false).isOpen();
}

void TSqlConnection::DoConnect()
{
    QString user = UserName;
    QString password = Password;
    if (LoginPrompt && OnLogin && !OnLogin(this, user, password))
        throw EDatabaseError(SLoginCancelled);
    {
        QSqlDatabase db = QSqlDatabase::contains(connectionName_)
                              ? QSqlDatabase::database(connectionName_, false)
                              : QSqlDatabase::addDatabase(DriverName, connectionName_);
        if (!db.isValid()) {
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(connectionName_);
            throw EDatabaseError(SNoDriver.arg(DriverName));
        }
        db.setDatabaseName(DatabaseName);
        db.setHostName(HostName);
        db.setPort(Port);
        db.setUserName(user);
        db.setPassword(password);
        db.setConnectOptions(ConnectOptions);
        if (db.open()) {
            // The SQLite ODBC driver waits for a locked file by its own Timeout, 100 s unless the
            // connection string says: it gets the lock wait native SQLite has here.
            const QString timed = odbcSqliteWithTimeout(db, DatabaseName);
            if (timed.isEmpty())
                return;
            db.close();
            db.setDatabaseName(timed);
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

int TSqlConnection::Execute(const QString& sql, const std::vector<QVariant>& values)
{
    QSqlQuery q(Database());
    execBound(q, sql, values);
    return q.numRowsAffected();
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
        const QSqlIndex pk = db.primaryIndex(table);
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
        if (!q.prepare(QStringLiteral("SELECT a.attname FROM pg_attribute a JOIN pg_class t ON t.oid = a.attrelid "
                                      "JOIN pg_namespace n ON n.oid = t.relnamespace "
                                      "WHERE t.relname = ? AND n.nspname = COALESCE(NULLIF(?, ''), current_schema()) "
                                      "AND a.attnum > 0 AND NOT a.attisdropped "
                                      "AND (a.atthasdef OR a.attidentity <> '' OR a.attgenerated <> '')")))
            break;
        q.addBindValue(dot < 0 ? table : table.mid(dot + 1));
        q.addBindValue(dot < 0 ? QString() : table.left(dot));
        if (q.exec())
            while (q.next())
                out << q.value(0).toString().toLower();
        break;
    }
    case TSqlDialect::Unknown: {
        const QSqlRecord rec = db.record(table);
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

// ---------------------------------------------------------------------------------------------

// Gives the statements run while it lives the dataset's time limit, and takes it back after.
class TSqlDataSet::TTimeoutScope {
public:
    explicit TTimeoutScope(const TSqlDataSet& ds) : conn_(ds.CommandTimeout > 0 ? ds.connection_ : nullptr)
    {
        if (!conn_)
            return;
        dialect_ = conn_->Dialect();
        const QString ms = QString::number(qint64(ds.CommandTimeout) * 1000);
        if (dialect_ == TSqlDialect::PostgreSQL)
            conn_->Execute(QStringLiteral("SET statement_timeout = ") + ms);
        else if (dialect_ == TSqlDialect::SQLite)
            conn_->Execute(QStringLiteral("PRAGMA busy_timeout = ") + ms);
    }
    ~TTimeoutScope()
    {
        // The server's own default comes back; a connection lost meanwhile has nothing to reset.
        try {
            if (conn_ && conn_->Connected() && dialect_ == TSqlDialect::PostgreSQL)
                conn_->Execute(QStringLiteral("SET statement_timeout = DEFAULT"));
            else if (conn_ && conn_->Connected() && dialect_ == TSqlDialect::SQLite)
                conn_->Execute(QStringLiteral("PRAGMA busy_timeout = 5000"));
        } catch (const EDatabaseError&) {
        }
    }
    TTimeoutScope(const TTimeoutScope&) = delete;
    TTimeoutScope& operator=(const TTimeoutScope&) = delete;

private:
    TSqlConnection* conn_;
    TSqlDialect dialect_ = TSqlDialect::Unknown;
};

// An opening that fails lets go of the table it took.
class TSqlDataSet::TOpenFailureScope {
public:
    explicit TOpenFailureScope(TSqlDataSet& ds) : ds_(ds), exceptions_(std::uncaught_exceptions()) {}
    ~TOpenFailureScope()
    {
        if (std::uncaught_exceptions() > exceptions_ && !ds_.Active())
            try {
                ds_.unlockExclusive();
            } catch (const EDatabaseError&) {
                // the opening's own failure is the one to report
            }
    }
    TOpenFailureScope(const TOpenFailureScope&) = delete;
    TOpenFailureScope& operator=(const TOpenFailureScope&) = delete;

private:
    TSqlDataSet& ds_;
    int exceptions_;
};

TSqlDataSet::TSqlDataSet(TComponent* owner) : TDataSet(owner) {}

TSqlDataSet::~TSqlDataSet()
{
    Destroying();
    SetConnection(nullptr);
}

void TSqlDataSet::SetConnection(TSqlConnection* connection)
{
    if (connection == connection_)
        return;
    if (connection_) {
        if (Active())
            Close();
        connection_->UnregisterDataSet(this);
        RemoveFreeNotification(connection_);
    }
    connection_ = connection;
    if (connection_) {
        connection_->RegisterDataSet(this);
        FreeNotification(connection_);
    }
}

void TSqlDataSet::Notification(TComponent* component, TOperation operation)
{
    TDataSet::Notification(component, operation);
    if (operation == TOperation::opRemove && component == connection_) {
        connection_ = nullptr;
    }
    if (operation == TOperation::opRemove && component == DataSource)
        DataSource = nullptr;
}

void TSqlDataSet::SetSQL(const QString& text)
{
    sql_ = text;
    Params.AssignNames(ParseSqlParams(text).Names);
}

void TSqlDataSet::checkConnection() const
{
    if (!connection_)
        throw EDatabaseError(SNoConnection);
    if (!connection_->Connected())
        throw EDatabaseError(SNotConnected);
}

QString TSqlDataSet::targetTable() const
{
    if (!UpdateTable.isEmpty())
        return UpdateTable;
    if (sql_.trimmed().isEmpty())
        return TableName;
    return live_ ? live_->Table : QString();
}

QString TSqlDataSet::columnOf(const TField* field) const
{
    return columns_.value(field->FieldName().toLower(), field->FieldName());
}

QString TSqlDataSet::selectText(std::vector<QVariant>& binds, bool withRowIdentity) const
{
    // The row identity goes last in the select list, where no field definition looks.
    const QString identity = withRowIdentity && !rowIdentity_.isEmpty()
                                 ? QStringLiteral(", ") + connection_->QuoteIdentifier(rowIdentity_, false)
                                       + QStringLiteral(" AS ") + SRowIdentityAlias + u' '
                                 : QString();
    if (!sql_.trimmed().isEmpty()) {
        QString text = sql_;
        if (!identity.isEmpty() && live_ && live_->FromPos > 0)
            text.insert(live_->FromPos, identity);
        const TParsedSql parsed = ParseSqlParams(text);
        TDataSet* master = DataSource ? DataSource->DataSet() : nullptr;
        for (const QString& name : parsed.Names) {
            QVariant v;
            TField* mf = master && master->Active() ? master->FindField(name) : nullptr;
            if (mf)
                v = mf->Value();
            else if (const TParam* p = const_cast<TParams&>(Params).FindParam(name))
                v = p->Value;
            binds.push_back(v);
        }
        QString inner = parsed.Text.trimmed();
        while (inner.endsWith(u';'))
            inner = inner.chopped(1).trimmed();
        const QStringList order = orderFields();
        // An ordered query is wrapped; a batch of statements cannot be.
        if (order.isEmpty() || inner.contains(u';'))
            return parsed.Text;
        inner = QStringLiteral("SELECT * FROM (") + inner + QStringLiteral(") kelvo_ordered");
        QStringList quoted;
        for (const QString& f : order)
            quoted << connection_->QuoteIdentifier(f, false);
        return inner + QStringLiteral(" ORDER BY ") + quoted.join(QStringLiteral(", "));
    }
    if (TableName.isEmpty())
        throw EDatabaseError(SNoCommand);
    QString text = QStringLiteral("SELECT *") + identity + QStringLiteral(" FROM ")
                   + connection_->QuoteIdentifier(TableName, true);
    QStringList quoted;
    for (const QString& f : orderFields())
        quoted << connection_->QuoteIdentifier(f, false);
    if (!quoted.isEmpty())
        text += QStringLiteral(" ORDER BY ") + quoted.join(QStringLiteral(", "));
    return text;
}

QStringList TSqlDataSet::orderFields() const
{
    QStringList out;
    if (!indexFieldNames_.trimmed().isEmpty()) {
        for (const QString& f : indexFieldNames_.split(u';'))
            if (!f.trimmed().isEmpty())
                out << f.trimmed();
        return out;
    }
    if (indexName_.isEmpty() || !connection_ || !connection_->Connected())
        return out;
    for (const TSqlIndexDef& def : connection_->IndexDefs(targetTable()))
        if (def.Name.compare(indexName_, Qt::CaseInsensitive) == 0)
            return def.Fields;
    return out;
}

QStringList TSqlDataSet::IndexNames() const
{
    QStringList out;
    if (!connection_ || !connection_->Connected() || !sql_.trimmed().isEmpty() || TableName.isEmpty())
        return out;
    for (const TSqlIndexDef& def : connection_->IndexDefs(TableName))
        out << def.Name;
    return out;
}

void TSqlDataSet::refreshOrdered(const QString& fields, const QString& index)
{
    const QString oldFields = indexFieldNames_, oldIndex = indexName_;
    indexFieldNames_ = fields;
    indexName_ = index;
    if (!Active())
        return;
    // A refresh that fails keeps the order it had.
    auto restore = qScopeGuard([&] {
        indexFieldNames_ = oldFields;
        indexName_ = oldIndex;
    });
    Refresh();
    restore.dismiss();
}

void TSqlDataSet::SetIndexFieldNames(const QString& names)
{
    // Every name must be a column of the rows when they are known.
    if (Active() || !FieldDefs.empty())
        for (const QString& f : names.split(u';')) {
            const QString name = f.trimmed();
            if (name.isEmpty())
                continue;
            bool found = false;
            for (const TFieldDef& d : FieldDefs)
                found = found || d.Name.compare(name, Qt::CaseInsensitive) == 0;
            if (!found)
                throw EDatabaseError(SNoIndexField.arg(name));
        }
    refreshOrdered(names, QString());
}

void TSqlDataSet::SetIndexName(const QString& name)
{
    if (!name.isEmpty()) {
        checkConnection();
        bool found = false;
        for (const TSqlIndexDef& def : connection_->IndexDefs(targetTable()))
            found = found || def.Name.compare(name, Qt::CaseInsensitive) == 0;
        if (!found)
            throw EDatabaseError(SNoIndex.arg(name));
    }
    refreshOrdered(QString(), name);
}

void TSqlDataSet::InternalInitFieldDefs(std::vector<TFieldDef>& defs)
{
    checkConnection();
    // The table is taken before anything reads it: a reader would wait for its holder.
    lockExclusive();
    const TOpenFailureScope failure(*this);
    TTimeoutScope timeout(*this);
    const QSqlDatabase db = connection_->Database();
    // A query of one table is edited through that table, unless told where its edits go.
    live_.reset();
    columns_.clear();
    keyComplete_ = false;
    rowIdentity_.clear();
    rowIdentityMoves_ = false;
    if (!sql_.trimmed().isEmpty() && UpdateTable.isEmpty() && !ReadOnly)
        live_ = LiveQuerySource(sql_);
    const QString table = targetTable();
    QSqlRecord tableRec;
    QSqlIndex pk;
    QStringList serverFilled;
    if (!table.isEmpty()) {
        // The rest of the catalogue waits for the rows: a table held by another should cost one
        // wait for its lock, not one per catalogue query.
        pk = db.primaryIndex(table);
        // A table without a key is edited by the server's own name for each row, which the
        // rows read must then carry: a table read whole or a query the identity can join.
        if (pk.count() == 0 && !ReadOnly && (sql_.trimmed().isEmpty() || (live_ && live_->FromPos > 0))) {
            rowIdentity_ = connection_->RowIdentity(table);
            rowIdentityMoves_ = !rowIdentity_.isEmpty() && connection_->Dialect() == TSqlDialect::PostgreSQL;
        }
    }
    std::vector<QVariant> binds;
    const QString sql = selectText(binds);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // A server sends every row of a query it runs; the columns alone come from the statement
    // wrapped to return no rows, when the server takes it so.
    bool described = false;
    QString inner = sql.trimmed();
    while (inner.endsWith(u';'))
        inner = inner.chopped(1).trimmed();
    const bool selects = inner.startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive)
                         || inner.startsWith(QLatin1String("WITH"), Qt::CaseInsensitive);
    if (connection_->DriverName != u"QSQLITE" && selects && !inner.contains(u';')) {
        QSqlQuery probe(db);
        probe.setForwardOnly(true);
        if (probe.prepare(QStringLiteral("SELECT * FROM (") + inner + QStringLiteral(") kelvo_columns WHERE 1 = 0"))) {
            for (const QVariant& v : binds)
                probe.addBindValue(v);
            if (probe.exec()) {
                q = std::move(probe);
                described = true;
            }
        }
    }
    if (!described)
        execBound(q, sql, binds);
    const QSqlRecord rec = q.record();
    QHash<QString, QString> declared;
    if (!table.isEmpty()) {
        tableRec = db.record(table);
        serverFilled = connection_->ServerFilledColumns(table);
        if (connection_->DriverName == u"QSQLITE") {
            QSqlQuery info(db);
            if (info.prepare(QStringLiteral("SELECT name, type FROM pragma_table_info(?)"))) {
                info.addBindValue(table);
                if (info.exec())
                    while (info.next())
                        declared.insert(info.value(0).toString().toLower(), info.value(1).toString());
            }
        }
    }
    defs.clear();
    int keys = 0;
    for (int i = 0; i < rec.count(); ++i) {
        const QSqlField f = rec.field(i);
        if (!rowIdentity_.isEmpty() && i == rec.count() - 1
            && f.name().compare(SRowIdentityAlias, Qt::CaseInsensitive) == 0)
            break;
        TFieldDef d;
        d.Name = f.name();
        QString source = f.name();
        if (live_)
            source = live_->Columns.value(f.name().toLower(), live_->AllColumns ? f.name() : QString());
        int ti = source.isEmpty() ? -1 : tableRec.indexOf(source);
        // The SQLite driver drops double quotes from result column names; the table keeps them.
        for (int k = 0; ti < 0 && !source.isEmpty() && k < tableRec.count(); ++k)
            if (QString(tableRec.fieldName(k)).remove(u'"') == source)
                ti = k;
        if (ti >= 0 && !live_)
            d.Name = tableRec.fieldName(ti);
        if (ti >= 0 && tableRec.fieldName(ti) != d.Name)
            columns_.insert(d.Name.toLower(), tableRec.fieldName(ti));
        const QSqlField tf = ti >= 0 ? tableRec.field(ti) : f;
        d.InPrimaryKey = ti >= 0 && pk.contains(tableRec.fieldName(ti));
        keys += d.InPrimaryKey ? 1 : 0;
        const bool autoValue =
            tf.isAutoValue()
            || (d.InPrimaryKey && pk.count() == 1 && connection_->DriverName == u"QSQLITE"
                && declared.value(d.Name.toLower()).compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0);
        int metaId = tf.metaType().id();
        if (metaId == QMetaType::UnknownType)
            metaId = f.metaType().id();
        d.DataType = FieldTypeOfMetaType(metaId, autoValue);
        if (d.DataType == ftUnknown)
            d.DataType = ftString;
        d.Size = tf.length() > 0 && d.DataType == ftString ? tf.length() : 0;
        if (declared.contains(d.Name.toLower()) && !autoValue)
            d.DataType = sqliteDeclaredType(declared.value(d.Name.toLower()), d.DataType, d.Size);
        // What the server fills in need not be given.
        d.Required = ti >= 0 && tf.requiredStatus() == QSqlField::Required && !autoValue
                     && !serverFilled.contains(tableRec.fieldName(ti).toLower());
        // A computed column of an editable result has no column to go to.
        d.ReadOnly = tf.isReadOnly() || (!table.isEmpty() && ti < 0);
        defs.push_back(d);
    }
    keyComplete_ = pk.count() > 0 && keys == pk.count();
}

void TSqlDataSet::lockExclusive()
{
    if (!Exclusive || exclusiveHeld_)
        return;
    const QString table = targetTable();
    QSqlDatabase db = connection_->Database();
    switch (connection_->Dialect()) {
    case TSqlDialect::PostgreSQL:
        if (!db.transaction())
            throw EDatabaseError(db.lastError().text());
        try {
            connection_->Execute(QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE NOWAIT")
                                     .arg(connection_->QuoteIdentifier(table, true)));
        } catch (const EDatabaseError& e) {
            db.rollback();
            throw EDatabaseError(STableBusy.arg(table, e.Message()));
        }
        break;
    case TSqlDialect::SQLite:
        // The first write lock of exclusive mode is kept until the mode is left; like the
        // server's, the attempt waits for nobody.
        connection_->Execute(QStringLiteral("PRAGMA busy_timeout = 0"));
        try {
            connection_->Execute(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE"));
            connection_->Execute(QStringLiteral("BEGIN EXCLUSIVE"));
            connection_->Execute(QStringLiteral("COMMIT"));
        } catch (const EDatabaseError& e) {
            connection_->Execute(QStringLiteral("PRAGMA locking_mode = NORMAL"));
            connection_->Execute(QStringLiteral("PRAGMA busy_timeout = 5000"));
            throw EDatabaseError(STableBusy.arg(table, e.Message()));
        }
        connection_->Execute(QStringLiteral("PRAGMA busy_timeout = 5000"));
        break;
    case TSqlDialect::Unknown: throw EDatabaseError(SNoExclusive);
    }
    exclusiveHeld_ = true;
}

void TSqlDataSet::unlockExclusive()
{
    if (!exclusiveHeld_)
        return;
    exclusiveHeld_ = false;
    if (!connection_ || !connection_->Connected())
        return;
    QSqlDatabase db = connection_->Database();
    if (connection_->Dialect() == TSqlDialect::PostgreSQL) {
        if (!db.commit())
            throw EDatabaseError(db.lastError().text());
        return;
    }
    // Leaving the mode releases the lock at the next access.
    connection_->Execute(QStringLiteral("PRAGMA locking_mode = NORMAL"));
    QSqlQuery q(db);
    q.exec(QStringLiteral("SELECT 1 FROM sqlite_master LIMIT 1"));
}

void TSqlDataSet::InternalClose()
{
    pending_.clear();
    unlockExclusive();
}

// SQLite's own statement on the connection the driver opened: rows are stepped and their values
// made straight from the columns, without the driver's row cache in between.
class TSqliteRows {
public:
    // None when the connection is not SQLite's or the statement is one the driver should run
    // (and report on) itself: several statements, a text SQLite does not take, other binds.
    static std::unique_ptr<TSqliteRows> Open(const QSqlDatabase& db, const QString& sql,
                                             const std::vector<QVariant>& binds)
    {
        const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
        if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
            return nullptr;
        sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData());
        if (!connection)
            return nullptr;
        const QByteArray text = sql.toUtf8();
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(connection, text.constData(), int(text.size()), &stmt, &tail) != SQLITE_OK || !stmt)
            return nullptr;
        std::unique_ptr<TSqliteRows> rows(new TSqliteRows(connection, stmt));
        if (tail && !QByteArray(tail).replace(';', ' ').trimmed().isEmpty())
            return nullptr;
        if (sqlite3_bind_parameter_count(stmt) != int(binds.size()) || !rows->bind(binds))
            return nullptr;
        return rows;
    }
    ~TSqliteRows() { sqlite3_finalize(stmt_); }
    TSqliteRows(const TSqliteRows&) = delete;
    TSqliteRows& operator=(const TSqliteRows&) = delete;

    int ColumnCount() const { return sqlite3_column_count(stmt_); }
    // The next row; false at the end. EDatabaseError with SQLite's message on failure.
    bool Step()
    {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw EDatabaseError(QString::fromUtf8(sqlite3_errmsg(db_)));
    }
    // The column's value as the driver gives it: 64-bit integers, doubles, texts and bytes.
    QVariant Value(int column) const
    {
        switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return QVariant(qint64(sqlite3_column_int64(stmt_, column)));
        case SQLITE_FLOAT: return QVariant(sqlite3_column_double(stmt_, column));
        case SQLITE_NULL: return QVariant();
        case SQLITE_BLOB:
            return QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt_, column)),
                                       sqlite3_column_bytes(stmt_, column)));
        default: {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
            return QVariant(QString::fromUtf8(t, sqlite3_column_bytes(stmt_, column)));
        }
        }
    }

private:
    TSqliteRows(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

    // The values bound as the driver binds them (dates and times as ISO texts).
    bool bind(const std::vector<QVariant>& binds)
    {
        for (size_t i = 0; i < binds.size(); ++i) {
            const QVariant& v = binds[i];
            const int at = int(i) + 1;
            int rc = SQLITE_OK;
            const auto text = [&](const QString& str) {
                const QByteArray utf8 = str.toUtf8();
                return sqlite3_bind_text(stmt_, at, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            };
            if (isNullValue(v))
                rc = sqlite3_bind_null(stmt_, at);
            else
                switch (v.typeId()) {
                case QMetaType::QByteArray: {
                    const QByteArray b = v.toByteArray();
                    rc = sqlite3_bind_blob(stmt_, at, b.constData(), int(b.size()), SQLITE_TRANSIENT);
                    break;
                }
                case QMetaType::Int:
                case QMetaType::Bool: rc = sqlite3_bind_int(stmt_, at, v.toInt()); break;
                case QMetaType::Double: rc = sqlite3_bind_double(stmt_, at, v.toDouble()); break;
                case QMetaType::UInt:
                case QMetaType::LongLong: rc = sqlite3_bind_int64(stmt_, at, v.toLongLong()); break;
                case QMetaType::QDateTime: rc = text(v.toDateTime().toString(Qt::ISODateWithMs)); break;
                case QMetaType::QTime: rc = text(v.toTime().toString(QStringLiteral("hh:mm:ss.zzz"))); break;
                default: rc = text(v.toString()); break;
                }
            if (rc != SQLITE_OK)
                return false;
        }
        return true;
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

void TSqlDataSet::InternalOpenRows(const std::vector<TFieldDef>& defs)
{
    checkConnection();
    const TOpenFailureScope failure(*this);
    TTimeoutScope timeout(*this);
    std::vector<QVariant> binds;
    const QString sql = selectText(binds);
    if (connection_->DriverName == u"QSQLITE")
        if (auto rows = TSqliteRows::Open(connection_->Database(), sql, binds)) {
            std::vector<TFieldType> types(size_t(rows->ColumnCount()), ftString);
            for (size_t i = 0; i < types.size() && i < defs.size(); ++i)
                types[i] = defs[i].DataType;
            cursor_.reset();
            sqliteCursor_ = std::move(rows);
            cursorTypes_ = std::move(types);
            cursorRows_ = 0;
            return;
        }
    auto q = std::make_unique<QSqlQuery>(connection_->Database());
    // SQLite and ODBC step the statement as rows are asked for. PostgreSQL's driver would lose
    // a half-read stream to the next statement on the connection (a post, a lookup), so it
    // takes the whole result at once and converts values only as they are read.
    q->setForwardOnly(connection_->DriverName != u"QPSQL");
    execBound(*q, sql, binds);
    const int n = q->record().count();
    std::vector<TFieldType> types(size_t(n), ftString);
    for (int i = 0; i < n && size_t(i) < defs.size(); ++i)
        types[size_t(i)] = defs[size_t(i)].DataType;
    sqliteCursor_.reset();
    cursor_ = std::move(q);
    cursorTypes_ = std::move(types);
    cursorRows_ = 0;
}

bool TSqlDataSet::InternalFetchRows(size_t count, const std::vector<int>& columnSlots, size_t slotCount,
                                    TFetchedRows& rows)
{
    const size_t columns = std::min(cursorTypes_.size(), columnSlots.size());
    const std::vector<std::unique_ptr<TField>> probes = normalizers(cursorTypes_);
    // Columns past the field definitions (the row identity) follow the field slots.
    const size_t extra = cursorTypes_.size() > columnSlots.size() ? cursorTypes_.size() - columnSlots.size() : 0;
    const size_t width = slotCount + extra;
    rows.Width = width;
    // One block for the rows of a chunk, grown as a longer reading needs.
    rows.Values.reserve(rows.Values.size() + std::min<size_t>(count, 256) * width);
    const auto nextRow = [&rows, width] {
        rows.Values.resize(rows.Values.size() + width);
        return rows.Values.data() + rows.Values.size() - width;
    };
    if (sqliteCursor_) {
        // Each value is made in its place: the column of every slot, none for a slot no column fills.
        std::vector<int> columnOfSlot(width, -1);
        for (size_t c = 0; c < columns; ++c)
            if (columnSlots[c] >= 0 && size_t(columnSlots[c]) < slotCount)
                columnOfSlot[size_t(columnSlots[c])] = int(c);
        for (size_t c = columnSlots.size(); c < cursorTypes_.size(); ++c)
            columnOfSlot[slotCount + (c - columnSlots.size())] = int(c);
        TSqliteRows& st = *sqliteCursor_;
        for (size_t got = 0; got < count; ++got) {
            if ((MaxRecords > 0 && cursorRows_ >= size_t(MaxRecords)) || !st.Step())
                return false;
            for (const int c : columnOfSlot)
                if (c < 0)
                    rows.Values.emplace_back();
                else if (probes[size_t(c)])
                    rows.Values.push_back(normalize(st.Value(c), cursorTypes_[size_t(c)], probes[size_t(c)].get()));
                else // null comes as an empty value already
                    rows.Values.push_back(st.Value(c));
            ++rows.Count;
            ++cursorRows_;
        }
        return true;
    }
    if (!cursor_)
        return false;
    QSqlQuery& q = *cursor_;
    for (size_t got = 0; got < count; ++got) {
        if (MaxRecords > 0 && cursorRows_ >= size_t(MaxRecords))
            return false;
        if (!q.next()) {
            if (q.lastError().isValid())
                raiseQuery(q);
            return false;
        }
        QVariant* values = nextRow();
        for (size_t c = 0; c < columns; ++c)
            if (columnSlots[c] >= 0)
                values[size_t(columnSlots[c])] = normalize(q.value(int(c)), cursorTypes_[c], probes[c].get());
        for (size_t c = columnSlots.size(); c < cursorTypes_.size(); ++c)
            values[slotCount + (c - columnSlots.size())] = normalize(q.value(int(c)), cursorTypes_[c], probes[c].get());
        ++rows.Count;
        ++cursorRows_;
    }
    return true;
}

void TSqlDataSet::InternalCloseRows()
{
    // A statement left open would keep SQLite's read lock.
    sqliteCursor_.reset();
    cursor_.reset();
    cursorTypes_.clear();
}

bool TSqlDataSet::CanModify() const
{
    return !ReadOnly && Active() && !targetTable().isEmpty() && (keyComplete_ || !rowIdentity_.isEmpty());
}

std::vector<TField*> TSqlDataSet::keyFields(const std::vector<TField*>& fields) const
{
    std::vector<TField*> keys;
    for (TField* f : fields)
        if (f->InPrimaryKey && f->FieldKind() == TFieldKind::fkData)
            keys.push_back(f);
    if (keys.empty() && rowIdentity_.isEmpty())
        throw EDatabaseError(SNoKey.arg(targetTable()));
    return keys;
}

QString TSqlDataSet::rowCondition() const
{
    // ctid comes as text; the server compares it as its own type.
    return connection_->QuoteIdentifier(rowIdentity_, false)
           + (rowIdentity_.compare(QLatin1String("ctid"), Qt::CaseInsensitive) == 0
                      && connection_->Dialect() == TSqlDialect::PostgreSQL
                  ? QStringLiteral(" = CAST(? AS tid)")
                  : QStringLiteral(" = ?"));
}

void TSqlDataSet::InternalPost(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                               std::vector<QVariant>& values)
{
    if (!CachedUpdates) {
        postNow(fields, oldValues, values);
        return;
    }
    keyFields(fields); // a table without a key refuses the edit now, not when applying
    // A row inserted and not yet applied is still one insert: its later edits change that insert.
    if (!oldValues.empty())
        for (TPendingUpdate& p : pending_)
            if (!p.Delete && p.OldValues.empty() && sameData(fields, p.Values, oldValues)) {
                p.Values = values;
                return;
            }
    pending_.push_back({false, oldValues, values});
}

void TSqlDataSet::InternalDelete(const std::vector<TField*>& fields, const std::vector<QVariant>& values)
{
    if (!CachedUpdates) {
        deleteNow(fields, values);
        return;
    }
    keyFields(fields);
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (!it->Delete && it->OldValues.empty() && sameData(fields, it->Values, values)) {
            pending_.erase(it);
            return;
        }
    pending_.push_back({true, {}, values});
}

void TSqlDataSet::ApplyUpdates()
{
    if (pending_.empty())
        return;
    checkConnection();
    QSqlDatabase db = connection_->Database();
    std::vector<TField*> fields;
    for (int i = 0; i < FieldCount(); ++i)
        fields.push_back(Fields(i));
    const bool transaction = db.transaction();
    {
        auto rollback = qScopeGuard([&] {
            if (transaction)
                db.rollback();
        });
        for (TPendingUpdate& p : pending_) {
            std::vector<QVariant> values = p.Values;
            if (p.Delete)
                deleteNow(fields, values);
            else
                postNow(fields, p.OldValues, values);
        }
        rollback.dismiss();
    }
    if (transaction && !db.commit())
        throw EDatabaseError(db.lastError().text());
    pending_.clear();
    // Keys and defaults the server gave the new rows.
    Refresh();
}

void TSqlDataSet::CancelUpdates()
{
    pending_.clear();
    if (Active())
        Refresh();
}

void TSqlDataSet::postNow(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                          std::vector<QVariant>& values)
{
    checkConnection();
    TTimeoutScope timeout(*this);
    const QSqlDatabase db = connection_->Database();
    const QString table = connection_->QuoteIdentifier(targetTable(), true);
    const std::vector<TField*> keys = keyFields(fields);
    // Without key fields the row is named by its identity, kept past the field slots.
    const bool byIdentity = keys.empty();
    const size_t identitySlot = fields.size();
    if (byIdentity && values.size() <= identitySlot)
        values.resize(identitySlot + 1);
    const QString identity = byIdentity ? connection_->QuoteIdentifier(rowIdentity_, false) : QString();
    auto slot = [&](TField* f) { return size_t(f->Index()); };
    std::vector<QVariant> keyValues;
    QSqlQuery q(db);
    if (oldValues.empty()) {
        QStringList columns, marks;
        std::vector<QVariant> binds;
        for (TField* f : fields) {
            if (f->FieldKind() != TFieldKind::fkData || f->ReadOnly || isNullValue(values[slot(f)]))
                continue;
            columns << connection_->QuoteIdentifier(columnOf(f), false);
            marks << QStringLiteral("?");
            binds.push_back(values[slot(f)]);
        }
        QString sql = columns.isEmpty()
                          ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(table)
                          : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                .arg(table, columns.join(QLatin1String(", ")), marks.join(QLatin1String(", ")));
        // The keys PostgreSQL gives come back with the insert; SQLite says its last row id.
        const bool returning = connection_->Dialect() == TSqlDialect::PostgreSQL;
        if (returning) {
            QStringList keyCols;
            for (TField* k : keys)
                keyCols << connection_->QuoteIdentifier(columnOf(k), false);
            if (byIdentity)
                keyCols << identity;
            sql += QStringLiteral(" RETURNING ") + keyCols.join(QLatin1String(", "));
        }
        execBound(q, sql, binds);
        // The new row is found again by its key: given values, else the generated one.
        if (returning && q.next()) {
            for (size_t i = 0; i < keys.size(); ++i)
                keyValues.push_back(q.value(int(i)));
            if (byIdentity)
                keyValues.push_back(q.value(0));
        } else if (byIdentity) {
            QVariant v;
            if (connection_->Dialect() == TSqlDialect::SQLite) {
                QSqlQuery rowId(db);
                if (rowId.exec(QStringLiteral("SELECT last_insert_rowid()")) && rowId.next())
                    v = rowId.value(0);
            } else {
                v = q.lastInsertId();
            }
            keyValues.push_back(v);
        } else {
            for (TField* k : keys) {
                QVariant v = values[slot(k)];
                if (isNullValue(v))
                    v = q.lastInsertId();
                if (isNullValue(v) && connection_->Dialect() == TSqlDialect::SQLite) {
                    QSqlQuery rowId(db);
                    if (rowId.exec(QStringLiteral("SELECT last_insert_rowid()")) && rowId.next())
                        v = rowId.value(0);
                }
                keyValues.push_back(v);
            }
        }
    } else {
        QStringList sets;
        std::vector<QVariant> binds;
        for (TField* f : fields) {
            if (f->FieldKind() != TFieldKind::fkData || f->ReadOnly)
                continue;
            const QVariant& nv = values[slot(f)];
            const QVariant& ov = oldValues[slot(f)];
            if (isNullValue(nv) == isNullValue(ov) && (isNullValue(nv) || nv == ov))
                continue;
            sets << connection_->QuoteIdentifier(columnOf(f), false) + QStringLiteral(" = ?");
            binds.push_back(nv);
        }
        for (TField* k : keys)
            keyValues.push_back(isNullValue(values[slot(k)]) ? oldValues[slot(k)] : values[slot(k)]);
        if (byIdentity)
            keyValues.push_back(identitySlot < oldValues.size() ? oldValues[identitySlot] : QVariant());
        if (!sets.isEmpty()) {
            QStringList where;
            for (TField* k : keys) {
                where << connection_->QuoteIdentifier(columnOf(k), false) + QStringLiteral(" = ?");
                binds.push_back(oldValues[slot(k)]);
            }
            if (byIdentity) {
                where << rowCondition();
                binds.push_back(keyValues.back());
            }
            QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE %3")
                              .arg(table, sets.join(QLatin1String(", ")), where.join(QLatin1String(" AND ")));
            // The row's new place is its new identity.
            if (byIdentity && rowIdentityMoves_)
                sql += QStringLiteral(" RETURNING ") + identity;
            execBound(q, sql, binds);
            if (byIdentity && rowIdentityMoves_) {
                if (!q.next())
                    throw EDatabaseError(SRecordChanged);
                keyValues.back() = q.value(0);
            } else if (q.numRowsAffected() == 0) {
                throw EDatabaseError(SRecordChanged);
            }
        }
    }
    if (byIdentity)
        values[identitySlot] = keyValues.back();
    // Read the row back: defaults, triggers and generated keys become visible.
    QStringList where;
    for (TField* k : keys)
        where << connection_->QuoteIdentifier(columnOf(k), false) + QStringLiteral(" = ?");
    if (byIdentity)
        where << rowCondition();
    QSqlQuery back(db);
    execBound(back, QStringLiteral("SELECT * FROM %1 WHERE %2").arg(table, where.join(QLatin1String(" AND "))),
              keyValues);
    if (back.next()) {
        const QSqlRecord rec = back.record();
        for (TField* f : fields) {
            if (f->FieldKind() != TFieldKind::fkData)
                continue;
            const int c = rec.indexOf(columnOf(f));
            if (c >= 0)
                values[slot(f)] = normalize(back.value(c), f->DataType());
        }
    }
}

void TSqlDataSet::deleteNow(const std::vector<TField*>& fields, const std::vector<QVariant>& values)
{
    checkConnection();
    TTimeoutScope timeout(*this);
    const std::vector<TField*> keys = keyFields(fields);
    QStringList where;
    std::vector<QVariant> binds;
    for (TField* k : keys) {
        where << connection_->QuoteIdentifier(columnOf(k), false) + QStringLiteral(" = ?");
        binds.push_back(values[size_t(k->Index())]);
    }
    if (keys.empty()) {
        where << rowCondition();
        binds.push_back(fields.size() < values.size() ? values[fields.size()] : QVariant());
    }
    QSqlQuery q(connection_->Database());
    execBound(q,
              QStringLiteral("DELETE FROM %1 WHERE %2")
                  .arg(connection_->QuoteIdentifier(targetTable(), true), where.join(QLatin1String(" AND "))),
              binds);
    if (q.numRowsAffected() == 0)
        throw EDatabaseError(SRecordChanged);
}

int TSqlDataSet::ExecSQL()
{
    checkConnection();
    TTimeoutScope timeout(*this);
    std::vector<QVariant> binds;
    const QString sql = selectText(binds, false);
    QSqlQuery q(connection_->Database());
    execBound(q, sql, binds);
    return q.numRowsAffected();
}
