// The toolbar twins, their factories and dispatch tables.
#include "DocTBarsAuto.h"

namespace {

using TArgs = std::span<const TVariant>;

// Shared body of the getters and of the calls that return a value. The null test comes before the
// lambda runs, so a call with side effects, such as AddItem or get_Load, does nothing when the
// caller passes no place for the result. If value() throws, the assignment is never reached and
// *out keeps what it held.
template <class T, class V>
HRESULT store(T& self, V* out, auto&& value)
{
    if (!out)
        return E_POINTER;
    return SafeCall(self, [&] { *out = value(); });
}

// Goes through IUnknown because that is the pointer type FromDispatch is given here. The typed
// twins below are wrapped the same way.
TVariant dispatchVariant(ComPtr<IDispatch> value) { return TVariant::FromDispatch(ComPtr<IUnknown>(value.Get())); }

} // namespace

// --- Model side ---

ComPtr<IDispatch> TDocToolbar::GetAutomationObject()
{
    // The anchor is asked first, so repeated requests for the same toolbar return the twin already
    // attached instead of building a second one. The cast names the interface whose IDispatch base
    // is handed out.
    if (auto* twin = AutoObject.TwinAs<TCDocToolbar>())
        return ComPtr<IDispatch>(static_cast<IDocToolbar*>(twin));
    // The local ComPtr keeps the new twin alive while the returned pointer is built from it.
    const ComPtr<TCDocToolbar> twin = CreateAutoObject<TCDocToolbar>(this);
    return ComPtr<IDispatch>(static_cast<IDocToolbar*>(twin.Get()));
}

// Same lookup as for a plain toolbar, but with the user toolbar twin.
// TCDocToolbars::AddUserToolbar relies on this when it asks the result for IUserToolbar.
ComPtr<IDispatch> TUserToolbar::GetAutomationObject()
{
    if (auto* twin = AutoObject.TwinAs<TCUserToolbar>())
        return ComPtr<IDispatch>(static_cast<IUserToolbar*>(twin));
    const ComPtr<TCUserToolbar> twin = CreateAutoObject<TCUserToolbar>(this);
    return ComPtr<IDispatch>(static_cast<IUserToolbar*>(twin.Get()));
}

// The set of toolbars has its own anchor and twin. TCDocToolbarOf::get_Toolbars reaches this
// through the toolbar's owner.
ComPtr<IDispatch> TDocToolbars::GetAutomationObject()
{
    if (auto* twin = AutoObject.TwinAs<TCDocToolbars>())
        return ComPtr<IDispatch>(static_cast<IDocToolbars*>(twin));
    const ComPtr<TCDocToolbars> twin = CreateAutoObject<TCDocToolbars>(this);
    return ComPtr<IDispatch>(static_cast<IDocToolbars*>(twin.Get()));
}

// Returns IUserItem rather than IDispatch, since AddItem and get_Item hand out the typed
// interface. The item is dereferenced at once, so it must not be null.
ComPtr<IUserItem> UserItemAutoObject(TUserItem* item)
{
    if (auto* twin = item->AutoObject.TwinAs<TCUserItem>())
        return ComPtr<IUserItem>(twin);
    const ComPtr<TCUserItem> twin = CreateAutoObject<TCUserItem>(item);
    return ComPtr<IUserItem>(twin.Get());
}

// --- Items ---

void TCUserItem::Initialize()
{
    // The base is set up before the twin is attached to the model object. The attachment is what
    // lets TwinAs find this twin again, and a twin without an item skips it.
    TComAutoObject::Initialize();
    if (item_)
        item_->AutoObject.Attach(*this);
}

HRESULT TCUserItem::get_Kind(int32_t* value)
{
    // A twin whose item is gone still answers: getters give a neutral value, here 0, and setters
    // do nothing. Each accessor below repeats this test because the script may hold the twin
    // longer than the item exists.
    return store(*this, value, [&] { return item_ ? int32_t(item_->Kind) : 0; });
}
HRESULT TCUserItem::put_Kind(int32_t value)
{
    return SafeCall(*this, [&] {
        // The kind is stored as one byte, so only 0 to 255 comes back unchanged from get_Kind.
        if (item_)
            item_->Kind = uint8_t(value);
    });
}
HRESULT TCUserItem::get_Name(QString* value)
{
    return store(*this, value, [&] { return item_ ? item_->Name : QString(); });
}
HRESULT TCUserItem::put_Name(const QString& value)
{
    return SafeCall(*this, [&] {
        if (item_)
            item_->Name = value;
    });
}
HRESULT TCUserItem::get_Hint(QString* value)
{
    return store(*this, value, [&] { return item_ ? item_->Hint : QString(); });
}
HRESULT TCUserItem::put_Hint(const QString& value)
{
    return SafeCall(*this, [&] {
        if (item_)
            item_->Hint = value;
    });
}
HRESULT TCUserItem::get_Caption(QString* value)
{
    return store(*this, value, [&] { return item_ ? item_->Caption : QString(); });
}
HRESULT TCUserItem::put_Caption(const QString& value)
{
    return SafeCall(*this, [&] {
        if (item_)
            item_->Caption = value;
    });
}
HRESULT TCUserItem::get_ImageIndex(int32_t* value)
{
    // A missing item reads as -1 here, not as the 0 that the other integer getters use.
    return store(*this, value, [&] { return item_ ? int32_t(item_->ImageIndex) : -1; });
}
HRESULT TCUserItem::put_ImageIndex(int32_t value)
{
    return SafeCall(*this, [&] {
        if (item_)
            item_->ImageIndex = value;
    });
}
HRESULT TCUserItem::get_Check(VARIANT_BOOL* value)
{
    // The && stops at a null item, so a missing item reads as unchecked without being
    // dereferenced.
    return store(*this, value, [&] { return ToVariantBool(item_ && item_->Check); });
}
HRESULT TCUserItem::put_Check(VARIANT_BOOL value)
{
    return SafeCall(*this, [&] {
        // Anything but VARIANT_FALSE counts as true, so a caller passing 1 gets the same result as
        // one passing VARIANT_TRUE, which is -1.
        if (item_)
            item_->Check = value != VARIANT_FALSE;
    });
}
HRESULT TCUserItem::get_Grouped(VARIANT_BOOL* value)
{
    return store(*this, value, [&] { return ToVariantBool(item_ && item_->Grouped); });
}
HRESULT TCUserItem::put_Grouped(VARIANT_BOOL value)
{
    return SafeCall(*this, [&] {
        if (item_)
            item_->Grouped = value != VARIANT_FALSE;
    });
}

// --- Toolbars ---

template <class I>
void TCDocToolbarOf<I>::Initialize()
{
    // Same order as for items: base first, then the anchor. The template serves both toolbar
    // twins, so the model pointer is attached here once for the two.
    TComAutoObject::Initialize();
    if (toolbar_)
        toolbar_->AutoObject.Attach(*this);
}

template <class I>
HRESULT TCDocToolbarOf<I>::get_Visible(VARIANT_BOOL* value)
{
    return store(*this, value, [&] { return ToVariantBool(toolbar_ && toolbar_->Visible); });
}
template <class I>
HRESULT TCDocToolbarOf<I>::put_Visible(VARIANT_BOOL value)
{
    return SafeCall(*this, [&] {
        if (toolbar_)
            toolbar_->Visible = value != VARIANT_FALSE;
    });
}
template <class I>
HRESULT TCDocToolbarOf<I>::get_Position(ComPtr<IPoint>* value)
{
    return store(*this, value, [&] {
        if (!toolbar_)
            return ComPtr<IPoint>();
        // The point writes back through this twin, which forgets a toolbar that is gone.
        ComPtr<TCDocToolbarOf<I>> self(this);
        // The point starts with a copy of Left and Top, and the callback stores both coordinates
        // whichever one was changed. With a toolbar at 10, 20, setting X to 50 passes 50, 20 and
        // both are written. Capturing a ComPtr rather than a raw this keeps the twin alive as long
        // as the point holds the callback.
        return CreatePointObject(TPoint{toolbar_->Left, toolbar_->Top}, 0, [self](TPoint* point, int32_t) {
            if (self->toolbar_) {
                self->toolbar_->Left = point->X;
                self->toolbar_->Top = point->Y;
            }
        });
    });
}
template <class I>
HRESULT TCDocToolbarOf<I>::put_Position(IPoint* value)
{
    return SafeCall(*this, [&] {
        // The object is converted before either coordinate is touched, so if the conversion
        // throws, the toolbar keeps its old position.
        const TPoint point = PointFromObject(value);
        if (toolbar_) {
            toolbar_->Left = point.X;
            toolbar_->Top = point.Y;
        }
    });
}
// Assigning by reference means the same as assigning by value: the coordinates are copied and the
// twin keeps no link to the given point.
template <class I>
HRESULT TCDocToolbarOf<I>::putref_Position(IPoint* value)
{
    return put_Position(value);
}
template <class I>
HRESULT TCDocToolbarOf<I>::get_Floating(VARIANT_BOOL* value)
{
    return store(*this, value, [&] { return ToVariantBool(toolbar_ && toolbar_->Floating); });
}
template <class I>
HRESULT TCDocToolbarOf<I>::put_Floating(VARIANT_BOOL value)
{
    return SafeCall(*this, [&] {
        if (toolbar_)
            toolbar_->Floating = value != VARIANT_FALSE;
    });
}
template <class I>
HRESULT TCDocToolbarOf<I>::get_Caption(QString* value)
{
    // The caption goes through the model's GetCaption and SetCaption, unlike Visible and Floating,
    // which are plain fields.
    return store(*this, value, [&] { return toolbar_ ? toolbar_->GetCaption() : QString(); });
}
template <class I>
HRESULT TCDocToolbarOf<I>::put_Caption(const QString& value)
{
    return SafeCall(*this, [&] {
        if (toolbar_)
            toolbar_->SetCaption(value);
    });
}
template <class I>
HRESULT TCDocToolbarOf<I>::get_Toolbars(ComPtr<IDispatch>* value)
{
    // Leads from a toolbar back to its set. The twin comes from the owner's own
    // GetAutomationObject, so it is the one already attached if there is one.
    return store(*this, value,
                 [&] { return toolbar_ ? toolbar_->Owner()->GetAutomationObject() : ComPtr<IDispatch>(); });
}
template <class I>
HRESULT TCDocToolbarOf<I>::get_IsUserToolbar(VARIANT_BOOL* value)
{
    // dynamic_cast of a null pointer gives null, so a toolbar that is gone reads as false without
    // a separate test.
    return store(*this, value, [&] { return ToVariantBool(dynamic_cast<TUserToolbar*>(toolbar_) != nullptr); });
}

// The member bodies live in this source file, so these instantiations are what other sources link
// against. They have to stay below the definitions, and a toolbar twin over another interface
// would need its own line here.
template class TCDocToolbarOf<IDocToolbar>;
template class TCDocToolbarOf<IUserToolbar>;

HRESULT TCUserToolbar::AddItem(int32_t index, int32_t kind, const QString& name, const QString& caption,
                               const QString& hint, int32_t imageIndex, ComPtr<IUserItem>* result)
{
    // Because store tests the result pointer first, no item is added for a caller that could not
    // receive it. With the toolbar gone, the result is an empty pointer.
    return store(*this, result, [&] {
        if (!toolbar_)
            return ComPtr<IUserItem>();
        return UserItemAutoObject(user()->AddItem(index, uint8_t(kind), name, caption, hint, imageIndex));
    });
}
HRESULT TCUserToolbar::MoveItem(int32_t curIndex, int32_t newIndex)
{
    // The indexes pass to the model as given. No range is checked at this level, which also holds
    // for DeleteItem, EditItem and get_Item.
    return SafeCall(*this, [&] {
        if (toolbar_)
            user()->MoveItem(curIndex, newIndex);
    });
}
HRESULT TCUserToolbar::DeleteItem(int32_t index)
{
    return SafeCall(*this, [&] {
        if (toolbar_)
            user()->DeleteItem(index);
    });
}
HRESULT TCUserToolbar::EditItem(int32_t index, VARIANT_BOOL* result)
{
    // False can mean either that the model's EditItem returned false or that the toolbar no longer
    // exists.
    return store(*this, result, [&] { return ToVariantBool(toolbar_ && user()->EditItem(index)); });
}
HRESULT TCUserToolbar::get_ItemCount(int32_t* value)
{
    return store(*this, value, [&] { return toolbar_ ? int32_t(user()->ItemCount()) : 0; });
}
HRESULT TCUserToolbar::get_Item(int32_t index, ComPtr<IUserItem>* value)
{
    // The twin is looked up or made on request, so reading the same item twice gives the same twin
    // while it stays attached.
    return store(*this, value,
                 [&] { return toolbar_ ? UserItemAutoObject(user()->Items(index)) : ComPtr<IUserItem>(); });
}
HRESULT TCUserToolbar::get_ID(int32_t* value)
{
    return store(*this, value, [&] { return toolbar_ ? int32_t(user()->ID) : 0; });
}
HRESULT TCUserToolbar::get_CaptionsMode(int32_t* value)
{
    return store(*this, value, [&] { return toolbar_ ? int32_t(user()->CaptionsMode) : 0; });
}
HRESULT TCUserToolbar::put_CaptionsMode(int32_t value)
{
    return SafeCall(*this, [&] {
        if (toolbar_)
            user()->CaptionsMode = uint8_t(value);
    });
}
HRESULT TCUserToolbar::get_PluginName(QString* value)
{
    return store(*this, value, [&] { return toolbar_ ? user()->PluginName : QString(); });
}
HRESULT TCUserToolbar::put_PluginName(const QString& value)
{
    return SafeCall(*this, [&] {
        if (toolbar_)
            user()->PluginName = value;
    });
}
// Once this returns, the twin outlives its toolbar: get_ItemCount gives 0, get_PluginName an empty
// string and a second Delete does nothing. Code added after the inner call must not use toolbar_
// without testing it again.
HRESULT TCUserToolbar::Delete()
{
    return SafeCall(*this, [&] {
        if (toolbar_)
            toolbar_->Delete(); // clears toolbar_ through the anchor
    });
}

// --- The set ---

void TCDocToolbars::Initialize()
{
    TComAutoObject::Initialize();
    if (toolbars_)
        toolbars_->AutoObject.Attach(*this);
}

HRESULT TCDocToolbars::Apply()
{
    // A failure of the apply is not the script's business.
    return SafeCall(*this, [&] {
        // The catch sits inside the SafeCall body, so SafeCall sees a normal return. Moved
        // outside, it would come too late to hide the error from the script.
        try {
            if (toolbars_)
                toolbars_->ApplyToForm();
        } catch (...) {
            // A script asking to apply the toolbars is not told of a layout that cannot be had.
        }
    });
}
// Unlike Apply, this and the calls below let an exception travel on to SafeCall.
HRESULT TCDocToolbars::ReadFromForm()
{
    return SafeCall(*this, [&] {
        if (toolbars_)
            toolbars_->ReadFromForm();
    });
}
HRESULT TCDocToolbars::Save()
{
    return SafeCall(*this, [&] {
        if (toolbars_)
            toolbars_->SaveToRegistry();
    });
}
// Reading this property performs the load, and its value tells whether LoadFromRegistry succeeded.
// Each read loads again.
HRESULT TCDocToolbars::get_Load(VARIANT_BOOL* value)
{
    return store(*this, value, [&] { return ToVariantBool(toolbars_ && toolbars_->LoadFromRegistry()); });
}
HRESULT TCDocToolbars::RestoreDefault()
{
    return SafeCall(*this, [&] {
        if (toolbars_)
            toolbars_->RestoreDefault();
    });
}
HRESULT TCDocToolbars::ShowAll(VARIANT_BOOL show)
{
    return SafeCall(*this, [&] {
        if (toolbars_)
            toolbars_->ShowAll(show != VARIANT_FALSE);
    });
}
HRESULT TCDocToolbars::get_Count(int32_t* value)
{
    return store(*this, value, [&] { return toolbars_ ? int32_t(toolbars_->Count()) : 0; });
}
HRESULT TCDocToolbars::get_Item(int32_t index, ComPtr<IDispatch>* value)
{
    // The element supplies its own twin, so the result is typed only as IDispatch and the script
    // can tell the kinds apart through IsUserToolbar.
    return store(*this, value,
                 [&] { return toolbars_ ? toolbars_->Items(index)->GetAutomationObject() : ComPtr<IDispatch>(); });
}
HRESULT TCDocToolbars::AddUserToolbar(ComPtr<IUserToolbar>* value)
{
    // The model creates the toolbar first, then its twin is asked for IUserToolbar. A null value
    // pointer stops the call before anything is created.
    return store(*this, value, [&] {
        if (!toolbars_)
            return ComPtr<IUserToolbar>();
        return toolbars_->AddUserToolbar()->GetAutomationObject().As<IUserToolbar>();
    });
}

// --- Dispatch tables ---

namespace {

// Pointers to the twins' accessor methods, which let the helpers below build dispatch entries from
// any matching getter and setter.
template <class T, class V>
using TGetter = HRESULT (T::*)(V*);
template <class T, class V>
using TSetter = HRESULT (T::*)(V);

// Adapts a typed getter and setter to the variant form of the table. Leaving out the setter makes
// the property read-only.
template <class T>
void intProperty(TDispatchTableOf<T>& table, const char* name, TGetter<T, int32_t> get,
                 TSetter<T, int32_t> set = nullptr)
{
    auto getter = [get](T& t, TArgs, TVariant& r) {
        // Preset because a failing getter leaves v alone; the result is then 0 beside the failure
        // code rather than an undefined value.
        int32_t v = 0;
        const HRESULT hr = (t.*get)(&v);
        r = TVariant(v);
        return hr;
    };
    // The setter entry is registered only when there is one, so a null member pointer is never
    // called. The new value arrives as args[0].
    if (set)
        table.Property(QString::fromLatin1(name), getter,
                       [set](T& t, TArgs args, TVariant&) { return (t.*set)(args[0].ToInteger()); });
    else
        table.Property(QString::fromLatin1(name), getter);
}

template <class T>
void boolProperty(TDispatchTableOf<T>& table, const char* name, TGetter<T, VARIANT_BOOL> get,
                  TSetter<T, VARIANT_BOOL> set = nullptr)
{
    auto getter = [get](T& t, TArgs, TVariant& r) {
        VARIANT_BOOL v = VARIANT_FALSE;
        const HRESULT hr = (t.*get)(&v);
        // VARIANT_BOOL is a short, so v is compared first to give TVariant a real bool. Passing v
        // itself would offer it a number, -1 for true.
        r = TVariant(v != VARIANT_FALSE);
        return hr;
    };
    if (set)
        table.Property(QString::fromLatin1(name), getter,
                       [set](T& t, TArgs args, TVariant&) { return (t.*set)(ToVariantBool(args[0].ToBoolean())); });
    else
        table.Property(QString::fromLatin1(name), getter);
}

// Text setters take a const reference, which TSetter with QString does not match, so the type is
// written out. There is no default and no null test: both accessors must be given.
template <class T>
void textProperty(TDispatchTableOf<T>& table, const char* name, TGetter<T, QString> get,
                  HRESULT (T::*set)(const QString&))
{
    table.Property(
        QString::fromLatin1(name),
        [get](T& t, TArgs, TVariant& r) {
            QString v;
            const HRESULT hr = (t.*get)(&v);
            r = TVariant::FromOleStr(v);
            return hr;
        },
        [set](T& t, TArgs args, TVariant&) { return (t.*set)(args[0].ToString()); });
}

// Entries common to both toolbar tables. T is named explicitly in the helper calls because the
// address of an inherited method has the base class in its type; naming T lets it convert to the
// twin's class, where deduction would fail.
template <class T>
void toolbarMembers(TDispatchTableOf<T>& t)
{
    boolProperty<T>(t, "Visible", &T::get_Visible, &T::put_Visible);
    // Written out by hand because the value is an object. In the setter, the temporary IPoint
    // pointer lives until the full call ends, so the raw pointer from Get stays valid throughout
    // put_Position.
    t.Property(
        QStringLiteral("Position"),
        [](T& o, TArgs, TVariant& r) {
            ComPtr<IPoint> point;
            const HRESULT hr = o.get_Position(&point);
            r = TVariant::FromDispatch(ComPtr<IUnknown>(point.Get()));
            return hr;
        },
        [](T& o, TArgs args, TVariant&) { return o.put_Position(args[0].ToUnknown().template As<IPoint>().Get()); });
    boolProperty<T>(t, "Floating", &T::get_Floating, &T::put_Floating);
    textProperty<T>(t, "Caption", &T::get_Caption, &T::put_Caption);
    // No setter is given, since a toolbar cannot be moved to another set through this property.
    t.Property(QStringLiteral("Toolbars"), [](T& o, TArgs, TVariant& r) {
        ComPtr<IDispatch> v;
        const HRESULT hr = o.get_Toolbars(&v);
        r = dispatchVariant(v);
        return hr;
    });
    boolProperty<T>(t, "IsUserToolbar", &T::get_IsUserToolbar);
}

std::shared_ptr<TDispatchTableOf<TCUserItem>> itemTable()
{
    using T = TCUserItem;
    auto t = std::make_shared<TDispatchTableOf<T>>();
    intProperty<T>(*t, "Kind", &T::get_Kind, &T::put_Kind);
    textProperty<T>(*t, "Name", &T::get_Name, &T::put_Name);
    textProperty<T>(*t, "Hint", &T::get_Hint, &T::put_Hint);
    textProperty<T>(*t, "Caption", &T::get_Caption, &T::put_Caption);
    intProperty<T>(*t, "ImageIndex", &T::get_ImageIndex, &T::put_ImageIndex);
    boolProperty<T>(*t, "Check", &T::get_Check, &T::put_Check);
    boolProperty<T>(*t, "Grouped", &T::get_Grouped, &T::put_Grouped);
    return t;
}

// A plain toolbar offers just the shared members; the item and plugin members are added in the
// user toolbar's table.
std::shared_ptr<TDispatchTableOf<TCDocToolbar>> toolbarTable()
{
    auto t = std::make_shared<TDispatchTableOf<TCDocToolbar>>();
    toolbarMembers(*t);
    return t;
}

std::shared_ptr<TDispatchTableOf<TCUserToolbar>> userToolbarTable()
{
    using T = TCUserToolbar;
    auto t = std::make_shared<TDispatchTableOf<T>>();
    toolbarMembers(*t);
    // The 6 is the argument count and has to match the highest index used, a[5]. The order is
    // index, kind, name, caption, hint, image index, with the caption ahead of the hint.
    t->Method(QStringLiteral("AddItem"), 6, [](T& o, TArgs a, TVariant& r) {
        ComPtr<IUserItem> item;
        const HRESULT hr = o.AddItem(a[0].ToInteger(), a[1].ToInteger(), a[2].ToString(), a[3].ToString(),
                                     a[4].ToString(), a[5].ToInteger(), &item);
        r = TVariant::FromDispatch(ComPtr<IUnknown>(item.Get()));
        return hr;
    });
    t->Method(QStringLiteral("MoveItem"), 2,
              [](T& o, TArgs a, TVariant&) { return o.MoveItem(a[0].ToInteger(), a[1].ToInteger()); });
    t->Method(QStringLiteral("DeleteItem"), 1, [](T& o, TArgs a, TVariant&) { return o.DeleteItem(a[0].ToInteger()); });
    t->Method(QStringLiteral("EditItem"), 1, [](T& o, TArgs a, TVariant& r) {
        // Preset to false, so a failed EditItem still leaves a defined result.
        VARIANT_BOOL v = VARIANT_FALSE;
        const HRESULT hr = o.EditItem(a[0].ToInteger(), &v);
        r = TVariant(v != VARIANT_FALSE);
        return hr;
    });
    intProperty<T>(*t, "ItemCount", &T::get_ItemCount);
    // An indexed property: the trailing 1 is its number of index arguments, read as a[0]. The
    // setter refuses assignment with DISP_E_MEMBERNOTFOUND and fills the parameter that stands
    // before that count.
    t->Property(
        QStringLiteral("Item"),
        [](T& o, TArgs a, TVariant& r) {
            ComPtr<IUserItem> item;
            const HRESULT hr = o.get_Item(a[0].ToInteger(), &item);
            r = TVariant::FromDispatch(ComPtr<IUnknown>(item.Get()));
            return hr;
        },
        [](T&, TArgs, TVariant&) { return DISP_E_MEMBERNOTFOUND; }, 1);
    intProperty<T>(*t, "ID", &T::get_ID);
    intProperty<T>(*t, "CaptionsMode", &T::get_CaptionsMode, &T::put_CaptionsMode);
    textProperty<T>(*t, "PluginName", &T::get_PluginName, &T::put_PluginName);
    t->Method(QStringLiteral("Delete"), 0, [](T& o, TArgs, TVariant&) { return o.Delete(); });
    return t;
}

std::shared_ptr<TDispatchTableOf<TCDocToolbars>> toolbarsTable()
{
    using T = TCDocToolbars;
    auto t = std::make_shared<TDispatchTableOf<T>>();
    t->Method(QStringLiteral("Apply"), 0, [](T& o, TArgs, TVariant&) { return o.Apply(); });
    t->Method(QStringLiteral("ReadFromForm"), 0, [](T& o, TArgs, TVariant&) { return o.ReadFromForm(); });
    t->Method(QStringLiteral("Save"), 0, [](T& o, TArgs, TVariant&) { return o.Save(); });
    // Entered as a read-only property, not a method, to match get_Load, although reading it has
    // the effect of loading.
    boolProperty<T>(*t, "Load", &T::get_Load);
    t->Method(QStringLiteral("RestoreDefault"), 0, [](T& o, TArgs, TVariant&) { return o.RestoreDefault(); });
    t->Method(QStringLiteral("ShowAll"), 1,
              [](T& o, TArgs a, TVariant&) { return o.ShowAll(ToVariantBool(a[0].ToBoolean())); });
    intProperty<T>(*t, "Count", &T::get_Count);
    // Same shape as the user toolbar's Item: one index argument, and assignment refused.
    t->Property(
        QStringLiteral("Item"),
        [](T& o, TArgs a, TVariant& r) {
            ComPtr<IDispatch> v;
            const HRESULT hr = o.get_Item(a[0].ToInteger(), &v);
            r = dispatchVariant(v);
            return hr;
        },
        [](T&, TArgs, TVariant&) { return DISP_E_MEMBERNOTFOUND; }, 1);
    t->Method(QStringLiteral("AddUserToolbar"), 0, [](T& o, TArgs, TVariant& r) {
        ComPtr<IUserToolbar> v;
        const HRESULT hr = o.AddUserToolbar(&v);
        r = TVariant::FromDispatch(ComPtr<IUnknown>(v.Get()));
        return hr;
    });
    return t;
}

} // namespace

// Ties each twin class to its interface, dispatch table, class id and registered name. The tables
// list their members one by one, so a method added to a twin also needs an entry in its table
// function above to be found there by name.
void InitializeDocTBarsAuto()
{
    RegisterTwin<TCDocToolbar, IDocToolbar>(toolbarTable(), TwinClassId(0x600D0016),
                                            QStringLiteral("Kelvo.DocToolbar"));
    RegisterTwin<TCUserToolbar, IUserToolbar>(userToolbarTable(), TwinClassId(0x600D0018),
                                              QStringLiteral("Kelvo.UserToolbar"));
    RegisterTwin<TCUserItem, IUserItem>(itemTable(), TwinClassId(0x600D001A), QStringLiteral("Kelvo.UserItem"));
    RegisterTwin<TCDocToolbars, IDocToolbars>(toolbarsTable(), TwinClassId(0x600D001C),
                                              QStringLiteral("Kelvo.DocToolbars"));
}
