// Fuzzes the reading of a composition's content: the first byte picks the property-stream format
// (old, binary, XML) and whether the composition holds pages; the rest is the content stream.
// Every failure must end in an exception of the library, and the composition must stay whole:
// at least one page, and it must write itself again. A crash, a hang or a huge allocation is a
// finding.
#include "Classes.h"
#include "LayeredCompositions.h"
#include "MapModelUnits.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"
#include "UnitSteps.h"

#include <QGuiApplication>
#include <cstdint>
#include <cstdlib>

namespace {

class PagedComposition : public TLayeredComposition {
public:
    bool SupportsPages() const override { return true; }
};

void initialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    static TUnitSteps units;
    RegisterMapModelUnits(units);
    units.InitializeUnits();
    RegisterLayerClass(&TFolderLayer::ClassInfo, {}, {}, 0);
}

TPropertyStreamClass formatOf(uint8_t selector)
{
    switch (selector % 3) {
    case 0: return TPropertyStreamOld::ClassInfo();
    case 1: return TPropertyStreamBinary::ClassInfo();
    default: return TPropertyStreamXML::ClassInfo();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    TMemoryStream input(QByteArray(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1)));
    std::unique_ptr<TLayeredComposition> c;
    if (data[0] & 0x80)
        c = std::make_unique<PagedComposition>();
    else
        c = std::make_unique<TLayeredComposition>();
    try {
        auto stream = OpenPropertyStreamOnStream(input, QString(), false, formatOf(data[0]));
        c->LoadContent(*stream);
    } catch (const Exception&) {
    }
    if (c->GetPageCount() < 1)
        std::abort();
    TMemoryStream out;
    try {
        auto stream = OpenPropertyStreamOnStream(out, QString(), false, TPropertyStreamBinary::ClassInfo());
        c->WriteContent(*stream);
        stream->Close();
    } catch (const Exception&) {
        std::abort(); // what was read must write
    }
    return 0;
}
