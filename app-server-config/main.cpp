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

#include <cstdio>
#include <cstdlib>

namespace {

const QString SNoDisplay = QStringLiteral(
    "KelvoRIVIzoServerConfig: нет графического дисплея (переменные DISPLAY и WAYLAND_DISPLAY не заданы). "
    "Запустите программу в графическом сеансе.");
const QString SDisplayFailed =
    QStringLiteral("KelvoRIVIzoServerConfig: не удалось подключиться к графическому дисплею: %1");
constexpr int kNoDisplayExitCode = 2;

void ReportToStandardError(const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
}

bool DisplayNamed()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    return false;
}

QtMessageHandler g_previousHandler = nullptr;

// While the application object connects to the display, a fatal message of the platform plugin
// ends the program with a message and an exit code instead of an abort.
void DisplayFailureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        ReportToStandardError(SDisplayFailed.arg(message));
        std::_Exit(kNoDisplayExitCode);
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv)
{
    if (!DisplayNamed()) {
        ReportToStandardError(SNoDisplay);
        return kNoDisplayExitCode;
    }
    g_previousHandler = qInstallMessageHandler(DisplayFailureHandler);
    TApplication app(argc, argv);
    qInstallMessageHandler(g_previousHandler);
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
