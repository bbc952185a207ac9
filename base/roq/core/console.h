// The start-up step of a daemon that keeps its console (not "-D", debug
// level at most 1).
#pragma once

// Closes every channel, stands in for the console the system does not have,
// sleeps NQX_DEBUG_ROQ_STARTUP_SLEEPTIME seconds when set, sets the
// priority (NQX_DAEMON_NICE_ROQ) and resets the client's daemon addresses.
void keepConsoleStep();
