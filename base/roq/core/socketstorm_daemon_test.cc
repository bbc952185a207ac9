// A local user's storm of new sockets against a real master in a network
// namespace of its own: an ordinary user of the master's host opens
// sockets, sends one ping from each and closes it, far more new sockets a
// second than the daemon asks the kernel about.  Root's command-line calls
// meanwhile, a fresh socket each from a reserved port (another one each time, as the client
// library's), load queries and pings in turn, are all answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/userflood.h"
#include "msg/header.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace socketstormtest {
namespace {

using clock_type = std::chrono::steady_clock;
using testutil::NsCluster;

// The new local senders a second the daemon asks the kernel about here.
constexpr long kLookupsPerSec = 500;
// The storm's pace, all processes together: forty times what the daemon
// asks about, and less than the daemon reads.  Unpaced, four processes on
// a quiet machine make a quarter of a million sockets a second, more than
// one daemon reads: the kernel then drops datagrams from its full queue,
// anyone's, root's too, which no daemon can answer.
constexpr long kStormPerSec = 40 * kLookupsPerSec;

// The sockets the storm has made, counted where the test sees them.
class SharedCount {
  public:
    SharedCount() {
        void* m = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED)
            count_ = new (m) std::atomic<long>(0);
    }
    ~SharedCount() {
        if (count_ != nullptr)
            munmap(count_, sizeof *count_);
    }
    SharedCount(const SharedCount&) = delete;
    SharedCount& operator=(const SharedCount&) = delete;
    bool ok() const { return count_ != nullptr; }
    void add() { count_->fetch_add(1, std::memory_order_relaxed); }
    long value() const { return count_->load(std::memory_order_relaxed); }

  private:
    std::atomic<long>* count_ = nullptr;
};

// One storming process: a new socket for every ping, on a port the kernel
// picks (the ports follow one another, so none is one the daemon has seen
// within seconds), closed once the ping is sent; the processes together
// keep to kStormPerSec.
void storm(const std::string& to, int port, SharedCount* made,
           const std::function<void()>& underWay) {
    // When the storm's next socket is due, by the count all have made.
    const auto start = clock_type::now();
    const auto dueAt = [&] {
        return start + std::chrono::nanoseconds((made->value() + 1) * 1000000000L / kStormPerSec);
    };
    sockaddr_in daemon = {};
    daemon.sin_family = AF_INET;
    daemon.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &daemon.sin_addr);
    const std::vector<char> ping = testutil::UdpClient::request(ROQ_PING, 34, {});
    underWay();
    for (;;) {
        std::this_thread::sleep_until(dueAt());
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&daemon),
               sizeof daemon);
        close(fd);
        made->add();
    }
}

// A call of root's, as the command line makes it: a new socket on the
// next free reserved port below *next, the request, its answer within
// waitMs.  The reply code, 0 when none came, -1 when no port was free.
int rootCall(const std::string& to, int port, int code, const std::vector<char>& body, int* next,
             int waitMs, long* tookUs) {
    std::unique_ptr<testutil::UdpClient> c;
    for (int tries = 0; tries < 512 && c == nullptr; tries++) {
        if (--*next < 512)
            *next = 1023;
        c.reset(new testutil::UdpClient(to.c_str(), static_cast<uint16_t>(*next)));
        if (!c->bound())
            c.reset();
    }
    if (c == nullptr)
        return -1;
    const auto sent = clock_type::now();
    c->send(code, to.c_str(), static_cast<uint16_t>(port), 34, body);
    const auto deadline = sent + testutil::scaled(std::chrono::milliseconds(waitMs));
    while (clock_type::now() < deadline) {
        if (std::optional<testutil::DgramReply> r = c->reply()) {
            if (r->hdr.refCode != testutil::UdpClient::kRequestRef)
                continue;
            *tookUs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - sent)
                    .count());
            return r->hdr.opCode;
        }
        usleep(200);
    }
    return 0;
}

// Four processes of a user of the master's host storm with new sockets,
// the daemon's look-ups cut to kLookupsPerSec; once they have made their
// first thousands, root makes 30 load queries and 30 pings, one every
// 50 ms, each from a reserved port not used for the last 2 s, and waits
// at most 5 s for each answer (a datagram lost is never answered).  Every
// one is answered (reply 1); the storm made new sockets far faster than
// the daemon asks the kernel about them, and root's ports take their
// turns without being asked of.
TEST(SocketStorm, RootsFreshSocketsFromReservedPortsAreAnswered) {
    NsCluster c(1, testutil::kShortParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    // The daemon asks the kernel about fewer new senders a second than the
    // real allowance, so that a storm any machine can make is past it.
    setenv("ROQ_TEST_LOCAL_LOOKUPS", std::to_string(kLookupsPerSec).c_str(), 1);
    const bool started = c.start(0);
    unsetenv("ROQ_TEST_LOCAL_LOOKUPS");
    ASSERT_TRUE(started);
    ASSERT_GE(NsCluster::waitUntil(30000, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
        << c.logs();
    const std::string master = c.node(0).addr;
    const int port = c.port();
    testutil::DecisionAsk ask;
    ask.names = {c.node(0).name};
    const std::vector<char> loadBody = testutil::decisionBody(ask);
    const std::string got = NsCluster::inNetnsText(c.node(0).ns, [&]() -> std::string {
        SharedCount made;
        if (!made.ok())
            return "no shared count";
        std::vector<std::unique_ptr<testutil::UserFlood>> users;
        for (int i = 0; i < 4; i++)
            users.emplace_back(new testutil::UserFlood([&](const std::function<void()>& underWay) {
                storm(master, port, &made, underWay);
            }));
        for (auto& u : users)
            if (!u->underWay())
                return "the users did not storm";
        if (NsCluster::waitUntil(10000, [&] { return made.value() >= 10 * kLookupsPerSec; }) < 0)
            return "the storm never got going";
        const auto start = clock_type::now();
        const long before = made.value();
        int next = 1024;
        long lostLoad = 0, lostPing = 0, worstUs = 0;
        std::string codes;
        for (int i = 0; i < 60; i++) {
            const auto at = start + std::chrono::milliseconds(50 * i);
            std::this_thread::sleep_until(at);
            const bool load = i % 2 == 0;
            long us = 0;
            const int code = rootCall(master, port, load ? ROQ_LOAD_REQ : ROQ_PING,
                                      load ? loadBody : std::vector<char>{}, &next, 5000, &us);
            if (code == -1)
                return "no reserved port was free";
            if (code != 1) {
                (load ? lostLoad : lostPing)++;
                if (code != 0)
                    codes += " " + std::to_string(code);
            }
            worstUs = std::max(worstUs, us);
        }
        const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
        const long rate = static_cast<long>(static_cast<double>(made.value() - before) / secs);
        return "storm " + std::to_string(rate) + " sockets/s; lost " + std::to_string(lostLoad) +
               " of 30 load queries, " + std::to_string(lostPing) + " of 30 pings;" + codes +
               " worst " + std::to_string(worstUs / 1000) + " ms";
    });
    RecordProperty("root_calls", got);
    std::cout << "root's fresh-socket calls through the storm: " << got << std::endl;
    EXPECT_NE(got.find("lost 0 of 30 load queries, 0 of 30 pings;"), std::string::npos) << got;
    // The storm was far past what the daemon asks the kernel about.
    const size_t s = got.find("storm ");
    ASSERT_NE(s, std::string::npos) << got;
    EXPECT_GT(std::stol(got.substr(s + 6)), 4 * kLookupsPerSec) << got;
    EXPECT_TRUE(c.alive(0));
}

}  // namespace
}  // namespace socketstormtest
