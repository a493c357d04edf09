// The tile cache and the owner of every raster: tile buffers are allocated and freed here, kept
// in least-recently-used order (the tile used now changes places with the last one, so a use
// costs O(1)), and unlocked tiles are evicted from the front, changed ones going to their
// layer's swap file, whenever the buffers exceed a share of the physical memory.
#pragma once
#include "RasterPixels.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TRaster;
class TRasterCell;

inline constexpr std::int64_t kMinRasterCacheBytes = 16777216;
// The cache never evicts below this many loaded tiles.
inline constexpr std::size_t kMinLoadedTiles = 17;

inline const QString SRasterSwapWriteError =
    QStringLiteral("Ошибка записи данных ячейки растра. Возможно рабочий диск переполнен");
inline const QString SRasterCacheFull = QStringLiteral("Недостаточно памяти для загрузки растра");
inline const QString SRasterSwapInMemory = QStringLiteral(
    "Временная папка растров находится в оперативной памяти: выгруженные ячейки растров занимают память");

// A tile could not leave memory (its swap write failed, or the swap folder is itself memory and
// full): the operation that needed room fails instead of growing the cache.
KELVO_DECLARE_EXCEPTION(ERasterCacheError, ERasterError)

// The folder tiles are swapped to: its free bytes and whether it lives in memory (tmpfs).
struct TRasterSwapSpace {
    std::int64_t FreeBytes = 0;
    bool InMemory = false;
};
// The temporary folder's, from statvfs and statfs.
TRasterSwapSpace SystemRasterSwapSpace();

// The machine's physical memory in bytes (64-bit, from sysconf).
std::int64_t SystemPhysicalMemory();
// round(physical / 100 * percent), at least kMinRasterCacheBytes.
std::int64_t RasterCacheLimit(std::int64_t physicalMemory, int percent);

class TRasterManager {
public:
    // physicalMemory reports the memory size the limit is a share of.
    explicit TRasterManager(std::function<std::int64_t()> physicalMemory = &SystemPhysicalMemory,
                            std::function<TRasterSwapSpace()> swapSpace = &SystemRasterSwapSpace);
    TRasterManager(const TRasterManager&) = delete;
    TRasterManager& operator=(const TRasterManager&) = delete;
    // Frees the tile buffers of the rasters still registered and detaches them; the rasters
    // themselves belong to whoever made them.
    ~TRasterManager();

    int MemoryPercent() const { return memoryPercent_; }
    void SetMemoryPercent(int value);
    std::int64_t LimitBytes() const { return limitBytes_; }
    std::int64_t UsedBytes() const { return usedBytes_; }
    // Bytes of tiles written to swap files that still exist.
    std::int64_t SwappedBytes() const { return swappedBytes_; }
    // Tiles given a buffer so far (each produced, decoded or read back from a swap file): what a
    // pass over rasters costs beyond the tiles the cache already held.
    std::int64_t TileLoads() const { return tileLoads_; }
    // Tiles made for the rasters so far (entries of their tile tables, loaded or not): what a
    // declared size costs before any pixel is read.
    std::int64_t TilesMade() const { return tilesMade_; }
    // Bytes written to swap files so far (a tile written again counted again).
    std::int64_t SwapWrittenBytes() const { return swapWrittenBytes_; }
    void AddSwapWritten(std::int64_t bytes) { swapWrittenBytes_ += bytes; }
    void AddTilesMade(std::int64_t count) { tilesMade_ += count; }
    // The swap folder as it is now. The first time it is found in memory, the notice is given
    // once: the cache bounds nothing there, so from then on swapped tiles count in the limit.
    TRasterSwapSpace SwapSpace();
    bool SwapInMemory() const { return swapInMemory_; }
    // Where the notice goes (a warning on the log when unset).
    std::function<void(const QString&)> OnNotice;
    // Whether an image of these many tile bytes can be held by the cache and half the swap
    // folder's free space.
    bool Fits(std::int64_t bytes);

    const std::vector<TRaster*>& Rasters() const { return rasters_; }
    const std::vector<TRasterCell*>& LoadedTiles() const { return loadedTiles_; }

    // Gives the tile a buffer (or marks it most recently used) and trims the cache. Raises
    // ERasterCacheError, the tile left without a buffer, when the cache cannot make room because
    // changed tiles cannot be swapped out.
    void Acquire(TRasterCell& tile);
    // Frees the tile's buffer and takes it out of the loaded list.
    void ReleaseBuffer(TRasterCell& tile) noexcept;
    // Evicts unlocked tiles down to the limit; false when a changed tile could not be swapped
    // out (the error a caller reports is in failure).
    bool Trim(QString* failure = nullptr);
    // Swap files grow and shrink.
    void AddSwapped(std::int64_t bytes) { swappedBytes_ += bytes; }
    void RemoveSwapped(std::int64_t bytes) { swappedBytes_ -= bytes; }

private:
    friend class TRaster;
    void addRaster(TRaster* raster);
    void removeRaster(TRaster* raster) noexcept;

    std::int64_t heldBytes() const { return usedBytes_ + spareBytes_ + (swapInMemory_ ? swappedBytes_ : 0); }
    // A spare buffer of the size, or null.
    std::unique_ptr<std::uint8_t[]> takeSpare(int bytes);

    // Buffers of released tiles kept for the next tiles of their size: a tile released and the
    // next one loaded (export, reduced levels, a view moving) reuse memory whose pages are
    // already mapped instead of faulting fresh ones in. They count in the limit and go first.
    struct TSpare {
        std::unique_ptr<std::uint8_t[]> Data;
        int Bytes = 0;
    };
    std::vector<TSpare> spares_;
    std::int64_t spareBytes_ = 0;

    std::function<std::int64_t()> physicalMemory_;
    std::function<TRasterSwapSpace()> swapSpace_;
    std::int64_t swappedBytes_ = 0;
    std::int64_t tileLoads_ = 0;
    std::int64_t tilesMade_ = 0;
    std::int64_t swapWrittenBytes_ = 0;
    bool swapInMemory_ = false;
    std::vector<TRaster*> rasters_;
    std::vector<TRasterCell*> loadedTiles_;
    int memoryPercent_ = 0;
    std::int64_t usedBytes_ = 0;
    std::int64_t limitBytes_ = kMinRasterCacheBytes;
};

// The process-wide manager, created on first use; FinalizeRasterManager frees it.
TRasterManager& RasterManager();
void FinalizeRasterManager();
