// The old property-stream format. Writing goes straight through a small write-behind buffer to
// the byte stream; counts and sizes of the open directories are patched when each closes (the
// finished bytes are what writing them at once would give). Reading indexes a directory when it
// is opened; every size and count read is checked against the bytes of the enclosing directory,
// so nested regions can only shrink and damaged data ends in EPropertyStream.
#include "PrpStrmsOld.h"

#include "AnsiCodePage.h"
#include "Guid.h"

#include <QByteArray>
#include <QScopeGuard>
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <typeinfo>

#if __has_include("Progress.h")
#include "Progress.h"
#define KELVO_HAVE_PROGRESS 1
#endif

namespace {

const QString SDuplicateItem =
    QStringLiteral("Записать в поток невозможно, т.к. элемент\rс именем \"%1\" уже записан ранее");
const QString SInvalidMode = QStringLiteral("Недопустимый режим работы с PropertyStream");
const QString SNotImplementedForType = QStringLiteral("Не реализовано для остальных типов");
const QString SDamagedData = QStringLiteral("Данные потока свойств повреждены");
const QString STooLarge = QStringLiteral("Слишком большой поток свойств для этого формата");
const QString SNameTooLong = QStringLiteral("Имя элемента \"%1\" длиннее 255 байт");
const QString SReadingDirectory = QStringLiteral("Чтение содержимого каталога...");

constexpr const char* kUnit = "PrpStrmsOld";

// {7770C003-170B-11D7-A13A-0050BF5A903A} in the binary GUID layout.
constexpr std::array<uint8_t, 16> kMagic = {0x03, 0xC0, 0x70, 0x77, 0x0B, 0x17, 0xD7, 0x11,
                                            0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A};
// Older magics that are read as this format too.
constexpr std::array<std::array<uint8_t, 16>, 2> kOtherMagics = {{
    {0x7A, 0x4A, 0x2B, 0xF1, 0x35, 0x09, 0x64, 0x40, 0xA9, 0xCE, 0x27, 0x1B, 0x4C, 0xCF, 0xB7, 0xBE},
    {0x81, 0x7D, 0x80, 0x41, 0x8C, 0x10, 0x69, 0x4B, 0x9A, 0xC8, 0x34, 0x90, 0x8F, 0x07, 0x50, 0x86},
}};

// Layout of a new stream: top-level size, top-level count, the "Root" item, its size and count.
constexpr int64_t kTopSizePos = 16;
constexpr int64_t kTopStart = 24;
constexpr int64_t kRootPayloadPos = 30;
constexpr uint8_t kTypeMask = 0x7F;
constexpr uint32_t kBuckets = 64; // the name index's buckets: lookups and duplicates follow them
constexpr int kProgressThreshold = 1000;
constexpr int kProgressEvery = 200;

constexpr uint8_t code(TPropertyItemType t) { return static_cast<uint8_t>(t); }

// The bytes of a fixed-size payload, or -1 for the types that carry their own length.
int fixedPayloadSize(uint8_t type)
{
    const int32_t size = FixedValueSize(static_cast<TPropertyItemType>(type));
    return size > 0 ? size : -1;
}

// The format is little-endian, as is every machine this builds for.
static_assert(std::endian::native == std::endian::little);

template <class T>
T loadLE(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void storeLE(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

[[noreturn]] void damaged() { throw EPropertyStream(SDamagedData); }

// An internal check that failed: the assertion text with the unit and line. Damaged data is
// reported with it too where the format's own reader would have asserted.
[[noreturn]] void assertionError(const QString& text, int line)
{
    throw EPropertyStream(QStringLiteral("%1 (%2, строка %3)").arg(text, QLatin1String(kUnit)).arg(line));
}

// Case folding of the ANSI bytes of one code page: each byte to the byte of its lower-case
// letter when the code page has it.
std::array<uint8_t, 256> buildFold()
{
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        const char16_t ch = AnsiToChar(static_cast<unsigned char>(b));
        const char16_t lower = QChar(ch).toLower().unicode();
        const unsigned char nb = CharToAnsi(lower);
        t[b] = AnsiToChar(nb) == lower ? nb : static_cast<uint8_t>(b);
    }
    return t;
}

const uint8_t* foldTable()
{
    if (AnsiCodePage() == 1252) {
        static const auto t1252 = buildFold();
        return t1252.data();
    }
    static const auto t1251 = buildFold();
    return t1251.data();
}

bool sameFolded(const uint8_t* fold, std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<uint8_t>(a[i]);
        const auto y = static_cast<uint8_t>(b[i]);
        if (x != y && fold[x] != fold[y])
            return false;
    }
    return true;
}

int compareFolded(const uint8_t* fold, std::string_view a, std::string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const uint8_t x = fold[static_cast<uint8_t>(a[i])];
        const uint8_t y = fold[static_cast<uint8_t>(b[i])];
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

QStringView trimmedView(QStringView s) { return s.trimmed(); }

template <class Int>
bool parseInteger(QStringView text, Int& out)
{
    text = trimmedView(text);
    if (text.isEmpty() || text.size() > 40)
        return false;
    char buf[48];
    qsizetype n = 0;
    qsizetype i = 0;
    if (text[0] == u'+')
        i = 1;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c > 0x7F)
            return false;
        buf[n++] = static_cast<char>(c);
    }
    const auto [ptr, ec] = std::from_chars(buf, buf + n, out, 10);
    return ec == std::errc() && ptr == buf + n && n > 0;
}

// A decimal number with "." as the separator (a "," counts as one too), blanks trimmed.
bool parseDouble(QStringView text, double& out)
{
    text = trimmedView(text);
    if (text.isEmpty() || text.size() > 400)
        return false;
    char buf[408];
    qsizetype n = 0;
    qsizetype i = 0;
    if (text[0] == u'+')
        i = 1;
    for (; i < text.size(); ++i) {
        char16_t c = text[i].unicode();
        if (c == u',')
            c = u'.';
        if (c > 0x7F)
            return false;
        buf[n++] = static_cast<char>(c);
    }
    const auto [ptr, ec] = std::from_chars(buf, buf + n, out, std::chars_format::general);
    return ec == std::errc() && ptr == buf + n && n > 0;
}

bool parseBoolean(QStringView text, bool& out)
{
    const QStringView t = trimmedView(text);
    if (t.compare(u"true", Qt::CaseInsensitive) == 0) {
        out = true;
        return true;
    }
    if (t.compare(u"false", Qt::CaseInsensitive) == 0) {
        out = false;
        return true;
    }
    double d = 0;
    if (!parseDouble(t, d))
        return false;
    out = d != 0;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TPropertyStreamCache

TPropertyStreamCache::TPropertyStreamCache(size_t expected) : fold_(foldTable())
{
    size_t size = 16;
    while (size < 2 * std::min<size_t>(expected, size_t{1} << 26))
        size *= 2;
    slots_.assign(size, 0);
}

bool TPropertyStreamCache::SameName(std::string_view a, std::string_view b)
{
    return BucketOf(a) == BucketOf(b) && sameFolded(foldTable(), a, b);
}

uint8_t TPropertyStreamCache::BucketOf(std::string_view ansiName)
{
    // Each ANSI byte is one UTF-16 code unit of the name; ASCII bytes are their own unit, and
    // only the others ask the code page (every lookup and addition passes here).
    uint32_t sum = static_cast<uint32_t>(ansiName.size());
    for (const char c : ansiName) {
        const auto b = static_cast<unsigned char>(c);
        sum += b < 0x80 ? b : AnsiToChar(b);
    }
    return static_cast<uint8_t>(sum % kBuckets);
}

namespace {

// Lower-cases the ASCII letters of eight bytes that are all below 0x80, as the folding table
// does for them.
uint64_t foldAsciiWord(uint64_t w)
{
    constexpr uint64_t ones = 0x0101010101010101u;
    const uint64_t atLeastA = w + ones * (0x80 - 'A');
    const uint64_t pastZ = w + ones * (0x80 - 'Z' - 1);
    const uint64_t upper = atLeastA & ~pastZ & (ones * 0x80);
    return w | (upper >> 2);
}

// One multiplication per word; the bits are spread once at the end (finishHash).
uint64_t mixWord(uint64_t h, uint64_t w) { return (h ^ w) * 0x9E3779B97F4A7C15u; }

uint32_t finishHash(uint64_t h)
{
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

} // namespace

// Eight folded bytes at a time: every lookup and addition hashes its name.
uint32_t TPropertyStreamCache::hashOf(std::string_view name, uint8_t bucket) const
{
    uint64_t h = mixWord(bucket, name.size());
    const auto* p = reinterpret_cast<const uint8_t*>(name.data());
    size_t n = name.size();
    const auto foldWord = [this](uint64_t w) {
        if ((w & 0x8080808080808080u) == 0)
            return foldAsciiWord(w);
        uint8_t b[8];
        std::memcpy(b, &w, 8);
        for (uint8_t& c : b)
            c = fold_[c];
        std::memcpy(&w, b, 8);
        return w;
    };
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = mixWord(h, foldWord(w));
    }
    // The last one to seven bytes without a copy of variable length: two loads of four that may
    // overlap, or the first, middle and last byte.
    if (n >= 4) {
        uint32_t lo;
        uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        h = mixWord(h, foldWord(lo | (uint64_t{hi} << 32)));
    } else if (n > 0) {
        h = mixWord(h, foldWord(p[0] | (uint64_t{p[n / 2]} << 8) | (uint64_t{p[n - 1]} << 16)));
    }
    return finishHash(h);
}

// A slot holds an item's address with three bits of its hash in the low bits (items are 8-byte
// aligned): a probe passes most other names without visiting their items.
static_assert(TLocalHeap::Alignment >= 8 && alignof(TPropertyStreamCache::Item) >= 8);

namespace {

// The top bits, which never pick the slot (the table has at most 2^27 slots).
uintptr_t tagOf(uint32_t hash) { return hash >> 29; }

} // namespace

// Inline: Find and Add each take the probe in place (a call per lookup showed in profiles).
inline size_t TPropertyStreamCache::slotOf(const Key& key) const
{
    const size_t mask = slots_.size() - 1;
    const uintptr_t tag = tagOf(key.Hash);
    for (size_t i = key.Hash & mask;; i = (i + 1) & mask) {
        const uintptr_t slot = slots_[i];
        if (slot == 0)
            return i;
        if ((slot & kTagMask) == tag) {
            const Item* item = itemOf(slot);
            if (item->Hash == key.Hash && item->Bucket == key.Bucket && sameFolded(fold_, item->NameView(), key.Name))
                return i;
        }
    }
}

const TPropertyStreamCache::Item* TPropertyStreamCache::Find(const Key& key) const
{
    return itemOf(slots_[slotOf(key)]);
}

void TPropertyStreamCache::grow()
{
    std::vector<uintptr_t> bigger(slots_.size() * 2, 0);
    const size_t mask = bigger.size() - 1;
    for (const uintptr_t slot : slots_) {
        if (slot == 0)
            continue;
        size_t i = itemOf(slot)->Hash & mask;
        while (bigger[i] != 0)
            i = (i + 1) & mask;
        bigger[i] = slot;
    }
    slots_.swap(bigger);
}

const TPropertyStreamCache::Item* TPropertyStreamCache::Add(const Key& key, uint8_t type, int64_t position, bool* added,
                                                            const void* value, int valueSize)
{
    const std::string_view ansiName = key.Name;
    KELVO_ASSERT(ansiName.size() <= 255, kUnit);
    const size_t i = slotOf(key);
    if (slots_[i] != 0) {
        if (added)
            *added = false;
        return itemOf(slots_[i]);
    }
    auto* item = static_cast<Item*>(heap_.Alloc(static_cast<int32_t>(sizeof(Item) + ansiName.size())));
    item->Position = position;
    item->Hash = key.Hash;
    item->Bucket = key.Bucket;
    item->Type = type;
    item->NameLength = static_cast<uint8_t>(ansiName.size());
    if (value && valueSize > 0 && valueSize <= static_cast<int>(item->Value.size())) {
        std::memcpy(item->Value.data(), value, static_cast<size_t>(valueSize));
        item->ValueSize = static_cast<uint8_t>(valueSize);
    }
    if (!ansiName.empty())
        std::memcpy(reinterpret_cast<char*>(item + 1), ansiName.data(), ansiName.size());
    slots_[i] = reinterpret_cast<uintptr_t>(item) | tagOf(key.Hash);
    ++count_;
    sortedValid_ = false;
    if (static_cast<size_t>(count_) * 2 > slots_.size())
        grow();
    if (added)
        *added = true;
    return item;
}

const TPropertyStreamCache::Item* TPropertyStreamCache::ItemAt(int index)
{
    if (index < 0 || index >= count_)
        return nullptr;
    if (!sortedValid_) {
        sorted_.clear();
        sorted_.reserve(static_cast<size_t>(count_));
        for (const uintptr_t slot : slots_) {
            if (slot != 0)
                sorted_.push_back(itemOf(slot));
        }
        std::sort(sorted_.begin(), sorted_.end(), [this](const Item* a, const Item* b) {
            const int folded = compareFolded(fold_, a->NameView(), b->NameView());
            return folded != 0 ? folded < 0 : a->NameView() < b->NameView();
        });
        sortedValid_ = true;
    }
    return sorted_[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------------------------
// The byte stream as the format sees it: positions relative to the format's first byte, reads
// served from a window, writes gathered behind and flushed in large pieces.

class TPropertyStreamOld::Io {
public:
    Io(TStream& stream, int64_t origin) : stream_(stream), origin_(origin)
    {
        streamSize_ = stream_.Size();
        // A plain memory stream is read in place: a window would only copy its bytes once more.
        if (typeid(stream) == typeid(TMemoryStream))
            memory_ = static_cast<TMemoryStream*>(&stream);
    }

    int64_t Size() const
    {
        const int64_t pending = pending_.empty() ? 0 : writeStart_ + static_cast<int64_t>(pending_.size());
        return std::max(streamSize_ - origin_, pending);
    }
    int64_t Pos() const { return pos_; }
    void Seek(int64_t pos) { pos_ = pos; }

    void Read(void* dst, int64_t n)
    {
        if (n <= 0)
            return;
        if (pos_ < 0 || n > Size() - pos_)
            throw EReadError(StreamTexts::SReadError);
        if (!pending_.empty() && pos_ < writeStart_ + static_cast<int64_t>(pending_.size()) && pos_ + n > writeStart_)
            Flush();
        if (memory_ && origin_ + pos_ + n <= memory_->Size()) {
            std::memcpy(dst, memory_->Memory() + origin_ + pos_, static_cast<size_t>(n));
        } else if (pos_ >= windowStart_ && pos_ + n <= windowStart_ + windowLength_) {
            std::memcpy(dst, window_.data() + (pos_ - windowStart_), static_cast<size_t>(n));
        } else if (n >= kWindow / 2) {
            stream_.Seek(origin_ + pos_, TSeekOrigin::soBeginning);
            stream_.ReadBuffer(dst, n);
        } else {
            fill(n);
            std::memcpy(dst, window_.data(), static_cast<size_t>(n));
        }
        pos_ += n;
    }

    // The bytes [pos, pos + n) where they lie, when the byte stream is a plain memory stream
    // holding them all (anything pending over them is written first); null otherwise. Valid
    // until the next write.
    const uint8_t* View(int64_t pos, int64_t n)
    {
        if (!memory_ || pos < 0 || n < 0 || n > Size() - pos)
            return nullptr;
        if (!pending_.empty() && pos < writeStart_ + static_cast<int64_t>(pending_.size()) && pos + n > writeStart_)
            Flush();
        if (origin_ + pos + n > memory_->Size())
            return nullptr;
        return memory_->Memory() + origin_ + pos;
    }

    template <class T>
    T Read()
    {
        // A plain memory stream with nothing pending: the value straight from its bytes.
        if (memory_ && pending_.empty() && pos_ >= 0 && static_cast<int64_t>(sizeof(T)) <= Size() - pos_
            && origin_ + pos_ + static_cast<int64_t>(sizeof(T)) <= memory_->Size()) {
            const T value = loadLE<T>(memory_->Memory() + origin_ + pos_);
            pos_ += static_cast<int64_t>(sizeof(T));
            return value;
        }
        uint8_t b[sizeof(T)];
        Read(b, sizeof b);
        return loadLE<T>(b);
    }

    void Write(const void* src, int64_t n)
    {
        if (n <= 0)
            return;
        const auto* p = static_cast<const uint8_t*>(src);
        const int64_t pendingEnd = writeStart_ + static_cast<int64_t>(pending_.size());
        if (!pending_.empty() && pos_ >= writeStart_ && pos_ <= pendingEnd) {
            const auto at = static_cast<size_t>(pos_ - writeStart_);
            if (at == pending_.size()) {
                // Appending, the common case: no zero fill before the copy.
                pending_.insert(pending_.end(), p, p + n);
            } else {
                if (at + static_cast<size_t>(n) > pending_.size())
                    pending_.resize(at + static_cast<size_t>(n));
                std::memcpy(pending_.data() + at, p, static_cast<size_t>(n));
            }
        } else {
            Flush();
            writeStart_ = pos_;
            pending_.assign(p, p + n);
        }
        if (pos_ < windowStart_ + windowLength_ && pos_ + n > windowStart_)
            windowLength_ = 0;
        pos_ += n;
        if (pending_.size() >= kFlushAt)
            Flush();
    }

    template <class T>
    void Write(T v)
    {
        uint8_t b[sizeof(T)];
        storeLE<T>(b, v);
        Write(b, sizeof b);
    }

    void Flush()
    {
        if (pending_.empty())
            return;
        stream_.Seek(origin_ + writeStart_, TSeekOrigin::soBeginning);
        const int64_t end = writeStart_ + static_cast<int64_t>(pending_.size());
        stream_.WriteBuffer(pending_.data(), static_cast<int64_t>(pending_.size()));
        streamSize_ = std::max(streamSize_, origin_ + end);
        pending_.clear();
        // The window may have been filled from the byte stream over a range that was still
        // pending (a patch behind an earlier read): those bytes are stale now.
        if (writeStart_ < windowStart_ + windowLength_ && end > windowStart_)
            windowLength_ = 0;
    }

    // Cuts the byte stream at pos (relative).
    void Truncate(int64_t pos)
    {
        pending_.clear();
        windowLength_ = 0;
        stream_.SetSize(origin_ + pos);
        streamSize_ = origin_ + pos;
        pos_ = pos;
    }

private:
    static constexpr int64_t kWindow = 64 * 1024;
    static constexpr int64_t kSmallWindow = 1024;
    static constexpr size_t kFlushAt = 256 * 1024;

    void fill(int64_t atLeast)
    {
        // Reading on from the last window (indexing a directory) takes a large piece; a jump
        // elsewhere (a lookup by name) a small one, since its neighbours are rarely wanted next.
        const bool onward = pos_ >= lastStart_ && pos_ <= lastEnd_ + kSmallWindow;
        window_.resize(static_cast<size_t>(kWindow));
        windowStart_ = pos_;
        windowLength_ = std::min<int64_t>(onward ? kWindow : kSmallWindow, streamSize_ - origin_ - pos_);
        windowLength_ = std::max(windowLength_, atLeast);
        stream_.Seek(origin_ + pos_, TSeekOrigin::soBeginning);
        // A window that could not be read holds nothing.
        auto empty = qScopeGuard([this] { windowLength_ = 0; });
        stream_.ReadBuffer(window_.data(), windowLength_);
        empty.dismiss();
        lastStart_ = windowStart_;
        lastEnd_ = windowStart_ + windowLength_;
    }

    TStream& stream_;
    TMemoryStream* memory_ = nullptr;
    int64_t origin_;
    int64_t streamSize_ = 0;
    int64_t pos_ = 0;
    std::vector<uint8_t> pending_;
    int64_t writeStart_ = 0;
    std::vector<uint8_t> window_;
    int64_t windowStart_ = 0;
    int64_t windowLength_ = 0;
    int64_t lastStart_ = 0; // the last window filled, also after it was dropped
    int64_t lastEnd_ = 0;
};

// One open directory (the hidden top level first).
struct TPropertyStreamOld::Dir {
    int64_t sizePos = 0; // the int32 size field; the count follows it, the items follow that
    int64_t start = 0;   // the first item
    int64_t end = 0;     // past the last item written or indexed
    int64_t limit = 0;   // reading: past the directory's last byte
    int32_t count = 0;
    bool writing = false;
    std::unique_ptr<TPropertyStreamCache> index;
};

struct TPropertyStreamOld::Found {
    const TPropertyStreamCache::Item* item = nullptr;
    uint8_t type = 0; // low 7 bits
    int64_t pos = 0;
    explicit operator bool() const { return item != nullptr; }
};

// ---------------------------------------------------------------------------------------------

TPropertyStreamClass TPropertyStreamOld::ClassInfo()
{
    static const TPropertyStreamClassInfo info = {
        "TPropertyStreamOld",
        [](std::shared_ptr<TStream> stream, const QString& streamName) -> std::unique_ptr<TPropertyStream> {
            return std::make_unique<TPropertyStreamOld>(std::move(stream), streamName);
        },
        &TPropertyStreamOld::CanOpenStream,
    };
    return &info;
}

TPropertyStreamOld::TPropertyStreamOld(std::shared_ptr<TStream> stream, const QString& streamName)
    : TPropertyStream(streamName, std::move(stream))
{
    if (!Stream())
        Abort();
    origin_ = Stream()->Position();
    io_ = std::make_unique<Io>(*Stream(), origin_);
    if (io_->Size() == 0)
        startNew();
    else
        Rewind();
}

TPropertyStreamOld::~TPropertyStreamOld()
{
    CloseOnDestroy();
    // The format writes through: what was written, with the sizes that closing the directories
    // patched, reaches the byte stream also when the stream dies while an exception unwinds
    // (a file being saved still keeps its previous content: its new one is not committed).
    try {
        io_->Flush();
    } catch (...) {
        // A destructor cannot report: a save that must know flushes through Close first.
    }
}

bool TPropertyStreamOld::CanOpenStream(TStream& stream, const QString&)
{
    int64_t pos = 0;
    try {
        pos = stream.Position();
        if (stream.Size() - pos < 16)
            return false;
        std::array<uint8_t, 16> b{};
        const bool complete = stream.Read(b.data(), 16) == 16;
        stream.Seek(pos, TSeekOrigin::soBeginning);
        if (!complete)
            return false;
        if (b == kMagic || b == kOtherMagics[0] || b == kOtherMagics[1])
            return true;
        // {777xxxxx-170B-11D7-A13A-0050BF5A903A}: D1's top three hex digits and all that follows D1.
        return (loadLE<uint32_t>(b.data()) >> 20) == 0x777 && std::equal(b.begin() + 4, b.end(), kMagic.begin() + 4);
    } catch (...) {
        // Data that cannot be read is not of this format.
        try {
            stream.Seek(pos, TSeekOrigin::soBeginning);
        } catch (...) {
            // A stream that cannot seek back is no worse off: the answer is no either way.
        }
        return false;
    }
}

TPropertyStreamOld::Dir& TPropertyStreamOld::current()
{
    KELVO_ASSERT(!dirs_.empty() && dirs_.back().index, kUnit);
    return dirs_.back();
}

TPropertyStreamCache::Key TPropertyStreamOld::keyOf(const QString& name)
{
    // The bucket sums the code units the stored bytes stand for, so a character the code page
    // lacks counts as the '?' it is stored as.
    KELVO_ASSERT(name.size() <= 255, kUnit);
    const char16_t* s = reinterpret_cast<const char16_t*>(name.constData());
    uint32_t sum = static_cast<uint32_t>(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = s[i];
        if (c < 0x80) {
            nameBuffer_[static_cast<size_t>(i)] = static_cast<char>(c);
            sum += c;
        } else {
            const unsigned char b = CharToAnsi(c);
            nameBuffer_[static_cast<size_t>(i)] = static_cast<char>(b);
            sum += AnsiToChar(b);
        }
    }
    return current().index->KeyOf(std::string_view(nameBuffer_.data(), static_cast<size_t>(name.size())),
                                  static_cast<uint8_t>(sum % kBuckets));
}

TPropertyStreamOld::Found TPropertyStreamOld::find(const QString& name)
{
    Found f;
    if (name.size() > 255)
        return f;
    const TPropertyStreamCache::Item* item = current().index->Find(keyOf(name));
    if (item) {
        f.item = item;
        f.type = item->Type & kTypeMask;
        f.pos = item->Position;
    }
    return f;
}

void TPropertyStreamOld::requireWritable()
{
    if (!current().writing)
        throw EPropertyStream(SInvalidMode);
}

// Writes the header of a new item at the directory's end; false when the name is taken and the
// write is to be skipped.
bool TPropertyStreamOld::beginItem(const QString& name, uint8_t type, const void* payload, int size)
{
    Dir& d = current();
    if (!d.writing)
        throw EPropertyStream(SInvalidMode);
    if (name.size() > 255)
        throw EPropertyStream(SNameTooLong.arg(name));
    CheckNameInAnsiCodePage(name);
    const TPropertyStreamCache::Key key = keyOf(name);
    const std::string_view a = key.Name;
    if (d.index->Find(key)) {
        if (type == code(TPropertyItemType::Directory) || PropertyStreamDebugMode())
            throw EPropertyStream(SDuplicateItem.arg(name));
        return false;
    }
    if (d.count == std::numeric_limits<int32_t>::max())
        throw EPropertyStream(STooLarge);
    io_->Seek(d.end);
    // A payload up to the size of the short text form goes with the header in one write. The
    // name (in nameBuffer_) is copied in steps of 16 bytes, which compile to plain moves.
    uint8_t header[2 + 256 + 256];
    header[0] = type;
    header[1] = static_cast<uint8_t>(a.size());
    for (size_t k = 0; k < a.size(); k += 16)
        std::memcpy(header + 2 + k, a.data() + k, 16);
    const int64_t headerSize = static_cast<int64_t>(2 + a.size());
    const bool together = payload && size <= 256;
    if (together && size > 0)
        std::memcpy(header + headerSize, payload, static_cast<size_t>(size));
    io_->Write(header, headerSize + (together ? size : 0));
    // Only a fixed payload is kept in the index, as when the directory is read back.
    const bool fixed = payload && fixedPayloadSize(type & kTypeMask) == size;
    d.index->Add(key, type, d.end + headerSize, nullptr, fixed ? payload : nullptr, fixed ? size : 0);
    ++d.count;
    if (payload && !together)
        io_->Write(payload, size);
    return true;
}

void TPropertyStreamOld::endItem()
{
    Dir& d = current();
    d.end = std::max(d.end, io_->Pos());
    if (d.end > std::numeric_limits<int32_t>::max())
        throw EPropertyStream(STooLarge);
}

void TPropertyStreamOld::writeFixed(const QString& name, uint8_t type, const void* payload, int size)
{
    if (!beginItem(name, type, payload, size))
        return;
    endItem();
}

bool TPropertyStreamOld::readFixed(const QString& name, uint8_t type, void* payload, int size)
{
    const Found f = find(name);
    if (!f || f.type != type)
        return false;
    if (f.item->ValueSize == size) {
        std::memcpy(payload, f.item->Value.data(), static_cast<size_t>(size));
        return true;
    }
    io_->Seek(f.pos);
    io_->Read(payload, size);
    return true;
}

template <class T>
T TPropertyStreamOld::payloadOf(const Found& f)
{
    if (f.item->ValueSize == sizeof(T))
        return loadLE<T>(f.item->Value.data());
    io_->Seek(f.pos);
    return io_->Read<T>();
}

bool TPropertyStreamOld::readText(const Found& f, QString& text)
{
    io_->Seek(f.pos);
    switch (static_cast<TPropertyItemType>(f.type)) {
    case TPropertyItemType::String: {
        const auto n = io_->Read<uint8_t>();
        char buf[256];
        io_->Read(buf, n);
        text = FromAnsi(buf, n);
        return true;
    }
    case TPropertyItemType::LongString: {
        const auto n = io_->Read<int32_t>();
        if (n < 0 || n > io_->Size() - io_->Pos())
            damaged();
        QByteArray bytes(n, Qt::Uninitialized);
        io_->Read(bytes.data(), n);
        text = FromAnsi(bytes);
        return true;
    }
    case TPropertyItemType::WideString: {
        const auto n = io_->Read<int32_t>();
        if (n < 0 || n > (io_->Size() - io_->Pos()) / 2)
            damaged();
        QString s(n, Qt::Uninitialized);
        io_->Read(s.data(), int64_t{n} * 2);
        text = s;
        return true;
    }
    default: return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Structure

void TPropertyStreamOld::startNew()
{
    io_->Seek(0);
    io_->Write(kMagic.data(), 16);
    CloseAllDirectories();
    dirs_.clear();
    Dir top;
    top.sizePos = kTopSizePos;
    top.start = top.end = kTopStart;
    top.limit = std::numeric_limits<int64_t>::max();
    top.writing = true;
    top.index = std::make_unique<TPropertyStreamCache>();
    dirs_.push_back(std::move(top));
    io_->Write<int32_t>(0);
    io_->Write<int32_t>(0);
    CreateDirectory(QStringLiteral("Root"));
}

void TPropertyStreamOld::Clear()
{
    CloseAllDirectories();
    dirs_.clear();
    io_->Truncate(0);
    startNew();
}

void TPropertyStreamOld::Rewind()
{
    CloseAllDirectories();
    io_->Flush();
    dirs_.clear();
    io_->Seek(kTopSizePos);
    const auto topSize = io_->Read<int32_t>();
    const auto topCount = io_->Read<int32_t>();
    const int64_t topLimit = kTopSizePos + 4 + int64_t{topSize};
    if (topSize < 4 || topLimit > io_->Size() || topCount < 1)
        damaged();
    Dir top;
    top.sizePos = kTopSizePos;
    top.start = kTopStart;
    top.end = topLimit;
    top.limit = topLimit;
    top.count = topCount;
    top.index = std::make_unique<TPropertyStreamCache>();
    top.index->Add("Root", code(TPropertyItemType::Directory), kRootPayloadPos);
    dirs_.push_back(std::move(top));
    if (!OpenDirectory(QStringLiteral("Root")))
        damaged();
}

void TPropertyStreamOld::CreateDirectory(const QString& name)
{
    // The hidden top level and "Root" are not counted.
    CheckPropertyStreamDepth(dirs_.size() >= 2 ? dirs_.size() - 2 : 0);
    if (!beginItem(name, code(TPropertyItemType::Directory)))
        return;
    Dir d;
    d.sizePos = io_->Pos();
    io_->Write<int32_t>(0);
    io_->Write<int32_t>(0);
    d.start = d.end = io_->Pos();
    d.limit = std::numeric_limits<int64_t>::max();
    d.writing = true;
    d.index = std::make_unique<TPropertyStreamCache>();
    current().end = std::max(current().end, d.end);
    dirs_.push_back(std::move(d));
}

bool TPropertyStreamOld::OpenDirectory(const QString& name)
{
    const Found f = find(name);
    if (!f || f.type != code(TPropertyItemType::Directory))
        return false;
    // The hidden top level and "Root" are not counted.
    CheckPropertyStreamDepth(dirs_.size() >= 2 ? dirs_.size() - 2 : 0);
    const Dir& parent = dirs_.back();
    const int64_t bound = parent.writing ? parent.end : parent.limit;
    io_->Seek(f.pos);
    const auto size = io_->Read<int32_t>();
    const auto count = io_->Read<int32_t>();
    const int64_t limit = f.pos + 4 + int64_t{size};
    if (size < 4 || limit > bound || count < 0 || count > (size - 4) / 3)
        damaged();
    Dir d;
    d.sizePos = f.pos;
    d.start = d.end = f.pos + 8;
    d.limit = limit;
    d.count = count;
    d.index = std::make_unique<TPropertyStreamCache>(static_cast<size_t>(count));
    indexDirectory(d);
    dirs_.push_back(std::move(d));
    return true;
}

// Enters every item of the directory into its index, checking that each lies inside it.
void TPropertyStreamOld::indexDirectory(Dir& d)
{
#ifdef KELVO_HAVE_PROGRESS
    const bool progress = d.count > kProgressThreshold;
    if (progress)
        BeginProgress(d.count, SReadingDirectory, kProgressEvery);
    struct EndGuard {
        bool on;
        ~EndGuard()
        {
            if (on)
                EndProgress();
        }
    } guard{progress};
#endif
    // Every read below stays inside [start, limit): a directory of a plain memory stream is
    // read where it lies (not while a progress display runs other code in between).
    bool inPlace = true;
#ifdef KELVO_HAVE_PROGRESS
    inPlace = !progress;
#endif
    const uint8_t* const bytes = inPlace ? io_->View(d.start, d.limit - d.start) : nullptr;
    const auto read = [&](int64_t at, void* to, int64_t n) {
        if (bytes) {
            std::memcpy(to, bytes + (at - d.start), static_cast<size_t>(n));
        } else {
            io_->Seek(at);
            io_->Read(to, n);
        }
    };
    int64_t pos = d.start;
    uint8_t header[2 + 255];
    for (int32_t i = 0; i < d.count; ++i) {
#ifdef KELVO_HAVE_PROGRESS
        if (progress && i % kProgressEvery == 0)
            SetProgressPosition(i);
#endif
        if (d.limit - pos < 2)
            damaged();
        read(pos, header, 2);
        const uint8_t type = header[0];
        const uint8_t nameLength = header[1];
        if (d.limit - pos - 2 < nameLength)
            damaged();
        const char* name = reinterpret_cast<const char*>(header + 2);
        if (bytes)
            name = reinterpret_cast<const char*>(bytes + (pos + 2 - d.start));
        else
            read(pos + 2, header + 2, nameLength);
        const int64_t payload = pos + 2 + nameLength;
        const int64_t room = d.limit - payload;
        int64_t length = fixedPayloadSize(type & kTypeMask);
        const bool fixed = length >= 0;
        if (length < 0) {
            switch (static_cast<TPropertyItemType>(type & kTypeMask)) {
            case TPropertyItemType::Directory:
            case TPropertyItemType::Binary:
            case TPropertyItemType::Picture:
            case TPropertyItemType::LongString:
            case TPropertyItemType::WideString: {
                if (room < 4)
                    damaged();
                uint8_t field[4];
                read(payload, field, 4);
                const int64_t n = loadLE<int32_t>(field);
                const auto t = static_cast<TPropertyItemType>(type & kTypeMask);
                const int64_t minimum = t == TPropertyItemType::Directory ? 4 : t == TPropertyItemType::Picture ? 8 : 0;
                if (n < minimum)
                    damaged();
                length = 4 + (t == TPropertyItemType::WideString ? 2 * n : n);
                break;
            }
            case TPropertyItemType::String: {
                if (room < 1)
                    damaged();
                uint8_t field = 0;
                read(payload, &field, 1);
                length = 1 + int64_t{field};
                break;
            }
            default: assertionError(SNotImplementedForType, __LINE__);
            }
        }
        if (length > room)
            damaged();
        // A small fixed payload is kept in the index: reading it back then needs no visit to
        // the stream's bytes.
        uint8_t held[8];
        const uint8_t* value = nullptr;
        if (fixed && length <= 8) {
            value = bytes ? bytes + (payload - d.start) : held;
            if (!bytes)
                read(payload, held, length);
        }
        d.index->Add(d.index->KeyOf(std::string_view(name, nameLength)), type, payload, nullptr, value,
                     value ? static_cast<int>(length) : 0);
        pos = payload + length;
    }
    d.end = std::max(d.end, pos);
}

bool TPropertyStreamOld::CloseDirectory()
{
    if (dirs_.empty())
        return false;
    Dir& d = dirs_.back();
    if (d.writing) {
        io_->Seek(d.sizePos);
        io_->Write<int32_t>(static_cast<int32_t>(d.end - d.sizePos - 4));
        io_->Write<int32_t>(d.count);
        io_->Seek(d.end);
    }
    if (dirs_.size() == 1)
        return false;
    const bool wrote = d.writing;
    const int64_t end = d.end;
    dirs_.pop_back();
    if (wrote)
        dirs_.back().end = std::max(dirs_.back().end, end);
    return true;
}

void TPropertyStreamOld::Finish() { io_->Flush(); }

int TPropertyStreamOld::ItemCount()
{
    if (dirs_.empty())
        return 0;
    // Stored data may hold one name twice in a bucket; only the first is reachable, and the
    // count says what GetItem lists.
    const Dir& d = current();
    return d.index ? d.index->Count() : d.count;
}

bool TPropertyStreamOld::GetItem(int index, TPropertyItemType& type, QString& name)
{
    if (dirs_.empty())
        return false;
    const TPropertyStreamCache::Item* item = current().index->ItemAt(index);
    if (!item)
        return false;
    type = static_cast<TPropertyItemType>(item->Type & kTypeMask);
    name = FromAnsi(item->Name(), item->NameLength);
    return true;
}

int32_t TPropertyStreamOld::GetItemSize(const QString& name)
{
    const Found f = find(name);
    if (!f)
        return 0;
    const int fixed = fixedPayloadSize(f.type);
    if (fixed >= 0)
        return fixed;
    io_->Seek(f.pos);
    switch (static_cast<TPropertyItemType>(f.type)) {
    case TPropertyItemType::Directory:
    case TPropertyItemType::Binary:
    case TPropertyItemType::Picture:
    case TPropertyItemType::LongString: return io_->Read<int32_t>();
    case TPropertyItemType::String: return io_->Read<uint8_t>();
    default: return 0;
    }
}

bool TPropertyStreamOld::ItemExists(const QString& name) { return !dirs_.empty() && static_cast<bool>(find(name)); }

// ---------------------------------------------------------------------------------------------
// Writes

void TPropertyStreamOld::WriteInteger(const QString& name, int32_t value, int32_t defaultValue)
{
    if (value == defaultValue)
        return;
    uint8_t b[4];
    storeLE(b, value);
    writeFixed(name, code(TPropertyItemType::Integer), b, 4);
}

void TPropertyStreamOld::WriteInt64(const QString& name, int64_t value, int64_t defaultValue)
{
    if (value == defaultValue)
        return;
    uint8_t b[8];
    storeLE(b, value);
    writeFixed(name, code(TPropertyItemType::Int64), b, 8);
}

void TPropertyStreamOld::WriteBoolean(const QString& name, bool value, bool defaultValue)
{
    if (value == defaultValue)
        return;
    const uint8_t b = value ? 1 : 0;
    writeFixed(name, code(TPropertyItemType::Boolean), &b, 1);
}

void TPropertyStreamOld::WriteString(const QString& name, const QString& value, const QString& defaultValue)
{
    if (value == defaultValue)
        return;
    textBuffer_.resize(static_cast<size_t>(value.size()));
    if (!ToAnsiExactly(value, textBuffer_.data())) {
        // Outside the code page (or ill-formed UTF-16): kept unit by unit as a wide string.
        if (value.size() > (std::numeric_limits<int32_t>::max() - 8) / 2)
            throw EPropertyStream(STooLarge);
        if (!beginItem(name, code(TPropertyItemType::WideString)))
            return;
        io_->Write<int32_t>(static_cast<int32_t>(value.size()));
        QByteArray units(value.size() * 2, Qt::Uninitialized);
        for (qsizetype i = 0; i < value.size(); ++i) {
            units[2 * i] = static_cast<char>(value[i].unicode() & 0xFF);
            units[2 * i + 1] = static_cast<char>(value[i].unicode() >> 8);
        }
        io_->Write(units.constData(), units.size());
        endItem();
        return;
    }
    const auto size = static_cast<int64_t>(textBuffer_.size());
    if (size > std::numeric_limits<int32_t>::max() - 8)
        throw EPropertyStream(STooLarge);
    if (size < 256) {
        // The length byte goes before the text, and both with the item's header.
        textBuffer_.insert(textBuffer_.begin(), static_cast<uint8_t>(size));
        writeFixed(name, code(TPropertyItemType::String), textBuffer_.data(), static_cast<int>(size + 1));
        return;
    }
    if (!beginItem(name, code(TPropertyItemType::LongString)))
        return;
    io_->Write<int32_t>(static_cast<int32_t>(size));
    io_->Write(textBuffer_.data(), size);
    endItem();
}

void TPropertyStreamOld::WriteDouble(const QString& name, double value)
{
    writeFixed(name, code(TPropertyItemType::Double), &value, 8);
}

void TPropertyStreamOld::WriteDateTime(const QString& name, double value, double defaultValue)
{
    if (PropertyDoublesEqual(value, defaultValue))
        return;
    writeFixed(name, code(TPropertyItemType::DateTime), &value, 8);
}

void TPropertyStreamOld::WriteBinary(const QString& name, const void* buffer, int32_t size)
{
    size = std::max(size, 0);
    if (!beginItem(name, code(TPropertyItemType::Binary)))
        return;
    io_->Write<int32_t>(size);
    io_->Write(buffer, size);
    endItem();
}

void TPropertyStreamOld::WritePicture(const QString& name, const TGraphic* graphic)
{
    if (!graphic)
        return;
    TMemoryStream data;
    graphic->SaveToStream(data);
    if (data.Size() > std::numeric_limits<int32_t>::max() - 64)
        throw EPropertyStream(STooLarge);
    if (!beginItem(name, code(TPropertyItemType::Picture)))
        return;
    io_->Write<int32_t>(static_cast<int32_t>(data.Size() + 8));
    io_->Write<int32_t>(graphic->Width());
    io_->Write<int32_t>(graphic->Height());
    io_->Write(data.Memory(), data.Size());
    endItem();
}

void TPropertyStreamOld::WriteGUID(const QString& name, const TGUID& guid)
{
    // The duplicate test comes before the null test: a null GUID under a taken name still fails
    // in debug mode.
    if (guid.IsNull()) {
        if (ItemExists(name)) {
            requireWritable();
            if (PropertyStreamDebugMode())
                throw EPropertyStream(SDuplicateItem.arg(name));
        }
        return;
    }
    const auto bytes = guid.ToBytes();
    writeFixed(name, code(TPropertyItemType::GUID), bytes.data(), 16);
}

void TPropertyStreamOld::WritePointItem(const QString& name, const TPointItemKind& kind, const TPointItemValue& value)
{
    uint8_t b[MaxPointItemSize];
    PackPointItem(kind, value, b);
    writeFixed(name, code(kind.Type), b, kind.Size());
}

// ---------------------------------------------------------------------------------------------
// Reads

int32_t TPropertyStreamOld::ReadInteger(const QString& name, int32_t defaultValue)
{
    const Found f = find(name);
    if (!f)
        return defaultValue;
    if (f.type == code(TPropertyItemType::Integer))
        return payloadOf<int32_t>(f);
    if (f.type == code(TPropertyItemType::Int64))
        return static_cast<int32_t>(static_cast<uint32_t>(payloadOf<int64_t>(f)));
    QString text;
    int32_t v = 0;
    return readText(f, text) && parseInteger(text, v) ? v : defaultValue;
}

int64_t TPropertyStreamOld::ReadInt64(const QString& name, int64_t defaultValue)
{
    const Found f = find(name);
    if (!f)
        return defaultValue;
    if (f.type == code(TPropertyItemType::Int64))
        return payloadOf<int64_t>(f);
    if (f.type == code(TPropertyItemType::Integer))
        return payloadOf<int32_t>(f); // sign-extended: a stored -1 reads as -1
    QString text;
    int64_t v = 0;
    return readText(f, text) && parseInteger(text, v) ? v : defaultValue;
}

bool TPropertyStreamOld::ReadBoolean(const QString& name, bool defaultValue)
{
    const Found f = find(name);
    if (!f)
        return defaultValue;
    if (f.type == code(TPropertyItemType::Boolean))
        return payloadOf<uint8_t>(f) != 0;
    QString text;
    bool v = false;
    return readText(f, text) && parseBoolean(text, v) ? v : defaultValue;
}

double TPropertyStreamOld::ReadDouble(const QString& name, double defaultValue)
{
    const Found f = find(name);
    if (!f)
        return defaultValue;
    if (f.type == code(TPropertyItemType::Double))
        return payloadOf<double>(f);
    QString text;
    double v = 0;
    return readText(f, text) && parseDouble(text, v) ? v : defaultValue;
}

double TPropertyStreamOld::ReadDateTime(const QString& name, double defaultValue)
{
    const Found f = find(name);
    if (f && f.type == code(TPropertyItemType::DateTime))
        return payloadOf<double>(f);
    return ReadDouble(name, defaultValue);
}

QString TPropertyStreamOld::ReadString(const QString& name, const QString& defaultValue)
{
    const Found f = find(name);
    QString text;
    return f && readText(f, text) ? text : defaultValue;
}

bool TPropertyStreamOld::ReadGUID(const QString& name, TGUID& guid)
{
    guid = TGUID{};
    const Found f = find(name);
    if (!f)
        return false;
    if (f.type == code(TPropertyItemType::GUID)) {
        uint8_t b[16];
        io_->Seek(f.pos);
        io_->Read(b, 16);
        guid = TGUID::FromBytes(b);
        return true;
    }
    QString text;
    if (!readText(f, text))
        return false;
    try {
        guid = StringToGUID(text);
        return true;
    } catch (const EConvertError&) {
        // Not a GUID: the caller's default stands.
        guid = TGUID{};
        return false;
    }
}

bool TPropertyStreamOld::ReadPointItem(const QString& name, const TPointItemKind& kind, const TPointItemTarget& target)
{
    uint8_t b[MaxPointItemSize];
    if (!readFixed(name, code(kind.Type), b, kind.Size()))
        return false;
    target.Assign(kind, UnpackPointItem(kind, b));
    return true;
}

bool TPropertyStreamOld::ReadBinary(const QString& name, void* buffer, int32_t size)
{
    const Found f = find(name);
    if (!f || f.type != code(TPropertyItemType::Binary))
        return false;
    io_->Seek(f.pos);
    if (io_->Read<int32_t>() != size)
        return false;
    io_->Read(buffer, size);
    return true;
}

bool TPropertyStreamOld::ReadPicture(const QString& name, TGraphic* graphic)
{
    if (!graphic)
        return false;
    const Found f = find(name);
    if (!f || f.type != code(TPropertyItemType::Picture))
        return false;
    io_->Seek(f.pos);
    const auto size = io_->Read<int32_t>();
    if (size < 8 || size - 8 > io_->Size() - f.pos - 12)
        damaged();
    io_->Seek(f.pos + 12);
    TMemoryStream data;
    data.SetSize(size - 8);
    io_->Read(data.Memory(), size - 8);
    data.SetPosition(0);
    graphic->LoadFromStream(data);
    return true;
}

// ---------------------------------------------------------------------------------------------

void InitializePrpStrmsOld() { RegisterPropertyStreamClass(TPropertyStreamOld::ClassInfo()); }
