// The watcher of scripts/demo.sh -d (roq_clusterdemo) against a real
// daemon and against none: what it prints when a request fails is the
// library's own text, the error number, and whom it asked on which port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/daemonproc.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"

namespace {

using Env = std::map<std::string, std::string>;

// A child process with its output in a file, killed when the test leaves.
struct Child {
    pid_t pid = -1;
    std::string out;

    bool start(std::vector<std::string> args, const Env& env, const std::string& file) {
        out = file;
        return testutil::spawnWithOutput(&pid, std::move(args),
                                         testutil::childEnvironment(env, {"VIRTUAL_HOSTNAME"}), out,
                                         out, O_TRUNC) == 0;
    }
    // Waits until the output holds text (true), or gives up after a minute.
    bool says(const std::string& text) const {
        for (testutil::Deadline d(std::chrono::seconds(60)); !d.passed();) {
            if (text.empty() || testutil::readFile(out).find(text) != std::string::npos)
                return true;
            usleep(20000);
        }
        return false;
    }
    std::string text() const { return testutil::readFile(out); }
    // SIGTERM, then the exit status as a shell sees it (-1: killed).
    int stop() {
        if (pid <= 0)
            return -1;
        kill(pid, SIGTERM);
        int status = 0;
        const bool ended = testutil::waitChild(pid, &status, std::chrono::seconds(60));
        pid = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Child() { stop(); }
};

// Cluster "w1": whost1 (127.0.0.1) is its only server and master
// candidate; whost3 (127.0.0.3) is in the hosts file but in no cluster.
class Watcher : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(testutil::binary().c_str(), X_OK) != 0 || access(ROQ_CLUSTERDEMO, X_OK) != 0)
            ROQ_SKIP_OR_FAIL() << "no daemon or watcher binary (" << testutil::binary() << ", "
                               << ROQ_CLUSTERDEMO << ")";
        testutil::writeFile(dirs_.file("keys"),
                            "AES_KEY=000102030405060708090a0b0c0d0e0f\nAES_IV="
                            "00000000000000000000000000000000\nDES_KEY=133457799BBCDFF1\n");
        chmod(dirs_.file("keys").c_str(), 0600);
        mkdir(dirs_.file("w1").c_str(), 0755);
        testutil::writeFile(
            conf_.file("nqx.conf"),
            "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=" + conf_.path() + "\nNQX_SERVERDIR=" + conf_.path() +
                "\nNQX_LOGDIR=" + dirs_.path() + "\nNQB_SHAREDIR=" + dirs_.path() +
                "\nNQX_PASSWD_KEYFILE=" + dirs_.file("keys") + "\nNQX_RUNDIR=" + dirs_.file("run") +
                "\nNQX_ROQ_PORT=" + std::to_string(port_) + "\nNQX_MASTER_LIST=\"whost1\"\n");
        testutil::writeFile(conf_.file("hosts"), "127.0.0.1 whost1\n127.0.0.3 whost3\n");
        testutil::writeFile(conf_.file("nqx.shared"),
                            "Begin HostType\nTYPENAME\nNTX64\nEnd HostType\n"
                            "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
                            "X64 60 (EM64T_2400_IntelRXeon)\nEnd HostModel\n"
                            "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                            "linux Boolean - - (Linux)\nEnd Resource\n"
                            "Begin Cluster\nCLUSTERNAME SERVERS\nw1 (whost1)\nEnd Cluster\n");
        testutil::writeFile(conf_.file("nqx.cluster.w1"),
                            "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                            "Begin Host\nHOSTNAME model type server RESOURCES\n"
                            "whost1 X64 NTX64 1 (linux)\nEnd Host\n");
        testutil::writeFile(dirs_.file("registry"), "");
    }

    Env env() const { return {{"ROQ_REGISTRY_FILE", dirs_.file("registry")}}; }

    // The watcher of this cluster as host, a pass a second.
    bool watch(Child* w, const std::string& host) {
        return w->start({ROQ_CLUSTERDEMO, "-d", conf_.path(), "-m", host, "-i", "1"}, env(),
                        dirs_.file("watch." + host));
    }

    testutil::TempDir conf_, dirs_;
    int port_ = testutil::freeTcpUdpPort(37555);
};

TEST_F(Watcher, NoDaemonIsToldWithTheLibrarysTextTheHostAndThePort) {
    Child w;
    ASSERT_TRUE(watch(&w, "whost1"));
    const std::string line =
        "  cluster: (no answer: ROQ is down; try later (library error 5); "
        "asked the daemon of whost1 on port " +
        std::to_string(port_) + ")\n";
    EXPECT_TRUE(w.says(line)) << w.text();
    EXPECT_TRUE(w.says("  load table: no master to ask\n")) << w.text();
    EXPECT_EQ(w.stop(), 0);
}

// The daemon serves, but the watcher names itself as a host outside the
// cluster (as scripts/run.sh's daemon is watched without -m): the master
// refuses the load request, and the watcher says so in the library's words.
TEST_F(Watcher, AHostOutsideTheClusterIsToldTheLibrarysText) {
    Env daemonEnv = env();
    daemonEnv["VIRTUAL_HOSTNAME"] = "whost1";
    Child daemon;
    ASSERT_TRUE(daemon.start({testutil::binary(), "-d", conf_.path()}, daemonEnv,
                             dirs_.file("daemon.err")));
    ASSERT_TRUE(daemon.says("started in cluster w1")) << daemon.text();

    // Served while the first candidate waits to take over, then as master.
    Child served;
    ASSERT_TRUE(watch(&served, "whost1"));
    EXPECT_TRUE(served.says("  cluster: w1\n")) << served.text();
    EXPECT_TRUE(served.says("  master:  whost1\n")) << served.text();
    EXPECT_TRUE(served.says("  whost1     ok")) << served.text();
    EXPECT_EQ(served.stop(), 0);

    Child outside;
    ASSERT_TRUE(watch(&outside, "whost3"));
    EXPECT_TRUE(outside.says(
        "  load request failed: Host name not recognizable by ROQ (library "
        "error 16); asked the master whost1 on port " +
        std::to_string(port_) + " as whost3 (watch as a host of the cluster: -m host)\n"))
        << outside.text();
    EXPECT_EQ(outside.stop(), 0);
    EXPECT_EQ(daemon.stop(), 0) << daemon.text();
}

}  // namespace
