// Raster drawing adapter and clipboard transfer.
#include "RasterGui.h"

#include "FileMngr.h"
#include "RasterDialogs.h"
#include "RasterInfo.h"
#include "RasterProgress.h"
#include "Rasters.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

bool TRasterDrawable::Empty() const { return FRaster.Empty(); }

QSize TRasterDrawable::Size() const { return {FRaster.Width(), FRaster.Height()}; }

void TRasterDrawable::DrawTransformed(TCanvas& Canvas, const TFloatParallelogram& Parallelogram,
                                      const TGPRectF& Source) const
{
    FRaster.DrawTransformed(Canvas, Parallelogram, QRectF(Source.X, Source.Y, Source.Width, Source.Height));
}

bool LoadRasterFromMimeData(TRaster& Raster, const QMimeData& Data)
{
    if (!Data.hasImage())
        return false;
    // qvariant_cast gives a null image when the variant cannot become a QImage, so hasImage()
    // alone is not enough; the checks below run before the raster is touched.
    const QImage Image = qvariant_cast<QImage>(Data.imageData());
    if (Image.isNull() || Image.width() == 0 || Image.height() == 0)
        return false;
    Raster.AssignImage(Image);
    return true;
}

void SaveRasterToMimeData(TRaster& Raster, QMimeData& Data)
{
    if (Raster.Empty())
        return;
    Data.setImageData(Raster.CopyToImage());
}

bool LoadRasterFromClipboard(TRaster& Raster)
{
    const QMimeData* Data = QGuiApplication::clipboard()->mimeData();
    return Data != nullptr && LoadRasterFromMimeData(Raster, *Data);
}

void SaveRasterToClipboard(TRaster& Raster)
{
    // Tested before a data object is made: SaveRasterToMimeData adds nothing for an empty raster,
    // and handing over the bare object would still replace what the clipboard holds.
    if (Raster.Empty())
        return;
    auto Data = std::make_unique<QMimeData>();
    SaveRasterToMimeData(Raster, *Data);
    // The clipboard takes ownership of the data, hence release(); the pointer must not be deleted
    // here afterwards.
    QGuiApplication::clipboard()->setMimeData(Data.release());
}

void InitializeRasterGui()
{
    FileManager().SetImagePictureFilter(GetImageFileFilter());
    RasterProgressEvent() = RasterLoadingProgress;
}

void FinalizeRasterGui()
{
    RasterProgressEvent() = nullptr;
    // The filter is reset only while a file manager exists, so this can also run when there is
    // none.
    if (FileManagerExists())
        FileManager().SetImagePictureFilter(QString());
}
