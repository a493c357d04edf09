// The menu verb twin and its factory.
#include "MenuVerbs.h"

namespace {

// Shared body of the getters below. T is deduced from both the pointer and the value, so the two
// types must match exactly; that is why the flags pass through ToVariantBool before they get here.
template <class T>
HRESULT store(TCMenuVerb& self, T* out, const T& value)
{
    // A null pointer is answered with E_POINTER before anything is written through it.
    if (!out)
        return E_POINTER;
    // The assignment runs inside SafeCall, and the HRESULT of that call becomes the getter's
    // result.
    return SafeCall(self, [&] { *out = value; });
}

} // namespace

HRESULT TCMenuVerb::get_Caption(QString* value) { return store(*this, value, verb_.Caption); }
HRESULT TCMenuVerb::get_Checked(VARIANT_BOOL* value) { return store(*this, value, ToVariantBool(verb_.Checked)); }
HRESULT TCMenuVerb::get_Default(VARIANT_BOOL* value) { return store(*this, value, ToVariantBool(verb_.Default)); }
HRESULT TCMenuVerb::get_Disabled(VARIANT_BOOL* value) { return store(*this, value, ToVariantBool(verb_.Disabled)); }
HRESULT TCMenuVerb::get_RadioItem(VARIANT_BOOL* value) { return store(*this, value, ToVariantBool(verb_.RadioItem)); }
HRESULT TCMenuVerb::get_ShortCut(uint16_t* value) { return store(*this, value, verb_.ShortCut); }
HRESULT TCMenuVerb::get_Visible(VARIANT_BOOL* value) { return store(*this, value, ToVariantBool(verb_.Visible)); }
HRESULT TCMenuVerb::get_ImageIndex(int32_t* value) { return store(*this, value, verb_.ImageIndex); }

ComPtr<IMenuVerb> CreateMenuVerbAutoObject(const TMenuVerb& verb) { return CreateAutoObject<TCMenuVerb>(verb); }

// Fills a table that maps property names to the getters, then hands it to the class factory. Each
// handler ignores its arguments, calls the getter on a local variable and converts that to a
// TVariant.
void InitializeMenuVerbs()
{
    auto table = std::make_shared<TDispatchTableOf<TCMenuVerb>>();
    table->Property(QStringLiteral("Caption"), [](TCMenuVerb& t, std::span<const TVariant>, TVariant& r) {
        QString s;
        const HRESULT hr = t.get_Caption(&s);
        // The result is set whatever hr says, so after a failed getter it holds the local's
        // starting value.
        r = TVariant::FromOleStr(s);
        return hr;
    });
    using TBoolGetter = HRESULT (TCMenuVerb::*)(VARIANT_BOOL*);
    // Registers one boolean property. The inner lambda outlives this function inside the table, so
    // it captures the member pointer by value; the outer one runs only here and may use
    // references.
    const auto flag = [&](const char* name, TBoolGetter get) {
        table->Property(QString::fromLatin1(name), [get](TCMenuVerb& t, std::span<const TVariant>, TVariant& r) {
            VARIANT_BOOL b = VARIANT_FALSE;
            const HRESULT hr = (t.*get)(&b);
            // VARIANT_TRUE is -1, so the value is compared with VARIANT_FALSE to get a plain bool.
            r = TVariant(b != VARIANT_FALSE);
            return hr;
        });
    };
    flag("Checked", &TCMenuVerb::get_Checked);
    flag("Default", &TCMenuVerb::get_Default);
    flag("Disabled", &TCMenuVerb::get_Disabled);
    flag("RadioItem", &TCMenuVerb::get_RadioItem);
    table->Property(QStringLiteral("ShortCut"), [](TCMenuVerb& t, std::span<const TVariant>, TVariant& r) {
        uint16_t v = 0;
        const HRESULT hr = t.get_ShortCut(&v);
        // Widening from unsigned keeps codes with the 0x8000 bit positive: 0x8053 becomes 32851.
        r = TVariant(int32_t(v));
        return hr;
    });
    flag("Visible", &TCMenuVerb::get_Visible);
    table->Property(QStringLiteral("ImageIndex"), [](TCMenuVerb& t, std::span<const TVariant>, TVariant& r) {
        int32_t v = 0;
        const HRESULT hr = t.get_ImageIndex(&v);
        r = TVariant(v);
        return hr;
    });
    TAutoObjectFactory f;
    f.ClassName = QString::fromLatin1(TCMenuVerb::ClassName);
    f.ClassId = TGUID{0x600D0012, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3B}};
    f.InterfaceId = IMenuVerb::IID;
    f.ErrorIID = IMenuVerb::IID;
    f.ProgID = QStringLiteral("Kelvo.MenuVerb");
    // The table is moved away here, so properties have to be added before this point.
    f.DispatchTable = std::move(table);
    ComClassManager().Register(std::move(f));
}
