/*
 * Turns saved dataset settings (tables, queries, stored procedures, remote sets) into live
 * datasets and lets a property page edit and store them. Creation goes through the DatasetClass
 * functor, which makes the dataset on the database's connection. SetupDataset then copies the
 * settings into it, base class first, because derived steps overwrite or add to what the base set.
 * Parameters are matched by name throughout, and a procedure's own list is fetched again from the
 * server whenever its dataset is set up. The Settings tables tie members to property rows, and the
 * class records at the end describe the item types and how to create them.
 */
#include "DsEngines.h"

#include "Application.h"

#include "DbEngineAuto.h"
#include "DbEngines.h"
#include "DbEnginesSettings.h"
#include "DesktopTables.h"
#include "PrpStrms.h"
#include "PrpTrees.h"
#include "SqlDb.h"
#include "StrmUtls.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QScopeGuard>
#include <array>
#include <cmath>

namespace {
const QString SParamGroup = QStringLiteral("Параметр %1 %2");
const QString SUnknownType = QStringLiteral("Неизвестный");
const QString SNoDesktopExclusive = QStringLiteral("Монопольный доступ к таблицам dBASE и Paradox не поддерживается");
const QString SNoFileCommands = QStringLiteral("Команды, сохраненные в файлах, не поддерживаются");
const QString SNoProcedures = QStringLiteral("Хранимые процедуры этой базой данных не поддерживаются");
const QString SNoTableName = QStringLiteral("Не задано имя таблицы");
const QString SNoProcedureName = QStringLiteral("Не задано имя процедуры");
const QString SBadParamCount = QStringLiteral("Неверное число параметров (%1)");
const QString SIntRange = QStringLiteral("Значение %1 вне диапазона от -32768 до 32767");
const QString SParamNameRow = QStringLiteral("Имя");
const QString SParamTypeRow = QStringLiteral("Тип данных");
const QString SParamValueRow = QStringLiteral("Значение");
const QString SBDEGroup = QStringLiteral("BDE");
const QString SAutoRefreshRow = QStringLiteral("Автоматическое обновление");
const QString SCachedUpdatesRow = QStringLiteral("Кэширование при редактировании");
const QString STableGroup = QStringLiteral("Таблица");
const QString STableNameRow = QStringLiteral("Имя таблицы");
const QString SExclusiveRow = QStringLiteral("Монопольный доступ");
const QString SReadOnlyRow = QStringLiteral("Запрет на запись");
const QString SBDEQueryGroup = QStringLiteral("Запрос SQL");
const QString SADOQueryGroup = QStringLiteral("Запрос");
const QString SQueryTextRow = QStringLiteral("Текст запроса");
const QString SRequestLiveRow = QStringLiteral("Желательно редактирование");
const QString SProcGroup = QStringLiteral("Хранимая процедура");
const QString SProcNameRow = QStringLiteral("Имя процедуры");
const QString SADODatasetGroup = QStringLiteral("Набор данных");
const QString SCacheSizeRow = QStringLiteral("Размер кэша");
const QString SClientCursorRow = QStringLiteral("Клиентский курсор");
const QString SLockTypeRow = QStringLiteral("Тип блокировки");
const QString SMaxRecordsRow = QStringLiteral("Максимальное число записей");
const QString SCommandGroup = QStringLiteral("Команда");
const QString SCommandTextRow = QStringLiteral("Текст команды");
const QString SCommandTypeRow = QStringLiteral("Тип команды");
const QString SCommandTimeoutRow = QStringLiteral("Таймаут выполнения");
const QString STableDirectRow = QStringLiteral("Прямой доступ");
const QString SClientGroup = QStringLiteral("Клиентский набор");
const QString SProviderRow = QStringLiteral("Провайдер");
const QString SClientCommandRow = QStringLiteral("Команда");
// The position in this list is the LockType value. Setup acts on two of them: 1 makes the dataset
// read-only, 2 locks rows on edit where a table is opened.
const QStringList SLockTypes = {QStringLiteral("Не задано"), QStringLiteral("Только чтение"),
                                QStringLiteral("Пессимистичный"), QStringLiteral("Оптимистичный"),
                                QStringLiteral("Оптимистичный пакетный")};
// The position is the CommandType value that TLinkedADODataset::SetupDataset switches on: 2 and 5
// open a table, 3 calls a procedure, 4 is refused, and the rest are run as SQL text.
const QStringList SCommandTypes = {QStringLiteral("Неопределен"), QStringLiteral("Текст"),
                                   QStringLiteral("Таблица"),     QStringLiteral("Хранимая процедура"),
                                   QStringLiteral("Файл"),        QStringLiteral("Таблица напрямую")};

// Indexed by the DataType code of a parameter, so the order is fixed: fieldTypeOfSqlType,
// SetParamValueByType and stored documents all use these positions, such as 3 for a 32-bit
// integer. A new name can only go at the end, and the array size must grow with it, as a missing
// initializer would leave a null pointer.
const std::array<const char16_t*, 30> typeNames = {u"Неизвестный",
                                                   u"Строка",
                                                   u"16-битовое целое",
                                                   u"32-битовое целое",
                                                   u"16-битовое беззнаковое целое",
                                                   u"Логическое",
                                                   u"Вещественное",
                                                   u"Денежное",
                                                   u"BCD",
                                                   u"Дата",
                                                   u"Время",
                                                   u"Дата-время",
                                                   u"Фиксированное двоичное",
                                                   u"Переменное двоичное",
                                                   u"Автоинкремент",
                                                   u"Двоичное",
                                                   u"Текстовое",
                                                   u"График",
                                                   u"Форматированное текстовое",
                                                   u"Paradox Ole",
                                                   u"DBase Ole",
                                                   u"Типизированное двоичное",
                                                   u"Курсор",
                                                   u"Фиксированное символьное",
                                                   u"Строка в UniCode",
                                                   u"64-битовое целое",
                                                   u"Абстрактное",
                                                   u"Массив",
                                                   u"Ссылка",
                                                   u"Набор данных"};

// Upper bound of stored parameters: a larger count is damage.
constexpr int32_t MaxStoredParams = 65536;

// Returns a connection that is never null: a missing database, or a connection that is not an SQL
// one, raises an error. The text names the kind of the remote connection, or falls back to Rds
// when there is none to ask.
TSqlConnection* sqlConnectionOf(TLinkedDatabase* db)
{
    auto* c = db ? dynamic_cast<TSqlConnection*>(db->Connection()) : nullptr;
    if (!c) {
        auto* remote = db ? dynamic_cast<TRemoteConnection*>(db->Connection()) : nullptr;
        throw EDatabaseError(RemoteConnectionUnavailableText(remote ? remote->Kind() : TRemoteKind::Rds));
    }
    return c;
}

// Values of stored parameters go to the instance by name, never by position.
void bindByName(TSqlDataSet& ds, const TLinkedParams& params)
{
    // The dataset's SQL must be set before this runs, because the names are looked up in
    // ds.Params. A stored parameter that the text does not mention is skipped.
    for (const TLinkedParam& p : params.Items)
        if (TParam* target = ds.Params.FindParam(p.Name))
            target->Value = ParamValueToQVariant(p.Value);
}

// Gives one untyped input parameter for each distinct name, in order of first appearance. Names x,
// Y, X give two entries, x and Y, since case is ignored and the first spelling stays.
std::vector<TLinkedParam> paramsOfSql(const QString& sql)
{
    std::vector<TLinkedParam> out;
    for (const QString& name : ParseSqlParams(sql).Names) {
        bool seen = false;
        for (const TLinkedParam& p : out)
            seen = seen || p.Name.compare(name, Qt::CaseInsensitive) == 0;
        if (!seen)
            out.push_back({name, 0, ptInput, TVariant()});
    }
    return out;
}

// Keeps the values of parameters whose names stay.
void replaceParams(TLinkedParams& params, std::vector<TLinkedParam> fresh) { params.Items = std::move(fresh); }

// Maps the type names of information_schema to positions in typeNames, ignoring case. An unlisted
// type gives 0, the unknown type, whose value the property page shows but does not let the user
// edit.
int32_t fieldTypeOfSqlType(const QString& type)
{
    const QString t = type.toLower();
    if (t == QLatin1String("integer"))
        return 3;
    if (t == QLatin1String("smallint"))
        return 2;
    if (t == QLatin1String("bigint"))
        return 25;
    if (t == QLatin1String("boolean"))
        return 5;
    if (t == QLatin1String("numeric"))
        return 8;
    if (t == QLatin1String("double precision") || t == QLatin1String("real"))
        return 6;
    if (t == QLatin1String("date"))
        return 9;
    // The space after "time" matters: "time without time zone" matches here, while "timestamp
    // without time zone" does not and falls to the next test.
    if (t.startsWith(QLatin1String("time ")) || t == QLatin1String("time"))
        return 10;
    if (t.startsWith(QLatin1String("timestamp")))
        return 11;
    if (t == QLatin1String("bytea"))
        return 15;
    // A substring test, so "character varying" and "character" both count as strings.
    if (t.contains(QLatin1String("char")) || t == QLatin1String("text"))
        return 1;
    return 0;
}

// Makes the names p0, p1 and so on. ProcedureCallText writes them into the call and setupProcedure
// looks them up again, so both must number the same parameters in the same order.
QString inputPlaceholder(int i) { return QStringLiteral("p%1").arg(i); }

// Sets up an instance that calls a procedure: stored values go to the server's parameters by name.
void setupProcedure(TSqlDataSet& ds, TSqlConnection& conn, const QString& procedureName, const TLinkedParams& stored)
{
    if (procedureName.trimmed().isEmpty())
        throw EDatabaseError(SNoProcedureName);
    // The server's list decides which parameters exist, in what order and direction; the stored
    // list only lends values to it. This call also raises an error on a database without procedure
    // support, before any text is built.
    std::vector<TLinkedParam> server = FetchProcedureParams(conn, procedureName);
    for (TLinkedParam& p : server) {
        // ProcedureCallText gives an unknown direction a placeholder, but the binding loop below
        // counts only the two input kinds. Making it an input keeps the two numberings equal.
        if (p.ParamType == ptUnknown)
            p.ParamType = ptInput;
        // An unnamed server parameter takes no stored value, as an empty name would match
        // unrelated entries.
        for (const TLinkedParam& s : stored.Items)
            if (!p.Name.isEmpty() && s.Name.compare(p.Name, Qt::CaseInsensitive) == 0)
                p.Value = s.Value;
    }
    // The text goes in before the values, since the placeholders are then looked up in ds.Params.
    ds.SetSQL(ProcedureCallText(conn, procedureName, server));
    // Counts only parameters that have a placeholder. With a as input, b as output and c as
    // input/output, a is bound to p0 and c to p1, while b is passed over without using up a
    // number.
    int i = 0;
    for (const TLinkedParam& p : server)
        if (p.ParamType == ptInput || p.ParamType == ptInputOutput)
            if (TParam* target = ds.Params.FindParam(inputPlaceholder(i++)))
                target->Value = ParamValueToQVariant(p.Value);
    // The rows come from a call and not from a table that could be written back to.
    ds.ReadOnly = true;
}

// Drops a version suffix: "Orders;1" becomes "Orders". A name without a semicolon, or one that
// starts with it, is returned whole, so the cut never yields an empty name from a filled one.
QString cutVersion(const QString& name)
{
    const int semi = int(name.indexOf(u';'));
    return semi > 0 ? name.left(semi) : name;
}

// Only SQL datasets have an index list here. For another kind, such as a TDesktopTable, the
// caller's list is left as it was.
void indexNamesOf(TDataSet* dataSet, QStringList& list)
{
    if (auto* ds = dynamic_cast<TSqlDataSet*>(dataSet))
        list = ds->IndexNames();
}

// Takes the given text as field names to sort by, never as an index name. A dataset that is not an
// SQL one is left alone.
void orderByFields(TDataSet* dataSet, const QString& fields)
{
    if (auto* ds = dynamic_cast<TSqlDataSet*>(dataSet))
        ds->SetIndexFieldNames(fields);
}

// The first id of a row is its kind; parameter rows carry the parameter's index in the second,
// which PropertyChanged reads.
bool isRow(const TProperty& row, TEngineRow kind) { return row.Ids[0] == EngineRowId(kind); }

// A stored value as a row shows it: empty values as zero or empty text.
template <class F>
auto shown(const TVariant& v, F convert, decltype(convert(v)) fallback)
{
    // The fallback has the return type of convert, so the row gets the same type whichever way
    // this ends.
    if (v.IsEmpty() || v.IsNull())
        return fallback;
    try {
        return convert(v);
    } catch (const std::exception&) {
        // A stored value of another type shows the row's default instead.
        return fallback;
    }
}

// Fills a record without a Create function, which is what the two classes that only serve as bases
// need. The parent is kept by address, so it must be a record that lives as long as the program.
TLinkedDatabaseItemClass itemClass(const char* name, const TLinkedDatabaseItemClass* parent, int image,
                                   const QString& caption, bool hasSql, int filterLevel, bool indexes)
{
    TLinkedDatabaseItemClass c;
    c.ClassName = QString::fromLatin1(name);
    c.Parent = parent;
    c.ImageIndex = image;
    c.Caption = caption;
    c.HasSQL = hasSql;
    c.FilterLevel = filterLevel;
    c.SupportsIndexes = indexes;
    c.CreateTwin = GetEngineItemTwin;
    return c;
}

template <class T>
TLinkedDatabaseItemClass concreteClass(const char* name, const TLinkedDatabaseItemClass* parent, int image,
                                       const QString& caption, bool hasSql, int filterLevel, bool indexes)
{
    TLinkedDatabaseItemClass c = itemClass(name, parent, image, caption, hasSql, filterLevel, indexes);
    // Adds the factory for a class that can be created. T needs a constructor taking database and
    // folder, and the caller receives a bare pointer from new. The lambda captures nothing, so the
    // record holds no state of its own.
    c.Create = [](TLinkedDatabase* db, TLinkedDatabaseFolder* f) -> TLinkedDatabaseItem* { return new T(db, f); };
    return c;
}

// The table or procedure names of the dataset's database, asked of the database it has when
// the page is filled.
template <class Db, class T>
std::function<std::function<QStringList()>(T&)> namesOf(QStringList (*names)(Db&))
{
    // Works in two stages: the outer function finds the database of the item, the inner one runs
    // the query each time the list is wanted. The inner one holds a bare database pointer, so it
    // must not be kept beyond the life of that database. A database of another class gives an
    // empty list.
    return [names](T& item) {
        auto* db = dynamic_cast<Db*>(item.Database());
        return std::function<QStringList()>([db, names] { return db ? names(*db) : QStringList(); });
    };
}

} // namespace

// --- Parameters --------------------------------------------------------------------------------

QString ParamDataTypeName(int code)
{
    // Codes can come from a stored document and hold any integer, so both ends are checked: -1 and
    // 30 both give the unknown name.
    if (code < 0 || code >= int(typeNames.size()))
        return SUnknownType;
    return QString::fromUtf16(typeNames[size_t(code)]);
}

// An unknown direction gives empty text, so the group caption simply lacks it.
QString ParamDirectionName(int code)
{
    switch (code) {
    case ptInput: return QStringLiteral("входной");
    case ptOutput: return QStringLiteral("выходной");
    case ptInputOutput: return QStringLiteral("входной/выходной");
    case ptResult: return QStringLiteral("результат");
    default: return QString();
    }
}

// Converts a stored value for binding; empty and null both become an invalid QVariant. The order
// of the tests matters: Boolean and date come first so that they keep their kind, whatever the
// number tests below would accept, and text is the last resort.
QVariant ParamValueToQVariant(const TVariant& v)
{
    if (v.IsNull() || v.IsEmpty())
        return QVariant();
    const TVarType t = v.VarType();
    if (t == varBoolean)
        return QVariant(v.ToBoolean());
    if (t == varDate) {
        // A date is a count of days from 30 December 1899, with the time as a fraction: 1.5 gives
        // 129600000 ms, noon on 31 December 1899. UTC keeps daylight saving shifts out of the sum,
        // and rounding keeps binary fractions from losing a millisecond.
        const double days = v.ToDouble();
        const QDateTime base(QDate(1899, 12, 30), QTime(0, 0), Qt::UTC);
        return QVariant(base.addMSecs(qint64(std::llround(days * 86400000.0))));
    }
    // Whole numbers go through as 64-bit integers so that large ones keep all their digits, which
    // a double would not hold beyond 2 to the power 53.
    if (v.IsOrdinal())
        return QVariant(qint64(v.ToInt64()));
    if (v.IsNumeric())
        return QVariant(v.ToDouble());
    if (t == (varArray | varByte))
        return QVariant(v.ToByteArray());
    return QVariant(v.ToString());
}

// Converts the value to the form its DataType calls for. Conversion comes before the assignment,
// so a failed one leaves the old value in place. Types without a case here return false and are
// left untouched; the codes match the editable rows that FillProperties makes.
bool SetParamValueByType(TLinkedParam& p, const TVariant& value)
{
    switch (p.DataType) {
    case 1: p.Value = TVariant(value.ToString()); return true;
    case 2: {
        const int32_t i = value.ToInteger();
        // Checked before the narrowing cast, which would otherwise turn 40000 into -25536 without
        // a word.
        if (i < -32768 || i > 32767)
            throw EConvertError(SIntRange.arg(i));
        p.Value = TVariant::FromSmallint(int16_t(i));
        return true;
    }
    case 3: p.Value = TVariant(value.ToInteger()); return true;
    case 5: p.Value = TVariant(value.ToBoolean()); return true;
    case 6: p.Value = TVariant(value.ToDouble()); return true;
    case 8: p.Value = TVariant::FromCurrency(value.ToDouble()); return true;
    case 11: p.Value = TVariant::FromDate(value.ToDouble()); return true;
    default: return false;
    }
}

// Ignores case and returns the first match, or null. The pointer leads into the Items vector, so
// it must not be used after an entry is added or the list is replaced.
TLinkedParam* TLinkedParams::Find(const QString& name)
{
    for (TLinkedParam& p : Items)
        if (p.Name.compare(name, Qt::CaseInsensitive) == 0)
            return &p;
    return nullptr;
}

QString TLinkedParams::GroupCaption(int index) const
{
    // The index shown counts from 0, so the first input parameter reads "Параметр 0 входной". With
    // NoDirection set, or an index outside the list, the direction part is empty.
    const QString dir =
        NoDirection || index < 0 || index >= Count() ? QString() : ParamDirectionName(Items[size_t(index)].ParamType);
    return SParamGroup.arg(index).arg(dir);
}

// Builds one group per parameter with name, type and value rows. Each row carries its kind and the
// parameter's index as ids, and PropertyChanged finds the parameter again by them, so the rows
// must be rebuilt when the list changes.
void TLinkedParams::FillProperties(TProperties& properties)
{
    QStringList typeList;
    // The combo box works with positions, so the names are listed in code order and the chosen
    // position is the DataType itself.
    for (int i = 0; i < ParamDataTypeCount; ++i)
        typeList << ParamDataTypeName(i);
    for (int i = 0; i < Count(); ++i) {
        const TLinkedParam& p = Items[size_t(i)];
        TProperties& rows = *properties.AddGroup(GroupCaption(i), {EngineRowId(erParamGroup), i})->Properties();
        rows.AddText(SParamNameRow, p.Name, {EngineRowId(erParamName), i})->SetReadOnly(true);
        rows.AddIntCombo(SParamTypeRow, p.DataType, typeList, {EngineRowId(erParamDataType), i});
        const TIds value{EngineRowId(erParamValue), i};
        // The type decides which editor the value gets. PropertyChanged reads the row back by the
        // same codes, so a case added here needs its partner there and in SetParamValueByType.
        switch (p.DataType) {
        case 1:
            rows.AddText(SParamValueRow,
                         shown(
                             p.Value, [](const TVariant& v) { return v.ToString(); }, QString()),
                         value);
            break;
        case 2:
            // The editor has the same limits that SetParamValueByType enforces for a 16-bit
            // integer.
            rows.AddIntegerRange(SParamValueRow,
                                 shown(
                                     p.Value, [](const TVariant& v) { return v.ToInteger(); }, 0),
                                 PropertyIntegerRange(-32768, 32767, 1), value);
            break;
        case 3:
            rows.AddInteger(SParamValueRow,
                            shown(
                                p.Value, [](const TVariant& v) { return v.ToInteger(); }, 0),
                            value);
            break;
        case 5:
            rows.AddBoolean(SParamValueRow,
                            shown(
                                p.Value, [](const TVariant& v) { return v.ToBoolean(); }, false),
                            value);
            break;
        case 6:
        case 8:
            rows.AddDouble(SParamValueRow,
                           shown(
                               p.Value, [](const TVariant& v) { return v.ToDouble(); }, 0.0),
                           value);
            break;
        case 11:
            // The editor works on the day count as a double, which PropertyChanged turns into a
            // date value again.
            rows.AddDateTime(SParamValueRow,
                             shown(
                                 p.Value, [](const TVariant& v) { return v.ToDouble(); }, 0.0),
                             value);
            break;
        default:
            // Types without an editor show their value as text and lock the row, so the stored
            // value stays as it is.
            rows.AddText(SParamValueRow,
                         shown(
                             p.Value, [](const TVariant& v) { return v.ToString(); }, QString()),
                         value)
                ->SetReadOnly(true);
            break;
        }
    }
}

// Returns true when the row belongs to this list, even if no value was written, and false so that
// the caller can try other owners. An index outside the list is refused.
bool TLinkedParams::PropertyChanged(TProperty& row)
{
    const int index = row.Ids[1];
    const bool typeRow = isRow(row, erParamDataType), valueRow = isRow(row, erParamValue);
    if ((!typeRow && !valueRow) || index < 0 || index >= Count())
        return false;
    TLinkedParam& p = Items[size_t(index)];
    if (typeRow) {
        // Only the code changes; the value keeps its old form until it is edited. If it does not
        // convert to the new type, the row shows the default through the helper above.
        p.DataType = row.AsInteger();
        return true;
    }
    // Each case reads the row in the form its editor holds. SetParamValueByType may still raise an
    // error, in which case the parameter keeps its former value.
    switch (p.DataType) {
    case 1: SetParamValueByType(p, TVariant(row.AsString())); break;
    case 2:
    case 3: SetParamValueByType(p, TVariant(row.AsInteger())); break;
    case 5: SetParamValueByType(p, TVariant(row.AsBoolean())); break;
    case 6:
    case 8: SetParamValueByType(p, TVariant(row.AsFloat())); break;
    case 11: SetParamValueByType(p, TVariant::FromDate(row.AsFloat())); break;
    default: break;
    }
    return true;
}

// An empty list writes nothing, not even its directory. Otherwise the count is followed by one
// subdirectory per parameter, numbered from 0, such as Params with Param_0 and Param_1 inside.
void TLinkedParams::WriteProperties(TPropertyStream& s) const
{
    if (Count() == 0)
        return;
    // ReadProperties builds the same names from AdoForm; changing one side alone would make stored
    // parameters unreadable.
    const QString dir = AdoForm ? QStringLiteral("Parameters") : QStringLiteral("Params");
    const QString sub = AdoForm ? QStringLiteral("Parameter_") : QStringLiteral("Param_");
    InPropertyDirectory(s, dir, true, [&] {
        s.WriteInteger(QStringLiteral("Count"), Count(), 0);
        for (int i = 0; i < Count(); ++i) {
            const TLinkedParam& p = Items[size_t(i)];
            InPropertyDirectory(s, sub + QString::number(i), true, [&] {
                s.WriteString(QStringLiteral("Name"), p.Name, QString());
                s.WriteInteger(QStringLiteral("DataType"), p.DataType, 0);
                // The AdoForm layout has no direction, and both readers fill in input for it.
                if (!AdoForm)
                    s.WriteInteger(QStringLiteral("ParamType"), p.ParamType, 0);
                s.WriteVariant(QStringLiteral("Value"), p.Value);
            });
        }
    });
}

// Merges the stored entries into the list instead of replacing it: a known name is updated in
// place, a new one is added at the end, and entries the stream does not mention stay.
void TLinkedParams::ReadProperties(TPropertyStream& s)
{
    if (!HasList)
        return;
    const QString dir = AdoForm ? QStringLiteral("Parameters") : QStringLiteral("Params");
    const QString sub = AdoForm ? QStringLiteral("Parameter_") : QStringLiteral("Param_");
    InPropertyDirectory(s, dir, false, [&] {
        // The limit keeps a damaged count from driving a huge loop. A negative count passes the
        // limit but runs the loop zero times.
        const int32_t count = std::min(s.ReadInteger(QStringLiteral("Count"), 0), MaxStoredParams);
        for (int32_t i = 0; i < count; ++i)
            InPropertyDirectory(s, sub + QString::number(i), false, [&] {
                const QString name = s.ReadString(QStringLiteral("Name"), QString());
                const int32_t type = s.ReadInteger(QStringLiteral("DataType"), 0);
                TLinkedParam* p = Find(name);
                if (!p) {
                    const int32_t direction =
                        AdoForm ? int32_t(ptInput) : s.ReadInteger(QStringLiteral("ParamType"), 0);
                    Items.push_back({name, type, direction, TVariant()});
                    // The pointer is taken after the insertion, because adding an entry can move
                    // the whole array.
                    p = &Items.back();
                } else {
                    p->DataType = type;
                    // Here the present direction is the default, so a stream without one does not
                    // reset it.
                    if (!AdoForm)
                        p->ParamType = s.ReadInteger(QStringLiteral("ParamType"), p->ParamType);
                }
                s.ReadVariant(QStringLiteral("Value"), p->Value);
            });
    });
}

void TLinkedParams::ReadOldStream(TStream& stream)
{
    // The version comes ahead of the HasList test, so it is checked for an item without a list as
    // well.
    CheckStreamVersion(stream, 1, QStringLiteral("TLinkedParams"));
    if (!HasList)
        return;
    // With 10 bytes left in the stream, for example, a count of 11 is refused before any entry is
    // read.
    const int32_t count = ReadStreamInteger(stream);
    // Every entry takes at least a few bytes: a larger count cannot be real.
    if (count < 0 || count > MaxStoredParams || count > stream.Size() - stream.Position())
        RaiseStreamReadError(&stream, SBadParamCount.arg(count));
    for (int32_t i = 0; i < count; ++i) {
        // The order of these reads is the stream format, and the direction is present only outside
        // the AdoForm layout. The whole entry is read before the name is looked up, so the stream
        // stands at the next entry whichever branch follows.
        const QString name = ReadStreamString(stream);
        const int32_t type = ReadStreamInteger(stream);
        const int32_t direction = AdoForm ? int32_t(ptInput) : ReadStreamInteger(stream);
        const TVariant value = ReadStreamVariant(stream);
        TLinkedParam* p = Find(name);
        if (!p) {
            Items.push_back({name, type, direction, value});
            continue;
        }
        p->DataType = type;
        if (!AdoForm)
            p->ParamType = direction;
        p->Value = value;
    }
}

// Reads a routine's parameters from the PostgreSQL catalogue, without values. Another dialect
// raises an error, but a query that fails returns an empty list, which looks the same to the
// caller as a routine without parameters.
std::vector<TLinkedParam> FetchProcedureParams(TSqlConnection& connection, const QString& procedureName)
{
    const QSqlDatabase db = connection.Database();
    if (connection.Dialect() != TSqlDialect::PostgreSQL)
        throw EDatabaseError(SNoProcedures);
    // Splits at the first dot: "sales.total" gives schema "sales" and name "total". Without a dot
    // the schema is empty, and the query then uses the current schema.
    const int dot = int(procedureName.indexOf(u'.'));
    const QString schema = dot < 0 ? QString() : procedureName.left(dot);
    const QString name = dot < 0 ? procedureName : procedureName.mid(dot + 1);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The first overload of the name; its parameters in order.
    q.prepare(QStringLiteral(
        "SELECT p.parameter_name, p.data_type, p.parameter_mode FROM information_schema.parameters p WHERE "
        "p.specific_name = (SELECT r.specific_name FROM information_schema.routines r WHERE r.routine_name = ? "
        "AND r.routine_schema = COALESCE(NULLIF(?, ''), current_schema()) ORDER BY r.specific_name LIMIT 1) "
        "ORDER BY p.ordinal_position"));
    // The placeholders are positional, so the name must be bound before the schema, in the order
    // they stand in the query.
    q.addBindValue(name);
    q.addBindValue(schema);
    std::vector<TLinkedParam> out;
    if (!q.exec())
        return out;
    while (q.next()) {
        // Any mode other than OUT and INOUT counts as input. An unnamed parameter comes back as
        // null and becomes an empty name, which setupProcedure does not match against stored
        // values.
        const QString mode = q.value(2).toString().toUpper();
        const int32_t type = mode == QLatin1String("OUT")     ? ptOutput
                             : mode == QLatin1String("INOUT") ? ptInputOutput
                                                              : ptInput;
        out.push_back({q.value(0).toString(), fieldTypeOfSqlType(q.value(1).toString()), type, TVariant()});
    }
    return out;
}

// A PostgreSQL procedure (not a function): run by CALL, on every driver.
bool isServerProcedure(TSqlConnection& connection, const QString& procedureName)
{
    // A failed query also ends in false here, so the routine is then called as a function. The
    // name is split in the same way as in FetchProcedureParams, so that both look at the same
    // schema.
    if (connection.Dialect() != TSqlDialect::PostgreSQL)
        return false;
    const int dot = int(procedureName.indexOf(u'.'));
    QSqlQuery q(connection.Database());
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT 1 FROM information_schema.routines WHERE routine_name = ? AND "
                                  "routine_schema = COALESCE(NULLIF(?, ''), current_schema()) AND "
                                  "routine_type = 'PROCEDURE'")))
        return false;
    q.addBindValue(dot < 0 ? procedureName : procedureName.mid(dot + 1));
    q.addBindValue(dot < 0 ? QString() : procedureName.left(dot));
    return q.exec() && q.next();
}

// Builds the call with placeholders numbered over the input kinds only. For a as input, b as
// output and c as input/output, a procedure gets (:p0, NULL, :p1), while a function gets (:p0,
// :p1), since PostgreSQL does not take a function's output parameters as arguments.
QString ProcedureCallText(TSqlConnection& connection, const QString& procedureName,
                          const std::vector<TLinkedParam>& params)
{
    const bool procedure = isServerProcedure(connection, procedureName);
    QStringList args;
    int i = 0;
    for (const TLinkedParam& p : params)
        if (p.ParamType == ptInput || p.ParamType == ptInputOutput || p.ParamType == ptUnknown)
            args << u':' + inputPlaceholder(i++);
        else if (procedure && p.ParamType == ptOutput)
            args << QStringLiteral("NULL"); // a procedure's output parameters take a placeholder too
    const QString call =
        connection.QuoteIdentifier(procedureName, true) + u'(' + args.join(QStringLiteral(", ")) + u')';
    // Tested ahead of the driver, so a procedure is run by CALL over ODBC too.
    if (procedure)
        return QStringLiteral("CALL ") + call;
    // ODBC drivers translate their call escape into the server's own call.
    if (connection.DriverName == u"QODBC")
        return QStringLiteral("{call ") + call + u'}';
    // A function in the FROM clause gives rows whether it returns a set or a single value, so the
    // dataset can read either.
    return QStringLiteral("SELECT * FROM ") + call;
}

// --- Alias-style datasets ----------------------------------------------------------------------

TLinkedBDEDataset::TLinkedBDEDataset(TLinkedDatabase* database, TLinkedDatabaseFolder* folder,
                                     const TLinkedDatabaseItemClass& cls)
    : TEngineSettingsOf(database, folder, cls)
{
    // The functor captures this item, so it must not be called after the item is gone. The
    // connection is looked up only when an instance is made, not while the item is being built.
    DatasetClass = [this](TComponent* owner) -> TDataSet* { return NewInstance(owner); };
}

TSqlConnection* TLinkedBDEDataset::SqlConnection() const { return sqlConnectionOf(Database()); }

// Raises an error if the database has no SQL connection. The instance belongs to the owner passed
// in, if there is one.
TSqlDataSet* TLinkedBDEDataset::NewInstance(TComponent* owner) const
{
    auto* ds = new TSqlDataSet(owner);
    ds->SetConnection(SqlConnection());
    return ds;
}

void TLinkedBDEDataset::SetupDataset(TDataSet* dataSet)
{
    TLinkedDataset::SetupDataset(dataSet);
    // The cast relies on the caller: only TSqlDataSet instances may come here, and TLinkedBDETable
    // turns desktop tables aside first. The two handlers set below capture nothing and use the
    // dataset they are handed, so they do not depend on this item staying alive.
    auto* ds = static_cast<TSqlDataSet*>(dataSet);
    ds->CachedUpdates = CachedUpdates;
    // Values the server gives a posted row (keys, defaults, triggers) are read back; held
    // changes are read back when they are applied.
    if (AutoRefresh && !CachedUpdates)
        ds->AfterPost = [](TDataSet* d) { d->Refresh(); };
    // What the user typed is never dropped by closing: held changes are applied first. A failed
    // apply keeps the dataset open with its changes; when the dataset is being freed, it cannot
    // stay, and the failure is shown instead.
    if (CachedUpdates)
        ds->BeforeClose = [](TDataSet* d) {
            auto* held = static_cast<TSqlDataSet*>(d);
            // Without held changes the dataset closes at once and the server is not contacted.
            if (!held->UpdatesPending())
                return;
            if (!held->IsDestroying()) {
                held->ApplyUpdates();
                return;
            }
            try {
                held->ApplyUpdates();
            } catch (...) {
                Application::HandleException(std::current_exception());
            }
        };
}

TLinkedBDETable::TLinkedBDETable(TLinkedDatabase* database, TLinkedDatabaseFolder* folder)
    : TEngineSettingsOf(database, folder, LinkedBDETableClass())
{
    // dBASE and Paradox files have datasets of their own.
    DatasetClass = [this](TComponent* owner) -> TDataSet* {
        // This functor replaces the one set by the base constructor. A desktop dataset is chosen
        // when either the table name or the alias says so. The connection is asked for first, so a
        // database without an SQL connection raises an error even for a file name.
        auto* alias = dynamic_cast<TAliasDatabase*>(SqlConnection());
        if (IsDesktopTableName(TableName) || (alias && alias->IsDesktop()))
            return new TDesktopTable(owner);
        return NewInstance(owner);
    };
}

void TLinkedBDETable::SetupDataset(TDataSet* dataSet)
{
    if (TableName.trimmed().isEmpty())
        throw EDatabaseError(SNoTableName);
    // A desktop table skips TLinkedBDEDataset::SetupDataset, which would cast it to TSqlDataSet,
    // and calls the common base directly.
    if (auto* desktop = dynamic_cast<TDesktopTable*>(dataSet)) {
        TLinkedDataset::SetupDataset(dataSet);
        // Exclusive access is refused outright, so the user is not left believing that the file is
        // held.
        if (Exclusive)
            throw EDatabaseError(SNoDesktopExclusive);
        auto* alias = dynamic_cast<TAliasDatabase*>(SqlConnection());
        // An alias turns the table name into a path; without one the name itself is used as the
        // file name.
        desktop->FileName = alias ? alias->DesktopTablePath(TableName) : TableName;
        desktop->ReadOnly = ReadOnly;
        return;
    }
    TLinkedBDEDataset::SetupDataset(dataSet);
    auto* ds = static_cast<TSqlDataSet*>(dataSet);
    ds->TableName = TableName;
    ds->ReadOnly = ReadOnly;
    ds->Exclusive = Exclusive;
}

void TLinkedBDETable::GetIndexNames(TDataSet* dataSet, QStringList& list) { indexNamesOf(dataSet, list); }

void TLinkedBDETable::SetIndex(TDataSet* dataSet, const QString& name)
{
    // Desktop tables have no index choice here, so the request is passed over without an error.
    auto* ds = dynamic_cast<TSqlDataSet*>(dataSet);
    if (!ds)
        return;
    // Field names first; a name no field has is taken as an index name.
    try {
        // The second attempt depends on SetIndexFieldNames raising EDatabaseError for an unknown
        // field. Other exceptions pass through, and so does an error from SetIndexName.
        ds->SetIndexFieldNames(name);
    } catch (const EDatabaseError&) {
        ds->SetIndexName(name);
    }
}

void TLinkedBDETable::GetIndexName(TDataSet* dataSet, QString& name)
{
    // The caller's text stays unchanged for a dataset that is not an SQL one.
    if (auto* ds = dynamic_cast<TSqlDataSet*>(dataSet))
        name = ds->IndexName();
}

void TLinkedBDETable::SetMaster(TDataSet* dataSet, TDataSource* masterSource, const QString& masterFields,
                                const QString& indexFieldNames)
{
    // Uses only members of TDataSet, so the link works for desktop and SQL tables alike. The index
    // field names serve as the detail side's fields.
    dataSet->SetMasterSource(masterSource);
    dataSet->MasterFields = masterFields;
    dataSet->DetailFields = indexFieldNames;
}

TLinkedBDEQuery::TLinkedBDEQuery(TLinkedDatabase* database, TLinkedDatabaseFolder* folder)
    : TEngineSettingsOf(database, folder, LinkedBDEQueryClass())
{}

void TLinkedBDEQuery::SetSQL(const QString& text)
{
    // The list is built from the new text, one entry per distinct name, so parameters of the old
    // text do not linger.
    replaceParams(Params, paramsOfSql(text));
    TLinkedBDEDataset::SetSQL(text);
}

void TLinkedBDEQuery::SetupDataset(TDataSet* dataSet)
{
    TLinkedBDEDataset::SetupDataset(dataSet);
    auto* ds = static_cast<TSqlDataSet*>(dataSet);
    // The text goes in ahead of the values, because bindByName looks the parameters up in the
    // dataset. RequestLive has the opposite sense of ReadOnly, so with its default of false a
    // query takes no edits.
    ds->SetSQL(SQL());
    ds->ReadOnly = !RequestLive;
    bindByName(*ds, Params);
}

TLinkedBDEStoredProc::TLinkedBDEStoredProc(TLinkedDatabase* database, TLinkedDatabaseFolder* folder)
    : TEngineSettingsOf(database, folder, LinkedBDEStoredProcClass())
{}

void TLinkedBDEStoredProc::SetProcedureName(const QString& name)
{
    const QString cut = cutVersion(name);
    // The comparison ignores case and the version suffix: setting "ORDERS;1" over "Orders" changes
    // nothing and keeps the parameter values.
    if (cut.compare(procedureName_, Qt::CaseInsensitive) == 0)
        return;
    procedureName_ = cut;
    // The old entries belong to another procedure, so they are dropped even if the server cannot
    // be asked for the new ones.
    Params.Items.clear();
    // While a document is read the stored list follows; the server is asked on first use.
    const auto* engine = dynamic_cast<const TLinkedEngineDatabase*>(Database());
    // Two signs of loading are checked: the counter for this item's own reading, and the
    // database's state while a whole document is read. Without them, loading a document would
    // connect to the server for each procedure.
    if (reading_ > 0 || (engine && engine->Reading()))
        return;
    try {
        // The connection must be open before the parameter query can run on it.
        Database()->Connect();
        Params.Items = FetchProcedureParams(*SqlConnection(), cut);
        for (TLinkedParam& p : Params.Items)
            if (p.ParamType == ptUnknown)
                p.ParamType = ptInput;
    } catch (const std::exception&) {
        // An unreachable server leaves the list empty; opening the procedure asks the server again.
    }
}

void TLinkedBDEStoredProc::SetupDataset(TDataSet* dataSet)
{
    TLinkedBDEDataset::SetupDataset(dataSet);
    // Params only supplies values here; the parameter list itself is fetched again, so a procedure
    // changed on the server is called with its present parameters.
    setupProcedure(*static_cast<TSqlDataSet*>(dataSet), *SqlConnection(), procedureName_, Params);
}

void TLinkedBDEStoredProc::ReadProperties(TPropertyStream& s)
{
    // Reading sets ProcedureName through SetProcedureName, which would otherwise connect to the
    // server. A counter is used so that reads can nest, and the guard lowers it even when reading
    // raises an error.
    ++reading_;
    const auto done = qScopeGuard([this] { --reading_; });
    TEngineSettingsOf::ReadProperties(s);
}

void TLinkedBDEStoredProc::ReadOldStream(TStream& stream)
{
    ++reading_;
    const auto done = qScopeGuard([this] { --reading_; });
    // Version, base part, name and parameters must be read in this order, as the old format has no
    // names to find them by.
    CheckStreamVersion(stream, 1, ClassType().ClassName);
    TLinkedBDEDataset::ReadOldStream(stream);
    // Stored as it is, suffix and all.
    procedureName_ = ReadStreamString(stream);
    // ReadOldStream merges by name, so leftovers from before would otherwise survive next to the
    // stored entries.
    Params.Items.clear();
    Params.ReadOldStream(stream);
}

// --- Connection-string datasets ----------------------------------------------------------------

TLinkedADOCustomDataset::TLinkedADOCustomDataset(TLinkedDatabase* database, TLinkedDatabaseFolder* folder,
                                                 const TLinkedDatabaseItemClass& cls)
    : TEngineSettingsOf(database, folder, cls)
{
    DatasetClass = [this](TComponent* owner) -> TDataSet* { return NewInstance(owner); };
}

TSqlConnection* TLinkedADOCustomDataset::SqlConnection() const { return sqlConnectionOf(Database()); }

TSqlDataSet* TLinkedADOCustomDataset::NewInstance(TComponent* owner) const
{
    auto* ds = new TSqlDataSet(owner);
    ds->SetConnection(SqlConnection());
    return ds;
}

void TLinkedADOCustomDataset::SetupDataset(TDataSet* dataSet)
{
    TLinkedDataset::SetupDataset(dataSet);
    auto* ds = static_cast<TSqlDataSet*>(dataSet);
    // Set again although NewInstance already did so, so that the dataset uses the connection the
    // item has at the time of setup.
    ds->SetConnection(SqlConnection());
    ds->MaxRecords = MaxRecords;
    // Only ever switches ReadOnly on. Derived classes that have a setting of their own must
    // combine it with this one and not overwrite it.
    if (LockType == 1)
        ds->ReadOnly = true;
}

void TLinkedADOCustomDataset::Prepare(TDataSet*) {}

TLinkedADODataset::TLinkedADODataset(TLinkedDatabase* database, TLinkedDatabaseFolder* folder)
    : TEngineSettingsOf(database, folder, LinkedADODatasetClass())
{}

void TLinkedADODataset::SetupDataset(TDataSet* dataSet)
{
    TLinkedADOCustomDataset::SetupDataset(dataSet);
    auto* ds = static_cast<TSqlDataSet*>(dataSet);
    ds->CommandTimeout = CommandTimeout;
    // CommandText is read according to CommandType: as a table name, a procedure name or SQL.
    // Types 0 and 1, and any value not listed, are taken as SQL text.
    switch (CommandType) {
    case 2:
    case 5:
        if (CommandText.trimmed().isEmpty())
            throw EDatabaseError(SNoTableName);
        ds->TableName = CommandText;
        // Row locks are requested only in the table branch; a command run as text or as a
        // procedure ignores lock type 2.
        if (LockType == 2)
            ds->LockRowsOnEdit = true;
        break;
    // This also makes the dataset read-only, whatever LockType says.
    case 3: setupProcedure(*ds, *SqlConnection(), CommandText, Params); break;
    case 4: throw EDatabaseError(SNoFileCommands);
    default: ds->SetSQL(CommandText); break;
    }
}

void TLinkedADODataset::GetIndexNames(TDataSet* dataSet, QStringList& list) { indexNamesOf(dataSet, list); }
// Takes field names only; unlike TLinkedBDETable::SetIndex, it does not try the text as an index
// name when no field fits.
void TLinkedADODataset::SetIndex(TDataSet* dataSet, const QString& name) { orderByFields(dataSet, name); }

TLinkedADOTable::TLinkedADOTable(TLinkedDatabase* database, TLinkedDatabaseFolder* folder)
    : TEngineSettingsOf(database, folder, LinkedADOTableClass())
{}

void TLinkedADOTable::SetupDataset(TDataSet* dataSet)
{
    TLinkedADOCustomDataset::SetupDataset(dataSet);
    auto* ds = static_cast<TSqlDataSet*>(dataSet);
    if (TableName.trimmed().isEmpty())
        throw EDatabaseError(SNoTableName);
    ds->TableName = TableName;
    // Keeps the read-only state that lock type 1 set in the base: LockType 1 with ReadOnly false
    // still gives a read-only table.
    ds->ReadOnly = ds->ReadOnly || ReadOnly;
    if (LockType == 2)
        ds->LockRowsOnEdit = true;
}

void TLinkedADOTable::GetIndexNames(TDataSet* dataSet, QStringList& list) { indexNamesOf(dataSet, list); }
void TLinkedADOTable::SetIndex(TDataSet* dataSet, const QString& name) { orderByFields(dataSet, name); }

void TLinkedADOTable::SetMaster(TDataSet* dataSet, TDataSource* masterSource, const QString& masterFields,
                                const QString& indexFieldNames)
{
    dataSet->SetMasterSource(masterSource);
    dataSet->MasterFields = masterFields;
    dataSet->DetailFields = indexFieldNames;
}

TLinkedADOQuery::TLinkedADOQuery(TLinkedDatabase* database, TLinkedDatabaseFolder* folder)
    : TEngineSettingsOf(database, folder, LinkedADOQueryClass())
{}

void TLinkedADOQuery::SetSQL(const QString& text)
{
    replaceParams(Params, paramsOfSql(text));
    TLinkedADOCustomDataset::SetSQL(text);
}

void TLinkedADOQuery::SetupDataset(TDataSet* dataSet)
{
    TLinkedADOCustomDataset::SetupDataset(dataSet);
    auto* ds = static_cast<TSqlDataSet*>(dataSet);
    // Text first, then values, as the names are looked up in the dataset's own list. There is no
    // live-request setting here, so of the settings only lock type 1 makes the query read-only.
    ds->SetSQL(SQL());
    bindByName(*ds, Params);
}

TLinkedADOStoredProc::TLinkedADOStoredProc(TLinkedDatabase* database, TLinkedDatabaseFolder* folder)
    : TEngineSettingsOf(database, folder, LinkedADOStoredProcClass())
{}

// Unlike the TLinkedBDEStoredProc version, this never contacts the server, so it needs no guard
// during loading. The list stays empty until entries are read or added, and setup fetches the real
// one anyway.
void TLinkedADOStoredProc::SetProcedureName(const QString& name)
{
    const QString cut = cutVersion(name);
    if (cut.compare(procedureName_, Qt::CaseInsensitive) == 0)
        return;
    procedureName_ = cut;
    Params.Items.clear();
}

void TLinkedADOStoredProc::SetupDataset(TDataSet* dataSet)
{
    TLinkedADOCustomDataset::SetupDataset(dataSet);
    // Runs after the base setup and makes the dataset read-only whatever the lock type, because
    // setupProcedure sets the flag itself.
    setupProcedure(*static_cast<TSqlDataSet*>(dataSet), *SqlConnection(), procedureName_, Params);
}

// --- Remote datasets ---------------------------------------------------------------------------

TLinkedClientDataset::TLinkedClientDataset(TLinkedDatabase* database, TLinkedDatabaseFolder* folder)
    : TEngineSettingsOf(database, folder, LinkedClientDatasetClass())
{
    // The item can be created and stored, but opening it raises an error that names the remote
    // kind. The null is reached only if the database has an SQL connection after all.
    DatasetClass = [this](TComponent*) -> TDataSet* {
        sqlConnectionOf(Database()); // raises: no remote server here
        return nullptr;
    };
}

// --- Settings tables ---------------------------------------------------------------------------

using namespace EngineSettings;

const TEngineSettings<TLinkedBDEDataset>& TLinkedBDEDataset::Settings()
{
    using T = TLinkedBDEDataset;
    // Built on the first call and shared by all instances, so the entries hold member pointers and
    // defaults, not values of one item. The same holds for the other Settings tables.
    static const TEngineSettings<T> t{SBDEGroup,
                                      erBDEDatasetGroup,
                                      {Setting<T>(QStringLiteral("AutoRefresh"), false, &T::AutoRefresh)
                                           .Shown(erAutoRefresh, CheckRow<T>(SAutoRefreshRow)),
                                       Setting<T>(QStringLiteral("CachedUpdates"), false, &T::CachedUpdates)
                                           .Shown(erCachedUpdates, CheckRow<T>(SCachedUpdatesRow))},
                                      QStringLiteral("TLinkedBDEDataset")};
    return t;
}

const TEngineSettings<TLinkedBDETable>& TLinkedBDETable::Settings()
{
    using T = TLinkedBDETable;
    // The template arguments of namesOf are written out because a lambda converts to a function
    // pointer but its type cannot be deduced as one. The lambda must capture nothing for that
    // conversion to work.
    static const TEngineSettings<T> t{
        STableGroup,
        erTableGroup,
        {Setting<T>(QStringLiteral("TableName"), QString(), &T::TableName)
             .Shown(erTableName, ComboRow<T>(STableNameRow, namesOf<TLinkedBDEDatabase, T>([](TLinkedBDEDatabase& db) {
                                                 return db.GetTableNames(true);
                                             }))),
         Setting<T>(QStringLiteral("Exclusive"), false, &T::Exclusive).Shown(erExclusive, CheckRow<T>(SExclusiveRow)),
         Setting<T>(QStringLiteral("ReadOnly"), false, &T::ReadOnly).Shown(erReadOnly, CheckRow<T>(SReadOnlyRow))}};
    return t;
}

const TEngineSettings<TLinkedBDEQuery>& TLinkedBDEQuery::Settings()
{
    using T = TLinkedBDEQuery;
    // SQL is set through SetSQL and not as a plain member, so a change made in the row rebuilds
    // the parameter list too.
    static const TEngineSettings<T> t{
        SBDEQueryGroup,
        erQueryGroup,
        {Setting<T>(QString(), QString(), &T::SQL, &T::SetSQL).Shown(erSQL, MemoRow<T>(SQueryTextRow, 5)),
         Setting<T>(QStringLiteral("RequestLive"), false, &T::RequestLive)
             .Shown(erRequestLive, CheckRow<T>(SRequestLiveRow))}};
    return t;
}

const TEngineSettings<TLinkedBDEStoredProc>& TLinkedBDEStoredProc::Settings()
{
    using T = TLinkedBDEStoredProc;
    // The setter is used so that a new name also drops the old parameters and, outside loading,
    // asks the server for the new ones.
    static const TEngineSettings<T> t{
        SProcGroup,
        erProcGroup,
        {Setting<T>(QStringLiteral("ProcedureName"), QString(), &T::ProcedureName, &T::SetProcedureName)
             .Shown(erProcName, ComboRow<T>(SProcNameRow, namesOf<TLinkedBDEDatabase, T>([](TLinkedBDEDatabase& db) {
                                                return db.GetStoredProcNames(true);
                                            })))}};
    return t;
}

const TEngineSettings<TLinkedADOCustomDataset>& TLinkedADOCustomDataset::Settings()
{
    using T = TLinkedADOCustomDataset;
    // LockType is edited by its position in SLockTypes, so that list and the tests for 1 and 2 in
    // the setup methods must stay in step. The row keeps CacheSize at 1 or more.
    static const TEngineSettings<T> t{SADODatasetGroup,
                                      erADODatasetGroup,
                                      {Setting<T>(QStringLiteral("CacheSize"), 1, &T::CacheSize, &T::SetCacheSize)
                                           .Shown(erCacheSize, RangeRow<T>(SCacheSizeRow, 1, 2147483647)),
                                       Setting<T>(QStringLiteral("ClientCursor"), false, &T::ClientCursor)
                                           .Shown(erClientCursor, CheckRow<T>(SClientCursorRow)),
                                       Setting<T>(QStringLiteral("LockType"), 0, &T::LockType)
                                           .Shown(erLockType, ChoiceRow<T>(SLockTypeRow, SLockTypes)),
                                       Setting<T>(QStringLiteral("MaxRecords"), 0, &T::MaxRecords)
                                           .Shown(erMaxRecords, RangeRow<T>(SMaxRecordsRow, 0, 2147483647))},
                                      QStringLiteral("TLinkedADOCustomDataset")};
    return t;
}

const TEngineSettings<TLinkedADODataset>& TLinkedADODataset::Settings()
{
    using T = TLinkedADODataset;
    // CommandType is the position in SCommandTypes. Its default of 0 leads to the default branch
    // in SetupDataset, so a new dataset treats its command as SQL text.
    static const TEngineSettings<T> t{SCommandGroup,
                                      erCommandGroup,
                                      {Setting<T>(QStringLiteral("CommandText"), QString(), &T::CommandText)
                                           .Shown(erCommandText, TextRow<T>(SCommandTextRow), 0),
                                       Setting<T>(QStringLiteral("CommandTimeout"), 30, &T::CommandTimeout)
                                           .Shown(erCommandTimeout, RangeRow<T>(SCommandTimeoutRow, 0, 2147483647), 2),
                                       Setting<T>(QStringLiteral("CommandType"), 0, &T::CommandType)
                                           .Shown(erCommandType, ChoiceRow<T>(SCommandTypeRow, SCommandTypes), 1)}};
    return t;
}

const TEngineSettings<TLinkedADOTable>& TLinkedADOTable::Settings()
{
    using T = TLinkedADOTable;
    static const TEngineSettings<T> t{
        STableGroup,
        erTableGroup,
        {Setting<T>(QStringLiteral("ReadOnly"), false, &T::ReadOnly).Shown(erReadOnly, CheckRow<T>(SReadOnlyRow), 2),
         Setting<T>(QStringLiteral("TableDirect"), false, &T::TableDirect)
             .Shown(erTableDirect, CheckRow<T>(STableDirectRow), 1),
         Setting<T>(QStringLiteral("TableName"), QString(), &T::TableName)
             .Shown(erTableName, ComboRow<T>(STableNameRow, namesOf<TLinkedADODatabase, T>([](TLinkedADODatabase& db) {
                                                 return db.GetTableNames(false);
                                             })),
                    0)}};
    return t;
}

const TEngineSettings<TLinkedADOQuery>& TLinkedADOQuery::Settings()
{
    using T = TLinkedADOQuery;
    static const TEngineSettings<T> t{
        SADOQueryGroup,
        erQueryGroup,
        {Setting<T>(QString(), QString(), &T::SQL, &T::SetSQL).Shown(erSQL, MemoRow<T>(SQueryTextRow, 5))}};
    return t;
}

const TEngineSettings<TLinkedADOStoredProc>& TLinkedADOStoredProc::Settings()
{
    using T = TLinkedADOStoredProc;
    // SetProcedureName clears the parameters on a real change of name, so choosing another
    // procedure in the combo box starts with an empty list.
    static const TEngineSettings<T> t{
        SProcGroup,
        erProcGroup,
        {Setting<T>(QStringLiteral("ProcedureName"), QString(), &T::ProcedureName, &T::SetProcedureName)
             .Shown(erProcName, ComboRow<T>(SProcNameRow, namesOf<TLinkedADODatabase, T>([](TLinkedADODatabase& db) {
                                                return db.GetProcedureNames();
                                            })))}};
    return t;
}

const TEngineSettings<TLinkedClientDataset>& TLinkedClientDataset::Settings()
{
    using T = TLinkedClientDataset;
    static const TEngineSettings<T> t{
        SClientGroup,
        erClientGroup,
        // The remote servers offer no providers here.
        {Setting<T>(QStringLiteral("ProviderName"), QString(), &T::ProviderName)
             .Shown(erProvider,
                    ComboRow<T>(SProviderRow,
                                [](T&) { return std::function<QStringList()>([] { return QStringList(); }); })),
         Setting<T>(QStringLiteral("CommandText"), QString(), &T::CommandText)
             .Shown(erClientCommand, TextRow<T>(SClientCommandRow))}};
    return t;
}

// Explicit instantiation puts the template's members for each dataset class into this object file,
// where the Settings tables above are defined. The second argument must be the class's direct
// base, the same one its declaration names.
template class TEngineSettingsOf<TLinkedBDEDataset, TLinkedDataset>;
template class TEngineSettingsOf<TLinkedBDETable, TLinkedBDEDataset>;
template class TEngineSettingsOf<TLinkedBDEQuery, TLinkedBDEDataset>;
template class TEngineSettingsOf<TLinkedBDEStoredProc, TLinkedBDEDataset>;
template class TEngineSettingsOf<TLinkedADOCustomDataset, TLinkedDataset>;
template class TEngineSettingsOf<TLinkedADODataset, TLinkedADOCustomDataset>;
template class TEngineSettingsOf<TLinkedADOTable, TLinkedADOCustomDataset>;
template class TEngineSettingsOf<TLinkedADOQuery, TLinkedADOCustomDataset>;
template class TEngineSettingsOf<TLinkedADOStoredProc, TLinkedADOCustomDataset>;
template class TEngineSettingsOf<TLinkedClientDataset, TLinkedDataset>;

// --- Class records -----------------------------------------------------------------------------

const TLinkedDatabaseItemClass& LinkedBDEDatasetClass()
{
    // A record without a Create function, as this class serves only as a base. Calling the
    // parent's function here builds the parent record first, and the static keeps the address
    // valid for the children that point to it.
    static const TLinkedDatabaseItemClass c =
        itemClass("TLinkedBDEDataset", &LinkedDatasetBaseClass(), 427, QStringLiteral("Набор данных"), false, 2, false);
    return c;
}
const TLinkedDatabaseItemClass& LinkedBDETableClass()
{
    // The last argument declares index support, which TLinkedBDETable backs with its index
    // methods; the query and procedure records pass false.
    static const TLinkedDatabaseItemClass c = concreteClass<TLinkedBDETable>(
        "TLinkedBDETable", &LinkedBDEDatasetClass(), 427, QStringLiteral("Таблица"), false, 2, true);
    return c;
}
const TLinkedDatabaseItemClass& LinkedBDEQueryClass()
{
    // The only record of this family with HasSQL set, matching the SQL text that TLinkedBDEQuery
    // takes.
    static const TLinkedDatabaseItemClass c = concreteClass<TLinkedBDEQuery>(
        "TLinkedBDEQuery", &LinkedBDEDatasetClass(), 428, QStringLiteral("Запрос"), true, 2, false);
    return c;
}
const TLinkedDatabaseItemClass& LinkedBDEStoredProcClass()
{
    static const TLinkedDatabaseItemClass c = concreteClass<TLinkedBDEStoredProc>(
        "TLinkedBDEStoredProc", &LinkedBDEDatasetClass(), 404, QStringLiteral("Хранимая процедура"), false, 2, false);
    return c;
}
const TLinkedDatabaseItemClass& LinkedADOCustomDatasetClass()
{
    static const TLinkedDatabaseItemClass c = itemClass("TLinkedADOCustomDataset", &LinkedDatasetBaseClass(), 427,
                                                        QStringLiteral("Набор данных"), false, 1, false);
    return c;
}
const TLinkedDatabaseItemClass& LinkedADODatasetClass()
{
    // Index support is declared for the dataset as well as the table, and both implement it by
    // sorting on field names.
    static const TLinkedDatabaseItemClass c = concreteClass<TLinkedADODataset>(
        "TLinkedADODataset", &LinkedADOCustomDatasetClass(), 403, QStringLiteral("Набор данных"), false, 1, true);
    return c;
}
const TLinkedDatabaseItemClass& LinkedADOTableClass()
{
    static const TLinkedDatabaseItemClass c = concreteClass<TLinkedADOTable>(
        "TLinkedADOTable", &LinkedADOCustomDatasetClass(), 427, QStringLiteral("Таблица"), false, 1, true);
    return c;
}
const TLinkedDatabaseItemClass& LinkedADOQueryClass()
{
    static const TLinkedDatabaseItemClass c = concreteClass<TLinkedADOQuery>(
        "TLinkedADOQuery", &LinkedADOCustomDatasetClass(), 428, QStringLiteral("Запрос"), true, 1, false);
    return c;
}
const TLinkedDatabaseItemClass& LinkedADOStoredProcClass()
{
    static const TLinkedDatabaseItemClass c =
        concreteClass<TLinkedADOStoredProc>("TLinkedADOStoredProc", &LinkedADOCustomDatasetClass(), 404,
                                            QStringLiteral("Хранимая процедура"), false, 1, false);
    return c;
}
const TLinkedDatabaseItemClass& LinkedClientDatasetClass()
{
    // Derived straight from the common dataset class, not from either family above. It has a
    // Create function, so documents holding such an item can still be loaded although it cannot be
    // opened.
    static const TLinkedDatabaseItemClass c = concreteClass<TLinkedClientDataset>(
        "TLinkedClientDataset", &LinkedDatasetBaseClass(), 403, QStringLiteral("Набор данных"), false, 1, true);
    return c;
}
