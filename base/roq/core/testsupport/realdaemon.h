// Tests only: the real daemon binary as a child process on a fixture
// cluster "d1" whose hosts are 127.0.0.x addresses named through the
// cluster's hosts file, asked by clients bound to those addresses.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/testsupport/udpfixture.h"
#include "msg/reqcode.h"
#include "tests/support/daemonproc.h"

namespace testutil {

// A cluster "d1": dhost1 (127.0.0.1, the master candidate) and dhost2
// (127.0.0.2) are its servers; dhost3 (127.0.0.3) is named but outside it;
// 127.0.0.9 has no name.  The daemons take loopback addresses other than
// 127.0.0.1 for other hosts' (ROQ_TEST_LOOPBACK_FOREIGN, unless a test
// gives it otherwise).
class RealDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(binary().c_str(), X_OK) != 0)
            FAIL() << "no daemon binary at " << binary();
        port_ = testutil::claimPort(36777);
        writeFiles("");
    }
    void TearDown() override {
        stop();
        testutil::releasePort(port_);
    }

    void writeFiles(const std::string& extraHosts) {
        testutil::writeFile(conf_.file("nqx.conf"),
                            "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=" + conf_.path() +
                                "\nNQX_SERVERDIR=" + conf_.path() + "\nNQX_LOGDIR=" + logs_.path() +
                                "\nNQX_LOG_MASK=LOG_DEBUG\nNQX_ROQ_PORT=" + std::to_string(port_) +
                                "\nNQX_MASTER_LIST=\"dhost1\"\n" +
                                "NQX_API_RECVTIMEOUT=2\nNQX_API_CONNTIMEOUT=2\nNQX_RUNDIR=" +
                                logs_.path() + "/run\n");
        testutil::writeFile(conf_.file("hosts"),
                            "127.0.0.1 dhost1\n127.0.0.2 dhost2\n127.0.0.3 dhost3\n" + extraHosts);
        testutil::writeFile(conf_.file("nqx.shared"),
                            "Begin HostType\nTYPENAME\nNTX64\nEnd HostType\n"
                            "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
                            "X64 60 (EM64T_2400_IntelRXeon)\nEnd HostModel\n"
                            "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                            "linux Boolean - - (Linux)\nEnd Resource\n"
                            "Begin Cluster\nCLUSTERNAME SERVERS\nd1 (dhost1)\nEnd Cluster\n");
        testutil::writeFile(conf_.file("nqx.cluster.d1"),
                            "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                            "Begin Host\nHOSTNAME model type server RESOURCES\n"
                            "dhost1 X64 NTX64 1 (linux)\ndhost2 X64 NTX64 1 (linux)\n"
                            "End Host\n");
    }

    // Starts the daemon as host me with extra environment; waits until it
    // serves (answersOnItsPort).  A daemon that could not bind its port
    // (another process of the machine took it first) is started again on
    // another claimed port.
    void start(const char* me = "dhost1", std::map<std::string, std::string> env = {},
               int probe = ROQ_GET_CLUSNAME1, const std::vector<std::string>& moreArgs = {}) {
        env["VIRTUAL_HOSTNAME"] = me;
        // The fixture's hosts outside the cluster stand on loopback
        // addresses, which a daemon otherwise takes for its own host's.
        env.emplace("ROQ_TEST_LOOPBACK_FOREIGN", "1");
        std::string out = logs_.file("stderr");
        for (int attempt = 0;; attempt++) {
            const size_t logFrom = log(me).size(), outFrom = testutil::readFile(out).size();
            std::vector<std::string> args = launcher_;
            args.insert(args.end(), {binary(), "-d", conf_.path()});
            args.insert(args.end(), moreArgs.begin(), moreArgs.end());
            ASSERT_EQ(testutil::spawnWithOutput(&pid_, args, testutil::childEnvironment(env), out,
                                                out, O_APPEND),
                      0);
            outFrom_ = outFrom;
            prober_.reset();
            const auto deadline =
                std::chrono::steady_clock::now() + testutil::scaled(std::chrono::seconds(30));
            bool lost = false;
            while (std::chrono::steady_clock::now() < deadline) {
                if (answersOnItsPort(probe, 100)) {
                    // The first candidate answers during its pause before
                    // it takes over as master, as one that knows no
                    // master yet; the tests ask the master.
                    if (firstCandidate(env) == me)
                        awaitTakeOver(me, logFrom, deadline);
                    return;
                }
                const std::string logText = log(me), outText = testutil::readFile(out);
                if (lostItsPort(logText.substr(std::min(logFrom, logText.size()))) ||
                    lostItsPort(outText.substr(std::min(outFrom, outText.size())))) {
                    lost = true;
                    break;
                }
                if (!alive())
                    break;
            }
            if (!lost || attempt >= 4)
                break;
            stop();
            movePort();
            if (env.count("NQX_ROQ_PORT") != 0)
                env["NQX_ROQ_PORT"] = std::to_string(port_);
        }
        FAIL() << "the daemon does not answer: " << testutil::readFile(out) << log(me);
    }
    // The first host of the master list the daemon reads (env's, else
    // nqx.conf's).
    std::string firstCandidate(const std::map<std::string, std::string>& env) const {
        std::string list;
        if (auto it = env.find("NQX_MASTER_LIST"); it != env.end()) {
            list = it->second;
        } else {
            const std::string conf = testutil::readFile(conf_.file("nqx.conf"));
            const size_t at = conf.rfind("NQX_MASTER_LIST=");
            if (at == std::string::npos)
                return std::string();
            list = conf.substr(at + 16, conf.find('\n', at) - at - 16);
        }
        const size_t begin = list.find_first_not_of("\" \t");
        if (begin == std::string::npos)
            return std::string();
        return list.substr(begin, list.find_first_of("\" \t", begin) - begin);
    }
    // Waits, by the deadline, until the log from logFrom on tells that the
    // daemon took over as master.
    void awaitTakeOver(const char* me, size_t logFrom,
                       std::chrono::steady_clock::time_point deadline) {
        while (std::chrono::steady_clock::now() < deadline && alive()) {
            const std::string text = log(me);
            if (text.find("This is now the master host.", std::min(logFrom, text.size())) !=
                std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Whether the daemon serves: it alone holds its port (UDP and the TCP
    // listener) and answers the probe from there within waitMs.  An answer
    // alone proves nothing: until the daemon has bound the port, whatever
    // else took it answers there.  The prober is made once the daemon holds
    // the port, so no answer of another holder can be waiting in it, and it
    // is kept while the daemon holds the port, so that the probes queued
    // while the daemon does not read yet are answered to it.
    bool answersOnItsPort(int probe, int waitMs) {
        if (!testutil::holdsPort(pid_, port_)) {
            prober_.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(waitMs, 20)));
            return false;
        }
        if (!prober_)
            prober_ = std::make_unique<UdpClient>("127.0.0.1");
        const auto r = ask(*prober_, probe, waitMs);
        return r.has_value() && r->source == "127.0.0.1:" + std::to_string(port_) &&
               testutil::holdsPort(pid_, port_);
    }
    // Stops the daemon (SIGTERM; SIGKILL when it has not ended within 5 s)
    // and fails the test when it reported leaked memory at its stop.
    void stop() {
        prober_.reset();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            const auto deadline =
                std::chrono::steady_clock::now() + testutil::scaled(std::chrono::seconds(5));
            while (waitpid(pid_, &status, WNOHANG) == 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
            testutil::checkDaemonLeaks("the daemon", logs_.file("stderr"), outFrom_);
        }
    }
    // A new claimed port in place of the one in nqx.conf.
    void movePort() {
        const int old = port_;
        port_ = testutil::claimPort(old + 1);
        testutil::releasePort(old);
        std::string conf = testutil::readFile(conf_.file("nqx.conf"));
        const std::string from = "NQX_ROQ_PORT=" + std::to_string(old) + "\n";
        const size_t at = conf.find(from);
        if (at != std::string::npos)
            conf.replace(at, from.size(), "NQX_ROQ_PORT=" + std::to_string(port_) + "\n");
        testutil::writeFile(conf_.file("nqx.conf"), conf);
    }
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string log(const char* me = "dhost1") const {
        return testutil::readFile(logs_.file(std::string("roq.log.") + me + ".txt"));
    }

    // A request and the reply within waitMs (none: silence).
    std::optional<DgramReply> ask(UdpClient& c, int code, int waitMs = 300,
                                  const char* to = "127.0.0.1", int version = 34) {
        c.send(code, to, static_cast<uint16_t>(port_), version);
        return awaitReply(c, waitMs);
    }
    static std::optional<DgramReply> awaitReply(UdpClient& c, int waitMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + testutil::scaled(std::chrono::milliseconds(waitMs));
        for (;;) {
            if (auto r = c.reply())
                return r;
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    testutil::TempDir conf_, logs_;
    // Run in front of the daemon's own command line (e.g. a namespace
    // wrapper that ends with exec "$@"); empty: the daemon itself.
    std::vector<std::string> launcher_;
    int port_ = 0;
    pid_t pid_ = -1;
    size_t outFrom_ = 0;                 // where the running daemon's output begins in "stderr"
    std::unique_ptr<UdpClient> prober_;  // answersOnItsPort's, while the daemon holds its port
};

}  // namespace testutil
