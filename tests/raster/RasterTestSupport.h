// Helpers of the raster tests: images of every pixel type in their canonical form, and
// comparison of images.
#pragma once
#include "RasterPixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>

// An image whose pixels are what the converters produce for the type (random or smooth), so
// that lossless paths must give it back byte for byte; padding bytes stay zero.
inline TRasterImage MakeTestImage(int width, int height, TRasterPixelType type, bool smooth, unsigned seed = 7)
{
    TRasterImage img = MakeRasterImage(width, height, type);
    // A small xorshift generator: the Debug build runs it over tens of millions of bytes.
    std::uint32_t state = seed * 2654435761u + type * 131u + unsigned(width) + 1;
    auto random = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    std::vector<std::uint32_t> argb(static_cast<std::size_t>(width));
    const std::int64_t used = RasterRowBytesUnpadded(type, width);
    for (int y = 0; y < height; ++y) {
        if (type > kMaxDrawablePixelType || (RasterPaletteEntries(type) > 0 && !smooth)) {
            std::uint8_t* out = img.Row(y);
            for (std::int64_t i = 0; i < used; i += 4) {
                const std::uint32_t r = random();
                std::memcpy(out + i, &r, std::size_t(std::min<std::int64_t>(4, used - i)));
            }
            if (type == 16) // keep the doubles finite
                for (int x = 0; x < width; ++x)
                    img.Row(y)[8 * x + 7] &= 0x3F;
            continue;
        }
        for (int x = 0; x < width; ++x) {
            std::uint32_t c = random();
            if (smooth) // slow waves: what photographs look like to a JPEG coder
                c = 0xFF000000u | std::uint32_t(128 + 100 * std::sin(x / 40.0)) << 16
                    | std::uint32_t(128 + 100 * std::cos(y / 30.0 + x / 70.0)) << 8
                    | std::uint32_t(128 + 100 * std::sin((x + y) / 55.0));
            if (type != 11 && type != 6)
                c |= 0xFF000000u;
            argb[std::size_t(x)] = c;
        }
        ArgbToRasterRow(type, &img.Palette, argb.data(), img.Row(y), width);
    }
    return img;
}

// Peak signal-to-noise ratio of two drawable images over their ARGB colours (dB; 99 when equal).
inline double ImagePsnr(const TRasterImage& a, const TRasterImage& b)
{
    std::vector<std::uint32_t> ra(std::size_t(a.Width)), rb(std::size_t(b.Width));
    double sum = 0;
    for (int y = 0; y < a.Height; ++y) {
        RasterRowToArgb(a.PixelType, &a.Palette, a.Row(y), ra.data(), a.Width);
        RasterRowToArgb(b.PixelType, &b.Palette, b.Row(y), rb.data(), b.Width);
        for (int x = 0; x < a.Width; ++x)
            for (int shift = 0; shift < 24; shift += 8) {
                const double d =
                    double((ra[std::size_t(x)] >> shift) & 0xFF) - double((rb[std::size_t(x)] >> shift) & 0xFF);
                sum += d * d;
            }
    }
    const double mse = sum / (3.0 * a.Width * a.Height);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The pixel-carrying bytes of two images agree (padding is not compared).
inline bool SamePixels(const TRasterImage& a, const TRasterImage& b)
{
    if (a.Width != b.Width || a.Height != b.Height || a.PixelType != b.PixelType)
        return false;
    const std::int64_t used = RasterRowBytesUnpadded(a.PixelType, a.Width);
    const int bits = int((std::int64_t(a.Width) * RasterPixelBits(a.PixelType)) % 8);
    for (int y = 0; y < a.Height; ++y) {
        const std::int64_t whole = bits == 0 ? used : used - 1;
        if (std::memcmp(a.Row(y), b.Row(y), std::size_t(whole)) != 0)
            return false;
        if (bits != 0) {
            const std::uint8_t mask = std::uint8_t(0xFF << (8 - bits));
            if ((a.Row(y)[whole] & mask) != (b.Row(y)[whole] & mask))
                return false;
        }
    }
    return true;
}
