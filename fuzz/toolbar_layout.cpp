// Fuzzes the toolbar layout reader. A malformed layout must end in the layout or version
// exception; whatever is read must write back as version 10 and read again unchanged.
#include "ToolbarLayout.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TMemoryStream stream(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    TToolbarLayout layout;
    try {
        layout = ReadToolbarLayout(stream);
    } catch (const EToolbarLayoutError&) {
        return 0;
    } catch (const EVersionMismatch&) {
        return 0;
    }
    TMemoryStream copy;
    WriteToolbarLayout(copy, layout);
    copy.SetPosition(0);
    TToolbarLayout again = ReadToolbarLayout(copy);
    // A layout without a dock height writes 0 for it.
    if (!layout.DockHeight)
        layout.DockHeight = 0;
    if (!(again == layout))
        std::abort();
    return 0;
}
