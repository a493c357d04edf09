// General utilities of the library. Everything here is a free function over plain values except
// the process-wide things the unit keeps: the display-name dictionary, the cached debug-mode
// answer, the deferred start-up lists and the fallback temporary folders. What the system is
// asked (user, tracer, folders and files) goes through the platform's SysEnviron.
#include "GenUtils.h"

#include "AnsiCodePage.h"
#include "BuildInfo.h"
#include "Classes.h"
#include "NumText.h"
#include "Packs.h"
#include "Registry.h"
#include "SysEnviron.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QStringDecoder>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <map>

namespace {

// --- Texts of the unit ---
const QString SNoDotNetFramework = QStringLiteral("Отсутствует .NET Framework 2.0");
const QString SSpecialFolderError =
    QStringLiteral("Ошибка при получении местоположения специальной папки (CSIDL = %1)");
const QString STempDirError = QStringLiteral("Ошибка получения каталога для хранения временного файла");
const QString STempFileNameError = QStringLiteral("Ошибка получения имени временного файла");
const QString SHotKeyChars = QStringLiteral(
    "1234567890ABCDEFGHIJKLMNOPQRSTUVWXYZАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдеёжзийклмнопрстуфхцчшщъыьэюя");
const QString SDefaultHotKeyChars = QStringLiteral("1234567890ABCDEFGHIJKLMNOPQRSTUVWXYZ");
constexpr std::array<const char16_t*, 6> SizeUnitNames{u"б", u"Кб", u"Мб", u"Гб", u"Тб", u"Пб"};

constexpr char16_t HexDigits[] = u"0123456789ABCDEF";
constexpr int LetterBase = 51;
constexpr int LetterZero = 'A';

// Password scrambling: a format constant shared with the application server, which reads the
// scrambled passwords back. It hides passwords from a casual look, it is not a secret.
constexpr std::array<std::uint8_t, 8> ScrambleTable{0x5A, 0xC3, 0x17, 0x8E, 0x2B, 0xF4, 0x69, 0xD0};
constexpr std::uint8_t ScrambleAddend = 0x3D;

const QString TempFolderName = QStringLiteral("KelvoSoft");
const QString DictionaryFileName = QStringLiteral("KelvoDictionary.dic");
constexpr qint64 MaxDictionaryFileSize = 16 * 1024 * 1024;
constexpr int MaxDisplayValueLength = 1024;

// --- Process-wide state of the unit ---

struct DictionaryEntry {
    QString Name; // ASCII letters upper-cased
    QString Value;
};

struct GenUtilsState {
    std::vector<DictionaryEntry> Dictionary;
    bool DictionaryLoaded = false;
    std::vector<std::pair<TDeferredProc, bool>> Deferred;
    std::vector<std::pair<TDeferredProc, bool>> Deferred2;
    QString HotKeyChars = SDefaultHotKeyChars;
    // Temporary base folder -> the private folder made for it when both of our names there were
    // taken by someone else; kept so that every call of the process lands in one folder.
    std::map<QString, QString> FallbackTempFolders;
};

GenUtilsState& State()
{
    static GenUtilsState state;
    return state;
}

// --- Small helpers ---

bool IsSeparator(QChar c) { return c == u'/' || c == u'\\'; }

QString AsciiUpper(const QString& s)
{
    QString r = s;
    for (QChar& c : r) {
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - 32);
    }
    return r;
}

bool IsAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

QString WithTrailingSlash(QString path)
{
    if (!path.endsWith(u'/'))
        path += u'/';
    return path;
}

// File-name parts taken from callers: no separators and no NUL, so they cannot leave the folder.
QString SafeNamePart(const QString& s)
{
    QString r = s;
    for (QChar& c : r) {
        if (IsSeparator(c) || c.unicode() == 0)
            c = u'_';
    }
    return r;
}

double DateTimeFromQDateTime(const QDateTime& dt)
{
    const QDateTime local = dt.toLocalTime();
    const qint64 days = QDate(1899, 12, 30).daysTo(local.date());
    return static_cast<double>(days) + local.time().msecsSinceStartOfDay() / 86400000.0;
}

QString OwnExecutablePath()
{
    if (QCoreApplication::instance() != nullptr)
        return QCoreApplication::applicationFilePath();
    return ExecutableFilePath();
}

QString ProgramFolder()
{
    if (QCoreApplication::instance() != nullptr)
        return QCoreApplication::applicationDirPath();
    return QFileInfo(OwnExecutablePath()).absolutePath();
}

// A uniquely named new file Folder/<Prefix>XXXXXX<Suffix>; empty on failure.
QString MakeUniqueFile(const QString& Prefix, const QString& Suffix)
{
    return CreateUniqueFile(WithTrailingSlash(GetTempDirectory()) + SafeNamePart(Prefix), SafeNamePart(Suffix));
}

// The registry value under the machine's "CurrentVersion" key; "" when missing or unreadable.
QString ReadWindowsNtValue(const QString& Name)
{
    try {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        if (reg.OpenKeyReadOnly(QStringLiteral("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"))
            && reg.ValueExists(Name) && reg.GetDataType(Name) == rdString)
            return reg.ReadString(Name);
    } catch (const Exception&) {
        // An unreadable registry answers "" like a missing value.
    }
    return {};
}

QStringList ReadTextLines(const QString& FileName)
{
    return ReadTextFileLines(FileName, MaxDictionaryFileSize).value_or(QStringList());
}

const DictionaryEntry* FindEntry(const QString& Name)
{
    for (const DictionaryEntry& e : State().Dictionary) {
        if (e.Name == Name)
            return &e;
    }
    return nullptr;
}

// ROADS -> ROAD, CITIES -> CITY.
QString Singular(const QString& U)
{
    if (!U.endsWith(u'S'))
        return U;
    if (U.size() >= 4 && U.endsWith(QStringLiteral("IES")))
        return U.left(U.size() - 3) + u'Y';
    return U.left(U.size() - 1);
}

// The one set operation for both pack kinds; Item reads the member at an index of Source.
template <class Pack, class Item>
void CombinePacks(Pack& Dest, const Pack& Source, std::uint8_t Mode, bool duplicates, Item item)
{
    if (&Dest == &Source) {
        // A set combined with itself: adding and replacing change nothing, the rest empty it.
        if ((Mode & CombineMode::Add) == 0 && (Mode & (CombineMode::Toggle | CombineMode::Remove)) != 0)
            Dest.Clear();
        return;
    }
    const std::int32_t n = Source.Count();
    if ((Mode & CombineMode::Add) != 0) {
        for (std::int32_t i = 0; i < n; ++i) {
            const auto v = item(Source, i);
            if (Dest.IndexOf(v) < 0)
                Dest.Add(v, duplicates);
        }
    } else if ((Mode & CombineMode::Toggle) != 0) {
        for (std::int32_t i = 0; i < n; ++i) {
            const auto v = item(Source, i);
            const std::int32_t at = Dest.IndexOf(v);
            if (at >= 0)
                Dest.Delete(at);
            else
                Dest.Add(v, duplicates);
        }
    } else if ((Mode & CombineMode::Remove) != 0) {
        for (std::int32_t i = Dest.Count() - 1; i >= 0; --i) {
            if (i < Dest.Count() && Source.IndexOf(item(Dest, i)) >= 0)
                Dest.Delete(i);
        }
    } else {
        Dest.Clear();
        for (std::int32_t i = 0; i < n; ++i)
            Dest.Add(item(Source, i), duplicates);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Letters encoding

QString EncodeBytesBase51(const void* Buffer, std::int32_t Count)
{
    if (Count <= 0 || Buffer == nullptr)
        return {};
    const auto* p = static_cast<const std::uint8_t*>(Buffer);
    QString s;
    s.resize(static_cast<qsizetype>(Count / 2) * 3 + (Count % 2 != 0 ? 2 : 0));
    QChar* out = s.data();
    std::int32_t i = 0;
    for (; i + 1 < Count; i += 2) {
        const unsigned w = p[i] | (static_cast<unsigned>(p[i + 1]) << 8);
        *out++ = QChar(static_cast<char16_t>(LetterZero + w % LetterBase));
        *out++ = QChar(static_cast<char16_t>(LetterZero + (w / LetterBase) % LetterBase));
        *out++ = QChar(static_cast<char16_t>(LetterZero + (w / (LetterBase * LetterBase)) % LetterBase));
    }
    if (i < Count) {
        const unsigned b = p[i];
        *out++ = QChar(static_cast<char16_t>(LetterZero + b % LetterBase));
        *out++ = QChar(static_cast<char16_t>(LetterZero + (b / LetterBase) % LetterBase));
    }
    return s;
}

bool DecodeBytesBase51(const QString& S, void* Buffer, std::int32_t Count)
{
    if (Count < 0)
        return false;
    const qsizetype expected = static_cast<qsizetype>(Count / 2) * 3 + (Count % 2 != 0 ? 2 : 0);
    if (S.size() != expected)
        return false;
    if (Count == 0)
        return true;
    auto* out = static_cast<std::uint8_t*>(Buffer);
    const QChar* c = S.constData();
    std::int32_t i = 0;
    for (; i + 1 < Count; i += 2, c += 3) {
        const std::int32_t w = (c[0].unicode() - LetterZero) + (c[1].unicode() - LetterZero) * LetterBase
                               + (c[2].unicode() - LetterZero) * LetterBase * LetterBase;
        const auto word = static_cast<std::uint16_t>(w);
        out[i] = static_cast<std::uint8_t>(word & 0xFF);
        out[i + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    if (i < Count) {
        const std::int32_t b = (c[0].unicode() - LetterZero) + (c[1].unicode() - LetterZero) * LetterBase;
        out[i] = static_cast<std::uint8_t>(b);
    }
    return true;
}

std::int32_t Base51DecodedLength(const QString& S)
{
    const qsizetype n = S.size();
    return static_cast<std::int32_t>((n / 3) * 2 + (n % 3 > 0 ? 1 : 0));
}

QString CompressToText(const void* Buffer, std::int32_t Count)
{
    if (Count < 0)
        Count = 0;
    uLongf size = compressBound(static_cast<uLong>(Count));
    std::vector<Bytef> packed(size);
    static const Bytef empty = 0;
    const Bytef* source = Count > 0 ? static_cast<const Bytef*>(Buffer) : &empty;
    if (compress2(packed.data(), &size, source, static_cast<uLong>(Count), 9) != Z_OK)
        throw EOutOfMemory(QStringLiteral("zlib: compress2"));
    return EncodeBytesBase51(packed.data(), static_cast<std::int32_t>(size));
}

bool DecompressFromText(const QString& S, void* Buffer, std::int32_t Size, std::int32_t* DecompressedSize)
{
    if (DecompressedSize != nullptr)
        *DecompressedSize = 0;
    if (Size < 0 || (Size > 0 && Buffer == nullptr))
        return false;
    const std::int32_t n = Base51DecodedLength(S);
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(n));
    if (!DecodeBytesBase51(S, packed.data(), n))
        return false;

    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return false;
    Bytef spare = 0; // zlib wants a real pointer even for no room at all
    zs.next_in = packed.data();
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = Size > 0 ? static_cast<Bytef*>(Buffer) : &spare;
    zs.avail_out = static_cast<uInt>(Size);
    int ret = Z_OK;
    while (ret == Z_OK)
        ret = inflate(&zs, Z_FINISH); // output beyond Size stops it with Z_BUF_ERROR
    const auto written = static_cast<std::int32_t>(zs.total_out);
    const bool trailingBytes = zs.avail_in != 0;
    inflateEnd(&zs);
    if (ret != Z_STREAM_END || trailingBytes) // bytes after the stream: the text is not ours
        return false;
    if (DecompressedSize != nullptr)
        *DecompressedSize = written;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Passwords

QByteArray ScramblePassword(const QByteArray& Password)
{
    QByteArray out(Password.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < Password.size(); ++i) {
        const auto in = static_cast<std::uint8_t>(Password[i]);
        const std::uint8_t t = ScrambleTable[static_cast<std::size_t>((i + 1) % 8)];
        out[i] = static_cast<char>(static_cast<std::uint8_t>((in ^ t) + ScrambleAddend));
    }
    return out;
}

QByteArray UnscramblePassword(const QByteArray& Scrambled)
{
    QByteArray out(Scrambled.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < Scrambled.size(); ++i) {
        const auto in = static_cast<std::uint8_t>(Scrambled[i]);
        const std::uint8_t t = ScrambleTable[static_cast<std::size_t>((i + 1) % 8)];
        out[i] = static_cast<char>(static_cast<std::uint8_t>(in - ScrambleAddend) ^ t);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// .NET

void CreateDotNetObject(const QString&, const QString&, const QUuid&)
{
    // The managed runtime's host library is the first thing a .NET object needs; Linux has none.
    throw Exception(SNoDotNetFramework);
}

// ---------------------------------------------------------------------------------------------
// Special folders
//
// CSIDL code                  Windows folder           here
// 0x00 DESKTOP                desktop                  QStandardPaths::DesktopLocation
// 0x02 PROGRAMS               start menu programs      ApplicationsLocation (~/.local/share/applications)
// 0x05 PERSONAL               My Documents             DocumentsLocation
// 0x0D MYMUSIC                My Music                 MusicLocation
// 0x0E MYVIDEO                My Videos                MoviesLocation
// 0x10 DESKTOPDIRECTORY       desktop folder           DesktopLocation
// 0x14 FONTS                  fonts                    FontsLocation
// 0x15 TEMPLATES              templates                ~/Templates (the XDG default)
// 0x1A APPDATA                roaming settings         GenericConfigLocation (~/.config)
// 0x1C LOCAL_APPDATA          local data               GenericDataLocation (~/.local/share)
// 0x20 INTERNET_CACHE         cache                    GenericCacheLocation (~/.cache)
// 0x23 COMMON_APPDATA         all users' data          /var/lib
// 0x26 PROGRAM_FILES          programs                 /opt
// 0x27 MYPICTURES             My Pictures              PicturesLocation
// 0x28 PROFILE                user profile             HomeLocation
// 0x2B PROGRAM_FILES_COMMON   shared components        /usr/local/share

QString GetSpecialFolderPath(std::uint8_t CSIDL, bool WithDelimiter)
{
    const int code = CSIDL & 127;
    auto standard = [](QStandardPaths::StandardLocation location) {
        return QStandardPaths::writableLocation(location);
    };
    QString path;
    switch (code) {
    case Csidl::Desktop:
    case Csidl::DesktopDirectory: path = standard(QStandardPaths::DesktopLocation); break;
    case Csidl::Programs: path = standard(QStandardPaths::ApplicationsLocation); break;
    case Csidl::Personal: path = standard(QStandardPaths::DocumentsLocation); break;
    case Csidl::MyMusic: path = standard(QStandardPaths::MusicLocation); break;
    case Csidl::MyVideo: path = standard(QStandardPaths::MoviesLocation); break;
    case Csidl::Fonts: path = standard(QStandardPaths::FontsLocation); break;
    case Csidl::Templates: {
        const QString home = standard(QStandardPaths::HomeLocation);
        if (!home.isEmpty())
            path = home + QStringLiteral("/Templates");
        break;
    }
    case Csidl::AppData: path = standard(QStandardPaths::GenericConfigLocation); break;
    case Csidl::LocalAppData: path = standard(QStandardPaths::GenericDataLocation); break;
    case Csidl::InternetCache: path = standard(QStandardPaths::GenericCacheLocation); break;
    case Csidl::CommonAppData: path = QStringLiteral("/var/lib"); break;
    case Csidl::ProgramFiles: path = QStringLiteral("/opt"); break;
    case Csidl::MyPictures: path = standard(QStandardPaths::PicturesLocation); break;
    case Csidl::Profile: path = standard(QStandardPaths::HomeLocation); break;
    case Csidl::ProgramFilesCommon: path = QStringLiteral("/usr/local/share"); break;
    default: break;
    }
    if (path.isEmpty())
        throw Exception(SSpecialFolderError.arg(code));
    return WithDelimiter ? WithTrailingSlash(path) : path;
}

// ---------------------------------------------------------------------------------------------
// Temporary files

namespace {

// The program's private folder inside base; empty when none can be had there.
QString privateTempFolderIn(const QString& base)
{
    const QString shared = WithTrailingSlash(base) + TempFolderName;
    if (EnsurePrivateFolder(shared))
        return shared;
    // Someone else holds the shared name (or it is not a folder): keep to a name of our own.
    const QString own = shared + u'-' + QString::number(EffectiveUserId());
    if (EnsurePrivateFolder(own))
        return own;
    // Both names are squatted (another user came first): a folder under a name nobody could
    // foresee, made once per base folder and kept for the rest of the process.
    QString& fallback = State().FallbackTempFolders[base];
    if (fallback.isEmpty() || !EnsurePrivateFolder(fallback))
        fallback = CreateUniqueFolder(own + u'-');
    return fallback;
}

} // namespace

QString GetTempDirectory()
{
    // TMPDIR when it names a folder; a folder that is gone, not a folder or of no use to us
    // leaves the system's own, as the C library's temporary files do.
    const QString systemBase = QStringLiteral("/tmp");
    QStringList bases;
    const QString named = QDir::tempPath();
    if (!named.isEmpty() && named != systemBase && QFileInfo(named).isDir())
        bases << named;
    bases << systemBase;
    for (const QString& base : bases) {
        const QString folder = privateTempFolderIn(base);
        if (!folder.isEmpty())
            return folder;
    }
    throw Exception(STempDirError);
}

QString GetTempFileNameWithPrefix(const QString& Prefix)
{
    const QString name = MakeUniqueFile(Prefix, QStringLiteral(".tmp"));
    if (name.isEmpty())
        throw Exception(STempFileNameError);
    return name;
}

QString GetTempFileNameWithExt(const QString& Prefix, const QString& Ext)
{
    const QString name = MakeUniqueFile(Prefix, Ext);
    if (name.isEmpty())
        throw Exception(STempFileNameError);
    return name;
}

int CreateTemporaryFile(const QString& Name) { return OpenSelfDeletingFile(Name); }

int CreateTempFile(const QString& Prefix, const QString& Ext)
{
    try {
        return CreateTemporaryFile(GetTempFileNameWithExt(Prefix, Ext));
    } catch (const Exception&) {
        // -1 is this call's failure answer, as the system call's.
        return -1;
    }
}

// ---------------------------------------------------------------------------------------------
// Version data

TFileVersionData GetFileVersionData(const QString& FileName)
{
    TFileVersionData data;
    if (FileName.isEmpty())
        return data;
    const QFileInfo file(FileName);
    const QString own = QFileInfo(OwnExecutablePath()).canonicalFilePath();
    if (own.isEmpty() || file.canonicalFilePath() != own)
        return data; // only the program itself carries version data here
    data.Major = KELVO_VERSION_MAJOR;
    data.Minor = KELVO_VERSION_MINOR;
    data.Release = KELVO_VERSION_RELEASE;
    data.Build = KELVO_VERSION_BUILD;
    data.BuildType = static_cast<std::uint8_t>(KELVO_BUILD_TYPE);
    const QDateTime modified = file.lastModified();
    if (modified.isValid())
        data.BuildDate = DateTimeFromQDateTime(modified);
    return data;
}

TFileVersionData GetOwnVersionData() { return GetFileVersionData(OwnExecutablePath()); }

// ---------------------------------------------------------------------------------------------
// User and organisation

QString GetCurrentUserName()
{
    const QString name = SystemUserName();
    return name.isEmpty() ? ReadWindowsNtValue(QStringLiteral("RegisteredOwner")) : name;
}

QString GetRegisteredOrganization() { return ReadWindowsNtValue(QStringLiteral("RegisteredOrganization")); }

// ---------------------------------------------------------------------------------------------
// Display names

void LoadDisplayDictionaryFrom(const QString& FileName)
{
    GenUtilsState& state = State();
    state.DictionaryLoaded = true;
    state.Dictionary.clear();
    try {
        for (const QString& line : ReadTextLines(FileName)) {
            if (line.isEmpty())
                continue;
            const qsizetype eq = line.indexOf(u'=');
            if (eq < 0)
                continue; // a line without '=' names nothing that a lookup could find
            state.Dictionary.push_back({AsciiUpper(line.left(eq)), line.mid(eq + 1, MaxDisplayValueLength)});
        }
    } catch (const std::exception&) {
        // What was loaded stays; a broken dictionary only costs display names.
    }
}

void LoadDisplayDictionary()
{
    if (State().DictionaryLoaded)
        return;
    LoadDisplayDictionaryFrom(WithTrailingSlash(ProgramFolder()) + DictionaryFileName);
}

QString LookupDisplayName(const QString& Name)
{
    LoadDisplayDictionary();
    QString U = Singular(AsciiUpper(Name));
    if (U.isEmpty())
        return Name;
    if (const DictionaryEntry* e = FindEntry(U))
        return e->Value;
    qsizetype b = 0;
    qsizetype e = U.size();
    while (b < e && !IsAsciiLetter(U[b]))
        ++b;
    while (e > b && !IsAsciiLetter(U[e - 1]))
        --e;
    if (b == e)
        return Name;
    const QString prefix = U.left(b);
    const QString suffix = U.mid(e);
    // The ending was hidden behind the suffix in the first look ("(ROADS)"): drop it now.
    U = Singular(U.mid(b, e - b));
    if (const DictionaryEntry* found = FindEntry(U))
        return prefix + found->Value + suffix;
    return Name;
}

QString FileDisplayName(const QString& FileName)
{
    qsizetype start = FileName.size();
    while (start > 0 && !IsSeparator(FileName[start - 1]))
        --start;
    QString name = FileName.mid(start);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    return LookupDisplayName(name);
}

// ---------------------------------------------------------------------------------------------
// Debug mode

bool IsDebugMode()
{
    static const bool debugged = IsTracerAttached();
    return debugged;
}

// ---------------------------------------------------------------------------------------------
// Hex and size texts

QString ByteToHex(std::uint8_t B)
{
    const QChar digits[2] = {QChar(HexDigits[B >> 4]), QChar(HexDigits[B & 15])};
    return QString(digits, 2);
}

QString Spaces(std::int32_t N) { return N > 0 ? QString(N, u' ') : QString(); }

QString HexDumpLine(std::int32_t Address, std::int32_t MaxAddress, std::int32_t Count, std::uint8_t Flags,
                    std::int32_t LastIndex, const std::uint8_t* Data)
{
    QString hex;
    QString chars;
    for (std::int32_t k = 0; k < Count && k <= LastIndex; ++k) {
        const std::uint8_t b = Data[k];
        hex += ByteToHex(b);
        hex += u' ';
        chars += ((Flags & HexDumpFlags::DotControls) != 0 && b < 32) ? QChar(u'.') : QChar(static_cast<char16_t>(b));
    }
    if (hex.isEmpty())
        return {};
    const qsizetype width = static_cast<qsizetype>(Count) * 3;
    if (hex.size() < width)
        hex += QString(width - hex.size(), u' ');
    hex.truncate(width - 1);
    QString s;
    if ((Flags & HexDumpFlags::Address) != 0) {
        const int digits = MaxAddress <= 0xFFFF ? 4 : 8;
        s = QString::number(static_cast<std::uint32_t>(Address), 16).toUpper().rightJustified(digits, u'0')
            + QStringLiteral("  ");
    }
    s += hex;
    if ((Flags & HexDumpFlags::Chars) != 0)
        s += QStringLiteral("  ") + chars;
    return s;
}

QString SizeToText(std::uint8_t Decimals, std::int64_t Size)
{
    const bool negative = Size < 0;
    // The magnitude of INT64_MIN does not fit int64; it fits uint64.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(Size) : static_cast<std::uint64_t>(Size);
    std::size_t unit = 0;
    while (unit + 1 < SizeUnitNames.size() && magnitude >= (std::uint64_t{1} << (10 * (unit + 1))))
        ++unit;
    const double value = static_cast<double>(magnitude) / static_cast<double>(std::uint64_t{1} << (10 * unit));
    QString s =
        FormatFloatFixed(value, 18, Decimals, DecimalSeparator()) + u' ' + QString::fromUtf16(SizeUnitNames[unit]);
    return negative ? u'-' + s : s;
}

// ---------------------------------------------------------------------------------------------
// Paths

QString ShortenPathForDisplay(const QString& Path, std::int32_t MaxLen)
{
    if (Path.isEmpty())
        return {};
    MaxLen = std::max(MaxLen, 20);
    QString s = Path; // paths here keep the case they are written in
    const auto len = [&s] { return static_cast<std::int32_t>(s.size()); };
    if (len() <= MaxLen)
        return s;
    // 1-based positions as the rule is stated; 0 means "none".
    auto firstSep = [&s](qsizetype from) -> std::int32_t {
        for (qsizetype i = from; i < s.size(); ++i) {
            if (IsSeparator(s[i]))
                return static_cast<std::int32_t>(i + 1);
        }
        return 0;
    };
    std::int32_t R = firstSep(0);
    if (R == 1) {
        // A rooted or network path: the separator after the first name ("\\server\" or "/dir/").
        const std::int32_t next = firstSep(2);
        R = next > 0 ? next : 2;
    }
    std::int32_t L = R;
    for (qsizetype i = s.size(); i > 0; --i) {
        if (IsSeparator(s[i - 1])) {
            L = static_cast<std::int32_t>(i);
            break;
        }
    }
    if (L - R > 5) {
        const std::int32_t keep = std::max(R, MaxLen - 4 + L - len());
        s = s.left(keep) + QStringLiteral("...") + s.mid(L - 1);
    }
    if (len() > MaxLen) {
        const qsizetype dot = s.lastIndexOf(u'.');
        if (dot >= 0) {
            const std::int32_t D = static_cast<std::int32_t>(dot + 1);
            const std::int32_t keep = std::max(0, MaxLen - (len() - D) - 3);
            s = s.left(keep) + QStringLiteral("...") + s.mid(D);
        }
    }
    return s;
}

bool IsFileAvailable(const QString& FileName, bool FixedOnly)
{
    if (FileName.size() >= 2 && IsSeparator(FileName[0]) && IsSeparator(FileName[1]))
        return !FixedOnly; // remote: present as far as we may tell without the network
    if (FileName.size() >= 2 && FileName[1] == u':' && IsAsciiLetter(FileName[0]))
        return false; // a drive letter names no drive here
    if (FileName.isEmpty())
        return false;
    if (QFileInfo::exists(FileName))
        return true;
    QString slashed = FileName;
    slashed.replace(u'\\', u'/');
    return slashed != FileName && QFileInfo::exists(slashed);
}

bool MatchWildcard(const QString& S, const QString& Mask)
{
    // Greedy with one backtrack point: the last star may always take one more character.
    qsizetype s = 0;
    qsizetype m = 0;
    qsizetype starMask = -1;
    qsizetype starS = 0;
    while (s < S.size()) {
        if (m < Mask.size() && (Mask[m] == u'?' || (Mask[m] != u'*' && Mask[m] == S[s]))) {
            ++s;
            ++m;
        } else if (m < Mask.size() && Mask[m] == u'*') {
            starMask = m++;
            starS = s;
        } else if (starMask >= 0) {
            m = starMask + 1;
            s = ++starS;
        } else {
            return false;
        }
    }
    while (m < Mask.size() && Mask[m] == u'*')
        ++m;
    return m == Mask.size();
}

std::int32_t StringHashMod(const QString& S, std::int32_t N)
{
    if (N <= 0)
        throw EInvalidArgument(QStringLiteral("StringHashMod: N = %1").arg(N));
    if (S.isEmpty())
        return 0;
    std::uint32_t sum = static_cast<std::uint32_t>(S.size());
    for (const QChar c : S)
        sum += c.unicode();
    return static_cast<std::int32_t>(sum % static_cast<std::uint32_t>(N));
}

// ---------------------------------------------------------------------------------------------
// Packs

void CombineObjectPacks(TObjectPack& Dest, const TObjectPack& Source, std::uint8_t Mode)
{
    CombinePacks(Dest, Source, Mode, false, [](const TObjectPack& p, std::int32_t i) { return p.GetItem(i); });
}

void CombineIntegerPacks(TIntegerPack& Dest, const TIntegerPack& Source, std::uint8_t Mode)
{
    CombinePacks(Dest, Source, Mode, true, [](const TIntegerPack& p, std::int32_t i) { return p.GetValue(i); });
}

// ---------------------------------------------------------------------------------------------
// Keyboard and mouse

std::uint8_t GetShiftStateFlags()
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return 0;
    const Qt::KeyboardModifiers mods = QGuiApplication::queryKeyboardModifiers();
    const Qt::MouseButtons buttons = QGuiApplication::mouseButtons();
    std::uint8_t flags = 0;
    if (mods & Qt::ShiftModifier)
        flags |= ShiftFlags::Shift;
    if (mods & Qt::AltModifier)
        flags |= ShiftFlags::Alt;
    if (mods & Qt::ControlModifier)
        flags |= ShiftFlags::Ctrl;
    if (buttons & Qt::LeftButton)
        flags |= ShiftFlags::Left;
    if (buttons & Qt::RightButton)
        flags |= ShiftFlags::Right;
    if (buttons & Qt::MiddleButton)
        flags |= ShiftFlags::Middle;
    return flags;
}

bool IsControlPressed() { return (GetShiftStateFlags() & ShiftFlags::Ctrl) != 0; }
bool IsShiftPressed() { return (GetShiftStateFlags() & ShiftFlags::Shift) != 0; }
bool IsAltPressed() { return (GetShiftStateFlags() & ShiftFlags::Alt) != 0; }

// ---------------------------------------------------------------------------------------------
// Filters

void MergeGraphicFilters(const QString& Filter, QString& Merged, QString& AllMasks)
{
    struct Entry {
        QString Description;
        QString Masks;
    };
    std::vector<Entry> entries; // sorted by description, case-insensitive
    const QStringList parts = Filter.split(u'|');
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i];
        const qsizetype paren = description.indexOf(u'(');
        if (paren >= 0)
            description.truncate(paren);
        description = description.trimmed();
        if (description == u"Bitmaps")
            description = QStringLiteral("Windows bitmaps");
        const QString& mask = parts[i + 1];
        auto at = std::lower_bound(entries.begin(), entries.end(), description, [](const Entry& e, const QString& d) {
            return e.Description.compare(d, Qt::CaseInsensitive) < 0;
        });
        if (at != entries.end() && at->Description.compare(description, Qt::CaseInsensitive) == 0)
            at->Masks += u';' + mask;
        else
            entries.insert(at, Entry{description, mask});
    }
    QStringList merged;
    QStringList masks;
    for (const Entry& e : entries) {
        merged << e.Description + QStringLiteral(" (") + e.Masks + QStringLiteral(")|") + e.Masks;
        masks << e.Masks;
    }
    Merged = merged.join(u'|');
    if (!entries.empty())
        AllMasks = masks.join(u';');
}

// ---------------------------------------------------------------------------------------------
// Deferred lists, hot keys, start-up and shutdown

void RegisterDeferredInit(TDeferredProc Proc, bool Flag)
{
    if (Proc != nullptr)
        State().Deferred.emplace_back(Proc, Flag);
}

void RegisterDeferredInit2(TDeferredProc Proc, bool Flag)
{
    if (Proc != nullptr)
        State().Deferred2.emplace_back(Proc, Flag);
}

const std::vector<std::pair<TDeferredProc, bool>>& DeferredInitList() { return State().Deferred; }
const std::vector<std::pair<TDeferredProc, bool>>& DeferredInitList2() { return State().Deferred2; }

const QString& MenuHotKeyChars() { return State().HotKeyChars; }

void InitializeGenUtils()
{
    State().HotKeyChars = SHotKeyChars;
    IsDebugMode();
}

void FinalizeGenUtils()
{
    GenUtilsState& state = State();
    state.Dictionary.clear();
    state.Dictionary.shrink_to_fit();
    state.DictionaryLoaded = false;
    state.Deferred.clear();
    state.Deferred2.clear();
    // A fallback folder goes with the process when nothing is left in it.
    for (const auto& [base, folder] : state.FallbackTempFolders)
        QDir().rmdir(folder);
    state.FallbackTempFolders.clear();
}

std::optional<QStringList> ReadTextFileLines(const QString& FileName, qint64 MaxSize)
{
    // Only a regular file is read (a pipe would block, a device never end), and no further than
    // the limit.
    QByteArray bytes;
    try {
        bytes = ReadFileUpTo(FileName, MaxSize);
    } catch (const EFOpenError&) {
        // An unreadable file answers as a missing one; the caller decides.
        return std::nullopt;
    }
    if (bytes.size() > MaxSize)
        return std::nullopt;
    QString text;
    if (auto encoding = QStringConverter::encodingForData(bytes)) {
        QStringDecoder decoder(*encoding);
        text = decoder(bytes);
    } else {
        QStringDecoder decoder(QStringConverter::Utf8);
        text = decoder(bytes);
        if (decoder.hasError())
            text = FromAnsi(bytes);
    }
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text.split(u'\n');
}
