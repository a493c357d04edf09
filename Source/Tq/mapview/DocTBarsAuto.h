// The script-side twins of a toolbar set, its toolbars and user toolbar items. Each twin holds
// its model object and the model holds the twin; when either dies the other's link is cleared,
// and a twin whose model is gone answers with empty values and ignores writes.
#pragma once
#include "DocTBars.h"
#include "GeomAuto.h"

class IUserItem : public IDispatch {
public:
    // The four interface ids in this header differ in their first field alone, so an interface
    // added by copying one of these lines must get a new value there, or a query for one would be
    // answered with the other.
    static constexpr TGUID IID{0x600D001B, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    virtual HRESULT get_Kind(int32_t* value) = 0;
    virtual HRESULT put_Kind(int32_t value) = 0;
    virtual HRESULT get_Name(QString* value) = 0;
    virtual HRESULT put_Name(const QString& value) = 0;
    virtual HRESULT get_Hint(QString* value) = 0;
    virtual HRESULT put_Hint(const QString& value) = 0;
    virtual HRESULT get_Caption(QString* value) = 0;
    virtual HRESULT put_Caption(const QString& value) = 0;
    virtual HRESULT get_ImageIndex(int32_t* value) = 0;
    virtual HRESULT put_ImageIndex(int32_t value) = 0;
    // An automation true is -1, not 1, so a VARIANT_BOOL is to be tested against zero rather than
    // compared with 1 or with a C++ true.
    virtual HRESULT get_Check(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_Check(VARIANT_BOOL value) = 0;
    virtual HRESULT get_Grouped(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_Grouped(VARIANT_BOOL value) = 0;

protected:
    // Protected and not virtual: code that holds an interface pointer cannot delete the object and
    // has to let go of it through its reference count. The other three interfaces keep the same
    // rule.
    ~IUserItem() = default;
};

class IDocToolbar : public IDispatch {
public:
    static constexpr TGUID IID{0x600D0017, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    virtual HRESULT get_Visible(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_Visible(VARIANT_BOOL value) = 0;
    virtual HRESULT get_Position(ComPtr<IPoint>* value) = 0;
    // Automation tells a plain assignment from an assignment of an object reference and calls put
    // for the first and putref for the second. Both are declared with the same argument, so a
    // script may use either form.
    virtual HRESULT put_Position(IPoint* value) = 0;
    virtual HRESULT putref_Position(IPoint* value) = 0;
    virtual HRESULT get_Floating(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_Floating(VARIANT_BOOL value) = 0;
    virtual HRESULT get_Caption(QString* value) = 0;
    virtual HRESULT put_Caption(const QString& value) = 0;
    // Typed as plain IDispatch, so a C++ caller that wants the members of IDocToolbars has to
    // query for that interface first.
    virtual HRESULT get_Toolbars(ComPtr<IDispatch>* value) = 0;
    virtual HRESULT get_IsUserToolbar(VARIANT_BOOL* value) = 0;

protected:
    ~IDocToolbar() = default;
};

// The virtual functions declared here come after the inherited ones, so a pointer to this
// interface also serves wherever an IDocToolbar is expected. Reordering or inserting functions in
// the base shifts these too, and whatever uses either interface must be rebuilt.
class IUserToolbar : public IDocToolbar {
public:
    using Inherited = IDocToolbar;
    static constexpr TGUID IID{0x600D0019, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    virtual HRESULT AddItem(int32_t index, int32_t kind, const QString& name, const QString& caption,
                            const QString& hint, int32_t imageIndex, ComPtr<IUserItem>* result) = 0;
    virtual HRESULT MoveItem(int32_t curIndex, int32_t newIndex) = 0;
    virtual HRESULT DeleteItem(int32_t index) = 0;
    // Two answers come back: the HRESULT tells how the call itself went, and result carries a
    // separate yes or no.
    virtual HRESULT EditItem(int32_t index, VARIANT_BOOL* result) = 0;
    virtual HRESULT get_ItemCount(int32_t* value) = 0;
    virtual HRESULT get_Item(int32_t index, ComPtr<IUserItem>* value) = 0;
    virtual HRESULT get_ID(int32_t* value) = 0;
    virtual HRESULT get_CaptionsMode(int32_t* value) = 0;
    virtual HRESULT put_CaptionsMode(int32_t value) = 0;
    virtual HRESULT get_PluginName(QString* value) = 0;
    virtual HRESULT put_PluginName(const QString& value) = 0;
    virtual HRESULT Delete() = 0;

protected:
    ~IUserToolbar() = default;
};

class IDocToolbars : public IDispatch {
public:
    static constexpr TGUID IID{0x600D001D, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    virtual HRESULT Apply() = 0;
    virtual HRESULT ReadFromForm() = 0;
    virtual HRESULT Save() = 0;
    virtual HRESULT get_Load(VARIANT_BOOL* value) = 0;
    virtual HRESULT RestoreDefault() = 0;
    virtual HRESULT ShowAll(VARIANT_BOOL show) = 0;
    virtual HRESULT get_Count(int32_t* value) = 0;
    // The result is typed as IDispatch while AddUserToolbar returns an IUserToolbar, so a caller
    // has to query the entry for the toolbar interface it needs; get_IsUserToolbar tells the kinds
    // apart.
    virtual HRESULT get_Item(int32_t index, ComPtr<IDispatch>* value) = 0;
    virtual HRESULT AddUserToolbar(ComPtr<IUserToolbar>* value) = 0;

protected:
    ~IDocToolbars() = default;
};

class TCUserItem final : public TAutoImpl<TComAutoObject, IUserItem> {
public:
    static constexpr const char* ClassName = "TCUserItem";
    // The constructor stores the pointer and does nothing else. Initialize is a separate virtual
    // step because a call from a base constructor would not reach this override, so it has to run
    // once the object is complete.
    explicit TCUserItem(TUserItem* item) : item_(item) {}
    void Initialize() override;
    // Clears this side of the link alone. It is noexcept because it belongs to the model's
    // destruction, where an escaping exception would end the program.
    void ModelDestroyed() noexcept override { item_ = nullptr; }
    // Null once the model is gone, so a caller has to test the result even while it holds a
    // reference to the twin.
    TUserItem* Item() const { return item_; }

    HRESULT get_Kind(int32_t* value) override;
    HRESULT put_Kind(int32_t value) override;
    HRESULT get_Name(QString* value) override;
    HRESULT put_Name(const QString& value) override;
    HRESULT get_Hint(QString* value) override;
    HRESULT put_Hint(const QString& value) override;
    HRESULT get_Caption(QString* value) override;
    HRESULT put_Caption(const QString& value) override;
    HRESULT get_ImageIndex(int32_t* value) override;
    HRESULT put_ImageIndex(int32_t value) override;
    HRESULT get_Check(VARIANT_BOOL* value) override;
    HRESULT put_Check(VARIANT_BOOL value) override;
    HRESULT get_Grouped(VARIANT_BOOL* value) override;
    HRESULT put_Grouped(VARIANT_BOOL value) override;

private:
    // A plain pointer that does not keep the item alive. Scripts can hold the twin longer than the
    // item exists, so a member must test it for null before use.
    TUserItem* item_;
};

// The members common to both toolbar twins.
template <class I>
class TCDocToolbarOf : public TAutoImpl<TComAutoObject, I> {
public:
    explicit TCDocToolbarOf(TDocToolbar* toolbar) : toolbar_(toolbar) {}
    void Initialize() override;
    void ModelDestroyed() noexcept override { toolbar_ = nullptr; }
    TDocToolbar* Toolbar() const { return toolbar_; }

    HRESULT get_Visible(VARIANT_BOOL* value) override;
    HRESULT put_Visible(VARIANT_BOOL value) override;
    HRESULT get_Position(ComPtr<IPoint>* value) override;
    HRESULT put_Position(IPoint* value) override;
    HRESULT putref_Position(IPoint* value) override;
    HRESULT get_Floating(VARIANT_BOOL* value) override;
    HRESULT put_Floating(VARIANT_BOOL value) override;
    HRESULT get_Caption(QString* value) override;
    HRESULT put_Caption(const QString& value) override;
    HRESULT get_Toolbars(ComPtr<IDispatch>* value) override;
    HRESULT get_IsUserToolbar(VARIANT_BOOL* value) override;

protected:
    // Protected rather than private because TCUserToolbar reads it in user(). It becomes null in
    // ModelDestroyed and does not own the toolbar.
    TDocToolbar* toolbar_;
};

class TCDocToolbar final : public TCDocToolbarOf<IDocToolbar> {
public:
    static constexpr const char* ClassName = "TCDocToolbar";
    using TCDocToolbarOf::TCDocToolbarOf;
};

class TCUserToolbar final : public TCDocToolbarOf<IUserToolbar> {
public:
    static constexpr const char* ClassName = "TCUserToolbar";
    // Accepts a TUserToolbar and nothing wider. The base keeps it as a TDocToolbar, and this
    // narrower parameter is what makes the unchecked cast in user() valid.
    explicit TCUserToolbar(TUserToolbar* toolbar) : TCDocToolbarOf(toolbar) {}

    HRESULT AddItem(int32_t index, int32_t kind, const QString& name, const QString& caption, const QString& hint,
                    int32_t imageIndex, ComPtr<IUserItem>* result) override;
    HRESULT MoveItem(int32_t curIndex, int32_t newIndex) override;
    HRESULT DeleteItem(int32_t index) override;
    HRESULT EditItem(int32_t index, VARIANT_BOOL* result) override;
    HRESULT get_ItemCount(int32_t* value) override;
    HRESULT get_Item(int32_t index, ComPtr<IUserItem>* value) override;
    HRESULT get_ID(int32_t* value) override;
    HRESULT get_CaptionsMode(int32_t* value) override;
    HRESULT put_CaptionsMode(int32_t value) override;
    HRESULT get_PluginName(QString* value) override;
    HRESULT put_PluginName(const QString& value) override;
    HRESULT Delete() override;

private:
    // The cast of a null pointer stays null, so after ModelDestroyed this returns null and the
    // result needs the same test as toolbar_.
    TUserToolbar* user() const { return static_cast<TUserToolbar*>(toolbar_); }
};

class TCDocToolbars final : public TAutoImpl<TComAutoObject, IDocToolbars> {
public:
    static constexpr const char* ClassName = "TCDocToolbars";
    explicit TCDocToolbars(TDocToolbars* toolbars) : toolbars_(toolbars) {}
    void Initialize() override;
    void ModelDestroyed() noexcept override { toolbars_ = nullptr; }
    TDocToolbars* Toolbars() const { return toolbars_; }

    HRESULT Apply() override;
    HRESULT ReadFromForm() override;
    HRESULT Save() override;
    HRESULT get_Load(VARIANT_BOOL* value) override;
    HRESULT RestoreDefault() override;
    HRESULT ShowAll(VARIANT_BOOL show) override;
    HRESULT get_Count(int32_t* value) override;
    HRESULT get_Item(int32_t index, ComPtr<IDispatch>* value) override;
    HRESULT AddUserToolbar(ComPtr<IUserToolbar>* value) override;

private:
    // Not owned, and null after ModelDestroyed; a script that still holds the set's twin then
    // reaches no model through it.
    TDocToolbars* toolbars_;
};

// The twin of an item, created on first request.
ComPtr<IUserItem> UserItemAutoObject(TUserItem* item);

// Start-up step: registers the four factories with their dispatch tables.
void InitializeDocTBarsAuto();
