// What an operator reads when a start cannot serve at once: a host in no
// cluster (the start line, the log, the service status, -C), a parameter
// file that is not where -d points, a kernel that lets users bind reserved
// ports, a check by an ordinary user on a host in no cluster, and a second
// daemon on the port of a first.  Each case runs the real daemon and -C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/testsupport/notifysocket.h"
#include "base/roq/core/testsupport/realdaemon.h"
#include "tests/support/daemonproc.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"

namespace {

// One finished run: exit status as a shell sees it, and what it wrote.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// The syslog level of the first log line holding text (-1: none): the word
// before the version "3.4.0" that every line carries.
int levelOf(const std::string& log, const std::string& text) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) == std::string::npos)
            continue;
        std::istringstream words(line);
        std::string prev, word;
        while (words >> word) {
            if (word == "3.4.0")
                return prev.size() == 1 && isdigit(static_cast<unsigned char>(prev[0]))
                           ? prev[0] - '0'
                           : -1;
            prev = word;
        }
    }
    return -1;
}

class WaitingHost : public testutil::RealDaemon {
  protected:
    // The master's work directory is part of a clean configuration: a
    // check without it warns that dynamic hosts cannot be kept.
    void SetUp() override {
        RealDaemon::SetUp();
        mkdir(logs_.file("share").c_str(), 0755);
        mkdir(logs_.file("share/d1").c_str(), 0755);
        testutil::writeFile(conf_.file("nqx.conf"), testutil::readFile(conf_.file("nqx.conf")) +
                                                        "NQB_SHAREDIR=" + logs_.file("share") +
                                                        "\n");
    }
    // Runs the binary to its end as host me ("" for the machine's own
    // name) with extra environment.
    Outcome run(std::vector<std::string> args, const char* me,
                std::map<std::string, std::string> env = {}) {
        std::vector<std::string> dropped;
        if (*me != '\0')
            env["VIRTUAL_HOSTNAME"] = me;
        else
            dropped.push_back("VIRTUAL_HOSTNAME");
        args.insert(args.begin(), testutil::binary());
        args.insert(args.begin(), launcher_.begin(), launcher_.end());
        const std::string out = logs_.file("run.out"), err = logs_.file("run.err");
        Outcome r;
        pid_t pid;
        if (testutil::spawnWithOutput(&pid, args, testutil::childEnvironment(env, dropped), out,
                                      err, O_TRUNC) != 0)
            return r;
        int status = 0;
        if (!testutil::waitChild(pid, &status,
                                 std::chrono::seconds(testutil::scaledMs(60000) / 1000)))
            status = -1;
        r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = testutil::readFile(out);
        r.err = testutil::readFile(err);
        return r;
    }
    // Starts the daemon as host me in the background, its output to
    // "stderr" of the log directory.
    void spawn(const char* me, std::vector<std::string> args,
               std::map<std::string, std::string> env = {}) {
        std::vector<std::string> dropped;
        if (*me != '\0')
            env["VIRTUAL_HOSTNAME"] = me;
        else
            dropped.push_back("VIRTUAL_HOSTNAME");
        args.insert(args.begin(), testutil::binary());
        args.insert(args.begin(), launcher_.begin(), launcher_.end());
        const std::string out = logs_.file("stderr");
        outFrom_ = testutil::readFile(out).size();
        ASSERT_EQ(testutil::spawnWithOutput(&pid_, args, testutil::childEnvironment(env, dropped),
                                            out, out, O_APPEND),
                  0);
    }
    std::string output() const {
        const std::string text = testutil::readFile(logs_.file("stderr"));
        return text.substr(std::min(outFrom_, text.size()));
    }
    // Waits until what() holds text, or the daemon ends, by the budget.
    template <typename F>
    bool waitFor(F what, const std::string& text, int ms = 30000) {
        for (testutil::Deadline d{std::chrono::milliseconds(ms)}; !d.passed();
             std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            if (what().find(text) != std::string::npos)
                return true;
            if (!alive())
                return what().find(text) != std::string::npos;
        }
        return false;
    }
};

// dhost3 is in the hosts file but in neither the master list nor the
// cluster file's Host section: the check, the start's log and its terminal
// line and the service status all say that it waits, what for, and what
// to change; dhost2, in the Host section, is told only that it waits.
TEST_F(WaitingHost, AHostInNoClusterSaysWhatItWaitsFor) {
    const std::string conf = conf_.file("nqx.conf"), cluster = conf_.file("nqx.cluster.d1");
    const std::string inNoCluster =
        "main: host dhost3 is in no cluster: it is not in "
        "NQX_MASTER_LIST (\"dhost1\" in " +
        conf + ") nor in a Host section of a cluster file read (" + cluster +
        "). It now waits for the master's announcement";
    const std::string fix = "To serve, add dhost3 to the Host section of the cluster file";
    struct Row {
        const char* me;
        std::vector<std::string> says, never;
    };
    const Row rows[] = {
        {"dhost3", {inNoCluster, fix}, {"is listed in"}},
        {"dhost2",
         {"main: host dhost2 is not in NQX_MASTER_LIST (\"dhost1\" in " + conf +
          ") and is listed in " + cluster + ": it waits for the master's announcement"},
         {"is in no cluster"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.me);
        Outcome got = run({"-C", "-d", conf_.path()}, r.me);
        EXPECT_EQ(got.status, 248) << got.err;
        EXPECT_NE(got.out.find("Current host is a slave-only ROQ host"), std::string::npos)
            << got.out;
        EXPECT_NE(got.err.find("main: the parameter file checked is " + conf), std::string::npos)
            << got.err;
        for (const std::string& say : r.says)
            EXPECT_NE(got.err.find(say), std::string::npos) << say << "\n" << got.err;
        for (const std::string& no : r.never)
            EXPECT_EQ(got.err.find(no), std::string::npos) << no << "\n" << got.err;
    }

    // The foreground start: its line and its log.
    spawn("dhost3", {"-d", conf_.path()});
    const std::string line =
        "roq: host dhost3 started in cluster (not configured yet: waiting for "
        "the master's announcement), serving port " +
        std::to_string(port_) + " (UDP and TCP); parameters " + conf + "; log";
    ASSERT_TRUE(waitFor([&] { return output(); }, line)) << output() << log("dhost3");
    EXPECT_NE(output().find(inNoCluster), std::string::npos) << output();
    EXPECT_EQ(levelOf(log("dhost3"), inNoCluster), 4) << log("dhost3");
    stop();

    // As a service: ready as it serves, its status saying what it waits
    // for.
    testutil::NotifySocket notify;
    spawn("dhost3", {"-d", conf_.path(), "-S"}, {{"NOTIFY_SOCKET", notify.path}});
    std::string ready;
    ASSERT_TRUE(waitFor(
        [&] {
            for (std::string m = notify.next(); !m.empty(); m = notify.next())
                if (m.find("READY=1") != std::string::npos)
                    ready = m;
            return ready;
        },
        "READY=1"))
        << log("dhost3");
    EXPECT_NE(ready.find("STATUS=Running, waiting for the master's configuration (host not "
                         "configured yet)"),
              std::string::npos)
        << ready;
    EXPECT_EQ(levelOf(log("dhost3"), inNoCluster), 4) << log("dhost3");
    stop();
}

// -d names a directory without nqx.conf: the wait names every place
// searched, a file put in the first of them is the one read, and the start
// line names it.  A check in the same case names the stand-in it read.
TEST_F(WaitingHost, ADirectoryWithoutTheParameterFileIsWaitedFor) {
    testutil::TempDir empty, root;
    const std::string text = testutil::readFile(conf_.file("nqx.conf"));
    std::map<std::string, std::string> env = {
        {"SYSTEMROOT", root.path()}, {"NQX_GETCONF_TIMES", "600"}, {"NQX_GETCONF_INTERVAL", "1"}};
    spawn("dhost1", {"-d", empty.path()}, env);
    const std::string wait = "main: waiting for the parameter file nqx.conf, looked for in " +
                             empty.file("nqx.conf") + ", then " + root.file("nqx.conf") +
                             " in this order: 600 more tries, 1 seconds apart";
    ASSERT_TRUE(waitFor([&] { return output(); }, wait)) << output();
    testutil::writeFile(empty.file("nqx.conf"), text);
    EXPECT_TRUE(waitFor([&] { return output(); },
                        "started in cluster d1, serving port " + std::to_string(port_) +
                            " (UDP and TCP); parameters " + empty.file("nqx.conf") + "; log"))
        << output();
    stop();

    // The check reads what the search finds: here the stand-in in the
    // system root directory, and says so.
    unlink(empty.file("nqx.conf").c_str());
    testutil::writeFile(root.file("nqx.conf"), text);
    Outcome got = run({"-C", "-d", empty.path()}, "dhost1", env);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.err.find("main: the parameter file checked is " + root.file("nqx.conf")),
              std::string::npos)
        << got.err;
}

// A kernel that lets users bind ports below 1024 (as containers often
// have it): the check says what the start logs, with the remedy.
TEST_F(WaitingHost, ALowReservedPortSettingIsAFindingOfTheCheck) {
    if (access("/usr/bin/unshare", X_OK) != 0 || geteuid() != 0)
        ROQ_SKIP_OR_FAIL() << "needs root and /usr/bin/unshare";
    launcher_ = {"/usr/bin/unshare",
                 "-n",
                 "/bin/sh",
                 "-c",
                 "ip link set lo up && echo 0 >/proc/sys/net/ipv4/ip_unprivileged_port_start && "
                 "exec \"$@\"",
                 "sh"};
    const std::string said =
        "checkLocalReservedPorts: net.ipv4.ip_unprivileged_port_start is 0: any user of this host "
        "may bind a port below 1024, so no reserved port of this host proves root "
        "(/proc/sys/net/ipv4/ip_unprivileged_port_start)";
    const std::string remedy = "set it to 1024 (sysctl -w net.ipv4.ip_unprivileged_port_start=1024";
    Outcome got = run({"-C", "-d", conf_.path()}, "dhost1");
    EXPECT_EQ(got.status, 254) << got.err;
    EXPECT_NE(got.err.find(said), std::string::npos) << got.err;
    EXPECT_NE(got.err.find(remedy), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("Checking Done. Warning(s)/error(s) found."), std::string::npos)
        << got.err;

    spawn("dhost1", {"-d", conf_.path()});
    ASSERT_TRUE(waitFor([&] { return log("dhost1"); }, said)) << output() << log("dhost1");
    EXPECT_NE(log("dhost1").find(remedy), std::string::npos);
    EXPECT_EQ(levelOf(log("dhost1"), said), 3) << log("dhost1");
    stop();
}

// An ordinary user on a host in no cluster: the check says what that
// user's start meets (the reserved port it cannot bind) and nothing that
// start does not do; the start serves.
TEST_F(WaitingHost, ACheckByAnOrdinaryUserAgreesWithThatUsersStart) {
    const char* setpriv = "/usr/bin/setpriv";
    if (access(setpriv, X_OK) != 0)
        ROQ_SKIP_OR_FAIL() << "no " << setpriv;
    for (const testutil::TempDir* d : {&conf_, &logs_})
        ASSERT_EQ(chmod(d->path().c_str(), 0777), 0);
    for (const char* f : {"nqx.conf", "hosts", "nqx.shared", "nqx.cluster.d1"})
        chmod(conf_.file(f).c_str(), 0644);
    launcher_ = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::string reserved = "a reserved port (512-1023) cannot be bound as uid 65534";
    for (const char* me : {"dhost3", ""}) {
        SCOPED_TRACE(*me ? me : "the machine's own name");
        Outcome got = run({"-C", "-d", conf_.path()}, me);
        EXPECT_EQ(got.status, 248) << got.err;
        EXPECT_EQ(got.err.find("would end here"), std::string::npos) << got.err;
        EXPECT_NE(got.err.find(reserved), std::string::npos) << got.err;
        EXPECT_NE(got.err.find("is in no cluster"), std::string::npos) << got.err;

        spawn(me, {"-d", conf_.path()});
        EXPECT_TRUE(waitFor([&] { return output(); }, "started in cluster (not configured yet"))
            << output();
        EXPECT_NE(output().find("Cannot bind a reserved port (512-1023)"), std::string::npos)
            << output();
        EXPECT_TRUE(alive());
        stop();
    }
}

// A second daemon on the port of a first, same cluster and host or not:
// it ends at once, naming the first from its lock, and the check of the
// same configuration says a daemon serves that port.
TEST_F(WaitingHost, ASecondDaemonOnTheSamePortNamesTheFirst) {
    start("dhost1");
    const pid_t first = pid_;
    const std::string lock = logs_.file("run/roq-d1@dhost1.lock");
    const std::string named = "initSock(): another daemon already serves port " +
                              std::to_string(port_) + " on host dhost1 (process " +
                              std::to_string(first) + "; lock file " + lock + "): stop that daemon";
    const auto began = std::chrono::steady_clock::now();
    Outcome got = run({"-d", conf_.path()}, "dhost1");
    // The port's retries (two more, 5 s apart) are not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - began,
              std::chrono::milliseconds(testutil::scaledMs(9000)));
    EXPECT_EQ(got.status, 255) << got.err;
    EXPECT_NE(got.err.find(named), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("NQX_ROQ_PORT in " + conf_.file("nqx.conf")), std::string::npos)
        << got.err;
    EXPECT_EQ(got.err.find("Either change the port number"), std::string::npos) << got.err;
    EXPECT_TRUE(alive());

    // As a service: the stopped status says why.
    testutil::NotifySocket notify;
    got = run({"-d", conf_.path(), "-S"}, "dhost1", {{"NOTIFY_SOCKET", notify.path}});
    EXPECT_EQ(got.status, 255);
    std::string stopped;
    for (const std::string& m : notify.messages())
        if (m.find("STOPPING=1") != std::string::npos)
            stopped = m;
    EXPECT_NE(stopped.find("STATUS=Stopped, exit code -1: " + named), std::string::npos) << stopped;
    EXPECT_TRUE(alive());

    got = run({"-C", "-d", conf_.path()}, "dhost1");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.err.find("main: port " + std::to_string(port_) +
                           " is served on this host by the daemon of this cluster (process " +
                           std::to_string(first) + ")"),
              std::string::npos)
        << got.err;
}

// dhost3 takes its configuration from the master (NQX_GET_CONF=ROQ) and
// reads no cluster file by design: its own directory has none, while the
// master's Host section lists it.  It is told that it waits for the
// master's configuration, not that it is in no cluster.
TEST_F(WaitingHost, AHostThatTakesItsConfigurationFromTheMasterSaysItWaitsForIt) {
    const std::string cluster = conf_.file("nqx.cluster.d1");
    std::string text = testutil::readFile(cluster);
    text.replace(text.find("End Host"), 8, "dhost3 X64 NTX64 1 (linux)\nEnd Host");
    testutil::writeFile(cluster, text);
    start("dhost1");
    testutil::TempDir own;
    std::string conf = testutil::readFile(conf_.file("nqx.conf"));
    for (const char* key : {"NQX_CONFDIR=", "NQX_SERVERDIR="}) {
        const size_t at = conf.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        conf.replace(at, conf.find('\n', at) - at, key + own.path());
    }
    testutil::writeFile(own.file("nqx.conf"), conf + "NQX_GET_CONF=ROQ\n");
    testutil::writeFile(own.file("hosts"), testutil::readFile(conf_.file("hosts")));
    Outcome got = run({"-C", "-d", own.path()}, "dhost3");
    EXPECT_EQ(got.status, 248) << got.err;
    EXPECT_NE(got.err.find("main: host dhost3 takes its configuration from the master "
                           "(NQX_GET_CONF=ROQ in " +
                           own.file("nqx.conf") +
                           "): it reads no cluster file of its own and waits for the master's "
                           "configuration"),
              std::string::npos)
        << got.err;
    EXPECT_EQ(got.err.find("is in no cluster"), std::string::npos) << got.err;
    EXPECT_EQ(levelOf(got.err, "takes its configuration from the master"), LOG_INFO) << got.err;
}

}  // namespace
