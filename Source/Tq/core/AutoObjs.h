// The bases of the library's automation twins (TComAutoObject, and TDocObject with a connection
// point for events), the macro host manager and the plug-in registry. No macro engine exists on
// this platform: the manager is created inactive and stays so, which is how it behaves when the
// engine is absent (macros do nothing, the idle hook only waits).
#pragma once
#include "ObjBase.h"
#include "OleAuto.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// The base of every twin: the platform's initialisation is run and its failure ignored, so that a
// twin works through its own interface even when its factory gives no type information.
class TComAutoObject : public TAutoObject {
public:
    void Initialize() override;
};

// A twin with a connection point for its events: when the factory names an event interface, one
// single-client point is created for it, and the sink connected there is the object's event sink.
class TDocObject : public TComAutoObject, public IConnectionPointContainer {
public:
    ~TDocObject() override;
    void Initialize() override;

    HRESULT EnumConnectionPoints(std::vector<ComPtr<IConnectionPoint>>* points) override;
    HRESULT FindConnectionPoint(const TGUID& iid, IConnectionPoint** point) override;

    // The connected sink (answering the event interface), nil when none.
    const ComPtr<IUnknown>& EventSink() const { return eventSink_; }
    TConnectionPoints* ConnectionPoints() const { return connectionPoints_.get(); }

protected:
    void* GetInterfaceEntry(const TGUID& iid) override;

private:
    std::unique_ptr<TConnectionPoints> connectionPoints_;
    ComPtr<IUnknown> eventSink_;
};

// --- Macro host ---

// The host interfaces that a macro engine would call on the manager, in their method order.
// Arguments the engine passes but the host never reads are left out.
class IVbaHostSite : public IUnknown {
public:
    static constexpr TGUID IID{0x8F0D99C7, 0x14DB, 0x48B0, {0x86, 0x74, 0x12, 0x99, 0x66, 0x27, 0x49, 0x6E}};
    virtual HRESULT Notify() = 0;
    virtual HRESULT Idle() = 0;
};
class IVbaHostReferences : public IUnknown {
public:
    static constexpr TGUID IID{0x8F0D9A02, 0x14DB, 0x48B0, {0x86, 0x74, 0x12, 0x99, 0x66, 0x27, 0x49, 0x6E}};
    virtual HRESULT GetReferenceCount(int32_t* count) = 0; // always 1
    virtual HRESULT GetFlags(int16_t* flags) = 0;
    virtual HRESULT GetReferenceName(int32_t index, QString* name) = 0; // 1-based
    virtual HRESULT GetReferenceGuid(int32_t index, QString* guid) = 0; // 1-based, braced
    virtual HRESULT GetHostLibrary(QString* guid, int16_t* major, int16_t* minor, int32_t* locale) = 0;
    virtual HRESULT CanReference(VARIANT_BOOL* result) = 0;
};
class IVbaHostEvents : public IUnknown {
public:
    static constexpr TGUID IID{0x8F0D99C3, 0x14DB, 0x48B0, {0x86, 0x74, 0x12, 0x99, 0x66, 0x27, 0x49, 0x6E}};
    virtual HRESULT ModalBegin() = 0;
    virtual HRESULT ModalEnd() = 0;
    virtual HRESULT IsReady(VARIANT_BOOL* result) = 0;
    virtual HRESULT Request(const QString& text, int32_t value) = 0;
    virtual HRESULT ShowHelp() = 0; // E_FAIL
};
class IVbaHostComponent : public IUnknown {
public:
    static constexpr TGUID IID{0x8F0D99FA, 0x14DB, 0x48B0, {0x86, 0x74, 0x12, 0x99, 0x66, 0x27, 0x49, 0x6E}};
    virtual HRESULT GetState(int32_t* state) = 0;
    virtual HRESULT Translate() = 0; // E_NOTIMPL
};

// One type library offered to macro projects.
struct TVbaReference {
    QString Name;
    TGUID Guid;
};

// The object of the caller that holds a macro project; Project is nil while none is loaded.
struct TMacroProjectHolder {
    ComPtr<IDispatch> Project;
};

// Disables the visible, enabled top-level windows and gives them back; the user interface sets
// these (the core knows no windows). Without them modal begins and ends only keep the stack.
using TTaskWindowList = std::vector<void*>;
struct TTaskWindowHooks {
    std::function<TTaskWindowList()> Disable;
    std::function<void(const TTaskWindowList&)> Enable;
};

class TVbaManager : public TObject,
                    public IVbaHostSite,
                    public IVbaHostReferences,
                    public IVbaHostEvents,
                    public IVbaHostComponent {
public:
    TVbaManager() = default;
    ~TVbaManager() override;

    // Counts nothing: the manager lives as long as the process.
    HRESULT QueryInterface(const TGUID& iid, void** object) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

    HRESULT Notify() override { return S_OK; }
    HRESULT Idle() override { return S_OK; }
    HRESULT GetReferenceCount(int32_t* count) override;
    HRESULT GetFlags(int16_t* flags) override;
    HRESULT GetReferenceName(int32_t index, QString* name) override;
    HRESULT GetReferenceGuid(int32_t index, QString* guid) override;
    HRESULT GetHostLibrary(QString* guid, int16_t* major, int16_t* minor, int32_t* locale) override;
    HRESULT CanReference(VARIANT_BOOL* result) override;
    HRESULT ModalBegin() override;
    HRESULT ModalEnd() override;
    HRESULT IsReady(VARIANT_BOOL* result) override;
    HRESULT Request(const QString& text, int32_t value) override;
    HRESULT ShowHelp() override { return E_FAIL; }
    HRESULT GetState(int32_t* state) override;
    HRESULT Translate() override { return E_NOTIMPL; }

    // Without an engine there is nothing to shut down; the flag is cleared.
    void Close();

    bool Active() const { return active_; }
    std::function<void(TVbaManager* sender, const QString& text, bool& handled, int32_t value)> OnRequest;
    std::vector<TVbaReference> References;
    TGUID HostLibraryId;
    TTaskWindowHooks TaskWindowHooks;
    int32_t ModalDepth() const { return static_cast<int32_t>(modalStack_ ? modalStack_->size() : 0); }

private:
    bool active_ = false;
    std::unique_ptr<std::vector<TTaskWindowList>> modalStack_;
};

// The process's manager; null before the unit's start-up and after its shutdown.
TVbaManager* VbaManager();
bool IsMacroHostReady(const TMacroProjectHolder* holder);
// Runs "Module.Macro" (no module: the project's first item). Does nothing while the host is not
// ready, which on this platform is always.
void RunMacro(const TMacroProjectHolder* holder, const QString& name, int32_t argument);
// The module part (before the first point, empty without one) and the macro part of a name.
std::pair<QString, QString> SplitMacroName(const QString& name);
// The idle hook for the user interface's wait loop: serves an active host, then waits through
// waitMessage.
void MacroHostIdle(const std::function<void()>& waitMessage);

// --- Plug-in registry ---

struct TPluginEntry {
    QString Name;
    bool Available = false;
};

class TPluginManager : public TObject {
public:
    ~TPluginManager() override;
    int32_t Count() const { return static_cast<int32_t>(plugins_.size()); }
    const TPluginEntry& Items(int32_t index) const; // EListError outside 0..Count-1
    void Add(const QString& name, bool available);
    // The first entry whose name equals name when both are upper-cased; null when none.
    const TPluginEntry* Find(const QString& name) const;
    bool IsAvailable(const QString& name) const;

private:
    std::vector<std::unique_ptr<TPluginEntry>> plugins_;
};

// Created on the first call; freed by FinalizeAutoObjs.
TPluginManager& PluginManager();

void InitializeAutoObjs();
void FinalizeAutoObjs();
