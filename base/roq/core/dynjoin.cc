// The join of a dynamic host.  First form: the call is recorded and fails;
// the join request to the master candidates takes its place.
#include "base/roq/core/dynjoin.h"

#include "util/callrecord.h"

int addDynamicHost() {
    recordCall("addDynamicHost()");
    return -1;
}
