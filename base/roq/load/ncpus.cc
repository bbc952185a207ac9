// The host's processor count for scheduling, with the settings that
// choose how it is counted.
#include "base/roq/load/ncpus.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/restable.h"
#include "msg/xtree.h"
#include "util/logger.h"

namespace {

// The debug class of the processor-count messages.
const unsigned kDebugNcpus = 0x40;

}  // namespace

void computeHostProcCounts(const hostNode* host, int* procs, int* cores,
                           const struct statInfo* info) {
    static const char fname[] = "compute_ncpus";
    if (host == nullptr) {
        *procs = 0;
        *cores = 0;
        return;
    }
    const struct statInfo& s = info != nullptr ? *info : host->statInfo;
    int p = s.maxCpus;
    if (setNprocsEnabled && host->setNprocs > 0 && host->setNprocs != p) {
        if (logClass & kDebugNcpus)
            nq_logmsg(LOG_DEBUG, "%s: Changing number of physical procs from %d to %d for host %s.",
                      fname, p, host->setNprocs, host->hostName);
        p = host->setNprocs;
    }
    int c = s.cores_per_proc > 0 ? s.cores_per_proc : 1;
    if (setNprocsEnabled && host->setNcores > 0 && host->setNcores != c) {
        if (logClass & kDebugNcpus)
            nq_logmsg(LOG_DEBUG, "%s: Changing number of cores from %d to %d for host %s.", fname,
                      c, host->setNcores, host->hostName);
        c = host->setNcores;
    }
    *procs = p;
    *cores = c;
}

namespace {

// The per-host resources that choose the count, in the order they are
// tested: a later one a host has wins.
const struct {
    const char* name;
    int mode;
} kNcpusRes[] = {{"define_ncpus_procs", 1}, {"define_ncpus_cores", 2}, {"define_ncpus_threads", 3}};

NcpusSettingsScope::Settings readNcpusSettings() {
    NcpusSettingsScope::Settings s = {};
    s.define = getenv("ZEB_DEFINE_NCPUS");
    s.mode = 2;
    if (s.define != nullptr && strcasecmp(s.define, "procs") == 0)
        s.mode = 1;
    else if (s.define != nullptr && strcasecmp(s.define, "threads") == 0)
        s.mode = 3;
    for (size_t r = 0; r < 3; r++)
        s.resNo[r] = findShortInfoResNo(kNcpusRes[r].name);
    return s;
}

const NcpusSettingsScope::Settings* activeNcpusSettings = nullptr;

bool hasResourceNo(const hostNode* host, int bit) {
    if (bit < 0 || host->resBitMaps == nullptr || bit / 32 >= host->resBitWords)
        return false;
    return (host->resBitMaps[bit / 32] >> (bit % 32)) & 1u;
}

}  // namespace

NcpusSettingsScope::NcpusSettingsScope()
    : settings_(readNcpusSettings()), outer_(activeNcpusSettings) {
    activeNcpusSettings = &settings_;
}

NcpusSettingsScope::~NcpusSettingsScope() {
    activeNcpusSettings = outer_;
}

namespace {

// Processors times cores (times threads): the counts of a remote cluster's
// host come from its master, so a product beyond an int is held at the
// largest count rather than wrapped.
int heldProduct(int p, int c, int t) {
    const long long n = static_cast<long long>(p) * c * t;
    return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

}  // namespace

int compute_ncpus(const hostNode* host) {
    static const char fname[] = "compute_ncpus";
    if (host == nullptr)
        return 0;
    int p = 0, c = 0;
    // Placement counts every candidate: without the overrides the counts
    // are the host's own, read here without the call.
    if (setNprocsEnabled) {
        computeHostProcCounts(host, &p, &c, nullptr);
    } else {
        p = host->statInfo.maxCpus;
        c = host->statInfo.cores_per_proc > 0 ? host->statInfo.cores_per_proc : 1;
    }
    NcpusSettingsScope::Settings own;
    const NcpusSettingsScope::Settings* set = activeNcpusSettings;
    if (set == nullptr) {
        own = readNcpusSettings();
        set = &own;
    }
    const char* define = set->define;
    if (logClass & kDebugNcpus) {
        const char* dual = getenv("NQX_ENABLE_DUALCORE");
        if (dual == nullptr)
            nq_logmsg(LOG_DEBUG2, "%s: ZEB/NQX_ENABLE_DUALCORE is unset.", fname);
        else
            nq_logmsg(LOG_DEBUG2, "%s: ZEB/NQX_ENABLE_DUALCORE is set to '%s'", fname, dual);
        if (define == nullptr)
            nq_logmsg(LOG_DEBUG2, "%s: ZEB_DEFINE_NCPUS is unset.", fname);
        else
            nq_logmsg(LOG_DEBUG2, "%s: ZEB_DEFINE_NCPUS is set to '%s'", fname, define);
    }
    int mode = set->mode;
    for (size_t r = 0; r < 3; r++) {
        if (hasResourceNo(host, set->resNo[r])) {
            mode = kNcpusRes[r].mode;
            if (logClass & kDebugNcpus)
                nq_logmsg(LOG_DEBUG, "%s: %s is set for host %s.", fname, kNcpusRes[r].name,
                          host->hostName);
        }
    }
    if (mode == 1)
        return p;
    const bool overridden = setNprocsEnabled && (host->setNprocs > 0 || host->setNcores > 0);
    int sockets = 0, coresInTree = 0, units = 0;
    if (!overridden && host->topology != nullptr) {
        sockets = xtree_countType(host->topology, XTREE_SOCKET);
        coresInTree = xtree_countType(host->topology, XTREE_CORE);
        units = xtree_countType(host->topology, XTREE_PU);
    }
    if (mode == 2) {
        if (coresInTree > 0)
            return coresInTree;
        if (sockets > 0)
            return sockets;
        if (units > 0)
            return units;
        return heldProduct(p, c, 1);
    }
    if (units > 0)
        return units;
    if (coresInTree > 0)
        return coresInTree;
    if (sockets > 0)
        return sockets;
    const int t = host->statInfo.threads_per_core;
    return heldProduct(p, c, t > 0 ? t : 1);
}
