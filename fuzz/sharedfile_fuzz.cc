// The shared file (nqx.shared) as a master candidate reads it at start.
#include "base/roq/conf/sharedfile.h"
#include "fuzz/fuzzsupport.h"
#include "util/condensed.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Tens of thousands of cluster servers are linear work that takes
    // seconds under the sanitizers on a busy machine; a group past the
    // maximum still runs, as it must be refused before any name is made.
    if (fuzz::manyHostNames(text, CONDENSED_EXPAND_MAX))
        return 0;
    fuzz::writeFile("nqx.shared", text);
    (void)readShared();
    fuzz::confReset();
    return 0;
}
