// Layer base, folders, layer steps and the registries of layer kinds.
#include "CompositionLayers.h"

#include "Canvas.h"
#include "LayeredCompositions.h"
#include "GeomDefs.h"
#include "Projctns.h"
#include "PrpStrms.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <algorithm>
#include <cmath>

using namespace CompositionLayersTexts;

namespace {

// The layer joins Parent in its constructor, and that folder deletes it later. Made without a
// Parent, it stays in the caller's hands.
template <class T>
TCompositionLayer* createLayer(TCompositionPage* Page, TFolderLayer* Parent)
{
    return new T(Page, Parent);
}

std::vector<TLayerRegistration>& layerClasses()
{
    // Never destroyed: shutdown steps may still reach it after static destructors ran.
    static auto* list = new std::vector<TLayerRegistration>();
    return *list;
}

// GetLayerGuiClass searches these in registration order, so the first entry for a class wins over
// later ones.
struct TGuiRegistration {
    TLayerClass LayerClass;
    TLayerGuiFactory Factory;
};

std::vector<TGuiRegistration>& guiClasses()
{
    // Never destroyed: shutdown steps may still reach it after static destructors ran.
    static auto* list = new std::vector<TGuiRegistration>();
    return *list;
}

TLayerPropertiesHook& propertiesHook()
{
    // Never destroyed: shutdown steps may still reach it after static destructors ran.
    static auto* hook = new TLayerPropertiesHook();
    return *hook;
}

std::unique_ptr<TCompositionLayerGui> makeLayerGui(TCompositionLayer* Layer)
{
    return std::make_unique<TCompositionLayerGui>(Layer);
}

std::unique_ptr<TCompositionLayerGui> makeFolderGui(TCompositionLayer* Layer)
{
    return std::make_unique<TFolderLayerGui>(Layer);
}

} // namespace

// The top of the class chain: its null Parent ends every walk upwards. As its ID is null,
// FindLayerClass can find a registration of it by name only.
const TLayerClassInfo TCompositionLayer::ClassInfo{
    "TCompositionLayer", GUID_NULL, nullptr, &createLayer<TCompositionLayer>, nullptr, nullptr};
// The ID is written with each saved folder and is what FindLayerClass goes by when loading, so
// changing it would cut off folders already stored.
const TLayerClassInfo TFolderLayer::ClassInfo{
    "TFolderLayer",
    {0xD6E866DB, 0xFA3C, 0x4AA0, {0xA5, 0x2D, 0x9A, 0xD7, 0xA3, 0xD8, 0xF6, 0x4F}},
    &TCompositionLayer::ClassInfo,
    &createLayer<TFolderLayer>,
    nullptr,
    nullptr};

// A class counts as its own descendant. A null Class or a null Ancestor gives false, because the
// loop ends before null is ever compared.
bool LayerClassInheritsFrom(TLayerClass Class, TLayerClass Ancestor)
{
    for (; Class; Class = Class->Parent)
        if (Class == Ancestor)
            return true;
    return false;
}

// There is one hook for the whole program: a new one replaces the old, and an empty one makes
// ShowProperties do nothing.
void SetLayerPropertiesHook(TLayerPropertiesHook Hook) { propertiesHook() = std::move(Hook); }

// ---------------------------------------------------------------------------------------------
// Companions

TLayerClipRegion::TLayerClipRegion(TCompositionLayer* Layer) : TClipRegion(Layer), layer_(Layer) {}

// The region's own caption comes first. Without one, the region of a layer that has no parent is
// named as the map's, and any other after its layer.
QString TLayerClipRegion::GetDisplayCaption() const
{
    if (!Caption.isEmpty())
        return Caption;
    if (!layer_->Parent())
        return SMapClipCaption;
    return SLayerClipCaption.arg(layer_->Caption());
}

// Forward and Backward ask the layer for its projection on each call, so a changed projection or
// parent takes effect at once and the two directions stay a pair. Count must not be negative, as
// it becomes an unsigned span size.
void TLayerProjectionTransformationStep::Forward(int Count, const TDoublePoint* Source, TDoublePoint* Dest)
{
    if (const TProjection* p = layer_->GetEffectiveProjection())
        p->Forward({Source, size_t(Count)}, {Dest, size_t(Count)});
    else
        TLayerTransformationStep::Forward(Count, Source, Dest);
}

void TLayerProjectionTransformationStep::Backward(int Count, const TDoublePoint* Source, TDoublePoint* Dest)
{
    if (const TProjection* p = layer_->GetEffectiveProjection())
        p->Inverse({Source, size_t(Count)}, {Dest, size_t(Count)});
    else
        TLayerTransformationStep::Backward(Count, Source, Dest);
}

void TLayerAffineTransformationStep::Forward(int Count, const TDoublePoint* Source, TDoublePoint* Dest)
{
    layer_->Affine().TransformPoints(Count, {Source, size_t(Count)}, {Dest, size_t(Count)});
}

void TLayerAffineTransformationStep::Backward(int Count, const TDoublePoint* Source, TDoublePoint* Dest)
{
    layer_->Affine().InverseTransformPoints(Count, {Source, size_t(Count)}, {Dest, size_t(Count)});
}

// An affine belonging to a layer without a composition changes without notice to anyone.
void TCompositionLayerAffine::Changed()
{
    if (layer_->Composition())
        layer_->Composition()->SetModified(true);
}

void TCompositionLayerGui::DefaultAction() { ShowProperties(1); }

void TCompositionLayerGui::ShowProperties(int PageIndex)
{
    if (propertiesHook())
        propertiesHook()(layer_, PageIndex);
}

// ---------------------------------------------------------------------------------------------
// TCompositionLayer

TCompositionLayer::TCompositionLayer(TCompositionPage* Page, TFolderLayer* Parent)
    : TCompositionOwnedObject(Page), page_(Page), composition_(Page ? Page->Composition() : nullptr), parent_(nullptr),
      caption_(SLayerCaption), captionKey_(SLayerCaption.toUpper()), id_(CreateGUID())
{
    clipRegion_ = std::make_unique<TLayerClipRegion>(this);
    projectionStep_ = std::make_unique<TLayerProjectionTransformationStep>(this);
    affine_ = std::make_unique<TCompositionLayerAffine>(this);
    affineStep_ = std::make_unique<TLayerAffineTransformationStep>(this);
    // Appending at the end keeps children in the order they are made, which is what puts a loaded
    // folder's layers back in their stored order.
    if (Parent)
        Parent->insertChild(Parent->GetLayerCount(), this);
    // While loading, nothing is announced here; the parent folder calls DoLayerLoaded once the
    // layer has been read. A layer without a parent is not announced either.
    if (composition_ && Parent && !composition_->Loading())
        composition_->DoLayerAdded(this);
}

TCompositionLayer::~TCompositionLayer()
{
    // Observers are told first, while the layer still has its parent and file client. A layer
    // already taken out by DeleteLayer has no parent, so its later destruction is not announced.
    if (composition_ && parent_ && !composition_->Destroying()) {
        try {
            composition_->DoLayerRemoved(this);
        } catch (...) {
            // A destructor cannot report: the layer goes whatever its observers say.
        }
    }
    releaseFileClient();
    gui_.reset();
    if (parent_)
        parent_->removeChild(this);
    // The page would otherwise keep a pointer to a deleted layer. When the whole composition is
    // going, the page is left alone.
    if (page_ && page_->CurrentLayer() == this && !(composition_ && composition_->Destroying()))
        page_->SetCurrentLayer(nullptr);
    clipRegion_.reset();
}

TCompositionLayerGui& TCompositionLayer::Gui()
{
    // Made on first use: the layer's own kind is known only after construction.
    if (!gui_)
        gui_ = GetLayerGuiClass(GetClass())(this);
    return *gui_;
}

// The field is emptied before Release, so anything that looks at the layer during the release
// finds no client. The client may delete itself in that call and is not used after it.
void TCompositionLayer::releaseFileClient()
{
    if (fileClient_) {
        ILayerFileClient* c = fileClient_;
        fileClient_ = nullptr;
        try {
            c->Release();
        } catch (...) {
            // Called from the destructor too: the client is let go whatever it raises.
        }
    }
}

// The layer takes over Client and releases the one it held. The test for the same client matters:
// without it the client would be released and its dead pointer stored again.
void TCompositionLayer::SetFileClient(ILayerFileClient* Client)
{
    if (Client == fileClient_)
        return;
    releaseFileClient();
    fileClient_ = Client;
}

ILayerFileClient* TCompositionLayer::GetFileClientOfType(int FileType) const
{
    return fileClient_ && fileClient_->FileType() == FileType ? fileClient_ : nullptr;
}

// Only setting the flag passes on to the composition; clearing it for one layer says nothing about
// the others. Observers hear of both.
void TCompositionLayer::SetModified(bool Value)
{
    if (Value == modified_)
        return;
    modified_ = Value;
    if (Value && composition_)
        composition_->SetModified(true);
    Changed(CompositionChange::Layers);
}

QString TCompositionLayer::GetFileName() const { return fileClient_ ? fileClient_->FileName() : QString(); }

void TCompositionLayer::ProcessChanges(int32_t& Flags)
{
    // The clip region reports through the layer as its owner.
    if (Flags & CompositionChange::Object)
        ClipRegionChanged();
}

// Drawing goes in three phases: starting makes the state, drawing may run many times and keeps its
// place in the state's three positions, finishing drops the state. Done is true unless DrawStep
// clears it, so a missing or foreign state ends the caller's loop at once.
void TCompositionLayer::DrawPhase(TCanvas* Canvas, TCoordinateTransformator* Transformator, TDrawPhase Phase,
                                  uint32_t TimeOverTick, int Option1, int Option2, std::unique_ptr<TObject>& State,
                                  bool& Done)
{
    Done = true;
    switch (Phase) {
    case dpStarting: State = std::make_unique<TCompositionLayerUpdateContentData>(); break;
    case dpDrawing:
        if (auto* s = dynamic_cast<TCompositionLayerUpdateContentData*>(State.get()))
            DrawStep(Canvas, Transformator, TimeOverTick, Option1, Option2, s->Position1, s->Position2, s->Position3,
                     Done);
        break;
    case dpFinishing: State.reset(); break;
    }
}

void TCompositionLayer::DrawStep(TCanvas*, TCoordinateTransformator*, uint32_t, int, int, int32_t&, int32_t&, int32_t&,
                                 bool& Done)
{
    Done = true;
}

// An empty extent is not sent through the transformation but answered as an empty flat one, and so
// is any extent of a layer outside a composition.
TFlatRect TCompositionLayer::GetFlatExtent()
{
    const TModelRect m = GetModelExtent();
    if (FlatRectIsEmpty(m) || !composition_)
        return EmptyFlatRect;
    return composition_->LayerModelFlat(this).ModelRectToFlat(m);
}

// A layer whose client is untitled counts as stored in the document, just like one with no client.
QString TCompositionLayer::GetStorageText() const
{
    if (!fileClient_ || fileClient_->IsUntitled())
        return SStoredInDocument;
    return fileClient_->FileName();
}

void TCompositionLayer::ReloadData()
{
    if (fileClient_)
        fileClient_->Reload(true);
}

void TCompositionLayer::EnumLegend(void* Item, const TLegendCallback& Callback)
{
    if (Callback)
        Callback(Item, SLegend, 1, 0, 1, 0);
}

// Looks at the folders above only, not at the layer itself. A fully transparent folder (255) hides
// its content as much as an invisible one does.
bool TCompositionLayer::ParentsShown() const
{
    for (const TCompositionLayer* p = parent_; p; p = p->parent_)
        if (!p->visible_ || p->Transparency == 255)
            return false;
    return true;
}

// The index is the number written before the first percent sign of the registered image text:
// "12%abc" gives 12. No percent sign, no number before it or no registration gives -1. Parent
// classes are not searched.
int TCompositionLayer::GetLayerImageIndex(bool) const
{
    const TLayerClass cls = GetClass();
    for (const auto& r : layerClasses()) {
        if (r.LayerClass == cls) {
            const int percent = r.ImageText.indexOf(QLatin1Char('%'));
            if (percent < 0)
                return -1;
            bool ok = false;
            const int index = r.ImageText.left(percent).trimmed().toInt(&ok);
            return ok ? index : -1;
        }
    }
    return -1;
}

void TCompositionLayer::SetCaption(const QString& Text)
{
    if (Text == caption_)
        return;
    // The undo step holds the old text and calls SetCaption again, so undoing goes through the
    // same update and notice as an edit.
    RunUpdate(*this, SSetCaptionUndo, [&] {
        TUndoList::AddString(GetUndoList(), caption_, nullptr, [this](const QString& v) { SetCaption(v); });
        setCaptionText(Text);
        Changed(CompositionChange::Layers);
    });
}

void TCompositionLayer::SetCaptionUnique(const QString& Text)
{
    SetCaption(Text);
    MakeUniqueCaption();
}

// Both fields must change together, because MakeUniqueCaption finds clashes by the upper-case key
// alone. This neither records undo nor notifies, which suits loading and construction.
void TCompositionLayer::setCaptionText(const QString& Text)
{
    caption_ = Text;
    captionKey_ = Text.toUpper();
}

// Keeps the caption if no other layer of the page has it, else swaps its trailing number for the
// first free one. For "Road 2" beside "ROAD 2" and "Road 1": the base is "Road ", the numbers
// taken are 2 and 1, and the result is "Road 3".
void TCompositionLayer::MakeUniqueCaption()
{
    if (!page_)
        return;
    // The free number is the smallest n for which no other caption reads "<base> n" (case
    // aside). One pass over the upper-cased captions kept beside them finds the clash and marks
    // the numbers taken; no caption is copied. Among N other layers the answer is at most N + 1.
    QString base = caption_.trimmed();
    // Only ASCII digits are cut off, matching the digits the scan below accepts and those
    // QString::number writes.
    int end = base.size();
    while (end > 0 && base[end - 1].isDigit() && base[end - 1].unicode() < 128)
        --end;
    base = base.left(end).trimmed() + QLatin1Char(' ');
    const QString upperBase = base.toUpper();
    std::vector<std::uint32_t> numbers; // of the captions "<base> n"
    std::size_t others = 0;
    bool clash = false;
    page_->ForEachLayer([&](TCompositionLayer* l) {
        if (l == this)
            return;
        ++others;
        const QString& c = l->captionKey_;
        if (c == captionKey_)
            clash = true;
        // The text after the base must be a number as QString::number writes it: digits only,
        // no leading zero, and small enough to be a candidate.
        if (!c.startsWith(upperBase))
            return;
        // Nine digits at most keep n below 1,000,000,000, so the sum cannot overflow 32 bits.
        const qsizetype digits = c.size() - upperBase.size();
        if (digits < 1 || digits > 9 || c[upperBase.size()] == QLatin1Char('0'))
            return;
        std::uint32_t n = 0;
        for (qsizetype i = upperBase.size(); i < c.size(); ++i) {
            const char16_t d = c[i].unicode();
            if (d < u'0' || d > u'9')
                return;
            n = n * 10 + (d - u'0');
        }
        numbers.push_back(n);
    });
    if (!clash)
        return;
    // Slots run from 0 to others + 1. The other layers cannot fill all of 1 to others + 1, so the
    // search below stops inside the vector; larger numbers cannot be the answer and are ignored.
    std::vector<bool> taken(others + 2, false);
    for (const std::uint32_t v : numbers)
        if (v < taken.size())
            taken[v] = true;
    std::size_t n = 1;
    while (n < taken.size() && taken[n])
        ++n;
    SetCaption(base + QString::number(n));
}

void TCompositionLayer::SetVisible(bool Value)
{
    if (Value == visible_)
        return;
    // As with the caption, undo calls the setter with the old value, so observers are told in both
    // directions.
    RunUpdate(*this, SSetVisibleUndo, [&] {
        TUndoList::AddBoolean(GetUndoList(), visible_, nullptr, [this](bool v) { SetVisible(v); });
        visible_ = Value;
        Changed(CompositionChange::Object | CompositionChange::LayerVisibility | CompositionChange::Layers);
    });
}

// Zero means no number yet. The first request takes the composition's next one and marks the
// composition modified, since the counter and the layer now differ from what was stored. Outside a
// composition the answer stays zero.
int32_t TCompositionLayer::GetSeqID()
{
    if (seqID_ == 0 && composition_) {
        seqID_ = composition_->CurSeqID++;
        if (page_)
            page_->TreeChanged();
        composition_->SetModified(true);
    }
    return seqID_;
}

// The layer keeps a clone, so the caller still owns P and later changes to it do not reach the
// layer. Null removes the projection. No undo step is recorded and no change is reported.
void TCompositionLayer::SetProjection(const TProjection* P)
{
    if (P == projection_.get())
        return;
    projection_ = P ? CloneProjection(P) : nullptr;
}

// Moves the layer without an undo step or a change notice; InsertLayer is the way that has both. A
// null folder, or one at or below this layer, leaves everything as it was.
void TCompositionLayer::SetParent(TFolderLayer* Folder, int Position)
{
    if (!Folder)
        return;
    // A folder never moves below itself.
    for (const TCompositionLayer* p = Folder; p; p = p->parent_)
        if (p == this)
            return;
    if (parent_)
        parent_->removeChild(this);
    // Position counts after the removal. Moving A to 2 in a folder A, B, C leaves B, C first, then
    // puts A at 2: B, C, A.
    Folder->insertChild(std::clamp(Position, 0, Folder->GetLayerCount()), this);
}

int TCompositionLayer::GetIndex() const
{
    if (!parent_)
        return -1;
    const auto& l = parent_->layers_;
    const auto it = std::find(l.begin(), l.end(), this);
    return it == l.end() ? -1 : static_cast<int>(it - l.begin());
}

// Tests this layer alone. Without a transformator or a flat unit there is no scale to compare, so
// the limits are passed over.
bool TCompositionLayer::IsShownBySelf(TCoordinateTransformator* Transformator) const
{
    if (!visible_ || Transparency >= 255)
        return false;
    if (!Transformator || Transformator->GetFlatUnit() == 0 || !ScaleCheck)
        return true;
    const double scale = Transformator->GetScale(), factor = Transformator->GetSizeFactor();
    // The size factor stretches both limits, which are inclusive: with limits 100 and 5000 and a
    // factor of 2, the layer shows at scales from 200 to 10000.
    return MinDrawScale * factor <= scale && scale <= MaxDrawScale * factor;
}

// Force skips only the test of the visible state, where 1 and 2 pass. The walk up the parents
// still applies, so one hidden folder, or one out of its scale range, hides everything below it.
bool TCompositionLayer::IsShownAtScale(TCoordinateTransformator* Transformator, bool Force) const
{
    if (!Force) {
        const int state = GetVisibleState();
        if (state != 1 && state != 2)
            return false;
    }
    for (const TCompositionLayer* l = this; l; l = l->parent_)
        if (!l->IsShownBySelf(Transformator))
            return false;
    return true;
}

// Multiplies the opacities up the chain. A layer at 55 has opacity 200; in a folder at 51 that is
// multiplied by 204/255 = 0.8 and becomes 160, so the result is 95. Any hidden link gives 255.
uint8_t TCompositionLayer::GetEffectiveTransparency() const
{
    if (!visible_)
        return 255;
    double o = 255.0 - Transparency;
    for (const TCompositionLayer* p = parent_; p && o > 0; p = p->parent_) {
        if (!p->visible_)
            return 255;
        o *= (255.0 - p->Transparency) / 255.0;
    }
    return static_cast<uint8_t>(std::clamp(std::nearbyint(255.0 - o), 0.0, 255.0));
}

// One layer or folder in the chain that is not projected, or cannot be, switches projection off
// for everything below it.
bool TCompositionLayer::IsProjectedChain() const
{
    return Projected && CanBeProjected() && (!parent_ || parent_->IsProjectedChain());
}

// The projection comes from the nearest layer upwards that has its own setting, or from the
// topmost one. Null can also mean that this layer holds none; the projection step then falls back
// to its base class. The layer keeps ownership of the result.
TProjection* TCompositionLayer::GetEffectiveProjection() const
{
    if (!CanBeProjected() || (parent_ && !parent_->IsProjectedChain()) || !IsProjectedChain())
        return nullptr;
    if (!parent_ || IndividualProjection)
        return projection_.get();
    return parent_->GetEffectiveProjection();
}

// Clips are selected from the topmost folder down to this layer, and the results are kept in that
// order for RestoreClipRegions. In the editor nothing is selected, and the empty list makes the
// restore do nothing.
std::vector<std::optional<QRegion>> TCompositionLayer::SelectClipRegions(TCanvas& Canvas,
                                                                         TCoordinateTransformator& Transformator)
{
    std::vector<TCompositionLayer*> chain;
    for (TCompositionLayer* l = this; l; l = l->parent_)
        chain.push_back(l);
    std::vector<std::optional<QRegion>> saved;
    if (DrawingInEditor)
        return saved;
    // A failing selection gives back the clips selected so far.
    auto restore = qScopeGuard([&] { RestoreClipRegions(Canvas, saved); });
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        saved.push_back((*it)->clipRegion_->SelectClip(Canvas, Transformator));
    restore.dismiss();
    return saved;
}

// Goes backwards, so the canvas ends with the clip it had before the first selection. Inner
// entries without a region are skipped, but the first is restored even then. Clearing the list
// makes a second call harmless.
void TCompositionLayer::RestoreClipRegions(TCanvas& Canvas, std::vector<std::optional<QRegion>>& Saved)
{
    // Each selection returned what it replaced; the first one holds the canvas's own clip.
    for (auto it = Saved.rbegin(); it != Saved.rend(); ++it)
        if (it->has_value() || it + 1 == Saved.rend())
            TClipRegion::RestoreClip(Canvas, *it);
    Saved.clear();
}

// Runs all phases in one call, with the largest time value so that a step has no early deadline.
// Should a phase throw, the guard restores the clips and the state is freed by its pointer,
// without a finishing phase.
void TCompositionLayer::DrawAtOnce(TCanvas* Canvas, TCoordinateTransformator* Transformator, int Option1, int Option2)
{
    std::vector<std::optional<QRegion>> saved;
    if (Canvas && Transformator)
        saved = SelectClipRegions(*Canvas, *Transformator);
    std::unique_ptr<TObject> state;
    bool done = true;
    {
        auto restore = qScopeGuard([&] {
            if (Canvas)
                RestoreClipRegions(*Canvas, saved);
        });
        DrawPhase(Canvas, Transformator, dpStarting, INT32_MAX, Option1, Option2, state, done);
        do
            DrawPhase(Canvas, Transformator, dpDrawing, INT32_MAX, Option1, Option2, state, done);
        while (!done);
        DrawPhase(Canvas, Transformator, dpFinishing, INT32_MAX, Option1, Option2, state, done);
        restore.dismiss();
    }
    // On the normal path the clips are restored here and not by the guard: an exception from the
    // restore can then reach the caller, while one leaving a guard's destructor would end the
    // program.
    if (Canvas)
        RestoreClipRegions(*Canvas, saved);
}

bool TCompositionLayer::IsEditing() const { return fileClient_ && fileClient_->IsEditable(); }

// Does nothing when the client is already in the wanted state, so calls do not stack up locks. A
// layer without a client cannot be edited this way.
void TCompositionLayer::SetEditing(bool Value)
{
    if (!fileClient_ || fileClient_->IsEditable() == Value)
        return;
    if (Value)
        fileClient_->Lock();
    else
        fileClient_->Unlock(false);
}

// Flags and numbers carry the same defaults here as in ReadFromStream; a default must change in
// both places, or a value left out would come back different.
void TCompositionLayer::WriteToStream(TPropertyStream& Stream)
{
    Stream.WriteString(QStringLiteral("Caption"), caption_, QString());
    Stream.WriteBoolean(QStringLiteral("Closed"), Closed, false);
    Stream.WriteBoolean(QStringLiteral("Visible"), visible_, true);
    Stream.WriteBoolean(QStringLiteral("Editable"), Editable, true);
    Stream.WriteBoolean(QStringLiteral("Printable"), Printable, true);
    Stream.WriteBoolean(QStringLiteral("ScaleCheck"), ScaleCheck, false);
    Stream.WriteDoubleDef(QStringLiteral("MinDrawScale"), MinDrawScale, 1e-6);
    Stream.WriteDoubleDef(QStringLiteral("MaxDrawScale"), MaxDrawScale, 1e6);
    if (!clipRegion_->IsEmpty()) {
        Stream.CreateDirectory(QStringLiteral("ClipRegion"));
        clipRegion_->SaveToStream(Stream);
        Stream.CloseDirectory();
    }
    // Goes through GetSeqID and not the field, so a layer that has no number yet gets one by being
    // saved.
    Stream.WriteInteger(QStringLiteral("SeqID"), GetSeqID(), 0);
    Stream.WriteInteger(QStringLiteral("Transparency"), Transparency, 0);
    Stream.WriteBoolean(QStringLiteral("Projected"), Projected, false);
    Stream.WriteBoolean(QStringLiteral("IndividualProjection"), IndividualProjection, false);
    if (projection_) {
        Stream.WriteString(QStringLiteral("ProjectionClassName"), QString::fromLatin1(projection_->ClassName()),
                           QString());
        Stream.CreateDirectory(QStringLiteral("Projection"));
        projection_->WriteParams(Stream);
        Stream.CloseDirectory();
    }
    Stream.WriteBoolean(QStringLiteral("IndividualGrid"), IndividualGrid, false);
    Stream.WriteDoubleDef(QStringLiteral("IndividualGridSizeX"), IndividualGridSizeX, 1.0);
    Stream.WriteDoubleDef(QStringLiteral("IndividualGridSizeY"), IndividualGridSizeY, 1.0);
    Stream.WriteInteger(QStringLiteral("IndividualGridType"), IndividualGridType, 2);
    Stream.WriteInteger(QStringLiteral("IndividualGridColor"), static_cast<int32_t>(IndividualGridColor), 0x808080);
    if (!affine_->IsIdentity()) {
        Stream.CreateDirectory(QStringLiteral("Affine"));
        affine_->SaveToPropertyStream(Stream);
        Stream.CloseDirectory();
    }
}

// Sets fields directly instead of calling the setters, so loading leaves no undo steps and sends
// no notice for each property.
void TCompositionLayer::ReadFromStream(TPropertyStream& Stream, uint8_t&)
{
    setCaptionText(Stream.ReadString(QStringLiteral("Caption"), SLayerCaption));
    Closed = Stream.ReadBoolean(QStringLiteral("Closed"), false);
    visible_ = Stream.ReadBoolean(QStringLiteral("Visible"), true);
    Editable = Stream.ReadBoolean(QStringLiteral("Editable"), true);
    Printable = Stream.ReadBoolean(QStringLiteral("Printable"), true);
    ScaleCheck = Stream.ReadBoolean(QStringLiteral("ScaleCheck"), false);
    MinDrawScale = Stream.ReadDouble(QStringLiteral("MinDrawScale"), 1e-6);
    MaxDrawScale = Stream.ReadDouble(QStringLiteral("MaxDrawScale"), 1e6);
    InPropertyDirectory(Stream, QStringLiteral("ClipRegion"), false, [&] { clipRegion_->LoadFromStream(Stream); });
    seqID_ = Stream.ReadInteger(QStringLiteral("SeqID"), 0);
    // A negative number counts as none, and GetSeqID will then hand out a new one.
    if (seqID_ < 0)
        seqID_ = 0;
    if (page_)
        page_->TreeChanged();
    // Clamped before the cast: a stored 300 becomes 255, where a bare cast would wrap it to 44.
    Transparency = static_cast<uint8_t>(std::clamp(Stream.ReadInteger(QStringLiteral("Transparency"), 0), 0, 255));
    Projected = Stream.ReadBoolean(QStringLiteral("Projected"), false);
    IndividualProjection = Stream.ReadBoolean(QStringLiteral("IndividualProjection"), false);
    if (projection_) {
        projection_.reset();
        const QString name = Stream.ReadString(QStringLiteral("ProjectionClassName"), QString());
        if (const TProjectionClassRef cls = FindProjectionClass(name)) {
            auto p = cls->Create();
            InPropertyDirectory(Stream, QStringLiteral("Projection"), false, [&] { p->ReadParams(Stream); });
            projection_ = std::move(p);
        }
    }
    IndividualGrid = Stream.ReadBoolean(QStringLiteral("IndividualGrid"), false);
    IndividualGridSizeX = Stream.ReadDouble(QStringLiteral("IndividualGridSizeX"), 1.0);
    IndividualGridSizeY = Stream.ReadDouble(QStringLiteral("IndividualGridSizeY"), 1.0);
    IndividualGridType =
        static_cast<TContainerGridType>(std::clamp(Stream.ReadInteger(QStringLiteral("IndividualGridType"), 2), 0, 9));
    IndividualGridColor = static_cast<TColor>(Stream.ReadInteger(QStringLiteral("IndividualGridColor"), 0x808080));
    InPropertyDirectory(Stream, QStringLiteral("Affine"), false, [&] { affine_->LoadFromPropertyStream(Stream); });
}

// ---------------------------------------------------------------------------------------------
// TFolderLayer

TFolderLayer::TFolderLayer(TCompositionPage* Page, TFolderLayer* Parent) : TCompositionLayer(Page, Parent)
{
    // A new folder's caption is no edit of its own: no undo step.
    setCaptionText(SFolderCaption);
    MakeUniqueCaption();
}

// Each child's destructor takes it out of layers_ through parent_, which is what ends this loop.
// It has to happen here, as layers_ no longer exists when the base destructor runs.
TFolderLayer::~TFolderLayer()
{
    // Children leave one by one from the end, so each removal is cheap.
    while (!layers_.empty())
        delete layers_.back();
}

// Links both sides, the list and parent_, which must always agree. Neither this nor removeChild
// records undo or tells observers; that is up to their callers.
void TFolderLayer::insertChild(int Index, TCompositionLayer* Layer)
{
    layers_.insert(layers_.begin() + std::clamp(Index, 0, GetLayerCount()), Layer);
    Layer->parent_ = this;
    if (Layer->page_)
        Layer->page_->TreeChanged();
}

void TFolderLayer::removeChild(TCompositionLayer* Layer)
{
    if (!layers_.empty() && layers_.back() == Layer)
        layers_.pop_back();
    else
        layers_.erase(std::remove(layers_.begin(), layers_.end(), Layer), layers_.end());
    Layer->parent_ = nullptr;
    if (Layer->page_)
        Layer->page_->TreeChanged();
}

// An index out of range raises here, while DeleteLayer ignores one.
TCompositionLayer* TFolderLayer::GetLayer(int Index) const
{
    if (Index < 0 || Index >= GetLayerCount())
        throw ECompositionError(QStringLiteral("Индекс списка слишком велик (%1)").arg(Index));
    return layers_[size_t(Index)];
}

// Takes the layer over from any folder it is in. Index is clamped after that removal, so within
// the same folder it counts without the layer itself.
void TFolderLayer::InsertLayer(int Index, TCompositionLayer* Layer)
{
    if (!Layer)
        return;
    RunUpdate(*this, SAddLayerUndo, [&] {
        // Has to be read before the insertion, after which the root may no longer be empty. The
        // first layer of a page becomes its current one.
        const bool rootWasEmpty = Page() && Page()->RootFolder().layers_.empty();
        if (Layer->parent_)
            Layer->parent_->removeChild(Layer);
        insertChild(Index, Layer);
        Layer->page_ = Page();
        TUndoList::AddItem(GetUndoList(), nullptr, 0, TUndoFunction<void()>([this, Layer] {
                               // The position is looked up at undo time, as the layer may have
                               // moved by then; if it now sits in another folder, the step does
                               // nothing.
                               const int i = Layer->GetIndex();
                               if (i >= 0 && Layer->parent_ == this)
                                   DeleteLayer(i);
                           }),
                           {}, QString(), nullptr, {}, 0);
        if (rootWasEmpty)
            Page()->SetCurrentLayer(Layer);
        Changed(CompositionChange::Layers);
    });
}

void TFolderLayer::DeleteLayer(int Index)
{
    if (Index < 0 || Index >= GetLayerCount())
        return;
    RunUpdate(*this, SDeleteLayerUndo, [&] {
        TCompositionLayer* layer = layers_[size_t(Index)];
        // The page is told while the layer is still in the tree.
        if (Page())
            Page()->LayerRemoving(layer);
        removeChild(layer);
        // The undo step keeps the object; without an undo list it is freed at once.
        TUndoList::AddIntegerAndObject(GetUndoList(), Index, layer, true, nullptr, [this](int32_t i, TObject* o) {
            InsertLayer(i, static_cast<TCompositionLayer*>(o));
        });
        Changed(CompositionChange::Layers);
    });
}

void TFolderLayer::Clear()
{
    if (layers_.empty())
        return;
    RunUpdate(*this, SDeleteLayersUndo, [&] {
        // From the end, each index stays valid during the loop. Undone in reverse, the layers
        // return at 0, 1, 2 and so on, each finding its place.
        for (int i = GetLayerCount() - 1; i >= 0; --i)
            DeleteLayer(i);
    });
}

// Looks for a layer that is not a folder, at any depth; folders holding only empty folders count
// as empty.
bool TFolderLayer::HasLayers() const
{
    for (const TCompositionLayer* l : layers_) {
        if (const auto* f = dynamic_cast<const TFolderLayer*>(l)) {
            if (f->HasLayers())
                return true;
        } else {
            return true;
        }
    }
    return false;
}

// Gives 0 when hidden or when no child shows, 1 when all children show, 2 when mixed. Children at
// 1 and 0 give 2; an empty folder gives 0. One mixed child settles the answer at once.
int TFolderLayer::GetVisibleState() const
{
    if (!Visible())
        return 0;
    bool shown = false, hidden = false;
    for (const TCompositionLayer* l : layers_) {
        const int s = l->GetVisibleState();
        if (s == 2)
            return 2;
        (s == 1 ? shown : hidden) = true;
    }
    return shown && hidden ? 2 : shown ? 1 : 0;
}

// The folder's own visibility is not asked, only that of its children. With none visible, the
// result is the empty rectangle.
TModelRect TFolderLayer::GetModelExtent()
{
    TModelRect r = EmptyFlatRect;
    for (TCompositionLayer* l : layers_)
        if (l->Visible())
            r = FlatRectUnion(r, l->GetModelExtent());
    return r;
}

// Each child converts its own extent, since children may differ in projection and affine;
// converting the joined model extent once would lose that.
TFlatRect TFolderLayer::GetFlatExtent()
{
    TFlatRect r = EmptyFlatRect;
    for (TCompositionLayer* l : layers_)
        if (l->Visible())
            r = FlatRectUnion(r, l->GetFlatExtent());
    return r;
}

// Counts the folders above, so a folder without a parent has depth 0.
int TFolderLayer::depth() const
{
    int d = 0;
    for (const TCompositionLayer* p = Parent(); p; p = p->Parent())
        ++d;
    return d;
}

// Children are written as Layer_0, Layer_1 and so on, with class ID and name ahead of their
// content because the reader must know the class before it can make the layer.
void TFolderLayer::WriteToStream(TPropertyStream& Stream)
{
    TCompositionLayer::WriteToStream(Stream);
    Stream.WriteInteger(QStringLiteral("LayerCount"), GetLayerCount(), 0);
    for (int i = 0; i < GetLayerCount(); ++i) {
        TCompositionLayer* child = layers_[size_t(i)];
        InPropertyDirectory(Stream, QStringLiteral("Layer_%1").arg(i), true, [&] {
            Stream.WriteGUID(QStringLiteral("LayerClassID"), child->GetClass()->ClassID);
            Stream.WriteString(QStringLiteral("LayerClassName"), child->ClassName(), QString());
            child->WriteToStream(Stream);
            if (Composition())
                Composition()->DoLayerSaved(child, Stream);
        });
    }
}

void TFolderLayer::ReadFromStream(TPropertyStream& Stream, uint8_t& ErrorMode)
{
    TCompositionLayer::ReadFromStream(Stream, ErrorMode);
    const int32_t count = Stream.ReadInteger(QStringLiteral("LayerCount"), 0);
    if (count <= 0)
        return;
    // Limits the recursion that a deeply nested stream could cause. It comes after the count test,
    // so a folder at the limit still loads if it is empty.
    if (depth() >= MaxLayerFolderDepth)
        throw ECompositionError(SFolderTooDeep);
    // Walks the directories that exist and not every number up to count, so a huge count costs
    // nothing and gaps are skipped.
    for (const int32_t i : PresentIndexedDirectories(Stream, QStringLiteral("Layer_"), count)) {
        InPropertyDirectory(Stream, QStringLiteral("Layer_%1").arg(i), false, [&] {
            TGUID classId;
            if (!Stream.ReadGUID(QStringLiteral("LayerClassID"), classId))
                classId = GUID_NULL;
            const QString className = Stream.ReadString(QStringLiteral("LayerClassName"), QString());
            // Raised outside the try block below, so an unregistered class fails this folder's
            // load whatever the error mode.
            const TLayerClass cls = FindLayerClassOrRaise(classId, className);
            TCompositionLayer* child = cls->Create(Page(), this);
            try {
                child->ReadFromStream(Stream, ErrorMode);
                if (Composition())
                    Composition()->DoLayerLoaded(child, Stream);
            } catch (...) {
                // A layer that fails to load is dropped; error mode 3 stops the whole load.
                try {
                    // The constructor already put the child into this folder, and its destructor
                    // takes it out again, so the list needs no repair.
                    delete child;
                } catch (...) {
                    // The load's own failure is the one to report.
                }
                if (ErrorMode == 3)
                    throw;
            }
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Registries

void RegisterLayerClass(TLayerClass Class, const QString& FileFilter, const QString& ImageText, uint32_t Flags)
{
    // Order matters: the searches below return the first match, so an earlier registration wins
    // over a later one with the same ID or file extension.
    if (Class)
        layerClasses().push_back({Class, FileFilter, ImageText, Flags});
}

void ClearLayerClasses() { layerClasses().clear(); }

// This is the live list, so a later registration or clearing can invalidate iterators and
// references into it.
const std::vector<TLayerRegistration>& LayerRegistrations() { return layerClasses(); }

// The name counts only when the ID is null; an unknown ID is not looked up by name. Names compare
// without regard to case, and three are replaced first: "TDxfLayer" is searched as
// TDXFDRAWINGLAYER.
TLayerClass FindLayerClass(const TGUID& ClassID, const QString& ClassName)
{
    if (ClassID.IsNull()) {
        QString name = ClassName.toUpper();
        if (name == QLatin1String("TDXFLAYER"))
            name = QStringLiteral("TDXFDRAWINGLAYER");
        else if (name == QLatin1String("TDRAWINGLAYER"))
            name = QStringLiteral("TDRAWDRAWINGLAYER");
        else if (name == QLatin1String("TGRAPHICLAYER"))
            name = QStringLiteral("TGISDRAWINGLAYER");
        for (const auto& r : layerClasses())
            if (QString::fromLatin1(r.LayerClass->ClassName).toUpper() == name)
                return r.LayerClass;
        return nullptr;
    }
    for (const auto& r : layerClasses())
        if (r.LayerClass->ClassID == ClassID)
            return r.LayerClass;
    return nullptr;
}

TLayerClass FindLayerClassOrRaise(const TGUID& ClassID, const QString& ClassName)
{
    if (TLayerClass cls = FindLayerClass(ClassID, ClassName))
        return cls;
    throw ECompositionError(SNotRegistered.arg(ClassName));
}

namespace {
// In a filter of captions and pattern lists by turns, the odd parts are the patterns. For
// "Images|*.bmp;*.png" and PNG, part 1 holds "*.PNG", which ends in ".PNG" and matches; "*.*"
// matches no real extension. Extension must be upper case, without its dot.
bool filterListsExtension(const QString& Filter, const QString& Extension)
{
    const QStringList parts = Filter.toUpper().split(QLatin1Char('|'));
    for (int i = 1; i < parts.size(); i += 2) {
        for (const QString& pattern : parts[i].split(QLatin1Char(';'))) {
            const QString p = pattern.trimmed();
            if (p == Extension || p.endsWith(QLatin1Char('.') + Extension))
                return true;
        }
    }
    return false;
}
} // namespace

// Only the text after the last dot counts, so "a.tar.gz" is looked up as GZ. Leaving early without
// an extension keeps an empty pattern in a filter from matching.
TLayerClass FindLayerClassForFile(const QString& FileName)
{
    const QString ext = QFileInfo(FileName).suffix().toUpper();
    if (ext.isEmpty())
        return nullptr;
    for (const auto& r : layerClasses())
        if ((r.Flags & LayerOpensFiles) && filterListsExtension(r.FileFilter, ext))
            return r.LayerClass;
    return nullptr;
}

void RegisterLayerGui(TLayerClass LayerClass, TLayerGuiFactory Factory)
{
    if (LayerClass && Factory)
        guiClasses().push_back({LayerClass, Factory});
}

// Climbs from the class to its parents, so a kind without its own registration uses that of its
// nearest ancestor. The plain layer GUI is the last resort, and the result is never null.
TLayerGuiFactory GetLayerGuiClass(TLayerClass LayerClass)
{
    for (TLayerClass c = LayerClass; c && LayerClassInheritsFrom(c, &TCompositionLayer::ClassInfo); c = c->Parent)
        for (const auto& r : guiClasses())
            if (r.LayerClass == c)
                return r.Factory;
    return &makeLayerGui;
}

// With a count of 3 and the directories Layer_2, Layer_0, Layer_5 and Layer_02, the result is 0,
// 2: 5 is out of range and 02 is not canonical.
std::vector<int32_t> PresentIndexedDirectories(TPropertyStream& Stream, const QString& Prefix, int32_t Count)
{
    std::vector<int32_t> found;
    TPropertyItemType type;
    QString name;
    for (int i = 0; Stream.GetItem(i, type, name); ++i) {
        if (type != TPropertyItemType::Directory || !name.startsWith(Prefix))
            continue;
        bool ok = false;
        const QStringView digits = QStringView(name).mid(Prefix.size());
        const int32_t index = digits.toInt(&ok);
        // Only the canonical spelling counts ("Layer_7", not "Layer_07").
        if (ok && index >= 0 && index < Count && digits == QString::number(index))
            found.push_back(index);
    }
    // Sorted as numbers, so 10 follows 2 and folders get their layers back in order whatever the
    // stream's own order.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

void InitializeCompositionLayers()
{
    RegisterLayerGui(&TCompositionLayer::ClassInfo, &makeLayerGui);
    RegisterLayerGui(&TFolderLayer::ClassInfo, &makeFolderGui);
}

// Empties both lists, including what other units registered, so that a later start does not add
// its entries to old ones.
void FinalizeCompositionLayers()
{
    guiClasses().clear();
    layerClasses().clear();
}
