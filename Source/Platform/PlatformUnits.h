// The start-up and shutdown steps of the platform layer's units, registered in their order.
#pragma once

class TUnitSteps;

// Registers the platform's units (once per steps object). The libraries above call it first.
void RegisterPlatformUnits(TUnitSteps& steps);
