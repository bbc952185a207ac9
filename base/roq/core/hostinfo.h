// The static description of hosts that clients ask for: host entries, the
// list of all hosts of the cluster, the name tables cut to what an older
// requester understands, the processor count that placement uses, the
// CPU-binding information, and the encoded-size estimates of these replies.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <vector>

#include "msg/header.h"
#include "msg/rec_hostinfo.h"

struct hostNode;

// ROQ_GET_ALLHOSTS (TCP): every server host of the local cluster, then
// every client host, with their static facts.
void getAllHostsReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// The all-hosts reply (header and record) encoded for the request; empty
// when it cannot be encoded (logged).
std::vector<char> allHostsReply(const ZEBHeader* reqHdr);
// ROQ_CPUBIND_INFO_REQ: 50 while no CPU-binding information exists (no code
// of this daemon makes any), 6 for an undecodable request.
void cpuBindInfoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);

// Fills one entry from the host record.  0, or -1 for a null host or
// entry.  The entry points into the host record (thresholds, bit maps,
// window text, topology): it lives no longer than the record.
int fillHostInfoEnt(hostNode* host, hostInfoEnt* entry, const ZEBHeader* reqHdr, int options);
// The encoded size a reply needs at most; 0 for null.
unsigned int hostInfoReplySize(const hostInfoRec* reply);
// The name tables for a requester of that header version; peers above 17
// get the daemon's own, older peers a process-wide copy cut to their
// limits, valid until the next call.
struct shortInfo* getShortInfoByVersion(int peerVersion);

// The host's processor count for scheduling, by ZEB_DEFINE_NCPUS (procs,
// cores - the default - or threads), the host's define_ncpus_* resources,
// its topology and its setnprocs/setncores overrides.
int compute_ncpus(hostNode* host);
// The host's physical processors and cores per processor with the
// overrides applied (the host's own facts when info is null).
void computeHostProcCounts(hostNode* host, int* procs, int* cores, const struct statInfo* info);
