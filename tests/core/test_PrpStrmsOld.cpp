// The old property-stream format: golden bytes built by hand from the layout (the empty stream
// and each item type), reading back and the conversions of reads, the case rule of names, the
// duplicate rule in and outside debug mode, detection, and damaged data.
#include "PrpStrmsOld.h"

#include "AnsiCodePage.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsXML.h"
#include "Guid.h"
#include "Progress.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

using testsupport::fromHex;

namespace {
// Comparing hex text instead of raw arrays makes a failed check print both byte sequences in
// readable form.
std::string hex(const QByteArray& bytes) { return testsupport::hex(bytes).toStdString(); }
} // namespace

namespace {

// The first sixteen bytes of a stream. They are the stored form of the first GUID in the
// MagicVariants table, whose first three fields have their low byte first.
const QByteArray kMagicHex = "03 C0 70 77 0B 17 D7 11 A1 3A 00 50 BF 5A 90 3A";

// Copies the integer as it lies in memory, so the result is little-endian only on a little-endian
// machine.
QByteArray le32(int32_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); }

// A whole stream whose "Root" holds the given item bytes.
QByteArray golden(int32_t count, const QByteArray& items)
{
    // Offsets that other tests use: 16 top size, 20 top count, 24 type and name of "Root", 30 root
    // size, 34 root count, 38 the first item.
    QByteArray b = fromHex(kMagicHex);
    // A size does not count its own four bytes. 18 is the top count (4), the type, name length and
    // name of "Root" (6), and the root's size and count (8).
    b += le32(18 + static_cast<int32_t>(items.size()));
    b += le32(1);
    b += fromHex("03 04 52 6F 6F 74");
    // The root's size covers its count field and its items, so an empty root has size 4.
    b += le32(4 + static_cast<int32_t>(items.size()));
    b += le32(count);
    b += items;
    return b;
}

// Constructs the class directly, without format detection, so damaged data reaches the reader too.
// The stream begins at the current position of the memory.
std::unique_ptr<TPropertyStream> openOld(const std::shared_ptr<TMemoryStream>& memory)
{
    return std::make_unique<TPropertyStreamOld>(memory, QString());
}

// Returns the raw bytes that a fill function produces. The stream is closed and destroyed before
// the bytes are taken, so the sizes of all directories are already patched.
template <typename Fill>
QByteArray written(Fill fill)
{
    auto memory = std::make_shared<TMemoryStream>();
    {
        auto stream = openOld(memory);
        fill(*stream);
        stream->Close();
    }
    return memory->Bytes();
}

// The constructor already reads the header and the root's items, so damage in them throws from
// here and not from a later read.
std::unique_ptr<TPropertyStream> reading(const QByteArray& bytes)
{
    return openOld(std::make_shared<TMemoryStream>(bytes));
}

// An empty result means that nothing was thrown. Only Exception and classes derived from it are
// caught; another type passes through and fails the test.
QString messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    return QString();
}

// Sets the mode for a scope and removes the override at its end, also when a check returns early.
// Two of these must not be nested, because the inner one's destructor would clear the outer one's
// setting too.
class DebugMode {
public:
    explicit DebugMode(bool on) { SetPropertyStreamDebugModeOverride(on); }
    ~DebugMode() { SetPropertyStreamDebugModeOverride(std::nullopt); }
};

const TGUID kGuid = StringToGUID(QStringLiteral("{00112233-4455-6677-8899-AABBCCDDEEFF}"));

std::vector<TPropertyStreamClass> allFormats()
{
    return {TPropertyStreamOld::ClassInfo(), TPropertyStreamBinary::ClassInfo(), TPropertyStreamXML::ClassInfo()};
}

// The whole of source copied into a new stream of the class on memory, saved and opened again.
std::unique_ptr<TPropertyStream> copiedInto(TPropertyStream& source, TPropertyStreamClass cls,
                                            const std::shared_ptr<TMemoryStream>& memory)
{
    {
        // The block ends before the memory is opened again, so the writer is gone when the second
        // stream reads the bytes.
        auto target = OpenPropertyStream(memory, QString(), false, cls);
        // One source is copied several times by the callers, so it goes back to the start first;
        // otherwise a copy would begin wherever the last one or a read left it.
        source.Rewind();
        CopyPropertyStream(source, target.get(), true);
        target->Close();
    }
    return OpenPropertyStream(memory, QString(), false, cls);
}

} // namespace

TEST(PrpStrmsOldGolden, NewStreamClosedAtOnceIs38Bytes)
{
    const QByteArray bytes = written([](TPropertyStream&) {});
    EXPECT_EQ(bytes.size(), 38);
    EXPECT_EQ(hex(bytes), hex(golden(0, {})));
    // These bytes are typed out and do not come from golden(), so an error in that helper cannot
    // hide one in the writer. The first field, 12 hex, is 18.
    EXPECT_EQ(hex(bytes.mid(16)), hex(fromHex("12 00 00 00 01 00 00 00 03 04 52 6F 6F 74 04 00 00 00 00 00 00 00")));
}

TEST(PrpStrmsOldGolden, EachItemType)
{
    // The member item holds the bytes of a single item: type, name length, name, value. golden()
    // puts the header around them.
    struct Case {
        const char* what;
        std::function<void(TPropertyStream&)> fill;
        const char* item;
    };
    // In the first row 05 is the type, 01 41 the name "A", and 78 56 34 12 the value with its low
    // byte first. Cyrillic letters take one byte each: "Я" is DF and "Да" is C4 E0.
    const Case cases[] = {
        {"integer", [](auto& s) { s.WriteInteger("A", 0x12345678, 0); }, "05 01 41 78 56 34 12"},
        {"negative integer", [](auto& s) { s.WriteInteger("A", -2, 0); }, "05 01 41 FE FF FF FF"},
        {"double", [](auto& s) { s.WriteDouble("A", 1.5); }, "06 01 41 00 00 00 00 00 00 F8 3F"},
        {"string", [](auto& s) { s.WriteString("A", "abc", ""); }, "07 01 41 03 61 62 63"},
        {"cyrillic string and name", [](auto& s) { s.WriteString(QStringLiteral("Я"), QStringLiteral("Да"), ""); },
         "07 01 DF 02 C4 E0"},
        {"boolean", [](auto& s) { s.WriteBoolean("A", true, false); }, "09 01 41 01"},
        {"date-time", [](auto& s) { s.WriteDateTime("A", 2.0, 0.0); }, "0A 01 41 00 00 00 00 00 00 00 40"},
        {"int64", [](auto& s) { s.WriteInt64("A", 0x0102030405060708LL, 0); }, "0B 01 41 08 07 06 05 04 03 02 01"},
        {"guid", [](auto& s) { s.WriteGUID("A", kGuid); }, "0E 01 41 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF"},
        {"xy", [](auto& s) { s.WriteXY("A", 1.0, 2.0); }, "0F 01 41 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40"},
        {"xyz", [](auto& s) { s.WriteXYZ("A", 1.0, 2.0, -1.0); },
         "10 01 41 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40 00 00 00 00 00 00 F0 BF"},
        {"xyzm", [](auto& s) { s.WriteXYZM("A", 0.0, 0.0, 0.0, 1.0); },
         "11 01 41 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 F0 3F"},
        {"id xy", [](auto& s) { s.WriteIdXY("A", 7, 1.0, 2.0); },
         "12 01 41 07 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40"},
        {"id xyz", [](auto& s) { s.WriteIdXYZ("A", -1, 0.0, 0.0, 2.0); },
         "13 01 41 FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 40"},
        {"id xyzm", [](auto& s) { s.WriteIdXYZM("A", 1, 0.0, 0.0, 0.0, 2.0); },
         "14 01 41 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 40"},
        {"integer xy", [](auto& s) { s.WriteIntegerXY("A", 1, -1); }, "15 01 41 01 00 00 00 FF FF FF FF"},
        {"binary", [](auto& s) { s.WriteBinary("A", "\x01\x02\x03", 3); }, "04 01 41 03 00 00 00 01 02 03"},
        {"empty binary", [](auto& s) { s.WriteBinary("A", nullptr, 0); }, "04 01 41 00 00 00 00"},
        {"directory",
         [](auto& s) {
             // The size of "D" is 0B, or 11: four bytes for the count and seven for the integer
             // item "i".
             s.CreateDirectory("D");
             s.WriteInteger("i", 1, 0);
             s.CloseDirectory();
         },
         "03 01 44 0B 00 00 00 01 00 00 00 05 01 69 01 00 00 00"},
        {"empty directory",
         [](auto& s) {
             // An empty directory still holds its count field, so its size is 4 and not 0.
             s.CreateDirectory("D");
             s.CloseDirectory();
         },
         "03 01 44 04 00 00 00 00 00 00 00"},
        {"empty name", [](auto& s) { s.WriteBoolean("", true, false); }, "09 00 01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(written(c.fill)), hex(golden(1, fromHex(c.item)))) << c.what;
}

TEST(PrpStrmsOldGolden, DirectoriesOpenAtDestructionArePatched)
{
    auto memory = std::make_shared<TMemoryStream>();
    {
        // There is no Close() here: the destructor has to end "E", "D" and the root and patch the
        // size and count of each.
        auto s = openOld(memory);
        s->CreateDirectory("D");
        s->CreateDirectory("E");
        s->WriteBoolean("b", true, false);
    }
    // "E" has size 8, its count plus the four bytes of the boolean. "D" has 13 hex, or 19: its
    // count (4), type and name of "E" (3), the size field of "E" (4) and those 8.
    const QByteArray item = fromHex("03 01 44 13 00 00 00 01 00 00 00 03 01 45 08 00 00 00 01 00 00 00 09 01 62 01");
    EXPECT_EQ(hex(memory->Bytes()), hex(golden(1, item)));
}

TEST(PrpStrmsOldGolden, StringsOf256BytesTakeTheLongForm)
{
    struct Case {
        int length;
        uint8_t type;
        int headerBytes;
    };
    // A length of 255 still fits the single length byte of type 7. From 256 on the item has type
    // 13 and a four-byte length.
    const Case cases[] = {{255, 7, 1}, {256, 13, 4}, {1000, 13, 4}};
    for (const auto& c : cases) {
        const QString text(c.length, u'ж');
        const QByteArray bytes = written([&](TPropertyStream& s) { s.WriteString("S", text, ""); });
        // Offset 38 is the type byte of the first item, right after the fixed header of an empty
        // stream.
        EXPECT_EQ(static_cast<uint8_t>(bytes[38]), c.type) << c.length;
        // The 3 stands for the type byte, the name length and the name "S". For 256 characters the
        // sum is 38 + 3 + 4 + 256 = 301.
        EXPECT_EQ(bytes.size(), 38 + 3 + c.headerBytes + c.length) << c.length;
        auto r = reading(bytes);
        EXPECT_EQ(r->ReadString("S", "?"), text) << c.length;
        // The item size counts the text alone, without the length field before it.
        EXPECT_EQ(r->GetItemSize("S"), c.length) << c.length;
    }
}

TEST(PrpStrmsOldRead, EveryItemTypeReadsBack)
{
    // One item of each type except a picture, with values that differ from the defaults so that
    // each one is really stored.
    const QByteArray pictureless = written([](TPropertyStream& s) {
        s.WriteInteger("i", -1, 0);
        s.WriteInt64("i64", -5'000'000'000LL, 0);
        s.WriteBoolean("b", true, false);
        s.WriteString("s", QStringLiteral("текст"), "");
        s.WriteDouble("d", -0.1);
        s.WriteDateTime("t", 45000.25, 0);
        s.WriteGUID("g", kGuid);
        s.WriteXY("xy", 1, 2);
        s.WriteXYZ("xyz", 1, 2, 3);
        s.WriteXYZM("xyzm", 1, 2, 3, 4);
        s.WriteIdXY("ixy", 5, 1, 2);
        s.WriteIdXYZ("ixyz", 6, 1, 2, 3);
        s.WriteIdXYZM("ixyzm", 7, 1, 2, 3, 4);
        s.WriteIntegerXY("ixy2", -3, 4);
        s.WriteBinary("bin", "\x00\x01\x02\x03", 4);
        s.CreateDirectory("dir");
        s.WriteInteger("inner", 9, 0);
        s.CloseDirectory();
    });
    auto r = reading(pictureless);
    // Fifteen values and the directory "dir". The item inside the directory does not count towards
    // its parent.
    EXPECT_EQ(r->ItemCount(), 16);
    EXPECT_EQ(r->ReadInteger("i", 0), -1);
    EXPECT_EQ(r->ReadInt64("i", 0), -1); // sign-extended
    EXPECT_EQ(r->ReadInt64("i64", 0), -5'000'000'000LL);
    // A 64-bit item read as an integer keeps its low 32 bits and is not refused: -5000000000 comes
    // back as -705032704.
    EXPECT_EQ(r->ReadInteger("i64", 0), static_cast<int32_t>(static_cast<uint32_t>(-5'000'000'000LL)));
    EXPECT_TRUE(r->ReadBoolean("b", false));
    EXPECT_EQ(r->ReadString("s", ""), QStringLiteral("текст"));
    EXPECT_EQ(r->ReadDouble("d", 0), -0.1);
    EXPECT_EQ(r->ReadDateTime("t", 0), 45000.25);
    EXPECT_EQ(r->ReadDateTime("d", 0), -0.1); // a double reads as a date-time
    TGUID g;
    EXPECT_TRUE(r->ReadGUID("g", g));
    EXPECT_EQ(g, kGuid);
    double x = 0, y = 0, z = 0, m = 0;
    int32_t id = 0, ix = 0, iy = 0;
    EXPECT_TRUE(r->ReadXY("xy", x, y));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(1.0, 2.0));
    EXPECT_TRUE(r->ReadXYZ("xyz", x, y, z));
    EXPECT_EQ(z, 3.0);
    EXPECT_TRUE(r->ReadXYZM("xyzm", x, y, z, m));
    EXPECT_EQ(m, 4.0);
    EXPECT_TRUE(r->ReadIdXY("ixy", id, x, y));
    EXPECT_EQ(id, 5);
    EXPECT_TRUE(r->ReadIdXYZ("ixyz", id, x, y, z));
    EXPECT_EQ(id, 6);
    EXPECT_TRUE(r->ReadIdXYZM("ixyzm", id, x, y, z, m));
    EXPECT_EQ(std::make_tuple(id, x, y, z, m), std::make_tuple(7, 1.0, 2.0, 3.0, 4.0));
    EXPECT_TRUE(r->ReadIntegerXY("ixy2", ix, iy));
    EXPECT_EQ(std::make_pair(ix, iy), std::make_pair(-3, 4));
    // Point reads do not convert between point types, so a three-coordinate item gives false for a
    // two-coordinate read.
    EXPECT_FALSE(r->ReadXY("xyz", x, y)); // only their own type
    char buf[4] = {9, 9, 9, 9};
    // The size must match exactly. With 3 bytes offered for a 4-byte item the read returns false
    // before it writes to the buffer.
    EXPECT_FALSE(r->ReadBinary("bin", buf, 3));
    EXPECT_EQ(buf[0], 9); // untouched
    EXPECT_TRUE(r->ReadBinary("bin", buf, 4));
    EXPECT_EQ(QByteArray(buf, 4), QByteArray("\x00\x01\x02\x03", 4));
    EXPECT_TRUE(r->OpenDirectory("dir"));
    EXPECT_EQ(r->ReadInteger("inner", 0), 9);
    EXPECT_TRUE(r->CloseDirectory());
    // An item of another type with that name does not open; the call returns false and does not
    // throw.
    EXPECT_FALSE(r->OpenDirectory("i"));
    EXPECT_EQ(r->ReadInteger("missing", 77), 77);
}

TEST(PrpStrmsOldRead, ItemSizes)
{
    const QByteArray bytes = written([](TPropertyStream& s) {
        s.WriteInteger("i", 1, 0);
        s.WriteString("s", "abcde", "");
        s.WriteBinary("bin", "0123456789", 10);
        s.WriteXYZM("p", 1, 1, 1, 1);
        s.WriteIdXY("q", 1, 1, 1);
        s.WriteIntegerXY("r", 1, 1);
        s.CreateDirectory("dir");
        s.WriteBoolean("b", true, false);
        s.CloseDirectory();
    });
    auto r = reading(bytes);
    struct Case {
        const char* name;
        int32_t size;
    };
    // "p" is four doubles, 32 bytes; "q" is an id and two doubles, 4 + 16 = 20; "dir" is its count
    // and the boolean item, 4 + 4 = 8. A missing name gives 0.
    const Case cases[] = {{"i", 4}, {"s", 5}, {"bin", 10}, {"p", 32}, {"q", 20}, {"r", 8}, {"dir", 8}, {"none", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(r->GetItemSize(c.name), c.size) << c.name;
}

TEST(PrpStrmsOldRead, ConversionsFromTextItems)
{
    const QByteArray bytes = written([](TPropertyStream& s) {
        s.WriteString("int", "42", "");
        s.WriteString("comma", " 1,5 ", "");
        s.WriteString("bool", "tRuE", "");
        s.WriteString("zero", "0", "");
        s.WriteString("guid", "{00112233-4455-6677-8899-AABBCCDDEEFF}", "");
        s.WriteString("junk", "12x", "");
        s.WriteDouble("double", 2.5);
    });
    auto r = reading(bytes);
    EXPECT_EQ(r->ReadInteger("int", 0), 42);
    EXPECT_EQ(r->ReadInt64("int", 0), 42);
    // Only text items are converted. A double read as an integer gives the default, 7, and not a
    // rounded 2.
    EXPECT_EQ(r->ReadInteger("double", 7), 7); // a double is no text
    // Spaces around the number are ignored and a comma is accepted as the decimal separator.
    EXPECT_EQ(r->ReadDouble("comma", 0), 1.5);
    EXPECT_EQ(r->ReadDouble("junk", -1), -1);
    EXPECT_EQ(r->ReadInteger("junk", -1), -1);
    EXPECT_TRUE(r->ReadBoolean("bool", false));
    // The default is true, so the false seen here can only come from the stored "0".
    EXPECT_FALSE(r->ReadBoolean("zero", true));
    EXPECT_TRUE(r->ReadBoolean("junk", true));
    TGUID g;
    EXPECT_TRUE(r->ReadGUID("guid", g));
    EXPECT_EQ(g, kGuid);
    EXPECT_FALSE(r->ReadGUID("junk", g));
    // A failed GUID read clears the variable: g still held kGuid from the read before. ReadBinary,
    // by contrast, leaves its buffer as it was.
    EXPECT_TRUE(g.IsNull());
    EXPECT_EQ(r->ReadString("double", "def"), "def"); // numbers are not turned into text
}

// A text is written in the code page exactly when every character reads back as itself, else as
// a wide string; the longest name with the longest short text is one piece of 513 bytes.
TEST(PrpStrmsOldGolden, TextsTakeTheCodePageOnlyWhenTheyReadBack)
{
    // The list mixes texts that fit the code page with ones that do not, and ends with the longest
    // short text, 255 characters. Which kind each is gets worked out in the loop below, not stated
    // here.
    const QString texts[] = {
        QStringLiteral("plain"),    QStringLiteral("Объект 7"), QStringLiteral("日本"),
        QStringLiteral("Объект é"), QString(QChar(0x0098)),     QStringLiteral("lone ") + QChar(0xDC00),
        QString(255, QChar(u'ё')),
    };
    const QString longName(255, QChar(u'n'));
    const QByteArray bytes = written([&](TPropertyStream& s) {
        for (size_t i = 0; i < std::size(texts); ++i)
            s.WriteString(QStringLiteral("t%1").arg(i), texts[i], QString());
        // The largest short item: type (1), name length (1), name (255), text length (1) and text
        // (255) make 513 bytes.
        s.WriteString(longName, texts[std::size(texts) - 1], QString());
    });
    auto r = reading(bytes);
    for (size_t i = 0; i < std::size(texts); ++i) {
        const QString name = QStringLiteral("t%1").arg(i);
        const bool inCodePage = FromAnsi(ToAnsi(texts[i])) == texts[i];
        TPropertyItemType type{};
        QString listed;
        int index = 0;
        // Items are listed in sorted order, and the name made of "n" comes before "t0", so an
        // index in the list is not the index in texts. The search goes by name.
        while (r->GetItem(index, type, listed) && listed != name)
            ++index;
        ASSERT_EQ(listed, name);
        EXPECT_EQ(type, inCodePage ? TPropertyItemType::String : TPropertyItemType::WideString) << i;
        EXPECT_EQ(r->ReadString(name, QStringLiteral("-")), texts[i]) << i;
        if (inCodePage) {
            const QByteArray ansi = ToAnsi(texts[i]);
            // Builds the expected short item by hand. The text length is counted in code-page
            // bytes, and 255 becomes the byte FF through the cast to char.
            const QByteArray item = QByteArray(1, '\x07') + QByteArray(1, static_cast<char>(name.size()))
                                    + name.toLatin1() + QByteArray(1, static_cast<char>(ansi.size())) + ansi;
            EXPECT_NE(bytes.indexOf(item), -1) << i;
        }
    }
    EXPECT_EQ(r->ReadString(longName, QString()), texts[std::size(texts) - 1]);
    const QByteArray last = QByteArray(1, '\x07') + QByteArray(1, '\xFF') + longName.toLatin1() + QByteArray(1, '\xFF')
                            + ToAnsi(texts[std::size(texts) - 1]);
    // Items lie in the order of writing and nothing follows the root, so the item written last
    // must end the stream.
    EXPECT_TRUE(bytes.endsWith(last));
}

TEST(PrpStrmsOldRead, WideStringItemsAreRead)
{
    // Type 22: int32 count, then UTF-16LE code units.
    const QByteArray item = fromHex("16 01 57 02 00 00 00 1F 04 30 00");
    // 16 hex is type 22. The count 2 means two code units, not bytes: 1F 04 is U+041F and 30 00 is
    // the digit 0.
    auto r = reading(golden(1, item));
    EXPECT_EQ(r->ReadString("W", ""), QStringLiteral("П0"));
}

TEST(PrpStrmsOldRead, TypeByteBitSevenIsIgnored)
{
    // 85 hex is type 5 with bit seven set, and 2A is 42. Both the read and the listing have to
    // treat it as a plain integer.
    auto r = reading(golden(1, fromHex("85 01 41 2A 00 00 00")));
    EXPECT_EQ(r->ReadInteger("A", 0), 42);
    TPropertyItemType type{};
    QString name;
    ASSERT_TRUE(r->GetItem(0, type, name));
    EXPECT_EQ(type, TPropertyItemType::Integer);
}

TEST(PrpStrmsOldNames, ListedSortedIgnoringCase)
{
    const QByteArray bytes = written([](TPropertyStream& s) {
        s.WriteInteger("b", 1, 0);
        s.WriteInteger("A", 2, 0);
        s.WriteInteger("c", 3, 0);
        s.WriteInteger(QStringLiteral("я"), 4, 0);
        s.WriteInteger(QStringLiteral("Б"), 5, 0);
    });
    // The first round lists a stream just being written, the second one that was read from bytes.
    // The index is filled in different ways but has to give the same order.
    for (bool afterReading : {false, true}) {
        auto memory = std::make_shared<TMemoryStream>(bytes);
        std::unique_ptr<TPropertyStream> s;
        if (afterReading) {
            s = openOld(memory);
        } else {
            s = openOld(std::make_shared<TMemoryStream>());
            for (const char* n : {"b", "A", "c"})
                s->WriteInteger(n, 1, 0);
            s->WriteInteger(QStringLiteral("я"), 1, 0);
            s->WriteInteger(QStringLiteral("Б"), 1, 0);
        }
        QStringList names;
        TPropertyItemType type{};
        QString name;
        for (int i = 0; s->GetItem(i, type, name); ++i)
            names << name;
        EXPECT_EQ(names, QStringList({"A", "b", "c", QStringLiteral("Б"), QStringLiteral("я")})) << afterReading;
        // A negative index is answered with false, just like one past the end.
        EXPECT_FALSE(s->GetItem(-1, type, name));
    }
}

// Names that differ only in letter case are one item only when their buckets ((length + sum of
// code units) mod 64) coincide; files rely on both outcomes.
TEST(PrpStrmsOldNames, CaseRuleFollowsTheBuckets)
{
    // With debug mode on, the second write of one item would throw; with it off the write is
    // dropped, and the counts can be compared.
    DebugMode off(false);
    struct Case {
        const char* first;
        const char* second;
        bool sameItem;
    };
    // "a"/"A" differ by 32 in their code sums, "ab"/"AB" by 64, "Ab"/"aB" by 0.
    const Case cases[] = {{"a", "A", false},      {"ab", "AB", true},    {"Ab", "aB", true},
                          {"Name", "nAME", true}, {"Имя", "иМЯ", false}, {"abc", "ABC", false}};
    // For "ab" the bucket is (2 + 97 + 98) mod 64 = 5 and for "AB" (2 + 65 + 66) mod 64 = 5, so
    // they are one item. For "a" and "A" it is 34 and 2, so they are two.
    for (const auto& c : cases) {
        const QString first = QString::fromUtf8(c.first);
        const QString second = QString::fromUtf8(c.second);
        const QByteArray bytes = written([&](TPropertyStream& s) {
            s.WriteInteger(first, 3, 0);
            s.WriteInteger(second, 4, 0);
            EXPECT_EQ(s.ItemCount(), c.sameItem ? 1 : 2) << c.first;
            // Where both names are one item the first value stays: the second write changes
            // nothing, and reading by either spelling gives 3.
            EXPECT_EQ(s.ReadInteger(second, 0), c.sameItem ? 3 : 4) << c.first;
        });
        auto r = reading(bytes);
        EXPECT_EQ(r->ItemCount(), c.sameItem ? 1 : 2) << c.first;
        EXPECT_EQ(r->ReadInteger(first, 0), 3) << c.first;
        EXPECT_EQ(r->ReadInteger(second, 0), c.sameItem ? 3 : 4) << c.first;
        QStringList listed;
        TPropertyItemType type{};
        QString name;
        for (int i = 0; r->GetItem(i, type, name); ++i)
            listed << name;
        EXPECT_EQ(listed.size(), r->ItemCount()) << c.first;
        EXPECT_TRUE(listed.contains(first)) << c.first;

        // A copy keeps every item, in the old format and in the others.
        for (TPropertyStreamClass cls : allFormats()) {
            auto memory = std::make_shared<TMemoryStream>();
            auto copy = copiedInto(*r, cls, memory);
            EXPECT_EQ(copy->ItemCount(), r->ItemCount()) << c.first << " " << cls->ClassName;
            EXPECT_EQ(copy->ReadInteger(first, 0), 3) << c.first << " " << cls->ClassName;
            // The second spelling is read from the copy only when it is an item of its own. For a
            // shared item the test makes no claim about how the copy's format treats the other
            // spelling.
            if (!c.sameItem)
                EXPECT_EQ(copy->ReadInteger(second, 0), 4) << c.first << " " << cls->ClassName;
        }
    }
}

// The case rule at every place of names longer than the index hashes at once: two characters
// of a name changed by 32 keep its bucket, and the name is the same item exactly when both are
// letters changing case ("@[" and "`{" are no letters).
TEST(PrpStrmsOldNames, CaseRuleHoldsAtEveryPlaceOfLongNames)
{
    DebugMode off(false);
    const QString base = QStringLiteral("Az@[`{Яя0_mQ x") + QStringLiteral("Zq");
    // Each change moves the code by exactly 32, up or down: letters by changing case, others by
    // flipping one bit, as "@" becomes "`". Two changes add up to -64, 0 or 64, which leaves the
    // bucket as it was.
    const auto toggled = [](QChar c) {
        const char16_t u = c.unicode();
        if (c.isLetter())
            return c.isUpper() ? c.toLower() : c.toUpper();
        return QChar(static_cast<char16_t>(u ^ 0x20));
    };
    std::vector<std::pair<QString, bool>> variants;
    // All pairs of places are tried, so that a comparison that skips a character anywhere in the
    // name is caught. Sixteen characters give 120 variants.
    for (qsizetype i = 0; i < base.size(); ++i) {
        for (qsizetype j = i + 1; j < base.size(); ++j) {
            QString v = base;
            v[i] = toggled(base[i]);
            v[j] = toggled(base[j]);
            const bool bothLetters = base[i].isLetter() && base[j].isLetter();
            variants.emplace_back(v, bothLetters);
        }
    }
    const QByteArray bytes = written([&](TPropertyStream& s) {
        for (size_t k = 0; k < variants.size(); ++k) {
            // Each variant gets its own directory, because all of them share one base name and
            // would otherwise meet each other's items.
            s.CreateDirectory(QStringLiteral("d%1").arg(k));
            s.WriteInteger(base, 1, 0);
            s.WriteInteger(variants[k].first, 2, 0);
            // The variant gives 1 when it is taken for the base name, as the second write was
            // dropped, and 2 when it is an item of its own.
            EXPECT_EQ(s.ReadInteger(variants[k].first, 0), variants[k].second ? 1 : 2)
                << variants[k].first.toStdString();
            s.CloseDirectory();
        }
    });
    auto r = reading(bytes);
    for (size_t k = 0; k < variants.size(); ++k) {
        const auto& [variant, same] = variants[k];
        ASSERT_TRUE(r->OpenDirectory(QStringLiteral("d%1").arg(k)));
        EXPECT_EQ(r->ItemCount(), same ? 1 : 2) << variant.toStdString();
        EXPECT_EQ(r->ReadInteger(variant, 0), same ? 1 : 2) << variant.toStdString();
        EXPECT_EQ(r->ReadInteger(base, 0), 1) << variant.toStdString();
        r->CloseDirectory();
    }
}

// Stored data holding one name twice in a bucket: the first is the item, and ItemCount says
// what can be listed.
TEST(PrpStrmsOldNames, StoredDuplicateInABucketCountsOnce)
{
    // Three stored items: "ab" = 3, "AB" = 4 and "A" = 5. The first two fall into one bucket and
    // are the same name, so only "ab" and "A" remain.
    const QByteArray items = fromHex("05 02 61 62 03 00 00 00 05 02 41 42 04 00 00 00 05 01 41 05 00 00 00");
    auto r = reading(golden(3, items));
    // The count stored in the data is 3, but ItemCount gives 2, so a loop up to ItemCount never
    // asks for an item that GetItem cannot give.
    EXPECT_EQ(r->ItemCount(), 2);
    EXPECT_EQ(r->ReadInteger("AB", 0), 3);
    EXPECT_EQ(r->ReadInteger("A", 0), 5);
    TPropertyItemType type{};
    QString name;
    EXPECT_TRUE(r->GetItem(1, type, name));
    EXPECT_FALSE(r->GetItem(2, type, name));
}

TEST(PrpStrmsOldNames, SecondItemOfANameByMode)
{
    // The message is compared as a whole, including the carriage return in its middle.
    const QString expected =
        QStringLiteral("Записать в поток невозможно, т.к. элемент\rс именем \"X\" уже записан ранее");
    struct Case {
        const char* what;
        std::function<void(TPropertyStream&)> second;
    };
    // The null GUID would write nothing even under a free name, yet it is reported in debug mode
    // as well: the check for a taken name comes before the check for an empty value.
    const Case cases[] = {
        {"integer", [](auto& s) { s.WriteInteger("X", 2, 0); }},
        {"string", [](auto& s) { s.WriteString("X", "two", ""); }},
        {"binary", [](auto& s) { s.WriteBinary("X", "ab", 2); }},
        {"double", [](auto& s) { s.WriteDouble("X", 2); }},
        {"null guid", [](auto& s) { s.WriteGUID("X", TGUID{}); }},
    };
    for (const auto& c : cases) {
        {
            DebugMode on(true);
            auto s = openOld(std::make_shared<TMemoryStream>());
            s->WriteInteger("X", 1, 0);
            // The count after the failure shows that the refused write left no half-made item
            // behind.
            EXPECT_EQ(messageOf([&] { c.second(*s); }), expected) << c.what;
            EXPECT_EQ(s->ItemCount(), 1) << c.what;
        }
        {
            DebugMode off(false);
            auto s = openOld(std::make_shared<TMemoryStream>());
            s->WriteInteger("X", 1, 0);
            // An empty message means the second write passed without an exception; the first value
            // then has to be still there.
            EXPECT_EQ(messageOf([&] { c.second(*s); }), QString()) << c.what;
            EXPECT_EQ(s->ItemCount(), 1) << c.what;
            EXPECT_EQ(s->ReadInteger("X", 0), 1) << c.what;
        }
    }
    // A directory of a taken name fails in both modes.
    for (bool mode : {false, true}) {
        // Dropping a directory quietly would send the items that follow into the parent, so a
        // taken name throws here even with debug mode off.
        DebugMode dm(mode);
        auto s = openOld(std::make_shared<TMemoryStream>());
        s->WriteInteger("X", 1, 0);
        EXPECT_EQ(messageOf([&] { s->CreateDirectory("X"); }), expected) << mode;
    }
}

TEST(PrpStrmsOldNames, OverlongNamesAreRefused)
{
    auto s = openOld(std::make_shared<TMemoryStream>());
    EXPECT_NO_THROW(s->WriteInteger(QString(255, u'n'), 1, 0));
    // The name length is stored in one byte, so 255 is the limit. Writing a longer name throws,
    // while reading one just finds nothing and gives the default.
    EXPECT_THROW(s->WriteInteger(QString(256, u'n'), 1, 0), EPropertyStream);
    EXPECT_EQ(s->ReadInteger(QString(256, u'n'), 5), 5);
}

TEST(PrpStrmsOldDetect, MagicVariants)
{
    struct Case {
        const char* guid;
        bool recognised;
    };
    // The fourth row differs from the first only in the low digits of its first group and is still
    // recognised. The last two differ in a higher digit of that group or in the very last digit
    // and are not.
    const Case cases[] = {
        {"{7770C003-170B-11D7-A13A-0050BF5A903A}", true},  {"{F12B4A7A-0935-4064-A9CE-271B4CCFB7BE}", true},
        {"{41807D81-108C-4B69-9AC8-34908F075086}", true},  {"{7771ABCD-170B-11D7-A13A-0050BF5A903A}", true},
        {"{7780C003-170B-11D7-A13A-0050BF5A903A}", false}, {"{7770C003-170B-11D7-A13A-0050BF5A903B}", false},
    };
    for (const auto& c : cases) {
        const auto bytes = StringToGUID(QString::fromLatin1(c.guid)).ToBytes();
        // The extra bytes show that data after the sixteen of the magic does not disturb the
        // detection.
        TMemoryStream data(QByteArray(reinterpret_cast<const char*>(bytes.data()), 16) + "tail");
        data.SetPosition(0);
        EXPECT_EQ(TPropertyStreamOld::CanOpenStream(data, QString()), c.recognised) << c.guid;
        // Detection must leave the position where it was, since the stream is opened from that
        // place afterwards.
        EXPECT_EQ(data.Position(), 0);
    }
    // One byte short of the magic: the answer has to be false and not a read error.
    TMemoryStream shortData(fromHex(kMagicHex).left(15));
    EXPECT_FALSE(TPropertyStreamOld::CanOpenStream(shortData, QString()));
}

TEST(PrpStrmsOldStructure, WritesIntoADirectoryBeingReadAreRefused)
{
    auto r = reading(written([](TPropertyStream& s) { s.WriteInteger("a", 1, 0); }));
    // A directory that came from stored data is open for reading only, so both plain items and new
    // directories are refused.
    EXPECT_THROW(r->WriteInteger("b", 1, 0), EPropertyStream);
    EXPECT_THROW(r->CreateDirectory("d"), EPropertyStream);
}

TEST(PrpStrmsOldStructure, RewindAfterWritingReadsTheContent)
{
    auto memory = std::make_shared<TMemoryStream>();
    auto s = openOld(memory);
    s->CreateDirectory("d");
    s->WriteInteger("a", 3, 0);
    // "d" is still open at this point, so Rewind has to finish the directories being written
    // before it can read them.
    s->Rewind();
    ASSERT_TRUE(s->OpenDirectory("d"));
    EXPECT_EQ(s->ReadInteger("a", 0), 3);
    EXPECT_TRUE(s->CloseDirectory());
    // The three calls leave "d", then "Root", then find nothing more to leave. Only the last one
    // returns false.
    EXPECT_TRUE(s->CloseDirectory()); // "Root": the hidden top level becomes current
    EXPECT_FALSE(s->CloseDirectory());
}

TEST(PrpStrmsOldStructure, ClearStartsAnEmptyStream)
{
    auto memory = std::make_shared<TMemoryStream>();
    auto s = openOld(memory);
    // Long enough to outlast the new content: if Clear only moved the position back, the tail of
    // this text would still follow the 45 expected bytes.
    s->WriteString("a", QString(600, u'x'), "");
    s->Clear();
    s->WriteInteger("b", 1, 0);
    s->Close();
    EXPECT_EQ(hex(memory->Bytes()), hex(golden(1, fromHex("05 01 62 01 00 00 00"))));
}

TEST(PrpStrmsOldStructure, LargeDirectoriesRoundTrip)
{
    constexpr int kItems = 20000;
    auto memory = std::make_shared<TMemoryStream>();
    {
        // The writer is ended by its destructor at the end of the block, which patches the sizes
        // of the root before the memory is read.
        auto s = openOld(memory);
        for (int d = 0; d < 3; ++d) {
            s->CreateDirectory(QStringLiteral("dir%1").arg(d));
            for (int i = 0; i < kItems; ++i)
                s->WriteInteger(QStringLiteral("Item_%1").arg(i), i + d, -1);
            s->CloseDirectory();
        }
    }
    memory->SetPosition(0);
    auto r = openOld(memory);
    // Directories and items are read in the opposite order of writing, so that finding them cannot
    // rest on reading straight ahead.
    for (int d = 2; d >= 0; --d) {
        ASSERT_TRUE(r->OpenDirectory(QStringLiteral("dir%1").arg(d)));
        EXPECT_EQ(r->ItemCount(), kItems);
        // Steps of 997 check 21 items per directory. Adding d to the value tells the three
        // directories apart, and the default -1 can never be a stored value.
        for (int i = kItems - 1; i >= 0; i -= 997)
            EXPECT_EQ(r->ReadInteger(QStringLiteral("Item_%1").arg(i), -1), i + d);
        r->CloseDirectory();
    }
}

TEST(PrpStrmsOldStructure, StartsAtTheStreamPosition)
{
    auto memory = std::make_shared<TMemoryStream>(QByteArray("prefix"));
    // Everything is counted from this position: the prefix must stay untouched, and the bytes
    // after it equal a stream that starts at 0.
    memory->SetPosition(6);
    {
        auto s = openOld(memory);
        s->WriteInteger("a", 5, 0);
    }
    EXPECT_EQ(memory->Bytes().left(6), QByteArray("prefix"));
    EXPECT_EQ(hex(memory->Bytes().mid(6)), hex(golden(1, fromHex("05 01 61 05 00 00 00"))));
    memory->SetPosition(6);
    auto r = openOld(memory);
    EXPECT_EQ(r->ReadInteger("a", 0), 5);
}

TEST(PrpStrmsOldStructure, LargeDirectoriesAreIndexedUnderProgress)
{
    struct Case {
        int items;
        bool shown;
    };
    // The limit lies between these two: 1000 items are indexed silently, 1001 with progress.
    const Case cases[] = {{1000, false}, {1001, true}};
    for (const auto& c : cases) {
        const QByteArray bytes = written([&](TPropertyStream& s) {
            // The items sit in a directory of their own, so the root holds one item and opening
            // the stream stays below the limit; only OpenDirectory can start the progress.
            s.CreateDirectory("d");
            for (int i = 0; i < c.items; ++i)
                s.WriteInteger(QStringLiteral("v%1").arg(i), i, -1);
            s.CloseDirectory();
        });
        auto r = reading(bytes);
        QStringList begun;
        int ended = 0;
        // The hooks are shared by the whole program, and the new ones refer to local variables.
        // They are put back right after the call, before any check can leave the test.
        auto saved = ProgressHooks();
        ProgressHooks().OnProgressBegin = [&](int max, const QString& text, bool) {
            begun << QStringLiteral("%1 %2").arg(max).arg(text);
        };
        ProgressHooks().OnProgressEnd = [&] { ++ended; };
        const bool opened = r->OpenDirectory("d");
        ProgressHooks() = saved;
        ASSERT_TRUE(opened);
        EXPECT_EQ(r->ReadInteger(QStringLiteral("v%1").arg(c.items - 1), -1), c.items - 1);
        if (c.shown)
            EXPECT_EQ(begun, QStringList{QStringLiteral("1001 Чтение содержимого каталога...")});
        else
            EXPECT_TRUE(begun.isEmpty());
        EXPECT_EQ(ended, c.shown ? 1 : 0);
    }
}

TEST(PrpStrmsOldDamaged, ReportedAsStreamErrors)
{
    // Item bytes start at 38: type of "D" at 38, name length at 39, its size at 41, its count at
    // 45, its integer item at 49 and the text item "S" at 56.
    const QByteArray good = golden(2, fromHex("03 01 44 0B 00 00 00 01 00 00 00 05 01 69 01 00 00 00"
                                              "07 01 53 02 61 62"));
    struct Case {
        const char* what;
        QByteArray bytes;
        bool failsOnOpen;
    };
    // Overwrites bytes in place, so the length of the data stays the same and only the patched
    // field is wrong.
    auto patched = [&](int at, const char* hexBytes) {
        QByteArray b = good;
        const QByteArray p = fromHex(hexBytes);
        b.replace(at, p.size(), p);
        return b;
    };
    // All rows but the last break what is read when the root is indexed. The count inside "D" is
    // looked at only when that directory is opened, so the last row fails later.
    const Case cases[] = {
        {"top size beyond the data", patched(16, "FF 00 00 00"), true},
        {"root count beyond its size", patched(34, "FF FF 00 00"), true},
        {"negative root count", patched(34, "FF FF FF FF"), true},
        {"root size beyond the top", patched(30, "40 00 00 00"), true},
        {"truncated", good.left(good.size() - 3), true},
        {"unknown type", patched(38, "0C"), true},
        {"name beyond the directory", patched(39, "F0"), true},
        {"directory larger than its parent", patched(41, "50 00 00 00"), true},
        {"directory count too large", patched(45, "09 00 00 00"), false},
    };
    for (const auto& c : cases) {
        try {
            auto r = reading(c.bytes);
            EXPECT_FALSE(c.failsOnOpen) << c.what;
            // EXPECT_THROW takes in the exception from OpenDirectory, so the handlers below see
            // only failures of opening the stream.
            EXPECT_THROW(r->OpenDirectory("D"), EPropertyStream) << c.what;
        } catch (const EPropertyStream&) {
            EXPECT_TRUE(c.failsOnOpen) << c.what;
        } catch (const EReadError&) {
            EXPECT_TRUE(c.failsOnOpen) << c.what;
        }
    }
}

TEST(PrpStrmsOldDamaged, UnknownTypeNamesTheUnitAndLine)
{
    // 0C is no known item type. Only the start of the message is compared, because the line number
    // at its end changes with the source.
    const QString message = messageOf([] { reading(golden(1, fromHex("0C 01 41 00"))); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("Не реализовано для остальных типов (PrpStrmsOld, строка ")))
        << message.toStdString();
}

// Every mutation of a valid stream either reads or fails with the stream's own errors.
TEST(PrpStrmsOldDamaged, MutationsNeverEscape)
{
    const QByteArray good = written([](TPropertyStream& s) {
        s.WriteInteger("i", 5, 0);
        s.WriteString("s", QString(300, u'x'), "");
        s.CreateDirectory("d");
        s.WriteBinary("b", "12345678", 8);
        s.CreateDirectory("e");
        s.WriteXYZ("p", 1, 2, 3);
        s.CloseDirectory();
        s.CloseDirectory();
        s.WriteDouble("x", 1);
    });
    // A fixed seed makes every run use the same 3000 mutations, so a failure can be repeated.
    QRandomGenerator rng(12345);
    for (int round = 0; round < 3000; ++round) {
        QByteArray b = good;
        const int edits = 1 + static_cast<int>(rng.bounded(3));
        // One to three random bytes are replaced, and about one round in four also cuts the data
        // at a random place.
        for (int e = 0; e < edits; ++e)
            b[static_cast<int>(rng.bounded(static_cast<quint32>(b.size())))] = static_cast<char>(rng.bounded(256));
        if (rng.bounded(4) == 0)
            b.truncate(static_cast<int>(rng.bounded(static_cast<quint32>(b.size()))));
        // Either of the two error types is a good result. An exception of another kind leaves the
        // test body, and GoogleTest reports it as a failure.
        try {
            auto r = reading(b);
            // A std::function, so that the lambda can call itself for nested directories. The
            // results of the reads are ignored; what counts is that they return or throw one of
            // the expected errors.
            std::function<void(int)> walk = [&](int depth) {
                TPropertyItemType type{};
                QString name;
                for (int i = 0; r->GetItem(i, type, name); ++i) {
                    r->GetItemSize(name);
                    r->ReadString(name, "");
                    r->ReadInteger(name, 0);
                    r->ReadDouble(name, 0);
                    // A directory that is listed may still fail to open, so the walk goes down and
                    // closes again only after a successful open.
                    if (type == TPropertyItemType::Directory && r->OpenDirectory(name)) {
                        walk(depth + 1);
                        r->CloseDirectory();
                    }
                }
            };
            walk(0);
        } catch (const EPropertyStream&) {
        } catch (const EStreamError&) {
        }
    }
}

// Reads and writes interleaved in one session: a size patched at a directory's close must be
// seen by a later read even when the bytes around it were read before the patch reached the
// byte stream.
TEST(PrpStrmsOldStructure, ReadsAfterPatchesSeeThePatchedBytes)
{
    auto memory = std::make_shared<TMemoryStream>();
    auto s = openOld(memory);
    s->WriteInteger("x", 1, 0);
    s->CreateDirectory("A");
    s->WriteInteger("y", 2, 0);
    // Reads from "A" while its size and count are not yet final, which brings the bytes around
    // them into whatever the reader keeps.
    EXPECT_EQ(s->ReadInteger("y", 0), 2);
    s->WriteInteger("z", 3, 0);
    // Closing writes the final size and count of "A". The reopening below has to see these and not
    // the bytes read earlier.
    ASSERT_TRUE(s->CloseDirectory());
    EXPECT_EQ(s->ReadInteger("x", 0), 1);
    ASSERT_TRUE(s->OpenDirectory("A"));
    EXPECT_EQ(s->ItemCount(), 2);
    EXPECT_EQ(s->ReadInteger("z", 0), 3);
}

// The format writes through: a stream dropped while an exception unwinds leaves what was written
// so far, with its directories' sizes patched, as direct writes to the byte stream would.
TEST(PrpStrmsOldStructure, DroppedDuringAnExceptionLeavesWhatWasWritten)
{
    auto memory = std::make_shared<TMemoryStream>();
    try {
        auto s = openOld(memory);
        s->CreateDirectory("d");
        s->WriteInteger("a", 5, 0);
        // The stream is destroyed while this exception unwinds, so its destructor does the
        // patching with no Close() before it.
        throw std::runtime_error("the caller failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_GT(memory->Size(), 0);
    memory->SetPosition(0);
    auto r = openOld(memory);
    ASSERT_TRUE(r->OpenDirectory("d"));
    EXPECT_EQ(r->ReadInteger("a", 0), 5);
}

// A memory stream of a class of its own: the format reads it through its window, as it reads a
// file, where a plain memory stream is read in place.
class OtherMemoryStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
};

// Random interleavings of writes, reads of what was written, and visits of closed directories in
// one writing session, checked against a model; then the whole tree read back after reopening.
// Long texts push the writer past its buffering so that patches land behind earlier reads. Both
// ways of reading take part.
TEST(PrpStrmsOldStructure, RandomSessionsMatchAModel)
{
    // The model keeps children through unique_ptr, so the addresses held in path stay valid while
    // more nodes are added.
    struct Node {
        std::map<QString, QString> values;
        std::map<QString, std::unique_ptr<Node>> children;
    };
    for (quint32 run = 0; run < 24; ++run) {
        // Runs 0 to 11 use seeds 1 to 12 in place, and runs 12 to 23 use the same seeds again
        // through the window. Each sequence of operations is thus tried both ways.
        const quint32 seed = run % 12 + 1;
        const bool inPlace = run < 12;
        SCOPED_TRACE(testing::Message() << seed << (inPlace ? " in place" : " through the window"));
        QRandomGenerator rng(seed);
        Node root;
        std::vector<Node*> path{&root};
        int counter = 0;
        auto text = [&] {
            // About one text in ten has 20000 to 59999 characters, which is what pushes the writer
            // past its buffer; the others stay below 300.
            const int n = rng.bounded(10) == 0 ? 20000 + static_cast<int>(rng.bounded(40000))
                                               : static_cast<int>(rng.bounded(300));
            return QString(n, QChar(u'a' + static_cast<char16_t>(rng.bounded(26))));
        };
        auto readBack = [&](TPropertyStream& s, const Node& node) {
            // About a third of the values is read each time, so the mix of reads and writes
            // differs from step to step. The default "?" is never a generated text, as those hold
            // only a to z.
            for (const auto& [name, value] : node.values) {
                if (rng.bounded(3) == 0) {
                    EXPECT_EQ(s.ReadString(name, QStringLiteral("?")), value) << name.toStdString();
                }
            }
        };
        const std::shared_ptr<TMemoryStream> memory =
            inPlace ? std::make_shared<TMemoryStream>() : std::make_shared<OtherMemoryStream>();
        {
            auto s = openOld(memory);
            for (int op = 0; op < 300; ++op) {
                Node& cur = *path.back();
                // Of eight outcomes three write a value, one opens a new directory, one closes the
                // current one, one reads back here, and the remaining two visit a closed child.
                switch (rng.bounded(8)) {
                case 0:
                case 1:
                case 2: {
                    const QString name = QStringLiteral("v%1").arg(counter++);
                    const QString value = text();
                    s->WriteString(name, value, QString());
                    cur.values[name] = value;
                    break;
                }
                case 3:
                    // Limits the open path to the root and four directories; otherwise the step
                    // does nothing.
                    if (path.size() < 5) {
                        const QString name = QStringLiteral("d%1").arg(counter++);
                        s->CreateDirectory(name);
                        path.push_back(cur.children.emplace(name, std::make_unique<Node>()).first->second.get());
                    }
                    break;
                case 4:
                    // The root itself is never closed, so there is always a directory to write
                    // into.
                    if (path.size() > 1) {
                        ASSERT_TRUE(s->CloseDirectory());
                        path.pop_back();
                    }
                    break;
                case 5: readBack(*s, cur); break;
                default:
                    // The path ends at the current node, so all children of this node are closed
                    // and can be opened for reading. Closing the child again returns to the
                    // directory being written.
                    if (!cur.children.empty()) {
                        auto it = cur.children.begin();
                        std::advance(it, rng.bounded(static_cast<quint32>(cur.children.size())));
                        ASSERT_TRUE(s->OpenDirectory(it->first));
                        EXPECT_EQ(s->ItemCount(),
                                  static_cast<int>(it->second->values.size() + it->second->children.size()));
                        readBack(*s, *it->second);
                        ASSERT_TRUE(s->CloseDirectory());
                    }
                    break;
                }
                if (::testing::Test::HasFatalFailure())
                    return;
            }
            s->Close();
        }
        memory->SetPosition(0);
        auto r = openOld(memory);
        // Unlike the samples during writing, this compares every value and the item count of every
        // directory, so an item lost or added anywhere shows up.
        std::function<void(const Node&)> verify = [&](const Node& node) {
            EXPECT_EQ(r->ItemCount(), static_cast<int>(node.values.size() + node.children.size()));
            for (const auto& [name, value] : node.values)
                EXPECT_EQ(r->ReadString(name, QStringLiteral("?")), value) << name.toStdString();
            for (const auto& [name, child] : node.children) {
                ASSERT_TRUE(r->OpenDirectory(name)) << name.toStdString();
                verify(*child);
                r->CloseDirectory();
            }
        };
        verify(root);
    }
}

// Values of up to 8 bytes are read from the directory's index, longer ones from the stream: each
// reads the same in the writing session, from a plain memory stream read in place, from one read
// through the window, and after a copy into another old-format stream.
TEST(PrpStrmsOldRead, SmallAndLargeValuesReadAlikeEveryWay)
{
    // The directory "d" is left open on purpose: the first round of reads happens while it is
    // still being written.
    const auto fill = [](TPropertyStream& s) {
        s.CreateDirectory("d");
        s.WriteInteger("i", -123456789, 0);
        s.WriteInt64("i64", -5'000'000'001LL, 0);
        s.WriteBoolean("yes", true, false);
        // Written with true as its default, since false with a default of false would leave no
        // item to read.
        s.WriteBoolean("no", false, true);
        s.WriteDouble("d", -0.1);
        s.WriteDateTime("t", 45000.25, 0);
        s.WriteIntegerXY("ixy", -3, 70000);
        s.WriteXY("xy", 1.5, -2.5);
        s.WriteGUID("g", kGuid);
        s.WriteString("s", "short", "");
    };
    struct Case {
        const char* read;
        std::function<std::string(TPropertyStream&)> value;
        std::string expected;
    };
    // Turns each result into text, so that one table can hold reads of different types. Doubles
    // are printed the same way on both sides.
    const auto text = [](auto v) { return testing::PrintToString(v); };
    // The 64-bit value read as an integer keeps its low 32 bits, -705032705. The last row reads a
    // word as a number and gets the default, 7.
    const Case cases[] = {
        {"integer", [&](auto& s) { return text(s.ReadInteger("i", 0)); }, "-123456789"},
        {"integer as int64", [&](auto& s) { return text(s.ReadInt64("i", 0)); }, "-123456789"},
        {"int64", [&](auto& s) { return text(s.ReadInt64("i64", 0)); }, "-5000000001"},
        {"int64 as integer", [&](auto& s) { return text(s.ReadInteger("i64", 0)); },
         text(static_cast<int32_t>(static_cast<uint32_t>(-5'000'000'001LL)))},
        {"true", [&](auto& s) { return text(s.ReadBoolean("yes", false)); }, "true"},
        {"false", [&](auto& s) { return text(s.ReadBoolean("no", true)); }, "false"},
        {"double", [&](auto& s) { return text(s.ReadDouble("d", 0)); }, text(-0.1)},
        {"double as date-time", [&](auto& s) { return text(s.ReadDateTime("d", 0)); }, text(-0.1)},
        {"date-time", [&](auto& s) { return text(s.ReadDateTime("t", 0)); }, text(45000.25)},
        {"integer pair",
         [&](auto& s) {
             int32_t x = 0, y = 0;
             return s.ReadIntegerXY("ixy", x, y) ? text(std::make_pair(x, y)) : "absent";
         },
         text(std::make_pair(-3, 70000))},
        {"point",
         [&](auto& s) {
             double x = 0, y = 0;
             return s.ReadXY("xy", x, y) ? text(std::make_pair(x, y)) : "absent";
         },
         text(std::make_pair(1.5, -2.5))},
        {"guid",
         [&](auto& s) {
             TGUID g;
             return s.ReadGUID("g", g) ? GUIDToString(g).toStdString() : "absent";
         },
         GUIDToString(kGuid).toStdString()},
        {"short text", [&](auto& s) { return s.ReadString("s", "").toStdString(); }, "short"},
        {"short text as integer", [&](auto& s) { return text(s.ReadInteger("s", 7)); }, "7"},
    };
    const auto readAll = [&](TPropertyStream& s, const char* way) {
        for (const auto& c : cases)
            EXPECT_EQ(c.value(s), c.expected) << way << ": " << c.read;
    };
    const auto check = [&](TPropertyStream& s, const char* way) {
        // A fatal check inside a lambda leaves only the lambda, so the other ways of reading are
        // still tried.
        ASSERT_TRUE(s.OpenDirectory("d")) << way;
        readAll(s, way);
        s.CloseDirectory();
    };

    auto memory = std::make_shared<TMemoryStream>();
    {
        auto s = openOld(memory);
        fill(*s);
        readAll(*s, "while writing");
        s->CloseDirectory();
        // The directory is closed but the session is not, so this reads bytes that the same stream
        // has just written and patched.
        check(*s, "reopened while writing");
        s->Close();
    }
    const QByteArray bytes = memory->Bytes();
    // The temporary stream lives until the whole statement ends, so the reference passed to check
    // stays valid.
    check(*reading(bytes), "in place");
    // Holds the same bytes, but its class is not TMemoryStream itself, which makes the format take
    // the path through its window.
    check(*openOld(std::make_shared<OtherMemoryStream>(bytes)), "through the window");
    auto copy = std::make_shared<TMemoryStream>();
    check(*copiedInto(*reading(bytes), TPropertyStreamOld::ClassInfo(), copy), "copied");
}

// A value equal to its default leaves no item; a date-time counts as equal within the tolerance.
TEST(PrpStrmsOldGolden, DefaultsWriteNothing)
{
    struct Case {
        const char* what;
        std::function<void(TPropertyStream&)> fill;
        bool writes;
    };
    // The date-time rows fix the tolerance between 1e-13, which counts as equal, and 1e-11, which
    // does not. A point has no default, so even a zero one is stored.
    const Case cases[] = {
        {"integer", [](auto& s) { s.WriteInteger("A", 5, 5); }, false},
        {"int64", [](auto& s) { s.WriteInt64("A", -1, -1); }, false},
        {"boolean", [](auto& s) { s.WriteBoolean("A", false, false); }, false},
        {"string", [](auto& s) { s.WriteString("A", "x", "x"); }, false},
        {"string differing in case", [](auto& s) { s.WriteString("A", "x", "X"); }, true},
        {"date-time within the tolerance", [](auto& s) { s.WriteDateTime("A", 1.0, 1.0 + 1e-13); }, false},
        {"date-time beyond it", [](auto& s) { s.WriteDateTime("A", 1.0, 1.0 + 1e-11); }, true},
        {"null guid", [](auto& s) { s.WriteGUID("A", TGUID{}); }, false},
        {"double def", [](auto& s) { s.WriteDoubleDef("A", 1.0, 1.0 + 1e-13); }, false},
        {"zero point", [](auto& s) { s.WriteXY("A", 0, 0); }, true},
    };
    // 38 bytes is the size of an empty stream, so anything longer means that an item was written.
    for (const auto& c : cases)
        EXPECT_EQ(written(c.fill).size() > 38, c.writes) << c.what;
}

// Files hold pictures as enhanced metafiles: such an item reads as a metafile, is listed as a
// picture, and its bytes reach every other format unchanged.
TEST(PrpStrmsOldRead, StoredMetafilePicturesCopyByteForByte)
{
    const QByteArray emf =
        fromHex("01 00 00 00 58 00 00 00 00 00 00 00 00 00 00 00 63 00 00 00 31 00 00 00 00 00 00 00 00 00 00 00 "
                "55 0A 00 00 2A 05 00 00 20 45 4D 46 00 00 01 00 6C 00 00 00 02 00 00 00 01 00 00 00 00 00 00 00 "
                "00 00 00 00 00 00 00 00 00 04 00 00 00 03 00 00 40 01 00 00 F0 00 00 00 "
                "0E 00 00 00 14 00 00 00 00 00 00 00 10 00 00 00 14 00 00 00");
    ASSERT_EQ(emf.size(), 108);
    // Type 08, then the name "emf", then a size that covers two integers (8 bytes) and the 108
    // bytes of data. The first integer, 100, comes back as Width().
    const QByteArray item = fromHex("08 03 65 6D 66") + le32(8 + 108) + le32(100) + le32(50) + emf;
    auto r = reading(golden(1, item));
    TPropertyItemType type{};
    QString name;
    ASSERT_TRUE(r->GetItem(0, type, name));
    EXPECT_EQ(type, TPropertyItemType::Picture);
    auto graphic = r->ReadGraphic("emf");
    ASSERT_TRUE(graphic);
    // The pointer looks into the object that graphic owns, so it must not be used after graphic is
    // gone.
    auto* metafile = dynamic_cast<TMetafile*>(graphic.get());
    ASSERT_TRUE(metafile);
    EXPECT_EQ(metafile->MetafileData(), emf);
    EXPECT_EQ(metafile->Width(), 100);

    // One source serves all three copies, which works because copiedInto rewinds it first.
    for (TPropertyStreamClass cls : allFormats()) {
        auto memory = std::make_shared<TMemoryStream>();
        auto back = copiedInto(*r, cls, memory);
        ASSERT_TRUE(back->GetItem(0, type, name)) << cls->ClassName;
        EXPECT_EQ(type, TPropertyItemType::Picture) << cls->ClassName;
        TMetafile read;
        ASSERT_TRUE(back->ReadPicture("emf", &read)) << cls->ClassName;
        EXPECT_EQ(read.MetafileData(), emf) << cls->ClassName;
        // Only a copy in the old format can hold the item byte for byte; for the others the test
        // compares the metafile data alone.
        if (cls == TPropertyStreamOld::ClassInfo())
            EXPECT_TRUE(memory->Bytes().contains(item)) << cls->ClassName;
    }
}
