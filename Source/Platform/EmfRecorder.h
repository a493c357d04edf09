// A paint device that records what a QPainter draws as an Enhanced Metafile: header, pens,
// brushes, fonts, polylines, polygons, paths with curves, text, bitmaps, clipping and the end
// record. Coordinates are device pixels at 1/16-pixel precision (an anisotropic mapping scales
// them back); the painter's transformation is applied before recording.
// Brushes that EMF cannot express (gradients, textures) are drawn in one colour. Pens are
// geometric; a dash pattern other than the built-in styles (in pen widths) is recorded as its
// dashes under a solid pen, so that every reader draws the gaps we draw.
#pragma once

#include "SysUtils.h"

#include <QByteArray>
#include <QPaintDevice>
#include <QSize>
#include <QString>

#include <memory>

KELVO_DECLARE_EXCEPTION(EEmfRecorderError, Exception)

namespace EmfRecorderTexts {
inline const QString SBadSize = QStringLiteral("Недопустимый размер метафайла: %1 x %2");
inline const QString SNotFinished = QStringLiteral("Запись метафайла не завершена");
} // namespace EmfRecorderTexts

class TEmfPaintEngine;

class TEmfRecorder : public QPaintDevice {
public:
    // Size in pixels; Dpi maps them to millimetres in the header. Description is stored as
    // the picture's comment (an empty creator text before it).
    TEmfRecorder(const QSize& Size, double Dpi, const QString& Description = {});
    ~TEmfRecorder() override;
    TEmfRecorder(const TEmfRecorder&) = delete;
    TEmfRecorder& operator=(const TEmfRecorder&) = delete;

    QPaintEngine* paintEngine() const override;
    QSize Size() const { return size_; }
    double Dpi() const { return dpi_; }
    const QString& Description() const { return description_; }
    // The finished file; raises EEmfRecorderError while a painter is still active.
    QByteArray Data() const;

protected:
    int metric(PaintDeviceMetric Metric) const override;

private:
    QSize size_;
    double dpi_;
    QString description_;
    std::unique_ptr<TEmfPaintEngine> engine_;
};

// The recorder's finished file as a placeable Windows metafile, the simpler record set: 16-bit
// coordinates (up to Sub units per pixel, fewer than one for a picture over 32,000 pixels a
// side), paths as polygons and polylines, clips as rectangles, solid pens with dashed lines as
// their dashes, ANSI text under the code page's charset, opaque bitmaps. Raises EEmfRecorderError
// for bytes that are not such a file, or a picture too large for its 16-bit header.
QByteArray WmfFromEmf(const QByteArray& Emf);
