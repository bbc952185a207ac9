// Host information: the reply to the host-information, all-hosts and host
// validation requests (hostInfoRec), its host entries with static facts,
// thresholds, resources, address, processor counts, topology tree and join
// time, the same entry without the tree as exchanged between the masters of
// clusters (shortHInfo), and the live-reconfiguration reply.
//
// Decoded-reply buffer: a decoded hostInfoRec's entries, thresholds, trees,
// bitmaps and run windows live in one process-wide buffer that the next
// decode (or the free direction) releases.  No lock: the requesting thread's.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdint>

#include "msg/header.h"
#include "msg/records_shared.h"
#include "msg/xtree.h"

enum {
    HINFO_HOSTNAME_LEN = 64,
    HINFO_WINDOWS_LEN = 512,  // run-window buffer of a decoded entry
    HINFO_ADDRTEXT_LEN = 65,  // numeric address text on the wire
    HINFO_TYPE_UNKNOWN = 128,
    HINFO_MODEL_UNKNOWN = 1026,
};

struct hostInfoEnt {
    char hostName[HINFO_HOSTNAME_LEN];
    int32_t hostType;   // index into the type names; 128 unknown
    int32_t hostModel;  // index into the model names; 1026 or more unknown
    int32_t maxCpus;
    int32_t maxMem;  // MB
    int32_t maxSwap;
    int32_t maxTmp;
    int32_t nDisks;
    int32_t resClass;      // resources among the first 32, as bits
    char* windows;         // run windows; "-" for none (decode: HINFO_WINDOWS_LEN bytes)
    float* busyThreshold;  // nIndx thresholds
    int32_t flags;         // 1 static server, 9 dynamic server, 0 client; 4: shared instance
    int32_t rexPriority;
    int32_t nRes;                  // words in each resource bitmap
    int32_t* resBitMaps;           // resources the host has
    int32_t* DResBitMaps;          // resources marked "!" in its configuration
    int32_t attr;                  // host attribute word
    int32_t procValue;             // static word; -1 while unknown; 2 from peers before 15
    int32_t coresExtra;            // further core count; 1 from peers before 15
    struct sockaddr_storage addr;  // first address (128 bytes)
    int32_t pprocs;                // -1 from peers before 18
    int32_t cores;                 // the further core count from peers before 18
    int32_t threads;               // -1 from peers before 18
    xtree* topology;               // the processor topology, or null
    int64_t joinTime;
    int32_t nResCap;  // decode: words each bitmap buffer holds (set by the owner of the buffers)
};

struct hostInfoRec {
    int32_t numHosts;
    int32_t nIndx;
    struct shortInfo* nameTables;  // name tables, coded in place; must be set to decode
    hostInfoEnt* hostMatrix;       // numHosts entries; decoded: the host-information buffer
};

struct liveConfReply {
    int32_t kind;           // 0: a host record follows; else a message
    hostInfoRec* hostInfo;  // kind 0 (decode allocates it and its name tables)
    char* message;          // other kinds
};

// One host entry with its topology (rows 1-10) / without (rows 1-9).  The
// handle gives nIndx.  Decode REQUIRES windows (512 bytes), busyThreshold
// (nIndx floats) and the bitmaps (nResCap words each) in place, and for a
// tree a node initialised with xtree_init; a bitmap-word count beyond
// nResCap is refused.
int xdr_hostInfoEnt_(XDR* xdrs, hostInfoEnt* ent, ZEBHeader* hdr, int32_t* nIndx);
int xdr_shortHInfo(XDR* xdrs, hostInfoEnt* ent, ZEBHeader* hdr, int32_t* nIndx);

// The reply.  Free releases the host-information buffer when the record
// points at it (and the name tables through their own coder).
int xdr_hostInfoRec(XDR* xdrs, hostInfoRec* rec, ZEBHeader* hdr);

// Decode allocates the host record and its name tables (nqerrno NQE_NO_MEM
// when that fails); free releases them, or the message.
int xdr_liveConfReply(XDR* xdrs, liveConfReply* reply, ZEBHeader* hdr);

// Empties the topology node of each of count entries.
void freeHostEntryTrees_(int count, hostInfoEnt* entries);

// Size estimates for send buffers.
int hostEntryXdrSize_(const char* s1, const char* s2, int n4, int n8);
int infoReplyXdrSize_(int count);

// Tests only: release the host-information buffer.
void resetHostInfoBufferForTest_();
