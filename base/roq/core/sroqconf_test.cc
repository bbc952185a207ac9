// The slave configuration record through the daemon core in the test
// process: applying a record on the slave, the choice between inline and
// TCP, the master's answer, and the fetch over a real TCP socket with its
// retries.
#include "base/roq/load/sroqconf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/hostfacts.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedinstlist.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/timewindow.h"
#include "base/roq/core/corelistener.h"
#include "base/roq/core/tcpdispatch.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/election.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/testhooks.h"
#include "base/roq/load/testsupport/sroqsample.h"
#include "base/roq/serve/reqctx.h"
#include "msg/framing.h"
#include "msg/reqcode.h"
#include "msg/sock.h"
#include "msg/xdrutil.h"
#include "tests/support/testutil.h"

namespace {

using sroqtest::Sample;

int postConfCalls = 0;

// The core's listener, but the slave's start-up is only counted.
struct CountingPostConf : daemonCoreListener {
    int slaveOnlyPostConf(int, int*, int) override {
        postConfCalls++;
        return 0;
    }
};

class SRoqConfSlave : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        postConfCalls = 0;
        setCoreListener(&counting_);
        saved_ = {exchIntvl, sampleIntvl};
        savedLimits_ = {hostInactivityLimit, masterInactivityLimit, retryLimit, adjustDuration};
    }
    void TearDown() override {
        registerCoreListener();
        setAnnReceiveTurns({});
        setMasterAnnBufSize_(0);
        clearClusterAdmins();
        roqSettingsForTest_().clusterParams.exchIntvl = saved_[0];
        roqSettingsForTest_().clusterParams.sampleIntvl = saved_[1];
        // An applied record also sets the election's limits, which later
        // tests of this program read.
        roqSettingsForTest_().clusterParams.hostInactivityLimit = savedLimits_[0];
        roqSettingsForTest_().clusterParams.masterInactivityLimit = savedLimits_[1];
        roqSettingsForTest_().clusterParams.retryLimit = savedLimits_[2];
        roqSettingsForTest_().clusterParams.adjustDuration = savedLimits_[3];
        resetSharedResources_();
        UdpDaemonFixture::TearDown();
    }
    // The known host as one that is no candidate and still owes its static
    // information, of a cluster with one candidate.
    void slaveOwingItsInformation() {
        roqSettingsForTest_().numMasterCandidates = 1;
        known_->hostNo = 5;
        known_->masterCandidate = 0;
        known_->infoValid = 0;
    }
    std::vector<float> saved_;
    std::vector<int16_t> savedLimits_;
    CountingPostConf counting_;
};

TEST_F(SRoqConfSlave, AppliesTheRecordAndRefusesOneWithoutAdministrators) {
    Sample s;
    s.rec.exchIntvl = 30.0f;
    s.rec.hostInactivityLimit = 7;
    s.rec.eroqNeeded = 0;
    s.rec.instNames[0] = s.net;  // "net" has no definition here: skipped
    minSRoqConfData got;
    ASSERT_TRUE(sroqtest::decode(sroqtest::encode(&s.rec, 34), 34, &got));
    ASSERT_EQ(unpackMinSRoqConfData(&got), 0);
    EXPECT_FLOAT_EQ(exchIntvl, 30.0f);
    EXPECT_EQ(hostInactivityLimit, 7);
    EXPECT_EQ(allInfo.nRes, 12);
    EXPECT_STREQ(allInfo.resTable[11].name, "lic");
    EXPECT_EQ(myClusterPtr->checkSum, 0xbeef);
    EXPECT_EQ(clusterAdmins.nAdmins, 1);
    EXPECT_STREQ(clusterAdmins.adminNames[0], "root");
    EXPECT_STREQ(me_->runWindow.windows, "8-17");
    ASSERT_NE(me_->runWindow.week[1], nullptr);
    EXPECT_FLOAT_EQ(me_->runWindow.week[1]->end, 17.0f);
    EXPECT_FLOAT_EQ(me_->busyThreshold[0], 2.5f);
    EXPECT_TRUE(
        log_.has("Master ROQ sent a resource instance <net> but there is no type "
                 "definition for the resource. The resource instance 4@[h1] will be "
                 "ignored."));
    ASSERT_NE(sharedResInstList, nullptr);
    EXPECT_STREQ(sharedResInstList->resName, "net");
    ZEBHeader h = sroqtest::version(34);
    runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, &got, &h);

    // No administrator: the settings before the count are taken, then the
    // record is refused.
    s.rec.nAdmins = 0;
    s.rec.eroqNeeded = 1;
    s.rec.eroqRestarts = 9;
    ASSERT_TRUE(sroqtest::decode(sroqtest::encode(&s.rec, 34), 34, &got));
    EXPECT_EQ(unpackMinSRoqConfData(&got), -1);
    EXPECT_EQ(eroqNeeded, 1);
    EXPECT_EQ(eroqRestarts, 9);
    EXPECT_EQ(clusterAdmins.nAdmins, 0);
    runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, &got, &h);
}

// The host's and the cluster's configured facts are the master's after
// each record: the old day lists are replaced, list 0 is never filled, ""
// stands for no text.
TEST_F(SRoqConfSlave, TheMastersFactsReplaceTheHostsAndTheClusters) {
    struct Case {
        const char* what;
        const char* eroqArgs;  // sent; null is expected where "" is sent
        const char* windows;
        std::vector<int> dayCounts;
        std::vector<float> intervals;
        float busy0;
        int rexpri;
        int hostFlags;
        const char* wantArgs;
        const char* wantWindows;
        std::vector<std::vector<float>> wantWeek;  // days 1..7: begin, end pairs
    };
    const Case cases[] = {
        {"a window, arguments and thresholds",
         "-v 2",
         "8-17",
         {0, 1, 0, 0, 0, 0, 0, 0},
         {8, 17},
         2.5f,
         4,
         3,
         "-v 2",
         "8-17",
         {{8, 17}, {}, {}, {}, {}, {}, {}}},
        {"the intervals of list 0 are passed over and the old lists go",
         "-v 2",
         "3:9-3:10 3:12-3:13",
         {1, 0, 0, 2, 0, 0, 0, 0},
         {1, 2, 9, 10, 12, 13},
         0.5f,
         0,
         1,
         "-v 2",
         "3:9-3:10 3:12-3:13",
         {{}, {}, {9, 10, 12, 13}, {}, {}, {}, {}}},
        {"no window and no arguments",
         "",
         "",
         {0, 0, 0, 0, 0, 0, 0, 0},
         {},
         7.0f,
         9,
         0x401,
         nullptr,
         "-",
         {{}, {}, {}, {}, {}, {}, {}}},
    };
    ZEBHeader h = sroqtest::version(34);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sample s;
        std::string args = c.eroqArgs, windows = c.windows;
        std::vector<float> intervals = c.intervals;
        s.rec.eroqArgs = args.data();
        s.rec.windows = windows.data();
        for (int d = 0; d < 8; d++)
            s.rec.dayCounts[d] = c.dayCounts[static_cast<size_t>(d)];
        s.rec.intervals = intervals.data();
        s.busy[0] = c.busy0;
        s.rec.rexpri = c.rexpri;
        s.rec.hostFlags = c.hostFlags;
        s.rec.windCheckTime = 1000 + c.rexpri;
        minSRoqConfData got;
        ASSERT_TRUE(sroqtest::decode(sroqtest::encode(&s.rec, 34), 34, &got));
        EXPECT_EQ(unpackMinSRoqConfData(&got), 0);
        runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, &got, &h);

        if (c.wantArgs == nullptr)
            EXPECT_EQ(myClusterPtr->eroqArgs, nullptr);
        else
            EXPECT_STREQ(myClusterPtr->eroqArgs, c.wantArgs);
        EXPECT_STREQ(me_->runWindow.windows, c.wantWindows);
        EXPECT_EQ(me_->runWindow.nextChange, 1000 + c.rexpri);
        EXPECT_EQ(me_->runWindow.week[0], nullptr);
        for (int d = 1; d <= 7; d++) {
            std::vector<float> got;
            for (const dayWindow* w = me_->runWindow.week[d]; w != nullptr; w = w->next) {
                got.push_back(w->begin);
                got.push_back(w->end);
            }
            EXPECT_EQ(got, c.wantWeek[static_cast<size_t>(d - 1)]) << "day " << d;
        }
        EXPECT_FLOAT_EQ(me_->busyThreshold[0], c.busy0);
        EXPECT_FLOAT_EQ(me_->busyThreshold[10], 1.0f);
        EXPECT_EQ(me_->rexPriority, c.rexpri);
        EXPECT_EQ(me_->hostFlags, static_cast<uint32_t>(c.hostFlags));
    }
}

TEST_F(SRoqConfSlave, InlineWhenItFitsTheAnnouncementElseTcp) {
    roqSettingsForTest_().numMasterCandidates = 1;
    known_->hostNo = 5;
    known_->masterCandidate = 0;
    known_->infoValid = 0;
    const int modes[] = {1, 1 | 2};
    for (int bufSize : {16384, 200}) {
        for (int mode : modes) {
            SCOPED_TRACE(std::to_string(bufSize) + " mode " + std::to_string(mode));
            setMasterAnnBufSize_(bufSize);
            std::vector<char> buf(20000);
            XDR x;
            xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
            ZEBHeader h = sroqtest::version(34);
            ASSERT_EQ(addSRoqConfInXdr(&x, known_, mode, &h), 1);
            const u_int end = xdr_getpos(&x);
            xdr_destroy(&x);
            xdrmem_create(&x, buf.data(), end, XDR_DECODE);
            masterAnnSROQConf conf = {};
            ASSERT_TRUE(xdr_masterAnnSROQConf(&x, &conf, &h));
            EXPECT_EQ(conf.hostNo, 5);
            EXPECT_EQ(conf.flags & 2, mode & 2);
            if (bufSize == 200) {
                EXPECT_EQ(conf.flags & 1, 0);  // too large: the slave fetches it
                EXPECT_EQ(end, 8u);
            } else {
                EXPECT_EQ(conf.flags & 1, 1);
                minSRoqConfData rec;
                ASSERT_TRUE(xdr_minSRoqConfData(&x, &rec, &h));
                EXPECT_EQ(xdr_getpos(&x), end);
                EXPECT_EQ(rec.numRes, allInfo.nRes);
                runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, &rec, &h);
            }
            xdr_destroy(&x);
        }
    }
    // A host with its static information, or a candidate, gets no record.
    known_->infoValid = 1;
    std::vector<char> buf(64);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader h = sroqtest::version(34);
    ASSERT_EQ(addSRoqConfInXdr(&x, known_, 1, &h), 1);
    EXPECT_EQ(xdr_getpos(&x), 8u);
    known_->hostNo = 0;
    known_->masterCandidate = 1;
    ASSERT_EQ(addSRoqConfInXdr(&x, known_, 1, &h), 1);
    EXPECT_EQ(xdr_getpos(&x), 8u);
    xdr_destroy(&x);
}

// The slave part as addSRoqConfInXdr writes it for the host, at version 34
// (with shared: from the runs of a pass).
std::vector<char> slavePart(hostNode* host, int mode, const sroqConfShared* shared = nullptr) {
    std::vector<char> buf(20000);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader h = sroqtest::version(34);
    const int ok = shared != nullptr ? addSRoqConfInXdrShared(&x, host, mode, &h, shared)
                                     : addSRoqConfInXdr(&x, host, mode, &h);
    buf.resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return buf;
}

// A pass of announcements encodes what every host is sent alike once and
// copies it: each host's record must come out byte for byte as the whole
// encoder writes it, whatever the host's own items hold.
TEST_F(SRoqConfSlave, SharedRunsGiveTheWholeRecordsBytes) {
    roqSettingsForTest_().numMasterCandidates = 1;
    known_->hostNo = 5;
    known_->masterCandidate = 0;
    const int monday[WINDOW_DAYS] = {0, 2, 0, 0, 0, 0, 0, 0};
    const float hours[4] = {1.0f, 2.5f, 8.0f, 17.0f};
    std::vector<float> busy(static_cast<size_t>(allInfo.numIndx));
    for (size_t i = 0; i < busy.size(); i++)
        busy[i] = 0.25f * static_cast<float>(i) - 1.0f;
    struct Case {
        const char* name;
        std::function<void()> setUp;
    } cases[] = {
        {"no run window", [] {}},
        {"run window of two intervals",
         [&] { ASSERT_EQ(takeMasterRunWindow(known_, "1-2.5 8-17", 1234, monday, hours), 0); }},
        {"own thresholds and facts",
         [&] {
             ASSERT_EQ(takeMasterBusyThresholds(known_, busy.data(), allInfo.numIndx), 0);
             takeMasterHostFacts(known_, -7, 0x1005);
         }},
        {"too large for the buffer", [] { setMasterAnnBufSize_(200); }},
        {"static information known", [&] { known_->infoValid = 1; }},
    };
    for (const Case& c : cases) {
        known_->infoValid = 0;
        c.setUp();
        sroqConfShared shared;
        ZEBHeader h = sroqtest::version(34);
        ASSERT_EQ(prepareSRoqConfShared(&shared, &h), 0);
        for (int mode : {0, 1, 3, 5, 7}) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
            const std::vector<char> whole = slavePart(known_, mode);
            ASSERT_FALSE(whole.empty());
            EXPECT_EQ(slavePart(known_, mode, &shared), whole);
        }
    }
}

// What one pass of announcements sent the host: its slave part (the bytes
// between the record and the extension) and the master's name it carries.
struct SentToSlave {
    std::vector<char> slave;
    std::string masterName;
    int flags = 0;
};

std::optional<SentToSlave> announcePassTo(hostNode* host, testutil::UdpClient& c) {
    // The pass sends to the cluster's port, else the daemon's.
    const uint16_t saved[2] = {roqPort, clusterPort};
    setClusterPort(htons(c.port()));
    setRoqPort(clusterPort);
    // One announcement owed makes the host a receiver of the pass.
    host->announcementsDue = 1;
    announceMaster(myClusterPtr, 1, 1);
    setRoqPort(saved[0]);
    setClusterPort(saved[1]);
    std::optional<testutil::DgramReply> got = c.reply();
    if (!got || got->hdr.opCode != ROQ_MASTER_ANN ||
        got->hdr.length != static_cast<int>(got->body.size()))
        return std::nullopt;
    XDR x;
    xdrmem_create(&x, got->body.data(), static_cast<u_int>(got->body.size()), XDR_DECODE);
    masterReg reg = {};
    SentToSlave sent;
    bool ok = xdr_masterReg(&x, &reg, &got->hdr);
    const u_int from = xdr_getpos(&x);
    masterAnnSROQConf conf = {};
    ok = ok && xdr_masterAnnSROQConf(&x, &conf, &got->hdr);
    minSRoqConfData rec;
    if (ok && (conf.flags & 1)) {
        ok = xdr_minSRoqConfData(&x, &rec, &got->hdr);
        runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, &rec, &got->hdr);
    }
    const u_int to = xdr_getpos(&x);
    ok = ok && xdr_masterRegExt(&x, &reg, &got->hdr) && xdr_getpos(&x) == got->body.size() &&
         std::string(reg.confText ? reg.confText : "") == getConf4Send();
    xdr_destroy(&x);
    sent.slave.assign(got->body.data() + from, got->body.data() + to);
    sent.masterName = reg.masterName;
    sent.flags = reg.flags;
    XDR f;
    f.x_op = XDR_FREE;
    xdr_masterReg(&f, &reg, &got->hdr);
    xdr_masterRegExt(&f, &reg, &got->hdr);
    if (!ok)
        return std::nullopt;
    return sent;
}

// Nothing of one pass is kept for the next: a change of the master's
// settings, of the host's own items or of the master's name between passes
// is in the next pass's announcement.
TEST_F(SRoqConfSlave, EachPassSendsTheWholeRecordAndFollowsChanges) {
    slaveOwingItsInformation();
    testutil::UdpClient c("127.0.0.2");
    ASSERT_TRUE(c.bound());
    const std::optional<SentToSlave> first = announcePassTo(known_, c);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->flags, MREG_SEND_CONF | MREG_SLAVE_HDR);
    EXPECT_EQ(first->masterName, me_->hostName);
    EXPECT_EQ(first->slave, slavePart(known_, 1 | 2));

    roqSettingsForTest_().clusterParams.exchIntvl = 45.0f;
    const int monday[WINDOW_DAYS] = {0, 1, 0, 0, 0, 0, 0, 0};
    const float hours[2] = {8.0f, 17.0f};
    ASSERT_EQ(takeMasterRunWindow(known_, "8-17", 99, monday, hours), 0);
    char* name = me_->hostName;
    char renamed[] = "h1renamed";
    me_->hostName = renamed;
    const std::optional<SentToSlave> second = announcePassTo(known_, c);
    me_->hostName = name;
    ASSERT_TRUE(second);
    EXPECT_EQ(second->masterName, "h1renamed");
    EXPECT_NE(second->slave, first->slave);
    EXPECT_EQ(second->slave, slavePart(known_, 1 | 2));

    // Once its static information is in, the host gets the plain form.
    known_->infoValid = 1;
    const std::optional<SentToSlave> third = announcePassTo(known_, c);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->flags, MREG_SLAVE_HDR);
    EXPECT_EQ(third->slave, slavePart(known_, 1 | 2));
    EXPECT_EQ(third->slave.size(), 8u);
}

// The slave header tells the host whether the master exchanges with other
// clusters (flag 4): only a cluster other than the local one that takes
// part in the exchange counts.
TEST_F(SRoqConfSlave, ThePassTellsTheHostOfTheExchangeWithOtherClusters) {
    slaveOwingItsInformation();
    known_->infoValid = 1;
    testutil::UdpClient c("127.0.0.2");
    ASSERT_TRUE(c.bound());
    struct Row {
        const char* what;
        bool other;
        uint32_t status;
        int flag4;
    } rows[] = {
        {"the local cluster alone", false, 0, 0},
        {"another cluster in the exchange", true, CLUST_STAT_EXCHANGE, 4},
        {"another cluster left out of the exchange", true, CLUST_STAT_ACCEPT, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        clusterNode other = {};
        char name[] = "other";
        other.clusterName = name;
        other.status = r.status;
        clusterNode* saved = clusterNodeList;
        if (r.other) {
            other.nextPtr = clusterNodeList;
            clusterNodeList = &other;
        }
        const std::optional<SentToSlave> sent = announcePassTo(known_, c);
        clusterNodeList = saved;
        ASSERT_TRUE(sent);
        ASSERT_EQ(sent->slave.size(), 8u);
        std::vector<char> bytes = sent->slave;
        XDR x;
        xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
        ZEBHeader h = sroqtest::version(34);
        masterAnnSROQConf conf = {};
        ASSERT_TRUE(xdr_masterAnnSROQConf(&x, &conf, &h));
        xdr_destroy(&x);
        EXPECT_EQ(conf.flags & 4, r.flag4);
    }
}

// A master that is behind does not ask a host for its static information
// while a datagram of the host's waits in its receive turns: it may be that
// very information.  Once none waits, the next pass asks.
bool hostDatagramWaits = false;
TEST_F(SRoqConfSlave, AHostWhoseDatagramWaitsIsNotAskedForItsInformation) {
    slaveOwingItsInformation();
    testutil::UdpClient c("127.0.0.2");
    ASSERT_TRUE(c.bound());
    setAnnReceiveTurns({[] { return true; },
                        [](const struct sockaddr* a) {
                            const auto* in = reinterpret_cast<const sockaddr_in*>(a);
                            return hostDatagramWaits && a->sa_family == AF_INET &&
                                   in->sin_addr.s_addr == htonl(0x7f000002);
                        }});
    hostDatagramWaits = true;
    EXPECT_FALSE(announcePassTo(known_, c)) << "asked while its datagram waits";
    hostDatagramWaits = false;
    const std::optional<SentToSlave> asked = announcePassTo(known_, c);
    ASSERT_TRUE(asked) << "not asked once none waits";
    EXPECT_EQ(asked->flags, MREG_SEND_CONF | MREG_SLAVE_HDR);
    // A host whose information is in gets its announcement whatever waits.
    known_->infoValid = 1;
    hostDatagramWaits = true;
    const std::optional<SentToSlave> plain = announcePassTo(known_, c);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->flags, MREG_SLAVE_HDR);
}

TEST_F(SRoqConfSlave, TheMasterAnswersAHostOfTheClusterOverTcp) {
    setRoqTcpSock(chanServSocketExt_(SOCK_STREAM, 0, 8, 0));
    ASSERT_GE(roqTcpSock, 0);
    // As the daemon's listener: accepting stops once nobody is waiting.
    ASSERT_EQ(io_nonblock_(chanSock_(roqTcpSock)), 0);
    sockaddr_in at = {};
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(chanSock_(roqTcpSock), reinterpret_cast<sockaddr*>(&at), &len), 0);
    // cl2 connects from its own address and is taken as a client.
    int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    struct pollfd p = {chanSock_(roqTcpSock), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    doAcceptConn();
    int chan = -1;
    for (int i = 0; i < CLIENT_MAP_SIZE; i++)
        if (clientMap[i] != nullptr && clientMap[i]->host == known_)
            chan = i;
    ASSERT_GE(chan, 0);

    ASSERT_EQ(sendMinSRoqConfTCP(chan), 0);
    EXPECT_TRUE(known_->hostFlags & 0x1000);
    EXPECT_TRUE(fcntl(chanSock_(chan), F_GETFL) & O_NONBLOCK) << "the loop's socket again";
    std::vector<char> got;
    char buf[4096];
    struct pollfd r = {peer, POLLIN, 0};
    while (poll(&r, 1, 2000) == 1) {
        const ssize_t n = read(peer, buf, sizeof buf);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
        if (got.size() >= 16) {
            uint32_t body;
            memcpy(&body, got.data() + 8, 4);
            if (got.size() >= 16 + ntohl(body))
                break;
        }
    }
    XDR x;
    xdrmem_create(&x, got.data(), static_cast<u_int>(got.size()), XDR_DECODE);
    ZEBHeader h;
    initZEBHeader_(&h);
    ASSERT_TRUE(xdr_ZEBHeader(&x, &h));
    EXPECT_EQ(h.opCode, ROQE_NO_ERR);
    minSRoqConfData rec;
    ASSERT_TRUE(xdr_minSRoqConfData(&x, &rec, &h));
    EXPECT_EQ(rec.numRes, allInfo.nRes);
    EXPECT_EQ(rec.numIndx, allInfo.numIndx);
    runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, &rec, &h);
    xdr_destroy(&x);
    close(peer);

    // A channel without a host of the cluster behind it gets nothing.
    EXPECT_EQ(sendMinSRoqConfTCP(roqTcpSock), -1);
    EXPECT_TRUE(log_.has("sendMinSRoqConfTCP: the fromHost is NULL"));
    resetTcpDispatch_();
    setRoqTcpSock(-1);
}

// A master's TCP listener at cl2: takes `count` connections, reads each
// request's header and answers only the one at `answerAt` (-1: none).
class ConfServer {
  public:
    explicit ConfServer(uint16_t port) : fd_(testutil::tcpListener("127.0.0.2", &port)) {}
    ~ConfServer() {
        join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void serve(int count, int answerAt, std::vector<char> reply) {
        thread_ = std::thread([this, count, answerAt, reply] {
            for (int i = 0; i < count; i++) {
                int c = testutil::acceptWithin(fd_, 10000);
                if (c < 0)
                    return;
                char hdr[16];
                if (read(c, hdr, sizeof hdr) == static_cast<ssize_t>(sizeof hdr)) {
                    uint16_t code;
                    memcpy(&code, hdr, 2);
                    codes_.push_back(static_cast<int>(ntohs(code)));
                    if (i == answerAt)
                        (void)!write(c, reply.data(), reply.size());
                }
                close(c);
            }
        });
    }
    // The request codes seen, once the thread is done.
    std::vector<int> codes() {
        join();
        return codes_;
    }

  private:
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    int fd_ = -1;
    std::thread thread_;
    std::vector<int> codes_;
};

std::vector<char> replyMessage(minSRoqConfData* rec) {
    std::vector<char> buf(8192);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = ROQE_NO_ERR;
    const bool ok = xdr_encodeMsg_ZEB(&x, rec, &h, xdrCoder_<xdr_minSRoqConfData>, 0, nullptr);
    buf.resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return buf;
}

TEST_F(SRoqConfSlave, TcpFetchRetriesUntilTheMasterAnswers) {
    ConfServer server(port_);
    ASSERT_TRUE(server.ok());
    setMasterMe(0);
    myClusterPtr->masterKnown = 0;
    Sample s;
    s.rec.exchIntvl = 20.0f;
    server.serve(3, 2, replyMessage(&s.rec));
    EXPECT_EQ(getMinSRoqConfTCP(known_, 3, 10), 0);
    EXPECT_EQ(server.codes(), (std::vector<int>{17, 17, 17}));
    EXPECT_FLOAT_EQ(exchIntvl, 20.0f);
    EXPECT_EQ(postConfCalls, 1);
}

TEST_F(SRoqConfSlave, TcpFetchGivesUpAfterItsRetries) {
    ConfServer server(port_);
    ASSERT_TRUE(server.ok());
    setMasterMe(0);
    myClusterPtr->masterKnown = 0;
    Sample s;
    server.serve(2, -1, replyMessage(&s.rec));
    // One retry: two attempts, then the fetch gives up.
    EXPECT_EQ(getMinSRoqConfTCP(known_, 1, 10), -1);
    EXPECT_EQ(server.codes(), (std::vector<int>{17, 17}));
    EXPECT_TRUE(log_.has("callMasterTcp error after 1 retry[s]"));
    EXPECT_EQ(postConfCalls, 0);
    // A master of its own (nobody to ask) is a hard failure at once.
    EXPECT_EQ(getMinSRoqConfTCP(me_, 3, 10), -1);
    EXPECT_TRUE(log_.has("getMinSRoqConfTCP: callMasterTcp() failed."));
}

// The fetch from the loop: started, it holds nothing, one at a time; its
// tries go out from the relay pass, half a second apart, and the record
// the master answers is applied once.
TEST_F(SRoqConfSlave, TheLoopsFetchRetriesUntilTheMasterAnswers) {
    ConfServer server(port_);
    ASSERT_TRUE(server.ok());
    setMasterMe(0);
    myClusterPtr->masterKnown = 0;
    Sample s;
    s.rec.exchIntvl = 20.0f;
    server.serve(3, 2, replyMessage(&s.rec));
    // A host without configuration fetches it.
    const int was = roqConfigured;
    setRoqConfigured(0);
    int outcome = 1;
    ASSERT_EQ(fetchMinSRoqConf(known_, [&outcome](int rc) { outcome = rc; }), 1);
    EXPECT_TRUE(minSRoqConfFetchOut());
    EXPECT_EQ(fetchMinSRoqConf(known_, [](int) { ADD_FAILURE() << "a second fetch"; }), 0);
    serveRelaysFor(20000);
    setRoqConfigured(was);
    EXPECT_EQ(outcome, 0);
    EXPECT_FALSE(minSRoqConfFetchOut());
    EXPECT_EQ(server.codes(), (std::vector<int>{17, 17, 17}));
    EXPECT_FLOAT_EQ(exchIntvl, 20.0f);
    EXPECT_EQ(postConfCalls, 1);
}

// An announcement that carried the record configured the host while the
// fetch was out: the record fetched is not applied again.
TEST_F(SRoqConfSlave, ARecordFetchedOnceTheHostWasConfiguredIsNotApplied) {
    ConfServer server(port_);
    ASSERT_TRUE(server.ok());
    setMasterMe(0);
    myClusterPtr->masterKnown = 0;
    const int was = roqConfigured;
    const float before = exchIntvl;
    Sample s;
    s.rec.exchIntvl = before + 7.0f;
    server.serve(1, 0, replyMessage(&s.rec));
    int outcome = 1;
    setRoqConfigured(0);
    ASSERT_EQ(fetchMinSRoqConf(known_, [&outcome](int rc) { outcome = rc; }), 1);
    setRoqConfigured(1);
    serveRelaysFor(20000);
    setRoqConfigured(was);
    EXPECT_EQ(outcome, -1);
    EXPECT_EQ(server.codes(), (std::vector<int>{17}));
    EXPECT_FLOAT_EQ(exchIntvl, before);
    EXPECT_EQ(postConfCalls, 0);
}

}  // namespace
