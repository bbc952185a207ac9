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

#include <cstdio>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/restable.h"
#include "base/roq/core/hosttopo.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/hostarch.h"
#include "base/roq/load/pcts.h"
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
// NUMA nodes, processors, cores and threads of the local host, each missing
// count taken from the next known one (at least 1).  Until the topology
// tree exists the processor detection gives all but the NUMA nodes.
void localCounts(int counts[4]) {
    int procs = 0, coresPerProc = 0, threadsPerCore = 0, detected = 0;
    detect_pcts(&procs, &coresPerProc, &threadsPerCore, &detected);
    counts[0] = 0;
    counts[1] = procs;
    counts[2] = procs > 0 && coresPerProc > 0 ? procs * coresPerProc : 0;
    counts[3] = counts[2] > 0 && threadsPerCore > 0 ? counts[2] * threadsPerCore : 0;
    int next = 1;
    for (int i = 3; i >= 0; i--) {
        if (counts[i] <= 0)
            counts[i] = next;
        next = counts[i];
    }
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
    printf("Matched Architecture  : %s\n", tableName(allInfo.hostArchs, allInfo.nModels, model));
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
