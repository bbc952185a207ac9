// The inventory model: dynamic names, look-ups by id and by official host
// name, duplicates, placeholders, templates and resource groups.
#include "wmc/resmgr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <vector>

#include "wmc/testsupport/wmcfixture.h"
#include "wmc/testsupport/wmcinv.h"

using wmctest::hasLog;
using wmctest::PrvRec;

namespace {

class InventoryTest : public wmctest::InventoryFixture {};

TEST_F(InventoryTest, DynamicNamesInOneSecondAndTheCounterWrap) {
    pfClockSet(1700000000, 0);
    wmcInv.nameCounter = 0;  // as at the start of a process
    std::string first = wmc_gen_dynamic_vm_name();
    std::string second = wmc_gen_dynamic_vm_name();
    EXPECT_EQ(first, "_vm_nqx_dyn__1700000000-1");
    EXPECT_EQ(second, "_vm_nqx_dyn__1700000000-2");
    for (int i = 3; i < 256; i++)
        wmc_gen_dynamic_vm_name();
    EXPECT_EQ(std::string(wmc_gen_dynamic_vm_name()), "_vm_nqx_dyn__1700000000-0");  // the 256th
    EXPECT_EQ(std::string(wmc_gen_dynamic_vm_name()), "_vm_nqx_dyn__1700000000-1");

    int64_t made = 0;
    EXPECT_EQ(wmc_is_dynamic_vm_name(first.c_str(), 0, &made), 1);
    EXPECT_EQ(made, 1700000000);
    struct Case {
        const char* name;
        int exact;
        int dynamic;
    } cases[] = {
        {"plainname", 0, 0},         {"_onlyfirst", 0, 0}, {"_VM_NQX_DYN__12-1", 1, 1},
        {"_VM_NQX_DYN__12-1", 0, 0}, {"other_12-1", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wmc_is_dynamic_vm_name(c.name, c.exact, nullptr), c.dynamic) << c.name;
}

TEST_F(InventoryTest, ConfiguredPrefixesGroupsAndMinimumLifetime) {
    _wmc_resmgr_fini();
    _gparams.vm_prefix = strdup("pre1 pre2");
    _gparams.vm_resource_groups = strdup("rgv");
    _gparams.host_ttl = -1;
    ASSERT_EQ(_wmc_resmgr_init(), 0);
    ASSERT_EQ(wmc_resmgr_conf(), 0);
    EXPECT_EQ(wmc_get_machine_min_ttl(), -1);  // "infinit" stays never
    EXPECT_EQ(wmc_is_dynamic_vm_name("pre2_5-1", 0, nullptr), 1);
    EXPECT_EQ(std::string(wmc_gen_dynamic_vm_name()).rfind("pre1_", 0), 0u);
    wmcRg* g = wmc_add_resourceGroup("rgv", WMC_MT_HV, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->info->flags, 0x2);
    EXPECT_EQ(wmc_is_resgroup_for_vms("rgv"), 1);
    EXPECT_EQ(wmc_add_resourceGroup("rgv", WMC_MT_VM, 0), g);
    EXPECT_EQ(g->info->types, WMC_MT_HV | WMC_MT_VM);
    _gparams.host_ttl = 5;
    ASSERT_EQ(wmc_resmgr_conf(), 0);
    EXPECT_EQ(wmc_get_machine_min_ttl(), 300);
}

TEST_F(InventoryTest, LookupsByIdAndOfficialName) {
    useResolver();
    wmcMcb* hv = addMachine(PrvRec::hypervisor("hv-id-1", "hv1"));
    ASSERT_NE(hv, nullptr);
    EXPECT_STREQ(hv->machine->machid, "hv1.example.com");
    EXPECT_STREQ(hv->prvMachineId, "hv-id-1");
    EXPECT_EQ(wmc_getmachinebyid("hv1.example.com"), hv->machine);
    EXPECT_EQ(wmc_getmachinebyhname("hv1.example.com"), hv->machine);
    EXPECT_EQ(wmc_getmachinebyhname("hv1-alias"), hv->machine);   // resolves to the official name
    EXPECT_EQ(wmc_get_machine_by_id("hv1", 0), hv->machine);      // a host name falls back
    EXPECT_EQ(wmc_get_machine_by_id("hv1", WMC_MT_VM), nullptr);  // a VM key never does

    wmcMcb* vm = addMachine(PrvRec::vm("vm-7", "vm7host", "hv1"));
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(wmc_getmachinebyid("vm-7"), vm->machine);
    EXPECT_EQ(wmc_getmachinebyhname("vm7host"), vm->machine);
    EXPECT_STREQ(vm->machine->hyperid, "hv1.example.com");
    char* h = wmc_get_hname_by_machineid("vm-7");
    EXPECT_STREQ(h, "vm7host.example.com");
    free(h);
    char* id = wmc_get_PRV_machineId("hv1-alias");
    EXPECT_STREQ(id, "hv-id-1");
    free(id);
    EXPECT_EQ(wmc_get_hv_resgroup("vm7host"), nullptr);
    EXPECT_TRUE(hasLog("wmc_get_hv_resgroup: machine <vm7host> is not a hypervisor"));

    // A second block under an existing id is refused and the first stays.
    wmcMcb* dup = wmc_new_mcb(PrvRec::vm("vm-7", "other", "hv1").get(), 0);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(_wmc_resmgr_addmach(dup, 0), -1);
    wmc_free_mcb(dup);
    EXPECT_EQ(wmc_getmachinebyid("vm-7"), vm->machine);
    EXPECT_EQ(wmc_getmachinebyhname("vm7host"), vm->machine);

    sList* vms = wmc_get_vm_machines();
    sList* pms = wmc_get_pm_machines();
    sList* all = wmc_get_all_machines();
    EXPECT_EQ(vms->count, 1);
    EXPECT_EQ(pms->count, 1);
    EXPECT_EQ(all->count, 2);
    for (sList* l : {vms, pms, all})
        wmc_list_free(l);

    _wmc_resmgr_fini();
    EXPECT_EQ(wmc_getmachinebyid("vm-7"), nullptr);
    EXPECT_EQ(wmc_getmachinebyhname("hv1"), nullptr);
    EXPECT_EQ(wmc_get_tcb_by_id("t"), nullptr);
}

TEST_F(InventoryTest, PlaceholderHandsItsKnowledgeToTheRealRecord) {
    wmcMcb* ph = nullptr;
    ASSERT_EQ(wmc_get_placeholder_by_hname("vmhost", 0, &ph), 0);
    ASSERT_NE(ph, nullptr);
    EXPECT_STREQ(ph->machine->machid, "#vmhost");
    ph->machine->mflags |= WMC_MF_CLOSED_BY_ADMIN;
    ph->machine->pstate |= WMC_PS_IN_PROVISION;
    wmc_addWorkinfoTo(&ph->machine->workinfo, "101");
    EXPECT_EQ(wmc_getmachinebyhname("vmhost"), ph->machine);
    sList* vms = wmc_get_vm_machines();
    EXPECT_EQ(vms->count, 0);  // a placeholder is in no list
    wmc_list_free(vms);

    // The backlog of the machine's key is applied too.
    ASSERT_EQ(wmc_resmgr_bury_machine_mflags("vm-9", 0, WMC_MF_NEED_RESTART), 0);
    wmcMcb* vm = addMachine(PrvRec::vm("vm-9", "vmhost", "hv1"));
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(wmc_getmachinebyhname("vmhost"), vm->machine);
    EXPECT_EQ(vm->machine->mflags & WMC_MF_NEED_RESTART, WMC_MF_NEED_RESTART);
    EXPECT_EQ(wmc_is_machine_in_backlog("vm-9"), 0);
    EXPECT_EQ(vm->machine->mflags & WMC_MF_CLOSED_BY_ADMIN, WMC_MF_CLOSED_BY_ADMIN);
    EXPECT_EQ(vm->machine->pstate & WMC_PS_IN_PROVISION, WMC_PS_IN_PROVISION);
    EXPECT_STREQ(wmc_get_first_workinfo(vm->machine), "101");
    EXPECT_EQ(ph->machine->mflags, 0u);
    EXPECT_EQ(ph->machine->workinfo, nullptr);

    // A hypervisor's placeholder is keyed by its host name itself.
    wmcMcb* hvph = nullptr;
    ASSERT_EQ(wmc_get_placeholder_by_hname("hvx", WMC_MT_HV, &hvph), 0);
    EXPECT_STREQ(hvph->machine->machid, "hvx");
    EXPECT_EQ(wmc_add_placeholder("hvx", WMC_MT_HV), 0);  // found, not made twice
    _wmc_resmgr_delmach_by_id("#vmhost");
    EXPECT_EQ(_wmc_getmcbbyid("#vmhost"), nullptr);
    EXPECT_EQ(wmc_getmachinebyhname("vmhost"), vm->machine);
}

TEST_F(InventoryTest, DeletingAVmLeavesNoDanglingListEntry) {
    wmcMcb* hv = addMachine(PrvRec::hypervisor("hv-id-1", "hv1"));
    wmcMcb* vm = addMachine(PrvRec::vm("vm-1", "vmh1", "hv1", 1));
    ASSERT_NE(hv, nullptr);
    ASSERT_NE(vm, nullptr);
    wmc_link_vm_to_hv(vm, hv);
    EXPECT_EQ(vm->hyper, hv);
    EXPECT_EQ(wmc_get_vmlist_on_hv("hv1")->count, 1);
    _wmc_resmgr_delmach_by_id("vm-1");
    EXPECT_EQ(hv->vmsOn->count, 0);
    EXPECT_EQ(hv->vmsAll->count, 0);
    _wmc_resmgr_delmach_by_id("hv1");
    EXPECT_EQ(wmc_getmachinebyhname("hv1"), nullptr);
}

TEST_F(InventoryTest, TemplatesByIdLibraryNameAndConfiguredName) {
    PrvRec::Template lib("tid-1", "qt1", 1, 1, "rgA");
    wmcTcb* tcb = wmc_new_tcb(lib.get());
    ASSERT_EQ(_wmc_resmgr_addtmpl(tcb), 0);
    wmcTcb* again = wmc_new_tcb(lib.get());
    EXPECT_EQ(_wmc_resmgr_addtmpl(again), -1);
    wmc_free_tcb(again);
    EXPECT_EQ(wmc_get_tcb_by_id("tid-1"), tcb);
    ASSERT_NE(wmc_get_tcbs_by_prv_name("qt1"), nullptr);
    EXPECT_EQ(wmc_get_tcbs_by_prv_name("qt1")->count, 1);

    wmcTemplate* copy = nullptr;
    ASSERT_EQ(wmc_copy_template(tcb->tmpl, &copy), 0);
    copy->name = strdup("conf1");
    ASSERT_EQ(wmc_add_template_by_name(copy), 0);
    wmcTemplate* copy2 = nullptr;
    ASSERT_EQ(wmc_copy_template(copy, &copy2), 0);
    EXPECT_EQ(wmc_add_template_by_name(copy2), -2);  // same tid under the name
    wmc_free_template(copy2);
    EXPECT_EQ(wmc_get_template_resources("conf1"), copy);
    wmcRg* g = wmc_get_resgroup("rgA");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->info->types, WMC_MT_VM);  // attribute bit 1: a template for VMs
    EXPECT_EQ(g->info->templates->count, 1);

    wmc_resmgr_clear_template_resources();
    EXPECT_EQ(wmc_get_template_resources("conf1"), nullptr);
    EXPECT_EQ(g->info->templates->count, 0);
}

TEST_F(InventoryTest, WorkinfoListsHaveNoDuplicates) {
    sList* list = nullptr;
    EXPECT_EQ(wmc_addWorkinfoTo(&list, "1"), 0);
    EXPECT_EQ(wmc_addWorkinfoTo(&list, "2"), 0);
    EXPECT_EQ(wmc_addWorkinfoTo(&list, "1"), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(wmc_removeWorkinfoFrom(&list, "1"), 0);
    EXPECT_EQ(list->count, 1);
    EXPECT_EQ(wmc_removeWorkinfoFrom(&list, "2"), 0);
    EXPECT_EQ(list, nullptr);  // an emptied list is freed
}

}  // namespace
