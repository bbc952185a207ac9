// Two clusters of one real daemon each, every daemon in a network and UTS
// namespace of its own (testutil::NsCluster): each becomes master of its
// cluster, the masters find each other from the shared file's servers,
// open one channel over privileged ports, describe their clusters and
// exchange their hosts; a client of ns1 asking about ns2 is answered with
// ns2's host.
//
// Intervals (cluster files): exchange every second, sample every half
// second, a remote cluster's information is fresh for one second.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/roq/core/testsupport/udpfixture.h"
#include "tests/support/nscluster.h"
#include "tests/support/skiporfail.h"

namespace {

using testutil::NsCluster;

const char kInterClusterParams[] =
    "EXINTERVAL=1\nEROQ_POLL_INTERVAL=0.5\nHOST_INACTIVITY_LIMIT=2\n"
    "MASTER_INACTIVITY_LIMIT=1\nRETRY_LIMIT=1\nPROBE_TIMEOUT=1\nCLUSTER_CACHE_INTERVAL=1\n";

bool logHas(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// A host-information request over TCP naming the hosts; the raw answer.
std::string askHosts(const std::string& addr, int port, std::vector<std::string> names) {
    const std::vector<char> msg = testutil::hostInfoRequest(std::move(names));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size())) {
        char buf[4096];
        for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(k));
    }
    close(fd);
    return out;
}

TEST(InterClusterDaemons, TwoClustersFindEachOtherAndAClientSeesTheOtherHosts) {
    NsCluster c({1, 1}, kInterClusterParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_TRUE(c.start(0));
    ASSERT_TRUE(c.start(1));
    ASSERT_GE(NsCluster::waitUntil(
                  20000,
                  [&] { return c.masterSeenBy(0) == "rqnode1" && c.masterSeenBy(1) == "rqnode2"; }),
              0)
        << c.logs();
    // Discovery, the channel and both descriptions, then the hosts.
    const long found = NsCluster::waitUntil(30000, [&] {
        return logHas(c.log(0), "type=HINFO, From=ns2") && logHas(c.log(1), "type=HINFO, From=ns1");
    });
    ASSERT_GE(found, 0) << c.logs();
    printf("clusters exchanged their hosts %ld ms after both had a master\n", found);
    // One channel per pair of clusters survives.
    EXPECT_TRUE(logHas(c.log(0), "Established connection with cluster <ns2>") ||
                logHas(c.log(1), "Established connection with cluster <ns1>"))
        << c.logs();

    // A client of ns1 (on rqnode1) asks about ns2.
    const std::string addr = c.node(0).addr;
    const int port = c.port();
    std::string answer;
    NsCluster::waitUntil(10000, [&] {
        answer = NsCluster::inNetnsText(c.node(0).ns, [&] {
            return askHosts(addr, port, {"rqnode1", "ns2"});
        });
        return logHas(answer, "rqnode2");
    });
    EXPECT_TRUE(logHas(answer, "rqnode2")) << c.logs();
}

}  // namespace
