// Control settings shared by the edits and the map view.
#pragma once

#include <cstdint>

// Which scroll bars a control shows.
enum TScrollStyle : std::uint8_t { ssNone, ssHorizontal, ssVertical, ssBoth };
