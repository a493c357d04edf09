/*
 * Turns mouse, cursor, popup and paint calls into selecting, dragging, reshaping and drawing
 * figures in a vector view, with one handler class for each way of working. The handlers keep
 * little of their own: the selected figures and points, the edit phase, the pending figure and the
 * popup target live in the TVectorContainer, so a new mode carries on from what the last one left
 * there. A press finds the layer and figure under the cursor, hands the drag or selection shape to
 * the view, then brings selection and phase into line with the result. BeforePaint draws the marks
 * from that same state. InitializeVectorModes has to run first, since it registers the mode
 * classes and fills the item table that the edit mode reads.
 */
#include "VectorModes.h"

#include "Application.h"
#include "Canvas.h"
#include "ContTrans.h"
#include "Cursors.h"
#include "GenUtils.h"
#include "GenUtilsGui.h"
#include "GeomDefs.h"
#include "VectorContainers.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QScopeGuard>

#include <algorithm>
#include <cmath>

using namespace VectorModesTexts;

namespace {

// The cursor shown where nothing else applies and without a vector layer.
constexpr int crVectorDefault = 104;
// The radius of the selection frame's handles.
constexpr int FrameHandleRadius = 4;
// The platform's arrow cursor.
constexpr int crArrow = -2;

// Filled by the unit's start-up and cleared by its finalization, which may run from the unit
// list's own static destructor: the table must outlive every static.
std::vector<TEditModeItem>& EditItemTable()
{
    static auto* table = new std::vector<TEditModeItem>;
    return *table;
}

Qt::KeyboardModifiers ModifiersOf(TShiftState Shift)
{
    Qt::KeyboardModifiers m;
    if (Shift & ssShift)
        m |= Qt::ShiftModifier;
    if (Shift & ssCtrl)
        m |= Qt::ControlModifier;
    if (Shift & ssAlt)
        m |= Qt::AltModifier;
    return m;
}

int SelectionCursor(TShiftState Shift) { return SelectionCursorForShift(ModifiersOf(Shift)); }

// Shift adds, Ctrl toggles, Alt removes, none replaces: the combination bits are the shift bits.
uint8_t CombineModeOf(TShiftState Shift) { return static_cast<uint8_t>(Shift & (ssShift | ssAlt | ssCtrl)); }

bool AnyModifier(TShiftState Shift) { return (Shift & (ssShift | ssAlt | ssCtrl)) != 0; }

// The mode's phase for Count selected figures.
TEditPhase PhaseForCount(const TVectorContainer& View, int Count)
{
    // No figures give epSelect and two or more give epGroup. One figure takes the view's
    // DefaultEditPhase, so a caller that wants another phase for a single figure must set it after
    // this has been applied, or skip it.
    if (Count <= 0)
        return epSelect;
    return Count == 1 ? View.DefaultEditPhase : epGroup;
}

TRect FrameRect(const TVectorContainer& View)
{
    // Callers check HasFrame first, so no NaN reaches the clamp or the cast to int. A bound of 3e9
    // becomes 1e9, which still fits an int; 10.5 becomes 11.
    const TFlatRect& b = View.SelectionBounds;
    // Far outside the client area a handle cannot be hit; the clamp keeps the pixels integers.
    auto px = [](double V) { return int(std::clamp(std::round(V), -1e9, 1e9)); };
    return {px(std::min(b.Left, b.Right)), px(std::min(b.Top, b.Bottom)), px(std::max(b.Left, b.Right)),
            px(std::max(b.Top, b.Bottom))};
}

// The bounds are device coordinates (Y down): only the empty marker has Left beyond Right.
bool HasFrame(const TVectorContainer& View)
{
    // A NaN on either side fails the comparison, and infinities fail isfinite. Top and Bottom may
    // come in either order, as FrameRect sorts them.
    const TFlatRect& b = View.SelectionBounds;
    return b.Left <= b.Right && std::isfinite(b.Left) && std::isfinite(b.Right) && std::isfinite(b.Top)
           && std::isfinite(b.Bottom);
}

// The frame handle under (X, Y), -1 for none.
int FrameHandleAt(const TVectorContainer& View, int X, int Y)
{
    if (!HasFrame(View))
        return -1;
    return RectHandleAt(FrameRect(View), {X, Y}, FrameHandleRadius);
}

} // namespace

// Empty until InitializeVectorModes has run and again after FinalizeVectorModes, so check the size
// before indexing.
const std::vector<TEditModeItem>& EditModeItems() { return EditItemTable(); }

int SelectModeOfEditItem(int Item)
{
    // Takes the two separators, items 2 and 5, out of the count. Item 4 gives 3; item 7 first
    // becomes 6 and then 5. The separators themselves must be filtered out by the caller, as item
    // 5 would give 4, the same as item 6.
    const int j = Item > 5 ? Item - 1 : Item;
    return j > 2 ? j - 1 : j;
}

// ---------------------------------------------------------------------------------------------
// TVectorContainerModeHandler

namespace {
TVectorContainer* VectorViewOf(TCustomContainer* Container, const char* ClassName)
{
    // A null container fails the cast as well, so it ends in the same exception. This runs in the
    // constructor's initializer list: a mode for the wrong kind of view never comes into being,
    // and the other methods can use Container() without a check.
    auto* view = dynamic_cast<TVectorContainer*>(Container);
    if (!view)
        throw Exception(SOnlyForVectorContainer.arg(QString::fromLatin1(ClassName)));
    return view;
}

// The view's pixel size at (X, Y) in the model units of Layer.
double PixelSizeAt(TVectorContainer& View, TVectorLayer* Layer, int X, int Y)
{
    return View.GetLayerTransformator(Layer)->PixelToModelLengthAt({X, Y}, 1);
}

TModelPoint ModelPointAt(TVectorContainer& View, TVectorLayer* Layer, int X, int Y)
{
    return View.GetLayerTransformator(Layer)->PaintToModel({X, Y});
}

// The figure under (X, Y) within the pick radius: a selected visible one first, then any visible.
TFigure* HitFigure(TVectorContainer& View, TVectorLayer* Layer, int X, int Y)
{
    TCoordinateTransformator& t = *View.GetLayerTransformator(Layer);
    const TModelPoint p = t.PaintToModel({X, Y});
    const double d = t.PickRadiusAt(p);
    // Looking among the selected figures first lets a selected figure that lies beneath another
    // still be picked and dragged. Only when none of them is hit does the search go over the whole
    // layer.
    if (View.SelectedFigures.Count() > 0)
        if (TFigure* f = Layer->FindFigureAt(p, d, true, &View.SelectedFigures))
            return f;
    return Layer->FindFigureAt(p, d, true, nullptr);
}

// Shows an error of a paint hook: the selection is dropped so the next paint does not fail again.
void DropSelectionAfterError(TVectorContainer& View)
{
    // Call this only from a catch block: HandleException is given no exception, and once the inner
    // catch has ended the one being handled is again the caller's.
    try {
        View.SelectedFigures.Clear();
        View.SelectionChanged();
    } catch (...) {
        // The paint hook error shown below is the one the user must see.
    }
    Application::HandleException();
}

void SetPhaseForCount(TVectorContainer& View) { View.SetEditPhase(PhaseForCount(View, View.SelectedFigures.Count())); }

TShiftState InputShift(TVectorContainer& View) { return ShiftStateOf(View.InputModifiers(), View.InputButtons()); }

void SnapTracked(TVectorContainer& View, TFlatPoint& Pos)
{
    // Starting from Pos keeps the position as it was when the snap finds nothing and leaves its
    // output alone.
    TFlatPoint snapped = Pos;
    View.SnapCursorPoint(Pos, nullptr, snapped);
    Pos = snapped;
}

// The view deactivates its mode from the base destructor, when the vector view is gone already.
bool ViewGone(const TContainerModeHandler& Mode) { return Mode.TContainerModeHandler::Container()->Destroying(); }

// The editing modes' deactivation: the cursor no longer snaps, the marks go.
void EndSnappedMoves(TVectorContainerModeHandler& Mode)
{
    // This has to come before the first use of Mode.Container(), which would otherwise reach into
    // a vector view whose destructor has already run.
    if (ViewGone(Mode))
        return;
    Mode.Container()->SnapCursorMoves = false;
    Mode.Container()->update();
}

// Runs the view's layer-view notification when a mouse handler ends, however it ends.
struct TViewChangedAtEnd {
    TVectorContainer& View;
    ~TViewChangedAtEnd()
    {
        try {
            View.DoLayerViewChanged();
        } catch (...) {
            // Runs in a destructor: the notification is dropped rather than end the program.
        }
    }
};

// Draws marks into this paint's overlay; a failure drops the selection and is shown.
template <class F>
void PaintMarks(TVectorContainer& View, F&& Draw)
{
    try {
        // Painter and canvas live inside the try block, so they are gone, and painting on the
        // overlay has ended, before the catch block clears the selection.
        QImage& overlay = View.GetOverlayBitmap();
        QPainter painter(&overlay);
        TCanvas canvas(&painter);
        Draw(canvas);
    } catch (...) {
        DropSelectionAfterError(View);
    }
}
} // namespace

TVectorContainerModeHandler::TVectorContainerModeHandler(TCustomContainer* Container, int Key, const char* ClassName)
    : TContainerModeHandler(Container, Key), vector_(VectorViewOf(Container, ClassName))
{}

// ---------------------------------------------------------------------------------------------
// TContainerModeWithItemPopupMenu

TContainerModeWithItemPopupMenu::~TContainerModeWithItemPopupMenu() { FreeAddedItems(); }

// Deletes what the last popup added. The list holds QPointers, which turn null when the menu has
// already deleted its actions, so nothing is deleted twice. Only top-level items are listed: a
// child has its sub-menu as parent and goes with it.
void TContainerModeWithItemPopupMenu::FreeAddedItems()
{
    // A sub-menu belongs to the popup menu, not to its item: it goes with the item.
    for (QPointer<QAction>& a : addedItems_)
        if (a) {
            delete a->menu();
            delete a.data();
        }
    addedItems_.clear();
}

void TContainerModeWithItemPopupMenu::PopupMenu(int X, int Y, QMenu* Menu, bool&)
{
    TVectorContainer& view = *Container();
    // Items of an earlier popup go first, so opening a menu twice without AfterPopup in between
    // does not show the verbs twice.
    FreeAddedItems();
    TVectorLayer* layer = view.CurrentVectorLayer();
    view.PopupLayer = layer;
    view.PopupFigure = nullptr;
    if (layer) {
        view.PopupModelPoint = ModelPointAt(view, layer, X, Y);
        // The popup searches within one pixel's length, not the wider pick radius that HitFigure
        // asks for.
        const double d = PixelSizeAt(view, layer, X, Y);
        // The single selected figure wins over whatever lies above it, and is found even when it
        // is not visible. Outside that case, and whenever the draw mode is active, the first
        // visible figure under the cursor is taken.
        TFigure* single = view.IsDrawModeActive() ? nullptr : view.SingleSelectedFigure();
        if (single && layer->FindFigureAt(view.PopupModelPoint, d, false, &view.SelectedFigures) == single)
            view.PopupFigure = single;
        else
            view.PopupFigure = layer->FindFigureAt(view.PopupModelPoint, d, true, nullptr);
    }
    TVectorLayerGui* tool = layer ? layer->DrawingTool() : nullptr;
    if (view.PopupFigure && tool && Menu) {
        const int n = tool->GetFigureVerbCount(view.PopupFigure, view.PopupModelPoint);
        const QList<QAction*> existing = Menu->actions();
        // Every top-level verb is inserted before this same action, so the verbs end up in their
        // own order ahead of the menu's entries. In an empty menu it is null, and insertAction
        // then appends.
        QAction* before = existing.isEmpty() ? nullptr : existing.first();
        QAction* lastTop = nullptr;
        for (int i = 0; i < n; ++i) {
            TMenuVerb verb = tool->GetFigureVerb(i, view.PopupFigure, view.PopupModelPoint);
            // A leading underscore puts the verb into a sub-menu of the last top-level one:
            // captions A, _B, _C give A with B and C beneath it. An underscore on the very first
            // verb has no parent to go to, so that verb stays at the top level, still without its
            // underscore.
            const bool child = verb.Caption.startsWith(u'_') && lastTop;
            if (verb.Caption.startsWith(u'_'))
                verb.Caption.remove(0, 1);
            QAction* item = CreateMenuItemFromVerb(verb, Menu);
            // The complement keeps verb indexes negative: verb 0 is stored as -1 and verb 1 as -2.
            // ItemClick applies the complement again to get the index back.
            item->setData(~i);
            QObject::connect(item, &QAction::triggered, item,
                             [this, item] { Application::GuardedCall([&] { ItemClick(item); }); });
            if (child) {
                QMenu* sub = lastTop->menu();
                if (!sub) {
                    sub = new QMenu(Menu);
                    lastTop->setMenu(sub);
                }
                // With the sub-menu as parent the child is deleted along with it, which is why
                // children are not entered in addedItems_.
                item->setParent(sub);
                sub->addAction(item);
            } else {
                Menu->insertAction(before, item);
                addedItems_.emplace_back(item);
                lastTop = item;
            }
        }
    }
    view.update();
}

void TContainerModeWithItemPopupMenu::AfterPopup()
{
    Container()->update();
    FreeAddedItems();
}

void TContainerModeWithItemPopupMenu::ItemClick(QAction* Item)
{
    // An item that has a sub-menu only opens it; its own verb is not run.
    if (!Item || Item->menu())
        return;
    TVectorContainer& view = *Container();
    TVectorLayer* layer = view.PopupLayer;
    TVectorLayerGui* tool = layer ? layer->DrawingTool() : nullptr;
    if (!view.PopupFigure || !layer || !tool)
        return;
    const int index = ~Item->data().toInt();
    // Figure and point are copied before the mode switch, so the verb gets the clicked ones even
    // if the switch changes the view's popup fields.
    TFigure* figure = view.PopupFigure;
    const TModelPoint at = view.PopupModelPoint;
    {
        // The guard clears the popup figure even when the verb throws, so that no later paint
        // highlights a figure the verb may have deleted.
        const auto forget = qScopeGuard([&view] { view.PopupFigure = nullptr; });
        view.SetMode(&ModeHandlerClass<TContainerModeEdit>(), 0, -1, -1);
        tool->ExecuteFigureVerb(index, figure, at);
    }
    view.DoLayerViewChanged();
    // The view now asks the edit mode to clean up after the popup: this mode's items go when
    // the menu is done with them (one of them is sending this click).
    if (!IsModeCurrent()) {
        for (QPointer<QAction>& a : addedItems_)
            if (a) {
                // deleteLater waits for the event loop, since deleting the action while its
                // triggered signal is being delivered would pull it from under the sender. Hiding
                // takes it out of the menu at once.
                a->setVisible(false);
                if (a->menu())
                    a->menu()->deleteLater();
                a->deleteLater();
            }
        // With the list emptied, a later FreeAddedItems cannot delete these items directly while
        // their deferred deletion is still due.
        addedItems_.clear();
    }
}

void TContainerModeWithItemPopupMenu::BeforePaint()
{
    TVectorContainer& view = *Container();
    // Needs all three: a popup that is open, its layer and its figure. ItemClick clears the
    // figure, which ends the highlight.
    if (view.PopupShown() && view.PopupLayer && view.PopupFigure)
        view.HighlightFigure(view.PopupPoint().X, view.PopupPoint().Y, view.PopupLayer, view.PopupFigure);
}

// ---------------------------------------------------------------------------------------------
// TContainerModeEdit

void TContainerModeEdit::Activate()
{
    TVectorContainer& view = *Container();
    // The selection shape changes only for an item that is in the filled table and is not a
    // separator, whose SelectMode is -1. Otherwise the view keeps the shape it had. Item 3, for
    // example, sets select mode 2.
    if (Item >= 0 && Item < 8 && EditModeItems().size() == 8 && EditModeItems()[size_t(Item)].SelectMode >= 0)
        view.ContainerSelectMode = static_cast<TContainerSelectMode>(SelectModeOfEditItem(Item));
    view.SnapCursorMoves = true;
    SetPhaseForCount(view);
    view.DoLayerViewChanged();
    view.update();
}

void TContainerModeEdit::Deactivate() { EndSnappedMoves(*this); }

void TContainerModeEdit::GetInfo(TContainerModeInfo& Info)
{
    Info =
        TContainerModeInfo{SEditCaption, SEditHint, SEditButton, 356, Container()->IsCurrentLayerShown(), 'E', 40, 10};
}

void TContainerModeEdit::GetGroup(int, QString& Name, int& ItemCount, int& ImageIndex)
{
    Name.clear();
    // Must match the length of the table InitializeVectorModes fills; Activate tests for the same
    // number.
    ItemCount = 8;
    ImageIndex = -1;
}

void TContainerModeEdit::GetItem(int, int Item, QString& Name, int& ImageIndex, bool& Enabled, int&)
{
    const auto& items = EditModeItems();
    // For an index beyond the table, Name and ImageIndex keep the values the caller passed in.
    if (Item >= 0 && size_t(Item) < items.size()) {
        Name = items[size_t(Item)].Name;
        ImageIndex = items[size_t(Item)].ImageIndex;
    }
    Enabled = true;
}

int TContainerModeEdit::GetCursor(TShiftState Shift, int X, int Y)
{
    TVectorContainer& view = *Container();
    TVectorLayer* layer = view.CurrentVectorLayer();
    if (!layer)
        return crVectorDefault;
    if (view.Tracking())
        return SelectionCursor(Shift);
    // The phase decides which handles count: adjust points of a single figure in epSelect, the
    // frame's handles otherwise. MouseDown tests the same handles in the same order, so keep the
    // two in step.
    if (view.EditPhase() == epSelect) {
        if (TFigure* f = view.SingleSelectedFigure()) {
            const int i = view.AdjustPointAt(X, Y);
            if (i >= 0)
                return layer->AdjustPointCursor(f, i);
        }
    } else if (view.SelectedFigures.Count() > 0) {
        const int h = FrameHandleAt(view, X, Y);
        if (h >= 0)
            return RectHandleCursor(h);
    }
    return SelectionCursor(Shift);
}

// Tries the meanings of a press from the most specific to the least: double click, handle, drag of
// the selected group, then a selection shape. If the shape turns out to be a plain click,
// EPointTracked arrives and the figure under the cursor decides.
void TContainerModeEdit::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled)
{
    TVectorContainer& view = *Container();
    TVectorLayer* layer = view.CurrentVectorLayer();
    if (Button != mbLeft || !layer)
        return;
    Handled = true;
    // Declared ahead of all the returns below, so the notification goes out on each of them and
    // also when an exception leaves the method.
    const TViewChangedAtEnd atEnd{view};

    if (Shift & ssDouble) {
        const TModelPoint p = ModelPointAt(view, layer, X, Y);
        if (TFigure* f = layer->FindFigureAt(p, PixelSizeAt(view, layer, X, Y), true, nullptr))
            if (TVectorLayerGui* tool = layer->DrawingTool())
                tool->FigureDoubleClick(&view, f);
        return;
    }
    // Holding Ctrl and Alt together passes over the handles, so a selection shape can be started
    // right on top of one.
    if (!((Shift & ssCtrl) && (Shift & ssAlt))) {
        if (view.EditPhase() == epSelect && view.SingleSelectedFigure() && view.AdjustPointAt(X, Y) >= 0) {
            view.DragAdjustPoint(X, Y);
            return;
        }
        if (view.EditPhase() == epGroup && view.SelectedFigures.Count() > 0 && FrameHandleAt(view, X, Y) >= 0) {
            view.TransformSelection(X, Y, false);
            return;
        }
    }
    TFigure* hit = HitFigure(view, layer, X, Y);
    if (view.EditPhase() == epGroup && hit && view.SelectedFigures.Contains(hit) && !AnyModifier(Shift)) {
        // The extent before and after the drag tells a real move from a mere click, as
        // DragSelection's result is not consulted here.
        const TModelRect before = hit->GetModelExtent();
        view.DragSelection(false, false);
        const TModelRect after = hit->GetModelExtent();
        const bool moved = before.Left != after.Left || before.Top != after.Top || before.Right != after.Right
                           || before.Bottom != after.Bottom;
        // A click without a move on the only selected figure goes back to epSelect. Together with
        // the switch to epGroup further down, repeated clicks alternate between the two phases.
        // With several figures selected the phase stays epGroup.
        if (!moved && view.SingleSelectedFigure() == hit)
            view.SetEditPhase(epSelect);
        return;
    }

    TFigure* previousSingle = view.SingleSelectedFigure();
    try {
        TFigurePack found(false, false);
        view.SelectInShape(found);
        // Modifiers are asked from the view after the shape is finished; Shift still holds those
        // of the initial press.
        CombineObjectPacks(view.SelectedFigures, found, CombineModeOf(InputShift(view)));
        // The notification is skipped only when the same single figure stays selected. The second
        // test is needed because SingleSelectedFigure is null for none and for several alike:
        // going from two figures to three would otherwise look like no change.
        if (view.SingleSelectedFigure() != previousSingle || !previousSingle)
            view.SelectionChanged();
        SetPhaseForCount(view);
    } catch (const EPointTracked&) {
        // A plain click: what lies under it decides.
        const TShiftState shift = InputShift(view);
        hit = HitFigure(view, layer, X, Y);
        if (hit && hit == view.SingleSelectedFigure() && !AnyModifier(shift)) {
            // Returns without SetPhaseForCount, which for one figure would put DefaultEditPhase
            // back and undo this switch.
            view.SetEditPhase(epGroup);
            view.update();
            return;
        }
        if (hit) {
            TFigurePack one(false, false);
            one.Add(hit, false);
            CombineObjectPacks(view.SelectedFigures, one, CombineModeOf(shift));
            // One repaint shows the redrawn content and the new marks together.
            view.SelectionChanged();
            view.InvalidateContent(true, false);
        } else if (!AnyModifier(shift)) {
            // Only a plain click on an empty spot clears the selection. With a modifier held, a
            // click that misses leaves the collected figures alone.
            view.SelectedFigures.Clear();
            view.SelectionChanged();
        }
        SetPhaseForCount(view);
    }
}

void TContainerModeEdit::BeforePaint()
{
    TVectorContainer& view = *Container();
    // The popup highlight comes before the early return, so it also shows for a figure that is not
    // selected.
    TContainerModeWithItemPopupMenu::BeforePaint();
    if (view.SelectedFigures.Count() == 0)
        return;
    PaintMarks(view, [&](TCanvas& Canvas) { view.DrawSelectionMarks(Canvas, view.EditPhase() == epGroup); });
}

void TContainerModeEdit::TrackingPosition(const TFlatPoint&, TFlatPoint& Pos)
{
    if (Container()->SnapAllowed)
        SnapTracked(*Container(), Pos);
}

void TContainerModeEdit::PointTracked(TFlatPoint& Pos, bool&)
{
    if (Container()->SnapAllowed)
        SnapTracked(*Container(), Pos);
}

// ---------------------------------------------------------------------------------------------
// TContainerModeEditPoints

TContainerModeEditPoints::~TContainerModeEditPoints() { freeDeleteItem(); }

void TContainerModeEditPoints::freeDeleteItem()
{
    // The QPointer is null when the menu has deleted the item already, and deleting null does
    // nothing.
    delete deleteItem_.data();
    deleteItem_ = nullptr;
}

void TContainerModeEditPoints::Activate()
{
    TVectorContainer& view = *Container();
    view.SnapCursorMoves = true;
    // Selected points are plain indexes into one figure's adjust points and mean nothing for
    // another figure, so the mode starts with none.
    view.SelectedPoints.Clear();
    view.DoLayerViewChanged();
    view.update();
}

void TContainerModeEditPoints::Deactivate() { EndSnappedMoves(*this); }

void TContainerModeEditPoints::GetInfo(TContainerModeInfo& Info)
{
    TVectorContainer& view = *Container();
    Info = TContainerModeInfo{SEditPointsCaption, SEditPointsHint, SEditPointsButton, 1404, false, 'X', 40, 20};
    TVectorLayer* layer = view.CurrentVectorLayer();
    TFigure* figure = view.SingleSelectedFigure();
    if (!layer || !figure || !view.IsCurrentLayerShown() || view.IsDrawModeActive())
        return;
    // The mode is offered only when the figure has at least one adjust point that is a vertex;
    // Enabled was set to false above and stays so otherwise.
    for (const TAdjustPoint& p : layer->GetAdjustPoints(figure, *view.GetLayerTransformator(layer)))
        if (p.IsVertex) {
            Info.Enabled = true;
            return;
        }
}

int TContainerModeEditPoints::GetCursor(TShiftState Shift, int X, int Y)
{
    TVectorContainer& view = *Container();
    if (!view.CurrentVectorLayer())
        return crArrow;
    const int i = view.SingleSelectedFigure() ? view.AdjustPointAt(X, Y) : -1;
    if (i >= 0 && view.SelectedPoints.Contains(i))
        return crVectorDefault;
    // A frame is offered from two points up. MouseDown uses the same limit.
    if (view.SelectedPoints.Count() > 1) {
        const int h = FrameHandleAt(view, X, Y);
        if (h >= 0)
            return RectHandleCursor(h);
    }
    return SelectionCursor(Shift);
}

void TContainerModeEditPoints::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled)
{
    TVectorContainer& view = *Container();
    if (Button != mbLeft || !view.SingleSelectedFigure())
        return;
    Handled = true;
    const TViewChangedAtEnd atEnd{view};
    // Frame handles are tried before the points, so where both lie under the cursor the press
    // transforms the selected points instead of dragging them.
    if (view.SelectedPoints.Count() > 1 && FrameHandleAt(view, X, Y) >= 0) {
        view.TransformSelection(X, Y, true);
        return;
    }
    const int i = view.AdjustPointAt(X, Y);
    if (i >= 0 && view.SelectedPoints.Contains(i) && !AnyModifier(Shift)) {
        view.DragSelection(true, false);
        return;
    }
    try {
        // The points are gathered apart from SelectedPoints, so an exception during tracking
        // leaves the selection as it was.
        TIntegerPack found;
        view.SelectPointsInShape(found);
        CombineIntegerPacks(view.SelectedPoints, found, CombineModeOf(InputShift(view)));
        view.DoLayerViewChanged();
        view.update();
    } catch (...) {
        // A selection that cannot be computed leaves the previous one.
    }
}

void TContainerModeEditPoints::PopupMenu(int X, int Y, QMenu* Menu, bool&)
{
    // Done ahead of the checks, so an item from an earlier popup is gone even when this one adds
    // none.
    freeDeleteItem();
    TVectorContainer& view = *Container();
    if (!Menu || !view.SingleSelectedFigure())
        return;
    const int i = view.AdjustPointAt(X, Y);
    // The delete entry appears only when the popup opens on a selected point; elsewhere the menu
    // is left unchanged.
    if (i < 0 || !view.SelectedPoints.Contains(i))
        return;
    auto* item = new QAction(SDeleteItem, Menu);
    item->setProperty("ImageIndex", 16);
    item->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
    item->setData(-1);
    QObject::connect(item, &QAction::triggered, item,
                     [this] { Application::GuardedCall([&] { Container()->DeleteSelection(true, true); }); });
    const QList<QAction*> existing = Menu->actions();
    Menu->insertAction(existing.isEmpty() ? nullptr : existing.first(), item);
    deleteItem_ = item;
}

void TContainerModeEditPoints::AfterPopup() { freeDeleteItem(); }

void TContainerModeEditPoints::BeforePaint()
{
    TVectorContainer& view = *Container();
    if (!view.SingleSelectedFigure())
        return;
    PaintMarks(view, [&](TCanvas& Canvas) { view.DrawAdjustPointMarks(Canvas, false, true); });
}

// ---------------------------------------------------------------------------------------------
// TContainerModeDraw

namespace {
TVectorLayerGui* ToolOf(TVectorContainer& View)
{
    TVectorLayer* layer = View.CurrentVectorLayer();
    return layer ? layer->DrawingTool() : nullptr;
}

// The tool's "no figure" values.
bool IsNoFigure(const TFigure* F) { return !F || reinterpret_cast<uintptr_t>(F) == 1; }
} // namespace

void TContainerModeDraw::UpdateState()
{
    Container()->DrawToolGroup = Group;
    Container()->DrawToolItem = Item;
}

void TContainerModeDraw::Activate()
{
    TVectorContainer& view = *Container();
    view.SnapCursorMoves = true;
    // A selection that is already empty is not reported as changed. The selection is then free for
    // the pending figure, which MouseMove selects.
    if (view.SelectedFigures.Count() > 0) {
        view.SelectedFigures.Clear();
        view.SelectionChanged();
    }
}

void TContainerModeDraw::Deactivate()
{
    if (ViewGone(*this))
        return;
    TVectorContainer& view = *Container();
    view.SnapCursorMoves = false;
    // Leaving the mode can find a figure begun by MouseMove and not yet placed by a click; the
    // view is told to finish with it here.
    view.FinishPendingFigure();
    view.update();
}

void TContainerModeDraw::GetInfo(TContainerModeInfo& Info)
{
    Info =
        TContainerModeInfo{SDrawCaption, SDrawHint, SDrawButton, 360, Container()->IsCurrentLayerShown(), 'D', 50, 10};
}

int TContainerModeDraw::GetGroupCount()
{
    TVectorLayerGui* tool = ToolOf(*Container());
    // Without a tool there is still one group holding one item named SDrawCaption; GetGroup and
    // GetItem answer to match.
    return tool ? tool->GetToolGroupCount() : 1;
}

void TContainerModeDraw::GetGroup(int Index, QString& Name, int& ItemCount, int& ImageIndex)
{
    if (TVectorLayerGui* tool = ToolOf(*Container())) {
        tool->GetToolGroup(Index, Name, ItemCount, ImageIndex);
        return;
    }
    Name.clear();
    ItemCount = 1;
    ImageIndex = -1;
}

void TContainerModeDraw::GetItem(int Group, int Item, QString& Name, int&, bool&, int&)
{
    TVectorLayerGui* tool = ToolOf(*Container());
    Name = tool ? tool->GetToolItemName(Group, Item) : SDrawCaption;
}

bool TContainerModeDraw::IsOwnerDraw() { return Container()->CurrentVectorLayer() != nullptr; }

void TContainerModeDraw::DrawItem(int Group, int Item, const QRect& Rect, TCanvas& Canvas)
{
    if (TVectorLayerGui* tool = ToolOf(*Container()))
        tool->DrawToolItem(Group, Item, Rect, Canvas);
}

int TContainerModeDraw::GetCursor(TShiftState, int X, int Y)
{
    TVectorContainer& view = *Container();
    TVectorLayerGui* tool = ToolOf(view);
    if (!tool || view.Tracking())
        return crVectorDefault;
    const int c =
        tool->GetToolCursor(ModelPointAt(view, view.CurrentVectorLayer(), X, Y), view.DrawToolGroup, view.DrawToolItem);
    // Zero from the tool means it has no cursor of its own for this place.
    return c == 0 ? crVectorDefault : c;
}

void TContainerModeDraw::MouseMove(TShiftState, int X, int Y)
{
    TVectorContainer& view = *Container();
    TCoordinateTransformator& t = *view.GetLayerTransformator(nullptr);
    TFlatPoint flat = t.PaintToFlat({X, Y});
    TVectorLayerGui* tool = ToolOf(view);
    // While a figure is being created or tracked, moves must not begin a second one or shift the
    // pending one.
    if (!tool || view.Creating || view.Tracking())
        return;
    // Once a figure is pending, each move only drags it along at the snapped position; StartFigure
    // is not called again until PendingFigure is null.
    if (view.PendingFigure) {
        TFlatPoint snapped = flat;
        view.SnapPoint(flat, nullptr, snapped);
        tool->TrackFigure(&view, view.PendingFigure, t.FlatToPaint(snapped));
        return;
    }
    TFigure* started = tool->StartFigure(&view, Group, Item, {X, Y});
    // The tool may return null or the marker value 1. Neither may be stored or dereferenced, and
    // the next move simply asks again.
    if (IsNoFigure(started))
        return;
    view.PendingFigure = started;
    view.SelectedFigures.Clear();
    view.SelectedFigures.Add(started, false);
    view.SelectionChanged();
}

void TContainerModeDraw::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled)
{
    TVectorContainer& view = *Container();
    TVectorLayer* layer = view.CurrentVectorLayer();
    TVectorLayerGui* tool = layer ? layer->DrawingTool() : nullptr;
    if (Button != mbLeft || !layer || !layer->Editable || !tool)
        return;
    // A press that arrives while a figure is being created is taken and dropped, so nobody else
    // acts on it.
    Handled = true;
    if (view.Creating)
        return;
    view.Creating = true;
    // Resets the flag on every way out, the early return included. Left set, it would block all
    // later moves and presses of this mode.
    struct ClearCreating {
        bool& f;
        ~ClearCreating() { f = false; }
    } clear{view.Creating};
    try {
        MouseMove(Shift, X, Y);
        view.HideCrossCursor();
        TFigure* pending = view.PendingFigure;
        // Cleared before the tool runs, so even if CreateFigure throws or yields nothing, the next
        // move starts afresh instead of tracking a figure the tool has already been given.
        view.PendingFigure = nullptr;
        TFigure* created = tool->CreateFigure(&view, Group, Item, IsNoFigure(pending) ? nullptr : pending);
        if (IsNoFigure(created))
            return;
        // Snapping comes before DoFigureCreated, so whoever is notified sees the figure at its
        // final place. The layer is refreshed last, once the datasets have been dealt with.
        view.SnapFigureToGrid(layer, created, false, true);
        view.DoFigureCreated(created);
        TFigurePack pack(false, false);
        pack.Add(created, false);
        view.ShowFiguresInDatasets(layer, pack);
        layer->Refresh(false);
    } catch (...) {
        Application::HandleException();
    }
}

void TContainerModeDraw::TrackingPosition(const TFlatPoint& Previous, TFlatPoint& Pos)
{
    // This mode snaps without asking SnapAllowed, unlike the edit mode. DoTrackQuery comes second,
    // so it receives the snapped position.
    SnapTracked(*Container(), Pos);
    Container()->DoTrackQuery(Previous, Pos);
}

void TContainerModeDraw::PointTracked(TFlatPoint& Pos, bool&) { SnapTracked(*Container(), Pos); }

// ---------------------------------------------------------------------------------------------
// Start-up

void InitializeVectorModes()
{
    TVectorContainer::DrawModeClass = &ModeHandlerClass<TContainerModeDraw>();
    TVectorContainer::EditModeClass = &ModeHandlerClass<TContainerModeEdit>();
    TVectorContainer::EditPointsModeClass = &ModeHandlerClass<TContainerModeEditPoints>();
    // The order is fixed by SelectModeOfEditItem, which expects separators at 2 and 5, and the
    // length of 8 by Activate. Adding or moving an entry means changing both, and GetGroup as
    // well.
    EditItemTable() = {{SInsideRect, 1241, smInsideRect},     {SByRect, 1242, smByRect},
                       {QStringLiteral("-"), -1, -1},         {SInsidePolygon, 1243, smInsidePolygon},
                       {SByPolygon, 1244, smByPolygon},       {QStringLiteral("-"), -1, -1},
                       {SInsideCircle, 1245, smInsideCircle}, {SByCircle, 1246, smByCircle}};
}

void FinalizeVectorModes()
{
    TVectorContainer::DrawModeClass = nullptr;
    TVectorContainer::EditModeClass = nullptr;
    TVectorContainer::EditPointsModeClass = nullptr;
    // Empties the table but keeps the vector itself, so a late EditModeItems call still gets a
    // valid, empty list.
    EditItemTable().clear();
}
