// Image file codecs of the raster engine, all working in memory on the raster pixel layout:
// a BMP codec of our own (1 to 32 bits, RLE4, RLE8, bit fields), and PNG (libpng), JPEG
// (libjpeg through JpegCodec.h), TIFF (libtiff) and GIF (giflib). Decoders distrust their
// input: declared sizes are checked against the data and against MaxDecodedImageBytes before
// anything is allocated, and every failure is an ERasterError with SInvalidRasterImage.
#pragma once
#include "RasterPixels.h"

#include <QByteArray>

inline const QString SInvalidRasterImage = QStringLiteral("Неверный формат растра");

namespace RasterFileKinds {
constexpr TRasterFileKind rfkUnknown = 0;
constexpr TRasterFileKind rfkRst = 1;
constexpr TRasterFileKind rfkBmp = 2;
constexpr TRasterFileKind rfkJpeg = 3;
constexpr TRasterFileKind rfkTiff = 4;
constexpr TRasterFileKind rfkPng = 5;
constexpr TRasterFileKind rfkGif = 6;
} // namespace RasterFileKinds

// The kind (2-6) whose signature starts the bytes, else 0.
TRasterFileKind DetectRasterImageKind(const QByteArray& data);
// Decodes a BMP, JPEG, TIFF, PNG or GIF file by its signature. Images wider or higher than the
// limits are refused before their pixels are allocated (tiles know their size).
inline constexpr int kMaxRasterImageSide = 1000000;
TRasterImage DecodeRasterImage(const QByteArray& data, int maxWidth = kMaxRasterImageSide,
                               int maxHeight = kMaxRasterImageSide);

TRasterImage BmpDecode(const QByteArray& data, int maxWidth = kMaxRasterImageSide, int maxHeight = kMaxRasterImageSide);
// Types 0-11; 16-bit types as 5-5-5 (6, 7) or 5-6-5 bit fields (8), 32-bit types as plain 32 bits.
QByteArray BmpEncode(const TRasterImage& image);

TRasterImage PngDecode(const QByteArray& data, int maxWidth = kMaxRasterImageSide, int maxHeight = kMaxRasterImageSide);
// Palette types as palette PNGs of their own depth, the others as RGB or RGBA (alpha types).
QByteArray PngEncode(const TRasterImage& image);

// Greyscale JPEG files and grey = true decode to type 5, others to type 9.
TRasterImage JpegDecodeRaster(const QByteArray& data, bool grey = false, int maxWidth = kMaxRasterImageSide,
                              int maxHeight = kMaxRasterImageSide);
// Drawable types; grey gives a greyscale JPEG.
QByteArray JpegEncodeRaster(const TRasterImage& image, int quality, bool grey);

TRasterImage TiffDecode(const QByteArray& data, int maxWidth = kMaxRasterImageSide, int maxHeight = kMaxRasterImageSide);
// compression is a libtiff compression code (1 none, 5 LZW, 3 CCITT G3, 4 CCITT G4, 32773
// PackBits); CCITT needs a 1-bit image. Palette types keep their indexes.
QByteArray TiffEncode(const TRasterImage& image, int compression);

TRasterImage GifDecode(const QByteArray& data, int maxWidth = kMaxRasterImageSide, int maxHeight = kMaxRasterImageSide);
// Palette types keep their indexes; other types are mapped onto the default 256-colour palette.
QByteArray GifEncode(const TRasterImage& image);
