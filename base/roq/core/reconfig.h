// The daemon's re-execution: a reconfiguration, or the way out of a state
// that only a fresh start mends.
#pragma once

// Re-executes the daemon; does not return.
[[noreturn]] void reconfig();
