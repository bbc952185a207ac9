// Persistence: the state table and its messages, the live directory check,
// control sums that catch hand edits, and the single backup.
#include "liveconf/persist.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "liveconf/testsupport/mirrorfixture.h"

namespace {

using Persist = testutil::MirrorFixture;

const char kHosts[] =
    "Begin Host\nHOSTNAME model type server RESOURCES\nnode01 X64 NTX64 1 ()\nEnd Host\n";

TEST_F(Persist, StatesDisableAndComposeTheirMessage) {
    struct row {
        int state;
        int disables;
        const char* advice;
    } rows[] = {
        {0, 0, ""},
        {1, 1, "You must run nqadmin roqrestart or nqadmin reconfig to use oconf."},
        {2, 1,
         "You must configure NQX_LIVE_CONFDIR and run nqadmin roqrestart or nqadmin reconfig to "
         "use oconf."},
        {4, 0,
         "You must make NQX_LIVE_CONFDIR accessible and run nqadmin roqrestart or nqadmin "
         "reconfig to use oconf."},
        {5, 1,
         "You must make NQX_LIVE_CONFDIR accessible and run nqadmin roqrestart or nqadmin "
         "reconfig to use oconf."},
        {6, 0, ""},
        {8, 1, "You must run nqadmin roqrestart or nqadmin reconfig to use oconf."},
        {9, 1, "You must run nqadmin roqrestart or nqadmin reconfig to use oconf."},
        {11, 1, ""},
        {12, 1, ""},
    };
    for (const row& r : rows) {
        LiC_resetPersist_();
        LiC_setPersistFailFlag(r.state, "/x");
        EXPECT_EQ(LiC_getPersistFailFlag(), r.state);
        EXPECT_EQ(LiC_isPersistDisabled(), r.disables) << r.state;
        EXPECT_STREQ(LiC_getPersistFailAdvice(), r.advice) << r.state;
        EXPECT_EQ(std::string(LiC_getErrMsg()),
                  std::string(LiC_getPersistFailMsg()) + " </x>.\n" + r.advice);
        // A disabling state holds against anything but 0.
        LiC_setPersistFailFlag(4, nullptr);
        EXPECT_EQ(LiC_getPersistFailFlag(), r.disables ? r.state : 4) << r.state;
    }
    LiC_resetPersist_();
    LiC_setRole(2);
    LiC_setPersistFailFlag(12, nullptr);
    EXPECT_NE(std::string(LiC_getPersistFailAdvice()).find("nqb.hosts"), std::string::npos);
    LiC_setPersistFailFlag(0, nullptr);
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
}

TEST_F(Persist, LiveDirectoryIsMadeOrRefused) {
    // Missing, parents included: made.
    std::string deep = dir_.path() + "/a/b/live";
    ASSERT_EQ(LiC_checkWorkingDir(deep.c_str()), 0);
    struct stat st;
    EXPECT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(access((deep + "/.test").c_str(), F_OK), -1);

    // Under a regular file: cannot be made (state 7, not disabling).
    testutil::writeFile(dir_.file("plain"), "x");
    std::string under = dir_.file("plain") + "/live";
    EXPECT_EQ(LiC_checkWorkingDir(under.c_str()), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), LIC_PS_CANNOT_CREATE);
    EXPECT_EQ(std::string(LiC_getErrMsg())
                  .rfind("Live reconfiguration cannot create <" + under + ">.\nYou must make", 0),
              0u)
        << LiC_getErrMsg();
    EXPECT_EQ(LiC_isPersistDisabled(), 0);

    // Unwritable for the daemon's user: state 4 naming the directory.  The
    // tests run as root, so the check runs in a child as nobody.
    std::string locked = dir_.path() + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    chmod(dir_.path().c_str(), 0755);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        int rc = LiC_checkWorkingDir(locked.c_str());
        bool named = std::string(LiC_getErrMsg())
                         .rfind("Live reconfiguration cannot access <" + locked + ">.", 0) == 0;
        _exit(rc == -1 && LiC_getPersistFailFlag() == LIC_PS_CANNOT_ACCESS && named ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A check that passes clears a non-disabling state.
    EXPECT_EQ(LiC_checkWorkingDir(deep.c_str()), 0);
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
}

TEST_F(Persist, HandEditsAreCaughtAndOneBackupIsMade) {
    mirror(kHosts);
    ASSERT_EQ(LiC_checkWorkingDir(live_.c_str()), 0);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);

    // A copy put into the live directory by hand before any live change.
    testutil::writeFile(live_ + "/nqx.cluster.c1", kHosts);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), LIC_PS_MANUAL_CHANGE);
    EXPECT_NE(std::string(LiC_getErrMsg()).find("<" + live_ + "/nqx.cluster.c1>"),
              std::string::npos);
    unlink((live_ + "/nqx.cluster.c1").c_str());
    LiC_resetLineLists_();

    // The first write backs the file up once; the written copy has its own
    // sum.
    mirror(kHosts);
    ASSERT_EQ(LiC_checkWorkingDir(live_.c_str()), 0);
    ASSERT_EQ(createHost("node02", {{"hostname", "node02"}}), 0);
    EXPECT_EQ(testutil::readFile(live_ + "/nqx.cluster.c1.bak"), kHosts);
    ASSERT_EQ(unlink((live_ + "/nqx.cluster.c1.bak").c_str()), 0);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);
    ASSERT_EQ(createHost("node03", {{"hostname", "node03"}}), 0);
    EXPECT_EQ(access((live_ + "/nqx.cluster.c1.bak").c_str(), F_OK), -1);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);

    // A hand edit of the written copy, same size: the time tells.
    std::string text = testutil::readFile(live_ + "/nqx.cluster.c1");
    text[text.find("node03")] = 'N';
    testutil::writeFile(live_ + "/nqx.cluster.c1", text);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), LIC_PS_MANUAL_CHANGE);
    EXPECT_EQ(LiC_isPersistDisabled(), 1);
    // Re-reading the file starts clean.
    LiC_confMappingFree();
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
}

TEST_F(Persist, RemovedFileAndCheckMode) {
    mirror(kHosts);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), LIC_PS_MANUAL_CHANGE);
    LiC_resetLineLists_();

    // In check mode nothing is looked at or recorded.
    LiC_setPersistCheckMode(1);
    std::string under = dir_.file("nqx.cluster.c1") + "/live";
    testutil::writeFile(path_, kHosts);
    EXPECT_EQ(LiC_checkWorkingDir(under.c_str()), 0);
    mirror(kHosts);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);
}

}  // namespace
