// The ui library's units in start-up order, after the libraries below it.
#include "UiUnits.h"

#include "ColUtils.h"
#include "Cursors.h"
#include "FoldDlgs.h"
#include "GeometryUnits.h"
#include "GrpUtils.h"
#include "KelvoRes.h"
#include "KelvoResRegs.h"
#include "PlatformGuiUnits.h"
#include "PrgrAbrt.h"
#include "PrpTrees.h"
#include "Selects.h"
#include "StoragesForm.h"
#include "Trees.h"
#include "Printer2.h"
#include "UnitSteps.h"

void RegisterUiUnits(TUnitSteps& steps)
{
    RegisterPlatformGuiUnits(steps);
    RegisterGeometryUnits(steps);
    if (!steps.RegisterLibrary(QStringLiteral("TqUi")))
        return;
    // The first block of row identifiers, before any other unit takes one.
    steps.RegisterUnit(QStringLiteral("FoldDlgs"), [] { InitializeFoldDlgs(); });
    steps.RegisterUnit(QStringLiteral("ColUtils"), {}, [] { FinalizeColUtils(); });
    steps.RegisterUnit(
        QStringLiteral("GrpUtils"), [] { InitializeGrpUtils(); }, [] { FinalizeGrpUtils(); });
    steps.RegisterUnit(QStringLiteral("Cursors"), {}, [] { FinalizeCursors(); });
    steps.RegisterUnit(QStringLiteral("Printer2"), {}, [] { FinalizePrinter2(); });
    steps.RegisterUnit(QStringLiteral("Trees"), {}, [] { FinalizeTrees(); });
    steps.RegisterUnit(QStringLiteral("Selects"), {}, [] { FinalizeSelects(); });
    // The image library is bound before any form is created.
    steps.RegisterUnit(QStringLiteral("KelvoResRegs"), [] { BindImageLibrary(); });
    steps.RegisterUnit(QStringLiteral("KelvoRes"), {}, [] { ReleaseImageResources(); });
    // The abort dialog serves the progress service, which the core has started by now.
    steps.RegisterUnit(
        QStringLiteral("PrgrAbrt"), [] { InitializePrgrAbrt(); }, [] { FinalizePrgrAbrt(); });
    // Form storages created from now on reach their forms.
    steps.RegisterUnit(QStringLiteral("StoragesForm"), [] { InitializeStoragesForm(); });
    steps.RegisterUnit(QStringLiteral("PrpTrees"), {}, [] { FinalizePrpTrees(); });
}
