// Fuzzes the text readers of the utilities: the letters decoder and the compressed-text reader
// (which must never write past the buffer it is given), the number and chainage parsers (a
// number the parser accepts must survive FloatToTextDot and read back), and the wildcard
// match (checked against a plain dynamic-programming match).
#include "GenUtils.h"
#include "GeomDefsText.h"
#include "NumText.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Reference: whole-string match with '*' and '?' by dynamic programming.
bool ReferenceMatch(const QString& s, const QString& m)
{
    std::vector<std::vector<char>> ok(static_cast<std::size_t>(s.size()) + 1,
                                      std::vector<char>(static_cast<std::size_t>(m.size()) + 1, 0));
    ok[0][0] = 1;
    for (qsizetype j = 1; j <= m.size(); ++j)
        ok[0][j] = m[j - 1] == u'*' && ok[0][j - 1];
    for (qsizetype i = 1; i <= s.size(); ++i) {
        for (qsizetype j = 1; j <= m.size(); ++j) {
            if (m[j - 1] == u'*')
                ok[i][j] = ok[i - 1][j] || ok[i][j - 1];
            else
                ok[i][j] = ok[i - 1][j - 1] && (m[j - 1] == u'?' || m[j - 1] == s[i - 1]);
        }
    }
    return ok[s.size()][m.size()];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t op = data[0];
    const uint8_t arg = data[1];
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 2), static_cast<qsizetype>(size - 2));
    switch (op % 5) {
    case 0: {
        // The buffer is followed by guard bytes that must stay untouched.
        const int capacity = arg * 16;
        std::vector<uint8_t> buffer(static_cast<std::size_t>(capacity) + 16, 0xA5);
        int written = -1;
        const bool ok = DecompressFromText(text, buffer.data(), capacity, &written);
        for (std::size_t i = static_cast<std::size_t>(capacity); i < buffer.size(); ++i)
            if (buffer[i] != 0xA5)
                std::abort();
        if (ok && (written < 0 || written > capacity))
            std::abort();
        break;
    }
    case 1: {
        const int n = Base51DecodedLength(text);
        std::vector<uint8_t> buffer(static_cast<std::size_t>(n) + 1, 0);
        const bool ok = DecodeBytesBase51(text, buffer.data(), n);
        const bool fits = text.size() % 3 != 1;
        if (ok != fits)
            std::abort();
        if (ok && EncodeBytesBase51(buffer.data(), n).size() != text.size())
            std::abort();
        break;
    }
    case 2: {
        bool error = true;
        const double v = TextToFloat(text, error, 0.0);
        if (!error && std::isfinite(v)) {
            bool again = true;
            const double back = TextToFloat(FloatToTextDot(v), again, 0.0);
            if (again || !std::isfinite(back))
                std::abort();
        }
        break;
    }
    case 3: {
        const double v = TextToChainage(text, arg % 8);
        if (!std::isfinite(v))
            std::abort();
        (void)ChainageToText(arg % 4, arg % 8, v);
        (void)AngleToText(arg % 12, arg % 3, v);
        (void)ScaleToText(v);
        break;
    }
    default: {
        const qsizetype cut = text.indexOf(u'|');
        if (cut < 0)
            break;
        const QString s = text.left(cut).left(64);
        const QString mask = text.mid(cut + 1).left(64);
        if (MatchWildcard(s, mask) != ReferenceMatch(s, mask))
            std::abort();
        break;
    }
    }
    return 0;
}
