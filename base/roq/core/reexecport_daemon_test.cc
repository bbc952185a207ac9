// A re-execution onto a new port that an ordinary user holds never ends
// the daemon: the new image serves the port its previous image kept,
// names the holder while it tries again, and serves the new port once the
// holder lets go.  Its standard streams are those it had before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/realdaemon.h"
#include "msg/auth.h"
#include "tests/support/nscluster.h"

namespace {

using testutil::rootAuth;
using testutil::UdpClient;

// What descriptor fd of process pid stands for.
std::string fdTarget(pid_t pid, int fd) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
}

// A process of nobody (uid 65534) holding the UDP port and a TCP listener
// on it, without address reuse, until it is let go.
class PortHolder {
  public:
    explicit PortHolder(int port) {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(1);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            const int u = socket(AF_INET, SOCK_DGRAM, 0);
            const int t = socket(AF_INET, SOCK_STREAM, 0);
            if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(t, 4) != 0)
                _exit(2);
            if (write(ready[1], "k", 1) != 1)
                _exit(3);
            char c;
            (void)read(hold[0], &c, 1);  // until the test closes its end
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        release_ = hold[1];
        char c = 0;
        holding_ = read(ready[0], &c, 1) == 1 && c == 'k';
        close(ready[0]);
    }
    ~PortHolder() { letGo(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool holding() const { return holding_; }
    pid_t pid() const { return pid_; }
    void letGo() {
        if (release_ >= 0)
            close(release_);
        release_ = -1;
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool holding_ = false;
};

class ReexecPort : public testutil::RealDaemon {
  protected:
    void addConf(const std::string& line) {
        testutil::writeFile(conf_.file("nqx.conf"),
                            testutil::readFile(conf_.file("nqx.conf")) + line + "\n");
    }
    // The daemon's answer on port within waitMs, from a client of 127.0.0.2.
    bool answersOn(int port, int waitMs) {
        UdpClient c("127.0.0.2");
        c.send(ROQ_GET_CLUSNAME1, "127.0.0.1", static_cast<uint16_t>(port), 34);
        const auto r = awaitReply(c, waitMs);
        return r.has_value() && r->source == "127.0.0.1:" + std::to_string(port);
    }
    bool logHas(const std::string& text, size_t from) {
        const std::string l = log();
        return l.find(text, std::min(from, l.size())) != std::string::npos;
    }
};

TEST_F(ReexecPort, AHeldNewPortNeverEndsTheDaemon) {
    addConf("NQX_NON_PRIVILEGED_PORTS=y");
    // The check a reconfiguration runs finds the master's shared directory.
    mkdir(logs_.file("d1").c_str(), 0755);
    addConf("NQB_SHAREDIR=" + logs_.path());
    // The held port is tried again every second.
    addConf("NQX_ROQ_STARTUP_RETRY_INTERVAL=1");
    start();
    const pid_t pid = pid_;
    std::array<std::string, 3> streams;
    for (int fd = 0; fd < 3; fd++)
        streams[static_cast<size_t>(fd)] = fdTarget(pid, fd);

    const int oldPort = port_;
    const int newPort = testutil::claimPort(oldPort + 1);
    PortHolder holder(newPort);
    ASSERT_TRUE(holder.holding());
    std::string conf = testutil::readFile(conf_.file("nqx.conf"));
    const std::string from = "NQX_ROQ_PORT=" + std::to_string(oldPort) + "\n";
    conf.replace(conf.find(from), from.size(), "NQX_ROQ_PORT=" + std::to_string(newPort) + "\n");
    testutil::writeFile(conf_.file("nqx.conf"), conf);

    const size_t logFrom = log().size();
    {
        auto admin = UdpClient::reserved("127.0.0.2");
        ASSERT_TRUE(admin != nullptr);
        admin->send(ROQ_REBOOT, "127.0.0.1", static_cast<uint16_t>(oldPort), 34, rootAuth());
        const auto r = awaitReply(*admin, 60000);
        ASSERT_TRUE(r.has_value()) << log();
        ASSERT_EQ(r->hdr.opCode, ROQE_NO_ERR) << log();
    }
    // The new image serves the kept port, and names the holder as it
    // tries the new one again (twice: it goes on trying).
    const std::string holderText = "process " + std::to_string(holder.pid());
    EXPECT_GE(testutil::NsCluster::waitUntil(60000,
                                             [&] {
                                                 const std::string l = log();
                                                 const size_t first = l.find(holderText, logFrom);
                                                 return first != std::string::npos &&
                                                        l.find("is still held", first) !=
                                                            std::string::npos;
                                             }),
              0)
        << log().substr(logFrom);
    EXPECT_TRUE(alive());
    EXPECT_TRUE(answersOn(oldPort, 3000)) << log().substr(logFrom);
    EXPECT_FALSE(logHas("Fatal error", logFrom)) << log().substr(logFrom);

    holder.letGo();
    EXPECT_GE(testutil::NsCluster::waitUntil(
                  60000, [&] { return logHas("the daemon now serves port", logFrom); }),
              0)
        << log().substr(logFrom);
    EXPECT_TRUE(answersOn(newPort, 3000)) << log().substr(logFrom);
    EXPECT_EQ(pid_, pid);
    EXPECT_TRUE(alive());
    for (int fd = 0; fd < 3; fd++)
        EXPECT_EQ(fdTarget(pid, fd), streams[static_cast<size_t>(fd)]) << "descriptor " << fd;

    // The fixture stops the daemon on the port it serves now.
    port_ = newPort;
    testutil::releasePort(oldPort);
}

}  // namespace
