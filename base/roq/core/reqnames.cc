// The request-name table.  The loop steps carry their labels here; the
// request codes join the table with the request dispatch, until then they
// have the empty label of an unnamed code.
#include "base/roq/core/reqnames.h"

const char* reqCodeName(int code) {
    switch (code) {
        case PERF_CODE_POLL:
            return "chanPoll";
        case PERF_CODE_PERIODIC:
            return "periodic";
        case PERF_CODE_ACCEPT:
            return "accept";
        case PERF_CODE_CLUSTERIO:
            return "clusterIO";
        default:
            return "";
    }
}
