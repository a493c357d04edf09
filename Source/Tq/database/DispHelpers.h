// Dispatch-table helpers of the database twins: every member answers its detached default when
// the twin has lost its object, and turns exceptions into the twin's error result.
#pragma once
#include "OleAuto.h"

#include <functional>
#include <span>

namespace disphelpers {

using TArgs = std::span<const TVariant>;

inline TVariant dispatchOf(IDispatch* d)
{
    return d ? TVariant::FromDispatch(ComPtr<IUnknown>(static_cast<IUnknown*>(d))) : TVariant();
}

template <class W, class Target>
void prop(TDispatchTableOf<W>& t, const char* name, TVariant detached, std::function<TVariant(Target&, TArgs)> get,
          std::function<void(Target&, const TVariant&)> set = {})
{
    auto getter = [detached, get](W& w, TArgs args, TVariant& r) -> HRESULT {
        Target* target = w.TargetObject();
        if (!target) {
            r = detached;
            return S_OK;
        }
        return SafeCall(w, [&] { r = get(*target, args); });
    };
    if (!set) {
        t.Property(QString::fromLatin1(name), getter);
        return;
    }
    auto setter = [set](W& w, TArgs args, TVariant&) -> HRESULT {
        Target* target = w.TargetObject();
        if (!target || args.empty())
            return S_OK;
        return SafeCall(w, [&] { set(*target, args.back()); });
    };
    t.Property(QString::fromLatin1(name), getter, setter);
}

template <class W, class Target>
void method(TDispatchTableOf<W>& t, const char* name, int argc, std::function<TVariant(Target&, TArgs)> f,
            TVariant detached = TVariant())
{
    t.Method(QString::fromLatin1(name), argc, [f, detached](W& w, TArgs args, TVariant& r) -> HRESULT {
        Target* target = w.TargetObject();
        if (!target) {
            r = detached;
            return S_OK;
        }
        return SafeCall(w, [&] { r = f(*target, args); });
    });
}

// The model's twin: the one its anchor holds, else a new one attached to the anchor.
template <class T, class Model>
ComPtr<IDispatch> twinOf(Model* model, TTwinAnchor& anchor)
{
    if (auto* existing = dynamic_cast<T*>(anchor.Twin()))
        return ComPtr<IDispatch>(static_cast<IDispatch*>(existing));
    ComPtr<T> twin = CreateAutoObject<T>(model);
    anchor.Attach(*twin);
    return ComPtr<IDispatch>(static_cast<IDispatch*>(twin.Get()));
}

// The setter side of an indexed read-only property.
template <class W>
auto readOnly()
{
    return [](W&, TArgs, TVariant&) -> HRESULT { return S_OK; };
}

} // namespace disphelpers
