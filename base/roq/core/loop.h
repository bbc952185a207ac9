// The daemon's select loop: the main thread's work after start-up, for the
// rest of the process.  It has no exit of its own; it ends through
// shutdownRoq (stop request) or ExitOnLogoff.
#pragma once

// Runs the loop; does not return.
[[noreturn]] void roqLoop(int* readLoadFlag);
