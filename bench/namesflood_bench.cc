// What one ordinary user's names cost the master, at full size: 100,000
// placements from nobody on rqnode2 of a cluster of real daemons in
// network namespaces of their own (testutil::NsCluster), each select
// naming a new name, sent as fast as the master answers (up to 64
// unanswered).  The daemon of the benchmark build asks a name service of
// the bench's own (ROQ_TEST_NAME_SERVICE): row 0 silent (no question is
// ever answered), row 1 answering (every name has an address).
// Reported: the master's resident memory before the flood (the name
// service's own table already read), after its first 10,000 (where the
// daemon test reads its "before"), at its peak (the kernel's high-water
// mark) and once the flood is over; the placements answered, how many of
// them "make it again" (a name not yet known), and about how many of the
// names the master holds answers for afterwards (every hundredth asked
// again); and the worst and 99th-percentile answer time of another host's
// pings (rqnode3, a host of the cluster that runs no daemon, from an
// ordinary port: the user's own host's ordinary senders share the user's
// allowance, and the daemon test asks theirs between parts) and of root's
// load queries on the master's host (a reserved port), each asked again
// 10 ms after its answer throughout the flood, with how many were asked
// and how many went unanswered (each counted as its whole wait, 5 s scaled
// by the machine's load).  Goal: the memory after within a few MB of the
// memory before, every ping and load query answered.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/testsupport/nameflood.h"
#include "msg/reqcode.h"
#include "tests/support/netns.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace {

using testutil::enterNetns;
using testutil::NsCluster;
using testutil::UdpClient;

constexpr long kTotal = 100000;
constexpr long kFirst = 10000;

// One kind of request asked over and over: its answer times in ms, and how
// many were not answered 0.
struct Probe {
    std::vector<double> ms;
    long unanswered = 0;
    // "<asked> <unanswered> <worst> <p99>"
    std::string text() {
        std::sort(ms.begin(), ms.end());
        const double worst = ms.empty() ? -1 : ms.back();
        const double p99 = ms.empty() ? -1 : ms[ms.size() * 99 / 100];
        return std::to_string(ms.size()) + " " + std::to_string(unanswered) + " " +
               std::to_string(worst) + " " + std::to_string(p99);
    }
};

// Asks code (with body) of the master from client until stop, 10 ms after
// each answer, into p.
void probe(UdpClient* client, NsCluster& c, int code, const std::vector<char>& body,
           const std::atomic<bool>& stop, Probe* p) {
    while (!stop) {
        const auto sent = std::chrono::steady_clock::now();
        const int got = testutil::askOnce(*client, code, c.node(0).addr, c.port(), body);
        p->ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count());
        if (got != ROQE_NO_ERR)
            p->unanswered++;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// rqnode3's pings and root's load queries on the master's host, asked from
// a child process from its start until stop(): the flood's own children
// are forked from the bench's one thread, never beside the probes' threads.
class Prober {
  public:
    explicit Prober(NsCluster& c) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0)
            return;
        if (pipe(fromChild) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            _exit(run(c, toChild[0], fromChild[1]));
        }
        close(toChild[0]);
        close(fromChild[1]);
        stopFd_ = toChild[1];
        resultFd_ = fromChild[0];
    }
    ~Prober() { (void)stop(); }
    Prober(const Prober&) = delete;
    Prober& operator=(const Prober&) = delete;

    // Ends the probes: "<ping: asked unanswered worst p99> <load query: the
    // same>", or "" when they never ran.
    std::string stop() {
        if (stopFd_ >= 0)
            close(stopFd_);
        stopFd_ = -1;
        std::string got;
        char buf[512];
        for (ssize_t n; resultFd_ >= 0 && (n = read(resultFd_, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        if (resultFd_ >= 0)
            close(resultFd_);
        resultFd_ = -1;
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return got;
    }

  private:
    static int run(NsCluster& c, int stopFd, int resultFd) {
        std::atomic<bool> stop{false};
        Probe pings, loads;
        std::atomic<int> ready{0};
        std::thread pinger([&] {
            std::unique_ptr<UdpClient> u;
            if (enterNetns(c.node(2).ns))
                u = std::make_unique<UdpClient>(c.node(2).addr.c_str());
            ready += u && u->bound() ? 1 : 100;
            if (u && u->bound())
                probe(u.get(), c, ROQ_PING, {}, stop, &pings);
        });
        std::thread root([&] {
            std::unique_ptr<UdpClient> u;
            if (enterNetns(c.node(0).ns))
                u = UdpClient::reserved(c.node(0).addr.c_str());
            ready += u ? 1 : 100;
            if (u)
                probe(u.get(), c, ROQ_LOAD_REQ, testutil::masterLoadQuery(c), stop, &loads);
        });
        char x;
        while (read(stopFd, &x, 1) > 0) {
        }
        stop = true;
        pinger.join();
        root.join();
        const std::string text = ready == 2 ? pings.text() + " " + loads.text() : "";
        (void)!write(resultFd, text.data(), text.size());
        return 0;
    }

    pid_t pid_ = -1;
    int stopFd_ = -1;
    int resultFd_ = -1;
};

// How many of the names u<i>.zz.example, i in which, the master knows: a
// placement naming each, from nobody on rqnode2, answered otherwise than
// "make it again", asked again until triesMs passed (0: asked once).  -1
// when nobody's socket cannot be made.
long namesKnown(NsCluster& c, const std::vector<long>& which, long triesMs) {
    return atol(NsCluster::inNetnsText(c.node(1).ns, [&]() -> std::string {
                    auto u = UdpClient::ownedBy(65534, 65534, c.node(1).addr.c_str());
                    if (!u)
                        return "-1";
                    long known = 0;
                    for (long i : which) {
                        const std::vector<char> body = testutil::placementNaming(
                            c, "hname=='u" + std::to_string(i) + ".zz.example'");
                        testutil::Deadline d{std::chrono::milliseconds(triesMs)};
                        do {
                            if (testutil::askOnce(*u, ROQ_PLACEMENT, c.node(0).addr, c.port(), body,
                                                  1000) != ROQE_BAD_HOST) {
                                known++;
                                break;
                            }
                        } while (!d.passed());
                    }
                    return std::to_string(known);
                }).c_str());
}

// Rows: 0, the name service silent; 1, answering.
void BM_UserPlacementsNamingNewNames(benchmark::State& state) {
    const bool answering = state.range(0) == 1;
    state.SetLabel(answering
                       ? "100,000 placements, each naming a new name; the name service answers"
                       : "100,000 placements, each naming a new name; the name service silent");
    if (const char* dir = getenv("ROQ_BENCH_BINARY_DIR"))
        setenv("ROQ_TEST_BINARY_DIR", dir, 1);
    // rqnode3 runs no daemon: it is the pinging host alone, and no master
    // candidate (as in the daemon test, the candidates are the two that
    // serve).
    NsCluster c(3, testutil::kShortParams, 2, testutil::kQuietLog);
    if (!c.ok()) {
        state.SkipWithError(c.why().c_str());
        return;
    }
    testutil::TempDir dir;
    const std::string file = dir.file("names");
    testutil::writeFile(file, testutil::newNamesService(answering, kTotal));
    if (!testutil::startWithNameService(c, file) || NsCluster::waitUntil(testutil::kStartMs, [&] {
                                                        return c.allSee({0, 1}, "rqnode1");
                                                    }) < 0) {
        const std::string logs = c.logs();
        fprintf(stderr, "%s\n", logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0).c_str());
        fprintf(stderr, "masters seen: %s, %s\n", c.masterSeenBy(0).c_str(),
                c.masterSeenBy(1).c_str());
        state.SkipWithError("the cluster did not come up");
        return;
    }
    const pid_t master = c.node(0).pid;
    // The bench's name service is a table the daemon reads from the file
    // at its first question (100,000 names, some 15 MB): read before the
    // memory is, once the master has placed a select naming the first name.
    if (answering && namesKnown(c, {0}, 10000) != 1) {
        state.SkipWithError("the first name was never known");
        return;
    }
    for (auto _ : state) {
        const long before = testutil::rssKb(master);
        Prober prober(c);
        const auto begun = std::chrono::steady_clock::now();
        const std::string first = testutil::userPlacements(c, 0, kFirst, "zz.example");
        const long filled = testutil::rssKb(master);
        const std::string rest = testutil::userPlacements(c, kFirst, kTotal - kFirst, "zz.example");
        const double floodMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
                .count();
        const std::string probes = prober.stop();
        const long after = testutil::rssKb(master);
        const long peak = testutil::procStatusValue(master, "VmHWM:");
        // Every hundredth name of the flood asked once more: about a
        // hundredth of the names whose answers the master holds.
        std::vector<long> sample;
        for (long i = 1; i < kTotal; i += 100)
            sample.push_back(i);
        const long sampledKnown = namesKnown(c, sample, 0);
        double pingAsked = 0, pingLost = 0, pingWorst = 0, pingP99 = 0;
        double loadAsked = 0, loadLost = 0, loadWorst = 0, loadP99 = 0;
        const long answered = testutil::answeredOf(first) + testutil::answeredOf(rest);
        const long again = testutil::askedAgainOf(first) + testutil::askedAgainOf(rest);
        if (testutil::askedAgainOf(first) < 0 || testutil::askedAgainOf(rest) < 0 ||
            sscanf(probes.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &pingAsked, &pingLost,
                   &pingWorst, &pingP99, &loadAsked, &loadLost, &loadWorst, &loadP99) != 8) {
            state.SkipWithError(
                ("the flood or the probes did not run: " + first + "; " + rest + "; " + probes)
                    .c_str());
            return;
        }
        state.counters["placements_answered"] = static_cast<double>(answered);
        state.counters["answered_make_it_again"] = static_cast<double>(again);
        state.counters["names_held_est"] = static_cast<double>(sampledKnown * 100);
        state.counters["flood_s"] = floodMs / 1000;
        state.counters["rss_before_kB"] = static_cast<double>(before);
        state.counters["rss_after_10k_kB"] = static_cast<double>(filled);
        state.counters["rss_peak_kB"] = static_cast<double>(peak);
        state.counters["rss_after_kB"] = static_cast<double>(after);
        state.counters["master_threads_after"] =
            static_cast<double>(testutil::procStatusValue(master, "Threads:"));
        state.counters["ping_worst_ms"] = pingWorst;
        state.counters["ping_p99_ms"] = pingP99;
        state.counters["pings"] = pingAsked;
        state.counters["pings_unanswered"] = pingLost;
        state.counters["load_worst_ms"] = loadWorst;
        state.counters["load_p99_ms"] = loadP99;
        state.counters["load_queries"] = loadAsked;
        state.counters["load_unanswered"] = loadLost;
        if (!c.alive(0))
            state.SkipWithError("the master died");
    }
}
BENCHMARK(BM_UserPlacementsNamingNewNames)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
