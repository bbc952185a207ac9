// Processor counts of this machine and their environment overrides, as the
// local host's static information receives them; the counts the topology
// library gives for described machines; and the APIC-id decoding against
// processors described by a stand-in for the identification instruction
// (the thread really is pinned to each processor of the system in turn).
#include "base/roq/load/pcts.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/load/confinfo.h"
#include "base/roq/load/topotree.h"
#include "msg/xtree.h"
#include "platform/cpuinfo.h"
#include "tests/support/testutil.h"

namespace {

using testutil::EnvVar;

// The processor the stand-in describes; the tests fill it before they
// install the provider.
struct FakeCpu {
    std::string vendor = "GenuineIntel";
    unsigned maxLeaf = 4;
    unsigned maxExt = 0x80000008u;
    bool htt = true;
    unsigned lpp = 1;         // leaf 1 EBX[23:16]
    unsigned leaf4Cores = 1;  // leaf 4: EAX[31:26] + 1
    unsigned amdCores = 1;    // leaf 0x80000008: ECX[7:0] + 1
    bool hypervisor = false;
    std::string hvVendor;  // leaf 0x40000000
    std::string brand;     // leaves 0x80000002..4
    // Leaf 11 levels: (type, shift, logical count); empty means none.
    std::vector<unsigned> l11Type, l11Shift, l11Count;
    std::vector<int> cpus;  // the processors of the system, in order
    bool sameApic = false;  // every processor reports APIC id 0
} fake;

int apicOfThisCpu() {
    if (fake.sameApic)
        return 0;
    int cpu = sched_getcpu();
    for (size_t i = 0; i < fake.cpus.size(); i++)
        if (fake.cpus[i] == cpu)
            return static_cast<int>(i);
    return 0xff;
}

void text4(const std::string& s, size_t at, unsigned* reg) {
    char b[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && at + i < s.size(); i++)
        b[i] = s[at + i];
    memcpy(reg, b, 4);
}

int fakeCpuid(unsigned leaf, unsigned sub, pfCpuRegs* r) {
    switch (leaf) {
        case 0:
            r->eax = fake.maxLeaf;
            text4(fake.vendor, 0, &r->ebx);
            text4(fake.vendor, 4, &r->edx);
            text4(fake.vendor, 8, &r->ecx);
            break;
        case 1:
            r->ebx = (static_cast<unsigned>(apicOfThisCpu()) << 24) | (fake.lpp << 16);
            r->edx = fake.htt ? 1u << 28 : 0;
            r->ecx = fake.hypervisor ? 0x80000000u : 0;
            break;
        case 4:
            r->eax = (fake.leaf4Cores - 1) << 26;
            break;
        case 11:
            if (sub < fake.l11Type.size()) {
                r->eax = fake.l11Shift[sub];
                r->ebx = fake.l11Count[sub];
                r->ecx = (fake.l11Type[sub] << 8) | sub;
                r->edx = static_cast<unsigned>(apicOfThisCpu());
            }
            break;
        case 0x40000000u:
            text4(fake.hvVendor, 0, &r->ebx);
            text4(fake.hvVendor, 4, &r->ecx);
            text4(fake.hvVendor, 8, &r->edx);
            break;
        case 0x80000000u:
            r->eax = fake.maxExt;
            break;
        case 0x80000002u:
        case 0x80000003u:
        case 0x80000004u: {
            std::string b = fake.brand;
            b.resize(48, '\0');
            size_t at = (leaf - 0x80000002u) * 16;
            text4(b, at, &r->eax);
            text4(b, at + 4, &r->ebx);
            text4(b, at + 8, &r->ecx);
            text4(b, at + 12, &r->edx);
            break;
        }
        case 0x80000008u:
            r->ecx = fake.amdCores - 1;
            break;
        default:
            break;
    }
    return 0;
}

// Installs the stand-in for one test and puts the real instruction back.
class FakeCpuid : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = FakeCpu();
        for (int i = 0; i < pfSystemCpuCount(); i++)
            fake.cpus.push_back(i);
        ASSERT_EQ(pfAffinityCpus(&allowed_), 0);
        resetPcts_();
        old_ = pfCpuidSetProvider(fakeCpuid);
    }
    void TearDown() override {
        if (!allowed_.empty())
            pfSetThreadCpus(allowed_);
        pfCpuidSetProvider(old_);
        resetPcts_();
    }
    pfCpuidProvider old_ = nullptr;
    std::vector<int> allowed_;  // the test thread's own processors
    EnvVar lpp_{"ZEB_PCT_LPP", nullptr}, nc_{"ZEB_PCT_NC", nullptr}, nt_{"ZEB_PCT_NT", nullptr};
};

TEST(DetectPcts, OverridesComeAfterDetectionAndAreAtLeastOne) {
    resetPcts_();
    int hp = 0, hc = 0, ht = 0;
    getHostPcts(&hp, &hc, &ht);
    struct Case {
        const char *ncpus, *ncores, *nthreads;
        int procs, cores, threads;
    } cases[] = {
        {nullptr, nullptr, nullptr, hp, hc, ht},
        {"3", "2", "4", 3, 2, 4},
        {"0", "-5", "x", 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ncpus ? c.ncpus : "none");
        EnvVar a("NQX_NCPUS", c.ncpus), b("NQX_NCORES_PER_PROC", c.ncores),
            t("NQX_NTHREADS_PER_CORE", c.nthreads);
        int p = 0, cr = 0, th = 0, detected = 0;
        detect_pcts(&p, &cr, &th, &detected);
        EXPECT_EQ(p, c.procs);
        EXPECT_EQ(cr, c.cores);
        EXPECT_EQ(th, c.threads);
        EXPECT_EQ(detected, hc);  // before the overrides
    }
}

TEST(DetectPcts, InitConfInfoFillsTheLocalHost) {
    EnvVar a("NQX_NCPUS", "2"), b("NQX_NCORES_PER_PROC", "8"), t("NQX_NTHREADS_PER_CORE", "2");
    hostNode host = {};
    setMyHostForTest_(&host);
    initConfInfo();
    setMyHostForTest_(nullptr);
    EXPECT_EQ(host.statInfo.maxCpus, 2);
    EXPECT_EQ(host.statInfo.cores_per_proc, 8);
    EXPECT_EQ(host.statInfo.threads_per_core, 2);
    EXPECT_GE(host.statInfo.procCount2, 1);
}

// A second look at the processors: the host takes a changed machine's
// counts and tree; without a master the report stays pending, so every look
// takes them again; a count below 1 changes nothing.
TEST(DetectPcts, CheckNcpusTakesAChangedMachine) {
    resetPcts_();
    resetCheckNcpus_();
    hostNode host = {};
    setMyHostForTest_(&host);
    clusterNode* savedCluster = myClusterPtr;
    setMyClusterForTest_(nullptr);
    struct Case {
        const char* synthetic;
        const char* ncpus;
        int maxCpus;
        int sockets;
    } cases[] = {
        {"pack:2 core:2 pu:1", nullptr, 2, 2}, {"pack:2 core:2 pu:1", nullptr, 2, 2},
        {"pack:4 core:1 pu:1", nullptr, 4, 4}, {"pack:4 core:1 pu:1", "3", 3, 4},
        {"pack:2 core:1 pu:1", "0", 3, 4},  // refused: the host keeps what it had
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.synthetic) + " NQX_NCPUS=" + (c.ncpus ? c.ncpus : "-"));
        EnvVar s("HWLOC_SYNTHETIC", c.synthetic), n("NQX_NCPUS", c.ncpus);
        checkNcpus();
        EXPECT_EQ(host.statInfo.maxCpus, c.maxCpus);
        ASSERT_NE(host.topology, nullptr);
        EXPECT_EQ(myHostTopology, host.topology);
        EXPECT_EQ(countTopNodes(host.topology, XTREE_SOCKET), c.sockets);
        EXPECT_GT(host.statInfo.maxMem, 0) << "the maxima were read again";
    }
    xtree_free(host.topology);
    setMyHostTopology(nullptr);
    setMyHostForTest_(nullptr);
    setMyClusterForTest_(savedCluster);
    resetCheckNcpus_();
    resetPcts_();
}

// Described machines: the library reads HWLOC_SYNTHETIC and HWLOC_XMLFILE.
TEST(DetectPcts, CountsFromTheTopologyLibrary) {
    const std::string data = ROQ_LOAD_TESTDATA;
    struct Case {
        const char* synthetic;
        const char* xml;
        int procs, cores, threads, totalCores, totalThreads;
    } cases[] = {
        {"pack:2 core:8 pu:2", nullptr, 2, 8, 2, 16, 32},
        {"pu:6", nullptr, 6, 1, 1, 6, 6},         // PUs only
        {"core:4 pu:2", nullptr, 1, 4, 2, 4, 8},  // no package
        {"numa:2 pack:1 core:6 pu:2", nullptr, 2, 6, 2, 12, 24},
        {nullptr, "topo-two-numa.xml", 2, 2, 1, 4, 4},
        {nullptr, "topo-numa-in-package.xml", 1, 4, 1, 4, 4},
        {nullptr, "topo-package-no-index.xml", 2, 1, 2, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.synthetic ? c.synthetic : c.xml);
        const std::string xml = c.xml ? data + "/" + c.xml : "";
        EnvVar s("HWLOC_SYNTHETIC", c.synthetic), x("HWLOC_XMLFILE", c.xml ? xml.c_str() : nullptr);
        int p = 0, cr = 0, t = 0;
        ASSERT_EQ(getPctsFromHwloc(&p, &cr, &t), 0);
        EXPECT_EQ(p, c.procs);
        EXPECT_EQ(cr, c.cores);
        EXPECT_EQ(t, c.threads);
        int tc = 0, tt = 0;
        getHwlocTotals(&tc, &tt);
        EXPECT_EQ(tc, c.totalCores);
        EXPECT_EQ(tt, c.totalThreads);
        EXPECT_EQ(getPctsFromHwloc(nullptr, nullptr, nullptr), 0);

        int dp = 0, dc = 0, dt = 0, detected = 0;
        EnvVar o("NQX_NCORES_PER_PROC", "3");
        detect_pcts(&dp, &dc, &dt, &detected);
        EXPECT_EQ(dp, c.procs);
        EXPECT_EQ(dc, 3);
        EXPECT_EQ(detected, c.cores);
    }
}

TEST_F(FakeCpuid, ApicMasksFromTheEnvironmentAndLeafOne) {
    struct Case {
        const char *lpp, *nc, *nt;
        unsigned pmask, cmask, tmask;
        int pshift, cshift;
    } cases[] = {
        {"2", "2", nullptr, 0xFFFFFFFEu, 0x1u, 0x0u, 1, 0},
        {"8", "4", nullptr, 0xFFFFFFF8u, 0x6u, 0x1u, 3, 1},
        {"4", "2", "4", 0xFFFFFFF8u, 0x4u, 0x3u, 3, 2},
        {"6", "4", nullptr, 0xFFFFFFFCu, 0x3u, 0x0u, 2, 0},   // 4 does not divide 6
        {"0", "-3", nullptr, 0xFFFFFFFFu, 0x0u, 0x0u, 0, 0},  // below 1 taken as 1
        {"1", nullptr, nullptr, 0xFFFFFFFFu, 0x0u, 0x0u, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lpp) + "/" + (c.nc ? c.nc : "-"));
        EnvVar a("ZEB_PCT_LPP", c.lpp), b("ZEB_PCT_NC", c.nc), t("ZEB_PCT_NT", c.nt);
        unsigned pm = 0, cm = 0, tm = 0;
        int ps = -1, cs = -1;
        ASSERT_EQ(getApicIdMasks(&pm, &cm, &tm, &ps, &cs), 0);
        EXPECT_EQ(pm, c.pmask);
        EXPECT_EQ(cm, c.cmask);
        EXPECT_EQ(tm, c.tmask);
        EXPECT_EQ(ps, c.pshift);
        EXPECT_EQ(cs, c.cshift);
    }
    // Without the variables: leaf 1 gives 8 logical per package, leaf 4
    // gives 4 cores, so two threads per core.
    fake.lpp = 8;
    fake.leaf4Cores = 4;
    unsigned pm = 0, cm = 0, tm = 0;
    int ps = -1, cs = -1;
    getApicIdMasks(&pm, &cm, &tm, &ps, &cs);
    EXPECT_EQ(pm, 0xFFFFFFF8u);
    EXPECT_EQ(cm, 0x6u);
    EXPECT_EQ(tm, 0x1u);
    // Without HTT one logical processor per package.
    fake.htt = false;
    getApicIdMasks(&pm, &cm, &tm, &ps, &cs);
    EXPECT_EQ(pm, 0xFFFFFFFFu);
    EXPECT_EQ(tm, 0x0u);
}

TEST_F(FakeCpuid, ApicMasksFromLeafEleven) {
    fake.maxLeaf = 11;
    fake.l11Type = {1, 2, 0};
    fake.l11Shift = {1, 4, 0};
    fake.l11Count = {2, 16, 0};
    EXPECT_EQ(hasCpuidLeaf11(), 1);
    unsigned pm = 0, cm = 0, tm = 0;
    int ps = -1, cs = -1;
    getApicIdMasks(&pm, &cm, &tm, &ps, &cs);
    EXPECT_EQ(cs, 1);
    EXPECT_EQ(ps, 4);
    EXPECT_EQ(tm, 0x1u);
    EXPECT_EQ(pm, 0xFFFFFFF0u);
    EXPECT_EQ(cm, 0xEu);
    EXPECT_EQ(CoreNumPerCpu(), 8);
    // No core level: the package starts where the core field would.
    fake.l11Type = {1, 0};
    fake.l11Shift = {1, 0};
    fake.l11Count = {2, 0};
    getApicIdMasks(&pm, &cm, &tm, &ps, &cs);
    EXPECT_EQ(ps, 1);
    EXPECT_EQ(cm, 0x0u);
    EXPECT_EQ(CoreNumPerCpu(), 1);
}

TEST_F(FakeCpuid, LeafElevenNeedsIntelAndAThreadLevel) {
    struct Case {
        const char* vendor;
        unsigned maxLeaf, firstType, firstCount;
        int expect;
    } cases[] = {
        {"GenuineIntel", 11, 1, 2, 1}, {"AuthenticAMD", 11, 1, 2, 0}, {"GenuineIntel", 10, 1, 2, 0},
        {"GenuineIntel", 11, 2, 2, 0}, {"GenuineIntel", 11, 1, 0, 0},
    };
    for (const Case& c : cases) {
        fake.vendor = c.vendor;
        fake.maxLeaf = c.maxLeaf;
        fake.l11Type = {c.firstType};
        fake.l11Shift = {1};
        fake.l11Count = {c.firstCount};
        EXPECT_EQ(hasCpuidLeaf11(), c.expect) << c.vendor << " " << c.maxLeaf;
    }
}

TEST_F(FakeCpuid, CoresPerPackageByVendor) {
    struct Case {
        const char* vendor;
        unsigned maxLeaf, maxExt, leaf4, amd;
        const char* brand;
        int expect;
    } cases[] = {
        {"AuthenticAMD", 1, 0x80000008u, 1, 8, "", 8},
        {"AuthenticAMD", 1, 0x80000004u, 1, 8, "", 1},  // no leaf 0x80000008
        {"GenuineIntel", 4, 0x80000008u, 6, 1, "Xeon", 6},
        {"GenuineIntel", 3, 0x80000008u, 6, 1, "Xeon", 1},
        {"GenuineIntel", 4, 0x80000008u, 1, 1, "  Intel(R) Pentium(R) D CPU", 2},
        {"CentaurHauls", 4, 0x80000008u, 6, 8, "", 1},
        // A core level below the thread level would give 0.
        {"GenuineIntel", 11, 0x80000008u, 1, 1, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " " + c.brand);
        fake.vendor = c.vendor;
        fake.maxLeaf = c.maxLeaf;
        fake.maxExt = c.maxExt;
        fake.leaf4Cores = c.leaf4;
        fake.amdCores = c.amd;
        fake.brand = c.brand;
        fake.l11Type = {1, 2, 0};
        fake.l11Shift = {1, 4, 0};
        fake.l11Count = {4, 2, 0};
        EXPECT_EQ(CoreNumPerCpu(), c.expect);
    }
}

TEST_F(FakeCpuid, BrandStringWithoutLeadingBlanks) {
    fake.brand = "   Test CPU @ 2.00GHz";
    EXPECT_STREQ(getCpuBrandString(), "Test CPU @ 2.00GHz");
    fake.maxExt = 0x80000003u;
    EXPECT_STREQ(getCpuBrandString(), "");
}

TEST_F(FakeCpuid, ApicWalkOverEveryProcessorOfTheSystem) {
    const int lp = static_cast<int>(fake.cpus.size());
    // One package whose cores are the system's processors, one thread each.
    fake.lpp = static_cast<unsigned>(lp);
    fake.leaf4Cores = static_cast<unsigned>(lp);
    // A daemon started under a narrowed affinity (taskset) still counts
    // the whole host, and keeps its own affinity.
    std::vector<std::vector<int>> affinities{allowed_};
    if (lp >= 2)
        affinities.push_back({lp - 1});
    for (const std::vector<int>& own : affinities) {
        SCOPED_TRACE(own.size());
        ASSERT_EQ(pfSetThreadCpus(own), 0);
        int p = 0, c = 0, t = 0;
        ASSERT_EQ(pcts_cpuid(&p, &c, &t), 0);
        EXPECT_EQ(p, 1);
        EXPECT_EQ(c, lp);
        EXPECT_EQ(t, 1);
        std::vector<int> after;
        ASSERT_EQ(pfAffinityCpus(&after), 0);
        EXPECT_EQ(after, own);  // the pinning is undone
    }
    ASSERT_EQ(pfSetThreadCpus(allowed_), 0);
    EXPECT_EQ(getapicid(fake.cpus.back()), lp - 1);
    EXPECT_EQ(getapicid(-1), -1);
    std::vector<int> after;
    pfAffinityCpus(&after);
    EXPECT_EQ(after, allowed_);
}

TEST_F(FakeCpuid, ShortCountsAreCorrectedByCoresPerPackage) {
    const int lp = static_cast<int>(fake.cpus.size());
    if (lp < 2)
        GTEST_SKIP() << "needs two processors";
    fake.sameApic = true;  // every processor looks the same: 1 x 1 x 1 < lp
    fake.leaf4Cores = 1;
    int p = 0, c = 0, t = 0;
    pcts_cpuid(&p, &c, &t);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(p, lp);
    EXPECT_EQ(t, 1);
}

TEST_F(FakeCpuid, VmwareGuestCountsEveryProcessorAsAPackage) {
    fake.hypervisor = true;
    fake.hvVendor = "VMwareVMware";
    int p = 0, c = 0, t = 0;
    pcts_cpuid(&p, &c, &t);
    EXPECT_EQ(p, static_cast<int>(fake.cpus.size()));
    EXPECT_EQ(c, 1);
    EXPECT_EQ(t, 1);
    // The flag is found once; another hypervisor is not VMware.
    resetPcts_();
    fake.hvVendor = "KVMKVMKVM";
    EXPECT_EQ(isVmwareGuest(), 0);
    fake.hvVendor = "VMwareVMware";
    EXPECT_EQ(isVmwareGuest(), 0);
}

TEST_F(FakeCpuid, TraceLinesOnlyOnRequest) {
    fake.lpp = 1;
    int p, c, t;
    {
        testutil::StdoutCapture out;
        pcts_cpuid(&p, &c, &t);
        EXPECT_EQ(out.text(), "");
    }
    resetPcts_();
    EnvVar d("ZEB_PCT_DEBUG", "1");
    testutil::StdoutCapture out;
    pcts_cpuid(&p, &c, &t);
    const std::string text = out.text();
    EXPECT_NE(text.find("Not inside VMware.\n"), std::string::npos);
    EXPECT_NE(text.find("pmask:0x"), std::string::npos);
    EXPECT_NE(text.find("apicid for proc"), std::string::npos);
}

}  // namespace
