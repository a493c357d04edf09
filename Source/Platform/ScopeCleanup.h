#pragma once
// Scope objects for cleanup steps that may themselves fail (ending an undo block, an update
// bracket, a progress display). qScopeGuard suits cleanups that cannot fail; these suit the rest:
// when the scope is left by an exception, a failing cleanup is dropped so that the first failure
// reaches the caller; on a normal exit the cleanup's failure is raised as any other.

#include <exception>
#include <utility>

template <class F>
class TScopeCleanup {
public:
    // OnlyOnFailure: run the cleanup only when an exception leaves the scope.
    TScopeCleanup(F Cleanup, bool OnlyOnFailure)
        : cleanup_(std::move(Cleanup)), onlyOnFailure_(OnlyOnFailure), uncaught_(std::uncaught_exceptions())
    {}
    TScopeCleanup(const TScopeCleanup&) = delete;
    TScopeCleanup& operator=(const TScopeCleanup&) = delete;

    // A destructor that may raise: only on a normal exit, where nothing else is in flight.
    ~TScopeCleanup() noexcept(false)
    {
        if (dismissed_)
            return;
        if (std::uncaught_exceptions() > uncaught_) {
            try {
                cleanup_();
            } catch (...) {
                // The failure that is unwinding this scope is the one the caller is told.
            }
        } else if (!onlyOnFailure_) {
            cleanup_();
        }
    }

    // The cleanup is not needed any more (its work was done or taken over).
    void Dismiss() noexcept { dismissed_ = true; }

private:
    F cleanup_;
    bool onlyOnFailure_;
    bool dismissed_ = false;
    int uncaught_;
};

// Runs Cleanup however the scope is left.
template <class F>
[[nodiscard]] TScopeCleanup<F> OnScopeExit(F Cleanup)
{
    return TScopeCleanup<F>(std::move(Cleanup), false);
}

// Runs Cleanup only when an exception leaves the scope.
template <class F>
[[nodiscard]] TScopeCleanup<F> OnScopeFailure(F Cleanup)
{
    return TScopeCleanup<F>(std::move(Cleanup), true);
}
