// Picking and validation over an inventory built from library records
// (synchronous mode; no library calls are made).
#include <cstdlib>
#include <string>
#include <vector>

#include "wmc/provmgr.h"
#include "wmc/resmgr.h"
#include "wmc/testsupport/wmcinv.h"

using wmctest::hasLog;
using wmctest::PrvRec;

namespace {

class PickTest : public wmctest::InventoryFixture {
  protected:
    wmcMcb* vm(const std::string& id, int mstate, int64_t lastPowerOn = 0, uint32_t mflags = 0,
               int ncpus = 2, int maxmem = 1024) {
        PrvRec r = PrvRec::vm(id, id + "-host", "hv1", mstate);
        r.mut()->lastPowerOn = lastPowerOn;
        r.mut()->ncpus = ncpus;
        r.mut()->maxmem = maxmem;
        wmcMcb* mcb = addMachine(r);
        EXPECT_NE(mcb, nullptr) << id;
        if (mcb != nullptr)
            mcb->machine->mflags |= mflags;
        return mcb;
    }
    static provAction action(int opcode, int flags = 0) {
        provAction a{};
        a.opcode = opcode;
        a.mtype = WMC_MT_VM;
        a.memory = -1;
        a.vcpus = -1;
        a.flags = flags;
        return a;
    }
    // The pick among the blocks, in the given order.
    static std::string pick(const std::vector<wmcMcb*>& blocks, const provAction& a) {
        sList* l = slistCreate();
        for (wmcMcb* b : blocks)
            slistAppend(l, b->machine);
        char* id = wmc_pick_a_machine_from_mlist_by_action(l, &a);
        std::string out = id != nullptr ? id : "";
        free(id);
        wmc_list_free(l);
        return out;
    }
};

TEST_F(PickTest, PreferenceByOpcode) {
    EXPECT_EQ(wmc_pick_preference(PROV_REQ_IDLEVM), 2);
    EXPECT_EQ(wmc_pick_preference(PROV_REQ_USEPM), 2);
    EXPECT_EQ(wmc_pick_preference(PROV_REQ_POWEROFF), 1);
    EXPECT_EQ(wmc_pick_preference(PROV_REQ_POWEROFF_FORCEFULLY), 1);
    EXPECT_EQ(wmc_pick_preference(PROV_REQ_NEWVM), 0);

    // Power-off: the longest powered on; on equal times the later one.
    wmcMcb* a = vm("a", 1, 100, WMC_MF_TTL_PASSED);
    wmcMcb* b = vm("b", 1, 50, WMC_MF_TTL_PASSED);
    wmcMcb* c = vm("c", 1, 50, WMC_MF_TTL_PASSED);
    struct Case {
        std::vector<wmcMcb*> order;
        const char* want;
    };
    const Case offCases[] = {{{a, b}, "b"}, {{b, a}, "b"}, {{b, c}, "c"}, {{c, b}, "b"}};
    for (const auto& k : offCases)
        EXPECT_EQ(pick(k.order, action(PROV_REQ_POWEROFF)), k.want);

    // Idle VM: one whose minimum time to live has not passed wins over an
    // earlier one whose has; without such a one the first qualifies.
    wmcMcb* d = vm("d", 1, 0, WMC_MF_TTL_PASSED);
    wmcMcb* e = vm("e", 1, 0, 0);
    provAction idle = action(PROV_REQ_IDLEVM);
    EXPECT_EQ(pick({d, e}, idle), "e");
    EXPECT_EQ(pick({d}, idle), "d");
    // First qualifying candidate for any other opcode.
    wmcMcb* f = vm("f", 2);
    wmcMcb* g = vm("g", 2);
    provAction on = action(PROV_REQ_POWERON);
    EXPECT_EQ(pick({a, f, g}, on), "f");
}

TEST_F(PickTest, NewVmFallsBackToAVmToPowerOffOutsideVmGroups) {
    PrvRec hv = PrvRec::hypervisor("hv1", "hv1");
    hv.set(&hv.mut()->resgroup, "rgA");
    wmcMcb* h = addMachine(hv);
    ASSERT_NE(h, nullptr);
    wmcMcb* busy = vm("busy", 1, 10, WMC_MF_TTL_PASSED);
    provAction a = action(PROV_REQ_NEWVM);
    a.host = const_cast<char*>("hv1");
    // Nothing is off: the second round takes a VM to power off.
    EXPECT_EQ(pick({busy}, a), "busy");
    EXPECT_TRUE(hasLog("no vms available to be power-ed on per NEWVM"));
    // A hypervisor of a VM resource group gets none.
    wmcRg* g = wmc_add_resourceGroup("rgA", WMC_MT_HV, 0x2);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(pick({busy}, a), "");
}

TEST_F(PickTest, HypervisorCapacity) {
    PrvRec hv = PrvRec::hypervisor("hv1", "hv1");
    hv.mut()->maxmem = 8192;
    hv.mut()->ncpus = 8;
    wmcMcb* h = addMachine(hv);
    ASSERT_NE(h, nullptr);
    wmc_link_vm_to_hv(vm("v1", 1, 0, 0, 4, 4096), h);
    wmc_link_vm_to_hv(vm("v2", 1, 0, 0, 2, 2048), h);
    struct Case {
        int mem, cpus, fits;
    };
    const Case cases[] = {{2048, 2, 1}, {4096, 2, 0}, {1024, 3, 0}, {0, 0, 1}};
    for (const auto& c : cases) {
        wmcMachine probe{};
        probe.maxmem = c.mem;
        probe.ncpus = c.cpus;
        EXPECT_EQ(wmc_is_affordable_vm_on_hv("hv1", &probe), c.fits) << c.mem << "/" << c.cpus;
    }
    wmcMachine probe{};
    EXPECT_EQ(wmc_is_affordable_vm_on_hv("v1", &probe), 0);
    EXPECT_TRUE(hasLog("wmc_is_affordable_vm_on_hv: <v1> is not a hypervisor"));
    EXPECT_EQ(wmc_is_affordable_vm_on_hv("nope", &probe), 0);
}

TEST_F(PickTest, ValidityCheckMatrix) {
    wmcMcb* on = vm("on", 1, 0, WMC_MF_TTL_PASSED);
    vm("off", 2);
    vm("susp", 4);
    wmcMcb* busy = vm("busy", 1);
    wmc_addWorkinfoTo(&busy->machine->workinfo, "77");
    wmcMcb* prov = vm("prov", 1);
    prov->machine->pstate |= WMC_PS_IN_PROVISION;
    wmcMcb* closed = vm("closed", 1);
    closed->machine->mflags |= WMC_MF_CLOSED_BY_ADMIN;
    wmcMcb* old = vm("old", 1);
    old->machine->mflags |= WMC_MF_MAX_LIFETIME;
    wmcMcb* bad = vm("bad", 1);
    bad->machine->mflags |= WMC_MF_PURGE;
    free(on->machine->templatename);
    on->machine->templatename = strdup("Tmpl");
    struct Case {
        const char* key;
        int type, checks;
        const char* templ;
        int ncpus, maxmem;
        int valid;
        const char* message;
    };
    const Case cases[] = {
        {"off", 4, 0x2 | 0x4, nullptr, -1, -1, 1, nullptr},
        {"susp", 4, 0x2 | 0x4, nullptr, -1, -1, 0, "machine <susp> is not ON or OFF"},
        {"susp", 4, 0x2 | 0x20, nullptr, -1, -1, 1, nullptr},
        {"off", 4, 0x4 | 0x20, nullptr, -1, -1, 1, nullptr},
        {"on", 4, 0x4, nullptr, -1, -1, 0, "machine <on> is not OFF"},
        {"off", 4, 0x2, nullptr, -1, -1, 0, "machine <off> is not ON"},
        {"on", 4, 0x20, nullptr, -1, -1, 0, "machine <on> is not SUSPENDED"},
        {"prov", 4, 0x1, nullptr, -1, -1, 0, "machine <prov> is in provisioning state"},
        {"busy", 4, 0x10, nullptr, -1, -1, 0, "machine <busy> has workinfo"},
        {"off", 4, 0x80, nullptr, -1, -1, 0, "machine <off>'s TTL not expired yet"},
        {"old", 4, 0x80, nullptr, -1, -1, 1, nullptr},
        {"old", 4, 0x100, nullptr, -1, -1, 0, "machine <old> is reached its max life time"},
        {"closed", 4, 0x200, nullptr, -1, -1, 0, "machine <closed> is hclosed"},
        {"nope", 4, 0x40, nullptr, -1, -1, 1, nullptr},
        {"on", 4, 0x40, nullptr, -1, -1, 0, "machine <on> still exists"},
        {"nope", 4, 0x2, nullptr, -1, -1, 0, "machine <nope> not found"},
        {"bad", 4, 0, nullptr, -1, -1, 0, "machine <bad> might be corrupted"},
        {"on", 2, 0, nullptr, -1, -1, 0, "machine <on> is a VM"},
        {"on", 4, 0, nullptr, 4, -1, 0, "machine <on> has <2> cpus"},
        {"on", 4, 0, nullptr, -1, 2048, 0, "machine <on> has <1024> mem"},
        {"on", 4, 0, nullptr, 2, 1024, 1, nullptr},
        {"on", 4, 0, "x tmpl", -1, -1, 1, nullptr},
        {"on", 4, 0, "any", -1, -1, 1, nullptr},
        {"on", 4, 0, "x y", -1, -1, 0, "has <Tmpl> template while seeking <x y> template"},
        {"off", 4, 0, "x", -1, -1, 0, "no template name for machine <off>"},
    };
    for (const auto& c : cases) {
        wmctest::logged().clear();
        EXPECT_EQ(wmc_isMachineValid(c.key, c.type, c.checks, c.templ, c.ncpus, c.maxmem), c.valid)
            << c.key << " " << std::hex << c.checks;
        if (c.message != nullptr) {
            EXPECT_TRUE(hasLog(c.message)) << c.message << "\n" << wmctest::allLogs();
        }
    }
    // The host's verdict, when it gives one.
    _gparams.is_host_ok = [](const char* host) { return std::string(host) == "on-host" ? 0 : 1; };
    EXPECT_EQ(wmc_isMachineValid("on", 4, 0x800, nullptr, -1, -1), 0);
    EXPECT_EQ(wmc_isMachineValid("off", 4, 0x800, nullptr, -1, -1), 1);
    _gparams.is_host_ok = nullptr;
}

TEST_F(PickTest, ByActionNeedsAHypervisorForVms) {
    provAction a = action(PROV_REQ_POWERON);
    EXPECT_EQ(wmc_pick_a_machine_by_action(&a), nullptr);
    EXPECT_TRUE(hasLog("wmc_pick_a_machine_by_action: no hypervisor name specified", LOG_ERR));
    PrvRec hv = PrvRec::hypervisor("hv1", "hv1");
    wmcMcb* h = addMachine(hv);
    ASSERT_NE(h, nullptr);
    wmcMcb* off = vm("off1", 2);
    wmc_link_vm_to_hv(off, h);  // an off VM does not occupy its hypervisor
    wmcMcb* on = vm("on1", 1);
    wmc_link_vm_to_hv(on, h);
    a = action(PROV_REQ_SAVEVM);
    a.host = const_cast<char*>("hv1");
    char* id = wmc_pick_a_machine_by_action(&a);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, "on1");
    free(id);
    // An idle VM on the hypervisor: the probe asks for a VM.
    char* idle = wmc_pick_idle_vm_on_hv(nullptr, -1, -1, "hv1");
    ASSERT_NE(idle, nullptr);
    EXPECT_STREQ(idle, "on1");
    free(idle);
    // With a template the VM must carry it.
    EXPECT_EQ(wmc_pick_idle_vm_on_hv("t9", -1, -1, "hv1"), nullptr);
    EXPECT_TRUE(hasLog("no template name for machine <on1>"));
}

}  // namespace
