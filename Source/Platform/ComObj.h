// A small interface layer standing for the COM parts the library relies on: IUnknown with
// intrusive reference counting, result codes, a counted interface pointer, the byte-stream
// interface IStream on which property streams work, and TStreamAdapter that exposes a
// platform stream as an IStream.
#pragma once
#include "Classes.h"
#include "Guid.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009u);
constexpr HRESULT STG_E_READFAULT = static_cast<HRESULT>(0x8003001Eu);
constexpr HRESULT STG_E_WRITEFAULT = static_cast<HRESULT>(0x8003001Du);
constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

// Seek origins of IStream; the same codes as TSeekOrigin.
constexpr int32_t STREAM_SEEK_SET = 0;
constexpr int32_t STREAM_SEEK_CUR = 1;
constexpr int32_t STREAM_SEEK_END = 2;

class IUnknown {
public:
    static constexpr TGUID IID{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

    // On success *object holds a counted reference (AddRef already done).
    virtual HRESULT QueryInterface(const TGUID& iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default; // objects go through Release, never through delete
};

// A counted reference to an interface: AddRef on copy, Release on reset and destruction.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference to p.
    explicit ComPtr(T* p) : p_(p)
    {
        if (p_)
            p_->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    // Only towards a base interface; other interfaces are asked for with As.
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(const ComPtr<U>& other) : ComPtr(static_cast<T*>(other.Get())) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }

    // Adopts a reference that the caller already owns (no AddRef).
    static ComPtr Attach(T* p)
    {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    T* Detach() { return std::exchange(p_, nullptr); }
    void Reset()
    {
        if (T* p = std::exchange(p_, nullptr))
            p->Release();
    }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Asks for another interface; empty when the object lacks it.
    template <class U>
    ComPtr<U> As() const
    {
        void* out = nullptr;
        if (p_ && Succeeded(p_->QueryInterface(U::IID, &out)))
            return ComPtr<U>::Attach(static_cast<U*>(out));
        return {};
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }

private:
    T* p_ = nullptr;
};

// Implements IUnknown for an object exposing the given interfaces (each with a static IID).
// The object is created with a count of 0 and frees itself when its count returns to 0;
// hand it to a ComPtr right after creation (see MakeCom).
template <class... Interfaces>
class TInterfacedObject : public Interfaces... {
public:
    TInterfacedObject() = default;
    TInterfacedObject(const TInterfacedObject&) = delete;
    TInterfacedObject& operator=(const TInterfacedObject&) = delete;
    virtual ~TInterfacedObject() = default;

    HRESULT QueryInterface(const TGUID& iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (iid == IUnknown::IID)
            *object = static_cast<IUnknown*>(static_cast<FirstInterface*>(this));
        else
            (void)((iid == Interfaces::IID ? (*object = static_cast<Interfaces*>(this), true) : false) || ...);
        if (!*object)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() override
    {
        const uint32_t n = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0)
            delete this;
        return n;
    }
    uint32_t RefCount() const { return refCount_.load(std::memory_order_relaxed); }

private:
    template <class First, class...>
    struct FirstOf {
        using type = First;
    };
    using FirstInterface = typename FirstOf<Interfaces...>::type;

    std::atomic<uint32_t> refCount_{0};
};

// Creates a reference-counted object and returns its first counted reference.
template <class T, class... Args>
ComPtr<T> MakeCom(Args&&... args)
{
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}

// The byte stream of compound files and property streams. Counts of Read and Write are 32-bit;
// out parameters may be null.
class IStream : public IUnknown {
public:
    static constexpr TGUID IID{0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

    virtual HRESULT Read(void* buffer, uint32_t count, uint32_t* done) = 0;
    virtual HRESULT Write(const void* buffer, uint32_t count, uint32_t* done) = 0;
    virtual HRESULT Seek(int64_t offset, int32_t origin, uint64_t* newPosition) = 0;
    virtual HRESULT SetSize(uint64_t newSize) = 0;
    virtual HRESULT Stat(uint64_t* size) = 0;

protected:
    ~IStream() = default;
};

enum class TStreamOwnership { soReference, soOwned };

// A platform stream seen as an IStream. Exceptions of the stream become failure codes; a short
// read or write is reported through the count only.
class TStreamAdapter : public TInterfacedObject<IStream> {
public:
    // Borrows the stream: it must outlive the adapter.
    explicit TStreamAdapter(TStream& stream);
    // Owns the stream and frees it with the adapter.
    explicit TStreamAdapter(std::unique_ptr<TStream> stream);
    ~TStreamAdapter() override;

    TStream& Stream() const { return *stream_; }

    HRESULT Read(void* buffer, uint32_t count, uint32_t* done) override;
    HRESULT Write(const void* buffer, uint32_t count, uint32_t* done) override;
    HRESULT Seek(int64_t offset, int32_t origin, uint64_t* newPosition) override;
    HRESULT SetSize(uint64_t newSize) override;
    HRESULT Stat(uint64_t* size) override;

private:
    TStream* stream_;
    std::unique_ptr<TStream> owned_;
};
