// Idle wait and form positions.
#include "Forms2.h"

#include <QAbstractEventDispatcher>
#include <algorithm>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QVariant>
#include <QWidget>

namespace {

// Offers an idle wait that a hook can replace, and places windows at the moment they are shown. A
// form's position kind is kept as a property on the widget, and the avoided rectangle in
// process-wide variables; one event filter on the application reads both at each Show event. The
// filter is installed when first needed.
TIdleWaitHook g_idleWaitHook; // the process-wide idle hook; the macro host sets it

const char* const kPositionProperty = "Position";

bool g_popupAvoidActive = false;
QRect g_popupAvoidRect;

bool IsCentring(TPosition position)
{
    return position == poScreenCenter || position == poDesktopCenter || position == poMainFormCenter
           || position == poOwnerFormCenter;
}

// Places windows as they are shown: centred forms by the form-position rule, popup menus clear
// of the avoided rectangle.
class TShowPlacement : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Show)
            return false;
        auto* w = qobject_cast<QWidget*>(watched);
        // Child widgets get Show events too; only top-level windows are placed.
        if (!w || !w->isWindow())
            return false;
        if (auto* menu = qobject_cast<QMenu*>(w)) {
            if (g_popupAvoidActive && !g_popupAvoidRect.isEmpty()) {
                const QScreen* screen = menu->screen() ? menu->screen() : QGuiApplication::primaryScreen();
                const QRect screenRect = screen ? screen->geometry() : QRect();
                menu->move(AvoidPopupRect(menu->geometry(), g_popupAvoidRect, screenRect).topLeft());
            }
        } else if (IsCentring(FormPositionKind(w))) {
            int x = 0, y = 0;
            GetFormPosition(w, x, y);
            w->move(x, y);
        }
        // The event is never consumed, so the window still handles its own Show.
        return false;
    }
};

void InstallShowPlacement()
{
    // The application owns the filter. QPointer turns null when it is destroyed, so a later
    // application gets a new one. Without an application nothing is installed.
    static QPointer<TShowPlacement> filter;
    if (!filter && qApp) {
        filter = new TShowPlacement(qApp);
        qApp->installEventFilter(filter);
    }
}

} // namespace

TIdleWaitHook SetIdleWaitHook(TIdleWaitHook hook)
{
    // After the swap the parameter holds the previous hook, which the caller can put back later.
    std::swap(g_idleWaitHook, hook);
    return hook;
}

const TIdleWaitHook& IdleWaitHook() { return g_idleWaitHook; }

void IdleWait()
{
    if (g_idleWaitHook) {
        g_idleWaitHook();
        return;
    }
    // Sleeps until an event arrives if none is pending.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void SetFormPositionKind(QWidget* form, TPosition position)
{
    form->setProperty(kPositionProperty, static_cast<int>(position));
    if (IsCentring(position))
        InstallShowPlacement();
}

TPosition FormPositionKind(const QWidget* form)
{
    const QVariant v = form->property(kPositionProperty);
    // A form without the property counts as poDesigned and stays where it is.
    return v.isValid() ? static_cast<TPosition>(v.toInt()) : poDesigned;
}

void CenterOverOwner(int width, int height, int& x, int& y)
{
    const QPoint p = CenterOverOwner(QSize(width, height));
    x = p.x();
    y = p.y();
}

void GetFormPosition(const QWidget* form, int& x, int& y)
{
    // The current position is the answer for kinds that do not centre. The form is not moved here.
    x = form->x();
    y = form->y();
    switch (FormPositionKind(form)) {
    case poScreenCenter:
    case poDesktopCenter:
    case poMainFormCenter:
    case poOwnerFormCenter: CenterOverOwner(form->width(), form->height(), x, y); break;
    default: break;
    }
}

bool PopupAvoidActive() { return g_popupAvoidActive; }

void SetPopupAvoidActive(bool value)
{
    g_popupAvoidActive = value;
    if (value)
        InstallShowPlacement();
}

QRect PopupAvoidRect() { return g_popupAvoidRect; }

void SetPopupAvoidRect(const QRect& rect) { g_popupAvoidRect = rect; }

QRect AvoidPopupRect(const QRect& popup, const QRect& avoid, const QRect& screen)
{
    if (!popup.intersects(avoid))
        return popup;
    // On a screen 1920 wide, a popup 300 wide at x = 1800 moves to 1620. One wider than the screen
    // starts at its left edge.
    const auto clampX = [&](int x) { return std::max(screen.left(), std::min(x, screen.right() + 1 - popup.width())); };
    const auto clampY = [&](int y) {
        return std::max(screen.top(), std::min(y, screen.bottom() + 1 - popup.height()));
    };
    QRect r = popup;
    // Tried in order: below, above, right, left; if none fits, the popup stays put. QRect's
    // bottom() is the last row inside, hence the + 1: avoiding rows 900 to 949 on a screen 1080
    // high, a popup 200 high would end at 1150, so it goes above, to y = 700.
    if (avoid.bottom() + 1 + popup.height() <= screen.bottom() + 1) {
        r.moveTo(clampX(popup.x()), avoid.bottom() + 1);
    } else if (avoid.top() - popup.height() >= screen.top()) {
        r.moveTo(clampX(popup.x()), avoid.top() - popup.height());
    } else if (avoid.right() + 1 + popup.width() <= screen.right() + 1) {
        r.moveTo(avoid.right() + 1, clampY(popup.y()));
    } else if (avoid.left() - popup.width() >= screen.left()) {
        r.moveTo(avoid.left() - popup.width(), clampY(popup.y()));
    }
    return r;
}
