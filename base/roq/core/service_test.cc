// Service control: the general report and the control handler as they
// reach a fake notify socket, the stop handler, and the configuration
// directories that a service takes from the key store.
#include "base/roq/core/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/roq/core/testsupport/notifysocket.h"
#include "platform/registry.h"
#include "tests/support/testutil.h"

namespace {

using testutil::EnvVar;
using testutil::TempDir;

using testutil::NotifySocket;

class Service : public ::testing::Test {
  protected:
    void TearDown() override { resetServiceState_(); }
};

// The reports themselves are the platform layer's (platform/service.h);
// the general report maps the service states onto them.
TEST_F(Service, GeneralReportMapsTheStates) {
    NotifySocket notify;
    EnvVar env("NOTIFY_SOCKET", notify.path.c_str());
    setRunningAsService(1);
    struct Case {
        int state;
        std::vector<std::string> want;
    } cases[] = {
        {2, {"STATUS=Starting\nEXTEND_TIMEOUT_USEC=2000000"}},
        {4, {"READY=1\nSTATUS=Running"}},
        {3, {"STATUS=Stopping\nEXTEND_TIMEOUT_USEC=2000000"}},
        {1,
         {"STATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000",
          "STOPPING=1\nSTATUS=Stopped, exit code 5\nEXIT_STATUS=5"}},
        {6, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(setServiceStatus(c.state, 5, 0, 5, 2000), 1) << c.state;
        EXPECT_EQ(notify.messages(), c.want) << c.state;
    }
}

TEST_F(Service, StopHandlerSetsTheRequest) {
    EXPECT_EQ(stopRequested.load(), 0);
    EXPECT_EQ(shutdownService(1703), 0);
    EXPECT_EQ(stopRequested.load(), 1);
    EXPECT_EQ(consoleCtrlHandler(0), 0);
}

int stopCalls = 0;
int countStop() {
    stopCalls++;
    return 0;
}

// The control handler: what each control reports, and which call the stop
// callback.
TEST_F(Service, ControlHandlerReportsAndStops) {
    NotifySocket notify;
    EnvVar env("NOTIFY_SOCKET", notify.path.c_str());
    EnvVar noDirs("ROQ_REGISTRY_FILE", "/nonexistent/roq-registry");
    EnvVar envDir("NQX_ENVDIR", nullptr);
    EnvVar confDir("ZEB_CONFDIR", nullptr);
    ASSERT_EQ(serviceInit("roq", countStop), 1);
    ASSERT_EQ(setServiceRunning(), 1);
    notify.messages();
    const std::string running = "READY=1\nSTATUS=Running";
    const std::string stopping = "STATUS=Stopping\nEXTEND_TIMEOUT_USEC=1000000";
    struct Case {
        int control;
        std::vector<std::string> want;
        int stops;  // stop callbacks so far
    } cases[] = {
        {4, {running}, 0},  {99, {running}, 0}, {1, {stopping}, 1},
        {4, {stopping}, 1}, {5, {stopping}, 2},
    };
    stopCalls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        serviceHandler(c.control);
        EXPECT_EQ(notify.messages(), c.want);
        EXPECT_EQ(stopCalls, c.stops);
    }
    resetServiceState_();
    serviceHandler(1);
    EXPECT_TRUE(notify.messages().empty()) << "console mode";
    EXPECT_EQ(stopCalls, 2);
}

TEST_F(Service, ConsoleLogOffEndsTheDaemon) {
    EXPECT_EXIT(consoleCtrlHandler(5), ::testing::ExitedWithCode(255), "");
}

// A service named roq-c1 reads the directories under the sub-key c1 (the
// second maker's key when the first has no such sub-key); a missing
// NQX_ENVDIR value empties the variable.
TEST_F(Service, ConfigurationDirectoriesFromTheKeyStore) {
    TempDir dir;
    testutil::writeFile(dir.file("registry"),
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Oruvan Tessaron\\ZEB\\c1]\n"
                        "ZEB_CONFDIR=REG_SZ:/etc/zeb-c1\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessaron Computing Corporation\\NQX\\c2]\n"
                        "NQX_ENVDIR=REG_SZ:/etc/nqx-c2\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Oruvan Tessaron\\NQX]\n"
                        "NQX_ENVDIR=REG_SZ:/etc/nqx\n");
    pfRegistrySetPath(dir.file("registry").c_str());
    EnvVar confDir("ZEB_CONFDIR", nullptr);
    EnvVar envDir("NQX_ENVDIR", "/before");

    ASSERT_EQ(serviceInit("roq-c1", stopRequestCallback), 1);
    EXPECT_EQ(inService, 1);
    EXPECT_STREQ(getenv("ZEB_CONFDIR"), "/etc/zeb-c1");
    EXPECT_STREQ(getenv("NQX_ENVDIR"), "");

    ASSERT_EQ(serviceInit("roq-c2", stopRequestCallback), 1);
    EXPECT_STREQ(getenv("NQX_ENVDIR"), "/etc/nqx-c2");

    ASSERT_EQ(serviceInit("roq", stopRequestCallback), 1);
    EXPECT_STREQ(getenv("NQX_ENVDIR"), "/etc/nqx");
    pfRegistrySetPath(nullptr);
}

TEST_F(Service, StartAndRestartRefuseWhatTheyCannotServe) {
    EXPECT_EQ(startService_("otherhost", "roq", 0, nullptr), 0);
    EXPECT_EQ(restartService_("otherhost", "roq", 0, nullptr), 0);
    for (const char* bad : {"", "--now", "roq;reboot", "a b"}) {
        EXPECT_EQ(startService_(nullptr, bad, 0, nullptr), 0) << bad;
        EXPECT_EQ(restartService_(nullptr, bad, 0, nullptr), 0) << bad;
    }
}

}  // namespace
