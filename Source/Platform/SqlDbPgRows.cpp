// PostgreSQL's rows through its client library: binding, running, and each value made from the
// server's text in the type and form Qt's driver gives it, numbers through std::from_chars.
#include "SqlDbPgRows.h"
#include "SqlDbParts.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QSqlError>
#include <QTime>

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

using namespace SqlDbParts;

namespace {

// The type numbers of the server's catalogue that the driver tells apart; every other type
// comes as text. 2278 is what the driver takes for an object id.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kRegProc = 24, kXid = 28, kCid = 29,
              kFloat4 = 700, kFloat8 = 701, kAbsTime = 702, kRelTime = 703, kDate = 1082, kTime = 1083,
              kTimestamp = 1114, kTimestampTz = 1184, kTimeTz = 1266, kNumeric = 1700, kDriverOid = 2278;

// The driver's own words for a failed statement (its translation context), so that a refusal
// reads the same whichever of the two ran the statement.
[[noreturn]] void raise(PGconn* conn, const PGresult* result, const char* what)
{
    const QString code = QString::fromLatin1(result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr);
    QString message = QString::fromUtf8(PQerrorMessage(conn));
    if (result)
        message += QStringLiteral("(%1)").arg(code);
    const QSqlError error(QStringLiteral("QPSQL: ") + QCoreApplication::translate("QPSQLResult", what), message,
                          QSqlError::StatementError, code);
    throw EStatementRefused(error.text(), code, QString());
}

// Frees a result on every way out.
struct TResultHolder {
    PGresult* Result = nullptr;
    ~TResultHolder() { PQclear(Result); }
    PGresult* Release() { return std::exchange(Result, nullptr); }
};

// "?" placeholders numbered as the driver numbers them ("$1", ...), quoted text left alone;
// -1 when the count differs from the values'.
int numberPlaceholders(const QString& sql, QString& out, size_t values)
{
    out.reserve(sql.size() + 8);
    QChar quote;
    size_t n = 0;
    for (const QChar c : sql) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == u'\'' || c == u'"' || c == u'`') {
            quote = c;
        } else if (c == u'?') {
            out += u'$' + QString::number(++n);
            continue;
        }
        out += c;
    }
    return n == values ? int(n) : -1;
}

// A value as the text the server reads for a parameter of the type it infers, as the driver
// would write it; false for a value the driver writes otherwise (dates, bytes, flags,
// non-finite numbers), which it then binds itself.
bool parameterText(const QVariant& v, QByteArray& out, bool& null)
{
    null = false;
    char buf[32];
    std::to_chars_result r{};
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::LongLong: r = std::to_chars(buf, buf + sizeof buf, v.toLongLong()); break;
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULongLong: r = std::to_chars(buf, buf + sizeof buf, v.toULongLong()); break;
    case QMetaType::Double: {
        const double d = v.toDouble();
        if (!std::isfinite(d))
            return false;
        r = std::to_chars(buf, buf + sizeof buf, d);
        break;
    }
    case QMetaType::QString: {
        const QString* s = static_cast<const QString*>(v.constData());
        null = s->isNull();
        out = s->toUtf8();
        return !s->contains(QChar(0));
    }
    default: return false;
    }
    if (r.ec != std::errc())
        return false;
    out = QByteArray(buf, r.ptr - buf);
    return true;
}

// The driver's connection, when it is PostgreSQL's and free for a statement.
PGconn* usableConnection(const QVariant& driverHandle)
{
    // The driver names the handle's type by the structure or by its typedef, as its version does.
    if (!driverHandle.isValid()
        || (qstrcmp(driverHandle.typeName(), "PGconn*") != 0 && qstrcmp(driverHandle.typeName(), "pg_conn*") != 0))
        return nullptr;
    PGconn* conn = *static_cast<PGconn* const*>(driverHandle.constData());
    // A statement of the driver's still streaming its rows would lose them to this one.
    if (!conn || PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) == PQTRANS_ACTIVE || PQisBusy(conn))
        return nullptr;
    return conn;
}

} // namespace

TPgRows::~TPgRows() = default;

bool TPgRows::OutsideTransaction(const QVariant& driverHandle)
{
    PGconn* conn = usableConnection(driverHandle);
    return conn != nullptr && PQtransactionStatus(conn) == PQTRANS_IDLE;
}

std::unique_ptr<TPgRows> TPgRows::Prepare(const QVariant& driverHandle, const QString& sql,
                                          const std::vector<QVariant>& binds)
{
    PGconn* conn = usableConnection(driverHandle);
    if (!conn)
        return nullptr;
    // One statement only (a semicolon may end it); a batch goes to the driver.
    const qsizetype semicolon = sql.indexOf(u';');
    if (semicolon >= 0 && !sql.sliced(semicolon).remove(u';').trimmed().isEmpty())
        return nullptr;
    std::unique_ptr<TPgRows> rows(new TPgRows);
    rows->conn_ = conn;
    rows->texts_.resize(binds.size());
    rows->values_.assign(binds.size(), nullptr);
    for (size_t i = 0; i < binds.size(); ++i) {
        bool null = isNullValue(binds[i]);
        if (!null && !parameterText(binds[i], rows->texts_[i], null))
            return nullptr;
        if (!null)
            rows->values_[i] = rows->texts_[i].constData();
    }
    if (binds.empty()) {
        // Run as the driver runs a text without values: as it stands.
        rows->text_ = sql.toUtf8();
    } else {
        QString numbered;
        if (numberPlaceholders(sql, numbered, binds.size()) < 0)
            return nullptr;
        rows->text_ = numbered.toUtf8();
        rows->prepare_ = true;
    }
    return rows;
}

bool TPgRows::Run()
{
    TResultHolder result;
    const int count = int(values_.size());
    if (!prepare_) {
        result.Result = PQexecParams(conn_, text_.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    } else {
        const TResultHolder prepared{PQprepare(conn_, "", text_.constData(), count, nullptr)};
        if (PQresultStatus(prepared.Result) != PGRES_COMMAND_OK) {
            // Nothing ran: the driver prepares it again and says why in its own words, unless
            // the refusal aborted the open transaction, after which it could only say that.
            if (PQtransactionStatus(conn_) == PQTRANS_IDLE)
                return false;
            raise(conn_, prepared.Result, "Unable to prepare statement");
        }
        result.Result = PQexecPrepared(conn_, "", count, values_.data(), nullptr, nullptr, 0);
    }
    const ExecStatusType status = PQresultStatus(result.Result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        raise(conn_, result.Result, "Unable to create query");
    take(result.Release());
    return true;
}

void TPgRows::take(pg_result* result)
{
    held_.reset(result, PQclear);
    result_ = result;
    rows_ = PQntuples(result_);
    row_ = -1;
    const int columns = PQnfields(result_);
    kinds_.clear();
    kinds_.reserve(size_t(columns));
    for (int c = 0; c < columns; ++c)
        switch (PQftype(result_, c)) {
        case kBool: kinds_.push_back(TKind::Bool); break;
        case kInt8: kinds_.push_back(TKind::LongLong); break;
        case kInt2:
        case kInt4:
        case kDriverOid:
        case kRegProc:
        case kXid:
        case kCid: kinds_.push_back(TKind::Int); break;
        case kNumeric:
        case kFloat4:
        case kFloat8: kinds_.push_back(TKind::Double); break;
        case kAbsTime:
        case kRelTime:
        case kDate: kinds_.push_back(TKind::Date); break;
        case kTime:
        case kTimeTz: kinds_.push_back(TKind::Time); break;
        case kTimestamp:
        case kTimestampTz: kinds_.push_back(TKind::DateTime); break;
        case kBytea: kinds_.push_back(TKind::Bytes); break;
        default: kinds_.push_back(TKind::Text); break;
        }
}

std::unique_ptr<TPgRows> TPgRows::Query(const QVariant& driverHandle, const QString& sql,
                                        const std::vector<QVariant>& binds)
{
    std::unique_ptr<TPgRows> rows = Prepare(driverHandle, sql, binds);
    if (!rows)
        return nullptr;
    TResultHolder result{PQexecParams(rows->conn_, rows->text_.constData(), int(rows->values_.size()), nullptr,
                                      rows->values_.data(), nullptr, nullptr, 0)};
    const ExecStatusType status = PQresultStatus(result.Result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        return nullptr;
    rows->take(result.Release());
    return rows;
}

bool TPgRows::Exec(const QVariant& driverHandle, const QString& sql, const std::vector<QVariant>& binds)
{
    if (!binds.empty())
        return Query(driverHandle, sql, binds) != nullptr;
    PGconn* conn = usableConnection(driverHandle);
    if (!conn)
        return false;
    // The simple protocol runs a batch; its answer is the last statement's, or the failure.
    const TResultHolder result{PQexec(conn, sql.toUtf8().constData())};
    const ExecStatusType status = PQresultStatus(result.Result);
    return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

bool TPgRows::ReadsPlainly(int column) const
{
    switch (kinds_[size_t(column)]) {
    case TKind::Text:
    case TKind::Bool:
    case TKind::Int:
    case TKind::LongLong:
    case TKind::Double: return true;
    case TKind::Date:
    case TKind::Time:
    case TKind::DateTime:
    case TKind::Bytes: break;
    }
    return false;
}

bool TPgRows::PlainAt(int row, int column, TPlain& out) const
{
    using K = TPlain::TKind;
    const char* val = PQgetvalue(result_, row, column);
    const int length = PQgetlength(result_, row, column);
    // A null has no length: only an empty value needs asking which it is.
    if (length == 0 && PQgetisnull(result_, row, column)) {
        out.Kind = K::Null;
        return true;
    }
    const char* end = val + length;
    switch (kinds_[size_t(column)]) {
    case TKind::Text:
        out.Kind = K::Text;
        out.Text = val;
        out.Length = length;
        return true;
    case TKind::Bool:
        out.Kind = K::Bool;
        out.Int = val[0] == 't';
        return true;
    case TKind::Int: {
        // The driver reads these as a C int from a long, keeping the low bits of a larger one.
        long long v = 0;
        std::from_chars(val, end, v);
        out.Kind = K::Int;
        out.Int = int(static_cast<unsigned long long>(v) & 0xFFFFFFFFu);
        return true;
    }
    case TKind::LongLong: {
        // The driver hands a value that is not negative over as unsigned.
        if (val[0] == '-') {
            long long v = 0;
            std::from_chars(val, end, v);
            out.Kind = K::LongLong;
            out.Int = v;
            return true;
        }
        unsigned long long v = 0;
        std::from_chars(val, end, v);
        out.Kind = K::ULongLong;
        out.UInt = v;
        return true;
    }
    case TKind::Double: {
        double d = 0;
        const auto [ptr, ec] = std::from_chars(val, end, d);
        out.Kind = K::Double;
        if (ec == std::errc() && ptr == end)
            out.Real = d;
        // The server's names for what is no number; a number beyond a double's range
        // converts to nothing, as the driver converts it.
        else if (qstricmp(val, "NaN") == 0)
            out.Real = std::numeric_limits<double>::quiet_NaN();
        else if (qstricmp(val, "Infinity") == 0)
            out.Real = std::numeric_limits<double>::infinity();
        else if (qstricmp(val, "-Infinity") == 0)
            out.Real = -std::numeric_limits<double>::infinity();
        else
            out.Kind = K::Null;
        return true;
    }
    case TKind::Date:
    case TKind::Time:
    case TKind::DateTime:
    case TKind::Bytes: break;
    }
    return false;
}

QVariant TPgRows::Value(int column) const
{
    TPlain plain;
    if (Plain(column, plain))
        switch (plain.Kind) {
        case TPlain::TKind::Null: return QVariant();
        case TPlain::TKind::Int: return QVariant(int(plain.Int));
        case TPlain::TKind::LongLong: return QVariant(qlonglong(plain.Int));
        case TPlain::TKind::ULongLong: return QVariant(qulonglong(plain.UInt));
        case TPlain::TKind::Double: return QVariant(plain.Real);
        case TPlain::TKind::Bool: return QVariant(plain.Int != 0);
        case TPlain::TKind::Text: return QString::fromUtf8(plain.Text, plain.Length);
        }
    const char* val = PQgetvalue(result_, row_, column);
    const int length = PQgetlength(result_, row_, column);
    switch (kinds_[size_t(column)]) {
    case TKind::Date: return QVariant(QDate::fromString(QString::fromLatin1(val, length), Qt::ISODate));
    case TKind::Time: return QVariant(QTime::fromString(QString::fromLatin1(val, length), Qt::ISODate));
    case TKind::DateTime: return QVariant(QDateTime::fromString(QString::fromLatin1(val, length), Qt::ISODate));
    case TKind::Bytes: {
        size_t size = 0;
        unsigned char* data = PQunescapeBytea(reinterpret_cast<const unsigned char*>(val), &size);
        if (!data)
            return QVariant(QByteArray());
        QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
        PQfreemem(data);
        return QVariant(bytes);
    }
    default: break;
    }
    return QVariant();
}
