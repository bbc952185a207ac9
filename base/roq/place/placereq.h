// Placement requests: the master's handlers of ROQ_PLACEMENT and
// ROQ_LOAD_ADJ (ROQ_LOAD_REQ and ROQ_CHK_RESREQ are the core's,
// base/roq/core/loadreq.h), and what they share: the
// candidate list, the requesting host, the exclusive-resource switch, the
// collection of eligible candidates over every eligible cluster, each
// candidate's instance capacity, the ordering of the candidates by their
// load and the spreading of the wanted instances.
//
// The candidate list, reqHostPtr and the switch are process-wide and belong
// to the request in progress.  Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "base/roq/place/officialnames.h"
#include "msg/header.h"

struct hostNode;
struct clusterNode;
struct hostEvalInfo;
struct resVal;
struct affinityReq;
struct nqResVal;
struct rtreeNode;
struct treeNode;
struct decisionReq;
struct jobXfer;

// Request option bits of decisionReq.options.
enum : int {
    PLACE_OPT_EXACT = 0x1,
    PLACE_OPT_OK_ONLY = 0x2,
    PLACE_OPT_EFFECTIVE = 0x4,
    PLACE_OPT_PACK = 0x8,
    PLACE_OPT_KEEP_RESDOWN = 0x10,
    PLACE_OPT_TYPE_CHECK = 0x40,
    PLACE_OPT_NORMALIZE = 0x100,
    PLACE_OPT_VALID = 0x400,
    PLACE_OPT_NO_ORDER = 0x800,
    PLACE_OPT_EXCL = 0x1000,
    PLACE_OPT_DESKTOP = 0x2000,
    PLACE_OPT_CLUSTER_NAMES = 0x4000,
    PLACE_OPT_KEEP_REMOVING = 0x8000,
    PLACE_OPT_NO_JOBVM = 0x10000,
    PLACE_OPT_NO_VRHOST = 0x20000,
};

// Status bits of word 0 that decide fitness.
enum : uint32_t {
    UNFIT_BITS = 0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x100000 | 0x800000 | 0x2000000,
    HARD_UNFIT_BITS = 0xFFFFFu | 0x800000u | 0x2000000u | 0x38000000u,
    LOCKED_BITS = 0x20000 | 0x40000 | 0x800000,
    VM_READY_BIT = 0x4000000,
};

// Cluster-mode flags of candidate collection.
enum { WHOLE_CLUSTER = 1, CLUSTER_NAMED = 2 };

enum { PLACE_REPLY_BUF = 16384 };

// The candidate list (capacity candListSize) and the requesting host.
extern hostNode** candList;
extern int candListSize;
// Read-only, as is the switch below: placement writes them, the core's
// request handlers through setRequestingHost and setExclResSwitch.
extern hostNode* const& reqHostPtr;
void setRequestingHost(hostNode* host);
// The exclusive-resource switch: 1 between requests (the rule is off).
extern const int& exclResSwitch;
void setExclResSwitch(int on);

// 256 zeroed slots (an earlier list freed).  0, or -1 after logging.
int initCandList();
// Stores host at pos, doubling the capacity first when pos reaches it.
// 0, or -1 after logging (the list is then gone).
int addCandList(hostNode* host, int pos);

// Whether a daemon that is not the master answers the request too: it
// names the requester and this host, and asks for this one host.
bool askedOfThisHostAlone(const decisionReq& req);

// Handlers: the decode stream after the header, the requester, the request
// header and the channel (-1 for a datagram).  Each answers exactly once.
void placeReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
void loadadjReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);

// Rebuilds the candidate list; the count, 0 when the requesting host is
// unknown, -1 without memory.  *reqFound is 1 when the requester became a
// candidate.  The whole walk of an eligibleWalk (below).
// names: the request the selects are judged for (null: none with a
// sender).
int getEligibleSites(resVal* rv, decisionReq* req, int withClients, int* reqFound,
                     officialNamesRequest* names = nullptr);

// ---- Sliced selects ----------------------------------------------------------
//
// A select over ten thousand hosts takes a millisecond or more: judged in
// one go on the loop, every other sender's request waits it out.  The walk
// over the eligible hosts can therefore stop after a slice and go on from
// where it stopped on a later pass of the loop, other senders' requests
// served in between.  It keeps its own candidates, requester, clusters and
// exclusive-resource switch, so that requests served between its slices
// (which rebuild the process-wide ones) leave it as it was; the candidate
// list and reqHostPtr are set from it only at its end.  A host's load is
// read as it stands when the walk reaches the host, as in a whole walk;
// when hosts were added, removed or reordered meanwhile (the host lists'
// generation moved) the place it would go on from may be gone, and its
// request starts again from the beginning: the answer is always the one a
// whole walk over one state of the host lists gives.

// How much one slice judges: at most hosts hosts (0: no bound) and at most
// us microseconds (0: no bound).  Both 0: a select is never sliced.  A
// negative hosts judges none: the request is begun and parked, so that a
// pass of the loop never runs more than one slice.
struct selectSlice {
    int hosts;
    int64_t us;
    bool unbounded() const { return hosts == 0 && us <= 0; }
    static constexpr selectSlice beginOnly() { return selectSlice{-1, 0}; }
};
// The daemon's: a couple of hundred microseconds.
enum { SELECT_SLICE_US = 200 };
selectSlice selectSliceSetting();
// Tests: the slice (hosts, us as above); negative us restores the daemon's.
void setSelectSlice_(int hosts, int64_t us);

class eligibleWalk {
  public:
    eligibleWalk();
    ~eligibleWalk();
    eligibleWalk(const eligibleWalk&) = delete;
    eligibleWalk& operator=(const eligibleWalk&) = delete;

    // A walk for the request over the clusters validHosts marked eligible,
    // from reqHostPtr (set from the request's first name when null).  The
    // switch, the requester and the marks are taken now.  false when the
    // requester is unknown (no walk: getEligibleSites's 0).
    bool start(resVal* rv, decisionReq* req, int withClients,
               officialNamesRequest* names = nullptr);
    // Judges hosts until the walk ends (true) or the slice is spent.
    bool step(const selectSlice& slice);
    // The host lists changed since start: the walk cannot go on.
    bool stale() const;
    // After the end: the candidates into the candidate list; their count,
    // or -1 without memory.  *reqFound as getEligibleSites gives it.
    int finish(int* reqFound);
    // The requester the walk was started with.
    hostNode* requester() const;

    struct State;

  private:
    State* s_;
};

// A request whose select is judged in slices: where it is served it is
// decoded, parsed and begun, and then parked here; the loop runs one slice
// of one parked request (in turn) a pass, beside the senders' turns, so
// that a request that comes meanwhile waits at most that one slice.  The
// slice that ends its walk answers it.  Datagrams only: it keeps the
// address its request came to, and the answer leaves from there.
class selectJob {
  public:
    selectJob(const struct sockaddr* from, const ZEBHeader* hdr, int chan);
    virtual ~selectJob() = default;
    selectJob(const selectJob&) = delete;
    selectJob& operator=(const selectJob&) = delete;
    // One slice; true once the request is answered.
    virtual bool resume(const selectSlice& slice) = 0;
    // The sender (for its share of the parked requests, and the answer).
    const struct sockaddr* sender() const {
        return reinterpret_cast<const struct sockaddr*>(&from_);
    }

  protected:
    // Hosts came or went since the last slice: the walk is dropped, and the
    // request begins again, its names judged again as well (the clusters'
    // marks are the last request's by now).  True when it must.
    bool beginAgain();

    sockaddr_storage from_;
    ZEBHeader hdr_;
    int chan_;
    eligibleWalk walk_;
    bool walking_ = false;
    // The request its selects' names are asked for, across its slices.
    officialNamesRequest names_;
};
// Whether a request from the sender may be parked now: slicing is on and
// neither the sender nor all together hold their most.
bool selectJobRoom(const struct sockaddr* from);
// Parks a request that its first slice did not finish.
void parkSelectJob(std::unique_ptr<selectJob> job);
// Serves a decoded request: a datagram's is begun and parked when there is
// room, one over a connection (whose answer cannot leave later) or one
// without room is judged whole.
void runOrParkSelectJob(std::unique_ptr<selectJob> job, int chan);
// The loop's side: 0 while requests are parked (the wait must not sleep),
// -1 when none is; one slice of the next parked request, which run serves
// as if its datagram had just come to local, the address its answer
// leaves from (the loop owns that setting: serveSelectSlice in
// base/roq/core/loop.h).  run's result: the request was answered.
int selectJobsWaitMs();
using selectSliceRunner = bool (*)(const sockaddr_storage& local, selectJob& job,
                                   const selectSlice& slice);
void serveSelectSliceWith(selectSliceRunner run);
int selectJobsParked();
// Tests: drops every parked request unanswered; the slice as the daemon's.
void resetSelectJobs_();
// Frees a decoded request when it goes out of scope (the header holds the
// version the decode used).
struct decisionReqRelease {
    decisionReq* req;
    ZEBHeader hdr;
    ~decisionReqRelease();
};

// The steps placement and load requests share once the requirement is
// parsed: the select must hold for the local host's view, the requester must
// be a known host (the TLU index refreshed first when asked), and the
// eligible hosts are gathered, reqHostPtr cleared when the requester is not
// among them.  names is the request, with its sender, that every host view
// the select judges carries (local's too): the host names the select names
// are asked for it (officialnames.h).  ROQE_NO_ERR with *count, or the
// reply code.
int eligibleForRequest(const char* fname, resVal* rv, decisionReq* req, hostEvalInfo* local,
                       bool refreshTlu, officialNamesRequest* names, int* count);
// The same in two halves around a walk that may be sliced: the first
// starts walk (ROQE_NO_ERR) or gives the reply code; the second, once
// walk has ended, sets the candidate list and reqHostPtr from it.
int eligibleBegin(const char* fname, resVal* rv, decisionReq* req, hostEvalInfo* local,
                  bool refreshTlu, officialNamesRequest* names, eligibleWalk* walk);
int eligibleEnd(eligibleWalk* walk, int* count);
int grabHosts(clusterNode* cluster, hostNode* list, resVal* rv, decisionReq* req, int count,
              int* reqFound, int clusterMode, officialNamesRequest* names);
// The view of host for the evaluators; mode 1 leaves strictValues 0.
void fillHostEvalInfo(hostEvalInfo* view, hostNode* host, hostNode* reqHost, int mode);
// Evaluates the select of rv on a view with the engine of the daemon's mode.
int evalSelect(const char* script, hostEvalInfo* view, int checkType);
// Drops unfit candidates (below); the new count.
int filterCandidates(int count, int keep, int keepResdown);
void setHostInstances(hostNode* host, const resVal* rv);
void setAllInstances(int count, const resVal* rv);
// maxInstances only, for the first count candidates.
void setAllMaxInstances(int count, const resVal* rv);
int sumInstances(int count);
// With rv, the candidates' availInstances are set from it as they are
// reached (after setAllMaxInstances); without, they are taken as they are.
void selectBestInstances(int count, int wanted, int pack, int keepResdown,
                         const resVal* rv = nullptr);
// 1 when name ("host", "host.domain" or "host@cluster") names host.
int hostMatchesName(const hostNode* host, const char* name);

// One entry of the preferred-name hash of a request: the request's full
// names that share one short form (the part before the first '.' or '@'),
// in request order, as copies the list owns.
struct nameList {
    int count;
    char** names;
};
// Appends a copy of the name.  0, or -1 when memory runs out (the list
// unchanged).
int nameListAppend(nameList* list, const char* name);
// Frees the list's strings, its array and the record (made with malloc or
// calloc).  Null: nothing.
void freeNameList(nameList* list);

// The CPU factor of the host's model; 1.0 without one.
float cpuFactorOf(const hostNode* host);

// Host status tests on word 0 (a host without status words is neither).
bool hostFit(const hostNode* host);
bool hostClean(const hostNode* host);

// ---- Ordering ----------------------------------------------------------------

// The requesting host's idle time does not count against it: the busy bit
// of its index it is cleared, and HOST_STAT_BUSY with it when no other
// index is busy.  The change stays in the host's status.
void clearRequesterIdleBusy();
// Orders the first count candidates in place; how many are kept.
int orderCandidates(const resVal* rv, int wanted, int nNames, char** names, int count,
                    int capacityCheck, int keepResdown, int options);
int sortCandidates(int key, int count, int npref, int wanted, float threshold, int sortFlags,
                   int keepResdown, int options);
int findNPref(int count, int nNames, char** names);
// The number the sort of one order key (sortCandidates's arguments) orders
// host by: a sort of the hosts by it, stable, is that sort's order.  named
// stands for the host's preferred mark.
uint64_t candidateOrderKey(const hostNode* host, int key, bool named, int npref, int wanted,
                           int sortFlags, int keepResdown, int options);
int cmpCandidates(const hostNode* a, const hostNode* b);
int cmpHostStatus(const hostNode* a, const hostNode* b, int keepResdown);
float getHostOrderValue(const hostNode* host, int index, int options);
float getHostKeyValue(const hostNode* host, int index);

// ---- Load adjustment -----------------------------------------------------------

void updExtraLoad(hostNode** hosts, const char* resReq, int count);
// Handler of the job-transfer notice (code 101), by datagram or over TCP:
// raises the loads of the hosts the jobs went to at once, so that the next
// placement does not pile onto them before their next load vectors arrive.
// A notice from the master's address also proves the master alive.  No
// reply.
void jobxferReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan);
void adjHostIndex(int index, hostNode* host, float amount);
void loadAdj(jobXfer* xfer, hostNode** hosts, int count, int tellMaster);
void setHostBusy(int index, hostNode* host);

// ---- Diagnostics -----------------------------------------------------------------

void printEvalResult(int result, const char* caller, const char* hostName, const char* text);
void printResVal(int level, const resVal* rv, const struct sharedInfo* info, int parts);
void printResValRusage(int level, const resVal* rv, const struct sharedInfo* info,
                       const char* label);
void dumpAffinityResReq(const affinityReq* req);
void printNewResVal(int level, const nqResVal* req, const struct sharedInfo* info, int parts);
// What printNewResVal hands each node of a requirement tree.
struct rtreePrintContext {
    int level;
    int parts;
    const struct sharedInfo* info;
};
// A tree walk's visit function: node is an rtreeNode, arg an
// rtreePrintContext; the walk's closing call with no node logs nothing.
void printRTreeNode_resval(treeNode* node, void* arg);
void rtree_printnode(const rtreeNode* node, const char* label);

// Tests only: free the candidate list and put the switches back.
void resetPlacement_();
