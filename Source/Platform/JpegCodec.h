// JPEG compression and decompression through libjpeg, for the graphics and the raster code.
// Decoding distrusts its input: damaged data (data that end or meet a marker before the last
// row, a size or coefficient buffers beyond what the file's bytes can describe) and whole images
// larger than the image readers' allocation limit are refused with EInvalidGraphic. CMYK and YCCK files decode to RGB.
#pragma once
#include "Graphics.h"

#include <QByteArray>
#include <QImage>
#include <cstdint>
#include <functional>
#include <memory>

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

// Whether a file of some bytes can describe an image of width x height pixels. Every 8 x 8 block
// a scan codes costs at least one bit, and one block covers at most 32 x 32 pixels (a component
// sampled a quarter of the largest); a file declaring more is damaged (a header followed by
// too little data), however its entropy-coded data would end.
inline constexpr std::int64_t kJpegPixelsPerByte = 8 * 32 * 32;
inline constexpr std::int64_t kJpegFreePixels = std::int64_t(1) << 24;
bool JpegBytesCanCarry(std::int64_t width, std::int64_t height, std::int64_t bytes);

// The most bytes of whole-image coefficient buffers (what libjpeg keeps for a progressive or
// multi-scan file: 128 bytes an 8 x 8 block of every component) a file of some bytes may make
// the decoder allocate: a fixed 256 MB up to 1 MB of file, then 1,024 bytes a byte more (a block
// costs a scan at least a bit). A file asking more is refused from its header.
inline constexpr std::int64_t kJpegFreeCoefficientBytes = std::int64_t(256) << 20;
inline constexpr std::int64_t kJpegCoefficientBytesPerByte = 8 * 128;
std::int64_t JpegCoefficientBudget(std::int64_t bytes);

// A decoder handing out rows in order, for images of any size: nothing but libjpeg's own state
// and, for CMYK data, one row band is held. Every failure raises EInvalidGraphic and leaves the
// decoder unusable.
class TJpegRowDecoder {
public:
    // Reads up to count bytes into buffer; 0 at the end of the data.
    using TReader = std::function<std::int64_t(std::uint8_t* buffer, std::int64_t count)>;
    // dataBytes: the size of the whole file when known, which bounds the size it may declare
    // (JpegBytesCanCarry) and its coefficient buffers (JpegCoefficientBudget); -1 leaves both
    // unchecked.
    explicit TJpegRowDecoder(TReader read, std::int64_t dataBytes = -1);
    // Over bytes that outlive the decoder (their size bounds the image's).
    TJpegRowDecoder(const std::uint8_t* data, std::size_t size);
    ~TJpegRowDecoder();
    TJpegRowDecoder(const TJpegRowDecoder&) = delete;
    TJpegRowDecoder& operator=(const TJpegRowDecoder&) = delete;

    // Reads the header: the size and whether the data are greyscale.
    void ReadHeader();
    int Width() const;
    int Height() const;
    bool Grayscale() const;
    // Starts decoding into Grayscale8, RGB888 or BGR888 rows.
    void Start(QImage::Format format);
    // Decodes up to count more rows into rows (each Width() pixels of the started format);
    // returns how many were decoded.
    int ReadRows(std::uint8_t* const* rows, int count);
    int NextRow() const;

    struct TState;

private:
    std::unique_ptr<TState> state_;
};

// An encoder taking rows in order, for images of any size: the file's bytes go to the writer in
// pieces as they are made. Rows are Grayscale8, RGB888 or BGR888. Every failure raises
// EInvalidGraphic (what the writer raises passes through) and leaves the encoder unusable.
class TJpegRowEncoder {
public:
    using TWriter = std::function<void(const std::uint8_t* data, std::int64_t count)>;
    TJpegRowEncoder(TWriter write, int width, int height, QImage::Format format, int quality = kDefaultJpegQuality);
    ~TJpegRowEncoder();
    TJpegRowEncoder(const TJpegRowEncoder&) = delete;
    TJpegRowEncoder& operator=(const TJpegRowEncoder&) = delete;

    // Compresses count more rows; the last one ends the file.
    void WriteRows(const std::uint8_t* const* rows, int count);

    struct TState;

private:
    std::unique_ptr<TState> state_;
};
