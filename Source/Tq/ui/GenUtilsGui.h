// The widget half of the general utilities: menu items made from model verbs and two painting
// helpers for owner-drawn windows. Kept apart from GenUtils so that the model libraries never
// need a widget header.
#pragma once
#include "GenUtils.h"
#include "SysColors.h"

class QAction;
class QObject;
class QPainter;
class QWidget;

// A new action owned by Owner; the image index is kept in the property "ImageIndex", a default
// verb gets a bold font, a radio item is checkable (its group is the caller's business).
QAction* CreateMenuItemFromVerb(const TMenuVerb& Verb, QObject* Owner);

// Fills the widget's whole rectangle; clDefault means the window colour.
void FillWindowBackground(QWidget* Wnd, QPainter& DC, TColor Color);

// Paints the visible scroll bars of a scroll area (and the corner between them) with the style.
struct TScrollBarsDrawn {
    bool Horz = false;
    bool Vert = false;
};
TScrollBarsDrawn DrawThemedScrollBars(QWidget* Wnd, QPainter& DC);
