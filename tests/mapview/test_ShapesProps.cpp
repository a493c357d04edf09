// The property pages of polylines and polygons: the rows of a page, row edits taken back into the
// shape with undo, the row menus and what their verbs do on a live view, and input the editors
// must refuse.
#include "Contains.h"
#include "PrpTrees.h"
#include "ShapePageServices.h"
#include "Shapes.h"
#include "ShapesGui.h"
#include "ShapesProps.h"

#include "../mapmodel/FigureTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

// A page view that may stand for a live map view.
class FakeView : public IShapePageView {
public:
    // The page services drop this view before its members go, so they keep no pointer to a
    // destroyed view.
    ~FakeView() override { ForgetShapePageView(this); }
    TCoordinateTransformator* GetLayerTransformator() override { return nullptr; }
    void FlashAdjustPoints(TFigure&, int, int) override {}
    TCustomContainer* GetContainer() override { return container; }
    // Null stands for a page view without a live map view; the fixture further down sets it to a
    // real container.
    TCustomContainer* container = nullptr;
};

// A square of side 10 with four points and a right triangle with legs of 5 and three points. The
// square can lose a point and still be a ring while the triangle cannot, and the delete tests rely
// on that difference.
TModelPointDynMatrix twoParts() { return {{{0, 0}, {0, 10}, {10, 10}, {10, 0}}, {{20, 0}, {20, 5}, {25, 0}}}; }

TRootProperties& filled(TRootProperties& root, TShapeFigure& shape, IShapePageView* view)
{
    // Units and axis names are set before the page is filled because they become part of the
    // captions, as in "Точка №1: X;Y, м".
    root.LengthUnit = QStringLiteral("м");
    root.AreaUnit = QStringLiteral("кв.м");
    root.CoordinateUnit = QStringLiteral("м");
    root.XAxisName = QStringLiteral("X");
    root.YAxisName = QStringLiteral("Y");
    shape.FillProperties(view, root, 0);
    return root;
}

TProperty* findRow(const TProperties& rows, std::int32_t kind, int part, int point)
{
    // Searches depth first, testing a row before its children, and returns the first match or
    // null. Part and point default to 0 in rowOf, so a row without such a meaning is found with
    // zeros in those ids.
    for (int i = 0; i < rows.Count(); ++i) {
        TProperty* row = rows.Items(i);
        if (row->Ids[0] == kind && row->Ids[1] == part && row->Ids[2] == point)
            return row;
        // ExistingProperties gives null for a row without a child list, so the search only
        // descends where children are present.
        if (TProperties* children = row->ExistingProperties())
            if (TProperty* found = findRow(*children, kind, part, point))
                return found;
    }
    return nullptr;
}

// The row of a kind with that part and point anywhere below rows; fails the test when missing.
TProperty& rowOf(const TProperties& rows, std::int32_t kind, int part = 0, int point = 0)
{
    if (TProperty* row = findRow(rows, kind, part, point))
        return *row;
    ADD_FAILURE() << "no row " << kind << "/" << part << "/" << point;
    throw std::out_of_range("row missing");
}

QStringList captions(const TProperties& rows)
{
    QStringList out;
    for (int i = 0; i < rows.Count(); ++i)
        out << rows.Items(i)->Caption();
    return out;
}

TPropertyMenu* menuOf(const TProperty& row)
{
    // A row with two menus gives null here just like a row with none. That lets the refill test
    // notice a menu added twice: its list of verbs would come out empty.
    return row.ActionCount() == 1 ? dynamic_cast<TPropertyMenu*>(row.Action(0)) : nullptr;
}

// The verbs of a row's menu as "caption" or "caption (off)"; empty without a menu.
QStringList verbs(const TProperty& row)
{
    QStringList out;
    if (TPropertyMenu* menu = menuOf(row))
        for (int i = 0; i < menu->VerbCount(); ++i)
            out << menu->Verbs(i)->Caption + (menu->Verbs(i)->Enabled ? QString() : QStringLiteral(" (off)"));
    return out;
}

// Runs the verb of that caption as the property tree does.
void run(TProperty& row, const QString& caption)
{
    TPropertyMenu* menu = menuOf(row);
    // A failed ASSERT leaves only this helper, not the calling test, so the failure is recorded
    // and the test goes on to its own checks.
    ASSERT_NE(menu, nullptr);
    for (int i = 0; i < menu->VerbCount(); ++i)
        if (menu->Verbs(i)->Caption == caption) {
            auto* verb = dynamic_cast<TPropertyVerbProc*>(menu->Verbs(i));
            // The procedure is called directly, so an exception it throws passes through to the
            // caller. The tests of cancelled input depend on that to see EAbort.
            verb->Proc(&row, verb);
            return;
        }
    FAIL() << "no verb " << caption.toStdString();
}

// Kept at file level because the tracking hook is given a plain function, which cannot capture a
// local variable. A test has to clear it before use.
std::vector<bool> trackingTold;
void recordTracking(bool active) { trackingTold.push_back(active); }

int undoSteps(TUndoList& undo)
{
    int n = 0;
    // Counting the steps also undoes them, so the shape is back at its earliest recorded state
    // afterwards. The bound of 100 ends the loop if the list never runs empty.
    for (; TUndoList::CanUndo(&undo) && n < 100; ++n)
        TUndoList::Undo(&undo);
    return n;
}

} // namespace

TEST(ShapesProps, PolygonPageShowsMeasuresPartsAndEveryPoint)
{
    FigureTestOwner owner;
    TShapePolygon polygon(&owner);
    polygon.SetParts(twoParts());
    TRootProperties root(nullptr);
    filled(root, polygon, nullptr);

    ASSERT_EQ(captions(root), QStringList{"Геометрия"});
    TProperty& geometry = *root.Items(0);
    EXPECT_EQ(geometry.Ids, (TPropertyIds{IdShapeGeometry(), 0, 0, 0}));
    EXPECT_EQ(captions(*geometry.Properties()), (QStringList{"Информация", "Контуры"}));
    TProperties& info = *rowOf(root, IdShapeInformation()).Properties();
    // The square gives 4 * 10 = 40; the triangle gives 5 + 5 for its legs and hypot(5, 5), about
    // 7.07, for the slanted side. The closing side of each ring counts although its first point is
    // not stored twice. The page's own formatting is used, so the test does not depend on the
    // number of decimals.
    const QString perimeter = info.LengthToText(40 + 5 + 5 + std::hypot(5.0, 5.0));
    // 10 * 10 = 100 for the square and 5 * 5 / 2 = 12.5 for the triangle; the areas of separate
    // parts add up.
    const QString area = info.AreaToText(100 + 12.5);
    EXPECT_EQ(captions(info), (QStringList{"Периметр = " + perimeter + " м", "Площадь = " + area + " кв.м"}));

    TProperty& parts = rowOf(root, IdShapeParts());
    EXPECT_EQ(parts.ImageIndex(), 3244);
    EXPECT_EQ(captions(*parts.Properties()), (QStringList{"Число контуров", "Контур №1", "Контур №2"}));
    EXPECT_EQ(rowOf(root, IdShapePartCount()).AsInteger(), 2);
    // Only the first part starts unfolded, which keeps the page of a shape with many parts short.
    EXPECT_FALSE(rowOf(root, IdShapePart(), 0).Collapsed());
    EXPECT_TRUE(rowOf(root, IdShapePart(), 1).Collapsed());

    TProperties& second = *rowOf(root, IdShapePart(), 1).Properties();
    EXPECT_EQ(captions(second),
              (QStringList{"Число точек", "Точка №1: X;Y, м", "Точка №2: X;Y, м", "Точка №3: X;Y, м"}));
    EXPECT_EQ(rowOf(root, IdShapePointCount(), 1).AsInteger(), 3);
    // Ids count from 0 and captions from 1, so part 1, point 2 is the row "Точка №3" under "Контур
    // №2".
    auto& point = static_cast<TPropertyPoint&>(rowOf(root, IdShapePoint(), 1, 2));
    EXPECT_EQ(point.Point(), (TModelPoint{25, 0}));
    EXPECT_EQ(point.Color(), PropertyPointColor);
    // Tags count two per point over all parts: the first part holds four points.
    EXPECT_EQ(point.Tag, 2 * (4 + 2));

    // Without a view only the delete verbs are offered, enabled where something may go.
    EXPECT_EQ(verbs(parts), QStringList{});
    EXPECT_EQ(verbs(rowOf(root, IdShapePart(), 0)), QStringList{"Удалить контур"});
    // The square has four points and may lose one; the triangle on the next line has just the
    // three a ring needs, so its verb is off.
    EXPECT_EQ(verbs(rowOf(root, IdShapePoint(), 0, 1)), QStringList{"Удалить узел"});
    EXPECT_EQ(verbs(rowOf(root, IdShapePoint(), 1, 1)), QStringList{"Удалить узел (off)"});

    // Filling again over the page adds no rows and no menus.
    filled(root, polygon, nullptr);
    // Uses the reference taken before the second filling, so the rows must have been kept and
    // updated in place: still one count row and three points.
    EXPECT_EQ(captions(second).size(), 4);
    EXPECT_EQ(verbs(rowOf(root, IdShapePart(), 1)), QStringList{"Удалить контур"});
}

TEST(ShapesProps, PolylinePageShowsTheTotalLengthAndNoArea)
{
    FigureTestOwner owner;
    TShapePolyline line(&owner);
    // A 3-4-5 segment, so the total length is 5. Were the line closed like a ring, the way back
    // would make it 10.
    line.SetParts({{{0, 0}, {3, 4}}});
    TRootProperties root(nullptr);
    filled(root, line, nullptr);
    TProperties& info = *rowOf(root, IdShapeInformation()).Properties();
    EXPECT_EQ(captions(info), QStringList{"Общая длина = " + info.LengthToText(5) + " м"});
    EXPECT_EQ(rowOf(root, IdShapeParts()).ImageIndex(), 3243);
    // A shape keeps at least one part and a line at least two points, so neither delete verb is
    // enabled here.
    EXPECT_EQ(verbs(rowOf(root, IdShapePart(), 0)), QStringList{"Удалить контур (off)"});
    EXPECT_EQ(verbs(rowOf(root, IdShapePoint(), 0, 0)), QStringList{"Удалить узел (off)"});
    // A page with a flag other than 0 stays empty.
    TRootProperties other(nullptr);
    line.FillProperties(nullptr, other, 1);
    EXPECT_EQ(other.Count(), 0);
}

TEST(ShapesProps, EditedRowsReachTheShapeWithUndo)
{
    FigureTestOwner owner;
    TShapePolygon polygon(&owner);
    polygon.SetParts(twoParts());
    // Starts from an empty undo list, so that the undo calls below concern only the edits made
    // through rows.
    TUndoList::Clear(&owner.undo);
    TRootProperties root(nullptr);
    filled(root, polygon, nullptr);

    // The edited point is (20, 5). With X undetermined the row (7, 9) gives (20, 9), and with Y
    // undetermined the row (6, 9) gives (6, 5): only a determined coordinate replaces the shape's
    // value.
    struct Case {
        const char* name;
        TModelPoint row;
        bool noneX, noneY;
        TModelPoint expected;
    } cases[] = {
        {"both", {7, 8}, false, false, {7, 8}},
        {"x undetermined", {7, 9}, true, false, {20, 9}},
        {"y undetermined", {6, 9}, false, true, {6, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& row = static_cast<TPropertyPoint&>(rowOf(root, IdShapePoint(), 1, 1));
        row.SetPoint(c.row);
        // Both flags are written in each case, since the same row is used again and a flag left
        // from the case before would change the result.
        row.SetNoneX(c.noneX);
        row.SetNoneY(c.noneY);
        polygon.ApplyProperty(row);
        EXPECT_EQ(polygon.GetPoint(1, 1), c.expected);
        TUndoList::Undo(&owner.undo);
        EXPECT_EQ(polygon.GetPoint(1, 1), (TModelPoint{20, 5}));
    }

    // Counts: parts from 2 to 4 and back to 1; a part's points grow with (0, 0).
    auto& partCount = static_cast<TPropertyInteger&>(rowOf(root, IdShapePartCount()));
    partCount.SetValue(4);
    polygon.ApplyProperty(partCount);
    EXPECT_EQ(polygon.GetPartCount(), 4);
    // Lowering the count removes parts from the end, so of the four only the original square
    // remains.
    partCount.SetValue(1);
    polygon.ApplyProperty(partCount);
    EXPECT_EQ(polygon.Parts(), (TModelPointDynMatrix{twoParts()[0]}));
    TUndoList::Undo(&owner.undo);
    TUndoList::Undo(&owner.undo);
    TUndoList::Undo(&owner.undo);
    EXPECT_EQ(polygon.Parts(), twoParts());

    auto& pointCount = static_cast<TPropertyInteger&>(rowOf(root, IdShapePointCount(), 1));
    // The triangle has three points, so two are added; the check of the last one shows that they
    // start at the origin.
    pointCount.SetValue(5);
    polygon.ApplyProperty(pointCount);
    EXPECT_EQ(polygon.GetPartPoints(1).back(), (TModelPoint{0, 0}));
    EXPECT_EQ(polygon.GetPartPointCount(1), 5);
    // A row asking for fewer points than a ring needs is held at three.
    pointCount.SetValue(1);
    polygon.ApplyProperty(pointCount);
    EXPECT_EQ(polygon.GetPartPointCount(1), 3);
}

TEST(ShapesProps, MeasureRowsFollowAnEditedRow)
{
    FigureTestOwner owner;
    TShapePolygon polygon(&owner);
    polygon.SetParts({{{0, 0}, {0, 10}, {10, 10}, {10, 0}}});
    TRootProperties root(nullptr);
    filled(root, polygon, nullptr);
    auto& row = static_cast<TPropertyPoint&>(rowOf(root, IdShapePoint(), 0, 2));
    // Moves the corner (10, 10) to (20, 10), turning the square into a trapezoid with sides 10,
    // 20, hypot(10, 10) and 10. Its area is (10 + 20) / 2 * 10 = 150.
    row.SetPoint({20, 10});
    polygon.ApplyProperty(row);
    // The page is not filled again before this: applying the row must itself bring the perimeter
    // and area captions up to date.
    TProperties& info = *rowOf(root, IdShapeInformation()).Properties();
    EXPECT_EQ(captions(info), (QStringList{"Периметр = " + info.LengthToText(40 + std::hypot(10.0, 10.0)) + " м",
                                           "Площадь = " + info.AreaToText(150) + " кв.м"}));
}

TEST(ShapesProps, NewPartsAreAddedOneAfterTheOtherBesideTheExtent)
{
    FigureTestOwner owner;
    TShapePolyline line(&owner);
    line.SetParts({{{0, 0}, {10, 10}}, {{0, 5}, {5, 5}}});
    // A second line with the same start receives its parts through AddPart directly and supplies
    // the expected result. Raising the count from 2 to 4 must match two such calls in a row, so
    // the second new part has to take the first into account.
    TShapePolyline reference(&owner);
    reference.SetParts(line.Parts());
    reference.AddPart(10.0);
    reference.AddPart(10.0);
    TRootProperties root(nullptr);
    filled(root, line, nullptr);
    auto& partCount = static_cast<TPropertyInteger&>(rowOf(root, IdShapePartCount()));
    partCount.SetValue(4);
    line.ApplyProperty(partCount);
    EXPECT_EQ(line.Parts(), reference.Parts());
}

TEST(ShapesProps, DeleteVerbsRemoveOnePartOrPointAsOneUndoStep)
{
    FigureTestOwner owner;
    TShapePolygon polygon(&owner);
    polygon.SetParts(twoParts());
    TUndoList::Clear(&owner.undo);
    TRootProperties root(nullptr);
    filled(root, polygon, nullptr);

    run(rowOf(root, IdShapePart(), 0), QStringLiteral("Удалить контур"));
    // Looked at before undoSteps is called, since that helper puts the deleted part back.
    EXPECT_EQ(polygon.Parts(), (TModelPointDynMatrix{twoParts()[1]}));
    EXPECT_EQ(undoSteps(owner.undo), 1);
    EXPECT_EQ(polygon.Parts(), twoParts());

    // The row is looked up again instead of kept from before, because deleting and restoring a
    // part changes the page beneath it.
    run(rowOf(root, IdShapePoint(), 0, 1), QStringLiteral("Удалить узел"));
    // Removing (0, 10) from the square leaves three points, the fewest a ring may have, with their
    // order unchanged.
    EXPECT_EQ(polygon.GetPartPoints(0), (TModelPointDynArray{{0, 0}, {10, 10}, {10, 0}}));
    EXPECT_EQ(undoSteps(owner.undo), 1);
    EXPECT_EQ(polygon.Parts(), twoParts());
}

TEST(ShapesProps, APageThatOutlivesItsShapeActsOnNothing)
{
    FigureTestOwner owner;
    // Held by a pointer so that the shape can be destroyed while the page filled from it, and its
    // owner with the undo list, live on.
    auto polygon = std::make_unique<TShapePolygon>(&owner);
    polygon->SetParts(twoParts());
    TRootProperties root(nullptr);
    filled(root, *polygon, nullptr);
    polygon.reset();
    // Cleared only after the shape is gone, so a step found at the end could come only from the
    // two verbs. They are still in the page's menus and must notice that their shape no longer
    // exists.
    TUndoList::Clear(&owner.undo);
    run(rowOf(root, IdShapePart(), 0), QStringLiteral("Удалить контур"));
    run(rowOf(root, IdShapePoint(), 0, 1), QStringLiteral("Удалить узел"));
    EXPECT_FALSE(TUndoList::CanUndo(&owner.undo));
}

TEST(ShapesProps, TheEditorRefusesNonNumericCoordinateText)
{
    FigureTestOwner owner;
    TShapePolygon polygon(&owner);
    polygon.SetParts(twoParts());
    TUndoList::Clear(&owner.undo);
    TRootProperties root(nullptr);
    filled(root, polygon, nullptr);
    auto& row = static_cast<TPropertyPoint&>(rowOf(root, IdShapePoint(), 1, 1));
    QWidget parent;
    parent.resize(300, 40);
    row.ShowEditor(&parent, QRect(0, 0, 300, 20), true);
    // The keys below are sent to this editor, so the test has to stop if it was not created.
    ASSERT_NE(row.XEditor(), nullptr);
    // The texts are typed one after another without clearing the editor between them, so later
    // rounds may also meet what an earlier one left. The middle text contains the separator that
    // stands between X and Y in the caption.
    for (const char* text : {"abc", "x;y", "--"}) {
        SCOPED_TRACE(text);
        QTest::keyClicks(row.XEditor(), QString::fromLatin1(text));
        QTest::keyClick(row.XEditor(), Qt::Key_Return);
        // Applied in spite of the refusal: the row must still hold the old coordinates, so
        // applying it neither moves the point nor records an undo step.
        polygon.ApplyProperty(row);
        EXPECT_EQ(polygon.GetPoint(1, 1), (TModelPoint{20, 5}));
    }
    EXPECT_FALSE(TUndoList::CanUndo(&owner.undo));
    // The editor is closed while its parent widget still exists; the parent is declared after the
    // page and is therefore destroyed before it.
    row.HideEditor();
}

// The verbs that work on a live view: point input driven by posted mouse and key events.
class ShapesPropsViewTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // Removes the waiting time of flashes, so the highlight verbs return at once. The setting
        // is static and applies to other containers too, so TearDown sets it back to 1.
        TCustomContainer::SetFlashWaitScale(0);
        view_ = std::make_unique<TCustomContainer>();
        view_->SetScrollBars(ssNone);
        view_->resize(200, 150);
        // With a view 150 pixels high this puts model (0, 0) at the lower left corner, so model()
        // can work out expected points without asking the view.
        view_->SetViewOrigin({0, 150});
        view_->show();
        Refresher().RunUntilDone();
        // Must come before the page is filled: the interactive verbs are offered only when the
        // page view has a live container.
        page_.container = view_.get();
        polygon_ = std::make_unique<TShapePolygon>(&owner_);
        polygon_->SetParts(twoParts());
        TUndoList::Clear(&owner_.undo);
        filled(root_, *polygon_, &page_);
        // A forgotten input must not hang the test.
        guard_ = std::make_unique<QTimer>();
        guard_->setSingleShot(true);
        // Esc is the ordinary way to cancel an input, so a test left waiting ends after 60 seconds
        // with EAbort instead of blocking the whole run.
        QObject::connect(guard_.get(), &QTimer::timeout, [this] { key(Qt::Key_Escape); });
        guard_->start(60000);
    }
    void TearDown() override
    {
        // The timer goes first, because its handler posts to the view. The polygon follows while
        // the view still exists, and the view goes last.
        guard_.reset();
        polygon_.reset();
        view_.reset();
        // Null stands for every receiver, so input that a test queued but did not use cannot reach
        // the next one.
        QCoreApplication::removePostedEvents(nullptr);
        TCustomContainer::SetFlashWaitScale(1);
    }
    void mouse(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        // Posted and not sent, because a verb blocks in its own input loop: a test queues the
        // events first and the loop picks them up once the verb runs. The event queue takes
        // ownership of the event, hence the bare new.
        QCoreApplication::postEvent(view_.get(), new QMouseEvent(type, QPointF(at), view_->mapToGlobal(QPointF(at)),
                                                                 button, buttons, Qt::NoModifier));
    }
    void click(QPoint at)
    {
        // A move comes first, as with a real mouse, so tracking has the position before the button
        // goes down. The release names the left button but lists no button as still held, which is
        // Qt's convention.
        mouse(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
        mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    }
    void key(int k) { QCoreApplication::postEvent(view_.get(), new QKeyEvent(QEvent::KeyPress, k, Qt::NoModifier)); }
    // One pixel per unit from the origin (0, 150).
    static TModelPoint model(QPoint p) { return {double(p.x()), 150.0 - p.y()}; }

    // Declared first and so destroyed last, because the polygon and its undo steps are built on
    // this owner.
    FigureTestOwner owner_;
    FakeView page_;
    std::unique_ptr<TCustomContainer> view_;
    std::unique_ptr<TShapePolygon> polygon_;
    TRootProperties root_{nullptr};
    std::unique_ptr<QTimer> guard_;
};

TEST_F(ShapesPropsViewTest, RowsOfferTheInteractiveVerbsWithAView)
{
    EXPECT_EQ(verbs(rowOf(root_, IdShapeParts())), QStringList{"Создать новый контур"});
    EXPECT_EQ(verbs(rowOf(root_, IdShapePart(), 1)), (QStringList{"Подсветить контур", "-", "Удалить контур"}));
    // The point belongs to the triangle, which has no point to spare, so its delete verb is listed
    // but off. The verb for the whole part stays on, since the square would remain.
    EXPECT_EQ(verbs(rowOf(root_, IdShapePoint(), 1, 0)),
              (QStringList{"Подсветить точку", "-", "Указать на чертеже", "-", "Удалить узел (off)"}));
    // Highlighting changes nothing.
    run(rowOf(root_, IdShapePart(), 1), QStringLiteral("Подсветить контур"));
    run(rowOf(root_, IdShapePoint(), 1, 0), QStringLiteral("Подсветить точку"));
    EXPECT_EQ(polygon_->Parts(), twoParts());
    EXPECT_FALSE(TUndoList::CanUndo(&owner_.undo));
}

TEST_F(ShapesPropsViewTest, PlacingAPointAddsOneUndoStepAndCancellingNone)
{
    // The list is shared at file level and may still hold entries from an earlier run of the test.
    trackingTold.clear();
    SetShapeTrackingHook(recordTracking);
    bool sawTracking = false;
    // Installed before the verb runs, because placing a point needs the view's tracking as well.
    // The handler must be passed the moves during the input and still be in place afterwards.
    view_->OnTracking = [&](TCustomContainer*, const TFlatPoint&, TFlatPoint&) { sawTracking = true; };
    // Queued before the verb starts, so the input loop finds it straight away and cancels; the
    // verb then ends with EAbort and leaves the shape and the undo list unchanged.
    key(Qt::Key_Escape);
    EXPECT_THROW(run(rowOf(root_, IdShapePoint(), 1, 1), QStringLiteral("Указать на чертеже")), EAbort);
    EXPECT_EQ(polygon_->Parts(), twoParts());
    EXPECT_FALSE(TUndoList::CanUndo(&owner_.undo));
    EXPECT_TRUE(view_->OnTracking);

    mouse(QEvent::MouseMove, {90, 60}, Qt::NoButton, Qt::NoButton);
    // Pixel (40, 70) is model (40, 150 - 70) = (40, 80). The earlier move to (90, 60) must not
    // decide where the point is placed.
    click({40, 70});
    run(rowOf(root_, IdShapePoint(), 1, 1), QStringLiteral("Указать на чертеже"));
    EXPECT_EQ(polygon_->GetPoint(1, 1), model({40, 70}));
    EXPECT_TRUE(sawTracking); // the view's own handler still hears the moves
    EXPECT_EQ(undoSteps(owner_.undo), 1);
    EXPECT_EQ(polygon_->Parts(), twoParts());
    // The hook outlives the test, so it is taken out as soon as the inputs are finished.
    SetShapeTrackingHook(nullptr);
    // One pair for each input: tracking is switched off after the cancelled one too, not only
    // after the one that succeeded.
    EXPECT_EQ(trackingTold, (std::vector<bool>{true, false, true, false}));
}

TEST_F(ShapesPropsViewTest, DrawingANewPartAddsItAsOneUndoStep)
{
    // Three clicks make the smallest ring and Return finishes it. In model units the points are
    // (10, 140), (60, 140) and (60, 90).
    click({10, 10});
    click({60, 10});
    click({60, 60});
    key(Qt::Key_Return);
    run(rowOf(root_, IdShapeParts()), QStringLiteral("Создать новый контур"));
    // The next line reads part 2, so the test must stop here if that part was not added.
    ASSERT_EQ(polygon_->GetPartCount(), 3);
    EXPECT_EQ(polygon_->GetPartPoints(2), (TModelPointDynArray{model({10, 10}), model({60, 10}), model({60, 60})}));
    EXPECT_EQ(undoSteps(owner_.undo), 1);
    EXPECT_EQ(polygon_->Parts(), twoParts());

    // Too few points: the input fails and no part stays behind.
    click({10, 10});
    click({60, 10});
    key(Qt::Key_Return);
    // Two points are enough for a line but not for a ring, so Return ends the input with EAbort.
    // The checks after it show that no unfinished part was added and no undo step recorded.
    EXPECT_THROW(run(rowOf(root_, IdShapeParts()), QStringLiteral("Создать новый контур")), EAbort);
    EXPECT_EQ(polygon_->Parts(), twoParts());
    EXPECT_FALSE(TUndoList::CanUndo(&owner_.undo));
}
