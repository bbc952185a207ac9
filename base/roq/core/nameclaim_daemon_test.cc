// A name service that answers as an attacker likes, against real daemons,
// each host in a network namespace of its own (testutil::NsCluster): the
// daemons ask a name service of the test's own (ROQ_TEST_NAME_SERVICE, a
// test build's seam), which gives names outside the cluster addresses of
// the cluster's configured hosts.  Root of a host in the dynamic-host
// range joins under such a name: the join is refused, whichever configured
// host's address the name claims (the master's, a candidate's, a slave's),
// and a name with addresses of its own joins.  Once the answers the
// daemons confirmed have aged out, every configured host still reports
// from its own address and every host names the same master.  A forger's
// sources whose names never come keep no newcomer in the range from
// joining.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/testsupport/clusterchecks.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "msg/reqcode.h"
#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace nameclaim {
namespace {

using testutil::NsCluster;

// The first hub address a joining host uses; the dynamic-host range
// holds it and the next few.
constexpr int kFirstJoiner = 200;
const char kRange[] = "NQX_HOST_ADDR_RANGE=10.210.*.200-209\n";
// The answers the daemons confirmed are kept this long (seconds).
constexpr int kPositiveTtl = 5;

std::string hubAddr(NsCluster& c, int last) {
    return c.hubAddr().substr(0, c.hubAddr().rfind('.') + 1) + std::to_string(last);
}

// Node 0's answer to a join of name from the hub's address from, asked
// again at once (a tenth of a second later) while it is "ask again".
int joinFromHub(NsCluster& c, const std::string& from, const std::string& name) {
    return testutil::joinFromHub(c, from, name, 100);
}

TEST(NameClaim, AJoinNamingAConfiguredHostsAddressIsRefusedAndTakesNothing) {
    // rqnode1 the master, rqnode2 and rqnode3 candidates, rqnode4 a slave.
    NsCluster c(4, std::string(testutil::kShortParams) + kRange, 3,
                "ZEB_HOST_CACHE_PTTL=" + std::to_string(kPositiveTtl) + "\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    struct Row {
        const char* what;
        int claimed;  // the configured node whose address the name claims, -1 none
        int want;
    } rows[] = {
        {"the master's", 0, ROQE_PERM_DENIED},
        {"a candidate's", 1, ROQE_PERM_DENIED},
        {"a slave's", 3, ROQE_PERM_DENIED},
        {"none of them", -1, ROQE_NO_ERR},
    };
    std::string names;
    int joiner = kFirstJoiner;
    for (const Row& r : rows) {
        const std::string from = hubAddr(c, joiner);
        const std::string name = "claim" + std::to_string(joiner) + ".example";
        ASSERT_TRUE(
            testutil::runCommand("ip -n " + c.hub() + " addr add " + from + "/24 dev rqbr"));
        names += "name " + name + " " + from +
                 (r.claimed >= 0 ? " " + c.node(r.claimed).addr : std::string()) + "\n";
        names += "addr " + from + " " + name + "\n";
        joiner++;
    }
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    testutil::TempDir dir;
    const std::string file = dir.file("names");
    testutil::writeFile(file, names);
    setenv("ROQ_TEST_NAME_SERVICE", file.c_str(), 1);
    bool started = true;
    for (int i = 0; i < 4 && started; i++)
        started = c.startServing(i);
    unsetenv("ROQ_TEST_NAME_SERVICE");
    ASSERT_TRUE(started) << c.logs();
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] {
                                       return c.allSee({0, 1, 2, 3}, "rqnode1");
                                   }),
              0)
        << c.logs();
    c.allowStartProbeFailures();
    for (const char* host : {"rqnode2", "rqnode3", "rqnode4"})
        ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                       [&] { return testutil::reportsTo(c, 0, host); }),
                  0)
            << host << " reports to the master\n"
            << c.logs();

    joiner = kFirstJoiner;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("a name with ") + r.what + " address");
        const std::string name = "claim" + std::to_string(joiner) + ".example";
        EXPECT_EQ(joinFromHub(c, hubAddr(c, joiner), name), r.want) << c.log(0);
        const testutil::ClientHosts listed = testutil::clientHosts(c, 1, {});
        EXPECT_EQ(listed.has(name), r.want == ROQE_NO_ERR);
        if (r.claimed >= 0) {
            EXPECT_NE(c.log(0).find("to add host <" + name + "> refused: its address " +
                                    c.node(r.claimed).addr + " is configured host <" +
                                    c.node(r.claimed).name + ">'s"),
                      std::string::npos);
        }
        joiner++;
    }

    // Throughout and past the age of every answer the daemons confirmed,
    // each configured host reports from its own address, and all name one
    // master: judged at each pass until three ages have gone by.
    std::string wrong;
    for (testutil::Deadline d{std::chrono::milliseconds(3 * kPositiveTtl * 1000)}; !d.passed();) {
        for (const char* host : {"rqnode2", "rqnode3", "rqnode4"})
            if (!testutil::reportsTo(c, 0, host))
                wrong = std::string(host) + " is not listed available";
        if (!c.allSee({0, 1, 2, 3}, "rqnode1"))
            wrong = "the hosts name different masters";
        if (!wrong.empty())
            break;
        usleep(200 * 1000);
    }
    EXPECT_EQ(wrong, "") << c.logs();
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(c.log(i).find("has changed"), std::string::npos) << c.log(i);
        EXPECT_EQ(c.log(i).find("non-NQX host"), std::string::npos) << c.log(i);
    }
}

// A forger sends pings from two new addresses a second, outside the
// dynamic-host range, whose names the name service never gives (its
// questions never return); meanwhile a newcomer in the range joins under
// a name the name service gives at once: it is answered 1 within 10 s.
TEST(NameClaim, AForgerWhoseNamesNeverComeKeepsNoNewcomerFromJoining) {
    NsCluster c(2, std::string(testutil::kShortParams) + kRange, 2);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    const std::string newcomer = hubAddr(c, kFirstJoiner);
    ASSERT_TRUE(
        testutil::runCommand("ip -n " + c.hub() + " addr add " + newcomer + "/24 dev rqbr"));
    // The forger's addresses, outside the range.
    constexpr int kForged = 60;
    std::vector<std::string> forged;
    for (int i = 0; i < kForged; i++) {
        forged.push_back(hubAddr(c, 20 + i));
        ASSERT_TRUE(testutil::runCommand("ip -n " + c.hub() + " addr add " + forged.back() +
                                         "/24 dev rqbr"));
    }
    testutil::TempDir dir;
    const std::string file = dir.file("names");
    testutil::writeFile(file, "silent\nname newcomer.example " + newcomer + "\naddr " + newcomer +
                                  " newcomer.example\n");
    setenv("ROQ_TEST_NAME_SERVICE", file.c_str(), 1);
    const bool started = c.startServing(0) && c.startServing(1);
    unsetenv("ROQ_TEST_NAME_SERVICE");
    ASSERT_TRUE(started) << c.logs();
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] {
                                       return c.allSee({0, 1}, "rqnode1");
                                   }),
              0)
        << c.logs();

    // Two new addresses a second, from a thread of the test's, until the
    // newcomer's join is answered.
    const size_t logFrom = c.log(0).size();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // The forger's thread enters the hub's namespace itself rather than
    // sending from a child: a child forked while this thread allocates (it
    // reads the log meanwhile) may find the allocator's lock held for good.
    std::thread forger([&] {
        const int ns = open(("/run/netns/" + c.hub()).c_str(), O_RDONLY | O_CLOEXEC);
        const bool inHub = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0)
            close(ns);
        for (size_t i = 0; inHub && i < forged.size() && !stop.load(); i++) {
            testutil::UdpClient u(forged[i].c_str());
            if (u.bound())
                u.send(ROQ_PING, c.node(0).addr.c_str(), static_cast<uint16_t>(c.port()), 34, {});
            sent++;
            // The forger's own pace: two addresses a second.
            for (int w = 0; w < 50 && !stop.load(); w++)
                usleep(10 * 1000);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, forger};
    // The master's own count of the forger's questions it put out (its
    // mark for each, one per address): once it has asked as many as the
    // forger's address block may have out in the open share (2), the
    // forger's questions, which never come back, hold all that block can
    // hold, whatever the pace a busy machine gave the forger or the master.
    constexpr int kForgerBlockOut = 2;
    auto forgedAsked = [&] {
        const std::string log = c.log(0);
        int n = 0;
        for (const std::string& a : forged)
            n += log.find("findHostNodeByPeerAddr: the name of <" + a +
                              "> is asked of the name service off the loop",
                          std::min(logFrom, log.size())) != std::string::npos;
        return n;
    };
    ASSERT_GE(NsCluster::waitUntil(60000, [&] { return forgedAsked() >= kForgerBlockOut; }), 0)
        << "sent " << sent.load() << "\n"
        << c.log(0);

    const auto begun = std::chrono::steady_clock::now();
    const int code = joinFromHub(c, newcomer, "newcomer.example");
    const long tookMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - begun)
                                              .count());
    EXPECT_EQ(code, ROQE_NO_ERR) << c.log(0);
    EXPECT_LE(tookMs, testutil::scaledMs(10000)) << c.log(0);
    EXPECT_TRUE(testutil::clientHosts(c, 1, {}).has("newcomer.example"));
}

}  // namespace
}  // namespace nameclaim
