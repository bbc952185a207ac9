// 1,000 dynamic hosts joining one master at once, each from its own
// address in the dynamic-host range and a reserved port, as their daemons
// ask.  Two rows: a name service that answers every question in 1 ms (the
// daemon of the benchmark build reads its answers from a file of the
// bench's, ROQ_TEST_NAME_SERVICE), a host asking again 50 ms after an "ask
// again"; and the system resolver (the C library's, its hosts answered from
// /etc/hosts), a host asking again after 1 s, as a
// daemon does after a failed try.  Reported: the time until every join was
// answered 1, until the master's host information lists them all, and the
// worst and 99th-percentile wait of another sender's pings (one every 10 ms
// from the hub's own address) meanwhile.  Goal of the second row: all
// listed within 20 s, the worst ping within 100 ms.  A third row: the name
// service never answers the names of a tenth of the joiners (a zone of
// their own), and every joiner asks again 1 s after an "ask again", as the
// daemon's own join does: the time until the other 900 are answered 1 and
// listed, and the master's pings meanwhile.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/testsupport/clusterchecks.h"
#include "msg/reqcode.h"
#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace {

constexpr int kHosts = 1000;

std::string joinerAddr(int i) {
    return "10.211." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}
// With silentEvery k > 0, every k-th joiner's name is one the name
// service never answers.
int silentEvery = 0;
bool silentJoiner(int i) {
    return silentEvery > 0 && i % silentEvery == 0;
}
std::string joinerName(int i) {
    return "rqjoin" + std::to_string(i) + (silentJoiner(i) ? ".silent.example" : ".example");
}

// Every joiner's join sent at once from the hub, each asked again
// againMs after an "ask again", while another sender pings the master
// every 10 ms: "ok <ms> <worst ping ms> <p99 ping ms>" once all whose
// names are answered were answered 1, else why not.
std::string joinAll(testutil::NsCluster& c, int againMs) {
    return testutil::NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
        std::atomic<bool> joining{true};
        std::vector<double> pings;
        std::thread pinger([&] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in me = {};
            me.sin_family = AF_INET;
            inet_pton(AF_INET, c.hubAddr().c_str(), &me.sin_addr);
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(c.port()));
            inet_pton(AF_INET, c.node(0).addr.c_str(), &to.sin_addr);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0)
                return;
            const std::vector<char> ping = testutil::UdpClient::request(ROQ_PING, 34, {});
            while (joining) {
                const auto sent = std::chrono::steady_clock::now();
                sendto(fd, ping.data(), ping.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                       sizeof to);
                pollfd p = {fd, POLLIN, 0};
                // A ping without an answer in 5 s counts as 5 s.
                const int r = poll(&p, 1, 5000);
                char buf[512];
                if (r > 0)
                    (void)!recv(fd, buf, sizeof buf, 0);
                pings.push_back(std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now() - sent)
                                    .count());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            close(fd);
        });
        struct PingerStop {
            std::atomic<bool>& on;
            std::thread& t;
            ~PingerStop() {
                on = false;
                if (t.joinable())
                    t.join();
            }
        } stop{joining, pinger};
        struct rlimit files = {8192, 8192};
        setrlimit(RLIMIT_NOFILE, &files);
        std::vector<int> fds(kHosts, -1);
        std::vector<std::vector<char>> bodies(kHosts);
        for (int i = 0; i < kHosts; i++) {
            fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(1023);
            inet_pton(AF_INET, joinerAddr(i).c_str(), &a.sin_addr);
            if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                return "cannot bind " + joinerAddr(i);
            std::string name = joinerName(i);
            std::string k0 = "model", v0 = "X64";
            char* keys[] = {&k0[0]};
            char* values[] = {&v0[0]};
            hostAddReq req = {&name[0], 1, keys, values};
            bodies[i] = testutil::UdpClient::request(
                ROQ_ADD_HOST, 34, testutil::encodeWithHeader([&](XDR* x, ZEBHeader*) {
                    return xdr_hostAddReq(x, &req);
                }));
        }
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(c.port()));
        inet_pton(AF_INET, c.node(0).addr.c_str(), &to.sin_addr);
        using clock = std::chrono::steady_clock;
        const auto begun = clock::now();
        std::vector<clock::time_point> next(kHosts, begun);
        std::vector<bool> done(kHosts, false);
        std::vector<bool> waiting(kHosts, false);
        int left = 0;
        for (int i = 0; i < kHosts; i++)
            left += silentJoiner(i) ? 0 : 1;
        while (left > 0) {
            const auto now = clock::now();
            if (now - begun > std::chrono::seconds(120))
                return std::to_string(left) + " joins not answered 1 in 120 s";
            for (int i = 0; i < kHosts; i++)
                if (!done[i] && !waiting[i] && now >= next[i]) {
                    sendto(fds[i], bodies[i].data(), bodies[i].size(), MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&to), sizeof to);
                    waiting[i] = true;
                    // A datagram lost is sent again after a second.
                    next[i] = now + std::chrono::seconds(1);
                }
            std::vector<pollfd> pfds;
            std::vector<int> which;
            for (int i = 0; i < kHosts; i++)
                if (waiting[i]) {
                    pfds.push_back({fds[i], POLLIN, 0});
                    which.push_back(i);
                }
            if (poll(pfds.data(), pfds.size(), 5) < 0)
                return "poll failed";
            for (size_t k = 0; k < pfds.size(); k++) {
                const int i = which[k];
                if ((pfds[k].revents & POLLIN) == 0) {
                    if (clock::now() >= next[i])
                        waiting[i] = false;
                    continue;
                }
                char buf[4096];
                const ssize_t n = recv(fds[i], buf, sizeof buf, 0);
                ZEBHeader h = {};
                XDR x;
                xdrmem_create(&x, buf, static_cast<u_int>(n > 0 ? n : 0), XDR_DECODE);
                const bool ok = n > 0 && xdr_ZEBHeader(&x, &h);
                xdr_destroy(&x);
                if (!ok)
                    continue;
                waiting[i] = false;
                if (h.opCode == ROQE_NO_ERR) {
                    done[i] = true;
                    if (!silentJoiner(i))
                        left--;
                } else if (h.opCode == ROQE_BAD_HOST) {
                    next[i] = clock::now() + std::chrono::milliseconds(againMs);
                } else {
                    return joinerName(i) + " answered " + std::to_string(h.opCode);
                }
            }
        }
        for (int fd : fds)
            close(fd);
        const long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - begun).count();
        joining = false;
        pinger.join();
        std::sort(pings.begin(), pings.end());
        const double worst = pings.empty() ? -1 : pings.back();
        const double p99 = pings.empty() ? -1 : pings[pings.size() * 99 / 100];
        return "ok " + std::to_string(ms) + " " + std::to_string(worst) + " " + std::to_string(p99);
    });
}

// Rows: 0, the test's name service answering in 1 ms; 1, the system
// resolver; 2, the test's name service silent for a tenth of the names.
void BM_ThousandDynamicHostsJoinAtOnce(benchmark::State& state) {
    const bool system = state.range(0) == 1;
    silentEvery = state.range(0) == 2 ? 10 : 0;
    const int answered =
        silentEvery > 0 ? kHosts - (kHosts + silentEvery - 1) / silentEvery : kHosts;
    state.SetLabel(system ? "1,000 joins at once; the system resolver; asked again after 1 s"
                   : silentEvery > 0
                       ? "1,000 joins, 10% of the names never answered; joiners ask again after 1 s"
                       : "1,000 joins at once; the name service answers in 1 ms");
    if (const char* dir = getenv("ROQ_BENCH_BINARY_DIR"))
        setenv("ROQ_TEST_BINARY_DIR", dir, 1);
    testutil::NsCluster c(1,
                          std::string(testutil::kShortParams) + "NQX_HOST_ADDR_RANGE=10.211.*.*\n",
                          1, "NQX_DYNAMIC_HOST_WAIT_TIME=1\n");
    if (!c.ok()) {
        state.SkipWithError(c.why().c_str());
        return;
    }
    const std::string work = c.confDir() + "/work";
    mkdir(work.c_str(), 0755);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    std::string batch;
    std::string names = "delay 1\nsilent .silent.example\n";
    for (int i = 0; i < kHosts; i++) {
        batch += "addr add " + joinerAddr(i) + "/16 dev rqbr\n";
        if (!silentJoiner(i))
            names += "name " + joinerName(i) + " " + joinerAddr(i) + "\naddr " + joinerAddr(i) +
                     " " + joinerName(i) + "\n";
    }
    testutil::TempDir dir;
    testutil::writeFile(dir.file("batch"), batch);
    testutil::writeFile(dir.file("names"), names);
    if (!testutil::runCommand("ip -n " + c.hub() + " -batch " + dir.file("batch")) ||
        !testutil::runCommand("ip -n " + c.node(0).ns + " route add 10.211.0.0/16 dev rqi0")) {
        state.SkipWithError("cannot give the joiners their addresses");
        return;
    }
    bool up = false;
    if (system) {
        // The C library's resolver, its hosts from /etc/hosts (the bench's
        // file, bound there in the daemon's mount namespace): the daemon's
        // own look-ups, threads and all, as on a real host.
        std::string hosts = "127.0.0.1 localhost\n";
        for (int i = 0; i < kHosts; i++)
            hosts += joinerAddr(i) + " " + joinerName(i) + "\n";
        testutil::writeFile(dir.file("hosts"), hosts);
        c.setNodeSetup("mount --bind " + dir.file("hosts") + " /etc/hosts");
        up = c.startServing(0);
    } else {
        setenv("ROQ_TEST_NAME_SERVICE", dir.file("names").c_str(), 1);
        up = c.startServing(0);
        unsetenv("ROQ_TEST_NAME_SERVICE");
    }
    if (!up ||
        testutil::NsCluster::waitUntil(30000, [&] { return c.allSee({0}, "rqnode1"); }) < 0) {
        state.SkipWithError("the master did not come up");
        return;
    }
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        const std::string joined = joinAll(c, system || silentEvery > 0 ? 1000 : 50);
        if (joined.rfind("ok ", 0) != 0) {
            const std::string log = c.log(0);
            fprintf(stderr, "%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
            state.SkipWithError(joined.c_str());
            return;
        }
        size_t listed = 0;
        testutil::NsCluster::waitUntil(120000, [&] {
            const testutil::ClientHosts h = testutil::clientHosts(c, 0, {});
            listed = 0;
            for (const std::string& n : h.hosts)
                listed += n.rfind("rqjoin", 0) == 0 ? 1 : 0;
            return listed >= static_cast<size_t>(answered);
        });
        const double allListedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
                .count();
        double answeredMs = 0, worstPing = 0, p99Ping = 0;
        sscanf(joined.c_str() + 3, "%lf %lf %lf", &answeredMs, &worstPing, &p99Ping);
        state.counters["all_answered_1_ms"] = answeredMs;
        state.counters["ping_worst_ms"] = worstPing;
        state.counters["ping_p99_ms"] = p99Ping;
        state.counters["all_listed_ms"] = allListedMs;
        state.counters["listed"] = static_cast<double>(listed);
    }
}
BENCHMARK(BM_ThousandDynamicHostsJoinAtOnce)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
