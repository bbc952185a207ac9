// The address range inside which dynamic hosts may join: absent until the
// cluster file's Parameters section gives one, empty after an invalid one.
#include <cstdlib>

#include "base/roq/conf/clstedit.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace {

// Stands for a range that is present but empty; never released.
char gEmptyRange[] = "";
char* gRange = nullptr;

void releaseRange() {
    if (gRange != gEmptyRange)
        free(gRange);
    gRange = nullptr;
}

}  // namespace

void setDynamicHostAddrRange(const char* text) {
    static const char* const kFn = "setDynamicHostAddrRange";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s Entering ... ", kFn);
    releaseRange();
    if (text == nullptr)
        return;
    gRange = putstr_(text);
    if (gRange == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "putstr_");
        gRange = gEmptyRange;
    }
}

const char* getDynamicHostAddrRange() {
    return gRange;
}

void resetDynamicHostAddrRange_() {
    releaseRange();
}
