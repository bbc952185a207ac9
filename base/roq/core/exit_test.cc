// The daemon core's steps of the fatal exit: the reports to the service
// manager's notify socket, in service mode only, and the password socket
// that goes with the daemon.
#include "base/roq/core/exit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/roq/core/service.h"
#include "base/roq/core/testsupport/notifysocket.h"
#include "cred/passwdsvc.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/logger.h"
#include "util/params.h"

using testutil::EnvVar;
using testutil::LogCapture;
using testutil::TempDir;

namespace {

using testutil::NotifySocket;

TEST(ExitOnLogoff, ReportsStoppingToTheServiceManager) {
    NotifySocket manager;
    EnvVar notify("NOTIFY_SOCKET", manager.path.c_str());
    LogCapture log;
    setRunningAsService(1);
    // The stopped status carries the reason the log gave last.
    nq_logmsg(LOG_ERR, "%s: no port: NQX_ROQ_PORT is not set", "initSock()");
    EXPECT_EXIT(ExitOnLogoff("main"), ::testing::ExitedWithCode(255), "");
    setRunningAsService(0);
    EXPECT_EQ(manager.next(), "STATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000");
    EXPECT_EQ(manager.next(), "STATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000");
    EXPECT_EQ(manager.next(),
              "STOPPING=1\nSTATUS=Stopped, exit code -1: initSock(): no port: NQX_ROQ_PORT is not "
              "set\nEXIT_STATUS=255");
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
    setRunningAsService(1);
    EXPECT_EXIT(ExitOnLogoff("initSock"), ::testing::ExitedWithCode(255), "");
    setRunningAsService(0);
    EXPECT_TRUE(log.has("initSock: Failed to notify SCM of stopping status: "));
    EXPECT_TRUE(log.has("initSock: Failed to notify SCM of stopped status: "));
}

TEST(ExitOnLogoff, WithoutAServiceManagerNothingIsReported) {
    EnvVar notify("NOTIFY_SOCKET", nullptr);
    LogCapture log;
    EXPECT_EXIT(ExitOnLogoff("main"), ::testing::ExitedWithCode(255), "");
    EXPECT_FALSE(log.has("Failed to notify SCM"));
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The service answers only once it has recorded its socket, which is the
// one the exit removes.
bool passwordServiceAnswers() {
    char reply[1024] = "";
    const int rc = sendPipeRequest_(nullptr, "roq", 30, "nobody", reply);
    return rc != PIPE_CONNECT_FAILED && rc != PIPE_IO_FAILED;
}

TEST(ExitOnLogoff, RemovesThePasswordSocket) {
    TempDir run;
    testutil::setParam(NQP_NQX_RUNDIR, run.path().c_str());
    std::thread service([] { passwdThrd(nullptr); });
    for (testutil::Deadline d(std::chrono::seconds(10)); !passwordServiceAnswers() && !d.passed();)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string path = passwdPipePath();
    EXPECT_TRUE(exists(path)) << path;
    EXPECT_EXIT(ExitOnLogoff("main"), ::testing::ExitedWithCode(255), "");
    EXPECT_FALSE(exists(path)) << "the exit left " << path;
    stopPasswdThrd_();
    service.join();
    testutil::setParam(NQP_NQX_RUNDIR, nullptr);
}

}  // namespace
