// Fuzzes the tiled raster file reader and its tile decoders. A damaged file must end in the
// raster exception, at loading or when a tile is decoded; a damaged tile fails alone. Drawing
// goes through the same tiles and must swallow their failures.
#include "Canvas.h"
#include "Classes.h"
#include "Rasters.h"

#include <QPainter>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A small cache keeps the fuzzer's memory bounded whatever tile sizes a file declares.
    TRasterManager manager([] { return std::int64_t(64) << 20; });
    TMemoryStream stream(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    TRaster raster(&manager);
    try {
        raster.LoadFromStream(stream);
    } catch (const ERasterError&) {
        if (!raster.Empty())
            std::abort();
        return 0;
    }
    int budget = 64;
    for (int i = 0; i < raster.LayerCount() && budget > 0; ++i)
        for (auto& cell : raster.Layer(i).Cells) {
            if (--budget < 0)
                break;
            try {
                cell->Load();
            } catch (const ERasterError&) {
                if (cell->State != RasterCellStates::rcsFailed || cell->Data != nullptr)
                    std::abort();
            }
        }
    if (!raster.Empty()) {
        QImage target(32, 32, QImage::Format_ARGB32);
        QPainter painter(&target);
        TCanvas canvas(&painter);
        raster.Draw(canvas, QRectF(0, 0, 32, 32));
    }
    return 0;
}
