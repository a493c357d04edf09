// KelvoRIVIzoServerConfig: configures the KelvoGIS application server's projects and users.
// Start-up order: the application object, the units' start-up steps, the main form (which reads
// the registry while it is created), the message loop; then the shutdown steps in reverse.
#include "Application.h"
#include "Dialogs.h"
#include "FileSave.h"
#include "KelvoRIVIzoServerConfigForm.h"
#include "UiUnits.h"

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
    RegisterUiUnits(units);
    try {
        units.InitializeUnits();
    } catch (...) {
        Application::HandleException();
        return 1;
    }
    QApplication::setApplicationName(QStringLiteral("KelvoRIVIzoServerConfig"));
    // An opening that undid an interrupted save says so once the current event is done.
    SetRolledBackSaveNotice([](const QString& fileName) {
        QMetaObject::invokeMethod(
            qApp, [fileName] { ShowMessage(RolledBackSaveMessage(fileName)); }, Qt::QueuedConnection);
    });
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
