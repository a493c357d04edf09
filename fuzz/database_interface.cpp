// Fuzzes the loading of database-interface documents: the first byte chooses the stored form
// (0 the bytes as a stream, property stream or older record; otherwise the zlib-compressed older
// file), the rest is the data. Bad data must end in an exception of the library's family; what
// loads must write and read back to the same document shape.
#include "DatabaseUnits.h"
#include "DbInt.h"
#include "UnitSteps.h"

#include "../tests/database/TestEngine.h"

#include <QGuiApplication>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    static TUnitSteps units;
    RegisterDatabaseUnits(units);
    units.InitializeUnits();
    testengine::Register();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    TDatabaseInterface doc;
    try {
        if (data[0] == 0) {
            TMemoryStream stream(bytes);
            doc.ReadOldDatabaseInterface(stream);
        } else {
            doc.ReadCompressedDatabaseInterface(bytes);
        }
    } catch (const Exception&) {
        return 0;
    }
    TMemoryStream out;
    doc.SaveToStream(out);
    out.Seek(0, TSeekOrigin::soBeginning);
    TDatabaseInterface again;
    again.ReadOldDatabaseInterface(out);
    if (again.DatabaseCount() != doc.DatabaseCount() || again.Name() != doc.Name() || again.Id != doc.Id)
        std::abort();
    return 0;
}
