// Identifiers: stored byte layout, text form both ways, QUuid interchange.
#include "Guid.h"
#include "SysUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// All sixteen bytes differ, so a swapped or misplaced byte shows up in the comparisons.
const TGUID kSample{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

} // namespace

TEST(Guid, BytesAreLittleEndianFieldsThenD4)
{
    const auto b = kSample.ToBytes();
    const QByteArray bytes(reinterpret_cast<const char*>(b.data()), 16);
    // The three integer fields are stored low byte first, so 0x00112233 becomes 33 22 11 00, while
    // the last eight bytes keep their order.
    EXPECT_EQ(testsupport::hex(bytes), QStringLiteral("33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF"));
    EXPECT_EQ(TGUID::FromBytes(b.data()), kSample);
}

TEST(Guid, TextFormRoundTrips)
{
    EXPECT_EQ(GUIDToString(kSample), QStringLiteral("{00112233-4455-6677-8899-AABBCCDDEEFF}"));
    // Parsing accepts lower-case digits, though formatting gives upper case.
    EXPECT_EQ(StringToGUID(QStringLiteral("{00112233-4455-6677-8899-aabbccddeeff}")), kSample);
    EXPECT_EQ(GUIDToString(GUID_NULL), QStringLiteral("{00000000-0000-0000-0000-000000000000}"));
}

TEST(Guid, MalformedTextRaisesConvertError)
{
    // Each text breaks one rule: braces, hex digits, separators or length. The last one moves a
    // hyphen one place left, so the total length is still right and only the position is wrong.
    const char* cases[] = {
        "",
        "00112233-4455-6677-8899-AABBCCDDEEFF",
        "{00112233-4455-6677-8899-AABBCCDDEEFF",
        "{00112233-4455-6677-8899-AABBCCDDEEFG}",
        "{00112233+4455-6677-8899-AABBCCDDEEFF}",
        "{00112233-4455-6677-8899-AABBCCDDEEFF}x",
        "{0011223-34455-6677-8899-AABBCCDDEEFF}",
    };
    for (const char* text : cases)
        EXPECT_THROW(StringToGUID(QString::fromLatin1(text)), EConvertError) << text;
}

TEST(Guid, UuidInterchangeKeepsTextAndVersion)
{
    // QUuid prints lower-case digits, so the text is raised before comparing.
    EXPECT_EQ(kSample.ToUuid().toString(QUuid::WithBraces).toUpper(), GUIDToString(kSample));
    EXPECT_EQ(TGUID::FromUuid(kSample.ToUuid()), kSample);
    const TGUID a = CreateGUID();
    const TGUID b = CreateGUID();
    EXPECT_FALSE(IsEqualGUID(a, b));
    EXPECT_FALSE(a.IsNull());
    // The version is checked on a generated identifier, since the sample's digits are arbitrary.
    EXPECT_EQ(a.ToUuid().version(), QUuid::Random);
    EXPECT_EQ(StringToGUID(GUIDToString(a)), a);
}
