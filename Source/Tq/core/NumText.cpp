// Number texts: the fixed and general float formats that stored files hold, built over
// std::to_chars digits, the compact FloatToText trimming, and the strict TextToFloat parser.
//
// Rounding is the formats' own: the value is first expanded to 18 significant digits (what the
// 80-bit BCD conversion produced), then rounded half away from zero on those decimal digits.
#include "NumText.h"

#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace {

// Also the upper clamp for Precision and Decimals. The longest fixed text is then a sign, 18
// integer digits, the point and 18 decimals, 38 characters, which fits the 64 of AsciiText.
constexpr int MaxDigits = 18;

// value = 0.d1 d2 ... dCount x 10^Exponent; Count 0 means zero.
struct DecimalDigits {
    // Digit values 0..9, not characters. Slots from Count on may hold leftovers of a rounding, so
    // readers test the index against Count first.
    std::uint8_t Digit[MaxDigits + 1] = {};
    int Count = 0;
    // When positive, the number of integer digits: 1234.5 is 0.12345 x 10^4, so Count is 5 and
    // Exponent 4. For 0.05 it is -1.
    int Exponent = 0;
    bool Negative = false;
};

// Reads the digits back from the scientific text, so x must be finite; the public functions divert
// NaN and infinities to SpecialText beforehand. 1234.5 arrives as "1.23450000000000000e+03" and
// leaves as digits 12345 with Exponent 4.
DecimalDigits Decompose(double x)
{
    DecimalDigits d;
    d.Negative = std::signbit(x);
    const double ax = std::fabs(x);
    // Negative stays set for -0.0, but Count is 0 and the formatters write a sign only when Count
    // is above 0, so the text has no "-0".
    if (ax == 0.0)
        return d;
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific, MaxDigits - 1);
    // "d.ddddddddddddddddde+XX"
    const char* p = buf;
    d.Digit[d.Count++] = static_cast<std::uint8_t>(*p++ - '0');
    if (*p == '.')
        ++p;
    while (p < res.ptr && *p != 'e')
        d.Digit[d.Count++] = static_cast<std::uint8_t>(*p++ - '0');
    int e = 0;
    if (p < res.ptr && *p == 'e') {
        ++p;
        // std::from_chars takes a minus but no plus, so the plus has to be stepped over.
        if (*p == '+')
            ++p;
        std::from_chars(p, res.ptr, e);
    }
    // The text has its point after the first digit, the record before it, hence one more.
    d.Exponent = e + 1;
    // Keeps the last stored digit nonzero. FormatGeneral relies on this when it takes Count -
    // Exponent as the number of decimals.
    while (d.Count > 0 && d.Digit[d.Count - 1] == 0)
        --d.Count;
    return d;
}

// Keeps n significant digits, rounding half away from zero.
void RoundDigits(DecimalDigits& d, int n)
{
    if (d.Count == 0 || n >= d.Count)
        return;
    // The value is below a tenth of the last kept place and cannot round up to it: 0.006 at one
    // decimal has Exponent -2 and n = -1. With n = 0 the first digit still decides, so 0.06 at one
    // decimal becomes 0.1.
    if (n < 0) {
        d.Count = 0;
        return;
    }
    const bool up = d.Digit[n] >= 5;
    d.Count = n;
    if (up) {
        int i = n - 1;
        // The carry runs left through nines. 9.75 kept to one digit turns its 9 into 0 and runs
        // off the front, so the digits become a single 1 and Exponent goes from 1 to 2, giving 10.
        while (i >= 0 && d.Digit[i] == 9) {
            d.Digit[i] = 0;
            --i;
        }
        if (i < 0) {
            d.Digit[0] = 1;
            d.Count = 1;
            ++d.Exponent;
        } else {
            ++d.Digit[i];
        }
    }
    // Rounding can expose zeros at the end (1.003 kept to three digits leaves 1, 0, 0), so the
    // nonzero last digit is restored here.
    while (d.Count > 0 && d.Digit[d.Count - 1] == 0)
        --d.Count;
}

// Texts are built as ASCII with '.' standing for the separator, which is put in at the end.
struct AsciiText {
    // Not null-terminated: Length alone marks the end. Add does not test the capacity, so a wider
    // Precision or Decimals range needs a larger array.
    char Chars[64];
    int Length = 0;
    void Add(char c) { Chars[Length++] = c; }
    void AddDigit(std::uint8_t d) { Chars[Length++] = static_cast<char>('0' + d); }
};

// Needs Count above 0, since the first digit is written unconditionally. The caller has already
// written the sign. Digits 15 with Exponent 21 give "1.5E20".
void AppendExponentForm(AsciiText& s, const DecimalDigits& d)
{
    s.AddDigit(d.Digit[0]);
    if (d.Count > 1) {
        s.Add('.');
        for (int i = 1; i < d.Count; ++i)
            s.AddDigit(d.Digit[i]);
    }
    s.Add('E');
    const int e = d.Exponent - 1;
    if (e < 0)
        s.Add('-');
    const auto res = std::to_chars(s.Chars + s.Length, s.Chars + sizeof s.Chars, e < 0 ? -e : e);
    s.Length = static_cast<int>(res.ptr - s.Chars);
}

// Expects digits already rounded to the wanted decimals, because it cuts without rounding. Places
// without a stored digit become 0: digit 5 with Exponent -1 and two decimals gives "0.05", and
// digits 12 with Exponent 3 give "120".
void AppendFixedForm(AsciiText& s, const DecimalDigits& d, int decimals)
{
    if (d.Exponent <= 0 || d.Count == 0) {
        s.Add('0');
    } else {
        for (int i = 0; i < d.Exponent; ++i)
            s.AddDigit(i < d.Count ? d.Digit[i] : 0);
    }
    if (decimals > 0) {
        s.Add('.');
        for (int k = 0; k < decimals; ++k) {
            const int idx = d.Exponent + k;
            s.AddDigit((d.Count > 0 && idx >= 0 && idx < d.Count) ? d.Digit[idx] : 0);
        }
    }
}

// The general format: shortest of Precision digits, exponent form outside 1e-4..1e15.
void FormatGeneral(AsciiText& s, double x, int precision)
{
    DecimalDigits d = Decompose(x);
    RoundDigits(d, precision);
    if (d.Count == 0) {
        s.Add('0');
        return;
    }
    if (d.Negative)
        s.Add('-');
    // With Precision 15, 0.0001 has Exponent -3 and stays fixed, while 0.00001 has -4 and becomes
    // "1E-5".
    if (d.Exponent > precision || d.Exponent < -3)
        AppendExponentForm(s, d);
    else
        AppendFixedForm(s, d, std::max(0, d.Count - d.Exponent));
}

// Finite X only; Precision 1..18, Decimals 0..18.
void FormatFixed(AsciiText& s, double X, int Precision, int Decimals)
{
    DecimalDigits d = Decompose(X);
    if (d.Count > 0 && d.Exponent > Precision)
        return FormatGeneral(s, X, Precision);
    // Both limits are turned into one count of significant digits, so the value is rounded once.
    // Two roundings could add up, as in 0.445 to 0.45 to 0.5.
    RoundDigits(d, std::min(Precision, d.Exponent + Decimals));
    // Tested again because a carry can add an integer digit: 999.6 with Precision 3 and no
    // decimals rounds to 1000, which has Exponent 4, and is written as "1E3".
    if (d.Count > 0 && d.Exponent > Precision)
        return FormatGeneral(s, X, Precision);
    // A negative value that rounded to zero gets no sign: -0.001 with two decimals is "0.00".
    if (d.Negative && d.Count > 0)
        s.Add('-');
    AppendFixedForm(s, d, Decimals);
}

QString ToQString(const AsciiText& s, QChar separator)
{
    QString r = QString::fromLatin1(s.Chars, s.Length);
    if (separator != u'.')
        r.replace(u'.', separator);
    return r;
}

QString SpecialText(double x)
{
    if (std::isnan(x))
        return QStringLiteral("NAN");
    return x >= 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
}

bool IsBlank(QChar c) { return c.unicode() <= u' '; }

// Trim: drops every character up to and including blank (controls too) from both ends.
QString TrimBlanks(const QString& s)
{
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

// Strict decimal number: [+-] digits [. digits] [(e|E) [+-] digits], at least one mantissa digit.
// Returns false for anything else. Overflow is an error, underflow gives a signed zero.
bool ParseStrictNumber(const std::string& t, double& value)
{
    // The grammar is checked by hand first, since std::from_chars would also take words such as
    // "inf". It converts the text only after the whole of it has passed.
    const char* p = t.data();
    const char* const end = p + t.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        // The sign is kept aside because std::from_chars refuses a plus; it is put back at the
        // end, so "-0" gives a negative zero.
        negative = *p == '-';
        ++p;
    }
    const char* const mantissa = p;
    int intDigits = 0;
    int leadingZeros = 0; // zeros right after the point before the first significant digit
    bool significantSeen = false;
    // Counts zeros too, so "5.", ".5" and "0" pass while "." and "-" fail.
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (*p != '0' || significantSeen) {
            significantSeen = true;
            ++intDigits;
        }
        ++digits;
        ++p;
    }
    if (p < end && *p == '.') {
        ++p;
        while (p < end && *p >= '0' && *p <= '9') {
            if (*p == '0' && !significantSeen)
                ++leadingZeros;
            else
                significantSeen = true;
            ++digits;
            ++p;
        }
    }
    if (digits == 0)
        return false;
    long long exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool expNegative = false;
        if (p < end && (*p == '+' || *p == '-')) {
            expNegative = *p == '-';
            ++p;
        }
        if (p == end || *p < '0' || *p > '9')
            return false;
        while (p < end && *p >= '0' && *p <= '9') {
            // The exponent stops growing at six digits, which prevents overflow, but the remaining
            // digits are still consumed so that the end check works.
            if (exponent < 100000)
                exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        if (expNegative)
            exponent = -exponent;
    }
    if (p != end)
        return false;
    double v = 0;
    const auto res = std::from_chars(mantissa, end, v, std::chars_format::general);
    // Overflow and underflow share this error code, so the position of the first significant digit
    // decides. "1e400" has magnitude 401 and fails; "0.001e-400" has -402 and gives zero. A
    // mantissa of zeros is zero whatever its exponent.
    if (res.ec == std::errc::result_out_of_range) {
        if (!significantSeen) {
            v = 0;
        } else {
            // Decimal magnitude of the text decides between overflow and underflow.
            const long long magnitude = exponent + (intDigits > 0 ? intDigits : -leadingZeros);
            if (magnitude > 0)
                return false;
            v = 0;
        }
    } else if (res.ec != std::errc() || res.ptr != end) {
        return false;
    }
    value = negative ? -v : v;
    return true;
}

} // namespace

QChar DecimalSeparator()
{
    const QString point = QLocale().decimalPoint();
    return point.isEmpty() ? QChar(u'.') : point.front();
}

QString FormatFloatFixed(double X, int Precision, int Decimals, QChar Separator)
{
    if (!std::isfinite(X))
        return SpecialText(X);
    AsciiText s;
    FormatFixed(s, X, std::clamp(Precision, 1, MaxDigits), std::clamp(Decimals, 0, MaxDigits));
    return ToQString(s, Separator);
}

QString FloatToTextSep(int Digits, double X, QChar Separator)
{
    if (!std::isfinite(X))
        return SpecialText(X);
    // Limits the whole text, point and exponent included, while the same number, up to 18, also
    // serves as the count of decimals to start from.
    const int maxLen = std::max(Digits, 3);
    AsciiText s;
    FormatFixed(s, X, 15, std::min(maxLen, MaxDigits));
    const char* const begin = s.Chars;
    const char* const end = s.Chars + s.Length;
    // With at least three decimals requested, only an exponent form of one digit, such as "1E20",
    // has no point. There is nothing to trim in it.
    if (std::find(begin, end, '.') == end)
        return ToQString(s, Separator);
    // Trim from the last character, or from the one before the exponent.
    const char* const exponent = std::find(begin, end, 'E');
    std::string_view tail(exponent, static_cast<std::size_t>(end - exponent));
    int pos = static_cast<int>(exponent - begin) - 1;
    int length = s.Length;
    int kept = pos + 1; // characters before the tail that remain
    // Cuts without rounding and stops at the point: "1234.567800" with a limit of 6 becomes
    // "1234.5". Integer digits stay even when they alone exceed the limit.
    while (pos > 0 && s.Chars[pos] != '.' && length > maxLen) {
        --pos;
        --kept;
        --length;
    }
    // Also stops at the point, so the zeros of 2000 survive when its decimals go.
    while (pos > 0 && s.Chars[pos] == '0') {
        --pos;
        --kept;
    }
    if (pos > 0 && s.Chars[pos] == '.')
        --kept;
    AsciiText out;
    std::memcpy(out.Chars, s.Chars, static_cast<std::size_t>(kept));
    std::memcpy(out.Chars + kept, tail.data(), tail.size());
    out.Length = kept + static_cast<int>(tail.size());
    return ToQString(out, Separator);
}

QString FloatToText(int Digits, double X) { return FloatToTextSep(Digits, X, DecimalSeparator()); }

QString FloatToTextDot(double X) { return FloatToTextSep(15, X, QChar(u'.')); }

double TextToFloat(const QString& S, bool& Error, double Default)
{
    // The special words are compared before trimming, so "INF" with blanks around it is not
    // recognised and ends as an error.
    const QString upper = S.toUpper();
    if (upper == u"INF" || upper == u"+INF") {
        Error = false;
        return std::numeric_limits<double>::infinity();
    }
    if (upper == u"-INF") {
        Error = false;
        return -std::numeric_limits<double>::infinity();
    }
    if (upper == u"NAN") {
        Error = false;
        return std::numeric_limits<double>::quiet_NaN();
    }
    const QChar localeSep = DecimalSeparator();
    // Both separators become a point, so "1,234.5" turns into "1.234.5" and is refused: grouping
    // is not supported.
    const QChar second = localeSep != u'.' ? localeSep : QChar(u',');
    const QString t = TrimBlanks(S);
    std::string ascii;
    ascii.reserve(static_cast<std::size_t>(t.size()));
    for (const QChar c : t) {
        // Tested before the ASCII check, since a locale's separator may itself lie outside ASCII.
        if (c == second) {
            ascii += '.';
        } else if (c.unicode() < 0x80) {
            ascii += static_cast<char>(c.unicode());
        } else {
            Error = true;
            return Default;
        }
    }
    double value = 0;
    if (!ParseStrictNumber(ascii, value)) {
        Error = true;
        return Default;
    }
    Error = false;
    return value;
}

double TextToFloat(const QString& S, double Default)
{
    bool error = false;
    return TextToFloat(S, error, Default);
}
