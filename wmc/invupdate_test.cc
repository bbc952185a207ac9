// The inventory update against the library double, started in synchronous
// mode (the update asks the library itself) with the clock injected.
#include <cstring>
#include <string>

#include "wmc/event.h"
#include "wmc/provmgr.h"
#include "wmc/resmgr.h"
#include "wmc/testsupport/wmcinv.h"

using wmctest::hasLog;
using wmctest::PrvRec;

namespace {

class UpdateTest : public wmctest::ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        lib_ = std::make_unique<wmctest::Double>(WMC_TESTPRV_DIR);
        work_ = dir_.path() + "/work";
        writeConf("<ParametersConf>\n" + param("VR_CONNECT_STRING", "Admin::/opt") +
                  param("VR_WORKDIR", work_) + param("VR_DISABLE_ASYNCHRONOUS_QUERY", "y") +
                  "</ParametersConf>\n");
        wmc_hostParams p = params(0);
        ASSERT_EQ(wmc_init(&p), 0) << wmctest::allLogs();
        pfClockSet(1700000000, 0);
    }
    void TearDown() override {
        wmcFrameReset_();
        lib_.reset();
        ModuleTest::TearDown();
    }
    void add(const PrvRec& r) { lib_->addMachine(*r.get()); }
    static PrvRec hv(const std::string& id, const std::string& rg = "rg1") {
        PrvRec r = PrvRec::hypervisor(id, id);
        r.set(&r.mut()->resgroup, rg);
        r.mut()->maxmem = 8192;
        r.mut()->ncpus = 8;
        return r;
    }
    static PrvRec vm(const std::string& id, const std::string& hvName, int mstate = 1) {
        PrvRec r = PrvRec::vm(id, id + "-host", hvName, mstate);
        r.mut()->maxmem = 1024;
        r.mut()->ncpus = 1;
        return r;
    }
    std::unique_ptr<wmctest::Double> lib_;
    std::string work_;
};

TEST_F(UpdateTest, WithinTheIntervalNothingHappensUnlessForced) {
    add(hv("hv1"));
    ASSERT_EQ(wmc_update_inventory(0), 0) << wmctest::allLogs();
    EXPECT_NE(wmc_getmachinebyid("hv1"), nullptr);
    EXPECT_EQ(wmc_get_state() & WMC_STATE_INVENTORY, WMC_STATE_INVENTORY);
    EXPECT_EQ(wmcInv.inventoryTime, 1700000000);
    add(vm("v1", "hv1"));
    pfClockSet(1700000010, 0);
    ASSERT_EQ(wmc_update_inventory(0), 0);
    EXPECT_EQ(wmc_getmachinebyid("v1"), nullptr);
    ASSERT_EQ(wmc_update_inventory(1), 0);
    EXPECT_NE(wmc_getmachinebyid("v1"), nullptr);
}

TEST_F(UpdateTest, VanishedHypervisorStaysStaleAndItsVmsGo) {
    add(hv("hv1"));
    add(hv("hv2"));
    add(vm("v1", "hv1"));
    ASSERT_EQ(wmc_update_inventory(1), 0);
    ASSERT_NE(wmc_getmachinebyid("v1"), nullptr);
    EXPECT_EQ(wmcInv.stats.vms, 1);
    // The closed VM's closing outlives it in a placeholder.
    ASSERT_EQ(wmc_close_machine_by_hname("v1-host"), 0);

    lib_->reset();
    add(hv("hv2"));
    add(vm("v1", "hv1"));
    ASSERT_EQ(wmc_update_inventory(1), 0) << wmctest::allLogs();
    wmcMcb* h = _wmc_getmcbbyid("hv1");
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->flag & WMC_CB_STALE, 0u);
    EXPECT_EQ(h->vmsOn->count + h->vmsAll->count, 0);
    EXPECT_EQ(wmcInv.stats.hypervisors, 2);  // the stale one is still counted
    EXPECT_TRUE(hasLog("vm <v1> hypervisor <hv1> is not part of NQX Vennamo resource pool"));
    EXPECT_EQ(wmc_getmachinebyid("v1"), nullptr);
    wmcMachine* ph = wmc_getmachinebyid("#v1-host");
    ASSERT_NE(ph, nullptr) << wmctest::allLogs();
    EXPECT_EQ(ph->mflags & WMC_MF_CLOSED_BY_ADMIN, WMC_MF_CLOSED_BY_ADMIN);
}

// A VM the library no longer reports goes, unless a request provisions it
// or a job uses it.
TEST_F(UpdateTest, UnreportedVmsGoUnlessProvisionedOrInUse) {
    add(hv("hv1"));
    add(vm("gone", "hv1"));
    add(vm("prov", "hv1"));
    add(vm("used", "hv1"));
    ASSERT_EQ(wmc_update_inventory(1), 0) << wmctest::allLogs();
    wmc_getmachinebyid("prov")->pstate |= WMC_PS_IN_PROVISION;
    ASSERT_EQ(wmc_addWorkinfoTo(&wmc_getmachinebyid("used")->workinfo, "42"), 0);
    lib_->reset();
    add(hv("hv1"));
    ASSERT_EQ(wmc_update_inventory(1), 0) << wmctest::allLogs();
    EXPECT_EQ(wmc_getmachinebyid("gone"), nullptr);
    EXPECT_NE(wmc_getmachinebyid("prov"), nullptr);
    EXPECT_NE(wmc_getmachinebyid("used"), nullptr);
}

TEST_F(UpdateTest, HostReportedAsHypervisorAndPhysicalMachineIsOneRecord) {
    add(hv("dual"));
    PrvRec pm = PrvRec::pm("pm-id", "dual", 3, 1);
    pm.set(&pm.mut()->resgroup, "pmrg");
    add(pm);
    ASSERT_EQ(wmc_update_inventory(1), 0) << wmctest::allLogs();
    wmcMcb* b = _wmc_getmcbbyid("dual");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->machine->pmid, "pm-id");
    EXPECT_NE(b->machine->type & WMC_MT_HV, 0u);
    EXPECT_EQ(b->flag & WMC_CB_HVPM_TEMPLATE, 0u);
    sList* all = wmc_get_pm_machines();
    EXPECT_EQ(all->count, 1);
    wmc_list_free(all);
}

TEST_F(UpdateTest, MaximumLifetimeFlag) {
    _gparams.host_maxLifeTime = 60;
    add(hv("hv1"));
    PrvRec oldVm = vm("old", "hv1");
    oldVm.mut()->createTime = 1700000000 - 61 * 60;
    PrvRec newVm = vm("new", "hv1");
    newVm.mut()->createTime = 1700000000 - 59 * 60;
    add(oldVm);
    add(newVm);
    ASSERT_EQ(wmc_update_inventory(1), 0);
    EXPECT_EQ(wmc_getmachinebyid("old")->mflags & WMC_MF_MAX_LIFETIME, WMC_MF_MAX_LIFETIME);
    EXPECT_EQ(wmc_getmachinebyid("new")->mflags & WMC_MF_MAX_LIFETIME, 0u);
    _gparams.host_maxLifeTime = -1;
    ASSERT_EQ(wmc_update_inventory(1), 0);
    EXPECT_EQ(wmc_getmachinebyid("old")->mflags & WMC_MF_MAX_LIFETIME, 0u);
}

TEST_F(UpdateTest, SuspendedUnusedVmIsPoweredOffUnlessItsHypervisorIsClosed) {
    add(hv("hv1"));
    add(hv("hv2"));
    add(vm("s1", "hv1", 4));
    add(vm("s2", "hv2", 4));
    ASSERT_EQ(wmc_close_machine_by_hname("hv2"), 0);
    lib_->clearCalls();
    ASSERT_EQ(wmc_update_inventory(1), 0);
    EXPECT_NE(lib_->calls().find("prv_ForceShutdownVM s1"), std::string::npos) << lib_->calls();
    EXPECT_EQ(lib_->calls().find("prv_ForceShutdownVM s2"), std::string::npos);
    EXPECT_EQ(wmc_getmachinebyid("s1")->state, WMC_MS_SHUTTING_DOWN);
}

TEST_F(UpdateTest, FailedLiveUpdateKeepsTheSnapshotAndCanReplayIt) {
    add(hv("hv1"));
    add(vm("v1", "hv1"));
    ASSERT_EQ(wmc_update_inventory(1), 0);
    for (const char* e : {"prv_GetHypervisors", "prv_GetVMs", "prv_GetPMs", "prv_GetTemplates"})
        lib_->force(e, -1);
    EXPECT_EQ(wmc_update_inventory(1), -1);
    EXPECT_EQ(wmcInv.inventoryTime, 0);
    EXPECT_EQ(wmc_get_state() & WMC_STATE_INVENTORY, 0);
    std::string snap = testutil::readFile(work_ + "/vr.inventory");
    EXPECT_NE(snap.find("\"MACHINE\" \"1.0\" 1700000000 \"hv1\""), std::string::npos) << snap;
    EXPECT_NE(snap.find("\"v1\""), std::string::npos) << snap;

    // The forced update falls back on the snapshot: the inventory is back,
    // but stays unready until the library answers.
    wmcFrameReset_();
    lib_->reset();
    for (const char* e : {"prv_GetHypervisors", "prv_GetVMs", "prv_GetPMs", "prv_GetTemplates"})
        lib_->force(e, -1);
    wmc_hostParams p = params(0);
    ASSERT_EQ(wmc_init(&p), 0) << wmctest::allLogs();
    EXPECT_EQ(wmc_force_update_inventory(), 0);
    EXPECT_NE(wmc_getmachinebyid("hv1"), nullptr);
    EXPECT_NE(wmc_getmachinebyid("v1"), nullptr);
    EXPECT_EQ(wmcInv.inventoryTime, 0);
    EXPECT_TRUE(testutil::exists(work_ + "/vr.inventory"));
}

TEST_F(UpdateTest, RefusedLogonTakesTheFailurePathAndKeepsTheSnapshot) {
    add(hv("hv1"));
    ASSERT_EQ(wmc_update_inventory(1), 0);
    _gparams.wmc_status &= ~WMC_STATUS_LOGGED_ON;
    lib_->force("prv_Logon", -1);
    EXPECT_EQ(wmc_update_inventory(1), -1);
    EXPECT_EQ(wmc_get_state() & WMC_STATE_INVENTORY, 0);
    EXPECT_TRUE(testutil::exists(work_ + "/vr.inventory"));
    EXPECT_NE(wmc_getmachinebyid("hv1"), nullptr);  // the last picture is kept
}

}  // namespace
