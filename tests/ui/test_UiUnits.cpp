// The libraries' start-up registrations: each reaches the libraries below it once, and the
// order keeps every unit after the units it relies on.
#include "CoreUnits.h"
#include "GeometryUnits.h"
#include "UiUnits.h"
#include "UnitSteps.h"

#include <gtest/gtest.h>

namespace {

TEST(UiUnits, EveryLibraryOnceInDependencyOrder)
{
    TUnitSteps steps;
    RegisterUiUnits(steps);
    const QStringList names = steps.Names();
    // A program that also registers a lower library (as a second library above it would) gets no
    // duplicate-unit error and no second copy.
    EXPECT_NO_THROW(RegisterCoreUnits(steps));
    EXPECT_NO_THROW(RegisterGeometryUnits(steps));
    EXPECT_EQ(steps.Names(), names);

    const struct Before {
        const char* First;
        const char* Then;
    } orders[] = {
        {"GenUtils", "PrpStrms"},       // the debug mode is fixed before the streams consult it
        {"PrpStrmsOld", "PrpStrmsBin"}, // formats are listed old, binary, XML
        {"PrpStrmsBin", "PrpStrmsXML"},
        {"PrpStrms", "PrpStrmsOld"}, // the class list is cleared after the formats finalize
        {"Progress", "PrgrAbrt"},    // the abort dialog plugs into a started progress service
    };
    for (const Before& b : orders) {
        const qsizetype first = names.indexOf(QString::fromLatin1(b.First));
        const qsizetype then = names.indexOf(QString::fromLatin1(b.Then));
        ASSERT_GE(first, 0) << b.First;
        ASSERT_GE(then, 0) << b.Then;
        EXPECT_LT(first, then) << b.First << " before " << b.Then;
    }
}

} // namespace
