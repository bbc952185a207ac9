// Start of the system layer, once per process.
#pragma once

// Starts the layer: the platform layer's start (SIGPIPE ignored, the
// timing divisor) and the child table with its manager thread.  Later
// calls return 0 at once.  0, or -1 with nqerrno 86 (the platform layer)
// or the child table's error (23, 86).
int initNtLib();
