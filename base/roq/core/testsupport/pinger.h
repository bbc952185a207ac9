// Tests only: a client that pings a daemon of a namespace cluster
// throughout a scenario, and the check that the daemon's loop never
// stalled meanwhile (a call to another daemon that waited on the loop).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/udpclient.h"

namespace testutil {

// A client on node i's host (which runs no daemon) that pings the daemon
// of node target (the master, node 0, unless said) over and over from its
// start until stop(), each ping sent once the last was answered: the
// slowest answer, and the pings sent and answered.
class Pinger {
  public:
    Pinger(const NsCluster& c, int i, int target = 0)
        : thread_([this, ns = c.node(i).ns, from = c.node(i).addr, to = c.node(target).addr,
                   port = c.port()] { run(ns, from, to, port); }) {}
    ~Pinger() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    long worstMs() const { return worst_; }
    long sent() const { return sent_; }
    long answered() const { return answered_; }

  private:
    void run(const std::string& ns, const std::string& from, const std::string& to, int port) {
        // The network namespace is the calling thread's own.
        const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool in = nsFd >= 0 && setns(nsFd, CLONE_NEWNET) == 0;
        if (nsFd >= 0)
            close(nsFd);
        const int fd = in ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
        sockaddr_in me = {}, dest = {};
        me.sin_family = dest.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &me.sin_addr);
        inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
        dest.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
            worst_ = -1;
            return;
        }
        const std::vector<char> ping = testutil::UdpClient::request(ROQ_PING, 34, {});
        while (!stop_) {
            const auto t0 = std::chrono::steady_clock::now();
            sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                   sizeof dest);
            sent_++;
            bool got = false;
            for (pollfd p = {fd, POLLIN, 0}; !got && poll(&p, 1, 5000) > 0;) {
                char b[4096];
                got = recv(fd, b, sizeof b, 0) > 0;
            }
            const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - t0)
                                                  .count());
            if (got)
                answered_++;
            if (ms > worst_ || !got)
                worst_ = got ? ms : 5000;
            // Paced, so that the daemon's log stays readable.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> worst_{0}, sent_{0}, answered_{0};

    std::thread thread_;
};

// A loop that waited on a daemon that does not answer held every ping for
// the whole deadline of that exchange (the test clusters' time-outs: 2 s to
// connect and 2 s to receive, a probe's 1 to 3 s, a TCP announcement's 1 s
// connect to each host cut off).  Loop passes are a few milliseconds: a
// quiet machine answers every ping within 100 ms, and the worst is printed
// with the test, but only a wait of the exchange's length fails it, so
// that a busy machine's scheduling does not.
inline constexpr long kStallMs = 1000;

inline void expectNoStall(const Pinger& pinger, const std::string& log) {
    ::testing::Test::RecordProperty("worst_ping_ms", static_cast<int>(pinger.worstMs()));
    printf("worst ping: %ld ms\n", pinger.worstMs());
    EXPECT_LT(pinger.worstMs(), kStallMs) << log;
}

// Every ping sent was answered, more than ten of them, and none stalled.
inline void expectEveryPingAnswered(const Pinger& pinger, const std::string& log) {
    EXPECT_GT(pinger.answered(), 10);
    EXPECT_EQ(pinger.answered(), pinger.sent());
    EXPECT_GE(pinger.worstMs(), 0) << "the pinger could not start";
    expectNoStall(pinger, log);
}

}  // namespace testutil
