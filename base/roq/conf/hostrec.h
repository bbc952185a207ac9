// Host records.  Every host the daemon knows is one hostNode: servers and
// clients of the local cluster, dynamic hosts, float clients, the local host
// and the hosts of remote clusters.  A record belongs to exactly one host
// list of one cluster (clusterrec.h); servers and clients of the local
// cluster are also entered in the cluster's hashes under their name and one
// key per address, and its servers in its table by number.
//
// Per-resource bit arrays grow with the resource table: resBitWords says
// how many words are allocated, and the setters below grow them, so a host
// created before a resource was added is never written past.
//
// Main thread only; no locks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>

#include "base/roq/conf/statinfo.h"
#include "base/roq/conf/timewindow.h"

struct clusterNode;
struct resourceInstance;
struct xtree;
struct addrinfo;

// Bits of status word 0.
enum hostStatusBits : uint32_t {
    HOST_STAT_UNAVAIL = 0x10000,         // does not answer
    HOST_STAT_LOCKED = 0x20000,          // locked by an administrator
    HOST_STAT_LOCKED_WIND = 0x40000,     // closed by its run window
    HOST_STAT_BUSY = 0x80000,            // an index beyond its busy threshold
    HOST_STAT_RESDOWN = 0x100000,        // remote execution server down
    HOST_STAT_SORVDOWN = 0x400000,       // batch slave daemon down
    HOST_STAT_LOCKED_MASTER = 0x800000,  // locked by the master
    HOST_STAT_DRUDOWN = 0x1000000,       // process execution manager down
    HOST_STAT_REMOVING = 0x2000000,      // marked for delayed removal
};

// hostFlags.
enum hostFlagBits : uint32_t {
    HFLAG_SERVER = 0x1,      // server from the cluster file
    HFLAG_DYNAMIC = 0x2,     // dynamic server
    HFLAG_ADDR_GIVEN = 0x4,  // address from a request or the host cache, not the name service
    HFLAG_NO_TYPE = 0x8,     // no host type given
    HFLAG_NO_MODEL = 0x10,   // no host model given
    HFLAG_VRHOST = 0x20,     // provisioning server host
    HFLAG_JOBVM = 0x40,      // job virtual machine host
    HFLAG_VNODE = 0x400,     // keeps its configured name and the entry's flags
};

enum {
    HOST_ADDR_SLOT = 128,     // bytes getHostNodeIPAddr fills (a sockaddr_storage)
    HOST_NAME_LEN = 64,       // hostEntry name buffer
    HOST_TYPE_NAME_LEN = 40,  // hostEntry type and model buffers
    HOST_NO_SLAVE_ONLY = 32767,
};

// One address of a host, zero-padded.  Hosts have IPv4 and IPv6 addresses
// only: a slot the size of a sockaddr_in6 instead of a sockaddr_storage.
union hostAddr {
    struct sockaddr sa;
    struct sockaddr_in in;
    struct sockaddr_in6 in6;
};

// One host.
struct hostNode {
    char* hostName;                // own copy: official name (configured name for vnodes)
    int16_t hostModel;             // host-model index; 0 until set
    int16_t hostType;              // host-type index; 0 until set
    int32_t hostNo;                // host number (-1 for a float client)
    uint16_t naddr;                // entries in addr
    int16_t inactivityCount;       // load periods without word; 0 server, -1 client
    uint8_t placementMark;         // marked by placement as a preferred host
    hostAddr* addr;                // naddr slots (addrSlot for one); may be null
    struct statInfo statInfo;      // static facts as the host's daemon reports them
    uint8_t infoValid;             // 1 once static information arrived
    uint8_t protoVersion;          // protocol version of the host's daemon
    int16_t maxInstances;          // placement: instances its total capacity holds
    int16_t availInstances;        // placement: instances it can take now
    int16_t numInstances;          // placement: instances the request gives it
    int16_t placeTasks;            // placement: tasks given; -1 at creation
    int16_t nResources;            // resources the host has
    int32_t resClass;              // resources 0..31 the host has
    int32_t DResClass;             // of those, named with "!"
    timeWindow runWindow;          // text ("-" for none), day lists; nextChange 0 without one
    time_t adjustTime;             // last load adjustment (placement)
    uint32_t* status;              // numIndx/32+2 words; word 0 the hostStatus bits
    float* busyThreshold;          // numIndx thresholds
    float* loadIndex;              // numIndx effective values; 2^31 none yet
    float* rawLoadIndex;           // numIndx received values; 2^31 none yet
    uint32_t seqNo;                // sequence number of the last load update
    int32_t rexPriority;           // REXPRI column
    int32_t hostInfoClusters;      // remote clusters holding the current static facts
    int32_t loadInfoClusters;      // remote clusters holding the current load
    uint32_t* resBitMaps;          // resBitWords words: resources the host has
    uint32_t* DResBitMaps;         // resBitWords words: resources named with "!"
    int32_t nInstances;            // entries in instances
    uint32_t hostFlags;            // hostFlagBits
    resourceInstance** instances;  // shared instances the host belongs to (not owned)
    int32_t floatClient;           // set on a float client
    int32_t callEroq;              // tell the host which instances it reports
    int32_t instanceWordsUsed;     // words of instanceBits in use
    int32_t instanceWords;         // words allocated
    uint32_t* instanceBits;        // one bit per shared-instance record the host reports
    hostNode* nextPtr;             // next host of the same list
    time_t lastLoadTime;           // when the last load update arrived
    int32_t configured;            // 1 when the host came from the Host section
    int32_t setNprocs;             // processors set through setnprocs; 0 none
    int32_t setNcores;             // cores set through setncores; 0 none
    int32_t announcementsDue;      // master announcements still to send
    uint32_t annSchedPass;         // announcer's pass that last scheduled the host; 0 never
    int32_t noSlaveConf;           // announcements go without the slave configuration
    clusterNode* cluster;          // a remote host's cluster; null for local hosts
    xtree* topology;               // processor topology; null at creation
    time_t joinTime;               // when the host joined the cluster
    int32_t resBitWords;           // words allocated in resBitMaps and DResBitMaps
    int32_t masterCandidate;       // 1 for a server that the master list names
    uint32_t* arrayBlock;          // initHostNode's one block of the six arrays above
    int32_t arrayBlockWords;       // its length in 4-byte words
    hostAddr addrSlot;             // the address of a host that has one, in place
};

// One parsed Host-section line; the caller owns it.
struct hostEntry {
    char hostName[HOST_NAME_LEN];        // as written, at most 63 characters
    struct sockaddr_storage addr;        // a known address; family 0 when none
    char hostModel[HOST_TYPE_NAME_LEN];  // "" for none
    char hostType[HOST_TYPE_NAME_LEN];   // "" for none
    int32_t server;                      // 0 client, 1 server from the file, 2 dynamic server
    int32_t nDisks;                      // ND column
    float* busyThreshold;                // numIndx thresholds
    int32_t nRes;                        // entries in resList
    char** resList;                      // resource names, each optionally after "!"
    int32_t rexPriority;                 // REXPRI column
    int32_t flags;                       // 0x4 addr valid; 0x400 vnode
};

// addHost options.
enum { ADDHOST_READD = 0x1 };

// Counts the host records keep: every host added, and the job virtual
// machine hosts among them (reported in cluster information).
extern int numKnownHosts;
extern int numJobVmHosts;

// A zeroed record with its arrays sized from the resource and load-index
// tables (see the field comments).  Null, after logging, without memory.
hostNode* initHostNode();
// Frees one record (all 0) or it and every record after it (all 1).  Does
// not unlink from any list or hash.
void freeHostNodes(hostNode* host, int all);
// initHostNode gives status, the three per-index arrays and the two
// resource bit arrays one heap block (tens of thousands of hosts take one
// allocation each instead of six).  An array that changes size moves out of
// the block into one of its own; these stand for realloc and free of those
// six arrays.  The resize keeps the first min(oldBytes, bytes) bytes and
// gives null without memory, the array unchanged.
void* resizeHostArray(hostNode* host, void* array, size_t oldBytes, size_t bytes);
void freeHostArray(hostNode* host, void* array);
// Grows both resource bit arrays to want words (new words zero);
// resBitWords follows.  False without memory (both unchanged).
bool growHostResWords(hostNode* host, int want);

// Creates the record of a Host-section entry and links it into the
// cluster's server or client list, or returns the existing record of the
// same official name.  Options ADDHOST_READD re-adds a host that may exist
// (*out becomes 1 when that host is configured).  In request mode the
// messages meant for the requester go to reply (4096 bytes) instead of the
// log.  Null when the host is refused.  The caller counts servers.
hostNode* addHost(clusterNode* cluster, hostEntry* entry, const char* window, const char* fname,
                  int lineNum, int* out, int options, int requestMode, char* reply, time_t now);

// Replaces the host's addresses by those of the list (up to its first entry
// without an address), moving the address keys of the local cluster.  0, or
// -1 after logging without memory.
int saveHostIPAddr(hostNode* host, const struct addrinfo* list);
// Replaces the host's addresses by copies of the list's (up to its first
// entry without an address), each with its own length; no key moves.  The
// count copied, or -1 after logging without memory.
int copyHostAddrs(hostNode* host, const struct addrinfo* list);
// Appends one address and enters its key.  0 or -1.
int addHostIPAddr(hostNode* host, const struct sockaddr* addr);
// Releases the host's addresses (their keys stay as they are) and gives it
// count zeroed slots in addr, naddr 0 until the caller fills them (a single
// one is addrSlot, inside the record).  Null for count 0 or, after
// logging, without memory.
hostAddr* resetHostAddrs(hostNode* host, int count);
// The address key: "_ADDR_=%u" of an IPv4 address (also inside an IPv4
// mapped IPv6 one), "_ADDR_=%u %u %u %u" of another IPv6 address, "" for
// anything else.  A static buffer that the next call overwrites.
const char* hostAddrKey(const struct sockaddr* addr);
// "_ID_=%d" in a static buffer.
const char* hostIdKey(int hostNo);
// 1 when the first five 16-bit words are 0 and the sixth 0xffff.
int isV4MappedAddr(const struct in6_addr* addr);
// The host's first address into out (128 bytes, zeroed first); in DHCP mode
// or for a host with HFLAG_ADDR_GIVEN its name is resolved again.  1 or 0.
int getHostNodeIPAddr(hostNode* host, struct sockaddr_storage* out);

// Sets the local host's type and model and their names in statInfo.  0 or
// -1.
int initTypeModel(hostNode* host);
// "NTX64".
const char* getLocalHostType();

// Resource bits.  Setting grows both bit arrays to hold bit j (0, or -1
// after logging without memory); reading past the arrays gives 0.
int setHostResBit(hostNode* host, int j, int dres);
int hostHasResBit(const hostNode* host, int j);

// 1 in DHCP mode (ZEB_DHCP_ENV beginning with "y" or "Y").
int isDhcpMode();
