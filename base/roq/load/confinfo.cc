// The local host's static information: the processor counts from the
// detection, and what a client needs of the master's record: its number,
// the port it serves, the CPU factor and the validity mark.  Also the
// writers through which the core changes static facts of a host record.
#include "base/roq/load/confinfo.h"

#include <strings.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostarch.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/hosttopo.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/pcts.h"
#include "base/roq/load/perfdata.h"
#include "base/roq/load/topotree.h"
#include "msg/addr.h"
#include "msg/xtree.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/sizeunit.h"

void initConfInfo() {
    static const char fname[] = "initConfInfo()";
    hostNode* me = myHostPtr;
    if (me == nullptr)
        return;
    statInfo& si = me->statInfo;
    detect_pcts(&si.maxCpus, &si.cores_per_proc, &si.threads_per_core, &si.procCount2);
    if (logClass & LC_TRACE) {
        nq_logmsg(LOG_DEBUG, "%s: Host has <%d> physical processors.", fname, si.maxCpus);
        nq_logmsg(LOG_DEBUG, "%s: Host has <%d> cores per processor.", fname, si.cores_per_proc);
        nq_logmsg(LOG_DEBUG, "%s: Host has <%d> threads per core.", fname, si.threads_per_core);
    }
    si.hostNo = me->hostNo;
    // Already in network order, as the wire carries it.
    si.port = roqPort;
    si.cpuFactor = 1.0f;
    me->infoValid = 1;
}

void detectLocalProcCounts() {
    if (myHostPtr != nullptr) {
        statInfo& si = myHostPtr->statInfo;
        detect_pcts(&si.maxCpus, &si.cores_per_proc, &si.threads_per_core, &si.procCount2);
    }
}

void localMaximaToUnit() {
    const int unit = getSizeUnit_();
    if (unit <= 0 || myHostPtr == nullptr)
        return;
    statInfo& si = myHostPtr->statInfo;
    auto conv = [unit](int32_t mb) {
        uint64_t v = convertUnitValue_(mb > 0 ? static_cast<uint64_t>(mb) : 0, 2, unit);
        return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v);
    };
    si.maxMem = conv(si.maxMem);
    si.maxSwap = conv(si.maxSwap);
    const char* tmpUnit = nqParamValue(NQP_NQX_ENABLE_TMP_UNIT);
    if (tmpUnit != nullptr && strcasecmp(tmpUnit, "y") == 0)
        si.maxTmp = conv(si.maxTmp);
}

void storeLocalTypeNames(hostNode* me) {
    strncpy(me->statInfo.hostType, getLocalHostType(), sizeof me->statInfo.hostType - 1);
    if (const char* arch = getLocalHostArch())
        strncpy(me->statInfo.hostArch, arch, sizeof me->statInfo.hostArch - 1);
}

void storeHostTypeName(hostNode* host, const char* typeName) {
    snprintf(host->statInfo.hostType, sizeof host->statInfo.hostType, "%s", typeName);
}

namespace {
int lastNcpus = 0;           // the count of the last look
bool reportPending = false;  // the master has not had the last change
}  // namespace

void checkNcpus() {
    static const char fname[] = "checkNcpus";
    const bool trace = (logClass & LC_TRACE) != 0;
    if (trace)
        nq_logmsg(LOG_DEBUG2, "%s: entering ...", fname);
    hostNode* me = myHostPtr;
    int procs = 0;
    getHostPcts(&procs, nullptr, nullptr);
    if (const char* v = getenv("NQX_NCPUS")) {
        procs = atoi(v);
        nq_logmsg(LOG_DEBUG, "%s: Setting NQX_NCPUS=%d", fname, procs);
    }
    if (const char* v = getenv("NQX_NCORES_PER_PROC"))
        nq_logmsg(LOG_DEBUG, "%s: NQX_NCORES_PER_PROC=%s", fname, v);
    if (const char* v = getenv("NQX_NTHREADS_PER_CORE"))
        nq_logmsg(LOG_DEBUG, "%s: NQX_NTHREADS_PER_CORE=%s", fname, v);
    if (procs <= 0 || me == nullptr) {
        nq_logmsg(LOG_ERR, "%s: newNcpus %d: %m", fname, procs);
        return;
    }
    xtree* fresh = nullptr;
    buildHostTopology(&fresh);
    int libCores = 1, libThreads = 1, treeCores = 0, treeThreads = 0;
    getHwlocTotals(&libCores, &libThreads);
    getTreeTotals(&treeCores, &treeThreads);
    if (procs != lastNcpus || reportPending || libCores != treeCores || libThreads != treeThreads ||
        xtree_compare(fresh, me->topology) != 0) {
        int status = 0;
        initReadLoad(0, &status);
        statInfo& si = me->statInfo;
        si.maxCpus = procs;
        lastNcpus = procs;
        setTreeTotals(libCores, libThreads);
        detect_pcts(&si.maxCpus, &si.cores_per_proc, &si.threads_per_core, &si.procCount2);
        xtree* copy = fresh != nullptr ? xtree_dup(fresh) : nullptr;
        if (myHostTopology == me->topology)
            setMyHostTopology(nullptr);
        xtree_free(me->topology);
        me->topology = copy;
        setMyHostTopology(copy);
        setMemAttr(me->topology, static_cast<float>(si.maxMem));
        reportPending = true;
        clusterNode* c = myClusterPtr;
        hostNode* master = c != nullptr && c->masterKnown ? c->masterPtr : nullptr;
        struct sockaddr_storage addr = {};
        if (master != nullptr && master != me) {
            if (getHostNodeIPAddr(master, &addr) != 1) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "getHostNodeIPAddr");
            } else {
                setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&addr), roqPort);
                if (trace)
                    nq_logmsg(LOG_DEBUG, "%s: sndConfInfo()", fname);
                sndConfInfo(reinterpret_cast<struct sockaddr*>(&addr), 2, 0);
                reportPending = false;
            }
        }
    }
    xtree_free(fresh);
    if (trace)
        nq_logmsg(LOG_DEBUG2, "%s: leaving ...", fname);
}

void resetCheckNcpus_() {
    lastNcpus = 0;
    reportPending = false;
}
