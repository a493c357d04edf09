// The packed binary property-stream format: golden bytes built by hand from the layout, round
// trips of every item type, the table's edge cases, and damaged data.
#include "PrpStrmsBin.h"

#include "AnsiCodePage.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

using testsupport::fromHex;
using testsupport::hex;

namespace {

// Sixteen bytes, so whatever follows the magic starts at position 16. The positions stored inside
// the golden strings count from the first byte of the magic.
const QByteArray kMagicHex = "50 72 70 53 74 72 6D 4B 65 6C 76 6F 53 6F 66 74";

// afterMagic is hex text whose blanks only group the bytes, so a golden string can be laid out
// field by field.
QByteArray golden(const char* afterMagic) { return fromHex(kMagicHex + " " + afterMagic); }

// An empty memory stream is opened for writing. The class has to be named, since there is no magic
// yet to detect it by, and memory must outlive the returned stream, which writes into it.
std::unique_ptr<TPropertyStream> newBinary(TMemoryStream& memory)
{
    return OpenPropertyStreamOnStream(memory, QString(), false, TPropertyStreamBinary::ClassInfo());
}

// Writes through fill, closes, returns the bytes.
template <typename Fill>
QByteArray written(Fill fill)
{
    TMemoryStream memory;
    {
        // The inner block destroys the property stream before the bytes are taken, so nothing can
        // still be pending in it.
        auto stream = newBinary(memory);
        fill(*stream);
        stream->Close();
    }
    return memory.Bytes();
}

// The same call as in newBinary: what memory already holds decides, so over existing bytes the
// result reads them. Bytes without the magic make it throw EPropertyStream instead of starting a
// new stream.
std::unique_ptr<TPropertyStream> openBinary(TMemoryStream& memory)
{
    return OpenPropertyStreamOnStream(memory, QString(), false, TPropertyStreamBinary::ClassInfo());
}

// Gives the text of the Exception that action throws, or an empty string when it returns normally,
// so comparing with a non-empty message also proves that something was thrown. Exceptions of other
// types pass through and fail the test.
QString messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    return QString();
}

} // namespace

TEST(PrpStrmsBinPacking, GroupsOfSevenBitsMostSignificantFirst)
{
    struct Case {
        uint32_t value;
        const char* bytes;
    };
    // Mostly values on either side of a length boundary. A byte carries seven bits, and its high
    // bit is set when more bytes follow. 128 is binary 1 0000000, so its groups are 1 and 0,
    // giving 81 00; 16383 is two full groups, FF 7F.
    const Case cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "81 00"},
        {16383, "FF 7F"},
        {16384, "81 80 00"},
        {0x1FFFFF, "FF FF 7F"},
        {0x200000, "81 80 80 00"},
        {0x0FFFFFFF, "FF FF FF 7F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(PackPropertyCardinal(c.value)), hex(fromHex(c.bytes))) << c.value;
    // Four groups hold 28 bits, so 0x0FFFFFFF is the last value that fits, and the next one has to
    // throw.
    EXPECT_EQ(messageOf([] { PackPropertyCardinal(0x10000000); }),
              QStringLiteral("Слишком большое число для упаковки"));
}

// After the magic come a zero byte and, at 17, the root block: a four-byte data length, the data
// area (from 21), the packed item count, the packed length of the names text, that text, the
// offset width, one offset per name, the packed length of the values, and the values. In the
// integer case these read 0, nothing, 1, 1, A, width 1, offset 0, length 5, then type 05 and the
// number 5.
TEST(PrpStrmsBinGolden, WriterProducesTheLayout)
{
    struct Case {
        const char* what;
        std::function<void(TPropertyStream&)> fill;
        const char* bytes; // after the magic
    };
    // Numbers are little-endian and doubles are their eight IEEE bytes. -0.0 differs from 0.0 only
    // in the last byte, 80, so a lost sign of zero would show. The string case needs 1251 to be
    // the code page in force, where Я is DF. A binary item keeps only position and size among the
    // values, here 21 and 3, while its bytes lie in the data area.
    const Case cases[] = {
        {"empty stream", [](TPropertyStream&) {}, "00 00000000 00 00"},
        {"integer", [](TPropertyStream& s) { s.WriteInteger("A", 5, 0); }, "00 00000000 01 01 41 01 00 05 05 05000000"},
        {"double", [](TPropertyStream& s) { s.WriteDouble("d", 1.0); },
         "00 00000000 01 01 64 01 00 09 06 000000000000F03F"},
        {"string in cp1251", [](TPropertyStream& s) { s.WriteString("s", QStringLiteral("Яb"), QString()); },
         "00 00000000 01 01 73 01 00 04 07 02 DF 62"},
        {"boolean", [](TPropertyStream& s) { s.WriteBoolean("b", true, false); },
         "00 00000000 01 01 62 01 00 02 09 01"},
        {"date-time", [](TPropertyStream& s) { s.WriteDateTime("t", 2.5, 0); },
         "00 00000000 01 01 74 01 00 09 0A 0000000000000440"},
        {"int64", [](TPropertyStream& s) { s.WriteInt64("i", -2, 0); },
         "00 00000000 01 01 69 01 00 09 0B FEFFFFFFFFFFFFFF"},
        {"integer XY", [](TPropertyStream& s) { s.WriteIntegerXY("p", 1, -1); },
         "00 00000000 01 01 70 01 00 09 15 01000000 FFFFFFFF"},
        {"Id+XY", [](TPropertyStream& s) { s.WriteIdXY("q", 7, 0.0, -0.0); },
         "00 00000000 01 01 71 01 00 15 12 07000000 0000000000000000 0000000000000080"},
        {"XY", [](TPropertyStream& s) { s.WriteXY("q", 1.0, -2.0); },
         "00 00000000 01 01 71 01 00 11 0F 000000000000F03F 00000000000000C0"},
        {"XYZ", [](TPropertyStream& s) { s.WriteXYZ("q", 0.5, 0.0, 1.0); },
         "00 00000000 01 01 71 01 00 19 10 000000000000E03F 0000000000000000 000000000000F03F"},
        {"XYZM", [](TPropertyStream& s) { s.WriteXYZM("q", 0.0, 0.0, 0.0, -1.0); },
         "00 00000000 01 01 71 01 00 21 11 0000000000000000 0000000000000000 0000000000000000 "
         "000000000000F0BF"},
        {"Id+XYZ", [](TPropertyStream& s) { s.WriteIdXYZ("q", -1, 2.0, 0.0, 0.0); },
         "00 00000000 01 01 71 01 00 1D 13 FFFFFFFF 0000000000000040 0000000000000000 0000000000000000"},
        {"Id+XYZM", [](TPropertyStream& s) { s.WriteIdXYZM("q", 258, 0.0, 0.0, 0.0, 2.0); },
         "00 00000000 01 01 71 01 00 25 14 02010000 0000000000000000 0000000000000000 0000000000000000 "
         "0000000000000040"},
        {"binary in the data area", [](TPropertyStream& s) { s.WriteBinary("B", "\x01\x02\x03", 3); },
         "00 03000000 010203 01 01 42 01 00 09 04 15000000 03000000"},
        {"directory, then a string",
         [](TPropertyStream& s) {
             // Closing D puts its whole block, 4+1+1+1+1+1+1+5 = 15 bytes (0F), into the root's
             // data area at 21, so D's own value is type 03 and position 15 hex. The string
             // written afterwards has offset 5, right behind those five bytes.
             s.CreateDirectory("D");
             s.WriteInteger("x", 1, 0);
             s.CloseDirectory();
             s.WriteString("s", "ab", "");
         },
         "00 0F000000 00000000 01 01 78 01 00 05 05 01000000 "
         "02 03 44 2C 73 01 00 05 09 03 15000000 07 02 61 62"},
        {"names sorted ordinally, quoted when needed",
         [](TPropertyStream& s) {
             // Values stay in the order of writing, two bytes each, while the names are sorted;
             // the offsets tie the two orders together. A is written second but listed first,
             // hence the leading offset 2.
             s.WriteBoolean("a", true, false);
             s.WriteBoolean("A", true, false);
             s.WriteBoolean("a b", true, false);
             s.WriteBoolean("q\"", true, false);
         },
         // A,a,"a b","q""" ; offsets in name order: A=2, a=0, a b=4, q"=6
         "00 00000000 04 0F 41 2C 61 2C 22 61 20 62 22 2C 22 71 22 22 22 01 02 00 04 06 08 "
         "09 01 09 01 09 01 09 01"},
    };
    // Compared as hex text, so that a mismatch prints bytes that can be held against the layout.
    for (const auto& c : cases)
        EXPECT_EQ(hex(written(c.fill)), hex(golden(c.bytes))) << c.what;
}

// Reads the bytes of the directory case above without going through the writer, so a mistake made
// alike in both directions cannot hide.
TEST(PrpStrmsBinGolden, ReaderFindsTheValues)
{
    TMemoryStream memory(golden("00 0F000000 00000000 01 01 78 01 00 05 05 01000000 "
                                "02 03 44 2C 73 01 00 05 09 03 15000000 07 02 61 62"));
    // Detection gets an empty name and has only the content to go by; memory must still be usable
    // for the open that follows.
    EXPECT_EQ(FindPropertyStreamClassForStream(memory, QString()), TPropertyStreamBinary::ClassInfo());
    auto s = openBinary(memory);
    EXPECT_EQ(s->ItemCount(), 2);
    EXPECT_EQ(s->ReadString("s", "-"), QStringLiteral("ab"));
    ASSERT_TRUE(s->OpenDirectory("D"));
    EXPECT_EQ(s->ReadInteger("x", 0), 1);
    EXPECT_TRUE(s->CloseDirectory());
    // At the root there is nothing left to close, which is reported as false and not as an
    // exception.
    EXPECT_FALSE(s->CloseDirectory());
}

namespace {

// Leaves seventeen items at the root, the number checkAllTypes counts, so the two functions must
// be changed together. The values differ from the defaults that checkAllTypes passes when reading,
// so a lost item cannot pass for a stored one.
void fillAllTypes(TPropertyStream& s)
{
    s.WriteInteger("int", -7, 0);
    s.WriteInt64("i64", std::numeric_limits<int64_t>::min(), 0);
    s.WriteBoolean("bool", true, false);
    s.WriteString("str", QStringLiteral("Привет, мир"), QString());
    s.WriteDouble("dbl", -0.1);
    s.WriteDateTime("dt", 45000.25, 0);
    const uint8_t bytes[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    s.WriteBinary("bin", bytes, sizeof bytes);
    s.WriteGUID("guid", StringToGUID(QStringLiteral("{7770C003-170B-11D7-A13A-0050BF5A903A}")));
    s.WriteXY("xy", 1.5, -2.5);
    s.WriteXYZ("xyz", 1, 2, 3);
    s.WriteXYZM("xyzm", 1, 2, 3, 4);
    s.WriteIdXY("idxy", 9, 1, 2);
    s.WriteIdXYZ("idxyz", -9, 1, 2, 3);
    s.WriteIdXYZM("idxyzm", 10, 1, 2, 3, 4);
    s.WriteIntegerXY("ixy", -3, 4);
    s.CreateDirectory("dir");
    // A directory inside a directory, so that one block lies in the data area of another which
    // itself lies in the root's. Both are closed again before the picture, which therefore belongs
    // to the root.
    s.CreateDirectory("inner");
    s.WriteString("deep", "x", "");
    s.CloseDirectory();
    s.CloseDirectory();
    TBitmap bitmap;
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    bitmap.SetImage(image);
    s.WritePicture("pic", &bitmap);
}

// Expects s at the root and leaves it there, so it can run again on the same stream after a
// Rewind. An ASSERT that fails ends only this function, not the test that called it.
void checkAllTypes(TPropertyStream& s)
{
    EXPECT_EQ(s.ItemCount(), 17);
    EXPECT_EQ(s.ReadInteger("int", 0), -7);
    EXPECT_EQ(s.ReadInt64("i64", 0), std::numeric_limits<int64_t>::min());
    EXPECT_TRUE(s.ReadBoolean("bool", false));
    EXPECT_EQ(s.ReadString("str", QString()), QStringLiteral("Привет, мир"));
    // Exact comparison is right here: the eight bytes of the double are stored as they are, so
    // even -0.1, which binary cannot hold exactly, comes back equal.
    EXPECT_EQ(s.ReadDouble("dbl", 0), -0.1);
    EXPECT_EQ(s.ReadDateTime("dt", 0), 45000.25);
    uint8_t bytes[20] = {};
    EXPECT_TRUE(s.ReadBinary("bin", bytes, sizeof bytes));
    EXPECT_EQ(bytes[19], 20);
    TGUID guid;
    EXPECT_TRUE(s.ReadGUID("guid", guid));
    EXPECT_EQ(GUIDToString(guid), QStringLiteral("{7770C003-170B-11D7-A13A-0050BF5A903A}"));
    double x = 0, y = 0, z = 0, m = 0;
    int32_t id = 0, ix = 0, iy = 0;
    EXPECT_TRUE(s.ReadXY("xy", x, y));
    EXPECT_EQ(x, 1.5);
    EXPECT_EQ(y, -2.5);
    EXPECT_TRUE(s.ReadXYZ("xyz", x, y, z));
    EXPECT_EQ(z, 3);
    EXPECT_TRUE(s.ReadXYZM("xyzm", x, y, z, m));
    EXPECT_EQ(m, 4);
    EXPECT_TRUE(s.ReadIdXY("idxy", id, x, y));
    EXPECT_EQ(id, 9);
    EXPECT_TRUE(s.ReadIdXYZ("idxyz", id, x, y, z));
    EXPECT_EQ(id, -9);
    EXPECT_TRUE(s.ReadIdXYZM("idxyzm", id, x, y, z, m));
    EXPECT_EQ(id, 10);
    EXPECT_EQ(m, 4);
    EXPECT_TRUE(s.ReadIntegerXY("ixy", ix, iy));
    EXPECT_EQ(ix, -3);
    EXPECT_EQ(iy, 4);
    ASSERT_TRUE(s.OpenDirectory("dir"));
    ASSERT_TRUE(s.OpenDirectory("inner"));
    EXPECT_EQ(s.ReadString("deep", ""), QStringLiteral("x"));
    s.CloseDirectory();
    s.CloseDirectory();
    // Only the class and the size of the picture are compared, not its pixels.
    auto graphic = s.ReadGraphic("pic");
    ASSERT_TRUE(graphic);
    EXPECT_EQ(graphic->ClassName(), QStringLiteral("TBitmap"));
    EXPECT_EQ(graphic->Width(), 3);
    EXPECT_EQ(graphic->Height(), 2);
    // Reads of another type give the default.
    EXPECT_FALSE(s.ReadXY("xyz", x, y));
    // Numbers convert among themselves, as ConversionsBetweenNumberTypes shows, but not to a text
    // or a boolean.
    EXPECT_EQ(s.ReadString("int", QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_FALSE(s.ReadBoolean("int", false));
}

// Lists every directory and reads every item; what a reader of untrusted data does.
void walk(TPropertyStream& s, int depth = 0)
{
    for (int i = 0; i < s.ItemCount(); ++i) {
        TPropertyItemType type{};
        QString name;
        // An item that cannot be listed is skipped and the loop goes on. An exception from one of
        // the calls, by contrast, leaves the whole walk, even from an inner directory.
        if (!s.GetItem(i, type, name))
            continue;
        s.GetItemSize(name);
        // The depth limit keeps the recursion finite whatever the data claims. CloseDirectory runs
        // only after a successful open, or the stream's level would no longer match depth.
        if (type == TPropertyItemType::Directory && depth < 50 && s.OpenDirectory(name)) {
            walk(s, depth + 1);
            s.CloseDirectory();
        }
        // Each kind of read is tried whatever the item's type, so the mismatched ones run too. The
        // results do not matter, only that nothing worse than an Exception comes of it.
        s.ReadString(name, QString());
        s.ReadInteger(name, 0);
        s.ReadInt64(name, 0);
        s.ReadDouble(name, 0);
        std::vector<uint8_t> buffer(64);
        // The item's own size is passed only when it is 1 to 64, and 1 otherwise, so the call
        // never names more bytes than buffer holds.
        s.ReadBinary(name, buffer.data(),
                     s.GetItemSize(name) > 0 && s.GetItemSize(name) <= 64 ? s.GetItemSize(name) : 1);
        s.ReadGraphic(name);
    }
}

} // namespace

TEST(PrpStrmsBin, EveryItemTypeRoundTrips)
{
    const QByteArray bytes = written(fillAllTypes);
    TMemoryStream memory(bytes);
    auto s = OpenPropertyStreamOnStream(memory, QString()); // detected by its magic
    ASSERT_TRUE(s);
    checkAllTypes(*s);
    // Reading it again from the start, after Rewind, gives the same.
    s->Rewind();
    checkAllTypes(*s);
}

// There is no Close here: Rewind alone has to complete the writing and turn the same stream to
// reading.
TEST(PrpStrmsBin, RewindAfterWritingReadsWhatWasWritten)
{
    TMemoryStream memory;
    auto s = newBinary(memory);
    fillAllTypes(*s);
    s->Rewind();
    checkAllTypes(*s);
}

TEST(PrpStrmsBin, SecondItemOfTheSameNameIsStoredInBothModes)
{
    for (bool debug : {false, true}) {
        // The override applies beyond this stream, so it is set only while writing and lifted with
        // nullopt before the reading starts; other tests then run in the usual mode.
        SetPropertyStreamDebugModeOverride(debug);
        const QByteArray bytes = written([](TPropertyStream& s) {
            s.WriteInteger("n", 1, 0);
            s.WriteInteger("n", 2, 0);
        });
        SetPropertyStreamDebugModeOverride(std::nullopt);
        TMemoryStream memory(bytes);
        auto s = openBinary(memory);
        EXPECT_EQ(s->ItemCount(), 2) << debug;
        EXPECT_EQ(s->ReadInteger("n", 0), 1) << debug; // the first one written
    }
}

// Lookups guess the item stored after the last one found; whatever order the names are asked
// in, small or large table, each gives the first item of its name.
TEST(PrpStrmsBin, LookupsInAnyOrderFindTheFirstItemOfEachName)
{
    // Written: b, a, b (second), c, then d_0.. so that the larger table is hashed.
    auto fill = [](TPropertyStream& s, int extra) {
        // The values 1 to 4 tell the order of writing. The second b holds 3, which no lookup by
        // name may return, and the extra items start at 10, so no value occurs twice.
        s.WriteInteger("b", 1, 0);
        s.WriteInteger("a", 2, 0);
        s.WriteInteger("b", 3, 0);
        s.WriteInteger("c", 4, 0);
        for (int i = 0; i < extra; ++i)
            s.WriteInteger(QStringLiteral("d_%1").arg(i), 10 + i, 0);
    };
    struct Case {
        const char* what;
        std::vector<const char*> names;
        std::vector<int> values;
    };
    // A missing name expects the default, 0. In the second case a is found first and the item
    // written after it is the second b; a guess accepted without regard to the earlier b would
    // answer 3 instead of 1.
    const Case cases[] = {
        {"written order", {"b", "a", "b", "c"}, {1, 2, 1, 4}},
        {"the duplicate follows a", {"a", "b", "c", "a", "b"}, {2, 1, 4, 2, 1}},
        {"reversed", {"c", "b", "a", "b"}, {4, 1, 2, 1}},
        {"missing between", {"b", "x", "a", "b", "y", "c"}, {1, 0, 2, 1, 0, 4}},
    };
    for (int extra : {0, 40}) {
        for (const Case& c : cases) {
            // Each case gets a new stream, so that no guess carries over from the case before.
            TMemoryStream memory(written([&](TPropertyStream& s) { fill(s, extra); }));
            auto s = openBinary(memory);
            // Enough lookups first to hash the larger table.
            for (int round = 0; round < 3; ++round) {
                for (size_t i = 0; i < c.names.size(); ++i)
                    EXPECT_EQ(s->ReadInteger(c.names[i], 0), c.values[i]) << c.what << " " << extra << " " << i;
                // 7 and 40 share no factor, so (i * 7) % 40 visits all forty names once while
                // jumping about: 0, 7, 14, 21, 28, 35, 2. With extra at 0 the body does not run,
                // so there is no division by zero.
                for (int i = 0; i < extra; ++i)
                    EXPECT_EQ(s->ReadInteger(QStringLiteral("d_%1").arg((i * 7) % extra), 0), 10 + (i * 7) % extra);
            }
        }
    }
}

TEST(PrpStrmsBin, OffsetWidthFollowsTheLargestOffset)
{
    struct Case {
        int items; // each 17 bytes of value: type byte, packed length 15, 15 bytes
        int width;
    };
    // The largest offset is 17 * (items - 1). Sixteen items give 255, the most one byte holds, and
    // seventeen give 272. 3856 items give 65535, the most two bytes hold, and 3857 give 65552,
    // which takes four bytes, because a width of three does not exist.
    for (const Case c : {Case{16, 1}, Case{17, 2}, Case{3856, 2}, Case{3857, 4}}) {
        const QByteArray bytes = written([&](TPropertyStream& s) {
            for (int i = 0; i < c.items; ++i)
                s.WriteString(QStringLiteral("n%1").arg(i, 5, 10, QLatin1Char('0')), QString(15, u'v'), QString());
        });
        // magic, packed 0, data length, packed N, packed B, names, then W.
        const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.constData()) + 21;
        // Unpacks by hand, apart from the library's own code, and moves p past the number. A clear
        // high bit ends it: 3856 is stored as 9E 10 and gives 30 * 128 + 16.
        const auto packed = [&p] {
            uint32_t v = 0;
            for (;;) {
                const uint8_t b = *p++;
                v = (v << 7) | (b & 0x7F);
                if (!(b & 0x80))
                    return v;
            }
        };
        // p advances with each call, so the count has to be taken before the names length. Once
        // the names text is skipped, p stands on the width byte.
        EXPECT_EQ(packed(), static_cast<uint32_t>(c.items));
        const uint32_t namesLength = packed();
        p += namesLength;
        EXPECT_EQ(*p, c.width) << c.items;
        TMemoryStream memory(bytes);
        auto s = openBinary(memory);
        // The last item has the largest offset, the one that too small a width would spoil.
        EXPECT_EQ(s->ReadString(QStringLiteral("n%1").arg(c.items - 1, 5, 10, QLatin1Char('0')), QString()),
                  QString(15, u'v'));
    }
}

TEST(PrpStrmsBin, NamesKeepCaseAndBlanks)
{
    const QByteArray bytes = written([](TPropertyStream& s) {
        s.WriteInteger("a", 1, 0);
        s.WriteInteger("A", 2, 0);
        s.WriteInteger(" with blank, comma and \"quote\" ", 3, 0);
    });
    TMemoryStream memory(bytes);
    auto s = openBinary(memory);
    TPropertyItemType type{};
    QString name;
    // Listing follows the sorted table, not the writing: a blank (20) comes before A (41), and A
    // before a (61).
    ASSERT_TRUE(s->GetItem(0, type, name));
    EXPECT_EQ(name, QStringLiteral(" with blank, comma and \"quote\" "));
    EXPECT_EQ(type, TPropertyItemType::Integer);
    ASSERT_TRUE(s->GetItem(1, type, name));
    EXPECT_EQ(name, QStringLiteral("A"));
    ASSERT_TRUE(s->GetItem(2, type, name));
    EXPECT_EQ(name, QStringLiteral("a"));
    // An index past either end gives false, which is what ends the listing loops of the other
    // tests.
    EXPECT_FALSE(s->GetItem(3, type, name));
    EXPECT_FALSE(s->GetItem(-1, type, name));
    EXPECT_EQ(s->ReadInteger(" with blank, comma and \"quote\" ", 0), 3);
    EXPECT_EQ(s->ReadInteger("A", 0), 2);
}

// The code page in force for one scope.
class CodePageScope {
public:
    // previous_ is initialised before the body runs, so it holds the page in force before the
    // change. Nested scopes must end in reverse order, which local variables do by themselves.
    explicit CodePageScope(int codePage) : previous_(AnsiCodePage()) { SetAnsiCodePage(codePage); }
    ~CodePageScope() { SetAnsiCodePage(previous_); }
    // A copy would restore the old page a second time, at some other moment.
    CodePageScope(const CodePageScope&) = delete;
    CodePageScope& operator=(const CodePageScope&) = delete;

private:
    int previous_;
};

// Consecutive directories whose names are the same as the last one's, or nearly: each keeps its
// own names, order and values, written and read back in one stream, also when the code page
// changes between two directories of the same names.
TEST(PrpStrmsBin, DirectoriesOfLikeNamesEachKeepTheirOwnItems)
{
    struct Dir {
        std::vector<const char*> names; // UTF-8
        int codePage;
    };
    const Dir dirs[] = {
        {{"b", "a", "c"}, 1251}, {{"b", "a", "c"}, 1251}, // the same names again (other string objects)
        {{"a", "c", "b"}, 1251},                          // the same names in another order
        {{"a", "c", "d"}, 1251},                          // one name differs, same length
        {{"a", "c"}, 1251},                               // fewer
        {{"a", "c", "c"}, 1251},                          // a name twice
        {{"€", "a"}, 1251},                               // the last byte is 0x88 in this code page
        {{"€", "a"}, 1251},      {{"€", "a"}, 1252},      // and 0x80 in that one
        {{"€", "a"}, 1252},
    };
    TMemoryStream memory;
    {
        auto s = newBinary(memory);
        // Runs on through all the directories, so each item in the stream has a value of its own,
        // and a directory served with its neighbour's values would be noticed.
        int value = 1;
        for (size_t d = 0; d < std::size(dirs); ++d) {
            // Stays in force until after CloseDirectory, so the names are encoded in this
            // directory's page whether that happens when an item is written or when the directory
            // is closed.
            CodePageScope codePage(dirs[d].codePage);
            s->CreateDirectory(QStringLiteral("D%1").arg(d));
            for (const char* name : dirs[d].names)
                s->WriteInteger(QString::fromUtf8(name), value++, 0);
            s->CloseDirectory();
        }
        s->Close();
    }
    // Read in either code page, or in each by turns: the names stored as 0x88 or 0x80 read as
    // that byte's character in the code page of the moment.
    for (int pass = 0; pass < 3; ++pass) {
        auto s = openBinary(memory);
        int value = 1;
        for (size_t d = 0; d < std::size(dirs); ++d) {
            // Pass 0 reads in 1251, pass 1 in 1252, and pass 2 takes 1251 for even directories and
            // 1252 for odd ones. In pass 2 the first name of directories 6 to 9 reads as €, ˆ, Ђ
            // and €, so equal stored bytes do not mean equal names.
            const int readPage = pass == 0 ? 1251 : pass == 1 ? 1252 : d % 2 ? 1252 : 1251;
            CodePageScope codePage(readPage);
            // What "€" written in a code page reads as in the one of the moment.
            const auto euro = [&](int writtenPage) {
                // € is byte 88 in 1251 and 80 in 1252. Read in the other page, 88 is ˆ and 80 is
                // Ђ.
                return writtenPage == readPage ? QStringLiteral("€")
                       : writtenPage == 1251   ? QStringLiteral("ˆ")
                                               : QStringLiteral("Ђ");
            };
            SCOPED_TRACE(testing::Message() << "directory " << d << ", read in " << readPage);
            ASSERT_TRUE(s->OpenDirectory(QStringLiteral("D%1").arg(d)));
            std::map<QString, int> expected; // the first of equal names
            for (const char* utf8 : dirs[d].names) {
                QString name = QString::fromUtf8(utf8);
                if (name == QStringLiteral("€"))
                    name = euro(dirs[d].codePage);
                // emplace keeps the first value of a name, but value is counted up even when
                // nothing is inserted, which keeps it in step with the writing loop. Directory 5
                // has a, c, c with 15, 16 and 17, so c must read 16.
                expected.emplace(name, value++);
            }
            EXPECT_EQ(s->ItemCount(), static_cast<int>(dirs[d].names.size()));
            QStringList listed;
            TPropertyItemType type{};
            QString name;
            for (int i = 0; s->GetItem(i, type, name); ++i)
                listed << name;
            QStringList sorted;
            for (const char* utf8 : dirs[d].names)
                sorted << QString::fromUtf8(utf8);
            for (QString& n : sorted) {
                if (n == QStringLiteral("€"))
                    n = euro(dirs[d].codePage);
            }
            // The table was sorted when it was written, perhaps under another code page. The order
            // still agrees with this one, because €, ˆ and Ђ all come after a.
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(listed, sorted);
            for (const auto& [n, v] : expected)
                EXPECT_EQ(s->ReadInteger(n, 0), v) << n.toStdString();
            s->CloseDirectory();
        }
    }
}

// A text is stored in the code page exactly when every character reads back as itself, else as
// a wide string; either way it reads back whole.
TEST(PrpStrmsBin, TextsTakeTheCodePageOnlyWhenTheyReadBack)
{
    // Which form is right depends on the page: "café" fits 1252 only, "Объект номер 7" fits 1251
    // only, the Japanese text fits neither, and a lone surrogate has no byte in either. A real
    // question mark must stay a plain string, although it is also a common substitute for
    // characters that cannot be encoded.
    const QString texts[] = {
        QString(),
        QStringLiteral("plain ASCII, with ~ and \x7F"),
        QStringLiteral("Объект номер 7"),
        QStringLiteral("café"),
        QStringLiteral("€ and „quotes“"),
        QStringLiteral("日本"),
        QStringLiteral("Объект é"),
        QString(QChar(0x0098)), // a byte the first code page leaves undefined
        QString(QChar(0x00A0)) + QStringLiteral("nbsp"),
        QStringLiteral("lone ") + QChar(0xD800),
        QStringLiteral("?"),
    };
    for (int codePage : {1251, 1252}) {
        CodePageScope scope(codePage);
        const QByteArray bytes = written([&](TPropertyStream& s) {
            // The default "-" equals none of the texts, so the empty text can be told from an item
            // that is missing.
            for (size_t i = 0; i < std::size(texts); ++i)
                s.WriteString(QStringLiteral("t%1").arg(i), texts[i], QStringLiteral("-"));
        });
        TMemoryStream memory(bytes);
        auto s = openBinary(memory);
        for (size_t i = 0; i < std::size(texts); ++i) {
            const QString name = QStringLiteral("t%1").arg(i);
            SCOPED_TRACE(testing::Message() << codePage << " " << name.toStdString());
            // The expected type comes from converting there and back in the page in force, so one
            // list of texts serves both pages.
            const bool inCodePage = FromAnsi(ToAnsi(texts[i])) == texts[i];
            int index = 0;
            TPropertyItemType type{};
            QString listed;
            // GetItem goes by position in the sorted table, which is not i: the names run t0, t1,
            // t10, t2. The search is needed because the stored type is taken from the listing.
            while (s->GetItem(index, type, listed) && listed != name)
                ++index;
            ASSERT_EQ(listed, name);
            EXPECT_EQ(type, inCodePage ? TPropertyItemType::String : TPropertyItemType::WideString);
            EXPECT_EQ(s->ReadString(name, QStringLiteral("-")), texts[i]);
            if (inCodePage) {
                // The stored bytes are the code page's: the packed length, then one byte each.
                const QByteArray ansi = ToAnsi(texts[i]);
                // One byte is enough for the packed length, as each text is shorter than 128
                // characters. The search covers the whole stream, so it shows that the bytes are
                // present, not where they lie.
                EXPECT_NE(bytes.indexOf(QByteArray(1, static_cast<char>(texts[i].size())) + ansi), -1);
            }
        }
    }
}

// Names are listed as strings of the caller's own, which outlive the stream; quoted names read
// back unescaped.
TEST(PrpStrmsBin, ListedNamesOutliveTheStream)
{
    const QStringList names = {QStringLiteral("plain"), QStringLiteral("a\"b"), QStringLiteral(" lead"),
                               QStringLiteral("x,y"),   QStringLiteral("\"\""), QStringLiteral("tail ")};
    QStringList listed;
    {
        // Held by pointer inside the block, so the bytes are freed at its end, after s, which is
        // declared later and goes first. A listed name that still pointed into either would be
        // left dangling.
        auto memory = std::make_unique<TMemoryStream>(written([&](TPropertyStream& s) {
            for (int i = 0; i < names.size(); ++i)
                s.WriteInteger(names[i], i + 1, 0);
        }));
        auto s = openBinary(*memory);
        for (int i = 0; i < names.size(); ++i)
            EXPECT_EQ(s->ReadInteger(names[i], 0), i + 1) << names[i].toStdString();
        TPropertyItemType type{};
        QString name;
        for (int i = 0; s->GetItem(i, type, name); ++i)
            listed << name;
    }
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end());
    // Copied by code the address checks see (the library's own comparisons are not checked).
    const auto units = [](const QStringList& list) {
        std::vector<std::u16string> out;
        for (const QString& n : list)
            out.emplace_back(reinterpret_cast<const char16_t*>(n.constData()), static_cast<size_t>(n.size()));
        return out;
    };
    EXPECT_EQ(units(listed), units(sorted));
}

// Stored names may be empty (a quoted empty name), twice even, in a table large enough to be
// hashed: lookups of the other names still find them, and the empty ones are listed.
TEST(PrpStrmsBin, EmptyStoredNamesInAHashedTable)
{
    // yy and zz sort after n00 to n29, so they stand at the end of the names text, where they can
    // be found and replaced together.
    QByteArray bytes = written([](TPropertyStream& s) {
        for (int i = 0; i < 30; ++i)
            s.WriteInteger(QStringLiteral("n%1").arg(i, 2, 10, QLatin1Char('0')), i + 1, 0);
        s.WriteInteger("yy", 100, 0);
        s.WriteInteger("zz", 200, 0);
    });
    // The same length in the names text: two names become "".
    const qsizetype y = bytes.indexOf(",yy,zz");
    ASSERT_NE(y, -1);
    // Six characters replace six, so the stored names length and the offsets stay valid and the
    // item count still matches.
    bytes.replace(y, 6, QByteArray(",\"\",\"\""));
    TMemoryStream memory(bytes);
    auto s = openBinary(memory);
    EXPECT_EQ(s->ItemCount(), 32);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ(s->ReadInteger(QStringLiteral("n%1").arg((i * 7) % 30, 2, 10, QLatin1Char('0')), 0),
                      (i * 7) % 30 + 1);
        // The empty name counts as absent even though two items carry it, and yy is gone because
        // its name was overwritten.
        EXPECT_FALSE(s->ItemExists(QString()));
        EXPECT_FALSE(s->ItemExists("yy"));
    }
    TPropertyItemType type{};
    QString name;
    int empty = 0;
    for (int i = 0; s->GetItem(i, type, name); ++i)
        empty += name.isEmpty() ? 1 : 0;
    EXPECT_EQ(empty, 2);
}

TEST(PrpStrmsBin, ConversionsBetweenNumberTypes)
{
    const QByteArray bytes = written([](TPropertyStream& s) {
        s.WriteInteger("minus1", -1, 0);
        s.WriteInt64("big", 0x1'0000'0005LL, 0);
        s.WriteDouble("half", 2.5);
        s.WriteDouble("threehalves", 3.5);
        s.WriteDouble("huge", 1e20);
        s.WriteDouble("nan", std::numeric_limits<double>::quiet_NaN());
    });
    TMemoryStream memory(bytes);
    auto s = openBinary(memory);
    struct Case {
        const char* name;
        int32_t asInteger;
        int64_t asInt64;
    };
    // An Int64 read as an integer keeps its low 32 bits, so 0x100000005 gives 5. Halves round to
    // the even neighbour: 2.5 gives 2 and 3.5 gives 4. 1e20 is beyond 64 bits and NaN is no
    // number, so both give the default, 77.
    const Case cases[] = {
        {"minus1", -1, -1}, // sign-extended, not 4294967295
        {"big", 5, 0x1'0000'0005LL}, {"half", 2, 2}, {"threehalves", 4, 4}, {"huge", 77, 77}, {"nan", 77, 77},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s->ReadInteger(c.name, 77), c.asInteger) << c.name;
        EXPECT_EQ(s->ReadInt64(c.name, 77), c.asInt64) << c.name;
    }
    // 4294967296 + 5, far below 2^53, so the double holds it exactly.
    EXPECT_EQ(s->ReadDouble("big", 0), 4294967301.0);
    EXPECT_EQ(s->ReadDouble("minus1", 0), -1.0);
}

TEST(PrpStrmsBin, BinaryItemsAndSizes)
{
    const uint8_t sixteen[16] = {};
    TBitmap bitmap;
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::blue);
    bitmap.SetImage(image);
    // The bitmap is saved on its own to learn how many bytes it takes; the picture item has to
    // report the same size.
    TMemoryStream bmp;
    bitmap.SaveToStream(bmp);
    const QByteArray bytes = written([&](TPropertyStream& s) {
        s.WriteBinary("empty", sixteen, 0);
        s.WriteBinary("b16", sixteen, 16);
        s.WriteString("s", "abc", "");
        s.WritePicture("pic", &bitmap);
        s.CreateDirectory("d");
        EXPECT_EQ(s.GetItemSize("anything"), 0); // a directory being written
        s.WriteInteger("one", 1, 0);
        s.WriteInteger("two", 2, 0);
        s.CloseDirectory();
    });
    TMemoryStream memory(bytes);
    auto s = openBinary(memory);
    // Writing a binary of size zero stores no item at all.
    EXPECT_FALSE(s->ItemExists("empty"));
    uint8_t eight[8];
    // The size asked for must equal the stored one: sixteen bytes are not cut down to the eight
    // that would fit.
    EXPECT_FALSE(s->ReadBinary("b16", eight, 8));
    struct Case {
        const char* name;
        int32_t size;
    };
    // What the size means depends on the type: stored bytes for a binary or a picture, the length
    // of the text for a string, the number of items for a directory, and 0 for a missing name.
    for (const Case c : {Case{"b16", 16}, Case{"s", 3}, Case{"pic", static_cast<int32_t>(bmp.Size())}, Case{"d", 2},
                         Case{"missing", 0}})
        EXPECT_EQ(s->GetItemSize(c.name), c.size) << c.name;
}

TEST(PrpStrmsBin, RectanglesAndPointsUseTheBaseLayouts)
{
    const QByteArray bytes = written([](TPropertyStream& s) {
        s.WriteRect("r", TRect{1, 2, 3, 4});
        s.WriteModelRect("mr", TModelRect{1.5, 2.5, 3.5, 4.5});
        s.WritePointTriple("t", TParallelogram{TPoint{1, 2}, TPoint{3, 4}, TPoint{5, 6}});
        s.WriteModelPointTriple("mt", NullDoubleParallelogram);
        s.WritePoint("p", TPoint{7, 8});
        s.WriteModelPoint("mp", TModelPoint{0.5, 0.25});
        s.WriteXYM("xym", 1, 2, 3);
    });
    TMemoryStream memory(bytes);
    auto s = openBinary(memory);
    // The coordinates lie side by side without padding: four of four bytes make 16, four doubles
    // 32, three integer points 24 and three points of doubles 48.
    EXPECT_EQ(s->GetItemSize("r"), 16);
    EXPECT_EQ(s->GetItemSize("mr"), 32);
    EXPECT_EQ(s->GetItemSize("t"), 24);
    EXPECT_EQ(s->GetItemSize("mt"), 48);
    TRect r;
    s->ReadRect("r", r);
    EXPECT_EQ(r, (TRect{1, 2, 3, 4}));
    // A missing item resets the variable and does not leave the 1, 2, 3, 4 of the read before.
    s->ReadRect("missing", r);
    EXPECT_EQ(r, TRect{});
    TModelRect mr;
    s->ReadModelRect("mr", mr);
    EXPECT_EQ(mr, (TModelRect{1.5, 2.5, 3.5, 4.5}));
    TParallelogram t;
    s->ReadPointTriple("t", t);
    EXPECT_EQ(t[2], (TPoint{5, 6}));
    TDoubleParallelogram mt;
    s->ReadModelPointTriple("mt", mt);
    EXPECT_EQ(mt, NullDoubleParallelogram);
    TPoint p;
    s->ReadPoint("p", p);
    EXPECT_EQ(p, (TPoint{7, 8}));
    TModelPoint mp;
    s->ReadModelPoint("mp", mp);
    EXPECT_EQ(mp, (TModelPoint{0.5, 0.25}));
    double x, y, m;
    EXPECT_TRUE(s->ReadXYM("xym", x, y, m));
    EXPECT_EQ(m, 3);
}

TEST(PrpStrmsBin, WritesIntoDataBeingReadAreRefused)
{
    const QByteArray bytes = written([](TPropertyStream& s) {
        s.CreateDirectory("d");
        s.CloseDirectory();
    });
    TMemoryStream memory(bytes);
    auto s = openBinary(memory);
    const QString mode = QStringLiteral("Недопустимый режим работы с PropertyStream");
    EXPECT_EQ(messageOf([&] { s->CreateDirectory("x"); }), mode);
    EXPECT_EQ(messageOf([&] { s->WriteInteger("x", 1, 0); }), mode);
    EXPECT_EQ(messageOf([&] { s->WriteBinary("x", "ab", 2); }), mode);
    ASSERT_TRUE(s->OpenDirectory("d"));
    EXPECT_EQ(messageOf([&] { s->WriteDouble("x", 1); }), mode);
    // The refused calls, at the root and inside a directory, must leave no trace in the bytes
    // being read.
    EXPECT_EQ(memory.Bytes(), bytes);
}

TEST(PrpStrmsBin, ClearKeepsTheMagicAndDropsTheContent)
{
    TMemoryStream memory;
    {
        // There is no Close here: leaving the block destroys the stream, which has to complete the
        // writing. Clear comes between the two items, so the table must look as if a had never
        // been written.
        auto s = newBinary(memory);
        s->WriteInteger("a", 1, 0);
        s->Clear();
        s->WriteInteger("b", 2, 0);
    }
    EXPECT_EQ(hex(memory.Bytes()), hex(golden("00 00000000 01 01 62 01 00 05 05 02000000")));
}

TEST(PrpStrmsBin, ForeignDataIsRefusedNotOverwritten)
{
    // Neither empty nor starting with the magic, so the data can be taken neither for a new stream
    // nor for a stored one.
    TMemoryStream memory(QByteArray("some other data"));
    EXPECT_THROW(openBinary(memory), EPropertyStream);
    EXPECT_EQ(memory.Bytes(), QByteArray("some other data"));
    EXPECT_FALSE(TPropertyStreamBinary::CanOpenStream(memory, QString()));
    // The first twelve of the sixteen magic bytes: a matching beginning is not enough, and the
    // check has to cope with a stream shorter than the magic.
    TMemoryStream shortMagic(QByteArray("PrpStrmKelvo"));
    EXPECT_FALSE(TPropertyStreamBinary::CanOpenStream(shortMagic, QString()));
}

TEST(PrpStrmsBin, NestingIsBounded)
{
    TMemoryStream memory;
    auto s = newBinary(memory);
    // The loop goes past the limit, so one of the CreateDirectory calls throws; the levels made
    // before it stay open.
    EXPECT_THROW(
        {
            for (int i = 0; i < MaxPropertyStreamDepth + 5; ++i)
                s->CreateDirectory("d");
        },
        EPropertyStream);
    // Called with all those directories still open. Close has to complete each of them, or the
    // reader below could not go down to the last one.
    s->Close();
    memory.SetPosition(0);
    auto r = openBinary(memory);
    int depth = 0;
    // All levels bear the same name, so opening "d" again and again goes one level down each time,
    // until the innermost directory, which has no "d".
    while (r->OpenDirectory("d"))
        ++depth;
    EXPECT_EQ(depth, MaxPropertyStreamDepth);
}

TEST(PrpStrmsBinDamaged, DirectoryPointingBackIsRejected)
{
    struct Case {
        const char* what;
        const char* bytes;
    };
    // The root table itself is sound, so the stream opens and the damage shows only when D is
    // opened. The data area starts at 21: with length 0, position 21 (15 hex) is already outside
    // it. In the last case the child claims 0xFFFFFF bytes inside a parent area of 15.
    const Case cases[] = {
        // "D" points at the root block itself (17).
        {"cycle to the root", "00 00000000 01 01 44 01 00 05 03 11000000"},
        // "D" points into its own table region past the data area.
        {"outside the data area", "00 00000000 01 01 44 01 00 05 03 15000000"},
        // A sub-directory claiming a data length beyond its parent.
        {"child longer than parent", "00 0F000000 FFFFFF00 01 01 78 01 00 05 05 01000000 "
                                     "01 01 44 01 00 05 03 15000000"},
    };
    for (const auto& c : cases) {
        TMemoryStream memory(golden(c.bytes));
        auto s = openBinary(memory);
        EXPECT_THROW(s->OpenDirectory("D"), EPropertyStream) << c.what;
        // A failed open must not move the stream into the directory it could not read.
        EXPECT_EQ(s->ItemCount(), 1) << c.what; // still at the root
    }
}

TEST(PrpStrmsBinDamaged, DamagedTablesAreRejected)
{
    struct Case {
        const char* what;
        const char* bytes;
    };
    // These break the root table and are found on opening, before an item is asked for. A names
    // length of 7F claims 127 bytes where one is left, the count 2 stands against the single name
    // A, offset 9 lies beyond five bytes of values, and a packed number may not run to five bytes.
    const Case cases[] = {
        {"data length past the end", "00 FF000000 00 00"},
        {"negative data length", "00 FFFFFFFF 00 00"},
        {"names past the end", "00 00000000 01 7F 41"},
        {"count differs from the names", "00 00000000 02 01 41 01 00 05 05 05000000"},
        {"offset width 3", "00 00000000 01 01 41 03 000000 05 05 05000000"},
        {"offset past the values", "00 00000000 01 01 41 01 09 05 05 05000000"},
        {"values past the end", "00 00000000 01 01 41 01 00 7F 05"},
        {"packed value of five bytes", "00 00000000 81 81 81 81 01"},
        {"count without names", "00 00000000 05 00"},
    };
    for (const auto& c : cases) {
        TMemoryStream memory(golden(c.bytes));
        EXPECT_THROW(openBinary(memory), Exception) << c.what;
    }
    // A value cut short inside the values blob.
    TMemoryStream cut(golden("00 00000000 01 01 41 01 00 03 05 0500"));
    // Opening succeeds, because the table is consistent and its three bytes of values are all
    // there. Type 05 needs four bytes after it and has two, which shows only when the value is
    // read.
    auto s = openBinary(cut);
    EXPECT_THROW(s->ReadInteger("A", 0), EPropertyStream);
    TMemoryStream longString(golden("00 00000000 01 01 41 01 00 03 07 7F 61"));
    // The text claims 7F, that is 127, bytes, with a single one left in the values.
    auto t = openBinary(longString);
    EXPECT_THROW(t->ReadString("A", QString()), EPropertyStream);
}

TEST(PrpStrmsBinDamaged, EveryTruncationAndByteFlipFailsCleanly)
{
    const QByteArray good = written(fillAllTypes);
    const auto tryAll = [](const QByteArray& bytes) {
        // Only Exception counts as a proper refusal. An exception of another type escapes and
        // fails the test, and reading without an error is accepted too, since some changes still
        // leave valid data.
        try {
            TMemoryStream memory(bytes);
            auto s = OpenPropertyStreamOnStream(memory, QString(), false, TPropertyStreamBinary::ClassInfo());
            walk(*s);
        } catch (const Exception&) {
        }
    };
    // From the empty stream, which opens as a new one, up to the stream that lacks only its last
    // byte.
    for (qsizetype n = 0; n < good.size(); ++n)
        tryAll(good.left(n));
    // Starts behind the sixteen magic bytes, since a change there would just be refused on opening
    // and never reach the tables.
    for (qsizetype i = 16; i < good.size(); ++i) {
        // 01 changes a number by one, 80 flips the continuation bit of a packed number or the sign
        // in the top byte of a fixed one, and FF inverts the whole byte.
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            QByteArray bad = good;
            bad[i] = static_cast<char>(bad[i] ^ flip);
            tryAll(bad);
        }
    }
}

TEST(PrpStrmsBinDamaged, SizesBeyondTheDataAreaAreNotTrusted)
{
    // "B" claims 0x7FFFFFFF bytes at position 21 of an empty data area.
    TMemoryStream memory(golden("00 00000000 01 01 42 01 00 09 04 15000000 FFFFFF7F"));
    auto s = openBinary(memory);
    // Opening does not look at the sizes kept among the values; asking for the size does, and
    // throws because the data area is empty.
    EXPECT_THROW(s->GetItemSize("B"), EPropertyStream);
    char byte;
    // One byte is asked for where the item claims far more, and the answer is false, not an
    // exception.
    EXPECT_FALSE(s->ReadBinary("B", &byte, 1));
    auto dest = CreateMemoryPropertyStream(QString(), TPropertyStreamBinary::ClassInfo());
    // The copy meets the same bad size and has to pass the exception on to the caller; dropping
    // the item silently would make a damaged source look complete.
    EXPECT_THROW(CopyPropertyStream(*s, dest.get(), true), EPropertyStream);
}
