// The host's lock state: locked by a user (until an end time) or by the
// master.  A re-executed daemon receives it through NQX_ROQ_LOCK.
//
// Main thread only.
#pragma once

#include <ctime>
#include <string>

#include "base/roq/load/corestate.h"

// The state itself (roqLockFlags, roqLockEndTime, the ROQ_LOCK_* bits) is in
// base/roq/load/corestate.h.

// Applies NQX_ROQ_LOCK ("flags time"): positive flags become the lock state
// and set lockedU / lockedM on the local host; unset, empty or without
// positive flags the state is 0 and lockedU is cleared.
void applyLockFromEnv();
// The NQX_ROQ_LOCK setting ("NQX_ROQ_LOCK=flags time", or "NQX_ROQ_LOCK="
// without a lock) that carries the state at now into a re-executed daemon.
// A user lock whose end time has passed is left behind; one without an end
// time (0) is kept.
std::string lockEnvText(time_t now);
// Tests only: no lock.
void resetLockState_();
