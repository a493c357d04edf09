// The code of a unit of measure (0 unit, 1 degree, 2 mm, ... as the unit tables number them),
// kept apart so that units needing only the type do not pull in the tables and twins.
#pragma once

#include <cstdint>

using TMeasureUnit = std::uint8_t;
