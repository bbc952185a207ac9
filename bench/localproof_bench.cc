// What the daemon's proof of a local sender costs, with no other sockets on
// the host and with 10,000 more (5,000 UDP sockets and 5,000 TCP listeners
// on the loopback): an unprivileged user's datagram socket claims root,
// which is refused before anything is asked; the same user claims its own
// uid in a datagram, refused as well (a datagram from a port any user may
// bind proves no one); and it claims its own uid on a new connection each
// time, which the kernel's exact look-up of that one socket decides.  The
// rationing of look-ups per sender is opened wide, so that every request
// is looked up.  The last lines are the ratios of the costs with and
// without the extra sockets.  Target: within 1.5x.
//
// Needs root (the claiming sockets belong to nobody).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/testhooks.h"
#include "msg/chan.h"
#include "tests/support/ownedsocket.h"
#include "tests/support/udpclient.h"

namespace {

// The extra sockets, closed when it goes.
class Sockets {
  public:
    explicit Sockets(int64_t count) {
        for (int64_t i = 0; i < count; i++) {
            const bool tcp = i % 2 == 1;
            const int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                (tcp && listen(fd, 1) != 0)) {
                close(fd);
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~Sockets() {
        for (int fd : fds_)
            close(fd);
    }
    size_t size() const { return fds_.size(); }

  private:
    std::vector<int> fds_;
};

void BM_RefusedLocalRequest(benchmark::State& state) {
    Sockets extra(state.range(0));
    if (extra.size() != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("cannot open the extra sockets");
        return;
    }
    auto user = testutil::UdpClient::ownedBy(65534, 65534, "127.0.0.1");
    if (!user) {
        state.SkipWithError("needs root: the claiming socket is nobody's");
        return;
    }
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_port = htons(user->port());
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setSenderLookupRate_(1e12, 1e12);
    int64_t refused = 0;
    for (auto _ : state) {
        const int proven = reqRootProven(reinterpret_cast<sockaddr*>(&from), -1, 0);
        benchmark::DoNotOptimize(proven);
        refused += proven == 0 ? 1 : 0;
    }
    resetSenderLookups_();
    if (refused != state.iterations())
        state.SkipWithError("a request was believed");
    state.counters["sockets"] = static_cast<double>(extra.size());
}

// An ordinary user's claim of its own uid, in a datagram: refused, and
// nothing asked.  The claims come from 64 sockets of the user in turn, made
// before the timing (making one is a process of its own, which would
// swamp what is measured); nothing is kept of a sender on this path, so a
// socket seen before costs what a new one does.
void BM_OwnClaimInADatagram(benchmark::State& state) {
    Sockets extra(state.range(0));
    if (extra.size() != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("cannot open the extra sockets");
        return;
    }
    std::vector<std::unique_ptr<testutil::UdpClient>> users;
    std::vector<sockaddr_in> ends;
    for (int i = 0; i < 64; i++) {
        users.push_back(testutil::UdpClient::ownedBy(65534, 65534, "127.0.0.1"));
        if (!users.back()) {
            state.SkipWithError("needs root: the claiming socket is nobody's");
            return;
        }
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_port = htons(users.back()->port());
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ends.push_back(from);
    }
    setSenderLookupRate_(1e12, 1e12);
    int64_t refused = 0;
    size_t next = 0;
    for (auto _ : state) {
        int uid = 65534;
        const int proven =
            reqClaimProven(reinterpret_cast<sockaddr*>(&ends[next]), -1, &uid, nullptr, 0, 0);
        benchmark::DoNotOptimize(proven);
        refused += proven == 0 ? 1 : 0;
        next = (next + 1) % ends.size();
    }
    resetSenderLookups_();
    if (refused != state.iterations())
        state.SkipWithError("a claim was believed");
    state.counters["sockets"] = static_cast<double>(extra.size());
}

// The same claim on a new connection each time: the whole proof of a
// believed claim.
void BM_OwnClaimOnANewConnection(benchmark::State& state) {
    Sockets extra(state.range(0));
    if (extra.size() != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("cannot open the extra sockets");
        return;
    }
    setSenderLookupRate_(1e12, 1e12);
    int64_t believed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testutil::OwnedConnection conn(65534, "127.0.0.1");
        const int chan = conn.server >= 0 ? chanOpenSock_(conn.server, 0) : -1;
        if (chan < 0) {
            state.SkipWithError("needs root: the claiming socket is nobody's");
            break;
        }
        conn.server = -1;
        int uid = 65534;
        state.ResumeTiming();
        const int proven = reqClaimProven(reinterpret_cast<const sockaddr*>(&conn.peer), chan, &uid,
                                          nullptr, 0, 0);
        benchmark::DoNotOptimize(proven);
        state.PauseTiming();
        believed += proven == 1 ? 1 : 0;
        chanClose_(chan);
        state.ResumeTiming();
    }
    resetSenderLookups_();
    if (believed != state.iterations())
        state.SkipWithError("a claim was refused");
    state.counters["sockets"] = static_cast<double>(extra.size());
}

// Each row's time by benchmark, then by the number of extra sockets.
std::map<std::string, std::map<int64_t, double>> usPerCall;

class Recorder : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                usPerCall[r.run_name.function_name]
                         [static_cast<int64_t>(r.counters.at("sockets"))] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_RefusedLocalRequest)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnClaimInADatagram)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnClaimOnANewConnection)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    rlimit files = {65536, 65536};
    setrlimit(RLIMIT_NOFILE, &files);
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    const std::pair<const char*, const char*> rows[] = {
        {"BM_RefusedLocalRequest", "root claimed in a datagram (refused)"},
        {"BM_OwnClaimInADatagram", "own uid claimed in a datagram (refused)"},
        {"BM_OwnClaimOnANewConnection", "own uid claimed on a new connection (believed)"},
    };
    for (const auto& [name, what] : rows) {
        auto& t = usPerCall[name];
        if (t.count(0) && t.count(10000) && t[0] > 0)
            printf(
                "%s: %.2f us with 0 extra sockets, %.2f us with 10,000; ratio %.2f (target "
                "within 1.5)\n",
                what, t[0], t[10000], t[10000] / t[0]);
    }
    benchmark::Shutdown();
    return 0;
}
