// 1,000 dynamic hosts joining one master at once, each from its own
// address in the dynamic-host range and a reserved port, as their daemons
// ask, with a name service that answers every question in 1 ms (the daemon
// of the benchmark build reads its answers from a file of the bench's,
// ROQ_TEST_NAME_SERVICE).  A join whose names are still being asked is
// answered "ask again", and the host asks again 50 ms later, as a daemon
// does after a failed try.  Reported: the time until every join was
// answered 1, and until the master's host information lists them all.
// A second row: the name service never answers the names of a tenth of
// the joiners (a zone of their own), and every joiner asks again 1 s after
// an "ask again", as the daemon's own join does: the time until the other
// 900 are answered 1 and listed, and the master's worst ping meanwhile.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Every joiner's join sent at once from the hub, each asked again retryMs
// after an "ask again": "ok <ms>" once all whose names are answered were
// answered 1, else why not.
std::string joinAll(testutil::NsCluster& c, int retryMs = 50) {
    return testutil::NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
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
                    next[i] = clock::now() + std::chrono::milliseconds(retryMs);
                } else {
                    return joinerName(i) + " answered " + std::to_string(h.opCode);
                }
            }
        }
        for (int fd : fds)
            close(fd);
        return "ok " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          clock::now() - begun)
                                          .count());
    });
}

// The master's ping from its own host, each from a new socket, until the
// file stop exists: the worst answer's time in ms (-1 when one never came).
double worstPing(testutil::NsCluster& c, const std::string& stop) {
    const std::string said = testutil::NsCluster::inNetnsText(c.node(0).ns, [&]() -> std::string {
        double worst = 0;
        const auto begun = std::chrono::steady_clock::now();
        while (access(stop.c_str(), F_OK) != 0 &&
               std::chrono::steady_clock::now() - begun < std::chrono::seconds(150)) {
            testutil::UdpClient u(c.node(0).addr.c_str());
            const auto sent = std::chrono::steady_clock::now();
            u.send(ROQ_PING, c.node(0).addr.c_str(), static_cast<uint16_t>(c.port()), 34, {});
            bool got = false;
            while (!got && std::chrono::steady_clock::now() - sent < std::chrono::seconds(5)) {
                if (auto r = u.nextReply(20))
                    got = r->hdr.refCode == testutil::UdpClient::kRequestRef;
            }
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                    .count();
            worst = got ? std::max(worst, ms) : -1;
            if (worst < 0)
                break;
            usleep(20 * 1000);
        }
        return std::to_string(worst);
    });
    return atof(said.c_str());
}

void joinsBench(benchmark::State& state, int every, int retryMs) {
    silentEvery = every;
    const int answered = every > 0 ? kHosts - (kHosts + every - 1) / every : kHosts;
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
    setenv("ROQ_TEST_NAME_SERVICE", dir.file("names").c_str(), 1);
    const bool up = c.startServing(0);
    unsetenv("ROQ_TEST_NAME_SERVICE");
    if (!up ||
        testutil::NsCluster::waitUntil(30000, [&] { return c.allSee({0}, "rqnode1"); }) < 0) {
        state.SkipWithError("the master did not come up");
        return;
    }
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        // The pinger's child is forked first, and the joiners' once it is
        // on its way: a child forked while another thread allocates may
        // find a lock held for good.
        const std::string stop = dir.file("stop");
        double worst = 0;
        std::thread pinger([&] { worst = worstPing(c, stop); });
        usleep(300 * 1000);
        const std::string joined = joinAll(c, retryMs);
        if (joined.rfind("ok ", 0) != 0) {
            testutil::writeFile(stop, "");
            pinger.join();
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
        testutil::writeFile(stop, "");
        pinger.join();
        const double allListedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
                .count();
        state.counters["all_answered_1_ms"] = atof(joined.c_str() + 3);
        state.counters["all_listed_ms"] = allListedMs;
        state.counters["listed"] = static_cast<double>(listed);
        state.counters["worst_ping_ms"] = worst;
    }
}

void BM_ThousandDynamicHostsJoinAtOnce(benchmark::State& state) {
    state.SetLabel("1,000 joins at once; the name service answers in 1 ms");
    joinsBench(state, 0, 50);
}
BENCHMARK(BM_ThousandDynamicHostsJoinAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ThousandJoinsATenthOfWhoseNamesNeverCome(benchmark::State& state) {
    state.SetLabel("1,000 joins, 10% of the names never answered; joiners ask again after 1 s");
    joinsBench(state, 10, 1000);
}
BENCHMARK(BM_ThousandJoinsATenthOfWhoseNamesNeverCome)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
