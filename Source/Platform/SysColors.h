// Platform colours: TColor ($00BBGGRR), the named colour constants, and the system colours
// (high byte 0xFF, low byte the system colour index) resolved through the application's Qt
// palette. Everything that paints converts TColor to QColor here, at the boundary.
#pragma once
#include <QColor>
#include <cstdint>

// Red in bits 0-7, green 8-15, blue 16-23; high byte 0xFF marks a system colour.
using TColor = std::uint32_t;

constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clMoneyGreen = 0xC0DCC0;
constexpr TColor clSkyBlue = 0xF0CAA6;
constexpr TColor clCream = 0xF0FBFF;
constexpr TColor clMedGray = 0xA4A0A0;

constexpr TColor SystemColorFlag = 0xFF000000;
constexpr TColor clScrollBar = SystemColorFlag | 0;
constexpr TColor clBackground = SystemColorFlag | 1;
constexpr TColor clActiveCaption = SystemColorFlag | 2;
constexpr TColor clInactiveCaption = SystemColorFlag | 3;
constexpr TColor clMenu = SystemColorFlag | 4;
constexpr TColor clWindow = SystemColorFlag | 5;
constexpr TColor clWindowFrame = SystemColorFlag | 6;
constexpr TColor clMenuText = SystemColorFlag | 7;
constexpr TColor clWindowText = SystemColorFlag | 8;
constexpr TColor clCaptionText = SystemColorFlag | 9;
constexpr TColor clActiveBorder = SystemColorFlag | 10;
constexpr TColor clInactiveBorder = SystemColorFlag | 11;
constexpr TColor clAppWorkSpace = SystemColorFlag | 12;
constexpr TColor clHighlight = SystemColorFlag | 13;
constexpr TColor clHighlightText = SystemColorFlag | 14;
constexpr TColor clBtnFace = SystemColorFlag | 15;
constexpr TColor clBtnShadow = SystemColorFlag | 16;
constexpr TColor clGrayText = SystemColorFlag | 17;
constexpr TColor clBtnText = SystemColorFlag | 18;
constexpr TColor clInactiveCaptionText = SystemColorFlag | 19;
constexpr TColor clBtnHighlight = SystemColorFlag | 20;
constexpr TColor cl3DDkShadow = SystemColorFlag | 21;
constexpr TColor cl3DLight = SystemColorFlag | 22;
constexpr TColor clInfoText = SystemColorFlag | 23;
constexpr TColor clInfoBk = SystemColorFlag | 24;
constexpr TColor clHotLight = SystemColorFlag | 26;
constexpr TColor clGradientActiveCaption = SystemColorFlag | 27;
constexpr TColor clGradientInactiveCaption = SystemColorFlag | 28;
constexpr TColor clMenuHighlight = SystemColorFlag | 29;
constexpr TColor clMenuBar = SystemColorFlag | 30;

constexpr bool IsSystemColor(TColor C) { return (C & 0xFF000000u) == SystemColorFlag; }

// The plain colour of a system colour index (0 for an unknown index), taken from the running
// application's palette, or from classic defaults when there is no GUI application.
TColor GetSysColor(int Index);

// A system colour becomes its plain colour; every other value is returned as it is (clNone and
// clDefault included: they name no colour and stay markers for the caller).
TColor ColorToRGB(TColor C);

inline constexpr int GetRValue(TColor C) { return static_cast<int>(C & 0xFF); }
inline constexpr int GetGValue(TColor C) { return static_cast<int>((C >> 8) & 0xFF); }
inline constexpr int GetBValue(TColor C) { return static_cast<int>((C >> 16) & 0xFF); }
inline constexpr TColor RGB(int R, int G, int B)
{
    return static_cast<TColor>((R & 0xFF) | ((G & 0xFF) << 8) | ((B & 0xFF) << 16));
}

// Opaque QColor of the resolved colour.
QColor ColorToQColor(TColor C);
TColor QColorToColor(const QColor& C);
