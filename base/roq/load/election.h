// Master election and the master's ageing of silent hosts.
//
// Candidates rank by the master list (hostNo 0 highest).  Both steps run
// once per exchange pass inside sendLoad; the announcement handler
// (masterRegister) accepts, refuses or obeys announcements by rank.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>

#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/hostcache.h"
#include "msg/header.h"
#include "msg/xdrutil.h"

struct clusterNode;
struct hostNode;

// Who asks for a probe from the loop: the election's pass, the periodic
// pass of a candidate whose master was lost after a TCP configuration, or
// the announcement of a host that would take over from a master still
// counted alive.
enum masterProbePurpose { kProbeElection, kProbeConfLost, kProbeDefence, kProbePurposes };
// Probes the master (with no master, the previous one or, in the TCP
// modes, the next candidate of the list) from the loop: a ping goes out
// over TCP and done gets 0 (the daemon answered) or -1 (no answer within
// the probe time-out: a host whose kernel completes the handshake while
// its daemon is stopped is not alive) from the loop's relay pass.  One
// probe at a time for each purpose: 1 started, 0 one is out already (done
// is not called), -1 nobody to probe or the exchange could not start (done
// is not called).
int probeMasterFromLoop(clusterNode* cluster, masterProbePurpose purpose,
                        std::function<void(int rc)> done);
// The master showed that it lives, as an announcement would have shown (it
// took this host's load over TCP, it told of a job transfer), so the passes
// without word from it start again.  A host that is no candidate hears
// announcements only once per cycle, and the TCP modes give a master up
// after few silent passes.  Nothing while the cluster has no known master.
void noteMasterAlive(clusterNode* cluster);
// A host record is about to be freed (the core passes on the host table's
// hostRemoved): a cluster whose master it is has no known master now, and
// one whose previous master it was has none to fall back on.
void forgetRemovedMaster(hostNode* host);

// Makes this daemon the master: how, as the first candidate at start-up
// or by a take-over.  The other servers' load is forgotten (their
// status gets the unavailable bit and their information must come again),
// the cluster's master becomes the local host, and every host is announced
// to at once.
void initNewMaster(masterRoleTaken how);

// The master's dynamic hosts made what the shared record holds now: the
// hosts the host cache file lists join (again), and those that neither it
// nor the cluster file records leave.  Called at every take-over (every
// host joins again: takeOver set) and when another master showed up
// meanwhile (only what changed: hosts held under the same join keep their
// records and the time they have been silent, so that no announcement
// keeps a dead host listed).
void readSharedHostRecord(clusterNode* cluster, hostCacheRead how);
// Another master showed up: the shared record is read on the master's next
// pass (readSharedHostRecord), not once per announcement, which anyone
// may forge.
void readSharedHostRecordSoon();

// Whether this daemon is the master (masterMe): the one way any layer
// changes it, at start-up, on taking over and on giving the role up.
void setMasterMe(int on);

// The first candidate's pause before it takes over at start-up.  The
// daemon serves meanwhile as a daemon that knows no master yet (masterMe
// 0, no master in the cluster record): requests that need the master get
// the master-unknown answer, the rest are answered from its tables.  The
// loop takes over once the pause is over (startupTakeOverDue), and until
// then runs no periodic work, so that the election's timings stay those of
// a start that slept through the pause.
void beginStartupPause(int64_t dueMs);
// True while the pause is on.
bool startupPauseOn();
// The monotonic milliseconds at which the pause ends (0 when it is off).
int64_t startupPauseEndMs();
// True once, when the pause is on and nowMs has reached its end: the pause
// is then over and the caller takes over (initNewMaster with 1).
bool startupTakeOverDue(int64_t nowMs);
// Tests only: no pause.
void resetStartupPause_();

// The master's pass: every other server's inactivity count grows; a host
// is asked for its load past hostInactivityLimit passes, declared
// unavailable past hostInactivityLimit + retryLimit, and a silent dynamic
// host is removed past its time-out.  A host whose address floods this
// daemon is not declared unavailable while its daemon takes a TCP
// connection (the probe announcement), which a forger cannot make.
void masterAgeHosts();
// Tests only: no proofs by TCP under way or known.
void resetTcpProofs_();
// The slave's pass: counts the pass without word from the master, asks for
// an announcement (*flags 8), probes the master and takes over or gives it
// up as the counts say; the probe's outcome is taken when it comes, from
// the loop's relay pass.  0 when the load may go to the master, -1 when no
// master is known (or this daemon just took over).
int slaveElectionStep(int* flags);
// 1 when the dynamic-host time-out is set and count exchange passes exceed it.
int dynHostTimedOut(int count);

// Handler of the master announcement (code 103), by datagram or over TCP.
// No reply.  An announcement is taken only from one of the addresses of
// the host it names as master.
void masterRegister(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan);

// The wait in ms before a slave without configuration fetches it from a
// new master: random mod SROQCONF_GRP_MAXWAIT (default 2048), plus, when
// the announcement says all hosts were announced to at once (flags 2),
// that wait once per group of SROQCONF_GRP_SIZE (default 64) hosts counted
// from the first number after the master candidates.
int sroqConfGroupWait(int hostNo, int flags, int random);

// A request to the master over TCP with an optional reply: 0 success, -1
// no usable master, 1 connect failed, 2 sending failed, 3 no valid reply
// (a reply code other than success, when a record is wanted, is one).
// replyHdr (may be null) gets the reply's header.  Waits are in seconds
// (below 1: 20 for the reply, 5 for the connect).
int callMasterTcp(int reqCode, hostNode* host, void* req, xdrRecordFn reqCoder, void* reply,
                  xdrRecordFn replyCoder, int replyWait, int connWait, ZEBHeader* replyHdr);

// Tests only: the election's and the announcement handler's own state back
// to their start.
void resetElection_();
void resetMasterRegister_();
