// Handles that scripts may hold for native objects (a bitmap, a device context, a drawing canvas,
// a window, a view). A handle is a number that names nothing by itself: it is looked up here and
// resolved at the time of use, so a handle whose object has gone, that was revoked or that never
// was issued resolves to nothing instead of to freed memory. Handles are never reused within a
// process.
#pragma once
#include "Variants.h"

#include <cstdint>
#include <functional>

enum class TScriptHandleKind : uint8_t { Bitmap, DeviceContext, Window, View, Canvas };

// What the handle names right now; null once the object is gone.
using TScriptHandleResolver = std::function<void*()>;

// A new handle of Kind; never 0.
int64_t IssueScriptHandle(TScriptHandleKind Kind, TScriptHandleResolver Resolver);
// Forgets Handle; unknown handles are ignored.
void RevokeScriptHandle(int64_t Handle);
// The object behind Handle when it was issued with Kind and its object still lives; else null.
void* ResolveScriptHandle(int64_t Handle, TScriptHandleKind Kind);

// The native object a script passes as Kind: 0 gives null; a live handle of that kind gives its
// object; anything else raises EOleSysError DISP_E_TYPEMISMATCH naming Member.
void* ScriptHandleArgument(const TVariant& Value, TScriptHandleKind Kind, const char* Member);
template <class T>
T* ScriptHandleArgumentAs(const TVariant& Value, TScriptHandleKind Kind, const char* Member)
{
    return static_cast<T*>(ScriptHandleArgument(Value, Kind, Member));
}
