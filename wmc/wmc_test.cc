// The module frame: start in its modes, the work directory, library loading
// and logon, the logon refresh, the periodic step and the state word.
#include "wmc/wmc.h"

#include <sys/stat.h>

#include <string>

#include "wmc/event.h"
#include "wmc/provmgr.h"
#include "wmc/resmgr.h"
#include "wmc/testsupport/wmcfixture.h"
#include "wmc/testsupport/wmcinv.h"
#include "wmc/wmcconf.h"

using wmctest::hasLog;

namespace {

class FrameTest : public wmctest::ModuleTest {
  protected:
    std::string workdir() const { return dir_.path() + "/work"; }
    // A configuration with a connect string, a work directory and the
    // synchronous (or asynchronous) mode.
    void writeGoodConf(bool synchronous = true, const std::string& extra = "") {
        writeConf("<ParametersConf>\n" + param("VR_CONNECT_STRING", "Admin::/opt") +
                  param("VR_WORKDIR", workdir()) +
                  param("VR_DISABLE_ASYNCHRONOUS_QUERY", synchronous ? "y" : "n") + extra +
                  "</ParametersConf>\n"
                  "<Templates><Template><Name>t1</Name><TRVNX_TemplateName>qt1"
                  "</TRVNX_TemplateName></Template></Templates>\n");
    }
};

TEST_F(FrameTest, MissingFileIsMinusTwoWithOnlyADebugLine) {
    wmc_hostParams p = params(WMC_MODE_CONF_ONLY);
    EXPECT_EQ(wmc_init(&p), -2);
    std::string expected =
        "wmc_check_zu_conf_file: " + confDir_ + "/vr_conf.clus.xml does not exist";
    EXPECT_TRUE(hasLog(expected, LOG_DEBUG));
    EXPECT_EQ(wmctest::logged().size(), 1u) << wmctest::allLogs();
    EXPECT_EQ(wmc_is_initialised_(), 0);

    wmctest::logged().clear();
    p.debug = 0;
    EXPECT_EQ(wmc_init(&p), -2);
    EXPECT_TRUE(wmctest::logged().empty()) << wmctest::allLogs();
}

TEST_F(FrameTest, RequiredStartFields) {
    wmc_hostParams p = params(WMC_MODE_CONF_ONLY | WMC_MODE_LOG_CONF_ONLY);
    p.zu_confdir = const_cast<char*>("");
    EXPECT_EQ(wmc_init(&p), -1);
    EXPECT_TRUE(hasLog("wmc_init_conf: VR_CONFDIR not given", LOG_WARNING));
    p = params(WMC_MODE_CONF_ONLY | WMC_MODE_LOG_CONF_ONLY);
    p.cluster_name = nullptr;
    EXPECT_EQ(wmc_init(&p), -1);
    EXPECT_TRUE(hasLog("wmc_init_conf: cluster_name not given", LOG_WARNING));
    EXPECT_EQ(_gparams.zu_confdir, nullptr);  // a failed start clears the parameters
}

TEST_F(FrameTest, ConfigurationOnlyChecksButDoesNotCreateTheWorkDirectory) {
    writeGoodConf();
    wmc_hostParams p = params(WMC_MODE_CONF_ONLY | WMC_MODE_LOG_CONF_ONLY);
    ASSERT_EQ(wmc_init(&p), 0) << wmctest::allLogs();
    EXPECT_TRUE(
        hasLog("_wmc_gparam_check: VR_WORKDIR <" + workdir() + "> does not exist", LOG_WARNING));
    EXPECT_FALSE(testutil::exists(workdir()));
    EXPECT_EQ(wmc_conf_has_errors(), 1);
    EXPECT_EQ(wmc_is_prvlib_loaded(), 0);
    EXPECT_EQ(std::string(wmc_get_zu_conf_path()), confDir_ + "/vr_conf.clus.xml");
    EXPECT_EQ(wmcInv.initialised, 0);
}

TEST_F(FrameTest, FullSynchronousStartLoadsLogsOnAndPreparesTheWorkDirectory) {
    wmctest::Double lib(WMC_TESTPRV_DIR);
    writeGoodConf();
    wmc_hostParams p = params(0);
    p.uid = 65534;
    ASSERT_EQ(wmc_init(&p), 0) << wmctest::allLogs();
    EXPECT_EQ(wmc_is_initialised_(), 1);
    EXPECT_EQ(wmc_is_prvlib_loaded(), 1);
    EXPECT_EQ(_gparams.wmc_status & WMC_STATUS_LOGGED_ON, WMC_STATUS_LOGGED_ON);
    EXPECT_NE(lib.calls().find("prv_Logon Admin::/opt"), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(workdir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_uid, 65534u);
    // The live log is open for appending and starts with its header line.
    ASSERT_EQ(stat((workdir() + "/vr.events").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 80);
    EXPECT_EQ(st.st_uid, 65534u);

    EXPECT_EQ(wmcInv.initialised, 1);
    EXPECT_EQ(wmcPm.initialised, 1);
    EXPECT_NE(wmcEv.stream, nullptr);
    EXPECT_EQ(wmcEv.live, workdir() + "/vr.events");
    EXPECT_EQ(wmcEv.maxFiles, 10);
    EXPECT_EQ(wmcEv.minInterval, 1800);
    EXPECT_EQ(wmcEv.maxReqs, 5000);
    EXPECT_EQ(wmc_is_async(), 0);
    EXPECT_EQ(wmc_has_worker(), 0);

    // Shut-down: the library stays loaded, the logon goes.
    EXPECT_EQ(wmc_set_state(WMC_STATE_SHUTDOWN), 0);
    EXPECT_EQ(wmc_is_initialised_(), 0);
    EXPECT_EQ(wmc_is_prvlib_loaded(), 1);
    EXPECT_NE(lib.calls().find("prv_Logoff"), std::string::npos);
    EXPECT_EQ(wmcInv.initialised, 0);
    EXPECT_EQ(wmcPm.initialised, 0);
    EXPECT_EQ(wmc_get_state() & WMC_STATE_SHUTDOWN, WMC_STATE_SHUTDOWN);
}

TEST_F(FrameTest, WorkDirectoryThatIsAFileFailsTheStart) {
    writeGoodConf();
    testutil::writeFile(workdir(), "x");
    wmc_hostParams p = params(0);
    EXPECT_EQ(wmc_init(&p), -1);
    EXPECT_TRUE(
        hasLog("_wmc_gparam_check: " + workdir() + " is not a directory; ignored", LOG_ERR));
    EXPECT_EQ(wmc_is_initialised_(), 0);
    EXPECT_EQ(_gparams.connect_string, nullptr);
}

TEST_F(FrameTest, EventFileThatIsASymlinkIsRefused) {
    _gparams.log_handler = wmctest::sink;
    mkdir(workdir().c_str(), 0755);
    symlink("/etc/passwd", (workdir() + "/vr.events").c_str());
    EXPECT_EQ(_wmc_check_event_path_permission(-1, workdir().c_str(), "vr.events"), -1);
    EXPECT_TRUE(
        hasLog("_wmc_check_event_path_permission: Failed fopen(" + workdir() + "/vr.events)"));
}

TEST_F(FrameTest, RefusedLogonIsNotAFailure) {
    wmctest::Double lib(WMC_TESTPRV_DIR);
    lib.accept("someone-else");
    writeGoodConf();
    wmc_hostParams p = params(0);
    ASSERT_EQ(wmc_init(&p), 0) << wmctest::allLogs();
    EXPECT_EQ(_gparams.wmc_status & WMC_STATUS_LOGGED_ON, 0);
    EXPECT_TRUE(hasLog("wmc_logon: failed zu_logon(Admin::/opt)", LOG_DEBUG));
    lib.accept("Admin::/opt");
    EXPECT_EQ(wmc_logon(), 0);
    EXPECT_EQ(_gparams.wmc_status & WMC_STATUS_LOGGED_ON, WMC_STATUS_LOGGED_ON);
}

TEST_F(FrameTest, MissingLibraryFailsTheSynchronousStart) {
    writeGoodConf();
    wmc_hostParams p = params(0);
    p.lib_path = const_cast<char*>(dir_.path().c_str());
    EXPECT_EQ(wmc_init(&p), -1);
    EXPECT_TRUE(hasLog("wmc_activate_prv: failed wmc_init_prvlib()", LOG_ERR));
    EXPECT_EQ(wmc_is_initialised_(), 0);
}

TEST_F(FrameTest, LogonRefreshKeepsTheConnectionForThreeMinutes) {
    wmctest::Double lib(WMC_TESTPRV_DIR);
    writeGoodConf();
    wmc_hostParams p = params(0);
    ASSERT_EQ(wmc_init(&p), 0);
    pfClockSet(2000000, 0);
    wmc_logon_refresh();
    pfClockSet(2000000 + 100, 0);
    wmc_logon_refresh();
    EXPECT_EQ(_gparams.wmc_status & WMC_STATUS_LOGGED_ON, WMC_STATUS_LOGGED_ON);
    lib.clearCalls();
    pfClockSet(2000000 + 300, 0);
    wmc_logon_refresh();
    EXPECT_EQ(_gparams.wmc_status & WMC_STATUS_LOGGED_ON, 0);
    EXPECT_EQ(lib.calls(), "prv_Logoff\n");
    EXPECT_EQ(wmc_logon(), 0);  // the next logon opens a new connection
    EXPECT_EQ(_gparams.wmc_status & WMC_STATUS_LOGGED_ON, WMC_STATUS_LOGGED_ON);
}

// A request in the manager's table whose one action powers the running
// VM machid off, as an administrator asks it (flag 0x1: whatever its
// time to live).
int registerPowerOff(const char* machid) {
    provStep* step = wmc_create_prov_step();
    wmc_add_action_to_step(step, wmc_new_prov_action(PROV_REQ_POWEROFF, WMC_MT_VM, "", 0, 0, 1,
                                                     machid, "", 0x1, "", ""));
    provSubRequest* sub = wmc_create_prov_subrequest();
    wmc_add_step_to_subrequest(sub, step, 1);
    provRequest* req = wmc_create_prov_request("NQX", "", "NQX", nullptr);
    wmc_add_subrequest_to_request(req, sub);
    char* id = nullptr;
    const int rc = register_provision_request(req, &id);
    if (rc != 0)
        wmc_free_prov_request(req);
    free(id);
    return rc;
}

TEST_F(FrameTest, PeriodicStepByMode) {
    wmctest::Double lib(WMC_TESTPRV_DIR);
    wmctest::PrvRec hv = wmctest::PrvRec::hypervisor("hv1", "hv1");
    hv.set(&hv.mut()->resgroup, "rg1");
    hv.mut()->maxmem = 8192;
    hv.mut()->ncpus = 8;
    lib.addMachine(*hv.get());
    wmctest::PrvRec vm = wmctest::PrvRec::vm("v1", "v1-host", "hv1");
    vm.mut()->maxmem = 1024;
    vm.mut()->ncpus = 1;
    lib.addMachine(*vm.get());
    wmc_periodic();
    EXPECT_EQ(lib.calls(), "");  // not started: nothing

    writeGoodConf(true, param("VR_VM_RESOURCE_GROUPS", "rg1"));
    wmc_hostParams p = params(WMC_MODE_INVENTORY_ONLY);
    ASSERT_EQ(wmc_init(&p), 0) << wmctest::allLogs();
    wmc_periodic();
    // The inventory is updated from the library; no request is checked.
    EXPECT_NE(lib.calls().find("prv_GetTemplates"), std::string::npos);
    EXPECT_NE(wmcInv.inventoryTime, 0);
    EXPECT_EQ(lib.calls().find("prv_GetActions"), std::string::npos) << lib.calls();

    p = params(0);
    ASSERT_EQ(wmc_init(&p), 0);
    ASSERT_EQ(wmc_update_inventory(1), 0);
    ASSERT_EQ(registerPowerOff("v1"), 0) << wmctest::allLogs();
    lib.clearCalls();
    wmc_periodic();
    // The check of the requests asks the library for the state of every
    // action at once and starts the request's step.
    EXPECT_NE(lib.calls().find("prv_GetActions"), std::string::npos) << lib.calls();
    EXPECT_NE(lib.calls().find("prv_ShutdownVM v1"), std::string::npos) << lib.calls();
    EXPECT_EQ(wmc_get_state() & WMC_STATE_INVENTORY, WMC_STATE_INVENTORY);
}

TEST_F(FrameTest, AsynchronousModeRunsTheWorkerStepsInline) {
    wmctest::Double lib(WMC_TESTPRV_DIR);
    writeGoodConf(false);
    wmc_hostParams p = params(0);
    ASSERT_EQ(wmc_init(&p), 0) << wmctest::allLogs();
    // Asynchronous start leaves the library to the worker steps.
    EXPECT_EQ(wmc_is_async(), 1);
    EXPECT_EQ(wmc_is_prvlib_loaded(), 0);
    pfClockSet(3000000, 0);
    // A provisioning request the batch system queued for the worker.
    zuProvReq z{};
    z.opcode = PROV_REQ_POWERON;
    z.mtype = WMC_MT_PM;
    z.machid = const_cast<char*>("pm1");
    prvAction* out = nullptr;
    ASSERT_EQ(wmc_enqueue_zu_prov_req("1.1.1.1", &z, &out), 0);
    auto queries = [&lib]() {
        std::string c = lib.calls();
        int n = 0;
        for (size_t at = c.find("prv_GetTemplates"); at != std::string::npos;
             at = c.find("prv_GetTemplates", at + 1))
            n++;
        return n;
    };
    wmc_periodic();
    EXPECT_EQ(wmc_is_prvlib_loaded(), 1);
    EXPECT_EQ(_gparams.wmc_status & WMC_STATUS_LOGGED_ON, WMC_STATUS_LOGGED_ON);
    EXPECT_EQ(queries(), 1);
    // The update of the same pass applied what the inline worker queued.
    EXPECT_NE(wmcInv.inventoryTime, 0);
    // The worker's steps: the queued request went to the library, then
    // the library's actions were polled.
    const std::string calls = lib.calls();
    const size_t powerOn = calls.find("prv_PowerOnPM pm1");
    ASSERT_NE(powerOn, std::string::npos) << calls;
    EXPECT_NE(calls.find("prv_GetActions", powerOn), std::string::npos) << calls;
    // Within the update interval no new inventory query is queued.
    pfClockSet(3000000 + 10, 0);
    wmc_periodic();
    EXPECT_EQ(queries(), 1);
    pfClockSet(3000000 + 15, 0);
    wmc_periodic();
    EXPECT_EQ(queries(), 2);
}

TEST_F(FrameTest, StateWordAndParameterCopy) {
    writeGoodConf(true, param("VR_VM_RESOURCE_GROUPS", "rg1"));
    wmc_hostParams p = params(WMC_MODE_CONF_ONLY);
    ASSERT_EQ(wmc_init(&p), 0);
    EXPECT_EQ(wmc_set_state(WMC_STATE_NO_SWITCH), 0);
    EXPECT_EQ(wmcEv.switchDisabled, 1);
    // Configuration-only: there is no inventory to save.
    EXPECT_FALSE(testutil::exists(workdir() + "/vr.inventory"));
    EXPECT_EQ(wmc_get_state(), WMC_STATE_NO_SWITCH);
    wmc_clear_state(WMC_STATE_NO_SWITCH);
    EXPECT_EQ(wmc_get_state(), 0);

    zuParams* z = wmc_get_zu_params();
    ASSERT_NE(z, nullptr);
    EXPECT_STREQ(z->vm_resource_groups, "rg1");
    EXPECT_STREQ(z->vm_prefix, "_vm_nqx_dyn_");
    EXPECT_STREQ(z->logon_name, "");
    EXPECT_STREQ(z->connect_string, "Admin::/opt");
    EXPECT_EQ(z->interval_updating_inventory, 15);
    wmc_free_zu_params(z);
    free(z);
}

TEST_F(FrameTest, DebugSwitchWorksWithoutAStart) {
    EXPECT_EQ(wmc_enable_debug(), 0);
    EXPECT_EQ(_gparams.debug, 1);
    EXPECT_EQ(wmc_disable_debug(), 0);
    EXPECT_EQ(_gparams.debug, 0);
}

TEST_F(FrameTest, ReconfigurationRereadsTheFile) {
    wmctest::Double lib(WMC_TESTPRV_DIR);
    writeGoodConf(true, param("VR_CLEAN_PERIOD", "60"));
    wmc_hostParams p = params(0);
    ASSERT_EQ(wmc_init(&p), 0);
    EXPECT_EQ(_gparams.provisioning_clean_period, 60);
    writeGoodConf(true, param("VR_CLEAN_PERIOD", "90"));
    ASSERT_EQ(wmc_config(&p, 0), 0) << wmctest::allLogs();
    EXPECT_EQ(_gparams.provisioning_clean_period, 90);
    EXPECT_EQ(wmc_is_initialised_(), 1);
    EXPECT_EQ(wmc_zuConfTemplate_exists("t1"), 1);
}

}  // namespace
