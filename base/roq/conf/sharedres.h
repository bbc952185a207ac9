// Shared resources: resources whose values belong to instances that sets of
// hosts share, with the list of every shared resource of the cluster.
//
// Main thread only.
#pragma once

struct resourceInstance;

// One shared resource and its instances.
struct sharedResource {
    char* resourceName;            // own copy
    int nInstances;                // number of instances
    resourceInstance** instances;  // in the order they were added
};

// Every shared resource, in the order the configuration defined them.
extern sharedResource** sharedResourceList;
extern int nSharedResources;
