// The inventory snapshot: round trips (empty, many machines, templates),
// the swap through the temporary file, failures that keep the old
// snapshot, and reading that stops at the first bad line.
#include "wmc/invsnap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wmc/event.h"
#include "wmc/prvlib.h"
#include "wmc/testsupport/wmcinv.h"

using wmctest::hasLog;
using wmctest::PrvRec;

namespace {

const std::string kSnapHeader = "#80" + std::string(76, ' ') + "\n";

struct Snapshot {
    int nVm = 0, nHv = 0, nPm = 0, nT = 0;
    prvMachine** vms = nullptr;
    prvMachine** hvs = nullptr;
    prvMachine** pms = nullptr;
    prvTemplate** tmpls = nullptr;
    // The module's own release: under the sanitizers a record it leaves
    // behind, or frees twice, fails the test.
    ~Snapshot() { wmc_free_replayed_inventory(nVm, vms, nHv, hvs, nPm, pms, nT, tmpls); }
    int read() { return wmc_replay_inventoryLog(&nVm, &vms, &nHv, &hvs, &nPm, &pms, &nT, &tmpls); }
};

class SnapshotTest : public wmctest::EventDirTest {
  protected:
    void SetUp() override {
        EventDirTest::SetUp();
        ASSERT_EQ(wmc_event_init("1.0", work_.c_str(), nullptr), 0);
        pfClockSet(1700000000, 0);
    }
    std::string snap() { return testutil::readFile(work_ + "/vr.inventory"); }
    int write(const std::vector<const PrvRec*>& machines,
              const std::vector<const PrvRec::Template*>& templates) {
        std::vector<prvMachine*> m;
        for (const auto* r : machines)
            m.push_back(const_cast<prvMachine*>(r->get()));
        std::vector<prvTemplate*> t;
        for (const auto* r : templates)
            t.push_back(const_cast<prvTemplate*>(r->get()));
        return wmc_log_inventoryLog(static_cast<int>(m.size()), m.data(),
                                    static_cast<int>(t.size()), t.data());
    }
};

TEST_F(SnapshotTest, EmptyInventoryHoldsOnlyTheHeader) {
    ASSERT_EQ(write({}, {}), 0) << wmctest::allLogs();
    EXPECT_EQ(snap(), kSnapHeader);
    Snapshot s;
    ASSERT_EQ(s.read(), 0);
    EXPECT_EQ(s.nVm + s.nHv + s.nPm + s.nT, 0);
    EXPECT_EQ(s.vms, nullptr);
    EXPECT_EQ(s.tmpls, nullptr);
    // The swap leaves neither the temporary file nor a backup behind.
    EXPECT_FALSE(testutil::exists(work_ + "/vr.inventory.tmp"));
    EXPECT_FALSE(testutil::exists(work_ + "/vr.inventory.back"));
    struct stat st;
    ASSERT_EQ(stat((work_ + "/vr.inventory").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SnapshotTest, MachinesAndTemplatesRoundTrip) {
    std::vector<PrvRec> recs;
    for (int i = 0; i < 150; i++)
        recs.push_back(PrvRec::vm("vm" + std::to_string(i), "vmh" + std::to_string(i), "hv1"));
    recs.push_back(PrvRec::hypervisor("hv-id", std::string(300, 'h'), "kvm"));
    recs.push_back(PrvRec::pm("pm-id", "pmh", 2, 1));
    PrvRec odd = PrvRec::pm("odd", "oddh", 0, 5);
    odd.mut()->mtype = 7;
    recs.push_back(odd);
    prvMachine* v0 = recs[0].mut();
    recs[0].set(&v0->ppsArgs, "a \"quoted\" arg");
    recs[0].set(&v0->text2, "t2");
    v0->createTime = 6000000000LL;
    v0->lastPowerOn = 1700000001;
    v0->ncpus = 4;
    v0->int2 = 9;
    v0->maxmem = 2048;
    PrvRec::Template rg("tid1", "tname1", 1, 1, "rg1");
    PrvRec::Template hl("tid2", "tname2", 2, 0, "", {"h1", "h2", "h3"});
    std::vector<const PrvRec*> ptrs;
    for (const auto& r : recs)
        ptrs.push_back(&r);
    ASSERT_EQ(write(ptrs, {&rg, &hl}), 0) << wmctest::allLogs();
    // The machine of an unknown type is written with state 0.
    EXPECT_NE(snap().find("\"odd\" \"\" 7 0 \"oddh\""), std::string::npos);

    Snapshot s;
    ASSERT_EQ(s.read(), 0) << wmctest::allLogs();
    ASSERT_EQ(s.nVm, 150);
    ASSERT_EQ(s.nHv, 1);
    ASSERT_EQ(s.nPm, 1);  // the unknown type is dropped
    ASSERT_EQ(s.nT, 2);
    const prvMachine* v = s.vms[0];
    EXPECT_STREQ(v->machid, "vm0");
    EXPECT_STREQ(v->mname, "vm0-name");
    EXPECT_STREQ(v->hostname, "vmh0");
    EXPECT_STREQ(v->ppsArgs, "a \"quoted\" arg");
    EXPECT_STREQ(v->text2, "t2");
    EXPECT_STREQ(static_cast<const char*>(v->kindData), "hv1");
    EXPECT_EQ(v->createTime, 6000000000LL);
    EXPECT_EQ(v->lastPowerOn, 1700000001);
    EXPECT_EQ(v->ncpus, 4);
    EXPECT_EQ(v->int2, 9);
    EXPECT_EQ(v->maxmem, 2048);
    EXPECT_STREQ(s.vms[149]->machid, "vm149");
    EXPECT_EQ(std::string(s.hvs[0]->hostname), std::string(300, 'h'));
    EXPECT_STREQ(static_cast<const char*>(s.hvs[0]->kindData), "kvm");
    EXPECT_EQ(*static_cast<const int32_t*>(s.pms[0]->kindData), 2);
    EXPECT_STREQ(s.tmpls[0]->templateId, "tid1");
    EXPECT_STREQ(s.tmpls[0]->u.resgroup, "rg1");
    EXPECT_EQ(s.tmpls[0]->tword2, 1);
    const prvTemplate* t = s.tmpls[1];
    EXPECT_EQ(t->ttype, 2);
    ASSERT_NE(t->u.hosts, nullptr);
    EXPECT_STREQ(t->u.hosts[0], "h1");
    EXPECT_STREQ(t->u.hosts[2], "h3");
    EXPECT_EQ(t->u.hosts[3], nullptr);
}

TEST_F(SnapshotTest, AFailedWriteKeepsTheOldSnapshot) {
    PrvRec good = PrvRec::vm("vm1", "h1", "hv1");
    ASSERT_EQ(write({&good}, {}), 0);
    std::string before = snap();
    // A machine id no field can hold fails the write.
    PrvRec bad = PrvRec::vm(std::string(1100, 'x'), "h2", "hv1");
    EXPECT_EQ(write({&good, &bad}, {}), -1);
    EXPECT_TRUE(hasLog("wmc_log_inventoryLog: failed wmc_log_machineLog()", LOG_ERR));
    EXPECT_EQ(snap(), before);

    // The failed content stays in the temporary file, which the next write
    // replaces.  Here a temporary path that cannot be opened.
    EXPECT_TRUE(testutil::exists(work_ + "/vr.inventory.tmp"));
    unlink((work_ + "/vr.inventory.tmp").c_str());
    ASSERT_EQ(mkdir((work_ + "/vr.inventory.tmp").c_str(), 0755), 0);
    EXPECT_EQ(write({&good}, {}), -1);
    EXPECT_TRUE(hasLog("wmc_log_inventoryLog: failed wmc_open_zu_inventory_tmp_file()", LOG_ERR));
    EXPECT_EQ(snap(), before);
    rmdir((work_ + "/vr.inventory.tmp").c_str());

    // Finalising without a temporary file does nothing and succeeds.
    EXPECT_EQ(wmc_finalize_zu_inventory_file(), 0);
    EXPECT_EQ(snap(), before);
}

TEST_F(SnapshotTest, InventoryOnlyModeWritesNothing) {
    _gparams.mode = WMC_MODE_INVENTORY_ONLY;
    EXPECT_EQ(write({}, {}), 0);
    EXPECT_FALSE(testutil::exists(work_ + "/vr.inventory"));
}

TEST_F(SnapshotTest, CleanupAndRefusals) {
    ASSERT_EQ(write({}, {}), 0);
    EXPECT_EQ(wmc_cleanup_zu_inventory_file(), 0);
    EXPECT_FALSE(testutil::exists(work_ + "/vr.inventory"));
    // No snapshot is no error: removing none succeeds quietly, reading
    // none finds nothing without an error line.
    wmctest::logged().clear();
    EXPECT_EQ(wmc_cleanup_zu_inventory_file(), 0);
    Snapshot s;
    EXPECT_EQ(s.read(), -1);
    EXPECT_TRUE(
        hasLog("wmc_replay_inventoryLog: no snapshot <" + work_ + "/vr.inventory>", LOG_DEBUG));
    for (const auto& l : wmctest::logged())
        EXPECT_GT(l.first, LOG_WARNING) << l.second;
    // A snapshot that cannot be removed (a directory in its place) is.
    ASSERT_EQ(mkdir((work_ + "/vr.inventory").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work_ + "/vr.inventory/x").c_str(), 0755), 0);
    EXPECT_EQ(wmc_cleanup_zu_inventory_file(), -1);
    EXPECT_TRUE(hasLog("wmc_cleanup_zu_inventory_file: failed unlink(" + work_ + "/vr.inventory)",
                       LOG_ERR));
    EXPECT_EQ(s.read(), -1);
    EXPECT_TRUE(hasLog("wmc_replay_inventoryLog: failed wmc_open_zu_inventory_file()", LOG_ERR));
    ASSERT_EQ(rmdir((work_ + "/vr.inventory/x").c_str()), 0);
    ASSERT_EQ(rmdir((work_ + "/vr.inventory").c_str()), 0);
    wmcEventReset_();
    FILE* f = nullptr;
    EXPECT_EQ(wmc_open_zu_inventory_file(&f), -1);
    EXPECT_TRUE(hasLog("wmc_open_zu_inventory_file_ex: not initialized", LOG_ERR));
    EXPECT_EQ(wmc_close_zu_inventory_file(nullptr), -1);
}

TEST_F(SnapshotTest, ReadingStopsAtTheFirstBadLine) {
    PrvRec a = PrvRec::vm("vm1", "h1", "hv1");
    PrvRec b = PrvRec::vm("vm2", "h2", "hv1");
    ASSERT_EQ(write({&a}, {}), 0);
    std::string text = snap();
    std::string line = text.substr(80);
    std::string second = line;
    second.replace(second.find("vm1"), 3, "vm2");
    testutil::writeFile(work_ + "/vr.inventory",
                        text + "\"PROVREQ_CLEAN\" \"1.0\" 1 \"9\"\n\"MACHINE\" broken\n" + second);
    Snapshot s;
    ASSERT_EQ(s.read(), 0);
    ASSERT_EQ(s.nVm, 1);  // other record types are skipped, the bad line ends it
    EXPECT_STREQ(s.vms[0]->machid, "vm1");
}

}  // namespace
