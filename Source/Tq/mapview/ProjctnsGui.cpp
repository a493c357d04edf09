/*
 * Turns the parameters of a projection into rows of a property tree and writes edited rows back
 * into the projection. Both directions meet in the identifiers of ids, which must be assigned
 * before rows are built: a row carries one, and IndexOfRow leads from it back to the parameter.
 * Filling adds the common rows first and then those listed for the exact class name; an edit is
 * offered to the class's own rows first and falls back to the common handling. Angles that a
 * projection keeps in degrees become radians in the rows and are converted back on an edit.
 */
#include "ProjctnsGui.h"

#include "NumText.h"
#include "PrjAzmth.h"
#include "PrjConic.h"
#include "PrjCylnd.h"
#include "ProjctnsServices.h"
#include "PrpTrees.h"

#include <cmath>
#include <numbers>
#include <string_view>
#include <vector>

namespace {

// Captions of the groups and rows. The table of own rows stores the addresses of some of them, so
// those have to stay objects that live as long as the table.
const QString SOriginGroup = QStringLiteral("Начало координат");
const QString SOffsetX = QStringLiteral("Смещение по горизонтали");
const QString SOffsetY = QStringLiteral("Смещение по вертикали");
const QString SSphereGroup = QStringLiteral("Референц-сфера");
const QString SEllipsoidGroup = QStringLiteral("Референц-эллипсоид");
const QString SBodyType = QStringLiteral("Тип");
const QString SRadius = QStringLiteral("Радиус");
const QString SSemiMajor = QStringLiteral("Большая полуось");
const QString SSemiMinor = QStringLiteral("Малая полуось");
const QString SPoleGroup = QStringLiteral("Координаты нового полюса");
const QString SLatitude = QStringLiteral("Широта");
const QString SLongitude = QStringLiteral("Долгота");
const QString SParamsGroup = QStringLiteral("Параметры проекции");
const QString SPolarRadius = QStringLiteral("Полярный радиус");
const QString SStandardParallel = QStringLiteral("Стандартная параллель");
const QString SNorthParallel = QStringLiteral("Северная параллель");
const QString SSouthParallel = QStringLiteral("Южная параллель");
const QString SCentralMeridian = QStringLiteral("Осевой меридиан");
const QString SScaleFactor = QStringLiteral("Коэффициент растяжения");
const QString SRotation = QStringLiteral("Поворот изображения");
const QString SCoefficientsGroup = QStringLiteral("Управляющие коэффициенты");
const QString SK1 = QStringLiteral("K(1)");
const QString SK2 = QStringLiteral("K(2)");
const QString SMatrixGroup = QStringLiteral("Матрица преобразования");
// Filled in with the row and the column, both counted from 1.
const QString SMatrixEntry = QStringLiteral("P[%1,%2]");
const QString SRotationGroup = QStringLiteral("Вращение");
const QString SRotateAngle = QStringLiteral("Угол поворота");
const QString SProjectionPointsGroup = QStringLiteral("Точки проецирования");
const QString SFrontPoint = QStringLiteral("Передняя точка");
const QString SBackPoint = QStringLiteral("Задняя точка");
const QString SLeftMeridian = QStringLiteral("Левый меридиан");
const QString SRightMeridian = QStringLiteral("Правый меридиан");
const QString SDivisorGroup = QStringLiteral("Управляющий коэффициент");
const QString SDivisor = QStringLiteral("K");
const QString SPerspectiveGroup = QStringLiteral("Перспектива");
const QString SDistance = QStringLiteral("Расстояние до точки проектирования");
const QString SAreaGroup = QStringLiteral("Область анаморфирования");
const QString SXmin = QStringLiteral("Xmin");
const QString SXmax = QStringLiteral("Xmax");
const QString SYmin = QStringLiteral("Ymin");
const QString SYmax = QStringLiteral("Ymax");
const QString SDisplayGroup = QStringLiteral("Отображение");
const QString SLinearInterpolation = QStringLiteral("Линейная интерполяция");
const QString SCellsGroup = QStringLiteral("Число ячеек анаморфизма");
const QString SCellsX = QStringLiteral("По координате X");
const QString SCellsY = QStringLiteral("По координате Y");
const QString SVectorsGroup = QStringLiteral("Векторы анаморфизма");
const QString SCalculate = QStringLiteral("Рассчитать...");
const QString SVectorRow = QStringLiteral("Строка векторов %1 (Y = %2)");
// Filled in with the column and then the row of a grid node, both counted from 0.
const QString SVectorX = QStringLiteral("X[%1,%2]");
const QString SVectorY = QStringLiteral("Y[%1,%2]");

// Stands for "no limit" in the ranges below: it lies just under the largest finite double, about
// 1.797e308.
constexpr double MaxDouble = 1.7e308;
constexpr double ToRadians = std::numbers::pi / 180;
constexpr double ToDegrees = 180 / std::numbers::pi;

// One identifier per parameter, indexed by TProjectionPropertyIndex. The entries are 0 until
// InitializeProjctnsGui assigns them, and 0 counts as unassigned.
std::array<std::int32_t, ppCount> ids{};

// The identifiers of a row that needs only the first one. Rows that share a first identifier, such
// as the grid cells, build their pair themselves.
TIds Id(TProjectionPropertyIndex index) { return {ids[std::size_t(index)]}; }

// Which parameter a row edits: the position of its first identifier, -1 for none of ours.
int IndexOfRow(const TProperty& row)
{
    // Unassigned entries are skipped; otherwise a row whose first identifier is 0 would match the
    // first parameter before the identifiers are assigned.
    for (int i = 0; i < ppCount; ++i)
        if (ids[std::size_t(i)] != 0 && ids[std::size_t(i)] == row.Ids[0])
            return i;
    return -1;
}

// Takes degrees and gives the row radians, so 45 is stored as about 0.785. The value is limited to
// the range from -90 to 90 degrees, and an edit has to be multiplied by ToDegrees on its way back.
TPropertyAngle* AddLatitude(TProperties& to, const QString& caption, double degrees, TProjectionPropertyIndex index)
{
    return to.AddAngleEx(caption, degrees * ToRadians, apDegreesMinutesSeconds, ar90_90, aoRightCCW, Id(index));
}

// Like AddLatitude, but with the range from -180 to 180 degrees and the angle counted clockwise
// from the top. The image rotation uses it too, as it needs the same range.
TPropertyAngle* AddLongitude(TProperties& to, const QString& caption, double degrees, TProjectionPropertyIndex index)
{
    return to.AddAngleEx(caption, degrees * ToRadians, apDegreesMinutesSeconds, ar180_180, aoTopCW, Id(index));
}

// Sets 0 as the lower limit and leaves the upper one practically open.
TPropertyDouble* AddPositive(TProperties& to, const QString& caption, double value, TProjectionPropertyIndex index)
{
    return to.AddDoubleRange(caption, value, PropertyDoubleRange(0, MaxDouble, 1), Id(index));
}

// ---- rows ------------------------------------------------------------------------------------------

void FillBase(TProjection& p, TProperties& to)
{
    // These two rows are added for projections of any class; their identifiers come back in the
    // matrix rows of the affine projection.
    TProperties& g = *to.AddGroup(SOriginGroup, Id(ppOriginGroup))->Properties();
    g.AddDouble(SOffsetX, p.OffsetX, Id(ppOffsetX));
    g.AddDouble(SOffsetY, p.OffsetY, Id(ppOffsetY));
}

// Adds the rows of a world projection, guided by its Uses and Hide flags: a parameter the
// projection does not use gets no row, so the set of rows differs from class to class.
void FillWorld(TWorldProjection& p, TProperties& to)
{
    FillBase(p, to);
    // A projection shows either the sphere or the ellipsoid, never both.
    if (p.UsesSphere) {
        TProperties& g = *to.AddGroup(SSphereGroup, Id(ppSphereGroup))->Properties();
        QStringList names;
        for (const auto& s : ReferenceSpheres)
            names << QString::fromUtf16(s.Name);
        // The names are listed in the order of ReferenceSpheres because WorldChanged uses the
        // chosen position as an index into that same array. Sorting or filtering the names here
        // would make it pick the wrong body.
        g.AddIntCombo(SBodyType, p.FindSphereIndex(), names, Id(ppSphere));
        AddPositive(g, SRadius, double(p.SphereRadius), ppSphereRadius);
    } else {
        TProperties& g = *to.AddGroup(SEllipsoidGroup, Id(ppEllipsoidGroup))->Properties();
        QStringList names;
        for (const auto& e : ReferenceEllipsoids)
            names << QString::fromUtf16(e.Name);
        // The position in this list is likewise the index into ReferenceEllipsoids when the choice
        // comes back.
        g.AddIntCombo(SBodyType, p.FindEllipsoidIndex(), names, Id(ppEllipsoid));
        AddPositive(g, SSemiMajor, double(p.EllipsoidA), ppEllipsoidA);
        AddPositive(g, SSemiMinor, double(p.EllipsoidB), ppEllipsoidB);
    }
    // A pole can be in use and still be hidden, in which case its values stay in force without
    // rows to edit them.
    if (p.UsesPole && !p.HidePole) {
        TProperties& g = *to.AddGroup(SPoleGroup, Id(ppPoleGroup))->Properties();
        AddLatitude(g, SLatitude, p.PoleLatitude, ppPoleLatitude);
        AddLongitude(g, SLongitude, p.PoleLongitude, ppPoleLongitude);
    }
    // The group is created only when at least one of its rows will follow, so no empty heading
    // appears. A new parameter added to the group has to be added to this condition as well.
    if (p.UsesPolarRadius || p.UsesStandardParallel || p.UsesStandardParallels || p.UsesCentralMeridian
        || p.UsesScaleFactor || p.UsesRotation) {
        TProperties& g = *to.AddGroup(SParamsGroup, Id(ppParamsGroup))->Properties();
        if (p.UsesPolarRadius)
            AddPositive(g, SPolarRadius, p.PolarRadius, ppPolarRadius);
        if (p.UsesStandardParallel)
            AddLatitude(g, SStandardParallel, p.StandardParallel, ppStandardParallel);
        if (p.UsesStandardParallels) {
            // The northern parallel is StandardParallel2 and the southern one StandardParallel1;
            // WorldChanged and RememberProjectionValue keep the same pairing.
            AddLatitude(g, SNorthParallel, p.StandardParallel2, ppNorthParallel);
            AddLatitude(g, SSouthParallel, p.StandardParallel1, ppSouthParallel);
        }
        if (p.UsesCentralMeridian)
            AddLongitude(g, SCentralMeridian, p.CentralMeridian, ppCentralMeridian);
        if (p.UsesScaleFactor)
            AddPositive(g, SScaleFactor, p.ScaleFactor, ppScaleFactor);
        if (p.UsesRotation)
            AddLongitude(g, SRotation, p.Rotation, ppRotation);
    }
    if (p.UsesCoefficients && !p.HideCoefficients) {
        TProperties& g = *to.AddGroup(SCoefficientsGroup, Id(ppCoefficientsGroup))->Properties();
        g.AddDouble(SK1, p.K1, Id(ppK1));
        g.AddDouble(SK2, p.K2, Id(ppK2));
    }
}

// Adds the area, the display option, the cell counts and the grid of vectors. A read-only
// projection locks the area, counts and vectors and gets no calculation button, while linear
// interpolation can still be switched.
void FillAnamorphous(TAnamorphousProjection& p, TProperties& to)
{
    const bool ro = p.ReadOnly;
    // Bottom is the smaller Y and Top the larger one, so Y grows upwards here; AnamorphousChanged
    // writes back by the same mapping.
    const double xmin = p.Area.Left, xmax = p.Area.Right, ymin = p.Area.Bottom, ymax = p.Area.Top;
    {
        TProperties& g = *to.AddGroup(SAreaGroup, Id(ppAreaGroup))->Properties();
        // Each limit of the area is bounded by its opposite: with X from 0 to 500, Xmin may go up
        // to 500 and Xmax down to 0. The bounds are taken from the area as it is at filling time.
        g.AddDoubleRange(SXmin, xmin, PropertyDoubleRange(-MaxDouble, xmax, 1), Id(ppXmin))->SetReadOnly(ro);
        g.AddDoubleRange(SXmax, xmax, PropertyDoubleRange(xmin, MaxDouble, 1), Id(ppXmax))->SetReadOnly(ro);
        g.AddDoubleRange(SYmin, ymin, PropertyDoubleRange(-MaxDouble, ymax, 1), Id(ppYmin))->SetReadOnly(ro);
        g.AddDoubleRange(SYmax, ymax, PropertyDoubleRange(ymin, MaxDouble, 1), Id(ppYmax))->SetReadOnly(ro);
    }
    to.AddGroup(SDisplayGroup, Id(ppDisplayGroup))
        ->Properties()
        ->AddBoolean(SLinearInterpolation, p.LinearInterpolation, Id(ppLinearInterpolation));
    {
        TProperties& g = *to.AddGroup(SCellsGroup, Id(ppCellsGroup))->Properties();
        // At least one cell is required in each direction, which also keeps the division by countY
        // below meaningful.
        g.AddIntegerRange(SCellsX, p.GetCountX(), PropertyIntegerRange(1, 1000, 1), Id(ppCellsX))->SetReadOnly(ro);
        g.AddIntegerRange(SCellsY, p.GetCountY(), PropertyIntegerRange(1, 1000, 1), Id(ppCellsY))->SetReadOnly(ro);
    }
    TProperty* vectors = to.AddGroup(SVectorsGroup, Id(ppVectorsGroup));
    if (!ro) {
        TAnamorphousProjection* target = &p;
        // The button holds a plain pointer to the projection, so the projection has to outlive the
        // row.
        vectors->AddButton(SCalculate, true, [target](TProperty*, const QRect&) { target->Calculate(); });
    }
    TProperties& g = *vectors->Properties();
    const int countX = p.GetCountX(), countY = p.GetCountY();
    // The vectors sit on the nodes between and around the cells, so there is one more row and one
    // more column than there are cells: 4 by 3 cells give 5 by 4 nodes.
    for (int r = 0; r <= countY; ++r) {
        // Spreads the rows evenly from Ymin to Ymax. With Y from 0 to 100 and 4 cells, row 1 is
        // labelled 25 and the last row, 4, exactly 100.
        const double y = ymin + (ymax - ymin) * r / countY;
        TProperty* label =
            g.AddLabel(SVectorRow.arg(r).arg(FloatToText(15, y)), {ids[ppVectorRowGroup], std::int32_t(r)});
        label->SetFontStyle(fsItalic);
        TProperties& cells = *label->Properties();
        for (int c = 0; c <= countX; ++c) {
            const TModelPoint v = p.GetVector(c, r);
            // Packs column and row into the second identifier, since all X cells share one first
            // identifier and all Y cells another. Column 3 of row 2 gives 3 + 131072 = 131075,
            // which AnamorphousChanged takes apart again; the column must stay below 65536.
            const std::int32_t cell = c + 65536 * r;
            cells.AddDouble(SVectorX.arg(c).arg(r), v.X, {ids[ppVectorX], cell})->SetReadOnly(ro);
            cells.AddDouble(SVectorY.arg(c).arg(r), v.Y, {ids[ppVectorY], cell})->SetReadOnly(ro);
        }
    }
}

// ---- the classes' own rows ---------------------------------------------------------------------

// How an own row shows its value: a positive double, any double, or a longitude (degrees in the
// field, radians in the row).
enum class TRowKind { Positive, Double, Longitude };

// One row a class adds after the common ones, described once for both showing and editing: its
// group (none when group is ppCount), caption, identifiers (second 0: none), whether an edit is
// remembered, and the field it shows and edits.
struct TOwnRow {
    // Rows of one group have to stand next to each other in the table, because FillOwnRows opens a
    // group whenever this value changes.
    TProjectionPropertyIndex group;
    const QString* groupCaption;
    TRowKind kind;
    const QString* caption;
    TProjectionPropertyIndex id;
    // When it is not 0, an edit must match this identifier as well as the first one.
    std::int32_t second;
    bool remembered;
    // Returns a reference, so the same function serves for reading the value when rows are filled
    // and for writing it after an edit.
    double& (*field)(TProjection&);
    // Decides for a given projection whether the row appears; null means that it does without
    // asking.
    bool (*shown)(const TProjection&);
};

// The rows of the classes listed; the table below finds an entry by the exact class name, so the
// casts to the class are sound. Rows beyond the table's kinds (the anamorphous grid, the matrix
// and the rotation angle) have a fill and change function of their own.
struct TClassRows {
    // Names are compared in full, so a derived class gets these rows only if its own name is
    // listed too.
    std::vector<const char*> classNames;
    std::vector<TOwnRow> rows;
    // Called after the listed rows have been added; null when there is nothing more to add.
    void (*fill)(TProjection&, TProperties&) = nullptr;
    // Asked only when no listed row matches the edit. It returns true when it has dealt with the
    // row, and false passes the edit on to the common handling.
    bool (*changed)(TProjection&, TProperty&, int index) = nullptr;
};

// Makes a plain function for one field of one class, so that the table can hold it without an
// object. The cast is unchecked and relies on the lookup by class name.
template <class T, double T::*Field>
double& fieldOf(TProjection& p)
{
    return static_cast<T&>(p).*Field;
}

// The cast holds because the single table entry that uses this function lists only the conic
// classes that carry K and HideK.
bool divisorShown(const TProjection& p)
{
    return !static_cast<const TEquidistortion2ConformalConicProjection&>(p).HideK;
}

void FillAnamorphousRows(TProjection& p, TProperties& to)
{
    FillAnamorphous(static_cast<TAnamorphousProjection&>(p), to);
}
bool AnamorphousChanged(TProjection& p, TProperty& row, int index);

// The angle goes into the row as Angle() gives it, without the conversion from degrees used for
// the meridians and parallels; RotationChanged returns it unconverted too.
void FillRotation(TProjection& p, TProperties& to)
{
    to.AddGroup(SRotationGroup, Id(ppRotationGroup))
        ->Properties()
        ->AddAngle(SRotateAngle, static_cast<TRotateProjection&>(p).Angle(), Id(ppRotateAngle));
}
bool RotationChanged(TProjection& p, TProperty& row, int index)
{
    // Other rows of this projection, such as the offsets, are left to the common handling.
    if (index != ppRotateAngle)
        return false;
    RememberProjectionValue(row);
    static_cast<TRotateProjection&>(p).SetAngle(row.AsFloat());
    return true;
}

// Shows the nine entries of the matrix row by row. The third column of the first two rows is the
// offset, so those cells carry the same identifiers as the rows of FillBase, and an edit in either
// place reaches the same field.
void FillMatrix(TProjection& projection, TProperties& to)
{
    auto& p = static_cast<TCustomAffineProjection&>(projection);
    TProperties& g = *to.AddGroup(SMatrixGroup, Id(ppMatrixGroup))->Properties();
    const struct {
        double value;
        TProjectionPropertyIndex index;
    } cells[9] = {{p.P11, ppP11},         {p.P12, ppP12}, {p.OffsetX, ppOffsetX}, {p.P21, ppP21}, {p.P22, ppP22},
                  {p.OffsetY, ppOffsetY}, {p.P31, ppP31}, {p.P32, ppP32},         {p.P33, ppP33}};
    // Turns the running number into a row and a column: cell 5 gives 5 / 3 + 1 = 2 and 5 % 3 + 1 =
    // 3, hence P[2,3], which is OffsetY.
    for (int i = 0; i < 9; ++i)
        g.AddDouble(SMatrixEntry.arg(i / 3 + 1).arg(i % 3 + 1), cells[i].value, Id(cells[i].index));
}

using TCombo = TComboPerspectiveCylinderProjection;
using TTrapezoid = TTrapezoidPseudocylinderProjection;
using TDivisorCone = TEquidistortion2ConformalConicProjection;
// The count is one past the last parameter, so it can never be mistaken for a real group.
constexpr TProjectionPropertyIndex noGroup = ppCount;

// The table is built at the first call and kept from then on. Some entries reuse a common
// identifier for a field of the class, as ppK1 does for OwnK1 and for K, which works because own
// rows are tried before the common ones.
const std::vector<TClassRows>& ownRowTable()
{
    static const std::vector<TClassRows> table{
        {{"TComboPerspectiveCylinderProjection"},
         {{ppProjectionPointsGroup, &SProjectionPointsGroup, TRowKind::Positive, &SFrontPoint, ppFrontPoint, 0, false,
           fieldOf<TCombo, &TCombo::C>, nullptr},
          {ppProjectionPointsGroup, &SProjectionPointsGroup, TRowKind::Positive, &SBackPoint, ppBackPoint, 0, false,
           fieldOf<TCombo, &TCombo::D>, nullptr},
          {ppOwnCoefficientsGroup, &SCoefficientsGroup, TRowKind::Positive, &SK1, ppK1, 0, false,
           fieldOf<TCombo, &TCombo::OwnK1>, nullptr},
          {ppOwnCoefficientsGroup, &SCoefficientsGroup, TRowKind::Positive, &SK2, ppK2, 0, false,
           fieldOf<TCombo, &TCombo::OwnK2>, nullptr}}},
        {{"TTrapezoidPseudocylinderProjection"},
         {{noGroup, nullptr, TRowKind::Longitude, &SLeftMeridian, ppLeftMeridian, 0, true,
           fieldOf<TTrapezoid, &TTrapezoid::Meridian1>, nullptr},
          {noGroup, nullptr, TRowKind::Longitude, &SRightMeridian, ppRightMeridian, 0, true,
           fieldOf<TTrapezoid, &TTrapezoid::Meridian2>, nullptr}}},
        {{"TEquidistortion2ConformalConicProjection", "TEquidistortion2RectConformalConicProjection",
          "TEquidistortion2OvalConformalConicProjection", "TEquidistortion2RhombConformalConicProjection",
          "TEquidistortion2MinConformalConicProjection"},
         {{ppDivisorGroup, &SDivisorGroup, TRowKind::Double, &SDivisor, ppK1, 0, false,
           fieldOf<TDivisorCone, &TDivisorCone::K>, divisorShown}}},
        // No identifier of its own: the group's identifier with a second one tells the row.
        {{"TPerspectiveConicProjection"},
         {{ppPerspectiveGroup, &SPerspectiveGroup, TRowKind::Double, &SDistance, ppPerspectiveGroup, 1, false,
           fieldOf<TPerspectiveConicProjection, &TPerspectiveConicProjection::Distance>, nullptr}}},
        {{"TConformalConicProjection"},
         {{noGroup, nullptr, TRowKind::Positive, &SScaleFactor, ppScaleFactor, 0, true,
           fieldOf<TWorldProjection, &TWorldProjection::ScaleFactor>, nullptr}}},
        {{"TAnamorphousProjection"}, {}, FillAnamorphousRows, AnamorphousChanged},
        {{"TRotateProjection"}, {}, FillRotation, RotationChanged},
        {{"TAffineProjection"}, {}, FillMatrix, nullptr},
    };
    return table;
}

// Gives the entry for the exact class name, or null when the class has no rows beyond the common
// ones.
const TClassRows* ownRowsOf(const TProjection& p)
{
    const std::string_view name = p.ClassName();
    for (const TClassRows& entry : ownRowTable())
        for (const char* n : entry.classNames)
            if (name == n)
                return &entry;
    return nullptr;
}

// Adds the listed rows in table order and then whatever the entry's fill function contributes.
void FillOwnRows(const TClassRows& entry, TProjection& p, TProperties& to)
{
    // Starting with no group open lets rows without a group go straight to the top level.
    TProjectionPropertyIndex openGroup = noGroup;
    TProperties* target = &to;
    for (const TOwnRow& r : entry.rows) {
        if (r.shown && !r.shown(p))
            continue;
        // The four rows of TComboPerspectiveCylinderProjection open two groups this way: the first
        // and third rows each start one, and the second and fourth join it.
        if (r.group != openGroup) {
            openGroup = r.group;
            target = r.group == noGroup ? &to : to.AddGroup(*r.groupCaption, Id(r.group))->Properties();
        }
        const double value = r.field(p);
        // The local name hides the array of identifiers, even inside its own initializer, so the
        // first identifier is fetched through ProjectionPropertyId.
        const TIds ids = r.second != 0 ? TIds{ProjectionPropertyId(r.id), r.second} : Id(r.id);
        switch (r.kind) {
        case TRowKind::Positive:
            target->AddDoubleRange(*r.caption, value, PropertyDoubleRange(0, MaxDouble, 1), ids);
            break;
        case TRowKind::Double: target->AddDouble(*r.caption, value, ids); break;
        case TRowKind::Longitude:
            target->AddAngleEx(*r.caption, value * ToRadians, apDegreesMinutesSeconds, ar180_180, aoTopCW, ids);
            break;
        }
    }
    if (entry.fill)
        entry.fill(p, to);
}

// True when the edited row is one of the class's own.
bool OwnRowChanged(const TClassRows& entry, TProjection& p, TProperty& row)
{
    // A row that is not ours gives -1, which matches no listed row.
    const int index = IndexOfRow(row);
    for (const TOwnRow& r : entry.rows) {
        // The perspective row shares its first identifier with its group heading, and only the
        // second one, 1, tells the two apart.
        if (index != r.id || (r.second != 0 && row.Ids[1] != r.second))
            continue;
        if (r.remembered)
            RememberProjectionValue(row);
        // A longitude comes back from the row in radians and is stored in degrees: 0.5236 becomes
        // about 30.
        r.field(p) = r.kind == TRowKind::Longitude ? row.AsFloat() * ToDegrees : row.AsFloat();
        return true;
    }
    return entry.changed && entry.changed(p, row, index);
}

// ---- edits -----------------------------------------------------------------------------------------

void WorldChanged(TWorldProjection& p, TProperty& row)
{
    // Handles the plain values in one call. The two body lists are not among them, so their cases
    // below store the remembered values themselves.
    RememberProjectionValue(row);
    TProjectionMemory& m = RememberedProjectionValues();
    const double value = row.AsFloat();
    switch (IndexOfRow(row)) {
    case ppEllipsoid: {
        const int i = row.AsInteger();
        // An index outside the list leaves both the projection and the remembered values as they
        // were.
        if (i >= 0 && i < int(ReferenceEllipsoids.size())) {
            p.EllipsoidA = ReferenceEllipsoids[std::size_t(i)].A;
            p.EllipsoidB = ReferenceEllipsoids[std::size_t(i)].B;
            // Choosing an ellipsoid is remembered as its two semi-axes, not as a position in the
            // list.
            m.EllipsoidA = double(p.EllipsoidA);
            m.EllipsoidB = double(p.EllipsoidB);
        }
        break;
    }
    case ppSphere: {
        const int i = row.AsInteger();
        if (i >= 0 && i < int(ReferenceSpheres.size())) {
            p.SphereRadius = ReferenceSpheres[std::size_t(i)].Radius;
            m.SphereRadius = double(p.SphereRadius);
        }
        break;
    }
    case ppEllipsoidA: p.EllipsoidA = value; break;
    case ppEllipsoidB: p.EllipsoidB = value; break;
    case ppSphereRadius: p.SphereRadius = value; break;
    case ppScaleFactor: p.ScaleFactor = value; break;
    case ppPolarRadius: p.PolarRadius = value; break;
    case ppOffsetX: p.OffsetX = value; break;
    case ppOffsetY: p.OffsetY = value; break;
    case ppK1: p.K1 = value; break;
    case ppK2: p.K2 = value; break;
    // From here on the rows hold radians and the fields degrees.
    case ppCentralMeridian: p.CentralMeridian = value * ToDegrees; break;
    case ppStandardParallel: p.StandardParallel = value * ToDegrees; break;
    case ppSouthParallel: p.StandardParallel1 = value * ToDegrees; break;
    case ppNorthParallel: p.StandardParallel2 = value * ToDegrees; break;
    case ppRotation: p.Rotation = value * ToDegrees; break;
    case ppPoleLatitude: p.PoleLatitude = value * ToDegrees; break;
    case ppPoleLongitude: p.PoleLongitude = value * ToDegrees; break;
    default: break;
    }
}

// Returns false for rows that are not its own, such as the offsets, so that the caller can go on
// looking for a handler.
bool AnamorphousChanged(TProjection& projection, TProperty& row, int index)
{
    auto& a = static_cast<TAnamorphousProjection&>(projection);
    const double value = row.AsFloat();
    switch (index) {
    case ppLinearInterpolation: a.LinearInterpolation = row.AsBoolean(); return true;
    case ppXmin: a.Area.Left = value; return true;
    case ppXmax: a.Area.Right = value; return true;
    case ppYmin: a.Area.Bottom = value; return true;
    case ppYmax: a.Area.Top = value; return true;
    // The counts go through setters, unlike the area limits, which are written directly into the
    // fields.
    case ppCellsX: a.SetCountX(row.AsInteger()); return true;
    case ppCellsY: a.SetCountY(row.AsInteger()); return true;
    case ppVectorX:
    case ppVectorY: {
        const std::int32_t cell = row.Ids[1];
        // Undoes the packing done in FillAnamorphous: 131075 % 65536 = 3 is the column and 131075
        // / 65536 = 2 the row.
        const int c = cell % 65536, r = cell / 65536;
        // A row edits only one coordinate, so the whole vector is read first and the other
        // coordinate is written back unchanged.
        TModelPoint v = a.GetVector(c, r);
        (index == ppVectorX ? v.X : v.Y) = value;
        a.SetVector(c, r, v);
        return true;
    }
    default: return false;
    }
}

// Finds the field first and acts afterwards, so that remembering the value and updating the
// inverse are written once for all nine entries.
void AffineChanged(TCustomAffineProjection& p, TProperty& row)
{
    double* field = nullptr;
    switch (IndexOfRow(row)) {
    case ppP11: field = &p.P11; break;
    case ppP12: field = &p.P12; break;
    case ppP21: field = &p.P21; break;
    case ppP22: field = &p.P22; break;
    case ppP31: field = &p.P31; break;
    case ppP32: field = &p.P32; break;
    case ppP33: field = &p.P33; break;
    case ppOffsetX: field = &p.OffsetX; break;
    case ppOffsetY: field = &p.OffsetY; break;
    // An unknown row leaves without touching the matrix, its inverse or the remembered values.
    default: return;
    }
    RememberProjectionValue(row);
    *field = row.AsFloat();
    // Has to follow the assignment, since the update must see the new entry.
    p.UpdateInverse();
}

// Passes the calls of the services interface on to the free functions below, so code that knows
// only the interface can fill and edit rows.
class TProjectionPropertyServices final : public IProjectionPropertyServices {
public:
    void FillProperties(TProjection& projection, TProperties& properties) override
    {
        FillProjectionProperties(projection, properties);
    }
    void PropertyChanged(TProjection& projection, TProperty& row) override
    {
        ProjectionPropertyChanged(projection, row);
    }
};

// Its address is registered at start-up, so it has to be an object that outlives the registration.
TProjectionPropertyServices services;

} // namespace

const std::array<std::int32_t, ppCount>& ProjectionPropertyIds() { return ids; }

std::int32_t ProjectionPropertyId(TProjectionPropertyIndex index) { return ids[std::size_t(index)]; }

// Copies the value of an edited row into the shared record of remembered values, without touching
// a projection. Rows it does not know, including the two body lists, are ignored.
void RememberProjectionValue(const TProperty& row)
{
    TProjectionMemory& m = RememberedProjectionValues();
    const double value = row.AsFloat();
    // Worked out for any row but used only for the angles that are remembered in degrees.
    const double degrees = value * ToDegrees;
    switch (IndexOfRow(row)) {
    case ppEllipsoidA: m.EllipsoidA = value; break;
    case ppEllipsoidB: m.EllipsoidB = value; break;
    case ppSphereRadius: m.SphereRadius = value; break;
    case ppCentralMeridian: m.CentralMeridian = degrees; break;
    case ppLeftMeridian: m.LeftMeridian = degrees; break;
    case ppRightMeridian: m.RightMeridian = degrees; break;
    case ppScaleFactor: m.ScaleFactor = value; break;
    case ppRotation: m.Rotation = degrees; break;
    case ppStandardParallel: m.StandardParallel = degrees; break;
    case ppSouthParallel: m.StandardParallel1 = degrees; break;
    case ppNorthParallel: m.StandardParallel2 = degrees; break;
    case ppK1: m.K1 = value; break;
    case ppK2: m.K2 = value; break;
    case ppFrontPoint: m.FrontPoint = value; break;
    case ppBackPoint: m.BackPoint = value; break;
    case ppPolarRadius: m.PolarRadius = value; break;
    case ppOffsetX: m.OffsetX = value; break;
    case ppOffsetY: m.OffsetY = value; break;
    // Matrix holds seven entries, P11, P12, P21, P22, P31, P32 and P33 in that order. The two
    // offsets are left out because they have fields of their own.
    case ppP11: m.Matrix[0] = value; break;
    case ppP12: m.Matrix[1] = value; break;
    case ppP21: m.Matrix[2] = value; break;
    case ppP22: m.Matrix[3] = value; break;
    case ppP31: m.Matrix[4] = value; break;
    case ppP32: m.Matrix[5] = value; break;
    case ppP33: m.Matrix[6] = value; break;
    // Kept as the row gives it, without conversion to degrees, in line with FillRotation.
    case ppRotateAngle: m.RotateAngle = value; break;
    case ppFurther1: m.Further1 = value; break;
    case ppFurther2: m.Further2 = value; break;
    case ppPoleLatitude: m.PoleLatitude = degrees; break;
    case ppPoleLongitude: m.PoleLongitude = degrees; break;
    case ppXmin: m.AreaXmin = value; break;
    case ppXmax: m.AreaXmax = value; break;
    case ppYmin: m.AreaYmin = value; break;
    case ppYmax: m.AreaYmax = value; break;
    case ppLinearInterpolation: m.LinearInterpolation = row.AsBoolean(); break;
    // The rows allow at most 1000 cells, which fits in 16 bits.
    case ppCellsX: m.CellsX = std::int16_t(row.AsInteger()); break;
    case ppCellsY: m.CellsY = std::int16_t(row.AsInteger()); break;
    default: break;
    }
}

// Common rows come first and the class's own rows after them. FillWorld adds the offset rows
// itself, so FillBase is called directly only for the other projections.
void FillProjectionProperties(TProjection& projection, TProperties& properties)
{
    if (auto* w = dynamic_cast<TWorldProjection*>(&projection))
        FillWorld(*w, properties);
    else
        FillBase(projection, properties);
    if (const TClassRows* own = ownRowsOf(projection))
        FillOwnRows(*own, projection, properties);
}

// Takes an edited row to the one handler responsible for it. An edit that no handler recognises
// changes nothing in the projection.
void ProjectionPropertyChanged(TProjection& projection, TProperty& row)
{
    // Own rows must be tried first: for TComboPerspectiveCylinderProjection an edit of ppK1
    // belongs in OwnK1, while WorldChanged would put it in K1.
    if (const TClassRows* own = ownRowsOf(projection); own && OwnRowChanged(*own, projection, row))
        return;
    // The affine projection has an entry in the table but no change function there, so its edits
    // arrive here and reach AffineChanged.
    if (auto* w = dynamic_cast<TWorldProjection*>(&projection))
        WorldChanged(*w, row);
    else if (auto* a = dynamic_cast<TCustomAffineProjection*>(&projection))
        AffineChanged(*a, row);
}

// Has to run before rows are filled. The identifiers are assigned before the services are
// registered, so nobody can reach the services while the identifiers are still 0.
void InitializeProjctnsGui()
{
    for (auto& id : ids)
        id = NewPropertyId();
    SetProjectionPropertyServices(&services);
}

void FinalizeProjctnsGui()
{
    // Clears the registration only while it is still ours, so services registered by someone else
    // in the meantime stay in place.
    if (ProjectionPropertyServices() == &services)
        SetProjectionPropertyServices(nullptr);
}
