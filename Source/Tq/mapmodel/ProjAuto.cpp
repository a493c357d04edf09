// The projection twin, its dispatch table and factory, and the point converter.
#include "ProjAuto.h"

namespace {

// Shared by two refusals that differ in their code: DISP_E_TYPEMISMATCH for a non-zero handle from
// a script, E_POINTER for a null context passed to DrawPreview.
const QString SNoCanvas = QStringLiteral("Контекст устройства не задан");

// A script cannot hand in a device context: only the null handle passes (and is refused below).
TCanvas* nullCanvasOnly(const TVariant& v)
{
    // Read as 64 bits so that a handle whose low half is zero is still seen as non-zero. A number
    // from a script is never turned into a pointer.
    if (v.ToInt64() != 0)
        throw EOleSysError(SNoCanvas, DISP_E_TYPEMISMATCH);
    return nullptr;
}

// Goes through IUnknown first and then asks for I. If the variant yields no object the result is a
// null pointer and As is not called. The ComPtr returned holds a reference, so the caller can pass
// its raw pointer on for as long as it keeps the ComPtr.
template <class I>
ComPtr<I> interfaceArg(const TVariant& v)
{
    const ComPtr<IUnknown> u = v.ToUnknown();
    return u ? u.As<I>() : ComPtr<I>();
}

// Used only inside SafeCall bodies, so a failure in the conversion is handled there like one in
// the projection.
TModelPoint pointArg(IModelPoint* point) { return ModelPointFromObject(point); }

} // namespace

ComPtr<IDispatch> TProjection::GetAutomationObject()
{
    // An attached twin is handed out again, so repeated calls give callers the same object. The
    // cast by way of IProjection names the one base through which the IDispatch is taken.
    if (auto* twin = AutoObject.TwinAs<TCProjection>())
        return ComPtr<IDispatch>(static_cast<IProjection*>(twin));
    // Creating the twin also records it: Initialize attaches it to AutoObject, where the next call
    // finds it. The local ComPtr keeps it alive until the returned pointer has its own reference.
    const ComPtr<TCProjection> twin = CreateAutoObject<TCProjection>(this);
    return ComPtr<IDispatch>(static_cast<IProjection*>(twin.Get()));
}

void TCProjection::Initialize()
{
    TComAutoObject::Initialize();
    // A twin made by class id has no projection to attach to. The getters below repeat this test
    // and answer with a neutral value instead of failing.
    if (FProjection)
        FProjection->AutoObject.Attach(*this);
}

HRESULT TCProjection::get_Name(QString* Result)
{
    return SafeCall(*this, [&] { *Result = FProjection ? FProjection->GetInfo().Name : QString(); });
}

HRESULT TCProjection::get_Description(QString* Result)
{
    return SafeCall(*this, [&] { *Result = FProjection ? FProjection->GetInfo().Description : QString(); });
}

HRESULT TCProjection::get_HelpContext(int32_t* Result)
{
    return SafeCall(*this, [&] { *Result = FProjection ? FProjection->GetInfo().HelpContext : 0; });
}

HRESULT TCProjection::get_CanDrawPreview(VARIANT_BOOL* Result)
{
    return SafeCall(*this, [&] { *Result = ToVariantBool(FProjection && FProjection->CanDrawPreview()); });
}

HRESULT TCProjection::get_Valid(VARIANT_BOOL* Result)
{
    // True even without a projection, so it does not tell a bound twin from an unbound one;
    // get_Projection does, by giving 0.
    return SafeCall(*this, [&] { *Result = VARIANT_TRUE; });
}

// The index is left unnamed and unused here and in the two text getters that follow: whatever
// number is passed, the text is the same.
HRESULT TCProjection::get_KindText(int32_t, QString* Result)
{
    return SafeCall(*this, [&] { *Result = FProjection ? FProjection->GetKindText() : QString(); });
}

HRESULT TCProjection::get_TypeText(int32_t, QString* Result)
{
    return SafeCall(*this, [&] { *Result = FProjection ? FProjection->GetTypeText() : QString(); });
}

HRESULT TCProjection::get_DistortionText(int32_t, QString* Result)
{
    return SafeCall(*this, [&] { *Result = FProjection ? FProjection->GetDistortionText() : QString(); });
}

HRESULT TCProjection::DrawPreview(HDC DC, IRect* Rect)
{
    return SafeCall(*this, [&] {
        // Comes before the check of DC, so a twin without a projection succeeds and draws nothing
        // even when the context is null. With a projection, a null context is refused before Rect
        // is converted.
        if (!FProjection)
            return;
        if (!DC)
            throw EOleSysError(SNoCanvas, E_POINTER);
        FProjection->DrawPreview(*DC, RectFromObject(Rect));
    });
}

HRESULT TCProjection::Forward(IModelPoint* Point, IModelPoint** Result)
{
    // Result is cleared first, so the caller finds null there if the twin has no projection or the
    // work throws. Detach then gives the new point's only local reference to the caller, who has
    // to release it.
    return SafeCall(*this, [&] {
        *Result = nullptr;
        if (!FProjection)
            return;
        *Result = CreateModelPointObject(ProjectPoint(FProjection, pointArg(Point)), 0).Detach();
    });
}

HRESULT TCProjection::Inverse(IModelPoint* Point, IModelPoint** Result)
{
    return SafeCall(*this, [&] {
        *Result = nullptr;
        if (!FProjection)
            return;
        *Result = CreateModelPointObject(UnprojectPoint(FProjection, pointArg(Point)), 0).Detach();
    });
}

HRESULT TCProjection::get_SourceUnit(int32_t* Result)
{
    // Keeps the low seven bits, so the answer lies between 0 and 127: 0x85 comes out as 5.
    return SafeCall(*this, [&] { *Result = FProjection ? (FProjection->GetSourceUnit() & 0x7F) : 0; });
}

HRESULT TCProjection::get_FlatUnit(int32_t SourceUnit, int32_t* Result)
{
    // Only the answer is masked; SourceUnit goes to the projection just as the caller gave it.
    return SafeCall(*this, [&] { *Result = FProjection ? (FProjection->GetFlatUnit(SourceUnit) & 0x7F) : 0; });
}

HRESULT TCProjection::get_Scale(double* Result)
{
    // The neutral scale is 1, which leaves a multiplied length unchanged, whereas the per-point
    // measures below answer 0 without a projection.
    return SafeCall(*this, [&] { *Result = FProjection ? FProjection->GetScale() : 1.0; });
}

HRESULT TCProjection::AngleAt(IModelPoint* Point, double* Result)
{
    return SafeCall(*this, [&] { *Result = FProjection ? FProjection->GetAngleAt(pointArg(Point)) : 0; });
}

HRESULT TCProjection::ScaleXAt(IModelPoint* Point, double* Result)
{
    return SafeCall(*this, [&] { *Result = FProjection ? FProjection->GetScaleXAt(pointArg(Point)) : 0; });
}

HRESULT TCProjection::ScaleYAt(IModelPoint* Point, double* Result)
{
    return SafeCall(*this, [&] { *Result = FProjection ? FProjection->GetScaleYAt(pointArg(Point)) : 0; });
}

HRESULT TCProjection::MeanScaleAt(IModelPoint* Point, double* Result)
{
    // The free function takes a reference, so the pointer may be dereferenced only in the branch
    // where it is known not to be null.
    return SafeCall(*this, [&] { *Result = FProjection ? GetMeanScaleAt(*FProjection, pointArg(Point)) : 0; });
}

HRESULT TCProjection::get_OffsetX(double* Result)
{
    return SafeCall(*this, [&] { *Result = FProjection ? FProjection->OffsetX : 0; });
}

HRESULT TCProjection::put_OffsetX(double Value)
{
    return SafeCall(*this, [&] {
        // Without a projection the value is dropped and the call still succeeds, so reading the
        // offset back gives 0.
        if (FProjection)
            FProjection->OffsetX = Value;
    });
}

HRESULT TCProjection::get_OffsetY(double* Result)
{
    return SafeCall(*this, [&] { *Result = FProjection ? FProjection->OffsetY : 0; });
}

HRESULT TCProjection::put_OffsetY(double Value)
{
    return SafeCall(*this, [&] {
        if (FProjection)
            FProjection->OffsetY = Value;
    });
}

HRESULT TCProjection::get_Projection(int64_t* Result)
{
    // The address itself, or 0 for none. The detour through intptr_t fits both 32-bit and 64-bit
    // builds. It carries no reference, so it means something only inside this process and while
    // the projection lives.
    return SafeCall(*this, [&] { *Result = static_cast<int64_t>(reinterpret_cast<std::intptr_t>(FProjection)); });
}

void TCProjectionProjectConvertor::Convert(const TDoublePoint& Source, TDoublePoint& Dest)
{
    // The result is worked out before Dest is assigned, so Source and Dest may be the same object.
    // FProjection is passed on without a null check here.
    Dest = ProjectPoint(FProjection, Source);
}

namespace {

using T = TCProjection;
using TArgs = std::span<const TVariant>;

// The helpers below turn a member's out-parameter style into table entries. They capture t by
// reference because they run only during this function, but the handlers they register outlive it
// and so capture the member pointer by value. No handler holds an object; the twin arrives as o
// with each call.
std::shared_ptr<TDispatchTable> projectionTable()
{
    auto t = std::make_shared<TDispatchTableOf<T>>();
    const auto text = [&](const char* name, HRESULT (T::*get)(QString*)) {
        t->Property(QString::fromLatin1(name), [get](T& o, TArgs, TVariant& r) {
            QString s;
            const HRESULT hr = (o.*get)(&s);
            r = TVariant(s);
            return hr;
        });
    };
    const auto flag = [&](const char* name, HRESULT (T::*get)(VARIANT_BOOL*)) {
        t->Property(QString::fromLatin1(name), [get](T& o, TArgs, TVariant& r) {
            VARIANT_BOOL b = VARIANT_FALSE;
            const HRESULT hr = (o.*get)(&b);
            // VARIANT_TRUE is -1, so the comparison makes a real bool; storing b itself would hand
            // the script a number.
            r = TVariant(b != VARIANT_FALSE);
            return hr;
        });
    };
    const auto indexedText = [&](const char* name, HRESULT (T::*get)(int32_t, QString*)) {
        // The 1 is the argument count, on which the unguarded a[0] relies. The same holds for the
        // other one-argument methods.
        t->Method(QString::fromLatin1(name), 1, [get](T& o, TArgs a, TVariant& r) {
            QString s;
            const HRESULT hr = (o.*get)(a[0].ToInteger(), &s);
            r = TVariant(s);
            return hr;
        });
    };
    const auto transform = [&](const char* name, HRESULT (T::*member)(IModelPoint*, IModelPoint**)) {
        t->Method(QString::fromLatin1(name), 1, [member](T& o, TArgs a, TVariant& r) {
            // Kept in a named ComPtr so that the point stays referenced for the whole member call,
            // which gets only the raw pointer.
            const ComPtr<IModelPoint> p = interfaceArg<IModelPoint>(a[0]);
            IModelPoint* out = nullptr;
            const HRESULT hr = (o.*member)(p.Get(), &out);
            ComPtr<IModelPoint> result;
            if (out) {
                // Taking the reference has to come before Release. The point arrives with one
                // reference, the ComPtr makes it two, and Release brings it back to one; in the
                // other order the count could reach zero and destroy the point.
                result = ComPtr<IModelPoint>(out);
                out->Release(); // the member handed over its own reference
            }
            // No point, as from a twin without a projection, becomes an empty variant instead of
            // an object variant holding null.
            r = result ? TVariant::FromDispatch(ComPtr<IUnknown>(result.Get())) : TVariant();
            return hr;
        });
    };
    const auto atPoint = [&](const char* name, HRESULT (T::*member)(IModelPoint*, double*)) {
        t->Method(QString::fromLatin1(name), 1, [member](T& o, TArgs a, TVariant& r) {
            const ComPtr<IModelPoint> p = interfaceArg<IModelPoint>(a[0]);
            double v = 0;
            const HRESULT hr = (o.*member)(p.Get(), &v);
            r = TVariant(v);
            return hr;
        });
    };
    // The only helper that registers a setter as well; there a[0] is the value being assigned.
    const auto offset = [&](const char* name, HRESULT (T::*get)(double*), HRESULT (T::*put)(double)) {
        t->Property(
            QString::fromLatin1(name),
            [get](T& o, TArgs, TVariant& r) {
                double v = 0;
                const HRESULT hr = (o.*get)(&v);
                r = TVariant(v);
                return hr;
            },
            [put](T& o, TArgs a, TVariant&) { return (o.*put)(a[0].ToDouble()); });
    };

    text("Name", &T::get_Name);
    text("Description", &T::get_Description);
    t->Property(QStringLiteral("HelpContext"), [](T& o, TArgs, TVariant& r) {
        int32_t v = 0;
        const HRESULT hr = o.get_HelpContext(&v);
        r = TVariant(v);
        return hr;
    });
    flag("CanDrawPreview", &T::get_CanDrawPreview);
    flag("Valid", &T::get_Valid);
    indexedText("KindText", &T::get_KindText);
    indexedText("TypeText", &T::get_TypeText);
    indexedText("DistortionText", &T::get_DistortionText);
    t->Method(QStringLiteral("DrawPreview"), 2, [](T& o, TArgs a, TVariant&) {
        // nullCanvasOnly throws before the member is entered, so this handler needs its own
        // SafeCall. OleCheck turns the member's failure code back into an exception for that same
        // SafeCall. A null handle thus ends in E_POINTER with a projection, and in success without
        // one.
        return SafeCall(o, [&] {
            // Only a null context passes, which the member refuses before reading the rectangle.
            OleCheck(o.DrawPreview(nullCanvasOnly(a[0]), nullptr));
        });
    });
    transform("Forward", &T::Forward);
    transform("Inverse", &T::Inverse);
    t->Property(QStringLiteral("SourceUnit"), [](T& o, TArgs, TVariant& r) {
        int32_t v = 0;
        const HRESULT hr = o.get_SourceUnit(&v);
        r = TVariant(v);
        return hr;
    });
    t->Method(QStringLiteral("FlatUnit"), 1, [](T& o, TArgs a, TVariant& r) {
        int32_t v = 0;
        const HRESULT hr = o.get_FlatUnit(a[0].ToInteger(), &v);
        r = TVariant(v);
        return hr;
    });
    t->Property(QStringLiteral("Scale"), [](T& o, TArgs, TVariant& r) {
        double v = 0;
        const HRESULT hr = o.get_Scale(&v);
        r = TVariant(v);
        return hr;
    });
    atPoint("AngleAt", &T::AngleAt);
    atPoint("ScaleXAt", &T::ScaleXAt);
    atPoint("ScaleYAt", &T::ScaleYAt);
    atPoint("MeanScaleAt", &T::MeanScaleAt);
    offset("OffsetX", &T::get_OffsetX, &T::put_OffsetX);
    offset("OffsetY", &T::get_OffsetY, &T::put_OffsetY);
    t->Property(QStringLiteral("Projection"), [](T& o, TArgs, TVariant& r) {
        int64_t v = 0;
        const HRESULT hr = o.get_Projection(&v);
        r = TVariant(v);
        return hr;
    });
    return t;
}

} // namespace

// One table serves all the twins, since its handlers keep no object of their own.
void InitializeProjAuto()
{
    // A twin made by class id has no projection: it answers with the neutral values.
    RegisterTwin<TCProjection, IProjection, true>(projectionTable(), TwinClassId(0x60040027),
                                                  QStringLiteral("Kelvo.Projection"));
}
