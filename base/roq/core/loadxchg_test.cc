// The load update between a slave and its master through the daemon core in
// the test process: the golden bytes of whole messages, the receiver's
// index-count rules, the send rule, sequence-number warnings, and a real
// loopback datagram from a slave's socket to the master's dispatch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testhooks.h"
#include "base/roq/conf/testsupport/peerwait.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/election.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/relay.h"
#include "base/roq/serve/wrongmaster.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "platform/clock.h"
#include "tests/support/ownedsocket.h"
#include "tests/support/testutil.h"

namespace {

// A pass of the load exchange, and the loop's passes that move its sends
// by TCP on until each is over.
void sendLoadAndSettle() {
    sendLoad();
    for (testutil::Deadline d(std::chrono::seconds(5)); relayWaitMs() != -1 && !d.passed();) {
        serveRelays();
        usleep(500);
    }
}

constexpr float kNoLoadValue = 2147483648.0f;

class LoadExchange : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        initMiscLiStruct();
        cluster_->checkSum = 0x1234;
        me_->hostNo = 3;
        for (int i = 0; i < allInfo.numIndx; i++) {
            me_->loadIndex[i] = 0.5f;
            liTableForTest_()[i].valueSent = 0.5f;
            liTableForTest_()[i].exchThreshold = 1.0f;
        }
        resetLoadVector_();
        // The local servers have just reported, so no status bit of theirs.
        rexHeartbeatTime = sbdHeartbeatTime = sbdReportHeartbeatTime = pfTime();
    }
    void TearDown() override {
        resetKservices_();
        resetLoadVector_();
        setClusterPort(0);
        setConfRequestedTcp(0);
        UdpDaemonFixture::TearDown();
    }
    // This daemon as a slave of a master whose port is the client's.
    void slaveOf(testutil::UdpClient& master) {
        setMasterMe(0);
        cluster_->masterPtr = known_;
        cluster_->masterKnown = 1;
        setClusterPort(htons(master.port()));
    }
    static std::vector<char> raw(testutil::UdpClient& c) {
        auto r = c.reply();
        if (!r)
            return {};
        std::vector<char> bytes(16);
        uint32_t w[4];
        packZEBHeader_(&r->hdr, w);
        for (int i = 0; i < 4; i++) {
            uint32_t n = htonl(w[i]);
            memcpy(bytes.data() + 4 * i, &n, 4);
        }
        bytes.insert(bytes.end(), r->body.begin(), r->body.end());
        return bytes;
    }
    // Decodes a body (after the header) as the master would.
    int decode(const std::vector<char>& body, loadvector* lv) {
        XDR x;
        std::vector<char> b = body;
        xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
        int ok = xdr_loadvector(&x, lv, nullptr, "peer");
        xdr_destroy(&x);
        return ok;
    }
};

TEST_F(LoadExchange, GoldenBytesOfElevenIndices) {
    testutil::UdpClient master("127.0.0.2");
    slaveOf(master);
    const float values[NBUILTINDEX] = {0.5f, 1.0f, 1000.0f, 3.7f, 0.0f,  kNoLoadValue,
                                       0.5f, 1.0f, 0.5f,    1.0f, 0.001f};
    std::copy(values, values + NBUILTINDEX, me_->loadIndex);
    me_->status[0] = HOST_STAT_BUSY;
    me_->status[1] = 0x400;
    sendLoad();
    EXPECT_EQ(testutil::hexWords(raw(master)),
              // header: code 100, version 34, length = estimate 212 - 16
              "00640000 22000000 000000c4 00000000 "
              // type, hostNo, seqNo, pairs, checksum, flags, numIndx, numUsrIndx
              "00000000 00000003 00000000 00000000 00001234 00000000 0000000b 00000000 "
              // status words
              "00080000 00000400 "
              // six words of codes, the last lower half 0
              "00000400 2bd00b66 83ff7fff 00000400 00000400 dc180000");
    EXPECT_EQ(loadSeqNo, 1u);
    EXPECT_EQ(loadSendNow, 0);
}

TEST_F(LoadExchange, GoldenBytesWithASiteIndexAndPairs) {
    float values[12] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 2.5f};
    uint32_t status[2] = {0, 0};
    char name[] = "net", value[] = "up";
    resourcePair pair = {name, value};
    loadvector lv = {};
    lv.hostNo = -1;
    lv.status = status;
    lv.seqNo = 7;
    lv.checkSum = 0xffff;
    lv.flags = 8;
    lv.numIndx = 12;
    lv.numUsrIndx = 1;
    lv.loadIndex = values;
    lv.numResPairs = 1;
    lv.pairs = &pair;
    std::vector<char> buf(256);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ASSERT_EQ(xdr_loadvector(&x, &lv, nullptr, nullptr), 1);
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    EXPECT_EQ(testutil::hexWords(buf),
              "ffffffff 00000007 00000001 0000ffff 00000008 0000000c 00000001 "
              "00000000 00000000 "
              "00000000 00000000 00000000 00000000 00000000 04000900 "  // value 11 in word 5
              "40200000 "                                               // 2.5 as a float
              "00000014 00000003 6e657400 00000002 75700000");          // pair element
}

TEST_F(LoadExchange, IndexCountsAgainstTheLocalTable) {
    struct Case {
        const char* why;
        int theirIndx, theirUsr;
        bool ignore;
        bool ok;
        int keptIndx;
    } cases[] = {
        {"same counts", 11, 0, false, true, 11},
        {"one more, refused", 12, 1, false, false, 0},
        {"one fewer, refused", 10, 0, false, false, 0},
        {"one more with the override", 12, 1, true, true, 11},
        {"one fewer with the override", 10, 0, true, true, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        testutil::EnvVar ign("ZEB_ROQ_IGNORE_CHECKSUM", c.ignore ? "y" : nullptr);
        readLoadExchangeSettings();
        std::vector<float> values(static_cast<size_t>(c.theirIndx), 1.0f);
        std::vector<uint32_t> status(static_cast<size_t>(c.theirIndx / 32 + 2), 0);
        loadvector out = {};
        out.numIndx = c.theirIndx;
        out.numUsrIndx = c.theirUsr;
        out.loadIndex = values.data();
        out.status = status.data();
        std::vector<char> buf(512);
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        ASSERT_EQ(xdr_loadvector(&x, &out, nullptr, nullptr), 1);
        buf.resize(xdr_getpos(&x));
        xdr_destroy(&x);

        std::vector<float> got(static_cast<size_t>(allInfo.numIndx), 7.0f);
        std::vector<uint32_t> words(static_cast<size_t>(allInfo.numIndx / 32 + 2), 9);
        loadvector in = {};
        in.loadIndex = got.data();
        in.status = words.data();
        EXPECT_EQ(decode(buf, &in), c.ok ? 1 : 0);
        if (!c.ok)
            continue;
        EXPECT_EQ(in.numIndx, c.keptIndx);
        EXPECT_EQ(in.numUsrIndx, 0);
        for (int i = 0; i < allInfo.numIndx; i++)
            EXPECT_EQ(got[i], i < c.keptIndx ? 1.0f : kNoLoadValue) << i;
    }
}

TEST_F(LoadExchange, CountsBeyondTheMessageAreRefused) {
    std::vector<char> body(28, 0);
    body[22] = 0x7f;  // numIndx 0x7f000000
    loadvector in = {};
    std::vector<float> got(static_cast<size_t>(allInfo.numIndx));
    std::vector<uint32_t> words(2);
    in.loadIndex = got.data();
    in.status = words.data();
    testutil::EnvVar ign("ZEB_ROQ_IGNORE_CHECKSUM", "y");
    readLoadExchangeSettings();
    EXPECT_EQ(decode(body, &in), 0);
    body[22] = 0;
    body[23] = 11;  // numIndx 11, no status words behind it
    EXPECT_EQ(decode(body, &in), 0);
    body.assign(28, 0);
    body[8] = 0x10;  // 2^28 pairs
    body[23] = 11;
    body.resize(28 + 4 * 8, 0);
    EXPECT_EQ(decode(body, &in), 0);
    EXPECT_EQ(in.pairs, nullptr);
}

TEST_F(LoadExchange, SendRule) {
    testutil::UdpClient master("127.0.0.2");
    slaveOf(master);
    auto sent = [&]() { return !raw(master).empty(); };
    // Announcements keep the count of silent passes at 0: the first pass
    // sends, then three are skipped and the fourth sends.
    std::vector<bool> seen;
    for (int pass = 0; pass < 9; pass++) {
        cluster_->masterInactivityCount = 0;
        sendLoad();
        seen.push_back(sent());
    }
    EXPECT_EQ(seen,
              (std::vector<bool>{true, false, false, false, true, false, false, false, true}));
    // An index moving beyond its exchange threshold sends at once.
    cluster_->masterInactivityCount = 0;
    me_->loadIndex[R1M] += 1.5f;
    sendLoad();
    EXPECT_TRUE(sent());
    // Without announcements every third silent pass sends.
    seen.clear();
    cluster_->masterInactivityCount = 0;
    for (int pass = 0; pass < 6; pass++) {
        sendLoad();
        seen.push_back(sent());
    }
    EXPECT_EQ(seen, (std::vector<bool>{false, false, true, false, false, true}));
    // No master known: nothing is sent.
    cluster_->masterKnown = 0;
    requestLoadSendNow();
    sendLoad();
    EXPECT_FALSE(sent());
}

TEST_F(LoadExchange, LoopbackUpdateFromSlaveToMaster) {
    // The slave's side: this process as cl2 on a socket of 127.0.0.2,
    // whose port stands for the daemons' port (the master's own socket
    // holds the real one on every loopback address).
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen), 0);
    const uint16_t slavePort = a.sin_port;
    const int slaveChan = chanFromServSock_(fd, SOCK_DGRAM, 0);
    ASSERT_GE(slaveChan, 0);
    const int masterChan = roqSock;
    setClusterPort(0);
    // The master, this process as h1, is reached on 127.0.0.1.
    ASSERT_GE(me_->naddr, 1);
    const hostAddr savedAddr = me_->addr[0];
    const sockaddr_storage loop = testutil::v4("127.0.0.1");
    memcpy(&me_->addr[0], &loop, sizeof me_->addr[0]);
    for (int i = 0; i < allInfo.numIndx; i++)
        known_->loadIndex[i] = 2.0f;
    known_->loadIndex[R1M] = 4.0f;
    known_->status[0] = HOST_STAT_BUSY;
    known_->statInfo.maxCpus = 1;
    known_->statInfo.cores_per_proc = 1;
    known_->hostModel = -1;

    auto slaveSends = [&]() {
        setRoqSock(slaveChan);
        setMyHostForTest_(known_);
        setMasterMe(0);
        cluster_->masterPtr = me_;
        cluster_->masterKnown = 1;
        requestLoadSendNow();
        sendLoad();
        setRoqSock(masterChan);
        setMyHostForTest_(me_);
        setMasterMe(1);
    };
    // The master serves the update from the slave's port.
    auto serve = [&]() {
        setRoqPort(slavePort);
        EXPECT_TRUE(testutil::serveUdpWaiting()) << "no load update arrived";
        setRoqPort(htons(port_));
    };
    // Until its static information arrived the master drops the update.
    known_->infoValid = 0;
    slaveSends();
    serve();
    EXPECT_NE(known_->rawLoadIndex[R1M], 4.0f);

    known_->infoValid = 1;
    known_->inactivityCount = 4;
    known_->loadIndex[R1M] = 4.0f;
    slaveSends();
    serve();
    EXPECT_EQ(known_->rawLoadIndex[R1M], 4.0f);
    EXPECT_FLOAT_EQ(known_->loadIndex[R1M], effRunQueueLen(4.0f, 1.0f, 1));
    EXPECT_EQ(known_->rawLoadIndex[MEM], 2.0f);
    EXPECT_EQ(known_->inactivityCount, 0);
    EXPECT_TRUE(known_->status[0] & HOST_STAT_BUSY);
    EXPECT_EQ(known_->seqNo, 1u);
    me_->addr[0] = savedAddr;
    chanClose_(slaveChan);
}

TEST_F(LoadExchange, SequenceGapsAreLogged) {
    const int saved = logClass;
    setLogClassMask(logClass | LC_COMM);
    known_->infoValid = 1;
    auto deliver = [&](uint32_t seq) {
        loadvector lv = {};
        lv.hostNo = known_->hostNo;
        lv.status = known_->status;
        lv.seqNo = seq;
        lv.checkSum = cluster_->checkSum;
        lv.numIndx = allInfo.numIndx;
        lv.loadIndex = known_->loadIndex;
        std::vector<char> body(512);
        XDR x;
        xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
        enum_t type = 0;
        ASSERT_TRUE(xdr_enum(&x, &type) && xdr_loadvector(&x, &lv, nullptr, nullptr));
        body.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        testutil::UdpClient slave("127.0.0.2");
        serveFrom(slave, ROQ_LOAD_UPD, body);
    };
    auto warnings = [&]() { return log_.count("Packets being dropped?"); };
    deliver(7);
    deliver(9);
    EXPECT_EQ(warnings(), 0);
    deliver(12);
    EXPECT_EQ(warnings(), 1);
    known_->seqNo = 0;  // the master restarted
    deliver(40);
    EXPECT_EQ(warnings(), 1);
    setLogClassMask(saved);
}

// Load updates come only from the daemons' port of a cluster host, sent by
// root there: anything else is dropped, counted and logged at most once a
// minute.
TEST_F(LoadExchange, UpdatesOnlyFromTheDaemonsPortOfAClusterHost) {
    known_->infoValid = 1;
    // daemonsPort: the sender's port stands for the daemons' port.
    auto deliver = [&](const char* from, bool daemonsPort, bool user) {
        loadvector lv = {};
        lv.hostNo = known_->hostNo;
        lv.status = known_->status;
        lv.seqNo = 1;
        lv.checkSum = cluster_->checkSum;
        lv.numIndx = allInfo.numIndx;
        std::vector<float> values(static_cast<size_t>(allInfo.numIndx), 2.1e9f);
        lv.loadIndex = values.data();
        std::vector<char> body(512);
        XDR x;
        xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
        enum_t type = 0;
        ASSERT_TRUE(xdr_enum(&x, &type) && xdr_loadvector(&x, &lv, nullptr, nullptr));
        body.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        std::unique_ptr<testutil::UdpClient> slave =
            user ? testutil::UdpClient::ownedBy(65534, 65534, from)
                 : std::make_unique<testutil::UdpClient>(from);
        ASSERT_TRUE(slave && slave->bound());
        serveFrom(*slave, ROQ_LOAD_UPD, body, daemonsPort);
    };
    // A minute after any earlier drop, so that the first is logged.
    pfClockSet(pfTime() + 3600, pfMonoMs());
    const float before = known_->rawLoadIndex[R1M];
    deliver("127.0.0.2", false, false);  // another port of the host
    deliver("127.0.0.2", true, true);    // the daemons' port, bound by a user
    deliver("127.0.0.3", true, false);   // a host outside the cluster
    EXPECT_EQ(known_->rawLoadIndex[R1M], before);
    deliver("127.0.0.2", true, false);           // the daemon there
    EXPECT_GT(known_->rawLoadIndex[R1M], 2e9f);  // as the wire's precision keeps it
    EXPECT_EQ(log_.count("rcvLoad: load update from <"), 1);
    pfClockReal();
}

TEST_F(LoadExchange, WrongMasterNamesTheMasterOrNobody) {
    testutil::UdpClient c("127.0.0.2");
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_port = htons(c.port());
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ZEBHeader req;
    initZEBHeader_(&req);
    req.opCode = 9;
    req.refCode = 77;
    setMasterMe(0);
    cluster_->masterKnown = 0;
    wrongMaster(reinterpret_cast<sockaddr*>(&from), nullptr, &req, -1);
    auto none = c.reply();
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->hdr.opCode, ROQE_MASTER_UNKNOWN);
    EXPECT_EQ(none->hdr.refCode, 77);
    EXPECT_TRUE(none->body.empty());

    cluster_->masterKnown = 1;
    cluster_->masterPtr = known_;
    known_->statInfo.port = htons(36123);
    wrongMaster(reinterpret_cast<sockaddr*>(&from), nullptr, &req, -1);
    auto named = c.reply();
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->hdr.opCode, ROQE_WRONG_MASTER);
    EXPECT_EQ(named->hdr.refCode, 77);
    XDR x;
    xdrmem_create(&x, named->body.data(), static_cast<u_int>(named->body.size()), XDR_DECODE);
    masterInfo info = {};
    ASSERT_TRUE(xdr_masterInfo(&x, &info));
    xdr_destroy(&x);
    EXPECT_STREQ(info.hostName, "cl2");
    char text[32];
    inet_ntop(AF_INET, &info.addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.2");
    EXPECT_EQ(info.portno, htons(36123));
}

// In DHCP mode the master's address is asked of the name service again,
// off the loop: with the resolver holding its answer, the sender is
// answered at once with the address the master's record has; once the
// reply is in, with the address the master has moved to.
TEST_F(LoadExchange, WrongMasterAsksTheMastersNewAddressOffTheLoop) {
    testutil::UdpClient c("127.0.0.2");
    const sockaddr_storage from = testutil::socketEnd(AF_INET, "127.0.0.2", c.port());
    ZEBHeader req;
    initZEBHeader_(&req);
    req.opCode = 9;
    setMasterMe(0);
    cluster_->masterKnown = 1;
    cluster_->masterPtr = known_;
    setNq(NQP_ZEB_DHCP_ENV, "y");
    testutil::forwardMap()["cl2"] = {"127.0.0.9"};
    struct Restore {
        ~Restore() {
            peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000)));
            setNq(NQP_ZEB_DHCP_ENV, nullptr);
            testutil::forwardMap()["cl2"] = {"127.0.0.2"};
            dnsChanged();
        }
    } restore;
    testutil::HeldForwardResolver held;
    const auto told = [&] {
        wrongMaster(testutil::sa(from), nullptr, &req, -1);
        auto r = c.reply();
        if (!r.has_value() || r->hdr.opCode != ROQE_WRONG_MASTER)
            return std::string("no wrong-master answer");
        XDR x;
        xdrmem_create(&x, r->body.data(), static_cast<u_int>(r->body.size()), XDR_DECODE);
        masterInfo info = {};
        const bool ok = xdr_masterInfo(&x, &info);
        xdr_destroy(&x);
        char text[32] = "";
        inet_ntop(AF_INET, &info.addr, text, sizeof text);
        return ok ? std::string(text) : std::string("undecodable");
    };
    const long asked = peerLookupCounts_().asked;
    EXPECT_EQ(told(), "127.0.0.2");
    EXPECT_EQ(peerLookupCounts_().asked, asked + 1);
    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000))));
    EXPECT_EQ(told(), "127.0.0.9");
}

TEST_F(LoadExchange, OverTcpTheWholeEstimateGoesToTheMastersPort) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof at;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &len);
    setMasterMe(0);
    cluster_->masterPtr = known_;
    cluster_->masterKnown = 1;
    known_->statInfo.port = at.sin_port;  // the master's own port wins over ours
    setConfRequestedTcp(1);
    sendLoadAndSettle();
    int conn = accept(lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    // Read as the master reads it, and closed once served: the sender
    // holds the connection until then.
    std::vector<char> got = testutil::readOneMessage(conn, 5000);
    close(conn);
    ASSERT_EQ(got.size(), 212u);  // the estimate: the record, then zero filler
    EXPECT_EQ(got[3], 0);         // code 100 in the first word
    EXPECT_EQ(static_cast<unsigned char>(got[1]), 100);
    EXPECT_TRUE(std::all_of(got.begin() + 80, got.end(), [](char c) { return c == 0; }));
    EXPECT_EQ(loadSendNow, 0);

    // A master that does not answer counts as one more silent pass.
    close(lfd);
    requestLoadSendNow();
    cluster_->masterInactivityCount = 0;
    sendLoadAndSettle();
    EXPECT_EQ(cluster_->masterInactivityCount, 2);  // the pass, and the failed connect
    EXPECT_EQ(loadSendNow, 0);
}

// In TCP mode a host that is no candidate hears the master's announcement
// once per cycle only; a master that takes its load over TCP lives, so the
// host keeps it however long the cycle.  Once the master stops taking it,
// the host gives it up within the TCP mode's few passes.
TEST_F(LoadExchange, InTcpModeAMasterThatTakesTheLoadIsKept) {
    resetElection_();
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(lfd, 128), 0);  // the kernel takes the connections
    socklen_t len = sizeof at;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &len);
    setMasterMe(0);
    roqSettingsForTest_().masterCandidate = 0;
    me_->hostNo = 5;
    roqSettingsForTest_().announceTcpWaitTime = 0;
    cluster_->masterPtr = known_;
    cluster_->masterKnown = 1;
    cluster_->masterInactivityCount = 0;
    known_->statInfo.port = at.sin_port;
    setConfRequestedTcp(1);
    const int limit = hostInactivityLimit + retryLimit + 10;
    for (int pass = 1; pass <= 3 * limit; pass++) {
        sendLoadAndSettle();
        ASSERT_EQ(cluster_->masterKnown, 1) << "pass " << pass;
        ASSERT_EQ(cluster_->masterPtr, known_);
    }
    close(lfd);
    int givenUp = 0;
    for (int pass = 1; pass <= 3 * limit && givenUp == 0; pass++) {
        sendLoadAndSettle();
        if (!cluster_->masterKnown)
            givenUp = pass;
    }
    EXPECT_GT(givenUp, 0);
    EXPECT_LE(givenUp, limit);
    roqSettingsForTest_().announceTcpWaitTime = -1;
    resetElection_();
}

}  // namespace
