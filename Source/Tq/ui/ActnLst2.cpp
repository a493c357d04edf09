// The action-list shortcut hook.
#include "ActnLst2.h"

namespace {

TShortCutHook g_shortCutHook; // process-wide; empty in this system

} // namespace

TShortCutHook SetShortCutHook(TShortCutHook hook)
{
    std::swap(g_shortCutHook, hook);
    return hook;
}

uint8_t CheckShortCutHook(QObject* component, const QKeyEvent& key)
{
    return g_shortCutHook ? g_shortCutHook(component, key) : 0;
}
