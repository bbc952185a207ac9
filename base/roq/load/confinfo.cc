// The local host's static information.  This first form leaves the record
// as the host table made it; the processor counts, the port and the CPU
// factor join it with the processor detection.
#include "base/roq/load/confinfo.h"

void initConfInfo() {}
