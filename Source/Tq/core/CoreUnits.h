// The start-up and shutdown steps of the core library's units, registered in their order.
#pragma once

class TUnitSteps;

// Registers the platform's units, then the core's (once per steps object).
void RegisterCoreUnits(TUnitSteps& steps);
