// The external load-information programs.  First form: no program is
// started, so no index is overridden; the sampler's calls are recorded.
#include "base/roq/load/eroq.h"

#include "base/roq/core/callrecord.h"

float eroqBuiltinValues[NBUILTINDEX] = {
    2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f,
    2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f,
};

void getusr() {
    recordCall("getusr()");
}

const char* getEroqRes() {
    recordCall("getEroqRes()");
    return nullptr;
}

void resetEroq_() {
    for (float& v : eroqBuiltinValues)
        v = 2147483648.0f;
}
