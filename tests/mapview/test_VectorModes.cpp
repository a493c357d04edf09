// The editing modes of the vector view driven by synthetic mouse events on the offscreen
// platform: mode information and items, selection by shape and by click with the shift flags,
// moving and rotating figures, editing adjust points, drawing new figures, popup verbs, and undo
// of every change.
#include "VectorModes.h"

#include "Cursors.h"
#include "GenUtils.h"
#include "GeomDefs.h"
#include "Shapes.h"
#include "Undos.h"
#include "VectorContainers.h"
#include "VectorLayers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// A drawing tool that records what the modes hand to it.
class TTestTool : public TVectorLayerGui {
public:
    using TVectorLayerGui::TVectorLayerGui;
    // The captions double as the verb list: a verb's index is its position here. A test fills it
    // before opening the popup menu, and a leading underscore in a caption marks a sub-item.
    QStringList Verbs;
    QStringList Log;
    // Left, top, right, bottom in model units, with Y growing upwards, so the top is the larger
    // number. CreateFigure draws this rectangle wherever the click was, so a test must set it
    // before clicking.
    TModelRect NewFigure{0, 0, 0, 0};
    // The count ignores the figure and the point, so the tool offers its verbs even over empty
    // space. A menu without verbs there is therefore the doing of the mode, not of this tool.
    int GetFigureVerbCount(TFigure*, const TModelPoint&) override { return int(Verbs.size()); }
    TMenuVerb GetFigureVerb(int Index, TFigure*, const TModelPoint&) override
    {
        TMenuVerb v;
        v.Caption = Verbs[Index];
        v.Visible = true;
        return v;
    }
    void ExecuteFigureVerb(int Index, TFigure* Figure, const TModelPoint&) override
    {
        // The figure is logged by its Tag, with -1 for null, so "verb 1 1" means verb index 1 on
        // square A.
        Log << QStringLiteral("verb %1 %2").arg(Index).arg(Figure ? Figure->Tag : -1);
    }
    void FigureDoubleClick(TVectorContainer*, TFigure* Figure) override
    {
        Log << QStringLiteral("double %1").arg(Figure ? Figure->Tag : -1);
    }
    int GetToolGroupCount() override { return 2; }
    void GetToolGroup(int Index, QString& Name, int& ItemCount, int& ImageIndex) override
    {
        Name = QStringLiteral("group %1").arg(Index);
        ItemCount = 3;
        ImageIndex = 7;
    }
    QString GetToolItemName(int Group, int Item) override { return QStringLiteral("item %1.%2").arg(Group).arg(Item); }
    // Defined further down because the body needs the complete TToolLayer and the Square helper.
    TFigure* CreateFigure(TVectorContainer*, int Group, int Item, TFigure*) override;
};

// A layer class of its own gives RegisterLayerGui a separate class info to bind TTestTool to, so
// the tool registered for plain figure layers is not touched.
class TToolLayer : public TFigureVectorLayer {
public:
    static const TLayerClassInfo ClassInfo;
    using TFigureVectorLayer::TFigureVectorLayer;
    TLayerClass GetClass() const override { return &ClassInfo; }
    // The unchecked cast holds only because SetUp registers a factory that makes a TTestTool for
    // this class before a test asks for the tool.
    TTestTool& Tool() { return *static_cast<TTestTool*>(DrawingTool()); }
};

// Names TFigureVectorLayer's info as the parent class and supplies the factory that builds a layer
// from its page and parent folder.
const TLayerClassInfo TToolLayer::ClassInfo{
    "TToolLayer",
    {0x7E0B11C2, 0x40A9, 0x4D55, {0xA1, 0x6F, 0x02, 0x3B, 0x9C, 0x71, 0xD4, 0x18}},
    &TFigureVectorLayer::ClassInfo,
    [](TCompositionPage* Page, TFolderLayer* Parent) -> TCompositionLayer* { return new TToolLayer(Page, Parent); },
    nullptr,
    nullptr};

// Builds a closed ring of five points, the last repeating the first. The tests rely on the order:
// 0 is top left, 1 top right, 2 bottom right, 3 bottom left. For square A, point 0 is (10, 120)
// and point 2 is (40, 90).
std::unique_ptr<TShapeMultipart> Square(IFigureEvents* Owner, const TModelRect& R, int Tag)
{
    auto s = std::make_unique<TShapeMultipart>(Owner, ShapeType::Polygon);
    const TModelPoint points[] = {
        {R.Left, R.Top}, {R.Right, R.Top}, {R.Right, R.Bottom}, {R.Left, R.Bottom}, {R.Left, R.Top}};
    s->SetPoints(points);
    s->Tag = Tag;
    return s;
}

// Adds the figure to the layer itself and returns the plain pointer from AddFigure, the unique_ptr
// having been handed over. Tag 99 tells the new figure from the squares tagged 1 and 2. The view
// and the last figure argument are ignored.
TFigure* TTestTool::CreateFigure(TVectorContainer*, int Group, int Item, TFigure*)
{
    Log << QStringLiteral("create %1.%2").arg(Group).arg(Item);
    auto* layer = static_cast<TToolLayer*>(Layer());
    return layer->AddFigure(Square(layer->FigureOwner(), NewFigure, 99));
}

// Collects the figures reported as created, so a test can check that one click reports exactly
// one. The pointers are not owned, and the override does not call the base method.
class TRecordingView : public TVectorContainer {
public:
    using TVectorContainer::TVectorContainer;
    std::vector<TFigure*> Created;
    void DoFigureCreated(TFigure* Figure) override { Created.push_back(Figure); }
};

// A 200 x 150 view with one pixel per model unit and model Y = 150 - pixel Y. Square A covers
// pixel columns 10..40, square B 60..90, both rows 30..60.
class VectorModesTest : public ::testing::Test {
public:
    // Builds the composition with its two squares first, then the view on it. The current layer is
    // set only after the composition, and pending redraws are finished before a test sends its
    // first event.
    void SetUp() override
    {
        // The static initialiser runs once per process, although SetUp runs for every test, so the
        // factory is registered a single time and before the first TToolLayer exists.
        static const bool registered = [] {
            RegisterLayerGui(&TToolLayer::ClassInfo, [](TCompositionLayer* L) -> std::unique_ptr<TCompositionLayerGui> {
                return std::make_unique<TTestTool>(L);
            });
            return true;
        }();
        (void)registered;
        comp_ = std::make_unique<TVectorComposition>();
        comp_->SetUndoListOwned(std::make_unique<TUndoList>());
        TCompositionPage& page = *comp_->GetActivePage();
        layer_ = new TToolLayer(&page, &page.RootFolder());
        a_ = layer_->AddFigure(Square(layer_->FigureOwner(), {10, 120, 40, 90}, 1));
        b_ = layer_->AddFigure(Square(layer_->FigureOwner(), {60, 120, 90, 90}, 2));
        // Adding the squares must not count as an undoable step. With the list emptied, one Undo
        // in a test reverts that test's own change, and CanUndo is false until something has been
        // changed.
        TUndoList::Clear(comp_->GetUndoList());
        view_ = std::make_unique<TRecordingView>();
        view_->SetScrollBars(ssNone);
        view_->resize(200, 150);
        view_->SetComposition(comp_.get());
        view_->SetViewOrigin({0, 150});
        view_->SetCurrentLayer(layer_);
        view_->show();
        Refresher().RunUntilDone();
        // The timer only posts an Esc key press, which lets an input loop still waiting for the
        // mouse end. It is started in drag(), not here.
        guard_ = std::make_unique<QTimer>();
        guard_->setSingleShot(true);
        QObject::connect(guard_.get(), &QTimer::timeout, [this] {
            QCoreApplication::postEvent(view_.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
        });
    }
    // The order matters: the timer's handler uses the view, and the view refers to the
    // composition, so each goes before what it depends on. Events still queued are dropped at the
    // end so that none reaches the next test.
    void TearDown() override
    {
        guard_.reset();
        view_.reset();
        comp_.reset();
        QCoreApplication::removePostedEvents(nullptr);
    }

    // The default -1 for group and item means that no particular item of the mode is chosen.
    void setMode(const TContainerModeHandlerClass& Class, int Group = -1, int Item = -1)
    {
        view_->SetMode(&Class, 0, Group, Item);
    }
    // Events are queued rather than sent, and the queue takes ownership of them. Nothing happens
    // until the event loop runs, which lets a test line up a whole gesture beforehand.
    void post(QEvent::Type Type, QPoint At, Qt::MouseButton Button, Qt::MouseButtons Buttons,
              Qt::KeyboardModifiers Mods)
    {
        QCoreApplication::postEvent(
            view_.get(), new QMouseEvent(Type, QPointF(At), view_->mapToGlobal(QPointF(At)), Button, Buttons, Mods));
    }
    // A press, moves to To and a release; the nested input loops take the queued events.
    void drag(QPoint From, QPoint To, Qt::KeyboardModifiers Mods = Qt::NoModifier)
    {
        // The whole gesture is queued before any of it is processed. Handling the press may enter
        // a nested loop that does not return until it sees the release, so posting the later
        // events after the press was handled would be too late.
        post(QEvent::MouseButtonPress, From, Qt::LeftButton, Qt::LeftButton, Mods);
        post(QEvent::MouseMove, (From + To) / 2, Qt::NoButton, Qt::LeftButton, Mods);
        post(QEvent::MouseMove, To, Qt::NoButton, Qt::LeftButton, Mods);
        post(QEvent::MouseButtonRelease, To, Qt::LeftButton, Qt::NoButton, Mods);
        // A forgotten input must not hang the test: Esc arrives after a minute at the latest.
        guard_->start(60000);
        // The second pass handles events that were queued while the first was running.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        guard_->stop();
    }
    // A drag of zero length: the two moves are still sent, both at the pressed point.
    void click(QPoint At, Qt::KeyboardModifiers Mods = Qt::NoModifier) { drag(At, At, Mods); }
    // The drag loops of the view poll this script: each cursor with the button down, then up.
    void scriptDrag(std::vector<TPoint> Cursors)
    {
        // The position in the script is held by a shared pointer, so copies of the callback
        // advance together instead of each starting again from the first cursor.
        auto step = std::make_shared<size_t>(0);
        view_->TrackInput = [Cursors, step](TPoint& Cursor, Qt::KeyboardModifiers& Mods, bool& Escape) {
            Mods = Qt::NoModifier;
            Escape = false;
            if (*step >= Cursors.size())
                return false;
            // Returning true means the button is still down at this cursor. Once the list is used
            // up the callback returns false, which ends the drag at the last cursor given; it
            // keeps returning false until a new script is set.
            Cursor = Cursors[(*step)++];
            return true;
        };
    }
    // Press at At straight into the mode (the drag loops then poll TrackInput).
    void press(QPoint At, Qt::KeyboardModifiers Mods = Qt::NoModifier)
    {
        // No release is queued, so the drag can end only through TrackInput. Call scriptDrag()
        // first whenever the press is going to start a drag.
        post(QEvent::MouseButtonPress, At, Qt::LeftButton, Qt::LeftButton, Mods);
        QCoreApplication::processEvents();
    }
    // Sorted, so comparisons do not depend on the order in which the figures were selected.
    std::vector<int> selectedTags() const
    {
        std::vector<int> tags;
        for (int i = 0; i < view_->SelectedFigures.Count(); ++i)
            tags.push_back(view_->SelectedFigures.GetFigure(i)->Tag);
        std::sort(tags.begin(), tags.end());
        return tags;
    }
    // Sets the selection directly, without mouse events, and then the phase to go with it: epGroup
    // for several figures, the default phase for one or none. A test that wants a single figure in
    // the group phase must set that phase after this call.
    void select(std::initializer_list<TFigure*> Figures)
    {
        view_->SelectedFigures.Clear();
        for (TFigure* f : Figures)
            view_->SelectedFigures.Add(f, false);
        view_->SelectionChanged();
        view_->SetEditPhase(Figures.size() > 1 ? epGroup : view_->DefaultEditPhase);
    }
    TUndoList* undo() { return comp_->GetUndoList(); }

    std::unique_ptr<TVectorComposition> comp_;
    // Plain pointers to the layer and its two squares. The fixture never deletes them, and they
    // must not be used once the composition is gone.
    TToolLayer* layer_ = nullptr;
    TFigure* a_ = nullptr;
    TFigure* b_ = nullptr;
    std::unique_ptr<TRecordingView> view_;
    std::unique_ptr<QTimer> guard_;
};

TModelRect ExtentOf(TFigure* F) { return F->GetModelExtent(); }

// Compares edge by edge with a small tolerance, since the extents are floating-point results of
// moves and undos.
void ExpectRect(const TModelRect& R, const TModelRect& E)
{
    EXPECT_NEAR(R.Left, E.Left, 1e-9);
    EXPECT_NEAR(R.Top, E.Top, 1e-9);
    EXPECT_NEAR(R.Right, E.Right, 1e-9);
    EXPECT_NEAR(R.Bottom, E.Bottom, 1e-9);
}

TEST_F(VectorModesTest, ModesDescribeThemselves)
{
    struct Case {
        const TContainerModeHandlerClass& cls;
        QString caption;
        int image, shortCut, category, order;
    };
    // The shortcut is the code of the Latin letter, stored as an int. The captions are
    // user-visible texts and must match to the letter.
    const Case cases[] = {
        {ModeHandlerClass<TContainerModeEdit>(), QStringLiteral("Редактирование"), 356, 'E', 40, 10},
        {ModeHandlerClass<TContainerModeEditPoints>(), QStringLiteral("Редактирование частей"), 1404, 'X', 40, 20},
        {ModeHandlerClass<TContainerModeDraw>(), QStringLiteral("Рисование"), 360, 'D', 50, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption.toStdString());
        TContainerModeHandler* h = view_->AddModeHandler(c.cls, 5);
        TContainerModeInfo info;
        h->GetInfo(info);
        EXPECT_EQ(info.Caption, c.caption);
        EXPECT_EQ(info.ImageIndex, c.image);
        EXPECT_EQ(info.ShortCut, c.shortCut);
        EXPECT_EQ(info.Category, c.category);
        EXPECT_EQ(info.Order, c.order);
    }
}

// Goes through the eight items in order, each carrying its selection mode as the expected result.
// Items 2 and 5 are separators, recognised by the caption "-" and image -1.
TEST_F(VectorModesTest, EditItemsPickSelectionModesAndSkipSeparators)
{
    TContainerModeHandler* h = view_->AddModeHandler(ModeHandlerClass<TContainerModeEdit>(), 0);
    ASSERT_EQ(h->GetGroupCount(), 1);
    QString name;
    int count = 0, image = 0;
    h->GetGroup(0, name, count, image);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(image, -1);
    struct Case {
        int item;
        QString name;
        int image;
        int mode; // -1: a separator
    };
    const Case cases[] = {{0, QStringLiteral("Внутри прямоугольника"), 1241, smInsideRect},
                          {1, QStringLiteral("По прямоугольнику"), 1242, smByRect},
                          {2, QStringLiteral("-"), -1, -1},
                          {3, QStringLiteral("Внутри полигона"), 1243, smInsidePolygon},
                          {4, QStringLiteral("По полигону"), 1244, smByPolygon},
                          {5, QStringLiteral("-"), -1, -1},
                          {6, QStringLiteral("Внутри круга"), 1245, smInsideCircle},
                          {7, QStringLiteral("По кругу"), 1246, smByCircle}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        bool enabled = false;
        int shortCut = 0;
        h->GetItem(0, c.item, name, image, enabled, shortCut);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(image, c.image);
        // A separator has no selection mode to compare, so it is checked for name and image only
        // and never activated.
        if (c.mode < 0)
            continue;
        view_->ActivateMode(h, 0, c.item);
        EXPECT_EQ(view_->ContainerSelectMode, c.mode);
        EXPECT_TRUE(view_->SnapCursorMoves);
    }
    // Leaving the mode must switch cursor snapping off again; otherwise the flag set by the edit
    // mode would stay on in the view.
    view_->ActivateMode(nullptr, -1, -1);
    EXPECT_FALSE(view_->SnapCursorMoves);
}

// Reaching the line after SetMode is itself the failure. The message must name both the refused
// mode and the view class it requires.
TEST_F(VectorModesTest, ModesRefuseAViewThatIsNotAVectorView)
{
    TContainer plain;
    try {
        plain.SetMode(&ModeHandlerClass<TContainerModeEditPoints>(), 0, -1, -1);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Режим TContainerModeEditPoints может быть применен только для "
                                              "TVectorContainer и его потомков"));
    }
}

TEST_F(VectorModesTest, RectangleSelectionCombinesByShiftFlags)
{
    // Item 0 selects only figures lying wholly inside the rectangle. The first drag spans columns
    // 0 to 45 and rows 18 to 65, which encloses A (10 to 40, 30 to 60) and stays clear of B.
    setMode(ModeHandlerClass<TContainerModeEdit>(), 0, 0);
    // The presses stay clear of the selection frame's handles (7 and 14 pixels out of it).
    drag({0, 18}, {45, 65});
    EXPECT_EQ(selectedTags(), (std::vector<int>{1}));
    EXPECT_EQ(view_->EditPhase(), view_->DefaultEditPhase);
    // Shift adds to the selection: B joins A, and having two figures selected moves the view to
    // the group phase.
    drag({55, 18}, {95, 65}, Qt::ShiftModifier);
    EXPECT_EQ(selectedTags(), (std::vector<int>{1, 2}));
    EXPECT_EQ(view_->EditPhase(), epGroup);
    // Alt takes away what the rectangle encloses, so A goes and B stays.
    drag({0, 18}, {45, 65}, Qt::AltModifier);
    EXPECT_EQ(selectedTags(), (std::vector<int>{2}));
    // Ctrl inverts each enclosed figure: B was selected and drops out, A was not and comes in.
    drag({0, 18}, {95, 65}, Qt::ControlModifier);
    EXPECT_EQ(selectedTags(), (std::vector<int>{1}));
    // A rectangle only partly over B selects it by its outline, not inside.
    drag({50, 18}, {70, 65});
    EXPECT_TRUE(selectedTags().empty());
    // The same rectangle, columns 50 to 70, cuts through B at column 60. Item 0 found nothing and
    // cleared the selection; item 1 accepts a partial overlap and picks B.
    setMode(ModeHandlerClass<TContainerModeEdit>(), 0, 1);
    drag({50, 18}, {70, 65});
    EXPECT_EQ(selectedTags(), (std::vector<int>{2}));
}

TEST_F(VectorModesTest, ClicksSelectThenSwitchToTheGroupPhaseAndClearOnEmptySpace)
{
    // The steps build on one another: the first click selects A, a second on the now selected A
    // switches to the group phase, Shift adds B, and a click on empty space clears everything and
    // returns to the select phase.
    setMode(ModeHandlerClass<TContainerModeEdit>(), 0, 0);
    click({25, 45});
    EXPECT_EQ(selectedTags(), (std::vector<int>{1}));
    EXPECT_EQ(view_->EditPhase(), epSelect);
    click({25, 45});
    EXPECT_EQ(view_->EditPhase(), epGroup);
    click({75, 45}, Qt::ShiftModifier);
    EXPECT_EQ(selectedTags(), (std::vector<int>{1, 2}));
    click({150, 120});
    EXPECT_TRUE(selectedTags().empty());
    EXPECT_EQ(view_->EditPhase(), epSelect);
}

TEST_F(VectorModesTest, DraggingTheGroupMovesFiguresAndUndoPutsThemBack)
{
    setMode(ModeHandlerClass<TContainerModeEdit>(), 0, 0);
    select({a_, b_});
    ASSERT_EQ(view_->EditPhase(), epGroup);
    // Only the total offset from the press counts: from (25, 45) to (35, 50) is 10 right and 5
    // down. Model Y runs upwards, so A's left edge goes from 10 to 20 and its top from 120 to 115.
    scriptDrag({{27, 47}, {35, 50}});
    press({25, 45});
    ExpectRect(ExtentOf(a_), {20, 115, 50, 85});
    ExpectRect(ExtentOf(b_), {70, 115, 100, 85});
    // A single Undo has to restore both squares, so the group move must be recorded as one step.
    TUndoList::Undo(undo());
    ExpectRect(ExtentOf(a_), {10, 120, 40, 90});
    ExpectRect(ExtentOf(b_), {60, 120, 90, 90});
}

TEST_F(VectorModesTest, AShortDragOfTheOnlyFigureGoesBackToThePointPhase)
{
    setMode(ModeHandlerClass<TContainerModeEdit>(), 0, 0);
    select({a_});
    // select() leaves a single figure in the default phase, so the group phase is set by hand.
    view_->SetEditPhase(epGroup);
    scriptDrag({{26, 46}}); // 2 pixels: not a move
    press({25, 45});
    ExpectRect(ExtentOf(a_), {10, 120, 40, 90});
    EXPECT_EQ(view_->EditPhase(), epSelect);
    // A movement too small to be a drag must leave no undo step; the list was empty after SetUp
    // and has to stay so.
    EXPECT_FALSE(TUndoList::CanUndo(undo()));
}

TEST_F(VectorModesTest, TheRotationHandleTurnsTheGroupWithUndo)
{
    setMode(ModeHandlerClass<TContainerModeEdit>(), 0, 0);
    select({b_});
    view_->SetEditPhase(epGroup);
    // The top-left rotation handle lies 14 pixels out on the diagonal of B's corner (60, 30).
    const QPoint handle(46, 16);
    EXPECT_EQ(view_->CurrentMode()->GetCursor(0, handle.x(), handle.y()), RectHandleCursor(8));
    // A quarter turn round the centre (75, 45): the handle goes to the top-right diagonal.
    scriptDrag({{75, 16}, {104, 16}});
    press(handle);
    auto* s = static_cast<TShapeMultipart*>(b_);
    // The corner (60, 120) lands on one of its neighbours; the square covers itself again.
    const TModelPoint p = s->GetPointAt(0);
    // Both neighbouring corners are accepted, so the check proves a quarter turn without fixing
    // its direction. The extent would prove nothing here, because a square turned by 90 degrees
    // has the same one.
    const bool onNeighbour = (std::abs(p.X - 90) < 1e-6 && std::abs(p.Y - 120) < 1e-6)
                             || (std::abs(p.X - 60) < 1e-6 && std::abs(p.Y - 90) < 1e-6);
    EXPECT_TRUE(onNeighbour) << p.X << " " << p.Y;
    TUndoList::Undo(undo());
    EXPECT_TRUE(s->GetPointAt(0) == (TModelPoint{60, 120}));
}

TEST_F(VectorModesTest, DraggingAnAdjustPointInThePointPhaseMovesThatVertex)
{
    setMode(ModeHandlerClass<TContainerModeEdit>(), 0, 0);
    select({a_});
    ASSERT_EQ(view_->EditPhase(), epSelect);
    // Pixel (10, 30) is A's vertex 0, where the cursor has to show that something can be grabbed.
    EXPECT_NE(view_->CurrentMode()->GetCursor(0, 10, 30), crSelect);
    // The vertex follows the cursor from (10, 30) to (0, 25), which is model (0, 125) because Y is
    // 150 minus the pixel row.
    scriptDrag({{5, 27}, {0, 25}});
    press({10, 30});
    auto* s = static_cast<TShapeMultipart*>(a_);
    EXPECT_TRUE(s->GetPointAt(0) == (TModelPoint{0, 125}));
    TUndoList::Undo(undo());
    EXPECT_TRUE(s->GetPointAt(0) == (TModelPoint{10, 120}));
}

TEST_F(VectorModesTest, EditPointsSelectsPointsAndMovesThemTogether)
{
    // The figure is selected before the mode is set, because the point mode is enabled only with
    // exactly one figure selected.
    select({a_});
    TContainerModeHandler* h = view_->AddModeHandler(ModeHandlerClass<TContainerModeEditPoints>(), 0);
    EXPECT_TRUE(h->GetModeEnabled());
    setMode(ModeHandlerClass<TContainerModeEditPoints>());
    // The top vertices (pixels (10, 30) and (40, 30)) inside a rectangle.
    drag({5, 25}, {45, 35});
    // At least two rather than exactly two: the ring repeats its first point at the end, on the
    // same spot as vertex 0.
    ASSERT_GE(view_->SelectedPoints.Count(), 2);
    EXPECT_EQ(h->GetCursor(0, 10, 30), 104);
    // The press lands on a selected vertex, so the selected points move together by (20, 40) -
    // (10, 30), that is 10 right and 10 down. Vertices 0 and 1 become (20, 110) and (50, 110);
    // vertex 2, outside the rectangle, stays at (40, 90).
    scriptDrag({{15, 35}, {20, 40}});
    press({10, 30});
    auto* s = static_cast<TShapeMultipart*>(a_);
    EXPECT_TRUE(s->GetPointAt(0) == (TModelPoint{20, 110}));
    EXPECT_TRUE(s->GetPointAt(1) == (TModelPoint{50, 110}));
    EXPECT_TRUE(s->GetPointAt(2) == (TModelPoint{40, 90}));
    TUndoList::Undo(undo());
    EXPECT_TRUE(s->GetPointAt(0) == (TModelPoint{10, 120}));
    EXPECT_TRUE(s->GetPointAt(1) == (TModelPoint{40, 120}));
}

// Covers the three cases of the rule: no figure and two figures disable the mode, one figure
// enables it.
TEST_F(VectorModesTest, EditPointsIsDisabledWithoutASingleFigure)
{
    TContainerModeHandler* h = view_->AddModeHandler(ModeHandlerClass<TContainerModeEditPoints>(), 0);
    EXPECT_FALSE(h->GetModeEnabled());
    select({a_, b_});
    EXPECT_FALSE(h->GetModeEnabled());
    select({b_});
    EXPECT_TRUE(h->GetModeEnabled());
}

TEST_F(VectorModesTest, TheDeleteItemAppearsOnlyOverASelectedPoint)
{
    select({a_});
    setMode(ModeHandlerClass<TContainerModeEditPoints>());
    // Selects vertex 0 alone, at pixel (10, 30). Vertex 1 at (40, 30) belongs to the same figure
    // but is not selected, so a popup there must leave the menu as it was.
    view_->SelectedPoints.Add(0, false);
    auto* h = static_cast<TContainerModeEditPoints*>(view_->CurrentMode());
    QMenu menu;
    menu.addAction(QStringLiteral("view item"));
    bool handled = false;
    h->PopupMenu(40, 30, &menu, handled); // vertex 1, not selected
    EXPECT_EQ(h->DeleteItem(), nullptr);
    EXPECT_EQ(menu.actions().size(), 1);
    h->PopupMenu(10, 30, &menu, handled); // vertex 0, selected
    ASSERT_NE(h->DeleteItem(), nullptr);
    EXPECT_EQ(menu.actions().first(), h->DeleteItem());
    EXPECT_EQ(h->DeleteItem()->text(), QStringLiteral("Удалить"));
    EXPECT_EQ(h->DeleteItem()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Delete));
    // The item lives only as long as the popup: AfterPopup takes it out of the view's menu and
    // forgets it, so the next popup starts from the plain menu.
    h->AfterPopup();
    EXPECT_EQ(h->DeleteItem(), nullptr);
    EXPECT_EQ(menu.actions().size(), 1);
}

TEST_F(VectorModesTest, PopupVerbsGoToTheTopWithUnderscoredOnesAsSubItems)
{
    // "_Half" follows "Split", so it becomes a sub-item of it, shown without the underscore, while
    // "Join" starts a new top-level item. Half keeps its index 1 in this list, and that is the
    // index the tool must receive.
    layer_->Tool().Verbs = {QStringLiteral("Split"), QStringLiteral("_Half"), QStringLiteral("Join")};
    // From the draw mode a verb switches the view to the edit mode first.
    for (const TContainerModeHandlerClass* cls :
         {&ModeHandlerClass<TContainerModeEdit>(), &ModeHandlerClass<TContainerModeDraw>()}) {
        SCOPED_TRACE(cls->ClassName.toStdString());
        // Both passes share one tool, so entries from the first would spoil the exact comparison
        // in the second.
        layer_->Tool().Log.clear();
        setMode(*cls);
        auto* h = static_cast<TContainerModeWithItemPopupMenu*>(view_->CurrentMode());
        QMenu menu;
        QAction* own = menu.addAction(QStringLiteral("view item"));
        bool handled = false;
        h->PopupMenu(25, 45, &menu, handled);
        EXPECT_EQ(view_->PopupFigure, a_);
        const QList<QAction*> items = menu.actions();
        ASSERT_EQ(items.size(), 3);
        EXPECT_EQ(items[0]->text(), QStringLiteral("Split"));
        EXPECT_EQ(items[1]->text(), QStringLiteral("Join"));
        EXPECT_EQ(items[2], own);
        ASSERT_NE(items[0]->menu(), nullptr);
        ASSERT_EQ(items[0]->menu()->actions().size(), 1);
        QAction* half = items[0]->menu()->actions().first();
        EXPECT_EQ(half->text(), QStringLiteral("Half"));
        // If Split ran its verb too, the log would hold "verb 0 1" as well as the expected entry.
        items[0]->trigger(); // an item with children does nothing
        half->trigger();
        EXPECT_EQ(layer_->Tool().Log, QStringList{QStringLiteral("verb 1 1")});
        EXPECT_EQ(view_->PopupFigure, nullptr);
        EXPECT_EQ(&view_->CurrentMode()->ClassType(), &ModeHandlerClass<TContainerModeEdit>());
        // Asked of the current mode rather than of h, because in the draw pass the verb has
        // switched the view to the edit mode.
        view_->CurrentMode()->AfterPopup();
        // Carries out pending deleteLater() calls now, so menu items waiting for deletion are gone
        // before the menu is compared.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(menu.actions(), QList<QAction*>{own});
        // Nothing under the point: no verbs.
        h->PopupMenu(150, 120, &menu, handled);
        EXPECT_EQ(menu.actions(), QList<QAction*>{own});
        h->AfterPopup();
    }
}

TEST_F(VectorModesTest, TheDrawModeHandsItsItemToTheToolAndTheNewFigureCanBeUndone)
{
    select({a_});
    setMode(ModeHandlerClass<TContainerModeDraw>(), 1, 2);
    // Entering the draw mode drops the selection made just before.
    EXPECT_TRUE(selectedTags().empty());
    TContainerModeHandler* h = view_->CurrentMode();
    EXPECT_EQ(h->GetGroupCount(), 2);
    EXPECT_TRUE(h->IsOwnerDraw());
    QString name;
    int image = 0;
    bool enabled = false;
    int shortCut = 0;
    h->GetItem(1, 2, name, image, enabled, shortCut);
    EXPECT_EQ(name, QStringLiteral("item 1.2"));
    // Copies the group and item chosen in setMode to the view's draw tool fields, from which the
    // creation below gets its 1 and 2.
    view_->InitiateAction();
    EXPECT_EQ(view_->DrawToolGroup, 1);
    EXPECT_EQ(view_->DrawToolItem, 2);
    // In pixels this is columns 100 to 120 and rows 90 to 110, an empty area clear of both
    // squares, with the click at its centre.
    layer_->Tool().NewFigure = {100, 60, 120, 40};
    const int before = layer_->FigureCount();
    click({110, 100});
    // One entry shows that the press, the two moves and the release of a click together create a
    // single figure.
    EXPECT_EQ(layer_->Tool().Log, QStringList{QStringLiteral("create 1.2")});
    ASSERT_EQ(layer_->FigureCount(), before + 1);
    ASSERT_EQ(view_->Created.size(), 1u);
    EXPECT_EQ(view_->Created[0]->Tag, 99);
    EXPECT_FALSE(view_->Creating);
    // The mode, not the tool, has to make the creation undoable: CreateFigure here merely adds the
    // figure to the layer.
    TUndoList::Undo(undo());
    EXPECT_EQ(layer_->FigureCount(), before);
}

TEST_F(VectorModesTest, DoubleClickGoesToTheToolsDoubleClickAction)
{
    setMode(ModeHandlerClass<TContainerModeEdit>(), 0, 0);
    // Only the double-click event is posted, without the press and release that come before it
    // with a real mouse. The point lies in square B, hence Tag 2 in the log.
    post(QEvent::MouseButtonDblClick, {75, 45}, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(layer_->Tool().Log, QStringList{QStringLiteral("double 2")});
}

} // namespace
