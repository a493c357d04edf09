// Fuzzes the stream primitives' readers: strings, wide strings, string lists, variants and
// versioned blocks, read in an order the input chooses, straight from a memory stream or
// through TOleStream over a stream adapter. Every malformed input must end in the unit's
// stream or version exception; anything else (another exception, a crash, a huge allocation
// caught by the fuzzer's limits) is a finding.
#include "Packs.h"
#include "StrmUtls.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void readAll(TStream& s, TStringPack& names)
{
    for (int step = 0; step < 64; ++step) {
        const uint8_t op = ReadStreamByte(s);
        switch (op % 12) {
        case 0: names.Add(ReadStreamString(s), op & 0x80); break;
        case 1: names.Add(ReadStreamWideString(s), op & 0x80); break;
        case 2: {
            QStringList list;
            const int32_t n = ReadStreamStrings(s, (op & 0x80) ? &list : nullptr);
            if ((op & 0x80) && list.size() != std::max(n, 0))
                std::abort();
            break;
        }
        case 3: {
            const TVariant v = ReadStreamVariant(s);
            if (v.IsString())
                names.Remove(v.ToString(), true);
            break;
        }
        case 4: {
            int32_t version = 0;
            CheckStreamVersion(s, version, op >> 4, QStringLiteral("блок"));
            break;
        }
        case 5: ReadStreamWord(s); break;
        case 6: ReadStreamInt64(s); break;
        case 7: ReadStreamSingle(s); break;
        case 8: ReadStreamDouble(s); break;
        case 9: {
            double point[2];
            ReadStreamGUID(s, point);
            break;
        }
        case 10: SkipStreamBytes(s, ReadStreamByte(s)); break;
        default: ReadStreamBoolean(s); break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    auto memory =
        std::make_unique<TMemoryStream>(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
    TStringPack names(false);
    try {
        if (data[0] & 1) {
            TOleStream ole(MakeCom<TStreamAdapter>(std::unique_ptr<TStream>(std::move(memory))));
            readAll(ole, names);
        } else {
            readAll(*memory, names);
        }
    } catch (const EStreamError&) {
    } catch (const EVersionMismatch&) {
    }
    // The names read stay ordered whatever came in.
    QString previous;
    for (TPackNode* n = names.FirstNode(); n; n = names.NextNode(n)) {
        const QString s = TStringPack::GetNodeString(n);
        if (n != names.FirstNode() && names.CompareKeys(&previous, &s) > 0)
            std::abort();
        previous = s;
    }
    (void)names.CommaText();
    return 0;
}
