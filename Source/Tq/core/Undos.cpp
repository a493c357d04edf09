// Update brackets, undo blocks, recording and playing of undo items.
#include "Undos.h"

#include "Classes.h"
#include "GenUtils.h"
#include "OleAuto.h"
#include "ScopeCleanup.h"

#include <QFile>
#include <QScopeGuard>
#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <new>
#include <utility>

namespace {

// The steps shared by objects and components; begin and end are the hooks of the caller.
// The outermost begin remembers the list it opened a block on: the object's list may change
// during the update (a figure taken by its layer), and the end must close that block only.
void beginNamedUpdate(uint32_t& state, TUndoList*& openedOn, const std::function<void()>& doBegin,
                      const std::function<TUndoList*()>& undoList, const QString& caption, TCaptionRes captionRes,
                      std::function<void()> endMarker)
{
    // The nesting depth shares one integer with the roll-back and drop flags. At its highest
    // value, adding 1 would carry into the bits outside the mask, so that is refused first.
    const uint32_t depth = state & UpdateStateBits::DepthMask;
    if (depth == UpdateStateBits::DepthMask)
        throw EUndoException(UndosTexts::STooManyBeginUpdates);
    if (depth == 0) {
        // Requests left from an earlier update must not decide how this one ends.
        state &= ~(UpdateStateBits::RollBack | UpdateStateBits::Drop);
        // The hook runs before the undo list is asked for, and the depth is still 0. If the hook
        // or StartBlock throws, the depth stays 0 and no matching end is due.
        doBegin();
        openedOn = nullptr;
        if (TUndoList* list = undoList()) {
            // The end marker is recorded at the beginning because a step is played backwards: the
            // begin marker added by endUpdate then runs first, the changes next and this one last.
            TUndoList::StartBlock(list, false, captionRes, caption, std::move(endMarker), {}, 0);
            openedOn = list;
        }
    }
    state = (state & ~UpdateStateBits::DepthMask) | (depth + 1);
}

void endUpdate(uint32_t& state, TUndoList*& openedOn, std::function<void()> beginMarker,
               const std::function<void()>& doEnd, const std::function<void()>& doChanged)
{
    const uint32_t depth = state & UpdateStateBits::DepthMask;
    if (depth == 0)
        throw EUndoException(UndosTexts::SEndUpdateWithoutBegin);
    // The depth falls before the hooks run, so at the outermost end they already see an object
    // that is no longer updating.
    state = (state & ~UpdateStateBits::DepthMask) | (depth - 1);
    if (depth > 1)
        return;
    const bool rollBack = state & UpdateStateBits::RollBack;
    const bool drop = state & UpdateStateBits::Drop;
    // The finish mode for FinishBlock: 0 files the step, 1 plays it back, 2 discards it. With both
    // flags or neither the result is 0.
    const uint8_t mode = drop && !rollBack ? 2 : rollBack && !drop ? 1 : 0;
    std::exception_ptr failure;
    // The remembered list is taken out before the call, so an exception or a nested update cannot
    // finish the same block a second time.
    if (TUndoList* list = std::exchange(openedOn, nullptr)) {
        try {
            TUndoList::FinishBlock(list, mode, {}, 0, std::move(beginMarker));
        } catch (...) {
            // Raised after the end of the update is announced below.
            failure = std::current_exception();
        }
    }
    // What was restored is announced even when part of a roll-back failed.
    doEnd();
    doChanged();
    if (failure)
        std::rethrow_exception(failure);
}

// Replaces just the depth: no hook runs, no block is opened or closed, and the flags stay. Bits of
// the count outside the mask are cut off.
void setUpdateCount(uint32_t& state, int32_t count)
{
    state = (state & ~UpdateStateBits::DepthMask) | (static_cast<uint32_t>(count) & UpdateStateBits::DepthMask);
}

template <class T>
T readAt(const TUndoData& data, int32_t offset)
{
    // A read that does not fit the stored bytes gives a zero value instead of failing; playFamily
    // counts on this for items without indexes. memcpy is used since the offset need not be
    // aligned for the type.
    T v{};
    if (offset >= 0 && offset + static_cast<int32_t>(sizeof(T)) <= data.Size())
        std::memcpy(&v, data.Bytes() + offset, sizeof(T));
    return v;
}

QString utf16Of(const std::byte* bytes, int32_t size)
{
    // The size is in bytes, so 6 bytes give three characters and an odd last byte is dropped. The
    // characters are copied, so the string outlives the item.
    return QString(reinterpret_cast<const QChar*>(bytes), size / 2);
}

[[noreturn]] void wrongMethod(uint8_t kind) { throw EUndoException(UndosTexts::SWrongUndoMethod.arg(kind)); }

template <class Sig, class... Args>
void callAs(TUndoItem& item, Args&&... args)
{
    // The signature is fixed by the item's kind in PlayItem, so a recorder that files a kind with
    // another method type ends here when the step is played.
    if (!item.UndoMethod.Holds<Sig>() || !item.UndoMethod.HasTarget())
        wrongMethod(item.Kind);
    item.UndoMethod.Call<Sig>(std::forward<Args>(args)...);
}

// An item being played no longer releases its data when dropped.
void dropFreeMethod(TUndoItem& item)
{
    // Must run before the undo method is called, because the method takes over the object.
    // Otherwise Truncate would release it again when the block is destroyed.
    item.OwnsObject = false;
    if (item.Extra)
        item.Extra->FreeMethod = nullptr;
}

// Plays a value family: arity 0 takes the value, 1 an index and the value, 2 two indexes.
template <class V>
void playFamily(TUndoItem& item, int32_t arity, int32_t valueSize, V value)
{
    // The indexes follow the value, as addValue lays them out. With a 4-byte value and arity 0 the
    // data is 4 bytes long, so both reads fall outside it and give an unused 0.
    const int32_t i1 = readAt<int32_t>(item.Data, valueSize);
    const int32_t i2 = readAt<int32_t>(item.Data, valueSize + 4);
    switch (arity) {
    case 0: callAs<void(V)>(item, value); break;
    case 1: callAs<void(int32_t, V)>(item, i1, value); break;
    default: callAs<void(int32_t, int32_t, V)>(item, i1, i2, value); break;
    }
}

// Owned copies behind the array recorders; they tell the budget what they hold.
template <class Array>
class TArrayBuffer : public TUnknownObject, public IUndoDataSize {
public:
    KELVO_UNKNOWN_OBJECT_FORWARD
    explicit TArrayBuffer(Array values) : values(std::move(values)) {}
    // Capacity, not length, is counted, since that is the memory held: room for 1000 doubles adds
    // 8000 bytes to the object's own size.
    HRESULT GetDataSize(int32_t* size) override
    {
        *size = static_cast<int32_t>(sizeof(*this) + values.capacity() * sizeof(typename Array::value_type));
        return S_OK;
    }
    Array values;

protected:
    void* GetInterface(const TGUID& iid) override
    {
        return iid == IUndoDataSize::IID ? static_cast<IUndoDataSize*>(this) : TUnknownObject::GetInterface(iid);
    }
};

int64_t dataSizeOf(IUnknown* intf, int64_t fallback)
{
    if (!intf)
        return 0;
    try {
        void* out = nullptr;
        // The fallback is for objects that do not support the size interface. One that supports it
        // but reports a failure or a size of zero or less counts as 0.
        if (Succeeded(intf->QueryInterface(IUndoDataSize::IID, &out)) && out) {
            ComPtr<IUndoDataSize> ds = ComPtr<IUndoDataSize>::Attach(static_cast<IUndoDataSize*>(out));
            int32_t size = 0;
            if (Succeeded(ds->GetDataSize(&size)) && size > 0)
                return size;
            return 0;
        }
    } catch (...) {
        // A size the data cannot tell counts as none.
        return 0;
    }
    return fallback;
}

// A guess for objects that do not tell their size.
constexpr int64_t UnknownObjectSize = 64;

} // namespace

// ---------------------------------------------------------------------------------------------
// TUnknownObject and the update bases

HRESULT TUnknownObject::QueryInterface(const TGUID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = GetInterface(iid);
    return *object ? S_OK : E_NOINTERFACE;
}

// Each derived class answers its own interface and passes other ids to its base. The casts matter:
// interface bases sit at different addresses within the object, and a void pointer cannot be
// adjusted later.
void* TUnknownObject::GetInterface(const TGUID& iid)
{
    return iid == IUnknown::IID ? static_cast<IUnknown*>(static_cast<TUnknownObject*>(this)) : nullptr;
}

void* TCustomUpdatableObject::GetInterface(const TGUID& iid)
{
    if (iid == IUndoableObject::IID)
        return static_cast<IUndoableObject*>(this);
    return TUnknownObject::GetInterface(iid);
}

void TCustomUpdatableObject::BeginNamedUpdate(const QString& caption, TCaptionRes captionRes)
{
    // The recorded marker holds a plain pointer to this object, so the object has to live as long
    // as an undo list may still play the step.
    beginNamedUpdate(
        updateState_, updateList_, [this] { DoBeginUpdate(); }, [this] { return GetUndoList(); }, caption, captionRes,
        [this] { EndUpdateMarker(); });
}

void TCustomUpdatableObject::EndUpdate()
{
    endUpdate(
        updateState_, updateList_, [this] { BeginUpdateMarker(); }, [this] { DoEndUpdate(); }, [this] { DoChanged(); });
}

void TCustomUpdatableObject::SetUpdateCount(int32_t count) { setUpdateCount(updateState_, count); }

void* TUpdatableObject::GetInterface(const TGUID& iid)
{
    if (iid == IObjectEvents::IID)
        return static_cast<IObjectEvents*>(this);
    return TCustomUpdatableObject::GetInterface(iid);
}

void TUpdatableObject::Changed(int32_t changes)
{
    // Changes are gathered as bits: during an update, 1 and then 4 become 5, and the outermost
    // EndUpdate announces them together. Outside an update the call announces them at once.
    changeFlags_ |= changes;
    if (IsUpdating())
        return;
    // The flags are cleared after the announcement, even if a handler throws, so the next change
    // does not report these again.
    const auto clearFlags = qScopeGuard([this] { changeFlags_ = 0; });
    DoChanged();
}

void TUpdatableObject::ObjectChanged(TObject*, int32_t changes) { Changed(changes); }

void TUpdatableObject::DoBeginUpdate()
{
    // Starts the outermost update with no changes noted. Without this, flags still set from the
    // previous update would be announced at the end of this one.
    changeFlags_ = 0;
    TCustomUpdatableObject::DoBeginUpdate();
}

void TUpdatableObject::DoChanged()
{
    if (changeFlags_ != 0)
        DoChange(changeFlags_);
}

// Owned objects record into the list of their owner, which may itself ask further up. Without an
// owner nothing is recorded.
TUndoList* TOwnedObject::GetUndoList() { return owner_ ? owner_->GetUndoList() : nullptr; }

void TOwnedObject::DoChanged()
{
    if (changeFlags_ != 0)
        DoChange(changeFlags_);
    // The object's own handlers run before the owner hears of the change. The flags are read again
    // because DoChange may have altered them.
    if (changeFlags_ != 0 && owner_)
        owner_->Changed(this, changeFlags_);
}

HRESULT TCustomUpdatableComponent::QueryInterface(const TGUID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = iid == IUnknown::IID || iid == IUndoableObject::IID ? static_cast<IUndoableObject*>(this) : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
}

void TCustomUpdatableComponent::BeginUpdate(const QString& caption)
{
    beginNamedUpdate(
        updateState_, updateList_, [this] { DoBeginUpdate(); }, [this] { return GetUndoList(); }, caption, nullptr,
        [this] { EndUpdateMarker(); });
}

void TCustomUpdatableComponent::EndUpdate()
{
    endUpdate(
        updateState_, updateList_, [this] { BeginUpdateMarker(); }, [this] { DoEndUpdate(); }, [this] { DoChanged(); });
}

void TCustomUpdatableComponent::SetUpdateCount(int32_t count) { setUpdateCount(updateState_, count); }

// ---------------------------------------------------------------------------------------------
// Items and blocks

TUndoData::TUndoData(const void* bytes, int32_t size) : size_(std::max(size, 0))
{
    // Small values stay inside the item and larger ones get their own heap block. A negative size
    // counts as 0 and stores nothing.
    if (size_ > InlineSize) {
        heap_ = new std::byte[static_cast<size_t>(size_)];
        shape_ = Heap;
    }
    if (size_ > 0 && bytes)
        std::memcpy(Bytes(), bytes, static_cast<size_t>(size_));
}

TUndoData::TUndoData(const QString& text)
{
    static_assert(sizeof(QString) <= InlineSize && alignof(QString) <= 8);
    // An empty text needs no string object: the data stays inline with size 0, and Text still
    // returns an empty string.
    if (text.isEmpty())
        return;
    ::new (static_cast<void*>(inline_)) QString(text);
    // The size is kept in bytes, as for the other shapes: "abc" counts as 6.
    size_ = static_cast<int32_t>(text.size() * 2);
    shape_ = SharedText;
}

// A QString may be moved by its bytes, as Qt itself does (a relocatable type).
TUndoData::TUndoData(TUndoData&& other) noexcept
    : size_(std::exchange(other.size_, 0)), shape_(std::exchange(other.shape_, Inline))
{
    // The raw bytes carry whichever shape is in use, the heap pointer included. The source was
    // reset to inline with size 0, so its destructor releases nothing and there is still one
    // owner.
    std::memcpy(inline_, other.inline_, InlineSize);
}

TUndoData& TUndoData::operator=(TUndoData&& other) noexcept
{
    if (this != &other) {
        Clear();
        size_ = std::exchange(other.size_, 0);
        shape_ = std::exchange(other.shape_, Inline);
        std::memcpy(inline_, other.inline_, InlineSize);
    }
    return *this;
}

// For a shared text, data detaches the string and so copies it if others share it. Code that just
// reads should go through the const overload.
std::byte* TUndoData::Bytes()
{
    switch (shape_) {
    case Heap: return heap_;
    case SharedText: return reinterpret_cast<std::byte*>(text()->data());
    default: return inline_;
    }
}

const std::byte* TUndoData::Bytes() const
{
    switch (shape_) {
    case Heap: return heap_;
    case SharedText: return reinterpret_cast<const std::byte*>(text()->constData());
    default: return inline_;
    }
}

QString TUndoData::Text() const { return shape_ == SharedText ? *text() : utf16Of(Bytes(), size_); }

// Leaves empty inline data behind, so a later call does nothing. PlayItem uses this after taking a
// stored stream or interface, so that the block no longer sees the pointer.
void TUndoData::Clear()
{
    if (shape_ == Heap)
        delete[] heap_;
    else if (shape_ == SharedText)
        text()->~QString();
    size_ = 0;
    shape_ = Inline;
}

// The members packed into each other's tail padding (the platform's ABI allows it).
static_assert(sizeof(TUndoItem) <= 64);

void TUndoItems::grow()
{
    // The test can fail after a shrink, when a chunk still has room. Then just the append window
    // below is set up again.
    if (size_ == capacity_) {
        // Chunks double in size: with a first chunk of 8 they hold 8, 16 and 32 items. Filled
        // chunks are not moved, so pointers to items stay valid while a block grows.
        const size_t n = FirstChunk << chunks_.size();
        // The slot is reserved before the chunk is allocated, so storing the pointer cannot throw
        // and lose the memory.
        chunks_.reserve(chunks_.size() + 1);
        chunks_.push_back(static_cast<TUndoItem*>(::operator new(n * sizeof(TUndoItem))));
        capacity_ += n;
    }
    // Finds the chunk of the next item. With a first chunk of 8, item 7 gives bit width 1 and
    // chunk 0, item 8 gives 2 and chunk 1, and item 24 gives 3 and chunk 2.
    const size_t k = static_cast<size_t>(std::bit_width(size_ / FirstChunk + 1)) - 1;
    next_ = &at(size_);
    end_ = chunks_[k] + (FirstChunk << k);
}

void TUndoItems::resize(size_t n)
{
    // This method just shrinks; a count above the present size adds no items. Destruction runs
    // from the last item back.
    while (size_ > n)
        at(--size_).~TUndoItem();
    // Chunks past the last item are given back.
    while (!chunks_.empty()) {
        const size_t last = FirstChunk << (chunks_.size() - 1);
        // The last chunk goes if the earlier ones can hold what is left. With chunks of 8, 16 and
        // 32 and 20 items, the 32 is freed, as 24 suffice; the 16 stays, as 8 would not.
        if (capacity_ - last < size_)
            break;
        capacity_ -= last;
        ::operator delete(chunks_.back());
        chunks_.pop_back();
    }
    // The window may point into a freed chunk. grow sets it again from the item count.
    next_ = end_ = nullptr;
}

TUndoBlock::~TUndoBlock()
{
    try {
        Truncate(0);
    } catch (...) {
        // Every item was released; a failing release has nobody to tell here.
    }
}

void TUndoBlock::Truncate(int32_t count)
{
    // A count beyond either end is brought into range, so the call cannot add items.
    count = std::clamp<int32_t>(count, 0, Count());
    std::exception_ptr failure;
    for (int32_t i = Count() - 1; i >= count; --i) {
        TUndoItem& item = items_[static_cast<size_t>(i)];
        try {
            // Owned objects are deleted through the pointer in the data. PlayItem clears the flag
            // before it hands the object over, so a played item leaves nothing to delete here.
            if (item.OwnsObject && !item.Data.IsEmpty()) {
                delete readAt<TObject*>(item.Data, 0);
            } else if (!item.Data.IsEmpty() && item.Extra) {
                if (item.Extra->FreeMethod) {
                    item.Extra->FreeMethod(item.Data.Bytes(), item.Data.Size());
                } else if (item.Kind == 72 && item.Extra->Intf) {
                    // A binary action releases its own data. PlayItem drops the interface once
                    // Undo has been called, so Free is reached just for items that were not
                    // played.
                    if (auto action = item.Extra->Intf.As<IUndoBinaryAction>())
                        OleCheck(action->Free(item.Data.Bytes(), item.Data.Size(), item.Extra->Value));
                }
            }
        } catch (...) {
            // Every item is freed; the first failure is raised afterwards.
            if (!failure)
                failure = std::current_exception();
        }
        // Destroyed while its memory is still in the cache.
        items_.pop_back();
    }
    // The items are already gone; this call returns the chunks they leave empty.
    items_.resize(static_cast<size_t>(count));
    if (failure)
        std::rethrow_exception(failure);
}

// An estimate for the budget: the block, its name at two bytes a character, the item memory by
// capacity, and what the items refer to. FinishBlock calls it when it files a step in the undo
// list.
int64_t TUndoBlock::ComputeSize() const
{
    int64_t size = static_cast<int64_t>(sizeof(TUndoBlockStr)) + GetName().size() * 2
                   + static_cast<int64_t>(items_.capacity() * sizeof(TUndoItem));
    // Objects are weighed here, as they are when filed (a told size may change meanwhile). Steps
    // that replay a bulk edit often never touch its objects otherwise, so weighing each when
    // recorded only moves its cache miss into the step, where it costs more.
    // Bulk edits record thousands of objects of one class: the cast's answer is kept per class,
    // as a failed dynamic_cast walks the whole hierarchy comparing type names.
    const std::type_info* lastClass = nullptr;
    std::ptrdiff_t lastOffset = 0; // of the TUnknownObject within an object of lastClass
    bool lastUnknown = false;
    // The recorders set this flag when an item may hold something outside itself. A block of plain
    // small values therefore skips the walk over its items.
    if (!weighItems_)
        return size;
    items_.ForEach([&](const TUndoItem& item) {
        size += item.Data.HeapSize();
        if (item.Kind >= 8 && item.Kind <= 10) {
            if (TObject* obj = readAt<TObject*>(item.Data, 0)) {
                const std::type_info& objClass = typeid(*obj);
                if (&objClass != lastClass) {
                    auto* unknown = dynamic_cast<TUnknownObject*>(obj);
                    lastClass = &objClass;
                    lastUnknown = unknown != nullptr;
                    // Objects of one exact class share one layout, so the distance from the object
                    // to its TUnknownObject part, found once by the cast, applies to the next
                    // objects of that class by plain addition.
                    lastOffset = unknown ? reinterpret_cast<char*>(unknown) - reinterpret_cast<char*>(obj) : 0;
                }
                if (lastUnknown) {
                    auto* unknown = reinterpret_cast<TUnknownObject*>(reinterpret_cast<char*>(obj) + lastOffset);
                    size += dataSizeOf(static_cast<IUnknown*>(unknown), UnknownObjectSize);
                } else {
                    size += UnknownObjectSize;
                }
            }
        } else if ((item.Kind >= 11 && item.Kind <= 13) || item.Kind == 74) {
            size += dataSizeOf(readAt<IUnknown*>(item.Data, 0), UnknownObjectSize);
        } else if (item.Kind == 6) {
            if (TStream* s = readAt<TStream*>(item.Data, 0)) {
                try {
                    size += s->Size();
                } catch (...) {
                    // The size only weighs the step against the budget; an unknown one counts 0.
                }
            }
        }
    });
    return size;
}

// ---------------------------------------------------------------------------------------------
// The undo list

TUndoList::TUndoList(int64_t budget) : budget_(budget) {}

TUndoList::~TUndoList()
{
    current_.reset();
    redoBlocks_.clear();
    blocks_.clear();
}

void TUndoList::SetBudget(int64_t budget)
{
    budget_ = budget;
    // A smaller budget takes effect at once, except while a step is being undone or redone;
    // DropOldest then does nothing.
    DropOldest();
}

void TUndoList::StartBlock(TUndoList* list, bool continueBlock, TCaptionRes captionRes, const QString& caption,
                           std::function<void()> endMethod, ComPtr<IUnknown> intf, int32_t value)
{
    if (!list)
        return;
    // Brackets nest, but the outermost alone makes a block. Inner ones add to the same block and
    // are told apart by their marks.
    if (list->startCount_ == 0) {
        list->current_.reset();
        if (continueBlock && IsRecording(list)) {
            // Continuing takes the newest filed step back out so that new items join it. While
            // undoing, steps are filed in the redo list, so that is where the newest one lies.
            auto& from = list->mode_ == ModeUndoing ? list->redoBlocks_ : list->blocks_;
            if (!from.empty()) {
                list->current_ = std::move(from.back());
                from.pop_back();
                // The step leaves the undo list, so its size leaves the total; FinishBlock weighs
                // it again when it is filed. Redo steps are not part of the total.
                if (&from == &list->blocks_)
                    list->used_ -= list->current_->size_;
            }
        } else if (!continueBlock && IsRecording(list) && !captionRes && caption.isEmpty() && IsDebugMode()) {
            // Applies in debug mode alone and just when a new step would be recorded; elsewhere an
            // unnamed block is accepted.
            throw EUndoException(UndosTexts::SUnnamedBlock);
        }
        // Reached also when nothing is being recorded or there was no step to continue. A block is
        // still made, so that the matching FinishBlock has one to close.
        if (!list->current_) {
            if (captionRes)
                list->current_ = std::make_unique<TUndoBlockRes>(list, captionRes);
            else
                list->current_ = std::make_unique<TUndoBlockStr>(list, caption);
        }
    }
    // The item count at opening marks where this bracket's items begin. It is taken before the
    // markers are added, so they belong to the bracket and go with it on a roll-back.
    list->marks_.push_back(list->current_->Count());
    ++list->startCount_;
    if (endMethod)
        AddKind(list, 1, nullptr, 0, nullptr, std::move(endMethod));
    if (intf)
        if (TUndoItem* item = AddItem(list, nullptr, 0, {}, {}, {}, nullptr, std::move(intf), value))
            item->Kind = 3;
}

void TUndoList::FinishBlock(TUndoList* list, uint8_t finishMode, ComPtr<IUnknown> intf, int32_t value,
                            std::function<void()> beginMethod)
{
    if (!list)
        return;
    if (list->startCount_ == 0)
        throw EUndoException(UndosTexts::SFinishWithoutStart);
    const int32_t mark = list->marks_.back();
    list->marks_.pop_back();
    TUndoBlock& block = *list->current_;
    std::exception_ptr failure;
    // Kinds 1 to 3 are markers and change nothing themselves. A bracket that holds just its
    // opening marker is treated as empty, so an update without changes leaves no step behind.
    if (finishMode == 0 || finishMode == 1) {
        bool real = false;
        for (int32_t i = mark; i < block.Count() && !real; ++i) {
            const uint8_t k = block.items_[static_cast<size_t>(i)].Kind;
            real = k == 0 || k > 3;
        }
        if (real) {
            if (beginMethod)
                AddKind(list, 1, nullptr, 0, nullptr, std::move(beginMethod));
            if (intf)
                if (TUndoItem* item = AddItem(list, nullptr, 0, {}, {}, {}, nullptr, std::move(intf), value))
                    item->Kind = 2;
        } else if (mark == 0 || list->startCount_ > 1) {
            // An empty bracket is discarded if it is nested or began its block. The case left out
            // is an outermost bracket that continued a filed step: its mark is above 0, and the
            // step must be filed again rather than lost.
            finishMode = 2;
        }
    }
    if (finishMode == 1) {
        // While the changes are played back, the methods called would record their own undo items.
        // The lock keeps those out of the block being walked.
        Lock(list);
        // Every item is played even when one fails, so that the closing marker still ends the
        // object's update; the first failure is raised once the block is finished.
        for (int32_t i = block.Count() - 1; i >= mark; --i) {
            try {
                PlayItem(list, block.items_[static_cast<size_t>(i)]);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        Unlock(list);
    }
    if (finishMode != 0) {
        try {
            // Removes the items from this bracket's mark on; what enclosing brackets recorded
            // before it stays.
            block.Truncate(mark);
        } catch (...) {
            // Raised once the list has left the block; a played item's failure came first.
            if (!failure)
                failure = std::current_exception();
        }
    }
    --list->startCount_;
    // An inner bracket ends here. The block remains open for the enclosing one, which will decide
    // whether it is filed.
    if (list->startCount_ > 0) {
        if (failure)
            std::rethrow_exception(failure);
        return;
    }
    // A block closed while the list is locked is not filed, whatever it holds.
    if (finishMode != 0 || list->lockCount_ > 0) {
        list->current_.reset();
    } else {
        std::unique_ptr<TUndoBlock> filed = std::move(list->current_);
        // What is recorded during an undo is the way forward again, so it goes to the redo list,
        // unweighed because the budget covers undo steps alone.
        if (list->mode_ == ModeUndoing) {
            list->redoBlocks_.push_back(std::move(filed));
        } else {
            filed->size_ = filed->ComputeSize();
            list->used_ += filed->size_;
            list->blocks_.push_back(std::move(filed));
        }
        // A fresh change makes the old redo steps invalid, as they assume a state that no longer
        // exists. During a redo the mode differs, so the redo steps still waiting are kept.
        if (list->mode_ == ModeRecording) {
            list->redoBlocks_.clear();
            list->DropOldest();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

void TUndoList::DropOldest()
{
    // During undo and redo no step is dropped for the budget.
    if (mode_ != ModeRecording)
        return;
    bool first = true;
    // The newest step stays even when it alone exceeds the budget. With a budget of 100 and steps
    // of 60, 50 and 30, the total of 140 falls to 80 once the first is gone, and two remain.
    while (blocks_.size() > 1 && used_ > budget_) {
        if (first) {
            redoBlocks_.clear();
            first = false;
        }
        used_ -= blocks_.front()->size_;
        blocks_.erase(blocks_.begin());
    }
}

TUndoItem* TUndoList::AddItem(TUndoList* list, const void* buffer, int32_t size, TUndoMethod undoMethod,
                              TUndoFreeMethod freeMethod, const QString& caption, TCaptionRes captionRes,
                              ComPtr<IUnknown> intf, int32_t value)
{
    if (!IsRecording(list))
        return nullptr;
    if (size < 0)
        throw EUndoException(UndosTexts::SNegativeSize);
    // An item is played either through an interface or through a method, so one of them has to be
    // given.
    if (!intf && undoMethod.IsEmpty())
        throw EUndoException(UndosTexts::SNoUndoMethod);
    // Outside a bracket the item becomes a step of its own: a block is opened here and closed
    // below.
    const bool automatic = list->startCount_ == 0;
    if (automatic)
        StartBlock(list, false, captionRes, caption, {}, {}, 0);
    TUndoItem* item = nullptr;
    {
        // A block opened here for the one item is closed again when the item cannot be filed.
        const auto finish = OnScopeFailure([&] {
            // The empty block is discarded by FinishBlock, and the start count returns to 0.
            if (automatic)
                FinishBlock(list, 0, {}, 0, {});
        });
        // The caller may give the item any kind: the block weighs every item.
        list->current_->weighItems_ = true;
        auto& items = list->current_->items_;
        // The item starts as kind 0, which FinishBlock counts as a real change, so a block holding
        // just this item is filed.
        item = &items.emplace_back(uint8_t(0), TUndoData(buffer, size), std::move(undoMethod));
        // The seldom used fields live in a separate part that is made on demand, which keeps plain
        // items small.
        if (intf || value != 0 || freeMethod) {
            TUndoItemExtra& extra = item->MakeExtra();
            extra.Intf = std::move(intf);
            extra.Value = value;
            extra.FreeMethod = std::move(freeMethod);
        }
    }
    if (automatic) {
        // The caller sets the kind on the returned item, which now lives in the filed block.
        FinishBlock(list, 0, {}, 0, {});
        // The finished block lies at the end of the list that the mode selects. Its items were not
        // moved and the budget spares the newest step, so the returned pointer is valid; if no
        // step is there, the result is null.
        auto& filed = list->mode_ == ModeUndoing ? list->redoBlocks_ : list->blocks_;
        return filed.empty() || filed.back()->items_.empty() ? nullptr : &filed.back()->items_.back();
    }
    return item;
}

void TUndoList::AddKind(TUndoList* list, uint8_t kind, const void* buffer, int32_t size, TCaptionRes captionRes,
                        TUndoMethod&& undoMethod, TUndoFreeMethod freeMethod)
{
    if (!IsRecording(list))
        return;
    if (size < 0)
        throw EUndoException(UndosTexts::SNegativeSize);
    addData(list, kind, TUndoData(buffer, size), captionRes, std::move(undoMethod), std::move(freeMethod));
}

void TUndoList::addData(TUndoList* list, uint8_t kind, TUndoData&& data, TCaptionRes captionRes,
                        TUndoMethod&& undoMethod, TUndoFreeMethod&& freeMethod, bool ownsObject)
{
    if (undoMethod.IsEmpty())
        throw EUndoException(UndosTexts::SNoUndoMethod);
    // Kinds whose data refers to an object or stream that tells its size, and data held apart.
    const bool weigh = kind == 6 || (kind >= 8 && kind <= 13) || kind == 74 || data.HeapSize() > 0;
    const auto add = [&] {
        // The mark is combined by or, so one item that needs weighing is enough for the whole
        // block.
        list->current_->weighItems_ |= weigh;
        TUndoItem& item = list->current_->items_.emplace_back(kind, std::move(data), std::move(undoMethod));
        item.OwnsObject = ownsObject;
        if (freeMethod)
            item.MakeExtra().FreeMethod = std::move(freeMethod);
    };
    // Inside a block, the common case, no guard is needed (and none is paid for).
    if (list->startCount_ > 0) {
        add();
        return;
    }
    StartBlock(list, false, captionRes, QString(), {}, {}, 0);
    // Closes the one-item block also when adding fails; it is empty then and is discarded, not
    // filed.
    const auto finish = OnScopeExit([list] { FinishBlock(list, 0, {}, 0, {}); });
    add();
}

namespace {
template <class V>
struct TValueWith {
    V Value;
    int32_t Index1;
    int32_t Index2;
};

template <class V>
void addValue(TUndoList* list, uint8_t kind, int32_t arity, const V& value, int32_t i1, int32_t i2,
              TCaptionRes captionRes, TUndoMethod&& method)
{
    if (!TUndoList::IsRecording(list))
        return;
    // The value comes first and the indexes after it, the layout playFamily reads. Both indexes
    // are written, but the size passed on covers just those in use: an int with one index takes 4
    // + 4 = 8 bytes.
    std::byte buf[sizeof(V) + 8];
    std::memcpy(buf, &value, sizeof(V));
    std::memcpy(buf + sizeof(V), &i1, 4);
    std::memcpy(buf + sizeof(V) + 4, &i2, 4);
    TUndoList::AddKind(list, kind, buf, static_cast<int32_t>(sizeof(V)) + 4 * arity, captionRes, std::move(method));
}

} // namespace

void TUndoList::AddObject(TUndoList* list, TObject* obj, bool owned, TCaptionRes captionRes,
                          TUndoProc1<TObject*> undoMethod)
{
    // An owned object belongs to this call from the start: with recording off it is deleted at
    // once. The caller must not use it afterwards unless it knows that the step was filed.
    if (!IsRecording(list)) {
        if (owned)
            delete obj;
        return;
    }
    // An owned object that cannot be filed is freed here, as the step would have freed it.
    auto freeOwned = qScopeGuard([&] {
        if (owned)
            delete obj;
    });
    addData(list, 8, TUndoData(&obj, sizeof obj), captionRes, std::move(undoMethod), {}, owned);
    // From here the item owns the object. Without the dismissal both the guard and the block would
    // delete it.
    freeOwned.dismiss();
}

void TUndoList::AddIntegerAndObject(TUndoList* list, int32_t index, TObject* obj, bool owned, TCaptionRes captionRes,
                                    TUndoProc2<TObject*> undoMethod)
{
    if (!IsRecording(list)) {
        if (owned)
            delete obj;
        return;
    }
    // The pointer first and then the index, 12 bytes with 8-byte pointers, matching what
    // playFamily expects for arity 1.
    std::byte buf[sizeof obj + 4];
    std::memcpy(buf, &obj, sizeof obj);
    std::memcpy(buf + sizeof obj, &index, 4);
    // An owned object that cannot be filed is freed here, as the step would have freed it.
    auto freeOwned = qScopeGuard([&] {
        if (owned)
            delete obj;
    });
    addData(list, 9, TUndoData(buf, sizeof buf), captionRes, std::move(undoMethod), {}, owned);
    freeOwned.dismiss();
}

void TUndoList::AddBoolean(TUndoList* list, bool value, TCaptionRes captionRes, TUndoProc1<bool> undoMethod)
{
    // Stored as one byte of 0 or 1, since PlayItem reads it back as a byte and compares it with
    // zero.
    const uint8_t b = value ? 1 : 0;
    addValue(list, 17, 0, b, 0, 0, captionRes, std::move(undoMethod));
}

void TUndoList::AddByte(TUndoList* list, uint8_t value, TCaptionRes captionRes, TUndoProc1<uint8_t> undoMethod)
{
    addValue(list, 20, 0, value, 0, 0, captionRes, std::move(undoMethod));
}

void TUndoList::AddInteger(TUndoList* list, int32_t value, TCaptionRes captionRes, TUndoProc1<int32_t> undoMethod)
{
    addValue(list, 23, 0, value, 0, 0, captionRes, std::move(undoMethod));
}

void TUndoList::AddIntegerPair(TUndoList* list, int32_t index, int32_t value, TCaptionRes captionRes,
                               TUndoProc2<int32_t> undoMethod)
{
    // The kinds of a family run in order of arity: 23 takes no index, 24 one and 25 two. PlayItem
    // subtracts the first kind to get the arity, so the number here and the arity argument must
    // agree.
    addValue(list, 24, 1, value, index, 0, captionRes, std::move(undoMethod));
}

void TUndoList::AddIntegerTriple(TUndoList* list, int32_t index1, int32_t index2, int32_t value, TCaptionRes captionRes,
                                 TUndoProc3<int32_t> undoMethod)
{
    // The value is stored first though the method takes it last: indexes 2 and 5 with value 7 are
    // kept as 7, 2, 5 and played as a call with 2, 5, 7.
    addValue(list, 25, 2, value, index1, index2, captionRes, std::move(undoMethod));
}

void TUndoList::AddColor(TUndoList* list, uint32_t value, TCaptionRes captionRes, TUndoProc1<uint32_t> undoMethod)
{
    addValue(list, 29, 0, value, 0, 0, captionRes, std::move(undoMethod));
}

void TUndoList::AddDouble(TUndoList* list, double value, TCaptionRes captionRes, TUndoProc1<double> undoMethod)
{
    addValue(list, 35, 0, value, 0, 0, captionRes, std::move(undoMethod));
}

void TUndoList::AddIndexedDouble(TUndoList* list, int32_t index, double value, TCaptionRes captionRes,
                                 TUndoProc2<double> undoMethod)
{
    addValue(list, 36, 1, value, index, 0, captionRes, std::move(undoMethod));
}

void TUndoList::AddDoubleAt(TUndoList* list, int32_t index1, int32_t index2, double value, TCaptionRes captionRes,
                            TUndoProc3<double> undoMethod)
{
    addValue(list, 37, 2, value, index1, index2, captionRes, std::move(undoMethod));
}

void TUndoList::AddString(TUndoList* list, const QString& s, TCaptionRes captionRes,
                          TUndoProc1<const QString&> undoMethod)
{
    if (!IsRecording(list))
        return;
    // The text is shared with the caller's string, not copied.
    addData(list, 38, TUndoData(s), captionRes, std::move(undoMethod), {});
}

void TUndoList::AddModelPoint(TUndoList* list, const TModelPoint& p, TCaptionRes captionRes,
                              TUndoProc1<const TModelPoint&> undoMethod)
{
    // The point is stored by its bytes. PlayItem looks for the indexes 16 bytes in, so that number
    // has to match the size of TModelPoint.
    addValue(list, 53, 0, p, 0, 0, captionRes, std::move(undoMethod));
}

void TUndoList::AddIndexedModelPoint(TUndoList* list, int32_t index, const TModelPoint& p, TCaptionRes captionRes,
                                     TUndoProc2<const TModelPoint&> undoMethod)
{
    addValue(list, 54, 1, p, index, 0, captionRes, std::move(undoMethod));
}

void TUndoList::AddModelPointAt(TUndoList* list, int32_t index1, int32_t index2, const TModelPoint& p,
                                TCaptionRes captionRes, TUndoProc3<const TModelPoint&> undoMethod)
{
    addValue(list, 55, 2, p, index1, index2, captionRes, std::move(undoMethod));
}

void TUndoList::AddDoubleArray(TUndoList* list, const TDoubleDynArray& values, TCaptionRes captionRes,
                               std::function<void(const TDoubleDynArray&)> undoMethod)
{
    // Tested before the array is copied, so nothing is allocated while recording is off.
    if (!IsRecording(list))
        return;
    auto* buffer = new TArrayBuffer<TDoubleDynArray>(values);
    // When the step is played, the item gives up the buffer and this function owns it. The
    // unique_ptr frees it after the call, even if the undo method throws.
    AddObject(list, buffer, true, captionRes, [undoMethod = std::move(undoMethod)](TObject* obj) {
        std::unique_ptr<TObject> owned(obj);
        undoMethod(static_cast<TArrayBuffer<TDoubleDynArray>*>(obj)->values);
    });
}

void TUndoList::AddModelPointArray(TUndoList* list, const TModelPointDynArray& points, TCaptionRes captionRes,
                                   std::function<void(const TModelPointDynArray&)> undoMethod)
{
    if (!IsRecording(list))
        return;
    auto* buffer = new TArrayBuffer<TModelPointDynArray>(points);
    AddObject(list, buffer, true, captionRes, [undoMethod = std::move(undoMethod)](TObject* obj) {
        std::unique_ptr<TObject> owned(obj);
        undoMethod(static_cast<TArrayBuffer<TModelPointDynArray>*>(obj)->values);
    });
}

void TUndoList::AddIndexedModelPointArray(TUndoList* list, int32_t index, const TModelPointDynArray& points,
                                          TCaptionRes captionRes,
                                          std::function<void(int32_t, const TModelPointDynArray&)> undoMethod)
{
    if (!IsRecording(list))
        return;
    auto* buffer = new TArrayBuffer<TModelPointDynArray>(points);
    // The index travels inside the function, not in the item's data, so the item is an ordinary
    // object item without indexes.
    AddObject(list, buffer, true, captionRes, [index, undoMethod = std::move(undoMethod)](TObject* obj) {
        std::unique_ptr<TObject> owned(obj);
        undoMethod(index, static_cast<TArrayBuffer<TModelPointDynArray>*>(obj)->values);
    });
}

TUndoItem* TUndoList::NewestItem(TUndoList* list)
{
    // Only an item of the innermost open bracket: a bracket rolled back or dropped takes what
    // was added to its items, never to an item filed before it opened.
    if (!IsRecording(list) || list->startCount_ == 0 || !list->current_
        || list->current_->Count() <= list->marks_.back())
        return nullptr;
    return &list->current_->items_.back();
}

void TUndoList::Lock(TUndoList* list)
{
    // Locks nest: items are recorded again once as many Unlock calls have followed.
    if (list)
        ++list->lockCount_;
}

void TUndoList::Unlock(TUndoList* list)
{
    if (!list)
        return;
    if (list->lockCount_ == 0)
        throw EUndoException(UndosTexts::SUnlockWithoutLock);
    --list->lockCount_;
}

void TUndoList::PlayItem(TUndoList* list, TUndoItem& item)
{
    if (!list)
        return;
    // The kind decides how the data is laid out, which signature or interface is called and who
    // owns what the data refers to.
    const uint8_t k = item.Kind;
    TUndoData& d = item.Data;
    const std::byte* bytes = std::as_const(d).Bytes(); // reading a shared text must not copy it
    // Asks the item's interface for the one its kind needs. An item without one raises the same
    // error as an interface that does not support it.
    const auto com = [&]<class I>() {
        auto intf = item.Extra ? item.Extra->Intf.As<I>() : ComPtr<I>();
        if (!intf)
            OleCheck(E_NOINTERFACE);
        return intf;
    };
    switch (k) {
    case 0:
    case 1: callAs<void()>(item); return;
    case 2: OleCheck(com.template operator()<IUndoFinishMarker>()->Finish(item.Value())); return;
    case 3: OleCheck(com.template operator()<IUndoStartMarker>()->Start(item.Value())); return;
    case 4:
        dropFreeMethod(item);
        callAs<void(const void*, int32_t)>(item, static_cast<const void*>(bytes), d.Size());
        return;
    case 5: {
        dropFreeMethod(item);
        // The bytes are copied into a temporary stream and rewound, so the method reads from the
        // start; the stream is gone after the call.
        TMemoryStream stream;
        stream.WriteBuffer(bytes, d.Size());
        stream.SetPosition(0);
        callAs<void(TStream&)>(item, static_cast<TStream&>(stream));
        return;
    }
    case 6: {
        dropFreeMethod(item);
        // The stream moves into a local owner and the data is cleared, so the item keeps no
        // pointer to it. It is freed after the call, also on failure.
        std::unique_ptr<TStream> stream(readAt<TStream*>(d, 0));
        d.Clear();
        if (!stream)
            return;
        stream->SetPosition(0);
        callAs<void(TStream&)>(item, *stream);
        return;
    }
    case 7: {
        const QString name = utf16Of(bytes, d.Size());
        // The file is deleted on leaving the case, whether the method returned or threw, so such
        // an item can be played once.
        struct Remove {
            QString name;
            ~Remove() { QFile::remove(name); }
        } remove{name};
        callAs<void(const QString&)>(item, name);
        return;
    }
    case 8:
    case 9:
    case 10: {
        dropFreeMethod(item);
        TObject* obj = readAt<TObject*>(d, 0);
        // The kind less 8 is the number of indexes: kind 9 passes one and then the object. From
        // this call on the object belongs to the method.
        playFamily<TObject*>(item, k - 8, sizeof(TObject*), obj);
        return;
    }
    case 11:
    case 12:
    case 13: {
        dropFreeMethod(item);
        // The stored reference goes with the call.
        const int32_t i1 = readAt<int32_t>(d, sizeof(IUnknown*));
        const int32_t i2 = readAt<int32_t>(d, sizeof(IUnknown*) + 4);
        const ComPtr<IUnknown> intf = ComPtr<IUnknown>::Attach(readAt<IUnknown*>(d, 0));
        d.Clear();
        if (k == 11)
            callAs<void(const ComPtr<IUnknown>&)>(item, intf);
        else if (k == 12)
            callAs<void(int32_t, const ComPtr<IUnknown>&)>(item, i1, intf);
        else
            callAs<void(int32_t, int32_t, const ComPtr<IUnknown>&)>(item, i1, i2, intf);
        return;
    }
    // The method gets a pointer into the item's own data, valid during the call alone. The indexes
    // follow the 16 bytes of the value.
    case 14:
    case 15:
    case 16: playFamily<const void*>(item, k - 14, 16, bytes); return;
    case 17:
    case 18:
    case 19: playFamily<bool>(item, k - 17, 1, readAt<uint8_t>(d, 0) != 0); return;
    case 20:
    case 21:
    case 22: playFamily<uint8_t>(item, k - 20, 1, readAt<uint8_t>(d, 0)); return;
    case 44:
    case 45:
    case 46: playFamily<uint8_t>(item, k - 44, 1, readAt<uint8_t>(d, 0)); return;
    case 47:
    case 48:
    case 49: playFamily<uint8_t>(item, k - 47, 1, readAt<uint8_t>(d, 0)); return;
    case 23:
    case 24:
    case 25: playFamily<int32_t>(item, k - 23, 4, readAt<int32_t>(d, 0)); return;
    case 26:
    case 27:
    case 28: playFamily<uint32_t>(item, k - 26, 4, readAt<uint32_t>(d, 0)); return;
    case 29:
    case 30:
    case 31: playFamily<uint32_t>(item, k - 29, 4, readAt<uint32_t>(d, 0)); return;
    case 32:
    case 33:
    case 34: playFamily<float>(item, k - 32, 4, readAt<float>(d, 0)); return;
    case 35:
    case 36:
    case 37: playFamily<double>(item, k - 35, 8, readAt<double>(d, 0)); return;
    case 38: callAs<void(const QString&)>(item, d.Text()); return;
    case 39:
    case 40: {
        const int32_t n = k - 38;
        const int32_t i1 = readAt<int32_t>(d, 0);
        const int32_t i2 = readAt<int32_t>(d, 4);
        // The layout is the indexes, a byte length and then the text. For kind 39 the length is at
        // 4 and the text at 8; for kind 40 they are at 8 and 12. The length is held to what is
        // there: 14 bytes of kind 39 leave at most 6, or three characters.
        const int32_t len = std::clamp<int32_t>(readAt<int32_t>(d, 4 * n), 0, std::max(0, d.Size() - 4 * n - 4));
        const QString s = utf16Of(bytes + 4 * n + 4, len);
        if (n == 1)
            callAs<void(int32_t, const QString&)>(item, i1, s);
        else
            callAs<void(int32_t, int32_t, const QString&)>(item, i1, i2, s);
        return;
    }
    // Items of these kinds have no effect when played.
    case 41:
    case 42:
    case 43: return;
    case 50:
    case 51:
    case 52: playFamily<const void*>(item, k - 50, 8, bytes); return;
    case 53:
    case 54:
    case 55: playFamily<const TModelPoint&>(item, k - 53, 16, readAt<TModelPoint>(d, 0)); return;
    case 56:
    case 57:
    case 58: playFamily<const void*>(item, k - 56, 24, bytes); return;
    case 59:
    case 60:
    case 61: playFamily<const void*>(item, k - 59, 16, bytes); return;
    case 62:
    case 63:
    case 64: playFamily<const void*>(item, k - 62, 32, bytes); return;
    case 65:
    case 66:
    case 67: playFamily<const void*>(item, k - 65, 24, bytes); return;
    case 68:
    case 69:
    case 70: playFamily<const void*>(item, k - 68, 48, bytes); return;
    case 71: OleCheck(com.template operator()<IUndoAction>()->Undo(item.Value())); return;
    case 72: {
        auto action = com.template operator()<IUndoBinaryAction>();
        const HRESULT hr = action->Undo(bytes, d.Size(), item.Value());
        // The interface is dropped before the result is checked, so that Truncate does not call
        // Free on data that Undo has already been given, even when Undo failed.
        item.Extra->Intf.Reset();
        OleCheck(hr);
        return;
    }
    case 73: OleCheck(com.template operator()<IUndoIntegerAction>()->Undo(readAt<int32_t>(d, 0), item.Value())); return;
    case 74: {
        dropFreeMethod(item);
        // The stored reference is taken over and the data cleared, so the argument is held by this
        // call and let go when it ends.
        ComPtr<IUnknown> arg = ComPtr<IUnknown>::Attach(readAt<IUnknown*>(d, 0));
        d.Clear();
        OleCheck(com.template operator()<IUndoInterfaceAction>()->Undo(arg.Get(), item.Value()));
        return;
    }
    case 75:
        // VARIANT_TRUE is -1, not 1, so the stored byte is translated rather than cast.
        OleCheck(com.template operator()<IUndoBooleanAction>()->Undo(
            readAt<uint8_t>(d, 0) != 0 ? VARIANT_TRUE : VARIANT_FALSE, item.Value()));
        return;
    case 76:
        OleCheck(com.template operator()<IUndoValue32Action>()->Undo(readAt<uint32_t>(d, 0), item.Value()));
        return;
    case 77:
        OleCheck(com.template operator()<IUndoValue64Action>()->Undo(readAt<uint64_t>(d, 0), item.Value()));
        return;
    case 78:
        OleCheck(com.template operator()<IUndoStringAction>()->Undo(utf16Of(bytes, d.Size()), item.Value()));
        return;
    // An unknown kind is passed over without an error, and the rest of the step still plays.
    default: return;
    }
}

void TUndoList::play(TUndoList* list, bool redo)
{
    if (!list)
        return;
    // Playing needs a block of its own to record the opposite step, so it is refused while a
    // bracket is open.
    if (list->startCount_ > 0)
        throw EUndoException(UndosTexts::SUndoWhileRecording);
    auto& from = redo ? list->redoBlocks_ : list->blocks_;
    if (from.empty())
        return;
    std::unique_ptr<TUndoBlock> block = std::move(from.back());
    from.pop_back();
    // Just the undo list counts towards the total, so taking a step from the redo list changes
    // nothing.
    if (!redo)
        list->used_ -= block->size_;
    // Set before the new block is opened and kept until it is finished, since FinishBlock files by
    // mode: an undo fills the redo list and a redo fills the undo list.
    list->mode_ = redo ? ModeRedoing : ModeUndoing;
    {
        // A step that cannot start goes back where it was, untouched.
        auto putBack = qScopeGuard([&] {
            list->mode_ = ModeRecording;
            if (!redo)
                list->used_ += block->size_;
            from.push_back(std::move(block));
        });
        // The methods played below record their opposites into this block. It takes over the
        // caption, so the step keeps its name in both directions.
        StartBlock(list, false, block->CaptionRes(), block->GetName(), {}, {}, 0);
        putBack.dismiss();
    }
    std::exception_ptr failure;
    // Backwards, because a later change may rest on an earlier one and has to be taken back first.
    for (int32_t i = block->Count() - 1; i >= 0; --i) {
        try {
            PlayItem(list, block->items_[static_cast<size_t>(i)]);
        } catch (...) {
            // Every item is played; the first failure is raised once the block is finished.
            if (!failure)
                failure = std::current_exception();
        }
    }
    try {
        FinishBlock(list, 0, {}, 0, {});
    } catch (...) {
        // Raised below, unless a played item failed first.
        if (!failure)
            failure = std::current_exception();
    }
    // Reset after the finish and before the failure is raised, so an error in one step does not
    // leave the list in undo or redo mode.
    list->mode_ = ModeRecording;
    block.reset();
    if (failure)
        std::rethrow_exception(failure);
}

void TUndoList::Undo(TUndoList* list) { play(list, false); }

void TUndoList::Redo(TUndoList* list) { play(list, true); }

void TUndoList::Clear(TUndoList* list)
{
    if (!list)
        return;
    // An open bracket still expects its block and marks, so clearing is refused until it is
    // finished.
    if (list->startCount_ > 0)
        throw EUndoException(UndosTexts::SUndoWhileRecording);
    list->blocks_.clear();
    list->redoBlocks_.clear();
    // No undo step is left, so the total starts again from 0.
    list->used_ = 0;
}
