// The property-stream base: the operations built on the virtual interface, the format registry
// with detection, the open routines (a file being created is saved through the platform's
// file-save facility and takes its place only when complete) and the deep copy.
#include "PrpStrms.h"

#include "AnsiCodePage.h"
#include "FileSave.h"
#include "GenUtils.h"
#include "PrpStrmsOld.h"
#include "StrmUtls.h"

#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>

namespace {

const QString SInvalidFileMode = QStringLiteral("Недопустимый режим работы с файлом");
const QString SInvalidFileFormat = QStringLiteral("Файл имеет неверный формат");
const QString SStreamNotGiven = QStringLiteral("Поток не задан");
const QString SCopyDestNotGiven = QStringLiteral("Поток, куда копировать, не задан");
const QString SVariantNotArray = QStringLiteral("Вариантная переменная не является массивом");
const QString STooDeep = QStringLiteral("Слишком глубокая вложенность каталогов");
const QString SNameNotInCodePage =
    QStringLiteral("Имя элемента \"%1\" содержит символы, которых нет в кодовой странице ANSI: в этом формате его "
                   "сохранить нельзя");

const QString kDefaultStreamName = QStringLiteral("PropertyStream");
// A variant item called X is kept as two items, X_VarDataType and X_Value; the suffixes are part
// of the stored format.
const QString kVarDataTypeSuffix = QStringLiteral("_VarDataType");
const QString kVarValueSuffix = QStringLiteral("_Value");
const QString kSharedVariantItem = QStringLiteral("Name");
const QString SBadVariantArray = QStringLiteral("Массив в вариантной переменной повреждён");
// A safe array is kept in a directory: its element type, its dimensions and its elements.
const QString kArrayElementType = QStringLiteral("ElementType");
const QString kArrayDimCount = QStringLiteral("DimCount");
const QString kArrayLowBound = QStringLiteral("LowBound_%1");
const QString kArrayCount = QStringLiteral("Count_%1");
const QString kArrayElement = QStringLiteral("Item_%1");
const QString kArrayBytes = QStringLiteral("Bytes");
// Arrays nested in arrays of variants deeper than this are taken as damage.
constexpr int kMaxArrayNesting = 16;
// Checked in readArray before the bounds are allocated, so a damaged dimension count cannot ask
// for a huge vector.
constexpr int kMaxArrayDims = 64;

// Empty means no override, in which case PropertyStreamDebugMode asks IsDebugMode.
std::optional<bool>& debugModeOverride()
{
    static std::optional<bool> mode;
    return mode;
}

// The format registry, filled by the formats' start-up steps.
std::vector<TPropertyStreamClass>& registry()
{
    // The order of registration is the order in which detection tries the formats. Being local to
    // the function, the list exists as soon as the first start-up step asks for it.
    static std::vector<TPropertyStreamClass> classes;
    return classes;
}

// Lets a stream owned by the caller pass through interfaces that take shared ownership. The
// deleter does nothing, so the caller must keep the stream alive for as long as the pointer is
// held.
std::shared_ptr<TStream> borrow(TStream& stream)
{
    return std::shared_ptr<TStream>(&stream, [](TStream*) {});
}

// Throws away a stream of the destination when a copy of a directory raises, after closing it.
struct DirectoryCloser {
    TPropertyStream& stream;
    // Closing may raise, and a destructor is noexcept unless told otherwise, so without
    // noexcept(false) a failed close on the normal path would terminate the program. During
    // unwinding the failure is swallowed instead, since a second exception escaping then would
    // terminate too.
    ~DirectoryCloser() noexcept(false)
    {
        if (std::uncaught_exceptions() > 0) {
            try {
                stream.CloseDirectory();
            } catch (...) {
                // The failure that is unwinding the copy is the one the caller is told.
            }
        } else {
            stream.CloseDirectory();
        }
    }
};

// Stores the value's bytes exactly as they lie in memory, so the type's field order and size are
// the stored format: changing a field of such a type makes existing data unreadable.
template <typename T>
void writeLayout(TPropertyStream& stream, const QString& name, const T& value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    stream.WriteBinary(name, &value, static_cast<int32_t>(sizeof(T)));
}

// A missing item gives a zeroed value, not the value the caller passed in. Reading goes through a
// local copy, so a read that fails half way leaves no mixed fields, and one that throws leaves the
// caller's value untouched.
template <typename T>
void readLayout(TPropertyStream& stream, const QString& name, T& value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    T read{};
    if (!stream.ReadBinary(name, &read, static_cast<int32_t>(sizeof(T))))
        read = T{};
    value = read;
}

// The packed layouts of the rectangle and parallelogram items: the fields in order, no padding.
static_assert(sizeof(TRect) == 16 && sizeof(TModelRect) == 32);
static_assert(sizeof(TParallelogram) == 24 && sizeof(TDoubleParallelogram) == 48);

} // namespace

// ---------------------------------------------------------------------------------------------

bool PropertyStreamDebugMode()
{
    if (const auto& mode = debugModeOverride())
        return *mode;
    return IsDebugMode();
}

void SetPropertyStreamDebugModeOverride(std::optional<bool> mode) { debugModeOverride() = mode; }

// The argument counts the directories already open, before the new one is added. Reaching the
// limit is therefore already too many: with a limit of N, the values 0 to N - 1 pass.
void CheckPropertyStreamDepth(size_t openBelowRoot)
{
    if (openBelowRoot >= static_cast<size_t>(MaxPropertyStreamDepth))
        throw EPropertyStream(STooDeep);
}

namespace {

// The upper half of a code page, for writing texts without converting them twice: a character
// goes to the byte that reads back as it. Characters below 0x80 are their own bytes.
class AnsiUpperHalf {
public:
    // Fills an open-addressing table: a character whose slot is taken moves on to the next free
    // one, wrapping at the end. If two bytes read back as the same character, the lower byte was
    // placed first and is the one found.
    AnsiUpperHalf()
    {
        for (int b = 0x80; b < 0x100; ++b) {
            const char16_t ch = AnsiToChar(static_cast<unsigned char>(b));
            size_t i = slotOf(ch);
            while (slots_[i].used)
                i = (i + 1) & (kSlots - 1);
            slots_[i] = {ch, static_cast<uint8_t>(b), true};
        }
    }

    // The byte of ch (0x80 or above), or -1 when the code page has none that reads back as ch.
    int ByteOf(char16_t ch) const
    {
        // The search ends because only 128 of the 256 slots are filled, so each probe sequence
        // meets either the character or an unused slot.
        for (size_t i = slotOf(ch);; i = (i + 1) & (kSlots - 1)) {
            if (!slots_[i].used)
                return -1;
            if (slots_[i].ch == ch)
                return slots_[i].byte;
        }
    }

private:
    struct Slot {
        char16_t ch = 0;
        uint8_t byte = 0;
        bool used = false;
    };

    static constexpr size_t kSlots = 256; // twice the characters held

    // Spreads neighbouring letters over the table. U+0410 is 1040; 1040 * 40503 = 42123120,
    // shifted right by 8 is 164543, and the low eight bits give slot 191. The next letter, U+0411,
    // lands in slot 93. The mask needs kSlots to be a power of two.
    static size_t slotOf(char16_t ch) { return (static_cast<uint32_t>(ch) * 40503u >> 8) & (kSlots - 1); }

    Slot slots_[kSlots];
};

// A table keeps whatever AnsiToChar answered when it was built, so page 1252 has its own static
// and the other pages share the second. Each is built on the first call that needs it and reused
// afterwards, which spares filling the table for every string.
const AnsiUpperHalf& ansiUpperHalf()
{
    if (AnsiCodePage() == 1252) {
        static const AnsiUpperHalf cp1252;
        return cp1252;
    }
    static const AnsiUpperHalf cp1251;
    return cp1251;
}

} // namespace

// One byte is written for each UTF-16 unit, so out must have room for text.size() bytes; no
// terminating zero is added. On false, out already holds the bytes of the characters before the
// one that failed and should be thrown away.
bool ToAnsiExactly(QStringView text, uint8_t* out)
{
    const AnsiUpperHalf& upper = ansiUpperHalf();
    const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = units[i];
        if (c < 0x80) {
            out[i] = static_cast<uint8_t>(c);
            continue;
        }
        const int byte = upper.ByteOf(c);
        if (byte < 0)
            return false;
        out[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

// Raises with the whole name in the message at the first character the code page cannot hold.
// Meant to run before anything is written under that name; plain ASCII names pass without a table
// lookup.
void CheckNameInAnsiCodePage(const QString& name)
{
    const AnsiUpperHalf& upper = ansiUpperHalf();
    for (const QChar c : name)
        if (c.unicode() >= 0x80 && upper.ByteOf(c.unicode()) < 0)
            throw EPropertyStream(SNameNotInCodePage.arg(name));
}

// Two NaNs count as equal here, unlike with the == operator, and a NaN never equals a number.
// WriteDoubleDef relies on the first to skip a NaN default, and copyItem on the second to force a
// value to be written.
bool PropertyDoublesEqual(double a, double b)
{
    const bool nanA = std::isnan(a);
    const bool nanB = std::isnan(b);
    if (nanA || nanB)
        return nanA && nanB;
    return SameValue(a, b);
}

// ---------------------------------------------------------------------------------------------
// TPropertyStream

TPropertyStream::TPropertyStream(QString name, std::shared_ptr<TStream> stream)
    : name_(std::move(name)), stream_(std::move(stream)), uncaughtAtCreate_(std::uncaught_exceptions())
{}

// Calls neither Close nor CloseOnDestroy, so a stream that is destroyed without one of them is not
// finished and its file is not committed from here.
TPropertyStream::~TPropertyStream() = default;

QString TPropertyStream::GetName() const { return name_.isEmpty() ? kDefaultStreamName : name_; }

void TPropertyStream::CloseAllDirectories()
{
    // Bounded: every close leaves one level; a format that kept answering true would be broken.
    for (int guard = 0; guard <= MaxPropertyStreamDepth + 2 && CloseDirectory(); ++guard) {
    }
}

// The order matters: open directories are closed, the format finishes its content, and only then
// is a file being saved committed. An exception on the way skips the commit. The flag is set
// first, so a later Close or CloseOnDestroy does nothing and cannot commit content that failed
// half way.
void TPropertyStream::Close()
{
    if (closed_)
        return;
    closed_ = true;
    CloseAllDirectories();
    Finish();
    if (auto* file = dynamic_cast<TSaveFileStream*>(stream_.get()))
        file->Commit();
}

void TPropertyStream::CloseOnDestroy() noexcept
{
    if (closed_)
        return;
    // The count is compared with the one taken at construction, not with zero. A stream created by
    // clean-up code while another exception is in flight starts with 1 and still sees 1 at its
    // normal end, so it is closed and committed as usual; 2 would mean its own work failed.
    if (std::uncaught_exceptions() > uncaughtAtCreate_) {
        // Destroyed while an exception unwinds: the content may be incomplete; a file being
        // saved keeps its previous content.
        closed_ = true;
        try {
            CloseAllDirectories();
        } catch (...) {
            // The failure that is unwinding is the one to report; the content is not kept anyway.
        }
        return;
    }
    try {
        Close();
    } catch (...) {
        // A destructor cannot report: callers that must know whether the data was written call Close.
    }
}

// A value equal to the default leaves no item behind, so the reader must pass the same default to
// get it back.
void TPropertyStream::WriteDoubleDef(const QString& name, double value, double defaultValue)
{
    if (!PropertyDoublesEqual(value, defaultValue))
        WriteDouble(name, value);
}

void TPropertyStream::WriteRect(const QString& name, const TRect& rect) { writeLayout(*this, name, rect); }

void TPropertyStream::ReadRect(const QString& name, TRect& rect) { readLayout(*this, name, rect); }

void TPropertyStream::WriteModelRect(const QString& name, const TModelRect& rect) { writeLayout(*this, name, rect); }

void TPropertyStream::ReadModelRect(const QString& name, TModelRect& rect) { readLayout(*this, name, rect); }

void TPropertyStream::WritePointTriple(const QString& name, const TParallelogram& triple)
{
    writeLayout(*this, name, triple);
}

void TPropertyStream::ReadPointTriple(const QString& name, TParallelogram& triple) { readLayout(*this, name, triple); }

void TPropertyStream::WriteModelPointTriple(const QString& name, const TDoubleParallelogram& triple)
{
    writeLayout(*this, name, triple);
}

void TPropertyStream::ReadModelPointTriple(const QString& name, TDoubleParallelogram& triple)
{
    readLayout(*this, name, triple);
}

// The item does not tell which kind of picture it holds, so each class is tried in turn and the
// first that reads it is returned. Both a false answer and EInvalidGraphic lead to the next class;
// other exceptions reach the caller. Null means none of the four could read it.
std::unique_ptr<TGraphic> TPropertyStream::ReadGraphic(const QString& name)
{
    std::unique_ptr<TGraphic> kinds[] = {std::make_unique<TBitmap>(), std::make_unique<TJPEGImage>(),
                                         std::make_unique<TPngImage>(), std::make_unique<TMetafile>()};
    for (auto& graphic : kinds) {
        try {
            if (ReadPicture(name, graphic.get()))
                return std::move(graphic);
        } catch (const EInvalidGraphic&) {
            // Not this kind of picture: try the next.
        }
    }
    return nullptr;
}

// Bytes have no item type of their own and are stored as integers, with the default compared as an
// integer too.
void TPropertyStream::WriteByte(const QString& name, uint8_t value, uint8_t defaultValue)
{
    WriteInteger(name, value, defaultValue);
}

uint8_t TPropertyStream::ReadByte(const QString& name, uint8_t defaultValue)
{
    // Keeps the low eight bits of an integer outside the byte range: a stored 300 reads as 44.
    return static_cast<uint8_t>(ReadInteger(name, defaultValue) & 0xFF);
}

// Stores the whole content, wherever the stream's position stands. A memory stream is written
// straight from its buffer and its position is not touched; another stream is rewound and read
// into a buffer. Sizes beyond int32 are refused in both branches, because WriteBinary takes a
// 32-bit length.
void TPropertyStream::WriteStream(const QString& name, TStream* stream)
{
    if (!stream)
        throw EPropertyStream(SStreamNotGiven);
    if (auto* memory = dynamic_cast<TMemoryStream*>(stream)) {
        if (memory->Size() > std::numeric_limits<int32_t>::max())
            throw EPropertyStream(SStreamNotGiven);
        WriteBinary(name, memory->Memory(), static_cast<int32_t>(memory->Size()));
        return;
    }
    const int64_t size = stream->Size();
    if (size > std::numeric_limits<int32_t>::max() || size < 0)
        throw EWriteError(StreamTexts::SWriteError);
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    stream->SetPosition(0);
    stream->ReadBuffer(buffer.data(), size);
    WriteBinary(name, buffer.data(), static_cast<int32_t>(size));
}

// ---------------------------------------------------------------------------------------------
// Point items

// Integer coordinates travel as doubles; anything but a whole int32 is a caller's mistake.
int32_t PointItemInteger(double v)
{
    // The comparison is written in the negated form so that NaN, which fails both bounds, is
    // refused as well. 2.5 is refused by the trunc test. The range must be checked before the
    // cast, since converting a double outside int32 is undefined behaviour.
    if (!(v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) || v != std::trunc(v))
        throw EPropertyStream(QStringLiteral("Координата точки не является целым числом"));
    return static_cast<int32_t>(v);
}

// The point codes are consecutive, in the table's order.
static_assert([] {
    // FindPointItemKind indexes the table by the distance from XY. Should a code be added or moved
    // without the table following, the build stops here instead of items being read with the wrong
    // kind.
    for (size_t i = 0; i < std::size(PointItemKinds); ++i) {
        if (static_cast<size_t>(PointItemKinds[i].Type) != static_cast<size_t>(TPropertyItemType::XY) + i)
            return false;
    }
    return true;
}());

const TPointItemKind* FindPointItemKind(TPropertyItemType type)
{
    // The subtraction is unsigned, so a type below XY wraps to a huge index and fails the same
    // bound test as a type past the end. One comparison thus covers both sides.
    const size_t index = static_cast<size_t>(type) - static_cast<size_t>(TPropertyItemType::XY);
    return index < std::size(PointItemKinds) ? &PointItemKinds[index] : nullptr;
}

// Delivers an item just to the places the caller gave; a null pointer means the part is not
// wanted. An integer target takes precedence over a double one and exists for the first two
// coordinates only, hence the i < 2 test before that array is indexed. A fraction meant for an
// integer target raises.
void TPointItemTarget::Assign(const TPointItemKind& kind, const TPointItemValue& value) const
{
    if (Id && kind.HasId)
        *Id = value.Id;
    for (int i = 0; i < kind.Coordinates; ++i) {
        if (i < 2 && IntegerCoordinates[i])
            *IntegerCoordinates[i] = PointItemInteger(value.Coordinates[i]);
        else if (Coordinates[i])
            *Coordinates[i] = value.Coordinates[i];
    }
}

// The id comes first, then the coordinates, with no padding, so out must hold kind.Size() bytes.
// An id with two doubles takes 4 + 8 + 8 = 20 bytes, and its doubles start at offset 4. That is
// why memcpy is used: the address need not be aligned for a double.
void PackPointItem(const TPointItemKind& kind, const TPointItemValue& value, uint8_t* out)
{
    if (kind.HasId) {
        std::memcpy(out, &value.Id, 4);
        out += 4;
    }
    for (int i = 0; i < kind.Coordinates; ++i) {
        if (kind.IntegerCoordinates) {
            const int32_t v = PointItemInteger(value.Coordinates[i]);
            std::memcpy(out, &v, 4);
            out += 4;
        } else {
            std::memcpy(out, &value.Coordinates[i], 8);
            out += 8;
        }
    }
}

// The mirror of PackPointItem: both must walk the fields in the same order and widths. Integer
// coordinates are widened to double, which holds every int32 exactly, so packing them again gives
// the same bytes.
TPointItemValue UnpackPointItem(const TPointItemKind& kind, const uint8_t* in)
{
    TPointItemValue value;
    if (kind.HasId) {
        std::memcpy(&value.Id, in, 4);
        in += 4;
    }
    for (int i = 0; i < kind.Coordinates; ++i) {
        if (kind.IntegerCoordinates) {
            int32_t v;
            std::memcpy(&v, in, 4);
            value.Coordinates[i] = v;
            in += 4;
        } else {
            std::memcpy(&value.Coordinates[i], in, 8);
            in += 8;
        }
    }
    return value;
}

// Zero means the type has no fixed size and its length must be found in another way.
int32_t FixedValueSize(TPropertyItemType type)
{
    switch (type) {
    case TPropertyItemType::Boolean: return 1;
    case TPropertyItemType::Integer: return 4;
    case TPropertyItemType::Double:
    case TPropertyItemType::DateTime:
    case TPropertyItemType::Int64: return 8;
    case TPropertyItemType::GUID: return 16;
    default: {
        const TPointItemKind* kind = FindPointItemKind(type);
        return kind ? kind->Size() : 0;
    }
    }
}

namespace {

// Dereferences the lookup without a test, so it may be called only with a point type that is in
// the table, as the methods below do.
const TPointItemKind& pointKind(TPropertyItemType type) { return *FindPointItemKind(type); }

} // namespace

// All the point writers go through WritePointItem with the kind from the table, so a format
// implements one method for them. Kinds without an id pass 0, which PackPointItem leaves out.
void TPropertyStream::WriteXY(const QString& name, double x, double y)
{
    WritePointItem(name, pointKind(TPropertyItemType::XY), {0, {x, y}});
}

// The target lists the id pointer, the double pointers and the integer pointers, in that order.
// Places left null are skipped by TPointItemTarget::Assign.
bool TPropertyStream::ReadXY(const QString& name, double& x, double& y)
{
    return ReadPointItem(name, pointKind(TPropertyItemType::XY), {nullptr, {&x, &y}, {}});
}

void TPropertyStream::WriteXYZ(const QString& name, double x, double y, double z)
{
    WritePointItem(name, pointKind(TPropertyItemType::XYZ), {0, {x, y, z}});
}

bool TPropertyStream::ReadXYZ(const QString& name, double& x, double& y, double& z)
{
    return ReadPointItem(name, pointKind(TPropertyItemType::XYZ), {nullptr, {&x, &y, &z}, {}});
}

void TPropertyStream::WriteXYZM(const QString& name, double x, double y, double z, double m)
{
    WritePointItem(name, pointKind(TPropertyItemType::XYZM), {0, {x, y, z, m}});
}

bool TPropertyStream::ReadXYZM(const QString& name, double& x, double& y, double& z, double& m)
{
    return ReadPointItem(name, pointKind(TPropertyItemType::XYZM), {nullptr, {&x, &y, &z, &m}, {}});
}

void TPropertyStream::WriteIdXY(const QString& name, int32_t id, double x, double y)
{
    WritePointItem(name, pointKind(TPropertyItemType::IdXY), {id, {x, y}});
}

bool TPropertyStream::ReadIdXY(const QString& name, int32_t& id, double& x, double& y)
{
    return ReadPointItem(name, pointKind(TPropertyItemType::IdXY), {&id, {&x, &y}, {}});
}

void TPropertyStream::WriteIdXYZ(const QString& name, int32_t id, double x, double y, double z)
{
    WritePointItem(name, pointKind(TPropertyItemType::IdXYZ), {id, {x, y, z}});
}

bool TPropertyStream::ReadIdXYZ(const QString& name, int32_t& id, double& x, double& y, double& z)
{
    return ReadPointItem(name, pointKind(TPropertyItemType::IdXYZ), {&id, {&x, &y, &z}, {}});
}

void TPropertyStream::WriteIdXYZM(const QString& name, int32_t id, double x, double y, double z, double m)
{
    WritePointItem(name, pointKind(TPropertyItemType::IdXYZM), {id, {x, y, z, m}});
}

bool TPropertyStream::ReadIdXYZM(const QString& name, int32_t& id, double& x, double& y, double& z, double& m)
{
    return ReadPointItem(name, pointKind(TPropertyItemType::IdXYZM), {&id, {&x, &y, &z, &m}, {}});
}

void TPropertyStream::WriteIntegerXY(const QString& name, int32_t x, int32_t y)
{
    WritePointItem(name, pointKind(TPropertyItemType::IntegerXY), {0, {double(x), double(y)}});
}

bool TPropertyStream::ReadIntegerXY(const QString& name, int32_t& x, int32_t& y)
{
    // Here the integer pointers are filled and the double ones left empty, so the coordinates pass
    // through PointItemInteger and a fractional one raises.
    return ReadPointItem(name, pointKind(TPropertyItemType::IntegerXY), {nullptr, {}, {&x, &y}});
}

void TPropertyStream::WritePoint(const QString& name, const TPoint& point) { WriteIntegerXY(name, point.X, point.Y); }

// A point may be stored in two ways: as an integer point item, or as a binary item of two int32
// values. The point item is tried first. When neither can be read the result is 0, 0, so the
// caller's earlier value is not kept.
void TPropertyStream::ReadPoint(const QString& name, TPoint& point)
{
    int32_t x = 0, y = 0;
    if (ReadIntegerXY(name, x, y)) {
        point = TPoint{x, y};
        return;
    }
    int32_t xy[2] = {0, 0};
    if (!ReadBinary(name, xy, sizeof xy))
        xy[0] = xy[1] = 0;
    point = TPoint{xy[0], xy[1]};
}

void TPropertyStream::WriteFlatPoint(const QString& name, const TFlatPoint& point) { WriteXY(name, point.X, point.Y); }

// The same two ways as ReadPoint, with doubles: the XY item first, then 16 bytes of binary data,
// and 0, 0 when both are missing.
void TPropertyStream::ReadFlatPoint(const QString& name, TFlatPoint& point)
{
    double x = 0, y = 0;
    if (ReadXY(name, x, y)) {
        point = TFlatPoint{x, y};
        return;
    }
    double xy[2] = {0, 0};
    if (!ReadBinary(name, xy, sizeof xy))
        xy[0] = xy[1] = 0;
    point = TFlatPoint{xy[0], xy[1]};
}

// There is no item type for x, y and m alone, so the point is stored as XYZM with z set to 0;
// ReadXYM reads z into a local and drops it.
void TPropertyStream::WriteXYM(const QString& name, double x, double y, double m) { WriteXYZM(name, x, y, 0.0, m); }

bool TPropertyStream::ReadXYM(const QString& name, double& x, double& y, double& m)
{
    double z = 0;
    return ReadXYZM(name, x, y, z, m);
}

// A null list writes nothing, while an empty one still creates the directory, so ReadStrings can
// tell the two apart by its result. Empty strings are written with an empty default and come back
// as that default when their item is missing.
void TPropertyStream::WriteStrings(const QString& name, const QStringList* strings)
{
    if (!strings)
        return;
    CreateDirectory(name);
    DirectoryCloser closer{*this};
    WriteInteger(QStringLiteral("Count"), static_cast<int32_t>(strings->size()), 0);
    for (qsizetype i = 0; i < strings->size(); ++i)
        WriteString(QStringLiteral("Value_%1").arg(i), strings->at(i), QString());
}

// The list is emptied before the directory is looked for, so a false answer leaves it empty rather
// than with its old content.
bool TPropertyStream::ReadStrings(const QString& name, QStringList* list)
{
    if (!list)
        return false;
    list->clear();
    if (!OpenDirectory(name))
        return false;
    DirectoryCloser closer{*this};
    const int32_t count = ReadInteger(QStringLiteral("Count"), 0);
    // A count beyond the items present cannot be real: each value is an item or a skipped empty
    // string, so the directory's item count bounds the useful part of it.
    const int32_t limit = std::max<int32_t>(0, std::min<int32_t>(count, ItemCount() + 1'000'000));
    // Reserves room for at most 65536 strings at first; a longer list grows as it is read, so a
    // damaged count does not cause a large allocation in advance.
    list->reserve(std::min<int32_t>(limit, 1 << 16));
    for (int32_t i = 0; i < limit; ++i)
        list->append(ReadString(QStringLiteral("Value_%1").arg(i), QString()));
    return true;
}

// The value item is always written (its default never equals it), so that a missing value item
// marks a directory written the old way, whose value sits under the shared item "Name".
void TPropertyStream::WriteVariant(const QString& name, const TVariant& value) { writeVariant(name, value, 0); }

// The type item comes first and tells the reader how to take the value item. typeDefault is the
// type that may go unwritten: WriteVariant passes 0, and writeArray passes -1, so that each
// element leaves an item.
void TPropertyStream::writeVariant(const QString& name, const TVariant& value, int32_t typeDefault)
{
    const TVarType type = value.VarType();
    WriteInteger(name + kVarDataTypeSuffix, type, typeDefault);
    const QString item = name + kVarValueSuffix;
    // The default is chosen to differ from the text: "1" for an empty text, empty for any other.
    // An empty string is therefore stored as a real item.
    const auto writeText = [&](const QString& text) {
        WriteString(item, text, text.isEmpty() ? QStringLiteral("1") : QString());
    };
    // The default differs from the value, so the item is always written.
    const auto writeOrdinal = [&](int32_t v) {
        // The sum is made in unsigned arithmetic, where 2147483647 + 1 wraps to the lowest int32;
        // in signed arithmetic it would be undefined.
        WriteInteger(item, v, static_cast<int32_t>(static_cast<uint32_t>(v) + 1u));
    };
    switch (type) {
    case varSmallint:
    case varInteger:
    case varByte: writeOrdinal(type == varByte ? static_cast<uint8_t>(value.ToInteger()) : value.ToInteger()); break;
    case varShortInt:
    case varWord: writeOrdinal(static_cast<int32_t>(value.ToInt64())); break;
    // Stored by bit pattern: 4294967295 is written as -1, and the reader's cast to uint32_t turns
    // it back.
    case varLongWord: writeOrdinal(static_cast<int32_t>(static_cast<uint32_t>(value.ToInt64()))); break;
    case varInt64:
    case varUInt64: {
        // Unsigned 64-bit values share the signed item in the same way, by bit pattern; the type
        // item tells the two apart on reading.
        const int64_t v = type == varInt64 ? value.ToInt64() : static_cast<int64_t>(value.ToUInt64());
        WriteInt64(item, v, static_cast<int64_t>(static_cast<uint64_t>(v) + 1u));
        break;
    }
    // The four types share one double item, and the type item decides which of them readVariant
    // builds from it.
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate: WriteDouble(item, value.ToDouble()); break;
    case varOleStr:
    case varString: writeText(value.ToString()); break;
    case varBoolean: {
        const bool v = value.ToBoolean();
        WriteBoolean(item, v, !v);
        break;
    }
    case varArray: {
        if (!value.IsArray())
            throw Exception(SVariantNotArray);
        // The bytes as UTF-16 code units, up to the first zero one.
        const QByteArray bytes = value.ToByteArray();
        QString text(bytes.size() / 2, Qt::Uninitialized);
        std::memcpy(text.data(), bytes.constData(), static_cast<size_t>(text.size()) * 2);
        const qsizetype zero = text.indexOf(QChar(0));
        if (zero >= 0)
            text.truncate(zero);
        writeText(text);
        break;
    }
    default:
        // Arrays of other types get a directory in place of the value item. For a type that is
        // neither listed above nor an array, the type item alone is written.
        if (value.IsArray())
            writeArray(item, value);
        break;
    }
}

void TPropertyStream::writeArray(const QString& item, const TVariant& value)
{
    CreateDirectory(item);
    const TSafeArray* array = value.SafeArray();
    WriteInteger(kArrayElementType, array ? array->ElementType() : (value.VarType() & varTypeMask), 0);
    if (!array) {
        // A byte array under another array type: its bytes as they are.
        const QByteArray bytes = value.ToByteArray();
        // A dimension count of 0 marks the byte form; readArray sees it and reads the single Bytes
        // item instead of bounds and elements.
        WriteInteger(kArrayDimCount, 0, 0);
        WriteBinary(kArrayBytes, bytes.constData(), static_cast<int32_t>(bytes.size()));
    } else {
        WriteInteger(kArrayDimCount, array->DimCount(), 0);
        for (int32_t d = 1; d <= array->DimCount(); ++d) {
            WriteInteger(kArrayLowBound.arg(d), array->LowBound(d), 0);
            // Bounds are inclusive, so the count needs the 1: from -1 to 3 there are 3 - (-1) + 1
            // = 5 elements.
            WriteInteger(kArrayCount.arg(d), array->HighBound(d) - array->LowBound(d) + 1, 0);
        }
        // Every element writes its type, so a reader can check the count against the items.
        const auto& elements = array->Elements();
        // Elements are numbered in storage order, without regard to dimensions; readArray works
        // the indices out again from the number. An element that is itself an array comes back
        // through writeVariant and opens a directory inside this one.
        for (size_t k = 0; k < elements.size(); ++k)
            writeVariant(kArrayElement.arg(k), elements[k], -1);
    }
    CloseDirectory();
}

void TPropertyStream::ReadVariant(const QString& name, TVariant& value) { readVariant(name, value, 0); }

void TPropertyStream::readVariant(const QString& name, TVariant& value, int nesting)
{
    const int32_t type = ReadInteger(name + kVarDataTypeSuffix, 1);
    // Older writers kept the value under the shared item "Name".
    QString item = name + kVarValueSuffix;
    // The shared item is used only when the variant's own value item is absent, so data in the
    // newer form is not affected by an unrelated item called "Name".
    if (!ItemExists(item) && ItemExists(kSharedVariantItem))
        item = kSharedVariantItem;
    switch (type) {
    case varSmallint: value = TVariant::FromSmallint(static_cast<int16_t>(ReadInteger(item, 0))); break;
    case varInteger: value = TVariant(ReadInteger(item, 0)); break;
    case varShortInt: value = TVariant::FromShortInt(static_cast<int8_t>(ReadInteger(item, 0))); break;
    case varWord: value = TVariant::FromWord(static_cast<uint16_t>(ReadInteger(item, 0))); break;
    // The cast undoes the signed storage: an item of -1 becomes 4294967295 again.
    case varLongWord: value = TVariant::FromLongWord(static_cast<uint32_t>(ReadInteger(item, 0))); break;
    case varInt64: value = TVariant(ReadInt64(item, 0)); break;
    case varUInt64: value = TVariant::FromUInt64(static_cast<uint64_t>(ReadInt64(item, 0))); break;
    case varSingle: value = TVariant::FromSingle(static_cast<float>(ReadDouble(item, 0.0))); break;
    case varDouble: value = TVariant(ReadDouble(item, 0.0)); break;
    case varCurrency: value = TVariant::FromCurrency(ReadDouble(item, 0.0)); break;
    case varDate: value = TVariant::FromDate(ReadDouble(item, 0.0)); break;
    case varOleStr: value = TVariant::FromOleStr(ReadString(item, QString())); break;
    case varString: value = TVariant(ReadString(item, QString())); break;
    case varBoolean: value = TVariant(ReadBoolean(item, false)); break;
    case varByte: value = TVariant::FromByte(ReadByte(item, 0)); break;
    case varArray: {
        const QString text = ReadString(item, QString());
        // Each UTF-16 unit of the text gives two bytes, so a text of 3 characters becomes an array
        // of 6 bytes.
        value = TVariant::FromByteArray(QByteArray(reinterpret_cast<const char*>(text.constData()), text.size() * 2),
                                        varArray);
        break;
    }
    default:
        // An unknown type, or an array whose directory cannot be opened, gives an empty variant
        // rather than the caller's old value. Damage found inside an existing directory raises
        // instead.
        value = TVariant();
        // Arrays other than the byte form live in a directory of their own.
        if ((type & varArray) && OpenDirectory(name + kVarValueSuffix)) {
            DirectoryCloser closer{*this};
            value = readArray(static_cast<TVarType>(type), nesting);
        }
        break;
    }
}

// Rebuilds what writeArray stored, with the array's directory already opened by readVariant.
// Counts and types come from the data, so they are checked before they size an allocation or index
// the array, and a mismatch raises EPropertyStream.
TVariant TPropertyStream::readArray(TVarType type, int nesting)
{
    // The outermost array has nesting 0 and each array within an array adds 1, so 0 to 15 are
    // accepted. This bounds the recursion between readVariant and readArray.
    if (nesting >= kMaxArrayNesting)
        throw EPropertyStream(SBadVariantArray);
    const auto elementType = static_cast<TVarType>(ReadInteger(kArrayElementType, 0));
    const int32_t dims = ReadInteger(kArrayDimCount, 0);
    if (dims == 0) {
        const int32_t size = GetItemSize(kArrayBytes);
        QByteArray bytes(std::max(size, 0), Qt::Uninitialized);
        // An item of size 0 is a valid empty array and is not read at all; a negative size or a
        // failed read counts as damage.
        if (size < 0 || (size > 0 && !ReadBinary(kArrayBytes, bytes.data(), size)))
            throw EPropertyStream(SBadVariantArray);
        return TVariant::FromByteArray(bytes, type);
    }
    // The element type is stored twice, here and in the variant's own type item, and the two must
    // agree once the array flag is added.
    if (dims < 0 || dims > kMaxArrayDims || (elementType | varArray) != type)
        throw EPropertyStream(SBadVariantArray);
    std::vector<TSafeArrayBound> bounds(static_cast<size_t>(dims));
    int64_t total = 1;
    for (int32_t d = 0; d < dims; ++d) {
        bounds[d].LowBound = ReadInteger(kArrayLowBound.arg(d + 1), 0);
        bounds[d].ElementCount = ReadInteger(kArrayCount.arg(d + 1), 0);
        if (bounds[d].ElementCount < 0)
            throw EPropertyStream(SBadVariantArray);
        // Compared with the item count after every dimension, not once at the end. The running
        // product is thus at most an int32 before the next multiplication by an int32, and cannot
        // overflow 64 bits.
        total *= bounds[d].ElementCount;
        // Each element has at least its type item: a count beyond the items is damage.
        if (total > ItemCount())
            throw EPropertyStream(SBadVariantArray);
    }
    std::unique_ptr<TSafeArray> array;
    try {
        // The constructor's own refusal of a type or bounds is turned into the same damage error
        // that the checks above raise, so callers handle one exception type.
        array = std::make_unique<TSafeArray>(elementType, bounds);
    } catch (const EVariantError&) {
        throw EPropertyStream(SBadVariantArray);
    }
    std::vector<int32_t> indices(static_cast<size_t>(dims));
    // If a dimension has no elements, total is 0 and the loop does not run, so the division by
    // count below never meets a zero.
    for (int64_t k = 0; k < total; ++k) {
        // Storage order: the first index varies fastest.
        int64_t rest = k;
        for (int32_t d = 0; d < dims; ++d) {
            const int32_t count = bounds[d].ElementCount;
            // Takes the element number apart like digits of a number whose bases are the dimension
            // counts. With counts 2 and 3 and low bounds 0 and 1, element 3 gives 3 % 2 = 1 for
            // the first index; the rest is 3 / 2 = 1, so the second is 1 + 1 % 3 = 2.
            indices[d] = bounds[d].LowBound + static_cast<int32_t>(rest % count);
            rest /= count;
        }
        TVariant element;
        readVariant(kArrayElement.arg(k), element, nesting + 1);
        try {
            array->Put(indices, element);
        } catch (const EVariantError&) {
            throw EPropertyStream(SBadVariantArray);
        }
    }
    return TVariant::FromSafeArray(std::move(*array));
}

// ---------------------------------------------------------------------------------------------
// Registry and detection

bool CanOpenFile(TPropertyStreamClass cls, const QString& fileName, const QString& streamName)
{
    if (!cls)
        return false;
    // Opened for this test alone and released on return, so OpenPropertyStreamFile can open the
    // file afterwards in the caller's own mode.
    auto file = CreateFileStream(fileName, FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
    return cls->CanOpenStream(*file, streamName);
}

// Null and repeated classes are ignored, so registering a format twice is harmless. A format added
// earlier is asked earlier in detection.
void RegisterPropertyStreamClass(TPropertyStreamClass cls)
{
    auto& classes = registry();
    if (cls && std::find(classes.begin(), classes.end(), cls) == classes.end())
        classes.push_back(cls);
}

void ClearPropertyStreamClasses() { registry().clear(); }

// Returns a copy, so the caller may go through it while formats are registered or cleared; later
// changes do not show in it.
std::vector<TPropertyStreamClass> PropertyStreamClasses() { return registry(); }

TPropertyStreamClass DefaultPropertyStreamClass() { return TPropertyStreamOld::ClassInfo(); }

// The first registered class that accepts the stream wins, so order matters when two formats could
// accept the same data. The default class is tried only while the registry is empty; with formats
// registered, a stream that none accepts gives null.
TPropertyStreamClass FindPropertyStreamClassForStream(TStream& stream, const QString& streamName)
{
    const auto& classes = registry();
    if (classes.empty()) {
        TPropertyStreamClass old = DefaultPropertyStreamClass();
        return old->CanOpenStream(stream, streamName) ? old : nullptr;
    }
    for (TPropertyStreamClass cls : classes) {
        if (cls->CanOpenStream(stream, streamName))
            return cls;
    }
    return nullptr;
}

TPropertyStreamClass FindPropertyStreamClass(IStream* stream, const QString& streamName)
{
    if (!stream)
        return nullptr;
    TOleStream view{ComPtr<IStream>(stream)};
    return FindPropertyStreamClassForStream(view, streamName);
}

TPropertyStreamClass FindPropertyStreamClassForFile(const QString& fileName, const QString& streamName)
{
    auto file = CreateFileStream(fileName, FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
    return FindPropertyStreamClassForStream(*file, streamName);
}

std::unique_ptr<TPropertyStream> OpenPropertyStream(std::shared_ptr<TStream> stream, const QString& streamName,
                                                    bool copyToMemory, TPropertyStreamClass cls)
{
    if (!stream)
        return nullptr;
    // Seeking to the end serves to learn the size; the stream is put back to its beginning, so it
    // is opened from its start whatever position it was given with.
    const int64_t size = stream->Seek(0, TSeekOrigin::soEnd);
    stream->Seek(0, TSeekOrigin::soBeginning);
    // From here on the property stream works on the copy, so anything written later goes to memory
    // and not to the stream passed in. An empty stream is not replaced, since there is nothing to
    // copy.
    if (copyToMemory && size > 0) {
        auto memory = std::make_shared<TMemoryStream>();
        memory->CopyFrom(*stream, size);
        memory->SetPosition(0);
        stream = std::move(memory);
    }
    // An explicit class is taken without asking whether it accepts the content. Otherwise
    // detection decides, and content that no format recognises goes to the default class;
    // OpenPropertyStreamFile differs and raises in that case.
    if (!cls)
        cls = FindPropertyStreamClassForStream(*stream, streamName);
    if (!cls)
        cls = DefaultPropertyStreamClass();
    return cls->CreateOnStream(std::move(stream), streamName);
}

std::unique_ptr<TPropertyStream> OpenPropertyStream(ComPtr<IStream> stream, const QString& streamName,
                                                    bool copyToMemory, TPropertyStreamClass cls)
{
    if (!stream)
        return nullptr;
    return OpenPropertyStream(std::make_shared<TOleStream>(std::move(stream)), streamName, copyToMemory, cls);
}

std::unique_ptr<TPropertyStream> OpenPropertyStreamOnStream(TStream& stream, const QString& streamName,
                                                            bool copyToMemory, TPropertyStreamClass cls)
{
    // The caller keeps ownership, so its stream must outlive the returned object unless the
    // content was copied to memory.
    return OpenPropertyStream(borrow(stream), streamName, copyToMemory, cls);
}

std::unique_ptr<TPropertyStream> CreateMemoryPropertyStream(const QString& streamName, TPropertyStreamClass cls)
{
    return OpenPropertyStream(std::make_shared<TMemoryStream>(), streamName, false, cls);
}

std::unique_ptr<TPropertyStream> OpenPropertyStreamFile(const QString& fileName, uint16_t mode,
                                                        const QString& streamName, TPropertyStreamClass cls)
{
    // The comparison is exact: fmCreate combined with other bits does not take this path. The new
    // content goes to a TSaveFileStream, which TPropertyStream::Close commits, so a caller who
    // must know that the file was saved has to call Close itself.
    if (mode == FileMode::fmCreate)
        return OpenPropertyStream(std::make_shared<TSaveFileStream>(fileName), streamName, false, cls);
    // The low four bits hold the access mode, and only reading, which is 0, is accepted. Sharing
    // bits lie above them and are passed on to CreateFileStream.
    if ((mode & 0x0F) != 0)
        throw EPropertyStream(SInvalidFileMode);
    // A given class is tested against the file; without one, detection assigns cls inside the
    // condition. Either way cls is not null after this line.
    if (cls ? !CanOpenFile(cls, fileName, streamName) : !(cls = FindPropertyStreamClassForFile(fileName, streamName)))
        throw EPropertyStream(SInvalidFileFormat);
    std::shared_ptr<TStream> file = CreateFileStream(fileName, mode);
    return cls->CreateOnStream(std::move(file), streamName);
}

// ---------------------------------------------------------------------------------------------
// Deep copy

namespace {

// Declared ahead because copyItem and copyDirectory call each other, once for each level of
// directories.
void copyItem(TPropertyStream& source, TPropertyStream& dest, TPropertyItemType type, const QString& name,
              bool recursive, int depth);

// Copies the current directory of the source into the current directory of the destination;
// opening and closing the two in step is copyItem's part. An index that GetItem refuses is skipped
// and the rest is still copied.
void copyDirectory(TPropertyStream& source, TPropertyStream& dest, bool recursive, int depth)
{
    const int count = source.ItemCount();
    for (int i = 0; i < count; ++i) {
        TPropertyItemType type{};
        QString name;
        if (!source.GetItem(i, type, name))
            continue;
        copyItem(source, dest, type, name, recursive, depth);
    }
}

void copyString(TPropertyStream& source, TPropertyStream& dest, const QString& name)
{
    const QString text = source.ReadString(name, QString());
    dest.WriteString(name, text, text.isEmpty() ? QStringLiteral("1") : QString());
}

void copyItem(TPropertyStream& source, TPropertyStream& dest, TPropertyItemType type, const QString& name,
              bool recursive, int depth)
{
    switch (type) {
    case TPropertyItemType::Directory: {
        // Without recursion a directory is left out altogether, not copied as an empty one.
        if (!recursive)
            return;
        // The depth counts from the directory where the copy began. It is tested before anything
        // is created, which bounds the recursion even if the source nests deeper.
        CheckPropertyStreamDepth(static_cast<size_t>(depth));
        dest.CreateDirectory(name);
        // The closers keep both streams level with each other on every way out, including an
        // exception from a nested item. The source's closer is in the inner scope, so the source
        // is closed first. If the source directory cannot be opened, the destination keeps an
        // empty one.
        DirectoryCloser destCloser{dest};
        if (source.OpenDirectory(name)) {
            DirectoryCloser sourceCloser{source};
            copyDirectory(source, dest, recursive, depth + 1);
        }
        return;
    }
    case TPropertyItemType::Binary: {
        const int32_t size = source.GetItemSize(name);
        if (size < 0)
            return;
        std::vector<uint8_t> buffer(static_cast<size_t>(size));
        if (source.ReadBinary(name, buffer.data(), size))
            dest.WriteBinary(name, buffer.data(), size);
        return;
    }
    case TPropertyItemType::Integer: {
        const int32_t v = source.ReadInteger(name, 0);
        // The default is the value plus 1 and so differs from it; a 0 in the source becomes an
        // item in the copy instead of being skipped as a default.
        dest.WriteInteger(name, v, static_cast<int32_t>(static_cast<uint32_t>(v) + 1u));
        return;
    }
    case TPropertyItemType::Boolean: {
        const bool v = source.ReadBoolean(name, false);
        dest.WriteBoolean(name, v, !v);
        return;
    }
    case TPropertyItemType::Double: {
        const double v = source.ReadDouble(name, 0.0);
        // NaN equals no number under PropertyDoublesEqual, so it serves as a default for ordinary
        // values. A NaN value would equal it and be skipped, so that one gets 0.0 as its default.
        dest.WriteDoubleDef(name, v, std::isnan(v) ? 0.0 : std::numeric_limits<double>::quiet_NaN());
        return;
    }
    case TPropertyItemType::DateTime: {
        // Written with a default it cannot equal, so that a date-time of 0.0 is copied too.
        const double v = source.ReadDateTime(name, 0.0);
        dest.WriteDateTime(name, v, std::isnan(v) ? 0.0 : std::numeric_limits<double>::quiet_NaN());
        return;
    }
    case TPropertyItemType::Picture: {
        // A picture that none of ReadGraphic's classes can read is left out of the copy without an
        // error.
        if (auto graphic = source.ReadGraphic(name))
            dest.WritePicture(name, graphic.get());
        return;
    }
    case TPropertyItemType::GUID: {
        TGUID guid;
        if (source.ReadGUID(name, guid))
            dest.WriteGUID(name, guid);
        return;
    }
    case TPropertyItemType::XY:
    case TPropertyItemType::XYZ:
    case TPropertyItemType::XYZM:
    case TPropertyItemType::IdXY:
    case TPropertyItemType::IdXYZ:
    case TPropertyItemType::IdXYZM:
    case TPropertyItemType::IntegerXY: {
        const TPointItemKind& kind = *FindPointItemKind(type);
        TPointItemValue value;
        // The target points into value, so reading fills the very record that is written next.
        // Integer points go through the double places as well, which loses nothing, and the id is
        // filled only for kinds that have one.
        TPointItemTarget target{&value.Id, {}, {}};
        for (int i = 0; i < kind.Coordinates; ++i)
            target.Coordinates[i] = &value.Coordinates[i];
        if (source.ReadPointItem(name, kind, target))
            dest.WritePointItem(name, kind, value);
        return;
    }
    case TPropertyItemType::Int64: {
        // Written with a default it cannot equal, so that 0 is copied too.
        const int64_t v = source.ReadInt64(name, 0);
        dest.WriteInt64(name, v, static_cast<int64_t>(static_cast<uint64_t>(v) + 1u));
        return;
    }
    // Types without a case of their own are copied through their text form.
    default: copyString(source, dest, name); return;
    }
}

} // namespace

// Starts at whatever directory is current in each stream, which need not be the root. The
// destination is not closed here, so the caller must still call Close for a file to be committed.
// If an item raises, the items copied before it stay in the destination.
void CopyPropertyStream(TPropertyStream& source, TPropertyStream* dest, bool recursive)
{
    if (!dest)
        throw EPropertyStream(SCopyDestNotGiven);
    copyDirectory(source, *dest, recursive, 0);
}
