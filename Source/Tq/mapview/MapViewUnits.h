// The start-up and shutdown steps of the map view's units, registered in their order.
#pragma once

class TUnitSteps;

// Registers the ui's units (and those below it), then the map view's (once per steps object).
void RegisterMapViewUnits(TUnitSteps& steps);
