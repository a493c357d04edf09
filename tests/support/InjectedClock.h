// One clock, in milliseconds, for the drawing and the progress service, which a test moves by
// hand; the real clocks and the progress hooks as they were come back when it goes. For tests of
// programs that link the map model.
#pragma once
#include "Compositions.h"
#include "Progress.h"

#include <cstdint>

namespace testsupport {

class InjectedClock {
public:
    InjectedClock() : saved_(ProgressHooks())
    {
        SetDrawClock([this] { return Now; });
        SetProgressClock({[this] { return static_cast<uint32_t>(Now); }, [this] { return Now / 86400000.0; }});
    }
    ~InjectedClock()
    {
        ProgressHooks() = saved_;
        SetDrawClock(nullptr);
        SetProgressClock({});
    }
    InjectedClock(const InjectedClock&) = delete;
    InjectedClock& operator=(const InjectedClock&) = delete;

    int64_t Now = 0;

private:
    TProgressHooks saved_;
};

} // namespace testsupport
