// Tests and benchmarks only: the short intervals that clusters of real
// daemons run with (the cluster file's Parameters section), and the waits
// they imply.  No test framework here: the benchmarks use it too.
//
// Exchange every second, sample every half second; a host silent for
// H = 2 passes is asked for its load and after H + R = 3 declared
// unavailable; M = 1; probes time out after 1 s.
#pragma once

namespace testutil {

constexpr int kExchMs = 1000;
constexpr int kH = 2, kR = 1, kM = 1, kProbeMs = 1000;

inline constexpr char kShortParams[] =
    "EXINTERVAL=1\nEROQ_POLL_INTERVAL=0.5\nHOST_INACTIVITY_LIMIT=2\n"
    "MASTER_INACTIVITY_LIMIT=1\nRETRY_LIMIT=1\nPROBE_TIMEOUT=1\n";

// The first candidate's pause after its start before it takes over, as
// the test support starts every daemon (childEnvironment gives it as
// ROQ_TEST_START_PAUSE_MS); the real pause is 6 s.
constexpr long kTestStartPauseMs = 1000;

// Within this time of its start the first candidate has taken over and
// every host names it: the pause and room for a loaded machine.
constexpr long kStartMs = kTestStartPauseMs + 15 * kExchMs;

// After the master died, the time within which every host left names the
// candidate at place k of the master list (the one after the dead master):
// it probes at its silent pass k x M + H + 1, the probe of a dead host
// fails at once, and it skips the master it just probed when it looks for
// a live candidate above it; each of the k + 1 probes may wait out its
// time-out.  One pass more for the phase of its timer and one for the
// announcement's.
constexpr long failoverBoundMs(int k) {
    return (k * kM + kH + 1 + 2) * kExchMs + (k + 1) * kProbeMs;
}

}  // namespace testutil
