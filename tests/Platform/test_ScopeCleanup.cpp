/*
 * Checks that a cleanup tied to a scope runs on the right exits and that the right exception comes
 * out of the scope. A table of cases drives one lambda that makes either kind of guard and may
 * fail in its body, in its cleanup or in both. A flag records whether the cleanup ran, and a
 * string records the error that reached the caller. Two further tests cover a dismissed guard and
 * a guard used inside a destructor during another unwind.
 */
#include "ScopeCleanup.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

struct TCase {
    const char* Name;
    bool OnlyOnFailure;
    bool BodyFails;
    bool CleanupFails;
    bool ExpectRun;
    const char* ExpectError; // nullptr: no exception reaches the caller
};

class ScopeCleanupCases : public ::testing::TestWithParam<TCase> {};

TEST_P(ScopeCleanupCases, RunsAndReportsTheRightFailure)
{
    const TCase& c = GetParam();
    bool ran = false;
    auto scope = [&] {
        auto cleanup = [&] {
            // Set before the throw, so a cleanup that fails still counts as run.
            ran = true;
            if (c.CleanupFails)
                throw std::runtime_error("cleanup");
        };
        if (c.OnlyOnFailure) {
            auto guard = OnScopeFailure(cleanup);
            if (c.BodyFails)
                throw std::runtime_error("body");
        } else {
            auto guard = OnScopeExit(cleanup);
            if (c.BodyFails)
                throw std::runtime_error("body");
        }
    };
    std::string error;
    try {
        scope();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(ran, c.ExpectRun);
    EXPECT_EQ(error, c.ExpectError ? c.ExpectError : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ScopeCleanupCases,
                         ::testing::Values(TCase{"exit_normal", false, false, false, true, nullptr},
                                           TCase{"exit_cleanup_fails_is_raised", false, false, true, true, "cleanup"},
                                           TCase{"exit_body_fails", false, true, false, true, "body"},
                                           TCase{"exit_both_fail_body_wins", false, true, true, true, "body"},
                                           TCase{"failure_normal_skips", true, false, false, false, nullptr},
                                           TCase{"failure_body_fails", true, true, false, true, "body"},
                                           TCase{"failure_both_fail_body_wins", true, true, true, true, "body"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ScopeCleanup, DismissedCleanupDoesNotRun)
{
    bool ran = false;
    try {
        auto guard = OnScopeExit([&] { ran = true; });
        guard.Dismiss();
        throw std::runtime_error("body");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(ran);
}

// A cleanup running while an unrelated exception is already in flight (a destructor's own
// try block) still raises on its normal exit.
TEST(ScopeCleanup, NormalExitInsideAnUnwindStillRaises)
{
    struct TProbe {
        std::string* Seen;
        // A destructor is noexcept by default, so the exception has to be caught inside it; one
        // that escaped would end the program.
        ~TProbe()
        {
            try {
                auto guard = OnScopeExit([] { throw std::runtime_error("cleanup"); });
            } catch (const std::runtime_error& e) {
                *Seen = e.what();
            }
        }
    };
    std::string seen;
    try {
        TProbe probe{&seen};
        // Destroys probe while this exception is in flight, so its guard is both made and left
        // with one exception already uncaught. A test for any exception in flight would take that
        // normal exit for a failure and drop the cleanup's error.
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(seen, "cleanup");
}

} // namespace
