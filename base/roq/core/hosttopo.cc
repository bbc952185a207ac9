// The local host's topology print.  This first form notes its call: the
// local tree is built with the host information replies.
#include "base/roq/core/hosttopo.h"

#include "base/roq/core/callrecord.h"

void printHostTopology() {
    recordCall("printHostTopology()");
}
