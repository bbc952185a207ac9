// A dynamic host's request to join the cluster, and the start-up wait of a
// host that takes its configuration files from the master.
//
// Main thread only.
#pragma once

#include <functional>

// 1 once the slave-only start ran in this process; the master-list
// position the start-up wait asked last.
extern int slaveStartDone;
extern int waitConfCandidateIndex;

// Asks the master candidates, in master-list order, to add the local host.
// 0 when a candidate added it, -1 otherwise (a refusal that allows the
// automatic shut-down sets refusedSince, periodic.h; one that does not
// ends the daemon).
int addDynamicHost();
// The same from the loop: each candidate is asked through the loop's
// exchanges (a datagram, or a connection in TCP mode) under their
// deadline, and done gets the result once: 0 when a candidate added the
// host, -1 otherwise, after the same messages and the same refusal
// handling.  -1 when a join from the loop is out already (done is not
// called then), else 0; done may run before the call returns.
int addDynamicHostFromLoop(std::function<void(int rc)> done);
// true while a join from the loop is out.
bool dynamicJoinOut();
// Tests only: forgets the join out without calling back.
void resetDynamicJoin_();
// One ROQ_ADD_HOST request to the named candidate.  0, or the call's
// failure with nqerrno set; -1 without sending for a missing argument.
int sendAddDynamicHostReq(const char* master, const char* port, const char* hostName, int count,
                          char** keys, char** values);
// The start-up wait of a host whose files come from the master: listens
// for an announcement and then fetches the files, joining and asking the
// candidates for the slave configuration meanwhile.  Returns once the files
// came or the configuration was requested by TCP; otherwise ends the
// daemon.  Each wait on the channels ends no later than the next due
// configuration request.
void waitmasterann();
