// Builds of the daemon that differ in one piece of request-path tuning,
// answering pings side by side in one run (scripts/tuningbench.sh builds
// them).  ROQ_TUNING_VARIANTS lists them as name=binary, separated by
// colons, the reference build first.  Each iteration sends one ping to a
// plain UDP echo loop and one to each build, the builds in turn starting
// from a different one each time, so that whatever else the machine does
// weighs on all of them alike.  The figures: each build's CPU time per
// ping (every thread, from the kernel's per-thread run times), and its
// ratio to the reference build's (below 1: the tuning saves).
//
// ROQ_TUNING_COPIES=k runs k daemons of each build (figures per build: the
// mean of its copies).  With more daemons taking turns on the processor
// each request finds less of its daemon in the caches and the TLB, as on a
// host whose processors are shared with other work.
//
// Arg 0: the client and every server on one processor (the first the
// program may use); 1: the servers on the first, the client on the second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/benchcluster.h"
#include "bench/support/pingpair.h"

namespace {

struct Variant {
    std::string name;
    std::string binary;
};

// ROQ_TUNING_VARIANTS, "name=binary:name=binary...".
std::vector<Variant> variants() {
    std::vector<Variant> out;
    const char* text = getenv("ROQ_TUNING_VARIANTS");
    std::string s = text ? text : "";
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find(':', at);
        if (end == std::string::npos)
            end = s.size();
        const std::string item = s.substr(at, end - at);
        const size_t eq = item.find('=');
        if (eq != std::string::npos && eq > 0)
            out.push_back({item.substr(0, eq), item.substr(eq + 1)});
        at = end + 1;
    }
    return out;
}

using Client = bench::PingClient;

// A daemon build, with its own port and directories.
struct Server : bench::ServedProcess {
    bench::TempDir conf, logs;
    ~Server() { stop(); }
};

// The daemon build as the master of its own two-host cluster, answering
// once it has taken over; each build has a port and directories of its own.
bool startDaemon(Server* s, const std::string& binary, Client& c) {
    s->port = bench::freePort(38600);
    bench::writeCluster(s->conf.path(), s->logs.path(), 2, s->port);
    s->pid = bench::spawnDaemon({binary, "-d", s->conf.path()}, {"VIRTUAL_HOSTNAME=h0"},
                                s->logs.file("stdout"));
    for (int i = 0; i < 300 && s->pid > 0; i++) {
        if (c.roundTrip(s->port, 100))
            return true;
        if (waitpid(s->pid, nullptr, WNOHANG) != 0)
            break;
    }
    fprintf(stderr, "bench: %s does not answer; see %s\n", binary.c_str(), s->logs.path().c_str());
    return false;
}

using bench::stayOnProcessor;

void BM_TuningVariants(benchmark::State& state) {
    const std::vector<Variant> builds = variants();
    if (builds.size() < 2) {
        state.SkipWithError(
            "ROQ_TUNING_VARIANTS names no builds to compare (scripts/tuningbench.sh)");
        return;
    }
    stayOnProcessor(0);
    Client c;
    Server echo;
    bench::startEcho(&echo, 38500);
    const char* copiesText = getenv("ROQ_TUNING_COPIES");
    const size_t copies = copiesText && atoi(copiesText) > 0 ? atoi(copiesText) : 1;
    // Copy j of build i is daemons[j * builds.size() + i]: the builds take
    // turns before any build's next copy does.
    std::vector<std::unique_ptr<Server>> daemons;
    for (size_t j = 0; j < copies; j++) {
        for (const Variant& v : builds) {
            daemons.push_back(std::make_unique<Server>());
            if (!startDaemon(daemons.back().get(), v.binary, c)) {
                state.SkipWithError("a daemon build does not answer");
                return;
            }
        }
    }
    // Measured after the take-over, as a cluster's requests find the
    // daemon; the pauses of all of them run at once.
    for (auto& d : daemons) {
        if (!c.masterNamed(d->port, 30000)) {
            state.SkipWithError("a daemon build does not take over");
            return;
        }
    }
    if (echo.pid <= 0) {
        state.SkipWithError("no echo loop");
        return;
    }
    if (state.range(0) != 0 && !stayOnProcessor(1)) {
        state.SkipWithError("a second processor is needed");
        return;
    }
    const size_t n = daemons.size();
    // A few requests first, so every server has everything in place.
    for (int i = 0; i < 200; i++) {
        c.roundTrip(echo.port, 1000);
        for (auto& d : daemons)
            c.roundTrip(d->port, 1000);
    }
    std::vector<double> before(n);
    for (size_t i = 0; i < n; i++)
        before[i] = bench::processCpuSeconds(daemons[i]->pid);
    const double echoBefore = bench::processCpuSeconds(echo.pid);
    size_t first = 0;
    for (auto _ : state) {
        bool ok = c.roundTrip(echo.port, 1000);
        for (size_t k = 0; k < n && ok; k++)
            ok = c.roundTrip(daemons[(first + k) % n]->port, 1000);
        if (!ok) {
            state.SkipWithError("no reply");
            return;
        }
        first = (first + 1) % n;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double echoCpu = (bench::processCpuSeconds(echo.pid) - echoBefore) / iterations;
    state.counters["echo_cpu_us_per_req"] = echoCpu * 1e6;
    double reference = 0;
    for (size_t i = 0; i < builds.size(); i++) {
        double cpu = 0;
        for (size_t d = i; d < n; d += builds.size())
            cpu += (bench::processCpuSeconds(daemons[d]->pid) - before[d]) / iterations;
        cpu /= static_cast<double>(copies);
        if (i == 0)
            reference = cpu;
        state.counters[builds[i].name + "_cpu_us_per_req"] = cpu * 1e6;
        if (reference > 0)
            state.counters[builds[i].name + "_ratio"] = cpu / reference;
    }
}
BENCHMARK(BM_TuningVariants)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10000)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
