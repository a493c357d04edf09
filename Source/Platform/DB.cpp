#include "DB.h"

#include <QSet>
#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>

namespace {
const QString SFieldNotFound = QStringLiteral("Поле '%1' не найдено");
const QString SNotEditing = QStringLiteral("Набор данных не в режиме редактирования или вставки");
const QString SDataSetClosed = QStringLiteral("Операция невозможна на закрытом наборе данных");
const QString SDataSetOpen = QStringLiteral("Операция невозможна на открытом наборе данных");
const QString SReadOnlyDataSet = QStringLiteral("Невозможно изменить набор данных только для чтения");
const QString SReadOnlyField = QStringLiteral("Поле '%1' не может быть изменено");
const QString SRecordNotFound = QStringLiteral("Запись не найдена");
const QString SEmptyDataSet = QStringLiteral("Операция невозможна на пустом наборе данных");
const QString SFieldRequired = QStringLiteral("Поле '%1' должно иметь значение");
const QString SInvalidValue = QStringLiteral("'%1' не является допустимым значением поля '%2'");
const QString SValueOutOfRange =
    QStringLiteral("'%1' не является допустимым значением поля '%2'. Допустимый диапазон от %3 до %4");
const QString SParamNotFound = QStringLiteral("Параметр '%1' не найден");
const QString SCircularLink = QStringLiteral("Циклическая связь наборов данных");
const QString SListIndex = QStringLiteral("Индекс списка вне границ (%1)");

bool isNullValue(const QVariant& v) { return !v.isValid() || v.isNull(); }

QString numberText(double v) { return FloatToStrGeneral(v); }

// The value rounded to that many significant digits, in the usual number text.
QString numberText(double v, int precision)
{
    if (precision < 1 || precision > 14 || !std::isfinite(v))
        return numberText(v);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision - 1);
    double rounded = v;
    std::from_chars(buf, r.ptr, rounded, std::chars_format::scientific);
    return numberText(rounded);
}
} // namespace

QStringList SplitFieldNames(const QString& names)
{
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

bool IsStringFieldType(TFieldType type) { return type == ftString || type == ftWideString || type == ftFixedChar; }

bool IsNumericFieldType(TFieldType type)
{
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
    DisplayWidth = IsStringFieldType(type) ? std::max(1, std::min(size, 40)) : 10;
}

TField::~TField()
{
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
    if (!dataSet_)
        return -1;
    const auto& list = dataSet_->fields_;
    auto it = std::find(list.begin(), list.end(), this);
    return it == list.end() ? -1 : int(it - list.begin());
}

bool TField::CanModify() const
{
    return !ReadOnly && kind_ == TFieldKind::fkData && dataType_ != ftAutoInc && dataSet_ && dataSet_->CanModify();
}

QVariant TField::Value() const
{
    if (!dataSet_ || slot_ < 0)
        return QVariant();
    const TDataSet::TRecord* rec = dataSet_->activeRecord();
    if (!rec || size_t(slot_) >= rec->Values.size())
        return QVariant();
    return rec->Values[size_t(slot_)];
}

bool TField::IsNull() const { return isNullValue(Value()); }

QVariant TField::Convert(const QVariant& value) const
{
    if (isNullValue(value))
        return QVariant();
    auto bad = [&]() -> EDatabaseError { return EDatabaseError(SInvalidValue.arg(value.toString(), DisplayName())); };
    auto toNumber = [&]() -> double {
        if (value.typeId() == QMetaType::QString) {
            auto d = ParseNumberText(value.toString());
            if (!d)
                throw bad();
            return *d;
        }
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
        if (d != std::trunc(d))
            throw bad();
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
    case ftBCD:
    case ftFMTBcd: return QVariant(toNumber());
    case ftBoolean:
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
        if (value.typeId() == QMetaType::QDateTime)
            dt = value.toDateTime();
        else if (value.typeId() == QMetaType::QDate)
            dt = QDateTime(value.toDate(), QTime(0, 0), Qt::UTC);
        else if (value.typeId() == QMetaType::QTime)
            dt = QDateTime(QDate(1899, 12, 30), value.toTime(), Qt::UTC);
        else if (value.typeId() == QMetaType::QString) {
            dt = QDateTime::fromString(value.toString().trimmed(), Qt::ISODateWithMs);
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
        if (dataType_ == ftDate)
            return QVariant(dt.date());
        if (dataType_ == ftTime)
            return QVariant(dt.time());
        return QVariant(QDateTime(dt.date(), dt.time(), Qt::UTC));
    }
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftTypedBinary:
    case ftOraBlob:
        return QVariant(value.typeId() == QMetaType::QByteArray ? value.toByteArray() : value.toString().toUtf8());
    default: {
        QString s;
        if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
            s = numberText(value.toDouble());
        else if (value.typeId() == QMetaType::QByteArray)
            s = QString::fromUtf8(value.toByteArray());
        else
            s = value.toString();
        if (Size > 0 && IsStringFieldType(dataType_))
            s.truncate(Size);
        return QVariant(s);
    }
    }
}

void TField::SetValue(const QVariant& value)
{
    if (!dataSet_)
        throw EDatabaseError(SNotEditing);
    TDataSet& ds = *dataSet_;
    TDataSet::TRecord* rec = nullptr;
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
    if ((MinValue != 0 || MaxValue != 0) && !isNullValue(v) && IsNumericFieldType(dataType_)) {
        const double d = v.toDouble();
        if (d < MinValue || d > MaxValue)
            throw EDatabaseError(
                SValueOutOfRange.arg(numberText(d), DisplayName(), numberText(MinValue), numberText(MaxValue)));
    }
    if (size_t(slot_) >= rec->Values.size())
        return;
    rec->Values[size_t(slot_)] = v;
    if (rec == ds.calcRecord_)
        return;
    ds.modified_ = true;
    if (ds.AutoCalcFields)
        ds.calculate(ds.editBuffer_);
    ds.DataEvent(TDataEvent::deFieldChange, this);
}

TVariant TField::AsVariant() const
{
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
    const QVariant v = Value();
    if (isNullValue(v))
        return 0;
    if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong) {
        const qint64 i = v.toLongLong();
        if (i >= INT32_MIN && i <= INT32_MAX)
            return int32_t(i);
    }
    const QVariant c = TField(nullptr, fieldName_, ftInteger).Convert(v);
    return int32_t(c.toLongLong());
}

int64_t TField::AsLargeInt() const
{
    const QVariant v = Value();
    if (isNullValue(v))
        return 0;
    return TField(nullptr, fieldName_, ftLargeint).Convert(v).toLongLong();
}

double TField::AsFloat() const
{
    const QVariant v = Value();
    if (isNullValue(v))
        return 0;
    if (v.typeId() == QMetaType::QDate || v.typeId() == QMetaType::QTime || v.typeId() == QMetaType::QDateTime)
        return AsDateTime();
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong)
        return v.toDouble();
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
    return TField(nullptr, fieldName_, ftBoolean).Convert(v).toBool();
}

void TField::SetAsBoolean(bool value)
{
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
    const QVariant c = TField(nullptr, fieldName_, ftDateTime).Convert(v);
    return DateTimeToDouble(c.toDateTime());
}

void TField::SetAsDateTime(double value)
{
    const QDateTime dt = DoubleToDateTime(value);
    if (!dt.isValid())
        throw EDatabaseError(SInvalidValue.arg(numberText(value), DisplayName()));
    SetValue(QVariant(dt));
}

QString TField::DisplayText() const
{
    if (dataType_ == ftBoolean && !IsNull())
        return AsBoolean() ? QStringLiteral("True") : QStringLiteral("False");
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
    items_.push_back(TParam{name, ftUnknown, QVariant()});
    return items_.back();
}

void TParams::AssignNames(const QStringList& names)
{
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
    items_ = std::move(next);
}

TParsedSql ParseSqlParams(const QString& sql)
{
    TParsedSql out;
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = sql[i];
        if (c == u'\'' || c == u'"' || c == u'`') {
            qsizetype j = i + 1;
            while (j < n) {
                if (sql[j] == c) {
                    if (j + 1 < n && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            out.Text += sql.mid(i, std::min(j + 1, n) - i);
            i = j + 1;
            continue;
        }
        if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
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
            if (i + 1 < n && sql[i + 1] == u':') {
                out.Text += QLatin1String("::");
                i += 2;
                continue;
            }
            qsizetype j = i + 1;
            while (j < n && (sql[j].isLetterOrNumber() || sql[j] == u'_'))
                ++j;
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
    TDataSet* ds = DataSet();
    return dataSource_ && dataSource_->Enabled && ds && ds->Active();
}

void TDataLink::DataEvent(TDataEvent event, TField* field, int info)
{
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
    SetDataSet(nullptr);
    for (TDataLink* l : std::vector<TDataLink*>(links_))
        l->SetDataSource(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet)
{
    if (dataSet == dataSet_)
        return;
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
    if (operation == TOperation::opRemove && component == dataSet_) {
        auto& s = dataSet_->sources_;
        s.erase(std::remove(s.begin(), s.end(), this), s.end());
        dataSet_ = nullptr;
        DataEvent(TDataEvent::deUpdateState, nullptr, 0);
    }
}

void TDataSource::DataEvent(TDataEvent event, TField* field, int info)
{
    if (!Enabled)
        return;
    for (TDataLink* l : std::vector<TDataLink*>(links_))
        if (std::find(links_.begin(), links_.end(), l) != links_.end())
            l->DataEvent(event, field, info);
    if (event == TDataEvent::deUpdateState && OnStateChange)
        OnStateChange(this);
    if ((event == TDataEvent::deFieldChange || event == TDataEvent::deRecordChange
         || event == TDataEvent::deDataSetChange || event == TDataEvent::deDataSetScroll)
        && OnDataChange)
        OnDataChange(this, event == TDataEvent::deFieldChange ? field : nullptr);
}

// ---------------------------------------------------------------------------------------------
// TDataSet

class TDataSet::TMasterLink : public TDataLink {
public:
    explicit TMasterLink(TDataSet& detail) : detail_(detail) {}

protected:
    void ActiveChanged() override { detail_.masterChanged(); }
    void RecordChanged(TField* field) override
    {
        // Edits of the master's key move the detail only once they are posted.
        if (!field)
            detail_.masterChanged();
    }
    void DataSetScrolled(int) override { detail_.masterChanged(); }
    void DataSetChanged() override { detail_.masterChanged(); }

private:
    TDataSet& detail_;
};

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet()
{
    Destroying();
    masterLink_.reset();
    for (TDataSource* s : std::vector<TDataSource*>(sources_))
        s->SetDataSet(nullptr);
    // Fields go before the dataset part of the object does.
    while (!fields_.empty())
        delete fields_.back();
}

void TDataSet::CheckActive() const
{
    if (!Active())
        throw EDatabaseError(SDataSetClosed);
}

void TDataSet::CheckInactive() const
{
    if (Active())
        throw EDatabaseError(SDataSetOpen);
}

void TDataSet::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
    if (operation == TOperation::opRemove && component == masterSource_) {
        masterSource_ = nullptr;
        if (masterLink_)
            masterLink_->SetDataSource(nullptr);
    }
    if (operation == TOperation::opRemove) {
        for (TField* f : fields_)
            if (f->LookupDataSet == component)
                f->LookupDataSet = nullptr;
    }
}

void TDataSet::setState(TDataSetState state)
{
    if (state_ == state)
        return;
    state_ = state;
    modified_ = false;
    DataEvent(TDataEvent::deUpdateState);
}

void TDataSet::DataEvent(TDataEvent event, TField* field, int info)
{
    if (disableCount_ > 0 && event != TDataEvent::deUpdateState) {
        pendingChange_ = true;
        return;
    }
    for (TDataSource* s : std::vector<TDataSource*>(sources_))
        s->DataEvent(event, field, info);
}

void TDataSet::EnableControls()
{
    if (disableCount_ > 0 && --disableCount_ == 0 && pendingChange_) {
        pendingChange_ = false;
        DataEvent(TDataEvent::deDataSetChange);
    }
}

void TDataSet::UpdateFieldDefs()
{
    std::vector<TFieldDef> defs;
    InternalInitFieldDefs(defs);
    FieldDefs = std::move(defs);
}

void TDataSet::CreateFields()
{
    if (FieldDefs.empty())
        UpdateFieldDefs();
    for (const TFieldDef& d : FieldDefs) {
        if (FindField(d.Name))
            continue;
        auto* f = new TField(this, d.Name, d.DataType, TFieldKind::fkData, d.Size);
        f->Required = d.Required;
        f->ReadOnly = d.ReadOnly;
        f->InPrimaryKey = d.InPrimaryKey;
        f->Origin = d.Name;
        fields_.push_back(f);
    }
}

TField* TDataSet::AddField(const QString& name, TFieldType type, TFieldKind kind, int size)
{
    CheckInactive();
    auto* f = new TField(this, name, type, kind, size);
    fields_.push_back(f);
    return f;
}

TField* TDataSet::Fields(int index) const
{
    if (index < 0 || index >= FieldCount())
        throw EListError(SListIndex.arg(index));
    return fields_[size_t(index)];
}

TField* TDataSet::FindField(const QString& name) const
{
    for (TField* f : fields_)
        if (f->FieldName().compare(name, Qt::CaseInsensitive) == 0)
            return f;
    return nullptr;
}

TField* TDataSet::FieldByName(const QString& name) const
{
    if (TField* f = FindField(name))
        return f;
    throw EDatabaseError(SFieldNotFound.arg(name));
}

void TDataSet::GetFieldNames(QStringList& list) const
{
    list.clear();
    if (!fields_.empty()) {
        for (TField* f : fields_)
            list << f->FieldName();
    } else {
        for (const TFieldDef& d : FieldDefs)
            list << d.Name;
    }
}

std::vector<TField*> TDataSet::fieldList(const QString& names) const
{
    std::vector<TField*> out;
    for (const QString& n : SplitFieldNames(names))
        out.push_back(FieldByName(n));
    return out;
}

void TDataSet::SetActive(bool value)
{
    if (value == Active())
        return;
    if (value) {
        if (BeforeOpen)
            BeforeOpen(this);
        std::vector<TFieldDef> defs;
        InternalInitFieldDefs(defs);
        FieldDefs = defs;
        std::vector<std::vector<QVariant>> fetched;
        InternalFetch(defs, fetched);
        // Fields: persistent ones stay; missing data fields are made for this opening.
        const bool hadDataFields =
            std::any_of(fields_.begin(), fields_.end(), [](TField* f) { return f->FieldKind() == TFieldKind::fkData; });
        if (!hadDataFields) {
            std::vector<TField*> extra = fields_;
            fields_.clear();
            for (const TFieldDef& d : defs) {
                auto* f = new TField(this, d.Name, d.DataType, TFieldKind::fkData, d.Size);
                f->Required = d.Required;
                f->ReadOnly = d.ReadOnly;
                f->InPrimaryKey = d.InPrimaryKey;
                f->Origin = d.Name;
                f->Name = QStringLiteral("auto");
                fields_.push_back(f);
            }
            fields_.insert(fields_.end(), extra.begin(), extra.end());
        }
        std::vector<int> columnOf(fields_.size(), -1);
        for (size_t i = 0; i < fields_.size(); ++i) {
            fields_[i]->slot_ = int(i);
            if (fields_[i]->FieldKind() != TFieldKind::fkData)
                continue;
            for (size_t c = 0; c < defs.size(); ++c)
                if (defs[c].Name.compare(fields_[i]->FieldName(), Qt::CaseInsensitive) == 0) {
                    columnOf[i] = int(c);
                    break;
                }
            if (columnOf[i] < 0)
                throw EDatabaseError(SFieldNotFound.arg(fields_[i]->FieldName()));
        }
        rows_.clear();
        rows_.reserve(fetched.size());
        for (auto& src : fetched) {
            TRecord rec;
            rec.Id = nextId_++;
            rec.Values.resize(fields_.size());
            for (size_t i = 0; i < fields_.size(); ++i)
                if (columnOf[i] >= 0 && size_t(columnOf[i]) < src.size())
                    rec.Values[i] = std::move(src[size_t(columnOf[i])]);
            for (size_t c = defs.size(); c < src.size(); ++c)
                rec.Values.push_back(std::move(src[c]));
            rows_.push_back(std::move(rec));
        }
        state_ = TDataSetState::dsBrowse;
        try {
            calculateAll();
            compileFilter();
            rebuildView(std::nullopt);
        } catch (...) {
            state_ = TDataSetState::dsInactive;
            rows_.clear();
            view_.clear();
            throw;
        }
        state_ = TDataSetState::dsInactive;
        setState(TDataSetState::dsBrowse);
        DataEvent(TDataEvent::deLayoutChange);
        if (AfterOpen)
            AfterOpen(this);
        doAfterScroll();
    } else {
        if (BeforeClose)
            BeforeClose(this);
        if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
            editBuffer_ = TRecord();
            insertAt_ = -1;
        }
        InternalClose();
        rows_.clear();
        view_.clear();
        cur_ = -1;
        bof_ = eof_ = true;
        filterExpr_.reset();
        for (TField* f : std::vector<TField*>(fields_))
            if (f->Name == u"auto")
                delete f;
        setState(TDataSetState::dsInactive);
        if (AfterClose)
            AfterClose(this);
    }
}

void TDataSet::compileFilter()
{
    filterExpr_.reset();
    if (filtered_ && !filter_.trimmed().isEmpty())
        filterExpr_ = TFilterExpression::Parse(
            filter_, [this](const QString& name) { return slotOf(name); }, filterOptions_);
}

int TDataSet::slotOf(const QString& name) const
{
    TField* f = FindField(name);
    return f ? f->slot_ : -1;
}

void TDataSet::calculate(TRecord& rec)
{
    bool any = false;
    for (TField* f : fields_)
        if (f->Calculated() || f->Lookup()) {
            any = true;
            rec.Values[size_t(f->slot_)] = QVariant();
        }
    if (!any)
        return;
    // Lookup fields read the lookup dataset without moving it.
    const TRecord* savedRead = readOverride_;
    readOverride_ = &rec;
    for (TField* f : fields_) {
        if (!f->Lookup() || !f->LookupDataSet || !f->LookupDataSet->Active())
            continue;
        std::vector<QVariant> keys;
        for (TField* k : fieldList(f->KeyFields))
            keys.push_back(rec.Values[size_t(k->slot_)]);
        const QVariant r = f->LookupDataSet->Lookup(f->LookupKeyFields, keys, f->LookupResultField);
        rec.Values[size_t(f->slot_)] = r;
    }
    TRecord* savedCalc = calcRecord_;
    calcRecord_ = &rec;
    const TDataSetState savedState = state_;
    try {
        if (OnCalcFields) {
            state_ = TDataSetState::dsCalcFields;
            OnCalcFields(this);
        }
    } catch (...) {
        state_ = savedState;
        calcRecord_ = savedCalc;
        readOverride_ = savedRead;
        throw;
    }
    state_ = savedState;
    calcRecord_ = savedCalc;
    readOverride_ = savedRead;
}

void TDataSet::calculateAll()
{
    for (TRecord& r : rows_)
        calculate(r);
}

bool TDataSet::recordVisible(const TRecord& rec)
{
    const TRecord* saved = readOverride_;
    readOverride_ = &rec;
    struct Restore {
        TDataSet* ds;
        const TRecord* saved;
        ~Restore() { ds->readOverride_ = saved; }
    } restore{this, saved};
    if (masterSource_ && masterSource_->DataSet() && !MasterFields.isEmpty()) {
        TDataSet* master = masterSource_->DataSet();
        if (!master->Active() || !master->HasActiveRecord())
            return false;
        const QStringList mf = SplitFieldNames(MasterFields);
        const QStringList df = SplitFieldNames(DetailFields.isEmpty() ? MasterFields : DetailFields);
        for (int i = 0; i < mf.size() && i < df.size(); ++i) {
            const QVariant mv = master->FieldByName(mf[i])->Value();
            const int s = slotOf(df[i]);
            if (s < 0)
                throw EDatabaseError(SFieldNotFound.arg(df[i]));
            const QVariant dv = rec.Values[size_t(s)];
            if (isNullValue(mv) || isNullValue(dv))
                return false;
            TField probe(nullptr, QString(), fields_[size_t(s)]->DataType());
            QVariant mc;
            try {
                mc = probe.Convert(mv);
            } catch (const EDatabaseError&) {
                return false;
            }
            if (mc != dv && mc.toString() != dv.toString())
                return false;
        }
    }
    if (filterExpr_ && !filterExpr_->Matches([&rec](int column) { return rec.Values[size_t(column)]; }))
        return false;
    if (filtered_ && OnFilterRecord) {
        bool accept = true;
        const TDataSetState s = state_;
        state_ = TDataSetState::dsFilter;
        try {
            OnFilterRecord(this, accept);
        } catch (...) {
            state_ = s;
            throw;
        }
        state_ = s;
        if (!accept)
            return false;
    }
    return true;
}

void TDataSet::rebuildView(std::optional<uint64_t> keepId)
{
    view_.clear();
    for (size_t i = 0; i < rows_.size(); ++i)
        if (recordVisible(rows_[i]))
            view_.push_back(i);
    cur_ = view_.empty() ? -1 : 0;
    if (keepId) {
        const int at = viewIndexOf(*keepId);
        if (at >= 0)
            cur_ = at;
    }
    bof_ = cur_ <= 0;
    eof_ = view_.empty();
}

int TDataSet::viewIndexOf(uint64_t id) const
{
    for (size_t i = 0; i < view_.size(); ++i)
        if (rows_[view_[i]].Id == id)
            return int(i);
    return -1;
}

const TDataSet::TRecord* TDataSet::activeRecord() const
{
    if (readOverride_)
        return readOverride_;
    if (calcRecord_)
        return calcRecord_;
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
        return &editBuffer_;
    if (state_ == TDataSetState::dsInactive || cur_ < 0 || size_t(cur_) >= view_.size())
        return nullptr;
    return &rows_[view_[size_t(cur_)]];
}

TDataSet::TRecord* TDataSet::activeRecord() { return const_cast<TRecord*>(std::as_const(*this).activeRecord()); }

void TDataSet::doAfterScroll()
{
    if (AfterScroll)
        AfterScroll(this);
}

void TDataSet::First()
{
    CheckBrowseMode();
    cur_ = view_.empty() ? -1 : 0;
    bof_ = true;
    eof_ = view_.empty();
    DataEvent(TDataEvent::deDataSetChange);
    doAfterScroll();
}

void TDataSet::Last()
{
    CheckBrowseMode();
    cur_ = int(view_.size()) - 1;
    eof_ = true;
    bof_ = view_.empty();
    DataEvent(TDataEvent::deDataSetChange);
    doAfterScroll();
}

int TDataSet::MoveBy(int distance)
{
    CheckBrowseMode();
    if (view_.empty() || distance == 0) {
        if (view_.empty())
            bof_ = eof_ = true;
        return 0;
    }
    const int64_t target = int64_t(cur_) + distance;
    int moved;
    if (target < 0) {
        moved = -cur_;
        cur_ = 0;
        bof_ = true;
        eof_ = false;
    } else if (target >= int64_t(view_.size())) {
        moved = int(view_.size()) - 1 - cur_;
        cur_ = int(view_.size()) - 1;
        eof_ = true;
        bof_ = false;
    } else {
        moved = distance;
        cur_ = int(target);
        bof_ = eof_ = false;
    }
    if (moved != 0) {
        DataEvent(TDataEvent::deDataSetScroll, nullptr, moved);
        doAfterScroll();
    }
    return moved;
}

int TDataSet::RecNo() const
{
    if (state_ == TDataSetState::dsInactive || cur_ < 0 || state_ == TDataSetState::dsInsert)
        return -1;
    return cur_ + 1;
}

void TDataSet::SetRecNo(int value)
{
    CheckBrowseMode();
    if (value < 1 || value > RecordCount())
        return;
    MoveBy(value - 1 - cur_);
}

int TDataSet::DisplayRowCount() const
{
    if (!Active())
        return 0;
    return int(view_.size()) + (state_ == TDataSetState::dsInsert ? 1 : 0);
}

int TDataSet::ActiveDisplayRow() const
{
    if (state_ == TDataSetState::dsInsert)
        return std::clamp(insertAt_, 0, int(view_.size()));
    if (!Active() || cur_ < 0 || size_t(cur_) >= view_.size())
        return -1;
    return cur_;
}

bool TDataSet::GotoDisplayRow(int row)
{
    if (row < 0 || row >= DisplayRowCount())
        return false;
    if (row == ActiveDisplayRow())
        return true;
    size_t viewPos = size_t(row);
    if (state_ == TDataSetState::dsInsert && row > ActiveDisplayRow())
        --viewPos;
    const uint64_t id = rows_[view_[viewPos]].Id;
    CheckBrowseMode();
    const int index = viewIndexOf(id);
    if (index < 0)
        return false;
    MoveBy(index - cur_);
    return true;
}

TDataSet::TReadRowScope::TReadRowScope(const TDataSet& dataSet, int row)
    : dataSet_(const_cast<TDataSet&>(dataSet)), saved_(dataSet.readOverride_)
{
    TDataSet& ds = dataSet_;
    if (row < 0 || row >= ds.DisplayRowCount())
        return;
    const int active = ds.ActiveDisplayRow();
    const bool editing = ds.state_ == TDataSetState::dsEdit || ds.state_ == TDataSetState::dsInsert;
    if (editing && row == active)
        ds.readOverride_ = &ds.editBuffer_;
    else {
        size_t viewPos = size_t(row);
        if (ds.state_ == TDataSetState::dsInsert && row > active)
            --viewPos;
        ds.readOverride_ = &ds.rows_[ds.view_[viewPos]];
    }
    valid_ = true;
}

TDataSet::TReadRowScope::~TReadRowScope() { dataSet_.readOverride_ = saved_; }

TDataSet::TBookmark TDataSet::GetBookmark() const
{
    if (!Active() || cur_ < 0 || size_t(cur_) >= view_.size())
        return TBookmark();
    const uint64_t id = rows_[view_[size_t(cur_)]].Id;
    TBookmark b(8, '\0');
    for (int i = 0; i < 8; ++i)
        b[i] = char((id >> (8 * i)) & 0xFF);
    return b;
}

namespace {
std::optional<uint64_t> bookmarkId(const QByteArray& b)
{
    if (b.size() != 8)
        return std::nullopt;
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i)
        id |= uint64_t(uint8_t(b[i])) << (8 * i);
    return id;
}
} // namespace

bool TDataSet::BookmarkValid(const TBookmark& bookmark) const
{
    auto id = bookmarkId(bookmark);
    return Active() && id && viewIndexOf(*id) >= 0;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark)
{
    CheckBrowseMode();
    auto id = bookmarkId(bookmark);
    const int at = id ? viewIndexOf(*id) : -1;
    if (at < 0)
        throw EDatabaseError(SRecordNotFound);
    cur_ = at;
    bof_ = eof_ = false;
    DataEvent(TDataEvent::deDataSetChange);
    doAfterScroll();
}

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) const
{
    auto ia = bookmarkId(a), ib = bookmarkId(b);
    if (!ia || !ib)
        return ia ? 1 : ib ? -1 : 0;
    const int pa = viewIndexOf(*ia), pb = viewIndexOf(*ib);
    return pa < pb ? -1 : pa > pb ? 1 : 0;
}

std::optional<size_t> TDataSet::findRecord(const std::vector<TField*>& keys, const std::vector<QVariant>& values,
                                           TLocateOptions options) const
{
    if (keys.size() != values.size())
        throw EDatabaseError(QStringLiteral("Число значений не совпадает с числом полей"));
    std::vector<QVariant> wanted;
    for (size_t k = 0; k < keys.size(); ++k) {
        if (isNullValue(values[k]))
            wanted.push_back(QVariant());
        else if ((options & loPartialKey) || (options & loCaseInsensitive))
            wanted.push_back(values[k]);
        else {
            try {
                wanted.push_back(keys[k]->Convert(values[k]));
            } catch (const EDatabaseError&) {
                return std::nullopt;
            }
        }
    }
    const Qt::CaseSensitivity cs = (options & loCaseInsensitive) ? Qt::CaseInsensitive : Qt::CaseSensitive;
    for (size_t v = 0; v < view_.size(); ++v) {
        const TRecord& rec = rows_[view_[v]];
        bool all = true;
        for (size_t k = 0; k < keys.size() && all; ++k) {
            const QVariant& have = rec.Values[size_t(keys[k]->slot_)];
            if (isNullValue(wanted[k])) {
                all = isNullValue(have);
                continue;
            }
            if (isNullValue(have)) {
                all = false;
                continue;
            }
            const bool textual = (options & (loPartialKey | loCaseInsensitive)) != 0;
            if (textual) {
                QString h = have.toString();
                if (have.typeId() == QMetaType::Double)
                    h = FloatToStrGeneral(have.toDouble());
                const QString w = wanted[k].toString();
                all = (options & loPartialKey) ? h.startsWith(w, cs) : h.compare(w, cs) == 0;
            } else
                all = have == wanted[k]
                      || (have.toString() == wanted[k].toString() && have.typeId() != QMetaType::Double);
        }
        if (all)
            return v;
    }
    return std::nullopt;
}

bool TDataSet::Locate(const QString& keyFields, const std::vector<QVariant>& keyValues, TLocateOptions options)
{
    CheckBrowseMode();
    const auto keys = fieldList(keyFields);
    auto found = findRecord(keys, keyValues, options);
    if (!found)
        return false;
    cur_ = int(*found);
    bof_ = eof_ = false;
    DataEvent(TDataEvent::deDataSetChange);
    doAfterScroll();
    return true;
}

namespace {
QVariant toQVariant(const TVariant& v)
{
    if (v.IsNull() || v.IsEmpty())
        return QVariant();
    if (v.VarType() == varBoolean)
        return QVariant(v.ToBoolean());
    if (v.VarType() == varDate)
        return QVariant(DoubleToDateTime(v.ToDouble()));
    if (v.IsOrdinal())
        return QVariant(qint64(v.ToInt64()));
    if (v.IsNumeric())
        return QVariant(v.ToDouble());
    return QVariant(v.ToString());
}
} // namespace

bool TDataSet::Locate(const QString& keyFields, const TVariant& keyValues, TLocateOptions options)
{
    std::vector<QVariant> values;
    if (const TSafeArray* a = keyValues.SafeArray())
        for (const TVariant& e : a->Elements())
            values.push_back(toQVariant(e));
    else
        values.push_back(toQVariant(keyValues));
    return Locate(keyFields, values, options);
}

QVariant TDataSet::Lookup(const QString& keyFields, const std::vector<QVariant>& keyValues, const QString& resultFields)
{
    CheckActive();
    auto found = findRecord(fieldList(keyFields), keyValues, 0);
    if (!found)
        return QVariant();
    const TRecord& rec = rows_[view_[*found]];
    const auto results = fieldList(resultFields);
    if (results.size() == 1)
        return rec.Values[size_t(results[0]->slot_)];
    QVariantList list;
    for (TField* f : results)
        list << rec.Values[size_t(f->slot_)];
    return list;
}

void TDataSet::refilter(const std::function<void()>& restore)
{
    CheckBrowseMode();
    try {
        compileFilter();
        rebuildView(std::nullopt);
    } catch (...) {
        restore();
        compileFilter();
        rebuildView(std::nullopt);
        throw;
    }
    DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::SetFilter(const QString& text)
{
    if (text == filter_)
        return;
    const QString old = filter_;
    filter_ = text;
    if (Active() && filtered_)
        refilter([&] { filter_ = old; });
}

void TDataSet::SetFiltered(bool value)
{
    if (value == filtered_)
        return;
    filtered_ = value;
    if (Active())
        refilter([&] { filtered_ = !value; });
}

void TDataSet::SetFilterOptions(TFilterOptions options)
{
    if (options == filterOptions_)
        return;
    const TFilterOptions old = filterOptions_;
    filterOptions_ = options;
    if (Active() && filtered_)
        refilter([&] { filterOptions_ = old; });
}

void TDataSet::SetMasterSource(TDataSource* source)
{
    if (source == masterSource_)
        return;
    for (TDataSource* s = source; s && s->DataSet(); s = s->DataSet()->masterSource_)
        if (s->DataSet() == this)
            throw EDatabaseError(SCircularLink);
    if (masterSource_)
        RemoveFreeNotification(masterSource_);
    masterSource_ = source;
    if (!masterLink_)
        masterLink_ = std::make_unique<TMasterLink>(*this);
    if (masterSource_)
        FreeNotification(masterSource_);
    masterLink_->SetDataSource(source);
}

void TDataSet::masterChanged()
{
    if (!Active() || state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
        return;
    rebuildView(std::nullopt);
    DataEvent(TDataEvent::deDataSetChange);
    doAfterScroll();
}

bool TDataSet::CanModify() const { return Active(); }

void TDataSet::checkEditing() const
{
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
        throw EDatabaseError(SNotEditing);
}

void TDataSet::Edit()
{
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
        return;
    CheckActive();
    if (!CanModify())
        throw EDatabaseError(SReadOnlyDataSet);
    if (view_.empty()) {
        Insert();
        return;
    }
    if (BeforeEdit)
        BeforeEdit(this);
    editBuffer_ = rows_[view_[size_t(cur_)]];
    setState(TDataSetState::dsEdit);
    DataEvent(TDataEvent::deRecordChange);
    if (AfterEdit)
        AfterEdit(this);
}

void TDataSet::Insert()
{
    CheckBrowseMode();
    CheckActive();
    if (!CanModify())
        throw EDatabaseError(SReadOnlyDataSet);
    if (BeforeInsert)
        BeforeInsert(this);
    editBuffer_ = TRecord();
    editBuffer_.Values.resize(fields_.size());
    insertAt_ = cur_ < 0 ? 0 : cur_;
    setState(TDataSetState::dsInsert);
    // A new detail row takes the master's key values.
    if (masterSource_ && masterSource_->DataSet() && masterSource_->DataSet()->HasActiveRecord()) {
        const QStringList mf = SplitFieldNames(MasterFields);
        const QStringList df = SplitFieldNames(DetailFields.isEmpty() ? MasterFields : DetailFields);
        for (int i = 0; i < mf.size() && i < df.size(); ++i)
            if (TField* f = FindField(df[i]))
                editBuffer_.Values[size_t(f->slot_)] =
                    f->Convert(masterSource_->DataSet()->FieldByName(mf[i])->Value());
    }
    if (OnNewRecord)
        OnNewRecord(this);
    modified_ = false; // what the new record starts with is no user's edit
    if (AutoCalcFields)
        calculate(editBuffer_);
    DataEvent(TDataEvent::deDataSetChange);
    if (AfterInsert)
        AfterInsert(this);
}

void TDataSet::Append()
{
    CheckBrowseMode();
    Insert();
    insertAt_ = int(view_.size());
}

void TDataSet::Post()
{
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) {
        CheckActive();
        return;
    }
    DataEvent(TDataEvent::deUpdateRecord);
    if (BeforePost)
        BeforePost(this);
    for (TField* f : fields_)
        if (f->Required && f->FieldKind() == TFieldKind::fkData && f->DataType() != ftAutoInc
            && isNullValue(editBuffer_.Values[size_t(f->slot_)]))
            throw EDatabaseError(SFieldRequired.arg(f->DisplayName()));
    const bool inserting = state_ == TDataSetState::dsInsert;
    std::vector<QVariant> values = editBuffer_.Values;
    std::vector<QVariant> oldValues;
    size_t rowIndex = 0;
    if (!inserting) {
        rowIndex = view_[size_t(cur_)];
        oldValues = rows_[rowIndex].Values;
    }
    InternalPost(fields_, oldValues, values);
    if (inserting) {
        TRecord rec;
        rec.Id = nextId_++;
        rec.Values = std::move(values);
        calculate(rec);
        // The row goes where it was inserted in the cache, kept visible until the next refresh.
        const size_t viewPos = std::min<size_t>(size_t(std::max(insertAt_, 0)), view_.size());
        const size_t rowPos = viewPos < view_.size() ? view_[viewPos] : rows_.size();
        rows_.insert(rows_.begin() + ptrdiff_t(rowPos), std::move(rec));
        for (size_t& v : view_)
            if (v >= rowPos)
                ++v;
        view_.insert(view_.begin() + ptrdiff_t(viewPos), rowPos);
        cur_ = int(viewPos);
    } else {
        rows_[rowIndex].Values = std::move(values);
        calculate(rows_[rowIndex]);
    }
    editBuffer_ = TRecord();
    insertAt_ = -1;
    bof_ = eof_ = false;
    setState(TDataSetState::dsBrowse);
    DataEvent(TDataEvent::deDataSetChange);
    if (AfterPost)
        AfterPost(this);
}

void TDataSet::Cancel()
{
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
        return;
    if (BeforeCancel)
        BeforeCancel(this);
    editBuffer_ = TRecord();
    insertAt_ = -1;
    setState(TDataSetState::dsBrowse);
    DataEvent(TDataEvent::deDataSetChange);
    if (AfterCancel)
        AfterCancel(this);
}

void TDataSet::Delete()
{
    CheckActive();
    if (state_ == TDataSetState::dsInsert) {
        Cancel();
        return;
    }
    if (view_.empty())
        throw EDatabaseError(SEmptyDataSet);
    if (!CanModify())
        throw EDatabaseError(SReadOnlyDataSet);
    if (state_ == TDataSetState::dsEdit)
        Cancel();
    if (BeforeDelete)
        BeforeDelete(this);
    const size_t rowIndex = view_[size_t(cur_)];
    InternalDelete(fields_, rows_[rowIndex].Values);
    rows_.erase(rows_.begin() + ptrdiff_t(rowIndex));
    view_.erase(view_.begin() + cur_);
    for (size_t& v : view_)
        if (v > rowIndex)
            --v;
    if (cur_ >= int(view_.size()))
        cur_ = int(view_.size()) - 1;
    bof_ = cur_ <= 0;
    eof_ = view_.empty();
    DataEvent(TDataEvent::deDataSetChange);
    if (AfterDelete)
        AfterDelete(this);
    doAfterScroll();
}

void TDataSet::CheckBrowseMode()
{
    CheckActive();
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
        DataEvent(TDataEvent::deUpdateRecord);
        Post();
    }
}

void TDataSet::ClearFields()
{
    checkEditing();
    for (TField* f : fields_)
        if (f->FieldKind() == TFieldKind::fkData)
            editBuffer_.Values[size_t(f->slot_)] = QVariant();
    if (AutoCalcFields)
        calculate(editBuffer_);
    DataEvent(TDataEvent::deRecordChange);
}

void TDataSet::Refresh()
{
    CheckBrowseMode();
    // Rows are matched again by the key fields when there are any, else by position.
    std::vector<TField*> keys;
    for (TField* f : fields_)
        if (f->InPrimaryKey)
            keys.push_back(f);
    std::vector<QVariant> keyValues;
    const int oldPos = cur_;
    if (const TRecord* r = activeRecord())
        for (TField* k : keys)
            keyValues.push_back(r->Values[size_t(k->slot_)]);
    std::vector<TFieldDef> defs = FieldDefs;
    std::vector<std::vector<QVariant>> fetched;
    InternalFetch(defs, fetched);
    std::vector<int> columnOf(fields_.size(), -1);
    for (size_t i = 0; i < fields_.size(); ++i)
        for (size_t c = 0; c < defs.size() && fields_[i]->FieldKind() == TFieldKind::fkData; ++c)
            if (defs[c].Name.compare(fields_[i]->FieldName(), Qt::CaseInsensitive) == 0)
                columnOf[i] = int(c);
    rows_.clear();
    for (auto& src : fetched) {
        TRecord rec;
        rec.Id = nextId_++;
        rec.Values.resize(fields_.size());
        for (size_t i = 0; i < fields_.size(); ++i)
            if (columnOf[i] >= 0 && size_t(columnOf[i]) < src.size())
                rec.Values[i] = std::move(src[size_t(columnOf[i])]);
        for (size_t c = defs.size(); c < src.size(); ++c)
            rec.Values.push_back(std::move(src[c]));
        rows_.push_back(std::move(rec));
    }
    calculateAll();
    rebuildView(std::nullopt);
    bool placed = false;
    if (!keys.empty() && !keyValues.empty()) {
        if (auto found = findRecord(keys, keyValues, 0)) {
            cur_ = int(*found);
            placed = true;
        }
    }
    if (!placed && oldPos >= 0 && !view_.empty())
        cur_ = std::min(oldPos, int(view_.size()) - 1);
    bof_ = cur_ <= 0;
    eof_ = view_.empty();
    DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::RecalculateFields()
{
    const bool editing = state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert;
    if (state_ != TDataSetState::dsBrowse && !editing)
        return;
    // The visible rows and the cursor stay as they are (a filter is applied again on refresh).
    calculateAll();
    if (editing && AutoCalcFields)
        calculate(editBuffer_);
    DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::InternalPost(const std::vector<TField*>&, const std::vector<QVariant>&, std::vector<QVariant>&) {}

void TDataSet::InternalDelete(const std::vector<TField*>&, const std::vector<QVariant>&) {}
