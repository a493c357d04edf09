// The tile cache and the raster list.
#include "RasterManager.h"

#include "Rasters.h"

#include "GenUtils.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <new>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const QString SOutOfMemory = QStringLiteral("Ошибка доступа к данным растра");

std::unique_ptr<TRasterManager>& instance()
{
    static std::unique_ptr<TRasterManager> manager;
    return manager;
}

} // namespace

std::int64_t SystemPhysicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return std::int64_t(pages) * std::int64_t(pageSize);
}

TRasterSwapSpace SystemRasterSwapSpace()
{
    constexpr long TmpfsMagic = 0x01021994, RamfsMagic = 0x858458F6;
    TRasterSwapSpace space;
    QByteArray folder;
    try {
        folder = GetTempDirectory().toLocal8Bit();
    } catch (const Exception&) {
        return space; // no temporary folder: nothing can be swapped
    }
    struct statvfs vfs {};
    if (::statvfs(folder.constData(), &vfs) == 0)
        space.FreeBytes = std::int64_t(vfs.f_bavail) * std::int64_t(vfs.f_frsize);
    struct statfs fs {};
    if (::statfs(folder.constData(), &fs) == 0)
        space.InMemory = long(fs.f_type) == TmpfsMagic || long(fs.f_type) == RamfsMagic;
    return space;
}

std::int64_t RasterCacheLimit(std::int64_t physicalMemory, int percent)
{
    const double limit = std::nearbyint(double(physicalMemory) / 100.0 * percent);
    if (!std::isfinite(limit) || limit < double(kMinRasterCacheBytes))
        return kMinRasterCacheBytes;
    return std::int64_t(limit);
}

TRasterManager::TRasterManager(std::function<std::int64_t()> physicalMemory,
                               std::function<TRasterSwapSpace()> swapSpace)
    : physicalMemory_(std::move(physicalMemory)), swapSpace_(std::move(swapSpace))
{
    SetMemoryPercent(20);
}

TRasterManager::~TRasterManager()
{
    for (TRasterCell* tile : loadedTiles_)
        tile->Data.reset();
    loadedTiles_.clear();
    usedBytes_ = 0;
    spares_.clear();
    spareBytes_ = 0;
    for (TRaster* raster : rasters_)
        raster->manager_ = nullptr;
    rasters_.clear();
}

void TRasterManager::SetMemoryPercent(int value)
{
    value = std::clamp(value, 1, 95);
    if (value == memoryPercent_)
        return;
    const int old = memoryPercent_;
    memoryPercent_ = value;
    limitBytes_ = RasterCacheLimit(physicalMemory_ ? physicalMemory_() : 0, value);
    if (value < old)
        Trim();
}

TRasterSwapSpace TRasterManager::SwapSpace()
{
    const TRasterSwapSpace space = swapSpace_ ? swapSpace_() : TRasterSwapSpace{};
    if (space.InMemory && !swapInMemory_) {
        swapInMemory_ = true;
        if (OnNotice)
            OnNotice(SRasterSwapInMemory);
        else
            qWarning("%s", qUtf8Printable(SRasterSwapInMemory));
    }
    return space;
}

namespace {

// Tiles of a few megabytes, advised as huge pages, are filled by the kernel in 2 MB faults
// (where a whole aligned 2 MB lies in the buffer's mapping) instead of one fault per 4 KB page,
// most of the cost of a large open. The advice changes no byte (a page the buffer shares with
// another allocation only gets the same hint), and is ignored where huge pages are off.
void adviseHugePages(void* data, std::int64_t bytes)
{
    constexpr std::int64_t hugePage = std::int64_t(2) << 20;
    if (bytes < hugePage)
        return;
    const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const std::uintptr_t end =
        (reinterpret_cast<std::uintptr_t>(data) + std::uintptr_t(bytes) + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

} // namespace

bool TRasterManager::Fits(std::int64_t bytes)
{
    const TRasterSwapSpace space = SwapSpace();
    // Swap in memory is the cache's own memory: only the limit is room then. On a disk a load
    // may plan on half of what is free, never all of it: the rest stays for the system, the
    // other programs and the file the raster may be saved to.
    const std::int64_t swap = space.InMemory ? 0 : std::max<std::int64_t>(space.FreeBytes, 0) / 2;
    const std::int64_t room = limitBytes_ - heldBytes() + swap;
    return bytes <= room;
}

void TRasterManager::addRaster(TRaster* raster) { rasters_.push_back(raster); }

void TRasterManager::removeRaster(TRaster* raster) noexcept
{
    rasters_.erase(std::remove(rasters_.begin(), rasters_.end(), raster), rasters_.end());
}

void TRasterManager::Acquire(TRasterCell& tile)
{
    if (tile.Data != nullptr) {
        if (tile.CacheIndex >= loadedTiles_.size() || loadedTiles_[tile.CacheIndex] != &tile)
            Abort();
        const std::size_t last = loadedTiles_.size() - 1;
        if (tile.CacheIndex != last) {
            TRasterCell* other = loadedTiles_[last];
            std::swap(loadedTiles_[tile.CacheIndex], loadedTiles_[last]);
            other->CacheIndex = tile.CacheIndex;
            tile.CacheIndex = last;
        }
        return;
    }
    const int bytes = tile.Layer.TileBytes;
    tile.Data = takeSpare(bytes);
    if (tile.Data == nullptr) {
        tile.Data.reset(new (std::nothrow) std::uint8_t[std::size_t(std::max(bytes, 1))]);
        if (tile.Data != nullptr)
            adviseHugePages(tile.Data.get(), bytes);
    }
    if (tile.Data == nullptr)
        throw ERasterError(SOutOfMemory);
    tile.CacheIndex = loadedTiles_.size();
    loadedTiles_.push_back(&tile);
    usedBytes_ += bytes;
    ++tileLoads_;
    QString failure;
    if (!Trim(&failure)) {
        // No room was made: the new buffer goes, the tiles that could not leave stay.
        ReleaseBuffer(tile);
        throw ERasterCacheError(failure);
    }
}

std::unique_ptr<std::uint8_t[]> TRasterManager::takeSpare(int bytes)
{
    for (std::size_t i = 0; i < spares_.size(); ++i)
        if (spares_[i].Bytes == bytes) {
            std::unique_ptr<std::uint8_t[]> data = std::move(spares_[i].Data);
            spares_.erase(spares_.begin() + std::ptrdiff_t(i));
            spareBytes_ -= bytes;
            return data;
        }
    return nullptr;
}

void TRasterManager::ReleaseBuffer(TRasterCell& tile) noexcept
{
    if (tile.Data == nullptr)
        return;
    constexpr std::size_t MaxSpares = 64;
    const int bytes = tile.Layer.TileBytes;
    if (spares_.size() < MaxSpares && heldBytes() <= limitBytes_) {
        try {
            spares_.push_back({std::move(tile.Data), bytes});
            spareBytes_ += bytes;
        } catch (const std::bad_alloc&) {
            // No room to note the spare: the buffer is freed as usual.
        }
    }
    tile.Data.reset();
    const std::size_t index = tile.CacheIndex;
    if (index < loadedTiles_.size() && loadedTiles_[index] == &tile) {
        loadedTiles_.erase(loadedTiles_.begin() + std::ptrdiff_t(index));
        for (std::size_t i = index; i < loadedTiles_.size(); ++i)
            loadedTiles_[i]->CacheIndex = i;
        usedBytes_ -= tile.Layer.TileBytes;
    }
}

bool TRasterManager::Trim(QString* failure)
{
    using namespace RasterCellStates;
    while (limitBytes_ < heldBytes() && !spares_.empty()) {
        spareBytes_ -= spares_.back().Bytes;
        spares_.pop_back();
    }
    std::size_t index = 0;
    bool made = true;
    while (limitBytes_ < heldBytes() && loadedTiles_.size() > kMinLoadedTiles && index < loadedTiles_.size()) {
        TRasterCell* tile = loadedTiles_[index];
        if (tile->LockCount > 0) {
            ++index;
            continue;
        }
        // With the swap folder in memory a new swap slot only moves the bytes: such a tile stays.
        if (swapInMemory_ && tile->State == rcsLoadedChanged && tile->SwapOffset < 0) {
            ++index;
            if (made && failure != nullptr)
                *failure = SRasterCacheFull;
            made = false;
            continue;
        }
        // A tile whose swap write failed stays loaded: it holds the only copy of its pixels.
        if (!tile->Release()) {
            ++index;
            if (failure != nullptr)
                *failure = SRasterSwapWriteError;
            made = false;
        }
    }
    return made || limitBytes_ >= heldBytes();
}

TRasterManager& RasterManager()
{
    auto& manager = instance();
    if (!manager)
        manager = std::make_unique<TRasterManager>();
    return *manager;
}

void FinalizeRasterManager() { instance().reset(); }
