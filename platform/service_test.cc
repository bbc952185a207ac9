// The service manager's notify socket: path and abstract names, no manager,
// bad names and a manager that is gone; the daemon's status reports over
// it, in service mode only.
#include "platform/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

using testutil::EnvVar;
using testutil::TempDir;

namespace {

// Binds a datagram socket at a path or, for a name starting with '@', at
// an abstract name.
int bindDgram(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@')
        a.sun_path[0] = '\0';
    else
        len += 1;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << strerror(errno);
    return fd;
}

std::string receive(int fd) {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, n) : std::string();
}

TEST(ServiceNotify, SendsOneDatagramToAPathOrAnAbstractName) {
    TempDir dir;
    std::string abstractName = "@roq-test-" + std::to_string(getpid());
    for (const std::string& name : {dir.file("notify"), abstractName}) {
        int fd = bindDgram(name);
        EnvVar notify("NOTIFY_SOCKET", name.c_str());
        EXPECT_EQ(pfServiceNotify("STOPPING=1"), 0) << name;
        EXPECT_EQ(receive(fd), "STOPPING=1");
        EXPECT_EQ(pfServiceNotify("READY=1\nSTATUS=running"), 0);
        EXPECT_EQ(receive(fd), "READY=1\nSTATUS=running");
        close(fd);
    }
}

TEST(ServiceNotify, NoManagerMeansNothingToDo) {
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        EnvVar notify("NOTIFY_SOCKET", value);
        EXPECT_EQ(pfServiceNotify("STOPPING=1"), 1);
    }
}

TEST(ServiceNotify, BadNamesAndMissingManagersFail) {
    TempDir dir;
    struct Case {
        std::string name;
        int err;
    } cases[] = {
        {"relative/notify", EINVAL},
        {"/" + std::string(200, 'x'), ENAMETOOLONG},
        {dir.file("missing"), ENOENT},
    };
    for (const Case& c : cases) {
        EnvVar notify("NOTIFY_SOCKET", c.name.c_str());
        errno = 0;
        EXPECT_EQ(pfServiceNotify("STOPPING=1"), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    // A manager whose socket file stays but nobody reads it any more.
    std::string path = dir.file("gone");
    close(bindDgram(path));
    EnvVar notify("NOTIFY_SOCKET", path.c_str());
    EXPECT_EQ(pfServiceNotify("STOPPING=1"), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// Every datagram waiting now, in order.
std::vector<std::string> receiveAll(int fd) {
    std::vector<std::string> all;
    for (std::string m = receive(fd); !m.empty(); m = receive(fd))
        all.push_back(m);
    return all;
}

class ServiceStatus : public ::testing::Test {
  protected:
    void TearDown() override { pfResetServiceStatus_(); }
    TempDir dir_;
    std::string path_ = dir_.file("notify");
};

TEST_F(ServiceStatus, ConsoleModeReportsNothingAndSucceeds) {
    int fd = bindDgram(path_);
    EnvVar notify("NOTIFY_SOCKET", path_.c_str());
    EXPECT_EQ(setServiceStarting(2000), 1);
    EXPECT_EQ(setServiceRunning(), 1);
    EXPECT_EQ(setServiceStopPending(1000), 1);
    EXPECT_EQ(setServiceReloading(), 1);
    EXPECT_EQ(setServiceStopped(5), 1);
    EXPECT_EQ(pfServiceReportAgain(), 1);
    EXPECT_TRUE(receiveAll(fd).empty());
    close(fd);
}

// Each report, and the last one again; stopped comes after a stop pending,
// with the exit status as a shell sees it.
TEST_F(ServiceStatus, ReportsInServiceMode) {
    int fd = bindDgram(path_);
    EnvVar notify("NOTIFY_SOCKET", path_.c_str());
    setRunningAsService(1);
    EXPECT_EQ(pfServiceReportAgain(), 1);
    EXPECT_TRUE(receiveAll(fd).empty()) << "nothing reported yet";
    struct Case {
        int (*report)();
        std::vector<std::string> want;
    } cases[] = {
        {[] { return setServiceStarting(2000); }, {"STATUS=Starting\nEXTEND_TIMEOUT_USEC=2000000"}},
        {[] { return setServiceRunning(); }, {"READY=1\nSTATUS=Running"}},
        {pfServiceReportAgain, {"READY=1\nSTATUS=Running"}},
        {[] { return setServiceStopPending(1000); },
         {"STATUS=Stopping\nEXTEND_TIMEOUT_USEC=1000000"}},
        {[] { return setServiceStopped(0); },
         {"STATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000",
          "STOPPING=1\nSTATUS=Stopped, exit code 0\nEXIT_STATUS=0"}},
        {[] { return setServiceStopped(5); },
         {"STATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000",
          "STOPPING=1\nSTATUS=Stopped, exit code 5\nEXIT_STATUS=5"}},
        {[] { return setServiceStopped(-1); },
         {"STATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000",
          "STOPPING=1\nSTATUS=Stopped, exit code -1\nEXIT_STATUS=255"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.report(), 1);
        EXPECT_EQ(receiveAll(fd), c.want);
    }
    EXPECT_EQ(setServiceReloading(), 1);
    const std::vector<std::string> reload = receiveAll(fd);
    ASSERT_EQ(reload.size(), 1u);
    EXPECT_EQ(reload[0].rfind("RELOADING=1\nSTATUS=Reloading\nMONOTONIC_USEC=", 0), 0u)
        << reload[0];
    close(fd);
}

// What a running daemon waits for is in its status from READY=1 on, and
// goes once it waits no more; a wait that begins and ends before READY=1
// reports nothing of its own.  A stop's reason follows its exit code.
TEST_F(ServiceStatus, TheStatusSaysWhatARunningDaemonWaitsFor) {
    int fd = bindDgram(path_);
    EnvVar notify("NOTIFY_SOCKET", path_.c_str());
    setRunningAsService(1);
    const char* what = "for the master's configuration (host not configured yet)";
    EXPECT_EQ(setServiceWaiting("for something else"), 1);
    EXPECT_EQ(setServiceWaiting(nullptr), 1);
    EXPECT_EQ(setServiceWaiting(what), 1);
    EXPECT_TRUE(receiveAll(fd).empty());
    EXPECT_EQ(setServiceRunning(), 1);
    EXPECT_EQ(receiveAll(fd), std::vector<std::string>{"READY=1\nSTATUS=Running, waiting for the "
                                                       "master's configuration (host not "
                                                       "configured yet)"});
    EXPECT_EQ(setServiceWaiting(what), 1);
    EXPECT_TRUE(receiveAll(fd).empty()) << "the same wait is not reported again";
    EXPECT_EQ(setServiceWaiting(nullptr), 1);
    EXPECT_EQ(receiveAll(fd), std::vector<std::string>{"STATUS=Running"});
    EXPECT_EQ(setServiceWaiting(what), 1);
    EXPECT_EQ(receiveAll(fd), std::vector<std::string>{"STATUS=Running, waiting for the master's "
                                                       "configuration (host not configured yet)"});
    setServiceStopReason("initSock(): no port\nat all");
    EXPECT_EQ(setServiceStopped(-1), 1);
    EXPECT_EQ(receiveAll(fd), (std::vector<std::string>{
                                  "STATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000",
                                  "STOPPING=1\nSTATUS=Stopped, exit code -1: initSock(): no port "
                                  "at all\nEXIT_STATUS=255"}));
    close(fd);
}

TEST_F(ServiceStatus, AFailedReportIsReturned) {
    EnvVar notify("NOTIFY_SOCKET", dir_.file("nobody-listens").c_str());
    setRunningAsService(1);
    EXPECT_EQ(setServiceRunning(), 0);
    EXPECT_EQ(pfServiceReportAgain(), 0);
    EXPECT_EQ(setServiceStopped(0), 0);
}

}  // namespace
