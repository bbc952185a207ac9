// Hosts that join and leave the local cluster while the daemon runs:
// dynamic servers that send the master an add-host request, and float
// clients admitted when they first talk to the master.  The master keeps
// both in the local cluster's host lists like configured hosts; the host
// cache file (hostcache.h) and, when asked for, the cluster file carry the
// dynamic servers across restarts.
//
// The add-host request handler of the daemon core drives a join: it calls
// dynamicAddHost, then writes the host's cluster-file or host-cache line.
// A join value that would reach either file is checked first
// (checkJoinValues); a refused value refuses the join.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <ctime>

struct addrinfo;
struct hostEntry;
struct hostNode;
struct clusterNode;

// 1 when NQX_DYNAMIC_HOST_KEEP is "y" (any case): a removed dynamic host
// stays in the lists, marked HOST_STAT_REMOVING.  The daemon core sets it
// at start.
extern int dynamicHostKeep;
// 1 once ZEB_DYNAMIC_HOST_UPDATE_CLUSTER_FILE has been seen as "y" (any
// case): joins and removals also edit the cluster file.
extern int dynamicHostClusterFile;
// Hosts marked HOST_STAT_REMOVING; the cluster information reports
// subtract it from the server count.  Read-only: the removal counts a host
// in, and whoever clears a host's mark calls removalMarkCleared.
extern const int& numRemovingHosts;
// One host's HOST_STAT_REMOVING mark was cleared (it joined again or sent
// its load): one host fewer is being removed.
void removalMarkCleared();
// Tests only: the count, for a host a test marks removed by hand.
void setRemovingHostCountForTest_(int n);

// Reply codes of the join and removal.
enum {
    DYNHOST_OK = 1,           // done
    DYNHOST_BAD_ENTRY = 6,    // the request's entry could not be built
    DYNHOST_STEP_FAILED = 11  // a file or table step failed
};
enum { DYNHOST_REFUSED = 44 };  // a job virtual-machine host is never removed

// Reads ZEB_DYNAMIC_HOST_UPDATE_CLUSTER_FILE; once it is "y" the switch
// stays on.  Returns dynamicHostClusterFile.
int checkDynamicHostClusterFile();

// Creates or refreshes the record of a joining host in the local cluster.
// A known server is refreshed (removing mark cleared, inactivity count 0,
// join time, and, for a host with HFLAG_ADDR_GIVEN, a changed address)
// unless readd is set and entry lists other resources: then the old record
// leaves the cluster and its shared resources and is freed, and a new one
// is made.  Without an entry, one is built from the pairs (createHostEntry;
// failure sets *out to DYNHOST_BAD_ENTRY).  addr (may be null) is the
// address the host came with.  The host, or null after logging.
hostNode* dynamicAddHost(const char* name, hostEntry* entry, const struct sockaddr* addr, int n,
                         char** keys, char** values, int* out, int readd, time_t joinTime);

// Fills a zeroed entry from the request's pairs (keys of the Host section,
// plus any number of "RESOURCE" pairs).  The entry's busyThreshold and
// resList are the caller's to release with freeHostEntryLists.  reply (4096
// bytes, may be null) gets the reason of a refusal.  1, or 0 after logging
// for a null name, a hostile value, an over-long name, type or model, or no
// memory.
int createHostEntry(hostEntry* entry, const char* name, int n, char** keys, char** values,
                    int unused, char* reply);
// Releases what createHostEntry allocated in the entry; the arrays become
// null.
void freeHostEntryLists(hostEntry* entry);

// Checks the join values that reach the host cache or the cluster file: the
// name and every pair of a Host-section key or "RESOURCE"/"RESOURCEMAP".
// Control characters (tab and line breaks among them) and "#" are refused
// everywhere, blanks in one-word columns (all but RESOURCES and RUNWINDOW),
// and unbalanced parentheses.  1 when all are acceptable; 0 after logging
// (and filling reply when given) for the first refused value.
int checkJoinValues(const char* name, int n, char** keys, char** values, char* reply);

// True when the entry's resources give other resource bits (plain or "!")
// than the host has, over the short resource list.  False when either is
// missing or memory runs out.
bool hasDifferentResourceInfo(const hostEntry* entry, const hostNode* host);

// Clears every pointer to the host's record that outlives a request
// (myHostPtr, and through the core's listener (hostRemoved,
// corelistener.h) those the layers above keep: the clusters' master and
// previous master, the sender of the datagram being served, the
// placement's requesting host, the TCP client records), before the record
// leaves the lists and is freed.
void forgetHostRefs(hostNode* host);

// Removes a dynamic host from the cluster: on the master, its cluster-file
// line and map entries (with dynamicHostClusterFile); its record from the lists, the
// name cache and the shared resources (only marked with dynamicHostKeep),
// and, on the master, its host-cache line, telling the other master
// candidates.  DYNHOST_OK, DYNHOST_STEP_FAILED (the host stays as far as
// the failed step got) or DYNHOST_REFUSED (also for this host, the master
// and every master candidate, which are never removed).  Unless the host was kept, the
// caller frees the record (freeHostNodes).
int dynamicRemoveHost(hostNode* host);

// Tells every master candidate but this host that the host left
// (ROQ_REMOVE_HOST).  The daemon's core keeps each notice until the
// candidate acknowledged it (coreListener::tellHostRemoved); without it,
// the candidates marked unavailable are skipped.  The notice carries
// joinTime, the removed record's, so that a candidate that knows of a later
// join of the host sees that the notice is older (xdr_hostRemoveNotice).
void announceHostRemove(const char* hostName, time_t joinTime);
// With the cluster file recording dynamic hosts: adds the hosts its
// dynamic lines name that the table lacks or holds marked removed, as a
// start would list them.  The number added.
int addClusterFileDynamicHosts(clusterNode* cl);
// For a candidate that takes over as master: removes the dynamic hosts
// that neither the host cache file nor the cluster file records any more, as dynamicRemoveHost does
// and freeing the records that leave the lists.  The number removed; 0 when the host cache file
// cannot be read.
int dropUnrecordedDynamicHosts(clusterNode* cl);

// Adds a float client with the list's official name and addresses at the
// tail of the local cluster's client list.  Null after logging for a null
// list, a name the local cluster knows, or no memory.  The caller marks the
// record floatClient.
hostNode* addFloatClientHost(const struct addrinfo* list);
// Removes a float client from the local cluster (keys, client list) and
// frees its record; the count of known hosts drops by one.  0, or -1 after
// logging for a null host or one not in the client list.
int removeFloatClientHost(hostNode* host);

// Tests only: the switches and the count back to 0.
void resetDynamicHosts_();
