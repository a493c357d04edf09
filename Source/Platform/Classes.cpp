/*
 * Byte streams over memory and over file descriptors, with files opened under share modes. The
 * base class builds size queries, exact-length transfers and copying out of the Read, Write and
 * Seek that each kind of stream supplies. The memory stream keeps one growing block with its size,
 * capacity and position apart. A file goes through one opening routine, which rolls back an
 * interrupted save, tests the share locks of other holders, places its own and only then
 * truncates. Those locks belong to the open descriptor, so they last until it is closed.
 */
#include "Classes.h"
#include "FileSave.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using namespace StreamTexts;

TStream::~TStream() = default;

// Found by seeking to the end and back, so the stream must be seekable; the position is moved for
// a moment and then restored.
int64_t TStream::Size()
{
    const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
    const int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(pos, TSeekOrigin::soBeginning);
    return size;
}

void TStream::SetSize(int64_t) { throw EStreamError(QStringLiteral("Поток не поддерживает изменение размера")); }

// Read may return fewer bytes than asked, so this repeats until the count is met. An end of data
// or a failure midway throws, with the buffer partly filled and the position already advanced.
void TStream::readBufferThroughRead(void* buffer, int64_t count)
{
    if (count <= 0)
        return;
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const int64_t n = Read(p, count);
        if (n <= 0)
            throw EReadError(SReadError);
        p += n;
        count -= n;
    }
}

// Repeats after partial writes. When it throws, the bytes accepted so far stay written.
void TStream::writeBufferThroughWrite(const void* buffer, int64_t count)
{
    if (count <= 0)
        return;
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const int64_t n = Write(p, count);
        if (n <= 0)
            throw EWriteError(SWriteError);
        p += n;
        count -= n;
    }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count)
{
    // A count of zero means the whole source from its start, not an empty copy; any other count
    // starts at the source's current position.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    const int64_t total = count;
    // The buffer holds at most 64 KB: 150000 bytes go over as 65536, 65536 and 18928.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(count, 1 << 16)));
    while (count > 0) {
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(buffer.size()));
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        count -= n;
    }
    return total;
}

// ---------------------------------------------------------------------------------------------

TMemoryStream::TMemoryStream(const QByteArray& bytes)
{
    Write(bytes.constData(), bytes.size());
    position_ = 0;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count)
{
    // A position before the start (a seek may set one) reads nothing.
    if (count <= 0 || position_ < 0 || position_ >= size_)
        return 0;
    const int64_t n = std::min(count, size_ - position_);
    std::memcpy(buffer, data_.get() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

// The block comes from realloc, so it must go back through free and not through delete.
void TMemoryStream::FreeBytes::operator()(uint8_t* p) const { std::free(p); }

// Grows geometrically and leaves the new room unfilled. Through realloc, a large block moves by
// remapping its pages instead of copying them.
void TMemoryStream::reserve(int64_t capacity)
{
    if (capacity <= capacity_)
        return;
    // This bound leaves room for the rounding below to add up to 4095 without overflowing.
    if (capacity > std::numeric_limits<int64_t>::max() / 2)
        throw EStreamError(SMemoryStreamError);
    // Doubles unless more is needed or doubling would overflow, then rounds up to 4096 bytes. From
    // a capacity of 4096, a need of 5000 gives 8192 and a need of 10000 gives 12288.
    int64_t grown = capacity_ > std::numeric_limits<int64_t>::max() / 4 ? capacity : std::max(capacity, capacity_ * 2);
    grown = (grown + 0xFFF) & ~int64_t(0xFFF);
    if (static_cast<uint64_t>(grown) > std::numeric_limits<size_t>::max())
        throw EStreamError(SMemoryStreamError);
    void* fresh = std::realloc(data_.get(), static_cast<size_t>(grown));
    if (!fresh)
        throw EStreamError(SMemoryStreamError); // the old block stays owned and whole
    (void)data_.release();
    // The old pointer was released without being freed, since realloc has already disposed of that
    // block; a plain reset would free it a second time.
    data_.reset(static_cast<uint8_t*>(fresh));
    capacity_ = grown;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0 || position_ < 0)
        return 0;
    // Tested by subtraction, because the sum of position and count could itself overflow.
    if (count > std::numeric_limits<int64_t>::max() - position_)
        return 0;
    const int64_t end = position_ + count;
    reserve(end);
    // A seek may have left the position past the end, and reserved room holds leftover bytes. With
    // size 10 and position 15, writing 4 bytes first zeroes bytes 10 to 14 and ends with size 19.
    if (position_ > size_)
        std::memset(data_.get() + size_, 0, static_cast<size_t>(position_ - size_));
    std::memcpy(data_.get() + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    // Overwriting in the middle must not shorten the content.
    size_ = std::max(size_, end);
    return count;
}

// The position is not clamped: it may become negative or lie past the end. Read and Write check
// for that themselves.
int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    switch (origin) {
    case TSeekOrigin::soBeginning: position_ = offset; break;
    case TSeekOrigin::soCurrent: position_ += offset; break;
    case TSeekOrigin::soEnd: position_ = size_ + offset; break;
    }
    return position_;
}

// Shrinking keeps the block and its capacity; growing zeroes the added bytes. A position past the
// new end is pulled back to it.
void TMemoryStream::SetSize(int64_t newSize)
{
    if (newSize < 0)
        newSize = 0;
    reserve(newSize);
    if (newSize > size_)
        std::memset(data_.get() + size_, 0, static_cast<size_t>(newSize - size_));
    size_ = newSize;
    if (position_ > size_)
        position_ = size_;
}

QByteArray TMemoryStream::Bytes() const
{
    if (size_ == 0)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(data_.get()), static_cast<qsizetype>(size_));
}

// Gives the block back, which SetSize(0) does not.
void TMemoryStream::Clear()
{
    data_.reset();
    capacity_ = 0;
    size_ = 0;
    position_ = 0;
}

// Takes the whole source whatever its position and leaves this stream at its start. The size is
// set first so that the source can read straight into the block; if that read fails, the previous
// content is already lost.
void TMemoryStream::LoadFromStream(TStream& source)
{
    source.SetPosition(0);
    const int64_t n = source.Size();
    SetSize(n);
    position_ = 0;
    source.ReadBuffer(data_.get(), n);
}

// Writes everything from the first byte; the position is neither used nor moved.
void TMemoryStream::SaveToStream(TStream& dest) const { dest.WriteBuffer(data_.get(), size_); }

void TMemoryStream::LoadFromFile(const QString& fileName)
{
    TFileStream file(fileName, FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
    LoadFromStream(file);
}

void TMemoryStream::SaveToFile(const QString& fileName) const
{
    // Through the file save: a failure keeps the previous file whole.
    TSaveFileStream file(fileName);
    SaveToStream(file);
    // Reached only when the whole content has been written, since an exception above skips it.
    file.Commit();
}

// ---------------------------------------------------------------------------------------------

int64_t THandleStream::Read(void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    // Only a call interrupted by a signal is repeated. Other errors return 0, just like the end of
    // the file, so callers cannot tell the two apart.
    for (;;) {
        const ssize_t n = ::read(handle_, buffer, static_cast<size_t>(count));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return 0;
    }
}

int64_t THandleStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    for (;;) {
        // May write less than asked; completing the rest is left to the caller's loop.
        const ssize_t n = ::write(handle_, buffer, static_cast<size_t>(count));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return 0;
    }
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    const off_t r = ::lseek(handle_, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void THandleStream::SetSize(int64_t newSize)
{
    const int64_t pos = Position();
    if (::ftruncate(handle_, static_cast<off_t>(std::max<int64_t>(newSize, 0))) != 0)
        throw EStreamError(SysErrorMessage(errno));
    // Truncating does not move the file offset. Left past the new end, it would make the next
    // write leave a gap of zeroes.
    if (pos > newSize)
        Seek(newSize, TSeekOrigin::soBeginning);
}

// ---------------------------------------------------------------------------------------------
// Share modes. Four marker bytes far beyond any real file content carry shared advisory locks:
// one for each kind of access held and one for each kind of access denied. An opening fails when
// its access is denied by a holder, or when it would deny an access somebody holds.

namespace {

// Leaves room for the four one-byte markers below the largest offset. Locks may lie past the end
// of a file, so the file does not grow.
constexpr off_t kShareBase = std::numeric_limits<off_t>::max() - 16;
enum ShareMarker { kHasWrite = 0, kHasRead = 1, kDenyWrite = 2, kDenyRead = 3 };

// The access an opening wants for itself and the access it refuses to others.
struct ShareWish {
    bool read = false, write = false, denyRead = false, denyWrite = false;
};

ShareWish shareWish(uint16_t mode)
{
    ShareWish w;
    // The create mode is compared as a whole before its bits are taken apart, and it claims
    // everything: both accesses, with both denied to others.
    if (mode == FileMode::fmCreate) {
        w.read = w.write = w.denyRead = w.denyWrite = true;
        return w;
    }
    switch (mode & 0x3) {
    case FileMode::fmOpenWrite: w.write = true; break;
    case FileMode::fmOpenReadWrite: w.read = w.write = true; break;
    default: w.read = true; break;
    }
    // Share values not listed here deny nothing.
    switch (mode & 0xF0) {
    case FileMode::fmShareExclusive: w.denyRead = w.denyWrite = true; break;
    case FileMode::fmShareDenyWrite: w.denyWrite = true; break;
    case FileMode::fmShareDenyRead: w.denyRead = true; break;
    default: break;
    }
    return w;
}

bool markerHeld(int fd, ShareMarker marker)
{
    // Zeroing the structure matters: the lock commands used here require a zero process id.
    struct flock fl {};
    // Asks whether an exclusive lock would fit, because that one collides even with shared locks.
    // Nothing is placed, and locks of this same descriptor do not count. If the query fails, the
    // marker counts as free.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareBase + marker;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return false;
    return fl.l_type != F_UNLCK;
}

bool holdMarker(int fd, ShareMarker marker)
{
    struct flock fl {};
    // A shared lock, so several openings can hold the same marker at once. The call does not wait.
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareBase + marker;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Two readers that both deny writing get along: neither holds the write marker, and nobody denies
// reading. A writer arriving later finds the deny-write marker and is refused.
bool shareConflicts(int fd, const ShareWish& w)
{
    return (w.write && markerHeld(fd, kDenyWrite)) || (w.read && markerHeld(fd, kDenyRead))
           || (w.denyWrite && markerHeld(fd, kHasWrite)) || (w.denyRead && markerHeld(fd, kHasRead));
}

void takeShare(int fd, const ShareWish& w)
{
    if (w.write)
        holdMarker(fd, kHasWrite);
    if (w.read)
        holdMarker(fd, kHasRead);
    if (w.denyWrite)
        holdMarker(fd, kDenyWrite);
    if (w.denyRead)
        holdMarker(fd, kDenyRead);
}

const QString kSharingViolation =
    QStringLiteral("Процесс не может получить доступ к файлу, так как этот файл занят другим процессом");

} // namespace

namespace {

// Opens path with the library's mode bits; the descriptor, or -1 with error set to the errno
// value (kSharingViolationError for a share-mode refusal). A save killed in the middle of
// rewriting the file is rolled back first; where it cannot be, journal names the copy that
// holds the previous content.
int openShared(const QString& fileName, uint16_t mode, int& error, QString* journal = nullptr)
{
    const QByteArray path = QFile::encodeName(fileName);
    const bool create = mode == FileMode::fmCreate;
    int flags = O_CLOEXEC;
    if (create)
        flags |= O_RDWR | O_CREAT;
    else
        flags |= (mode & 0x3) == FileMode::fmOpenWrite       ? O_WRONLY
                 : (mode & 0x3) == FileMode::fmOpenReadWrite ? O_RDWR
                                                             : O_RDONLY;
    // Without blocking: a pipe would wait for a writer before fstat could refuse it.
    const int fd = ::open(path.constData(), flags | O_NONBLOCK, 0666);
    if (fd < 0) {
        error = errno == ENXIO ? kNotRegularFileError : errno; // a pipe without a reader
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A directory can be opened for reading, so it has to be turned away here.
        error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFileError;
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    QString kept;
    // Comes before the share check and the truncation. A busy result is reported as a sharing
    // violation and names no journal.
    if (const int failed = RecoverInterruptedSave(fd, kept, true); failed != 0) {
        ::close(fd);
        error = failed == EBUSY ? kSharingViolationError : failed;
        if (journal && failed != EBUSY)
            *journal = kept;
        return -1;
    }
    const ShareWish wish = shareWish(mode);
    // The locks belong to the opening and not to the process, so a second opening within the same
    // program can conflict as well.
    if (shareConflicts(fd, wish)) {
        ::close(fd);
        error = kSharingViolationError;
        return -1;
    }
    takeShare(fd, wish);
    // Emptied only after the share check has passed and the markers have been requested.
    if (create && ::ftruncate(fd, 0) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    error = 0;
    return fd;
}

} // namespace

TFileStream::TFileStream(const QString& fileName, uint16_t mode) : THandleStream(-1), fileName_(fileName)
{
    int error = 0;
    QString journal;
    // The base starts with -1 and gets the descriptor only on success; on failure openShared has
    // already closed whatever it opened.
    const int fd = openShared(fileName, mode, error, &journal);
    if (fd < 0) {
        // A kept journal takes precedence over the error code, so the message can name the copy
        // with the previous content.
        const QString text = !journal.isEmpty()                ? InterruptedSaveMessage(journal)
                             : error == kSharingViolationError ? kSharingViolation
                             : error == kNotRegularFileError   ? SNotRegularFile
                                                               : SysErrorMessage(error);
        if (mode == FileMode::fmCreate)
            throw EFCreateError(SFCreateErrorEx.arg(fileName, text));
        throw EFOpenError(SFOpenErrorEx.arg(fileName, text));
    }
    handle_ = fd;
}

// Takes over a descriptor that is already open, without any checks; the destructor will close it.
TFileStream::TFileStream(const QString& fileName, AdoptHandle adopt) : THandleStream(adopt.Handle), fileName_(fileName)
{}

// Reports failure through error instead of throwing. The name of a kept journal is not passed on.
std::unique_ptr<TFileStream> TFileStream::TryOpen(const QString& fileName, uint16_t mode, int& error)
{
    const int fd = openShared(fileName, mode, error);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<TFileStream>(new TFileStream(fileName, AdoptHandle{fd}));
}

TFileStream::~TFileStream()
{
    // Closing also gives up the share markers held through this descriptor.
    if (handle_ >= 0)
        ::close(handle_);
}

// Only probes: it places no markers and recovers no save, so the answer may be outdated by the
// time of a real opening. A file that cannot be opened for reading answers true. Closing the probe
// leaves the locks of other openings in place, as they belong to their own descriptors.
bool FileShareAllows(const QString& fileName, uint16_t mode)
{
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return true;
    const bool ok = !shareConflicts(fd, shareWish(mode));
    ::close(fd);
    return ok;
}

QByteArray ReadFileUpTo(const QString& fileName, int64_t limit)
{
    TFileStream stream(fileName, FileMode::fmOpenRead | FileMode::fmShareDenyNone);
    QByteArray bytes;
    // One byte beyond the limit, so that the caller can recognise a longer file: with a limit of
    // 100, a result of 101 bytes means there was more.
    const int64_t wanted = std::max<int64_t>(limit, 0) + 1;
    // Grown as data comes: a small file costs no buffer of the limit's size.
    while (bytes.size() < wanted) {
        const qsizetype at = bytes.size();
        // Starts at 64 KB and then offers twice what has been read, up to the wanted size: 65536,
        // 131072, 262144 when reads come back full.
        bytes.resize(std::min<int64_t>(wanted, std::max<int64_t>(at * 2, 64 * 1024)));
        const int64_t got = stream.Read(bytes.data() + at, bytes.size() - at);
        if (got <= 0) {
            // Drops the unfilled room. A read error ends the loop just as the end of the file
            // does, keeping what came before.
            bytes.truncate(at);
            break;
        }
        bytes.truncate(at + got);
    }
    return bytes;
}
