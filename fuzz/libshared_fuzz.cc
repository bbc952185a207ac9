// The shared file as the library's reader (nq_readshared) reads it for the
// commands and the batch daemons, apart from the daemon's own reader.
#include "base/roq/conf/libshared.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (fuzz::manyHostNames(text))
        return 0;
    (void)nq_readshared(fuzz::writeFile("nqx.shared", text).c_str());
    nqlib::resetLibShared_();
    fuzz::confReset();
    return 0;
}
