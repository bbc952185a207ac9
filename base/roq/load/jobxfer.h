// The choice of the one host that reports the value of each
// shared-resource instance.  (The job-transfer notice is placement's:
// jobxferReq, base/roq/place/placereq.h.)
//
// Main thread only.
#pragma once

struct hostNode;
struct masterReg;

// Marks, for every shared-resource instance, the first host of its host
// list whose static information is valid as the instance's reporter
// (callEroq and one bit per instance number in instanceBits).  Marks are
// only ever added.  No memory ends the daemon.
void announceEroqInstance();
// Puts the host's reporting words into the announcement being built (count
// and a new array the caller frees).  0, or -1 without memory.
int copyEroqWords(masterReg* reg, const hostNode* host);
