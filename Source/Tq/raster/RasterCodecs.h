// Image file codecs of the raster engine, on the raster pixel layout: a BMP codec of our own
// (1 to 32 bits, RLE4, RLE8, bit fields), and PNG (libpng), JPEG (libjpeg through
// JpegCodec.h), TIFF (libtiff) and GIF (giflib). Decoders read from memory or a stream and
// hand their rows to a sink band by band, or row by row in any order where the format delivers
// them out of order (interlaced PNG and GIF, bottom-up RLE BMP), so that an image of any size
// never has to be held whole. Decoders distrust their input: declared sizes are checked against
// the data and the limits before anything is allocated, and a damaged file is an ERasterError
// with SInvalidRasterImage.
#pragma once
#include "RasterPixels.h"

#include <QByteArray>
#include <exception>
#include <memory>
#include <vector>

class TStream;

inline const QString SInvalidRasterImage = QStringLiteral("Неверный формат растра");
inline const QString SRasterOutOfMemory = QStringLiteral("Недостаточно памяти для загрузки растра");

// A file to decode: bytes in memory (not copied), or a stream from a position on (read through
// a buffer of its own). Reads and seeks never pass the end.
class TRasterCodecInput {
public:
    TRasterCodecInput(const std::uint8_t* data, std::int64_t size);
    explicit TRasterCodecInput(const QByteArray& bytes);
    TRasterCodecInput(TStream& stream, std::int64_t start, std::int64_t size);
    ~TRasterCodecInput();
    TRasterCodecInput(const TRasterCodecInput&) = delete;
    TRasterCodecInput& operator=(const TRasterCodecInput&) = delete;

    std::int64_t Size() const { return size_; }
    std::int64_t Position() const { return position_; }
    void Seek(std::int64_t position);
    // Up to count bytes; fewer only at the end.
    std::int64_t Read(void* buffer, std::int64_t count);
    // The whole file when it is in memory, else null.
    const std::uint8_t* Memory() const { return data_; }
    // Up to count bytes from the start, the position kept.
    QByteArray Head(int count);
    // What a failing stream raised: decoders only see a short read, the caller gets the cause.
    std::exception_ptr Failure() const { return failure_; }

private:
    const std::uint8_t* data_ = nullptr;
    TStream* stream_ = nullptr;
    std::int64_t start_ = 0;
    std::int64_t size_ = 0;
    std::int64_t position_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::int64_t bufferStart_ = 0;
    std::int64_t bufferSize_ = 0;
    std::exception_ptr failure_;
};

// Rows Top to Top + Rows - 1 of a decoded image, RowBytes apart from Bits.
struct TRasterBand {
    std::uint8_t* Bits = nullptr;
    std::int64_t RowBytes = 0;
    int Top = 0;
    int Rows = 0;
    bool Holds(int y) const { return Bits != nullptr && y >= Top && y < Top + Rows; }
    std::uint8_t* Row(int y) const { return Bits + RowBytes * (y - Top); }
};

// Where a decoder puts its rows: Start once, then either Band for rows in ascending order
// (asking for a later band finishes the earlier ones) or PutRow and GetRow for rows in any
// order, then Finish. A decoder writes every pixel byte of every row; a band's memory may hold
// what an earlier band left.
class TRasterRowSink {
public:
    virtual ~TRasterRowSink() = default;
    virtual void Start(int width, int height, TRasterPixelType type, const TRasterPalette& palette) = 0;
    // The band holding row y.
    virtual TRasterBand Band(int y) = 0;
    // Row y (RasterRowBytes of the image's type and width) stored, or read back as stored so far:
    // zero where nothing was stored yet.
    virtual void PutRow(int y, const std::uint8_t* row) = 0;
    virtual void GetRow(int y, std::uint8_t* row) = 0;
    virtual void Finish() = 0;
};

// The sink that keeps the image whole (up to MaxDecodedImageBytes).
class TRasterImageSink : public TRasterRowSink {
public:
    void Start(int width, int height, TRasterPixelType type, const TRasterPalette& palette) override;
    TRasterBand Band(int y) override;
    void PutRow(int y, const std::uint8_t* row) override;
    void GetRow(int y, std::uint8_t* row) override;
    void Finish() override {}
    TRasterImage Take() { return std::move(image_); }

private:
    TRasterImage image_;
};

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
// The same into a sink; the kind decoded, or ERasterError.
TRasterFileKind DecodeRasterImageTo(TRasterCodecInput& input, TRasterRowSink& sink, int maxWidth = kMaxRasterImageSide,
                                    int maxHeight = kMaxRasterImageSide);

// Rows of an image handed to an encoder top to bottom, so that an image of any size is written
// without being held whole: Row(y) is asked for once per row, in order, and stays valid until
// the next call.
class TRasterRowSource {
public:
    TRasterRowSource(int width, int height, TRasterPixelType type, TRasterPalette palette)
        : Width(width), Height(height), PixelType(type), Palette(std::move(palette))
    {}
    virtual ~TRasterRowSource() = default;
    virtual const std::uint8_t* Row(int y) = 0;

    const int Width;
    const int Height;
    const TRasterPixelType PixelType;
    const TRasterPalette Palette;
};

// The rows of a whole image.
class TRasterImageRows final : public TRasterRowSource {
public:
    explicit TRasterImageRows(const TRasterImage& image);
    const std::uint8_t* Row(int y) override { return image_.Row(y); }

private:
    const TRasterImage& image_;
};

// Another source's rows converted to a type (a palette type takes the palette given, or its
// default one), pixel by pixel as ConvertRasterImage does.
class TConvertedRasterRows final : public TRasterRowSource {
public:
    TConvertedRasterRows(TRasterRowSource& source, TRasterPixelType type, const TRasterPalette& palette);
    const std::uint8_t* Row(int y) override;

private:
    TRasterRowSource& source_;
    std::vector<std::uint32_t> argb_;
    std::vector<std::uint8_t> row_;
};

// Row encoders writing into a stream from its position on (BMP and TIFF seek within what they
// wrote). Types as the whole-image encoders below take them; ERasterError for a type they do
// not take or a failing encoder, the stream's own errors as they are. A PNG's deflate level is
// 0-9, or -1 for the library's default.
void BmpEncodeRows(TRasterRowSource& rows, TStream& out);
void PngEncodeRows(TRasterRowSource& rows, TStream& out, int deflateLevel = -1);
void JpegEncodeRows(TRasterRowSource& rows, int quality, bool grey, TStream& out);
void TiffEncodeRows(TRasterRowSource& rows, int compression, TStream& out);

TRasterImage BmpDecode(const QByteArray& data, int maxWidth = kMaxRasterImageSide, int maxHeight = kMaxRasterImageSide);
// Types 0-11; 16-bit types as 5-5-5 (6, 7) or 5-6-5 bit fields (8), 32-bit types as plain 32 bits.
QByteArray BmpEncode(const TRasterImage& image);

TRasterImage PngDecode(const QByteArray& data, int maxWidth = kMaxRasterImageSide, int maxHeight = kMaxRasterImageSide);
// Palette types as palette PNGs of their own depth, the others as RGB or RGBA (alpha types).
QByteArray PngEncode(const TRasterImage& image);
QByteArray PngEncode(const TRasterImage& image, int deflateLevel);

// Greyscale JPEG files and grey = true decode to type 5, others to type 9.
TRasterImage JpegDecodeRaster(const QByteArray& data, bool grey = false, int maxWidth = kMaxRasterImageSide,
                              int maxHeight = kMaxRasterImageSide);
// Drawable types; grey gives a greyscale JPEG.
QByteArray JpegEncodeRaster(const TRasterImage& image, int quality, bool grey);

TRasterImage TiffDecode(const QByteArray& data, int maxWidth = kMaxRasterImageSide,
                        int maxHeight = kMaxRasterImageSide);
// compression is a libtiff compression code (1 none, 5 LZW, 3 CCITT G3, 4 CCITT G4, 32773
// PackBits); CCITT needs a 1-bit image. Palette types keep their indexes.
QByteArray TiffEncode(const TRasterImage& image, int compression);

TRasterImage GifDecode(const QByteArray& data, int maxWidth = kMaxRasterImageSide, int maxHeight = kMaxRasterImageSide);
// Palette types keep their indexes; other types are mapped onto the default 256-colour palette.
QByteArray GifEncode(const TRasterImage& image);
