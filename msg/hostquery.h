// The library's questions about hosts and resources: the static facts of
// named hosts (or of the hosts a requirement selects) and the shortcuts
// built on them (host type, host model, cpu factor), the cpu factor of a
// host model, the shared configuration with its dynamic host-based
// resources, and the shared-resource instances.  Each call sends one
// request through the client request path (msg/callroq.h) and keeps its
// answer in process-wide storage that the next call of the same kind
// replaces.
//
// Thread-safety: process-wide state without a lock; one thread of a
// program calls these.
#pragma once

#include <cstdint>

#include "msg/rec_hostinfo.h"
#include "msg/records_resource.h"
#include "msg/records_shared.h"
#include "msg/xtree.h"

// Options of nq_gethostinfo (bits; the rest go to the daemon unchanged).
enum {
    NQ_HINFO_LOCAL_DAEMON = 0x40000,  // ask the local daemon about the local host only
    NQ_HINFO_SKIP_UNKNOWN = 0x80000,  // print unknown names on stderr and go on
};

enum { NQ_HINFO_ADDR_LEN = 65, NQ_RES_NAME_MAX = 38 };

// One host as nq_gethostinfo returns it.  Every text and array belongs to
// the result (valid until the next successful nq_gethostinfo).
struct nqHostInfo {
    char hostName[HINFO_HOSTNAME_LEN];
    const char* hostType;   // "unknown" for an index the name tables do not have
    const char* hostModel;  // the same
    float cpuFactor;        // the model's; 1.0 for an unknown model
    int32_t maxCpus;
    int32_t maxMem;
    int32_t maxSwap;
    int32_t maxTmp;
    int32_t nDisks;
    int32_t nRes;
    char** resources;  // the host's resources
    int32_t nDRes;
    char** DResources;    // its resources marked "!"
    const char* windows;  // run windows; "-" for none
    int32_t numIndx;
    const float* busyThreshold;  // numIndx thresholds
    char isServer;               // 0 client, 1 static server, 2 dynamic server
    int32_t rexPriority;
    int32_t attr;                     // host attribute word
    int32_t procValue;                // processor value
    int32_t coresExtra;               // further core count
    char address[NQ_HINFO_ADDR_LEN];  // numeric address text
    int32_t pprocs;
    int32_t cores;
    int32_t threads;
    xtree* topology;  // a copy of the host's tree, or null
    int64_t joinTime;
};

// Static information of the named hosts (names may be condensed ranges,
// cluster names or "host@cluster"), or with no names of the hosts the
// requirement selects.  The count into *count when given.  Null with
// nqerrno: 3 bad arguments, 23 memory, 46 a name that does not resolve
// (unless NQ_HINFO_SKIP_UNKNOWN, which prints it and skips it), 51 a bad
// cluster after "@", or the request's error.
nqHostInfo* nq_gethostinfo(const char* resReq, int* count, char** hostNames, int numHosts,
                           int options);
// Builds the result from a decoded reply; the previous result is freed on
// success and stays current on failure (nqerrno 23).  The reply's trees are
// moved into the result (the reply's nodes are emptied).
nqHostInfo* hostInfoToApi_(hostInfoRec* reply);

// Type name, model name and cpu factor of a host (the local host for null),
// in buffers of this module.  Null on failure.
const char* nq_gethosttype(const char* host);
const char* nq_hostmodelname(const char* host);
float* nq_hostcpufactor(const char* host);
// Cpu factor into *out (set to 0 first): 0, -1 failure, -2 when the name
// stands for more than one host.
int nq_hostcpufactor2(const char* host, float* out);
// Cpu factor of a host model (of the local host for null); null on failure.
float* nq_modelcpufactor(const char* model);

// The shared configuration (the previous answer's table is freed).
sharedInfo* nq_sharedconfinfo();
// The resources of INFO (of a fresh nq_sharedconfinfo for null) that are
// dynamic (flag 0x2) and host-based (flag 0x4), in table order, ended by
// null.  The list stays valid until the next call; the definitions belong
// to INFO.
resourceDef** nq_dynamicresources(sharedInfo* info);
// Shared-resource information for *count names (all resources when there
// are none), about a host or all hosts.  The reply's count into *count.  A
// name longer than 38 characters gives nqerrno 90 with its position in
// *count.  Null with nqerrno 3, 23, 46, 90 or the request's error.
resourceInfoEnt* nq_sharedresourceinfo(char** resources, int* count, const char* host, int options);

// Tests only: free every answer kept (host information; shared
// configuration and resources).
void resetHostQueryForTest_();
void resetResQueryForTest_();
