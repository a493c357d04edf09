// TCMenuVerb: the read-only script-side twin of a menu verb record, through which the twins of
// composition layers hand their menu commands to scripts. It holds its own copy of the record
// and never changes.
#pragma once
#include "AutoObjs.h"
#include "GenUtils.h"

class IMenuVerb : public IDispatch {
public:
    static constexpr TGUID IID{0x600D0013, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    virtual HRESULT get_Caption(QString* value) = 0;
    virtual HRESULT get_Checked(VARIANT_BOOL* value) = 0;
    virtual HRESULT get_Default(VARIANT_BOOL* value) = 0;
    virtual HRESULT get_Disabled(VARIANT_BOOL* value) = 0;
    virtual HRESULT get_RadioItem(VARIANT_BOOL* value) = 0;
    virtual HRESULT get_ShortCut(uint16_t* value) = 0;
    virtual HRESULT get_Visible(VARIANT_BOOL* value) = 0;
    virtual HRESULT get_ImageIndex(int32_t* value) = 0;
};

class TCMenuVerb final : public TAutoImpl<TComAutoObject, IMenuVerb> {
public:
    static constexpr const char* ClassName = "TCMenuVerb";
    explicit TCMenuVerb(const TMenuVerb& verb) : verb_(verb) {}

    HRESULT get_Caption(QString* value) override;
    HRESULT get_Checked(VARIANT_BOOL* value) override;
    HRESULT get_Default(VARIANT_BOOL* value) override;
    HRESULT get_Disabled(VARIANT_BOOL* value) override;
    HRESULT get_RadioItem(VARIANT_BOOL* value) override;
    HRESULT get_ShortCut(uint16_t* value) override;
    HRESULT get_Visible(VARIANT_BOOL* value) override;
    HRESULT get_ImageIndex(int32_t* value) override;

    const TMenuVerb& Verb() const { return verb_; }

private:
    const TMenuVerb verb_;
};

// A new twin over a copy of the verb; EOleError when InitializeMenuVerbs has not run.
ComPtr<IMenuVerb> CreateMenuVerbAutoObject(const TMenuVerb& verb);

// Start-up step: registers the factory of TCMenuVerb with its dispatch table.
void InitializeMenuVerbs();
