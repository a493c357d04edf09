// Fuzzes our BMP decoder. Damaged data must end in the raster exception; whatever decodes must
// encode and decode again to the same pixels, type and palette.
#include "RasterCodecs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TRasterImage image;
    try {
        image = BmpDecode(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    } catch (const ERasterError&) {
        return 0;
    }
    const TRasterImage again = BmpDecode(BmpEncode(image));
    if (again.PixelType != image.PixelType || again.Palette != image.Palette || again.Bits != image.Bits)
        std::abort();
    return 0;
}
