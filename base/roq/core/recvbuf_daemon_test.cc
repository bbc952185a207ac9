// The daemon's UDP socket holds one exchange pass of the configured hosts:
// the receive buffer is read from the daemon's own socket (a copy of its
// descriptor taken through a pidfd), and the warning of a kernel that
// grants less is read from the daemon's log.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/roq/core/testsupport/realdaemon.h"
#include "tests/support/testutil.h"

namespace {

// The receive buffer of the daemon's datagram socket bound to port, as
// the kernel reports it; -1 when it cannot be read.
int daemonReceiveBuffer(pid_t pid, int port) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    int found = -1;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    for (dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr && found < 0;
         e = readdir(d)) {
        const int target = atoi(e->d_name);
        if (e->d_name[0] == '.')
            continue;
        const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
        if (fd < 0)
            continue;
        int type = 0, size = 0;
        socklen_t len = sizeof type;
        sockaddr_storage a = {};
        socklen_t alen = sizeof a;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 &&
            a.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) == port) {
            len = sizeof size;
            if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0)
                found = size;
        }
        close(fd);
    }
    if (d != nullptr)
        closedir(d);
    close(pidfd);
    return found;
}

long readLong(const char* path) {
    std::ifstream in(path);
    long v = -1;
    in >> v;
    return v;
}

class ReceiveBuffer : public testutil::RealDaemon {
  protected:
    // A cluster of n servers: dhost1 and dhost2 and n - 2 more on
    // 127.1.x.y (named in the hosts file, never started).
    void cluster(int n) {
        std::string hosts, lines;
        for (int i = 3; i <= n; i++) {
            const std::string name = "rb" + std::to_string(i);
            hosts += "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " " +
                     name + "\n";
            lines += name + " X64 NTX64 1 (linux)\n";
        }
        writeFiles(hosts);
        std::string conf = testutil::readFile(conf_.file("nqx.cluster.d1"));
        const size_t end = conf.find("End Host");
        ASSERT_NE(end, std::string::npos);
        conf.insert(end, lines);
        testutil::writeFile(conf_.file("nqx.cluster.d1"), conf);
    }
    static constexpr const char* kWarning = "the UDP receive buffer holds ";
    static constexpr int kPerHost = 2048;     // bytes asked per configured host
    static constexpr long kFloor = 4L << 20;  // bytes asked for any cluster
};

// As root the buffer asked for is granted whole (the kernel doubles what
// is asked) and nothing is warned about; a small cluster gets the floor
// that holds what comes while the loop is away, or keeps the kernel's
// default when that is larger still.
TEST_F(ReceiveBuffer, HoldsOnePassOfTheConfiguredHosts) {
    const long defaultSize = readLong("/proc/sys/net/core/rmem_default");
    ASSERT_GT(defaultSize, 0);
    const struct {
        int hosts;
        long want;  // what getsockopt reports
    } cases[] = {
        {2, std::max(defaultSize, 2 * kFloor)},
        {static_cast<int>(kFloor / kPerHost) + 300, 2L * kPerHost * (kFloor / kPerHost + 300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts);
        ASSERT_NO_FATAL_FAILURE(cluster(c.hosts));
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_EQ(daemonReceiveBuffer(pid_, port_), c.want);
        stop();
        EXPECT_EQ(testutil::countOf(log(), kWarning), 0u) << log();
    }
}

// Without the right to pass the kernel's ceiling (net.core.rmem_max) the
// daemon gets less than it asks and says so, once, with what it got.
TEST_F(ReceiveBuffer, AKernelThatGrantsLessIsNamedOnce) {
    const long ceiling = readLong("/proc/sys/net/core/rmem_max");
    ASSERT_GT(ceiling, 0);
    if (ceiling > 16L << 20)
        GTEST_SKIP() << "net.core.rmem_max is " << ceiling
                     << ": a cluster that outgrows it would be too large for a test";
    launcher_ = {"/usr/bin/setpriv", "--bounding-set", "-net_admin", "--"};
    ASSERT_NO_FATAL_FAILURE(cluster(static_cast<int>(ceiling / kPerHost) + 100));
    ASSERT_NO_FATAL_FAILURE(start());
    const int granted = daemonReceiveBuffer(pid_, port_);
    EXPECT_EQ(granted, 2 * ceiling);
    stop();
    const std::string text = log();
    EXPECT_EQ(testutil::countOf(text, kWarning), 1u) << text;
    EXPECT_EQ(testutil::countOf(text, kWarning + std::to_string(granted) + " bytes"), 1u) << text;
}

}  // namespace
