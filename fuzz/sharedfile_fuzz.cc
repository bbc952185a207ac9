// The shared file (nqx.shared) as a master candidate reads it at start.
#include "base/roq/conf/sharedfile.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile("nqx.shared", std::string(reinterpret_cast<const char*>(data), size));
    (void)readShared();
    fuzz::confReset();
    return 0;
}
