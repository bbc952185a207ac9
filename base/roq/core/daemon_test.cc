// The real daemon binary on a fixture cluster whose hosts are 127.0.0.x
// addresses named through the cluster's hosts file, asked by clients bound
// to those addresses: the gates' answers, bad datagrams, replies from the
// address asked at, a daemon that is not configured yet, the library's
// query calls, and the requests that come from the daemons' port, sent
// from a network namespace the test makes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/roq/core/testsupport/realdaemon.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "msg/callroq.h"
#include "msg/clusquery.h"
#include "msg/hostquery.h"
#include "msg/initenv.h"
#include "msg/namecache.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "platform/registry.h"
#include "tests/support/daemonproc.h"
#include "tests/support/netns.h"
#include "tests/support/skiporfail.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

using testutil::DgramReply;
using testutil::replyString;
using testutil::UdpClient;
using RealDaemon = testutil::RealDaemon;
using testutil::binary;

// A client of the library beside the daemon: an empty registry, the
// daemon's parameter and hosts files (NQX_ENVDIR), the host it runs on and
// the other variables the test names, for as long as it lives.  init()
// reads them as a client program's start does.
class LibraryClient {
  public:
    LibraryClient(const std::string& confDir, const char* hostName,
                  const std::vector<std::pair<const char*, std::string>>& more = {}) {
        testutil::writeFile(reg_.file("registry"), "");
        pfRegistrySetPath(reg_.file("registry").c_str());
        vars_.push_back(std::make_unique<testutil::EnvVar>("NQX_ENVDIR", confDir.c_str()));
        for (const auto& v : more)
            vars_.push_back(std::make_unique<testutil::EnvVar>(v.first, v.second.c_str()));
        vars_.push_back(std::make_unique<testutil::EnvVar>("VIRTUAL_HOSTNAME", hostName));
    }
    int init() { return initenv_(nullptr, nullptr); }

  private:
    testutil::TempDir reg_;
    std::vector<std::unique_ptr<testutil::EnvVar>> vars_;
};

// Another process's sockets on a port, UDP and a TCP listener, that answer
// every datagram as a daemon would (success, the request's reference).
class PortSquatter {
  public:
    explicit PortSquatter(int port) {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ok_ = bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(tcp_, 4) == 0 &&
              pipe2(stop_, O_CLOEXEC) == 0;
        if (ok_)
            thread_ = std::thread([this] { serve(); });
    }
    ~PortSquatter() {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {udp_, tcp_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }
    PortSquatter(const PortSquatter&) = delete;
    PortSquatter& operator=(const PortSquatter&) = delete;
    bool ok() const { return ok_; }
    int asked() const { return asked_.load(); }

  private:
    void serve() {
        for (;;) {
            pollfd p[2] = {{udp_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
                return;
            char buf[4096];
            sockaddr_storage from;
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            ZEBHeader h;
            initZEBHeader_(&h);
            XDR x;
            xdrmem_create(&x, buf, static_cast<u_int>(n), XDR_DECODE);
            const bool ok = xdr_ZEBHeader(&x, &h);
            xdr_destroy(&x);
            if (!ok)
                continue;
            asked_++;
            h.opCode = ROQE_NO_ERR;
            h.length = 0;
            xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
            xdr_ZEBHeader(&x, &h);
            const u_int size = xdr_getpos(&x);
            xdr_destroy(&x);
            (void)!sendto(udp_, buf, size, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int udp_ = -1, tcp_ = -1;
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    std::atomic<int> asked_{0};
    std::thread thread_;
};

// A claimed port says only that it was free when it was claimed: another
// process may take it before the daemon binds it, and answers there.  The
// start does not take that process's answers for the daemon's: it sees the
// daemon lose the port, starts it on another, and is over only when the
// daemon itself holds its port and answers there.
TEST_F(RealDaemon, StartIsNotFooledByAnotherHolderOfThePort) {
    const int taken = port_;
    PortSquatter squatter(taken);
    ASSERT_TRUE(squatter.ok());
    // One bind attempt: the daemon gives the port up at once.
    testutil::writeFile(conf_.file("nqx.conf"), testutil::readFile(conf_.file("nqx.conf")) +
                                                    "NQX_ROQ_STARTUP_RETRY_TIMES=0\n");
    start();
    EXPECT_NE(port_, taken);
    EXPECT_TRUE(testutil::holdsPort(pid_, port_));
    EXPECT_FALSE(testutil::holdsPort(pid_, taken));
    EXPECT_EQ(squatter.asked(), 0) << "the start probed the port before the daemon held it";
    UdpClient c("127.0.0.2");
    const auto r = ask(c, ROQ_GET_CLUSNAME1, 3000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(replyString(*r), "d1");
    EXPECT_TRUE(testutil::lostItsPort(log() + testutil::readFile(logs_.file("stderr"))));
}

TEST_F(RealDaemon, GateAnswersByTheSender) {
    start();
    struct Row {
        const char* what;
        const char* from;
        int code;
        int version;
        int expect;  // 0: silence
        const char* name;
    };
    const Row rows[] = {
        {"ping from a member", "127.0.0.2", ROQ_PING, 34, ROQE_NO_ERR, "dhost1"},
        {"cluster name from a member", "127.0.0.2", ROQ_GET_CLUSNAME, 34, ROQE_NO_ERR, "d1"},
        {"master from a member", "127.0.0.2", ROQ_GET_MASTINFO, 34, ROQE_NO_ERR, "dhost1"},
        {"a named host outside the cluster", "127.0.0.3", ROQ_PING, 34, 0, nullptr},
        {"an address without a name", "127.0.0.9", ROQ_PING, 34, ROQE_BAD_HOST, nullptr},
        {"an exempt code from an address without a name", "127.0.0.9", ROQ_GET_CLUSNAME1, 34,
         ROQE_NO_ERR, "d1"},
        {"an unknown code", "127.0.0.2", 99, 34, ROQE_PROTOCOL, nullptr},
        {"an unknown code of a newer version", "127.0.0.2", 98, 35, 0, nullptr},
        {"no-op", "127.0.0.2", ROQ_NO_OP, 34, 0, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        UdpClient c(r.from);
        ASSERT_TRUE(c.bound());
        if (r.expect == 0) {
            // The marker's answer shows that the request went unanswered.
            c.send(r.code, "127.0.0.1", static_cast<uint16_t>(port_), r.version);
            c.sendMarker("127.0.0.1", static_cast<uint16_t>(port_));
            std::vector<DgramReply> before;
            EXPECT_TRUE(c.awaitMarker(30000, &before));
            EXPECT_TRUE(before.empty()) << before.front().hdr.opCode;
            continue;
        }
        auto reply = ask(c, r.code, 30000, "127.0.0.1", r.version);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.opCode, r.expect);
        EXPECT_EQ(reply->hdr.refCode, 4242);
        if (r.name) {
            EXPECT_EQ(replyString(*reply), r.name);
        }
    }
    std::string text = log();
    EXPECT_NE(text.find("main: Received request <10> from unknown host <127.0.0.9>"),
              std::string::npos);
    EXPECT_NE(text.find("main: Unknown request code 99 vers 34 from 127.0.0.2"), std::string::npos);
    EXPECT_EQ(text.find("Unknown request code 98"), std::string::npos);
}

TEST_F(RealDaemon, RejectionOfHostsOutsideTheCluster) {
    // The setting works from the environment and from nqx.conf alike.
    for (bool inFile : {false, true}) {
        SCOPED_TRACE(inFile ? "nqx.conf" : "environment");
        std::map<std::string, std::string> env;
        if (inFile) {
            testutil::writeFile(conf_.file("nqx.conf"), testutil::readFile(conf_.file("nqx.conf")) +
                                                            "NQX_REJECT_NONNQXHOST=y\n");
        } else {
            env["NQX_REJECT_NONNQXHOST"] = "y";
        }
        start("dhost1", env);
        for (const char* from : {"127.0.0.3", "127.0.0.9"}) {
            SCOPED_TRACE(from);
            UdpClient c(from);
            auto r = ask(c, ROQ_PING, 2000);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->hdr.opCode, ROQE_NON_NQX_HOST);
        }
        stop();
    }
}

// A client reads the master's address and port from the master-information
// reply and connects there.
TEST_F(RealDaemon, MasterInformationCarriesAPortToConnectTo) {
    start();
    UdpClient c("127.0.0.2");
    std::optional<DgramReply> r;
    // The first candidate takes over as master a few seconds after its start.
    for (testutil::Deadline d(std::chrono::seconds(30));
         !d.passed() && !(r && r->hdr.opCode == ROQE_NO_ERR);)
        r = ask(c, ROQ_GET_MASTINFO, 200);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->hdr.opCode, ROQE_NO_ERR);
    XDR x;
    xdrmem_create(&x, r->body.data(), static_cast<u_int>(r->body.size()), XDR_DECODE);
    masterInfo info = {};
    ASSERT_TRUE(xdr_masterInfo(&x, &info));
    xdr_destroy(&x);
    EXPECT_STREQ(info.hostName, "dhost1");
    ASSERT_EQ(ntohs(info.portno), port_);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = info.addr;
    to.sin_port = info.portno;
    EXPECT_EQ(connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof to), 0) << strerror(errno);
    close(s);
}

TEST_F(RealDaemon, BadDatagramsLeaveTheSameProcessRunning) {
    start();
    UdpClient c("127.0.0.2");
    const pid_t before = pid_;
    for (size_t size : {size_t(5), size_t(20000)}) {
        SCOPED_TRACE(size);
        c.sendRaw(std::vector<char>(size, 'z'), "127.0.0.1", static_cast<uint16_t>(port_));
        auto r = ask(c, ROQ_PING, 2000);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, ROQE_NO_ERR);
        EXPECT_TRUE(alive());
        EXPECT_EQ(pid_, before);
    }
    std::string text = log();
    EXPECT_NE(text.find("dropped a datagram shorter than a message header from 127.0.0.2"),
              std::string::npos);
    EXPECT_NE(text.find("dropped a datagram longer than 16384 bytes from 127.0.0.2"),
              std::string::npos);

    // A sender that floods gets one warning a minute; the rest are debug.
    for (int i = 0; i < 20; i++)
        c.sendRaw(std::vector<char>(5, 'z'), "127.0.0.1", static_cast<uint16_t>(port_));
    ASSERT_TRUE(ask(c, ROQ_PING, 2000).has_value());
    int warnings = 0;
    for (const std::string& line : testutil::readLines(logs_.file("roq.log.dhost1.txt"))) {
        if (line.find("main: dropped a datagram") == std::string::npos ||
            line.find("from 127.0.0.2") == std::string::npos)
            continue;
        warnings += line.find(" 4 3.4.0 main: dropped") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1);
}

TEST_F(RealDaemon, RepliesLeaveFromTheAddressAskedAt) {
    start();
    UdpClient c("127.0.0.2");
    for (const char* to : {"127.0.0.1", "127.0.0.2", "127.0.0.77"}) {
        SCOPED_TRACE(to);
        auto r = ask(c, ROQ_PING, 2000, to);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->source, std::string(to) + ":" + std::to_string(port_));
    }
}

// The connection deadlines hold whatever the loop serves: a connection
// that never sends its message whole is closed by its deadline
// (NQX_API_RECVTIMEOUT, 2 s here), whether it comes after passes that
// served only datagrams, or stalls while datagrams alone keep the loop
// busy.
TEST_F(RealDaemon, AStalledConnectionIsClosedByItsDeadlineBetweenDatagrams) {
    start();
    UdpClient c("127.0.0.2");
    struct Case {
        const char* what;
        int pingsBefore;     // datagram-only passes before the connection
        bool pingWhileOpen;  // and a ping every 50 ms while it stalls
    };
    const Case cases[] = {
        {"after datagrams only", 50, false},
        {"while datagrams only are served", 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (int i = 0; i < k.pingsBefore; i++)
            ASSERT_TRUE(ask(c, ROQ_PING, 2000).has_value()) << i;
        const int fd = testutil::connectFrom("127.0.0.2", static_cast<uint16_t>(port_));
        ASSERT_GE(fd, 0);
        // Part of a message header, and nothing more.
        const std::vector<char> req = UdpClient::request(ROQ_PING, 34, {});
        ASSERT_EQ(send(fd, req.data(), 4, MSG_NOSIGNAL), 4);
        // Closed: the read ends (0, or a reset) by the deadline and the
        // sweep's second, with room for a busy machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            if (k.pingWhileOpen) {
                ASSERT_TRUE(ask(c, ROQ_PING, 2000).has_value());
            }
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                char buf[256];
                closed = recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
            }
        }
        EXPECT_TRUE(closed);
        close(fd);
    }
}

TEST_F(RealDaemon, NotConfiguredYet) {
    // dhost2 is no master candidate: it waits for the master's
    // configuration, which never comes here.
    start("dhost2", {}, ROQ_PING);
    UdpClient master("127.0.0.1");
    auto ping = ask(master, ROQ_PING, 2000);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(replyString(*ping), "dhost2");
    auto mast = ask(master, ROQ_GET_MASTINFO, 2000);
    ASSERT_TRUE(mast.has_value());
    EXPECT_EQ(mast->hdr.opCode, ROQE_CONF_NOT_READY);
    master.send(ROQ_GET_CONF, "127.0.0.1", static_cast<uint16_t>(port_));
    master.sendMarker("127.0.0.1", static_cast<uint16_t>(port_), ROQ_PING);
    std::vector<DgramReply> before;
    EXPECT_TRUE(master.awaitMarker(30000, &before));
    EXPECT_TRUE(before.empty()) << before.front().hdr.opCode;
}

TEST_F(RealDaemon, LibraryQueryCalls) {
    start();
    // The client's surroundings: the same parameter file and hosts file.
    LibraryClient client(conf_.path(), "dhost1");
    ASSERT_EQ(client.init(), 0) << nqerrno;
    const char* cluster = nq_getclustername();
    ASSERT_NE(cluster, nullptr) << nqerrno;
    EXPECT_STREQ(cluster, "d1");
    // The first candidate took over as master at its start.
    const char* master = nq_getmastername();
    ASSERT_NE(master, nullptr) << nqerrno;
    EXPECT_STREQ(master, "dhost1");
}

// The shared-resource query of the library against the daemon's own
// handler: without a host it asks for every host (the library sends a
// blank name), with one it asks for that host's instances; the count it
// hands back is the number of entries the daemon answered.
TEST_F(RealDaemon, SharedResourceQueryThroughTheLibrary) {
    std::string shared = testutil::readFile(conf_.file("nqx.shared"));
    shared.replace(shared.find("End Resource"), 12,
                   "licA Numeric - N (licences)\nlicB Numeric - N (more licences)\nEnd Resource");
    testutil::writeFile(conf_.file("nqx.shared"), shared);
    testutil::writeFile(conf_.file("nqx.cluster.d1"),
                        testutil::readFile(conf_.file("nqx.cluster.d1")) +
                            "Begin ResourceMap\nRESOURCENAME LOCATION\nlicA (4@[dhost1] "
                            "2@[dhost2])\nlicB (1@[dhost2])\nEnd ResourceMap\n");
    start();
    LibraryClient client(conf_.path(), "dhost1");
    ASSERT_EQ(client.init(), 0) << nqerrno;

    struct Row {
        const char* what;
        std::vector<std::string> names;
        const char* host;
        int count;                   // entries answered
        std::vector<int> instances;  // instances of each entry
    };
    const Row rows[] = {
        {"every resource, every host", {}, nullptr, 2, {2, 1}},
        {"one resource, every host", {"licB"}, nullptr, 1, {1}},
        {"every resource on dhost1", {}, "dhost1", 2, {1, 0}},
        {"one resource on dhost2", {"licA"}, "dhost2", 1, {1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<char*> names;
        for (const std::string& n : r.names)
            names.push_back(const_cast<char*>(n.c_str()));
        int count = static_cast<int>(names.size());
        resourceInfoEnt* got =
            nq_sharedresourceinfo(names.empty() ? nullptr : names.data(), &count, r.host, 0);
        ASSERT_NE(got, nullptr) << "library error " << nqerrno << "\n" << log();
        ASSERT_EQ(count, r.count);
        for (int i = 0; i < count; i++)
            EXPECT_EQ(got[i].nInstances, r.instances[static_cast<size_t>(i)]) << i;
    }
}

// The bundled sample cluster, started as the README's run command starts
// it (on a port of the test's own), asked through the library's calls.
TEST_F(RealDaemon, SampleClusterAnswersTheQueryCalls) {
    const std::string sample = testutil::sampleConfDir();
    ASSERT_TRUE(testutil::exists(sample + "/nqx.conf")) << sample;
    // start() runs "-d" on the fixture's directory: point it at the sample.
    testutil::writeFile(conf_.file("nqx.conf"), testutil::readFile(sample + "/nqx.conf"));
    for (const char* f : {"hosts", "nqx.shared", "nqx.cluster.sample"})
        testutil::writeFile(conf_.file(f), testutil::readFile(sample + "/" + f));
    unlink(conf_.file("nqx.cluster.d1").c_str());
    start("roqhost1", {{"NQX_CONFDIR", conf_.path()},
                       {"NQX_SERVERDIR", conf_.path()},
                       {"NQX_ROQ_PORT", std::to_string(port_)},
                       {"NQX_LOGDIR", logs_.path()},
                       {"NQB_SHAREDIR", logs_.path()},
                       // Not the default run directory, where another
                       // sample daemon of the machine holds the lock.
                       {"NQX_RUNDIR", logs_.path() + "/run"}});
    const std::string port = std::to_string(port_);  // start may have moved it
    LibraryClient client(conf_.path(), "roqhost1",
                         {{"NQX_CONFDIR", conf_.path()}, {"NQX_ROQ_PORT", port}});
    ASSERT_EQ(client.init(), 0) << nqerrno;
    const char* cluster = nq_getclustername();
    ASSERT_NE(cluster, nullptr) << nqerrno;
    EXPECT_STREQ(cluster, "sample");
    const char* master = nq_getmastername();
    ASSERT_NE(master, nullptr) << nqerrno;
    EXPECT_STREQ(master, "roqhost1");
}

using testutil::Netns;

// A test process killed before its destructors ran leaves its namespaces
// and links; their addresses would shadow a later test's.  The next test
// that makes namespaces removes them, and only those of processes gone.
TEST(TestNamespaces, LeftoversOfProcessesGoneAreRemoved) {
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), live = std::to_string(getppid());
    auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    const std::string made[] = {"roqt" + dead, "rqn" + dead + "_0", "roqt" + live};
    std::string why;
    for (const std::string& n : made) {
        // Another test program's clean-up may take a dead process's
        // leftover while ip is still making it (what is tested here): it is
        // made again.
        bool added = false;
        for (int attempt = 0; attempt < 5 && !added; attempt++)
            added = testutil::runCommand("ip netns add " + n, &why);
        if (!added)
            ROQ_SKIP_OR_FAIL() << why;
    }
    ASSERT_TRUE(testutil::runCommand("ip link add rqa" + dead + " type veth peer name rqb" + dead));
    {
        Netns ns;
        EXPECT_TRUE(ns.ok());
    }
    EXPECT_FALSE(exists("/run/netns/roqt" + dead));
    EXPECT_FALSE(exists("/run/netns/rqn" + dead + "_0"));
    EXPECT_FALSE(exists("/sys/class/net/rqa" + dead));
    EXPECT_TRUE(exists("/run/netns/roqt" + live));
    testutil::runCommand("ip netns del roqt" + live);
}

TEST_F(RealDaemon, RequestsFromTheDaemonsPort) {
    Netns ns;
    if (!ns.ok())
        ROQ_SKIP_OR_FAIL() << ns.why();
    struct Run {
        const char* what;
        std::map<std::string, std::string> env;
        int otherPort;   // reply from a port of its own
        int daemonPort;  // reply from the daemons' port
    };
    const Run runs[] = {
        {"unresolvable sender", {}, ROQE_BAD_HOST, 0},
        {"rejection on", {{"NQX_REJECT_NONNQXHOST", "y"}}, ROQE_NON_NQX_HOST, 0},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.what);
        start("dhost1", r.env);
        EXPECT_EQ(ns.ask(ROQ_PING, 0, static_cast<uint16_t>(port_)), r.otherPort);
        EXPECT_EQ(ns.ask(ROQ_PING, static_cast<uint16_t>(port_), static_cast<uint16_t>(port_)),
                  r.daemonPort);
        stop();
    }
}

// Two network namespaces joined by a veth pair, each for one daemon:
// 10.202.x.1 (dhost1, the master) and 10.202.x.2 (dhost2).
class NsPair {
  public:
    NsPair() {
        testutil::sweepDeadTestNetns();
        const std::string tag = std::to_string(getpid());
        a_ = "rqla" + tag;
        b_ = "rqlb" + tag;
        const std::string sub = std::to_string(getpid() % 250 + 1);
        addrA_ = "10.202." + sub + ".1";
        addrB_ = "10.202." + sub + ".2";
        link_ = "rla" + tag;
        const std::string peer = "rlb" + tag;
        auto step = [this](const std::string& cmd) { return testutil::runCommand(cmd, &why_); };
        ok_ = step("ip netns add " + a_) && step("ip netns add " + b_) &&
              step("ip link add " + link_ + " type veth peer name " + peer) &&
              step("ip link set " + link_ + " netns " + a_) &&
              step("ip link set " + peer + " netns " + b_) &&
              step("ip -n " + a_ + " addr add " + addrA_ + "/24 dev " + link_) &&
              step("ip -n " + b_ + " addr add " + addrB_ + "/24 dev " + peer) &&
              step("ip -n " + a_ + " link set " + link_ + " up") &&
              step("ip -n " + b_ + " link set " + peer + " up") &&
              step("ip -n " + a_ + " link set lo up") && step("ip -n " + b_ + " link set lo up");
    }
    ~NsPair() {
        run("ip netns del " + a_ + " 2>/dev/null");
        run("ip netns del " + b_ + " 2>/dev/null");
    }
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& ns(int which) const { return which == 0 ? a_ : b_; }
    const std::string& addr(int which) const { return which == 0 ? addrA_ : addrB_; }

    // fn run in a child inside the namespace; its result, -1 when it could
    // not run there.
    int inNs(int which, const std::function<int()>& fn) const {
        return testutil::inNetns(ns(which), fn);
    }

  private:
    static bool run(const std::string& cmd) { return system(cmd.c_str()) == 0; }
    std::string a_, b_, addrA_, addrB_, link_;
    bool ok_ = false;
    std::string why_;
};

// The UDP datagrams a process's network namespace has received so far.
long udpInDatagrams(pid_t pid) {
    std::string text = testutil::readFile("/proc/" + std::to_string(pid) + "/net/snmp");
    size_t head = text.find("Udp: InDatagrams");
    if (head == std::string::npos)
        return -1;
    size_t values = text.find("Udp: ", text.find('\n', head));
    if (values == std::string::npos)
        return -1;
    return strtol(text.c_str() + values + 5, nullptr, 10);
}

// One UDP datagram with a forged source, sent through a raw socket.
int sendForged(const std::string& from, const std::string& to, uint16_t port,
               const std::vector<char>& payload) {
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (raw < 0)
        return -1;
    std::vector<char> pkt(sizeof(struct iphdr) + sizeof(struct udphdr) + payload.size());
    auto* ip = reinterpret_cast<struct iphdr*>(pkt.data());
    auto* udp = reinterpret_cast<struct udphdr*>(pkt.data() + sizeof(struct iphdr));
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(pkt.size()));
    inet_pton(AF_INET, from.c_str(), &ip->saddr);
    inet_pton(AF_INET, to.c_str(), &ip->daddr);
    udp->source = htons(port);
    udp->dest = htons(port);
    udp->len = htons(static_cast<uint16_t>(sizeof(struct udphdr) + payload.size()));
    memcpy(pkt.data() + sizeof(struct iphdr) + sizeof(struct udphdr), payload.data(),
           payload.size());
    struct sockaddr_in dest = {};
    dest.sin_family = AF_INET;
    inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
    ssize_t n = sendto(raw, pkt.data(), pkt.size(), 0, reinterpret_cast<struct sockaddr*>(&dest),
                       sizeof dest);
    close(raw);
    return n == static_cast<ssize_t>(pkt.size()) ? 0 : -1;
}

// Replies share their codes with requests.  A request forged with a
// daemon's own address and port as its source, or with the other daemon's,
// must not start an exchange that never ends: after it both daemons stay
// idle, which their namespaces' datagram counts show while one of them
// answers a hundred pings.
TEST_F(RealDaemon, ForgedRequestsStartNoReplyLoop) {
    NsPair ns;
    if (!ns.ok())
        ROQ_SKIP_OR_FAIL() << ns.why();
    const std::string port = std::to_string(port_);
    testutil::writeFile(conf_.file("hosts"), ns.addr(0) + " dhost1\n" + ns.addr(1) + " dhost2\n");
    pid_t pids[2] = {-1, -1};
    const char* names[2] = {"dhost1", "dhost2"};
    for (int i = 0; i < 2; i++) {
        std::string out = logs_.file(std::string("stderr.") + names[i]);
        ASSERT_EQ(
            testutil::spawnWithOutput(
                &pids[i], {"/usr/bin/ip", "netns", "exec", ns.ns(i), binary(), "-d", conf_.path()},
                testutil::childEnvironment({{"VIRTUAL_HOSTNAME", names[i]}}), out, out, O_APPEND),
            0);
    }
    auto pings = [this](int count) {
        return [this, count]() {
            UdpClient c("127.0.0.1");
            int answered = 0;
            for (int i = 0; i < count; i++) {
                c.send(ROQ_PING, "127.0.0.1", static_cast<uint16_t>(port_));
                if (awaitReply(c, 2000))
                    answered++;
            }
            return answered;
        };
    };
    // Both answer before anything is forged.
    bool ready[2] = {false, false};
    for (testutil::Deadline d(std::chrono::seconds(30)); !d.passed() && !(ready[0] && ready[1]);)
        for (int i = 0; i < 2; i++)
            ready[i] = ready[i] || ns.inNs(i, pings(1)) == 1;
    ASSERT_TRUE(ready[0] && ready[1]) << log("dhost1") << log("dhost2");

    const std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
    struct Forgery {
        const char* what;
        int from;  // the namespace it is sent in, and whose address it bears
    } forgeries[] = {{"the daemon's own address and port", 0},
                     {"the other daemon's address and port", 1}};
    for (const Forgery& f : forgeries) {
        SCOPED_TRACE(f.what);
        ASSERT_EQ(ns.inNs(f.from,
                          [&] {
                              return sendForged(ns.addr(f.from), ns.addr(0),
                                                static_cast<uint16_t>(port_), ping);
                          }),
                  0);
        long before[2] = {udpInDatagrams(pids[0]), udpInDatagrams(pids[1])};
        ASSERT_EQ(ns.inNs(0, pings(100)), 100);
        long after[2] = {udpInDatagrams(pids[0]), udpInDatagrams(pids[1])};
        // A hundred pings and their replies, and the daemons' own few
        // messages; an exchange with itself or its peer would add one
        // datagram at least for every ping, as the daemon serves them in turn.
        EXPECT_LT(after[0] - before[0], 200 + 50) << log("dhost1");
        EXPECT_LT(after[1] - before[1], 50) << log("dhost2");
        for (pid_t pid : pids)
            EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "both daemons still run";
    }
    EXPECT_NE(log("dhost1").find("dropped a datagram whose source is this daemon's own socket"),
              std::string::npos)
        << log("dhost1");
    for (pid_t pid : pids) {
        kill(pid, SIGTERM);
        int status = 0;
        for (testutil::Deadline d(std::chrono::seconds(5));
             !d.passed() && waitpid(pid, &status, WNOHANG) == 0;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
}

}  // namespace
