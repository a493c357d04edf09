// The automation layer: error information, dispatch tables, class factories, automation objects,
// twin anchors and connection points.
#include "OleAuto.h"

#include <algorithm>
#include <new>

namespace {

const QString SOutOfMemory = QStringLiteral("Недостаточно памяти");

thread_local std::optional<TErrorInfo> threadErrorInfo;

// Hash of a name folded to one case, so that look-ups need no folded copy of the name.
size_t foldedHash(QStringView name)
{
    size_t h = 1469598103934665603ull;
    for (QChar c : name) {
        h ^= c.toCaseFolded().unicode();
        h *= 1099511628211ull;
    }
    return h;
}

QString hresultText(HRESULT result)
{
    // The cast to unsigned keeps a failure code, negative as an HRESULT, at eight digits:
    // DISP_E_BADPARAMCOUNT gives "8002000E".
    return QStringLiteral("%1").arg(static_cast<uint32_t>(result), 8, 16, QLatin1Char('0')).toUpper();
}

} // namespace

// Replaces whatever the thread held; nullopt clears it.
void SetErrorInfo(std::optional<TErrorInfo> info) { threadErrorInfo = std::move(info); }

// The exchange matters: merely moving out of the optional would leave it engaged, and the next
// failure would find an emptied record waiting.
std::optional<TErrorInfo> GetErrorInfo() { return std::exchange(threadErrorInfo, std::nullopt); }

void OleError(HRESULT result)
{
    // The information is taken even when its description is empty. It is then dropped, and the
    // error raised below carries only the code.
    if (std::optional<TErrorInfo> info = GetErrorInfo(); info && !info->Description.isEmpty())
        throw EOleException(info->Description, result, info->Source, info->HelpFile, info->HelpContext);
    throw EOleSysError(OleAutoTexts::SOleError.arg(hresultText(result)), result);
}

void OleCheck(HRESULT result)
{
    if (Failed(result))
        OleError(result);
}

// ---------------------------------------------------------------------------------------------
// Dispatch tables

DISPID TDispatchTable::add(TMember member)
{
    // An identifier is the member's index plus one: the first member gets 1 and sits at
    // members_[0]. Members are only appended, so identifiers already given out stay valid.
    const DISPID id = static_cast<DISPID>(members_.size()) + 1;
    // The name must be hashed before the next line moves the member away.
    byName_.emplace(foldedHash(member.Name), id);
    members_.push_back(std::move(member));
    return id;
}

DISPID TDispatchTable::AddMethod(const QString& name, int32_t argCount, TInvoker method)
{
    return add(TMember{name, argCount, true, std::move(method), {}});
}

DISPID TDispatchTable::AddProperty(const QString& name, int32_t indexCount, TInvoker getter, TInvoker setter)
{
    // A property without a setter keeps an empty Put, which Invoke answers with
    // DISP_E_MEMBERNOTFOUND.
    return add(TMember{name, indexCount, false, std::move(getter), std::move(setter)});
}

DISPID TDispatchTable::FindName(QStringView name) const
{
    // The range can hold other names with the same hash as well as repeats of this name, and its
    // order is not that of addition. Hence both the comparison and the search for the lowest
    // identifier.
    const auto [first, last] = byName_.equal_range(foldedHash(name));
    DISPID found = DISPID_UNKNOWN;
    for (auto it = first; it != last; ++it)
        if (name.compare(members_[static_cast<size_t>(it->second - 1)].Name, Qt::CaseInsensitive) == 0)
            // The first member of a name wins, as in the interface's order.
            if (found == DISPID_UNKNOWN || it->second < found)
                found = it->second;
    return found;
}

QString TDispatchTable::Name(DISPID id) const
{
    // This also turns away DISPID_UNKNOWN, so the result of a failed FindName may be passed in
    // directly.
    if (id < 1 || id > Count())
        return {};
    return members_[static_cast<size_t>(id - 1)].Name;
}

// Picks the getter or setter from the flags, checks the argument count, then runs it. Failures up
// to that point leave result untouched and store no error information.
HRESULT TDispatchTable::Invoke(TAutoObject& self, DISPID id, uint16_t flags, std::span<const TVariant> args,
                               TVariant* result) const
{
    if (id < 1 || id > Count())
        return DISP_E_MEMBERNOTFOUND;
    const TMember& m = members_[static_cast<size_t>(id - 1)];
    const TInvoker* invoker = nullptr;
    size_t expected = static_cast<size_t>(m.ArgCount);
    // A method also answers a property read, for callers that cannot tell the two apart; a
    // property put on a method finds no invoker.
    if (m.IsMethod) {
        if (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))
            invoker = &m.Get;
    } else if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        invoker = &m.Put;
        // The new value follows the indexes: a property with one index takes one argument when
        // read and two when written. Put flags are tested first, so they win when combined with a
        // get flag.
        expected += 1;
    } else if (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) {
        invoker = &m.Get;
    }
    // Covers both no suitable accessor and one left empty, since calling an empty std::function
    // would throw.
    if (!invoker || !*invoker)
        return DISP_E_MEMBERNOTFOUND;
    if (args.size() != expected)
        return DISP_E_BADPARAMCOUNT;
    TVariant scratch;
    TVariant& out = result ? *result : scratch;
    // Clears what the caller's variant held, so a member that sets nothing gives an empty result.
    // The arguments must not include that same variant, or it would be emptied before the member
    // reads it.
    out = TVariant();
    try {
        return (*invoker)(self, args, out);
    } catch (const EVariantTypeCastError&) {
        return DISP_E_TYPEMISMATCH;
    } catch (...) {
        return self.SafeCallException(std::current_exception());
    }
}

// ---------------------------------------------------------------------------------------------
// Class factories

void TComClassManager::Register(TAutoObjectFactory factory)
{
    for (auto& f : factories_)
        if (f->ClassName == factory.ClassName) {
            // Objects made by the old factory keep pointing at it: replace its content in place.
            *f = std::move(factory);
            return;
        }
    // Each factory has its own allocation, so its address stays the same when the vector grows;
    // objects hold plain pointers to it.
    factories_.push_back(std::make_unique<TAutoObjectFactory>(std::move(factory)));
}

void TComClassManager::Unregister(const QString& className)
{
    // Kept alive for the objects made by it, but no longer found.
    for (auto& f : factories_)
        if (f->ClassName == className)
            f->ClassName.clear(), f->ClassId = GUID_NULL;
}

const TAutoObjectFactory* TComClassManager::Find(const QString& className) const
{
    // Unregistered factories stay in the list with an empty name, so an empty name must not match.
    if (className.isEmpty())
        return nullptr;
    for (const auto& f : factories_)
        if (f->ClassName == className)
            return f.get();
    return nullptr;
}

const TAutoObjectFactory* TComClassManager::FindClassId(const TGUID& classId) const
{
    // Several factories may have a null identifier: those registered without one and those
    // unregistered.
    if (classId.IsNull())
        return nullptr;
    for (const auto& f : factories_)
        if (f->ClassId == classId)
            return f.get();
    return nullptr;
}

// Units unregister their classes when the unit list finalizes, which may run from a static
// destructor: the manager must outlive every static.
TComClassManager& ComClassManager()
{
    // Made on the first call, so a registration during static initialisation in another unit
    // already finds it.
    static auto* manager = new TComClassManager;
    return *manager;
}

ComPtr<IUnknown> CreateComObject(const TGUID& classId)
{
    const TAutoObjectFactory* f = ComClassManager().FindClassId(classId);
    // A class that is registered but has no Creator gives the same error as an unknown one.
    // OleError does not return, so f is valid below.
    if (!f || !f->Creator)
        OleError(CLASS_E_CLASSNOTAVAILABLE);
    return f->Creator();
}

// ---------------------------------------------------------------------------------------------
// Automation objects

TAutoObject::~TAutoObject()
{
    // The model may outlive its twin; clearing its anchor keeps a later Detach from calling a
    // deleted object. ModelDestroyed is not called in this direction.
    if (anchor_)
        anchor_->twin_ = nullptr;
}

const TAutoObjectFactory& TAutoObject::requireFactory(const char* className)
{
    const QString name = QString::fromLatin1(className);
    const TAutoObjectFactory* f = ComClassManager().Find(name);
    if (!f)
        throw EOleError(OleAutoTexts::SNoFactory.arg(name));
    // The reference may be kept, because the manager never deletes a factory.
    return *f;
}

void TAutoObject::Initialize()
{
    // Needs factory_, which CreateAutoObject sets only after the constructor has finished, so a
    // constructor cannot make this check.
    if (!factory_ || !factory_->DispatchTable)
        throw EOleError(OleAutoTexts::SNoTypeInfo.arg(factory_ ? factory_->ClassName : QString()));
}

void* TAutoObject::GetInterfaceEntry(const TGUID&) { return nullptr; }

uint32_t TAutoObject::doRelease()
{
    // The new count is kept in a local because the member is gone after the delete. The counter is
    // a plain integer, so references must not be changed from several threads at once.
    const uint32_t n = --refCount_;
    if (n == 0)
        delete this;
    return n;
}

HRESULT TAutoObject::doGetIDsOfNames(const QString& name, DISPID* id)
{
    if (!id)
        return E_POINTER;
    *id = DISPID_UNKNOWN;
    if (!factory_ || !factory_->DispatchTable)
        return DISP_E_UNKNOWNNAME;
    *id = factory_->DispatchTable->FindName(name);
    return *id == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
}

HRESULT TAutoObject::doInvoke(DISPID id, uint16_t flags, std::span<const TVariant> args, TVariant* result)
{
    if (!factory_ || !factory_->DispatchTable)
        return DISP_E_MEMBERNOTFOUND;
    // The object must live through the call even when the member drops the last outside reference.
    doAddRef();
    const HRESULT hr = factory_->DispatchTable->Invoke(*this, id, flags, args, result);
    // This may delete the object, so no member may be touched afterwards; hr is a local for that
    // reason.
    doRelease();
    return hr;
}

HRESULT TAutoObject::SafeCallException(std::exception_ptr error) noexcept
{
    TErrorInfo info;
    // The result for everything not given a code of its own below.
    HRESULT result = E_UNEXPECTED;
    try {
        if (factory_) {
            info.Guid = factory_->ErrorIID;
            // Source and help file come from this object's factory, even when the exception is an
            // EOleException that carries its own.
            info.Source = factory_->ProgID;
            info.HelpFile = factory_->HelpFile;
        }
        try {
            // Rethrown only to sort it by type. The std::bad_alloc handler must stay ahead of
            // std::exception, its base, or running out of memory would come back as E_UNEXPECTED.
            std::rethrow_exception(error);
        } catch (const EOleSysError& e) {
            info.Description = e.Message();
            // An exception holding a success code still returns E_UNEXPECTED, so a raised error is
            // never reported as success.
            if (Failed(e.ErrorCode()))
                result = e.ErrorCode();
        } catch (const Exception& e) {
            info.Description = e.Message();
        } catch (const std::bad_alloc&) {
            info.Description = SOutOfMemory;
            result = E_OUTOFMEMORY;
        } catch (const std::exception& e) {
            info.Description = QString::fromUtf8(e.what());
        } catch (...) {
            // A failure of no known kind is reported by its code alone.
        }
        // Stored even when the description is empty: it replaces older information, so OleError
        // cannot pair this failure with an earlier message.
        SetErrorInfo(std::move(info));
    } catch (...) {
        // Not even the error information could be kept; the result still tells the failure.
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Twin anchors

void TTwinAnchor::Attach(TAutoObject& twin)
{
    // The previous twin is told its model is gone, even if it is the one being attached again. A
    // twin taken over from another anchor is not told, since it gets a new model at once.
    Detach();
    if (twin.anchor_)
        twin.anchor_->twin_ = nullptr;
    twin_ = &twin;
    twin.anchor_ = this;
}

void TTwinAnchor::Detach() noexcept
{
    // Both sides of the link are cleared before ModelDestroyed runs, so a nested Detach, or the
    // twin's destructor, finds nothing left to undo.
    if (TAutoObject* twin = std::exchange(twin_, nullptr)) {
        twin->anchor_ = nullptr;
        twin->ModelDestroyed();
    }
}

// ---------------------------------------------------------------------------------------------
// Connection points

TConnectionPoint::TConnectionPoint(IConnectionPointContainer* container, const TGUID& iid, TConnectionKind kind,
                                   TConnectEvent onConnect)
    : container_(container), iid_(iid), kind_(kind), onConnect_(std::move(onConnect))
{}

HRESULT TConnectionPoint::GetConnectionInterface(TGUID* iid)
{
    if (!iid)
        return E_POINTER;
    *iid = iid_;
    return S_OK;
}

HRESULT TConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container)
{
    if (!container)
        return E_POINTER;
    *container = container_;
    if (!container_)
        return E_UNEXPECTED;
    // The point holds its container uncounted, but the caller receives a counted reference and
    // must release it.
    container_->AddRef();
    return S_OK;
}

HRESULT TConnectionPoint::Advise(IUnknown* sink, uint32_t* cookie)
{
    if (!cookie)
        return E_POINTER;
    *cookie = 0;
    if (!sink || !container_)
        return CONNECT_E_CANNOTCONNECT;
    void* intf = nullptr;
    if (Failed(sink->QueryInterface(iid_, &intf)) || !intf)
        return CONNECT_E_CANNOTCONNECT;
    // The stored pointer is the one the sink returned for iid_, read as IUnknown, so that
    // interface must begin with IUnknown.
    ComPtr<IUnknown> held = ComPtr<IUnknown>::Attach(static_cast<IUnknown*>(intf));
    // A single-sink point refuses a second sink until the first is disconnected; it does not
    // replace it.
    if (kind_ == TConnectionKind::ckSingle && !connections_.empty())
        return CONNECT_E_ADVISELIMIT;
    const uint32_t c = nextCookie_++;
    // Added before the callback, so the container already sees the sink in Sinks(). A callback
    // that throws must leave this connection last, as the handler removes the last one.
    connections_.push_back(TConnection{c, held});
    try {
        if (onConnect_)
            onConnect_(held, true);
    } catch (...) {
        // A sink the container refuses is not connected.
        connections_.pop_back();
        return CONNECT_E_CANNOTCONNECT;
    }
    *cookie = c;
    return S_OK;
}

HRESULT TConnectionPoint::Unadvise(uint32_t cookie)
{
    const auto it = std::find_if(connections_.begin(), connections_.end(),
                                 [cookie](const TConnection& c) { return c.Cookie == cookie; });
    if (it == connections_.end())
        return CONNECT_E_NOCONNECTION;
    // The copy keeps the sink alive for the callback after erase has invalidated the iterator.
    const ComPtr<IUnknown> sink = it->Sink;
    connections_.erase(it);
    try {
        // The callback runs when the connection is already out of the list, and is skipped once
        // the container has died.
        if (onConnect_ && container_)
            onConnect_(sink, false);
    } catch (...) {
        // The sink is gone either way; the container's failure is only reported.
        return E_UNEXPECTED;
    }
    return S_OK;
}

HRESULT TConnectionPoint::EnumConnections(std::vector<ComPtr<IUnknown>>* sinks)
{
    if (!sinks)
        return E_POINTER;
    *sinks = Sinks();
    return S_OK;
}

std::vector<ComPtr<IUnknown>> TConnectionPoint::Sinks() const
{
    std::vector<ComPtr<IUnknown>> out;
    out.reserve(connections_.size());
    for (const TConnection& c : connections_)
        out.push_back(c.Sink);
    return out;
}

TConnectionPoints::~TConnectionPoints()
{
    for (auto& p : points_) {
        // Cut off first, because a released sink may call back into the point while its container
        // is being destroyed.
        p->container_ = nullptr;
        p->onConnect_ = {};
        // Releasing a sink may run its code; the point itself is no longer reachable from here.
        auto connections = std::move(p->connections_);
        // A moved-from vector has no promised content, so it is emptied explicitly. A sink that
        // calls Unadvise while being released below then gets CONNECT_E_NOCONNECTION.
        p->connections_.clear();
        connections.clear();
    }
}

TConnectionPoint& TConnectionPoints::CreateConnectionPoint(const TGUID& iid, TConnectionKind kind,
                                                           TConnectEvent onConnect)
{
    points_.push_back(MakeCom<TConnectionPoint>(container_, iid, kind, std::move(onConnect)));
    // The reference stays valid as more points are added, since the vector moves only the
    // pointers.
    return *points_.back();
}

HRESULT TConnectionPoints::EnumConnectionPoints(std::vector<ComPtr<IConnectionPoint>>* points)
{
    if (!points)
        return E_POINTER;
    points->clear();
    for (const auto& p : points_)
        points->push_back(ComPtr<IConnectionPoint>(p.Get()));
    return S_OK;
}

HRESULT TConnectionPoints::FindConnectionPoint(const TGUID& iid, IConnectionPoint** point)
{
    if (!point)
        return E_POINTER;
    *point = nullptr;
    // If two points share an interface, the one created first is found.
    for (const auto& p : points_)
        if (p->InterfaceId() == iid) {
            *point = p.Get();
            p->AddRef();
            return S_OK;
        }
    return CONNECT_E_NOCONNECTION;
}
