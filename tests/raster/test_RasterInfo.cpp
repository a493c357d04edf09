// Texts of the raster previews and the information window.
#include "RasterInfo.h"

#include "Rasters.h"
#include "RasterTestSupport.h"
#include "TestSupport.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace testsupport;

// Compares the texts shown for a raster with fixed Russian strings, and the image file filter with
// its full expected value. The first test builds a raster in memory, so the file name, file size,
// title and subject fall back to their placeholders, and then checks the layer list and the
// preview line. The locale guard comes first and lasts for the whole test, because the decimal
// comma in "300,00" depends on it.
TEST(RasterInfo, ListsLevelZeroWithDecimalsAndReducedLevelsRounded)
{
    LocaleGuard locale(QLocale(QLocale::Russian, QLocale::Russia));
    TRasterManager manager;
    TRaster raster(&manager);
    // Each level halves the one before, which gives the three layers asserted next.
    raster.AssignRasterImage(MakeRasterImage(300, 250, 9)); // levels 300, 150, 75
    ASSERT_EQ(raster.LayerCount(), 3);
    const TRasterInformationTexts t = RasterInformation(raster);
    EXPECT_EQ(t.FileName, QStringLiteral("(файл не задан)"));
    EXPECT_EQ(t.FileSize, QStringLiteral("(не известен)"));
    EXPECT_EQ(t.Format, QStringLiteral("Windows Bitmap"));
    EXPECT_EQ(t.Size, QStringLiteral("300 x 250"));
    EXPECT_EQ(t.ColorDepth, QStringLiteral("24 бита (16 млн. цветов)"));
    EXPECT_EQ(t.Title, QStringLiteral("(не задано)"));
    EXPECT_EQ(t.Subject, QStringLiteral("(не задана)"));
    const QStringList expectedStart{QStringLiteral("Количество слоёв: 3"),
                                    QString(),
                                    QStringLiteral("Слой № 0"),
                                    QStringLiteral("  Размер: 300,00 x 250,00"),
                                    QStringLiteral("  Битовая глубина: 24 бита (16 млн. цветов)"),
                                    QStringLiteral("  Масштаб: 1"),
                                    QStringLiteral("  Число ячеек: 1 x 1 = 1"),
                                    QStringLiteral("  Размер ячеек: 300 x 250")};
    // Only the beginning is compared in order; lines further down are looked up by content.
    EXPECT_EQ(t.Layers.mid(0, expectedStart.size()), expectedStart);
    EXPECT_TRUE(t.Layers.contains(QStringLiteral("  Размер: 75 x 62"))); // 62.5: halves go to even
    EXPECT_TRUE(t.Layers.contains(QStringLiteral("  Способ сжатия ячеек: PNG")));
    EXPECT_EQ(RasterPreviewInfoText(raster), QStringLiteral("Изображение 300 x 250"));
}

TEST(RasterInfo, ImageFileFilterIsMergedAndSortedByDescription)
{
    const QString filter = GetImageFileFilter();
    // Entries are sorted by character code, so the GIF entry, whose first letter is Cyrillic,
    // comes after all the Latin ones.
    EXPECT_EQ(filter.toStdString(),
              "Enhanced Metafiles (*.emf)|*.emf|JPEG Image File (*.jpg;*.jpeg)|*.jpg;*.jpeg|"
              "KelvoSoft Raster (*.rst)|*.rst|Metafiles (*.wmf)|*.wmf|"
              "Portable Network Graphics (*.png)|*.png|Tagged Image File Format (*.tif;*.tiff)|*.tif;*.tiff|"
              "Windows bitmaps (*.bmp)|*.bmp|\u0421ompuServe GIF (*.gif)|*.gif");
}
