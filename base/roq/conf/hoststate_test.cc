// The host table's writers of the status words that the other layers call:
// busy bits in any status word, the busy mark that follows them, and the
// status words' growth when the load-index table grows.  Their callers'
// tests (readLoad's busy pass, the placement's load adjustment, the
// master's ageing of silent hosts, the join of a host marked removed) run
// them on the few indices of a test cluster; these cover the words past
// the first.
#include "base/roq/conf/hoststate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/restable.h"

namespace {

// A record with three status words: word 0 and the busy bits of 64 indices.
struct ThreeWordHost {
    std::vector<uint32_t> words;
    hostNode host = {};
    explicit ThreeWordHost(std::vector<uint32_t> w) : words(std::move(w)) {
        host.status = words.data();
    }
};

TEST(HostStateBusy, BitsInEveryStatusWordAndTheBusyMark) {
    constexpr uint32_t kBusy = HOST_STAT_BUSY;
    struct Case {
        const char* why;
        std::vector<uint32_t> before;
        int index;
        bool busy;
        int numIndx;
        std::vector<uint32_t> after;
    } cases[] = {
        {"first index busy", {0, 0, 0}, 0, true, 40, {kBusy, 1, 0}},
        {"an index of the second busy word", {0, 0, 0}, 33, true, 40, {kBusy, 0, 2}},
        {"its bit cleared, no index busy: the mark goes, the lock stays",
         {kBusy | HOST_STAT_LOCKED, 0, 2},
         33,
         false,
         40,
         {HOST_STAT_LOCKED, 0, 0}},
        {"another index still busy: the mark stays",
         {kBusy, 1u << 5, 2},
         33,
         false,
         40,
         {kBusy, 1u << 5, 0}},
        {"a busy bit beyond the indices counted does not keep the mark",
         {kBusy, 1, 2},
         0,
         false,
         32,
         {0, 0, 2}},
        {"clearing an index that was not busy",
         {HOST_STAT_UNAVAIL, 0xf0, 0},
         3,
         false,
         40,
         {HOST_STAT_UNAVAIL, 0xf0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ThreeWordHost h(c.before);
        markIndexBusy(&h.host, c.index, c.busy);
        settleHostBusy(&h.host, c.numIndx);
        EXPECT_EQ(h.words, c.after);
    }
    // No record, or one without status words, is left alone.
    markIndexBusy(nullptr, 1, true);
    settleHostBusy(nullptr, 40);
    hostNode bare = {};
    markIndexBusy(&bare, 1, true);
    settleHostBusy(&bare, 40);
    EXPECT_EQ(bare.status, nullptr);
}

TEST(HostStateBusy, ClearingCoversEveryIndexOfTheTable) {
    const int saved = allInfo.numIndx;
    allInfoForTest_().numIndx = 40;  // status words 1 and 2
    ThreeWordHost h({HOST_STAT_BUSY | HOST_STAT_LOCKED_MASTER, ~0u, ~0u});
    clearHostBusyBits(&h.host);
    EXPECT_EQ(h.words, (std::vector<uint32_t>{HOST_STAT_BUSY | HOST_STAT_LOCKED_MASTER, 0, 0}));
    allInfoForTest_().numIndx = saved;
}

TEST(HostStateWords, GrowingKeepsWordZeroAndClearsTheBusyBits) {
    hostNode h = {};
    h.status = static_cast<uint32_t*>(calloc(2, sizeof(uint32_t)));
    ASSERT_NE(h.status, nullptr);
    h.status[0] = HOST_STAT_LOCKED | HOST_STAT_BUSY;
    h.status[1] = 0xff;
    ASSERT_TRUE(resizeHostStatusWords(&h, 4));
    EXPECT_EQ(h.status[0], HOST_STAT_LOCKED | HOST_STAT_BUSY);
    for (int w = 1; w < 4; w++)  // the sanitizer catches a shorter array
        EXPECT_EQ(h.status[w], 0u) << w;
    // A record without words gets zeroed ones.
    hostNode fresh = {};
    ASSERT_TRUE(resizeHostStatusWords(&fresh, 3));
    EXPECT_EQ(fresh.status[0], 0u);
    EXPECT_FALSE(resizeHostStatusWords(nullptr, 3));
    EXPECT_FALSE(resizeHostStatusWords(&h, 0));
    EXPECT_EQ(h.status[0], HOST_STAT_LOCKED | HOST_STAT_BUSY) << "a refused size changes nothing";
    freeHostArray(&h, h.status);
    freeHostArray(&fresh, fresh.status);
}

}  // namespace

// A load update's status words: word 0 is the host's to say, but for the
// master's lock and the accept bit once the host speaks version 2 or
// later, and for the removal mark, which only a join takes off.
TEST(HostStateReport, WordZeroIsTheHostsButForWhatTheMasterKeeps) {
    constexpr uint32_t kMaster = HOST_STAT_LOCKED_MASTER;
    constexpr uint32_t kAccept = 0x4000000;
    struct Case {
        const char* why;
        uint8_t protoVersion;
        std::vector<uint32_t> before, reported;
        int words;
        std::vector<uint32_t> after;
    } cases[] = {
        {"an old host replaces word 0 whole",
         1,
         {kMaster | HOST_STAT_UNAVAIL, 0, 0},
         {HOST_STAT_LOCKED, 1, 2},
         3,
         {HOST_STAT_LOCKED, 1, 2}},
        {"a newer host cannot drop the master's lock",
         2,
         {kMaster | HOST_STAT_UNAVAIL, 0, 0},
         {HOST_STAT_LOCKED, 1, 2},
         3,
         {kMaster | HOST_STAT_LOCKED, 1, 2}},
        {"nor set the master's lock or the accept bit itself",
         34,
         {0, 0, 0},
         {kMaster | kAccept | HOST_STAT_BUSY, 4, 0},
         3,
         {HOST_STAT_BUSY, 4, 0}},
        {"a removed host that reports stays removed",
         34,
         {HOST_STAT_REMOVING, 0, 0},
         {HOST_STAT_BUSY, 0, 0},
         3,
         {HOST_STAT_REMOVING | HOST_STAT_BUSY, 0, 0}},
        {"whatever it says of the mark",
         34,
         {HOST_STAT_REMOVING, 0, 0},
         {HOST_STAT_REMOVING, 0, 0},
         3,
         {HOST_STAT_REMOVING, 0, 0}},
        {"an old host too",
         1,
         {HOST_STAT_REMOVING, 0, 0},
         {0, 0, 0},
         3,
         {HOST_STAT_REMOVING, 0, 0}},
        {"and no host marks itself", 34, {0, 0, 0}, {HOST_STAT_REMOVING, 0, 0}, 3, {0, 0, 0}},
        {"only the words reported are taken", 34, {0, 7, 7}, {0, 1, 2}, 2, {0, 1, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ThreeWordHost h(c.before);
        h.host.protoVersion = c.protoVersion;
        takeReportedStatus(&h.host, c.reported.data(), c.words);
        EXPECT_EQ(h.words, c.after);
    }
    hostNode bare = {};
    const uint32_t reported[] = {HOST_STAT_LOCKED};
    takeReportedStatus(&bare, reported, 1);
    takeReportedStatus(nullptr, reported, 1);
    EXPECT_EQ(bare.status, nullptr);
}
