// Machine state keeping and housekeeping over an inventory built from
// library records (synchronous mode).  Housekeeping requests are read from
// the provisioning manager's table of requests.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wmc/event.h"
#include "wmc/provmgr.h"
#include "wmc/resmgr.h"
#include "wmc/testsupport/wmcinv.h"

using wmctest::hasLog;
using wmctest::PrvRec;

namespace {

class StateTest : public wmctest::InventoryFixture {
  protected:
    void SetUp() override {
        InventoryFixture::SetUp();
        _gparams.host_ineligible_threshold_num_failed_requests = 5;
        _gparams.uninstall_period = 1440;
        _gparams.reprovision_grace_period = 0;
        wmcMstateReset_();
        pfClockSet(1700000000, 0);
        since_ = wmc_get_last_reqId();
    }
    void TearDown() override {
        wmcEventReset_();
        InventoryFixture::TearDown();
    }
    wmcMcb* hv(const std::string& id, int mstate = 1) {
        wmcMcb* m = addMachine(PrvRec::hypervisor(id, id));
        EXPECT_NE(m, nullptr);
        if (m != nullptr)
            m->machine->state = mstate == 1 ? WMC_MS_ON : WMC_MS_OFF;
        return m;
    }
    wmcMcb* vm(const std::string& id, int mstate, const std::string& hvName = "hv1") {
        wmcMcb* m = addMachine(PrvRec::vm(id, id + "-host", hvName, mstate));
        EXPECT_NE(m, nullptr) << id;
        return m;
    }
    // A VM with a name the module made itself.
    wmcMcb* dynamicVm(const std::string& id, int mstate, const std::string& hvName = "hv1") {
        PrvRec r = PrvRec::vm(id, id + "-host", hvName, mstate);
        r.set(&r.mut()->mname, "_vm_nqx_dyn__1700000000-" + id);
        wmcMcb* m = addMachine(r);
        EXPECT_NE(m, nullptr) << id;
        if (m != nullptr && !empty(hvName)) {
            wmcMcb* h = _wmc_getmcbbyid(hvName.c_str());
            if (h != nullptr)
                wmc_link_vm_to_hv(m, h);
        }
        return m;
    }
    static bool empty(const std::string& s) { return s.empty(); }
    // The requests in the manager's table numbered after since_, each as
    // "wmc_provision who|hint|workinfo|text".
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (int64_t id = since_ + 1; id <= wmc_get_last_reqId(); id++) {
            const provRequest* r = wmc_get_provRequest_by_id(std::to_string(id).c_str());
            if (r == nullptr)
                continue;
            char* text = wmc_prov_request_to_str(r->subreqs);
            auto e = [](const char* s) { return std::string(s != nullptr ? s : ""); };
            out.push_back("wmc_provision " + e(r->who) + "|" + e(r->hint) + "|" + e(r->workinfo) +
                          "|" + e(text));
            free(text);
        }
        return out;
    }
    int64_t since_ = 0;
};

TEST_F(StateTest, BacklogKeepsOnlyWhatMatters) {
    // The batch system's own workinfo is never buried.
    EXPECT_EQ(wmc_resmgr_bury_machine_pstate("m1", "NQX", 0, WMC_PS_IN_PROVISION, 0), 0);
    EXPECT_EQ(wmc_is_machine_in_backlog("m1"), 0);
    // Nothing to keep: no entry.
    EXPECT_EQ(wmc_resmgr_bury_machine_pstate("m1", nullptr, 0, 0, 0), 0);
    EXPECT_EQ(wmc_is_machine_in_backlog("m1"), 0);
    EXPECT_TRUE(hasLog("wmc_bury_backlog: no backlog is necessary for <m1>"));
    // A finish time within the grace period stays until the period passed.
    _gparams.reprovision_grace_period = 100;
    EXPECT_EQ(wmc_resmgr_bury_machine_pstate("m2", nullptr, 0, 0, 1700000000), 0);
    EXPECT_EQ(wmc_is_machine_in_backlog("m2"), 1);
    pfClockSet(1700000100, 0);
    EXPECT_EQ(wmc_resmgr_bury_machine_mflags("m2", 1, WMC_MF_CLOSED_BY_ADMIN), 0);
    EXPECT_EQ(wmc_is_machine_in_backlog("m2"), 0);
    // Clearing pstate bits of a machine known only in the backlog.
    EXPECT_EQ(
        wmc_resmgr_bury_machine_pstate("m3", "42", 0, WMC_PS_IN_PROVISION | WMC_PS_SWITCHING, 0),
        0);
    EXPECT_EQ(wmc_unset_machine_pstate("m3", WMC_PS_SWITCHING, nullptr, 0), 0);
    EXPECT_EQ(wmcInv.backlog != nullptr, true);
    auto* b = static_cast<wmcBacklog*>(h_getEnt_(wmcInv.backlog, "m3")->value);
    EXPECT_EQ(b->pstate, static_cast<uint32_t>(WMC_PS_IN_PROVISION));
    // The entry goes to the machine when it appears.
    wmcMcb* m = vm("m3", 1);
    EXPECT_EQ(m->machine->pstate & WMC_PS_IN_PROVISION, WMC_PS_IN_PROVISION);
    EXPECT_STREQ(wmc_get_first_workinfo(m->machine), "42");
    EXPECT_EQ(wmc_is_machine_in_backlog("m3"), 0);
}

TEST_F(StateTest, BacklogExpiresAfterTheRequestTimeOut) {
    _gparams.timeout_provisioning_request = 600;
    ASSERT_EQ(wmc_resmgr_bury_machine_mflags("gone", 0, WMC_MF_CLOSED_BY_ADMIN), 0);
    EXPECT_EQ(wmc_cleanup_backlog(), 1);  // the inventory is not ready yet
    wmcInv.inventoryTime = 1700000000;
    pfClockSet(1700000601, 0);
    EXPECT_EQ(wmc_cleanup_backlog(), 0);
    EXPECT_TRUE(hasLog("timed out (600 seconds) while waiting for the machine (gone) to appear"));
}

TEST_F(StateTest, FailuresMakeAHostIneligibleAtTheThreshold) {
    std::string work = dir_.path() + "/vr";
    mkdir(work.c_str(), 0755);
    ASSERT_EQ(wmc_event_init("1.0", work.c_str(), nullptr), 0);
    ASSERT_EQ(wmc_event_open_append(0), 0);
    wmcMcb* h = hv("hv1");
    for (int i = 1; i <= 4; i++)
        ASSERT_EQ(wmc_handle_failure_on_host_by_hname("hv1", 1700000000), 0);
    EXPECT_EQ(h->nFailed, 4);
    EXPECT_EQ(wmc_resmgr_is_machine_ineligible(h->machine), 0);
    ASSERT_EQ(wmc_handle_failure_on_host_by_hname("hv1", 1700000000), 0);
    EXPECT_EQ(wmc_resmgr_is_machine_ineligible(h->machine), 1);
    EXPECT_EQ(h->ineligibleSince, 1700000000);
    // A VM on it is ineligible through its hypervisor, but never itself.
    wmcMcb* v = vm("v1", 1);
    EXPECT_EQ(wmc_resmgr_is_machine_ineligible(v->machine), 1);
    EXPECT_EQ(wmc_handle_failure_on_host_by_hname("v1", 0), -1);
    EXPECT_TRUE(hasLog("wmc_handle_failure_on_host: vm cannot be excluded"));
    EXPECT_EQ(wmc_resmgr_is_machine_ineligible_by_name("nope"), 1);
    // Eligible again by hand; both changes are in the event log.
    EXPECT_EQ(wmc_make_host_eligible_by_hname("hv1"), 0);
    EXPECT_EQ(h->nFailed, 0);
    EXPECT_EQ(wmc_resmgr_is_machine_ineligible(h->machine), 0);
    std::string log = testutil::readFile(work + "/vr.events");
    EXPECT_NE(log.find("\"HOSTCTRL\" \"1.0\" 1700000000 \"hv1\" 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\"HOSTCTRL\" \"1.0\" 1700000000 \"hv1\" 2\n"), std::string::npos) << log;
    // Replaying sets the flag without writing.
    EXPECT_EQ(wmc_set_machine_ineligible_by_hname(h, 5, 1), 0);
    EXPECT_EQ(testutil::readFile(work + "/vr.events"), log);
}

TEST_F(StateTest, ClosingAnUnknownHostGoesToItsPlaceholder) {
    EXPECT_EQ(wmc_close_machine_by_hname("later"), 0);
    wmcMachine* ph = wmc_getmachinebyid("#later");
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(ph->mflags & WMC_MF_CLOSED_BY_ADMIN, WMC_MF_CLOSED_BY_ADMIN);
    EXPECT_EQ(wmc_open_machine_by_hname("later"), 0);
    EXPECT_EQ(ph->mflags & WMC_MF_CLOSED_BY_ADMIN, 0u);
}

TEST_F(StateTest, PstateAndTransitions) {
    wmcMcb* v = vm("v1", 2);
    provAction a{};
    a.opcode = PROV_REQ_POWERON;
    a.mtype = WMC_MT_VM;
    ASSERT_EQ(wmc_set_machine_pstate("v1", "9", &a, WMC_PS_IN_PROVISION, 0), 0);
    EXPECT_STREQ(wmc_get_first_workinfo(v->machine), "9");
    ASSERT_EQ(wmc_set_machine_in_transition_by_machid("v1", &a, 0), 0);
    EXPECT_EQ(v->machine->state, WMC_MS_STARTING);
    EXPECT_EQ(v->machine->pstate & WMC_PS_STATE_SET, WMC_PS_STATE_SET);
    ASSERT_EQ(wmc_unset_machine_pstate("v1", WMC_PS_STATE_SET, nullptr, 0), 0);
    EXPECT_EQ(v->machine->state, WMC_MS_OFF);  // the library's state again
    ASSERT_EQ(wmc_unset_machine_pstate("v1", 0, "9", 0x1 | 0x2), 0);
    EXPECT_EQ(v->machine->pstate, static_cast<uint32_t>(WMC_PS_KEEP_ONCE));
    EXPECT_EQ(wmc_get_first_workinfo(v->machine), nullptr);
    EXPECT_EQ(wmc_set_machine_in_transition_by_machid("nope", &a, 1), 0);
    EXPECT_EQ(wmc_set_machine_in_transition_by_machid("nope", &a, 0), -1);
}

TEST_F(StateTest, SuspendedVmLeftUnusedIsPoweredOffInSynchronousMode) {
    wmctest::Double lib(WMC_TESTPRV_DIR);
    ASSERT_EQ(zu_init_prv(WMC_TESTPRV_DIR, 0, wmc_log), 0);
    ASSERT_EQ(zu_logon("Admin::/opt"), 0);
    wmcMcb* v = vm("v1", 4);
    ASSERT_EQ(wmc_add_workinfo("v1", WMC_MT_VM, "12", 0), 0);
    ASSERT_EQ(wmc_remove_workinfo("v1", WMC_MT_VM, "12", 0, 0), 0);
    EXPECT_EQ(v->machine->state, WMC_MS_SHUTTING_DOWN);
    EXPECT_NE(lib.calls().find("prv_ForceShutdownVM v1"), std::string::npos) << lib.calls();
    zu_unload_prv();
}

TEST_F(StateTest, GarbageCollectionUninstallsOldOffDynamicVms) {
    hv("hv1");
    hv("hv2", 3);
    wmcMcb* old = dynamicVm("old", 2);
    old->machine->lastPowerOff = 1700000000 - 1440 * 60;
    wmcMcb* young = dynamicVm("young", 2);
    young->machine->lastPowerOff = 1700000000 - 1440 * 60 + 1;
    wmcMcb* plain = vm("plain", 2);
    plain->machine->lastPowerOff = 1;
    wmcMcb* held = dynamicVm("held", 2, "hv2");  // its hypervisor is off
    held->machine->lastPowerOff = 1;
    ASSERT_EQ(wmc_garbage_collection(), 0);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].find("wmc_provision NQX||NQX|"), 0u) << requests()[0];
    EXPECT_NE(requests()[0].find("opcode=10"), std::string::npos) << requests()[0];
    EXPECT_NE(requests()[0].find("machid=old"), std::string::npos) << requests()[0];
}

TEST_F(StateTest, MaxLifetimePowersOffThenUninstalls) {
    hv("hv1");
    wmcMcb* v = dynamicVm("v1", 1);
    v->machine->mflags |= WMC_MF_MAX_LIFETIME;
    wmcMcb* used = dynamicVm("v2", 1);
    used->machine->mflags |= WMC_MF_MAX_LIFETIME;
    wmc_addWorkinfoTo(&used->machine->workinfo, "5");
    ASSERT_EQ(wmc_machine_maxlifetime_check(), 0);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_NE(requests()[0].find("opcode=6"), std::string::npos) << requests()[0];
    EXPECT_NE(requests()[0].find("machid=v1"), std::string::npos);
    since_ = wmc_get_last_reqId();
    // The power-off request holds v1 until it ends; here it is deleted.
    ASSERT_EQ(wmc_delete_prov_request("1", 1), 0) << wmctest::allLogs();
    v->machine->state = WMC_MS_OFF;
    ASSERT_EQ(wmc_machine_maxlifetime_check(), 0);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_NE(requests()[0].find("opcode=10"), std::string::npos) << requests()[0];
}

TEST_F(StateTest, PurgeOnlyActsOnVmsThatAreOnOrOff) {
    hv("hv1");
    wmcMcb* s = dynamicVm("s", 4);
    ASSERT_EQ(wmc_mark_vm_to_be_purged(s->machine), 0);
    EXPECT_EQ(wmc_purge_vm(s->machine), -1);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(s->machine->mflags & WMC_MF_PURGE, 0u);

    wmcMcb* on = dynamicVm("on", 1);
    ASSERT_EQ(wmc_mark_vm_to_be_purged(on->machine), 0);
    EXPECT_EQ(wmc_is_machine_in_backlog("on"), 0);
    wmc_purge_marked_vms();
    ASSERT_EQ(requests().size(), 1u);
    std::string r = requests()[0];
    EXPECT_EQ(r.find("wmc_provision NQX|Guest OS corrupted|NQX|"), 0u) << r;
    size_t off = r.find("opcode=6");
    size_t un = r.find("opcode=10");
    ASSERT_NE(off, std::string::npos) << r;
    ASSERT_NE(un, std::string::npos) << r;
    EXPECT_LT(off, un);  // powered off first, then uninstalled
    EXPECT_EQ(wmcInv.purgeList->count, 0);
    // A plain name is never purged.
    wmcMcb* plain = vm("plain", 1);
    EXPECT_EQ(wmc_mark_vm_to_be_purged(plain->machine), -1);
}

}  // namespace
