// Automation bases, the inactive macro host manager and the plug-in registry.
//
// The engine's hosts set the floating-point control word to 0x1332 after each engine call, which
// unmasks division by zero and overflow; on this platform that would turn ordinary arithmetic
// into SIGFPE, so the control word is left as the process has it.
#include "AutoObjs.h"

#include <QLocale>

namespace {

// The %1 takes the rejected index, which TPluginManager::Items fills in before throwing.
const QString SListIndexError = QStringLiteral("Индекс списка слишком велик (%1)");

// The function-local static is built on first use, so no start-up order between source files
// matters. It is handed out by reference because InitializeAutoObjs fills the slot and
// FinalizeAutoObjs empties it.
std::unique_ptr<TVbaManager>& vbaManagerSlot()
{
    static std::unique_ptr<TVbaManager> manager;
    return manager;
}

std::unique_ptr<TPluginManager>& pluginManagerSlot()
{
    static std::unique_ptr<TPluginManager> manager;
    return manager;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Automation bases

void TComAutoObject::Initialize()
{
    try {
        TAutoObject::Initialize();
    } catch (...) {
        // A factory without type information still gives a usable twin.
    }
}

// The points go first because their callback captures this and writes eventSink_. Default member
// destruction runs in reverse order of declaration and would destroy the sink before them.
TDocObject::~TDocObject()
{
    connectionPoints_.reset();
    eventSink_.Reset();
}

void TDocObject::Initialize()
{
    TComAutoObject::Initialize();
    // The container is created even when the factory names no event interface, so the two lookup
    // methods below then answer from an empty container instead of with E_UNEXPECTED.
    connectionPoints_ = std::make_unique<TConnectionPoints>(static_cast<IConnectionPointContainer&>(*this));
    if (Factory() && !Factory()->EventIID.IsNull())
        connectionPoints_->CreateConnectionPoint(Factory()->EventIID, TConnectionKind::ckSingle,
                                                 [this](const ComPtr<IUnknown>& sink, bool connecting) {
                                                     if (connecting)
                                                         eventSink_ = sink;
                                                     else if (eventSink_ == sink)
                                                         eventSink_.Reset();
                                                 });
}

HRESULT TDocObject::EnumConnectionPoints(std::vector<ComPtr<IConnectionPoint>>* points)
{
    // Until Initialize has run there is no container, and the call gives E_UNEXPECTED.
    return connectionPoints_ ? connectionPoints_->EnumConnectionPoints(points) : E_UNEXPECTED;
}

HRESULT TDocObject::FindConnectionPoint(const TGUID& iid, IConnectionPoint** point)
{
    return connectionPoints_ ? connectionPoints_->FindConnectionPoint(iid, point) : E_UNEXPECTED;
}

void* TDocObject::GetInterfaceEntry(const TGUID& iid)
{
    // The cast is needed because the container is a second base with its own address inside the
    // object. A plain this turned into void* would point at the wrong method table.
    if (iid == IConnectionPointContainer::IID)
        return static_cast<IConnectionPointContainer*>(this);
    return TComAutoObject::GetInterfaceEntry(iid);
}

// ---------------------------------------------------------------------------------------------
// Macro host

TVbaManager::~TVbaManager() { Close(); }

HRESULT TVbaManager::QueryInterface(const TGUID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // Four bases derive from IUnknown, so a direct cast to it would be ambiguous. IUnknown is
    // therefore answered through IVbaHostSite every time, which keeps the object's identity
    // pointer the same for each query.
    if (iid == IUnknown::IID || iid == IVbaHostSite::IID)
        *object = static_cast<IVbaHostSite*>(this);
    else if (iid == IVbaHostReferences::IID)
        *object = static_cast<IVbaHostReferences*>(this);
    else if (iid == IVbaHostEvents::IID)
        *object = static_cast<IVbaHostEvents*>(this);
    else if (iid == IVbaHostComponent::IID)
        *object = static_cast<IVbaHostComponent*>(this);
    return *object ? S_OK : E_NOINTERFACE;
}

HRESULT TVbaManager::GetReferenceCount(int32_t* count)
{
    if (!count)
        return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT TVbaManager::GetFlags(int16_t* flags)
{
    if (!flags)
        return E_POINTER;
    *flags = 0;
    return S_OK;
}

HRESULT TVbaManager::GetReferenceName(int32_t index, QString* name)
{
    // Indices start at 1: with two references, 1 and 2 read elements 0 and 1, while 0 and 3 give
    // E_UNEXPECTED and leave the output untouched.
    if (!name || index < 1 || index > static_cast<int32_t>(References.size()))
        return E_UNEXPECTED;
    *name = References[static_cast<size_t>(index - 1)].Name;
    return S_OK;
}

HRESULT TVbaManager::GetReferenceGuid(int32_t index, QString* guid)
{
    if (!guid || index < 1 || index > static_cast<int32_t>(References.size()))
        return E_UNEXPECTED;
    *guid = GUIDToString(References[static_cast<size_t>(index - 1)].Guid);
    return S_OK;
}

HRESULT TVbaManager::GetHostLibrary(QString* guid, int16_t* major, int16_t* minor, int32_t* locale)
{
    // All four pointers are tested before the first write, so a failed call changes none of them.
    if (!guid || !major || !minor || !locale)
        return E_UNEXPECTED;
    *guid = GUIDToString(HostLibraryId);
    *major = 6;
    *minor = 0;
    *locale = static_cast<int32_t>(QLocale().language());
    return S_OK;
}

HRESULT TVbaManager::CanReference(VARIANT_BOOL* result)
{
    if (!result)
        return E_POINTER;
    *result = VARIANT_TRUE;
    return S_OK;
}

HRESULT TVbaManager::ModalBegin()
{
    try {
        if (!modalStack_)
            modalStack_ = std::make_unique<std::vector<TTaskWindowList>>();
        // Without a Disable hook an empty list is still pushed, so that each begin has an entry
        // for its ModalEnd to take.
        modalStack_->push_back(TaskWindowHooks.Disable ? TaskWindowHooks.Disable() : TTaskWindowList{});
        return S_OK;
    } catch (...) {
        // A script host is answered with a result code, never an exception.
        return E_UNEXPECTED;
    }
}

HRESULT TVbaManager::ModalEnd()
{
    try {
        // No stack means no modal state is open, and a surplus end succeeds without doing
        // anything.
        if (!modalStack_)
            return S_OK;
        // Lists come back last in, first out: after begins that stored A and then B, the first end
        // enables B and leaves depth 1, the second enables A and frees the stack. The entry is
        // removed before the hook runs, so an Enable that throws does not leave it behind.
        const TTaskWindowList windows = std::move(modalStack_->back());
        modalStack_->pop_back();
        if (modalStack_->empty())
            modalStack_.reset();
        if (TaskWindowHooks.Enable)
            TaskWindowHooks.Enable(windows);
        return S_OK;
    } catch (...) {
        // A script host is answered with a result code, never an exception.
        return E_UNEXPECTED;
    }
}

HRESULT TVbaManager::IsReady(VARIANT_BOOL* result)
{
    // The answer does not depend on active_; IsMacroHostReady is the test that does.
    if (!result)
        return E_POINTER;
    *result = VARIANT_TRUE;
    return S_OK;
}

HRESULT TVbaManager::Request(const QString& text, int32_t value)
{
    try {
        // The handler reports through this reference. With no handler, or one that leaves it
        // false, the caller gets E_FAIL.
        bool handled = false;
        if (OnRequest)
            OnRequest(this, text, handled, value);
        return handled ? S_OK : E_FAIL;
    } catch (...) {
        // A script host is answered with a result code, never an exception.
        return E_UNEXPECTED;
    }
}

HRESULT TVbaManager::GetState(int32_t* state)
{
    if (!state)
        return E_POINTER;
    *state = 0;
    return S_OK;
}

// Repeated calls are harmless, which matters because FinalizeAutoObjs calls this and the
// destructor then does so again.
void TVbaManager::Close() { active_ = false; }

TVbaManager* VbaManager() { return vbaManagerSlot().get(); }

bool IsMacroHostReady(const TMacroProjectHolder* holder)
{
    const TVbaManager* manager = VbaManager();
    // The manager is tested first since it is null before InitializeAutoObjs and after
    // FinalizeAutoObjs. A null holder or one without a project also gives false.
    return manager && manager->Active() && holder && holder->Project;
}

std::pair<QString, QString> SplitMacroName(const QString& name)
{
    // Only the first point splits: "A.B.C" gives "A" and "B.C". ".Run" and "Run" both give an
    // empty module and "Run".
    const qsizetype point = name.indexOf(u'.');
    if (point < 0)
        return {QString(), name};
    return {name.left(point), name.mid(point + 1)};
}

void RunMacro(const TMacroProjectHolder* holder, const QString& name, int32_t argument)
{
    (void)name;
    (void)argument;
    // The host never becomes ready without an engine; a ready host would run the macro found
    // through SplitMacroName in the project's module.
    if (!IsMacroHostReady(holder))
        return;
}

void MacroHostIdle(const std::function<void()>& waitMessage)
{
    // Calling an empty std::function would throw, so without a callback the hook returns at once.
    if (waitMessage)
        waitMessage();
}

// ---------------------------------------------------------------------------------------------
// Plug-in registry

TPluginManager::~TPluginManager() = default;

const TPluginEntry& TPluginManager::Items(int32_t index) const
{
    if (index < 0 || index >= Count())
        throw EListError(SListIndexError.arg(index));
    return *plugins_[static_cast<size_t>(index)];
}

void TPluginManager::Add(const QString& name, bool available)
{
    // Each entry has its own allocation, so references from Items and pointers from Find stay
    // valid when the vector grows. Duplicate names are accepted, but Find stops at the first:
    // after adding "X" as unavailable and "x" as available, IsAvailable("x") is false.
    plugins_.push_back(std::make_unique<TPluginEntry>(TPluginEntry{name, available}));
}

const TPluginEntry* TPluginManager::Find(const QString& name) const
{
    const QString key = name.toUpper();
    for (const auto& p : plugins_)
        if (p->Name.toUpper() == key)
            return p.get();
    return nullptr;
}

bool TPluginManager::IsAvailable(const QString& name) const
{
    // An empty name counts as available without a lookup, whereas an unregistered name does not.
    if (name.isEmpty())
        return true;
    const TPluginEntry* entry = Find(name);
    return entry && entry->Available;
}

TPluginManager& PluginManager()
{
    // A call after FinalizeAutoObjs creates a new, empty registry.
    auto& slot = pluginManagerSlot();
    if (!slot)
        slot = std::make_unique<TPluginManager>();
    return *slot;
}

void InitializeAutoObjs()
{
    // A second call keeps the existing manager along with its references and hooks.
    if (!vbaManagerSlot())
        vbaManagerSlot() = std::make_unique<TVbaManager>();
}

// Interface pointers obtained from the manager do not keep it alive, because its AddRef and
// Release count nothing; they must no longer be used once this runs. The same holds for entries
// taken from the plug-in registry.
void FinalizeAutoObjs()
{
    if (auto& manager = vbaManagerSlot()) {
        manager->Close();
        manager.reset();
    }
    pluginManagerSlot().reset();
}
