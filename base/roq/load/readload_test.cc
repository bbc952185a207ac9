// Load sampling over fixture snapshots of /proc with the clock moved by the
// test: which passes sample and exchange, the exact rates between two
// snapshots, the fading extra load, the cap on ut, the busy bits and their
// no-value markers, the first sample, missing sources, and one sample of
// the real machine.
#include "base/roq/load/readload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utmpx.h>

#include <cstring>

#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/conf/testsupport/roqparam.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/election.h"
#include "base/roq/load/eroq.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/perfdata.h"
#include "platform/clock.h"
#include "platform/loadread.h"

namespace {

constexpr float kNoReadValue = 2147483648.0f;
constexpr double kNew = 0.22119921;
constexpr int kSite = NBUILTINDEX;  // the site index "nsite"

// One snapshot of the kernel's counters.
struct Snap {
    int running = 1;  // procs_running, the sampler included
    uint64_t idle = 0, total = 0;
    uint64_t swapPages = 0;
    uint64_t sectors = 0;  // of sda, read and written together
    int64_t availKB = 4096 * 1024;
    int64_t swapFreeKB = 1024 * 1024;
};

class ReadLoad : public testutil::HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        // Again with one increasing site index.
        ASSERT_NO_FATAL_FAILURE(rereadSharedOfC1(siteIndex()));
        ASSERT_EQ(allInfo.numIndx, NBUILTINDEX + 1);
        initMiscLiStruct();
        me_ = addServer("hosta");
        ASSERT_NE(me_, nullptr);
        setMyHostForTest_(me_);
        // A host that never reports: the master's part of each exchange
        // counts one more silent pass of it, and asks it for its load only
        // long after the passes these tests make.
        peer_ = addServer("hostb");
        ASSERT_NE(peer_, nullptr);
        savedInactivityLimit_ = hostInactivityLimit;
        roqSettingsForTest_().clusterParams.hostInactivityLimit = 1000;
        me_->statInfo.maxCpus = 1;
        me_->statInfo.cores_per_proc = 1;
        me_->hostModel = -1;
        setMasterMe(1);
        for (int i = 0; i < allInfo.numIndx; i++)
            liTableForTest_()[i].busyThreshold =
                liTable[i].increasing ? kNoReadValue : -kNoReadValue;
        roqSettingsForTest_().clusterParams.sampleIntvl = 5.0f;
        roqSettingsForTest_().clusterParams.exchIntvl = 15.0f;
        roqSettingsForTest_().clusterParams.adjustDuration = 2;
        pfClockSet(kStart, 1000000);
        pfLoadRootSet(root_.path().c_str());
        mkdir((root_.path() + "/sys").c_str(), 0755);
        mkdir((root_.path() + "/sys/block").c_str(), 0755);
        mkdir((root_.path() + "/sys/block/sda").c_str(), 0755);
        mkdir((root_.path() + "/proc").c_str(), 0755);
    }
    void TearDown() override {
        resetReadLoad_();
        resetPerfData_();
        resetEroq_();
        resetLoadSample_();
        roqSettingsForTest_().clusterParams.hostInactivityLimit = savedInactivityLimit_;
        pfLoadRootSet(nullptr);
        pfClockReal();
        setLockState(0, 0);
        resetLoadVector_();
        setMasterMe(0);
        setMyHostForTest_(nullptr);
        HostFixture::TearDown();
    }
    virtual std::string siteIndex() const { return "nsite Numeric 30 Y (site index)\n"; }
    void put(const char* rel, const std::string& text) {
        testutil::writeFile(root_.path() + "/" + rel, text);
    }
    void write(const Snap& s) {
        put("proc/stat", "cpu  " + std::to_string(s.total - s.idle) + " 0 0 " +
                             std::to_string(s.idle) + " 0 0 0 0 0 0\nprocs_running " +
                             std::to_string(s.running) + "\n");
        put("proc/vmstat", "pswpin 0\npswpout " + std::to_string(s.swapPages) + "\n");
        put("proc/diskstats",
            "   8       0 sda 1 0 " + std::to_string(s.sectors) + " 1 1 0 0 1 0 0 0\n");
        put("proc/meminfo",
            "MemTotal: 8388608 kB\nMemAvailable: " + std::to_string(s.availKB) +
                " kB\nSwapTotal: 2097152 kB\nSwapFree: " + std::to_string(s.swapFreeKB) + " kB\n");
    }
    int start(const Snap& s) {
        write(s);
        int status = 0;
        initReadLoad(0, &status);
        return status;
    }
    // One call, then five seconds pass.
    void pass(int status = 0) {
        readLoad(status);
        pfClockAdvance(5000);
    }
    // Exchange passes: the master's part of sendLoad runs once in each.
    size_t sends() const { return static_cast<size_t>(peer_->inactivityCount); }
    float raw(int i) const { return me_->rawLoadIndex[i]; }
    float eff(int i) const { return me_->loadIndex[i]; }
    bool busyBit(int i) const { return (me_->status[1 + i / 32] >> (i % 32)) & 1u; }
    bool busy() const { return (me_->status[0] & HOST_STAT_BUSY) != 0; }

    static constexpr time_t kStart = 1700000000;
    testutil::TempDir root_;
    testutil::EnvVar tmpdir_{"TMPDIR", root_.path().c_str()};
    hostNode* me_ = nullptr;
    hostNode* peer_ = nullptr;
    int16_t savedInactivityLimit_ = 0;
};

// A host whose site index is the GPU count, which no external program
// has reported yet.
class ReadLoadGpus : public ReadLoad {
  protected:
    std::string siteIndex() const override { return "ngpus Numeric 30 Y (gpus)\n"; }
    void TearDown() override {
        testutil::setRoqParam(RQP_ZEB_GPU_ENABLED, nullptr);
        testutil::setRoqParam(RQP_ZEB_GPU_MAX_TRY, nullptr);
        ReadLoad::TearDown();
    }
};

// With GPUs enabled, the exchange passes wait for the GPU count: the first
// five (or ZEB_GPU_MAX_TRY) send nothing, the next sends without it.
TEST_F(ReadLoadGpus, ExchangePassesWaitForTheGpuCount) {
    struct Row {
        const char* enabled;
        const char* maxTry;
        size_t silentPasses;
    } rows[] = {{nullptr, nullptr, 0}, {"y", nullptr, 5}, {"Y", "2", 2}, {"y", "0", 5}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.enabled ? r.enabled : "-") + " " + (r.maxTry ? r.maxTry : "-"));
        resetReadLoad_();
        peer_->inactivityCount = 0;
        testutil::setRoqParam(RQP_ZEB_GPU_ENABLED, r.enabled);
        testutil::setRoqParam(RQP_ZEB_GPU_MAX_TRY, r.maxTry);
        ASSERT_EQ(start(Snap()), 0);
        const int g = findIndexNameNo("ngpus");
        ASSERT_GE(g, NBUILTINDEX);
        for (size_t exchange = 1; exchange <= r.silentPasses + 1; exchange++) {
            pass();
            EXPECT_GE(eff(g), kNoReadValue) << "no count reported";
            EXPECT_EQ(sends(), exchange > r.silentPasses ? 1u : 0u) << "exchange pass " << exchange;
            pass();
            pass();
        }
    }
}

TEST_F(ReadLoad, MaximaFromTheSources) {
    ASSERT_EQ(start(Snap()), 0);
    EXPECT_EQ(me_->statInfo.nDisks, 1);
    EXPECT_EQ(me_->statInfo.maxMem, 8192);
    EXPECT_EQ(me_->statInfo.maxSwap, 2048);
    EXPECT_GT(me_->statInfo.maxTmp, 0);
    // Check mode only clears them.
    me_->loadIndex[R1M] = 3;
    initReadLoad(1, nullptr);
    EXPECT_EQ(me_->statInfo.maxMem, 0);
    EXPECT_EQ(me_->statInfo.nDisks, 0);
    EXPECT_EQ(me_->loadIndex[R1M], 0);
}

TEST_F(ReadLoad, ExchangeEveryThirdPassWithExactRates) {
    Snap s;
    s.running = 5;  // four besides the sampler
    s.swapPages = 1000;
    ASSERT_EQ(start(s), 0);

    pass();  // the first call samples everything and exchanges
    EXPECT_EQ(sends(), 1u);
    EXPECT_FLOAT_EQ(raw(R15S), 0.28346866f * 4);
    EXPECT_FLOAT_EQ(raw(R1M), 0.07995558f * 4);
    EXPECT_FLOAT_EQ(raw(R15M), 0.0055401325f * 4);
    EXPECT_FLOAT_EQ(eff(R15S), effRunQueueLen(raw(R15S), 1.0f, 1));
    EXPECT_EQ(raw(PG), 0);  // first samples of the rates
    EXPECT_EQ(raw(IO), 0);
    EXPECT_EQ(raw(UT), 0);  // no processor time yet
    EXPECT_EQ(raw(IT), 0);  // no terminal: idle from now on
    EXPECT_EQ(raw(LS), 0);
    EXPECT_EQ(raw(MEM), 4096);
    EXPECT_EQ(raw(SWP), 1024);
    EXPECT_GT(raw(TMP), 0);
    EXPECT_EQ(me_->lastLoadTime, kStart);
    EXPECT_EQ(firstLoadSampled, 1);

    s.idle = 250;
    s.total = 1000;
    s.swapPages = 1000 + 3000;  // 200 pages/s over 15 s
    s.sectors = 30720;          // 1 MB/s over 15 s
    write(s);
    pass();
    pass();
    EXPECT_EQ(sends(), 1u);  // passes 2 and 3 only smooth the run queues
    EXPECT_FLOAT_EQ(raw(PG), 0);
    pass();
    EXPECT_EQ(sends(), 2u);
    EXPECT_FLOAT_EQ(raw(PG), static_cast<float>(200 * kNew));
    EXPECT_FLOAT_EQ(raw(IO), static_cast<float>(1024 * kNew));
    EXPECT_FLOAT_EQ(raw(UT), static_cast<float>(0.75 * kNew));
    EXPECT_FLOAT_EQ(raw(IT), 0.25f);  // 15 s since the first idle sample

    // No new counts: the rates decay by the old weight.
    pass();
    pass();
    pass();
    EXPECT_EQ(sends(), 3u);
    EXPECT_FLOAT_EQ(raw(PG), static_cast<float>(200 * kNew * 0.7788008));
}

TEST_F(ReadLoad, CountersThatWrapOrGoBack) {
    Snap s;
    s.swapPages = UINT64_MAX - 999;
    ASSERT_EQ(start(s), 0);
    pass();
    s.swapPages = 2000;  // wrapped: 3000 pages in 15 s
    write(s);
    pass();
    pass();
    pass();
    const float rate = static_cast<float>(200 * kNew);
    EXPECT_FLOAT_EQ(raw(PG), rate);
    s.swapPages = 10;  // went back (a reset): no rate from it
    write(s);
    pass();
    pass();
    pass();
    EXPECT_FLOAT_EQ(raw(PG), rate);
    s.swapPages = 10 + 1500;  // counting again from the new value
    write(s);
    pass();
    pass();
    pass();
    EXPECT_FLOAT_EQ(raw(PG), static_cast<float>(100 * kNew + rate * 0.7788008));
}

TEST_F(ReadLoad, ExtraLoadFadesAndUtIsCapped) {
    ASSERT_EQ(start(Snap()), 0);
    setExtraLoad(R1M, 1.0f);
    setExtraLoad(UT, 5.0f);
    startExtraLoadCountdown(2);
    const float expectR1m[] = {1.0f, 0.5f, 0.0f};
    const float expectUt[] = {1.0f, 1.0f, 0.0f};
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        pass();
        EXPECT_FLOAT_EQ(raw(R1M), expectR1m[k]);
        EXPECT_FLOAT_EQ(raw(UT), expectUt[k]);
        pass();
        pass();
    }
    // An external value above 1 is capped the same way and takes no extra load.
    startExtraLoadCountdown(2);
    eroqBuiltinValues[UT] = 1.5f;
    eroqBuiltinValues[MEM] = 77.0f;
    pass();
    EXPECT_FLOAT_EQ(raw(UT), 1.0f);
    EXPECT_FLOAT_EQ(raw(MEM), 77.0f);
}

TEST_F(ReadLoad, BusyBitsAndNoValueMarkers) {
    Snap s;
    s.availKB = 100 * 1024;
    ASSERT_EQ(start(s), 0);
    liTableForTest_()[MEM].busyThreshold = 200;  // decreasing: busy below 200 MB
    me_->status[1] |= 1u << kSite;               // the site index was busy before
    me_->loadIndex[kSite] = kNoReadValue;        // and has no value now
    pass();
    EXPECT_TRUE(busyBit(MEM));
    EXPECT_TRUE(busyBit(kSite));  // no value: left as it was
    EXPECT_TRUE(busy());

    liTableForTest_()[kSite].busyThreshold = 10;
    me_->loadIndex[kSite] = 5;
    s.availKB = 300 * 1024;
    write(s);
    pass();
    pass();
    pass();
    EXPECT_FALSE(busyBit(MEM));
    EXPECT_FALSE(busyBit(kSite));
    EXPECT_FALSE(busy());  // cleared in the same pass as the last index

    me_->loadIndex[kSite] = 11;  // increasing: busy above 10
    pass();
    pass();
    pass();
    EXPECT_TRUE(busyBit(kSite));
    EXPECT_TRUE(busy());
}

TEST_F(ReadLoad, UserLockEndsWithItsTime) {
    ASSERT_EQ(start(Snap()), 0);
    setMasterMe(0);
    setLoadSendNowForTest_(0);
    setLockState(ROQ_LOCK_USER, kStart + 10);
    pass();
    EXPECT_TRUE(me_->status[0] & HOST_STAT_LOCKED);
    pass();
    pass();
    pass();  // now past the end
    EXPECT_FALSE(me_->status[0] & HOST_STAT_LOCKED);
    EXPECT_EQ(roqLockFlags & ROQ_LOCK_USER, 0);
    EXPECT_EQ(loadSendNow, 1);  // a slave without a master keeps it for later
}

TEST_F(ReadLoad, SessionsAndIdleTerminals) {
    ASSERT_EQ(start(Snap()), 0);
    struct utmpx u;
    memset(&u, 0, sizeof u);
    u.ut_type = USER_PROCESS;
    snprintf(u.ut_user, sizeof u.ut_user, "%s", "alice");
    snprintf(u.ut_line, sizeof u.ut_line, "%s", "pts/1");
    mkdir((root_.path() + "/var").c_str(), 0755);
    mkdir((root_.path() + "/var/run").c_str(), 0755);
    mkdir((root_.path() + "/dev").c_str(), 0755);
    mkdir((root_.path() + "/dev/pts").c_str(), 0755);
    put("var/run/utmp", std::string(reinterpret_cast<const char*>(&u), sizeof u));
    put("dev/pts/1", "");
    const std::string tty = root_.path() + "/dev/pts/1";
    struct timespec ts[2] = {{kStart - 600, 0}, {kStart - 600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tty.c_str(), ts, 0), 0);
    pass();
    EXPECT_EQ(raw(LS), 1);
    EXPECT_FLOAT_EQ(raw(IT), 10.0f);
    ts[0] = ts[1] = {kStart + 10, 0};  // typed on it just now
    ASSERT_EQ(utimensat(AT_FDCWD, tty.c_str(), ts, 0), 0);
    pass();
    pass();
    pass();
    EXPECT_FLOAT_EQ(raw(IT), 5.0f / 60.0f);
}

TEST_F(ReadLoad, WithoutSourcesNothingFails) {
    // No /proc at all: the readers are not ready, and the sampler still
    // exchanges with the values it starts from.
    pfLoadRootSet((root_.path() + "/nothing").c_str());
    int status = 0;
    initReadLoad(0, &status);
    EXPECT_EQ(status, -1);
    pass(status);
    EXPECT_EQ(sends(), 1u);
    EXPECT_EQ(raw(R1M), 0);
    EXPECT_EQ(raw(SWP), kNoReadValue);

    // Sources that vanish after a good start give 0 or the last rate.
    resetReadLoad_();
    resetPerfData_();
    pfLoadRootSet(root_.path().c_str());
    Snap s;
    s.swapPages = 100;
    ASSERT_EQ(start(s), 0);
    pass();
    s.swapPages = 3100;
    write(s);
    pass();
    pass();
    pass();
    const float rate = raw(PG);
    EXPECT_GT(rate, 0);
    for (const char* f : {"proc/stat", "proc/vmstat", "proc/diskstats", "proc/meminfo"})
        unlink((root_.path() + "/" + f).c_str());
    testutil::EnvVar noTmp("TMPDIR", (root_.path() + "/nothing").c_str());
    pass();
    pass();
    pass();
    EXPECT_EQ(sends(), 4u);
    EXPECT_FLOAT_EQ(raw(PG), rate);
    EXPECT_EQ(raw(IO), 0);
    EXPECT_EQ(raw(MEM), 0);
    EXPECT_EQ(raw(SWP), 0);
    EXPECT_EQ(raw(TMP), 0);
}

TEST_F(ReadLoad, RealMachineIndicesInRange) {
    pfLoadRootSet(nullptr);
    pfClockReal();
    int status = 0;
    initReadLoad(0, &status);
    ASSERT_EQ(status, 0);
    EXPECT_GT(me_->statInfo.maxMem, 0);
    EXPECT_GE(me_->statInfo.maxSwap, 0);
    EXPECT_GE(me_->statInfo.nDisks, 0);
    readLoad(0);
    readLoad(0);
    readLoad(0);
    readLoad(0);
    for (int i = 0; i < NBUILTINDEX; i++) {
        SCOPED_TRACE(i);
        EXPECT_GE(raw(i), 0.0f);
        EXPECT_LT(raw(i), kNoReadValue);
    }
    EXPECT_LE(raw(UT), 1.0f);
    EXPECT_LE(raw(MEM), static_cast<float>(me_->statInfo.maxMem));
    EXPECT_LE(raw(SWP), static_cast<float>(me_->statInfo.maxSwap));
    EXPECT_LE(raw(TMP), static_cast<float>(me_->statInfo.maxTmp));
    EXPECT_GE(eff(R15S), 0.0f);
}

}  // namespace
