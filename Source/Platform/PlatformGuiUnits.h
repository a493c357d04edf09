// The start-up and shutdown steps of the platform's GUI units (application object, dialogs,
// window contexts), registered after the platform's base units.
#pragma once

class TUnitSteps;

// Registers the platform's base units, then its GUI units (once per steps object). The ui library
// calls it first.
void RegisterPlatformGuiUnits(TUnitSteps& steps);
