// Start-up's configuration read of generated clusters of 1,000, 10,000 and
// 50,000 hosts: the daemon binary in check mode ("-C") reads the parameter
// file, the hosts file, the shared file and the cluster file and builds the
// host table as a start builds it, then ends.  Each iteration is one such
// process; its CPU time (user + system) and peak RSS come from wait4.
//
// The per-host figures are the growth over a one-host cluster divided by
// the host count, so the fixed cost of a process start (the evaluator, the
// libraries) does not hide how the read grows.  They are taken from the
// least CPU time of the runs (the run least disturbed by other work on the
// machine); cpu_ms is the mean.  Targets: per-host CPU at
// 50,000 hosts within 1.5x of that at 1,000; 10,000 hosts read in under
// 0.3 s of CPU; at most 4 kB of RSS per host.
//
// Last, 50,000 hosts against the daemon binary of an earlier tree (its
// build directory in ROQ_BENCH_PREVIOUS_DIR), the two runs alternating so
// that both meet the same machine: each one's least and median wall time
// and CPU.  Goal: this tree's check at most 0.3 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <chrono>
#include <vector>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "bench/support/benchcluster.h"

namespace {

struct Run {
    double cpu = 0;    // seconds
    double rssKb = 0;  // peak
    double wall = 0;   // seconds
    int status = -1;
};

struct Cluster {
    bench::TempDir dir;
    bench::TempDir logs;
    int port = 0;
};

Run checkRun(const Cluster& c, std::string bin = bench::daemonBinary()) {
    Run run;
    if (bin.empty())
        return run;
    const auto begun = std::chrono::steady_clock::now();
    pid_t pid = bench::spawnDaemon({bin, "-C", "-d", c.dir.path()}, {"VIRTUAL_HOSTNAME=h0"},
                                   c.logs.file("stdout"));
    if (pid < 0)
        return run;
    int status = 0;
    rusage ru = {};
    if (wait4(pid, &status, 0, &ru) != pid)
        return run;
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    run.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    run.rssKb = static_cast<double>(ru.ru_maxrss);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

const Cluster& cluster(int hosts) {
    static std::map<int, std::unique_ptr<Cluster>> made;
    auto& c = made[hosts];
    if (!c) {
        c = std::make_unique<Cluster>();
        c->port = bench::freePort(37100);
        // Every host on an address of the network: a check refuses a
        // cluster of several hosts one of which the hosts file puts on a
        // loopback address.
        bench::writeCluster(c->dir.path(), c->logs.path(), hosts, c->port, [](int i) {
            return i < 2 ? "10.251.0." + std::to_string(i + 1) : bench::hostAddress(i);
        });
    }
    return *c;
}

// The one-host cluster's cost: the least of a few runs.
const Run& baseline() {
    static Run base = [] {
        Run best;
        best.cpu = 1e9;
        best.rssKb = 1e12;
        for (int i = 0; i < 25; i++) {
            Run r = checkRun(cluster(1));
            best.cpu = std::min(best.cpu, r.cpu);
            best.rssKb = std::min(best.rssKb, r.rssKb);
            best.status = r.status;
        }
        return best;
    }();
    return base;
}

void BM_ConfigRead(benchmark::State& state) {
    const int hosts = static_cast<int>(state.range(0));
    if (bench::daemonBinary().empty()) {
        state.SkipWithError("no daemon binary");
        return;
    }
    const Run& base = baseline();
    const Cluster& c = cluster(hosts);
    double cpu = 0, rss = 0, least = 1e9;
    int runs = 0;
    for (auto _ : state) {
        Run r = checkRun(c);
        if (r.status != 0) {
            state.SkipWithError(("check mode ended with " + std::to_string(r.status) + ", see " +
                                 c.logs.file("stdout"))
                                    .c_str());
            break;
        }
        state.SetIterationTime(r.cpu);
        cpu += r.cpu;
        least = std::min(least, r.cpu);
        rss += r.rssKb;
        runs++;
    }
    if (runs == 0)
        return;
    cpu /= runs;
    rss /= runs;
    state.counters["cpu_ms"] = cpu * 1e3;
    state.counters["least_cpu_ms"] = least * 1e3;
    state.counters["cpu_us_per_host"] = (least - base.cpu) * 1e6 / hosts;
    state.counters["rss_kB_per_host"] = (rss - base.rssKb) / hosts;
    state.counters["base_cpu_ms"] = base.cpu * 1e3;
}
// Fewer runs for the larger clusters: each is a whole process start.
BENCHMARK(BM_ConfigRead)->Arg(1000)->Iterations(25)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigRead)->Arg(10000)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigRead)->Arg(50000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ConfigReadAgainstPrevious(benchmark::State& state) {
    const char* previousDir = getenv("ROQ_BENCH_PREVIOUS_DIR");
    const std::string previous =
        previousDir != nullptr ? std::string(previousDir) + "/base/roq/roq" : "";
    if (bench::daemonBinary().empty() || previous.empty() || access(previous.c_str(), X_OK) != 0) {
        state.SkipWithError("no daemon binary, or no earlier one (ROQ_BENCH_PREVIOUS_DIR)");
        return;
    }
    const Cluster& c = cluster(50000);
    std::vector<double> wall[2], cpu[2];
    for (auto _ : state) {
        for (int round = 0; round < 7; round++)
            for (int which = 0; which < 2; which++) {
                // Alternating, and which goes first alternates too.
                const int w = (round % 2 == 0) ? which : 1 - which;
                const Run r = checkRun(c, w == 0 ? bench::daemonBinary() : previous);
                if (r.status != 0) {
                    state.SkipWithError(
                        ("check mode failed, see " + c.logs.file("stdout")).c_str());
                    return;
                }
                wall[w].push_back(r.wall);
                cpu[w].push_back(r.cpu);
            }
    }
    for (int w = 0; w < 2; w++) {
        std::sort(wall[w].begin(), wall[w].end());
        std::sort(cpu[w].begin(), cpu[w].end());
        const std::string who = w == 0 ? "this" : "previous";
        state.counters[who + "_least_wall_ms"] = wall[w].front() * 1e3;
        state.counters[who + "_median_wall_ms"] = wall[w][wall[w].size() / 2] * 1e3;
        state.counters[who + "_least_cpu_ms"] = cpu[w].front() * 1e3;
        state.counters[who + "_median_cpu_ms"] = cpu[w][cpu[w].size() / 2] * 1e3;
    }
}
BENCHMARK(BM_ConfigReadAgainstPrevious)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
