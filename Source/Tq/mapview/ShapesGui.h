// The property pages of point and multipoint shapes: the ten row identifiers of the shape unit,
// the rows of each page, edits taken back into the shape and the flashing of the point a selected
// row names. Also the nine process-wide identifiers of the multipart pages. Installed as the shape
// page services at start-up.
#pragma once
#include <cstdint>

class IShapePageView;
class TProperties;
class TProperty;
class TShapeFigure;

// Positions of the shape unit's identifiers, in the order they are drawn.
enum TShapePropertyIndex : int {
    spGeometryGroup = 0,
    spUnused1 = 1,
    spUnused2 = 2,
    spCoordinates = 3,
    spPoint = 4,
    spUnused3 = 5,
    spPointCount = 6,
    spParts = 7,
    spMeasure = 8,
    spHeight = 9,
    spCount = 10
};
std::int32_t ShapePropertyId(TShapePropertyIndex index);

// The multipart pages' row kinds (zero before start-up).
std::int32_t IdShapeGeometry();
std::int32_t IdShapeInformation();
std::int32_t IdShapeLength();
std::int32_t IdShapeArea();
std::int32_t IdShapeParts();
std::int32_t IdShapePartCount();
std::int32_t IdShapePart();
std::int32_t IdShapePointCount();
std::int32_t IdShapePoint();

// What the point shapes' FillProperties / ApplyProperty / PropertyRowSelected do once the
// services are installed. The view may be null: then the captions are those of a plain
// transformator and the new points of a grown multipoint are not spread.
void FillShapeProperties(TShapeFigure& shape, IShapePageView* view, TProperties& properties);
void ApplyShapeProperty(TShapeFigure& shape, TProperty& row, IShapePageView* view);
void ShapePropertyRowSelected(TShapeFigure& shape, IShapePageView* view, TProperty& row);

// A view going away calls this so that later edits do not reach it.
void ForgetShapePageView(IShapePageView* view);

// Start-up: draws the ten identifiers, then the nine, and installs the services; shutdown removes them.
void InitializeShapesGui();
void FinalizeShapesGui();
