// The platform's graphic classes: raster kinds through Qt's image readers and writers (JPEG
// through the JPEG codec), the metafile as a recorded QPicture or as stored EMF or WMF bytes.
#include "Graphics.h"

#include "Canvas.h"
#include "JpegCodec.h"
#include "MetaPlay.h"

#include <QBuffer>
#include <QPainter>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The largest side of the image a recorded drawing is rendered into.
constexpr int kMaxRecordedPixels = 4096;

const QString SInvalidGraphic = QStringLiteral("Неверный формат изображения");

// Reads everything from the stream's position to its end.
QByteArray readRest(TStream& stream)
{
    const int64_t size = stream.Size();
    const int64_t position = stream.Position();
    const int64_t count = size - position;
    if (count <= 0)
        return {};
    if (count > std::numeric_limits<int>::max())
        throw EInvalidGraphic(SInvalidGraphic);
    QByteArray bytes(static_cast<qsizetype>(count), Qt::Uninitialized);
    stream.ReadBuffer(bytes.data(), count);
    return bytes;
}

template <typename T>
T loadLE(const QByteArray& bytes, qsizetype offset)
{
    T value{};
    std::memcpy(&value, bytes.constData() + offset, sizeof value);
    return value;
}

// Metafile headers. EMF: the header record (type 1, at least 88 bytes) with the signature
// " EMF" at offset 40 and its frame in 0.01 mm at offset 24. WMF: a placeable header (key
// 0x9AC6CDD7, bounding box and units per inch) or the plain header (type 1 or 2, 9 words).
constexpr uint32_t kEmfHeaderType = 1;
constexpr uint32_t kEmfSignature = 0x464D4520;
constexpr qsizetype kEmfMinHeader = 88;
constexpr uint32_t kWmfPlaceableKey = 0x9AC6CDD7;
constexpr qsizetype kWmfPlaceableHeader = 22;
constexpr qsizetype kWmfHeader = 18;
constexpr double kScreenDpi = 96.0;

bool isPlainWmfHeader(const QByteArray& bytes, qsizetype at)
{
    if (bytes.size() < at + kWmfHeader)
        return false;
    const auto type = loadLE<uint16_t>(bytes, at);
    const auto words = loadLE<uint16_t>(bytes, at + 2);
    const auto version = loadLE<uint16_t>(bytes, at + 4);
    return (type == 1 || type == 2) && words == 9 && (version == 0x0100 || version == 0x0300);
}

int toPixels(double units, double unitsPerInch)
{
    const double pixels = std::nearbyint(units * kScreenDpi / unitsPerInch);
    if (!std::isfinite(pixels) || std::fabs(pixels) > 1e6)
        return 0;
    return std::abs(static_cast<int>(pixels));
}

} // namespace

TGraphic::~TGraphic() = default;

void TRasterGraphic::SaveToStream(TStream& stream) const
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format_);
    if (!image_.isNull() && !writer.write(image_))
        throw EInvalidGraphic(SInvalidGraphic);
    stream.WriteBuffer(bytes.constData(), bytes.size());
}

void TRasterGraphic::LoadFromStream(TStream& stream)
{
    QByteArray bytes = readRest(stream);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format_);
    reader.setDecideFormatFromContent(false);
    // Images whose declared size would need more than the reader's allocation limit (a process
    // setting, 256 MB by default) are refused by the reader.
    QImage image;
    if (!reader.read(&image))
        throw EInvalidGraphic(SInvalidGraphic);
    image_ = image;
}

void TJPEGImage::SaveToStream(TStream& stream) const
{
    const QByteArray bytes = JpegEncode(Image(), kDefaultJpegQuality);
    stream.WriteBuffer(bytes.constData(), bytes.size());
}

void TJPEGImage::LoadFromStream(TStream& stream) { SetImage(JpegDecode(readRest(stream))); }

bool TMetafile::Empty() const { return kind_ == TKind::None; }

int TMetafile::Width() const { return kind_ == TKind::Recorded ? picture_.boundingRect().width() : width_; }

int TMetafile::Height() const { return kind_ == TKind::Recorded ? picture_.boundingRect().height() : height_; }

void TMetafile::SetPicture(const QPicture& picture)
{
    picture_ = picture;
    data_.clear();
    width_ = height_ = 0;
    kind_ = picture.isNull() ? TKind::None : TKind::Recorded;
}

void TMetafile::SaveToStream(TStream& stream) const
{
    if (kind_ == TKind::Enhanced || kind_ == TKind::Windows) {
        stream.WriteBuffer(data_.constData(), data_.size());
        return;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (kind_ == TKind::Recorded) {
        QPicture copy(picture_);
        copy.save(&buffer);
    }
    stream.WriteBuffer(bytes.constData(), bytes.size());
}

void TMetafile::LoadFromStream(TStream& stream)
{
    QByteArray bytes = readRest(stream);
    if (bytes.size() >= kEmfMinHeader && loadLE<uint32_t>(bytes, 0) == kEmfHeaderType
        && loadLE<uint32_t>(bytes, 4) >= kEmfMinHeader && loadLE<uint32_t>(bytes, 40) == kEmfSignature) {
        const double frameWidth = double(loadLE<int32_t>(bytes, 32)) - loadLE<int32_t>(bytes, 24);
        const double frameHeight = double(loadLE<int32_t>(bytes, 36)) - loadLE<int32_t>(bytes, 28);
        picture_ = QPicture();
        data_ = bytes;
        kind_ = TKind::Enhanced;
        width_ = toPixels(frameWidth, 2540.0);
        height_ = toPixels(frameHeight, 2540.0);
        return;
    }
    if (bytes.size() >= kWmfPlaceableHeader + kWmfHeader && loadLE<uint32_t>(bytes, 0) == kWmfPlaceableKey
        && isPlainWmfHeader(bytes, kWmfPlaceableHeader)) {
        const double unitsPerInch = loadLE<uint16_t>(bytes, 14);
        picture_ = QPicture();
        data_ = bytes;
        kind_ = TKind::Windows;
        const double boxWidth = double(loadLE<int16_t>(bytes, 10)) - loadLE<int16_t>(bytes, 6);
        const double boxHeight = double(loadLE<int16_t>(bytes, 12)) - loadLE<int16_t>(bytes, 8);
        width_ = unitsPerInch > 0 ? toPixels(boxWidth, unitsPerInch) : 0;
        height_ = unitsPerInch > 0 ? toPixels(boxHeight, unitsPerInch) : 0;
        return;
    }
    if (isPlainWmfHeader(bytes, 0)) {
        // A plain Windows metafile carries no size of its own.
        picture_ = QPicture();
        data_ = bytes;
        kind_ = TKind::Windows;
        width_ = height_ = 0;
        return;
    }
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QPicture picture;
    // The header is checked first: the picture loader complains on the console about others.
    if (!bytes.startsWith("QPIC") || !picture.load(&buffer))
        throw EInvalidGraphic(SInvalidGraphic);
    SetPicture(picture);
}

void TRasterGraphic::Draw(TCanvas& canvas, const QRectF& rect) const
{
    if (!image_.isNull() && !rect.isEmpty())
        canvas.StretchDraw(rect, image_);
}

void TMetafile::Draw(TCanvas& canvas, const QRectF& rect) const
{
    if (rect.isEmpty())
        return;
    if (kind_ == TKind::Enhanced || kind_ == TKind::Windows) {
        PlayMetafile(canvas, data_, rect);
        return;
    }
    const QRect bounds = picture_.boundingRect();
    if (kind_ != TKind::Recorded || canvas.Painter() == nullptr || bounds.isEmpty())
        return;
    // Rendered at the size the rectangle takes on the device, then stretched by the canvas so
    // that its transform, clip and raster operation apply as to any image.
    const QSizeF device = canvas.WorldTransform().mapRect(rect).size();
    const int width = std::clamp(static_cast<int>(std::ceil(device.width())), 1, kMaxRecordedPixels);
    const int height = std::clamp(static_cast<int>(std::ceil(device.height())), 1, kMaxRecordedPixels);
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.scale(double(width) / bounds.width(), double(height) / bounds.height());
        painter.translate(-bounds.topLeft());
        painter.drawPicture(0, 0, picture_);
    }
    canvas.StretchDraw(rect, image);
}
