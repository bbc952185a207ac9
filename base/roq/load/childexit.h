// The collection of the child table's ended children (the programs
// procStart_ started), which frees the slots of the remembered ones
// (roqChildPids, base/roq/load/corestate.h).  The daemon core runs it from
// its loop (childExitCallback, base/roq/core/loop.h) and also tells its
// kernel services of each end.
//
// Main thread only.
#pragma once

#include <sys/types.h>

// Collects, without waiting, every ended child of the child table and
// frees the slots that remembered it; the end of the external load
// program (slot 0) is logged as a read failure.  also, when given, is told
// of every collected child with its wait status.  Children started outside
// the child table are left to their own waits.
void collectEndedChildren(void (*also)(pid_t pid, int status));
