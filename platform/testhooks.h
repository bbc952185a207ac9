// The platform layer's test hooks: what only tests read of it.  They live
// apart from the layer's headers so that those declare only what the
// daemon uses; each is defined beside the state it reads, and compiled in
// always (none is on the request path).
#pragma once

#include <cstddef>

// The bytes of the blocks heapMapBlock has mapped now (platform/heap.h).
size_t heapMappedBytes();
