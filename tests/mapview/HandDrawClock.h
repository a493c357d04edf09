// The map view tests' drawing clock: the test moves it by hand, so time slices end where it says,
// however loaded the machine is; the real clock returns when it goes.
#pragma once
#include "Compositions.h"

#include <cstdint>

namespace drawtest {

class THandDrawClock {
public:
    THandDrawClock()
    {
        SetDrawClock([this] { return Now; });
    }
    ~THandDrawClock() { SetDrawClock(nullptr); }
    THandDrawClock(const THandDrawClock&) = delete;
    THandDrawClock& operator=(const THandDrawClock&) = delete;
    int64_t Now = 1000;
};

} // namespace drawtest
