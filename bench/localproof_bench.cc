// What the daemon's proof of a local sender costs, with no other sockets on
// the host and with 10,000 more (5,000 UDP sockets and 5,000 TCP listeners
// on the loopback): an unprivileged user's datagram socket claims root,
// which is refused before anything is asked; and the same user claims its
// own uid from a new socket each time, which the kernel's exact look-up of
// that one socket and the owners of its port decide.  The rationing of look-ups per sender is
// opened wide, so that every request is looked up.  The last line is the ratio of the two costs.
// Target: within 1.5x.
//
// Needs root (the claiming socket belongs to nobody).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/testhooks.h"
#include "tests/support/udpclient.h"

namespace {

std::map<int64_t, double> nsPerRequest;
std::map<int64_t, double> nsPerClaim;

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

// An ordinary user's claim of its own uid, from a socket made for it (as
// the library makes one for each call), so that no request finds its
// port known: the whole proof of a believed claim.
void BM_OwnClaimFromANewSocket(benchmark::State& state) {
    Sockets extra(state.range(0));
    if (extra.size() != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("cannot open the extra sockets");
        return;
    }
    setSenderLookupRate_(1e12, 1e12);
    int64_t believed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto user = testutil::UdpClient::ownedBy(65534, 65534, "127.0.0.1");
        if (!user) {
            state.SkipWithError("needs root: the claiming socket is nobody's");
            break;
        }
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_port = htons(user->port());
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int uid = 65534;
        state.ResumeTiming();
        const int proven =
            reqClaimProven(reinterpret_cast<sockaddr*>(&from), -1, &uid, nullptr, 0, 0);
        benchmark::DoNotOptimize(proven);
        state.PauseTiming();
        believed += proven == 1 ? 1 : 0;
        user.reset();
        state.ResumeTiming();
    }
    resetSenderLookups_();
    if (believed != state.iterations())
        state.SkipWithError("a claim was refused");
    state.counters["sockets"] = static_cast<double>(extra.size());
}

class Recorder : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                (r.run_name.function_name == "BM_OwnClaimFromANewSocket"
                     ? nsPerClaim
                     : nsPerRequest)[static_cast<int64_t>(r.counters.at("sockets"))] =
                    r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_RefusedLocalRequest)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnClaimFromANewSocket)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    rlimit files = {65536, 65536};
    setrlimit(RLIMIT_NOFILE, &files);
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    if (nsPerRequest.count(0) && nsPerRequest.count(10000) && nsPerRequest[0] > 0)
        printf(
            "refused local request: %.2f us with 0 extra sockets, %.2f us with 10,000; "
            "ratio %.2f (target within 1.5)\n",
            nsPerRequest[0], nsPerRequest[10000], nsPerRequest[10000] / nsPerRequest[0]);
    if (nsPerClaim.count(0) && nsPerClaim.count(10000) && nsPerClaim[0] > 0)
        printf(
            "own-uid claim from a new socket: %.2f us with 0 extra sockets, %.2f us with "
            "10,000; ratio %.2f (target within 1.5)\n",
            nsPerClaim[0], nsPerClaim[10000], nsPerClaim[10000] / nsPerClaim[0]);
    benchmark::Shutdown();
    return 0;
}
