// Cluster records: one per cluster named in the Cluster section of the
// shared file, the local cluster and the remote ones, kept in one list.
//
// For now this holds what the shared file reader needs: the record, its
// creation from a Cluster line, and the lookup by name.  The host lookups,
// the class words and the master-candidate order join it with the host
// records.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <ctime>

#include "util/hashtab.h"

struct hostNode;

// Cluster status bits.
enum clusterStatusBits : uint32_t {
    CLUST_STAT_CREATED = 0x2,
    CLUST_STAT_EXCHANGE = 0x10000,      // takes part in the information exchange
    CLUST_STAT_CONN = 0x40000,          // a connection with its master is up
    CLUST_STAT_INFO = 0x80000,          // its information has arrived
    CLUST_STAT_HINFO_REQ = 0x800000,    // host-information request outstanding
    CLUST_STAT_LOAD_REQ = 0x1000000,    // load request outstanding
    CLUST_STAT_EQUIV = 0x2000000,       // equivalent to the local cluster
    CLUST_STAT_ACCEPT = 0x4000000,      // interactive work from it accepted
    CLUST_STAT_INFO_FLAG8 = 0x8000000,  // reported to clients as flag 8
    CLUST_STAT_RES_REQ = 0x20000000,    // resource-information request outstanding
    CLUST_STAT_INITIAL = 0x0C010002,
};

enum {
    CLUSTER_NAME_MAX = 39,      // longest cluster name
    CLUSTER_SERVER_ADDRS = 10,  // serverAddr slots
};

struct clusterNode {
    int16_t clusterNo;  // order of creation from 0; -1 on a slave-only host
    char* clusterName;  // own copy, at most 39 characters
    uint32_t status;    // CLUST_STAT_* bits
    struct sockaddr_storage serverAddr[CLUSTER_SERVER_ADDRS];  // its servers
    int nextServerAddr;                                        // server address to ask next
    char* masterName;  // a remote cluster's master as last reported
    int resClass;      // OR of the hosts' resClass words
    int typeClass;     // host types below 32 in use
    int modelClass;    // host models below 32 in use
    int masterKnown;   // 1 while the master is known
    int masterInactivityCount;
    hostNode* masterPtr;
    hostNode* prevMasterPtr;
    uint16_t checkSum;  // configuration checksum
    int numServers;
    int numClients;
    int managerId;  // first administrator
    char* managerName;
    hostNode* hostList;  // servers
    hostNode* hostListTail;
    hostNode* clientList;  // clients
    hostNode* clientListTail;
    clusterNode* nextPtr;  // next of the cluster list
    char* eroqArgs;        // arguments of the master external load program
    void* eroqProcess;     // the running master external load program
    int masterChannel;     // channel to the master, -1 when none
    int remoteNumIndx;     // a remote cluster's load indices
    int remoteNumUsrIndx;  // its site-defined load indices
    int remoteCount3;      // third count of its cluster information
    char** indexNames;     // load-index names in index order
    int64_t hostInfoTime;
    int64_t loadInfoTime;
    int nAdmins;
    int* adminIds;
    char** adminNames;
    int cacheInterval;  // seconds a remote cluster's load stays valid
    int nRes;           // bits set in resBitMaps
    uint32_t* resBitMaps;
    uint32_t* hostTypeBitMaps;
    uint32_t* hostModelBitMaps;
    char* authMethod;       // method to use with this cluster
    char* localAuthMethod;  // the local cluster's own method
    hTab hostHash;          // local cluster: servers by name and "_ID_=%d"
    hTab clientHash;        // local cluster: clients by the same keys
    hTab addrHash;          // local cluster: hosts by address key
    int nServerAddr;        // entries of serverAddr in use
};

// The cluster list (newest first), the local cluster and host, and the
// cluster names (created by the first addCluster).
extern clusterNode* clusterNodeList;
extern clusterNode* myClusterPtr;
extern hostNode* myHostPtr;
extern hTab clusterNameHash;

// Creates the record of one Cluster line.  servers is a blank-separated
// list of server names (null or empty: taken from the cluster's cluster
// file).  Null, logged with file and line, for a name too long, a duplicate
// or a cluster none of whose servers resolves.
clusterNode* addCluster(const char* name, const char* servers, const char* file, int line);
// Exact (case-sensitive) name lookup in a list; null when absent.
clusterNode* findClusterByName(clusterNode* list, const char* name);
// The server names of a cluster from the Host section of its cluster file,
// each followed by a blank, in a static buffer; "" when there is no file.
const char* findClusterServers(const char* name);

// Tests only: frees every cluster record and forgets the list.
void resetClusterRecs_();
