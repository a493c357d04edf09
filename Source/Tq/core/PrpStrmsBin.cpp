// The packed binary property-stream format. Writing keeps each open directory's table in memory
// and writes the directory's data area straight to the byte stream; closing a directory patches
// its data length and appends its table. Reading loads one directory's table at a time. Every
// count, length, offset and position read is checked against the bytes present, and a
// sub-directory must lie strictly inside its parent's data area, so damaged data can neither
// make huge allocations nor lead around in circles.
#include "PrpStrmsBin.h"

#include "AnsiCodePage.h"

#include <QHash>
#include <QScopeGuard>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

const QString SStreamMustNotBeEmpty = QStringLiteral("Поток не должен быть пустым");
const QString SWriteFailed = QStringLiteral("Ошибка записи в поток");
const QString SInvalidMode = QStringLiteral("Недопустимый режим работы с PropertyStream");
const QString SUnknownDataFormat = QStringLiteral("Неизвестный формат данных в потоке");
const QString SNumberTooLarge = QStringLiteral("Слишком большое число для упаковки");
const QString SDamagedData = QStringLiteral("Данные потока свойств повреждены");
const QString STooLarge = QStringLiteral("Слишком большой поток свойств для этого формата");

constexpr const char* kUnit = "PrpStrmsBin";
constexpr uint32_t kMaxPacked = 0x0FFFFFFF;
// Tables at least this large get a hash index on their first lookup.
constexpr size_t kHashedTableSize = 24;
constexpr uint32_t kLookupsBeforeHash = 16;
constexpr uint32_t kNoEntry = UINT32_MAX;

[[noreturn]] void damaged() { throw EPropertyStream(SDamagedData); }

// --- Little-endian values ---------------------------------------------------------------------

template <typename T>
void putValue(uint8_t*& p, T value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(p, &value, sizeof(T));
    p += sizeof(T);
}

template <typename T>
T getValue(const uint8_t*& p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    p += sizeof(T);
    return value;
}

size_t packedSize(uint32_t value)
{
    if (value > kMaxPacked)
        throw Exception(SNumberTooLarge);
    return value < 0x80 ? 1 : value < 0x4000 ? 2 : value < 0x200000 ? 3 : 4;
}

void putPacked(uint8_t*& p, uint32_t value)
{
    const size_t n = packedSize(value);
    for (size_t i = n; i-- > 0;) {
        uint8_t byte = static_cast<uint8_t>((value >> (7 * i)) & 0x7F);
        if (i > 0)
            byte |= 0x80;
        *p++ = byte;
    }
}

void appendPacked(std::vector<uint8_t>& out, uint32_t value)
{
    uint8_t bytes[4];
    uint8_t* p = bytes;
    putPacked(p, value);
    out.insert(out.end(), bytes, p);
}

// Reads a packed value from memory; at most 4 bytes, never past end.
uint32_t getPacked(const uint8_t*& p, const uint8_t* end)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (p >= end)
            damaged();
        const uint8_t byte = *p++;
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0)
            return value;
    }
    damaged();
}

// Reads from the byte stream, never past limit.
class BoundedReader {
public:
    BoundedReader(TStream& stream, int64_t limit) : stream_(&stream), position_(stream.Position()), limit_(limit) {}

    int64_t Position() const { return position_; }
    int64_t Remaining() const { return limit_ - position_; }

    void Read(void* buffer, int64_t count)
    {
        if (count < 0 || count > Remaining())
            damaged();
        if (count > 0)
            stream_->ReadBuffer(buffer, count);
        position_ += count;
    }

    uint8_t Byte()
    {
        uint8_t b;
        Read(&b, 1);
        return b;
    }

    uint32_t Packed()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t byte = Byte();
            value = (value << 7) | (byte & 0x7F);
            if ((byte & 0x80) == 0)
                return value;
        }
        damaged();
    }

private:
    TStream* stream_;
    int64_t position_;
    int64_t limit_;
};

// --- Names text -------------------------------------------------------------------------------

bool needsQuotes(const QString& name)
{
    for (QChar ch : name) {
        const char16_t c = ch.unicode();
        if (c <= 32 || c == u',' || c == u'"')
            return true;
    }
    return false;
}

void appendName(QString& text, const QString& name)
{
    if (!needsQuotes(name)) {
        text += name;
        return;
    }
    text += QLatin1Char('"');
    for (QChar ch : name) {
        if (ch == u'"')
            text += QLatin1Char('"');
        text += ch;
    }
    text += QLatin1Char('"');
}

bool isBlank(char16_t c) { return c >= 1 && c <= 32; }

} // namespace

// The names of a directory read back: the decoded names text, with quoted names unescaped in
// place, and each name a view of its part of it, so that a directory's names are one
// allocation and lie together. The views must not leave the pool's owners (GetItem copies).
struct TPropertyNamePool {
    QString text;
    std::vector<QString> names; // in the order stored
    bool sorted = false;
};

namespace {

// Splits a comma text the way the writer joins it; blanks between items are skipped.
std::shared_ptr<const TPropertyNamePool> splitNames(QString text, uint32_t expected)
{
    auto pool = std::make_shared<TPropertyNamePool>();
    pool->text = std::move(text);
    std::vector<QString>& names = pool->names;
    // The stored count is only a hint until the names are counted.
    names.reserve(std::min<size_t>(expected, static_cast<size_t>(pool->text.size()) + 1));
    char16_t* p = reinterpret_cast<char16_t*>(pool->text.data());
    char16_t* const end = p + pool->text.size();
    const auto view = [](const char16_t* start, const char16_t* stop) {
        return start == stop ? QString() : QString::fromRawData(reinterpret_cast<const QChar*>(start), stop - start);
    };
    while (p < end && isBlank(*p))
        ++p;
    while (p < end) {
        if (*p == u'"') {
            // Unescaped where it stands: the text only shrinks.
            char16_t* const start = p;
            char16_t* out = p;
            ++p;
            while (p < end) {
                if (*p == u'"') {
                    if (p + 1 < end && p[1] == u'"') {
                        *out++ = u'"';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                *out++ = *p++;
            }
            names.push_back(view(start, out));
        } else {
            const char16_t* start = p;
            while (p < end && *p != u',' && !isBlank(*p))
                ++p;
            names.push_back(view(start, p));
        }
        while (p < end && isBlank(*p))
            ++p;
        if (p < end && *p == u',') {
            ++p;
            if (p == end)
                names.push_back(QString());
            while (p < end && isBlank(*p))
                ++p;
        }
    }
    pool->sorted = std::is_sorted(names.begin(), names.end());
    return pool;
}

// Inline payload sizes: a directory's offset and a data block's position and size sit inline
// beside the fixed-size values; 0 for the other variable types and unknown codes.
size_t fixedPayloadSize(TPropertyItemType type)
{
    switch (type) {
    case TPropertyItemType::Directory: return 4;
    case TPropertyItemType::Binary: return 8;
    default: return static_cast<size_t>(FixedValueSize(type));
    }
}

// Wide strings are written only for texts the code page cannot hold.
bool isStoredType(TPropertyItemType type)
{
    const auto code = static_cast<uint8_t>(type);
    return (code >= 3 && code <= 11) || (code >= 14 && code <= 22);
}

// Nearest integer, halves to even; nullopt for NaN and values outside the target range.
template <typename Int>
std::optional<Int> roundToInteger(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double r = std::nearbyint(value);
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi = -lo; // 2^31 or 2^63: the first value past the maximum
    if (r < lo || r >= hi)
        return std::nullopt;
    return static_cast<Int>(r);
}

} // namespace

QByteArray PackPropertyCardinal(uint32_t value)
{
    uint8_t bytes[4];
    uint8_t* p = bytes;
    putPacked(p, value);
    return QByteArray(reinterpret_cast<const char*>(bytes), p - bytes);
}

// --- The table of one directory ---------------------------------------------------------------

// An open-addressed index from names to entries. A slot holds the name's hash, length and
// characters beside the entry's index and value offset, so that a lookup touches one slot and
// the name's characters, not the entry: in a large directory each of those is a cache miss.
class TNameIndex {
public:
    struct Slot {
        uint32_t tag = 0;
        uint32_t index = kNoEntry;
        uint32_t offset = 0;
        uint32_t length = 0;
        const char16_t* chars = nullptr; // the entry's name; it lives as long as the entry
    };

    static uint32_t TagOf(QStringView name) { return static_cast<uint32_t>(qHash(name, 0)); }

    // The slot of the first entry of that name; null when none.
    const Slot* Find(QStringView name) const { return slots_.empty() ? nullptr : find(TagOf(name), name); }

    // Keeps the entry already held for an equal name: the first of equal names wins.
    void Insert(QStringView name, uint32_t index, uint32_t offset)
    {
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        place({TagOf(name), index, offset, static_cast<uint32_t>(name.size()),
               reinterpret_cast<const char16_t*>(name.utf16())});
    }

    void Reserve(size_t count)
    {
        if (count * 2 > slots_.size())
            grow(count);
    }

private:
    static bool same(const Slot& slot, uint32_t tag, QStringView name)
    {
        // Stored data may hold empty names, whose characters are none at all.
        return slot.tag == tag && slot.length == static_cast<size_t>(name.size())
               && (name.isEmpty() || std::memcmp(slot.chars, name.utf16(), name.size() * sizeof(char16_t)) == 0);
    }

    const Slot* find(uint32_t tag, QStringView name) const
    {
        for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.index == kNoEntry)
                return nullptr;
            if (same(slot, tag, name))
                return &slot;
        }
    }

    void place(const Slot& entry)
    {
        const QStringView name(entry.chars, static_cast<qsizetype>(entry.length));
        for (size_t i = entry.tag & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.index == kNoEntry) {
                slot = entry;
                ++count_;
                return;
            }
            if (same(slot, entry.tag, name))
                return;
        }
    }

    void grow(size_t atLeast = 0)
    {
        size_t size = std::max<size_t>(64, slots_.size() * 2);
        while (size < atLeast * 2)
            size *= 2;
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(size, Slot{});
        mask_ = slots_.size() - 1;
        count_ = 0;
        for (const Slot& slot : old) {
            if (slot.index != kNoEntry)
                place(slot);
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

struct TPropertyStreamTable {
    struct Entry {
        QString name;
        uint32_t offset;
    };

    bool writing = false;
    // Reading: names sorted (ordinal, stable), viewing namePool; writing: in the order written.
    std::vector<Entry> entries;
    std::shared_ptr<const TPropertyNamePool> namePool;
    std::vector<uint8_t> values;
    // Reading: the directory's data area, and how far its table may reach.
    int64_t dataBegin = 0;
    int64_t dataEnd = 0;

    // Built on demand; the hash maps a name to the index of its first entry.
    std::unique_ptr<TNameIndex> hash;
    std::vector<uint32_t> sortedOrder; // writing only: entry indexes in name order
    bool sortedValid = false;
    uint32_t lookups = 0; // reading: a table looked up often enough is hashed
    // Reading: for each entry, the one stored after it, so that items read in the order they
    // were written are found with one comparison; kNoEntry where no guess is made.
    std::vector<uint32_t> nextStored;
    uint32_t lastFound = kNoEntry;
    uint32_t guessesMissed = 0;
    uint32_t guessesHit = 0;

    int32_t Count() const { return static_cast<int32_t>(entries.size()); }

    void Add(const QString& name, uint32_t offset)
    {
        entries.push_back({name, offset});
        sortedValid = false;
        if (hash)
            hash->Insert(entries.back().name, static_cast<uint32_t>(entries.size() - 1), offset);
    }

    // The offset of the first item of that name.
    std::optional<uint32_t> Find(const QString& name)
    {
        if (name.isEmpty())
            return std::nullopt;
        if (!writing) {
            if (const uint32_t guess = guessNext(); guess != kNoEntry) {
                if (entries[guess].name == name) {
                    ++guessesHit;
                    lastFound = guess;
                    return entries[guess].offset;
                }
                ++guessesMissed;
            }
        }
        if (entries.size() >= kHashedTableSize && (writing || hash || ++lookups > kLookupsBeforeHash)) {
            if (!hash) {
                hash = std::make_unique<TNameIndex>();
                hash->Reserve(entries.size());
                for (size_t i = 0; i < entries.size(); ++i)
                    hash->Insert(entries[i].name, static_cast<uint32_t>(i), entries[i].offset);
            }
            const TNameIndex::Slot* slot = hash->Find(name);
            lastFound = slot ? slot->index : kNoEntry;
            if (!slot)
                return std::nullopt;
            return slot->offset;
        }
        const uint32_t index = findIndex(name);
        lastFound = index;
        if (index == kNoEntry)
            return std::nullopt;
        return entries[index].offset;
    }

    // Without the hash: a table read back is sorted, so a binary search serves the few lookups
    // most directories get; a small table being written is searched in order.
    uint32_t findIndex(const QString& name) const
    {
        if (!writing) {
            const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                             [](const Entry& e, const QString& n) { return e.name < n; });
            if (it != entries.end() && it->name == name)
                return static_cast<uint32_t>(it - entries.begin());
            return kNoEntry;
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].name == name)
                return static_cast<uint32_t>(i);
        }
        return kNoEntry;
    }

    // The entry stored after the last one found, while guessing pays; never a second entry of
    // a name, which lookups do not find.
    uint32_t guessNext()
    {
        if (lastFound == kNoEntry || guessesMissed > guessesHit + kLookupsBeforeHash)
            return kNoEntry;
        if (nextStored.empty()) {
            std::vector<uint32_t> order(entries.size());
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = static_cast<uint32_t>(i);
            std::sort(order.begin(), order.end(),
                      [this](uint32_t a, uint32_t b) { return entries[a].offset < entries[b].offset; });
            nextStored.assign(entries.size(), kNoEntry);
            for (size_t k = 0; k + 1 < order.size(); ++k) {
                const uint32_t next = order[k + 1];
                if (next == 0 || entries[next - 1].name != entries[next].name)
                    nextStored[order[k]] = next;
            }
        }
        return nextStored[lastFound];
    }

    const Entry& SortedAt(int index)
    {
        if (!writing)
            return entries[static_cast<size_t>(index)];
        if (!sortedValid) {
            sortedOrder.resize(entries.size());
            for (size_t i = 0; i < entries.size(); ++i)
                sortedOrder[i] = static_cast<uint32_t>(i);
            std::stable_sort(sortedOrder.begin(), sortedOrder.end(),
                             [this](uint32_t a, uint32_t b) { return entries[a].name < entries[b].name; });
            sortedValid = true;
        }
        return entries[sortedOrder[static_cast<size_t>(index)]];
    }
};

// --- Construction and the class ----------------------------------------------------------------

namespace {

std::unique_ptr<TPropertyStream> createBinary(std::shared_ptr<TStream> stream, const QString& streamName)
{
    return std::make_unique<TPropertyStreamBinary>(std::move(stream), streamName);
}

const TPropertyStreamClassInfo kBinaryClass{"TPropertyStreamBinary", &createBinary,
                                            &TPropertyStreamBinary::CanOpenStream};

} // namespace

TPropertyStreamClass TPropertyStreamBinary::ClassInfo() { return &kBinaryClass; }

void InitializePrpStrmsBin() { RegisterPropertyStreamClass(TPropertyStreamBinary::ClassInfo()); }

bool TPropertyStreamBinary::CanOpenStream(TStream& stream, const QString&)
{
    try {
        const int64_t position = stream.Position();
        char bytes[16];
        const int64_t got = stream.Read(bytes, sizeof bytes);
        stream.SetPosition(position);
        return got == 16 && std::memcmp(bytes, PropertyStreamBinaryMagic.data(), 16) == 0;
    } catch (const std::exception&) {
        // A stream that cannot be read is no binary property stream.
        return false;
    }
}

TPropertyStreamBinary::TPropertyStreamBinary(std::shared_ptr<TStream> stream, const QString& streamName)
    : TPropertyStream(streamName, std::move(stream))
{
    TStream* s = Stream();
    if (!s)
        throw EPropertyStream(SStreamMustNotBeEmpty);
    if (CanOpenStream(*s, streamName)) {
        s->Seek(16, TSeekOrigin::soCurrent);
        BoundedReader reader(*s, s->Size());
        reader.Packed();
        rootPosition_ = reader.Position();
        Rewind();
        return;
    }
    if (s->Size() > s->Position())
        throw EPropertyStream(SUnknownDataFormat);
    startNew();
}

TPropertyStreamBinary::~TPropertyStreamBinary() { CloseOnDestroy(); }

void TPropertyStreamBinary::startNew()
{
    TStream& s = *Stream();
    uint8_t header[17];
    std::memcpy(header, PropertyStreamBinaryMagic.data(), 16);
    header[16] = 0;
    if (s.Write(header, 16) != 16)
        throw EPropertyStream(SWriteFailed);
    s.WriteBuffer(header + 16, 1);
    rootPosition_ = s.Position();
    newRootTable();
}

void TPropertyStreamBinary::newRootTable()
{
    CloseAllDirectories();
    TStream& s = *Stream();
    s.SetSize(rootPosition_);
    s.SetPosition(rootPosition_);
    table_ = std::make_unique<TPropertyStreamTable>();
    table_->writing = true;
    blockPosition_ = rootPosition_;
    const int32_t placeholder = 0;
    s.WriteBuffer(&placeholder, 4);
    writePosition_ = rootPosition_ + 4;
}

void TPropertyStreamBinary::Clear() { newRootTable(); }

void TPropertyStreamBinary::Rewind()
{
    CloseAllDirectories();
    readDirectoryBlock(rootPosition_, Stream()->Size());
    blockPosition_ = rootPosition_;
}

// Reads the block at blockPosition whose table must end by limit, into a new current table.
void TPropertyStreamBinary::readDirectoryBlock(int64_t blockPosition, int64_t limit)
{
    TStream& s = *Stream();
    s.SetPosition(blockPosition);
    BoundedReader reader(s, limit);
    int32_t length = 0;
    reader.Read(&length, 4);
    if (length < 0 || length > reader.Remaining())
        damaged();
    auto table = std::make_unique<TPropertyStreamTable>();
    table->dataBegin = blockPosition + 4;
    table->dataEnd = table->dataBegin + length;
    s.Seek(length, TSeekOrigin::soCurrent);
    reader = BoundedReader(s, limit);

    const uint32_t count = reader.Packed();
    const uint32_t namesLength = reader.Packed();
    if (namesLength > 0) {
        if (namesLength > reader.Remaining())
            damaged();
        namesBuffer_.resize(namesLength);
        reader.Read(namesBuffer_.data(), namesLength);
        // Names equal to the last directory's, byte for byte in the same code page, split the
        // same way.
        if (!readNames_.pool || readNames_.codePage != AnsiCodePage() || readNames_.text != namesBuffer_) {
            readNames_.pool.reset();
            readNames_.pool = splitNames(FromAnsi(namesBuffer_.data(), namesLength), count);
            readNames_.text.swap(namesBuffer_);
            readNames_.codePage = AnsiCodePage();
        }
        table->namePool = readNames_.pool;
        const std::vector<QString>& names = table->namePool->names;
        if (static_cast<uint32_t>(names.size()) != count)
            damaged();
        const uint8_t width = reader.Byte();
        if (width != 1 && width != 2 && width != 4)
            throw EPropertyStream(SUnknownDataFormat);
        const int64_t offsetsSize = static_cast<int64_t>(count) * width;
        if (offsetsSize > reader.Remaining())
            damaged();
        std::vector<uint8_t> offsets(static_cast<size_t>(offsetsSize));
        reader.Read(offsets.data(), offsetsSize);
        const uint32_t valuesLength = reader.Packed();
        if (valuesLength > reader.Remaining())
            damaged();
        table->values.resize(valuesLength);
        reader.Read(table->values.data(), valuesLength);

        table->entries.reserve(count);
        const uint8_t* p = offsets.data();
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t offset = 0;
            for (uint8_t b = 0; b < width; ++b)
                offset |= static_cast<uint32_t>(p[b]) << (8 * b);
            p += width;
            if (offset >= valuesLength)
                damaged();
            table->entries.push_back({names[i], offset});
        }
        const auto byName = [](const TPropertyStreamTable::Entry& a, const TPropertyStreamTable::Entry& b) {
            return a.name < b.name;
        };
        if (!table->namePool->sorted)
            std::stable_sort(table->entries.begin(), table->entries.end(), byName);
    } else if (count != 0) {
        damaged();
    }
    table_ = std::move(table);
}

// --- Directories -------------------------------------------------------------------------------

void TPropertyStreamBinary::pushDirectory()
{
    CheckPropertyStreamDepth(stack_.size());
    stack_.push_back({std::move(table_), blockPosition_});
}

void TPropertyStreamBinary::CreateDirectory(const QString& name)
{
    writingTable();
    CheckPropertyStreamDepth(stack_.size());
    const int32_t position = currentDataPosition();
    // An empty name stores no item, but the directory is still opened: its items must not land
    // in the parent, and its close must not end the parent. Its block stays unreachable.
    if (uint8_t* p = addItem(name, TPropertyItemType::Directory, 4))
        putValue<int32_t>(p, position);
    pushDirectory();
    table_ = std::make_unique<TPropertyStreamTable>();
    table_->writing = true;
    blockPosition_ = writePosition_;
    const int32_t placeholder = 0;
    writeData(&placeholder, 4);
}

bool TPropertyStreamBinary::OpenDirectory(const QString& name)
{
    TPropertyItemType type{};
    size_t available = 0;
    const uint8_t* p = findValue(name, TPropertyItemType::Directory, type, available);
    if (!p)
        return false;
    const int64_t position = getValue<int32_t>(p);
    // The sub-directory's whole block lies inside this directory's data area.
    const int64_t begin = table_->writing ? blockPosition_ + 4 : table_->dataBegin;
    const int64_t end = table_->writing ? writePosition_ : table_->dataEnd;
    if (position < begin || position > end - 4)
        damaged();
    pushDirectory();
    // A sub-directory that cannot be read leaves this directory current.
    auto pop = qScopeGuard([this] {
        table_ = std::move(stack_.back().table);
        stack_.pop_back();
    });
    readDirectoryBlock(position, end);
    pop.dismiss();
    blockPosition_ = position;
    return true;
}

bool TPropertyStreamBinary::CloseDirectory()
{
    if (!table_)
        return false;
    if (table_->writing)
        writeTable();
    table_.reset();
    if (!stack_.empty()) {
        table_ = std::move(stack_.back().table);
        blockPosition_ = stack_.back().blockPosition;
        stack_.pop_back();
        KELVO_ASSERT(table_, kUnit);
        return true;
    }
    blockPosition_ = rootPosition_;
    return false;
}

// Patches the data length and appends the table after the data area.
void TPropertyStreamBinary::writeTable()
{
    TPropertyStreamTable& table = *table_;
    TStream& s = *Stream();
    const int64_t length = writePosition_ - (blockPosition_ + 4);
    KELVO_ASSERT(length >= 0, kUnit);
    if (length > std::numeric_limits<int32_t>::max())
        throw EPropertyStream(STooLarge);

    uint32_t largest = 0;
    for (const auto& e : table.entries)
        largest = std::max(largest, e.offset);
    // Names equal to the last directory's, in the same order, sort and read the same way.
    WrittenNames& memo = writtenNames_;
    const bool same =
        memo.codePage == AnsiCodePage() && memo.names.size() == table.entries.size()
        && std::equal(memo.names.begin(), memo.names.end(), table.entries.begin(),
                      [](const QString& a, const TPropertyStreamTable::Entry& b) {
                          return a.size() == b.name.size() && (a.constData() == b.name.constData() || a == b.name);
                      });
    if (!same) {
        memo.codePage = 0;
        memo.names.clear();
        memo.names.reserve(table.entries.size());
        for (const auto& e : table.entries)
            memo.names.push_back(e.name);
        memo.order.resize(table.entries.size());
        for (size_t i = 0; i < memo.order.size(); ++i)
            memo.order[i] = static_cast<uint32_t>(i);
        std::stable_sort(memo.order.begin(), memo.order.end(),
                         [&](uint32_t a, uint32_t b) { return table.entries[a].name < table.entries[b].name; });
        QString text;
        qsizetype textSize = 0;
        for (const auto& e : table.entries)
            textSize += e.name.size() + 1;
        text.reserve(textSize);
        for (size_t i = 0; i < memo.order.size(); ++i) {
            if (i > 0)
                text += QLatin1Char(',');
            appendName(text, table.entries[memo.order[i]].name);
        }
        memo.text = ToAnsi(text);
        memo.codePage = AnsiCodePage();
    }
    const std::vector<uint32_t>& order = memo.order;
    const QByteArray& names = memo.text;

    std::vector<uint8_t> out;
    out.reserve(16 + static_cast<size_t>(names.size()) + order.size() * 4 + table.values.size());
    appendPacked(out, static_cast<uint32_t>(table.entries.size()));
    appendPacked(out, static_cast<uint32_t>(names.size()));
    if (!names.isEmpty()) {
        out.insert(out.end(), names.begin(), names.end());
        const uint8_t width = largest < 0x100 ? 1 : largest < 0x10000 ? 2 : 4;
        out.push_back(width);
        for (uint32_t index : order) {
            const uint32_t offset = table.entries[index].offset;
            for (uint8_t b = 0; b < width; ++b)
                out.push_back(static_cast<uint8_t>(offset >> (8 * b)));
        }
        appendPacked(out, static_cast<uint32_t>(table.values.size()));
        out.insert(out.end(), table.values.begin(), table.values.end());
    }

    const int32_t length32 = static_cast<int32_t>(length);
    s.SetPosition(blockPosition_);
    s.WriteBuffer(&length32, 4);
    s.SetPosition(writePosition_);
    s.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
    writePosition_ += static_cast<int64_t>(out.size());
    table.writing = false; // written once, even if the caller retries the close
}

int TPropertyStreamBinary::ItemCount() { return table_ ? table_->Count() : 0; }

bool TPropertyStreamBinary::GetItem(int index, TPropertyItemType& type, QString& name)
{
    if (!table_ || index < 0 || index >= table_->Count())
        return false;
    const auto& entry = table_->SortedAt(index);
    if (entry.offset >= table_->values.size())
        damaged();
    // A name read back views the directory's name pool: the caller gets a copy of its own.
    name = table_->writing ? entry.name : QString(entry.name.constData(), entry.name.size());
    // The type of the item that lookups find under the name: the first of equal names.
    uint32_t offset = entry.offset;
    if (table_->writing || (index > 0 && table_->entries[size_t(index) - 1].name == name))
        offset = table_->Find(name).value_or(entry.offset);
    type = static_cast<TPropertyItemType>(table_->values[offset]);
    return true;
}

bool TPropertyStreamBinary::ItemExists(const QString& name) { return table_ && table_->Find(name).has_value(); }

int32_t TPropertyStreamBinary::GetItemSize(const QString& name)
{
    if (!table_ || table_->writing)
        return 0;
    TPropertyItemType type{};
    size_t available = 0;
    const uint8_t* p = findValue(name, TPropertyItemType::Any, type, available);
    if (!p)
        return 0;
    const uint8_t* end = p + available;
    switch (type) {
    case TPropertyItemType::Directory: {
        if (!OpenDirectory(name))
            return 0;
        const int32_t count = ItemCount();
        CloseDirectory();
        return count;
    }
    // Sizes of data blocks are checked against the data area: callers allocate by them.
    case TPropertyItemType::Binary: {
        const int32_t position = getValue<int32_t>(p);
        const int32_t size = getValue<int32_t>(p);
        checkDataRange(position, size);
        return size;
    }
    case TPropertyItemType::String: return static_cast<int32_t>(getPacked(p, end));
    case TPropertyItemType::Picture: {
        const int32_t position = getValue<int32_t>(p);
        getPacked(p, end);
        const uint32_t size = getPacked(p, end);
        checkDataRange(position, size);
        return static_cast<int32_t>(size);
    }
    case TPropertyItemType::Int64:
    case TPropertyItemType::IntegerXY:
    case TPropertyItemType::WideString:
    case TPropertyItemType::LongString: return 0;
    default: return static_cast<int32_t>(fixedPayloadSize(type));
    }
}

// --- Item access -------------------------------------------------------------------------------

TPropertyStreamTable& TPropertyStreamBinary::writingTable()
{
    if (!table_ || !table_->writing)
        throw EPropertyStream(SInvalidMode);
    return *table_;
}

int32_t TPropertyStreamBinary::currentDataPosition() const
{
    if (writePosition_ > std::numeric_limits<int32_t>::max())
        throw EPropertyStream(STooLarge);
    return static_cast<int32_t>(writePosition_);
}

void TPropertyStreamBinary::writeData(const void* data, int64_t size)
{
    TStream& s = *Stream();
    s.SetPosition(writePosition_);
    s.WriteBuffer(data, size);
    writePosition_ += size;
}

// Appends the type byte and room for the payload; the caller fills the payload. Null for an
// empty name, which stores nothing.
uint8_t* TPropertyStreamBinary::addItem(const QString& name, TPropertyItemType type, size_t payloadSize)
{
    TPropertyStreamTable& table = writingTable();
    if (!isStoredType(type))
        throw EPropertyStream(SUnknownDataFormat);
    if (name.isEmpty())
        return nullptr;
    CheckNameInAnsiCodePage(name);
    const size_t offset = table.values.size();
    if (offset + 1 + payloadSize > kMaxPacked)
        throw EPropertyStream(STooLarge);
    table.values.resize(offset + 1 + payloadSize);
    table.values[offset] = static_cast<uint8_t>(type);
    table.Add(name, static_cast<uint32_t>(offset));
    return table.values.data() + offset + 1;
}

// The payload of the named item when its type is the one asked for (or any type is asked for),
// with the bytes available to the end of the values; the fixed part is checked to be present.
const uint8_t* TPropertyStreamBinary::findValue(const QString& name, TPropertyItemType type, TPropertyItemType& found,
                                                size_t& available)
{
    if (!table_)
        return nullptr;
    const auto offset = table_->Find(name);
    if (!offset)
        return nullptr;
    const auto& values = table_->values;
    if (*offset >= values.size())
        damaged();
    found = static_cast<TPropertyItemType>(values[*offset]);
    if (type != TPropertyItemType::Any && found != type)
        return nullptr;
    available = values.size() - *offset - 1;
    size_t needed = fixedPayloadSize(found);
    if (found == TPropertyItemType::Picture)
        needed = 4;
    if (found == TPropertyItemType::String || found == TPropertyItemType::WideString)
        needed = 1;
    if (needed > available)
        damaged();
    return values.data() + *offset + 1;
}

void TPropertyStreamBinary::checkDataRange(int64_t position, int64_t size) const
{
    const int64_t begin = table_->writing ? blockPosition_ + 4 : table_->dataBegin;
    const int64_t end = table_->writing ? writePosition_ : table_->dataEnd;
    if (size < 0 || position < begin || position > end || size > end - position)
        damaged();
}

void TPropertyStreamBinary::WriteInteger(const QString& name, int32_t value, int32_t defaultValue)
{
    writingTable();
    if (value == defaultValue)
        return;
    if (uint8_t* p = addItem(name, TPropertyItemType::Integer, 4))
        putValue(p, value);
}

int32_t TPropertyStreamBinary::ReadInteger(const QString& name, int32_t defaultValue)
{
    TPropertyItemType type{};
    size_t available = 0;
    const uint8_t* p = findValue(name, TPropertyItemType::Any, type, available);
    if (!p)
        return defaultValue;
    switch (type) {
    case TPropertyItemType::Integer: return getValue<int32_t>(p);
    case TPropertyItemType::Int64: return static_cast<int32_t>(static_cast<uint32_t>(getValue<int64_t>(p)));
    case TPropertyItemType::Double: return roundToInteger<int32_t>(getValue<double>(p)).value_or(defaultValue);
    default: return defaultValue;
    }
}

void TPropertyStreamBinary::WriteInt64(const QString& name, int64_t value, int64_t defaultValue)
{
    writingTable();
    if (value == defaultValue)
        return;
    if (uint8_t* p = addItem(name, TPropertyItemType::Int64, 8))
        putValue(p, value);
}

int64_t TPropertyStreamBinary::ReadInt64(const QString& name, int64_t defaultValue)
{
    TPropertyItemType type{};
    size_t available = 0;
    const uint8_t* p = findValue(name, TPropertyItemType::Any, type, available);
    if (!p)
        return defaultValue;
    switch (type) {
    case TPropertyItemType::Int64: return getValue<int64_t>(p);
    // Sign-extended: an integer item -1 reads as -1.
    case TPropertyItemType::Integer: return getValue<int32_t>(p);
    case TPropertyItemType::Double: return roundToInteger<int64_t>(getValue<double>(p)).value_or(defaultValue);
    default: return defaultValue;
    }
}

void TPropertyStreamBinary::WriteBoolean(const QString& name, bool value, bool defaultValue)
{
    writingTable();
    if (value == defaultValue)
        return;
    if (uint8_t* p = addItem(name, TPropertyItemType::Boolean, 1))
        *p = value ? 1 : 0;
}

bool TPropertyStreamBinary::ReadBoolean(const QString& name, bool defaultValue)
{
    TPropertyItemType type{};
    size_t available = 0;
    const uint8_t* p = findValue(name, TPropertyItemType::Boolean, type, available);
    return p ? *p != 0 : defaultValue;
}

void TPropertyStreamBinary::WriteString(const QString& name, const QString& value, const QString& defaultValue)
{
    writingTable();
    if (value == defaultValue)
        return;
    // In the code page when every character reads back as itself.
    const auto count = static_cast<uint64_t>(value.size());
    if (count > kMaxPacked)
        throw Exception(SNumberTooLarge);
    ansiBuffer_.resize(static_cast<size_t>(count));
    const bool ansi = ToAnsiExactly(value, ansiBuffer_.data());
    const size_t countSize = packedSize(static_cast<uint32_t>(count));
    if (!ansi) {
        // Outside the code page (or ill-formed UTF-16): kept unit by unit as a wide string.
        if (uint8_t* p = addItem(name, TPropertyItemType::WideString, countSize + 2 * count)) {
            putPacked(p, static_cast<uint32_t>(count));
            for (const QChar c : value) {
                *p++ = static_cast<uint8_t>(c.unicode() & 0xFF);
                *p++ = static_cast<uint8_t>(c.unicode() >> 8);
            }
        }
        return;
    }
    if (uint8_t* p = addItem(name, TPropertyItemType::String, countSize + count)) {
        putPacked(p, static_cast<uint32_t>(count));
        if (count > 0)
            std::memcpy(p, ansiBuffer_.data(), count);
    }
}

QString TPropertyStreamBinary::ReadString(const QString& name, const QString& defaultValue)
{
    TPropertyItemType type{};
    size_t available = 0;
    const uint8_t* p = findValue(name, TPropertyItemType::Any, type, available);
    if (!p)
        return defaultValue;
    const uint8_t* end = p + available;
    if (type == TPropertyItemType::String) {
        const uint32_t length = getPacked(p, end);
        if (length > static_cast<size_t>(end - p))
            damaged();
        return FromAnsi(reinterpret_cast<const char*>(p), length);
    }
    if (type == TPropertyItemType::WideString) {
        const uint32_t count = getPacked(p, end);
        if (static_cast<uint64_t>(count) * 2 > static_cast<size_t>(end - p))
            damaged();
        QString text(static_cast<qsizetype>(count), Qt::Uninitialized);
        for (uint32_t i = 0; i < count; ++i)
            text[static_cast<qsizetype>(i)] = QChar(static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
        return text;
    }
    return defaultValue;
}

void TPropertyStreamBinary::WriteDouble(const QString& name, double value)
{
    if (uint8_t* p = addItem(name, TPropertyItemType::Double, 8))
        putValue(p, value);
}

double TPropertyStreamBinary::ReadDouble(const QString& name, double defaultValue)
{
    TPropertyItemType type{};
    size_t available = 0;
    const uint8_t* p = findValue(name, TPropertyItemType::Any, type, available);
    if (!p)
        return defaultValue;
    switch (type) {
    case TPropertyItemType::Double: return getValue<double>(p);
    case TPropertyItemType::Integer: return getValue<int32_t>(p);
    case TPropertyItemType::Int64: return static_cast<double>(getValue<int64_t>(p));
    default: return defaultValue;
    }
}

void TPropertyStreamBinary::WriteDateTime(const QString& name, double value, double defaultValue)
{
    writingTable();
    if (PropertyDoublesEqual(value, defaultValue))
        return;
    if (uint8_t* p = addItem(name, TPropertyItemType::DateTime, 8))
        putValue(p, value);
}

double TPropertyStreamBinary::ReadDateTime(const QString& name, double defaultValue)
{
    TPropertyItemType type{};
    size_t available = 0;
    const uint8_t* p = findValue(name, TPropertyItemType::DateTime, type, available);
    return p ? getValue<double>(p) : defaultValue;
}

void TPropertyStreamBinary::WriteBinary(const QString& name, const void* buffer, int32_t size)
{
    writingTable();
    if (size < 1 || name.isEmpty())
        return;
    const int32_t position = currentDataPosition();
    uint8_t* p = addItem(name, TPropertyItemType::Binary, 8);
    putValue(p, position);
    putValue(p, size);
    writeData(buffer, size);
}

bool TPropertyStreamBinary::ReadBinary(const QString& name, void* buffer, int32_t size)
{
    TPropertyItemType type{};
    size_t available = 0;
    const uint8_t* p = findValue(name, TPropertyItemType::Binary, type, available);
    if (!p)
        return false;
    const int32_t position = getValue<int32_t>(p);
    const int32_t stored = getValue<int32_t>(p);
    if (stored != size)
        return false;
    checkDataRange(position, stored);
    TStream& s = *Stream();
    s.SetPosition(position);
    s.ReadBuffer(buffer, stored);
    return true;
}

void TPropertyStreamBinary::WritePicture(const QString& name, const TGraphic* graphic)
{
    writingTable();
    if (!graphic || name.isEmpty())
        return;
    TMemoryStream data;
    graphic->SaveToStream(data);
    if (data.Size() > kMaxPacked)
        throw Exception(SNumberTooLarge);
    const auto size = static_cast<uint32_t>(data.Size());
    const auto width = static_cast<uint32_t>(std::max(graphic->Width(), 0));
    const auto height = static_cast<uint32_t>(std::max(graphic->Height(), 0));
    const int32_t position = currentDataPosition();
    uint8_t* p = addItem(name, TPropertyItemType::Picture,
                         4 + packedSize(0) + packedSize(size) + packedSize(width) + packedSize(height));
    putValue(p, position);
    putPacked(p, 0);
    putPacked(p, size);
    putPacked(p, width);
    putPacked(p, height);
    writeData(data.Memory(), data.Size());
}

bool TPropertyStreamBinary::ReadPicture(const QString& name, TGraphic* graphic)
{
    if (!graphic)
        return false;
    TPropertyItemType type{};
    size_t available = 0;
    const uint8_t* p = findValue(name, TPropertyItemType::Picture, type, available);
    if (!p)
        return false;
    const uint8_t* end = p + available;
    const int32_t position = getValue<int32_t>(p);
    getPacked(p, end);
    const uint32_t size = getPacked(p, end);
    getPacked(p, end);
    getPacked(p, end);
    checkDataRange(position, size);
    TMemoryStream data;
    data.SetSize(size);
    TStream& s = *Stream();
    s.SetPosition(position);
    s.ReadBuffer(data.Memory(), size);
    data.SetPosition(0);
    graphic->LoadFromStream(data);
    return true;
}

void TPropertyStreamBinary::WriteGUID(const QString& name, const TGUID& guid)
{
    writingTable();
    if (guid.IsNull())
        return;
    if (uint8_t* p = addItem(name, TPropertyItemType::GUID, 16)) {
        const auto bytes = guid.ToBytes();
        std::memcpy(p, bytes.data(), 16);
    }
}

bool TPropertyStreamBinary::ReadGUID(const QString& name, TGUID& guid)
{
    guid = TGUID{};
    TPropertyItemType type{};
    size_t available = 0;
    const uint8_t* p = findValue(name, TPropertyItemType::GUID, type, available);
    if (!p)
        return false;
    guid = TGUID::FromBytes(p);
    return true;
}

void TPropertyStreamBinary::WritePointItem(const QString& name, const TPointItemKind& kind,
                                           const TPointItemValue& value)
{
    // Packed first: a value refused on packing leaves no item behind.
    uint8_t packed[MaxPointItemSize];
    PackPointItem(kind, value, packed);
    if (uint8_t* p = addItem(name, kind.Type, static_cast<size_t>(kind.Size())))
        std::memcpy(p, packed, static_cast<size_t>(kind.Size()));
}

bool TPropertyStreamBinary::ReadPointItem(const QString& name, const TPointItemKind& kind,
                                          const TPointItemTarget& target)
{
    TPropertyItemType type{};
    size_t available = 0;
    const uint8_t* p = findValue(name, kind.Type, type, available);
    if (!p)
        return false;
    target.Assign(kind, UnpackPointItem(kind, p));
    return true;
}
