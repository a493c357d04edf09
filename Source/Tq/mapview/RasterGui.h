// Rasters in the user interface: a raster as the parallelogram drawing sees it, and raster
// transfer through the clipboard. Start-up hands the picture classes' filter to the file manager.
#pragma once
#include "GrpUtils.h"

class QMimeData;
class TRaster;

// Borrows the raster, which must outlive the adapter. Drawing goes through the raster's own
// tiled drawing, so only the tiles of the level the destination needs are loaded.
class TRasterDrawable : public IDrawableGraphic {
public:
    explicit TRasterDrawable(TRaster& Raster) : FRaster(Raster) {}
    bool Empty() const override;
    QSize Size() const override;
    bool IsRaster() const override { return true; }
    void DrawTransformed(TCanvas& Canvas, const TFloatParallelogram& Parallelogram,
                         const TGPRectF& Source) const override;

private:
    TRaster& FRaster;
};

// Takes the image the data holds (formats without a raster type become 24 bit); false, with the
// raster unchanged, when the data holds no image.
bool LoadRasterFromMimeData(TRaster& Raster, const QMimeData& Data);
// Puts the raster's display level into the data as an image; nothing for an empty raster.
void SaveRasterToMimeData(TRaster& Raster, QMimeData& Data);
// The same through the application's clipboard.
bool LoadRasterFromClipboard(TRaster& Raster);
void SaveRasterToClipboard(TRaster& Raster);

void InitializeRasterGui();
void FinalizeRasterGui();
