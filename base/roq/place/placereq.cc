// Placement requests: the master picks the best hosts for a number of
// instances of a task with a resource requirement.  Decode, master test,
// names, requirement, requesting host, eligible candidates, unfit dropped,
// capacity, order, spread, reply, and the extra load on the chosen hosts.
//
// Counts that come from the wire or from load values are handled with care:
// instance counts saturate at their 16-bit range, the no-value marker 2^31
// is taken out before any float-to-int conversion, a host with no
// processors counts as one, and the exclusive-resource switch is put back
// on every reply path.
#include "base/roq/place/placereq.h"
#include "base/roq/load/corestate.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/ncpus.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/officialnames.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/place/validhosts.h"
#include "base/roq/serve/refusallog.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "base/roq/serve/wrongmaster.h"
#include "msg/addr.h"
#include "msg/namecache.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/loopwork.h"
#include "util/strutil.h"

hostNode** candList = nullptr;
int candListSize = 0;
namespace {
hostNode* placeRequester = nullptr;
int exclResRuleOff = 1;
}  // namespace
hostNode* const& reqHostPtr = placeRequester;
const int& exclResSwitch = exclResRuleOff;

void setRequestingHost(hostNode* host) {
    placeRequester = host;
}

void setExclResSwitch(int on) {
    exclResRuleOff = on;
}

namespace {

const char* const kUnknown = "unknown";

int16_t sat16(double v) {
    if (!(v > -32768.0))
        return v != v ? 0 : -32768;
    if (v > 32767.0)
        return 32767;
    return static_cast<int16_t>(v);
}

// The short key of a listed name: up to the first ".", "@" or the end, in
// lower case, for a person may write a host's name in any case.
std::string shortName(const char* name) {
    size_t n = strcspn(name, ".@");
    if (n > 1025)
        n = 1025;
    std::string key(name, n);
    for (char& ch : key)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return key;
}

// Puts the exclusive-resource switch back to 1 whatever path a handler
// leaves by.
struct ExclGuard {
    ~ExclGuard() { exclResRuleOff = 1; }
};

// A decoded request that frees itself.
struct DecodedReq {
    decisionReq req = {};
    ZEBHeader hdr = {};
    bool decoded = false;
    ~DecodedReq() {
        if (!decoded)
            return;
        XDR x;
        x.x_op = XDR_FREE;
        xdr_decisionReq(&x, &req, &hdr);
    }
};

// A parsed requirement that frees itself.
struct ParsedReq {
    resVal rv = {};
    ParsedReq() { initResVal(&rv); }
    ~ParsedReq() { freeResVal(&rv); }
};

int parseCodeToReply(int rc, bool filterToo) {
    if (rc == RR_BAD_VALUE)
        return ROQE_UNKNOWN_RES_VALUE;
    if (rc == RR_BAD_NAME)
        return ROQE_UNKNOWN_RES;
    if (rc == RR_NON_CONSUMABLE && !filterToo)
        return ROQE_NOT_CONSUMABLE;
    if (rc == RR_BAD_FILTER && filterToo)
        return ROQE_BAD_INDEX_LIST;
    return ROQE_BAD_RESREQ;
}

const char* typeName(const hostNode* h) {
    if (h == nullptr || h->hostType < 0 || h->hostType >= allInfo.nTypes)
        return kUnknown;
    return allInfo.hostTypes[h->hostType];
}

const char* modelName(const hostNode* h) {
    if (h == nullptr || h->hostModel < 0 || h->hostModel >= allInfo.nModels)
        return kUnknown;
    return allInfo.hostModels[h->hostModel];
}

// floor(x) without a library call for the values the capacity pass meets
// (it runs several per candidate): inside +-2^52 the truncation corrected
// by one is exact.  Only the sign of a zero can differ, which no count
// made from it sees; NaN, infinities and huge values take std::floor.
inline double floorOf(double x) {
    if (!(x > -4503599627370496.0 && x < 4503599627370496.0))
        return std::floor(x);
    const double t = static_cast<double>(static_cast<long long>(x));
    return t > x ? t - 1.0 : t;
}

// The processors a run-queue value keeps busy, modulo the host's count:
// fmod(floor(raw + 0.5), n).  Whole numbers in the int range take the
// integer remainder: the same value (sign included) without a library call
// for every candidate and load index.
double busyProcessors(float raw, int n) {
    const double r = floorOf(raw + 0.5);
    if (r > -2147483648.0 && r < 2147483648.0)
        return static_cast<double>(static_cast<long long>(r) % n);
    return std::fmod(r, n);
}

}  // namespace

decisionReqRelease::~decisionReqRelease() {
    XDR x;
    x.x_op = XDR_FREE;
    xdr_decisionReq(&x, req, &hdr);
}

int eligibleBegin(const char* fname, resVal* rv, decisionReq* req, hostEvalInfo* local,
                  bool refreshTlu, officialNamesRequest* names, eligibleWalk* walk) {
    local->names = names;
    if (myHostPtr != nullptr) {
        const int r = evalSelect(rv->selectStr, local, req->options & PLACE_OPT_TYPE_CHECK);
        if (logClass & LC_LOADINDX)
            printEvalResult(r, fname, myHostPtr->hostName, rv->selectStr);
        if (r < 0)
            return ROQE_BAD_RESREQ;
    }
    if (refreshTlu)
        updateTluIndex();
    placeRequester = req->numNames > 0 ? findHostNodeByName(req->names[0]) : nullptr;
    if (reqHostPtr == nullptr)
        return ROQE_NON_NQX_HOST;
    if (!walk->start(rv, req, 0, names))
        return ROQE_NOT_ENOUGH_HOSTS;
    return ROQE_NO_ERR;
}

int eligibleEnd(eligibleWalk* walk, int* count) {
    int found = 0;
    *count = walk->finish(&found);
    placeRequester = found ? walk->requester() : nullptr;
    if (*count < 0)
        return ROQE_NO_MEM;
    return *count == 0 ? ROQE_NOT_ENOUGH_HOSTS : ROQE_NO_ERR;
}

int eligibleForRequest(const char* fname, resVal* rv, decisionReq* req, hostEvalInfo* local,
                       bool refreshTlu, officialNamesRequest* names, int* count) {
    eligibleWalk walk;
    *count = 0;
    const int rc = eligibleBegin(fname, rv, req, local, refreshTlu, names, &walk);
    if (rc != ROQE_NO_ERR)
        return rc;
    walk.step(selectSlice{0, 0});
    return eligibleEnd(&walk, count);
}

float cpuFactorOf(const hostNode* h) {
    if (h == nullptr || h->hostModel < 0 || h->hostModel >= allInfo.nModels)
        return 1.0f;
    float f = allInfo.cpuFactor[h->hostModel];
    return f > 0 ? f : 1.0f;
}

bool hostFit(const hostNode* h) {
    return h->status != nullptr && (h->status[0] & UNFIT_BITS) == 0;
}

bool hostClean(const hostNode* h) {
    return h->status != nullptr && (h->status[0] & HARD_UNFIT_BITS) == 0;
}

int initCandList() {
    // The list keeps the room of the requests before: a thousand-host
    // request grew it twice, each time, from 256 slots.
    if (candList != nullptr)
        return 0;
    candList = static_cast<hostNode**>(calloc(256, sizeof(hostNode*)));
    if (candList == nullptr) {
        candListSize = 0;
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "initCandList", "calloc");
        return -1;
    }
    candListSize = 256;
    return 0;
}

int addCandList(hostNode* host, int pos) {
    if (pos >= candListSize) {
        int size = candListSize > 0 ? candListSize : 128;
        while (pos >= size)
            size *= 2;
        auto* grown = static_cast<hostNode**>(realloc(candList, sizeof(hostNode*) * size));
        if (grown == nullptr) {
            free(candList);
            candList = nullptr;
            candListSize = 0;
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "addCandList", "realloc");
            return -1;
        }
        memset(grown + candListSize, 0, sizeof(hostNode*) * (size - candListSize));
        candList = grown;
        candListSize = size;
    }
    candList[pos] = host;
    return 0;
}

void fillHostEvalInfo(hostEvalInfo* v, hostNode* host, hostNode* reqHost, int mode) {
    memset(v, 0, sizeof *v);
    v->hostName = host->hostName;
    v->ncpus = compute_ncpus(host);
    v->maxMem = host->statInfo.maxMem;
    v->maxSwap = host->statInfo.maxSwap;
    v->maxTmp = host->statInfo.maxTmp;
    v->nDisks = host->statInfo.nDisks;
    v->serverMark = host->inactivityCount;
    v->status = host->status;
    v->loadIndex = host->loadIndex;
    v->rexpri = host->rexPriority;
    v->hostType = const_cast<char*>(typeName(host));
    v->hostModel = const_cast<char*>(modelName(host));
    v->fromHostType = const_cast<char*>(typeName(reqHost));
    v->fromHostModel = const_cast<char*>(modelName(reqHost));
    v->cpuFactor = cpuFactorOf(host);
    v->exclCheckOff = exclResSwitch;
    v->resBitMaps = host->resBitMaps;
    v->exclResBitMaps = host->DResBitMaps;
    int numPairs = 0;
    v->resPairs = getResPairs(host, &numPairs);
    v->numResPairs = v->resPairs != nullptr ? numPairs : 0;
    v->strictValues = mode != 1 ? 1 : 0;
    v->nprocs = host->statInfo.maxCpus;
    v->ncores = host->statInfo.cores_per_proc;
    v->nthreads = host->statInfo.threads_per_core;
    v->contextSlot = -1;
}

int evalSelect(const char* script, hostEvalInfo* view, int checkType) {
    if (newParser)
        return evalSelectTyped(script, view, checkType);
    return evalSelectTcl(script, view, checkType);
}

int hostMatchesName(const hostNode* host, const char* name) {
    if (host == nullptr || name == nullptr)
        return 0;
    std::string n = name;
    const char* at = mbStrchr_(name, '@');
    if (at != nullptr) {
        const clusterNode* c = host->cluster != nullptr ? host->cluster : myClusterPtr;
        if (c == nullptr || c->clusterName == nullptr || strcmp(at + 1, c->clusterName) != 0)
            return 0;
        n.assign(name, static_cast<size_t>(at - name));
    }
    return hostNameMatch_(n.c_str(), host->hostName) ? 1 : 0;
}

void freeNameList(nameList* list) {
    if (list == nullptr)
        return;
    for (int i = 0; i < list->count; i++)
        free(list->names[i]);
    free(list->names);
    free(list);
}

int nameListAppend(nameList* list, const char* name) {
    // The array doubles each time it is full (1, 2, 4 ... entries).
    if ((list->count & (list->count - 1)) == 0) {
        const size_t room = list->count == 0 ? 1 : static_cast<size_t>(list->count) * 2;
        char** grown = static_cast<char**>(realloc(list->names, room * sizeof(char*)));
        if (grown == nullptr)
            return -1;
        list->names = grown;
    }
    char* copy = strdup(name);
    if (copy == nullptr)
        return -1;
    list->names[list->count++] = copy;
    return 0;
}

namespace {

// The default select of a requirement that names none, "any type", is true
// for every host as long as exclusive resources are not checked: the host's
// type names "any", which leaves no default-type rule, and it reads no load.
// A full load query asks for exactly that; judging each host by it cost
// filling a host view and a run of the evaluator per host.
bool selectTakesEveryHost(const char* select) {
    return !newParser && exclResSwitch != 0 && select != nullptr &&
           strcmp(select, "expr [type \"eq\" \"any\"]") == 0;
}

}  // namespace

// ---- The walk over the eligible hosts ------------------------------------

namespace {

selectSlice theSlice{0, SELECT_SLICE_US};

// What a slice has left: hosts to judge, and the monotonic clock's end,
// read every few hosts (a host costs a tenth of a microsecond or more, the
// clock a few hundredths).
struct sliceBudget {
    int hostsLeft;  // -1: no bound
    int64_t endUs;  // 0: no bound
    int tick = 0;
    explicit sliceBudget(const selectSlice& s)
        : hostsLeft(s.hosts > 0   ? s.hosts
                    : s.hosts < 0 ? 0
                                  : -1),
          endUs(s.us > 0 && s.hosts >= 0 ? pfMonoUs() + s.us : 0) {}
    // One host more is taken; true when the slice was spent before it.
    bool spent() {
        if (hostsLeft == 0)
            return true;
        if (hostsLeft > 0)
            hostsLeft--;
        if (endUs != 0 && (++tick & 7) == 0 && pfMonoUs() >= endUs) {
            hostsLeft = 0;
        }
        return false;
    }
};

}  // namespace

struct eligibleWalk::State {
    resVal* rv = nullptr;
    decisionReq* req = nullptr;
    officialNamesRequest* names = nullptr;  // the request the names are asked for
    int withClients = 0;
    hostNode* requester = nullptr;
    int excl = 1;
    uint64_t generation = 0;
    // The clusters validHosts marked, each with its whole mark.
    std::vector<std::pair<clusterNode*, bool>> clusters;
    size_t at = 0;           // the cluster walked
    bool onClients = false;  // its client list, after its servers
    bool listBegun = false;
    hostNode* next = nullptr;  // the host to judge next in that list
    int mode = 0;
    std::vector<hostNode*> cands;
    int reqFound = 0;
    bool ended = false;
    bool failed = false;
    // The preferred-name hash: the request's names by short form (in
    // lower case, as a host's own name is looked up).  When it cannot be
    // built the names are scanned one by one instead.
    std::unordered_map<std::string, nameList*> named;
    bool scanNames = false;
    // What the request alone decides is settled at the start, once, not
    // for every host: the flags of hosts it leaves out, the memory, swap
    // and space it asks for, whether it takes removed ones.
    const char* reqName = "";
    size_t reqFirstPart = 0;
    int checkType = 0;
    bool memAsked = false, swpAsked = false, tmpAsked = false;
    int leftOutFlags = 0;
    uint32_t leftOutStatus = 0;
    int base = 0;  // candidates before cands (grabHosts's count)
    bool everyHost = false;

    ~State() {
        for (auto& e : named)
            freeNameList(e.second);
    }
    void buildNames();
    void settle();
    // Judges the hosts of one list from next on; true when the list has
    // ended (next is then of no use).
    bool judgeList(clusterNode* cluster, int clusterMode, sliceBudget& budget);
};

void eligibleWalk::State::buildNames() {
    for (int i = 1; i < req->numNames && !scanNames; i++) {
        nameList*& l = named[shortName(req->names[i])];
        if (l == nullptr)
            l = static_cast<nameList*>(calloc(1, sizeof(nameList)));
        if (l == nullptr || nameListAppend(l, req->names[i]) != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", "grabHosts",
                      l == nullptr ? "calloc" : "realloc");
            scanNames = true;
        }
    }
    if (scanNames) {
        for (auto& e : named)
            freeNameList(e.second);
        named.clear();
    }
}

void eligibleWalk::State::settle() {
    reqName = req->numNames > 0 ? req->names[0] : "";
    // Two names match only when their parts before the first "." are as
    // long: that test is cheaper than the comparison made for every
    // candidate while the requester is not found.
    reqFirstPart = strcspn(reqName, ".");
    checkType = (requester != nullptr && requester->floatClient)
                    ? 0
                    : (req->options & PLACE_OPT_TYPE_CHECK);
    const int mem = 10, swp = 9, tmp = 8;
    auto limitOf = [this](int idx) {
        const float u = rv->usageValue[idx];
        return (rv->usageBits[idx / 32] >> (idx % 32) & 1u) && std::fabs(u) < NQ_INFINIT_LOAD;
    };
    memAsked = limitOf(mem);
    swpAsked = limitOf(swp);
    tmpAsked = limitOf(tmp);
    leftOutFlags = ((req->options & PLACE_OPT_NO_JOBVM) ? static_cast<int>(HFLAG_JOBVM) : 0) |
                   ((req->options & PLACE_OPT_NO_VRHOST) ? static_cast<int>(HFLAG_VRHOST) : 0);
    leftOutStatus =
        (req->options & PLACE_OPT_KEEP_REMOVING) ? 0u : static_cast<uint32_t>(HOST_STAT_REMOVING);
    everyHost = selectTakesEveryHost(rv->selectStr);
}

bool eligibleWalk::State::judgeList(clusterNode* cluster, int clusterMode, sliceBudget& budget) {
    const int mem = 10, swp = 9, tmp = 8;
    const bool anyAsked = memAsked || swpAsked || tmpAsked;
    const bool byName = req->selection == DECISION_FROM_NAMES && !(clusterMode & WHOLE_CLUSTER);
    const bool stopAtNames =
        req->selection == DECISION_FROM_NAMES && !(clusterMode & CLUSTER_NAMED);
    // The typed engine's compiled select is looked up at the first host a
    // slice judges, not compared with the text again for every host: a
    // request served between two slices may have compiled another.
    bool typedLooked = false;
    evalInstance* typed = nullptr;
    const bool otherCluster = cluster != myClusterPtr;
    for (hostNode* h; (h = next) != nullptr;) {
        if (budget.spent())
            return false;
        next = h->nextPtr;
        if (otherCluster)
            h->cluster = cluster;
        if (h->hostFlags & leftOutFlags)
            continue;
        if (anyAsked) {
            auto tooBig = [this](bool asked, int idx, int max) {
                return asked && rv->usageValue[idx] > static_cast<float>(max);
            };
            if (tooBig(memAsked, mem, h->statInfo.maxMem) ||
                tooBig(swpAsked, swp, h->statInfo.maxSwap) ||
                tooBig(tmpAsked, tmp, h->statInfo.maxTmp))
                continue;
        }
        if (byName) {
            bool match = false;
            if (scanNames) {
                for (int i = 1; i < req->numNames && !match; i++)
                    match = hostMatchesName(h, req->names[i]) != 0;
            } else {
                auto it = named.find(shortName(h->hostName));
                const nameList* l = it != named.end() ? it->second : nullptr;
                for (int k = 0; l != nullptr && k < l->count && !match; k++)
                    match = hostMatchesName(h, l->names[k]) != 0;
            }
            if (!match)
                continue;
        }
        if (h->status != nullptr && (h->status[0] & leftOutStatus))
            continue;
        int r = 1;
        if (!everyHost) {
            hostEvalInfo view;
            fillHostEvalInfo(&view, h, requester, 0);
            view.names = names;
            if (newParser && !typedLooked) {
                typed = typedSelectFor(rv->selectStr);
                typedLooked = true;
            }
            r = typed != nullptr ? evalSelectCompiled(typed, &view, checkType)
                                 : evalSelect(rv->selectStr, &view, checkType);
        }
        if (logClass & LC_LOADINDX)
            printEvalResult(r, "grabHosts", h->hostName, rv->selectStr);
        if (r != 1) {
            if (h->status != nullptr && (h->status[0] & HOST_STAT_UNAVAIL) &&
                (logClass & (LC_LOADINDX | LC_TRACE)))
                nq_logmsg(LOG_DEBUG2, "%s: The host %s is unavailable", "grabHosts", h->hostName);
            continue;
        }
        if (!reqFound && h->hostName != nullptr && strcspn(h->hostName, ".") == reqFirstPart &&
            hostNameMatch_(h->hostName, reqName))
            reqFound = 1;
        try {
            cands.push_back(h);
        } catch (const std::bad_alloc&) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "addCandList", "realloc");
            failed = true;
            return true;
        }
        if (stopAtNames && base + static_cast<int>(cands.size()) >= req->numNames)
            return true;
    }
    return true;
}

eligibleWalk::eligibleWalk() : s_(new State) {}

eligibleWalk::~eligibleWalk() {
    delete s_;
}

bool eligibleWalk::start(resVal* rv, decisionReq* req, int withClients,
                         officialNamesRequest* names) {
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG3, "%s:Entering this routine...", "getEligibleSites");
    delete s_;
    s_ = new State;
    State& s = *s_;
    if (reqHostPtr == nullptr) {
        if (req->numNames < 1 || (placeRequester = findHostNodeByName(req->names[0])) == nullptr)
            return false;
    }
    s.rv = rv;
    s.req = req;
    s.names = names;
    s.withClients = withClients;
    s.requester = placeRequester;
    s.excl = exclResRuleOff;
    s.generation = hostListsGeneration();
    for (int i = 1; i < req->numNames; i++)
        if (findClusterByName(clusterNodeList, req->names[i]) != nullptr)
            s.mode |= CLUSTER_NAMED;
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
        if (c->status & CLUST_STAT_ELIGIBLE)
            s.clusters.push_back({c, (c->status & CLUST_STAT_WHOLE) != 0});
    s.buildNames();
    s.settle();
    return true;
}

bool eligibleWalk::step(const selectSlice& slice) {
    State& s = *s_;
    if (s.ended)
        return true;
    // The request's switch while its hosts are judged; the request served
    // now, if any, gets its own back.
    const int served = exclResRuleOff;
    exclResRuleOff = s.excl;
    sliceBudget budget(slice);
    while (s.at < s.clusters.size()) {
        clusterNode* c = s.clusters[s.at].first;
        if (s.clusters[s.at].second)
            s.mode |= WHOLE_CLUSTER;
        else
            s.mode &= ~WHOLE_CLUSTER;
        if (!s.listBegun) {
            if (!s.onClients && (logClass & LC_SCHED))
                nq_logmsg(LOG_DEBUG2, "getEligibleSites: Looking at hosts on %s", c->clusterName);
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG3, "%s:Entering this routine...", "grabHosts");
            s.next = s.onClients ? c->clientList : c->hostList;
            s.listBegun = true;
        }
        if (!s.judgeList(c, s.mode, budget)) {
            exclResRuleOff = served;
            return false;
        }
        if (s.failed)
            break;
        s.listBegun = false;
        if (!s.onClients && s.withClients) {
            s.onClients = true;
        } else {
            s.onClients = false;
            s.at++;
        }
    }
    exclResRuleOff = served;
    s.ended = true;
    return true;
}

bool eligibleWalk::stale() const {
    return s_->generation != hostListsGeneration();
}

hostNode* eligibleWalk::requester() const {
    return s_->requester;
}

int eligibleWalk::finish(int* reqFound) {
    State& s = *s_;
    *reqFound = s.reqFound;
    if (s.failed || initCandList() < 0)
        return -1;
    const int count = static_cast<int>(s.cands.size());
    if (count > 0 && addCandList(s.cands[static_cast<size_t>(count - 1)], count - 1) < 0)
        return -1;
    if (count > 0)
        memcpy(candList, s.cands.data(), sizeof(hostNode*) * static_cast<size_t>(count));
    if (logClass & LC_SCHED)
        nq_logmsg(LOG_DEBUG2, "getEligibleSites: Returning <%d> candidates", count);
    return count;
}

int grabHosts(clusterNode* cluster, hostNode* list, resVal* rv, decisionReq* req, int count,
              int* reqFound, int clusterMode, officialNamesRequest* names) {
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG3, "%s:Entering this routine...", "grabHosts");
    eligibleWalk::State s;
    s.rv = rv;
    s.req = req;
    s.names = names;
    s.requester = reqHostPtr;
    s.excl = exclResRuleOff;
    s.reqFound = *reqFound;
    s.base = count;
    s.buildNames();
    s.settle();
    s.next = list;
    sliceBudget whole(selectSlice{0, 0});
    s.judgeList(cluster, clusterMode, whole);
    *reqFound = s.reqFound;
    if (s.failed)
        return -1;
    for (hostNode* h : s.cands) {
        if (count < candListSize)
            candList[count] = h;
        else if (addCandList(h, count) < 0)
            return -1;
        count++;
    }
    return count;
}

int getEligibleSites(resVal* rv, decisionReq* req, int withClients, int* reqFound,
                     officialNamesRequest* names) {
    *reqFound = 0;
    if (initCandList() < 0)
        return -1;
    eligibleWalk walk;
    if (!walk.start(rv, req, withClients, names))
        return 0;
    walk.step(selectSlice{0, 0});
    return walk.finish(reqFound);
}

selectSlice selectSliceSetting() {
    return theSlice;
}

void setSelectSlice_(int hosts, int64_t us) {
    theSlice = us < 0 ? selectSlice{0, SELECT_SLICE_US} : selectSlice{hosts, us};
}

int filterCandidates(int count, int keep, int keepResdown) {
    // The requester busy only by its idle time is a host that is not busy.
    clearRequesterIdleBusy();
    if (keep >= count)
        return count;
    int left = count;
    std::vector<hostNode*> kept;
    int i = 0;
    for (; i < count && left > keep; i++) {
        hostNode* h = candList[i];
        bool stays =
            hostFit(h) || (keepResdown && hostClean(h)) || (h == reqHostPtr && hostClean(h));
        if (stays) {
            kept.push_back(h);
            continue;
        }
        if (h == reqHostPtr)
            placeRequester = nullptr;
        left--;
    }
    for (; i < count; i++)
        kept.push_back(candList[i]);
    for (size_t k = 0; k < kept.size(); k++)
        candList[k] = kept[k];
    return static_cast<int>(kept.size());
}

namespace {

// The instances host can hold in all (maxInstances) and, when withAvail,
// now (availInstances, never above the first).  The total needs only the
// processor count and the rusage; what the host can take now also reads
// its run queues, which only the hosts the placement reaches need.
void hostCapacity(hostNode* host, int n, const resVal* rv, bool withAvail) {
    if (n < 1)
        n = 1;
    auto named = [rv](int idx) { return (rv->usageLowMask >> idx) & 1u; };
    double maxI = n, availI = n;
    if (named(0) || named(1) || named(2)) {
        float jl = liTable != nullptr ? liTable[0].jobLoad : 1.0f;
        if (jl > 0)
            maxI = availI = floorOf(static_cast<float>(n) / jl);
    }
    static const int kIndices[] = {0, 1, 2, 8, 9, 10};
    for (int idx : kIndices) {
        if (!named(idx))
            continue;
        const float d = rv->usageValue[idx];
        if (!(d < NQ_INFINIT_LOAD)) {
            maxI = availI = 1;
            break;
        }
        if (d < 0.01f)
            continue;
        if (idx <= 2) {
            if (withAvail) {
                float raw = host->rawLoadIndex != nullptr ? host->rawLoadIndex[idx] : 0.0f;
                double busy = raw < NQ_INFINIT_LOAD ? busyProcessors(raw, n) : 0;
                double a = floorOf((n - busy) / d);
                availI = std::min(availI, std::max(1.0, a));
            }
            maxI = std::min(maxI, std::max(1.0, floorOf(n / static_cast<double>(d))));
        } else {
            float eff = host->loadIndex != nullptr ? host->loadIndex[idx] : 0.0f;
            double v =
                eff < NQ_INFINIT_LOAD ? floorOf(static_cast<float>(floorOf(eff)) / d) : 32767.0;
            maxI = std::min(maxI, v);
            availI = std::min(availI, v);
        }
    }
    host->maxInstances = sat16(maxI);
    if (withAvail) {
        if (availI > maxI)
            availI = maxI;
        host->availInstances = sat16(availI);
    }
}

}  // namespace

void setHostInstances(hostNode* host, const resVal* rv) {
    hostCapacity(host, compute_ncpus(host), rv, true);
}

void setAllInstances(int count, const resVal* rv) {
    for (int i = 0; i < count; i++)
        setHostInstances(candList[i], rv);
}

void setAllMaxInstances(int count, const resVal* rv) {
    // Without a memory, swap or tmp usage the total is a function of the
    // processor count alone, and most hosts share their neighbour's count.
    const bool byCount = ((rv->usageLowMask >> 8) & 7u) == 0;
    int lastN = 0;
    int16_t lastMax = 0;
    bool last = false;
    for (int i = 0; i < count; i++) {
        hostNode* h = candList[i];
        const int n = compute_ncpus(h);
        if (byCount && last && n == lastN) {
            h->maxInstances = lastMax;
            continue;
        }
        hostCapacity(h, n, rv, false);
        last = true;
        lastN = n;
        lastMax = h->maxInstances;
    }
}

int sumInstances(int count) {
    long sum = 0;
    for (int i = 0; i < count; i++)
        sum += candList[i]->maxInstances;
    return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

void selectBestInstances(int count, int wanted, int pack, int keepResdown, const resVal* rv) {
    for (int i = 0; i < count; i++)
        candList[i]->numInstances = 0;
    int remain = wanted;
    if (pack) {
        for (int i = 0; i < count; i++)
            if (candList[i]->maxInstances > wanted) {
                candList[i]->numInstances = sat16(wanted);
                return;
            }
        std::vector<std::pair<hostNode*, double>> order;
        for (int i = 0; i < count; i++)
            order.push_back(
                {candList[i], candList[i]->maxInstances + static_cast<double>(count - i) / count});
        std::stable_sort(order.begin(), order.end(), [keepResdown](const auto& a, const auto& b) {
            int s = cmpHostStatus(a.first, b.first, keepResdown);
            if (s != 0)
                return s < 0;
            return a.second > b.second;
        });
        for (int i = 0; i < count; i++)
            candList[i] = order[static_cast<size_t>(i)].first;
        for (int i = 0; i < count && remain > 0; i++) {
            int give = std::min<int>(remain, std::max<int>(0, candList[i]->maxInstances));
            candList[i]->numInstances = sat16(give);
            remain -= give;
        }
        return;
    }
    for (int i = 0; i < count && remain > 0; i++) {
        hostNode* h = candList[i];
        // The second pass below runs only when this one reached every
        // host, so the hosts it reaches are all that need availInstances.
        if (rv != nullptr)
            setHostInstances(h, rv);
        int give = (i < count / 2 && h->maxInstances >= remain)
                       ? remain
                       : std::min<int>(remain, std::max<int>(0, h->availInstances));
        h->numInstances = sat16(give);
        remain -= give;
    }
    for (int i = 0; i < count && remain > 0; i++) {
        hostNode* h = candList[i];
        int spare = h->maxInstances - h->availInstances;
        if (spare <= 0)
            continue;
        int give = std::min(remain, spare);
        h->numInstances = sat16(h->numInstances + give);
        h->maxInstances = sat16(h->maxInstances - give);
        remain -= give;
    }
}

bool askedOfThisHostAlone(const decisionReq& req) {
    return req.selection == DECISION_FROM_NAMES && req.numNames == 2 && req.numHosts == 1 &&
           myHostPtr != nullptr && hostNameMatch_(req.names[1], myHostPtr->hostName);
}

selectJob::selectJob(const struct sockaddr* from, const ZEBHeader* hdr, int chan)
    : from_(sockAddrCopy_(from)), hdr_(*hdr), chan_(chan) {}

bool selectJob::beginAgain() {
    if (!walking_ || !walk_.stale())
        return false;
    walking_ = false;
    return true;
}

namespace {

// A placement request from its decode on: judged in slices when it may be
// parked, else whole.
class placeJob final : public selectJob {
  public:
    placeJob(const struct sockaddr* from, const ZEBHeader* hdr, int chan)
        : selectJob(from, hdr, chan) {
        d.hdr = *hdr;
    }
    bool resume(const selectSlice& slice) override;

    DecodedReq d;

  private:
    std::unique_ptr<ParsedReq> parsed_;
    hostEvalInfo local_ = {};
};

bool placeJob::resume(const selectSlice& slice) {
    static const char fname[] = "placeReq";
    const struct sockaddr* from = sender();
    ZEBHeader* reqHdr = &hdr_;
    const int chan = chan_;
    char text[80];
    decisionReq& req = d.req;
    ExclGuard guard;
    exclResRuleOff = 0;
    NcpusSettingsScope ncpusSettings;
    // Host names the selects name that only the name service can answer
    // are asked off the loop for the sender; the request is then answered
    // as one to make again, as a join whose names are asked is.
    names_.sender = from;
    const bool again = beginAgain();
    int reply = ROQE_NO_ERR;
    std::vector<placeReplyEnt> ents;
    std::vector<hostNode*> hosts;
    const int flags = 0x8047 | ((req.options & PLACE_OPT_TYPE_CHECK) ? PR_DEFLT_TYPE : 0) |
                      (newParser ? PR_STRICT : 0);
    do {
        if (!walking_) {
            if (again) {
                char whole = 0;
                if (!validHosts(req.names, req.numNames, &whole, req.options | PLACE_OPT_VALID)) {
                    char addr[80];
                    nq_logmsg(LOG_INFO,
                              "%s: validHosts() failed for bad cluster/host name requested from "
                              "<%s>",
                              fname, addrText(from, addr, sizeof addr));
                    reply = ROQE_BAD_HOST;
                    break;
                }
            }
            parsed_ = std::make_unique<ParsedReq>();
            if (myHostPtr != nullptr)
                fillHostEvalInfo(&local_, myHostPtr, myHostPtr, 1);
            int rc =
                parseResReq(req.resReq != nullptr ? req.resReq : "", &parsed_->rv, &allInfo, flags);
            if (rc != 0) {
                reply = parseCodeToReply(rc, false);
                break;
            }
            if ((reply = eligibleBegin(fname, &parsed_->rv, &req, &local_, false, &names_,
                                       &walk_)) != ROQE_NO_ERR)
                break;
            walking_ = true;
        }
        if (!walk_.step(slice))
            return false;
        walking_ = false;
        resVal& rv = parsed_->rv;
        int count = 0;
        if ((reply = eligibleEnd(&walk_, &count)) != ROQE_NO_ERR)
            break;
        const int keepResdown = req.options & PLACE_OPT_KEEP_RESDOWN;
        count = filterCandidates(count, 0, keepResdown);
        setAllMaxInstances(count, &rv);
        if (reqHostPtr != nullptr)
            setHostInstances(reqHostPtr, &rv);
        if (count == 0 || (sumInstances(count) < req.numHosts && (req.options & PLACE_OPT_EXACT))) {
            reply = ROQE_NOT_ENOUGH_HOSTS;
            break;
        }
        int kept = orderCandidates(&rv, std::min(req.numHosts, count), req.numNames, req.names,
                                   count, 1, keepResdown, req.options);
        if (sumInstances(kept) < req.numHosts && (req.options & PLACE_OPT_EXACT)) {
            reply = ROQE_NOT_ENOUGH_HOSTS;
            break;
        }
        selectBestInstances(kept, req.numHosts, req.options & PLACE_OPT_PACK, keepResdown, &rv);
        for (int i = 0; i < kept; i++) {
            if (candList[i]->numInstances <= 0)
                continue;
            placeReplyEnt e = {};
            snprintf(e.hostName, sizeof e.hostName, "%s", candList[i]->hostName);
            e.count = candList[i]->numInstances;
            ents.push_back(e);
            hosts.push_back(candList[i]);
        }
    } while (false);
    if (names_.asked) {
        if (refusalMayLog(fname, from))
            nq_logmsg(LOG_INFO,
                      "%s: Request from <%s>: host names of its select are asked of the name "
                      "service; the request is to be made again",
                      fname, addrText(from, text, sizeof text));
        ents.clear();
        hosts.clear();
        reply = ROQE_BAD_HOST;
    }
    parsed_.reset();

    placeReply body = {};
    body.count = static_cast<int32_t>(ents.size());
    body.entries = ents.empty() ? nullptr : ents.data();
    int sent =
        replyMsg(fname, from, reqHdr, chan, reply, reply == ROQE_NO_ERR ? &body : nullptr,
                 reply == ROQE_NO_ERR ? xdrCoder_<&xdr_placeReply> : nullptr, PLACE_REPLY_BUF);
    if (reply != ROQE_NO_ERR || sent < 0)
        return true;
    jobXfer xfer = {};
    xfer.count = body.count;
    xfer.resReq = req.resReq;
    xfer.placeInfo = body.entries;
    loadAdj(&xfer, hosts.data(), static_cast<int>(hosts.size()), 1);
    return true;
}

}  // namespace

void placeReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "placeReq";
    if (logClass & (LC_TRACE | LC_COMM | LC_HANG))
        nq_logmsg(LOG_DEBUG1, "%s: Entering this routine...", fname);
    char text[80];
    auto job = std::make_unique<placeJob>(from, reqHdr, chan);
    DecodedReq& d = job->d;
    if (!xdr_decisionReq(xdrs, &d.req, reqHdr)) {
        // Anyone may send a body that does not decode: gated like every
        // line a sender causes.
        if (refusalMayLog(fname, from)) {
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "xdr_decisionReq",
                      addrText(from, text, sizeof text));
            nq_logmsg(LOG_ERR, "%s: Header: opCode=%d refCode=%d version=%d pktNum=%d length=%d ",
                      fname, reqHdr->opCode, reqHdr->refCode, reqHdr->version, 0, reqHdr->length);
        }
        replyMsg(fname, from, reqHdr, chan, ROQE_BAD_ARGS, nullptr, nullptr, PLACE_REPLY_BUF);
        return;
    }
    d.decoded = true;
    decisionReq& req = d.req;
    if (req.numHosts < 0)
        req.numHosts = 0;
    if (!masterMe && !askedOfThisHostAlone(req)) {
        wrongMaster(from, nullptr, reqHdr, chan);
        return;
    }
    char whole = 0;
    if (!validHosts(req.names, req.numNames, &whole, req.options | PLACE_OPT_VALID)) {
        nq_logmsg(LOG_INFO, "%s: validHosts() failed for bad cluster/host name requested from <%s>",
                  fname, addrText(from, text, sizeof text));
        replyMsg(fname, from, reqHdr, chan, ROQE_BAD_HOST, nullptr, nullptr, PLACE_REPLY_BUF);
        return;
    }
    runOrParkSelectJob(std::move(job), chan);
}

// ---- Parked select requests --------------------------------------------------

namespace {

struct parkedSelect {
    std::unique_ptr<selectJob> job;
    sockaddr_storage local;  // the address its datagram came to
};

std::deque<parkedSelect>& parkedSelects() {
    static std::deque<parkedSelect> all;
    return all;
}

// Bounds of what is parked: all together, and one address's part.  A
// request past them is judged whole, as it was before slicing.
constexpr size_t kParkedMax = 64;
constexpr size_t kParkedPerAddress = 16;

bool sameAddress(const struct sockaddr* a, const struct sockaddr* b) {
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const struct sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const struct sockaddr_in*>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return memcmp(&reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr,
                      &reinterpret_cast<const struct sockaddr_in6*>(b)->sin6_addr,
                      sizeof(struct in6_addr)) == 0;
    return true;
}

}  // namespace

bool selectJobRoom(const struct sockaddr* from) {
    if (theSlice.unbounded() || from == nullptr)
        return false;
    const auto& all = parkedSelects();
    if (all.size() >= kParkedMax)
        return false;
    size_t same = 0;
    for (const parkedSelect& p : all)
        if (sameAddress(p.job->sender(), from))
            same++;
    return same < kParkedPerAddress;
}

void parkSelectJob(std::unique_ptr<selectJob> job) {
    parkedSelects().push_back(parkedSelect{std::move(job), udpReqLocalAddr});
    loopSideWorkAdded();
}

void runOrParkSelectJob(std::unique_ptr<selectJob> job, int chan) {
    // Over a connection the request is judged whole: only a datagram's
    // answer can leave later.
    const bool sliced = chan < 0 && selectJobRoom(job->sender());
    if (!job->resume(sliced ? selectSlice::beginOnly() : selectSlice{0, 0}))
        parkSelectJob(std::move(job));
}

int selectJobsWaitMs() {
    return parkedSelects().empty() ? -1 : 0;
}

void serveSelectSliceWith(selectSliceRunner run) {
    auto& all = parkedSelects();
    if (all.empty())
        return;
    parkedSelect p = std::move(all.front());
    all.pop_front();
    if (!run(p.local, *p.job, theSlice))
        all.push_back(std::move(p));
}

int selectJobsParked() {
    return static_cast<int>(parkedSelects().size());
}

void resetSelectJobs_() {
    parkedSelects().clear();
    theSlice = selectSlice{0, SELECT_SLICE_US};
}

void resetPlacement_() {
    resetSelectJobs_();
    free(candList);
    candList = nullptr;
    candListSize = 0;
    placeRequester = nullptr;
    exclResRuleOff = 1;
}
