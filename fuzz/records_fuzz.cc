// Every record decoder of the messaging layer: the first byte picks the
// record, the second the peer's protocol version, the rest is the record's
// wire image.  What decodes must encode again, and the free direction must
// leave nothing behind whether the decode succeeded or not.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "msg/auth.h"
#include "msg/rec_conf.h"
#include "msg/rec_hostinfo.h"
#include "msg/rec_jobusage.h"
#include "msg/rec_place.h"
#include "msg/rec_topo.h"
#include "msg/records_cluster.h"
#include "msg/records_resource.h"
#include "msg/records_shared.h"
#include "msg/xdrext.h"
#include "msg/xdrutil.h"

namespace {

using Bytes = std::vector<char>;
// The bytes, the peer's header, and how many of the bytes a record with
// kept buffers decodes the second time.
using Run = std::function<void(const Bytes&, ZEBHeader*, size_t)>;

// A coder that takes the header.
template <typename T, int (*Coder)(XDR*, T*, ZEBHeader*)>
Run withHeader() {
    return [](const Bytes& b, ZEBHeader* h, size_t) {
        fuzz::roundTrip<T>(b, [h](XDR* x, T* r) { return Coder(x, r, h); });
    };
}

// A coder that takes the header and keeps its decode buffers from one reply
// to the next.
template <typename T, int (*Coder)(XDR*, T*, ZEBHeader*)>
Run keptWithHeader() {
    return [](const Bytes& b, ZEBHeader* h, size_t second) {
        fuzz::decodeTwice<T>(b, second, [h](XDR* x, T* r) { return Coder(x, r, h); });
    };
}

// A coder without one.
template <typename T, int (*Coder)(XDR*, T*)>
Run plain() {
    return [](const Bytes& b, ZEBHeader*, size_t) {
        fuzz::roundTrip<T>(b, [](XDR* x, T* r) { return Coder(x, r); });
    };
}

// A coder without one that keeps its decode buffers.
template <typename T, int (*Coder)(XDR*, T*)>
Run kept() {
    return [](const Bytes& b, ZEBHeader*, size_t second) {
        fuzz::decodeTwice<T>(b, second, [](XDR* x, T* r) { return Coder(x, r); });
    };
}

struct HostReply {
    shortInfo names;
    hostInfoRec reply;
};

struct ClusterReply {
    shortInfo names;
    clusterInfoReply reply;
};

const std::vector<Run>& runs() {
    static const std::vector<Run> all = {
        [](const Bytes& b, ZEBHeader*, size_t) {
            fuzz::roundTrip<ZEBHeader>(b, [](XDR* x, ZEBHeader* h) { return xdr_ZEBHeader(x, h); });
        },
        withHeader<nqxAuth, xdr_nqxAuth>(),
        withHeader<nqxConfFile, xdr_nqxConfFile>(),
        plain<confUpdateReq, xdr_confUpdateReq>(),
        plain<adminUpdateReq, xdr_adminUpdateReq>(),
        plain<hostAddReq, xdr_hostAddReq>(),
        plain<hostRemoveNotice, xdr_hostRemoveNotice>(),
        plain<roqHostAnnReq, xdr_roqHostAnnReq>(),
        withHeader<nqxLiveConf, xdr_nqxLiveConf>(),
        plain<zebActivate, xdr_zebActivate>(),
        plain<zebEroqEnv, xdr_zebEroqEnv>(),
        plain<passwdReq, xdr_passwdReq>(),
        withHeader<passwdRemoveReq, xdr_passwdRemoveReq>(),
        keptWithHeader<debugReq, xdr_debugReq>(),
        withHeader<roqLockReq, xdr_roqLockReq>(),
        withHeader<confParamsDump, xdr_confParamsDump_>(),
        [](const Bytes& b, ZEBHeader* h, size_t second) {
            // As the library's kept host-information reply: its name tables
            // live beside it, and its free releases them.
            fuzz::decodeTwice<HostReply>(b, second, [h](XDR* x, HostReply* r) {
                r->reply.nameTables = &r->names;
                return xdr_hostInfoRec(x, &r->reply, h);
            });
        },
        withHeader<liveConfReply, xdr_liveConfReply>(),
        withHeader<jRusage, xdr_jRusage_>(),
        withHeader<jRusageExtension, xdr_jRusageExtension>(),
        plain<unnamedRec, xdr_unnamedRec_>(),
        withHeader<decisionReq, xdr_decisionReq>(),
        plain<placeReplyEnt, xdr_placeReplyEnt>(),
        keptWithHeader<placeReply, xdr_placeReply>(),
        keptWithHeader<loadReply, xdr_loadReply>(),
        keptWithHeader<jobXfer, xdr_jobXfer>(),
        plain<indexVectors, xdr_indexVectors_>(),
        plain<indexVectorsExt, xdr_indexVectorsExt_>(),
        plain<cpuBindInfoList, xdr_cpuBindInfoList>(),
        plain<masterInfo, xdr_masterInfo>(),
        plain<clusterInfoReq, xdr_clusterInfoReq>(),
        withHeader<clusterInfoEnt, xdr_clusterInfoEnt>(),
        [](const Bytes& b, ZEBHeader* h, size_t second) {
            // The reply decodes its name tables into a record the caller gives.
            fuzz::decodeTwice<ClusterReply>(b, second, [h](XDR* x, ClusterReply* r) {
                r->reply.nameTables = &r->names;
                int ok = xdr_clusterInfoReply(x, &r->reply, h);
                if (x->x_op == XDR_FREE)
                    xdr_shortInfo(x, &r->names);
                return ok;
            });
        },
        withHeader<clustInfo, xdr_clustInfo>(),
        plain<clusterList, xdr_clusterList>(),
        withHeader<resourceInfoReq, xdr_resourceInfoReq>(),
        withHeader<resourceInfoReply, xdr_resourceInfoReply>(),
        withHeader<resourceInfoEnt, xdr_resourceInfoEnt>(),
        withHeader<resourceInstanceEnt, xdr_resourceInstanceEnt>(),
        kept<shortInfo, xdr_shortInfo>(),
        plain<resourceDef, xdr_resourceDef>(),
        withHeader<sharedInfo, xdr_sharedInfo>(),
        plain<extParamList, xdr_extParamList>(),
        withHeader<char*, xdr_resreqExt>(),
        withHeader<longStringField, xdr_longStringField_>(),
        plain<char*, xdr_var_string>(),
        plain<char*, xdr_replyMessage_>(),
        plain<lenData, xdr_lenData_>(),
        plain<ktext, xdr_ktext>(),
    };
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const auto& all = runs();
    uint8_t pick = in.byte();
    size_t which = pick % all.size();
    // What the pick leaves over sets how much of the bytes a record with kept
    // buffers decodes the second time: all of them, or a cut-short reply.
    // Peers of older versions send shorter layouts.
    static const int versions[] = {34, 33, 32, 31, 30, 25, 22, 0};
    ZEBHeader h = fuzz::peerHeader(versions[in.byte() % 8]);
    Bytes bytes = in.bytes();
    size_t share = pick / all.size();
    size_t second = share == 0 ? bytes.size() : bytes.size() * share / 5;
    all[which](bytes, &h, second);
    return 0;
}
