// The bitmap pixel formats of the system's graphics layer: two formats beyond the stock nine
// (a 12-bit 4-4-4 one and a second 32-bit one), their display names, and the switch that lets
// the pixel-format query report them for bit-field bitmaps.
#pragma once
#include <QStringList>
#include <cstdint>

enum TPixelFormat {
    pfDevice,
    pf1bit,
    pf4bit,
    pf8bit,
    pf15bit,
    pf16bit,
    pf24bit,
    pf32bit,
    pfCustom,
    pf12bit,
    pf32bitEx,
};

// "системный формат" ... "32 бит/пиксел", in pixel-format order (11 names).
const QStringList& PixelFormatNames();

bool ExtendedPixelFormats();
void SetExtendedPixelFormats(bool value);

// Turns the extended formats on for its scope (as the raster code does around its queries).
class TExtendedPixelFormatsScope {
public:
    TExtendedPixelFormatsScope() : previous_(ExtendedPixelFormats()) { SetExtendedPixelFormats(true); }
    ~TExtendedPixelFormatsScope() { SetExtendedPixelFormats(previous_); }
    TExtendedPixelFormatsScope(const TExtendedPixelFormatsScope&) = delete;
    TExtendedPixelFormatsScope& operator=(const TExtendedPixelFormatsScope&) = delete;

private:
    bool previous_;
};

// The pixel format of a bitmap by its bits per pixel and, for bit-field bitmaps, its green mask.
TPixelFormat PixelFormatOf(int bitsPerPixel, bool bitFields, uint32_t greenMask);
