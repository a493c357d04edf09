// The world outline of the projection previews: land areas with their colour indices and the
// graticule (major lines every 30 degrees, minor every 10, both in 10-degree segments), drawn
// through a projection stretched over a device rectangle.
#pragma once

#include "GeomTypes.h"

#include <cstdint>
#include <vector>

class TCanvas;
class TProjection;

// One shape of the outline: its parts, each a run of (longitude, latitude) points.
struct TWorldMapShape {
    TModelPointDynMatrix Parts;
};

class TWorldMap {
public:
    TWorldMap();

    std::vector<TWorldMapShape> Areas;
    std::vector<int> AreaColors;   // index into WorldMapPalette, one per area
    std::vector<TWorldMapShape> MajorGrid;
    std::vector<TWorldMapShape> MinorGrid;
};

// Area fill colours in the platform's BGR order.
inline constexpr std::uint32_t WorldMapPalette[6]{0x404040, 0x0000FF, 0x00FFFF, 0x008000, 0xFF0000, 0xFF00FF};
inline constexpr std::uint32_t WorldMapMinorPen = 0xC0C0C0;
inline constexpr std::uint32_t WorldMapMajorPen = 0x808080;

// The process-wide outline, made on first use.
const TWorldMap& GetWorldMap();
// Fills rect with the window colour, then draws the minor grid, the major grid and the areas
// through projection, the projected default extent stretched over rect. A shape whose transform
// fails is skipped; without a projection (or with a degenerate extent) only the fill is drawn.
void DrawWorldMap(const TWorldMap& map, TCanvas& canvas, const TRect& rect, const TProjection* projection);
