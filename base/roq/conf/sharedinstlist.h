// The names of the shared-resource instances that a slave's external load
// program must know about: on the master, packed from the instance list on
// demand and dropped whenever the instances change, so that the next
// packing sees the change; on a slave, the list received from the master.
//
// Main thread only.
#pragma once

// The packed names (pointers into the instance records, not owned) with
// their encoded size estimate.
struct sharedInstNames {
    int count;
    char** names;
    int size;  // sum of (name length rounded down to 4) + 8
};

// The cached list of the names of instances that do not cover every host
// of the local cluster, each name once unless NQX_USE_SLAVE_PLUGIN begins
// with "y".  Null when there are none or without memory (logged).
const sharedInstNames* packSharedResInst();
// Drops the packed list (the names belong to the instances and are not
// freed).  Never fails.
void freeSharedResInstList();
// A slave's instance list becomes records holding only the n names.  0, or
// -1 without memory (the list is then empty).
int setSlaveSharedResInstList(int n, char** names);
