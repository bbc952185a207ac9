// The affinity section.  First form: an empty section gives no affinity
// record; one written out is refused with its own text.
#include <cctype>
#include <cstdlib>

#include "base/roq/core/callrecord.h"
#include "base/roq/place/resreq.h"

int parseAffinity(char* text, resVal* rv) {
    rv->affinity = nullptr;
    for (const char* p = text; p != nullptr && *p; p++) {
        if (isspace(static_cast<unsigned char>(*p)))
            continue;
        recordCall("parseAffinity(%s)", text);
        setResReqError("Error in affinity section: affinity requirements are not supported");
        return RR_SYNTAX;
    }
    return 0;
}

void freeAffinityReq(affinityReq* req) {
    free(req);
}
