// The texts the raster previews show: the short line of the preview pane and the contents of
// the raster information window (general labels and the per-level structure list). Texts only:
// the dialogs that show them live above the map view.
#pragma once
#include <QString>
#include <QStringList>

class TRaster;

struct TRasterInformationTexts {
    QString FileName;
    QString FileSize;
    // Empty when the kind has no name (the window keeps its design text).
    QString Format;
    QString Size;
    QString ColorDepth;
    QString Title;
    QString Subject;
    QString Author;
    QString Copyright;
    // The structure list: the level count, then a block per level.
    QStringList Layers;
};

// "Изображение %d x %d".
QString RasterPreviewInfoText(const TRaster& raster);
// The name of a file kind as the information window shows it ("KelvoSoft Raster", ...).
QString RasterFileFormatName(unsigned kind);
TRasterInformationTexts RasterInformation(TRaster& raster);

// The picture classes' file filter ("description (masks)|masks|..."), one pair per description,
// sorted: what the file manager offers for images.
QString GetImageFileFilter();
