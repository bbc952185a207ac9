// A host that is not a master candidate, as a real daemon in its own
// network and UTS namespace (testutil::NsCluster with two candidates and
// one other host): it reads neither the shared file nor the cluster file,
// takes the slave configuration from the master over TCP, and its load
// reaches the master.
//
// Intervals (cluster file): exchange every second, sample every half
// second; the master announces to the other hosts within every second.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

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

}  // namespace
