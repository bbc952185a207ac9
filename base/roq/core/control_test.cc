// The control requests served by the daemon core over a real datagram
// channel: locks and their codes, the lock state a re-execution carries,
// the debug request's port and log-directory rules, the external programs'
// environment, the operation modes, the shutdown code, and the refusal of
// every state-changing request from an unprivileged port with a forged
// administrator.
#include "base/roq/core/control.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/roqparam.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/lockstate.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/election.h"
#include "base/roq/load/loadvector.h"
#include "msg/auth.h"
#include "msg/masterlist.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "nt/proc.h"
#include "util/procutil.h"
#include "util/ratelog.h"
#include "wmc/wmc.h"

namespace {

using testutil::UdpClient;

// A request body made by encode.
template <typename Encode>
std::vector<char> body(Encode encode) {
    std::vector<char> buf(8192);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    encode(&x);
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

ZEBHeader v34() {
    ZEBHeader h;
    initZEBHeader_(&h);
    return h;
}

void putAuth(XDR* x, int uid, const char* name) {
    nqxAuth a = {};
    a.uid = uid;
    snprintf(a.userName, sizeof a.userName, "%s", name);
    ZEBHeader h = v34();
    ASSERT_TRUE(xdr_nqxAuth(x, &a, &h));
}

class Control : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        roqSettingsForTest_().usePrivPorts = 0;  // the clients send from ports of their own
        const std::string logFile = log_.path();
        logDir_ = logFile.substr(0, logFile.rfind('/'));
        testutil::setRoqParam(RQP_ZEB_LOGDIR, logDir_.c_str());
        // The log suppresses a text that repeats the last one, which may be
        // the previous test's.
        nq_logmsg(LOG_ERR, "test: %s",
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        resetLockState_();
        resetControlState_();
        resetKservices_();
        setOperationMode_(0);
        setLoadSendNowForTest_(0);
        for (int r : {RQP_ZEB_LOGDIR, RQP_NQX_LOGDIR, RQP_ZEB_TIME_ROQ, RQP_NQX_TIME_ROQ})
            testutil::setRoqParam(r, nullptr);
        unsetenv("ZEB_EROQENV_GOOD_1");
        unsetenv("ZEB_OPERATION_MODE");
        UdpDaemonFixture::TearDown();
    }

    int code(UdpClient& c, int req, const std::vector<char>& b) {
        auto r = ask(c, req, 34, b);
        return r ? r->hdr.opCode : 0;
    }
    int lock(UdpClient& c, int op, int uid = 0, const char* name = "root", int64_t duration = 0) {
        return code(c, ROQ_LOCK_HOST, body([&](XDR* x) {
                        roqLockReq q = {};
                        q.uid = uid;
                        q.operation = op;
                        q.duration = duration;
                        snprintf(q.userName, sizeof q.userName, "%s", name);
                        ZEBHeader h = v34();
                        xdr_roqLockReq(x, &q, &h);
                    }));
    }
    std::vector<char> debugBody(int op, int level, const std::string& file,
                                const char* classes = "", int classMask = -1) {
        return body([&](XDR* x) {
            debugReq q = {};
            q.opCode = op;
            q.level = level;
            q.logClass = classMask;
            q.options = 0;
            q.hostName = const_cast<char*>("");
            snprintf(q.logFileName, sizeof q.logFileName, "%s", file.c_str());
            q.targetHost = const_cast<char*>(classes);
            ZEBHeader h = v34();
            xdr_debugReq(x, &q, &h);
        });
    }
    std::vector<char> authThen(int uid, const char* name,
                               const std::function<void(XDR*)>& rest = nullptr) {
        return body([&](XDR* x) {
            putAuth(x, uid, name);
            if (rest)
                rest(x);
        });
    }
    void setAdmins(const char* name) {
        cluster_->nAdmins = 1;
        cluster_->adminNames = static_cast<char**>(calloc(1, sizeof(char*)));
        cluster_->adminIds = static_cast<int*>(calloc(1, sizeof(int)));
        cluster_->adminNames[0] = strdup(name);
        cluster_->adminIds[0] = 500;
    }

    std::string logDir_;
};

TEST_F(Control, LockTwiceAndUnlockTwice) {
    auto rootClient = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(rootClient);
    UdpClient& c = *rootClient;
    struct Step {
        int op;
        int expect;
        uint32_t bits;  // status bits after the step
    };
    const Step steps[] = {
        {1, ROQE_NO_ERR, HOST_STAT_LOCKED},
        {1, ROQE_LOCKED, HOST_STAT_LOCKED},
        {3, ROQE_NO_ERR, HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER},
        {3, ROQE_LOCKED, HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER},
        {0, ROQE_NO_ERR, HOST_STAT_LOCKED_MASTER},
        {0, ROQE_NOT_LOCKED, HOST_STAT_LOCKED_MASTER},
        {2, ROQE_NO_ERR, 0},
        {2, ROQE_NOT_LOCKED, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.op);
        EXPECT_EQ(lock(c, s.op, 0, "root", 600), s.expect);
        EXPECT_EQ(me_->status[0] & (HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER), s.bits);
    }
    EXPECT_EQ(loadSendNow, 1);
}

// A control request "from" the daemons' port gets no error reply: the peer
// daemon would read it as a request.  A success still goes back.
TEST_F(Control, NoErrorReplyToTheDaemonsPort) {
    const uint16_t realPort = roqPort;
    auto rootClient = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(rootClient);
    UdpClient& c = *rootClient;
    ASSERT_TRUE(c.bound());
    setRoqPort(htons(c.port()));
    EXPECT_EQ(lock(c, 1), ROQE_NO_ERR);
    EXPECT_EQ(lock(c, 1), 0) << "ROQE_LOCKED must not go to the daemons' port";
    EXPECT_EQ(code(c, ROQ_LOCK_HOST, {'x'}), 0) << "nor ROQE_BAD_ARGS";
    setRoqPort(realPort);
    EXPECT_EQ(lock(c, 1), ROQE_LOCKED);
}

TEST_F(Control, LockNeedsAProvenAdministrator) {
    setAdmins("admin");
    auto rootClient = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(rootClient);
    UdpClient& c = *rootClient;
    EXPECT_EQ(lock(c, 1, 7, "other"), ROQE_PERM_DENIED);
    EXPECT_TRUE(log_.has("lockReq: lock/unlock request from uid 7 rejected"));
    // A user of this host claiming the administrator: its socket is its own.
    // (The sender's refusals are logged once a minute: the gate starts
    // afresh.)
    resetSenderLogGates_();
    auto user = UdpClient::ownedBy(65534, 65534, "127.0.0.2");
    ASSERT_TRUE(user);
    EXPECT_EQ(lock(*user, 1, 500, "admin"), ROQE_PERM_DENIED);
    EXPECT_TRUE(log_.has("lockReq: Permission denied for a request from <127.0.0.2"));
    EXPECT_EQ(roqLockFlags, 0);
    EXPECT_EQ(me_->status[0] & HOST_STAT_LOCKED, 0u);
    EXPECT_EQ(lock(c, 1, 500, "Admin"), ROQE_NO_ERR);
}

TEST_F(Control, LockStateCarriedOverAReexecution) {
    const time_t now = 100000;
    struct Row {
        const char* what;
        int flags;
        time_t end;
        const char* text;
    };
    const Row rows[] = {
        {"no lock", 0, 0, "NQX_ROQ_LOCK="},
        {"a user lock that still runs", 1, now + 60, "NQX_ROQ_LOCK=1 100060"},
        {"a user lock without an end", 1, 0, "NQX_ROQ_LOCK=1 0"},
        {"an ended user lock", 1, now - 1, "NQX_ROQ_LOCK="},
        {"an ended user lock beside the master's", 3, now - 1, "NQX_ROQ_LOCK=2 0"},
        {"both, the user's still running", 3, now + 5, "NQX_ROQ_LOCK=3 100005"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        setLockState(r.flags, r.end);
        EXPECT_EQ(lockEnvText(now), r.text);
    }
}

TEST_F(Control, DebugRequestFromAUserLeavesTheLogFree) {
    setAdmins("admin");
    auto user = UdpClient::ownedBy(65534, 65534, "127.0.0.2");
    ASSERT_TRUE(user);
    EXPECT_EQ(code(*user, ROQ_DEBUGREQ, debugBody(7, 2, "")), ROQE_PERM_DENIED);
    EXPECT_TRUE(log_.has("roqDebugReq: Permission denied for a request from <127.0.0.2"));
    EXPECT_EQ(logDebugLevel, 0);
    // Another thread can still log.
    std::thread other([] { nq_logmsg(LOG_ERR, "%s: logged from another thread", "other"); });
    other.join();
    EXPECT_TRUE(log_.has("other: logged from another thread"));
}

TEST_F(Control, DebugRequestLogFilesStayInTheLogDirectory) {
    auto rootClient = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(rootClient);
    UdpClient& c = *rootClient;
    struct Row {
        const char* what;
        int op;
        std::string file;
        int expect;
    };
    const Row rows[] = {
        {"elsewhere", 7, "/etc/roqdbg", ROQE_PERM_DENIED},
        {"up from the log directory", 7, logDir_ + "/../roqdbg", ROQE_PERM_DENIED},
        {"a bare parent", 7, "..", ROQE_PERM_DENIED},
        {"a relative directory", 7, "sub/roqdbg", ROQE_PERM_DENIED},
        {"a look-alike directory", 7, logDir_ + "x/roq", ROQE_PERM_DENIED},
        {"a directory below the log directory", 7, logDir_ + "/sub/roq", ROQE_PERM_DENIED},
        {"a control character in the name", 7, logDir_ + "/ro\nq", ROQE_PERM_DENIED},
        {"cache dump through a planted link", 16, logDir_ + "/planted", 255},
        {"cache dump into a planted FIFO", 16, logDir_ + "/fifo", 255},
        {"cache dump into a planted FIFO someone reads", 16, logDir_ + "/readfifo", 255},
        {"cache dump elsewhere", 16, "/tmp/roqcache", ROQE_PERM_DENIED},
        {"the log itself", 7, logDir_ + "/roq", ROQE_NO_ERR},
    };
    // A link someone planted in the log directory, to a file of root's.
    const std::string target = logDir_ + "-target";
    testutil::writeFile(target, "root's\n");
    ASSERT_EQ(symlink(target.c_str(), (logDir_ + "/planted").c_str()), 0);
    // FIFOs planted there: one nobody reads, where an open for writing
    // would wait for ever, and one someone holds open for reading.
    ASSERT_EQ(mkfifo((logDir_ + "/fifo").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((logDir_ + "/readfifo").c_str(), 0666), 0);
    const int reader = open((logDir_ + "/readfifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(code(c, ROQ_DEBUGREQ, debugBody(r.op, 3, r.file)), r.expect);
    }
    EXPECT_EQ(testutil::readFile(target), "root's\n");
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0) << "nothing written into the FIFO";
    close(reader);
    unlink(target.c_str());
    EXPECT_TRUE(log_.has("roqDebugReq: log file </etc/roqdbg> is outside the log directory"));
    EXPECT_FALSE(testutil::exists("/tmp/roqcache"));
    // The timing request of the accepted row took its level.
    EXPECT_EQ(logDebugLevel, 3);
    EXPECT_STREQ(roqParams[RQP_ZEB_TIME_ROQ].value, "3");
    EXPECT_STREQ(roqParams[RQP_NQX_TIME_ROQ].value, "3");
    setLogDebugLevel(0);
}

// The provisioning module's debug log is on exactly while the daemon's
// debug classes hold its class (VR).
TEST_F(Control, DebugRequestSwitchesTheProvisioningModulesDebugLog) {
    auto rootClient = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(rootClient);
    UdpClient& c = *rootClient;
    struct Row {
        const char* what;
        const char* classes;
        int mask;
        int debug;
    } rows[] = {
        {"the module's class", "LC2_VR", -1, 1},
        {"other classes only", "LC_COMM", -1, 0},
        {"the module's class again", "LC_COMM LC2_VR", -1, 1},
        {"classes cleared", "", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(code(c, ROQ_DEBUGREQ, debugBody(5, 0, "", r.classes, r.mask)), ROQE_NO_ERR);
        EXPECT_EQ(_gparams.debug, r.debug);
    }
    wmc_disable_debug();
}

TEST_F(Control, ExternalProgramEnvironmentNames) {
    auto rootClient = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(rootClient);
    UdpClient& c = *rootClient;
    auto env = [&](const char* name) {
        return authThen(0, "root", [name](XDR* x) {
            zebEroqEnv e = {const_cast<char*>(name), const_cast<char*>("v1")};
            xdr_zebEroqEnv(x, &e);
        });
    };
    for (const char* bad : {"A B", "X;rm", "PATH=", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(code(c, ROQ_EROQ_RESTART, env(bad)), ROQE_BAD_ARGS);
    }
    EXPECT_EQ(getStopEroqFlag(), 0);
    EXPECT_EQ(code(c, ROQ_EROQ_RESTART_NO_CHECK_PORT, env("GOOD_1")), ROQE_NO_ERR);
    ASSERT_NE(getenv("ZEB_EROQENV_GOOD_1"), nullptr);
    EXPECT_STREQ(getenv("ZEB_EROQENV_GOOD_1"), "v1");
    EXPECT_EQ(getStopEroqFlag(), 1);
}

TEST_F(Control, OperationModes) {
    auto rootClient = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(rootClient);
    UdpClient& c = *rootClient;
    auto activate = [&](int what) {
        return code(c, ROQ_ACTIVE_MODE, authThen(0, "root", [what](XDR* x) {
                        zebActivate a = {what};
                        xdr_zebActivate(x, &a);
                    }));
    };
    EXPECT_EQ(activate(-1), ROQE_IGNORED) << "a master candidate ignores it";
    roqSettingsForTest_().masterCandidate = 0;
    EXPECT_EQ(activate(5), ROQE_BAD_ARGS) << "ACTIVE takes only -1";
    EXPECT_EQ(code(c, ROQ_INACTIVE_MODE, authThen(0, "root")), ROQE_NO_ERR);
    EXPECT_EQ(getOperationMode_(), 2);
    EXPECT_STREQ(getenv("ZEB_OPERATION_MODE"), "INACTIVE");
    EXPECT_EQ(activate(5), ROQE_BAD_ARGS);
    // Back to ACTIVE starts the execution manager (a script in its place).
    const std::string dru = dir_.file("dru");
    testutil::writeFile(dru, "#!/bin/sh\nexec sleep 60\n");
    chmod(dru.c_str(), 0755);
    druRec.path = strdup(dru.c_str());
    me_->status[0] |= HOST_STAT_DRUDOWN;
    EXPECT_EQ(activate(-1), ROQE_NO_ERR);
    EXPECT_EQ(getOperationMode_(), 0);
    EXPECT_STREQ(getenv("ZEB_OPERATION_MODE"), "ACTIVE");
    ASSERT_GT(druRec.pid, 0);
    EXPECT_EQ(me_->status[0] & HOST_STAT_DRUDOWN, 0u);
    EXPECT_TRUE(log_.has("activateReq: Started a new DRU (pid=" + std::to_string(druRec.pid)));
    EXPECT_EQ(getStopEroqFlag(), 1);
    const int pid = druRec.pid;
    termkservice(&druRec);
    int status = 0;
    EXPECT_EQ(procWaitChld_(pid, &status, nullptr, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

TEST_F(Control, ShutdownCodeOnlyForTheLocalHost) {
    UdpClient other("127.0.0.2");
    EXPECT_FALSE(ask(other, ROQ_GET_SHUTDOWNCODE).has_value());
    EXPECT_TRUE(log_.has("getShutdownCodeReq: Request from non-local host: <cl2>"));
    testutil::forwardMap()["h1"].push_back("127.0.0.9");
    testutil::reverseMap()["127.0.0.9"] = "h1";
    dnsChanged();
    UdpClient local("127.0.0.9");
    auto r = ask(local, ROQ_GET_SHUTDOWNCODE);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, ROQE_NO_ERR);
    roqSettingsForTest_().autoShutdown = 1;
    refusedSince = 1000;
    r = ask(local, ROQ_GET_SHUTDOWNCODE);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, ROQE_EXITING);
    refusedSince = 0;
}

// Requests that change the daemon's state, from a port that vouches for
// nothing, in the name of an administrator: every one is refused and
// nothing changes.
// A user of this host claims an administrator: the kernel names the
// socket's owner, and the claim is refused.
TEST_F(Control, StateChangesRefusedFromAnUnprovenSender) {
    setAdmins("admin");
    roqSettingsForTest_().usePrivPorts = 1;
    roqSettingsForTest_().masterCandidate = 0;
    auto user = UdpClient::ownedBy(65534, 65534, "127.0.0.2");
    ASSERT_TRUE(user);
    UdpClient& c = *user;
    struct Row {
        int code;
        std::function<void(XDR*)> rest;
    };
    const Row rows[] = {
        {ROQ_REBOOT, nullptr},
        {ROQ_SHUTDOWN, nullptr},
        {ROQ_ACTIVE_MODE,
         [](XDR* x) {
             zebActivate a = {19};
             xdr_zebActivate(x, &a);
         }},
        {ROQ_INACTIVE_MODE, nullptr},
        {ROQ_EROQ_RESTART,
         [](XDR* x) {
             zebEroqEnv e = {const_cast<char*>("GOOD_1"), const_cast<char*>("v")};
             xdr_zebEroqEnv(x, &e);
         }},
        {ROQ_EROQ_RESTART_NO_CHECK_PORT,
         [](XDR* x) {
             zebEroqEnv e = {const_cast<char*>("GOOD_1"), const_cast<char*>("v")};
             xdr_zebEroqEnv(x, &e);
         }},
        {ROQ_ANNOUNCE_HOSTS,
         [](XDR* x) {
             char* names[] = {const_cast<char*>("cl2")};
             roqHostAnnReq q = {1, names, 3};
             xdr_roqHostAnnReq(x, &q);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(code(c, r.code, authThen(0, "admin", r.rest)), ROQE_PERM_DENIED);
    }
    EXPECT_EQ(lock(c, 1, 0, "admin"), ROQE_PERM_DENIED);
    EXPECT_EQ(code(c, ROQ_DEBUGREQ, debugBody(7, 3, "")), ROQE_PERM_DENIED);
    EXPECT_EQ(getenv("ZEB_EROQENV_GOOD_1"), nullptr);
    EXPECT_EQ(getOperationMode_(), 0);
    EXPECT_EQ(getStopEroqFlag(), 0);
    EXPECT_EQ(roqLockFlags, 0);
    EXPECT_EQ(logDebugLevel, 0);
    EXPECT_EQ(known_->announcementsDue, 0);
    EXPECT_EQ(roqAuditFlag, 0);
}

TEST_F(Control, AnnouncementsToNamedHosts) {
    auto rootClient = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(rootClient);
    UdpClient& c = *rootClient;
    auto announce = [&](std::vector<const char*> names, int count) {
        return code(c, ROQ_ANNOUNCE_HOSTS, authThen(0, "root", [&](XDR* x) {
                        roqHostAnnReq q = {static_cast<int32_t>(names.size()),
                                           const_cast<char**>(names.data()), count};
                        xdr_roqHostAnnReq(x, &q);
                    }));
    };
    EXPECT_EQ(announce({"cl2", "h1", "nosuch"}, 3), ROQE_NO_ERR);
    EXPECT_EQ(known_->announcementsDue, 2) << "one of the three went at once";
    EXPECT_EQ(me_->announcementsDue, 0);
    // The announcement that went at once is addressed to cl2's daemon port,
    // which in this one-process cluster is our own socket: it was dropped
    // with the request it came from, as the loop's next pass drops it.
    EXPECT_FALSE(testutil::roqSockReadable(0));
    setMasterMe(0);
    EXPECT_EQ(announce({"cl2"}, 3), ROQE_IGNORED);
}

}  // namespace
