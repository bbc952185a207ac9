// The daemon's live reconfiguration request (ROQ_LIVE_CONF, TCP): on the
// master it adds a host to the running cluster, records the host line in
// the mirror of the cluster file and writes the changed file into the live
// directory; and when this daemon takes over as master it re-reads the
// live copy of the cluster file and creates the hosts it does not know.
//
// Who may ask: the daemon at a debug level serves anyone; otherwise the
// peer must be this host, the claimed user root or a cluster
// administrator, and the claim must hold: the peer's socket belongs to
// that user (/proc/net/tcp), or, for root, its source port is privileged.
// Values that would reach the cluster file are refused when they hold
// control characters, "#" or unbalanced brackets.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

struct ZEBHeader;
struct confKey;
struct nqxLiveConf;
struct hostEntry;
struct hostNode;
struct liveconfigReq;

// The handler of request code 35; always answers on chan.
void LiC_liveReconfReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);

struct liveHostPair {
    const nqxLiveConf* req;
    const char* officialName;
};
// Creates the host of an add request.  0, or -1 with the reason in msg
// (0x4000 bytes).
int LiC_createHostRoq(const liveHostPair* pair, char* msg);
// Builds (entry null) and adds the host record.  The record or null.
hostNode* LiC_addHost(const char* officialName, hostEntry* entry, const struct sockaddr* addr,
                      int n, char** keys, char** values, char* msg);
// Applies the request to the mirror through the dispatcher.  0 or -1.
int LiC_roqConfMappingReq(confKey* keys, int keyCount, const liveconfigReq* req, int format,
                          int mode, char* msg);
// The wire request as a library request, its parameters also stored into
// keys by name.  0 or -1.
int LiC_nqReq2NqbReq(const nqxLiveConf* wire, liveconfigReq* out, confKey* keys);
// Debug dump of a received request at level.
void dumpNqxLiveConf(const char* caller, int level, const nqxLiveConf* req);

// Loads the live copy of the cluster file again when this daemon takes
// over as master and creates its Host section's hosts that are unknown.
void LiC_reloadClusterFile4NewMaster();
// Creates the unknown hosts of the file's first Host section.  0 when the
// section was read to its end, else -1.
int LiC_readClusterFile4NewMaster(const char* path);
// Creates the host of one Host-section line given as keys with values.
// 0, or -1 when out of memory.
int LiC_createHostFromKeyList(const confKey* keys, char* msg);

// Tells the connected clusters about a host added at run time.
void announceNewHost(const char* hostName);
