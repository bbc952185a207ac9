// The compute-unit section.  First form: an empty section keeps the
// defaults; a compute-unit requirement written out is refused with its own
// text, never ignored.
#include <cctype>

#include "base/roq/core/callrecord.h"
#include "base/roq/place/resreq.h"

int parseCu(char* text, resVal* rv, const sharedInfo* info, const char* whole) {
    (void)rv;
    (void)info;
    (void)whole;
    for (const char* p = text; p != nullptr && *p; p++) {
        if (isspace(static_cast<unsigned char>(*p)))
            continue;
        recordCall("parseCu(%s)", text);
        setResReqError("Error in cu section: compute-unit requirements are not supported");
        return RR_SYNTAX;
    }
    return 0;
}
