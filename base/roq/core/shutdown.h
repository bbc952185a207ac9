// The orderly stop of the daemon.
#pragma once

// Reports stop pending, closes the sockets, logs the shut-down, reports the
// service stopped with 0 and ends the process with 0.  Main thread.
[[noreturn]] void shutdownRoq();
