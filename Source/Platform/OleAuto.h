// The in-process automation layer of the library's script-side twins: IDispatch with a dispatch
// table per class (members by name, case-insensitive, and by index), automation errors and the
// thread's error information, the automation object base with its class factory, the registry
// of class factories by class name and class id, connection points for event sinks, and the link
// between a twin and its model object that either side may break by dying first.
// Nothing here is registered with the operating system: scripts run in this process.
#pragma once
#include "ComObj.h"
#include "Variants.h"

#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);

using DISPID = int32_t;
constexpr DISPID DISPID_UNKNOWN = -1;

constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
constexpr uint16_t DISPATCH_PROPERTYPUTREF = 8;

namespace OleAutoTexts {
inline const QString SNoFactory = QStringLiteral("Фабрика объектов для класса %1 отсутствует");
inline const QString SOleError = QStringLiteral("Ошибка OLE %1");
inline const QString SNoTypeInfo = QStringLiteral("Фабрика класса %1 не содержит сведений о типе");
} // namespace OleAutoTexts

// A failure result of an automation call.
class EOleSysError : public EOleError {
public:
    EOleSysError(const QString& message, HRESULT errorCode) : EOleError(message), errorCode_(errorCode) {}
    HRESULT ErrorCode() const { return errorCode_; }

private:
    HRESULT errorCode_;
};

// A failure result that came with error information (the callee's message and source).
class EOleException : public EOleSysError {
public:
    EOleException(const QString& message, HRESULT errorCode, QString source, QString helpFile, int32_t helpContext)
        : EOleSysError(message, errorCode), source_(std::move(source)), helpFile_(std::move(helpFile)),
          helpContext_(helpContext)
    {}
    const QString& Source() const { return source_; }
    const QString& HelpFile() const { return helpFile_; }
    int32_t HelpContext() const { return helpContext_; }

private:
    QString source_;
    QString helpFile_;
    int32_t helpContext_;
};

// The error information a failing member leaves for its caller on this thread.
struct TErrorInfo {
    TGUID Guid;
    QString Source;
    QString Description;
    QString HelpFile;
    int32_t HelpContext = 0;
};
void SetErrorInfo(std::optional<TErrorInfo> info);
// Takes the thread's error information and clears it.
std::optional<TErrorInfo> GetErrorInfo();

// Raises for a failure result: EOleException when error information is waiting (its description
// becomes the message), else EOleSysError "Ошибка OLE XXXXXXXX". Success results pass.
void OleCheck(HRESULT result);
[[noreturn]] void OleError(HRESULT result);

// Late-bound access. Arguments are passed in their natural order; a property put takes the
// property's indexes first and the new value last.
class IDispatch : public IUnknown {
public:
    static constexpr TGUID IID{0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

    virtual HRESULT GetIDsOfNames(const QString& name, DISPID* id) = 0;
    virtual HRESULT Invoke(DISPID id, uint16_t flags, std::span<const TVariant> args, TVariant* result) = 0;

protected:
    ~IDispatch() = default;
};

class TAutoObject;

// The members of one automation class: each gets the next dispatch identifier from 1 in the
// order of addition (the order of its dual interface). Names are found regardless of case.
class TDispatchTable {
public:
    // Getters and methods fill result; setters find the new value last in args.
    using TInvoker = std::function<HRESULT(TAutoObject& self, std::span<const TVariant> args, TVariant& result)>;

    DISPID AddMethod(const QString& name, int32_t argCount, TInvoker method);
    // A property; indexCount arguments come before the value. Either side may be empty.
    DISPID AddProperty(const QString& name, int32_t indexCount, TInvoker getter, TInvoker setter = {});

    // DISPID_UNKNOWN when no member has the name.
    DISPID FindName(QStringView name) const;
    int32_t Count() const { return static_cast<int32_t>(members_.size()); }
    QString Name(DISPID id) const;

    // Runs the member on self. A variant that cannot be converted gives DISP_E_TYPEMISMATCH;
    // other exceptions become self's safe-call result.
    HRESULT Invoke(TAutoObject& self, DISPID id, uint16_t flags, std::span<const TVariant> args,
                   TVariant* result) const;

private:
    struct TMember {
        QString Name;
        int32_t ArgCount = 0;
        bool IsMethod = false;
        TInvoker Get;
        TInvoker Put;
    };
    DISPID add(TMember member);

    std::vector<TMember> members_;
    std::unordered_multimap<size_t, DISPID> byName_;
};

// The same table written against the twin's own class.
template <class T>
class TDispatchTableOf : public TDispatchTable {
public:
    template <class F>
    DISPID Method(const QString& name, int32_t argCount, F f)
    {
        return AddMethod(name, argCount, wrap(std::move(f)));
    }
    template <class G>
    DISPID Property(const QString& name, G getter)
    {
        return AddProperty(name, 0, wrap(std::move(getter)));
    }
    template <class G, class S>
    DISPID Property(const QString& name, G getter, S setter, int32_t indexCount = 0)
    {
        return AddProperty(name, indexCount, wrap(std::move(getter)), wrap(std::move(setter)));
    }

private:
    template <class F>
    static TInvoker wrap(F f)
    {
        return [f = std::move(f)](TAutoObject& self, std::span<const TVariant> args, TVariant& result) {
            return f(static_cast<T&>(self), args, result);
        };
    }
};

// What the platform knows of one automation class: its names, identifiers, dispatch table and
// how to make an instance by class id.
struct TAutoObjectFactory {
    QString ClassName;
    TGUID ClassId;
    TGUID InterfaceId;
    TGUID EventIID; // null without events
    TGUID ErrorIID; // the identifier stored with error information
    QString ProgID;
    QString HelpFile;
    // Null for a factory that gives no type information (no dispatch by name).
    std::shared_ptr<const TDispatchTable> DispatchTable;
    // Makes a default instance for CreateComObject; may be empty.
    std::function<ComPtr<IUnknown>()> Creator;
};

// The class identifiers of the library's twins: one family that differs in the first field and
// the last byte.
constexpr TGUID TwinClassId(uint32_t Head, uint8_t Last = 0x3B)
{
    return TGUID{Head, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, Last}};
}

// The process's registry of class factories.
class TComClassManager {
public:
    // Adds or replaces the factory of a class name.
    void Register(TAutoObjectFactory factory);
    void Unregister(const QString& className);
    const TAutoObjectFactory* Find(const QString& className) const;
    const TAutoObjectFactory* FindClassId(const TGUID& classId) const;

private:
    std::vector<std::unique_ptr<TAutoObjectFactory>> factories_;
};
TComClassManager& ComClassManager();

// A new instance of a registered class; EOleSysError CLASS_E_CLASSNOTAVAILABLE otherwise.
ComPtr<IUnknown> CreateComObject(const TGUID& classId);

class TTwinAnchor;

// The base of automation objects: reference count, factory, the conversion of exceptions into
// error results, and the dispatch through the factory's table. Interfaces are added by TAutoImpl.
class TAutoObject {
public:
    TAutoObject(const TAutoObject&) = delete;
    TAutoObject& operator=(const TAutoObject&) = delete;
    virtual ~TAutoObject();

    // Runs once after construction. Raises EOleError when the factory gives no type information.
    virtual void Initialize();

    const TAutoObjectFactory* Factory() const { return factory_; }
    uint32_t RefCount() const { return refCount_; }

    // The error result for the exception now being handled; stores the error information.
    // An EOleSysError with a failure code gives that code, everything else E_UNEXPECTED.
    HRESULT SafeCallException(std::exception_ptr error) noexcept;

    // Called when the model object behind the twin dies first; the twin forgets it.
    virtual void ModelDestroyed() noexcept {}

protected:
    TAutoObject() = default;

    // Interfaces that a base class adds besides those of TAutoImpl; null when none.
    virtual void* GetInterfaceEntry(const TGUID& iid);

    uint32_t doAddRef() { return ++refCount_; }
    uint32_t doRelease();
    HRESULT doGetIDsOfNames(const QString& name, DISPID* id);
    HRESULT doInvoke(DISPID id, uint16_t flags, std::span<const TVariant> args, TVariant* result);

private:
    template <class T, class... Args>
    friend ComPtr<T> CreateAutoObject(Args&&... args);
    friend class TTwinAnchor;
    static const TAutoObjectFactory& requireFactory(const char* className);

    const TAutoObjectFactory* factory_ = nullptr;
    TTwinAnchor* anchor_ = nullptr;
    uint32_t refCount_ = 0;
};

// Runs f and turns an exception into the object's error result.
template <class F>
HRESULT SafeCall(TAutoObject& self, F&& f) noexcept
{
    try {
        f();
        return S_OK;
    } catch (...) {
        return self.SafeCallException(std::current_exception());
    }
}

namespace oleauto_detail {
template <class I>
bool matches(const TGUID& iid)
{
    if (iid == I::IID)
        return true;
    if constexpr (requires { typename I::Inherited; })
        return matches<typename I::Inherited>(iid);
    return false;
}
template <class First, class...>
struct FirstOf {
    using type = First;
};
} // namespace oleauto_detail

// An automation class: Base (TAutoObject or a descendant) with the interfaces it implements.
// The first interface stands for IUnknown and IDispatch. An interface that extends another
// names it as `using Inherited = ...;` so that queries for the base interface succeed.
template <class Base, class... Interfaces>
class TAutoImpl : public Base, public Interfaces... {
    using First = typename oleauto_detail::FirstOf<Interfaces...>::type;

public:
    using Base::Base;

    HRESULT QueryInterface(const TGUID& iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (iid == IUnknown::IID || iid == IDispatch::IID)
            *object = static_cast<IDispatch*>(static_cast<First*>(this));
        else
            (void)((oleauto_detail::matches<Interfaces>(iid) ? (*object = static_cast<Interfaces*>(this), true) : false)
                   || ...);
        if (!*object)
            *object = this->GetInterfaceEntry(iid);
        if (!*object)
            return E_NOINTERFACE;
        this->doAddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return this->doAddRef(); }
    uint32_t Release() override { return this->doRelease(); }
    HRESULT GetIDsOfNames(const QString& name, DISPID* id) override { return this->doGetIDsOfNames(name, id); }
    HRESULT Invoke(DISPID id, uint16_t flags, std::span<const TVariant> args, TVariant* result) override
    {
        return this->doInvoke(id, flags, args, result);
    }
};

// The platform's automation object constructor: the factory registered under T::ClassName must
// exist (EOleError "Фабрика объектов для класса %s отсутствует" otherwise); the object is made,
// linked to it and initialised. An exception of Initialize frees the object again.
template <class T, class... Args>
ComPtr<T> CreateAutoObject(Args&&... args)
{
    const TAutoObjectFactory& factory = TAutoObject::requireFactory(T::ClassName);
    ComPtr<T> object(new T(std::forward<Args>(args)...));
    static_cast<TAutoObject&>(*object).factory_ = &factory;
    static_cast<TAutoObject&>(*object).Initialize();
    return object;
}

// Registers the factory of the twin class Twin, which answers Intf (also the identifier of its
// error information). With Detached, CreateComObject(ClassId) makes Twin(nullptr): a twin with no
// model object, or one that makes its own; without it the class cannot be made by id.
template <class Twin, class Intf, bool Detached = false>
void RegisterTwin(std::shared_ptr<const TDispatchTable> Table, const TGUID& ClassId = TGUID{},
                  const QString& ProgId = QString())
{
    TAutoObjectFactory f;
    f.ClassName = QString::fromLatin1(Twin::ClassName);
    f.ClassId = ClassId;
    f.InterfaceId = Intf::IID;
    f.ErrorIID = Intf::IID;
    f.ProgID = ProgId;
    f.DispatchTable = std::move(Table);
    if constexpr (Detached)
        f.Creator = [] { return ComPtr<IUnknown>(static_cast<Intf*>(CreateAutoObject<Twin>(nullptr).Get())); };
    ComClassManager().Register(std::move(f));
}

// Kept by a model object: its one live twin (not counted). The twin's death clears the anchor;
// the anchor's death (with the model) tells the twin through ModelDestroyed.
class TTwinAnchor {
public:
    TTwinAnchor() = default;
    TTwinAnchor(const TTwinAnchor&) = delete;
    TTwinAnchor& operator=(const TTwinAnchor&) = delete;
    ~TTwinAnchor() { Detach(); }

    TAutoObject* Twin() const { return twin_; }
    template <class T>
    T* TwinAs() const
    {
        return static_cast<T*>(twin_);
    }
    // Links a new twin (detaching a previous one).
    void Attach(TAutoObject& twin);
    // Breaks the link; the twin is told that its model is gone.
    void Detach() noexcept;

private:
    friend class TAutoObject;
    TAutoObject* twin_ = nullptr;
};

// --- Connection points ---

class IConnectionPointContainer;

class IConnectionPoint : public IUnknown {
public:
    static constexpr TGUID IID{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

    virtual HRESULT GetConnectionInterface(TGUID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    // The sink must answer the connection interface; the cookie names the connection.
    virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
    virtual HRESULT Unadvise(uint32_t cookie) = 0;
    virtual HRESULT EnumConnections(std::vector<ComPtr<IUnknown>>* sinks) = 0;

protected:
    ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown {
public:
    static constexpr TGUID IID{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

    virtual HRESULT EnumConnectionPoints(std::vector<ComPtr<IConnectionPoint>>* points) = 0;
    virtual HRESULT FindConnectionPoint(const TGUID& iid, IConnectionPoint** point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

enum class TConnectionKind { ckSingle, ckMulti };

// Told of every connection (connecting true) and disconnection of a sink.
using TConnectEvent = std::function<void(const ComPtr<IUnknown>& sink, bool connecting)>;

class TConnectionPoint : public TInterfacedObject<IConnectionPoint> {
public:
    TConnectionPoint(IConnectionPointContainer* container, const TGUID& iid, TConnectionKind kind,
                     TConnectEvent onConnect);

    HRESULT GetConnectionInterface(TGUID* iid) override;
    // E_UNEXPECTED once the container has died.
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;
    HRESULT EnumConnections(std::vector<ComPtr<IUnknown>>* sinks) override;

    // The connected sinks, copied so that a sink may disconnect while events are sent.
    std::vector<ComPtr<IUnknown>> Sinks() const;
    const TGUID& InterfaceId() const { return iid_; }

private:
    friend class TConnectionPoints;
    struct TConnection {
        uint32_t Cookie;
        ComPtr<IUnknown> Sink;
    };
    IConnectionPointContainer* container_;
    TGUID iid_;
    TConnectionKind kind_;
    TConnectEvent onConnect_;
    std::vector<TConnection> connections_;
    uint32_t nextCookie_ = 1;
};

// The connection points of one object; the object forwards IConnectionPointContainer here.
class TConnectionPoints {
public:
    explicit TConnectionPoints(IConnectionPointContainer& container) : container_(&container) {}
    TConnectionPoints(const TConnectionPoints&) = delete;
    TConnectionPoints& operator=(const TConnectionPoints&) = delete;
    // Points that outlive the object answer E_UNEXPECTED for their container, and their sinks
    // are released.
    ~TConnectionPoints();

    TConnectionPoint& CreateConnectionPoint(const TGUID& iid, TConnectionKind kind, TConnectEvent onConnect = {});
    HRESULT EnumConnectionPoints(std::vector<ComPtr<IConnectionPoint>>* points);
    HRESULT FindConnectionPoint(const TGUID& iid, IConnectionPoint** point);

private:
    IConnectionPointContainer* container_;
    std::vector<ComPtr<TConnectionPoint>> points_;
};
