// This layer's own access to the shared configuration (allInfo,
// restable.h): its readers of the shared file, the cluster file and the
// host records fill it here.  No other layer calls it (README's Owned
// writers table, checked by scripts/layercheck.sh); the others read allInfo
// and call the named writers.
#pragma once

#include "msg/records_shared.h"

sharedInfo& allInfoToFill();
