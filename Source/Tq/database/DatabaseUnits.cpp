// The database library's units in start-up order, after the libraries below it.
#include "DatabaseUnits.h"

#include "BrItemsGui.h"
#include "BrowserAuto.h"
#include "DataAuto.h"
#include "DbAuto.h"
#include "DbEngineAuto.h"
#include "DbEngines.h"
#include "DbInt.h"

#include "LinkedDb.h"
#include "MapModelUnits.h"
#include "UiUnits.h"
#include "UnitSteps.h"

void RegisterDatabaseUnits(TUnitSteps& steps)
{
    RegisterUiUnits(steps);
    RegisterMapModelUnits(steps);
    if (!steps.RegisterLibrary(QStringLiteral("TqDatabase")))
        return;
    // The ".gdi" type takes its place in the file-type registry right after the raster type and
    // before the shape types, so the indexes come out in the same order in every program.
    const QString shapeTypes = QStringLiteral("ShapeFileTypes");
    if (steps.Names().contains(shapeTypes, Qt::CaseInsensitive) && !steps.IsInitialized(shapeTypes))
        steps.RegisterUnitBefore(
            shapeTypes, QStringLiteral("DbInt"), [] { InitializeDbInt(); }, [] { FinalizeDbInt(); });
    else
        steps.RegisterUnit(
            QStringLiteral("DbInt"), [] { InitializeDbInt(); }, [] { FinalizeDbInt(); });
    steps.RegisterUnit(
        QStringLiteral("LinkedDb"), [] {}, [] { ClearLinkedDatabaseClasses(); });
    steps.RegisterUnit(QStringLiteral("DbEngines"), [] { InitializeDbEngines(); });
    steps.RegisterUnit(
        QStringLiteral("DataAuto"), [] { InitializeDataAuto(); }, [] { FinalizeDataAuto(); });
    steps.RegisterUnit(QStringLiteral("DbAuto"), [] { InitializeDbAuto(); });
    steps.RegisterUnit(QStringLiteral("DbEngineAuto"), [] { InitializeDbEngineAuto(); });
    steps.RegisterUnit(QStringLiteral("BrowserAuto"), [] { InitializeBrowserAuto(); });
    steps.RegisterUnit(
        QStringLiteral("BrItemsGui"), [] { InitializeBrItemsGui(); }, [] { FinalizeBrItemsGui(); });
}
