// Globally unique identifiers: byte layout, text form and creation.
#include "Guid.h"

#include "SysUtils.h"

namespace {

const QString SInvalidGUID = QStringLiteral("'%1' не является допустимым GUID");

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Accepts both letter cases; -1 marks a non-digit, so callers must test the result before
// narrowing it to a byte.
int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

} // namespace

// D1, D2 and D3 go out low byte first whatever the host's byte order, D4 as it stands: D1 =
// 0x00112233 starts the result with 33 22 11 00.
std::array<uint8_t, 16> TGUID::ToBytes() const
{
    std::array<uint8_t, 16> b{};
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(D1 >> (8 * i));
    b[4] = static_cast<uint8_t>(D2);
    b[5] = static_cast<uint8_t>(D2 >> 8);
    b[6] = static_cast<uint8_t>(D3);
    b[7] = static_cast<uint8_t>(D3 >> 8);
    std::memcpy(b.data() + 8, D4.data(), 8);
    return b;
}

// Inverse of ToBytes. The caller must supply 16 readable bytes; they are read singly, so alignment
// does not matter.
TGUID TGUID::FromBytes(const void* bytes16)
{
    const auto* b = static_cast<const uint8_t*>(bytes16);
    TGUID g;
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    g.D1 = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    g.D2 = static_cast<uint16_t>(b[4] | b[5] << 8);
    g.D3 = static_cast<uint16_t>(b[6] | b[7] << 8);
    std::memcpy(g.D4.data(), b + 8, 8);
    return g;
}

// Fields pass as numbers, so no byte order is involved here or in FromUuid.
QUuid TGUID::ToUuid() const { return QUuid(D1, D2, D3, D4[0], D4[1], D4[2], D4[3], D4[4], D4[5], D4[6], D4[7]); }

TGUID TGUID::FromUuid(const QUuid& uuid)
{
    TGUID g;
    g.D1 = uuid.data1;
    g.D2 = uuid.data2;
    g.D3 = uuid.data3;
    std::memcpy(g.D4.data(), uuid.data4, 8);
    return g;
}

QString GUIDToString(const TGUID& guid)
{
    // Text order is D1, D2, D3 as numbers, then D4 byte by byte.
    char16_t out[38];
    // Braces, four hyphens and 32 digits fill the 38 places exactly; there is no terminator, so
    // the length is passed to QString.
    int n = 0;
    // Highest digit first, keeping leading zeros: 0x1F with 4 digits gives 001F.
    auto put = [&](uint64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i)
            out[n++] = static_cast<char16_t>(kHexDigits[(value >> (4 * i)) & 0xF]);
    };
    out[n++] = u'{';
    put(guid.D1, 8);
    out[n++] = u'-';
    put(guid.D2, 4);
    out[n++] = u'-';
    put(guid.D3, 4);
    out[n++] = u'-';
    put(guid.D4[0], 2);
    put(guid.D4[1], 2);
    out[n++] = u'-';
    for (int i = 2; i < 8; ++i)
        put(guid.D4[i], 2);
    out[n++] = u'}';
    return QString(reinterpret_cast<const QChar*>(out), n);
}

// Only the full braced form passes, without trimming. Lower-case digits are accepted, but
// GUIDToString writes them back in upper case.
TGUID StringToGUID(const QString& text)
{
    auto fail = [&]() -> TGUID { throw EConvertError(SInvalidGUID.arg(text)); };
    if (text.size() != 38 || text[0] != u'{' || text[37] != u'}')
        return fail();
    uint8_t digits[32];
    int n = 0;
    for (int i = 1; i < 37; ++i) {
        const char16_t c = text[i].unicode();
        // These four hyphen places leave 32 of the 36 inner characters, just filling digits.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != u'-')
                return fail();
            continue;
        }
        const int v = hexValue(c);
        if (v < 0)
            return fail();
        digits[n++] = static_cast<uint8_t>(v);
    }
    auto take = [&](int from, int count) {
        uint64_t v = 0;
        for (int i = 0; i < count; ++i)
            v = v << 4 | digits[from + i];
        return v;
    };
    TGUID g;
    g.D1 = static_cast<uint32_t>(take(0, 8));
    g.D2 = static_cast<uint16_t>(take(8, 4));
    g.D3 = static_cast<uint16_t>(take(12, 4));
    // D4 starts at digit 16, two digits a byte: i = 2 takes digits 20 and 21, the first after the
    // last hyphen.
    for (int i = 0; i < 8; ++i)
        g.D4[i] = static_cast<uint8_t>(take(16 + 2 * i, 2));
    return g;
}

TGUID CreateGUID() { return TGUID::FromUuid(QUuid::createUuid()); }
