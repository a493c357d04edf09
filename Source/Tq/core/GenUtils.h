// Process-wide helpers of the library: the letters encoding of binary data (and its zlib form),
// password scrambling, special folders, the private temporary folder and self-deleting temporary
// files, version data, user and organisation names, the display-name dictionary, the debug-mode
// test, hex dumps, size texts, path shortening, wildcard match, string hash, set operations on
// packs, keyboard state, menu verbs and open-dialog filter merging. What needs widgets (menu items
// from verbs, painting helpers) is the unit's other half, GenUtilsGui in the ui library.
#pragma once
#include "SysColors.h"
#include "SysUtils.h"

#include <QByteArray>
#include <QStringList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class TIntegerPack;
class TObjectPack;

// --- Letters encoding: 2 bytes -> 3 letters 'A'..'s' (least significant digit first) ---

QString EncodeBytesBase51(const void* Buffer, std::int32_t Count);
inline QString EncodeBytesBase51(const QByteArray& Bytes)
{
    return EncodeBytesBase51(Bytes.constData(), static_cast<std::int32_t>(Bytes.size()));
}
// False (Buffer untouched) when the length of S does not fit Count bytes. Characters are not
// checked: a text of the right length always decodes.
bool DecodeBytesBase51(const QString& S, void* Buffer, std::int32_t Count);
std::int32_t Base51DecodedLength(const QString& S);

// zlib (level 9, zlib stream format), then letters.
QString CompressToText(const void* Buffer, std::int32_t Count);
inline QString CompressToText(const QByteArray& Bytes)
{
    return CompressToText(Bytes.constData(), static_cast<std::int32_t>(Bytes.size()));
}
// Letters, then inflate into Buffer. False on any failure, including data longer than Size;
// never writes past Size bytes and never raises. DecompressedSize (when given) receives the
// number of bytes written.
bool DecompressFromText(const QString& S, void* Buffer, std::int32_t Size, std::int32_t* DecompressedSize = nullptr);

// --- Password scrambling (single-byte strings; the caller converts to the ANSI code page) ---

QByteArray ScramblePassword(const QByteArray& Password);
QByteArray UnscramblePassword(const QByteArray& Scrambled);

// --- .NET objects: no runtime on this platform, so this always raises Exception ---

[[noreturn]] void CreateDotNetObject(const QString& TypeName, const QString& AssemblyName, const QUuid& IID);

// --- Special folders (the stored CSIDL codes, mapped to XDG folders) ---

namespace Csidl {
constexpr std::uint8_t Desktop = 0x00;
constexpr std::uint8_t Programs = 0x02;
constexpr std::uint8_t Personal = 0x05;
constexpr std::uint8_t MyMusic = 0x0D;
constexpr std::uint8_t MyVideo = 0x0E;
constexpr std::uint8_t DesktopDirectory = 0x10;
constexpr std::uint8_t Fonts = 0x14;
constexpr std::uint8_t Templates = 0x15;
constexpr std::uint8_t AppData = 0x1A;
constexpr std::uint8_t LocalAppData = 0x1C;
constexpr std::uint8_t InternetCache = 0x20;
constexpr std::uint8_t CommonAppData = 0x23;
constexpr std::uint8_t ProgramFiles = 0x26;
constexpr std::uint8_t MyPictures = 0x27;
constexpr std::uint8_t Profile = 0x28;
constexpr std::uint8_t ProgramFilesCommon = 0x2B;
} // namespace Csidl

// The folder for CSIDL (its low 7 bits); Exception for a code without a folder here.
// WithDelimiter ensures a trailing '/'. The folder is not created.
QString GetSpecialFolderPath(std::uint8_t CSIDL, bool WithDelimiter);

// --- Temporary files ---

// The program's private temporary folder "<tmp>/KelvoSoft" (mode 0700, owned by the user),
// created when missing; "<tmp>/KelvoSoft-<uid>" when the shared name is not a folder of ours;
// when that name is taken by someone else too, a new "<tmp>/KelvoSoft-<uid>-XXXXXX" made once
// for the process (removed at shutdown when empty). <tmp> is TMPDIR when it names a folder
// and /tmp otherwise, or when no folder can be had in it. Exception when no folder can be had.
QString GetTempDirectory();
// A new, empty, uniquely named file "<Prefix>XXXXXX.tmp" in that folder.
QString GetTempFileNameWithPrefix(const QString& Prefix);
// The same with Ext (".bmp") in place of ".tmp"; the file is created under its final name.
QString GetTempFileNameWithExt(const QString& Prefix, const QString& Ext);
// Opens Name for a private, self-deleting use: created anew (mode 0600, truncated), unlinked at
// once, so the data goes when the descriptor is closed. -1 on failure; never raises.
int CreateTemporaryFile(const QString& Name);
int CreateTempFile(const QString& Prefix, const QString& Ext);

// --- Version data ---

struct TFileVersionData {
    std::int32_t Major = 0;
    std::int32_t Minor = 0;
    std::int32_t Release = 0;
    std::int32_t Build = 0;
    double BuildDate = 0;       // days since 30 December 1899, local time
    std::uint8_t BuildType = 0; // 4 debug, 3 private, 2 special, 1 pre-release, 0 release
    friend bool operator==(const TFileVersionData&, const TFileVersionData&) = default;
};

// The running program's file carries the build's version and its modification date; any other
// file has no version data here (all zeros). Never raises.
TFileVersionData GetFileVersionData(const QString& FileName);
TFileVersionData GetOwnVersionData();

// --- User and organisation ---

// The logon name, else the registered owner, else "".
QString GetCurrentUserName();
QString GetRegisteredOrganization();

// --- Display names ---

// Loads "KelvoDictionary.dic" beside the program once per process (later calls do nothing).
void LoadDisplayDictionary();
// Replaces the dictionary by the lines of FileName (a missing file gives an empty dictionary).
void LoadDisplayDictionaryFrom(const QString& FileName);
QString LookupDisplayName(const QString& Name);
QString FileDisplayName(const QString& FileName);

// --- Debug mode: a debugger (tracer) is attached; computed once ---

bool IsDebugMode();

// --- Hex and size texts ---

namespace HexDumpFlags {
constexpr std::uint8_t Address = 1;
constexpr std::uint8_t Chars = 2;
constexpr std::uint8_t DotControls = 4;
} // namespace HexDumpFlags

// One line of a hex dump of Data[0 .. min(Count, LastIndex + 1) - 1].
QString HexDumpLine(std::int32_t Address, std::int32_t MaxAddress, std::int32_t Count, std::uint8_t Flags,
                    std::int32_t LastIndex, const std::uint8_t* Data);
QString ByteToHex(std::uint8_t B);
QString Spaces(std::int32_t N);
// "1,5 Кб": the value in the largest unit below it with Decimals decimals (locale separator).
QString SizeToText(std::uint8_t Decimals, std::int64_t Size);

// --- Paths ---

QString ShortenPathForDisplay(const QString& Path, std::int32_t MaxLen);
// Every local filesystem is a fixed drive; network paths ("\\server\..." or "//server/...")
// are remote and count as present without being touched, except with FixedOnly.
bool IsFileAvailable(const QString& FileName, bool FixedOnly);
// Case-sensitive "*" and "?" match of the whole of S.
bool MatchWildcard(const QString& S, const QString& Mask);
// (length + sum of the UTF-16 code units) mod N; 0 for an empty string. N must be positive.
std::int32_t StringHashMod(const QString& S, std::int32_t N);

// --- Set operations between packs ---

namespace CombineMode {
constexpr std::uint8_t Add = 1;     // add the members of Source that Dest lacks
constexpr std::uint8_t Remove = 2;  // remove the members of Source from Dest
constexpr std::uint8_t Toggle = 4;  // add the missing, remove the present
constexpr std::uint8_t Replace = 0; // Dest becomes a copy of Source
} // namespace CombineMode

// Bits tested in the order 1, 4, 2. Objects are added without duplicates, integers with them
// (a replacement copies duplicate integers of Source). Combining a pack with itself is allowed.
void CombineObjectPacks(TObjectPack& Dest, const TObjectPack& Source, std::uint8_t Mode);
void CombineIntegerPacks(TIntegerPack& Dest, const TIntegerPack& Source, std::uint8_t Mode);

// --- Keyboard and mouse state ---

namespace ShiftFlags {
constexpr std::uint8_t Shift = 1;
constexpr std::uint8_t Alt = 2;
constexpr std::uint8_t Ctrl = 4;
constexpr std::uint8_t Left = 8;
constexpr std::uint8_t Right = 16;
constexpr std::uint8_t Middle = 32;
} // namespace ShiftFlags

std::uint8_t GetShiftStateFlags();
bool IsControlPressed();
bool IsShiftPressed();
bool IsAltPressed();

// --- Menu verbs ---

// ShortCut: the stored 16-bit shortcut (virtual key in the low byte, 0x2000 Shift, 0x4000 Ctrl,
// 0x8000 Alt). GenUtilsGui turns a verb into a menu item.
struct TMenuVerb {
    QString Caption;
    bool Checked = false;
    bool Default = false;
    bool Disabled = false;
    bool RadioItem = false;
    std::uint16_t ShortCut = 0;
    bool Visible = false;
    std::int32_t ImageIndex = 0;
    friend bool operator==(const TMenuVerb&, const TMenuVerb&) = default;
};

inline const TMenuVerb EmptyMenuVerb{};

// --- Choose by flag ---

constexpr std::int32_t IfThenInt(bool Flag, std::int32_t A, std::int32_t B) { return Flag ? A : B; }
inline QString IfThenStr(bool Flag, const QString& A, const QString& B) { return Flag ? A : B; }

// --- Open-dialog filters ---

// "desc|mask|desc|mask..." merged by description (sorted, case-insensitive, masks joined with
// ";"). AllMasks is left untouched when Filter holds no pair.
void MergeGraphicFilters(const QString& Filter, QString& Merged, QString& AllMasks);

// --- Deferred start-up lists (kept, never run by the library) ---

using TDeferredProc = void (*)();
void RegisterDeferredInit(TDeferredProc Proc, bool Flag);
void RegisterDeferredInit2(TDeferredProc Proc, bool Flag);
const std::vector<std::pair<TDeferredProc, bool>>& DeferredInitList();
const std::vector<std::pair<TDeferredProc, bool>>& DeferredInitList2();

// --- Menu hot keys ---

// The characters that automatic menu accelerators may use.
const QString& MenuHotKeyChars();

// Start-up step: Cyrillic hot-key characters and the debug-mode answer.
void InitializeGenUtils();
// Shutdown step: frees the dictionary and the deferred lists.
void FinalizeGenUtils();

// Lines of a text file: UTF-8 (with or without BOM) or UTF-16 with BOM, else the ANSI code page.
// Nothing when the file cannot be read or is larger than maxSize bytes.
std::optional<QStringList> ReadTextFileLines(const QString& FileName, qint64 MaxSize);
