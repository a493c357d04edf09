// Shared body of the property-stream fuzz targets: open the input in one format, list every
// directory recursively reading every item with the reads of its type, copy the whole tree into
// the other two formats, and read those copies back. Damaged input must end in EPropertyStream
// or a stream error; any other exception, a crash, a hang or a huge allocation is a finding.
#pragma once
#include "CoreUnits.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"
#include "UnitSteps.h"

#include <QGuiApplication>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace prpstreamfuzz {

inline void initialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    static TUnitSteps units;
    RegisterCoreUnits(units);
    units.InitializeUnits();
}

inline void readItem(TPropertyStream& s, TPropertyItemType type, const QString& name)
{
    s.ItemExists(name);
    const int32_t size = s.GetItemSize(name);
    double x, y, z, m;
    int32_t id, ix, iy;
    TGUID guid;
    switch (type) {
    case TPropertyItemType::Binary: {
        if (size < 0 || size > (64 << 20))
            std::abort(); // a size no input of this length can hold
        std::vector<uint8_t> buffer(static_cast<size_t>(size));
        s.ReadBinary(name, buffer.data(), size);
        break;
    }
    case TPropertyItemType::Picture: s.ReadGraphic(name); break;
    case TPropertyItemType::XY: s.ReadXY(name, x, y); break;
    case TPropertyItemType::XYZ: s.ReadXYZ(name, x, y, z); break;
    case TPropertyItemType::XYZM: s.ReadXYZM(name, x, y, z, m); break;
    case TPropertyItemType::IdXY: s.ReadIdXY(name, id, x, y); break;
    case TPropertyItemType::IdXYZ: s.ReadIdXYZ(name, id, x, y, z); break;
    case TPropertyItemType::IdXYZM: s.ReadIdXYZM(name, id, x, y, z, m); break;
    case TPropertyItemType::IntegerXY: s.ReadIntegerXY(name, ix, iy); break;
    default: break;
    }
    s.ReadInteger(name, 0);
    s.ReadInt64(name, 0);
    s.ReadBoolean(name, false);
    s.ReadDouble(name, 0);
    s.ReadDateTime(name, 0);
    s.ReadString(name, QString());
    s.ReadGUID(name, guid);
    TModelRect rect;
    s.ReadModelRect(name, rect);
}

inline void walk(TPropertyStream& s, int depth)
{
    TPropertyItemType type{};
    QString name;
    const int count = s.ItemCount();
    (void)count;
    for (int i = 0; s.GetItem(i, type, name); ++i) {
        if (type == TPropertyItemType::Directory) {
            if (s.OpenDirectory(name)) {
                walk(s, depth + 1);
                s.CloseDirectory();
            }
        } else {
            readItem(s, type, name);
        }
    }
}

inline void copyAndReadBack(TPropertyStream& source, TPropertyStreamClass to)
{
    auto memory = std::make_shared<TMemoryStream>();
    {
        auto dest = OpenPropertyStream(memory, QString(), false, to);
        source.Rewind();
        try {
            CopyPropertyStream(source, dest.get(), true);
        } catch (const EPropertyStream& e) {
            // Names the destination cannot hold (XML names, 255-byte names) end the copy. The
            // nesting limit is one for all formats: what the source holds, any format takes.
            if (e.Message() == QStringLiteral("Слишком глубокая вложенность каталогов"))
                std::abort();
        }
        dest->Close();
    }
    memory->SetPosition(0);
    auto copy = OpenPropertyStream(memory, QString(), false, to);
    walk(*copy, 0);
}

inline int run(TPropertyStreamClass format, const uint8_t* data, size_t size)
{
    auto memory =
        std::make_shared<TMemoryStream>(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    memory->SetPosition(0);
    try {
        auto s = format->CreateOnStream(memory, QString());
        walk(*s, 0);
        for (TPropertyStreamClass to :
             {TPropertyStreamOld::ClassInfo(), TPropertyStreamBinary::ClassInfo(), TPropertyStreamXML::ClassInfo()}) {
            if (to != format)
                copyAndReadBack(*s, to);
        }
    } catch (const EPropertyStream&) {
    } catch (const EStreamError&) {
    }
    return 0;
}

} // namespace prpstreamfuzz
