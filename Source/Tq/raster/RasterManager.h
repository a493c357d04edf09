// The tile cache and the owner of every raster: tile buffers are allocated and freed here, kept
// in least-recently-used order (the tile used now changes places with the last one, so a use
// costs O(1)), and unlocked tiles are evicted from the front, changed ones going to their
// layer's swap file, whenever the buffers exceed a share of the physical memory.
#pragma once
#include "RasterPixels.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TRaster;
class TRasterCell;

inline constexpr std::int64_t kMinRasterCacheBytes = 16777216;
// The cache never evicts below this many loaded tiles.
inline constexpr std::size_t kMinLoadedTiles = 17;

// The machine's physical memory in bytes (64-bit, from sysconf).
std::int64_t SystemPhysicalMemory();
// round(physical / 100 * percent), at least kMinRasterCacheBytes.
std::int64_t RasterCacheLimit(std::int64_t physicalMemory, int percent);

class TRasterManager {
public:
    // physicalMemory reports the memory size the limit is a share of.
    explicit TRasterManager(std::function<std::int64_t()> physicalMemory = &SystemPhysicalMemory);
    TRasterManager(const TRasterManager&) = delete;
    TRasterManager& operator=(const TRasterManager&) = delete;
    // Frees the tile buffers of the rasters still registered and detaches them; the rasters
    // themselves belong to whoever made them.
    ~TRasterManager();

    int MemoryPercent() const { return memoryPercent_; }
    void SetMemoryPercent(int value);
    std::int64_t LimitBytes() const { return limitBytes_; }
    std::int64_t UsedBytes() const { return usedBytes_; }

    const std::vector<TRaster*>& Rasters() const { return rasters_; }
    const std::vector<TRasterCell*>& LoadedTiles() const { return loadedTiles_; }

    // Gives the tile a buffer (or marks it most recently used) and trims the cache.
    void Acquire(TRasterCell& tile);
    // Frees the tile's buffer and takes it out of the loaded list.
    void ReleaseBuffer(TRasterCell& tile) noexcept;
    void Trim();

private:
    friend class TRaster;
    void addRaster(TRaster* raster);
    void removeRaster(TRaster* raster) noexcept;

    std::function<std::int64_t()> physicalMemory_;
    std::vector<TRaster*> rasters_;
    std::vector<TRasterCell*> loadedTiles_;
    int memoryPercent_ = 0;
    std::int64_t usedBytes_ = 0;
    std::int64_t limitBytes_ = kMinRasterCacheBytes;
};

// The process-wide manager, created on first use; FinalizeRasterManager frees it.
TRasterManager& RasterManager();
void FinalizeRasterManager();
