// Hooks of the form layer: the replaceable idle wait of the GUI thread (the map view's point
// input waits through it; the macro host installs its own), and the placement of centred forms
// over the window that was active before them. The owner window and the centring itself live in
// the platform layer (Forms.h); this unit adds the form-position rule on top.
#pragma once
#include "Forms.h"

#include <QRect>
#include <functional>

using TIdleWaitHook = std::function<void()>;

// The process-wide idle hook (empty by default); answers the previous one.
TIdleWaitHook SetIdleWaitHook(TIdleWaitHook hook);
const TIdleWaitHook& IdleWaitHook();

// Calls the idle hook when set; otherwise waits until the GUI thread has an event and handles it.
void IdleWait();

// How a form is placed when shown; kept in the form's "Position" property (an int).
enum TPosition {
    poDesigned,
    poDefault,
    poDefaultPosOnly,
    poDefaultSizeOnly,
    poScreenCenter,
    poDesktopCenter,
    poMainFormCenter,
    poOwnerFormCenter,
};
// Setting a centring kind also makes the form's showing follow GetFormPosition.
void SetFormPositionKind(QWidget* form, TPosition position);
TPosition FormPositionKind(const QWidget* form);

// CenterOverOwner with the position returned through out-parameters, as callers of the unit use it.
void CenterOverOwner(int width, int height, int& x, int& y);
// The form's left and top; for the four centring kinds, CenterOverOwner of its size instead.
void GetFormPosition(const QWidget* form, int& x, int& y);

// Placing popup menus clear of a screen rectangle: while PopupAvoidActive is on, a popup menu
// shown anywhere is moved so that it does not cover PopupAvoidRect (below it, else above, else
// right of it, else left), kept on the screen.
bool PopupAvoidActive();
void SetPopupAvoidActive(bool value);
QRect PopupAvoidRect();
void SetPopupAvoidRect(const QRect& rect);
// Where a popup of the given geometry goes on that screen under the rule above.
QRect AvoidPopupRect(const QRect& popup, const QRect& avoid, const QRect& screen);
