// A peer's message read as a server reads it, with the normal header.
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::readMessage(data, size);
    return 0;
}
