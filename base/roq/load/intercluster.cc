// The exchange between masters.  First forms: the calls are recorded; the
// channel table is real.
#include "base/roq/load/intercluster.h"

#include "util/callrecord.h"

clusterNode* clusterMap[CLUSTER_MAP_SIZE];

void findClusterMasters() {
    recordCall("findClusterMasters()");
}

void sendClustInfo(int chan) {
    recordCall("sendClustInfo(%d)", chan);
}

void rcvClustInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    (void)xdrs;
    recordCall("rcvClustInfo(%d, %d)", reqHdr->opCode, chan);
}

void sendInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    (void)xdrs;
    recordCall("sendInfo(%d, %d)", reqHdr->opCode, chan);
}

void rcvInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    (void)xdrs;
    recordCall("rcvInfo(%d, %d)", reqHdr->opCode, chan);
}

void sendSharedRscInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    (void)xdrs;
    recordCall("sendSharedRscInfo(%d, %d)", reqHdr->opCode, chan);
}

void rcvSharedRscInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    (void)xdrs;
    recordCall("rcvSharedRscInfo(%d, %d)", reqHdr->opCode, chan);
}

void resetClusterMap_() {
    for (clusterNode*& c : clusterMap)
        c = nullptr;
}
