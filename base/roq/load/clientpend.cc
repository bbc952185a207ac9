// Client requests and channel teardown.  First form: every request runs
// at once (nothing is held for other clusters yet), and a request whose
// handler has not been built is answered as an unknown request.
#include "base/roq/load/clientpend.h"

#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/core/clusinfo.h"
#include "base/roq/core/hostinfo.h"
#include "base/roq/core/inforeq.h"
#include "base/roq/core/reply.h"
#include "base/roq/core/roqparams.h"
#include "base/roq/core/tcpdispatch.h"
#include "base/roq/load/intercluster.h"
#include "msg/chan.h"
#include "msg/reqcode.h"
#include "util/callrecord.h"
#include "util/logger.h"

void clientReq(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    clientNode* client = chan >= 0 && chan < CLIENT_MAP_SIZE ? clientMap[chan] : nullptr;
    if (client == nullptr) {
        closeChannel(chan);
        return;
    }
    client->pendingMask = 0;
    const struct sockaddr* from = reinterpret_cast<const struct sockaddr*>(&client->from);
    if (tcpMode() && (myClusterPtr == nullptr || myClusterPtr->clusterName == nullptr)) {
        errorBack(from, reqHdr, ROQE_CONF_NOT_READY, chan);
        closeChannel(chan);
        return;
    }
    switch (client->pendingCode) {
        case ROQ_CMD_SHOWCONF:
            showconfReq(xdrs, from, reqHdr, chan);
            break;
        case ROQ_GET_INFO:
            infoReq(xdrs, from, reqHdr, chan);
            break;
        case ROQ_GET_RESOUINFO:
            resourceInfoReq(xdrs, from, reqHdr, chan);
            break;
        case ROQ_GET_HOSTINFO:
            hostInfoReq(xdrs, findHostNodeByPeerAddr(from, "hostInfoReq"), from, reqHdr, chan);
            break;
        case ROQ_GET_CLUSINFO:
            clusInfoReq(xdrs, from, reqHdr, chan);
            break;
        default:
            recordCall("clientReq(%d)", client->pendingCode);
            errorBack(from, reqHdr, ROQE_PROTOCOL, chan);
            break;
    }
    closeChannel(chan);
}

int closeChannel(int chan) {
    chanClose_(chan);
    tcpChannelClosed(chan);
    if (chan < 0 || chan >= CLIENT_MAP_SIZE)
        return 0;
    if (clusterMap[chan] != nullptr) {
        recordCall("closeChannel(%d, %s)", chan, clusterMap[chan]->clusterName);
        clusterMap[chan]->masterChannel = -1;
        clusterMap[chan] = nullptr;
    }
    if (clientNode* client = clientMap[chan]) {
        chanFreeBuf_(client->savedRequest);
        delete client;
        clientMap[chan] = nullptr;
    }
    return 0;
}

int isQzMode() {
    const char* qz = roqParams[RQP_NQX_QZ].value;
    return qz != nullptr && *qz != '\0' ? 1 : 0;
}

int isQzLocalCluster() {
    if (!isQzMode() || myClusterPtr == nullptr || myClusterPtr->clusterName == nullptr)
        return 0;
    return strcmp(roqParams[RQP_NQX_QZ].value, myClusterPtr->clusterName) == 0 ? 1 : 0;
}
