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

// The client, bound to 127.0.0.2: host h1 of the generated clusters.
struct Client {
    int fd = -1;
    std::vector<char> request = bench::pingRequest(7);
    uint16_t sequence = 0;
    Client() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Client() { close(fd); }
    // One ping to 127.0.0.1:port and the reply carrying its reference.
    bool roundTrip(int port, int waitMs) {
        const uint16_t ref = ++sequence;
        request[2] = static_cast<char>(ref >> 8);
        request[3] = static_cast<char>(ref & 0xff);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) < 0)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1)
                return false;
            char buf[2048];
            sockaddr_in from = {};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 4 && from.sin_port == to.sin_port &&
                static_cast<uint16_t>((static_cast<unsigned char>(buf[2]) << 8) |
                                      static_cast<unsigned char>(buf[3])) == ref)
                return true;
        }
    }
};

struct Server {
    pid_t pid = -1;
    int port = 0;
    bench::TempDir conf, logs;
    ~Server() {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 250 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A wait, one receive and one send per datagram: the least a loop can do.
void startEcho(Server* s) {
    s->port = bench::freePort(38500);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s->port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return;
    }
    s->pid = fork();
    if (s->pid == 0) {
        char buf[65536];
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, -1) != 1)
                continue;
            sockaddr_in from = {};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0)
                sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    close(fd);
}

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

// Keeps this process, and what it starts from now on, on the nth processor
// it may use (counted from 0); false when it may use no more than n.
bool stayOnProcessor(int n) {
    static cpu_set_t allowed;
    static const bool known = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    if (!known)
        return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &allowed) || n-- > 0)
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
    }
    return false;
}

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
    startEcho(&echo);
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
