// Compound files: our own reader builds the in-memory tree, our own writer lays the whole tree
// out at once and writes it front to back. Untrusted files are read with bounded depth and bounded
// allocation, every sector chain and directory link checked.
#include "CompoundFile.h"
#include "FileSave.h"
#include "OleAuto.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Streams up to this size live in memory; larger ones that change go to a spill file.
constexpr int64_t kMemoryLimit = 1 << 20;
// Storages deeper than this are refused as damaged: no real document nests so deep, and the
// tree is walked recursively.
constexpr int kMaxDepth = 64;
// The format's limit: 31 UTF-16 units plus the terminator.
constexpr int kMaxNameLength = 31;
constexpr int kCopyChunk = 1 << 16;

const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// The markers the reader and the writer share: the end of a sector chain, and no element.
constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kNoStream = 0xFFFFFFFFu;
// A directory entry's size.
constexpr int kEntrySize = 128;

void initGsf()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gsf_init();
        // libgsf reports damaged files on stderr as well; the result codes say it for us.
        for (const char* domain : {"libgsf:msole", "libgsf"})
            g_log_set_handler(
                domain, GLogLevelFlags(G_LOG_LEVEL_MASK), [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
                nullptr);
    });
}

template <class T>
struct GUnref {
    void operator()(T* p) const
    {
        if (p)
            g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// A file descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool readAt(GsfInput* input, gsf_off_t pos, size_t count, void* buffer)
{
    return pos >= 0 && !gsf_input_seek(input, pos, G_SEEK_SET)
           && gsf_input_read(input, count, static_cast<guint8*>(buffer)) != nullptr;
}

// The opened file that lazy streams still read from; kept while any of them needs it.
struct Source {
    QByteArray bytes; // the data of a compound file opened from memory; outlives the readers
    GPtr<GsfInput> input;
    int sectorShift = 9;

    // Reads count bytes at pos of a stream stored in the sectors of chain (checked when the
    // file was opened); runs of consecutive sectors are read at once.
    bool readChain(const std::vector<uint32_t>& chain, int64_t pos, void* buffer, int64_t count) const
    {
        const int64_t sectorSize = int64_t(1) << sectorShift;
        auto* out = static_cast<guint8*>(buffer);
        while (count > 0) {
            size_t index = size_t(pos >> sectorShift);
            if (index >= chain.size())
                return false;
            const int64_t within = pos & (sectorSize - 1);
            int64_t span = sectorSize - within;
            while (span < count && index + 1 < chain.size() && chain[index + 1] == chain[index] + 1) {
                ++index;
                span += sectorSize;
            }
            const int64_t n = std::min(span, count);
            const gsf_off_t at = (gsf_off_t(chain[size_t(pos >> sectorShift)]) + 1) * sectorSize + within;
            if (!readAt(input.get(), at, size_t(n), out))
                return false;
            out += n, pos += n, count -= n;
        }
        return true;
    }
};

// The bytes of one stream: in memory, in an unlinked spill file, or still in the source file.
class Content {
public:
    int64_t size() const { return size_; }

    void setMemory(QByteArray bytes)
    {
        mem_ = std::move(bytes);
        size_ = mem_.size();
    }
    bool lazy() const { return source_ != nullptr; }
    void setLazy(std::shared_ptr<Source> source, std::vector<uint32_t> chain, int64_t size)
    {
        source_ = std::move(source);
        chain_ = std::move(chain);
        size_ = size;
    }

    HRESULT read(int64_t pos, void* buffer, int64_t count, int64_t& done)
    {
        done = 0;
        if (pos >= size_ || count <= 0)
            return S_OK;
        count = std::min(count, size_ - pos);
        if (source_) {
            if (!source_->readChain(chain_, pos, buffer, count))
                return STG_E_DOCFILECORRUPT;
        } else if (spill_.get() >= 0) {
            if (!preadAll(pos, buffer, count))
                return STG_E_READFAULT;
        } else {
            std::memcpy(buffer, mem_.constData() + pos, size_t(count));
        }
        done = count;
        return S_OK;
    }

    HRESULT write(int64_t pos, const void* buffer, int64_t count)
    {
        if (count <= 0)
            return S_OK;
        if (HRESULT hr = materialize(); Failed(hr))
            return hr;
        const int64_t end = pos + count;
        if (spill_.get() < 0 && end > kMemoryLimit)
            if (HRESULT hr = toSpill(); Failed(hr))
                return hr;
        if (spill_.get() >= 0) {
            if (!pwriteAll(pos, buffer, count))
                return STG_E_MEDIUMFULL;
        } else {
            try {
                if (end > mem_.size())
                    mem_.resize(end, '\0');
            } catch (const std::bad_alloc&) {
                return STG_E_INSUFFICIENTMEMORY;
            }
            std::memcpy(mem_.data() + pos, buffer, size_t(count));
        }
        size_ = std::max(size_, end);
        return S_OK;
    }

    HRESULT setSize(int64_t newSize)
    {
        if (newSize < 0)
            return STG_E_INVALIDPARAMETER;
        if (HRESULT hr = materialize(); Failed(hr))
            return hr;
        if (spill_.get() < 0 && newSize > kMemoryLimit)
            if (HRESULT hr = toSpill(); Failed(hr))
                return hr;
        if (spill_.get() >= 0) {
            if (::ftruncate(spill_.get(), newSize) != 0)
                return STG_E_MEDIUMFULL;
        } else {
            try {
                mem_.resize(newSize, '\0');
            } catch (const std::bad_alloc&) {
                return STG_E_INSUFFICIENTMEMORY;
            }
        }
        size_ = newSize;
        return S_OK;
    }

    // Copies the content into an output: S_OK, the read failure of a damaged source, or
    // STG_E_WRITEFAULT.
    HRESULT copyTo(GsfOutput* out)
    {
        std::vector<char> chunk(size_t(std::min<int64_t>(std::max<int64_t>(size_, 1), kCopyChunk)));
        for (int64_t pos = 0; pos < size_;) {
            int64_t done = 0;
            if (HRESULT hr = read(pos, chunk.data(), int64_t(chunk.size()), done); Failed(hr) || done <= 0)
                return Failed(hr) ? hr : STG_E_READFAULT;
            if (!gsf_output_write(out, size_t(done), reinterpret_cast<const guint8*>(chunk.data())))
                return STG_E_WRITEFAULT;
            pos += done;
        }
        return S_OK;
    }

private:
    // A stream still in the source file is copied out before its first change.
    HRESULT materialize()
    {
        if (!source_)
            return S_OK;
        if (size_ <= kMemoryLimit) {
            QByteArray bytes;
            try {
                bytes.resize(size_);
            } catch (const std::bad_alloc&) {
                return STG_E_INSUFFICIENTMEMORY;
            }
            int64_t done = 0;
            if (HRESULT hr = read(0, bytes.data(), size_, done); Failed(hr))
                return hr;
            chain_ = {};
            source_.reset();
            mem_ = std::move(bytes);
            return S_OK;
        }
        Fd fd(openSpill());
        if (fd.get() < 0)
            return STG_E_MEDIUMFULL;
        std::vector<char> chunk(kCopyChunk);
        for (int64_t pos = 0; pos < size_;) {
            int64_t done = 0;
            if (HRESULT hr = read(pos, chunk.data(), kCopyChunk, done); Failed(hr))
                return hr;
            if (::pwrite(fd.get(), chunk.data(), size_t(done), pos) != done)
                return STG_E_MEDIUMFULL;
            pos += done;
        }
        chain_ = {};
        source_.reset();
        spill_.reset(fd.release());
        return S_OK;
    }

    HRESULT toSpill()
    {
        Fd fd(openSpill());
        if (fd.get() < 0)
            return STG_E_MEDIUMFULL;
        spill_.reset(fd.release());
        if (!pwriteAll(0, mem_.constData(), mem_.size())) {
            spill_.reset();
            return STG_E_MEDIUMFULL;
        }
        mem_ = QByteArray();
        return S_OK;
    }

    // In TMPDIR when it names a folder we can use, else in /tmp, as the other temporaries.
    // (tempPath is empty when TMPDIR names no folder.)
    static int openSpill()
    {
        int fd = -1;
        for (const QString& base : {QDir::tempPath(), QStringLiteral("/tmp")}) {
            if (base.isEmpty())
                continue;
            const QByteArray dir = QFile::encodeName(base);
            fd = ::open(dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (fd >= 0)
                return fd;
            QByteArray templ = dir + "/kelvo-spill-XXXXXX";
            fd = ::mkostemp(templ.data(), O_CLOEXEC);
            if (fd >= 0) {
                ::unlink(templ.constData());
                return fd;
            }
        }
        return fd;
    }

    bool preadAll(int64_t pos, void* buffer, int64_t count) const
    {
        auto* p = static_cast<char*>(buffer);
        while (count > 0) {
            const ssize_t n = ::pread(spill_.get(), p, size_t(count), pos);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0) { // a sparse tail past the written end reads as zeros
                std::memset(p, 0, size_t(count));
                return true;
            }
            p += n, pos += n, count -= n;
        }
        return true;
    }
    bool pwriteAll(int64_t pos, const void* buffer, int64_t count) const
    {
        auto* p = static_cast<const char*>(buffer);
        while (count > 0) {
            const ssize_t n = ::pwrite(spill_.get(), p, size_t(count), pos);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n, pos += n, count -= n;
        }
        return true;
    }

    int64_t size_ = 0;
    QByteArray mem_;
    Fd spill_;
    std::shared_ptr<Source> source_; // set while the content is still in the source file
    std::vector<uint32_t> chain_;    // its sectors there
};

struct Node {
    QString name;
    QString key; // the upper-cased name: the lookup key and the directory order
    bool isDir = false;
    TGUID clsid;
    std::map<QString, std::shared_ptr<Node>> children; // keyed by upper-cased name
    Content content;
    int depth = 0;         // of a storage: how many storages it is nested in, itself included
    bool open = false;     // held by a storage or stream object
    bool detached = false; // destroyed while open: the object answers STG_E_REVERTED
    uint64_t changes = 0;
};

// The lookup key: the name upper-cased unit by unit, as the format compares names ("ß" stays
// itself, apart from "SS"; surrogates stay as they are).
QString keyOf(const QString& name)
{
    QString upper = name;
    for (QChar& c : upper) {
        const char32_t u = QChar::toUpper(char32_t(c.unicode()));
        if (u <= 0xFFFF)
            c = QChar(char16_t(u));
    }
    return upper;
}

bool validName(const QString& name)
{
    if (name.isEmpty() || name.size() > kMaxNameLength)
        return false;
    for (QChar c : name)
        if (c == u'/' || c == u'\\' || c == u':' || c == u'!')
            return false;
    return true;
}

// A storage's children in the format's directory order: shorter names first, then unit by unit
// in upper case (the keys).
std::vector<std::shared_ptr<Node>> inDirectoryOrder(const Node& storage)
{
    struct Item {
        const QString* upper;
        std::shared_ptr<Node> node;
    };
    std::vector<Item> items;
    items.reserve(storage.children.size());
    for (auto& [key, child] : storage.children)
        items.push_back({&key, child});
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.upper->size() != b.upper->size())
            return a.upper->size() < b.upper->size();
        // by UTF-16 unit, as the format compares (Qt may compare by code point)
        const auto* x = a.upper->utf16();
        const auto* y = b.upper->utf16();
        const auto [at, bt] = std::mismatch(x, x + a.upper->size(), y);
        return at != x + a.upper->size() && *at < *bt; // equal keys cannot share a storage
    });
    std::vector<std::shared_ptr<Node>> children;
    children.reserve(items.size());
    for (Item& item : items)
        children.push_back(std::move(item.node));
    return children;
}

void detachTree(Node& node)
{
    node.detached = true;
    for (auto& [key, child] : node.children)
        detachTree(*child);
}

HRESULT errnoResult(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS: return STG_E_ACCESSDENIED;
    case ENOSPC:
    case EDQUOT: return STG_E_MEDIUMFULL;
    default: return STG_E_WRITEFAULT;
    }
}

// Writes a finished file to its target through the file-save facility: a temporary beside it
// (beside a symbolic link's target) receives the content and, once complete, replaces the
// target, which keeps its mode and owner. On failure the temporary is removed and the target is
// untouched. heldByCaller: the caller holds the target exclusively itself.
HRESULT writeFileBeside(const QString& target, bool heldByCaller, const std::function<bool(int fd)>& write)
{
    TFileSaveOptions options;
    options.HeldByCaller = heldByCaller;
    SetErrorInfo(std::nullopt);
    errno = 0;
    try {
        TSaveFileStream out(target, options);
        errno = 0;
        if (!write(out.Handle())) {
            const int error = errno;
            return errnoResult(error);
        }
        errno = 0;
        out.Commit();
        return S_OK;
    } catch (const Exception& e) {
        // A system failure leaves its reason in errno; a refusal by share locks leaves none.
        const int error = errno;
        if (error == 0 && !heldByCaller && !FileShareAllows(target, FileMode::fmCreate))
            return STG_E_SHAREVIOLATION;
        const HRESULT hr = errnoResult(error);
        if (hr != STG_E_WRITEFAULT)
            return hr;
        // A refusal no result code names (not a file; no rewrite mark possible) is described.
        SetErrorInfo(TErrorInfo{{}, {}, e.Message(), {}, 0});
        return STG_E_CANTSAVE;
    }
}

// Holds a file with the platform's share-mode locks (the same ones TFileStream takes).
std::unique_ptr<TFileStream> lockFile(const QString& fileName, uint32_t mode, HRESULT& hr)
{
    const uint16_t fileMode = (mode & STGM_READWRITE) ? uint16_t(FileMode::fmOpenReadWrite | FileMode::fmShareExclusive)
                                                      : uint16_t(FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
    const QByteArray path = QFile::encodeName(fileName);
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        hr = errno == ENOENT ? STG_E_FILENOTFOUND : STG_E_PATHNOTFOUND;
        return nullptr;
    }
    if (S_ISDIR(st.st_mode) || ::access(path.constData(), (mode & STGM_READWRITE) ? (R_OK | W_OK) : R_OK) != 0) {
        hr = STG_E_ACCESSDENIED;
        return nullptr;
    }
    if (!FileShareAllows(fileName, fileMode)) {
        hr = STG_E_SHAREVIOLATION;
        return nullptr;
    }
    // A save killed while it rewrote the file is undone first; one still running, or one that
    // cannot be undone, is told as such rather than as a lack of rights.
    {
        const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QString journal;
        const int interrupted = fd >= 0 && S_ISREG(st.st_mode) ? RecoverInterruptedSave(fd, journal, true) : 0;
        if (fd >= 0)
            ::close(fd);
        if (interrupted == EBUSY) {
            hr = STG_E_INUSE;
            return nullptr;
        }
        if (interrupted != 0) {
            SetErrorInfo(
                TErrorInfo{{}, {}, StreamTexts::SFOpenErrorEx.arg(fileName, InterruptedSaveMessage(journal)), {}, 0});
            hr = STG_E_INCOMPLETE;
            return nullptr;
        }
    }
    try {
        hr = S_OK;
        return std::make_unique<TFileStream>(fileName, fileMode);
    } catch (const Exception&) {
        // The usual causes were told apart above; what is left (a race, a device) is refused.
        hr = STG_E_ACCESSDENIED;
        return nullptr;
    }
}

// One opened compound file.
struct Document {
    QString fileName; // empty in memory
    bool writable = false;
    bool dirty = false;
    uint64_t stamp = 1;
    QByteArray memoryBytes;
    std::unique_ptr<TFileStream> lock;
    std::shared_ptr<Node> root = std::make_shared<Node>();

    void touch(Node& node)
    {
        dirty = true;
        // Unique across the file, so a replaced element never repeats its predecessor's count.
        node.changes = ++stamp;
    }

    HRESULT commit();
    bool writeTo(GsfOutput* sink, std::vector<std::pair<Node*, uint32_t>>* regular = nullptr);
    HRESULT rebindToRewrittenFile(const std::vector<std::pair<Node*, uint32_t>>& regular);
};

// Our writer never closes its sink; the caller does.
bool closeOutput(GsfOutput* out) { return gsf_output_is_closed(out) || gsf_output_close(out); }

// The failure of the last write of this thread, when it was not the output's own.
thread_local HRESULT writeFailure = S_OK;

// The writer of the format (version 3, 512-byte sectors). The whole layout is computed from the
// tree first, then everything is written front to back in one pass: header, the regular
// streams, the mini stream, the mini FAT, the directory, the FAT and the DIFAT. Every stream
// and structure occupies consecutive sectors, so the chains are runs. Linear in elements and
// bytes.
class FileWriter {
public:
    static constexpr uint32_t kFreeSect = 0xFFFFFFFFu;
    static constexpr uint32_t kFatSect = 0xFFFFFFFDu;
    static constexpr uint32_t kDifSect = 0xFFFFFFFCu;
    static constexpr uint32_t kMaxRegSect = 0xFFFFFFFAu;
    static constexpr int64_t kSector = 512;
    static constexpr int64_t kMiniSector = 64;
    static constexpr int64_t kCutoff = 4096;
    static constexpr int64_t kPerSector = kSector / 4; // sector ids in a FAT sector
    static constexpr int64_t kEntriesPerSector = kSector / kEntrySize;
    static constexpr int kHeaderDifat = 109;

    explicit FileWriter(Node& root) { collect(root); }

    // S_OK, or STG_E_CANTSAVE when the tree does not fit the format.
    HRESULT layout()
    {
        // Streams of the cutoff and more get their own sectors; smaller ones go to the mini stream.
        int64_t next = 0, miniNext = 0;
        for (Entry& e : entries_) {
            if (e.type != STGTY_STREAM)
                continue;
            const int64_t size = e.node->content.size();
            if (size > int64_t(UINT32_MAX)) // the size field of this version holds 32 bits
                return STG_E_CANTSAVE;
            e.size = size;
            if (size == 0) {
                e.start = kEndOfChain;
            } else if (size < kCutoff) {
                e.start = uint32_t(miniNext);
                miniNext += (size + kMiniSector - 1) / kMiniSector;
            } else {
                e.start = uint32_t(next);
                next += (size + kSector - 1) / kSector;
                if (next > int64_t(kMaxRegSect))
                    return STG_E_CANTSAVE;
            }
        }
        // The root's size field holds the mini stream's size in 32 bits as well.
        if (miniNext * kMiniSector > int64_t(UINT32_MAX) || entries_.size() >= kMaxRegSect)
            return STG_E_CANTSAVE;
        miniSectors_ = miniNext;
        miniStreamStart_ = next;
        miniStreamSectors_ = (miniSectors_ * kMiniSector + kSector - 1) / kSector;
        miniFatStart_ = miniStreamStart_ + miniStreamSectors_;
        miniFatSectors_ = (miniSectors_ + kPerSector - 1) / kPerSector;
        dirStart_ = miniFatStart_ + miniFatSectors_;
        dirSectors_ = (int64_t(entries_.size()) + kEntriesPerSector - 1) / kEntriesPerSector;
        fatStart_ = dirStart_ + dirSectors_;
        // The FAT covers every sector, its own and the DIFAT's among them.
        const int64_t others = fatStart_;
        fatSectors_ = (others + kPerSector - 2) / (kPerSector - 1);
        for (;;) {
            difatSectors_ =
                fatSectors_ <= kHeaderDifat ? 0 : (fatSectors_ - kHeaderDifat + kPerSector - 2) / (kPerSector - 1);
            if (fatSectors_ * kPerSector >= others + fatSectors_ + difatSectors_)
                break;
            ++fatSectors_;
        }
        difatStart_ = fatStart_ + fatSectors_;
        if (difatStart_ + difatSectors_ > int64_t(kMaxRegSect))
            return STG_E_CANTSAVE;
        entries_[0].start = miniSectors_ ? uint32_t(miniStreamStart_) : kEndOfChain;
        entries_[0].size = miniSectors_ * kMiniSector;
        return S_OK;
    }

    bool write(GsfOutput* out)
    {
        if (!put(out, header()))
            return false;
        for (Entry& e : entries_)
            if (e.type == STGTY_STREAM && e.size >= kCutoff && !copy(out, e, kSector))
                return false;
        for (Entry& e : entries_)
            if (e.type == STGTY_STREAM && e.size > 0 && e.size < kCutoff && !copy(out, e, kMiniSector))
                return false;
        if (!pad(out, miniSectors_ * kMiniSector, kSector))
            return false;
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> miniFat(size_t(miniFatSectors_ * kPerSector), kFreeSect);
        for (const Entry& e : entries_)
            if (e.type == STGTY_STREAM && e.size > 0 && e.size < kCutoff)
                chain(miniFat, e.start, (e.size + kMiniSector - 1) / kMiniSector);
        if (!put(out, ids(miniFat, bytes)) || !put(out, directory(bytes)))
            return false;
        std::vector<uint32_t> fat(size_t(fatSectors_ * kPerSector), kFreeSect);
        for (const Entry& e : entries_)
            if (e.type == STGTY_STREAM && e.size >= kCutoff)
                chain(fat, e.start, (e.size + kSector - 1) / kSector);
        chain(fat, uint32_t(miniStreamStart_), miniStreamSectors_);
        chain(fat, uint32_t(miniFatStart_), miniFatSectors_);
        chain(fat, uint32_t(dirStart_), dirSectors_);
        std::fill_n(fat.begin() + fatStart_, fatSectors_, kFatSect);
        std::fill_n(fat.begin() + difatStart_, difatSectors_, kDifSect);
        if (!put(out, ids(fat, bytes)))
            return false;
        // The FAT's sectors past the header's 109, 127 to a DIFAT sector and a link to the next.
        std::vector<uint32_t> difat(size_t(difatSectors_ * kPerSector), kFreeSect);
        for (int64_t i = kHeaderDifat; i < fatSectors_; ++i) {
            const int64_t k = i - kHeaderDifat;
            difat[size_t(k / (kPerSector - 1) * kPerSector + k % (kPerSector - 1))] = uint32_t(fatStart_ + i);
        }
        for (int64_t d = 0; d < difatSectors_; ++d)
            difat[size_t(d * kPerSector + kPerSector - 1)] =
                d + 1 < difatSectors_ ? uint32_t(difatStart_ + d + 1) : kEndOfChain;
        return put(out, ids(difat, bytes));
    }

    // The streams with sectors of their own and their first sector (the rest follow it).
    std::vector<std::pair<Node*, uint32_t>> regularStreams() const
    {
        std::vector<std::pair<Node*, uint32_t>> regular;
        for (const Entry& e : entries_)
            if (e.type == STGTY_STREAM && e.size >= kCutoff)
                regular.emplace_back(e.node, e.start);
        return regular;
    }

private:
    struct Entry {
        Node* node;
        int type;
        uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
        bool black = true;
        uint32_t start = 0;
        int64_t size = 0;
    };

    // Every storage's children get consecutive ids in the directory order, linked as a
    // balanced tree: a storage's children are walked breadth first, so no recursion.
    void collect(Node& root)
    {
        entries_.push_back({&root, 5});
        std::vector<Node*> sorted;
        for (size_t at = 0; at < entries_.size(); ++at) {
            Node& storage = *entries_[at].node;
            if (at != 0 && entries_[at].type != STGTY_STORAGE)
                continue;
            if (storage.children.empty())
                continue;
            const std::vector<std::shared_ptr<Node>> children = inDirectoryOrder(storage);
            const uint32_t first = uint32_t(entries_.size());
            for (auto& child : children)
                entries_.push_back({child.get(), child->isDir ? STGTY_STORAGE : STGTY_STREAM});
            const int64_t n = int64_t(children.size());
            // A tree whose subtrees differ by at most one node in size has all its empty links
            // on its last two levels: with the nodes of the last level red (only when that level
            // is incomplete) every path holds the same number of black nodes.
            int height = 0;
            while ((int64_t(1) << height) - 1 < n)
                ++height;
            const bool perfect = (int64_t(1) << height) - 1 == n;
            entries_[at].child = link(first, 0, n, 0, height, perfect);
        }
    }

    uint32_t link(uint32_t first, int64_t lo, int64_t hi, int depth, int height, bool perfect)
    {
        if (lo >= hi)
            return kNoStream;
        const int64_t mid = lo + (hi - lo) / 2;
        const uint32_t id = first + uint32_t(mid);
        entries_[id].left = link(first, lo, mid, depth + 1, height, perfect);
        entries_[id].right = link(first, mid + 1, hi, depth + 1, height, perfect);
        entries_[id].black = perfect || depth == 0 || depth + 1 < height;
        return id;
    }

    static void le32(std::vector<uint8_t>& b, size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b[at + size_t(i)] = uint8_t(v >> (8 * i));
    }

    std::vector<uint8_t> header() const
    {
        std::vector<uint8_t> h(kSector, 0);
        std::memcpy(h.data(), kSignature, 8);
        h[24] = 0x3E;
        h[26] = 3;
        h[28] = 0xFE, h[29] = 0xFF;
        h[30] = 9;
        h[32] = 6;
        le32(h, 44, uint32_t(fatSectors_));
        le32(h, 48, uint32_t(dirStart_));
        le32(h, 56, uint32_t(kCutoff));
        le32(h, 60, miniFatSectors_ ? uint32_t(miniFatStart_) : kEndOfChain);
        le32(h, 64, uint32_t(miniFatSectors_));
        le32(h, 68, difatSectors_ ? uint32_t(difatStart_) : kEndOfChain);
        le32(h, 72, uint32_t(difatSectors_));
        for (int i = 0; i < kHeaderDifat; ++i)
            le32(h, 76 + 4 * size_t(i), i < fatSectors_ ? uint32_t(fatStart_ + i) : kFreeSect);
        return h;
    }

    std::vector<uint8_t>& directory(std::vector<uint8_t>& b) const
    {
        b.assign(size_t(dirSectors_ * kSector), 0);
        for (size_t i = entries_.size(); i < size_t(dirSectors_ * kEntriesPerSector); ++i) // unused slots
            for (size_t at : {68, 72, 76})
                le32(b, i * kEntrySize + at, kNoStream);
        for (size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            const size_t o = i * kEntrySize;
            const QString name = i == 0 ? QStringLiteral("Root Entry") : e.node->name;
            const int units = int(std::min<qsizetype>(name.size(), kMaxNameLength));
            for (int k = 0; k < units; ++k) {
                const char16_t c = name.at(k).unicode();
                b[o + 2 * size_t(k)] = uint8_t(c), b[o + 2 * size_t(k) + 1] = uint8_t(c >> 8);
            }
            b[o + 64] = uint8_t((units + 1) * 2);
            b[o + 66] = uint8_t(e.type);
            b[o + 67] = e.black ? 1 : 0;
            le32(b, o + 68, e.left);
            le32(b, o + 72, e.right);
            le32(b, o + 76, e.child);
            if (e.type != STGTY_STREAM && !e.node->clsid.IsNull()) {
                const auto clsid = e.node->clsid.ToBytes();
                std::memcpy(b.data() + o + 80, clsid.data(), 16);
            }
            le32(b, o + 116, e.start);
            le32(b, o + 120, uint32_t(e.size));
        }
        return b;
    }

    static void chain(std::vector<uint32_t>& table, uint32_t start, int64_t count)
    {
        for (int64_t i = 0; i < count; ++i)
            table[size_t(start + i)] = i + 1 < count ? uint32_t(start + i + 1) : kEndOfChain;
    }
    static std::vector<uint8_t>& ids(const std::vector<uint32_t>& table, std::vector<uint8_t>& b)
    {
        b.assign(table.size() * 4, 0);
        for (size_t i = 0; i < table.size(); ++i)
            le32(b, 4 * i, table[i]);
        return b;
    }

    static bool put(GsfOutput* out, const std::vector<uint8_t>& bytes)
    {
        return bytes.empty() || gsf_output_write(out, bytes.size(), bytes.data());
    }
    // Zeros from size up to the next multiple of unit.
    static bool pad(GsfOutput* out, int64_t size, int64_t unit)
    {
        static const uint8_t zeros[kSector] = {};
        const int64_t rest = (unit - size % unit) % unit;
        return rest == 0 || gsf_output_write(out, size_t(rest), zeros);
    }
    static bool copy(GsfOutput* out, Entry& e, int64_t unit)
    {
        const HRESULT copied = e.node->content.copyTo(out);
        if (Failed(copied) && copied != STG_E_WRITEFAULT)
            writeFailure = copied;
        return Succeeded(copied) && pad(out, e.size, unit);
    }

    std::vector<Entry> entries_;
    int64_t miniSectors_ = 0, miniStreamStart_ = 0, miniStreamSectors_ = 0;
    int64_t miniFatStart_ = 0, miniFatSectors_ = 0, dirStart_ = 0, dirSectors_ = 0;
    int64_t fatStart_ = 0, fatSectors_ = 0, difatStart_ = 0, difatSectors_ = 0;
};

bool Document::writeTo(GsfOutput* sink, std::vector<std::pair<Node*, uint32_t>>* regular)
{
    FileWriter writer(*root);
    if (HRESULT hr = writer.layout(); Failed(hr)) {
        writeFailure = hr;
        return false;
    }
    if (!writer.write(sink))
        return false;
    if (regular)
        *regular = writer.regularStreams();
    return true;
}

// The file was rewritten in place, under the lock: streams still read from the file now have
// their sectors where the new layout put them.
HRESULT Document::rebindToRewrittenFile(const std::vector<std::pair<Node*, uint32_t>>& regular)
{
    const int copy = ::dup(lock->Handle());
    FILE* file = copy >= 0 ? ::fdopen(copy, "rb") : nullptr;
    if (!file) {
        if (copy >= 0)
            ::close(copy);
        return STG_E_TOOMANYOPENFILES;
    }
    auto source = std::make_shared<Source>();
    source->input.reset(gsf_input_stdio_new_FILE(QFile::encodeName(fileName).constData(), file, FALSE));
    if (!source->input) {
        ::fclose(file);
        return STG_E_READFAULT;
    }
    source->sectorShift = 9;
    for (const auto& [node, start] : regular) {
        if (!node->content.lazy())
            continue;
        const int64_t size = node->content.size();
        std::vector<uint32_t> chain(size_t((size + FileWriter::kSector - 1) / FileWriter::kSector));
        for (size_t i = 0; i < chain.size(); ++i)
            chain[i] = start + uint32_t(i);
        node->content.setLazy(source, std::move(chain), size);
    }
    return S_OK;
}

HRESULT Document::commit()
{
    if (!writable || !dirty)
        return S_OK;
    initGsf();
    if (fileName.isEmpty()) {
        GPtr<GsfOutput> sink(gsf_output_memory_new());
        writeFailure = S_OK;
        if (!writeTo(sink.get()) || !closeOutput(sink.get()))
            return Failed(writeFailure) ? writeFailure : STG_E_CANTSAVE;
        auto* mem = GSF_OUTPUT_MEMORY(sink.get());
        memoryBytes = QByteArray(reinterpret_cast<const char*>(gsf_output_memory_get_bytes(mem)),
                                 qsizetype(gsf_output_size(sink.get())));
        dirty = false;
        return S_OK;
    }
    writeFailure = S_OK;
    std::vector<std::pair<Node*, uint32_t>> regular;
    HRESULT hr = writeFileBeside(fileName, lock != nullptr, [this, &regular](int fd) {
        const int copy = ::dup(fd);
        FILE* file = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
        if (!file) {
            if (copy >= 0)
                ::close(copy);
            return false;
        }
        GPtr<GsfOutput> sink(gsf_output_stdio_new_FILE("", file, TRUE));
        const bool ok = sink && writeTo(sink.get(), &regular) && closeOutput(sink.get());
        return (::fclose(file) == 0) && ok;
    });
    if (Failed(hr))
        return Failed(writeFailure) ? writeFailure : hr;
    dirty = false;
    // A file with several names, or one whose owner a new file could not keep, was rewritten in
    // place: the lock is on it already (a second lock would meet the first one's share markers),
    // and streams not yet read must be read where the new layout put them.
    if (lock) {
        struct stat held {};
        struct stat now {};
        if (::fstat(lock->Handle(), &held) == 0 && ::stat(QFile::encodeName(fileName).constData(), &now) == 0
            && held.st_dev == now.st_dev && held.st_ino == now.st_ino)
            return rebindToRewrittenFile(regular);
    }
    // Otherwise the lock stayed on the replaced file; the new one takes it over. Where another
    // opening got hold of the new file first, the old lock guards nothing any more: it is
    // dropped, so that later commits check the share modes like any other writer, and the
    // commit fails.
    HRESULT lockResult = S_OK;
    lock = lockFile(fileName, STGM_READWRITE, lockResult);
    return lock ? S_OK : lockResult;
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The reader of the file's own structures: allocation tables, directory and mini stream, read
// once into memory and walked without recursion, so that opening is linear in the number of
// elements and bounded by the file's size. Every chain is followed within the file's sector
// count, every link checked; a directory element of an unknown type, a link out of range or one
// linked twice makes the whole file damaged, never a partial tree.
class FileImage {
public:
    HRESULT read(GsfInput* input)
    {
        input_ = input;
        const gsf_off_t fileSize = gsf_input_size(input);
        uint8_t header[512];
        if (fileSize < gsf_off_t(sizeof header) || !readAt(input, 0, sizeof header, header)
            || std::memcmp(header, kSignature, 8) != 0)
            return STG_E_DOCFILECORRUPT;
        shift_ = le16(header + 30);
        miniShift_ = le16(header + 32);
        if ((shift_ != 9 && shift_ != 12) || miniShift_ < 1 || miniShift_ > shift_)
            return STG_E_DOCFILECORRUPT;
        sectorSize_ = int64_t(1) << shift_;
        fileSize_ = fileSize;
        sectors_ = fileSize / sectorSize_; // an upper bound of every chain's length
        // The format fixes the cutoff; with another one small streams would be read from the
        // wrong place.
        if (le32(header + 56) != uint32_t(FileWriter::kCutoff))
            return STG_E_DOCFILECORRUPT;
        used_.assign(size_t(sectors_), 0);
        const int64_t perSector = sectorSize_ / 4;

        // The FAT's sectors: 109 in the header, the rest in a chain of DIFAT sectors.
        const uint32_t fatSectors = le32(header + 44);
        if (fatSectors > sectors_)
            return STG_E_DOCFILECORRUPT;
        std::vector<uint32_t> fatChain;
        fatChain.reserve(fatSectors);
        for (int i = 0; i < 109 && fatChain.size() < fatSectors; ++i)
            fatChain.push_back(le32(header + 76 + 4 * i));
        std::vector<uint8_t> block(size_t(sectorSize_), 0);
        for (uint32_t difat = le32(header + 68); fatChain.size() < fatSectors;) {
            if (!claim(difat) || !readAt(input, offsetOf(difat), block.size(), block.data()))
                return STG_E_DOCFILECORRUPT;
            for (int64_t i = 0; i + 1 < perSector && fatChain.size() < fatSectors; ++i)
                fatChain.push_back(le32(block.data() + 4 * i));
            difat = le32(block.data() + sectorSize_ - 4);
        }
        fat_.resize(size_t(fatSectors * perSector));
        for (size_t i = 0; i < fatChain.size(); ++i) {
            if (!claim(fatChain[i]) || !readAt(input, offsetOf(fatChain[i]), block.size(), block.data()))
                return STG_E_DOCFILECORRUPT;
            for (int64_t k = 0; k < perSector; ++k)
                fat_[i * size_t(perSector) + size_t(k)] = le32(block.data() + 4 * k);
        }

        // The directory, the mini FAT and the mini stream (the root entry's content).
        std::vector<uint32_t> chain;
        if (!walk(le32(header + 48), INT64_MAX, chain) || !readSectors(chain, directory_))
            return STG_E_DOCFILECORRUPT;
        entries_ = uint32_t(directory_.size() / kEntrySize);
        if (entries_ == 0 || directory_[66] != 5) // entry 0 is the root
            return STG_E_DOCFILECORRUPT;
        if (const uint32_t start = le32(header + 60); start != kEndOfChain) {
            std::vector<uint8_t> bytes;
            if (!walk(start, INT64_MAX, chain) || !readSectors(chain, bytes))
                return STG_E_DOCFILECORRUPT;
            miniFat_.resize(bytes.size() / 4);
            for (size_t i = 0; i < miniFat_.size(); ++i)
                miniFat_[i] = le32(bytes.data() + 4 * i);
        }
        const uint8_t* root = entry(0);
        const int64_t miniSize = le32(root + 120);
        if (miniSize > 0) {
            if (!walk(le32(root + 116), miniSize, chain))
                return STG_E_DOCFILECORRUPT;
            miniStream_.resize(size_t(miniSize));
            miniUsed_.assign(size_t(miniSize >> miniShift_), 0);
            if (!readChain(chain, miniStream_.data(), miniSize))
                return STG_E_DOCFILECORRUPT;
        }
        return S_OK;
    }

    uint32_t entryCount() const { return entries_; }
    const uint8_t* entry(uint32_t id) const { return directory_.data() + size_t(id) * kEntrySize; }
    int sectorShift() const { return shift_; }
    uint32_t cutoff() const { return uint32_t(FileWriter::kCutoff); }

    // The sectors holding size bytes from start (a longer chain is cut there); INT64_MAX: up to
    // the chain's end. Every sector belongs to one chain only and lies in the file (the last
    // one of a sized chain as far as the content reaches): a chain that loops, crosses
    // another or runs past the file is damage.
    bool walk(uint32_t start, int64_t size, std::vector<uint32_t>& chain)
    {
        chain.clear();
        const int64_t needed = size == INT64_MAX ? INT64_MAX : (size + sectorSize_ - 1) >> shift_;
        for (uint32_t sector = start; int64_t(chain.size()) < needed;) {
            if (sector == kEndOfChain && size == INT64_MAX)
                return true;
            if (sector >= fat_.size() || !claim(sector))
                return false;
            const int64_t last = int64_t(chain.size()) + 1 == needed ? size - (needed - 1) * sectorSize_ : sectorSize_;
            if (offsetOf(sector) + last > fileSize_)
                return false;
            chain.push_back(sector);
            sector = fat_[sector];
        }
        return true;
    }
    // The content of a stream below the cutoff, from the mini stream.
    bool readMini(uint32_t start, int64_t size, QByteArray& bytes)
    {
        const int64_t miniSize = int64_t(1) << miniShift_;
        const int64_t miniSectors = int64_t(miniStream_.size()) >> miniShift_;
        if (size > int64_t(miniStream_.size()))
            return false;
        bytes.resize(qsizetype(size));
        int64_t done = 0, steps = 0;
        for (uint32_t sector = start; done < size; sector = miniFat_[sector]) {
            if (sector >= miniFat_.size() || sector >= miniSectors || ++steps > miniSectors || miniUsed_[sector])
                return false;
            miniUsed_[sector] = 1;
            const int64_t n = std::min(miniSize, size - done);
            std::memcpy(bytes.data() + done, miniStream_.data() + (int64_t(sector) << miniShift_), size_t(n));
            done += n;
        }
        return true;
    }
    bool readChain(const std::vector<uint32_t>& chain, void* buffer, int64_t count) const
    {
        auto* out = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < chain.size() && count > 0;) {
            size_t run = 1;
            while (i + run < chain.size() && chain[i + run] == chain[i] + run && int64_t(run) * sectorSize_ < count)
                ++run;
            const int64_t n = std::min(int64_t(run) * sectorSize_, count);
            if (!readAt(input_, offsetOf(chain[i]), size_t(n), out))
                return false;
            out += n, count -= n, i += run;
        }
        return count == 0;
    }

private:
    gsf_off_t offsetOf(uint32_t sector) const { return (gsf_off_t(sector) + 1) * sectorSize_; }
    // Takes a sector for one structure or stream; false when it lies past the file's whole
    // sectors' count or was taken already.
    bool claim(uint32_t sector)
    {
        if (sector >= used_.size() || used_[sector])
            return false;
        used_[sector] = 1;
        return true;
    }
    bool readSectors(const std::vector<uint32_t>& chain, std::vector<uint8_t>& bytes) const
    {
        bytes.resize(chain.size() * size_t(sectorSize_));
        return readChain(chain, bytes.data(), int64_t(bytes.size()));
    }

    GsfInput* input_ = nullptr;
    int shift_ = 9, miniShift_ = 6;
    int64_t sectorSize_ = 512;
    int64_t sectors_ = 0;
    int64_t fileSize_ = 0;
    uint32_t entries_ = 0;
    std::vector<uint32_t> fat_, miniFat_;
    std::vector<uint8_t> directory_, miniStream_;
    std::vector<uint8_t> used_, miniUsed_; // sectors taken by a chain already
};

// An element's name: at most 31 UTF-16 units and the terminator, which the length in bytes
// counts. A length that is odd or disagrees with the terminator's place is damage.
bool entryName(const uint8_t* entry, QString& name)
{
    const int bytes = le16(entry + 64);
    if (bytes < 4 || bytes > 64 || bytes % 2 != 0)
        return false;
    const int units = bytes / 2 - 1;
    char16_t text[kMaxNameLength];
    for (int n = 0; n < units; ++n) {
        text[n] = char16_t(le16(entry + 2 * n));
        if (text[n] == 0)
            return false;
    }
    if (le16(entry + 2 * units) != 0)
        return false;
    name = QString::fromUtf16(text, units);
    return QStringView(name).isValidUtf16();
}

HRESULT loadDocument(Document& doc, const std::shared_ptr<Source>& source)
{
    FileImage image;
    if (HRESULT hr = image.read(source->input.get()); Failed(hr))
        return hr;
    source->sectorShift = image.sectorShift();
    doc.root->clsid = TGUID::FromBytes(image.entry(0) + 80);
    struct Pending {
        uint32_t id;
        Node* parent;
        int depth;
    };
    std::vector<bool> seen(image.entryCount(), false);
    seen[0] = true;
    std::vector<Pending> pending{{le32(image.entry(0) + 76), doc.root.get(), 0}};
    std::vector<uint32_t> chain;
    while (!pending.empty()) {
        const Pending at = pending.back();
        pending.pop_back();
        if (at.id == kNoStream)
            continue;
        if (at.id >= image.entryCount() || seen[at.id])
            return STG_E_DOCFILECORRUPT;
        seen[at.id] = true;
        const uint8_t* entry = image.entry(at.id);
        const uint8_t type = entry[66];
        if (type != STGTY_STORAGE && type != STGTY_STREAM)
            return STG_E_DOCFILECORRUPT;
        auto element = std::make_shared<Node>();
        if (!entryName(entry, element->name))
            return STG_E_DOCFILECORRUPT;
        element->key = keyOf(element->name);
        element->isDir = type == STGTY_STORAGE;
        pending.push_back({le32(entry + 68), at.parent, at.depth});
        pending.push_back({le32(entry + 72), at.parent, at.depth});
        // A stream has no children and a storage no content: either would be a storage and a
        // stream mixed up, and part of the tree read wrong.
        if (element->isDir ? le32(entry + 120) != 0 : le32(entry + 76) != kNoStream)
            return STG_E_DOCFILECORRUPT;
        if (element->isDir) {
            if (at.depth + 1 > kMaxDepth)
                return STG_E_DOCFILECORRUPT;
            element->depth = at.depth + 1;
            element->clsid = TGUID::FromBytes(entry + 80);
            pending.push_back({le32(entry + 76), element.get(), at.depth + 1});
        } else {
            const int64_t size = le32(entry + 120);
            const uint32_t start = le32(entry + 116);
            if (size == 0) {
                element->content.setMemory(QByteArray());
            } else if (size < int64_t(image.cutoff())) {
                QByteArray bytes;
                if (!image.readMini(start, size, bytes))
                    return STG_E_DOCFILECORRUPT;
                element->content.setMemory(std::move(bytes));
            } else {
                if (!image.walk(start, size, chain))
                    return STG_E_DOCFILECORRUPT;
                if (size <= 4096) {
                    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
                    if (!image.readChain(chain, bytes.data(), size))
                        return STG_E_DOCFILECORRUPT;
                    element->content.setMemory(std::move(bytes));
                } else {
                    element->content.setLazy(source, chain, size);
                }
            }
        }
        // Two elements of one name in a storage: the directory is damaged.
        const QString key = element->key;
        if (!at.parent->children.emplace(key, std::move(element)).second)
            return STG_E_DOCFILECORRUPT;
    }
    return S_OK;
}

class CompoundStream : public TInterfacedObject<IStream> {
public:
    CompoundStream(std::shared_ptr<Document> doc, std::shared_ptr<Node> node, bool writable)
        : doc_(std::move(doc)), node_(std::move(node)), writable_(writable)
    {
        node_->open = true;
    }
    ~CompoundStream() override { node_->open = false; }

    HRESULT Read(void* buffer, uint32_t count, uint32_t* done) override
    {
        if (done)
            *done = 0;
        if (node_->detached)
            return STG_E_REVERTED;
        int64_t n = 0;
        const HRESULT hr = node_->content.read(position_, buffer, count, n);
        position_ += n;
        if (done)
            *done = uint32_t(n);
        return hr;
    }
    HRESULT Write(const void* buffer, uint32_t count, uint32_t* done) override
    {
        if (done)
            *done = 0;
        if (node_->detached)
            return STG_E_REVERTED;
        if (!writable_)
            return STG_E_ACCESSDENIED;
        if (count == 0)
            return S_OK;
        const HRESULT hr = node_->content.write(position_, buffer, count);
        if (Failed(hr))
            return hr;
        doc_->touch(*node_);
        position_ += count;
        if (done)
            *done = count;
        return S_OK;
    }
    HRESULT Seek(int64_t offset, int32_t origin, uint64_t* newPosition) override
    {
        if (node_->detached)
            return STG_E_REVERTED;
        int64_t base = 0;
        switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = position_; break;
        case STREAM_SEEK_END: base = node_->content.size(); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        const int64_t target = base + offset;
        if (target < 0)
            return STG_E_INVALIDFUNCTION;
        position_ = target;
        if (newPosition)
            *newPosition = uint64_t(position_);
        return S_OK;
    }
    HRESULT SetSize(uint64_t newSize) override
    {
        if (node_->detached)
            return STG_E_REVERTED;
        if (!writable_)
            return STG_E_ACCESSDENIED;
        if (newSize > uint64_t(INT64_MAX))
            return STG_E_INVALIDPARAMETER;
        const HRESULT hr = node_->content.setSize(int64_t(newSize));
        if (Succeeded(hr))
            doc_->touch(*node_);
        return hr;
    }
    HRESULT Stat(uint64_t* size) override
    {
        if (node_->detached)
            return STG_E_REVERTED;
        if (size)
            *size = uint64_t(node_->content.size());
        return S_OK;
    }

private:
    std::shared_ptr<Document> doc_;
    std::shared_ptr<Node> node_;
    bool writable_;
    int64_t position_ = 0;
};

class CompoundStorage : public TInterfacedObject<IStorage, IRootStorage> {
public:
    CompoundStorage(std::shared_ptr<Document> doc, std::shared_ptr<Node> node, bool writable, bool isRoot)
        : doc_(std::move(doc)), node_(std::move(node)), writable_(writable), isRoot_(isRoot)
    {
        if (!isRoot_)
            node_->open = true;
    }
    ~CompoundStorage() override
    {
        // Releasing the root writes what changed, as the platform's storages do; a failure
        // leaves the previous file in place.
        if (isRoot_)
            (void)doc_->commit();
        else
            node_->open = false;
    }

    HRESULT QueryInterface(const TGUID& iid, void** object) override
    {
        if (iid == IRootStorage::IID && !isRoot_) {
            if (object)
                *object = nullptr;
            return E_NOINTERFACE;
        }
        return TInterfacedObject::QueryInterface(iid, object);
    }

    HRESULT CreateStream(const QString& name, uint32_t mode, ComPtr<IStream>& stream) override
    {
        stream.Reset();
        std::shared_ptr<Node> node;
        if (HRESULT hr = createElement(name, mode, false, node); Failed(hr))
            return hr;
        stream = MakeCom<CompoundStream>(doc_, node, true);
        return S_OK;
    }
    HRESULT OpenStream(const QString& name, uint32_t mode, ComPtr<IStream>& stream) override
    {
        stream.Reset();
        std::shared_ptr<Node> node;
        if (HRESULT hr = openElement(name, mode, false, node); Failed(hr))
            return hr;
        stream = MakeCom<CompoundStream>(doc_, node, writable_ && (mode & (STGM_WRITE | STGM_READWRITE)));
        return S_OK;
    }
    HRESULT CreateStorage(const QString& name, uint32_t mode, ComPtr<IStorage>& storage) override
    {
        storage.Reset();
        // Every file written must open again: no storage deeper than the reader takes.
        if (node_->depth + 1 > kMaxDepth)
            return STG_E_DOCFILETOOLARGE;
        std::shared_ptr<Node> node;
        if (HRESULT hr = createElement(name, mode, true, node); Failed(hr))
            return hr;
        storage = MakeCom<CompoundStorage>(doc_, node, true, false);
        return S_OK;
    }
    HRESULT OpenStorage(const QString& name, uint32_t mode, ComPtr<IStorage>& storage) override
    {
        storage.Reset();
        std::shared_ptr<Node> node;
        if (HRESULT hr = openElement(name, mode, true, node); Failed(hr))
            return hr;
        storage = MakeCom<CompoundStorage>(doc_, node, writable_ && (mode & (STGM_WRITE | STGM_READWRITE)), false);
        return S_OK;
    }
    HRESULT EnumElements(std::vector<TStatStg>& elements) override
    {
        elements.clear();
        if (node_->detached)
            return STG_E_REVERTED;
        const std::vector<std::shared_ptr<Node>> children = inDirectoryOrder(*node_);
        elements.reserve(children.size());
        for (auto& child : children)
            elements.push_back(statOf(*child));
        return S_OK;
    }
    HRESULT DestroyElement(const QString& name) override
    {
        if (HRESULT hr = checkChange(name); Failed(hr))
            return hr;
        auto it = node_->children.find(keyOf(name));
        if (it == node_->children.end())
            return STG_E_FILENOTFOUND;
        detachTree(*it->second);
        node_->children.erase(it);
        doc_->touch(*node_);
        return S_OK;
    }
    HRESULT RenameElement(const QString& oldName, const QString& newName) override
    {
        if (HRESULT hr = checkChange(oldName); Failed(hr))
            return hr;
        if (!validName(newName))
            return STG_E_INVALIDNAME;
        auto it = node_->children.find(keyOf(oldName));
        if (it == node_->children.end())
            return STG_E_FILENOTFOUND;
        if (it->second->open)
            return STG_E_ACCESSDENIED;
        const QString newKey = keyOf(newName);
        if (newKey != it->first && node_->children.count(newKey))
            return STG_E_FILEALREADYEXISTS;
        auto node = it->second;
        node_->children.erase(it);
        node->name = newName;
        node->key = newKey;
        node_->children.emplace(newKey, node);
        doc_->touch(*node_);
        return S_OK;
    }
    HRESULT SetClass(const TGUID& clsid) override
    {
        if (node_->detached)
            return STG_E_REVERTED;
        if (!writable_)
            return STG_E_ACCESSDENIED;
        node_->clsid = clsid;
        doc_->touch(*node_);
        return S_OK;
    }
    HRESULT Stat(TStatStg& stat) override
    {
        if (node_->detached)
            return STG_E_REVERTED;
        stat = statOf(*node_);
        return S_OK;
    }
    HRESULT Commit() override
    {
        if (node_->detached)
            return STG_E_REVERTED;
        return doc_->commit();
    }
    uint64_t ChangeStamp() override { return doc_->stamp; }

    HRESULT SwitchToFile(const QString& fileName) override
    {
        if (fileName.isEmpty())
            return STG_E_INVALIDNAME;
        // The target may be held by someone else: it is not touched then.
        if (QFileInfo::exists(fileName)
            && !FileShareAllows(fileName, FileMode::fmOpenReadWrite | FileMode::fmShareExclusive))
            return STG_E_SHAREVIOLATION;
        // Lazy streams read from the old file, which stays open until they are dropped.
        const QString oldName = doc_->fileName;
        const bool oldWritable = doc_->writable, oldDirty = doc_->dirty;
        doc_->fileName = fileName;
        doc_->writable = true;
        doc_->dirty = true;
        const HRESULT hr = doc_->commit();
        if (Failed(hr)) {
            doc_->fileName = oldName;
            doc_->writable = oldWritable;
            doc_->dirty = oldDirty;
            return hr;
        }
        writable_ = true;
        return S_OK;
    }

    const std::shared_ptr<Document>& Doc() const { return doc_; }

private:
    static TStatStg statOf(const Node& node)
    {
        TStatStg s;
        s.Name = node.name;
        s.Type = node.isDir ? STGTY_STORAGE : STGTY_STREAM;
        s.Size = node.isDir ? 0 : uint64_t(node.content.size());
        s.Clsid = node.clsid;
        s.ChangeCount = node.changes;
        return s;
    }

    HRESULT checkChange(const QString& name) const
    {
        if (node_->detached)
            return STG_E_REVERTED;
        if (!validName(name))
            return STG_E_INVALIDNAME;
        if (!writable_)
            return STG_E_ACCESSDENIED;
        return S_OK;
    }

    HRESULT createElement(const QString& name, uint32_t mode, bool isDir, std::shared_ptr<Node>& out)
    {
        if (HRESULT hr = checkChange(name); Failed(hr))
            return hr;
        const QString key = keyOf(name);
        auto it = node_->children.find(key);
        if (it != node_->children.end()) {
            if (!(mode & STGM_CREATE))
                return STG_E_FILEALREADYEXISTS;
            if (it->second->open)
                return STG_E_ACCESSDENIED;
            detachTree(*it->second);
            node_->children.erase(it);
        }
        auto node = std::make_shared<Node>();
        node->name = name;
        node->key = key;
        node->isDir = isDir;
        node->depth = isDir ? node_->depth + 1 : 0;
        node_->children.emplace(key, node);
        doc_->touch(*node_);
        doc_->touch(*node);
        out = node;
        return S_OK;
    }

    HRESULT openElement(const QString& name, uint32_t mode, bool isDir, std::shared_ptr<Node>& out)
    {
        if (node_->detached)
            return STG_E_REVERTED;
        if (!validName(name))
            return STG_E_INVALIDNAME;
        if ((mode & (STGM_WRITE | STGM_READWRITE)) && !writable_)
            return STG_E_ACCESSDENIED;
        auto it = node_->children.find(keyOf(name));
        if (it == node_->children.end() || it->second->isDir != isDir)
            return STG_E_FILENOTFOUND;
        if (it->second->open)
            return STG_E_ACCESSDENIED;
        out = it->second;
        return S_OK;
    }

    std::shared_ptr<Document> doc_;
    std::shared_ptr<Node> node_;
    bool writable_;
    bool isRoot_;
};

ComPtr<IStorage> rootOf(std::shared_ptr<Document> doc)
{
    auto node = doc->root;
    const bool writable = doc->writable;
    return MakeCom<CompoundStorage>(std::move(doc), std::move(node), writable, true);
}

} // namespace

HRESULT StgCreateDocfile(const QString& fileName, uint32_t mode, ComPtr<IStorage>& storage)
{
    storage.Reset();
    if (fileName.isEmpty())
        return STG_E_INVALIDNAME;
    if (!(mode & (STGM_WRITE | STGM_READWRITE)))
        return STG_E_INVALIDFLAG;
    if (QFileInfo::exists(fileName)) {
        if (!(mode & STGM_CREATE))
            return STG_E_FILEALREADYEXISTS;
        if (!FileShareAllows(fileName, FileMode::fmOpenReadWrite | FileMode::fmShareExclusive))
            return STG_E_SHAREVIOLATION;
    }
    auto doc = std::make_shared<Document>();
    doc->fileName = fileName;
    doc->writable = true;
    doc->dirty = true;
    if (HRESULT hr = doc->commit(); Failed(hr))
        return hr;
    if (!doc->lock) // the commit takes the lock of the new file
        return STG_E_ACCESSDENIED;
    storage = rootOf(std::move(doc));
    return S_OK;
}

HRESULT StgOpenStorage(const QString& fileName, uint32_t mode, ComPtr<IStorage>& storage)
{
    storage.Reset();
    if (fileName.isEmpty())
        return STG_E_INVALIDNAME;
    auto doc = std::make_shared<Document>();
    HRESULT hr = S_OK;
    doc->lock = lockFile(fileName, mode, hr);
    if (!doc->lock)
        return hr;
    const int copy = ::dup(doc->lock->Handle());
    FILE* file = copy >= 0 ? ::fdopen(copy, "rb") : nullptr;
    if (!file) {
        if (copy >= 0)
            ::close(copy);
        return STG_E_TOOMANYOPENFILES;
    }
    initGsf();
    const QByteArray name = QFile::encodeName(fileName);
    auto source = std::make_shared<Source>();
    source->input.reset(gsf_input_stdio_new_FILE(name.constData(), file, FALSE));
    if (!source->input) {
        ::fclose(file);
        return STG_E_DOCFILECORRUPT;
    }
    if (HRESULT loaded = loadDocument(*doc, source); Failed(loaded))
        return loaded;
    doc->fileName = fileName;
    doc->writable = (mode & (STGM_WRITE | STGM_READWRITE)) != 0;
    storage = rootOf(std::move(doc));
    return S_OK;
}

HRESULT StgCreateDocfileInMemory(ComPtr<IStorage>& storage)
{
    auto doc = std::make_shared<Document>();
    doc->writable = true;
    doc->dirty = true;
    if (HRESULT hr = doc->commit(); Failed(hr))
        return hr;
    storage = rootOf(std::move(doc));
    return S_OK;
}

HRESULT StgOpenStorageOnBytes(const QByteArray& bytes, uint32_t mode, ComPtr<IStorage>& storage)
{
    storage.Reset();
    auto doc = std::make_shared<Document>();
    doc->memoryBytes = bytes;
    initGsf();
    auto source = std::make_shared<Source>();
    source->bytes = bytes;
    source->input.reset(
        gsf_input_memory_new(reinterpret_cast<const guint8*>(source->bytes.constData()), source->bytes.size(), FALSE));
    if (!source->input)
        return STG_E_INSUFFICIENTMEMORY;
    if (HRESULT hr = loadDocument(*doc, source); Failed(hr))
        return hr;
    doc->writable = (mode & (STGM_WRITE | STGM_READWRITE)) != 0;
    storage = rootOf(std::move(doc));
    return S_OK;
}

QByteArray StgMemoryBytes(IStorage* storage)
{
    auto* impl = dynamic_cast<CompoundStorage*>(storage);
    if (!impl || !impl->Doc()->fileName.isEmpty())
        return {};
    return impl->Doc()->memoryBytes;
}

bool StgIsStorageFile(const QString& fileName)
{
    int error = 0;
    const auto file = TFileStream::TryOpen(fileName, FileMode::fmOpenRead | FileMode::fmShareDenyNone, error);
    if (!file)
        return false;
    char head[8] = {};
    return file->Read(head, 8) == 8 && std::memcmp(head, kSignature, 8) == 0;
}
