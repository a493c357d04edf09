// The application's exception boundary (the units' ordered start-up and shutdown is UnitSteps.h).
// No exception may leave a Qt event handler: handlers wrap their bodies in GuardedCall, and
// TApplication catches whatever still reaches notify. A caught exception is shown by
// HandleException in an error box; the silent EAbort is swallowed.
#pragma once
#include "SysUtils.h"
#include "UnitSteps.h"

#include <QApplication>
#include <QString>
#include <exception>
#include <functional>

namespace ApplicationTexts {
inline const QString SUnknownException = QStringLiteral("Произошла непредвиденная ошибка");
} // namespace ApplicationTexts

namespace Application {

// Shows the exception's message in an error box with an OK button (EAbort: nothing). A message
// whose last character sorts after '.' gets a closing period, as users of the system expect.
void HandleException(const std::exception_ptr& error) noexcept;
// The same for the exception being handled; call inside a catch block.
void HandleException() noexcept;
// The text HandleException shows for an exception (empty for EAbort).
QString ExceptionMessage(const std::exception_ptr& error);

// Runs body and passes any exception to HandleException; never throws.
void GuardedCall(const std::function<void()>& body) noexcept;

// Makes Qt's own dialogs and buttons speak Russian: installs the system's Qt translations into
// the running application once (nothing without one, or when they are not installed). True when
// they are in place. TApplication and the platform's start-up step call it.
bool InstallQtTranslations();

} // namespace Application

// A control or command whose state follows state kept elsewhere (a mode button, a command
// enabled by the selection). While it lives, UpdateAction runs each time the GUI thread goes
// idle, so every such client shows the current state without being told of each change.
class TActionClient {
public:
    TActionClient();
    TActionClient(const TActionClient&) = delete;
    TActionClient& operator=(const TActionClient&) = delete;
    virtual ~TActionClient();
    // Brings the client's state up to date; an exception goes to HandleException. It touches a
    // widget only where the state changed: a change schedules a repaint, which wakes the loop,
    // which runs the updates again, so an update that always sets something never lets it sleep.
    virtual void UpdateAction() = 0;
    // False skips the client this time (a hidden control, say).
    virtual bool WantsActionUpdate() const { return true; }
};

namespace Application {
// Runs the update of every live action client now: what the application does when it goes idle.
// Clients made or destroyed by an update are safe; a nested call does nothing.
void UpdateActions();
} // namespace Application

// The application object: a QApplication whose notify lets no exception escape, and whose
// idle moments update the action clients.
class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;
};
