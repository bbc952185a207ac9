// The daemon binary, run as a real process on fixture configuration
// directories: its options and exit codes, the parameter-file retries, the
// master list, check mode, the stop on SIGTERM and SIGINT, and the reports
// to a fake service-manager notify socket.
//
// Exit codes as a shell sees them: -1 is 255, -2 is 254, -8 is 248.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/roq/core/testsupport/notifysocket.h"
#include "msg/initenv.h"
#include "tests/support/daemonproc.h"
#include "tests/support/testutil.h"
#include "tests/support/threadstate.h"

namespace {

using Env = std::map<std::string, std::string>;

// A configuration directory with nqx.conf, and a log directory.
struct Fixture {
    testutil::TempDir conf, logs;
    int port = testutil::freeTcpUdpPort(36555);

    // The parameter file: the lines given after the directories and port.
    void writeConf(const std::string& extra, bool withMasterList = true) {
        // The master's work directory belongs to a clean configuration: a
        // check warns without it.
        mkdir(logs.file("c1").c_str(), 0755);
        // So are the cluster's own cipher keys (the built-in ones are warned
        // about).
        testutil::writeFile(logs.file("keys"),
                            "AES_KEY=000102030405060708090a0b0c0d0e0f\nAES_IV="
                            "00000000000000000000000000000000\nDES_KEY=133457799BBCDFF1\n");
        chmod(logs.file("keys").c_str(), 0600);
        std::string text = "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=" + conf.path() +
                           "\nNQX_SERVERDIR=" + conf.path() + "\nNQX_LOGDIR=" + logs.path() +
                           "\nNQB_SHAREDIR=" + logs.path() +
                           "\nNQX_PASSWD_KEYFILE=" + logs.file("keys") +
                           "\nNQX_LOG_MASK=LOG_DEBUG\nNQX_ROQ_PORT=" + std::to_string(port) + "\n";
        // The run directory holds the one-daemon lock: tests that run at
        // once must not share it.
        if (extra.find("NQX_RUNDIR=") == std::string::npos)
            text += "NQX_RUNDIR=" + logs.file("run") + "\n";
        if (withMasterList)
            text += "NQX_MASTER_LIST=\"127.0.0.1\"\n";
        testutil::writeFile(conf.file("nqx.conf"), text + extra);
        writeClusterFiles();
    }
    // The shared file and the cluster file of a one-host cluster "c1".
    void writeClusterFiles() {
        testutil::writeFile(conf.file("nqx.shared"),
                            "Begin HostType\nTYPENAME\nNTX64\nEnd HostType\n"
                            "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
                            "X64 60 (EM64T_2400_IntelRXeon)\nEnd HostModel\n"
                            "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                            "linux Boolean - - (Linux)\nEnd Resource\n"
                            "Begin Cluster\nCLUSTERNAME SERVERS\nc1 (127.0.0.1)\nEnd Cluster\n");
        testutil::writeFile(conf.file("nqx.cluster.c1"),
                            "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                            "Begin Host\nHOSTNAME model type server RESOURCES\n"
                            "127.0.0.1 X64 NTX64 1 (linux)\nEnd Host\n");
    }
    // The orchestration layer's parameter file (zeb.conf), where the ZEB_
    // keys are read, beside a bare nqx.conf.
    void writeZebConf(const std::string& extra) {
        testutil::writeFile(conf.file("nqx.conf"), "NQX_CONFDIR=" + conf.path() +
                                                       "\nNQX_SERVERDIR=" + conf.path() +
                                                       "\nNQX_RUNDIR=" + logs.file("run") + "\n");
        testutil::writeFile(conf.file("zeb.conf"),
                            "ZEB_CONFDIR=" + conf.path() + "\nZEB_SERVERDIR=" + conf.path() +
                                "\nZEB_LOGDIR=" + logs.path() +
                                "\nZEB_LOG_MASK=LOG_DEBUG\nZEB_ROQ_PORT=" + std::to_string(port) +
                                "\nZEB_MASTER_LIST=\"127.0.0.1\"\n" + extra);
        writeClusterFiles();
    }
    std::string log(const std::string& host = "127.0.0.1") const {
        return testutil::readFile(logs.file("roq.log." + host + ".txt"));
    }
};

// One run of the binary with its own environment and captured output.
struct Daemon {
    pid_t pid = -1;
    std::string out, err;

    void start(const std::vector<std::string>& args, const Env& env, const std::string& dir) {
        out = dir + "/stdout";
        err = dir + "/stderr";
        std::vector<std::string> argText = {ROQ_BINARY};
        argText.insert(argText.end(), args.begin(), args.end());
        ASSERT_EQ(testutil::spawnWithOutput(
                      &pid, argText,
                      testutil::childEnvironment(env, {"VIRTUAL_HOSTNAME", "RECONFIG_CHECK"}), out,
                      err, O_TRUNC),
                  0);
    }

    // The exit status as a shell sees it, or -1 when the process did not
    // end in time (it is then killed) or ended by a signal.
    int wait(int seconds = 60) {
        auto until =
            std::chrono::steady_clock::now() + testutil::scaled(std::chrono::seconds(seconds));
        int status = 0;
        while (std::chrono::steady_clock::now() < until) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    std::string stdoutText() const { return testutil::readFile(out); }
    std::string stderrText() const { return testutil::readFile(err); }
    ~Daemon() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Waits until the file holds the text.
bool waitFor(const std::function<std::string()>& read, const std::string& text, int seconds = 60) {
    auto until = std::chrono::steady_clock::now() + testutil::scaled(std::chrono::seconds(seconds));
    while (std::chrono::steady_clock::now() < until) {
        if (read().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

using testutil::NotifySocket;

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& m : v)
        s += m + "\n--\n";
    return s;
}

const char kInLoop[] = "Password service started";

TEST(RoqBinary, VersionAndUsageExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* stderrHas;
    } cases[] = {
        {{"-V"}, 0, "ZEB 3.4.0 build 88888, Jul 6 2017\n"},
        {{"-x"}, 255, ": " ROQ_BINARY " [-C] [-V] [-h] [-t] [-T] [-debug_level] [-d conf_dir]\n"},
        {{"-d"}, 255, "Usage"},
        {{"-n"}, 255, "Usage"},
        {{"-2", "-V"}, 0, "binary type: win2003-x64"},
        {{"-S1"}, 255, "Usage"},
    };
    for (const Case& c : cases) {
        testutil::TempDir dir;
        Daemon run;
        run.start(c.args, {}, dir.path());
        EXPECT_EQ(run.wait(), c.status) << c.args[0];
        EXPECT_NE(run.stderrText().find(c.stderrHas), std::string::npos)
            << c.args[0] << ": " << run.stderrText();
    }
}

TEST(RoqBinary, HelpPrintsTheUsageAndExitsZero) {
    for (const char* opt : {"--help", "-h"}) {
        testutil::TempDir dir;
        Daemon run;
        run.start({opt}, {}, dir.path());
        EXPECT_EQ(run.wait(), 0) << opt;
        EXPECT_EQ(run.stdoutText().rfind("Usage: " ROQ_BINARY " [-C]", 0), 0u) << run.stdoutText();
        // Where a start reads (NQX_ENVDIR's file wins over -d's, as the
        // reader takes it), and who may start.
        for (const char* says :
             {"nqx.conf is read from $NQX_ENVDIR when it is set and holds one (that file\nwins "
              "over -d's), else from the -d directory, else from /etc/roq.",
              "A start needs root"})
            EXPECT_NE(run.stdoutText().find(says), std::string::npos) << run.stdoutText();
    }
}

TEST(RoqBinary, StopSignalsEndAWaitingDaemonWithZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        Fixture f;
        f.writeConf("");
        Daemon run;
        run.start({"-d", f.conf.path(), "-D"}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
        ASSERT_TRUE(waitFor([&] { return f.log(); }, kInLoop)) << run.stderrText() << f.log();
        kill(run.pid, sig);
        EXPECT_EQ(run.wait(), 0) << sig;
        std::string log = f.log();
        EXPECT_NE(log.find("Service received STOP control"), std::string::npos) << log;
        EXPECT_NE(log.find("Roq shutting down: shutdown request received"), std::string::npos);
    }
}

TEST(RoqBinary, TheDaemonListensOnItsPort) {
    Fixture f;
    f.writeConf("");
    Daemon run;
    run.start({"-d", f.conf.path()}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
    ASSERT_TRUE(waitFor([&] { return f.log(); }, kInLoop)) << run.stderrText() << f.log();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(f.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    close(s);
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.wait(), 0);
}

// A UDP socket that holds the port, as another process would.
int holdUdpPort(int port) {
    // Close-on-exec: the daemon must not inherit the holder.
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(holder, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(holder);
        return -1;
    }
    return holder;
}

// A port that another process holds ends the start through the fatal exit;
// without retries after one attempt (a retry would pause an hour, so the
// daemon would not end within the wait).
TEST(RoqBinary, APortInUseEndsTheStart) {
    Fixture f;
    f.writeConf("NQX_ROQ_STARTUP_RETRY_TIMES=0\nNQX_ROQ_STARTUP_RETRY_INTERVAL=3600\n");
    int holder = holdUdpPort(f.port);
    ASSERT_GE(holder, 0);
    Daemon run;
    run.start({"-d", f.conf.path(), "-D"}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
    EXPECT_EQ(run.wait(), 255);
    close(holder);
    std::string log = f.log();
    EXPECT_NE(log.find("A socket operation has failed on the configured UDP port <" +
                       std::to_string(f.port) + "> on host <127.0.0.1>."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("initSock: ROQ has exited due to a fatal error."), std::string::npos);
}

// Without a configured port a daemon at debug level 0 needs the services
// entry "roq"/"udp", which the system does not have.
TEST(RoqBinary, NoPortAndNoServiceEntryEndsTheStart) {
    Fixture f;
    f.writeConf("");
    std::string text = testutil::readFile(f.conf.file("nqx.conf"));
    text.erase(text.find("NQX_ROQ_PORT="),
               text.find('\n', text.find("NQX_ROQ_PORT=")) - text.find("NQX_ROQ_PORT=") + 1);
    testutil::writeFile(f.conf.file("nqx.conf"), text);
    Daemon run;
    run.start({"-d", f.conf.path(), "-D"}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
    EXPECT_EQ(run.wait(), 255);
    std::string log = f.log();
    EXPECT_NE(
        log.find("initSock(): no port: NQX_ROQ_PORT is not set in " + f.conf.file("nqx.conf")),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("initSock: ROQ has exited due to a fatal error."), std::string::npos);
}

// A master candidate without its shared file or any cluster file of its
// cluster ends the start.
TEST(RoqBinary, MissingConfigurationFilesEndTheStart) {
    struct Case {
        const char* removed;
        const char* logHas;
    } cases[] = {
        {"nqx.shared", "initAndConfig: ROQ has exited due to a fatal error."},
        {"nqx.cluster.c1", "unable to find the cluster file containing local host 127.0.0.1"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.writeConf("");
        unlink(f.conf.file(c.removed).c_str());
        Daemon run;
        run.start({"-d", f.conf.path(), "-D"}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
        EXPECT_EQ(run.wait(), 255) << c.removed;
        EXPECT_NE(f.log().find(c.logHas), std::string::npos) << f.log();
    }
}

// The start-up retries wait for a port that another process lets go of.
TEST(RoqBinary, StartupRetriesWaitForThePort) {
    Fixture f;
    f.writeConf("NQX_ROQ_STARTUP_RETRY_TIMES=30\nNQX_ROQ_STARTUP_RETRY_INTERVAL=1\n");
    int holder = holdUdpPort(f.port);
    ASSERT_GE(holder, 0);
    Daemon run;
    run.start({"-d", f.conf.path(), "-D"}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
    // The port is let go once the daemon has found it taken: the only
    // pause of its start here is the one between its attempts.
    ASSERT_TRUE(testutil::awaitBlockedIn(run.pid, run.pid, testutil::sleepCalls()))
        << run.stderrText() << f.log();
    EXPECT_FALSE(testutil::holdsPort(run.pid, f.port));
    close(holder);
    ASSERT_TRUE(waitFor([&] { return f.log(); }, kInLoop)) << run.stderrText() << f.log();
    EXPECT_EQ(f.log().find("A socket operation has failed"), std::string::npos);
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.wait(), 0);
}

// With a report interval the daemon logs how long its waits and its periodic
// passes took.
TEST(RoqBinary, PerformanceReport) {
    Fixture f;
    f.writeZebConf("ZEB_ROQ_PERF_LOG_INTERVAL=1\n");
    Daemon run;
    run.start({"-d", f.conf.path(), "-D"}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
    ASSERT_TRUE(waitFor([&] { return f.log(); }, "func <periodic>", 30)) << f.log();
    std::string log = f.log();
    EXPECT_NE(log.find("printPerf: op code <207> totalCnt <"), std::string::npos) << log;
    EXPECT_NE(log.find("func <chanPoll>"), std::string::npos);
    EXPECT_NE(log.find("printPerf: op code <208> totalCnt <1> "), std::string::npos) << log;
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.wait(), 0);
}

// The mandatory directory: replaced by a file it cannot be written; the
// daemon says so, and says so again when it is back.
struct MandatoryDir {
    Fixture f;
    testutil::TempDir parent;
    std::string dir = parent.file("mandatory");
    Daemon run;

    void start(const std::string& timeout) {
        mkdir(dir.c_str(), 0755);
        f.writeZebConf("ZEB_MANDATORY_DIR=" + dir + timeout + "\n");
        run.start({"-d", f.conf.path(), "-D"}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
    }
    // Tests run as root: a file in the directory's place refuses the write.
    void breakIt() {
        rmdir(dir.c_str());
        testutil::writeFile(dir, "not a directory\n");
    }
    void mendIt() {
        unlink(dir.c_str());
        mkdir(dir.c_str(), 0755);
    }
    bool logHas(const std::string& text, int seconds = 30) {
        return waitFor([&] { return f.log(); }, text, seconds);
    }
};

const char kUnavailable[] =
    "enterUnavailableMode(): the directory specified by ZEB_MANDATORY_DIR cannot be accessed. "
    "Will set host unavailable.";

TEST(RoqBinary, MandatoryDirectoryLostAndBack) {
    MandatoryDir m;
    m.start("");
    ASSERT_TRUE(m.logHas(kInLoop)) << m.f.log();
    m.breakIt();
    ASSERT_TRUE(m.logHas(kUnavailable)) << m.f.log();
    m.mendIt();
    ASSERT_TRUE(
        m.logHas("enterAvailableMode(): the directory specified by ZEB_MANDATORY_DIR is "
                 "back"))
        << m.f.log();
    kill(m.run.pid, SIGTERM);
    EXPECT_EQ(m.run.wait(), 0);
    // The probe's files are gone again: the directory is empty.
    EXPECT_EQ(rmdir(m.dir.c_str()), 0);
}

TEST(RoqBinary, MandatoryDirectoryLostPastItsTimeOutStopsTheDaemon) {
    MandatoryDir m;
    m.start(",2");
    ASSERT_TRUE(m.logHas(kInLoop)) << m.f.log();
    m.breakIt();
    EXPECT_EQ(m.run.wait(60), 0);
    std::string log = m.f.log();
    EXPECT_NE(log.find(kUnavailable), std::string::npos) << log;
    EXPECT_NE(log.find("main: directory specified by ZEB_MANDATORY_DIR (" + m.dir +
                       ") access error, exiting."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Roq shutting down"), std::string::npos);
}

TEST(RoqBinary, AStopRequestEndsAnUnavailableDaemon) {
    MandatoryDir m;
    m.start("");
    ASSERT_TRUE(m.logHas(kInLoop)) << m.f.log();
    m.breakIt();
    ASSERT_TRUE(m.logHas(kUnavailable)) << m.f.log();
    auto stopped = std::chrono::steady_clock::now();
    kill(m.run.pid, SIGTERM);
    EXPECT_EQ(m.run.wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
    EXPECT_NE(m.f.log().find("Service received STOP control"), std::string::npos);
}

// "-S" anywhere selects service mode: the notify socket hears the start,
// READY=1, and at the end STOPPING=1 with the exit status; a console
// daemon sends nothing even when NOTIFY_SOCKET is set.
TEST(RoqBinary, ServiceModeReportsToTheNotifySocket) {
    struct Case {
        std::vector<std::string> extraArgs;
        bool service;
    } cases[] = {
        {{"-S"}, true},
        {{"-D", "-S"}, true},
        {{"-D"}, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.writeConf("");
        NotifySocket notify;
        std::vector<std::string> args = {"-d", f.conf.path()};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        Daemon run;
        run.start(args, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}, {"NOTIFY_SOCKET", notify.path}},
                  f.logs.path());
        ASSERT_TRUE(waitFor([&] { return f.log(); }, kInLoop)) << run.stderrText();
        kill(run.pid, SIGTERM);
        EXPECT_EQ(run.wait(), 0);
        std::vector<std::string> m = notify.messages();
        if (!c.service) {
            EXPECT_TRUE(m.empty()) << joined(m);
            continue;
        }
        ASSERT_GE(m.size(), 3u) << joined(m);
        EXPECT_NE(m[0].find("EXTEND_TIMEOUT_USEC=10000000"), std::string::npos) << joined(m);
        std::string all = joined(m);
        size_t ready = all.find("READY=1");
        size_t stopping = all.find("STOPPING=1");
        ASSERT_NE(ready, std::string::npos) << all;
        ASSERT_NE(stopping, std::string::npos) << all;
        EXPECT_LT(ready, stopping);
        EXPECT_NE(m.back().find("STOPPING=1"), std::string::npos) << all;
        EXPECT_NE(m.back().find("EXIT_STATUS=0"), std::string::npos) << all;
    }
}

// A fatal start in service mode tells the manager the daemon is stopping
// with status 255; "-s" selects no service mode (it is an unknown option
// there), so nothing is sent.
TEST(RoqBinary, FatalStartReportsTheExitStatusInServiceModeOnly) {
    for (bool service : {true, false}) {
        Fixture f;
        f.writeConf("", false);
        NotifySocket notify;
        Daemon run;
        std::vector<std::string> args = {"-d", f.conf.path()};
        args.push_back(service ? "-S" : "-s");
        run.start(args, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}, {"NOTIFY_SOCKET", notify.path}},
                  f.logs.path());
        EXPECT_EQ(run.wait(), 255);
        std::string all = joined(notify.messages());
        if (service) {
            EXPECT_NE(all.find("STOPPING=1"), std::string::npos) << all;
            EXPECT_NE(all.find("EXIT_STATUS=255"), std::string::npos) << all;
        } else {
            EXPECT_EQ(all, "");
        }
    }
}

// The service manager hears READY=1 only from a daemon that serves: when
// it comes the port already takes connections; a configuration that ends
// the start never sends it, only STOPPING=1 with the status.
TEST(RoqBinary, ReadyComesOnlyFromADaemonThatServes) {
    struct Case {
        const char* what;
        const char* removed;  // a file the start needs, or ""
    } cases[] = {
        {"a sound configuration", ""},
        {"no cluster file", "nqx.cluster.c1"},
        {"no shared file", "nqx.shared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.writeConf("");
        if (*c.removed)
            unlink(f.conf.file(c.removed).c_str());
        NotifySocket notify;
        Daemon run;
        run.start({"-d", f.conf.path(), "-S"},
                  {{"VIRTUAL_HOSTNAME", "127.0.0.1"}, {"NOTIFY_SOCKET", notify.path}},
                  f.logs.path());
        std::string all;
        bool connected = false;
        for (testutil::Deadline d(std::chrono::seconds(60)); !d.passed();) {
            const std::string m = notify.next();
            if (m.empty()) {
                siginfo_t info = {};
                if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                        0 &&
                    info.si_pid == run.pid)
                    break;  // ended (left for run.wait() to collect)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            all += m + "\n--\n";
            if (m.find("READY=1") != std::string::npos) {
                const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                struct sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(f.port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                connected = connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
                close(s);
                break;
            }
        }
        if (*c.removed) {
            EXPECT_EQ(run.wait(), 255);
            all += joined(notify.messages());
            EXPECT_EQ(all.find("READY=1"), std::string::npos) << all;
            EXPECT_NE(all.find("EXIT_STATUS=255"), std::string::npos) << all;
            continue;
        }
        EXPECT_NE(all.find("READY=1"), std::string::npos) << all << f.log();
        EXPECT_TRUE(connected) << "READY=1 came before the port was open\n" << all;
        kill(run.pid, SIGTERM);
        EXPECT_EQ(run.wait(), 0);
    }
}

// One daemon per cluster per host: a second one on another port ends its
// start naming the first, and leaves the first one's password socket and
// port alone; the first goes on serving.
TEST(RoqBinary, ASecondDaemonOfTheClusterOnTheHostIsRefused) {
    Fixture f;
    testutil::TempDir run;
    f.writeConf("NQX_RUNDIR=" + run.path() + "\n");
    const std::string socketPath = run.file("roq-c1.passwdnpp");
    Daemon first;
    first.start({"-d", f.conf.path(), "-D"}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
    ASSERT_TRUE(waitFor([&] { return f.log(); }, kInLoop)) << first.stderrText() << f.log();
    struct stat before;
    ASSERT_TRUE(
        waitFor([&] { return lstat(socketPath.c_str(), &before) == 0 ? "yes" : ""; }, "yes"));

    // The second: the same files but another port and log directory.
    testutil::TempDir logs2;
    const int port2 = testutil::freeTcpUdpPort(f.port + 1);
    Daemon second;
    second.start({"-d", f.conf.path(), "-D"},
                 {{"VIRTUAL_HOSTNAME", "127.0.0.1"},
                  {"NQX_ROQ_PORT", std::to_string(port2)},
                  {"NQX_LOGDIR", logs2.path()}},
                 logs2.path());
    EXPECT_EQ(second.wait(), 255);
    const std::string said =
        second.stderrText() + testutil::readFile(logs2.file("roq.log.127.0.0.1.txt"));
    EXPECT_NE(said.find("another daemon of cluster c1 already runs on host 127.0.0.1 (process " +
                        std::to_string(first.pid) + ", port " + std::to_string(f.port)),
              std::string::npos)
        << said;
    struct stat after;
    ASSERT_EQ(lstat(socketPath.c_str(), &after), 0) << "the first one's socket was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(waitpid(first.pid, nullptr, WNOHANG), 0) << "the first one still runs";

    // Once the first has stopped, a new daemon starts.
    kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    Daemon third;
    third.start({"-d", f.conf.path(), "-D"},
                {{"VIRTUAL_HOSTNAME", "127.0.0.1"},
                 {"NQX_ROQ_PORT", std::to_string(port2)},
                 {"NQX_LOGDIR", logs2.path()}},
                logs2.path());
    EXPECT_TRUE(
        waitFor([&] { return testutil::readFile(logs2.file("roq.log.127.0.0.1.txt")); }, kInLoop))
        << third.stderrText();
    kill(third.pid, SIGTERM);
    EXPECT_EQ(third.wait(), 0);
}

TEST(RoqBinary, NoMasterListEndsTheStart) {
    Fixture f;
    f.writeConf("", false);
    Daemon run;
    run.start({"-d", f.conf.path()}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
    EXPECT_EQ(run.wait(), 255);
    std::string log = f.log();
    EXPECT_NE(log.find("NQX_MASTER_LIST is missing."), std::string::npos) << log;
    EXPECT_NE(log.find("main: ROQ has exited due to a fatal error."), std::string::npos) << log;
}

// With the orchestration layer's files (zeb.conf) the messages name the
// ZEB_ keys, and the daemon starts from them.
TEST(RoqBinary, OrchestrationLayerConfiguration) {
    for (bool withList : {false, true}) {
        Fixture f;
        testutil::writeFile(f.conf.file("nqx.conf"), "NQX_CONFDIR=" + f.conf.path() +
                                                         "\nNQX_SERVERDIR=" + f.conf.path() + "\n");
        std::string zeb = "ZEB_CONFDIR=" + f.conf.path() + "\nZEB_SERVERDIR=" + f.conf.path() +
                          "\nZEB_LOGDIR=" + f.logs.path() +
                          "\nZEB_LOG_MASK=LOG_INFO\nZEB_ROQ_PORT=" + std::to_string(f.port) + "\n";
        if (withList)
            zeb += "ZEB_MASTER_LIST=\"127.0.0.1\"\n";
        testutil::writeFile(f.conf.file("zeb.conf"), zeb);
        f.writeClusterFiles();
        Daemon run;
        run.start({"-d", f.conf.path(), "-D"}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
        if (!withList) {
            EXPECT_EQ(run.wait(), 255);
            EXPECT_NE(f.log().find("ZEB_MASTER_LIST is missing."), std::string::npos) << f.log();
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return f.log(); }, kInLoop)) << run.stderrText() << f.log();
        EXPECT_NE(f.log().find("ZEB 3.4.0 build 88888, Jul 6 2017"), std::string::npos);
        kill(run.pid, SIGTERM);
        EXPECT_EQ(run.wait(), 0);
    }
}

TEST(RoqBinary, UnresolvableMasterListEndsTheStart) {
    Fixture f;
    f.writeConf("NQX_MASTER_LIST=\"no-such-host.invalid\"\n", false);
    Daemon run;
    run.start({"-d", f.conf.path()}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
    EXPECT_EQ(run.wait(), 255);
    std::string log = f.log();
    EXPECT_NE(log.find("There is no valid host in NQX_MASTER_LIST"), std::string::npos) << log;
    EXPECT_NE(log.find("initMasterList: ROQ has exited due to a fatal error."), std::string::npos);
}

// The parameter file is retried NQX_GETCONF_TIMES times, NQX_GETCONF_INTERVAL
// seconds apart; then the start ends.  A file that appears meanwhile is read.
TEST(RoqBinary, MissingParameterFileIsRetriedThenEndsTheStart) {
    Fixture f;
    Daemon run;
    auto started = std::chrono::steady_clock::now();
    run.start({"-d", f.conf.path()},
              {{"VIRTUAL_HOSTNAME", "127.0.0.1"},
               {"NQX_LOGDIR", f.logs.path()},
               {"ZEB_LOGDIR", f.logs.path()},
               {"NQX_GETCONF_TIMES", "2"},
               {"NQX_GETCONF_INTERVAL", "1"}},
              f.logs.path());
    EXPECT_EQ(run.wait(), 255);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // Only nqx.conf is named: the orchestration layer's zeb.conf, which
    // the reader also looks for without an nqx.conf, is not what is missing.
    std::string log = f.log();
    EXPECT_NE(log.find("main: no nqx.conf in " + f.conf.path() + " or "), std::string::npos) << log;
    EXPECT_NE(log.find("main: waiting for the parameter file "), std::string::npos) << log;
    EXPECT_EQ(log.find("zeb.conf"), std::string::npos) << log;
    EXPECT_NE(log.find("main: ROQ has exited due to a fatal error."), std::string::npos);
}

// The parameter file is searched for again at every try, in every place
// the wait names; a file that appears in the last of them (the system root
// directory) during the retries is read.
TEST(RoqBinary, ParameterFileThatAppearsDuringTheRetriesIsRead) {
    Fixture f;
    testutil::TempDir sysroot;
    Daemon run;
    run.start({"-d", f.conf.path(), "-D"},
              {{"VIRTUAL_HOSTNAME", "127.0.0.1"},
               {"SYSTEMROOT", sysroot.path()},
               {"NQX_LOGDIR", f.logs.path()},
               {"ZEB_LOGDIR", f.logs.path()},
               {"NQX_GETCONF_TIMES", "30"},
               {"NQX_GETCONF_INTERVAL", "1"}},
              f.logs.path());
    ASSERT_TRUE(
        waitFor([&] { return f.log(); }, "waiting for the parameter file nqx.conf, looked for in " +
                                             f.conf.file("nqx.conf") + ", then " +
                                             sysroot.file("nqx.conf") + " in this order"))
        << run.stderrText() << f.log();
    f.writeConf("");
    rename(f.conf.file("nqx.conf").c_str(), sysroot.file("nqx.conf").c_str());
    ASSERT_TRUE(waitFor([&] { return f.log(); }, kInLoop)) << f.log();
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.wait(), 0);
}

// A stop during the start is honoured at once: while the daemon waits to
// retry its parameter file (the wait here is an hour) and while it reads a
// configuration file that never ends (a pipe whose writer stalls), SIGTERM
// and SIGINT end it with "Service received STOP control", exit 0 and, in
// service mode, STOPPING=1.
TEST(RoqBinary, AStopDuringTheStartIsHonoured) {
    struct Case {
        const char* what;
        bool longRead;
        int sig;
        bool service;
    } cases[] = {
        {"retries, SIGTERM", false, SIGTERM, true},
        {"retries, SIGINT", false, SIGINT, false},
        {"long read, SIGTERM", true, SIGTERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        NotifySocket notify;
        Env env = {{"VIRTUAL_HOSTNAME", "127.0.0.1"}, {"NQX_LOGDIR", f.logs.path()},
                   {"ZEB_LOGDIR", f.logs.path()},     {"NQX_GETCONF_TIMES", "5"},
                   {"NQX_GETCONF_INTERVAL", "3600"},  {"NOTIFY_SOCKET", notify.path}};
        std::vector<std::string> args = {"-d", f.conf.path(), "-D"};
        if (c.service)
            args.push_back("-S");
        int writer = -1;
        if (c.longRead) {
            f.writeConf("");
            std::string shared = f.conf.file("nqx.shared");
            unlink(shared.c_str());
            ASSERT_EQ(mkfifo(shared.c_str(), 0600), 0);
        }
        Daemon run;
        run.start(args, env, f.logs.path());
        if (c.longRead) {
            // The daemon is in the read once it has opened the pipe and the
            // first lines have come.  A reader that looked at the pipe and
            // closed it again makes the write fail (EPIPE, the signal
            // ignored here): open it again.
            const char head[] = "Begin HostType\nTYPENAME\n";
            struct sigaction ignore = {}, old = {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, &old);
            bool sent = false;
            for (testutil::Deadline d(std::chrono::seconds(30)); !d.passed() && !sent;) {
                writer = open(f.conf.file("nqx.shared").c_str(), O_WRONLY | O_NONBLOCK);
                sent = writer >= 0 && write(writer, head, sizeof head - 1) ==
                                          static_cast<ssize_t>(sizeof head - 1);
                if (!sent) {
                    if (writer >= 0)
                        close(writer);
                    writer = -1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            sigaction(SIGPIPE, &old, nullptr);
            ASSERT_TRUE(sent) << run.stderrText() << f.log();
        } else {
            ASSERT_TRUE(waitFor([&] { return f.log(); }, "waiting for the parameter file"))
                << run.stderrText();
        }
        kill(run.pid, c.sig);
        EXPECT_EQ(run.wait(), 0) << run.stderrText() << f.log();
        // Without a parameter file the log keeps its default mask, which
        // leaves the notice out.
        if (c.longRead) {
            EXPECT_NE(f.log().find("Service received STOP control"), std::string::npos)
                << run.stderrText() << f.log();
        }
        std::string all = joined(notify.messages());
        if (c.service) {
            EXPECT_NE(all.find("STOPPING=1"), std::string::npos) << all;
        }
        if (writer >= 0)
            close(writer);
    }
}

// Check mode: 0 without findings, -2 (254) with findings, -8 (248) with the
// line on stdout on a host that is not a master candidate; "-t" prints the
// host information and ends with 0 there.
TEST(RoqBinary, CheckModeExitCodes) {
    struct Case {
        const char* host;
        const char* option;
        const char* extra;
        int status;
        const char* stdoutHas;
    } cases[] = {
        {"127.0.0.1", "-C", "", 0, ""},
        {"127.0.0.1", "-C", "NQX_EROQ_DEBUG=maybe\n", 254, ""},
        {"127.0.0.3", "-C", "", 248, "Current host is a slave-only ROQ host\n"},
        {"127.0.0.3", "-t", "", 0, ""},
        {"127.0.0.1", "-t", "", 0, ""},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.writeConf(c.extra);
        Daemon run;
        run.start({"-d", f.conf.path(), c.option}, {{"VIRTUAL_HOSTNAME", c.host}}, f.logs.path());
        EXPECT_EQ(run.wait(), c.status)
            << c.host << " " << c.option << " " << c.extra << run.stderrText();
        EXPECT_NE(run.stdoutText().find(c.stdoutHas), std::string::npos) << run.stdoutText();
        if (std::string(c.option) == "-C") {
            EXPECT_EQ(run.stderrText().rfind("\nZEB 3.4.0 build 88888", 0), 0u) << run.stderrText();
        }
    }
}

// "-m" names the local host: with it the same configuration makes this
// host a master candidate or not.
TEST(RoqBinary, VirtualHostNameOption) {
    struct Case {
        const char* name;
        int status;
    } cases[] = {{"127.0.0.1", 0}, {"127.0.0.3", 248}};
    for (const Case& c : cases) {
        Fixture f;
        f.writeConf("");
        Daemon run;
        run.start({"-m", c.name, "-d", f.conf.path(), "-C"}, {}, f.logs.path());
        EXPECT_EQ(run.wait(), c.status) << c.name << run.stderrText();
    }
}

// The bundled sample cluster starts as the README runs it (here on a port
// and log directory of the test's own) and names its host through the
// cluster's hosts file.
TEST(RoqBinary, TheSampleConfigurationStarts) {
    Fixture f;
    Daemon run;
    run.start({"-d", ROQ_SAMPLE_CONF, "-D"},
              {{"VIRTUAL_HOSTNAME", "roqhost1"},
               {"NQX_CONFDIR", ROQ_SAMPLE_CONF},
               {"NQX_SERVERDIR", ROQ_SAMPLE_CONF},
               {"NQX_LOGDIR", f.logs.path()},
               {"NQB_SHAREDIR", f.logs.path()},
               {"NQX_ROQ_PORT", std::to_string(f.port)},
               // The sample names no run directory: the default one holds
               // the one-daemon lock of any other sample daemon of the
               // machine (another test program's, an operator's).
               {"NQX_RUNDIR", f.logs.file("run")}},
              f.logs.path());
    ASSERT_TRUE(waitFor([&] { return f.log("roqhost1"); }, kInLoop))
        << run.stderrText() << f.log("roqhost1");
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.wait(), 0);
}

// The foreground start line says where the log goes: the file, or, when
// the file is refused (here a symbolic link), syslog alone, never standard
// error.
TEST(RoqBinary, TheStartLineSaysWhereTheLogGoes) {
    struct Case {
        const char* what;
        bool refused;
    } cases[] = {{"a log file", false}, {"a refused log file", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.writeConf("");
        const std::string logFile = f.logs.file("roq.log.127.0.0.1.txt");
        if (c.refused) {
            ASSERT_EQ(symlink("/dev/null", logFile.c_str()), 0);
        }
        Daemon run;
        run.start({"-d", f.conf.path()}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
        ASSERT_TRUE(waitFor([&] { return run.stderrText(); }, "started in cluster c1"))
            << run.stderrText();
        const std::string err = run.stderrText();
        EXPECT_EQ(err.find("log (standard error)"), std::string::npos) << err;
        if (c.refused) {
            EXPECT_NE(err.find("; log (syslog only"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find("; log " + logFile + "\n"), std::string::npos) << err;
        }
        kill(run.pid, SIGTERM);
        EXPECT_EQ(run.wait(), 0);
    }
}

// The password service's socket is in the daemon's run directory under a
// name that carries the cluster (c1 has no id: its name), and goes when the
// daemon stops.
TEST(RoqBinary, ThePasswordSocketCarriesTheClusterAndGoesAtStop) {
    Fixture f;
    testutil::TempDir run;
    f.writeConf("NQX_RUNDIR=" + run.path() + "\n");
    const std::string socketPath = run.file("roq-c1.passwdnpp");
    Daemon d;
    d.start({"-d", f.conf.path()}, {{"VIRTUAL_HOSTNAME", "127.0.0.1"}}, f.logs.path());
    ASSERT_TRUE(waitFor([&] { return f.log(); }, kInLoop)) << d.stderrText() << f.log();
    struct stat st;
    ASSERT_TRUE(waitFor(
        [&] { return lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? "yes" : ""; },
        "yes"))
        << f.log();
    EXPECT_FALSE(testutil::exists(run.file("roq.passwdnpp")));
    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait(), 0);
    EXPECT_FALSE(testutil::exists(socketPath)) << "removed at the stop";
}

// "-R" without a service manager runs the program again in place, without
// "-R NAME"; here the remaining option asks only for the banner.
TEST(RoqBinary, RestartWithoutServiceManagerRunsTheProgramAgain) {
    if (access("/run/systemd/system", F_OK) == 0)
        GTEST_SKIP() << "a service manager runs this machine";
    testutil::TempDir dir;
    Daemon restart;
    restart.start({"-R", "roq", "-V"}, {}, dir.path());
    EXPECT_EQ(restart.wait(), 0);
    EXPECT_NE(restart.stderrText().find("ZEB 3.4.0 build 88888"), std::string::npos);
}

}  // namespace
