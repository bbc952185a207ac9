// The records that the masters of several clusters exchange: the cluster
// registration and the per-host extra information with its array, the
// (name, value) pair coder, and small helpers.
//
// Every coder encodes, decodes or frees by the stream's direction; the
// header's version (the peer's when decoding, 34 when encoding, null for
// 34) gates the optional fields.  A coder returns 0 at the first failing
// item and leaves what it decoded for the caller to free.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "base/roq/load/loadvector.h"
#include "msg/header.h"

struct xtree;

// Registration, master queries and their answers between cluster masters.
// Names of up to 40 and 64 characters fit with their terminators.
struct clusterReg {
    char clusterName[41];
    char masterName[65];
    uint32_t addr;  // IPv4, network order
    uint16_t port;  // network order
};
int xdr_clusterReg(XDR* xdrs, clusterReg* reg);

// One host of a cluster as told to another cluster's master.
struct rmtHostInfo {
    char hostName[64];
    int hostNo;
    int infoFlags;  // 1 a server record, 8 (with 1) a dynamic host
    int maxMem;
    int procCount1;
    int procCount2;
    struct sockaddr_storage addr;
    int cores_per_proc;
    int threads_per_core;
    xtree* topology;  // shared with the host record when encoding
};
int xdr_rmtHostInfo(XDR* xdrs, rmtHostInfo* entry, ZEBHeader* hdr);

struct rmtHostInfoArray {
    int count;
    rmtHostInfo* entries;
};
// The array: nothing below version 14; then the count and each entry
// behind a length word.  Decode allocates the entries, each with an empty
// topology node.
int encodeHostInfoExtra(XDR* xdrs, rmtHostInfoArray* array, ZEBHeader* hdr);
// Encoded-size estimates.
int rmtHostInfoSize(const rmtHostInfo* entry);
int rmtHostInfoArraySize(const rmtHostInfoArray* array);
void freeRmtHostInfoTree(rmtHostInfo* entry);
void freeRmtHostInfoArray(rmtHostInfoArray* array, int withTrees);

// A (name, value) pair: two unbounded strings, neither null when encoding.
int xdr_resourcePair(XDR* xdrs, resourcePair* pair);
void freeResourcePairs(resourcePair* pairs, int count);
// Codes nothing; 1.
int xdr_nothing();
// The system's text for an error number, in one reused 1024-byte buffer.
const char* getSysErrText(int code);
