// Encoding the all-hosts reply (header, name tables and one entry per host)
// for clusters of 1,000 and 10,000 hosts, each host with a 60-character run
// window and 64 resources.  Target: 1,000 hosts in at most 500 us.
#include <benchmark/benchmark.h>

#include "base/roq/core/hostinfo.h"
#include "base/roq/core/testsupport/fakehosts.h"
#include "msg/reqcode.h"

namespace {

void BM_AllHostsReply(benchmark::State& state) {
    testutil::FakeCluster cluster(static_cast<int>(state.range(0)), 64, 60);
    ZEBHeader req;
    initZEBHeader_(&req);
    req.opCode = ROQ_GET_ALLHOSTS;
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<char> reply = allHostsReply(&req);
        bytes = reply.size();
        benchmark::DoNotOptimize(reply.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AllHostsReply)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
