// The platform's byte streams: an abstract TStream with full reads and writes that fail with the
// platform's stream errors, a growable memory stream, a stream over a file descriptor and a file
// stream with the stored file-mode and share-mode bits. Positions and sizes are 64-bit.
#pragma once
#include "SysUtils.h"

#include <QString>
#include <cstdint>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <vector>

KELVO_DECLARE_EXCEPTION(EStreamError, Exception)
KELVO_DECLARE_EXCEPTION(EReadError, EStreamError)
KELVO_DECLARE_EXCEPTION(EWriteError, EStreamError)
KELVO_DECLARE_EXCEPTION(EFileStreamError, EStreamError)
KELVO_DECLARE_EXCEPTION(EFOpenError, EFileStreamError)
KELVO_DECLARE_EXCEPTION(EFCreateError, EFileStreamError)

namespace StreamTexts {
inline const QString SReadError = QStringLiteral("Ошибка чтения из потока");
inline const QString SWriteError = QStringLiteral("Ошибка записи в поток");
inline const QString SFOpenErrorEx = QStringLiteral("Невозможно открыть файл \"%1\". %2");
inline const QString SFCreateErrorEx = QStringLiteral("Невозможно создать файл \"%1\". %2");
inline const QString SMemoryStreamError = QStringLiteral("Недостаточно памяти при расширении потока");
inline const QString SNotRegularFile = QStringLiteral("Это не файл, а устройство, канал или сокет");
} // namespace StreamTexts

enum class TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// File mode bits: access in bits 0-3, sharing in bits 4-7, or the create mode.
namespace FileMode {
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmCreate = 0xFFFF;
} // namespace FileMode

class TStream {
public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    virtual ~TStream();

    // Read and Write move up to count bytes and return how many moved (0 at the end).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

    virtual int64_t Size();
    virtual void SetSize(int64_t newSize);

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

    // Full transfers: EReadError / EWriteError when fewer bytes move than asked. A plain memory
    // stream (not a class derived from it, which may change Read and Write) copies in place,
    // without the virtual calls: small values are read and written one by one.
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    // The same for a caller that makes or reads the bytes where they lie: a plain memory stream
    // holding count more bytes at the position (or the room for them already reserved, without a
    // gap) hands them over and moves past them. nullptr, with nothing moved, in any other case,
    // which then takes ReadBuffer or WriteBuffer. Written room must be filled before the stream
    // is used again.
    const char* ReadInPlace(int64_t count);
    char* WriteInPlace(int64_t count);

    // Copies count bytes from source (the whole source from its start when count is 0).
    int64_t CopyFrom(TStream& source, int64_t count);

private:
    void readBufferThroughRead(void* buffer, int64_t count);
    void writeBufferThroughWrite(const void* buffer, int64_t count);
};

// A stream in memory; its bytes are contiguous and reachable through Memory().
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(const QByteArray& bytes);

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return size_; }
    void SetSize(int64_t newSize) override;

    const uint8_t* Memory() const { return data_.get(); }
    uint8_t* Memory() { return data_.get(); }
    QByteArray Bytes() const;
    void Clear();
    void LoadFromStream(TStream& source);
    void SaveToStream(TStream& dest) const;
    void LoadFromFile(const QString& fileName);
    void SaveToFile(const QString& fileName) const;

private:
    friend class TStream;

    void reserve(int64_t capacity);

    // The in-place transfers: nullptr, with nothing moved, unless all count bytes are there to
    // read, or fit the room already reserved without leaving a gap.
    uint8_t* takeForRead(int64_t count)
    {
        if (count <= 0 || position_ < 0 || position_ > size_ || count > size_ - position_)
            return nullptr;
        uint8_t* at = data_.get() + position_;
        position_ += count;
        return at;
    }
    uint8_t* takeForWrite(int64_t count)
    {
        if (count <= 0 || position_ < 0 || position_ > size_ || count > capacity_ - position_)
            return nullptr;
        uint8_t* at = data_.get() + position_;
        position_ += count;
        if (position_ > size_)
            size_ = position_;
        return at;
    }

    struct FreeBytes {
        void operator()(uint8_t* p) const;
    };
    // Bytes past size_ are left uninitialised; a write or SetSize beyond the end zeroes the gap.
    std::unique_ptr<uint8_t, FreeBytes> data_;
    int64_t capacity_ = 0;
    int64_t size_ = 0;
    int64_t position_ = 0;
};

inline const char* TStream::ReadInPlace(int64_t count)
{
    if (typeid(*this) != typeid(TMemoryStream))
        return nullptr;
    return reinterpret_cast<const char*>(static_cast<TMemoryStream*>(this)->takeForRead(count));
}

inline char* TStream::WriteInPlace(int64_t count)
{
    if (typeid(*this) != typeid(TMemoryStream))
        return nullptr;
    return reinterpret_cast<char*>(static_cast<TMemoryStream*>(this)->takeForWrite(count));
}

inline void TStream::ReadBuffer(void* buffer, int64_t count)
{
    if (const char* at = ReadInPlace(count)) {
        std::memcpy(buffer, at, static_cast<size_t>(count));
        return;
    }
    readBufferThroughRead(buffer, count);
}

inline void TStream::WriteBuffer(const void* buffer, int64_t count)
{
    if (char* at = WriteInPlace(count)) {
        std::memcpy(at, buffer, static_cast<size_t>(count));
        return;
    }
    writeBufferThroughWrite(buffer, count);
}

// A stream over an open file descriptor; does not own it.
class THandleStream : public TStream {
public:
    explicit THandleStream(int handle) : handle_(handle) {}

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;
    int Handle() const { return handle_; }

protected:
    int handle_;
};

// The error TFileStream::TryOpen reports when another opening's share mode refuses this one.
inline constexpr int kSharingViolationError = -32;
// The error it reports for a name that is not a regular file (a device, a pipe, a socket).
inline constexpr int kNotRegularFileError = -33;

// A regular file opened with the library's mode bits: a device, a pipe or a socket under the
// name is refused (opened without blocking and looked at before anything is read). Access follows the open flags; the share bits are
// kept with advisory open-file-description locks, so two streams of this process or of
// different processes refuse each other as the share modes promise.
class TFileStream : public THandleStream {
public:
    TFileStream(const QString& fileName, uint16_t mode);
    ~TFileStream() override;

    // Opens without raising: the stream, or null with error set to the errno value or
    // kSharingViolationError.
    static std::unique_ptr<TFileStream> TryOpen(const QString& fileName, uint16_t mode, int& error);

    const QString& FileName() const { return fileName_; }

protected:
    struct AdoptHandle {
        int Handle;
    };
    // Adopts an open descriptor.
    TFileStream(const QString& fileName, AdoptHandle adopt);

private:
    QString fileName_;
};

// Whether the share-mode locks of an open file allow another opening with the given mode.
bool FileShareAllows(const QString& fileName, uint16_t mode);

// The bytes of a regular file, at most limit + 1 of them, so that the caller sees a file over
// its limit without reading it all; a read failure ends the bytes. EFOpenError when it cannot
// be opened or is not a regular file.
QByteArray ReadFileUpTo(const QString& fileName, int64_t limit);
