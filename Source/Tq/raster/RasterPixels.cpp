// Pixel types, palettes and row converters of rasters.
#include "RasterPixels.h"

#include <QImageReader>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

const QString SUnknownType = QStringLiteral("(неизвестно)");
const QString SImageTooLarge = QStringLiteral("Файл не может быть открыт. Возможно он слишком велик");

// One row of the type table. The name is a plain UTF-16 pointer, so the whole table can be built
// at compile time, and a QString is made when a name is asked for.
struct TTypeInfo {
    const char16_t* Name;
    // Bits a pixel occupies in storage, not the bits that carry colour: type 7 has 15 colour bits
    // but takes 16.
    int Bits;
    // The smallest pixel count that fills whole 4-byte words: 32 pixels at 1 bit, 4 pixels at 24
    // bits (12 bytes).
    int Alignment;
    int PaletteEntries;
};

// Indexed directly by the pixel type, so the order is part of the format and the last index must
// equal kMaxRasterPixelType. Types 3-5 store pixels as types 0-2 do and differ in their default
// palettes.
constexpr std::array<TTypeInfo, 17> kTypes{{
    {u"1 бит (палитра из 2 цветов)", 1, 32, 2},
    {u"4 бита (палитра из 16 цветов)", 4, 8, 16},
    {u"8 бит (палитра из 256 цветов)", 8, 4, 256},
    {u"1 бит (черный и белый цвета)", 1, 32, 2},
    {u"4 бита (16 оттенков серого)", 4, 8, 16},
    {u"8 бит (256 оттенков серого)", 8, 4, 256},
    {u"16 бит (32 тыс. цветов и бит прозрачности)", 16, 2, 0},
    {u"15 бит (32 тыс. цветов)", 16, 2, 0},
    {u"16 бит (65 тыс. цветов)", 16, 2, 0},
    {u"24 бита (16 млн. цветов)", 24, 4, 0},
    {u"32 бита (16 млн. цветов)", 32, 1, 0},
    {u"32 бита (16 млн. цветов и альфа-канал)", 32, 1, 0},
    {u"8 бит (целочисленные данные)", 8, 4, 0},
    {u"16 бит (целочисленные данные)", 16, 2, 0},
    {u"32 бита (целочисленные данные)", 32, 1, 0},
    {u"32 бита (вещественные данные)", 32, 1, 0},
    {u"64 бита (вещественные данные)", 64, 1, 0},
}};

// Pixels store positions in this table, so reordering it would recolour existing 4-bit images that
// use it. In the first eight entries, index bit 0 is blue, bit 1 green and bit 2 red, each at
// 0x80.
constexpr std::array<std::uint32_t, 16> kPalette16{
    0xFF000000, 0xFF000080, 0xFF008000, 0xFF008080, 0xFF800000, 0xFF800080, 0xFF808000, 0xFF808080,
    0xFF404040, 0xFF0000FF, 0xFF00FF00, 0xFF00FFFF, 0xFFFF0000, 0xFFFF00FF, 0xFFFFFF00, 0xFFFFFFFF};
// The 10 head entries, 216 cube colours, 20 greys and 10 tail entries must add up to 256.
constexpr std::array<std::uint32_t, 10> kPalette256Head{0xFF000000, 0xFF000080, 0xFF008000, 0xFF008080, 0xFF800000,
                                                        0xFF800080, 0xFF808000, 0xFF808080, 0xFFC0DCC0, 0xFFF0CAA6};
constexpr std::array<std::uint32_t, 10> kPalette256Tail{0xFFF0FBFF, 0xFFA4A0A0, 0xFF808080, 0xFF0000FF, 0xFF00FF00,
                                                        0xFF00FFFF, 0xFFFF0000, 0xFFFF00FF, 0xFFFFFF00, 0xFFFFFFFF};

// v must be within 0..255: nothing is masked here, so a larger value would spill into the
// neighbouring channel.
std::uint32_t grey(int v)
{
    return 0xFF000000u | (std::uint32_t(v) << 16) | (std::uint32_t(v) << 8) | std::uint32_t(v);
}

// The last level is (count - 1) * step, so a full ramp needs that to be 255: 15 * 17 for 16
// entries, 255 * 1 for 256.
std::vector<std::uint32_t> greyRamp(int count, int step)
{
    std::vector<std::uint32_t> r(count);
    for (int i = 0; i < count; ++i)
        r[i] = grey(i * step);
    return r;
}

// The top bits are repeated in the freed low bits so that the range ends stay exact: 31 gives 248
// | 7 = 255, where a bare shift would stop at 248.
std::uint8_t expand5(unsigned v) { return static_cast<std::uint8_t>((v << 3) | (v >> 2)); }
std::uint8_t expand6(unsigned v) { return static_cast<std::uint8_t>((v << 2) | (v >> 4)); }

std::uint8_t clampByte(double v)
{
    // Written as a negated comparison so that NaN gives 0 as well. Both bounds are handled before
    // the cast, because casting an out-of-range double to a byte is undefined; fractions are cut
    // off, so 254.9 gives 254.
    if (!(v > 0))
        return 0;
    return v >= 255 ? 255 : static_cast<std::uint8_t>(v);
}

int luminance(std::uint32_t c)
{
    // The weights add up to 256 and 128 rounds the shift, so white stays at 255: (255 * 256 + 128)
    // >> 8.
    return static_cast<int>((((c >> 16) & 0xFF) * 77 + ((c >> 8) & 0xFF) * 151 + (c & 0xFF) * 28 + 128) >> 8);
}

// Nearest palette entry by squared RGB distance; the last answer is remembered, as images
// repeat colours along a row.
class TNearest {
public:
    // Keeps the pointer without owning it, so the palette must outlive this object and stay
    // unchanged while lookups go on.
    explicit TNearest(const TRasterPalette* palette) : palette_(palette)
    {
        // Flag 2 selects the computed index without looking at the entries, so a palette carrying
        // it has to rise evenly from black to white. At least two entries are needed for a ramp.
        grey_ = palette != nullptr && ((palette->Flags & 2) != 0 || IsGrayPalette(*palette)) && palette->Count() > 1;
    }
    int operator()(std::uint32_t c)
    {
        if (palette_ == nullptr || palette_->Entries.empty())
            return 0;
        // Alpha plays no part in the match. Forcing it opaque also keeps the first colour from
        // equaling the initial last_ of 0, which would return an index that was never computed.
        c |= 0xFF000000u;
        if (c == last_)
            return lastIndex_;
        int best = 0;
        if (grey_) {
            const int n = static_cast<int>(palette_->Count());
            // Maps luminance 0..255 onto index 0..n-1 with rounding. For n = 2, 127 gives 254 /
            // 255 = 0 and 128 gives 255 / 255 = 1.
            best = (luminance(c) * (n - 1) + 127) / 255;
        } else {
            long bestDistance = -1;
            const int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
            for (int i = 0; i < static_cast<int>(palette_->Count()); ++i) {
                const std::uint32_t e = palette_->Entries[i];
                const long dr = long((e >> 16) & 0xFF) - r, dg = long((e >> 8) & 0xFF) - g, db = long(e & 0xFF) - b;
                const long d = dr * dr + dg * dg + db * db;
                // The strict comparison keeps the lowest index among equally near entries, so
                // repeated palette colours resolve to their first occurrence.
                if (bestDistance < 0 || d < bestDistance) {
                    bestDistance = d;
                    best = i;
                    if (d == 0)
                        break;
                }
            }
        }
        last_ = c;
        lastIndex_ = best;
        return best;
    }

private:
    const TRasterPalette* palette_;
    bool grey_ = false;
    std::uint32_t last_ = 0;
    int lastIndex_ = 0;
};

} // namespace

int RasterPixelBits(TRasterPixelType type) { return type <= kMaxRasterPixelType ? kTypes[type].Bits : 0; }

std::int64_t RasterRowBytesUnpadded(TRasterPixelType type, std::int64_t width)
{
    if (type > kMaxRasterPixelType || width < 0)
        return -1;
    // Rounds up to whole bytes: 10 pixels at 1 bit give 17 / 8 = 2.
    return (width * kTypes[type].Bits + 7) / 8;
}

std::int64_t RasterRowBytes(TRasterPixelType type, std::int64_t width)
{
    const std::int64_t b = RasterRowBytesUnpadded(type, width);
    // An error value of -1 passes through unrounded. Otherwise 5 pixels at 24 bits take 15 bytes
    // and give 18 / 4 * 4 = 16.
    return b < 0 ? b : (b + 3) / 4 * 4;
}

int RasterPixelAlignment(TRasterPixelType type) { return type <= kMaxRasterPixelType ? kTypes[type].Alignment : 1; }
int RasterPaletteEntries(TRasterPixelType type)
{
    return type <= kMaxRasterPixelType ? kTypes[type].PaletteEntries : 0;
}

QString RasterPixelTypeName(TRasterPixelType type)
{
    return type <= kMaxRasterPixelType ? QString::fromUtf16(kTypes[type].Name) : SUnknownType;
}

bool RasterPixelHasAlpha(TRasterPixelType type) { return type == 6 || type == 11; }

TRasterPalette DefaultRasterPalette(TRasterPixelType type)
{
    switch (type) {
    case 0:
    case 3: return {2, {0xFF000000, 0xFFFFFFFF}};
    case 1: return {0, {kPalette16.begin(), kPalette16.end()}};
    case 4: return {2, greyRamp(16, 17)};
    case 5: return {6, greyRamp(256, 1)};
    case 2: {
        TRasterPalette p{0, {kPalette256Head.begin(), kPalette256Head.end()}};
        // 216 colours of a 6 x 6 x 6 cube, then 20 greys between the cube's steps.
        for (int r = 0; r < 6; ++r)
            for (int g = 0; g < 6; ++g)
                for (int b = 0; b < 6; ++b)
                    p.Entries.push_back(0xFF000000u | std::uint32_t(r * 51) << 16 | std::uint32_t(g * 51) << 8
                                        | std::uint32_t(b * 51));
        // These run from 12 to 240. The 17th, 204, equals a cube grey, and a nearest search
        // answers with the cube's lower index.
        for (int i = 1; i <= 20; ++i)
            p.Entries.push_back(grey(i * 12));
        p.Entries.insert(p.Entries.end(), kPalette256Tail.begin(), kPalette256Tail.end());
        return p;
    }
    default: return {};
    }
}

bool IsGrayPalette(const TRasterPalette& palette)
{
    // The entries are compared in full, alpha included, while Flags is ignored. An unflagged
    // palette can therefore count as grey, and one in reversed order does not.
    switch (palette.Count()) {
    case 2: return palette.Entries[0] == 0xFF000000 && palette.Entries[1] == 0xFFFFFFFF;
    case 16: return palette.Entries == greyRamp(16, 17);
    case 256: return palette.Entries == greyRamp(256, 1);
    default: return false;
    }
}

bool IsGrayRamp(const TRasterPalette& palette, int bits)
{
    // The range test comes first so that the shift count is valid before 1u << bits is evaluated.
    return bits >= 1 && bits <= 8 && palette.Count() == 1u << bits && IsGrayPalette(palette);
}

TRasterPixelType IndexedRasterType(int bits, const TRasterPalette& palette)
{
    const bool grey = IsGrayRamp(palette, bits);
    switch (bits) {
    case 1: return grey ? 3 : 0;
    case 4: return grey ? 4 : 1;
    // Depths other than 1 and 4 end here and are treated as 8 bits.
    default: return grey ? 5 : 2;
    }
}

std::int64_t MaxDecodedImageBytes()
{
    // Qt gives its limit in megabytes, hence the widening before the multiplication. Qt's 0 means
    // no limit, but here it yields the floor of 64 MB.
    return std::max<std::int64_t>(std::int64_t(QImageReader::allocationLimit()) * 1024 * 1024, 64 << 20);
}

TRasterImage MakeRasterImage(int width, int height, TRasterPixelType type)
{
    if (width <= 0 || height <= 0 || type > kMaxRasterPixelType)
        throw ERasterError(SImageTooLarge);
    TRasterImage image;
    image.Width = width;
    image.Height = height;
    image.PixelType = type;
    image.RowBytes = RasterRowBytes(type, width);
    // Checked before the allocation and with row padding counted, so an oversized header fails
    // with ERasterError rather than by exhausting memory.
    if (image.RowBytes * height > MaxDecodedImageBytes())
        throw ERasterError(SImageTooLarge);
    // The zeros matter for the padding too: the row converters write pixel bytes and leave the
    // padding as it is.
    image.Bits.assign(static_cast<std::size_t>(image.RowBytes * height), 0);
    if (RasterPaletteEntries(type) > 0)
        image.Palette = DefaultRasterPalette(type);
    return image;
}

void RasterRowToArgb(TRasterPixelType type, const TRasterPalette* palette, const std::uint8_t* s, std::uint32_t* d,
                     int width)
{
    const std::uint32_t* entries = palette != nullptr ? palette->Entries.data() : nullptr;
    const unsigned count = palette != nullptr ? palette->Count() : 0;
    // With a null or empty palette count is 0, so entries is never dereferenced.
    auto look = [&](unsigned i) { return i < count ? entries[i] : 0xFF000000u; };
    switch (type) {
    case 0:
    case 3:
        // The leftmost pixel is the top bit: x = 10 reads byte 1 shifted right by 5.
        for (int x = 0; x < width; ++x)
            d[x] = look((s[x >> 3] >> (7 - (x & 7))) & 1);
        break;
    case 1:
    case 4:
        for (int x = 0; x < width; ++x)
            d[x] = look((x & 1) ? s[x >> 1] & 0x0F : s[x >> 1] >> 4);
        break;
    case 2:
    case 5:
        for (int x = 0; x < width; ++x)
            d[x] = look(s[x]);
        break;
    case 6:
    case 7:
        for (int x = 0; x < width; ++x) {
            // Put together byte by byte, so the result depends neither on the host's byte order
            // nor on the row's alignment.
            const unsigned v = s[2 * x] | unsigned(s[2 * x + 1]) << 8;
            // Type 6 with bit 15 clear becomes fully transparent but keeps its colour; type 7
            // ignores that bit.
            const std::uint32_t a = (type == 7 || (v & 0x8000)) ? 0xFF000000u : 0;
            d[x] = a | std::uint32_t(expand5((v >> 10) & 31)) << 16 | std::uint32_t(expand5((v >> 5) & 31)) << 8
                   | expand5(v & 31);
        }
        break;
    case 8:
        for (int x = 0; x < width; ++x) {
            const unsigned v = s[2 * x] | unsigned(s[2 * x + 1]) << 8;
            d[x] = 0xFF000000u | std::uint32_t(expand5(v >> 11)) << 16 | std::uint32_t(expand6((v >> 5) & 63)) << 8
                   | expand5(v & 31);
        }
        break;
    case 9:
        for (int x = 0; x < width; ++x)
            d[x] = 0xFF000000u | std::uint32_t(s[3 * x + 2]) << 16 | std::uint32_t(s[3 * x + 1]) << 8 | s[3 * x];
        break;
    case 10:
    case 11:
        // The stored B, G, R, A bytes read as one ARGB word on a little-endian host, so the row is
        // copied whole. Type 10 then gets its fourth byte forced to opaque.
        std::memcpy(d, s, std::size_t(width) * 4);
        if (type == 10)
            for (int x = 0; x < width; ++x)
                d[x] |= 0xFF000000u;
        break;
    case 12:
        for (int x = 0; x < width; ++x)
            d[x] = grey(s[x]);
        break;
    case 13:
        // Takes the high byte of the 16-bit value, scaling it to 0..255: 0x1234 shows as 0x12.
        for (int x = 0; x < width; ++x)
            d[x] = grey(s[2 * x + 1]);
        break;
    case 14:
        // Values are clamped, not scaled, so 300 shows as white and negatives as black. memcpy
        // avoids a misaligned read from the byte row.
        for (int x = 0; x < width; ++x) {
            std::int32_t v;
            std::memcpy(&v, s + 4 * x, 4);
            d[x] = grey(std::clamp(v, 0, 255));
        }
        break;
    case 15:
        for (int x = 0; x < width; ++x) {
            float v;
            std::memcpy(&v, s + 4 * x, 4);
            d[x] = grey(clampByte(v));
        }
        break;
    case 16:
        for (int x = 0; x < width; ++x) {
            double v;
            std::memcpy(&v, s + 8 * x, 8);
            d[x] = grey(clampByte(v));
        }
        break;
    default: std::fill(d, d + width, 0xFF000000u);
    }
}

void ArgbToRasterRow(TRasterPixelType type, const TRasterPalette* palette, const std::uint32_t* s, std::uint8_t* d,
                     int width)
{
    // These keep the top five bits of each channel. Since expand5 puts the original bits at the
    // top, a 5-bit value survives the trip to ARGB and back unchanged.
    auto r5 = [](std::uint32_t c) { return unsigned((c >> 19) & 31); };
    auto g5 = [](std::uint32_t c) { return unsigned((c >> 11) & 31); };
    auto b5 = [](std::uint32_t c) { return unsigned((c >> 3) & 31); };
    auto put16 = [&](int x, unsigned v) {
        d[2 * x] = static_cast<std::uint8_t>(v);
        d[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // Made anew for each row, so the remembered colour lasts one row. Types without a palette may
    // pass null.
    TNearest nearest(palette);
    switch (type) {
    case 0:
    case 3:
        // Cleared first because the loop just sets bits; leftovers in the buffer would otherwise
        // show through as pixels.
        std::memset(d, 0, std::size_t((width + 7) / 8));
        for (int x = 0; x < width; ++x)
            if (nearest(s[x]) & 1)
                d[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        break;
    case 1:
    case 4:
        std::memset(d, 0, std::size_t((width + 1) / 2));
        // Even pixels go to the high half of the byte and odd ones to the low half, matching the
        // reader.
        for (int x = 0; x < width; ++x)
            d[x >> 1] |= static_cast<std::uint8_t>((nearest(s[x]) & 15) << ((x & 1) ? 0 : 4));
        break;
    case 2:
    case 5:
        for (int x = 0; x < width; ++x)
            d[x] = static_cast<std::uint8_t>(nearest(s[x]));
        break;
    case 6:
        // The alpha bit is the top bit of the 8-bit alpha, so 128 and above count as opaque.
        for (int x = 0; x < width; ++x)
            put16(x, ((s[x] >> 31) << 15) | r5(s[x]) << 10 | g5(s[x]) << 5 | b5(s[x]));
        break;
    case 7:
        for (int x = 0; x < width; ++x)
            put16(x, r5(s[x]) << 10 | g5(s[x]) << 5 | b5(s[x]));
        break;
    case 8:
        for (int x = 0; x < width; ++x)
            put16(x, r5(s[x]) << 11 | unsigned((s[x] >> 10) & 63) << 5 | b5(s[x]));
        break;
    case 9:
        for (int x = 0; x < width; ++x) {
            d[3 * x] = static_cast<std::uint8_t>(s[x]);
            d[3 * x + 1] = static_cast<std::uint8_t>(s[x] >> 8);
            d[3 * x + 2] = static_cast<std::uint8_t>(s[x] >> 16);
        }
        break;
    case 10:
    case 11: std::memcpy(d, s, std::size_t(width) * 4); break;
    // Data types 12-16 have no conversion from colour and are written as zeros. For an unknown
    // type the size is -1, which max turns into 0 so that memset does not get a huge length.
    default: std::memset(d, 0, std::size_t(std::max<std::int64_t>(RasterRowBytesUnpadded(type, width), 0)));
    }
}

TRasterImage ConvertRasterImage(const TRasterImage& image, TRasterPixelType type, const TRasterPalette& palette)
{
    TRasterImage out = MakeRasterImage(image.Width, image.Height, type);
    // An empty palette argument means the type's default; types without a palette ignore the
    // argument.
    if (RasterPaletteEntries(type) > 0)
        out.Palette = palette.Count() > 0 ? palette : DefaultRasterPalette(type);
    // Copying keeps indexes exact where a search might change them: in the default 256-colour
    // palette, index 248 repeats entry 7 and would come back as 7. The copy relies on the source
    // using the same padded row length as MakeRasterImage.
    if (type == image.PixelType && out.Palette == image.Palette) {
        out.Bits = image.Bits;
        return out;
    }
    // One ARGB row is reused for the whole image. Everything passes through 8 bits per channel, so
    // finer source data loses precision here.
    std::vector<std::uint32_t> row(static_cast<std::size_t>(image.Width));
    for (int y = 0; y < image.Height; ++y) {
        RasterRowToArgb(image.PixelType, &image.Palette, image.Row(y), row.data(), image.Width);
        ArgbToRasterRow(type, &out.Palette, row.data(), out.Row(y), image.Width);
    }
    return out;
}
