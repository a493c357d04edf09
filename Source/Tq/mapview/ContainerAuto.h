// The automation twin of a map view. Scripts and plug-ins reach the view through the dual
// interface IContainerAuto: every member forwards to one property or operation of the view and
// converts automation values on the way. The view makes its twin on first request and keeps it in
// its anchor; whichever dies first clears the other's link, and a twin without its view answers
// every getter with its default and every setter and method with success, doing nothing.
// Native handles (the content bitmap, device contexts, the window, the view itself) leave as
// opaque script handles that the members taking handles (a surface's AttachDC, AttachWindow)
// accept again; they stop naming anything once the twin or the view is gone.
#pragma once
#include "AutoObjs.h"
#include "OleAuto.h"
#include "ScriptHandles.h"

#include <array>

class TCustomContainer;

class IContainerAuto : public IDispatch {
public:
    static constexpr TGUID IID{0x6004001C, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};

protected:
    ~IContainerAuto() = default;
};

class TCCustomContainer final : public TAutoImpl<TComAutoObject, IContainerAuto> {
public:
    static constexpr const char* ClassName = "TCCustomContainer";
    explicit TCCustomContainer(TCustomContainer* View) : view_(View) {}
    ~TCCustomContainer() override;
    void Initialize() override;
    void ModelDestroyed() noexcept override { view_ = nullptr; }

    // The native objects the twin hands out as script handles.
    enum THandleSlot : uint8_t { hsContentBitmap, hsContentDC, hsWindow, hsCanvasDC, hsView, hsCount };

    TCustomContainer* View() const { return view_; }
    // The twin's handle of Slot, issued on first request; it resolves to the view's object at the
    // time of use (null once the view is gone) and is revoked with the twin.
    int64_t Handle(THandleSlot Slot);

private:
    TCustomContainer* view_;
    std::array<int64_t, hsCount> handles_{};
};

// The view behind a twin handed in by a script (its IContainerAuto); null for nil, outside
// objects and twins whose view is gone.
TCustomContainer* ContainerOfAutoObject(IUnknown* Object);

// Registers the twin's factory and answers the compositions' questions about views' twins.
void InitializeContainerAuto();
void FinalizeContainerAuto();
