#include "VectorLayers.h"

#include "Canvas.h"
#include "CompositionLayers.h"
#include "Coords.h"
#include "Projctns.h"
#include "ScopeCleanup.h"
#include "Shapes.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <array>
#include <bit>
#include <cstdint>
#include <exception>
#include <cstring>
#include <optional>
#include <typeinfo>
#include <unordered_map>

namespace {

// A figure's object by address and its slot in the layer's list.
struct TAddressSlot {
    std::uint64_t Key;
    size_t Slot;
};

// The address in the order packs keep objects in (compared as signed integers).
std::uint64_t AddressKey(const TObject* Object)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(Object)) ^ (std::uint64_t(1) << 63);
}

// Sorts by key, least significant byte first over the bits in which the keys differ: linear in
// the count, where comparing would add a factor of its logarithm. Keys are distinct.
void SortByAddress(std::vector<TAddressSlot>& Items)
{
    if (Items.size() < 64) {
        std::sort(Items.begin(), Items.end(),
                  [](const TAddressSlot& A, const TAddressSlot& B) { return A.Key < B.Key; });
        return;
    }
    std::uint64_t low = UINT64_MAX, high = 0, differ = 0;
    bool ordered = true;
    for (size_t i = 0; i < Items.size(); ++i) {
        low = std::min(low, Items[i].Key);
        high = std::max(high, Items[i].Key);
        differ |= Items[i].Key ^ Items[0].Key;
        ordered = ordered && (i == 0 || Items[i - 1].Key < Items[i].Key);
    }
    // Figures appended as they were made often lie in address order already.
    if (ordered)
        return;
    std::vector<TAddressSlot> spare(Items.size());
    for (int shift = std::countr_zero(differ); shift < static_cast<int>(std::bit_width(high - low)); shift += 8) {
        std::array<size_t, 257> start{};
        for (const TAddressSlot& e : Items)
            ++start[(((e.Key - low) >> shift) & 0xFF) + 1];
        for (size_t b = 0; b < 256; ++b)
            start[b + 1] += start[b];
        for (const TAddressSlot& e : Items)
            spare[start[((e.Key - low) >> shift) & 0xFF]++] = e;
        Items.swap(spare);
    }
}

} // namespace

// The figures' extents, re-read whenever a figure reports a change of its coordinates.
class TFigureVectorLayer::TFigureTree : public TRectTree {
public:
    TFlatRect GetItemRect(void* Item) const override { return static_cast<TFigure*>(Item)->GetModelExtent(); }
};

// The figures' extents after a projection, as the layer caches them.
class TFigureVectorLayer::TCurvedTree : public TRectTree {
public:
    explicit TCurvedTree(const std::unordered_map<const TFigure*, TFlatRect>& Extents) : extents_(Extents) {}
    TFlatRect GetItemRect(void* Item) const override
    {
        const auto it = extents_.find(static_cast<const TFigure*>(Item));
        return it == extents_.end() ? EmptyFlatRect : it->second;
    }

private:
    const std::unordered_map<const TFigure*, TFlatRect>& extents_;
};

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
    // A figure made for the layer records its edits once the layer has taken it.
    TUndoList* GetUndoListOf(TFigure* Sender) override
    {
        return Sender && Sender->TakenByOwner ? layer_.GetUndoList() : nullptr;
    }
    void Changed(TFigure* Sender, uint16_t Flags) override { layer_.figureChanged(Sender, Flags); }
    void* GetFigureSet() override { return nullptr; }

private:
    TFigureVectorLayer& layer_;
};

namespace {

// How many figures ahead a row of removals asks for the index's entries.
constexpr size_t PrefetchAhead = 16;

// What a batch of figures tells the undo list's budget: its own memory, and for each figure what
// an object of unknown size counts there.
int32_t FigureBatchSize(size_t Bytes, size_t Figures)
{
    constexpr size_t FigureWeight = 64;
    return static_cast<int32_t>(std::min<size_t>(Bytes + Figures * FigureWeight, INT32_MAX));
}

} // namespace

// Figures taken from the layer in a row, each with the index it had, in the order they went:
// one undo item for them all, played newest first as their own items would have been. The undo
// list holds the batch, and the figures with it, until it is played or dropped.
class TFigureVectorLayer::TTakenFigures final : public TUnknownObject, public IUndoDataSize {
public:
    KELVO_UNKNOWN_OBJECT_FORWARD
    explicit TTakenFigures(const TFigureVectorLayer& Layer) : Layer(&Layer) {}
    ~TTakenFigures() override
    {
        for (const auto& entry : Figures)
            delete entry.second;
    }
    HRESULT GetDataSize(int32_t* Size) override
    {
        *Size = FigureBatchSize(sizeof(*this) + Figures.capacity() * sizeof(Figures[0]), Figures.size());
        return S_OK;
    }
    const TFigureVectorLayer* Layer;
    std::vector<std::pair<int32_t, TFigure*>> Figures;

protected:
    void* GetInterface(const TGUID& iid) override
    {
        return iid == IUndoDataSize::IID ? static_cast<IUndoDataSize*>(this) : TUnknownObject::GetInterface(iid);
    }
};

// Figures put into the layer in a row (the layer holds them): undone, they go again, newest first.
class TFigureVectorLayer::TPutFigures final : public TUnknownObject, public IUndoDataSize {
public:
    KELVO_UNKNOWN_OBJECT_FORWARD
    explicit TPutFigures(const TFigureVectorLayer& Layer) : Layer(&Layer) {}
    HRESULT GetDataSize(int32_t* Size) override
    {
        *Size = FigureBatchSize(sizeof(*this) + Figures.capacity() * sizeof(Figures[0]), 0);
        return S_OK;
    }
    const TFigureVectorLayer* Layer;
    std::vector<TFigure*> Figures;

protected:
    void* GetInterface(const TGUID& iid) override
    {
        return iid == IUndoDataSize::IID ? static_cast<IUndoDataSize*>(this) : TUnknownObject::GetInterface(iid);
    }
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
    : TVectorLayer(Page, Parent), owner_(std::make_unique<TOwner>(*this)), tree_(std::make_unique<TFigureTree>()),
      curvedTree_(std::make_unique<TCurvedTree>(curvedExtents_))
{}

TFigureVectorLayer::~TFigureVectorLayer()
{
    tree_->Clear();
    curvedTree_->Clear();
    pending_.clear();
    figures_.clear();
}

IFigureEvents* TFigureVectorLayer::FigureOwner() { return owner_.get(); }

void TFigureVectorLayer::TFigureNumbers::Reserve(size_t Count)
{
    // At most half full, so that probes stay short.
    size_t capacity = 16;
    while (capacity < 2 * Count)
        capacity *= 2;
    if (capacity <= entries_.size())
        return;
    std::vector<TEntry> old(capacity, TEntry{nullptr, 0});
    old.swap(entries_);
    shift_ = 64 - std::countr_zero(capacity);
    count_ = 0;
    for (const TEntry& e : old)
        if (e.Key)
            Set(e.Key, e.Value);
}

void TFigureVectorLayer::TFigureNumbers::Set(const TFigure* Figure, uint64_t Value)
{
    if (2 * (count_ + 1) > entries_.size())
        Reserve(std::max<size_t>(2 * count_, 8));
    for (size_t i = home(Figure);; i = (i + 1) & (entries_.size() - 1)) {
        if (entries_[i].Key == Figure) {
            entries_[i].Value = Value;
            return;
        }
        if (!entries_[i].Key) {
            entries_[i] = {Figure, Value};
            ++count_;
            return;
        }
    }
}

void TFigureVectorLayer::settle() const
{
    if (holes_ > 0) {
        std::erase_if(figures_, [](const std::unique_ptr<TFigure>& f) { return !f; });
        holes_ = 0;
        firstHole_ = SIZE_MAX;
        lastHole_ = 0;
        slotsValid_ = false;
    }
    if (pending_.empty())
        return;
    // The restored figures go to their indexes in one merge: each index counts the figures
    // restored before it, which all lie further left.
    std::vector<std::unique_ptr<TFigure>> merged;
    merged.reserve(figures_.size() + pending_.size());
    size_t from = 0;
    for (auto& [at, figure] : pending_) {
        while (merged.size() < size_t(at) && from < figures_.size())
            merged.push_back(std::move(figures_[from++]));
        merged.push_back(std::move(figure));
    }
    while (from < figures_.size())
        merged.push_back(std::move(figures_[from++]));
    figures_ = std::move(merged);
    pending_.clear();
    slotsValid_ = false;
}

size_t TFigureVectorLayer::slotOf(const TFigure* Figure) const
{
    if (!slotsValid_) {
        slots_.Clear();
        slots_.Reserve(figures_.size());
        for (size_t i = 0; i < figures_.size(); ++i)
            if (figures_[i])
                slots_.Set(figures_[i].get(), i);
        slotsValid_ = true;
    }
    // Removed figures may still be listed, at a slot that no longer holds them.
    const uint64_t* slot = slots_.Find(Figure);
    return !slot || *slot >= figures_.size() || figures_[*slot].get() != Figure ? SIZE_MAX : size_t(*slot);
}

size_t TFigureVectorLayer::neighbourSlotOf(const TFigure* Figure) const
{
    // Undone additions and redone removals take the figures right to left, each the one before
    // the last emptied slot (the first from the end): a look there spares the slot table, whose
    // rebuild and lookups would touch every figure once more in scattered order.
    const size_t slot = holes_ == 0 ? figures_.size() : firstHole_;
    return slot > 0 && figures_[slot - 1].get() == Figure ? slot - 1 : SIZE_MAX;
}

int TFigureVectorLayer::FigureCount() const { return static_cast<int>(figures_.size() - holes_ + pending_.size()); }

TFigure* TFigureVectorLayer::GetFigure(int Index) const
{
    settle();
    return figures_.at(size_t(Index)).get();
}

int TFigureVectorLayer::IndexOfFigure(const TFigure* Figure) const
{
    settle();
    const size_t i = Figure ? slotOf(Figure) : SIZE_MAX;
    return i == SIZE_MAX ? -1 : static_cast<int>(i);
}

void TFigureVectorLayer::figureChanged(TFigure* Figure, uint16_t Flags)
{
    if (!Figure)
        return;
    if (Flags & (FigureChange::Coordinates | FigureChange::Measures | FigureChange::Heights)) {
        // The index finds the figure's entry by the extent it was inserted with. Figures in the
        // undo list are in neither the index nor unindexed_.
        bool inLayer = true;
        if (tree_->Delete(Figure)) {
            if (!tree_->Insert(Figure))
                unindexed_.insert(Figure);
        } else if (!unindexed_.empty() && unindexed_.contains(Figure)) {
            if (tree_->Insert(Figure))
                unindexed_.erase(Figure);
        } else {
            inLayer = false;
        }
        if (curvedTreeMade_ && inLayer) {
            curvedTree_->Delete(Figure);
            curvedStale_.insert(Figure);
        }
        if (!curvedExtents_.empty())
            curvedExtents_.erase(Figure);
    }
    if (Flags & ~(FigureChange::Selection | FigureChange::PointSelection))
        SetModified(true);
}

void TFigureVectorLayer::insertAt(int Index, std::unique_ptr<TFigure> Figure)
{
    TFigure* f = Figure.get();
    if (holes_ > 0)
        settle();
    const int count = FigureCount();
    Index = std::clamp(Index, 0, count);
    if (Index == count && pending_.empty()) {
        if (!ranksStale_)
            ranks_.Set(f, nextRank_++);
        if (slotsValid_)
            slots_.Set(f, figures_.size());
        figures_.push_back(std::move(Figure));
    } else {
        // Undoing a removal of many figures restores them left to right: they wait and go in
        // together, instead of moving the figures after each one.
        if (!pending_.empty() && Index <= pending_.back().first)
            settle();
        pending_.emplace_back(Index, std::move(Figure));
        ranksStale_ = true;
        slotsValid_ = false;
    }
    f->TakenByOwner = true;
    if (!tree_->Insert(f))
        unindexed_.insert(f);
    if (curvedTreeMade_)
        curvedStale_.insert(f);
    recordPut(f);
    SetModified(true);
}

template <class Batch>
Batch* TFigureVectorLayer::newestBatch()
{
    TUndoItem* item = TUndoList::NewestItem(GetUndoList());
    if (!item || item->Kind != 8 || !item->OwnsObject || item->Data.Size() != sizeof(TObject*))
        return nullptr;
    TObject* object = nullptr;
    std::memcpy(&object, item->Data.Bytes(), sizeof object);
    // The class exactly (a batch is final): a cast would compare type names on every figure.
    if (!object || typeid(*object) != typeid(Batch))
        return nullptr;
    auto* batch = static_cast<Batch*>(object);
    return batch->Layer == this ? batch : nullptr;
}

void TFigureVectorLayer::recordPut(TFigure* Figure)
{
    if (TPutFigures* batch = newestBatch<TPutFigures>()) {
        batch->Figures.push_back(Figure);
        return;
    }
    if (!TUndoList::IsRecording(GetUndoList()))
        return;
    auto batch = std::make_unique<TPutFigures>(*this);
    batch->Figures.push_back(Figure);
    // Undone, the figures leave again; those removals record the redo.
    TUndoList::AddObject(GetUndoList(), batch.release(), true, nullptr, [this](TObject* Object) {
        const std::unique_ptr<TPutFigures> put(static_cast<TPutFigures*>(Object));
        // A removal nothing records (a rolled-back bracket) hands the figure back: nothing else
        // holds it, and no older item refers to it, as its edits before it came in were not
        // recorded.
        for (size_t left = put->Figures.size(); left > 0; --left) {
            if (left > PrefetchAhead)
                tree_->PrefetchForDelete(put->Figures[left - 1 - PrefetchAhead]);
            removeFigure(put->Figures[left - 1], left);
        }
    });
}

void TFigureVectorLayer::recordTaken(int32_t Index, std::unique_ptr<TFigure> Figure, size_t Expected)
{
    if (TTakenFigures* batch = newestBatch<TTakenFigures>()) {
        batch->Figures.emplace_back(Index, Figure.get());
        (void)Figure.release();
        return;
    }
    auto batch = std::make_unique<TTakenFigures>(*this);
    batch->Figures.reserve(std::max<size_t>(Expected, 1));
    batch->Figures.emplace_back(Index, Figure.release());
    // Undone, the figures come back at their indexes, newest first. One that fails does not
    // keep the others out (they would be freed with the batch); the first failure is raised
    // once all were tried.
    TUndoList::AddObject(GetUndoList(), batch.release(), true, nullptr, [this](TObject* Object) {
        const std::unique_ptr<TTakenFigures> taken(static_cast<TTakenFigures*>(Object));
        std::exception_ptr failure;
        while (!taken->Figures.empty()) {
            const auto [at, figure] = taken->Figures.back();
            taken->Figures.pop_back();
            try {
                insertAt(at, std::unique_ptr<TFigure>(figure));
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
    });
}

std::unique_ptr<TFigure> TFigureVectorLayer::removeFigure(TFigure* Figure, size_t Expected)
{
    if (!pending_.empty())
        settle();
    size_t slot = neighbourSlotOf(Figure);
    if (slot == SIZE_MAX)
        slot = slotOf(Figure);
    if (slot == SIZE_MAX)
        return nullptr;
    // Left of every emptied slot the slot is the figure's index, right of them all it is less
    // by their number; between them the gaps close first. Removals undone or redone in a row
    // run in one direction, so that stays rare.
    size_t index = slot;
    if (holes_ > 0 && slot > lastHole_) {
        index = slot - holes_;
    } else if (holes_ > 0 && slot > firstHole_) {
        settle();
        slot = index = slotOf(Figure);
    }
    std::unique_ptr<TFigure> f = takeAt(slot, index, Expected);
    SetModified(true);
    return f;
}

std::unique_ptr<TFigure> TFigureVectorLayer::takeAt(size_t Slot, size_t Index, size_t Expected)
{
    TFigure* figure = figures_[Slot].get();
    if (!tree_->Delete(figure) && !unindexed_.empty())
        unindexed_.erase(figure);
    // Its slot and rank stay listed: both are checked against the figures when read, and
    // erasing them one by one frees a node each in scattered order, which is most of the cost
    // of taking many figures.
    if (curvedTreeMade_ && !curvedTree_->Delete(figure))
        curvedStale_.erase(figure);
    if (!curvedExtents_.empty())
        curvedExtents_.erase(figure);
    if (ranks_.Size() > 2 * size_t(FigureCount()) + 1024) {
        // Ranks of figures long gone: made anew when next drawn.
        ranks_.Clear();
        ranksStale_ = true;
    }
    std::unique_ptr<TFigure> f = std::move(figures_[Slot]);
    ++holes_;
    firstHole_ = std::min(firstHole_, Slot);
    lastHole_ = holes_ == 1 ? Slot : std::max(lastHole_, Slot);
    if (!TUndoList::IsRecording(GetUndoList()))
        return f;
    recordTaken(static_cast<int32_t>(Index), std::move(f), Expected);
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
    settle();
    const std::vector<size_t> gone = slotsOf(Pack);
    for (size_t k = 0; k < gone.size(); ++k) {
        if (k + PrefetchAhead < gone.size())
            tree_->PrefetchForDelete(figures_[gone[k + PrefetchAhead]].get());
        takeAt(gone[k], gone[k], gone.size() - k);
    }
    if (!gone.empty())
        SetModified(true);
}

std::vector<size_t> TFigureVectorLayer::slotsOf(const TFigurePack& Pack) const
{
    std::vector<size_t> found;
    found.reserve(size_t(Pack.Count()));
    // The pack is walked node to node: reaching each entry by its position descends the pack's tree.
    if (size_t(Pack.Count()) * 8 < figures_.size()) {
        // A few figures: the slot table, kept between calls while the list does not move.
        for (const TPackNode* n = Pack.FirstNode(); n; n = Pack.NextNode(n))
            if (const size_t slot = slotOf(dynamic_cast<const TFigure*>(TObjectPack::NodeItem(n))); slot != SIZE_MAX)
                found.push_back(slot);
        std::sort(found.begin(), found.end(), std::greater<>());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    }
    // Many: the figures' addresses in order beside the pack's, which keeps its entries in that
    // order, so one pass finds them all. Neither reads a figure's own memory (a cast to TObject
    // is a fixed offset), where the table's lookups each miss the cache once the layer outgrows
    // it. An object of the pack that is no figure of the layer matches no address.
    std::vector<TAddressSlot> byAddress(figures_.size());
    for (size_t i = 0; i < figures_.size(); ++i)
        byAddress[i] = {AddressKey(figures_[i].get()), i};
    SortByAddress(byAddress);
    std::vector<std::uint8_t> gone(figures_.size(), 0);
    const size_t n = byAddress.size();
    size_t at = 0;
    std::uint64_t previous = 0;
    for (const TPackNode* node = Pack.FirstNode(); node; node = Pack.NextNode(node)) {
        const std::uint64_t key = AddressKey(TObjectPack::NodeItem(node));
        if (key < previous)
            at = 0; // a pack ordered otherwise: each entry is searched from the start
        previous = key;
        // Galloping from the last find: the steps grow with the distance to the next one.
        size_t lo = at, hi = at;
        for (size_t step = 1; hi < n && byAddress[hi].Key < key; step *= 2) {
            lo = hi + 1;
            hi = lo + step;
        }
        const auto it = std::lower_bound(byAddress.begin() + std::ptrdiff_t(lo),
                                         byAddress.begin() + std::ptrdiff_t(std::min(hi, n)), key,
                                         [](const TAddressSlot& E, std::uint64_t K) { return E.Key < K; });
        at = size_t(it - byAddress.begin());
        if (it != byAddress.end() && it->Key == key)
            gone[it->Slot] = 1;
    }
    // Last first, so the recorded indexes put every figure back where it was.
    for (size_t i = gone.size(); i-- > 0;)
        if (gone[i])
            found.push_back(i);
    return found;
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
    settle();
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
    settle();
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
    // The index's root holds the union of the indexed figures' extents, kept as they change.
    TModelRect r = tree_->Bounds();
    for (TFigure* f : unindexed_)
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
    // The seam of the projection the figures go through first, where they are cut before it,
    // and how polygons are filled through it; Turn: +1 where the ground's counterclockwise turns
    // the same way in paint coordinates, else -1.
    std::optional<double> Seam;
    std::optional<TSeamFill> Fill;
    int Turn = 1;
    std::vector<std::vector<TModelPoint>> Pieces;
    // Parallels the projection draws at infinity, where lines are cut too.
    std::vector<TParallelAtInfinity> Parallels;
};

// The layer's projection when it is the first of the steps: the figures' own coordinates are
// then its source, where its seam is a meridian.
const TProjection* firstProjection(const TTransformationSteps& Steps)
{
    const auto* step = Steps.empty() ? nullptr : dynamic_cast<const TLayerProjectionTransformationStep*>(Steps[0]);
    return step && step->Layer() ? step->Layer()->GetEffectiveProjection() : nullptr;
}

// The seam of the first projection, with the fill of polygons through it.
void projectionSeam(const TTransformationSteps& Steps, TCoordinateTransformator& T, TDrawBuffers& B)
{
    const TProjection* projection = firstProjection(Steps);
    double seam = 0;
    if (!projection)
        return;
    if (projection->GetSeam(seam)) {
        B.Seam = seam;
        B.Parallels = projection->GetParallelsAtInfinity();
    } else if (!projection->GetFarRim()) {
        return;
    }
    B.Fill.emplace(*projection);
    const std::array<TModelPoint, 3> probe = B.Fill->TurnProbe();
    std::array<TDoublePoint, 3> q{};
    T.ModelToPaintDoublePoints(3, probe.data(), q.data());
    const double turn = (q[1].X - q[0].X) * (q[2].Y - q[0].Y) - (q[1].Y - q[0].Y) * (q[2].X - q[0].X);
    B.Turn = turn < 0 ? -1 : 1;
}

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
    const auto toPaint = [&](std::span<const TModelPoint> Part) {
        const int n = static_cast<int>(Part.size());
        B.Paint.resize(Part.size());
        T.ModelToPaintDoublePoints(n, Part.data(), B.Paint.data());
        B.Poly.resize(n);
        for (int i = 0; i < n; ++i)
            B.Poly[i] = QPointF(B.Paint[size_t(i)].X, B.Paint[size_t(i)].Y);
    };
    // Multipart shapes lend their parts; the others make a copy (of few points).
    const auto* multi = dynamic_cast<const TShapeMultipart*>(&Shape);
    TModelPointDynMatrix copied;
    if (!multi)
        copied = Shape.ShapeParts();
    const TModelPointDynMatrix& parts = multi ? multi->Parts() : copied;
    size_t drawn = 0;
    for (const TModelPointDynArray& part : parts)
        drawn += part.size();

    if (base == ShapeType::Polygon && B.Fill) {
        // The rings cut at the projection's seam and closed along the map's edge fill one path.
        // A ring round a point the projection draws at infinity is the outside of its outline:
        // frames just beyond the paint rectangle take that side, and the fill is kept inside the
        // rectangle, since a canvas need not clip (a print, a recorded picture).
        const std::vector<TSeamFill::TRing>& rings = B.Fill->Rings(parts);
        QPainterPath path;
        path.setFillRule(B.Fill->Winding() ? Qt::WindingFill : Qt::OddEvenFill);
        const TRect r = T.GetPaintRect();
        const QRectF paintRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top);
        constexpr double m = 8;
        const QRectF frame = paintRect.adjusted(-m, -m, m, m);
        bool framed = false;
        const double reach = 2.0 * (paintRect.width() + paintRect.height()) + 100;
        for (const TSeamFill::TRing& ring : rings) {
            toPaint(ring.Points);
            if (B.Poly.isEmpty())
                continue;
            for (const std::size_t k : ring.Far)
                B.Poly[qsizetype(k)] = PullIn(B.Poly[qsizetype(k)], paintRect.center(), reach);
            if (rings.size() == 1 && ring.Frames == 0 && !B.Fill->Winding()) {
                p->drawPolygon(B.Poly);
                return drawn;
            }
            path.addPolygon(B.Poly);
            path.closeSubpath();
            const int frames = B.Fill->Winding() ? std::abs(ring.Frames) : ring.Frames % 2;
            for (int k = 0; k < frames; ++k) {
                // Listed from the top left corner rightwards the frame turns positively in paint
                // coordinates.
                const QPolygonF f =
                    ring.Frames * B.Turn > 0
                        ? QPolygonF{frame.topLeft(), frame.topRight(), frame.bottomRight(), frame.bottomLeft()}
                        : QPolygonF{frame.topLeft(), frame.bottomLeft(), frame.bottomRight(), frame.topRight()};
                path.addPolygon(f);
                path.closeSubpath();
                framed = true;
            }
        }
        if (path.isEmpty())
            return drawn;
        if (framed) {
            p->save();
            p->setClipRect(paintRect, Qt::IntersectClip);
            p->drawPath(path);
            p->restore();
        } else {
            p->drawPath(path);
        }
        return drawn;
    }

    // The rings of a polygon of several parts make one path, so a ring inside another is a
    // hole (odd-even); a single ring is drawn as it is.
    QPainterPath rings;
    rings.setFillRule(Qt::OddEvenFill);
    const bool severalRings = parts.size() > 1;
    for (const TModelPointDynArray& part : parts) {
        // A line is cut at the projection's seam and parallels drawn at infinity first, its
        // pieces drawn one by one.
        const bool cut = B.Seam && base == ShapeType::Polyline && CutAtSeam(part, *B.Seam, false, B.Pieces);
        if (cut || (base == ShapeType::Polyline && !B.Parallels.empty())) {
            if (!cut)
                B.Pieces.assign(1, part);
            CutAtParallels(B.Pieces, B.Parallels, *B.Seam - 180);
            for (const auto& piece : B.Pieces) {
                toPaint(piece);
                p->drawPolyline(B.Poly);
            }
            continue;
        }
        toPaint(part);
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
    }
    if (!rings.isEmpty())
        p->drawPath(rings);
    return drawn;
}

// Points drawn between two looks at the clock.
constexpr size_t DeadlineCheckPoints = 256;

} // namespace

namespace {

// The area drawn, inflated by the few pixels a point mark or a pen reaches past a figure's
// extent, in the coordinates before the transformation's steps from First on. Those steps are
// linear, so the way back is exact; no value (draw everything) when it has no answer.
std::optional<TFlatRect> drawnArea(TCoordinateTransformator& T, const TTransformationSteps& Steps, size_t First)
{
    const TRect pr = T.GetPaintRect();
    constexpr double Margin = 4;
    std::array<TDoublePoint, 4> c{
        TDoublePoint{pr.Left - Margin, pr.Top - Margin}, TDoublePoint{pr.Right + Margin, pr.Top - Margin},
        TDoublePoint{pr.Right + Margin, pr.Bottom + Margin}, TDoublePoint{pr.Left - Margin, pr.Bottom + Margin}};
    for (TDoublePoint& p : c)
        p = T.PaintDoubleToFlat(p);
    for (size_t k = Steps.size(); k > First; --k)
        Steps[k - 1]->Backward(int(c.size()), c.data(), c.data());
    TFlatRect area = EmptyFlatRect;
    for (const TDoublePoint& p : c) {
        if (!std::isfinite(p.X) || !std::isfinite(p.Y))
            return std::nullopt;
        area = FlatRectUnion(area, RectOfPoint(p));
    }
    return area;
}

// Points whose images through a chain of steps tell one projection's parameters from another's.
std::vector<TDoublePoint> probeImages(const TTransformationSteps& Steps, size_t Count)
{
    std::vector<TDoublePoint> p;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            p.push_back({-170.0 + 85.0 * i, -85.0 + 42.5 * j});
    p.push_back({1.0e5, 2.0e5});
    for (size_t k = 0; k < Count; ++k)
        Steps[k]->Forward(int(p.size()), p.data(), p.data());
    return p;
}

bool sameImages(const std::vector<TDoublePoint>& A, const std::vector<TDoublePoint>& B)
{
    // Bit for bit: a point outside the projection's image (NaN) equals itself here.
    return A.size() == B.size() && std::memcmp(A.data(), B.data(), A.size() * sizeof(TDoublePoint)) == 0;
}

// The extent of a figure that reaches every view: far beyond any view, yet finite, as the index
// takes no other, and within the floats the index widens its rects to.
constexpr TFlatRect EverywhereRect{-1e37, 1e37, 1e37, -1e37};

// Position2 of a drawing pass: how the first step chose the figures.
constexpr int32_t PassEveryFigure = 0;  // all of them, each tested by its extent
constexpr int32_t PassFoundFigures = 1; // those the index found, in the layer's order

} // namespace

void TFigureVectorLayer::sortByRank(std::vector<TFigure*>& Figures)
{
    std::vector<std::pair<uint64_t, TFigure*>> ranked;
    ranked.reserve(Figures.size());
    for (TFigure* f : Figures) {
        const uint64_t* rank = ranks_.Find(f);
        if (ranksStale_ || !rank) {
            ranks_.Clear();
            ranks_.Reserve(figures_.size());
            nextRank_ = 0;
            for (const auto& g : figures_)
                ranks_.Set(g.get(), nextRank_++);
            ranksStale_ = false;
            rank = ranks_.Find(f);
        }
        ranked.emplace_back(rank ? *rank : UINT64_MAX, f);
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < ranked.size(); ++i)
        Figures[i] = ranked[i].second;
}

void TFigureVectorLayer::checkCurvedSteps(const TTransformationSteps& Steps, size_t Curved)
{
    const TTransformationSteps prefix(Steps.begin(), Steps.begin() + std::ptrdiff_t(Curved));
    std::vector<TDoublePoint> probes = probeImages(Steps, Curved);
    if (prefix == curvedSteps_ && sameImages(probes, curvedProbes_))
        return;
    curvedTree_->Clear();
    curvedTreeMade_ = false;
    curvedStale_.clear();
    curvedExtents_.clear();
    curvedFill_.reset();
    curvedFillAsked_ = false;
    curvedSteps_ = prefix;
    curvedProbes_ = std::move(probes);
}

const TFlatRect& TFigureVectorLayer::curvedExtentOf(TFigure* Figure, const TTransformationSteps& Steps, size_t Curved)
{
    const auto known = curvedExtents_.find(Figure);
    if (known != curvedExtents_.end())
        return known->second;
    // The drawing joins the images of the vertices by straight lines, so their box bounds it;
    // vertices with no image are not drawn and do not count. Lines and rings are cut at the
    // projection's seam as they are drawn: a part beyond it is drawn on the other side. Lines are
    // cut at parallels drawn at infinity as well, their pieces running off towards infinity from
    // the cut's ends, whose images the box then holds.
    TFlatRect r = EmptyFlatRect;
    const auto addPoints = [&](std::span<const TModelPoint> Points) {
        curvedBuffer_.assign(Points.begin(), Points.end());
        for (size_t k = 0; k < Curved; ++k)
            Steps[k]->Forward(int(curvedBuffer_.size()), curvedBuffer_.data(), curvedBuffer_.data());
        for (const TDoublePoint& p : curvedBuffer_)
            if (std::isfinite(p.X) && std::isfinite(p.Y))
                r = FlatRectUnion(r, RectOfPoint(p));
    };
    const TProjection* projection = firstProjection(Steps);
    double seam = 0;
    const bool cut = projection && projection->GetSeam(seam);
    const auto* shape = dynamic_cast<TShapeFigure*>(Figure);
    const int base = shape ? shape->GetBaseType() : -1;
    std::vector<std::vector<TModelPoint>> pieces;
    const std::vector<TParallelAtInfinity> parallels =
        cut && base == ShapeType::Polyline ? projection->GetParallelsAtInfinity() : std::vector<TParallelAtInfinity>{};
    const auto addPart = [&](const TModelPointDynArray& Part) {
        const bool atSeam = cut && (base == ShapeType::Polygon || base == ShapeType::Polyline)
                            && CutAtSeam(Part, seam, base == ShapeType::Polygon, pieces);
        if (!atSeam && parallels.empty()) {
            addPoints(Part);
            return;
        }
        if (!parallels.empty()) {
            if (!atSeam)
                pieces.assign(1, Part);
            CutAtParallels(pieces, parallels, seam - 180);
        }
        for (const std::vector<TModelPoint>& piece : pieces)
            addPoints(piece);
    };
    const auto* multi = dynamic_cast<const TShapeMultipart*>(Figure);
    TModelPointDynMatrix copied;
    if (!multi && shape)
        copied = shape->ShapeParts();
    const TModelPointDynMatrix& parts = multi ? multi->Parts() : copied;
    for (const TModelPointDynArray& part : parts)
        addPart(part);
    // A ring round a point drawn at infinity is filled outside its outline, out to the edges of
    // any view, however far from its vertices: such a figure meets every view.
    // So is one cut at a parallel drawn at infinity, whose parts run off there.
    // A polygon round the antipode of a map's rim fills the rim round its outline.
    if (base == ShapeType::Polygon && projection && !curvedFillAsked_) {
        curvedFillAsked_ = true;
        if ((cut && (!projection->GetPointsAtInfinity().empty() || !projection->GetParallelsAtInfinity().empty()))
            || projection->GetFarRim())
            curvedFill_ = std::make_unique<TSeamFill>(*projection);
    }
    if (base == ShapeType::Polygon && curvedFill_) {
        for (const TSeamFill::TRing& ring : curvedFill_->Rings(parts)) {
            if (ring.Frames != 0 || !ring.Far.empty()) {
                r = EverywhereRect;
                break;
            }
            if (ring.Rim)
                addPoints(ring.Points);
        }
    }
    return curvedExtents_.emplace(Figure, r).first->second;
}

void TFigureVectorLayer::updateCurvedTree(const TTransformationSteps& Steps, size_t Curved)
{
    // A figure with no image under the steps (an empty extent) is never drawn: the index
    // refuses it, and it is found by nothing.
    if (!curvedTreeMade_) {
        for (const auto& f : figures_)
            if (!FlatRectIsEmpty(curvedExtentOf(f.get(), Steps, Curved)))
                curvedTree_->Insert(f.get());
        curvedTreeMade_ = true;
        curvedStale_.clear();
        return;
    }
    for (TFigure* f : curvedStale_)
        if (!FlatRectIsEmpty(curvedExtentOf(f, Steps, Curved)))
            curvedTree_->Insert(f);
    curvedStale_.clear();
}

void TFigureVectorLayer::DrawStep(TCanvas* Canvas, TCoordinateTransformator* Transformator, uint32_t TimeOverTick, int,
                                  int, int32_t& Position1, int32_t& Position2, int32_t&, bool& Done)
{
    Done = true;
    if (!Canvas || !Canvas->Painter() || !Transformator)
        return;
    // Only what meets the drawn area. Linear steps (the layer's affine map, the view's rotation)
    // are undone exactly; curved ones (a projection) are not undone at all, since their inverse
    // has no answer outside their image: figures are compared after them instead.
    settle();
    TTransformationSteps steps;
    Transformator->GetSteps(steps);
    size_t curved = 0;
    for (size_t k = 0; k < steps.size(); ++k)
        if (!steps[k]->IsLinear())
            curved = k + 1;
    const std::optional<TFlatRect> area = drawnArea(*Transformator, steps, curved);
    if (curved > 0)
        checkCurvedSteps(steps, curved);

    // In the layer's order, so later figures lie on top. A step that runs out of time stops after
    // a figure; the next step goes on from Position1 (the largest value before the first step),
    // the index of the next figure in the sequence Position2 names.
    if (Position1 == INT32_MAX || Position1 < 0 || (Position2 != PassEveryFigure && Position2 != PassFoundFigures)) {
        Position1 = 0;
        Position2 = PassEveryFigure;
    }
    const bool first = Position1 == 0;
    std::vector<TFigure*> found;
    if (area && (first || Position2 == PassFoundFigures)) {
        // Through the index while it finds few figures; a view of most of the layer tests the
        // extents in one pass instead of sorting what the index found. Under curved steps the
        // index is that of the figures' extents after them.
        if (curved > 0)
            updateCurvedTree(steps, curved);
        TRectTree& index = curved > 0 ? static_cast<TRectTree&>(*curvedTree_) : *tree_;
        const size_t most = figures_.size() / 2;
        const bool many = index.Exists(*area, RelationTouch, [&](void* Item) {
            found.push_back(static_cast<TFigure*>(Item));
            return found.size() > most;
        });
        if (first)
            Position2 = many ? PassEveryFigure : PassFoundFigures;
        if (Position2 == PassFoundFigures)
            sortByRank(found);
    }
    const bool throughIndex = Position2 == PassFoundFigures;
    const size_t count = throughIndex ? found.size() : figures_.size();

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
    TDrawBuffers buffers;
    projectionSeam(steps, *Transformator, buffers);
    size_t work = 0;
    for (size_t i = size_t(Position1); i < count; ++i) {
        if (work >= DeadlineCheckPoints && TimeOverTick != NoDeadline) {
            work = 0;
            if (CompositionTickCount() >= TimeOverTick) {
                Position1 = static_cast<int32_t>(i);
                Done = false;
                break;
            }
        }
        TFigure* f = throughIndex ? found[i] : figures_[i].get();
        ++work;
        if (!f->GetVisible())
            continue;
        if (area && !throughIndex) {
            const TFlatRect extent = curved > 0 ? curvedExtentOf(f, steps, curved) : f->GetModelExtent();
            if (!FlatRectsIntersect(extent, *area, true))
                continue;
        }
        if (auto* s = dynamic_cast<TShapeFigure*>(f))
            work += drawShape(*Canvas, *Transformator, *s, buffers);
    }
    p.restore();
}
