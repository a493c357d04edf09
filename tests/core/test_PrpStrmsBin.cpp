// The packed binary property-stream format: golden bytes built by hand from the layout, round
// trips of every item type, the table's edge cases, and damaged data.
#include "PrpStrmsBin.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using testsupport::fromHex;
using testsupport::hex;

namespace {

const QByteArray kMagicHex = "50 72 70 53 74 72 6D 4B 65 6C 76 6F 53 6F 66 74";

QByteArray golden(const char* afterMagic)
{
    return fromHex(kMagicHex + " " + afterMagic);
}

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
        auto stream = newBinary(memory);
        fill(*stream);
        stream->Close();
    }
    return memory.Bytes();
}

std::unique_ptr<TPropertyStream> openBinary(TMemoryStream& memory)
{
    return OpenPropertyStreamOnStream(memory, QString(), false, TPropertyStreamBinary::ClassInfo());
}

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
    const Case cases[] = {
        {0, "00"}, {127, "7F"}, {128, "81 00"}, {16383, "FF 7F"}, {16384, "81 80 00"},
        {0x1FFFFF, "FF FF 7F"}, {0x200000, "81 80 80 00"}, {0x0FFFFFFF, "FF FF FF 7F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(PackPropertyCardinal(c.value)), hex(fromHex(c.bytes))) << c.value;
    EXPECT_EQ(messageOf([] { PackPropertyCardinal(0x10000000); }), QStringLiteral("Слишком большое число для упаковки"));
}

TEST(PrpStrmsBinGolden, WriterProducesTheLayout)
{
    struct Case {
        const char* what;
        std::function<void(TPropertyStream&)> fill;
        const char* bytes; // after the magic
    };
    const Case cases[] = {
        {"empty stream", [](TPropertyStream&) {}, "00 00000000 00 00"},
        {"integer", [](TPropertyStream& s) { s.WriteInteger("A", 5, 0); },
         "00 00000000 01 01 41 01 00 05 05 05000000"},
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
        {"binary in the data area",
         [](TPropertyStream& s) { s.WriteBinary("B", "\x01\x02\x03", 3); },
         "00 03000000 010203 01 01 42 01 00 09 04 15000000 03000000"},
        {"directory, then a string",
         [](TPropertyStream& s) {
             s.CreateDirectory("D");
             s.WriteInteger("x", 1, 0);
             s.CloseDirectory();
             s.WriteString("s", "ab", "");
         },
         "00 0F000000 00000000 01 01 78 01 00 05 05 01000000 "
         "02 03 44 2C 73 01 00 05 09 03 15000000 07 02 61 62"},
        {"names sorted ordinally, quoted when needed",
         [](TPropertyStream& s) {
             s.WriteBoolean("a", true, false);
             s.WriteBoolean("A", true, false);
             s.WriteBoolean("a b", true, false);
             s.WriteBoolean("q\"", true, false);
         },
         // A,a,"a b","q""" ; offsets in name order: A=2, a=0, a b=4, q"=6
         "00 00000000 04 0F 41 2C 61 2C 22 61 20 62 22 2C 22 71 22 22 22 01 02 00 04 06 08 "
         "09 01 09 01 09 01 09 01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(written(c.fill)), hex(golden(c.bytes))) << c.what;
}

TEST(PrpStrmsBinGolden, ReaderFindsTheValues)
{
    TMemoryStream memory(golden("00 0F000000 00000000 01 01 78 01 00 05 05 01000000 "
                                "02 03 44 2C 73 01 00 05 09 03 15000000 07 02 61 62"));
    EXPECT_EQ(FindPropertyStreamClassForStream(memory, QString()), TPropertyStreamBinary::ClassInfo());
    auto s = openBinary(memory);
    EXPECT_EQ(s->ItemCount(), 2);
    EXPECT_EQ(s->ReadString("s", "-"), QStringLiteral("ab"));
    ASSERT_TRUE(s->OpenDirectory("D"));
    EXPECT_EQ(s->ReadInteger("x", 0), 1);
    EXPECT_TRUE(s->CloseDirectory());
    EXPECT_FALSE(s->CloseDirectory());
}
