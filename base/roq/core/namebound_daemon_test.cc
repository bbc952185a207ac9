// What one ordinary user's names cost the master, against real daemons in
// network namespaces of their own (testutil::NsCluster) and a name service
// of the test's own (ROQ_TEST_NAME_SERVICE, a test build's seam):
// placements whose selects name ever new names leave the master's memory
// where it was, whether the name service is silent or answers, while the
// other host's pings and root's load queries are answered throughout; a
// zone whose names never come keeps no newcomer in the dynamic range from
// joining, nor does a forged spread of sources over the range's blocks;
// a select is placed once its names are known; and a lying name service keeps no host the cluster's
// hosts file names from joining.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/clusterchecks.h"
#include "base/roq/core/testsupport/nameflood.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "msg/reqcode.h"
#include "tests/support/forgingsocket.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace namebound {
namespace {

using testutil::answeredOf;
using testutil::askOnce;
using testutil::NsCluster;
using testutil::placementNaming;
using testutil::rssKb;
using testutil::UdpClient;
using testutil::userPlacements;

// The dynamic-host range: the hub's .200 to .209 of every /24 of the
// test's network.
const char kRange[] = "NQX_HOST_ADDR_RANGE=10.210.*.200-209\n";

std::string hubAddr(NsCluster& c, int last) {
    return c.hubAddr().substr(0, c.hubAddr().rfind('.') + 1) + std::to_string(last);
}

long msSince(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
            .count());
}

// One ping of the master from rqnode2 and one load query of root on the
// master's host: "" when both were answered 0, else what was not.
std::string hostAndRootAnswered(NsCluster& c) {
    const std::string master = c.node(0).addr;
    const int port = c.port();
    const std::string ping = NsCluster::inNetnsText(c.node(1).ns, [&]() -> std::string {
        UdpClient u(c.node(1).addr.c_str());
        return std::to_string(u.bound() ? askOnce(u, ROQ_PING, master, port) : -1);
    });
    const std::vector<char> loadBody = testutil::masterLoadQuery(c);
    const std::string root = NsCluster::inNetnsText(c.node(0).ns, [&]() -> std::string {
        std::unique_ptr<UdpClient> u = UdpClient::reserved(master.c_str());
        return std::to_string(u ? askOnce(*u, ROQ_LOAD_REQ, master, port, loadBody) : -1);
    });
    std::string bad;
    if (ping != std::to_string(ROQE_NO_ERR))
        bad += " ping " + ping;
    if (root != std::to_string(ROQE_NO_ERR))
        bad += " root's load query " + root;
    return bad;
}

// The master's ASan quarantine kept small, so that what it frees shows in
// its resident memory as a build without the checker would.
void smallQuarantine(NsCluster& c) {
    const char* had = getenv("ASAN_OPTIONS");
    std::string opts = had != nullptr ? had : "";
    if (!opts.empty())
        opts += ":";
    opts += "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
    c.setNodeEnv(0, "ASAN_OPTIONS", opts);
}

// 35,000 placements from an ordinary user of rqnode2, each naming a new
// name (as many as one user's turns let through within a third of the
// test's time limit here), with the name service silent (every question
// held for good) and answering (every name has an address): the master's
// memory after is within a small bound of what it was after the first
// 10,000, and the other host's pings and root's load queries are answered
// after each fifth of the rest.  The whole 100,000, with the pings and
// load queries timed while the flood runs, is a benchmark row
// (bench/namesflood_bench.cc).
class UserNames : public ::testing::TestWithParam<bool> {};

TEST_P(UserNames, APlacementFloodOfNewNamesLeavesTheMastersMemoryWhereItWas) {
    const bool answering = GetParam();
    NsCluster c(2, testutil::kShortParams, testutil::kQuietLog);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    // The first part brings the daemon's tables and buffers to their size
    // before the memory is read: what the rest adds is then what no bound
    // holds.  The names' share asks some 200 names a second, so the answers
    // held stay under their bound (8,192) here; the name cache's own tests
    // show the bound.
    constexpr long kTotal = 35000;
    constexpr long kFirst = 10000;
    testutil::TempDir dir;
    const std::string file = dir.file("names");
    testutil::writeFile(file, testutil::newNamesService(answering, kTotal));
    smallQuarantine(c);
    ASSERT_TRUE(testutil::startWithNameService(c, file)) << c.logs();
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] {
                                       return c.allSee({0, 1}, "rqnode1");
                                   }),
              0)
        << c.logs();

    const long firstAnswered = answeredOf(userPlacements(c, 0, kFirst, "zz.example"));

    EXPECT_GE(firstAnswered, kFirst * 9 / 10);
    const long before = rssKb(c.node(0).pid);
    ASSERT_GT(before, 0);
    // The rest in five parts, the other host's ping and root's load query
    // asked after each (from this thread alone: a child forked while
    // another thread of the test allocates may find a lock held for good).
    long restAnswered = 0;
    std::string unanswered;
    for (int part = 0; part < 5; part++) {
        const long from = kFirst + (kTotal - kFirst) * part / 5;
        const long to = kFirst + (kTotal - kFirst) * (part + 1) / 5;
        restAnswered += answeredOf(userPlacements(c, from, to - from, "zz.example"));
        const std::string bad = hostAndRootAnswered(c);
        if (!bad.empty() && unanswered.empty())
            unanswered = "after part " + std::to_string(part) + ":" + bad;
    }
    const long after = rssKb(c.node(0).pid);
    EXPECT_GE(restAnswered, (kTotal - kFirst) * 9 / 10);
    EXPECT_EQ(unanswered, "") << c.log(0);
    // A key kept for each name asked cost the master about 2.5 MB over
    // 25,000 (measured): the silent row shows that fault.  The answers the
    // name service gives are held, within their bound, on top, with what
    // the workers a busy machine makes the look-ups start hold besides
    // (3 MB seen under load).
    const long boundKb = answering ? 4096 : 1536;
    EXPECT_LE(after - before, boundKb) << "before " << before << " kB, after " << after << " kB";
    RecordProperty("rss_before_kb", std::to_string(before));
    RecordProperty("rss_after_kb", std::to_string(after));
    EXPECT_TRUE(c.alive(0));
}

INSTANTIATE_TEST_SUITE_P(NameService, UserNames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Answering" : "Silent");
                         });

// Node 0's answer to a join of name from the hub's address from, asked
// again after a second when it is "ask again".
int joinFromHub(NsCluster& c, const std::string& from, const std::string& name) {
    return testutil::joinFromHub(c, from, name, 1000);
}

// A user of rqnode2 places as fast as the test can send, each select naming
// a new name of a zone the name service never answers; meanwhile newcomers
// in the dynamic range join, the second while a forger sends pings from
// sources spread over 249 /24s of the range, 700 new ones a second: each
// is answered 1 within 2 s (scaled) of its first try.
TEST(SilentZone, ANewcomerJoinsWhileAUserNamesASilentZoneAndAForgerSpreadsOverTheRange) {
    NsCluster c(2, std::string(testutil::kShortParams) + kRange);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    const std::string first = hubAddr(c, 200), second = hubAddr(c, 201);
    for (const std::string& a : {first, second})
        ASSERT_TRUE(testutil::runCommand("ip -n " + c.hub() + " addr add " + a + "/24 dev rqbr"));
    testutil::TempDir dir;
    const std::string file = dir.file("names");
    testutil::writeFile(file,
                        "silent .silent.example\n"
                        "name first.example " +
                            first + "\naddr " + first + " first.example\nname second.example " +
                            second + "\naddr " + second + " second.example\n");
    ASSERT_TRUE(testutil::startWithNameService(c, file)) << c.logs();
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] {
                                       return c.allSee({0, 1}, "rqnode1");
                                   }),
              0)
        << c.logs();

    // The user's flood: one child of the test's, until the stop file is
    // made (each thread of the test forks once, while the others wait).
    const std::string stopFile = dir.file("stop");
    std::string userSaid;
    std::thread user([&] { userSaid = userPlacements(c, 0, 1000000, "silent.example", stopFile); });
    struct Join {
        std::string stopFile;
        std::thread& t;
        ~Join() {
            testutil::writeFile(stopFile, "");
            if (t.joinable())
                t.join();
        }
    } joinUser{stopFile, user};
    // The user's names hold what they may: past the questions' time.
    ASSERT_GE(NsCluster::waitUntil(
                  testutil::kStartMs,
                  [&] { return c.log(0).find("is past its time") != std::string::npos; }),
              0)
        << c.log(0);

    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(joinFromHub(c, first, "first.example"), ROQE_NO_ERR) << c.log(0);
    const long firstMs = msSince(begun);
    EXPECT_LE(firstMs, testutil::scaledMs(2000)) << c.log(0);

    // The forger: pings from .200-.209 of every other /24 of the range,
    // round and round for 5 s, each a new sender whose name is asked in
    // the hosts' share; the newcomer joins once the master has served a
    // hundred of them.
    const std::string master = c.node(0).addr;
    const int port = c.port();
    const std::string own = c.hubAddr().substr(7, c.hubAddr().find('.', 7) - 7);
    std::string forgerSaid;
    std::thread forger([&] {
        forgerSaid = NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
            const std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
            long sent = 0;
            // 700 new senders a second, more than the hosts' share asks
            // of the name service: a spread the master reads whole, so
            // that the newcomer's wait is the look-ups', not the socket's.
            const auto start = std::chrono::steady_clock::now();
            for (testutil::Deadline d{std::chrono::milliseconds(5000)}; !d.passed();)
                for (int k = 1; k <= 250; k++) {
                    if (std::to_string(k) == own)
                        continue;
                    while (sent >= msSince(start) * 7 / 10 && !d.passed())
                        usleep(1000);
                    const std::string from =
                        "10.210." + std::to_string(k) + ".20" + std::to_string(sent / 250 % 10);
                    if (testutil::sendForgedDatagram(from, 40000 + k, master, port, ping))
                        sent++;
                }
            return "forged " + std::to_string(sent);
        });
    });
    struct JoinForger {
        std::thread& t;
        ~JoinForger() {
            if (t.joinable())
                t.join();
        }
    } joinForger{forger};
    const std::string pinged = "Received request <10> from host <unknown> 10.210.";
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] { return testutil::countOf(c.log(0), pinged) >= 100; }),
              0)
        << c.log(0);

    begun = std::chrono::steady_clock::now();
    EXPECT_EQ(joinFromHub(c, second, "second.example"), ROQE_NO_ERR) << c.log(0);
    const long secondMs = msSince(begun);
    EXPECT_LE(secondMs, testutil::scaledMs(2000)) << c.log(0);
    forger.join();
    EXPECT_GE(atol(forgerSaid.c_str() + 7), 2000) << forgerSaid;
    testutil::writeFile(stopFile, "");
    user.join();
    EXPECT_GE(answeredOf(userSaid), 2000) << userSaid;
    RecordProperty("first_join_ms", std::to_string(firstMs));
    RecordProperty("second_join_ms", std::to_string(secondMs));
    const testutil::ClientHosts listed = testutil::clientHosts(c, 1, {});
    EXPECT_TRUE(listed.has("first.example"));
    EXPECT_TRUE(listed.has("second.example"));
    EXPECT_TRUE(c.alive(0));
}

// A select naming 43 names the cluster does not know, which the name
// service answers after 50 ms each, from an ordinary user of rqnode2: it
// is answered "make it again" while they are asked, and placed once they
// are known.
TEST(SelectNames, ASelectIsPlacedOnceItsNamesAreKnown) {
    NsCluster c(2, testutil::kShortParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    testutil::TempDir dir;
    const std::string file = dir.file("names");
    std::string names = "delay 50\n";
    std::string select;
    for (int i = 0; i < 43; i++) {
        const std::string name = "far" + std::to_string(i) + ".example";
        names += "name " + name + " 10.77.0." + std::to_string(i + 1) + "\n";
        select += std::string(select.empty() ? "" : " || ") + "hname=='" + name + "'";
    }
    select += " || hname=='" + c.node(1).name + "'";
    testutil::writeFile(file, names);
    ASSERT_TRUE(testutil::startWithNameService(c, file)) << c.logs();
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] {
                                       return c.allSee({0, 1}, "rqnode1");
                                   }),
              0)
        << c.logs();
    const std::vector<char> body = placementNaming(c, select);
    const std::string master = c.node(0).addr;
    const int port = c.port();
    const auto tries = [&](const std::string& ns, const std::string& from, bool owned) {
        return NsCluster::inNetnsText(ns, [&]() -> std::string {
            std::string codes;
            for (testutil::Deadline d{std::chrono::milliseconds(20000)}; !d.passed();) {
                std::unique_ptr<UdpClient> u = owned
                                                   ? UdpClient::ownedBy(65534, 65534, from.c_str())
                                                   : std::make_unique<UdpClient>(from.c_str());
                if (!u || !u->bound())
                    return "cannot bind";
                const int code = askOnce(*u, ROQ_PLACEMENT, master, port, body, 1000);
                codes += " " + std::to_string(code);
                if (code != ROQE_BAD_HOST)
                    return "answered" + codes;
                usleep(200 * 1000);
            }
            return "asked again for good:" + codes;
        });
    };
    const std::string user = tries(c.node(1).ns, c.node(1).addr, true);
    EXPECT_NE(user.find("answered"), std::string::npos) << user;
    EXPECT_EQ(user.substr(user.rfind(' ') + 1), std::to_string(ROQE_NO_ERR)) << user << c.log(0);
}

// A name service that lies about a dynamic host the cluster's hosts file
// names (rqnode2: its name gives the master's address, its address the
// master's name): rqnode2 joins, answered 1, and is listed; with the lies
// stopped and rqnode2's daemon started again, it joins again.
TEST(HostsFileNames, ALyingNameServiceKeepsNoHostTheHostsFileNamesOut) {
    NsCluster c(2, std::string(testutil::kShortParams) + "NQX_HOST_ADDR_RANGE=10.210.*.2\n", 1,
                "NQX_DYNAMIC_HOST_WAIT_TIME=1\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.makeDynamic(1);
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    testutil::TempDir dir;
    const std::string file = dir.file("names");
    testutil::writeFile(file, "name " + c.node(1).name + " " + c.node(0).addr + "\naddr " +
                                  c.node(1).addr + " " + c.node(0).name + "\n");
    ASSERT_TRUE(testutil::startWithNameService(c, file)) << c.logs();
    const auto listed = [&] { return testutil::clientHosts(c, 0, {}).has(c.node(1).name); };
    EXPECT_GE(NsCluster::waitUntil(30000, listed), 0) << c.logs();
    EXPECT_EQ(c.log(0).find("not that host's address"), std::string::npos) << c.log(0);

    // The lies stop; rqnode2 joins again, and is still listed.
    testutil::writeFile(file, "");
    c.stop(1);
    ASSERT_TRUE(c.startServing(1)) << c.logs();
    EXPECT_GE(NsCluster::waitUntil(30000, listed), 0) << c.logs();
    EXPECT_EQ(c.log(0).find("not that host's address"), std::string::npos) << c.log(0);
}

}  // namespace
}  // namespace namebound
