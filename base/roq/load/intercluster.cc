// Inter-cluster master search.  First form: the call is recorded.
#include "base/roq/load/intercluster.h"

#include "base/roq/core/callrecord.h"

void findClusterMasters() {
    recordCall("findClusterMasters()");
}
