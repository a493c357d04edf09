// A library that leaves a file behind when it is loaded: the file named by KELVO_MARKER_FILE
// appears as soon as any code maps it into a process.
#include <cstdio>
#include <cstdlib>

namespace {
__attribute__((constructor)) void leaveMarker()
{
    if (const char* path = std::getenv("KELVO_MARKER_FILE"))
        if (std::FILE* f = std::fopen(path, "w"))
            std::fclose(f);
}
} // namespace

// The entry points a driver manager looks for first, so that loading gets as far as it can.
extern "C" short SQLAllocHandle(short, void*, void**) { return -1; }
extern "C" short SQLDriverConnect(void*, void*, unsigned char*, short, unsigned char*, short, short*, unsigned short)
{
    return -1;
}
