// The master's work for one load update: decoding the datagram's body
// (load type and vector, counts checked against the bytes left), merging
// the status words and storing the values with the run queues normalised.
// One core; the host lookup by address is not part of it.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/load/loadvector.h"

namespace {

void BM_LoadUpdateIngest(benchmark::State& state) {
    initLiStruct();
    initResTable();
    initMiscLiStruct();
    hostNode* host = initHostNode();
    if (host == nullptr) {
        state.SkipWithError("no host record");
        return;
    }
    host->statInfo.maxCpus = 2;
    host->statInfo.cores_per_proc = 4;
    host->hostModel = -1;

    // One update as a slave encodes it.
    std::vector<float> values(static_cast<size_t>(allInfo.numIndx));
    for (size_t i = 0; i < values.size(); i++)
        values[i] = 0.25f * static_cast<float>(i + 1);
    std::vector<uint32_t> status(static_cast<size_t>(allInfo.numIndx / 32 + 2), 0);
    loadvector out = {};
    out.hostNo = 1;
    out.status = status.data();
    out.numIndx = allInfo.numIndx;
    out.numUsrIndx = allInfo.numUsrIndx;
    out.loadIndex = values.data();
    std::vector<char> body(512);
    XDR x;
    xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
    enum_t type = 0;
    xdr_enum(&x, &type);
    xdr_loadvector(&x, &out, nullptr, nullptr);
    body.resize(xdr_getpos(&x));
    xdr_destroy(&x);

    std::vector<float> got(values.size());
    std::vector<uint32_t> words(status.size());
    loadvector in = {};
    in.loadIndex = got.data();
    in.status = words.data();
    for (auto _ : state) {
        xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        enum_t t = 0;
        if (!xdr_enum(&x, &t) || !xdr_loadvector(&x, &in, nullptr, "bench")) {
            state.SkipWithError("decode failed");
            break;
        }
        xdr_destroy(&x);
        host->inactivityCount = 0;
        host->status[0] = in.status[0];
        for (size_t i = 1; i < words.size(); i++)
            host->status[i] = in.status[i];
        host->seqNo = in.seqNo;
        copyResValues(&in, host);
        storeHostLoad(in.loadIndex, in.numIndx, in.numUsrIndx, host);
        benchmark::DoNotOptimize(host->loadIndex[0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadUpdateIngest);

}  // namespace

BENCHMARK_MAIN();
