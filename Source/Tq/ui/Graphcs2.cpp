// Pixel formats and their names.
#include "Graphcs2.h"

namespace {

// Derives a pixel format from bit depth and green mask, and supplies the display names of the
// formats. PixelFormatOf reads one flag shared by the whole program; callers switch it on for a
// query and then put back the value they found, or later queries elsewhere change their answers.
bool g_extendedPixelFormats = false; // on only around the raster code's own queries

} // namespace

const QStringList& PixelFormatNames()
{
    static const QStringList names{
        QStringLiteral("системный формат"), QStringLiteral("1 бит/пиксел"),  QStringLiteral("4 бит/пиксел"),
        QStringLiteral("8 бит/пиксел"),     QStringLiteral("15 бит/пиксел"), QStringLiteral("16 бит/пиксел"),
        QStringLiteral("24 бит/пиксел"),    QStringLiteral("32 бит/пиксел"), QStringLiteral("неизвестный формат"),
        QStringLiteral("12 бит/пиксел"),    QStringLiteral("32 бит/пиксел"),
    };
    return names;
}

bool ExtendedPixelFormats() { return g_extendedPixelFormats; }

void SetExtendedPixelFormats(bool value) { g_extendedPixelFormats = value; }

TPixelFormat PixelFormatOf(int bitsPerPixel, bool bitFields, uint32_t greenMask)
{
    switch (bitsPerPixel) {
    case 1: return pf1bit;
    case 4: return pf4bit;
    case 8: return pf8bit;
    case 24: return pf24bit;
    case 16:
        if (!bitFields)
            return pf15bit; // plain 16-bit bitmaps are 5-5-5
        // The width of the green mask tells the layout: 0x7E0 has six bits (5-6-5), 0x3E0 five
        // (5-5-5) and 0xF0 four (4-4-4). The last two give pfCustom while the flag is off.
        if (greenMask == 0x7E0)
            return pf16bit;
        if (g_extendedPixelFormats && greenMask == 0x3E0)
            return pf15bit;
        if (g_extendedPixelFormats && greenMask == 0xF0)
            return pf12bit;
        return pfCustom;
    case 32:
        if (!bitFields)
            return pf32bit;
        if (g_extendedPixelFormats && greenMask == 0xFF0000)
            return pf32bitEx;
        return pfCustom;
    default: return pfCustom;
    }
}
