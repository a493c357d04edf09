// Colour arithmetic shared by the toolkit and the drawing surfaces: TColor to ARGB, the 51 named
// palettes (stepped and graded) with the colour at any fraction along them, the web-safe cube,
// integer RGB <-> HSV, weighted blending, and the menu colour scheme.
#pragma once
#include "ObjBase.h"
#include "SysColors.h"

#include <QString>

#include <cstdint>
#include <optional>

// Alpha in bits 24-31, red 16-23, green 8-15, blue 0-7.
using TARGB = std::uint32_t;
using TGPColor = std::uint32_t;

// RGB integer of the HSV routines: red 16-23, green 8-15, blue 0-7.
using TRGBInt = std::int32_t;

// Memory order blue, green, red.
struct TRGBTriple {
    std::uint8_t rgbtBlue = 0;
    std::uint8_t rgbtGreen = 0;
    std::uint8_t rgbtRed = 0;
    friend constexpr bool operator==(const TRGBTriple&, const TRGBTriple&) = default;
};
static_assert(sizeof(TRGBTriple) == 3);

struct THSVColor {
    std::int32_t Hue = 0;        // degrees 0..359 (360 reads as 0)
    std::int32_t Saturation = 0; // 0..255
    std::int32_t Value = 0;      // 0..255
    friend constexpr bool operator==(const THSVColor&, const THSVColor&) = default;
};

constexpr int PaletteCount = 51;
// Palettes 0..3 pick one stop; the others interpolate between neighbouring stops.
constexpr int SteppedPaletteCount = 4;

// Opaque ARGB of the resolved colour.
TARGB ColorToARGB(TColor C);
TGPColor ColorToGdipColor(TColor C);

// "" for an index outside the table.
QString PaletteName(std::uint8_t Index);
int PaletteStopCount(std::uint8_t Index);
// The colour at fraction T (0 first stop, 1 last stop); black for an unknown palette.
TColor PaletteColor(std::uint8_t Index, double T);
// PaletteColor(Index, A / (A + B)); black when A + B = 0.
TColor PaletteColorRatio(std::int32_t A, std::int32_t B, std::uint8_t Index);
// The web-safe cube, white first, black at 215; clNone outside 0..215.
TColor WebSafeColor(std::int32_t I);

// Integer arithmetic with truncating divisions, as the hue wheel and colour bars expect.
THSVColor RGBToHSV(TRGBInt RGB);
// nullopt for a hue outside 0..360 with non-zero saturation (no colour is defined then).
std::optional<TRGBTriple> HSVToRGB(const THSVColor& H);
inline TRGBTriple MakeRGBTriple(std::uint8_t R, std::uint8_t G, std::uint8_t B) { return {B, G, R}; }

// Weighted mean of two resolved colours per channel; the first colour when the weights add to 0.
TColor BlendColors(TColor C1, TColor C2, std::int32_t W1, std::int32_t W2);
TColor BlendColorsFloat(TColor C1, TColor C2, double W1, double W2);

// The menu colour scheme: the classic look or the themed system colours. Every call asks for the
// look anew, so a change of style shows at the next paint.
class TMenuColors : public TObject {
public:
    TColor GetMenuColor() const;
    TColor GetTextColor() const;
    TColor GetDisabledTextColor() const;
    TColor GetBarColor() const;
    TColor GetHighlightColor() const;
    TColor GetHighlightTextColor() const;
    TColor GetHighlightFrameColor() const;
    // True unless the application paints with a themed style (anything but the classic
    // "Windows" style counts as themed).
    static bool IsClassicLook();
};

// The process-wide scheme, created on first use.
TMenuColors& MenuColors();

// Shutdown step: frees the menu colour scheme.
void FinalizeColUtils();
