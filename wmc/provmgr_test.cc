// Provisioning requests end to end against the library double: the module
// is started (synchronous or asynchronous mode), the inventory is read from
// the double, and requests are submitted, run, checked, queried and
// deleted with the clock injected.  The host's callbacks take over what
// they receive and free it here.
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
        ASSERT_EQ(wmc_init(&p), 0) << wmctest::allLogs();
        if (!synchronous) {
            ASSERT_EQ(wmc_init_prvlib(), 0);
            ASSERT_EQ(wmc_logon(), 0);
        }
    }
    void refresh() { ASSERT_EQ(wmc_update_inventory(1), 0) << wmctest::allLogs(); }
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
        auto* head = reinterpret_cast<listEntry*>(s->steps);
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
    };
    for (const auto& c : cases) {
        wmctest::logged().clear();
        EXPECT_EQ(submit(request("5", c.subs)), -1) << c.name;
        EXPECT_TRUE(hasLog(c.message)) << c.name << "\n" << wmctest::allLogs();
        EXPECT_EQ(wmcPm.requests->numEnts, 0) << c.name;
        EXPECT_EQ(wmc_is_machine_in_provisioning("v1"), 0) << c.name;
    }
    EXPECT_EQ(wmc_get_last_reqId(), 0);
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

}  // namespace
