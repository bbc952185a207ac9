// The provisioning adapter: the fixed answers of the daemon's inactive
// adapter, the host flags from the resources "vrhost" and "jobvm", and,
// with the adapter switched on for the test over the provisioning library
// double, the start that replays the module's event log and the inventory
// update that carries hypervisors and physical machines into the hosts of
// a small cluster.
#include "base/roq/core/zumod.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/core/testhooks.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/place/placereq.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"
#include "util/logger.h"
#include "util/params.h"
#include "wmc/event.h"
#include "wmc/provmgr.h"
#include "wmc/resmgr.h"
#include "wmc/testsupport/wmcinv.h"
#include "wmc/wmc.h"
#include "wmc/wmcconf.h"

namespace {

const time_t kT0 = 1700000000;

class Zumod : public testutil::HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        savedVr_ = logClass2[LC2_VR];
        savedCounter_ = hostUpdateCounter;
    }
    void TearDown() override {
        wmcFrameReset_();
        zumodReset_();
        lib_.reset();
        logClass2[LC2_VR] = savedVr_;
        hostUpdateCounter = savedCounter_;
        setMyHostForTest_(nullptr);
        pfClockReal();
        HostFixture::TearDown();
    }
    hostNode* server(const char* name, std::vector<std::string> res, const char* model = "") {
        HostFixture::Entry e(name, 1, model, "", std::move(res));
        return add(e);
    }
    // The module over the library double, its configuration and work
    // directory in the test's directory.
    void prepareModule() {
        lib_ = std::make_unique<wmctest::Double>(WMC_TESTPRV_DIR);
        conf_ = dir_.path() + "/vrconf";
        work_ = dir_.path() + "/vrwork";
        mkdir(conf_.c_str(), 0755);
        mkdir(work_.c_str(), 0755);
        auto param = [](const std::string& n, const std::string& v) {
            return "<Parameter name=\"" + n + "\"><Value>" + v + "</Value></Parameter>\n";
        };
        testutil::writeFile(
            conf_ + "/vr_conf.c1.xml",
            "<?xml version=\"1.0\"?>\n<vr_conf>\n<ParametersConf>\n" +
                param("VR_CONNECT_STRING", "Admin::/opt") + param("VR_WORKDIR", work_) +
                param("VR_DISABLE_ASYNCHRONOUS_QUERY", "y") +
                param("VR_VM_RESOURCE_GROUPS", "rg1") + "</ParametersConf>\n</vr_conf>\n");
        start_ = {};
        start_.lib_path = const_cast<char*>(WMC_TESTPRV_DIR);
        start_.zu_confdir = const_cast<char*>(conf_.c_str());
        start_.cluster_name = const_cast<char*>("c1");
        start_.version = const_cast<char*>("1.0");
        start_.uid = -1;
    }
    void machine(wmctest::PrvRec r, int ncpus, int maxmem, int mem) {
        r.set(&r.mut()->resgroup, "rg1");
        r.mut()->ncpus = ncpus;
        r.mut()->maxmem = maxmem;
        r.mut()->mem = mem;
        lib_->addMachine(*r.get());
    }
    std::unique_ptr<wmctest::Double> lib_;
    std::string conf_, work_;
    wmc_hostParams start_ = {};
    char savedVr_ = 0;
    int savedCounter_ = 0;
};

TEST_F(Zumod, InactiveAdapterGivesFixedAnswers) {
    hostNode* b = server("hostb", {"vrhost"}, "X64");
    hostNode* c = server("hostc", {});
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    const uint32_t status = b->status[0];
    const int counter = hostUpdateCounter;
    EXPECT_EQ(zumod_is_enabled(), 0);
    EXPECT_EQ(zumod_startup(), 0);
    EXPECT_EQ(wmc_get_state(), 0);  // the module was not started
    EXPECT_EQ(zumod_is_inventory_ready(), 0);
    for (const char* name : {"", "hostb", "nosuch"})
        EXPECT_EQ(zumod_update_host_resources_byname(name), 0) << name;
    zumod_update_inventory(2);
    zumod_update_inventory(0);
    EXPECT_EQ(b->status[0], status);
    EXPECT_EQ(b->hostFlags & (ZUMOD_HFLAG_HYPERVISOR | ZUMOD_HFLAG_PHYSICAL), 0u);
    EXPECT_EQ(hostUpdateCounter, counter);
    EXPECT_EQ(zumod_host_is_ready(nullptr), 0);
    EXPECT_EQ(zumod_host_is_ready(b), 0);
    b->status[0] |= VM_READY_BIT;  // only the inventory update sets it
    EXPECT_EQ(zumod_host_is_ready(b), 1);
    // Without a module no machine is known: every host may go.
    EXPECT_EQ(zumod_can_ve_get_removed(""), 1);
    EXPECT_EQ(zumod_can_ve_get_removed("hostb"), 1);
    EXPECT_EQ(zumod_is_vrhost("hostb"), 1);
    EXPECT_EQ(zumod_is_vrhost("hostc"), 0);
    EXPECT_EQ(zumod_is_vrhost("nosuch"), 0);
    zumod_fini();
    EXPECT_EQ(zumod_update_shortInfo(), 0);
}

TEST_F(Zumod, TheModulesSettingsAreReportedOnceAndIgnored) {
    testutil::EnvVar host("VIRTUAL_HOSTNAME", "h1");
    testutil::TempDir logDir;
    nq_openlog("roq", logDir.path().c_str(), 0, "LOG_DEBUG");
    const std::string notice =
        "zumod_startup: NQX_VR_CONFDIR is set (/etc/vr), but this program does not start the VM "
        "provisioning module; its settings are ignored";
    auto count = [&]() {
        const std::string log = testutil::readFile(logDir.file("roq.log.h1.txt"));
        int n = 0;
        for (size_t at = log.find(notice); at != std::string::npos; at = log.find(notice, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(zumod_startup(), 0);
    EXPECT_EQ(count(), 0);  // no settings, nothing to say
    testutil::setParam(NQP_NQX_VR_CONFDIR, "/etc/vr");
    EXPECT_EQ(zumod_startup(), 0);
    EXPECT_EQ(zumod_startup(), 0);
    testutil::setParam(NQP_NQX_VR_CONFDIR, nullptr);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(zumod_is_enabled(), 0);
    EXPECT_EQ(wmc_get_state(), 0);  // the module was not started
    resetLogger_();
}

TEST_F(Zumod, HostFlagsFollowTheResources) {
    struct Case {
        const char* name;
        std::vector<std::string> res;
        uint32_t before;
        uint32_t flags;
        bool warned;
    } cases[] = {
        {"hostb", {"vrhost"}, 0, HFLAG_VRHOST, false},
        {"hostc", {"jobvm"}, 0, HFLAG_JOBVM, false},
        {"hostd", {"vrhost", "jobvm"}, 0, 0, true},
        {"hoste", {"linux"}, 0, 0, false},
        // Never cleared by the resources, but a host that ends with both
        // loses both.
        {"h1", {"linux"}, HFLAG_VRHOST, HFLAG_VRHOST, false},
        {"hosta", {"jobvm"}, HFLAG_VRHOST, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hostNode* h = server(c.name, c.res);
        ASSERT_NE(h, nullptr);
        h->hostFlags = (h->hostFlags & ~(HFLAG_VRHOST | HFLAG_JOBVM)) | c.before;
        zumod_set_hostflag(h);
        EXPECT_EQ(h->hostFlags & (HFLAG_VRHOST | HFLAG_JOBVM), c.flags);
        EXPECT_EQ(log_.has(std::string("zumod_set_hostflag: host ") + c.name +
                           " cannot be a Vennamo server host and a job virtual machine host at "
                           "the same time, ignore this host"),
                  c.warned);
    }
    zumod_set_hostflag(nullptr);
}

TEST_F(Zumod, EnabledStartReplaysTheEventLog) {
    prepareModule();
    pfClockSet(kT0, 0);
    // A module that ran before and logged one request.
    wmc_hostParams p = start_;
    p.log_handler = zumod_log_handler;
    ASSERT_EQ(wmc_init(&p), 0) << log_.messages().size();
    provRequest* r = wmc_create_prov_request("tester", nullptr, "12", nullptr);
    ASSERT_EQ(wmc_log_provreq_new("7", r), 0);
    wmc_free_prov_request(r);
    provAction* act = wmc_new_prov_action(PROV_REQ_POWEROFF, 4, "t1", 512, 2, 1, "v1", "hostb", 0,
                                          nullptr, nullptr);
    ASSERT_EQ(wmc_log_action_new("7", 1, 1, 1, act), 0);
    wmc_free_prov_action(act);
    wmcFrameReset_();

    zumodSetEnabled_(1, 0, &start_);
    ASSERT_EQ(zumod_startup(), 0);
    EXPECT_EQ(zumod_is_enabled(), 1);
    EXPECT_NE(wmc_get_provInfo_by_id("7", nullptr), nullptr);
    EXPECT_EQ(wmc_get_last_reqId(), 7);
    zumod_fini();
    EXPECT_EQ(wmc_get_provInfo_by_id("7", nullptr), nullptr);

    // A module that cannot start leaves the adapter off.
    zumodReset_();
    wmc_hostParams bad = start_;
    bad.zu_confdir = const_cast<char*>("/nonexistent");
    zumodSetEnabled_(1, 0, &bad);
    EXPECT_EQ(zumod_startup(), -1);
    EXPECT_EQ(zumod_is_enabled(), 0);
    EXPECT_TRUE(log_.has("zumod_startup: failed wmc_init(), provisioning adapter disabled"));
}

TEST_F(Zumod, InventoryUpdateCarriesMachinesIntoHosts) {
    logClass2[LC2_VR] = 1;
    hostNode* a = server("hosta", {"vrhost"}, "X64");
    hostNode* b = server("hostb", {"vrhost"}, "X64");  // hypervisor, on
    hostNode* c = server("hostc", {"vrhost"}, "X64");  // hypervisor, off
    hostNode* d = server("hostd", {"vrhost"}, "X64");  // physical machine
    hostNode* e = server("hoste", {"vrhost"}, "X64");  // unknown to the module
    hostNode* h1 = server("h1", {});                   // no provisioning server
    ASSERT_TRUE(a && b && c && d && e && h1);
    setMyHostForTest_(a);
    prepareModule();
    machine(wmctest::PrvRec::hypervisor("hosta", "hosta", "LINUX"), 8, 16384, 9000);
    machine(wmctest::PrvRec::hypervisor("hostb", "hostb", "LINUX"), 8, 16384, 9000);
    wmctest::PrvRec off = wmctest::PrvRec::hypervisor("hostc", "hostc", "LINUX");
    off.mut()->mstate = 3;
    machine(off, 4, 8192, 100);
    machine(wmctest::PrvRec::pm("hostd", "hostd", 1), 2, 4096, 0);
    machine(wmctest::PrvRec::hypervisor("h1", "h1", "LINUX"), 8, 16384, 9000);
    machine(wmctest::PrvRec::vm("v1", "vm1", "h1"), 1, 1024, 512);
    machine(wmctest::PrvRec::vm("v2", "vm2", "hostb"), 1, 1024, 512);
    machine(wmctest::PrvRec::vm("v3", "vm3", "h1"), 1, 1024, 512);
    pfClockSet(kT0, 0);
    zumodSetEnabled_(1, 60, &start_);
    ASSERT_EQ(zumod_startup(), 0);
    b->inactivityCount = 3;
    b->status[1] = 0xffu;
    const uint32_t aStatus = a->status[0];
    const int counter = hostUpdateCounter;

    zumod_update_inventory(2);
    EXPECT_EQ(zumod_is_inventory_ready(), 1);
    // The local host is left alone.
    EXPECT_EQ(a->status[0], aStatus);
    EXPECT_EQ(a->hostFlags & ZUMOD_HFLAG_HYPERVISOR, 0u);
    // A hypervisor that is on: ready, its type, configuration and load.
    EXPECT_EQ(zumod_host_is_ready(b), 1);
    EXPECT_EQ(b->hostFlags & (ZUMOD_HFLAG_HYPERVISOR | ZUMOD_HFLAG_PHYSICAL),
              ZUMOD_HFLAG_HYPERVISOR);
    EXPECT_EQ(b->hostType, findHostTypeNo("LINUX"));
    EXPECT_STREQ(b->statInfo.hostType, "LINUX");
    EXPECT_EQ(b->statInfo.maxCpus, 8);
    EXPECT_EQ(b->statInfo.maxMem, 16384);
    EXPECT_EQ(b->inactivityCount, 0);
    EXPECT_EQ(b->status[1], 0u);
    EXPECT_FLOAT_EQ(b->rawLoadIndex[MEM], 9000.0f);
    EXPECT_FLOAT_EQ(b->rawLoadIndex[R15S], 0.0f);
    EXPECT_EQ(b->lastLoadTime, kT0);
    EXPECT_TRUE(log_.has("NQX Vennamo host hostb configuration changes, need to update morvd"));
    // Off: not ready, and counted unavailable by the master.
    EXPECT_EQ(zumod_host_is_ready(c), 0);
    EXPECT_EQ(c->inactivityCount, hostInactivityLimit + retryLimit);
    EXPECT_TRUE(log_.has("Vennamo host hostc is not on state <2>"));
    // A physical machine: ready; memory 0 is no value.
    EXPECT_EQ(zumod_host_is_ready(d), 1);
    EXPECT_EQ(d->hostFlags & (ZUMOD_HFLAG_HYPERVISOR | ZUMOD_HFLAG_PHYSICAL), ZUMOD_HFLAG_PHYSICAL);
    EXPECT_EQ(d->statInfo.maxCpus, 2);
    EXPECT_FLOAT_EQ(d->rawLoadIndex[MEM], 2147483648.0f);
    EXPECT_TRUE(log_.has("zunda cluster module does not know the host hoste"));
    EXPECT_EQ(zumod_host_is_ready(e), 0);
    EXPECT_EQ(zumod_host_is_ready(h1), 0);
    EXPECT_EQ(hostUpdateCounter, counter + 2);

    // Within the interval nothing is read again.
    b->status[0] &= ~static_cast<uint32_t>(VM_READY_BIT);
    pfClockSet(kT0 + 59, 0);
    zumod_update_inventory(2);
    EXPECT_EQ(zumod_host_is_ready(b), 0);
    pfClockSet(kT0 + 60, 0);
    zumod_update_inventory(2);
    EXPECT_EQ(zumod_host_is_ready(b), 1);
    EXPECT_EQ(hostUpdateCounter, counter + 2);  // unchanged configurations

    // Removal: a suspended machine, or one on a provisioning server, stays.
    auto* v1 = const_cast<wmcMachine*>(wmc_getmachinebyhname("vm1"));
    ASSERT_NE(v1, nullptr);
    for (int state : {WMC_MS_SUSPENDING, WMC_MS_SUSPEND}) {
        v1->state = state;
        EXPECT_EQ(zumod_can_ve_get_removed("vm1"), 0) << state;
    }
    v1->state = WMC_MS_ON;
    EXPECT_EQ(zumod_can_ve_get_removed("vm1"), 1);
    EXPECT_EQ(zumod_can_ve_get_removed("vm2"), 0);
    EXPECT_EQ(zumod_can_ve_get_removed("vm3"), 1);
    EXPECT_EQ(zumod_can_ve_get_removed("nosuch"), 1);
    // A machine without template has no resources to refresh.
    EXPECT_EQ(zumod_update_host_resources_byname(""), -1);
    EXPECT_EQ(zumod_update_host_resources_byname("nosuch"), -1);
    EXPECT_EQ(zumod_update_host_resources_byname("hostb"), -1);
    EXPECT_TRUE(log_.has("empty template name for host hostb"));
}

TEST_F(Zumod, TemplateResourcesMoveToTheHost) {
    hostNode* b = server("hostb", {"vrhost"}, "X64");
    ASSERT_NE(b, nullptr);
    zuResAttr fs = {const_cast<char*>("fs"), ZU_RES_BOOLEAN, const_cast<char*>("1")};
    zuResAttr type = {const_cast<char*>("type"), ZU_RES_STRING, const_cast<char*>("LINUX")};
    zuResAttr swp = {const_cast<char*>("swp"), ZU_RES_NUMERIC, const_cast<char*>("2048")};
    zuResAttr bad = {const_cast<char*>("bogus"), ZU_RES_BOOLEAN, const_cast<char*>("1")};
    zuResAttr* list[] = {&fs, &type, &swp, &bad};
    wmcTemplate t = {};
    t.nresources = 4;
    t.resources = list;
    wmcMachine m = {};
    m.hname = const_cast<char*>("hostb");
    ASSERT_EQ(zumod_update_host_resources(&m, nullptr, &t), 0);
    EXPECT_EQ(hostHasResBit(b, findShortInfoResNo("fs")), 1);
    EXPECT_EQ(b->hostType, findHostTypeNo("LINUX"));
    EXPECT_FLOAT_EQ(b->loadIndex[SWP], 2048.0f);
    EXPECT_FLOAT_EQ(b->rawLoadIndex[SWP], 2048.0f);
    EXPECT_TRUE(log_.has("zumod_update_host_resources: Bad resouce name <bogus>"));
    // Refused: no new resources, no host name, no such server.
    EXPECT_EQ(zumod_update_host_resources(&m, nullptr, nullptr), -1);
    EXPECT_EQ(zumod_update_host_resources(nullptr, nullptr, &t), -1);
    m.hname = const_cast<char*>("nosuch");
    EXPECT_EQ(zumod_update_host_resources(&m, nullptr, &t), -1);
    m.hname = nullptr;
    EXPECT_EQ(zumod_update_host_resources(&m, nullptr, &t), -1);
}

}  // namespace
