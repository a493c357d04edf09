// The raster engine: tiles, levels, loading from files and images, drawing into parallelograms.
#include "Rasters.h"

#include "Canvas.h"
#include "Classes.h"
#include "FileSave.h"
#include "GenUtils.h"
#include "Progress.h"
#include "RasterProgress.h"
#include "RasterFiles.h"
#include "ScopeCleanup.h"

#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <unistd.h>
#include <utility>

namespace {

const QString SSetWidth = QStringLiteral("Используйте метод CreateNew для задания ширины нового растра");
const QString SSetHeight = QStringLiteral("Используйте метод CreateNew для задания высоты нового растра");
const QString SInvalidDataFormat = QStringLiteral("Неверный формат данных");
const QString SAccessError = QStringLiteral("Ошибка доступа к данным растра");
const QString SBadNewSize = QStringLiteral("Неверный размер растра");
const QString SRasterEmpty = QStringLiteral("Растр пуст. Сохранение невозможно");
const QString SUnsupportedExtension = QStringLiteral("Неподдерживаемое расширение файла");
const QString SSaveInternalError = QStringLiteral("Внутренняя ошибка сохранения растра");
const QString SRasterTooLarge = QStringLiteral("Растр слишком велик");
const QString SReducedCellsError = QStringLiteral("Внутренняя ошибка при построении упрощенных ячеек растра");
const QString SPreparingSave = QStringLiteral("Подготовка к сохранению растра...");

// The limit for either side keeps the int arithmetic of the grid within range: 1000000 pixels give
// (1000000 + 1023) / 1024 = 977 tiles across, so a full-size level has at most 977 * 977 = 954529
// tiles. Byte totals can still pass 32 bits, which is why plannedTileBytes counts in 64.
constexpr int kMaxRasterSide = 1000000;

// A stream over a descriptor it owns (the hidden temporary file of a detached raster).
class TOwnedHandleStream : public THandleStream {
public:
    explicit TOwnedHandleStream(int handle) : THandleStream(handle) {}
    ~TOwnedHandleStream() override { ::close(handle_); }
};

int ceilInt(double v) { return static_cast<int>(std::ceil(v)); }

// The image of a tile for drawing: over the tile's bytes where Qt has the format and nothing
// changes colours, else converted to ARGB32; colour key and gamma go through lookup tables
// (on the palette for palette types).
QImage tileImage(TRasterLayer& layer, TRasterCell& cell, const TRasterDrawAttributes& attributes)
{
    // A reduced level may have a fractional size, and its partly covered last pixel still has to
    // be in the image, so the width is rounded up: 749.5 becomes 750. The lower bound of 1 keeps a
    // sliver of a tile drawable.
    const int w = std::max(1, ceilInt(cell.Width));
    const int h = std::max(1, ceilInt(cell.Height));
    // A gamma that is not finite, is zero or negative, or equals 1 to within rounding counts as no
    // gamma, so the tile can keep its own pixel format.
    const bool gamma =
        std::isfinite(attributes.Gamma) && attributes.Gamma > 0 && std::abs(attributes.Gamma - 1) > 1e-12;
    std::uint8_t table[256];
    // The table is filled once per tile, so a pixel costs three lookups instead of three calls of
    // pow. With a gamma of 2 the value 128 becomes 255 * (128 / 255)^2 = 64.25, stored as 64.
    if (gamma)
        for (int i = 0; i < 256; ++i)
            table[i] = static_cast<std::uint8_t>(std::lround(255 * std::pow(i / 255.0, attributes.Gamma)));
    std::uint32_t key = 0;
    // The transparent colour has red in its low byte, while the pixels compared with it have blue
    // there, so the outer bytes change places: 0x112233 becomes 0x332211.
    if (attributes.TransparentColor) {
        const std::uint32_t c = *attributes.TransparentColor;
        key = (c & 0xFF) << 16 | (c & 0xFF00) | ((c >> 16) & 0xFF);
    }
    // The key is compared before the gamma is applied, so it matches the colour as stored and not
    // as corrected. Alpha is left out of the comparison, and a match gives 0, a fully transparent
    // pixel. Gamma changes the three colour bytes and keeps alpha.
    auto adjust = [&](std::uint32_t c) {
        if (attributes.TransparentColor && (c & 0xFFFFFF) == key)
            return 0u;
        if (gamma)
            c = (c & 0xFF000000u) | std::uint32_t(table[(c >> 16) & 0xFF]) << 16
                | std::uint32_t(table[(c >> 8) & 0xFF]) << 8 | table[c & 0xFF];
        return c;
    };
    const bool changes = gamma || attributes.TransparentColor.has_value();
    const TRasterPixelType t = layer.PixelType;
    const uchar* bits = cell.Data.get();
    // Palette types keep their indices as they are; colour key and gamma change at most 256 table
    // entries instead of the pixels. Indices beyond the palette, or a layer without one, show
    // opaque black, so the table has its full 2 or 256 entries whatever the palette holds.
    if (t == 0 || t == 3 || t == 2 || t == 5) {
        QImage img(bits, w, h, layer.RowBytes, t <= 3 && t != 2 ? QImage::Format_Mono : QImage::Format_Indexed8);
        QList<QRgb> colors;
        const int n = t == 2 || t == 5 ? 256 : 2;
        for (int i = 0; i < n; ++i) {
            const std::uint32_t e =
                layer.Palette && i < int(layer.Palette->Count()) ? layer.Palette->Entries[std::size_t(i)] : 0xFF000000u;
            colors.push_back(changes ? adjust(e) : e);
        }
        img.setColorTable(colors);
        return img;
    }
    // These images refer to the tile's own bytes and copy nothing, so the buffer must stay in
    // place while the image is in use. drawLayer ensures this by holding a lock on the cell until
    // the tile is painted.
    if (!changes) {
        switch (t) {
        case 7: return QImage(bits, w, h, layer.RowBytes, QImage::Format_RGB555);
        case 8: return QImage(bits, w, h, layer.RowBytes, QImage::Format_RGB16);
        case 9: return QImage(bits, w, h, layer.RowBytes, QImage::Format_BGR888);
        case 10: return QImage(bits, w, h, layer.RowBytes, QImage::Format_RGB32);
        case 11: return QImage(bits, w, h, layer.RowBytes, QImage::Format_ARGB32);
        default: break;
        }
    }
    // Types without a Qt format of their own, and direct colours that a key or gamma changes, are
    // converted row by row into an image that owns its pixels. The tile's bytes are not touched,
    // so the next drawing may use other attributes.
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(img.scanLine(y));
        RasterRowToArgb(t, layer.PalettePtr(), bits + std::size_t(layer.RowBytes) * y, row, w);
        if (changes)
            for (int x = 0; x < w; ++x)
                row[x] = adjust(row[x]);
    }
    return img;
}

// Reduced-level type of the level above a type.
TRasterPixelType reducedType(TRasterPixelType t)
{
    // Averaging makes colours that the finer palette may lack, so types move towards richer ones
    // until they repeat: 0 becomes 1 and then 7, 3 becomes 4 and then 5, while 5, 7 and 11 stay as
    // they are. The check below must come before the lookup, as the table has 12 entries.
    static constexpr TRasterPixelType map[12] = {1, 7, 7, 4, 5, 5, 11, 7, 7, 7, 7, 11};
    if (t > kMaxDrawablePixelType)
        throw ERasterError(SInvalidDataFormat);
    return map[t];
}

// The sums of a reduced pixel: alpha-weighted colour, alpha and the count of finer pixels.
struct TReducedSum {
    // 32 bits are enough for the reductions that planLevels makes: a 4 x 4 block of opaque white
    // adds up to 16 * 255 * 255 = 1040400 in a colour. Weighting the colours by alpha is what lets
    // reducedPixel divide them by the alpha sum.
    std::uint32_t r, g, b, a, n;
};

// Adds the finer pixels [c, end) to the sums from *sum on, f finer pixels to a sum; phase is
// how many of the first sum's pixels came before c.
void addReducedPixels(const std::uint32_t* c, const std::uint32_t* const end, TReducedSum* sum, int phase, int f)
{
    for (; c != end; ++c) {
        const std::uint32_t a = *c >> 24;
        sum->r += ((*c >> 16) & 0xFF) * a;
        sum->g += ((*c >> 8) & 0xFF) * a;
        sum->b += (*c & 0xFF) * a;
        sum->a += a;
        sum->n += 1;
        // A sum is left as soon as its block is full. With f = 4 and phase = 3 the first pixel
        // completes a sum begun by the tile to the left, and the next pixel opens the following
        // one. A last block that stays partial keeps a smaller n, so its mean is still right.
        if (++phase == f) {
            phase = 0;
            ++sum;
        }
    }
}

// The same for opaque B, G, R pixels (24-bit rows) two to a sum, from a sum's first pixel on:
// nearly every pixel of a photo's first reduction, read without a colour conversion.
void addReducedBgrPairs(const std::uint8_t* p, int count, TReducedSum* sum)
{
    // Opaque pixels weigh 255 each, so the result is the same as from addReducedPixels with f = 2
    // and phase 0. Five pixels give two pairs and one single pixel, which is added below with n =
    // 1. The caller has to start at an even column, or the pairs would straddle two sums.
    for (; count >= 2; count -= 2, p += 6, ++sum) {
        sum->r += (std::uint32_t(p[2]) + p[5]) * 255;
        sum->g += (std::uint32_t(p[1]) + p[4]) * 255;
        sum->b += (std::uint32_t(p[0]) + p[3]) * 255;
        sum->a += 2 * 255;
        sum->n += 2;
    }
    if (count == 1) {
        sum->r += std::uint32_t(p[2]) * 255;
        sum->g += std::uint32_t(p[1]) * 255;
        sum->b += std::uint32_t(p[0]) * 255;
        sum->a += 255;
        sum->n += 1;
    }
}

// The mean of n opaque pixels, n known when compiled: its divisions become multiplications.
template <std::uint32_t N>
std::uint32_t opaqueMean(const TReducedSum& s)
{
    // The divisor is the alpha sum of N opaque pixels, and adding half of it rounds to the nearest
    // value. It is valid just for blocks whose alpha sum is exactly N * 255, which reducedPixel
    // checks first.
    constexpr std::uint32_t a = N * 255;
    return 0xFF000000u | ((s.r + a / 2) / a) << 16 | ((s.g + a / 2) / a) << 8 | ((s.b + a / 2) / a);
}

std::uint32_t reducedPixel(const TReducedSum& s)
{
    // Whole opaque blocks of 2 x 2 or 4 x 4 finer pixels, the common case, without a division.
    if (s.n == 4 && s.a == 4 * 255)
        return opaqueMean<4>(s);
    if (s.n == 16 && s.a == 16 * 255)
        return opaqueMean<16>(s);
    // An empty sum has no count and a fully transparent block has no alpha to divide by; both give
    // a transparent pixel.
    if (s.n == 0 || s.a == 0)
        return 0;
    // Alpha is averaged over the pixel count, the colours over the alpha sum. Two opaque reds and
    // two transparent pixels have r = 130050, a = 510 and n = 4: alpha becomes (510 + 2) / 4 = 128
    // and red (130050 + 255) / 510 = 255, so the red fades at the edge without darkening.
    const std::uint32_t a = (s.a + s.n / 2) / s.n;
    return a << 24 | ((s.r + s.a / 2) / s.a) << 16 | ((s.g + s.a / 2) / s.a) << 8 | ((s.b + s.a / 2) / s.a);
}

} // namespace

// The code depends on the pixel type and, for types 5 and 7 to 10, on the level too: reduced
// levels take 4 or 5 whatever the quality, while level 0 takes them when tileQuality is zero or
// more and 6 otherwise. A negative quality thus affects level 0 alone.
TRasterTileCompression ChooseTileCompression(TRasterPixelType type, int level, int tileQuality)
{
    switch (type) {
    case 0:
    case 3: return 1;
    case 1:
    case 4: return 2;
    case 2: return 3;
    case 5: return level > 0 || tileQuality >= 0 ? 4 : 6;
    case 6:
    case 11:
        // JPEG would lose the alpha channel.
        return 6;
    case 7:
    case 8:
    case 9:
    case 10: return level > 0 || tileQuality >= 0 ? 5 : 6;
    default: return 7;
    }
}

// --- TRasterCell -------------------------------------------------------------------------------

TRasterCell::TRasterCell(TRasterLayer& layer, int column, int row) : Layer(layer), Column(column), Row(row)
{
    Left = column * layer.TileWidth;
    Top = row * layer.TileHeight;
    // The last column and row take what is left of the layer, which may be fractional. A raster
    // 3001 pixels wide has a first reduced level of 1500.5; with two tiles of 751 the second one
    // is 749.5 wide. The layer's grid must be set before its cells are made, since these lines
    // read it.
    Width = column == layer.TilesAcross - 1 ? layer.Width - float(Left) : float(layer.TileWidth);
    Height = row == layer.TilesDown - 1 ? layer.Height - float(Top) : float(layer.TileHeight);
    // Every byte of the last, partly covered pixel of a fractional width is used: the share of
    // RowBytes that Width / TileWidth gives would cut that pixel's later bytes off.
    const std::int64_t used = RasterRowBytesUnpadded(layer.PixelType, std::max(1, ceilInt(Width)));
    UsedRowBytes = int(std::clamp<std::int64_t>(used, 0, layer.RowBytes));
}

// The buffer goes back through the manager that handed it out, so the manager has to outlive the
// layers or be null by now. TRaster's destructor clears its layers before it leaves the manager
// for this reason.
TRasterCell::~TRasterCell()
{
    if (Data != nullptr && Layer.Raster.manager_ != nullptr)
        Layer.Raster.manager_->ReleaseBuffer(*this);
}

void TRasterCell::Load()
{
    using namespace RasterCellStates;
    // The Load that fails throws; later ones return here quietly with no pixels. Callers therefore
    // have to test Data after a successful return, and a damaged tile is not decoded again at each
    // repaint.
    if (State == rcsFailed)
        return;
    TRasterManager* manager = Layer.Raster.manager_;
    if (manager == nullptr)
        throw ERasterError(SAccessError);
    // The lock comes before the buffer is asked for and lasts until the tile is filled. Producing
    // a reduced tile loads finer tiles through the same cache, and this one has to keep its buffer
    // meanwhile.
    TRasterCellLock lock(*this);
    manager->Acquire(*this);
    if (State == rcsNotLoaded) {
        // The guard covers produce alone. An exception from Acquire above does not mark the tile
        // as failed, so a later Load can try again, whereas a tile whose content could not be made
        // is marked for good and gives its buffer back.
        const auto fail = OnScopeFailure([&] {
            State = rcsFailed;
            manager->ReleaseBuffer(*this);
        });
        produce();
    } else if (State == rcsSwapped) {
        const int fd = Layer.SwapHandle;
        std::int64_t done = 0;
        // One pread may return fewer bytes than asked for, so the loop goes on until the tile is
        // complete. A missing swap file skips the loop and ends in the same error as a short read.
        while (fd >= 0 && done < Layer.TileBytes) {
            const ssize_t n = ::pread(fd, Data.get() + done, std::size_t(Layer.TileBytes - done), SwapOffset + done);
            if (n <= 0)
                break;
            done += n;
        }
        // State stays rcsSwapped here, unlike after a failed produce: the swap file still holds
        // the tile's place, and the next Load reads it again.
        if (done != Layer.TileBytes) {
            manager->ReleaseBuffer(*this);
            throw ERasterError(SAccessError);
        }
        // Memory and swap file now agree, so Release can drop the buffer without writing. Code
        // that edits the pixels must set rcsLoadedChanged, as PutRow does, or the edit would be
        // lost with the buffer.
        State = rcsLoadedSwapped;
    }
}

void TRasterCell::writeSwap()
{
    const int fd = Layer.SwapFile();
    if (fd < 0)
        throw ERasterError(SRasterSwapWriteError);
    // A tile keeps its place in the swap file once it has one, and later writes go over it. A new
    // tile goes to the end: tiles of a layer share one TileBytes, so with 1000 bytes a tile the
    // third one swapped starts at 2000.
    const bool placed = SwapOffset >= 0;
    const std::int64_t offset = placed ? SwapOffset : Layer.SwapSize;
    std::int64_t done = 0;
    while (done < Layer.TileBytes) {
        const ssize_t n = ::pwrite(fd, Data.get() + done, std::size_t(Layer.TileBytes - done), offset + done);
        if (n <= 0)
            throw ERasterError(SRasterSwapWriteError);
        done += n;
    }
    if (Layer.Raster.manager_ != nullptr)
        Layer.Raster.manager_->AddSwapWritten(Layer.TileBytes);
    // The place is recorded after the whole tile is written. A failed write leaves SwapOffset and
    // SwapSize as they were, and the next attempt starts at the same offset. The manager's swap
    // total grows with new places and not with rewrites.
    if (!placed) {
        SwapOffset = offset;
        Layer.SwapSize += Layer.TileBytes;
        if (Layer.Raster.manager_ != nullptr)
            Layer.Raster.manager_->AddSwapped(Layer.TileBytes);
    }
    State = RasterCellStates::rcsLoadedSwapped;
}

// Gives up the tile's memory and returns false when the pixels had to be kept because the swap
// write failed. LockCount is not looked at here, so choosing a tile that nobody is using is up to
// the caller.
bool TRasterCell::Release() noexcept
{
    using namespace RasterCellStates;
    if (Data == nullptr)
        return true;
    TRasterManager* manager = Layer.Raster.manager_;
    if (State != rcsFailed && State != rcsNotLoaded) {
        if (State == rcsLoadedChanged) {
            try {
                writeSwap();
            } catch (...) {
                // Keeping the tile beats losing the only copy of its pixels.
                return false;
            }
        }
        // A clean tile can be produced again from the raster's stream, so it goes back to not
        // loaded. A changed tile has just become rcsLoadedSwapped in writeSwap and, like one read
        // back earlier, will next be read from the swap file.
        State = State == rcsLoadedClean ? rcsNotLoaded : rcsSwapped;
    }
    if (manager != nullptr)
        manager->ReleaseBuffer(*this);
    else
        Data.reset();
    return true;
}

void TRasterCell::produce()
{
    using namespace RasterCellStates;
    TRaster& raster = Layer.Raster;
    // Changed is the state for tiles that exist nowhere else; Release then writes them to the swap
    // file before dropping them. The stream branch below replaces it with clean at its end.
    State = rcsLoadedChanged;
    if (raster.stream_ != nullptr) {
        // The decoder writes every byte of the tile: zeroing it first would write it twice.
        TStream& s = *raster.stream_;
        const std::int64_t size = Layer.Compression == 0 ? std::int64_t(Layer.TileBytes) : FileSize;
        // The size is checked against what remains of the stream before the buffer for the coded
        // bytes is allocated, so an oversized value fails here and does not ask for the memory
        // first. Subtracting the offset also avoids a sum that could overflow.
        if (size > s.Size() - FileOffset)
            throw ERasterError(SAccessError);
        QByteArray coded(qsizetype(size), Qt::Uninitialized);
        s.SetPosition(FileOffset);
        s.ReadBuffer(coded.data(), size);
        DecodeRasterTile(*this, coded);
        // The stream stays the source of this tile, so nothing has to be written when its buffer
        // is dropped. This holds for reduced levels too: with a stream each level is read from it
        // and not computed.
        State = rcsLoadedClean;
        return;
    }
    // Other tiles may be filled in part: the image can end before the tile does, and a damaged
    // finer tile leaves a gap. Whatever is not written below stays zero, and a blank raster's
    // level 0 needs nothing more.
    std::memset(Data.get(), 0, std::size_t(Layer.TileBytes));
    if (Layer.Level == 0) {
        if (raster.blank_)
            return;
        if (raster.sourceImage_ == nullptr)
            throw ERasterError(SAccessError);
        const TRasterImage& img = *raster.sourceImage_;
        // The byte offset is exact when a tile column starts on a whole byte, which the alignment
        // step of ComputeGrid is there for. A tile at Left = 752 with 24-bit pixels starts at byte
        // 2256 of the image row.
        const std::int64_t offset = std::int64_t(Left) * RasterPixelBits(Layer.PixelType) / 8;
        const int rows = std::min(ceilInt(Height), img.Height - Top);
        const std::int64_t bytes = std::min<std::int64_t>(UsedRowBytes, img.RowBytes - offset);
        for (int r = 0; r < rows && bytes > 0; ++r)
            std::memcpy(Data.get() + std::size_t(Layer.RowBytes) * r, img.Row(Top + r) + offset, std::size_t(bytes));
        // Each full-size tile is taken from the image once, since it is swapped and not made again
        // afterwards. When the count reaches zero the whole image is let go, and the tiles are the
        // remaining copy of the pixels.
        if (--raster.pendingSourceTiles_ <= 0)
            raster.sourceImage_.reset();
        return;
    }
    produceReduced();
}

// Our own box filter: every pixel of this tile averages the block of finer pixels it covers
// (alpha-weighted, so transparent pixels lend no colour), over the finer tiles that block
// touches. The display level of a data raster comes from its data level the same way (factor 1).
void TRasterCell::produceReduced()
{
    TRaster& raster = Layer.Raster;
    TRasterLayer& finer = *raster.layers_.at(std::size_t(Layer.Level - 1));
    // The factor between the two levels comes from their scales: 8 over 4 gives 2, and the display
    // level of a data raster has the same scale as its data level and gives 1.
    const int f = std::max(1, Layer.Scale / std::max(1, finer.Scale));
    const int w = std::max(1, ceilInt(Width)), h = std::max(1, ceilInt(Height));
    // The covered area in finer pixels, with the end excluded and cut to the finer level. With f =
    // 2 a tile at Left = 512 and 512 wide covers columns 1024 to 2048. A tile that covers nothing
    // stays zero.
    const std::int64_t fx0 = std::int64_t(Left) * f, fy0 = std::int64_t(Top) * f;
    const std::int64_t fx1 = std::min<std::int64_t>((std::int64_t(Left) + w) * f, finer.PixelWidth);
    const std::int64_t fy1 = std::min<std::int64_t>((std::int64_t(Top) + h) * f, finer.PixelHeight);
    if (fx0 >= fx1 || fy0 >= fy1)
        return;
    std::vector<TReducedSum> sums(std::size_t(w) * h, TReducedSum{0, 0, 0, 0, 0});
    std::vector<std::uint32_t> row(std::size_t(finer.TileWidth));
    // First and last finer tiles, both included; subtracting 1 keeps an area that ends on a tile
    // border from pulling in the next tile. Columns 1024 to 2048 over tiles 1000 wide give c0 = 1
    // and c1 = 2.
    const int c0 = int(fx0 / finer.TileWidth), c1 = std::min(finer.TilesAcross - 1, int((fx1 - 1) / finer.TileWidth));
    const int r0 = int(fy0 / finer.TileHeight), r1 = std::min(finer.TilesDown - 1, int((fy1 - 1) / finer.TileHeight));
    for (int tr = r0; tr <= r1; ++tr) {
        for (int tc = c0; tc <= c1; ++tc) {
            TRasterCell& tile = finer.Cell(tc, tr);
            try {
                // The finer tile may itself be reduced and not made yet, in which case its Load
                // comes back to this method one level down. The recursion ends at level 0 or at a
                // tile that is already held.
                tile.Load();
            } catch (const ERasterCacheError&) {
                throw; // no room is no damage: the operation fails
            } catch (const ERasterError&) {
                // A damaged finer tile leaves its part of this one empty.
                continue;
            }
            // A tile that failed earlier returns from Load without an exception and without
            // pixels; it is skipped like one that fails now.
            if (tile.Data == nullptr)
                continue;
            TRasterCellLock lock(tile);
            // The part of the tile inside the wanted area, in coordinates of the finer level.
            // Neighbouring tiles contribute to the same sums, so the sums are turned into pixels
            // after the last tile.
            const std::int64_t ax = std::max<std::int64_t>(fx0, tile.Left);
            const std::int64_t bx = std::min<std::int64_t>(fx1, tile.Left + std::int64_t(ceilInt(tile.Width)));
            const std::int64_t ay = std::max<std::int64_t>(fy0, tile.Top);
            const std::int64_t by = std::min<std::int64_t>(fy1, tile.Top + std::int64_t(ceilInt(tile.Height)));
            const int tileW = std::min(finer.TileWidth, ceilInt(tile.Width));
            for (std::int64_t fy = ay; fy < by; ++fy) {
                // The whole tile row is converted, and then the wanted part is picked by its
                // distance from the tile's left edge. Converting from the start of the row avoids
                // starting inside a byte with packed pixels.
                RasterRowToArgb(finer.PixelType, finer.PalettePtr(),
                                tile.Data.get() + std::size_t(finer.RowBytes) * std::size_t(fy - tile.Top), row.data(),
                                tileW);
                // A block split between two tiles continues in the same sum. With f = 2, Left = 0
                // and a finer tile that starts at column 1001, the sum index is 500 and the phase
                // 1, so the first pixel completes the block begun by the tile before it.
                addReducedPixels(row.data() + (ax - tile.Left), row.data() + (bx - tile.Left),
                                 sums.data() + std::size_t(fy / f - Top) * w + std::size_t(ax / f - Left), int(ax % f),
                                 f);
            }
        }
    }
    std::vector<std::uint32_t> out(static_cast<std::size_t>(w));
    for (int y = 0; y < h && y < Layer.TileHeight; ++y) {
        for (int x = 0; x < w; ++x)
            out[std::size_t(x)] = reducedPixel(sums[std::size_t(y) * w + x]);
        ArgbToRasterRow(Layer.PixelType, Layer.PalettePtr(), out.data(), Data.get() + std::size_t(Layer.RowBytes) * y,
                        std::min(w, Layer.TileWidth));
    }
}

// --- TRasterLayer ------------------------------------------------------------------------------

TRasterLayer::TGrid TRasterLayer::ComputeGrid(int pixelWidth, int pixelHeight, TRasterPixelType type)
{
    TGrid g;
    // Tiles are at most 1024 pixels a side, and the size is then shared evenly to avoid a narrow
    // last tile. A width of 3000 gives (3000 + 1023) / 1024 = 3 tiles of (3000 + 2) / 3 = 1000,
    // not two of 1024 and one of 952.
    g.TilesAcross = (pixelWidth + 1023) / 1024;
    g.TilesDown = (pixelHeight + 1023) / 1024;
    g.TileWidth = (pixelWidth + g.TilesAcross - 1) / g.TilesAcross;
    g.TileHeight = (pixelHeight + g.TilesDown - 1) / g.TilesDown;
    const int a = RasterPixelAlignment(type);
    // Tile widths are rounded up to the type's alignment so that columns start at usable byte
    // positions. With an alignment of 32 the width 1000 becomes 1024, and the number of tiles is
    // worked out again from the new width.
    if (a > 1) {
        g.TileWidth = a * ((g.TileWidth + a - 1) / a);
        g.TilesAcross = (pixelWidth + g.TileWidth - 1) / g.TileWidth;
    }
    g.RowBytes = int(RasterRowBytes(type, g.TileWidth));
    g.TileBytes = g.TileHeight * g.RowBytes;
    return g;
}

TRasterLayer::TRasterLayer(TRaster& raster, float width, float height, TRasterPixelType type, int scale,
                           const TRasterPalette* palette, const TGrid* storedGrid)
    : Raster(raster), Scale(scale), Level(raster.LayerCount()), PixelType(type), Width(width), Height(height)
{
    // Type and size are checked before the grid is used, since the cells are allocated from it.
    // Level was taken from the number of layers so far, so a layer must be built before it is
    // added to the raster for Level to be its index.
    if (type > kMaxRasterPixelType)
        throw ERasterError(SInvalidDataFormat);
    PixelWidth = ceilInt(width);
    PixelHeight = ceilInt(height);
    if (PixelWidth < 1 || PixelHeight < 1 || PixelWidth > kMaxRasterSide || PixelHeight > kMaxRasterSide)
        throw ERasterError(SInvalidDataFormat);
    // A grid handed in is used as it stands and replaces the computed one, so that stored tiles
    // keep the layout they were written with.
    const TGrid g = storedGrid != nullptr ? *storedGrid : ComputeGrid(PixelWidth, PixelHeight, type);
    TileWidth = g.TileWidth;
    TileHeight = g.TileHeight;
    TilesAcross = g.TilesAcross;
    TilesDown = g.TilesDown;
    RowBytes = g.RowBytes;
    TileBytes = g.TileBytes;
    const int entries = RasterPaletteEntries(type);
    // A palette that is missing, empty or longer than the type can index is replaced by the
    // default one for the type. Types without a palette leave Palette unset, which tileImage tests
    // for.
    if (entries > 0) {
        if (palette != nullptr && palette->Count() > 0 && palette->Count() <= std::uint32_t(entries))
            Palette = *palette;
        else
            Palette = DefaultRasterPalette(type);
    }
    Compression = ChooseTileCompression(type, Level, raster.TileQuality);
    // Cells are made row by row from the left, and last of all, because their constructor reads
    // the tile size, tile counts and row bytes set above.
    Cells.reserve(std::size_t(TilesAcross) * std::size_t(TilesDown));
    for (int r = 0; r < TilesDown; ++r)
        for (int c = 0; c < TilesAcross; ++c)
            Cells.push_back(std::make_unique<TRasterCell>(*this, c, r));
    if (raster.manager_ != nullptr)
        raster.manager_->AddTilesMade(std::int64_t(Cells.size()));
}

TRasterLayer::~TRasterLayer()
{
    // The cells go first, while the layer and the manager they give their buffers back through are
    // still whole. The swap file is closed next, and SwapSize then takes off the manager's total
    // exactly what writeSwap added place by place.
    Cells.clear();
    if (SwapHandle >= 0)
        ::close(SwapHandle);
    if (Raster.manager_ != nullptr)
        Raster.manager_->RemoveSwapped(SwapSize);
}

// The swap file is made when the first tile has to be written, so a layer whose tiles stay in
// memory or clean has none. A negative result means that it could not be created; writeSwap turns
// this into an error, and the next call tries again.
int TRasterLayer::SwapFile()
{
    if (SwapHandle < 0) {
        if (Raster.manager_ != nullptr)
            Raster.manager_->SwapSpace(); // notes a swap folder in memory before it fills
        SwapHandle = CreateTempFile(QStringLiteral("Rst"), QStringLiteral(".Rss"));
    }
    return SwapHandle;
}

// --- TRaster -----------------------------------------------------------------------------------

TRaster::TRaster(TRasterManager* manager) : manager_(manager != nullptr ? manager : &RasterManager())
{
    manager_->addRaster(this);
}

TRaster::~TRaster()
{
    // Clearing comes before leaving the manager because the tiles return their buffers through it
    // and the layers take their swap bytes off its total.
    Clear();
    if (manager_ != nullptr)
        manager_->removeRaster(this);
}

void TRaster::SetWidth(int) { throw Exception(SSetWidth); }
void TRaster::SetHeight(int) { throw Exception(SSetHeight); }

// Drops tiles, source image and stream but leaves the size, type and file name members alone;
// callers set these themselves. Layers go before the stream they read from, and the
// source-released callback runs last, when the raster no longer refers to the stream.
void TRaster::Clear()
{
    layers_.clear();
    sourceImage_.reset();
    blank_ = false;
    pendingSourceTiles_ = 0;
    if (stream_ != nullptr) {
        ownedStream_.reset();
        stream_ = nullptr;
        streamIsTemporary_ = false;
        sourceReleased();
    }
}

void TRaster::CreateNew(int width, int height, TRasterPixelType type, const TRasterPalette* palette,
                        TRasterPixelType displayType)
{
    Clear();
    if (width < 1 || height < 1 || width > kMaxRasterSide || height > kMaxRasterSide)
        throw ERasterError(SBadNewSize);
    // A data type that cannot be drawn is accepted when a drawable type is given for its display
    // level. planLevels puts that level second, and displayPixelType_ stays 0 for rasters that are
    // drawable themselves.
    if (type > kMaxRasterPixelType || (type > kMaxDrawablePixelType && displayType > kMaxDrawablePixelType))
        throw ERasterError(SInvalidDataFormat);
    // A size whose layers cannot be built leaves an empty raster.
    const auto empty = OnScopeFailure([this] {
        Clear();
        width_ = height_ = 0;
    });
    width_ = width;
    height_ = height;
    pixelType_ = type;
    displayPixelType_ = type > kMaxDrawablePixelType ? displayType : 0;
    blank_ = true;
    buildLayers(palette);
    // buildLayers has counted the level-0 tiles as waiting for a source image, but a blank raster
    // has none, and its tiles are simply zero. The count must be cleared or BuildAllLayers would
    // take it for pending work.
    pendingSourceTiles_ = 0;
}

void TRaster::sourceReleased()
{
    if (OnSourceReleased)
        OnSourceReleased(*this);
}

// Returns the finest level that can be drawn: the second one for data rasters, otherwise the
// first. An empty raster throws from at(0), so callers test for it first.
TRasterLayer& TRaster::DisplayLayer()
{
    if (pixelType_ > kMaxDrawablePixelType && layers_.size() > 1)
        return *layers_[1];
    return *layers_.at(0);
}

std::vector<TRaster::TLevelPlan> TRaster::planLevels() const
{
    std::vector<TLevelPlan> plan{{float(width_), float(height_), pixelType_, 1}};
    if (pixelType_ > kMaxDrawablePixelType) {
        if (displayPixelType_ > kMaxDrawablePixelType)
            throw ERasterError(SInvalidDataFormat);
        plan.push_back({float(width_), float(height_), displayPixelType_, 1});
    }
    // Levels are added until both sides are at most 128. A 3000 x 2000 raster of type 9 gets
    // widths 3000, 1500, 750, 375, 187.5 and 93.75, the last with a scale of 32. Sizes stay
    // fractional, so rounding errors do not pile up from level to level.
    while (plan.back().Width > 128 || plan.back().Height > 128) {
        const TLevelPlan last = plan.back();
        // The one-bit types shrink by 4 and the others by 2. A one-bit raster 3000 wide is
        // followed by a level of 750 and then one of 375, since its reduced type is no longer
        // one-bit.
        const int f = last.PixelType == 0 || last.PixelType == 3 ? 4 : 2;
        plan.push_back({last.Width / f, last.Height / f, reducedType(last.PixelType), last.Scale * f});
    }
    return plan;
}

std::int64_t TRaster::plannedTileBytes() const
{
    // The size is checked here because this runs before any layer exists, when width_ and height_
    // are still just what the image declares.
    if (width_ < 1 || height_ < 1 || width_ > kMaxRasterSide || height_ > kMaxRasterSide
        || pixelType_ > kMaxRasterPixelType)
        throw ERasterError(SInvalidDataFormat);
    std::int64_t bytes = 0;
    for (const TLevelPlan& level : planLevels()) {
        const TRasterLayer::TGrid g = TRasterLayer::ComputeGrid(std::max(1, ceilInt(level.Width)),
                                                                std::max(1, ceilInt(level.Height)), level.PixelType);
        // The product is taken in 64 bits, as a large raster needs more than an int can hold.
        // Whole tiles are counted, padding at the right and bottom included, since that is what
        // the cache and swap file store.
        bytes += std::int64_t(g.TileBytes) * g.TilesAcross * g.TilesDown;
    }
    return bytes;
}

void TRaster::buildLayers(const TRasterPalette* palette)
{
    // The old layers have to go first because a new layer takes its level number from the current
    // layer count.
    layers_.clear();
    bool first = true;
    for (const TLevelPlan& level : planLevels()) {
        // The given palette belongs to level 0. Reduced levels, and the display level of a data
        // raster, have types of their own and get the default palette where they need one.
        layers_.push_back(std::make_unique<TRasterLayer>(*this, level.Width, level.Height, level.PixelType, level.Scale,
                                                         first ? palette : nullptr));
        first = false;
    }
    // The count is added to and not set, so callers start from zero after Clear. Those whose tiles
    // do not come from sourceImage_ put it back to zero afterwards.
    pendingSourceTiles_ += layers_[0]->TilesAcross * layers_[0]->TilesDown;
}

void TRaster::setupFromImage(TRasterImage image)
{
    width_ = image.Width;
    height_ = image.Height;
    pixelType_ = image.PixelType;
    // The palette is copied before the image is moved away, because buildLayers needs it after the
    // move.
    const TRasterPalette palette = image.Palette;
    sourceImage_ = std::make_shared<const TRasterImage>(std::move(image));
    buildLayers(RasterPaletteEntries(pixelType_) > 0 ? &palette : nullptr);
}

// Decoded rows go straight into the level-0 tiles: a small batch of rows (kept in the processor's
// cache) is copied into the locked tiles of its tile row, which are let go to the cache once the
// row is full and pass through it like edited tiles (swapped out when it is full). Rows that come
// out of order go into their tile row directly, which stays locked until a row of another one
// comes; a tile row left earlier is taken back from the cache (or the swap file). A load holds
// one tile row band, the tile rows of the reduced levels being made (a third of it together) and
// the cache, whatever the image's height.
class TRasterTileSink final : public TRasterRowSink {
public:
    explicit TRasterTileSink(TRaster& raster) : raster_(raster) {}
    ~TRasterTileSink() override
    {
        // A load that fails halfway still holds locks. In readFromStream the sink is destroyed
        // before the catch blocks call Clear, so the locked cells still exist here and are
        // unlocked before they are deleted.
        unlockRow();
        for (TReducer& reducer : reducers_)
            unlockReduced(reducer);
    }
    TRasterTileSink(const TRasterTileSink&) = delete;
    TRasterTileSink& operator=(const TRasterTileSink&) = delete;

    void Start(int width, int height, TRasterPixelType type, const TRasterPalette& palette) override
    {
        // These three members are set first because plannedTileBytes and buildLayers both read
        // them.
        raster_.width_ = width;
        raster_.height_ = height;
        raster_.pixelType_ = type;
        // Every tile of every level may have to be held by the cache or the swap folder: a
        // declared size that cannot fit there is refused before any work is done, its tile
        // tables included.
        if (raster_.manager_ == nullptr || !raster_.manager_->Fits(raster_.plannedTileBytes()))
            throw ERasterError(SRasterOutOfMemory);
        raster_.buildLayers(RasterPaletteEntries(type) > 0 ? &palette : nullptr);
        // Rows will be written straight into the tiles and there is no source image, so the count
        // left by buildLayers is cleared.
        raster_.pendingSourceTiles_ = 0;
        layer_ = raster_.layers_.front().get();
        rowBytes_ = RasterRowBytes(type, width);
        // About 1 MB of whole row groups: JPEG decodes 16 rows at a time.
        batchRows_ = int(std::min<std::int64_t>(
            layer_->TileHeight, std::max<std::int64_t>(16, (std::int64_t(1) << 20) / rowBytes_ / 16 * 16)));
        band_.reset(new (std::nothrow) std::uint8_t[std::size_t(rowBytes_) * std::size_t(batchRows_)]);
        if (band_ == nullptr)
            throw ERasterError(SRasterOutOfMemory);
    }

    TRasterBand Band(int y) override
    {
        // The previous batch is copied now because its buffer is about to be handed out again.
        // This has to come before finishRow, which relies on filled_ and on the tiles that are
        // still locked.
        copyBatch();
        const int tileRow = y / layer_->TileHeight;
        if (tileRow != tileRow_) {
            finishRow();
            startRow(tileRow);
        }
        // A batch stops at the end of its tile row, so copyBatch deals with one set of locked
        // tiles. With tiles 1000 high and batches of 80, a request at row 960 gets 40 rows.
        const int rowEnd = std::min((tileRow + 1) * layer_->TileHeight, raster_.height_);
        batch_ = {band_.get(), rowBytes_, y, std::min(batchRows_, rowEnd - y)};
        return batch_;
    }

    void PutRow(int y, const std::uint8_t* row) override
    {
        lockTileRow(y);
        const std::size_t tileRowBytes = std::size_t(layer_->RowBytes);
        for (TRasterCell* cell : locked_) {
            const auto [offset, bytes] = cellPart(*cell);
            // The row within the tile is the image row less the tile's top. Bytes after the
            // image's part are cleared, so padding and the area right of the image have a fixed
            // content.
            std::uint8_t* out = cell->Data.get() + tileRowBytes * std::size_t(y - cell->Top);
            std::memcpy(out, row + offset, bytes);
            std::memset(out + bytes, 0, tileRowBytes - bytes);
            // A tile row taken back from the swap file is in the rcsLoadedSwapped state, and
            // Release would drop it without writing. Marking it changed makes the new row replace
            // the swapped copy.
            cell->State = RasterCellStates::rcsLoadedChanged;
        }
    }

    void GetRow(int y, std::uint8_t* row) override
    {
        // Rows are read back through the same locked tile row as they are written. A row whose
        // tile row has not been used yet comes back as zeros, and the tile row then counts as
        // started.
        lockTileRow(y);
        for (TRasterCell* cell : locked_) {
            const auto [offset, bytes] = cellPart(*cell);
            std::memcpy(row + offset, cell->Data.get() + std::size_t(layer_->RowBytes) * std::size_t(y - cell->Top),
                        bytes);
        }
    }

    void Finish() override
    {
        // A non-empty started_ means that rows came through PutRow or GetRow. The check is then
        // that each tile row was taken at least once; the reduced levels are not made here but on
        // demand by produceReduced.
        if (!started_.empty()) {
            unlockRow();
            if (std::find(started_.begin(), started_.end(), false) != started_.end())
                throw ERasterError(SInvalidRasterImage);
            return;
        }
        copyBatch();
        finishRow();
        // Band mode counts the tile rows filled to their last image row. An image that ended early
        // has fewer than the layer and is refused.
        if (rowsDone_ != layer_->TilesDown)
            throw ERasterError(SInvalidRasterImage);
    }

private:
    // Where a cell's part of an image row starts and how many bytes it takes.
    std::pair<std::size_t, std::size_t> cellPart(const TRasterCell& cell) const
    {
        // The offset is the tile's start in an unsplit image row. The length is cut both to what
        // the image row still has and to the tile's used bytes, and becomes zero for a tile that
        // starts beyond the row.
        const std::int64_t offset = std::int64_t(cell.Left) * RasterPixelBits(layer_->PixelType) / 8;
        return {std::size_t(offset), std::size_t(std::clamp<std::int64_t>(rowBytes_ - offset, 0, cell.UsedRowBytes))};
    }

    // A buffer for a tile of the image; no room in the cache and the swap folder fails the load.
    void acquire(TRasterCell& cell)
    {
        try {
            raster_.manager_->Acquire(cell);
        } catch (const ERasterCacheError&) {
            throw;
        } catch (const ERasterError&) {
            throw ERasterError(SRasterOutOfMemory);
        }
    }

    // Locks the tile row holding image row y for rows in any order: zero on its first use,
    // else as it was left.
    void lockTileRow(int y)
    {
        const int tileRow = y / layer_->TileHeight;
        if (tileRow == tileRow_)
            return;
        unlockRow();
        // Until the whole row is locked no row counts as current. If a tile fails on the way, the
        // next call does not take the half-locked row for a ready one.
        tileRow_ = -1;
        if (started_.empty())
            started_.assign(std::size_t(layer_->TilesDown), false);
        const bool fresh = !started_[std::size_t(tileRow)];
        for (int column = 0; column < layer_->TilesAcross; ++column) {
            TRasterCell& cell = layer_->Cell(column, tileRow);
            // The cell is locked and listed before its buffer is asked for. Getting the row's
            // other tiles then cannot cost it its buffer, and unlockRow undoes the lock even when
            // this step throws.
            ++cell.LockCount;
            locked_.push_back(&cell);
            if (!fresh) {
                cell.Load();
                if (cell.Data == nullptr)
                    throw ERasterError(SInvalidRasterImage);
                continue;
            }
            acquire(cell);
            std::memset(cell.Data.get(), 0, std::size_t(layer_->TileBytes));
            cell.State = RasterCellStates::rcsLoadedChanged;
        }
        // The row is marked as started after its last tile is ready; from then on its tiles are
        // loaded instead of cleared.
        started_[std::size_t(tileRow)] = true;
        tileRow_ = tileRow;
    }

    // Unlike lockTileRow this does not clear the new buffers: copyBatch writes the rows that
    // arrive and finishRow clears the rest, so bytes are not written twice.
    void startRow(int tileRow)
    {
        tileRow_ = tileRow;
        for (int column = 0; column < layer_->TilesAcross; ++column) {
            TRasterCell& cell = layer_->Cell(column, tileRow);
            ++cell.LockCount;
            locked_.push_back(&cell);
            acquire(cell);
            cell.State = RasterCellStates::rcsLoadedChanged;
        }
    }

    void copyBatch()
    {
        // Zero rows mean that the batch has been copied already, so Band and Finish can both call
        // this without tracking whether anything is waiting.
        if (batch_.Rows <= 0)
            return;
        const std::size_t tileRowBytes = std::size_t(layer_->RowBytes);
        for (TRasterCell* cell : locked_) {
            const auto [offset, bytes] = cellPart(*cell);
            for (int r = 0; r < batch_.Rows; ++r) {
                std::uint8_t* out = cell->Data.get() + tileRowBytes * std::size_t(batch_.Top + r - cell->Top);
                std::memcpy(out, batch_.Row(batch_.Top + r) + offset, bytes);
                std::memset(out + bytes, 0, tileRowBytes - bytes);
            }
        }
        // Marks the first image row not yet copied, which finishRow uses to find where the tiles'
        // content ends.
        filled_ = batch_.Top + batch_.Rows;
        batch_.Rows = 0;
    }

    void finishRow()
    {
        if (tileRow_ < 0)
            return;
        const int tileRow = tileRow_;
        // Rows a decoder never reached stay zero, like the rows below the image.
        for (TRasterCell* cell : locked_) {
            // For a tile row that starts at 1000, with filled_ at 1400, the first 400 rows are
            // kept and the remainder is cleared.
            const std::size_t used = std::size_t(layer_->RowBytes) * std::size_t(std::max(0, filled_ - cell->Top));
            std::memset(cell->Data.get() + used, 0, std::size_t(layer_->TileBytes) - used);
        }
        const int rowEnd = std::min((tileRow + 1) * layer_->TileHeight, raster_.height_);
        const bool complete = filled_ >= rowEnd;
        if (complete)
            ++rowsDone_;
        // The reduced rows are summed in order from the top, so this is done while the tile rows
        // are completed one after another from the first. It must precede unlockRow, because
        // reduceRow reads the tiles' buffers directly.
        if (complete && rowsDone_ == tileRow + 1)
            for (int y = tileRow * layer_->TileHeight; y < rowEnd; ++y)
                reduceRow(0, y);
        unlockRow();
        tileRow_ = -1;
    }

    // The reduced levels are made as the rows come: each full-size row, while its tile row is
    // still locked, is added to the sums of the next level's pixel row, which is written once its
    // last finer row is in and is added to the level after it the same way. No finer tile is
    // read back from the swap file, and the first view of a big image has nothing left to build.
    // The tile row of each level being written stays locked until its last row is in.
    void reduceRow(std::size_t level, int fy)
    {
        auto& layers = raster_.layers_;
        // The coarsest level has nothing above it, which ends the chain of reduceRow and
        // writeReducedRow calls.
        if (level + 1 >= layers.size())
            return;
        // Sized once for all levels and not resized later, so the references to its elements stay
        // valid while the calls go on to coarser levels.
        if (reducers_.empty())
            reducers_.resize(layers.size());
        TRasterLayer& finer = *layers[level];
        TRasterLayer& coarse = *layers[level + 1];
        TReducer& next = reducers_[level + 1];
        if (next.Sums.empty()) {
            next.Sums.assign(std::size_t(coarse.PixelWidth), TReducedSum{0, 0, 0, 0, 0});
            // The buffer serves two uses one after the other, a finer tile's converted row and the
            // level's own finished row, so it is as long as the longer of them.
            next.Pixels.resize(std::size_t(std::max(coarse.PixelWidth, finer.TileWidth)));
        }
        const int f = std::max(1, coarse.Scale / std::max(1, finer.Scale));
        const int tileRow = fy / finer.TileHeight;
        for (int column = 0; column < finer.TilesAcross; ++column) {
            const TRasterCell& tile = finer.Cell(column, tileRow);
            const int tileW = std::min(finer.TileWidth, ceilInt(tile.Width));
            const int count = std::min(tileW, finer.PixelWidth - tile.Left);
            if (count <= 0)
                continue;
            const std::uint8_t* row = tile.Data.get() + std::size_t(finer.RowBytes) * std::size_t(fy - tile.Top);
            // The quick path needs 24-bit pixels, a factor of 2 and a tile that starts at an even
            // column. A tile at Left = 751 shares its first sum, number 375, with the tile before
            // it and takes the general path with phase 1.
            if (finer.PixelType == 9 && f == 2 && tile.Left % 2 == 0) {
                addReducedBgrPairs(row, count, next.Sums.data() + tile.Left / 2);
                continue;
            }
            RasterRowToArgb(finer.PixelType, finer.PalettePtr(), row, next.Pixels.data(), tileW);
            addReducedPixels(next.Pixels.data(), next.Pixels.data() + count, next.Sums.data() + tile.Left / f,
                             tile.Left % f, f);
        }
        const int y = fy / f;
        // A coarse row is finished by its last finer row, or by the level's last row when the
        // height does not divide evenly. With 751 finer rows and f = 2, row 750 finishes coarse
        // row 375 on its own.
        if (fy + 1 == std::min<std::int64_t>((std::int64_t(y) + 1) * f, finer.PixelHeight) && y < coarse.PixelHeight)
            writeReducedRow(level + 1, y);
    }

    void writeReducedRow(std::size_t level, int y)
    {
        TRasterLayer& layer = *raster_.layers_[level];
        TReducer& reducer = reducers_[level];
        const int tileRow = y / layer.TileHeight;
        // Rows come in order, so a new tile row means that the former one is complete. The new
        // tiles are locked, listed, given a buffer and cleared, as rows and padding may stay
        // unwritten.
        if (reducer.TileRow != tileRow) {
            unlockReduced(reducer);
            for (int column = 0; column < layer.TilesAcross; ++column) {
                TRasterCell& cell = layer.Cell(column, tileRow);
                ++cell.LockCount;
                reducer.Locked.push_back(&cell);
                acquire(cell);
                std::memset(cell.Data.get(), 0, std::size_t(layer.TileBytes));
                cell.State = RasterCellStates::rcsLoadedChanged;
            }
            reducer.TileRow = tileRow;
        }
        for (int x = 0; x < layer.PixelWidth; ++x)
            reducer.Pixels[std::size_t(x)] = reducedPixel(reducer.Sums[std::size_t(x)]);
        // The sums are emptied for the next row of this level; a row's colours are already in
        // Pixels by now.
        std::fill(reducer.Sums.begin(), reducer.Sums.end(), TReducedSum{0, 0, 0, 0, 0});
        for (TRasterCell* cell : reducer.Locked)
            ArgbToRasterRow(layer.PixelType, layer.PalettePtr(), reducer.Pixels.data() + cell->Left,
                            cell->Data.get() + std::size_t(layer.RowBytes) * std::size_t(y - cell->Top),
                            std::min(std::max(1, ceilInt(cell->Width)), layer.TileWidth));
        // The finished row is passed on before the tiles are unlocked, because reduceRow reads it
        // back from their buffers. One full-size row can thus finish a row on several levels in
        // turn.
        reduceRow(level, y);
        if (y + 1 == std::min((tileRow + 1) * layer.TileHeight, layer.PixelHeight))
            unlockReduced(reducer);
    }

    // The state of one reduced level while the rows come.
    struct TReducer {
        // One pixel row of the level, summed from the finer rows added so far.
        std::vector<TReducedSum> Sums;
        // Colours of a row: the level's own as written, a finer tile's row as added.
        std::vector<std::uint32_t> Pixels;
        int TileRow = -1;
        // These pointers do not own the cells. Each entry stands for one count on the cell's
        // LockCount, taken off again by unlockReduced.
        std::vector<TRasterCell*> Locked;
    };

    static void unlockReduced(TReducer& reducer)
    {
        for (TRasterCell* cell : reducer.Locked)
            --cell->LockCount;
        reducer.Locked.clear();
        reducer.TileRow = -1;
    }

    // Takes back one lock for each listed cell and leaves tileRow_ alone, so callers that go on
    // working must reset it themselves.
    void unlockRow()
    {
        for (TRasterCell* cell : locked_)
            --cell->LockCount;
        locked_.clear();
    }

    TRaster& raster_;
    TRasterLayer* layer_ = nullptr;
    std::unique_ptr<std::uint8_t[]> band_;
    std::int64_t rowBytes_ = 0;
    int batchRows_ = 1;
    TRasterBand batch_;
    int tileRow_ = -1;
    int filled_ = 0;
    int rowsDone_ = 0;
    std::vector<TRasterCell*> locked_;
    // Tile rows taken so far by rows in any order.
    std::vector<bool> started_;
    // The reduced levels being made, by level (none for level 0).
    std::vector<TReducer> reducers_;
};

void TRaster::LoadFromFile(const QString& fileName)
{
    Clear();
    fileName_.clear();
    auto file = std::make_unique<TFileStream>(fileName, FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
    // The reference is taken before the pointer is moved. A raster file's stream lives on in
    // ownedStream_, while an image file's is needed just for the decoding and closed afterwards.
    // Opening happens outside the try block, so a file that cannot be opened is reported to the
    // caller.
    TStream& stream = *file;
    try {
        readFromStream(stream, fileName, false, std::move(file));
    } catch (...) {
        // An unreadable file opens as an empty raster under its name; saving refuses an empty one.
    }
    fileName_ = fileName;
}

// The stream is neither owned nor copied. With a raster file tiles are read from it later, so it
// must outlive the raster's use of it, or Detach has to be called first.
void TRaster::LoadFromStream(TStream& stream) { readFromStream(stream, QString(), false, nullptr); }

void TRaster::ReadFromStream(TStream& stream, const QString& fileName, bool detach, std::unique_ptr<TStream> owned)
{
    readFromStream(stream, fileName, detach, std::move(owned));
}

void TRaster::readFromStream(TStream& stream, const QString& fileName, bool detach, std::unique_ptr<TStream> owned)
{
    Q_UNUSED(fileName);
    Clear();
    pendingSourceTiles_ = 0;
    fileSize_ = 0;
    std::int64_t size = 0;
    TRasterLoadProgress progress;
    try {
        size = stream.Size();
        const std::int64_t start = stream.Position();
        char tag[8] = {};
        const std::int64_t got = stream.Read(tag, 8);
        // The first eight bytes decide the way. A raster file is read up to its header and its
        // tiles follow on demand, so the stream is kept; other formats are decoded into tiles at
        // once, and the stream is not needed after that.
        if (got == 8 && std::memcmp(tag, kRasterFileTag, 8) == 0) {
            fileKind_ = RasterFileKinds::rfkRst;
            ReadRasterFileHeader(*this, stream, start, size);
            // The stream is attached after the header has been read, so a header that fails leaves
            // no reference to it.
            stream_ = &stream;
            ownedStream_ = std::move(owned);
        } else {
            TRasterCodecInput input(stream, start, size - start);
            TRasterTileSink sink(*this);
            fileKind_ = DecodeRasterImageTo(input, sink);
        }
    } catch (const ERasterError&) {
        // Each failure leaves an empty raster. Raster errors keep their own message, other library
        // exceptions are reported as an invalid image, and lack of memory gets its own error, so
        // callers deal with one exception type for these cases.
        Clear();
        throw;
    } catch (const Exception&) {
        Clear();
        throw ERasterError(SInvalidRasterImage);
    } catch (const std::bad_alloc&) {
        Clear();
        throw ERasterError(SRasterOutOfMemory);
    }
    progress.Finish();
    fileSize_ = size;
    if (detach)
        Detach();
}

void TRaster::Detach()
{
    if (stream_ != nullptr) {
        if (streamIsTemporary_)
            return;
        const int fd = CreateTempFile(QStringLiteral("Rstmp"), QStringLiteral(".Tmp"));
        if (fd < 0)
            throw ERasterError(SAccessError);
        auto copy = std::make_unique<TOwnedHandleStream>(fd);
        // The whole stream is copied from its beginning, not from where the raster starts, because
        // the tiles' offsets count from the start of the stream.
        stream_->SetPosition(0);
        copy->CopyFrom(*stream_, stream_->Size());
        // The old owned stream is let go after the copy is complete. If copying throws, the raster
        // still reads from its former stream and the temporary file is closed by its own object.
        ownedStream_ = std::move(copy);
        stream_ = ownedStream_.get();
        streamIsTemporary_ = true;
        return;
    }
    // A raster made from an image depends on that image until its level-0 tiles exist; building
    // them releases it. Images decoded through the sink have neither stream nor source image and
    // need nothing.
    if (sourceImage_ != nullptr)
        BuildAllLayers();
}

void TRaster::BuildAllLayers()
{
    if (layers_.empty())
        return;
    // Producing every coarsest tile pulls every finer tile through the cache once.
    TRasterLayer& last = *layers_.back();
    for (auto& cell : last.Cells)
        cell->Load();
    // Tiles read from a stream do not pull in finer ones, and level-0 tiles may still wait for the
    // source image. Loading level 0 directly takes them all, and loading a tile that is already
    // there is harmless.
    if (layers_.size() == 1 || pendingSourceTiles_ > 0)
        for (auto& cell : layers_.front()->Cells)
            cell->Load();
}

TRasterFileKind TRaster::RasterFileKindOfName(const QString& fileName)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    // A name without a suffix counts as a raster file. The numbers returned are also the indices
    // of the extension table in SaveToFileAs, so the two must be changed together.
    if (suffix.isEmpty() || suffix == QLatin1String("rst"))
        return 1;
    if (suffix == QLatin1String("bmp") || suffix == QLatin1String("dib") || suffix == QLatin1String("rle"))
        return 2;
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg") || suffix == QLatin1String("jpe")
        || suffix == QLatin1String("jfif"))
        return 3;
    if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff"))
        return 4;
    if (suffix == QLatin1String("png"))
        return 5;
    if (suffix == QLatin1String("gif"))
        return 6;
    throw ERasterError(SUnsupportedExtension);
}

void TRaster::SaveToStream(TStream& stream) const
{
    // Writing loads tiles into the cache; that changes no visible state of the raster.
    WriteRaster(const_cast<TRaster&>(*this), stream, RasterFileKinds::rfkRst, true);
}

void TRaster::SaveToFile(const QString& fileName) { SaveToFileAs(fileName, RasterFileKindOfName(fileName)); }

void TRaster::SaveToFileAs(const QString& fileName, TRasterFileKind kind)
{
    if (Empty())
        throw ERasterError(SRasterEmpty);
    static const char* const extensions[] = {nullptr, ".rst", ".bmp", ".jpg", ".tif", ".png", ".gif"};
    QString target = fileName;
    // The suffix is replaced by the one for the kind: map.jpeg with kind 5 becomes map.png, and a
    // name without a suffix gets one added. A kind outside the table leaves the name as it is, and
    // the format then follows from the name.
    if (kind >= 1 && kind <= 6) {
        const QFileInfo info(fileName);
        const QString suffix = info.suffix();
        target = (suffix.isEmpty() ? fileName : fileName.left(fileName.size() - suffix.size() - 1))
                 + QLatin1String(extensions[kind]);
    }
    TSaveFileStream file(target);
    WriteRaster(*this, file, RasterFileKindOfName(target), true);
    // Commit comes after the last write. An exception from WriteRaster skips it and also leaves
    // the raster's file name unchanged.
    file.Commit();
    fileName_ = fileName;
}

void TRaster::Assign(TRaster& source)
{
    if (&source == this)
        return;
    Clear();
    if (source.Empty() || source.Width() == 0 || source.Height() == 0)
        return;
    try {
        TMemoryStream memory;
        // The copy is made by writing the source in this raster's own previous format, which Clear
        // does not reset. A raster that last held kind 3 thus takes the source through kind 3, and
        // one without an image format uses the raster file format.
        const TRasterFileKind kind = fileKind_ >= 2 && fileKind_ <= 6 ? fileKind_ : RasterFileKinds::rfkRst;
        WriteRaster(source, memory, kind, true);
        memory.SetPosition(0);
        // Detaching is needed here because the memory stream ends with this block, while a raster
        // file would go on reading its tiles from it.
        readFromStream(memory, QString(), true, nullptr);
        if (stream_ == &memory)
            Clear(); // cannot happen after Detach; never keep a dangling stream
    } catch (...) {
        // A source that cannot be copied leaves this raster empty, as any failed assignment does.
        Clear();
    }
}

void TRaster::AssignRasterImage(TRasterImage image)
{
    Clear();
    if (image.Empty())
        return;
    try {
        fileKind_ = RasterFileKinds::rfkBmp;
        setupFromImage(std::move(image));
        // Building the levels now also uses up the source image, so the raster does not hold the
        // pixels twice afterwards.
        BuildAllLayers();
    } catch (...) {
        // An image that cannot be taken leaves this raster empty, as any failed assignment does.
        Clear();
    }
}

void TRaster::AssignImage(const QImage& image)
{
    if (image.isNull() || image.width() == 0 || image.height() == 0) {
        Clear();
        return;
    }
    TRasterImage out;
    QImage q = image;
    TRasterPixelType type;
    switch (q.format()) {
    case QImage::Format_Mono: type = 0; break;
    // Type 0 is drawn as Format_Mono, with the leftmost pixel in the high bit, so images in the
    // reverse bit order are converted first.
    case QImage::Format_MonoLSB:
        q = q.convertToFormat(QImage::Format_Mono);
        type = 0;
        break;
    case QImage::Format_Indexed8: type = 2; break;
    case QImage::Format_RGB555: type = 7; break;
    case QImage::Format_RGB16: type = 8; break;
    case QImage::Format_BGR888: type = 9; break;
    case QImage::Format_RGB32: type = 10; break;
    case QImage::Format_ARGB32: type = 11; break;
    // Other formats are brought to one of two types, chosen by whether there is alpha to keep. The
    // conversion replaces q, a copy, and leaves the caller's image unchanged.
    default:
        if (q.hasAlphaChannel()) {
            q = q.convertToFormat(QImage::Format_ARGB32);
            type = 11;
        } else {
            q = q.convertToFormat(QImage::Format_BGR888);
            type = 9;
        }
    }
    try {
        out = MakeRasterImage(q.width(), q.height(), type);
    } catch (...) {
        // No room for the pixels: this raster stays empty, as any failed assignment leaves it.
        Clear();
        return;
    }
    if (type == 0 || type == 2) {
        TRasterPalette p;
        // Palette entries are made opaque, so transparency held in an image's colour table is not
        // taken over. The final type is then picked from the bit depth and the palette; the row
        // size stays that of the depth chosen above.
        for (QRgb c : q.colorTable())
            p.Entries.push_back(c | 0xFF000000u);
        out.PixelType = IndexedRasterType(type == 0 ? 1 : 8, p);
        out.Palette = p;
    }
    // Rows are copied by their used length, since Qt's row padding and the raster image's may
    // differ.
    const std::size_t n = std::size_t(RasterRowBytesUnpadded(type, q.width()));
    for (int y = 0; y < q.height(); ++y)
        std::memcpy(out.Row(y), q.constScanLine(y), n);
    AssignRasterImage(std::move(out));
}

TRasterImage TRaster::CopyToRasterImage()
{
    if (Empty())
        throw ERasterError(SRasterEmpty);
    TRasterLayer& layer = DisplayLayer();
    if (layer.PixelType > kMaxDrawablePixelType)
        throw ERasterError(SSaveInternalError);
    // The copy is one image (the clipboard's, an assigned bitmap's): a raster beyond what one
    // image may hold says so before any tile is read.
    if (RasterRowBytes(layer.PixelType, layer.PixelWidth) * layer.PixelHeight > MaxDecodedImageBytes())
        throw ERasterError(SRasterTooLarge);
    return CopyLayerToRasterImage(layer.Level);
}

TRasterImage TRaster::CopyLayerToRasterImage(int level)
{
    TRasterLayer& layer = Layer(level);
    TRasterImage img = MakeRasterImage(layer.PixelWidth, layer.PixelHeight, layer.PixelType);
    if (layer.Palette)
        img.Palette = *layer.Palette;
    BeginProgress(int(layer.Cells.size()), SPreparingSave, 150);
    // Ends the progress display on each way out of the method, including an exception from a tile
    // that cannot be loaded.
    struct End {
        ~End() { EndProgress(); }
    } end;
    int step = 0;
    for (auto& cellPtr : layer.Cells) {
        TRasterCell& cell = *cellPtr;
        cell.Load();
        // A copy must be complete, so a tile that failed earlier stops it here, whereas drawing
        // just leaves such a tile out.
        if (cell.Data == nullptr)
            throw ERasterError(SAccessError);
        TRasterCellLock lock(cell);
        const std::int64_t offset = std::int64_t(cell.Column) * layer.RowBytes;
        const std::int64_t bytes = std::min<std::int64_t>(cell.UsedRowBytes, img.RowBytes - offset);
        // Tiles of the last row may reach below the image, and the loop stops at whichever ends
        // first.
        for (int r = 0; r < layer.TileHeight && cell.Top + r < img.Height && bytes > 0; ++r)
            std::memcpy(img.Row(cell.Top + r) + offset, cell.Data.get() + std::size_t(layer.RowBytes) * r,
                        std::size_t(bytes));
        SetProgressPosition(++step);
    }
    return img;
}

QImage TRaster::CopyToImage()
{
    const TRasterImage img = CopyToRasterImage();
    QImage::Format format = QImage::Format_ARGB32;
    switch (img.PixelType) {
    case 0:
    case 3: format = QImage::Format_Mono; break;
    case 2:
    case 5: format = QImage::Format_Indexed8; break;
    case 7: format = QImage::Format_RGB555; break;
    case 8: format = QImage::Format_RGB16; break;
    case 9: format = QImage::Format_BGR888; break;
    case 10: format = QImage::Format_RGB32; break;
    default: break;
    }
    QImage q(img.Width, img.Height, format);
    if (q.isNull())
        throw ERasterError(SSaveInternalError);
    // The table is filled up with opaque black, or cut, to the exact size of the format, so an
    // index beyond the palette still has a colour.
    if (format == QImage::Format_Mono || format == QImage::Format_Indexed8) {
        QList<QRgb> colors(img.Palette.Entries.begin(), img.Palette.Entries.end());
        colors.resize(format == QImage::Format_Mono ? 2 : 256, 0xFF000000u);
        q.setColorTable(colors);
    }
    for (int y = 0; y < img.Height; ++y) {
        // Types without a Qt format of their own were given ARGB32 above and are converted here;
        // the others have the same row layout and are copied byte for byte.
        if (format == QImage::Format_ARGB32)
            RasterRowToArgb(img.PixelType, &img.Palette, img.Row(y), reinterpret_cast<std::uint32_t*>(q.scanLine(y)),
                            img.Width);
        else
            std::memcpy(q.scanLine(y), img.Row(y), std::size_t(RasterRowBytesUnpadded(img.PixelType, img.Width)));
    }
    return q;
}

// --- drawing -----------------------------------------------------------------------------------

int TRaster::DrawLevel(const TFloatParallelogram& par, const QRectF& source) const
{
    // The negated comparisons also reject sizes that are not a number. A result of -1 tells
    // DrawTransformed to draw nothing.
    if (layers_.empty() || !(source.width() > 0) || !(source.height() > 0))
        return -1;
    const QPointF p0(par[0].X, par[0].Y), p1(par[1].X, par[1].Y), p2(par[2].X, par[2].Y);
    const QPointF p3 = p1 + p2 - p0;
    auto len = [](const QPointF& a, const QPointF& b) { return std::hypot(b.x() - a.x(), b.y() - a.y()); };
    const double d01 = len(p0, p1), d02 = len(p0, p2), d12 = len(p1, p2), d03 = len(p0, p3);
    if (!(d01 > 0) || !(d02 > 0) || !(d12 > 0) || !(d03 > 0))
        return -1;
    const double diagonal = std::hypot(source.width(), source.height());
    // The reduction is measured along both sides and both diagonals, and the strongest one counts.
    // A 4000 x 2000 source drawn into 1000 x 500 gives 4 in all four; a sheared shape may have one
    // short diagonal that asks for more reduction than its sides do.
    const double r = std::max({source.width() / d01, source.height() / d02, diagonal / d12, diagonal / d03});
    if (!(r > 0.0001) || !std::isfinite(r))
        return -1;
    const int display = pixelType_ > kMaxDrawablePixelType && layers_.size() > 1 ? 1 : 0;
    // The search runs from the coarsest level and takes the first whose scale is not above the
    // reduction: a value of 3 picks scale 2, so the level is still a little finer than the output.
    // Enlarged drawing, with a value below 1, falls through to the finest drawable level.
    for (int i = int(layers_.size()) - 1; i > display; --i)
        if (layers_[std::size_t(i)]->Scale <= r)
            return i;
    return display;
}

void TRaster::DrawTransformed(TCanvas& canvas, const TFloatParallelogram& par, const QRectF& source,
                              const TRasterDrawAttributes* attributes, const QRectF* clip)
{
    try {
        QPainter* painter = canvas.Painter();
        const int level = DrawLevel(par, source);
        if (painter == nullptr || level < 0)
            return;
        TRasterDrawAttributes attrs = attributes != nullptr ? *attributes : TRasterDrawAttributes{};
        if (attributes == nullptr) {
            attrs.TransparentColor.reset();
            attrs.Gamma = 1;
        }
        // The raster's own transparent colour and gamma take precedence over those passed in; the
        // caller's values apply where the raster has none set.
        if (Transparent)
            attrs.TransparentColor = std::uint32_t(TransparentColor) & 0xFFFFFF;
        if (std::abs(Gamma - 1) > 1e-12)
            attrs.Gamma = Gamma;
        const QPointF p0(par[0].X, par[0].Y), p1(par[1].X, par[1].Y), p2(par[2].X, par[2].Y);
        const QPointF corners[4] = {p0, p1, p2, p1 + p2 - p0};
        // The painter belongs to the canvas, so its transform, clip and hints are put back on each
        // way out, exceptions included.
        struct TPainterState {
            QPainter& p;
            explicit TPainterState(QPainter& painter) : p(painter) { p.save(); }
            ~TPainterState() { p.restore(); }
        } state(*painter);
        // The clip rectangle and region are in device coordinates, so the transform is reset
        // before they are set. The outline is mapped through the canvas transform by hand for the
        // same reason.
        painter->resetTransform();
        if (clip != nullptr)
            painter->setClipRect(*clip);
        else if (canvas.HasClip())
            painter->setClipRegion(canvas.ClipRegion());
        // Tiles are drawn whole; the parallelogram bounds what a partial source shows.
        QPainterPath outline;
        // The corners are visited in the order 0, 1, 3, 2, which goes round the shape; corner 3
        // lies opposite corner 0, and plain index order would make the outline cross itself.
        outline.moveTo(corners[0]);
        outline.lineTo(corners[1]);
        outline.lineTo(corners[3]);
        outline.lineTo(corners[2]);
        outline.closeSubpath();
        painter->setClipPath(canvas.WorldTransform().map(outline),
                             painter->hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
        painter->setRenderHint(QPainter::SmoothPixmapTransform, Smooth);
        drawLayer(canvas, *painter, *layers_[std::size_t(level)], source, corners, attrs, clip);
    } catch (const EProgressAbort&) {
        throw; // the user stopped the print this drawing is part of
    } catch (...) {
        // Painting goes on: tiles that cannot be had are left undrawn.
    }
}

void TRaster::drawLayer(const TCanvas& canvas, QPainter& painter, TRasterLayer& layer, const QRectF& source,
                        const QPointF corners[4], const TRasterDrawAttributes& attributes, const QRectF* clip)
{
    const QTransform device = canvas.WorldTransform();
    // The source is given in full-size pixels and is converted to those of the level: with a scale
    // of 4, a source at x = 1000 and 800 wide becomes 250 and 200.
    const double s = layer.Scale;
    const double x = source.x() / s, y = source.y() / s, w = source.width() / s, h = source.height() / s;
    const QPointF u = corners[1] - corners[0], v = corners[2] - corners[0];
    auto at = [&](double fx, double fy) { return corners[0] + fx * u + fy * v; };
    // The range may include a tile too many at the end, which the checks in the loop drop. With
    // tiles 1000 wide, x = 250 and w = 900, the result is c0 = 0 and c1 = 2, and tile 2 is skipped
    // as 1150 does not reach 2000.
    const int c0 = std::clamp(int(std::floor(x)) / layer.TileWidth, 0, layer.TilesAcross - 1);
    const int c1 =
        std::clamp((int(std::ceil(x + w)) + layer.TileWidth - 1) / layer.TileWidth, 0, layer.TilesAcross - 1);
    const int r0 = std::clamp(int(std::floor(y)) / layer.TileHeight, 0, layer.TilesDown - 1);
    const int r1 =
        std::clamp((int(std::ceil(y + h)) + layer.TileHeight - 1) / layer.TileHeight, 0, layer.TilesDown - 1);
    for (int row = r0; row <= r1; ++row) {
        for (int col = c0; col <= c1; ++col) {
            TRasterCell& cell = layer.Cell(col, row);
            if (!(x + w > cell.Left && y + h > cell.Top))
                continue;
            if (cell.Left + cell.Width <= x || cell.Top + cell.Height <= y)
                continue;
            // The tile's edges as fractions of the source, which may lie outside 0 to 1. A tile
            // from 0 to 1000 with a source from 250 to 750 gives -0.5 and 1.5; the clip path set
            // by the caller hides the excess.
            const double fl = (cell.Left - x) / w, fr = (cell.Left + cell.Width - x) / w;
            const double ft = (cell.Top - y) / h, fb = (cell.Top + cell.Height - y) / h;
            const QPointF q0 = at(fl, ft), q1 = at(fr, ft), q2 = at(fl, fb), q3 = at(fr, fb);
            if (clip != nullptr) {
                // The test is made in device coordinates and before Load, so tiles outside the
                // clip are neither read nor computed.
                const QRectF box = device.map(QPolygonF({q0, q1, q3, q2})).boundingRect();
                if (!box.intersects(*clip))
                    continue;
            }
            try {
                cell.Load();
            } catch (const Exception&) {
                // A tile that cannot be had is left undrawn; the others are still drawn.
                continue;
            }
            if (cell.Data == nullptr)
                continue;
            // The image made next may refer directly to the tile's bytes, so the lock has to last
            // until drawImage is done.
            TRasterCellLock lock(cell);
            const QImage img = tileImage(layer, cell, attributes);
            const double cw = cell.Width, ch = cell.Height;
            // Maps the tile's own pixels to its place in the parallelogram: one pixel to the right
            // moves by (q1 - q0) / cw, one down by (q2 - q0) / ch. The canvas transform is applied
            // after it, so the order of the product matters.
            const QTransform map((q1.x() - q0.x()) / cw, (q1.y() - q0.y()) / cw, (q2.x() - q0.x()) / ch,
                                 (q2.y() - q0.y()) / ch, q0.x(), q0.y());
            painter.setWorldTransform(map * device);
            painter.drawImage(QRectF(0, 0, cw, ch), img, QRectF(0, 0, cw, ch));
            // A large raster is many tiles: a print's progress moves on between them.
            ProgressDrawingStep(canvas);
        }
    }
}

void TRaster::Draw(TCanvas& canvas, const QRectF& rect) const
{
    if (Empty())
        return;
    // Three corners describe the rectangle, top left, top right and bottom left; DrawLevel and
    // DrawTransformed work out the fourth.
    const TFloatParallelogram par{TFloatPoint{float(rect.left()), float(rect.top())},
                                  TFloatPoint{float(rect.right()), float(rect.top())},
                                  TFloatPoint{float(rect.left()), float(rect.bottom())}};
    // Drawing fills the tile cache; that changes no visible state of the raster.
    const_cast<TRaster*>(this)->DrawTransformed(canvas, par, QRectF(0, 0, width_, height_));
}

void TRaster::DrawRect(TCanvas& canvas, const QRectF& dest, const QRect& source,
                       const TRasterDrawAttributes* attributes, const QRectF* clip)
{
    const TFloatParallelogram par{TFloatPoint{float(dest.left()), float(dest.top())},
                                  TFloatPoint{float(dest.right()), float(dest.top())},
                                  TFloatPoint{float(dest.left()), float(dest.bottom())}};
    // The source is in full-size pixels whatever level gets drawn. The optional clip is in device
    // coordinates and replaces the canvas's own clip region in DrawTransformed.
    DrawTransformed(canvas, par, QRectF(source), attributes, clip);
}
