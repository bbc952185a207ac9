// Pings beside costly selects: the real daemon as master h0 of a cluster of
// 10,000 hosts (on loopback addresses 127.10.x.y, none of which runs a
// daemon, so no traffic leaves the machine), four ping senders each in a
// closed loop, and a fifth sender that keeps four load requests with
// select[mem>500] outstanding, sending the next as each is answered.
//
// Rows, each with a daemon of its own:
// - slice: the daemon as it runs, a select judged in slices of a few
//   hundred microseconds between other senders' requests;
// - whole: the same daemon with every select judged whole
//   (ROQ_TEST_SELECT_SLICE_HOSTS=0, a seam of the test and bench builds),
//   as before slicing.
// In each: the select's round trip alone (median of sequential requests),
// the pings' p50, p99 and worst alone, then beside the four outstanding
// selects, and how many selects were answered meanwhile.  Target: the
// pings' p99 beside the selects at most 1 ms (slice row), against pings
// alone.
//
// The daemon's main thread and the clients run ahead of whatever else the
// machine runs (real-time, or nice -15 with ROQ_BENCH_SLICE_RT=0): the
// figure is how long the daemon's loop keeps a ping waiting, not how long
// a busy machine does.  ROQ_BENCH_SLICE_HOSTS sets the number of hosts (default 10000),
// ROQ_BENCH_SLICE_SECONDS the length of each window (default 3),
// ROQ_BENCH_SLICE_PER_SLICE a slice of that many hosts instead of the
// daemon's time (the slice row).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/testsupport/placebody.h"
#include "bench/support/benchcluster.h"
#include "msg/reqcode.h"
#include "tests/support/udpclient.h"

namespace {

using Clock = std::chrono::steady_clock;

// The daemon's main thread and the clients ahead of the machine's other
// work: real-time (first in, first out, a low priority) unless
// ROQ_BENCH_SLICE_RT=0, else at nice -15.  The daemon spins only while
// selects are parked, and the kernel keeps a share of every second for
// ordinary work all the same.
void aheadOfTheMachine(pid_t pid) {
    const char* rt = getenv("ROQ_BENCH_SLICE_RT");
    if (rt == nullptr || strcmp(rt, "0") != 0) {
        sched_param p = {};
        p.sched_priority = 10;
        if (sched_setscheduler(pid, SCHED_FIFO, &p) == 0)
            return;
    }
    setpriority(PRIO_PROCESS, static_cast<id_t>(pid), -15);
}

int envInt(const char* name, int dflt) {
    const char* t = getenv(name);
    return t != nullptr && atoi(t) > 0 ? atoi(t) : dflt;
}

// Host 0 is the master on 127.0.0.1, host 1 127.0.0.2; the others are
// loopback addresses of their own.
std::string loopAddress(int i) {
    if (i < 2)
        return "127.0.0." + std::to_string(i + 1);
    return "127.10." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// A UDP socket of its own on 127.0.0.1 (each of root's sockets is a
// sender of its own to the daemon).
int clientSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

struct Target {
    sockaddr_in to = {};
    explicit Target(int port) {
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    }
    void send(int fd, std::vector<char>& req, uint16_t ref) const {
        req[2] = static_cast<char>(ref >> 8);
        req[3] = static_cast<char>(ref & 0xff);
        sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

// The reference of the next reply on fd within waitMs; -1 when none came.
int replyRef(int fd, int waitMs) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1)
        return -1;
    static thread_local char buf[1 << 16];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 4)
        return -1;
    return (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
}

// One request and its reply; the round trip in microseconds, -1 when lost.
double exchangeUs(int fd, const Target& t, std::vector<char>& req, uint16_t ref, int waitMs) {
    const auto sent = Clock::now();
    t.send(fd, req, ref);
    for (;;) {
        const int got = replyRef(fd, waitMs);
        if (got < 0)
            return -1;
        if (got == ref)
            return std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    }
}

std::vector<char> selectRequest() {
    testutil::DecisionAsk a;
    a.names = {"h1"};
    a.numHosts = 1;
    a.resReq = "select[mem>500] order[r1m]";
    return testutil::UdpClient::request(ROQ_LOAD_REQ, 34, testutil::decisionBody(a));
}

struct Quantiles {
    double p50 = 0, p99 = 0, worst = 0;
    size_t n = 0, lost = 0;
};

Quantiles quantiles(std::vector<double> v, size_t lost) {
    Quantiles q;
    q.lost = lost;
    q.n = v.size();
    if (v.empty())
        return q;
    std::sort(v.begin(), v.end());
    q.p50 = v[v.size() / 2];
    q.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    q.worst = v.back();
    return q;
}

// Four ping senders in closed loops for the window; with selects, a fifth
// keeps four load requests outstanding.  The pings' round trips, and the
// selects answered through selectsDone.
Quantiles pingWindow(int port, double seconds, bool selects, long* selectsDone) {
    const Target t(port);
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(4);
    std::vector<size_t> lost(4, 0);
    std::atomic<long> answered{0};
    std::thread selector;
    if (selects) {
        selector = std::thread([&] {
            const int fd = clientSocket();
            std::vector<char> req = selectRequest();
            uint16_t ref = 1;
            for (int i = 0; i < 4; i++)
                t.send(fd, req, ref++);
            int outstanding = 4;
            while (!stop) {
                if (replyRef(fd, 2000) < 0) {
                    // Lost: keep four out all the same.
                    outstanding--;
                } else {
                    answered++;
                    outstanding--;
                }
                while (outstanding < 4) {
                    t.send(fd, req, ref++);
                    outstanding++;
                }
            }
            close(fd);
        });
        // The selects fill the daemon's line before the pings start: the
        // first answered shows they are being served.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (answered == 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::thread> pingers;
    for (int k = 0; k < 4; k++)
        pingers.emplace_back([&, k] {
            const int fd = clientSocket();
            std::vector<char> req = bench::pingRequest(0);
            uint16_t ref = static_cast<uint16_t>(k * 10000);
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < end) {
                const double us = exchangeUs(fd, t, req, ++ref, 1000);
                if (us < 0)
                    lost[static_cast<size_t>(k)]++;
                else
                    lat[static_cast<size_t>(k)].push_back(us);
                // A ping every half millisecond or so from each sender.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            close(fd);
        });
    for (auto& p : pingers)
        p.join();
    stop = true;
    if (selector.joinable())
        selector.join();
    *selectsDone = answered;
    std::vector<double> all;
    size_t lostAll = 0;
    for (int k = 0; k < 4; k++) {
        all.insert(all.end(), lat[static_cast<size_t>(k)].begin(),
                   lat[static_cast<size_t>(k)].end());
        lostAll += lost[static_cast<size_t>(k)];
    }
    return quantiles(all, lostAll);
}

struct Daemon {
    bench::TempDir conf, logs;
    pid_t pid = -1;
    int port = 0;
    ~Daemon() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 250 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    // Started as master h0 of n hosts; true once it answers load requests
    // as the master.
    bool start(int n, bool whole) {
        const std::string bin = bench::daemonBinary();
        if (bin.empty())
            return false;
        port = bench::freePort(37900);
        bench::writeCluster(conf.path(), logs.path(), n, port, loopAddress);
        std::vector<std::string> env = {"VIRTUAL_HOSTNAME=h0", "ROQ_TEST_START_PAUSE_MS=100"};
        if (whole)
            env.push_back("ROQ_TEST_SELECT_SLICE_HOSTS=0");
        else if (const char* per = getenv("ROQ_BENCH_SLICE_PER_SLICE"); per != nullptr)
            env.push_back(std::string("ROQ_TEST_SELECT_SLICE_HOSTS=") + per);
        pid = bench::spawnDaemon({bin, "-d", conf.path()}, env, logs.file("stdout"));
        if (pid <= 0)
            return false;
        // The daemon and its clients ahead of the machine's other work:
        // what is measured is how long the daemon's loop keeps a ping
        // waiting, not how long the machine does.
        aheadOfTheMachine(pid);
        const Target t(port);
        const int fd = clientSocket();
        std::vector<char> req = selectRequest();
        bool ok = false;
        for (int i = 0; i < 600 && !ok && waitpid(pid, nullptr, WNOHANG) == 0; i++) {
            t.send(fd, req, static_cast<uint16_t>(i + 1));
            for (int got; (got = replyRef(fd, 100)) >= 0;) {
                if (got == i + 1)
                    ok = true;
            }
        }
        close(fd);
        return ok;
    }
};

void BM_PingsBesideSelects(benchmark::State& state) {
    const bool whole = state.range(0) == 1;
    const int n = envInt("ROQ_BENCH_SLICE_HOSTS", 10000);
    const double seconds = envInt("ROQ_BENCH_SLICE_SECONDS", 3);
    aheadOfTheMachine(0);
    Daemon d;
    if (!d.start(n, whole)) {
        state.SkipWithError("the daemon did not answer as the master");
        return;
    }
    for (auto _ : state) {
        // The select alone, sequentially.
        const Target t(d.port);
        const int fd = clientSocket();
        std::vector<char> req = selectRequest();
        std::vector<double> sel;
        for (int i = 0; i < 30; i++) {
            const double us = exchangeUs(fd, t, req, static_cast<uint16_t>(1000 + i), 2000);
            if (us >= 0)
                sel.push_back(us);
        }
        close(fd);
        const Quantiles s = quantiles(sel, 30 - sel.size());
        long none = 0, done = 0;
        const Quantiles alone = pingWindow(d.port, seconds, false, &none);
        const Quantiles beside = pingWindow(d.port, seconds, true, &done);
        state.counters["select_us"] = s.p50;
        state.counters["alone_p50_us"] = alone.p50;
        state.counters["alone_p99_us"] = alone.p99;
        state.counters["alone_worst_us"] = alone.worst;
        state.counters["beside_p50_us"] = beside.p50;
        state.counters["beside_p99_us"] = beside.p99;
        state.counters["beside_worst_us"] = beside.worst;
        state.counters["pings_lost"] = static_cast<double>(alone.lost + beside.lost);
        state.counters["selects_per_s"] = static_cast<double>(done) / seconds;
        printf(
            "%s, %d hosts: select alone %.0f us; pings alone p50 %.0f p99 %.0f worst %.0f us "
            "(%zu); beside 4 selects p50 %.0f p99 %.0f worst %.0f us (%zu), %ld selects "
            "answered, %zu pings lost\n",
            whole ? "whole" : "slice", n, s.p50, alone.p50, alone.p99, alone.worst, alone.n,
            beside.p50, beside.p99, beside.worst, beside.n, done, alone.lost + beside.lost);
        fflush(stdout);
    }
}
BENCHMARK(BM_PingsBesideSelects)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
