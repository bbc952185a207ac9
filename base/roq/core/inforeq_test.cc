// The information handlers called directly, over a real datagram channel
// and a real stream: validHosts, the TCP-only handlers, ping's marking of
// hosts for TCP announcements, the master's and previous master's names,
// CPU factors, the cluster list and the GPU topology answers.
#include "base/roq/core/inforeq.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/roqparam.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/election.h"
#include "msg/rec_conf.h"
#include "msg/rec_place.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "util/confdump.h"

namespace {

using testutil::DgramReply;
using testutil::UdpClient;
using testutil::UdpDaemonFixture;

const uint32_t kAnnounceTcp = 0x1000;

class InfoReq : public UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        chan_ = chanOpenSock_(pair_[0], CHAN_OPT_NO_QUEUES);
        ASSERT_GE(chan_, 0);
    }
    void TearDown() override {
        close(pair_[1]);
        UdpDaemonFixture::TearDown();
    }

    // Calls a handler as the TCP dispatch would, with a request body made
    // by encode (may be null), and reads what came back on the stream.
    template <typename Encode>
    std::optional<DgramReply> callTcp(void (*handler)(XDR*, const sockaddr*, ZEBHeader*, int),
                                      Encode encode, const char* fromAddr = "127.0.0.2") {
        std::vector<char> body(8192);
        XDR enc;
        xdrmem_create(&enc, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
        encode(&enc);
        body.resize(xdr_getpos(&enc));
        xdr_destroy(&enc);
        XDR dec;
        xdrmem_create(&dec, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        hdr.refCode = 77;
        hdr.opCode = 1;
        sockaddr_storage from = testutil::v4(fromAddr);
        handler(&dec, testutil::sa(from), &hdr, chan_);
        xdr_destroy(&dec);
        return readStream();
    }
    std::optional<DgramReply> readStream() {
        char buf[65536];
        ssize_t n = recv(pair_[1], buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return std::nullopt;
        DgramReply r;
        XDR x;
        xdrmem_create(&x, buf, static_cast<u_int>(n), XDR_DECODE);
        initZEBHeader_(&r.hdr);
        EXPECT_TRUE(xdr_ZEBHeader(&x, &r.hdr));
        size_t pos = xdr_getpos(&x);
        xdr_destroy(&x);
        r.body.assign(buf + pos, buf + n);
        return r;
    }
    static void noBody(XDR*) {}

    int pair_[2] = {-1, -1};
    int chan_ = -1;
};

// A decisionReq with the names.
auto decision(std::vector<std::string> names) {
    return [names](XDR* x) {
        std::vector<char*> ptrs;
        for (const std::string& n : names)
            ptrs.push_back(const_cast<char*>(n.c_str()));
        decisionReq req = {};
        req.numHosts = 1;
        req.resReq = const_cast<char*>(" ");
        req.numNames = static_cast<int32_t>(ptrs.size());
        req.names = ptrs.data();
        ZEBHeader h;
        initZEBHeader_(&h);
        ASSERT_TRUE(xdr_decisionReq(x, &req, &h));
    };
}

TEST_F(InfoReq, ValidateHostOverTcp) {
    struct Row {
        const char* what;
        int master;
        std::vector<std::string> names;
        int expect;
    };
    const Row rows[] = {
        {"a server", 1, {"h1", "cl2"}, ROQE_NO_ERR},
        {"not a host of the cluster", 1, {"h1", "cl3"}, ROQE_BAD_HOST},
        {"three names", 1, {"h1", "cl2", "h1"}, ROQE_BAD_ARGS},
        {"one name", 1, {"h1"}, ROQE_BAD_ARGS},
        {"on a slave", 0, {"h1", "cl2"}, ROQE_WRONG_MASTER},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        setMasterMe(r.master);
        auto reply = callTcp(validateHostReq, decision(r.names));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.opCode, r.expect);
        EXPECT_EQ(reply->hdr.refCode, 77);
        EXPECT_TRUE(reply->body.empty());
    }
    EXPECT_TRUE(log_.has("validateHostReq: <cl3> is non-ZEB host"));
    EXPECT_EQ(log_.levelOf("is non-ZEB host"), LOG_WARNING);
    // A body that does not decode.
    auto bad = callTcp(validateHostReq, [](XDR* x) {
        int n = 1;
        xdr_int(x, &n);
    });
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->hdr.opCode, ROQE_BAD_ARGS);
}

TEST_F(InfoReq, ShowconfOverTcpSendsTheParameterValues) {
    testutil::setRoqParam(RQP_NQX_MASTER_LIST, "h1 cl2");
    auto reply = callTcp(showconfReq, noBody);
    testutil::setRoqParam(RQP_NQX_MASTER_LIST, nullptr);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(static_cast<size_t>(reply->hdr.length), reply->body.size());
    XDR x;
    xdrmem_create(&x, reply->body.data(), static_cast<u_int>(reply->body.size()), XDR_DECODE);
    confParamsDump dump = {};
    ASSERT_TRUE(xdr_confParamsDump_(&x, &dump, &reply->hdr));
    xdr_destroy(&x);
    bool found = false;
    for (int i = 0; i < dump.count; i++)
        if (dump.entries[i].name && strcmp(dump.entries[i].name, "NQX_MASTER_LIST") == 0)
            found = strcmp(dump.entries[i].value, "h1 cl2") == 0;
    EXPECT_TRUE(found);
    freeConfParams_(&dump);
}

TEST_F(InfoReq, ShowconfRefusesADatagram) {
    XDR x;
    xdrmem_create(&x, nullptr, 0, XDR_DECODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    sockaddr_storage from = testutil::v4("127.0.0.2");
    showconfReq(&x, testutil::sa(from), &hdr, -1);
    xdr_destroy(&x);
    EXPECT_TRUE(log_.has("showconfReq() Error !"));
    EXPECT_EQ(replyCount[ROQ_CMD_SHOWCONF], 0);
}

TEST_F(InfoReq, PingMarksHostsForTcpAnnouncements) {
    struct Row {
        const char* what;
        int waitTime;
        bool tcp;
        bool answered;
        bool marked;
    };
    const Row rows[] = {
        {"datagram, default", -1, false, true, false},
        {"TCP, default", -1, true, true, false},
        {"datagram, wait time 0", 0, false, true, true},
        // Answered in either mode: a probing candidate counts the master
        // alive only on the answer.
        {"TCP, wait time 0", 0, true, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        known_->hostFlags &= ~kAnnounceTcp;
        roqSettingsForTest_().announceTcpWaitTime = r.waitTime;
        std::optional<DgramReply> reply;
        if (r.tcp) {
            reply = callTcp(pingReq, noBody);
        } else {
            UdpClient c("127.0.0.2");
            reply = ask(c, ROQ_PING);
        }
        EXPECT_EQ(reply.has_value(), r.answered);
        EXPECT_EQ((known_->hostFlags & kAnnounceTcp) != 0, r.marked);
    }
}

// The library's own encoding of the name a ping answers with: cut at 64
// characters, then an XDR string of at most 64.
std::vector<char> pingBodyOf(const std::string& name) {
    std::string cut = name.substr(0, 64);
    char buf[128];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    char* p = cut.data();
    EXPECT_TRUE(xdr_string(&x, &p, 64));
    std::vector<char> out(buf, buf + xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// The ping's answer is encoded once and kept: every change of the name it
// sends is seen by the next ping, by datagram and over TCP, and the bytes
// are the library's encoding of the name.
TEST_F(InfoReq, PingAnswersWithTheLocalHostsNameAsItIsNow) {
    // Put back whatever the rows changed, however the test ends.
    struct Restore {
        hostNode* known;
        hostNode* me;
        char* name;
        ~Restore() {
            known->hostName = name;
            known->hostName[0] = 'c';
            setMyHostForTest_(me);
        }
    } restore{known_, me_, known_->hostName};
    const std::string sixtyFour(64, 'a');
    const std::string longer = std::string(64, 'b') + "-cut";
    std::string rewritten = known_->hostName;
    struct Row {
        const char* what;
        std::function<void()> change;
        std::string sent;
    };
    const Row rows[] = {
        {"the local host", [] {}, "h1"},
        {"asked again", [] {}, "h1"},
        {"another host record", [this] { setMyHostForTest_(known_); }, "cl2"},
        {"its name rewritten in place", [this] { known_->hostName[0] = 'x'; }, "xl2"},
        {"a name of 64 characters",
         [&] { known_->hostName = const_cast<char*>(sixtyFour.c_str()); }, sixtyFour},
        {"a longer name, cut", [&] { known_->hostName = const_cast<char*>(longer.c_str()); },
         longer.substr(0, 64)},
        {"a shorter one again", [&] { known_->hostName = rewritten.data(); }, "cl2"},
        {"the first host again", [this] { setMyHostForTest_(me_); }, "h1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        r.change();
        UdpClient c("127.0.0.2");
        const auto udp = ask(c, ROQ_PING);
        const auto tcp = callTcp(pingReq, noBody);
        for (const auto& reply : {udp, tcp}) {
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->hdr.opCode, ROQE_NO_ERR);
            EXPECT_EQ(static_cast<size_t>(reply->hdr.length), reply->body.size());
            EXPECT_EQ(reply->body, pingBodyOf(r.sent));
        }
        EXPECT_EQ(tcp->hdr.refCode, 77);
    }
}

TEST_F(InfoReq, MasterInfoNamesTheMasterOrThePreviousOne) {
    UdpClient c("127.0.0.2");
    auto none = ask(c, ROQ_GET_MASTINFO);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->hdr.opCode, ROQE_MASTER_UNKNOWN);

    me_->statInfo.port = htons(36000);
    cluster_->masterKnown = 1;
    cluster_->masterPtr = me_;
    auto cur = ask(c, ROQ_GET_MASTINFO);
    cluster_->masterKnown = 0;
    cluster_->masterPtr = nullptr;
    cluster_->prevMasterPtr = known_;
    auto prev = ask(c, ROQ_GET_MASTINFO1);
    cluster_->prevMasterPtr = nullptr;

    struct Case {
        std::optional<DgramReply>& r;
        const char* name;
        const char* addr;
    } cases[] = {{cur, "h1", "10.0.0.100"}, {prev, "cl2", "127.0.0.2"}};
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(k.r.has_value());
        EXPECT_EQ(k.r->hdr.opCode, ROQE_NO_ERR);
        XDR x;
        xdrmem_create(&x, k.r->body.data(), static_cast<u_int>(k.r->body.size()), XDR_DECODE);
        masterInfo info = {};
        ASSERT_TRUE(xdr_masterInfo(&x, &info));
        xdr_destroy(&x);
        EXPECT_STREQ(info.hostName, k.name);
        char text[32];
        inet_ntop(AF_INET, &info.addr, text, sizeof text);
        EXPECT_STREQ(text, k.addr);
    }
}

TEST_F(InfoReq, CpuFactorOnTheMasterAndElsewhere) {
    struct Row {
        const char* what;
        int master;
        const char* model;
        int expect;
        float factor;
    };
    const Row rows[] = {
        {"known model", 1, "X64", ROQE_NO_ERR, 60.0f},
        {"unknown model", 1, "Z80", ROQE_UNKNOWN_MODEL, 0},
        {"not the master, master unknown", 0, "X64", ROQE_MASTER_UNKNOWN, 0},
    };
    UdpClient c("127.0.0.2");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        setMasterMe(r.master);
        std::vector<char> body(64);
        XDR x;
        xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
        char* p = const_cast<char*>(r.model);
        xdr_string(&x, &p, 40);
        body.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        auto reply = ask(c, ROQ_GET_CPUF, 34, body);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.opCode, r.expect);
        if (r.expect == ROQE_NO_ERR) {
            XDR d;
            xdrmem_create(&d, reply->body.data(), static_cast<u_int>(reply->body.size()),
                          XDR_DECODE);
            float f = 0;
            ASSERT_TRUE(xdr_floatValue_(&d, &f));
            xdr_destroy(&d);
            EXPECT_FLOAT_EQ(f, r.factor);
        }
    }
    // A body that does not decode.
    setMasterMe(1);
    auto bad = ask(c, ROQ_GET_CPUF);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->hdr.opCode, ROQE_BAD_ARGS);
}

TEST_F(InfoReq, ClusterListOnACandidateAndElsewhere) {
    UdpClient c("127.0.0.2");
    auto list = ask(c, ROQ_GET_CLUSNAMES);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->hdr.opCode, ROQE_NO_ERR);
    XDR x;
    xdrmem_create(&x, list->body.data(), static_cast<u_int>(list->body.size()), XDR_DECODE);
    clusterList names = {};
    ASSERT_TRUE(xdr_clusterList(&x, &names));
    xdr_destroy(&x);
    ASSERT_EQ(names.numClusters, 1);
    EXPECT_STREQ(names.clusterNames[0], "c1");
    freeClusterList_(&names);

    roqSettingsForTest_().masterCandidate = 0;
    auto wrong = ask(c, ROQ_GET_CLUSNAMES);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(wrong->hdr.opCode, ROQE_MASTER_UNKNOWN);
    EXPECT_TRUE(wrong->body.empty());
}

TEST_F(InfoReq, ClusterListIsCutToWhatItsReplyHolds) {
    // 600 clusters: more than the table of 540 names takes.
    for (int i = 0; i < 600; i++) {
        char name[40];
        snprintf(name, sizeof name, "cluster%03d", i);
        ASSERT_NE(addCluster(name, "h1", "nqx.shared", i + 1), nullptr);
    }
    UdpClient c("127.0.0.2");
    auto list = ask(c, ROQ_GET_CLUSNAMES);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->hdr.opCode, ROQE_NO_ERR);
    EXPECT_LE(list->body.size() + 16, 16384u);
    XDR x;
    xdrmem_create(&x, list->body.data(), static_cast<u_int>(list->body.size()), XDR_DECODE);
    clusterList names = {};
    ASSERT_TRUE(xdr_clusterList(&x, &names));
    xdr_destroy(&x);
    EXPECT_EQ(names.numClusters, 540);
    freeClusterList_(&names);
    EXPECT_TRUE(log_.has("the cluster list is cut to 540 of its 601 clusters"));
}

TEST_F(InfoReq, GpuTopologyStates) {
    struct Row {
        int state;
        int expect;
    };
    const Row rows[] = {{1, ROQE_NO_GPU_TOPO},
                        {4, ROQE_NO_GPU_TOPO},
                        {0, ROQE_GPU_TOPO_UNAVAIL},
                        {3, ROQE_GPU_TOPO_UNAVAIL}};
    UdpClient c("127.0.0.2");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state);
        setNoGpuTopology(r.state);
        auto reply = ask(c, ROQ_GPUTOPO_REQ);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.opCode, r.expect);
    }
}

TEST_F(InfoReq, ClusterNameBeforeTheLocalClusterIsKnown) {
    setMyClusterForTest_(nullptr);
    UdpClient c("127.0.0.4");
    auto r = ask(c, ROQ_GET_CLUSNAME1);
    setMyClusterForTest_(cluster_);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, ROQE_CONF_NOT_READY);
}

class ValidHosts : public UdpDaemonFixture {};

TEST_F(ValidHosts, NamesHostsAndClusters) {
    // A second cluster "other" whose server is cl3; the local cluster takes
    // part in the exchange.
    clusterNode* other = addCluster("other", "cl3", "nqx.shared", 9);
    ASSERT_NE(other, nullptr);
    Entry remote("cl3", 1);
    ASSERT_NE(
        addHost(other, &remote.e, nullptr, "nqx.cluster.other", 1, nullptr, 0, 0, nullptr, 1000),
        nullptr);
    cluster_->status |= CLUST_STAT_EXCHANGE;
    other->status |= CLUST_STAT_EXCHANGE;
    struct Row {
        const char* what;
        std::vector<std::string> names;
        int options;
        int expect;
        char whole;
        bool localEligible;
        bool otherEligible;
    };
    const Row rows[] = {
        {"the requester alone", {"h1"}, 0, 1, 0, true, false},
        {"a local host", {"h1", "cl2"}, 0, 1, 0, true, false},
        {"host@cluster in its cluster", {"h1", "cl3@other"}, 0, 1, 0, false, true},
        {"host@cluster in the wrong cluster", {"h1", "cl2@other"}, 0, 0, 0, true, false},
        {"a cluster's own name", {"h1", "other"}, 0, 1, 1, false, true},
        {"nothing matches", {"h1", "nohost"}, 0, 0, 0, false, false},
        {"an unknown requester", {"nohost", "cl2"}, 0, 0, 0, false, false},
        {"local only", {"h1", "cl3"}, 0x20, 0, 0, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> copy = r.names;
        std::vector<char*> ptrs;
        for (std::string& n : copy)
            ptrs.push_back(n.data());
        char whole = 9;
        int rc = validHosts(ptrs.data(), static_cast<int>(ptrs.size()), &whole, r.options);
        EXPECT_EQ(rc, r.expect);
        if (r.names[0] != "nohost") {
            EXPECT_EQ(whole, r.whole);
        }
        if (rc == 1) {
            EXPECT_EQ((cluster_->status & CLUST_STAT_ELIGIBLE) != 0, r.localEligible);
            EXPECT_EQ((other->status & CLUST_STAT_ELIGIBLE) != 0, r.otherEligible);
        }
        for (size_t i = 0; i < copy.size(); i++)
            EXPECT_EQ(copy[i], r.names[i]);  // names are given back unchanged
    }
    EXPECT_TRUE(log_.has("                validHosts: Cannot find cluster/host <nohost>"));
    EXPECT_TRUE(log_.has("                validHosts: Cannot find cluster/host <cl2@other>"));
}

TEST_F(ValidHosts, AServerBeingRemoved) {
    cluster_->status |= CLUST_STAT_EXCHANGE;
    known_->status[0] |= HOST_STAT_REMOVING;
    std::string a = "h1", b = "cl2";
    char* names[] = {a.data(), b.data()};
    char whole = 0;
    EXPECT_EQ(validHosts(names, 2, &whole, 0), 0);
    EXPECT_EQ(validHosts(names, 2, &whole, 0x8000), 1);
}

}  // namespace
