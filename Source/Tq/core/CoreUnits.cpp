// The core library's units in start-up order, after the libraries below it.
#include "CoreUnits.h"
#include "AutoObjs.h"
#include "Depository.h"
#include "Storages.h"

#include "GenUtils.h"
#include "PlatformUnits.h"
#include "Progress.h"
#include "PrpStrms.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"
#include "UnitSteps.h"

void RegisterCoreUnits(TUnitSteps& steps)
{
    RegisterPlatformUnits(steps);
    if (!steps.RegisterLibrary(QStringLiteral("TqCore")))
        return;
    // The general utilities first: they fix the debug mode the property streams consult.
    steps.RegisterUnit(
        QStringLiteral("GenUtils"), [] { InitializeGenUtils(); }, [] { FinalizeGenUtils(); });
    // The property-stream formats register in the order old, binary, XML; the class registry
    // keeps that order.
    steps.RegisterUnit(QStringLiteral("PrpStrms"), {}, [] { ClearPropertyStreamClasses(); });
    steps.RegisterUnit(QStringLiteral("PrpStrmsOld"), [] { InitializePrpStrmsOld(); });
    steps.RegisterUnit(QStringLiteral("PrpStrmsBin"), [] { InitializePrpStrmsBin(); });
    steps.RegisterUnit(QStringLiteral("PrpStrmsXML"), [] { InitializePrpStrmsXML(); });
    steps.RegisterUnit(
        QStringLiteral("Progress"), [] { InitializeProgress(); }, [] { FinalizeProgress(); });
    // Automation bases before the classes whose factories they serve.
    steps.RegisterUnit(
        QStringLiteral("AutoObjs"), [] { InitializeAutoObjs(); }, [] { FinalizeAutoObjs(); });
    steps.RegisterUnit(QStringLiteral("Depository"), [] { InitializeDepository(); });
    steps.RegisterUnit(
        QStringLiteral("Storages"), [] { InitializeStorages(); },
        [] {
            FinalizeStorages();
            SetCalculatorHistoryStorage(nullptr);
        });
}
