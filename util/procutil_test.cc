// Environment settings, exit-status texts from real children, and the small
// process helpers.
#include "util/procutil.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/testhooks.h"

namespace {

TEST(SetEnv, ReplacesRememberedTextAndCountsOnce) {
    ASSERT_EQ(0, setEnv_("ROQ_T_A", "1"));
    int count = envTableCount_();
    ASSERT_EQ(0, setEnv_("ROQ_T_A", "2"));
    EXPECT_STREQ("2", getenv("ROQ_T_A"));
    EXPECT_EQ(count, envTableCount_());
    ASSERT_EQ(0, setEnv_("ROQ_T_A", nullptr));
    EXPECT_STREQ("", getenv("ROQ_T_A"));
    // A name that is the prefix of another is its own entry.
    ASSERT_EQ(0, setEnv_("ROQ_T", "x"));
    EXPECT_EQ(count + 1, envTableCount_());
    EXPECT_STREQ("", getenv("ROQ_T_A"));
    EXPECT_STREQ("x", getenv("ROQ_T"));
    EXPECT_EQ(0, setEnv_(nullptr, "v"));
    EXPECT_EQ(0, setEnv_("", "v"));
    ASSERT_EQ(0, putEnvCopy_("ROQ_T_B=b=c"));
    EXPECT_STREQ("b=c", getenv("ROQ_T_B"));
    EXPECT_EQ(-1, putEnvCopy_("ROQ_T_C"));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno);
}

TEST(SetEnv, ManyNamesBeyondTheTableStillSet) {
    // In a child: texts beyond the table are never freed, by design.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 1100; i++)
                setEnv_(("ROQ_T_" + std::to_string(i)).c_str(), "v");
            const char* last = getenv("ROQ_T_1099");
            _exit(envTableCount_() == 1024 && last && strcmp(last, "v") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SetEnv, RefusedOffTheMainThread) {
    int rc = 0;
    std::thread t([&] { rc = setEnv_("ROQ_T_THREAD", "1"); });
    t.join();
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(nullptr, getenv("ROQ_T_THREAD"));
}

// Wait status of a real child that the given action ends or stops.
int childStatus(void (*action)(pid_t)) {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    action(pid);
    int status = 0;
    waitpid(pid, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
        kill(pid, SIGKILL);
        int ignored;
        waitpid(pid, &ignored, 0);
    }
    return status;
}

TEST(ExitStatusText, RealChildren) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(3);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_STREQ("Exited with code 3", exitStatusText_(status));
    EXPECT_STREQ("Terminated by signal 9",
                 exitStatusText_(childStatus([](pid_t p) { kill(p, SIGKILL); })));
    EXPECT_STREQ("Stopped by signal 19",
                 exitStatusText_(childStatus([](pid_t p) { kill(p, SIGSTOP); })));
}

TEST(ExitStatusText, Table) {
    struct {
        int status;
        const char* text;
    } cases[] = {
        {256, "Exited with code 1"},      {0, "Exited with code 0"},
        {9, "Terminated by signal 9"},    {0x86, "Terminated by signal 6"},
        {0x137F, "Stopped by signal 19"}, {0x0181, "Core dump"},
        {0x0101, "Invalid status 257"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.text, exitStatusText_(c.status)) << c.status;
}

TEST(DirName, Table) {
    struct {
        const char* path;
        const char* dir;
    } cases[] = {
        {"/a/b/c", "/a/b"}, {"a\\b/c\\d", "a\\b/c"}, {"a/b\\c/d", "a/b\\c"},
        {"/top", nullptr},  {"plain", nullptr},      {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const char* got = dirName_(c.path);
        if (c.dir == nullptr)
            EXPECT_EQ(nullptr, got) << (c.path ? c.path : "null");
        else
            EXPECT_STREQ(c.dir, got);
    }
    std::string longPath(5000, 'a');
    longPath[4500] = '/';
    EXPECT_EQ(nullptr, dirName_(longPath.c_str()));
}

TEST(DisplayWithHost, LocalDisplaysGetTheHostName) {
    testutil::EnvVar host("VIRTUAL_HOSTNAME", "hosta");
    EXPECT_STREQ("DISPLAY=hosta:0.0", displayWithHost_("DISPLAY=:0.0"));
    EXPECT_STREQ("DISPLAY=hosta:1", displayWithHost_("DISPLAY=unix:1"));
    EXPECT_STREQ("DISPLAY=hosta:2", displayWithHost_("DISPLAY=localhost:2"));
    EXPECT_STREQ("DISPLAY=other:0", displayWithHost_("DISPLAY=other:0"));
    EXPECT_STREQ("TERM=xterm", displayWithHost_("TERM=xterm"));
    std::string longName(90, 'h');
    testutil::EnvVar big("VIRTUAL_HOSTNAME", longName.c_str());
    EXPECT_STREQ("DISPLAY=:0", displayWithHost_("DISPLAY=:0"));
}

TEST(Convert8bitArgs, OnlyWhenAskedAndOnlyHighOctal) {
    char a0[] = "prog";
    char a1[] = "x\\x301y\\x177z\\x37";
    char* argv[] = {a0, a1, nullptr};
    convert8bitArgs_(2, argv);
    EXPECT_STREQ("x\\x301y\\x177z\\x37", a1);
    testutil::EnvVar flag("NQX_CONVERT_8BIT_INPUT", "Y");
    convert8bitArgs_(2, argv);
    EXPECT_EQ(std::string("x\xc1y\\x177z\\x37"), std::string(a1));
}

TEST(VersionBanner, SetsInvokeCmdAndPrintsOnDashV) {
    char a0[] = "/usr/bin/nqtool";
    char a1[] = "-h";
    char* argv[] = {a0, a1, nullptr};
    versionBanner_(2, argv);
    EXPECT_STREQ("nqtool", getenv("NQX_INVOKE_CMD"));
    EXPECT_NE(nullptr, strstr(versionBannerText_(), "  binary type: win2003-x64\n"));
    char v[] = "-V";
    argv[1] = v;
    EXPECT_EXIT(versionBanner_(2, argv), ::testing::ExitedWithCode(0), "3.4.0");
}

TEST(VersionBanner, CompatibilityWording) {
    testutil::TempDir dir;
    testutil::EnvVar envdir("NQX_ENVDIR", dir.path().c_str());
    EXPECT_EQ(0, strncmp("Oruvan NQX 3.4.0\n", versionBannerText_(), 17));
    testutil::writeFile(dir.file("nqx.conf"), "NQX_TESSARON_COMPATIBILITY=y\n");
    EXPECT_EQ(0, strncmp("Tessaron NQX 3.4.0\n", versionBannerText_(), 19));
}

TEST(BindSock, PassesThrough) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bindSock_(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin));
    close(s);
}

}  // namespace
