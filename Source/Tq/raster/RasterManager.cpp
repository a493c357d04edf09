// The tile cache and the raster list.
#include "RasterManager.h"

#include "Rasters.h"

#include <algorithm>
#include <cmath>
#include <new>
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

std::int64_t RasterCacheLimit(std::int64_t physicalMemory, int percent)
{
    const double limit = std::nearbyint(double(physicalMemory) / 100.0 * percent);
    if (!std::isfinite(limit) || limit < double(kMinRasterCacheBytes))
        return kMinRasterCacheBytes;
    return std::int64_t(limit);
}

TRasterManager::TRasterManager(std::function<std::int64_t()> physicalMemory)
    : physicalMemory_(std::move(physicalMemory))
{
    SetMemoryPercent(20);
}

TRasterManager::~TRasterManager()
{
    for (TRasterCell* tile : loadedTiles_)
        tile->Data.reset();
    loadedTiles_.clear();
    usedBytes_ = 0;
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
    tile.Data.reset(new (std::nothrow) std::uint8_t[std::size_t(std::max(bytes, 1))]);
    if (tile.Data == nullptr)
        throw ERasterError(SOutOfMemory);
    tile.CacheIndex = loadedTiles_.size();
    loadedTiles_.push_back(&tile);
    usedBytes_ += bytes;
    Trim();
}

void TRasterManager::ReleaseBuffer(TRasterCell& tile) noexcept
{
    if (tile.Data == nullptr)
        return;
    tile.Data.reset();
    const std::size_t index = tile.CacheIndex;
    if (index < loadedTiles_.size() && loadedTiles_[index] == &tile) {
        loadedTiles_.erase(loadedTiles_.begin() + std::ptrdiff_t(index));
        for (std::size_t i = index; i < loadedTiles_.size(); ++i)
            loadedTiles_[i]->CacheIndex = i;
        usedBytes_ -= tile.Layer.TileBytes;
    }
}

void TRasterManager::Trim()
{
    std::size_t index = 0;
    while (limitBytes_ < usedBytes_ && loadedTiles_.size() > kMinLoadedTiles && index < loadedTiles_.size()) {
        TRasterCell* tile = loadedTiles_[index];
        // A tile whose swap write failed stays loaded; step past it like a locked one.
        if (tile->LockCount > 0 || !tile->Release())
            ++index;
    }
}

TRasterManager& RasterManager()
{
    auto& manager = instance();
    if (!manager)
        manager = std::make_unique<TRasterManager>();
    return *manager;
}

void FinalizeRasterManager() { instance().reset(); }
