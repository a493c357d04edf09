// Image lists and the standard image list's loading of compressed bitmap strips.
#include "StdImgs.h"

#include <QFile>
#include <QPainter>
#include <zlib.h>

#include <cstring>
#include <optional>

namespace {

const QString kResourceNotFound = QStringLiteral("Ресурс %1 не найден");

// AddMasked compares only the low 24 bits, so the alpha that QColor::fromRgb adds does not matter.
constexpr QRgb kMaskColour = 0xFF00FF;
// A strip larger than this is not a toolbar strip; refuse it rather than allocate it.
constexpr qsizetype kMaxStripBytes = 64 * 1024 * 1024;

// Inflates a zlib stream, stopping at limit bytes; nothing when the stream is damaged.
std::optional<QByteArray> Inflate(const QByteArray& data, qsizetype limit)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    QByteArray out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    char buffer[16384];
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        out.append(buffer, static_cast<qsizetype>(sizeof buffer - z.avail_out));
        // Tested after each chunk, so the output can pass the limit by at most one buffer of 16384
        // bytes before the stream is refused.
        if (out.size() > limit) {
            rc = Z_DATA_ERROR;
            break;
        }
        // Input that runs out before the end marker means a cut-off stream; the partial output is
        // then dropped like that of a damaged one.
        if (rc == Z_OK && z.avail_in == 0)
            rc = Z_BUF_ERROR;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

} // namespace

TCustomImageList::TCustomImageList(QObject* owner) : QObject(owner), data_(std::make_shared<TImageListData>()) {}

TCustomImageList::~TCustomImageList() = default;

void TCustomImageList::SetSize(int width, int height)
{
    if (width == Width() && height == Height())
        return;
    // Other lists may hold the same data. A fresh block leaves their size and images alone, so it
    // has to be in place before the new size is written.
    if (shareImages_)
        data_ = std::make_shared<TImageListData>();
    // At least 1: AddMasked steps by the width and LoadImagesFromData divides by both values.
    data_->Width = std::max(width, 1);
    data_->Height = std::max(height, 1);
    data_->Images.clear();
}

QPixmap TCustomImageList::Image(int index) const
{
    return index >= 0 && index < Count() ? data_->Images[static_cast<size_t>(index)] : QPixmap();
}

void TCustomImageList::Clear() { data_->Images.clear(); }

void TCustomImageList::AddMasked(const QImage& strip, const QColor& mask)
{
    QImage image = strip.convertToFormat(QImage::Format_ARGB32);
    // Alpha is left out on both sides, so a pixel matches by colour alone; a match becomes 0,
    // which is fully transparent.
    const QRgb key = mask.rgb() & 0xFFFFFF;
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if ((line[x] & 0xFFFFFF) == key)
                line[x] = 0;
    }
    // Only whole images are cut: a strip 50 wide in a list 16 wide gives images at 0, 16 and 32,
    // and the last 2 columns are dropped.
    for (int x = 0; x + Width() <= image.width(); x += Width())
        data_->Images.push_back(QPixmap::fromImage(image.copy(x, 0, Width(), Height())));
}

void TCustomImageList::SetHandle(TImageListHandle handle)
{
    // A null handle becomes an empty 16 by 16 list, because the accessors dereference data_
    // without a test.
    data_ = handle ? std::move(handle) : std::make_shared<TImageListData>();
}

QImage DecodeImageStrip(const QByteArray& resource)
{
    QImage image;
    if (const auto inflated = Inflate(resource, kMaxStripBytes); inflated && inflated->size() >= 4) {
        int32_t count = 0;
        std::memcpy(&count, inflated->constData(), 4); // little-endian on every target we build
        // The count must fit behind its own 4 bytes: 1000 inflated bytes allow at most 996.
        // Otherwise the resource is tried as a plain bitmap.
        if (count > 0 && count <= inflated->size() - 4
            && image.loadFromData(reinterpret_cast<const uchar*>(inflated->constData()) + 4, count, "BMP"))
            return image;
    }
    image.loadFromData(resource, "BMP");
    return image;
}

void TStandardImageList::LoadImagesFromResource(const QString& resourceName, const TLoadImageCallback& callback)
{
    QFile file(QStringLiteral(":/RCDATA/") + resourceName);
    if (!file.open(QIODevice::ReadOnly))
        throw EResNotFound(kResourceNotFound.arg(resourceName));
    LoadImagesFromData(file.readAll(), callback);
}

void TStandardImageList::LoadImagesFromData(const QByteArray& resource, const TLoadImageCallback& callback)
{
    const QImage bitmap = DecodeImageStrip(resource);
    if (bitmap.isNull())
        return;
    const int w = Width();
    const int h = Height();
    // Whole rows only: a bitmap 40 high with images 16 high gives 2 rows.
    const int rows = bitmap.height() / h;
    if (!callback) {
        for (int r = 0; r < rows; ++r) {
            QImage strip(bitmap.width(), h, QImage::Format_RGB32);
            QPainter p(&strip);
            p.drawImage(0, -r * h, bitmap);
            p.end();
            AddMasked(strip, QColor::fromRgb(kMaskColour));
        }
        return;
    }
    const int columns = bitmap.width() / w;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            QImage cell(w, h, QImage::Format_ARGB32);
            cell.fill(Qt::transparent);
            QPainter p(&cell);
            p.drawImage(-c * w, -r * h, bitmap);
            bool skip = false;
            // The index is the cell's place in the bitmap, not in the list: with 6 columns, row 1
            // column 2 is 8, whatever was skipped or already there.
            callback(this, c + r * columns, p, skip);
            // The painter must let go of the cell before AddMasked reads it.
            p.end();
            if (!skip)
                AddMasked(cell, QColor::fromRgb(kMaskColour));
        }
    }
}
