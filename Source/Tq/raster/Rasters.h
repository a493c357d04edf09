// The system's raster image: a graphic of up to 1,000,000 x 1,000,000 pixels held as a pyramid
// of levels (TRasterLayer), each cut into tiles (TRasterCell) of at most 1024 x 1024 pixels that
// are produced on demand (decoded from the tiled ".rst" file, copied out of a decoded image, or
// reduced from the next finer level by our own box filter), cached by the raster manager and
// swapped out when evicted. Draws itself into any parallelogram from the coarsest level that
// still gives one source pixel per destination pixel.
#pragma once
#include "GeomTypes.h"
#include "Graphics.h"
#include "ObjBase.h"
#include "RasterCodecs.h"
#include "RasterManager.h"
#include "RasterPixels.h"

#include <QImage>
#include <QRectF>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class TCanvas;
class TRaster;
class TRasterLayer;

namespace RasterCellStates {
constexpr std::uint8_t rcsNotLoaded = 0;
constexpr std::uint8_t rcsSwapped = 1;
constexpr std::uint8_t rcsLoadedClean = 2;
constexpr std::uint8_t rcsLoadedChanged = 3;
constexpr std::uint8_t rcsLoadedSwapped = 4;
constexpr std::uint8_t rcsFailed = 5;
} // namespace RasterCellStates

class TRasterCell {
public:
    TRasterCell(TRasterLayer& layer, int column, int row);
    ~TRasterCell();
    TRasterCell(const TRasterCell&) = delete;
    TRasterCell& operator=(const TRasterCell&) = delete;

    // Makes Data valid (producing, decoding or reading it back); a failed tile stays without Data.
    void Load();
    // Gives the buffer back to the cache, writing a changed tile to the swap file first. False
    // when the tile had to stay in memory (its swap write failed).
    bool Release() noexcept;

    TRasterLayer& Layer;
    int Column;
    int Row;
    std::unique_ptr<std::uint8_t[]> Data;
    std::uint8_t State = RasterCellStates::rcsNotLoaded;
    std::int64_t FileOffset = 0;
    std::int64_t FileSize = 0;
    std::int64_t SwapOffset = -1;
    float Width = 0;
    float Height = 0;
    int Left = 0;
    int Top = 0;
    int UsedRowBytes = 0;
    int LockCount = 0;
    // Position in the manager's loaded list (valid while Data is set).
    std::size_t CacheIndex = 0;

private:
    void produce();
    void produceReduced();
    void writeSwap();
};

// Keeps a tile locked (not evictable) for a scope.
class TRasterCellLock {
public:
    explicit TRasterCellLock(TRasterCell& cell) : cell_(cell) { ++cell_.LockCount; }
    ~TRasterCellLock() { --cell_.LockCount; }
    TRasterCellLock(const TRasterCellLock&) = delete;
    TRasterCellLock& operator=(const TRasterCellLock&) = delete;

private:
    TRasterCell& cell_;
};

// One pyramid level. The grid is computed from the size and type, or taken from a file after
// the reader checked it (CheckRasterLayerGrid).
class TRasterLayer {
public:
    struct TGrid {
        int TileWidth = 0;
        int TileHeight = 0;
        int TilesAcross = 0;
        int TilesDown = 0;
        int RowBytes = 0;
        int TileBytes = 0;
    };
    // The grid the tile geometry rules give.
    static TGrid ComputeGrid(int pixelWidth, int pixelHeight, TRasterPixelType type);

    TRasterLayer(TRaster& raster, float width, float height, TRasterPixelType type, int scale,
                 const TRasterPalette* palette, const TGrid* storedGrid = nullptr);
    ~TRasterLayer();
    TRasterLayer(const TRasterLayer&) = delete;
    TRasterLayer& operator=(const TRasterLayer&) = delete;

    TRasterCell& Cell(int column, int row) { return *Cells[std::size_t(column + row * TilesAcross)]; }
    // The layer's palette, or null for types without one.
    const TRasterPalette* PalettePtr() const { return Palette ? &*Palette : nullptr; }
    // Opens the swap file on first use; -1 when it cannot be had.
    int SwapFile();

    TRaster& Raster;
    int Scale = 1;
    int Level = 0;
    std::optional<TRasterPalette> Palette;
    TRasterPixelType PixelType = 0;
    float Width = 0;
    float Height = 0;
    int PixelWidth = 0;
    int PixelHeight = 0;
    std::vector<std::unique_ptr<TRasterCell>> Cells;
    int TileWidth = 0;
    int TileHeight = 0;
    int TilesAcross = 0;
    int TilesDown = 0;
    int RowBytes = 0;
    int TileBytes = 0;
    TRasterTileCompression Compression = 0;
    std::int64_t TableOffset = 0;
    int SwapHandle = -1;
    std::int64_t SwapSize = 0;
};

// Image attributes of raster drawing: colour key and gamma, applied per tile through tables.
struct TRasterDrawAttributes {
    std::optional<std::uint32_t> TransparentColor; // $BBGGRR
    double Gamma = 1.0;
};

// Grid objects drawn over a raster; the raster only owns them.
class TRasterGridRenderer {
public:
    std::vector<std::unique_ptr<TObject>> Objects;
};

class TRaster : public TGraphic {
public:
    explicit TRaster(TRasterManager* manager = nullptr);
    ~TRaster() override;

    QString ClassName() const override { return QStringLiteral("TRaster"); }
    bool Empty() const override { return layers_.empty(); }
    int Width() const override { return width_; }
    int Height() const override { return height_; }
    void SetWidth(int value);
    void SetHeight(int value);
    // Writes ".rst".
    void SaveToStream(TStream& stream) const override;
    // Reads from the caller's stream, which must outlive the raster for ".rst" data.
    void LoadFromStream(TStream& stream) override;
    void Draw(TCanvas& canvas, const QRectF& rect) const override;

    TRasterManager* Manager() const { return manager_; }
    void Clear();
    // A blank raster (every pixel zero) of the size and type; a palette type takes the given
    // palette when it fits, else its default one. Data types (12-16) get a display level of
    // displayType. ERasterError for a bad size or type; the raster is empty afterwards then.
    void CreateNew(int width, int height, TRasterPixelType type, const TRasterPalette* palette = nullptr,
                   TRasterPixelType displayType = 9);
    TRasterGridRenderer& Renderer() { return *renderer_; }
    int LayerCount() const { return int(layers_.size()); }
    TRasterLayer& Layer(int index) { return *layers_.at(std::size_t(index)); }
    TRasterLayer& DisplayLayer();

    // Reads any supported file; failures leave the raster empty and raise nothing, except a
    // file that cannot be opened.
    void LoadFromFile(const QString& fileName);
    // Reads stream; a given owned stream is the same stream handed over to the raster.
    void ReadFromStream(TStream& stream, const QString& fileName, bool detach, std::unique_ptr<TStream> owned = {});
    void SaveToFile(const QString& fileName);
    void SaveToFileAs(const QString& fileName, TRasterFileKind kind);
    static TRasterFileKind RasterFileKindOfName(const QString& fileName);

    // A copy through the ".rst" form of the source, independent of it; failures leave it empty.
    void Assign(TRaster& source);
    // Takes an image as the full-size source (the platform bitmap of the original).
    void AssignImage(const QImage& image);
    void AssignRasterImage(TRasterImage image);
    // The display level as a whole image (types 0-11).
    TRasterImage CopyToRasterImage();
    // Any level, data levels included, as a whole image.
    TRasterImage CopyLayerToRasterImage(int level);
    QImage CopyToImage();

    // Corners: upper-left, upper-right, lower-left; source in full-size pixels. Errors are
    // swallowed; a degenerate parallelogram draws nothing.
    void DrawTransformed(TCanvas& canvas, const TFloatParallelogram& parallelogram, const QRectF& source,
                         const TRasterDrawAttributes* attributes = nullptr, const QRectF* clip = nullptr);
    void DrawRect(TCanvas& canvas, const QRectF& dest, const QRect& source,
                  const TRasterDrawAttributes* attributes = nullptr, const QRectF* clip = nullptr);
    // The level drawing would use for the parallelogram (-1: nothing to draw).
    int DrawLevel(const TFloatParallelogram& parallelogram, const QRectF& source) const;

    void Detach();
    void BuildAllLayers();

    TRasterPixelType PixelType() const { return pixelType_; }
    TRasterPixelType DisplayPixelType() const { return displayPixelType_; }
    void SetDisplayPixelType(TRasterPixelType value) { displayPixelType_ = value; }
    const QString& FileName() const { return fileName_; }
    std::int64_t FileSize() const { return fileSize_; }
    TRasterFileKind FileKind() const { return fileKind_; }
    int PendingSourceTiles() const { return pendingSourceTiles_; }
    bool HasSourceImage() const { return sourceImage_ != nullptr; }

    QString Title, Subject, Author, Copyright;
    int TileQuality = -1;
    int ExportJpegQuality = 75;
    std::uint8_t TiffCompression = 0;
    std::uint8_t TiffColorDepth = 0;
    bool Smooth = false;
    bool Transparent = false;
    std::int32_t TransparentColor = -1;
    double Gamma = 1.0;
    std::function<void(TRaster&)> OnSourceReleased;

private:
    friend class TRasterCell;
    friend class TRasterLayer;
    friend class TRasterManager;
    friend struct TRasterFileAccess;
    friend class TRasterTileSink;

    void readFromStream(TStream& stream, const QString& fileName, bool detach, std::unique_ptr<TStream> owned);
    void setupFromImage(TRasterImage image);
    // The pyramid's levels as buildLayers makes them, and the bytes of all their tiles, worked out
    // without making a tile.
    struct TLevelPlan {
        float Width = 0;
        float Height = 0;
        TRasterPixelType PixelType = 0;
        int Scale = 1;
    };
    std::vector<TLevelPlan> planLevels() const;
    std::int64_t plannedTileBytes() const;
    void buildLayers(const TRasterPalette* palette);
    void sourceReleased();
    void drawLayer(const TCanvas& canvas, QPainter& painter, TRasterLayer& layer, const QRectF& source,
                   const QPointF corners[4], const TRasterDrawAttributes& attributes, const QRectF* clip);

    TRasterManager* manager_;
    std::unique_ptr<TRasterGridRenderer> renderer_ = std::make_unique<TRasterGridRenderer>();
    // Made by CreateNew: full-size tiles start as zeros instead of coming from a source.
    bool blank_ = false;
    std::shared_ptr<const TRasterImage> sourceImage_;
    TStream* stream_ = nullptr;
    std::unique_ptr<TStream> ownedStream_;
    bool streamIsTemporary_ = false;
    TRasterPixelType pixelType_ = 0;
    TRasterPixelType displayPixelType_ = 0;
    QString fileName_;
    std::int64_t fileSize_ = 0;
    TRasterFileKind fileKind_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::unique_ptr<TRasterLayer>> layers_;
    int pendingSourceTiles_ = 0;
};

// The tile compression a new layer gets from its type, level and the raster's tile quality.
TRasterTileCompression ChooseTileCompression(TRasterPixelType type, int level, int tileQuality);
