// A host that is not a master candidate, as a real daemon in its own
// network and UTS namespace (testutil::NsCluster with two candidates and
// one other host): it reads neither the shared file nor the cluster file,
// takes the slave configuration from the master over TCP, and its load
// reaches the master.
//
// Intervals (cluster file): exchange every second, sample every half
// second; the master announces to the other hosts within every second.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "base/roq/load/masterann.h"
#include "msg/header.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"

namespace {

using testutil::NsCluster;

const char kSroqParams[] =
    "EXINTERVAL=1\nEROQ_POLL_INTERVAL=0.5\nHOST_INACTIVITY_LIMIT=2\n"
    "MASTER_INACTIVITY_LIMIT=1\nRETRY_LIMIT=1\nPROBE_TIMEOUT=1\n";

// The first candidate pauses before it takes over (testutil::kStartMs
// bounds the pause and the agreement on it); the slave waits up to 2 s
// (its group's share) before it fetches the configuration.
constexpr long kMasterMs = testutil::kStartMs;
constexpr long kSlaveMs = 2048 + 10 * 1000;

bool sroqLogHas(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST(SlaveDaemons, AHostThatIsNoCandidateStartsFromTheMastersConfiguration) {
    NsCluster c(3, kSroqParams, 2);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(c.start(i)) << c.node(i).name;
    ASSERT_GE(NsCluster::waitUntil(kMasterMs,
                                   [&] {
                                       return c.allSee({0, 1}, "rqnode1");
                                   }),
              0)
        << c.logs();
    // The slave applies the master's record (inline in an announcement or
    // fetched by TCP), finishes its start-up and names the master.
    ASSERT_GE(NsCluster::waitUntil(kSlaveMs,
                                   [&] {
                                       return sroqLogHas(c.log(2), "minSRoqConfData unpacked") &&
                                              c.masterSeenBy(2) == "rqnode1";
                                   }),
              0)
        << c.logs();
    // It looks for its own name in the cluster files it can read, to tell
    // the operator what it waits for, and takes nothing else from them.
    std::string read;
    {
        std::istringstream lines(c.log(2));
        for (std::string line; std::getline(lines, line);)
            if (!sroqLogHas(line, ") and is listed in "))
                read += line + "\n";
    }
    EXPECT_FALSE(sroqLogHas(read, "nqx.cluster")) << "the slave read no cluster file";
    // Its load reaches the master.
    ASSERT_GE(NsCluster::waitUntil(
                  10 * 1000,
                  [&] { return sroqLogHas(c.log(0), "Received load update from host <rqnode3>"); }),
              0)
        << c.logs();
}

// The slave-header flags of the first announcement that reaches addr:port
// within waitMs (run inside the host's namespace, in place of its daemon);
// -1 when none came.
int slaveFlagsArriving(const std::string& addr, int port, long waitMs) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me = {};
    me.sin_family = AF_INET;
    me.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &me.sin_addr);
    int flags = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0) {
        const auto deadline =
            std::chrono::steady_clock::now() + testutil::scaled(std::chrono::milliseconds(waitMs));
        while (flags < 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                continue;
            XDR x;
            xdrmem_create(&x, buf, static_cast<u_int>(n), XDR_DECODE);
            ZEBHeader h;
            initZEBHeader_(&h);
            masterReg reg = {};
            masterAnnSROQConf conf = {};
            if (xdr_ZEBHeader(&x, &h) && h.opCode == ROQ_MASTER_ANN &&
                xdr_masterReg(&x, &reg, &h) && (reg.flags & MREG_SLAVE_HDR) &&
                xdr_masterAnnSROQConf(&x, &conf, &h))
                flags = conf.flags;
            xdr_destroy(&x);
            XDR f;
            f.x_op = XDR_FREE;
            xdr_masterReg(&f, &reg, &h);
        }
    }
    close(fd);
    return flags;
}

// Two clusters, ns1 of a master candidate and a host that is none, ns2 of
// one candidate: the exchange with the other cluster is configured, so the
// announcements to the host that is no candidate say so (slave-header flag
// 4), and that host's daemon turns its inter-cluster mode on.
TEST(SlaveDaemons, AnnouncementsTellAHostThatIsNoCandidateOfTheExchange) {
    NsCluster c({2, 1}, kSroqParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.limitCandidatesPerCluster(1);
    ASSERT_TRUE(c.startServing(0));
    ASSERT_TRUE(c.startServing(2));
    ASSERT_GE(NsCluster::waitUntil(
                  kMasterMs,
                  [&] { return c.masterSeenBy(0) == "rqnode1" && c.masterSeenBy(2) == "rqnode3"; }),
              0)
        << c.logs();
    // What the master sends rqnode2 while no daemon runs there.
    const std::string addr = c.node(1).addr;
    const int port = c.port();
    const std::string flags = NsCluster::inNetnsText(
        c.node(1).ns, [&] { return std::to_string(slaveFlagsArriving(addr, port, 15000)); });
    ASSERT_NE(flags, "-1") << "no announcement reached rqnode2\n" << c.logs();
    EXPECT_TRUE(std::stoi(flags) & 4) << "slave-header flags " << flags;
    // The host's daemon follows it.
    ASSERT_TRUE(c.start(1));
    ASSERT_GE(NsCluster::waitUntil(kSlaveMs,
                                   [&] {
                                       return sroqLogHas(c.log(1), "inter-cluster mode on") &&
                                              c.masterSeenBy(1) == "rqnode1";
                                   }),
              0)
        << c.logs();
}

}  // namespace
