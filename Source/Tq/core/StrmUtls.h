// Stream primitives: single values written and read on a byte stream in fixed little-endian
// layouts (integers, floats, length-prefixed ANSI and wide strings, string lists, tagged
// variants), the version check that opens every binary object block, file streams with the
// create fallback, TOleStream over an IStream, and TLocalHeap, the arena of tree and list nodes.
#pragma once
#include "Classes.h"
#include "ComObj.h"
#include "ObjBase.h"
#include "SysUtils.h"
#include "Variants.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

// A stored block is newer than this program understands.
KELVO_DECLARE_EXCEPTION(EVersionMismatch, Exception)

// Counts of stored strings (bytes) and wide strings (characters) above this are corrupt.
constexpr int32_t MaxStreamStringLength = 0x800000;

// SupportedVersion values that turn the version check off.
constexpr int32_t NoVersionCheck = -2147483647;

void WriteStreamByte(TStream& stream, uint8_t value);
void WriteStreamBoolean(TStream& stream, bool value);
void WriteStreamInteger(TStream& stream, int32_t value);
void WriteStreamCardinal(TStream& stream, uint32_t value);
void WriteStreamVersion(TStream& stream, int32_t version);
void WriteStreamInt64(TStream& stream, int64_t value);
void WriteStreamSingle(TStream& stream, float value);
// int32 byte count, then the text in the ANSI code page.
void WriteStreamString(TStream& stream, const QString& text);

// Every reader raises EReadError on a short stream.
uint8_t ReadStreamByte(TStream& stream);
uint16_t ReadStreamWord(TStream& stream);
bool ReadStreamBoolean(TStream& stream);
int32_t ReadStreamInteger(TStream& stream);
uint32_t ReadStreamCardinal(TStream& stream);
int64_t ReadStreamInt64(TStream& stream);
double ReadStreamSingle(TStream& stream);
double ReadStreamDouble(TStream& stream);

// Reads exactly 16 bytes into a 16-byte record (a model point: X then Y).
void ReadStreamGUID(TStream& stream, void* buffer16);
template <class Record>
void ReadStreamGUID(TStream& stream, Record& record)
{
    static_assert(sizeof(Record) == 16 && std::is_trivially_copyable_v<Record>);
    ReadStreamGUID(stream, static_cast<void*>(&record));
}

// Length-prefixed texts; a negative count, a count above MaxStreamStringLength or one beyond
// the end of the stream raises EStreamError before anything is allocated.
QString ReadStreamString(TStream& stream);
QString ReadStreamWideString(TStream& stream);
// Clears the list when given and appends the strings read; without a list the strings are
// read and dropped. Returns the stored count.
int32_t ReadStreamStrings(TStream& stream, QStringList* list);
// Unknown tags give an empty variant and leave the stream after the tag.
TVariant ReadStreamVariant(TStream& stream);

// Reads the int32 version of a block into version (also when the check then fails) and
// raises EVersionMismatch when it is newer than supportedVersion.
void CheckStreamVersion(TStream& stream, int32_t& version, int32_t supportedVersion, const QString& objectName);
int32_t CheckStreamVersion(TStream& stream, int32_t supportedVersion, const QString& objectName);

// Moves forward count bytes from the current position; nothing for count <= 0.
void SkipStreamBytes(TStream& stream, int32_t count);

// Raises EStreamError with the message, followed by a carriage return and the system's text
// in parentheses when systemError (an errno value of the failed call) is above 0.
[[noreturn]] void RaiseStreamReadError(TStream* stream, const QString& message, int systemError = 0);

// Opens or creates a file stream; mode holds the fm* bits or fmCreate. In create mode an
// existing file whose re-creation is refused is opened read-write (deny-write) and cut to 0.
std::unique_ptr<TFileStream> CreateFileStream(const QString& fileName, uint16_t mode);
// The last-write time of the open file at DOS precision (2 s, UTC) as days since
// 1899-12-30; 0 when it cannot be had.
double GetFileStreamDate(TFileStream& fileStream);

// A platform stream over an IStream; the stream's own seek pointer is the position.
class TOleStream : public TStream {
public:
    explicit TOleStream(ComPtr<IStream> stream);
    ~TOleStream() override;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;

    IStream* Stream() const { return stream_.Get(); }

private:
    ComPtr<IStream> stream_;
};

// An arena of zero-filled memory in 8192-byte blocks, all freed at once by Clear. Each request
// starts at an 8-byte boundary so that nodes may hold doubles and pointers.
class TLocalHeap : public TObject {
public:
    static constexpr int32_t DefaultBlockSize = 8192;
    static constexpr int32_t LargeBlockGranularity = 4096;
    static constexpr int32_t Alignment = 8;
    // Ordinary blocks are carved from runs of this many at most, taken from the system at once:
    // 2 MB, one huge page.
    static constexpr int32_t MaxBlocksPerRun = 256;

    TLocalHeap();
    ~TLocalHeap() override;
    TLocalHeap(const TLocalHeap&) = delete;
    TLocalHeap& operator=(const TLocalHeap&) = delete;

    // Zero-filled memory of size bytes valid until Clear; null for size <= 0.
    void* Alloc(int32_t size)
    {
        const int64_t offset = (lastUsed_ + (Alignment - 1)) & ~int64_t(Alignment - 1);
        if (size > 0 && offset + size <= lastCapacity_) {
            lastUsed_ = offset + size;
            allocatedBytes_ += size;
            return lastData_ + offset;
        }
        return allocInNewBlock(size);
    }
    void Clear();

    // Sum of the sizes handed out since creation or the last Clear.
    int64_t AllocatedBytes() const { return allocatedBytes_; }
    int32_t BlockSize() const { return blockSize_; }
    int32_t BlockCount() const { return static_cast<int32_t>(blocks_.size()); }
    int64_t BlockCapacity(int32_t index) const { return blocks_.at(static_cast<size_t>(index)).Capacity; }
    int64_t BlockUsed(int32_t index) const
    {
        const TLocalBlock& block = blocks_.at(static_cast<size_t>(index));
        return static_cast<size_t>(index) + 1 == blocks_.size() ? lastUsed_ : block.Used;
    }

    struct TFreeMemory {
        size_t mappedSize = 0; // nonzero: mapped from the system directly, not by malloc
        void operator()(std::byte* p) const noexcept;
    };
    using TMemory = std::unique_ptr<std::byte, TFreeMemory>;
    // Zero-filled memory from the system, as the heap takes its runs: 2 MB and more at a
    // huge-page boundary, advised as huge pages. Also for other large tables read at random.
    static TMemory TakeZeroedMemory(int64_t size);

private:
    struct TLocalBlock {
        int64_t Used = 0; // of the last block: lastUsed_
        int64_t Capacity = 0;
        std::byte* Data = nullptr; // in one of runs_
    };

    void* allocInNewBlock(int32_t size);

    int64_t allocatedBytes_ = 0;
    std::vector<TLocalBlock> blocks_;
    // The memory of the blocks: a large block alone, ordinary ones in runs that double up to
    // MaxBlocksPerRun, so a small heap holds one block and a large one asks the system rarely.
    std::vector<TMemory> runs_;
    std::byte* runNext_ = nullptr;
    int32_t runBlocksLeft_ = 0;
    int32_t nextRunBlocks_ = 1;
    // The last block, where every allocation that fits goes.
    std::byte* lastData_ = nullptr;
    int64_t lastUsed_ = 0;
    int64_t lastCapacity_ = 0;
    int32_t blockSize_ = DefaultBlockSize;
};

// Frees memory that LocalHeapAlloc took from the general allocator.
struct TLocalMemFree {
    void operator()(void* p) const noexcept;
};
using TLocalMemPtr = std::unique_ptr<void, TLocalMemFree>;

// Alloc through a heap that may be absent: without one, zero-filled memory of the general
// allocator that the caller frees (wrap it in TLocalMemPtr).
void* LocalHeapAlloc(TLocalHeap* heap, int32_t size);
