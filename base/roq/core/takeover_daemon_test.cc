// What one master answered holds for the next: the first candidate back
// from a restart, or a master whose partition healed, lists the dynamic
// hosts that another master made leave, removed or let join meanwhile
// exactly as the shared files record them; and a notice that arrives late
// never undoes a later join.  A candidate that is not the master answers
// a removal or a leave as the master's record stands.  Real daemons, each host in a network
// namespace of its own (testutil::NsCluster); each daemon's own list is
// asked of it directly (ROQ_GET_ALLHOSTS).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/clusterchecks.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "msg/rec_conf.h"
#include "msg/rec_hostinfo.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

// Named, so that the build's merged sources keep these helpers apart.
namespace takeover {
namespace {

using testutil::askFromReserved;
using testutil::failoverBoundMs;
using testutil::kExchMs;
using testutil::kStartMs;
using testutil::NsCluster;

constexpr long kReportMs = 10 * kExchMs;

// Two master candidates; the others join at run time from inside the
// range, without a daemon of their own.
constexpr int kNodes = 5;
constexpr int kLeaves = 2, kRemoved = 3, kJoins = 4;
const std::string kRange = "NQX_HOST_ADDR_RANGE=10.210.*.3-9\n";

using HostList = std::map<std::string, int>;  // name -> ROQ_GET_ALLHOSTS flags

// Node i's daemon's own list: the hosts and flags its ROQ_GET_ALLHOSTS
// reply names, asked on a connection from a reserved port of its own
// host, which every daemon knows.  An
// entry "?" with the reason when no whole reply came.
HostList hostsOf(NsCluster& c, int i) {
    const std::string text = testutil::ownHostListText(c, i);
    HostList list;
    if (text.empty() || text[0] == '?') {
        list["?"] = 0;
        return list;
    }
    std::istringstream lines(text);
    std::string name, flags;
    while (lines >> name >> flags)
        list[name] = atoi(flags.c_str());  // the flags before any resource
    return list;
}

std::string show(const HostList& l) {
    std::string s;
    for (const auto& [name, flags] : l)
        s += name + "(" + std::to_string(flags) + ") ";
    return s;
}

// The administrator's removal of node dyn's host: root on node at's host,
// sent to its own daemon (the master).
int removeAt(NsCluster& c, int at, int dyn) {
    std::string name = c.node(dyn).name;
    char* p = &name[0];
    return askFromReserved(
        c, at, at, ROQ_DYN_REMOVE_HOST,
        testutil::authThen([&](XDR* x, ZEBHeader*) { return xdr_hostRemoveReq(x, &p); }));
}

// The two candidates, the work directory that holds the host cache file,
// the joining nodes kept out of the cluster file; the first candidate
// master and nodes kLeaves and kRemoved joined at it.
void startWithTwoJoined(NsCluster& c) {
    for (int i = 2; i < kNodes; i++)
        c.makeDynamic(i);
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    ASSERT_NO_FATAL_FAILURE(testutil::startFirst(c, 2));
    ASSERT_EQ(testutil::joinAsDynamic(c, kLeaves, 0), ROQE_NO_ERR) << c.log(0);
    ASSERT_EQ(testutil::joinAsDynamic(c, kRemoved, 0), ROQE_NO_ERR) << c.log(0);
    const HostList before = {{"rqnode1", 1}, {"rqnode2", 1}, {"rqnode3", 8}, {"rqnode4", 8}};
    ASSERT_EQ(hostsOf(c, 0), before) << show(hostsOf(c, 0));
}

// The acting master (node 1) answers the leave, the removal and the join.
void churnAtSecond(NsCluster& c) {
    EXPECT_EQ(testutil::leaveAsDynamic(c, kLeaves, 1), ROQE_NO_ERR) << c.log(1);
    EXPECT_EQ(removeAt(c, 1, kRemoved), ROQE_NO_ERR) << c.log(1);
    EXPECT_EQ(testutil::joinAsDynamic(c, kJoins, 1), ROQE_NO_ERR) << c.log(1);
}

const HostList kAfter = {{"rqnode1", 1}, {"rqnode2", 1}, {"rqnode5", 8}};

bool bothName(NsCluster& c, const std::string& master) {
    return c.masterSeenBy(0) == master && c.masterSeenBy(1) == master;
}

enum Way { kRestart, kPartition };
struct Return {
    const char* what;
    Way way;
    const char* conf;
};

// Each row a case of its own: a cluster's whole story takes a while.
class FirstCandidateBack : public ::testing::TestWithParam<Return> {};

TEST_P(FirstCandidateBack, ListsWhatTheActingMasterAnswered) {
    const Return& k = GetParam();
    NsCluster c(kNodes, std::string(testutil::kShortParams) + kRange, 2,
                std::string("NQX_DYNAMIC_HOST_WAIT_TIME=1\n") + k.conf);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startWithTwoJoined(c));
    c.allowProbeFailuresOf(0);
    c.allowProbeFailuresOf(1);
    c.allowLogError("probeMasterTcp");
    c.allowLogError("Failed to send request");
    if (k.way == kRestart) {
        c.kill(0);
        ASSERT_GE(NsCluster::waitUntil(kStartMs + failoverBoundMs(1),
                                       [&] { return c.masterSeenBy(1) == "rqnode2"; }),
                  0)
            << c.log(1);
        // A pause long enough for the three requests, however slow the
        // machine.
        c.setNodeEnv(0, "ROQ_TEST_START_PAUSE_MS",
                     std::to_string(std::min(60000L, testutil::scaledMs(5000))));
        const size_t from = c.log(0).size();
        ASSERT_TRUE(c.startServing(0));
        ASSERT_NO_FATAL_FAILURE(churnAtSecond(c));
        ASSERT_EQ(c.log(0).find("This is now the master host", from), std::string::npos)
            << "the pause ended before the requests were answered";
    } else {
        ASSERT_TRUE(c.cut(0));
        ASSERT_GE(NsCluster::waitUntil(kStartMs + failoverBoundMs(1),
                                       [&] { return c.masterSeenBy(1) == "rqnode2"; }),
                  0)
            << c.log(1);
        ASSERT_NO_FATAL_FAILURE(churnAtSecond(c));
        ASSERT_TRUE(c.rejoin(0));
    }
    ASSERT_EQ(hostsOf(c, 1), kAfter) << show(hostsOf(c, 1));
    ASSERT_GE(NsCluster::waitUntil(kStartMs, [&] { return bothName(c, "rqnode1"); }), 0)
        << c.logs();
    if (k.way == kRestart) {
        EXPECT_EQ(hostsOf(c, 0), kAfter) << show(hostsOf(c, 0)) << "\n" << c.log(0);
    } else {
        // The healed master reads the record once it hears of the
        // other master: its announcement, or its return as a host.
        EXPECT_GE(NsCluster::waitUntil(kReportMs, [&] { return hostsOf(c, 0) == kAfter; }), 0)
            << show(hostsOf(c, 0)) << "\n"
            << c.log(0);
    }
    // And it stays so once the other candidate reports to it again.
    ASSERT_GE(NsCluster::waitUntil(kReportMs, [&] { return testutil::reportsTo(c, 0, "rqnode2"); }),
              0);
    EXPECT_EQ(hostsOf(c, 0), kAfter) << show(hostsOf(c, 0));
    // The hosts that left can come back, the one that joined can leave.
    EXPECT_EQ(testutil::joinAsDynamic(c, kLeaves, 0), ROQE_NO_ERR) << c.log(0);
    EXPECT_EQ(testutil::leaveAsDynamic(c, kJoins, 0), ROQE_NO_ERR) << c.log(0);
}

const char kSwitchOn[] = "NQX_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y\n";

INSTANTIATE_TEST_SUITE_P(
    TakeOverDaemons, FirstCandidateBack,
    ::testing::Values(Return{"Restarted_HostCacheOnly", kRestart, ""},
                      Return{"Restarted_ClusterFileToo", kRestart, kSwitchOn},
                      Return{"CutOffAndBack_HostCacheOnly", kPartition, ""},
                      Return{"CutOffAndBack_ClusterFileToo", kPartition, kSwitchOn}),
    [](const ::testing::TestParamInfo<Return>& i) { return std::string(i.param.what); });

// Removed hosts stay marked and dynamic hosts are kept in the cluster
// file: a candidate stopped as a host leaves and joins again serves, once
// it runs, the notice of the leave sent before the join; the join holds
// there, and there once it is master.
TEST(TakeOverDaemons, ALateNoticeNeverUndoesALaterJoin) {
    NsCluster c(3, std::string(testutil::kShortParams) + kRange, 2,
                "NQX_DYNAMIC_HOST_WAIT_TIME=1\nNQX_DYNAMIC_HOST_KEEP=y\n"
                "NQX_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.makeDynamic(2);
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    ASSERT_NO_FATAL_FAILURE(testutil::startFirst(c, 1));
    ASSERT_EQ(testutil::joinAsDynamic(c, 2, 0), ROQE_NO_ERR) << c.log(0);
    // The second candidate starts now and reads the host from the files.
    ASSERT_TRUE(c.startServing(1));
    ASSERT_GE(NsCluster::waitUntil(kReportMs, [&] { return testutil::reportsTo(c, 0, "rqnode2"); }),
              0)
        << c.logs();
    ASSERT_EQ(hostsOf(c, 1)["rqnode3"], 8) << show(hostsOf(c, 1));
    c.allowProbeFailuresOf(0);
    c.allowProbeFailuresOf(1);
    c.allowLogError("probeMasterTcp");
    c.allowLogError("Failed to send request");

    // Stopped before the master holds it unavailable: the notice goes out
    // and waits in the candidate's socket.
    const size_t from = c.log(0).size();
    ASSERT_EQ(kill(c.node(1).pid, SIGSTOP), 0);
    ASSERT_EQ(testutil::leaveAsDynamic(c, 2, 0), ROQE_NO_ERR) << c.log(0).substr(from);
    // The join comes in a later second of the clock: the record it writes
    // is younger than the one the notice removes.
    const time_t left = time(nullptr);
    ASSERT_GE(NsCluster::waitUntil(5000, [&] { return time(nullptr) > left; }), 0);
    ASSERT_EQ(testutil::joinAsDynamic(c, 2, 0), ROQE_NO_ERR) << c.log(0).substr(from);
    ASSERT_EQ(testutil::serverKindSeenBy(c, 0, "rqnode3"), 2) << c.log(0).substr(from);
    const size_t seen = c.log(1).size();
    ASSERT_EQ(kill(c.node(1).pid, SIGCONT), 0);
    // The candidate logs a notice it does not serve; one it serves shows
    // only in what it lists.
    NsCluster::waitUntil(kReportMs, [&] {
        return c.log(1).find("notice of the removal of host rqnode3", seen) != std::string::npos;
    });

    c.kill(0);
    ASSERT_GE(NsCluster::waitUntil(kStartMs + failoverBoundMs(1),
                                   [&] { return c.masterSeenBy(1) == "rqnode2"; }),
              0)
        << c.log(1);
    EXPECT_EQ(hostsOf(c, 1)["rqnode3"], 8) << show(hostsOf(c, 1)) << "\n" << c.log(1);
    EXPECT_EQ(testutil::serverKindSeenBy(c, 1, "rqnode3"), 2) << c.log(1);
}

// The join time the host cache file records for host, or -1.
int64_t cachedJoinTime(NsCluster& c, const std::string& host) {
    std::istringstream lines(testutil::readFile(c.confDir() + "/work/roq/hostcache"));
    int64_t found = -1;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first, last;
        words >> first;
        for (std::string w; words >> w;)
            last = w;
        if (first == host && !last.empty())
            found = std::stoll(last);
    }
    return found;
}

// A removal (ROQ_REMOVE_HOST, with the join time unless NO_JOIN_TIME) or
// a leave (ROQ_DYN_REMOVE_HOST) of host from root of node from, on a
// connection from a reserved port, to node to: the answer's code, 0 for
// none.
int removalFrom(NsCluster& c, int from, int to, int code, const std::string& host,
                int64_t joinTime) {
    std::string name = host;
    char* p = &name[0];
    const std::vector<char> body =
        code == ROQ_REMOVE_HOST
            ? testutil::encodeWithHeader([&](XDR* x, ZEBHeader*) {
                  hostRemoveNotice n = {p, joinTime};
                  return xdr_hostRemoveNotice(x, &n);
              })
            : testutil::authThen([&](XDR* x, ZEBHeader*) { return xdr_hostRemoveReq(x, &p); });
    const std::string answer = NsCluster::inNetnsText(c.node(from).ns, [&] {
        return testutil::sendFrom(c.node(from).addr, testutil::RESERVED_PORT, false, true,
                                  c.node(to).addr, c.port(), code, body, 5000);
    });
    return answer.empty() ? -1 : atoi(answer.c_str());
}

// Three candidates; node 3 joined before the second and third started
// (they read it from the files), node 4 after (they never heard of it).
TEST(TakeOverDaemons, ACandidateNotMasterAnswersRemovalsAsTheMasterWould) {
    constexpr int kMaster = 0, kAsked = 1, kOther = 2, kKnown = 3, kUnknown = 4;
    NsCluster c(5, std::string(testutil::kShortParams) + kRange, 3,
                "NQX_DYNAMIC_HOST_WAIT_TIME=1\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.makeDynamic(kKnown);
    c.makeDynamic(kUnknown);
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    ASSERT_NO_FATAL_FAILURE(testutil::startFirst(c, 1));
    ASSERT_EQ(testutil::joinAsDynamic(c, kKnown, kMaster), ROQE_NO_ERR) << c.log(0);
    ASSERT_TRUE(c.startServing(kAsked));
    ASSERT_TRUE(c.startServing(kOther));
    ASSERT_GE(NsCluster::waitUntil(kReportMs,
                                   [&] {
                                       return testutil::reportsTo(c, 0, "rqnode2") &&
                                              testutil::reportsTo(c, 0, "rqnode3");
                                   }),
              0)
        << c.logs();
    c.allowStartProbeFailures();
    ASSERT_EQ(testutil::joinAsDynamic(c, kUnknown, kMaster), ROQE_NO_ERR) << c.log(0);
    const int64_t joined = cachedJoinTime(c, "rqnode4");
    ASSERT_GT(joined, 0);
    // What each candidate lists of the two hosts: the master both, the
    // others the one they read.
    auto listsAsBefore = [&] {
        for (int i : {kMaster, kAsked, kOther}) {
            const HostList l = hostsOf(c, i);
            auto flagOf = [&](const char* h) {
                auto it = l.find(h);
                return it == l.end() ? -1 : it->second;
            };
            if (flagOf("rqnode4") != 8 || flagOf("rqnode5") != (i == kMaster ? 8 : -1)) {
                ADD_FAILURE() << c.node(i).name << " lists " << show(l);
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(listsAsBefore());

    const int64_t none = NO_JOIN_TIME;
    struct Case {
        const char* why;
        int from, code;
        const char* host;
        int64_t joinTime;
        int answer;
    } cases[] = {
        {"a removal from root of the master's host", kMaster, ROQ_REMOVE_HOST, "rqnode4", none,
         ROQE_IGNORED},
        {"a notice of the record the files still hold, from there", kMaster, ROQ_REMOVE_HOST,
         "rqnode4", joined, ROQE_IGNORED},
        {"a removal from root of another candidate's host", kOther, ROQ_REMOVE_HOST, "rqnode4",
         none, ROQE_IGNORED},
        {"a notice from root of another candidate's host", kOther, ROQ_REMOVE_HOST, "rqnode4",
         joined - 1, ROQE_PERM_DENIED},
        {"a removal from the host itself", kKnown, ROQ_REMOVE_HOST, "rqnode4", none, ROQE_IGNORED},
        {"its leave, from the host itself", kKnown, ROQ_DYN_REMOVE_HOST, "rqnode4", none,
         ROQE_IGNORED},
        {"its leave, from a host the candidate never heard of", kUnknown, ROQ_DYN_REMOVE_HOST,
         "rqnode5", none, ROQE_IGNORED},
        {"a leave from root of the master's host", kMaster, ROQ_DYN_REMOVE_HOST, "rqnode4", none,
         ROQE_IGNORED},
        {"a leave from root of another candidate's host", kOther, ROQ_DYN_REMOVE_HOST, "rqnode4",
         none, ROQE_IGNORED},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        EXPECT_EQ(removalFrom(c, k.from, kAsked, k.code, k.host, k.joinTime), k.answer)
            << c.log(kAsked);
        EXPECT_TRUE(listsAsBefore());
    }
    // The master's answer holds everywhere: its notice reaches the others.
    ASSERT_EQ(testutil::leaveAsDynamic(c, kKnown, kMaster), ROQE_NO_ERR) << c.log(0);
    EXPECT_GE(NsCluster::waitUntil(kReportMs,
                                   [&] {
                                       for (int i : {kMaster, kAsked, kOther})
                                           if (hostsOf(c, i).count("rqnode4") != 0)
                                               return false;
                                       return true;
                                   }),
              0)
        << show(hostsOf(c, kAsked)) << " / " << show(hostsOf(c, kOther));
}

}  // namespace
}  // namespace takeover
