// The cluster's list of shared resources.
#include "base/roq/conf/sharedres.h"

sharedResource** sharedResourceList = nullptr;
int nSharedResources = 0;
