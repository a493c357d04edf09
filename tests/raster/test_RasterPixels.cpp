// Pixel types, palettes and row converters.
#include "RasterPixels.h"

#include <gtest/gtest.h>

// Spot-checks entries, size and flags of the default palettes and which of them count as grey.
TEST(RasterPixels, DefaultPalettesAndGreyDetection)
{
    EXPECT_EQ(DefaultRasterPalette(1).Entries[8], 0xFF404040u);
    EXPECT_EQ(DefaultRasterPalette(2).Count(), 256u);
    EXPECT_EQ(DefaultRasterPalette(2).Entries[9], 0xFFF0CAA6u);
    EXPECT_EQ(DefaultRasterPalette(2).Entries[246], 0xFFF0FBFFu);
    EXPECT_EQ(DefaultRasterPalette(5).Flags, 6u);
    EXPECT_TRUE(IsGrayPalette(DefaultRasterPalette(4)));
    EXPECT_TRUE(IsGrayPalette(DefaultRasterPalette(3)));
    EXPECT_FALSE(IsGrayPalette(DefaultRasterPalette(1)));
    // Three evenly spaced greys are still refused, so having equal channels in each entry is not
    // enough.
    TRasterPalette three{0, {0xFF000000, 0xFF808080, 0xFFFFFFFF}};
    EXPECT_FALSE(IsGrayPalette(three));
}
