// System colours over the Qt palette. Each index of the stored system colour table is bound
// to the palette entry that plays the same part in a Qt style; the fixed value beside it (the
// classic Windows default) serves when no GUI application exists (tests, tools).
#include "SysColors.h"

#include <QGuiApplication>
#include <QPalette>

#include <array>

namespace {

struct SysColorEntry {
    QPalette::ColorGroup Group;
    QPalette::ColorRole Role;
    TColor Fallback; // $BBGGRR
};

constexpr QPalette::ColorGroup A = QPalette::Active;
constexpr QPalette::ColorGroup I = QPalette::Inactive;
constexpr QPalette::ColorGroup D = QPalette::Disabled;

// Index: system colour number (clScrollBar = 0 ... clMenuBar = 30).
constexpr std::array<SysColorEntry, 31> SysColorTable{{
    {A, QPalette::Mid, 0xC8C8C8},             // 0 scroll bar track
    {A, QPalette::Dark, 0x000000},            // 1 desktop background
    {A, QPalette::Highlight, 0xD1B499},       // 2 active caption
    {I, QPalette::Mid, 0xDBCDBF},             // 3 inactive caption
    {A, QPalette::Window, 0xF0F0F0},          // 4 menu
    {A, QPalette::Base, 0xFFFFFF},            // 5 window (edit and list background)
    {A, QPalette::Shadow, 0x646464},          // 6 window frame
    {A, QPalette::WindowText, 0x000000},      // 7 menu text
    {A, QPalette::Text, 0x000000},            // 8 window text
    {A, QPalette::HighlightedText, 0x000000}, // 9 caption text
    {A, QPalette::Window, 0xB4B4B4},          // 10 active border
    {I, QPalette::Window, 0xFCF7F4},          // 11 inactive border
    {A, QPalette::Dark, 0xABABAB},            // 12 MDI workspace
    {A, QPalette::Highlight, 0xFF9933},       // 13 selection
    {A, QPalette::HighlightedText, 0xFFFFFF}, // 14 selected text
    {A, QPalette::Button, 0xF0F0F0},          // 15 button face
    {A, QPalette::Dark, 0xA0A0A0},            // 16 button shadow
    {D, QPalette::Text, 0x6D6D6D},            // 17 disabled text
    {A, QPalette::ButtonText, 0x000000},      // 18 button text
    {D, QPalette::WindowText, 0x544E43},      // 19 inactive caption text
    {A, QPalette::Light, 0xFFFFFF},           // 20 button highlight
    {A, QPalette::Shadow, 0x696969},          // 21 3-D dark shadow
    {A, QPalette::Midlight, 0xE3E3E3},        // 22 3-D light
    {A, QPalette::ToolTipText, 0x000000},     // 23 tooltip text
    {A, QPalette::ToolTipBase, 0xE1FFFF},     // 24 tooltip background
    {A, QPalette::NoRole, 0x000000},          // 25 unused: no part of a window has it
    {A, QPalette::Link, 0xCC6600},            // 26 hot-tracked item
    {A, QPalette::Highlight, 0xEAD1B9},       // 27 active caption gradient
    {I, QPalette::Midlight, 0xF2E4D7},        // 28 inactive caption gradient
    {A, QPalette::Highlight, 0xFF9933},       // 29 flat menu selection
    {A, QPalette::Window, 0xF0F0F0},          // 30 menu bar
}};

} // namespace

TColor GetSysColor(int Index)
{
    if (Index < 0 || Index >= static_cast<int>(SysColorTable.size()))
        return 0;
    const SysColorEntry& e = SysColorTable[static_cast<std::size_t>(Index)];
    if (e.Role == QPalette::NoRole || qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return e.Fallback;
    return QColorToColor(QGuiApplication::palette().color(e.Group, e.Role));
}

TColor ColorToRGB(TColor C) { return IsSystemColor(C) ? GetSysColor(static_cast<int>(C & 0xFF)) : C; }

QColor ColorToQColor(TColor C)
{
    const TColor rgb = ColorToRGB(C);
    return QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
}

TColor QColorToColor(const QColor& C)
{
    const QColor rgb = C.toRgb();
    return RGB(rgb.red(), rgb.green(), rgb.blue());
}
