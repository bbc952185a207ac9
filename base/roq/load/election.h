// Master election: the probes of a master that stays silent.
//
// Main thread only.
#pragma once

struct clusterNode;

// Opens a TCP connection to the master (or the chosen candidate): 0 or
// more on success; -1 nobody to probe or a failed lookup; -2 no socket;
// another negative value when the connect failed.
int probeMasterTcp(clusterNode* cluster);

// Makes this daemon the master: startup 1 for the first candidate at
// start-up, 0 for a take-over.  The other servers' load is forgotten (their
// status gets the "no load yet" bit), the cluster's master becomes the local
// host, every host is announced to at once, and the host cache is read
// again for the dynamic hosts.
void initNewMaster(int startup);

// The master's pass inside sendLoad: the ageing of the other hosts.  First
// form: the call is recorded.
void masterAgeHosts();
// The slave's election step inside sendLoad: counts the pass without word
// from the master (masterInactivityCount) and, while the master is known
// past 10 x hostInactivityLimit silent passes, asks for an announcement
// (*flags 8, loadSendNow).  0 when the load may go to the master, -1 when
// no master is known.  First form of the step: no probe, no take-over.
int slaveElectionStep(int* flags);
