// JPEG through libjpeg. libjpeg reports errors by calling error_exit, which must not return:
// it jumps back to the caller's setjmp, where the codec state is destroyed and the failure
// raised as an exception. Nothing with a destructor lives between setjmp and longjmp.
#include "JpegCodec.h"

#include <QImageReader>
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <jpeglib.h>
#include <jerror.h>
#include <vector>

namespace {

const QString SInvalidGraphic = QStringLiteral("Неверный формат изображения");

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// Warnings are silent, except those saying the data ran out before every row was decoded: the
// end of the file, or a marker met inside the entropy-coded data (and a restart marker missing
// at its place). libjpeg would go on with grey rows without asking for more bytes, and a
// truncated image is a damaged one.
void jpegWarning(j_common_ptr info, int level)
{
    const int code = info->err->msg_code;
    if (level >= 0 || !info->is_decompressor
        || (code != JWRN_JPEG_EOF && code != JWRN_HIT_MARKER && code != JWRN_MUST_RESYNC))
        return;
    const auto* d = reinterpret_cast<j_decompress_ptr>(info);
    if (d->output_height == 0 || d->output_scanline < d->output_height)
        std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

} // namespace

bool JpegBytesCanCarry(std::int64_t width, std::int64_t height, std::int64_t bytes)
{
    return width >= 0 && height >= 0 && width * height <= std::max(kJpegFreePixels, bytes * kJpegPixelsPerByte);
}

std::int64_t JpegCoefficientBudget(std::int64_t bytes)
{
    constexpr std::int64_t freeFile = std::int64_t(1) << 20;
    return kJpegFreeCoefficientBytes + std::max<std::int64_t>(0, bytes - freeFile) * kJpegCoefficientBytesPerByte;
}

namespace {

// The bytes of the whole-image coefficient buffers libjpeg allocates when decompression starts:
// none for a single-scan file, each component's blocks (rounded up to its sampling) otherwise.
std::int64_t wholeImageCoefficientBytes(j_decompress_ptr info)
{
    if (!jpeg_has_multiple_scans(info))
        return 0;
    const auto roundUp = [](std::int64_t n, std::int64_t step) { return (n + step - 1) / step * step; };
    std::int64_t bytes = 0;
    for (int i = 0; i < info->num_components; ++i) {
        const jpeg_component_info& c = info->comp_info[i];
        bytes += roundUp(c.width_in_blocks, c.h_samp_factor) * roundUp(c.height_in_blocks, c.v_samp_factor)
                 * std::int64_t(sizeof(JBLOCK));
    }
    return bytes;
}

QByteArray jpegEncode(const QImage& image, int quality, bool grey)
{
    if (image.isNull())
        return {};
    const QImage rgb = image.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    jpeg_compress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = &jpegErrorExit;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        throw EInvalidGraphic(SInvalidGraphic);
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(rgb.width());
    info.image_height = static_cast<JDIMENSION>(rgb.height());
    info.input_components = grey ? 1 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.constScanLine(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
    return QByteArray(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(size));
}

// A source manager over a reader callback; a premature end gets a fake end-of-image marker and
// the end-of-file warning, as libjpeg's own sources do.
struct JpegReaderSource {
    jpeg_source_mgr manager;
    TJpegRowDecoder::TReader* read;
    JOCTET buffer[65536];
};

void sourceInit(j_decompress_ptr) {}
boolean sourceFill(j_decompress_ptr info)
{
    auto* s = reinterpret_cast<JpegReaderSource*>(info->src);
    std::int64_t n = 0;
    try {
        n = (*s->read)(s->buffer, std::int64_t(sizeof s->buffer));
    } catch (...) {
        // A failing stream is the end of the data for the decoder.
        n = 0;
    }
    if (n <= 0) {
        static const JOCTET eoi[2] = {0xFF, JPEG_EOI};
        s->manager.next_input_byte = eoi;
        s->manager.bytes_in_buffer = 2;
        WARNMS(info, JWRN_JPEG_EOF);
        return TRUE;
    }
    s->manager.next_input_byte = s->buffer;
    s->manager.bytes_in_buffer = std::size_t(n);
    return TRUE;
}
void sourceSkip(j_decompress_ptr info, long count)
{
    auto* s = reinterpret_cast<JpegReaderSource*>(info->src);
    while (count > long(s->manager.bytes_in_buffer)) {
        count -= long(s->manager.bytes_in_buffer);
        sourceFill(info);
    }
    if (count > 0) {
        s->manager.next_input_byte += count;
        s->manager.bytes_in_buffer -= std::size_t(count);
    }
}
void sourceTerm(j_decompress_ptr) {}

} // namespace

struct TJpegRowDecoder::TState {
    jpeg_decompress_struct info{};
    JpegError error{};
    TReader read;
    std::unique_ptr<JpegReaderSource> source;
    // The bytes of the whole file, when known: what the image may declare.
    std::int64_t dataBytes = -1;
    bool created = false;
    bool headerRead = false;
    bool started = false;
    bool failed = false;
    // CMYK data: rows of four components, converted into the caller's rows.
    bool cmyk = false;
    bool inverted = false;
    bool bgr = false;
    bool grey = false;
    // Kept here: libjpeg's own count is gone once the decoder is destroyed after the last row.
    int rowsDone = 0;
    std::vector<std::uint8_t> cmykRows;
    std::vector<JSAMPROW> cmykPointers;

    ~TState()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }
    [[noreturn]] void fail()
    {
        if (created)
            jpeg_destroy_decompress(&info);
        created = false;
        failed = true;
        throw EInvalidGraphic(SInvalidGraphic);
    }
    void create()
    {
        info.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = &jpegErrorExit;
        error.manager.emit_message = &jpegWarning;
        if (setjmp(error.jump))
            fail();
        jpeg_create_decompress(&info);
        created = true;
    }
};

TJpegRowDecoder::TJpegRowDecoder(TReader read, std::int64_t dataBytes) : state_(std::make_unique<TState>())
{
    TState& s = *state_;
    s.read = std::move(read);
    s.dataBytes = dataBytes;
    s.source = std::make_unique<JpegReaderSource>();
    s.source->read = &s.read;
    s.source->manager.init_source = &sourceInit;
    s.source->manager.fill_input_buffer = &sourceFill;
    s.source->manager.skip_input_data = &sourceSkip;
    s.source->manager.resync_to_restart = &jpeg_resync_to_restart;
    s.source->manager.term_source = &sourceTerm;
    s.create();
    s.info.src = &s.source->manager;
}

TJpegRowDecoder::TJpegRowDecoder(const std::uint8_t* data, std::size_t size) : state_(std::make_unique<TState>())
{
    TState& s = *state_;
    if (data == nullptr || size == 0)
        throw EInvalidGraphic(SInvalidGraphic);
    s.dataBytes = std::int64_t(size);
    s.create();
    jpeg_mem_src(&s.info, data, static_cast<unsigned long>(size));
}

TJpegRowDecoder::~TJpegRowDecoder() = default;

void TJpegRowDecoder::ReadHeader()
{
    TState& s = *state_;
    if (s.failed)
        throw EInvalidGraphic(SInvalidGraphic);
    if (s.headerRead)
        return;
    if (setjmp(s.error.jump))
        s.fail();
    jpeg_read_header(&s.info, TRUE);
    if (s.dataBytes >= 0
        && (!JpegBytesCanCarry(s.info.image_width, s.info.image_height, s.dataBytes)
            || wholeImageCoefficientBytes(&s.info) > JpegCoefficientBudget(s.dataBytes)))
        s.fail();
    s.headerRead = true;
}

int TJpegRowDecoder::Width() const { return int(state_->info.image_width); }
int TJpegRowDecoder::Height() const { return int(state_->info.image_height); }
bool TJpegRowDecoder::Grayscale() const { return state_->info.jpeg_color_space == JCS_GRAYSCALE; }
int TJpegRowDecoder::NextRow() const { return state_->rowsDone; }

void TJpegRowDecoder::Start(QImage::Format format)
{
    ReadHeader();
    TState& s = *state_;
    s.grey = format == QImage::Format_Grayscale8;
    s.bgr = format == QImage::Format_BGR888;
    const J_COLOR_SPACE space = s.info.jpeg_color_space;
    s.cmyk = space == JCS_CMYK || space == JCS_YCCK;
    // Adobe's writers store CMYK inverted (0 is full ink), and so do the files readers meet.
    s.inverted = s.cmyk && s.info.saw_Adobe_marker;
    if (s.cmyk) {
        // Room for the most rows one call gives, kept outside the jump region.
        s.cmykRows.resize(std::size_t(s.info.image_width) * 4 * 16);
        for (int i = 0; i < 16; ++i)
            s.cmykPointers.push_back(s.cmykRows.data() + std::size_t(s.info.image_width) * 4 * std::size_t(i));
    }
    if (setjmp(s.error.jump))
        s.fail();
    s.info.out_color_space = s.cmyk ? JCS_CMYK : s.grey ? JCS_GRAYSCALE : s.bgr ? JCS_EXT_BGR : JCS_RGB;
    jpeg_start_decompress(&s.info);
    if (s.info.output_components != (s.cmyk ? 4 : s.grey ? 1 : 3))
        std::longjmp(s.error.jump, 1);
    s.started = true;
}

namespace {

// The libjpeg calls of ReadRows, in a frame of their own: a longjmp out of them leaves the
// caller's setjmp frame with nothing that changed after the setjmp.
int readRows(TJpegRowDecoder::TState& s, std::uint8_t* const* rows, int count);

} // namespace

int TJpegRowDecoder::ReadRows(std::uint8_t* const* rows, int count)
{
    TState& s = *state_;
    if (s.failed || !s.started)
        throw EInvalidGraphic(SInvalidGraphic);
    if (setjmp(s.error.jump))
        s.fail();
    return readRows(s, rows, count);
}

namespace {

int readRows(TJpegRowDecoder::TState& s, std::uint8_t* const* rows, int count)
{
    count = std::min<int>(count, int(s.info.output_height - s.info.output_scanline));
    int done = 0;
    while (done < count) {
        if (!s.cmyk) {
            done += int(jpeg_read_scanlines(&s.info, const_cast<JSAMPARRAY>(rows + done), JDIMENSION(count - done)));
            continue;
        }
        const int n = int(jpeg_read_scanlines(&s.info, s.cmykPointers.data(),
                                              JDIMENSION(std::min(count - done, int(s.cmykPointers.size())))));
        const JDIMENSION w = s.info.output_width;
        for (int r = 0; r < n; ++r) {
            const std::uint8_t* in = s.cmykPointers[std::size_t(r)];
            std::uint8_t* out = rows[done + r];
            for (JDIMENSION x = 0; x < w; ++x, in += 4) {
                const unsigned c = s.inverted ? in[0] : 255u - in[0], m = s.inverted ? in[1] : 255u - in[1];
                const unsigned y = s.inverted ? in[2] : 255u - in[2], k = s.inverted ? in[3] : 255u - in[3];
                // What is left of white under the ink and the black: (255 - ink) * (255 - K) / 255.
                const std::uint8_t red = std::uint8_t((c * k + 127) / 255), green = std::uint8_t((m * k + 127) / 255),
                                   blue = std::uint8_t((y * k + 127) / 255);
                if (s.grey) {
                    out[x] = std::uint8_t((red * 77 + green * 151 + blue * 28 + 128) >> 8);
                } else {
                    out[3 * x] = s.bgr ? blue : red;
                    out[3 * x + 1] = green;
                    out[3 * x + 2] = s.bgr ? red : blue;
                }
            }
        }
        done += n;
    }
    s.rowsDone += done;
    if (s.info.output_scanline >= s.info.output_height) {
        jpeg_finish_decompress(&s.info);
        jpeg_destroy_decompress(&s.info);
        s.created = false;
        s.started = false;
    }
    return done;
}

} // namespace

QByteArray JpegEncode(const QImage& image, int quality) { return jpegEncode(image, quality, false); }
QByteArray JpegEncodeGrayscale(const QImage& image, int quality) { return jpegEncode(image, quality, true); }

QImage JpegDecode(const QByteArray& data) { return JpegDecodeAs(data, QImage::Format_RGB888); }

QImage JpegDecodeAs(const QByteArray& data, QImage::Format format, uchar* buffer, qsizetype stride, int maxWidth,
                    int maxHeight)
{
    if (format != QImage::Format_Grayscale8 && format != QImage::Format_BGR888)
        format = QImage::Format_RGB888;
    const int components = format == QImage::Format_Grayscale8 ? 1 : 3;
    if (data.isEmpty())
        throw EInvalidGraphic(SInvalidGraphic);
    TJpegRowDecoder decoder(reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size()));
    decoder.ReadHeader();
    const qsizetype w = decoder.Width(), h = decoder.Height();
    // A whole image stays within the same bound on decoded size as the image readers keep.
    if (buffer == nullptr && double(w) * double(h) * 4 > double(QImageReader::allocationLimit()) * 1024 * 1024)
        throw EInvalidGraphic(SInvalidGraphic);
    if (buffer != nullptr && (w > std::max(maxWidth, 0) || h > std::max(maxHeight, 0) || stride < w * components))
        throw EInvalidGraphic(SInvalidGraphic);
    QImage image = buffer != nullptr ? QImage(buffer, int(w), int(h), stride, format) : QImage(int(w), int(h), format);
    if (image.isNull())
        throw EInvalidGraphic(SInvalidGraphic);
    decoder.Start(format);
    std::vector<std::uint8_t*> rows(static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y)
        rows[std::size_t(y)] = image.scanLine(y);
    decoder.ReadRows(rows.data(), int(h));
    return image;
}

// --- the row encoder ---------------------------------------------------------------------------

namespace {

// A destination manager handing full buffers to the writer; what the writer raises is kept and
// raised again once libjpeg is left.
struct JpegWriterDestination {
    jpeg_destination_mgr manager;
    TJpegRowEncoder::TWriter* write;
    std::exception_ptr failure;
    JOCTET buffer[65536];
};

void destinationInit(j_compress_ptr info)
{
    auto* d = reinterpret_cast<JpegWriterDestination*>(info->dest);
    d->manager.next_output_byte = d->buffer;
    d->manager.free_in_buffer = sizeof d->buffer;
}
bool destinationPut(JpegWriterDestination* d, std::size_t count)
{
    try {
        (*d->write)(d->buffer, std::int64_t(count));
    } catch (...) {
        // Kept and raised once libjpeg has returned: no exception may cross its C frames.
        d->failure = std::current_exception();
        return false;
    }
    d->manager.next_output_byte = d->buffer;
    d->manager.free_in_buffer = sizeof d->buffer;
    return true;
}
boolean destinationEmpty(j_compress_ptr info)
{
    auto* d = reinterpret_cast<JpegWriterDestination*>(info->dest);
    if (!destinationPut(d, sizeof d->buffer))
        std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
    return TRUE;
}
void destinationTerm(j_compress_ptr info)
{
    auto* d = reinterpret_cast<JpegWriterDestination*>(info->dest);
    if (!destinationPut(d, sizeof d->buffer - d->manager.free_in_buffer))
        std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

} // namespace

struct TJpegRowEncoder::TState {
    jpeg_compress_struct info{};
    JpegError error{};
    TWriter write;
    std::unique_ptr<JpegWriterDestination> destination;
    bool created = false;
    bool failed = false;

    ~TState()
    {
        if (created)
            jpeg_destroy_compress(&info);
    }
    [[noreturn]] void fail()
    {
        if (created)
            jpeg_destroy_compress(&info);
        created = false;
        failed = true;
        if (destination && destination->failure)
            std::rethrow_exception(destination->failure);
        throw EInvalidGraphic(SInvalidGraphic);
    }
};

namespace {

void startCompress(TJpegRowEncoder::TState& s, int width, int height, QImage::Format format, int quality)
{
    jpeg_create_compress(&s.info);
    s.created = true;
    s.info.dest = &s.destination->manager;
    s.info.image_width = JDIMENSION(width);
    s.info.image_height = JDIMENSION(height);
    const bool grey = format == QImage::Format_Grayscale8;
    s.info.input_components = grey ? 1 : 3;
    s.info.in_color_space = grey ? JCS_GRAYSCALE : format == QImage::Format_BGR888 ? JCS_EXT_BGR : JCS_RGB;
    jpeg_set_defaults(&s.info);
    jpeg_set_quality(&s.info, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&s.info, TRUE);
}

void writeRows(TJpegRowEncoder::TState& s, const std::uint8_t* const* rows, int count)
{
    count = std::min<int>(count, int(s.info.image_height - s.info.next_scanline));
    int done = 0;
    while (done < count)
        done += int(jpeg_write_scanlines(&s.info, const_cast<JSAMPARRAY>(rows + done), JDIMENSION(count - done)));
    if (s.info.next_scanline >= s.info.image_height) {
        jpeg_finish_compress(&s.info);
        jpeg_destroy_compress(&s.info);
        s.created = false;
    }
}

} // namespace

TJpegRowEncoder::TJpegRowEncoder(TWriter write, int width, int height, QImage::Format format, int quality)
    : state_(std::make_unique<TState>())
{
    TState& s = *state_;
    if (width < 1 || height < 1 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        throw EInvalidGraphic(SInvalidGraphic);
    s.write = std::move(write);
    s.destination = std::make_unique<JpegWriterDestination>();
    s.destination->write = &s.write;
    s.destination->manager.init_destination = &destinationInit;
    s.destination->manager.empty_output_buffer = &destinationEmpty;
    s.destination->manager.term_destination = &destinationTerm;
    s.info.err = jpeg_std_error(&s.error.manager);
    s.error.manager.error_exit = &jpegErrorExit;
    s.error.manager.emit_message = &jpegWarning;
    if (setjmp(s.error.jump))
        s.fail();
    startCompress(s, width, height, format, quality);
}

TJpegRowEncoder::~TJpegRowEncoder() = default;

void TJpegRowEncoder::WriteRows(const std::uint8_t* const* rows, int count)
{
    TState& s = *state_;
    if (s.failed || !s.created)
        throw EInvalidGraphic(SInvalidGraphic);
    if (setjmp(s.error.jump))
        s.fail();
    writeRows(s, rows, count);
}
