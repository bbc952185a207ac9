// The daemon core's steps of the fatal exit: the reports to the service
// manager's notify socket, in service mode only.
#include "base/roq/core/exit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/roq/core/service.h"
#include "base/roq/core/testsupport/notifysocket.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

using testutil::EnvVar;
using testutil::LogCapture;
using testutil::TempDir;

namespace {

using testutil::NotifySocket;

TEST(ExitOnLogoff, ReportsStoppingToTheServiceManager) {
    NotifySocket manager;
    EnvVar notify("NOTIFY_SOCKET", manager.path.c_str());
    LogCapture log;
    inService = 1;
    EXPECT_EXIT(ExitOnLogoff("main"), ::testing::ExitedWithCode(255), "");
    inService = 0;
    EXPECT_EQ(manager.next(), "STATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000");
    EXPECT_EQ(manager.next(), "STATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000");
    EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=Stopped, exit code -1\nEXIT_STATUS=255");
    EXPECT_EQ(manager.next(), "");
    EXPECT_FALSE(log.has("Failed to notify SCM"));
}

TEST(ExitOnLogoff, AConsoleDaemonReportsNothing) {
    NotifySocket manager;
    EnvVar notify("NOTIFY_SOCKET", manager.path.c_str());
    EXPECT_EXIT(ExitOnLogoff("main"), ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(manager.next(), "");
}

TEST(ExitOnLogoff, AFailedReportIsLoggedAndTheDaemonStillExits) {
    TempDir dir;
    EnvVar notify("NOTIFY_SOCKET", dir.file("nobody-listens").c_str());
    LogCapture log;
    inService = 1;
    EXPECT_EXIT(ExitOnLogoff("initSock"), ::testing::ExitedWithCode(255), "");
    inService = 0;
    EXPECT_TRUE(log.has("initSock: Failed to notify SCM of stopping status: "));
    EXPECT_TRUE(log.has("initSock: Failed to notify SCM of stopped status: "));
}

TEST(ExitOnLogoff, WithoutAServiceManagerNothingIsReported) {
    EnvVar notify("NOTIFY_SOCKET", nullptr);
    LogCapture log;
    EXPECT_EXIT(ExitOnLogoff("main"), ::testing::ExitedWithCode(255), "");
    EXPECT_FALSE(log.has("Failed to notify SCM"));
}

}  // namespace
