// Colour utilities: the palette tables (constexpr, written once), the palette interpolation, the
// web-safe cube, integer HSV, blending and the menu colour scheme.
#include "ColUtils.h"

#include <QApplication>
#include <QStyle>

#include <array>
#include <cmath>
#include <memory>
#include <span>

namespace {

// Palette stops are written RRGGBB (red first) as they are published; StopColor turns one into
// a TColor.
constexpr TColor StopColor(std::uint32_t rrggbb)
{
    // Swaps the outer bytes and leaves green in place: stop 0xFF8000 becomes TColor 0x0080FF,
    // because a TColor keeps red in its low byte. Anything above bit 23 is dropped, so the result
    // is a plain colour and not a system colour index.
    return ((rrggbb >> 16) & 0xFF) | (rrggbb & 0xFF00) | ((rrggbb & 0xFF) << 16);
}

// Packs in stop order, red highest, so the result must pass through StopColor before it is used as
// a TColor. Nothing is masked: a channel above 255 would spill into its neighbour, and callers
// have to stay within 0..255.
constexpr std::uint32_t Rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return (r << 16) | (g << 8) | b; }

// "Стандартные цвета": 16 basic colours, twelve hue rows of 8 shades and 8 tints, 48 greys.
constexpr std::array<std::uint32_t, 256> MakeStandardPalette()
{
    // The three sections fill the table exactly: 16 basic colours + 12 hues * 16 + 48 greys = 256.
    // Changing one count means adjusting another, or entries are left black or the index runs past
    // the end.
    std::array<std::uint32_t, 256> p{};
    constexpr std::uint32_t basic[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                         0x008080, 0x808080, 0xC0C0C0, 0xFF0000, 0x00FF00, 0xFFFF00,
                                         0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    // Channels here may only be 0, 128 or 255, since the shade formula below tells the levels
    // apart by comparing with 255 and 128 and treats anything else as 0.
    constexpr std::uint32_t hues[12][3] = {{0, 0, 255}, {128, 0, 255}, {255, 0, 255}, {255, 0, 128},
                                           {255, 0, 0}, {255, 128, 0}, {255, 255, 0}, {128, 255, 0},
                                           {0, 255, 0}, {0, 255, 128}, {0, 255, 255}, {0, 128, 255}};
    std::size_t n = 0;
    for (std::uint32_t c : basic)
        p[n++] = c;
    for (const auto& hue : hues) {
        // Shades climb from dark to the pure hue: a 255 channel runs 31, 63, ... 255 and a 128
        // channel 16, 32, ... 128, so k = 8 gives back the hue itself.
        for (std::uint32_t k = 1; k <= 8; ++k) {
            std::uint32_t ch[3] = {};
            for (int i = 0; i < 3; ++i)
                ch[i] = hue[i] == 255 ? 32 * k - 1 : hue[i] == 128 ? 16 * k : 0;
            p[n++] = Rgb(ch[0], ch[1], ch[2]);
        }
        // Tints move each channel towards 255 in ninths. A 0 channel starts at 255 * 1 / 9 = 28
        // and ends at 255 * 8 / 9 = 226, so neither the pure hue (already written as the last
        // shade) nor white is repeated.
        for (std::uint32_t j = 1; j <= 8; ++j) {
            std::uint32_t ch[3] = {};
            for (int i = 0; i < 3; ++i)
                ch[i] = hue[i] + (255 - hue[i]) * j / 9;
            p[n++] = Rgb(ch[0], ch[1], ch[2]);
        }
    }
    // Dividing by 49 with k from 1 to 48 leaves out both ends, as black and white are among the
    // basic colours. The greys run from 5 (255 / 49) to 249 (12240 / 49).
    for (std::uint32_t k = 1; k <= 48; ++k) {
        const std::uint32_t g = 255 * k / 49;
        p[n++] = Rgb(g, g, g);
    }
    return p;
}

constexpr std::uint32_t WebSafeRgb(std::uint32_t i)
{
    // Reads the index as three base-6 digits, red, green, blue, each digit taking 51 off 255.
    // Index 40 has digits 1, 0, 4 and gives 204, 255, 51. The index must be below 216: the red
    // digit is not reduced, so a larger one would wrap the unsigned subtraction.
    return Rgb(255 - 51 * (i / 36), 255 - 51 * ((i / 6) % 6), 255 - 51 * (i % 6));
}

constexpr std::array<std::uint32_t, 216> MakeWebPalette()
{
    // Built from the same formula as WebSafeColor, so entry i of this palette and WebSafeColor(i)
    // are the same colour.
    std::array<std::uint32_t, 216> p{};
    for (std::uint32_t i = 0; i < 216; ++i)
        p[i] = WebSafeRgb(i);
    return p;
}

// "Цвета Max OS": the FF..00 cube without black, then ramps of red, green, blue and grey, black.
constexpr std::array<std::uint32_t, 256> MakeMacPalette()
{
    // 215 cube colours, four ramps of 10 and a final black make 256.
    std::array<std::uint32_t, 256> p{};
    constexpr std::uint32_t cube[6] = {0xFF, 0xCC, 0x99, 0x66, 0x33, 0x00};
    // The multiples of 0x11 that are not also cube levels, so no ramp entry repeats a colour of
    // the cube.
    constexpr std::uint32_t ramp[10] = {0xEE, 0xDD, 0xBB, 0xAA, 0x88, 0x77, 0x55, 0x44, 0x22, 0x11};
    std::size_t n = 0;
    // Blue varies fastest. The last of the 216 combinations is black, and the n < 215 test drops
    // it, which leaves 0x000033 as the final cube entry at index 214.
    for (std::uint32_t r : cube)
        for (std::uint32_t g : cube)
            for (std::uint32_t b : cube)
                if (n < 215)
                    p[n++] = Rgb(r, g, b);
    for (std::uint32_t v : ramp)
        p[n++] = Rgb(v, 0, 0);
    for (std::uint32_t v : ramp)
        p[n++] = Rgb(0, v, 0);
    for (std::uint32_t v : ramp)
        p[n++] = Rgb(0, 0, v);
    for (std::uint32_t v : ramp)
        p[n++] = Rgb(v, v, v);
    // Black goes last, so a fraction of 1 along this palette ends on it.
    p[n++] = 0x000000;
    return p;
}

// Evaluated by the compiler, so a builder that indexed past its array would fail to compile. The
// tables need static storage because PaletteStops only refers to them.
constexpr auto StandardPalette = MakeStandardPalette();
constexpr auto WebPalette = MakeWebPalette();
constexpr auto MacPalette = MakeMacPalette();

// Names, index order.
constexpr std::array<const char16_t*, PaletteCount> PaletteNames{
    u"Стандартные цвета",
    u"Цвета Web",
    u"Цвета Window",
    u"Цвета Max OS",
    u"Серые тона",
    u"Щедрый урожай",
    u"Пастель",
    u"Минералы",
    u"Фрукты и овощи",
    u"Холодные тона",
    u"Теплые тона",
    u"Осенние листья",
    u"Экваториальные леса",
    u"В открытом море",
    u"Красные цвета",
    u"Оранжевые цвета",
    u"Желтые цвета",
    u"Зеленовато-желтые цвета",
    u"Зеленые цвета",
    u"Зеленовато-синие цвета",
    u"Циановые цвета",
    u"Синие цвета",
    u"Пурпурные цвета",
    u"Фиолетовые цвета",
    u"Синие и красные тона",
    u"Серые и красные тона",
    u"Синие и оранжевые тона",
    u"Пурпурные и оранжевые тона",
    u"Зеленые и красные тона",
    u"Зеленые и оранжевые тона",
    u"Коричневые и сине-зеленые тона",
    u"Фиолетовые и зеленые тона",
    u"Цианистые и красные тона",
    u"Цианистые и оранжевые тона",
    u"Желтые, оранжевые и красные тона",
    u"Бежево-коричневые тона",
    u"Красные, пурпурные и синие тона",
    u"Зеленые, цианистые и синие тона",
    u"Желтые, зеленые и темно-синие тона",
    u"Возвышенность 1",
    u"Возвышенность 2",
    u"Рельеф",
    u"Мировой рельеф",
    u"Высота на уровне моря",
    u"Радуга",
    u"Полный спектр",
    u"Цветовой круг",
    u"Осадки",
    u"Температура",
    u"Поверхность земли 1",
    u"Поверхность земли 2",
};

// From here on the number in a table's name is its palette index, and these palettes are graded.
// With two stops the whole range is one blend: T = 0.5 gives 127.5 per channel, which rounds to
// the even 128.
constexpr std::array<std::uint32_t, 2> Palette4{
    0xFFFFFF,
    0x000000,
};
// Although these colours follow no gradual progression, palette 5 is still interpolated, so
// reordering the entries changes the colours between the stops as well as the stops themselves.
constexpr std::array<std::uint32_t, 25> Palette5{
    0xC06549, 0xFFD700, 0xBDB76B, 0xF7B567, 0xCEC395, 0xCD9B1D, 0xF0E68C, 0xA7AF5E, 0xC09058,
    0x8B4513, 0xAC9600, 0x698B69, 0x8B6914, 0x8B8B00, 0xFFFBC3, 0xBDB056, 0xDCCE00, 0xFEEAC6,
    0xFFC7AE, 0xA6B655, 0xDB6700, 0xE5A100, 0xF7D3B3, 0x738325, 0xB1BA84,
};
constexpr std::array<std::uint32_t, 21> Palette6{
    0xD2D2D2, 0x9DC0C0, 0xDFC7AA, 0xA1D197, 0xE2A6A6, 0xCBA6CB, 0xFEA4A4, 0xA8ACD1, 0xC8D89A, 0xF3C4D8, 0xE9E15E,
    0xEEEEEE, 0xC0AB79, 0xE2E17F, 0xB4E1FE, 0xE8DDFE, 0xE1FEEB, 0xFEF782, 0xC3FFC3, 0xCEFE87, 0x8CFEB3,
};
constexpr std::array<std::uint32_t, 25> Palette7{
    0xF3898B, 0x7BFECD, 0xB3B07B, 0x49BA85, 0x00DBFE, 0x847FBA, 0xFEA869, 0x17BCC4, 0xDC686D,
    0x28803C, 0xC09B43, 0x746FC0, 0x9C9C9C, 0xEDFEA5, 0x00E04D, 0x86A9CE, 0xB37B9D, 0x9FD8B3,
    0xFEB676, 0xC09671, 0x87CFFE, 0x00A7C7, 0xB6A6D5, 0xD258DC, 0x5A7383,
};
constexpr std::array<std::uint32_t, 15> Palette8{
    0xEF0000, 0xFEF500, 0xFEAD00, 0x00FE76, 0xFEBC87, 0xFE6969, 0x02C200, 0x00FEB1,
    0xEDFEA5, 0xAFFEAF, 0xFEA0A0, 0xFE7200, 0xFEBF00, 0xFFFBC3, 0xB8860B,
};
constexpr std::array<std::uint32_t, 13> Palette9{
    0xF8C3FE, 0x69FEFE, 0xD2D2FE, 0x69FED1, 0xF7A5FE, 0xA5A6FE, 0x00EAA3,
    0x00C2C2, 0xEEACCE, 0xAFFEDD, 0xD2FEFE, 0xAFDDFE, 0xE4FEB4,
};
constexpr std::array<std::uint32_t, 15> Palette10{
    0xFE7200, 0xFE4646, 0xFEE769, 0xFE8828, 0xD15D00, 0xD1B100, 0xFEF5C3, 0xFECDA5,
    0xFEE24B, 0xC70000, 0xBAA563, 0xF1FE00, 0xFED269, 0x8B4513, 0x8B6914,
};
constexpr std::array<std::uint32_t, 13> Palette11{
    0xFE7800, 0xE50000, 0xEEC900, 0xAE5200, 0xDB6700, 0xFE0000, 0xE5A100,
    0xE57C1F, 0xC09671, 0x573414, 0xFEF450, 0xB37E50, 0x6F2828,
};
constexpr std::array<std::uint32_t, 23> Palette12{
    0x97FE00, 0x738325, 0x02DC00, 0x7DBA5A, 0x37A95E, 0x3DA900, 0x00FF00, 0xE3FE5F,
    0x61FE60, 0x00E09C, 0xB2D600, 0x8EFE4F, 0x4A5900, 0xD3FE00, 0x50FE8C, 0xA6B655,
    0xC3FFC3, 0x48762E, 0x016400, 0x7F8755, 0x908700, 0xDFD200, 0xB1BA84,
};
constexpr std::array<std::uint32_t, 19> Palette13{
    0x00FEED, 0x004754, 0x00A7C7, 0x0099FE, 0x87CFFE, 0x004287, 0x0064A5, 0xAFFEE6, 0x0040FE, 0x007ED1,
    0x008A81, 0x4E91D8, 0x00D5FE, 0xE1FEEB, 0x007CFE, 0x539B85, 0x86A9CE, 0x9FD8B3, 0x003AE5,
};
// Thirteen stops make twelve intervals, so stop i sits at T = i / 12. This table runs from light
// to dark, which makes T = 0 the palest red.
constexpr std::array<std::uint32_t, 13> Palette14{
    0xFEE1E1, 0xFFC3C3, 0xFFA5A5, 0xFE8787, 0xFE6969, 0xFE4141, 0xFF0000,
    0xE00000, 0xC70000, 0xAE0000, 0x950000, 0x7C0000, 0x630000,
};
constexpr std::array<std::uint32_t, 13> Palette15{
    0xFEEEE1, 0xFEDDC3, 0xFECDA5, 0xFEBC87, 0xFEAC69, 0xFE9B4B, 0xFE8828,
    0xFE7200, 0xEA6900, 0xD15D00, 0xB85200, 0x9F4700, 0x863C00,
};
constexpr std::array<std::uint32_t, 13> Palette16{
    0xFEFAE1, 0xFEF5C3, 0xFEF0A5, 0xFEEC87, 0xFEE769, 0xFEE24B, 0xFEDD28,
    0xFED700, 0xEAC600, 0xD1B100, 0xB89C00, 0x9F8700, 0x867100,
};
constexpr std::array<std::uint32_t, 13> Palette17{
    0xF6FEE1, 0xEDFEC3, 0xE5FEA5, 0xDCFE87, 0xD3FE69, 0xCBFE4B, 0xC1FE28,
    0xB5FE00, 0xA7EA00, 0x95D100, 0x83B800, 0x719F00, 0x608600,
};
constexpr std::array<std::uint32_t, 13> Palette18{
    0xE6FEE6, 0xCDFECD, 0xAFFEAF, 0x88FE87, 0x5BFE5A, 0x2FFE2D, 0x00FF00,
    0x02E000, 0x02C200, 0x02A900, 0x018B00, 0x017200, 0x015400,
};
constexpr std::array<std::uint32_t, 13> Palette19{
    0xE1FEF5, 0xC3FEEC, 0xA5FEE3, 0x87FEDA, 0x69FED1, 0x4BFEC8, 0x28FEBD,
    0x00FEB1, 0x00EAA3, 0x00D192, 0x00B880, 0x009F6F, 0x00865D,
};
constexpr std::array<std::uint32_t, 13> Palette20{
    0xE1FEFE, 0xC3FEFE, 0xA5FEFE, 0x87FEFE, 0x69FEFE, 0x4BFEFE, 0x28FEFE,
    0x00FFFF, 0x00EAEA, 0x00D6D6, 0x00C2C2, 0x00AEAE, 0x009A9A,
};
constexpr std::array<std::uint32_t, 13> Palette21{
    0xE1E1FE, 0xC3C4FE, 0xA5A6FE, 0x8789FE, 0x696BFE, 0x4B4EFE, 0x282CFE,
    0x0000FF, 0x0004EA, 0x0004D1, 0x0003B8, 0x00039F, 0x000286,
};
constexpr std::array<std::uint32_t, 13> Palette22{
    0xFEE1F6, 0xFEC3EE, 0xFEA5E6, 0xFE87DE, 0xFE69D6, 0xFE4BCE, 0xFE28C4,
    0xFE00B9, 0xEA00AB, 0xD10098, 0xB80086, 0x9F0074, 0x860062,
};
constexpr std::array<std::uint32_t, 13> Palette23{
    0xFAD7FE, 0xF8C3FE, 0xF7A5FE, 0xF587FE, 0xF25FFE, 0xEA36F9, 0xDD00EF,
    0xCF00E0, 0xB800CC, 0xA500B3, 0x8A0095, 0x70007C, 0x5C0063,
};
// Palettes 24 to 33 have white as the seventh of thirteen stops, so T = 0.5 lands on position 6
// and gives pure white. Adding or removing a stop on one side would shift that neutral midpoint.
constexpr std::array<std::uint32_t, 13> Palette24{
    0x1700DC, 0x1400FE, 0x5546FE, 0x6467FE, 0xA5A6FE, 0xD2D2FE, 0xFFFFFF,
    0xFED2D2, 0xFEA0A0, 0xFE6E6E, 0xFE4646, 0xFF0000, 0xDB0000,
};
constexpr std::array<std::uint32_t, 13> Palette25{
    0x555555, 0x737373, 0x919191, 0xAAAAAA, 0xC3C3C3, 0xE1E1E1, 0xFFFFFF,
    0xFED2D2, 0xFEA0A0, 0xFE6E6E, 0xFE4646, 0xFF0000, 0xDB0000,
};
constexpr std::array<std::uint32_t, 13> Palette26{
    0x1700DC, 0x1400FE, 0x5546FE, 0x6467FE, 0xA5A6FE, 0xD2D2FE, 0xFFFFFF,
    0xFEE6D2, 0xFECDA5, 0xFEB173, 0xFE9846, 0xFE7200, 0xDB6200,
};
constexpr std::array<std::uint32_t, 13> Palette27{
    0xC500DB, 0xE500FE, 0xEC46FE, 0xF06EFE, 0xF5A5FE, 0xFAC3FF, 0xFFFFFF,
    0xFEE6D2, 0xFECDA5, 0xFEB173, 0xFE9846, 0xFE7200, 0xDB6200,
};
constexpr std::array<std::uint32_t, 13> Palette28{
    0x02DC00, 0x00FF00, 0x48FE46, 0x6FFE6E, 0xA6FFA5, 0xC3FFC3, 0xFFFFFF,
    0xFED2D2, 0xFEA0A0, 0xFE6E6E, 0xFE4646, 0xFF0000, 0xDB0000,
};
constexpr std::array<std::uint32_t, 13> Palette29{
    0x02DC00, 0x00FF00, 0x48FE46, 0x6FFE6E, 0xA6FFA5, 0xC3FFC3, 0xFFFFFF,
    0xFEE6D2, 0xFECDA5, 0xFEB173, 0xFE9846, 0xFE7200, 0xDB6200,
};
constexpr std::array<std::uint32_t, 13> Palette30{
    0x5A342D, 0x73493A, 0x8D6247, 0xA87E54, 0xC4A483, 0xE1CFBC, 0xFFFFFF,
    0xD0E3E0, 0xA6C7C2, 0x81ACA4, 0x609088, 0x44756C, 0x2D5A52,
};
constexpr std::array<std::uint32_t, 13> Palette31{
    0x390073, 0x50178A, 0x6B35A1, 0x8A5CB8, 0xAD8AD0, 0xD4C1E7, 0xFFFFFF,
    0xC3E3BD, 0x90C785, 0x64AC56, 0x409030, 0x237513, 0x0F5A00,
};
constexpr std::array<std::uint32_t, 13> Palette32{
    0x00DBDB, 0x00FFFF, 0x46FEFE, 0x73FEFE, 0xA5FEFE, 0xD2FEFE, 0xFFFFFF,
    0xFED2D2, 0xFEA0A0, 0xFE6E6E, 0xFE4646, 0xFF0000, 0xDB0000,
};
constexpr std::array<std::uint32_t, 13> Palette33{
    0x00DBDB, 0x00FFFF, 0x46FEFE, 0x73FEFE, 0xA5FEFE, 0xD2FEFE, 0xFFFFFF,
    0xFEE6D2, 0xFECDA5, 0xFEB173, 0xFE9846, 0xFE7200, 0xDB6200,
};
constexpr std::array<std::uint32_t, 13> Palette34{
    0xF7FE00, 0xFEF500, 0xFEE300, 0xFED100, 0xFEBF00, 0xFEAD00, 0xFE9B00,
    0xFE8300, 0xFE6C00, 0xFE5A00, 0xFE3C00, 0xFE2400, 0xFF0000,
};
constexpr std::array<std::uint32_t, 13> Palette35{
    0xFFEABE, 0xF4DAAA, 0xEACA97, 0xE0B986, 0xD6A975, 0xCD9966, 0xBC865D,
    0xAC7455, 0x9B634D, 0x8B5445, 0x7A463D, 0x6A3835, 0x5A2D2D,
};
constexpr std::array<std::uint32_t, 13> Palette36{
    0xDC0000, 0xEF0000, 0xFE0030, 0xFE0060, 0xFE008F, 0xFE00CB, 0xFF00FF,
    0xDF00FE, 0xBB00FE, 0x9700FE, 0x7400FE, 0x3800FE, 0x0000FF,
};
constexpr std::array<std::uint32_t, 13> Palette37{
    0x00FE3A, 0x00FE58, 0x00FE76, 0x00FE93, 0x00FEB1, 0x00FECF, 0x00FEED,
    0x00F3FE, 0x00D5FE, 0x00B7FE, 0x007CFE, 0x005EFE, 0x0000FF,
};
constexpr std::array<std::uint32_t, 13> Palette38{
    0xFFFF00, 0xE5FE00, 0xCDFE00, 0xA9FE00, 0x74FE00, 0x3EFE00, 0x02EA00,
    0x00DD66, 0x00DB99, 0x00A98A, 0x0087A5, 0x0050A5, 0x0D0082,
};
constexpr std::array<std::uint32_t, 13> Palette39{
    0xAFFEE6, 0x97FE96, 0xFEF782, 0x7ACC00, 0x018200, 0xE5A100, 0xE57C1F,
    0xDB6700, 0xC74A23, 0xA90000, 0x573414, 0xB9B9B9, 0xFFFFFF,
};
constexpr std::array<std::uint32_t, 13> Palette40{
    0xAFE6DB, 0xE4FEB4, 0xFFFBC3, 0xF9FE9C, 0xE0D37B, 0xDAA520, 0xBAA563,
    0xA16632, 0x9B7A60, 0x9DAEAF, 0xD8BFD8, 0xC5DCDC, 0xFFFFFF,
};
// Seven stops, so each interval covers one sixth of the range. Table lengths can differ freely, as
// PaletteColor takes the interval count from the span.
constexpr std::array<std::uint32_t, 7> Palette41{
    0x004000, 0x008000, 0x80E080, 0xE0E000, 0x804000, 0xC00000, 0xFF0000,
};
constexpr std::array<std::uint32_t, 10> Palette42{
    0x404040, 0x000080, 0x00C0C0, 0x004000, 0x008000, 0x40C080, 0xA0E040, 0xE0E000, 0x804000, 0xC00000,
};
constexpr std::array<std::uint32_t, 13> Palette43{
    0xD2FEDA, 0xC6FEE7, 0x9DFEE1, 0x74F1F7, 0x00FFFF, 0x52E6FE, 0x7EBFFE,
    0x419ADB, 0x007AF0, 0x0000FF, 0x1700DC, 0x1000C7, 0x0D0082,
};
constexpr std::array<std::uint32_t, 7> Palette44{
    0xFF0000, 0xFF8000, 0xFFFF00, 0x008000, 0x00FFFF, 0x0000FF, 0x800080,
};
constexpr std::array<std::uint32_t, 13> Palette45{
    0xFF0000, 0xFE5A00, 0xFEB300, 0xF1FE00, 0x97FE00, 0x03FE00, 0x00FE93,
    0x00FEED, 0x00B7FE, 0x0000FF, 0xAF00FE, 0xFE00F5, 0xFE009B,
};
// The first and last stops are the same blue, so the gradient closes on itself and T = 0 and T = 1
// give one colour.
constexpr std::array<std::uint32_t, 7> Palette46{
    0x0000FF, 0x00FFFF, 0x00FF00, 0xFFFF00, 0xFF0000, 0xFF00FF, 0x0000FF,
};
constexpr std::array<std::uint32_t, 13> Palette47{
    0xCD853F, 0xFFA500, 0xFFD700, 0xFFFF00, 0xBAED00, 0x6FFE26, 0x00CD66,
    0x02DC00, 0x02BA00, 0x008B00, 0x00868B, 0x2B6581, 0x1F4791,
};
constexpr std::array<std::uint32_t, 13> Palette48{
    0xFFFFFF, 0xF06496, 0xAF00FE, 0x0000FF, 0x0082FF, 0x00D1DC, 0x00FEB1,
    0x00FF00, 0xB5FF00, 0xFFFF00, 0xFEB300, 0xCB4800, 0xB30000,
};
constexpr std::array<std::uint32_t, 13> Palette49{
    0xFFEC8B, 0xFEC87C, 0xEEC900, 0xEE9A49, 0xCDAD00, 0xCDBE70, 0xA2CD5A,
    0x9ACD32, 0x00CD00, 0x458B00, 0x7A8A34, 0x018200, 0x016400,
};
constexpr std::array<std::uint32_t, 13> Palette50{
    0xCD3333, 0xEE9A49, 0xEEC900, 0xFFF68F, 0xBCEE68, 0xB5FF00, 0xABDB76,
    0x9ACD32, 0x00CD00, 0x458B00, 0x7A8A34, 0x018200, 0x016400,
};

// "Цвета Window", RRGGBB.
constexpr std::array<std::uint32_t, 256> WindowsPalette{
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0x808080, 0xC0DCC0, 0xA6CAF0, 0x2A3FAA,
    0x2A3FFF, 0x2A5F00, 0x2A5F55, 0x2A5FAA, 0x2A5FFF, 0x2A7F00, 0x2A7F55, 0x2A7FAA, 0x2A7FFF, 0x2A9F00, 0x2A9F55,
    0x2A9FAA, 0x2A9FFF, 0x2ABF00, 0x2ABF55, 0x2ABFAA, 0x2ABFFF, 0x2ADF00, 0x2ADF55, 0x2ADFAA, 0x2ADFFF, 0x2AFF00,
    0x2AFF55, 0x2AFFAA, 0x2AFFFF, 0x550000, 0x550055, 0x5500AA, 0x5500FF, 0x551F00, 0x551F55, 0x551FAA, 0x551FFF,
    0x553F00, 0x553F55, 0x553FAA, 0x553FFF, 0x555F00, 0x555F55, 0x555FAA, 0x555FFF, 0x557F00, 0x557F55, 0x557FAA,
    0x557FFF, 0x559F00, 0x559F55, 0x559FAA, 0x559FFF, 0x55BF00, 0x55BF55, 0x55BFAA, 0x55BFFF, 0x55DF00, 0x55DF55,
    0x55DFAA, 0x55DFFF, 0x55FF00, 0x55FF55, 0x55FFAA, 0x55FFFF, 0x7F0000, 0x7F0055, 0x7F00AA, 0x7F00FF, 0x7F1F00,
    0x7F1F55, 0x7F1FAA, 0x7F1FFF, 0x7F3F00, 0x7F3F55, 0x7F3FAA, 0x7F3FFF, 0x7F5F00, 0x7F5F55, 0x7F5FAA, 0x7F5FFF,
    0x7F7F00, 0x7F7F55, 0x7F7FAA, 0x7F7FFF, 0x7F9F00, 0x7F9F55, 0x7F9FAA, 0x7F9FFF, 0x7FBF00, 0x7FBF55, 0x7FBFAA,
    0x7FBFFF, 0x7FDF00, 0x7FDF55, 0x7FDFAA, 0x7FDFFF, 0x7FFF00, 0x7FFF55, 0x7FFFAA, 0x7FFFFF, 0xAA0000, 0xAA0055,
    0xAA00AA, 0xAA00FF, 0xAA1F00, 0xAA1F55, 0xAA1FAA, 0xAA1FFF, 0xAA3F00, 0xAA3F55, 0xAA3FAA, 0xAA3FFF, 0xAA5F00,
    0xAA5F55, 0xAA5FAA, 0xAA5FFF, 0xAA7F00, 0xAA7F55, 0xAA7FAA, 0xAA7FFF, 0xAA9F00, 0xAA9F55, 0xAA9FAA, 0xAA9FFF,
    0xAABF00, 0xAABF55, 0xAABFAA, 0xAABFFF, 0xAADF00, 0xAADF55, 0xAADFAA, 0xAADFFF, 0xAAFF00, 0xAAFF55, 0xAAFFAA,
    0xAAFFFF, 0xD40000, 0xD40055, 0xD400AA, 0xD400FF, 0xD41F00, 0xD41F55, 0xD41FAA, 0xD41FFF, 0xD43F00, 0xD43F55,
    0xD43FAA, 0xD43FFF, 0xD45F00, 0xD45F55, 0xD45FAA, 0xD45FFF, 0xD47F00, 0xD47F55, 0xD47FAA, 0xD47FFF, 0xD49F00,
    0xD49F55, 0xD49FAA, 0xD49FFF, 0xD4BF00, 0xD4BF55, 0xD4BFAA, 0xD4BFFF, 0xD4DF00, 0xD4DF55, 0xD4DFAA, 0xD4DFFF,
    0xD4FF00, 0xD4FF55, 0xD4FFAA, 0xD4FFFF, 0xFF0055, 0xFF00AA, 0xFF1F00, 0xFF1F55, 0xFF1FAA, 0xFF1FFF, 0xFF3F00,
    0xFF3F55, 0xFF3FAA, 0xFF3FFF, 0xFF5F00, 0xFF5F55, 0xFF5FAA, 0xFF5FFF, 0xFF7F00, 0xFF7F55, 0xFF7FAA, 0xFF7FFF,
    0xFF9F00, 0xFF9F55, 0xFF9FAA, 0xFF9FFF, 0xFFBF00, 0xFFBF55, 0xFFBFAA, 0xFFBFFF, 0xFFDF00, 0xFFDF55, 0xFFDFAA,
    0xFFDFFF, 0xFFFF55, 0xFFFFAA, 0xCCCCFF, 0xFFCCFF, 0x33FFFF, 0x66FFFF, 0x99FFFF, 0xCCFFFF, 0x007F00, 0x007F55,
    0x007FAA, 0x007FFF, 0x009F00, 0x009F55, 0x009FAA, 0x009FFF, 0x00BF00, 0x00BF55, 0x00BFAA, 0x00BFFF, 0x00DF00,
    0x00DF55, 0x00DFAA, 0x00DFFF, 0x00FF55, 0x00FFAA, 0x2A0000, 0x2A0055, 0x2A00AA, 0x2A00FF, 0x2A1F00, 0x2A1F55,
    0x2A1FAA, 0x2A1FFF, 0x2A3F00, 0x2A3F55, 0xFFFBF0, 0xA0A0A4, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF,
    0xFF00FF, 0x00FFFF, 0xFFFFFF,
};
// The position here is the public palette index and must match PaletteNames. The first
// SteppedPaletteCount entries are the stepped ones, so moving a table across that boundary changes
// how it is sampled. Every slot needs a non-empty table: a missing initialiser would leave an
// empty span, and PaletteColor reads its first and last stop without checking.
constexpr std::array<std::span<const std::uint32_t>, PaletteCount> PaletteStops{
    StandardPalette, WebPalette, WindowsPalette, MacPalette, Palette4,  Palette5,  Palette6,  Palette7,  Palette8,
    Palette9,        Palette10,  Palette11,      Palette12,  Palette13, Palette14, Palette15, Palette16, Palette17,
    Palette18,       Palette19,  Palette20,      Palette21,  Palette22, Palette23, Palette24, Palette25, Palette26,
    Palette27,       Palette28,  Palette29,      Palette30,  Palette31, Palette32, Palette33, Palette34, Palette35,
    Palette36,       Palette37,  Palette38,      Palette39,  Palette40, Palette41, Palette42, Palette43, Palette44,
    Palette45,       Palette46,  Palette47,      Palette48,  Palette49, Palette50,
};

// Pins the section boundaries of the builders: here the last cube colour and the closing black,
// below the first shade (index 16), the first tint (24) and the last grey (255). A slip in a count
// or formula at these points stops the build.
static_assert(MacPalette[214] == 0x000033 && MacPalette[255] == 0x000000);
static_assert(StandardPalette[16] == 0x00001F && StandardPalette[24] == 0x1C1CFF && StandardPalette[255] == 0xF9F9F9);

// Menu colours of the classic look.
constexpr TColor ClassicHighlight = RGB(198, 211, 239);
// Built with RGB, so this is already a TColor and must not go through StopColor, which would swap
// red and blue.
constexpr TColor ClassicHighlightFrame = RGB(49, 105, 198);

// The one slot shared by MenuColors and FinalizeColUtils. As a function-local static it is
// constructed on the first call, so it does not depend on the initialisation order of other
// globals. It starts out empty.
std::unique_ptr<TMenuColors>& MenuColorsInstance()
{
    static std::unique_ptr<TMenuColors> instance;
    return instance;
}

// Saturates instead of wrapping. NaN would fail both comparisons and reach the integer cast, so
// the caller must rule it out first, as PaletteColor does before it mixes.
int ClampChannel(double v) { return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int>(v); }

// Trunc toward zero, then the low byte: a byte channel keeps only that, and stored colours rely on it.
int TruncChannel(double v)
{
    // NaN and infinities have no integer value to convert, so they become 0 before the cast.
    if (!std::isfinite(v))
        return 0;
    // Reducing by 256 first keeps the value inside the range of int however large it was. 300.7
    // becomes 44.7 and then 44; -1.5 becomes -1, whose low byte is 255.
    const double t = std::trunc(std::fmod(v, 256.0));
    return static_cast<int>(t) & 0xFF;
}

} // namespace

TARGB ColorToARGB(TColor C)
{
    // System colours carry an index and not channels, so they are resolved before the bytes are
    // read. Red and blue then change places: TColor 0x0080FF gives 0xFFFF8000.
    const TColor rgb = ColorToRGB(C);
    return 0xFF000000u | (static_cast<TARGB>(GetRValue(rgb)) << 16) | (static_cast<TARGB>(GetGValue(rgb)) << 8)
           | static_cast<TARGB>(GetBValue(rgb));
}

// Both aliases are 32-bit integers with the same channel layout, so the ARGB value is passed on
// unchanged.
TGPColor ColorToGdipColor(TColor C) { return ColorToARGB(C); }

QString PaletteName(std::uint8_t Index)
{
    // The index is unsigned, so the upper bound is the only test needed.
    return Index < PaletteCount ? QString::fromUtf16(PaletteNames[Index]) : QString();
}

int PaletteStopCount(std::uint8_t Index)
{
    // Returns 0 for an unknown palette, so a caller that divides by the count or by count - 1 has
    // to handle small values itself.
    return Index < PaletteCount ? static_cast<int>(PaletteStops[Index].size()) : 0;
}

TColor PaletteColor(std::uint8_t Index, double T)
{
    // Must come before the table lookup, since a byte can hold indexes up to 255 and the table has
    // 51 entries.
    if (Index >= PaletteCount)
        return clBlack;
    const std::span<const std::uint32_t> stops = PaletteStops[Index];
    // The index of the last stop, which is also the number of intervals: 13 stops give 12.
    const int n = static_cast<int>(stops.size()) - 1;
    const double position = static_cast<double>(n) * T;
    // NaN and fractions far outside [0, 1] land on the ends without an integer overflow.
    if (!(position >= 0))
        return StopColor(stops.front());
    // Protects the conversion to int below. Positions from n up to n + 1 pass this test and are
    // caught by the k >= n check instead.
    if (position >= n + 1)
        return StopColor(stops.back());
    // Once k >= n has been ruled out, k + 1 is still a valid index, which the interpolation relies
    // on.
    const int k = static_cast<int>(std::floor(position));
    if (k >= n)
        return StopColor(stops.back());
    // A stepped palette takes the stop at or below the position and never blends. In the web
    // palette T = 0.5 gives position 107.5 and so stop 107, which is 0x990000. The last stop is
    // reached only at T = 1 or above.
    if (Index < SteppedPaletteCount)
        return StopColor(stops[static_cast<std::size_t>(k)]);
    // The share of the next stop, from 0 up to but not including 1. Palette 44 at T = 0.25 has
    // position 1.5, so k = 1 and h = 0.5: between 0xFF8000 and 0xFFFF00 green comes to 191.5 and
    // rounds to 192.
    const double h = position - k;
    const TColor a = StopColor(stops[static_cast<std::size_t>(k)]);
    const TColor b = StopColor(stops[static_cast<std::size_t>(k) + 1]);
    // Halves round to even, the library's Round rule, so graded palettes give the stored colours.
    auto mix = [h](int ca, int cb) { return ClampChannel(std::nearbyint(ca * (1 - h) + cb * h)); };
    // Channels are mixed separately, with a and b already in TColor order, so the result needs no
    // further conversion.
    return RGB(mix(GetRValue(a), GetRValue(b)), mix(GetGValue(a), GetGValue(b)), mix(GetBValue(a), GetBValue(b)));
}

TColor PaletteColorRatio(std::int32_t A, std::int32_t B, std::uint8_t Index)
{
    // Summed in 64 bits, as two large 32-bit values could overflow before the zero test.
    const std::int64_t sum = std::int64_t{A} + B;
    if (sum == 0)
        return clBlack;
    // A = 1, B = 3 gives 0.25. With opposite signs the fraction can leave 0..1, and PaletteColor
    // then settles on an end: -1 and 3 give -0.5 and the first stop, 3 and -1 give 1.5 and the
    // last.
    return PaletteColor(Index, static_cast<double>(A) / static_cast<double>(sum));
}

TColor WebSafeColor(std::int32_t I)
{
    // Tested while still signed, before the cast turns a negative index into a huge one. The
    // result is clNone and not black because black is a real entry of the cube.
    if (I < 0 || I > 215)
        return clNone;
    return StopColor(WebSafeRgb(static_cast<std::uint32_t>(I)));
}

THSVColor RGBToHSV(TRGBInt RGB)
{
    // Red is read from the high byte, the reverse of a TColor. Passing a TColor here would
    // exchange red and blue. Bits above 23 are ignored.
    const int r = (RGB >> 16) & 0xFF;
    const int g = (RGB >> 8) & 0xFF;
    const int b = RGB & 0xFF;
    const int mx = std::max({r, g, b});
    const int mn = std::min({r, g, b});
    const int diff = mx - mn;
    THSVColor h;
    h.Value = mx;
    // Black has no largest channel to divide by, so its saturation is set to 0 directly.
    h.Saturation = mx == 0 ? 0 : diff * 255 / mx;
    // Also guards the divisions by diff. As mx is at most 255, any difference of 1 or more yields
    // a saturation of at least 1, so past this test diff is never 0.
    if (h.Saturation == 0) {
        h.Hue = 0;
    } else {
        // Each branch measures from the angle of its dominant channel: red 0, green 120, blue 240.
        // Ties do not depend on the test order: red and green both at the maximum give 60 from
        // either formula.
        if (r == mx)
            h.Hue = (g - b) * 60 / diff;
        else if (g == mx)
            h.Hue = (b - r) * 60 / diff + 120;
        else
            h.Hue = (r - g) * 60 / diff + 240;
        // Only the red branch can go below 0, when blue exceeds green. 0xFF0080 gives -128 * 60 /
        // 255 = -30 and so 330. A tiny excess truncates to 0: 0xFF0001 has hue 0, so a trip
        // through HSV and back can lose detail.
        if (h.Hue < 0)
            h.Hue += 360;
    }
    return h;
}

std::optional<TRGBTriple> HSVToRGB(const THSVColor& H)
{
    // Keeps the low byte instead of clamping, so a Value of 256 comes out as 0.
    auto byte = [](std::int64_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
    // Greys are handled before the hue is looked at, so with zero saturation even an out-of-range
    // hue yields a colour.
    if (H.Saturation == 0)
        return MakeRGBTriple(byte(H.Value), byte(H.Value), byte(H.Value));
    // Only 360 itself is folded back to 0; 361 or -1 is rejected by the next test and not wrapped
    // round the circle.
    const std::int64_t hue = H.Hue == 360 ? 0 : H.Hue;
    if (hue < 0 || hue >= 360)
        return std::nullopt;
    const std::int64_t v = H.Value;
    // Degrees into the current 60-degree sector, 0..59.
    const std::int64_t f = hue % 60;
    const std::int64_t a = v * H.Saturation;
    // The three levels besides v: p is the lowest channel, q falls across the sector and t rises.
    // 15300 is 255 * 60, the saturation and angle scales in one division, so truncation happens
    // once. For hue 30 with saturation and value 255, a = 65025, p = 0 and t = 255 - 127 = 128,
    // giving 255, 128, 0.
    const std::int64_t p = v - a / 255;
    const std::int64_t q = v - a * f / 15300;
    const std::int64_t t = v - a * (60 - f) / 15300;
    // The dominant channel takes v in each sector, while q or t leads smoothly into the next one.
    // Hue 90 falls in sector 1 with f = 30 and gives 128, 255, 0.
    switch (hue / 60) {
    case 0: return MakeRGBTriple(byte(v), byte(t), byte(p));
    case 1: return MakeRGBTriple(byte(q), byte(v), byte(p));
    case 2: return MakeRGBTriple(byte(p), byte(v), byte(t));
    case 3: return MakeRGBTriple(byte(p), byte(q), byte(v));
    case 4: return MakeRGBTriple(byte(t), byte(p), byte(v));
    // The hue is known to be 0..359 here, so this is sector 5 alone, from magenta back towards
    // red.
    default: return MakeRGBTriple(byte(v), byte(p), byte(q));
    }
}

TColor BlendColors(TColor C1, TColor C2, std::int32_t W1, std::int32_t W2)
{
    // Both inputs may be system colours, so they are resolved before their channels are read, and
    // the result is always a plain RGB value.
    const TColor a = ColorToRGB(C1);
    const TColor b = ColorToRGB(C2);
    const std::int64_t sum = std::int64_t{W1} + W2;
    // Covers weights that cancel, such as 1 and -1, as well as two zeros. The value returned is
    // the resolved first colour, not C1 as passed.
    if (sum == 0)
        return a;
    auto mix = [&](int ca, int cb) {
        // Truncates toward zero and keeps the low byte. Weights 1 and 2 on channels 0 and 255 give
        // 510 / 3 = 170. Weights of mixed sign can leave the byte range and wrap: 2 and -1 on 200
        // and 100 give 300, stored as 44.
        return static_cast<int>((std::int64_t{W1} * ca + std::int64_t{W2} * cb) / sum) & 0xFF;
    };
    return RGB(mix(GetRValue(a), GetRValue(b)), mix(GetGValue(a), GetGValue(b)), mix(GetBValue(a), GetBValue(b)));
}

TColor BlendColorsFloat(TColor C1, TColor C2, double W1, double W2)
{
    const TColor a = ColorToRGB(C1);
    const TColor b = ColorToRGB(C2);
    const double sum = W1 + W2;
    // An infinite or NaN weight makes the sum non-finite, so it too falls back to the first
    // colour.
    if (sum == 0 || !std::isfinite(sum))
        return a;
    // Truncates where PaletteColor rounds: equal weights on 255 and 0 give 127 here, but 128
    // halfway along a graded palette. Do not swap one helper for the other.
    auto mix = [&](int ca, int cb) { return TruncChannel((W1 * ca + W2 * cb) / sum); };
    return RGB(mix(GetRValue(a), GetRValue(b)), mix(GetGValue(a), GetGValue(b)), mix(GetBValue(a), GetBValue(b)));
}

bool TMenuColors::IsClassicLook()
{
    // The cast yields null both with no application object and with one that is not a widget
    // application. It must precede the style query, which belongs to QApplication.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
        return true;
    const QStyle* style = QApplication::style();
    // Compares the whole name, so a style such as "windowsvista" counts as themed.
    return style == nullptr || style->name().compare(QStringLiteral("windows"), Qt::CaseInsensitive) == 0;
}

// These getters can return system colour constants unresolved, so code that needs actual channels
// has to resolve the result first, for example through ColorToARGB.
TColor TMenuColors::GetMenuColor() const { return IsClassicLook() ? clWindow : clMenu; }
TColor TMenuColors::GetTextColor() const { return IsClassicLook() ? clWindowText : clMenuText; }
TColor TMenuColors::GetDisabledTextColor() const { return clGrayText; }
TColor TMenuColors::GetBarColor() const { return IsClassicLook() ? clBtnFace : clMenuBar; }
TColor TMenuColors::GetHighlightColor() const
{
    // The themed fill is one third highlight and two thirds menu colour: channels 0 and 240 blend
    // to 480 / 3 = 160. Unlike the constants from the other getters, it is resolved at the moment
    // of the call.
    return IsClassicLook() ? ClassicHighlight : BlendColors(clHighlight, clMenu, 1, 2);
}
// Has to stay readable on the GetHighlightColor fill. The themed fill is mostly menu colour, so
// the ordinary menu text colour goes with it.
TColor TMenuColors::GetHighlightTextColor() const { return IsClassicLook() ? clBlack : clMenuText; }
// The themed frame uses the highlight at full strength, which sets it off from the diluted fill.
TColor TMenuColors::GetHighlightFrameColor() const { return IsClassicLook() ? ClassicHighlightFrame : clHighlight; }

TMenuColors& MenuColors()
{
    // Must be a reference to the slot: the object created below is then stored for later calls.
    auto& instance = MenuColorsInstance();
    if (!instance)
        instance = std::make_unique<TMenuColors>();
    // The reference is valid until FinalizeColUtils runs, so fetch it when needed instead of
    // keeping it. A call after that point creates a new scheme.
    return *instance;
}

// Resetting an empty slot does nothing, so this may be called twice or when no menu colours were
// ever requested.
void FinalizeColUtils() { MenuColorsInstance().reset(); }
