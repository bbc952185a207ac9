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

#include "base/roq/load/ncpus.h"
#include "msg/header.h"
#include "msg/rec_hostinfo.h"

struct hostNode;

// ROQ_GET_HOSTINFO: the hosts a requirement selects among the names of the
// request (the requesting host alone when it names none); 3, 4, 6, 11, 17,
// 18, 21 or the wrong-master answer.  A slave answers only about itself.
// requestingHost may be null (the request's first name stands for it).
void hostInfoReq(XDR* xdrs, hostNode* requestingHost, const struct sockaddr* from,
                 ZEBHeader* reqHdr, int chan);
// The one-host reply of live reconfiguration: a server of the local
// cluster, or null with the reason put into messageBuffer (may be null).
// Free with freeHostInfoReplay; the entry points into the host record.
hostInfoRec* getHostInfoReplay(const char* hostName, const ZEBHeader* reqHdr, char* messageBuffer);
void freeHostInfoReplay(hostInfoRec* reply);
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
