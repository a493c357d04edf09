// The map view's units in start-up order, after the libraries below it.
#include "MapViewUnits.h"

#include "CompositionServices.h"
#include "ContModeAuto.h"
#include "ContainerAuto.h"
#include "ContSurfaces.h"
#include "Contains.h"
#include "DocTBars.h"
#include "DocTBarsAuto.h"
#include "FileMngrGui.h"
#include "LayeredContainers.h"
#include "MapModelUnits.h"
#include "MenuButtons.h"
#include "MenuVerbs.h"
#include "Printers.h"
#include "ProjctnsGui.h"
#include "RasterGui.h"
#include "RasterUnits.h"
#include "TBarDlgs.h"
#include "ShapesGui.h"
#include "ShapesProps.h"
#include "UiUnits.h"
#include "UnitSteps.h"
#include "VectorModes.h"

namespace {
// Compositions print on the system's printer unless their caller names another.
class TSystemPrinting final : public ICompositionPrinting {
public:
    // Printer() is asked at each call and its result is not kept, so installing this service at
    // start-up does not yet touch a printer.
    IPrinterDevice& DefaultPrinter() override { return Printer(); }
};

// SetCompositionPrinting receives the address of this object, so it has to outlive the time it is
// installed. A function-local static is built at the first call and lasts until the program exits.
TSystemPrinting& systemPrinting()
{
    static TSystemPrinting Services;
    return Services;
}
} // namespace

// Nothing is initialized directly here: each unit hands over lambdas, the first for start-up and
// the optional second for shutdown. The order of the calls is the start-up order, so a new unit
// belongs after those it depends on.
void RegisterMapViewUnits(TUnitSteps& steps)
{
    // The lower libraries register before the check below, so a repeated call still reaches them;
    // the check holds back just the map view's own units.
    RegisterUiUnits(steps);
    RegisterMapModelUnits(steps);
    RegisterRasterUnits(steps);
    if (!steps.RegisterLibrary(QStringLiteral("TqMapView")))
        return;
    // The tool-button painting hook is installed before any toolbar is shown.
    steps.RegisterUnit(
        QStringLiteral("MenuButtons"), [] { InitializeMenuButtons(); }, [] { FinalizeMenuButtons(); });
    // With a single lambda the unit has a start-up step and no shutdown step of its own.
    steps.RegisterUnit(QStringLiteral("MenuVerbs"), [] { InitializeMenuVerbs(); });
    // The shutdown step puts null back, so compositions are not left with a pointer to the
    // service.
    steps.RegisterUnit(
        QStringLiteral("CompositionPrinting"), [] { SetCompositionPrinting(&systemPrinting()); },
        [] { SetCompositionPrinting(nullptr); });
    steps.RegisterUnit(
        QStringLiteral("DocTBars"), [] { InitializeDocTBars(); }, [] { FinalizeDocTBars(); });
    steps.RegisterUnit(QStringLiteral("DocTBarsAuto"), [] { InitializeDocTBarsAuto(); });
    steps.RegisterUnit(
        QStringLiteral("TBarDlgs"), [] { InitializeTBarDlgs(); }, [] { FinalizeTBarDlgs(); });
    steps.RegisterUnit(
        QStringLiteral("Contains"), [] { InitializeContains(); }, [] { FinalizeContains(); });
    steps.RegisterUnit(QStringLiteral("ContSurfaces"), [] { InitializeContSurfaces(); });
    steps.RegisterUnit(QStringLiteral("ContModeAuto"), [] { InitializeContModeAuto(); });
    steps.RegisterUnit(
        QStringLiteral("ContainerAuto"), [] { InitializeContainerAuto(); }, [] { FinalizeContainerAuto(); });
    steps.RegisterUnit(
        QStringLiteral("FileMngrGui"), [] { InitializeFileMngrGui(); }, [] { FinalizeFileMngrGui(); });
    steps.RegisterUnit(
        QStringLiteral("LayeredContainers"), [] { InitializeLayeredContainers(); },
        [] { FinalizeLayeredContainers(); });
    steps.RegisterUnit(
        QStringLiteral("ProjctnsGui"), [] { InitializeProjctnsGui(); }, [] { FinalizeProjctnsGui(); });
    steps.RegisterUnit(
        QStringLiteral("RasterGui"), [] { InitializeRasterGui(); }, [] { FinalizeRasterGui(); });
    steps.RegisterUnit(
        QStringLiteral("ShapesGui"), [] { InitializeShapesGui(); }, [] { FinalizeShapesGui(); });
    steps.RegisterUnit(
        QStringLiteral("VectorModes"), [] { InitializeVectorModes(); }, [] { FinalizeVectorModes(); });
    steps.RegisterUnit(QStringLiteral("ShapesProps"), [] { InitializeShapesProps(); });
}
