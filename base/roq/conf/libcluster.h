// The library's own reader of a cluster file, for the programs that are not
// the daemon: nq_readcluster reads the file a caller names, with the
// resource table of a shared-file reading (libshared.h), into records that
// belong to the library; getmyclustername finds the cluster whose file
// names the local host.  The section format and the line, keyword and value
// helpers are the daemon's (confsection.h, sectionrows.h), and so are the
// location scanner (resmap.h) and the administrators' name resolution
// (admins.h); the rules differ from the daemon's reader: one open without
// retries, no checksum, no warning status, both administrator sections
// joined (the manager names first), the Parameters section checked but not
// kept, hosts kept as texts, and resource-map host lists kept as names
// ("all", "default", types and models are not expanded).
//
// The records are process-wide statics emptied and refilled by every call:
// copy what you keep.  One thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "msg/clusquery.h"
#include "msg/hostquery.h"
#include "msg/records_shared.h"

struct adminList;
struct confKey;

// One instance of a shared resource: its value ("" for none) and hosts.
struct nqResourceInstance {
    char* value;
    int32_t nHosts;
    char** hostList;
};

// A shared resource with its instances.
struct nqSharedResource {
    char* resourceName;
    int32_t nInstances;
    nqResourceInstance* instances;
};

// What a cluster file defines.  Of clinfo only the administrators are
// filled; of each host the name, type, model, disks, Boolean resources (a
// leading "!" kept), run windows (null for none), thresholds (one per load
// index), server flag and remote-execution priority.
struct nqClusterConfig {
    nqClusterInfo* clinfo;
    int32_t numHosts;
    nqHostInfo* hosts;
    int32_t numShareRes;
    nqSharedResource* shareRes;
};

// Reads the cluster file at path with the resource table of info.  With
// lookup set, an administrator name that is a group and no user stands for
// the group's members, and an administrator section is required.  Null
// (library error 80, 107, 23 or the section's) for a null argument, a file
// that cannot be opened, no administrators (with lookup), or an error in a
// section of a file that has hosts; a file without hosts is returned after
// its message.
nqClusterConfig* nq_readcluster_ex(const char* path, sharedInfo* info, int lookup);
// nq_readcluster_ex with lookup set.
nqClusterConfig* nq_readcluster(const char* path, sharedInfo* info);
// The first of the count cluster names whose cluster file (in ZEB_CONFDIR
// when the orchestration layer is on, else NQX_CONFDIR) names the local
// host in a Host section, or null.
char* getmyclustername(char** names, int count, sharedInfo* info);

// The library's pieces, apart from the daemon's readers of the same names.
namespace nqlib {

// One ClusterManager or ClusterAdmins section from the line after its
// Begin line; true when its administrators were stored.
bool do_Manager(FILE* fp, const char* fname, int* lineNum, const char* section, int lookup);
// Resolves one section's names and merges them into the cluster record.
// 0, or -1 after logging (no valid name, no memory).
int getClusAdmins(const char* text, const char* fname, int* lineNum, const char* section,
                  int lookup);
// The names of text as an administrator list (see admins.h); groups stand
// for their members only with lookup.  The list is the library's own,
// rebuilt at each call; empty for no names or no memory.
adminList* getAdmins(const char* text, int lookup);
// Merges list into the cluster record: mode 1 the stored names first, mode
// 2 the new names first, any other mode the new list alone; a name is kept
// once.  0, or -1 without memory.
int setAdmins(const adminList* list, int mode);
// The Parameters section (horizontal only; nothing is kept).
bool do_Clparams(FILE* fp, const char* fname, int* lineNum);
// The Host section: nonzero when read, 0 for a refused section or a fault
// that ends it.
int do_Hosts(FILE* fp, const char* fname, int* lineNum, sharedInfo* info);
// Appends the entry (taking over its texts) unless a host of that name is
// there (warning; the entry's texts are freed).  False without memory.
bool addHost(nqHostInfo* host, const char* fname, int lineNum);
// The valid windows of text joined by single blanks (a new text), or null
// when none is valid (library error 68) or without memory (23).
char* validWindow(const char* text, const char* fname, int lineNum, const char* section);
// The ResourceMap section: 0, or -1 for a refused section or a row that
// failed for lack of memory.
int doResourceMap(FILE* fp, const char* fname, int* lineNum);
// Checks and adds one row (RESOURCENAME, LOCATION): 0 added or dropped, 1
// ignored with a message, -1 without memory.
int doresourcemap(confKey* keys, const char* fname, int lineNum);
// Turns a location into a new shared resource's instances.  0, or -1.
int addResourceMap(const char* resName, const char* location, const char* fname, int lineNum);
// Appends a shared resource with its first instance; null without memory.
nqSharedResource* addHostResource(const char* resName, int nHosts, char** hosts, const char* value);
// Appends an instance (copies of the names and the value).  0 or -1.
int addHostInstance(nqSharedResource* res, int nHosts, char** hosts, const char* value);
// Splits a blank-separated host list into *names (copies; free each and
// the array).  The count, or -1 for no names or no memory.
int parseHostList(const char* text, const char* fname, int lineNum, char*** names);
// Maps the enabled predefined external resources that have a location.
void nq_addBuiltInExtResourceMap();

// The resource table of the last reading (the caller's, reordered).
const sharedInfo* clusterResources();
// Tests only: the records freed and emptied.
void resetLibCluster_();

}  // namespace nqlib
