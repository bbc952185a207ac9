// The effective run-queue length in its plain and multicore forms, the
// processor count that normalises the run queues, the maximum memory in
// the unit for limits, and the "tlu" index.
#include "base/roq/load/loadsample.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <climits>
#include <vector>

#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/conf/testsupport/tlufixture.h"
#include "msg/xtree.h"
#include "platform/loadread.h"
#include "util/sizeunit.h"

namespace {

constexpr float kNoValue = 2147483648.0f;

void setRoqParam(int row, const char* value) {
    free(roqParams[row].value);
    roqParams[row].value = value ? strdup(value) : nullptr;
}

struct RunQueueCase {
    const char* why;
    const char* adjust;  // NQX_ROQ_MULTICORE_ADJUST, null unset
    float q, f;
    int n;
    float expect;
};

TEST(EffRunQueueLen, Table) {
    const RunQueueCase cases[] = {
        {"share of four processors", nullptr, 2.5f, 1.0f, 4, 1.15625f},
        {"four on four", nullptr, 4.0f, 1.0f, 4, 2.0f},
        {"one on one", nullptr, 1.0f, 1.0f, 1, 2.0f},
        {"idle host", nullptr, 0.0f, 1.0f, 8, 1.0f},
        {"cpu factor divides", nullptr, 4.0f, 2.0f, 4, 1.0f},
        {"negative queue", nullptr, -3.0f, 1.0f, 4, 0.0f},
        {"no value stays", nullptr, kNoValue, 1.0f, 4, kNoValue},
        {"huge stays", nullptr, 3e9f, 1.0f, 4, 3e9f},
        {"fewer than one processor", nullptr, 2.0f, 2.0f, 0, 1.5f},
        {"cpu factor 0 counts as 1", nullptr, 1.0f, 0.0f, 1, 2.0f},
        {"multicore 0.2", "0.2", 2.5f, 1.0f, 4, 1.675f},
        {"multicore one processor", "0.2", 2.5f, 1.0f, 1, 3.7f},
        {"multicore bad factor gives 0.1", "abc", 2.5f, 1.0f, 4, 1.65f},
        {"multicore above 1 gives 0.1", "1.5", 2.5f, 1.0f, 4, 1.65f},
        {"multicore negative queue", "0.2", -1.0f, 1.0f, 4, 0.0f},
        {"multicore no value", "0.2", kNoValue, 1.0f, 4, kNoValue},
    };
    for (const RunQueueCase& c : cases) {
        SCOPED_TRACE(c.why);
        setRoqParam(RQP_NQX_ROQ_MULTICORE_ADJUST, c.adjust);
        EXPECT_FLOAT_EQ(effRunQueueLen(c.q, c.f, c.n), c.expect);
    }
    setRoqParam(RQP_NQX_ROQ_MULTICORE_ADJUST, nullptr);
    // The busy test compares the length less one.
    EXPECT_FLOAT_EQ(effRunQueueLen(2.5f, 1.0f, 4) - 1.0f, 0.15625f);
}

class ProcCount : public testutil::HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        me_ = addServer("hosta");
        ASSERT_NE(me_, nullptr);
        setMyHostForTest_(me_);
        me_->statInfo.maxCpus = 2;
        me_->statInfo.cores_per_proc = 4;
    }
    void TearDown() override {
        setRoq(RQP_ZEB_DEFINE_NCPUS, nullptr);
        if (me_->topology != nullptr) {
            xtree_free(me_->topology);
            me_->topology = nullptr;
        }
        setMyHostForTest_(nullptr);
        HostFixture::TearDown();
    }
    void addCores(int n) {
        me_->topology = static_cast<xtree*>(calloc(1, sizeof(xtree)));
        xtree_init(me_->topology);
        me_->topology->type = XTREE_HOST;
        xtree* socket = nullptr;
        ASSERT_EQ(xtree_addChild(me_->topology, &socket), 0);
        socket->type = XTREE_SOCKET;
        for (int i = 0; i < n; i++) {
            xtree* core = nullptr;
            ASSERT_EQ(xtree_addChild(socket, &core), 0);
            core->type = XTREE_CORE;
            xtree* pu = nullptr;
            ASSERT_EQ(xtree_addChild(core, &pu), 0);
            pu->type = XTREE_CORE;  // nested: not counted again
        }
    }
    hostNode* me_ = nullptr;
};

TEST_F(ProcCount, CoresByDefaultProcessorsOnRequest) {
    EXPECT_EQ(runQueueProcCount(), 8);  // 2 x 4 without a tree
    me_->statInfo.cores_per_proc = 0;
    EXPECT_EQ(runQueueProcCount(), 2);
    me_->statInfo.cores_per_proc = 4;
    addCores(6);
    EXPECT_EQ(runQueueProcCount(), 6);  // the tree's cores
    setRoq(RQP_ZEB_DEFINE_NCPUS, "PROCS");
    EXPECT_EQ(runQueueProcCount(), 2);
    setRoq(RQP_ZEB_DEFINE_NCPUS, "threads");
    EXPECT_EQ(runQueueProcCount(), 6);
    // The host's resources win over the parameter; the later one wins.
    setRoq(RQP_ZEB_DEFINE_NCPUS, "procs");
    ASSERT_EQ(setHostResBit(me_, findShortInfoResNo("define_ncpus_cores"), 0), 0);
    EXPECT_EQ(runQueueProcCount(), 6);
    ASSERT_EQ(setHostResBit(me_, findShortInfoResNo("define_ncpus_procs"), 0), 0);
    EXPECT_EQ(runQueueProcCount(), 6);  // cores is tested after procs
}

TEST_F(ProcCount, ProductBeyondAnIntIsHeld) {
    // A remote master's host facts: processors times cores that overflow.
    me_->statInfo.maxCpus = 754974720;
    me_->statInfo.cores_per_proc = 4;
    EXPECT_EQ(runQueueProcCount(), INT_MAX);
    me_->statInfo.maxCpus = -754974720;
    EXPECT_EQ(runQueueProcCount(), INT_MIN);
}

TEST(MaxMemInUnit, MegabytesOrTheUnitForLimits) {
    testutil::TempDir root;
    mkdir((root.path() + "/proc").c_str(), 0755);
    testutil::writeFile(root.path() + "/proc/meminfo", "MemTotal:       16777216 kB\n");
    pfLoadRootSet(root.path().c_str());
    resetSizeUnit_();
    EXPECT_FLOAT_EQ(getMaxMemInUnit(), 16384.0f);
    ASSERT_EQ(sizeUnit("G"), 0);
    EXPECT_FLOAT_EQ(getMaxMemInUnit(), 16.0f);
    resetSizeUnit_();
    pfLoadRootSet(nullptr);
}

// The "tlu" index: the seconds since each host's last load update.
using TluIndex = testutil::TluFixture;

TEST_F(TluIndex, TheMasterStampsEveryServer) {
    start(true);
    storeMasterMe(1);
    noteFirstLoadSampled();
    hosta->lastLoadTime = kNow - 30;
    hostb->lastLoadTime = 0;  // never sent its load
    updateTluIndex();
    ASSERT_GE(tluIndex, NBUILTINDEX);
    EXPECT_FLOAT_EQ(hosta->loadIndex[tluIndex], 30);
    EXPECT_FLOAT_EQ(hosta->rawLoadIndex[tluIndex], 30);
    EXPECT_FLOAT_EQ(hostb->loadIndex[tluIndex], kNone);
    EXPECT_FLOAT_EQ(hostb->rawLoadIndex[tluIndex], kNone);

    // The clock moves on; an update in the future shows no value.
    pfClockAdvance(5000);
    hostb->lastLoadTime = kNow + 60;
    updateTluIndex();
    EXPECT_FLOAT_EQ(hosta->loadIndex[tluIndex], 35);
    EXPECT_FLOAT_EQ(hostb->loadIndex[tluIndex], kNone);
}

TEST_F(TluIndex, ASlaveStampsItselfOnly) {
    start(true);
    setMyHostForTest_(hostb);
    noteFirstLoadSampled();
    hosta->lastLoadTime = kNow - 30;
    hostb->lastLoadTime = kNow - 7;
    hosta->loadIndex[findIndexNameNo("tlu")] = 1;
    updateTluIndex();
    EXPECT_FLOAT_EQ(hostb->loadIndex[tluIndex], 7);
    EXPECT_FLOAT_EQ(hostb->rawLoadIndex[tluIndex], 7);
    EXPECT_FLOAT_EQ(hosta->loadIndex[tluIndex], 1);

    // Before the first sample the local host has no update time.
    setFirstLoadSampledForTest_(0);
    updateTluIndex();
    EXPECT_EQ(hostb->lastLoadTime, 0);
    EXPECT_FLOAT_EQ(hostb->loadIndex[tluIndex], kNone);
}

TEST_F(TluIndex, WithoutTluNoLoadArrayIsTouched) {
    start(false);
    storeMasterMe(1);
    noteFirstLoadSampled();
    hosta->lastLoadTime = kNow - 30;
    std::vector<float> before(hosta->loadIndex, hosta->loadIndex + allInfo.numIndx);
    updateTluIndex();
    EXPECT_EQ(tluIndex, -1);
    EXPECT_EQ(std::vector<float>(hosta->loadIndex, hosta->loadIndex + allInfo.numIndx), before);
}

}  // namespace
