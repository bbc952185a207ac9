// The external load-information program ("meroq", else "eroq", of the
// server directory): started, watched and restarted by the daemon, it
// writes reports of site-defined load indices, overrides of built-in
// indices and values of shared-resource instances on its standard output.
//
// The program runs in its own process group (its job): stopping it kills
// the whole group, so nothing it started outlives it.  Its process id is
// kept in roqChildPids[0], where the child collection frees it when the
// program ends by itself.  Its environment is built for it, never set in
// the daemon's own.
//
// A report: a decimal count n, then n pairs of blank- or newline-separated
// tokens, a name (first 39 characters kept) and a value (first 4095 kept).
//
// Main thread only.
#pragma once

#include "base/roq/conf/loadindex.h"

// One float per built-in index: the value an external program reported for
// it, 2^31 when none did.
extern float eroqBuiltinValues[NBUILTINDEX];

// The per-sample step (called first by readLoad): decides whether the
// program is wanted, starts or restarts it (at most once per 90 s, within
// the restart limit) and reads at most one report.
void getusr();
// The blank-separated names of the load indices and of the local host's
// shared-resource instances that a program may report (external objects
// left out), or null when there is none.  The text lives until the next
// call.
const char* getEroqRes();

// Starts argv (mode must begin with 'r') in its own process group with its
// standard output on a socket pair; 0 with the daemon's end kept as the
// read socket, or -1 (logged).
int roq_popen(char** argv, const char* mode);
// Closes the read socket and kills the program's group.  0, or -1 when no
// program ran.
int roq_pclose();
// Stores a numeric value reported for name.  0.
int saveIndx(const char* name, float value);
// Stores text as the value of the local host's instance of name.  0 when
// taken (or deliberately kept as it was), -1 when name is no dynamic
// resource of this host or a numeric one given no number.
int saveSBValue(const char* name, const char* text);
// The local host's site-defined indices and built-in overrides back to
// 2^31; the instance values this host set back to "-".
void resetEroqValues();
// Builds the program's fixed environment rows (directories, log settings,
// block time, restarts, poll and repeat intervals, the daemon's pid);
// ZEB_MASTER, NQX_MASTER and the resource lists are added at each start.
// The rows go to the program's start, not into the daemon's environment.
void setEroqEnv();
// Values of the resources defined through external objects.
void refreshExtResObjects();
// 1 when the program must run now; stops it when the master role changed
// or it is no longer wanted.
int eroqWanted();
// 1 when a slave's load message leaves out the dynamic shared resource.
int skipSharedResPair(const char* name);
// Kills a running program's group without closing its stream.
void termEroq();
// The orderly stop, the re-execution and the closing desktop window: closes
// the stream, kills a running program's group (a failure logged under
// caller) and waits until the program has ended, so that the next start
// finds no leftover.  1 when a program ran, else 0.
int stopEroqJob(const char* caller);

// Set by the core's mode and environment requests: the external load programs are
// to be stopped and started again (their reader clears it).
void setStopEroqFlag(int flag);
int getStopEroqFlag();

// Tests only: every state of the module back to its start (a running
// program is killed and collected).
void resetEroq_();
// Tests only: the daemon's end of the socket pair, -1 when none, and
// whether a report has begun in what was already read from it.
int eroqReadSocket_();
bool eroqHasBuffered_();
