// The host-information question and its shortcuts.  nq_gethostinfo turns
// the caller's names into official host names, cluster names and
// "host@cluster" forms, asks the master (or, for the local host alone, the
// local daemon) and builds the caller's records from the reply.
//
// The records own every text and array they hold: a later request, even
// one whose reply fails to decode, cannot pull the storage from under a
// result the caller still reads.
#include "msg/hostquery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/callroq.h"
#include "msg/clusquery.h"
#include "msg/initenv.h"
#include "msg/namecache.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "util/addrpattern.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

const char kUnknown[] = "unknown";

// One result of nq_gethostinfo with everything its records point to.
struct hostInfoResult {
    std::vector<nqHostInfo> hosts;
    std::deque<std::string> texts;  // stable addresses
    std::deque<std::vector<float>> thresholds;
    std::deque<std::vector<char*>> nameArrays;
    ~hostInfoResult() {
        for (nqHostInfo& h : hosts)
            xtree_free(h.topology);
    }
    const char* keep(const char* text) {
        texts.emplace_back(text != nullptr ? text : "");
        return texts.back().c_str();
    }
};

struct hostQueryState {
    shortInfo names;  // the reply's name tables
    hostInfoRec reply;
    std::unique_ptr<hostInfoResult> result;
    char hostType[NQ_NAME_LEN];
    char hostModel[NQ_NAME_LEN];
    float cpuFactor;
    hostQueryState() : names(), reply(), hostType(), hostModel(), cpuFactor(0) {
        reply.nameTables = &names;
    }
};

hostQueryState& hq() {
    static hostQueryState state;
    return state;
}

// The names of the set bits among the first nBits bits of words, over the
// first nBits names of the tables.
std::vector<char*> namesOfBits(hostInfoResult& r, const int32_t* words, int nBits,
                               const shortInfo& tables) {
    std::vector<char*> out;
    for (int bit = 0; bit < nBits; bit++) {
        uint32_t word = static_cast<uint32_t>(words[bit / 32]);
        if ((word >> (bit % 32)) & 1u) {
            const char* name = tables.resName != nullptr ? tables.resName[bit] : nullptr;
            if (name != nullptr)
                out.push_back(const_cast<char*>(r.keep(name)));
        }
    }
    return out;
}

// Stores a name array in the result; its count into *n.
char** keepNames(hostInfoResult& r, std::vector<char*> names, int32_t* n) {
    *n = static_cast<int32_t>(names.size());
    if (names.empty())
        return nullptr;
    r.nameArrays.push_back(std::move(names));
    return r.nameArrays.back().data();
}

// Fills one record; false when memory ran out.
bool fillHost(hostInfoResult& r, nqHostInfo& h, hostInfoEnt& e, int nIndx,
              const shortInfo& tables) {
    snprintf(h.hostName, sizeof h.hostName, "%s", e.hostName);
    if (sockaddr_ntop(reinterpret_cast<const struct sockaddr*>(&e.addr), h.address,
                      sizeof h.address, 0) == nullptr)
        h.address[0] = '\0';
    h.windows = e.windows != nullptr ? r.keep(e.windows) : nullptr;
    h.maxCpus = e.maxCpus;
    h.maxMem = e.maxMem;
    h.maxSwap = e.maxSwap;
    h.maxTmp = e.maxTmp;
    h.nDisks = e.nDisks;
    h.isServer = (e.flags & 0x8) ? 2 : static_cast<char>(e.flags & 0x1);
    h.rexPriority = e.rexPriority;
    h.attr = e.attr;
    h.procValue = e.procValue;
    h.coresExtra = e.coresExtra;
    h.pprocs = e.pprocs;
    h.cores = e.cores;
    h.threads = e.threads;
    h.numIndx = nIndx;
    if (nIndx > 0 && e.busyThreshold != nullptr) {
        r.thresholds.emplace_back(e.busyThreshold, e.busyThreshold + nIndx);
        h.busyThreshold = r.thresholds.back().data();
    }
    // Indices the name tables do not hold (the daemon's "unknown" markers
    // among them) name nothing.
    bool typeKnown = e.hostType >= 0 && e.hostType < tables.nTypes && e.hostType < NQ_MAX_TYPES &&
                     tables.hostTypes[e.hostType] != nullptr;
    h.hostType = typeKnown ? r.keep(tables.hostTypes[e.hostType]) : kUnknown;
    bool modelKnown = e.hostModel >= 0 && e.hostModel < tables.nModels &&
                      e.hostModel < NQ_MAX_MODELS && tables.hostModels[e.hostModel] != nullptr;
    h.hostModel = modelKnown ? r.keep(tables.hostModels[e.hostModel]) : kUnknown;
    h.cpuFactor = modelKnown ? tables.cpuFactors[e.hostModel] : 1.0f;

    int nResNames = tables.nRes > 0 ? tables.nRes : 0;
    if (e.nRes > 0) {
        // Never past the bitmap nor past the tables.
        int64_t bitsInMap = static_cast<int64_t>(e.nRes) * 32;
        int nBits = bitsInMap < nResNames ? static_cast<int>(bitsInMap) : nResNames;
        if (e.resBitMaps != nullptr)
            h.resources = keepNames(r, namesOfBits(r, e.resBitMaps, nBits, tables), &h.nRes);
        if (e.DResBitMaps != nullptr)
            h.DResources = keepNames(r, namesOfBits(r, e.DResBitMaps, nBits, tables), &h.nDRes);
    } else {
        int32_t word = e.resClass;
        int nBits = nResNames < 32 ? nResNames : 32;
        h.resources = keepNames(r, namesOfBits(r, &word, nBits, tables), &h.nRes);
    }
    if (e.topology != nullptr) {
        h.topology = xtree_dup(e.topology);
        if (h.topology == nullptr)
            return false;
        xtree_clear(e.topology);
    }
    h.joinTime = e.joinTime;
    return true;
}

void freeStrings(std::vector<char*>& v) {
    for (char* s : v)
        free(s);
    v.clear();
}

// Asks for the host information and builds the result.
nqHostInfo* askHostInfo(decisionReq* req, const char* host, int callOptions, int* count) {
    hostQueryState& s = hq();
    auto sizeFn = [](void* r) { return decisionReqXdrSize_(static_cast<decisionReq*>(r)); };
    int rc = callRoq_(ROQ_GET_HOSTINFO, req, xdrCoder_<&xdr_decisionReq>, sizeFn, &s.reply,
                      xdrCoder_<&xdr_hostInfoRec>, host, callOptions, nullptr);
    if (rc != 0)
        return nullptr;
    if (count != nullptr)
        *count = s.reply.numHosts;
    return hostInfoToApi_(&s.reply);
}

// The first host record for one named host (the local host for null), the
// number of records into *count.  A reply without a record gives nqerrno 16.
nqHostInfo* oneHost(const char* host, int* count) {
    if (host == nullptr) {
        host = nq_getmyhostname2();
        if (host == nullptr)
            return nullptr;
    }
    char* names[1] = {const_cast<char*>(host)};
    int n = 0;
    nqHostInfo* h = nq_gethostinfo("-", &n, names, 1, 0);
    if (h == nullptr)
        return nullptr;
    if (n < 1) {
        nqerrno = NQE_BAD_HOST;
        return nullptr;
    }
    if (count != nullptr)
        *count = n;
    return h;
}

}  // namespace

nqHostInfo* hostInfoToApi_(hostInfoRec* reply) {
    static const char fname[] = "hostInfoToApi_";
    hostQueryState& s = hq();
    if (reply == nullptr || reply->numHosts < 0 ||
        (reply->numHosts > 0 && reply->hostMatrix == nullptr)) {
        nqerrno = NQE_BAD_ARGS;
        return nullptr;
    }
    static const shortInfo noTables = {};
    const shortInfo& tables = reply->nameTables != nullptr ? *reply->nameTables : noTables;
    try {
        auto r = std::make_unique<hostInfoResult>();
        r->hosts.reserve(reply->numHosts > 0 ? static_cast<size_t>(reply->numHosts) : 1);
        for (int i = 0; i < reply->numHosts; i++) {
            r->hosts.push_back(nqHostInfo());
            if (!fillHost(*r, r->hosts.back(), reply->hostMatrix[i], reply->nIndx, tables))
                throw std::bad_alloc();
        }
        s.result = std::move(r);
        return s.result->hosts.data();
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
}

nqHostInfo* nq_gethostinfo(const char* resReq, int* count, char** hostNames, int numHosts,
                           int options) {
    static const char fname[] = "nq_gethostinfo";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG1, "%s: Entering this routine...", fname);
    const char* me = nq_getmyhostname2();
    if (me == nullptr)
        return nullptr;

    std::vector<char*> kept;  // the names the request carries after the local host's
    char** expanded = nullptr;
    int nExpanded = 0;
    auto cleanup = [&]() {
        freeStrings(kept);
        for (int i = 0; i < nExpanded; i++)
            free(expanded[i]);
        free(expanded);
        expanded = nullptr;
        nExpanded = 0;
    };
    int selection = DECISION_ALL_ELIGIBLE;
    if (numHosts > 0) {
        if (hostNames == nullptr) {
            nqerrno = NQE_BAD_ARGS;
            return nullptr;
        }
        int failed = 0;
        int detail = 0;
        nExpanded = expandHostlist(hostNames, numHosts, &expanded, &failed, &detail);
        if (nExpanded < 0) {
            nExpanded = 0;
            if (nqerrno >= NQE_COND_INT_AFTER_BRACKET && nqerrno <= NQE_TOO_MANY_ASKED_HOSTS &&
                failed >= 0 && failed < numHosts)
                nq_printerr(hostNames[failed]);
            return nullptr;
        }
        bool stopped = false;
        try {
            for (int i = 0; i < nExpanded && !stopped; i++) {
                const char* name = expanded[i];
                char official[256];
                if (name == nullptr) {
                    nqerrno = NQE_BAD_ARGS;
                    stopped = true;
                    break;
                }
                int isCluster = isClusterName_(name);
                if (isCluster < 0) {
                    stopped = true;
                    break;
                }
                std::string copy;
                const char* at = strchr(name, '@');
                if (isCluster == 1) {
                    copy = name;
                } else if (at != nullptr) {
                    std::string hostPart(name, static_cast<size_t>(at - name));
                    if (ns_getHostNameByName_(hostPart.c_str(), official, sizeof official) ==
                            nullptr ||
                        isClusterName_(at + 1) != 1) {
                        nqerrno = NQE_BAD_CLUSTER;
                        stopped = true;
                        break;
                    }
                    copy = std::string(official) + "@" + (at + 1);
                } else if (ns_getHostNameByName_(name, official, sizeof official) != nullptr) {
                    copy = official;
                } else if (options & NQ_HINFO_SKIP_UNKNOWN) {
                    fprintf(stderr, "%s: %s.\n", name, "unknown host name");
                    continue;
                } else {
                    nqerrno = NQE_BAD_HOSTNAME;
                    stopped = true;
                    break;
                }
                char* dup = strdup(copy.c_str());
                if (dup == nullptr) {
                    nqerrno = NQE_NO_MEM;
                    stopped = true;
                    break;
                }
                kept.push_back(dup);
            }
        } catch (const std::bad_alloc&) {
            nqerrno = NQE_NO_MEM;
            stopped = true;
        }
        if (stopped) {
            cleanup();
            return nullptr;
        }
        if (kept.empty()) {
            // Every name was unknown and skipped.
            cleanup();
            nqerrno = NQE_BAD_HOSTNAME;
            return nullptr;
        }
        selection = DECISION_FROM_NAMES;
    }

    std::vector<char*> reqNames;
    char* myCopy = strdup(me);
    char* reqText = strdup(resReq != nullptr ? resReq : " ");
    if (myCopy == nullptr || reqText == nullptr) {
        free(myCopy);
        free(reqText);
        cleanup();
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    decisionReq req;
    memset(&req, 0, sizeof req);
    req.selection = selection;
    req.options = options;
    snprintf(req.hostType, sizeof req.hostType, "%s", " ");
    req.numHosts = 0;
    req.resReq = reqText;
    try {
        reqNames.push_back(myCopy);
        reqNames.insert(reqNames.end(), kept.begin(), kept.end());
    } catch (const std::bad_alloc&) {
        free(myCopy);
        free(reqText);
        cleanup();
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    req.numNames = static_cast<int32_t>(reqNames.size());
    req.names = reqNames.data();

    const char* host = nullptr;
    int callOptions = ROQ_OPT_TCP;
    if (options & NQ_HINFO_LOCAL_DAEMON) {
        // Only a question about the local host alone may go to its daemon.
        if (kept.size() != 1 || !hostNameMatch_(kept[0], me)) {
            free(myCopy);
            free(reqText);
            cleanup();
            nqerrno = NQE_BAD_ARGS;
            return nullptr;
        }
        req.options &= ~NQ_HINFO_LOCAL_DAEMON;
        host = me;
        callOptions = ROQ_OPT_LOCAL;
    }
    nqHostInfo* result = askHostInfo(&req, host, callOptions, count);
    free(myCopy);
    free(reqText);
    cleanup();
    return result;
}

const char* nq_gethosttype(const char* host) {
    hostQueryState& s = hq();
    nqHostInfo* h = oneHost(host, nullptr);
    if (h == nullptr)
        return nullptr;
    snprintf(s.hostType, sizeof s.hostType, "%s", h->hostType);
    return s.hostType;
}

const char* nq_hostmodelname(const char* host) {
    hostQueryState& s = hq();
    nqHostInfo* h = oneHost(host, nullptr);
    if (h == nullptr)
        return nullptr;
    snprintf(s.hostModel, sizeof s.hostModel, "%s", h->hostModel);
    return s.hostModel;
}

float* nq_hostcpufactor(const char* host) {
    hostQueryState& s = hq();
    nqHostInfo* h = oneHost(host, nullptr);
    if (h == nullptr)
        return nullptr;
    s.cpuFactor = h->cpuFactor;
    return &s.cpuFactor;
}

int nq_hostcpufactor2(const char* host, float* out) {
    if (out == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    *out = 0;
    int count = 0;
    nqHostInfo* h = oneHost(host, &count);
    if (h == nullptr)
        return -1;
    if (count > 1)
        return -2;
    *out = h->cpuFactor;
    return 0;
}

float* nq_modelcpufactor(const char* model) {
    hostQueryState& s = hq();
    if (model == nullptr)
        return nq_hostcpufactor(nullptr);
    if (initenv_(nullptr, nullptr) != 0)
        return nullptr;
    char name[NQ_NAME_LEN];
    snprintf(name, sizeof name, "%s", model);
    xdrSizedString req{name, NQ_NAME_LEN};
    if (callRoqSimple_(ROQ_GET_CPUF, &req, xdrCoder_<&xdr_sizedString_>, &s.cpuFactor,
                       xdrCoder_<&xdr_floatValue_>, nullptr, 0, nullptr) != 0)
        return nullptr;
    return &s.cpuFactor;
}

void resetHostQueryForTest_() {
    hostQueryState& s = hq();
    XDR xdrs;
    xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    xdr_hostInfoRec(&xdrs, &s.reply, nullptr);
    xdr_destroy(&xdrs);
    s.result.reset();
    s.reply.numHosts = 0;
    s.cpuFactor = 0;
    s.hostType[0] = s.hostModel[0] = '\0';
}
