// Processor identification from fixture texts: the first processor's
// block, and the order of the clock-rate sources.
#include "platform/cpuinfo.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <vector>

#include <string>

#include "tests/support/testutil.h"

using testutil::TempDir;
using testutil::writeFile;

namespace {

std::string block(const std::string& vendor, const std::string& model, const std::string& mhz,
                  const std::string& flags, int processor = 0) {
    return "processor\t: " + std::to_string(processor) + "\nvendor_id\t: " + vendor +
           "\ncpu family\t: 6\nmodel\t\t: 85\nmodel name\t: " + model + "\ncpu MHz\t\t: " + mhz +
           "\nflags\t\t: fpu vme " + flags + " lm\n\n";
}

TEST(CpuIdent, FirstProcessorBlockGivesTheFacts) {
    std::string text = block("GenuineIntel", "Intel(R) Xeon(R) Processor", "2300.000", "") +
                       block("AuthenticAMD", "Other", "999", "", 1);
    pfCpuIdent id;
    pfCpuIdentifyFrom(text, "", "x86_64", &id);
    EXPECT_EQ(id.machine, "x86_64");
    EXPECT_EQ(id.vendor, "GenuineIntel");
    EXPECT_EQ(id.modelName, "Intel(R) Xeon(R) Processor");
    EXPECT_EQ(id.family, 6);
}

TEST(CpuIdent, ClockRateSources) {
    struct Case {
        const char* why;
        const char* model;
        const char* cpuMhz;
        const char* flags;
        const char* baseKhz;  // null: no file
        const char* maxKhz;
        bool cpufreqDir;
        int want;
    } cases[] = {
        {"base frequency first", "X @ 2.10GHz", "1234.5", "aperfmperf", "2300000", "3900000", true,
         2300},
        {"then the maximum", "X @ 2.10GHz", "1234.5", "aperfmperf", nullptr, "3900000", true, 3900},
        {"kHz rounded to MHz", "X", "1", "", nullptr, "2399600", true, 2400},
        {"then the model name's GHz", "Intel(R) Xeon(R) Gold 6140 CPU @ 2.30GHz", "1200.0",
         "aperfmperf", nullptr, nullptr, false, 2300},
        {"or its MHz", "Old CPU @ 800MHz", "1200.0", "", nullptr, nullptr, false, 800},
        {"a fixed kernel rate without a frequency driver", "Intel(R) Xeon(R) Processor", "2300.000",
         "tsc_known_freq", nullptr, nullptr, false, 2300},
        {"a sampled rate is never used", "Intel(R) Xeon(R) Processor", "2300.000", "aperfmperf",
         nullptr, nullptr, false, 0},
        {"nor under a frequency driver", "X", "1800.0", "", nullptr, nullptr, true, 0},
        {"garbage in the files", "X @ fastGHz", "", "", "abc", "-5", true, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string freq;
        if (c.cpufreqDir) {
            freq = dir.path();
            writeFile(dir.file("scaling_driver"), "intel_pstate\n");
        }
        if (c.baseKhz)
            writeFile(dir.file("base_frequency"), std::string(c.baseKhz) + "\n");
        if (c.maxKhz)
            writeFile(dir.file("cpuinfo_max_freq"), std::string(c.maxKhz) + "\n");
        pfCpuIdent id;
        pfCpuIdentifyFrom(block("GenuineIntel", c.model, c.cpuMhz, c.flags), freq, "x86_64", &id);
        EXPECT_EQ(id.mhz, c.want) << c.why;
    }
}

TEST(CpuIdent, ThisMachineIsReadable) {
    pfCpuIdent id;
    ASSERT_EQ(pfCpuIdentify(&id), 0);
    EXPECT_FALSE(id.machine.empty());
    EXPECT_GE(id.mhz, 0);
}

}  // namespace

namespace {

// One /proc/cpuinfo block; phys or core negative leaves the key out.
std::string topoBlock(int processor, int phys, int core) {
    std::string b = "processor\t: " + std::to_string(processor) + "\n";
    if (phys >= 0)
        b += "physical id\t: " + std::to_string(phys) + "\n";
    if (core >= 0)
        b += "core id\t\t: " + std::to_string(core) + "\n";
    return b + "\n";
}

TEST(CpuCounts, PackagesCoresAndThreadsOfTheAllowedProcessors) {
    // Two packages of two cores with two threads each: processors 0-7.
    std::string twoByTwoByTwo;
    for (int p = 0; p < 8; p++)
        twoByTwoByTwo += topoBlock(p, p / 4, (p / 2) % 2);
    std::string bare = topoBlock(0, -1, -1) + topoBlock(1, -1, -1) + topoBlock(2, -1, -1);
    struct Case {
        const char* why;
        std::string text;
        std::vector<int> allowed;
        int procs, cores, threads;
    } cases[] = {
        {"whole host", twoByTwoByTwo, {}, 2, 2, 2},
        {"one package", twoByTwoByTwo, {0, 1, 2, 3}, 1, 2, 2},
        {"one thread of each core", twoByTwoByTwo, {0, 2, 4, 6}, 2, 2, 1},
        {"a single processor", twoByTwoByTwo, {5}, 1, 1, 1},
        {"no topology keys", bare, {}, 3, 1, 1},
        {"nothing allowed is there", twoByTwoByTwo, {42}, 0, 0, 0},
        {"empty text", "", {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        pfCpuCounts n;
        pfCpuCountsFrom(c.text, c.allowed, &n);
        EXPECT_EQ(n.procs, c.procs);
        EXPECT_EQ(n.coresPerProc, c.cores);
        EXPECT_EQ(n.threadsPerCore, c.threads);
    }
}

TEST(CpuCounts, LocalHostHasAtLeastOneOfEach) {
    pfCpuCounts n;
    ASSERT_EQ(pfCpuCountsLocal(&n), 0);
    EXPECT_GE(n.procs, 1);
    EXPECT_GE(n.coresPerProc, 1);
    EXPECT_GE(n.threadsPerCore, 1);
}

int fortyTwo(unsigned leaf, unsigned subLeaf, pfCpuRegs* r) {
    r->eax = 42;
    r->ebx = leaf;
    r->ecx = subLeaf;
    return 0;
}

TEST(CpuidProvider, StandsInForTheInstructionUntilRemoved) {
    pfCpuidProvider old = pfCpuidSetProvider(fortyTwo);
    pfCpuRegs r;
    EXPECT_EQ(pfCpuid(7, 3, &r), 0);
    EXPECT_EQ(r.eax, 42u);
    EXPECT_EQ(r.ebx, 7u);
    EXPECT_EQ(r.ecx, 3u);
    EXPECT_EQ(pfCpuidSetProvider(old), fortyTwo);
    pfCpuid(0, 0, &r);
#if defined(__x86_64__)
    EXPECT_NE(r.eax, 42u);
#endif
}

TEST(Pinning, EachAllowedProcessorInTurnThenBack) {
    std::vector<int> allowed;
    ASSERT_EQ(pfAffinityCpus(&allowed), 0);
    ASSERT_FALSE(allowed.empty());
    for (int cpu : allowed) {
        ASSERT_EQ(pfSetThreadCpus({cpu}), 0);
        EXPECT_EQ(sched_getcpu(), cpu);
        std::vector<int> now;
        pfAffinityCpus(&now);
        EXPECT_EQ(now, std::vector<int>{cpu});
    }
    ASSERT_EQ(pfSetThreadCpus(allowed), 0);
    std::vector<int> back;
    pfAffinityCpus(&back);
    EXPECT_EQ(back, allowed);
    // A processor outside the set, or no processor at all, is refused and
    // changes nothing.
    EXPECT_EQ(pfSetThreadCpus({-1}), -1);
    EXPECT_EQ(pfSetThreadCpus({}), -1);
    EXPECT_EQ(errno, EINVAL);
    pfAffinityCpus(&back);
    EXPECT_EQ(back, allowed);
}

}  // namespace
