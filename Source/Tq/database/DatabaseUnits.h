// The start-up and shutdown steps of the database library's units, registered in their order.
#pragma once

class TUnitSteps;

// Registers the map view's units (and those below it), then the database library's.
void RegisterDatabaseUnits(TUnitSteps& steps);
