// Host reports.
//
// The host-information print of -t and -T shows the facts the daemon has at
// the end of its check, with the processor counts detected afresh.
//
// The line names unavail, lockedU, lockedW, busy, resdown, sorvdown and
// lockedM; a host is OK when none of unavail, lockedU, lockedW, busy,
// resdown, lockedM and the removal mark is set, so a host whose batch slave
// daemon alone is down still reads OK.
#include "base/roq/core/hostreport.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostarch.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/restable.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/hosttopo.h"
#include "base/roq/load/pcts.h"
#include "base/roq/load/topotree.h"
#include "msg/xtree.h"
#include "util/logger.h"
#include "util/params.h"

void logHostStatus(int level, const char* caller, const hostNode* host) {
    if (host == nullptr || host->status == nullptr)
        return;
    const uint32_t word = host->status[0];
    const uint32_t okMask = HOST_STAT_UNAVAIL | HOST_STAT_LOCKED | HOST_STAT_LOCKED_WIND |
                            HOST_STAT_BUSY | HOST_STAT_RESDOWN | HOST_STAT_LOCKED_MASTER |
                            HOST_STAT_REMOVING;
    const char* name = host->hostName ? host->hostName : "";
    if ((word & okMask) == 0) {
        nq_logmsg(level, "%s: roq status for host <%s>: OK", caller, name);
        return;
    }
    static const struct {
        uint32_t bit;
        const char* text;
    } kNames[] = {
        {HOST_STAT_UNAVAIL, "unavail"},       {HOST_STAT_LOCKED, "lockedU"},
        {HOST_STAT_LOCKED_WIND, "lockedW"},   {HOST_STAT_BUSY, "busy"},
        {HOST_STAT_RESDOWN, "resdown"},       {HOST_STAT_SORVDOWN, "sorvdown"},
        {HOST_STAT_LOCKED_MASTER, "lockedM"},
    };
    std::string bits;
    for (const auto& n : kNames)
        if (word & n.bit)
            bits += std::string(" ") + n.text;
    nq_logmsg(level, "%s: roq status for host <%s>:%s", caller, name, bits.c_str());
}

namespace {
int clampCount(int64_t v) {
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// NUMA nodes, processors, cores and threads of the local host: those of its
// topology tree, each missing count taken from the next known one (at least
// 1).  Without a tree the processor detection gives all but the NUMA nodes;
// its overrides may be as large as an int, so the totals are 64-bit
// products kept within an int.
void localCounts(int counts[4]) {
    counts[0] = counts[1] = counts[2] = counts[3] = 0;
    int procs = 0, cores = 0, threads = 0;
    if (getLocalHostPcts(myHostTopology, &procs, &cores, &threads) == 0) {
        counts[0] = xtree_countType(myHostTopology, XTREE_NUMA);
        counts[1] = procs;
        counts[2] = cores;
        counts[3] = threads;
    } else {
        int coresPerProc = 0, threadsPerCore = 0, detected = 0;
        detect_pcts(&procs, &coresPerProc, &threadsPerCore, &detected);
        const int64_t total =
            procs > 0 && coresPerProc > 0 ? static_cast<int64_t>(procs) * coresPerProc : 0;
        counts[1] = procs;
        counts[2] = clampCount(total);
        counts[3] = total > 0 && threadsPerCore > 0 ? clampCount(total * threadsPerCore) : 0;
    }
    int next = 1;
    for (int i = 3; i >= 0; i--) {
        if (counts[i] <= 0)
            counts[i] = next;
        next = counts[i];
    }
}

// The architecture text of the model that the local architecture matched:
// a model may list several, all under one name, and lookups by name find
// the first.  The entry of that name with the local text itself, else the
// one the best-match search picks, else the model's first text.
const char* matchedArch(int model) {
    if (model < 0 || model >= allInfo.nModels || model >= NQ_MAX_MODELS)
        return "";
    const char* local = getLocalHostArch();
    const char* name = allInfo.hostModels[model];
    const int n = allInfo.nModels < NQ_MAX_MODELS ? allInfo.nModels : NQ_MAX_MODELS;
    if (local != nullptr && *local != '\0') {
        for (int i = 0; i < n; i++)
            if (strcmp(allInfo.hostModels[i], name) == 0 &&
                strcmp(allInfo.hostArchs[i], local) == 0)
                return allInfo.hostArchs[i];
        const int best = archBestMatch(local);
        if (best >= 0 && best < n && strcmp(allInfo.hostModels[best], name) == 0)
            return allInfo.hostArchs[best];
    }
    return allInfo.hostArchs[model];
}

template <size_t N>
const char* tableName(const char (*table)[N], int count, int index) {
    return index >= 0 && index < count && index < NQ_MAX_MODELS ? table[index] : "";
}

void explainDefault() {
    static const char* const kZeb[] = {
        "When automatic detection of host type or model fails, the type or\n",
        "model is set to DEFAULT. ZEB will still work on the host. A DEFAULT\n",
        "model may be inefficient because of incorrect CPU factor. \n",
        "User can use roq -t to detect the real model or type for a host. \n",
        "Change a DEFAULT host model by adding a new model in HostModel in\n",
        "zeb.shared.  Change a DEFAULT host type by adding a new type in \n",
        "HostType in zeb.shared.\n\n",
    };
    static const char* const kNqx[] = {
        "When automatic detection of host type or model fails, the type or\n",
        "model is set to DEFAULT. NQX will still work on the host. A DEFAULT\n",
        "model may be inefficient because of incorrect CPU factor. A DEFAULT\n",
        "type may cause binary incompatibility - a job from a DEFAULT host \n",
        "type can be dispatched or migrated to another DEFAULT host type.\n\n",
        "User can use roq -t to detect the real model or type for a host. \n",
        "Change a DEFAULT host model by adding a new model in HostModel in\n",
        "nqx.shared.  Change a DEFAULT host type by adding a new type in \n",
        "HostType in nqx.shared.\n\n",
        "See the section Automatic Host Detection in the administrator guide\n",
        "for how types and models are detected and matched.\n",
    };
    if (zebEnabled) {
        for (const char* line : kZeb)
            fputs(line, stdout);
    } else {
        for (const char* line : kNqx)
            fputs(line, stdout);
    }
}
}  // namespace

void printHostInfo(int withTopology) {
    int counts[4];
    localCounts(counts);
    printf("Host Type             : %s\n", getLocalHostType());
    printf("Host Architecture     : %s \n", getLocalHostArch());
    printf("Total NUMA Nodes      : %d \n", counts[0]);
    printf("Total Processors      : %d \n", counts[1]);
    printf("Total Cores           : %d \n", counts[2]);
    printf("Total Threads         : %d \n", counts[3]);
    const hostNode* me = myHostPtr;
    if (!masterCandidate || me == nullptr) {
        if (withTopology) {
            printf("Hardware Topology     :\n");
            printHostTopology();
        }
        printf("Current host is a slave-only ROQ host\n");
        fflush(stdout);
        return;
    }
    const int type = me->hostType;
    const int model = me->hostModel;
    printf("Matched Type          : %s\n", tableName(allInfo.hostTypes, allInfo.nTypes, type));
    printf("Matched Architecture  : %s\n", matchedArch(model));
    printf("Matched Model         : %s\n", tableName(allInfo.hostModels, allInfo.nModels, model));
    printf("CPU Factor            : %.1f\n",
           model >= 0 && model < allInfo.nModels && model < NQ_MAX_MODELS
               ? static_cast<double>(allInfo.cpuFactor[model])
               : 1.0);
    if (withTopology) {
        printf("Hardware Topology     :\n");
        printHostTopology();
    }
    if (type == 1 || model == 1)
        explainDefault();
    fflush(stdout);
}
