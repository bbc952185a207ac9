// 1,000 dynamic hosts joining one master at once, each from its own
// address in the dynamic-host range and a reserved port, as their daemons
// ask, with a name service that answers every question in 1 ms (the daemon
// of the benchmark build reads its answers from a file of the bench's,
// ROQ_TEST_NAME_SERVICE).  A join whose names are still being asked is
// answered "ask again", and the host asks again 50 ms later, as a daemon
// does after a failed try.  Reported: the time until every join was
// answered 1, and until the master's host information lists them all.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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
std::string joinerName(int i) {
    return "rqjoin" + std::to_string(i) + ".example";
}

// Every joiner's join sent at once from the hub, each asked again 50 ms
// after an "ask again": "ok <ms>" once all were answered 1, else why not.
std::string joinAll(testutil::NsCluster& c) {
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
        int left = kHosts;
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
                    left--;
                } else if (h.opCode == ROQE_BAD_HOST) {
                    next[i] = clock::now() + std::chrono::milliseconds(50);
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

void BM_ThousandDynamicHostsJoinAtOnce(benchmark::State& state) {
    state.SetLabel("1,000 joins at once; the name service answers in 1 ms");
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
    std::string names = "delay 1\n";
    for (int i = 0; i < kHosts; i++) {
        batch += "addr add " + joinerAddr(i) + "/16 dev rqbr\n";
        names += "name " + joinerName(i) + " " + joinerAddr(i) + "\naddr " + joinerAddr(i) + " " +
                 joinerName(i) + "\n";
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
        const std::string joined = joinAll(c);
        if (joined.rfind("ok ", 0) != 0) {
            state.SkipWithError(joined.c_str());
            return;
        }
        size_t listed = 0;
        testutil::NsCluster::waitUntil(120000, [&] {
            const testutil::ClientHosts h = testutil::clientHosts(c, 0, {});
            listed = 0;
            for (const std::string& n : h.hosts)
                listed += n.rfind("rqjoin", 0) == 0 ? 1 : 0;
            return listed >= kHosts;
        });
        const double allListedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
                .count();
        state.counters["all_answered_1_ms"] = atof(joined.c_str() + 3);
        state.counters["all_listed_ms"] = allListedMs;
        state.counters["listed"] = static_cast<double>(listed);
    }
}
BENCHMARK(BM_ThousandDynamicHostsJoinAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
