// How a program learns to use its host's processors: the GPU topology tree
// and the cpu-binding information the local roq daemon holds, and the step
// that turns the binding information into one environment variable per
// thread or process role, for the program to bind itself by.
//
// Thread-safety: the main thread of a program (the environment is changed).
#pragma once

#include "msg/rec_topo.h"
#include "msg/xtree.h"

// Roles of a cpuBindInfo entry.
enum { CPUBIND_ROLE_BATCH_MASTER = 1, CPUBIND_ROLE_BATCH_SCHED = 2, CPUBIND_ROLE_ROQ = 3 };

// Asks the local daemon for its GPU topology tree; on success *out gets a
// heap tree (free with xtree_free).  A daemon without a GPU topology, or one
// that does not know the request, is no failure: 0 with *out untouched.
// -1 on other failures (nqerrno).
int nq_gputopology(xtree** out);
// Asks the local daemon for the cpu-binding information of a role into
// *list (free its entries with xdr_cpuBindInfoList's free direction).  The
// number of entries, or -1.
int nq_cpubindinfo(int role, cpuBindInfoList* list);
// Sets, for each entry of the roles 1 to 3, the variable its role and tag
// name to its cpu numbers separated by single blanks, then
// NQX_INTELLIGENT_CPU_BIND_ENABLED to "Y".  An unknown tag is logged and
// sets nothing.  A null list does nothing.
void cpuBindInfo2Env(const cpuBindInfoList* list);
// The variable of a role and tag, or null.
const char* cpuBindEnvName_(int role, int tag);
