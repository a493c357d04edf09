// The exception boundary of the GUI thread.
#include "Application.h"

#include "Dialogs.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>

namespace Application {

QString ExceptionMessage(const std::exception_ptr& error)
{
    if (!error)
        return {};
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        return {};
    } catch (const Exception& e) {
        text = e.Message();
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = ApplicationTexts::SUnknownException;
    }
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        text += QLatin1Char('.');
    return text;
}

void HandleException(const std::exception_ptr& error) noexcept
{
    try {
        const QString text = ExceptionMessage(error);
        if (text.isEmpty())
            return; // EAbort, or an exception without a text to show
        TMessageBoxRequest request;
        request.Type = mtError;
        request.Caption = ApplicationTitle();
        request.Text = text;
        request.Buttons = {mbOK};
        request.DefaultButton = mbOK;
        request.CancelButton = mbOK;
        ExecuteMessageBox(request);
    } catch (...) {
        // The boundary itself must never throw; a box that cannot be shown is dropped.
    }
}

void HandleException() noexcept
{
    HandleException(std::current_exception());
}

void GuardedCall(const std::function<void()>& body) noexcept
{
    try {
        body();
    } catch (...) {
        HandleException(std::current_exception());
    }
}

bool InstallQtTranslations()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    static const QString name = QStringLiteral("QtRussianTranslations");
    if (app->findChild<QTranslator*>(name, Qt::FindDirectChildrenOnly))
        return true;
    auto translator = std::make_unique<QTranslator>();
    translator->setObjectName(name);
    // The program speaks Russian whatever the user's locale: its own texts are Russian too.
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    QCoreApplication::installTranslator(translator.get());
    translator.release()->setParent(app);
    return true;
}

} // namespace Application

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    Application::InstallQtTranslations();
}

TApplication::~TApplication() = default;

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        Application::HandleException(std::current_exception());
        return false;
    }
}
