// The wrong-master answer.  In the DHCP mode of the host table a host's
// address may have moved since its record was made, so the master's address
// comes from a fresh look-up there, made off the loop: any sender can ask
// for this answer, and a name service that is slow or silent may not hold
// the loop.  Until the reply is in, the record's address is told.
#include "base/roq/serve/wrongmaster.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/serve/reply.h"
#include "msg/namecache.h"
#include "msg/records_cluster.h"
#include "msg/records_shared.h"
#include "msg/reqcode.h"
#include "util/logger.h"

namespace {

// The first IPv4 address of a lookup list, network order; 0 when none.
uint32_t firstV4(const struct addrinfo* list) {
    for (const struct addrinfo* a = list; a != nullptr; a = a->ai_next)
        if (a->ai_addr != nullptr && a->ai_addr->sa_family == AF_INET)
            return reinterpret_cast<const struct sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    return 0;
}

}  // namespace

void wrongMaster(const struct sockaddr* from, char* buf, const ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "wrongMaster()";
    (void)buf;
    const clusterNode* c = myClusterPtr;
    if (c == nullptr || !c->masterKnown || c->masterPtr == nullptr) {
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: Sending s=%d to %s with roqReplyCode <%d>", fname, chan,
                      "requester", ROQE_MASTER_UNKNOWN);
        errorBack(from, reqHdr, ROQE_MASTER_UNKNOWN, chan);
        return;
    }
    const hostNode* m = c->masterPtr;
    masterInfo info = {};
    snprintf(info.hostName, sizeof info.hostName, "%s", m->hostName ? m->hostName : "");
    struct addrinfo* fresh = nullptr;
    if (isDhcpMode() && m->hostName != nullptr)
        fresh = lookUpOffLoop(
            from, [m] { return ns_refreshEntryByName_(m->hostName); },
            [](struct addrinfo * partial) -> struct addrinfo* {
                if (partial != nullptr)
                    ns_freeAddrinfo_(partial);
                return nullptr;
            });
    if (fresh != nullptr) {
        info.addr = firstV4(fresh);
        ns_freeAddrinfo_(fresh);
    } else {
        for (int i = 0; i < m->naddr && m->addr != nullptr; i++)
            if (m->addr[i].sa.sa_family == AF_INET) {
                info.addr =
                    reinterpret_cast<const struct sockaddr_in*>(&m->addr[i])->sin_addr.s_addr;
                break;
            }
    }
    info.portno = m->statInfo.port;
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: Sending s=%d to %s with roqReplyCode <%d>", fname, chan,
                  info.hostName, ROQE_WRONG_MASTER);
    replyMsg("wrongMaster", from, reqHdr, chan, ROQE_WRONG_MASTER, &info,
             xdrCoder_<&xdr_masterInfo>, 16384);
}
