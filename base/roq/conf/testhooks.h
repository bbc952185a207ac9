// The configuration layer's test hooks: the count only tests read.  It
// lives apart from the layer's headers so that those declare only what the
// daemon uses; it is defined beside the map it reads, and compiled in
// always (it is not on the request path).  The records' own test seams
// (roqSettingsForTest_, setMyClusterForTest_, setMyHostForTest_,
// allInfoForTest_ and the like) stay beside the records they set up.
#pragma once

#include <cstddef>

struct clusterNode;

// The entries of the cluster's address map (base/roq/conf/hostaddrmap.h).
size_t hostAddrMapSize(const clusterNode* cluster);
