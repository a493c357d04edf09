// The exception boundary of the GUI thread and the ordered unit steps.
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

TUnitSteps::~TUnitSteps()
{
    try {
        FinalizeUnits();
    } catch (...) {
        // Shutdown goes on; there is nobody left to tell.
    }
}

void TUnitSteps::RegisterUnit(const QString& name, TStep initialize, TStep finalize)
{
    for (const TUnit& unit : units_)
        if (unit.Name.compare(name, Qt::CaseInsensitive) == 0)
            throw EInvalidOperation(ApplicationTexts::SUnitRegistered.arg(name));
    units_.push_back({name, std::move(initialize), std::move(finalize), false});
}

void TUnitSteps::InitializeUnits()
{
    for (size_t i = 0; i < units_.size(); ++i) {
        if (units_[i].Initialized)
            continue;
        if (units_[i].Initialize) {
            const TStep step = units_[i].Initialize; // a step may register further units
            step();
        }
        units_[i].Initialized = true;
        initOrder_.push_back(i);
    }
}

void TUnitSteps::FinalizeUnits()
{
    std::exception_ptr first;
    while (!initOrder_.empty()) {
        const size_t i = initOrder_.back();
        initOrder_.pop_back();
        units_[i].Initialized = false;
        if (!units_[i].Finalize)
            continue;
        try {
            const TStep step = units_[i].Finalize;
            step();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

bool TUnitSteps::IsInitialized(const QString& name) const
{
    for (const TUnit& unit : units_)
        if (unit.Name.compare(name, Qt::CaseInsensitive) == 0)
            return unit.Initialized;
    return false;
}

QStringList TUnitSteps::Names() const
{
    QStringList names;
    for (const TUnit& unit : units_)
        names.append(unit.Name);
    return names;
}
