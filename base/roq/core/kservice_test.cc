// Service heartbeats served by the daemon core in the test process over a
// real UDP channel: each service clears its down bit on the local host, a
// heartbeat from another host is ignored, and the execution manager's
// heartbeat counts only while the kernel services are managed.
//
// Supervision: shell scripts stand in for the kernel services (programs
// outside this system), the event plug-in of the Windows-layer tests
// records the events it receives, and the injected clock drives the
// back-off and heartbeat rules.
#include "base/roq/core/kservice.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/roq/conf/dircopy.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/roqparam.h"
#include "base/roq/core/loop.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "msg/masterlist.h"
#include "msg/reqcode.h"
#include "nt/eventpost.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

class Heartbeats : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        savedZeb_ = zebEnabled;
        pfClockSet(1000000, 0);
    }
    void TearDown() override {
        zebEnabled = savedZeb_;
        resetKservices_();
        pfClockReal();
        UdpDaemonFixture::TearDown();
    }
    void beat(const char* addr, int service) {
        // The services run as root, which a datagram proves from a
        // reserved port only.
        auto c = testutil::UdpClient::reserved(addr);
        ASSERT_TRUE(c);
        beatFrom(*c, service);
    }
    void beatFrom(testutil::UdpClient& c, int service) {
        std::vector<char> body(4);
        XDR x;
        xdrmem_create(&x, body.data(), 4, XDR_ENCODE);
        xdr_int(&x, &service);
        xdr_destroy(&x);
        auto rep = ask(c, ROQ_SERV_AVAIL, 34, body);
        EXPECT_FALSE(rep) << "a heartbeat is not answered";
    }
    int savedZeb_ = 0;
};

TEST_F(Heartbeats, EachServiceClearsItsDownBit) {
    const uint32_t down = HOST_STAT_RESDOWN | HOST_STAT_SORVDOWN | HOST_STAT_DRUDOWN;
    struct Case {
        const char* what;
        const char* from;
        int service;
        bool managed;
        uint32_t status;  // word 0 after the heartbeat
    };
    const Case cases[] = {
        {"remote execution", "127.0.0.1", SERV_REX, false, down & ~HOST_STAT_RESDOWN},
        {"batch slave", "127.0.0.1", SERV_SBD, false, down & ~HOST_STAT_SORVDOWN},
        {"batch slave reporting", "127.0.0.1", SERV_SBD_REPORT, false,
         (down & ~HOST_STAT_SORVDOWN) | HOST_STAT_SORV_REPORTING},
        {"execution manager, managed", "127.0.0.1", SERV_DRU, true, down & ~HOST_STAT_DRUDOWN},
        {"execution manager, not managed", "127.0.0.1", SERV_DRU, false,
         (down & ~HOST_STAT_SORVDOWN) | HOST_STAT_SORV_REPORTING},
        {"another host", "127.0.0.2", SERV_REX, false, down},
        {"an unknown service", "127.0.0.1", 9, false, down},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zebEnabled = c.managed ? 1 : 0;
        me_->status[0] = down;
        druRec.lastOk = -1;
        beat(c.from, c.service);
        EXPECT_EQ(me_->status[0], c.status);
        EXPECT_EQ(druRec.lastOk, c.managed ? 1000000 : -1);
    }
    EXPECT_TRUE(log_.has("servAvailReq: Request from non-local host: <cl2>"));
    EXPECT_TRUE(log_.has("servAvailReq: Invalid service  9"));
    EXPECT_EQ(rexHeartbeatTime, 1000000);
}

// A heartbeat hides a dead service: only root of this host is believed,
// not an ordinary user of it.
TEST_F(Heartbeats, AnOrdinaryUserOfThisHostHidesNothing) {
    const uint32_t down = HOST_STAT_RESDOWN | HOST_STAT_SORVDOWN | HOST_STAT_DRUDOWN;
    zebEnabled = 1;
    for (int service : {SERV_REX, SERV_SBD, SERV_DRU, SERV_SBD_REPORT}) {
        SCOPED_TRACE(service);
        auto user = testutil::UdpClient::ownedBy(65534, 65534, "127.0.0.1");
        ASSERT_TRUE(user);
        me_->status[0] = down;
        druRec.lastOk = -1;
        beatFrom(*user, service);
        EXPECT_EQ(me_->status[0], down);
        EXPECT_EQ(druRec.lastOk, -1);
    }
    EXPECT_EQ(rexHeartbeatTime, 0);
    EXPECT_TRUE(
        log_.has("servAvailReq: Request from <127.0.0.1> refused: not from root of this host"));
}

const time_t T0 = 1000000;

class Supervision : public Heartbeats {
  protected:
    void SetUp() override {
        Heartbeats::SetUp();
        zebEnabled = 1;
        pfClockSet(T0, 0);
        testutil::setRoqParam(RQP_ZEB_SERVERDIR, dir_.path().c_str());
        events_ = dir_.file("events");
    }
    void TearDown() override {
        for (kserviceRec* rec : {&druRec, &kaxdRec})
            stop(rec);
        unsetenv("ZEB_DISABLE_AUTOSTART");
        testutil::setRoqParam(RQP_ZEB_SERVERDIR, nullptr);
        testutil::setRoqParam(RQP_ZEB_BACKUPDIR, nullptr);
        setNq(NQP_ZEB_WORKDIR, nullptr);
        roqSettingsForTest_().snapshotBackup = 0;
        setOperationMode_(0);
        Heartbeats::TearDown();
    }
    // A service script: it notes each start in "<name>.starts" (its
    // arguments, process id and group, nice value, some of its
    // environment), then runs tail.
    void script(const char* name, const std::string& tail) {
        const std::string path = dir_.file(name);
        testutil::writeFile(path,
                            "#!/bin/sh\nargs=\"$*\"\nset -- $(cat /proc/$$/stat)\n"
                            "echo \"$args|pid=$1|pgrp=$5|nice=${19}|"
                            "$STARTED_BY_ROQ|$ZEB_INST_AS_APP\" >> " +
                                path + ".starts\n" + tail + "\n");
        chmod(path.c_str(), 0755);
    }
    std::vector<std::string> starts(const char* name) {
        const std::string path = dir_.file(name) + ".starts";
        return testutil::exists(path) ? testutil::readLines(path) : std::vector<std::string>{};
    }
    void init(const char* disabled) {
        if (disabled != nullptr)
            setenv("ZEB_DISABLE_AUTOSTART", disabled, 1);
        ASSERT_EQ(initkservice(), 0);
    }
    void pass(time_t at) {
        pfClockSet(at, 0);
        monitorks();
    }
    // Waits (bounded) until the child-exit callback has noticed the
    // service's exit.
    bool waitExit(kserviceRec* rec) {
        for (testutil::Deadline d(std::chrono::seconds(10)); !d.passed() && !rec->exited;) {
            childExitCallback();
            if (!rec->exited)
                usleep(10000);
        }
        return rec->exited != 0;
    }
    void stop(kserviceRec* rec) {
        if (rec->pid > 0) {
            termkservice(rec);
            waitExit(rec);
        }
        rec->exited = 0;
    }
    int loadPlugin() {
        return startEventPlugins(ROQ_NT_PLUGIN_DIR, ("eventplug_a[p|ok|" + events_ + "]").c_str(),
                                 "LOG_INFO");
    }
    std::vector<std::string> events() {
        return testutil::exists(events_) ? testutil::readLines(events_)
                                         : std::vector<std::string>{};
    }
    std::string events_;
};

TEST_F(Supervision, StartInOwnGroupAndStopByInterrupt) {
    script("dru", "exec sleep 60");
    init("kaxd");
    ASSERT_EQ(loadPlugin(), 1);
    ASSERT_EQ(startkservice(&druRec), 0);
    ASSERT_GT(druRec.pid, 0);
    for (testutil::Deadline d(std::chrono::seconds(5)); !d.passed() && starts("dru").empty();)
        usleep(10000);
    const std::string pid = std::to_string(druRec.pid);
    EXPECT_EQ(starts("dru"), std::vector<std::string>{"-p " + std::to_string(getpid()) + "|pid=" +
                                                      pid + "|pgrp=" + pid + "|nice=0|y|Y"});

    termkservice(&druRec);
    ASSERT_TRUE(waitExit(&druRec));
    EXPECT_EQ(druRec.pid, -1);
    logkservice_exited(&druRec);
    EXPECT_TRUE(
        log_.has("logkservice_exited: kernel service dru dies with signal <2> termination"));
    EXPECT_EQ(druRec.exited, 0);
    auto got = events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1],
              "event p zeb_roq 2 EVENT_SYS_DRU_DOWN 2 1 System daemon DRU is down on host <h1> in "
              "cluster <c1>");

    // The lowest-priority mode starts it at nice 19.
    setOperationMode_(1);
    ASSERT_EQ(startkservice(&druRec), 0);
    for (testutil::Deadline d(std::chrono::seconds(5)); !d.passed() && starts("dru").size() < 2;)
        usleep(10000);
    ASSERT_EQ(starts("dru").size(), 2u);
    EXPECT_NE(starts("dru")[1].find("|nice=19|"), std::string::npos) << starts("dru")[1];

    // A missing program is reported once and counted as an exit.
    stop(&druRec);
    unlink(dir_.file("dru").c_str());
    druRec.exitCount = 0;
    EXPECT_EQ(startkservice(&druRec), -1);
    EXPECT_EQ(startkservice(&druRec), -1);
    EXPECT_EQ(druRec.exitCount, 2);
    EXPECT_EQ(log_.count("startkservice: cannot access binary " + dir_.file("dru")), 1);
}

// A supervisor started from a background shell ignores SIGINT (and may
// block or ignore more): the services it starts get every signal's
// default action and an empty mask, so that the interrupt still stops
// them.
TEST_F(Supervision, ServicesOfASupervisorThatIgnoresSignalsStopByInterrupt) {
    struct Saved {
        int sig;
        struct sigaction action;
    };
    std::vector<Saved> saved;
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1}) {
        Saved s{sig, {}};
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(sigaction(sig, &ignore, &s.action), 0);
        saved.push_back(s);
    }
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    struct Restore {
        std::vector<Saved>& saved;
        sigset_t& mask;
        ~Restore() {
            pthread_sigmask(SIG_SETMASK, &mask, nullptr);
            for (const Saved& s : saved)
                sigaction(s.sig, &s.action, nullptr);
        }
    } restore{saved, before};

    // The shell reads its own status with its builtins: a program it
    // started to read it would race the shell, which blocks every signal
    // while it starts a program and opens its mask again only once that
    // program runs.
    const std::string sigs = dir_.file("dru.sigs");
    script("dru",
           "while IFS= read -r l; do case $l in SigBlk:*|SigIgn:*) printf '%s\\n' \"$l\";; "
           "esac; done < /proc/$$/status > " +
               sigs + ".part && mv " + sigs + ".part " + sigs + "\nexec sleep 60");
    init("kaxd");
    ASSERT_EQ(startkservice(&druRec), 0);
    ASSERT_GT(druRec.pid, 0);
    for (testutil::Deadline d(std::chrono::seconds(5)); !d.passed() && !testutil::exists(sigs);)
        usleep(10000);
    ASSERT_TRUE(testutil::exists(sigs));
    EXPECT_EQ(testutil::readLines(sigs),
              (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));

    termkservice(&druRec);
    ASSERT_TRUE(waitExit(&druRec));
    logkservice_exited(&druRec);
    EXPECT_TRUE(
        log_.has("logkservice_exited: kernel service dru dies with signal <2> termination"));
}

TEST_F(Supervision, RepeatedExitsBackOff) {
    script("dru", "exit 1");
    init("kaxd");
    struct Step {
        time_t at;
        size_t starts;  // starts so far after the pass
        int exitCount;  // after the exit of a started run
        bool down;      // dru marked down after the pass
    };
    const Step steps[] = {
        {T0, 1, 0, false},      {T0 + 4, 1, 0, false},   // within the sample interval
        {T0 + 5, 2, 1, false},  {T0 + 10, 3, 2, false},  //
        {T0 + 15, 3, 2, true},                           // 10 s after two repeats
        {T0 + 20, 4, 3, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at - T0);
        const size_t before = starts("dru").size();
        pass(s.at);
        if (s.starts > before) {
            ASSERT_TRUE(waitExit(&druRec));
            logkservice_exited(&druRec);
            EXPECT_EQ(druRec.lastStatus, 256);
            EXPECT_EQ(druRec.exitCount, s.exitCount);
        }
        EXPECT_EQ(starts("dru").size(), s.starts);
        EXPECT_EQ((me_->status[0] & HOST_STAT_DRUDOWN) != 0, s.down);
    }
    EXPECT_TRUE(log_.has("logkservice_exited: kernel service dru exited with value <1>"));
}

TEST_F(Supervision, MissingHeartbeatsMarkDruDown) {
    script("dru", "exec sleep 60");
    init("kaxd");
    pass(T0);
    ASSERT_GT(druRec.pid, 0);
    const std::string late = "monitorks: Didn't receive DRU (" + std::to_string(druRec.pid) +
                             ") heartbeat for more than 300 seconds";
    // Steps under 150 s: the silence counts.
    for (time_t at = T0 + 100; at <= T0 + 300; at += 100) {
        pass(at);
        EXPECT_EQ(me_->status[0] & HOST_STAT_DRUDOWN, 0u) << at - T0;
    }
    pass(T0 + 400);
    EXPECT_NE(me_->status[0] & HOST_STAT_DRUDOWN, 0u);
    pass(T0 + 500);
    EXPECT_EQ(log_.count(late), 1) << "logged once";

    // The next heartbeat clears the mark.
    beat("127.0.0.1", SERV_DRU);
    EXPECT_EQ(me_->status[0] & HOST_STAT_DRUDOWN, 0u);
    EXPECT_EQ(druRec.lastOk, T0 + 500);

    // A pass after a longer gap (the daemon did not run) moves the last
    // heartbeat forward by the gap.
    pass(T0 + 1600);
    EXPECT_EQ(druRec.lastOk, T0 + 1600);
    EXPECT_EQ(me_->status[0] & HOST_STAT_DRUDOWN, 0u);
    for (time_t at = T0 + 1700; at <= T0 + 2000; at += 100)
        pass(at);
    EXPECT_NE(me_->status[0] & HOST_STAT_DRUDOWN, 0u);
    EXPECT_EQ(log_.count(late), 2);
}

TEST_F(Supervision, AutostartDisabled) {
    script("dru", "exec sleep 60");
    script("kaxd", "exec sleep 60");
    init("dru KAXD");
    EXPECT_TRUE(log_.has("initkservice: disable dru auto start"));
    EXPECT_TRUE(log_.has("initkservice: disable kaxd auto start"));
    for (time_t at = T0; at <= T0 + 300; at += 100) {
        pass(at);
        EXPECT_EQ(me_->status[0] & HOST_STAT_DRUDOWN, 0u);
    }
    pass(T0 + 400);
    EXPECT_NE(me_->status[0] & HOST_STAT_DRUDOWN, 0u) << "no heartbeat for 300 s";
    EXPECT_TRUE(starts("dru").empty());
    EXPECT_TRUE(starts("kaxd").empty());
    EXPECT_EQ(druRec.pid, -1);
    EXPECT_EQ(kaxdRec.pid, -1);
}

TEST_F(Supervision, KaxdFailureBacksUpItsWorkDirectory) {
    script("kaxd", "exit 1");
    init("dru");
    ASSERT_EQ(loadPlugin(), 1);
    setNq(NQP_ZEB_WORKDIR, dir_.file("work").c_str());
    ASSERT_EQ(makeDir(dir_.file("work/kaxd/sub").c_str()), 1);
    testutil::writeFile(dir_.file("work/kaxd/sub/state"), "s1\n");
    ASSERT_EQ(makeDir(dir_.file("backup").c_str()), 1);
    testutil::setRoqParam(RQP_ZEB_BACKUPDIR, dir_.file("backup").c_str());
    roqSettingsForTest_().snapshotBackup = 1;

    pass(T0);
    ASSERT_GT(kaxdRec.pid, 0);
    const int pid = kaxdRec.pid;
    ASSERT_TRUE(waitExit(&kaxdRec));
    logkservice_exited(&kaxdRec);
    EXPECT_TRUE(log_.has("logkservice_exited: kernel service kaxd exited with value <1>"));
    char stamp[64];
    const time_t t0 = T0;
    struct tm local;
    strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", localtime_r(&t0, &local));
    const std::string copy =
        dir_.file("backup") + "/kaxd_" + stamp + "_" + std::to_string(pid) + "/sub/state";
    ASSERT_TRUE(testutil::exists(copy)) << copy;
    EXPECT_EQ(testutil::readFile(copy), "s1\n");

    // The next pass reports the kernel daemon down once per outage and
    // waits out the sample interval before starting it again.
    pass(T0 + 1);
    pass(T0 + 2);
    auto got = events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1],
              "event p zeb_roq 1 EVENT_SYS_KAXD_DOWN 2 1 System daemon KAXD is down on host <h1> "
              "in cluster <c1>");
    EXPECT_EQ(starts("kaxd").size(), 1u);
    EXPECT_EQ(kaxdRec.pid, -1);
    pass(T0 + 5);
    EXPECT_GT(kaxdRec.pid, 0);
    EXPECT_NE(kaxdRec.pid, pid);
}

TEST_F(Supervision, PluginLists) {
    const std::string dir = ROQ_NT_PLUGIN_DIR;
    const std::string arg = "|ok|" + events_;
    struct Case {
        const char* dir;
        std::string list;
        int result;
    } cases[] = {
        {ROQ_NT_PLUGIN_DIR, "", -3},
        {ROQ_NT_PLUGIN_DIR, "eventplug_a[a" + arg + "] eventplug_b[b" + arg + "]", 2},
        {ROQ_NT_PLUGIN_DIR, "none_such[x" + arg + "] eventplug_b[b" + arg + "]", 1},
        {nullptr, dir + "/eventplug_a[a" + arg + "]", 1},
        {ROQ_NT_PLUGIN_DIR, "none_such[x]", -3},
    };
    EXPECT_EQ(startEventPlugins(ROQ_NT_PLUGIN_DIR, nullptr, "LOG_INFO"), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(startEventPlugins(c.dir, c.list.c_str(), "LOG_ERR"), c.result);
        unloadEventPlugins();
    }
}

}  // namespace
