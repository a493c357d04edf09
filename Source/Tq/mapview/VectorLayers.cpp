#include "VectorLayers.h"

#include "Canvas.h"
#include "Coords.h"
#include "ScopeCleanup.h"
#include "Shapes.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <unordered_map>

// The figures' extents, re-read whenever a figure reports a change of its coordinates.
class TFigureVectorLayer::TFigureTree : public TRectTree {
public:
    TFlatRect GetItemRect(void* Item) const override { return static_cast<TFigure*>(Item)->GetModelExtent(); }
};

namespace {

// Closes, on leaving the scope, the slots that figures were taken out of: one pass for any
// number of them, also when recording a removal failed midway.
struct TCloseGaps {
    std::vector<std::unique_ptr<TFigure>>& Figures;
    ~TCloseGaps()
    {
        std::erase_if(Figures, [](const std::unique_ptr<TFigure>& f) { return !f; });
    }
};

} // namespace

class TFigureVectorLayer::TOwner : public IFigureEvents {
public:
    explicit TOwner(TFigureVectorLayer& Layer) : layer_(Layer) {}
    virtual ~TOwner() = default;
    HRESULT QueryInterface(const TGUID& iid, void** object) override
    {
        if (iid == IFigureEvents::IID || iid == IUnknown::IID) {
            *object = static_cast<IFigureEvents*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    TUndoList* GetUndoList() override { return layer_.GetUndoList(); }
    void Changed(TFigure* Sender, uint16_t Flags) override { layer_.figureChanged(Sender, Flags); }
    void* GetFigureSet() override { return nullptr; }

private:
    TFigureVectorLayer& layer_;
};

const TLayerClassInfo TFigureVectorLayer::ClassInfo{
    "TFigureVectorLayer",
    {0x3C51D0A7, 0x6E12, 0x4F3B, {0x9A, 0x27, 0x5D, 0x80, 0x1E, 0x44, 0xB2, 0x6C}},
    &TVectorLayer::ClassInfo,
    [](TCompositionPage* Page, TFolderLayer* Parent) -> TCompositionLayer* {
        return new TFigureVectorLayer(Page, Parent);
    },
    nullptr,
    nullptr};

TFigureVectorLayer::TFigureVectorLayer(TCompositionPage* Page, TFolderLayer* Parent)
    : TVectorLayer(Page, Parent), owner_(std::make_unique<TOwner>(*this)), tree_(std::make_unique<TFigureTree>())
{}

TFigureVectorLayer::~TFigureVectorLayer()
{
    tree_->Clear();
    figures_.clear();
}

IFigureEvents* TFigureVectorLayer::FigureOwner() { return owner_.get(); }

int TFigureVectorLayer::IndexOfFigure(const TFigure* Figure) const
{
    for (size_t i = 0; i < figures_.size(); ++i)
        if (figures_[i].get() == Figure)
            return static_cast<int>(i);
    return -1;
}

void TFigureVectorLayer::figureChanged(TFigure* Figure, uint16_t Flags)
{
    if (!Figure)
        return;
    if ((Flags & (FigureChange::Coordinates | FigureChange::Measures | FigureChange::Heights))
        && tree_->Contains(Figure)) {
        tree_->Delete(Figure);
        tree_->Insert(Figure);
    }
    if (Flags & ~(FigureChange::Selection | FigureChange::PointSelection))
        SetModified(true);
}

void TFigureVectorLayer::insertAt(int Index, std::unique_ptr<TFigure> Figure)
{
    TFigure* f = Figure.get();
    Index = std::clamp(Index, 0, FigureCount());
    figures_.insert(figures_.begin() + Index, std::move(Figure));
    tree_->Insert(f);
    // Undone, the figure leaves again; that removal records the redo.
    TUndoList::AddItem(GetUndoList(), nullptr, 0, std::function<void()>([this, f] {
                           std::unique_ptr<TFigure> gone = removeFigure(f);
                           (void)gone.release();
                       }),
                       {}, QString(), nullptr, {}, 0);
    SetModified(true);
}

std::unique_ptr<TFigure> TFigureVectorLayer::removeFigure(TFigure* Figure)
{
    const int i = IndexOfFigure(Figure);
    if (i < 0)
        return nullptr;
    const TCloseGaps closeGaps{figures_};
    std::unique_ptr<TFigure> f = takeAt(size_t(i));
    SetModified(true);
    return f;
}

std::unique_ptr<TFigure> TFigureVectorLayer::takeAt(size_t Index)
{
    tree_->Delete(figures_[Index].get());
    std::unique_ptr<TFigure> f = std::move(figures_[Index]);
    if (!TUndoList::IsRecording(GetUndoList()))
        return f;
    // Undone, the figure comes back at its index; the undo list owns it meanwhile.
    TUndoList::AddIntegerAndObject(
        GetUndoList(), static_cast<int32_t>(Index), f.release(), true, nullptr,
        [this](int32_t At, TObject* O) { insertAt(At, std::unique_ptr<TFigure>(static_cast<TFigure*>(O))); });
    return nullptr;
}

TFigure* TFigureVectorLayer::AddFigure(std::unique_ptr<TFigure> Figure)
{
    if (!Figure)
        return nullptr;
    TFigure* f = Figure.get();
    BeginUpdateText(VectorContainersTexts::SAddFigureUndo);
    const auto end = OnScopeExit([this] { EndUpdate(); });
    insertAt(FigureCount(), std::move(Figure));
    return f;
}

void TFigureVectorLayer::DeleteFigures(const TFigurePack& Pack)
{
    if (Pack.Count() == 0)
        return;
    // Positions looked up once, so that deleting many figures stays linear.
    std::unordered_map<const TFigure*, size_t> position;
    position.reserve(figures_.size());
    for (size_t i = 0; i < figures_.size(); ++i)
        position.emplace(figures_[i].get(), i);
    std::vector<size_t> gone;
    for (int i = 0; i < Pack.Count(); ++i)
        if (const auto it = position.find(Pack.GetFigure(i)); it != position.end())
            gone.push_back(it->second);
    // Last first, so the recorded indexes put every figure back where it was.
    std::sort(gone.begin(), gone.end(), std::greater<>());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    const TCloseGaps closeGaps{figures_};
    for (size_t i : gone)
        takeAt(i);
    if (!gone.empty())
        SetModified(true);
}

std::vector<TFigure*> TFigureVectorLayer::FiguresIn(const TModelRect& Rect)
{
    std::vector<void*> found;
    tree_->SearchToList(Rect, found, RelationTouch);
    std::vector<TFigure*> out;
    out.reserve(found.size());
    for (void* p : found)
        out.push_back(static_cast<TFigure*>(p));
    return out;
}

void TFigureVectorLayer::CollectFigures(const TModelRect& Rect, TFigurePack& Pack)
{
    tree_->Search(
        Rect, [&](void* Item) { Pack.Add(static_cast<TFigure*>(Item), false); }, RelationTouch);
}

TFigure* TFigureVectorLayer::FindFigureAt(const TModelPoint& Point, double Distance, bool VisibleOnly,
                                          const TFigurePack* Among)
{
    const TModelRect r{Point.X - Distance, Point.Y + Distance, Point.X + Distance, Point.Y - Distance};
    TFigure* best = nullptr;
    double bestDistance = Distance;
    for (TFigure* f : FiguresIn(r)) {
        if ((VisibleOnly && !f->GetVisible()) || (Among && !Among->Contains(f)))
            continue;
        // Inside a polygon counts as on it.
        const double d = f->Distance(Point, 0);
        if (std::isfinite(d) && d <= bestDistance && (!best || d < bestDistance)) {
            best = f;
            bestDistance = d;
        }
    }
    return best;
}

double TFigureVectorLayer::HandleOffsetOf(TCoordinateTransformator& Transformator)
{
    const double l = Transformator.PaintToFlatLength(12);
    return std::isfinite(l) ? l : 0.0;
}

TAdjustPointDynArray TFigureVectorLayer::GetAdjustPoints(TFigure* Figure, TCoordinateTransformator& Transformator)
{
    TAdjustPointDynArray points =
        Figure ? Figure->GetAdjustPoints(HandleOffsetOf(Transformator)) : TAdjustPointDynArray{};
    for (TAdjustPoint& p : points) {
        const TDoublePoint d = Transformator.ModelToPaintDouble(p.Point);
        p.Point = {d.X, d.Y};
    }
    return points;
}

TAdjustPoint TFigureVectorLayer::GetAdjustPoint(TFigure* Figure, int Index, TCoordinateTransformator& Transformator)
{
    return Figure ? Figure->GetAdjustPoint(Index, HandleOffsetOf(Transformator)) : TAdjustPoint{};
}

bool TFigureVectorLayer::CanMoveAdjustPoint(TFigure* Figure, int Index, TCoordinateTransformator&)
{
    return Figure && Editable && !Figure->GetProtected() && Index >= 0 && Index < Figure->GetAdjustPointCount();
}

void TFigureVectorLayer::MoveAdjustPoint(TFigure* Figure, int Index, TCoordinateTransformator& Transformator,
                                         TCanvas* Canvas, int Phase, const TModelPoint& New, const TModelPoint& Old)
{
    if (!Figure)
        return;
    if (!Canvas) {
        Figure->MoveAdjustPoint(Index, Old, AdjustStage::Commit, New);
        return;
    }
    Figure->MoveAdjustPoint(Index, Old, &Transformator, Canvas, Phase, New);
}

void TFigureVectorLayer::DeleteAdjustPoints(TFigure* Figure, const TIntegerPack& Indexes)
{
    if (!Figure)
        return;
    TIntegerDynArray list;
    for (int i = 0; i < Indexes.Count(); ++i)
        list.push_back(Indexes.GetValue(i));
    Figure->DeleteAdjustPoints(list);
}

void TFigureVectorLayer::ConvertFigures(const TFigurePack& Pack, ICoordinateConvertor& Convertor)
{
    for (int i = 0; i < Pack.Count(); ++i)
        Pack.GetFigure(i)->ConvertPoints(Convertor);
}

bool TFigureVectorLayer::SetSelection(const TFigurePack* Pack)
{
    bool changed = false;
    for (const auto& f : figures_) {
        const bool selected = Pack && Pack->Contains(f.get());
        if (f->GetSelected() != selected) {
            // The selection is no edit: nothing of it goes to the undo history.
            TUndoList::Lock(GetUndoList());
            {
                const auto unlock = OnScopeExit([this] { TUndoList::Unlock(GetUndoList()); });
                f->SetSelected(selected);
            }
            changed = true;
        }
    }
    return changed;
}

void TFigureVectorLayer::GetSelection(TFigurePack& Pack)
{
    for (const auto& f : figures_)
        if (f->GetSelected())
            Pack.Add(f.get(), false);
}

void TFigureVectorLayer::Refresh(bool Full)
{
    // A refresh follows a change of figures, so the views draw their content again either way;
    // Full only chooses between reloading the bound data and re-synchronising it.
    if (TLayeredComposition* c = Composition())
        c->RefreshViews();
    for (IVectorLayerDataset* d : Datasets) {
        try {
            Full ? d->Refresh() : d->Resync();
        } catch (...) {
            // A dataset that cannot reload keeps its rows; the other datasets still refresh.
        }
    }
}

TModelRect TFigureVectorLayer::GetModelExtent()
{
    TModelRect r = EmptyFlatRect;
    for (const auto& f : figures_)
        r = FlatRectUnion(r, f->GetModelExtent());
    return r;
}

namespace {

// What drawing keeps from figure to figure: the paint coordinates of a part and the painter's
// pen and brush, set only when they change.
struct TDrawBuffers {
    std::vector<TDoublePoint> Paint;
    QPolygonF Poly;
    int Pen = -1, Brush = -1;
};

// The points drawn: what the drawing step counts its work in.
size_t drawShape(TCanvas& Canvas, TCoordinateTransformator& T, TShapeFigure& Shape, TDrawBuffers& B)
{
    QPainter* p = Canvas.Painter();
    const bool selected = Shape.GetSelected();
    const QColor line = selected ? QColor(0, 0, 255) : QColor(0, 0, 0);
    if (B.Pen != int(selected)) {
        p->setPen(QPen(line, 1));
        B.Pen = int(selected);
    }
    const int base = Shape.GetBaseType();
    const int brush = base == ShapeType::Polygon ? 2 : int(selected);
    if (base != ShapeType::Polyline && B.Brush != brush) {
        p->setBrush(base == ShapeType::Polygon ? QColor(200, 220, 255) : line);
        B.Brush = brush;
    }
    // The rings of a polygon of several parts make one path, so a ring inside another is a
    // hole (odd-even); a single ring is drawn as it is.
    QPainterPath rings;
    rings.setFillRule(Qt::OddEvenFill);
    bool severalRings = false;
    size_t drawn = 0;
    const auto drawPart = [&](const TModelPointDynArray& Part) {
        const int n = static_cast<int>(Part.size());
        B.Paint.resize(Part.size());
        T.ModelToPaintDoublePoints(n, Part.data(), B.Paint.data());
        B.Poly.resize(n);
        for (int i = 0; i < n; ++i)
            B.Poly[i] = QPointF(B.Paint[size_t(i)].X, B.Paint[size_t(i)].Y);
        drawn += Part.size();
        switch (base) {
        case ShapeType::Polygon:
            if (!severalRings) {
                p->drawPolygon(B.Poly);
            } else if (!B.Poly.isEmpty()) {
                rings.addPolygon(B.Poly);
                rings.closeSubpath();
            }
            break;
        case ShapeType::Polyline: p->drawPolyline(B.Poly); break;
        default:
            for (const QPointF& q : B.Poly)
                p->drawRect(QRectF(q.x() - 2, q.y() - 2, 4, 4));
        }
    };
    // Multipart shapes lend their parts; the others make a copy (of few points).
    if (const auto* multi = dynamic_cast<const TShapeMultipart*>(&Shape)) {
        severalRings = multi->Parts().size() > 1;
        for (const TModelPointDynArray& part : multi->Parts())
            drawPart(part);
    } else {
        const TModelPointDynMatrix parts = Shape.ShapeParts();
        severalRings = parts.size() > 1;
        for (const TModelPointDynArray& part : parts)
            drawPart(part);
    }
    if (!rings.isEmpty())
        p->drawPath(rings);
    return drawn;
}

// Points drawn between two looks at the clock.
constexpr size_t DeadlineCheckPoints = 256;

} // namespace

void TFigureVectorLayer::DrawStep(TCanvas* Canvas, TCoordinateTransformator* Transformator, uint32_t TimeOverTick, int,
                                  int, int32_t& Position1, int32_t&, int32_t&, bool& Done)
{
    Done = true;
    if (!Canvas || !Canvas->Painter() || !Transformator)
        return;
    // Only what meets the drawn area.
    const TRect pr = Transformator->GetPaintRect();
    TModelRect area = EmptyFlatRect;
    for (const TPoint& c :
         {TPoint{pr.Left, pr.Top}, TPoint{pr.Right, pr.Bottom}, TPoint{pr.Left, pr.Bottom}, TPoint{pr.Right, pr.Top}}) {
        const TModelPoint m = Transformator->PaintToModel(c);
        if (std::isfinite(m.X) && std::isfinite(m.Y))
            area = FlatRectUnion(area, RectOfPoint(m));
    }
    if (FlatRectIsEmpty(area))
        return;
    QPainter& p = *Canvas->Painter();
    p.save();
    // The figures are drawn with the painter itself: the canvas's clip (the layer's clip regions
    // among it) and world transform go onto it first, as the canvas's own drawing puts them.
    // Without a clip the raster engine also strokes the lines noticeably slower.
    p.resetTransform();
    if (Canvas->HasClip())
        p.setClipRegion(Canvas->ClipRegion());
    else
        p.setClipping(false);
    p.setWorldTransform(Canvas->WorldTransform());
    // In the layer's order, so later figures lie on top. A step that runs out of time stops after
    // a figure; the next step goes on from Position1, the index of the figure after it (the
    // largest value before the first step).
    if (Position1 == INT32_MAX || Position1 < 0)
        Position1 = 0;
    TDrawBuffers buffers;
    size_t work = 0;
    for (size_t i = size_t(Position1); i < figures_.size(); ++i) {
        if (work >= DeadlineCheckPoints && TimeOverTick != NoDeadline) {
            work = 0;
            if (CompositionTickCount() >= TimeOverTick) {
                Position1 = static_cast<int32_t>(i);
                Done = false;
                break;
            }
        }
        TFigure* f = figures_[i].get();
        ++work;
        if (!f->GetVisible() || !FlatRectsIntersect(f->GetModelExtent(), area, true))
            continue;
        if (auto* s = dynamic_cast<TShapeFigure*>(f))
            work += drawShape(*Canvas, *Transformator, *s, buffers);
    }
    p.restore();
}
