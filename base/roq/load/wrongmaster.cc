// The wrong-master answer.  First form: the call is recorded and the answer
// names the master of the host table; the fresh lookup of the master's
// address in the name service's DHCP mode joins it with that mode.
#include "base/roq/load/wrongmaster.h"

#include <netinet/in.h>

#include <cstdio>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/core/callrecord.h"
#include "base/roq/core/reply.h"
#include "msg/records_cluster.h"
#include "msg/records_shared.h"
#include "msg/reqcode.h"

void wrongMaster(const struct sockaddr* from, char* buf, const ZEBHeader* reqHdr, int chan) {
    (void)buf;
    recordCall("wrongMaster(%d,%d)", reqHdr->opCode, chan);
    const clusterNode* c = myClusterPtr;
    if (c == nullptr || !c->masterKnown || c->masterPtr == nullptr) {
        errorBack(from, reqHdr, ROQE_MASTER_UNKNOWN, chan);
        return;
    }
    const hostNode* m = c->masterPtr;
    masterInfo info = {};
    snprintf(info.hostName, sizeof info.hostName, "%s", m->hostName ? m->hostName : "");
    for (int i = 0; i < m->naddr && m->addr != nullptr; i++)
        if (m->addr[i].ss_family == AF_INET) {
            info.addr = reinterpret_cast<const struct sockaddr_in*>(&m->addr[i])->sin_addr.s_addr;
            break;
        }
    info.portno = m->statInfo.port;
    replyMsg("wrongMaster", from, reqHdr, chan, ROQE_WRONG_MASTER, &info,
             xdrCoder_<&xdr_masterInfo>, 16384);
}
