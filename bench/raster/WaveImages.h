// Large test images for the raster benchmarks: smooth waves, as photographs look to a coder, made
// row by row from per-axis tables and written as JPEG or PNG files without holding the image.
#pragma once
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <vector>

// Computes a repeatable RGB pattern and streams it into an image file. The constructor does all
// the trigonometry once, so row() only looks up and averages bytes, and gives the same bytes
// whenever the same y is asked for again. Each writer builds its own tables and passes one reused
// row buffer to libjpeg or libpng, so memory grows with width plus height, not with their product.
struct TWaves {
    int Width;
    std::vector<std::uint8_t> across, down, diagonal;
    TWaves(int width, int height)
        : Width(width), across(std::size_t(width)), down(std::size_t(height)),
          diagonal(std::size_t(width) + std::size_t(height))
    {
        // The wave stays within 28..228, so the cast to a byte never wraps.
        for (std::size_t i = 0; i < across.size(); ++i)
            across[i] = std::uint8_t(128 + 100 * std::sin(double(i) / 40.0));
        for (std::size_t i = 0; i < down.size(); ++i)
            down[i] = std::uint8_t(128 + 100 * std::cos(double(i) / 30.0));
        // row() indexes this table with x + y, at most width + height - 2.
        for (std::size_t i = 0; i < diagonal.size(); ++i)
            diagonal[i] = std::uint8_t(128 + 100 * std::sin(double(i) / 55.0));
    }
    // Row y as RGB bytes.
    void row(int y, std::uint8_t* out) const
    {
        for (int x = 0; x < Width; ++x) {
            out[3 * x] = across[std::size_t(x)];
            // The sum is taken as int, so it can pass 255 before halving: at x = 0, y = 0 it is
            // (228 + 128) / 2 = 178. The modulo keeps the sevenfold step inside the table.
            out[3 * x + 1] = std::uint8_t((down[std::size_t(y)] + across[std::size_t((x * 7) % Width)]) / 2);
            out[3 * x + 2] = diagonal[std::size_t(x + y)];
        }
    }
};

inline void WriteWavesJpeg(const QString& name, int width, int height)
{
    const TWaves waves(width, height);
    FILE* f = std::fopen(name.toLocal8Bit().constData(), "wb");
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, f);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space and reset the quality, hence this place between the
    // two.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<std::uint8_t> row(std::size_t(width) * 3);
    // jpeg_write_scanlines advances next_scanline, which ends the loop.
    while (info.next_scanline < info.image_height) {
        waves.row(int(info.next_scanline), row.data());
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&info, &p, 1);
    }
    // Flushes the remaining output, so it must precede fclose.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(f);
}

inline void WriteWavesPng(const QString& name, int width, int height, bool interlaced = false)
{
    const TWaves waves(width, height);
    FILE* f = std::fopen(name.toLocal8Bit().constData(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // 7 for Adam7, otherwise 1.
    const int passes = png_set_interlace_handling(png);
    std::vector<std::uint8_t> row(std::size_t(width) * 3);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < height; ++y) {
            // Every pass needs all the full-width rows, from which libpng picks its pixels, so
            // interlacing makes each row seven times.
            waves.row(y, row.data());
            png_write_row(png, row.data());
        }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}
