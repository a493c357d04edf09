// The ordered unit steps.
#include "UnitSteps.h"

#include <QScopeGuard>

TUnitSteps::~TUnitSteps()
{
    // A destructor is noexcept by default, so an exception leaving it would end the process.
    try {
        FinalizeUnits();
    } catch (...) {
        // Shutdown goes on; there is nobody left to tell.
    }
}

void TUnitSteps::RegisterUnit(const QString& name, TStep initialize, TStep finalize)
{
    // Names are compared without regard to case, and before anything is added, so a refused call
    // leaves the list unchanged.
    for (const TUnit& unit : units_)
        if (unit.Name.compare(name, Qt::CaseInsensitive) == 0)
            throw EInvalidOperation(UnitStepsTexts::SUnitRegistered.arg(name));
    units_.push_back({name, std::move(initialize), std::move(finalize), false});
}

void TUnitSteps::RegisterUnitBefore(const QString& before, const QString& name, TStep initialize, TStep finalize)
{
    // The list's size stands for "not found" and is refused by the test below.
    size_t at = units_.size();
    for (size_t i = 0; i < units_.size(); ++i)
        if (units_[i].Name.compare(before, Qt::CaseInsensitive) == 0)
            at = i;
    // A unit that has started keeps its place: indexes already handed out stay valid.
    if (at == units_.size() || units_[at].Initialized || (running_ != SIZE_MAX && at <= running_))
        throw EInvalidOperation(UnitStepsTexts::SUnitNotBefore.arg(name, before));
    for (const TUnit& unit : units_)
        if (unit.Name.compare(name, Qt::CaseInsensitive) == 0)
            throw EInvalidOperation(UnitStepsTexts::SUnitRegistered.arg(name));
    units_.insert(units_.begin() + std::ptrdiff_t(at), TUnit{name, std::move(initialize), std::move(finalize), false});
    // The insertion moves the units from at onwards by one, so recorded indexes follow: with at 2,
    // a recorded 3 becomes 4.
    for (size_t& i : initOrder_)
        if (i >= at)
            ++i;
}

void TUnitSteps::InitializeUnits()
{
    // The size is read again on each turn, so a unit that a step appends is initialized in the
    // same run.
    for (size_t i = 0; i < units_.size(); ++i) {
        if (units_[i].Initialized)
            continue;
        if (units_[i].Initialize) {
            // The copy keeps the running function alive when a registration reallocates units_.
            const TStep step = units_[i].Initialize; // a step may register further units
            running_ = i;
            // The guard resets running_ even when the step raises.
            const auto done = qScopeGuard([this] { running_ = SIZE_MAX; });
            step();
        }
        // Reached only when the step has returned: a unit whose step raised stays unmarked, is
        // tried again by the next InitializeUnits and is not finalized. The index i still fits,
        // because insertion at or before the running unit is refused.
        units_[i].Initialized = true;
        initOrder_.push_back(i);
    }
}

void TUnitSteps::FinalizeUnits()
{
    std::exception_ptr first;
    while (!initOrder_.empty()) {
        const size_t i = initOrder_.back();
        // Removed before its step runs, so a finalizer that raises is not run a second time by a
        // later call or the destructor.
        initOrder_.pop_back();
        units_[i].Initialized = false;
        if (!units_[i].Finalize)
            continue;
        try {
            const TStep step = units_[i].Finalize;
            step();
        } catch (...) {
            // Every step runs; the first failure is raised after the last.
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

bool TUnitSteps::RegisterLibrary(const QString& name)
{
    if (libraries_.contains(name, Qt::CaseInsensitive))
        return false;
    libraries_.append(name);
    return true;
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
