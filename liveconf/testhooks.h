// Live reconfiguration's test hooks: the count only tests read.  It lives
// apart from the layer's headers so that those declare only what the
// daemon uses; it is defined beside the request list, and compiled in
// always (it is not on the request path).
#pragma once

#include <cstddef>

// The requests the request list holds (liveconf/livereq.h).
size_t LiC_reqCount();
