// Reading the XML configuration: stored values, messages and the
// configuration-problem flag for a table of fixtures, then resource groups,
// templates, template resources and the connection string.
#include "wmc/wmcconf.h"

#include <climits>
#include <functional>
#include <string>

#include "msg/records_shared.h"
#include "wmc/resmgr.h"
#include "wmc/testsupport/wmcfixture.h"

using wmctest::hasLog;

namespace {

const std::string kConnect = "<ParametersConf>\n" +
                             std::string("<Parameter name=\"VR_CONNECT_STRING\"><Value>") +
                             "Admin::/x</Value></Parameter>\n</ParametersConf>\n";

class ConfTest : public wmctest::ModuleTest {
  protected:
    // Reads body in configuration-only mode with every message kept.
    int read(const std::string& body, sharedInfo* resources = nullptr) {
        writeConf(body);
        wmc_hostParams p = params(WMC_MODE_CONF_ONLY | WMC_MODE_LOG_CONF_ONLY);
        p.resource_table = resources;
        return wmc_init(&p);
    }
    static std::string params(const std::string& inner) {
        return "<ParametersConf>\n" + inner + "</ParametersConf>\n";
    }
    using wmctest::ModuleTest::params;
};

TEST_F(ConfTest, ParameterTable) {
    struct Case {
        const char* what;
        std::string parameters;
        std::function<bool()> stored;
        const char* message;  // null: none expected
        int bad;
    } cases[] = {
        {"defaults", "",
         [] {
             return _gparams.interval_updating_inventory == 15 &&
                    _gparams.provisioning_clean_period == 1800 &&
                    _gparams.timeout_provisioning_request == INT_MAX &&
                    _gparams.host_maxLifeTime == -1 && _gparams.uninstall_period == 1440 &&
                    _gparams.livemig_duration_per_gb == 8 && _gparams.vm_prefix == nullptr;
         },
         nullptr, 0},
        {"clean period 0", param("VR_CLEAN_PERIOD", "0"),
         [] { return _gparams.provisioning_clean_period == 1800; },
         "_wmc_conf_param_prov_clean_period: Reading file <", 1},
        {"clean period at the strict bound", param("VR_CLEAN_PERIOD", "2147483647"),
         [] { return _gparams.provisioning_clean_period == 1800; },
         "the specified provision clean period <2147483647> is invalid, now the default value "
         "<1800> will be used",
         1},
        {"clean period good", param("VR_CLEAN_PERIOD", "60"),
         [] { return _gparams.provisioning_clean_period == 60; }, nullptr, 0},
        {"min ttl infinit", param("VR_MACHINE_MIN_TTL", "INFINIT"),
         [] { return _gparams.host_ttl == -1; }, nullptr, 0},
        {"max lifetime below min ttl",
         param("VR_MACHINE_MAX_LIFETIME", "30") + param("VR_MACHINE_MIN_TTL", "60"),
         [] { return _gparams.host_maxLifeTime == -1 && _gparams.host_ttl == 60; },
         " wmc_check_zu_params_relation: VR_MACHINE_MAX_LIFETIME (30) must be larger than "
         "VR_MACHINE_MIN_TTL (60); setting to the default value (infinit).",
         1},
        {"timeout below the intervals", param("VR_PROVISION_REQUEST_TIMEOUT", "10"),
         [] { return _gparams.timeout_provisioning_request == INT_MAX; },
         "VR_PROVISION_REQUEST_TIMEOUT (10) must be greater than "
         "VR_PROVISION_REQUEST_UPDATE_INTERVAL (15)",
         1},
        {"grace period not below the timeout",
         param("VR_PROVISION_REQUEST_TIMEOUT", "100") + param("VR_REPROVISION_GRACE_PERIOD", "100"),
         [] {
             return _gparams.reprovision_grace_period == 0 &&
                    _gparams.timeout_provisioning_request == 100;
         },
         "VR_REPROVISION_GRACE_PERIOD (100) must be smaller than VR_PROVISION_REQUEST_TIMEOUT "
         "(100)",
         1},
        {"ineligible period without threshold",
         param("VR_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS", "0"),
         [] { return _gparams.time_period_host_ineligible_by_threshold == 0; },
         "cannot be configured when VR_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS (0) is "
         "disabled; ignored.",
         1},
        {"interval not an integer", param("VR_INVENTORY_UPDATE_INTERVAL", "abc"),
         [] { return _gparams.interval_updating_inventory == 15; },
         "Value <abc> of VR_INVENTORY_UPDATE_INTERVAL is not a non-negative integer between 1 "
         "and 2147483646; setting to the default value (15)",
         1},
        {"threshold negative", param("VR_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS", "-3"),
         [] { return _gparams.host_ineligible_threshold_num_failed_requests == 5; },
         "at line <5>,  Value <-3> of VR_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS is not a "
         "non-negative integer between 0 and 2147483646; setting to the default value (5).",
         1},
        {"exec time infinit", param("VR_LIVEMIG_MAX_EXEC_TIME", "infinit"),
         [] { return _gparams.livemig_max_exec_time == INT_MAX; }, nullptr, 0},
        {"down time bad", param("VR_LIVEMIG_MAX_DOWN_TIME", "-1"),
         [] { return _gparams.livemig_max_down_time == 0; },
         "the specified livemig max_down_time <-1> is invalid", 1},
        {"prefix of two values",
         "<Parameter name=\"VR_VM_PREFIX\"><Value>abc</Value><Value>d-e_f</Value></Parameter>\n",
         [] { return std::string(_gparams.vm_prefix) == "abc d-e_f"; }, nullptr, 0},
        {"prefix word of 40", param("VR_VM_PREFIX", "a " + std::string(40, 'p')),
         [] { return std::string(_gparams.vm_prefix) == "a " + std::string(40, 'p'); }, nullptr, 0},
        {"prefix word too long", param("VR_VM_PREFIX", "a " + std::string(41, 'p')),
         [] { return std::string(_gparams.vm_prefix) == "_vm_nqx_dyn_"; },
         "the default VM prefix <_vm_nqx_dyn_> will be used", 1},
        {"memory sizes",
         "<Parameter name=\"VR_VM_MEMSIZE_DEFINED\"><memsize>2048</memsize><memsize> 1024 "
         "</memsize><memsize>2048</memsize></Parameter>\n",
         [] { return std::string(_gparams.vmsize_offering) == "1024, 2048"; }, nullptr, 0},
        {"memory size not a number",
         "<Parameter name=\"VR_VM_MEMSIZE_DEFINED\"><memsize>512</memsize><memsize>x</memsize>"
         "</Parameter>\n",
         [] { return _gparams.vmsize_offering == nullptr; }, "value<x> not valid; Ignored", 1},
        {"memory size not a number after a good one",
         "<Parameter name=\"VR_VM_MEMSIZE_DEFINED\"><memsize>512</memsize></Parameter>\n"
         "<Parameter name=\"VR_VM_MEMSIZE_DEFINED\"><memsize>x</memsize></Parameter>\n",
         [] { return std::string(wmc_or_empty(_gparams.vmsize_offering)) == "512"; },
         "value<x> not valid; Ignored", 1},
        {"yes or no refused", param("VR_DISABLE_ASYNCHRONOUS_QUERY", "maybe"),
         [] { return _gparams.disable_asynch == 0; },
         "value <maybe> of VR_DISABLE_ASYNCHRONOUS_QUERY is not y|yes|n|no; setting to the "
         "default value (no).",
         1},
        {"yes",
         param("VR_DISABLE_ASYNCHRONOUS_QUERY", "YES") + param("VR_POSTACTION_PER_STEP", "y"),
         [] { return _gparams.disable_asynch == 1 && _gparams.post_action_per_step == 1; }, nullptr,
         0},
        {"texts",
         param("VR_WORKDIR", "/w") + param("VR_LOGON_NAME", "op") +
             "<Parameter name=\"VR_VM_RESOURCE_GROUPS\"><Value>rg1</Value><Value>rg2"
             "</Value></Parameter>\n",
         [] {
             return std::string(_gparams.wmc_workdir) == "/w" &&
                    std::string(_gparams.logon_name) == "op" &&
                    std::string(_gparams.vm_resource_groups) == "rg1 rg2";
         },
         "_wmc_gparam_check: VR_WORKDIR </w> does not exist", 1},
        {"no value keeps the default", "<Parameter name=\"VR_CLEAN_PERIOD\"></Parameter>\n",
         [] { return _gparams.provisioning_clean_period == 1800; }, nullptr, 0},
        {"unknown parameter", param("VR_NO_SUCH", "1"), [] { return true; },
         "wmc_construct_zu_param: Reading file <", 1},
        {"parameter without name", "<Parameter><Value>1</Value></Parameter>\n", [] { return true; },
         "wmc_construct_zu_params: failed wmc_construct_zu_param()", 0},
    };
    for (const auto& c : cases) {
        wmcFrameReset_();
        wmctest::logged().clear();
        std::string body = params(param("VR_CONNECT_STRING", "Admin::/x") + c.parameters);
        ASSERT_EQ(read(body), 0) << c.what << "\n" << wmctest::allLogs();
        EXPECT_TRUE(c.stored()) << c.what;
        if (c.message != nullptr) {
            EXPECT_TRUE(hasLog(c.message)) << c.what << "\n" << wmctest::allLogs();
        }
        EXPECT_EQ(wmc_conf_has_errors(), c.bad) << c.what << "\n" << wmctest::allLogs();
    }
}

TEST_F(ConfTest, UnknownTagsAndBadFiles) {
    ASSERT_EQ(read(kConnect + "<Bogus/>\n"), 0);
    EXPECT_TRUE(hasLog("wmc_construct_zu_conf: Reading file <" + confDir_ +
                       "/vr_conf.clus.xml> at line <6>,  Bogus is not a valid tag; ignored."));
    EXPECT_EQ(wmc_conf_has_errors(), 1);

    wmcFrameReset_();
    testutil::writeFile(confDir_ + "/vr_conf.clus.xml",
                        "<vr_conf>\n<ParametersConf>\n\n<unclosed></vr_conf>");
    wmc_hostParams p = params(WMC_MODE_CONF_ONLY | WMC_MODE_LOG_CONF_ONLY);
    EXPECT_EQ(wmc_init(&p), -1);
    // The syntax error names its file and line.
    EXPECT_TRUE(hasLog("wmc_read_zu_conf: failed xmlReadFile(): " + confDir_ +
                       "/vr_conf.clus.xml is not valid, line 4: "))
        << wmctest::allLogs();
    EXPECT_TRUE(hasLog("wmc_init_zu_conf: failed wmc_read_zu_conf()"));

    wmcFrameReset_();
    testutil::writeFile(confDir_ + "/vr_conf.clus.xml", "");
    EXPECT_EQ(wmc_init(&p), -1);
    EXPECT_TRUE(hasLog("wmc_read_zu_conf: failed lstat() of file: "));
}

TEST_F(ConfTest, ConnectStringAndInstallDirectory) {
    // No connect string and no usable install directory: the reading fails.
    std::string missing = dir_.path() + "/missing";
    ASSERT_EQ(read(params(param("VR_TRVNX_INSTALL_DIR", missing))), -1);
    EXPECT_TRUE(hasLog("wmc_init_zu_conf: VR_CONNECT_STRING not configured", LOG_WARNING));
    EXPECT_TRUE(hasLog("VR_TRVNX_INSTALL_DIR <" + missing + "> not valid;", LOG_DEBUG2));

    // An install directory without kernel/conf gives no connect string either.
    wmcFrameReset_();
    wmctest::logged().clear();
    std::string half = dir_.path() + "/half";
    for (const char* d : {"", "/virtualization", "/virtualization/conf", "/kernel"})
        mkdir((half + d).c_str(), 0755);
    testutil::writeFile(half + "/virtualization/conf/KZOManager.xml", "");
    ASSERT_EQ(read(params(param("VR_TRVNX_INSTALL_DIR", half))), -1);
    EXPECT_TRUE(hasLog("wmc_init_zu_conf: VR_CONNECT_STRING not configured", LOG_WARNING));

    // With a connect string the missing directory is only a debug line.
    wmcFrameReset_();
    wmctest::logged().clear();
    ASSERT_EQ(read(kConnect), 0);
    EXPECT_TRUE(
        hasLog(" wmc_check_zu_params_relation: VR_TRVNX_INSTALL_DIR not configured", LOG_DEBUG2));
    EXPECT_EQ(wmc_conf_has_errors(), 0);
    EXPECT_STREQ(_gparams.connect_string, "Admin::/x");

    // A complete install directory gives the connect string.
    wmcFrameReset_();
    std::string inst = dir_.path() + "/inst";
    for (const char* d : {"", "/virtualization", "/virtualization/conf", "/kernel", "/kernel/conf"})
        mkdir((inst + d).c_str(), 0755);
    testutil::writeFile(inst + "/virtualization/conf/KZOManager.xml", "");
    testutil::writeFile(inst + "/kernel/conf/admin.xml", "");
    ASSERT_EQ(read(params(param("VR_TRVNX_INSTALL_DIR", inst) + param("VR_LOGON_NAME", "op"))), 0)
        << wmctest::allLogs();
    EXPECT_EQ(std::string(_gparams.connect_string), "op::" + inst);
    EXPECT_EQ(std::string(_gparams.kernel_confdir), inst + "/kernel/conf");
}

const std::string kTemplates =
    "<Templates>\n"
    " <Template><Name>t1</Name><TRVNX_TemplateName>qt1</TRVNX_TemplateName>"
    "<PostProvisioningScriptName>s1</PostProvisioningScriptName></Template>\n"
    " <Template><Name>t2</Name></Template>\n"
    "</Templates>\n";

TEST_F(ConfTest, ResourceGroupsBeforeTemplatesAndTheAllKeyword) {
    std::string groups =
        "<ResourceGroupConf><HypervisorResGrps>\n"
        " <ResourceGroup><Name>rgA</Name><Template>t1</Template>"
        "<MembersAreAlsoPhysicalHosts>yes</MembersAreAlsoPhysicalHosts>"
        "<MembersAllowedToSwitch><Host>all</Host></MembersAllowedToSwitch></ResourceGroup>\n"
        " <ResourceGroup><Name>rgB</Name><Template>t2</Template></ResourceGroup>\n"
        "</HypervisorResGrps></ResourceGroupConf>\n";
    // The templates come after the groups in the file and are still known.
    ASSERT_EQ(read(kConnect + groups + kTemplates), 0) << wmctest::allLogs();
    zuHvResGroup* a = wmc_get_hv_rg_by_name("rgA");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->flags, ZU_RG_ALL | ZU_RG_ALSO_PM | ZU_RG_SWITCH);
    EXPECT_STREQ(a->templateName, "t1");
    EXPECT_EQ(wmc_get_hv_rg_by_name("rgB"), nullptr);
    EXPECT_TRUE(
        hasLog("more than one hypervisor group cannot be configured when keyword <all> "
               "is specified in another hypervisor resource group"));
    EXPECT_EQ(wmc_get_hv_rg_by_host("anyhost"), a);
    EXPECT_EQ(wmc_get_hv_rg_by_host(""), nullptr);
    EXPECT_EQ(wmc_conf_has_errors(), 1);
}

TEST_F(ConfTest, ResourceGroupRefusals) {
    std::string groups =
        "<ResourceGroupConf><HypervisorResGrps>\n"
        " <ResourceGroup><Name>rg1</Name><Template>t2</Template>"
        "<MembersAllowedToSwitch><Host>h1</Host><Host>h2</Host></MembersAllowedToSwitch>"
        "</ResourceGroup>\n"
        " <ResourceGroup><Name>rg2</Name><Template>nosuch</Template></ResourceGroup>\n"
        " <ResourceGroup><Name>rg3</Name><Template>t1</Template>"
        "<MembersAllowedToSwitch><Host>all</Host></MembersAllowedToSwitch></ResourceGroup>\n"
        " <ResourceGroup><Name>rg4</Name><Template>t1</Template>"
        "<MembersAreAlsoPhysicalHosts>perhaps</MembersAreAlsoPhysicalHosts></ResourceGroup>\n"
        " <ResourceGroup><Name>rg5</Name></ResourceGroup>\n"
        " <ResourceGroup><Name>rg6</Name><Template>t1</Template>"
        "<MembersAllowedToSwitch><Host>h3</Host></MembersAllowedToSwitch></ResourceGroup>\n"
        "</HypervisorResGrps></ResourceGroupConf>\n";
    ASSERT_EQ(read(kTemplates + kConnect + groups), 0) << wmctest::allLogs();
    EXPECT_NE(wmc_get_hv_rg_by_name("rg1"), nullptr);
    EXPECT_TRUE(hasLog("template name <nosuch> is not configured"));
    EXPECT_TRUE(
        hasLog("keyword <all> cannot be specified when there are more than one "
               "hypervisor resource group configured"));
    EXPECT_TRUE(hasLog("value <perhaps> is not y|yes|n|no"));
    EXPECT_TRUE(hasLog("wmc_parse_zuResourceGroup: Reading file <" + confDir_ +
                       "/vr_conf.clus.xml>, Template must be configured, ignoring"));
    for (const char* refused : {"rg2", "rg3", "rg4", "rg5"})
        EXPECT_EQ(wmc_get_hv_rg_by_name(refused), nullptr) << refused;
    // Members map to their group; the first group naming a host keeps it.
    EXPECT_EQ(wmc_get_hv_rg_by_host("h1"), wmc_get_hv_rg_by_name("rg1"));
    EXPECT_EQ(wmc_get_hv_rg_by_host("h3"), wmc_get_hv_rg_by_name("rg6"));
    EXPECT_EQ(wmc_get_hv_rg_by_host("h9"), nullptr);
    EXPECT_TRUE(hasLog("The following (2) physical hosts can be switched"));
}

TEST_F(ConfTest, TemplateRefusalsKeepTheFirstOfADuplicate) {
    std::string templates =
        "<Templates>\n"
        " <Template><Name>t1</Name><TRVNX_TemplateName>qt1</TRVNX_TemplateName>"
        "<Description>first</Description></Template>\n"
        " <Template><Name>t1</Name><TRVNX_TemplateName>qt9</TRVNX_TemplateName></Template>\n"
        " <Template><Name>t3</Name><TRVNX_TemplateName>qt1</TRVNX_TemplateName></Template>\n"
        " <Template><Name>t4</Name><PostProvisioningScriptName>s</PostProvisioningScriptName>"
        "</Template>\n"
        " <Template><Name>ANY</Name></Template>\n"
        " <Template><Name>t5</Name><Name>t6</Name></Template>\n"
        " <Template><Name>t7</Name><Colour>red</Colour></Template>\n"
        " <Other/>\n"
        "</Templates>\n";
    ASSERT_EQ(read(kConnect + templates), 0) << wmctest::allLogs();
    zuConfTemplate* t1 = wmc_get_zuConfTemplate_by_templatename("t1");
    ASSERT_NE(t1, nullptr);
    EXPECT_STREQ(t1->description, "first");
    EXPECT_EQ(wmc_get_zuConfTemplate_by_key("qt1", nullptr), t1);
    EXPECT_EQ(wmc_get_zuConfTemplate_by_key("qt9", nullptr), nullptr);
    EXPECT_TRUE(hasLog("wmc_add_or_get_zuConfTemplate_by_keyName: duplicate template name <t1>"));
    EXPECT_TRUE(
        hasLog("duplicate combination of template name <qt1> and post provisioning "
               "script <>"));
    EXPECT_TRUE(hasLog("line <10>, TRVNX_TemplateName not specified"));
    EXPECT_TRUE(hasLog("keyword <ANY> cannot be specified for Name; ignored"));
    EXPECT_TRUE(hasLog("Name multiply defined, ignoring"));
    EXPECT_TRUE(hasLog("Colour is not a valid tag; ignored."));
    EXPECT_TRUE(hasLog("Other is not a valid tag; ignored."));
    for (const char* gone : {"t3", "t4", "ANY", "t5", "t6"})
        EXPECT_EQ(wmc_zuConfTemplate_exists(gone), 0) << gone;
    EXPECT_EQ(wmc_zuConfTemplate_exists("t7"), 1);
    EXPECT_EQ(wmc_conf_has_errors(), 1);
}

// A host resource table: mem numeric, bigmem Boolean, jobvm, type, a
// built-in, a not host-based one, ncpus.
struct Resources {
    sharedInfo info{};
    resourceDef defs[7]{};
    Resources() {
        struct {
            const char* name;
            int valueType;
            int flags;
        } rows[] = {{"mem", 1, 0},  {"bigmem", 0, 0},   {"jobvm", 0, 0}, {"type", 2, 0},
                    {"r15s", 1, 1}, {"lic", 1, 0x8000}, {"ncpus", 1, 0}};
        for (int i = 0; i < 7; i++) {
            snprintf(defs[i].name, sizeof defs[i].name, "%s", rows[i].name);
            defs[i].valueType = rows[i].valueType;
            defs[i].flags = rows[i].flags;
        }
        info.nRes = 7;
        info.resTable = defs;
        info.nTypes = 1;
        snprintf(info.hostTypes[0], sizeof info.hostTypes[0], "LINUX64");
    }
};

TEST_F(ConfTest, TemplateResources) {
    Resources res;
    std::string templates =
        "<Templates><Template><Name>t1</Name><RES_ATTRIBUTES>\n"
        " <mem>12 GB</mem>\n"
        " <bigmem>no</bigmem>\n"
        " <jobvm/>\n"
        " <type>LINUX64</type>\n"
        " <r15s>1</r15s>\n"
        " <lic>3</lic>\n"
        " <ncpus>4</ncpus>\n"
        " <nosuch>1</nosuch>\n"
        " <mem>13</mem>\n"
        "</RES_ATTRIBUTES></Template>\n"
        "<Template><Name>t2</Name><RES_ATTRIBUTES><bigmem/><type>SUN</type><mem>lots</mem>"
        "</RES_ATTRIBUTES></Template></Templates>\n";
    ASSERT_EQ(read(kConnect + templates, &res.info), 0) << wmctest::allLogs();
    zuConfTemplate* t1 = wmc_get_zuConfTemplate_by_templatename("t1");
    ASSERT_NE(t1, nullptr);
    ASSERT_NE(t1->resources, nullptr);
    auto attr = [](zuConfTemplate* t, const char* name) -> zuResAttr* {
        hEnt* e = h_getEnt_(t->resources, name);
        return e == nullptr ? nullptr : static_cast<zuResAttr*>(e->value);
    };
    ASSERT_NE(attr(t1, "mem"), nullptr);
    EXPECT_STREQ(attr(t1, "mem")->value, "12");
    EXPECT_EQ(attr(t1, "mem")->type, ZU_RES_NUMERIC);
    EXPECT_EQ(attr(t1, "bigmem"), nullptr);
    EXPECT_EQ(attr(t1, "jobvm"), nullptr);
    EXPECT_STREQ(attr(t1, "type")->value, "LINUX64");
    EXPECT_EQ(attr(t1, "r15s")->type, ZU_RES_BUILTIN);
    EXPECT_EQ(attr(t1, "ncpus")->type, ZU_RES_STATIC);
    EXPECT_EQ(attr(t1, "lic"), nullptr);
    EXPECT_TRUE(hasLog("jobvm is not provisionable; ignored."));
    EXPECT_TRUE(hasLog("lic is not a host-based resource; ignored."));
    EXPECT_TRUE(hasLog(",  nosuch is not a valid resource name; ignored."));
    EXPECT_TRUE(hasLog("    wmc_construct_zu_res_attributes: Reading file <"));
    EXPECT_TRUE(hasLog("duplicate resource name mem; ignored."));

    zuConfTemplate* t2 = wmc_get_zuConfTemplate_by_templatename("t2");
    ASSERT_NE(t2, nullptr);
    EXPECT_EQ(attr(t2, "bigmem")->type, ZU_RES_BOOLEAN);
    EXPECT_EQ(attr(t2, "bigmem")->value, nullptr);
    EXPECT_EQ(attr(t2, "type"), nullptr);
    EXPECT_TRUE(hasLog("value <SUN> is not valid"));
    EXPECT_TRUE(hasLog("value <lots> is not valid"));

    // The type table lives only while reading; the template-resource table stays.
    EXPECT_EQ(wmc_restab_type("mem"), 0);
    EXPECT_EQ(wmc_is_template_resource("mem"), 1);
    EXPECT_EQ(wmc_is_template_resource("lic"), 0);
    int seen = 0;
    wmcRestabIter it;
    for (wmc_restab_iter_init(&it); wmc_restab_iter_valid(&it); wmc_restab_iter_next(&it)) {
        seen++;
        if (std::string(wmc_restab_iter_name(&it)) == "ncpus") {
            EXPECT_EQ(wmc_restab_iter_type(&it), ZU_RES_STATIC);
        }
    }
    EXPECT_EQ(seen, 5);  // mem, type, r15s, ncpus, bigmem
}

TEST_F(ConfTest, ConfigurationFreedOnShutDown) {
    ASSERT_EQ(read(kConnect + kTemplates), 0);
    EXPECT_EQ(wmc_zuConfTemplate_exists("t1"), 1);
    EXPECT_EQ(wmc_fini(), 0);
    EXPECT_EQ(wmc_zuConfTemplate_exists("t1"), 0);
    EXPECT_EQ(_gparams.connect_string, nullptr);
}

}  // namespace
