// The provisioning library adapter against the library double.
#include "wmc/zuprv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "wmc/testsupport/wmcfixture.h"

using wmctest::countLog;
using wmctest::hasLog;

namespace {

class ZuPrvTest : public wmctest::ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        _gparams.log_handler = wmctest::sink;
    }
    void TearDown() override {
        zu_unload_prv();
        ModuleTest::TearDown();
    }
};

TEST_F(ZuPrvTest, MissingLibraryLeavesNoTable) {
    EXPECT_EQ(zu_init_prv(dir_.path().c_str(), 0, wmc_log), -1);
    EXPECT_TRUE(hasLog(dir_.path() + "/libprv.so does not exist", LOG_ERR));
    EXPECT_EQ(prvLib, nullptr);
    EXPECT_EQ(zu_init_prv("", 0, wmc_log), -1);
    EXPECT_EQ(zu_init_prv(dir_.path().c_str(), 0, nullptr), -1);
    EXPECT_EQ(zu_unload_prv(), -1);
}

TEST_F(ZuPrvTest, FileThatIsNotALibraryFailsWithTheLoadersReason) {
    testutil::writeFile(dir_.file("libprv.so"), "not a shared object\n");
    EXPECT_EQ(zu_init_prv(dir_.path().c_str(), 0, wmc_log), -1);
    EXPECT_TRUE(hasLog("zu_init_prv: dlopen() failed, " + dir_.file("libprv.so")));
    EXPECT_EQ(prvLib, nullptr);
}

// The library runs inside the daemon as root: a copy that another user
// owns or may write, or that lies in a directory others may write, is not
// loaded, and the module says why.
TEST_F(ZuPrvTest, OnlyRootsLibraryInRootsDirectoryIsLoaded) {
    const std::string original = testutil::readFile(std::string(WMC_TESTPRV_DIR) + "/libprv.so");
    ASSERT_FALSE(original.empty());
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode, dirMode;
        bool loaded;
    } cases[] = {
        {"owned by another user", 65534, 0755, 0755, false},
        {"writable by its group", 0, 0775, 0755, false},
        {"writable by others", 0, 0757, 0755, false},
        {"in a directory others may write", 0, 0755, 0777, false},
        {"root's, in root's directory", 0, 0755, 0755, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wmctest::logged().clear();
        testutil::TempDir dir;
        const std::string path = dir.file("libprv.so");
        testutil::writeFile(path, original);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), c.dirMode), 0);
        EXPECT_EQ(zu_init_prv(dir.path().c_str(), 0, wmc_log), c.loaded ? 0 : -1);
        EXPECT_EQ(prvLib != nullptr, c.loaded);
        EXPECT_EQ(hasLog("zu_init_prv: " + path +
                             " is not loaded: it and its directory must be owned by root and "
                             "writable by no one else",
                         LOG_ERR),
                  !c.loaded);
        zu_unload_prv();
        chmod(dir.path().c_str(), 0700);
    }
}

TEST_F(ZuPrvTest, MissingEntryPointsAreLoggedAndRefused) {
    ASSERT_EQ(zu_init_prv(WMC_TESTPRV_MINIMAL_DIR, 0, wmc_log), 0);
    EXPECT_EQ(countLog("loadInterface: failed to load routine "), 27);
    EXPECT_TRUE(hasLog("loadInterface: failed to load routine prv_GetVMs", LOG_ERR));
    EXPECT_FALSE(hasLog("failed to load routine prv_Logon"));
    int32_t count = -5;
    prvMachine** array = nullptr;
    EXPECT_EQ(zu_get_vms(&count, &array), -1);
    EXPECT_EQ(count, -5);
    EXPECT_EQ(zu_logon("Admin::/x"), 0);
    EXPECT_NE(prvConn, nullptr);
    EXPECT_EQ(zu_errmsg(), nullptr);
    prvAction* act = nullptr;
    EXPECT_EQ(zu_check_action_by_id("a1", &act), -1);  // query record freed here
    EXPECT_EQ(zu_logoff(), 0);
}

TEST_F(ZuPrvTest, CallsReachTheRightEntryPoints) {
    wmctest::Double lib(WMC_TESTPRV_DIR);
    ASSERT_NE(lib.handle, nullptr);
    ASSERT_EQ(zu_init_prv(WMC_TESTPRV_DIR, 0, wmc_log), 0);
    EXPECT_EQ(countLog("failed to load routine"), 0);
    lib.accept("Admin::/opt");
    EXPECT_NE(zu_logon("other"), 0);
    EXPECT_STREQ(zu_errmsg(), "logon refused");
    ASSERT_EQ(zu_logon("Admin::/opt"), 0);
    lib.clearCalls();

    prvAction* act = nullptr;
    EXPECT_EQ(zu_shutdown_vm("vm1", 1, &act), 0);
    wmc_free_action(act);
    EXPECT_EQ(zu_shutdown_vm("vm2", 0, &act), 0);
    wmc_free_action(act);
    EXPECT_EQ(zu_poweron_vm("vm3", "", 512, 1, &act), -1);
    EXPECT_EQ(zu_poweron_vm("vm3", "hv1", 512, 2, &act), 0);
    wmc_free_action(act);
    EXPECT_EQ(zu_restore_vm("", "hv1", &act), -1);
    EXPECT_EQ(zu_live_migrate_vm("vm3", "hv2", 1, 60, 5, &act), 0);
    wmc_free_action(act);
    EXPECT_EQ(zu_get_actions(nullptr, nullptr), -1);
    EXPECT_EQ(lib.calls(),
              "prv_ForceShutdownVM vm1\n"
              "prv_ShutdownVM vm2\n"
              "prv_PowerOnVMOnAHost vm3 hv1 512 2\n"
              "prv_MigrateVM vm3 hv2 1 60 5\n");
    EXPECT_EQ(lib.outstanding(), 0);
}

TEST_F(ZuPrvTest, CheckActionByIdHandsOverOrFreesTheQueryRecord) {
    wmctest::Double lib(WMC_TESTPRV_DIR);
    ASSERT_EQ(zu_init_prv(WMC_TESTPRV_DIR, 0, wmc_log), 0);
    lib.addAction("act-9", 3);
    prvAction* act = nullptr;
    ASSERT_EQ(zu_check_action_by_id("act-9", &act), 0);
    EXPECT_STREQ(act->actionId, "act-9");
    EXPECT_EQ(act->state, 3);
    wmc_free_action(act);
    EXPECT_EQ(lib.freed("action"), 1);

    act = nullptr;
    EXPECT_EQ(zu_check_action_by_id("unknown", &act), -1);
    EXPECT_EQ(act, nullptr);
    EXPECT_EQ(lib.freed("action"), 2);
    EXPECT_EQ(zu_check_action_by_id("", &act), -1);
    EXPECT_EQ(lib.freed("action"), 2);
}

TEST_F(ZuPrvTest, FreeingArraysSkipsNullElements) {
    wmctest::Double lib(WMC_TESTPRV_DIR);
    ASSERT_EQ(zu_init_prv(WMC_TESTPRV_DIR, 0, wmc_log), 0);
    for (const char* id : {"vm-a", "vm-b", "vm-c"}) {
        prvMachine m{};
        m.machid = const_cast<char*>(id);
        m.mtype = 3;
        char hv[] = "hv1";
        m.kindData = hv;
        lib.addMachine(m);
    }
    int32_t count = 0;
    prvMachine** array = nullptr;
    ASSERT_EQ(zu_get_vms(&count, &array), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(array[1]->machid, "vm-b");
    EXPECT_STREQ(static_cast<char*>(array[2]->kindData), "hv1");
    prvMachine* middle = array[1];
    array[1] = nullptr;
    wmc_free_machines(3, array);
    EXPECT_EQ(lib.freed("machine"), 2);
    zu_free_machine(&middle);
    EXPECT_EQ(lib.outstanding(), 0);
}

TEST_F(ZuPrvTest, UnloadFreesTheConnection) {
    wmctest::Double lib(WMC_TESTPRV_DIR);
    ASSERT_EQ(zu_init_prv(WMC_TESTPRV_DIR, 0, wmc_log), 0);
    ASSERT_EQ(zu_logon("c"), 0);
    EXPECT_EQ(zu_unload_prv(), 0);
    EXPECT_EQ(prvConn, nullptr);
    EXPECT_EQ(prvLib, nullptr);
    EXPECT_EQ(lib.freed("conn"), 1);
    EXPECT_EQ(zu_logon("c"), -1);  // no table: refused
}

}  // namespace
