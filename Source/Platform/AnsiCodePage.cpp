/*
 * Converts between UTF-16 text and an 8-bit code page, one code unit to one byte. On first use a
 * page's 128 upper characters are expanded into two lookup tables, one for each direction, which
 * do not change afterwards. Each conversion picks its table through one shared atomic setting. The
 * string forms pick it once, before their loop, so a change of page on another thread cannot mix
 * two pages within one string.
 */
#include "AnsiCodePage.h"

#include "SysUtils.h"

#include <array>
#include <atomic>
#include <memory>

namespace {

// Upper halves (0x80..0xFF) of the supported code pages; 0 marks an undefined byte.
constexpr std::array<char16_t, 128> kCp1251 = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

constexpr std::array<char16_t, 128> kCp1252 = [] {
    std::array<char16_t, 128> t{};
    constexpr char16_t high[32] = {
        0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x0000, 0x017D, 0x0000, 0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,
    };
    for (int i = 0; i < 32; ++i)
        t[i] = high[i];
    // From 0xA0 up the page equals Latin-1, so the value follows from the index: i = 32 gives
    // U+00A0 and i = 127 gives U+00FF.
    for (int i = 32; i < 128; ++i)
        t[i] = static_cast<char16_t>(0x80 + i);
    return t;
}();

// Both directions of one code page.
struct CodeTable {
    std::array<char16_t, 256> toChar{};
    std::array<unsigned char, 65536> toByte{};

    explicit CodeTable(const std::array<char16_t, 128>& upper)
    {
        // The fill must come first: the loop then overwrites the entries of the characters the
        // page has, and the rest keep '?'.
        toByte.fill('?');
        for (int b = 0; b < 256; ++b) {
            char16_t ch = b < 128 ? static_cast<char16_t>(b) : upper[b - 128];
            // Byte 0x98 of 1251 holds 0 and so becomes U+0098. Left at 0 it would read as NUL and
            // also take over NUL's entry in toByte.
            if (ch == 0 && b != 0)
                ch = static_cast<char16_t>(b); // undefined byte: the C1 control of the same value
            toChar[b] = ch;
            toByte[ch] = static_cast<unsigned char>(b);
        }
    }
};

const CodeTable& table1251()
{
    // A local static is built once, on the first call, even when several threads arrive together.
    static const auto t = std::make_unique<CodeTable>(kCp1251);
    return *t;
}

const CodeTable& table1252()
{
    static const auto t = std::make_unique<CodeTable>(kCp1252);
    return *t;
}

std::atomic<int> g_codePage{1251};

// Relaxed order is enough: the number publishes no other data, since each table is guarded by its
// own static's initialisation.
const CodeTable& current() { return g_codePage.load(std::memory_order_relaxed) == 1252 ? table1252() : table1251(); }

} // namespace

void SetAnsiCodePage(int codePage)
{
    // Checked before the store, so a refused page leaves the setting as it was and current() can
    // take any value but 1252 as 1251.
    if (codePage != 1251 && codePage != 1252)
        throw EConvertError(QStringLiteral("Кодовая страница %1 не поддерживается").arg(codePage));
    g_codePage = codePage;
}

int AnsiCodePage() { return g_codePage; }

QByteArray ToAnsi(const QString& text)
{
    QByteArray out(text.size(), Qt::Uninitialized);
    ToAnsi(text, out.data());
    return out;
}

void ToAnsi(const QString& text, char* out)
{
    const CodeTable& t = current();
    const char16_t* src = reinterpret_cast<const char16_t*>(text.utf16());
    // A character outside the BMP is two units and so gives two '?'. No terminating zero is
    // written.
    for (qsizetype i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(t.toByte[src[i]]);
}

QString FromAnsi(const char* data, qsizetype size)
{
    const CodeTable& t = current();
    QString out(size, Qt::Uninitialized);
    char16_t* dst = reinterpret_cast<char16_t*>(out.data());
    // Where char is signed, byte 0xC0 would be -64 and index before the table without the cast.
    for (qsizetype i = 0; i < size; ++i)
        dst[i] = t.toChar[static_cast<unsigned char>(data[i])];
    return out;
}

char16_t AnsiToChar(unsigned char byte) { return current().toChar[byte]; }

unsigned char CharToAnsi(char16_t ch) { return current().toByte[ch]; }
