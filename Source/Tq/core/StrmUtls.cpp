// Stream primitives, file streams with the create fallback, TOleStream and TLocalHeap.
#include "StrmUtls.h"

#include "AnsiCodePage.h"
#include "SysEnviron.h"

#include <QFile>
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/mman.h>

static_assert(std::endian::native == std::endian::little, "stream layouts are copied as little-endian memory");

namespace {

const QString SReadError = QStringLiteral("Ошибка чтения из потока");
const QString SVersionMismatch =
    QStringLiteral("Необходимо обновить версию программы, т.к. произошла ошибка версии при считывании %1");
const QString SObjectGeneric = QStringLiteral("объекта");
const QString SCreateError = QStringLiteral("Невозможно создать файл %1");
const QString SOleSetSizeError = QStringLiteral("Не удалось изменить размер потока");
const QString SOutOfMemory = QStringLiteral("Недостаточно памяти");

// Counts up to this size are read without asking the stream how much is left.
constexpr int64_t kTrustedCount = 64 * 1024;

// The packed DOS date holds the UTC years 1980..2107; in Unix seconds:
constexpr int64_t kDosEpoch = 315532800;  // 1980-01-01
constexpr int64_t kDosEnd = 4354819200;   // 2108-01-01
constexpr int64_t kUnixEpochDays = 25569; // 1970-01-01 counted from 1899-12-30

template <class T>
void writeValue(TStream& stream, T value)
{
    stream.WriteBuffer(&value, sizeof value);
}

template <class T>
T readValue(TStream& stream)
{
    T value;
    stream.ReadBuffer(&value, sizeof value);
    return value;
}

// A stored count must lie within the limit and, when it is large, within what the stream
// still holds; otherwise nothing is allocated for it.
void checkStoredCount(TStream& stream, int32_t count, int64_t bytesPerUnit)
{
    if (count < 0 || count > MaxStreamStringLength)
        RaiseStreamReadError(&stream, SReadError);
    const int64_t bytes = count * bytesPerUnit;
    if (bytes <= kTrustedCount)
        return;
    const int64_t position = stream.Position();
    const int64_t size = stream.Size();
    if (position >= 0 && size >= 0 && bytes > size - position)
        throw EReadError(SReadError);
}

// Trims blanks and control characters (codes up to 32) from both ends.
QString trimControls(const QString& text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text[first].unicode() <= 32)
        ++first;
    while (last > first && text[last - 1].unicode() <= 32)
        --last;
    return text.mid(first, last - first);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Writers

void WriteStreamByte(TStream& stream, uint8_t value) { writeValue(stream, value); }

void WriteStreamBoolean(TStream& stream, bool value) { writeValue<uint8_t>(stream, value ? 1 : 0); }

void WriteStreamInteger(TStream& stream, int32_t value) { writeValue(stream, value); }

void WriteStreamCardinal(TStream& stream, uint32_t value) { writeValue(stream, value); }

void WriteStreamVersion(TStream& stream, int32_t version) { writeValue(stream, version); }

void WriteStreamInt64(TStream& stream, int64_t value) { writeValue(stream, value); }

void WriteStreamSingle(TStream& stream, float value) { writeValue(stream, value); }

void WriteStreamString(TStream& stream, const QString& text)
{
    // What the reader would refuse is never written: it would be lost on reading. Each UTF-16
    // unit becomes one byte.
    if (text.size() > MaxStreamStringLength)
        RaiseStreamReadError(&stream, SReadError);
    const auto count = static_cast<int32_t>(text.size());
    // A memory stream with the room takes the count and the bytes where they will lie.
    if (char* room = stream.WriteInPlace(int64_t(sizeof count) + count)) {
        std::memcpy(room, &count, sizeof count);
        ToAnsi(text, room + sizeof count);
        return;
    }
    const QByteArray bytes = ToAnsi(text);
    writeValue(stream, count);
    stream.WriteBuffer(bytes.constData(), count);
}

// ---------------------------------------------------------------------------------------------
// Readers

uint8_t ReadStreamByte(TStream& stream) { return readValue<uint8_t>(stream); }

uint16_t ReadStreamWord(TStream& stream) { return readValue<uint16_t>(stream); }

bool ReadStreamBoolean(TStream& stream) { return readValue<uint8_t>(stream) != 0; }

int32_t ReadStreamInteger(TStream& stream) { return readValue<int32_t>(stream); }

uint32_t ReadStreamCardinal(TStream& stream) { return readValue<uint32_t>(stream); }

int64_t ReadStreamInt64(TStream& stream) { return readValue<int64_t>(stream); }

double ReadStreamSingle(TStream& stream) { return readValue<float>(stream); }

double ReadStreamDouble(TStream& stream) { return readValue<double>(stream); }

void ReadStreamGUID(TStream& stream, void* buffer16) { stream.ReadBuffer(buffer16, 16); }

QString ReadStreamString(TStream& stream)
{
    const int32_t count = readValue<int32_t>(stream);
    checkStoredCount(stream, count, 1);
    if (count == 0)
        return {};
    if (const char* bytes = stream.ReadInPlace(count))
        return FromAnsi(bytes, count);
    char small[256];
    if (count <= static_cast<int32_t>(sizeof small)) {
        stream.ReadBuffer(small, count);
        return FromAnsi(small, count);
    }
    QByteArray bytes(count, Qt::Uninitialized);
    stream.ReadBuffer(bytes.data(), count);
    return FromAnsi(bytes);
}

QString ReadStreamWideString(TStream& stream)
{
    const int32_t count = readValue<int32_t>(stream);
    checkStoredCount(stream, count, 2);
    if (count == 0)
        return {};
    QString text(count, Qt::Uninitialized);
    stream.ReadBuffer(text.data(), int64_t(count) * 2);
    return text;
}

int32_t ReadStreamStrings(TStream& stream, QStringList* list)
{
    if (list)
        list->clear();
    const int32_t count = readValue<int32_t>(stream);
    // Each entry takes at least its 4-byte count, which bounds a plausible list size.
    if (list && count > 0) {
        const int64_t position = stream.Position();
        const int64_t size = stream.Size();
        if (position >= 0 && size >= position)
            list->reserve(static_cast<qsizetype>(std::min<int64_t>(count, (size - position) / 4)));
    }
    for (int32_t i = 0; i < count; ++i) {
        QString s = ReadStreamString(stream);
        if (list)
            list->append(std::move(s));
    }
    return count;
}

TVariant ReadStreamVariant(TStream& stream)
{
    const int32_t tag = readValue<int32_t>(stream);
    switch (tag) {
    case varEmpty: return {};
    case varNull: return TVariant::Null();
    case varSmallint: return TVariant::FromSmallint(readValue<int16_t>(stream));
    case varInteger: return TVariant(readValue<int32_t>(stream));
    case varSingle: return TVariant(static_cast<double>(readValue<float>(stream)));
    case varDouble:
    case varCurrency: return TVariant(readValue<double>(stream));
    case varDate: return TVariant::FromDate(readValue<double>(stream));
    case varOleStr: return TVariant::FromOleStr(ReadStreamWideString(stream));
    case varBoolean: return TVariant(readValue<uint8_t>(stream) != 0);
    case varByte: return TVariant::FromByte(readValue<uint8_t>(stream));
    case varString: return TVariant(ReadStreamString(stream));
    case varArray: {
        // The UTF-16 data of the string as a byte vector, type code exactly varArray.
        const QString text = ReadStreamWideString(stream);
        return TVariant::FromByteArray(QByteArray(reinterpret_cast<const char*>(text.constData()), text.size() * 2),
                                       varArray);
    }
    default: return {};
    }
}

void CheckStreamVersion(TStream& stream, int32_t& version, int32_t supportedVersion, const QString& objectName)
{
    version = readValue<int32_t>(stream);
    if (supportedVersion == NoVersionCheck || supportedVersion == std::numeric_limits<int32_t>::min())
        return;
    if (supportedVersion >= version)
        return;
    QString object = trimControls(objectName);
    object = object.isEmpty() ? SObjectGeneric : QLatin1Char('[') + object + QLatin1Char(']');
    throw EVersionMismatch(SVersionMismatch.arg(object));
}

int32_t CheckStreamVersion(TStream& stream, int32_t supportedVersion, const QString& objectName)
{
    int32_t version = 0;
    CheckStreamVersion(stream, version, supportedVersion, objectName);
    return version;
}

void SkipStreamBytes(TStream& stream, int32_t count)
{
    if (count > 0)
        stream.Seek(count, TSeekOrigin::soCurrent);
}

void RaiseStreamReadError(TStream*, const QString& message, int systemError)
{
    QString text = message;
    if (systemError > 0)
        text += QStringLiteral("\r(") + SysErrorMessage(systemError) + QLatin1Char(')');
    throw EStreamError(text);
}

// ---------------------------------------------------------------------------------------------
// Files

std::unique_ptr<TFileStream> CreateFileStream(const QString& fileName, uint16_t mode)
{
    if (mode == FileMode::fmCreate && QFile::exists(fileName)) {
        try {
            return std::make_unique<TFileStream>(fileName, mode);
        } catch (const std::exception&) {
            // Another opening holds the file: take it over read-write and empty it instead.
        }
        auto stream = std::make_unique<TFileStream>(fileName, FileMode::fmOpenReadWrite | FileMode::fmShareDenyWrite);
        try {
            stream->SetSize(0);
        } catch (const EStreamError&) {
            throw EFCreateError(SCreateError.arg(fileName));
        }
        stream->SetPosition(0);
        return stream;
    }
    return std::make_unique<TFileStream>(fileName, mode);
}

double GetFileStreamDate(TFileStream& fileStream)
{
    const std::optional<int64_t> modified = FileHandleModifiedTime(fileStream.Handle());
    if (!modified)
        return 0;
    const int64_t seconds = *modified;
    if (seconds < kDosEpoch || seconds >= kDosEnd)
        return 0;
    // DOS times count whole 2-second steps.
    const int64_t secondsOfDay = seconds % 86400 / 2 * 2;
    return static_cast<double>(seconds / 86400 + kUnixEpochDays) + static_cast<double>(secondsOfDay) / 86400.0;
}

// ---------------------------------------------------------------------------------------------
// TOleStream

TOleStream::TOleStream(ComPtr<IStream> stream) : stream_(std::move(stream)) {}

TOleStream::~TOleStream() = default;

int64_t TOleStream::Read(void* buffer, int64_t count)
{
    if (count <= 0 || !stream_)
        return 0;
    uint32_t done = 0;
    stream_->Read(buffer, static_cast<uint32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max())), &done);
    return done;
}

int64_t TOleStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0 || !stream_)
        return 0;
    uint32_t done = 0;
    stream_->Write(buffer, static_cast<uint32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max())), &done);
    return done;
}

int64_t TOleStream::Seek(int64_t offset, TSeekOrigin origin)
{
    if (!stream_)
        return -1;
    // A refused seek leaves the position untold: report -1 rather than a made-up place.
    uint64_t position = std::numeric_limits<uint64_t>::max();
    stream_->Seek(offset, static_cast<int32_t>(origin), &position);
    return static_cast<int64_t>(position);
}

void TOleStream::SetSize(int64_t newSize)
{
    // A size change that did not happen would leave stale bytes behind the data written.
    if (!stream_ || Failed(stream_->SetSize(static_cast<uint64_t>(newSize))))
        throw EStreamError(SOleSetSizeError);
}

// ---------------------------------------------------------------------------------------------
// TLocalHeap

TLocalHeap::TLocalHeap() = default;

TLocalHeap::~TLocalHeap() = default;

void TLocalHeap::TFreeMemory::operator()(std::byte* p) const noexcept
{
    if (mappedSize != 0)
        munmap(p, mappedSize);
    else
        std::free(p);
}

TLocalHeap::TMemory TLocalHeap::TakeZeroedMemory(int64_t size)
{
    // Memory of 2 MB and more is mapped at a huge-page boundary and advised as huge pages: an
    // arena fills its memory densely, and the kernel then zeroes it in a few 2 MB faults instead
    // of one fault per 4 KB page (most of the cost of filling a large heap). Where huge pages are
    // off, the advice is ignored and the mapping behaves as ordinary memory.
    constexpr int64_t hugePage = int64_t(2) << 20;
    if (size >= hugePage) {
        const auto length = static_cast<size_t>(size);
        const size_t span = length + hugePage;
        void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            throw EOutOfMemory(SOutOfMemory);
        // Give back the ragged ends around the aligned part.
        const auto start = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (start + hugePage - 1) & ~uintptr_t(hugePage - 1);
        if (aligned > start)
            munmap(raw, aligned - start);
        if (const uintptr_t end = start + span, used = aligned + length; end > used)
            munmap(reinterpret_cast<void*>(used), end - used);
        auto* p = reinterpret_cast<std::byte*>(aligned);
        madvise(p, length, MADV_HUGEPAGE);
        return TMemory(p, TFreeMemory{length});
    }
    // calloc: memory fresh from the system is known to be zero and is not filled again.
    auto* p = static_cast<std::byte*>(std::calloc(static_cast<size_t>(size), 1));
    if (!p)
        throw EOutOfMemory(SOutOfMemory);
    return TMemory(p);
}

void* TLocalHeap::allocInNewBlock(int32_t size)
{
    if (size <= 0)
        return nullptr;
    TLocalBlock block;
    block.Used = size;
    block.Capacity = size <= blockSize_
                         ? blockSize_
                         : (int64_t(size) + LargeBlockGranularity - 1) / LargeBlockGranularity * LargeBlockGranularity;
    try {
        if (block.Capacity > blockSize_) {
            runs_.push_back(TakeZeroedMemory(block.Capacity));
            block.Data = runs_.back().get();
        } else {
            if (runBlocksLeft_ == 0) {
                runs_.push_back(TakeZeroedMemory(int64_t(nextRunBlocks_) * blockSize_));
                runNext_ = runs_.back().get();
                runBlocksLeft_ = nextRunBlocks_;
                nextRunBlocks_ = std::min(nextRunBlocks_ * 2, MaxBlocksPerRun);
            }
            block.Data = runNext_;
            runNext_ += blockSize_;
            --runBlocksLeft_;
        }
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(SOutOfMemory);
    }
    // A failing push_back loses nothing: the memory stays in runs_ until Clear.
    try {
        blocks_.push_back(block);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(SOutOfMemory);
    }
    if (blocks_.size() > 1)
        blocks_[blocks_.size() - 2].Used = lastUsed_;
    lastData_ = block.Data;
    lastUsed_ = block.Used;
    lastCapacity_ = block.Capacity;
    allocatedBytes_ += size;
    return block.Data;
}

void TLocalHeap::Clear()
{
    blocks_.clear();
    runs_.clear();
    runNext_ = nullptr;
    runBlocksLeft_ = 0;
    nextRunBlocks_ = 1;
    lastData_ = nullptr;
    lastUsed_ = 0;
    lastCapacity_ = 0;
    allocatedBytes_ = 0;
}

void TLocalMemFree::operator()(void* p) const noexcept { std::free(p); }

void* LocalHeapAlloc(TLocalHeap* heap, int32_t size)
{
    if (heap)
        return heap->Alloc(size);
    if (size <= 0)
        return nullptr;
    void* memory = std::calloc(static_cast<size_t>(size), 1);
    if (!memory)
        throw EOutOfMemory(SOutOfMemory);
    return memory;
}
