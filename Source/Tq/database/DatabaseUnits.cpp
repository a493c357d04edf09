// The database library's units in start-up order, after the libraries below it.
#include "DatabaseUnits.h"

#include "DataAuto.h"
#include "DbAuto.h"

#include "LinkedDb.h"
#include "MapViewUnits.h"
#include "UnitSteps.h"

void RegisterDatabaseUnits(TUnitSteps& steps)
{
    RegisterMapViewUnits(steps);
    if (!steps.RegisterLibrary(QStringLiteral("TqDatabase")))
        return;
    steps.RegisterUnit(QStringLiteral("LinkedDb"), [] {}, [] { ClearLinkedDatabaseClasses(); });
    steps.RegisterUnit(QStringLiteral("DataAuto"), [] { InitializeDataAuto(); }, [] { FinalizeDataAuto(); });
    steps.RegisterUnit(QStringLiteral("DbAuto"), [] { InitializeDbAuto(); });
}
