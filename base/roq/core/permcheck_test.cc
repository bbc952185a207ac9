// The permission checks as tables: source ports against the privileged-port
// switches on the master and on a slave, with IPv4, IPv6 and IPv4-mapped
// senders; the administrator rules of both tests; the control-host test;
// local senders as the interfaces' addresses change.
#include "base/roq/serve/permcheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/testhooks.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/core/udpsender.h"
#include "base/roq/load/election.h"
#include "base/roq/serve/testhooks.h"
#include "msg/auth.h"
#include "msg/chan.h"
#include "platform/clock.h"
#include "tests/support/netns.h"
#include "tests/support/ownedsocket.h"
#include "tests/support/testutil.h"

namespace {

sockaddr_storage addr(const char* text, int port) {
    sockaddr_storage ss = {};
    if (strchr(text, ':') != nullptr) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text, &a->sin6_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &a->sin_addr);
    }
    return ss;
}

// A connection of uid's from addr, as the daemon's TCP dispatch holds it:
// the accepted end's channel and the sender's address.
class UserConnection {
  public:
    UserConnection(uid_t uid, const char* addr) : c_(uid, addr) {
        if (c_.server >= 0 && (chan_ = chanOpenSock_(c_.server, 0)) >= 0)
            c_.server = -1;
    }
    ~UserConnection() {
        if (chan_ >= 0)
            chanClose_(chan_);
    }
    bool ok() const { return chan_ >= 0; }
    int chan() const { return chan_; }
    const sockaddr* from() const { return reinterpret_cast<const sockaddr*>(&c_.peer); }

  private:
    testutil::OwnedConnection c_;
    int chan_ = -1;
};

// The sender gates decide from the monotonic clock how much of a sender's
// allowance of proofs has come back and how long a port's owners stay
// known: the clock stands still unless a test moves it, so that what a
// test counts never depends on how long the machine took.  A test that
// needs the kernel's clock asks for it (pfClockReal).
class PermCheck : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        pfClockSet(1000, 5000);
    }
    void TearDown() override {
        setAdmins({});
        setNq(NQP_NQX_USER_DOMAIN, nullptr);
        setRoqParam("NQX_CROSS_UNIX_NT", nullptr);
        setRoqParam("ZEB_SLAVE_CTRL_REMOTE_HOST", nullptr);
        UdpDaemonFixture::TearDown();
        pfClockReal();
    }
    // The local cluster's administrators: names with uids 500, 501, ...
    void setAdmins(const std::vector<const char*>& names) {
        for (int i = 0; i < cluster_->nAdmins; i++)
            free(cluster_->adminNames[i]);
        free(cluster_->adminNames);
        free(cluster_->adminIds);
        cluster_->adminNames = nullptr;
        cluster_->adminIds = nullptr;
        cluster_->nAdmins = static_cast<int>(names.size());
        if (names.empty())
            return;
        cluster_->adminNames = static_cast<char**>(calloc(names.size(), sizeof(char*)));
        cluster_->adminIds = static_cast<int*>(calloc(names.size(), sizeof(int)));
        for (size_t i = 0; i < names.size(); i++) {
            cluster_->adminNames[i] = strdup(names[i]);
            cluster_->adminIds[i] = 500 + static_cast<int>(i);
        }
    }
    // A row of the daemon's table, as nqx.conf would set it (null: unset).
    static void setRoqParam(const char* key, const char* value) {
        for (configParam* p = roqParams; p->name != nullptr; p++)
            if (strcmp(p->name, key) == 0) {
                free(p->value);
                p->value = value != nullptr ? strdup(value) : nullptr;
            }
    }
    static nqxAuth auth(int uid, const char* name, int options) {
        nqxAuth a = {};
        a.uid = uid;
        snprintf(a.userName, sizeof a.userName, "%s", name);
        a.options = options;
        return a;
    }
};

TEST_F(PermCheck, SourcePorts) {
    const int own = port_;
    struct Row {
        const char* what;
        int master;
        const char* from;
        int port;
        int usePriv, xfPriv, debug, tcp;
        int expect;
    };
    const Row rows[] = {
        {"cluster host from 1023", 1, "127.0.0.2", 1023, 1, 1, 0, 0, 1},
        {"cluster host from 512", 1, "127.0.0.2", 512, 1, 1, 0, 0, 1},
        {"cluster host from 1024", 1, "127.0.0.2", 1024, 1, 1, 0, 0, 0},
        {"cluster host from 511", 1, "127.0.0.2", 511, 1, 1, 0, 0, 0},
        // Anybody may bind an ordinary port where no daemon holds it.
        {"cluster host from the daemons' port", 1, "127.0.0.2", own, 1, 1, 0, 0, 0},
        {"cluster host from the daemons' port, cluster switch off", 1, "127.0.0.2", own, 0, 1, 0, 0,
         1},
        {"cluster host from 1024 with a debug level", 1, "127.0.0.2", 1024, 1, 1, 1, 0, 1},
        {"cluster host from 1024 in TCP mode: the port still counts", 1, "127.0.0.2", 1024, 1, 1, 0,
         1, 0},
        {"cluster host from 1023 in TCP mode", 1, "127.0.0.2", 1023, 1, 1, 0, 1, 1},
        {"cluster switch off", 1, "127.0.0.2", 1024, 0, 1, 0, 0, 1},
        // A host outside the cluster: never on the loopback network, which is
        // this host.
        {"master: outside host under the other-host switch", 1, "10.66.0.3", 1024, 0, 1, 0, 0, 0},
        {"master: outside host, other-host switch off", 1, "10.66.0.3", 1024, 1, 0, 0, 0, 1},
        {"slave: outside host under the cluster switch", 0, "10.66.0.3", 1024, 1, 0, 0, 0, 0},
        {"slave: outside host, cluster switch off", 0, "10.66.0.3", 1024, 0, 1, 0, 0, 1},
        {"IPv6 from 1000", 1, "::1", 1000, 1, 1, 0, 0, 1},
        {"IPv6 from 1024", 1, "::1", 1024, 1, 1, 0, 0, 0},
        {"mapped cluster host from 1023", 1, "::ffff:127.0.0.2", 1023, 1, 1, 0, 0, 1},
        {"mapped cluster host from 1024", 1, "::ffff:127.0.0.2", 1024, 1, 1, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        setMasterMe(r.master);
        roqSettingsForTest_().usePrivPorts = r.usePriv;
        roqSettingsForTest_().xfPrivPorts = r.xfPriv;
        roqSettingsForTest_().debugLevel = r.debug;
        roqSettingsForTest_().announceTcpWaitTime = r.tcp ? 0 : -1;
        sockaddr_storage ss = addr(r.from, r.port);
        EXPECT_EQ(roqPortOk(testutil::sa(ss)), r.expect);
    }
    roqSettingsForTest_().debugLevel = 0;
    roqSettingsForTest_().announceTcpWaitTime = -1;
    // A virtual host's daemon tests the port too.
    {
        char name[] = "virtual";
        roqSettingsForTest_().virtualHostName = name;
        roqSettingsForTest_().usePrivPorts = 1;
        sockaddr_storage ss = addr("127.0.0.2", 1024);
        EXPECT_EQ(roqPortOk(testutil::sa(ss)), 0);
        ss = addr("127.0.0.2", 1023);
        EXPECT_EQ(roqPortOk(testutil::sa(ss)), 1);
        roqSettingsForTest_().virtualHostName = nullptr;
    }
    EXPECT_EQ(roqPortOk(nullptr), 0);
    sockaddr_un local = {};
    local.sun_family = AF_UNIX;
    EXPECT_EQ(roqPortOk(reinterpret_cast<sockaddr*>(&local)), 0);
    EXPECT_TRUE(log_.has("roqPortOk: <unknown> ss_family != AF_INET && ss_family != AF_INET6"));
}

// Another host's sender as root and as a daemon: only a server host of the
// cluster file, from a reserved port; a host that joined at run time for
// what concerns itself alone.  The hosts have addresses of another
// machine (a documentation range): nothing is sent to them.
TEST_F(PermCheck, RemoteRootAndDaemons) {
    testutil::forwardMap()["rs1"] = {"192.0.2.1"};
    testutil::reverseMap()["192.0.2.1"] = "rs1";
    dnsChanged();
    hostNode* remote = addServer("rs1");
    ASSERT_NE(remote, nullptr);
    const int own = port_;
    struct Row {
        const char* what;
        const char* from;
        int port;
        bool dynamic;  // rs1 joined at run time
        int usePriv;
        int chan;      // -1 a datagram, else a connection
        int root;      // reqRootProven
        int peer;      // daemonPeerOk
        int selfPeer;  // daemonPeerOk with PEER_SELF
    };
    const Row rows[] = {
        // A datagram's source may be forged: root is proven on a
        // connection only; the daemons' updates still pass.
        {"server from 1023", "192.0.2.1", 1023, false, 1, -1, 0, 1, 1},
        {"server from 512", "192.0.2.1", 512, false, 1, -1, 0, 1, 1},
        {"server from 511", "192.0.2.1", 511, false, 1, -1, 0, 0, 0},
        {"server from the daemons' port", "192.0.2.1", own, false, 1, -1, 0, 0, 0},
        {"server from 1024", "192.0.2.1", 1024, false, 1, -1, 0, 0, 0},
        {"server connecting from 1023", "192.0.2.1", 1023, false, 1, 0, 1, 1, 1},
        {"server connecting from 1024", "192.0.2.1", 1024, false, 1, 0, 0, 0, 0},
        {"mapped server from 1023", "::ffff:192.0.2.1", 1023, false, 1, -1, 0, 1, 1},
        {"mapped server connecting from 1023", "::ffff:192.0.2.1", 1023, false, 1, 0, 1, 1, 1},
        {"dynamic host from 1023", "192.0.2.1", 1023, true, 1, -1, 0, 0, 1},
        {"dynamic host from the daemons' port", "192.0.2.1", own, true, 1, -1, 0, 0, 0},
        {"outside host from 1023", "192.0.2.9", 1023, false, 1, -1, 0, 0, 0},
        {"switch off: the daemons' port", "192.0.2.1", own, false, 0, -1, 1, 1, 1},
        {"switch off: a datagram from 1024", "192.0.2.1", 1024, false, 0, -1, 1, 0, 0},
        {"switch off: a connection from 1024", "192.0.2.1", 1024, false, 0, 0, 1, 1, 1},
        {"switch off: a dynamic host", "192.0.2.1", own, true, 0, -1, 0, 0, 1},
        {"switch off: an outside host", "192.0.2.9", own, false, 0, -1, 0, 0, 0},
    };
    const uint32_t flags = remote->hostFlags;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        remote->hostFlags = r.dynamic ? (flags & ~HFLAG_SERVER) | HFLAG_DYNAMIC : flags;
        roqSettingsForTest_().usePrivPorts = r.usePriv;
        sockaddr_storage ss = addr(r.from, r.port);
        EXPECT_EQ(reqRootProven(testutil::sa(ss), r.chan, 0), r.root);
        EXPECT_EQ(daemonPeerOk(testutil::sa(ss), r.chan), r.peer);
        EXPECT_EQ(daemonPeerOk(testutil::sa(ss), r.chan, PEER_SELF), r.selfPeer);
        // A joining host need not be known yet: its port alone counts, on
        // a connection, or in a datagram where the caller takes one.
        const bool reserved = r.port >= 512 && r.port <= 1023;
        EXPECT_EQ(reqRootProven(testutil::sa(ss), r.chan, PROOF_ANY_HOST),
                  (reserved && r.chan >= 0) || r.usePriv == 0 ? 1 : 0);
        EXPECT_EQ(reqRootProven(testutil::sa(ss), r.chan, PROOF_ANY_HOST | PROOF_DGRAM),
                  reserved || r.usePriv == 0 ? 1 : 0);
    }
    remote->hostFlags = flags;
    roqSettingsForTest_().usePrivPorts = 1;
}

TEST_F(PermCheck, Administrators) {
    struct Row {
        const char* what;
        std::vector<const char*> admins;
        int wem;
        const char* domains;
        const char* crossUnixNt;
        int uid;
        const char* name;
        int options;  // of the block
        int adminUser, reqAdmin;
    };
    const Row rows[] = {
        {"uid 0", {"admin"}, 0, nullptr, nullptr, 0, "x", 1, 1, 1},
        {"an administrator, case ignored", {"admin"}, 0, nullptr, nullptr, 7, "Admin", 1, 1, 1},
        {"not an administrator", {"admin"}, 0, nullptr, nullptr, 7, "other", 1, 0, 0},
        {"the old system uid is nobody here", {"admin"}, 0, nullptr, nullptr, 18, "x", 1, 0, 0},
        {"the old system name is nobody here",
         {"admin"},
         0,
         nullptr,
         nullptr,
         7,
         "NT AUTHORITY\\SYSTEM",
         1,
         0,
         0},
        {"no administrators configured", {}, 0, nullptr, nullptr, 7, "other", 1, 1, 1},
        {"old block: case kept", {"admin"}, 0, nullptr, nullptr, 7, "Admin", 0, 1, 0},
        {"old block: same case", {"admin"}, 0, nullptr, nullptr, 7, "admin", 0, 1, 1},
        {"old block: uid 0", {"admin"}, 0, nullptr, nullptr, 0, "x", 0, 1, 1},
        {"old block refused by the cross setting",
         {"admin"},
         0,
         nullptr,
         "no",
         0,
         "admin",
         0,
         1,
         0},
        {"block of a peer before version 6", {"admin"}, 0, nullptr, nullptr, 7, "Admin", -1, 1, 1},
        {"domains compare whole by default",
         {"DOM\\boss"},
         0,
         nullptr,
         nullptr,
         7,
         "boss",
         1,
         0,
         0},
        {"simplified mode: user without domain",
         {"DOM\\boss"},
         1,
         nullptr,
         nullptr,
         7,
         "boss",
         1,
         1,
         1},
        {"simplified mode: admin without domain",
         {"boss"},
         1,
         nullptr,
         nullptr,
         7,
         "X\\boss",
         1,
         1,
         1},
        {"simplified mode: two domains compare whole",
         {"DOM\\boss"},
         1,
         nullptr,
         nullptr,
         7,
         "X\\boss",
         1,
         0,
         0},
        {"listed domain stripped", {"boss"}, 0, "dom:other", nullptr, 7, "DOM\\boss", 1, 1, 1},
        {"unlisted domain kept", {"boss"}, 0, "other", nullptr, 7, "DOM\\boss", 1, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        setAdmins(r.admins);
        roqSettingsForTest_().simplifiedWem = r.wem;
        setNq(NQP_NQX_USER_DOMAIN, r.domains);
        // The daemon's table decides; the environment alone does not.
        testutil::EnvVar env("NQX_CROSS_UNIX_NT", "no");
        setRoqParam("NQX_CROSS_UNIX_NT", r.crossUnixNt);
        EXPECT_EQ(isAdminUser(r.uid, r.name), r.adminUser);
        nqxAuth a = auth(r.uid, r.name, r.options);
        EXPECT_EQ(reqAdminOk(&a), r.reqAdmin);
    }
    roqSettingsForTest_().simplifiedWem = 0;
    EXPECT_EQ(reqAdminOk(nullptr), 0);
}

TEST_F(PermCheck, AdministratorUids) {
    setAdmins({"admin", "boss"});
    for (auto [uid, expect] : {std::pair{0, 1}, {500, 1}, {501, 1}, {502, 0}, {18, 0}})
        EXPECT_EQ(isAdminUid(uid), expect) << uid;
    setAdmins({});
    EXPECT_EQ(isAdminUid(502), 1);
}

TEST_F(PermCheck, ControlHosts) {
    // Reverse answers hold only where the name resolves back to the address.
    testutil::forwardMap()["h1"].push_back("127.0.0.9");
    testutil::forwardMap()["cl2.other"] = {"127.0.0.8"};
    testutil::reverseMap()["127.0.0.9"] = "h1";
    testutil::reverseMap()["127.0.0.8"] = "cl2.other";
    dnsChanged();
    setMasterList("cl2");
    const sockaddr_storage slave = addr("127.0.0.3", 1023);
    EXPECT_EQ(reqHostOk(testutil::sa(slave)), 1) << "any host while the setting is unset";
    {
        testutil::EnvVar env("ZEB_SLAVE_CTRL_REMOTE_HOST", "n");
        EXPECT_EQ(reqHostOk(testutil::sa(slave)), 1) << "the environment alone decides nothing";
    }
    setRoqParam("ZEB_SLAVE_CTRL_REMOTE_HOST", "n");
    struct Row {
        const char* from;
        int expect;
    };
    for (const Row& r : {Row{"127.0.0.2", 1}, Row{"127.0.0.9", 1}, Row{"127.0.0.3", 0},
                         Row{"127.0.0.8", 0}, Row{"127.0.0.4", 0}}) {
        SCOPED_TRACE(r.from);
        const sockaddr_storage ss = addr(r.from, 1023);
        EXPECT_EQ(reqHostOk(testutil::sa(ss)), r.expect);
    }
    EXPECT_TRUE(log_.has("reqHostOk(): Cannot get host name for 127.0.0.4 "));
    EXPECT_EQ(reqHostOk(nullptr), 0);
    setRoqParam("ZEB_SLAVE_CTRL_REMOTE_HOST", "y");
    EXPECT_EQ(reqHostOk(testutil::sa(slave)), 1);
}

// Who a sender of this host is in the loop's turns.  The kernel's answers
// are kept a while and asked for within an allowance, both counted on the
// monotonic clock, which stands still here unless a test moves it.
class LocalTurn : public ::testing::Test {
  protected:
    void SetUp() override {
        resetLocalTurns_();
        pfClockSet(1000, 5000);
    }
    void TearDown() override {
        pfClockReal();
        resetLocalTurns_();
    }
};

// Who a datagram from this host is in the loop's turns: an ordinary
// user's sockets, however many, are the user; root's are each a sender of
// its own; two users are two.  Each case's two sockets are bound to
// 127.0.0.1 (the second to 127.0.0.2), and each is asked twice.
TEST_F(LocalTurn, AnOrdinaryUserIsItsUidAndRootEachOfItsSockets) {
    struct Case {
        const char* what;
        uid_t first, second;
        bool same;
        unsigned char kind;
    };
    const Case cases[] = {
        {"two sockets of one user", 65534, 65534, true, LOCAL_TURN_UID},
        {"sockets of two users", 65534, 4242, false, LOCAL_TURN_UID},
        {"two sockets of root", 0, 0, false, LOCAL_TURN_SOCKET},
    };
    const sockaddr_storage daemon = addr("127.0.0.1", 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetLocalTurns_();
        const int a = testutil::socketOwnedBy(c.first, SOCK_DGRAM,
                                              testutil::socketEnd(AF_INET, "127.0.0.1", 0), false);
        const int b = testutil::socketOwnedBy(c.second, SOCK_DGRAM,
                                              testutil::socketEnd(AF_INET, "127.0.0.2", 0), false);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        const sockaddr_storage fromA = addr("127.0.0.1", testutil::boundPort(a));
        const sockaddr_storage fromB = addr("127.0.0.2", testutil::boundPort(b));
        for (int again = 0; again < 2; again++) {
            const localTurnId ta = localTurnOf(testutil::sa(fromA), testutil::sa(daemon));
            const localTurnId tb = localTurnOf(testutil::sa(fromB), testutil::sa(daemon));
            EXPECT_EQ(ta.kind, c.kind);
            EXPECT_EQ(tb.kind, c.kind);
            EXPECT_EQ(ta.id == tb.id, c.same);
            if (c.kind == LOCAL_TURN_UID) {
                EXPECT_EQ(ta.id, c.first);
                EXPECT_EQ(tb.id, c.second);
            }
            EXPECT_TRUE(ta.exact);
            EXPECT_TRUE(tb.exact);
        }
        // Each socket was asked of the kernel once.
        EXPECT_EQ(localTurnLookups_(), 2);
        // A receive that did not tell where the datagram came to: the
        // sender's own address stands for it.
        resetLocalTurns_();
        const sockaddr_storage unknown = {};
        const localTurnId ua = localTurnOf(testutil::sa(fromA), testutil::sa(unknown));
        EXPECT_EQ(ua.kind, c.kind);
        EXPECT_EQ(ua.id, localTurnOf(testutil::sa(fromA), testutil::sa(daemon)).id);
        close(a);
        close(b);
    }
    resetLocalTurns_();
}

// A socket bound to every address that sends as many addresses is one
// sender, found for the second address and on without asking the kernel
// (and not by its address: a filter of one address keeps it out of
// nothing).  A socket gone is no one known, and so is a new socket past
// the look-ups' allowance, while a socket known before stays what it was.
TEST_F(LocalTurn, OneSocketAsManyAddressesAndSocketsNoOneNames) {
    const sockaddr_storage daemon = addr("127.0.0.1", 9);
    const int wild =
        testutil::socketOwnedBy(65534, SOCK_DGRAM, testutil::socketEnd(AF_INET, "", 0), false);
    ASSERT_GE(wild, 0);
    const uint16_t port = testutil::boundPort(wild);
    const localTurnId first =
        localTurnOf(testutil::sa(addr("127.1.0.1", port)), testutil::sa(daemon));
    EXPECT_EQ(first.kind, LOCAL_TURN_UID);
    EXPECT_EQ(first.id, 65534u);
    EXPECT_TRUE(first.exact);
    for (int i = 2; i < 100; i++) {
        const std::string as = "127.1.0." + std::to_string(i);
        const localTurnId t =
            localTurnOf(testutil::sa(addr(as.c_str(), port)), testutil::sa(daemon));
        EXPECT_EQ(t.kind, LOCAL_TURN_UID) << as;
        EXPECT_EQ(t.id, 65534u) << as;
        EXPECT_FALSE(t.exact) << as;
    }
    EXPECT_EQ(localTurnLookups_(), 1);
    close(wild);

    // Closed before it is asked about: no one.
    const int gone = testutil::socketOwnedBy(65534, SOCK_DGRAM,
                                             testutil::socketEnd(AF_INET, "127.0.0.1", 0), false);
    ASSERT_GE(gone, 0);
    const sockaddr_storage fromGone = addr("127.0.0.1", testutil::boundPort(gone));
    close(gone);
    EXPECT_EQ(localTurnOf(testutil::sa(fromGone), testutil::sa(daemon)).kind, LOCAL_TURN_UNKNOWN);

    // One look-up allowed, and none more for a long while.
    setLocalTurnLookups_(0.001, 1);
    const int known = testutil::socketOwnedBy(65534, SOCK_DGRAM,
                                              testutil::socketEnd(AF_INET, "127.0.0.1", 0), false);
    const int late = testutil::socketOwnedBy(4242, SOCK_DGRAM,
                                             testutil::socketEnd(AF_INET, "127.0.0.1", 0), false);
    ASSERT_GE(known, 0);
    ASSERT_GE(late, 0);
    const sockaddr_storage fromKnown = addr("127.0.0.1", testutil::boundPort(known));
    const sockaddr_storage fromLate = addr("127.0.0.1", testutil::boundPort(late));
    EXPECT_EQ(localTurnOf(testutil::sa(fromKnown), testutil::sa(daemon)).kind, LOCAL_TURN_UID);
    EXPECT_EQ(localTurnOf(testutil::sa(fromLate), testutil::sa(daemon)).kind, LOCAL_TURN_UNKNOWN);
    const localTurnId again = localTurnOf(testutil::sa(fromKnown), testutil::sa(daemon));
    EXPECT_EQ(again.kind, LOCAL_TURN_UID);
    EXPECT_EQ(again.id, 65534u);
    close(known);
    close(late);
    resetLocalTurns_();
}

// A reserved port of this host, while the kernel keeps those to root, is
// root's own sender, each port one, without asking the kernel: however
// far a stream of new sockets is past the look-ups' allowance.  Where
// users may bind them, such a port is asked of as any other.
TEST_F(LocalTurn, AReservedPortIsASenderOfItsOwnWithoutALookUp) {
    const sockaddr_storage daemon = addr("127.0.0.1", 9);
    setLocalTurnLookups_(0.001, 1);
    const int user = testutil::socketOwnedBy(65534, SOCK_DGRAM,
                                             testutil::socketEnd(AF_INET, "127.0.0.1", 0), false);
    const int late = testutil::socketOwnedBy(65534, SOCK_DGRAM,
                                             testutil::socketEnd(AF_INET, "127.0.0.1", 0), false);
    auto a = testutil::UdpClient::reserved("127.0.0.1");
    auto b = testutil::UdpClient::reserved("127.0.0.1");
    ASSERT_TRUE(user >= 0 && late >= 0 && a != nullptr && b != nullptr);
    EXPECT_EQ(localTurnOf(testutil::sa(addr("127.0.0.1", testutil::boundPort(user))),
                          testutil::sa(daemon))
                  .kind,
              LOCAL_TURN_UID);
    EXPECT_EQ(localTurnOf(testutil::sa(addr("127.0.0.1", testutil::boundPort(late))),
                          testutil::sa(daemon))
                  .kind,
              LOCAL_TURN_UNKNOWN);
    for (const auto* c : {a.get(), b.get()}) {
        const localTurnId t =
            localTurnOf(testutil::sa(addr("127.0.0.1", c->port())), testutil::sa(daemon));
        EXPECT_EQ(t.kind, LOCAL_TURN_PORT) << c->port();
        EXPECT_EQ(t.id, c->port());
        EXPECT_TRUE(t.exact);
    }
    EXPECT_EQ(localTurnLookups_(), 1);

    testutil::TempDir dir;
    const std::string lowPorts = dir.file("ip_unprivileged_port_start");
    testutil::writeFile(lowPorts, "0\n");
    setUnprivilegedPortStartPath_(lowPorts.c_str());
    checkLocalReservedPorts();
    resetLocalTurns_();
    const localTurnId asked =
        localTurnOf(testutil::sa(addr("127.0.0.1", a->port())), testutil::sa(daemon));
    EXPECT_EQ(asked.kind, LOCAL_TURN_SOCKET);
    EXPECT_EQ(localTurnLookups_(), 1);
    setUnprivilegedPortStartPath_(nullptr);
    close(user);
    close(late);
    resetLocalTurns_();
}

// Whether a sender is local follows the interfaces' addresses at once: an
// address added or removed counts from the next datagram on, though the
// set is not read again for each one.  In a child with a network namespace
// of its own, whose addresses only this test changes; the test process asks
// first, so the child inherits a set that follows the first namespace, and
// must make its own.
TEST(LocalSender, FollowsTheInterfaceAddressesAtOnce) {
    const sockaddr_storage first = addr("10.9.8.8", 6881);
    senderIsLocal_(testutil::sa(first));
    const std::string got = testutil::childText([&]() -> std::string {
        std::string wrong;
        struct Step {
            const char* command;  // run before the checks; null for none
            bool v4, v6;          // 10.9.8.7 and fd00::71 local afterwards
        };
        const Step steps[] = {
            {nullptr, false, false},
            {"ip addr add 10.9.8.7/32 dev lo", true, false},
            {"ip -6 addr add fd00::71/128 dev lo", true, true},
            {"ip addr del 10.9.8.7/32 dev lo", false, true},
            {"ip -6 addr del fd00::71/128 dev lo", false, false},
        };
        bool ready = unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0;
        if (!ready)
            wrong = "no network namespace";
        // Asked by each datagram, then with the loop's wait watching the
        // routing socket (a wait that finds it silent stands for a look).
        for (int watched = 0; watched < 2; watched++)
            for (const Step& s : steps) {
                if (!ready)
                    break;
                if (s.command != nullptr && system(s.command) != 0) {
                    wrong += std::string(s.command) + " failed";
                    break;
                }
                if (watched) {
                    const int fd = localAddrsWatchFd();
                    if (fd < 0) {
                        wrong += "no routing socket to watch; ";
                    } else {
                        struct pollfd p = {fd, POLLIN, 0};
                        localAddrsWatched(poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0);
                    }
                }
                for (int round = 0; round < 2; round++) {
                    const sockaddr_storage v4 = addr("10.9.8.7", 6881), v6 = addr("fd00::71", 6881);
                    if ((senderIsLocal_(testutil::sa(v4)) == 1) != s.v4 ||
                        (senderIsLocal_(testutil::sa(v6)) == 1) != s.v6)
                        wrong += std::string("after ") + (s.command ? s.command : "start") + "; ";
                }
                const sockaddr_storage loop = addr("127.0.0.1", 6881),
                                       other = addr("10.9.8.8", 6881);
                if (senderIsLocal_(testutil::sa(loop)) != 1 ||
                    senderIsLocal_(testutil::sa(other)) != 0)
                    wrong += "loopback or another address misjudged; ";
            }
        resetLocalAddrs_();
        return wrong;
    });
    resetLocalAddrs_();
    EXPECT_EQ(got, "");
}

// Each proven identity has an allowance of its own: past its burst a
// user is refused (and counted) until its bucket fills again, a new
// connection of the same user buys nothing, and root on the same address,
// or another user, is served as before.
TEST_F(PermCheck, EachProvenIdentityHasItsOwnAllowance) {
    setSenderLookupRate_(1, 3);
    UserConnection user(65534, "127.0.0.5"), user2(65534, "127.0.0.5"), other(4242, "127.0.0.5");
    auto root = testutil::UdpClient::reserved("127.0.0.5");
    ASSERT_TRUE(user.ok() && user2.ok() && other.ok() && root != nullptr);
    const sockaddr_storage r = testutil::socketEnd(AF_INET, "127.0.0.5", root->port());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(senderSocketOwner_(user.from(), user.chan()), 65534) << i;
    EXPECT_EQ(senderSocketOwner_(user.from(), user.chan()), -1);
    EXPECT_EQ(senderSocketOwner_(user2.from(), user2.chan()), -1);
    EXPECT_EQ(senderLookupsRefused_(), 2);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(senderSocketOwner_(testutil::sa(r), -1), 0) << i;
    EXPECT_EQ(senderSocketOwner_(other.from(), other.chan()), 4242);
    pfClockAdvance(1000);
    EXPECT_EQ(senderSocketOwner_(user2.from(), user2.chan()), 65534);
    EXPECT_EQ(senderSocketOwner_(user.from(), user.chan()), -1);
    EXPECT_EQ(senderLookupsRefused_(), 3);
    EXPECT_EQ(log_.count("senderSocketOwner_: Too many requests from <uid 65534>; refused"), 1);
    resetSenderLookups_();
}

// A datagram proves root from a reserved port, while the kernel keeps those
// to root, and no one from any other port, however its port is held: any
// user may bind a port beside another user's socket, and only a pass over
// every socket of the host would tell.  Each row: the sockets on one port
// (the first bound first, to a free port or a free reserved one), the one
// that sends, and the owner proven (-1 for none).
TEST_F(PermCheck, ADatagramProvesRootFromAReservedPortAndNoOneElse) {
    struct Held {
        uid_t uid;
        int family;
        const char* addr;  // "" for the wildcard
    };
    struct Row {
        const char* what;
        bool reservedPort;
        int lowPortStart;  // net.ipv4.ip_unprivileged_port_start
        std::vector<Held> held;
        int expect;
    };
    const Row rows[] = {
        {"root from a reserved port", true, 1024, {{0, AF_INET, "127.0.0.1"}}, 0},
        {"root from an ordinary port", false, 1024, {{0, AF_INET, "127.0.0.1"}}, -1},
        {"root from a reserved port where users may bind one",
         true,
         0,
         {{0, AF_INET, "127.0.0.1"}},
         -1},
        {"a user alone", false, 1024, {{65534, AF_INET, "127.0.0.1"}}, -1},
        {"a user where users may bind low ports", false, 80, {{65534, AF_INET, "127.0.0.1"}}, -1},
        {"root's wildcard shared by a user's IPv6 wildcard",
         false,
         1024,
         {{0, AF_INET, ""}, {65534, AF_INET6, ""}},
         -1},
        {"root's loopback shared by a user's wildcard",
         false,
         1024,
         {{0, AF_INET, "127.0.0.1"}, {65534, AF_INET, ""}},
         -1},
        {"a user's wildcard shared by another user",
         false,
         1024,
         {{4242, AF_INET, ""}, {65534, AF_INET, "127.0.0.1"}},
         -1},
    };
    testutil::TempDir dir;
    const std::string lowPorts = dir.file("ip_unprivileged_port_start");
    const auto saidFor = [](int start) {
        return "checkLocalReservedPorts: net.ipv4.ip_unprivileged_port_start is " +
               std::to_string(start) +
               ": any user of this host may bind a port below 1024, so no reserved port of this "
               "host proves root";
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testutil::writeFile(lowPorts, std::to_string(row.lowPortStart) + "\n");
        const std::string said = saidFor(row.lowPortStart);
        setUnprivilegedPortStartPath_(lowPorts.c_str());
        const int saidBefore = log_.count(said);
        checkLocalReservedPorts();
        EXPECT_EQ(log_.count(said) - saidBefore, row.lowPortStart < 1024 ? 1 : 0);
        if (row.lowPortStart < 1024) {
            EXPECT_EQ(log_.levelOf(said), LOG_ERR);
        }
        std::vector<int> fds;
        uint16_t port = 0;
        for (const Held& h : row.held) {
            const auto bindAt = [&](uint16_t p) {
                return testutil::socketOwnedBy(h.uid, SOCK_DGRAM,
                                               testutil::socketEnd(h.family, h.addr, p), true);
            };
            int fd = -1;
            if (row.reservedPort && port == 0) {
                for (uint16_t p = 1023; fd < 0 && p >= 512; p--)
                    fd = bindAt(p);
            } else {
                fd = bindAt(port);
            }
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            port = testutil::boundPort(fd);
        }
        const sockaddr_storage from = testutil::socketEnd(AF_INET, "127.0.0.1", port);
        const long lookups = senderSocketLookups_();
        EXPECT_EQ(senderSocketOwner_(testutil::sa(from), -1), row.expect);
        int uid = row.held.back().uid;
        EXPECT_EQ(reqClaimProven(testutil::sa(from), -1, &uid, nullptr, 0, 0), row.expect >= 0)
            << "claiming the sending socket's owner";
        if (!row.reservedPort || row.lowPortStart < 1024) {
            EXPECT_EQ(senderSocketLookups_(), lookups) << "an ordinary port was looked up";
        }
        EXPECT_EQ(senderPortDumps_(), 0);
        for (int fd : fds)
            close(fd);
    }
    setUnprivilegedPortStartPath_(nullptr);
    resetSenderLookups_();
}

// A local daemon's datagram from the daemons' port is believed when the
// kernel names root as the owner of every socket on that port: the port's
// owners are asked of at most once a second for the socket the kernel
// names, so that a stream of updates costs one pass over the host's
// sockets a second; a user's socket that shares the port is seen a second
// later.  A user's claim from an ordinary port asks nothing.
TEST_F(PermCheck, TheDaemonsPortsOwnersAreAskedOfOnceASecond) {
    resetSenderLookups_();
    setSenderLookupRate_(1000, 1000);
    const int daemon =
        testutil::socketOwnedBy(0, SOCK_DGRAM, testutil::socketEnd(AF_INET, "127.0.0.1", 0), true);
    ASSERT_GE(daemon, 0);
    const uint16_t port = testutil::boundPort(daemon);
    const sockaddr_storage from = testutil::socketEnd(AF_INET, "127.0.0.1", port);
    const uint16_t savedPort = roqPort;
    setRoqPort(htons(port));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(daemonPeerOk(testutil::sa(from), -1), 1) << i;
    EXPECT_EQ(senderPortDumps_(), 1);

    const int sharer =
        testutil::socketOwnedBy(65534, SOCK_DGRAM, testutil::socketEnd(AF_INET, "", port), true);
    ASSERT_GE(sharer, 0);
    EXPECT_EQ(daemonPeerOk(testutil::sa(from), -1), 1) << "within the second";
    EXPECT_EQ(senderPortDumps_(), 1);
    pfClockAdvance(1000);
    EXPECT_EQ(daemonPeerOk(testutil::sa(from), -1), 0);
    EXPECT_EQ(senderPortDumps_(), 2);
    // The user's own claim from its socket on the port: refused, unasked.
    int uid = 65534;
    const long lookups = senderSocketLookups_();
    EXPECT_EQ(reqClaimProven(testutil::sa(testutil::socketEnd(AF_INET, "127.0.0.1", port)), -1,
                             &uid, nullptr, 0, 0),
              0);
    EXPECT_EQ(senderSocketLookups_(), lookups);
    EXPECT_EQ(senderPortDumps_(), 2);
    setRoqPort(savedPort);
    close(daemon);
    close(sharer);
    resetSenderLookups_();
}

// A request only an administrator may make, from an ordinary user: a
// datagram from a port any user may bind is refused before the kernel is
// asked anything, whatever it claims and however many sockets the host
// has; on a connection the kernel names the account, which the
// administrator test then judges.
TEST_F(PermCheck, AnAdministratorsRequestIsProvenOnAConnection) {
    resetSenderLookups_();
    setSenderLookupRate_(1000, 1000);
    auto user = testutil::UdpClient::ownedBy(65534, 65534, "127.0.0.5");
    UserConnection conn(65534, "127.0.0.5");
    ASSERT_TRUE(user && conn.ok());
    const sockaddr_storage dgram = testutil::socketEnd(AF_INET, "127.0.0.5", user->port());
    struct Row {
        const char* what;
        std::vector<const char*> admins;
        bool connection;
        nqxAuth claim;
        int proven;
        long lookups;
    } rows[] = {
        {"a datagram: nobody, no administrator", {"admin"}, false, auth(65534, "nobody", -1), 0, 0},
        {"a datagram: nobody, an administrator",
         {"nobody"},
         false,
         auth(65534, "nobody", -1),
         0,
         0},
        {"a connection: nobody, no administrator",
         {"admin"},
         true,
         auth(65534, "nobody", -1),
         0,
         1},
        {"a connection: nobody, an administrator",
         {"nobody"},
         true,
         auth(65534, "nobody", -1),
         1,
         1},
        {"a connection: nobody claims an administrator",
         {"admin"},
         true,
         auth(500, "admin", -1),
         0,
         1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        setAdmins(r.admins);
        nqxAuth a = r.claim;
        const long before = senderSocketLookups_();
        EXPECT_EQ(reqAdminAuthProven(r.connection ? conn.from() : testutil::sa(dgram),
                                     r.connection ? conn.chan() : -1, &a),
                  r.proven);
        EXPECT_EQ(senderSocketLookups_() - before, r.lookups);
    }
    EXPECT_EQ(senderPortDumps_(), 0);
    resetSenderLookups_();
}

// A connection proves its sender only while the sender holds it: once the
// peer has closed, nothing is believed, though the kernel may still show
// the sender's end (FIN_WAIT2, TIME_WAIT) owned by root.
TEST_F(PermCheck, AConnectionWhosePeerClosedProvesNothing) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage at = addr("127.0.0.1", 0);
    socklen_t len = sizeof(sockaddr_in);
    ASSERT_EQ(bind(listener, testutil::sa(at), len), 0);
    ASSERT_EQ(listen(listener, 2), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, testutil::sa(at), sizeof(sockaddr_in)), 0);
    sockaddr_storage peer = {};
    len = sizeof peer;
    const int server = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    const int chan = chanOpenSock_(server, 0);
    ASSERT_GE(chan, 0);
    EXPECT_EQ(senderSocketOwner_(testutil::sa(peer), chan), 0);
    EXPECT_EQ(reqRootProven(testutil::sa(peer), chan, 0), 1);
    close(client);
    // Our end sees the FIN once the kernel has passed it on.
    pollfd p = {server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(senderSocketOwner_(testutil::sa(peer), chan), -1);
    EXPECT_EQ(reqRootProven(testutil::sa(peer), chan, 0), 0);
    close(listener);
}

}  // namespace

// A datagram from a port any user may bind is refused before the kernel
// is asked anything, whatever it claims: root's proof, uid 0 by number or
// by name, an account that does not exist, and the socket's own owner.  On
// a connection the owner's own claim is looked up, once, and believed.
TEST_F(PermCheck, AClaimRefusedWhoeverOwnsTheSocketIsRefusedBeforeAnyLookUp) {
    resetSenderLookups_();
    setSenderLookupRate_(1000, 1000);
    const int user = testutil::socketOwnedBy(65534, SOCK_DGRAM,
                                             testutil::socketEnd(AF_INET, "127.0.0.5", 0), true);
    ASSERT_GE(user, 0);
    const sockaddr_storage from =
        testutil::socketEnd(AF_INET, "127.0.0.5", testutil::boundPort(user));
    struct Row {
        const char* what;
        int uid;
        const char* name;
        int flags;
    } refused[] = {
        {"root's proof", 0, nullptr, PROOF_ROOT},
        {"uid 0", 0, nullptr, 0},
        {"root by name", 65534, "root", 0},
        {"an account that does not exist", 65534, "no-such-account-here", 0},
        {"a uid below 0", -7, nullptr, 0},
        {"the socket's owner", 65534, nullptr, 0},
    };
    for (const Row& r : refused) {
        SCOPED_TRACE(r.what);
        int uid = r.uid;
        char name[64] = "";
        if (r.name != nullptr)
            snprintf(name, sizeof name, "%s", r.name);
        EXPECT_EQ(reqClaimProven(testutil::sa(from), -1, &uid, name, sizeof name, r.flags), 0);
    }
    EXPECT_EQ(senderSocketLookups_(), 0);
    EXPECT_EQ(senderPortDumps_(), 0);
    EXPECT_EQ(senderLookupsRefused_(), 0);
    UserConnection conn(65534, "127.0.0.5");
    ASSERT_TRUE(conn.ok());
    int uid = 65534;
    EXPECT_EQ(reqClaimProven(conn.from(), conn.chan(), &uid, nullptr, 0, 0), 1);
    EXPECT_EQ(senderSocketLookups_(), 1);
    uid = 4242;
    EXPECT_EQ(reqClaimProven(conn.from(), conn.chan(), &uid, nullptr, 0, 0), 0);
    EXPECT_EQ(senderSocketLookups_(), 2);
    close(user);
    resetSenderLookups_();
}
