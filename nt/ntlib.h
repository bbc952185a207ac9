// Start of the system layer, once per process.
#pragma once

// Starts the layer (later calls return 0 at once).  0, or -1 with nqerrno
// 86 when the platform layer cannot start.
int initNtLib();
