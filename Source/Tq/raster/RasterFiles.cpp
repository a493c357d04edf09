// The tiled raster file: writing, the checked header reader, tile coding and the image export.
#include "RasterFiles.h"

#include "RasterProgress.h"

#include "Classes.h"
#include "JpegCodec.h"
#include "Progress.h"
#include "StrmUtls.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tiffio.h>
#include <zlib.h>

namespace {

// The general message for a damaged file. The next three add the cause in brackets after a
// carriage return, and ReadRasterFileHeader also falls back to this one for errors that are not
// its own.
const QString SCorrupt = QStringLiteral("Файл растра имеет неверный формат или поврежден");
const QString SSizeMismatch = QStringLiteral(
    "Файл растра имеет неверный формат или поврежден\r(размер файла в заголовке не соответствует действительности)");
const QString SBadRasterSize =
    QStringLiteral("Файл растра имеет неверный формат или поврежден\r(неверный размер растра)");
const QString SBadLayerSize =
    QStringLiteral("Файл растра имеет неверный формат или поврежден\r(неверный размер слоя растра)");
const QString SBadLayerScale =
    QStringLiteral("Файл растра имеет неверный формат или поврежден\r(неверный масштаб слоя растра)");
const QString SObjectName = QStringLiteral("растр");
const QString STileDamaged = QStringLiteral("Данные ячейки растра повреждены и не могут быть загружены");
const QString STileSaveError = QStringLiteral("Ошибка сохранения ячейки растра");
const QString SRasterEmpty = QStringLiteral("Растр пуст. Сохранение невозможно");
const QString SSaveInternalError = QStringLiteral("Внутренняя ошибка сохранения растра");
const QString SSaveError = QStringLiteral("Ошибка сохранения растра");
const QString SSaveTooBig = QStringLiteral("Файл не может быть сохранен. Растр слишком велик");
const QString SAccessError = QStringLiteral("Ошибка доступа к данным растра");
const QString SSavingAs = QStringLiteral("Сохранение растра в формате %1...");
const QString SAllRasters = QStringLiteral("Все поддерживаемые растры");

// The limit for raster and layer sides read from a file. It also keeps the grid arithmetic of the
// header reader within 32 bits: 1000000 + 1024 - 1 is far from overflow.
constexpr int kMaxSide = 1000000;
constexpr int kMaxTileSide = 1024;
// PNG tiles are deflated at level 4, not the library's default 6: on photograph-like tiles the
// file grows by under 1 %, and the coding, most of a save's time, takes a third as long.
constexpr int kTileDeflateLevel = 4;

// Both ends are included. The 64-bit parameters let 32-bit fields and wider sums be tested without
// narrowing.
bool inRange(std::int64_t v, std::int64_t low, std::int64_t high) { return v >= low && v <= high; }

// The part of a tile that carries pixels, as an image of the tile's own size (JPEG tiles) or
// of the whole tile (the other image codings).
TRasterImage tileAsImage(const TRasterCell& cell, bool ownSize)
{
    const TRasterLayer& layer = cell.Layer;
    // Cell sizes can be fractional, so they are rounded up: a cell 88.25 wide gives 89 pixels,
    // capped by the tile width.
    const int w = ownSize ? std::min(layer.TileWidth, int(std::ceil(cell.Width))) : layer.TileWidth;
    const int h = ownSize ? std::min(layer.TileHeight, int(std::ceil(cell.Height))) : layer.TileHeight;
    TRasterImage img = MakeRasterImage(std::max(w, 1), std::max(h, 1), layer.PixelType);
    if (layer.Palette)
        img.Palette = *layer.Palette;
    // The image's rows and the tile's rows may differ in length, so the copy takes the shorter one
    // and neither buffer is overrun. For an own-size image the tile's share is its used bytes
    // alone.
    const std::size_t bytes =
        std::size_t(std::min<std::int64_t>(img.RowBytes, ownSize ? cell.UsedRowBytes : layer.RowBytes));
    for (int r = 0; r < img.Height; ++r)
        std::memcpy(img.Row(r), cell.Data.get() + std::size_t(layer.RowBytes) * r, bytes);
    return img;
}

// Tells DecodeRasterTile whether rows can be copied as bytes. Two palette types of equal depth
// count as the same although their numbers differ, because the indexes are kept and the layer's
// palette gives them their colours.
bool sameLayout(const TRasterImage& img, const TRasterLayer& layer)
{
    if (img.PixelType == layer.PixelType)
        return true;
    return RasterPaletteEntries(img.PixelType) > 0 && RasterPaletteEntries(layer.PixelType) > 0
           && RasterPixelBits(img.PixelType) == RasterPixelBits(layer.PixelType);
}

void writeBytes(TStream& s, const QByteArray& b) { s.WriteBuffer(b.constData(), b.size()); }

// Maps the raster's own choice number to a libtiff code. The two numberings differ: choice 5 is
// PackBits here, while 5 is LZW in libtiff, so a choice must not be passed on directly. Choice 2
// and any unlisted number give LZW.
int tiffCompression(std::uint8_t choice)
{
    switch (choice) {
    case 1: return COMPRESSION_NONE;
    case 3: return COMPRESSION_CCITTFAX3;
    case 4: return COMPRESSION_CCITTFAX4;
    case 5: return COMPRESSION_PACKBITS;
    default: return COMPRESSION_LZW;
    }
}

// Pairs BeginProgress with EndProgress by scope, so the progress is also closed when a save leaves
// by an exception. With on = false each call does nothing, which spares the callers a test of
// their own.
class TProgressScope {
public:
    TProgressScope(bool on, int max, const QString& text) : on_(on)
    {
        if (on_)
            BeginProgress(max, text, 150);
    }
    ~TProgressScope()
    {
        if (on_)
            EndProgress();
    }
    void Step()
    {
        if (on_)
            SetProgressPosition(++position_);
    }

private:
    bool on_;
    int position_ = 0;
};

// The rows of a level read out of its tiles, one tile row locked at a time, so that a level of
// any size is written while the cache holds one tile row beside what it keeps anyway.
class TLayerRows final : public TRasterRowSource {
public:
    // Both the layer and the progress are held by reference and must outlive this object. The row
    // buffer starts zeroed and has the padded length, so padding bytes at the end of a row go out
    // as zero.
    TLayerRows(TRasterLayer& layer, TProgressScope& progress)
        : TRasterRowSource(layer.PixelWidth, layer.PixelHeight, layer.PixelType,
                           layer.Palette ? *layer.Palette : TRasterPalette{}),
          layer_(layer), progress_(progress), row_(std::size_t(RasterRowBytes(layer.PixelType, layer.PixelWidth)), 0)
    {}
    // A save that fails halfway still gives up its locks and its passing tiles here.
    ~TLayerRows() override { unlock(); }
    TLayerRows(const TLayerRows&) = delete;
    TLayerRows& operator=(const TLayerRows&) = delete;

    // Builds row y by laying the matching row of each locked tile side by side in row_. The result
    // is overwritten by the next call, as TRasterRowSource allows. Rows asked for in ascending
    // order load each tile row once; jumping between tile rows would load them again.
    const std::uint8_t* Row(int y) override
    {
        // With tiles 256 high, row 600 falls in tile row 2; for a cell whose Top is 512 it is row
        // 88 inside the tile.
        const int tileRow = y / layer_.TileHeight;
        if (tileRow != tileRow_)
            lockTileRow(tileRow);
        const std::int64_t used = RasterRowBytesUnpadded(PixelType, Width);
        for (TRasterCell* cell : locked_) {
            const std::int64_t offset = std::int64_t(cell->Column) * layer_.RowBytes;
            // The last column is cut to what is left of the image row. With 768 bytes per tile row
            // and 1800 used bytes in all, column 2 starts at 1536 and gives at most 264 bytes. A
            // count of zero or less copies nothing.
            const std::int64_t bytes = std::min<std::int64_t>(cell->UsedRowBytes, used - offset);
            if (bytes > 0)
                std::memcpy(row_.data() + offset,
                            cell->Data.get() + std::size_t(layer_.RowBytes) * std::size_t(y - cell->Top),
                            std::size_t(bytes));
        }
        return row_.data();
    }

private:
    void lockTileRow(int tileRow)
    {
        // The previous tile row is given up before the next is loaded, so two tile rows are not
        // locked at the same time.
        unlock();
        tileRow_ = tileRow;
        for (int column = 0; column < layer_.TilesAcross; ++column) {
            TRasterCell& cell = layer_.Cell(column, tileRow);
            // Has to be noted before Load, since afterwards a tile the cache already held looks
            // the same as one read for this pass.
            const bool wasLoaded = cell.Data != nullptr;
            cell.Load();
            // Tiles read from the file for this pass alone go back once their rows are out: the
            // next tile row reuses their memory, and the cache keeps what it held before.
            if (!wasLoaded && cell.State == RasterCellStates::rcsLoadedClean)
                passing_.push_back(&cell);
            // A failed tile has no pixels to store: the save fails rather than store a blank.
            if (cell.Data == nullptr)
                throw ERasterError(SAccessError);
            // The count is raised and the cell listed together, after the last point where this
            // tile can fail. If a later column throws, unlock lowers exactly the counts that were
            // raised.
            ++cell.LockCount;
            locked_.push_back(&cell);
            progress_.Step();
        }
    }
    void unlock()
    {
        // Counts go down first, because the release below takes only cells whose count has reached
        // zero. A tile that someone else still locks, or that has been changed meanwhile, stays
        // loaded.
        for (TRasterCell* cell : locked_)
            --cell->LockCount;
        locked_.clear();
        for (TRasterCell* cell : passing_)
            if (cell->LockCount == 0 && cell->State == RasterCellStates::rcsLoadedClean)
                cell->Release();
        passing_.clear();
    }

    TRasterLayer& layer_;
    TProgressScope& progress_;
    std::vector<std::uint8_t> row_;
    std::vector<TRasterCell*> locked_;
    std::vector<TRasterCell*> passing_;
    int tileRow_ = -1;
};

// The rows a TIFF of the chosen colour depth stores.
TRasterRowSource& withTiffDepth(TRasterRowSource& rows, std::uint8_t depth, std::unique_ptr<TRasterRowSource>& holder)
{
    // The converter reads from rows by reference and is owned by holder, so both must live until
    // the encoder is done. That is why the caller declares holder outside this function.
    const auto convert = [&](TRasterPixelType type) -> TRasterRowSource& {
        holder = std::make_unique<TConvertedRasterRows>(rows, type, DefaultRasterPalette(type));
        return *holder;
    };
    const TRasterPixelType t = rows.PixelType;
    // Where the source already has a type accepted for the chosen depth, it is passed through and
    // keeps its palette; otherwise it is converted to the default palette of the target type.
    // Depth 0 and numbers above 5 leave the rows as they are.
    switch (depth) {
    case 1: return t == 0 || t == 3 ? rows : convert(3);
    case 2: return t == 1 || t == 4 ? rows : convert(1);
    case 3: return t == 2 || t == 5 ? rows : convert(2);
    case 4: return t == 9 ? rows : convert(9);
    case 5: return t == 11 ? rows : convert(11);
    default: return rows;
    }
}

// The display level is written row by row from its tiles: no image of the whole is made, except
// for GIF, whose palette pass needs one and which is refused beyond what one image may hold.
void exportRaster(TRaster& raster, TStream& stream, TRasterFileKind kind, bool showProgress)
{
    // Has to come before DisplayLayer is asked for, as an empty raster has nothing to export.
    if (raster.Empty())
        throw ERasterError(SRasterEmpty);
    TRasterLayer& layer = raster.DisplayLayer();
    if (layer.PixelType > kMaxDrawablePixelType)
        throw ERasterError(SSaveInternalError);
    // GIF goes through CopyToRasterImage, so its full size is checked before that copy is made.
    // The other formats pull single rows and need no such limit.
    if (kind == RasterFileKinds::rfkGif
        && RasterRowBytes(layer.PixelType, layer.PixelWidth) * layer.PixelHeight > MaxDecodedImageBytes())
        throw ERasterError(SSaveTooBig);
    // The maximum is the number of tiles, as TLayerRows steps once per tile it locks. The scope is
    // declared before rows because rows refers to it and must be destroyed first.
    TProgressScope progress(showProgress, int(layer.Cells.size()), SSavingAs.arg(RasterFileKindName(kind)));
    TLayerRows rows(layer, progress);
    try {
        switch (kind) {
        case RasterFileKinds::rfkBmp: BmpEncodeRows(rows, stream); break;
        case RasterFileKinds::rfkJpeg:
            // The grey flag is set for 8-bit type 5 with a grey ramp palette; a type 5 image with
            // any other palette is written as a colour JPEG.
            JpegEncodeRows(rows, raster.ExportJpegQuality, rows.PixelType == 5 && IsGrayRamp(rows.Palette, 8), stream);
            break;
        case RasterFileKinds::rfkTiff: {
            std::unique_ptr<TRasterRowSource> converted;
            TiffEncodeRows(withTiffDepth(rows, raster.TiffColorDepth, converted),
                           tiffCompression(raster.TiffCompression), stream);
            break;
        }
        case RasterFileKinds::rfkPng: PngEncodeRows(rows, stream); break;
        default: writeBytes(stream, GifEncode(raster.CopyToRasterImage())); break;
        }
    } catch (const ERasterCacheError&) {
        // Cache errors reach the caller with their own message. Other raster errors, including the
        // access error TLayerRows raises for a failed tile, become the general save error below.
        // Exceptions of other kinds, such as the stream's own, pass through both handlers.
        throw;
    } catch (const ERasterError&) {
        throw ERasterError(SSaveError);
    }
}

} // namespace

// What the reader needs of a raster's private state.
struct TRasterFileAccess {
    static void setHeader(TRaster& r, int w, int h, TRasterPixelType type, TRasterPixelType display)
    {
        r.width_ = w;
        r.height_ = h;
        r.pixelType_ = type;
        r.displayPixelType_ = display;
    }
    static std::vector<std::unique_ptr<TRasterLayer>>& layers(TRaster& r) { return r.layers_; }
};

QString RasterFileKindName(TRasterFileKind kind)
{
    // Indexed by the RasterFileKinds codes, so the order must follow them. Kind 0 gives an empty
    // name, and so does a number past the end.
    static const char* const names[] = {"", "RST", "BMP", "JPEG", "TIFF", "PNG", "GIF"};
    return kind <= 6 ? QString::fromLatin1(names[kind]) : QString();
}

QString RasterTileCompressionName(TRasterTileCompression compression)
{
    // Indexed by the compression code stored in the file, the same codes EncodeRasterTile switches
    // on. Entries must not be reordered; a new code also means raising the limit here and in the
    // header reader.
    static const char16_t* const names[] = {u"Без сжатия",       u"TIFF (CCITT4)",    u"TIFF (LZW)", u"GIF",
                                            u"Jpeg (Grayscale)", u"Jpeg (TrueColor)", u"PNG",        u"Zlib"};
    return compression <= 7 ? QString::fromUtf16(names[compression]) : QString();
}

QString RasterFileFilter()
{
    // Labels and pattern lists alternate between bars. The first entry repeats the patterns of all
    // the others, so an extension added to one format has to be added here too.
    return SAllRasters + QStringLiteral("|*.rst;*.bmp;*.dib;*.rle;*.jpg;*.jpeg;*.jpe;*.jfif;*.gif;*.tif;*.tiff;*.png|")
           + QStringLiteral("KelvoSoft Raster (*.rst)|*.rst|Windows Bitmap (*.bmp;*.dib;*.rle)|*.bmp;*.dib;*.rle|"
                            "JPEG Image File (*.jpg;*.jpeg;*.jpe;*.jfif)|*.jpg;*.jpeg;*.jpe;*.jfif|"
                            "\u0421ompuServe GIF (*.gif)|*.gif|Tagged Image File Format (*.tif;*.tiff)|*.tif;*.tiff|"
                            "Portable Network Graphics (*.png)|*.png");
}

// Reads what WriteRaster writes after its 8-byte tag, so the stream must stand just behind that
// tag. start is the lowest offset a tile may have, and streamSize is both the expected size field
// and the absolute end that positions are measured against. No tile data is read here: each cell
// just gets its offset and size. On failure the layers are dropped, while strings and sizes
// already read stay in the raster.
void ReadRasterFileHeader(TRaster& raster, TStream& s, std::int64_t start, std::int64_t streamSize)
{
    auto& layers = TRasterFileAccess::layers(raster);
    try {
        // WriteRaster leaves this field zero until its last step, so a file whose save was
        // interrupted fails here, as does one that was cut short later.
        if (ReadStreamInt64(s) != streamSize)
            throw ERasterError(SSizeMismatch);
        CheckStreamVersion(s, kRasterFileVersion, SObjectName);
        const std::int32_t width = ReadStreamInteger(s);
        const std::int32_t height = ReadStreamInteger(s);
        if (!inRange(width, 1, kMaxSide) || !inRange(height, 1, kMaxSide))
            throw ERasterError(SBadRasterSize);
        // The low byte alone counts, so a stored 0x0109 reads as type 9. A layer's own type,
        // further down, is range-checked as a whole number instead.
        const auto type = static_cast<TRasterPixelType>(ReadStreamInteger(s) & 0xFF);
        const auto display = static_cast<TRasterPixelType>(ReadStreamInteger(s) & 0xFF);
        if (type > kMaxRasterPixelType)
            throw ERasterError(SCorrupt);
        raster.Title = ReadStreamString(s);
        raster.Subject = ReadStreamString(s);
        raster.Author = ReadStreamString(s);
        raster.Copyright = ReadStreamString(s);
        const std::int32_t count = ReadStreamInteger(s);
        // Zero layers is accepted. The upper limit bounds the loop before anything is built from
        // the count.
        if (!inRange(count, 0, kMaxRasterLayers))
            throw ERasterError(SCorrupt);
        TRasterFileAccess::setHeader(raster, width, height, type, display);
        for (int i = 0; i < count; ++i) {
            // Declarators are evaluated from left to right, so the values come in file order. As
            // arguments of one function call their order would not be fixed.
            const double lw = ReadStreamSingle(s), lh = ReadStreamSingle(s);
            const std::int32_t pw = ReadStreamInteger(s), ph = ReadStreamInteger(s);
            // Sides are checked for range before they are rounded: a huge float has no integer.
            const auto side = [](double v) { return v > 0 && v <= kMaxSide ? std::int64_t(std::ceil(v)) : -1; };
            // The pixel size must be the fractional size rounded up: 100.25 goes with 101. Zero,
            // negative, oversized and NaN sides all give -1, which no accepted pixel size can
            // equal.
            if (!inRange(pw, 1, kMaxSide) || !inRange(ph, 1, kMaxSide) || pw != side(lw) || ph != side(lh))
                throw ERasterError(SBadLayerSize);
            const std::int32_t layerType = ReadStreamInteger(s);
            const std::int32_t scale = ReadStreamInteger(s);
            if (!inRange(scale, 1, kMaxSide))
                throw ERasterError(SBadLayerScale);
            if (!inRange(layerType, 0, kMaxRasterPixelType))
                throw ERasterError(SCorrupt);
            const std::int32_t entries = ReadStreamInteger(s);
            const std::uint32_t flags = ReadStreamCardinal(s);
            // A palette entry takes 4 bytes, so 256 entries need 1024 bytes still to come. This is
            // tested before the entries are collected.
            if (!inRange(entries, 0, 256) || std::int64_t(entries) * 4 > streamSize - s.Position())
                throw ERasterError(SCorrupt);
            TRasterPalette palette{flags, {}};
            for (int e = 0; e < entries; ++e)
                palette.Entries.push_back(ReadStreamCardinal(s));
            // The stored grid is compared with one computed from the layer size: 600 pixels in
            // tiles of 256 need (600 + 255) / 256 = 3 columns. Later code indexes cells and tile
            // memory by these numbers without checking them again.
            TRasterLayer::TGrid g;
            g.TileWidth = ReadStreamInteger(s);
            g.TileHeight = ReadStreamInteger(s);
            g.TilesAcross = ReadStreamInteger(s);
            g.TilesDown = ReadStreamInteger(s);
            g.RowBytes = ReadStreamInteger(s);
            g.TileBytes = ReadStreamInteger(s);
            const std::int32_t compression = ReadStreamInteger(s);
            const auto lt = static_cast<TRasterPixelType>(layerType);
            // The grid must cover the layer exactly and agree with the pixel type.
            if (!inRange(g.TileWidth, 1, kMaxTileSide) || !inRange(g.TileHeight, 1, kMaxTileSide)
                || g.TilesAcross != (pw + g.TileWidth - 1) / g.TileWidth
                || g.TilesDown != (ph + g.TileHeight - 1) / g.TileHeight
                || g.RowBytes != RasterRowBytes(lt, g.TileWidth)
                || std::int64_t(g.TileBytes) != std::int64_t(g.RowBytes) * g.TileHeight || !inRange(compression, 0, 7))
                throw ERasterError(SCorrupt);
            // Each tile has 16 bytes in the table, an offset and a size. Testing this before the
            // layer is constructed keeps a small file from asking for a huge number of cells. The
            // product is taken in 64 bits, as tiles one pixel wide and high could number a million
            // by a million.
            const std::int64_t tiles = std::int64_t(g.TilesAcross) * g.TilesDown;
            if (tiles * 16 > streamSize - s.Position())
                throw ERasterError(SCorrupt);
            auto layer = std::make_unique<TRasterLayer>(raster, float(lw), float(lh), lt, scale,
                                                        entries > 0 ? &palette : nullptr, &g);
            layer->Compression = static_cast<TRasterTileCompression>(compression);
            for (auto& cell : layer->Cells) {
                const std::int64_t offset = ReadStreamInt64(s);
                const std::int64_t size = ReadStreamInt64(s);
                // An uncompressed tile needs its full TileBytes whatever size the table gives,
                // since DecodeRasterTile refuses anything shorter.
                const std::int64_t needed = compression == 0 ? std::int64_t(g.TileBytes) : size;
                // Offsets are absolute stream positions. The room left is found by subtraction,
                // after offset is known to be no greater than streamSize, so large values cannot
                // overflow a sum. With a stream of 1000 bytes, offset 900 and size 200 fail
                // because 200 is more than the 100 left.
                if (offset < start || size < 0 || offset > streamSize || needed > streamSize - offset)
                    throw ERasterError(SCorrupt);
                cell->FileOffset = offset;
                cell->FileSize = size;
            }
            layers.push_back(std::move(layer));
            ReportRasterLoadProgress(i + 1, count);
        }
        // A raster whose own type cannot be drawn needs a second layer that can be; without it
        // there would be nothing to display or export.
        if (type > kMaxDrawablePixelType && !layers.empty()
            && (layers.size() < 2 || layers[1]->PixelType > kMaxDrawablePixelType))
            throw ERasterError(SCorrupt);
    } catch (const ERasterError&) {
        // Errors raised by the checks above keep their specific message. The two handlers below
        // turn stream errors and failed allocations into the general corruption message, so the
        // caller sees one kind of exception for these.
        layers.clear();
        throw;
    } catch (const Exception&) {
        layers.clear();
        throw ERasterError(SCorrupt);
    } catch (const std::bad_alloc&) {
        layers.clear();
        throw ERasterError(SCorrupt);
    }
}

// Codes one loaded tile by its layer's compression code; cell.Data must be present, and
// WriteRaster holds a lock during the call. The result need not match the code's name: code 6 may
// produce a JPEG, which is why DecodeRasterTile looks at the signature of image-coded tiles.
QByteArray EncodeRasterTile(TRasterCell& cell)
{
    const TRasterLayer& layer = cell.Layer;
    const TRaster& raster = layer.Raster;
    const int quality = raster.TileQuality;
    const TRasterTileCompression code = layer.Compression;
    const auto* data = reinterpret_cast<const char*>(cell.Data.get());
    try {
        if (code == 0)
            return QByteArray(data, layer.TileBytes);
        if (code == 7) {
            // compressBound gives the worst case, so the output cannot run out of room. compress2
            // then replaces size with the length really used, and the array is cut to it.
            uLongf size = compressBound(uLong(layer.TileBytes));
            QByteArray out(qsizetype(size), Qt::Uninitialized);
            if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data),
                          uLong(layer.TileBytes), Z_DEFAULT_COMPRESSION)
                != Z_OK)
                throw ERasterError(STileSaveError);
            out.truncate(qsizetype(size));
            return out;
        }
        // Codes 4 and 5 are JPEG at every level. Code 6 turns to JPEG at level 0 when a quality of
        // 0 or more is set and the type has no alpha, which JPEG could not keep; otherwise it
        // stays PNG.
        const bool jpeg = code == 4 || code == 5
                          || (code == 6 && layer.Level == 0 && quality >= 0 && !RasterPixelHasAlpha(layer.PixelType));
        if (jpeg) {
            // The raster's quality is for its lossless-coded level 0 only; the JPEG codes keep
            // their fixed qualities.
            const int q = code == 6 ? std::clamp(quality, 1, 100) : layer.Level == 0 ? 75 : 25;
            // A JPEG covers just the pixels of an edge tile, not the unused area around them.
            // DecodeRasterTile therefore accepts images smaller than the tile and clears the rest.
            return JpegEncodeRaster(tileAsImage(cell, true), q, code == 4);
        }
        const TRasterImage img = tileAsImage(cell, false);
        switch (code) {
        case 1: return TiffEncode(img, COMPRESSION_CCITTFAX4);
        case 2: return TiffEncode(img, COMPRESSION_LZW);
        case 3: return GifEncode(img);
        default: return PngEncode(img, kTileDeflateLevel);
        }
    } catch (const ERasterError&) {
        // Encoder errors are replaced by the tile message. Exceptions of other types leave
        // unchanged.
        throw ERasterError(STileSaveError);
    }
}

// Fills cell.Data, which must already have room for TileBytes. There are four ways: raw copy,
// inflate, JPEG decoded directly into the tile, and any other image decoded separately and then
// copied or converted. A failure may leave the tile partly written.
void DecodeRasterTile(TRasterCell& cell, const QByteArray& coded)
{
    // Every path below leaves each byte of the tile written: pixels, or zero around them.
    TRasterLayer& layer = cell.Layer;
    std::uint8_t* data = cell.Data.get();
    const TRasterTileCompression code = layer.Compression;
    // It is a named object so that it lasts until the function returns; an unnamed temporary would
    // end on this line.
    const TRasterLoadProgressPause notTheLoad;
    if (code == 0) {
        // Extra bytes after the tile are ignored; too few are an error.
        if (coded.size() < layer.TileBytes)
            throw ERasterError(STileDamaged);
        std::memcpy(data, coded.constData(), std::size_t(layer.TileBytes));
        return;
    }
    if (code == 7) {
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
            throw ERasterError(STileDamaged);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.constData()));
        z.avail_in = uInt(coded.size());
        z.next_out = data;
        // The output limit is the tile itself, so a stream that holds more cannot write past it:
        // it stops without reaching Z_STREAM_END. One that ends early is caught by the byte count
        // instead.
        z.avail_out = uInt(layer.TileBytes);
        const int rc = inflate(&z, Z_FINISH);
        const uLong produced = z.total_out;
        inflateEnd(&z);
        // The stream must end exactly where the tile does.
        if (rc != Z_STREAM_END || produced != uLong(layer.TileBytes))
            throw ERasterError(STileDamaged);
        return;
    }
    // The last column and row of a fractional size carry pixels too.
    const int w = std::min(layer.TileWidth, int(std::ceil(cell.Width)));
    const int h = std::min(layer.TileHeight, int(std::ceil(cell.Height)));
    const bool greyLayer = layer.PixelType == 5 && IsGrayRamp(layer.Palette.value_or(TRasterPalette{}), 8);
    // The direct way is open where the tile's bytes are laid out as Qt's own format: type 9 as
    // BGR888, a grey ramp type 5 as Grayscale8. A JPEG in a layer of any other type takes the
    // general way below.
    if (DetectRasterImageKind(coded) == RasterFileKinds::rfkJpeg && (layer.PixelType == 9 || greyLayer)) {
        // Straight into the tile: no intermediate image.
        QImage q;
        try {
            q = JpegDecodeAs(coded, greyLayer ? QImage::Format_Grayscale8 : QImage::Format_BGR888, data, layer.RowBytes,
                             layer.TileWidth, layer.TileHeight);
        } catch (const Exception&) {
            throw ERasterError(STileDamaged);
        }
        // The image may be larger than the used part of the tile, but not smaller, or pixels would
        // be missing.
        if (q.width() < w || q.height() < h)
            throw ERasterError(STileDamaged);
        // What the image does not cover stays zero, as in a tile made any other way.
        const std::size_t written = std::size_t(q.width()) * (greyLayer ? 1 : 3);
        // With 88 pixels of 3 bytes in a row of 768, bytes 264 to 767 are cleared. The subtraction
        // relies on the image being no wider than the tile, the limit handed to the decoder above.
        for (int r = 0; r < q.height(); ++r)
            std::memset(data + std::size_t(layer.RowBytes) * r + written, 0, std::size_t(layer.RowBytes) - written);
        // Clears the whole rows below the image; when the image is as high as the tile the length
        // is zero.
        std::memset(data + std::size_t(layer.RowBytes) * std::size_t(q.height()), 0,
                    std::size_t(layer.TileBytes) - std::size_t(layer.RowBytes) * std::size_t(q.height()));
        return;
    }
    // The paths below write the pixels only.
    std::memset(data, 0, std::size_t(layer.TileBytes));
    TRasterImage img;
    try {
        const bool grey8 = layer.PixelType == 5 && IsGrayRamp(layer.Palette.value_or(TRasterPalette{}), 8);
        // A coded tile is never larger than its tile.
        img = DetectRasterImageKind(coded) == RasterFileKinds::rfkJpeg
                  ? JpegDecodeRaster(coded, grey8, layer.TileWidth, layer.TileHeight)
                  : DecodeRasterImage(coded, layer.TileWidth, layer.TileHeight);
    } catch (const ERasterError&) {
        throw ERasterError(STileDamaged);
    }
    // Tested before any row is copied, as the loops below read h rows and w pixels from the image.
    if (img.Width < w || img.Height < h)
        throw ERasterError(STileDamaged);
    if (sameLayout(img, layer)) {
        // The image's own palette is not used here: the indexes are copied and read through the
        // layer's palette.
        const std::size_t bytes = std::size_t(std::min<std::int64_t>(cell.UsedRowBytes, img.RowBytes));
        for (int r = 0; r < h; ++r)
            std::memcpy(data + std::size_t(layer.RowBytes) * r, img.Row(r), bytes);
        return;
    }
    // Rows go through ARGB one at a time. The buffer has the image's width, which may exceed w,
    // since a whole source row is expanded before its first w pixels are stored.
    std::vector<std::uint32_t> argb(std::size_t(img.Width));
    for (int r = 0; r < h; ++r) {
        RasterRowToArgb(img.PixelType, &img.Palette, img.Row(r), argb.data(), img.Width);
        ArgbToRasterRow(layer.PixelType, layer.PalettePtr(), argb.data(), data + std::size_t(layer.RowBytes) * r, w);
    }
}

// Image kinds go to exportRaster, and any other kind is written as the tiled format. That is done
// in two passes: first the headers with zeroed tile tables, then the tiles, each of which fills in
// its table entry. The stream must be able to seek.
void WriteRaster(TRaster& raster, TStream& s, TRasterFileKind kind, bool showProgress)
{
    if (kind >= RasterFileKinds::rfkBmp && kind <= RasterFileKinds::rfkGif) {
        exportRaster(raster, s, kind, showProgress);
        return;
    }
    if (raster.Empty())
        throw ERasterError(SRasterEmpty);
    const std::int64_t p0 = s.Position();
    // Drops whatever followed the start position, so that no old bytes remain behind a shorter
    // file and the final size is right.
    s.SetSize(p0);
    int total = 0;
    for (int i = 0; i < raster.LayerCount(); ++i)
        total += raster.Layer(i).TilesAcross * raster.Layer(i).TilesDown;
    TProgressScope progress(showProgress, total, SSavingAs.arg(RasterFileKindName(RasterFileKinds::rfkRst)));
    s.WriteBuffer(kRasterFileTag, 8);
    // Holds the place of the total size, which is not known until every tile is written. The
    // fields from here on must keep the order in which ReadRasterFileHeader reads them.
    WriteStreamInt64(s, 0);
    WriteStreamInteger(s, kRasterFileVersion);
    WriteStreamInteger(s, raster.Width());
    WriteStreamInteger(s, raster.Height());
    WriteStreamInteger(s, raster.PixelType());
    WriteStreamInteger(s, raster.DisplayPixelType());
    WriteStreamString(s, raster.Title);
    WriteStreamString(s, raster.Subject);
    WriteStreamString(s, raster.Author);
    WriteStreamString(s, raster.Copyright);
    WriteStreamInteger(s, raster.LayerCount());
    for (int i = 0; i < raster.LayerCount(); ++i) {
        TRasterLayer& layer = raster.Layer(i);
        WriteStreamSingle(s, layer.Width);
        WriteStreamSingle(s, layer.Height);
        WriteStreamInteger(s, layer.PixelWidth);
        WriteStreamInteger(s, layer.PixelHeight);
        WriteStreamInteger(s, layer.PixelType);
        WriteStreamInteger(s, layer.Scale);
        const std::uint32_t entries = layer.Palette ? layer.Palette->Count() : 0;
        WriteStreamInteger(s, std::int32_t(entries));
        // Without a palette both the count and the flags are zero, and the reader then builds the
        // layer with no palette.
        WriteStreamCardinal(s, entries > 0 ? layer.Palette->Flags : 0);
        for (std::uint32_t e = 0; e < entries; ++e)
            WriteStreamCardinal(s, layer.Palette->Entries[e]);
        WriteStreamInteger(s, layer.TileWidth);
        WriteStreamInteger(s, layer.TileHeight);
        WriteStreamInteger(s, layer.TilesAcross);
        WriteStreamInteger(s, layer.TilesDown);
        WriteStreamInteger(s, layer.RowBytes);
        WriteStreamInteger(s, layer.TileBytes);
        WriteStreamInteger(s, layer.Compression);
        // Remembered for the second pass, which returns here once the place and size of each coded
        // tile are known. The zeros reserve 16 bytes per tile.
        layer.TableOffset = s.Position();
        const std::vector<char> zeros(std::size_t(layer.TilesAcross) * std::size_t(layer.TilesDown) * 16, 0);
        s.WriteBuffer(zeros.data(), std::int64_t(zeros.size()));
    }
    for (int i = 0; i < raster.LayerCount(); ++i) {
        TRasterLayer& layer = raster.Layer(i);
        for (int row = 0; row < layer.TilesDown; ++row) {
            for (int column = 0; column < layer.TilesAcross; ++column) {
                TRasterCell& cell = layer.Cell(column, row);
                // Noted before Load, to tell tiles the cache already held from those brought in
                // for this save.
                const bool held = cell.Data != nullptr;
                cell.Load();
                // A failed tile has no pixels to store: the save fails rather than store a blank.
                if (cell.Data == nullptr)
                    throw ERasterError(SAccessError);
                QByteArray coded;
                {
                    // The lock covers the encoding alone and ends with this block, before the tile
                    // may be released.
                    TRasterCellLock lock(cell);
                    coded = EncodeRasterTile(cell);
                }
                // A tile brought in for the save goes again at once (it has a copy in the file or
                // the swap file), and its buffer serves the next one: the tiles the cache held
                // stay, and none of them is written out to make room.
                if (!held && cell.State != RasterCellStates::rcsLoadedChanged)
                    cell.Release();
                const std::int64_t m = s.Position();
                // Entries run row by row, the order in which the reader walks Cells. With 3 tiles
                // across, row 2 and column 1 is entry 7, 112 bytes into the table. The cast makes
                // the product 64-bit.
                s.SetPosition(layer.TableOffset + (std::int64_t(row) * layer.TilesAcross + column) * 16);
                WriteStreamInt64(s, m);
                WriteStreamInt64(s, coded.size());
                // Back to the end, where the tile data goes. Skipping this would write the tile
                // over the table.
                s.SetPosition(m);
                writeBytes(s, coded);
                progress.Step();
            }
        }
    }
    const std::int64_t end = s.Position();
    // The size field lies right behind the 8-byte tag. It gets the size of the whole stream,
    // counting anything before p0, and the reader compares it with the stream size it is given.
    // Writing it last marks the file as complete; afterwards the stream is left at its end.
    s.SetPosition(p0 + 8);
    WriteStreamInt64(s, s.Size());
    s.SetPosition(end);
}
