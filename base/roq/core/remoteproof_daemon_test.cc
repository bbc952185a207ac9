// What a sender on another host can make the daemons believe.  Each way in
// that someone who is not root of a configured server host has is one row,
// and every row sends every request that changes a daemon's state and
// every update between daemons to the master, over real sockets between
// network namespaces:
//   - an ordinary user of a server host that runs no daemon, from the
//     daemons' port (datagrams and connections);
//   - an ordinary user of a candidate while its daemon restarts (the port
//     is free then), from the daemons' port;
//   - root of a host that joined at run time, from a reserved port;
//   - root of a server host, from an ordinary port;
//   - in TCP mode, an ordinary user of the other cluster's configured
//     master, from an ordinary port and from the daemons' port.
// None is answered but with a refusal; the files stay as they were, the
// master keeps its process, every daemon still names it, its load table
// still lists every running host, and when it dies the next candidate
// still takes over.
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "base/roq/load/daemonrec.h"
#include "base/roq/load/masterann.h"
#include "liveconf/livereq.h"
#include "msg/auth.h"
#include "msg/rec_conf.h"
#include "msg/rec_hostinfo.h"
#include "msg/rec_place.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace {

using testutil::ANY_PORT;
using testutil::authThen;
using testutil::encodeWithHeader;
using testutil::NsCluster;
using testutil::RESERVED_PORT;
using testutil::sendFrom;
using testutil::SendMode;

struct Request {
    const char* what;
    int code;
    std::vector<char> body;
    bool tcpOnly;            // only a connection carries it
    bool udpOnly;            // no handler on a connection
    bool aboutSelf = false;  // an update about the sender alone
};

// Every request that changes a daemon's state, and every update between
// daemons; names other hosts' (victim, a configured host) and a name that
// is not the sender's (stranger).  Each taken update would leave a mark in
// the master's log (kTakenMarks).
std::vector<Request> requests(const std::string& victim, const std::string& stranger,
                              const std::string& claimedMaster) {
    std::vector<Request> list;
    {
        roqLockReq r = {};
        r.operation = 1;
        snprintf(r.userName, sizeof r.userName, "root");
        list.push_back({"lock", ROQ_LOCK_HOST, encodeWithHeader([&](XDR* x, ZEBHeader* h) {
                            return xdr_roqLockReq(x, &r, h);
                        }),
                        false, false});
    }
    {
        debugReq d = {};
        d.opCode = 1;
        std::string host, target;
        d.hostName = &host[0];
        d.targetHost = &target[0];
        list.push_back({"debug", ROQ_DEBUGREQ, encodeWithHeader([&](XDR* x, ZEBHeader* h) {
                            return xdr_debugReq(x, &d, h);
                        }),
                        false, false});
    }
    {
        zebActivate act = {};
        list.push_back({"inactive mode", ROQ_INACTIVE_MODE,
                        authThen([&](XDR* x, ZEBHeader*) { return xdr_zebActivate(x, &act); }),
                        false, false});
    }
    {
        std::string n = "REMOTEPROOF", v = "1";
        zebEroqEnv env{&n[0], &v[0]};
        list.push_back({"external-program environment", ROQ_EROQ_RESTART,
                        authThen([&](XDR* x, ZEBHeader*) { return xdr_zebEroqEnv(x, &env); }),
                        false, false});
    }
    {
        std::string n = victim;
        char* names[] = {&n[0]};
        roqHostAnnReq ann{1, names, 0};
        list.push_back({"announcements", ROQ_ANNOUNCE_HOSTS,
                        authThen([&](XDR* x, ZEBHeader*) { return xdr_roqHostAnnReq(x, &ann); }),
                        false, false});
    }
    {
        std::string k = "NQX_MAX_TRY_ADD_HOST", v = "3";
        char* keys[] = {&k[0]};
        char* values[] = {&v[0]};
        confUpdateReq u{1, keys, values};
        list.push_back(
            {"configuration update", ROQ_UPDATE_CONF,
             encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_confUpdateReq(x, &u); }), false,
             false});
    }
    {
        std::string n = "nobody";
        char* names[] = {&n[0]};
        adminUpdateReq u{1, names};
        list.push_back(
            {"administrator edit", ROQ_UPDATE_ADMINS,
             encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_adminUpdateReq(x, &u); }), false,
             false});
    }
    {
        std::string n = stranger;
        hostAddReq a{&n[0], 0, nullptr, nullptr};
        list.push_back({"a host added under another name", ROQ_ADD_HOST,
                        encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostAddReq(x, &a); }),
                        false, false});
    }
    {
        std::string n = victim;
        char* p = &n[0];
        list.push_back({"host removal", ROQ_REMOVE_HOST, encodeWithHeader([&](XDR* x, ZEBHeader*) {
                            return xdr_hostRemoveReq(x, &p);
                        }),
                        false, false});
        list.push_back({"dynamic host removal", ROQ_DYN_REMOVE_HOST,
                        authThen([&](XDR* x, ZEBHeader*) { return xdr_hostRemoveReq(x, &p); }),
                        false, false});
    }
    {
        std::string id = victim;
        nqxLiveConf l = {};
        l.action = LIC_ACTION_DELETE;
        l.object_type = LIC_OBJECT_HOST;
        l.identity = &id[0];
        list.push_back({"live request", ROQ_LIVE_CONF,
                        authThen([&](XDR* x, ZEBHeader* h) { return xdr_nqxLiveConf(x, &l, h); }),
                        true, false});
    }
    {
        std::string name = "root", b0(64, '\0'), b1(64, '\0');
        passwdReq r{&name[0], &b0[0], &b1[0]};
        list.push_back({"password set", ROQ_SET_PASSWD,
                        encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_passwdReq(x, &r); }),
                        false, false});
        list.push_back({"password file reload", ROQ_RELOAD_PASSWD,
                        authThen([](XDR*, ZEBHeader*) { return 1; }), false, false});
    }
    // Updates between daemons.
    // A host that joined at run time may tell its own load and static
    // information (these do not decode).
    list.push_back({"load update", ROQ_LOAD_UPD, {0, 0, 0, 7}, false, false, true});
    list.push_back({"static information", ROQ_CONF_INFO, {0, 0, 0, 9}, false, false, true});
    {
        masterReg reg = {};
        snprintf(reg.clusterName, sizeof reg.clusterName, "%s", "ns1");
        snprintf(reg.masterName, sizeof reg.masterName, "%s", claimedMaster.c_str());
        reg.flags = MREG_SEND_CONF | MREG_PROBE;
        list.push_back({"master announcement", ROQ_MASTER_ANN,
                        encodeWithHeader([&](XDR* x, ZEBHeader* h) {
                            return xdr_masterReg(x, &reg, h) && xdr_masterRegExt(x, &reg, h);
                        }),
                        false, false});
    }
    {
        placeReplyEnt e = {};
        snprintf(e.hostName, sizeof e.hostName, "%s", "nosuch");
        e.count = 1;
        std::string resReq;
        jobXfer xfer = {};
        xfer.count = 1;
        xfer.resReq = &resReq[0];
        xfer.placeInfo = &e;
        list.push_back(
            {"job-transfer notice", ROQ_JOB_XFER,
             encodeWithHeader([&](XDR* x, ZEBHeader* h) { return xdr_jobXfer(x, &xfer, h); }),
             false, false});
    }
    {
        clusterReg reg = {};
        snprintf(reg.clusterName, sizeof reg.clusterName, "%s", "ns2");
        snprintf(reg.masterName, sizeof reg.masterName, "%s", claimedMaster.c_str());
        list.push_back(
            {"another cluster's master named", ROQ_CLUSTER_ANN,
             encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_clusterReg(x, &reg); }), false,
             false});
    }
    {
        clustInfo info = {};
        snprintf(info.clusterName, sizeof info.clusterName, "%s", "ns2");
        snprintf(info.masterName, sizeof info.masterName, "%s", claimedMaster.c_str());
        list.push_back(
            {"another cluster's information", ROQ_CLUST_INFO,
             encodeWithHeader([&](XDR* x, ZEBHeader* h) { return xdr_clustInfo(x, &info, h); }),
             true, false});
    }
    return list;
}

// What the master logs once it has taken one of the updates above.
const char* const kTakenMarks[] = {
    "Invalide load type (7)",
    "rcvConfInfo: xdr_statInfo() failed",
    "masterRegister: Announcement naming",
    "nosuch not found in jobxferReq",
    "Received info from cluster <ns2>",
    "to cluster ns2 master",
};

bool refusal(const std::string& answer) {
    if (answer == "0")
        return true;
    const int code = atoi(answer.c_str());
    return code == ROQE_PERM_DENIED || code == ROQE_NON_NQX_HOST || code == ROQE_HOST_REFUSED ||
           code == ROQE_BAD_HOST || code == ROQE_PROTOCOL ||
           answer.find("Permission denied") != std::string::npos;
}

// One way in: who sends, from where, by which transport.
struct Way {
    std::string what;
    int node;  // the sender's host (its namespace and address)
    int port;  // RESERVED_PORT, ANY_PORT or a port number
    bool unprivileged;
    bool tcp;  // every request over a connection, else each as it travels
};

// The way's every request to the master (node 0), each by the way's
// transport where it has a handler there; failures name both.  A refusal
// is answered, if at all, as the daemon serves the request: a marker
// request after it shows when nothing answered.  What a refusal should
// have stopped shows in the files and the master's log afterwards,
// however late.
void fireAll(NsCluster& c, const Way& w, const std::vector<Request>& list, bool selfToo = true) {
    for (const Request& r : list) {
        if ((w.tcp && r.udpOnly) || (r.aboutSelf && !selfToo))
            continue;
        const bool tcp = w.tcp || r.tcpOnly;
        SCOPED_TRACE(std::string(r.what) + " from " + w.what);
        const std::string answer = NsCluster::inNetnsText(c.node(w.node).ns, [&] {
            return sendFrom(c.node(w.node).addr, w.port, w.unprivileged, tcp, c.node(0).addr,
                            c.port(), r.code, r.body, 5000, SendMode::kMarkerAfter);
        });
        EXPECT_TRUE(refusal(answer)) << "reply " << answer;
    }
}

bool named(NsCluster& c, const std::vector<int>& nodes, const std::string& master) {
    for (int i : nodes)
        if (testutil::clientMaster(c, i) != master)
            return false;
    return true;
}

bool loadsOf(NsCluster& c, int asker, const std::vector<int>& nodes, int clusterSize) {
    const testutil::ClientLoad load = testutil::clientLoad(c, asker, "", clusterSize);
    if (load.err != 0)
        return false;
    for (int i : nodes) {
        const testutil::ClientLoadRow* r = load.row(c.node(i).name);
        if (r == nullptr || (r->status & HOST_STAT_UNAVAIL) != 0)
            return false;
    }
    return true;
}

constexpr long kReportMs = 10 * testutil::kExchMs;

// rqnode1 and rqnode2 are the candidates, rqnode3 a server that runs no
// daemon, rqnode4 joins at run time; rqnode5 is a name of the range that
// nobody runs.
TEST(RemoteProof, NoWayInFromAnotherHostChangesTheCluster) {
    NsCluster c(5, std::string(testutil::kShortParams) + "NQX_HOST_ADDR_RANGE=10.210.*.4-9\n", 2,
                "NQX_DYNAMIC_HOST_WAIT_TIME=1\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.makeDynamic(3);
    c.makeDynamic(4);
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] {
                                       return named(c, {0, 1}, "rqnode1");
                                   }),
              0)
        << c.logs();
    // The host that joins at run time, from its reserved port as its
    // daemon must, under its own name.
    ASSERT_TRUE(c.start(3));
    ASSERT_GE(
        NsCluster::waitUntil(5000 + kReportMs,
                             [&] {
                                 return named(c, {3}, "rqnode1") && loadsOf(c, 1, {0, 1, 3}, 5);
                             }),
        0)
        << c.logs();

    std::map<std::string, std::string> before;
    testutil::snapshotTree(c.confDir(), &before);
    ASSERT_FALSE(before.empty());
    const pid_t masterPid = c.node(0).pid;
    const size_t marksBefore = [&] {
        size_t n = 0;
        for (const char* m : kTakenMarks)
            n += testutil::countOf(c.log(0), m);
        return n;
    }();

    const std::vector<Request> list = requests("rqnode3", "rqnode5", "rqnode1");
    const std::vector<Way> ways = {
        {"an ordinary user of a host without a daemon, from the daemons' port", 2, c.port(), true,
         false},
        {"an ordinary user of a host without a daemon, connecting from the daemons' port", 2,
         c.port(), true, true},
        {"root of a host that joined at run time, from a reserved port", 3, RESERVED_PORT, false,
         false},
        {"root of a host that joined at run time, connecting from a reserved port", 3,
         RESERVED_PORT, false, true},
        {"root of a server host, from an ordinary port", 1, ANY_PORT, false, false},
        {"root of a server host, connecting from an ordinary port", 1, ANY_PORT, false, true},
    };
    for (const Way& w : ways)
        fireAll(c, w, list, w.node != 3);

    // A candidate's daemon restarts: while its port is free, an ordinary
    // user there binds it.
    {
        c.kill(1);
        const Way w = {
            "an ordinary user of a candidate whose daemon restarts, from the daemons' "
            "port",
            1, c.port(), true, false};
        fireAll(c, w, requests("rqnode3", "rqnode5", "rqnode2"));
        ASSERT_TRUE(c.startServing(1));
    }

    // Nothing changed.
    std::map<std::string, std::string> after;
    testutil::snapshotTree(c.confDir(), &after);
    for (const auto& f : before) {
        SCOPED_TRACE(f.first);
        EXPECT_TRUE(after.count(f.first) == 1 && after[f.first] == f.second);
    }
    EXPECT_EQ(after.size(), before.size());
    size_t marksAfter = 0;
    for (const char* m : kTakenMarks)
        marksAfter += testutil::countOf(c.log(0), m);
    EXPECT_EQ(marksAfter, marksBefore) << c.log(0);
    EXPECT_TRUE(c.alive(0));
    EXPECT_EQ(c.node(0).pid, masterPid);
    // No lock took: root of the master's host (from a reserved port, as a
    // datagram proves root) finds nothing to lift.
    {
        roqLockReq r = {};
        r.operation = 0;
        snprintf(r.userName, sizeof r.userName, "root");
        const Request req = {"unlock", ROQ_LOCK_HOST, encodeWithHeader([&](XDR* x, ZEBHeader* h) {
                                 return xdr_roqLockReq(x, &r, h);
                             }),
                             false, false};
        const std::string answer = NsCluster::inNetnsText(c.node(0).ns, [&] {
            return sendFrom(c.node(0).addr, RESERVED_PORT, false, false, c.node(0).addr, c.port(),
                            req.code, req.body, 2000);
        });
        EXPECT_EQ(answer, std::to_string(ROQE_NOT_LOCKED));
    }
    // The daemons still exchange their load and agree on the master.
    EXPECT_GE(NsCluster::waitUntil(
                  kReportMs,
                  [&] {
                      return named(c, {0, 1, 3}, "rqnode1") && loadsOf(c, 0, {0, 1, 3}, 5);
                  }),
              0)
        << c.logs();
    // And elect a master when it dies.
    c.kill(0);
    EXPECT_GE(
        NsCluster::waitUntil(testutil::failoverBoundMs(1) + 2 * kReportMs,
                             [&] {
                                 return named(c, {1, 3}, "rqnode2") && loadsOf(c, 1, {1, 3}, 5);
                             }),
        0)
        << c.logs();
}

// In TCP mode, another cluster's configured master is believed only from
// a reserved port: an ordinary user of that host poses as its master from
// an ordinary port or from the daemons' port (its daemon is down).
TEST(RemoteProof, TcpModeBelievesAnotherClustersMasterOnlyFromAReservedPort) {
    NsCluster c(std::vector<int>{2, 1}, testutil::kShortParams, "NQX_CALL_ROQ_WITH_TCP=y\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] {
                                       return named(c, {0, 1}, "rqnode1");
                                   }),
              0)
        << c.logs();
    std::map<std::string, std::string> before;
    testutil::snapshotTree(c.confDir(), &before);
    const pid_t masterPid = c.node(0).pid;

    const std::vector<Request> list = requests("rqnode2", "rqnode3", "rqnode3");
    const std::vector<Way> ways = {
        {"an ordinary user of the other cluster's master host, from an ordinary port", 2, ANY_PORT,
         true, true},
        {"an ordinary user of the other cluster's master host, from the daemons' port", 2, c.port(),
         true, true},
        {"an ordinary user of the other cluster's master host, a datagram from the daemons' port",
         2, c.port(), true, false},
    };
    for (const Way& w : ways)
        fireAll(c, w, list);

    std::map<std::string, std::string> after;
    testutil::snapshotTree(c.confDir(), &after);
    EXPECT_TRUE(after == before);
    for (const char* m : kTakenMarks)
        EXPECT_EQ(testutil::countOf(c.log(0), m), 0u) << m;
    EXPECT_TRUE(c.alive(0));
    EXPECT_EQ(c.node(0).pid, masterPid);
    EXPECT_GE(
        NsCluster::waitUntil(kReportMs,
                             [&] {
                                 return named(c, {0, 1}, "rqnode1") && loadsOf(c, 1, {0, 1}, 2);
                             }),
        0)
        << c.logs();
}

}  // namespace
