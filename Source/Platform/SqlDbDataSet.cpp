// The SQL data set: connection and command, field definitions, indexes, exclusive use of a
// table, and reading the rows (SQLite's and PostgreSQL's straight from their client libraries).
#include "SqlDb.h"
#include "SqlDbParts.h"
#include "SqlDbPgRows.h"
#include "SqliteDb.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlQuery>
#include <QSqlRecord>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <exception>
#include <type_traits>
#include <utility>

using namespace SqlDbParts;

namespace {
const QString SNoConnection = QStringLiteral("Набор данных не подключен к базе данных");
const QString SNoCommand = QStringLiteral("Не задан текст запроса или имя таблицы");
const QString SNoIndex = QStringLiteral("Индекс '%1' не найден");
const QString SNoIndexField = QStringLiteral("Поле '%1' не найдено");
const QString STableBusy = QStringLiteral("Таблица %1 занята другим пользователем: %2");
const QString SNoExclusive = QStringLiteral("Монопольный доступ к таблице этой базой данных не поддерживается");
// The name the row identity of a table without a key takes in the rows read.
const QString SRowIdentityAlias = QStringLiteral("kelvo_row_identity");

// Whether a command text is a query whose rows are read (a SELECT, or one beginning with WITH).
bool readsRows(const QString& sql)
{
    const QString inner = sql.trimmed();
    return inner.startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive)
           || inner.startsWith(QLatin1String("WITH"), Qt::CaseInsensitive);
}

// Whether PostgreSQL's client library reads these columns as the driver would: the field types
// the driver's columns are given (numbers, flags, texts, dates and times, bytes).
bool readsDirectly(const std::vector<TFieldDef>& defs)
{
    return std::all_of(defs.begin(), defs.end(), [](const TFieldDef& d) {
        switch (d.DataType) {
        case ftString:
        case ftSmallint:
        case ftInteger:
        case ftLargeint:
        case ftAutoInc:
        case ftFloat:
        case ftFMTBcd:
        case ftBoolean:
        case ftMemo:
        case ftWideString:
        case ftDate:
        case ftTime:
        case ftDateTime:
        case ftBlob: return true;
        default: return false;
        }
    });
}

// A double holds every decimal of this many digits.
constexpr int kDoubleDigits = 15;

// Whether a result column of a driver is a decimal with more digits than a double holds (or
// as many as the server takes: PostgreSQL's numeric without digits), and how many, with those
// after the point in scale.
bool exactDecimal(const QString& driver, const QSqlField& f, int& precision, int& scale)
{
    // PostgreSQL's numeric type; ODBC's SQL_NUMERIC and SQL_DECIMAL.
    constexpr int pgNumeric = 1700, odbcNumeric = 2, odbcDecimal = 3;
    const bool decimal = (driver == u"QPSQL" && f.typeID() == pgNumeric)
                         || (driver == u"QODBC" && (f.typeID() == odbcNumeric || f.typeID() == odbcDecimal));
    if (!decimal || (f.length() > 0 && f.length() <= kDoubleDigits))
        return false;
    precision = std::max(0, f.length());
    scale = precision > 0 ? f.precision() : 0;
    // A scale below zero or above the digits (PostgreSQL allows both) is not checked here.
    if (scale < 0 || scale > precision)
        precision = scale = 0;
    return true;
}

bool needsNormalizing(TFieldType type)
{
    return type == ftDate || type == ftTime || type == ftDateTime || type == ftTimeStamp || type == ftBoolean
           || type == ftFMTBcd;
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

// An ODBC driver's text of a value in the form the field's type reads: PostgreSQL's moments
// and times with a space and an offset of hours, SQLite's numbers with the 15 digits its text
// has (the largest numbers round past a double's range there: they are the largest double),
// decimals as they are written.
QVariant odbcTextValue(const QString& text, TFieldType type)
{
    if (text.isNull())
        return QVariant();
    if (type == ftFMTBcd) {
        // SQLite's driver writes the bytes of a decimal kept as them as a literal: X'3132'.
        if (text.size() >= 3 && text.startsWith(QLatin1String("X'")) && text.endsWith(u'\'')) {
            const QStringView hex = QStringView(text).sliced(2, text.size() - 3);
            const bool wellFormed =
                hex.size() % 2 == 0 && std::all_of(hex.begin(), hex.end(), [](QChar c) {
                    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
                });
            if (wellFormed)
                return QVariant(QByteArray::fromHex(hex.toLatin1()));
        }
        return QVariant(text);
    }
    QString t = text.trimmed();
    if (type == ftFloat) {
        const QByteArray latin = t.toLatin1();
        double d = 0;
        const auto [end, ec] = std::from_chars(latin.constData(), latin.constData() + latin.size(), d);
        if (end != latin.constData() + latin.size())
            return QVariant(text);
        if (ec == std::errc::result_out_of_range) {
            // Past the range upwards (a positive exponent) or downwards.
            const qsizetype e = latin.toLower().indexOf('e');
            int exponent = 0;
            if (e >= 0) {
                const char* from = latin.constData() + e + 1;
                std::from_chars(from + (*from == '+' ? 1 : 0), latin.constData() + latin.size(), exponent);
            }
            const bool huge = exponent > 0;
            const double limit = huge ? std::numeric_limits<double>::max() : 0.0;
            return QVariant(latin.startsWith('-') ? -limit : limit);
        }
        return QVariant(d);
    }
    if (type == ftTime) {
        // A time with its zone (PostgreSQL's timetz) reads as its wall time.
        qsizetype zone = 8;
        while (zone < t.size() && t[zone] != u'+' && t[zone] != u'-')
            ++zone;
        return QVariant(t.left(zone));
    }
    if (t.size() > 10 && t[10] == u' ')
        t[10] = u'T';
    if (static const QRegularExpression hoursOnly(QStringLiteral("[+-]\\d\\d$")); t.contains(hoursOnly))
        t += QStringLiteral(":00");
    return QVariant(t);
}

// Column types of SQLite come from the declared type names, which the driver reduces to a few.
TFieldType sqliteDeclaredType(const QString& declared, TFieldType fallback, int& size, int& precision)
{
    const QString t = declared.trimmed().toUpper();
    const qsizetype open = t.indexOf(u'(');
    if (open > 0) {
        const QString inside = t.mid(open + 1, t.indexOf(u')', open) - open - 1);
        bool ok = false;
        const int n = inside.section(u',', 0, 0).trimmed().toInt(&ok);
        if (ok)
            size = n;
        // Decimals with more digits than a double holds are kept exact.
        if (ok && n > kDoubleDigits
            && (t.startsWith(QLatin1String("NUMERIC")) || t.startsWith(QLatin1String("DECIMAL")))) {
            precision = n;
            size = std::clamp(inside.section(u',', 1, 1).trimmed().toInt(), 0, n);
            return ftFMTBcd;
        }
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
} // namespace

namespace SqlDbParts {

TSqlDialect odbcDialect(TSqlConnection* connection)
{
    return connection->DriverName == u"QODBC" ? connection->Dialect() : TSqlDialect::Unknown;
}

QVariant readValue(QSqlQuery& q, int column, TFieldType type, TSqlDialect odbc, const TField* probe)
{
    // An exact decimal is read from its text over ODBC to any server.
    const bool asText = type == ftFMTBcd
                        || ((odbc == TSqlDialect::SQLite || odbc == TSqlDialect::PostgreSQL)
                            && (type == ftTime || type == ftDateTime || type == ftTimeStamp
                                || (type == ftFloat && odbc == TSqlDialect::SQLite)));
    if (QString text; asText && odbcColumnText(q, column, text))
        return normalize(odbcTextValue(text, type), type, probe);
    QVariant v = q.value(column);
    // PostgreSQL's decimals come as their text (readsExactDecimals); a float column reads a number.
    if (type == ftFloat && v.typeId() == QMetaType::QString) {
        const QString text = v.toString();
        if (std::optional<double> d = ParseNumberText(text); d || (d = SpecialNumberText(text)))
            v = QVariant(*d);
    }
    return normalize(std::move(v), type, probe);
}

void readsExactDecimals(QSqlQuery& q)
{
    if (q.driver() && qstrcmp(q.driver()->metaObject()->className(), "QPSQLDriver") == 0)
        q.setNumericalPrecisionPolicy(QSql::HighPrecision);
}

QVariant normalize(QVariant v, TFieldType type, const TField* probe)
{
    if (isNullValue(v))
        return QVariant();
    if (!needsNormalizing(type))
        return v;
    const bool moment = type == ftDateTime || type == ftTimeStamp;
    if ((type == ftDate && v.typeId() == QMetaType::QDate) || (type == ftTime && v.typeId() == QMetaType::QTime)
        || (type == ftBoolean && v.typeId() == QMetaType::Bool))
        return v;
    try {
        QVariant out = moment && v.typeId() == QMetaType::QDateTime
                           ? v
                           : (probe ? probe->Convert(v) : TField(nullptr, QString(), type).Convert(v));
        // A moment stored with its zone shows as the local time here, as every driver shows it.
        if (moment && out.typeId() == QMetaType::QDateTime)
            out = QVariant(localWallTime(out.toDateTime()));
        return out;
    } catch (const EDatabaseError&) {
        // A value the type cannot take goes as it is; the server judges it.
        return v;
    }
}

} // namespace SqlDbParts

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
    const QString identity =
        withRowIdentity && !rowIdentity_.isEmpty()
            ? QStringLiteral(", ") + identityColumn() + QStringLiteral(" AS ") + SRowIdentityAlias + u' '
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
    const TLostConnectionScope lost(connection_);
    // The table is taken before anything reads it: a reader would wait for its holder.
    lockExclusive();
    // Described just now, with nothing changed since and no rows opened: the opening after
    // UpdateFieldDefs asks the server no second time.
    if (std::optional<TDescribed> last = std::exchange(described_, std::nullopt);
        last && last->Connection == connection_ && last->Epoch == connection_->Epoch() && last->Sql == sql_
        && last->TableName == TableName && last->UpdateTable == UpdateTable && last->ReadOnly == ReadOnly) {
        std::vector<QVariant> binds;
        if (selectText(binds) == last->Text && binds == last->Binds) {
            defs = std::move(last->Defs);
            return;
        }
    }
    ++connection_->descriptionsAsked_;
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
        pk = db.primaryIndex(connection_->CatalogName(table));
        for (int i = 0; i < pk.count(); ++i)
            if (pk.fieldName(i).contains(QChar(0))) {
                QSqlField key = pk.field(i);
                key.setName(cleanName(key.name()));
                pk.replace(i, key);
            }
        // A table without a key is edited by the server's own name for each row, which the
        // rows read must then carry: a table read whole or a query the identity can join.
        if (pk.count() == 0 && !ReadOnly && (sql_.trimmed().isEmpty() || (live_ && live_->FromPos > 0))) {
            rowIdentity_ = connection_->RowIdentity(table);
            rowIdentityMoves_ = !rowIdentity_.isEmpty() && connection_->Dialect() == TSqlDialect::PostgreSQL;
        }
    }
    std::vector<QVariant> binds;
    const QString sql = selectText(binds);
    connection_->refuseUnguarded(sql);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    readsExactDecimals(q);
    // A server sends every row of a query it runs; the columns alone come from the statement
    // wrapped to return no rows, when the server takes it so.
    bool described = false;
    QString inner = sql.trimmed();
    while (inner.endsWith(u';'))
        inner = inner.chopped(1).trimmed();
    const bool selects = readsRows(inner);
    if (connection_->DriverName != u"QSQLITE" && selects && !inner.contains(u';')) {
        QSqlQuery probe(db);
        probe.setForwardOnly(true);
        const QString text = QStringLiteral("SELECT * FROM (") + inner + QStringLiteral(") kelvo_columns WHERE 1 = 0");
        // Without values it is run as it stands: preparing it would cost the server two more
        // exchanges (and a third to let the statement go).
        if (binds.empty() && connection_->DriverName == u"QPSQL") {
            if (probe.exec(text)) {
                q = std::move(probe);
                described = true;
            }
        } else if (probe.prepare(text)) {
            for (const QVariant& v : binds)
                probe.addBindValue(v);
            if (probe.exec()) {
                q = std::move(probe);
                described = true;
            }
        }
    }
    // A command (no SELECT) runs once: what describing it ran is the rows the opening reads.
    const bool keepRun = !selects;
    // Described before (the field definitions, then the opening): the same run serves.
    const bool ranBefore = keepRun && ranCommand_ && ranText_ == sql && ranBinds_ == binds;
    if (!ranBefore)
        ranCommand_.reset();
    if (!described && !ranBefore) {
        // PostgreSQL's rows of a command kept for the opening are taken whole (see below).
        if (keepRun && connection_->DriverName == u"QPSQL")
            q.setForwardOnly(false);
        execBound(q, sql, binds);
    }
    QSqlRecord rec = cleanNames(ranBefore ? ranCommand_->record() : q.record());
    if (keepRun && !described && !ranBefore) {
        ranCommand_ = std::make_unique<QSqlQuery>(std::move(q));
        ranText_ = sql;
        ranBinds_ = binds;
    }
    QHash<QString, QString> declared;
    QHash<QString, int> numericMods;
    if (!table.isEmpty()) {
        tableRec = cleanNames(db.record(connection_->CatalogName(table)));
        serverFilled = connection_->ServerFilledColumns(table);
        if (connection_->DriverName == u"QSQLITE" || odbcDialect(connection_) == TSqlDialect::SQLite) {
            QSqlQuery info(db);
            if (info.prepare(QStringLiteral("SELECT name, type FROM pragma_table_info(?)"))) {
                info.addBindValue(table);
                if (info.exec())
                    while (info.next())
                        declared.insert(info.value(0).toString().toLower(), info.value(1).toString());
            }
        }
        // PostgreSQL's ODBC driver gives a numeric without digits of its own made-up ones: the
        // catalogue says (-1: none; else 4 more than the digits and the scale in 16 bits each).
        if (odbcDialect(connection_) == TSqlDialect::PostgreSQL) {
            QSqlQuery info(db);
            // to_regclass: a name it cannot find must not abort a transaction the locks hold.
            if (info.prepare(QStringLiteral("SELECT attname, atttypmod FROM pg_attribute WHERE attrelid = "
                                            "to_regclass(?) AND attnum > 0 AND atttypid = 1700"))) {
                info.addBindValue(connection_->QuoteIdentifier(table, true));
                if (info.exec())
                    while (info.next())
                        numericMods.insert(info.value(0).toString().toLower(), info.value(1).toInt());
            }
        }
    }
    // Result names a driver handed over with what stood after them take the table's spelling.
    for (int i = 0; i < rec.count(); ++i) {
        if (tableRec.indexOf(rec.fieldName(i)) >= 0)
            continue;
        QString best;
        for (int k = 0; k < tableRec.count(); ++k)
            if (paddedName(rec.fieldName(i), tableRec.fieldName(k)) && tableRec.fieldName(k).size() > best.size())
                best = tableRec.fieldName(k);
        if (!best.isEmpty()) {
            QSqlField renamed = rec.field(i);
            renamed.setName(best);
            rec.replace(i, renamed);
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
        // The result's own column says a decimal's digits (the table's record of the PostgreSQL
        // driver does not).
        if (d.DataType == ftFloat && exactDecimal(connection_->DriverName, f, d.Precision, d.Size))
            d.DataType = ftFMTBcd;
        if (ti >= 0 && (d.DataType == ftFloat || d.DataType == ftFMTBcd))
            if (const auto mod = numericMods.constFind(tableRec.fieldName(ti).toLower()); mod != numericMods.cend()) {
                // The digits in the high half, the scale as 11 bits with their sign.
                const int packed = *mod < 4 ? 0 : *mod - 4;
                d.Precision = (packed >> 16) & 0xFFFF;
                d.Size = ((packed & 0x7FF) ^ 0x400) - 0x400;
                if (d.Size < 0 || d.Size > d.Precision)
                    d.Precision = d.Size = 0;
                d.DataType = d.Precision == 0 || d.Precision > kDoubleDigits ? ftFMTBcd : ftFloat;
                if (d.DataType == ftFloat)
                    d.Precision = d.Size = 0;
            }
        if (declared.contains(d.Name.toLower()) && !autoValue) {
            int size = d.Size, precision = d.Precision;
            const TFieldType type = sqliteDeclaredType(declared.value(d.Name.toLower()), d.DataType, size, precision);
            // Over ODBC only the exact decimals: SQLite's ODBC driver types the others itself.
            if (connection_->DriverName == u"QSQLITE" || type == ftFMTBcd) {
                d.DataType = type;
                d.Size = size;
                d.Precision = precision;
            }
        }
        // What the server fills in need not be given.
        d.Required = ti >= 0 && tf.requiredStatus() == QSqlField::Required && !autoValue
                     && !serverFilled.contains(tableRec.fieldName(ti).toLower());
        // A computed column of an editable result has no column to go to.
        d.ReadOnly = tf.isReadOnly() || (!table.isEmpty() && ti < 0);
        defs.push_back(d);
    }
    keyComplete_ = pk.count() > 0 && keys == pk.count();
    described_ =
        TDescribed{connection_, connection_->Epoch(), sql_, TableName, UpdateTable, sql, ReadOnly, binds, defs};
}

void TSqlDataSet::lockExclusive()
{
    if (!Exclusive || exclusiveHeld_)
        return;
    const QString table = targetTable();
    switch (connection_->Dialect()) {
    case TSqlDialect::PostgreSQL: {
        // Held in the connection's lock transaction: each post commits and the lock is taken
        // again at once, waiting then for a reader that slipped in between.
        const QString quoted = connection_->QuoteIdentifier(table, true);
        try {
            connection_->TakeLock(&exclusiveHeld_, [conn = connection_, quoted](bool again) {
                if (again)
                    conn->Execute(QStringLiteral("SET LOCAL lock_timeout = '10s'"));
                conn->Execute(QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE%2")
                                  .arg(quoted, again ? QString() : QStringLiteral(" NOWAIT")));
            });
        } catch (const EDatabaseError& e) {
            throw EDatabaseError(STableBusy.arg(table, e.Message()));
        }
        break;
    }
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
        connection_->ReleaseLock(&exclusiveHeld_);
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
    if (connection_ && connection_->HoldsLock(this))
        connection_->ReleaseLock(this);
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
        std::unique_ptr<TSqliteRows> rows(new TSqliteRows(connection));
        QByteArray rest;
        rows->stmt_ = TSqliteStatement::TryPrepare(rows->db_, sql.toUtf8(), &rest);
        if (!rows->stmt_ || !rest.replace(';', ' ').trimmed().isEmpty())
            return nullptr;
        if (rows->stmt_->ParameterCount() != int(binds.size()))
            return nullptr;
        try {
            rows->bind(binds);
        } catch (const EDatabaseError&) {
            return nullptr; // a value SQLite refuses: the driver binds it and says why itself
        }
        return rows;
    }
    TSqliteRows(const TSqliteRows&) = delete;
    TSqliteRows& operator=(const TSqliteRows&) = delete;

    int ColumnCount() const { return stmt_->ColumnCount(); }
    // The next row; false at the end. EDatabaseError with SQLite's message on failure.
    bool Step() { return stmt_->Step(); }
    // Held while a chunk of rows is read: each value is then taken with one call into SQLite.
    TSqliteDb::TLock Lock() const { return TSqliteDb::TLock(db_); }
    TSqliteStatement::TColumn Column(int column) const { return stmt_->Column(column); }
    // The column's value as the driver gives it: 64-bit integers, doubles, texts and bytes.
    QVariant Value(int column) const
    {
        const TSqliteStatement::TColumn value = stmt_->Column(column);
        switch (value.Type()) {
        case TSqliteType::Integer: return QVariant(qint64(value.Int()));
        case TSqliteType::Float: return QVariant(value.Double());
        case TSqliteType::Null: return QVariant();
        case TSqliteType::Blob: return QVariant(value.Blob());
        case TSqliteType::Text: break;
        }
        return QVariant(value.Text());
    }
    // The same value made in its place at the end of out, with no value between to move.
    void AppendValue(int column, std::vector<QVariant>& out) const
    {
        const TSqliteStatement::TColumn value = stmt_->Column(column);
        switch (value.Type()) {
        case TSqliteType::Integer: out.emplace_back(qint64(value.Int())); return;
        case TSqliteType::Float: out.emplace_back(value.Double()); return;
        case TSqliteType::Null: out.emplace_back(); return;
        case TSqliteType::Blob: out.emplace_back(value.Blob()); return;
        case TSqliteType::Text: break;
        }
        out.emplace_back(value.Text());
    }

private:
    explicit TSqliteRows(sqlite3* connection) { db_.Borrow(connection); }

    [[noreturn]] static void raise(const TSqliteFailure& failure) { throw EDatabaseError(failure.message); }

    // The values bound as the driver binds them (dates and times as ISO texts).
    void bind(const std::vector<QVariant>& binds)
    {
        for (size_t i = 0; i < binds.size(); ++i) {
            const QVariant& v = binds[i];
            const int at = int(i) + 1;
            if (isNullValue(v))
                stmt_->BindNull(at);
            else
                switch (v.typeId()) {
                case QMetaType::QByteArray: stmt_->BindBlob(at, v.toByteArray()); break;
                case QMetaType::Int:
                case QMetaType::Bool:
                case QMetaType::UInt:
                case QMetaType::LongLong: stmt_->Bind(at, int64_t(v.toLongLong())); break;
                case QMetaType::Double: stmt_->BindDouble(at, v.toDouble()); break;
                case QMetaType::QDateTime: stmt_->Bind(at, momentText(v.toDateTime())); break;
                case QMetaType::QTime: stmt_->Bind(at, v.toTime().toString(QStringLiteral("hh:mm:ss.zzz"))); break;
                default: stmt_->Bind(at, v.toString()); break;
                }
        }
    }

    // The driver's connection outlives the statement (members go in reverse order).
    TSqliteDb db_{raise};
    std::unique_ptr<TSqliteStatement> stmt_;
};

namespace {
// A column's value at the end of out: made in place by a reader that can, else moved there.
template <class Rows>
void appendValue(const Rows& rows, int column, std::vector<QVariant>& out)
{
    if constexpr (requires { rows.AppendValue(column, out); })
        rows.AppendValue(column, out);
    else
        out.push_back(rows.Value(column));
}
} // namespace

// PostgreSQL's rows lent to the cache: each value read from the result whenever it is asked
// for, by the slot the dataset gives.
class TSqlDataSet::TPgLentRows final : public TLentRows {
public:
    TPgLentRows(std::shared_ptr<const TPgRows> rows, std::vector<int> columnOfSlot)
        : rows_(std::move(rows)), columnOfSlot_(std::move(columnOfSlot))
    {}
    TCell Cell(size_t row, size_t slot) const override
    {
        TCell cell{{0}, 0, TCellKind::Null};
        TPgRows::TPlain p;
        // Only columns Plain reads are lent (ReadsPlainly).
        if (slot < columnOfSlot_.size() && columnOfSlot_[slot] >= 0 && rows_->PlainAt(int(row), columnOfSlot_[slot], p))
            SetPlain(cell, p);
        return cell;
    }
    // A value read where it lies as a cell; its text stays in the result.
    static void SetPlain(TCell& cell, const TPgRows::TPlain& p)
    {
        using K = TPgRows::TPlain::TKind;
        switch (p.Kind) {
        case K::Null: return;
        case K::Int: TFetchedRows::SetNumber(cell, TCellKind::Int, p.Int); return;
        case K::LongLong: TFetchedRows::SetNumber(cell, TCellKind::LongLong, p.Int); return;
        case K::ULongLong: TFetchedRows::SetNumber(cell, TCellKind::ULongLong, int64_t(p.UInt)); return;
        case K::Double: TFetchedRows::SetDouble(cell, p.Real); return;
        case K::Bool: TFetchedRows::SetNumber(cell, TCellKind::Bool, p.Int); return;
        case K::Text: TFetchedRows::SetBorrowedUtf8(cell, p.Text, uint32_t(p.Length)); return;
        }
    }

private:
    std::shared_ptr<const TPgRows> rows_;
    std::vector<int> columnOfSlot_;
};

void TSqlDataSet::InternalOpenRows(const std::vector<TFieldDef>& defs)
{
    described_.reset();
    checkConnection();
    const TLostConnectionScope lost(connection_);
    const TOpenFailureScope failure(*this);
    TTimeoutScope timeout(*this);
    std::vector<QVariant> binds;
    const QString sql = selectText(binds);
    connection_->refuseUnguarded(sql);
    if (connection_->DriverName == u"QSQLITE" && !ranCommand_)
        if (auto rows = TSqliteRows::Open(connection_->Database(), sql, binds)) {
            std::vector<TFieldType> types(size_t(rows->ColumnCount()), ftString);
            for (size_t i = 0; i < types.size() && i < defs.size(); ++i)
                types[i] = defs[i].DataType;
            cursor_.reset();
            pgCursor_.reset();
            sqliteCursor_ = std::move(rows);
            cursorTypes_ = std::move(types);
            cursorRows_ = 0;
            ++connection_->directOpenings_;
            return;
        }
    // PostgreSQL's whole result, as its driver would take it (see below), without the driver's
    // conversion of each value.
    if (connection_->DriverName == u"QPSQL" && !ranCommand_ && readsRows(sql) && readsDirectly(defs)) {
        const QSqlDatabase database = connection_->Database();
        std::unique_ptr<TPgRows> rows =
            TPgRows::Prepare(database.driver() ? database.driver()->handle() : QVariant(), sql, binds);
        if (rows) {
            // Counted whether the rows come or the server refuses them, not when the driver is
            // to run the statement after all.
            auto counted = qScopeGuard([this] { ++connection_->directOpenings_; });
            if (!rows->Run()) {
                counted.dismiss();
                rows.reset();
            }
        }
        if (rows) {
            std::vector<TFieldType> types(size_t(rows->ColumnCount()), ftString);
            for (size_t i = 0; i < types.size() && i < defs.size(); ++i) {
                types[i] = defs[i].DataType;
                if (types[i] == ftFMTBcd)
                    rows->ReadAsText(int(i));
            }
            cursor_.reset();
            sqliteCursor_.reset();
            pgCursor_ = std::move(rows);
            cursorTypes_ = std::move(types);
            cursorRows_ = 0;
            return;
        }
    }
    std::unique_ptr<QSqlQuery> q = std::move(ranCommand_);
    if (!q) {
        q = std::make_unique<QSqlQuery>(connection_->Database());
        // SQLite and ODBC step the statement as rows are asked for. PostgreSQL's driver would
        // lose a half-read stream to the next statement on the connection (a post, a lookup),
        // so it takes the whole result at once and converts values only as they are read.
        q->setForwardOnly(connection_->DriverName != u"QPSQL");
        readsExactDecimals(*q);
        execBound(*q, sql, binds);
    }
    const int n = q->record().count();
    std::vector<TFieldType> types(size_t(n), ftString);
    for (int i = 0; i < n && size_t(i) < defs.size(); ++i)
        types[size_t(i)] = defs[size_t(i)].DataType;
    sqliteCursor_.reset();
    pgCursor_.reset();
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
    if (rows.WantCells && (sqliteCursor_ || pgCursor_))
        rows.Cells.reserve(rows.Cells.size() + std::min<size_t>(count, 256) * width);
    else
        rows.Values.reserve(rows.Values.size() + std::min<size_t>(count, 256) * width);
    // A value as a cell: numbers and texts where the reader holds them, the rest as QVariants.
    const auto setCell = [](const auto& st, int c, TFetchedRows& out, TCell& cell) {
        if constexpr (std::is_same_v<std::decay_t<decltype(st)>, TSqliteRows>) {
            const TSqliteStatement::TColumn v = st.Column(c);
            switch (v.Type()) {
            case TSqliteType::Integer: out.SetNumber(cell, TCellKind::LongLong, v.Int()); return;
            case TSqliteType::Float: out.SetDouble(cell, v.Double()); return;
            case TSqliteType::Null: return;
            case TSqliteType::Blob: out.SetOther(cell, QVariant(v.Blob())); return;
            case TSqliteType::Text: break;
            }
            const char* text = v.Utf8();
            out.SetUtf8(cell, text, size_t(v.Bytes()));
        } else {
            TPgRows::TPlain p;
            if (st.Plain(c, p))
                TPgLentRows::SetPlain(cell, p);
            else
                out.SetOther(cell, st.Value(c));
        }
    };
    const auto nextRow = [&rows, width] {
        rows.Values.resize(rows.Values.size() + width);
        return rows.Values.data() + rows.Values.size() - width;
    };
    // The column of every slot, none for a slot no column fills.
    std::vector<int> columnOfSlot(width, -1);
    for (size_t c = 0; c < columns; ++c)
        if (columnSlots[c] >= 0 && size_t(columnSlots[c]) < slotCount)
            columnOfSlot[size_t(columnSlots[c])] = int(c);
    for (size_t c = columnSlots.size(); c < cursorTypes_.size(); ++c)
        columnOfSlot[slotCount + (c - columnSlots.size())] = int(c);
    // Each value is made in its place.
    const auto readDirect = [&](auto& st) {
        for (size_t got = 0; got < count; ++got) {
            if ((MaxRecords > 0 && cursorRows_ >= size_t(MaxRecords)) || !st.Step())
                return false;
            if (rows.WantCells) {
                TCell* cells = rows.AddRow(width);
                for (size_t slot = 0; slot < width; ++slot)
                    if (const int c = columnOfSlot[slot]; c < 0)
                        continue; // a slot no column fills stays null
                    else if (probes[size_t(c)])
                        rows.SetOther(cells[slot],
                                      normalize(st.Value(c), cursorTypes_[size_t(c)], probes[size_t(c)].get()));
                    else
                        setCell(st, c, rows, cells[slot]);
            } else
                for (const int c : columnOfSlot)
                    if (c < 0)
                        rows.Values.emplace_back();
                    else if (probes[size_t(c)])
                        rows.Values.push_back(normalize(st.Value(c), cursorTypes_[size_t(c)], probes[size_t(c)].get()));
                    else // null comes as an empty value already
                        appendValue(st, c, rows.Values);
            ++rows.Count;
            ++cursorRows_;
        }
        return true;
    };
    if (sqliteCursor_) {
        const TSqliteDb::TLock lock = sqliteCursor_->Lock();
        return readDirect(*sqliteCursor_);
    }
    if (pgCursor_ && rows.WantCells) {
        // Rows whose every value Plain reads are lent whole: each value is read where it lies
        // when it is asked for, so that a walk parses only what it reads.
        const bool lendable = std::all_of(columnOfSlot.begin(), columnOfSlot.end(), [&](int c) {
            return c < 0 || (!probes[size_t(c)] && pgCursor_->ReadsPlainly(c));
        });
        if (lendable) {
            rows.Lent = std::make_shared<TPgLentRows>(pgCursor_, columnOfSlot);
            rows.LentFirst = size_t(pgCursor_->Row() + 1);
            for (size_t got = 0; got < count; ++got) {
                if ((MaxRecords > 0 && cursorRows_ >= size_t(MaxRecords)) || !pgCursor_->Step())
                    return false;
                ++rows.Count;
                ++cursorRows_;
            }
            return true;
        }
        // Else cells read their texts where they lie in the result, which their block holds.
        rows.Lender = pgCursor_->Lender();
    }
    if (pgCursor_)
        return readDirect(*pgCursor_);
    if (!cursor_)
        return false;
    QSqlQuery& q = *cursor_;
    const TSqlDialect odbc = odbcDialect(connection_);
    const auto valueAt = [&](size_t c) { return readValue(q, int(c), cursorTypes_[c], odbc, probes[c].get()); };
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
                values[size_t(columnSlots[c])] = valueAt(c);
        for (size_t c = columnSlots.size(); c < cursorTypes_.size(); ++c)
            values[slotCount + (c - columnSlots.size())] = valueAt(c);
        ++rows.Count;
        ++cursorRows_;
    }
    return true;
}

void TSqlDataSet::InternalCloseRows()
{
    // A statement left open would keep SQLite's read lock.
    sqliteCursor_.reset();
    pgCursor_.reset();
    cursor_.reset();
    ranCommand_.reset();
    cursorTypes_.clear();
}
