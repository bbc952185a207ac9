// The size unit of memory, swap and temporary-space sizes, chosen by the
// site with NQX_UNIT_FOR_LIMITS.  Units are 0 bytes, 1 K, 2 M, 3 G, 4 T,
// 5 P, 6 E, 7 Z, each 1024 times the one before.
#pragma once

// Sets the configured unit from the parameter's value; only the first call
// has an effect (later calls return 0).  Null or empty: 0.  One unit letter
// (any case), alone or followed by "B" or "b": that unit.  Anything else:
// 0, and -1 with nqerrno 25.
int sizeUnit(const char* value);
// The configured unit: -1 before sizeUnit has run, then 0 to 7.
int getSizeUnit_();
// Tests only: back to "not set".
void resetSizeUnit_();
