// The start-up and shutdown steps of the database library's units, registered in their order.
#pragma once

class TUnitSteps;

// Registers the ui and map model units (and those below them), then the database library's.
void RegisterDatabaseUnits(TUnitSteps& steps);
