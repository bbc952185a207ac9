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
using Run = std::function<void(const Bytes&, ZEBHeader*)>;

// A coder that takes the header.
template <typename T, int (*Coder)(XDR*, T*, ZEBHeader*)>
Run withHeader() {
    return [](const Bytes& b, ZEBHeader* h) {
        fuzz::roundTrip<T>(b, [h](XDR* x, T* r) { return Coder(x, r, h); });
    };
}

// A coder without one.
template <typename T, int (*Coder)(XDR*, T*)>
Run plain() {
    return [](const Bytes& b, ZEBHeader*) {
        fuzz::roundTrip<T>(b, [](XDR* x, T* r) { return Coder(x, r); });
    };
}

struct ClusterReply {
    shortInfo names;
    clusterInfoReply reply;
};

const std::vector<Run>& runs() {
    static const std::vector<Run> all = {
        [](const Bytes& b, ZEBHeader*) {
            fuzz::roundTrip<ZEBHeader>(b, [](XDR* x, ZEBHeader* h) { return xdr_ZEBHeader(x, h); });
        },
        withHeader<nqxAuth, xdr_nqxAuth>(),
        withHeader<nqxConfFile, xdr_nqxConfFile>(),
        plain<confUpdateReq, xdr_confUpdateReq>(),
        plain<adminUpdateReq, xdr_adminUpdateReq>(),
        plain<hostAddReq, xdr_hostAddReq>(),
        plain<char*, xdr_hostRemoveReq>(),
        plain<roqHostAnnReq, xdr_roqHostAnnReq>(),
        withHeader<nqxLiveConf, xdr_nqxLiveConf>(),
        plain<zebActivate, xdr_zebActivate>(),
        plain<zebEroqEnv, xdr_zebEroqEnv>(),
        plain<passwdReq, xdr_passwdReq>(),
        withHeader<passwdRemoveReq, xdr_passwdRemoveReq>(),
        withHeader<debugReq, xdr_debugReq>(),
        withHeader<roqLockReq, xdr_roqLockReq>(),
        withHeader<confParamsDump, xdr_confParamsDump_>(),
        withHeader<hostInfoRec, xdr_hostInfoRec>(),
        withHeader<liveConfReply, xdr_liveConfReply>(),
        withHeader<jRusage, xdr_jRusage_>(),
        withHeader<jRusageExtension, xdr_jRusageExtension>(),
        plain<unnamedRec, xdr_unnamedRec_>(),
        withHeader<decisionReq, xdr_decisionReq>(),
        plain<placeReplyEnt, xdr_placeReplyEnt>(),
        withHeader<placeReply, xdr_placeReply>(),
        withHeader<loadReply, xdr_loadReply>(),
        withHeader<jobXfer, xdr_jobXfer>(),
        plain<indexVectors, xdr_indexVectors_>(),
        plain<indexVectorsExt, xdr_indexVectorsExt_>(),
        plain<cpuBindInfoList, xdr_cpuBindInfoList>(),
        plain<masterInfo, xdr_masterInfo>(),
        plain<clusterInfoReq, xdr_clusterInfoReq>(),
        withHeader<clusterInfoEnt, xdr_clusterInfoEnt>(),
        [](const Bytes& b, ZEBHeader* h) {
            // The reply decodes its name tables into a record the caller gives.
            fuzz::roundTrip<ClusterReply>(b, [h](XDR* x, ClusterReply* r) {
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
        plain<shortInfo, xdr_shortInfo>(),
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
    size_t which = in.byte() % all.size();
    // Peers of older versions send shorter layouts.
    static const int versions[] = {34, 33, 32, 31, 30, 25, 22, 0};
    ZEBHeader h = fuzz::peerHeader(versions[in.byte() % 8]);
    all[which](in.bytes(), &h);
    return 0;
}
