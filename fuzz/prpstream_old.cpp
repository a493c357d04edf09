// Fuzzes the old property-stream format: open, list and read everything, copy into the binary
// and XML formats and read the copies back.
#include "prpstream_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    prpstreamfuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return prpstreamfuzz::run(TPropertyStreamOld::ClassInfo(), data, size);
}
