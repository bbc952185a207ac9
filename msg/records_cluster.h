// Wire records that describe clusters: the master's identity, the
// cluster-information request and reply, the list of cluster names and the
// description that the masters of two clusters exchange.
//
// Decoders refuse counts that the message cannot hold before allocating,
// and a failed decode leaves nothing allocated in the record.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "msg/header.h"
#include "msg/records_shared.h"

enum {
    NQ_CLUSTER_NAME_LEN = 40,
    NQ_HOST_NAME_LEN = 64,
    NQ_USER_NAME_LEN = 40,
    NQ_CLUSTER_DESC_LEN = 512,
    NQ_AUTH_METHOD_LEN = 40,
};

// Reply of ROQ_GET_MASTINFO and body of the wrong-master reply.
struct masterInfo {
    char hostName[NQ_HOST_NAME_LEN];
    uint32_t addr;    // IPv4, network order
    uint16_t portno;  // network order
};

struct clusterInfoReq {
    char* resReq;  // at most 512 characters
    int numClusters;
    char** clusterNames;  // at most 40 characters each
    int options;
};

// One cluster of a clusterInfoReply.
struct clusterInfoEnt {
    char clusterName[NQ_CLUSTER_NAME_LEN];
    char masterName[NQ_HOST_NAME_LEN];
    char managerName[NQ_USER_NAME_LEN];
    int managerId;
    int status;      // 1 known (plus flag bits 4 and 8), 2 not known
    int resClass;    // resources among the first 32, as bits
    int typeClass;   // host types among the first 32, as bits
    int modelClass;  // host models among the first 32, as bits
    int numIndx;
    int numUsrIndx;
    int reservedCount;  // a further count of the index table
    int numServers;
    int numClients;
    int nAdmins;
    int* adminIds;
    char** admins;
    int nRes;  // bits of resBitMaps
    uint32_t* resBitMaps;
    int nTypes;
    uint32_t* hostTypeBitMaps;
    int nModels;
    uint32_t* hostModelBitMaps;
    int clusterAttr;  // a word of the cluster record, carried unchanged
    char description[NQ_CLUSTER_DESC_LEN];
    char authMethods[NQ_AUTH_METHOD_LEN];
    char authMethodInUse[NQ_AUTH_METHOD_LEN];
};

struct clusterInfoReply {
    int numClusters;
    struct shortInfo* nameTables;  // must point at a record when decoding
    clusterInfoEnt* clusterMatrix;
};

// The cluster description sent to the master of another cluster.
struct clustInfo {
    char clusterName[NQ_CLUSTER_NAME_LEN];
    char masterName[NQ_HOST_NAME_LEN];
    char managerName[NQ_USER_NAME_LEN];
    int status;
    int numServers;
    int numClients;
    int managerId;
    int resClass;
    int typeClass;
    int modelClass;
    int numIndx;
    int numUsrIndx;
    int reservedCount;
    int nAdmins;
    int* adminIds;
    char** admins;
    int nRes;
    uint32_t* resBitMaps;
    int clusterAttr;
    struct shortInfo nameTables;  // zeroed from peers below version 5
    char** indexNames;            // numIndx names; null from peers below version 5
    int nTypes;
    uint32_t* hostTypeBitMaps;
    int nModels;
    uint32_t* hostModelBitMaps;
    char authMethods[NQ_AUTH_METHOD_LEN];       // the sender's methods (version 9)
    char authMethodAccept[NQ_AUTH_METHOD_LEN];  // accepted for the receiver (version 11)
};

struct clusterList {
    int numClusters;
    char** clusterNames;  // at most 40 characters each
};

int xdr_masterInfo(XDR* xdrs, masterInfo* info);
// Decode allocates resReq and, for a count above 0, the names.
int xdr_clusterInfoReq(XDR* xdrs, clusterInfoReq* req);
// One cluster; fields are read from peers of the version that added them.
int xdr_clusterInfoEnt(XDR* xdrs, clusterInfoEnt* ent, ZEBHeader* hdr);
// Decode puts the entries into the process-wide cluster-information buffer,
// freeing the previous decode's buffer first: finish with a decoded reply
// before decoding the next.  The free direction releases that buffer.
int xdr_clusterInfoReply(XDR* xdrs, clusterInfoReply* reply, ZEBHeader* hdr);
// Frees what count entries own, then the array.
void freeClusterInfoEnts_(clusterInfoEnt* ents, int count);
int xdr_clustInfo(XDR* xdrs, clustInfo* info, ZEBHeader* hdr);
int xdr_clusterList(XDR* xdrs, clusterList* list);
void freeClusterList_(clusterList* list);

// Tests only: release the cluster-information buffer.
void resetClusterRecordsForTest_();
