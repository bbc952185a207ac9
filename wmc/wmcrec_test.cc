// Machine and template records: both state-mapping tables, successors of a
// control block (transitional states, lost states, the host-state
// callback) and the records rebuilt for the snapshot.
#include <string>
#include <vector>

#include "wmc/testsupport/wmcinv.h"

using wmctest::hasLog;
using wmctest::PrvRec;

namespace {

class RecordTest : public wmctest::InventoryFixture {};

TEST_F(RecordTest, LibraryStatesToMachineStates) {
    struct Case {
        int mtype;
        int pmKind;
        int mstate;
        int state;
    } cases[] = {
        {3, 0, 1, 1},  {3, 0, 2, 2},  {3, 0, 6, 9},   {3, 0, 7, 6},   {3, 0, 9, 7},
        {3, 0, 15, 8}, {3, 0, 18, 5}, {3, 0, 19, 20}, {3, 0, 20, 21}, {3, 0, 21, 21},
        {3, 0, 22, 0}, {3, 0, 0, 0},  {1, 0, 1, 1},   {1, 0, 2, 5},   {1, 0, 3, 2},
        {1, 0, 4, 19}, {1, 0, 5, 0},  {2, 1, 1, 1},   {2, 1, 3, 5},   {2, 3, 6, 2},
        {2, 3, 7, 18}, {2, 3, 8, 0},  {2, 2, 1, 18},  {2, 2, 99, 18}, {2, 0, 1, 0},
        {4, 0, 1, 0},
    };
    for (const auto& c : cases) {
        PrvRec r = c.mtype == 3   ? PrvRec::vm("v", "h", "hv", c.mstate)
                   : c.mtype == 2 ? PrvRec::pm("p", "h", c.pmKind, c.mstate)
                                  : PrvRec::hypervisor("x", "h");
        r.mut()->mtype = c.mtype;
        r.mut()->mstate = c.mstate;
        EXPECT_EQ(get_wmc_mstate(r.get()), c.state)
            << c.mtype << " " << c.pmKind << " " << c.mstate;
    }
    EXPECT_TRUE(hasLog("get_wmc_mstate: machid <v> mstate <22>"));
    EXPECT_STREQ(wmc_mstate_name(21), "restarting");
    EXPECT_STREQ(wmc_mstate_name(0), "unknown");
    EXPECT_STREQ(wmc_mstate_name(23), "unknown");
    EXPECT_STREQ(wmc_pstate_name(0x9), "in_provision");
    EXPECT_STREQ(wmc_pstate_name(0x8), "");
}

TEST_F(RecordTest, MachineStatesToLibraryStatesForTheSnapshot) {
    struct Case {
        uint32_t type;
        int state;
        int prv;
    } cases[] = {
        {4, 1, 1}, {4, 2, 2},  {4, 6, 7},  {4, 9, 6},  {4, 10, 8}, {4, 17, 17},
        {4, 8, 0}, {4, 18, 0}, {1, 2, 3},  {1, 5, 2},  {9, 19, 4}, {1, 6, 0},
        {2, 5, 3}, {2, 6, 4},  {2, 18, 7}, {2, 19, 0}, {6, 1, 1},
    };
    for (const auto& c : cases) {
        wmcMachine m{};
        m.type = c.type;
        m.state = c.state;
        EXPECT_EQ(wmc_mstate_to_prv(&m), c.prv) << c.type << " " << c.state;
    }
    // A migrating VM comes back from its snapshot record as "unknown".
    wmcMcb* vm = addMachine(PrvRec::vm("vm-m", "vmm", "hv1", 15));
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->machine->state, 8);
    vm->hvId = strdup("hv1");
    prvMachine* rec = nullptr;
    ASSERT_EQ(wmc_fillMachineByMcb(vm, &rec), 0);
    EXPECT_EQ(rec->mtype, 3);
    EXPECT_EQ(rec->mstate, 0);
    EXPECT_STREQ(static_cast<char*>(rec->kindData), "hv1");
    EXPECT_EQ(get_wmc_mstate(rec), 0);
    wmcMachine* back = _wmc_create_machine_byprv(rec);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(wmc_mstate_name(back->state), "unknown");
    wmc_free_machine(back);
    // Records the module builds are freed the way the library frees its own.
    free(rec->machid);
    free(rec->mname);
    free(rec->hostname);
    free(rec->kindData);
    free(rec);
}

TEST_F(RecordTest, MachineFieldsFromTheLibrary) {
    PrvRec hv = PrvRec::hypervisor("hv-id", "");
    EXPECT_EQ(wmc_new_mcb(hv.get(), 0), nullptr);  // a hypervisor without a host name is dropped
    PrvRec vm = PrvRec::vm("vm-1", "", "hv1", 2);
    vm.mut()->maxmem = 4096;
    vm.mut()->ncpus = 0;
    vm.mut()->mem = 2147483647;
    vm.mut()->lastPowerOn = -5;
    vm.mut()->createTime = 77;
    vm.set(&vm.mut()->resgroup, "rgA");
    vm.set(&vm.mut()->text2, "t2");
    wmcMcb* mcb = wmc_new_mcb(vm.get(), 0);
    ASSERT_NE(mcb, nullptr);
    wmcMachine* m = mcb->machine;
    EXPECT_EQ(m->hname, nullptr);
    EXPECT_EQ(m->maxmem, 4096);
    EXPECT_EQ(m->ncpus, 0);
    EXPECT_EQ(m->mem, 0);
    EXPECT_EQ(m->lastPowerOn, 0);
    EXPECT_EQ(m->createTime, 77);
    EXPECT_EQ(m->rglist->count, 1);
    EXPECT_STREQ(m->text2, "t2");
    EXPECT_EQ(m->mflags & WMC_MF_NEED_RESTART, WMC_MF_NEED_RESTART);  // seen off
    wmc_free_mcb(mcb);

    PrvRec pm = PrvRec::pm("pm-id", "pmh", 2, 1);
    wmcMcb* pmb = wmc_new_mcb(pm.get(), 1);
    ASSERT_NE(pmb, nullptr);
    EXPECT_EQ(pmb->machine->state, 18);
    EXPECT_STREQ(pmb->machine->pmid, "pm-id");
    EXPECT_STREQ(pmb->machine->machid, "pmh");
    wmc_free_mcb(pmb);
}

TEST_F(RecordTest, TransitionalStateIsKeptWhileTheActionOwnsIt) {
    wmcMcb* vm = addMachine(PrvRec::vm("vm-t", "vmt", "hv1", 1));
    ASSERT_NE(vm, nullptr);
    vm->machine->state = 17;  // moving, set by the running action
    vm->machine->pstate = WMC_PS_IN_PROVISION | WMC_PS_STATE_SET;
    wmcMcb* next = _wmc_update_mcb(vm, PrvRec::vm("vm-t", "vmt", "hv1", 2).get());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->machine->state, 17);
    EXPECT_EQ(next->machine->prvState, 2);
    next->machine->pstate = WMC_PS_IN_PROVISION;  // the action is done with the state
    wmcMcb* after = _wmc_update_mcb(next, PrvRec::vm("vm-t", "vmt", "hv1", 2).get());
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->machine->state, 2);
    wmc_free_mcb(next);
    wmc_free_mcb(after);

    // Keep-once: the state survives one update and the bit goes.
    vm->machine->pstate = WMC_PS_KEEP_ONCE;
    wmcMcb* once = _wmc_update_mcb(vm, PrvRec::vm("vm-t", "vmt", "hv1", 2).get());
    EXPECT_EQ(once->machine->state, 17);
    EXPECT_EQ(once->machine->pstate, 0u);
    wmc_free_mcb(once);
}

TEST_F(RecordTest, LostStateKeepsTheFinishTimeUntilTheLibraryReportsAgain) {
    wmcMcb* vm = addMachine(PrvRec::vm("vm-l", "vml", "hv1", 1));
    ASSERT_NE(vm, nullptr);
    vm->machine->lastFinished = 500;
    wmcMcb* lost = _wmc_update_mcb(vm, PrvRec::vm("vm-l", "vml", "hv1", 0).get());
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->flag & WMC_CB_STATE_LOST, static_cast<uint32_t>(WMC_CB_STATE_LOST));
    EXPECT_EQ(lost->machine->lastFinished, 500);
    wmcMcb* still = _wmc_update_mcb(lost, PrvRec::vm("vm-l", "vml", "hv1", 0).get());
    EXPECT_EQ(still->flag & WMC_CB_STATE_LOST, static_cast<uint32_t>(WMC_CB_STATE_LOST));
    EXPECT_EQ(still->machine->lastFinished, 500);
    wmcMcb* back = _wmc_update_mcb(still, PrvRec::vm("vm-l", "vml", "hv1", 2).get());
    EXPECT_EQ(back->flag & WMC_CB_STATE_LOST, 0u);
    EXPECT_EQ(back->machine->lastFinished, 0);
    for (wmcMcb* b : {lost, still, back})
        wmc_free_mcb(b);
}

std::vector<std::string> stateCalls;
int recordState(const char* host, int, int state, int prev) {
    stateCalls.push_back(std::string(host != nullptr ? host : "") + " " + std::to_string(prev) +
                         "->" + std::to_string(state));
    return 0;
}

TEST_F(RecordTest, HostStateCallbackOnlyForUsedMachinesAndRealChanges) {
    stateCalls.clear();
    _gparams.mod_host_state = recordState;
    wmcMcb* vm = addMachine(PrvRec::vm("vm-c", "vmc", "hv1", 1));
    ASSERT_NE(vm, nullptr);
    vm->machine->prevState = 1;
    // No workinfo: no call.
    wmcMcb* a = _wmc_update_mcb(vm, PrvRec::vm("vm-c", "vmc", "hv1", 2).get());
    EXPECT_TRUE(stateCalls.empty());
    wmc_free_mcb(a);
    wmc_addWorkinfoTo(&vm->machine->workinfo, "42");
    // On to suspending: no call.
    wmcMcb* b = _wmc_update_mcb(vm, PrvRec::vm("vm-c", "vmc", "hv1", 3).get());
    EXPECT_TRUE(stateCalls.empty());
    EXPECT_EQ(b->machine->prevState, 3);
    // The workinfo moved to the successor; give it back to the old block.
    vm->machine->workinfo = b->machine->workinfo;
    b->machine->workinfo = nullptr;
    wmc_free_mcb(b);
    wmcMcb* c = _wmc_update_mcb(vm, PrvRec::vm("vm-c", "vmc", "hv1", 2).get());
    ASSERT_EQ(stateCalls.size(), 1u);
    EXPECT_EQ(stateCalls[0], "vmc 1->2");
    EXPECT_TRUE(hasLog("_wmc_update_mcb: done mod_host_state(vmc) on -> off"));
    EXPECT_STREQ(wmc_get_first_workinfo(c->machine), "42");
    wmc_free_mcb(c);
    _gparams.mod_host_state = nullptr;
}

TEST_F(RecordTest, TemplatesFromAndBackToTheLibrary) {
    PrvRec::Template hostList("tid-h", "qth", 2, 5, "", {"h1", "h2"});
    wmcTcb* tcb = wmc_new_tcb(hostList.get());
    ASSERT_NE(tcb, nullptr);
    EXPECT_EQ(tcb->tmpl->tattrib, 0x8u | 0x1u);  // host-list; attribute neither 1 nor 2
    ASSERT_NE(tcb->tmpl->hosts, nullptr);
    EXPECT_EQ(tcb->tmpl->hosts->count, 2);
    prvTemplate* rec = nullptr;
    ASSERT_EQ(wmc_fillTemplateByTcb(tcb, &rec), 0);
    EXPECT_EQ(rec->ttype, 2);
    EXPECT_EQ(rec->tword2, 5);
    ASSERT_NE(rec->u.hosts, nullptr);
    EXPECT_NE(rec->u.hosts[0], nullptr);
    EXPECT_NE(rec->u.hosts[1], nullptr);
    EXPECT_EQ(rec->u.hosts[2], nullptr);
    for (int i = 0; rec->u.hosts[i] != nullptr; i++)
        free(rec->u.hosts[i]);
    free(rec->u.hosts);
    free(rec->templateId);
    free(rec->templateName);
    free(rec);

    PrvRec::Template group("tid-g", "qtg", 1, 2, "rgB");
    wmcTcb* g = wmc_new_tcb(group.get());
    EXPECT_EQ(g->tmpl->tattrib, 0x4u | 0x2u);
    EXPECT_STREQ(g->tmpl->resgroup, "rgB");
    wmcTemplate* copy = nullptr;
    ASSERT_EQ(wmc_copy_template(g->tmpl, &copy), 0);
    EXPECT_EQ(wmc_cmp_tid(copy, g->tmpl), 0);
    EXPECT_EQ(wmc_cmp_template_name(copy, g->tmpl), -1);  // no configured names
    wmc_free_template(copy);
    wmc_free_tcb(tcb);
    wmc_free_tcb(g);
}

TEST_F(RecordTest, PrintersWriteARecordOnlyWhenItChanged) {
    setLogMask_(LOG_UPTO(LOG_DEBUG));
    wmc_reset_syslog();
    wmcMcb* vm = addMachine(PrvRec::vm("vm-p", "vmp", "hv1", 1));
    ASSERT_NE(vm, nullptr);
    wmctest::logged().clear();
    wmc_print_machine(LOG_DEBUG, vm->machine);
    wmc_print_machine(LOG_DEBUG, vm->machine);
    EXPECT_EQ(wmctest::countLog("wmc_print_machine: machid <vm-p>"), 1);
    vm->machine->mflags |= WMC_MF_CLOSED_BY_ADMIN;
    wmc_print_machine(LOG_DEBUG, vm->machine);
    EXPECT_EQ(wmctest::countLog("wmc_print_machine: machid <vm-p>"), 2);
    EXPECT_TRUE(hasLog("HCLOSED_BY_ADMIN"));
    EXPECT_TRUE(hasLog("wmc_print_machine: resource groups") == false);
}

}  // namespace
