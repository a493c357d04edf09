// JPEG compression and decompression through libjpeg, for the graphics and the raster code.
// Decoding distrusts its input: damaged data and images larger than the image readers'
// allocation limit are refused with EInvalidGraphic.
#pragma once
#include "Graphics.h"

#include <QByteArray>
#include <QImage>

inline constexpr int kDefaultJpegQuality = 90;

// Baseline JPEG of the image as RGB at the given quality (1 to 100); empty for a null image.
QByteArray JpegEncode(const QImage& image, int quality = kDefaultJpegQuality);
// The image as RGB888; raises EInvalidGraphic for data that is not a decodable JPEG.
QImage JpegDecode(const QByteArray& data);
// The same for a greyscale JPEG from a Grayscale8 image, and a decoder giving the image in one of
// RGB888, BGR888 or Grayscale8 (colour data converted by libjpeg); used by the raster tiles.
QByteArray JpegEncodeGrayscale(const QImage& image, int quality = kDefaultJpegQuality);
// With a buffer, the pixels go straight into it (rows stride bytes apart) when the image is at
// most maxWidth x maxHeight, and the image returned is over that buffer; larger images raise.
QImage JpegDecodeAs(const QByteArray& data, QImage::Format format, uchar* buffer = nullptr, qsizetype stride = 0,
                    int maxWidth = 0, int maxHeight = 0);
