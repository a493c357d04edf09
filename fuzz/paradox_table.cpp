// Fuzzes the Paradox table reader: the input is a ".db" file, opened as a desktop table and read
// through, every field as text. Damaged tables must end in an exception of the library's family;
// a crash, a hang or a huge allocation is a finding.
#include "desktop_table.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    desktoptablefuzz::initialize(argc, argv, "db");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    desktoptablefuzz::read(data, size);
    return 0;
}
