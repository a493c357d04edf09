// Fuzzes the world outline reader. The input is the inflated outline: it is compressed here so
// that mutations reach the record parser, and is also tried as it stands as a compressed stream.
// Damaged input must end in EWorldMapError; anything else is a finding.
#include "WorldMap.h"

#include <zlib.h>

#include <cstdint>

namespace {
void parse(const QByteArray& packed)
{
    try {
        const TWorldMap map(packed);
    } catch (const EWorldMapError&) {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const QByteArray raw(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    uLongf packedSize = compressBound(static_cast<uLong>(size));
    QByteArray packed(static_cast<qsizetype>(packedSize), 0);
    if (compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, data, static_cast<uLong>(size)) == Z_OK) {
        packed.resize(static_cast<qsizetype>(packedSize));
        parse(packed);
    }
    parse(raw);
    return 0;
}
