// The start-up and shutdown steps of the raster engine's units, registered in their order.
#pragma once

class TUnitSteps;

// Registers the geometry's units (and those below it), then the raster engine's.
void RegisterRasterUnits(TUnitSteps& steps);
