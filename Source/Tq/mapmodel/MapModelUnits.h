// Registration of the map model's start-up and shutdown steps.
#pragma once

class TUnitSteps;

// Registers the units of the map model in dependency order: the shape services of the geometry
// layer are set on start-up and cleared on shutdown.
void RegisterMapModelUnits(TUnitSteps& Steps);
