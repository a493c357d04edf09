/*
 * Maps issued numbers to a kind and a resolver callback in one process-wide table. Issuing adds an
 * entry and revoking erases it; a lookup compares the kind before it calls the resolver, so the
 * table holds callbacks rather than object pointers.
 */
#include "ScriptHandles.h"

#include "OleAuto.h"

#include <unordered_map>

namespace {

const QString SBadHandle = QStringLiteral("%1: неверный дескриптор");

struct TEntry {
    TScriptHandleKind Kind;
    TScriptHandleResolver Resolver;
};

struct THandleTable {
    std::unordered_map<int64_t, TEntry> Entries;
    // Odd, far from small integers and addresses, so that a stray number is unlikely to match.
    int64_t Next = 0x4B560001;
};

THandleTable& table()
{
    // Built on the first call, so static initialisers elsewhere can already issue handles.
    static THandleTable instance;
    return instance;
}

} // namespace

int64_t IssueScriptHandle(TScriptHandleKind Kind, TScriptHandleResolver Resolver)
{
    THandleTable& t = table();
    const int64_t handle = t.Next;
    // A step of two keeps handles odd: 0x4B560001, then 0x4B560003.
    t.Next += 2;
    t.Entries.emplace(handle, TEntry{Kind, std::move(Resolver)});
    return handle;
}

void RevokeScriptHandle(int64_t Handle) { table().Entries.erase(Handle); }

void* ResolveScriptHandle(int64_t Handle, TScriptHandleKind Kind)
{
    const auto& entries = table().Entries;
    const auto it = entries.find(Handle);
    if (it == entries.end() || it->second.Kind != Kind || !it->second.Resolver)
        return nullptr;
    return it->second.Resolver();
}

void* ScriptHandleArgument(const TVariant& Value, TScriptHandleKind Kind, const char* Member)
{
    const int64_t handle = Value.ToInt64();
    if (handle == 0)
        return nullptr;
    // Unknown handle, wrong kind and vanished object all give null here and share one error.
    if (void* object = ResolveScriptHandle(handle, Kind))
        return object;
    throw EOleSysError(SBadHandle.arg(QLatin1String(Member)), DISP_E_TYPEMISMATCH);
}
