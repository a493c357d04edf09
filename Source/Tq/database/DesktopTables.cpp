#include "DesktopTables.h"

#include "AnsiCodePage.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QTime>
#include <charconv>
#include <cmath>
#include <memory>
extern "C" { // the header declares C functions without saying so
#include <paradox.h>
}
#include <shapefil.h>

namespace {
const QString SCannotOpen = QStringLiteral("Таблица '%1' не открыта: файл не найден, занят или поврежден");
const QString SNoDbfType = QStringLiteral("Поле '%1' таблицы dBASE '%2': тип '%3' не поддерживается");
const QString SNoParadoxType = QStringLiteral("Поле '%1' таблицы Paradox '%2': тип %3 не поддерживается");
const QString SParadoxReadOnly = QStringLiteral("Таблицы Paradox доступны только для чтения");
const QString SNoRecord = QStringLiteral("Запись изменена или удалена другим пользователем");
const QString SWriteFailed = QStringLiteral("Запись в таблицу '%1' не удалась");
const QString SValueTooWide = QStringLiteral("Значение поля '%1' не помещается в %2 знаков");

// The days of Paradox dates count from 1 January of year 1; pxlib converts through serial days.
constexpr long ParadoxDayOffset = 1721425;
// Timestamps count milliseconds from the same day; beyond a million years they are damage.
constexpr double MaxParadoxStampMs = 86400000.0 * 366e6;

struct TDbfCloser {
    void operator()(DBFInfo* h) const { DBFClose(h); }
};
using TDbf = std::unique_ptr<DBFInfo, TDbfCloser>;

TDbf openDbf(const QString& fileName, bool write)
{
    TDbf h(DBFOpen(QFile::encodeName(fileName).constData(), write ? "rb+" : "rb"));
    if (!h)
        throw EDatabaseError(SCannotOpen.arg(fileName));
    return h;
}

bool utf8CodePage(DBFHandle h)
{
    const char* cp = DBFGetCodePage(h);
    const QString page = cp ? QString::fromLatin1(cp).toUpper() : QString();
    return page.contains(QLatin1String("UTF")) || page == u"65001" || page == u"LDID/0";
}

QString decodeText(const char* text, bool utf8)
{
    const QByteArray bytes(text ? text : "");
    return (utf8 ? QString::fromUtf8(bytes) : FromAnsi(bytes)).trimmed();
}

// A number of a dBASE numeric field, read without the C locale.
QVariant parseNumber(const QByteArray& text, TFieldType type)
{
    const QByteArray t = text.trimmed();
    if (t.isEmpty())
        return QVariant();
    if (type == ftFloat) {
        double v = 0;
        const auto r = std::from_chars(t.constData(), t.constData() + t.size(), v);
        return r.ec == std::errc() ? QVariant(v) : QVariant();
    }
    qlonglong v = 0;
    const auto r = std::from_chars(t.constData(), t.constData() + t.size(), v);
    if (r.ec != std::errc())
        return QVariant();
    return type == ftInteger ? QVariant(int(v)) : QVariant(v);
}

TFieldDef dbfFieldDef(DBFHandle h, int i, const QString& table)
{
    char name[XBASE_FLDNAME_LEN_READ + 1] = {};
    int width = 0, decimals = 0;
    DBFGetFieldInfo(h, i, name, &width, &decimals);
    TFieldDef d;
    d.Name = QString::fromLatin1(name);
    switch (DBFGetNativeFieldType(h, i)) {
    case 'C':
        d.DataType = ftString;
        d.Size = width;
        break;
    case 'N':
    case 'F': d.DataType = decimals > 0 || width > 18 ? ftFloat : width > 9 ? ftLargeint : ftInteger; break;
    case 'L': d.DataType = ftBoolean; break;
    case 'D': d.DataType = ftDate; break;
    default: throw EDatabaseError(SNoDbfType.arg(d.Name, table, QString(QChar(DBFGetNativeFieldType(h, i)))));
    }
    return d;
}

std::vector<QVariant> readDbfRecord(DBFHandle h, int record, const std::vector<TFieldDef>& defs, bool utf8)
{
    std::vector<QVariant> row(defs.size());
    for (size_t i = 0; i < defs.size(); ++i) {
        const int f = int(i);
        if (DBFIsAttributeNULL(h, record, f))
            continue;
        const QByteArray raw(DBFReadStringAttribute(h, record, f));
        switch (defs[i].DataType) {
        case ftString: row[i] = decodeText(raw.constData(), utf8); break;
        case ftBoolean: {
            const QByteArray flag = raw.trimmed().toUpper();
            const char c = flag.isEmpty() ? ' ' : flag[0];
            if (c == 'T' || c == 'Y')
                row[i] = true;
            else if (c == 'F' || c == 'N')
                row[i] = false;
            break;
        }
        case ftDate: {
            const QDate date = QDate::fromString(QString::fromLatin1(raw.trimmed()), QStringLiteral("yyyyMMdd"));
            if (date.isValid())
                row[i] = date;
            break;
        }
        default: row[i] = parseNumber(raw, defs[i].DataType); break;
        }
    }
    return row;
}

// The text a dBASE numeric field stores: right-aligned in its width, written without the C locale.
QByteArray numberText(const QVariant& v, int width, int decimals, const QString& field)
{
    char buf[64];
    std::to_chars_result r;
    if (decimals > 0)
        r = std::to_chars(buf, buf + sizeof buf, v.toDouble(), std::chars_format::fixed, decimals);
    else
        r = std::to_chars(buf, buf + sizeof buf, v.toLongLong());
    QByteArray text(buf, int(r.ptr - buf));
    if (r.ec != std::errc() || text.size() > width)
        throw EDatabaseError(SValueTooWide.arg(field).arg(width));
    return text.rightJustified(width, ' ');
}

void writeDbfRecord(DBFHandle h, int record, const std::vector<TField*>& fields, const std::vector<QVariant>& values,
                    bool utf8, const QString& table)
{
    for (TField* f : fields) {
        if (f->FieldKind() != TFieldKind::fkData)
            continue;
        const int i = DBFGetFieldIndex(h, f->FieldName().toLatin1().constData());
        if (i < 0)
            continue;
        const QVariant& v = values[size_t(f->Index())];
        int ok = 0;
        if (!v.isValid() || v.isNull()) {
            ok = DBFWriteNULLAttribute(h, record, i);
        } else {
            int width = 0, decimals = 0;
            DBFGetFieldInfo(h, i, nullptr, &width, &decimals);
            switch (DBFGetNativeFieldType(h, i)) {
            case 'C': {
                const QByteArray bytes = utf8 ? v.toString().toUtf8() : ToAnsi(v.toString());
                if (bytes.size() > width)
                    throw EDatabaseError(SValueTooWide.arg(f->FieldName()).arg(width));
                ok = DBFWriteStringAttribute(h, record, i, bytes.constData());
                break;
            }
            case 'L': ok = DBFWriteLogicalAttribute(h, record, i, v.toBool() ? 'T' : 'F'); break;
            case 'D': {
                const QByteArray text = v.toDate().toString(QStringLiteral("yyyyMMdd")).toLatin1();
                ok = DBFWriteAttributeDirectly(h, record, i, const_cast<char*>(text.constData()));
                break;
            }
            default: {
                const QByteArray text = numberText(v, width, decimals, f->FieldName());
                ok = DBFWriteAttributeDirectly(h, record, i, const_cast<char*>(text.constData()));
                break;
            }
            }
        }
        if (!ok)
            throw EDatabaseError(SWriteFailed.arg(table));
    }
}

// The record of a dBASE table holding these values (deleted records aside); -1 when none does.
int findDbfRecord(DBFHandle h, const std::vector<TFieldDef>& defs, const std::vector<TField*>& fields,
                  const std::vector<QVariant>& values, bool utf8)
{
    const int count = DBFGetRecordCount(h);
    for (int r = 0; r < count; ++r) {
        if (DBFIsRecordDeleted(h, r))
            continue;
        const std::vector<QVariant> row = readDbfRecord(h, r, defs, utf8);
        bool same = true;
        for (TField* f : fields) {
            if (f->FieldKind() != TFieldKind::fkData)
                continue;
            for (size_t i = 0; same && i < defs.size(); ++i)
                if (defs[i].Name.compare(f->FieldName(), Qt::CaseInsensitive) == 0)
                    same = row[i] == values[size_t(f->Index())];
        }
        if (same)
            return r;
    }
    return -1;
}

// --- Paradox ---------------------------------------------------------------------------------

struct TPxCloser {
    void operator()(pxdoc_t* doc) const
    {
        PX_close(doc);
        PX_delete(doc);
    }
};
using TPx = std::unique_ptr<pxdoc_t, TPxCloser>;

TPx openParadox(const QString& fileName, bool& utf8)
{
    pxdoc_t* doc = PX_new();
    if (!doc)
        throw EDatabaseError(SCannotOpen.arg(fileName));
    if (PX_open_file(doc, QFile::encodeName(fileName).constData()) < 0) {
        PX_delete(doc);
        throw EDatabaseError(SCannotOpen.arg(fileName));
    }
    TPx px(doc);
    utf8 = PX_set_targetencoding(doc, "UTF-8") == 0;
    return px;
}

TFieldType paradoxType(int type)
{
    switch (type) {
    case pxfAlpha: return ftString;
    case pxfDate: return ftDate;
    case pxfShort: return ftSmallint;
    case pxfLong: return ftInteger;
    case pxfAutoInc: return ftAutoInc;
    case pxfCurrency: return ftCurrency;
    case pxfNumber: return ftFloat;
    case pxfLogical: return ftBoolean;
    case pxfTime: return ftTime;
    case pxfTimestamp: return ftDateTime;
    default: return ftUnknown;
    }
}

QDate paradoxDate(long days)
{
    int y = 0, m = 0, d = 0;
    PX_SdnToGregorian(days + ParadoxDayOffset, &y, &m, &d);
    return QDate(y, m, d);
}
} // namespace

TDesktopTable::TDesktopTable(TComponent* owner) : TDataSet(owner) {}

TDesktopTable::~TDesktopTable() { Destroying(); }

bool TDesktopTable::IsParadox() const { return FileName.trimmed().toLower().endsWith(QLatin1String(".db")); }

bool TDesktopTable::CanModify() const { return Active() && !ReadOnly && !IsParadox(); }

void TDesktopTable::InternalInitFieldDefs(std::vector<TFieldDef>& defs)
{
    defs.clear();
    if (IsParadox()) {
        bool utf8 = false;
        const TPx px = openParadox(FileName, utf8);
        const pxfield_t* fields = PX_get_fields(px.get());
        for (int i = 0; i < PX_get_num_fields(px.get()); ++i) {
            TFieldDef d;
            d.Name = QString::fromLatin1(fields[i].px_fname);
            d.DataType = paradoxType(fields[i].px_ftype);
            if (d.DataType == ftUnknown)
                throw EDatabaseError(SNoParadoxType.arg(d.Name, FileName).arg(int(fields[i].px_ftype)));
            d.Size = d.DataType == ftString ? fields[i].px_flen : 0;
            d.ReadOnly = true;
            defs.push_back(d);
        }
        return;
    }
    const TDbf h = openDbf(FileName, false);
    for (int i = 0; i < DBFGetFieldCount(h.get()); ++i)
        defs.push_back(dbfFieldDef(h.get(), i, FileName));
}

void TDesktopTable::InternalFetch(const std::vector<TFieldDef>& defs, std::vector<std::vector<QVariant>>& rows)
{
    rows.clear();
    if (!IsParadox()) {
        const TDbf h = openDbf(FileName, false);
        const bool utf8 = utf8CodePage(h.get());
        for (int r = 0; r < DBFGetRecordCount(h.get()); ++r)
            if (!DBFIsRecordDeleted(h.get(), r))
                rows.push_back(readDbfRecord(h.get(), r, defs, utf8));
        return;
    }
    bool utf8 = false;
    const TPx px = openParadox(FileName, utf8);
    pxdoc_t* doc = px.get();
    const pxfield_t* fields = PX_get_fields(doc);
    const int nFields = PX_get_num_fields(doc);
    QByteArray record(doc->px_head->px_recordsize, '\0');
    for (int r = 0; r < PX_get_num_records(doc); ++r) {
        if (!PX_get_record(doc, r, record.data()))
            continue;
        std::vector<QVariant> row(defs.size());
        int offset = 0;
        for (int i = 0; i < nFields && size_t(i) < defs.size(); ++i) {
            char* data = record.data() + offset;
            const int len = fields[i].px_flen;
            offset += len;
            QVariant& v = row[size_t(i)];
            switch (fields[i].px_ftype) {
            case pxfAlpha: {
                char* text = nullptr;
                if (PX_get_data_alpha(doc, data, len, &text) > 0 && text) {
                    v = utf8 ? QString::fromUtf8(text) : FromAnsi(QByteArray(text));
                    doc->free(doc, text);
                }
                break;
            }
            case pxfShort: {
                short s = 0;
                if (PX_get_data_short(doc, data, len, &s) > 0)
                    v = int(s);
                break;
            }
            case pxfLong:
            case pxfAutoInc: {
                long l = 0;
                if (PX_get_data_long(doc, data, len, &l) > 0)
                    v = int(l);
                break;
            }
            case pxfDate: {
                long days = 0;
                if (PX_get_data_long(doc, data, len, &days) > 0)
                    v = paradoxDate(days);
                break;
            }
            case pxfTime: {
                long ms = 0;
                if (PX_get_data_long(doc, data, len, &ms) > 0)
                    v = QTime::fromMSecsSinceStartOfDay(int(ms));
                break;
            }
            case pxfCurrency:
            case pxfNumber: {
                double d = 0;
                if (PX_get_data_double(doc, data, len, &d) > 0)
                    v = d;
                break;
            }
            case pxfTimestamp: {
                double ms = 0;
                // A stamp beyond any calendar (or not a number) reads as no value.
                if (PX_get_data_double(doc, data, len, &ms) > 0 && std::isfinite(ms)
                    && std::abs(ms) < MaxParadoxStampMs) {
                    const long days = long(ms / 86400000.0);
                    v = QDateTime(paradoxDate(days),
                                  QTime::fromMSecsSinceStartOfDay(int(ms - double(days) * 86400000.0)));
                }
                break;
            }
            case pxfLogical: {
                char b = 0;
                if (PX_get_data_byte(doc, data, len, &b) > 0)
                    v = b != 0;
                break;
            }
            default: break;
            }
        }
        rows.push_back(std::move(row));
    }
}

void TDesktopTable::InternalPost(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                                 std::vector<QVariant>& values)
{
    if (IsParadox())
        throw EDatabaseError(SParadoxReadOnly);
    const TDbf h = openDbf(FileName, true);
    const bool utf8 = utf8CodePage(h.get());
    int record = DBFGetRecordCount(h.get());
    if (!oldValues.empty()) {
        record = findDbfRecord(h.get(), FieldDefs, fields, oldValues, utf8);
        if (record < 0)
            throw EDatabaseError(SNoRecord);
    }
    writeDbfRecord(h.get(), record, fields, values, utf8, FileName);
}

void TDesktopTable::InternalDelete(const std::vector<TField*>& fields, const std::vector<QVariant>& values)
{
    if (IsParadox())
        throw EDatabaseError(SParadoxReadOnly);
    const TDbf h = openDbf(FileName, true);
    const int record = findDbfRecord(h.get(), FieldDefs, fields, values, utf8CodePage(h.get()));
    if (record < 0)
        throw EDatabaseError(SNoRecord);
    if (!DBFMarkRecordDeleted(h.get(), record, 1))
        throw EDatabaseError(SWriteFailed.arg(FileName));
}
