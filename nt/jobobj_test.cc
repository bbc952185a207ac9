// Named jobs read and signalled through their process groups, with real
// process groups and job records in a temporary run directory.
#include "nt/jobobj.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/job.h"
#include "platform/process.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

// A job made by hand as another program of the cluster would: a process
// group and its record under the job's id.
class NamedJob : public ::testing::Test {
  protected:
    testutil::TempDir dir_;
    pid_t leader_ = -1;
    uint32_t id_ = 0;

    void SetUp() override { testutil::setParam(NQP_NQX_RUNDIR, dir_.path().c_str()); }
    void TearDown() override {
        if (leader_ > 0) {
            kill(-leader_, SIGKILL);
            waitpid(leader_, nullptr, 0);
        }
        testutil::setParam(NQP_NQX_RUNDIR, nullptr);
    }
    void start(const char* script, size_t live) {
        leader_ = fork();
        if (leader_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(leader_, leader_);
        // The job's id is its launcher's pid; here any number other than
        // the group's shows that the record maps one to the other.
        id_ = static_cast<uint32_t>(leader_) + 100000;
        ASSERT_EQ(pfJobRecordWrite(dir_.path().c_str(), ("NQXJob" + std::to_string(id_)).c_str(),
                                   leader_),
                  0);
        ASSERT_TRUE(waitState(live, 0));
    }
    // Waits (bounded) until the group has n live processes, `stopped` of
    // them stopped.
    bool waitState(size_t n, size_t stopped) {
        for (int i = 0; i < 500; i++) {
            std::vector<pfProcInfo> m;
            size_t live = 0, st = 0;
            if (pfGroupMembers(leader_, &m) == 0)
                for (const pfProcInfo& p : m) {
                    live += p.state != 'Z';
                    st += p.state == 'T';
                }
            if (live == n && st == stopped)
                return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(NamedJob, ThreeForkedSleepersAreCountedInOneJob) {
    start("sleep 100 & sleep 100 & exec sleep 100", 3);
    jRusage ru;
    memset(&ru, 0x55, sizeof ru);
    ASSERT_EQ(getJRusageForPid_(id_, &ru), 1);
    EXPECT_EQ(ru.npids, 3);
    ASSERT_EQ(ru.npgids, 1);
    EXPECT_EQ(ru.pgid[0], static_cast<int32_t>(id_));
    for (int i = 0; i < ru.npids; i++) {
        EXPECT_EQ(ru.pidInfo[i].pgid, static_cast<int32_t>(id_));
        EXPECT_EQ(ru.pidInfo[i].ppid, 0);
        EXPECT_EQ(ru.pidInfo[i].jobid, 0);
    }
    EXPECT_EQ(ru.pidInfo[0].pid, leader_);
    EXPECT_EQ(ru.nthreads, 3);
    EXPECT_GT(ru.mem, 0);
    EXPECT_GE(ru.swap, ru.mem);
    free(ru.pidInfo);
    free(ru.pgid);

    jobObject* job = openJobObject_(id_);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->pgid, leader_);
    jobPidList* list = getJobObejctPidList_(job);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->assigned, 3u);
    EXPECT_EQ(list->listed, 3u);
    freeIf_(list);
    int inJob = pfPidfdOpen(leader_);
    int self = pfPidfdOpen(getpid());
    EXPECT_EQ(isProcessInJob_(inJob, job), 1);
    EXPECT_EQ(isProcessInJob_(self, job), 0);
    close(inJob);
    close(self);
    jRusage one;
    memset(&one, 0, sizeof one);
    EXPECT_EQ(addProcessJRusage_(getpid(), job, &one), 0);
    EXPECT_EQ(addProcessJRusage_(leader_, job, &one), 1);
    EXPECT_EQ(one.nthreads, 1);
    EXPECT_EQ(getNumThreads_(leader_), 1);
    EXPECT_EQ(getNumThreads_(0x3ffffff), 0);
    closeHandleIf_(job);
    closeHandleIf_(nullptr);
    freeIf_(nullptr);
}

TEST(JobTimes, HalfASecondRoundsUp) {
    struct Case {
        uint64_t units;
        long sec, usec;
        uint32_t rounded;
    } cases[] = {
        {25000000, 2, 500000, 3},  // half a second rounds up
        {26000000, 2, 600000, 3},
        {24999990, 2, 499999, 2},
        {0, 0, 0, 0},
        {10000000ULL * 4000000000ULL, 4000000000L, 0, 4000000000U},
    };
    for (const Case& c : cases) {
        long sec = -1, usec = -1;
        jobTimeFrom100ns_(c.units, &sec, &usec);
        EXPECT_EQ(sec, c.sec) << c.units;
        EXPECT_EQ(usec, c.usec) << c.units;
        EXPECT_EQ(jobRoundSeconds_(sec, usec), c.rounded) << c.units;
    }
}

TEST_F(NamedJob, SignalNumbersStopContinueOrKillTheJob) {
    start("sleep 100 & exec sleep 100", 2);
    // 0 and an unsupported number open the job and change nothing.
    EXPECT_EQ(killJobObject_(id_, 0), 0);
    EXPECT_EQ(killJobObject_(id_, 9), 0);
    EXPECT_TRUE(waitState(2, 0));
    EXPECT_EQ(killJobObject_(id_, 16), 0);
    EXPECT_TRUE(waitState(2, 2));
    EXPECT_EQ(killJobObject_(id_, 17), 0);
    EXPECT_TRUE(waitState(2, 2));
    EXPECT_EQ(killJobObject_(id_, 15), 0);
    EXPECT_TRUE(waitState(2, 0));
    EXPECT_EQ(killJobObject_(id_, 11), 0);
    int status = 0;
    ASSERT_EQ(waitpid(leader_, &status, 0), leader_);
    leader_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(NamedJob, AJobWithoutARecordOrProcessesCannotBeOpened) {
    jRusage ru;
    EXPECT_EQ(getJRusageForPid_(4000000, &ru), 0);
    EXPECT_EQ(killJobObject_(4000000, 0), -1);
    EXPECT_EQ(openJobObject_(4000000), nullptr);
    start("exec sleep 100", 1);
    kill(-leader_, SIGKILL);
    waitpid(leader_, nullptr, 0);
    leader_ = -1;
    EXPECT_EQ(openJobObject_(id_), nullptr);
    EXPECT_EQ(getJRusageForPid_(id_, &ru), 0);
}

TEST(JobNames, NameIsCutToTheBuffer) {
    char buf[64];
    EXPECT_EQ(jobObjectName(42, buf, sizeof buf), 15);
    EXPECT_STREQ(buf, "Global\\NQXJob42");
    char small[8];
    EXPECT_EQ(jobObjectName(42, small, sizeof small), 15);
    EXPECT_STREQ(small, "Global\\");
}

TEST(JobNames, AdminGroupIsTheConfiguredOne) {
    char buf[40];
    {
        testutil::EnvVar unset("NQX_ADMIN_GROUP", nullptr);
        EXPECT_NE(getAdminGroupName(buf), 0);
        EXPECT_STREQ(buf, "root");
    }
    testutil::EnvVar none("NQX_ADMIN_GROUP", "no-such-group-here");
    EXPECT_EQ(getAdminGroupName(buf), 0);
    EXPECT_STREQ(buf, "");
}

}  // namespace
