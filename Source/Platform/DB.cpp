// Fields and their conversions, parameters, data links and data sources.
#include "DB.h"
#include "DBParts.h"

#include <QSet>
#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>

using namespace DBParts;

namespace {
const QString SReadOnlyField = QStringLiteral("Поле '%1' не может быть изменено");
const QString SInvalidValue = QStringLiteral("'%1' не является допустимым значением поля '%2'");
const QString SValueOutOfRange =
    QStringLiteral("'%1' не является допустимым значением поля '%2'. Допустимый диапазон от %3 до %4");
const QString SParamNotFound = QStringLiteral("Параметр '%1' не найден");
const QString SDecimalDigits =
    QStringLiteral("'%1' не помещается в поле '%2': цифр до запятой не более %3, после запятой не более %4");

// Exponents of a decimal's text beyond this are not taken (a double's reach and some).

QString numberText(double v) { return FloatToStrGeneral(v); }

// The value rounded to that many significant digits, in the usual number text.
QString numberText(double v, int precision)
{
    // Only 1 to 14 significant digits round. A Precision of 0, as the exact decimal fields have,
    // and infinities or NaN get the plain number text.
    if (precision < 1 || precision > 14 || !std::isfinite(v))
        return numberText(v);
    // Scientific form has one digit before the point, so precision - 1 digits after it make
    // precision significant digits: 1234.567 at 5 is written 1.2346e+03 and read back as 1234.6.
    // Going through text leaves the choice of the final notation to the plain numberText.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision - 1);
    double rounded = v;
    std::from_chars(buf, r.ptr, rounded, std::chars_format::scientific);
    return numberText(rounded);
}

// The digits of a decimal's exact text before and after its point.
std::pair<qsizetype, qsizetype> decimalDigits(const QString& exact)
{
    // "-12.50" has its point at 3 and a sign of 1, which gives 2 whole and 2 fraction digits. A
    // lone zero before the point takes no room, so "0.25" counts as 0 and 2. A text without a
    // point gets one at its end; the min then keeps the fraction of "7" at 0 instead of -1.
    const qsizetype sign = exact.startsWith(u'-') ? 1 : 0;
    qsizetype point = exact.indexOf(u'.');
    if (point < 0)
        point = exact.size();
    const qsizetype whole = point - sign;
    return {whole == 1 && exact[sign] == u'0' ? 0 : whole, exact.size() - std::min(point + 1, exact.size())};
}
} // namespace

QStringList SplitFieldNames(const QString& names)
{
    // Empty parts are dropped, so "Id; Name;;" gives Id and Name, and an empty text gives an empty
    // list.
    QStringList out;
    for (const QString& part : names.split(u';')) {
        const QString t = part.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

bool IsIntegerFieldType(TFieldType type)
{
    switch (type) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint: return true;
    default: return false;
    }
}

bool IsMemoFieldType(TFieldType type) { return type == ftMemo || type == ftFmtMemo || type == ftOraClob; }

// Memo types are not string types here; callers that want both, such as SetAsString, test for them
// separately.
bool IsStringFieldType(TFieldType type) { return type == ftString || type == ftWideString || type == ftFixedChar; }

bool IsNumericFieldType(TFieldType type)
{
    // SetValue uses this to decide whether MinValue and MaxValue apply to a field.
    switch (type) {
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftFMTBcd: return true;
    default: return IsIntegerFieldType(type);
    }
}

bool IsBlobFieldType(TFieldType type)
{
    switch (type) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
    case ftOraClob: return true;
    default: return false;
    }
}

// ---------------------------------------------------------------------------------------------
// TField

TField::TField(TDataSet* dataSet, const QString& fieldName, TFieldType type, TFieldKind kind, int size)
    : TComponent(dataSet), Size(size), dataSet_(dataSet), fieldName_(fieldName), dataType_(type), kind_(kind)
{
    // DisplayText later goes by BlobType to tell memo text from binary content.
    if (IsBlobFieldType(type))
        BlobType = type;
    switch (type) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftAutoInc:
    case ftLargeint:
    case ftFMTBcd: Alignment = taRightJustify; break;
    default: break;
    }
    // Text fields are as wide as their size, held between 1 and 40: a size of 0 gives 1 and a size
    // of 255 gives 40.
    DisplayWidth = IsStringFieldType(type) ? std::max(1, std::min(size, 40)) : 10;
    // Digits of an exact decimal are limited where its engine says how many it holds.
    if (type == ftFMTBcd)
        Precision = 0;
}

TField::~TField()
{
    // The data set keeps plain pointers to its fields, so a field must leave the list before it
    // goes. Fields made without a data set, like the temporary converters in the As... readers,
    // have no list to leave.
    Destroying();
    if (dataSet_) {
        auto& list = dataSet_->fields_;
        auto it = std::find(list.begin(), list.end(), this);
        if (it != list.end())
            list.erase(it);
    }
}

int TField::Index() const
{
    // The position is searched for on each call, so it follows changes to the list. The answer is
    // -1 without a data set or when the field is not in its list.
    if (!dataSet_)
        return -1;
    const auto& list = dataSet_->fields_;
    auto it = std::find(list.begin(), list.end(), this);
    return it == list.end() ? -1 : int(it - list.begin());
}

bool TField::CanModify() const
{
    // SetValue does not call this; it makes its own tests of the data set's state, ReadOnly and
    // the lookup kind.
    return !ReadOnly && kind_ == TFieldKind::fkData && dataType_ != ftAutoInc && dataSet_ && dataSet_->CanModify();
}

template <class Read, class None>
auto TField::readCurrent(Read read, None none) const
{
    // Calls read with the values of the active record and this field's slot, or none when there is
    // no data set, slot, active record or value at that slot. The return type is deduced from both
    // calls, so the two callables must return exactly the same type; that is why AsInteger and
    // AsFloat spell out their optional.
    if (dataSet_ && slot_ >= 0)
        if (const TDataSet::TRecord* rec = dataSet_->activeRecord(); rec && size_t(slot_) < rec->Values.size())
            return read(rec->Values, size_t(slot_));
    return none();
}

QVariant TField::Value() const
{
    return readCurrent([](const auto& values, size_t slot) { return values.Get(slot); }, [] { return QVariant(); });
}

bool TField::IsNull() const
{
    return readCurrent(
        [](const auto& values, size_t slot) {
            // A cell tells its kind without a QVariant being built; the slower test of the value
            // is for slots that give no cell.
            if (const std::optional<TDataSet::TCell> c = values.Cell(slot))
                return c->Kind == TDataSet::TCellKind::Null;
            return isNullValue(values[slot]);
        },
        [] { return true; });
}

QVariant TField::Convert(const QVariant& value) const
{
    // Turns any input into the form in which this field type is stored, or throws EDatabaseError;
    // null stays null for every type. It reads no record and needs no data set, so the As...
    // readers use a temporary field of the wanted type as a converter.
    if (isNullValue(value))
        return QVariant();
    // The exception is returned, not thrown, so each place can write "throw bad()" and the
    // compiler sees that the path ends there.
    auto bad = [&]() -> EDatabaseError { return EDatabaseError(SInvalidValue.arg(value.toString(), DisplayName())); };
    auto toNumber = [&]() -> double {
        if (value.typeId() == QMetaType::QString) {
            auto d = ParseNumberText(value.toString());
            if (!d)
                throw bad();
            return *d;
        }
        // Dates are refused here, so a caller that wants a date as a number has to go through
        // AsDateTime, as AsFloat does.
        if (value.typeId() == QMetaType::QDateTime || value.typeId() == QMetaType::QDate)
            throw bad();
        bool ok = false;
        const double d = value.toDouble(&ok);
        if (!ok || !std::isfinite(d))
            throw bad();
        return d;
    };
    switch (dataType_) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint: {
        const double d = toNumber();
        // A fraction is refused, not rounded: 2.5 throws, while 3.0 is stored as 3.
        if (d != std::trunc(d))
            throw bad();
        // The 32-bit range is the default and serves ftInteger and ftAutoInc. The ftLargeint limit
        // of 9.2e18 stays a little below 2^63 (about 9.223e18), so the cast to qint64 below cannot
        // overflow.
        double lo = -2147483648.0, hi = 2147483647.0;
        if (dataType_ == ftSmallint)
            lo = -32768, hi = 32767;
        else if (dataType_ == ftWord)
            lo = 0, hi = 65535;
        else if (dataType_ == ftLargeint)
            lo = -9.2e18, hi = 9.2e18;
        if (d < lo || d > hi)
            throw bad();
        return QVariant(qint64(d));
    }
    case ftFloat:
    case ftCurrency:
    case ftBCD: return QVariant(toNumber());
    case ftFMTBcd: {
        // Exact: a text as it reads, a double as the shortest text that reads back as it.
        std::optional<QString> exact;
        if (value.typeId() == QMetaType::QString)
            exact = ExactDecimalText(*static_cast<const QString*>(value.constData()));
        else if (value.typeId() == QMetaType::QByteArray)
            exact = ExactDecimalText(QString::fromUtf8(value.toByteArray()));
        else if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong)
            exact = QString::number(value.toLongLong());
        else if (value.typeId() == QMetaType::UInt || value.typeId() == QMetaType::ULongLong)
            exact = QString::number(value.toULongLong());
        else {
            char buf[64];
            const auto r = std::to_chars(buf, buf + sizeof buf, toNumber());
            exact = ExactDecimalText(QString::fromLatin1(buf, r.ptr - buf));
        }
        if (!exact)
            throw bad();
        // A Precision of 0 means no digit limit, and texts that SpecialNumberText recognises are
        // not counted. With Precision 10 and Size 2 there is room for 8 whole and 2 fraction
        // digits: "12345678.12" fits, "123456789.5" has 9 whole digits and throws. Excess digits
        // are refused, never rounded away.
        if (Precision > 0 && !SpecialNumberText(*exact)) {
            // The clamp keeps Precision - scale from going negative when Size is larger than
            // Precision or below 0.
            const int scale = std::clamp(Size, 0, Precision);
            const auto [whole, fraction] = decimalDigits(*exact);
            if (whole > Precision - scale || fraction > scale)
                throw EDatabaseError(
                    SDecimalDigits.arg(value.toString(), DisplayName()).arg(Precision - scale).arg(scale));
        }
        return QVariant(*exact);
    }
    case ftBoolean:
        // Text must be true, false, 1 or 0, in any letter case and with spaces around it allowed;
        // other words throw. Values that are not text count as true when their number is not 0.
        if (value.typeId() == QMetaType::QString) {
            const QString s = value.toString().trimmed();
            if (s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || s == u"1")
                return QVariant(true);
            if (s.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || s == u"0")
                return QVariant(false);
            throw bad();
        }
        return QVariant(toNumber() != 0);
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftTimeStamp: {
        QDateTime dt;
        // Needed because a text ending in Z parses to a UTC QDateTime, which looks just like the
        // wall times that fields hold labelled as UTC. The flag marks the text as a real instant
        // that must be shifted to local time; a UTC QDateTime passed in directly is not shifted.
        bool ownZone = false;
        // Values without a zone are labelled UTC so that no daylight-saving rule can move their
        // hours. A time alone is put on 1899-12-30, day zero of OLE date numbers.
        if (value.typeId() == QMetaType::QDateTime)
            dt = value.toDateTime();
        else if (value.typeId() == QMetaType::QDate)
            dt = QDateTime(value.toDate(), QTime(0, 0), Qt::UTC);
        else if (value.typeId() == QMetaType::QTime)
            dt = QDateTime(QDate(1899, 12, 30), value.toTime(), Qt::UTC);
        else if (value.typeId() == QMetaType::QString) {
            // Text is tried as date and time, then as a date at midnight, then as a time, each
            // only if the one before failed: "13:45" fails the first two and becomes 1899-12-30
            // 13:45.
            dt = QDateTime::fromString(value.toString().trimmed(), Qt::ISODateWithMs);
            // A text without a zone reads as local time; one with a zone (Z too) keeps it.
            ownZone = dt.isValid() && dt.timeSpec() != Qt::LocalTime;
            if (!dt.isValid()) {
                const QDate d = QDate::fromString(value.toString().trimmed(), Qt::ISODate);
                if (d.isValid())
                    dt = QDateTime(d, QTime(0, 0), Qt::UTC);
            }
            if (!dt.isValid()) {
                const QTime t = QTime::fromString(value.toString().trimmed(), Qt::ISODateWithMs);
                if (t.isValid())
                    dt = QDateTime(QDate(1899, 12, 30), t, Qt::UTC);
            }
        } else
            dt = DoubleToDateTime(toNumber());
        if (!dt.isValid())
            throw bad();
        // Date and time fields return before the zone step below, so they keep the date or time as
        // it was read.
        if (dataType_ == ftDate)
            return QVariant(dt.date());
        if (dataType_ == ftTime)
            return QVariant(dt.time());
        // Fields hold wall times without a zone (as UTC), local time here: a moment in a zone
        // of its own becomes the local time of its instant.
        if (ownZone || dt.timeSpec() == Qt::OffsetFromUTC || dt.timeSpec() == Qt::TimeZone)
            dt = dt.toLocalTime();
        // Relabels the local date and time as UTC without shifting them. In a zone three hours
        // ahead of UTC, the text "2024-05-01T10:00:00Z" has become 13:00 local time by now and is
        // stored as 13:00 labelled UTC.
        return QVariant(QDateTime(dt.date(), dt.time(), Qt::UTC));
    }
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftTypedBinary:
    case ftOraBlob:
        // Text given to a binary field is stored as its UTF-8 bytes.
        return QVariant(value.typeId() == QMetaType::QByteArray ? value.toByteArray() : value.toString().toUtf8());
    default: {
        QString s;
        // Floating-point values use the same number text as the rest of the code instead of
        // QVariant's own format; Precision is not applied here.
        if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
            s = numberText(value.toDouble());
        else if (value.typeId() == QMetaType::QByteArray)
            s = QString::fromUtf8(value.toByteArray());
        else
            s = value.toString();
        // Size is what the engine reported, not a limit to cut to: the engine takes the whole
        // text or refuses it with its own message.
        return QVariant(s);
    }
    }
}

void TField::SetValue(const QVariant& value)
{
    // Picks the record to write, converts, checks the range, stores, then recalculates and tells
    // the listeners. All checks come before the store, so a value that throws leaves the record as
    // it was.
    if (!dataSet_)
        throw EDatabaseError(SNotEditing);
    TDataSet& ds = *dataSet_;
    TDataSet::TRecord* rec = nullptr;
    // While a record is being calculated, its calculated fields are written straight into it,
    // whatever the data set's state and the field's ReadOnly say.
    if (ds.calcRecord_ && Calculated())
        rec = ds.calcRecord_;
    else {
        if (ds.state_ != TDataSetState::dsEdit && ds.state_ != TDataSetState::dsInsert)
            throw EDatabaseError(SNotEditing);
        if (ReadOnly || kind_ == TFieldKind::fkLookup)
            throw EDatabaseError(SReadOnlyField.arg(DisplayName()));
        rec = &ds.editBuffer_;
    }
    const QVariant v = Convert(value);
    // Both limits at 0 mean that no range is set, and null always passes. The test runs on the
    // converted value, so text is compared as a number: with limits 1 and 10, "11" throws.
    if ((MinValue != 0 || MaxValue != 0) && !isNullValue(v) && IsNumericFieldType(dataType_)) {
        const double d = v.toDouble();
        if (d < MinValue || d > MaxValue)
            throw EDatabaseError(
                SValueOutOfRange.arg(numberText(d), DisplayName(), numberText(MinValue), numberText(MaxValue)));
    }
    // A negative slot turns into a huge size_t and ends here too, so a field without a place in
    // the record stores nothing and raises no event.
    if (size_t(slot_) >= rec->Values.size())
        return;
    rec->Values[size_t(slot_)] = v;
    // A write made during calculation stops here; going on would mark the record as modified and
    // call calculate again from within a calculation. Comparing the records also covers a data
    // field written while the edit buffer is the one being calculated.
    if (rec == ds.calcRecord_)
        return;
    // The calculated fields are brought up to date before the event, so listeners that read them
    // see values that match the new one.
    ds.modified_ = true;
    if (ds.AutoCalcFields)
        ds.calculate(ds.editBuffer_);
    ds.DataEvent(TDataEvent::deFieldChange, this);
}

TVariant TField::AsVariant() const
{
    // The variant's type follows the stored value more than the field type. Exact decimals are
    // stored as text and so leave as strings, which keeps all their digits.
    const QVariant v = Value();
    if (isNullValue(v))
        return TVariant::Null();
    switch (v.typeId()) {
    case QMetaType::Bool: return TVariant(v.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort: return TVariant(int32_t(v.toInt()));
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
        // Whole numbers shrink to 32 bits when they fit, so 5 held as a 64-bit value leaves as
        // int32_t. An ftLargeint field always gives 64 bits, so its callers see one type whatever
        // the value.
        const qint64 i = v.toLongLong();
        if (dataType_ != ftLargeint && i >= INT32_MIN && i <= INT32_MAX)
            return TVariant(int32_t(i));
        return TVariant(int64_t(i));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return dataType_ == ftCurrency ? TVariant::FromCurrency(v.toDouble()) : TVariant(v.toDouble());
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime: return TVariant::FromDate(AsDateTime());
    case QMetaType::QByteArray: return TVariant::FromByteArray(v.toByteArray());
    default: return TVariant(v.toString());
    }
}

void TField::SetAsVariant(const TVariant& value)
{
    // Dates and booleans are picked out before the number tests, so they take their own path
    // whatever IsOrdinal and IsNumeric answer for them. Null and empty both clear the field.
    if (value.IsNull() || value.IsEmpty()) {
        SetValue(QVariant());
        return;
    }
    const TVarType t = value.VarType();
    if (t == varDate) {
        SetAsDateTime(value.ToDouble());
        return;
    }
    if (t == varBoolean)
        SetValue(QVariant(value.ToBoolean()));
    else if (value.IsOrdinal())
        SetValue(QVariant(qint64(value.ToInt64())));
    else if (value.IsNumeric())
        SetValue(QVariant(value.ToDouble()));
    else if (t == varArray)
        SetValue(QVariant(value.ToByteArray()));
    else
        SetValue(QVariant(value.ToString()));
}

QString TField::AsString() const
{
    // Floating-point values are rounded to Precision for reading only; the stored value keeps its
    // digits. Times are given to the second, without milliseconds, and null gives an empty text.
    const QVariant v = Value();
    if (isNullValue(v))
        return QString();
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: return numberText(v.toDouble(), Precision);
    case QMetaType::Bool: return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::QDate: return v.toDate().toString(Qt::ISODate);
    case QMetaType::QTime: return v.toTime().toString(QStringLiteral("HH:mm:ss"));
    case QMetaType::QDateTime: return v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    case QMetaType::QByteArray: return QString::fromUtf8(v.toByteArray());
    default: return v.toString();
    }
}

void TField::SetAsString(const QString& value)
{
    // An empty text clears all but string fields, as edit controls expect.
    if (value.isEmpty() && !IsStringFieldType(dataType_) && dataType_ != ftMemo)
        SetValue(QVariant());
    else
        SetValue(QVariant(value));
}

int32_t TField::AsInteger() const
{
    // A number of a fetched row is read where it lies.
    const std::optional<int32_t> direct = readCurrent(
        [](const auto& values, size_t slot) -> std::optional<int32_t> {
            // Null answers 0, and a whole number within 32 bits is returned as it lies. A slot
            // without a cell, another kind or a larger number gives no answer here and goes the
            // long way through Value and Convert.
            const std::optional<TDataSet::TCell> c = values.Cell(slot);
            if (!c)
                return std::nullopt;
            if (c->Kind == TDataSet::TCellKind::Null)
                return 0;
            if ((c->Kind == TDataSet::TCellKind::Int || c->Kind == TDataSet::TCellKind::LongLong) && c->Int >= INT32_MIN
                && c->Int <= INT32_MAX)
                return int32_t(c->Int);
            return std::nullopt;
        },
        [] { return std::optional<int32_t>(); });
    if (direct)
        return *direct;
    const QVariant v = Value();
    if (isNullValue(v))
        return 0;
    if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong) {
        const qint64 i = v.toLongLong();
        if (i >= INT32_MIN && i <= INT32_MAX)
            return int32_t(i);
    }
    // The temporary ftInteger field brings Convert's rules: text is parsed, while a fraction or a
    // number outside 32 bits throws instead of being cut. It is given this field's name for the
    // error text.
    const QVariant c = TField(nullptr, fieldName_, ftInteger).Convert(v);
    return int32_t(c.toLongLong());
}

int64_t TField::AsLargeInt() const
{
    const QVariant v = Value();
    if (isNullValue(v))
        return 0;
    // A whole exact decimal is read from its digits: a double would round past 2^53.
    if (dataType_ == ftFMTBcd && v.typeId() == QMetaType::QString) {
        const QByteArray digits = v.toString().toLatin1();
        int64_t whole = 0;
        // "9007199254740993" (2^53 + 1) comes back unchanged this way. Parsing must reach the end
        // of the text: "12.5" stops at the point and goes on to Convert, which refuses the
        // fraction, and a number too large for 64 bits fails here and is refused there as well.
        const auto [end, ec] = std::from_chars(digits.constData(), digits.constData() + digits.size(), whole);
        if (ec == std::errc() && end == digits.constData() + digits.size())
            return whole;
    }
    return TField(nullptr, fieldName_, ftLargeint).Convert(v).toLongLong();
}

double TField::AsFloat() const
{
    // Read where it lies: a walk reads one number per record.
    const std::optional<double> direct = readCurrent(
        [](const auto& values, size_t slot) -> std::optional<double> {
            // Null counts as 0, and so does a field without a current record, through the second
            // callable. Cells of other kinds, such as text or dates, are left to the general path
            // below.
            if (const std::optional<TDataSet::TCell> c = values.Cell(slot)) {
                switch (c->Kind) {
                case TDataSet::TCellKind::Null: return 0.0;
                case TDataSet::TCellKind::Double: return c->Real;
                case TDataSet::TCellKind::Int:
                case TDataSet::TCellKind::LongLong: return double(c->Int);
                default: return std::nullopt;
                }
            }
            const QVariant& v = values[slot];
            if (isNullValue(v))
                return 0.0;
            if (v.typeId() == QMetaType::Double)
                return *static_cast<const double*>(v.constData());
            return std::nullopt;
        },
        [] { return std::optional<double>(0.0); });
    if (direct)
        return *direct;
    const QVariant v = Value();
    const int type = v.typeId();
    // Convert to ftFloat refuses dates, so they are turned into their date number here first.
    if (type == QMetaType::QDate || type == QMetaType::QTime || type == QMetaType::QDateTime)
        return AsDateTime();
    if (type == QMetaType::Int || type == QMetaType::LongLong)
        return v.toDouble();
    // Texts that SpecialNumberText recognises return their double directly, without going through
    // the checks of Convert.
    if (dataType_ == ftFMTBcd && type == QMetaType::QString)
        if (const std::optional<double> special = SpecialNumberText(*static_cast<const QString*>(v.constData())))
            return *special;
    return TField(nullptr, fieldName_, ftFloat).Convert(v).toDouble();
}

bool TField::AsBoolean() const
{
    const QVariant v = Value();
    if (isNullValue(v))
        return false;
    // Text columns hold flags as words ("Yes", "True", "Y", "no"...): the first letter decides.
    if (IsStringFieldType(dataType_)) {
        const QString s = v.toString();
        return !s.isEmpty() && QStringView(u"TtYy").contains(s.front());
    }
    // Other types follow Convert's boolean rules: a number is true when it is not 0, while memo
    // text other than true, false, 1 or 0 throws.
    return TField(nullptr, fieldName_, ftBoolean).Convert(v).toBool();
}

void TField::SetAsBoolean(bool value)
{
    // Text columns get whole words, whose first letter AsBoolean reads back.
    if (IsStringFieldType(dataType_))
        SetAsString(value ? QStringLiteral("True") : QStringLiteral("False"));
    else
        SetValue(QVariant(value));
}

double TField::AsDateTime() const
{
    const QVariant v = Value();
    if (isNullValue(v))
        return 0;
    // Converting to ftDateTime first gives a plain date its midnight and a plain time its place on
    // 1899-12-30, so all three kinds go through one calculation. Null returns 0 above, the same
    // number as day zero itself.
    const QVariant c = TField(nullptr, fieldName_, ftDateTime).Convert(v);
    return DateTimeToDouble(c.toDateTime());
}

void TField::SetAsDateTime(double value)
{
    const QDateTime dt = DoubleToDateTime(value);
    // Checked before SetValue because the message can still show the number here; an invalid
    // QDateTime has no text to show.
    if (!dt.isValid())
        throw EDatabaseError(SInvalidValue.arg(numberText(value), DisplayName()));
    SetValue(QVariant(dt));
}

QString TField::DisplayText() const
{
    // A boolean field shows words even when its stored value is a number. Null is left to
    // AsString, which gives an empty text.
    if (dataType_ == ftBoolean && !IsNull())
        return AsBoolean() ? QStringLiteral("True") : QStringLiteral("False");
    // BlobType decides, not the field type, so a blob whose BlobType is set to a memo type shows
    // its text. Binary blobs show the placeholder without looking at the content, so null ones
    // show it too.
    if (IsBlob() && !IsMemoFieldType(BlobType))
        return QStringLiteral("(BLOB)");
    return AsString();
}

// ---------------------------------------------------------------------------------------------
// Parameters

TParam& TParams::Items(int index)
{
    if (index < 0 || index >= Count())
        throw EListError(SListIndex.arg(index));
    return items_[size_t(index)];
}

const TParam& TParams::Items(int index) const { return const_cast<TParams*>(this)->Items(index); }

TParam* TParams::FindParam(const QString& name)
{
    // Names match without regard to case, and the first match wins. The pointer leads into the
    // vector, so it must not be kept across Add or AssignNames.
    for (auto& p : items_)
        if (p.Name.compare(name, Qt::CaseInsensitive) == 0)
            return &p;
    return nullptr;
}

TParam& TParams::ParamByName(const QString& name)
{
    if (TParam* p = FindParam(name))
        return *p;
    throw EDatabaseError(SParamNotFound.arg(name));
}

TParam& TParams::Add(const QString& name)
{
    // Names are not checked for duplicates here; FindParam would reach only the first of them. The
    // reference returned is good until the next Add, which may move the items.
    items_.push_back(TParam{name, ftUnknown, QVariant()});
    return items_.back();
}

void TParams::AssignNames(const QStringList& names)
{
    // Parameters whose names remain keep their type, value and old spelling, so new SQL text does
    // not lose values already set. Repeats collapse: "A, b, a" gives two parameters, so there can
    // be fewer of them than placeholders.
    std::vector<TParam> next;
    for (const QString& n : names) {
        bool dup = false;
        for (const auto& p : next)
            dup = dup || p.Name.compare(n, Qt::CaseInsensitive) == 0;
        if (dup)
            continue;
        TParam* old = FindParam(n);
        next.push_back(old ? *old : TParam{n, ftUnknown, QVariant()});
    }
    // Replaced only after the loop, because FindParam still searches the old items while it runs.
    items_ = std::move(next);
}

TParsedSql ParseSqlParams(const QString& sql)
{
    // Replaces each :name with ? and lists the names in order, one for each placeholder, repeats
    // included, so the n-th name belongs to the n-th ? put in. "A = :id and B = ':x'" becomes "A =
    // ? and B = ':x'" with the single name id.
    TParsedSql out;
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = sql[i];
        if (c == u'\'' || c == u'"' || c == u'`') {
            qsizetype j = i + 1;
            while (j < n) {
                if (sql[j] == c) {
                    // A doubled quote is a quote character within the text, so 'it''s :a' is
                    // skipped as one piece and :a is not taken for a parameter.
                    if (j + 1 < n && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // An unclosed quote leaves j at n; the min keeps the copy within the text, and the
            // loop then ends.
            out.Text += sql.mid(i, std::min(j + 1, n) - i);
            i = j + 1;
            continue;
        }
        if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
            // The line break itself is not part of the comment and is copied by the next round.
            qsizetype j = sql.indexOf(u'\n', i);
            if (j < 0)
                j = n;
            out.Text += sql.mid(i, j - i);
            i = j;
            continue;
        }
        if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
            qsizetype j = sql.indexOf(QLatin1String("*/"), i + 2);
            j = j < 0 ? n : j + 2;
            out.Text += sql.mid(i, j - i);
            i = j;
            continue;
        }
        if (c == u':') {
            // Both colons of a cast such as x::int are passed on together; otherwise the second
            // one would start a parameter named int.
            if (i + 1 < n && sql[i + 1] == u':') {
                out.Text += QLatin1String("::");
                i += 2;
                continue;
            }
            qsizetype j = i + 1;
            while (j < n && (sql[j].isLetterOrNumber() || sql[j] == u'_'))
                ++j;
            // A colon counts only when a name follows and no letter, digit or underscore stands
            // before it. So ":=" and the "12:30" of a bare time stay as they are.
            if (j > i + 1 && !(i > 0 && (sql[i - 1].isLetterOrNumber() || sql[i - 1] == u'_'))) {
                out.Names << sql.mid(i + 1, j - i - 1);
                out.Text += u'?';
                i = j;
                continue;
            }
        }
        out.Text += c;
        ++i;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Data links and sources

TDataLink::~TDataLink() { SetDataSource(nullptr); }

void TDataLink::SetDataSource(TDataSource* source)
{
    if (source == dataSource_)
        return;
    // The source holds plain pointers to its links, so the old one must drop this link before the
    // new one is set. ActiveChanged comes last and sees the new source; setting the same source
    // again does nothing.
    if (dataSource_) {
        auto& l = dataSource_->links_;
        l.erase(std::remove(l.begin(), l.end(), this), l.end());
    }
    dataSource_ = source;
    if (dataSource_)
        dataSource_->links_.push_back(this);
    ActiveChanged();
}

TDataSet* TDataLink::DataSet() const { return dataSource_ ? dataSource_->DataSet() : nullptr; }

bool TDataLink::Active() const
{
    // True only with a source that is enabled and has an open data set.
    TDataSet* ds = DataSet();
    return dataSource_ && dataSource_->Enabled && ds && ds->Active();
}

void TDataLink::DataEvent(TDataEvent event, TField* field, int info)
{
    // Turns the source's events into calls of the link's own methods. A field change and a record
    // change both end in RecordChanged, which gets the field passed with the event; info is used
    // only for scrolling.
    switch (event) {
    case TDataEvent::deUpdateState:
        ActiveChanged();
        EditingChanged();
        break;
    case TDataEvent::deFieldChange:
    case TDataEvent::deRecordChange: RecordChanged(field); break;
    case TDataEvent::deDataSetChange: DataSetChanged(); break;
    case TDataEvent::deDataSetScroll: DataSetScrolled(info); break;
    case TDataEvent::deLayoutChange: LayoutChanged(); break;
    case TDataEvent::deUpdateRecord: UpdateData(); break;
    }
}

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource()
{
    Destroying();
    // The data set goes first, while the links are still attached, so an enabled source can tell
    // them of the change. The links are then walked in a copy, since each SetDataSource(nullptr)
    // removes its link from links_.
    SetDataSet(nullptr);
    for (TDataLink* l : std::vector<TDataLink*>(links_))
        l->SetDataSource(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet)
{
    if (dataSet == dataSet_)
        return;
    // A source and its data set are tied in two ways: sources_ lists the source with the data set,
    // and the free notification tells it when the data set goes. Both must be made and undone
    // together, or one side would keep a dangling pointer.
    if (dataSet_) {
        auto& s = dataSet_->sources_;
        s.erase(std::remove(s.begin(), s.end(), this), s.end());
        RemoveFreeNotification(dataSet_);
    }
    dataSet_ = dataSet;
    if (dataSet_) {
        dataSet_->sources_.push_back(this);
        FreeNotification(dataSet_);
    }
    DataEvent(TDataEvent::deUpdateState, nullptr, 0);
}

TDataSetState TDataSource::State() const { return dataSet_ ? dataSet_->State() : TDataSetState::dsInactive; }

void TDataSource::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
    // The data set is being destroyed, but its sources_ is still used here, so the notice has to
    // come while its members exist. The pointer is cleared before the event, so links that ask for
    // the data set get none.
    if (operation == TOperation::opRemove && component == dataSet_) {
        auto& s = dataSet_->sources_;
        s.erase(std::remove(s.begin(), s.end(), this), s.end());
        dataSet_ = nullptr;
        DataEvent(TDataEvent::deUpdateState, nullptr, 0);
    }
}

void TDataSource::DataEvent(TDataEvent event, TField* field, int info)
{
    // A disabled source passes on nothing, state changes included.
    if (!Enabled)
        return;
    // A link's handler may detach or destroy links, so the loop walks a copy and calls a link only
    // if it is still in links_. Links added meanwhile do not get this event.
    for (TDataLink* l : std::vector<TDataLink*>(links_))
        if (std::find(links_.begin(), links_.end(), l) != links_.end())
            l->DataEvent(event, field, info);
    if (event == TDataEvent::deUpdateState && OnStateChange)
        OnStateChange(this);
    // The handlers run after the links, so they find the links already updated. OnDataChange gets
    // a field only when a single field changed; null stands for a change of the record, the data
    // or the position. Layout changes and record updates call no handler.
    if ((event == TDataEvent::deFieldChange || event == TDataEvent::deRecordChange
         || event == TDataEvent::deDataSetChange || event == TDataEvent::deDataSetScroll)
        && OnDataChange)
        OnDataChange(this, event == TDataEvent::deFieldChange ? field : nullptr);
}
