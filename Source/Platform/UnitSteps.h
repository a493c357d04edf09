// The explicit, ordered start-up and shutdown of the units. Nothing relies on the order of C++
// static initialisation: each library offers one function that registers its units' steps in
// order (RegisterPlatformUnits, RegisterCoreUnits, ...), and the program, the tests, the
// benchmarks and the fuzz targets call it.
#pragma once
#include "SysUtils.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

namespace UnitStepsTexts {
inline const QString SUnitRegistered = QStringLiteral("Модуль %1 уже зарегистрирован");
inline const QString SUnitNotBefore = QStringLiteral("Модуль %1 нельзя поставить перед модулем %2");
} // namespace UnitStepsTexts

// The explicit, ordered list of the units' start-up and shutdown steps. The libraries'
// registration functions add every unit in dependency order; the program runs InitializeUnits
// once at start and FinalizeUnits (or the destructor) at the end; finalization runs in the
// reverse order of initialization.
class TUnitSteps {
public:
    using TStep = std::function<void()>;

    TUnitSteps() = default;
    ~TUnitSteps();
    TUnitSteps(const TUnitSteps&) = delete;
    TUnitSteps& operator=(const TUnitSteps&) = delete;

    // EInvalidOperation for a name registered before. Either step may be empty.
    void RegisterUnit(const QString& name, TStep initialize, TStep finalize = {});
    // The same, placed just before the unit called before, so that a library above may take a
    // place among the steps of one below (a registry whose indexes follow start-up order).
    // EInvalidOperation when before is unknown or has already started.
    void RegisterUnitBefore(const QString& before, const QString& name, TStep initialize, TStep finalize = {});
    // Initializes, in registration order, every unit not yet initialized. When a step raises,
    // the units before it stay initialized and the exception propagates.
    void InitializeUnits();
    // Finalizes the initialized units in reverse order. Every step runs even when one raises;
    // the first exception is raised afterwards.
    void FinalizeUnits();

    // Marks the units of the library called name as registered. False when they were already:
    // each library's registration function registers the libraries below it first, so a program
    // calls only the topmost one, and a library reached twice is registered once.
    bool RegisterLibrary(const QString& name);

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
    size_t running_ = SIZE_MAX;     // the unit whose initialization step runs, if any
    QStringList libraries_;
};
