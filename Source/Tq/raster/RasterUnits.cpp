// The raster engine's units in start-up order, after the libraries below it.
#include "RasterUnits.h"

#include "GeometryUnits.h"
#include "RasterManager.h"
#include "UnitSteps.h"

void RegisterRasterUnits(TUnitSteps& steps)
{
    RegisterGeometryUnits(steps);
    if (!steps.RegisterLibrary(QStringLiteral("TqRaster")))
        return;
    // The manager is made on first use; at shutdown it lets go of the tile buffers.
    steps.RegisterUnit(
        QStringLiteral("RasterManager"), [] {}, [] { FinalizeRasterManager(); });
}
