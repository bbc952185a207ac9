// The run lock against an ordinary user of the host, with the real daemon:
// a user who holds a shared lock on the lock file an older daemon left
// open to everyone (mode 0644) keeps the daemon neither from starting, nor
// from starting again, nor from re-executing itself after ROQ_REBOOT; the
// file the daemon holds is root's alone, so the user cannot even open it,
// and the lock stays held by the daemon's process across its
// re-execution.  Its bound sockets are kept likewise: a user binding the
// daemon's UDP and TCP ports in a loop never has them, and the daemon
// serves again after its re-execution; a port changed in the
// configuration meanwhile is bound then, and the old one let go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/runlock.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/realdaemon.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"
#include "tests/support/userchild.h"

namespace runlocktest {
namespace {

using testutil::UdpClient;
using testutil::UserChild;

constexpr uid_t kNobody = 65534;

// The processes that hold a lock on the file at path.
std::vector<long> holdersOf(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::vector<long> pids = fileLockHolders(fd);
    close(fd);
    return pids;
}

class RunLock : public testutil::RealDaemon {
  protected:
    void SetUp() override {
        RealDaemon::SetUp();
        // The user may reach the run directory, as on a host where it is
        // /run/roq.
        ASSERT_EQ(chmod(logs_.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(run().c_str(), 0755), 0);
        // The cluster's shared directory, without which the check that a
        // reconfiguration runs first has findings.
        ASSERT_EQ(mkdir(logs_.file("d1").c_str(), 0755), 0);
        testutil::writeFile(conf_.file("nqx.conf"), testutil::readFile(conf_.file("nqx.conf")) +
                                                        "NQB_SHAREDIR=" + logs_.path() + "\n");
    }
    std::string run() const { return logs_.path() + "/run"; }
    std::string lockFile() const { return run() + "/roq-d1@dhost1.lock"; }
    std::string environ_() const {
        return testutil::readFile("/proc/" + std::to_string(pid_) + "/environ");
    }
};

// The user's child: opens the file (0 when it cannot, with errno EACCES),
// takes a shared lock and tells 1, then holds it until the test ends.
int holdShared(int sock, const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        testutil::tell(sock, errno == EACCES ? 0 : 9);
        return 0;
    }
    const bool locked = flock(fd, LOCK_SH | LOCK_NB) == 0;
    testutil::tell(sock, locked ? 1 : 2);
    char b = 0;
    while (testutil::hear(sock, &b)) {
    }
    close(fd);
    return 0;
}

TEST_F(RunLock, AUsersSharedLockStopsNoStartNoRestartAndNoReexecution) {
    // What an older daemon left: a lock file everyone may open, naming a
    // process that is gone.
    testutil::writeFile(lockFile(), "999999 " + std::to_string(port_) + "\n");
    ASSERT_EQ(chmod(lockFile().c_str(), 0644), 0);
    UserChild user(kNobody, [&](int sock) { return holdShared(sock, lockFile()); });
    char b = 0;
    ASSERT_TRUE(user.hear(&b, 10000));
    ASSERT_EQ(b, 1) << "the user could not lock the old file";

    start();
    ASSERT_TRUE(alive()) << log();
    EXPECT_NE(log().find("the lock file is replaced"), std::string::npos) << log();
    // The daemon's file is root's alone, and the daemon holds its lock.
    struct stat st;
    ASSERT_EQ(stat(lockFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(holdersOf(lockFile()), std::vector<long>{static_cast<long>(pid_)});
    {
        UserChild other(kNobody, [&](int sock) { return holdShared(sock, lockFile()); });
        ASSERT_TRUE(other.hear(&b, 10000));
        EXPECT_EQ(b, 0) << "an ordinary user opened the daemon's lock file";
    }

    // It starts again while the user still holds its lock.
    stop();
    start();
    ASSERT_TRUE(alive()) << log();
    EXPECT_EQ(holdersOf(lockFile()), std::vector<long>{static_cast<long>(pid_)});

    // And re-executes itself: the new image holds the lock its old one
    // held, with no moment between them where anyone could take it.
    const pid_t pid = pid_;
    const size_t before = log().size();
    // Meanwhile root of the host tries for the lock again and again: it
    // never finds it free.
    std::atomic<bool> back{false};
    std::atomic<int> taken{0};
    std::thread prober([&] {
        const int fd = open(lockFile().c_str(), O_RDONLY | O_CLOEXEC);
        while (fd >= 0 && !back) {
            if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
                taken++;
                flock(fd, LOCK_UN);
            }
            usleep(100);
        }
        if (fd >= 0)
            close(fd);
    });
    auto admin = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(admin);
    admin->send(ROQ_REBOOT, "127.0.0.1", static_cast<uint16_t>(port_), 34, testutil::rootAuth());
    const auto r = awaitReply(*admin, 60000);
    const bool answered = r.has_value() && r->hdr.opCode == ROQE_NO_ERR;
    for (testutil::Deadline d(std::chrono::seconds(60));
         answered && !back && !d.passed() && alive();)
        back = environ_().find("NQX_ROQ_LOCK=") != std::string::npos &&
               answersOnItsPort(ROQ_GET_CLUSNAME1, 100);
    const bool served = back;
    back = true;
    prober.join();
    ASSERT_TRUE(answered) << log().substr(before);
    ASSERT_TRUE(served) << log().substr(before);
    EXPECT_EQ(taken, 0) << "the lock was free during the re-execution";
    EXPECT_EQ(pid_, pid);
    const std::string added = log().substr(before);
    EXPECT_NE(added.find("Restarting ROQ"), std::string::npos) << added;
    EXPECT_EQ(added.find("runLock:"), std::string::npos) << added;
    EXPECT_EQ(holdersOf(lockFile()), std::vector<long>{static_cast<long>(pid_)});
    {
        UserChild other(kNobody, [&](int sock) { return holdShared(sock, lockFile()); });
        ASSERT_TRUE(other.hear(&b, 10000));
        EXPECT_EQ(b, 0);
    }
    EXPECT_TRUE(user.tell(0));
}

// The user's child: binds the port (UDP, and TCP with a listener) on the
// wildcard address, in a loop, and holds whatever it gets; tells 'r' once
// it has tried both, then goes on until the test's next byte, and tells
// how many times it got either (255 for that many or more).
int bindInALoop(int sock, int port) {
    std::vector<int> held;
    bool told = false;
    for (;;) {
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return 3;
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                (type == SOCK_DGRAM || listen(fd, 16) == 0))
                held.push_back(fd);
            else
                close(fd);
        }
        if (!told && !testutil::tell(sock, 'r'))
            return 0;
        told = true;
        pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, 0) != 0)
            break;
        usleep(200);
    }
    testutil::tell(sock, static_cast<char>(std::min<size_t>(held.size(), 255)));
    for (int fd : held)
        close(fd);
    return 0;
}

// Root's ROQ_REBOOT: the re-executed image serves again, by the same
// process.  Rows: an ordinary user binds the daemon's ports in a loop all
// the while and never has them; the port is changed in nqx.conf before the
// request, and the new image serves the new one and lets the old one go.
TEST_F(RunLock, TheReexecutedImageKeepsItsBoundSockets) {
    struct Case {
        const char* what;
        bool userBinds, portMoved;
    };
    const Case cases[] = {
        {"a user binds the daemon's ports in a loop", true, false},
        {"the port changed in the configuration", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        start();
        ASSERT_TRUE(alive()) << log();
        const pid_t pid = pid_;
        const int oldPort = port_;
        if (k.portMoved)
            movePort();
        std::unique_ptr<UserChild> user;
        char b = 0;
        if (k.userBinds) {
            user = std::make_unique<UserChild>(
                kNobody, [&](int sock) { return bindInALoop(sock, oldPort); });
            ASSERT_TRUE(user->hear(&b, 10000));
            ASSERT_EQ(b, 'r');
        }
        const size_t before = log().size();
        auto admin = UdpClient::reserved("127.0.0.2");
        ASSERT_TRUE(admin);
        admin->send(ROQ_REBOOT, "127.0.0.1", static_cast<uint16_t>(oldPort), 34,
                    testutil::rootAuth());
        const auto r = awaitReply(*admin, 60000);
        ASSERT_TRUE(r.has_value() && r->hdr.opCode == ROQE_NO_ERR) << log().substr(before);
        bool served = false;
        for (testutil::Deadline d(std::chrono::seconds(60)); !served && !d.passed() && alive();)
            served = environ_().find("NQX_ROQ_LOCK=") != std::string::npos &&
                     answersOnItsPort(ROQ_GET_CLUSNAME1, 100);
        if (user) {
            EXPECT_TRUE(user->tell(1));
            EXPECT_TRUE(user->hear(&b, 10000));
            EXPECT_EQ(b, 0) << "the times the user bound the daemon's ports";
            EXPECT_EQ(user->wait(), 0);
        }
        EXPECT_TRUE(served) << log().substr(before) << testutil::readFile(logs_.file("stderr"));
        EXPECT_EQ(pid_, pid);
        EXPECT_NE(log().find("Restarting ROQ", before), std::string::npos);
        EXPECT_EQ(log().find("Address already in use", before), std::string::npos)
            << log().substr(before);
        if (k.portMoved) {
            EXPECT_TRUE(testutil::socketsOnPort(pid_, "udp", oldPort).empty() &&
                        testutil::socketsOnPort(pid_, "tcp", oldPort).empty())
                << "the old port is let go";
        }
        stop();
    }
}

// A second daemon on the host and port names the first by the process the
// kernel says holds the lock, whatever process the file names.
TEST_F(RunLock, ASecondDaemonNamesTheHolderTheKernelNames) {
    start();
    const pid_t first = pid_;
    {
        const std::string text = "1 " + std::to_string(port_) + "\n";
        const int fd = open(lockFile().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    const std::string err = logs_.file("second.err");
    pid_t second = -1;
    ASSERT_EQ(testutil::spawnWithOutput(
                  &second, {testutil::binary(), "-d", conf_.path()},
                  testutil::childEnvironment({{"VIRTUAL_HOSTNAME", "dhost1"}}), err, err, O_TRUNC),
              0);
    int status = 0;
    ASSERT_TRUE(testutil::waitChild(second, &status,
                                    std::chrono::seconds(testutil::scaledMs(60000) / 1000)));
    EXPECT_NE(status, 0);
    EXPECT_NE(
        testutil::readFile(err).find("another daemon already serves port " + std::to_string(port_) +
                                     " on host dhost1 (process " + std::to_string(first) + ";"),
        std::string::npos)
        << testutil::readFile(err);
    EXPECT_TRUE(alive());
    EXPECT_EQ(pid_, first);
}

}  // namespace
}  // namespace runlocktest
