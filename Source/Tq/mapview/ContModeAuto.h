// Modes and automation: the events interface through which a script defines a mode of its own,
// the mode that forwards every hook to such an object, and the automation adapter of any mode.
#pragma once
#include "AutoObjs.h"
#include "ContModes.h"
#include "Variants.h"

// Supplied by a script; Booleans travel as -1/0, texts as wide strings. Method order is fixed.
class IContainerModeEvents : public IUnknown {
public:
    // Identifies this exact method list. Objects built against it call by position, so a changed
    // order or signature would need a new identifier.
    static constexpr TGUID IID{0x60040019, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    virtual HRESULT Activate() = 0;
    virtual HRESULT Deactivate() = 0;
    // Menu is the address of the QMenu as an integer. Handled is read as well as written: it
    // arrives with the caller's current value.
    virtual HRESULT Popup(int32_t X, int32_t Y, int64_t Menu, VARIANT_BOOL* Handled) = 0;
    virtual HRESULT AfterPopup() = 0;
    // All eight pointers are in and out, preloaded with the mode's inherited values, so a script
    // sets only what it wants to change.
    virtual HRESULT Information(QString* Caption, QString* Hint, QString* ButtonCaption, int32_t* ImageIndex,
                                VARIANT_BOOL* Enabled, int32_t* ShortCut, int32_t* Category, int32_t* Order) = 0;
    virtual HRESULT GroupCount(int32_t* Count) = 0;
    // Has no item count; the mode takes that from its inherited GetGroup.
    virtual HRESULT Group(int32_t Index, QString* Name, int32_t* ImageIndex) = 0;
    virtual HRESULT Item(int32_t Group, int32_t Item, QString* Name, int32_t* ImageIndex, VARIANT_BOOL* Enabled,
                         int32_t* ShortCut) = 0;
    virtual HRESULT OwnerDraw(VARIANT_BOOL* Result) = 0;
    // Right and Bottom lie one past the last pixel, so the width is Right - Left: 10 and 40 mean
    // 30 columns.
    virtual HRESULT DrawItem(int32_t Group, int32_t Item, HDC DC, int32_t Left, int32_t Top, int32_t Right,
                             int32_t Bottom) = 0;
    virtual HRESULT UpdateState() = 0;
    // Msg carries a QEvent type, and WParam and LParam arrive as 0. Of the two outputs only
    // Handled has an effect on the mode.
    virtual HRESULT WindowProc(int32_t Msg, int64_t WParam, int64_t LParam, int64_t* Result, VARIANT_BOOL* Handled) = 0;
    virtual HRESULT HandleCreated() = 0;
    // Cursor starts at 0, which remains the answer if the script does not write to it.
    virtual HRESULT Cursor(int32_t X, int32_t Y, int32_t* Cursor) = 0;
    virtual HRESULT MouseDown(int32_t Button, int32_t Shift, int32_t X, int32_t Y, VARIANT_BOOL* Handled) = 0;
    virtual HRESULT MouseUp(int32_t Button, int32_t Shift, int32_t X, int32_t Y, VARIANT_BOOL* Handled) = 0;
    virtual HRESULT MouseMove(int32_t Shift, int32_t X, int32_t Y) = 0;
    virtual HRESULT Wheel(int32_t Shift, int32_t X, int32_t Y, VARIANT_BOOL Down, VARIANT_BOOL* Handled) = 0;
    virtual HRESULT MouseEnter() = 0;
    virtual HRESULT MouseLeave() = 0;
    // Key is in and out: the value left here replaces the key code the caller goes on with.
    virtual HRESULT KeyDown(int32_t* Key, int32_t Shift) = 0;
    virtual HRESULT KeyUp(int32_t* Key, int32_t Shift) = 0;
    // Key holds a single UTF-16 unit, so a character outside the basic plane does not fit in one
    // call.
    virtual HRESULT KeyPress(int32_t* Key) = 0;
    // X and Y arrive holding the proposed position and may be overwritten; PreviousX and PreviousY
    // are plain inputs.
    virtual HRESULT TrackingPosition(double PreviousX, double PreviousY, double* X, double* Y) = 0;
    virtual HRESULT PointTracked(double* X, double* Y, VARIANT_BOOL* Continue) = 0;
    virtual HRESULT ViewChanged() = 0;
    virtual HRESULT BeforeContentDraw() = 0;
    virtual HRESULT AfterContentDraw() = 0;
    // AfterPaint stands before BeforePaint here, although painting calls for the opposite. The
    // place in the list fixes the slot, so the two must not be swapped for tidiness.
    virtual HRESULT AfterPaint() = 0;
    virtual HRESULT BeforePaint() = 0;

protected:
    // Protected and not virtual: code holding the interface cannot delete through it and has to
    // use Release, and no destructor slot is added among the methods.
    ~IContainerModeEvents() = default;
};

// A mode whose behaviour is the script's: every hook is handed to Events when it is set.
class TContainerModeCOM : public TContainerModeOf<TContainerModeCOM, TContainerModeHandler> {
public:
    static constexpr const char* StaticClassName = "TContainerModeCOM";
    using TContainerModeOf::TContainerModeOf;
    // Holds a counted reference to the script's object. Each hook tests it on every call, so it
    // may be null; the mode then falls back to inherited or neutral answers.
    ComPtr<IContainerModeEvents> Events;

    void UpdateState() override;
    int GetCursor(TShiftState Shift, int X, int Y) override;
    void MouseMove(TShiftState Shift, int X, int Y) override;
    void Activate() override;
    void Deactivate() override;
    void GetInfo(TContainerModeInfo& Info) override;
    int GetGroupCount() override;
    void GetGroup(int Index, QString& Name, int& ItemCount, int& ImageIndex) override;
    void GetItem(int Group, int Item, QString& Name, int& ImageIndex, bool& Enabled, int& ShortCut) override;
    bool IsOwnerDraw() override;
    void DrawItem(int Group, int Item, const QRect& Rect, TCanvas& Canvas) override;
    void WndProc(QEvent* Message, bool& Handled) override;
    void HandleCreated() override;
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled) override;
    void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled) override;
    void MouseWheel(TShiftState Shift, const TPoint& MousePos, bool Down, bool& Handled) override;
    void MouseEnter() override;
    void MouseLeave() override;
    void KeyDown(int& Key, TShiftState Shift) override;
    void KeyUp(int& Key, TShiftState Shift) override;
    void KeyPress(QChar& Key) override;
    // Handled is in and out here, whereas WndProc and the mouse button and wheel hooks overwrite
    // it with false at the start.
    void PopupMenu(int X, int Y, QMenu* Menu, bool& Handled) override;
    void AfterPopup() override;
    void TrackingPosition(const TFlatPoint& Previous, TFlatPoint& Pos) override;
    void PointTracked(TFlatPoint& Pos, bool& Continue) override;
    void ViewChanged() override;
    void BeforeContentDraw() override;
    void AfterContentDraw() override;
    void BeforePaint() override;
    void AfterPaint() override;
};

// The adapter's interface (members in this order).
class IContainerModeHandler : public IDispatch {
public:
    // Differs from the IID of IContainerModeEvents in both the first field and the last byte; the
    // two interfaces are unrelated and must not share one.
    static constexpr TGUID IID{0x6004001A, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3B}};
    virtual HRESULT DrawItem(int32_t Group, int32_t Item, HDC DC, int32_t Left, int32_t Top, int32_t Right,
                             int32_t Bottom) = 0;
    virtual HRESULT get_Name(QString* Result) = 0;
    virtual HRESULT get_Handler(int64_t* Result) = 0;
    virtual HRESULT get_Events(IUnknown** Result) = 0;
    virtual HRESULT get_Group(int32_t* Result) = 0;
    virtual HRESULT get_GroupCount(int32_t* Result) = 0;
    virtual HRESULT get_Item(int32_t* Result) = 0;
    // Every argument must point to a valid value on entry, because it is read before the mode is
    // asked and written afterwards.
    virtual HRESULT Information(QString* Caption, QString* Hint, QString* ButtonCaption, int32_t* ImageIndex,
                                VARIANT_BOOL* Enabled, int32_t* ShortCut, int32_t* Category, int32_t* Order) = 0;
    virtual HRESULT CategoryAndOrder(int32_t* Category, int32_t* Order) = 0;
    virtual HRESULT GetItem(int32_t Group, int32_t Item, QString* Name, int32_t* ImageIndex, VARIANT_BOOL* Enabled,
                            int32_t* ShortCut) = 0;
    // ImageIndex comes before ItemCount, the other way round from TContainerModeHandler::GetGroup.
    virtual HRESULT GetGroup(int32_t Index, QString* Name, int32_t* ImageIndex, int32_t* ItemCount) = 0;
    virtual HRESULT get_HasGroups(VARIANT_BOOL* Result) = 0;
    virtual HRESULT get_IsCurrent(VARIANT_BOOL* Result) = 0;
    virtual HRESULT get_OwnerDraw(VARIANT_BOOL* Result) = 0;

protected:
    ~IContainerModeHandler() = default;
};

// The automation face of one mode. It refers to the mode without owning it, so a script may keep
// this object longer than the mode lives; the methods therefore test handler_ before using it.
class TCContainerModeHandler final : public TAutoImpl<TComAutoObject, IContainerModeHandler> {
public:
    static constexpr const char* ClassName = "TCContainerModeHandler";
    explicit TCContainerModeHandler(TContainerModeHandler* Handler) : handler_(Handler) {}
    void Initialize() override;
    // Drops the pointer when the mode goes away. From then on the object answers like one made by
    // class id: an empty name, -1 for indices, 0 for the group count and false for flags.
    void ModelDestroyed() noexcept override { handler_ = nullptr; }
    // May return null, so callers have to check it.
    TContainerModeHandler* Handler() const { return handler_; }

    HRESULT DrawItem(int32_t Group, int32_t Item, HDC DC, int32_t Left, int32_t Top, int32_t Right,
                     int32_t Bottom) override;
    HRESULT get_Name(QString* Result) override;
    HRESULT get_Handler(int64_t* Result) override;
    HRESULT get_Events(IUnknown** Result) override;
    HRESULT get_Group(int32_t* Result) override;
    HRESULT get_GroupCount(int32_t* Result) override;
    HRESULT get_Item(int32_t* Result) override;
    HRESULT Information(QString* Caption, QString* Hint, QString* ButtonCaption, int32_t* ImageIndex,
                        VARIANT_BOOL* Enabled, int32_t* ShortCut, int32_t* Category, int32_t* Order) override;
    HRESULT CategoryAndOrder(int32_t* Category, int32_t* Order) override;
    HRESULT GetItem(int32_t Group, int32_t Item, QString* Name, int32_t* ImageIndex, VARIANT_BOOL* Enabled,
                    int32_t* ShortCut) override;
    HRESULT GetGroup(int32_t Index, QString* Name, int32_t* ImageIndex, int32_t* ItemCount) override;
    HRESULT get_HasGroups(VARIANT_BOOL* Result) override;
    HRESULT get_IsCurrent(VARIANT_BOOL* Result) override;
    HRESULT get_OwnerDraw(VARIANT_BOOL* Result) override;

private:
    // Not owned. It is null for an object made by class id and after ModelDestroyed.
    TContainerModeHandler* handler_;
};

// Registers the adapter's class, interface and dispatch table; it has to run before a script asks
// for the object by name.
void InitializeContModeAuto();
