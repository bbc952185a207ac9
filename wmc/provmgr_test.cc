// Provisioning requests end to end against the library double: the module
// is started (synchronous or asynchronous mode), the inventory is read from
// the double, and requests are submitted, run, checked, queried and
// deleted with the clock injected.  The host's callbacks take over what
// they receive and free it here.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "wmc/event.h"
#include "wmc/provmgr.h"
#include "wmc/prvlib.h"
#include "wmc/replay.h"
#include "wmc/resmgr.h"
#include "wmc/testsupport/wmcinv.h"

using wmctest::hasLog;
using wmctest::PrvRec;

namespace {

const time_t kT0 = 1700000000;

struct Delivered {
    std::string reqId;
    int prstate;
    std::string errMessage;
    std::vector<std::string> hosts;
    std::vector<std::string> entries;
};
std::vector<Delivered>& delivered() {
    static std::vector<Delivered> d;
    return d;
}
std::vector<std::vector<std::string>>& postCalls() {
    static std::vector<std::vector<std::string>> d;
    return d;
}

int provCallback(const char* reqId, provResult* r) {
    Delivered d{reqId, r->prstate, wmc_or_empty(r->errMessage), {}, {}};
    for (int i = 0; i < r->nHosts; i++)
        d.hosts.emplace_back(r->hosts[i]);
    for (sListNode* n = r->hostEntries != nullptr ? r->hostEntries->first : nullptr; n; n = n->next)
        d.entries.emplace_back(static_cast<char*>(n->datum));
    delivered().push_back(d);
    wmc_free_provresult(r);
    free(r);
    return 0;
}

int postAction(sList* list) {
    std::vector<std::string> call;
    void* d;
    while ((d = slistPop(list)) != nullptr) {
        auto* p = static_cast<postActionData*>(d);
        call.push_back(std::string(p->host) + "/" + std::to_string(p->opcode) + "/" +
                       std::to_string(p->status) + "/" + wmc_or_empty(p->workinfo));
        wmc_free_post_action_data(p);
    }
    slistDestroy(list);
    postCalls().push_back(call);
    return 0;
}

// An action as the tests write it.
struct Act {
    int opcode;
    int mtype;
    const char* machid;
    const char* host;
    int flags;
    const char* templ;
    int num;
    int vcpus;
};

Act act(int opcode, int mtype, const char* machid, const char* host = nullptr, int flags = 0,
        const char* templ = nullptr, int num = 1, int vcpus = 1) {
    return Act{opcode, mtype, machid, host, flags, templ, num, vcpus};
}

using Step = std::vector<Act>;
using Sub = std::vector<Step>;

provRequest* request(const char* workinfo, const std::vector<Sub>& subs) {
    provRequest* r = wmc_create_prov_request("tester", nullptr, workinfo, nullptr);
    for (const Sub& sub : subs) {
        provSubRequest* s = wmc_create_prov_subrequest();
        for (const Step& step : sub) {
            provStep* st = wmc_create_prov_step();
            for (const Act& a : step)
                wmc_add_action_to_step(
                    st, wmc_new_prov_action_basic(a.opcode, a.mtype, a.templ, -1, a.vcpus, a.num,
                                                  a.machid, a.host, a.flags));
            wmc_add_step_to_subrequest(s, st, 1);
        }
        wmc_add_subrequest_to_request(r, s);
    }
    return r;
}

class ProvTest : public wmctest::ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        delivered().clear();
        postCalls().clear();
        lib_ = std::make_unique<wmctest::Double>(WMC_TESTPRV_DIR);
        work_ = dir_.path() + "/work";
        mkdir(work_.c_str(), 0755);
    }
    void TearDown() override {
        wmcFrameReset_();
        lib_.reset();
        delivered().clear();
        postCalls().clear();
        ModuleTest::TearDown();
    }
    // Starts the module over the double with the host's callbacks.
    void start(bool synchronous = true, const std::string& extra = "") {
        ASSERT_EQ(startModule(synchronous, extra), 0) << wmctest::allLogs();
    }
    // The same, 0 when the module started (for a child, which asserts nothing).
    int startModule(bool synchronous, const std::string& extra = "") {
        writeConf("<ParametersConf>\n" + param("VR_CONNECT_STRING", "Admin::/opt") +
                  param("VR_WORKDIR", work_) +
                  param("VR_DISABLE_ASYNCHRONOUS_QUERY", synchronous ? "y" : "n") +
                  param("VR_VM_RESOURCE_GROUPS", "rg1") + extra +
                  "</ParametersConf>\n"
                  "<Templates><Template><Name>t1</Name><TRVNX_TemplateName>qt1"
                  "</TRVNX_TemplateName></Template></Templates>\n");
        wmc_hostParams p = params(0);
        p.prov_callback = provCallback;
        p.do_post_action = postAction;
        pfClockSet(kT0, 0);
        if (wmc_init(&p) != 0)
            return -1;
        if (!synchronous && (wmc_init_prvlib() != 0 || wmc_logon() != 0))
            return -1;
        return 0;
    }
    // The inventory from the double (asynchronously: as the worker queued it).
    void refresh() { ASSERT_EQ(refreshInventory(), 0) << wmctest::allLogs(); }
    int refreshInventory() {
        if (wmc_is_async() && wmc_enqueue_inventory() != 0)
            return -1;
        return wmc_update_inventory(1);
    }
    void hv(const std::string& id, const std::string& rg = "rg1") {
        PrvRec r = PrvRec::hypervisor(id, id);
        r.set(&r.mut()->resgroup, rg);
        r.mut()->maxmem = 8192;
        r.mut()->ncpus = 8;
        lib_->addMachine(*r.get());
    }
    void vm(const std::string& id, const std::string& hvName, int mstate = 1) {
        PrvRec r = PrvRec::vm(id, id + "-host", hvName, mstate);
        r.mut()->maxmem = 1024;
        r.mut()->ncpus = 1;
        lib_->addMachine(*r.get());
    }
    static provInfo* info(const std::string& id) {
        return wmc_get_provInfo_by_id(id.c_str(), nullptr);
    }
    // Step indexes of sub-request 1 with each step's opcodes.
    static std::string shape(const std::string& id) {
        provInfo* p = info(id);
        if (p == nullptr)
            return "none";
        std::string out;
        auto* s = static_cast<subProvInfo*>(p->subProvs->first->datum);
        auto* head = listRing(s->steps);
        for (listEntry* le = head->forw; le != head; le = le->forw) {
            auto* st = reinterpret_cast<stepInfo*>(le);
            out += std::to_string(st->index) + ":";
            for (sListNode* n = st->actions->first; n != nullptr; n = n->next)
                out += std::to_string(static_cast<actionInfo*>(n->datum)->action->opcode) + ",";
            out += " ";
        }
        return out;
    }
    std::string events() {
        std::ifstream in(work_ + "/vr.events");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int submit(provRequest* r, provResult** out = nullptr) {
        provResult* res = nullptr;
        int rc = wmc_provision(r, &res);
        if (out != nullptr) {
            *out = res;
        } else if (res != nullptr) {
            wmc_free_provresult(res);
            free(res);
        }
        return rc;
    }
    std::unique_ptr<wmctest::Double> lib_;
    std::string work_;
};

// ---- Dispatch ------------------------------------------------------------------------------

TEST_F(ProvTest, EveryOpcodeReachesItsLibraryEntryPoint) {
    start();
    struct Case {
        int opcode, mtype;
        const char* call;  // the double's log line; null: no call
    };
    const Case cases[] = {
        {PROV_REQ_NEWVM, 4, "prv_PowerOnVMOnAHost m h 512 2"},
        {PROV_REQ_POWEROFF, 4, "prv_ShutdownVM m"},
        {PROV_REQ_SWITCHPM, 2, "prv_SwitchPM m tid sn sa"},
        {PROV_REQ_SWITCHHV, 2, "prv_SwitchPM m tid sn sa"},
        {PROV_REQ_SAVEVM, 4, "prv_SaveVM m"},
        {PROV_REQ_RESTOREVM, 4, "prv_RestoreVMOnAHost m h"},
        {PROV_REQ_POWEROFF_FORCEFULLY, 4, "prv_ForceShutdownVM m"},
        {PROV_REQ_POWERON, 2, "prv_PowerOnPM m"},
        {PROV_REQ_POWERON, 4, "prv_PowerOnVMOnAHost m h 512 2"},
        {PROV_REQ_INSTALL_VM, 4, "prv_InstallVM tid m h 1 sn sa"},
        {PROV_REQ_UNINSTALL_VM, 4, "prv_UnInstallVM m"},
        {PROV_REQ_MOVEVM, 4, "prv_MoveVM m h"},
        {PROV_REQ_LIVEMIGRATEVM, 4, "prv_MigrateVM m h 1 30 5"},
        {PROV_REQ_CHECKPOINTVM, 4, "prv_TakeSnapShot4VM m f h"},
        {PROV_REQ_RESTARTVM, 4, "prv_RevertSnapShot4VM m f h"},
        {PROV_REQ_DELETE_CHECKPOINT, 4, "prv_DeleteSnapShot4VM m f"},
        {PROV_REQ_IDLEVM, 4, nullptr},
        {PROV_REQ_USEPM, 2, nullptr},
    };
    for (const auto& c : cases) {
        lib_->clearCalls();
        zuProvReq z{};
        z.opcode = c.opcode;
        z.mtype = c.mtype;
        z.machid = const_cast<char*>("m");
        z.host = const_cast<char*>("h");
        z.templateId = const_cast<char*>("tid");
        z.scriptName = const_cast<char*>("sn");
        z.scriptArgs = const_cast<char*>("sa");
        z.memory = 512;
        z.vcpus = 2;
        z.installFlags = 0x3;
        z.maxExecTime = 30;
        z.maxDownTime = 5;
        z.chkpntfilename = const_cast<char*>("f");
        prvAction* out = nullptr;
        int rc = wmc_do_zu_prov_req(&z, &out);
        if (c.call == nullptr) {
            EXPECT_EQ(rc, -1) << c.opcode;
            EXPECT_EQ(lib_->calls(), "") << c.opcode;
            continue;
        }
        EXPECT_EQ(rc, 0) << c.opcode;
        ASSERT_NE(out, nullptr) << c.opcode;
        EXPECT_EQ(lib_->calls(), std::string(c.call) + "\n") << c.opcode;
        wmc_free_action(out);
    }
    EXPECT_TRUE(hasLog("wmc_do_zu_prov_req: provision action unsupported"));
    // A refusing library fails the call with its own text.
    lib_->force("prv_SaveVM", -1);
    zuProvReq z{};
    z.opcode = PROV_REQ_SAVEVM;
    z.machid = const_cast<char*>("m");
    prvAction* out = nullptr;
    EXPECT_EQ(wmc_do_zu_prov_req(&z, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(hasLog("wmc_do_zu_prov_req: failed zu_save_vm()"));
    EXPECT_EQ(lib_->outstanding(), 0);
}

TEST_F(ProvTest, QueuedIdsAreUniqueAndTheWorkerLeavesResults) {
    start(false);
    zuProvReq z{};
    z.opcode = PROV_REQ_POWERON;
    z.mtype = WMC_MT_PM;
    z.machid = const_cast<char*>("pm1");
    prvAction* out = nullptr;
    EXPECT_EQ(wmc_enqueue_zu_prov_req("", &z, &out), -1);
    EXPECT_EQ(wmc_enqueue_zu_prov_req("1.1.1.1", &z, &out), 0);
    EXPECT_EQ(out, nullptr);  // queued, not called
    EXPECT_EQ(wmc_enqueue_zu_prov_req("1.1.1.1", &z, &out), -1);
    z.opcode = PROV_REQ_SAVEVM;
    EXPECT_EQ(wmc_enqueue_zu_prov_req("1.1.1.2", &z, &out), 0);
    EXPECT_EQ(wmcPm.queue->count, 2);
    EXPECT_EQ(lib_->calls().find("prv_"), lib_->calls().find("prv_Logon"));
    lib_->clearCalls();
    lib_->force("prv_SaveVM", -1);
    ASSERT_EQ(wmc_trigger_prov_requests(), 0);
    // In arrival order; a queued physical power-on is a physical one.
    EXPECT_EQ(lib_->calls(), "prv_PowerOnPM pm1\nprv_SaveVM pm1\n");
    EXPECT_EQ(wmcPm.queue->count, 0);
    auto result = [](const char* id) {
        hEnt* e = h_getEnt_(wmcPm.triggerResults, id);
        return e != nullptr ? static_cast<zuProvReqResult*>(e->value) : nullptr;
    };
    ASSERT_NE(result("1.1.1.1"), nullptr);
    EXPECT_EQ(result("1.1.1.1")->flags, 0x1);
    ASSERT_NE(result("1.1.1.2"), nullptr);
    EXPECT_EQ(result("1.1.1.2")->flags, 0x11);
    EXPECT_EQ(result("1.1.1.2")->action, nullptr);
    // The same id may be queued again once the worker took it.
    EXPECT_EQ(wmc_enqueue_zu_prov_req("1.1.1.1", &z, &out), 0);

    // The poll asks the library at most once per update interval.
    lib_->clearCalls();
    EXPECT_EQ(wmc_enqueue_zu_prov_actions(), 0);
    EXPECT_EQ(wmc_enqueue_zu_prov_actions(), 0);
    pfClockSet(kT0 + 14, 0);
    EXPECT_EQ(wmc_enqueue_zu_prov_actions(), 0);
    EXPECT_EQ(lib_->calls(), "prv_GetActions\n");
    pfClockSet(kT0 + 15, 0);
    EXPECT_EQ(wmc_enqueue_zu_prov_actions(), 0);
    EXPECT_EQ(lib_->calls(), "prv_GetActions\nprv_GetActions\n");
    EXPECT_NE(h_getEnt_(wmcPm.polledActions, "act-1"), nullptr);
}

// The library's "done" for a switch clears the machine's switching and
// state-set bits; the action stays running, marked done by the library,
// until the check confirms the machine.
TEST_F(ProvTest, ADoneSwitchClearsTheSwitchingBitsAndKeepsRunning) {
    start();
    hv("hv1");
    refresh();
    wmcMachine* m = wmc_getmachinebyid("hv1");
    ASSERT_NE(m, nullptr);
    m->pstate |= WMC_PS_IN_PROVISION | WMC_PS_SWITCHING | WMC_PS_STATE_SET;
    provAction op{};
    op.opcode = PROV_REQ_SWITCHPM;
    actionInfo a{};
    a.action = &op;
    a.machid = const_cast<char*>("hv1");
    a.state = PROV_REQ_IN_PROGRESS;
    prvAction done{};
    done.state = 3;
    EXPECT_EQ(set_action_state_by_PRV_action(nullptr, &a, &done), 0);
    EXPECT_EQ(a.state, PROV_REQ_IN_PROGRESS);
    EXPECT_EQ(a.flags & 0x2, 0x2);
    EXPECT_EQ(m->pstate & (WMC_PS_SWITCHING | WMC_PS_STATE_SET), 0u);
    EXPECT_EQ(m->pstate & WMC_PS_IN_PROVISION, WMC_PS_IN_PROVISION);
}

// ---- Static checks and reservation ------------------------------------------------------------

TEST_F(ProvTest, StaticRefusalsLeaveNothingBehind) {
    start();
    hv("hv1");
    vm("v1", "hv1");
    refresh();
    struct Case {
        const char* name;
        std::vector<Sub> subs;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"num 0",
         {{{act(PROV_REQ_POWEROFF, 4, "v1", nullptr, 0, nullptr, 0)}}},
         "num <0> of action must be a positive number"},
        {"num 2 with a machine",
         {{{act(PROV_REQ_POWEROFF, 4, "v1", nullptr, 0, nullptr, 2)}}},
         "machine <v1> cannot be used more than once, action->num <2>"},
        {"new vm without hypervisor",
         {{{act(PROV_REQ_NEWVM, 4, nullptr)}}},
         "hypervisor name not specified for action <PROV_REQ_NEWVM>"},
        {"save without machine",
         {{{act(PROV_REQ_SAVEVM, 4, nullptr, "hv1")}}},
         "machine id not specified for action <PROV_REQ_SAVEVM>"},
        {"no machine type",
         {{{act(PROV_REQ_POWERON, 0, nullptr, "hv1")}}},
         "machine type not specified"},
        {"switch without template",
         {{{act(PROV_REQ_SWITCHPM, 2, "pm1")}}},
         "template name not specified"},
        {"empty final step",
         {{{act(PROV_REQ_POWEROFF, 4, "v1")}, {}}},
         "provision request does not contain any action in the final step"},
        {"more machines than a step may ask for",
         {{{act(PROV_REQ_POWEROFF, 4, "v1")},
           {act(PROV_REQ_IDLEVM, 4, nullptr, "hv1", 0, nullptr, kStepMachinesMax + 1)}}},
         "step <2> asks for more than <1024> machines"},
        {"a step's actions together ask for too many",
         {{{act(PROV_REQ_IDLEVM, 4, nullptr, "hv1", 0, nullptr, kStepMachinesMax / 2),
            act(PROV_REQ_IDLEVM, 4, nullptr, "hv1", 0, nullptr, kStepMachinesMax / 2 + 1)}}},
         "step <1> asks for more than <1024> machines"},
        {"counts past any number",
         {{{act(PROV_REQ_IDLEVM, 4, nullptr, "hv1", 0, nullptr, INT_MAX),
            act(PROV_REQ_IDLEVM, 4, nullptr, "hv1", 0, nullptr, INT_MAX)}}},
         "step <1> asks for more than <1024> machines"},
    };
    for (const auto& c : cases) {
        wmctest::logged().clear();
        EXPECT_EQ(submit(request("5", c.subs)), -1) << c.name;
        EXPECT_TRUE(hasLog(c.message)) << c.name << "\n" << wmctest::allLogs();
        EXPECT_EQ(wmcPm.requests->numEnts, 0) << c.name;
        EXPECT_EQ(wmc_is_machine_in_provisioning("v1"), 0) << c.name;
    }
    EXPECT_EQ(wmc_get_last_reqId(), 0);
    // As many as a step may ask for are registered.
    provRequest* r = request(
        "5", {{{act(PROV_REQ_IDLEVM, 4, nullptr, "hv1", 0, nullptr, kStepMachinesMax / 2),
                act(PROV_REQ_IDLEVM, 4, nullptr, "hv1", 0, nullptr, kStepMachinesMax / 2)}}});
    char* id = nullptr;
    EXPECT_EQ(register_provision_request(r, &id), 0) << wmctest::allLogs();
    free(id);
}

// An action for two machines without naming one picks two, and both are
// reserved for the request.
TEST_F(ProvTest, AnActionForTwoMachinesPicksAndReservesTwo) {
    start();
    hv("hv1");
    vm("v1", "hv1");
    vm("v2", "hv1");
    refresh();
    provRequest* r = request("5", {{{act(PROV_REQ_POWEROFF, 4, nullptr, "hv1", 0x2, nullptr, 2)}}});
    char* id = nullptr;
    ASSERT_EQ(register_provision_request(r, &id), 0) << wmctest::allLogs();
    free(id);
    EXPECT_EQ(wmc_is_machine_in_provisioning("v1"), 1);
    EXPECT_EQ(wmc_is_machine_in_provisioning("v2"), 1);
    EXPECT_EQ(info("1")->machRegs->count, 2);
}

TEST_F(ProvTest, OverlapRulesOfReservations) {
    start();
    provInfo* p = create_provInfo("9");
    ASSERT_NE(p, nullptr);
    p->request = request("5", {});
    provAction off{}, on{}, save{}, reboot{};
    off.opcode = PROV_REQ_POWEROFF;
    on.opcode = PROV_REQ_POWERON;
    save.opcode = PROV_REQ_SAVEVM;
    reboot.opcode = PROV_REQ_RESTARTVM;
    int isNew = 0;
    ASSERT_EQ(wmc_register_machine_by_action(p, "m1", 1, 1, 1, &off, 0, &isNew), 0);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(wmc_is_machine_in_provisioning("m1"), 1);
    struct Case {
        const char* name;
        int sub, step;
        provAction* a;
        int explicitMachine;
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {"same step", 1, 1, &on, 1, -1, "machine <m1> overlapped within a step"},
        {"other sub-request", 2, 2, &on, 1, -1, "machine <m1> overlapped among sub-requests"},
        {"no reuse", 1, 2, &reboot, 1, -1, "machine <m1> overlapped with the prior steps"},
        {"saving an off machine", 1, 2, &save, 1, -1,
         "machine <m1> overlapped with the prior steps while the machine would be in <off> "
         "state by the prior steps"},
        {"powering an off machine on", 1, 2, &on, 1, 0, nullptr},
        {"picked machines are not checked", 1, 3, &save, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        wmctest::logged().clear();
        EXPECT_EQ(wmc_register_machine_by_action(p, "m1", c.explicitMachine, c.sub, c.step, c.a, 0,
                                                 &isNew),
                  c.rc)
            << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(hasLog(c.message)) << c.name << "\n" << wmctest::allLogs();
        }
    }
    EXPECT_EQ(isNew, 0);
    hEnt* e = h_getEnt_(p->machRegs, "m1");
    ASSERT_NE(e, nullptr);
    auto* reg = static_cast<machReg*>(e->value);
    EXPECT_EQ(reg->step, 3);
    EXPECT_EQ(reg->expectedState, WMC_MS_SUSPEND);
    EXPECT_EQ(reg->flags & 0x1, 0x1);  // the save marked it
    // Released at its last step only.
    EXPECT_EQ(wmc_provmgr_unregister_aMachine(p, "m1", 2, 0), 0);
    EXPECT_EQ(wmc_is_machine_in_provisioning("m1"), 1);
    EXPECT_EQ(wmc_provmgr_unregister_aMachine(p, "m1", 3, 0), 0);
    EXPECT_EQ(wmc_is_machine_in_provisioning("m1"), 0);
    EXPECT_EQ(reg->flags & 0x8, 0x8);
    free_provInfo(p);
}

TEST_F(ProvTest, SecondSubRequestOnTheSameMachineReleasesTheFirst) {
    start();
    hv("hv1");
    vm("v1", "hv1");
    refresh();
    wmcMachine* m = wmc_getmachinebyid("v1");
    ASSERT_NE(m, nullptr);
    m->mflags |= WMC_MF_TTL_PASSED;
    // Named by a machine picked earlier (flag 0x8): no validity check, so
    // only the reservation can see the overlap.
    provRequest* r = request("5", {{{act(PROV_REQ_POWEROFF, 4, "v1", nullptr, 0x8)}},
                                   {{act(PROV_REQ_POWEROFF, 4, "v1", nullptr, 0x8)}}});
    char* id = nullptr;
    EXPECT_EQ(register_provision_request(r, &id), -1);
    EXPECT_EQ(id, nullptr);
    EXPECT_TRUE(hasLog("machine <v1> overlapped among sub-requests")) << wmctest::allLogs();
    EXPECT_EQ(wmc_is_machine_in_provisioning("v1"), 0);
    EXPECT_EQ(wmc_getmachinebyid("v1")->pstate & WMC_PS_IN_PROVISION, 0u);
    EXPECT_EQ(wmcPm.requests->numEnts, 0);
    wmc_free_prov_request(r);  // a failed registration leaves it with the caller

    // An id already taken is a duplicate; the caller still owns its request.
    r = request("5", {{{act(PROV_REQ_POWEROFF, 4, "v1")}}});
    ASSERT_EQ(register_provision_request(r, &id), 0) << wmctest::allLogs();
    EXPECT_STREQ(id, "1");
    free(id);
    wmc_set_last_reqId(0);
    provRequest* again = request("6", {{{act(PROV_REQ_IDLEVM, 4, nullptr, "hv1")}}});
    EXPECT_EQ(register_provision_request(again, &id), -1);
    EXPECT_TRUE(hasLog("duplicate provision request 1"));
    wmc_free_prov_request(again);
    EXPECT_EQ(wmcPm.requests->numEnts, 1);
}

// ---- Running and checking -----------------------------------------------------------------------

TEST_F(ProvTest, NewVmWithoutAFreeVmInstallsOneFirst) {
    start();
    hv("hv1");
    PrvRec::Template t("tid1", "qt1", 1, 0x1, "rg1");
    lib_->addTemplate(*t.get());
    refresh();
    provResult* res = nullptr;
    ASSERT_EQ(submit(request("7", {{{act(PROV_REQ_NEWVM, 4, nullptr, "hv1", 0, "t1 t2")}}}), &res),
              0)
        << wmctest::allLogs();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->prstate, 0);
    wmc_free_provresult(res);
    free(res);
    // The inserted step runs first; the step that asked for it moved up.
    EXPECT_EQ(shape("1"), "1:9, 2:0, ");
    provInfo* p = info("1");
    auto* s = static_cast<subProvInfo*>(p->subProvs->first->datum);
    auto* install = static_cast<stepInfo*>(listGetFrontEntry(s->steps));
    auto* a = static_cast<actionInfo*>(install->actions->first->datum);
    std::string name = a->machid;
    EXPECT_NE(name.find("_1700000000-"), std::string::npos) << name;
    EXPECT_EQ(install->state, PROV_REQ_IN_PROGRESS);
    EXPECT_NE(lib_->calls().find("prv_InstallVM tid1 " + name + " hv1 1 "), std::string::npos)
        << lib_->calls();
    EXPECT_EQ(wmc_is_machine_in_preinstall_tab(name.c_str()), 1);
    EXPECT_EQ(std::string(static_cast<char*>(h_getEnt_(wmcPm.preinstall, name.c_str())->value)),
              "7");
    std::string ev = events();
    EXPECT_NE(ev.find("\"SET_INSERT\" \"1.0\" 1700000000 \"1\" 1 1\n"), std::string::npos) << ev;
    EXPECT_NE(ev.find("\"ACTION_TRIGGER\" \"1.0\" 1700000000 \"1\" 1 1 1 \"act-1\" \"" + name),
              std::string::npos)
        << ev;

    // The library installs the machine as "vnew": it reaches the
    // inventory, is handed to the power-on and powered on.
    lib_->setAction("act-1", 3, 0, nullptr, "vnew");
    PrvRec v = PrvRec::vm("vnew", "vnew-host", "hv1", 2);
    v.set(&v.mut()->mname, name);
    v.set(&v.mut()->templatename, "qt1");
    v.mut()->maxmem = 1024;
    v.mut()->ncpus = 1;
    lib_->addMachine(*v.get());
    pfClockSet(kT0 + 15, 0);
    refresh();
    lib_->clearCalls();
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    EXPECT_TRUE(hasLog("check_provision_step: vm(vnew) will be powered on")) << wmctest::allLogs();
    EXPECT_EQ(wmc_is_machine_in_preinstall_tab(name.c_str()), 0);
    EXPECT_NE(lib_->calls().find("prv_PowerOnVMOnAHost vnew hv1 1024 1"), std::string::npos)
        << lib_->calls();

    lib_->setAction("act-2", 3);
    lib_->setMachineState("vnew", 1);
    pfClockSet(kT0 + 30, 0);
    refresh();
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    ASSERT_EQ(delivered().size(), 1u) << wmctest::allLogs();
    EXPECT_EQ(delivered()[0].reqId, "1");
    EXPECT_EQ(delivered()[0].prstate, 1);
    EXPECT_EQ(delivered()[0].entries, (std::vector<std::string>{"1#vnew"}));
    EXPECT_EQ(delivered()[0].hosts, (std::vector<std::string>{"vnew-host"}));
    EXPECT_EQ(wmc_is_machine_in_provisioning("vnew"), 0);
    // A job's request waits for the host's deletion after its callback.
    ASSERT_NE(info("1"), nullptr);
    EXPECT_EQ(wmc_provmgr_has_active_provreq_by_workinfo("7"), 0);
}

TEST_F(ProvTest, NewVmOutsideTheVmGroupsCannotInstall) {
    start();
    hv("hv1", "rg2");
    refresh();
    EXPECT_EQ(submit(request("7", {{{act(PROV_REQ_NEWVM, 4, nullptr, "hv1", 0, "t1")}}})), -1);
    EXPECT_TRUE(hasLog("do_provision_step: install vm not supported on hypervisor <hv1>"))
        << wmctest::allLogs();
    // Deleted on the failed submission: FAILED and marked deleted.
    ASSERT_NE(info("1"), nullptr);
    EXPECT_EQ(info("1")->state, PROV_REQ_FAILED);
    EXPECT_EQ(info("1")->flags & 0x4, 0x4);
}

TEST_F(ProvTest, HypervisorSwitchMovesItsVmsFirst) {
    start();
    hv("hv1");
    hv("hv2");
    vm("v1", "hv1");
    vm("v2", "hv1");
    vm("v3", "hv1");
    refresh();
    Act sw = act(PROV_REQ_SWITCHPM, 1, "hv1", nullptr, 0x1, "t1");
    sw.vcpus = -1;
    ASSERT_EQ(submit(request("7", {{{sw}}})), 0) << wmctest::allLogs();
    // Powered off, moved to the other hypervisor, then switched.
    EXPECT_EQ(shape("1"), "1:6,6,6, 2:12,12,12, 3:3, ");
    std::string calls = lib_->calls();
    for (const char* v : {"v1", "v2", "v3"})
        EXPECT_NE(calls.find(std::string("prv_ForceShutdownVM ") + v), std::string::npos) << calls;
    provInfo* p = info("1");
    auto* s = static_cast<subProvInfo*>(p->subProvs->first->datum);
    auto* move = reinterpret_cast<stepInfo*>(listRing(s->steps)->forw->forw);
    for (sListNode* n = move->actions->first; n != nullptr; n = n->next)
        EXPECT_STREQ(static_cast<actionInfo*>(n->datum)->action->host, "hv2");

    // With no other running hypervisor the switch cannot start.
    wmcFrameReset_();
    lib_->reset();
    wmctest::logged().clear();
    start();
    hv("hv1");
    vm("v1", "hv1");
    refresh();
    EXPECT_EQ(submit(request("8", {{{sw}}})), -1);
    ASSERT_NE(info("1"), nullptr);
    EXPECT_STREQ(info("1")->errMessage,
                 "Cannot switch the hypervisor to a physical machine; No other hyperviosors are "
                 "currently available.");
}

TEST_F(ProvTest, TimedOutRequestFailsAndReleasesItsMachines) {
    start(true, param("VR_PROVISION_REQUEST_TIMEOUT", "100"));
    hv("hv1");
    vm("v1", "hv1");
    refresh();
    ASSERT_EQ(submit(request("8", {{{act(PROV_REQ_POWEROFF, 4, "v1")}}})), 0) << wmctest::allLogs();
    EXPECT_EQ(wmc_is_machine_in_provisioning("v1"), 1);
    EXPECT_NE(wmc_getmachinebyid("v1")->pstate & WMC_PS_IN_PROVISION, 0u);
    pfClockSet(kT0 + 100, 0);
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    EXPECT_EQ(info("1")->state, PROV_REQ_IN_PROGRESS);
    pfClockSet(kT0 + 101, 0);
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    EXPECT_TRUE(hasLog("check_provision_request: request (1) timed out", LOG_ERR));
    EXPECT_EQ(info("1")->state, PROV_REQ_FAILED);
    EXPECT_EQ(wmc_is_machine_in_provisioning("v1"), 0);
    EXPECT_EQ(wmc_getmachinebyid("v1")->pstate & WMC_PS_IN_PROVISION, 0u);
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].prstate, 2);
    // The end is in the event log.
    std::string ev = events();
    EXPECT_NE(ev.find("\"1\""), std::string::npos) << ev;
}

// A job's target gets one host entry per processor; a target that left the
// inventory for its backlog holds the result back, and the callback is
// tried again on the next pass.
TEST_F(ProvTest, TargetsGiveAHostPerProcessorAndABuriedOneWaits) {
    start();
    hv("hv1");
    PrvRec four = PrvRec::vm("v1", "v1-host", "hv1", 2);
    four.mut()->maxmem = 1024;
    four.mut()->ncpus = 4;
    lib_->addMachine(*four.get());
    refresh();
    ASSERT_EQ(submit(request("9", {{{act(PROV_REQ_POWERON, 4, "v1", "hv1", 0, nullptr, 1, 4)}}})),
              0)
        << wmctest::allLogs();
    lib_->setAction("act-1", 3);
    lib_->setMachineState("v1", 1);
    pfClockSet(kT0 + 15, 0);
    refresh();
    // Done while the host takes no results; then the target is buried.
    _gparams.prov_callback = nullptr;
    wmc_provmgr_set_params(&_gparams);
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    ASSERT_EQ(info("1")->state, PROV_REQ_DONE) << wmctest::allLogs();
    _wmc_resmgr_delmach_by_id("v1");
    ASSERT_EQ(wmc_resmgr_bury_machine_mflags("v1", 0, WMC_MF_NEED_RESTART), 0);
    ASSERT_EQ(wmc_is_machine_in_backlog("v1"), 1);
    _gparams.prov_callback = provCallback;
    wmc_provmgr_set_params(&_gparams);
    wmctest::logged().clear();
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(hasLog("prov_callback(1) will be retried")) << wmctest::allLogs();
    refresh();
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    ASSERT_EQ(delivered().size(), 1u) << wmctest::allLogs();
    EXPECT_EQ(delivered()[0].hosts, std::vector<std::string>(4, "v1-host"));
    EXPECT_EQ(delivered()[0].entries, std::vector<std::string>{"4#v1"});
    // A job's request then waits for the host to delete it, past any clean
    // period.
    pfClockSet(kT0 + 4000, 0);
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    ASSERT_NE(info("1"), nullptr);
    EXPECT_EQ(info("1")->flags & 0x4, 0);
    EXPECT_EQ(delivered().size(), 1u);
}

// A request done within its submission hands its result to the submitter
// and never to the callback.
TEST_F(ProvTest, ARequestDoneAtItsSubmissionReachesNoCallback) {
    start();
    hv("hv1");
    vm("v1", "hv1");
    refresh();
    provResult* res = nullptr;
    ASSERT_EQ(submit(request("9", {{{act(PROV_REQ_IDLEVM, 4, "v1", "hv1")}}}), &res), 0)
        << wmctest::allLogs();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->prstate, 1) << wmctest::allLogs();
    wmc_free_provresult(res);
    free(res);
    ASSERT_NE(info("1"), nullptr);
    EXPECT_EQ(info("1")->flags & 0x1, 0x1);
    for (int pass = 1; pass <= 2; pass++) {
        pfClockSet(kT0 + 15 * pass, 0);
        ASSERT_EQ(wmc_check_provision_requests(), 0);
    }
    EXPECT_TRUE(delivered().empty());
}

TEST_F(ProvTest, PostActionsPerActionPerStepOrNever) {
    struct Case {
        int mode;
        std::vector<size_t> calls;  // entries per callback call
    };
    const Case cases[] = {{0, {1, 1}}, {1, {2}}, {2, {}}};
    for (const auto& c : cases) {
        wmcFrameReset_();
        lib_->reset();
        postCalls().clear();
        delivered().clear();
        start();
        _gparams.post_action_per_step = c.mode;
        wmc_provmgr_set_params(&_gparams);
        hv("hv1");
        vm("v1", "hv1");
        vm("v2", "hv1");
        refresh();
        ASSERT_EQ(submit(request(
                      "9", {{{act(PROV_REQ_POWEROFF, 4, "v1"), act(PROV_REQ_POWEROFF, 4, "v2")}}})),
                  0)
            << wmctest::allLogs();
        lib_->setAction("act-1", 3);
        lib_->setAction("act-2", 3);
        lib_->setMachineState("v1", 2);
        lib_->setMachineState("v2", 2);
        pfClockSet(kT0 + 15, 0);
        refresh();
        ASSERT_EQ(wmc_check_provision_requests(), 0);
        ASSERT_EQ(delivered().size(), 1u) << c.mode << wmctest::allLogs();
        EXPECT_EQ(delivered()[0].prstate, 1) << c.mode;
        std::vector<size_t> sizes;
        for (const auto& call : postCalls())
            sizes.push_back(call.size());
        EXPECT_EQ(sizes, c.calls) << c.mode;
        if (!postCalls().empty()) {
            EXPECT_EQ(postCalls()[0][0].substr(2), "-host/2/1/9") << c.mode;
        }
    }
}

TEST_F(ProvTest, MissingFromALaterPollTheActionIsLost) {
    start();
    hv("hv1");
    vm("v1", "hv1");
    refresh();
    ASSERT_EQ(submit(request("8", {{{act(PROV_REQ_POWEROFF, 4, "v1")}}})), 0);
    lib_->dropAction("act-1");
    pfClockSet(kT0 + 15, 0);
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    EXPECT_EQ(info("1")->state, PROV_REQ_IN_PROGRESS);
    pfClockSet(kT0 + 30, 0);
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    EXPECT_EQ(info("1")->state, PROV_REQ_FAILED);
    EXPECT_STREQ(info("1")->errMessage, "PRV action act-1 not found");
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].errMessage, "PRV action act-1 not found");
}

TEST_F(ProvTest, LostActionGraceFollowsTheUpdateInterval) {
    start();
    struct Case {
        int interval, grace;
    };
    const Case cases[] = {{10, 60}, {14, 60}, {15, 60}, {20, 80}, {0, 60}};
    for (const auto& c : cases) {
        wmc_gparams g = _gparams;
        g.interval_checking_prov_actions = c.interval;
        wmc_provmgr_set_params(&g);
        EXPECT_EQ(wmcPm.settings.lostGrace, c.grace) << c.interval;
    }
    wmc_provmgr_set_params(&_gparams);

    // Asynchronous mode: a queued action that never got an id fails once
    // the grace has passed.
    wmcFrameReset_();
    lib_->reset();
    start(false);
    hv("hv1");
    vm("v1", "hv1");
    refresh();
    ASSERT_EQ(submit(request("8", {{{act(PROV_REQ_POWEROFF, 4, "v1")}}})), 0) << wmctest::allLogs();
    ASSERT_EQ(wmcPm.queue->count, 1);
    void* lost = slistPop(wmcPm.queue);  // the worker never sends it
    wmc_free_prov_queue_entry(static_cast<zuProvQueueEntry*>(lost));
    pfClockSet(kT0 + 60, 0);
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    EXPECT_EQ(info("1")->state, PROV_REQ_IN_PROGRESS);
    pfClockSet(kT0 + 61, 0);
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    EXPECT_TRUE(hasLog("There is no PRV action ID for action (1) of provisioning request (1)"))
        << wmctest::allLogs();
    EXPECT_EQ(info("1")->state, PROV_REQ_FAILED);
}

// ---- The asynchronous worker, deletion, queries ----------------------------------------------

TEST_F(ProvTest, AsynchronousRequestRunsThroughTheInlineWorker) {
    start(false, param("VR_CLEAN_PERIOD", "60"));
    hv("hv1");
    vm("v1", "hv1");
    wmc_periodic();
    ASSERT_NE(wmc_getmachinebyid("v1"), nullptr) << wmctest::allLogs();
    lib_->clearCalls();
    ASSERT_EQ(submit(request("NQX", {{{act(PROV_REQ_POWEROFF, 4, "v1")}}})), 0)
        << wmctest::allLogs();
    EXPECT_EQ(lib_->calls(), "");  // queued only
    wmc_periodic();
    EXPECT_NE(lib_->calls().find("prv_ShutdownVM v1"), std::string::npos) << lib_->calls();
    provInfo* p = info("1");
    ASSERT_NE(p, nullptr);
    auto* s = static_cast<subProvInfo*>(p->subProvs->first->datum);
    auto* st = static_cast<stepInfo*>(listGetFrontEntry(s->steps));
    auto* a = static_cast<actionInfo*>(st->actions->first->datum);
    EXPECT_STREQ(a->prvActionId, "act-1");
    EXPECT_EQ(a->state, PROV_REQ_IN_PROGRESS);

    lib_->setAction("act-1", 3);
    lib_->setMachineState("v1", 2);
    pfClockSet(kT0 + 15, 0);
    wmc_periodic();
    // Done; a request that serves no job is deleted at once, no callback.
    ASSERT_NE(info("1"), nullptr);
    EXPECT_EQ(info("1")->state, PROV_REQ_DONE);
    EXPECT_EQ(info("1")->flags & 0x4, 0x4);
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(wmc_is_machine_in_provisioning("v1"), 0);
    pfClockSet(kT0 + 75, 0);
    wmc_periodic();
    EXPECT_EQ(info("1"), nullptr);
    EXPECT_EQ(wmcPm.requests->numEnts, 0);
    // The latest poll is kept until the next one; the end gives it back.
    wmc_provmgr_fini();
    EXPECT_EQ(lib_->outstanding(), 0);
}

TEST_F(ProvTest, DeletingARunningRequest) {
    start(false);
    hv("hv1");
    vm("v1", "hv1");
    refresh();
    ASSERT_EQ(submit(request("10", {{{act(PROV_REQ_POWEROFF, 4, "v1")}}})), 0)
        << wmctest::allLogs();
    EXPECT_EQ(wmcPm.queue->count, 1);
    // A second request of the job is refused while the first runs.
    EXPECT_EQ(submit(request("10", {{{act(PROV_REQ_POWEROFF, 4, "v1")}}})), -1);
    EXPECT_TRUE(hasLog("an active provision request is still in progress for workinfo <10>"));
    EXPECT_EQ(wmc_delete_prov_request("nope", 0), -1);
    ASSERT_EQ(wmc_delete_prov_request("1", 1), 0);
    provInfo* p = info("1");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state, PROV_REQ_FAILED);
    EXPECT_STREQ(p->errMessage, "NQX job has exited; No longer needed.");
    EXPECT_EQ(wmcPm.queue->count, 0);
    EXPECT_EQ(wmc_is_machine_in_provisioning("v1"), 0);
    EXPECT_EQ(wmc_getmachinebyid("v1")->pstate & WMC_PS_IN_PROVISION, 0u);
    lib_->clearCalls();
    wmc_periodic();
    EXPECT_EQ(lib_->calls().find("prv_ShutdownVM"), std::string::npos);
    EXPECT_TRUE(delivered().empty());
    // The release flags of the deletion record: 0x1 | 0x2.
    std::string ev = events();
    EXPECT_NE(ev.find("NQX job has exited"), std::string::npos) << ev;
}

TEST_F(ProvTest, QueriesOfActiveRequests) {
    start();
    hv("hv1");
    vm("v1", "hv1");
    refresh();
    int n = -1;
    activeProvision* recs = nullptr;
    EXPECT_EQ(wmc_query_active_prov_requests(nullptr, nullptr, &n, &recs), -2);
    ASSERT_EQ(submit(request("11", {{{act(PROV_REQ_POWEROFF, 4, "v1")}}})), 0);
    EXPECT_EQ(wmc_query_active_prov_requests("1", "11", &n, &recs), -1);
    EXPECT_EQ(recs, nullptr);
    EXPECT_EQ(wmc_query_active_prov_request_by_id("2", &n, &recs), -2);
    EXPECT_EQ(wmc_query_active_prov_requests_ex("12", &n, &recs, 0), -2);
    struct Case {
        const char* reqId;
        const char* workinfo;
    };
    const Case cases[] = {{"1", nullptr}, {nullptr, "11"}, {nullptr, nullptr}};
    for (const auto& c : cases) {
        ASSERT_EQ(wmc_query_active_prov_requests(c.reqId, c.workinfo, &n, &recs), 0);
        ASSERT_EQ(n, 1);
        EXPECT_STREQ(recs[0].reqId, "1");
        EXPECT_STREQ(recs[0].workinfo, "11");
        EXPECT_EQ(recs[0].state, PROV_REQ_IN_PROGRESS);
        ASSERT_EQ(recs[0].nActions, 1);
        EXPECT_EQ(recs[0].actions[0].opcode, PROV_REQ_POWEROFF);
        EXPECT_STREQ(recs[0].actions[0].machid, "v1");
        EXPECT_STREQ(recs[0].actions[0].prvActionId, "act-1");
        wmc_dump_active_provision(&recs[0]);
        wmc_free_active_provision(recs, n);
        recs = nullptr;
    }
    EXPECT_TRUE(hasLog("ID <1.1.1> op <PROV_REQ_POWEROFF> target <v1>"));
}

TEST_F(ProvTest, RequestInspection) {
    start();
    provRequest* r = request("5", {{{act(PROV_REQ_POWEROFF, 4, "v1")},
                                    {act(PROV_REQ_LIVEMIGRATEVM, 4, nullptr, "hvB")}}});
    EXPECT_EQ(wmc_is_correct_request(r, PROV_REQ_LIVEMIGRATEVM), 1);
    EXPECT_EQ(wmc_is_correct_request(r, PROV_REQ_POWEROFF), 0);
    EXPECT_EQ(wmc_set_livemig_times(r, 40, 4), 0);
    provResult res{};
    res.hostEntries = slistCreate();
    slistPush(res.hostEntries, strdup("1#vm9"));
    EXPECT_EQ(wmc_is_migrating_request("hvA", &res, r, 0), 0);
    EXPECT_EQ(wmc_is_migrating_request("hvB", &res, r, 1), -2);
    EXPECT_EQ(wmc_is_migrating_request("hvA", &res, r, 1), 0);  // takes the VM
    EXPECT_EQ(wmc_is_migrating_request("hvA", &res, r, 1), 0);
    free(static_cast<char*>(slistPop(res.hostEntries)));
    slistPush(res.hostEntries, strdup("1#vm8"));
    EXPECT_EQ(wmc_is_migrating_request("hvA", &res, r, 1), -2);
    wmc_strlist_free(res.hostEntries);
    provRequest* plain = request("5", {{{act(PROV_REQ_POWEROFF, 4, "v1")}}});
    EXPECT_EQ(wmc_is_migrating_request("hvA", nullptr, plain, 1), -1);
    wmc_free_prov_request(plain);
    wmc_free_prov_request(r);
}

TEST_F(ProvTest, BeforeTheFirstInventoryActionsWaitAndAreTriggeredLater) {
    start();
    hv("hv1");
    PrvRec::Template t("tid1", "qt1", 1, 0x1, "rg1");
    lib_->addTemplate(*t.get());
    // An install of a named machine needs no inventory to be accepted.
    ASSERT_EQ(submit(request("13", {{{act(PROV_REQ_INSTALL_VM, 4, "newvm", "hv1", 0x8, "t1")}}})),
              0)
        << wmctest::allLogs();
    provInfo* p = info("1");
    auto* s = static_cast<subProvInfo*>(p->subProvs->first->datum);
    auto* st = static_cast<stepInfo*>(listGetFrontEntry(s->steps));
    auto* a = static_cast<actionInfo*>(st->actions->first->datum);
    EXPECT_EQ(st->state, PROV_REQ_IN_PROGRESS);
    EXPECT_EQ(a->state, PROV_REQ_NEW);
    EXPECT_EQ(a->flags & 0x20, 0x20);
    EXPECT_EQ(lib_->calls().find("prv_InstallVM"), std::string::npos);
    refresh();
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    EXPECT_EQ(a->flags & 0x20, 0);
    EXPECT_STREQ(a->prvActionId, "act-1") << wmctest::allLogs();
    EXPECT_NE(lib_->calls().find("prv_InstallVM tid1 newvm hv1 1"), std::string::npos)
        << lib_->calls();
}

TEST_F(ProvTest, RefusedAsynchronousCallFailsTheActionWithoutAText) {
    start(false);
    hv("hv1");
    vm("v1", "hv1");
    refresh();
    ASSERT_EQ(submit(request("14", {{{act(PROV_REQ_POWEROFF, 4, "v1")}}})), 0)
        << wmctest::allLogs();
    lib_->force("prv_ShutdownVM", -1);
    ASSERT_EQ(wmc_trigger_prov_requests(), 0);
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    provInfo* p = info("1");
    EXPECT_EQ(p->state, PROV_REQ_FAILED);
    EXPECT_EQ(p->errMessage, nullptr);
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].prstate, 2);
    EXPECT_EQ(wmc_is_machine_in_provisioning("v1"), 0);
    // The library's own text, when it gives one, becomes the request's.
    wmctest::logged().clear();
    ASSERT_EQ(wmc_delete_prov_request("1", 0), 0);
    lib_->reset();  // no refusal any more
    hv("hv1");
    vm("v1", "hv1");
    ASSERT_EQ(submit(request("14", {{{act(PROV_REQ_POWEROFF, 4, "v1")}}})), 0)
        << wmctest::allLogs();
    ASSERT_EQ(wmc_trigger_prov_requests(), 0);
    lib_->setAction("act-1", 4, 17, "Shutdown VM failed: busy");
    pfClockSet(kT0 + 15, 0);
    ASSERT_EQ(wmc_enqueue_zu_prov_actions(), 0);
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    p = info("2");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state, PROV_REQ_FAILED);
    EXPECT_STREQ(p->errMessage, "Shutdown VM failed: busy");
    EXPECT_EQ(p->errcode, 17);
    // A failed power-off whose text says the shutdown failed asks for the
    // VM's purge (refused here: only VMs the module named are purged).
    EXPECT_TRUE(hasLog("check_provision_action: failed wmc_mark_vm_to_be_purged(v1)"));
}

TEST_F(ProvTest, TheWorkerWritesAnActionsStartRightAfterItsCall) {
    // A stop between the worker's call and the manager's next look must
    // not start the action again: its start is on the disk at once, once.
    start(false);
    hv("hv1");
    vm("v1", "hv1");
    refresh();
    ASSERT_EQ(submit(request("15", {{{act(PROV_REQ_POWEROFF, 4, "v1")}}})), 0)
        << wmctest::allLogs();
    auto starts = [&]() {
        const std::string log = testutil::readFile(work_ + "/vr.events");
        int n = 0;
        for (size_t at = log.find("\"ACTION_TRIGGER\""); at != std::string::npos;
             at = log.find("\"ACTION_TRIGGER\"", at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(starts(), 0);
    ASSERT_EQ(wmc_trigger_prov_requests(), 0);
    // One record before the call (no library id yet), one right after it.
    EXPECT_EQ(starts(), 2);
    const std::string log = testutil::readFile(work_ + "/vr.events");
    const size_t before = log.find("\"1\" 1 1 1 \"\" \"v1\"\n");
    const size_t after = log.find("\"1\" 1 1 1 \"act-1\" \"v1\"\n");
    ASSERT_NE(before, std::string::npos) << log;
    ASSERT_NE(after, std::string::npos) << log;
    EXPECT_LT(before, after);
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    EXPECT_STREQ(static_cast<actionInfo*>(
                     static_cast<stepInfo*>(
                         listGetFrontEntry(
                             static_cast<subProvInfo*>(info("1")->subProvs->first->datum)->steps))
                         ->actions->first->datum)
                     ->prvActionId,
                 "act-1");
    EXPECT_EQ(starts(), 2);
}

TEST_F(ProvTest, AfterReplayOnlyAJobsLatestRequestRuns) {
    start();
    hv("hv1");
    refresh();
    for (int i = 0; i < 3; i++) {
        char* id = nullptr;
        ASSERT_EQ(register_provision_request(
                      request("12", {{{act(PROV_REQ_IDLEVM, 4, nullptr, "hv1")}}}), &id),
                  0)
            << wmctest::allLogs();
        info(id)->state = PROV_REQ_IN_PROGRESS;
        free(id);
    }
    info("1")->state = PROV_REQ_DONE;
    // Replay leaves the event log closed; the rebuild opens it for appending.
    wmc_event_close_file(1);
    // Without the host's job check the running request is kept.
    ASSERT_EQ(wmc_post_replay(), 0) << wmctest::allLogs();
    EXPECT_EQ(info("1")->flags & 0x6, 0x6);
    EXPECT_EQ(info("1")->state, PROV_REQ_DONE);
    EXPECT_EQ(info("2")->state, PROV_REQ_FAILED);
    EXPECT_EQ(info("3")->state, PROV_REQ_IN_PROGRESS);
    EXPECT_EQ(info("3")->flags & 0x40, 0x40);

    // With it, a request its job never heard of goes.
    _gparams.job_has_reqid = [](const char*) { return 0; };
    info("3")->flags &= ~0x80;
    wmc_event_close_file(1);
    ASSERT_EQ(wmc_post_replay(), 0);
    EXPECT_TRUE(hasLog("wmc_post_replay: job <12> did not receive the provision reqID <3>"));
    EXPECT_EQ(info("3"), nullptr);
    _gparams.job_has_reqid = nullptr;
}

// ---- A stop between a library call and its record ---------------------------------------------

// The library's account of an action after the module stopped: the state
// of the action the call made (0: the library knows of no action), its
// error, and where the machine then is.
struct LibraryAccount {
    int state;
    const char* error;
    int machineState;  // of the action's machine; 0: unchanged, -1: gone
};

// A module child holds in the double at one library call (right after it,
// or right before it) and is killed there with SIGKILL; the module then
// starts again over the same work directory, the library's world as the
// call left it.  The action is never called again, and its request ends as
// the library says.
TEST_F(ProvTest, AStopBetweenALibraryCallAndItsRecordNeverCallsAgain) {
    struct Case {
        const char* name;
        int opcode;
        const char* machid;
        const char* entry;
        bool afterCall;
        LibraryAccount first;  // at the first check after the restart
        LibraryAccount last;   // from the second check on
        int want;
        const char* error;
    };
    const Case cases[] = {
        {"power-off, done",
         PROV_REQ_POWEROFF,
         "v1",
         "prv_ShutdownVM",
         true,
         {3, nullptr, 2},
         {3, nullptr, 2},
         PROV_REQ_DONE,
         ""},
        {"power-on, running then done",
         PROV_REQ_POWERON,
         "v2",
         "prv_PowerOnVMOnAHost",
         true,
         {1, nullptr, 0},
         {3, nullptr, 1},
         PROV_REQ_DONE,
         ""},
        {"uninstall, failed",
         PROV_REQ_UNINSTALL_VM,
         "v3",
         "prv_UnInstallVM",
         true,
         {4, "disk busy", 0},
         {4, "disk busy", 0},
         PROV_REQ_FAILED,
         "disk busy"},
        {"uninstall, forgotten, machine gone",
         PROV_REQ_UNINSTALL_VM,
         "v3",
         "prv_UnInstallVM",
         true,
         {0, nullptr, -1},
         {0, nullptr, -1},
         PROV_REQ_DONE,
         ""},
        {"install, done",
         PROV_REQ_INSTALL_VM,
         "newvm",
         "prv_InstallVM",
         true,
         {3, nullptr, 2},
         {3, nullptr, 2},
         PROV_REQ_DONE,
         ""},
        {"install, running then done",
         PROV_REQ_INSTALL_VM,
         "newvm",
         "prv_InstallVM",
         true,
         {1, nullptr, 0},
         {3, nullptr, 2},
         PROV_REQ_DONE,
         ""},
        {"power-off, forgotten, machine off",
         PROV_REQ_POWEROFF,
         "v1",
         "prv_ShutdownVM",
         true,
         {0, nullptr, 2},
         {0, nullptr, 2},
         PROV_REQ_DONE,
         ""},
        {"power-off, never called",
         PROV_REQ_POWEROFF,
         "v1",
         "prv_ShutdownVM",
         false,
         {0, nullptr, 0},
         {0, nullptr, 0},
         PROV_REQ_FAILED,
         "PRV action  not found"},
        {"power-on, never called",
         PROV_REQ_POWERON,
         "v2",
         "prv_PowerOnVMOnAHost",
         false,
         {0, nullptr, 0},
         {0, nullptr, 0},
         PROV_REQ_FAILED,
         "PRV action  not found"},
    };
    PrvRec::Template t("tid1", "qt1", 1, 0x1, "rg1");
    // The world before the request: v1 on, v2 and v3 off; an install makes
    // "vinst" named "newvm".
    auto seed = [&]() {
        hv("hv1");
        vm("v1", "hv1", 1);
        vm("v2", "hv1", 2);
        vm("v3", "hv1", 2);
        lib_->addTemplate(*t.get());
    };
    auto calls = [](const std::string& log, const std::string& entry) {
        int n = 0;
        for (size_t at = log.find(entry + " "); at != std::string::npos;
             at = log.find(entry + " ", at + 1))
            n++;
        return n;
    };
    for (bool synchronous : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (synchronous ? ", synchronous" : ", asynchronous"));
            wmcFrameReset_();
            for (const char* f : {"/vr.events", "/vr.events.0", "/calls", "/child.log"})
                unlink((work_ + f).c_str());
            wmctest::logged().clear();
            delivered().clear();
            const std::string callLog = work_ + "/calls";
            int held[2];
            ASSERT_EQ(pipe(held), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(held[0]);
                lib_->reset();
                seed();
                lib_->callLog(callLog);
                lib_->stopAt(c.entry, held[1], c.afterCall);
                if (startModule(synchronous) != 0 || refreshInventory() != 0)
                    _exit(3);
                // An install names the machine it makes (flag 0x8).
                provRequest* r = request("12", {{{c.opcode == PROV_REQ_INSTALL_VM
                                                      ? act(c.opcode, 4, c.machid, "hv1", 0x8, "t1")
                                                      : act(c.opcode, 4, c.machid, "hv1")}}});
                // What refused it goes to the test's failure message.
                if (submit(r) != 0) {
                    testutil::writeFile(work_ + "/child.log", wmctest::allLogs());
                    _exit(4);
                }
                // Asynchronously the call is the worker's.
                wmc_trigger_prov_requests();
                _exit(5);  // the double never let the call return
            }
            close(held[1]);
            // Killed once the double holds it at the call (or at once, when
            // it never gets there), so that no child outlives the test.
            pollfd w{held[0], POLLIN, 0};
            char how = 0;
            const bool holding = poll(&w, 1, 60000) == 1 && read(held[0], &how, 1) == 1;
            close(held[0]);
            kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(holding) << "the child did not reach its call, status " << status << "\n"
                                 << testutil::readFile(work_ + "/child.log");
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            EXPECT_EQ(how, c.afterCall ? 'a' : 'b');
            const std::string before = testutil::readFile(callLog);
            ASSERT_EQ(calls(before, c.entry), c.afterCall ? 1 : 0) << before;
            const size_t arrow = before.find(" -> ");
            const std::string id = arrow == std::string::npos
                                       ? ""
                                       : before.substr(arrow + 4, before.find('\n') - arrow - 4);

            // The library as the call left it, then as it says at each check.
            lib_->reset();
            seed();
            lib_->callLog(callLog);
            auto account = [&](const LibraryAccount& a) {
                const bool install = c.opcode == PROV_REQ_INSTALL_VM;
                const char* machine = install ? (a.state == 3 ? "vinst" : "newvm") : c.machid;
                if (!id.empty() && a.state != 0)
                    lib_->setAction(id.c_str(), a.state, a.error != nullptr ? 5 : 0, a.error,
                                    machine);
                if (install && a.machineState > 0) {
                    PrvRec v = PrvRec::vm("vinst", "vinst-host", "hv1", a.machineState);
                    v.set(&v.mut()->mname, "newvm");
                    v.set(&v.mut()->templatename, "qt1");
                    v.mut()->maxmem = 1024;
                    v.mut()->ncpus = 1;
                    lib_->addMachine(*v.get());
                } else if (a.machineState > 0) {
                    lib_->setMachineState(c.machid, a.machineState);
                } else if (a.machineState < 0) {
                    lib_->removeMachine(c.machid);
                }
            };
            account(c.first);
            ASSERT_EQ(startModule(synchronous), 0) << wmctest::allLogs();
            ASSERT_EQ(refreshInventory(), 0) << wmctest::allLogs();
            ASSERT_EQ(wmc_recover_events(0), 0) << wmctest::allLogs();
            // The request's only action.
            auto action = []() -> actionInfo* {
                provInfo* p = info("1");
                if (p == nullptr)
                    return nullptr;
                auto* s = static_cast<subProvInfo*>(p->subProvs->first->datum);
                return static_cast<actionInfo*>(
                    static_cast<stepInfo*>(listGetFrontEntry(s->steps))->actions->first->datum);
            };
            ASSERT_NE(action(), nullptr) << wmctest::allLogs();
            for (int pass = 1; pass <= 4 && !provReqFinished(action()->state); pass++) {
                if (pass == 2) {
                    lib_->reset();
                    seed();
                    lib_->callLog(callLog);
                    account(c.last);
                }
                pfClockSet(kT0 + 15 * pass, 0);
                ASSERT_EQ(refreshInventory(), 0) << wmctest::allLogs();
                if (synchronous)
                    wmc_check_provision_requests();
                else
                    wmc_periodic();
                ASSERT_NE(action(), nullptr) << wmctest::allLogs();
            }
            EXPECT_EQ(testutil::readFile(callLog), before) << "called again";
            actionInfo* a = action();
            EXPECT_EQ(a->state, c.want) << wmctest::allLogs();
            EXPECT_EQ(wmc_or_empty(info("1")->errMessage), std::string(c.error));
            if (c.want == PROV_REQ_FAILED) {
                EXPECT_EQ(info("1")->state, PROV_REQ_FAILED);
            }
            EXPECT_STREQ(wmc_or_empty(a->prvActionId), c.first.state != 0 ? id.c_str() : "");
            if (c.opcode == PROV_REQ_INSTALL_VM && c.want == PROV_REQ_DONE) {
                EXPECT_STREQ(a->machid, "vinst");
            }
            EXPECT_EQ(wmc_is_machine_in_preinstall_tab("newvm"), 0);
            // What the checks found is on the disk: a second restart
            // rebuilds the same end without asking again.
            wmcFrameReset_();
            ASSERT_EQ(startModule(synchronous), 0);
            ASSERT_EQ(refreshInventory(), 0);
            ASSERT_EQ(wmc_recover_events(0), 0);
            ASSERT_NE(action(), nullptr) << wmctest::allLogs();
            EXPECT_EQ(action()->state, c.want);
            EXPECT_EQ(action()->flags & kActionStartUnknown, 0);
            EXPECT_EQ(testutil::readFile(callLog), before);
        }
    }
}

// A power-on the library refuses starts nothing: the action waits for the
// next check, which calls again.  A restart between the refusals and that
// check keeps it so: the next check calls the library again, and the
// request ends as the library then says.
TEST_F(ProvTest, ARefusedCallIsCalledAgainAfterARestart) {
    struct Case {
        const char* name;
        int libState;  // of the action the call after the restart starts
        const char* error;
        int want;
    };
    const Case cases[] = {
        {"done", 3, nullptr, PROV_REQ_DONE},
        {"failed", 4, "no room on hv1", PROV_REQ_FAILED},
    };
    const char* const kEntry = "prv_PowerOnVMOnAHost";
    auto seed = [&]() {
        hv("hv1");
        vm("v2", "hv1", 2);
    };
    auto calls = [&]() {
        const std::string log = lib_->calls();
        int n = 0;
        for (size_t at = log.find(std::string(kEntry) + " "); at != std::string::npos;
             at = log.find(std::string(kEntry) + " ", at + 1))
            n++;
        return n;
    };
    auto action = []() -> actionInfo* {
        provInfo* p = info("1");
        if (p == nullptr)
            return nullptr;
        auto* s = static_cast<subProvInfo*>(p->subProvs->first->datum);
        return static_cast<actionInfo*>(
            static_cast<stepInfo*>(listGetFrontEntry(s->steps))->actions->first->datum);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wmcFrameReset_();
        for (const char* f : {"/vr.events", "/vr.events.0"})
            unlink((work_ + f).c_str());
        wmctest::logged().clear();
        lib_->reset();
        seed();
        lib_->force(kEntry, -1);
        start();
        refresh();
        ASSERT_EQ(submit(request("12", {{{act(PROV_REQ_POWERON, 4, "v2", "hv1")}}})), 0)
            << wmctest::allLogs();
        // Refused when it is submitted and again at the next check: it
        // waits each time.
        const int atSubmit = calls();
        EXPECT_GE(atSubmit, 1) << lib_->calls();
        pfClockSet(kT0 + 15, 0);
        refresh();
        ASSERT_EQ(wmc_check_provision_requests(), 0) << wmctest::allLogs();
        ASSERT_NE(action(), nullptr);
        EXPECT_EQ(action()->state, PROV_REQ_NEW);
        EXPECT_EQ(action()->flags & 0x20, 0x20);
        EXPECT_GT(calls(), atSubmit) << lib_->calls();

        // The restart, the library willing now.
        wmcFrameReset_();
        lib_->reset();
        seed();
        ASSERT_EQ(startModule(true), 0) << wmctest::allLogs();
        ASSERT_EQ(refreshInventory(), 0) << wmctest::allLogs();
        ASSERT_EQ(wmc_recover_events(0), 0) << wmctest::allLogs();
        ASSERT_NE(action(), nullptr) << wmctest::allLogs();
        EXPECT_EQ(action()->state, PROV_REQ_NEW);
        EXPECT_EQ(action()->flags & 0x20, 0x20);
        EXPECT_EQ(action()->flags & kActionStartUnknown, 0);
        pfClockSet(kT0 + 30, 0);
        refresh();
        ASSERT_EQ(wmc_check_provision_requests(), 0) << wmctest::allLogs();
        ASSERT_EQ(calls(), 1) << lib_->calls();
        const std::string id = wmc_or_empty(action()->prvActionId);
        ASSERT_FALSE(id.empty()) << wmctest::allLogs();
        lib_->setAction(id.c_str(), c.libState, c.error != nullptr ? 5 : 0, c.error, "v2");
        if (c.libState == 3)
            lib_->setMachineState("v2", 1);
        for (int pass = 3; pass <= 6 && !provReqFinished(action()->state); pass++) {
            pfClockSet(kT0 + 15 * pass, 0);
            refresh();
            wmc_check_provision_requests();
            ASSERT_NE(action(), nullptr) << wmctest::allLogs();
        }
        EXPECT_EQ(action()->state, c.want) << wmctest::allLogs();
        EXPECT_EQ(wmc_or_empty(info("1")->errMessage),
                  std::string(c.error != nullptr ? c.error : ""));
        EXPECT_EQ(calls(), 1) << lib_->calls();
    }
}

}  // namespace
