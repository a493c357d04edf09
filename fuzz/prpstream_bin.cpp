// Fuzzes the packed binary property-stream format: opens the input as a binary stream, lists
// every directory recursively, reads every item in every way, and copies the whole tree into the
// binary, old and XML formats. Malformed input must end in one of the library's exceptions;
// a crash, a hang, a foreign exception or a huge allocation is a finding.
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"

#include <QImageReader>
#include <cstdint>
#include <vector>

namespace {

void walk(TPropertyStream& s, int depth)
{
    const int count = s.ItemCount();
    for (int i = 0; i < count; ++i) {
        TPropertyItemType type{};
        QString name;
        if (!s.GetItem(i, type, name))
            continue;
        const int32_t size = s.GetItemSize(name);
        s.ItemExists(name);
        if (type == TPropertyItemType::Directory) {
            if (s.OpenDirectory(name)) {
                walk(s, depth + 1);
                s.CloseDirectory();
            }
            continue;
        }
        s.ReadInteger(name, 0);
        s.ReadInt64(name, 0);
        s.ReadDouble(name, 0);
        s.ReadBoolean(name, false);
        s.ReadDateTime(name, 0);
        s.ReadString(name, QString());
        TGUID guid;
        s.ReadGUID(name, guid);
        double x, y, z, m;
        int32_t id, ix, iy;
        s.ReadXY(name, x, y);
        s.ReadXYZ(name, x, y, z);
        s.ReadXYZM(name, x, y, z, m);
        s.ReadIdXY(name, id, x, y);
        s.ReadIdXYZ(name, id, x, y, z);
        s.ReadIdXYZM(name, id, x, y, z, m);
        s.ReadIntegerXY(name, ix, iy);
        if (size > 0 && size <= (1 << 20)) {
            std::vector<uint8_t> buffer(static_cast<size_t>(size));
            s.ReadBinary(name, buffer.data(), size);
        }
        if (type == TPropertyItemType::Picture)
            s.ReadGraphic(name);
    }
}

void copyInto(TPropertyStream& source, TPropertyStreamClass cls)
{
    source.Rewind();
    TMemoryStream memory;
    auto dest = OpenPropertyStreamOnStream(memory, QStringLiteral("Fuzz"), false, cls);
    CopyPropertyStream(source, dest.get(), true);
    dest->Close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Pictures that decode into huge images are refused, as in the library, but at a size that
    // keeps each run short.
    static const bool limited = [] {
        QImageReader::setAllocationLimit(8);
        return true;
    }();
    (void)limited;
    try {
        TMemoryStream memory(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
        auto s = OpenPropertyStreamOnStream(memory, QString(), false, TPropertyStreamBinary::ClassInfo());
        walk(*s, 0);
        copyInto(*s, TPropertyStreamBinary::ClassInfo());
        copyInto(*s, TPropertyStreamOld::ClassInfo());
        copyInto(*s, TPropertyStreamXML::ClassInfo());
    } catch (const Exception&) {
    }
    return 0;
}
