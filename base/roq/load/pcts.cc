// Processor counts of the local host.
//
// The logical processors walked are those of the daemon's affinity set, not
// 0 to count - 1: a daemon confined to part of a host can only be pinned
// inside its set, and the counts it reports are those it can use.  Pinning
// uses dynamic processor sets, so any number of processors is served.
#include "base/roq/load/pcts.h"

#include <hwloc.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "base/roq/load/topotree.h"
#include "msg/xtree.h"
#include "platform/cpuinfo.h"
#include "util/logger.h"

namespace {

const unsigned kLcPcts = 0x40;      // the processor-count debug class
const int kMaxLogicalProc = 255;    // beyond it the APIC ids may not fit
const size_t kMaxIds = 2048;        // distinct ids kept per set
const unsigned kMaxSubLeaves = 64;  // bound on the leaf-11 level walk

struct PctsState {
    bool cpuidDone = false;
    int cpuidProcs = 0, cpuidCores = 0, cpuidThreads = 0;
    int hwlocCores = 1, hwlocThreads = 1;
    bool treeDone = false;
    int treeCores = 0, treeThreads = 0;
    int vmware = -1;
    char brand[49] = {};
};
PctsState st;

bool pctDebug() {
    return getenv("ZEB_PCT_DEBUG") != nullptr;
}

// The instruction's trace lines go to standard output, and only on request.
void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) {
    if (!pctDebug())
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// Bits needed to write v (0 for 0).
int bitLength(unsigned v) {
    int n = 0;
    while (v != 0) {
        n++;
        v >>= 1;
    }
    return n;
}

int envInt(const char* name, bool* set) {
    const char* v = getenv(name);
    *set = v != nullptr;
    return v != nullptr ? atoi(v) : 0;
}

void vendorOf(const pfCpuRegs& r, char vendor[13]) {
    memcpy(vendor, &r.ebx, 4);
    memcpy(vendor + 4, &r.edx, 4);
    memcpy(vendor + 8, &r.ecx, 4);
    vendor[12] = '\0';
}

unsigned levelType(const pfCpuRegs& r) {
    return (r.ecx >> 8) & 0xff;
}

// Objects of one kind in a loaded topology; -1 when the kind sits at
// several depths.
int countByType(hwloc_topology_t topo, hwloc_obj_type_t type) {
    int depth = hwloc_get_type_depth(topo, type);
    if (depth == HWLOC_TYPE_DEPTH_UNKNOWN)
        return 0;
    if (depth < 0)
        return -1;
    return static_cast<int>(hwloc_get_nbobjs_by_depth(topo, static_cast<unsigned>(depth)));
}

void override(const char* name, int* count) {
    const char* v = getenv(name);
    if (v == nullptr)
        return;
    // A number past an int is taken as the largest one, not wrapped.
    const long long n = strtoll(v, nullptr, 10);
    *count = n > INT_MAX ? INT_MAX : (n < INT_MIN ? INT_MIN : static_cast<int>(n));
    nq_logmsg(LOG_DEBUG, "%s: Setting %s=%d", "detect_pcts()", name, *count);
}

void atLeastOne(int* count, const char* what) {
    if (*count >= 1)
        return;
    nq_logmsg(LOG_WARNING, "%s: Invalid num of %s %d. Default to 1", "detect_pcts()", what, *count);
    *count = 1;
}

void cpuidOnce() {
    if (st.cpuidDone)
        return;
    pcts_cpuid(&st.cpuidProcs, &st.cpuidCores, &st.cpuidThreads);
    st.cpuidDone = true;
}

}  // namespace

void resetPcts_() {
    st = PctsState();
}

int getPctsFromHwloc(int* procs, int* cores, int* threads) {
    int p0, c0, t0;
    int* p = procs != nullptr ? procs : &p0;
    int* c = cores != nullptr ? cores : &c0;
    int* t = threads != nullptr ? threads : &t0;
    *p = *c = *t = 1;
    st.hwlocCores = st.hwlocThreads = 1;

    hwloc_topology_t topo;
    if (!loadHwlocTopology(&topo))
        return -1;
    int pus = countByType(topo, HWLOC_OBJ_PU);
    int sockets = countByType(topo, HWLOC_OBJ_PACKAGE);
    int coreCount = countByType(topo, HWLOC_OBJ_CORE);
    hwloc_topology_destroy(topo);
    if (pus < 0 || sockets < 0 || coreCount < 0)
        return -1;
    if (logClass2[LC2_TOPOLOGY])
        nq_logmsg(LOG_DEBUG2, "%s: <raw data>, total procs %d, total cores %d, total threads %d",
                  "getPctsFromHwloc", sockets, coreCount, pus);

    int totalCores, totalThreads;
    if (totalsFromCounts(sockets, coreCount, pus, &sockets, &totalCores, &totalThreads) != 0)
        return -1;
    st.hwlocCores = totalCores;
    st.hwlocThreads = totalThreads;
    *p = sockets;
    *c = totalCores / sockets;
    *t = totalThreads / totalCores;
    return 0;
}

void getHwlocTotals(int* totalCores, int* totalThreads) {
    *totalCores = st.hwlocCores;
    *totalThreads = st.hwlocThreads;
}

void getHostPcts(int* procs, int* cores, int* threads) {
    int p, c, t;
    if (getPctsFromHwloc(&p, &c, &t) != 0) {
        cpuidOnce();
        p = st.cpuidProcs;
        c = st.cpuidCores;
        t = st.cpuidThreads;
    }
    if (procs != nullptr)
        *procs = p;
    if (cores != nullptr)
        *cores = c;
    if (threads != nullptr)
        *threads = t;
}

void detect_pcts(int* procs, int* cores, int* threads, int* procCount2) {
    static const char fn[] = "detect_pcts()";
    int p = 1, c = 1, t = 1;
    if (getPctsFromHwloc(&p, &c, &t) != 0) {
        cpuidOnce();
        p = st.cpuidProcs;
        c = st.cpuidCores;
        t = st.cpuidThreads;
    }
    if (procCount2 != nullptr)
        *procCount2 = c;
    override("NQX_NCPUS", &p);
    override("NQX_NCORES_PER_PROC", &c);
    override("NQX_NTHREADS_PER_CORE", &t);
    if (logClass & kLcPcts)
        nq_logmsg(LOG_DEBUG, "%s: procs %d, cores %d, threads %d", fn, p, c, t);
    atLeastOne(&p, "processors");
    atLeastOne(&c, "cores");
    atLeastOne(&t, "threads");
    *procs = p;
    *cores = c;
    *threads = t;
}

int hasCpuidLeaf11() {
    pfCpuRegs r;
    if (pfCpuid(0, 0, &r) != 0)
        return 0;
    char vendor[13];
    vendorOf(r, vendor);
    if (strcmp(vendor, "GenuineIntel") != 0 || r.eax <= 10)
        return 0;
    if (pfCpuid(11, 0, &r) != 0 || r.ebx == 0 || levelType(r) != 1)
        return 0;
    return 1;
}

const char* getCpuBrandString() {
    st.brand[0] = '\0';
    pfCpuRegs r;
    if (pfCpuid(0x80000000u, 0, &r) != 0 || r.eax <= 0x80000003u)
        return st.brand;
    char raw[49] = {};
    for (unsigned i = 0; i < 3; i++) {
        pfCpuid(0x80000002u + i, 0, &r);
        memcpy(raw + i * 16, &r.eax, 4);
        memcpy(raw + i * 16 + 4, &r.ebx, 4);
        memcpy(raw + i * 16 + 8, &r.ecx, 4);
        memcpy(raw + i * 16 + 12, &r.edx, 4);
    }
    const char* s = raw;
    while (*s == ' ')
        s++;
    snprintf(st.brand, sizeof st.brand, "%s", s);
    return st.brand;
}

int CoreNumPerCpu() {
    static const char fn[] = "CoreNumPerCpu()";
    pfCpuRegs r;
    pfCpuid(0, 0, &r);
    unsigned maxLeaf = r.eax;
    char vendor[13];
    vendorOf(r, vendor);
    trace("Max cpuid level: %u\n", maxLeaf);
    trace("vendor: %s\n", vendor);
    if (logClass & kLcPcts)
        nq_logmsg(LOG_DEBUG, "%s: Max cpuid level: %u", fn, maxLeaf);
    pfCpuid(0x80000000u, 0, &r);
    unsigned maxExt = r.eax;
    trace("Max cpuidex level: (0x%x)\n", maxExt);
    pfCpuid(1, 0, &r);
    trace("HT flag: %u\n", (r.edx >> 28) & 1);

    int result = 1;
    if (strcmp(vendor, "AuthenticAMD") == 0) {
        if (maxExt >= 0x80000008u) {
            pfCpuid(0x80000008u, 0, &r);
            result = static_cast<int>(r.ecx & 0xff) + 1;
        }
    } else if (strcmp(vendor, "GenuineIntel") == 0) {
        if (hasCpuidLeaf11()) {
            pfCpuid(11, 0, &r);
            int perCore = static_cast<int>(r.ebx & 0xffff);
            int perPackage = perCore;
            for (unsigned sub = 1; sub < kMaxSubLeaves; sub++) {
                pfCpuid(11, sub, &r);
                if (levelType(r) == 2) {
                    perPackage = static_cast<int>(r.ebx & 0xffff);
                    break;
                }
                if (levelType(r) == 0)
                    break;
            }
            result = perCore > 0 ? perPackage / perCore : 1;
        } else if (maxLeaf >= 4) {
            pfCpuid(4, 0, &r);
            result = static_cast<int>(r.eax >> 26) + 1;
        }
        const char* brand = getCpuBrandString();
        trace("Brand String: '%s'\n", brand);
        if (strstr(brand, "Pentium(R) D") != nullptr) {
            trace("Doing 'Pentium(R) D' hack.\n");
            result = 2;
        }
    }
    // A core level that reports fewer logical processors than the thread
    // level would give 0, and callers divide by this.
    if (result < 1)
        result = 1;
    if (logClass & kLcPcts)
        nq_logmsg(LOG_DEBUG, "%s: CoreNumPerPhyCpu=%d", fn, result);
    trace("CoreNumPerPhyCpu from cpuid: %d\n", result);
    return result;
}

int getApicIdMasks(unsigned* packageMask, unsigned* coreMask, unsigned* threadMask,
                   int* packageShift, int* coreShift) {
    bool lppSet, ncSet, ntSet;
    int lpp = envInt("ZEB_PCT_LPP", &lppSet);
    int nc = envInt("ZEB_PCT_NC", &ncSet);
    int nt = envInt("ZEB_PCT_NT", &ntSet);
    if (lppSet || ncSet || !hasCpuidLeaf11()) {
        int L;
        if (lppSet) {
            L = lpp < 1 ? 1 : lpp;
        } else {
            pfCpuRegs r;
            pfCpuid(1, 0, &r);
            L = 1;
            if (r.edx & (1u << 28)) {
                L = static_cast<int>((r.ebx >> 16) & 0xff);
                if (L == 0)
                    L = 1;
                trace("cpuid says lp_per_pp: %d\n", L);
                if (logClass & kLcPcts)
                    nq_logmsg(LOG_DEBUG, "getlpp(): cpuid says lp_per_pp: %d\n", L);
            }
        }
        int C;
        if (ncSet)
            C = nc < 1 ? 1 : nc;
        else
            C = L >= 2 ? CoreNumPerCpu() : 1;
        if (C < 1)
            C = 1;
        int most = std::max(L, C);
        int T = most / C;
        if (most % C != 0 && (logClass & LC_TRACE))
            nq_logmsg(LOG_DEBUG, "cores per proc doesn't evenly divide logical procs.");
        if (ntSet)
            T = nt;
        int cs = T <= 1 ? 0 : bitLength(static_cast<unsigned>(T - 1));
        int coreBits = C <= 1 ? 0 : bitLength(static_cast<unsigned>(C - 1));
        *coreShift = cs;
        *threadMask = cs >= 32 ? ~0u : (1u << cs) - 1u;
        *packageShift = cs + coreBits;
        unsigned coreField = coreBits >= 32 ? ~0u : (1u << coreBits) - 1u;
        *coreMask = cs >= 32 ? 0u : coreField << cs;
        *packageMask = ~(*coreMask | *threadMask);
        return 0;
    }
    pfCpuRegs r;
    pfCpuid(11, 0, &r);
    int cs = static_cast<int>(r.eax & 0x1f);
    int ps = cs;
    for (unsigned sub = 1; sub < kMaxSubLeaves; sub++) {
        pfCpuid(11, sub, &r);
        if (levelType(r) == 2) {
            ps = static_cast<int>(r.eax & 0x1f);
            break;
        }
        if (levelType(r) == 0)
            break;
    }
    *coreShift = cs;
    *packageShift = ps;
    *threadMask = (1u << cs) - 1u;
    *packageMask = ~0u << ps;
    *coreMask = ~*packageMask & ~*threadMask;
    return 0;
}

int getapicid(int processor) {
    std::vector<int> saved;
    if (pfAffinityCpus(&saved) != 0) {
        nq_logmsg(LOG_DEBUG, "getapicid: system setaffinity failed with errno <%d>. \n", errno);
        return -1;
    }
    trace("getapicid: arg for SetThreadAffinityMask is %d \n", processor);
    if (pfSetThreadCpus(std::vector<int>{processor}) != 0) {
        nq_logmsg(LOG_DEBUG, "getapicid: system setaffinity failed with errno <%d>. \n", errno);
        return -1;
    }
    int apic;
    pfCpuRegs r;
    if (hasCpuidLeaf11()) {
        trace("getapicid(): using leaf 11 to get apicid\n");
        if (logClass & kLcPcts)
            nq_logmsg(LOG_DEBUG, "getapicid(): using leaf 11 to get apicid");
        pfCpuid(11, 0, &r);
        apic = static_cast<int>(r.edx & 0x7fffffff);
    } else {
        trace("getapicid(): using leaf 1 to get apicid\n");
        if (logClass & kLcPcts)
            nq_logmsg(LOG_DEBUG, "getapicid(): using leaf 1 to get apicid");
        pfCpuid(1, 0, &r);
        apic = static_cast<int>(r.ebx >> 24);
    }
    pfSetThreadCpus(saved);
    return apic;
}

int isVmwareGuest() {
    if (st.vmware >= 0)
        return st.vmware;
    pfCpuRegs r;
    pfCpuid(0x40000000u, 0, &r);
    trace("reg dumps:\n");
    trace("\teax:0x%x\n", r.eax);
    trace("\tebx:0x%x\n", r.ebx);
    trace("\tecx:0x%x\n", r.ecx);
    trace("\tedx:0x%x\n", r.edx);
    st.vmware = pfIsVmwareGuest();
    return st.vmware;
}

int pcts_cpuid(int* procs, int* cores, int* threads) {
    static const char fn[] = "pcts_cpuid()";
    *procs = *cores = *threads = 0;
    // The host's logical processors, not only those this process may run
    // on: a daemon started under a narrowed affinity still reports the
    // whole host.
    const int lp = pfSystemCpuCount();

    if (isVmwareGuest()) {
        *procs = lp;
        *cores = 1;
        *threads = 1;
        trace("VMware detected, assuming single core, single thread.\n");
        if (logClass & kLcPcts)
            nq_logmsg(LOG_DEBUG, "%s: VMware detected, assuming single core, single thread.", fn);
        return 0;
    }
    trace("Not inside VMware.\n");
    if (logClass & kLcPcts)
        nq_logmsg(LOG_DEBUG, "%s: Not inside VMware.", fn);
    if (lp > kMaxLogicalProc) {
        trace("lp = %d, is larger than MAX_LOGICAL_PROC\n", lp);
        if (logClass & kLcPcts)
            nq_logmsg(LOG_DEBUG, "%s:lp = %d, is larger than MAX_LOGICAL_PROC", fn, lp);
    }

    unsigned pmask, cmask, tmask;
    int pshift, cshift;
    getApicIdMasks(&pmask, &cmask, &tmask, &pshift, &cshift);
    trace("pmask:0x%04x, cmask: 0x%04x, tmask: 0x%04x\n", pmask, cmask, tmask);
    if (logClass & kLcPcts)
        nq_logmsg(LOG_DEBUG, "%s: pmask:0x%04x, cmask: 0x%04x, tmask: 0x%04x\n", fn, pmask, cmask,
                  tmask);

    std::set<unsigned> packageIds, coreIds, threadIds;
    bool first = true;
    unsigned refPackage = 0;
    for (int b = 0; b < lp; b++) {
        int a = getapicid(b);
        trace("apicid for proc %d is %d\n", b, a);
        if (a == -1)
            break;
        unsigned ua = static_cast<unsigned>(a);
        unsigned pkg = pshift >= 32 ? 0 : (ua & pmask) >> pshift;
        unsigned core = cshift >= 32 ? 0 : (ua & cmask) >> cshift;
        unsigned thr = ua & tmask;
        trace("apicid: %d, procid: %u, coreid: %u, threadid: %u\n", a, pkg, core, thr);
        if (logClass & kLcPcts)
            nq_logmsg(LOG_DEBUG, "%s: apicid: %d, procid: %u, coreid: %u, threadid: %u", fn, a, pkg,
                      core, thr);
        if (threadIds.size() < kMaxIds)
            threadIds.insert(thr);
        if (first) {
            refPackage = pkg;
            first = false;
        }
        if (pkg == refPackage && coreIds.size() < kMaxIds)
            coreIds.insert(core);
        if (packageIds.size() < kMaxIds)
            packageIds.insert(pkg);
    }
    *procs = std::max(1, static_cast<int>(packageIds.size()));
    *cores = std::max(1, static_cast<int>(coreIds.size()));
    *threads = std::max(1, static_cast<int>(threadIds.size()));
    if (static_cast<long>(*procs) * *cores * *threads < lp) {
        *cores = CoreNumPerCpu();
        *procs = std::max(1, lp / *cores);
    }
    return 0;
}

void initCoreThreadCounts() {
    if (st.treeDone)
        return;
    st.treeDone = true;
    int procs = 0, totalCores = 0, totalThreads = 0;
    if (getLocalHostPcts(myHostTopology, &procs, &totalCores, &totalThreads) == 0) {
        st.treeCores = totalCores;
        st.treeThreads = totalThreads;
    }
}

void getTreeTotals(int* totalCores, int* totalThreads) {
    *totalCores = st.treeCores;
    *totalThreads = st.treeThreads;
}

void setTreeTotals(int totalCores, int totalThreads) {
    st.treeDone = true;
    st.treeCores = totalCores;
    st.treeThreads = totalThreads;
}
