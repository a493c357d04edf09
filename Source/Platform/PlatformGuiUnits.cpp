// The platform's GUI units in start-up order, right after its base units.
#include "PlatformGuiUnits.h"

#include "Application.h"
#include "CanvasWindows.h"
#include "PlatformUnits.h"
#include "UnitSteps.h"

void RegisterPlatformGuiUnits(TUnitSteps& steps)
{
    RegisterPlatformUnits(steps);
    if (!steps.RegisterLibrary(QStringLiteral("PlatformGui")))
        return;
    // An application made without TApplication gets Qt's Russian texts and window contexts here.
    // The contexts stay installed after shutdown: they hold nothing a finished program needs freed.
    steps.RegisterUnit(QStringLiteral("Application"), [] {
        Application::InstallQtTranslations();
        SetWindowContexts(&BackingWindowContexts());
    });
}
