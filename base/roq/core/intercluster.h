// The exchange between the masters of several clusters: the search for the
// masters of the other clusters, the channels to them (clusterMap) and the
// requests 200 to 206 that pass on those channels.  intercluster.cc finds
// the masters and keeps the channels and the clusters' descriptions (102,
// 105, 200); interclusterinfo.cc the hosts, loads and shared resources that
// then pass on them (201 to 206).
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <stdint.h>
#include <sys/socket.h>

#include "msg/header.h"

struct clusterNode;
struct hostNode;
struct hostInfoEnt;
struct rmtHostInfoArray;
struct resourceInfoReply;

// Status bits of a remote cluster that only the exchange uses.
enum : uint32_t {
    CLUST_STAT_HINFO_RCVD = 0x100000,  // its host information arrived at least once
    CLUST_STAT_QZ = 0x40000000,        // it runs the scalable multi-cluster mode
};

// What a remote cluster's master told in its description, kept beside its
// cluster record: the version of its messages, its name tables (own copy;
// null from peers that send none), an attribute word and a text kept as
// received, and the authentication method in use (own copy; null for the
// default).
struct remoteClusterInfo {
    uint8_t peerVersion;
    struct shortInfo* nameTables;
    int attr;
    char text[41];
    char* authMethodInUse;
};
// The cluster's record of it, made on first use.
remoteClusterInfo* remoteInfo(const clusterNode* cluster);
// A cluster's bit in the hosts' information and load masks and in a held
// request's pending mask: 1 << (cluster number mod 32).
uint32_t clusterBitOf(int clusterNo);
// 1 when the remote cluster's master answers shared-resource requests
// (205): it runs the scalable multi-cluster mode or speaks version 26 or
// later.
int answersSharedRscInfo(const clusterNode* cluster);

// The cluster whose master's channel a channel number is; null when the
// channel is none of theirs.  400 slots.
enum { CLUSTER_MAP_SIZE = 400 };
extern clusterNode* clusterMap[CLUSTER_MAP_SIZE];

// The channel was closed (the core's listener): when it was a remote
// cluster's, the cluster is marked closed with its hosts unavailable, the
// local hosts are to be sent to it again in full, and the client requests
// held for it go on.
void clusterChannelClosed(int chan);
// Closes every channel of a remote cluster's master.
void shutdownCrossfed();

// Called on every periodic pass of the master; every third call asks one
// configured address of each remote cluster whose master is not known
// (the next address on each round) who its master is.
void findClusterMasters();
// ROQ_MASTER_WHO (102): names this cluster's master to the asker; chan -1
// for a datagram.
void tellMasterWho(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_CLUSTER_ANN (105): another cluster's master named itself; opens the
// channel to it when its address is one the cluster is configured with.
void clusterRegister(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr);
// Settles the authentication method in use with a remote cluster: the
// received one when it equals the configured AUTH method, else the default.
void acceptAuthMethod(clusterNode* cluster, const char* method);
// Asks a remote cluster for host (code 6), load (1 or 2) or shared-resource
// (14) information unless such a request is outstanding.
void reqInfo(clusterNode* cluster, const ZEBHeader* reqHdr);
// Sends this cluster's description (request 200) on a remote master's
// channel.
void sendClustInfo(int chan);
// Handlers of the requests between masters: 200, 201 and 203, 202 and 204,
// 205, 206.
void rcvClustInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan);
void sendInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan);
void rcvInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan);
void sendSharedRscInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan);
void rcvSharedRscInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan);

// Host lists of the answers 202 (host information) and 204 (loads): the
// hosts of the list whose bit (1 << cluster number mod 32) is clear in the
// host's information or load mask are encoded and get the bit.  1 or 0.
int encodeHostList(XDR* xdrs, hostNode* hostList, ZEBHeader* reqHdr, uint32_t clusterBit, int chan);
// The extra host entries of a 202 for count hosts (servers, then clients,
// whose information bit is clear).  0, or -1 without memory (logged).
int getXfHostInfoArray(int count, hostNode* serverList, hostNode* clientList, uint32_t clusterBit,
                       rmtHostInfoArray* out);
// Decodes count entries of a 202 or 204 into the remote cluster's host
// records, translating names through the peer's tables.  1 or 0.
int decodeHostList(XDR* xdrs, clusterNode* cluster, ZEBHeader* reqHdr, int count);
// The extra host entries of a 202; 0, or -2 when they do not decode.
int decodeXfHostInfoArray(clusterNode* cluster, XDR* xdrs, ZEBHeader* reqHdr);
// Translation of one remote host's type and model, resources, loads, busy
// thresholds and status words (the last read from xdrs; 1 or 0).
void coerceHostInfo(clusterNode* cluster, hostNode* host, const hostInfoEnt* entry);
void coerceRHostResources(clusterNode* cluster, hostNode* host, const hostInfoEnt* entry);
void coerceRHostLoadIndices(clusterNode* cluster, hostNode* host, const float* values);
void coerceRHostBusyThreshold(clusterNode* cluster, hostNode* host, const float* thresholds);
int coerceHStatusByLoadIndx(XDR* xdrs, clusterNode* cluster, hostNode* host);
// An instance on every server host of the local cluster is named "all".
void preprocessResourceInfoReply(resourceInfoReply* reply);

// Tests only: an empty clusterMap and no remote cluster information.
void resetClusterMap_();
