// Process groups read from /proc, job records and local control sockets,
// with real processes, files and sockets.
#include "platform/job.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

// A process group of a shell and the sleepers it forked; killed with
// everything in it at the end.
struct Group {
    pid_t leader = -1;
    explicit Group(const char* script) {
        leader = fork();
        if (leader == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(leader, leader);
    }
    ~Group() {
        kill(-leader, SIGKILL);
        waitpid(leader, nullptr, 0);
    }
    // Waits (bounded) until the group shows n live processes.
    bool waitLive(size_t n) {
        for (int i = 0; i < 500; i++) {
            std::vector<pfProcInfo> m;
            size_t live = 0;
            if (pfGroupMembers(leader, &m) == 0)
                for (const pfProcInfo& p : m)
                    live += p.state != 'Z';
            if (live == n)
                return true;
            usleep(10000);
        }
        return false;
    }
};

TEST(PfJob, ProcessesOfAGroupAreReadFromProc) {
    Group g("sleep 100 & sleep 100 & exec sleep 100");
    ASSERT_TRUE(g.waitLive(3));
    std::vector<pfProcInfo> m;
    // A member still in the middle of its exec has no memory yet: read
    // again (bounded) until each one has.
    for (int i = 0; i < 500; i++) {
        m.clear();
        ASSERT_EQ(pfGroupMembers(g.leader, &m), 0);
        if (std::all_of(m.begin(), m.end(), [](const pfProcInfo& p) { return p.rssKb > 0; }))
            break;
        usleep(10000);
    }
    ASSERT_EQ(m.size(), 3u);
    for (size_t i = 0; i < m.size(); i++) {
        EXPECT_EQ(m[i].pgid, g.leader);
        EXPECT_EQ(m[i].threads, 1);
        EXPECT_GT(m[i].rssKb, 0u);
        if (i > 0) {
            EXPECT_LT(m[i - 1].pid, m[i].pid);
        }
    }
    // The forked sleepers are children of the shell that became the leader.
    EXPECT_EQ(m[1].ppid, g.leader);

    pfProcInfo self;
    ASSERT_EQ(pfProcRead(getpid(), &self), 0);
    EXPECT_EQ(self.pid, getpid());
    EXPECT_EQ(self.pgid, getpgrp());
    EXPECT_GE(self.threads, 1);
    pfProcInfo gone;
    EXPECT_EQ(pfProcRead(0x3ffffff, &gone), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(PfJob, RecordsMapANameToALiveGroup) {
    testutil::TempDir dir;
    Group g("exec sleep 100");
    ASSERT_TRUE(g.waitLive(1));
    const char* d = dir.path().c_str();
    EXPECT_EQ(pfJobRecordRead(d, "NQXJob7"), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(pfJobRecordWrite(d, "NQXJob7", g.leader), 0);
    EXPECT_EQ(pfJobRecordRead(d, "NQXJob7"), g.leader);
    EXPECT_EQ(testutil::readFile(dir.file("NQXJob7")), std::to_string(g.leader) + "\n");
    // Names that would leave the directory are refused.
    for (const char* bad : {"", "..", "a/b"}) {
        EXPECT_EQ(pfJobRecordWrite(d, bad, g.leader), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
    // Damaged records.
    for (const char* text : {"", "abc\n", "-5\n", "12x\n", "99999999999\n"}) {
        testutil::writeFile(dir.file("NQXJob8"), text);
        EXPECT_EQ(pfJobRecordRead(d, "NQXJob8"), -1) << text;
        EXPECT_EQ(errno, EINVAL) << text;
    }
    // A group with nobody left is no job.
    kill(-g.leader, SIGKILL);
    waitpid(g.leader, nullptr, 0);
    EXPECT_EQ(pfJobRecordRead(d, "NQXJob7"), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(pfJobRecordRemove(d, "NQXJob7"), 0);
    EXPECT_FALSE(testutil::exists(dir.file("NQXJob7")));
    EXPECT_EQ(pfJobRecordRemove(d, "NQXJob7"), 0);
}

TEST(PfJob, LocalMessagesEndAtTheirNul) {
    testutil::TempDir dir;
    std::string run = dir.path() + "/run";
    int lfd = pfLocalListen(run.c_str(), "NQXJobCntl.5");
    ASSERT_GE(lfd, 0);
    struct stat st;
    ASSERT_EQ(stat((run + "/NQXJobCntl.5").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(pfLocalAccept(lfd, 0), -2);
    int c = pfLocalConnect(run.c_str(), "NQXJobCntl.5");
    ASSERT_GE(c, 0);
    int s = pfLocalAccept(lfd, 1000);
    ASSERT_GE(s, 0);
    uid_t uid = 1;
    ASSERT_EQ(pfLocalPeerUid(s, &uid), 0);
    EXPECT_EQ(uid, geteuid());
    // Two messages in one write are read one by one.
    const char two[] = "1024 16 0\0001025 1031";
    ASSERT_EQ(pfLocalWrite(c, two, sizeof two), static_cast<int>(sizeof two));
    char buf[64];
    ASSERT_EQ(pfLocalReadMsg(s, buf, sizeof buf, 1000), 10);
    EXPECT_STREQ(buf, "1024 16 0");
    ASSERT_EQ(pfLocalReadMsg(s, buf, sizeof buf, 1000), 10);
    EXPECT_STREQ(buf, "1025 1031");
    // A message without its NUL is cut at the limit; a rest that never
    // ends is no message.
    std::string longText(80, '7');
    ASSERT_EQ(pfLocalWrite(c, longText.data(), 80), 80);
    EXPECT_EQ(pfLocalReadMsg(s, buf, 64, 1000), 64);
    EXPECT_EQ(pfLocalReadMsg(s, buf, 64, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    close(c);
    EXPECT_EQ(pfLocalReadMsg(s, buf, 64, 1000), 0);
    close(s);
    close(lfd);
    // Another kind of file at the socket's place is not replaced.
    testutil::writeFile(run + "/NQXJobCntl.6", "x");
    EXPECT_EQ(pfLocalListen(run.c_str(), "NQXJobCntl.6"), -1);
    EXPECT_EQ(errno, EEXIST);
    // Nobody listening at a left-over socket: as if there were none.
    EXPECT_EQ(pfLocalConnect(run.c_str(), "NQXJobCntl.5"), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
