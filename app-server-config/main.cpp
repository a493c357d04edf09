// KelvoRIVIzoServerConfig: configures the KelvoGIS application server's projects and users.
// Start-up order: the application object, the units' start-up steps, the main form (which reads
// the registry while it is created), the message loop; then the shutdown steps in reverse.
#include "Application.h"
#include "KelvoRIVIzoServerConfigForm.h"
#include "UiUnits.h"

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    TUnitSteps units;
    RegisterUiUnits(units);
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
