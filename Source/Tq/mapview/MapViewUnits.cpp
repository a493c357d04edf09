// The map view's units in start-up order, after the libraries below it.
#include "MapViewUnits.h"

#include "MenuButtons.h"
#include "MenuVerbs.h"
#include "UiUnits.h"
#include "UnitSteps.h"

void RegisterMapViewUnits(TUnitSteps& steps)
{
    RegisterUiUnits(steps);
    if (!steps.RegisterLibrary(QStringLiteral("TqMapView")))
        return;
    // The tool-button painting hook is installed before any toolbar is shown.
    steps.RegisterUnit(QStringLiteral("MenuButtons"), [] { InitializeMenuButtons(); }, [] { FinalizeMenuButtons(); });
    steps.RegisterUnit(QStringLiteral("MenuVerbs"), [] { InitializeMenuVerbs(); });
}
