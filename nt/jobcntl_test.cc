// The job of this process and its control connection, with real jobs
// (shells that fork sleepers), real sockets and /proc.
#include "nt/jobcntl.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nt/cntlpipe.h"
#include "nt/jobobj.h"
#include "nt/proc.h"
#include "nt/testhooks.h"
#include "nt/vopinfo.h"
#include "platform/job.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

struct ShellArgs {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit ShellArgs(const std::string& script) {
        words = {"/bin/sh", "-c", script};
        for (std::string& w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
    }
    char** get() { return argv.data(); }
};

class JobCntl : public ::testing::Test {
  protected:
    testutil::TempDir dir_;
    std::string run_;
    bool waited_ = true;
    childProc job_ = {};

    void SetUp() override {
        // Other users reach the control socket through the run directory.
        chmod(dir_.path().c_str(), 0755);
        run_ = dir_.path() + "/run";
        testutil::setParam(NQP_NQX_RUNDIR, run_.c_str());
        ASSERT_EQ(initProcTable_(nullptr), 0);
    }
    void TearDown() override {
        if (!waited_) {
            kill(-static_cast<pid_t>(job_.pid), SIGKILL);
            int status;
            procWaitChld_(static_cast<pid_t>(job_.jobId), &status, nullptr, PROC_WJOB);
        }
        EXPECT_EQ(resetJobCntl_(), 0);
        EXPECT_EQ(procTableCount_(), 0);
        testutil::setParam(NQP_NQX_RUNDIR, nullptr);
    }
    void start(const char* script, size_t live = 0) {
        ShellArgs args(script);
        ASSERT_EQ(procStart_(args.get(), nullptr, PROC_JOB, nullptr, &job_), 0);
        waited_ = false;
        if (live > 0) {
            ASSERT_TRUE(waitLive(live, 0));
        }
    }
    int wait(procRusage* usage = nullptr) {
        int status = -1;
        EXPECT_EQ(procWaitChld_(static_cast<pid_t>(job_.jobId), &status, usage, PROC_WJOB), 0);
        waited_ = true;
        return status;
    }
    // Waits (bounded) until the job's group shows n live processes, st of
    // them stopped.
    bool waitLive(size_t n, size_t st) {
        for (int i = 0; i < 500; i++) {
            std::vector<pfProcInfo> m;
            size_t live = 0, stopped = 0;
            if (pfGroupMembers(static_cast<pid_t>(job_.pid), &m) == 0)
                for (const pfProcInfo& p : m) {
                    live += p.state != 'Z';
                    stopped += p.state == 'T';
                }
            if (live == n && stopped == st)
                return true;
            usleep(10000);
        }
        return false;
    }
    std::string pipeName() const { return "NQXJobCntl." + std::to_string(job_.jobId); }
    // One raw exchange: the request as given, the reply text.
    std::string raw(const std::string& text) {
        int fd = pfLocalConnect(run_.c_str(), pipeName().c_str());
        if (fd < 0)
            return "no connection";
        pfLocalWrite(fd, text.c_str(), static_cast<int>(text.size()) + 1);
        char reply[64];
        int n = pfLocalReadMsg(fd, reply, sizeof reply, 10000);
        close(fd);
        return n > 0 ? std::string(reply) : "no reply";
    }
    int request(int code, int arg = 0, int extra = 0) {
        return sigCntlRequest_(nullptr, job_.jobId, extra, code, nullptr, arg, CNTL_JOB_PIPE);
    }
};

TEST_F(JobCntl, AJobEndsWhenItsLastProcessHasGone) {
    std::string mark = dir_.file("late");
    std::string script = "(sleep 0.3; touch " + mark + ") & exit 5";
    start(script.c_str());
    EXPECT_EQ(job_.jobId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(job_.flags & PROC_IS_JOB, PROC_IS_JOB);
    // The job is found by its name while it runs.
    EXPECT_TRUE(testutil::exists(run_ + "/NQXJob" + std::to_string(job_.jobId)));
    EXPECT_EQ(request(0), 0);
    procRusage usage;
    EXPECT_EQ(wait(&usage), wStatusFromCode(5));
    // The orphan outlived the first process, and the job waited for it.
    EXPECT_TRUE(testutil::exists(mark));
    EXPECT_GE(usage.ru_utime, 0);
    EXPECT_EQ(usage.ru_minflt, -1);
    EXPECT_FALSE(testutil::exists(run_ + "/NQXJob" + std::to_string(job_.jobId)));
    EXPECT_FALSE(testutil::exists(run_ + "/" + pipeName()));
    EXPECT_EQ(request(0), -1);
    // One job in a process's life.
    ShellArgs again("exit 0");
    childProc second;
    EXPECT_EQ(procStart_(again.get(), nullptr, PROC_JOB, nullptr, &second), JOB_ERR_BUSY);
}

TEST_F(JobCntl, ProtocolTable) {
    start("sleep 100 & exec sleep 100", 2);
    struct Row {
        const char* request;
        const char* reply;
        size_t stopped;
    } rows[] = {
        {"1024 16 0", "1025 16", 2},            // stop
        {"1024 16 0", "1025 1027", 2},          // already stopped
        {"1024 15 0", "1025 15", 0},            // continue
        {"1024 15 0", "1025 1027", 0},          // already running
        {"1033 15 0 1234", "1025 1029", 0},     // extra only with kill
        {"stop it", "1025 1030", 0},            // not numbers
        {"1024 4294967312 0", "1025 1030", 0},  // 16 in its low bits only
        {"1024 16", "1025 1030", 0},            // too few
        {"1024 16 0 7", "1025 1030", 0},        // four words need 1033
        {"1024 14 0", "1025 14", 0},            // SIGCHLD: delivered, ignored
        {"1024 25 0", "1025 1029", 0},          // no such signal
        {"1024 7 0 0", "1025 1030", 0},         // four words need 1033
    };
    for (const Row& r : rows) {
        EXPECT_EQ(raw(r.request), r.reply) << r.request;
        EXPECT_TRUE(waitLive(2, r.stopped)) << r.request;
    }
    EXPECT_EQ(jobCntlState_(), JOB_RUNNING);
    // The client's view of the same answers.
    EXPECT_EQ(request(16), 0);
    EXPECT_EQ(procSendSignal_(job_.jobId, 16, 0, CNTL_JOB_PIPE), 0);
    EXPECT_EQ(request(16), CNTL_ALREADY);
    EXPECT_EQ(request(15), 0);
    EXPECT_EQ(request(CNTL_USAGE), CNTL_BAD_REQ);
    // Code 0 only asks whether the pipe is there.
    EXPECT_EQ(sigCntlRequest_(nullptr, job_.jobId, 0, 0, nullptr, 0, CNTL_JOB_PIPE), 0);
    EXPECT_EQ(jobCntlState_(), JOB_RUNNING);
    EXPECT_EQ(procSendSignal_(job_.jobId, 40, 0, CNTL_JOB_PIPE), 3);
    EXPECT_EQ(sigCntlRequest_("no-such-host.example", job_.jobId, 0, 16, nullptr, 0, CNTL_JOB_PIPE),
              -1);
    // The process connection of this process is not made: nobody answers.
    EXPECT_EQ(sigCntlRequest_(nullptr, job_.jobId, 0, 16, nullptr, 0, 0), -1);
}

// Connections that say nothing hold no one: a stop behind sixteen of them
// is served at once (one connection at a time cost each 5 s), and they are
// dropped when the time for their request has passed.
TEST_F(JobCntl, SilentConnectionsDoNotDelayAStop) {
    start("sleep 100 & exec sleep 100", 2);
    std::vector<int> idle;
    for (int i = 0; i < 16; i++) {
        idle.push_back(pfLocalConnect(run_.c_str(), pipeName().c_str()));
        ASSERT_GE(idle.back(), 0);
    }
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(request(16), 0);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_TRUE(waitLive(2, 2));
    EXPECT_LT(took, std::chrono::seconds(5)) << "served behind the silent ones";
    // Each silent one is closed by the service at its deadline.
    char b;
    for (int fd : idle) {
        struct pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 15000), 1);
        EXPECT_EQ(recv(fd, &b, 1, 0), 0);
        close(fd);
    }
    EXPECT_EQ(request(15), 0);
}

// Local users holding the job's control socket in every way a request can
// be held - connections that say nothing, that add a byte now and then and
// never end their request, that ask for the usage and never acknowledge
// its status - hold no one else: a stop is answered while the service
// still holds every one of them (a service that waited on one would answer
// only once it had dropped it), and a usage exchange acknowledged late
// still ends with the usage.
TEST_F(JobCntl, HogsOfTheControlSocketDoNotDelayAStop) {
    start("sleep 100 & exec sleep 100", 2);
    struct Kind {
        const char* what;
        const char* first;  // sent at once ("" for nothing)
        bool trickles;      // adds a byte now and then
        bool asksUsage;     // then reads the usage status, never acknowledging it
    };
    const Kind kinds[] = {
        {"silent", "", false, false},
        {"trickling", "1024 1", true, false},
        {"usage never acknowledged", "1024 1026 0", false, true},
    };
    struct Hog {
        const Kind* kind;
        int fd;
    };
    std::vector<Hog> hogs;
    for (const Kind& k : kinds) {
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE(k.what);
            const int fd = pfLocalConnect(run_.c_str(), pipeName().c_str());
            ASSERT_GE(fd, 0);
            hogs.push_back({&k, fd});
            const size_t n = strlen(k.first) + (k.asksUsage ? 1 : 0);
            if (n > 0) {
                ASSERT_EQ(pfLocalWrite(fd, k.first, static_cast<int>(n)), static_cast<int>(n));
            }
        }
    }
    for (const Hog& h : hogs) {
        if (!h.kind->asksUsage)
            continue;
        char reply[64];
        ASSERT_GT(pfLocalReadMsg(h.fd, reply, sizeof reply, 10000), 0);
        EXPECT_STREQ(reply, "1025 1026");
    }
    std::atomic<bool> answered{false};
    std::thread trickler([&] {
        // At most 30 bytes: a request never grows whole or past the
        // message size by it.
        for (int i = 0; i < 30 && !answered; i++) {
            for (const Hog& h : hogs)
                if (h.kind->trickles)
                    send(h.fd, "2", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const int stopped = request(16);
    answered = true;
    trickler.join();
    EXPECT_EQ(stopped, 0);
    EXPECT_TRUE(waitLive(2, 2));
    // The service closes a connection by its end: nothing else is sent on
    // a held one.
    auto closedByService = [](int fd) {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    for (const Hog& h : hogs) {
        SCOPED_TRACE(h.kind->what);
        EXPECT_FALSE(closedByService(h.fd)) << "the stop was answered only after the drop";
    }
    // One usage exchange acknowledged now still ends with the usage of the
    // launcher and both processes.
    const auto late =
        std::find_if(hogs.begin(), hogs.end(), [](const Hog& h) { return h.kind->asksUsage; });
    ASSERT_NE(late, hogs.end());
    const char ack[] = "1025 1031";
    ASSERT_EQ(pfLocalWrite(late->fd, ack, sizeof ack), static_cast<int>(sizeof ack));
    std::vector<char> msg(208);
    EXPECT_EQ(pfLocalReadAll(late->fd, msg.data(), 208, 10000), 208);
    EXPECT_EQ(static_cast<unsigned char>(msg[0]) | (static_cast<unsigned char>(msg[1]) << 8), 204);
    // The others are dropped at the deadline of their whole request (reset
    // when the service left bytes unread).
    char b;
    for (const Hog& h : hogs) {
        SCOPED_TRACE(h.kind->what);
        struct pollfd p = {h.fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 15000), 1);
        EXPECT_LE(recv(h.fd, &b, 1, 0), 0);
        close(h.fd);
    }
    EXPECT_EQ(request(15), 0);
}

TEST_F(JobCntl, AnIntervalThatIsNoNumberIsIgnoredWithAWarning) {
    testutil::LogCapture log;
    testutil::setParam(NQP_NQX_JOB_PROC_CHKINTERVAL, "abc");
    start("exec sleep 100", 1);
    testutil::setParam(NQP_NQX_JOB_PROC_CHKINTERVAL, nullptr);
    EXPECT_EQ(request(15), CNTL_ALREADY);  // served: the thread is past its start
    EXPECT_EQ(log.levelOf("jobCntlThrd: invalid value of NQX_JOB_PROC_CHKINTERVAL abc, ignored"),
              LOG_WARNING);
}

TEST_F(JobCntl, AJobThatEndsOnTheInterruptIsNotTerminated) {
    start("exec sleep 100", 1);
    EXPECT_EQ(request(7, 300), CNTL_SOFT_END);
    int status = wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

TEST_F(JobCntl, AJobThatIgnoresTheInterruptEndsOnTerminate) {
    start("trap '' INT; sleep 100", 2);
    EXPECT_EQ(request(7, 300), CNTL_SOFT_END);
    int status = wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(JobCntl, AStubbornJobIsKilledWithNothingLeft) {
    start("trap '' INT TERM; sleep 100 & sleep 100 & wait", 3);
    pid_t group = static_cast<pid_t>(job_.pid);
    EXPECT_EQ(procSendSignal_(job_.jobId, 7, 200, CNTL_JOB_PIPE), 0);
    int status = wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<pfProcInfo> left;
    ASSERT_EQ(pfGroupMembers(group, &left), 0);
    for (const pfProcInfo& p : left)
        EXPECT_EQ(p.state, 'Z') << p.pid;
}

TEST_F(JobCntl, KillCanSpareOneProcess) {
    start("sleep 100 & exec sleep 100", 2);
    std::vector<pfProcInfo> m;
    ASSERT_EQ(pfGroupMembers(static_cast<pid_t>(job_.pid), &m), 0);
    ASSERT_EQ(m.size(), 2u);
    pid_t spared = m[1].pid;
    EXPECT_EQ(request(7, 0, spared), 0);
    EXPECT_TRUE(waitLive(1, 0));
    EXPECT_EQ(kill(spared, 0), 0);
    kill(spared, SIGKILL);
    EXPECT_EQ(WTERMSIG(wait()), SIGKILL);
}

TEST_F(JobCntl, APeerRunningAsNobodyIsRefused) {
    start("exec sleep 100", 1);
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    uid_t nobody = pw->pw_uid;
    gid_t group = pw->pw_gid;
    std::string run = run_, name = pipeName();
    pid_t child = fork();
    if (child == 0) {
        if (setgid(group) != 0 || setuid(nobody) != 0)
            _exit(2);
        int fd = pfLocalConnect(run.c_str(), name.c_str());
        if (fd < 0)
            _exit(3);
        const char req[] = "1024 16 0";
        pfLocalWrite(fd, req, sizeof req);
        char reply[64];
        if (pfLocalReadMsg(fd, reply, sizeof reply, 10000) <= 0)
            _exit(4);
        _exit(strcmp(reply, "1025 1028") == 0 ? 0 : 5);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(waitLive(1, 0));
    // Usage needs no check.
    EXPECT_EQ(jobCntlState_(), JOB_RUNNING);
}

// The control socket's waiting slots are shared per account: a user who
// opens 64 connections keeps only its share of them, and root's stop is
// answered beside them.
TEST_F(JobCntl, AUserHoldsOnlyItsShareOfTheControlSocket) {
    start("sleep 100 & exec sleep 100", 2);
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t nobody = pw->pw_uid;
    const gid_t group = pw->pw_gid;
    const std::string run = run_, name = pipeName();
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(group) != 0 || setuid(nobody) != 0)
            _exit(200);
        // A full backlog is tried again while the service refuses the
        // connections beyond the share.
        std::vector<int> mine;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (mine.size() < 64 && std::chrono::steady_clock::now() < until) {
            const int fd = pfLocalConnect(run.c_str(), name.c_str());
            if (fd >= 0)
                mine.push_back(fd);
            else
                usleep(1000);
        }
        char b = 0;
        if (write(toParent[1], &b, 1) != 1 || read(toChild[0], &b, 1) != 1)
            _exit(201);
        int open = 0;
        for (int fd : mine) {
            struct pollfd p = {fd, POLLIN, 0};
            open += poll(&p, 1, 0) == 0 ? 1 : 0;
        }
        _exit(open);
    }
    close(toParent[1]);
    close(toChild[0]);
    char b = 0;
    ASSERT_EQ(read(toParent[0], &b, 1), 1);
    EXPECT_EQ(request(16), 0);
    EXPECT_TRUE(waitLive(2, 2));
    ASSERT_EQ(write(toChild[1], &b, 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(toParent[0]);
    close(toChild[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_LE(WEXITSTATUS(status), 8) << "connections of the user still held";
    EXPECT_EQ(request(15), 0);
}

TEST_F(JobCntl, ControllersAreMatchedByExactName) {
    procStdHandles std;
    memset(&std, 0, sizeof std);
    std.niceValue = -1;
    char upper[] = "ROOT", other[] = "Root";
    std.controlUser1 = upper;
    std.controlUser2 = other;
    ShellArgs args("exec sleep 100");
    ASSERT_EQ(procStart_(args.get(), nullptr, PROC_JOB, &std, &job_), 0);
    waited_ = false;
    ASSERT_EQ(getuid(), 0u);
    EXPECT_EQ(raw("1024 16 0"), "1025 1028");
    EXPECT_EQ(raw("1024 7 100"), "1025 1028");
    EXPECT_TRUE(waitLive(1, 0));
    // Usage is for everybody.
    jRusage ru;
    ASSERT_EQ(sigCntlRequest_(nullptr, job_.jobId, 0, CNTL_USAGE, &ru, 0, CNTL_JOB_PIPE), 0);
    EXPECT_EQ(ru.npids, 2);
    free(ru.pidInfo);
    free(ru.pgid);
}

TEST_F(JobCntl, UsageMessageSizeAndContent) {
    start("sleep 100 & exec sleep 100", 2);
    int fd = pfLocalConnect(run_.c_str(), pipeName().c_str());
    ASSERT_GE(fd, 0);
    const char req[] = "1024 1026 0";
    ASSERT_EQ(pfLocalWrite(fd, req, sizeof req), static_cast<int>(sizeof req));
    char reply[64];
    ASSERT_GT(pfLocalReadMsg(fd, reply, sizeof reply, 10000), 0);
    EXPECT_STREQ(reply, "1025 1026");
    const char ack[] = "1025 1031";
    ASSERT_EQ(pfLocalWrite(fd, ack, sizeof ack), static_cast<int>(sizeof ack));
    // The launcher and two processes: 160 + 3 * 16 bytes, size word 204.
    std::vector<char> msg(208);
    ASSERT_EQ(pfLocalReadAll(fd, msg.data(), 208, 10000), 208);
    char extra;
    EXPECT_EQ(pfLocalReadAll(fd, &extra, 1, 1000), 0);  // closed after the message
    close(fd);
    EXPECT_EQ(static_cast<unsigned char>(msg[0]) | (static_cast<unsigned char>(msg[1]) << 8), 204);
    jRusage ru;
    ASSERT_EQ(setBufToJRusage(msg.data() + 4, 204, &ru), 0);
    ASSERT_EQ(ru.npids, 3);
    EXPECT_EQ(ru.pidInfo[0].pid, static_cast<int32_t>(job_.jobId));
    EXPECT_EQ(ru.pidInfo[0].pgid, static_cast<int32_t>(job_.jobId));
    EXPECT_EQ(ru.pidInfo[1].pid, static_cast<int32_t>(job_.pid));
    EXPECT_EQ(ru.pidInfo[2].pgid, static_cast<int32_t>(job_.jobId));
    ASSERT_EQ(ru.npgids, 1);
    EXPECT_EQ(ru.pgid[0], static_cast<int32_t>(job_.jobId));
    EXPECT_EQ(ru.nthreads, 3);
    EXPECT_GT(ru.mem, 0);
    free(ru.pidInfo);
    free(ru.pgid);
    // The library's way to the same answer.
    jRusage viaPipe;
    ASSERT_EQ(procGetRusage_(job_.jobId, &viaPipe, CNTL_JOB_PIPE), 0);
    EXPECT_EQ(viaPipe.npids, 3);
    free(viaPipe.pidInfo);
    free(viaPipe.pgid);
    EXPECT_EQ(procGetRusage_(job_.jobId, &viaPipe, 0), -1);
    jRusage* info = getJInfo_(nullptr, &job_.jobId);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->npids, 3);
    freeJRusage_(info);
}

TEST_F(JobCntl, UsageFallsBackOnTheNamedJob) {
    // A job of another program: a group and its record, no connection.
    pid_t leader = fork();
    if (leader == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", "sleep 100 & exec sleep 100", static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(leader, leader);
    uint32_t id = static_cast<uint32_t>(leader) + 200000;
    mkdir(run_.c_str(), 0755);
    ASSERT_EQ(pfJobRecordWrite(run_.c_str(), ("NQXJob" + std::to_string(id)).c_str(), leader), 0);
    jRusage ru = {};
    int rc = -1;
    const auto deadline =
        std::chrono::steady_clock::now() + testutil::scaled(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < deadline) {
        rc = procGetRusage_(id, &ru, CNTL_JOB_PIPE);
        if (rc == 0 && ru.npids == 2)
            break;
        if (rc == 0) {
            free(ru.pidInfo);
            free(ru.pgid);
        }
        usleep(10000);
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ru.npids, 2);
    EXPECT_EQ(ru.pgid[0], static_cast<int32_t>(id));
    free(ru.pidInfo);
    free(ru.pgid);
    // The leader is reaped here, but the group's other member dies when the
    // kernel gets to it and is reaped by whoever inherited it: the job is
    // gone once the group is.
    kill(-leader, SIGKILL);
    waitpid(leader, nullptr, 0);
    const auto gone = std::chrono::steady_clock::now() + testutil::scaled(std::chrono::seconds(10));
    while ((rc = procGetRusage_(id, &ru, CNTL_JOB_PIPE)) == 0 &&
           std::chrono::steady_clock::now() < gone) {
        free(ru.pidInfo);
        free(ru.pgid);
        usleep(10000);
    }
    EXPECT_EQ(rc, -1);
}

TEST(UsageBuffer, RecordsRoundTripAndBadCountsAreRefused) {
    pidInfoEnt pids[2] = {{11, 0, 7, 0}, {12, 0, 7, 0}};
    int32_t pgid = 7;
    jRusage in = {};
    in.mem = 100;
    in.swap = 300;
    in.utime = 4;
    in.stime = 5;
    in.npids = 2;
    in.pidInfo = pids;
    in.npgids = 1;
    in.pgid = &pgid;
    in.nthreads = 6;
    int size = jRusageMsgSize_(&in);
    EXPECT_EQ(size, 156 + 32);
    std::vector<char> buf(static_cast<size_t>(size));
    ASSERT_EQ(setJRusageToBuf(&in, buf.data(), size), 0);
    jRusage out;
    ASSERT_EQ(setBufToJRusage(buf.data(), size, &out), 0);
    EXPECT_EQ(out.mem, 100);
    EXPECT_EQ(out.swap, 300);
    EXPECT_EQ(out.utime, 4u);
    EXPECT_EQ(out.stime, 5u);
    ASSERT_EQ(out.npids, 2);
    EXPECT_EQ(out.pidInfo[1].pid, 12);
    EXPECT_EQ(out.pidInfo[1].pgid, 7);
    EXPECT_EQ(out.npgids, 1);
    EXPECT_EQ(out.pgid[0], 7);
    EXPECT_EQ(out.nthreads, 6);
    free(out.pidInfo);
    free(out.pgid);
    // Counts that the bytes cannot hold.
    std::vector<char> bad = buf;
    bad[16] = 100;  // npids
    EXPECT_EQ(setBufToJRusage(bad.data(), size, &out), -1);
    bad = buf;
    bad[20 + 16] = static_cast<char>(0xff);  // npgids
    bad[20 + 16 + 3] = 0x7f;
    EXPECT_EQ(setBufToJRusage(bad.data(), size, &out), -1);
    EXPECT_EQ(setBufToJRusage(buf.data(), 27, &out), -1);
    EXPECT_EQ(setJRusageToBuf(&in, buf.data(), 40), -1);
}

}  // namespace

namespace {

std::atomic<int> gHandled{0};
void onSignal(int signo) {
    gHandled = signo;
}

// The process control connection that procSignal_ makes and the process
// manager serves.
class ProcessCntl : public ::testing::Test {
  protected:
    testutil::TempDir dir_;
    // procSignal_ reads the cluster user name, which sets this variable.
    testutil::EnvVar execDomain_{"NQX_EXECUTE_DOMAIN", nullptr};
    void SetUp() override {
        testutil::setParam(NQP_NQX_RUNDIR, (dir_.path() + "/run").c_str());
        gHandled = 0;
    }
    void TearDown() override {
        procCloseCntlPipe_();
        testutil::setParam(NQP_NQX_RUNDIR, nullptr);
    }
    int ask(int code, jRusage* ru = nullptr) {
        return sigCntlRequest_(nullptr, static_cast<uint32_t>(getpid()), 0, code, ru, 0, 0);
    }
};

TEST_F(ProcessCntl, RegisteredHandlersRunOnRequest) {
    EXPECT_EQ(ask(12), -1);  // no connection before a handler is registered
    ASSERT_EQ(procSignal_(12, onSignal), nullptr);
    EXPECT_EQ(ask(12), 0);
    for (testutil::Deadline d(std::chrono::seconds(5)); !d.passed() && gHandled == 0;)
        usleep(10000);
    EXPECT_EQ(gHandled, 12);
    // No handler: done, nothing runs.
    EXPECT_EQ(ask(13), 0);
    struct Row {
        int code;
        int result;
    } rows[] = {{15, CNTL_BAD_REQ}, {16, CNTL_BAD_REQ}, {32, CNTL_BAD_REQ}};
    for (const Row& r : rows)
        EXPECT_EQ(ask(r.code), r.result) << r.code;
    jRusage ru;
    EXPECT_EQ(ask(CNTL_USAGE, &ru), CNTL_BAD_REQ);
    EXPECT_EQ(procSendSignal_(static_cast<uint32_t>(getpid()), 12, 0, 0), 0);
}

TEST_F(ProcessCntl, AGrantedKillAnswersAndEndsTheProcess) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        sigCntlServe(pair[1], 1);
        _exit(0);  // not reached when the kill was granted
    }
    close(pair[1]);
    const char req[] = "1024 7 0";
    ASSERT_EQ(pfLocalWrite(pair[0], req, sizeof req), static_cast<int>(sizeof req));
    char reply[64];
    ASSERT_GT(pfLocalReadMsg(pair[0], reply, sizeof reply, 10000), 0);
    EXPECT_STREQ(reply, "1025 7");
    close(pair[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
