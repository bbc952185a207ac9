// Three real daemons, all master candidates, each in its own network and
// UTS namespace (testutil::NsCluster): the first becomes master and
// receives every host's load; when it is killed the second takes over
// within the time the configured intervals allow, and gives the role back
// when the first returns; a candidate cut off from the others is declared
// unavailable, takes over in its own partition and gives in when it
// returns; an announcement that does not come from the master it names is
// ignored.
//
// Intervals (cluster file): the short ones of shortintervals.h.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/roq/load/masterann.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"

namespace {

using testutil::NsCluster;

using testutil::kExchMs;
using testutil::kH;
using testutil::kM;
using testutil::kProbeMs;
using testutil::kR;
using testutil::kStartMs;

const char* const kParams = testutil::kShortParams;

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// Starts every node and waits until all of them name the first as master
// and it has load from every other node.
void startAll(NsCluster& c, int n) {
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    std::vector<int> all;
    for (int i = 0; i < n; i++)
        all.push_back(i);
    ASSERT_GE(NsCluster::waitUntil(kStartMs, [&] { return c.allSee(all, "rqnode1"); }), 0)
        << c.logs();
    ASSERT_GE(NsCluster::waitUntil(
                  10 * kExchMs,
                  [&] {
                      std::string log = c.log(0);
                      for (int i = 1; i < n; i++)
                          if (!has(log, "Received load update from host <" + c.node(i).name + ">"))
                              return false;
                      return true;
                  }),
              0)
        << c.logs();
}

TEST(ElectionDaemons, FailoverToTheNextCandidateAndBack) {
    NsCluster c(3, kParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startAll(c, 3));

    const long bound = testutil::failoverBoundMs(1);
    c.kill(0);
    const long failover = NsCluster::waitUntil(bound, [&] { return c.allSee({1, 2}, "rqnode2"); });
    printf(
        "failover: rqnode2 was master for every node %ld ms after rqnode1 was killed "
        "(bound %ld ms)\n",
        failover, bound);
    ASSERT_GE(failover, 0) << c.logs();
    EXPECT_TRUE(has(c.log(1), "This is now the master host."));

    // The first candidate back: it takes over after its start-up wait, and
    // the second gives the role back.
    ASSERT_TRUE(c.start(0));
    ASSERT_GE(NsCluster::waitUntil(kStartMs,
                                   [&] {
                                       return c.allSee({0, 1, 2}, "rqnode1");
                                   }),
              0)
        << c.logs();
    EXPECT_TRUE(has(c.log(1), "Give in master to <rqnode1>")) << c.log(1);
}

TEST(ElectionDaemons, APartitionedCandidateTakesOverThereAndGivesIn) {
    NsCluster c(3, kParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startAll(c, 3));

    ASSERT_TRUE(c.cut(2));
    // The master counts H + R + 1 silent passes; the third candidate (k =
    // 2) probes at pass k x M + H + 1, and each probe of the unreachable
    // others waits out its time-out.
    ASSERT_GE(NsCluster::waitUntil((kH + kR + 4) * kExchMs,
                                   [&] { return has(c.log(0), "Declaring rqnode3 unavailable"); }),
              0)
        << c.log(0);
    ASSERT_GE(NsCluster::waitUntil((2 * kM + kH + 4) * kExchMs + 4 * kProbeMs,
                                   [&] { return has(c.log(2), "This is now the master host."); }),
              0)
        << c.log(2);
    EXPECT_EQ(c.masterSeenBy(1), "rqnode1") << "the others keep their master";

    ASSERT_TRUE(c.rejoin(2));
    ASSERT_GE(NsCluster::waitUntil(10 * kExchMs,
                                   [&] {
                                       return c.allSee({0, 1, 2}, "rqnode1");
                                   }),
              0)
        << c.logs();
    // Whether the first master's own announcement or its answer to rqnode3's
    // claim arrives first is a matter of timing; either makes rqnode3 give in.
    EXPECT_TRUE(has(c.log(2), "Give in master to <rqnode1>")) << c.log(2);
}

// A process in ns that listens on addr:port and accepts every connection
// without ever reading or answering, until it is killed.  Its pid, or -1.
pid_t acceptOnly(const std::string& ns, const std::string& addr, int port) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        int sock = -1;
        if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0)
            sock = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        const bool ok = sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                        listen(sock, 64) == 0;
        (void)!write(ready[1], ok ? "1" : "0", 1);
        if (!ok)
            _exit(1);
        for (;;) {
            int held = accept(sock, nullptr, nullptr);
            (void)held;  // kept open, never read
        }
    }
    close(ready[1]);
    char c = '0';
    const bool ok = child > 0 && read(ready[0], &c, 1) == 1 && c == '1';
    close(ready[0]);
    if (!ok && child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// A master that the kernel still completes connections for but that never
// answers - stopped, or replaced on its port by a process that only
// accepts - is taken over from within the failover bound.
TEST(ElectionDaemons, AMasterThatDoesNotAnswerIsReplaced) {
    enum Kind { kStopped, kAcceptOnly };
    for (Kind kind : {kStopped, kAcceptOnly}) {
        SCOPED_TRACE(kind == kStopped ? "stopped with SIGSTOP" : "port held by an acceptor");
        NsCluster c(3, kParams);
        if (!c.ok())
            ROQ_SKIP_OR_FAIL() << c.why();
        ASSERT_NO_FATAL_FAILURE(startAll(c, 3));
        pid_t holder = -1;
        if (kind == kStopped) {
            ASSERT_EQ(::kill(c.node(0).pid, SIGSTOP), 0);
        } else {
            c.kill(0);
            holder = acceptOnly(c.node(0).ns, c.node(0).addr, c.port());
            ASSERT_GT(holder, 0);
        }
        const long bound = testutil::failoverBoundMs(1);
        const long failover = NsCluster::waitUntil(bound, [&] {
            return c.allSee({1, 2}, "rqnode2");
        });
        printf("failover from a master %s: %ld ms (bound %ld ms)\n",
               kind == kStopped ? "stopped" : "replaced by an acceptor", failover, bound);
        if (holder > 0) {
            ::kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        c.kill(0);
        ASSERT_GE(failover, 0) << c.logs();
        EXPECT_TRUE(has(c.log(1), "This is now the master host."));
    }
}

// A member of the cluster forges an announcement naming the master, from
// a reserved port: were it taken, rqnode2 would send its static
// information to the forger.  Root of a server host speaks as a daemon,
// but not as another host: the announcement did not come from the
// master's address, so it is ignored.
TEST(ElectionDaemons, AnAnnouncementFromAnotherAddressIsIgnored) {
    NsCluster c(3, kParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startAll(c, 3));

    masterReg reg = {};
    snprintf(reg.clusterName, sizeof reg.clusterName, "%s", "ns1");
    snprintf(reg.masterName, sizeof reg.masterName, "%s", "rqnode1");
    reg.flags = MREG_SEND_CONF | MREG_PROBE;
    reg.portno = htons(static_cast<uint16_t>(c.port()));
    std::vector<char> body(512);
    XDR x;
    xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
    ASSERT_TRUE(xdr_masterReg(&x, &reg, nullptr) && xdr_masterRegExt(&x, &reg, nullptr));
    body.resize(xdr_getpos(&x));
    xdr_destroy(&x);

    const std::string target = c.node(1).addr;
    const std::string forger = c.node(2).addr;
    const std::string ignored = "Announcement naming rqnode1 as master came from " + forger;
    // The first may be let go while the master's name is asked of the name
    // service off the loop; the forger sends again until it is judged.
    int answers = -3;
    for (testutil::Deadline judged(std::chrono::seconds(10));
         !judged.passed() && !has(c.log(1), ignored);)
        answers = testutil::inNetns(c.node(2).ns, [&] {
            // A privileged source port passes the port check.
            testutil::UdpClient f(forger.c_str(), 700);
            if (!f.bound())
                return -1;
            f.send(ROQ_MASTER_ANN, target.c_str(), static_cast<uint16_t>(c.port()), 34, body);
            // The marker's answer comes once the announcement has been served:
            // a configuration sent for it would have come first.
            f.sendMarker(target.c_str(), static_cast<uint16_t>(c.port()));
            int confInfo = 0;
            for (testutil::Deadline d(std::chrono::seconds(30)); !d.passed();) {
                const auto r = f.nextReply(100);
                if (!r)
                    continue;
                if (r->hdr.opCode == ROQ_CONF_INFO &&
                    r->hdr.refCode != testutil::UdpClient::kMarkerRef)
                    confInfo = 1;
                else if (r->hdr.refCode == testutil::UdpClient::kMarkerRef)
                    return confInfo;
            }
            return -2;
        });
    EXPECT_EQ(answers, 0);
    EXPECT_TRUE(has(c.log(1), ignored)) << c.log(1);
    EXPECT_EQ(c.masterSeenBy(1), "rqnode1");
}

}  // namespace
