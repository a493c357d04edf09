// The start-up and shutdown steps of the geometry library's units, registered in their order.
#pragma once

class TUnitSteps;

// Registers the core's units (and the platform's), then the geometry's (once per steps object).
void RegisterGeometryUnits(TUnitSteps& steps);
