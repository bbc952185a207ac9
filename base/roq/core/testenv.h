// What a test build takes from the daemon's environment as it starts: a
// shorter first candidate's pause, the local senders' look-up allowance,
// the file writer's gap between batches, and the name seams (resolvers
// that never answer, a name service of the test's own read from a file,
// loopback addresses standing for other hosts).  Each is read only where
// ROQ_TEST_SEAMS is defined; an operator's build reads none of them, and
// its pause is the real one.
//
// Main thread, during start-up.
#pragma once

#include <cstdint>

// The first candidate's pause before it takes over as master, in ms.
int64_t startupPauseMs();
// ROQ_TEST_LOCAL_LOOKUPS, when set.
void takeTestLookupAllowance();
// ROQ_TEST_SELECT_SLICE_HOSTS, when set.
void takeTestSelectSlice();
// ROQ_TEST_WRITER_GAP_MS, when set.
void takeTestWriterGap();
// ROQ_TEST_SILENT_RESOLVER, ROQ_TEST_NAME_SERVICE and
// ROQ_TEST_LOOPBACK_FOREIGN, when set.
void takeTestNameSeams();
