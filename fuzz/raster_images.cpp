// Fuzzes the image decoders (BMP, JPEG, TIFF, PNG, GIF) both ways they run: whole into memory,
// and from a stream row by row into a raster's tiles. Damaged data must end in the raster
// exception and leave the raster empty.
#include "Classes.h"
#include "Rasters.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const TRasterImage image = DecodeRasterImage(bytes, 4096, 4096);
        if (image.Width > 4096 || image.Height > 4096)
            std::abort();
    } catch (const ERasterError&) {
    }
    // A small cache keeps the fuzzer's memory bounded: tiles beyond it go to the swap file.
    TRasterManager manager([] { return std::int64_t(64) << 20; });
    TMemoryStream stream(bytes);
    TRaster raster(&manager);
    try {
        raster.LoadFromStream(stream);
    } catch (const ERasterError&) {
        if (!raster.Empty())
            std::abort();
        return 0;
    }
    if (raster.Empty())
        std::abort();
    return 0;
}
