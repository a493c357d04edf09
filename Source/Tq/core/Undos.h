// Update brackets and undo recording for the library's editable objects. Nested
// BeginUpdate/EndUpdate brackets announce change flags once when the outermost bracket closes;
// every outermost bracket on an object that reaches an undo list opens a named undo block, and
// setters record the value they overwrite together with the callable that restores it.
// Closing the outermost bracket files the block, rolls it back or drops it. A byte budget bounds
// the history: each block owns the memory of its items, so dropping the oldest blocks frees it.
#pragma once
#include "ComObj.h"
#include "GeomTypes.h"
#include "ObjBase.h"
#include "SysUtils.h"
#include "Variants.h"

#include <QObject>
#include <QString>
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

class TStream;

KELVO_DECLARE_EXCEPTION(EUndoException, Exception)

namespace UndosTexts {
inline const QString STooManyBeginUpdates = QStringLiteral("Слишком много вложенных вызовов BeginUpdate");
inline const QString SEndUpdateWithoutBegin =
    QStringLiteral("Невозможно вызвать метод EndUpdate без предшествующего вызова BeginUpdate");
inline const QString SUnnamedBlock = QStringLiteral("Каждый блок Undo должен быть поименован");
inline const QString SNegativeSize = QStringLiteral("Размер Size буфера с данными не должен быть отрицательным");
inline const QString SNoUndoMethod = QStringLiteral("Метод UndoMethod для отката действий не задана");
inline const QString SFinishWithoutStart =
    QStringLiteral("Вызов метода Finish без предварительного\rпарного вызова метода Start недопустим");
inline const QString SUnlockWithoutLock =
    QStringLiteral("Невозможно вызвать метод Unlock без предшествующего вызова Lock");
inline const QString SUndoWhileRecording =
    QStringLiteral("Невозможно отменить или повторить действие во время записи блока Undo");
inline const QString SWrongUndoMethod = QStringLiteral("Метод отката не подходит к виду элемента Undo (%1)");
} // namespace UndosTexts

class TUndoList;

// A reference to one of the library's message constants, standing for a resource string.
using TCaptionRes = const QString*;

// --- Interfaces ---

// An object whose lifetime its owner manages: adding and releasing references do nothing.
// Descendants answer their interfaces through GetInterface.
class TUnknownObject : public TObject, public IUnknown {
public:
    HRESULT QueryInterface(const TGUID& iid, void** object) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

protected:
    // The object's interface for iid, or null; the base answers IUnknown.
    virtual void* GetInterface(const TGUID& iid);
};

// Forwards the IUnknown of a further interface of a TUnknownObject descendant.
#define KELVO_UNKNOWN_OBJECT_FORWARD                                                                                   \
    HRESULT QueryInterface(const TGUID& iid, void** object) override                                                   \
    {                                                                                                                  \
        return TUnknownObject::QueryInterface(iid, object);                                                            \
    }                                                                                                                  \
    uint32_t AddRef() override { return 1; }                                                                           \
    uint32_t Release() override { return 1; }

class IUndoableObject : public IUnknown {
public:
    static constexpr TGUID IID{0xA9752174, 0x7C1B, 0x4AB1, {0xB3, 0x2F, 0x87, 0x95, 0x64, 0x1B, 0xFA, 0xDD}};
    // The object's undo list; null when none.
    virtual TUndoList* GetUndoList() = 0;

protected:
    ~IUndoableObject() = default;
};

class IObjectEvents : public IUnknown {
public:
    static constexpr TGUID IID{0x7501AF1D, 0xDDB3, 0x482B, {0x8A, 0x40, 0x5A, 0x66, 0x2A, 0xC3, 0xE6, 0x51}};
    virtual TUndoList* GetUndoList() = 0;
    // An owned object reports its change flags.
    virtual void Changed(TObject* sender, int32_t changes) = 0;

protected:
    ~IObjectEvents() = default;
};

// COM undo objects: each plays one recorded action (kinds 2, 3 and 71 to 78).
#define KELVO_UNDO_IID(nn)                                                                                             \
    TGUID                                                                                                              \
    {                                                                                                                  \
        0x60140000u + (nn), 0x170B, 0x11D7, { 0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A }                         \
    }
class IUndoDataSize : public IUnknown {
public:
    static constexpr TGUID IID = KELVO_UNDO_IID(0x04);
    virtual HRESULT GetDataSize(int32_t* size) = 0;
};
class IUndoFinishMarker : public IUnknown {
public:
    static constexpr TGUID IID = KELVO_UNDO_IID(0x05);
    virtual HRESULT Finish(int32_t value) = 0;
};
class IUndoStartMarker : public IUnknown {
public:
    static constexpr TGUID IID = KELVO_UNDO_IID(0x06);
    virtual HRESULT Start(int32_t value) = 0;
};
class IUndoAction : public IUnknown {
public:
    static constexpr TGUID IID = KELVO_UNDO_IID(0x07);
    virtual HRESULT Undo(int32_t value) = 0;
};
class IUndoBinaryAction : public IUnknown {
public:
    static constexpr TGUID IID = KELVO_UNDO_IID(0x08);
    virtual HRESULT Undo(const void* data, int32_t size, int32_t value) = 0;
    // Releases what the data refers to when the item is dropped unplayed.
    virtual HRESULT Free(const void* data, int32_t size, int32_t value) = 0;
};
class IUndoIntegerAction : public IUnknown {
public:
    static constexpr TGUID IID = KELVO_UNDO_IID(0x09);
    virtual HRESULT Undo(int32_t data, int32_t value) = 0;
};
class IUndoBooleanAction : public IUnknown {
public:
    static constexpr TGUID IID = KELVO_UNDO_IID(0x0A);
    virtual HRESULT Undo(VARIANT_BOOL data, int32_t value) = 0;
};
class IUndoValue32Action : public IUnknown {
public:
    static constexpr TGUID IID = KELVO_UNDO_IID(0x0B);
    virtual HRESULT Undo(uint32_t data, int32_t value) = 0;
};
class IUndoStringAction : public IUnknown {
public:
    static constexpr TGUID IID = KELVO_UNDO_IID(0x0C);
    virtual HRESULT Undo(const QString& data, int32_t value) = 0;
};
class IUndoValue64Action : public IUnknown {
public:
    static constexpr TGUID IID = KELVO_UNDO_IID(0x0D);
    virtual HRESULT Undo(uint64_t data, int32_t value) = 0;
};
class IUndoInterfaceAction : public IUnknown {
public:
    static constexpr TGUID IID = KELVO_UNDO_IID(0x0E);
    virtual HRESULT Undo(IUnknown* data, int32_t value) = 0;
};
#undef KELVO_UNDO_IID

// --- Update bases ---

namespace UpdateStateBits {
constexpr uint32_t DepthMask = 0xFFFF;
constexpr uint32_t RollBack = 1u << 30;
constexpr uint32_t Drop = 1u << 31;
} // namespace UpdateStateBits

class TCustomUpdatableObject : public TUnknownObject, public IUndoableObject {
public:
    KELVO_UNKNOWN_OBJECT_FORWARD

    TUndoList* GetUndoList() override = 0;
    virtual void BeginNamedUpdate(const QString& caption, TCaptionRes captionRes);
    // The outermost call finishes the undo block, then announces (DoEndUpdate, DoChanged). A
    // roll-back that failed on some item still plays the others; its first error is raised after
    // the announcement.
    virtual void EndUpdate();

    void BeginUpdate(TCaptionRes captionRes) { BeginNamedUpdate(QString(), captionRes); }
    void BeginUpdateText(const QString& caption) { BeginNamedUpdate(caption, nullptr); }
    void BeginUpdateMarker() { BeginNamedUpdate(QString(), nullptr); }
    void EndUpdateMarker() { EndUpdate(); }
    // The outermost EndUpdate rolls the changes of this update back.
    void CancelUpdate() { updateState_ |= UpdateStateBits::RollBack; }
    bool IsUpdating() const { return GetUpdateCount() > 0; }
    int32_t GetUpdateCount() const { return static_cast<int32_t>(updateState_ & UpdateStateBits::DepthMask); }
    void SetUpdateCount(int32_t count);
    uint32_t UpdateState() const { return updateState_; }
    void SetUpdateState(uint32_t state) { updateState_ = state; }

protected:
    virtual void DoBeginUpdate() {}
    virtual void DoEndUpdate() {}
    virtual void DoChanged() {}
    void* GetInterface(const TGUID& iid) override;

private:
    uint32_t updateState_ = 0;
    // Where the outermost BeginUpdate opened its block; null when it opened none.
    TUndoList* updateList_ = nullptr;
};

class TUpdatableObject : public TCustomUpdatableObject, public IObjectEvents {
public:
    KELVO_UNKNOWN_OBJECT_FORWARD

    TUndoList* GetUndoList() override = 0;
    // Adds the flags; outside an update announces them at once and clears them (also when the
    // announcement raises).
    void Changed(int32_t changes);
    // IObjectEvents: an owned object's report.
    void Changed(TObject* sender, int32_t changes) override { ObjectChanged(sender, changes); }
    virtual void ObjectChanged(TObject* sender, int32_t changes);
    int32_t ChangeFlags() const { return changeFlags_; }

protected:
    void DoBeginUpdate() override;
    void DoChanged() override;
    // Descendants react to the flags and may alter or clear them.
    virtual void DoChange(int32_t& /*changes*/) {}
    void* GetInterface(const TGUID& iid) override;

    int32_t changeFlags_ = 0;
};

class TOwnedObject : public TUpdatableObject {
public:
    explicit TOwnedObject(IObjectEvents* owner) : owner_(owner) {}
    TUndoList* GetUndoList() override;
    IObjectEvents* Owner() const { return owner_.Get(); }

protected:
    void DoChanged() override;

private:
    ComPtr<IObjectEvents> owner_;
};

// The same discipline for components; captions only as text.
class TCustomUpdatableComponent : public QObject, public IUndoableObject {
public:
    explicit TCustomUpdatableComponent(QObject* parent = nullptr) : QObject(parent) {}
    HRESULT QueryInterface(const TGUID& iid, void** object) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

    TUndoList* GetUndoList() override = 0;
    virtual void BeginUpdate(const QString& caption);
    virtual void EndUpdate();
    void BeginUpdateMarker() { BeginUpdate(QString()); }
    void EndUpdateMarker() { EndUpdate(); }
    void CancelUpdate() { updateState_ |= UpdateStateBits::RollBack; }
    bool IsUpdating() const { return GetUpdateCount() > 0; }
    int32_t GetUpdateCount() const { return static_cast<int32_t>(updateState_ & UpdateStateBits::DepthMask); }
    void SetUpdateCount(int32_t count);
    uint32_t UpdateState() const { return updateState_; }

protected:
    virtual void DoBeginUpdate() {}
    virtual void DoEndUpdate() {}
    virtual void DoChanged() {}

private:
    uint32_t updateState_ = 0;
    // Where the outermost BeginUpdate opened its block; null when it opened none.
    TUndoList* updateList_ = nullptr;
};

// --- Undo items ---

// A callable of one undo signature, in 24 bytes: a table of its operations and room for a small
// target (the usual lambda capturing an object and an index or two); a larger target lives on the
// heap. History items are written by the million, so a target that fits is stored without an
// allocation, and one that is trivially copyable is moved and dropped without a call.
// TUndoMethod holds any signature and tells which; TUndoFunction<Sig> is the typed face callers
// pass. A callable made from an empty std::function or a null function pointer keeps its
// signature but holds no target.
class TUndoMethod {
public:
    TUndoMethod() noexcept = default;
    // From a std::function of any undo signature (defined after TUndoFunction).
    template <class... A>
    TUndoMethod(std::function<void(A...)> f);
    TUndoMethod(const TUndoMethod& other) { copyFrom(other); }
    TUndoMethod(TUndoMethod&& other) noexcept { moveFrom(other); }
    TUndoMethod& operator=(const TUndoMethod& other)
    {
        if (this != &other) {
            TUndoMethod copy(other);
            reset();
            moveFrom(copy);
        }
        return *this;
    }
    TUndoMethod& operator=(TUndoMethod&& other) noexcept
    {
        if (this != &other) {
            reset();
            moveFrom(other);
        }
        return *this;
    }
    ~TUndoMethod() { reset(); }

    // No signature at all (a default-made method).
    bool IsEmpty() const { return ops_ == nullptr; }
    template <class Sig>
    bool Holds() const
    {
        return ops_ && ops_->signature == &signatureTag<Sig>;
    }
    // Whether a target stands behind the signature.
    bool HasTarget() const { return ops_ && ops_->invoke; }
    // Calls the target as Sig; the caller has checked Holds<Sig>() and HasTarget().
    template <class Sig, class... Args>
    void Call(Args&&... args) const
    {
        TInvoke<Sig>::call(*ops_, storage_, std::forward<Args>(args)...);
    }

    static constexpr std::size_t InlineSize = 16;

protected:
    template <class Sig>
    static constexpr char signatureTag = 0;
    // Arguments travel as an array of their addresses, so that every signature's call has one type.
    using TInvokeFn = void (*)(std::byte* storage, void* const* args);
    struct TOps {
        const char* signature;
        TInvokeFn invoke;                           // null without a target
        void (*destroy)(std::byte*) noexcept;       // null when there is nothing to release
        void (*copy)(const std::byte*, std::byte*); // null when the bytes may be copied
    };
    template <class Sig>
    struct TInvoke;
    template <class... A>
    struct TInvoke<void(A...)> {
        static void call(const TOps& ops, std::byte* storage, A... a)
        {
            void* const args[sizeof...(A) + 1] = {const_cast<void*>(static_cast<const void*>(std::addressof(a)))...};
            ops.invoke(storage, args);
        }
    };
    // The operations of a target F of signature void(A...), stored inline or behind a pointer.
    template <class F, class... A>
    struct TOpsOf {
        static constexpr bool Inline = sizeof(F) <= InlineSize && alignof(F) <= alignof(void*)
                                       && std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>;
        static F& target(std::byte* s)
        {
            if constexpr (Inline)
                return *std::launder(reinterpret_cast<F*>(s));
            else
                return **reinterpret_cast<F**>(s);
        }
        template <std::size_t... I>
        static void invokeWith(std::byte* s, void* const* args, std::index_sequence<I...>)
        {
            target(s)(static_cast<A>(*static_cast<std::remove_reference_t<A>*>(args[I]))...);
        }
        static void invoke(std::byte* s, void* const* args) { invokeWith(s, args, std::index_sequence_for<A...>{}); }
        static void destroy(std::byte* s) noexcept { delete *reinterpret_cast<F**>(s); }
        static void copy(const std::byte* from, std::byte* to)
        {
            *reinterpret_cast<F**>(to) = new F(**reinterpret_cast<F* const*>(from));
        }
        static constexpr TOps ops{&signatureTag<void(A...)>, &invoke, Inline ? nullptr : &destroy,
                                  Inline ? nullptr : &copy};
    };
    template <class... A>
    struct TNullOps {
        static constexpr TOps ops{&signatureTag<void(A...)>, nullptr, nullptr, nullptr};
    };

    template <class F, class... A>
    void emplace(F&& f)
    {
        using T = std::decay_t<F>;
        if constexpr (TOpsOf<T, A...>::Inline)
            ::new (static_cast<void*>(storage_)) T(std::forward<F>(f));
        else
            *reinterpret_cast<T**>(storage_) = new T(std::forward<F>(f));
        ops_ = &TOpsOf<T, A...>::ops;
    }
    template <class... A>
    void makeNull()
    {
        ops_ = &TNullOps<A...>::ops;
    }

private:
    void reset() noexcept
    {
        if (ops_ && ops_->destroy)
            ops_->destroy(storage_);
        ops_ = nullptr;
    }
    // Inline targets are trivially copyable and heap ones a pointer: moving copies the bytes.
    void moveFrom(TUndoMethod& other) noexcept
    {
        ops_ = std::exchange(other.ops_, nullptr);
        std::memcpy(storage_, other.storage_, InlineSize);
    }
    void copyFrom(const TUndoMethod& other)
    {
        if (other.ops_ && other.ops_->copy)
            other.ops_->copy(other.storage_, storage_);
        else
            std::memcpy(storage_, other.storage_, InlineSize);
        ops_ = other.ops_;
    }

    const TOps* ops_ = nullptr;
    alignas(void*) mutable std::byte storage_[InlineSize];
};

namespace UndosDetail {
template <class T>
inline constexpr bool IsStdFunction = false;
template <class S>
inline constexpr bool IsStdFunction<std::function<S>> = true;
} // namespace UndosDetail

template <class Sig>
class TUndoFunction;

template <class... A>
class TUndoFunction<void(A...)> : public TUndoMethod {
public:
    // Without a target, like an empty std::function: recorded, and failing when played.
    TUndoFunction() noexcept { makeNull<A...>(); }
    TUndoFunction(std::nullptr_t) noexcept { makeNull<A...>(); }
    template <class F>
    requires(!std::is_base_of_v<TUndoMethod, std::decay_t<F>> && std::is_invocable_v<std::decay_t<F>&, A...>)
        TUndoFunction(F&& f)
    {
        using T = std::decay_t<F>;
        // An empty std::function or null pointer keeps the signature and fails when played.
        if constexpr (std::is_pointer_v<T> || UndosDetail::IsStdFunction<T>) {
            if (!static_cast<bool>(f)) {
                makeNull<A...>();
                return;
            }
        }
        emplace<F, A...>(std::forward<F>(f));
    }
    explicit operator bool() const { return HasTarget(); }
    void operator()(A... a) const { Call<void(A...)>(std::forward<A>(a)...); }
};

template <class... A>
TUndoMethod::TUndoMethod(std::function<void(A...)> f) : TUndoMethod(TUndoFunction<void(A...)>(std::move(f)))
{}

// Undo callables by kind family; a family's three forms take the value, an index and the value,
// two indexes and the value. "Ref" forms receive the address of the value inside the item.
template <class V>
using TUndoProc1 = TUndoFunction<void(V)>;
template <class V>
using TUndoProc2 = TUndoFunction<void(int32_t, V)>;
template <class V>
using TUndoProc3 = TUndoFunction<void(int32_t, int32_t, V)>;

// Releases what an item's data refers to when the item is dropped unplayed.
using TUndoFreeMethod = std::function<void(void* data, int32_t size)>;

// The recorded bytes of an item; small values stay inside the item. A text may be kept as a
// shared QString instead of a copy of its UTF-16 bytes, which read the same.
class TUndoData {
public:
    TUndoData() = default;
    TUndoData(const void* bytes, int32_t size);
    explicit TUndoData(const QString& text);
    TUndoData(TUndoData&& other) noexcept;
    TUndoData& operator=(TUndoData&& other) noexcept;
    ~TUndoData() { Clear(); }

    int32_t Size() const { return size_; }
    bool IsEmpty() const { return size_ == 0; }
    std::byte* Bytes();
    const std::byte* Bytes() const;
    // The bytes as UTF-16 text (shared when the data holds a text).
    QString Text() const;
    // Bytes held outside the item.
    int64_t HeapSize() const { return shape_ == Inline ? 0 : size_; }
    void Clear();

    static constexpr int32_t InlineSize = 24;

private:
    enum : uint8_t { Inline, Heap, SharedText };
    QString* text() { return std::launder(reinterpret_cast<QString*>(inline_)); }
    const QString* text() const { return std::launder(reinterpret_cast<const QString*>(inline_)); }
    union {
        alignas(8) std::byte inline_[InlineSize];
        std::byte* heap_;
    };
    int32_t size_ = 0;
    uint8_t shape_ = Inline;
};

// What few items carry: the interface that plays them, its value, and a release of their data.
struct TUndoItemExtra {
    ComPtr<IUnknown> Intf;
    int32_t Value = 0;
    TUndoFreeMethod FreeMethod;
};

// A history of many items costs its first writes to fresh memory, so every byte of the item
// counts: the kind sits in the tail padding of the data, and what few items need is held apart.
struct TUndoItem {
    TUndoMethod UndoMethod;
    [[no_unique_address]] TUndoData Data;
    uint8_t Kind = 0;
    // The data holds a TObject* that dropping the item unplayed deletes (owned objects are
    // recorded by the thousand, so this needs no free method held apart).
    bool OwnsObject = false;
    std::unique_ptr<TUndoItemExtra> Extra;

    IUnknown* Intf() const { return Extra ? Extra->Intf.Get() : nullptr; }
    int32_t Value() const { return Extra ? Extra->Value : 0; }
    TUndoItemExtra& MakeExtra()
    {
        if (!Extra)
            Extra = std::make_unique<TUndoItemExtra>();
        return *Extra;
    }
};

// The items of a block in chunks of growing size that never move: growing copies nothing, an
// item's address stays valid, and a small block holds little memory.
class TUndoItems {
public:
    TUndoItems() = default;
    TUndoItems(const TUndoItems&) = delete;
    TUndoItems& operator=(const TUndoItems&) = delete;
    ~TUndoItems() { resize(0); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    TUndoItem& operator[](size_t i) { return at(i); }
    const TUndoItem& operator[](size_t i) const { return const_cast<TUndoItems*>(this)->at(i); }
    TUndoItem& back() { return at(size_ - 1); }
    // The new item made in place from its fields (nothing held apart yet).
    TUndoItem& emplace_back(uint8_t kind = 0, TUndoData&& data = {}, TUndoMethod&& method = {})
    {
        if (next_ == end_)
            grow();
        TUndoItem* item = new (next_) TUndoItem{std::move(method), std::move(data), kind, false, {}};
        ++next_;
        ++size_;
        return *item;
    }
    // Calls f on each item, oldest first, walking the chunks.
    template <class F>
    void ForEach(F&& f) const
    {
        size_t left = size_;
        for (size_t k = 0; k < chunks_.size() && left > 0; ++k) {
            const size_t n = std::min(left, FirstChunk << k);
            for (const TUndoItem *item = chunks_[k], *end = item + n; item != end; ++item)
                f(*item);
            left -= n;
        }
    }
    // Destroys the newest item; its chunk stays until resize.
    void pop_back()
    {
        at(--size_).~TUndoItem();
        next_ = end_ = nullptr;
    }
    // Destroys the items from n on, newest first (shrinking only), and gives back the chunks past
    // the last item.
    void resize(size_t n);
    size_t capacity() const { return capacity_; }

private:
    static constexpr size_t FirstChunk = 8;
    TUndoItem& at(size_t i)
    {
        const size_t k = static_cast<size_t>(std::bit_width(i / FirstChunk + 1)) - 1;
        return chunks_[k][i - FirstChunk * ((size_t(1) << k) - 1)];
    }
    // Points the cursor at the room for the next item, adding a chunk when all are full.
    void grow();

    // Raw memory: items are constructed as they are added, so unused room is never touched.
    std::vector<TUndoItem*> chunks_;
    size_t size_ = 0;
    size_t capacity_ = 0;
    // Room for the next item and the end of its chunk; both null until grow finds them.
    TUndoItem* next_ = nullptr;
    TUndoItem* end_ = nullptr;
};

// --- Blocks ---

class TUndoBlock : public TObject {
public:
    explicit TUndoBlock(TUndoList* owner) : owner_(owner) {}
    // Drops the items; a failing release of one item does not stop the others.
    ~TUndoBlock() override;
    TUndoBlock(const TUndoBlock&) = delete;
    TUndoBlock& operator=(const TUndoBlock&) = delete;

    virtual QString GetName() const = 0;
    virtual TCaptionRes CaptionRes() const { return nullptr; }

    TUndoList* Owner() const { return owner_; }
    TUndoItems& Items() { return items_; }
    const TUndoItems& Items() const { return items_; }
    int32_t Count() const { return static_cast<int32_t>(items_.size()); }
    // Releases the items from the last down to position count (their free methods run) and
    // cuts the list; the first failure is raised after all were released.
    void Truncate(int32_t count);
    // Bytes the block holds: itself, its caption, its items and what their data own.
    int64_t ComputeSize() const;
    int64_t Size() const { return size_; }

private:
    friend class TUndoList;
    TUndoList* owner_;
    TUndoItems items_;
    int64_t size_ = 0;
    // Whether some item may hold memory or an object to weigh; otherwise sizing skips the items.
    bool weighItems_ = false;
};

class TUndoBlockStr : public TUndoBlock {
public:
    TUndoBlockStr(TUndoList* owner, QString caption) : TUndoBlock(owner), caption_(std::move(caption)) {}
    QString GetName() const override { return caption_; }

private:
    QString caption_;
};

class TUndoBlockRes : public TUndoBlock {
public:
    TUndoBlockRes(TUndoList* owner, TCaptionRes captionRes) : TUndoBlock(owner), captionRes_(captionRes) {}
    QString GetName() const override { return captionRes_ ? *captionRes_ : QString(); }
    TCaptionRes CaptionRes() const override { return captionRes_; }

private:
    TCaptionRes captionRes_;
};

// --- The undo list ---

// Every operation is static and takes the list first: a null list is accepted and does nothing.
class TUndoList : public TObject {
public:
    static constexpr int64_t DefaultBudget = 16 * 1024 * 1024;

    explicit TUndoList(int64_t budget = DefaultBudget);
    ~TUndoList() override;
    TUndoList(const TUndoList&) = delete;
    TUndoList& operator=(const TUndoList&) = delete;

    enum : uint8_t { ModeRecording = 0, ModeUndoing = 1, ModeRedoing = 2 };

    static bool IsRecording(const TUndoList* list) { return list && list->enabled_ && list->lockCount_ == 0; }

    static void StartBlock(TUndoList* list, bool continueBlock, TCaptionRes captionRes, const QString& caption,
                           std::function<void()> endMethod, ComPtr<IUnknown> intf, int32_t value);
    static void Start(TUndoList* list, const QString& caption) { StartBlock(list, false, nullptr, caption, {}, {}, 0); }
    static void Start(TUndoList* list, TCaptionRes captionRes) { StartBlock(list, false, captionRes, {}, {}, {}, 0); }
    static void StartUpdate(TUndoList* list, const QString& caption, std::function<void()> endMethod)
    {
        StartBlock(list, false, nullptr, caption, std::move(endMethod), {}, 0);
    }
    // Mode 0 keeps, 1 rolls back, 2 drops. A roll-back plays every item even when one fails and
    // then raises the first failure.
    static void FinishBlock(TUndoList* list, uint8_t finishMode, ComPtr<IUnknown> intf, int32_t value,
                            std::function<void()> beginMethod);
    static void Finish(TUndoList* list) { FinishBlock(list, 0, {}, 0, {}); }
    static void FinishMode(TUndoList* list, uint8_t mode) { FinishBlock(list, mode, {}, 0, {}); }
    static void FinishUpdate(TUndoList* list, uint8_t mode, std::function<void()> beginMethod)
    {
        FinishBlock(list, mode, {}, 0, std::move(beginMethod));
    }

    // The new item (Kind 0), or null when the list does not record. The pointer is valid until
    // the next item is added.
    static TUndoItem* AddItem(TUndoList* list, const void* buffer, int32_t size, TUndoMethod undoMethod,
                              TUndoFreeMethod freeMethod, const QString& caption, TCaptionRes captionRes,
                              ComPtr<IUnknown> intf, int32_t value);
    // Records an item of the given kind with the value's bytes; the typed recorders below use it.
    static void AddKind(TUndoList* list, uint8_t kind, const void* buffer, int32_t size, TCaptionRes captionRes,
                        TUndoMethod&& undoMethod, TUndoFreeMethod freeMethod = {});

    // With owned, the object is freed when the item is dropped unplayed, or at once when nothing
    // is recorded.
    static void AddObject(TUndoList* list, TObject* obj, bool owned, TCaptionRes captionRes,
                          TUndoProc1<TObject*> undoMethod);
    static void AddIntegerAndObject(TUndoList* list, int32_t index, TObject* obj, bool owned, TCaptionRes captionRes,
                                    TUndoProc2<TObject*> undoMethod);
    static void AddBoolean(TUndoList* list, bool value, TCaptionRes captionRes, TUndoProc1<bool> undoMethod);
    static void AddByte(TUndoList* list, uint8_t value, TCaptionRes captionRes, TUndoProc1<uint8_t> undoMethod);
    static void AddInteger(TUndoList* list, int32_t value, TCaptionRes captionRes, TUndoProc1<int32_t> undoMethod);
    static void AddIntegerPair(TUndoList* list, int32_t index, int32_t value, TCaptionRes captionRes,
                               TUndoProc2<int32_t> undoMethod);
    static void AddIntegerTriple(TUndoList* list, int32_t index1, int32_t index2, int32_t value, TCaptionRes captionRes,
                                 TUndoProc3<int32_t> undoMethod);
    static void AddColor(TUndoList* list, uint32_t value, TCaptionRes captionRes, TUndoProc1<uint32_t> undoMethod);
    static void AddDouble(TUndoList* list, double value, TCaptionRes captionRes, TUndoProc1<double> undoMethod);
    static void AddIndexedDouble(TUndoList* list, int32_t index, double value, TCaptionRes captionRes,
                                 TUndoProc2<double> undoMethod);
    static void AddDoubleAt(TUndoList* list, int32_t index1, int32_t index2, double value, TCaptionRes captionRes,
                            TUndoProc3<double> undoMethod);
    // The text is kept in UTF-16, so every character comes back.
    static void AddString(TUndoList* list, const QString& s, TCaptionRes captionRes,
                          TUndoProc1<const QString&> undoMethod);
    static void AddModelPoint(TUndoList* list, const TModelPoint& p, TCaptionRes captionRes,
                              TUndoProc1<const TModelPoint&> undoMethod);
    static void AddIndexedModelPoint(TUndoList* list, int32_t index, const TModelPoint& p, TCaptionRes captionRes,
                                     TUndoProc2<const TModelPoint&> undoMethod);
    static void AddModelPointAt(TUndoList* list, int32_t index1, int32_t index2, const TModelPoint& p,
                                TCaptionRes captionRes, TUndoProc3<const TModelPoint&> undoMethod);
    static void AddDoubleArray(TUndoList* list, const TDoubleDynArray& values, TCaptionRes captionRes,
                               std::function<void(const TDoubleDynArray&)> undoMethod);
    static void AddModelPointArray(TUndoList* list, const TModelPointDynArray& points, TCaptionRes captionRes,
                                   std::function<void(const TModelPointDynArray&)> undoMethod);
    static void AddIndexedModelPointArray(TUndoList* list, int32_t index, const TModelPointDynArray& points,
                                          TCaptionRes captionRes,
                                          std::function<void(int32_t, const TModelPointDynArray&)> undoMethod);

    // The newest item of the block being recorded, or null (not recording, no block open, none
    // since the innermost open Start). A caller that files many like items in a row may grow its own last item instead of
    // adding one each, when that item is the one it filed: played, it does the same as the items
    // it stands for would in their turn. Valid until the next item is added.
    static TUndoItem* NewestItem(TUndoList* list);

    static void Lock(TUndoList* list);
    static void Unlock(TUndoList* list);
    // Plays one item by its kind; a callable that does not fit the kind raises EUndoException.
    static void PlayItem(TUndoList* list, TUndoItem& item);

    // Undo and redo of the newest block of each history, played newest item first inside a block
    // of the same name that goes to the other history. Nothing when that history is empty;
    // EUndoException while a block is being recorded.
    static void Undo(TUndoList* list);
    static void Redo(TUndoList* list);
    static bool CanUndo(const TUndoList* list) { return list && !list->blocks_.empty(); }
    static bool CanRedo(const TUndoList* list) { return list && !list->redoBlocks_.empty(); }
    // Frees both histories (outside a block).
    static void Clear(TUndoList* list);

    // Drops the oldest blocks while the history exceeds the budget (keeping the newest).
    void DropOldest();

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled) { enabled_ = enabled; }
    int64_t Budget() const { return budget_; }
    void SetBudget(int64_t budget);
    int64_t Used() const { return used_; }
    uint8_t Mode() const { return mode_; }
    int32_t LockCount() const { return lockCount_; }
    int32_t StartCount() const { return startCount_; }
    const TUndoBlock* Current() const { return current_.get(); }
    const std::vector<std::unique_ptr<TUndoBlock>>& Blocks() const { return blocks_; }
    const std::vector<std::unique_ptr<TUndoBlock>>& RedoBlocks() const { return redoBlocks_; }

private:
    static void play(TUndoList* list, bool redo);
    // Files an item of the given kind in the current block, or in a block of its own.
    static void addData(TUndoList* list, uint8_t kind, TUndoData&& data, TCaptionRes captionRes,
                        TUndoMethod&& undoMethod, TUndoFreeMethod&& freeMethod, bool ownsObject = false);

    std::vector<std::unique_ptr<TUndoBlock>> blocks_;
    std::vector<std::unique_ptr<TUndoBlock>> redoBlocks_;
    std::unique_ptr<TUndoBlock> current_;
    std::vector<int32_t> marks_;
    int32_t startCount_ = 0;
    int32_t lockCount_ = 0;
    int64_t budget_;
    int64_t used_ = 0;
    bool enabled_ = true;
    uint8_t mode_ = ModeRecording;
};
