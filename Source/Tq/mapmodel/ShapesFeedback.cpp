// Shape figures: rubber-band feedback of handle drags and the file types.
#include "Shapes.h"
#include "ShapesParts.h"

#include "Canvas.h"
#include "Coords.h"

#include <array>

using namespace ShapesParts;
using namespace ShapesTexts;

// ---------------------------------------------------------------------------------------------
// Rubber-band feedback of handle drags

namespace {
// A cross of 9 pixels centred on the point, inverted.
void invertCross(TCanvas& Canvas, TCoordinateTransformator& Transformator, const TModelPoint& P)
{
    const TPoint c = Transformator.ModelToPaint(P);
    InvertLine(Canvas, {c.X, c.Y - 4}, {c.X, c.Y + 5});
    InvertLine(Canvas, {c.X - 4, c.Y}, {c.X + 5, c.Y});
}

// Inverting the same pixels twice restores them, so a cross drawn at NewPoint goes away when a
// later call passes that point as OldPoint. Start draws nothing, Drag inverts both crosses, and
// any other stage inverts the old one alone.
void pointFeedback(TCanvas& Canvas, TCoordinateTransformator& Transformator, int Stage, const TModelPoint& OldPoint,
                   const TModelPoint& NewPoint)
{
    if (Stage != AdjustStage::Start)
        invertCross(Canvas, Transformator, OldPoint);
    if (Stage == AdjustStage::Drag)
        invertCross(Canvas, Transformator, NewPoint);
}
} // namespace

void TShapePoint::DrawAdjustFeedback(int Index, const TModelPoint& OldPoint, TCoordinateTransformator& Transformator,
                                     TCanvas& Canvas, int Stage, const TModelPoint& NewPoint) const
{
    if (Index != 0)
        return;
    CheckProtection();
    pointFeedback(Canvas, Transformator, Stage, OldPoint, NewPoint);
}

void TShapeMultipoint::DrawAdjustFeedback(int Index, const TModelPoint& OldPoint,
                                          TCoordinateTransformator& Transformator, TCanvas& Canvas, int Stage,
                                          const TModelPoint& NewPoint) const
{
    // Handles map one to one to points here; an index out of range returns before the protection
    // check.
    if (Index < 0 || Index >= GetPointCount())
        return;
    CheckProtection();
    pointFeedback(Canvas, Transformator, Stage, OldPoint, NewPoint);
}

// Draws lines from the dragged handle to the vertices beside it. Local numbers come from
// findHandle: even ones below 2n are vertices, odd ones lie after vertex (h - 1) / 2, and 2n
// stands before the first vertex.
void TShapeMultipart::DrawAdjustFeedback(int Index, const TModelPoint& OldPoint,
                                         TCoordinateTransformator& Transformator, TCanvas& Canvas, int Stage,
                                         const TModelPoint& NewPoint) const
{
    int part = 0, h = 0;
    if (!findHandle(Index, part, h))
        return;
    const auto& p = parts_[sz(part)];
    const int n = static_cast<int>(p.size());
    if (n == 0)
        return;
    CheckProtection();
    const bool polygon = IsPolygon();
    std::vector<int> neighbours;
    // Polygons wrap, so -1 becomes n - 1, while polylines drop numbers out of range. Duplicates
    // are dropped too: in a two-vertex polygon both neighbours are the same vertex, and a line
    // inverted twice would vanish.
    auto add = [&](int v) {
        if (polygon)
            v = (v % n + n) % n;
        if (v >= 0 && v < n && std::find(neighbours.begin(), neighbours.end(), v) == neighbours.end())
            neighbours.push_back(v);
    };
    if (h % 2 == 0 && h < 2 * n) {
        const int k = h / 2;
        if (k > 0 || polygon)
            add(k - 1);
        if (k < n - 1 || polygon)
            add(k + 1);
        // In a one-vertex polygon both neighbours wrap back to the dragged vertex itself.
        neighbours.erase(std::remove(neighbours.begin(), neighbours.end(), k), neighbours.end());
    } else if (h == 2 * n) {
        add(0);
    } else {
        // With n = 3, h = 3 gives vertices 1 and 2; h = 5 gives vertex 2 alone for a polyline, 2
        // and 0 for a polygon.
        const int k = (h - 1) / 2;
        add(k);
        if (k < n - 1 || polygon)
            add(k + 1);
    }
    if (Stage < AdjustStage::Drag)
        return;
    const TPoint oldPaint = Transformator.ModelToPaint(OldPoint);
    const TPoint newPaint = Transformator.ModelToPaint(NewPoint);
    for (int v : neighbours) {
        const TPoint a = Transformator.ModelToPaint(p[sz(v)]);
        // Inverting again takes away a line drawn earlier to this position; only Drag then draws a
        // new one.
        InvertLine(Canvas, a, oldPaint);
        if (Stage == AdjustStage::Drag)
            InvertLine(Canvas, a, newPaint);
    }
}

// ---------------------------------------------------------------------------------------------
// File types

namespace {
std::array<int, 2>& shapeFileTypeIndexes()
{
    // Both stay -1 until RegisterShapeFileTypes stores what the registrar returns.
    static std::array<int, 2> indexes{-1, -1};
    return indexes;
}
} // namespace

const std::array<TShapeFileTypeInfo, 2>& ShapeFileTypes()
{
    // The order is shared with shapeFileTypeIndexes: slot 0 is read by ShapeFileType, slot 1 by
    // ShapeXmlFileType.
    static const std::array<TShapeFileTypeInfo, 2> types{{
        {QStringLiteral("Шейп-файл"), QStringLiteral("Шейп-файлы"), QStringLiteral("Выбор шейп-файла"),
         QStringLiteral("Shape"), QStringLiteral(".shp")},
        {QStringLiteral("Шейп-файл XML"), QStringLiteral("Шейп-файлы XML"), QStringLiteral("Выбор шейп-файла XML"),
         QStringLiteral("Shape"), QStringLiteral(".shpxml")},
    }};
    return types;
}

void RegisterShapeFileTypes(const TFileTypeRegistrar& Register)
{
    // Calling an empty std::function would throw; the indexes keep their values instead.
    if (!Register)
        return;
    for (size_t i = 0; i < ShapeFileTypes().size(); ++i) {
        const TShapeFileTypeInfo& t = ShapeFileTypes()[i];
        shapeFileTypeIndexes()[i] = Register(t.Name, t.PluralName, t.DialogTitle, t.Key, t.Extension);
    }
}

int ShapeFileType() { return shapeFileTypeIndexes()[0]; }
int ShapeXmlFileType() { return shapeFileTypeIndexes()[1]; }
