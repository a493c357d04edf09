// The start-up and shutdown steps of the ui library's units, registered in their order.
#pragma once

class TUnitSteps;

// Registers the units of every library below (platform, core, geometry), then the ui's (once
// per steps object). A program built on the ui library calls only this.
void RegisterUiUnits(TUnitSteps& steps);
