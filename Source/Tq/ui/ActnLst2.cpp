// The action-list shortcut hook.
#include "ActnLst2.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

namespace {

TShortCutHook g_shortCutHook; // process-wide; empty in this system

// Asks the hook before the shortcut test of a key: 1 lets the shortcuts have the key even when
// the focused widget would take it, 2 keeps it from them, 0 leaves the stock test alone.
class TShortCutCheck : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ShortcutOverride || !g_shortCutHook)
            return false;
        auto* w = qobject_cast<QWidget*>(watched);
        uint8_t answer = 0;
        try {
            answer =
                CheckShortCutHook(w ? static_cast<QObject*>(w->window()) : watched, *static_cast<QKeyEvent*>(event));
        } catch (...) {
            return false; // a failing hook leaves the stock test alone
        }
        if (answer == 1) {
            event->ignore();
            return true;
        }
        if (answer == 2) {
            event->accept();
            return true;
        }
        return false;
    }
};

} // namespace

TShortCutHook SetShortCutHook(TShortCutHook hook)
{
    std::swap(g_shortCutHook, hook);
    static QPointer<TShortCutCheck> check;
    if (g_shortCutHook && !check && qApp) {
        check = new TShortCutCheck(qApp);
        qApp->installEventFilter(check);
    }
    return hook;
}

uint8_t CheckShortCutHook(QObject* component, const QKeyEvent& key)
{
    return g_shortCutHook ? g_shortCutHook(component, key) : 0;
}
