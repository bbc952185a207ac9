// The exchange between cluster masters over real loopback sockets: this
// process is the master of c1 (daemon core of UdpDaemonFixture with a TCP
// listener); the test plays the master of c2, whose configured servers rm1,
// rm2 and rm3 are 127.0.0.5 to 127.0.0.7, with plain sockets.
#include "base/roq/core/intercluster.h"
#include "base/roq/core/clusinfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/peerwait.h"
#include "base/roq/core/clientpend.h"
#include "base/roq/core/livereconf.h"
#include "base/roq/core/tcpdispatch.h"
#include "base/roq/core/testhooks.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/daemonrec.h"
#include "base/roq/load/election.h"
#include "base/roq/serve/tcpconn.h"
#include "msg/framing.h"
#include "msg/rec_hostinfo.h"
#include "msg/rec_place.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"

namespace {

using testutil::connectFrom;
using testutil::DgramReply;
using testutil::hostInfoRequest;
using testutil::UdpClient;

struct Msg {
    ZEBHeader hdr;
    std::vector<char> body;
};

std::vector<char> frame(int code, const std::vector<char>& body, int version = 34) {
    std::vector<char> out = UdpClient::request(code, version, body);
    // request() sets a reference code; messages between masters carry 0.
    out[2] = out[3] = 0;
    return out;
}

// One TCP connection of the test's master.
class Conn {
  public:
    explicit Conn(int fd) : fd_(fd) {
        if (fd_ >= 0)
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Conn() {
        if (fd_ >= 0)
            close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    bool ok() const { return fd_ >= 0; }
    bool closed() const { return eof_; }
    void send(const std::vector<char>& bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Takes what arrived; the next complete message, if any.
    std::optional<Msg> next() {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                in_.insert(in_.end(), buf, buf + n);
                continue;
            }
            if (n == 0)
                eof_ = true;
            break;
        }
        const size_t hs = static_cast<size_t>(getHdrSize_());
        if (in_.size() < hs)
            return std::nullopt;
        XDR x;
        xdrmem_create(&x, in_.data(), static_cast<u_int>(hs), XDR_DECODE);
        Msg m;
        initZEBHeader_(&m.hdr);
        const bool ok = xdr_ZEBHeader(&x, &m.hdr);
        xdr_destroy(&x);
        if (!ok || m.hdr.length < 0 || in_.size() < hs + static_cast<size_t>(m.hdr.length))
            return std::nullopt;
        m.body.assign(in_.begin() + static_cast<long>(hs),
                      in_.begin() + static_cast<long>(hs + static_cast<size_t>(m.hdr.length)));
        in_.erase(in_.begin(),
                  in_.begin() + static_cast<long>(hs + static_cast<size_t>(m.hdr.length)));
        return m;
    }

  private:
    int fd_;
    bool eof_ = false;
    std::vector<char> in_;
};

// The address a name of the test resolves to; a loopback address of no
// host for a name that does not resolve.
const char* forwardMapAddr(const char* name) {
    auto it = testutil::forwardMap().find(name);
    return it != testutil::forwardMap().end() && !it->second.empty() ? it->second[0].c_str()
                                                                     : "127.0.0.8";
}

class InterCluster : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        using testutil::forwardMap;
        using testutil::reverseMap;
        const char* const hosts[][2] = {{"rm1", "127.0.0.5"},
                                        {"rm2", "127.0.0.6"},
                                        {"rm3", "127.0.0.7"},
                                        {"rogue", "127.0.0.9"}};
        for (const auto& h : hosts) {
            forwardMap()[h[0]] = {h[1]};
            reverseMap()[h[1]] = h[0];
        }
        dnsChanged();
        remote_ = addCluster("c2", "rm1 rm2 rm3", "nqx.shared", 20);
        ASSERT_NE(remote_, nullptr);
        ASSERT_EQ(remote_->nServerAddr, 3);
        ASSERT_LT(cluster_->clusterNo, remote_->clusterNo);
        remote_->status |= CLUST_STAT_EXCHANGE;
        remote_->masterChannel = -1;
        roqSettingsForTest_().xfPrivPorts = 0;
        roqSettingsForTest_().debugLevel = 1;
        savedLogClass_ = logClass;
        setRoqTcpSock(chanServSocketExt_(SOCK_STREAM, port_, 8, 0));
        ASSERT_GE(roqTcpSock, 0);
        // As the daemon's own listener: a burst is accepted until it is empty.
        const int lfd = chanSock_(roqTcpSock);
        fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
        resetClusterMap_();
        // How long a pass serves and which connections are a burst are
        // decided from the clock: here a pass serves everything waiting and
        // takes each connection alone, however long the machine takes.  A
        // test of the pass's share or of bursts sets its own.
        setTcpPassBudget_(kWholePassMs);
        setTcpBurstUs_(0);
    }
    static constexpr int kWholePassMs = 3600 * 1000;
    void TearDown() override {
        setLogClassMask(savedLogClass_);
        resetTcpDispatch_();
        resetClusterMap_();
        setRoqTcpSock(-1);
        UdpDaemonFixture::TearDown();
    }

    // One pass of the daemon's loop (bounded wait).
    void pump() {
        chanSelectSets s;
        sockSetZero(&s.rset);
        sockSetZero(&s.wset);
        sockSetZero(&s.eset);
        chanReadySets r;
        // Messages a pass left are served without a wait, as the loop does.
        timeval tv{0, tcpCarried() ? 0 : 20000};
        if (chanSelectDefault_(&s, &r, &tv) <= 0) {
            if (!tcpCarried())
                return;
            sockSetZero(&r.rset);
            sockSetZero(&r.wset);
            sockSetZero(&r.eset);
        }
        if (roqSock >= 0 && sockSetHas(&r.rset, roqSock))
            testutil::serveUdpWaiting(0);
        if (roqTcpSock >= 0 && sockSetHas(&r.rset, roqTcpSock))
            doAcceptConn();
        clusterIO(&r);
    }
    // Pumps until the connection has a message (or 3 s pass).
    std::optional<Msg> await(Conn& c) {
        for (int i = 0; i < 150; i++) {
            if (auto m = c.next())
                return m;
            if (c.closed())
                return std::nullopt;
            pump();
        }
        return std::nullopt;
    }
    // A client's host-information request that names c2, whose
    // information is stale: it is held until c2 answers.
    void sendHeldRequest(Conn& client) {
        ASSERT_TRUE(client.ok());
        client.send(hostInfoRequest({"h1", "c2"}));
        for (int i = 0; i < 10; i++)
            pump();
        ASSERT_FALSE(client.next());
        ASSERT_FALSE(client.closed());
    }
    // Pumps until the connection is closed by the daemon.
    bool awaitClosed(Conn& c) {
        for (int i = 0; i < 150 && !c.closed(); i++) {
            while (c.next()) {
            }
            if (!c.closed())
                pump();
        }
        return c.closed();
    }
    int acceptOne(int lfd) {
        for (int i = 0; i < 150; i++) {
            pollfd p{lfd, POLLIN, 0};
            if (poll(&p, 1, 0) == 1)
                return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            pump();
        }
        return -1;
    }

    // c2's description as its master sends it.
    std::vector<char> description(const char* name = "c2", struct shortInfo* tables = nullptr,
                                  int status = 1) {
        clustInfo info = {};
        snprintf(info.clusterName, sizeof info.clusterName, "%s", name);
        snprintf(info.masterName, sizeof info.masterName, "rm1");
        snprintf(info.managerName, sizeof info.managerName, "admin2");
        info.status = status;
        info.numServers = 3;
        info.numIndx = allInfo.numIndx;
        struct shortInfo* t = tables ? tables : &shortInfo;
        info.nameTables = *t;
        names_.clear();
        for (int i = 0; i < info.numIndx; i++)
            names_.push_back(liTable && i < liTableSize && liTable[i].name ? liTable[i].name : "x");
        ptrs_.clear();
        for (std::string& s : names_)
            ptrs_.push_back(s.data());
        info.indexNames = ptrs_.data();
        std::vector<uint32_t> types(static_cast<size_t>(t->nTypes / 32 + 1), 0xffffffffu);
        std::vector<uint32_t> models(static_cast<size_t>(t->nModels / 32 + 1), 0xffffffffu);
        std::vector<uint32_t> res(static_cast<size_t>(t->nRes / 32 + 1), 0xffffffffu);
        info.nTypes = t->nTypes;
        info.hostTypeBitMaps = types.data();
        info.nModels = t->nModels;
        info.hostModelBitMaps = models.data();
        info.nRes = t->nRes;
        info.resBitMaps = res.data();
        std::vector<char> buf(65536);
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        ZEBHeader h;
        initZEBHeader_(&h);
        EXPECT_TRUE(xdr_clustInfo(&x, &info, &h));
        buf.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        return frame(ROQ_CLUST_INFO, buf);
    }

    // This master opens a channel to rm1 after a 105 naming it; the
    // accepted connection of the test's master.
    int registerAndAccept(uint16_t* listenPort, int* lfd) {
        *listenPort = 0;
        *lfd = testutil::tcpListener("127.0.0.5", listenPort);
        if (*lfd < 0)
            return -1;
        UdpClient peer("127.0.0.5");
        clusterReg reg = {};
        snprintf(reg.clusterName, sizeof reg.clusterName, "c2");
        snprintf(reg.masterName, sizeof reg.masterName, "rm1");
        reg.port = htons(*listenPort);
        peer.send(ROQ_CLUSTER_ANN, "127.0.0.1", port_, 34, body(reg));
        EXPECT_TRUE(testutil::serveUdpWaiting());
        return acceptOne(*lfd);
    }
    static std::vector<char> body(clusterReg reg) {
        std::vector<char> b(256);
        XDR x;
        xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_ENCODE);
        xdr_clusterReg(&x, &reg);
        b.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        return b;
    }
    // Connected and described both ways on a channel this master opened.
    void connectDescribed(Conn** out) { connectWith(description(), out); }
    void connectWith(const std::vector<char>& desc, Conn** out) {
        uint16_t lp;
        int fd = registerAndAccept(&lp, &lfd_);
        ASSERT_GE(fd, 0) << logText();
        conn_ = std::make_unique<Conn>(fd);
        auto m = await(*conn_);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->hdr.opCode, ROQ_CLUST_INFO);
        conn_->send(desc);
        std::vector<int> asked;
        for (int i = 0; i < 2; i++) {
            auto q = await(*conn_);
            ASSERT_TRUE(q) << logText();
            asked.push_back(q->hdr.opCode);
        }
        EXPECT_EQ(asked, (std::vector<int>{ROQ_HINFO_REQ, ROQ_LINFO_REQ}));
        *out = conn_.get();
    }

    std::string logText() const {
        std::string all;
        for (const std::string& m : log_.messages())
            all += m + "\n";
        return all;
    }

    clusterNode* remote_ = nullptr;
    unsigned savedLogClass_ = 0;
    std::vector<std::string> names_;
    std::vector<char*> ptrs_;
    std::unique_ptr<Conn> conn_;
    int lfd_ = -1;

    ~InterCluster() override {
        if (lfd_ >= 0)
            close(lfd_);
    }
};

TEST_F(InterCluster, DiscoveryRotatesThroughTheConfiguredAddressesEveryThirdPass) {
    // The remote daemons listen on one port of their own addresses.
    std::vector<std::unique_ptr<UdpClient>> servers;
    servers.push_back(std::make_unique<UdpClient>("127.0.0.5"));
    const uint16_t p = servers[0]->port();
    servers.push_back(std::make_unique<UdpClient>("127.0.0.6", p));
    servers.push_back(std::make_unique<UdpClient>("127.0.0.7", p));
    for (auto& s : servers)
        ASSERT_TRUE(s->bound());
    const uint16_t own = roqPort;
    setRoqPort(htons(p));
    setLogClassMask(logClass | LC_COMM | LC_TRACE);
    std::vector<int> order;
    for (int pass = 0; pass < 12; pass++) {
        findClusterMasters();
        for (int i = 0; i < 3; i++)
            if (auto r = servers[static_cast<size_t>(i)]->reply()) {
                EXPECT_EQ(r->hdr.opCode, ROQ_MASTER_WHO);
                XDR x;
                xdrmem_create(&x, r->body.data(), static_cast<u_int>(r->body.size()), XDR_DECODE);
                clusterReg reg = {};
                EXPECT_TRUE(xdr_clusterReg(&x, &reg));
                xdr_destroy(&x);
                EXPECT_STREQ(reg.clusterName, "c1");
                EXPECT_STREQ(reg.masterName, "h1");
                order.push_back(pass * 10 + i);
            }
    }
    setRoqPort(own);
    EXPECT_FALSE(order.empty()) << logText();
    // Passes 3, 6, 9 and 12 (0-based 2, 5, 8, 11): first, second, third,
    // then the first address again.
    EXPECT_EQ(order, (std::vector<int>{20, 51, 82, 110}));

    // A known master is not searched for.
    remote_->masterKnown = 1;
    for (int pass = 0; pass < 3; pass++)
        findClusterMasters();
    for (auto& s : servers)
        EXPECT_FALSE(s->reply());
}

TEST_F(InterCluster, MasterQueryIsAnsweredWithTheLocalMaster) {
    cluster_->masterPtr = me_;
    cluster_->masterKnown = 1;
    UdpClient asker("127.0.0.5");
    auto r = ask(asker, ROQ_MASTER_WHO);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hdr.opCode, ROQ_CLUSTER_ANN);
    XDR x;
    xdrmem_create(&x, r->body.data(), static_cast<u_int>(r->body.size()), XDR_DECODE);
    clusterReg reg = {};
    ASSERT_TRUE(xdr_clusterReg(&x, &reg));
    xdr_destroy(&x);
    EXPECT_STREQ(reg.clusterName, "c1");
    EXPECT_STREQ(reg.masterName, "h1");
    // No master and no previous master: nothing is said.
    cluster_->masterKnown = 0;
    cluster_->masterPtr = cluster_->prevMasterPtr = nullptr;
    EXPECT_FALSE(ask(asker, ROQ_MASTER_WHO));
}

TEST_F(InterCluster, RegistrationConnectsOnlyToAConfiguredAddress) {
    struct Row {
        const char* what;
        const char* master;
        bool connects;
        const char* logged;
    } rows[] = {
        {"configured server", "rm1", true, "Opened channel"},
        {"host outside the cluster's servers", "rogue", false, "not configured as possible master"},
        {"name that does not resolve", "nowhere", false, "ns_getAddrinfoByName_(nowhere) failed"},
    };
    setLogClassMask(logClass | LC_MULTI);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        uint16_t lp = 0;
        int lfd = testutil::tcpListener(forwardMapAddr(r.master), &lp);
        UdpClient peer("127.0.0.5");
        clusterReg reg = {};
        snprintf(reg.clusterName, sizeof reg.clusterName, "c2");
        snprintf(reg.masterName, sizeof reg.masterName, "%s", r.master);
        reg.port = htons(lp);
        peer.send(ROQ_CLUSTER_ANN, "127.0.0.1", port_, 34, body(reg));
        EXPECT_TRUE(testutil::serveUdpWaiting());
        EXPECT_EQ(remote_->masterKnown, r.connects ? 1 : 0);
        EXPECT_EQ(remote_->masterChannel >= 0, r.connects);
        EXPECT_TRUE(log_.has(r.logged)) << logText();
        if (r.connects) {
            int fd = acceptOne(lfd);
            EXPECT_GE(fd, 0);
            // A second 105 for a known master changes nothing.
            const int chan = remote_->masterChannel;
            peer.send(ROQ_CLUSTER_ANN, "127.0.0.1", port_, 34, body(reg));
            EXPECT_TRUE(testutil::serveUdpWaiting());
            EXPECT_EQ(remote_->masterChannel, chan);
            closeChannel(chan);
            EXPECT_EQ(remote_->masterKnown, 0);
            if (fd >= 0)
                close(fd);
        }
        if (lfd >= 0)
            close(lfd);
    }
}

// The master's name of another cluster's announcement, whose source anyone
// may forge, is asked off the loop: with the name service holding its
// answer, the announcement is let go at once and nothing changes; the
// next one after the reply connects, the name asked once in all.
TEST_F(InterCluster, AnAnnouncedMastersNameIsAskedOffTheLoop) {
    uint16_t lp = 0;
    int lfd = testutil::tcpListener(forwardMapAddr("rm1"), &lp);
    ASSERT_GE(lfd, 0);
    const int idleMs = static_cast<int>(testutil::scaledMs(20000));
    // Another name of the configured server, which nothing has looked up.
    testutil::forwardMap()["rm1b"] = {forwardMapAddr("rm1")};
    testutil::HeldForwardResolver held;
    // The sender's own names are in before the resolver is held.
    testutil::HeldResolver::release();
    const sockaddr_storage sender = testutil::v4("127.0.0.5");
    testutil::answeredPeerHost(testutil::sa(sender));
    testutil::HeldResolver::hold();
    UdpClient peer("127.0.0.5");
    clusterReg reg = {};
    snprintf(reg.clusterName, sizeof reg.clusterName, "c2");
    snprintf(reg.masterName, sizeof reg.masterName, "rm1b");
    reg.port = htons(lp);
    peer.send(ROQ_CLUSTER_ANN, "127.0.0.1", port_, 34, body(reg));
    EXPECT_TRUE(testutil::serveUdpWaiting());
    EXPECT_EQ(remote_->masterKnown, 0);
    EXPECT_EQ(remote_->masterName, nullptr);
    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(idleMs));
    EXPECT_EQ(testutil::HeldResolver::countOf("rm1b"), 1);
    peer.send(ROQ_CLUSTER_ANN, "127.0.0.1", port_, 34, body(reg));
    EXPECT_TRUE(testutil::serveUdpWaiting());
    EXPECT_EQ(remote_->masterKnown, 1) << logText();
    EXPECT_EQ(testutil::HeldResolver::countOf("rm1b"), 1);
    int fd = acceptOne(lfd);
    EXPECT_GE(fd, 0);
    if (remote_->masterChannel >= 0)
        closeChannel(remote_->masterChannel);
    if (fd >= 0)
        close(fd);
    close(lfd);
}

TEST_F(InterCluster, BothSidesDescribeAndAskForHostsAndLoads) {
    Conn* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&c));
    EXPECT_EQ(remote_->status & (CLUST_STAT_CONN | CLUST_STAT_INFO | CLUST_STAT_EXCHANGE),
              CLUST_STAT_CONN | CLUST_STAT_INFO | CLUST_STAT_EXCHANGE);
    EXPECT_TRUE(remote_->status & CLUST_STAT_HINFO_REQ);
    EXPECT_TRUE(remote_->status & CLUST_STAT_LOAD_REQ);
    EXPECT_STREQ(remote_->masterName, "rm1");
    EXPECT_STREQ(remote_->managerName, "admin2");
    EXPECT_EQ(remote_->numServers, 3);
    // Both tables are the same: every type and model is known.
    EXPECT_NE(remote_->typeClass, 0);
    EXPECT_NE(remote_->modelClass, 0);

    // Losing the channel cuts the cluster back to configured.
    const int chan = remote_->masterChannel;
    closeChannel(chan);
    EXPECT_EQ(remote_->masterChannel, -1);
    EXPECT_EQ(remote_->masterKnown, 0);
    EXPECT_EQ(remote_->status & (CLUST_STAT_CONN | CLUST_STAT_INFO | CLUST_STAT_HINFO_REQ), 0u);
    EXPECT_TRUE(remote_->status & CLUST_STAT_EXCHANGE);
    EXPECT_EQ(clusterMap[chan], nullptr);
}

TEST_F(InterCluster, DescriptionsThatAreRefusedCloseTheChannel) {
    struct Row {
        const char* what;
        const char* from;
        std::vector<char> msg;
        const char* logged;
    };
    std::vector<char> garbage = frame(ROQ_CLUST_INFO, std::vector<char>(12, '\x7f'));
    const Row rows[] = {
        {"unconfigured peer", "127.0.0.9", description(), "not configured as possible master"},
        {"unknown cluster", "127.0.0.5", description("c9"), "Unknown cluster name <c9>"},
        {"undecodable description", "127.0.0.5", garbage, "xdr_clustInfo() failed"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Conn c(connectFrom(r.from, port_));
        ASSERT_TRUE(c.ok());
        c.send(r.msg);
        EXPECT_TRUE(awaitClosed(c));
        EXPECT_TRUE(log_.has(r.logged)) << logText();
        EXPECT_EQ(remote_->masterChannel, -1);
        EXPECT_FALSE(remote_->status & CLUST_STAT_CONN);
    }
}

// The dispatcher's gates for connections that are no cluster's and no
// client's (TCP mode off): requests between masters only on the master;
// an outsider's all-hosts request is answered, its configuration
// information refused as a protocol error; before the configuration is
// ready a host of the cluster gets its ping answered over TCP, and not
// the shutdown code (which a datagram would get).
TEST_F(InterCluster, TheDispatchersGatesForOutsidersAndRequestsBetweenMasters) {
    struct Row {
        const char* what;
        const char* from;
        std::vector<char> msg;
        bool master, configured;
        int reply;  // -1: closed without one
        const char* logged;
    };
    const Row rows[] = {
        {"a description on a daemon that is not the master", "127.0.0.5", description(), false,
         true, -1, "Intercluster request received, but I'm not master"},
        {"an outsider's configuration information", "127.0.0.9", frame(ROQ_CONF_INFO, {}), true,
         true, -1, "Protocol error received opCode <104> from 127.0.0.9"},
        {"an outsider's all-hosts request", "127.0.0.9", frame(ROQ_GET_ALLHOSTS, {}), true, true,
         ROQE_NO_ERR, nullptr},
        {"a ping before the configuration is ready", "127.0.0.2", frame(ROQ_PING, {}), true, false,
         ROQE_NO_ERR, nullptr},
        {"the shutdown code before the configuration is ready", "127.0.0.2",
         frame(ROQ_GET_SHUTDOWNCODE, {}), true, false, -1, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        setMasterMe(r.master ? 1 : 0);
        setRoqConfigured(r.configured ? 1 : 0);
        Conn c(connectFrom(r.from, port_));
        ASSERT_TRUE(c.ok());
        c.send(r.msg);
        auto m = await(c);
        setMasterMe(1);
        setRoqConfigured(1);
        if (r.reply < 0) {
            EXPECT_FALSE(m) << "answered " << m->hdr.opCode;
            EXPECT_TRUE(c.closed());
        } else {
            ASSERT_TRUE(m);
            EXPECT_EQ(m->hdr.opCode, r.reply);
        }
        if (r.logged != nullptr) {
            EXPECT_TRUE(log_.has(r.logged)) << logText();
        }
        EXPECT_EQ(remote_->masterChannel, -1);
    }
}

TEST_F(InterCluster, PassiveSideAnswersWithItsOwnDescription) {
    Conn c(connectFrom("127.0.0.5", port_));
    ASSERT_TRUE(c.ok());
    c.send(description());
    auto m = await(c);
    ASSERT_TRUE(m) << logText();
    EXPECT_EQ(m->hdr.opCode, ROQ_CLUST_INFO);
    EXPECT_EQ(m->hdr.reserved0, sharedCheckSum);
    clustInfo info;
    XDR x;
    xdrmem_create(&x, m->body.data(), static_cast<u_int>(m->body.size()), XDR_DECODE);
    ASSERT_TRUE(xdr_clustInfo(&x, &info, &m->hdr));
    xdr_destroy(&x);
    EXPECT_STREQ(info.clusterName, "c1");
    EXPECT_STREQ(info.masterName, "h1");
    EXPECT_EQ(info.status & 0xffff, cluster_->clusterNo);
    EXPECT_EQ(info.numIndx, allInfo.numIndx);
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    xdr_clustInfo(&fx, &info, nullptr);
    auto q = await(c);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->hdr.opCode, ROQ_HINFO_REQ);
    EXPECT_GE(remote_->masterChannel, 0);
}

// A host added to this cluster sends the host list, unasked, to every
// cluster it exchanges with.
TEST_F(InterCluster, ANewHostIsAnnouncedOnEveryExchangingChannel) {
    Conn c(connectFrom("127.0.0.5", port_));
    ASSERT_TRUE(c.ok());
    c.send(description());
    for (int want : {ROQ_CLUST_INFO, ROQ_HINFO_REQ, ROQ_LINFO_REQ}) {
        auto m = await(c);
        ASSERT_TRUE(m) << logText();
        ASSERT_EQ(m->hdr.opCode, want);
    }
    ASSERT_TRUE(remote_->status & CLUST_STAT_CONN);
    announceNewHost("hostd");
    auto m = await(c);
    ASSERT_TRUE(m) << logText();
    EXPECT_EQ(m->hdr.opCode, ROQ_HINFO_REPLY);
}

TEST_F(InterCluster, DuplicateChannelsTheLowerNumberedClusterKeepsTheOldOne) {
    // c1 (this master) has the lower number: the old channel is pinged and
    // the new one closed.
    Conn* old = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&old));
    const int oldChan = remote_->masterChannel;
    Conn dup(connectFrom("127.0.0.5", port_));
    dup.send(description());
    EXPECT_TRUE(awaitClosed(dup));
    auto ping = await(*old);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->hdr.opCode, ROQ_PING);
    EXPECT_EQ(remote_->masterChannel, oldChan);
    EXPECT_EQ(clusterMap[oldChan], remote_);
}

TEST_F(InterCluster, DuplicateChannelsTheHigherNumberedClusterDropsTheOldOne) {
    Conn* old = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&old));
    const int oldChan = remote_->masterChannel;
    cluster_->clusterNo = static_cast<int16_t>(remote_->clusterNo + 1);
    Conn dup(connectFrom("127.0.0.5", port_));
    dup.send(description());
    auto answer = await(dup);
    ASSERT_TRUE(answer) << logText();
    EXPECT_EQ(answer->hdr.opCode, ROQ_CLUST_INFO);
    EXPECT_TRUE(awaitClosed(*old));
    EXPECT_TRUE(log_.has("Shutting down connection to cluster <c2>"));
    EXPECT_NE(remote_->masterChannel, oldChan);
    EXPECT_GE(remote_->masterChannel, 0);
    cluster_->clusterNo = 0;
}

TEST_F(InterCluster, AuthenticationMethodIsTheConfiguredOneOnlyWhenBothAgree) {
    struct Row {
        const char* configured;
        const char* received;
        const char* inUse;
    } rows[] = {
        {"krb", "krb", "krb"}, {"krb", "eauth", nullptr}, {"krb", "", nullptr},
        {"", "krb", nullptr},  {nullptr, "krb", nullptr},
    };
    for (const Row& r : rows) {
        free(remote_->authMethod);
        remote_->authMethod = r.configured ? strdup(r.configured) : nullptr;
        acceptAuthMethod(remote_, r.received);
        if (r.inUse)
            EXPECT_STREQ(remoteInfo(remote_)->authMethodInUse, r.inUse);
        else
            EXPECT_EQ(remoteInfo(remote_)->authMethodInUse, nullptr);
    }
}

TEST_F(InterCluster, OnlyHostLoadAndResourceCodesAreAsked) {
    Conn* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&c));
    remote_->status &= ~(CLUST_STAT_HINFO_REQ | CLUST_STAT_LOAD_REQ | CLUST_STAT_RES_REQ);
    const int codes[] = {
        3, 4, 5, ROQ_GET_HOSTINFO, ROQ_GET_HOSTINFO, ROQ_PLACEMENT, ROQ_GET_RESOUINFO};
    for (int code : codes) {
        ZEBHeader h;
        initZEBHeader_(&h);
        h.opCode = static_cast<int16_t>(code);
        reqInfo(remote_, &h);
    }
    std::vector<int> got;
    while (auto m = await(*c))
        got.push_back(m->hdr.opCode);
    // The second host request waits for the outstanding one.
    EXPECT_EQ(got, (std::vector<int>{ROQ_HINFO_REQ, ROQ_LINFO_REQ, ROQ_SHARED_RSC_INFO_REQ}));
}

// ---- Host, load and shared-resource information.

int countOf(const Msg& m) {
    XDR x;
    std::vector<char> b = m.body;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
    int n = -1;
    xdr_int(&x, &n);
    xdr_destroy(&x);
    return n;
}

// Encodes records into a message body.
class Body {
  public:
    Body() : buf_(65536) {
        xdrmem_create(&x_, buf_.data(), static_cast<u_int>(buf_.size()), XDR_ENCODE);
    }
    ~Body() { xdr_destroy(&x_); }
    XDR* x() { return &x_; }
    std::vector<char> bytes() {
        std::vector<char> b(buf_.begin(), buf_.begin() + static_cast<long>(xdr_getpos(&x_)));
        return b;
    }

  private:
    std::vector<char> buf_;
    XDR x_;
};

// One host of the test's cluster as its 202 carries it.
struct RemoteHost {
    std::string name;
    int hostNo;
    int kind;  // 1 server, 9 dynamic server, 0 client
    int type, model;
    std::vector<int> resBits;
};

std::vector<char> hostReply(const std::vector<RemoteHost>& hosts, int nIndx, int version = 34) {
    Body b;
    int n = static_cast<int>(hosts.size());
    EXPECT_TRUE(xdr_int(b.x(), &n));
    ZEBHeader h;
    initZEBHeader_(&h);
    for (const RemoteHost& r : hosts) {
        hostInfoEnt e = {};
        snprintf(e.hostName, sizeof e.hostName, "%s", r.name.c_str());
        e.hostType = r.type;
        e.hostModel = r.model;
        e.maxCpus = 4;
        e.maxMem = 1000;
        std::vector<float> thr(static_cast<size_t>(nIndx), 3.5f);
        e.busyThreshold = thr.data();
        e.windows = const_cast<char*>("-");
        e.flags = r.kind + r.hostNo * 65536;
        std::vector<int32_t> res(1, 0), dres(1, 0);
        for (int bit : r.resBits)
            res[static_cast<size_t>(bit / 32)] |= 1 << (bit % 32);
        e.nRes = 1;
        e.resBitMaps = res.data();
        e.DResBitMaps = dres.data();
        int32_t ni = nIndx;
        EXPECT_TRUE(xdr_shortHInfo(b.x(), &e, &h, &ni));
    }
    rmtHostInfoArray extra = {0, nullptr};
    std::vector<rmtHostInfo> entries(hosts.size());
    for (size_t i = 0; i < hosts.size(); i++) {
        snprintf(entries[i].hostName, sizeof entries[i].hostName, "%s", hosts[i].name.c_str());
        entries[i].hostNo = hosts[i].hostNo;
        entries[i].infoFlags = hosts[i].kind;
        entries[i].maxMem = 2000;
        entries[i].addr.ss_family = AF_INET;
    }
    extra.count = static_cast<int>(entries.size());
    extra.entries = entries.data();
    if (version >= 14) {
        EXPECT_TRUE(encodeHostInfoExtra(b.x(), &extra, &h));
    }
    return frame(ROQ_HINFO_REPLY, b.bytes(), version);
}

struct RemoteLoad {
    int hostNo;
    std::vector<float> values;
    std::vector<uint32_t> status;
};

std::vector<char> loadReply(const std::vector<RemoteLoad>& loads, int version = 34) {
    Body b;
    int n = static_cast<int>(loads.size());
    EXPECT_TRUE(xdr_int(b.x(), &n));
    for (const RemoteLoad& l : loads) {
        int no = l.hostNo;
        std::vector<float> v = l.values;
        EXPECT_TRUE(xdr_int(b.x(), &no));
        EXPECT_TRUE(xdr_lvector(b.x(), v.data(), static_cast<int>(v.size())));
        for (uint32_t w : l.status) {
            u_int word = w;
            EXPECT_TRUE(xdr_u_int(b.x(), &word));
        }
    }
    return frame(ROQ_LINFO_REPLY, b.bytes(), version);
}

TEST_F(InterCluster, HostsAndLoadsAreSentOnceUntilTheyChange) {
    Conn* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&c));
    const int servers = 2;  // h1 and cl2
    struct Step {
        const char* what;
        int code;
        int reply;
        int count;
    } steps[] = {
        {"first host request", ROQ_HINFO_REQ, ROQ_HINFO_REPLY, servers},
        {"nothing changed", ROQ_HINFO_REQ, ROQ_HINFO_REPLY, 0},
        {"first load request", ROQ_LINFO_REQ, ROQ_LINFO_REPLY, servers},
        {"loads unchanged", ROQ_LINFO_REQ, ROQ_LINFO_REPLY, 0},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        c->send(frame(st.code, {}));
        auto m = await(*c);
        ASSERT_TRUE(m) << logText();
        EXPECT_EQ(m->hdr.opCode, st.reply);
        EXPECT_EQ(countOf(*m), st.count);
    }
    // A new load vector of cl2 clears its load mask: only cl2 goes again.
    known_->loadInfoClusters = 0;
    c->send(frame(ROQ_LINFO_REQ, {}));
    auto m = await(*c);
    ASSERT_TRUE(m);
    ASSERT_EQ(countOf(*m), 1);
    XDR x;
    xdrmem_create(&x, m->body.data(), static_cast<u_int>(m->body.size()), XDR_DECODE);
    int n = 0, no = -1;
    ASSERT_TRUE(xdr_int(&x, &n) && xdr_int(&x, &no));
    xdr_destroy(&x);
    EXPECT_EQ(no, known_->hostNo);
    // After a reconnection everything goes again.
    closeChannel(remote_->masterChannel);
    Conn* again = nullptr;
    conn_.reset();
    close(lfd_);
    lfd_ = -1;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&again));
    again->send(frame(ROQ_HINFO_REQ, {}));
    auto full = await(*again);
    ASSERT_TRUE(full);
    EXPECT_EQ(countOf(*full), servers);
}

TEST_F(InterCluster, RemoteNamesAreTranslatedByName) {
    // c2's tables order types, models and resources differently, and know
    // a type, a resource and a load index c1 lacks.
    char* types[] = {const_cast<char*>("SOLARIS"), const_cast<char*>("LINUX"),
                     const_cast<char*>("NTX64")};
    char* models[] = {const_cast<char*>("PC"), const_cast<char*>("X64")};
    char* res[] = {const_cast<char*>("gpu"), const_cast<char*>("fs"), const_cast<char*>("linux")};
    struct shortInfo t = {};
    t.nRes = 3;
    t.resName = res;
    t.nTypes = 3;
    for (int i = 0; i < 3; i++)
        t.hostTypes[i] = types[i];
    t.nModels = 2;
    t.hostModels[0] = models[0];
    t.hostModels[1] = models[1];
    t.cpuFactors[0] = t.cpuFactors[1] = 1.0f;
    // One more load index than c1, named "zz".
    std::vector<char> desc = description("c2", &t);
    Conn* c = nullptr;
    {
        // Re-encode with the extra index name.
        clustInfo info;
        XDR x;
        std::vector<char> body(desc.begin() + getHdrSize_(), desc.end());
        ZEBHeader h;
        initZEBHeader_(&h);
        xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        ASSERT_TRUE(xdr_clustInfo(&x, &info, &h));
        xdr_destroy(&x);
        std::vector<char*> names(info.indexNames, info.indexNames + info.numIndx);
        names.push_back(const_cast<char*>("zz"));
        char** owned = info.indexNames;
        info.indexNames = names.data();
        info.numIndx++;
        info.numUsrIndx = 1;
        Body b;
        ASSERT_TRUE(xdr_clustInfo(b.x(), &info, &h));
        info.indexNames = owned;
        info.numIndx--;
        XDR fx;
        xdrmem_create(&fx, nullptr, 0, XDR_FREE);
        xdr_clustInfo(&fx, &info, nullptr);
        desc = frame(ROQ_CLUST_INFO, b.bytes());
    }
    ASSERT_NO_FATAL_FAILURE(connectWith(desc, &c));
    const int nIndx = allInfo.numIndx + 1;
    c->send(hostReply({{"ra", 0, 1, 0, 0, {0, 1, 31}}, {"rb", 1, 1, 1, 1, {2}}}, nIndx));
    for (int i = 0; i < 20 && remote_->hostInfoTime == 0; i++)
        pump();
    ASSERT_NE(remote_->hostInfoTime, 0) << logText();
    hostNode* ra = findHostNodeByNo(remote_->hostList, 0);
    hostNode* rb = findHostNodeByNo(remote_->hostList, 1);
    ASSERT_TRUE(ra && rb);
    EXPECT_STREQ(ra->hostName, "ra");
    EXPECT_LT(ra->hostType, 0);  // SOLARIS is not known here
    EXPECT_EQ(ra->hostModel, findRemoteModelNo("PC"));
    EXPECT_EQ(rb->hostType, findShortInfoHostTypeNo("LINUX"));
    EXPECT_EQ(rb->hostModel, findRemoteModelNo("X64"));
    // gpu is unknown and bit 31 lies outside c2's table: only fs is had.
    EXPECT_EQ(ra->nResources, 1);
    EXPECT_TRUE(hostHasResBit(ra, findShortInfoResNo("fs")));
    EXPECT_TRUE(hostHasResBit(rb, findShortInfoResNo("linux")));
    EXPECT_EQ(ra->statInfo.maxMem, 2000);  // from the extra entries
    EXPECT_EQ(ra->busyThreshold[1], 3.5f);

    // Loads: built-ins by position, "zz" dropped; status bits of r1m
    // (index 1), of "zz" and beyond c2's indices.
    std::vector<float> v(static_cast<size_t>(nIndx), 0.25f);
    v[3] = 0.5f;
    std::vector<uint32_t> st(static_cast<size_t>(nIndx / 32 + 2), 0);
    st[1] = (1u << 1) | (1u << (nIndx - 1));
    st.back() |= 0x80000000u;
    c->send(loadReply({{0, v, st}}));
    for (int i = 0; i < 20 && remote_->loadInfoTime == 0; i++)
        pump();
    ASSERT_NE(remote_->loadInfoTime, 0) << logText();
    EXPECT_EQ(ra->rawLoadIndex[3], 0.5f);
    EXPECT_EQ(ra->status[1], 1u << 1);
    for (int w = 2; w < allInfo.numIndx / 32 + 2; w++)
        EXPECT_EQ(ra->status[w], 0u);
}

TEST_F(InterCluster, WithoutRemoteNamesValuesAreTakenByPosition) {
    // A peer of version 4 sends no name tables and no index names.
    Conn* c = nullptr;
    const std::vector<char> full = description();
    const std::vector<char> body(full.begin() + getHdrSize_(), full.end());
    ASSERT_NO_FATAL_FAILURE(connectWith(frame(ROQ_CLUST_INFO, body, 4), &c));
    EXPECT_EQ(remoteInfo(remote_)->nameTables, nullptr);
    const int nIndx = allInfo.numIndx;
    c->send(hostReply({{"ra", 0, 1, 1, 1, {1}}}, nIndx, 4));
    for (int i = 0; i < 20 && remote_->hostInfoTime == 0; i++)
        pump();
    hostNode* ra = findHostNodeByNo(remote_->hostList, 0);
    ASSERT_NE(ra, nullptr) << logText();
    EXPECT_EQ(ra->hostType, 1);
    EXPECT_EQ(ra->hostModel, 1);
    EXPECT_TRUE(hostHasResBit(ra, 1));
    // Old peers: fixed topology counts for every valid server.
    EXPECT_EQ(ra->statInfo.procCount1, 2);
    std::vector<float> v(static_cast<size_t>(nIndx), 0.0f);
    for (int i = 0; i < nIndx; i++)
        v[static_cast<size_t>(i)] = static_cast<float>(i + 1);
    c->send(loadReply({{0, v, std::vector<uint32_t>(static_cast<size_t>(nIndx / 32 + 2), 0)}}, 4));
    for (int i = 0; i < 20 && remote_->loadInfoTime == 0; i++)
        pump();
    ASSERT_NE(remote_->loadInfoTime, 0) << logText();
    for (int i = 3; i < 11 && i < nIndx; i++)
        EXPECT_NEAR(ra->rawLoadIndex[i], static_cast<float>(i + 1), 0.01f) << i;
}

TEST_F(InterCluster, AnswersThatDoNotDecodeCloseTheChannel) {
    struct Row {
        const char* what;
        std::function<std::vector<char>()> msg;
        const char* logged;
    };
    const Row rows[] = {
        {"host count beyond the entries",
         [] {
             return frame(ROQ_HINFO_REPLY, {0, 0, 0, 5});
         },
         "Shutting down connection to cluster <c2>"},
        {"cut host entry",
         [] {
             return frame(ROQ_HINFO_REPLY, {0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 0, 0});
         },
         "xdr_shortHInfo() failed"},
        {"load of a host never described",
         [] {
             return loadReply(
                 {{7, std::vector<float>(static_cast<size_t>(allInfo.numIndx), 1.0f),
                   std::vector<uint32_t>(static_cast<size_t>(allInfo.numIndx / 32 + 2), 0)}});
         },
         "No host number <7> for cluster <c2>"},
        {"cut load answer",
         [] {
             return frame(ROQ_LINFO_REPLY, {0, 0});
         },
         "xdr_int() failed"},
        {"undecodable shared resources",
         [] {
             return frame(ROQ_SHARED_RSC_INFO_REPLY, {0, 0, 0, 9});
         },
         "xdr_resourceInfoReply() failed"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Conn* c = nullptr;
        conn_.reset();
        if (lfd_ >= 0)
            close(lfd_);
        lfd_ = -1;
        ASSERT_NO_FATAL_FAILURE(connectDescribed(&c));
        c->send(r.msg());
        EXPECT_TRUE(awaitClosed(*c));
        EXPECT_TRUE(log_.has(r.logged)) << logText();
        EXPECT_EQ(remote_->masterChannel, -1);
        EXPECT_EQ(remote_->masterKnown, 0);
    }
}

// The answer to another cluster names an instance held by every server
// host "all"; the reply is freed as the daemon frees it (the names its own,
// allocated one by one).
TEST_F(InterCluster, AnInstanceOfEveryServerIsAnsweredAsAll) {
    // The fixture's two servers, h1 and cl2, counted as the reader counts.
    const int servers = 2;
    const int counted = cluster_->numServers;
    cluster_->numServers = servers;
    struct Row {
        const char* what;
        int hosts;
        std::vector<std::string> names;  // after
    } rows[] = {
        {"every server", servers, {"all"}},
        {"one server", 1, {"h0"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        resourceInfoReply reply = {};
        reply.nRes = 1;
        reply.resources = static_cast<resourceInfoEnt*>(calloc(1, sizeof(resourceInfoEnt)));
        char name[] = "scratch";
        reply.resources[0].resourceName = name;
        reply.resources[0].nInstances = 1;
        reply.resources[0].instances =
            static_cast<resourceInstanceEnt*>(calloc(1, sizeof(resourceInstanceEnt)));
        resourceInstanceEnt& inst = reply.resources[0].instances[0];
        inst.nHosts = r.hosts;
        inst.hostNames = static_cast<char**>(calloc(static_cast<size_t>(r.hosts), sizeof(char*)));
        for (int h = 0; h < r.hosts; h++)
            inst.hostNames[h] = strdup(("h" + std::to_string(h)).c_str());
        preprocessResourceInfoReply(&reply);
        std::vector<std::string> got;
        for (int h = 0; h < inst.nHosts; h++)
            got.push_back(inst.hostNames[h]);
        EXPECT_EQ(got, r.names);
        freeResourceInfoReply(&reply);
    }
    cluster_->numServers = counted;
}

TEST_F(InterCluster, SharedResourcesAnswerAndStore) {
    Conn* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&c));
    c->send(frame(ROQ_SHARED_RSC_INFO_REQ, {}));
    auto m = await(*c);
    ASSERT_TRUE(m) << logText();
    EXPECT_EQ(m->hdr.opCode, ROQ_SHARED_RSC_INFO_REPLY);
    // The answer of c2 is kept.
    remote_->status |= CLUST_STAT_RES_REQ;
    c->send(frame(ROQ_SHARED_RSC_INFO_REPLY, m->body));
    for (int i = 0; i < 20 && remote_->sharedRscTime == 0; i++)
        pump();
    EXPECT_NE(remote_->sharedRscTime, 0);
    EXPECT_FALSE(remote_->status & CLUST_STAT_RES_REQ);
}

// ---- Client requests held for other clusters.

TEST_F(InterCluster, AHeldRequestIsAnsweredAfterTheRemoteAnswer) {
    Conn* peer = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&peer));
    Conn client(connectFrom("127.0.0.2", port_));
    ASSERT_NO_FATAL_FAILURE(sendHeldRequest(client));
    // c2's host answer releases it.
    peer->send(hostReply({}, allInfo.numIndx));
    auto m = await(client);
    ASSERT_TRUE(m) << logText();
    EXPECT_EQ(m->hdr.refCode, 4242);
    EXPECT_TRUE(awaitClosed(client));

    // Fresh information: a second request is answered at once.
    Conn second(connectFrom("127.0.0.2", port_));
    second.send(hostInfoRequest({"h1", "c2"}));
    EXPECT_TRUE(await(second));
}

TEST_F(InterCluster, WhatAHeldClientSendsMoreDoesNotTakeItsRequestsPlace) {
    Conn* peer = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&peer));
    Conn client(connectFrom("127.0.0.2", port_));
    ASSERT_NO_FATAL_FAILURE(sendHeldRequest(client));
    // A second request, told apart by its reference, and a ping.
    std::vector<char> second = hostInfoRequest({"h1", "c2"});
    {
        XDR x;
        xdrmem_create(&x, second.data(), static_cast<u_int>(second.size()), XDR_DECODE);
        ZEBHeader h;
        initZEBHeader_(&h);
        ASSERT_TRUE(xdr_ZEBHeader(&x, &h));
        xdr_destroy(&x);
        h.refCode = 777;
        xdrmem_create(&x, second.data(), static_cast<u_int>(second.size()), XDR_ENCODE);
        ASSERT_TRUE(xdr_ZEBHeader(&x, &h));
        xdr_destroy(&x);
    }
    client.send(second);
    client.send(frame(ROQ_PING, {}));
    for (int i = 0; i < 10; i++)
        pump();
    EXPECT_FALSE(client.next());
    peer->send(hostReply({}, allInfo.numIndx));
    auto m = await(client);
    ASSERT_TRUE(m) << logText();
    EXPECT_EQ(m->hdr.refCode, 4242);
    EXPECT_TRUE(awaitClosed(client));
}

TEST_F(InterCluster, LosingTheClusterReleasesEveryHeldClient) {
    Conn* peer = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&peer));
    std::vector<std::unique_ptr<Conn>> clients;
    for (int i = 0; i < 3; i++) {
        clients.push_back(std::make_unique<Conn>(connectFrom("127.0.0.2", port_)));
        clients.back()->send(hostInfoRequest({"h1", "c2"}));
    }
    for (int i = 0; i < 10; i++)
        pump();
    for (auto& cl : clients)
        EXPECT_FALSE(cl->next());
    conn_.reset();  // c2's master goes away
    for (auto& cl : clients) {
        EXPECT_TRUE(await(*cl)) << logText();
        EXPECT_TRUE(awaitClosed(*cl));
    }
    EXPECT_EQ(remote_->masterChannel, -1);
}

TEST_F(InterCluster, AHeldRequestWhoseSavedHeaderIsBadEndsOnlyThatClient) {
    Conn* peer = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&peer));
    Conn client(connectFrom("127.0.0.2", port_));
    client.send(hostInfoRequest({"h1", "c2"}));
    int held = -1;
    for (int i = 0; i < 20 && held < 0; i++) {
        pump();
        for (int ch = 0; ch < CLIENT_MAP_SIZE; ch++)
            if (clientMap[ch] != nullptr && clientMap[ch]->state == 1)
                held = ch;
    }
    ASSERT_GE(held, 0);
    clientMap[held]->savedRequest->len = 3;
    peer->send(hostReply({}, allInfo.numIndx));
    EXPECT_TRUE(awaitClosed(client));
    EXPECT_TRUE(log_.has("pending request from")) << logText();
    EXPECT_EQ(clientMap[held], nullptr);
    EXPECT_GE(remote_->masterChannel, 0);
}

TEST_F(InterCluster, RequestsThatNeverWait) {
    Conn* peer = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&peer));
    // A name that denotes no cluster, and a request 9.
    Conn unknownName(connectFrom("127.0.0.2", port_));
    unknownName.send(hostInfoRequest({"h1", "c2", "nosuch"}));
    EXPECT_TRUE(await(unknownName));
    Conn clusters(connectFrom("127.0.0.2", port_));
    clusters.send(UdpClient::request(ROQ_GET_CLUSINFO, 34, {}));
    EXPECT_TRUE(await(clusters) || clusters.closed());
}

// A request that names another cluster waits only for a cluster whose
// master is connected; without one it is answered at once, as is a request
// of the local cluster alone while one is connected.
TEST_F(InterCluster, OnlyAConnectedClusterHoldsARequest) {
    struct Case {
        const char* what;
        bool connected;
        std::vector<std::string> names;
        bool held;
    } cases[] = {
        {"no master of c2 connected", false, {"h1", "c2"}, false},
        {"c2's master connected, the local cluster asked", true, {"h1", "c1"}, false},
        {"c2's master connected, c2 asked", true, {"h1", "c2"}, true},
    };
    Conn* peer = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.connected && peer == nullptr) {
            ASSERT_NO_FATAL_FAILURE(connectDescribed(&peer));
        }
        Conn client(connectFrom("127.0.0.2", port_));
        ASSERT_TRUE(client.ok());
        client.send(hostInfoRequest(c.names));
        if (c.held) {
            for (int i = 0; i < 10; i++)
                pump();
            EXPECT_FALSE(client.next());
            EXPECT_FALSE(client.closed());
            peer->send(hostReply({}, allInfo.numIndx));
        }
        EXPECT_TRUE(await(client)) << logText();
        EXPECT_TRUE(awaitClosed(client));
    }
}

// Requests over connections that become whole in one pass of the loop are
// served over several passes when they cost more than a pass may spend:
// here a pass serves one, the next passes serve the others in turn, without
// waiting for anything else to be ready, and each client gets its answer.
TEST_F(InterCluster, RequestsOfOnePassAreServedOverLaterPassesInTurn) {
    setTcpPassBudget_(0);
    // The three connections are one burst, taken in one pass.
    setTcpBurstUs_(INT64_MAX);
    std::vector<std::unique_ptr<Conn>> clients;
    for (int i = 0; i < 3; i++) {
        clients.push_back(std::make_unique<Conn>(connectFrom("127.0.0.2", port_)));
        ASSERT_TRUE(clients.back()->ok());
        // Sent before the daemon accepts: every request is whole in the
        // same pass.
        clients.back()->send(hostInfoRequest({"h1"}));
    }
    std::vector<bool> answered(clients.size(), false);
    auto collect = [&] {
        size_t count = 0;
        for (size_t i = 0; i < clients.size(); i++) {
            if (!answered[i] && clients[i]->next())
                answered[i] = true;
            count += answered[i] ? 1 : 0;
        }
        return count;
    };
    for (testutil::Deadline d(std::chrono::seconds(10)); !d.passed() && collect() == 0;)
        pump();
    ASSERT_EQ(collect(), 1u);
    EXPECT_TRUE(tcpCarried());
    pump();
    EXPECT_EQ(collect(), 2u);
    EXPECT_TRUE(tcpCarried());
    pump();
    EXPECT_EQ(collect(), 3u);
    EXPECT_FALSE(tcpCarried());
}

// A connection that comes alone is taken alone, without an accept that
// finds the listener empty; connections that come close together are taken
// as a burst in one pass.  What is not taken in a pass waits in the
// listener, which the next wait reports.
TEST_F(InterCluster, ALoneConnectionIsTakenAloneAndABurstWhole) {
    std::vector<std::unique_ptr<Conn>> clients;
    for (int i = 0; i < 4; i++) {
        clients.push_back(std::make_unique<Conn>(connectFrom("127.0.0.2", port_)));
        ASSERT_TRUE(clients.back()->ok());
    }
    const int lfd = chanSock_(roqTcpSock);
    auto pending = [lfd] {
        struct pollfd p = {lfd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    for (testutil::Deadline d(std::chrono::seconds(10)); !d.passed() && !pending();)
        usleep(1000);
    ASSERT_TRUE(pending());
    const int32_t before = tcpConnectsAccepted;
    // Each one as though it came long after the one before: one a pass.
    setTcpBurstUs_(0);
    doAcceptConn();
    EXPECT_EQ(tcpConnectsAccepted - before, 1);
    doAcceptConn();
    EXPECT_EQ(tcpConnectsAccepted - before, 2);
    EXPECT_TRUE(pending()) << "the others wait in the listener";
    // Close together: the rest, until the listener is empty.
    setTcpBurstUs_(INT64_MAX);
    doAcceptConn();
    EXPECT_EQ(tcpConnectsAccepted - before, 4);
    EXPECT_FALSE(pending());
}

// Requests that come after their connections: the read at accept finds
// nothing, and after a few such reads the accept no longer reads; those
// requests, and one that came with its connection, are all served through
// the wait.
TEST_F(InterCluster, RequestsComingAfterTheirConnectionsAreServed) {
    const int lfd = chanSock_(roqTcpSock);
    auto accept = [lfd] {
        struct pollfd p = {lfd, POLLIN, 0};
        for (testutil::Deadline d(std::chrono::seconds(10)); !d.passed() && poll(&p, 1, 0) != 1;)
            usleep(1000);
        chanReadySets r;
        sockSetZero(&r.rset);
        sockSetZero(&r.wset);
        sockSetZero(&r.eset);
        doAcceptConn(&r);
        clusterIO(&r);
    };
    setTcpBurstUs_(0);
    for (int i = 0; i < 2 * 8; i++) {
        const bool sentFirst = i % 8 == 7;
        SCOPED_TRACE(std::to_string(i) +
                     (sentFirst ? ": sent with its connection" : ": sent late"));
        Conn c(connectFrom("127.0.0.2", port_));
        ASSERT_TRUE(c.ok());
        if (sentFirst)
            c.send(frame(ROQ_PING, {}));
        accept();
        if (!sentFirst)
            c.send(frame(ROQ_PING, {}));
        auto reply = await(c);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.opCode, ROQE_NO_ERR);
    }
}

}  // namespace

namespace {

// Several whole messages that arrive in one write, and a whole one followed
// by part of the next, are each served: a message already whole here does
// not wait for more bytes to come.
TEST_F(InterCluster, EveryWholeMessageOfOneWriteIsServed) {
    Conn* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectDescribed(&c));
    auto joined = [](std::initializer_list<int> codes) {
        std::vector<char> bytes;
        for (int code : codes) {
            const std::vector<char> one = frame(code, {});
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<char> bytes;
        std::vector<int> replies;
    } cases[] = {
        {"two", joined({ROQ_HINFO_REQ, ROQ_LINFO_REQ}), {ROQ_HINFO_REPLY, ROQ_LINFO_REPLY}},
        {"three",
         joined({ROQ_LINFO_REQ, ROQ_HINFO_REQ, ROQ_SHARED_RSC_INFO_REQ}),
         {ROQ_LINFO_REPLY, ROQ_HINFO_REPLY, ROQ_SHARED_RSC_INFO_REPLY}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        c->send(k.bytes);
        std::vector<int> got;
        for (size_t i = 0; i < k.replies.size(); i++) {
            auto m = await(*c);
            if (!m)
                break;
            got.push_back(m->hdr.opCode);
        }
        EXPECT_EQ(got, k.replies) << logText();
    }
    {
        SCOPED_TRACE("a client's messages that keep its connection, then a ping");
        Conn client(connectFrom("127.0.0.2", port_));
        ASSERT_TRUE(client.ok());
        std::vector<char> bytes = frame(ROQ_NO_OP, {});
        const std::vector<char> again = frame(ROQ_NO_OP, {});
        const std::vector<char> ping = frame(ROQ_PING, {});
        bytes.insert(bytes.end(), again.begin(), again.end());
        bytes.insert(bytes.end(), ping.begin(), ping.end());
        client.send(bytes);
        auto m = await(client);
        ASSERT_TRUE(m) << logText();
        EXPECT_EQ(m->hdr.opCode, ROQE_NO_ERR);
        EXPECT_TRUE(awaitClosed(client));
    }
    {
        SCOPED_TRACE("a whole request and half of the next");
        const std::vector<char> whole = frame(ROQ_HINFO_REQ, {});
        const std::vector<char> next = frame(ROQ_LINFO_REQ, {});
        std::vector<char> bytes = whole;
        bytes.insert(bytes.end(), next.begin(), next.begin() + 6);
        c->send(bytes);
        auto m = await(*c);
        ASSERT_TRUE(m) << logText();
        EXPECT_EQ(m->hdr.opCode, ROQ_HINFO_REPLY);
        c->send(std::vector<char>(next.begin() + 6, next.end()));
        m = await(*c);
        ASSERT_TRUE(m) << logText();
        EXPECT_EQ(m->hdr.opCode, ROQ_LINFO_REPLY);
    }
}

}  // namespace
