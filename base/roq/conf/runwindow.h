// The run window of the local host: the hours of the week during which
// the host takes work.  While the window is closed the host carries the
// status bit HOST_STAT_LOCKED_WIND.
//
// Main thread only.
#pragma once

// When the local host's next check time (windowCheckTime) has come,
// evaluates its run window for now, sets or clears HOST_STAT_LOCKED_WIND,
// and moves the next check time to the next opening, closing or midnight.
// A next check time of 0 (no valid window) or in the future does nothing,
// as does a missing local host.
void chkHostRunWindow();
