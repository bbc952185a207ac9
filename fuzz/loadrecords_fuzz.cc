// The record decoders of load collection, apart from the messaging layer's:
// the master's announcement (the registration, the slave header when its
// flag says so, the configuration extension) as a host reads it, a host's
// static facts, the load vector against the built-in index table, and the
// records the masters of several clusters exchange.  The first byte picks
// the record, the second the peer's version.  What decodes must encode
// again; the free direction leaves nothing behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "base/roq/conf/restable.h"
#include "base/roq/load/daemonrec.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/masterann.h"
#include "fuzz/fuzzsupport.h"

namespace {

using Bytes = std::vector<char>;
using Run = std::function<void(const Bytes&, ZEBHeader*)>;

struct Announcement {
    masterReg reg;
    masterAnnSROQConf conf;
};

// The announcement as rcvMasterAnn reads it, in one stream.
int codeAnnouncement(XDR* x, Announcement* a, ZEBHeader* h) {
    if (x->x_op == XDR_FREE) {
        xdr_masterReg(x, &a->reg, h);
        xdr_masterRegExt(x, &a->reg, h);
        return 1;
    }
    if (!xdr_masterReg(x, &a->reg, h))
        return 0;
    if ((a->reg.flags & MREG_SLAVE_HDR) && !xdr_masterAnnSROQConf(x, &a->conf, h))
        return 0;
    return xdr_masterRegExt(x, &a->reg, h);
}

// A load vector decoded into arrays of the local table's size, as rcvLoad
// gives them.
void loadVector(const Bytes& b, ZEBHeader* h) {
    const int numIndx = allInfo.numIndx;
    std::vector<uint32_t> status(static_cast<size_t>(numIndx / 32 + 2));
    std::vector<float> values(static_cast<size_t>(numIndx));
    loadvector lv;
    memset(&lv, 0, sizeof lv);
    lv.status = status.data();
    lv.loadIndex = values.data();
    Bytes copy(b);
    XDR x;
    xdrmem_create(&x, copy.empty() ? nullptr : copy.data(), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    const int ok = xdr_loadvector(&x, &lv, h, "peer");
    xdr_destroy(&x);
    if (ok) {
        std::vector<char> out(copy.size() * 4 + 4096);
        xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        ZEBHeader mine = fuzz::peerHeader();
        if (!xdr_loadvector(&x, &lv, &mine, nullptr))
            abort();
        xdr_destroy(&x);
    }
    freeLoadVectorPairs(&lv);
}

const std::vector<Run>& runs() {
    static const std::vector<Run> all = {
        [](const Bytes& b, ZEBHeader* h) {
            fuzz::roundTrip<Announcement>(
                b, [h](XDR* x, Announcement* a) { return codeAnnouncement(x, a, h); });
        },
        [](const Bytes& b, ZEBHeader* h) {
            fuzz::roundTrip<statInfo>(b,
                                      [h](XDR* x, statInfo* s) { return xdr_statInfo(x, s, h); });
        },
        loadVector,
        [](const Bytes& b, ZEBHeader*) {
            fuzz::roundTrip<clusterReg>(b,
                                        [](XDR* x, clusterReg* r) { return xdr_clusterReg(x, r); });
        },
        [](const Bytes& b, ZEBHeader* h) {
            fuzz::roundTrip<rmtHostInfoArray>(
                b, [h](XDR* x, rmtHostInfoArray* a) { return encodeHostInfoExtra(x, a, h); });
        },
        [](const Bytes& b, ZEBHeader*) {
            fuzz::roundTrip<resourcePair>(
                b, [](XDR* x, resourcePair* p) { return xdr_resourcePair(x, p); });
        },
    };
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const auto& all = runs();
    const size_t which = in.byte() % all.size();
    static const int versions[] = {34, 33, 26, 18, 17, 16, 15, 14, 8, 3, 0};
    ZEBHeader h = fuzz::peerHeader(versions[in.byte() % 11]);
    all[which](in.bytes(), &h);
    return 0;
}
