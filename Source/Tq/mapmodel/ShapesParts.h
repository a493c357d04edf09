// The helpers the parts of the shape unit share: the type table, stream runs and counts, and the
// undo items that keep values taken out of a shape.
#pragma once

#include "Shapes.h"

#include "StrmUtls.h"

#include <array>
#include <functional>
#include <type_traits>
#include <vector>

namespace ShapesParts {

struct TTypeInfo {
    int Code;
    const char16_t* Name;
    const char* Key;
};
inline constexpr std::array<TTypeInfo, 12> TypeTable{{
    {1, u"Точка", "Point"},
    {3, u"Полилиния", "Polyline"},
    {5, u"Полигон", "Polygon"},
    {8, u"Мультиточка", "Multipoint"},
    {11, u"Точка трёхмерная", "PointZ"},
    {13, u"Полилиния трёхмерная", "PolylineZ"},
    {15, u"Полигон трёхмерный", "PolygonZ"},
    {18, u"Мультиточка трёхмерная", "MultipointZ"},
    {21, u"Точка с мерой", "PointM"},
    {23, u"Полилиния с мерой", "PolylineM"},
    {25, u"Полигон с мерой", "PolygonM"},
    {28, u"Мультиточка с мерой", "MultipointM"},
}};

inline const TTypeInfo* typeInfo(int Code)
{
    for (const TTypeInfo& t : TypeTable)
        if (t.Code == Code)
            return &t;
    return nullptr;
}

inline TModelPoint readPoint(TStream& s)
{
    TModelPoint p;
    p.X = ReadStreamDouble(s);
    p.Y = ReadStreamDouble(s);
    return p;
}

// A stored count that must fit the bytes left, each item taking itemSize bytes.
inline int32_t readCount(TStream& s, int64_t itemSize)
{
    const int32_t n = ReadStreamInteger(s);
    const int64_t left = s.Size() - s.Position();
    if (n < 0 || (itemSize > 0 && static_cast<int64_t>(n) * itemSize > left))
        throw EShapeError(ShapesTexts::SCorrupt);
    return n;
}

// Runs of points and values go as whole buffers: the block's values are stored in the host's
// byte order, point by point X then Y, just as the arrays hold them.
static_assert(sizeof(TModelPoint) == 2 * sizeof(double) && std::is_trivially_copyable_v<TModelPoint>);

template <class T>
void writeRun(TStream& s, const std::vector<T>& v)
{
    if (!v.empty())
        s.WriteBuffer(v.data(), static_cast<int64_t>(v.size() * sizeof(T)));
}

template <class T>
void readRun(TStream& s, std::vector<T>& v)
{
    if (!v.empty())
        s.ReadBuffer(v.data(), static_cast<int64_t>(v.size() * sizeof(T)));
}

inline TDoubleDynArray readDoubles(TStream& s, int32_t n)
{
    TDoubleDynArray v(static_cast<size_t>(n));
    readRun(s, v);
    return v;
}

// Values taken out of a shape, kept in the undo item's own bytes so that the undo list's
// budget sees them: points, measures, heights, selection flags and row lengths.
struct TSavedRows {
    TModelPointDynArray P;
    TDoubleDynArray M, Z;
    TBooleanDynArray S;
    TIntegerDynArray C;
};

void addRowsItem(TUndoList* list, const QString& caption, const TSavedRows& rows,
                 std::function<void(const TSavedRows&)> undo);
TSavedRows flattenRows(const TDoubleDynMatrix& m);
TDoubleDynMatrix unflattenRows(const TSavedRows& r);
double meanOf(const TDoubleDynMatrix& m);

inline size_t sz(int v) { return static_cast<size_t>(v); }

} // namespace ShapesParts
