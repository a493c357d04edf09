// Point input of the map view: what has been entered so far, the silent exceptions that end an
// input, and the rubber band each kind of input draws.
#pragma once
#include "GeomTypes.h"
#include "SysColors.h"
#include "SysUtils.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class TCustomContainer;
class TCanvas;

namespace ContTrackTexts {
inline const QString SNoTrackContainer =
    QStringLiteral("При создании состояния трассировки необходимо указать контейнер");
} // namespace ContTrackTexts

// The user cancelled point input.
class EEscapeAbort : public EAbort {
public:
    using EAbort::EAbort;
};

// A click where a shape was expected (points too close, radius too small).
class EPointTracked : public EAbort {
public:
    using EAbort::EAbort;
};

// Kinds of point input.
namespace TrackKind {
constexpr uint8_t None = 0, Point = 1, Multipoint = 2, DividedRect = 3, SelectionRect = 4, FilledRect = 5,
                  AspectRect = 6, GridCell = 7, Circle = 8, SelectionCircle = 9, FilledCircle = 10, Ellipse = 11,
                  FilledEllipse = 12, Segment = 13, Polyline = 14, Polygon = 15, FilledPolygon = 16;
} // namespace TrackKind

// The kinds whose second point comes from a button release.
bool IsDragTrackKind(uint8_t Kind);
// The kinds whose rubber band waits until the content is complete.
bool IsFilledTrackKind(uint8_t Kind);
// The open kinds that Enter, a right click or a double click finish.
bool IsOpenTrackKind(uint8_t Kind);

class TTrackState {
public:
    // Raises Exception without a view.
    explicit TTrackState(TCustomContainer* Container);

    TCustomContainer* Container() const { return container_; }
    uint8_t Kind = 0;
    TFlatPoint CellStep{0, 0};
    int DivisionsX = 0;
    int DivisionsY = 0;
    TFlatPoint Position = NullPoint;
    // Called while the selection rectangle is drawn: (fill colour, direction-dependent pen).
    std::function<void(TColor&, bool&)> FillColorHandler;

    void Clear() { points_.clear(); }
    TFlatPoint& AddPoint();
    int PointCount() const { return static_cast<int>(points_.size()); }
    TFlatPoint GetPoint(int Index) const;
    TPoint GetPointPixel(int Index) const;
    void DeleteLast()
    {
        if (!points_.empty())
            points_.pop_back();
    }
    const std::vector<TFlatPoint>& Points() const { return points_; }

private:
    TCustomContainer* container_;
    std::vector<TFlatPoint> points_;
};

// Draws the rubber band of State with the cursor at pixel Cursor (inverting pen on Canvas).
void DrawTrackFigure(TCanvas& Canvas, const TTrackState& State, const TPoint& Cursor, uint8_t Marker, int GridCellsX,
                     int GridCellsY);

// The rectangle from the first point to the cursor with the aspect W : H (after subtracting 4 from
// each); the degenerate (Left, Top, Left, Top + 1) when it cannot be formed.
TRect AdjustRectToAspect(const TRect& Rect, int W, int H);
