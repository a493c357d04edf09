// The world outline of the projection previews: land areas with their colour indices and the
// graticule (major lines every 30 degrees, minor every 10, both in 10-degree segments), drawn
// through a projection stretched over a device rectangle.
#pragma once

#include "GeomTypes.h"
#include "SysUtils.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

class TCanvas;
class TProjection;

// One shape of the outline: its parts, each a run of (longitude, latitude) points.
struct TWorldMapShape {
    TModelPointDynMatrix Parts;
};

inline const QString SWorldMapCorrupt = QStringLiteral("Повреждён контур карты мира");
inline const QString SWorldMapMissing = QStringLiteral("Не найден контур карты мира");

class EWorldMapError : public Exception {
public:
    using Exception::Exception;
};

// The outline is read from a zlib stream: int32 count, then per area a compact shape record and
// an int32 colour index; then the major and the minor graticule, each an int32 count and that
// many compact two-point polylines. Integers are little-endian. Anything malformed raises
// EWorldMapError.
class TWorldMap {
public:
    // From the outline bundled with the library.
    TWorldMap();
    explicit TWorldMap(const QByteArray& packed);

    std::vector<TWorldMapShape> Areas;
    std::vector<int> AreaColors; // index into WorldMapPalette, one per area
    std::vector<TWorldMapShape> MajorGrid;
    std::vector<TWorldMapShape> MinorGrid;
};

// Area fill colours in the platform's BGR order.
inline constexpr std::uint32_t WorldMapPalette[6]{0x404040, 0x0000FF, 0x00FFFF, 0x008000, 0xFF0000, 0xFF00FF};
inline constexpr std::uint32_t WorldMapMinorPen = 0xC0C0C0;
inline constexpr std::uint32_t WorldMapMajorPen = 0x808080;

// The compressed outline bundled with the library.
QByteArray LoadWorldMapResource();
// The process-wide outline, made on first use.
const TWorldMap& GetWorldMap();
// Fills rect with the window colour, then draws the minor grid, the major grid and the areas
// through projection, the projected default extent (for a map with a seam, the world between
// the seam's two sides) stretched over rect. A shape whose transform fails is skipped; without a
// projection (or with a degenerate extent) only the fill is drawn.
void DrawWorldMap(const TWorldMap& map, TCanvas& canvas, const TRect& rect, const TProjection* projection);
