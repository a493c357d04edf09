// Texts of the raster previews and the raster information window.
#include "RasterInfo.h"

#include "GenUtils.h"
#include "NumText.h"
#include "RasterFiles.h"
#include "Rasters.h"

#include <cmath>

namespace {

// The bracketed texts stand in for missing values. Their endings follow the gender of the Russian
// word they replace, so they are not interchangeable. QString objects at namespace scope are built
// during static initialization, so code that runs in another unit's static initializers must not
// rely on them.
const QString SImageInfo = QStringLiteral("Изображение %1 x %2");
const QString SNoFileName = QStringLiteral("(файл не задан)");
const QString SSizeUnknown = QStringLiteral("(не известен)");
const QString SNoTitle = QStringLiteral("(не задано)");
const QString SNoSubject = QStringLiteral("(не задана)");
const QString SNoAuthor = QStringLiteral("(не задан)");
const QString SNoCopyright = QStringLiteral("(не задано)");
const QString SLayerCount = QStringLiteral("Количество слоёв: %1");
const QString SLayerNumber = QStringLiteral("Слой № %1");
const QString SSize = QStringLiteral("Размер");
const QString SDepth = QStringLiteral("Битовая глубина");
const QString SScale = QStringLiteral("Масштаб");
const QString SCells = QStringLiteral("Число ячеек");
const QString SCellSize = QStringLiteral("Размер ячеек");
const QString SCellMemory = QStringLiteral("Затраты памяти в ячейках");
const QString SCompression = QStringLiteral("Способ сжатия ячеек");

// Fixed notation with two decimals and the locale's separator.
QString fixed2(double v) { return FormatFloatFixed(v, 15, 2, DecimalSeparator()); }

} // namespace

QString RasterPreviewInfoText(const TRaster& raster) { return SImageInfo.arg(raster.Width()).arg(raster.Height()); }

// Kinds count from 1 while the table counts from 0, so kind 2 reads names[1], "Windows Bitmap".
// Kind 0 and anything above 6 give an empty string; the parameter is unsigned, so a negative value
// converts to a large one and ends there too.
QString RasterFileFormatName(unsigned kind)
{
    // The order must follow the kind numbers. The last name begins with the Cyrillic letter
    // U+0421, so comparing it with a Latin spelling fails.
    static const char16_t* const names[] = {u"KelvoSoft Raster",          u"Windows Bitmap",
                                            u"JPEG Image File",           u"Tagged Image File Format",
                                            u"Portable Network Graphics", u"\u0421ompuServe GIF"};
    return kind >= 1 && kind <= 6 ? QString::fromUtf16(names[kind - 1]) : QString();
}

TRasterInformationTexts RasterInformation(TRaster& raster)
{
    TRasterInformationTexts t;
    t.FileName = raster.FileName().isEmpty() ? SNoFileName : raster.FileName();
    // Zero means the size is not known, so a size of 0 is never printed as a number.
    t.FileSize = raster.FileSize() == 0 ? SSizeUnknown : SizeToText(1, raster.FileSize());
    t.Format = RasterFileFormatName(raster.FileKind());
    t.Size = QStringLiteral("%1 x %2").arg(raster.Width()).arg(raster.Height());
    t.ColorDepth = RasterPixelTypeName(raster.PixelType());
    t.Title = raster.Title.isEmpty() ? SNoTitle : raster.Title;
    t.Subject = raster.Subject.isEmpty() ? SNoSubject : raster.Subject;
    t.Author = raster.Author.isEmpty() ? SNoAuthor : raster.Author;
    t.Copyright = raster.Copyright.isEmpty() ? SNoCopyright : raster.Copyright;
    t.Layers << SLayerCount.arg(raster.LayerCount());
    for (int i = 0; i < raster.LayerCount(); ++i) {
        const TRasterLayer& l = raster.Layer(i);
        // The empty string makes a blank row before each block. Levels are numbered from 0, the
        // full-size one.
        t.Layers << QString() << SLayerNumber.arg(i);
        // Level 0 keeps two decimals; the levels above it are rounded to whole pixels, so 312.5
        // shows as 312 and 313.5 as 314.
        if (i == 0)
            t.Layers << QStringLiteral("  %1: %2 x %3").arg(SSize, fixed2(l.Width), fixed2(l.Height));
        else
            t.Layers << QStringLiteral("  %1: %2 x %3")
                            .arg(SSize)
                            .arg(std::llrint(l.Width)) // halves to even
                            .arg(std::llrint(l.Height));
        t.Layers << QStringLiteral("  %1: %2").arg(SDepth, RasterPixelTypeName(l.PixelType));
        t.Layers << QStringLiteral("  %1: %2").arg(SScale).arg(l.Scale);
        // One factor is widened before multiplying, so the product is formed in 64 bits: 50000 x
        // 50000 gives 2500000000, which a 32-bit int cannot hold.
        t.Layers << QStringLiteral("  %1: %2 x %3 = %4")
                        .arg(SCells)
                        .arg(l.TilesAcross)
                        .arg(l.TilesDown)
                        .arg(std::int64_t(l.TilesAcross) * l.TilesDown);
        t.Layers << QStringLiteral("  %1: %2 x %3").arg(SCellSize).arg(l.TileWidth).arg(l.TileHeight);
        // This is the buffer size of a single tile, not the total for the level.
        t.Layers << QStringLiteral("  %1: %2").arg(SCellMemory, SizeToText(1, l.TileBytes));
        t.Layers << QStringLiteral("  %1: %2").arg(SCompression, RasterTileCompressionName(l.Compression));
    }
    return t;
}

QString GetImageFileFilter()
{
    // The picture classes and the formats each reads; the raster covers what the others lack.
    static const char* const kPictureFormats[][2] = {
        {"Bitmaps", "*.bmp"},
        {"JPEG Image File", "*.jpg;*.jpeg"},
        {"Portable Network Graphics", "*.png"},
        {"Enhanced Metafiles", "*.emf"},
        {"Metafiles", "*.wmf"},
        {"KelvoSoft Raster", "*.rst"},
        {"Tagged Image File Format", "*.tif;*.tiff"},
        {"\u0421ompuServe GIF", "*.gif"},
    };
    QString filter;
    for (const auto& format : kPictureFormats) {
        // The separator goes before every pair but the first, so no empty field is left at either
        // end.
        if (!filter.isEmpty())
            filter += u'|';
        const QString masks = QString::fromLatin1(format[1]);
        // The JPEG row becomes "JPEG Image File (*.jpg;*.jpeg)|*.jpg;*.jpeg". Descriptions are
        // read as UTF-8 because one holds a non-Latin letter; the masks are plain ASCII.
        filter += QString::fromUtf8(format[0]) + QStringLiteral(" (") + masks + QStringLiteral(")|") + masks;
    }
    QString merged;
    QString allMasks;
    // The call fills both strings, but only the merged filter is returned; the combined masks are
    // dropped.
    MergeGraphicFilters(filter, merged, allMasks);
    return merged;
}
