// Hooks of the form layer: the replaceable idle wait of the GUI thread (the map view's point
// input waits through it; the macro host installs its own), and the placement of centred forms
// over the window that was active before them. The owner window and the centring itself live in
// the platform layer (Forms.h); this unit adds the form-position rule on top.
#pragma once
#include "Forms.h"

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
void SetFormPositionKind(QWidget* form, TPosition position);
TPosition FormPositionKind(const QWidget* form);

// CenterOverOwner with the position returned through out-parameters, as callers of the unit use it.
void CenterOverOwner(int width, int height, int& x, int& y);
// The form's left and top; for the four centring kinds, CenterOverOwner of its size instead.
void GetFormPosition(const QWidget* form, int& x, int& y);
