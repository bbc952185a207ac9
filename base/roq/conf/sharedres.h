// Shared resources: resources whose values belong to instances that sets of
// hosts share (a pool of licences, a file system, a network) rather than to
// single hosts.  This module keeps the list of shared resources with their
// instances, each host's list of the instances it belongs to, one
// resource-map entry per resource (how hosts that join later are mapped),
// and the records of the instances whose values external load-information
// programs report.
//
// Ownership: a sharedResource owns its instances; an instance owns its host
// array and value texts but not the hosts; a host's instance list holds
// pointers only.  A map entry points at an instance and a record it does not
// own; removing an instance clears those pointers.
//
// Main thread only.
#pragma once

struct hostNode;
struct resourceDef;

// One instance: one value that a set of hosts shares.
struct resourceInstance {
    char* resName;      // the resource's name (the sharedResource's text, not a copy)
    int nHosts;         // entries in hosts
    hostNode** hosts;   // the hosts that share the instance
    char* orgValue;     // own copy of the configured value; "-" when none
    char* value;        // own copy of the current value
    void* reserved;     // zero; not used here
    hostNode* updHost;  // host whose report set value; cleared when it leaves
};

// One shared resource and its instances.
struct sharedResource {
    char* resourceName;            // own copy
    int nInstances;                // number of instances
    resourceInstance** instances;  // in the order they were added
};

// The hosts of one instance of a dynamic resource, for the external
// load-information programs: the first host with valid information reports.
struct sharedResInstRec {
    char* resName;           // own copy
    int nHosts;              // entries in hosts
    hostNode** hosts;        // own copy of the list
    sharedResInstRec* next;  // next record (newest first)
};

// Map-entry kinds.
enum {
    RSRCMAP_LIST = -1,    // an explicit host list: joining hosts are not added
    RSRCMAP_ALL = 1,      // [all] or [others]: joining hosts join the instance
    RSRCMAP_DEFAULT = 2,  // [default]: every host, a joining one too, has its own
};

// One resource-map entry per resource.
struct rsrcmapEnt {
    char* resName;                 // own copy
    char* location;                // own copy of the location it was made with; "-" for none
    int kind;                      // RSRCMAP_*
    char** exclHosts;              // own copies of the hosts a kind 1 map leaves out
    int nExclHosts;                // their number
    resourceInstance* instance;    // the instance a kind 1 map adds joining hosts to
    sharedResInstRec* sharedInst;  // the reporters' record of that instance, or null
};

// Every shared resource, in the order the configuration defined them.
extern sharedResource** sharedResourceList;
extern int nSharedResources;
// The map entries, in the order they were made.
extern rsrcmapEnt** rsrcmapEntList;
extern int numrsrcmapEnt;
// The reporters' records, newest first, and their number.
extern sharedResInstRec* sharedResInstList;
extern int numSharedInstances;

// ---- Creation ---------------------------------------------------------------

// A new shared resource with one instance of the hosts, appended to the
// list.  Null for a null name or host array, no memory, or a failed instance.
sharedResource* addResource(const char* name, int nHosts, hostNode** hosts, const char* value,
                            int kind, char** exclHosts, int nExcl);
// Adds one instance to the resource: the instance, the hosts' lists, the
// reporters' record and the map entry (kind 0 counts as RSRCMAP_LIST; the
// exclusions are stored unless kind is 0).  0 or -1 (logged).
int addHostInstance(sharedResource* res, int nHosts, hostNode** hosts, const char* value, int kind,
                    char** exclHosts, int nExcl);
// Appends a new instance of the non-null hosts, valued value ("-" for an
// empty one).  Null after logging without memory.
resourceInstance* addInstance(sharedResource* res, int nHosts, hostNode** hosts, const char* value);
// Appends the instance to the list of each host that lacks it.  0, or -1
// without memory.
int addHostNodeIns(resourceInstance* instance, int nHosts, hostNode** hosts);
// For a dynamic resource a new reporters' record of the hosts at the head of
// the list; for a static one a common empty placeholder (never freed).
// Null for an unknown name or no memory.  Drops the packed instance list.
sharedResInstRec* addSharedResourceInstance(int nHosts, hostNode** hosts, const char* resName);
// Stores the map entry of a resource (named by res or, when null, by
// resName).  An existing entry takes the instance and record, and with a
// kind other than RSRCMAP_LIST also the kind and exclusions; its location
// stays.  1, or 0 after logging without memory.
int setrsrcmapEnt(sharedResource* res, const char* location, int kind, resourceInstance* instance,
                  sharedResInstRec* rec, const char* resName, char** exclHosts, int nExcl);

// ---- Lookups ----------------------------------------------------------------

// 1 when the resource's map gives the host an instance by itself: kind 2,
// or kind 1 and the host is not excluded.  A null name gives 1.
int rsrcmapCoversHost(const char* resName, const char* hostName);
// The map entry of a resource, or null.
rsrcmapEnt* findrsrcmapEnt(const char* resName);
sharedResource* findSharedResource(const char* name);
// The first instance of the resource whose hosts hold the host.
resourceInstance* findInstanceOfHost(const sharedResource* res, const hostNode* host);
// 1 when one of the host's instances belongs to a resource that table
// (allInfo.resTable layout, allInfo.nRes rows) flags shared.
int hostHasSharedResource(const hostNode* host, const resourceDef* table);
int getNumSharedInstances();
// Gives every server of the local cluster numSharedInstances/32+2 zeroed
// words of instanceBits when the count changed since last time (or is 0).
// No memory ends the process.
void setupHostNodeResBitArrays();
// Gives a host that has no instanceBits numSharedInstances/32+2 zeroed
// words of them (none, and a count of 0, without memory).
void giveHostInstanceBits(hostNode* host);

// ---- Removal ----------------------------------------------------------------

// Takes a leaving host out of every instance of every shared resource;
// emptied instances and resources go.  1, or 0 without memory.
int removeHostFromHostResources(hostNode* host);
// Takes the host out of every reporters' record; emptied ones go.  1 or 0.
int removeHostFromSharedResources(hostNode* host);
// Takes the host out of the resource's instance that holds it, and out of
// the reporters' record of that name.
void removeHostFromSharedResourceByName(hostNode* host, const char* resName);
// Gives the host its own instance of the resource with the value (the
// resource is created when missing).  0.
int addHostToSharedResourceByName(hostNode* host, const char* resName, const char* value);

// ---- Small helpers ----------------------------------------------------------

// 1 when ptr is one of the first n entries of array.
int ptrInArray(void* const* array, int n, const void* ptr);
// Appends the non-null hosts to the instance / the record.  0 or -1 (logged).
int addHostList(resourceInstance* instance, int nHosts, hostNode** hosts);
int addHostListToSharedResInstance(sharedResInstRec* rec, int nHosts, hostNode** hosts);
// A zeroed instance of the resource's name, or null (logged).
resourceInstance* initInstance(const char* resName);
// Frees a map entry and everything it owns.
void freersrcmapEnt(rsrcmapEnt* ent);
// Takes one instance out of the host's list.
void removeInstanceFromHost(hostNode* host, const resourceInstance* instance);
// Clears the instance and record of every map entry that points at instance.
void clearrsrcmapEntInstance(const resourceInstance* instance);

// Tests only: frees every resource, instance, record and map entry, and
// forgets the counts.
void resetSharedResources_();
