// The start-up and shutdown steps of the map model's units, registered in their order.
#pragma once

class TUnitSteps;

// Registers the geometry's units (and those below it), then the map model's (once per steps
// object): the geometry's shape services are set on start-up and cleared on shutdown.
void RegisterMapModelUnits(TUnitSteps& steps);
