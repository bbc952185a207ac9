// Who may change a daemon's state, against a real master: every
// state-changing request code sent from each kind of sender, over real
// sockets.  The master (rqnode1) and a second host of the cluster
// (rqnode2, no daemon) live in network namespaces of their own; the hub
// namespace is a host outside the cluster.  Senders:
//   - a host outside the cluster;
//   - a host of the cluster, from a port of 1024 or more, as root;
//   - a host of the cluster, from a reserved port (512-1023), as root, as
//     a datagram (which anyone could forge) and on a connection;
//   - an unprivileged user of the master's host claiming to be root, over
//     UDP and over TCP;
//   - the same user letting the socket go at once (the request corked and
//     padded, and the socket closed without reading), over UDP and TCP:
//     the kernel then names no one, not root, for the closed socket;
//   - root on the master's host.
// Only the reserved port on a connection and local root are believed (the
// live request is for local root alone; a join is taken from a datagram); after every refusal the
// configuration files, the lock state and the daemon itself are as they were, and a slave daemon
// (rqnode3) still names the master and sends it its load.
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "base/roq/load/masterann.h"
#include "liveconf/livereq.h"
#include "msg/auth.h"
#include "msg/rec_conf.h"
#include "msg/rec_hostinfo.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"

namespace {

using testutil::ANY_PORT;
using testutil::authThen;
using testutil::encodeWithHeader;
using testutil::NsCluster;
using testutil::RESERVED_PORT;
using testutil::sendFrom;
using testutil::SendMode;

std::vector<char> authOnly() {
    return authThen([](XDR*, ZEBHeader*) { return 1; });
}

std::vector<char> lockOperationBody(int operation) {
    roqLockReq r = {};
    r.uid = 0;
    r.operation = operation;
    snprintf(r.userName, sizeof r.userName, "root");
    return encodeWithHeader([&](XDR* x, ZEBHeader* h) { return xdr_roqLockReq(x, &r, h); });
}

std::vector<char> passwdBody(const char* user) {
    std::string name = user, b0(64, '\0'), b1(64, '\0');
    b0.replace(0, 5, "wrong");
    b1.replace(0, 5, "wrong");
    passwdReq r{&name[0], &b0[0], &b1[0]};
    return encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_passwdReq(x, &r); });
}

struct Request {
    const char* what;
    int code;
    std::vector<char> body;
    bool tcpOnly;   // a request that only a connection carries
    bool udpOnly;   // a request with no handler on a connection
    bool onlyRoot;  // believed from local root alone
};

// The list as a sender on host self sends it (a host asks to join as
// itself); announcements name otherHost.
std::vector<Request> requests(const std::string& self, const std::string& otherHost) {
    std::vector<Request> list;
    list.push_back({"lock", ROQ_LOCK_HOST, lockOperationBody(1), false, false, false});
    list.push_back({"unlock", ROQ_LOCK_HOST, lockOperationBody(0), false, false, false});
    {
        debugReq d = {};
        d.opCode = 1;
        d.logClass = 0;
        std::string host = "", target = "";
        d.hostName = &host[0];
        d.targetHost = &target[0];
        list.push_back({"debug", ROQ_DEBUGREQ, encodeWithHeader([&](XDR* x, ZEBHeader* h) {
                            return xdr_debugReq(x, &d, h);
                        }),
                        false, false, false});
    }
    {
        zebActivate act = {};
        list.push_back({"active mode", ROQ_ACTIVE_MODE,
                        authThen([&](XDR* x, ZEBHeader*) { return xdr_zebActivate(x, &act); }),
                        false, false, false});
        list.push_back({"inactive mode", ROQ_INACTIVE_MODE,
                        authThen([&](XDR* x, ZEBHeader*) { return xdr_zebActivate(x, &act); }),
                        false, false, false});
    }
    {
        std::string n = "PERMTEST", v = "1";
        zebEroqEnv env{&n[0], &v[0]};
        list.push_back({"external-program environment", ROQ_EROQ_RESTART,
                        authThen([&](XDR* x, ZEBHeader*) { return xdr_zebEroqEnv(x, &env); }),
                        false, false, false});
    }
    {
        std::string n = otherHost;
        char* names[] = {&n[0]};
        roqHostAnnReq ann{1, names, 0};
        list.push_back({"announcements", ROQ_ANNOUNCE_HOSTS,
                        authThen([&](XDR* x, ZEBHeader*) { return xdr_roqHostAnnReq(x, &ann); }),
                        false, false, false});
    }
    {
        std::string k = "NQX_MAX_TRY_ADD_HOST", v = "3";
        char* keys[] = {&k[0]};
        char* values[] = {&v[0]};
        confUpdateReq u{1, keys, values};
        list.push_back(
            {"configuration update", ROQ_UPDATE_CONF,
             encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_confUpdateReq(x, &u); }), false,
             false, false});
    }
    {
        std::string n = "daemon";
        char* names[] = {&n[0]};
        adminUpdateReq u{1, names};
        list.push_back(
            {"administrator edit", ROQ_UPDATE_ADMINS,
             encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_adminUpdateReq(x, &u); }), false,
             false, false});
    }
    {
        std::string n = self;
        hostAddReq a{&n[0], 0, nullptr, nullptr};
        list.push_back({"dynamic host add", ROQ_ADD_HOST,
                        encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostAddReq(x, &a); }),
                        false, false, false});
    }
    {
        std::string n = "nohost";
        char* p = &n[0];
        list.push_back({"dynamic host removal", ROQ_DYN_REMOVE_HOST,
                        authThen([&](XDR* x, ZEBHeader*) { return xdr_hostRemoveReq(x, &p); }),
                        false, false, false});
    }
    {
        std::string id = "nohost";
        nqxLiveConf l = {};
        l.action = LIC_ACTION_DELETE;
        l.object_type = LIC_OBJECT_HOST;
        l.identity = &id[0];
        list.push_back({"live request", ROQ_LIVE_CONF,
                        authThen([&](XDR* x, ZEBHeader* h) { return xdr_nqxLiveConf(x, &l, h); }),
                        true, false, true});
    }
    list.push_back({"password check", ROQ_CHECK_PASSWD, passwdBody("root"), false, false, false});
    list.push_back({"password set", ROQ_SET_PASSWD, passwdBody("root"), false, false, false});
    list.push_back({"password file reload", ROQ_RELOAD_PASSWD, authOnly(), false, false, false});
    // These two end or re-execute the daemon: last.
    list.push_back({"reconfigure", ROQ_REBOOT, authOnly(), false, false, false});
    list.push_back({"shutdown", ROQ_SHUTDOWN, authOnly(), false, false, false});
    return list;
}

// Further ways in are further rows: a row names its sender here, in
// kSenders, and where fire sends it from.
enum Row {
    OUTSIDE,
    CLUSTER_HIGH,
    CLUSTER_RESERVED_UDP,
    CLUSTER_RESERVED,
    LOCAL_USER_UDP,
    LOCAL_USER_TCP,
    LOCAL_CLOSED_UDP,
    LOCAL_CLOSED_TCP,
    LOCAL_ROOT,
};

struct Sender {
    const char* what;
    Row row;
};

const Sender kSenders[] = {
    {"a host outside the cluster", OUTSIDE},
    {"a cluster host from a port of 1024 or more", CLUSTER_HIGH},
    {"a cluster host from a reserved port, as root, a datagram (its source may be forged)",
     CLUSTER_RESERVED_UDP},
    {"a cluster host from a reserved port, as root, on a connection", CLUSTER_RESERVED},
    {"a local unprivileged user claiming root, over UDP", LOCAL_USER_UDP},
    {"a local unprivileged user claiming root, over TCP", LOCAL_USER_TCP},
    {"a local unprivileged user's socket closed at once, over UDP", LOCAL_CLOSED_UDP},
    {"a local unprivileged user's socket closed at once, over TCP", LOCAL_CLOSED_TCP},
    {"local root", LOCAL_ROOT},
};

bool believed(Row row, const Request& r) {
    if (row == LOCAL_ROOT)
        return true;
    // A join speaks for its source address alone.
    if (row == CLUSTER_RESERVED_UDP)
        return r.code == ROQ_ADD_HOST;
    return row == CLUSTER_RESERVED && !r.onlyRoot;
}

// The reply (the code, and a live reply's message), or code 0 for
// silence and -1 when the sender could not send.
struct Answer {
    int code = -1;
    std::string message;
};

class PermissionDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        // rqnode2 is a host of the cluster without a daemon; rqnode3 runs
        // a slave daemon.
        cluster_ = std::make_unique<NsCluster>(3, testutil::kShortParams, 1);
        if (!cluster_->ok())
            ROQ_SKIP_OR_FAIL() << cluster_->why();
        ASSERT_TRUE(startMaster());
        ASSERT_TRUE(cluster_->start(2));
        ASSERT_GE(NsCluster::waitUntil(20000, [&] { return slaveReports(); }), 0)
            << cluster_->logs();
    }
    // The slave names the master and the master has had a load update from
    // it since the last look.
    bool slaveReports() {
        NsCluster& c = *cluster_;
        const std::string mark = "Received load update from host <" + c.node(2).name + ">";
        const std::string log = c.log(0);
        size_t n = 0;
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            n++;
        const bool fresh = n > loadUpdatesSeen_;
        loadUpdatesSeen_ = std::max(loadUpdatesSeen_, n);
        return fresh && c.masterSeenBy(2) == "rqnode1";
    }
    bool startMaster() {
        NsCluster& c = *cluster_;
        c.kill(0);
        if (!c.start(0))
            return false;
        return NsCluster::waitUntil(20000, [&] { return c.masterSeenBy(0) == "rqnode1"; }) >= 0;
    }

    // The answer to r from the row's sender.  A refusal is answered, if at
    // all, as the daemon serves the request: a marker request sent after
    // it shows when nothing answered.  Taken requests are waited for: a
    // reconfiguration that passes is answered only once the daemon has
    // checked the new configuration, which a busy machine may take long to.
    Answer fire(Row row, const Request& r, int waitMs, bool refused) {
        NsCluster& c = *cluster_;
        const std::string master = c.node(0).addr;
        std::string ns, from;
        bool reserved = false, unprivileged = false, tcp = r.tcpOnly, closeAtOnce = false;
        switch (row) {
            case OUTSIDE:
                ns = c.hub();
                from = c.hubAddr();
                break;
            case CLUSTER_HIGH:
            case CLUSTER_RESERVED_UDP:
            case CLUSTER_RESERVED:
                ns = c.node(1).ns;
                from = c.node(1).addr;
                reserved = row != CLUSTER_HIGH;
                tcp = r.tcpOnly || (row == CLUSTER_RESERVED && !r.udpOnly);
                break;
            case LOCAL_USER_UDP:
            case LOCAL_USER_TCP:
            case LOCAL_CLOSED_UDP:
            case LOCAL_CLOSED_TCP:
                ns = c.node(0).ns;
                from = master;
                unprivileged = true;
                closeAtOnce = row == LOCAL_CLOSED_UDP || row == LOCAL_CLOSED_TCP;
                tcp =
                    r.tcpOnly || ((row == LOCAL_USER_TCP || row == LOCAL_CLOSED_TCP) && !r.udpOnly);
                break;
            case LOCAL_ROOT:
                // A datagram proves root from a reserved port only.
                ns = c.node(0).ns;
                from = master;
                reserved = true;
                break;
        }
        const std::string text = NsCluster::inNetnsText(ns, [&] {
            return sendFrom(from, reserved ? RESERVED_PORT : ANY_PORT, unprivileged, tcp, master,
                            c.port(), r.code, r.body, waitMs,
                            closeAtOnce ? SendMode::kCloseAtOnce
                            : refused   ? SendMode::kMarkerAfter
                                        : SendMode::kAwaitAnswer);
        });
        Answer a;
        if (text.empty())
            return a;
        a.code = std::stoi(text);
        const size_t blank = text.find(' ');
        if (blank != std::string::npos)
            a.message = text.substr(blank + 1);
        return a;
    }

    // The configuration directory's files and their contents.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> all;
        const std::string dir = cluster_->confDir();
        DIR* d = opendir(dir.c_str());
        if (d == nullptr)
            return all;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                all[e->d_name] = testutil::readFile(dir + "/" + e->d_name);
        closedir(d);
        return all;
    }

    // The master is running and answers.
    bool running() { return cluster_->alive(0) && cluster_->masterSeenBy(0) == "rqnode1"; }

    std::unique_ptr<NsCluster> cluster_;
    size_t loadUpdatesSeen_ = 0;
};

bool refusal(const Answer& a) {
    return a.code == 0 || a.code == ROQE_PERM_DENIED || a.code == ROQE_NON_NQX_HOST ||
           a.code == ROQE_HOST_REFUSED || a.code == ROQE_BAD_HOST || a.code == ROQE_PROTOCOL ||
           a.message == "Permission denied";
}

TEST_F(PermissionDaemon, OnlyProvenRootAndAdministratorsChangeState) {
    NsCluster& c = *cluster_;
    auto list = [&](Row row) {
        const bool local = row == LOCAL_USER_UDP || row == LOCAL_USER_TCP ||
                           row == LOCAL_CLOSED_UDP || row == LOCAL_CLOSED_TCP || row == LOCAL_ROOT;
        return requests(c.node(local ? 0 : 1).name, c.node(1).name);
    };
    const std::map<std::string, std::string> before = files();
    ASSERT_FALSE(before.empty());
    const pid_t pid = c.node(0).pid;

    // Every refusal first: the daemon must come out of them untouched.
    for (const Sender& s : kSenders) {
        for (const Request& r : list(s.row)) {
            if (believed(s.row, r))
                continue;
            SCOPED_TRACE(std::string(r.what) + " from " + s.what);
            const Answer a = fire(s.row, r, 30000, true);
            EXPECT_TRUE(refusal(a)) << "reply " << a.code << " " << a.message;
            // Only a sender the cluster knows hears why.
            if (s.row == CLUSTER_HIGH || s.row == LOCAL_USER_UDP ||
                (s.row == CLUSTER_RESERVED_UDP &&
                 (r.code == ROQ_UPDATE_CONF || r.code == ROQ_UPDATE_ADMINS))) {
                EXPECT_TRUE(a.code == ROQE_PERM_DENIED || a.message == "Permission denied")
                    << "reply " << a.code << " " << a.message;
            }
            ASSERT_TRUE(running());
            EXPECT_EQ(c.node(0).pid, pid);
            EXPECT_TRUE(files() == before);
        }
    }
    // No refused lock took: unlocking finds nothing to lift.
    Request unlock = {"unlock", ROQ_LOCK_HOST, lockOperationBody(0), false, false, false};
    EXPECT_EQ(fire(LOCAL_ROOT, unlock, 30000, false).code, ROQE_NOT_LOCKED);
    // The daemons still elect and exchange load.
    EXPECT_GE(NsCluster::waitUntil(20000, [&] { return slaveReports(); }), 0) << c.logs();

    // Then the believed senders, each through the whole list; the last
    // request stops the daemon, which is started again for the next one.
    for (const Sender& s : kSenders) {
        bool stopped = false;
        for (const Request& r : list(s.row)) {
            if (!believed(s.row, r))
                continue;
            SCOPED_TRACE(std::string(r.what) + " from " + s.what);
            const Answer a = fire(s.row, r, r.code == ROQ_REBOOT ? 60000 : 30000, false);
            EXPECT_FALSE(refusal(a) && a.code != ROQE_BAD_HOST)
                << "reply " << a.code << " " << a.message;
            if (r.code == ROQ_SHUTDOWN) {
                EXPECT_EQ(NsCluster::waitUntil(10000, [&] { return !c.alive(0); }) >= 0, true);
                stopped = true;
            } else if (r.code == ROQ_REBOOT) {
                EXPECT_GE(
                    NsCluster::waitUntil(20000, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0);
            }
        }
        if (stopped) {
            ASSERT_TRUE(startMaster());
        }
    }
    // The believed administrator edit added its name.
    EXPECT_NE(testutil::readFile(c.confDir() + "/nqx.cluster.ns1").find("daemon"),
              std::string::npos);
}

// ZEB_SLAVE_CTRL_REMOTE_HOST=N in nqx.conf keeps control requests to the
// master's own host and the master candidates: a shutdown from root of
// another cluster host, from a reserved port, is refused; from root of the
// master's host it is taken.  The setting is the daemon's (its parameter
// file), not only its environment's.
TEST(ControlHostSetting, TakenFromTheParameterFile) {
    NsCluster c(2, testutil::kShortParams, 1, "ZEB_SLAVE_CTRL_REMOTE_HOST=N\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_TRUE(c.start(0));
    ASSERT_GE(NsCluster::waitUntil(20000, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0);
    const std::string master = c.node(0).addr;
    auto shutdown = [&](const std::string& ns, const std::string& from, int port) {
        const std::string text = NsCluster::inNetnsText(ns, [&] {
            return sendFrom(from, port, false, false, master, c.port(), ROQ_SHUTDOWN, authOnly(),
                            5000);
        });
        return text.empty() ? -1 : std::stoi(text);
    };
    EXPECT_EQ(shutdown(c.node(1).ns, c.node(1).addr, RESERVED_PORT), ROQE_NOT_FROM_MASTER);
    EXPECT_EQ(c.masterSeenBy(0), "rqnode1");
    EXPECT_EQ(shutdown(c.node(0).ns, master, RESERVED_PORT), ROQE_NO_ERR);
    EXPECT_GE(NsCluster::waitUntil(10000, [&] { return !c.alive(0); }), 0);
}

// A slave knows no hosts but the master list's: root of another server
// host, from a reserved port, is refused there, and the slave says why by
// that host's name; with ZEB_SLAVE_CTRL_REMOTE_HOST=N the answer itself is
// 35 (not from the master).  A lock, which that setting does not govern,
// is refused with 9 and the same line.
TEST(ControlHostSetting, ASlaveSaysWhyItRefusesAnotherHost) {
    struct Row {
        const char* setting;
        int shutdownReply, lockReply;
        std::string says;
    };
    const Row rows[] = {
        {"", ROQE_PERM_DENIED, ROQE_PERM_DENIED,
         "Permission denied for a request from host rqnode3 ("},
        {"ZEB_SLAVE_CTRL_REMOTE_HOST=N\n", ROQE_NOT_FROM_MASTER, ROQE_PERM_DENIED,
         "control request from host rqnode3 ("},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.setting);
        NsCluster c(3, testutil::kShortParams, 1, r.setting);
        if (!c.ok())
            ROQ_SKIP_OR_FAIL() << c.why();
        ASSERT_TRUE(c.start(0));
        ASSERT_TRUE(c.start(1));
        ASSERT_GE(NsCluster::waitUntil(30000, [&] { return c.masterSeenBy(1) == "rqnode1"; }), 0)
            << c.log(1);
        const std::string slave = c.node(1).addr;
        auto ask = [&](int code, const std::vector<char>& body) {
            const std::string text = NsCluster::inNetnsText(c.node(2).ns, [&] {
                return sendFrom(c.node(2).addr, RESERVED_PORT, false, false, slave, c.port(), code,
                                body, 5000);
            });
            return text.empty() ? -1 : std::stoi(text);
        };
        EXPECT_EQ(ask(ROQ_SHUTDOWN, authOnly()), r.shutdownReply);
        EXPECT_EQ(ask(ROQ_LOCK_HOST, lockOperationBody(1)), r.lockReply);
        EXPECT_GE(NsCluster::waitUntil(10000,
                                       [&] {
                                           return c.log(1).find(
                                                      "lockReq: Permission denied for a "
                                                      "request from host rqnode3 (") !=
                                                  std::string::npos;
                                       }),
                  0)
            << c.log(1);
        EXPECT_NE(c.log(1).find(r.says), std::string::npos) << c.log(1);
        EXPECT_NE(c.log(1).find("takes control requests only from the hosts of NQX_MASTER_LIST"),
                  std::string::npos)
            << c.log(1);
        EXPECT_TRUE(c.alive(1));
    }
}

// Updates between daemons (static information, master announcements,
// job-transfer notices) are taken only from a daemon of the cluster: a
// datagram or a connection from a reserved port of a server host, and on
// the master's own host only from root's socket.
// Each update here would leave a mark in the master's log once taken;
// refused ones leave only the drop notice and change nothing.
std::vector<Request> daemonUpdates(const std::string& master) {
    std::vector<Request> list;
    // Undecodable: a taken one says so in the log.
    list.push_back({"static information", ROQ_CONF_INFO, {0, 0, 0, 9}, false, false, false});
    {
        masterReg reg = {};
        snprintf(reg.clusterName, sizeof reg.clusterName, "%s", "ns1");
        snprintf(reg.masterName, sizeof reg.masterName, "%s", master.c_str());
        reg.flags = MREG_SEND_CONF | MREG_PROBE;
        list.push_back({"master announcement", ROQ_MASTER_ANN,
                        encodeWithHeader([&](XDR* x, ZEBHeader* h) {
                            return xdr_masterReg(x, &reg, h) && xdr_masterRegExt(x, &reg, h);
                        }),
                        false, false, false});
    }
    {
        placeReplyEnt e = {};
        snprintf(e.hostName, sizeof e.hostName, "%s", "nosuch");
        e.count = 1;
        std::string resReq = "";
        jobXfer xfer = {};
        xfer.count = 1;
        xfer.resReq = &resReq[0];
        xfer.placeInfo = &e;
        list.push_back(
            {"job-transfer notice", ROQ_JOB_XFER,
             encodeWithHeader([&](XDR* x, ZEBHeader* h) { return xdr_jobXfer(x, &xfer, h); }),
             false, false, false});
    }
    return list;
}

// The log line a taken update leaves, and the notice of a dropped one.
const char* takenMark(int code) {
    switch (code) {
        case ROQ_CONF_INFO:
            return "rcvConfInfo: xdr_statInfo() failed.";
        case ROQ_MASTER_ANN:
            return "masterRegister: Announcement naming rqnode1 as master came from";
        default:
            return "jobxferReq(): nosuch not found in jobxferReq";
    }
}
const char* dropMark(int code) {
    switch (code) {
        case ROQ_CONF_INFO:
            return "rcvConfInfo: static information from <";
        case ROQ_MASTER_ANN:
            return "masterRegister: master announcement from <";
        default:
            return "jobxferReq(): job-transfer notice from <";
    }
}

TEST(DaemonUpdates, OnlyFromADaemonOfTheCluster) {
    struct Mode {
        const char* what;
        const char* confExtra;
        bool tcp;
    } modes[] = {{"datagrams", "", false}, {"TCP mode", "NQX_CALL_ROQ_WITH_TCP=y\n", true}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.what);
        NsCluster c(2, testutil::kShortParams, 1, m.confExtra);
        if (!c.ok())
            ROQ_SKIP_OR_FAIL() << c.why();
        ASSERT_TRUE(c.start(0));
        ASSERT_GE(NsCluster::waitUntil(20000, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0);
        const pid_t pid = c.node(0).pid;
        const std::string master = c.node(0).addr;
        const std::string other = c.node(1).addr;  // a cluster host with no daemon
        struct From {
            const char* what;
            std::string ns, addr;
            int port;
            bool unprivileged, taken;
        };
        std::vector<From> senders = {
            {"a host outside the cluster, from the daemons' port", c.hub(), c.hubAddr(), c.port(),
             false, false},
            {"a cluster host from a port of 1024 or more", c.node(1).ns, other, ANY_PORT, false,
             false},
            {"a local unprivileged user", c.node(0).ns, master, ANY_PORT, true, false},
        };
        if (m.tcp) {
            senders.push_back({"a host outside the cluster, from a reserved port", c.hub(),
                               c.hubAddr(), RESERVED_PORT, false, false});
            senders.push_back({"a cluster host from a reserved port, as root", c.node(1).ns, other,
                               RESERVED_PORT, false, true});
        } else {
            // Anybody may bind the daemons' port where no daemon holds it.
            senders.push_back({"a cluster host from the daemons' port, as root", c.node(1).ns,
                               other, c.port(), false, false});
            senders.push_back({"a cluster host from a reserved port, as root", c.node(1).ns, other,
                               RESERVED_PORT, false, true});
        }
        const auto list = daemonUpdates("rqnode1");
        const auto began = std::chrono::steady_clock::now();
        // The refused first, then the taken, whose marks show that
        // everything before them has been read.  An update is never
        // answered: a marker request after each shows that nothing did.
        for (bool taken : {false, true})
            for (const From& f : senders) {
                if (f.taken != taken)
                    continue;
                for (const Request& r : list) {
                    SCOPED_TRACE(std::string(r.what) + " from " + f.what);
                    // An announcement naming a master from another of its
                    // addresses is let go while the master's name is asked
                    // of the name service off the loop: a taken one is sent
                    // again until the daemon has judged it.
                    for (testutil::Deadline judged(std::chrono::seconds(10)); !judged.passed();) {
                        const std::string answer = NsCluster::inNetnsText(f.ns, [&] {
                            return sendFrom(f.addr, f.port, f.unprivileged, m.tcp, master, c.port(),
                                            r.code, r.body, 30000, SendMode::kMarkerAfter);
                        });
                        EXPECT_EQ(answer, "0");
                        if (!taken || testutil::countOf(c.log(0), takenMark(r.code)) > 0)
                            break;
                    }
                }
            }
        for (const Request& r : list) {
            SCOPED_TRACE(r.what);
            EXPECT_GE(NsCluster::waitUntil(
                          5000, [&] { return testutil::countOf(c.log(0), takenMark(r.code)) > 0; }),
                      0)
                << c.log(0);
            EXPECT_EQ(testutil::countOf(c.log(0), takenMark(r.code)), 1u) << c.log(0);
            // Counted, and told at most once a minute.
            const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
                                     std::chrono::steady_clock::now() - began)
                                     .count();
            EXPECT_GE(testutil::countOf(c.log(0), dropMark(r.code)), 1u) << c.log(0);
            EXPECT_LE(testutil::countOf(c.log(0), dropMark(r.code)),
                      static_cast<size_t>(minutes) + 1)
                << c.log(0);
        }
        EXPECT_TRUE(c.alive(0));
        EXPECT_EQ(c.node(0).pid, pid);
        EXPECT_EQ(c.masterSeenBy(0), "rqnode1");
    }
}

}  // namespace
