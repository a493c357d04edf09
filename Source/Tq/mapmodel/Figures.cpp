// The figure base: flags, change delivery, the binary block and the copy operations.
#include "Figures.h"

#include "Affines.h"
#include "Canvas.h"
#include "Classes.h"
#include "Coords.h"
#include "GenUtils.h"
#include "StrmUtls.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <QPainter>

// Implements the behaviour shared by figures and draws their selection marks. Setters record
// change flags, which DoChanged delivers: first it drops the caches the flags concern, then it
// tells the owner, if there is one. Copying goes through the binary block: Assign and the saved
// states write a figure to a memory stream and read it back with LoadFromStream, so what that
// method ignores is not copied. Editing entry points check protection before they touch anything.
// The property-page companions come from a registry shared by all figures, while the marks are
// laid out against an abstract canvas that TCanvasFigureMarks implements over TCanvas.
TFigure::TFigure(IFigureEvents* Owner) : owner_(Owner) {}

TFigure::~TFigure()
{
    // The anchor lets go first, so the script twin is unlinked before any part of the figure is
    // torn down.
    AutoObject.Detach();
    if (GetOwnsObject())
        delete OwnedObject;
}

// The companion is made on first request and then kept, so a class registered later does not
// replace one already handed out.
TFigureGui& TFigure::GetGui()
{
    if (!gui_)
        gui_ = FindFigureGuiClass(*this)(*this);
    return *gui_;
}

// --- Property-page companions ---

namespace {

struct TFigureGuiRegistration {
    TFigureClassRef FigureClass;
    TFigureGuiClass GuiClass;
};

// Created on first use, freed when the unit finalizes.
std::unique_ptr<std::vector<TFigureGuiRegistration>>& guiRegistry()
{
    static std::unique_ptr<std::vector<TFigureGuiRegistration>> registry;
    return registry;
}

TFigureGuiSelectionHook& selectionHook()
{
    static TFigureGuiSelectionHook hook = nullptr;
    return hook;
}

} // namespace

TMenuVerb TFigureGui::GetVerb(int /*Index*/) const { return {}; }

// Does nothing while no hook is set; passing null to SetFigureGuiSelectionHook switches the call
// off again.
void TFigureGui::CallSelectionHook()
{
    if (TFigureGuiSelectionHook hook = selectionHook())
        hook(*this);
}

void SetFigureGuiSelectionHook(TFigureGuiSelectionHook Hook) { selectionHook() = Hook; }

// Incomplete registrations are ignored without an error. Order matters: entries are appended, and
// of two for the same class the earlier one is used.
void RegisterFigureGui(const TFigureClassRef* FigureClass, TFigureGuiClass GuiClass)
{
    if (!FigureClass || !FigureClass->IsOfClass || !GuiClass)
        return;
    auto& registry = guiRegistry();
    if (!registry)
        registry = std::make_unique<std::vector<TFigureGuiRegistration>>();
    registry->push_back({*FigureClass, GuiClass});
}

TFigureGuiClass FindFigureGuiClass(const TFigure& Figure)
{
    // The figure's own class first, then up through its ancestors: the deepest registered class
    // the figure belongs to wins, and among its registrations the first one.
    const TFigureGuiRegistration* best = nullptr;
    // The strict comparison keeps the first of equally deep entries. For a figure whose ancestors
    // at depths 1 and 2 are both registered, the depth 2 entry wins whichever was added first.
    if (const auto& registry = guiRegistry())
        for (const auto& r : *registry)
            if (r.FigureClass.IsOfClass(Figure) && (!best || r.FigureClass.Depth > best->FigureClass.Depth))
                best = &r;
    // The plain companion also serves when the registry does not exist, before the first
    // registration or after FinalizeFigures.
    return best ? best->GuiClass : FigureGuiClassOf<TFigureGui>();
}

void InitializeFigures() { RegisterFigureGui<TFigure, TFigureGui>(); }

void FinalizeFigures()
{
    guiRegistry().reset();
    selectionHook() = nullptr;
}

// Gives null when the item is not a figure.
TFigure* TFigurePack::GetFigure(int Index) const { return dynamic_cast<TFigure*>(GetItem(Index)); }

TUndoList* TFigure::GetUndoList() { return owner_ ? owner_->GetUndoListOf(this) : nullptr; }

// Only records the flags. Unlike the overload without a sender, it does not call DoChanged itself.
void TFigure::Changed(TFigure* /*Sender*/, uint16_t Flags) { pendingChanges_ |= Flags; }

void* TFigure::GetFigureSet() { return owner_ ? owner_->GetFigureSet() : nullptr; }

// Outside an update the owner hears at once; inside one the flags pile up, so several changes can
// go out as a single combined notification.
void TFigure::Changed(uint16_t Flags)
{
    pendingChanges_ |= Flags;
    if (!IsUpdating())
        DoChanged();
}

void TFigure::ResetCaches(uint16_t Flags)
{
    if (Flags & FigureChange::Coordinates) {
        InvalidateCache(0);
        InvalidateCache(2);
    }
    if (Flags & FigureChange::Heights)
        InvalidateCache(1);
}

void TFigure::DoBeginUpdate()
{
    // Flags are gathered from zero, so leftovers recorded earlier are not reported as part of this
    // update.
    pendingChanges_ = 0;
    TCustomUpdatableObject::DoBeginUpdate();
    // No owner of this system keeps a figure set, so no set can refuse the change here.
}

void TFigure::DoChanged()
{
    // The flags are taken and cleared before anyone is called: a change raised by the owner while
    // it handles this one then starts a new set instead of being wiped afterwards.
    const uint16_t changes = pendingChanges_;
    pendingChanges_ = 0;
    if (changes == 0)
        return;
    // Caches go before the owner is told, since the owner may read the figure from its handler and
    // must not get values from before the change.
    ResetCaches(changes);
    if (owner_)
        owner_->Changed(this, changes);
}

void TFigure::setBit(uint32_t Bit, bool Value, uint16_t Change)
{
    // Setting a bit to the value it already has raises no change, so the owner is not notified for
    // nothing.
    if (static_cast<bool>(flags_ & Bit) == Value)
        return;
    flags_ = Value ? flags_ | Bit : flags_ & ~Bit;
    Changed(Change);
}

// Meant to be called before the first modification, so that the exception leaves the figure as it
// was.
void TFigure::CheckProtection() const
{
    if (GetProtected())
        throw EFigureError(FiguresTexts::SProtected);
}

// The base offers no handle of its own; a hidden point is skipped when the marks are drawn.
TAdjustPoint TFigure::GetAdjustPoint(int /*Index*/, double /*HandleOffset*/) const
{
    TAdjustPoint p;
    p.Kind = AdjustKind::Hidden;
    return p;
}

TAdjustPointDynArray TFigure::GetAdjustPoints(double HandleOffset) const
{
    // The record is packed: its elements are copied in, never default-constructed at odd addresses.
    TAdjustPointDynArray result;
    // A negative count is treated as zero, because the cast to size_t would turn it into a huge
    // reservation.
    const int count = std::max(GetAdjustPointCount(), 0);
    result.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        result.push_back(GetAdjustPoint(i, HandleOffset));
    return result;
}

// The version comes first and the flags second; LoadFromStream reads them in the same order. All
// flag bits are written, though only the hidden bit is taken back.
void TFigure::SaveToStream(TStream& Stream) const
{
    WriteStreamVersion(Stream, BlockVersion);
    WriteStreamCardinal(Stream, flags_);
}

void TFigure::LoadFromStream(TStream& Stream)
{
    // Checked before the first read, so a protected figure throws with the stream position still
    // untouched.
    CheckProtection();
    CheckStreamVersion(Stream, BlockVersion, FiguresTexts::SObjectName);
    const uint32_t stored = ReadStreamCardinal(Stream);
    // Selection and protection belong to the session, not to the stored figure.
    SetVisible(!(stored & BitHidden));
}

void TFigure::Assign(TFigure* Source)
{
    if (!Source)
        return;
    CheckProtection();
    // The exact class must match, not just a common ancestor, because the source writes its block
    // with its own SaveToStream and this figure reads it with its own LoadFromStream.
    if (typeid(*Source) != typeid(*this))
        throw EFigureError(FiguresTexts::SOtherType);
    Update(FiguresTexts::SAssignCaption, [&] {
        TMemoryStream stream;
        Source->SaveToStream(stream);
        // Writing leaves the position at the end of the data; without the rewind the load would
        // find nothing to read.
        stream.SetPosition(0);
        LoadFromStream(stream);
    });
}

std::unique_ptr<TFigure> TFigure::Clone(bool /*WithUndo*/)
{
    // Without a figure set the copy is ownerless and no update of a set is opened.
    std::unique_ptr<TFigure> copy = NewInstance(nullptr);
    // The protection check inside Assign looks at the copy, not at this figure.
    copy->Assign(this);
    return copy;
}

void TFigure::TransformAffine(double A1, double A2, double A3, double B1, double B2, double B3)
{
    CheckProtection();
    TAffineConvertor convertor(A1, A2, A3, B1, B2, B3);
    ConvertPoints(convertor);
}

void TFigure::Transform(ICoordinateTransformer* Transformer)
{
    CheckProtection();
    TTransformerConvertor convertor{ComPtr<ICoordinateTransformer>(Transformer)};
    ConvertPoints(convertor);
}

void TFigure::MoveAdjustPoint(int Index, const TModelPoint& OldPoint, TCoordinateTransformator* Transformator,
                              TCanvas* Canvas, int Stage, const TModelPoint& NewPoint)
{
    // Feedback needs a known stage and both drawing objects; the move itself below runs in any
    // case.
    if (Stage >= AdjustStage::Start && Stage <= AdjustStage::Cancel && Transformator && Canvas)
        DrawAdjustFeedback(Index, OldPoint, *Transformator, *Canvas, Stage, NewPoint);
    MoveAdjustPoint(Index, OldPoint, Stage, NewPoint);
}

// Moves a point in one step: the present position serves as the old point and the move goes
// straight to the commit stage.
void TFigure::SetAdjustPoint(int Index, const TModelPoint& Point)
{
    CheckProtection();
    const TAdjustPoint old = GetAdjustPoint(Index, 0);
    MoveAdjustPoint(Index, old.Point, AdjustStage::Commit, Point);
}

std::unique_ptr<TMemoryStream> TFigure::SaveState() const
{
    auto stream = std::make_unique<TMemoryStream>();
    SaveToStream(*stream);
    return stream;
}

// Takes ownership of the stream and frees it on return, so one saved state can be restored once.
// Null or another kind of stream throws before the figure is touched.
void TFigure::RestoreState(std::unique_ptr<TStream> Stream)
{
    auto* memory = dynamic_cast<TMemoryStream*>(Stream.get());
    if (!memory)
        throw EFigureError(FiguresTexts::SRestoreState);
    memory->SetPosition(0);
    LoadFromStream(*memory);
}

// Makes only an instance of the same class; carrying the contents over takes an Assign, as in
// Clone.
std::unique_ptr<TFigure> CreateFigureLike(const TFigure& Figure, IFigureEvents* Owner)
{
    return Figure.NewInstance(Owner);
}

void DrawFigureMarks(IFigureMarksCanvas& Canvas, bool ShowFrame, bool NoHandles, const TModelRect& Extent,
                     const TBooleanDynArray* Selected, const TAdjustPointDynArray& AdjustPoints,
                     uint32_t SelectionColor)
{
    constexpr uint32_t white = 0xFFFFFFFF, black = 0xFF000000;
    // Frame mode replaces the point marks entirely. An extent that is empty falls through to the
    // adjust points even when a frame was asked for.
    if (ShowFrame && !FlatRectIsEmpty(Extent)) {
        const TRect r = Canvas.ModelToPaintRect(Extent);
        Canvas.DashedFrame({r.Left - 2, r.Top - 2, r.Right + 2, r.Bottom + 2});
        if (NoHandles)
            return;
        // Handles 0 to 7 are squares and 8 to 11 circles, both 6 units across and centred on the
        // handle position.
        for (int h = 0; h < 12; ++h) {
            const TPoint c = *RectHandlePosition(r, h);
            const TRect box{c.X - 3, c.Y - 3, c.X + 3, c.Y + 3};
            if (h < 8)
                Canvas.Square(box, 0xFF00FF00);
            else
                Canvas.Circle(c, 6, 0xFFFF0000);
        }
        return;
    }
    // A selection list of another length cannot be matched to the points, so nothing is shown as
    // selected; this also keeps the index below within range.
    if (Selected && Selected->size() != AdjustPoints.size())
        Selected = nullptr;
    const TRect paint = Canvas.PaintRect();
    const TRect bounds{paint.Left - 4, paint.Top - 4, paint.Right + 4, paint.Bottom + 4};
    // A circle of size s has the diameter 2 s + 6.
    auto circle = [&](const TPoint& c, double size, uint32_t color) { Canvas.Circle(c, 2 * size + 6, color); };
    std::optional<TPoint> lastDrawn;
    bool previousNearVertex = false;
    try {
        for (size_t i = 0; i < AdjustPoints.size(); ++i) {
            const TAdjustPoint a = AdjustPoints[i];
            // A vertex dropped for closeness also hides a virtual point that comes directly after
            // it. The mark lasts for one step only, as it is cleared before each point is judged.
            const bool nearVertex = previousNearVertex;
            previousNearVertex = false;
            if (a.Kind == AdjustKind::Hidden)
                continue;
            const TPoint p = Canvas.ModelToPaint(a.Point);
            if (!PointInRect(p, bounds))
                continue;
            // The first point and end vertices are exempt from thinning, so they stay visible
            // however crowded the marks are.
            if (i > 0 && a.Kind != AdjustKind::EndVertex) {
                // Distance is measured to the last mark drawn, not to the last point. With points
                // at X 100, 102 and 104 on one row, 102 is skipped and 104 is drawn, being 4 away
                // from 100.
                const bool close = lastDrawn && std::abs(p.X - lastDrawn->X) <= 3 && std::abs(p.Y - lastDrawn->Y) <= 3;
                if ((a.Kind == AdjustKind::Virtual && nearVertex) || close) {
                    previousNearVertex = a.Kind == AdjustKind::Vertex;
                    continue;
                }
            }
            lastDrawn = p;
            const uint32_t kindColor = a.Kind < 5 ? MarkKindColors[a.Kind] : white;
            // Circles are painted from large to small, leaving rings. A selected point gets
            // diameters 12, 10 and 5, a vertex 10, 8 and 6, and other points 8 and 6.
            if (Selected && (*Selected)[i]) {
                circle(p, 3, white);
                circle(p, 2, SelectionColor);
                circle(p, -0.5, kindColor);
            } else if (a.IsVertex) {
                circle(p, 2, white);
                circle(p, 1, black);
                circle(p, 0, kindColor);
            } else {
                circle(p, 1, white);
                circle(p, 0, kindColor);
            }
            if (a.Kind == AdjustKind::Virtual) {
                Canvas.Line({p.X - 1, p.Y}, {p.X + 1, p.Y});
                Canvas.Line({p.X, p.Y - 1}, {p.X, p.Y + 1});
            }
        }
    } catch (...) {
        // Handles are drawn over the picture while painting: a failing one is left out.
    }
}

TRect TCanvasFigureMarks::PaintRect() const { return transformator_.GetPaintRect(); }

TPoint TCanvasFigureMarks::ModelToPaint(const TModelPoint& P) const { return transformator_.ModelToPaint(P); }

// The mapping may flip an axis, so the corners are sorted again: corners landing at (10, 90) and
// (50, 20) give left 10, top 20, right 50, bottom 90.
TRect TCanvasFigureMarks::ModelToPaintRect(const TModelRect& R) const
{
    const TPoint a = transformator_.ModelToPaint({R.Left, R.Top});
    const TPoint b = transformator_.ModelToPaint({R.Right, R.Bottom});
    return {std::min(a.X, b.X), std::min(a.Y, b.Y), std::max(a.X, b.X), std::max(a.Y, b.Y)};
}

// Antialiasing is put back afterwards, but the pen and brush stay as set here; the DrawFigureMarks
// overload for TCanvas brackets the whole drawing with SaveDC and RestoreDC.
void TCanvasFigureMarks::Circle(const TPoint& Centre, double Diameter, uint32_t Argb)
{
    const bool was = canvas_.Antialiased();
    canvas_.SetAntialiased(true);
    canvas_.SetPen(QPen(QColor(Qt::black), 1));
    canvas_.SetBrush(QBrush(QColor::fromRgba(Argb)));
    const double r = Diameter / 2;
    canvas_.Ellipse(QRectF(Centre.X - r, Centre.Y - r, Diameter, Diameter));
    canvas_.SetAntialiased(was);
}

void TCanvasFigureMarks::Square(const TRect& R, uint32_t Argb)
{
    const bool was = canvas_.Antialiased();
    canvas_.SetAntialiased(false);
    canvas_.SetPen(QPen(QColor(Qt::black), 1));
    canvas_.SetBrush(QBrush(QColor::fromRgba(Argb)));
    canvas_.Rectangle(QRectF(R.Left, R.Top, R.Right - R.Left, R.Bottom - R.Top));
    canvas_.SetAntialiased(was);
}

void TCanvasFigureMarks::Line(const TPoint& A, const TPoint& B)
{
    const bool was = canvas_.Antialiased();
    canvas_.SetAntialiased(false);
    canvas_.SetGdiPen(clBlack, psSolid, 1);
    canvas_.MoveTo(QPoint(A.X, A.Y));
    canvas_.LineTo(QPoint(B.X, B.Y));
    canvas_.SetAntialiased(was);
}

void TCanvasFigureMarks::DashedFrame(const TRect& R)
{
    const bool was = canvas_.Antialiased();
    canvas_.SetAntialiased(false);
    QPen pen(QColor(Qt::black), 1);
    // A cosmetic pen keeps its width under any painter scaling. Dash lengths count in pen widths,
    // so dashes and gaps are 3 each, and the flat cap stops the dashes from growing into the gaps.
    pen.setCosmetic(true);
    pen.setDashPattern({3, 3});
    pen.setCapStyle(Qt::FlatCap);
    canvas_.SetPen(pen);
    canvas_.SetBrush(Qt::NoBrush);
    canvas_.Rectangle(QRectF(R.Left, R.Top, R.Right - R.Left, R.Bottom - R.Top));
    canvas_.SetAntialiased(was);
}

void DrawFigureMarks(TCanvas& Canvas, TCoordinateTransformator& Transformator, bool ShowFrame, bool NoHandles,
                     const TModelRect& Extent, const TBooleanDynArray* Selected,
                     const TAdjustPointDynArray& AdjustPoints)
{
    const int saved = Canvas.SaveDC();
    TCanvasFigureMarks marks(Canvas, Transformator);
    // Restored through a scope guard because the frame branch runs outside the try block of the
    // drawing routine and may throw.
    const auto restore = OnScopeExit([&] { Canvas.RestoreDC(saved); });
    DrawFigureMarks(marks, ShowFrame, NoHandles, Extent, Selected, AdjustPoints);
}

// R2_NOT inverts what is already on the canvas, so drawing the same line a second time removes it.
// Antialiasing is off because blended edge pixels would not invert back cleanly.
void InvertLine(TCanvas& Canvas, const TPoint& A, const TPoint& B)
{
    const int saved = Canvas.SaveDC();
    Canvas.SetAntialiased(false);
    Canvas.SetGdiPen(clBlack, psSolid, 1);
    Canvas.SetRop2(R2_NOT);
    Canvas.MoveTo(QPoint(A.X, A.Y));
    Canvas.LineTo(QPoint(B.X, B.Y));
    Canvas.RestoreDC(saved);
}

void ConvertShapeFlatToModel(TFigure* Shape, TCoordinateTransformator* Transformator)
{
    // Without conversion steps the points are left as they are.
    if (!Shape || !Transformator || !Transformator->HasSteps())
        return;
    TFlatToModelConvertor convertor(Transformator);
    Shape->ConvertPoints(convertor);
}
