// The projections' inspector rows: identifiers drawn at start-up, the rows each class shows with
// its values, and edits reaching the projection and the remembered values.
#include "PrjAzmth.h"
#include "PrjConic.h"
#include "PrjCylnd.h"
#include "ProjctnsGui.h"
#include "PrpTrees.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numbers>
#include <vector>

namespace {

// Creates projections, lets them describe themselves as a tree of inspector rows with
// FillProperties, and finds rows by their captions. Edits take two steps: a value is set on the
// row, then PropertyChanged carries it into the projection and, for some parameters, into the
// values remembered for the whole process. Those remembered values are shared state, so the
// fixture saves and restores them, and tests that loop over several edits also reset them between
// rounds. Angle rows work in radians while the projection parameters they edit are mostly in
// degrees, and this constant converts between the two.
constexpr double Deg = std::numbers::pi / 180;

// Restores the process-wide remembered values after each test.
class ProjctnsGuiTest : public ::testing::Test {
protected:
    // Runs even after a failed ASSERT has left the test body early, so a half-finished edit does
    // not reach the next test.
    void TearDown() override { RememberedProjectionValues() = saved_; }
    // One tree serves a whole test, so loops call Clear before they fill it for another
    // projection.
    TRootProperties rows_{nullptr};

private:
    // Copied while the fixture is constructed, which googletest does anew for each test before its
    // body runs, so it holds the values from before any edit.
    TProjectionMemory saved_ = RememberedProjectionValues();
};

// Lists one level in display order and does not descend into groups, so comparing the result
// checks order as well as presence.
QStringList Captions(const TProperties& props)
{
    QStringList out;
    for (int i = 0; i < props.Count(); ++i)
        out << props.Items(i)->Caption();
    return out;
}

// The row reached by following captions from the top level; fails the test when one is missing.
TProperty* Row(const TProperties& props, const QStringList& path)
{
    // Walks down one level per caption and takes the first match among siblings. An empty path
    // gives null without recording a failure.
    const TProperties* level = &props;
    TProperty* row = nullptr;
    for (const QString& caption : path) {
        row = nullptr;
        for (int i = 0; level && i < level->Count(); ++i)
            if (level->Items(i)->Caption() == caption) {
                row = level->Items(i);
                break;
            }
        if (!row) {
            ADD_FAILURE() << "no row " << caption.toStdString();
            return nullptr;
        }
        // This is null for a row without children. The loop condition tests for that, so a path
        // that goes on below a leaf reports a missing row instead of dereferencing null.
        level = row->ExistingProperties();
    }
    return row;
}

TEST(ProjctnsGuiIds, StartUpDrawsConsecutiveIdentifiersAfterTheFolderDialogsBlock)
{
    const auto& ids = ProjectionPropertyIds();
    // The folder dialogs took the first 158 identifiers (1000000001 on) before anyone else.
    EXPECT_GE(ids[0], 1000000001 + 158);
    // Starts at 1 because each identifier is compared with the one before it; a gap or a swap
    // anywhere in the block fails at its index.
    for (std::size_t i = 1; i < ids.size(); ++i)
        EXPECT_EQ(ids[i], ids[i - 1] + 1) << i;
}

TEST_F(ProjctnsGuiTest, EachClassShowsItsGroups)
{
    struct Case {
        TProjectionClassRef cls;
        QStringList top;
    } cases[] = {
        {ProjectionClassOf<TAffineProjection>(), {"Начало координат", "Матрица преобразования"}},
        {ProjectionClassOf<TRotateProjection>(), {"Начало координат", "Вращение"}},
        {ProjectionClassOf<TGaussKrugerProjection>(), {"Начало координат", "Референц-эллипсоид", "Параметры проекции"}},
        {ProjectionClassOf<TAzimuthalProjection>(),
         {"Начало координат", "Референц-эллипсоид", "Координаты нового полюса", "Параметры проекции"}},
        {ProjectionClassOf<TComboPerspectiveCylinderProjection>(),
         {"Начало координат", "Референц-сфера", "Параметры проекции", "Точки проецирования",
          "Управляющие коэффициенты"}},
        {ProjectionClassOf<TTrapezoidPseudocylinderProjection>(),
         {"Начало координат", "Референц-эллипсоид", "Параметры проекции", "Левый меридиан", "Правый меридиан"}},
        {ProjectionClassOf<TEquidistortion2ConformalConicProjection>(),
         {"Начало координат", "Референц-эллипсоид", "Параметры проекции", "Управляющий коэффициент"}},
        // The fixed variant hides its divisor.
        {ProjectionClassOf<TEquidistortion2RectConformalConicProjection>(),
         {"Начало координат", "Референц-эллипсоид", "Параметры проекции"}},
        {ProjectionClassOf<TPerspectiveConicProjection>(),
         {"Начало координат", "Референц-эллипсоид", "Параметры проекции", "Перспектива"}},
        {ProjectionClassOf<TConformalConicProjection>(),
         {"Начало координат", "Референц-эллипсоид", "Параметры проекции", "Коэффициент растяжения"}},
    };
    for (const Case& c : cases) {
        const auto p = c.cls->Create();
        // Without this the rows of the previous class would still stand in the tree and the
        // caption lists would not match.
        rows_.Clear();
        p->FillProperties(rows_);
        EXPECT_EQ(Captions(rows_), c.top) << c.cls->Name;
    }
}

TEST_F(ProjctnsGuiTest, WorldRowsShowTheParametersAngleRowsInRadians)
{
    TModifiedPolyconicProjection p;
    // Parallel 1 is the southern one and parallel 2 the northern one, so the northern row below
    // must show 60, not 40.
    p.StandardParallel1 = 40;
    p.StandardParallel2 = 60;
    p.CentralMeridian = 39;
    // Only the two axes are set, never an index: the combo has to arrive at entry 3 from their
    // values.
    p.EllipsoidA = ReferenceEllipsoids[3].A;
    p.EllipsoidB = ReferenceEllipsoids[3].B;
    p.FillProperties(rows_);

    auto* body = dynamic_cast<TPropertyIntCombo*>(Row(rows_, {"Референц-эллипсоид", "Тип"}));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->ItemIndex(), 3);
    EXPECT_EQ(body->Items.size(), 36);
    EXPECT_DOUBLE_EQ(Row(rows_, {"Референц-эллипсоид", "Большая полуось"})->AsFloat(), double(p.EllipsoidA));
    EXPECT_EQ(Captions(*Row(rows_, {"Параметры проекции"})->ExistingProperties()),
              (QStringList{"Северная параллель", "Южная параллель", "Осевой меридиан", "Коэффициент растяжения"}));
    auto* north = dynamic_cast<TPropertyAngle*>(Row(rows_, {"Параметры проекции", "Северная параллель"}));
    ASSERT_TRUE(north);
    // The parameter is 60 degrees and the row holds about 1.0472 radians.
    EXPECT_DOUBLE_EQ(north->Value(), 60 * Deg);
    EXPECT_EQ(north->AngleRange, ar90_90);
    auto* cm = dynamic_cast<TPropertyAngle*>(Row(rows_, {"Параметры проекции", "Осевой меридиан"}));
    ASSERT_TRUE(cm);
    EXPECT_DOUBLE_EQ(cm->Value(), 39 * Deg);
    EXPECT_EQ(cm->AngleOrigin, aoTopCW);
}

TEST_F(ProjctnsGuiTest, AffineMatrixRowsShareTheOffsetIdentifiers)
{
    TAffineProjection p;
    p.P12 = 0.25;
    p.OffsetX = 7;
    p.FillProperties(rows_);
    const TProperties& m = *Row(rows_, {"Матрица преобразования"})->ExistingProperties();
    EXPECT_EQ(Captions(m),
              (QStringList{"P[1,1]", "P[1,2]", "P[1,3]", "P[2,1]", "P[2,2]", "P[2,3]", "P[3,1]", "P[3,2]", "P[3,3]"}));
    // The nine entries run row by row, so index 1 is P[1,2] and index 2 is P[1,3], which shows the
    // horizontal offset.
    EXPECT_DOUBLE_EQ(m.Items(1)->AsFloat(), 0.25);
    EXPECT_DOUBLE_EQ(m.Items(2)->AsFloat(), 7);
    // The same parameter appears in two groups, and equal Ids mark both rows as standing for it.
    EXPECT_EQ(m.Items(2)->Ids, Row(rows_, {"Начало координат", "Смещение по горизонтали"})->Ids);
}

// Sets the row alone; the caller must still pass it to PropertyChanged. The value is in the row's
// own unit: radians for an angle, an item index for a combo, and a whole number for an integer
// row, where a fraction is cut off.
void SetRow(TProperty* row, double value)
{
    if (auto* d = dynamic_cast<TPropertyDouble*>(row))
        d->SetValue(value);
    else if (auto* a = dynamic_cast<TPropertyAngle*>(row))
        a->SetValue(value);
    else if (auto* c = dynamic_cast<TPropertyIntCombo*>(row))
        c->SetItemIndex(int(value));
    else if (auto* i = dynamic_cast<TPropertyInteger*>(row))
        i->SetValue(int(value));
    else
        ADD_FAILURE() << "unexpected row class";
}

TEST_F(ProjctnsGuiTest, EditsReachTheProjectionAndTheRememberedValues)
{
    // A reference to the live values, not a copy: the lambdas in the table read through it after
    // the edit, and assigning to it resets the process-wide state.
    auto& m = RememberedProjectionValues();
    struct Case {
        const char* what;
        TProjectionClassRef cls;
        QStringList path;
        double value;
        std::function<double(TProjection&)> field;
        double expected;
        // Called after the edit, so it must read the live values and not capture a number while
        // the table is built.
        std::function<double()> remembered; // null: the edit is not remembered
        double rememberedValue;
    } cases[] = {
        {"central meridian",
         ProjectionClassOf<TGaussKrugerProjection>(),
         {"Параметры проекции", "Осевой меридиан"},
         30 * Deg,
         [](TProjection& p) { return static_cast<TWorldProjection&>(p).CentralMeridian; },
         30,
         [&] { return m.CentralMeridian; },
         30},
        {"south parallel",
         ProjectionClassOf<TTrapezoidPseudocylinderProjection>(),
         {"Параметры проекции", "Южная параллель"},
         -20 * Deg,
         [](TProjection& p) { return static_cast<TWorldProjection&>(p).StandardParallel1; },
         -20,
         [&] { return m.StandardParallel1; },
         -20},
        {"offset",
         ProjectionClassOf<TGaussKrugerProjection>(),
         {"Начало координат", "Смещение по горизонтали"},
         500000,
         [](TProjection& p) { return p.OffsetX; },
         500000,
         [&] { return m.OffsetX; },
         500000},
        {"sphere choice",
         ProjectionClassOf<TComboPerspectiveCylinderProjection>(),
         {"Референц-сфера", "Тип"},
         1,
         [](TProjection& p) { return double(static_cast<TWorldProjection&>(p).SphereRadius); },
         6371000,
         [&] { return m.SphereRadius; },
         6371000},
        {"left meridian",
         ProjectionClassOf<TTrapezoidPseudocylinderProjection>(),
         {"Левый меридиан"},
         -30 * Deg,
         [](TProjection& p) { return static_cast<TTrapezoidPseudocylinderProjection&>(p).Meridian1; },
         -30,
         [&] { return m.LeftMeridian; },
         -30},
        {"front point",
         ProjectionClassOf<TComboPerspectiveCylinderProjection>(),
         {"Точки проецирования", "Передняя точка"},
         123,
         [](TProjection& p) { return static_cast<TComboPerspectiveCylinderProjection&>(p).C; },
         123,
         nullptr,
         0},
        {"own K(2)",
         ProjectionClassOf<TComboPerspectiveCylinderProjection>(),
         {"Управляющие коэффициенты", "K(2)"},
         5,
         [](TProjection& p) { return static_cast<TComboPerspectiveCylinderProjection&>(p).OwnK2; },
         5,
         nullptr,
         0},
        {"divisor",
         ProjectionClassOf<TEquidistortion2ConformalConicProjection>(),
         {"Управляющий коэффициент", "K"},
         6,
         [](TProjection& p) { return static_cast<TEquidistortion2ConformalConicProjection&>(p).K; },
         6,
         nullptr,
         0},
        {"distance",
         ProjectionClassOf<TPerspectiveConicProjection>(),
         {"Перспектива", "Расстояние до точки проектирования"},
         2e7,
         [](TProjection& p) { return static_cast<TPerspectiveConicProjection&>(p).Distance; },
         2e7,
         nullptr,
         0},
        {"matrix entry",
         ProjectionClassOf<TAffineProjection>(),
         {"Матрица преобразования", "P[2,1]"},
         0.5,
         [](TProjection& p) { return static_cast<TAffineProjection&>(p).P21; },
         0.5,
         [&] { return m.Matrix[2]; },
         0.5},
        {"rotation angle",
         ProjectionClassOf<TRotateProjection>(),
         {"Вращение", "Угол поворота"},
         0.3,
         [](TProjection& p) { return static_cast<TRotateProjection&>(p).P21; },
         std::sin(0.3),
         [&] { return m.RotateAngle; },
         0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy by value, used both to show that nothing was remembered and to undo the edit at
        // the end of the round.
        const TProjectionMemory before = m;
        const auto p = c.cls->Create();
        rows_.Clear();
        p->FillProperties(rows_);
        TProperty* row = Row(rows_, c.path);
        ASSERT_TRUE(row);
        SetRow(row, c.value);
        // Setting the row does not by itself stand for an edit here; this call hands the changed
        // row to the projection, which stores the value.
        p->PropertyChanged(*row);
        // The stored value can differ from the one typed in. A longitude of 30 * Deg is stored as
        // 30, and a rotation of 0.3 radians shows in P21 as sin(0.3), about 0.2955, while the
        // remembered value is the angle itself.
        EXPECT_NEAR(c.field(*p), c.expected, 1e-9);
        if (c.remembered)
            EXPECT_NEAR(c.remembered(), c.rememberedValue, 1e-9);
        else {
            // These are the remembered values an edit could wrongly land in: the front point set
            // to 123 must not reach FrontPoint, nor the class's own K(2) set to 5 reach K2.
            EXPECT_EQ(m.K2, before.K2);
            EXPECT_EQ(m.FrontPoint, before.FrontPoint);
            EXPECT_EQ(m.K1, before.K1);
        }
        // Writes through the reference, so the next case starts from the same remembered values as
        // this one.
        m = before;
    }
}

// The value rows under a level, depth first; groups, labels and buttons are not value rows.
void CollectValueRows(const TProperties& props, std::vector<TProperty*>& out)
{
    // A row is added before its children and siblings keep their order, so two trees filled from
    // equal projections give lists that match index by index.
    for (int i = 0; i < props.Count(); ++i) {
        TProperty* row = props.Items(i);
        if (dynamic_cast<TPropertyDouble*>(row) || dynamic_cast<TPropertyAngle*>(row)
            || dynamic_cast<TPropertyIntCombo*>(row) || dynamic_cast<TPropertyInteger*>(row)
            || dynamic_cast<TPropertyBoolean*>(row))
            out.push_back(row);
        // Tested apart from the row's class, so the rows below a value row are collected too.
        if (row->ExistingProperties())
            CollectValueRows(*row->ExistingProperties(), out);
    }
}

// A value different from the row's present one and inside its range.
void ChangeRow(TProperty* row)
{
    // A combo steps to the next item and wraps round: with 36 items index 35 goes to 0, and an
    // unset index of -1 also goes to 0. An angle is halved before 0.1 is added, which keeps it in
    // range: pi/2 becomes about 0.885. A plain number is doubled plus one, so that 0 also changes,
    // to 1.
    if (auto* b = dynamic_cast<TPropertyBoolean*>(row))
        b->SetChecked(!b->Checked());
    else if (auto* c = dynamic_cast<TPropertyIntCombo*>(row))
        c->SetItemIndex((std::max(c->ItemIndex(), -1) + 1) % int(c->Items.size()));
    else if (auto* a = dynamic_cast<TPropertyAngle*>(row))
        a->SetValue(a->Value() / 2 + 0.1);
    else if (auto* n = dynamic_cast<TPropertyInteger*>(row))
        n->SetValue(n->AsInteger() + 1);
    else
        SetRow(row, row->AsFloat() * 2 + 1);
}

// Gives a new projection in the same starting state on every call while the remembered values are
// unchanged, so two calls can serve as the edited object and its untouched counterpart.
std::unique_ptr<TProjection> Fresh(TProjectionClassRef cls)
{
    auto p = cls->Create();
    // A small anamorphous grid keeps its vector rows few.
    if (auto* a = dynamic_cast<TAnamorphousProjection*>(p.get())) {
        a->SetCountX(2);
        a->SetCountY(1);
    }
    return p;
}

// Each row every class shows takes its edit: the stored parameters change. A row described for
// the inspector but missing from the edits would leave them as they were.
TEST_F(ProjctnsGuiTest, EveryShownRowOfEveryClassTakesItsEdit)
{
    int edited = 0;
    for (auto cls : ProjectionClasses()) {
        SCOPED_TRACE(cls->Name);
        rows_.Clear();
        // The projection is a temporary that is gone after this statement. From these rows the
        // test later uses just their number; edits go to rows filled from a projection that is
        // still alive.
        Fresh(cls)->FillProperties(rows_);
        std::vector<TProperty*> shown;
        CollectValueRows(rows_, shown);
        ASSERT_FALSE(shown.empty());
        for (std::size_t k = 0; k < shown.size(); ++k) {
            // The untouched counterpart. It is made before the edit, so a difference from p can
            // come only from the edited row.
            const auto before = Fresh(cls);
            const auto p = Fresh(cls);
            // Declared after p, so the rows are destroyed before the projection that filled them.
            TRootProperties rows{nullptr};
            p->FillProperties(rows);
            std::vector<TProperty*> mine;
            CollectValueRows(rows, mine);
            // The index k picks the same row in both lists only if they have the same length, so a
            // mismatch ends the test before mine[k] is read.
            ASSERT_EQ(mine.size(), shown.size());
            TProperty* row = mine[k];
            // Read-only rows take no edits; they are left out of the count as well.
            if (row->ReadOnly())
                continue;
            ChangeRow(row);
            p->PropertyChanged(*row);
            EXPECT_FALSE(SameProjection(before.get(), p.get())) << row->Caption().toStdString();
            ++edited;
            // Puts the remembered values back to their defaults, so one row's edit cannot
            // influence the projections created for the next.
            RememberedProjectionValues() = TProjectionMemory{};
        }
    }
    // Guards against an empty success: if many rows went missing or became read-only, the loop
    // would pass with little checked.
    EXPECT_GT(edited, 400);
}

TEST_F(ProjctnsGuiTest, EllipsoidChoiceCopiesTheTableEntryAndIgnoresBadIndexes)
{
    TGaussKrugerProjection p;
    p.FillProperties(rows_);
    auto* body = dynamic_cast<TPropertyIntCombo*>(Row(rows_, {"Референц-эллипсоид", "Тип"}));
    ASSERT_TRUE(body);
    // Sets the choice as the inspector would; the axes change only when PropertyChanged receives
    // the row.
    body->SetItemIndex(5);
    p.PropertyChanged(*body);
    EXPECT_EQ(p.EllipsoidA, ReferenceEllipsoids[5].A);
    EXPECT_EQ(p.EllipsoidB, ReferenceEllipsoids[5].B);
    EXPECT_EQ(RememberedProjectionValues().EllipsoidB, double(ReferenceEllipsoids[5].B));
    // An index of -1 means no item is chosen and points at no table entry, so the axes from entry
    // 5 must stay.
    body->SetItemIndex(-1);
    p.PropertyChanged(*body);
    EXPECT_EQ(p.EllipsoidA, ReferenceEllipsoids[5].A);
}

TEST_F(ProjctnsGuiTest, AffineEditRecomputesTheInverse)
{
    TAffineProjection p;
    p.FillProperties(rows_);
    TProperty* row = Row(rows_, {"Матрица преобразования", "P[1,1]"});
    ASSERT_TRUE(row);
    SetRow(row, 2);
    // Changing P[1,1] has to refresh the stored inverse too, since ProjectPoint goes through the
    // inverse and UnprojectPoint through the matrix itself.
    p.PropertyChanged(*row);
    // Inverse applies M, Forward its inverse: doubling x on the way back halves it on the way out.
    EXPECT_DOUBLE_EQ(ProjectPoint(&p, {10, 4}).X, 5);
    EXPECT_DOUBLE_EQ(UnprojectPoint(&p, {10, 4}).X, 20);
}

TEST_F(ProjctnsGuiTest, AnamorphousGridRowsEditTheirVectorAndCounts)
{
    TAnamorphousProjection p;
    p.SetCountX(2);
    p.SetCountY(1);
    p.FillProperties(rows_);
    const TProperties& vectors = *Row(rows_, {"Векторы анаморфизма"})->ExistingProperties();
    // One cell in Y has two edges, so there are two rows of vectors, at -90 and 90 degrees: always
    // one row more than the cell count.
    EXPECT_EQ(Captions(vectors), (QStringList{"Строка векторов 0 (Y = -90)", "Строка векторов 1 (Y = 90)"}));
    // The group offers one action while the projection can be edited; the read-only test below
    // expects none.
    EXPECT_EQ(Row(rows_, {"Векторы анаморфизма"})->ActionCount(), 1);
    // Column first, then row: Y[2,1] stands in the group of row 1 and matches GetVector(2, 1).
    TProperty* y = Row(rows_, {"Векторы анаморфизма", "Строка векторов 1 (Y = 90)", "Y[2,1]"});
    ASSERT_TRUE(y);
    SetRow(y, 3.5);
    p.PropertyChanged(*y);
    EXPECT_EQ(p.GetVector(2, 1).Y, 3.5);
    // The other component and the neighbouring vector must stay at zero, which would show a mix-up
    // of X with Y or of one node with the next.
    EXPECT_EQ(p.GetVector(2, 1).X, 0);
    EXPECT_EQ(p.GetVector(1, 1).Y, 0);

    // Taken after the vector edit, so the comparison at the end covers the change of the cell
    // count alone.
    const TProjectionMemory before = RememberedProjectionValues();
    TProperty* cells = Row(rows_, {"Число ячеек анаморфизма", "По координате X"});
    ASSERT_TRUE(cells);
    SetRow(cells, 5);
    p.PropertyChanged(*cells);
    EXPECT_EQ(p.GetCountX(), 5);
    // Going from 2 to 5 cells in X must keep the vectors already set under their own column and
    // row, not shift them or clear the grid.
    EXPECT_EQ(p.GetVector(2, 1).Y, 3.5);
    // The new count belongs to this projection and is not kept as a remembered value.
    EXPECT_EQ(RememberedProjectionValues().CellsX, before.CellsX);
}

TEST_F(ProjctnsGuiTest, ReadOnlyAnamorphousRowsCannotBeEditedNorCalculated)
{
    TAnamorphousProjection p;
    p.SetCountX(1);
    p.SetCountY(1);
    // Set before the rows are filled, so that they are described for a projection that is already
    // read-only.
    p.ReadOnly = true;
    p.FillProperties(rows_);
    EXPECT_EQ(Row(rows_, {"Векторы анаморфизма"})->ActionCount(), 0);
    // Takes one row from each of three groups: the area's bounds, the cell counts and the vectors.
    // With one cell each way, X[1,0] is the last column of the first row.
    for (const QStringList& path :
         {QStringList{"Область анаморфирования", "Xmin"}, QStringList{"Число ячеек анаморфизма", "По координате Y"},
          QStringList{"Векторы анаморфизма", "Строка векторов 0 (Y = -90)", "X[1,0]"}})
        EXPECT_TRUE(Row(rows_, path)->ReadOnly()) << path.join('/').toStdString();
}

} // namespace
