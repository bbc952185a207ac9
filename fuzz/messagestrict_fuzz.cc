// A peer's message read as a server reads it, in strict-checking mode (the
// longer header with its check word; decided once per process).
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzzsupport.h"
#include "util/params.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nqParams[NQP_NQX_STRICT_CHECKING].value = strdup("y");
    return isStrictComm_() == 1 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::readMessage(data, size);
    return 0;
}
