/*
 * Carries calls between container modes and automation objects in both directions.
 * TContainerModeCOM turns the hooks of a mode into calls on its Events object, converting
 * Booleans, integers and rectangles on the way and passing each HRESULT to OleCheck; with no
 * Events the hook keeps its default. TCContainerModeHandler goes the other way: it wraps an
 * existing mode and answers through SafeCall, using fixed defaults or leaving the arguments alone
 * when it has no handler. GetAutoObject finds or creates that wrapper, and Initialize ties it to
 * the mode. InitializeContModeAuto has to run before the wrapper can be found by its registered
 * name.
 */
#include "ContModeAuto.h"

#include "Canvas.h"

#include <QEvent>
#include <QMenu>

// ---------------------------------------------------------------------------------------------
// TContainerModeCOM

namespace {
// Tests against VARIANT_FALSE rather than for -1, so a script that answers 1 also counts as true.
bool Flag(VARIANT_BOOL V) { return V != VARIANT_FALSE; }
} // namespace

void TContainerModeCOM::UpdateState()
{
    if (Events)
        OleCheck(Events->UpdateState());
}

// The shift state is dropped because the event has no parameter for it. The result is 0 when
// Events is not set or the script leaves the value alone.
int TContainerModeCOM::GetCursor(TShiftState, int X, int Y)
{
    int32_t cursor = 0;
    if (Events)
        OleCheck(Events->Cursor(X, Y, &cursor));
    return cursor;
}

void TContainerModeCOM::MouseMove(TShiftState Shift, int X, int Y)
{
    if (Events)
        OleCheck(Events->MouseMove(Shift, X, Y));
}

void TContainerModeCOM::Activate()
{
    if (Events)
        OleCheck(Events->Activate());
}

void TContainerModeCOM::Deactivate()
{
    if (Events)
        OleCheck(Events->Deactivate());
}

void TContainerModeCOM::GetInfo(TContainerModeInfo& Info)
{
    // The inherited values come first: they stand as the answer without Events, and otherwise are
    // the starting values the script may keep or replace.
    TContainerModeHandler::GetInfo(Info);
    if (!Events)
        return;
    // The event takes int32_t and VARIANT_BOOL pointers, so these fields travel in local copies
    // and are stored back after OleCheck. The three texts are passed by address, and the script
    // writes straight into Info.
    int32_t image = Info.ImageIndex, shortCut = Info.ShortCut, category = Info.Category, order = Info.Order;
    VARIANT_BOOL enabled = ToVariantBool(Info.Enabled);
    OleCheck(Events->Information(&Info.Caption, &Info.Hint, &Info.ButtonCaption, &image, &enabled, &shortCut, &category,
                                 &order));
    Info.ImageIndex = image;
    Info.Enabled = Flag(enabled);
    Info.ShortCut = shortCut;
    Info.Category = category;
    Info.Order = order;
}

// A mode without Events reports no groups; the inherited count is not consulted.
int TContainerModeCOM::GetGroupCount()
{
    int32_t count = 0;
    if (Events)
        OleCheck(Events->GroupCount(&count));
    return count;
}

void TContainerModeCOM::GetGroup(int Index, QString& Name, int& ItemCount, int& ImageIndex)
{
    // ItemCount is settled here, by the inherited method alone, since the Group event carries only
    // a name and an image index.
    TContainerModeHandler::GetGroup(Index, Name, ItemCount, ImageIndex);
    if (!Events)
        return;
    int32_t image = ImageIndex;
    OleCheck(Events->Group(Index, &Name, &image));
    ImageIndex = image;
}

void TContainerModeCOM::GetItem(int Group, int Item, QString& Name, int& ImageIndex, bool& Enabled, int& ShortCut)
{
    // Same pattern as GetInfo: inherited values first, then the script edits them, with Name
    // changed in place and the rest through copies.
    TContainerModeHandler::GetItem(Group, Item, Name, ImageIndex, Enabled, ShortCut);
    if (!Events)
        return;
    int32_t image = ImageIndex, shortCut = ShortCut;
    VARIANT_BOOL enabled = ToVariantBool(Enabled);
    OleCheck(Events->Item(Group, Item, &Name, &image, &enabled, &shortCut));
    ImageIndex = image;
    Enabled = Flag(enabled);
    ShortCut = shortCut;
}

bool TContainerModeCOM::IsOwnerDraw()
{
    VARIANT_BOOL result = VARIANT_FALSE;
    if (Events)
        OleCheck(Events->OwnerDraw(&result));
    return Flag(result);
}

// QRect's right() and bottom() are the last pixels inside, while the event expects edges just
// outside, hence the + 1. A 30 by 40 rectangle at (10, 20) has right() 39 and bottom() 59 and is
// sent as 10, 20, 40, 60. The address of the canvas travels as the HDC argument.
void TContainerModeCOM::DrawItem(int Group, int Item, const QRect& Rect, TCanvas& Canvas)
{
    if (Events)
        OleCheck(Events->DrawItem(Group, Item, &Canvas, Rect.left(), Rect.top(), Rect.right() + 1, Rect.bottom() + 1));
}

void TContainerModeCOM::WndProc(QEvent* Message, bool& Handled)
{
    // Cleared before the early return, so without Events or a message the caller sees the event as
    // not handled.
    Handled = false;
    if (!Events || !Message)
        return;
    int64_t result = 0;
    VARIANT_BOOL handled = VARIANT_FALSE;
    // The script receives the numeric QEvent type, not a window message number. Both message
    // parameters are 0, and the result it writes is not passed on; only the handled flag is.
    OleCheck(Events->WindowProc(static_cast<int32_t>(Message->type()), 0, 0, &result, &handled));
    Handled = Flag(handled);
}

void TContainerModeCOM::HandleCreated()
{
    if (Events)
        OleCheck(Events->HandleCreated());
}

void TContainerModeCOM::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled)
{
    Handled = false;
    if (!Events)
        return;
    VARIANT_BOOL handled = VARIANT_FALSE;
    // Only the low seven bits of Button reach the script, so a value of 0x81 would arrive as 1.
    // MouseUp masks the same way, which keeps a press and its release matching.
    OleCheck(Events->MouseDown(Button & 0x7F, Shift, X, Y, &handled));
    Handled = Flag(handled);
}

void TContainerModeCOM::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled)
{
    Handled = false;
    if (!Events)
        return;
    VARIANT_BOOL handled = VARIANT_FALSE;
    OleCheck(Events->MouseUp(Button & 0x7F, Shift, X, Y, &handled));
    Handled = Flag(handled);
}

// Handled is purely an output, as in MouseDown and MouseUp: whatever the caller had in it is
// replaced by false before the script is asked.
void TContainerModeCOM::MouseWheel(TShiftState Shift, const TPoint& MousePos, bool Down, bool& Handled)
{
    Handled = false;
    if (!Events)
        return;
    VARIANT_BOOL handled = VARIANT_FALSE;
    OleCheck(Events->Wheel(Shift, MousePos.X, MousePos.Y, ToVariantBool(Down), &handled));
    Handled = Flag(handled);
}

void TContainerModeCOM::MouseEnter()
{
    if (Events)
        OleCheck(Events->MouseEnter());
}

void TContainerModeCOM::MouseLeave()
{
    if (Events)
        OleCheck(Events->MouseLeave());
}

void TContainerModeCOM::KeyDown(int& Key, TShiftState Shift)
{
    if (!Events)
        return;
    // The key goes by address, so the script can replace it and the caller then continues with the
    // new code. KeyUp works alike.
    int32_t key = Key;
    OleCheck(Events->KeyDown(&key, Shift));
    Key = key;
}

void TContainerModeCOM::KeyUp(int& Key, TShiftState Shift)
{
    if (!Events)
        return;
    int32_t key = Key;
    OleCheck(Events->KeyUp(&key, Shift));
    Key = key;
}

void TContainerModeCOM::KeyPress(QChar& Key)
{
    if (!Events)
        return;
    int32_t key = Key.unicode();
    OleCheck(Events->KeyPress(&key));
    // The cast keeps the low 16 bits, one UTF-16 unit: an answer of 0x10041 becomes 0x0041.
    Key = QChar(static_cast<char16_t>(key));
}

void TContainerModeCOM::PopupMenu(int X, int Y, QMenu* Menu, bool& Handled)
{
    if (!Events)
        return;
    // Unlike the mouse hooks, this one does not clear Handled. The caller's value is the script's
    // starting value, and it stays as it was without Events.
    VARIANT_BOOL handled = ToVariantBool(Handled);
    OleCheck(Events->Popup(X, Y, reinterpret_cast<intptr_t>(Menu), &handled));
    Handled = Flag(handled);
}

void TContainerModeCOM::AfterPopup()
{
    if (Events)
        OleCheck(Events->AfterPopup());
}

// Previous is passed by value and is for reading only; Pos is passed by address, so the script can
// move the tracked point, for example to snap it.
void TContainerModeCOM::TrackingPosition(const TFlatPoint& Previous, TFlatPoint& Pos)
{
    if (Events)
        OleCheck(Events->TrackingPosition(Previous.X, Previous.Y, &Pos.X, &Pos.Y));
}

void TContainerModeCOM::PointTracked(TFlatPoint& Pos, bool& Continue)
{
    if (!Events)
        return;
    // Continue enters with the caller's choice, so a script that ignores it does not alter whether
    // tracking goes on.
    VARIANT_BOOL cont = ToVariantBool(Continue);
    OleCheck(Events->PointTracked(&Pos.X, &Pos.Y, &cont));
    Continue = Flag(cont);
}

void TContainerModeCOM::ViewChanged()
{
    if (Events)
        OleCheck(Events->ViewChanged());
}

void TContainerModeCOM::BeforeContentDraw()
{
    if (Events)
        OleCheck(Events->BeforeContentDraw());
}

void TContainerModeCOM::AfterContentDraw()
{
    if (Events)
        OleCheck(Events->AfterContentDraw());
}

void TContainerModeCOM::BeforePaint()
{
    if (Events)
        OleCheck(Events->BeforePaint());
}

void TContainerModeCOM::AfterPaint()
{
    if (Events)
        OleCheck(Events->AfterPaint());
}

// ---------------------------------------------------------------------------------------------
// TContainerModeHandler's adapter

ComPtr<IDispatch> TContainerModeHandler::GetAutoObject()
{
    // A wrapper already attached to this mode is reused, so repeated requests give the same
    // object. The cast to IContainerModeHandler selects which IDispatch base is handed out.
    if (auto* twin = AutoObject.TwinAs<TCContainerModeHandler>())
        return ComPtr<IDispatch>(static_cast<IContainerModeHandler*>(twin));
    const ComPtr<TCContainerModeHandler> twin = CreateAutoObject<TCContainerModeHandler>(this);
    return ComPtr<IDispatch>(static_cast<IContainerModeHandler*>(twin.Get()));
}

void TCContainerModeHandler::Initialize()
{
    TComAutoObject::Initialize();
    // Attaching to AutoObject is what lets GetAutoObject find this wrapper later. An object made
    // by class id has no handler, so there is nothing to attach to.
    if (handler_)
        handler_->AutoObject.Attach(*this);
}

HRESULT TCContainerModeHandler::DrawItem(int32_t Group, int32_t Item, HDC DC, int32_t Left, int32_t Top, int32_t Right,
                                         int32_t Bottom)
{
    return SafeCall(*this, [&] {
        // Reverses the edge conversion of TContainerModeCOM::DrawItem: 10, 20, 40, 60 becomes a
        // QRect from (10, 20) to (39, 59), again 30 by 40. Without a handler or a DC nothing is
        // drawn.
        if (handler_ && DC)
            handler_->DrawItem(Group, Item, QRect(QPoint(Left, Top), QPoint(Right - 1, Bottom - 1)), *DC);
    });
}

HRESULT TCContainerModeHandler::get_Name(QString* Result)
{
    return SafeCall(*this, [&] { *Result = handler_ ? handler_->GetName() : QString(); });
}

// Gives the mode's address as an integer, 0 without a handler. It has meaning only inside this
// process and while the mode exists.
HRESULT TCContainerModeHandler::get_Handler(int64_t* Result)
{
    return SafeCall(*this, [&] { *Result = reinterpret_cast<intptr_t>(handler_); });
}

HRESULT TCContainerModeHandler::get_Events(IUnknown** Result)
{
    return SafeCall(*this, [&] {
        *Result = nullptr;
        // The cast yields null both for a missing handler and for a mode of another class, so in
        // those cases the result stays null.
        if (auto* com = dynamic_cast<TContainerModeCOM*>(handler_); com && com->Events) {
            // The caller receives a reference of its own and must release it; the Events property
            // below does so by attaching it to a ComPtr.
            com->Events->AddRef();
            *Result = com->Events.Get();
        }
    });
}

// Without a handler the answer is -1, as for get_Item, since 0 could be taken for a real index.
HRESULT TCContainerModeHandler::get_Group(int32_t* Result)
{
    return SafeCall(*this, [&] { *Result = handler_ ? handler_->Group : -1; });
}

HRESULT TCContainerModeHandler::get_GroupCount(int32_t* Result)
{
    return SafeCall(*this, [&] { *Result = handler_ ? handler_->GetGroupCount() : 0; });
}

HRESULT TCContainerModeHandler::get_Item(int32_t* Result)
{
    return SafeCall(*this, [&] { *Result = handler_ ? handler_->Item : -1; });
}

HRESULT TCContainerModeHandler::Information(QString* Caption, QString* Hint, QString* ButtonCaption,
                                            int32_t* ImageIndex, VARIANT_BOOL* Enabled, int32_t* ShortCut,
                                            int32_t* Category, int32_t* Order)
{
    return SafeCall(*this, [&] {
        // With no handler the caller's eight values are left exactly as they came in.
        if (!handler_)
            return;
        // The record is filled from the caller's values before GetInfo runs, so a field the mode
        // does not set returns unchanged.
        TContainerModeInfo info;
        info.Caption = *Caption;
        info.Hint = *Hint;
        info.ButtonCaption = *ButtonCaption;
        info.ImageIndex = *ImageIndex;
        info.Enabled = Flag(*Enabled);
        info.ShortCut = *ShortCut;
        info.Category = *Category;
        info.Order = *Order;
        handler_->GetInfo(info);
        *Caption = info.Caption;
        *Hint = info.Hint;
        *ButtonCaption = info.ButtonCaption;
        *ImageIndex = info.ImageIndex;
        *Enabled = ToVariantBool(info.Enabled);
        *ShortCut = info.ShortCut;
        *Category = info.Category;
        *Order = info.Order;
    });
}

HRESULT TCContainerModeHandler::CategoryAndOrder(int32_t* Category, int32_t* Order)
{
    return SafeCall(*this, [&] {
        if (!handler_)
            return;
        // GetModeCategory takes int references, so the results pass through locals that start at 0
        // and are not seeded from the caller.
        int c = 0, o = 0;
        handler_->GetModeCategory(c, o);
        *Category = c;
        *Order = o;
    });
}

HRESULT TCContainerModeHandler::GetItem(int32_t Group, int32_t Item, QString* Name, int32_t* ImageIndex,
                                        VARIANT_BOOL* Enabled, int32_t* ShortCut)
{
    return SafeCall(*this, [&] {
        if (!handler_)
            return;
        int image = *ImageIndex, shortCut = *ShortCut;
        bool enabled = Flag(*Enabled);
        // Name is edited directly in the caller's string, while the other three values are written
        // back only once the call has returned.
        handler_->GetItem(Group, Item, *Name, image, enabled, shortCut);
        *ImageIndex = image;
        *Enabled = ToVariantBool(enabled);
        *ShortCut = shortCut;
    });
}

HRESULT TCContainerModeHandler::GetGroup(int32_t Index, QString* Name, int32_t* ImageIndex, int32_t* ItemCount)
{
    return SafeCall(*this, [&] {
        if (!handler_)
            return;
        int image = *ImageIndex, count = *ItemCount;
        // The handler takes the count before the image, the reverse of this method's parameters.
        // Both are int, so the compiler would not notice a swap.
        handler_->GetGroup(Index, *Name, count, image);
        *ImageIndex = image;
        *ItemCount = count;
    });
}

HRESULT TCContainerModeHandler::get_HasGroups(VARIANT_BOOL* Result)
{
    // The null test comes first and short-circuits, so a missing handler answers false; the next
    // two properties rely on the same form.
    return SafeCall(*this, [&] { *Result = ToVariantBool(handler_ && handler_->ModeHasGroups()); });
}

HRESULT TCContainerModeHandler::get_IsCurrent(VARIANT_BOOL* Result)
{
    return SafeCall(*this, [&] { *Result = ToVariantBool(handler_ && handler_->IsModeCurrent()); });
}

HRESULT TCContainerModeHandler::get_OwnerDraw(VARIANT_BOOL* Result)
{
    return SafeCall(*this, [&] { *Result = ToVariantBool(handler_ && handler_->IsOwnerDraw()); });
}

// ---------------------------------------------------------------------------------------------
// Dispatch table and factory

namespace {

using T = TCContainerModeHandler;
using TArgs = std::span<const TVariant>;

// Builds the table for calls by name. Each property getter starts from a defined local value and
// stores it in the result next to the HRESULT, so the variant is set even if the getter fails.
std::shared_ptr<TDispatchTable> handlerTable()
{
    auto t = std::make_shared<TDispatchTableOf<T>>();
    t->Method(QStringLiteral("DrawItem"), 7, [](T& o, TArgs a, TVariant&) {
        // A script cannot hand in a device context of this process: only drawing to nothing passes.
        if (a[2].ToInt64() != 0)
            return DISP_E_TYPEMISMATCH;
        // Argument 2 has just been found to be zero, so nullptr takes its place and the adapter
        // skips the mode's own drawing.
        return o.DrawItem(a[0].ToInteger(), a[1].ToInteger(), nullptr, a[3].ToInteger(), a[4].ToInteger(),
                          a[5].ToInteger(), a[6].ToInteger());
    });
    t->Property(QStringLiteral("Name"), [](T& o, TArgs, TVariant& r) {
        QString s;
        const HRESULT hr = o.get_Name(&s);
        r = TVariant(s);
        return hr;
    });
    t->Property(QStringLiteral("Handler"), [](T& o, TArgs, TVariant& r) {
        int64_t v = 0;
        const HRESULT hr = o.get_Handler(&v);
        r = TVariant(v);
        return hr;
    });
    t->Property(QStringLiteral("Events"), [](T& o, TArgs, TVariant& r) {
        IUnknown* u = nullptr;
        const HRESULT hr = o.get_Events(&u);
        // Attach takes over the reference added by get_Events without adding another. A null
        // pointer becomes an empty variant.
        r = u ? TVariant::FromUnknown(ComPtr<IUnknown>::Attach(u)) : TVariant();
        return hr;
    });
    // Registers one int32_t getter under a name. The inner lambda captures get by value because it
    // lives on in the table after this function has returned.
    const auto integer = [&](const char* name, HRESULT (T::*get)(int32_t*)) {
        t->Property(QString::fromLatin1(name), [get](T& o, TArgs, TVariant& r) {
            int32_t v = 0;
            const HRESULT hr = (o.*get)(&v);
            r = TVariant(v);
            return hr;
        });
    };
    integer("Group", &T::get_Group);
    integer("GroupCount", &T::get_GroupCount);
    integer("Item", &T::get_Item);
    const auto flag = [&](const char* name, HRESULT (T::*get)(VARIANT_BOOL*)) {
        t->Property(QString::fromLatin1(name), [get](T& o, TArgs, TVariant& r) {
            VARIANT_BOOL b = VARIANT_FALSE;
            const HRESULT hr = (o.*get)(&b);
            // The comparison makes a true bool, so the script sees a Boolean variant and not the
            // number -1.
            r = TVariant(b != VARIANT_FALSE);
            return hr;
        });
    };
    flag("HasGroups", &T::get_HasGroups);
    flag("IsCurrent", &T::get_IsCurrent);
    flag("OwnerDraw", &T::get_OwnerDraw);
    return t;
}

} // namespace

void InitializeContModeAuto()
{
    // Made by class id it has no handler and answers the defaults.
    RegisterTwin<TCContainerModeHandler, IContainerModeHandler, true>(handlerTable(), TwinClassId(0x6004001B),
                                                                      QStringLiteral("Kelvo.ContainerModeHandler"));
}
