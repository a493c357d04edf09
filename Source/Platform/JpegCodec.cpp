// JPEG through libjpeg. libjpeg reports errors by calling error_exit, which must not return:
// it jumps back to the caller's setjmp, where the codec state is destroyed and the failure
// raised as an exception. Nothing with a destructor lives between setjmp and longjmp.
#include "JpegCodec.h"

#include <QImageReader>
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <memory>

namespace {

const QString SInvalidGraphic = QStringLiteral("Неверный формат изображения");

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

void jpegSilent(j_common_ptr, int) {}

} // namespace

namespace {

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

} // namespace

QByteArray JpegEncode(const QImage& image, int quality) { return jpegEncode(image, quality, false); }
QByteArray JpegEncodeGrayscale(const QImage& image, int quality) { return jpegEncode(image, quality, true); }

QImage JpegDecode(const QByteArray& data) { return JpegDecodeAs(data, QImage::Format_RGB888); }

QImage JpegDecodeAs(const QByteArray& data, QImage::Format format, uchar* buffer, qsizetype stride, int maxWidth,
                    int maxHeight)
{
    const bool grey = format == QImage::Format_Grayscale8;
    const J_COLOR_SPACE space = grey ? JCS_GRAYSCALE : format == QImage::Format_BGR888 ? JCS_EXT_BGR : JCS_RGB;
    const int components = grey ? 1 : 3;
    if (!grey && format != QImage::Format_BGR888)
        format = QImage::Format_RGB888;
    if (data.isEmpty())
        throw EInvalidGraphic(SInvalidGraphic);
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = &jpegErrorExit;
    error.manager.emit_message = &jpegSilent;
    // Lives outside the setjmp region so that the jump skips no destructor.
    QImage image;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        throw EInvalidGraphic(SInvalidGraphic);
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.constData()),
                 static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = space;
    jpeg_start_decompress(&info);
    // The same bound on decoded size as the image readers keep.
    const double needed = double(info.output_width) * info.output_height * 4;
    if (needed > double(QImageReader::allocationLimit()) * 1024 * 1024 || info.output_components != components)
        std::longjmp(error.jump, 1);
    if (buffer != nullptr
        && (info.output_width > JDIMENSION(std::max(maxWidth, 0)) || info.output_height > JDIMENSION(std::max(maxHeight, 0))
            || stride < qsizetype(info.output_width) * components))
        std::longjmp(error.jump, 1);
    image = buffer != nullptr ? QImage(buffer, static_cast<int>(info.output_width), static_cast<int>(info.output_height),
                                       stride, format)
                              : QImage(static_cast<int>(info.output_width), static_cast<int>(info.output_height), format);
    if (image.isNull())
        std::longjmp(error.jump, 1);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.scanLine(static_cast<int>(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return image;
}
