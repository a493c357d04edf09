// Compound files over libgsf: the reader builds the in-memory tree, the writer replays it through
// libgsf's compound-file writer. Untrusted files are read with bounded depth and bounded
// allocation; libgsf itself checks sector chains and directory links.
#include "CompoundFile.h"
#include "FileSave.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-outfile-msole.h>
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
#include <pthread.h>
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

// The opened file that lazy streams still read from; kept while any of them needs it.
struct Source {
    QByteArray bytes; // the data of a compound file opened from memory; outlives the readers
    GPtr<GsfInput> input;
    GPtr<GsfInfile> infile;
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
    void setLazy(std::shared_ptr<Source> source, GsfInput* input, int64_t size)
    {
        source_ = std::move(source);
        input_.reset(input);
        size_ = size;
    }

    HRESULT read(int64_t pos, void* buffer, int64_t count, int64_t& done)
    {
        done = 0;
        if (pos >= size_ || count <= 0)
            return S_OK;
        count = std::min(count, size_ - pos);
        if (input_) {
            if (gsf_input_seek(input_.get(), pos, G_SEEK_SET))
                return STG_E_DOCFILECORRUPT;
            if (!gsf_input_read(input_.get(), size_t(count), static_cast<guint8*>(buffer)))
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

    // Copies the content into a libgsf output: S_OK, the read failure of a damaged source, or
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
        if (!input_)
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
            input_.reset();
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
        input_.reset();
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
    std::shared_ptr<Source> source_;
    GPtr<GsfInput> input_;
};

struct Node {
    QString name;
    QString key; // the upper-cased name: the lookup key and the directory order
    bool isDir = false;
    TGUID clsid;
    std::map<QString, std::shared_ptr<Node>> children; // keyed by upper-cased name
    Content content;
    bool open = false;     // held by a storage or stream object
    bool detached = false; // destroyed while open: the object answers STG_E_REVERTED
    uint64_t changes = 0;
};

QString keyOf(const QString& name) { return name.toUpper(); }

bool validName(const QString& name)
{
    if (name.isEmpty() || name.size() > kMaxNameLength)
        return false;
    for (QChar c : name)
        if (c == u'/' || c == u'\\' || c == u':' || c == u'!')
            return false;
    return true;
}

// The format's directory order: shorter names first, then by upper case.
bool directoryLess(const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b)
{
    if (a->name.size() != b->name.size())
        return a->name.size() < b->name.size();
    return a->key < b->key;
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
    } catch (const Exception&) {
        // A system failure leaves its reason in errno; a refusal by share locks leaves none.
        const int error = errno;
        if (error == 0 && !heldByCaller && !FileShareAllows(target, FileMode::fmCreate))
            return STG_E_SHAREVIOLATION;
        return errnoResult(error);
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
    try {
        hr = S_OK;
        return std::make_unique<TFileStream>(fileName, fileMode);
    } catch (const Exception&) {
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
    bool writeTo(GsfOutput* sink);
};

// The compound-file writer may close its sink itself.
bool closeOutput(GsfOutput* out) { return gsf_output_is_closed(out) || gsf_output_close(out); }

// The failure of the last write of this thread, when it was not the output's own.
thread_local HRESULT writeFailure = S_OK;

bool writeNode(GsfOutfile* out, Node& node)
{
    std::vector<std::shared_ptr<Node>> children;
    children.reserve(node.children.size());
    for (auto& [key, child] : node.children)
        children.push_back(child);
    std::sort(children.begin(), children.end(), directoryLess);
    for (auto& child : children) {
        const QByteArray name = child->name.toUtf8();
        GsfOutput* sub = gsf_outfile_new_child(out, name.constData(), child->isDir);
        if (!sub)
            return false;
        bool ok = true;
        if (child->isDir) {
            if (!child->clsid.IsNull()) {
                const auto bytes = child->clsid.ToBytes();
                gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(sub), bytes.data());
            }
            ok = writeNode(GSF_OUTFILE(sub), *child);
        } else {
            const HRESULT copied = child->content.copyTo(sub);
            if (Failed(copied) && copied != STG_E_WRITEFAULT)
                writeFailure = copied;
            ok = Succeeded(copied);
        }
        ok = gsf_output_close(sub) && ok;
        g_object_unref(sub);
        if (!ok)
            return false;
    }
    return true;
}

bool Document::writeTo(GsfOutput* sink)
{
    GPtr<GsfOutfile> out(gsf_outfile_msole_new(sink));
    if (!out)
        return false;
    if (!root->clsid.IsNull()) {
        const auto bytes = root->clsid.ToBytes();
        gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(out.get()), bytes.data());
    }
    bool ok = writeNode(out.get(), *root);
    ok = gsf_output_close(GSF_OUTPUT(out.get())) && ok;
    return ok;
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
    HRESULT hr = writeFileBeside(fileName, lock != nullptr, [this](int fd) {
        const int copy = ::dup(fd);
        FILE* file = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
        if (!file) {
            if (copy >= 0)
                ::close(copy);
            return false;
        }
        GPtr<GsfOutput> sink(gsf_output_stdio_new_FILE("", file, TRUE));
        const bool ok = sink && writeTo(sink.get()) && closeOutput(sink.get());
        return (::fclose(file) == 0) && ok;
    });
    if (Failed(hr))
        return Failed(writeFailure) ? writeFailure : hr;
    dirty = false;
    // The lock stayed on the replaced file; the new one takes it over. Where another opening
    // got hold of the new file first, the old lock guards nothing any more: it is dropped, so
    // that later commits check the share modes like any other writer, and the commit fails.
    HRESULT lockResult = S_OK;
    lock = lockFile(fileName, STGM_READWRITE, lockResult);
    return lock ? S_OK : lockResult;
}

HRESULT loadTree(const std::shared_ptr<Source>& source, GsfInfile* dir, Node& node, int depth, int& budget)
{
    if (depth > kMaxDepth)
        return STG_E_DOCFILECORRUPT;
    const int n = gsf_infile_num_children(dir);
    for (int i = 0; i < n; ++i) {
        if (--budget < 0)
            return STG_E_DOCFILECORRUPT;
        const char* rawName = gsf_infile_name_by_index(dir, i);
        if (!rawName)
            return STG_E_DOCFILECORRUPT;
        GPtr<GsfInput> child(gsf_infile_child_by_index(dir, i));
        if (!child)
            return STG_E_DOCFILECORRUPT;
        auto element = std::make_shared<Node>();
        element->name = QString::fromUtf8(rawName).left(kMaxNameLength);
        if (element->name.isEmpty())
            return STG_E_DOCFILECORRUPT;
        element->key = keyOf(element->name);
        const bool isDir = GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0;
        element->isDir = isDir;
        if (isDir) {
            guint8 clsid[16];
            if (GSF_IS_INFILE_MSOLE(child.get()) && gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(child.get()), clsid))
                element->clsid = TGUID::FromBytes(clsid);
            if (HRESULT hr = loadTree(source, GSF_INFILE(child.get()), *element, depth + 1, budget); Failed(hr))
                return hr;
        } else {
            const gsf_off_t size = gsf_input_size(child.get());
            if (size < 0)
                return STG_E_DOCFILECORRUPT;
            if (size <= 4096) {
                QByteArray bytes(qsizetype(size), Qt::Uninitialized);
                if (size > 0 && !gsf_input_read(child.get(), size_t(size), reinterpret_cast<guint8*>(bytes.data())))
                    return STG_E_DOCFILECORRUPT;
                element->content.setMemory(std::move(bytes));
            } else {
                element->content.setLazy(source, child.release(), size);
            }
        }
        // A repeated name (damaged directory) keeps the first element.
        const QString key = element->key;
        node.children.emplace(key, std::move(element));
    }
    return S_OK;
}

// What the directory of a compound file holds, read by our own bounded, non-recursive walk:
// libgsf silently leaves out an element of an unknown type together with every element linked
// below it, and walks the directory's trees recursively (a storage of tens of thousands of
// elements in one chain overflows the stack).
struct DirectoryShape {
    int elements = 0;      // elements reachable from the root
    int64_t linkDepth = 0; // the longest path of links from the root
};

bool readAt(GsfInput* input, gsf_off_t pos, size_t count, void* buffer)
{
    return pos >= 0 && !gsf_input_seek(input, pos, G_SEEK_SET)
           && gsf_input_read(input, count, static_cast<guint8*>(buffer)) != nullptr;
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

HRESULT readDirectoryShape(GsfInput* input, DirectoryShape& shape)
{
    constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
    constexpr uint32_t kNoStream = 0xFFFFFFFFu;
    constexpr int kEntrySize = 128;
    const gsf_off_t fileSize = gsf_input_size(input);
    uint8_t header[512];
    if (fileSize < gsf_off_t(sizeof header) || !readAt(input, 0, sizeof header, header)
        || std::memcmp(header, kSignature, 8) != 0)
        return STG_E_DOCFILECORRUPT;
    const int shift = le16(header + 30);
    if (shift != 9 && shift != 12)
        return STG_E_DOCFILECORRUPT;
    const int64_t sectorSize = int64_t(1) << shift;
    const int64_t sectors = fileSize / sectorSize; // an upper bound of every chain's length
    const int64_t perSector = sectorSize / 4;
    auto sectorOffset = [&](uint32_t sector) { return (gsf_off_t(sector) + 1) * sectorSize; };

    // The FAT's sectors: 109 in the header, the rest in a chain of DIFAT sectors.
    const uint32_t fatSectors = le32(header + 44);
    if (fatSectors > sectors)
        return STG_E_DOCFILECORRUPT;
    std::vector<uint32_t> fat;
    fat.reserve(fatSectors);
    for (int i = 0; i < 109 && fat.size() < fatSectors; ++i)
        fat.push_back(le32(header + 76 + 4 * i));
    std::vector<uint8_t> block(size_t(sectorSize), 0);
    for (uint32_t difat = le32(header + 68); fat.size() < fatSectors;) {
        if (difat >= sectors || !readAt(input, sectorOffset(difat), block.size(), block.data()))
            return STG_E_DOCFILECORRUPT;
        for (int64_t i = 0; i + 1 < perSector && fat.size() < fatSectors; ++i)
            fat.push_back(le32(block.data() + 4 * i));
        difat = le32(block.data() + sectorSize - 4);
    }
    auto next = [&](uint32_t sector, uint32_t& following) {
        const uint64_t fatIndex = sector / uint64_t(perSector);
        uint8_t raw[4];
        if (fatIndex >= fat.size() || fat[fatIndex] >= sectors
            || !readAt(input, sectorOffset(fat[fatIndex]) + gsf_off_t(sector % uint64_t(perSector)) * 4, 4, raw))
            return false;
        following = le32(raw);
        return true;
    };

    // The directory's entries, sector by sector along its chain.
    std::vector<uint8_t> entries;
    int64_t steps = 0;
    for (uint32_t sector = le32(header + 48); sector != kEndOfChain;) {
        if (sector >= sectors || ++steps > sectors)
            return STG_E_DOCFILECORRUPT;
        const size_t at = entries.size();
        entries.resize(at + size_t(sectorSize));
        if (!readAt(input, sectorOffset(sector), size_t(sectorSize), entries.data() + at) || !next(sector, sector))
            return STG_E_DOCFILECORRUPT;
    }
    const uint32_t count = uint32_t(entries.size() / kEntrySize);
    if (count == 0 || entries[66] != 5) // entry 0 is the root
        return STG_E_DOCFILECORRUPT;

    // Every element linked from the root must be a storage or a stream, linked once.
    std::vector<bool> seen(count, false);
    std::vector<std::pair<uint32_t, int64_t>> pending{{le32(entries.data() + 76), 1}};
    seen[0] = true;
    while (!pending.empty()) {
        const auto [id, depth] = pending.back();
        pending.pop_back();
        if (id == kNoStream)
            continue;
        if (id >= count || seen[id])
            return STG_E_DOCFILECORRUPT;
        seen[id] = true;
        const uint8_t* entry = entries.data() + size_t(id) * kEntrySize;
        const uint8_t type = entry[66];
        if (type != STGTY_STORAGE && type != STGTY_STREAM)
            return STG_E_DOCFILECORRUPT;
        ++shape.elements;
        shape.linkDepth = std::max(shape.linkDepth, depth);
        pending.emplace_back(le32(entry + 68), depth + 1);
        pending.emplace_back(le32(entry + 72), depth + 1);
        if (type == STGTY_STORAGE)
            pending.emplace_back(le32(entry + 76), depth + 1);
    }
    return S_OK;
}

// Runs libgsf's reading of the directory on a thread whose stack fits its recursion, one
// frame per link of the longest path.
GsfInfile* openInfile(GsfInput* input, int64_t linkDepth)
{
    constexpr size_t kBaseStack = size_t(8) << 20;
    constexpr size_t kStackPerLink = 4096;
    struct Job {
        GsfInput* input;
        GsfInfile* infile = nullptr;
    } job{input};
    auto run = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        GError* error = nullptr;
        j->infile = gsf_infile_msole_new(j->input, &error);
        if (error)
            g_error_free(error);
        return nullptr;
    };
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return nullptr;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, kBaseStack + size_t(linkDepth) * kStackPerLink) == 0
                         && pthread_create(&thread, &attr, run, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started)
        return nullptr;
    pthread_join(thread, nullptr);
    return job.infile;
}

HRESULT loadDocument(Document& doc, const std::shared_ptr<Source>& source)
{
    GsfInput* input = source->input.get();
    DirectoryShape shape;
    if (HRESULT hr = readDirectoryShape(input, shape); Failed(hr))
        return hr;
    source->infile.reset(openInfile(input, shape.linkDepth));
    if (!source->infile)
        return STG_E_DOCFILECORRUPT;
    guint8 clsid[16];
    if (gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(source->infile.get()), clsid))
        doc.root->clsid = TGUID::FromBytes(clsid);
    // Each element takes at least one 128-byte directory entry of the file.
    const int initialBudget = int(std::min<gsf_off_t>(gsf_input_size(input) / 128 + 1, 1 << 26));
    int budget = initialBudget;
    if (HRESULT hr = loadTree(source, source->infile.get(), *doc.root, 0, budget); Failed(hr))
        return hr;
    // Elements libgsf left out make a partial document: refused, never shown as the whole.
    return initialBudget - budget == shape.elements ? S_OK : STG_E_DOCFILECORRUPT;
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
        std::vector<std::shared_ptr<Node>> children;
        children.reserve(node_->children.size());
        for (auto& [key, child] : node_->children)
            children.push_back(child);
        std::sort(children.begin(), children.end(), directoryLess);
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
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(8);
    return head.size() == 8 && std::memcmp(head.constData(), kSignature, 8) == 0;
}
