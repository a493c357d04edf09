// Fuzzes the readers of shape data: the binary block of every shape type, the compact record,
// the clip-region block and the property-stream record. The first byte picks the reader (and the
// shape type); whatever was read must write back and read again to the same bytes. Damaged input
// must end in the shape, clip-region, stream, version or property-stream exception; anything
// else (another exception, a crash, a hang, a huge allocation) is a finding.
#include "ClipRegions.h"
#include "Classes.h"
#include "PrpStrmsBin.h"
#include "Shapes.h"
#include "StrmUtls.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

constexpr int Codes[12] = {1, 3, 5, 8, 11, 13, 15, 18, 21, 23, 25, 28};

QByteArray blockOf(const TShapeFigure& shape)
{
    TMemoryStream s;
    shape.SaveToStream(s);
    return s.Bytes();
}

// A shape read must survive its own block unchanged.
void checkRoundTrip(const TShapeFigure& shape)
{
    const QByteArray first = blockOf(shape);
    TMemoryStream s(first);
    auto again = CreateShape(shape.GetShapeType());
    again->LoadFromStream(s);
    if (blockOf(*again) != first || s.Position() != s.Size())
        std::abort();
}

void run(uint8_t selector, TMemoryStream& input)
{
    const int code = Codes[(selector >> 2) % 12];
    switch (selector & 3) {
    case 0: {
        auto shape = CreateShape(code);
        shape->LoadFromStream(input);
        checkRoundTrip(*shape);
        break;
    }
    case 1: checkRoundTrip(*ReadCompactShape(input)); break;
    case 2: {
        TClipRegion region(nullptr);
        region.ReadBlock(input);
        auto copy = TClipRegion::CreateCopy(&region);
        if (!SameClipRegion(&region, copy.get()))
            std::abort();
        break;
    }
    default: {
        auto stream = OpenPropertyStreamOnStream(input, QString(), false, TPropertyStreamBinary::ClassInfo());
        auto shape = CreateShape(code);
        const bool inDirectory = selector & 0x80;
        ReadShapeRecord(*stream, *shape, selector & 0x40, inDirectory);
        checkRoundTrip(*shape);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    TMemoryStream input(QByteArray(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1)));
    try {
        run(data[0], input);
    } catch (const EShapeError&) {
    } catch (const EClipRegionError&) {
    } catch (const EStreamError&) {
    } catch (const EVersionMismatch&) {
    } catch (const EPropertyStream&) {
    }
    return 0;
}
