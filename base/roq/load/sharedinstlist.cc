// The packed shared-instance list of the slave configuration.  Nothing packs
// it yet, so there is nothing to drop; the instance store already calls this
// at every change so that packing can be added here alone.
#include "base/roq/load/sharedinstlist.h"

void freeSharedResInstList() {}
