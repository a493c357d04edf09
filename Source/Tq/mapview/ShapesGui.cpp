/*
 * Turns a point or multipoint shape into editable property rows and writes edited rows back into
 * the shape. Each row carries a property identifier, and rows of a multipoint also carry the
 * point's index; the apply and selection routines use these to find what was edited or picked. A
 * single static services object is the entry point: it sends multipart shapes to their own
 * routines and keeps the latest view for edits. InitializeShapesGui must run before rows are
 * filled, because it creates the identifiers and registers that object.
 */
#include "ShapesGui.h"

#include "Coords.h"
#include "PrpTrees.h"
#include "ShapePageServices.h"
#include "Shapes.h"
#include "ShapesProps.h"

#include <array>
#include <climits>

namespace {

const QString SGeometry = QStringLiteral("Геометрия");
const QString SMeasure = QStringLiteral("Мера");
const QString SPointCount = QStringLiteral("Число точек");
const QString SPointNumber = QStringLiteral("Точка %1: ");

// Zero until InitializeShapesGui fills it, so rows made earlier could not be told apart by kind.
std::array<std::int32_t, spCount> ids{};

// Positions in multipartIds, not the identifiers themselves; idMultipartCount sizes the array and
// has to stay last.
enum TMultipartId : int {
    idGeometry,
    idInformation,
    idLength,
    idArea,
    idParts,
    idPartCount,
    idPart,
    idPointCount,
    idPoint,
    idMultipartCount
};
std::array<std::int32_t, idMultipartCount> multipartIds{};

std::int32_t id(TShapePropertyIndex index) { return ids[std::size_t(index)]; }

// The page's rows go under the geometry group.
TProperties& geometryGroup(TProperties& properties)
{
    return *properties.AddGroup(SGeometry, {id(spGeometryGroup)})->Properties();
}

TPropertyDouble* addDouble(TProperties& rows, const QString& caption, double value, TShapePropertyIndex kind, int index)
{
    // The index is stored twice: as second identifier for pointOf when an edit is applied, and as
    // Tag for ShapePropertyRowSelected.
    TPropertyDouble* row = rows.AddDouble(caption, value, {id(kind), index});
    row->Tag = index;
    return row;
}

void fillPoint(TShapePoint& shape, const TCoordinateTransformator& t, TProperties& rows)
{
    rows.AddPoint(t.GetXCaption() + QStringLiteral(", ") + t.GetYShortCaption(), shape.GetPoint(), 1.0,
                  {id(spCoordinates)});
    if (shape.HasZ())
        rows.AddDouble(t.GetZCaption(), shape.GetZ(), {id(spHeight)});
    if (shape.HasM())
        rows.AddDouble(SMeasure, shape.GetM(), {id(spMeasure)});
}

void fillMultipoint(TShapeMultipoint& shape, const TCoordinateTransformator& t, TProperties& rows)
{
    rows.AddIntegerRange(SPointCount, shape.GetPointCount(), PropertyIntegerRange(1, INT_MAX, 1), {id(spPointCount)});
    const QString xy = t.GetXShortCaption() + QStringLiteral(", ") + t.GetYShortCaption();
    for (int i = 0; i < shape.GetPointCount(); ++i) {
        // Captions count from 1 while identifiers and Tag count from 0: i = 0 gives "Точка 1: ".
        const QString number = SPointNumber.arg(i + 1);
        TPropertyPoint* row = rows.AddPoint(number + xy, shape.GetPoint(i), 1.0, {id(spCoordinates), i});
        row->Tag = i;
        if (shape.HasZ())
            addDouble(rows, number + t.GetZShortCaption(), shape.GetZ(i), spHeight, i);
        if (shape.HasM())
            addDouble(rows, number + SMeasure, shape.GetM(i), spMeasure, i);
    }
}

// The row's second identifier names the multipoint's point; a stale row names none.
bool pointOf(const TShapeMultipoint& shape, const TProperty& row, int& index)
{
    // The index is written even when the result is false, so callers use it only after true. A row
    // made for index 4 of five points is refused once the shape has four.
    index = row.Ids[1];
    return index >= 0 && index < shape.GetPointCount();
}

class TShapePageServices final : public IShapePageServices {
public:
    void FillProperties(TShapeFigure& shape, IShapePageView* view, TProperties& properties) override
    {
        // Every fill replaces the view, a null one included, so later edits never use the view of
        // an earlier page.
        view_ = view;
        if (auto* multipart = dynamic_cast<TShapeMultipart*>(&shape))
            FillMultipartShapeProperties(*multipart, view, properties);
        else
            FillShapeProperties(shape, view, properties);
    }
    void ApplyProperty(TShapeFigure& shape, TProperty& row) override
    {
        if (auto* multipart = dynamic_cast<TShapeMultipart*>(&shape))
            ApplyMultipartShapeProperty(*multipart, row);
        else
            ApplyShapeProperty(shape, row, view_);
    }
    void PropertyRowSelected(TShapeFigure& shape, IShapePageView* view, TProperty& row) override
    {
        ShapePropertyRowSelected(shape, view, row);
    }
    // The view of the latest page: edits come back without one. Cleared when the services go.
    IShapePageView* view_ = nullptr;
};

TShapePageServices services;

} // namespace

// Checked access for outside callers: an index out of range throws std::out_of_range, unlike id().
std::int32_t ShapePropertyId(TShapePropertyIndex index) { return ids.at(std::size_t(index)); }

std::int32_t IdShapeGeometry() { return multipartIds[idGeometry]; }
std::int32_t IdShapeInformation() { return multipartIds[idInformation]; }
std::int32_t IdShapeLength() { return multipartIds[idLength]; }
std::int32_t IdShapeArea() { return multipartIds[idArea]; }
std::int32_t IdShapeParts() { return multipartIds[idParts]; }
std::int32_t IdShapePartCount() { return multipartIds[idPartCount]; }
std::int32_t IdShapePart() { return multipartIds[idPart]; }
std::int32_t IdShapePointCount() { return multipartIds[idPointCount]; }
std::int32_t IdShapePoint() { return multipartIds[idPoint]; }

void FillShapeProperties(TShapeFigure& shape, IShapePageView* view, TProperties& properties)
{
    // Stands in when there is no view or the view gives no transformator. It lives at function
    // scope because t may refer to it until the rows are filled.
    TCoordinateTransformator plain;
    TCoordinateTransformator* layer = view ? view->GetLayerTransformator() : nullptr;
    const TCoordinateTransformator& t = layer ? *layer : plain;
    // The group is created inside the branches, so a shape of another type gets no empty geometry
    // group.
    if (auto* point = dynamic_cast<TShapePoint*>(&shape))
        fillPoint(*point, t, geometryGroup(properties));
    else if (auto* multipoint = dynamic_cast<TShapeMultipoint*>(&shape))
        fillMultipoint(*multipoint, t, geometryGroup(properties));
}

void ApplyShapeProperty(TShapeFigure& shape, TProperty& row, IShapePageView* view)
{
    const std::int32_t kind = row.Ids[0];
    if (auto* point = dynamic_cast<TShapePoint*>(&shape)) {
        if (kind == id(spCoordinates)) {
            if (auto* p = dynamic_cast<TPropertyPoint*>(&row))
                point->SetPoint(p->ApplyTo(point->GetPoint()));
        } else if (kind == id(spHeight))
            point->SetZ(row.AsFloat());
        else if (kind == id(spMeasure))
            point->SetM(row.AsFloat());
        return;
    }
    auto* multipoint = dynamic_cast<TShapeMultipoint*>(&shape);
    if (!multipoint)
        return;
    int i = 0;
    // Handled without pointOf, since the count row belongs to the whole shape and carries no point
    // index.
    if (kind == id(spPointCount)) {
        TCoordinateTransformator* t = view ? view->GetLayerTransformator() : nullptr;
        // The layer's transformator is passed on when there is one; otherwise the overload with a
        // plain number gets 0.0.
        if (t)
            multipoint->SetPointCountSpread(row.AsInteger(), *t);
        else
            multipoint->SetPointCountSpread(row.AsInteger(), 0.0);
    } else if (kind == id(spCoordinates) && pointOf(*multipoint, row, i)) {
        if (auto* p = dynamic_cast<TPropertyPoint*>(&row))
            multipoint->SetPoint(i, p->ApplyTo(multipoint->GetPoint(i)));
    } else if (kind == id(spHeight) && pointOf(*multipoint, row, i))
        multipoint->SetZ(i, row.AsFloat());
    else if (kind == id(spMeasure) && pointOf(*multipoint, row, i))
        multipoint->SetM(i, row.AsFloat());
}

void ShapePropertyRowSelected(TShapeFigure& shape, IShapePageView* view, TProperty& row)
{
    auto* multipoint = dynamic_cast<TShapeMultipoint*>(&shape);
    if (!multipoint || !view)
        return;
    const std::int32_t kind = row.Ids[0];
    // Keeps other rows out, such as the point count, whose Tag is not set to a point's index here.
    if (kind != id(spCoordinates) && kind != id(spPoint) && kind != id(spMeasure) && kind != id(spHeight))
        return;
    // Tag is checked against the present count, as the shape may have lost points since the row
    // was made.
    if (row.Tag >= 0 && row.Tag < multipoint->GetPointCount())
        view->FlashAdjustPoints(shape, row.Tag, 1);
}

void ForgetShapePageView(IShapePageView* view)
{
    // Only the stored view is cleared: if page B was filled after page A, forgetting A leaves B in
    // place. A view has to be forgotten before it is destroyed, because ApplyProperty passes the
    // raw pointer on.
    if (services.view_ == view)
        services.view_ = nullptr;
}

void InitializeShapesGui()
{
    for (auto& value : ids)
        value = NewPropertyId();
    for (auto& value : multipartIds)
        value = NewPropertyId();
    // Registered last, when both identifier tables are filled; the pointer is to a static object
    // and passes no ownership.
    SetShapePageServices(&services);
}

void FinalizeShapesGui()
{
    // Unregisters only its own object, so services set by someone else in the meantime stay.
    if (ShapePageServices() == &services)
        SetShapePageServices(nullptr);
    services.view_ = nullptr;
}
