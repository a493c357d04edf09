#include "DesktopTables.h"

#include "AnsiCodePage.h"
#include "FileSave.h"

#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTime>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <limits>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
extern "C" { // the header declares C functions without saying so
#include <paradox.h>
}
#include <shapefil.h>

namespace {
const QString SCannotOpen = QStringLiteral("Таблица '%1' не открыта: файл не найден, занят или поврежден");
const QString SDamagedCount =
    QStringLiteral("Таблица '%1' повреждена: заголовок называет %2 записей, а файл вмещает не больше %3");
const QString SDamaged = QStringLiteral("Таблица '%1' повреждена: %2");
const QString SNoDbfType = QStringLiteral("Поле '%1' таблицы dBASE '%2': тип '%3' не поддерживается");
const QString SNoParadoxType = QStringLiteral("Поле '%1' таблицы Paradox '%2': тип %3 не поддерживается");
const QString SUnknownCodePage =
    QStringLiteral("Таблица '%1' открыта только для чтения: кодовая страница '%2' не поддерживается");
const QString SEncryptedParadox = QStringLiteral("Таблица Paradox '%1' зашифрована: зашифрованные таблицы не читаются");
const QString SKeyedParadox =
    QStringLiteral("Таблица Paradox '%1' открыта только для чтения: ее первичный индекс не обновляется");
const QString SCharNotInCodePage =
    QStringLiteral("Поле '%1': символ '%2' (U+%3) не представим в кодовой странице таблицы (%4)");
const QString SNoRecord = QStringLiteral("Запись изменена или удалена другим пользователем");
const QString SWriteFailed = QStringLiteral("Запись в таблицу '%1' не удалась");
const QString SValueTooWide = QStringLiteral("Значение поля '%1' не помещается в %2 знаков");
const QString SValueOutOfRange = QStringLiteral("Значение поля '%1' вне допустимых пределов");
const QString SNoMemoFile = QStringLiteral("Файл примечаний '%1' таблицы '%2' не найден");
const QString SFoxProMemo = QStringLiteral("Таблица '%1' не открыта: примечания FoxPro (файл '%2') не читаются");
const QString SBadMemo = QStringLiteral("Таблица '%1': примечание в блоке %2 файла '%3' повреждено");
const QString STableInUse = QStringLiteral("Таблица '%1' занята другой программой: повторите позже");
const QString SNoFileLocks =
    QStringLiteral("Таблица '%1' не изменена: файловая система не поддерживает блокировки файлов");

// The days of Paradox dates count from 1 January of year 1 (day 1); Julian day numbers from
// 4713 BC.
constexpr qint64 ParadoxDayOffset = 1721425;
constexpr qint64 MsPerDay = 86400000;

// How long a read or a post waits for another program's lock on the table before it is refused.
constexpr int LockWaitMs = 5000;

// --- Shared files ----------------------------------------------------------------------------

// An advisory lock on a table's file, held while it is read (shared) or written (exclusive), so
// that two programs never write from two versions of the header. Open-file-description locks
// are seen by other programs' fcntl locks and are not dropped when the table libraries close
// their own descriptors of the file. The range stops short of the end of the offsets, where the
// platform's file streams keep their share-mode marks.
class TTableLock {
public:
    TTableLock(const QString& fileName, bool write)
    {
        const QByteArray path = QFile::encodeName(fileName);
        const QDeadlineTimer deadline(LockWaitMs);
        for (;;) {
            fd_ = ::open(path.constData(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
            struct stat held {};
            if (fd_ < 0 || ::fstat(fd_, &held) != 0 || !S_ISREG(held.st_mode)) {
                release();
                throw EDatabaseError(SCannotOpen.arg(fileName));
            }
            struct flock fl {};
            fl.l_type = write ? F_WRLCK : F_RDLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = 0;
            fl.l_len = off_t(1) << 62;
            if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) {
                // A table rewritten while this waited is a new file at the same name: lock that.
                struct stat now {};
                if (::stat(path.constData(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
                    return;
                release();
                continue;
            }
            const int error = errno;
            release();
            if (error != EAGAIN && error != EACCES && error != EINTR) {
                // No locks where the file lies: it is read as it is, but never written blind.
                if (!write)
                    return;
                throw EDatabaseError(SNoFileLocks.arg(fileName));
            }
            if (deadline.hasExpired())
                throw EDatabaseError(STableInUse.arg(fileName));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~TTableLock() { release(); }
    TTableLock(const TTableLock&) = delete;
    TTableLock& operator=(const TTableLock&) = delete;

private:
    int fd_ = -1;
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
};

// --- Code pages ------------------------------------------------------------------------------

// How the texts of a table are stored: the process's ANSI code page (tables that name none),
// UTF-8, or a code page iconv knows by name.
struct TCodePage {
    enum class Kind { Ansi, Utf8, Iconv };
    Kind kind = Kind::Ansi;
    QByteArray iconvName; // Kind::Iconv
    QString label;        // what the table calls it, for messages
    bool known = true;
    // The descriptor reading texts of the page, made on first use and shared by copies: one per
    // table read rather than one per value.
    mutable std::shared_ptr<void> decoder;
};

struct TIconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using TIconv = std::unique_ptr<void, TIconvCloser>;

TIconv openIconv(const char* to, const char* from)
{
    const iconv_t cd = iconv_open(to, from);
    return TIconv(cd == iconv_t(-1) ? nullptr : static_cast<void*>(cd));
}

TCodePage iconvPage(int number, const QString& label)
{
    TCodePage cp;
    cp.label = label;
    if (number == 65001) {
        cp.kind = TCodePage::Kind::Utf8;
        return cp;
    }
    cp.kind = TCodePage::Kind::Iconv;
    cp.iconvName = "CP" + QByteArray::number(number);
    cp.known = openIconv("UTF-8", cp.iconvName.constData()) != nullptr;
    return cp;
}

// The code pages of the dBASE language-driver byte.
int languageDriverCodePage(int ldid)
{
    struct Entry {
        int ldid, page;
    };
    static constexpr Entry table[] = {
        {0x01, 437},  {0x02, 850},   {0x03, 1252},  {0x04, 10000}, {0x08, 865},  {0x09, 437},  {0x0A, 850},
        {0x0B, 437},  {0x0D, 437},   {0x0E, 850},   {0x0F, 437},   {0x10, 850},  {0x11, 437},  {0x12, 850},
        {0x13, 932},  {0x14, 850},   {0x15, 437},   {0x16, 850},   {0x17, 865},  {0x18, 437},  {0x19, 437},
        {0x1A, 850},  {0x1B, 437},   {0x1C, 863},   {0x1D, 850},   {0x1F, 852},  {0x22, 852},  {0x23, 852},
        {0x24, 860},  {0x25, 850},   {0x26, 866},   {0x37, 850},   {0x40, 852},  {0x4D, 936},  {0x4E, 949},
        {0x4F, 950},  {0x50, 874},   {0x57, 1252},  {0x58, 1252},  {0x59, 1252}, {0x64, 852},  {0x65, 866},
        {0x66, 865},  {0x67, 861},   {0x6A, 737},   {0x6B, 857},   {0x6C, 863},  {0x78, 950},  {0x79, 949},
        {0x7A, 936},  {0x7B, 932},   {0x7C, 874},   {0x7D, 1255},  {0x7E, 1256}, {0x86, 737},  {0x87, 852},
        {0x88, 857},  {0x96, 10007}, {0x97, 10029}, {0x98, 10006}, {0xC8, 1250}, {0xC9, 1251}, {0xCA, 1254},
        {0xCB, 1253}, {0xCC, 1257}};
    for (const Entry& e : table)
        if (e.ldid == ldid)
            return e.page;
    return 0;
}

QByteArray macIconvName(int page)
{
    switch (page) {
    case 10000: return "MACINTOSH";
    case 10006: return "MAC-GREEK"; // glibc has no Mac Greek: refused below when missing
    case 10007: return "MAC-CYRILLIC";
    case 10029: return "MAC-CENTRALEUROPE";
    default: return {};
    }
}

TCodePage pageByNumber(int number, const QString& label)
{
    if (number >= 10000) {
        TCodePage cp;
        cp.label = label;
        cp.kind = TCodePage::Kind::Iconv;
        cp.iconvName = macIconvName(number);
        cp.known = !cp.iconvName.isEmpty() && openIconv("UTF-8", cp.iconvName.constData()) != nullptr;
        return cp;
    }
    return iconvPage(number, label);
}

// A code page named by its name ("KOI8-R"), as the codec knows it. Only plain names reach the
// codec: its options ride on '/' suffixes.
TCodePage pageByName(const QString& raw)
{
    TCodePage cp;
    cp.label = raw;
    cp.known = false;
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_.:-]{0,31}$"));
    if (!plain.match(raw).hasMatch())
        return cp;
    cp.kind = TCodePage::Kind::Iconv;
    cp.iconvName = raw.toLatin1();
    cp.known = openIconv("UTF-8", cp.iconvName.constData()) != nullptr;
    return cp;
}

// The code page a dBASE table names: its ".cpg" file beside it first, then its language-driver
// byte (shapelib hands both over as one string: the file's text, or "LDID/n").
TCodePage dbfCodePage(const char* text)
{
    const QString raw = text ? QString::fromLatin1(text).trimmed() : QString();
    const QString name = raw.toUpper();
    TCodePage cp;
    cp.label = raw;
    if (name.isEmpty() || name == u"LDID/0")
        return cp; // none named: the process's ANSI code page
    if (name.contains(QLatin1String("UTF-8")) || name.contains(QLatin1String("UTF8")) || name == u"65001") {
        cp.kind = TCodePage::Kind::Utf8;
        return cp;
    }
    if (name.startsWith(QLatin1String("LDID/"))) {
        bool ok = false;
        const int ldid = name.mid(5).toInt(&ok);
        const int page = ok ? languageDriverCodePage(ldid) : 0;
        if (page == 0) {
            cp.known = false;
            return cp;
        }
        return pageByNumber(page, QString::number(page));
    }
    // ISO 8859 parts: "8859-5", "ISO-8859-5", "88595".
    const qsizetype iso = name.indexOf(QLatin1String("8859"));
    if (iso >= 0) {
        QString part = name.mid(iso + 4);
        while (!part.isEmpty() && !part.front().isDigit())
            part.remove(0, 1);
        bool ok = false;
        const int n = part.toInt(&ok);
        cp.kind = TCodePage::Kind::Iconv;
        cp.iconvName = "ISO-8859-" + QByteArray::number(n);
        cp.known = ok && openIconv("UTF-8", cp.iconvName.constData()) != nullptr;
        return cp;
    }
    // "1251", "CP1251", "ANSI 1251", "WINDOWS-1251", "OEM 866": the number at the end.
    qsizetype end = name.size();
    qsizetype start = end;
    while (start > 0 && name[start - 1].isDigit())
        --start;
    bool ok = false;
    const int number = start < end ? name.mid(start).toInt(&ok) : 0;
    if (!ok || number <= 0)
        return pageByName(raw);
    return pageByNumber(number, raw);
}

QString decodeText(const TCodePage& cp, const QByteArray& bytes)
{
    switch (cp.kind) {
    case TCodePage::Kind::Utf8: return QString::fromUtf8(bytes);
    case TCodePage::Kind::Ansi: return FromAnsi(bytes);
    case TCodePage::Kind::Iconv: break;
    }
    if (!cp.decoder) {
        TIconv made = openIconv("UTF-8", cp.iconvName.constData());
        if (!made)
            return FromAnsi(bytes);
        cp.decoder = std::shared_ptr<void>(made.release(), TIconvCloser());
    }
    iconv_t cd = static_cast<iconv_t>(cp.decoder.get());
    iconv(cd, nullptr, nullptr, nullptr, nullptr); // a fresh start for each text
    QByteArray out;
    QByteArray in = bytes;
    char* ip = in.data();
    size_t il = size_t(in.size());
    char buf[1024];
    while (il > 0) {
        char* op = buf;
        size_t ol = sizeof buf;
        const size_t r = iconv(cd, &ip, &il, &op, &ol);
        out.append(buf, qsizetype(op - buf));
        if (r == size_t(-1) && errno != E2BIG) {
            // A byte the page leaves undefined shows as the replacement character.
            out.append("\xEF\xBF\xBD");
            ++ip;
            --il;
        }
    }
    return QString::fromUtf8(out);
}

[[noreturn]] void refuseCharacter(const QString& field, char32_t ch, const TCodePage& cp)
{
    const QString text = QString::fromUcs4(&ch, 1);
    const QString code = QString::number(uint(ch), 16).toUpper().rightJustified(4, u'0');
    const QString page = cp.label.isEmpty() ? QStringLiteral("ANSI %1").arg(AnsiCodePage()) : cp.label;
    throw EDatabaseError(SCharNotInCodePage.arg(field, text, code, page));
}

// The bytes of a text in the table's code page; a character the page cannot hold refuses the
// value, naming the field and the character, rather than turning into '?'.
QByteArray encodeText(const TCodePage& cp, const QString& text, const QString& field)
{
    switch (cp.kind) {
    case TCodePage::Kind::Utf8: return text.toUtf8();
    case TCodePage::Kind::Ansi: {
        QByteArray out;
        out.reserve(text.size());
        for (const char32_t ch : text.toUcs4()) {
            const unsigned char b = ch > 0xFFFF ? '?' : CharToAnsi(char16_t(ch));
            if (b == '?' && ch != U'?')
                refuseCharacter(field, ch, cp);
            out.append(char(b));
        }
        return out;
    }
    case TCodePage::Kind::Iconv: break;
    }
    const TIconv cd = openIconv(cp.iconvName.constData(), "UTF-8");
    if (!cd)
        refuseCharacter(field, text.isEmpty() ? U'?' : char32_t(text.front().unicode()), cp);
    QByteArray in = text.toUtf8();
    QByteArray out;
    char* ip = in.data();
    size_t il = size_t(in.size());
    char buf[1024];
    while (il > 0) {
        char* op = buf;
        size_t ol = sizeof buf;
        const size_t r = iconv(static_cast<iconv_t>(cd.get()), &ip, &il, &op, &ol);
        out.append(buf, qsizetype(op - buf));
        if (r == size_t(-1) && errno != E2BIG) {
            const QString rest = QString::fromUtf8(ip, qsizetype(il));
            refuseCharacter(field, rest.isEmpty() ? U'?' : rest.toUcs4().front(), cp);
        }
    }
    return out;
}

// --- Header checks ---------------------------------------------------------------------------

quint32 le32(const uchar* p) { return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24; }
quint16 le16(const uchar* p) { return quint16(p[0] | p[1] << 8); }

// The fixed part of a dBASE header, checked against the file's size before shapelib reads it:
// a count the file cannot hold would make phantom rows (and a read, and a message, for each).
struct TDbfHeader {
    uchar version = 0;
};

TDbfHeader checkDbfHeader(const QString& fileName)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        throw EDatabaseError(SCannotOpen.arg(fileName));
    const QByteArray head = f.read(32);
    if (head.size() < 32)
        throw EDatabaseError(SDamaged.arg(fileName, QStringLiteral("заголовок неполон")));
    const auto* p = reinterpret_cast<const uchar*>(head.constData());
    const quint64 count = le32(p + 4);
    const quint64 headerLength = le16(p + 8);
    const quint64 recordLength = le16(p + 10);
    const quint64 size = quint64(f.size());
    if (headerLength < 33 || headerLength > size || (recordLength == 0 && count > 0))
        throw EDatabaseError(SDamaged.arg(fileName, QStringLiteral("неверная длина заголовка или записи")));
    const quint64 room = recordLength ? (size - headerLength) / recordLength : 0;
    if (count > room)
        throw EDatabaseError(SDamagedCount.arg(fileName).arg(count).arg(room));
    TDbfHeader h;
    h.version = p[0];
    return h;
}

// --- dBASE memo files ------------------------------------------------------------------------

// Only a regular file is handed to the table libraries: they would wait on a pipe for ever.
void requireRegularFile(const QString& fileName)
{
    if (!QFileInfo(fileName).isFile())
        throw EDatabaseError(SCannotOpen.arg(fileName));
}

// A ".dbt" file: block 0 holds the next free block number (and, from dBASE IV on, the block
// size at offset 20). dBASE III memos run to a 0x1A byte; dBASE IV memos start with FF FF 08 00
// and the length of memo and its 8-byte head.
class TMemoFile {
public:
    TMemoFile(const QString& table, bool dBase4) : table_(table), dBase4_(dBase4)
    {
        const QFileInfo info(table);
        const QString base = info.completeBaseName();
        const QDir dir = info.dir();
        for (const QString& ext : {QStringLiteral("dbt"), QStringLiteral("DBT"), QStringLiteral("Dbt")}) {
            const QString path = dir.filePath(base + u'.' + ext);
            if (QFileInfo::exists(path)) {
                path_ = path;
                break;
            }
        }
        if (path_.isEmpty()) {
            for (const QString& ext : {QStringLiteral("fpt"), QStringLiteral("FPT"), QStringLiteral("Fpt")})
                if (QFileInfo::exists(dir.filePath(base + u'.' + ext)))
                    throw EDatabaseError(SFoxProMemo.arg(table, dir.filePath(base + u'.' + ext)));
            throw EDatabaseError(SNoMemoFile.arg(dir.filePath(base + QStringLiteral(".dbt")), table));
        }
        requireRegularFile(path_);
    }

    QByteArray Read(quint32 block)
    {
        openFile(false);
        const qint64 pos = qint64(block) * blockSize_;
        if (block == 0 || pos >= file_.size())
            throw damaged(block);
        file_.seek(pos);
        const QByteArray head = file_.read(8);
        const auto* p = reinterpret_cast<const uchar*>(head.constData());
        if (head.size() == 8 && p[0] == 0xFF && p[1] == 0xFF && p[2] == 0x08 && p[3] == 0x00) {
            const quint32 length = le32(p + 4);
            if (length < 8 || qint64(length) > file_.size() - pos)
                throw damaged(block);
            return file_.read(length - 8);
        }
        // A dBASE III memo: up to the first end mark, which must come before the file ends.
        file_.seek(pos);
        QByteArray text;
        while (!file_.atEnd()) {
            const QByteArray chunk = file_.read(blockSize_);
            const qsizetype end = chunk.indexOf('\x1A');
            if (end >= 0)
                return text + chunk.left(end);
            text += chunk;
        }
        return text;
    }

    // Appends a memo and answers its first block.
    quint32 Append(const QByteArray& text)
    {
        openFile(true);
        file_.seek(0);
        const QByteArray head = file_.read(4);
        quint32 next = head.size() == 4 ? le32(reinterpret_cast<const uchar*>(head.constData())) : 0;
        const qint64 endBlock = (file_.size() + blockSize_ - 1) / blockSize_;
        if (next == 0 || next < endBlock)
            next = quint32(std::max<qint64>(endBlock, 1));
        QByteArray data;
        if (dBase4_) {
            data = QByteArray("\xFF\xFF\x08\x00", 4);
            const quint32 length = quint32(text.size()) + 8;
            for (int i = 0; i < 4; ++i)
                data.append(char((length >> (8 * i)) & 0xFF));
            data += text;
        } else {
            data = text + QByteArray("\x1A\x1A", 2);
        }
        const qint64 blocks = (data.size() + blockSize_ - 1) / blockSize_;
        data.append(QByteArray(qsizetype(blocks * blockSize_ - data.size()), '\0'));
        const qint64 pos = qint64(next) * blockSize_;
        if (file_.size() < pos)
            file_.resize(pos);
        const quint32 newNext = quint32(next + blocks);
        uchar nextBytes[4] = {uchar(newNext), uchar(newNext >> 8), uchar(newNext >> 16), uchar(newNext >> 24)};
        if (!file_.seek(pos) || file_.write(data) != data.size() || !file_.seek(0)
            || file_.write(reinterpret_cast<const char*>(nextBytes), 4) != 4 || !file_.flush())
            throw EDatabaseError(SWriteFailed.arg(path_));
        return next;
    }

private:
    QString table_, path_;
    bool dBase4_;
    QFile file_;
    qint64 blockSize_ = 512;
    bool writable_ = false;

    void openFile(bool write)
    {
        if (file_.isOpen() && (writable_ || !write))
            return;
        file_.close();
        file_.setFileName(path_);
        if (!file_.open(write ? QIODevice::ReadWrite : QIODevice::ReadOnly))
            throw EDatabaseError(SCannotOpen.arg(path_));
        writable_ = write;
        const QByteArray head = file_.read(22);
        if (dBase4_ && head.size() >= 22) {
            const int size = le16(reinterpret_cast<const uchar*>(head.constData()) + 20);
            if (size >= 64 && size % 64 == 0)
                blockSize_ = size;
        }
    }

    EDatabaseError damaged(quint32 block) const { return EDatabaseError(SBadMemo.arg(table_).arg(block).arg(path_)); }
};

bool isDBase4(uchar version) { return (version & 0x07) == 0x03 && (version & 0x08); }

// --- dBASE tables ----------------------------------------------------------------------------

struct TDbfCloser {
    void operator()(DBFInfo* h) const { DBFClose(h); }
};
using TDbf = std::unique_ptr<DBFInfo, TDbfCloser>;

struct TDbfTable {
    std::unique_ptr<TTableLock> lock; // released last, after the header is written
    TDbf handle;
    TDbfHeader header;
    TCodePage codePage;
    std::unique_ptr<TMemoFile> memo;
    DBFHandle h() const { return handle.get(); }
};

TDbfTable openDbf(const QString& fileName, bool write)
{
    requireRegularFile(fileName);
    TDbfTable t;
    t.lock = std::make_unique<TTableLock>(fileName, write);
    t.header = checkDbfHeader(fileName);
    t.handle.reset(DBFOpen(QFile::encodeName(fileName).constData(), write ? "rb+" : "rb"));
    if (!t.handle)
        throw EDatabaseError(SCannotOpen.arg(fileName));
    t.codePage = dbfCodePage(DBFGetCodePage(t.h()));
    for (int i = 0; i < DBFGetFieldCount(t.h()); ++i)
        if (DBFGetNativeFieldType(t.h(), i) == 'M') {
            t.memo = std::make_unique<TMemoFile>(fileName, isDBase4(t.header.version));
            break;
        }
    return t;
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

// A field's name, in the table's code page as its texts are.
QString dbfFieldName(const TDbfTable& t, int i)
{
    char name[XBASE_FLDNAME_LEN_READ + 1] = {};
    DBFGetFieldInfo(t.h(), i, name, nullptr, nullptr);
    return decodeText(t.codePage, QByteArray(name)).trimmed();
}

int dbfFieldIndex(const TDbfTable& t, const QString& name)
{
    for (int i = 0; i < DBFGetFieldCount(t.h()); ++i)
        if (dbfFieldName(t, i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

TFieldDef dbfFieldDef(const TDbfTable& t, int i, const QString& table)
{
    DBFHandle h = t.h();
    int width = 0, decimals = 0;
    DBFGetFieldInfo(h, i, nullptr, &width, &decimals);
    TFieldDef d;
    d.Name = dbfFieldName(t, i);
    switch (DBFGetNativeFieldType(h, i)) {
    case 'C':
        d.DataType = ftString;
        d.Size = width;
        break;
    case 'N':
    case 'F': d.DataType = decimals > 0 || width > 18 ? ftFloat : width > 9 ? ftLargeint : ftInteger; break;
    case 'L': d.DataType = ftBoolean; break;
    case 'D': d.DataType = ftDate; break;
    case 'M': d.DataType = ftMemo; break;
    default: throw EDatabaseError(SNoDbfType.arg(d.Name, table, QString(QChar(DBFGetNativeFieldType(h, i)))));
    }
    return d;
}

quint32 memoBlock(const QByteArray& raw)
{
    const QByteArray t = raw.trimmed();
    quint32 block = 0;
    const auto r = std::from_chars(t.constData(), t.constData() + t.size(), block);
    return r.ec == std::errc() && r.ptr == t.constData() + t.size() ? block : 0;
}

std::vector<QVariant> readDbfRecord(TDbfTable& t, int record, const std::vector<TFieldDef>& defs)
{
    std::vector<QVariant> row(defs.size());
    DBFHandle h = t.h();
    for (size_t i = 0; i < defs.size() && int(i) < DBFGetFieldCount(h); ++i) {
        const int f = int(i);
        if (DBFIsAttributeNULL(h, record, f))
            continue;
        const char* text = DBFReadStringAttribute(h, record, f);
        if (!text)
            continue;
        const QByteArray raw(text);
        switch (defs[i].DataType) {
        case ftString: row[i] = decodeText(t.codePage, raw).trimmed(); break;
        case ftMemo: {
            const quint32 block = memoBlock(raw);
            if (block != 0 && t.memo)
                row[i] = decodeText(t.codePage, t.memo->Read(block));
            break;
        }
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
    char buf[400];
    std::to_chars_result r;
    if (decimals > 0)
        r = std::to_chars(buf, buf + sizeof buf, v.toDouble(), std::chars_format::fixed, decimals);
    else
        r = std::to_chars(buf, buf + sizeof buf, v.toLongLong());
    if (r.ec != std::errc())
        throw EDatabaseError(SValueTooWide.arg(field).arg(width));
    QByteArray text(buf, int(r.ptr - buf));
    if (text.size() > width)
        throw EDatabaseError(SValueTooWide.arg(field).arg(width));
    return text.rightJustified(width, ' ');
}

// The bytes each posted field takes in the record (none for NULL), all made before anything is
// written, so that a refused value leaves the record as it was. Memos are appended to the memo
// file here: a memo block nobody refers to is harmless, a half-written record is not.
using TDbfTexts = std::vector<std::pair<int, std::optional<QByteArray>>>;

TDbfTexts dbfFieldTexts(TDbfTable& t, int record, const std::vector<TField*>& fields,
                        const std::vector<QVariant>& values, const std::vector<QVariant>& oldValues)
{
    DBFHandle h = t.h();
    TDbfTexts out;
    for (TField* f : fields) {
        if (f->FieldKind() != TFieldKind::fkData)
            continue;
        const int i = dbfFieldIndex(t, f->FieldName());
        if (i < 0)
            continue;
        const QVariant& v = values[size_t(f->Index())];
        if (!v.isValid() || v.isNull()) {
            out.emplace_back(i, std::nullopt);
            continue;
        }
        int width = 0, decimals = 0;
        DBFGetFieldInfo(h, i, nullptr, &width, &decimals);
        QByteArray text;
        switch (DBFGetNativeFieldType(h, i)) {
        case 'C': {
            text = encodeText(t.codePage, v.toString(), f->FieldName());
            if (text.size() > width)
                throw EDatabaseError(SValueTooWide.arg(f->FieldName()).arg(width));
            text = text.leftJustified(width, ' ');
            break;
        }
        case 'M': {
            const QString memo = v.toString();
            if (!oldValues.empty() && oldValues[size_t(f->Index())] == v && record < DBFGetRecordCount(h)) {
                text = QByteArray(DBFReadStringAttribute(h, record, i)).trimmed(); // keep its block
            } else if (!memo.isEmpty()) {
                const QByteArray bytes = encodeText(t.codePage, memo, f->FieldName());
                text = QByteArray::number(t.memo->Append(bytes));
            }
            text = text.rightJustified(width, ' ');
            break;
        }
        case 'L': text = v.toBool() ? "T" : "F"; break;
        case 'D': {
            const QDate d = v.toDate();
            if (!d.isValid() || d.year() < 1 || d.year() > 9999)
                throw EDatabaseError(SValueOutOfRange.arg(f->FieldName()));
            text = d.toString(QStringLiteral("yyyyMMdd")).toLatin1();
            break;
        }
        default: text = numberText(v, width, decimals, f->FieldName()); break;
        }
        out.emplace_back(i, text);
    }
    return out;
}

void writeDbfRecord(TDbfTable& t, int record, const TDbfTexts& texts, const QString& table)
{
    for (const auto& [i, text] : texts) {
        QByteArray copy = text.value_or(QByteArray());
        const int ok =
            text ? DBFWriteAttributeDirectly(t.h(), record, i, copy.data()) : DBFWriteNULLAttribute(t.h(), record, i);
        if (!ok)
            throw EDatabaseError(SWriteFailed.arg(table));
    }
}

// Whether a stored row holds the values a dataset row was read with (the fields it shows).
bool sameRow(const std::vector<TFieldDef>& defs, const std::vector<QVariant>& row, const std::vector<TField*>& fields,
             const std::vector<QVariant>& values)
{
    for (TField* f : fields) {
        if (f->FieldKind() != TFieldKind::fkData)
            continue;
        for (size_t i = 0; i < defs.size(); ++i)
            if (defs[i].Name.compare(f->FieldName(), Qt::CaseInsensitive) == 0) {
                if (!(row[i] == values[size_t(f->Index())]))
                    return false;
                break;
            }
    }
    return true;
}

// The record of a dBASE table holding these values (deleted records aside); -1 when none does.
int findDbfRecord(TDbfTable& t, const std::vector<TFieldDef>& defs, const std::vector<TField*>& fields,
                  const std::vector<QVariant>& values)
{
    const int count = DBFGetRecordCount(t.h());
    for (int r = 0; r < count; ++r) {
        if (DBFIsRecordDeleted(t.h(), r))
            continue;
        if (sameRow(defs, readDbfRecord(t, r, defs), fields, values))
            return r;
    }
    return -1;
}

// Puts what a stored row holds into a dataset row's values.
void takeStoredRow(const std::vector<TFieldDef>& defs, const std::vector<QVariant>& row,
                   const std::vector<TField*>& fields, std::vector<QVariant>& values)
{
    for (TField* f : fields) {
        if (f->FieldKind() != TFieldKind::fkData)
            continue;
        for (size_t i = 0; i < defs.size(); ++i)
            if (defs[i].Name.compare(f->FieldName(), Qt::CaseInsensitive) == 0) {
                values[size_t(f->Index())] = row[i];
                break;
            }
    }
}

// --- Paradox ---------------------------------------------------------------------------------

// pxlib reports through this handler; the table's own exceptions say what went wrong, so
// the library's texts (one per failed record on a damaged file) are not printed.
void quietPxErrors(pxdoc_t*, int, const char*, void*) {}

struct TPxCloser {
    void operator()(pxdoc_t* doc) const
    {
        PX_close(doc);
        PX_delete(doc);
    }
};
using TPx = std::unique_ptr<pxdoc_t, TPxCloser>;

TPx newPx()
{
    pxdoc_t* doc = PX_new2(quietPxErrors, nullptr, nullptr, nullptr);
    if (!doc)
        throw EDatabaseError(SCannotOpen.arg(QString()));
    return TPx(doc);
}

struct TParadoxTable {
    std::unique_ptr<TTableLock> lock; // released last
    TPx doc;
    TCodePage codePage;
    std::vector<QByteArray> records; // raw, in file order; filled by readParadoxRecords
    std::vector<qint64> offsets;     // where each record lies in the file
};

// The length a field of a fixed-size Paradox type has; 0 for the others.
int paradoxFixedSize(int type)
{
    switch (type) {
    case pxfLogical: return 1;
    case pxfShort: return 2;
    case pxfLong:
    case pxfAutoInc:
    case pxfDate:
    case pxfTime: return 4;
    case pxfCurrency:
    case pxfNumber:
    case pxfTimestamp: return 8;
    default: return 0;
    }
}

// What the table library's open reads of a data table, checked here first against the file so
// that the open cannot run off it: the library trusts the header's sizes, reads each field name
// up to its NUL (byte by byte, on past the end), takes the table name's NUL on trust, and walks
// the data blocks' chain, which it would follow for ever round a loop. It decrypts the blocks of
// an encrypted table before walking them, so their chain is not the one the file shows: such
// tables (whose records are read here as stored) are refused. Returns the chain's length.
qint64 checkParadoxFile(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw EDatabaseError(SCannotOpen.arg(fileName));
    const auto damaged = [&](const QString& why) { return EDatabaseError(SDamaged.arg(fileName, why)); };
    const qint64 size = file.size();
    // The common header, then (from file version 4.0 on) the data header.
    const QByteArray head = file.read(0x78);
    if (head.size() < 0x58)
        throw damaged(QStringLiteral("заголовок неполон"));
    const auto* p = reinterpret_cast<const uchar*>(head.constData());
    const qint64 recordSize = le16(p);
    const qint64 headerSize = le16(p + 2);
    const int fileType = p[4];
    const qint64 blockSize = qint64(p[5]) * 1024;
    const int version = p[0x39];
    const qint64 fieldCount = le16(p + 0x21);
    if (fileType != pxfFileTypIndexDB && fileType != pxfFileTypNonIndexDB)
        throw damaged(QStringLiteral("файл не таблица данных (тип %1)").arg(fileType));
    if (version < 3 || version > 15)
        throw damaged(QStringLiteral("неизвестная версия %1").arg(version));
    if (blockSize == 0 || blockSize > 32 * 1024)
        throw damaged(QStringLiteral("неверный размер блока"));
    if (recordSize == 0 || recordSize > blockSize - 6)
        throw damaged(QStringLiteral("неверная длина записи"));
    const bool dataHeader = version >= 5 && version <= 12;
    if (dataHeader && head.size() < 0x78)
        throw damaged(QStringLiteral("заголовок неполон"));
    quint32 encryption = le32(p + 0x25);
    if (encryption == 0xFF00FF00u)
        encryption = dataHeader ? le32(p + 0x5C) : 1; // without a data header the key is unknown
    if (encryption != 0)
        throw EDatabaseError(SEncryptedParadox.arg(fileName));
    // Field types and sizes, the table name's pointer and the field names' pointers, the table
    // name, then the field names: all within the header, which lies within the file.
    if (headerSize > size)
        throw damaged(QStringLiteral("заголовок длиннее файла"));
    const qint64 tableNameAt = (dataHeader ? 0x78 : 0x58) + fieldCount * (2 + 4) + 4;
    const qint64 tableNameLength = version == 12 ? 261 : 79;
    if (tableNameAt + tableNameLength > headerSize)
        throw damaged(QStringLiteral("заголовок короче описаний полей"));
    if (!file.seek(0))
        throw damaged(QStringLiteral("заголовок не читается"));
    const QByteArray header = file.read(headerSize);
    if (header.size() != headerSize)
        throw damaged(QStringLiteral("заголовок не читается"));
    if (!header.mid(tableNameAt, tableNameLength).contains('\0'))
        throw damaged(QStringLiteral("имя таблицы не завершено"));
    // The library reads a name of 299 bytes or more only in part and takes its rest for the
    // next name.
    constexpr qint64 NameLimit = 299;
    qint64 at = tableNameAt + tableNameLength;
    for (qint64 i = 0; i < fieldCount; ++i) {
        const qint64 end = header.indexOf('\0', at);
        if (end < 0 || end - at >= NameLimit)
            throw damaged(QStringLiteral("имя поля %1 не завершено").arg(i + 1));
        at = end + 1;
    }
    // The chain, every block once and wholly within the file.
    const qint64 blocks = (size - headerSize) / blockSize;
    std::vector<bool> visited(size_t(blocks) + 1, false);
    qint64 length = 0;
    for (quint32 block = le16(p + 0x0E); block != 0; ++length) {
        if (block > blocks || visited[block])
            throw damaged(QStringLiteral("цепочка блоков данных нарушена"));
        visited[block] = true;
        uchar blockHead[6];
        if (!file.seek(headerSize + qint64(block - 1) * blockSize)
            || file.read(reinterpret_cast<char*>(blockHead), 6) != 6)
            throw damaged(QStringLiteral("блок данных %1 не читается").arg(block));
        // The records a block claims must fit in it (the library counts them from this alone).
        const qint16 lastOffset = qint16(le16(blockHead + 4));
        if (lastOffset >= 0 && 6 + qint64(lastOffset) + recordSize > blockSize)
            throw damaged(QStringLiteral("блок данных %1 повреждён").arg(block));
        block = le16(blockHead);
    }
    return length;
}

TParadoxTable openParadox(const QString& fileName, bool write)
{
    requireRegularFile(fileName);
    TParadoxTable t;
    t.lock = std::make_unique<TTableLock>(fileName, write);
    const qint64 chain = checkParadoxFile(fileName);
    t.doc = newPx();
    pxdoc_t* doc = t.doc.get();
    if (PX_open_file(doc, QFile::encodeName(fileName).constData()) < 0)
        throw EDatabaseError(SCannotOpen.arg(fileName));
    const pxhead_t* head = doc->px_head;
    if (head->px_recordsize <= 0 || head->px_maxtablesize <= 0)
        throw EDatabaseError(SDamaged.arg(fileName, QStringLiteral("неверная длина записи")));
    const qint64 blockSize = qint64(head->px_maxtablesize) * 1024;
    const qint64 size = QFileInfo(fileName).size();
    const qint64 perBlock = (blockSize - 6) / head->px_recordsize;
    // The records the data blocks hold by their own heads (pxlib reads them on opening).
    qint64 held = 0;
    // The library fills an entry for each block of the chain up to the header's block count;
    // the entries after those are left as allocated.
    const auto* index = static_cast<const pxpindex_t*>(doc->px_indexdata);
    const qint64 filled = std::min<qint64>(doc->px_indexdatalen, chain);
    for (qint64 i = 0; index && i < filled; ++i)
        if (index[i].numrecords > 0)
            held += std::min<qint64>(index[i].numrecords, perBlock);
    const qint64 room = std::min<qint64>(held, std::max<qint64>(0, size - head->px_headersize) / blockSize * perBlock);
    if (head->px_numrecords < 0 || head->px_numrecords > room)
        throw EDatabaseError(SDamagedCount.arg(fileName).arg(quint32(head->px_numrecords)).arg(room));
    // Field lengths the record layout rests on: a type's fixed size, and a record that is the
    // sum of its fields.
    qint64 total = 0;
    for (int i = 0; i < head->px_numfields; ++i) {
        const pxfield_t& f = head->px_fields[i];
        const int fixed = paradoxFixedSize(f.px_ftype);
        if (f.px_flen <= 0 || (fixed > 0 && f.px_flen != fixed))
            throw EDatabaseError(SDamaged.arg(fileName, QStringLiteral("неверная длина поля %1").arg(i + 1)));
        total += f.px_flen;
    }
    if (total != head->px_recordsize)
        throw EDatabaseError(SDamaged.arg(fileName, QStringLiteral("неверная длина записи")));
    const int page = head->px_doscodepage;
    t.codePage = page > 0 ? pageByNumber(page, QString::number(page)) : TCodePage();
    return t;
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

// Paradox numbers are stored big-endian with the sign bit flipped (negative floating-point
// numbers with every bit flipped), so that their bytes sort as the numbers do; all bytes zero
// is NULL.
bool allZero(const char* data, int len)
{
    for (int i = 0; i < len; ++i)
        if (data[i] != 0)
            return false;
    return true;
}

quint64 bigEndian(const char* data, int len)
{
    quint64 v = 0;
    for (int i = 0; i < len; ++i)
        v = v << 8 | uchar(data[i]);
    return v;
}

void putBigEndian(char* data, int len, quint64 v)
{
    for (int i = len - 1; i >= 0; --i) {
        data[i] = char(v & 0xFF);
        v >>= 8;
    }
}

qint64 pxInteger(const char* data, int len)
{
    const quint64 sign = quint64(1) << (8 * len - 1);
    const quint64 u = bigEndian(data, len) ^ sign;
    return (u & sign) ? qint64(u) - qint64(sign << 1) : qint64(u);
}

void putPxInteger(char* data, int len, qint64 v)
{
    const quint64 sign = quint64(1) << (8 * len - 1);
    const quint64 mask = len == 8 ? ~quint64(0) : (sign << 1) - 1;
    putBigEndian(data, len, (quint64(v) & mask) ^ sign);
}

double pxDouble(const char* data)
{
    quint64 u = bigEndian(data, 8);
    u = (u & (quint64(1) << 63)) ? u & ~(quint64(1) << 63) : ~u;
    double d = 0;
    std::memcpy(&d, &u, 8);
    return d;
}

void putPxDouble(char* data, double v)
{
    quint64 u = 0;
    std::memcpy(&u, &v, 8);
    u = (u & (quint64(1) << 63)) ? ~u : u | (quint64(1) << 63);
    putBigEndian(data, 8, u);
}

QVariant readParadoxField(const TParadoxTable& t, const pxfield_t& field, const char* data)
{
    const int len = field.px_flen;
    if (field.px_ftype == pxfAlpha) {
        const qsizetype n = qsizetype(strnlen(data, size_t(len)));
        return n == 0 ? QVariant() : QVariant(decodeText(t.codePage, QByteArray(data, n)));
    }
    if (allZero(data, len))
        return QVariant();
    switch (field.px_ftype) {
    case pxfShort: return int(pxInteger(data, 2));
    case pxfLong:
    case pxfAutoInc: return int(pxInteger(data, 4));
    case pxfDate: return QDate::fromJulianDay(pxInteger(data, 4) + ParadoxDayOffset);
    case pxfTime: {
        const qint64 ms = pxInteger(data, 4);
        return ms >= 0 && ms < MsPerDay ? QVariant(QTime::fromMSecsSinceStartOfDay(int(ms))) : QVariant();
    }
    case pxfCurrency:
    case pxfNumber: return pxDouble(data);
    case pxfLogical: return (uchar(data[0]) & 0x7F) != 0;
    case pxfTimestamp: {
        const double ms = pxDouble(data);
        if (!(ms >= 0 && ms < 4e14)) // past year 9999, or not a number
            return QVariant();
        const qint64 total = qint64(ms);
        const qint64 days = total / MsPerDay;
        return QDateTime(QDate::fromJulianDay(days + ParadoxDayOffset),
                         QTime::fromMSecsSinceStartOfDay(int(total % MsPerDay)));
    }
    default: return QVariant();
    }
}

// Walks the data blocks' chain from the header's first block and takes the records each block
// holds: block n lies at the header size plus (n - 1) block sizes, and starts with the next and
// previous block numbers and the offset of its last record. A chain that loops, leaves the file
// or holds fewer records than the header counts makes the table damaged.
void readParadoxRecords(TParadoxTable& t, const QString& fileName)
{
    const pxhead_t* head = t.doc.get()->px_head;
    const int count = head->px_numrecords;
    const qint64 recordSize = head->px_recordsize;
    const qint64 blockSize = qint64(head->px_maxtablesize) * 1024;
    const auto damaged = [&](const QString& why) { return EDatabaseError(SDamaged.arg(fileName, why)); };
    t.records.clear();
    t.offsets.clear();
    if (count <= 0)
        return;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw EDatabaseError(SCannotOpen.arg(fileName));
    const qint64 fileSize = file.size();
    t.records.reserve(size_t(count));
    std::vector<bool> visited(size_t(head->px_fileblocks) + 1, false);
    for (quint32 block = head->px_firstblock; block != 0 && int(t.records.size()) < count;) {
        if (block > head->px_fileblocks || visited[block])
            throw damaged(QStringLiteral("цепочка блоков данных нарушена"));
        visited[block] = true;
        const qint64 at = qint64(head->px_headersize) + qint64(block - 1) * blockSize;
        if (at + blockSize > fileSize || !file.seek(at))
            throw damaged(QStringLiteral("блок данных %1 за концом файла").arg(block));
        const QByteArray data = file.read(blockSize);
        if (data.size() != blockSize)
            throw damaged(QStringLiteral("блок данных %1 не читается").arg(block));
        const auto* p = reinterpret_cast<const uchar*>(data.constData());
        const qint16 lastOffset = qint16(le16(p + 4));
        const qint64 inBlock = lastOffset < 0 ? 0 : qint64(lastOffset) / recordSize + 1;
        if (6 + inBlock * recordSize > blockSize)
            throw damaged(QStringLiteral("блок данных %1 повреждён").arg(block));
        for (qint64 i = 0; i < inBlock && int(t.records.size()) < count; ++i) {
            t.records.push_back(data.mid(6 + i * recordSize, recordSize));
            t.offsets.push_back(at + 6 + i * recordSize);
        }
        block = le16(p);
    }
    if (int(t.records.size()) < count)
        throw damaged(QStringLiteral("запись %1 не читается").arg(t.records.size() + 1));
}

std::vector<QVariant> paradoxRow(const TParadoxTable& t, const QByteArray& record, size_t width)
{
    pxdoc_t* doc = t.doc.get();
    const pxfield_t* fields = PX_get_fields(doc);
    std::vector<QVariant> row(width);
    int offset = 0;
    for (int i = 0; i < PX_get_num_fields(doc) && size_t(i) < width; ++i) {
        if (offset + fields[i].px_flen > record.size())
            break;
        row[size_t(i)] = readParadoxField(t, fields[i], record.constData() + offset);
        offset += fields[i].px_flen;
    }
    return row;
}

void writeParadoxField(const TParadoxTable& t, const pxfield_t& field, char* data, const QVariant& v,
                       const QString& name)
{
    const int len = field.px_flen;
    std::memset(data, 0, size_t(len));
    if (!v.isValid() || v.isNull())
        return;
    const auto integer = [&](int bytes) {
        bool ok = false;
        const qlonglong n = v.toLongLong(&ok);
        // The smallest number would store as all zeros, which reads back as NULL.
        const qint64 limit = (qint64(1) << (8 * bytes - 1)) - 1;
        if (!ok || n < -limit || n > limit)
            throw EDatabaseError(SValueOutOfRange.arg(name));
        putPxInteger(data, bytes, n);
    };
    switch (field.px_ftype) {
    case pxfAlpha: {
        const QByteArray bytes = encodeText(t.codePage, v.toString(), name);
        if (bytes.size() > len)
            throw EDatabaseError(SValueTooWide.arg(name).arg(len));
        std::memcpy(data, bytes.constData(), size_t(bytes.size()));
        break;
    }
    case pxfShort: integer(2); break;
    case pxfLong:
    case pxfAutoInc: integer(4); break;
    case pxfDate: {
        const QDate d = v.toDate();
        if (!d.isValid() || d.year() < 1)
            throw EDatabaseError(SValueOutOfRange.arg(name));
        putPxInteger(data, 4, d.toJulianDay() - ParadoxDayOffset);
        break;
    }
    case pxfTime: putPxInteger(data, 4, v.toTime().msecsSinceStartOfDay()); break;
    case pxfCurrency:
    case pxfNumber: {
        const double d = v.toDouble();
        if (!std::isfinite(d))
            throw EDatabaseError(SValueOutOfRange.arg(name));
        putPxDouble(data, d);
        break;
    }
    case pxfLogical: data[0] = char(0x80 | (v.toBool() ? 1 : 0)); break;
    case pxfTimestamp: {
        const QDateTime dt = v.toDateTime();
        if (!dt.isValid() || dt.date().year() < 1)
            throw EDatabaseError(SValueOutOfRange.arg(name));
        const qint64 days = dt.date().toJulianDay() - ParadoxDayOffset;
        putPxDouble(data, double(days * MsPerDay + dt.time().msecsSinceStartOfDay()));
        break;
    }
    default: break;
    }
}

// Header fields of a Paradox table (little-endian).
constexpr qint64 PxNumRecordsAt = 0x06, PxUsedBlocksAt = 0x0A, PxFileBlocksAt = 0x0C, PxFirstBlockAt = 0x0E,
                 PxLastBlockAt = 0x10, PxAutoIncAt = 0x49;

QByteArray le16Bytes(quint32 v)
{
    const char bytes[2] = {char(v & 0xFF), char((v >> 8) & 0xFF)};
    return QByteArray(bytes, 2);
}

QByteArray le32Bytes(quint32 v)
{
    const char bytes[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
    return QByteArray(bytes, 4);
}

void writeAt(QFile& file, qint64 at, const QByteArray& bytes, const QString& fileName)
{
    if (!file.seek(at) || file.write(bytes) != bytes.size())
        throw EDatabaseError(SWriteFailed.arg(fileName));
}

// Adds a record where the table's file lies, under its lock: into the last data block while it
// has room, else into a new block at the end of the chain. The record and its block come first
// and the header's count last, so that a write cut short leaves the table as it was.
void appendParadoxRecord(const TParadoxTable& t, const QString& fileName, const QByteArray& record, int autoInc)
{
    const pxhead_t* head = t.doc->px_head;
    const qint64 recordSize = head->px_recordsize;
    const qint64 blockSize = qint64(head->px_maxtablesize) * 1024;
    const qint64 headerSize = head->px_headersize;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadWrite))
        throw EDatabaseError(SCannotOpen.arg(fileName));
    const quint32 last = head->px_numrecords > 0 ? head->px_lastblock : 0;
    qint64 inLast = 0;
    if (last != 0) {
        uchar blockHead[6];
        if (!file.seek(headerSize + qint64(last - 1) * blockSize)
            || file.read(reinterpret_cast<char*>(blockHead), 6) != 6)
            throw EDatabaseError(SDamaged.arg(fileName, QStringLiteral("блок данных %1 не читается").arg(last)));
        // The header's last block must end the chain: a record put elsewhere would be lost.
        if (le16(blockHead) != 0)
            throw EDatabaseError(SDamaged.arg(fileName, QStringLiteral("цепочка блоков данных нарушена")));
        const qint16 lastOffset = qint16(le16(blockHead + 4));
        inLast = lastOffset < 0 ? 0 : qint64(lastOffset) / recordSize + 1;
    }
    if (last != 0 && 6 + (inLast + 1) * recordSize <= blockSize) {
        const qint64 blockAt = headerSize + qint64(last - 1) * blockSize;
        writeAt(file, blockAt + 6 + inLast * recordSize, record, fileName);
        writeAt(file, blockAt + 4, le16Bytes(quint32(inLast * recordSize)), fileName);
    } else {
        const quint32 block = head->px_fileblocks + 1;
        if (block > 0xFFFF)
            throw EDatabaseError(SWriteFailed.arg(fileName));
        QByteArray data = le16Bytes(0) + le16Bytes(last) + le16Bytes(0) + record;
        data.append(QByteArray(blockSize - data.size(), '\0'));
        writeAt(file, headerSize + qint64(block - 1) * blockSize, data, fileName);
        if (last != 0)
            writeAt(file, headerSize + qint64(last - 1) * blockSize, le16Bytes(block), fileName);
        else
            writeAt(file, PxFirstBlockAt, le16Bytes(block), fileName);
        writeAt(file, PxLastBlockAt, le16Bytes(block), fileName);
        writeAt(file, PxFileBlocksAt, le16Bytes(block), fileName);
        // The blocks in use, one more.
        uchar used[2];
        if (!file.seek(PxUsedBlocksAt) || file.read(reinterpret_cast<char*>(used), 2) != 2)
            throw EDatabaseError(SWriteFailed.arg(fileName));
        writeAt(file, PxUsedBlocksAt, le16Bytes(quint32(le16(used)) + 1), fileName);
    }
    if (autoInc != head->px_autoinc)
        writeAt(file, PxAutoIncAt, le32Bytes(quint32(autoInc)), fileName);
    writeAt(file, PxNumRecordsAt, le32Bytes(quint32(head->px_numrecords + 1)), fileName);
    if (!file.flush())
        throw EDatabaseError(SWriteFailed.arg(fileName));
}

// Writes the table anew beside the old file and puts it in its place, so that a failure
// leaves the previous table whole. What pxlib wrote is read back before it replaces the table.
void rewriteParadox(const TParadoxTable& old, const QString& fileName, const std::vector<QByteArray>& records,
                    int autoInc)
{
    const pxhead_t* head = old.doc->px_head;
    try {
        TSaveFileStream target(fileName);
        const QByteArray temp = QFile::encodeName(target.TempFileName());
        {
            TPx doc = newPx();
            pxdoc_t* px = doc.get();
            const int n = head->px_numfields;
            auto* fields = static_cast<pxfield_t*>(px->malloc(px, size_t(n) * sizeof(pxfield_t), "fields"));
            if (!fields)
                throw EDatabaseError(SWriteFailed.arg(fileName));
            std::memset(fields, 0, size_t(n) * sizeof(pxfield_t));
            for (int i = 0; i < n; ++i) {
                const pxfield_t& f = head->px_fields[i];
                const char* name = f.px_fname ? f.px_fname : "";
                const size_t nameLen = std::strlen(name);
                fields[i].px_fname = static_cast<char*>(px->malloc(px, nameLen + 1, "name"));
                if (!fields[i].px_fname)
                    throw EDatabaseError(SWriteFailed.arg(fileName));
                std::memcpy(fields[i].px_fname, name, nameLen + 1);
                fields[i].px_ftype = f.px_ftype;
                fields[i].px_flen = f.px_flen;
                fields[i].px_fdc = f.px_fdc;
            }
            if (PX_create_file(px, fields, n, temp.constData(), pxfFileTypNonIndexDB) < 0)
                throw EDatabaseError(SWriteFailed.arg(fileName));
            px->px_head->px_doscodepage = head->px_doscodepage;
            px->px_head->px_sortorder = head->px_sortorder;
            px->px_head->px_autoinc = autoInc;
            PX_set_tablename(px, QFile::encodeName(QFileInfo(fileName).fileName()).constData());
            for (const QByteArray& r : records) {
                QByteArray copy = r;
                if (PX_put_record(px, copy.data()) < 0)
                    throw EDatabaseError(SWriteFailed.arg(fileName));
            }
        }
        {
            TPx check = newPx();
            if (PX_open_file(check.get(), temp.constData()) < 0
                || PX_get_num_records(check.get()) != int(records.size()))
                throw EDatabaseError(SWriteFailed.arg(fileName));
        }
        target.Commit();
    } catch (const EDatabaseError&) {
        throw;
    } catch (const Exception& e) {
        throw EDatabaseError(SWriteFailed.arg(fileName) + QStringLiteral(": ") + e.Message());
    }
}
} // namespace

TDesktopTable::TDesktopTable(TComponent* owner) : TDataSet(owner) {}

TDesktopTable::~TDesktopTable() { Destroying(); }

bool TDesktopTable::IsParadox() const { return FileName.trimmed().toLower().endsWith(QLatin1String(".db")); }

bool TDesktopTable::CanModify() const { return Active() && !ReadOnly && readOnlyReason_.isEmpty(); }

QString TDesktopTable::ReadOnlyMessage() const
{
    return readOnlyReason_.isEmpty() || ReadOnly ? TDataSet::ReadOnlyMessage() : readOnlyReason_;
}

void TDesktopTable::InternalInitFieldDefs(std::vector<TFieldDef>& defs)
{
    defs.clear();
    readOnlyReason_.clear();
    if (IsParadox()) {
        const TParadoxTable t = openParadox(FileName, false);
        pxdoc_t* doc = t.doc.get();
        const pxfield_t* fields = PX_get_fields(doc);
        for (int i = 0; i < PX_get_num_fields(doc); ++i) {
            TFieldDef d;
            d.Name = decodeText(t.codePage, QByteArray(fields[i].px_fname));
            d.DataType = paradoxType(fields[i].px_ftype);
            if (d.DataType == ftUnknown)
                throw EDatabaseError(SNoParadoxType.arg(d.Name, FileName).arg(int(fields[i].px_ftype)));
            d.Size = d.DataType == ftString ? fields[i].px_flen : 0;
            defs.push_back(d);
        }
        if (!t.codePage.known)
            readOnlyReason_ = SUnknownCodePage.arg(FileName, t.codePage.label);
        else if (doc->px_head->px_filetype != pxfFileTypNonIndexDB || doc->px_head->px_primarykeyfields > 0)
            readOnlyReason_ = SKeyedParadox.arg(FileName);
        return;
    }
    const TDbfTable t = openDbf(FileName, false);
    for (int i = 0; i < DBFGetFieldCount(t.h()); ++i)
        defs.push_back(dbfFieldDef(t, i, FileName));
    if (!t.codePage.known)
        readOnlyReason_ = SUnknownCodePage.arg(FileName, t.codePage.label);
}

void TDesktopTable::InternalFetch(const std::vector<TFieldDef>& defs, std::vector<std::vector<QVariant>>& rows)
{
    rows.clear();
    if (!IsParadox()) {
        TDbfTable t = openDbf(FileName, false);
        for (int r = 0; r < DBFGetRecordCount(t.h()); ++r)
            if (!DBFIsRecordDeleted(t.h(), r))
                rows.push_back(readDbfRecord(t, r, defs));
        return;
    }
    TParadoxTable t = openParadox(FileName, false);
    readParadoxRecords(t, FileName);
    rows.reserve(t.records.size());
    for (const QByteArray& record : t.records)
        rows.push_back(paradoxRow(t, record, defs.size()));
}

void TDesktopTable::postDbf(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                            std::vector<QVariant>& values)
{
    TDbfTable t = openDbf(FileName, true);
    int record = DBFGetRecordCount(t.h());
    if (!oldValues.empty()) {
        record = findDbfRecord(t, FieldDefs, fields, oldValues);
        if (record < 0)
            throw EDatabaseError(SNoRecord);
    }
    const auto texts = dbfFieldTexts(t, record, fields, values, oldValues);
    writeDbfRecord(t, record, texts, FileName);
    // The row now holds what the file holds (numbers rounded to the field, texts without
    // their trailing blanks), so that it is found again by the next edit or delete.
    takeStoredRow(FieldDefs, readDbfRecord(t, record, FieldDefs), fields, values);
}

void TDesktopTable::postParadox(const std::vector<TField*>& fields, const std::vector<QVariant>* oldValues,
                                std::vector<QVariant>* values)
{
    TParadoxTable t = openParadox(FileName, true);
    pxdoc_t* doc = t.doc.get();
    const pxfield_t* pxFields = PX_get_fields(doc);
    const int nFields = PX_get_num_fields(doc);
    // An append reads no record unless an auto-increment field wants the largest number.
    bool autoIncField = false;
    for (int i = 0; i < nFields; ++i)
        autoIncField = autoIncField || pxFields[i].px_ftype == pxfAutoInc;
    if (oldValues || autoIncField)
        readParadoxRecords(t, FileName);
    int autoInc = doc->px_head->px_autoinc;
    for (const QByteArray& r : t.records) {
        int offset = 0;
        for (int i = 0; i < nFields; ++i) {
            if (pxFields[i].px_ftype == pxfAutoInc && !allZero(r.constData() + offset, 4))
                autoInc = std::max(autoInc, int(pxInteger(r.constData() + offset, 4)));
            offset += pxFields[i].px_flen;
        }
    }
    std::vector<QByteArray> records = std::move(t.records);
    size_t at = records.size();
    if (oldValues) {
        at = records.size();
        for (size_t r = 0; r < records.size(); ++r)
            if (sameRow(FieldDefs, paradoxRow(t, records[r], FieldDefs.size()), fields, *oldValues)) {
                at = r;
                break;
            }
        if (at == records.size())
            throw EDatabaseError(SNoRecord);
    }
    if (!values) {
        records.erase(records.begin() + ptrdiff_t(at));
    } else {
        QByteArray record = oldValues ? records[at] : QByteArray(doc->px_head->px_recordsize, '\0');
        int offset = 0;
        for (int i = 0; i < nFields; ++i) {
            const pxfield_t& f = pxFields[i];
            for (TField* field : fields) {
                if (field->FieldKind() != TFieldKind::fkData || size_t(i) >= FieldDefs.size()
                    || FieldDefs[size_t(i)].Name.compare(field->FieldName(), Qt::CaseInsensitive) != 0)
                    continue;
                QVariant& v = (*values)[size_t(field->Index())];
                if (f.px_ftype == pxfAutoInc && (!v.isValid() || v.isNull()) && !oldValues)
                    v = ++autoInc;
                writeParadoxField(t, f, record.data() + offset, v, field->FieldName());
                break;
            }
            offset += f.px_flen;
        }
        takeStoredRow(FieldDefs, paradoxRow(t, record, FieldDefs.size()), fields, *values);
        // A record of the same length goes where it lies; a new one after the last.
        if (oldValues) {
            QFile file(FileName);
            if (!file.open(QIODevice::ReadWrite))
                throw EDatabaseError(SCannotOpen.arg(FileName));
            writeAt(file, t.offsets[at], record, FileName);
            if (!file.flush())
                throw EDatabaseError(SWriteFailed.arg(FileName));
        } else {
            appendParadoxRecord(t, FileName, record, autoInc);
        }
        return;
    }
    rewriteParadox(t, FileName, records, autoInc);
}

void TDesktopTable::InternalPost(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                                 std::vector<QVariant>& values)
{
    if (!readOnlyReason_.isEmpty())
        throw EDatabaseError(readOnlyReason_);
    if (IsParadox())
        postParadox(fields, oldValues.empty() ? nullptr : &oldValues, &values);
    else
        postDbf(fields, oldValues, values);
}

void TDesktopTable::InternalDelete(const std::vector<TField*>& fields, const std::vector<QVariant>& values)
{
    if (!readOnlyReason_.isEmpty())
        throw EDatabaseError(readOnlyReason_);
    if (IsParadox()) {
        postParadox(fields, &values, nullptr);
        return;
    }
    TDbfTable t = openDbf(FileName, true);
    const int record = findDbfRecord(t, FieldDefs, fields, values);
    if (record < 0)
        throw EDatabaseError(SNoRecord);
    if (!DBFMarkRecordDeleted(t.h(), record, 1))
        throw EDatabaseError(SWriteFailed.arg(FileName));
}
