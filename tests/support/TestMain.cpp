// Test entry point: one application object (the platform's TApplication, whose notify is the
// exception boundary) on the offscreen platform for every test program, so widget tests and
// plain tests share a main. The units' start-up steps run as in the program: each test program
// names its library's registration in RegisterTestedUnits.
#include "Application.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

// The sanitizers' settings are built in, so that ctest, its listing of the tests and a program
// started by hand all run alike. Only allocations made inside the session bus, the font
// configuration and the PostgreSQL ODBC driver (on its own error paths) are passed over: a
// suppression by module matches when any frame of the stack is in it, so none names Qt, through
// whose event loop every leak of ours in a slot or handler would pass.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:psqlodbcw.so\n";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A private registry for the whole program (its child processes inherit it) unless one is
    // named: the forms the tests show save their state there, and the developer's own hives are
    // neither written to nor able to stop a test when they are damaged.
    std::optional<testsupport::TempRegistry> registry;
    if (!qEnvironmentVariableIsSet("KELVO_REGISTRY_DIR"))
        registry.emplace();
    TApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    TUnitSteps units;
    RegisterTestedUnits(units);
    units.InitializeUnits();
    const int result = RUN_ALL_TESTS();
    units.FinalizeUnits();
    return result;
}
