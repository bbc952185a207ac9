// The local architecture text: its shape for each kind of processor, and
// on this machine the same text at every start, in its fields.
#include "base/roq/conf/hostarch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cpuinfo.h"

namespace {

TEST(HostArch, TextFromProcessorFacts) {
    struct Case {
        const char* machine;
        const char* vendor;
        const char* model;
        int family;
        int mhz;
        const char* want;
    } cases[] = {
        {"x86_64", "GenuineIntel", "Intel(R) Xeon(R) Gold 6140 CPU @ 2.30GHz", 6, 2300,
         "EM64T_2300_IntelRXeonRGold6140CPU230GHz"},
        {"x86_64", "AuthenticAMD", "AMD EPYC 7452 32-Core Processor", 23, 2350,
         "amd64_2350_AMDEPYC745232CoreProcessor"},
        {"x86_64", "GenuineIntel", "Intel(R) Xeon(R) Processor", 6, 0,
         "EM64T_IntelRXeonRProcessor"},
        {"x86_64", "GenuineIntel", "", 6, 1000, "EM64T_1000_"},
        {"i686", "GenuineIntel", "Pentium", 6, 800, "i686_800_Pentium"},
        {"i386", "GenuineIntel", "P4", 15, 1500, "i686_1500_P4"},
        {"i586", "GenuineIntel", "P", 5, 100, "i586_100_P"},
        {"ia64", "GenuineIntel", "Itanium 2", 31, 1600, "ia64_1600_Itanium2"},
        {"aarch64", "", "", 0, 0, ""},
        {"", "", "", 0, 0, ""},
    };
    for (const Case& c : cases) {
        pfCpuIdent id;
        id.machine = c.machine;
        id.vendor = c.vendor;
        id.modelName = c.model;
        id.family = c.family;
        id.mhz = c.mhz;
        EXPECT_EQ(hostArchFromIdent(id), c.want) << c.machine << " " << c.model;
    }
}

TEST(HostArch, LongProcessorNamesAreCut) {
    pfCpuIdent id;
    id.machine = "x86_64";
    id.vendor = "GenuineIntel";
    id.modelName = std::string(300, 'x');
    id.mhz = 2000;
    EXPECT_EQ(hostArchFromIdent(id).size(), 127u);
}

// The text a fresh process computes.
std::string archOfAFreshProcess() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const char* text = getLocalHostArch();
        ssize_t n = write(fds[1], text, strlen(text));
        _exit(n < 0 ? 1 : 0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

TEST(HostArch, ThisMachineIsStableAndHasItsFields) {
    pfCpuIdent id;
    ASSERT_EQ(pfCpuIdentify(&id), 0);
    if (id.machine != "x86_64")
        GTEST_SKIP() << "the three-field text is made for x86-64 processors";
    std::string first = archOfAFreshProcess();
    std::string second = archOfAFreshProcess();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, getLocalHostArch());
    RecordProperty("arch", first);
    printf("architecture text: %s\n", first.c_str());

    // The speed field is there only when the clock rate is known.
    const std::string speedText = id.mhz != 0 ? "_" + std::to_string(id.mhz) : "";
    size_t a = first.find('_');
    ASSERT_NE(a, std::string::npos) << first;
    std::string family = first.substr(0, a);
    EXPECT_TRUE(family == "EM64T" || family == "amd64") << first;
    ASSERT_EQ(first.compare(a, speedText.size(), speedText), 0) << first;
    size_t b = a + speedText.size();
    ASSERT_EQ(first[b], '_') << first;
    std::string name = first.substr(b + 1);
    for (char c : name)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << first;
    EXPECT_LT(first.size(), 128u);
}

}  // namespace
