// The static host information exchange with the master, and the master's
// judgement of an unknown requester.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <functional>

#include "base/roq/conf/statinfo.h"
#include "msg/header.h"

struct hostNode;

// The static facts on the wire; fields gated by the peer's version (3 the
// CPU factor, 8 type and architecture, 15 the processor counts, 18 cores
// and threads); a decoder fills the defaults an older peer does not send.
// 1 or 0.
int xdr_statInfo(XDR* xdrs, statInfo* si, ZEBHeader* hdr);

// Sends the local host's static facts, static resource values and topology
// to the master at addr (update mode 2: facts the master knows changed); by
// TCP when tcp is set or the message is bigger than the configured
// threshold (at most 16384 bytes).
void sndConfInfo(const struct sockaddr* addr, int updateMode, int tcp);
// The master's receipt (code 104): applies the facts to the sender's
// record and marks it valid.  1 when the facts or the topology changed.
// Only from a daemon of the cluster (daemonUpdateOk); chan is the
// connection it came on, -1 for a datagram.
int rcvConfInfo(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan);
// Applies the facts to the host's record: 1 when something changed (always
// for the local host), 0 when nothing did, -1 when nothing was applied (a
// valid candidate outside update mode 2, bad counts, an unusable
// architecture).
int updHostConf(hostNode* host, const statInfo* s, int mode, int version);

// The master's reply code for the host at the address (1 known), 11 when
// the address gives no name, -1 when the master cannot be asked.  An answer
// is kept for 10 seconds by host name.
int validateHostbyAddr(const struct sockaddr* addr, int value);
// validateHostbyAddr for the loop: the answer when it needs no peer (a
// kept one, 11 for no name); else asks the master without waiting and
// returns kValidatePending, and done gets the answer (-1: the master did
// not answer by the deadline) from the loop later.  -1 at once when the
// sender already has its share of requesters waiting, or the master is
// unknown.
enum { kValidatePending = -2 };
int validateHostbyAddrLater(const struct sockaddr* addr, int value,
                            std::function<void(int answer)> done);
// Asks the known master (request ROQ_VALID_HOST over TCP) whether it knows
// the host; value goes as the request's options.  The reply code, or -1
// (no local host name, nqerrno 3 for a null host, no master reachable).
int validateHost(const char* host, int value);

// Tests only: forgets the kept answers.
void resetValidateHost_();
