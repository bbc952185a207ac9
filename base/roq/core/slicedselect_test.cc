// Placement and load requests whose select is judged in slices, parked
// between them, answer exactly what the whole walk answers: served by the
// daemon core in the test process over a real UDP channel, the same table
// of requests whole and sliced every few hosts, reply bytes compared.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/loop.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/placeengine.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/core/testsupport/udpserve.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/tcleval.h"
#include "msg/reqcode.h"
#include "platform/clock.h"

namespace {

constexpr int kSlicedHosts = 300;

class SlicedSelect : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(testutil::startPlacementEngine());
        for (int i = 0; i < kSlicedHosts; i++)
            testutil::forwardMap()["s" + std::to_string(i)] = {"10.77." + std::to_string(i / 250) +
                                                               "." + std::to_string(i % 250 + 1)};
        dnsChanged();
        for (int i = 0; i < kSlicedHosts; i++) {
            hostNode* h = addServer(("s" + std::to_string(i)).c_str());
            ASSERT_NE(h, nullptr);
            hosts_.push_back(h);
        }
        setLoads();
    }
    void TearDown() override {
        resetSelectJobs_();
        testutil::stopPlacementEngine();
        pfClockReal();
        UdpDaemonFixture::TearDown();
    }
    // Every host's load and facts as a fixed sequence gives them, so that
    // each request meets the same state (a placement raises the loads of
    // the hosts it chose): run queues, free memory, static maxima, a few
    // hosts unavailable or busy, processors 1 to 4.
    void setLoads() {
        unsigned seed = 12345;
        auto next = [&seed]() {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7fffu;
        };
        std::vector<hostNode*> all = hosts_;
        all.push_back(me_);
        all.push_back(known_);
        for (hostNode* h : all) {
            for (int i = 0; i < allInfo.numIndx; i++)
                h->loadIndex[i] = h->rawLoadIndex[i] = static_cast<float>(next() % 100) / 10.0f;
            h->rawLoadIndex[1] = static_cast<float>(next() % 300) / 100.0f;
            h->loadIndex[1] = h->rawLoadIndex[1];
            h->loadIndex[10] = h->rawLoadIndex[10] = static_cast<float>(next() % 4000);
            h->statInfo.maxCpus = 1 + static_cast<int>(next() % 4);
            h->statInfo.maxMem = (next() % 4) == 0 ? 1500 : 8000;
            h->statInfo.maxSwap = 8000;
            h->statInfo.maxTmp = 8000;
            h->adjustTime = 0;
            for (int w = 0; w < allInfo.numIndx / 32 + 2; w++)
                h->status[w] = 0;
            const unsigned k = next() % 20;
            if (k == 0)
                h->status[0] = HOST_STAT_UNAVAIL;
            else if (k == 1)
                h->status[0] = HOST_STAT_BUSY, h->status[1] = 1u << 1;
            h->inactivityCount = 0;
        }
    }
    // The request sent and served; slices counts the slices it was
    // parked for (0: answered where it was served).
    std::optional<testutil::DgramReply> serve(int code, const testutil::DecisionAsk& r,
                                              int* slices) {
        testutil::UdpClient c("127.0.0.1");
        c.send(code, "127.0.0.1", port_, 34, testutil::decisionBody(r));
        EXPECT_TRUE(testutil::roqSockReadable(5000)) << "the request did not arrive";
        while (testutil::roqSockReadable(0) || udpTurnsWaiting()) {
            udpReceiveWaiting();
            if (udpTurnsWaiting())
                udpServeTurns();
        }
        *slices = 0;
        while (selectJobsParked() > 0) {
            serveSelectSlice();
            ++*slices;
        }
        return c.reply();
    }
    std::vector<hostNode*> hosts_;
};

struct SlicedCase {
    int code;
    const char* resReq;
    int numHosts;
    int options;
    std::vector<std::string> names;  // after the requester's
    int selection;
};

std::string describeSliced(const SlicedCase& c) {
    std::string d = std::string(c.code == ROQ_PLACEMENT ? "placement " : "load ") + c.resReq +
                    " hosts " + std::to_string(c.numHosts) + " options " +
                    std::to_string(c.options);
    for (const std::string& n : c.names)
        d += " " + n;
    return d;
}

const std::vector<SlicedCase>& slicedCases() {
    static const std::vector<SlicedCase> all = {
        {ROQ_PLACEMENT, "select[mem>500] order[r1m]", 4, 0, {}, DECISION_ALL_ELIGIBLE},
        {ROQ_PLACEMENT, "select[mem>500 && r1m<1.5] order[mem]", 12, 0, {}, DECISION_ALL_ELIGIBLE},
        {ROQ_PLACEMENT,
         "select[mem>800] rusage[mem=2000] order[r1m:mem]",
         10,
         0,
         {},
         DECISION_ALL_ELIGIBLE},
        {ROQ_PLACEMENT,
         "select[mem>300] rusage[mem=600] span[ptile=2] order[-mem]",
         9,
         PLACE_OPT_PACK,
         {},
         DECISION_ALL_ELIGIBLE},
        {ROQ_PLACEMENT, "select[mem>100] span[hosts=1]", 3, 0, {}, DECISION_ALL_ELIGIBLE},
        {ROQ_PLACEMENT, "select[mem>3990]", 50, PLACE_OPT_EXACT, {}, DECISION_ALL_ELIGIBLE},
        {ROQ_PLACEMENT, "select[r1m>1000]", 1, 0, {}, DECISION_ALL_ELIGIBLE},
        {ROQ_PLACEMENT,
         "select[mem>500] order[r1m]",
         2,
         0,
         {"s250", "s17", "s3"},
         DECISION_FROM_NAMES},
        {ROQ_PLACEMENT, "order[r15s]", 20, PLACE_OPT_KEEP_RESDOWN, {}, DECISION_ALL_ELIGIBLE},
        {ROQ_LOAD_REQ, "select[mem>500] order[r1m]", 40, 0, {}, DECISION_ALL_ELIGIBLE},
        {ROQ_LOAD_REQ,
         "select[mem>1000 && r1m<2] order[mem] filter[mem:r1m]",
         500,
         0,
         {},
         DECISION_ALL_ELIGIBLE},
        {ROQ_LOAD_REQ,
         "select[mem>200]",
         30,
         PLACE_OPT_OK_ONLY | PLACE_OPT_EFFECTIVE,
         {},
         DECISION_ALL_ELIGIBLE},
        {ROQ_LOAD_REQ,
         "select[mem>200] order[r1m]",
         25,
         PLACE_OPT_NO_ORDER | PLACE_OPT_NORMALIZE,
         {},
         DECISION_ALL_ELIGIBLE},
        {ROQ_LOAD_REQ, "select[mem>3000]", 400, PLACE_OPT_EXACT, {}, DECISION_ALL_ELIGIBLE},
        {ROQ_LOAD_REQ,
         "select[mem>0] order[r1m]",
         5,
         0,
         {"s299", "s0", "s150", "s151"},
         DECISION_FROM_NAMES},
        {ROQ_LOAD_REQ, "select[nosuchindex>1]", 5, 0, {}, DECISION_ALL_ELIGIBLE},
    };
    return all;
}

// Each request of the table, whole and then judged three hosts a slice
// (parked between slices): the same reply, byte for byte, and the sliced
// walk really was cut many times.
TEST_F(SlicedSelect, SlicedWalkAnswersAsTheWholeOne) {
    for (const SlicedCase& c : slicedCases()) {
        SCOPED_TRACE(describeSliced(c));
        testutil::DecisionAsk r;
        r.names = {"h1"};
        r.names.insert(r.names.end(), c.names.begin(), c.names.end());
        r.numHosts = c.numHosts;
        r.resReq = c.resReq;
        r.options = c.options;
        r.selection = c.selection;
        setSelectSlice_(0, 0);
        setLoads();
        int wholeSlices = -1;
        auto whole = serve(c.code, r, &wholeSlices);
        ASSERT_TRUE(whole);
        EXPECT_EQ(wholeSlices, 0);
        setSelectSlice_(3, 0);
        setLoads();
        int slices = 0;
        auto sliced = serve(c.code, r, &slices);
        ASSERT_TRUE(sliced);
        EXPECT_EQ(sliced->hdr.opCode, whole->hdr.opCode);
        EXPECT_EQ(sliced->body, whole->body);
        // A request refused before its walk is never parked; every other
        // one walks all hosts, or the named ones, three at a time.
        if (c.selection == DECISION_ALL_ELIGIBLE && whole->hdr.opCode != ROQE_UNKNOWN_RES) {
            EXPECT_GE(slices, kSlicedHosts / 3 - 1);
        }
    }
}

// The typed engine of strict mode judges in slices as well: its compiled
// select is looked up again in every slice, since a request served in
// between may have compiled another.
TEST_F(SlicedSelect, TypedEngineSlicedAsWhole) {
    struct Restore {
        ~Restore() {
            roqSettingsForTest_().newParser = 0;
            resetNewParser_();
        }
    } restore;
    tclNqInfo* info = getTclNqInfo();
    ASSERT_EQ(initNewParser(info), 0);
    freeTclNqInfo(info);
    roqSettingsForTest_().newParser = 1;
    testutil::DecisionAsk r;
    r.names = {"h1"};
    r.numHosts = 30;
    const char* selects[] = {"select[mem>500 && type==any] order[r1m]",
                             "select[mem>1500 || r1m<0.5] order[mem]"};
    std::vector<std::optional<testutil::DgramReply>> whole;
    setSelectSlice_(0, 0);
    for (const char* s : selects) {
        r.resReq = s;
        int n = 0;
        whole.push_back(serve(ROQ_LOAD_REQ, r, &n));
        ASSERT_TRUE(whole.back());
        ASSERT_EQ(whole.back()->hdr.opCode, ROQE_NO_ERR);
    }
    // Both parked at once, their slices taking turns.
    setSelectSlice_(5, 0);
    testutil::UdpClient a("127.0.0.1"), b("127.0.0.1");
    r.resReq = selects[0];
    a.send(ROQ_LOAD_REQ, "127.0.0.1", port_, 34, testutil::decisionBody(r));
    r.resReq = selects[1];
    b.send(ROQ_LOAD_REQ, "127.0.0.1", port_, 34, testutil::decisionBody(r));
    ASSERT_TRUE(testutil::serveUdpWaiting());
    auto ra = a.reply();
    auto rb = b.reply();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->body, whole[0]->body);
    EXPECT_EQ(rb->body, whole[1]->body);
}

// Hosts that come or go between two slices make the walk begin again: the
// answer is the whole walk's over the hosts as they are then, never one
// that counts a host the walk passed before it came, and its names are
// judged again, not taken from the request served last.
TEST_F(SlicedSelect, HostsChangedBetweenSlicesBeginTheWalkAgain) {
    testutil::DecisionAsk r;
    r.names = {"h1"};
    r.numHosts = 1000;
    r.resReq = "select[mem>500] order[r1m]";
    setSelectSlice_(10, 0);
    testutil::UdpClient c("127.0.0.1");
    c.send(ROQ_LOAD_REQ, "127.0.0.1", port_, 34, testutil::decisionBody(r));
    ASSERT_TRUE(testutil::roqSockReadable(5000));
    while (testutil::roqSockReadable(0) || udpTurnsWaiting()) {
        udpReceiveWaiting();
        if (udpTurnsWaiting())
            udpServeTurns();
    }
    ASSERT_EQ(selectJobsParked(), 1);
    for (int i = 0; i < 5; i++)
        serveSelectSlice();
    ASSERT_EQ(selectJobsParked(), 1);
    // Another request, served whole meanwhile, names a host the cluster
    // does not have: refused, it leaves the clusters' marks as its names
    // made them.
    {
        setSelectSlice_(0, 0);
        testutil::DecisionAsk named;
        named.names = {"h1", "nosuchhost"};
        named.numHosts = 2;
        named.selection = DECISION_FROM_NAMES;
        named.resReq = "select[mem>0]";
        testutil::UdpClient o("127.0.0.1");
        o.send(ROQ_LOAD_REQ, "127.0.0.1", port_, 34, testutil::decisionBody(named));
        ASSERT_TRUE(testutil::roqSockReadable(5000));
        while (testutil::roqSockReadable(0) || udpTurnsWaiting()) {
            udpReceiveWaiting();
            if (udpTurnsWaiting())
                udpServeTurns();
        }
        const auto refused = o.reply();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->hdr.opCode, ROQE_BAD_HOST);
        ASSERT_EQ(selectJobsParked(), 1);
        setSelectSlice_(10, 0);
    }
    // A host joins at the end of the list, one leaves from the part
    // already walked.
    testutil::forwardMap()["late"] = {"10.78.0.1"};
    dnsChanged();
    hostNode* late = addServer("late");
    ASSERT_NE(late, nullptr);
    setLoads();
    late->loadIndex[10] = late->rawLoadIndex[10] = 3999;
    late->statInfo.maxMem = 8000;
    late->status[0] = 0;
    const uint64_t before = hostListsGeneration();
    hostNode* gone = hosts_[2];
    removeHost(myClusterPtr, gone);
    freeHostNodes(gone, 0);
    hosts_.erase(hosts_.begin() + 2);
    EXPECT_NE(hostListsGeneration(), before);
    while (selectJobsParked() > 0)
        serveSelectSlice();
    auto sliced = c.reply();
    ASSERT_TRUE(sliced);
    setSelectSlice_(0, 0);
    int n = 0;
    auto whole = serve(ROQ_LOAD_REQ, r, &n);
    ASSERT_TRUE(whole);
    EXPECT_EQ(sliced->body, whole->body);
    const std::string body(sliced->body.begin(), sliced->body.end());
    EXPECT_NE(body.find("late"), std::string::npos);
    EXPECT_EQ(body.find(std::string("s2") + std::string(1, '\0')), std::string::npos);
}

}  // namespace
