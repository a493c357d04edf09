// Assemblies: capture, restore and comparison of a page's layer set-up, and their stored form.
#include "Assemblies.h"

#include "CompositionLayers.h"
#include "LayeredCompositions.h"
#include "Projctns.h"
#include "PrpStrms.h"

#include <QtEndian>
#include <unordered_map>
#include <unordered_set>

namespace {

// The first view of the composition the page belongs to, if any.
ICompositionView* firstView(const TCompositionPage* Page)
{
    // Null comes back for a null page as well as for a page outside a composition, so callers test
    // the result before touching a view.
    return Page && Page->Composition() ? Page->Composition()->GetFirstContainer() : nullptr;
}

bool sameBytes(const QByteArray& A, const QByteArray& B) { return A.size() == B.size() && A == B; }

// A binary item sized from the stream; empty when it is missing or its read fails.
QByteArray readBinaryItem(TPropertyStream& Stream, const QString& Name)
{
    // The size comes from the stream, so zero or a negative value ends here, before it could be
    // used to allocate a buffer.
    const int32_t size = Stream.GetItemSize(Name);
    if (size <= 0)
        return {};
    // ReadBinary fills this buffer in place. When it fails the whole buffer is dropped, so callers
    // see either all the bytes or an empty array, never a partly filled one.
    QByteArray bytes(size, '\0');
    if (!Stream.ReadBinary(Name, bytes.data(), size))
        return {};
    return bytes;
}

// The folder a stored pair names: the root folder by its number, else a folder layer of the page.
TFolderLayer* pairFolder(TCompositionPage& Page, int32_t ParentSeqID)
{
    if (Page.RootFolder().GetSeqID() == ParentSeqID)
        return &Page.RootFolder();
    // The cast gives null both when no layer has the number and when the layer found is not a
    // folder; placeablePairs skips the pair in either case.
    return dynamic_cast<TFolderLayer*>(Page.FindLayerBySeqID(ParentSeqID));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Layer tree item

QByteArray EncodeAssemblyTree(const std::vector<TAssemblyTreePair>& Tree)
{
    // Eight bytes per pair: the parent's number at offset 0, the layer's at offset 4, both
    // little-endian whatever the machine. The pair (1, 258) becomes 01 00 00 00 02 01 00 00.
    // DecodeAssemblyTree relies on the same layout, so change the two together.
    QByteArray bytes(qsizetype(Tree.size() * 8), '\0');
    char* p = bytes.data();
    for (const auto& pair : Tree) {
        qToLittleEndian<int32_t>(pair.ParentSeqID, p);
        qToLittleEndian<int32_t>(pair.LayerSeqID, p + 4);
        p += 8;
    }
    return bytes;
}

std::vector<TAssemblyTreePair> DecodeAssemblyTree(const QByteArray& Bytes)
{
    // The division drops an incomplete pair at the end: 20 bytes give two pairs and the last four
    // bytes are ignored. Empty input gives an empty tree.
    std::vector<TAssemblyTreePair> tree(size_t(Bytes.size() / 8));
    const char* p = Bytes.constData();
    for (auto& pair : tree) {
        pair.ParentSeqID = qFromLittleEndian<int32_t>(p);
        pair.LayerSeqID = qFromLittleEndian<int32_t>(p + 4);
        p += 8;
    }
    return tree;
}

// ---------------------------------------------------------------------------------------------
// TAssemblyLayerState

TAssemblyLayerState::TAssemblyLayerState(TAssembly* Assembly) : assembly_(Assembly) {}

TAssemblyLayerState::~TAssemblyLayerState() = default;

// The mask is read from the owning assembly at each call, so changing its Parameters also changes
// what existing states apply and compare. A state without an assembly covers nothing: Apply then
// changes nothing and DiffersFrom gives false.
uint16_t TAssemblyLayerState::covers() const { return assembly_ ? assembly_->Parameters : 0; }

// The sequence number and the plain flags are taken whatever the mask says, while the clip region,
// projection and state data are taken only when covered. The region and projection are copies, so
// later edits to the layer do not reach the captured state.
void TAssemblyLayerState::Capture(TCompositionLayer* Layer)
{
    if (!Layer)
        return;
    const uint16_t p = covers();
    LayerSeqId = Layer->GetSeqID();
    Visible = Layer->Visible();
    Closed = Layer->Closed;
    Transparency = Layer->Transparency;
    // Cleared first so that a second capture cannot keep the earlier region. Null stands for a
    // region that was empty or not covered.
    ClipRegion.reset();
    if ((p & AssemblyCovers::ClipRegion) && !Layer->ClipRegion().IsEmpty())
        ClipRegion = TClipRegion::CreateCopy(&Layer->ClipRegion());
    Projection.reset();
    if (p & AssemblyCovers::Projection) {
        Projected = Layer->Projected;
        IndividualProjection = Layer->IndividualProjection;
        if (Layer->Projection())
            Projection = CloneProjection(Layer->Projection());
    }
    // The argument of GetStateData picks the part: 1 for Renderers, 0 for Data. Apply and
    // DiffersFrom must use the same numbers, or one part would be restored from or compared with
    // the other.
    if (p & AssemblyCovers::Renderers)
        Renderers = Layer->GetStateData(1);
    if (p & AssemblyCovers::Data)
        Data = Layer->GetStateData(0);
}

void TAssemblyLayerState::Apply(TCompositionLayer* Layer)
{
    if (!Layer)
        return;
    const uint16_t p = covers();
    if (p & AssemblyCovers::Visible)
        Layer->SetVisible(Visible);
    if (p & AssemblyCovers::Closed)
        Layer->Closed = Closed;
    if (p & AssemblyCovers::Transparency)
        Layer->Transparency = Transparency;
    // ClipRegion is null here if the layer had an empty region when captured. The call is made
    // even so, because skipping it would leave a region the layer has gained since.
    if (p & AssemblyCovers::ClipRegion)
        Layer->ClipRegion().Assign(ClipRegion.get());
    if (p & AssemblyCovers::Projection) {
        Layer->Projected = Projected;
        Layer->IndividualProjection = IndividualProjection;
        // A null Projection is passed on too; it stands for a layer that had none when captured.
        Layer->SetProjection(Projection.get());
    }
    if (p & AssemblyCovers::Renderers)
        Layer->SetStateData(Renderers, 1);
    if (p & AssemblyCovers::Data)
        Layer->SetStateData(Data, 0);
}

bool TAssemblyLayerState::DiffersFrom(TCompositionLayer* Layer) const
{
    // A layer that no longer exists counts as unchanged, in step with Apply, which has nothing to
    // do for it.
    if (!Layer)
        return false;
    const uint16_t p = covers();
    if ((p & AssemblyCovers::Visible) && Layer->Visible() != Visible)
        return true;
    if ((p & AssemblyCovers::Closed) && Layer->Closed != Closed)
        return true;
    if ((p & AssemblyCovers::Transparency) && Layer->Transparency != Transparency)
        return true;
    if ((p & AssemblyCovers::ClipRegion) && !SameClipRegion(&Layer->ClipRegion(), ClipRegion.get()))
        return true;
    if ((p & AssemblyCovers::Projection) && !SameProjection(Layer->Projection(), Projection.get()))
        return true;
    // The state data comes last, so a difference in a simpler property returns before the layer is
    // asked for its bytes.
    if ((p & AssemblyCovers::Renderers) && !sameBytes(Layer->GetStateData(1), Renderers))
        return true;
    if ((p & AssemblyCovers::Data) && !sameBytes(Layer->GetStateData(0), Data))
        return true;
    return false;
}

void TAssemblyLayerState::WriteToStream(TPropertyStream& Stream) const
{
    // The last argument of these scalar writes is the default that ReadFromStream passes for the
    // same name. Keep each pair equal, or a value left at its default could come back changed.
    Stream.WriteInteger(QStringLiteral("LayerSeqId"), LayerSeqId, 0);
    Stream.WriteBoolean(QStringLiteral("Visible"), Visible, true);
    Stream.WriteBoolean(QStringLiteral("Closed"), Closed, false);
    Stream.WriteInteger(QStringLiteral("Transparency"), Transparency, 0);
    Stream.WriteBinary(QStringLiteral("Data"), Data.constData(), int32_t(Data.size()));
    Stream.WriteBinary(QStringLiteral("Renderers"), Renderers.constData(), int32_t(Renderers.size()));
    // An empty region is stored like a missing one, without a directory, and ReadFromStream then
    // leaves ClipRegion null.
    if (ClipRegion && !ClipRegion->IsEmpty())
        InPropertyDirectory(Stream, QStringLiteral("ClipRegion"), true, [&] { ClipRegion->SaveToStream(Stream); });
    Stream.WriteBoolean(QStringLiteral("Projected"), Projected, false);
    Stream.WriteBoolean(QStringLiteral("IndividualProjection"), IndividualProjection, false);
    if (Projection) {
        // The class name sits outside the parameters' directory because the reader needs it first,
        // to create an object of the right class that can then read them.
        Stream.WriteString(QStringLiteral("Projection_ClassName"), QString::fromLatin1(Projection->ClassName()),
                           QString());
        InPropertyDirectory(Stream, QStringLiteral("Projection"), true, [&] { Projection->WriteParams(Stream); });
    }
}

void TAssemblyLayerState::ReadFromStream(TPropertyStream& Stream)
{
    LayerSeqId = Stream.ReadInteger(QStringLiteral("LayerSeqId"), 0);
    Visible = Stream.ReadBoolean(QStringLiteral("Visible"), true);
    Closed = Stream.ReadBoolean(QStringLiteral("Closed"), false);
    Transparency = static_cast<uint8_t>(Stream.ReadInteger(QStringLiteral("Transparency"), 0));
    Data = readBinaryItem(Stream, QStringLiteral("Data"));
    Renderers = readBinaryItem(Stream, QStringLiteral("Renderers"));
    // Reset before the directory is opened, and set again only once a region has loaded
    // completely, so a load that throws leaves null rather than the old or a half-read region.
    ClipRegion.reset();
    InPropertyDirectory(Stream, QStringLiteral("ClipRegion"), false, [&] {
        auto region = std::make_unique<TClipRegion>(nullptr);
        region->LoadFromStream(Stream);
        ClipRegion = std::move(region);
    });
    Projected = Stream.ReadBoolean(QStringLiteral("Projected"), false);
    IndividualProjection = Stream.ReadBoolean(QStringLiteral("IndividualProjection"), false);
    Projection.reset();
    // When the name matches no projection class, Projection stays null and the stored parameters
    // are not read.
    if (const TProjectionClassRef cls =
            FindProjectionClass(Stream.ReadString(QStringLiteral("Projection_ClassName"), QString()))) {
        auto projection = cls->Create();
        InPropertyDirectory(Stream, QStringLiteral("Projection"), false, [&] { projection->ReadParams(Stream); });
        Projection = std::move(projection);
    }
}

// ---------------------------------------------------------------------------------------------
// TAssembly

TAssembly::TAssembly(TCompositionPage* Page) : page_(Page) {}

TAssembly::~TAssembly() = default;

TAssemblyLayerState* TAssembly::GetLayerState(int Index) const
{
    // Valid indexes run from 0 to the count less one: with three states, 3 and -1 both raise. The
    // returned pointer still belongs to the list and dies when Store or ReadFromStream clears it.
    if (Index < 0 || Index >= GetLayerStateCount())
        throw EListError(QStringLiteral("List index out of bounds (%1)").arg(Index));
    return LayerStates[size_t(Index)].get();
}

void TAssembly::Store(uint16_t P)
{
    // Set before any state is captured, because Capture reads this mask through covers(). A mask
    // of zero means everything.
    Parameters = P ? P : AssemblyCovers::All;
    LayerStates.clear();
    ICompositionView* view = firstView(page_);

    // -1 means that no current layer was recorded; Restore then leaves the view's current layer
    // alone.
    CurrentLayerId = -1;
    if ((Parameters & AssemblyCovers::CurrentLayer) && view && view->IsLayeredView())
        if (TCompositionLayer* current = view->GetViewCurrentLayer())
            CurrentLayerId = current->GetSeqID();

    if ((Parameters & AssemblyCovers::View) && view) {
        ViewCenter = view->GetViewFlatCenter();
        ViewScale = view->GetViewScale();
    } else {
        ViewCenter = TFlatPoint{0, 0};
        ViewScale = 1.0;
    }

    if (!page_)
        return;
    std::vector<TCompositionLayer*> layers;
    // The layers are gathered once, so the tree pairs and the states below follow the same
    // visiting order.
    page_->ForEachLayer([&](TCompositionLayer* l) { layers.push_back(l); });
    if (Parameters & AssemblyCovers::Tree) {
        LayerTree.clear();
        LayerTree.reserve(layers.size());
        // The pairs hold no position; their order carries it. Restore appends in this order, so
        // layers of one folder come back in the sequence they were visited.
        for (TCompositionLayer* l : layers)
            LayerTree.push_back({l->Parent()->GetSeqID(), l->GetSeqID()});
    }
    LayerStates.reserve(layers.size());
    for (TCompositionLayer* l : layers) {
        // The state keeps a pointer to this assembly for its mask, so the assembly must stay at
        // its address while its states live.
        auto state = std::make_unique<TAssemblyLayerState>(this);
        state->Capture(l);
        LayerStates.push_back(std::move(state));
    }
}

namespace {

// The stored pairs that can be applied: the folder and the layer exist, the layer is not yet
// placed by an earlier pair, and placing it does not put a folder inside itself (a damaged tree
// can ask for that; such a pair is skipped).
std::vector<std::pair<TCompositionLayer*, TFolderLayer*>> placeablePairs(TCompositionPage& Page,
                                                                         const std::vector<TAssemblyTreePair>& Tree)
{
    std::vector<std::pair<TCompositionLayer*, TFolderLayer*>> placed;
    // The planned parents, overlaid on the page's present ones. The page itself is not changed
    // here, which lets DiffersFrom use the same plan as Restore.
    std::unordered_map<TCompositionLayer*, TFolderLayer*> newParent;
    for (const auto& pair : Tree) {
        TFolderLayer* folder = pairFolder(Page, pair.ParentSeqID);
        TCompositionLayer* layer = Page.FindLayerBySeqID(pair.LayerSeqID);
        if (!folder || !layer || newParent.count(layer))
            continue;
        // Walk up from the folder through the parents the layers will have.
        bool cycle = false;
        // Example with folders A and B both in the root: the pair putting A in B is accepted. For
        // a following pair putting B in A, the walk starts at A, goes to its planned parent B,
        // which is the layer being placed, and the pair is skipped. Accepted pairs never form a
        // loop, so the walk ends.
        for (TCompositionLayer* p = folder; p;) {
            if (p == layer) {
                cycle = true;
                break;
            }
            const auto it = newParent.find(p);
            p = it != newParent.end() ? it->second : p->Parent();
        }
        if (cycle)
            continue;
        // Recorded only once the pair is accepted, so after a skipped pair a later one may still
        // place the same layer.
        newParent.emplace(layer, folder);
        placed.emplace_back(layer, folder);
    }
    return placed;
}

} // namespace

void TAssembly::Restore()
{
    ICompositionView* view = firstView(page_);
    if ((Parameters & AssemblyCovers::View) && view)
        view->CenterViewAt(ViewCenter, ViewScale);
    if (!page_)
        return;

    // States find their layers by sequence number, not by position. States of deleted layers are
    // passed over, and layers added since the capture keep their settings.
    for (const auto& state : LayerStates)
        if (TCompositionLayer* layer = page_->FindLayerBySeqID(state->LayerSeqId))
            state->Apply(layer);

    if ((Parameters & AssemblyCovers::CurrentLayer) && CurrentLayerId >= 0 && view && view->IsLayeredView())
        if (TCompositionLayer* layer = page_->FindLayerBySeqID(CurrentLayerId))
            view->SetViewCurrentLayer(layer);

    if (Parameters & AssemblyCovers::Tree) {
        // The plan is made before the first move, since its cycle test walks the layers' present
        // parents, which the moves below change.
        const auto placed = placeablePairs(*page_, LayerTree);
        // Every placed layer first goes to the end of the root folder, which is below no other
        // layer, so that appending them in stored order never meets a half-moved folder.
        TFolderLayer& root = page_->RootFolder();
        for (const auto& [layer, folder] : placed)
            layer->SetParent(&root, root.GetLayerCount());
        // Appending in stored order rebuilds the sequence within each folder. Layers without a
        // usable pair are not moved and so end up ahead of the placed ones: a folder holding N, A,
        // B with stored order B, A becomes N, B, A.
        for (const auto& [layer, folder] : placed)
            layer->SetParent(folder, folder->GetLayerCount());
    }

    if (TLayeredComposition* composition = page_->Composition()) {
        // Refreshing waits until all changes are made, so the views do not show a half-restored
        // tree. It covers every container, although the centre, scale and current layer were set
        // only in the first.
        composition->RefreshViews();
        for (int i = 0; i < composition->GetContainerCount(); ++i) {
            ICompositionView* v = composition->GetContainer(i);
            if (v && v->IsLayeredView())
                v->RefreshLegends(TRefreshLegendsMode::rlmFull, nullptr);
        }
    }
}

bool TAssembly::DiffersFrom(TLayeredComposition* Composition) const
{
    if (!Composition || !page_)
        return false;
    ICompositionView* view = Composition->GetFirstContainer();
    if ((Parameters & AssemblyCovers::CurrentLayer) && view && view->IsLayeredView()) {
        // Layers are compared rather than numbers. If the stored layer is gone, the lookup gives
        // null, which differs from any current layer the view has.
        if (page_->FindLayerBySeqID(CurrentLayerId) != view->GetViewCurrentLayer())
            return true;
    }
    if ((Parameters & AssemblyCovers::View) && view) {
        const TFlatPoint c = view->GetViewFlatCenter();
        if (!SameValue(c.X, ViewCenter.X) || !SameValue(c.Y, ViewCenter.Y)
            || !SameValue(view->GetViewScale(), ViewScale))
            return true;
    }
    // Pairs a restore would skip are not compared either.
    if (Parameters & AssemblyCovers::Tree) {
        // Only the parent is compared; a layer at another position in the same folder counts as
        // equal.
        for (const auto& [layer, folder] : placeablePairs(*page_, LayerTree))
            if (layer->Parent() != folder)
                return true;
    }
    for (const auto& state : LayerStates)
        if (state->DiffersFrom(page_->FindLayerBySeqID(state->LayerSeqId)))
            return true;
    return false;
}

void TAssembly::WriteToStream(TPropertyStream& Stream) const
{
    Stream.WriteString(QStringLiteral("Caption"), Caption, QString());
    Stream.WriteString(QStringLiteral("Description"), Description, QString());
    Stream.WriteInteger(QStringLiteral("ImageIndex"), ImageIndex, DefaultAssemblyImageIndex);
    Stream.WriteInteger(QStringLiteral("Parameters"), Parameters, 0);
    if (!LayerStates.empty()) {
        InPropertyDirectory(Stream, QStringLiteral("LayerStates"), true, [&] {
            Stream.WriteInteger(QStringLiteral("Count"), GetLayerStateCount(), 0);
            // Each state gets its own numbered directory, from LayerState_0 up, so the items of
            // different states, which share their names, do not collide.
            for (int i = 0; i < GetLayerStateCount(); ++i)
                InPropertyDirectory(Stream, QStringLiteral("LayerState_%1").arg(i), true,
                                    [&] { LayerStates[size_t(i)]->WriteToStream(Stream); });
        });
    }
    Stream.WriteXY(QStringLiteral("ViewCenter"), ViewCenter.X, ViewCenter.Y);
    Stream.WriteDoubleDef(QStringLiteral("ViewScale"), ViewScale, 1.0);
    Stream.WriteInteger(QStringLiteral("CurrentLayerId"), CurrentLayerId, -1);
    // Kept in a local so that the bytes outlive the pointer handed to WriteBinary.
    const QByteArray tree = EncodeAssemblyTree(LayerTree);
    Stream.WriteBinary(QStringLiteral("LayerTree"), tree.constData(), int32_t(tree.size()));
}

void TAssembly::ReadFromStream(TPropertyStream& Stream)
{
    Caption = Stream.ReadString(QStringLiteral("Caption"), QString());
    Description = Stream.ReadString(QStringLiteral("Description"), QString());
    ImageIndex = Stream.ReadInteger(QStringLiteral("ImageIndex"), DefaultAssemblyImageIndex);
    Parameters = static_cast<uint16_t>(Stream.ReadInteger(QStringLiteral("Parameters"), 0));
    // Cleared outside the directory call, so a stream without stored states gives an empty list
    // instead of keeping the old one.
    LayerStates.clear();
    InPropertyDirectory(Stream, QStringLiteral("LayerStates"), false, [&] {
        const int32_t count = Stream.ReadInteger(QStringLiteral("Count"), 0);
        // Indexes may have gaps: if only LayerState_0 and LayerState_2 are present, they become
        // list entries 0 and 1. Restore is unaffected, as it goes by sequence number.
        for (const int32_t i : PresentIndexedDirectories(Stream, QStringLiteral("LayerState_"), count))
            InPropertyDirectory(Stream, QStringLiteral("LayerState_%1").arg(i), false, [&] {
                auto state = std::make_unique<TAssemblyLayerState>(this);
                state->ReadFromStream(Stream);
                // Added only after a complete read, so a state whose read throws never enters the
                // list.
                LayerStates.push_back(std::move(state));
            });
    });
    Stream.ReadFlatPoint(QStringLiteral("ViewCenter"), ViewCenter);
    ViewScale = Stream.ReadDouble(QStringLiteral("ViewScale"), 1.0);
    CurrentLayerId = Stream.ReadInteger(QStringLiteral("CurrentLayerId"), -1);
    // A missing or unreadable item decodes to an empty tree, with which Restore moves no layer.
    LayerTree = DecodeAssemblyTree(readBinaryItem(Stream, QStringLiteral("LayerTree")));
}
