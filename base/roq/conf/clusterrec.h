// Cluster records: one per cluster named in the Cluster section of the
// shared file, the local cluster and the remote ones, kept in one list.
//
// Here also every lookup by which the daemon finds a host: by name, by
// number, by address and by the address of a peer that sent a message.
// The local cluster keeps hashes (hostHash and clientHash under names,
// addrHash under address keys) and its servers by number (serverByNo, which
// always follows the servers' current numbers).  A remote cluster's hosts
// are entered in its hostHash and clientHash under their names only, as its
// master described them; its hosts' addresses and numbers are never keys.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "base/roq/conf/hostrec.h"
#include "msg/records_resource.h"
#include "util/bitset.h"
#include "util/hashtab.h"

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
    // The local cluster's word once its configuration is read: exchanging,
    // its information complete, accepting work, reported with flag 8.
    CLUST_STAT_LOCAL_START =
        0x1 | CLUST_STAT_EXCHANGE | CLUST_STAT_INFO | CLUST_STAT_ACCEPT | CLUST_STAT_INFO_FLAG8,
};

enum {
    CLUSTER_NAME_MAX = 39,      // longest cluster name
    CLUSTER_SERVER_ADDRS = 10,  // serverAddr slots
    CLUSTER_SERVER_NAMES = 11,  // names findClusterServers takes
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
    char** indexNames;     // load-index names in index order; the local cluster's end with null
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
    hTab hostHash;          // local cluster: servers by name
    hTab clientHash;        // local cluster: clients by name
    hTab addrHash;          // local cluster: hosts by address key
    // Local cluster: the same hosts by binary address (hostaddrmap.h), kept
    // in step with addrHash; null until the first address is entered.
    struct hostAddrMap* addrMap;
    int nServerAddr;    // entries of serverAddr in use
    int resBitWords;    // words allocated in resBitMaps
    int typeBitWords;   // words allocated in hostTypeBitMaps
    int modelBitWords;  // words allocated in hostModelBitMaps
    // A remote cluster's shared resources as its master last reported them
    // (owned as decoded), and when.
    resourceInfoReply sharedRscInfo;
    int64_t sharedRscTime;
    // Local cluster: servers by number (null where no server has it), a
    // plain array because the record is calloc'd.
    hostNode** serverByNo;
    int serverByNoSlots;
};

// The cluster list (newest first), the local cluster and host, and the
// cluster names (created by the first addCluster).
extern clusterNode* clusterNodeList;
// The local cluster and host are this layer's: its readers of the cluster
// files set them, a host's removal clears the host; the other layers only
// read them.
extern clusterNode* const& myClusterPtr;
extern hostNode* const& myHostPtr;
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

// The writer of a cluster record's status word after its creation: the
// bits of clear go, then those of set join (clear ~0u replaces the word).
// The word is this layer's; placement's host selection and the core's
// exchange with other clusters' masters change it through here.
void changeClusterStatus(clusterNode* cluster, uint32_t clear, uint32_t set);

// Marks every other cluster as equivalent and exchanging.
void markRemoteClusters();
// Recomputes every cluster's classes, then scales the exchange interval to
// the local cluster's size.  0 or -1.
int reCheckClass();
// Recomputes one cluster's class words, counts and bit maps from its hosts.
int reCheckClusterClass(clusterNode* cluster);
// Puts the master candidates first, in master-list order, and renumbers the
// servers; serverByNo follows the new numbers.  0, or -1 when the
// master list names no server of the cluster.
int orderMasterCandidates();
// 1 when the host is a master candidate: a server that the master list
// names (every server while the list is empty), marked when the servers are
// ordered.  Candidacy never follows from a host number: numbers grow with
// the cluster, and a non-candidate's number says nothing about the list.
int isMasterCandidateHost(const hostNode* host);
// The highest host number that the inter-cluster host information carries
// (the upper half of a 32-bit word, signed).
enum { HOST_NO_EXCHANGE_MAX = 32767 };
// 0, or -1 after logging when the cluster takes part in the inter-cluster
// exchange and has a server or client numbered past HOST_NO_EXCHANGE_MAX.
int checkExchangeHostNumbers(const clusterNode* cluster, const char* fname);

// Host lookups; null when nothing matches.  Names compare with
// hostNameMatch_ (any case, a domain suffix ignored) in the walks.
hostNode* findHostNodeInList(hostNode* list, const char* name);
// Whether addr is one of the host record's own addresses (an IPv4 address
// and its IPv4-mapped form are one).
bool hostHoldsAddr(const hostNode* host, const struct sockaddr* addr);
// Keys of the name hashes besides the name as stored: the exact
// normalised name (lower case, no trailing dot), and the short-name index
// ("\x01" and the normalised name up to its first ".") that serves names
// a person types short or long.  Every host added enters them; removing a
// host drops them (dropNameKeys, which points the short key at another
// host of the list with that short name, if any).
std::string hostNameKey(const char* name);
std::string hostShortKey(const char* name);
void dropNameKeys(hTab* tab, hostNode* list, hostNode* host);
hostNode* findServerNodeInCluster(clusterNode* cluster, const char* name);
hostNode* findClientNodeInCluster(clusterNode* cluster, const char* name);
hostNode* findHostNodeByNo(hostNode* list, int hostNo);
// The local cluster's server with that number, from serverByNo.
hostNode* findServerByNo(const clusterNode* cluster, int hostNo);
// Enters the server under its number in serverByNo (grown as needed;
// without memory the lookup falls back on the list).  A number below 0 is
// not entered.
void enterServerNo(clusterNode* cluster, hostNode* host);
// By address; ends the daemon when there is no local cluster yet.
hostNode* findHNbyAddr(const struct sockaddr* addr);
hostNode* findHostNodeByName(const char* name);
// The host that sent a message from peer.  A peer address is attached to a
// host only when a forward resolution of that host's name holds it.  An
// address no host is entered under is this host's when it is on the
// loopback network or an interface of this host, with no look-up.  Never
// waits on the name service: what only its resolvers can answer is asked
// off the loop (peerlookup.h), and until the reply has come the sender is
// what a failed look-up makes it (unknown, or the host entered under the
// address).
hostNode* findHostNodeByPeerAddr(const struct sockaddr* peer, const char* caller);
// The dispatch of one message, having found its sender's host, names it
// here: findHostNodeByPeerAddr answers that same address with it until
// forgetPeerHost (the dispatch's end) or until any host record is freed.
void rememberPeerHost(const struct sockaddr* peer, hostNode* host);
void forgetPeerHost();
// The cluster a name denotes: its own name or one of its hosts.
clusterNode* findClusterOfName(const char* name);
clusterNode* findClusterByNo(clusterNode* list, int clusterNo);
// 1 when the peer is one of the host's addresses (DHCP mode: when the peer
// resolves to the host's name), else 0.
int hostEntryHasAddr(const hostNode* host, const struct sockaddr* peer);
// The name cache's membership callback: 0 for a null name, 2 on a host that
// is no master candidate, 1 a server, 2 a client, 8 anything else.
int clusterHostCallback(const char* name);

// Host list links.  Enter the name and address keys (a server also under
// its number) and append the host (nextPtr cleared).  0, or -1 for a null argument.
int insertServerAtTail(clusterNode* cluster, hostNode* host);
int insertClientAtTail(clusterNode* cluster, hostNode* host);
// Removes the host's keys and number and unlinks it from the server list.
// 1.
int removeHost(clusterNode* cluster, hostNode* host);
// A host of another cluster, as that cluster's master described it: its
// name keys in the cluster's server or client hash (its
// addresses are not this cluster's to trust), so that the lookups by name
// find it; dropped again when the cluster's lists are freed.
void enterRemoteHostKeys(clusterNode* cluster, hostNode* host, int server);
void dropRemoteHostKeys(clusterNode* cluster, hostNode* host, int server);

// Appends text to a growing heap text (new for null); without memory the
// first text comes back unchanged with nqerrno 23.
char* mycat(char* text, const char* add, const char* caller);
// ORs count/32+1 words of source into target.
void orBitMaps(int count, uint32_t* target, const uint32_t* source);
// Sets bit i in the bitmap *words (grown to hold it; without memory the bit
// is left out) and, for i below 32, in *classWord.
void setClassBit(uint32_t** words, int* have, int* classWord, int i);

// Tests only: frees every cluster record with its hosts and forgets the
// list and the local cluster and host.
void resetClusterRecs_();
// Tests only: make a record the test built the local cluster or host (null
// forgets it); the test restores what it changed.
void setMyClusterForTest_(clusterNode* cluster);
void setMyHostForTest_(hostNode* host);
