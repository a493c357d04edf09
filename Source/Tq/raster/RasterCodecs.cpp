// Image file codecs of the raster engine. libpng reports errors through longjmp, libtiff and
// giflib through return codes; nothing with a destructor lives between a setjmp and its
// longjmp in the PNG code.
#include "RasterCodecs.h"

#include "RasterProgress.h"

#include "Classes.h"
#include "JpegCodec.h"

#include <QImage>
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <gif_lib.h>
#include <memory>
#include <png.h>
#include <tiffio.h>

namespace {

// Decodes BMP, PNG, JPEG, TIFF and GIF data into raster rows and encodes rasters back into these
// formats. A decoder pulls bytes from a TRasterCodecInput, checks the declared size, calls the
// sink's Start with the pixel type and palette, stores rows through Band or PutRow and ends with
// Finish. The row encoders pull from a TRasterRowSource, convert pixel types their format cannot
// hold and write to a TStream, while GIF encoding takes a whole image. Functions on whole images
// wrap the row versions with a memory input or stream. Callbacks that run inside C libraries set a
// stream's exception aside, and it is raised once the library has returned.
[[noreturn]] void invalid() { throw ERasterError(SInvalidRasterImage); }

constexpr int kMaxSide = kMaxRasterImageSide;

// Takes 64-bit sides so that header values are compared before callers narrow them to int. The
// caller's limits can lower kMaxSide but not raise it, and a zero or negative side is refused as
// well.
void checkSize(std::int64_t w, std::int64_t h, int maxWidth, int maxHeight)
{
    if (w < 1 || h < 1 || w > std::min(maxWidth, kMaxSide) || h > std::min(maxHeight, kMaxSide))
        invalid();
}

// --- little-endian helpers ------------------------------------------------------------------

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
// Builds the value from single bytes, so the host's byte order and the pointer's alignment do not
// matter: bytes 34 12 (hex) give 0x1234.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Appends the low byte first whatever the host's byte order: 40 becomes 28 00 00 00 in hex.
void put32(QByteArray& b, std::uint32_t v)
{
    const char c[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    b.append(c, 4);
}
void put16(QByteArray& b, std::uint16_t v)
{
    const char c[2] = {char(v), char(v >> 8)};
    b.append(c, 2);
}

// Entries are 0xAARRGGBB. One entry whose alpha is not 0xFF is enough to set flag bit 1:
// 0x80FF0000 sets it, 0xFFFF0000 does not. The PNG and GIF decoders use this for palettes that may
// carry transparency.
TRasterPalette paletteFromArgb(std::vector<std::uint32_t> entries)
{
    TRasterPalette p{0, std::move(entries)};
    for (std::uint32_t e : p.Entries)
        if ((e >> 24) != 0xFF)
            p.Flags |= 1;
    return p;
}

bool isPaletteType(TRasterPixelType t) { return RasterPaletteEntries(t) > 0; }

// The rows in a type the encoders take, converted through holder when they are not.
TRasterRowSource& encodableRows(TRasterRowSource& rows, TRasterPixelType fallback,
                                std::unique_ptr<TConvertedRasterRows>& holder)
{
    // These rows go to the encoder as they are: holder stays empty and the returned reference is
    // the caller's own source.
    if (isPaletteType(rows.PixelType) || rows.PixelType == 9 || rows.PixelType == 11)
        return rows;
    // A type with alpha goes to 11 whatever the fallback is, so its transparency survives. The
    // converter reads from rows on demand and holder owns it, so both must outlive the returned
    // reference.
    holder = std::make_unique<TConvertedRasterRows>(rows, RasterPixelHasAlpha(rows.PixelType) ? 11 : fallback,
                                                    TRasterPalette{});
    return *holder;
}

// Runs before an encoder computes sizes, so the code after it can count on at least one row of at
// least one pixel.
void checkEncodable(const TRasterRowSource& rows)
{
    if (rows.Width < 1 || rows.Height < 1 || rows.PixelType > kMaxDrawablePixelType)
        invalid();
}

// An encoder's bytes in memory.
template <class F>
QByteArray encodeToBytes(F&& encode)
{
    // The encoders need a seekable stream rather than a byte array to append to: BMP places its
    // rows from the bottom up, and TIFF goes back to positions it has already written.
    TMemoryStream out;
    encode(out);
    return out.Bytes();
}

// --- BMP --------------------------------------------------------------------------------------

int maskShift(std::uint32_t m)
{
    // Counts the zero bits below the lowest set bit: 0x7E0 gives 5. The test for zero ends the
    // loop for an empty mask, which would otherwise shift for ever; it gives 0.
    int s = 0;
    while (m != 0 && (m & 1) == 0) {
        m >>= 1;
        ++s;
    }
    return s;
}
// Counts the run of ones that starts at the lowest set bit: 0x7E0 shifted by 5 is 0x3F, which
// gives 6. The count stops at the first zero bit, so an empty mask gives 0.
int maskBits(std::uint32_t m)
{
    m >>= maskShift(m);
    int b = 0;
    while (m & 1) {
        m >>= 1;
        ++b;
    }
    return b;
}
// Extracts one channel and scales it to 0..255 with rounding. With mask 0x7E0 the channel has 6
// bits and max is 63, so a channel value of 32 gives (32 * 255 + 31) / 63 = 130, and 63 gives 255.
std::uint8_t maskValue(std::uint32_t v, std::uint32_t mask)
{
    // A channel without a mask reads as 0. Without this test bits would be 0, max would be 0 and
    // the last line would divide by zero.
    if (mask == 0)
        return 0;
    const int bits = maskBits(mask);
    const std::uint32_t x = (v & mask) >> maskShift(mask);
    // Wide channels keep their top eight bits: a 10-bit value of 0x3FF is shifted by 2 and gives
    // 255. This also keeps the multiplication below to channels of fewer than 8 bits.
    if (bits >= 8)
        return static_cast<std::uint8_t>(x >> (bits - 8));
    const std::uint32_t max = (1u << bits) - 1;
    return static_cast<std::uint8_t>((x * 255 + max / 2) / max);
}

// --- PNG ----------------------------------------------------------------------------------------

void pngRead(png_structp png, png_bytep out, png_size_t count)
{
    auto* input = static_cast<TRasterCodecInput*>(png_get_io_ptr(png));
    // A short count means either the end of the data or a stream exception that Read has put
    // aside. Both leave through png_error and its jump; DecodeRasterImageTo later tells them apart
    // by the input's Failure.
    if (input->Read(out, std::int64_t(count)) != std::int64_t(count))
        png_error(png, "short");
}
// Where an encoder's bytes go: the stream, whose failure is kept to be raised once libpng or
// libtiff is left (an exception must not pass through their C frames).
struct TEncoderOutput {
    TStream* stream = nullptr;
    std::exception_ptr failure;
    // Turns an exception into false, which each callback then reports in its library's own way.
    // The first exception is the one kept, since later ones may merely follow from it.
    bool Write(const void* data, std::int64_t count) noexcept
    {
        try {
            stream->WriteBuffer(data, count);
            return true;
        } catch (...) {
            // See above: raised once the C library has returned.
            if (!failure)
                failure = std::current_exception();
            return false;
        }
    }
    // Does nothing when no write failed, so encoders can call it before invalid() to prefer the
    // stream's own error, and again after a run that seemed to succeed.
    void RaiseFailure() const
    {
        if (failure)
            std::rethrow_exception(failure);
    }
};

// By the time png_error jumps, Write has returned and its catch block is left, so the jump crosses
// no C++ cleanup.
void pngWrite(png_structp png, png_bytep data, png_size_t count)
{
    if (!static_cast<TEncoderOutput*>(png_get_io_ptr(png))->Write(data, std::int64_t(count)))
        png_error(png, "write");
}
// Given to libpng so that it does not fall back on its own flush function, which takes the io
// pointer for a FILE*.
void pngFlush(png_structp) {}
// libpng requires that an error handler does not return. This one jumps to the setjmp of the
// running decoder or encoder without printing anything.
void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// --- TIFF in memory -------------------------------------------------------------------------

// A TIFF read from an input, or written into a stream from base on.
struct TiffMemory {
    // Set when writing, while in is set when reading. The read and write callbacks test their own
    // pointer, so a call in the wrong direction yields no data or an error instead of a null
    // access.
    TEncoderOutput* out = nullptr;
    TRasterCodecInput* in = nullptr;
    // Added to pos on writing, so that a TIFF may begin in the middle of a stream while libtiff
    // counts its offsets from 0.
    std::int64_t base = 0;
    // When reading, the input's full length, set by the decoder. When writing, the furthest end
    // reached so far, which also tells the encoder where to leave the stream.
    toff_t size = 0;
    toff_t pos = 0;
};

tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t n)
{
    auto* m = static_cast<TiffMemory*>(h);
    // A seek may have moved pos beyond the end; such a read yields 0 bytes.
    if (n <= 0 || m->in == nullptr || m->pos >= m->size)
        return 0;
    // The position is set before each read, because tiffSeek changes pos alone and does not touch
    // the input.
    m->in->Seek(std::int64_t(m->pos));
    const std::int64_t k = m->in->Read(buf, n);
    m->pos += toff_t(k);
    return tmsize_t(k);
}
tmsize_t tiffWrite(thandle_t h, void* buf, tmsize_t n)
{
    auto* m = static_cast<TiffMemory*>(h);
    if (m->out == nullptr || n < 0)
        return -1;
    // SetPosition can throw too and lies outside the guard in Write, so it needs its own: no
    // exception may reach libtiff's C frames.
    try {
        m->out->stream->SetPosition(m->base + std::int64_t(m->pos));
    } catch (...) {
        // See above: raised once the C library has returned.
        m->out->failure = std::current_exception();
        return -1;
    }
    if (!m->out->Write(buf, n))
        return -1;
    m->pos += toff_t(n);
    // libtiff goes back to fill in offsets it wrote earlier, so the size may only grow: rewriting
    // 8 bytes at 0 in a file of 1000 bytes leaves it at 1000.
    m->size = std::max(m->size, m->pos);
    return n;
}
// Changes pos alone; the next read or write applies it. toff_t is unsigned, so a negative offset
// arrives as a huge value and the addition wraps round to the intended position.
toff_t tiffSeek(thandle_t h, toff_t off, int whence)
{
    auto* m = static_cast<TiffMemory*>(h);
    toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
    m->pos = base + off;
    return m->pos;
}
// Nothing to release: the stream, the input and the TiffMemory belong to the caller of tiffOpen.
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<TiffMemory*>(h)->size; }
// Returning 0 declines memory mapping, so libtiff fetches its data through tiffRead.
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}
// Returning 1 tells libtiff that the message has been dealt with, so its global handlers stay
// silent. Failures are seen through return values instead.
int tiffSilent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

// The handle keeps the address of m for its callbacks, and closing it may still write through
// them. So m, and the output or input it points to, must outlive the returned pointer. An open
// that fails gives an empty pointer, for which callers test.
std::unique_ptr<TIFF, TiffCloser> tiffOpen(TiffMemory& m, const char* mode)
{
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    // Limits each single allocation libtiff makes, so that sizes taken from a file's tags cannot
    // ask for more than this at once.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(MaxDecodedImageBytes()));
    TIFFOpenOptionsSetErrorHandlerExtR(opts, &tiffSilent, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, &tiffSilent, nullptr);
    TIFF* t = TIFFClientOpenExt("memory", mode, &m, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                tiffUnmap, opts);
    // The options are needed during the open call alone, so they are freed at once, whether or not
    // it succeeded.
    TIFFOpenOptionsFree(opts);
    return std::unique_ptr<TIFF, TiffCloser>(t);
}

// --- GIF in memory --------------------------------------------------------------------------

int gifRead(GifFileType* gif, GifByteType* out, int n)
{
    // giflib compares the returned count with the one it asked for and treats a shorter one as a
    // read error. A stream failure kept by the input therefore ends the decoding in the same way.
    return int(static_cast<TRasterCodecInput*>(gif->UserData)->Read(out, std::max(n, 0)));
}
int gifWrite(GifFileType* gif, const GifByteType* data, int n)
{
    static_cast<QByteArray*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
}

} // namespace

TRasterImageRows::TRasterImageRows(const TRasterImage& image)
    : TRasterRowSource(image.Width, image.Height, image.PixelType, image.Palette), image_(image)
{}

// A type without a palette drops the one passed in; an indexed type takes it when it has entries
// and the default palette otherwise. The limits at 0 keep a negative width from becoming a huge
// unsigned buffer size.
TConvertedRasterRows::TConvertedRasterRows(TRasterRowSource& source, TRasterPixelType type,
                                           const TRasterPalette& palette)
    : TRasterRowSource(source.Width, source.Height, type,
                       RasterPaletteEntries(type) == 0 ? TRasterPalette{}
                       : palette.Count() > 0           ? palette
                                                       : DefaultRasterPalette(type)),
      source_(source), argb_(std::size_t(std::max(source.Width, 0))),
      row_(std::size_t(RasterRowBytes(type, std::max(source.Width, 0))), 0)
{}

// Each row goes from the source's type to ARGB and from there to the target type, in two buffers
// that all rows share. The returned pointer is therefore good until the next call of Row.
const std::uint8_t* TConvertedRasterRows::Row(int y)
{
    RasterRowToArgb(source_.PixelType, &source_.Palette, source_.Row(y), argb_.data(), Width);
    ArgbToRasterRow(PixelType, &Palette, argb_.data(), row_.data(), Width);
    return row_.data();
}

// Looks at the leading bytes alone. Data shorter than a signature does not match it, so an empty
// array ends as rfkUnknown.
TRasterFileKind DetectRasterImageKind(const QByteArray& data)
{
    using namespace RasterFileKinds;
    if (data.startsWith("BM"))
        return rfkBmp;
    if (data.startsWith("\xFF\xD8"))
        return rfkJpeg;
    // The signatures contain a zero byte, so their length is given. Made from plain literals, the
    // second would end after "MM" and match much that is not a TIFF.
    if (data.startsWith(QByteArray("II*\0", 4)) || data.startsWith(QByteArray("MM\0*", 4)))
        return rfkTiff;
    if (data.startsWith("\x89PNG\r\n\x1A\n"))
        return rfkPng;
    if (data.startsWith("GIF8"))
        return rfkGif;
    return rfkUnknown;
}

// --- input and sinks ----------------------------------------------------------------------------

namespace {
// The size of the window a stream input keeps, 65,536 bytes. Decoders tend to ask for small
// pieces, which are then served from memory; requests of at least this size bypass the window.
constexpr std::int64_t kInputBufferBytes = 1 << 16;
}

// Keeps the pointer and copies nothing, so the bytes must outlive the input. A negative size
// counts as empty.
TRasterCodecInput::TRasterCodecInput(const std::uint8_t* data, std::int64_t size)
    : data_(data), size_(std::max<std::int64_t>(size, 0))
{}

TRasterCodecInput::TRasterCodecInput(const QByteArray& bytes)
    : TRasterCodecInput(reinterpret_cast<const std::uint8_t*>(bytes.constData()), bytes.size())
{}

// Covers the part of the stream from start for size bytes; positions seen by decoders count from
// start. The window buffer is allocated for this kind of input alone.
TRasterCodecInput::TRasterCodecInput(TStream& stream, std::int64_t start, std::int64_t size)
    : stream_(&stream), start_(start), size_(std::max<std::int64_t>(size, 0)),
      buffer_(std::make_unique<std::uint8_t[]>(std::size_t(kInputBufferBytes)))
{}

TRasterCodecInput::~TRasterCodecInput() = default;

// Sets the position without touching the stream. A target outside the data lands on the nearer
// end, so the size_ - position_ in Read cannot become negative.
void TRasterCodecInput::Seek(std::int64_t position) { position_ = std::clamp<std::int64_t>(position, 0, size_); }

// Returns how many bytes it delivered and moves the position by that many. The count is first cut
// to what is left, so a read at the end gives 0.
std::int64_t TRasterCodecInput::Read(void* buffer, std::int64_t count)
{
    count = std::clamp<std::int64_t>(count, 0, size_ - position_);
    auto* out = static_cast<std::uint8_t*>(buffer);
    // The path for data in memory. Testing count first keeps memcpy away from a null pointer when
    // there is nothing to copy.
    if (data_ != nullptr || stream_ == nullptr) {
        if (count > 0)
            std::memcpy(out, data_ + position_, std::size_t(count));
        position_ += count;
        return count;
    }
    std::int64_t done = 0;
    // Decoders run inside C libraries that must see no exception: a stream failure ends the data.
    try {
        while (done < count) {
            const std::int64_t at = position_ + done;
            // Serves what the window holds and lets the loop fetch the rest. With a window of
            // 65,536 bytes from 0, a read of 20 bytes at 65,530 copies 6 bytes here; the window is
            // then refilled from 65,536 and gives the other 14.
            if (at >= bufferStart_ && at < bufferStart_ + bufferSize_) {
                const std::int64_t n = std::min(count - done, bufferStart_ + bufferSize_ - at);
                std::memcpy(out + done, buffer_.get() + (at - bufferStart_), std::size_t(n));
                done += n;
                continue;
            }
            // The stream is positioned before each real read, so it does not matter where an
            // earlier read or other code has left it.
            stream_->SetPosition(start_ + at);
            // Large reads go straight to the caller.
            if (count - done >= kInputBufferBytes) {
                // Leaves the window alone, so bufferStart_ and bufferSize_ still describe what the
                // buffer holds.
                const std::int64_t n = stream_->Read(out + done, count - done);
                if (n <= 0)
                    break;
                done += n;
                continue;
            }
            // The limit keeps the window inside this input's part of the stream, even when the
            // stream itself goes on behind it.
            const std::int64_t n = stream_->Read(buffer_.get(), std::min(kInputBufferBytes, size_ - at));
            if (n <= 0)
                break;
            bufferStart_ = at;
            bufferSize_ = n;
        }
    } catch (...) {
        // See above: the data ends here and the failure is raised once the decoder has returned.
        failure_ = std::current_exception();
    }
    // Bytes copied before a failure or an early end still count, so the position matches what the
    // caller was given.
    position_ += done;
    return done;
}

// Reads from the very start and puts the position back, so a caller can look at the signature
// before it picks a decoder. The array is created uninitialized, at most as long as the data, and
// cut to the bytes that really arrived.
QByteArray TRasterCodecInput::Head(int count)
{
    const std::int64_t kept = position_;
    QByteArray bytes(qsizetype(std::clamp<std::int64_t>(count, 0, size_)), Qt::Uninitialized);
    Seek(0);
    bytes.truncate(qsizetype(Read(bytes.data(), bytes.size())));
    Seek(kept);
    return bytes;
}

namespace {

// Row y of the sink's image, asking for its band when the current one does not hold it.
std::uint8_t* sinkRow(TRasterRowSink& sink, TRasterBand& band, int y)
{
    // The caller keeps band between calls, so the sink is asked again only when y leaves it.
    // Decoders finish each row before they ask for the next.
    if (!band.Holds(y))
        band = sink.Band(y);
    return band.Row(y);
}

// A decoder run over bytes in memory into a whole image.
template <typename Decode>
TRasterImage decodeWhole(const QByteArray& data, Decode decode)
{
    // The image stays in the local sink until Take, so a decoder that throws leaves no half-filled
    // image behind.
    TRasterCodecInput input(data);
    TRasterImageSink sink;
    decode(input, sink);
    return sink.Take();
}

} // namespace

void TRasterImageSink::Start(int width, int height, TRasterPixelType type, const TRasterPalette& palette)
{
    image_ = MakeRasterImage(width, height, type);
    // An empty palette means the decoder has none to give; the palette the new image already has
    // is then kept.
    if (!palette.Entries.empty())
        image_.Palette = palette;
}

// The whole image is one band from row 0, so the requested row does not matter and decoders write
// straight into the image.
TRasterBand TRasterImageSink::Band(int) { return {image_.Bits.data(), image_.RowBytes, 0, image_.Height}; }

// Copies a full row of RowBytes, padding included, so the caller's buffer must be that long and
// not merely cover the pixels. GetRow asks the same of its buffer.
void TRasterImageSink::PutRow(int y, const std::uint8_t* row)
{
    std::memcpy(image_.Row(y), row, std::size_t(image_.RowBytes));
}

void TRasterImageSink::GetRow(int y, std::uint8_t* row)
{
    std::memcpy(row, image_.Row(y), std::size_t(image_.RowBytes));
}

// --- BMP ----------------------------------------------------------------------------------------

namespace {

// Whether data of some bytes can stand for an image of some pixels whose unwritten parts are
// left blank (run-length skips, a GIF frame on a larger screen): blanks cost as much as pixels,
// so an image far beyond what its bytes can describe is taken for a damaged file.
constexpr std::int64_t kBlankPixelsPerByte = 1 << 14;
// 16,777,216 pixels, such as 4096 x 4096, pass however short the data is, so that small files with
// large plain areas are not refused.
constexpr std::int64_t kFreeBlankPixels = 1 << 24;
// 2,000 bytes may stand for 2,000 * 16,384 = 32,768,000 pixels. For 1,000 bytes the product is
// 16,384,000, less than the free amount, so the free amount applies.
bool coverable(std::int64_t pixels, std::int64_t bytes)
{
    return pixels <= std::max(kFreeBlankPixels, bytes * kBlankPixelsPerByte);
}

// Exactly count bytes at position, else the file is damaged.
std::vector<std::uint8_t> readAt(TRasterCodecInput& input, std::int64_t position, std::int64_t count)
{
    // Compares with what is left after position instead of adding the two, so a huge count cannot
    // overflow. It comes before the allocation, so the vector is at most as large as the input.
    if (position < 0 || count < 0 || count > input.Size() - position)
        invalid();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    input.Seek(position);
    if (input.Read(bytes.data(), count) != count)
        invalid();
    return bytes;
}

// Run-length data from the input's position on, into rows in file order: a row is complete
// once the data moves past it (runs and deltas only move forward), so each is stored then, and
// pixels the data skips stay zero. Data that ends before its end-of-bitmap mark is damaged.
void decodeRle(TRasterCodecInput& input, TRasterRowSink& sink, int bpp, int width, int height, bool bottomUp,
               TRasterPixelType type)
{
    std::vector<std::uint8_t> line(std::size_t(RasterRowBytes(type, width)), 0);
    // row counts in file order, so for a bottom-up image row 0 is the lowest one. x stays within
    // 0..width throughout, which the run length below relies on.
    int x = 0, row = 0;
    // Stores the current row and blank rows up to (not including) row next.
    const auto advance = [&](int next) {
        // The line is cleared after each store, so a jump over three rows stores the current row
        // with its pixels and then two blank ones. Limiting next to height keeps a large delta
        // from storing rows outside the image.
        for (next = std::min(next, height); row < next; ++row) {
            sink.PutRow(bottomUp ? height - 1 - row : row, line.data());
            std::fill(line.begin(), line.end(), std::uint8_t(0));
        }
    };
    // Pixels beyond the width are dropped and x stays at width, so a run that is too long cannot
    // write past the line.
    const auto put = [&](unsigned index) {
        if (x < width) {
            if (bpp == 8)
                line[std::size_t(x)] = static_cast<std::uint8_t>(index);
            else {
                std::uint8_t& b = line[std::size_t(x >> 1)];
                // Two pixels share a byte with the even one in the high half: x = 5 changes the
                // low half of byte 2 and keeps the high half.
                b = static_cast<std::uint8_t>((x & 1) ? (b & 0xF0) | (index & 15) : (b & 0x0F) | ((index & 15) << 4));
            }
            ++x;
        }
    };
    // Long enough for the longest absolute run, 255 one-byte pixels, as its length comes from a
    // single byte.
    std::uint8_t record[256];
    while (row < height && input.Read(record, 2) == 2) {
        const unsigned n = record[0], v = record[1];
        if (n > 0 && bpp == 8) {
            // Not negative, because x does not pass width; a run that starts at the right edge has
            // length 0.
            const int count = std::min(int(n), width - x);
            std::memset(line.data() + x, int(v), std::size_t(count));
            x += count;
        } else if (n > 0) {
            // A 4-bit run alternates between the two halves of its byte, high half first: n = 3
            // with v = 0x12 gives pixels 1, 2, 1.
            for (unsigned i = 0; i < n; ++i)
                put((i & 1) ? v & 15 : v >> 4);
        } else if (v == 0) {
            // End of line: pixels not reached stay 0, and the next row starts at the left edge.
            x = 0;
            advance(row + 1);
            ReportRasterLoadProgress(row, height);
        } else if (v == 1) {
            // End of bitmap: the current row and the rows after it are stored, the latter blank,
            // so that the sink gets every row.
            advance(height);
            return;
        } else if (v == 2) {
            if (input.Read(record, 2) != 2)
                invalid();
            // Beyond the width nothing more is drawn on this row: x stays bounded.
            x = std::min(x + int(record[0]), width);
            // A delta keeps x, unlike an end of line, so drawing goes on further down in the same
            // column. With a vertical step of 0 nothing is stored and the same row continues.
            advance(row + int(record[1]));
        } else {
            // Bytes that hold v pixels: five 4-bit pixels take (5 + 1) / 2 = 3 bytes, followed by
            // one byte of padding.
            const int bytes = bpp == 8 ? int(v) : int(v + 1) / 2;
            if (input.Read(record, bytes) != bytes)
                invalid();
            for (unsigned i = 0; i < v; ++i)
                put(bpp == 8 ? record[i] : ((i & 1) ? record[i / 2] & 15 : record[i / 2] >> 4));
            // Absolute runs are padded to whole words.
            input.Seek(input.Position() + (bytes & 1));
        }
    }
    // The data ran out before the end-of-bitmap mark or the last row: the file was cut short,
    // and a few bytes must not stand for a huge blank image.
    if (row < height)
        invalid();
    advance(height);
}

void bmpDecode(TRasterCodecInput& input, TRasterRowSink& sink, int maxWidth, int maxHeight)
{
    const std::int64_t size = input.Size();
    // 26 bytes are the 14 of the file header and the 12 of the smallest info header. Shorter data
    // cannot hold the fields read below.
    if (size < 26)
        invalid();
    // The file header and what is read of the info header (up to its colour masks).
    const std::vector<std::uint8_t> head = readAt(input, 0, std::min<std::int64_t>(size, 14 + 56));
    const std::uint8_t* d = head.data();
    if (d[0] != 'B' || d[1] != 'M')
        invalid();
    const std::uint32_t offBits = le32(d + 10);
    const std::uint32_t headerSize = le32(d + 14);
    // The info header must lie in the file as a whole, which also keeps the reads from h within
    // the bytes of head.
    if (headerSize < 12 || headerSize > size - 14)
        invalid();
    const std::uint8_t* h = d + 14;
    std::int64_t width, height;
    int bpp;
    std::uint32_t compression = 0, colorsUsed = 0;
    int paletteEntrySize = 4;
    // The 12-byte header has 16-bit sides and three-byte palette entries, and knows neither
    // compression nor a colour count; those keep the values set above.
    if (headerSize == 12) {
        width = le16(h + 4);
        height = static_cast<std::int16_t>(le16(h + 6));
        bpp = le16(h + 10);
        paletteEntrySize = 3;
    } else {
        // Sizes from 13 to 39 are refused, since the fields up to the colour count at offset 32
        // need a header of 40 bytes.
        if (headerSize < 40)
            invalid();
        width = static_cast<std::int32_t>(le32(h + 4));
        height = static_cast<std::int32_t>(le32(h + 8));
        bpp = le16(h + 14);
        compression = le32(h + 16);
        colorsUsed = le32(h + 32);
    }
    // The sign gives the row order and must be read before it is dropped. As height has 64 bits,
    // negating the lowest 32-bit value is defined; it gives 2,147,483,648, which checkSize
    // refuses.
    const bool bottomUp = height > 0;
    height = height < 0 ? -height : height;
    checkSize(width, height, maxWidth, maxHeight);
    std::uint32_t masks[4] = {0, 0, 0, 0};
    std::int64_t afterHeader = 14 + std::int64_t(headerSize);
    if (compression == 3 || compression == 6) {
        if (bpp != 16 && bpp != 32)
            invalid();
        const int n = compression == 6 ? 4 : 3;
        // Longer headers contain the masks: 52 bytes are enough for three and 56 for four, which
        // is why head takes in up to 56 bytes of the info header. After a shorter header the masks
        // follow as separate data.
        if (headerSize >= 40 + 4u * n) {
            for (int i = 0; i < n; ++i)
                masks[i] = le32(h + 40 + 4 * i);
        } else {
            const std::vector<std::uint8_t> after = readAt(input, afterHeader, 4 * n);
            for (int i = 0; i < n; ++i)
                masks[i] = le32(after.data() + 4 * i);
            afterHeader += 4 * n;
        }
    } else if (compression == 1 ? bpp != 8 : compression == 2 ? bpp != 4 : compression != 0) {
        // Code 1 is accepted with 8 bits a pixel, code 2 with 4 bits, and apart from the mask
        // codes handled above no other code but 0. JPEG or PNG data embedded in a BMP is thus
        // refused.
        invalid();
    }
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        invalid();

    TRasterPalette palette;
    if (bpp <= 8) {
        const std::uint32_t maxColors = 1u << bpp;
        // A count of 0 stands for the full palette, and a count that is too large is cut to it: 4
        // bits a pixel with 0 colours gives 16 entries.
        const std::uint32_t n = colorsUsed == 0 || colorsUsed > maxColors ? maxColors : colorsUsed;
        const std::vector<std::uint8_t> entries = readAt(input, afterHeader, std::int64_t(n) * paletteEntrySize);
        for (std::uint32_t i = 0; i < n; ++i) {
            // Entries are stored blue, green, red. A fourth byte, where there is one, is ignored
            // and the entry is made opaque.
            const std::uint8_t* e = entries.data() + i * paletteEntrySize;
            palette.Entries.push_back(0xFF000000u | std::uint32_t(e[2]) << 16 | std::uint32_t(e[1]) << 8 | e[0]);
        }
    }
    if (offBits >= size)
        invalid();
    const std::int64_t available = size - offBits;
    // File rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 *
    // 4 = 16 bytes. The rows are uncompressed here, so all of them must be present before the sink
    // is started; run-length data has no fixed row size and is checked as it is read.
    const std::int64_t srcRowBytes = (width * bpp + 31) / 32 * 4;
    if (compression != 1 && compression != 2 && srcRowBytes * height > available)
        invalid();

    TRasterPixelType type;
    if (bpp <= 8)
        type = IndexedRasterType(bpp, palette);
    else if (bpp == 24)
        type = 9;
    else if (bpp == 32)
        type = 10;
    else if (compression == 0 || (masks[0] == 0x7C00 && masks[1] == 0x3E0 && masks[2] == 0x1F))
        type = 7;
    else if (masks[0] == 0xF800 && masks[1] == 0x7E0 && masks[2] == 0x1F)
        type = 8;
    else
        type = 7; // another 16-bit layout is converted
    if (compression == 1 || compression == 2) {
        sink.Start(int(width), int(height), type, palette);
        if (!coverable(width * height, available))
            invalid();
        input.Seek(offBits);
        decodeRle(input, sink, bpp, int(width), int(height), bottomUp, type);
        sink.Finish();
        return;
    }
    // True when the file's pixels already have the layout of the raster type, so rows are copied
    // byte for byte. Other 16-bit masks and 32-bit files that carry masks go through ARGB instead.
    const bool direct =
        bpp != 16 && bpp != 32 ? true
        : bpp == 16 ? compression == 0 || type == 8 || (masks[0] == 0x7C00 && masks[1] == 0x3E0 && masks[2] == 0x1F)
                    : compression == 0;
    std::vector<std::uint32_t> argb(direct ? 0 : std::size_t(width));
    const std::size_t copy = std::size_t(std::min(RasterRowBytes(type, width), RasterRowBytesUnpadded(type, width)));
    std::vector<std::uint8_t> line(static_cast<std::size_t>(srcRowBytes));
    sink.Start(int(width), int(height), type, palette);
    TRasterBand band;
    for (std::int64_t y = 0; y < height; ++y) {
        // The sink is filled from the top down, so a bottom-up file is read from its end: in an
        // image of 10 rows, y = 0 reads stored row 9.
        input.Seek(offBits + srcRowBytes * (bottomUp ? height - 1 - y : y));
        if (input.Read(line.data(), srcRowBytes) != srcRowBytes)
            invalid();
        const std::uint8_t* s = line.data();
        std::uint8_t* o = sinkRow(sink, band, int(y));
        ReportRasterLoadProgress(y, height);
        if (direct) {
            std::memcpy(o, s, copy);
            continue;
        }
        for (std::int64_t x = 0; x < width; ++x) {
            const std::uint32_t v = bpp == 16 ? le16(s + 2 * x) : le32(s + 4 * x);
            argb[x] = 0xFF000000u | std::uint32_t(maskValue(v, masks[0])) << 16
                      | std::uint32_t(maskValue(v, masks[1])) << 8 | maskValue(v, masks[2]);
        }
        // No palette is needed: converted pixels end in type 7 or 10, which hold colours
        // themselves.
        ArgbToRasterRow(type, nullptr, argb.data(), o, int(width));
    }
    sink.Finish();
}

} // namespace

TRasterImage BmpDecode(const QByteArray& bytes, int maxWidth, int maxHeight)
{
    return decodeWhole(
        bytes, [&](TRasterCodecInput& input, TRasterRowSink& sink) { bmpDecode(input, sink, maxWidth, maxHeight); });
}

void BmpEncodeRows(TRasterRowSource& rows, TStream& out)
{
    checkEncodable(rows);
    const TRasterPixelType t = rows.PixelType;
    const int bpp = RasterPixelBits(t);
    const bool fields = t == 8;
    const std::uint32_t colors = isPaletteType(t) ? rows.Palette.Count() : 0;
    const std::int64_t rowBytes = RasterRowBytes(t, rows.Width);
    // Where the pixels start: a 256-colour image has them at 14 + 40 + 1024 = 1078, a type 8 image
    // at 14 + 40 + 12 = 66. It must match exactly what is appended to b below.
    const std::uint32_t offBits = 14 + 40 + (fields ? 12 : 0) + colors * 4;
    const std::int64_t bitsSize = rowBytes * rows.Height;
    // The header's sizes are 32 bits wide.
    if (bitsSize > std::int64_t(0xFFFFFFFFu) - offBits)
        invalid();
    QByteArray b;
    b.append("BM", 2);
    put32(b, std::uint32_t(offBits + bitsSize));
    put32(b, 0);
    put32(b, offBits);
    put32(b, 40);
    put32(b, std::uint32_t(rows.Width));
    // A positive height declares the rows as stored from the bottom up, which the row loop below
    // has to follow.
    put32(b, std::uint32_t(rows.Height));
    put16(b, 1);
    put16(b, std::uint16_t(bpp));
    put32(b, fields ? 3 : 0);
    put32(b, std::uint32_t(bitsSize));
    put32(b, 3780);
    put32(b, 3780);
    put32(b, colors);
    put32(b, 0);
    if (fields) {
        // A 16-bit BMP without masks is read as 5-5-5, so the 5-6-5 layout must be spelled out;
        // these are the 12 extra bytes counted in offBits.
        put32(b, 0xF800);
        put32(b, 0x7E0);
        put32(b, 0x1F);
    }
    // A source that is not indexed may still carry a palette; it must not be written, as offBits
    // leaves no room for it. The top byte of an entry is reserved in the format, so alpha is
    // cleared.
    for (std::uint32_t e : rows.Palette.Entries)
        if (colors > 0)
            put32(b, e & 0x00FFFFFF);
    // The file may begin anywhere in the stream, so row positions are computed from here and not
    // from 0.
    const std::int64_t start = out.Position();
    out.WriteBuffer(b.constData(), b.size());
    // Rows are stored bottom-up: each goes to its place as it comes.
    const std::int64_t bits = start + offBits;
    for (int y = 0; y < rows.Height; ++y) {
        const std::uint8_t* row = rows.Row(y);
        out.SetPosition(bits + rowBytes * (rows.Height - 1 - y));
        out.WriteBuffer(row, rowBytes);
    }
    // The last row written is the one that lies first in the file, so the stream is moved to the
    // end of the pixels for whatever the caller writes next.
    out.SetPosition(bits + bitsSize);
}

QByteArray BmpEncode(const TRasterImage& source)
{
    if (source.Empty())
        invalid();
    TRasterImageRows rows(source);
    return encodeToBytes([&](TStream& out) { BmpEncodeRows(rows, out); });
}

// --- PNG ----------------------------------------------------------------------------------------

namespace {

void pngDecode(TRasterCodecInput& input, TRasterRowSink& sink, int maxWidth, int maxHeight)
{
    // Everything with a destructor lives on the heap, owned from before the setjmp, so that a
    // jump skips no destructor; the owner frees libpng's state on every way out.
    struct State {
        png_structp png = nullptr;
        png_infop info = nullptr;
        TRasterPalette palette;
        std::vector<std::uint8_t> line;
        std::vector<std::uint32_t> argb;
        // libpng accepts a null png here, so the destructor also works when creating the structure
        // failed.
        ~State() { png_destroy_read_struct(&png, &info, nullptr); }
    };
    const auto st = std::make_unique<State>();
    st->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &pngError, &pngWarning);
    if (st->png == nullptr)
        invalid();
    st->info = png_create_info_struct(st->png);
    png_structp png = st->png;
    png_infop info = st->info;
    // Errors raised in libpng from here on come back to this line. st, png and info are set before
    // and not changed later, so they still have defined values after a jump. invalid() then throws
    // as ordinary C++ and the owner frees the state.
    if (setjmp(png_jmpbuf(png)))
        invalid();
    if (info == nullptr)
        png_longjmp(png, 1);
    // libpng compares the image header with these limits while png_read_info runs, which takes the
    // place of the checkSize call the other decoders make.
    png_set_user_limits(png, png_uint_32(std::clamp(maxWidth, 1, kMaxSide)),
                        png_uint_32(std::clamp(maxHeight, 1, kMaxSide)));
    // Limits the memory one chunk may take to 8 MB.
    png_set_chunk_malloc_max(png, 8 << 20);
    png_set_read_fn(png, &input, &pngRead);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colorType, &interlace, nullptr, nullptr);
    // Deflate makes at most 1032 bytes of each byte it reads: rows (and their filter bytes)
    // beyond that many times the file cannot be in it.
    if ((std::int64_t(png_get_rowbytes(png, info)) + 1) * std::int64_t(h)
        > std::max<std::int64_t>(std::int64_t(1) << 20, input.Size() * 1032))
        png_longjmp(png, 1);
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    TRasterPixelType type = 9;
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &entries, &count);
        png_bytep alpha = nullptr;
        int alphaCount = 0;
        png_color_16p unused = nullptr;
        if (trns)
            png_get_tRNS(png, info, &alpha, &alphaCount, &unused);
        // The list of alpha values may be shorter than the palette; entries past its end are
        // opaque.
        for (int i = 0; i < count; ++i)
            st->argb.push_back(std::uint32_t(i < alphaCount ? alpha[i] : 255) << 24
                               | std::uint32_t(entries[i].red) << 16 | std::uint32_t(entries[i].green) << 8
                               | entries[i].blue);
        st->palette = paletteFromArgb(st->argb);
        // Two-bit indexes have no raster type, so libpng spreads them to one per byte and the
        // image becomes an 8-bit one. Their values stay as they are, because they are still
        // indexes.
        if (depth == 2)
            png_set_packing(png);
        type = IndexedRasterType(depth == 2 ? 8 : depth, st->palette);
    } else if (colorType == PNG_COLOR_TYPE_GRAY && !trns) {
        if (depth == 16)
            png_set_strip_16(png);
        // Unlike palette indexes, grey levels are scaled when widened: 0, 1, 2 and 3 become 0, 85,
        // 170 and 255, to fit the default palette of type 5.
        if (depth == 2)
            png_set_expand_gray_1_2_4_to_8(png);
        type = depth == 1 ? 3 : depth == 4 ? 4 : 5;
        st->palette = DefaultRasterPalette(type);
    } else {
        // Everything else becomes 8-bit colour: transparency given as a key colour turns into an
        // alpha channel, 16-bit samples lose their low byte and grey is repeated into three
        // channels. The result is then put in blue, green, red order as types 9 and 11 hold it.
        png_set_expand(png);
        png_set_strip_16(png);
        if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
            png_set_gray_to_rgb(png);
        png_set_bgr(png);
        const bool alpha = trns || (colorType & PNG_COLOR_MASK_ALPHA) != 0;
        type = alpha ? 11 : 9;
    }
    // Gives 1 for a plain image and 7 for an interlaced one. libpng wants this asked before
    // png_read_update_info.
    const int passes = png_set_interlace_handling(png);
    // From here on png_get_rowbytes gives the size after the conversions chosen above. It is
    // compared with the sink's row size before libpng writes a row there.
    png_read_update_info(png, info);
    if (std::int64_t(png_get_rowbytes(png, info)) > RasterRowBytes(type, w))
        png_longjmp(png, 1);
    sink.Start(int(w), int(h), type, st->palette);
    if (passes > 1) {
        // Each pass adds its pixels to rows that hold the earlier passes' pixels: a row of the
        // pass is read back from the sink, completed and stored again. Rows a pass does not
        // touch are skipped (libpng leaves them alone), and the last pass fills whole rows.
        st->line.assign(std::size_t(RasterRowBytes(type, w)), 0);
        png_bytep line = st->line.data();
        const std::int64_t totalRows = std::int64_t(passes) * h;
        for (int pass = 0; pass < passes; ++pass) {
            // A narrow image has no pixels at all in some passes: with a width of 1, the second
            // pass, which starts at column 4, is empty.
            const bool columns = PNG_PASS_COLS(w, pass) > 0;
            for (png_uint_32 y = 0; y < h; ++y) {
                if (!columns || !PNG_ROW_IN_INTERLACE_PASS(y, pass)) {
                    // libpng counts rows itself, so it has to be called for each row of each pass,
                    // even for one that brings no pixels.
                    png_read_row(png, nullptr, nullptr);
                    continue;
                }
                if (pass < 6)
                    sink.GetRow(int(y), line);
                png_read_row(png, line, nullptr);
                sink.PutRow(int(y), line);
                ReportRasterLoadProgress(std::int64_t(pass) * h + y + 1, totalRows);
            }
        }
        sink.Finish();
        return;
    }
    TRasterBand band;
    for (png_uint_32 y = 0; y < h; ++y) {
        // libpng writes straight into the sink's band, with no buffer in between.
        png_read_row(png, sinkRow(sink, band, int(y)), nullptr);
        ReportRasterLoadProgress(y + 1, h);
    }
    sink.Finish();
}

} // namespace

TRasterImage PngDecode(const QByteArray& data, int maxWidth, int maxHeight)
{
    return decodeWhole(
        data, [&](TRasterCodecInput& input, TRasterRowSink& sink) { pngDecode(input, sink, maxWidth, maxHeight); });
}

void PngEncodeRows(TRasterRowSource& source, TStream& stream, int deflateLevel)
{
    checkEncodable(source);
    std::unique_ptr<TConvertedRasterRows> converted;
    TRasterRowSource& rows = encodableRows(source, 9, converted);
    // Everything with a destructor is owned from before the setjmp, so that a jump skips none.
    struct State {
        png_structp png = nullptr;
        png_infop info = nullptr;
        TEncoderOutput out;
        std::vector<png_color> plte;
        std::vector<png_byte> alpha;
        ~State() { png_destroy_write_struct(&png, &info); }
    };
    const auto st = std::make_unique<State>();
    st->out.stream = &stream;
    st->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &pngError, &pngWarning);
    if (st->png == nullptr)
        invalid();
    st->info = png_create_info_struct(st->png);
    png_structp png = st->png;
    png_infop info = st->info;
    // A failed write leaves its exception in st->out, which is raised in preference; errors of
    // libpng itself end as invalid().
    if (setjmp(png_jmpbuf(png))) {
        st->out.RaiseFailure();
        invalid();
    }
    if (info == nullptr)
        png_longjmp(png, 1);
    png_set_write_fn(png, &st->out, &pngWrite, &pngFlush);
    const TRasterPixelType t = rows.PixelType;
    if (isPaletteType(t)) {
        png_set_IHDR(png, info, png_uint_32(rows.Width), png_uint_32(rows.Height), RasterPixelBits(t),
                     PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        bool anyAlpha = false;
        for (std::uint32_t e : rows.Palette.Entries) {
            st->plte.push_back({png_byte(e >> 16), png_byte(e >> 8), png_byte(e)});
            st->alpha.push_back(png_byte(e >> 24));
            anyAlpha = anyAlpha || (e >> 24) != 0xFF;
        }
        // A palette image must have at least one PLTE entry. This black one has no partner in
        // alpha, which does no harm because anyAlpha is then false.
        if (st->plte.empty())
            st->plte.push_back({0, 0, 0});
        png_set_PLTE(png, info, st->plte.data(), int(st->plte.size()));
        // The transparency chunk is written only when some entry needs it, so opaque images come
        // out without it.
        if (anyAlpha)
            png_set_tRNS(png, info, st->alpha.data(), int(st->alpha.size()), nullptr);
    } else {
        png_set_IHDR(png, info, png_uint_32(rows.Width), png_uint_32(rows.Height), 8,
                     t == 11 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // Rows of types 9 and 11 have blue first, while PNG stores red first; libpng swaps them as
        // it writes.
        png_set_bgr(png);
    }
    // A negative level leaves libpng's default in place, and values above 9 are taken as 9.
    if (deflateLevel >= 0)
        png_set_compression_level(png, std::min(deflateLevel, 9));
    png_write_info(png, info);
    // Row runs before libpng is entered, so an exception from the source passes through no C
    // frame.
    for (int y = 0; y < rows.Height; ++y)
        png_write_row(png, const_cast<png_bytep>(rows.Row(y)));
    png_write_end(png, nullptr);
}

QByteArray PngEncode(const TRasterImage& source) { return PngEncode(source, -1); }

QByteArray PngEncode(const TRasterImage& source, int deflateLevel)
{
    if (source.Empty())
        invalid();
    TRasterImageRows rows(source);
    return encodeToBytes([&](TStream& out) { PngEncodeRows(rows, out, deflateLevel); });
}

// --- JPEG ---------------------------------------------------------------------------------------

namespace {

void jpegDecode(TRasterCodecInput& input, TRasterRowSink& sink, bool grey, int maxWidth, int maxHeight)
{
    try {
        std::unique_ptr<TJpegRowDecoder> decoder;
        // Data in memory is handed over directly; a stream input is read piece by piece through
        // the callback.
        if (input.Memory() != nullptr)
            decoder = std::make_unique<TJpegRowDecoder>(input.Memory(), std::size_t(input.Size()));
        else
            decoder = std::make_unique<TJpegRowDecoder>(
                [&input](std::uint8_t* buffer, std::int64_t count) { return input.Read(buffer, count); }, input.Size());
        decoder->ReadHeader();
        const int w = decoder->Width(), h = decoder->Height();
        checkSize(w, h, maxWidth, maxHeight);
        // Grey output is used when the caller asks for it or when the file itself has no colour.
        grey = grey || decoder->Grayscale();
        sink.Start(w, h, grey ? 5 : 9, grey ? DefaultRasterPalette(5) : TRasterPalette{});
        decoder->Start(grey ? QImage::Format_Grayscale8 : QImage::Format_BGR888);
        std::vector<std::uint8_t*> rows;
        // ReadRows moves NextRow forward, so each turn starts at the first row not yet decoded and
        // asks the sink for the band that holds it. The inner loop fills that band to its end.
        while (decoder->NextRow() < h) {
            const int y = decoder->NextRow();
            const TRasterBand band = sink.Band(y);
            rows.clear();
            for (int r = y; r < band.Top + band.Rows; ++r)
                rows.push_back(band.Row(r));
            // The decoder gives a few rows per call; progress follows them.
            int done = 0;
            while (done < int(rows.size())) {
                // At most 64 rows a call, so that progress is reported at steady intervals. A call
                // that yields no row must end the decoding, or the loop would not finish.
                const int n = decoder->ReadRows(rows.data() + done, std::min(int(rows.size()) - done, 64));
                if (n <= 0)
                    invalid();
                done += n;
                ReportRasterLoadProgress(y + done, h);
            }
        }
        sink.Finish();
    } catch (const EInvalidGraphic&) {
        // Turns the JPEG classes' exception into the raster engine's own, as the other decoders
        // raise.
        invalid();
    }
}

} // namespace

TRasterImage JpegDecodeRaster(const QByteArray& data, bool grey, int maxWidth, int maxHeight)
{
    return decodeWhole(data, [&](TRasterCodecInput& input, TRasterRowSink& sink) {
        jpegDecode(input, sink, grey, maxWidth, maxHeight);
    });
}

void JpegEncodeRows(TRasterRowSource& rows, int quality, bool grey, TStream& out)
{
    checkEncodable(rows);
    const int w = rows.Width;
    // Grey rows can be passed on as they are only when the palette is a plain ramp, because then
    // an index equals its grey level. With another palette the same bytes would mean other
    // brightnesses.
    const bool direct = grey ? rows.PixelType == 5 && IsGrayRamp(rows.Palette, 8) : rows.PixelType == 9;
    std::vector<std::uint32_t> argb(direct ? 0 : std::size_t(w));
    std::vector<std::uint8_t> line(direct ? 0 : std::size_t(grey ? w : 3 * w));
    try {
        TJpegRowEncoder encoder([&out](const std::uint8_t* data, std::int64_t count) { out.WriteBuffer(data, count); },
                                w, rows.Height, grey ? QImage::Format_Grayscale8 : QImage::Format_BGR888, quality);
        for (int y = 0; y < rows.Height; ++y) {
            const std::uint8_t* row = rows.Row(y);
            if (!direct) {
                RasterRowToArgb(rows.PixelType, &rows.Palette, row, argb.data(), w);
                std::uint8_t* o = line.data();
                for (int x = 0; x < w; ++x) {
                    const std::uint32_t c = argb[std::size_t(x)];
                    if (grey) {
                        // The weights 77, 151 and 28 add up to 256, so the shift by 8 divides by
                        // their sum and 128 rounds. White stays 255; pure red gives (255 * 77 +
                        // 128) >> 8 = 77.
                        o[x] = std::uint8_t((((c >> 16) & 0xFF) * 77 + ((c >> 8) & 0xFF) * 151 + (c & 0xFF) * 28 + 128)
                                            >> 8);
                    } else {
                        // Writes blue first, as Format_BGR888 wants it. Alpha is dropped, since
                        // JPEG output here has no place for it.
                        o[3 * x] = std::uint8_t(c);
                        o[3 * x + 1] = std::uint8_t(c >> 8);
                        o[3 * x + 2] = std::uint8_t(c >> 16);
                    }
                }
                row = line.data();
            }
            encoder.WriteRows(&row, 1);
        }
    } catch (const EInvalidGraphic&) {
        invalid();
    }
}

QByteArray JpegEncodeRaster(const TRasterImage& image, int quality, bool grey)
{
    if (image.Empty())
        invalid();
    TRasterImageRows rows(image);
    return encodeToBytes([&](TStream& out) { JpegEncodeRows(rows, quality, grey, out); });
}

// --- TIFF ---------------------------------------------------------------------------------------

namespace {

// The strips or tiles may take no more bytes together than the file holds, one read twice
// counted twice: entries that all point at one small compressed strip would otherwise make
// a few kilobytes into gigabytes of pixels.
void checkStripBytes(TIFF* tif, std::int64_t fileBytes)
{
    const std::uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // Each entry past the first takes bytes of the file's own tables.
    if (count == 0 || std::int64_t(count) > fileBytes)
        invalid();
    std::int64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        int failed = 0;
        // The variant with an error flag is used because a plain 0 would not tell a failed lookup
        // from an empty strip.
        const std::uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, i, &failed);
        if (failed != 0 || bytes > std::uint64_t(fileBytes))
            invalid();
        // Both numbers are at most fileBytes at this point, so the sum cannot overflow before the
        // next test stops it.
        total += std::int64_t(bytes);
        if (total > fileBytes)
            invalid();
    }
}

// The most bytes of pixels one byte of a coding can give. Deflate gives at most 1,032, a
// PackBits run of two bytes 128, an LZW code of at least 9 bits a string of at most 4,096
// bytes; JPEG blocks cost at least a bit (JpegBytesCanCarry), counted at four bytes a pixel.
// Fax codings have no such limit (a blank row costs a bit, whatever its width): they are held
// to what blank runs may cover elsewhere, as are codings without a known limit to deflate's.
std::int64_t tiffBytesPerByte(std::uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    // A code of 9 bits gives up to 4,096 bytes, so one byte gives 4096 * 8 / 9 = 3640.
    case COMPRESSION_LZW: return 4096 * 8 / 9;
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG: return kJpegPixelsPerByte * 4;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    // Fax data has one bit a pixel, so 16,384 blank pixels are 2,048 bytes.
    case COMPRESSION_CCITTFAX4: return kBlankPixelsPerByte / 8;
    default: return 1032;
    }
}

// Pixels a TIFF's strips or tiles cannot carry make it damaged: beyond a free allowance (for
// the bytes they decode to and for the raster's bytes of type, which may be wider), the bytes
// they decode to (strips: their rows alone, a last strip is not padded) may not exceed what
// the file's bytes can give in its coding. A few kilobytes of fax data declaring 60,000 x
// 60,000 blank pixels are refused before a tile is planned; a scanned page (however blank), an
// uncompressed file whose rows the raster pads or widens, are not. The allowance is wide enough
// that a blank bilevel image this program saves as fax (30,000 x 30,000 in 10 KB) reads back.
constexpr std::int64_t kTiffFreeBytes = std::int64_t(256) << 20;
void checkCarried(TIFF* tif, std::int64_t fileBytes, std::uint32_t w, std::uint32_t h, TRasterPixelType type)
{
    const bool tiled = TIFFIsTiled(tif) != 0;
    const std::uint64_t chunk = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    const std::uint64_t chunks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // Tests by division before chunk * chunks is formed, so that the product fits 64 bits.
    if (chunk == 0 || chunks == 0 || chunk > std::uint64_t(INT64_MAX) / chunks)
        invalid();
    std::int64_t decoded = std::int64_t(chunk * chunks);
    if (!tiled) {
        std::uint16_t planar = PLANARCONFIG_CONTIG, spp = 1;
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
        // With separate planes each sample has rows of its own, so an image of 100 rows and 3
        // samples has 300 lines.
        const std::uint64_t rows = std::uint64_t(h) * (planar == PLANARCONFIG_SEPARATE ? spp : 1);
        const std::uint64_t line = TIFFScanlineSize64(tif);
        // Counting strips overstates a short last one: 100 rows in strips of 64 would count as 128
        // rows, while the lines give 100. The smaller figure is taken.
        if (line != 0 && rows != 0 && line <= std::uint64_t(INT64_MAX) / rows)
            decoded = std::min(decoded, std::int64_t(line * rows));
    }
    const std::int64_t held = std::max(decoded, RasterRowBytes(type, w) * std::int64_t(h));
    if (held <= kTiffFreeBytes)
        return;
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // Divides the pixels instead of multiplying the file size, which could overflow. 60,000 x
    // 60,000 bilevel pixels are 450,000,000 bytes, above the allowance; divided by 2,048 they need
    // a file of at least 219,726 bytes.
    if (decoded / tiffBytesPerByte(compression) > fileBytes)
        invalid();
}

void tiffDecode(TRasterCodecInput& input, TRasterRowSink& sink, int maxWidth, int maxHeight)
{
    TiffMemory m;
    m.in = &input;
    m.size = toff_t(input.Size());
    // m is declared before the handle, so it is still there when the handle is closed. The "m" in
    // the mode turns off memory mapping.
    auto tif = tiffOpen(m, "rm");
    if (!tif)
        invalid();
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 1, bps = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG;
    // A missing size tag leaves the 0 set above, which checkSize then refuses.
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    checkSize(w, h, maxWidth, maxHeight);
    checkStripBytes(tif.get(), input.Size());
    // These layouts are packed as the raster packs its own indexed rows, so scanlines go to the
    // sink unchanged. Two-bit, tiled and multi-sample images take the paths further down.
    const bool indexed = spp == 1 && (bps == 1 || bps == 4 || bps == 8) && planar == PLANARCONFIG_CONTIG
                         && !TIFFIsTiled(tif.get())
                         && (photometric == PHOTOMETRIC_PALETTE || photometric == PHOTOMETRIC_MINISBLACK
                             || photometric == PHOTOMETRIC_MINISWHITE);
    TRasterBand band;
    if (indexed) {
        TRasterPalette palette;
        const int n = 1 << bps;
        if (photometric == PHOTOMETRIC_PALETTE) {
            std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            if (!TIFFGetField(tif.get(), TIFFTAG_COLORMAP, &r, &g, &b))
                invalid();
            // Colour map values have 16 bits; their high byte is kept.
            for (int i = 0; i < n; ++i)
                palette.Entries.push_back(0xFF000000u | std::uint32_t(r[i] >> 8) << 16 | std::uint32_t(g[i] >> 8) << 8
                                          | std::uint32_t(b[i] >> 8));
        } else {
            for (int i = 0; i < n; ++i) {
                // Spreads the levels evenly over 0..255. With 4 bits, level 3 gives 3 * 255 / 15 =
                // 51, or (15 - 3) * 255 / 15 = 204 when 0 means white. The indexes themselves stay
                // as stored; the palette carries the inversion.
                const int v = (photometric == PHOTOMETRIC_MINISWHITE ? n - 1 - i : i) * 255 / (n - 1);
                palette.Entries.push_back(0xFF000000u | std::uint32_t(v) * 0x010101u);
            }
        }
        const TRasterPixelType type = IndexedRasterType(bps, palette);
        // libtiff writes a whole scanline into the sink's row, so it must fit there.
        if (std::int64_t(TIFFScanlineSize64(tif.get())) > RasterRowBytes(type, w))
            invalid();
        checkCarried(tif.get(), input.Size(), w, h, type);
        sink.Start(int(w), int(h), type, palette);
        for (std::uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(tif.get(), sinkRow(sink, band, int(y)), y, 0) < 0)
                invalid();
            ReportRasterLoadProgress(y + 1, h);
        }
        sink.Finish();
        return;
    }
    std::uint16_t extra = 0;
    std::uint16_t* extraTypes = nullptr;
    TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extra, &extraTypes);
    const TRasterPixelType type = extra > 0 ? 11 : 9;
    const bool associated = extra > 0 && extraTypes != nullptr && extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
    checkCarried(tif.get(), input.Size(), w, h, type);
    // Plain 8-bit RGB(A) strips are read as they are: exact, and straight (not premultiplied).
    if (photometric == PHOTOMETRIC_RGB && bps == 8 && planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(tif.get())
        && ((spp == 3 && extra == 0) || (spp == 4 && extra == 1 && !associated))) {
        // The line buffer below is exactly this long, so a scanline of another size is refused
        // before one is read.
        if (TIFFScanlineSize64(tif.get()) != std::uint64_t(w) * spp)
            invalid();
        std::vector<std::uint8_t> line(std::size_t(w) * spp);
        sink.Start(int(w), int(h), type, {});
        for (std::uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0)
                invalid();
            std::uint8_t* o = sinkRow(sink, band, int(y));
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint8_t* p = line.data() + std::size_t(x) * spp;
                // TIFF stores red first and the raster blue first, so the two are swapped on the
                // way.
                o[spp * x] = p[2];
                o[spp * x + 1] = p[1];
                o[spp * x + 2] = p[0];
                if (spp == 4)
                    o[4 * x + 3] = p[3];
            }
            ReportRasterLoadProgress(y + 1, h);
        }
        sink.Finish();
        return;
    }
    // Every other layout through libtiff's RGBA reader, a strip or tile row at a time.
    char message[1024] = {};
    TIFFRGBAImage rgba{};
    if (!TIFFRGBAImageOK(tif.get(), message) || !TIFFRGBAImageBegin(&rgba, tif.get(), 0, message))
        invalid();
    // Declared after tif, so the reader's state is released while the file handle is still open.
    struct RgbaEnd {
        TIFFRGBAImage* image;
        ~RgbaEnd() { TIFFRGBAImageEnd(image); }
    } end{&rgba};
    // Has rows delivered from the top down, as the sink expects them.
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    std::uint32_t chunk = 0;
    if (TIFFIsTiled(tif.get()))
        TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &chunk);
    else
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &chunk);
    // The rows that fit into 64 MB at four bytes a pixel, but at least one: a width of 10,000
    // gives 1,677 rows.
    const std::uint32_t most =
        std::uint32_t(std::max<std::int64_t>(1, (std::int64_t(64) << 20) / (std::int64_t(w) * 4)));
    // A file with a single strip may give a huge number here; it is cut to the image height and
    // the memory limit. Matching the strip or tile height where possible avoids decoding the same
    // strip more than once.
    chunk = std::clamp<std::uint32_t>(chunk, 1, std::min(most, h));
    std::vector<std::uint32_t> pixels(std::size_t(w) * chunk);
    std::vector<std::uint32_t> argb(w);
    sink.Start(int(w), int(h), type, {});
    for (std::uint32_t y0 = 0; y0 < h; y0 += chunk) {
        const std::uint32_t rows = std::min(chunk, h - y0);
        rgba.row_offset = int(y0);
        rgba.col_offset = 0;
        if (!TIFFRGBAImageGet(&rgba, pixels.data(), w, rows))
            invalid();
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint32_t* in = pixels.data() + std::size_t(r) * w;
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint32_t c = in[x];
                const std::uint32_t a = c >> 24;
                // The RGBA reader premultiplies; the raster keeps straight alpha.
                if (a != 0 && a != 255) {
                    const auto un = [a](std::uint32_t v) {
                        // Undoes the multiplication by alpha with rounding: v = 64 at a = 128
                        // gives (64 * 255 + 64) / 128 = 128. The limit catches colour values
                        // greater than their alpha, which would give more than 255.
                        return std::min<std::uint32_t>(255, (v * 255 + a / 2) / a);
                    };
                    c = (c & 0xFF000000u) | un((c >> 16) & 0xFF) << 16 | un((c >> 8) & 0xFF) << 8 | un(c & 0xFF);
                }
                // libtiff puts red in the lowest byte and ArgbToRasterRow takes it in the third,
                // so red and blue change places while green and alpha stay.
                argb[x] = (c & 0xFF00FF00u) | (c & 0xFF) << 16 | ((c >> 16) & 0xFF);
            }
            const int y = int(y0 + r);
            ArgbToRasterRow(type, nullptr, argb.data(), sinkRow(sink, band, y), int(w));
            ReportRasterLoadProgress(y + 1, h);
        }
    }
    sink.Finish();
}

} // namespace

TRasterImage TiffDecode(const QByteArray& data, int maxWidth, int maxHeight)
{
    return decodeWhole(
        data, [&](TRasterCodecInput& input, TRasterRowSink& sink) { tiffDecode(input, sink, maxWidth, maxHeight); });
}

void TiffEncodeRows(TRasterRowSource& source, int compression, TStream& stream)
{
    checkEncodable(source);
    std::unique_ptr<TConvertedRasterRows> converted;
    TRasterRowSource& rows = encodableRows(source, 9, converted);
    const TRasterPixelType t = rows.PixelType;
    const int bits = RasterPixelBits(t);
    // The fax codings describe black and white runs, so a source with more than one bit a pixel is
    // refused and not reduced.
    if ((compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4) && bits != 1)
        invalid();
    const std::int64_t rowBytes = RasterRowBytes(t, rows.Width);
    TEncoderOutput out{&stream, {}};
    TiffMemory m;
    m.out = &out;
    // libtiff counts from 0, while the file may start anywhere in the stream.
    m.base = stream.Position();
    {
        // Offsets past 4 GB need the big form of the format.
        auto tif = tiffOpen(m, rowBytes * rows.Height > (std::int64_t(3) << 30) ? "w8" : "w");
        if (!tif)
            invalid();
        TIFF* f = tif.get();
        TIFFSetField(f, TIFFTAG_IMAGEWIDTH, std::uint32_t(rows.Width));
        TIFFSetField(f, TIFFTAG_IMAGELENGTH, std::uint32_t(rows.Height));
        TIFFSetField(f, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(f, TIFFTAG_COMPRESSION, std::uint16_t(compression));
        // Strips of about 64 KB: rows of 3,000 bytes give 21 a strip, and rows longer than 64 KB
        // get a strip each.
        TIFFSetField(f, TIFFTAG_ROWSPERSTRIP,
                     std::uint32_t(std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(1, rowBytes))));
        std::vector<std::uint16_t> r, g, b;
        const bool fax = compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
        if (isPaletteType(t)) {
            TIFFSetField(f, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(1));
            TIFFSetField(f, TIFFTAG_BITSPERSAMPLE, std::uint16_t(bits));
            if (fax) {
                // Bilevel data carry the indexes; the palette is the caller's to keep.
                TIFFSetField(f, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            } else {
                TIFFSetField(f, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
                // The format wants 1 << bits entries whatever the palette holds; missing ones
                // become black.
                const int n = 1 << bits;
                for (int i = 0; i < n; ++i) {
                    const std::uint32_t e = i < int(rows.Palette.Count()) ? rows.Palette.Entries[i] : 0;
                    // Multiplying by 257 repeats the byte: 0x80 becomes 0x8080 and 0xFF becomes
                    // 0xFFFF. The decoder's shift by 8 gives the same byte back.
                    r.push_back(std::uint16_t(((e >> 16) & 0xFF) * 257));
                    g.push_back(std::uint16_t(((e >> 8) & 0xFF) * 257));
                    b.push_back(std::uint16_t((e & 0xFF) * 257));
                }
                TIFFSetField(f, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
            }
        } else {
            TIFFSetField(f, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            TIFFSetField(f, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8));
            TIFFSetField(f, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(t == 11 ? 4 : 3));
            if (t == 11) {
                // Marks the alpha as straight, not premultiplied, which is how type 11 holds it
                // and what the decoder's direct path looks for.
                const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
                TIFFSetField(f, TIFFTAG_EXTRASAMPLES, std::uint16_t(1), extra);
            }
        }
        std::vector<std::uint8_t> line(static_cast<std::size_t>(rowBytes));
        for (int y = 0; y < rows.Height; ++y) {
            // Works on a copy because the source's row is read-only and red and blue are swapped
            // in place.
            std::memcpy(line.data(), rows.Row(y), line.size());
            if (t == 9 || t == 11) {
                const int step = t == 9 ? 3 : 4;
                for (int x = 0; x < rows.Width; ++x)
                    std::swap(line[std::size_t(step * x)], line[std::size_t(step * x + 2)]);
            }
            if (TIFFWriteScanline(f, line.data(), std::uint32_t(y), 0) < 0) {
                out.RaiseFailure();
                invalid();
            }
        }
        if (!TIFFWriteDirectory(f)) {
            out.RaiseFailure();
            invalid();
        }
    }
    // The handle was closed at the end of the block, and closing may write too, so a failure is
    // looked for once more.
    out.RaiseFailure();
    // libtiff may have finished by filling in an earlier offset, so the stream is moved behind the
    // furthest byte written.
    stream.SetPosition(m.base + std::int64_t(m.size));
}

QByteArray TiffEncode(const TRasterImage& source, int compression)
{
    if (source.Empty())
        invalid();
    TRasterImageRows rows(source);
    return encodeToBytes([&](TStream& out) { TiffEncodeRows(rows, compression, out); });
}

// --- GIF ----------------------------------------------------------------------------------------

namespace {

void gifDecode(TRasterCodecInput& input, TRasterRowSink& sink, int maxWidth, int maxHeight)
{
    int error = 0;
    GifFileType* gif = DGifOpen(&input, &gifRead, &error);
    if (gif == nullptr)
        invalid();
    struct Closer {
        GifFileType* g;
        ~Closer() { DGifCloseFile(g, nullptr); }
    } closer{gif};
    const int sw = gif->SWidth, sh = gif->SHeight;
    checkSize(sw, sh, maxWidth, maxHeight);
    // Set by a graphics control block, which comes before the image it belongs to; -1 means no
    // transparent colour.
    int transparent = -1;
    // Goes through the records up to the first image, decodes that one and returns, so later
    // frames of an animation are not read. A file that ends before an image is damaged.
    for (;;) {
        GifRecordType record;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR)
            invalid();
        if (record == TERMINATE_RECORD_TYPE)
            invalid();
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR)
                invalid();
            // ext[0] is the block's length, bit 0 of ext[1] says whether a transparent colour is
            // given, and ext[4] is its index, so at least 4 bytes are needed.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 && (ext[1] & 1))
                transparent = ext[4];
            // The remaining blocks of the extension must be read, or the next record would start
            // in the middle of it.
            while (ext != nullptr)
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR)
                    invalid();
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE)
            continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR)
            invalid();
        const GifImageDesc& desc = gif->Image;
        // The frame's own colour map goes before the one shared by the file; with neither, the
        // indexes have no colours.
        const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
        // The frame must lie within the screen, because lines are decoded at desc.Left into rows
        // that are sw pixels wide.
        if (map == nullptr || desc.Width < 1 || desc.Height < 1 || desc.Left < 0 || desc.Top < 0
            || desc.Left + desc.Width > sw || desc.Top + desc.Height > sh)
            invalid();
        // The screen around the frame is background: bounded by what the file holds.
        if (!coverable(std::int64_t(sw) * sh - std::int64_t(desc.Width) * desc.Height, input.Size()))
            invalid();
        std::vector<std::uint32_t> entries;
        for (int i = 0; i < map->ColorCount; ++i)
            entries.push_back((i == transparent ? 0u : 0xFF000000u) | std::uint32_t(map->Colors[i].Red) << 16
                              | std::uint32_t(map->Colors[i].Green) << 8 | map->Colors[i].Blue);
        const TRasterPalette palette = paletteFromArgb(std::move(entries));
        const TRasterPixelType type = IndexedRasterType(8, palette);
        // The colour around the frame: the transparent one if there is one, else the file's
        // background. clampRow later brings it into the palette too.
        const std::uint8_t fill = std::uint8_t(transparent >= 0 ? transparent : gif->SBackGroundColor);
        // Indexes past the palette show its first entry.
        const auto clampRow = [&palette](std::uint8_t* row, int width) {
            for (int x = 0; x < width; ++x)
                if (row[x] >= palette.Count())
                    row[x] = 0;
        };
        int rowsRead = 0;
        sink.Start(sw, sh, type, palette);
        if (desc.Interlace) {
            // Passes visit rows out of order, but each row comes complete: it is stored as it comes.
            std::vector<std::uint8_t> line(std::size_t(RasterRowBytes(type, sw)), 0);
            // The four passes of GIF interlacing. For 10 rows they bring 0 and 8, then 4, then 2
            // and 6, then 1, 3, 5, 7 and 9.
            constexpr int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int row = start[pass]; row < desc.Height; row += step[pass]) {
                    std::memset(line.data(), fill, std::size_t(sw));
                    if (DGifGetLine(gif, line.data() + desc.Left, desc.Width) == GIF_ERROR)
                        invalid();
                    clampRow(line.data(), sw);
                    sink.PutRow(desc.Top + row, line.data());
                    ReportRasterLoadProgress(++rowsRead, desc.Height);
                }
            // Rows above and below the frame come in no pass, so they are stored here, filled with
            // the surrounding colour.
            std::memset(line.data(), fill, std::size_t(sw));
            clampRow(line.data(), sw);
            for (int y = 0; y < sh; ++y)
                if (y < desc.Top || y >= desc.Top + desc.Height)
                    sink.PutRow(y, line.data());
            sink.Finish();
            return;
        }
        TRasterBand band;
        for (int y = 0; y < sh; ++y) {
            std::uint8_t* row = sinkRow(sink, band, y);
            // The fill comes first and the decoded line then covers the frame's columns, which
            // leaves the margins left and right of it filled.
            std::memset(row, fill, std::size_t(sw));
            if (y >= desc.Top && y < desc.Top + desc.Height) {
                if (DGifGetLine(gif, row + desc.Left, desc.Width) == GIF_ERROR)
                    invalid();
                ReportRasterLoadProgress(++rowsRead, desc.Height);
            }
            clampRow(row, sw);
        }
        sink.Finish();
        return;
    }
}

} // namespace

TRasterImage GifDecode(const QByteArray& data, int maxWidth, int maxHeight)
{
    return decodeWhole(
        data, [&](TRasterCodecInput& input, TRasterRowSink& sink) { gifDecode(input, sink, maxWidth, maxHeight); });
}

QByteArray GifEncode(const TRasterImage& source)
{
    if (source.Empty() || source.PixelType > kMaxDrawablePixelType)
        throw ERasterError(SInvalidRasterImage);
    TRasterImage img;
    // These types already have one byte a pixel, as giflib takes them.
    if (source.PixelType == 2 || source.PixelType == 5) {
        img = source;
    } else if (isPaletteType(source.PixelType)) {
        // Wider indexes of the same palette.
        img = MakeRasterImage(source.Width, source.Height, 2);
        img.Palette = source.Palette;
        const int bits = RasterPixelBits(source.PixelType);
        for (int y = 0; y < source.Height; ++y)
            for (int x = 0; x < source.Width; ++x) {
                const std::uint8_t* s = source.Row(y);
                // The leftmost pixel is in the highest bits: with 1 bit, x = 10 is bit 5 of byte
                // 1; with 4 bits, odd pixels are in the low half.
                img.Row(y)[x] = bits == 1 ? (s[x >> 3] >> (7 - (x & 7))) & 1
                                : (x & 1) ? s[x >> 1] & 15
                                          : s[x >> 1] >> 4;
            }
    } else {
        img = ConvertRasterImage(source, 2, DefaultRasterPalette(2));
    }
    // A GIF colour table has a power of two entries: 5 colours need depth 3, a table of 8. Entries
    // without a colour stay black.
    int depth = 1;
    while ((1 << depth) < int(img.Palette.Count()) && depth < 8)
        ++depth;
    std::vector<GifColorType> colors(std::size_t(1) << depth);
    int transparent = -1;
    for (std::size_t i = 0; i < img.Palette.Entries.size() && i < colors.size(); ++i) {
        const std::uint32_t e = img.Palette.Entries[i];
        colors[i] = {GifByteType(e >> 16), GifByteType(e >> 8), GifByteType(e)};
        // GIF has one fully transparent index, so the first entry with alpha 0 is taken. Partly
        // transparent entries are written as opaque.
        if ((e >> 24) == 0 && transparent < 0)
            transparent = int(i);
    }
    QByteArray out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, &gifWrite, &error);
    if (gif == nullptr)
        throw ERasterError(SInvalidRasterImage);
    ColorMapObject* map = GifMakeMapObject(int(colors.size()), colors.data());
    bool ok = map != nullptr;
    // Transparency needs the 89a version of the format, which has to be chosen before the screen
    // descriptor is written.
    EGifSetGifVersion(gif, transparent >= 0);
    ok = ok && EGifPutScreenDesc(gif, img.Width, img.Height, depth, 0, map) != GIF_ERROR;
    if (ok && transparent >= 0) {
        // Bit 0 of the first byte switches transparency on, the two zeros are the delay, and the
        // last byte is the index.
        const GifByteType gcb[4] = {1, 0, 0, GifByteType(transparent)};
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gcb) != GIF_ERROR;
    }
    ok = ok && EGifPutImageDesc(gif, 0, 0, img.Width, img.Height, false, nullptr) != GIF_ERROR;
    std::vector<GifPixelType> line(std::size_t(img.Width));
    for (int y = 0; ok && y < img.Height; ++y) {
        std::memcpy(line.data(), img.Row(y), line.size());
        ok = EGifPutLine(gif, line.data(), img.Width) != GIF_ERROR;
    }
    // giflib made its own copy for the screen descriptor, so the map is freed here on success and
    // failure alike.
    GifFreeMapObject(map);
    // The close call stands first in the condition so that it runs even after a failure, when it
    // still has to release gif.
    ok = EGifCloseFile(gif, &error) != GIF_ERROR && ok;
    if (!ok)
        throw ERasterError(SInvalidRasterImage);
    return out;
}

TRasterImage DecodeRasterImage(const QByteArray& data, int maxWidth, int maxHeight)
{
    return decodeWhole(data, [&](TRasterCodecInput& input, TRasterRowSink& sink) {
        DecodeRasterImageTo(input, sink, maxWidth, maxHeight);
    });
}

namespace {

void decodeKind(TRasterFileKind kind, TRasterCodecInput& input, TRasterRowSink& sink, int maxWidth, int maxHeight)
{
    using namespace RasterFileKinds;
    switch (kind) {
    case rfkBmp: bmpDecode(input, sink, maxWidth, maxHeight); break;
    case rfkJpeg: jpegDecode(input, sink, false, maxWidth, maxHeight); break;
    case rfkTiff: tiffDecode(input, sink, maxWidth, maxHeight); break;
    case rfkPng: pngDecode(input, sink, maxWidth, maxHeight); break;
    case rfkGif: gifDecode(input, sink, maxWidth, maxHeight); break;
    // Data without a known signature ends here.
    default: invalid();
    }
}

} // namespace

TRasterFileKind DecodeRasterImageTo(TRasterCodecInput& input, TRasterRowSink& sink, int maxWidth, int maxHeight)
{
    using namespace RasterFileKinds;
    // Eight bytes are enough for the longest signature, that of PNG.
    const TRasterFileKind kind = DetectRasterImageKind(input.Head(8));
    // Head puts the old position back, so a caller that had already read from the input needs this
    // to start at the first byte.
    input.Seek(0);
    try {
        decodeKind(kind, input, sink, maxWidth, maxHeight);
    } catch (const ERasterError&) {
        // Without a stream failure the data itself is damaged, and the decoder's own exception
        // goes on unchanged.
        if (!input.Failure())
            throw;
        // The stream's own failure is the cause, in the raster's exception class.
        try {
            std::rethrow_exception(input.Failure());
        } catch (const Exception& e) {
            throw ERasterError(e.Message());
        }
    }
    return kind;
}
