// The operators' reports: performance records, i/o counters and the
// host-status line.
#include "base/roq/core/perf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/hostreport.h"
#include "base/roq/core/startup.h"
#include "tests/support/logcapture.h"

namespace {

struct Perf : ::testing::Test {
    testutil::LogCapture log;
    void TearDown() override {
        resetPerf_();
        roqSettingsForTest_().perfLogInterval = 0;
        setLogClassMask(0);
    }
};

TEST_F(Perf, OneMeasurementReportsEqualMaximumAndMinimum) {
    roqSettingsForTest_().perfLogInterval = 60;
    perfStart(PERF_CODE_PERIODIC);
    perfIoStart();
    perfIoEnd();
    perfEnd(PERF_CODE_PERIODIC);
    const perfRecord& r = perfTable[PERF_CODE_PERIODIC];
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.ioCount, 1);
    EXPECT_EQ(r.maxTime, r.minTime);
    EXPECT_EQ(r.maxTime, r.totalTime);
    EXPECT_EQ(r.maxFileIO, r.minFileIO);
    EXPECT_LE(r.totalFileIO, r.totalTime);
}

TEST_F(Perf, RecordsFoldMeasurementsAndTheReportClearsThem) {
    roqSettingsForTest_().perfLogInterval = 60;
    for (int i = 0; i < 3; i++) {
        perfStart(PERF_CODE_POLL);
        perfEnd(PERF_CODE_POLL);
    }
    perfStart(PERF_CODE_PERIODIC);
    perfEnd(PERF_CODE_PERIODIC);
    perfStart(15);
    perfEnd(15);
    const perfRecord& poll = perfTable[PERF_CODE_POLL];
    EXPECT_EQ(poll.count, 3);
    EXPECT_LE(poll.minTime, poll.maxTime);
    EXPECT_LE(poll.maxTime, poll.totalTime);
    perfStart(PERF_CODES);  // out of range: ignored
    perfEnd(PERF_CODES);
    perfEnd(-1);

    printPerf();
    EXPECT_TRUE(log.has("printPerf: op code <207> totalCnt <3> totalTime <"));
    EXPECT_TRUE(log.has("func <chanPoll>"));
    EXPECT_TRUE(log.has("printPerf: op code <208> totalCnt <1> totalTime <"));
    EXPECT_TRUE(log.has("func <periodic>"));
    // A code without a name has an empty label.
    EXPECT_TRUE(log.has("printPerf: op code <15> totalCnt <1>"));
    EXPECT_TRUE(log.has("totalIOCounter <0> func <>"));
    EXPECT_EQ(log.levelOf("op code <207>"), LOG_WARNING);
    for (const perfRecord& r : perfTable)
        EXPECT_EQ(r.count, 0);
}

TEST_F(Perf, NothingIsMeasuredWhileReportingIsOff) {
    roqSettingsForTest_().perfLogInterval = 0;
    perfStart(PERF_CODE_POLL);
    perfIoStart();
    perfIoEnd();
    perfEnd(PERF_CODE_POLL);
    EXPECT_EQ(perfTable[PERF_CODE_POLL].count, 0);
    printPerf();
    EXPECT_FALSE(log.has("printPerf"));
}

template <typename F>
void repeat(int n, F f) {
    for (int i = 0; i < n; i++)
        f();
}

void fillCounters() {
    clearIoCounts();
    repeat(4, [] { countRecv(1); });
    repeat(2, [] { countRecv(31); });
    repeat(3, [] { countReply(1); });
    repeat(1, [] { countReject(31); });
    repeat(6, [] { countTcpReq(35); });
    repeat(9, [] { countTcpConnect(true); });
    repeat(2, [] { countTcpConnect(false); });
}

TEST_F(Perf, IoCountersAreLoggedInOrderAndCleared) {
    setLogClassMask(LC_PERFM);
    fillCounters();
    logIOCounters();
    std::vector<std::string> want = {
        "Begin dumping i/o counters:",     "#Incoming UDP requests: 1:4 31:2",
        "Total incoming UDP requests: 6",  "#Outgoing UDP replies: 1:3",
        "Total outgoing UDP replies: 3",   "#Rejected UDP requests: 31:1",
        "#Established TCP requests: 35:6", "#TCP connect attemptions: 9",
        "#Rejected TCP connects: 2",       "End dumping i/o counters:",
    };
    std::vector<std::string> got = log.messages();
    ASSERT_GE(got.size(), want.size());
    std::vector<std::string> tail(got.end() - static_cast<long>(want.size()), got.end());
    EXPECT_EQ(tail, want);
    EXPECT_EQ(log.levelOf("#TCP connect attemptions"), LOG_INFO);
    EXPECT_EQ(recvCount[1] + recvCount[31] + replyCount[1] + rejectCount[31] + tcpReqCount[35], 0);
    EXPECT_EQ(tcpConnectsAccepted + tcpConnectsRefused, 0);
}

TEST_F(Perf, IoCountersWithoutTheClassAreOnlyCleared) {
    fillCounters();
    logIOCounters();
    EXPECT_FALSE(log.has("dumping i/o counters"));
    EXPECT_EQ(recvCount[1], 0);
    EXPECT_EQ(tcpConnectsAccepted, 0);
}

TEST_F(Perf, ALongCounterLineIsCut) {
    setLogClassMask(LC_PERFM);
    // Five digits under every code: far more than a line holds.
    for (int code = 1; code < IO_CODES; code++)
        repeat(10000 + code, [code] { countRecv(code); });
    logIOCounters();
    for (const std::string& m : log.messages()) {
        if (m.rfind("#Incoming UDP requests:", 0) == 0) {
            EXPECT_EQ(m.size(), 1023u);
        }
    }
    EXPECT_TRUE(log.has("Total incoming UDP requests: "));
}

TEST_F(Perf, HostStatusNamesTheBits) {
    uint32_t words[2] = {0, 0};
    hostNode host = {};
    host.hostName = const_cast<char*>("hosta");
    host.status = words;
    struct Case {
        uint32_t bits;
        const char* line;
    } cases[] = {
        {0, "tst: roq status for host <hosta>: OK"},
        {HOST_STAT_SORVDOWN, "tst: roq status for host <hosta>: OK"},
        {HOST_STAT_UNAVAIL, "tst: roq status for host <hosta>: unavail"},
        {HOST_STAT_LOCKED_MASTER | HOST_STAT_LOCKED | HOST_STAT_SORVDOWN,
         "tst: roq status for host <hosta>: lockedU sorvdown lockedM"},
        {HOST_STAT_BUSY | HOST_STAT_LOCKED_WIND | HOST_STAT_RESDOWN,
         "tst: roq status for host <hosta>: lockedW busy resdown"},
        // Being removed is not OK, though the line has no name for it.
        {HOST_STAT_REMOVING, "tst: roq status for host <hosta>:"},
    };
    for (const Case& c : cases) {
        words[0] = c.bits;
        logHostStatus(LOG_DEBUG, "tst", &host);
        EXPECT_EQ(log.messages().back(), c.line) << std::hex << c.bits;
    }
    size_t lines = log.messages().size();
    host.status = nullptr;
    logHostStatus(LOG_DEBUG, "tst", &host);
    logHostStatus(LOG_DEBUG, "tst", nullptr);
    EXPECT_EQ(log.messages().size(), lines);
}

}  // namespace
