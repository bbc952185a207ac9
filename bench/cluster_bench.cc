// A cluster of real daemons, each host in a network namespace of its own
// (the multi-daemon tests' NsCluster, with the same short intervals), as
// its users see it through the library's query calls:
//
// - Failover: the master is killed (SIGKILL); the time until every host
//   left names the next candidate, against the bound the intervals imply.
//   Each iteration is a fresh three-candidate cluster; the manual time is
//   the failover alone.
// - The master's CPU while 3 hosts report: one master candidate and three
//   other hosts, all reporting their load every exchange pass; the CPU the
//   master (and one reporting host) used over windows of several passes,
//   best and median of the windows, in percent of one core.
//
// Needs root (network namespaces).  The namespaces and daemons go away
// with the cluster object, also when a wait fails or on Ctrl-C / SIGTERM,
// which end the current wait.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/benchcluster.h"
#include "tests/support/nsclient.h"
#include "tests/support/shortintervals.h"

namespace {

using testutil::NsCluster;

volatile sig_atomic_t stopNow = 0;

void onSignal(int) {
    stopNow = 1;
}

// Polls pred until it holds, the time ran out or a stop came: the
// milliseconds it took, or -1.
long waitFor(long ms, const std::function<bool()>& pred) {
    const long took = NsCluster::waitUntil(ms, [&] { return stopNow || pred(); });
    return stopNow ? -1 : took;
}

bool allName(NsCluster& c, const std::vector<int>& nodes, const std::string& master) {
    for (int i : nodes)
        if (testutil::clientMaster(c, i) != master)
            return false;
    return true;
}

// Every host of the n-host cluster available in the master's load table,
// asked from node i.
bool allReport(NsCluster& c, int i, int n) {
    const testutil::ClientLoad load = testutil::clientLoad(c, i, "", n);
    if (load.err != 0 || static_cast<int>(load.rows.size()) != n)
        return false;
    for (const testutil::ClientLoadRow& r : load.rows)
        if ((r.status & 0x10000) != 0)  // unavailable
            return false;
    return true;
}

std::vector<int> upTo(int n) {
    std::vector<int> all;
    for (int i = 0; i < n; i++)
        all.push_back(i);
    return all;
}

// Starts every host and waits for the agreement on rqnode1 and every
// host's load at the master; "" or what went wrong.
std::string bringUp(NsCluster& c, int n) {
    if (stopNow)
        return "interrupted";
    if (!c.ok())
        return c.why();
    for (int i = 0; i < n; i++)
        if (!c.start(i))
            return "cannot start " + c.node(i).name;
    if (waitFor(testutil::kStartMs, [&] { return allName(c, upTo(n), "rqnode1"); }) < 0)
        return stopNow ? "interrupted" : "no agreement on the master";
    if (waitFor(10 * testutil::kExchMs, [&] { return allReport(c, n - 1, n); }) < 0)
        return stopNow ? "interrupted" : "not every host reports";
    return "";
}

void BM_FailoverSeenByClients(benchmark::State& state) {
    const long bound = testutil::failoverBoundMs(1);
    std::vector<double> seen;
    for (auto _ : state) {
        NsCluster c(3, testutil::kShortParams);
        const std::string why = bringUp(c, 3);
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        c.kill(0);
        // Waits up to three bounds, so that a slow failover is measured
        // rather than cut off.
        const long took = waitFor(3 * bound, [&] { return allName(c, {1, 2}, "rqnode2"); });
        if (took < 0) {
            state.SkipWithError(stopNow ? "interrupted" : "no failover within three bounds");
            return;
        }
        seen.push_back(static_cast<double>(took));
        state.SetIterationTime(static_cast<double>(took) / 1000.0);
    }
    std::sort(seen.begin(), seen.end());
    state.counters["bound_ms"] = static_cast<double>(bound);
    state.counters["best_ms"] = seen.front();
    state.counters["worst_ms"] = seen.back();
    printf("failover seen by the clients: %.0f-%.0f ms over %zu runs, bound %ld ms\n", seen.front(),
           seen.back(), seen.size(), bound);
}
BENCHMARK(BM_FailoverSeenByClients)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU percent of one core that pid used over the next ms.
double cpuPercent(pid_t pid, long ms) {
    const double before = bench::processCpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const double after = bench::processCpuSeconds(pid);
    if (before < 0 || after < 0)
        return -1;
    return (after - before) * 100.0 * 1000.0 / static_cast<double>(ms);
}

void BM_MasterCpuWhileThreeHostsReport(benchmark::State& state) {
    const int windows = 5;
    const long windowMs = 5 * testutil::kExchMs;
    for (auto _ : state) {
        NsCluster c(4, testutil::kShortParams, 1);
        const std::string why = bringUp(c, 4);
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        std::vector<double> master, host;
        for (int w = 0; w < windows && !stopNow; w++) {
            master.push_back(cpuPercent(c.node(0).pid, windowMs));
            host.push_back(cpuPercent(c.node(1).pid, windowMs));
        }
        if (stopNow || !allReport(c, 0, 4)) {
            state.SkipWithError(stopNow ? "interrupted" : "a host stopped reporting");
            return;
        }
        std::sort(master.begin(), master.end());
        std::sort(host.begin(), host.end());
        state.counters["master_cpu_pct_best"] = master.front();
        state.counters["master_cpu_pct_median"] = master[master.size() / 2];
        state.counters["host_cpu_pct_best"] = host.front();
        printf(
            "master CPU while 3 hosts report: best %.2f %%, median %.2f %% of a core "
            "(%d windows of %ld ms); a reporting host: best %.2f %%\n",
            master.front(), master[master.size() / 2], windows, windowMs, host.front());
    }
}
BENCHMARK(BM_MasterCpuWhileThreeHostsReport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The cluster harness finds the daemon under ROQ_TEST_BINARY_DIR; the
    // benchmark build's is under ROQ_BENCH_BINARY_DIR.
    if (bench::daemonBinary().empty())
        return 1;
    if (const char* dir = getenv("ROQ_BENCH_BINARY_DIR"))
        setenv("ROQ_TEST_BINARY_DIR", dir, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
