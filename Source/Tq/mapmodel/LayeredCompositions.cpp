// Layered compositions: pages, layer steps, the time-sliced layer loop with transparency, and
// the persistence of pages and layers.
#include "LayeredCompositions.h"

#include "Assemblies.h"

#include "Canvas.h"

#include "Progress.h"
#include "Projctns.h"
#include "PrpStrms.h"

#include <QPainter>
#include <QScopeGuard>
#include <algorithm>

using namespace LayeredCompositionsTexts;

// ---------------------------------------------------------------------------------------------
// Transformators

void TCompositionModelFlatTransformator::GetSteps(TTransformationSteps& List)
{
    // With no page the list stays as it came in. Even the steps of the base class are left out,
    // although GetTransformationSteps would add those before it looks for a page.
    if (composition_->GetPageCount() == 0)
        return;
    composition_->GetTransformationSteps(Layer, List);
}

TCompositionPaintTransformator::TCompositionPaintTransformator(TLayeredComposition* Composition,
                                                               TCoordinateTransformator* View)
    : composition_(Composition), view_(nullptr)
{
    SetView(View);
}

// DrawLayers calls this again on each drawing call, because a later time slice may bring another
// transformator. A null View leaves the earlier parameters in place, and Output keeps its value
// when View is neither of the two kinds tested below.
void TCompositionPaintTransformator::SetView(TCoordinateTransformator* View)
{
    view_ = View;
    if (!View)
        return;
    SetParams(View->GetPaintRect(), View->GetOrigin(), View->GetScale(), View->GetSizeFactor());
    if (const auto* v = dynamic_cast<const TCompositionViewTransformator*>(View))
        Output = v->Output;
    else if (const auto* p = dynamic_cast<const TCompositionPaintTransformator*>(View))
        Output = p->Output;
}

// The layer's steps go in first and the view's steps after them, so coordinates leave the layer's
// own system before the view maps them.
void TCompositionPaintTransformator::GetSteps(TTransformationSteps& List)
{
    composition_->GetTransformationSteps(Layer, List);
    if (view_)
        view_->GetSteps(List);
}

// The canvas paints on the layer bitmap, so it has to end before its device is freed. The explicit
// reset guarantees this whatever the order of the members is.
TCompositionDrawData::~TCompositionDrawData() { BitmapCanvas.reset(); }

// Transparency runs from 0 (opaque) to 255 (invisible, nothing is copied). The bitmap is rewritten
// in place, so it can be blended once only. With Transparency 55 the opacity a is 200, and a
// channel value of 100 becomes (100 * 200 + 127) / 255 = 78, where the 127 rounds to nearest.
void BlendLayerBitmap(QImage& Bitmap, uint8_t Transparency, TCanvas& Target, const QPoint& TopLeft)
{
    if (Bitmap.isNull() || Transparency == 255)
        return;
    // Opacity is applied once, through the premultiplied pixels; the copy onto the target uses
    // per-pixel alpha only.
    const uint32_t a = 255u - Transparency;
    for (int y = 0; y < Bitmap.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(Bitmap.scanLine(y));
        for (int x = 0; x < Bitmap.width(); ++x) {
            const uint32_t p = row[x];
            // Pixels still holding the fill value 1 that DrawLayers set become fully transparent.
            // The top byte is masked off because an RGB32 image gives it no meaning.
            if ((p & 0xFFFFFFu) == 1) {
                row[x] = 0;
                continue;
            }
            const auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
            row[x] = (a << 24) | (mul((p >> 16) & 0xFF) << 16) | (mul((p >> 8) & 0xFF) << 8) | mul(p & 0xFF);
        }
    }
    // This image wraps the same pixels under another format without copying them, so it must not
    // outlive Bitmap. The loop above has already turned the RGB32 values into valid premultiplied
    // ones.
    const QImage view(Bitmap.constBits(), Bitmap.width(), Bitmap.height(), Bitmap.bytesPerLine(),
                      QImage::Format_ARGB32_Premultiplied);
    // The target may carry another raster operation from earlier drawing. It is set aside for the
    // copy and put back afterwards.
    const int rop = Target.Rop2();
    Target.SetRop2(R2_COPYPEN);
    Target.StretchDraw(QRectF(TopLeft, QSizeF(view.size())), view);
    Target.SetRop2(rop);
}

// ---------------------------------------------------------------------------------------------
// TCompositionPage

TCompositionPage::TCompositionPage(TLayeredComposition* Composition)
    : id_(CreateGUID()), composition_(Composition), caption_(SPageCaption)
{
    // The root folder is the one layer of the page without a parent. IsLayerInTree and the upward
    // walks over Parent() depend on that.
    rootFolder_ = std::make_unique<TFolderLayer>(this, nullptr);
}

TCompositionPage::~TCompositionPage()
{
    // Once the current layer is null, any LayerRemoving call during the teardown returns at once
    // instead of choosing a neighbour from a tree that is being freed.
    currentLayer_ = nullptr;
    assemblies_.clear();
    rootFolder_.reset();
}

TUndoList* TCompositionPage::GetUndoList() { return composition_ ? composition_->GetUndoList() : nullptr; }

// Flags is the page's own changeFlags_, passed by DoChanged. SetModified(true) therefore adds the
// Modified bit to the notification under way, and the composition receives both in one call.
void TCompositionPage::ProcessChanges(int32_t& Flags)
{
    if (Flags & (CompositionChange::Object | CompositionChange::Layers))
        SetModified(true);
}

// ProcessChanges gets the flags by reference and may alter them, so they are tested again before
// the composition is told.
void TCompositionPage::DoChanged()
{
    if (changeFlags_ != 0)
        ProcessChanges(changeFlags_);
    if (changeFlags_ != 0 && composition_)
        composition_->Changed(changeFlags_);
}

void TCompositionPage::SetModified(bool Value)
{
    if (Value == modified_)
        return;
    modified_ = Value;
    // Only becoming modified is news: reporting the clearing would mark the composition
    // modified again while it clears its pages.
    if (!Value)
        return;
    // A notification of its own is raised only when no update is open and no flags are pending.
    // Otherwise the bit joins the pending flags, which avoids a nested notification when the call
    // comes from ProcessChanges.
    if (!IsUpdating() && changeFlags_ == 0)
        Changed(CompositionChange::Modified);
    else
        changeFlags_ |= CompositionChange::Modified;
}

// Undo calls SetCaption again with the old text, so undoing passes through the same recording and
// notification as a normal change. An equal text returns early and leaves no empty undo step.
void TCompositionPage::SetCaption(const QString& Text)
{
    if (Text == caption_)
        return;
    RunUpdate(*this, SSetPageCaptionUndo, [&] {
        // The old caption has to be recorded before the assignment below overwrites it.
        TUndoList::AddString(GetUndoList(), caption_, nullptr, [this](const QString& v) { SetCaption(v); });
        caption_ = Text;
        Changed(CompositionChange::Modified);
    });
}

// Null clears the current layer. A layer outside this page's tree, and the root folder itself, are
// ignored without an error.
void TCompositionPage::SetCurrentLayer(TCompositionLayer* Layer)
{
    if (Layer == currentLayer_)
        return;
    if (Layer && !IsLayerInTree(Layer))
        return;
    currentLayer_ = Layer;
    Changed(CompositionChange::Layers);
}

// Must be called while Layer is still in its parent, since the choice of the next current layer
// uses its index and the parent's layer count.
void TCompositionPage::LayerRemoving(TCompositionLayer* Layer)
{
    // Only the current layer or a folder holding it moves the current layer elsewhere.
    const auto holdsCurrent = [&] {
        // The search starts at the parent of the current layer, as the current layer itself is
        // compared separately below.
        for (const TCompositionLayer* p = currentLayer_ ? currentLayer_->Parent() : nullptr; p; p = p->Parent())
            if (p == Layer)
                return true;
        return false;
    };
    if (!Layer || (Layer != currentLayer_ && !holdsCurrent()))
        return;
    TFolderLayer* parent = Layer->Parent();
    TCompositionLayer* next = nullptr;
    if (parent) {
        // The last layer of a folder hands over to the folder itself, but the root folder can't be
        // current, so there the result is null. Otherwise the following sibling is taken, or the
        // previous one at the end: of three layers, removing index 0 selects index 1, and removing
        // index 2 also selects index 1.
        if (parent->GetLayerCount() == 1)
            next = parent == rootFolder_.get() ? nullptr : parent;
        else {
            const int i = Layer->GetIndex();
            next = i + 1 < parent->GetLayerCount() ? parent->GetLayer(i + 1) : parent->GetLayer(i - 1);
        }
    }
    // Assigned directly and not through SetCurrentLayer, whose tree check is not needed for a
    // relative of the layer being removed.
    currentLayer_ = next;
    Changed(CompositionChange::Layers);
}

namespace {
// Visits each folder before its contents and never passes the starting folder itself. The callback
// must not free the layer it receives, which is examined again afterwards, nor remove siblings,
// because the stored index would then skip a layer.
void walk(TFolderLayer& Folder, const std::function<void(TCompositionLayer*)>& Callback)
{
    // An explicit stack: trees read from files may be deep.
    std::vector<std::pair<TFolderLayer*, int>> stack{{&Folder, 0}};
    while (!stack.empty()) {
        auto& [folder, index] = stack.back();
        if (index >= folder->GetLayerCount()) {
            stack.pop_back();
            continue;
        }
        // The index is advanced before the callback and the push: emplace_back may move the
        // vector's storage, after which the bound references folder and index are no longer valid.
        TCompositionLayer* l = folder->GetLayer(index++);
        Callback(l);
        if (auto* f = dynamic_cast<TFolderLayer*>(l))
            stack.emplace_back(f, 0);
    }
}
} // namespace

// The root folder is not passed to Callback. Code that needs it too, such as WriteProperties and
// ReadProperties, handles it separately.
void TCompositionPage::ForEachLayer(const std::function<void(TCompositionLayer*)>& Callback)
{
    if (!rootFolder_)
        return;
    walk(*rootFolder_, Callback);
}

// Collects the layers that aren't folders, in tree order, replacing what List held. A null Folder
// means the whole page.
void TCompositionPage::EnumerateLayers(std::vector<TCompositionLayer*>& List, TFolderLayer* Folder)
{
    List.clear();
    walk(Folder ? *Folder : *rootFolder_, [&](TCompositionLayer* l) {
        if (!dynamic_cast<TFolderLayer*>(l))
            List.push_back(l);
    });
}

TCompositionLayer* TCompositionPage::FindLayerBySeqID(int32_t ID)
{
    // One walk numbers every layer and builds the index; further look-ups are constant time
    // until the tree changes.
    if (!seqIndexValid_) {
        // The layers are gathered first, then numbered, then indexed, so the index is built from
        // final numbers only.
        std::vector<TCompositionLayer*> all;
        ForEachLayer([&](TCompositionLayer* l) { all.push_back(l); });
        for (TCompositionLayer* l : all)
            l->GetSeqID();
        seqIndex_.clear();
        seqIndex_.reserve(all.size());
        // emplace keeps the entry already present, so if two layers share a number the first in
        // tree order is the one found.
        for (TCompositionLayer* l : all)
            seqIndex_.emplace(l->SeqID(), l);
        // Whatever alters the tree has to clear this flag, as the index holds plain pointers to
        // layers.
        seqIndexValid_ = true;
    }
    const auto it = seqIndex_.find(ID);
    return it == seqIndex_.end() ? nullptr : it->second;
}

// The comparison ignores case and includes folders. Of several matches the first in tree order
// wins; the walk can't stop early, so later layers are merely passed over.
TCompositionLayer* TCompositionPage::FindLayerByCaption(const QString& Caption, const TCompositionLayer* Except)
{
    TCompositionLayer* found = nullptr;
    ForEachLayer([&](TCompositionLayer* l) {
        if (!found && l != Except && l->Caption().compare(Caption, Qt::CaseInsensitive) == 0)
            found = l;
    });
    return found;
}

// Climbs to the topmost ancestor and compares it with the root folder. A layer detached from the
// page ends at another top, and the root folder itself does not count as being in the tree.
bool TCompositionPage::IsLayerInTree(const TCompositionLayer* Layer) const
{
    if (!Layer)
        return false;
    const TCompositionLayer* top = Layer;
    while (top->Parent())
        top = top->Parent();
    return top == rootFolder_.get() && Layer != rootFolder_.get();
}

// Gives -1 for a page without a composition and for one no longer in the list, such as a deleted
// page held by the undo history.
int TCompositionPage::GetIndex() const
{
    for (int i = 0; composition_ && i < composition_->GetPageCount(); ++i)
        if (composition_->GetPage(i) == this)
            return i;
    return -1;
}

TProjection* TCompositionPage::GetProjection() const { return rootFolder_->Projection(); }

// An explicit LayerClass wins over the look-up by file. A null Parent means the root folder. A
// class without CreateFromFile gets a plain Create, which is not given FileName.
TCompositionLayer* TCompositionPage::AddLayerFromFile(const QString& FileName, TLayerClass LayerClass,
                                                      TFolderLayer* Parent)
{
    if (!LayerClass)
        LayerClass = FindLayerClassForFile(FileName);
    if (!LayerClass)
        throw ECompositionError(CompositionLayersTexts::SUnsupportedFile.arg(FileName));
    TFolderLayer* parent = Parent ? Parent : rootFolder_.get();
    TCompositionLayer* layer = LayerClass->CreateFromFile ? LayerClass->CreateFromFile(this, parent, FileName)
                                                          : LayerClass->Create(this, parent);
    if (composition_) {
        if (composition_->OnChange)
            composition_->OnChange(composition_);
        composition_->SetModified(true);
    }
    return layer;
}

// The caller sends dpStarting once, dpDrawing until UpdateFinished comes back true, then
// dpFinishing. UpdateData carries the state between calls. The starting and finishing phases of
// the layers both run inside this page's dpDrawing, because the background page may need several
// time slices before the page's own layers can start.
void TCompositionPage::DrawPhase(TCanvas* Canvas, TCoordinateTransformator* Transformator, TDrawPhase Phase,
                                 uint32_t TimeOverTick, std::unique_ptr<TObject>& UpdateData, bool& UpdateFinished)
{
    // True is set in advance, so a page that EnterDrawing refuses, or one whose state is missing,
    // counts as finished and the caller does not keep asking.
    UpdateFinished = true;
    if (!EnterDrawing(this))
        return;
    try {
        switch (Phase) {
        case dpStarting: UpdateData = std::make_unique<TCompositionPageUpdateData>(); break;
        case dpDrawing: {
            auto* data = dynamic_cast<TCompositionPageUpdateData*>(UpdateData.get());
            if (!data)
                break;
            if (!data->BackgroundDone) {
                TCompositionPage* background =
                    BackgroundPageID.IsNull() ? nullptr : composition_->FindPageByID(BackgroundPageID);
                // A page naming itself as its background, or an ID that matches no page, is
                // treated as having no background.
                if (background && background != this) {
                    bool done = true;
                    // data->DrawData first holds the background page's state. A non-empty slot
                    // means an earlier slice has already started the background, which then goes
                    // on from there.
                    if (!data->DrawData)
                        background->DrawPhase(Canvas, Transformator, dpStarting, TimeOverTick, data->DrawData, done);
                    background->DrawPhase(Canvas, Transformator, dpDrawing, TimeOverTick, data->DrawData, done);
                    // BackgroundDone stays false on this path, so the next dpDrawing call resumes
                    // the background before any layer of this page is drawn over it.
                    if (!done) {
                        UpdateFinished = false;
                        break;
                    }
                    background->DrawPhase(Canvas, Transformator, dpFinishing, TimeOverTick, data->DrawData, done);
                    // The slot has to be emptied here because the page's own layers use it next
                    // for a state of another type.
                    data->DrawData.reset();
                    data->Started = false;
                }
                data->BackgroundDone = true;
            }
            if (!data->Started) {
                // Set before the call, so the layer list is built once and later slices continue
                // it instead of starting again.
                data->Started = true;
                DrawLayers(Canvas, Transformator, dpStarting, TimeOverTick, data->DrawData, UpdateFinished);
            }
            DrawLayers(Canvas, Transformator, dpDrawing, TimeOverTick, data->DrawData, UpdateFinished);
            if (UpdateFinished)
                DrawLayers(Canvas, Transformator, dpFinishing, TimeOverTick, data->DrawData, UpdateFinished);
            break;
        }
        case dpFinishing: UpdateData.reset(); break;
        }
    } catch (const EProgressAbort&) {
        // LeaveDrawing has to match the successful EnterDrawing on this path too, since the
        // rethrow skips the call at the end.
        LeaveDrawing(this);
        throw;
    } catch (...) {
        // A failing page ends its drawing call quietly.
    }
    LeaveDrawing(this);
}

namespace {
// True only when the canvas paints on a QImage. A null canvas, a missing painter or any other
// device gives false, and DrawLayers then draws without a layer bitmap.
bool isMemoryCanvas(TCanvas* Canvas)
{
    QPainter* p = Canvas ? Canvas->Painter() : nullptr;
    return p && p->device() && p->device()->devType() == QInternal::Image;
}

// Holds a layer's clip regions on a canvas for one block. The destructor puts the former regions
// back also when the layer throws, and a null canvas makes both ends do nothing.
struct TClipScope {
    TCompositionLayer* layer;
    TCanvas* canvas;
    std::vector<std::optional<QRegion>> saved;
    TClipScope(TCompositionLayer* l, TCanvas* c, TCoordinateTransformator& t) : layer(l), canvas(c)
    {
        if (canvas)
            saved = layer->SelectClipRegions(*canvas, t);
    }
    ~TClipScope()
    {
        if (canvas)
            layer->RestoreClipRegions(*canvas, saved);
    }
};

// TRect holds edges while QRegion takes a size: edges 10, 20, 110, 70 give a region at 10, 20 that
// is 100 wide and 50 high.
QRegion regionOf(const TRect& R) { return QRegion(R.Left, R.Top, R.Right - R.Left, R.Bottom - R.Top); }
} // namespace

// Draws the page's layers in slices. DrawData keeps the layers still to be drawn, with the one in
// progress at the back, and its bitmap and state, so a call that runs out of time can be followed
// by another that carries on.
void TCompositionPage::DrawLayers(TCanvas* Canvas, TCoordinateTransformator* Transformator, TDrawPhase Phase,
                                  uint32_t TimeOverTick, std::unique_ptr<TObject>& DrawData, bool& UpdateFinished)
{
    UpdateFinished = true;
    switch (Phase) {
    case dpStarting: {
        composition_->DoBeforeContentDraw(Canvas, Transformator);
        auto data = std::make_unique<TCompositionDrawData>();
        EnumerateLayers(data->Layers, nullptr);
        // Drawn from the last entry to the first: the bottom layer comes last in the list.
        data->LayerStarted = false;
        data->PaintTransformator = std::make_unique<TCompositionPaintTransformator>(composition_, Transformator);
        DrawData = std::move(data);
        break;
    }
    case dpDrawing: {
        auto* data = dynamic_cast<TCompositionDrawData*>(DrawData.get());
        if (!data)
            break;
        TCompositionPaintTransformator& paint = *data->PaintTransformator;
        // The stored transformator was made for the view of the starting call; this call's view
        // may be a different object.
        paint.SetView(Transformator);
        UpdateFinished = data->Layers.empty();
        ICompositionView* view = composition_->DrawingView;
        TCompositionLayer* edited = view ? view->GetEditedLayer() : nullptr;
        // The deadline is tested between layers. Within a layer it is the layer's own job to watch
        // TimeOverTick and report done as false.
        while (!data->Layers.empty() && (TimeOverTick == NoDeadline || CompositionTickCount() < TimeOverTick)) {
            TCompositionLayer* layer = data->Layers.back();
            // A layer that is not drawn keeps this value and is simply taken off the list below.
            bool done = true;
            // Scale visibility is asked first and OutputFilter can only narrow it.
            // OnLayerDrawFilter comes last and is called also for layers already ruled out.
            bool draw = layer->IsShownAtScale(Transformator, false);
            if (draw && composition_->OutputFilter)
                draw = composition_->OutputFilter(layer, composition_->OutputFilterData);
            if (composition_->OnLayerDrawFilter)
                composition_->OnLayerDrawFilter(this, layer, draw);
            if (draw) {
                paint.Layer = layer;
                if (Canvas)
                    Canvas->ClearClip();
                const uint8_t transparency = layer->GetEffectiveTransparency();
                // A separate bitmap is used for layers with transparency and for the layer being
                // edited, but only when the target is an image. On other devices the layer draws
                // straight onto the canvas.
                const bool useBitmap = isMemoryCanvas(Canvas) && (transparency != 0 || layer == edited);
                const TRect rect = Transformator->GetPaintRect();
                if (!useBitmap && Canvas)
                    Canvas->SetClipRegion(regionOf(rect));
                // LayerStarted survives between calls, so a half-drawn layer keeps its bitmap and
                // state and is not started twice.
                const bool starting = !data->LayerStarted;
                const double s = Transformator->GetScale();
                const TFlatPoint o = Transformator->GetOrigin();
                if (starting) {
                    data->LayerStarted = true;
                    data->BitmapCanvas.reset();
                    data->LayerBitmap.reset();
                    // An empty paint rectangle gets no bitmap, since a QImage without size can't
                    // be painted on. The target then falls back to Canvas.
                    if (useBitmap && rect.Right > rect.Left && rect.Bottom > rect.Top) {
                        data->LayerBitmap = std::make_unique<QImage>(rect.Right - rect.Left, rect.Bottom - rect.Top,
                                                                     QImage::Format_RGB32);
                        // The value 1 marks pixels nothing was drawn on.
                        data->LayerBitmap->fill(1u);
                        data->BitmapCanvas = TCanvas::OnDevice(data->LayerBitmap.get());
                        data->BitmapCanvas->SetGdiBrush(clWhite, bsSolid);
                    }
                }
                // Pixel 0, 0 of the bitmap stands for the corner of the paint rectangle, so the
                // origin is shifted by it. With scale 2, origin 10, 50 and a corner at 100, 40 the
                // new origin is 60, 30. Y is subtracted because the model's Y axis points up while
                // pixels count down.
                if (data->LayerBitmap)
                    paint.SetParams({0, 0, data->LayerBitmap->width(), data->LayerBitmap->height()},
                                    {o.X + rect.Left / s, o.Y - rect.Top / s}, s, Transformator->GetSizeFactor());
                else
                    paint.SetPaintRect(rect);
                TCanvas* target = useBitmap && data->BitmapCanvas ? data->BitmapCanvas.get() : Canvas;
                // The before-draw hooks and the layer's dpStarting run once per layer, not once
                // per slice.
                if (starting) {
                    TClipScope clip(layer, target, paint);
                    bool handled = false;
                    composition_->DoBeforeLayerDraw(layer, target, &paint, handled);
                    data->LayerState.reset();
                    layer->DrawPhase(target, &paint, dpStarting, TimeOverTick, 0, 0, data->LayerState, done);
                }
                try {
                    if (target) {
                        // The starting phase, the hooks or an earlier slice may have left a clip
                        // behind, so it is set afresh before the layer's own regions are applied.
                        target->ClearClip();
                        if (!useBitmap)
                            target->SetClipRegion(regionOf(rect));
                    }
                    const bool wasInEditor = layer->DrawingInEditor;
                    if (layer == edited)
                        layer->DrawingInEditor = true;
                    // The guard restores the flag on every way out, so a throwing layer is not
                    // left marked as drawn in the editor.
                    const auto restoreEditor = qScopeGuard([&] { layer->DrawingInEditor = wasInEditor; });
                    TClipScope clip(layer, target, paint);
                    layer->DrawPhase(target, &paint, dpDrawing, TimeOverTick, 0, 0, data->LayerState, done);
                } catch (const EProgressAbort&) {
                    throw; // the user stopped the print
                } catch (...) {
                    // A failing layer step is passed over; its done flag decides.
                }
                // A layer that is not done skips this block and keeps its state and bitmap for the
                // next call.
                if (done) {
                    {
                        // The inner block ends the clip scope before the after-draw hooks and the
                        // blending, which must not be cut by the layer's own regions.
                        TClipScope clip(layer, target, paint);
                        layer->DrawPhase(target, &paint, dpFinishing, TimeOverTick, 0, 0, data->LayerState, done);
                    }
                    data->LayerState.reset();
                    bool handled = false;
                    // The hooks draw on the same target as the layer. With a layer bitmap their
                    // output is therefore blended with the layer's transparency as well.
                    composition_->DoAfterLayerDraw(layer, target, &paint, handled);
                    if (useBitmap && data->LayerBitmap && Canvas) {
                        // Painting on the bitmap has to end before BlendLayerBitmap reads and
                        // rewrites its pixels.
                        data->BitmapCanvas.reset();
                        Canvas->ClearClip();
                        BlendLayerBitmap(*data->LayerBitmap, transparency, *Canvas, QPoint(rect.Left, rect.Top));
                    }
                    data->BitmapCanvas.reset();
                    data->LayerBitmap.reset();
                }
            }
            // Leaves the layer at the back of the list with LayerStarted still set, which is how
            // the next call finds where to continue.
            if (!done)
                break;
            data->Layers.pop_back();
            data->LayerStarted = false;
            if (data->Layers.empty())
                UpdateFinished = true;
        }
        if (Canvas)
            Canvas->ClearClip();
        break;
    }
    case dpFinishing:
        // The layer state goes first, so the after-content hook runs when nothing of the drawing
        // is held any more.
        DrawData.reset();
        composition_->DoAfterContentDraw(Canvas, Transformator);
        break;
    }
}

// The page owns the assembly and the caller gets a borrowed pointer. It stays valid when the list
// grows, because the list holds pointers, not the objects.
TAssembly* TCompositionPage::AddAssembly()
{
    assemblies_.push_back(std::make_unique<TAssembly>(this));
    return assemblies_.back().get();
}

void TCompositionPage::DeleteAssembly(int Index)
{
    // Called for its range check: a bad index raises EListError before anything is erased.
    GetAssembly(Index);
    assemblies_.erase(assemblies_.begin() + Index);
}

// To is the position in the finished list. Moving 0 to 2 in A, B, C, D first leaves B, C, D and
// then gives B, C, A, D. Both indexes are checked before the list is touched.
void TCompositionPage::MoveAssembly(int From, int To)
{
    GetAssembly(From);
    GetAssembly(To);
    auto moved = std::move(assemblies_[size_t(From)]);
    assemblies_.erase(assemblies_.begin() + From);
    assemblies_.insert(assemblies_.begin() + To, std::move(moved));
}

TAssembly* TCompositionPage::GetAssembly(int Index) const
{
    if (Index < 0 || Index >= GetAssemblyCount())
        throw EListError(QStringLiteral("List index out of bounds (%1)").arg(Index));
    return assemblies_[size_t(Index)].get();
}

// Without assemblies no directory is written. Also called by the composition, which keeps the
// first page's assemblies at its own level when it does not support pages.
void TCompositionPage::WriteAssemblies(TPropertyStream& Stream)
{
    if (assemblies_.empty())
        return;
    InPropertyDirectory(Stream, QStringLiteral("Assemblies"), true, [&] {
        Stream.WriteInteger(QStringLiteral("Count"), GetAssemblyCount(), 0);
        for (int i = 0; i < GetAssemblyCount(); ++i)
            InPropertyDirectory(Stream, QStringLiteral("Assembly_%1").arg(i), true,
                                [&] { assemblies_[size_t(i)]->WriteToStream(Stream); });
    });
}

// Appends to the list without clearing it; Read does that first. Numbers whose directory is absent
// are passed over, so gaps in the stored sequence do no harm.
void TCompositionPage::ReadAssemblies(TPropertyStream& Stream)
{
    InPropertyDirectory(Stream, QStringLiteral("Assemblies"), false, [&] {
        const int32_t count = Stream.ReadInteger(QStringLiteral("Count"), 0);
        for (const int32_t i : PresentIndexedDirectories(Stream, QStringLiteral("Assembly_"), count))
            InPropertyDirectory(Stream, QStringLiteral("Assembly_%1").arg(i), false,
                                [&] { AddAssembly()->ReadFromStream(Stream); });
    });
}

void TCompositionPage::Write(TPropertyStream& Stream)
{
    // The default given here has to match the one in Read, so that a caption left at its default
    // comes back the same.
    Stream.WriteString(QStringLiteral("Caption"), caption_, SPageCaption);
    InPropertyDirectory(Stream, QStringLiteral("Layers"), true, [&] { rootFolder_->WriteToStream(Stream); });
    WriteAssemblies(Stream);
}

// Replaces the page's caption, layers and assemblies. ErrorMode is handed back to ReadProperties,
// which decides from it whether the page stays, goes or stops the load.
void TCompositionPage::Read(TPropertyStream& Stream, uint8_t& ErrorMode)
{
    SetCaption(Stream.ReadString(QStringLiteral("Caption"), SPageCaption));
    rootFolder_->Clear();
    InPropertyDirectory(Stream, QStringLiteral("Layers"), false,
                        [&] { rootFolder_->ReadFromStream(Stream, ErrorMode); });
    assemblies_.clear();
    ReadAssemblies(Stream);
}

// ---------------------------------------------------------------------------------------------
// TLayeredComposition

TLayeredComposition::TLayeredComposition(QObject* AOwner)
    : TComposition(AOwner), modelFlat_(std::make_unique<TCompositionModelFlatTransformator>(this))
{
    // InsertPage is used because AddPage raises an error where pages are not supported, and such a
    // composition needs its one page too.
    InsertPage(0);
    activePageIndex_ = 0;
    // A new document starts unmodified.
    SetModified(false);
}

TLayeredComposition::~TLayeredComposition()
{
    // From here on DoLayerRemoved stays silent, so no handler is called with a composition that is
    // half gone.
    destroying_ = true;
    // The history may hold pages and layers that refer to this composition.
    if (UndoListOwned())
        TUndoList::Clear(UndoListOwned());
    modelFlat_.reset();
    pages_.clear();
}

// Index is clamped, so -5 inserts at the front and 99 among two pages appends. The new page
// becomes the active one.
TCompositionPage* TLayeredComposition::InsertPage(int Index)
{
    TCompositionPage* page = nullptr;
    RunUpdate(*this, SAddPageUndo, [&] {
        auto p = NewPage();
        page = p.get();
        Index = std::clamp(Index, 0, GetPageCount());
        pages_.insert(pages_.begin() + Index, std::move(p));
        // Undo looks the page up by its pointer, as its index may have changed since. It leaves
        // the last remaining page alone, which DeletePage would refuse with an error.
        TUndoList::AddItem(UndoListOwned(), nullptr, 0, TUndoFunction<void()>([this, page] {
                               for (int i = 0; i < GetPageCount(); ++i)
                                   if (pages_[size_t(i)].get() == page && GetPageCount() > 1)
                                       DeletePage(i);
                           }),
                           {}, QString(), nullptr, {}, 0);
        SetActivePageIndex(Index);
        Changed(CompositionChange::Modified);
    });
    return page;
}

TCompositionPage* TLayeredComposition::AddPage()
{
    if (!SupportsPages())
        throw ECompositionError(SPagesNotSupported);
    return InsertPage(GetPageCount());
}

// Unsupported pages and the last remaining page raise errors, while an index out of range is
// ignored.
void TLayeredComposition::DeletePage(int Index)
{
    if (!SupportsPages())
        throw ECompositionError(SPagesNotSupported);
    if (GetPageCount() <= 1)
        throw ECompositionError(SLastPage);
    if (Index < 0 || Index >= GetPageCount())
        return;
    RunUpdate(*this, SDeletePageUndo, [&] {
        // The active page is moved off the doomed one while both still exist. Deleting active page
        // 0 of three activates page 1, and the decrement below then makes its index 0. Deleting
        // active page 2 activates page 1, whose index stays.
        if (Index == GetActivePageIndex())
            SetActivePageIndex(Index == 0 ? 1 : Index - 1);
        // Ownership leaves the list without freeing the page, because the undo record below takes
        // the object and reinsertPage puts the same one back.
        TCompositionPage* page = pages_[size_t(Index)].release();
        pages_.erase(pages_.begin() + Index);
        if (activePageIndex_ > Index)
            --activePageIndex_;
        TUndoList::AddIntegerAndObject(GetUndoList(), Index, page, true, nullptr, [this](int32_t i, TObject* o) {
            reinsertPage(i, static_cast<TCompositionPage*>(o));
        });
        Changed(CompositionChange::Modified);
    });
}

// Undoes DeletePage and takes ownership of Page again. Its own undo record deletes the page once
// more, which serves as the redo.
void TLayeredComposition::reinsertPage(int Index, TCompositionPage* Page)
{
    RunUpdate(*this, SDeletePageUndo, [&] {
        Index = std::clamp(Index, 0, GetPageCount());
        pages_.insert(pages_.begin() + Index, std::unique_ptr<TCompositionPage>(Page));
        // Keeps the same page active: with A and C open and C active at 1, putting B back at 1
        // moves the active index to 2. The restored page does not become active.
        if (activePageIndex_ >= Index)
            ++activePageIndex_;
        TUndoList::AddItem(GetUndoList(), nullptr, 0, TUndoFunction<void()>([this, Page] {
                               for (int i = 0; i < GetPageCount(); ++i)
                                   if (pages_[size_t(i)].get() == Page)
                                       DeletePage(i);
                           }),
                           {}, QString(), nullptr, {}, 0);
        Changed(CompositionChange::Modified);
    });
}

TCompositionPage* TLayeredComposition::GetPage(int Index) const
{
    if (Index < 0 || Index >= GetPageCount())
        throw ECompositionError(QStringLiteral("Индекс списка слишком велик (%1)").arg(Index));
    return pages_[size_t(Index)].get();
}

TCompositionPage* TLayeredComposition::FindPageByID(const TGUID& ID) const
{
    for (const auto& p : pages_)
        if (p->ID() == ID)
            return p.get();
    return nullptr;
}

// Not const because it repairs the stored index: 5 with three pages becomes 2, and an empty list
// gives -1.
int TLayeredComposition::GetActivePageIndex()
{
    activePageIndex_ = pages_.empty() ? -1 : std::clamp(activePageIndex_, 0, GetPageCount() - 1);
    return activePageIndex_;
}

TCompositionPage* TLayeredComposition::GetActivePage()
{
    const int i = GetActivePageIndex();
    return i < 0 ? nullptr : pages_[size_t(i)].get();
}

void TLayeredComposition::SetActivePageIndex(int Index)
{
    if (pages_.empty())
        return;
    Index = std::clamp(Index, 0, GetPageCount() - 1);
    if (Index == activePageIndex_)
        return;
    activePageIndex_ = Index;
    // Switching the page is reported as a modification of the composition too. The handler below
    // runs after the new index is in place.
    Changed(CompositionChange::ActivePage | CompositionChange::Modified);
    if (OnActivePageChange)
        OnActivePageChange(this, pages_[size_t(Index)].get());
}

void TLayeredComposition::SetActivePage(TCompositionPage* Page)
{
    if (Page && Page->Composition() == this)
        SetActivePageIndex(Page->GetIndex());
}

TCoordinateTransformator& TLayeredComposition::LayerModelFlat(TCompositionLayer* Layer)
{
    // One transformator is shared by all callers, so the returned reference describes Layer only
    // until the next call with another layer.
    modelFlat_->Layer = Layer;
    return *modelFlat_;
}

// After the base class's steps come the layer's projection and then the affine steps from the
// layer itself outwards to the root folder. A null Layer stands for the active page's root folder.
// The list holds pointers to steps owned by the layers, so it must not outlive them.
void TLayeredComposition::GetTransformationSteps(TCompositionLayer* Layer, TTransformationSteps& List)
{
    TComposition::GetTransformationSteps(Layer, List);
    TCompositionPage* page = GetActivePage();
    if (!page)
        return;
    TCompositionLayer* layer = Layer ? Layer : &page->RootFolder();
    // The projection step is added once, for the layer asked about, whereas the affine steps below
    // accumulate over all its parents. Identity affines are left out.
    if (layer->GetEffectiveProjection())
        List.push_back(&layer->ProjectionStep());
    for (TCompositionLayer* l = layer; l; l = l->Parent())
        if (!l->Affine().IsIdentity())
            List.push_back(&l->AffineStep());
}

// Clearing the composition clears its pages, but setting it does not mark them, as the change may
// belong to no page or to just one.
void TLayeredComposition::ModifiedChanged()
{
    if (!Modified())
        for (auto& p : pages_)
            p->SetModified(false);
}

void TLayeredComposition::DrawPhase(TCanvas* Canvas, TCoordinateTransformator* Transformator, TDrawPhase Phase,
                                    uint32_t TimeOverTick, std::unique_ptr<TObject>& UpdateData, bool& UpdateFinished)
{
    if (TCompositionPage* page = GetActivePage())
        page->DrawPhase(Canvas, Transformator, Phase, TimeOverTick, UpdateData, UpdateFinished);
    else
        TComposition::DrawPhase(Canvas, Transformator, Phase, TimeOverTick, UpdateData, UpdateFinished);
}

TFlatRect TLayeredComposition::GetFullExtent()
{
    TCompositionPage* page = GetActivePage();
    return page ? page->RootFolder().GetFlatExtent() : EmptyFlatRect;
}

void TLayeredComposition::BeforeSave()
{
    for (auto& p : pages_)
        p->ForEachLayer([](TCompositionLayer* l) {
            // Only layers with changes save their own data. The flag is cleared after SaveData, so
            // a layer whose saving throws stays modified.
            if (l->GetModified()) {
                l->SaveData();
                l->ClearModified();
            }
        });
    // Comes last, so marks set on the composition or its pages while the layers were saved are
    // cleared too.
    SetModified(false);
}

void TLayeredComposition::WriteProperties(TPropertyStream& Stream)
{
    TComposition::WriteProperties(Stream);
    // Every layer, root folders included, gets its number before the counter is written, so the
    // stored counter is above every stored number.
    for (auto& p : pages_) {
        p->RootFolder().GetSeqID();
        p->ForEachLayer([](TCompositionLayer* l) { l->GetSeqID(); });
    }
    Stream.WriteInteger(QStringLiteral("FCurSeqID"), CurSeqID, 0);
    // Two layouts exist: Pages with a count and Page_0, Page_1 and so on, or a single Layers
    // directory from the first page. ReadProperties tells them apart by whether Pages is present.
    if (SupportsPages()) {
        Stream.CreateDirectory(QStringLiteral("Pages"));
        Stream.WriteInteger(QStringLiteral("Count"), GetPageCount(), 0);
        for (int i = 0; i < GetPageCount(); ++i) {
            Stream.CreateDirectory(QStringLiteral("Page_%1").arg(i));
            pages_[size_t(i)]->Write(Stream);
            Stream.CloseDirectory();
        }
        Stream.CloseDirectory();
    } else if (!pages_.empty()) {
        Stream.CreateDirectory(QStringLiteral("Layers"));
        pages_.front()->RootFolder().WriteToStream(Stream);
        Stream.CloseDirectory();
        // Without pages the first page's assemblies are kept at the composition level, where
        // reading looks for them.
        pages_.front()->WriteAssemblies(Stream);
    }
}

void TLayeredComposition::ReadProperties(TPropertyStream& Stream)
{
    // Steps recorded so far may refer to the pages about to go.
    TUndoList::Clear(UndoListOwned());
    // The list in use may be a different one from the composition's own, and both can refer to the
    // old pages.
    if (GetUndoList() != UndoListOwned())
        TUndoList::Clear(GetUndoList());
    TComposition::ReadProperties(Stream);
    // A negative stored counter is raised to 0; the pass at the end lifts it above the numbers
    // actually read.
    CurSeqID = std::max(Stream.ReadInteger(QStringLiteral("FCurSeqID"), 0), 0);
    pages_.clear();
    activePageIndex_ = 0;
    uint8_t errorMode = 0;
    // Set only inside the Pages directory, so a stream without one is read through the Layers
    // branch even where pages are supported.
    bool paged = false;
    if (SupportsPages()) {
        try {
            InPropertyDirectory(Stream, QStringLiteral("Pages"), false, [&] {
                paged = true;
                const int32_t count = Stream.ReadInteger(QStringLiteral("Count"), 0);
                for (const int32_t i : PresentIndexedDirectories(Stream, QStringLiteral("Page_"), count))
                    InPropertyDirectory(Stream, QStringLiteral("Page_%1").arg(i), false, [&] {
                        TCompositionPage* page = AddPage();
                        try {
                            page->Read(Stream, errorMode);
                        } catch (...) {
                            // Below error mode 3 a failing page keeps what it loaded.
                            if (errorMode == 3)
                                throw;
                        }
                        // A layer that asked for its page to go is obeyed also when its folder
                        // contained the failure.
                        if (errorMode == 2) {
                            // The mode is shared by all pages of the load, so it is reset before
                            // the next page is read.
                            errorMode = 0;
                            DeletePage(page->GetIndex());
                        }
                    });
            });
        } catch (...) {
            // A composition always has a page, also after a failed load.
            if (pages_.empty())
                InsertPage(0);
            throw;
        }
    }
    if (paged) {
        if (pages_.empty())
            InsertPage(0);
    } else {
        TCompositionPage* page = InsertPage(0);
        InPropertyDirectory(Stream, QStringLiteral("Layers"), false,
                            [&] { page->RootFolder().ReadFromStream(Stream, errorMode); });
    }
    // Sequence numbers read from the file stay unique for layers numbered later, also when the
    // stored counter lags behind them.
    // Assemblies kept at the composition level belong to the first page.
    if (!pages_.empty())
        pages_.front()->ReadAssemblies(Stream);
    // With the counter at 5, a layer numbered 9 raises it to 10. INT32_MAX is passed over because
    // adding 1 would overflow.
    const auto raise = [this](TCompositionLayer* l) {
        if (l->SeqID() >= CurSeqID && l->SeqID() < INT32_MAX)
            CurSeqID = l->SeqID() + 1;
    };
    for (auto& p : pages_) {
        raise(&p->RootFolder());
        p->ForEachLayer(raise);
    }
}

// The event handler runs before the view's hooks and both get the same Handled variable. The view
// is skipped without a canvas or transformator, while the event is raised regardless.
void TLayeredComposition::DoBeforeLayerDraw(TCompositionLayer* Layer, TCanvas* Canvas,
                                            TCoordinateTransformator* Transformator, bool& Handled)
{
    if (OnBeforeLayerDraw)
        OnBeforeLayerDraw(this, Layer, Canvas, Transformator, Handled);
    if (DrawingView && Canvas && Transformator)
        DrawingView->DrawLayerHooks(Layer, *Canvas, *Transformator, false, Handled);
}

void TLayeredComposition::DoAfterLayerDraw(TCompositionLayer* Layer, TCanvas* Canvas,
                                           TCoordinateTransformator* Transformator, bool& Handled)
{
    if (OnAfterLayerDraw)
        OnAfterLayerDraw(this, Layer, Canvas, Transformator, Handled);
    if (DrawingView && Canvas && Transformator)
        DrawingView->DrawLayerHooks(Layer, *Canvas, *Transformator, true, Handled);
}

void TLayeredComposition::DoLayerSaved(TCompositionLayer* Layer, TPropertyStream& Stream)
{
    if (OnLayerSaved)
        OnLayerSaved(this, Layer, Stream);
}

void TLayeredComposition::DoLayerLoaded(TCompositionLayer* Layer, TPropertyStream& Stream)
{
    if (OnLayerLoaded)
        OnLayerLoaded(this, Layer, Stream);
}

void TLayeredComposition::DoLayerAdded(TCompositionLayer* Layer)
{
    // Layers created while the composition loads are not reported as added.
    if (OnLayerAdded && !Loading())
        OnLayerAdded(this, Layer);
}

void TLayeredComposition::DoLayerRemoved(TCompositionLayer* Layer)
{
    if (OnLayerRemoved && !destroying_)
        OnLayerRemoved(this, Layer);
}

// The options are kept in members for the length of the call, because DrawLayers reads
// OutputFilter from the composition. Calls must not be nested: the inner one would reset the
// options of the outer.
void TLayeredComposition::DrawForOutput(TCanvas* Canvas, TCoordinateTransformator* Transformator, TLayerFilter Filter,
                                        void* FilterData, bool Flag1, bool Flag2, bool Supersample, uint8_t Factor)
{
    if (!Canvas || !Transformator)
        return;
    OutputFlag1 = Flag1;
    OutputFlag2 = Flag2;
    OutputFilter = std::move(Filter);
    OutputFilterData = FilterData;
    // Resets the options in a destructor, so an aborted print does not leave its filter active for
    // later drawing.
    struct TReset {
        TLayeredComposition* c;
        ~TReset()
        {
            c->OutputFlag1 = c->OutputFlag2 = false;
            c->OutputFilter = nullptr;
            c->OutputFilterData = nullptr;
        }
    } reset{this};
    if (Supersample)
        DrawSupersampledAtOnce(*Canvas, Factor, *Transformator);
    else
        DrawAtOnce(*Canvas, *Transformator, false, 0);
}

void TLayeredComposition::DrawForOutputInRect(TCanvas& Canvas, const TRect& Rect, const TFlatPoint& Origin,
                                              double Scale, double SizeFactor, bool Flag1, bool Flag2, bool Supersample,
                                              uint8_t Factor)
{
    // A transformator for this rectangle lives just for the call. No filter is given, so the
    // layers are chosen by their scale visibility and by OnLayerDrawFilter.
    TCompositionViewTransformator t(Rect, Origin, Scale, SizeFactor, 0, true);
    DrawForOutput(&Canvas, &t, nullptr, nullptr, Flag1, Flag2, Supersample, Factor);
}
