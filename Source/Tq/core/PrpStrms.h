// The property stream: the library's one persistence interface. A tree of named, typed items in
// nested directories, written and read through virtual operations that each storage format
// (old binary, packed binary, XML) implements. Also the registry of format classes with format
// detection, the routines that open a property stream on a file, a byte stream or new memory,
// and the deep copy between streams. Picture items carry the platform's graphics (Graphics.h).
#pragma once
#include "Classes.h"
#include "ComObj.h"
#include "GeomTypes.h"
#include "Graphics.h"
#include "Guid.h"
#include "ScopeCleanup.h"
#include "SysUtils.h"
#include "Variants.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

KELVO_DECLARE_EXCEPTION(EPropertyStream, Exception)

// The one-byte item type codes. Codes 0 to 2 and 12 are unused; Any is used in lookups only.
enum class TPropertyItemType : uint8_t {
    Directory = 3,
    Binary = 4,
    Integer = 5,
    Double = 6,
    String = 7,
    Picture = 8,
    Boolean = 9,
    DateTime = 10,
    Int64 = 11,
    LongString = 13,
    GUID = 14,
    XY = 15,
    XYZ = 16,
    XYZM = 17,
    IdXY = 18,
    IdXYZ = 19,
    IdXYZM = 20,
    IntegerXY = 21,
    WideString = 22,
    Any = 255,
};

// The layout of a point item, one description per kind for every format: an int32 Id when the
// kind has one, then two to four coordinates in the order X, Y, Z, M, doubles or int32s.
struct TPointItemKind {
    TPropertyItemType Type;
    bool HasId;
    bool IntegerCoordinates;
    uint8_t Coordinates;

    // Bytes of the packed little-endian payload.
    constexpr int32_t Size() const { return (HasId ? 4 : 0) + Coordinates * (IntegerCoordinates ? 4 : 8); }
};

inline constexpr TPointItemKind PointItemKinds[] = {
    {TPropertyItemType::XY, false, false, 2},       {TPropertyItemType::XYZ, false, false, 3},
    {TPropertyItemType::XYZM, false, false, 4},     {TPropertyItemType::IdXY, true, false, 2},
    {TPropertyItemType::IdXYZ, true, false, 3},     {TPropertyItemType::IdXYZM, true, false, 4},
    {TPropertyItemType::IntegerXY, false, true, 2},
};
// The largest packed payload of a point kind.
inline constexpr int32_t MaxPointItemSize = 36;
static_assert([] {
    for (const TPointItemKind& kind : PointItemKinds) {
        if (kind.Size() > MaxPointItemSize || kind.Coordinates > 4 || (kind.IntegerCoordinates && kind.Coordinates > 2))
            return false;
    }
    return true;
}());
// The names the text format gives the coordinates, in order.
inline constexpr const char* PointCoordinateNames[] = {"X", "Y", "Z", "M"};

// The kind of a point type; null for every other type.
const TPointItemKind* FindPointItemKind(TPropertyItemType type);

// A point item's fields; integer coordinates are held exactly as doubles. Fields beyond the
// kind's are ignored.
struct TPointItemValue {
    int32_t Id = 0;
    double Coordinates[4] = {};
};

// The caller's variables a point item is read into: Id may be null, and each coordinate goes to
// its int32 variable when one is given, else to its double.
struct TPointItemTarget {
    int32_t* Id = nullptr;
    double* Coordinates[4] = {};
    int32_t* IntegerCoordinates[2] = {};

    void Assign(const TPointItemKind& kind, const TPointItemValue& value) const;
};

// A coordinate of an integer kind as int32; EPropertyStream unless it is a whole int32.
int32_t PointItemInteger(double coordinate);

// The packed payload of kind.Size() bytes: Id, then the coordinates, little-endian.
void PackPointItem(const TPointItemKind& kind, const TPointItemValue& value, uint8_t* out);
TPointItemValue UnpackPointItem(const TPointItemKind& kind, const uint8_t* in);

// The payload bytes of the fixed-size value types (integers, doubles, date-times, booleans,
// GUIDs, points); 0 for the types that carry their own length.
int32_t FixedValueSize(TPropertyItemType type);

// Directories may nest this deep below the root, in every format alike, so that whatever one
// format accepts can be copied into the others; deeper data is refused as damaged (a writer
// raises too).
inline constexpr int MaxPropertyStreamDepth = 1000;
// Raises EPropertyStream "Слишком глубокая вложенность каталогов" when one more directory may
// not be entered with openBelowRoot directories already open below the root.
void CheckPropertyStreamDepth(size_t openBelowRoot);

// Whether the property streams run in the debug mode: a second item of the same name is then
// refused by the formats that check names. Decided by the process's debug mode; tests may
// override it.
bool PropertyStreamDebugMode();
void SetPropertyStreamDebugModeOverride(std::optional<bool> mode);

// The text's bytes in the ANSI code page in force, one for each UTF-16 unit, into out (room for
// text.size() bytes), when every character reads back as itself; false when one does not (out
// is then partly written). What the formats test before storing a text in the code page.
bool ToAnsiExactly(QStringView text, uint8_t* out);
// Raises EPropertyStream naming the item when its name has a character the ANSI code page in
// force cannot hold: the formats that store names in the code page would change it, and two such
// names could become one.
void CheckNameInAnsiCodePage(const QString& name);

// Two doubles (date-times) count as equal for the Default tests of the writes: both NaN, or
// SameValue.
bool PropertyDoublesEqual(double a, double b);

// ---------------------------------------------------------------------------------------------
class TPropertyStream;

// A format class: how to construct a stream of the format on a byte stream, and whether given
// data is in the format (asked without an instance; the stream's position is left unchanged).
struct TPropertyStreamClassInfo {
    const char* ClassName;
    std::unique_ptr<TPropertyStream> (*CreateOnStream)(std::shared_ptr<TStream> stream, const QString& streamName);
    bool (*CanOpenStream)(TStream& stream, const QString& streamName);
};
using TPropertyStreamClass = const TPropertyStreamClassInfo*;

// Opens the file for reading with deny-write sharing and asks the class; closed again.
bool CanOpenFile(TPropertyStreamClass cls, const QString& fileName, const QString& streamName);

// The abstract property stream. Each format's constructor corresponds to CreateOnStream: it
// receives the byte stream (a counted reference: the stream lives as long as some owner holds
// it) and the stream name. Each format's destructor must call CloseOnDestroy() first, so that
// every open directory is finished while the format's virtual operations still exist.
class TPropertyStream {
public:
    TPropertyStream(const TPropertyStream&) = delete;
    TPropertyStream& operator=(const TPropertyStream&) = delete;
    virtual ~TPropertyStream();

    // The name given at construction, or "PropertyStream" when that is empty.
    QString GetName() const;
    const QString& Name() const { return name_; }

    virtual int ItemCount() = 0;
    virtual void Rewind() = 0;
    virtual void CreateDirectory(const QString& name) = 0;
    virtual bool OpenDirectory(const QString& name) = 0;
    virtual bool CloseDirectory() = 0;
    virtual void Clear() = 0;

    virtual void WriteInteger(const QString& name, int32_t value, int32_t defaultValue) = 0;
    virtual int32_t ReadInteger(const QString& name, int32_t defaultValue) = 0;
    virtual void WriteInt64(const QString& name, int64_t value, int64_t defaultValue) = 0;
    virtual int64_t ReadInt64(const QString& name, int64_t defaultValue) = 0;
    virtual void WriteBoolean(const QString& name, bool value, bool defaultValue) = 0;
    virtual bool ReadBoolean(const QString& name, bool defaultValue) = 0;
    virtual void WriteString(const QString& name, const QString& value, const QString& defaultValue) = 0;
    virtual QString ReadString(const QString& name, const QString& defaultValue) = 0;
    virtual void WriteDouble(const QString& name, double value) = 0;
    // Calls WriteDouble unless the value equals the default (PropertyDoublesEqual).
    virtual void WriteDoubleDef(const QString& name, double value, double defaultValue);
    virtual double ReadDouble(const QString& name, double defaultValue) = 0;
    // Nothing for no graphic.
    virtual void WritePicture(const QString& name, const TGraphic* graphic) = 0;
    // Loads the item into the given graphic; false for no graphic or no such item.
    virtual bool ReadPicture(const QString& name, TGraphic* graphic) = 0;
    virtual void WriteBinary(const QString& name, const void* buffer, int32_t size) = 0;
    // Fills buffer only when the stored size equals size.
    virtual bool ReadBinary(const QString& name, void* buffer, int32_t size) = 0;
    // Nothing for the null GUID.
    virtual void WriteGUID(const QString& name, const TGUID& guid) = 0;
    // guid is null when the item is not found.
    virtual bool ReadGUID(const QString& name, TGUID& guid) = 0;
    // Every point kind goes through this pair; each format lays out the fields its own way.
    virtual void WritePointItem(const QString& name, const TPointItemKind& kind, const TPointItemValue& value) = 0;
    // Only an item of the kind's own type; assigns the target when found. Whether the target
    // is left alone or zeroed for a missing item is the format's rule.
    virtual bool ReadPointItem(const QString& name, const TPointItemKind& kind, const TPointItemTarget& target) = 0;
    void WriteXY(const QString& name, double x, double y);
    bool ReadXY(const QString& name, double& x, double& y);
    void WriteXYZ(const QString& name, double x, double y, double z);
    bool ReadXYZ(const QString& name, double& x, double& y, double& z);
    void WriteXYZM(const QString& name, double x, double y, double z, double m);
    bool ReadXYZM(const QString& name, double& x, double& y, double& z, double& m);
    void WriteIdXY(const QString& name, int32_t id, double x, double y);
    bool ReadIdXY(const QString& name, int32_t& id, double& x, double& y);
    void WriteIdXYZ(const QString& name, int32_t id, double x, double y, double z);
    bool ReadIdXYZ(const QString& name, int32_t& id, double& x, double& y, double& z);
    void WriteIdXYZM(const QString& name, int32_t id, double x, double y, double z, double m);
    bool ReadIdXYZM(const QString& name, int32_t& id, double& x, double& y, double& z, double& m);
    virtual void WriteDateTime(const QString& name, double value, double defaultValue) = 0;
    virtual double ReadDateTime(const QString& name, double defaultValue) = 0;
    void WriteIntegerXY(const QString& name, int32_t x, int32_t y);
    bool ReadIntegerXY(const QString& name, int32_t& x, int32_t& y);

    // The base stores these as binary items of the fields in order, little-endian, no padding
    // (16, 32, 24 and 48 bytes); a missing item reads as all zeros.
    virtual void WriteRect(const QString& name, const TRect& rect);
    virtual void ReadRect(const QString& name, TRect& rect);
    virtual void WriteModelRect(const QString& name, const TModelRect& rect);
    virtual void ReadModelRect(const QString& name, TModelRect& rect);
    virtual void WritePointTriple(const QString& name, const TParallelogram& triple);
    virtual void ReadPointTriple(const QString& name, TParallelogram& triple);
    virtual void WriteModelPointTriple(const QString& name, const TDoubleParallelogram& triple);
    virtual void ReadModelPointTriple(const QString& name, TDoubleParallelogram& triple);

    // Type and name of the item at index of the current directory; false outside.
    virtual bool GetItem(int index, TPropertyItemType& type, QString& name) = 0;
    // The size of the item's value as the format defines it; 0 when absent.
    virtual int32_t GetItemSize(const QString& name) = 0;
    virtual bool ItemExists(const QString& name) = 0;

    // --- Built on the virtual operations -------------------------------------------------
    // Calls CloseDirectory until it returns false.
    void CloseAllDirectories();

    // Finishes the stream: closes every directory, lets the format write what it keeps in
    // memory and makes a file being saved take the new content. Failures are raised; a file
    // being saved then keeps its previous content. The stream takes no more operations.
    void Close();
    bool Closed() const { return closed_; }

    // The first of bitmap, JPEG, PNG and metafile that loads from the item; none when none does.
    std::unique_ptr<TGraphic> ReadGraphic(const QString& name);

    void WriteByte(const QString& name, uint8_t value, uint8_t defaultValue);
    uint8_t ReadByte(const QString& name, uint8_t defaultValue);

    // The whole content of a platform stream as a binary item; EPropertyStream for none.
    void WriteStream(const QString& name, TStream* stream);

    void WritePoint(const QString& name, const TPoint& point);
    void ReadPoint(const QString& name, TPoint& point);
    void WriteFlatPoint(const QString& name, const TFlatPoint& point);
    void ReadFlatPoint(const QString& name, TFlatPoint& point);
    void WriteModelPoint(const QString& name, const TModelPoint& point) { WriteFlatPoint(name, point); }
    void ReadModelPoint(const QString& name, TModelPoint& point) { ReadFlatPoint(name, point); }
    void WriteXYM(const QString& name, double x, double y, double m);
    bool ReadXYM(const QString& name, double& x, double& y, double& m);

    // The value goes under an item of its own, Name followed by "_Value", its variant type code
    // under Name followed by "_VarDataType". Reading falls back to the shared item "Name" that
    // older writers used, so files written the old way still read. Safe arrays (other than the
    // byte form kept as text) go into a directory Name followed by "_Value".
    void WriteVariant(const QString& name, const TVariant& value);
    void ReadVariant(const QString& name, TVariant& value);

    // A directory Name with "Count" and "Value_<i>" items; none writes nothing.
    void WriteStrings(const QString& name, const QStringList* strings);
    // False for no list or a missing directory (the list is then empty).
    bool ReadStrings(const QString& name, QStringList* list);

protected:
    // Create: keeps the name and the byte stream the format works on (none for none).
    explicit TPropertyStream(QString name, std::shared_ptr<TStream> stream = {});

    TStream* Stream() const { return stream_.get(); }
    const std::shared_ptr<TStream>& StreamRef() const { return stream_; }

    // Called by Close after all directories are closed: a format that keeps content in memory
    // writes it to the byte stream here.
    virtual void Finish() {}

    // For the formats' destructors: Close without raising. When the close fails, or when the
    // stream is destroyed while an exception unwinds, a file being saved is not replaced.
    void CloseOnDestroy() noexcept;

private:
    // typeDefault: the default of the type item (elements of arrays always write it).
    void writeVariant(const QString& name, const TVariant& value, int32_t typeDefault);
    void writeArray(const QString& item, const TVariant& value);
    void readVariant(const QString& name, TVariant& value, int nesting);
    TVariant readArray(TVarType type, int nesting);

    QString name_;
    std::shared_ptr<TStream> stream_;
    bool closed_ = false;
    int uncaughtAtCreate_;
};

// Runs body inside the directory name: created when create, else opened, and body skipped when
// it is missing. The directory is closed again even when body throws (body's failure is the one
// reported then, not a failing close).
template <class F>
void InPropertyDirectory(TPropertyStream& s, const QString& name, bool create, F&& body)
{
    if (create)
        s.CreateDirectory(name);
    else if (!s.OpenDirectory(name))
        return;
    const auto close = OnScopeExit([&s] { s.CloseDirectory(); });
    body();
}

// ---------------------------------------------------------------------------------------------
// The format registry. Each format registers itself in its start-up step, in the order old,
// binary, XML; detection asks them in that order.
void RegisterPropertyStreamClass(TPropertyStreamClass cls);
// The shutdown step: empties the registry.
void ClearPropertyStreamClasses();
// The registered classes in registration order.
std::vector<TPropertyStreamClass> PropertyStreamClasses();
// The old format; it cannot be changed.
TPropertyStreamClass DefaultPropertyStreamClass();

// The first registered class that recognises the data (the old format alone when nothing was
// registered); none when no class does. The stream's position is left unchanged.
TPropertyStreamClass FindPropertyStreamClass(IStream* stream, const QString& streamName);
TPropertyStreamClass FindPropertyStreamClassForStream(TStream& stream, const QString& streamName);
TPropertyStreamClass FindPropertyStreamClassForFile(const QString& fileName, const QString& streamName);

// Opens a property stream from the start of the byte stream: of the given class, else of the
// class that recognises the data, else of the default class (so empty data gives a new stream).
// With copyToMemory the content is copied into memory first and never written back.
std::unique_ptr<TPropertyStream> OpenPropertyStream(std::shared_ptr<TStream> stream, const QString& streamName,
                                                    bool copyToMemory = false, TPropertyStreamClass cls = nullptr);
// The same on an IStream, held by the property stream until it is destroyed.
std::unique_ptr<TPropertyStream> OpenPropertyStream(ComPtr<IStream> stream, const QString& streamName,
                                                    bool copyToMemory = false, TPropertyStreamClass cls = nullptr);
// The same on a stream the caller owns; it must outlive the property stream.
std::unique_ptr<TPropertyStream> OpenPropertyStreamOnStream(TStream& stream, const QString& streamName,
                                                            bool copyToMemory = false,
                                                            TPropertyStreamClass cls = nullptr);
// A new, empty stream of the class (the default class for none) on memory of its own.
std::unique_ptr<TPropertyStream> CreateMemoryPropertyStream(const QString& streamName = QString(),
                                                            TPropertyStreamClass cls = nullptr);
// Mode 0xFFFF creates the file anew through the platform's file-save facility (FileSave.h): the
// content goes to a temporary file beside it, which replaces the file (keeping its mode, owner
// and any symbolic link to it) only when the stream is closed successfully. Other modes must
// have read access only ("Недопустимый режим работы с файлом"); the file must be in the class's
// format, or in a registered one when no class is given ("Файл имеет неверный формат").
std::unique_ptr<TPropertyStream> OpenPropertyStreamFile(const QString& fileName, uint16_t mode,
                                                        const QString& streamName = QString(),
                                                        TPropertyStreamClass cls = nullptr);

// Copies every item of source's current directory into dest's current directory; directories
// too (deeply) when recursive. EPropertyStream when dest is none.
void CopyPropertyStream(TPropertyStream& source, TPropertyStream* dest, bool recursive);
