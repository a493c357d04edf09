// The exception boundary of the GUI thread.
#include "Application.h"

#include "Dialogs.h"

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

} // namespace Application

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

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
