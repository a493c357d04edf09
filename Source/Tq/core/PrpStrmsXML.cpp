// The XML property-stream format over a pugixml DOM. Items are child elements appended in the
// order of writing; lookups go through a name index of the current element, built on the first
// lookup of a directory visit (its hash table only once a lookup out of order needs it) and kept
// current by later writes. A new document is kept as its text while it is only written, and
// parsed into the DOM when something else is asked. Doubles are written in their shortest
// round-trip form so that they read back bit for bit. The document is serialised in full before a
// byte of the stream is touched.
#include "PrpStrmsXML.h"

#include "GenUtils.h"
#include "Guid.h"
#include "StrmUtls.h"

#include <pugixml.hpp>
#include <zlib.h>

#include <QByteArray>
#include <QScopeGuard>
#include <QStringDecoder>
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

const QString SInvalidFileFormat = QStringLiteral("Файл имеет неверный формат");
const QString SInvalidMode = QStringLiteral("Недопустимый режим работы с PropertyStream");
const QString SInvalidName = QStringLiteral("Имя элемента \"%1\" недопустимо в XML");
const QString SDamagedData = QStringLiteral("Данные потока свойств повреждены");
const QString SNoStream = QStringLiteral("Поток не должен быть пустым");
const QString SUnpairedSurrogate = QStringLiteral(
    "Значение \"%1\" содержит непарный суррогат UTF-16: в XML его сохранить нельзя, значение не записано");
const QString SNulCharacter =
    QStringLiteral("Значение \"%1\" содержит символ с кодом 0: в XML его сохранить нельзя, значение не записано");

constexpr const char* kDefaultRoot = "PropertyStream";
constexpr const char* kVersion = "1.0";
constexpr const char* kVendor = "KelvoSoft";
constexpr int kHexLimit = 16; // binary items up to this size are written as hex digits
// zlib cannot expand data more than about 1032 times; a Size beyond this is not real.
constexpr int64_t kMaxInflation = 1040;

constexpr char kHexDigits[] = "0123456789ABCDEF";

// XML 1.0 (fifth edition) name characters; ':' is left out because item names carry no
// namespace and a prefixed name would not be found again by its local name.
bool isNameStart(char32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6)
           || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D)
           || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F)
           || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF)
           || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c)
{
    return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F)
           || (c >= 0x203F && c <= 0x2040);
}

// A high surrogate without a low one after it, or a low one without a high one before it.
bool hasUnpairedSurrogate(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            return true;
    }
    return false;
}

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code points
// above U+10FFFF.
bool isValidUtf8(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        // Eight ASCII bytes at a time: documents are mostly ASCII.
        uint64_t word = 0;
        while (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080u) == 0))
            p += 8;
        if (p == end)
            break;
        const unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        char32_t c = 0;
        char32_t least = 0;
        if ((b & 0xE0) == 0xC0) {
            extra = 1, c = b & 0x1F, least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, c = b & 0x0F, least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, c = b & 0x07, least = 0x10000;
        } else
            return false;
        if (end - p <= extra)
            return false;
        for (int k = 1; k <= extra; ++k) {
            if ((p[k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (p[k] & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

// Whether the text's declaration names Latin-1, which the parser then decodes as such.
bool declaresLatin1(std::string_view text)
{
    if (text.substr(0, 5) != "<?xml")
        return false;
    std::string declaration(text.substr(0, std::min(text.find("?>"), size_t(256))));
    for (char& c : declaration)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return declaration.find("iso-8859-1") != std::string::npos || declaration.find("latin1") != std::string::npos;
}

bool isValidXmlName(QStringView name)
{
    bool first = true;
    for (qsizetype i = 0; i < name.size(); ++i) {
        char32_t c = name[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(name[i].unicode(), name[i + 1].unicode());
            ++i;
        } else if (QChar::isSurrogate(c))
            return false;
        if (c < 0x80) {
            // Item names are mostly ASCII: letters and '_' anywhere, digits, '-' and '.' after.
            const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            if (!(start || (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.'))))
                return false;
            first = false;
            continue;
        }
        if (!(first ? isNameStart(c) : isNameChar(c)))
            return false;
        first = false;
    }
    return !first;
}

// --- Well-formedness beyond what the DOM parser checks --------------------------------------
// The parser accepts several root elements, text beside the root, repeated attributes and
// references to undeclared entities (left as text); none of them is a well-formed document.

// Characters a reference may name. Control characters other than NUL are taken as XML 1.1
// does: the DOM writer escapes them so, and stored strings may hold them.
bool isReferableChar(uint32_t c)
{
    return (c >= 0x1 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The reference starting at text[at] ('&'): a predefined entity or a character reference of a
// referable character; the position after its ';', or npos.
size_t referenceEnd(std::string_view text, size_t at)
{
    const size_t semicolon = text.find(';', at + 1);
    if (semicolon == std::string_view::npos || semicolon - at > 12)
        return std::string_view::npos;
    const std::string_view body = text.substr(at + 1, semicolon - at - 1);
    if (body == "lt" || body == "gt" || body == "amp" || body == "apos" || body == "quot")
        return semicolon + 1;
    if (body.size() < 2 || body[0] != '#')
        return std::string_view::npos;
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !isReferableChar(value))
        return std::string_view::npos;
    return semicolon + 1;
}

// The tag starting at text[at] ('<') holds no '<' in its quoted attribute values (the DOM
// parser takes one as text).
bool tagValuesWellFormed(std::string_view text, size_t at)
{
    size_t i = at + 1;
    for (;;) {
        // A plain loop: find_first_of searches its set once per character.
        while (i < text.size() && text[i] != '"' && text[i] != '\'' && text[i] != '>')
            ++i;
        if (i == text.size() || text[i] == '>')
            return true;
        const size_t close = text.find(text[i], i + 1);
        if (close == std::string_view::npos)
            return text.find('<', i + 1) == std::string_view::npos; // an unclosed value: the parser refuses it
        if (std::memchr(text.data() + i + 1, '<', close - i - 1))
            return false;
        i = close + 1;
    }
}

// Every '&' outside comments, CDATA sections and processing instructions starts a defined
// reference. A document type with an internal subset is refused: the entities it may declare
// are not expanded here. The text is ASCII-compatible (UTF-8 or a single-byte encoding).
bool referencesAreDefined(std::string_view text)
{
    auto skipTo = [&](size_t from, std::string_view end) {
        const size_t found = text.find(end, from);
        return found == std::string_view::npos ? found : found + end.size();
    };
    // The next '<' and '&' are each found with memchr and kept until passed.
    size_t lt = text.find('<');
    size_t amp = text.find('&');
    for (size_t i = std::min(lt, amp); i != std::string_view::npos; i = std::min(lt, amp)) {
        const std::string_view rest = text.substr(i);
        if (rest[0] == '&') {
            i = referenceEnd(text, i);
        } else if (rest.starts_with("<!--")) {
            i = skipTo(i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skipTo(i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = skipTo(i + 2, "?>");
        } else if (rest.starts_with("<!DOCTYPE")) {
            const size_t close = text.find('>', i);
            const size_t subset = text.find('[', i);
            if (close == std::string_view::npos || (subset != std::string_view::npos && subset < close))
                return false;
            i = close + 1;
        } else {
            if (!tagValuesWellFormed(text, i))
                return false;
            ++i;
        }
        if (i == std::string_view::npos)
            return false;
        if (lt < i)
            lt = text.find('<', i);
        if (amp < i)
            amp = text.find('&', i);
    }
    return true;
}

// Attribute names are a few letters: compared in place rather than through a library call.
bool sameName(const char* a, const char* b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

bool attributesUnique(const pugi::xml_node element)
{
    const pugi::xml_attribute first = element.first_attribute();
    const pugi::xml_attribute second = first.next_attribute();
    if (!second)
        return true;
    // Items carry a few attributes: compared pairwise without allocating; many are sorted.
    if (!second.next_attribute())
        return !sameName(first.name(), second.name());
    int count = 0;
    for (pugi::xml_attribute a = first; a; a = a.next_attribute())
        ++count;
    if (count <= 8) {
        for (pugi::xml_attribute a = first; a; a = a.next_attribute()) {
            for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute()) {
                if (sameName(a.name(), b.name()))
                    return false;
            }
        }
        return true;
    }
    std::vector<std::string_view> names;
    for (pugi::xml_attribute a = first; a; a = a.next_attribute())
        names.emplace_back(a.name());
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// One element at the document level and nothing but it (the parser drops comments,
// declarations and blanks there); no element with an attribute twice. Walks without recursion.
bool documentWellFormed(const pugi::xml_document& doc)
{
    int elements = 0;
    for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element)
            ++elements;
        else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
            return false;
    }
    if (elements != 1)
        return false;
    pugi::xml_node n = doc.document_element();
    while (n) {
        if (n.type() == pugi::node_element && !attributesUnique(n))
            return false;
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && !n.next_sibling())
            n = n.parent();
        if (n)
            n = n.next_sibling();
    }
    return true;
}

void appendUtf8(std::string& out, QStringView text)
{
    const qsizetype n = text.size();
    const char16_t* s = text.utf16();
    const size_t start = out.size();
    out.resize(start + static_cast<size_t>(n));
    char* o = out.data() + start;
    qsizetype i = 0;
    for (; i < n && s[i] < 0x80; ++i)
        o[i] = static_cast<char>(s[i]);
    out.resize(start + static_cast<size_t>(i));
    if (i < n)
        out += text.mid(i).toUtf8().toStdString();
}

QString fromUtf8(const char* text) { return QString::fromUtf8(text); }

template <class Int>
bool parseInt(std::string_view t, Int& out)
{
    while (!t.empty() && static_cast<unsigned char>(t.front()) <= ' ')
        t.remove_prefix(1);
    while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ')
        t.remove_suffix(1);
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    if (t.empty())
        return false;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out, 10);
    return ec == std::errc() && p == t.data() + t.size();
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

bool parseBool(std::string_view t, bool& out)
{
    while (!t.empty() && static_cast<unsigned char>(t.front()) <= ' ')
        t.remove_prefix(1);
    while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ')
        t.remove_suffix(1);
    if (equalsNoCase(t, "true")) {
        out = true;
        return true;
    }
    if (equalsNoCase(t, "false")) {
        out = false;
        return true;
    }
    double d = 0;
    if (!XmlTextToDouble(t, d))
        return false;
    out = d != 0;
    return true;
}

struct NumberText {
    char buf[40];
    size_t n = 0;
    const char* c_str()
    {
        buf[n] = 0;
        return buf;
    }
};

// The shortest round-trip text of v when v is a decimal of at most 15 significant digits and a
// few decimal places, as coordinates in metres or degrees mostly are; false otherwise. Two
// decimals of at most 15 digits never read as the same double, so such a decimal that reads
// back as v is the one the shortest form has; it is laid out as std::to_chars lays out its
// shortest digits: fixed or scientific, whichever is shorter, fixed on a tie. The digits come
// from the integer to_chars, several times faster than the general shortest search.
bool shortDecimalText(double v, NumberText& t)
{
    const double a = std::fabs(v);
    int decimals = 0;
    double scale = 1;
    if (a < 1e7) {
        decimals = 8;
        scale = 1e8;
    } else if (a < 1e11) {
        decimals = 4;
        scale = 1e4;
    } else if (!(a < 1e15)) {
        return false;
    }
    const double scaled = a * scale;
    // Below 1e15 the integer is exact, and the division rounds as reading its text would.
    if (a == 0 || scaled != std::floor(scaled) || static_cast<double>(static_cast<uint64_t>(scaled)) / scale != a)
        return false;
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(scaled)).ptr;
    int exponent = -decimals; // v = digits * 10^exponent
    while (end[-1] == '0') {
        --end;
        ++exponent;
    }
    const int k = static_cast<int>(end - digits);
    const int sciExponent = k - 1 + exponent;
    const int absExponent = std::abs(sciExponent);
    const int sciLength = k + (k > 1 ? 1 : 0) + 2 + (absExponent >= 100 ? 3 : 2);
    const int fixedLength = exponent >= 0 ? k + exponent : sciExponent >= 0 ? k + 1 : k + 1 - sciExponent;
    char* o = t.buf;
    if (std::signbit(v))
        *o++ = '-';
    if (fixedLength <= sciLength) {
        if (exponent >= 0) {
            o = std::copy(digits, end, o);
            o = std::fill_n(o, exponent, '0');
        } else if (sciExponent >= 0) {
            o = std::copy(digits, digits + sciExponent + 1, o);
            *o++ = '.';
            o = std::copy(digits + sciExponent + 1, end, o);
        } else {
            *o++ = '0';
            *o++ = '.';
            o = std::fill_n(o, -sciExponent - 1, '0');
            o = std::copy(digits, end, o);
        }
    } else {
        *o++ = digits[0];
        if (k > 1) {
            *o++ = '.';
            o = std::copy(digits + 1, end, o);
        }
        *o++ = 'e';
        *o++ = sciExponent < 0 ? '-' : '+';
        if (absExponent < 10)
            *o++ = '0';
        o = std::to_chars(o, t.buf + sizeof t.buf, absExponent).ptr;
    }
    t.n = static_cast<size_t>(o - t.buf);
    return true;
}

NumberText doubleText(double v)
{
    NumberText t;
    if (shortDecimalText(v, t))
        return t;
    if (std::isnan(v)) {
        std::memcpy(t.buf, "NAN", 3);
        t.n = 3;
    } else if (std::isinf(v)) {
        const char* s = v > 0 ? "INF" : "-INF";
        t.n = std::strlen(s);
        std::memcpy(t.buf, s, t.n);
    } else {
        const auto r = std::to_chars(t.buf, t.buf + sizeof t.buf - 1, v);
        t.n = static_cast<size_t>(r.ptr - t.buf);
    }
    return t;
}

template <class Int>
NumberText intText(Int v)
{
    NumberText t;
    const auto r = std::to_chars(t.buf, t.buf + sizeof t.buf - 1, v);
    t.n = static_cast<size_t>(r.ptr - t.buf);
    return t;
}

// Exactly positive zero: a -0.0 coordinate is written, so that it reads back with its sign.
bool isPositiveZero(double v) { return v == 0 && !std::signbit(v); }

// Point-like items leave zero fields out; an item of nothing but zeros is not written.
struct DoubleField {
    const char* name;
    double value;
};
struct IntField {
    const char* name;
    int32_t value;
};

// The serialised document in pieces of growing size: one growing string copied its whole text
// at every doubling.
class PiecesWriter : public pugi::xml_writer {
public:
    void write(const void* data, size_t size) override
    {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            if (pieces.empty() || pieces.back().size() == pieces.back().capacity()) {
                pieces.emplace_back();
                pieces.back().reserve(std::min<size_t>(size_t(64) << pieces.size(), size_t(1) << 24));
            }
            std::string& last = pieces.back();
            const size_t n = std::min(size, last.capacity() - last.size());
            last.append(p, n);
            p += n;
            size -= n;
            total += n;
        }
    }
    std::vector<std::string> pieces;
    size_t total = 0;
};

// A growing text in pieces of growing size, never moved once written.
class TextPieces {
public:
    struct Piece {
        std::unique_ptr<char[]> data;
        size_t size = 0;
    };

    void clear()
    {
        pieces_.clear();
        free_ = 0;
        total_ = 0;
    }
    size_t size() const { return total_; }
    // Calls f(data, size) for each piece in order.
    template <class F>
    void forEach(F&& f) const
    {
        for (const Piece& p : pieces_)
            f(p.data.get(), p.size);
    }

    TextPieces& operator+=(std::string_view text)
    {
        if (text.size() <= free_) {
            Piece& last = pieces_.back();
            std::memcpy(last.data.get() + last.size, text.data(), text.size());
            last.size += text.size();
            free_ -= text.size();
            total_ += text.size();
            return *this;
        }
        appendToNewPieces(text);
        return *this;
    }
    TextPieces& operator+=(char c) { return *this += std::string_view(&c, 1); }
    void append(size_t count, char c)
    {
        static constexpr char blanks[] = "                                ";
        if (c == ' ' && count < sizeof blanks) {
            *this += std::string_view(blanks, count);
            return;
        }
        for (size_t i = 0; i < count; ++i)
            *this += c;
    }

private:
    void appendToNewPieces(std::string_view text)
    {
        while (!text.empty()) {
            if (free_ == 0) {
                const size_t capacity = std::min<size_t>(size_t(4096) << pieces_.size(), size_t(1) << 24);
                pieces_.push_back({std::make_unique_for_overwrite<char[]>(capacity), 0});
                free_ = capacity;
            }
            Piece& last = pieces_.back();
            const size_t n = std::min(text.size(), free_);
            std::memcpy(last.data.get() + last.size, text.data(), n);
            last.size += n;
            free_ -= n;
            total_ += n;
            text.remove_prefix(n);
        }
    }

    std::vector<Piece> pieces_;
    size_t free_ = 0; // room left in the last piece
    size_t total_ = 0;
};

// The slots of a name table, in zeroed memory from the system (zero bytes are an empty slot):
// a large table is mapped as huge pages, since lookups in a large element jump about it and with
// 4 KB pages nearly every one also missed the address cache.
template <class T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    ZeroedArray() = default;
    explicit ZeroedArray(size_t n)
        : memory_(TLocalHeap::TakeZeroedMemory(static_cast<int64_t>(n * sizeof(T)))), size_(n)
    {}
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }
    void swap(ZeroedArray& other) noexcept
    {
        std::swap(memory_, other.memory_);
        std::swap(size_, other.size_);
    }

private:
    T* data() const { return reinterpret_cast<T*>(memory_.get()); }

    TLocalHeap::TMemory memory_;
    size_t size_ = 0;
};

// The zlib state of a stream's binary and picture items, kept for the stream's life. Creating
// and freeing it per item cost about a millisecond: its buffers are large enough to be mapped
// and unmapped by the allocator each time. The text is the same as CompressToText's.
class ZlibLetters {
public:
    ZlibLetters() = default;
    ZlibLetters(const ZlibLetters&) = delete;
    ZlibLetters& operator=(const ZlibLetters&) = delete;
    ~ZlibLetters()
    {
        if (deflating_)
            deflateEnd(&deflate_);
        if (inflating_)
            inflateEnd(&inflate_);
    }

    // zlib stream at level 9, then letters.
    std::string Compress(const void* data, int32_t size)
    {
        if (!deflating_) {
            if (deflateInit(&deflate_, 9) != Z_OK)
                throw EOutOfMemory(QStringLiteral("zlib: deflateInit"));
            deflating_ = true;
        } else if (deflateReset(&deflate_) != Z_OK) {
            throw EOutOfMemory(QStringLiteral("zlib: deflateReset"));
        }
        static const Bytef empty = 0;
        packed_.resize(deflateBound(&deflate_, static_cast<uLong>(std::max(size, 0))));
        deflate_.next_in = size > 0 ? const_cast<Bytef*>(static_cast<const Bytef*>(data)) : const_cast<Bytef*>(&empty);
        deflate_.avail_in = static_cast<uInt>(std::max(size, 0));
        deflate_.next_out = packed_.data();
        deflate_.avail_out = static_cast<uInt>(packed_.size());
        if (deflate(&deflate_, Z_FINISH) != Z_STREAM_END)
            throw EOutOfMemory(QStringLiteral("zlib: deflate"));
        return EncodeBytesBase51(packed_.data(), static_cast<int32_t>(deflate_.total_out)).toStdString();
    }

    // Letters, then inflate into buffer; false on any failure or data longer than size, as
    // DecompressFromText.
    bool Decompress(std::string_view letters, void* buffer, int32_t size, int32_t& unpacked)
    {
        unpacked = 0;
        if (size < 0 || (size > 0 && !buffer))
            return false;
        const QString text = QString::fromLatin1(letters.data(), static_cast<qsizetype>(letters.size()));
        const int32_t n = Base51DecodedLength(text);
        packed_.resize(static_cast<size_t>(std::max(n, 0)));
        if (!DecodeBytesBase51(text, packed_.data(), n))
            return false;
        if (!inflating_) {
            if (inflateInit(&inflate_) != Z_OK)
                return false;
            inflating_ = true;
        } else if (inflateReset(&inflate_) != Z_OK) {
            return false;
        }
        Bytef spare = 0; // zlib wants a real pointer even for no room at all
        inflate_.next_in = packed_.data();
        inflate_.avail_in = static_cast<uInt>(packed_.size());
        inflate_.next_out = size > 0 ? static_cast<Bytef*>(buffer) : &spare;
        inflate_.avail_out = static_cast<uInt>(size);
        int ret = Z_OK;
        while (ret == Z_OK)
            ret = inflate(&inflate_, Z_FINISH); // output beyond size stops it with Z_BUF_ERROR
        // Bytes after the zlib stream: the text is not ours.
        if (ret != Z_STREAM_END || inflate_.avail_in != 0)
            return false;
        unpacked = static_cast<int32_t>(inflate_.total_out);
        return true;
    }

private:
    z_stream deflate_{};
    z_stream inflate_{};
    bool deflating_ = false;
    bool inflating_ = false;
    std::vector<Bytef> packed_;
};

} // namespace

std::string XmlDoubleText(double value)
{
    NumberText t = doubleText(value);
    return std::string(t.buf, t.n);
}

namespace {
// A text of at most 15 digits with or without a fraction ("-1234.25"): its digits as one integer,
// exact below 2^53, divided by an exact power of ten; the division rounds once, as reading the
// text must. Several times faster than the general reading; false for any other text.
bool shortDecimalValue(std::string_view t, double& value)
{
    constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = t.data();
    const char* const end = p + t.size();
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    // Fifteen digits and a point at most: longer texts go to the general reading at once.
    if (end - p > 16)
        return false;
    uint64_t whole = 0;
    const auto [wholeEnd, wholeError] = std::from_chars(p, end, whole);
    if (wholeError != std::errc() || wholeEnd == p || wholeEnd - p > 15)
        return false;
    uint64_t fraction = 0;
    ptrdiff_t decimals = 0;
    if (wholeEnd != end) {
        if (*wholeEnd != '.')
            return false;
        const auto [fractionEnd, fractionError] = std::from_chars(wholeEnd + 1, end, fraction);
        decimals = fractionEnd - (wholeEnd + 1);
        if (fractionError != std::errc() || fractionEnd != end || decimals == 0 || (wholeEnd - p) + decimals > 15)
            return false;
    }
    const double magnitude =
        static_cast<double>(whole * static_cast<uint64_t>(kPowers[decimals]) + fraction) / kPowers[decimals];
    value = negative ? -magnitude : magnitude;
    return true;
}
} // namespace

bool XmlTextToDouble(std::string_view t, double& value)
{
    while (!t.empty() && static_cast<unsigned char>(t.front()) <= ' ')
        t.remove_prefix(1);
    while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ')
        t.remove_suffix(1);
    if (equalsNoCase(t, "NAN")) {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (equalsNoCase(t, "INF") || equalsNoCase(t, "+INF")) {
        value = std::numeric_limits<double>::infinity();
        return true;
    }
    if (equalsNoCase(t, "-INF")) {
        value = -std::numeric_limits<double>::infinity();
        return true;
    }
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    if (t.empty() || (t.front() == '-' && t.size() > 1 && t[1] == '+'))
        return false;
    if (shortDecimalValue(t, value))
        return true;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
    return ec == std::errc() && p == t.data() + t.size();
}

// ---------------------------------------------------------------------------------------------

struct TPropertyStreamXML::Impl {
    // The element children of one element by local name, in an open-addressing table (the
    // first of equal names stays): records hold one element per point, and a node-based map
    // spent most of a record's read on allocating and chasing its nodes.
    struct Level {
        explicit Level(pugi::xml_node n) : node(n) {}

        // A slot carries the child's name and value text, so that a lookup of a value in a large
        // element touches the slot and the name's text (the value's lies beside it), not the
        // per-child lists, the node and the attribute: in a large element each is a cache miss.
        struct Slot {
            uint32_t hash = 0;
            uint32_t child = 0; // position in children plus one; 0 for an empty slot
            const char* name = nullptr;
            // The text of the "Value" attribute when it is the first, taken when the table is
            // filled; null otherwise (an element appended after that gets its attributes after
            // its slot). Attributes are set once, when they are appended.
            const char* value = nullptr;
        };
        static const char* valueText(pugi::xml_node c)
        {
            const pugi::xml_attribute a = c.first_attribute();
            return a && std::strcmp(a.name(), "Value") == 0 ? a.value() : nullptr;
        }

        pugi::xml_node node;
        bool indexed = false;
        std::vector<pugi::xml_node> children;
        std::vector<const char*> names; // per child: its local name, inside the document
        std::vector<uint32_t> hashes;   // per child: the hash of its local name
        std::vector<uint8_t> first;     // per child: whether no earlier child has its name
        ZeroedArray<Slot> table;        // empty until needed; then a power of two long, at most half full
        std::vector<uint64_t> filter;   // while the table is empty: see fillFilter
        size_t used = 0;
        size_t next = 0; // the child after the last one found: items are mostly read in order
        uint32_t guessesHit = 0;
        uint32_t guessesMissed = 0;
        static constexpr uint32_t kGuessSlack = 16;
        static constexpr size_t kSmallElement = 4096;

        static constexpr uint32_t kHashStart = 2166136261u;
        static uint32_t hashStep(uint32_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 16777619u; }
        static uint32_t hashOf(std::string_view name)
        {
            uint32_t h = kHashStart;
            for (const char c : name)
                h = hashStep(h, c);
            return h;
        }
        // The name after the last ':' and its hash, in one pass over the name.
        static std::string_view localName(pugi::xml_node c, uint32_t& hash)
        {
            const char* const name = c.name();
            const char* start = name;
            const char* p = name;
            uint32_t h = kHashStart;
            for (; *p; ++p) {
                if (*p == ':') {
                    start = p + 1;
                    h = kHashStart;
                } else {
                    h = hashStep(h, *p);
                }
            }
            hash = h;
            return {start, static_cast<size_t>(p - start)};
        }

        // One walk over the children (their nodes lie far apart). The table waits for the first
        // lookup the guess cannot answer: a record read in order never needs it, and filling it
        // for a large element is a cache miss per child.
        void index()
        {
            if (indexed)
                return;
            indexed = true;
            for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
                if (c.type() != pugi::node_element)
                    continue;
                uint32_t hash = 0;
                children.push_back(c);
                names.push_back(localName(c, hash).data());
                hashes.push_back(hash);
            }
            // A small table stays within the caches: it is cheaper to fill at once than the
            // sort and the filter are to make.
            if (children.size() <= kSmallElement) {
                fillTable();
                return;
            }
            markFirstOfEachName();
            fillFilter();
        }
        // A bit filter of the children's names (two bits per name, about eight bits a name): a
        // name the guess misses is mostly one that is not there at all, such as a point at the
        // origin left out of a record, and the filter answers that without the table.
        void fillFilter()
        {
            size_t bits = 64;
            while (bits < 8 * children.size())
                bits *= 2;
            filter.assign(bits / 64, 0);
            for (const uint32_t h : hashes) {
                const auto [a, b] = filterBits(h);
                filter[a / 64] |= uint64_t{1} << (a % 64);
                filter[b / 64] |= uint64_t{1} << (b % 64);
            }
        }
        std::pair<size_t, size_t> filterBits(uint32_t hash) const
        {
            const size_t mask = filter.size() * 64 - 1;
            return {hash & mask, (hash * 0x9E3779B1u >> 7) & mask};
        }
        bool mayHave(uint32_t hash) const
        {
            const auto [a, b] = filterBits(hash);
            return (filter[a / 64] >> (a % 64) & 1) && (filter[b / 64] >> (b % 64) & 1);
        }
        // first[] without the table: the children sorted by hash (a stable radix sort keeps
        // equal hashes in document order), and names compared only within a run of one hash.
        void markFirstOfEachName()
        {
            const size_t n = children.size();
            first.assign(n, 1);
            if (n < 2)
                return;
            std::vector<uint32_t> order(n), scratch(n);
            for (size_t i = 0; i < n; ++i)
                order[i] = static_cast<uint32_t>(i);
            constexpr int kBits = 11;
            constexpr uint32_t kBuckets = 1u << kBits;
            std::vector<uint32_t> counts(kBuckets);
            for (int shift = 0; shift < 32; shift += kBits) {
                std::fill(counts.begin(), counts.end(), 0u);
                for (size_t i = 0; i < n; ++i)
                    ++counts[(hashes[i] >> shift) & (kBuckets - 1)];
                uint32_t sum = 0;
                for (uint32_t& c : counts)
                    sum += std::exchange(c, sum);
                for (const uint32_t i : order)
                    scratch[counts[(hashes[i] >> shift) & (kBuckets - 1)]++] = i;
                order.swap(scratch);
            }
            for (size_t run = 0; run < n;) {
                size_t end = run + 1;
                while (end < n && hashes[order[end]] == hashes[order[run]])
                    ++end;
                for (size_t j = run + 1; j < end; ++j) {
                    for (size_t k = run; k < j; ++k) {
                        if (first[order[k]] && std::strcmp(names[order[k]], names[order[j]]) == 0) {
                            first[order[j]] = 0;
                            break;
                        }
                    }
                }
                run = end;
            }
        }
        // The table of the children's first names, and first[] from it (the same as the sort
        // gives), filled when a lookup first needs it.
        void fillTable()
        {
            if (!table.empty())
                return;
            rehash(children.size());
            first.assign(children.size(), 1);
            for (size_t i = 0; i < children.size(); ++i) {
                const char* value = nullptr;
                if (lookUp(hashes[i], names[i], value))
                    first[i] = 0;
                else
                    place(i);
            }
        }
        void rehash(size_t expected)
        {
            size_t size = 16;
            while (size < 2 * expected + 2)
                size *= 2;
            if (size <= table.size())
                return;
            ZeroedArray<Slot> old(size);
            old.swap(table);
            const size_t mask = table.size() - 1;
            // The names are distinct already: each goes to the first free slot.
            for (const Slot& s : old) {
                if (!s.child)
                    continue;
                size_t i = s.hash & mask;
                while (table[i].child)
                    i = (i + 1) & mask;
                table[i] = s;
            }
        }
        // Whether the name stored in the document (ended by its NUL) is name.
        static bool sameAs(const char* n, std::string_view name)
        {
            for (size_t i = 0; i < name.size(); ++i) {
                if (n[i] == 0 || n[i] != name[i])
                    return false;
            }
            return n[name.size()] == 0;
        }
        static bool named(const Slot& s, uint32_t hash, std::string_view name)
        {
            return s.hash == hash && sameAs(s.name, name);
        }
        // Enters children[i], the first of its name, in the table. Its value text is taken
        // now: every child's attributes are set by the time the table is filled, except a
        // child being appended, which has none yet and whose slot stays without one.
        void place(size_t i)
        {
            const size_t mask = table.size() - 1;
            size_t k = hashes[i] & mask;
            while (table[k].child)
                k = (k + 1) & mask;
            table[k] = {hashes[i], static_cast<uint32_t>(i + 1), names[i], valueText(children[i])};
            ++used;
        }
        void add(pugi::xml_node c)
        {
            fillTable();
            if (2 * (used + 1) + 2 > table.size())
                rehash(std::max<size_t>(used + 1, 2 * used));
            uint32_t hash = 0;
            children.push_back(c);
            names.push_back(localName(c, hash).data());
            hashes.push_back(hash);
            const char* value = nullptr;
            const bool isFirst = lookUp(hash, names.back(), value) == 0;
            first.push_back(isFirst);
            if (isFirst)
                place(children.size() - 1);
        }
        // The table's answer for a name: as locate, without the guess.
        uint32_t lookUp(uint32_t hash, std::string_view name, const char*& value) const
        {
            const size_t mask = table.size() - 1;
            for (size_t i = hash & mask;; i = (i + 1) & mask) {
                const Slot& t = table[i];
                if (!t.child)
                    return 0;
                if (named(t, hash, name)) {
                    value = t.value;
                    return t.child;
                }
            }
        }
        // The named child's position in children plus one, 0 when there is none; value: the
        // text of its "Value" attribute when the slot knows it, else null.
        uint32_t locate(std::string_view name, const char*& value)
        {
            const uint32_t hash = hashOf(name);
            value = nullptr;
            // The guess costs a miss of its own in a large element read out of order, so it is
            // dropped while it fails more often than it hits.
            if (guessesMissed <= guessesHit + kGuessSlack && next < children.size()) {
                if (hashes[next] == hash && first[next] && sameAs(names[next], name)) {
                    ++guessesHit;
                    return static_cast<uint32_t>(++next);
                }
                ++guessesMissed;
            }
            if (table.empty() && !mayHave(hash))
                return 0;
            fillTable();
            const uint32_t child = lookUp(hash, name, value);
            if (child)
                next = child;
            return child;
        }
        pugi::xml_node find(std::string_view name)
        {
            const char* value = nullptr;
            const uint32_t child = locate(name, value);
            return child ? children[child - 1] : pugi::xml_node();
        }
    };

    TStream* stream = nullptr;
    int64_t origin = 0;
    bool modified = false;
    ZlibLetters zlib;
    pugi::xml_document doc;
    std::vector<Level> levels; // the document node first, the current element last
    std::string nameBuffer;
    std::string valueBuffer;

    Level& current()
    {
        materialize();
        KELVO_ASSERT(!levels.empty(), "PrpStrmsXML");
        return levels.back();
    }

    // The element name of an item: an "A" before a leading digit.
    std::string_view elementName(const QString& name)
    {
        if (asciiElementName(name))
            return nameBuffer;
        nameBuffer.clear();
        if (!name.isEmpty() && name[0] >= u'0' && name[0] <= u'9')
            nameBuffer.push_back('A');
        appendUtf8(nameBuffer, name);
        return nameBuffer;
    }

    // The element name of an item made of ASCII name characters, checked as it is copied into
    // nameBuffer: item names are mostly such, and this is one pass instead of a check and a
    // conversion. False, with nameBuffer undefined, for any other name.
    bool asciiElementName(const QString& name)
    {
        const qsizetype n = name.size();
        if (n == 0)
            return false;
        const auto* const s = reinterpret_cast<const char16_t*>(name.utf16());
        const bool digit = s[0] >= u'0' && s[0] <= u'9';
        nameBuffer.resize(static_cast<size_t>(n) + (digit ? 1 : 0));
        char* o = nameBuffer.data();
        if (digit)
            *o++ = 'A';
        // Per ASCII character: 2 when it may start a name, 1 when it may only follow.
        static constexpr auto kClass = [] {
            std::array<uint8_t, 128> c{};
            for (int k = 0; k < 128; ++k) {
                if ((k >= 'A' && k <= 'Z') || (k >= 'a' && k <= 'z') || k == '_')
                    c[k] = 2;
                else if ((k >= '0' && k <= '9') || k == '-' || k == '.')
                    c[k] = 1;
            }
            return c;
        }();
        // The first character must start a name, unless the "A" starts it.
        if (s[0] >= 128 || kClass[s[0]] < (digit ? 1 : 2))
            return false;
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t c = s[i];
            if (c >= 128 || kClass[c] == 0)
                return false;
            o[i] = static_cast<char>(c);
        }
        return true;
    }

    pugi::xml_node find(const QString& name)
    {
        materialize();
        if (levels.empty())
            return {};
        Level& level = levels.back();
        level.index();
        return level.find(elementName(name));
    }

    // The text of the named item's "Value" attribute; false when there is no such item (an item
    // without the attribute reads as empty text, as pugixml gives it).
    bool findValue(const QString& name, std::string_view& value)
    {
        materialize();
        if (levels.empty())
            return false;
        Level& level = levels.back();
        level.index();
        const char* known = nullptr;
        const uint32_t child = level.locate(elementName(name), known);
        if (!child)
            return false;
        value = known ? known : level.children[child - 1].attribute("Value").value();
        return true;
    }

    // --- A new document as text ------------------------------------------------------------
    // A new document that is only written is kept as the text the DOM writer would give for it:
    // each item appended costs no element, attribute and string allocations, and closing writes
    // the text as it is. The DOM is parsed from the text when anything else is asked.
    struct OpenElement {
        std::string name;
        bool hasChildren;
    };
    bool textMode = false;
    TextPieces text;               // without the declaration
    std::vector<OpenElement> open; // the root first
    size_t textLevels = 0;         // what levels.size() would be

    // Attribute values the text carries without a difference from the DOM writer's form, which
    // writes control characters and, depending on its version, '>' and '\'' as references.
    static bool textSafe(std::string_view v)
    {
        return std::all_of(v.begin(), v.end(),
                           [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '>' && c != '\''; });
    }

    void textStartTag(std::string_view element)
    {
        OpenElement& parent = open.back();
        if (!parent.hasChildren) {
            text += ">\n";
            parent.hasChildren = true;
        }
        // The indentation, '<' and the name in one piece when they are short.
        const size_t indent = 2 * open.size();
        char piece[128];
        if (indent + 1 + element.size() > sizeof piece) {
            text.append(indent, ' ');
            text += '<';
            text += element;
            return;
        }
        std::memset(piece, ' ', indent);
        piece[indent] = '<';
        std::copy_n(element.data(), element.size(), piece + indent + 1);
        text += std::string_view(piece, indent + 1 + element.size());
    }

    void textCloseElement()
    {
        const OpenElement e = std::move(open.back());
        open.pop_back();
        if (!e.hasChildren) {
            text += " />\n";
            return;
        }
        text.append(2 * open.size(), ' ');
        text += "</";
        text += e.name;
        text += ">\n";
    }

    // Builds the DOM from the text, with the same directories open.
    void materialize()
    {
        if (!textMode)
            return;
        while (!open.empty())
            textCloseElement();
        textMode = false;
        auto* buffer = static_cast<char*>(pugi::get_memory_allocation_function()(std::max<size_t>(text.size(), 1)));
        if (!buffer)
            throw EOutOfMemory(QStringLiteral("PrpStrmsXML"));
        size_t length = 0;
        text.forEach([&](const char* data, size_t size) {
            std::memcpy(buffer + length, data, size);
            length += size;
        });
        text.clear();
        doc.reset();
        if (!doc.load_buffer_inplace_own(buffer, length, pugi::parse_default, pugi::encoding_utf8))
            throw EPropertyStream(SDamagedData);
        levels.clear();
        if (textLevels >= 1)
            levels.push_back(Level(doc));
        pugi::xml_node n = doc.document_element();
        for (size_t i = 1; i < textLevels; ++i) {
            levels.push_back(Level(n));
            n = n.last_child();
        }
    }

    size_t levelCount() const { return textMode ? textLevels : levels.size(); }

    // Starts a new item: in text mode its start tag (the element returned is none), else a new
    // element. values: the attribute values that will follow, so that text mode is left first
    // when the text cannot carry one of them.
    pugi::xml_node append(const QString& name, std::initializer_list<std::string_view> values = {})
    {
        if (levelCount() < 2)
            throw EPropertyStream(SInvalidMode);
        if (!asciiElementName(name)) {
            const bool digit = !name.isEmpty() && name[0] >= u'0' && name[0] <= u'9';
            if (!isValidXmlName(name) && !(digit && isValidXmlName(QString(u'A') + name)))
                throw EPropertyStream(SInvalidName.arg(name));
            elementName(name);
        }
        // nameBuffer holds the element name from here on.
        modified = true;
        if (textMode && !std::all_of(values.begin(), values.end(), textSafe))
            materialize();
        if (textMode) {
            textStartTag(nameBuffer);
            return {};
        }
        Level& level = levels.back();
        pugi::xml_node e = level.node.append_child(pugi::node_element);
        e.set_name(nameBuffer.data());
        if (level.indexed)
            level.add(e);
        return e;
    }

    void attr(pugi::xml_node e, const char* name, std::string_view value)
    {
        if (!textMode) {
            e.append_attribute(name).set_value(value.data(), value.size());
            return;
        }
        text += ' ';
        text += name;
        text += "=\"";
        size_t from = 0;
        for (size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (c == '&' || c == '<' || c == '"') {
                text += value.substr(from, i - from);
                text += c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&quot;";
                from = i + 1;
            }
        }
        text += value.substr(from);
        text += '"';
    }
    // Number texts need no references.
    void attr(pugi::xml_node e, const char* name, NumberText t)
    {
        if (!textMode) {
            e.append_attribute(name).set_value(t.buf, t.n);
            return;
        }
        // One piece per attribute: a point item is mostly these.
        char piece[sizeof t.buf + 32];
        const size_t length = std::strlen(name);
        if (length + t.n + 4 > sizeof piece) {
            text += ' ';
            text += name;
            text += "=\"";
            text += std::string_view(t.buf, t.n);
            text += '"';
            return;
        }
        char* p = piece;
        *p++ = ' ';
        p = std::copy_n(name, length, p);
        *p++ = '=';
        *p++ = '"';
        p = std::copy_n(t.buf, t.n, p);
        *p++ = '"';
        text += std::string_view(piece, static_cast<size_t>(p - piece));
    }

    // Ends an item started by append (not a directory).
    void endItem()
    {
        if (textMode)
            text += " />\n";
    }

    // An item of a single attribute.
    void writeValue(const QString& name, const char* attribute, std::string_view value)
    {
        const pugi::xml_node e = append(name, {value});
        attr(e, attribute, value);
        endItem();
    }

    void createDirectory(const QString& name)
    {
        const pugi::xml_node e = append(name);
        if (textMode) {
            open.push_back({nameBuffer, false});
            ++textLevels;
        } else {
            levels.push_back(Level(e));
        }
    }

    bool closeDirectory()
    {
        if (!textMode) {
            if (levels.empty())
                return false;
            levels.pop_back();
            return !levels.empty();
        }
        if (textLevels == 0)
            return false;
        if (textLevels >= 2)
            textCloseElement();
        --textLevels;
        return textLevels > 0;
    }

    template <size_t N>
    void writeDoubles(const QString& name, const DoubleField (&fields)[N])
    {
        if (std::all_of(fields, fields + N, [](const DoubleField& f) { return isPositiveZero(f.value); }))
            return;
        pugi::xml_node e = append(name);
        for (const DoubleField& f : fields) {
            if (!isPositiveZero(f.value))
                attr(e, f.name, doubleText(f.value));
        }
        endItem();
    }

    // Zero coordinates are left out (a negative zero double is kept), and so is a zero Id; an
    // item of nothing but zeros is not written.
    void writePoint(const QString& name, const TPointItemKind& kind, const TPointItemValue& value)
    {
        const auto omitted = [&](double v) { return kind.IntegerCoordinates ? v == 0 : isPositiveZero(v); };
        const double* coordinates = value.Coordinates;
        if (kind.IntegerCoordinates) {
            // Checked before anything is appended.
            for (int i = 0; i < kind.Coordinates; ++i)
                PointItemInteger(coordinates[i]);
        }
        if (value.Id == 0 || !kind.HasId) {
            if (std::all_of(coordinates, coordinates + kind.Coordinates, omitted))
                return;
        }
        pugi::xml_node e = append(name);
        if (kind.HasId && value.Id != 0)
            attr(e, "Id", intText(value.Id));
        for (int i = 0; i < kind.Coordinates; ++i) {
            const double v = coordinates[i];
            if (omitted(v))
                continue;
            if (kind.IntegerCoordinates)
                attr(e, PointCoordinateNames[i], intText(PointItemInteger(v)));
            else
                attr(e, PointCoordinateNames[i], doubleText(v));
        }
        endItem();
    }

    template <size_t N>
    void writeInts(const QString& name, const IntField (&fields)[N])
    {
        if (std::all_of(fields, fields + N, [](const IntField& f) { return f.value == 0; }))
            return;
        pugi::xml_node e = append(name);
        for (const IntField& f : fields) {
            if (f.value != 0)
                attr(e, f.name, intText(f.value));
        }
        endItem();
    }

    void newDocument(const QString& streamName)
    {
        doc.reset();
        levels.clear();
        QString rootName =
            streamName.isEmpty() || streamName == IgnoreStreamType ? QString::fromLatin1(kDefaultRoot) : streamName;
        if (!isValidXmlName(rootName))
            throw EPropertyStream(SInvalidName.arg(rootName));
        textMode = true;
        text.clear();
        open.clear();
        std::string root;
        appendUtf8(root, rootName);
        text += '<';
        text += root;
        open.push_back({std::move(root), false});
        text += " Version=\"";
        text += kVersion;
        text += "\" Vendor=\"";
        text += kVendor;
        text += '"';
        textLevels = 2;
    }

    static pugi::xml_node findRoot(const pugi::xml_document& doc, const QString& streamName)
    {
        if (streamName == IgnoreStreamType)
            return doc.document_element();
        const QByteArray wanted = streamName.isEmpty() ? QByteArray(kDefaultRoot) : streamName.toUtf8();
        for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element && wanted == c.name())
                return c;
        }
        return {};
    }

    static bool parse(pugi::xml_document& doc, TStream& stream, int64_t from)
    {
        const int64_t size = stream.Size() - from;
        if (size <= 0 || size > std::numeric_limits<int32_t>::max())
            return false;
        // The buffer is ours until the document takes it over, whatever fails (or throws) first.
        struct FreeBuffer {
            void operator()(char* p) const { pugi::get_memory_deallocation_function()(p); }
        };
        using Buffer = std::unique_ptr<char, FreeBuffer>;
        const auto allocate = [](size_t n) {
            return Buffer(static_cast<char*>(pugi::get_memory_allocation_function()(std::max<size_t>(n, 1))));
        };
        Buffer buffer = allocate(static_cast<size_t>(size));
        if (!buffer)
            return false;
        stream.Seek(from, TSeekOrigin::soBeginning);
        stream.ReadBuffer(buffer.get(), size);
        size_t length = static_cast<size_t>(size);
        pugi::xml_encoding parseEncoding = pugi::encoding_auto;
        // Texts in UTF-16 or UTF-32 are checked, and parsed, as UTF-8.
        const auto encoding = QStringConverter::encodingForData(QByteArrayView(buffer.get(), size), u'<');
        if (encoding && *encoding != QStringConverter::Utf8) {
            QStringDecoder decode(*encoding);
            const QString text = decode(QByteArrayView(buffer.get(), size));
            buffer.reset();
            // Ill-formed text is refused, never read with replacement characters.
            if (decode.hasError() || hasUnpairedSurrogate(text))
                return false;
            const QByteArray utf8 = text.toUtf8();
            length = static_cast<size_t>(utf8.size());
            buffer = allocate(length);
            if (!buffer)
                return false;
            std::memcpy(buffer.get(), utf8.constData(), length);
            parseEncoding = pugi::encoding_utf8;
        }
        // What the parser reads as UTF-8 must be UTF-8 (a declared Latin-1 text is read as such).
        if (parseEncoding == pugi::encoding_auto && !declaresLatin1(std::string_view(buffer.get(), length))
            && !isValidUtf8(std::string_view(buffer.get(), length)))
            return false;
        if (!referencesAreDefined(std::string_view(buffer.get(), length)))
            return false;
        // The document takes the buffer over and parses it in place. As a fragment, text beside
        // the root element is kept, so that it can be refused.
        const pugi::xml_parse_result r = doc.load_buffer_inplace_own(
            buffer.release(), length, pugi::parse_default | pugi::parse_fragment, parseEncoding);
        return r && documentWellFormed(doc);
    }
};

// ---------------------------------------------------------------------------------------------

TPropertyStreamClass TPropertyStreamXML::ClassInfo()
{
    static const TPropertyStreamClassInfo info = {
        "TPropertyStreamXML",
        [](std::shared_ptr<TStream> stream, const QString& streamName) -> std::unique_ptr<TPropertyStream> {
            return std::make_unique<TPropertyStreamXML>(std::move(stream), streamName);
        },
        &TPropertyStreamXML::CanOpenStream,
    };
    return &info;
}

TPropertyStreamXML::TPropertyStreamXML(std::shared_ptr<TStream> stream, const QString& streamName)
    : TPropertyStream(streamName, std::move(stream)), d_(std::make_unique<Impl>())
{
    if (!Stream())
        throw EPropertyStream(SNoStream);
    d_->stream = Stream();
    d_->origin = Stream()->Position();
    if (Stream()->Size() > d_->origin) {
        if (!Impl::parse(d_->doc, *Stream(), d_->origin))
            throw EPropertyStream(SInvalidFileFormat);
        Stream()->Seek(d_->origin, TSeekOrigin::soBeginning);
        try {
            Rewind();
        } catch (const EAbort&) {
            throw EPropertyStream(SInvalidFileFormat);
        }
    } else {
        d_->newDocument(Name());
    }
}

TPropertyStreamXML::~TPropertyStreamXML() { CloseOnDestroy(); }

bool TPropertyStreamXML::CanOpenStream(TStream& stream, const QString& streamName)
{
    int64_t pos = 0;
    bool result = false;
    try {
        pos = stream.Position();
        pugi::xml_document doc;
        if (Impl::parse(doc, stream, pos))
            result = static_cast<bool>(Impl::findRoot(doc, streamName));
    } catch (...) {
        // Data that cannot be read or parsed is not of this format.
        result = false;
    }
    try {
        stream.Seek(pos, TSeekOrigin::soBeginning);
    } catch (...) {
        // The caller reads on from pos: a stream that cannot seek back cannot be opened.
        result = false;
    }
    return result;
}

void TPropertyStreamXML::Rewind()
{
    d_->materialize();
    d_->levels.clear();
    const pugi::xml_node root = Impl::findRoot(d_->doc, Name());
    if (!root)
        Abort();
    d_->levels.push_back(Impl::Level(d_->doc));
    d_->levels.push_back(Impl::Level(root));
}

void TPropertyStreamXML::Clear()
{
    d_->newDocument(Name());
    d_->modified = true;
}

void TPropertyStreamXML::Finish()
{
    if (!d_->modified)
        return;
    TStream& s = *d_->stream;
    if (d_->textMode) {
        while (!d_->open.empty())
            d_->textCloseElement();
        static constexpr std::string_view declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        s.Seek(d_->origin, TSeekOrigin::soBeginning);
        s.WriteBuffer(declaration.data(), static_cast<int64_t>(declaration.size()));
        d_->text.forEach([&s](const char* data, size_t size) { s.WriteBuffer(data, static_cast<int64_t>(size)); });
        const int64_t end = d_->origin + static_cast<int64_t>(declaration.size() + d_->text.size());
        if (s.Size() > end)
            s.SetSize(end);
        d_->modified = false;
        return;
    }
    pugi::xml_node decl = d_->doc.first_child();
    if (decl.type() != pugi::node_declaration) {
        decl = d_->doc.prepend_child(pugi::node_declaration);
        decl.append_attribute("version").set_value(kVersion);
    }
    if (!decl.attribute("encoding"))
        decl.append_attribute("encoding");
    decl.attribute("encoding").set_value("UTF-8");
    PiecesWriter writer;
    d_->doc.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
    s.Seek(d_->origin, TSeekOrigin::soBeginning);
    for (const std::string& piece : writer.pieces)
        s.WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
    const int64_t end = d_->origin + static_cast<int64_t>(writer.total);
    if (s.Size() > end)
        s.SetSize(end);
    d_->modified = false;
}

// ---------------------------------------------------------------------------------------------
// Directories and listing

int TPropertyStreamXML::ItemCount()
{
    d_->materialize();
    if (d_->levels.empty())
        return 0;
    Impl::Level& level = d_->current();
    level.index();
    return static_cast<int>(level.children.size());
}

void TPropertyStreamXML::CreateDirectory(const QString& name)
{
    // The document node and the root element are not counted.
    const size_t levels = d_->levelCount();
    CheckPropertyStreamDepth(levels >= 2 ? levels - 2 : 0);
    d_->createDirectory(name);
}

bool TPropertyStreamXML::OpenDirectory(const QString& name)
{
    const pugi::xml_node e = d_->find(name);
    if (!e)
        return false;
    // The document node and the root element are not counted.
    CheckPropertyStreamDepth(d_->levels.size() >= 2 ? d_->levels.size() - 2 : 0);
    d_->levels.push_back(Impl::Level(e));
    return true;
}

bool TPropertyStreamXML::CloseDirectory() { return d_->closeDirectory(); }

bool TPropertyStreamXML::GetItem(int index, TPropertyItemType& type, QString& name)
{
    d_->materialize();
    if (d_->levels.empty() || index < 0)
        return false;
    Impl::Level& level = d_->current();
    level.index();
    if (index >= static_cast<int>(level.children.size()))
        return false;
    const pugi::xml_node e = level.children[static_cast<size_t>(index)];
    std::string_view n = e.name();
    if (const size_t colon = n.rfind(':'); colon != std::string_view::npos)
        n.remove_prefix(colon + 1);
    name = QString::fromUtf8(n.data(), static_cast<qsizetype>(n.size()));
    auto has = [&](const char* a) { return static_cast<bool>(e.attribute(a)); };
    using T = TPropertyItemType;
    // A picture carries Data too: ImageClass is asked first, or pictures would list as binary.
    if (has("ImageClass"))
        type = T::Picture;
    else if (has("Data"))
        type = T::Binary;
    else if (has("Id"))
        type = has("M") ? T::IdXYZM : has("Z") ? T::IdXYZ : T::IdXY;
    else if (has("M"))
        type = T::XYZM;
    else if (has("Z"))
        type = T::XYZ;
    else if (has("Y") || has("X") || has("Left") || has("Xmin"))
        type = T::XY;
    else if (!e.first_attribute())
        type = T::Directory;
    else if (has("Value"))
        type = T::String;
    else
        type = T::Any;
    return true;
}

int32_t TPropertyStreamXML::GetItemSize(const QString& name)
{
    const pugi::xml_node e = d_->find(name);
    if (!e)
        return 0;
    const pugi::xml_attribute data = e.attribute("Data");
    if (const pugi::xml_attribute size = e.attribute("Size")) {
        int32_t n = 0;
        if (parseInt(size.value(), n) && n >= 0) {
            // Callers allocate what this says: it must be what the letters can hold.
            const int64_t packed = int64_t{Base51DecodedLength(fromUtf8(data.value()))};
            if (n > packed * kMaxInflation + 1024)
                throw EPropertyStream(SDamagedData);
            return n;
        }
    }
    if (data)
        return static_cast<int32_t>(std::strlen(data.value()) / 2);
    return 1;
}

bool TPropertyStreamXML::ItemExists(const QString& name) { return static_cast<bool>(d_->find(name)); }

// ---------------------------------------------------------------------------------------------
// Writes

void TPropertyStreamXML::WriteInteger(const QString& name, int32_t value, int32_t defaultValue)
{
    if (value != defaultValue) {
        NumberText t = intText(value);
        d_->writeValue(name, "Value", std::string_view(t.buf, t.n));
    }
}

void TPropertyStreamXML::WriteInt64(const QString& name, int64_t value, int64_t defaultValue)
{
    if (value != defaultValue) {
        NumberText t = intText(value);
        d_->writeValue(name, "Value", std::string_view(t.buf, t.n));
    }
}

void TPropertyStreamXML::WriteBoolean(const QString& name, bool value, bool defaultValue)
{
    if (value != defaultValue)
        d_->writeValue(name, "Value", value ? "True" : "False");
}

void TPropertyStreamXML::WriteString(const QString& name, const QString& value, const QString& defaultValue)
{
    if (value == defaultValue)
        return;
    if (hasUnpairedSurrogate(value))
        throw EPropertyStream(SUnpairedSurrogate.arg(name));
    // No XML version can hold U+0000, not even as a reference; the value would end there.
    if (value.contains(QChar(u'\0')))
        throw EPropertyStream(SNulCharacter.arg(name));
    std::string& text = d_->valueBuffer;
    text.clear();
    appendUtf8(text, value);
    d_->writeValue(name, "Value", text);
}

void TPropertyStreamXML::WriteDouble(const QString& name, double value)
{
    NumberText t = doubleText(value);
    d_->writeValue(name, "Value", std::string_view(t.buf, t.n));
}

void TPropertyStreamXML::WriteDateTime(const QString& name, double value, double defaultValue)
{
    // A NaN date is no date; a NaN default (the deep copy's "always write") differs from every date.
    if (value == defaultValue || std::isnan(value))
        return;
    WriteDouble(name, value);
}

void TPropertyStreamXML::WriteGUID(const QString& name, const TGUID& guid)
{
    if (guid.IsNull())
        return;
    const QByteArray text = GUIDToString(guid).toLatin1();
    d_->writeValue(name, "Value", std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

void TPropertyStreamXML::WriteBinary(const QString& name, const void* buffer, int32_t size)
{
    size = std::max(size, 0);
    if (size <= kHexLimit) {
        char hex[2 * kHexLimit];
        const auto* b = static_cast<const uint8_t*>(buffer);
        for (int32_t i = 0; i < size; ++i) {
            hex[2 * i] = kHexDigits[b[i] >> 4];
            hex[2 * i + 1] = kHexDigits[b[i] & 15];
        }
        d_->writeValue(name, "Data", std::string_view(hex, static_cast<size_t>(2 * size)));
        return;
    }
    const std::string letters = d_->zlib.Compress(buffer, size);
    pugi::xml_node e = d_->append(name, {letters});
    d_->attr(e, "Size", intText(size));
    d_->attr(e, "Data", letters);
    d_->endItem();
}

void TPropertyStreamXML::WritePicture(const QString& name, const TGraphic* graphic)
{
    if (!graphic || graphic->Empty())
        return;
    TMemoryStream data;
    graphic->SaveToStream(data);
    if (data.Size() > std::numeric_limits<int32_t>::max())
        throw EPropertyStream(SDamagedData);
    const auto size = static_cast<int32_t>(data.Size());
    const QByteArray imageClass = graphic->ClassName().mid(1).toUtf8();
    const std::string_view imageClassText(imageClass.constData(), std::strlen(imageClass.constData()));
    const std::string letters = d_->zlib.Compress(data.Memory(), size);
    pugi::xml_node e = d_->append(name, {imageClassText, letters});
    d_->attr(e, "ImageClass", imageClassText);
    d_->attr(e, "Size", intText(size));
    d_->attr(e, "Data", letters);
    d_->endItem();
}

void TPropertyStreamXML::WritePointItem(const QString& name, const TPointItemKind& kind, const TPointItemValue& value)
{
    d_->writePoint(name, kind, value);
}

void TPropertyStreamXML::WriteRect(const QString& name, const TRect& r)
{
    if (r == TRect{})
        return;
    if (RectIsEmpty(r)) {
        d_->writeValue(name, "Empty", "True");
        return;
    }
    d_->writeInts(name, {{"Left", r.Left}, {"Top", r.Top}, {"Right", r.Right}, {"Bottom", r.Bottom}});
}

void TPropertyStreamXML::WriteModelRect(const QString& name, const TModelRect& r)
{
    if (isPositiveZero(r.Left) && isPositiveZero(r.Top) && isPositiveZero(r.Right) && isPositiveZero(r.Bottom))
        return;
    if (FlatRectIsEmpty(r)) {
        d_->writeValue(name, "Empty", "True");
        return;
    }
    d_->writeDoubles(name, {{"Xmin", r.Left}, {"Xmax", r.Right}, {"Ymin", r.Bottom}, {"Ymax", r.Top}});
}

void TPropertyStreamXML::WritePointTriple(const QString& name, const TParallelogram& p)
{
    if (p == TParallelogram{})
        return;
    if (ParallelogramIsNull(p)) {
        d_->writeValue(name, "Empty", "True");
        return;
    }
    d_->writeInts(
        name, {{"X_0", p[0].X}, {"Y_0", p[0].Y}, {"X_1", p[1].X}, {"Y_1", p[1].Y}, {"X_2", p[2].X}, {"Y_2", p[2].Y}});
}

void TPropertyStreamXML::WriteModelPointTriple(const QString& name, const TDoubleParallelogram& p)
{
    if (std::all_of(p.begin(), p.end(),
                    [](const TDoublePoint& q) { return isPositiveZero(q.X) && isPositiveZero(q.Y); }))
        return;
    if (DoubleParallelogramIsNull(p)) {
        d_->writeValue(name, "Empty", "True");
        return;
    }
    d_->writeDoubles(
        name, {{"X_0", p[0].X}, {"Y_0", p[0].Y}, {"X_1", p[1].X}, {"Y_1", p[1].Y}, {"X_2", p[2].X}, {"Y_2", p[2].Y}});
}

// ---------------------------------------------------------------------------------------------
// Reads

namespace {
std::string_view valueOf(pugi::xml_node e, const char* attribute = "Value") { return e.attribute(attribute).value(); }

double doubleAttr(pugi::xml_node e, const char* name)
{
    double v = 0;
    const pugi::xml_attribute a = e.attribute(name);
    return a && XmlTextToDouble(a.value(), v) ? v : 0.0;
}

int32_t intAttr(pugi::xml_node e, const char* name)
{
    int32_t v = 0;
    const pugi::xml_attribute a = e.attribute(name);
    return a && parseInt(std::string_view(a.value()), v) ? v : 0;
}
} // namespace

int32_t TPropertyStreamXML::ReadInteger(const QString& name, int32_t defaultValue)
{
    std::string_view text;
    int32_t v = 0;
    return d_->findValue(name, text) && parseInt(text, v) ? v : defaultValue;
}

int64_t TPropertyStreamXML::ReadInt64(const QString& name, int64_t defaultValue)
{
    std::string_view text;
    int64_t v = 0;
    return d_->findValue(name, text) && parseInt(text, v) ? v : defaultValue;
}

bool TPropertyStreamXML::ReadBoolean(const QString& name, bool defaultValue)
{
    std::string_view text;
    bool v = false;
    return d_->findValue(name, text) && parseBool(text, v) ? v : defaultValue;
}

double TPropertyStreamXML::ReadDouble(const QString& name, double defaultValue)
{
    std::string_view text;
    double v = 0;
    return d_->findValue(name, text) && XmlTextToDouble(text, v) ? v : defaultValue;
}

double TPropertyStreamXML::ReadDateTime(const QString& name, double defaultValue)
{
    return ReadDouble(name, defaultValue);
}

QString TPropertyStreamXML::ReadString(const QString& name, const QString& defaultValue)
{
    std::string_view v;
    if (!d_->findValue(name, v))
        return defaultValue;
    if (v.find_first_of("\r\n") == std::string_view::npos)
        return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
    // Line breaks read as carriage return and line feed, whatever was stored.
    QString text = QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
    text.remove(u'\r');
    text.replace(u'\n', QStringLiteral("\r\n"));
    return text;
}

bool TPropertyStreamXML::ReadGUID(const QString& name, TGUID& guid)
{
    guid = TGUID{};
    const pugi::xml_node e = d_->find(name);
    if (!e)
        return false;
    try {
        guid = StringToGUID(fromUtf8(e.attribute("Value").value()));
        return true;
    } catch (const EConvertError&) {
        // Not a GUID: the caller's default stands.
        guid = TGUID{};
        return false;
    }
}

bool TPropertyStreamXML::ReadPointItem(const QString& name, const TPointItemKind& kind, const TPointItemTarget& target)
{
    target.Assign(kind, {});
    const pugi::xml_node e = d_->find(name);
    if (!e)
        return false;
    TPointItemValue value;
    // One walk over the attributes rather than a search per field; the first of a name counts,
    // as a search would find it. A field without its attribute, or unreadable, is 0.
    constexpr int kIdField = 4;
    unsigned seen = 0;
    for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
        const char* const n = a.name();
        int field = -1;
        if (n[0] != 0 && n[1] == 0) {
            for (int i = 0; i < kind.Coordinates; ++i) {
                if (n[0] == PointCoordinateNames[i][0])
                    field = i;
            }
        } else if (kind.HasId && n[0] == 'I' && n[1] == 'd' && n[2] == 0) {
            field = kIdField;
        }
        if (field < 0 || (seen & (1u << field)))
            continue;
        seen |= 1u << field;
        const std::string_view text = a.value();
        if (field == kIdField) {
            int32_t id = 0;
            value.Id = parseInt(text, id) ? id : 0;
        } else if (kind.IntegerCoordinates) {
            int32_t v = 0;
            value.Coordinates[field] = parseInt(text, v) ? v : 0;
        } else {
            double v = 0;
            value.Coordinates[field] = XmlTextToDouble(text, v) ? v : 0.0;
        }
    }
    target.Assign(kind, value);
    return true;
}

void TPropertyStreamXML::ReadRect(const QString& name, TRect& r)
{
    r = TRect{};
    const pugi::xml_node e = d_->find(name);
    if (!e)
        return;
    if (e.attribute("Empty")) {
        r = EmptyRect;
        return;
    }
    r = {intAttr(e, "Left"), intAttr(e, "Top"), intAttr(e, "Right"), intAttr(e, "Bottom")};
}

void TPropertyStreamXML::ReadModelRect(const QString& name, TModelRect& r)
{
    r = TModelRect{};
    const pugi::xml_node e = d_->find(name);
    if (!e)
        return;
    if (e.attribute("Empty")) {
        r = EmptyFlatRect;
        return;
    }
    r.Left = doubleAttr(e, "Xmin");
    r.Right = doubleAttr(e, "Xmax");
    r.Bottom = doubleAttr(e, "Ymin");
    r.Top = doubleAttr(e, "Ymax");
}

void TPropertyStreamXML::ReadPointTriple(const QString& name, TParallelogram& p)
{
    p = TParallelogram{};
    const pugi::xml_node e = d_->find(name);
    if (!e)
        return;
    if (e.attribute("Empty")) {
        p = NullParallelogram;
        return;
    }
    p = {TPoint{intAttr(e, "X_0"), intAttr(e, "Y_0")}, TPoint{intAttr(e, "X_1"), intAttr(e, "Y_1")},
         TPoint{intAttr(e, "X_2"), intAttr(e, "Y_2")}};
}

void TPropertyStreamXML::ReadModelPointTriple(const QString& name, TDoubleParallelogram& p)
{
    p = TDoubleParallelogram{};
    const pugi::xml_node e = d_->find(name);
    if (!e)
        return;
    if (e.attribute("Empty")) {
        p = NullDoubleParallelogram;
        return;
    }
    p = {TDoublePoint{doubleAttr(e, "X_0"), doubleAttr(e, "Y_0")},
         TDoublePoint{doubleAttr(e, "X_1"), doubleAttr(e, "Y_1")},
         TDoublePoint{doubleAttr(e, "X_2"), doubleAttr(e, "Y_2")}};
}

bool TPropertyStreamXML::ReadBinary(const QString& name, void* buffer, int32_t size)
{
    const pugi::xml_node e = d_->find(name);
    if (!e)
        return false;
    const std::string_view data = valueOf(e, "Data");
    if (const pugi::xml_attribute sizeAttr = e.attribute("Size")) {
        int32_t stored = 0;
        if (!parseInt(std::string_view(sizeAttr.value()), stored) || stored != size)
            return false;
        int32_t unpacked = 0;
        return d_->zlib.Decompress(data, buffer, size, unpacked) && unpacked == size;
    }
    if (data.size() % 2 != 0 || static_cast<int64_t>(data.size() / 2) != size)
        return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (char c : data) {
        if (nibble(c) < 0)
            return false;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    for (int32_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(nibble(data[2 * i]) * 16 + nibble(data[2 * i + 1]));
    return true;
}

bool TPropertyStreamXML::ReadPicture(const QString& name, TGraphic* graphic)
{
    if (!graphic)
        return false;
    const pugi::xml_node e = d_->find(name);
    if (!e)
        return false;
    int32_t size = 0;
    if (!parseInt(std::string_view(e.attribute("Size").value()), size) || size <= 0)
        return false;
    const std::string_view letters = e.attribute("Data").value();
    // Three letters carry two bytes.
    if (size > int64_t(letters.size() / 3 * 2 + (letters.size() % 3 > 0 ? 1 : 0)) * kMaxInflation + 1024)
        return false;
    TMemoryStream data;
    data.SetSize(size);
    int32_t unpacked = 0;
    if (!d_->zlib.Decompress(letters, data.Memory(), size, unpacked))
        return false;
    data.SetSize(unpacked);
    data.SetPosition(0);
    graphic->LoadFromStream(data);
    return true;
}

// ---------------------------------------------------------------------------------------------

void InitializePrpStrmsXML() { RegisterPropertyStreamClass(TPropertyStreamXML::ClassInfo()); }
