// KelvoRIVIzoServerConfig: configures the KelvoGIS application server's projects and users.
// Start-up order: the application object, the units' start-up steps, the main form (which reads
// the registry while it is created), the message loop; then the shutdown steps in reverse.
#include "Application.h"
#include "ColUtils.h"
#include "GenUtils.h"
#include "KelvoRIVIzoServerConfigForm.h"
#include "KelvoRes.h"
#include "KelvoResRegs.h"
#include "Printer2.h"
#include "PrgrAbrt.h"
#include "Progress.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    TUnitSteps units;
    // The general utilities first: they fix the debug mode the property streams consult.
    units.RegisterUnit(QStringLiteral("GenUtils"), [] { InitializeGenUtils(); }, [] { FinalizeGenUtils(); });
    units.RegisterUnit(QStringLiteral("ColUtils"), {}, [] { FinalizeColUtils(); });
    units.RegisterUnit(QStringLiteral("Printer2"), {}, [] { FinalizePrinter2(); });
    units.RegisterUnit(QStringLiteral("KelvoResRegs"), [] { BindImageLibrary(); });
    units.RegisterUnit(QStringLiteral("KelvoRes"), {}, [] { ReleaseImageResources(); });
    // The property-stream formats register in the order old, binary, XML.
    units.RegisterUnit(QStringLiteral("PrpStrms"), {}, [] { ClearPropertyStreamClasses(); });
    units.RegisterUnit(QStringLiteral("PrpStrmsOld"), [] { InitializePrpStrmsOld(); });
    units.RegisterUnit(QStringLiteral("PrpStrmsBin"), [] { InitializePrpStrmsBin(); });
    units.RegisterUnit(QStringLiteral("PrpStrmsXML"), [] { InitializePrpStrmsXML(); });
    units.RegisterUnit(QStringLiteral("Progress"), [] { InitializeProgress(); }, [] { FinalizeProgress(); });
    units.RegisterUnit(QStringLiteral("PrgrAbrt"), [] { InitializePrgrAbrt(); }, [] { FinalizePrgrAbrt(); });
    try {
        units.InitializeUnits();
    } catch (...) {
        Application::HandleException();
        return 1;
    }
    QApplication::setApplicationName(QStringLiteral("KelvoRIVIzoServerConfig"));
    int result = 0;
    {
        TForm1 form;
        form.setAttribute(Qt::WA_QuitOnClose);
        form.show();
        result = QApplication::exec();
    }
    units.FinalizeUnits();
    return result;
}
