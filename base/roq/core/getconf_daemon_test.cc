// A dynamic host that takes its configuration from the master
// (NQX_GET_CONF=ROQ): while it waits for the master it asks the master
// candidates once a round, its wait time apart, and it joins and is
// configured once a master answers, whether the names of the cluster's
// hosts come from the system resolver or from the cluster's hosts file
// alone, and whether its NQX_SERVER_HOSTS names the candidates or gives
// their addresses.  Real daemons, each host in a network namespace of its own
// (testutil::NsCluster).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/testsupport/clusterchecks.h"
#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"

// Named, so that the build's merged sources keep these helpers apart.
namespace getconf {
namespace {

using testutil::clientLoad;
using testutil::NsCluster;
using testutil::startFirst;

using testutil::kStartMs;

constexpr int kHost = 2;  // the dynamic host; nodes 0 and 1 are the candidates
// Its wait time, each round: twenty rounds (the joins it tries before it
// gives up) outlast the outage.
constexpr long kWaitSecs = 4;
constexpr long kOutageMs = 30000;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The master's load request reports host (its load, available).
bool reportsAtMaster(NsCluster& c, const std::string& host) {
    const testutil::ClientLoad load = clientLoad(c, 0, "", 8);
    const testutil::ClientLoadRow* r = load.row(host);
    return r != nullptr && (r->status & HOST_STAT_UNAVAIL) == 0;
}

struct Case {
    const char* why;
    bool resolverKnowsNames;  // else only the cluster's hosts file does
    bool masterDown;          // no candidate runs for a while after the host's start
    // The host's NQX_SERVER_HOSTS: "" none, "names" the candidates by
    // name, "addresses" by address.
    const char* serverHosts;
    // NQX_GET_CONF=ROQ written in the host's nqx.conf, beside a log
    // directory of its own (NQX_LOGDIR), rather than in its environment.
    bool getConfInFile = false;
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        NsCluster c(3, std::string(testutil::kShortParams) + "NQX_HOST_ADDR_RANGE=10.210.*.3-9\n",
                    2, "NQX_DYNAMIC_HOST_WAIT_TIME=" + std::to_string(kWaitSecs) + "\n");
        if (!c.ok())
            ROQ_SKIP_OR_FAIL() << c.why();
        c.makeDynamic(kHost);
        // The master keeps the dynamic host in its host cache file there.
        const std::string work = c.confDir() + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        c.addConfLines("ZEB_WORKDIR=" + work + "\n");
        // The host writes what the master sends into its configuration
        // directory: a copy of its own, mounted over the shared one in its
        // namespace.
        const std::string conf = c.confDir();
        const std::string own = c.runDir(kHost) + ".conf";
        std::string servers;
        for (int i : {0, 1})
            servers +=
                (servers.empty() ? "" : " ") +
                (std::string(k.serverHosts) == "addresses" ? c.node(i).addr : c.node(i).name);
        const std::string serverLine =
            *k.serverHosts != '\0'
                ? " && echo 'NQX_SERVER_HOSTS=\"" + servers + "\"' >> " + own + "/nqx.conf"
                : "";
        const std::string ownLog = c.runDir(kHost) + ".log";
        const std::string getConf =
            k.getConfInFile
                ? " && mkdir -p " + ownLog + " && sed -i 's|^NQX_LOGDIR=.*|NQX_LOGDIR=" + ownLog +
                      "|' " + own + "/nqx.conf && echo NQX_GET_CONF=ROQ >> " + own + "/nqx.conf"
                : "";
        std::string setup = "if [ \"$0\" = " + c.node(kHost).name + " ]; then mkdir -p " + own +
                            " && cp -a " + conf + "/. " + own + "/" + serverLine + getConf +
                            " && mount --bind " + own + " " + conf +
                            (k.getConfInFile ? "" : " && export NQX_GET_CONF=ROQ") + "; fi";
        if (k.resolverKnowsNames) {
            const std::string etcHosts = conf + "/etc.hosts";
            testutil::writeFile(etcHosts,
                                "127.0.0.1 localhost\n" + testutil::readFile(conf + "/hosts"));
            setup = "mount --bind " + etcHosts + " /etc/hosts && " + setup;
        }
        c.setNodeSetup(setup);
        ASSERT_NO_FATAL_FAILURE(startFirst(c, 2));
        if (k.masterDown) {
            c.stop(0);
            c.stop(1);
            c.allowProbeFailuresOf(0);
            c.allowProbeFailuresOf(1);
        }
        const auto startedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.start(kHost));
        if (k.masterDown) {
            // The outage lasts its time, however loaded the machine: the
            // scenario's length, not a wait for an event.
            std::this_thread::sleep_for(std::chrono::milliseconds(kOutageMs));
            ASSERT_TRUE(c.startServing(0));
            ASSERT_TRUE(c.startServing(1));
        }
        ASSERT_GE(NsCluster::waitUntil(kStartMs + 4 * kWaitSecs * 1000,
                                       [&] { return reportsAtMaster(c, "rqnode3"); }),
                  0)
            << c.log(kHost).substr(0, 30000) << "\n----\n"
            << testutil::readFile(ownLog + "/roq.log." + c.node(kHost).name + ".txt")
                   .substr(0, 30000)
            << "\n----\n"
            << c.log(0);
        const long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::steady_clock::now() - startedAt)
                                                .count());
        // One announcement to a candidate a round, and one join a round
        // that asks each candidate at most once; rounds are the wait time
        // apart, one more for the phase.
        const long rounds = secs / kWaitSecs + 2;
        if (k.getConfInFile) {
            // Configured, it logs where its own NQX_LOGDIR says, and its
            // start line names that file.
            const std::string file = ownLog + "/roq.log." + c.node(kHost).name + ".txt";
            EXPECT_NE(testutil::readFile(file).find("Roq starting..."), std::string::npos) << file;
            const std::string out =
                testutil::readFile(c.runDir(kHost).substr(0, c.runDir(kHost).rfind('/') + 1) +
                                   "stderr." + c.node(kHost).name);
            EXPECT_NE(out.find("; log " + file), std::string::npos) << out;
        }
        const std::string log =
            k.getConfInFile ? testutil::readFile(ownLog + "/roq.log." + c.node(kHost).name + ".txt")
                            : c.log(kHost);
        const size_t asked = count(log, "announceMasterToHost: Sending request to ROQ on");
        const size_t failedJoins = count(log, "Failed to add host rqnode3 to the cluster");
        printf("%s: %ld s, %zu announcements, %zu failed joins\n", k.why, secs, asked, failedJoins);
        EXPECT_LE(asked, static_cast<size_t>(rounds)) << secs << " s";
        EXPECT_LE(failedJoins, static_cast<size_t>(2 * rounds)) << secs << " s";
        EXPECT_EQ(count(c.log(0), "from non-NQX host"), 0u);
        EXPECT_EQ(count(log, "from non-NQX host"), 0u);
        EXPECT_EQ(count(log, "has changed, this IP now belongs to"), 0u);
    }
}

TEST(GetConfDaemons, AHostThatTakesItsConfigurationAsksOnceARound) {
    runCases({
        {"the master up, the names in the system resolver", true, false, ""},
        {"no master for 30 s, the names in the system resolver", true, true, ""},
        {"the master up, the names in the cluster's hosts file alone", false, false, ""},
    });
}

// The candidates as the host's NQX_SERVER_HOSTS gives them, by name or by
// address: an address looked up by its text names nothing, so the master's
// datagrams still come from the host the hosts file names.
TEST(GetConfDaemons, TheCandidatesByNameOrByAddress) {
    runCases({
        {"the candidates named in NQX_SERVER_HOSTS, their names in the hosts file alone", false,
         false, "names"},
        {"the candidates' addresses in NQX_SERVER_HOSTS, their names in the hosts file alone",
         false, false, "addresses"},
    });
}

// NQX_GET_CONF=ROQ as nqx.conf gives it, the candidates named in
// NQX_SERVER_HOSTS by names that only the cluster's hosts file knows: the
// host finds them as it does when its environment sets the key.
TEST(GetConfDaemons, TheSettingInNqxConfAndTheCandidatesByName) {
    runCases({
        {"NQX_GET_CONF=ROQ in nqx.conf, the candidates named, their names in the hosts file "
         "alone",
         false, false, "names", true},
    });
}

}  // namespace
}  // namespace getconf
