// Pixel types of rasters and their memory layout, palettes, and the row converters between
// that layout and 32-bit ARGB. The layout is the one tiles and raster files keep: rows padded
// to 4 bytes, 1- and 4-bit pixels most significant bits first, colour bytes in B, G, R(, A)
// order, 16-bit pixels little-endian. Converters take and give one row at a time.
#pragma once
#include "SysUtils.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

KELVO_DECLARE_EXCEPTION(ERasterError, Exception)

using TRasterPixelType = std::uint8_t;
using TRasterFileKind = std::uint8_t;
using TRasterTileCompression = std::uint8_t;

inline constexpr TRasterPixelType kMaxRasterPixelType = 16;
inline constexpr TRasterPixelType kMaxDrawablePixelType = 11;

// Bits of one pixel of a type (0 for an unknown type).
int RasterPixelBits(TRasterPixelType type);
// Bytes of a row of width pixels before padding; -1 for an unknown type.
std::int64_t RasterRowBytesUnpadded(TRasterPixelType type, std::int64_t width);
// The same rounded up to a multiple of 4.
std::int64_t RasterRowBytes(TRasterPixelType type, std::int64_t width);
// The pixel count tile widths are rounded up to (1 when there is none).
int RasterPixelAlignment(TRasterPixelType type);
// Entries of the palette the type needs (0: none).
int RasterPaletteEntries(TRasterPixelType type);
// The name shown to the user, "(неизвестно)" for an unknown type.
QString RasterPixelTypeName(TRasterPixelType type);
// Whether the type carries an alpha channel (6 and 11).
bool RasterPixelHasAlpha(TRasterPixelType type);

// A palette: flags (1 has alpha, 2 greyscale, 4 halftone) and ARGB entries.
struct TRasterPalette {
    std::uint32_t Flags = 0;
    std::vector<std::uint32_t> Entries;
    std::uint32_t Count() const { return static_cast<std::uint32_t>(Entries.size()); }
    friend bool operator==(const TRasterPalette&, const TRasterPalette&) = default;
};

// The default palette of a type with a palette (empty for the others).
TRasterPalette DefaultRasterPalette(TRasterPixelType type);
bool IsGrayPalette(const TRasterPalette& palette);
// Whether indexes of the given bits are grey levels through the palette: it is the full grey ramp
// of that depth (a 2- or 16-entry grey palette under 8-bit indexes is not).
bool IsGrayRamp(const TRasterPalette& palette, int bits);
// The palette type of indexes of the given bits (1, 4 or 8): its grey variant only when the
// palette is the full grey ramp of that depth.
TRasterPixelType IndexedRasterType(int bits, const TRasterPalette& palette);

// An image in the raster layout, held whole: what the file codecs decode into and encode from.
struct TRasterImage {
    int Width = 0;
    int Height = 0;
    TRasterPixelType PixelType = 9;
    std::int64_t RowBytes = 0;
    std::vector<std::uint8_t> Bits;
    TRasterPalette Palette;

    bool Empty() const { return Width <= 0 || Height <= 0; }
    std::uint8_t* Row(int y) { return Bits.data() + RowBytes * y; }
    const std::uint8_t* Row(int y) const { return Bits.data() + RowBytes * y; }
};

// Largest decoded image the codecs allocate (bytes); bigger declared sizes are refused.
std::int64_t MaxDecodedImageBytes();
// A zero-filled image of the size and type; ERasterError when too large or of a bad size.
TRasterImage MakeRasterImage(int width, int height, TRasterPixelType type);

// One row of width pixels of type into ARGB (palette types look their indexes up in palette;
// an index outside it gives opaque black). Data types are shown as grey.
void RasterRowToArgb(TRasterPixelType type, const TRasterPalette* palette, const std::uint8_t* source,
                     std::uint32_t* dest, int width);
// The reverse for types 0-11: palette types take the nearest palette entry (grey palettes by
// luminance); types without alpha drop it.
void ArgbToRasterRow(TRasterPixelType type, const TRasterPalette* palette, const std::uint32_t* source,
                     std::uint8_t* dest, int width);
// A whole image converted into another drawable type with the given palette.
TRasterImage ConvertRasterImage(const TRasterImage& image, TRasterPixelType type, const TRasterPalette& palette);
