// The shortcut hook of action lists: asked before the stock shortcut test (1 is a shortcut,
// 2 is not, 0 goes on with the stock test). Nothing in the system sets it.
#pragma once
#include <QObject>
#include <cstdint>
#include <functional>

class QKeyEvent;

using TShortCutHook = std::function<uint8_t(QObject* component, const QKeyEvent& key)>;

TShortCutHook SetShortCutHook(TShortCutHook hook);
// The hook's answer, 0 when no hook is set.
uint8_t CheckShortCutHook(QObject* component, const QKeyEvent& key);
