// The packed list of shared-resource instances from which the master builds
// the configuration it sends to slaves.  It is built on demand and dropped
// whenever the instances change, so that the next packing sees the change.
//
// Main thread only.
#pragma once

// Drops the packed list (the names belong to the instances and are not
// freed).  Never fails.
void freeSharedResInstList();
