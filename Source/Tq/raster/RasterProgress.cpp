// The raster-loading progress event slot.
#include "RasterProgress.h"

TRasterProgressEvent& RasterProgressEvent()
{
    static TRasterProgressEvent event;
    return event;
}

void NotifyRasterProgress(int Kind, int Position, const QString& Caption)
{
    if (const auto& e = RasterProgressEvent())
        e(Kind, Position, Caption);
}
