// The strict select syntax.  First form: the daemon runs the legacy syntax
// until the typed engine stands (initNewParser turns the strict mode off),
// so a strict select reaching here is refused with a text.
#include "base/roq/core/callrecord.h"
#include "base/roq/place/resreq.h"

int parseSelect_New(char* text, resVal* rv, const sharedInfo* info, int xorAllowed, int options) {
    (void)info;
    (void)options;
    recordCall("parseSelect_New(%s, %d)", text != nullptr ? text : "", xorAllowed);
    if (rv->selectStr != nullptr)
        rv->selectStr[0] = '\0';
    setResReqError("the strict select syntax is not available");
    return RR_SYNTAX;
}
