// What the canvas needs from the widget layer: device contexts over windows (GetDC in Canvas.h).
// The platform's GUI part installs them with its application object and its start-up step;
// until then a window has no context.
#pragma once
#include <QImage>

class TCanvas;
class QWidget;

class IWindowContexts {
public:
    virtual ~IWindowContexts() = default;
    // The canvas on the window's backing image; the same one until it is released.
    virtual TCanvas* GetDC(QWidget* Wnd) = 0;
    // Ends the drawing of DC (taken from Wnd) and repaints the window.
    virtual void ReleaseDC(QWidget* Wnd, TCanvas* DC) = 0;
    // Null image when no context was ever taken.
    virtual QImage BackingImage(QWidget* Wnd) = 0;
};

// Null removes them; the previous ones are answered.
IWindowContexts* SetWindowContexts(IWindowContexts* Contexts);
