// Tests only: the configuration layer's part of a fresh process's state.
#pragma once

#include "msg/testsupport/freshstate.h"

namespace freshstate {

// resetMsgLayer, and the configuration tables and records (the shared
// file, the cluster file, the host cache, the dynamic hosts, the resource
// and load-index tables, the start-up settings) back as a fresh process
// has them.
void resetConfLayer();

}  // namespace freshstate
