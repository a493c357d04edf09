// The application's exception boundary and the ordered start-up and shutdown of the units.
// No exception may leave a Qt event handler: handlers wrap their bodies in GuardedCall, and
// TApplication catches whatever still reaches notify. A caught exception is shown by
// HandleException in an error box; the silent EAbort is swallowed.
#pragma once
#include "SysUtils.h"

#include <QApplication>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <vector>

namespace ApplicationTexts {
inline const QString SUnknownException = QStringLiteral("Произошла непредвиденная ошибка");
inline const QString SUnitRegistered = QStringLiteral("Модуль %1 уже зарегистрирован");
} // namespace ApplicationTexts

namespace Application {

// Shows the exception's message in an error box with an OK button (EAbort: nothing). As on the
// original platform, a message whose last character sorts after '.' gets a closing period.
void HandleException(const std::exception_ptr& error) noexcept;
// The same for the exception being handled; call inside a catch block.
void HandleException() noexcept;
// The text HandleException shows for an exception (empty for EAbort).
QString ExceptionMessage(const std::exception_ptr& error);

// Runs body and passes any exception to HandleException; never throws.
void GuardedCall(const std::function<void()>& body) noexcept;

} // namespace Application

// The application object: a QApplication whose notify lets no exception escape.
class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;
};

// The explicit, ordered list of the units' start-up and shutdown steps. The program registers
// every unit in dependency order, runs InitializeUnits once at start and FinalizeUnits (or the
// destructor) at the end; finalization runs in the reverse order of initialization.
class TUnitSteps {
public:
    using TStep = std::function<void()>;

    TUnitSteps() = default;
    ~TUnitSteps();
    TUnitSteps(const TUnitSteps&) = delete;
    TUnitSteps& operator=(const TUnitSteps&) = delete;

    // EInvalidOperation for a name registered before. Either step may be empty.
    void RegisterUnit(const QString& name, TStep initialize, TStep finalize = {});
    // Initializes, in registration order, every unit not yet initialized. When a step raises,
    // the units before it stay initialized and the exception propagates.
    void InitializeUnits();
    // Finalizes the initialized units in reverse order. Every step runs even when one raises;
    // the first exception is raised afterwards.
    void FinalizeUnits();

    bool IsInitialized(const QString& name) const;
    QStringList Names() const;

private:
    struct TUnit {
        QString Name;
        TStep Initialize, Finalize;
        bool Initialized = false;
    };
    std::vector<TUnit> units_;
    std::vector<size_t> initOrder_; // indices into units_, in the order they were initialized
};
