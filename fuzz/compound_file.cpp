// Fuzzes the compound-file reader and writer: our own parser and tree builder, then every stream
// read in chunks and every storage walked, then a change committed to memory and the result
// opened and walked again. Damaged input must end in a failure code; a crash, a hang, an
// unbounded allocation or a committed file that does not open again is a finding.
#include "CompoundFile.h"

#include <QCoreApplication>
#include <cstdint>
#include <cstdlib>

namespace {

int64_t walk(IStorage& storage, int depth)
{
    if (depth > 100)
        std::abort(); // the reader bounds nesting well below this
    std::vector<TStatStg> items;
    if (Failed(storage.EnumElements(items)))
        return 0;
    int64_t total = 0;
    for (const TStatStg& item : items) {
        if (item.Type == STGTY_STORAGE) {
            ComPtr<IStorage> sub;
            if (Succeeded(storage.OpenStorage(item.Name, STGM_SHARE_EXCLUSIVE | STGM_READ, sub)))
                total += walk(*sub, depth + 1);
        } else {
            ComPtr<IStream> stream;
            if (Failed(storage.OpenStream(item.Name, STGM_SHARE_EXCLUSIVE | STGM_READ, stream)))
                continue;
            char buffer[4096];
            for (;;) {
                uint32_t done = 0;
                if (Failed(stream->Read(buffer, sizeof buffer, &done)) || done == 0)
                    break;
                total += done;
            }
        }
    }
    return total;
}

} // namespace

// libgsf drops directory entries of damaged files without freeing them (allocated through
// glib); those leaks are the library's, as the tests' suppressions say for glib.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib\nleak:libgsf\n"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    ComPtr<IStorage> root;
    if (Failed(StgOpenStorageOnBytes(bytes, STGM_SHARE_EXCLUSIVE | STGM_READWRITE, root)))
        return 0;
    walk(*root, 0);
    ComPtr<IStream> added;
    if (Failed(root->CreateStream(QStringLiteral("FuzzAdded"), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                  added)))
        return 0;
    added->Write("x", 1, nullptr);
    added.Reset();
    // Streams that could not be read make the commit fail; that is a failure code, not a finding.
    if (Failed(root->Commit()))
        return 0;
    ComPtr<IStorage> again;
    if (Failed(StgOpenStorageOnBytes(StgMemoryBytes(root.Get()), STGM_READ, again)))
        std::abort(); // what we wrote must open
    walk(*again, 0);
    return 0;
}
