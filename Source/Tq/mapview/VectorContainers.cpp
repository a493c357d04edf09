/*
 * Turns mouse input in a layered map view into selection, hit testing and edits of the figures of
 * the current vector layer. The selection lives in SelectedFigures and SelectedPoints; after a
 * change SelectionChanged hands it to the layer, and DoLayerViewChanged derives SelectionBounds
 * and may reset the edit phase. The drag methods show a preview over a copy of the content, and
 * change the figures inside an undo block once the input has ended. Commit, repaint and the
 * refresh of bound tables follow. Positions pass through device pixels, flat coordinates (where
 * snapping happens) and the model coordinates of a layer, so the transformator in use must be the
 * one of the layer concerned.
 */
#include "VectorContainers.h"

#include "Affines.h"
#include "Canvas.h"
#include "ContTrack.h"
#include "ContTrans.h"
#include "Dialogs.h"
#include "GenUtils.h"
#include "KelvoRes.h"
#include "Progress.h"
#include "PrpStrms.h"
#include "Shapes.h"
#include "ShapesGui.h"
#include "ScopeCleanup.h"
#include "SpIndex.h"

#include <QPointer>
#include <QGuiApplication>
#include <QPainter>
#include <QScopeGuard>
#include <QTransform>
#include <algorithm>
#include <cmath>

using namespace VectorContainersTexts;

// The creation function yields nullptr, so asking this entry for a layer gives none. It stands as
// a link in the class chain, with TCompositionLayer::ClassInfo as its parent.
const TLayerClassInfo TVectorLayer::ClassInfo{
    "TVectorLayer",
    {0x8B0E2F14, 0x4C3A, 0x4D71, {0xA6, 0x5E, 0x19, 0x2B, 0x7C, 0x0D, 0x93, 0x48}},
    &TCompositionLayer::ClassInfo,
    [](TCompositionPage*, TFolderLayer*) -> TCompositionLayer* { return nullptr; },
    nullptr,
    nullptr};

// The three mode classes start as null and have to be assigned before use. While they are null,
// modeIs answers false, so the draw and edit-points tests fail, and a Ctrl+Alt click selects
// without switching the mode.
const TContainerModeHandlerClass* TVectorContainer::DrawModeClass = nullptr;
const TContainerModeHandlerClass* TVectorContainer::EditModeClass = nullptr;
const TContainerModeHandlerClass* TVectorContainer::EditPointsModeClass = nullptr;

// The base answer is an empty verb; a layer's tool overrides this to offer something for the
// figure.
TMenuVerb TVectorLayerGui::GetFigureVerb(int, TFigure*, const TModelPoint&) { return {}; }

// One options object serves the whole process, built at the first call. It is returned by
// reference, so a temporary change, such as the one ReattachLinkedFigures makes to AutoUpdate, is
// seen by every view until it is put back.
TVectorEditOptions& VectorEditOptions()
{
    static TVectorEditOptions options;
    return options;
}

// --- TVectorComposition ------------------------------------------------------------------------

void TVectorComposition::WriteProperties(TPropertyStream& Stream)
{
    TGeoComposition::WriteProperties(Stream);
    // The last arguments, false for the grid and true for near-only, are the same as in
    // ReadProperties. Change them in pairs, or a written composition may read back with another
    // setting.
    Stream.WriteBoolean(QStringLiteral("SnapToGrid"), SnapToGrid, false);
    Stream.WriteBoolean(QStringLiteral("SnapToGridOnlyNear"), SnapToGridOnlyNear, true);
}

void TVectorComposition::ReadProperties(TPropertyStream& Stream)
{
    TGeoComposition::ReadProperties(Stream);
    SnapToGrid = Stream.ReadBoolean(QStringLiteral("SnapToGrid"), false);
    SnapToGridOnlyNear = Stream.ReadBoolean(QStringLiteral("SnapToGridOnlyNear"), true);
}

// --- Helpers ---------------------------------------------------------------------------------

namespace {

// The device rectangle of the selection is kept with Bottom as the smaller Y, so that the
// emptiness test of flat rectangles holds for it too.
TFlatRect unionDevicePoint(const TFlatRect& R, const TDoublePoint& P) { return FlatRectUnion(R, RectOfPoint(P)); }

// Played back with an edit, at both ends of its block: fits the view's selection frame to the
// figures and records itself again, so that the next undo or redo of the block does so too. The
// one played last sees the figures as the playback left them.
std::function<void()> frameFollower(QPointer<TVectorContainer> View, TUndoList* List)
{
    // The view is held by a QPointer because the undo list can outlive it; a destroyed view ends
    // the chain, since nothing is recorded again. The list is a plain pointer and must exist
    // whenever the item is played.
    return [View, List] {
        if (!View)
            return;
        View->RefreshSelection();
        TUndoList::AddItem(List, nullptr, 0, frameFollower(View, List), {}, QString(), nullptr, {}, 0);
    };
}

// Runs Body between the layered view's change brackets inside one undo block of the view.
template <class F>
void inChange(TVectorContainer& View, const QString& Caption, F&& Body)
{
    View.BeginChange(Caption, 0);
    TUndoList* list = View.GetUndoList();
    TUndoList::StartUpdate(list, Caption, frameFollower(&View, list));
    {
        // Closes the brackets in reverse order of opening, the undo block first and the view's
        // change second, also when Body throws. The list is fetched once above, so the block is
        // finished on the same list it was started on.
        const auto end = OnScopeExit([&] {
            TUndoList::FinishUpdate(list, 0, frameFollower(&View, list));
            View.EndChange(0);
        });
        Body();
    }
}

// The view's drawing surfaces keep their state between two calls; restores a value on exit.
template <class T>
class TRestore {
public:
    // The old value is copied in the initialiser list, before the body overwrites it. Value is
    // taken by copy, so passing something that depends on Ref is harmless. The referenced variable
    // must outlive the scope; the destructor also runs when an exception passes through.
    TRestore(T& Ref, T Value) : ref_(Ref), saved_(Ref) { ref_ = Value; }
    ~TRestore() { ref_ = saved_; }
    TRestore(const TRestore&) = delete;
    TRestore& operator=(const TRestore&) = delete;

private:
    T& ref_;
    T saved_;
};

TModelPoint operator+(const TModelPoint& A, const TModelPoint& B) { return {A.X + B.X, A.Y + B.Y}; }
TModelPoint operator-(const TModelPoint& A, const TModelPoint& B) { return {A.X - B.X, A.Y - B.Y}; }

// Where a hint shows beside the cursor.
constexpr int HighlightHintOffsetX = 12, HighlightHintOffsetY = 16;

bool finitePoint(const TDoublePoint& P) { return std::isfinite(P.X) && std::isfinite(P.Y); }

// The affine map of device pixels that takes the bitmap corners through the model matrix M.
QTransform deviceTransformOf(TCoordinateTransformator& T, const TTransformMatrix& M, int W, int H)
{
    // One pixel goes to model coordinates, through M, and back to a pixel. M works on model
    // coordinates, so it can't be handed to the painter directly.
    const auto map = [&](int X, int Y) {
        const TDoublePoint d = T.ModelToPaintDouble(M.Apply(T.PaintDoubleToModel({double(X), double(Y)})));
        return d;
    };
    W = std::max(W, 1);
    H = std::max(H, 1);
    // Three corners fix an affine map: d0 gives the shift, d1 and d2 the images of the two axes.
    // With W = 100, d0 = (10, 20) and d1 = (210, 20), the first row is (200 / 100, 0 / 100) = (2,
    // 0), a doubling in X. Where the projection isn't affine, the result is exact at these three
    // corners and approximate elsewhere. A corner that can't be converted gives the identity.
    const TDoublePoint d0 = map(0, 0), d1 = map(W, 0), d2 = map(0, H);
    if (!finitePoint(d0) || !finitePoint(d1) || !finitePoint(d2))
        return {};
    return QTransform((d1.X - d0.X) / W, (d1.Y - d0.Y) / W, (d2.X - d0.X) / H, (d2.Y - d0.Y) / H, d0.X, d0.Y);
}

// Walks the folder tree depth first in layer order and appends to Out without clearing it. The two
// casts are tested independently, so a layer that is both a vector layer and a folder is added and
// then searched as well.
void collectVectorLayers(TFolderLayer& Folder, std::vector<TVectorLayer*>& Out)
{
    for (int i = 0; i < Folder.GetLayerCount(); ++i) {
        TCompositionLayer* l = Folder.GetLayer(i);
        if (auto* v = dynamic_cast<TVectorLayer*>(l))
            Out.push_back(v);
        if (auto* f = dynamic_cast<TFolderLayer*>(l))
            collectVectorLayers(*f, Out);
    }
}

} // namespace

// --- TVectorContainer ----------------------------------------------------------------------------

namespace {
// The view as a figure's property page sees it.
class TContainerPageView final : public IShapePageView {
public:
    explicit TContainerPageView(TVectorContainer& View) : view_(View) {}
    ~TContainerPageView() override { ForgetShapePageView(this); }
    TCoordinateTransformator* GetLayerTransformator() override
    {
        return view_.GetLayerTransformator(view_.CurrentVectorLayer());
    }
    void FlashAdjustPoints(TFigure& Figure, int Start, int Count) override
    {
        TIntegerDynArray indexes;
        // Expands the run into explicit indexes; the callee wants the last position in the array,
        // not the count. Start = 4 and Count = 3 give {4, 5, 6} with High = 2. A Count of 0 gives
        // High = -1, and no point is drawn.
        for (int i = 0; i < Count; ++i)
            indexes.push_back(Start + i);
        view_.FlashAdjustPoints(view_.CurrentVectorLayer(), &Figure, indexes, Count - 1, false);
    }
    TCustomContainer* GetContainer() override { return &view_; }

private:
    TVectorContainer& view_;
};
} // namespace

TVectorContainer::TVectorContainer(QWidget* Parent) : TLayeredContainer(Parent) {}

IShapePageView* TVectorContainer::ShapePageView()
{
    // Created at the first request and then reused, so callers get the same pointer while the view
    // lives. The view owns the object, which in turn refers back to the view; callers must not
    // delete it.
    if (!pageView_)
        pageView_ = std::make_unique<TContainerPageView>(*this);
    return pageView_.get();
}

// The override is a borrowed pointer, set by TDragFrameScope to a frame of its own. It is dropped,
// not deleted, before the base destructors run.
TVectorContainer::~TVectorContainer() { ContentBitmapOverride = nullptr; }

bool TVectorContainer::GetSnapEnabled()
{
    // Snapping is stored in the composition, not in the view, so views of one composition share
    // it. With no composition, or one of another class, this answers false and the setter does
    // nothing, which also makes TShiftSnapScope ineffective there.
    auto* vc = dynamic_cast<TVectorComposition*>(Composition());
    return vc && vc->SnapToGrid;
}

void TVectorContainer::SetSnapEnabled(bool Value)
{
    if (auto* vc = dynamic_cast<TVectorComposition*>(Composition()))
        vc->SnapToGrid = Value;
}

void TVectorContainer::SnapPoint(const TFlatPoint& Pos, TCompositionLayer* Layer, TFlatPoint& Result)
{
    // The base class snaps first. Its result stands in every early return below, and a grid node
    // replaces it only at the end.
    TLayeredContainer::SnapPoint(Pos, Layer, Result);
    auto* vc = dynamic_cast<TVectorComposition*>(Composition());
    const double gx = GetGridSizeX(), gy = GetGridSizeY();
    // Written as !(g > 0) rather than g <= 0 so that a NaN grid size is refused along with zero
    // and negative ones; the divisions below need a positive size.
    if (!vc || !vc->SnapToGrid || !(gx > 0) || !(gy > 0) || !std::isfinite(Pos.X) || !std::isfinite(Pos.Y))
        return;
    // Halves go to the even node.
    const TFlatPoint node{std::nearbyint(Pos.X / gx) * gx, std::nearbyint(Pos.Y / gy) * gy};
    if (!std::isfinite(node.X) || !std::isfinite(node.Y))
        return;
    // Near-only takes the node just within the pick radius. With a grid of 10 and Pos (23, 48) the
    // node is (20, 50), about 3.6 away: a radius of 4 takes it, a radius of 3 leaves the base
    // result. A radius that isn't finite also leaves it.
    if (vc->SnapToGridOnlyNear) {
        const double radius = Transformator().PickRadiusFlat();
        if (!std::isfinite(radius) || FlatPointDistance(node, Pos) > radius)
            return;
    }
    Result = node;
}

TVectorLayer* TVectorContainer::CurrentVectorLayer() { return dynamic_cast<TVectorLayer*>(GetCurrentLayer()); }

TFigure* TVectorContainer::SingleSelectedFigure() const
{
    return SelectedFigures.Count() == 1 ? SelectedFigures.GetFigure(0) : nullptr;
}

// The early return also ends a recursion: DoLayerViewChanged asks for epSelect when the selection
// has no bounds, and that comes back here. Asking for epGroup with nothing selected thus sets
// epGroup, is sent back to epSelect, and stops when the second request finds the phase already
// set. Callers can't assume the phase they asked for holds afterwards.
void TVectorContainer::SetEditPhase(TEditPhase Phase)
{
    if (editPhase_ == Phase)
        return;
    editPhase_ = Phase;
    DoLayerViewChanged();
}

namespace {
bool modeIs(TContainerModeHandler* Mode, const TContainerModeHandlerClass* Class)
{
    // Accepts the same class object or an equal class name. A mode derived from Class under its
    // own name is not recognised, and a null mode or class gives false.
    return Mode && Class && (&Mode->ClassType() == Class || Mode->ClassName() == Class->ClassName);
}
} // namespace

bool TVectorContainer::IsDrawModeActive() { return IsCurrentLayerShown() && modeIs(CurrentMode(), DrawModeClass); }

bool TVectorContainer::IsEditPointsModeActive()
{
    return IsCurrentLayerShown() && modeIs(CurrentMode(), EditPointsModeClass);
}

// Must follow a direct change of SelectedFigures, which tells nobody by itself. The layer gets the
// new selection first, then the bounds and phase are derived, and OnSelectionChanged comes last so
// that its handler sees them up to date. A layer that isn't editable is skipped, but the view and
// the handler are still informed.
void TVectorContainer::SelectionChanged()
{
    TVectorLayer* l = CurrentVectorLayer();
    if (l && l->Editable) {
        bool redraw = false;
        try {
            // In draw mode the layer is given null instead of the selection, although
            // SelectedFigures keeps its contents. The result tells whether the content must be
            // drawn anew or a plain repaint is enough.
            redraw = l->SetSelection(IsDrawModeActive() ? nullptr : &SelectedFigures);
        } catch (...) {
            // The view's selection stands; a layer that refuses it is repainted as it is.
        }
        if (redraw)
            InvalidateContent(true, false);
        else
            update();
        if (IsDrawModeActive() && SelectedFigures.Count() == 1)
            SetEditPhase(DefaultEditPhase);
    }
    DoLayerViewChanged();
    if (OnSelectionChanged)
        OnSelectionChanged(this);
}

// Commits the selected figures after a move or transformation. The layer's flags decide which
// steps run: figure by figure, linked figures for the whole selection, or neither; Refresh follows
// in any case. A protected figure ends the loop by an exception, so callers check protection
// before they change anything.
void TVectorContainer::CommitLayerChanges()
{
    TVectorLayer* l = CurrentVectorLayer();
    if (!l)
        return;
    const uint8_t flags = l->AttributeFlags();
    if (flags & VectorLayerFlags::CommitFigures)
        for (int i = 0; i < SelectedFigures.Count(); ++i) {
            TFigure* f = SelectedFigures.GetFigure(i);
            CheckNotProtected(l, f);
            l->CommitFigure(f);
        }
    if (flags & VectorLayerFlags::LinkedUpdate)
        l->CommitLinked(SelectedFigures);
    l->Refresh(false);
}

void TVectorContainer::DeleteSelectedFigures()
{
    TVectorLayer* l = CurrentVectorLayer();
    if (!l || SelectedFigures.Count() == 0)
        return;
    // The figures are copied to a separate pack because the selection must be empty before
    // DeleteFigures runs, while the layer still needs the list. This method opens no undo block
    // and doesn't call SelectionChanged; DeleteSelection does both around it.
    TFigurePack gone(false, false);
    for (int i = 0; i < SelectedFigures.Count(); ++i)
        gone.Add(SelectedFigures.GetFigure(i), false);
    // The figures may be freed by the layer: nothing of the view may point at them afterwards.
    SelectedFigures.Clear();
    SelectedPoints.Clear();
    if (gone.Contains(PendingFigure))
        PendingFigure = nullptr;
    if (gone.Contains(PopupFigure))
        PopupFigure = nullptr;
    l->DeleteFigures(gone);
}

bool TVectorContainer::SelectFigureAt(const TModelPoint& Point, bool Add)
{
    TVectorLayer* l = CurrentVectorLayer();
    TContainerLayerTransformator* t = l ? GetLayerTransformator(l) : nullptr;
    if (!t)
        return false;
    // The radius is computed at the point itself, as the scale may vary over the map; where it
    // isn't finite no search is made. A miss returns before the selection is touched, so clearing
    // it is left to the caller, as MouseDown does.
    const double radius = t->PickRadiusAt(Point);
    TFigure* f = std::isfinite(radius) ? l->FindFigureAt(Point, radius, true, nullptr) : nullptr;
    if (!f)
        return false;
    if (!Add)
        SelectedFigures.Clear();
    SelectedFigures.Add(f, false);
    SelectionChanged();
    return true;
}

// For an edit of one point of one figure. The point is committed before ReattachLinkedFigures,
// which reads the figure's points again and so pulls the neighbours to the committed position.
void TVectorContainer::FigureChanged(TVectorLayer* Layer, TFigure* Figure, int PointIndex)
{
    if (!Layer)
        return;
    const uint8_t flags = Layer->AttributeFlags();
    if (flags & VectorLayerFlags::CommitFigures)
        Layer->CommitPoint(Figure, PointIndex);
    if (flags & VectorLayerFlags::LinkedUpdate)
        ReattachLinkedFigures(Layer, Figure);
    Layer->Refresh(false);
}

// Repaints and recomputes the bounds without sending the selection to the layer or calling
// OnSelectionChanged. That suits frameFollower, where an undo has changed the geometry but not
// what is selected.
void TVectorContainer::RefreshSelection()
{
    InvalidateContent(true, false);
    DoLayerViewChanged();
}

void TVectorContainer::DoPopupMenu()
{
    // The layer and figure of an earlier menu are forgotten, and the model point is set, before
    // the base class goes on. Without a transformator PopupModelPoint keeps its previous value.
    PopupLayer = nullptr;
    PopupFigure = nullptr;
    if (TContainerLayerTransformator* t = GetLayerTransformator(nullptr))
        PopupModelPoint = t->PaintToModel(PopupPoint());
    TLayeredContainer::DoPopupMenu();
}

void TVectorContainer::DoLayerViewChanged()
{
    TLayeredContainer::DoLayerViewChanged();
    // Recomputed here because the bounds are in device pixels and go stale with a scroll or zoom
    // as well as with an edit.
    SelectionBounds = SelectionBoundsOf();
    if (FlatRectIsEmpty(SelectionBounds))
        SetEditPhase(epSelect);
}

void TVectorContainer::ContentInvalidated()
{
    TLayeredContainer::ContentInvalidated();
    SelectedFigures.Clear();
    SelectionChanged();
}

void TVectorContainer::DoLayerSelecting(TCompositionLayer* Old, TCompositionLayer* New)
{
    TLayeredContainer::DoLayerSelecting(Old, New);
    FinishPendingFigure();
}

// More than a test: for a protected figure it switches to the layer, makes the figure the sole
// selection to show the culprit, and throws. Call it before opening an undo block or changing
// data. CheckPackNotProtected may be given SelectedFigures itself, although it is cleared here,
// because the exception ends that loop at once.
void TVectorContainer::CheckNotProtected(TVectorLayer* Layer, TFigure* Figure)
{
    if (!Figure || !Figure->GetProtected())
        return;
    if (Layer)
        SetCurrentLayer(Layer);
    SelectedFigures.Clear();
    SelectedFigures.Add(Figure, false);
    SelectionChanged();
    InvalidateContent(true, false);
    throw Exception(SFigureProtected);
}

void TVectorContainer::CheckPackNotProtected(TVectorLayer* Layer, const TFigurePack& Pack)
{
    for (int i = 0; i < Pack.Count(); ++i)
        CheckNotProtected(Layer, Pack.GetFigure(i));
}

// --- Selection -------------------------------------------------------------------------------

void TVectorContainer::SelectInShape(TFigurePack& Pack)
{
    // Tracks a shape with the mouse and fills Pack; the selection itself is left for the caller to
    // change. No layer or no finished shape leaves the pack empty.
    Pack.Clear();
    TVectorLayer* l = CurrentVectorLayer();
    if (!l)
        return;
    std::unique_ptr<TShapeMultipart> shape;
    bool rightToLeft = false;
    {
        // Snapping is off while the outline is drawn, so it follows the cursor exactly, and comes
        // back even if the tracking throws.
        TRestore<bool> snap(SnapAllowed, false);
        switch (ContainerSelectMode) {
        case smInsideRect:
        case smByRect: shape = TrackSelectionRectForLayer(ShapeType::Polygon, l, {}, rightToLeft); break;
        case smInsidePolygon:
        case smByPolygon: shape = TrackPolygonForLayer(ShapeType::Polygon, l); break;
        default: shape = TrackSelectionCircleForLayer(ShapeType::Polygon, l, {}, rightToLeft);
        }
    }
    if (!shape)
        return;
    // The comparison works as an exclusive-or: drawing from right to left swaps the two meanings.
    // smInsideRect drawn left to right gives true != false, so figures must lie inside; right to
    // left gives true != true, and touching is enough. smByRect behaves the other way round.
    // Polygons leave rightToLeft false.
    const bool inside = (ContainerSelectMode == smInsideRect || ContainerSelectMode == smInsidePolygon
                         || ContainerSelectMode == smInsideCircle)
                        != rightToLeft;
    SelectFiguresInShape(l, *shape, inside, Pack);
    update();
}

// The layer first gives the visible-extent candidates cheaply, then each is compared with the
// shape itself. Hidden figures are dropped. A figure without a shape, or of a base type not listed
// in the switch, is kept on its extent alone, since keep starts as true.
void TVectorContainer::SelectFiguresInShape(TVectorLayer* Layer, const TShapeMultipart& Shape, bool Inside,
                                            TFigurePack& Pack)
{
    if (!Layer || Shape.GetPointCount() == 0)
        return;
    TFigurePack candidates(false, false);
    Layer->CollectFigures(const_cast<TShapeMultipart&>(Shape).GetModelExtent(), candidates);
    const TModelPoint shapeFirst = Shape.GetPointAt(0);
    for (int i = 0; i < candidates.Count(); ++i) {
        TFigure* f = candidates.GetFigure(i);
        if (!f->GetVisible())
            continue;
        bool keep = true;
        if (TShapeFigure* s = Layer->FigureShape(f)) {
            switch (s->GetBaseType()) {
            case ShapeType::Point: keep = Shape.ContainsPoint(static_cast<TShapePoint*>(s)->GetPoint()); break;
            case ShapeType::Polyline:
            case ShapeType::Polygon: {
                auto* m = dynamic_cast<TShapeMultipart*>(s);
                if (!m || m->GetPointCount() == 0) {
                    keep = false;
                    break;
                }
                // Crossing outlines settle the matter: touched, but not inside. Without a crossing
                // one vertex stands for the figure. When touching is enough, the reverse case
                // counts too: a small circle drawn in the middle of a large polygon crosses
                // nothing and holds no vertex, but the polygon contains shapeFirst, so it is
                // taken.
                if (OutlinesCross(*m, Shape))
                    keep = !Inside;
                else if (Inside)
                    keep = Shape.ContainsPoint(m->GetPointAt(0));
                else
                    keep = Shape.ContainsPoint(m->GetPointAt(0)) || (m->IsPolygon() && m->ContainsPoint(shapeFirst));
                break;
            }
            case ShapeType::Multipoint: {
                const auto& pts = static_cast<TShapeMultipoint*>(s)->Points();
                const auto in = [&](const TModelPoint& P) { return Shape.ContainsPoint(P); };
                // all_of is true for an empty range, hence the extra test: a multipoint without
                // points must not count as inside. any_of is false for it already.
                keep = Inside ? (!pts.empty() && std::all_of(pts.begin(), pts.end(), in))
                              : std::any_of(pts.begin(), pts.end(), in);
                break;
            }
            default: break;
            }
        }
        if (keep)
            Pack.Add(f, false);
    }
}

// Returns the index of the nearest adjust point that isn't hidden, or -1. GetAdjustPoints gives
// device pixels, comparable with X and Y, while GetAdjustPoint gives model coordinates. With
// PickRadius = 4 the limit is 4.5: a point 3 and 3 pixels away (4.24) is hit, one 4 and 3 away (5)
// is not. The strict comparison gives ties to the lower index.
int TVectorContainer::AdjustPointAt(int X, int Y)
{
    TVectorLayer* l = CurrentVectorLayer();
    TFigure* f = SingleSelectedFigure();
    TContainerLayerTransformator* t = l && f ? GetLayerTransformator(l) : nullptr;
    if (!t)
        return -1;
    const TAdjustPointDynArray points = l->GetAdjustPoints(f, *t);
    int best = -1;
    double bestDistance = PickRadius + 0.5;
    for (size_t i = 0; i < points.size(); ++i) {
        if (points[i].Kind == AdjustKind::Hidden)
            continue;
        const double d = std::hypot(points[i].Point.X - X, points[i].Point.Y - Y);
        if (d < bestDistance) {
            best = static_cast<int>(i);
            bestDistance = d;
        }
    }
    return best;
}

void TVectorContainer::SelectPointsInShape(TIntegerPack& Pack)
{
    Pack.Clear();
    TVectorLayer* l = CurrentVectorLayer();
    TFigure* f = SingleSelectedFigure();
    if (!l || !f)
        return;
    std::unique_ptr<TShapeMultipart> shape;
    try {
        TRestore<bool> snap(SnapAllowed, false);
        switch (ContainerSelectMode) {
        case smInsideRect:
        case smByRect: shape = TrackDividedRectForLayer(ShapeType::Polygon, l, 1, 1); break;
        case smInsidePolygon:
        case smByPolygon: shape = TrackPolygonForLayer(ShapeType::Polygon, l); break;
        default: shape = TrackCircleForLayer(ShapeType::Polygon, l);
        }
    } catch (const Exception&) {
        // An input that ends without a shape (a click, Esc, any failure) takes the point clicked.
        shape.reset();
    }
    // A finished shape decides even if it holds no vertex: the pack is then empty, and the clicked
    // point isn't tried. The values added are positions in the figure's full adjust point list,
    // which is how SelectedPoints is read elsewhere.
    if (shape && shape->GetPointCount() > 0) {
        TContainerLayerTransformator& t = *GetLayerTransformator(l);
        for (int i = 0; i < l->AdjustPointCount(f); ++i) {
            const TAdjustPoint p = l->GetAdjustPoint(f, i, t);
            if (p.Kind != AdjustKind::Hidden && p.IsVertex && shape->ContainsPoint(p.Point))
                Pack.Add(i, false);
        }
        return;
    }
    // No shape: the point clicked.
    const int i = AdjustPointAt(MouseDownPoint().X, MouseDownPoint().Y);
    if (i >= 0)
        Pack.Add(i, false);
}

// --- Deletion and conversion -------------------------------------------------------------------

void TVectorContainer::DeleteSelection(bool Confirm, bool PointsOnly)
{
    TVectorLayer* l = CurrentVectorLayer();
    if (!l)
        return;
    TFigure* single = SingleSelectedFigure();
    if (PointsOnly ? (!single || SelectedPoints.Count() == 0) : SelectedFigures.Count() == 0)
        return;
    // The question appears only if both the caller and the user's options ask for it; an answer
    // other than Yes leaves everything as it was.
    if (Confirm && VectorEditOptions().ConfirmDeletes
        && MessageDlg(SDeleteFigures, mtConfirmation, {mbYes, mbNo}) != mrYes)
        return;
    if (PointsOnly) {
        CheckNotProtected(l, single);
        BeginUndo(SDeletePointsUndo);
        const auto end = OnScopeExit([this] { EndUndo(); });
        l->DeleteAdjustPoints(single, SelectedPoints);
        SelectedPoints.Clear();
        DoLayerViewChanged();
        InvalidateContent(true, false);
        return;
    }
    // Checked before BeginUndo, so a refused deletion leaves no empty entry in the undo list. The
    // caption is chosen here as well, because the count is gone once the figures are deleted.
    CheckPackNotProtected(l, SelectedFigures);
    BeginUndo(SelectedFigures.Count() == 1 ? SDeleteFigureUndo : SDeleteFiguresUndo);
    const auto end = OnScopeExit([this] { EndUndo(); });
    DeleteSelectedFigures();
    SelectionChanged();
    SetEditPhase(SelectedFigures.Count() == 0 ? DefaultEditPhase : epGroup);
    InvalidateContent(true, false);
}

// The coefficients come row by row: x' = M11·x + M12·y + DX, y' = M21·x + M22·y + DY. A plain
// shift is 1, 0, dx, 0, 1, dy, as DragSelection passes it. Undo and the protection check are the
// caller's work.
void TVectorContainer::MoveFigures(TVectorLayer* Layer, const TFigurePack& Pack, double M11, double M12, double DX,
                                   double M21, double M22, double DY)
{
    if (!Layer)
        return;
    TAffineConvertor convertor(M11, M12, DX, M21, M22, DY);
    Layer->ConvertFigures(Pack, convertor);
}

// Applies a matrix given in flat coordinates: the figures are taken to flat, multiplied, and taken
// back through the same View. The three passes belong together and in this order, as the figures
// hold flat coordinates in between. Above 10 figures a progress bar of 3 × 100 steps is shown, and
// the scope guard closes it on failure too.
void TVectorContainer::TransformFigures(TVectorLayer* Layer, const TFigurePack& Pack, TCoordinateTransformator& View,
                                        const TTransformMatrix& Matrix)
{
    if (!Layer || Pack.Count() == 0)
        return;
    const bool progress = Pack.Count() > 10;
    if (progress)
        BeginProgress(300, SConvertingCoords, 150);
    const auto end = OnScopeExit([&] {
        if (progress)
            EndProgress();
    });
    TModelToFlatConvertor toFlat(&View);
    TAffineConvertor affine(Matrix.M11, Matrix.M12, Matrix.DX, Matrix.M21, Matrix.M22, Matrix.DY);
    TFlatToModelConvertor toModel(&View);
    ICoordinateConvertor* passes[3] = {&toFlat, &affine, &toModel};
    for (int i = 0; i < 3; ++i) {
        Layer->ConvertFigures(Pack, *passes[i]);
        if (progress)
            SetProgressPosition(100 * (i + 1));
    }
}

TModelPoint TVectorContainer::snapModel(TVectorLayer* Layer, const TModelPoint& P, bool Snap)
{
    if (!Snap)
        return P;
    TContainerLayerTransformator& t = *GetLayerTransformator(Layer);
    const TFlatPoint flat = t.ModelToFlat(P);
    TFlatPoint snapped = flat;
    SnapPoint(flat, Layer, snapped);
    // Called for its effect, the result being unused: SnapPoint may have asked for the
    // transformator of another layer, and t must be set up for Layer again before FlatToModel.
    GetLayerTransformator(Layer);
    const TModelPoint m = t.FlatToModel(snapped);
    // A snapped position with no finite model counterpart falls back to the unsnapped point, so
    // callers get a usable point as long as P was one.
    return finitePoint(m) ? m : P;
}

// Force works even when snapping is switched off; Near = false also lifts the pick radius limit,
// so vertices go to their node from any distance. SnapPoint reads both settings from the
// composition, so they are changed there for the duration and restored by the guard.
void TVectorContainer::SnapFigureToGrid(TVectorLayer* Layer, TFigure* Figure, bool Force, bool Near)
{
    if (!Layer || !Figure || (!Force && !GetSnapEnabled()))
        return;
    CheckNotProtected(Layer, Figure);
    auto* vc = dynamic_cast<TVectorComposition*>(Composition());
    const bool savedSnap = GetSnapEnabled();
    const bool savedNear = vc ? vc->SnapToGridOnlyNear : true;
    SetSnapEnabled(true);
    if (!Near && vc)
        vc->SnapToGridOnlyNear = false;
    const auto restore = OnScopeExit([&] {
        SetSnapEnabled(savedSnap);
        if (vc)
            vc->SnapToGridOnlyNear = savedNear;
    });
    Layer->BeginUpdateText(SSnapFigureUndo);
    const auto endUpdate = OnScopeExit([Layer] { Layer->EndUpdate(); });
    TContainerLayerTransformator& t = *GetLayerTransformator(Layer);
    std::vector<TAdjustPoint> points;
    // The positions are gathered before the first move, so each vertex is snapped from where it
    // stood at the start, even if moving one shifts another. The indexes stay valid because only
    // existing vertices are moved.
    for (int i = 0; i < Layer->AdjustPointCount(Figure); ++i)
        points.push_back(Layer->GetAdjustPoint(Figure, i, t));
    for (size_t i = 0; i < points.size(); ++i) {
        // Only vertices: moving a handle between or beyond them would insert a point.
        if (!points[i].IsVertex || points[i].Kind == AdjustKind::Hidden
            || !Layer->CanMoveAdjustPoint(Figure, int(i), t))
            continue;
        const TModelPoint to = snapModel(Layer, points[i].Point, true);
        if (to.X != points[i].Point.X || to.Y != points[i].Point.Y)
            Layer->MoveAdjustPoint(Figure, int(i), *GetLayerTransformator(Layer), nullptr, AdjustStage::Finish, to,
                                   points[i].Point);
    }
}

// Pulls vertices of linked layers onto the changed figure where they lie within the layer's
// tolerance of its present geometry. Targets are kept in flat coordinates, the common ground
// between layers with different model coordinates, and converted to each linked layer's model for
// the comparison.
void TVectorContainer::ReattachLinkedFigures(TVectorLayer* Layer, TFigure* Figure)
{
    if (!Layer || !Figure || !Layer->Page())
        return;
    std::vector<TVectorLayer*> layers;
    collectVectorLayers(Layer->Page()->RootFolder(), layers);
    // What the others may snap to, in flat coordinates: nodes, then segments, then other points.
    TContainerLayerTransformator* t = GetLayerTransformator(Layer);
    std::vector<TFlatPoint> nodes;
    for (int i = 0; i < Layer->AdjustPointCount(Figure); ++i) {
        const TAdjustPoint p = Layer->GetAdjustPoint(Figure, i, *t);
        if (p.IsVertex && p.Kind != AdjustKind::Hidden)
            nodes.push_back(t->ModelToFlat(p.Point));
    }
    TSnapCollector collector;
    Figure->GetSnapObjects(collector, 0);
    std::vector<std::pair<TFlatPoint, TFlatPoint>> segments;
    std::vector<TFlatPoint> others;
    for (const auto& o : collector.Objects()) {
        if (auto* s = dynamic_cast<const TSegmentSnapObject*>(o.get()))
            segments.emplace_back(t->ModelToFlat(s->P1), t->ModelToFlat(s->P2));
        else if (auto* p = dynamic_cast<const TPointSnapObject*>(o.get()))
            others.push_back(t->ModelToFlat(p->Point));
    }
    const TModelRect extent = Figure->GetModelExtent();
    const TFlatRect flatExtent = t->ModelRectToFlat(extent);
    TRestore<bool> autoUpdate(VectorEditOptions().AutoUpdate, false);
    for (TVectorLayer* v : layers) {
        if (!v->IsLinked())
            continue;
        // A layer takes part only if its own links name the changed layer. It may name itself,
        // which is why the changed figure is skipped among the candidates below.
        const auto ids = v->LinkedLayers();
        if (std::find(ids.begin(), ids.end(), Layer->ID()) == ids.end())
            continue;
        TContainerLayerTransformator& vt = *GetLayerTransformator(v);
        const double tol = v->Tolerance();
        // All four corners are converted, because an upright rectangle may come out turned in the
        // other layer's coordinates and two opposite corners would then enclose too little.
        TModelRect area = EmptyFlatRect;
        for (const TFlatPoint& c :
             {TFlatPoint{flatExtent.Left, flatExtent.Top}, TFlatPoint{flatExtent.Right, flatExtent.Bottom},
              TFlatPoint{flatExtent.Left, flatExtent.Bottom}, TFlatPoint{flatExtent.Right, flatExtent.Top}})
            area = FlatRectUnion(area, RectOfPoint(vt.FlatToModel(c)));
        if (FlatRectIsEmpty(area))
            continue;
        // Top is the larger Y here, so it grows upwards and Bottom downwards: with a tolerance of
        // 2, Top 10 and Bottom 0 become 12 and -2. Without the margin, figures just outside the
        // extent but within tolerance would be missed.
        area = {area.Left - tol, area.Top + tol, area.Right + tol, area.Bottom - tol};
        // The index gives the candidates; only they are compared point by point.
        TFigurePack candidates(false, false);
        v->CollectFigures(area, candidates);
        const auto toV = [&](const TFlatPoint& P) { return vt.FlatToModel(P); };
        for (int k = 0; k < candidates.Count(); ++k) {
            TFigure* g = candidates.GetFigure(k);
            if (g == Figure)
                continue;
            for (int i = 0; i < v->AdjustPointCount(g); ++i) {
                const TAdjustPoint ap = v->GetAdjustPoint(g, i, vt);
                if (!ap.IsVertex || ap.Kind == AdjustKind::Hidden || !v->CanMoveAdjustPoint(g, i, vt))
                    continue;
                std::optional<TModelPoint> to;
                // The first target within tolerance wins, not the nearest, so the order of the
                // loops is the priority. With a tolerance of 5, a node 4 away is preferred to a
                // segment 1 away.
                const auto tryPoint = [&](const TModelPoint& Q) {
                    if (!to && ModelPointDistance(Q, ap.Point) <= tol)
                        to = Q;
                };
                for (const TFlatPoint& n : nodes)
                    tryPoint(toV(n));
                if (!to && VectorEditOptions().SnapToSegments)
                    for (const auto& [a, b] : segments) {
                        // The ends are converted and the segment is taken as straight in the
                        // linked layer's coordinates. NullValue in X marks that no point was
                        // found; tryPoint then checks the distance once more.
                        TSegmentSnapObject s;
                        s.P1 = toV(a);
                        s.P2 = toV(b);
                        const TModelPoint q = s.Snap(ap.Point, tol);
                        if (finitePoint(q) && q.X != NullValue)
                            tryPoint(q);
                    }
                for (const TFlatPoint& o : others)
                    tryPoint(toV(o));
                if (to && (to->X != ap.Point.X || to->Y != ap.Point.Y))
                    v->MoveAdjustPoint(g, i, vt, nullptr, AdjustStage::Finish, *to, ap.Point);
            }
        }
    }
}

// --- Bounds and marks ------------------------------------------------------------------------------

TFlatRect TVectorContainer::SelectionBoundsOf()
{
    TVectorLayer* l = CurrentVectorLayer();
    TContainerLayerTransformator* t = l ? GetLayerTransformator(l) : nullptr;
    if (!t)
        return EmptyFlatRect;
    TFlatRect r = EmptyFlatRect;
    TFigure* single = SingleSelectedFigure();
    if (single && SelectedPoints.Count() > 0 && IsEditPointsModeActive()) {
        // With points selected in the edit-points mode the frame encloses those points, already in
        // device pixels, instead of the whole figure. Indexes beyond the current list, as may
        // remain after vertices were removed, are ignored.
        const TAdjustPointDynArray points = l->GetAdjustPoints(single, *t);
        for (int i = 0; i < SelectedPoints.Count(); ++i) {
            const int k = SelectedPoints.GetValue(i);
            if (k >= 0 && k < int(points.size()))
                r = unionDevicePoint(r, points[size_t(k)].Point);
        }
        return r;
    }
    for (int i = 0; i < SelectedFigures.Count(); ++i) {
        const TModelRect e = SelectedFigures.GetFigure(i)->GetModelExtent();
        if (FlatRectIsEmpty(e))
            continue;
        // The four corners are converted separately, since a rotated view turns the extent; those
        // without a finite pixel position are left out rather than spoiling the union.
        for (const TModelPoint& c : {TModelPoint{e.Left, e.Top}, TModelPoint{e.Right, e.Top},
                                     TModelPoint{e.Right, e.Bottom}, TModelPoint{e.Left, e.Bottom}}) {
            const TDoublePoint d = t->ModelToPaintDouble(c);
            if (finitePoint(d))
                r = unionDevicePoint(r, d);
        }
    }
    return r;
}

namespace {
// The model frame round device bounds.
TModelRect modelFrameOf(TCoordinateTransformator& T, const TFlatRect& B)
{
    // Converts the device frame back corner by corner, because the marks are drawn from model
    // coordinates. In a rotated view the result can be larger than the device frame, as it is
    // upright in the model.
    TModelRect r = EmptyFlatRect;
    if (FlatRectIsEmpty(B))
        return r;
    for (const TDoublePoint& c : {TDoublePoint{B.Left, B.Top}, TDoublePoint{B.Right, B.Top},
                                  TDoublePoint{B.Right, B.Bottom}, TDoublePoint{B.Left, B.Bottom}}) {
        const TModelPoint m = T.PaintDoubleToModel(c);
        if (finitePoint(m))
            r = FlatRectUnion(r, RectOfPoint(m));
    }
    return r;
}
} // namespace

void TVectorContainer::DrawSelectionMarks(TCanvas& Canvas, bool WithFrame)
{
    TVectorLayer* l = CurrentVectorLayer();
    if (!l || SelectedFigures.Count() == 0)
        return;
    TContainerLayerTransformator& t = *GetLayerTransformator(l);
    // Adjust points are listed only for a single selected figure; with several, the frame is the
    // only mark.
    TAdjustPointDynArray points;
    if (TFigure* f = SingleSelectedFigure())
        for (int i = 0; i < l->AdjustPointCount(f); ++i)
            points.push_back(l->GetAdjustPoint(f, i, t));
    const TModelRect frame = WithFrame ? modelFrameOf(t, SelectionBounds) : EmptyFlatRect;
    DrawMarks(Canvas, false, frame, nullptr, points);
}

void TVectorContainer::DrawAdjustPointMarks(TCanvas& Canvas, bool OnlySelected, bool WithFrame)
{
    TVectorLayer* l = CurrentVectorLayer();
    TFigure* f = SingleSelectedFigure();
    if (!l || !f)
        return;
    TContainerLayerTransformator& t = *GetLayerTransformator(l);
    TAdjustPointDynArray points;
    TBooleanDynArray selected;
    for (int i = 0; i < l->AdjustPointCount(f); ++i) {
        TAdjustPoint p = l->GetAdjustPoint(f, i, t);
        const bool s = SelectedPoints.Contains(i);
        // Unselected points are hidden rather than left out, so that points and selected stay
        // parallel and positions keep matching the layer's indexes.
        if (OnlySelected && !s)
            p.Kind = AdjustKind::Hidden;
        points.push_back(p);
        selected.push_back(s);
    }
    const TModelRect frame = WithFrame && SelectedPoints.Count() > 1 ? modelFrameOf(t, SelectionBounds) : EmptyFlatRect;
    DrawMarks(Canvas, false, frame, &selected, points);
}

void TVectorContainer::FlashAdjustPoints(TVectorLayer* Layer, TFigure* Figure, const TIntegerDynArray& Indexes,
                                         int High, bool All)
{
    if (!Layer || !Figure)
        return;
    TContainerLayerTransformator& t = *GetLayerTransformator(Layer);
    // Device positions are taken once, so the four passes hit the same pixels and the hiding
    // passes cover exactly what was shown.
    const TAdjustPointDynArray device = Layer->GetAdjustPoints(Figure, t);
    static constexpr TColor fills[6] = {0x80FF80, 0xFFFFFF, 0x8080FF, 0xFFFF80, 0xFFFFFF, 0xFFFFFF};
    const auto draw = [&](TCanvas& C) {
        C.SetPen(MakeGdiPen(0, psSolid, 1));
        // High is the last position to use, inclusive, and is also held within the array. Indexes
        // the figure doesn't have are passed over, so an outdated list does no harm.
        for (int k = 0; k <= High && k < int(Indexes.size()); ++k) {
            const int i = Indexes[size_t(k)];
            if (i < 0 || i >= int(device.size()))
                continue;
            const TAdjustPoint& p = device[size_t(i)];
            if (p.Kind == AdjustKind::Hidden && !All)
                continue;
            const double x = std::round(p.Point.X), y = std::round(p.Point.Y);
            // The fill is looked up by the point's kind; kinds above 5 share the last entry. The
            // square is 7 pixels wide round the rounded position: x = 100 starts at 97.
            C.SetBrush(QBrush(ColorToQColor(fills[std::min<int>(p.Kind, 5)])));
            C.Rectangle(QRectF(x - 3, y - 3, 7, 7));
            if (p.Kind == AdjustKind::Virtual) {
                const QPointF h[2] = {{x - 1, y}, {x + 2, y}}, v[2] = {{x, y - 1}, {x, y + 2}};
                C.Polyline(h, 2);
                C.Polyline(v, 2);
            }
        }
    };
    // Shown, hidden, shown, hidden: the squares blink twice and vanish.
    static constexpr int pauses[4] = {50, 100, 50, 0};
    for (int pass = 0; pass < 4; ++pass) {
        DrawOnScreen(draw);
        if (pauses[pass] > 0)
            WaitNoInput(pauses[pass]);
    }
}

void TVectorContainer::FlashAdjustPoints(TFigure* Figure, const TIntegerDynArray& Indexes, int High, bool All)
{
    FlashAdjustPoints(CurrentVectorLayer(), Figure, Indexes, High, All);
}

// Borrows the layer's own selection to draw one figure highlighted on the overlay; the view's
// SelectedFigures isn't touched. A figure that is part of a multiple selection is left alone.
void TVectorContainer::HighlightFigure(int X, int Y, TVectorLayer* Layer, TFigure* Figure)
{
    if (!Layer || !Figure || (SelectedFigures.Count() > 1 && SelectedFigures.Contains(Figure)))
        return;
    TFigurePack previous(false, false);
    Layer->GetSelection(previous);
    const bool wasVisible = Layer->Visible();
    TFigurePack only(false, false);
    only.Add(Figure, false);
    const auto restore = [&] {
        try {
            Layer->SetSelection(&previous);
            if (!wasVisible)
                Layer->SetVisible(false);
        } catch (...) {
            // A highlight is a passing picture: the layer keeps whatever state it could restore.
        }
    };
    // Set before the first change, so the previous selection and a hidden layer's state are put
    // back on leaving, including when drawing throws.
    const auto restoreLayer = qScopeGuard(restore);
    if (!wasVisible)
        Layer->SetVisible(true);
    Layer->SetSelection(&only);
    QImage& overlay = GetOverlayBitmap();
    auto canvas = TCanvas::OnDevice(&overlay);
    Layer->DrawAtOnce(canvas.get(), GetLayerTransformator(Layer), 0, 0);
    // The shared pointer image beside the cursor, where hints appear.
    if (TKelvoImageList* images = SharedImageList(); images && images->Count() > 1)
        canvas->Painter()->drawPixmap(X + HighlightHintOffsetX, Y + HighlightHintOffsetY, images->Image(1));
}

void TVectorContainer::RefreshBoundDatasets(TVectorLayer* Layer, bool Full)
{
    if (!Layer)
        return;
    const auto sets = Layer->BoundDatasets();
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
        try {
            Full ? (*it)->Refresh() : (*it)->Resync();
        } catch (...) {
            // A bound table that cannot follow the edit must not undo it; the others still do.
        }
    }
}

void TVectorContainer::ShowFiguresInDatasets(TVectorLayer* Layer, const TFigurePack& Pack)
{
    if (!Layer)
        return;
    for (IVectorLayerDataset* d : Layer->BoundDatasets()) {
        if (!d->Enabled())
            continue;
        std::vector<TFigure*> figures;
        for (int i = 0; i < Pack.Count(); ++i) {
            TFigure* f = Pack.GetFigure(i);
            // A negative filter lets all figures through; otherwise a figure must carry that
            // identifier, so a filter of 7 passes figures with identifier 7. An empty list is
            // still handed over.
            if (d->Filter() < 0 || Layer->FigureIdentifier(f) == d->Filter())
                figures.push_back(f);
        }
        try {
            d->AddFiguresToShow(figures);
            d->Resync();
        } catch (...) {
            try {
                d->Refresh();
            } catch (...) {
                // The table then shows what it showed before; the figures are not its to refuse.
            }
        }
    }
}

void TVectorContainer::FinishPendingFigure()
{
    try {
        TVectorLayer* l = CurrentVectorLayer();
        const bool grouped = l && SelectedFigures.Count() > 0 && editPhase_ == epGroup;
        TVectorLayerGui* tool = l ? l->DrawingTool() : nullptr;
        if (PendingFigure && tool) {
            TFigure* f = PendingFigure;
            SelectedFigures.Remove(f, true);
            // Cleared before the tool is called, with the figure kept in f: if FinishFigure leads
            // back here, the nested call finds nothing pending and doesn't finish the figure
            // twice.
            PendingFigure = nullptr;
            tool->FinishFigure(this, f);
            ClearStatusMessage();
            SelectionChanged();
            SetEditPhase(epSelect);
        }
        if (grouped)
            DoLayerViewChanged();
    } catch (...) {
        // Called on the way to another mode or document: the pending figure is left as it is.
    }
}

void TVectorContainer::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y)
{
    // Ctrl+Alt with the left button selects a figure directly, whatever the current mode; adding
    // Shift extends the selection, and a miss clears it. Other combinations, and clicks during
    // tracking, go to the base class.
    const bool ctrlAlt = (Shift & ssCtrl) && (Shift & ssAlt);
    if (Button != mbLeft || !ctrlAlt || (Shift & (ssRight | ssMiddle)) || Tracking()) {
        TLayeredContainer::MouseDown(Button, Shift, X, Y);
        return;
    }
    TContainerLayerTransformator* t = GetLayerTransformator(nullptr);
    const bool hit = t && SelectFigureAt(t->PaintToModel({X, Y}), (Shift & ssShift) != 0);
    if (!hit) {
        SelectedFigures.Clear();
        SelectionChanged();
        return;
    }
    if (CurrentVectorLayer() && EditModeClass) {
        // The mode is switched first and the phase set after it, so that the phase chosen here is
        // the one that remains.
        SetMode(EditModeClass, 0, -1, -1);
        SetEditPhase(DefaultEditPhase);
    }
}

// --- Drags ---------------------------------------------------------------------------------------

QImage TVectorContainer::overlayOf(bool PointsOnly)
{
    const QSize size = GetContentBitmap().size().isEmpty() ? ClientSize() : GetContentBitmap().size();
    QImage overlay(size.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    overlay.fill(Qt::white);
    TVectorLayer* l = CurrentVectorLayer();
    if (l) {
        auto canvas = TCanvas::OnDevice(&overlay);
        if (PointsOnly)
            DrawAdjustPointMarks(*canvas, true, false);
        else {
            TContainerLayerTransformator* t = GetLayerTransformator(l);
            auto* layered = dynamic_cast<TLayeredComposition*>(Composition());
            bool handled = false;
            if (layered)
                layered->DoBeforeLayerDraw(l, canvas.get(), t, handled);
            if (!handled)
                l->DrawAtOnce(canvas.get(), t, 0, 0);
            handled = false;
            if (layered)
                layered->DoAfterLayerDraw(l, canvas.get(), GetLayerTransformator(l), handled);
            DrawSelectionMarks(*canvas, false);
        }
    }
    // After inversion the untouched white becomes 0, which an exclusive-or leaves without effect,
    // and dark lines become bright and invert what lies beneath. The white fill above is therefore
    // needed, not a matter of looks.
    overlay.invertPixels();
    return overlay;
}

namespace {
// What the view shows now, as the background of a drag's frames.
QImage contentCopyOf(TLayeredContainer& View)
{
    const QImage& c = View.GetContentBitmap();
    // A deep copy, because the frames shown during the drag take the place of the content, while
    // each new frame must start from the original picture.
    if (!c.isNull())
        return c.copy();
    QImage blank(View.ClientSize().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    blank.fill(ColorToQColor(View.Color()));
    return blank;
}

// The content with the inverted overlay combined by exclusive-or, moved by Offset or mapped by
// Transform.
QImage composeDragFrame(const QImage& Content, const QImage& Overlay, const QTransform& Transform)
{
    QImage frame = Content.convertToFormat(QImage::Format_RGB32);
    QPainter p(&frame);
    // Starting from clean content, nothing of the previous position has to be erased. An overlay
    // pixel of 0 keeps the content; 0xFFFFFF over 0x336699 gives 0xCC9966, so lines stay visible
    // on most backgrounds.
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    p.setTransform(Transform);
    p.drawImage(0, 0, Overlay);
    return frame;
}

// Shows a composed frame in place of the content while a drag runs.
class TDragFrameScope {
public:
    explicit TDragFrameScope(TLayeredContainer& View) : view_(View), saved_(View.ContentBitmapOverride) {}
    ~TDragFrameScope() { view_.ContentBitmapOverride = saved_; }
    TDragFrameScope(const TDragFrameScope&) = delete;
    TDragFrameScope& operator=(const TDragFrameScope&) = delete;
    void Show(QImage Frame)
    {
        // The view keeps only a pointer, so the frame is stored in the scope first and lives as
        // long as the scope. The destructor restores the earlier override before frame_ goes.
        frame_ = std::move(Frame);
        view_.ContentBitmapOverride = &frame_;
        view_.update();
    }

private:
    TLayeredContainer& view_;
    QImage* saved_;
    QImage frame_;
};

class TGrabScope {
public:
    TGrabScope(QWidget& W, bool Grab) : w_(W), grab_(Grab)
    {
        if (grab_)
            w_.grabMouse();
    }
    ~TGrabScope()
    {
        if (grab_)
            w_.releaseMouse();
    }
    TGrabScope(const TGrabScope&) = delete;
    TGrabScope& operator=(const TGrabScope&) = delete;

private:
    QWidget& w_;
    bool grab_;
};

// Shift held inverts the view's snapping for one step.
class TShiftSnapScope {
public:
    // The setting is read once and written only with Shift held. Keep the scope to a single step:
    // it changes the composition's setting, which other code would otherwise see inverted.
    TShiftSnapScope(TCustomContainer& View, bool Shift) : view_(View), shift_(Shift), saved_(View.GetSnapEnabled())
    {
        if (shift_)
            view_.SetSnapEnabled(!saved_);
    }
    ~TShiftSnapScope()
    {
        if (shift_)
            view_.SetSnapEnabled(saved_);
    }
    TShiftSnapScope(const TShiftSnapScope&) = delete;
    TShiftSnapScope& operator=(const TShiftSnapScope&) = delete;

private:
    TCustomContainer& view_;
    bool shift_;
    bool saved_;
};
} // namespace

void TVectorContainer::DragSelection(bool PointsOnly, bool FromMove)
{
    (void)FromMove;
    TVectorLayer* l = CurrentVectorLayer();
    TFigure* single = SingleSelectedFigure();
    if (!l || (PointsOnly ? (!single || SelectedPoints.Count() == 0) : SelectedFigures.Count() == 0))
        return;
    // If the button is already up, no drag begins; input supplied through TrackInput is exempt
    // from this test.
    if (!TrackInput && !(QGuiApplication::mouseButtons() & Qt::LeftButton))
        return;
    const QImage content = contentCopyOf(*this);
    const QImage overlay = overlayOf(PointsOnly);
    const TPoint start = MouseDownPoint();
    TContainerLayerTransformator* t = GetLayerTransformator(l);
    const TModelPoint startModel = t->PaintToModel(start);
    // The start snaps too; the drag keeps the offset between the snapped and the raw start.
    const TModelPoint startOffset = snapModel(l, startModel, true) - startModel;
    if (Composition())
        DoStatusMessage(GetSnapEnabled() ? SSnapOffHint : SSnapOnHint);
    else
        ClearStatusMessage();
    TPoint current = start;
    bool moved = false;
    bool aborted = false;
    Qt::KeyboardModifiers modifiers;
    {
        TDragFrameScope frame(*this);
        TGrabScope grab(*this, isVisible() && !TrackInput);
        TPoint cursor = start;
        bool escape = false;
        while (pollInput(cursor, modifiers, escape)) {
            if (escape) {
                aborted = true;
                break;
            }
            TPoint p = cursor;
            {
                TShiftSnapScope shift(*this, (modifiers & Qt::ShiftModifier) != 0);
                if (GetSnapEnabled()) {
                    // The offset is added before snapping and taken off after it. On a grid of 10
                    // with a start at 23, the start snaps to 20, so the offset is -3. A cursor at
                    // 34 becomes 31, snaps to 30 and gives 33: the selection moves by exactly 10,
                    // one grid step, though it began off the grid.
                    const TModelPoint m = snapModel(l, t->PaintToModel(cursor) + startOffset, true) - startOffset;
                    if (finitePoint(m))
                        p = GetLayerTransformator(l)->ModelToPaint(m);
                }
            }
            if (p.X == current.X && p.Y == current.Y)
                continue;
            current = p;
            const int dx = current.X - start.X, dy = current.Y - start.Y;
            frame.Show(composeDragFrame(content, overlay, QTransform::fromTranslate(dx, dy)));
            // Once the threshold is passed the flag stays set, so a drag may later come close to
            // its start and still count. Smaller movements are treated as a click and change
            // nothing.
            if (IsDragMove(dx, dy))
                moved = true;
        }
    }
    ClearStatusMessage();
    if (aborted) {
        InvalidateContent(true, false);
        return;
    }
    if (!moved) {
        update();
        return;
    }
    if (PointsOnly)
        CheckNotProtected(l, single);
    else
        CheckPackNotProtected(l, SelectedFigures);
    TModelPoint offset;
    {
        TShiftSnapScope shift(*this, (modifiers & Qt::ShiftModifier) != 0);
        t = GetLayerTransformator(l);
        // Computed again from the final pixel rather than taken from the preview, whose position
        // was rounded to whole pixels; snapping brings the end back to the exact node. The Shift
        // state is the one last reported by pollInput.
        const TModelPoint end = snapModel(l, t->PaintToModel(current) + startOffset, GetSnapEnabled()) - startOffset;
        offset = end - startModel;
    }
    // Back where it started: nothing to record.
    if (!finitePoint(offset) || (offset.X == 0 && offset.Y == 0)) {
        update();
        return;
    }
    inChange(*this, PointsOnly ? SMovePointsUndo : SMoveFiguresUndo, [&] {
        if (PointsOnly) {
            TContainerLayerTransformator& lt = *GetLayerTransformator(l);
            for (int k = 0; k < SelectedPoints.Count(); ++k) {
                const int i = SelectedPoints.GetValue(k);
                // The old position is read just before each move, because the layer takes both the
                // new and the old point; all selected points get the same offset.
                const TModelPoint old = l->GetAdjustPoint(single, i, lt).Point;
                l->MoveAdjustPoint(single, i, lt, nullptr, AdjustStage::Finish, old + offset, old);
            }
        } else
            MoveFigures(l, SelectedFigures, 1, 0, offset.X, 0, 1, offset.Y);
    });
    CommitLayerChanges();
    InvalidateContent(true, false);
    DoLayerViewChanged();
    RefreshBoundDatasets(l, false);
}

void TVectorContainer::DragAdjustPoint(int X, int Y)
{
    TVectorLayer* l = CurrentVectorLayer();
    TFigure* f = SingleSelectedFigure();
    if (!l || !f || editPhase_ != epSelect)
        return;
    if (!TrackInput && !(QGuiApplication::mouseButtons() & Qt::LeftButton))
        return;
    const int index = AdjustPointAt(X, Y);
    if (index < 0)
        return;
    const TModelPoint origin = l->GetAdjustPoint(f, index, *GetLayerTransformator(l)).Point;
    TModelPoint last = origin;
    // Each phase is sent to the layer with a screen canvas, so the layer draws its own rubber
    // band. Old must be the point of the previous phase, which is why last is updated after each
    // Drag.
    const auto phase = [&](int Phase, const TModelPoint& New, const TModelPoint& Old) {
        DrawOnScreen([&](TCanvas& C) { l->MoveAdjustPoint(f, index, *GetLayerTransformator(l), &C, Phase, New, Old); });
    };
    const int savedCursor = CursorOverride();
    phase(AdjustStage::Start, origin, origin);
    SetCursorOverride(l->AdjustPointCursor(f, index));
    DoStatusMessage(SAdjustPointHint);
    const TPoint start{X, Y};
    TPoint lastPixel = start;
    bool tracked = false;
    bool aborted = false;
    Qt::KeyboardModifiers modifiers;
    {
        const auto restoreCursor = OnScopeExit([&] {
            SetCursorOverride(savedCursor);
            ClearStatusMessage();
        });
        // If a step throws, the layer gets a Cancel for the band it has drawn; tracked keeps
        // Cancel from being sent when no Drag was.
        const auto cancel = OnScopeFailure([&] {
            if (tracked)
                phase(AdjustStage::Cancel, last, last);
        });
        TGrabScope grab(*this, isVisible() && !TrackInput);
        TPoint cursor = start;
        bool escape = false;
        while (pollInput(cursor, modifiers, escape)) {
            if (escape) {
                aborted = true;
                break;
            }
            if (cursor.X == lastPixel.X && cursor.Y == lastPixel.Y)
                continue;
            lastPixel = cursor;
            // Tested at the first real movement, so a protected figure's points can still be
            // clicked, and before the first Drag phase is sent.
            CheckNotProtected(l, f);
            TCustomContainer::MouseMove(ShiftStateOf(modifiers, Qt::LeftButton), cursor.X, cursor.Y);
            TModelPoint m;
            {
                TShiftSnapScope shift(*this, (modifiers & Qt::ShiftModifier) != 0);
                TContainerLayerTransformator& t = *GetLayerTransformator(l);
                TFlatPoint flat = t.ModelToFlat(t.PaintToModel(cursor));
                // The position is passed as a temporary copy because flat is also the result;
                // otherwise SnapPoint would overwrite its own input. Grid snapping comes first,
                // and SnapCursorPoint starts from what it gave.
                if (GetSnapEnabled())
                    SnapPoint(TFlatPoint(flat), l, flat);
                TFlatPoint snapped = flat;
                SnapCursorPoint(flat, l, snapped);
                m = GetLayerTransformator(l)->FlatToModel(snapped);
            }
            // With snapping, many cursor positions give the same point; no new phase is sent until
            // it changes.
            if (!finitePoint(m) || (m.X == last.X && m.Y == last.Y))
                continue;
            phase(AdjustStage::Drag, m, last);
            last = m;
            tracked = true;
        }
    }
    // Ending on the starting pixel counts as no edit, even if the point was dragged about in
    // between; the band is then cancelled.
    if (aborted || (lastPixel.X == start.X && lastPixel.Y == start.Y)) {
        if (tracked)
            phase(AdjustStage::Cancel, last, last);
        if (aborted)
            InvalidateContent(true, false);
        else
            update();
        RefreshBoundDatasets(l, false);
        return;
    }
    // Shift at the release inverts snapping for the commit.
    TModelPoint to = last;
    {
        TShiftSnapScope shift(*this, (modifiers & Qt::ShiftModifier) != 0);
        if (GetSnapEnabled())
            to = snapModel(l, last, true);
    }
    inChange(*this, SMoveAdjustPointUndo, [&] {
        // The rubber band goes, and the point is applied.
        DrawOnScreen([&](TCanvas& C) {
            l->MoveAdjustPoint(f, index, *GetLayerTransformator(l), &C, AdjustStage::Finish, to, last);
        });
        // Runs inside the undo block, so the commit and the linked figures pulled along are
        // recorded with the point move.
        FigureChanged(l, f, index);
    });
    InvalidateContent(true, false);
    DoLayerViewChanged();
    RefreshBoundDatasets(l, false);
}

void TVectorContainer::TransformSelection(int X, int Y, bool PointsOnly)
{
    TVectorLayer* l = CurrentVectorLayer();
    TFigure* single = SingleSelectedFigure();
    if (!l || (PointsOnly ? (!single || SelectedPoints.Count() == 0) : SelectedFigures.Count() == 0))
        return;
    // Whole figures can be transformed only in the group phase; selected points have no such
    // condition.
    if (!PointsOnly && editPhase_ != epGroup)
        return;
    if (FlatRectIsEmpty(SelectionBounds))
        return;
    if (!TrackInput && !(QGuiApplication::mouseButtons() & Qt::LeftButton))
        return;
    // Protection is checked before tracking starts, so the user doesn't shape a transformation
    // that would then be refused.
    if (PointsOnly)
        CheckNotProtected(l, single);
    else
        CheckPackNotProtected(l, SelectedFigures);
    const QImage content = contentCopyOf(*this);
    const QImage overlay = overlayOf(PointsOnly);
    const TModelRect frame = modelFrameOf(*GetLayerTransformator(l), SelectionBounds);
    TTransformMatrix m;
    int kind = TransformKinds::None;
    bool changed = false;
    {
        TDragFrameScope shown(*this);
        // Only phase 1 changes the picture. The matrix is in model coordinates, so it is turned
        // into a pixel map for the overlay; the figures themselves stay as they are until the
        // tracking ends.
        const auto callback = [&](int Phase, const TTransformMatrix& M, void*, TCanvas*&) {
            if (Phase != 1)
                return;
            const QTransform d = deviceTransformOf(*GetLayerTransformator(l), M, overlay.width(), overlay.height());
            shown.Show(composeDragFrame(content, overlay, d));
        };
        changed = TrackTransformHandles(X, Y, frame, false, false, m, callback, nullptr, kind);
    }
    if (!changed)
        return;
    // Picks the undo caption: the column by kind, where anything but stretch or rotate counts as
    // skew, and the row by what is transformed. Rotating two figures gives row 2, column 1,
    // SRotateFigures.
    const int k = kind == TransformKinds::Stretch ? 0 : kind == TransformKinds::Rotate ? 1 : 2;
    static const QString* const captions[3][3] = {{&SStretchPoints, &SRotatePoints, &SSkewPoints},
                                                  {&SStretchFigure, &SRotateFigure, &SSkewFigure},
                                                  {&SStretchFigures, &SRotateFigures, &SSkewFigures}};
    const int who = PointsOnly ? 0 : SelectedFigures.Count() == 1 ? 1 : 2;
    inChange(*this, *captions[who][k], [&] {
        if (PointsOnly) {
            TContainerLayerTransformator& lt = *GetLayerTransformator(l);
            for (int i = 0; i < SelectedPoints.Count(); ++i) {
                const int p = SelectedPoints.GetValue(i);
                const TModelPoint old = l->GetAdjustPoint(single, p, lt).Point;
                l->MoveAdjustPoint(single, p, lt, nullptr, AdjustStage::Finish, m.Apply(old), old);
            }
        } else {
            // The matrix is one of the layer's model coordinates: the conversion goes through a
            // transformator without steps.
            TCoordinateTransformator model;
            TransformFigures(l, SelectedFigures, model, m);
        }
    });
    CommitLayerChanges();
    InvalidateContent(true, false);
    DoLayerViewChanged();
    RefreshBoundDatasets(l, false);
}
