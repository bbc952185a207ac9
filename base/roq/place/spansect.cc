// The span section and ptile lists.  First form: an empty section keeps the
// defaults; a span written out is refused, never ignored, since placing a
// job without its span would put it on the wrong hosts.
#include <cctype>

#include "base/roq/core/callrecord.h"
#include "base/roq/place/resreq.h"

namespace {
bool blankText(const char* s) {
    for (; s != nullptr && *s; s++)
        if (!isspace(static_cast<unsigned char>(*s)))
            return false;
    return true;
}
}  // namespace

int parseSpan(char* text, resVal* rv, const sharedInfo* info) {
    (void)rv;
    (void)info;
    if (blankText(text))
        return 0;
    recordCall("parseSpan(%s)", text);
    return RR_SYNTAX;
}

int checkBangSame(resVal* rv) {
    recordCall("checkBangSame(%d)", rv->numSame);
    return -1;
}

int checkPtileSame(resVal* rv) {
    recordCall("checkPtileSame(%d)", rv->numSame);
    return -1;
}
