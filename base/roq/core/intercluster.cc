// The exchange between the masters of several clusters.
//
// Discovery: every third periodic pass the master sends a master query
// (102) to one configured address of each remote cluster whose master it
// does not know, rotating through the addresses.  The answer (105) names
// the master; its address must be one the cluster is configured with
// before a channel is opened to it, so a datagram cannot send this master
// to an arbitrary host.  Both sides then describe their clusters (200) and
// the lower-numbered cluster's channel survives when both connected.
//
// What then flows on the channel (hosts, loads and shared resources) is
// interclusterinfo.cc's.
#include "base/roq/core/intercluster.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedfile.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/clusinfo.h"
#include "base/roq/core/hostinfo.h"
#include "base/roq/core/livereconf.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/daemonrec.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/tcpconn.h"
#include "base/roq/serve/tcpreply.h"
#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/framing.h"
#include "msg/namecache.h"
#include "msg/nsreverse.h"
#include "msg/rec_hostinfo.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "util/logger.h"

clusterNode* clusterMap[CLUSTER_MAP_SIZE];

namespace {

std::map<const clusterNode*, remoteClusterInfo>& remoteInfos() {
    static std::map<const clusterNode*, remoteClusterInfo> m;
    return m;
}

int discoveryCounter;

int clusterRegCoder(XDR* xdrs, void* record, ZEBHeader*, void*) {
    return xdr_clusterReg(xdrs, static_cast<clusterReg*>(record));
}

int clustInfoCoder(XDR* xdrs, void* record, ZEBHeader* hdr, void*) {
    return xdr_clustInfo(xdrs, static_cast<clustInfo*>(record), hdr);
}

const struct sockaddr* asSa(const struct sockaddr_storage* a) {
    return reinterpret_cast<const struct sockaddr*>(a);
}

// The first IPv4 address of a host record, network order; 0 when none.
uint32_t hostIPv4(const hostNode* h) {
    for (int i = 0; h != nullptr && h->addr != nullptr && i < h->naddr; i++)
        if (h->addr[i].sa.sa_family == AF_INET)
            return reinterpret_cast<const struct sockaddr_in*>(&h->addr[i])->sin_addr.s_addr;
    return 0;
}

bool isLocal(const clusterNode* c) {
    return c == myClusterPtr;
}

// 1 when addr is one of the cluster's configured addresses other than the
// wildcard.
bool configuredAddr(const clusterNode* c, const struct sockaddr* addr) {
    for (int i = 0; i < c->nServerAddr && i < CLUSTER_SERVER_ADDRS; i++) {
        const struct sockaddr* conf = asSa(&c->serverAddr[i]);
        if (isAnyOrLoopbackAddr_(conf, 2))
            continue;
        if (cmpSockAddrMapped_(conf, addr) == 0)
            return true;
    }
    return false;
}

// Another cluster's master speaks only from a port that root alone can
// bind on its host, unless the cluster waived that with
// NQX_XF_NON_PRIVILEGED_PORTS=Y (a debug level waives every proof).
bool remotePortOk(const struct sockaddr* from) {
    if (debugLevel != 0 || !xfPrivPorts)
        return true;
    const int port = ntohs(static_cast<uint16_t>(getSockAddrPort_(from)));
    return port >= 512 && port <= 1023;
}

void setPeerFlagsFromStatus(clusterNode* c, int status, bool accepts) {
    const uint32_t keep = c->status & (CLUST_STAT_EQUIV | CLUST_STAT_ACCEPT);
    uint32_t set = CLUST_STAT_EXCHANGE | CLUST_STAT_CONN | CLUST_STAT_INFO | keep;
    if (accepts)
        set |= CLUST_STAT_INFO_FLAG8;
    if (status & CLUST_STAT_QZ)
        set |= CLUST_STAT_QZ;
    changeClusterStatus(c, ~0xffffu, set);
}

// Words enough for count bits, copied from a bit array of have words.
std::vector<uint32_t> paddedBits(const uint32_t* words, int have, int count) {
    std::vector<uint32_t> out(static_cast<size_t>(count > 0 ? count / 32 + 1 : 1), 0u);
    for (size_t i = 0; i < out.size() && words != nullptr && static_cast<int>(i) < have; i++)
        out[i] = words[i];
    return out;
}

bool bitSet(const uint32_t* words, int i) {
    return words != nullptr && (words[i / 32] & (1u << (i % 32))) != 0;
}

// Bit i of a bit array of *have words, grown as needed.
void setBit(uint32_t** words, int* have, int i) {
    const int need = i / 32 + 1;
    if (need > *have) {
        void* grown = realloc(*words, sizeof(uint32_t) * static_cast<size_t>(need));
        if (grown == nullptr)
            return;
        *words = static_cast<uint32_t*>(grown);
        memset(*words + *have, 0, sizeof(uint32_t) * static_cast<size_t>(need - *have));
        *have = need;
    }
    (*words)[i / 32] |= 1u << (i % 32);
}

// Takes the peer's host types and models known locally into the cluster's
// bit arrays.
void takeTypesAndModels(clusterNode* c, const clustInfo& info) {
    static const char fname[] = "rcvClustInfo";
    const struct shortInfo& t = info.nameTables;
    c->typeClass = 0;
    c->modelClass = 0;
    if (c->hostTypeBitMaps != nullptr)
        memset(c->hostTypeBitMaps, 0, sizeof(uint32_t) * static_cast<size_t>(c->typeBitWords));
    if (c->hostModelBitMaps != nullptr)
        memset(c->hostModelBitMaps, 0, sizeof(uint32_t) * static_cast<size_t>(c->modelBitWords));
    for (int i = 0; i < t.nTypes && i < NQ_MAX_TYPES; i++) {
        const bool has = info.hostTypeBitMaps != nullptr && info.nTypes > 0
                             ? i < info.nTypes && bitSet(info.hostTypeBitMaps, i)
                             : i < 32 && (info.typeClass & (1 << i)) != 0;
        if (!has || t.hostTypes[i] == nullptr)
            continue;
        const int no = findShortInfoHostTypeNo(t.hostTypes[i]);
        if (no >= 0)
            setClassBit(&c->hostTypeBitMaps, &c->typeBitWords, &c->typeClass, no);
    }
    if (c->typeClass == 0)
        nq_logmsg(LOG_WARNING,
                  "%s: local cluster does not know any host type defined by remote cluster <%s>",
                  fname, c->clusterName);
    for (int i = 0; i < t.nModels && i < NQ_MAX_MODELS; i++) {
        const bool has = info.hostModelBitMaps != nullptr && info.nModels > 0
                             ? i < info.nModels && bitSet(info.hostModelBitMaps, i)
                             : i < 32 && (info.modelClass & (1 << i)) != 0;
        if (!has || t.hostModels[i] == nullptr)
            continue;
        const int no = findRemoteModelNo(t.hostModels[i]);
        if (no >= 0)
            setClassBit(&c->hostModelBitMaps, &c->modelBitWords, &c->modelClass, no);
    }
    if (c->modelClass == 0)
        nq_logmsg(LOG_WARNING,
                  "%s: local cluster does not know any host model defined by remote cluster <%s>",
                  fname, c->clusterName);
}

void takeResources(clusterNode* c, const clustInfo& info) {
    static const char fname[] = "rcvClustInfo";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG1, "%s: clusInfo->nRes=%d", fname, info.nRes);
    if (info.nRes != shortInfo.nRes)
        nq_logmsg(
            LOG_WARNING,
            "Number of resources is different in remote cluster [%s]. local=[%d], remote=[%d]",
            c->clusterName, shortInfo.nRes, info.nRes);
    if (c->resBitMaps != nullptr)
        memset(c->resBitMaps, 0, sizeof(uint32_t) * static_cast<size_t>(c->resBitWords));
    const struct shortInfo& t = info.nameTables;
    for (int i = 0; i < info.nRes && i < t.nRes; i++) {
        if (!bitSet(info.resBitMaps, i) || t.resName == nullptr || t.resName[i] == nullptr)
            continue;
        const int no = findShortInfoResNo(t.resName[i]);
        if (no < 0)
            continue;
        const int tab = findResTableNo(t.resName[i]);
        if (tab < 0 || allInfo.resTable[tab].valueType != 0)
            continue;
        setBit(&c->resBitMaps, &c->resBitWords, no);
    }
    c->nRes = info.nRes;
}

// Takes the peer's administrators.  false without memory.
bool takeAdmins(clusterNode* c, const clustInfo& info) {
    std::vector<char*> names;
    int* ids = nullptr;
    if (info.nAdmins > 0) {
        ids = static_cast<int*>(calloc(static_cast<size_t>(info.nAdmins), sizeof(int)));
        if (ids == nullptr)
            return false;
    }
    for (int i = 0; i < info.nAdmins; i++) {
        char* n = strdup(info.admins[i] != nullptr ? info.admins[i] : "");
        if (n == nullptr) {
            for (char* p : names)
                free(p);
            free(ids);
            return false;
        }
        names.push_back(n);
        ids[i] = info.adminIds != nullptr ? info.adminIds[i] : 0;
    }
    char** arr = nullptr;
    if (!names.empty()) {
        arr = static_cast<char**>(calloc(names.size(), sizeof(char*)));
        if (arr == nullptr) {
            for (char* p : names)
                free(p);
            free(ids);
            return false;
        }
        memcpy(arr, names.data(), names.size() * sizeof(char*));
    }
    if (c->adminNames != nullptr)
        for (int i = 0; i < c->nAdmins; i++)
            free(c->adminNames[i]);
    free(c->adminNames);
    free(c->adminIds);
    c->adminNames = arr;
    c->adminIds = ids;
    c->nAdmins = info.nAdmins;
    return true;
}

// Replaces the cluster's load-index names by the received ones (taken
// over; the array gets the null end the cluster records keep).
void takeIndexNames(clusterNode* c, clustInfo* info) {
    if (c->indexNames != nullptr) {
        for (char** p = c->indexNames; *p != nullptr; p++)
            free(*p);
        free(c->indexNames);
        c->indexNames = nullptr;
    }
    if (info->indexNames == nullptr || info->numIndx <= 0)
        return;
    char** arr = static_cast<char**>(calloc(static_cast<size_t>(info->numIndx) + 1, sizeof(char*)));
    if (arr == nullptr)
        return;
    for (int i = 0; i < info->numIndx; i++) {
        arr[i] = info->indexNames[i] != nullptr ? info->indexNames[i] : strdup("");
        info->indexNames[i] = nullptr;
    }
    free(info->indexNames);
    info->indexNames = nullptr;
    c->indexNames = arr;
}

// Answers on the old channel; false when it is dead (then closed).
bool oldChannelAlive(int old) {
    static const char fname[] = "rcvClustInfo";
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(chanSock_(old), reinterpret_cast<struct sockaddr*>(&peer), &len) != 0) {
        nq_logmsg(LOG_ERR, "%s: Unknown peer for channel<%d>: %m", fname, old);
        closeChannel(old);
        return false;
    }
    chanBuffer* buf = nullptr;
    if (chanAllocBuf_(&buf, 64) < 0) {
        nq_logmsg(LOG_ERR, "%s:ping for channel <%d> failed", fname, old);
        closeChannel(old);
        return false;
    }
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQ_PING;
    const int n = encodeHdrToBuf_(buf->data, &hdr) ? getHdrSize_() : -1;
    if (n < 0 || (buf->len = n, chanEnqueue_(old, buf) < 0)) {
        chanFreeBuf_(buf);
        nq_logmsg(LOG_ERR, "%s:ping for channel <%d> failed", fname, old);
        closeChannel(old);
        return false;
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s:channel <%d> seems ok", fname, old);
    return true;
}

}  // namespace

void findClusterMasters() {
    static const char fname[] = "findClusterMasters()";
    if (++discoveryCounter < 3)
        return;
    discoveryCounter = 0;
    if (myClusterPtr == nullptr || myHostPtr == nullptr)
        return;
    std::vector<char> buf(16384);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQ_MASTER_WHO;
    clusterReg reg = {};
    snprintf(reg.clusterName, sizeof reg.clusterName, "%s",
             myClusterPtr->clusterName ? myClusterPtr->clusterName : "");
    snprintf(reg.masterName, sizeof reg.masterName, "%s",
             myHostPtr->hostName ? myHostPtr->hostName : "");
    reg.addr = hostIPv4(myHostPtr);
    reg.port = roqPort;
    if (!xdr_encodeMsg_ZEB(&xdrs, &reg, &hdr, clusterRegCoder, 0, nullptr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_ZEBHeader/xdr_string");
        xdr_destroy(&xdrs);
        return;
    }
    const int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr) {
        if (isLocal(c) || !(c->status & CLUST_STAT_EXCHANGE) || c->masterKnown)
            continue;
        if (c->nServerAddr <= 0)
            continue;
        if (c->nextServerAddr < 0 || c->nextServerAddr >= c->nServerAddr)
            c->nextServerAddr = 0;
        struct sockaddr_storage to = c->serverAddr[c->nextServerAddr];
        setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&to), roqPort);
        char text[80];
        addrText(asSa(&to), text, sizeof text);
        if ((logClass & LC_COMM) && (logClass & LC_TRACE))
            nq_logmsg(LOG_DEBUG,
                      "findClusterMasters: Sending request to ROQ on host %s in cluster %s", text,
                      c->clusterName);
        countRecv(ROQ_MASTER_WHO);
        if (sendToDaemon(buf.data(), len, asSa(&to)) < 0) {
            nq_logmsg(LOG_ERR, "%s: Failed to send request to ROQ on host %s in cluster %s: %m",
                      fname, text, c->clusterName);
            continue;
        }
        c->nextServerAddr = (c->nextServerAddr + 1) % c->nServerAddr;
    }
}

void tellMasterWho(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "tellMasterWho()";
    (void)xdrs;
    char text[80];
    if (chan < 0 && !roqPortOk(from))
        return;
    struct sockaddr_storage to = {};
    memcpy(&to, from, static_cast<size_t>(sockAddrLen_(from) > 0 ? sockAddrLen_(from) : 0));
    const char* mapping = roqParams[RQP_NQX_XF_ALLOW_ADDRESS_MAPPING].value;
    if (chan < 0 && mapping != nullptr && strcasecmp(mapping, "y") == 0 &&
        getSockAddrPort_(from) != roqPort) {
        if (logClass & (LC_COMM | LC_MULTI))
            nq_logmsg(LOG_DEBUG, "%s: Change the source port <%d> to ROQ port <%d>", fname,
                      ntohs(static_cast<uint16_t>(getSockAddrPort_(from))), ntohs(roqPort));
        setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&to), roqPort);
    }
    if (myClusterPtr == nullptr)
        return;
    const hostNode* m =
        myClusterPtr->masterKnown ? myClusterPtr->masterPtr : myClusterPtr->prevMasterPtr;
    if (m == nullptr)
        return;
    clusterReg reg = {};
    snprintf(reg.clusterName, sizeof reg.clusterName, "%s",
             myClusterPtr->clusterName ? myClusterPtr->clusterName : "");
    snprintf(reg.masterName, sizeof reg.masterName, "%s", m->hostName ? m->hostName : "");
    reg.addr = hostIPv4(m);
    reg.port = m->statInfo.port != 0 ? m->statInfo.port : roqPort;
    std::vector<char> buf(8192);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQ_CLUSTER_ANN;
    if (!xdr_encodeMsg_ZEB(&x, &reg, &hdr, clusterRegCoder, 0, nullptr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_encodeMsg_ZEB");
        xdr_destroy(&x);
        return;
    }
    const int len = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    addrText(asSa(&to), text, sizeof text);
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "tellMasterWho: Transmiting master identification to %s", text);
    int rc;
    if (chan < 0) {
        const int code = reqHdr->opCode;
        if (code >= 1 && code < IO_CODES)
            countReply(code);
        else
            logInvalidRequest(code, from);
        rc = sendToDaemon(buf.data(), len, asSa(&to));
    } else {
        rc = tcpQueueReply(chan, buf.data(), len);
    }
    if (rc < 0)
        nq_logmsg(LOG_ERR, "%s: Failed to transmit master identification to %s: %M", fname, text);
}

void clusterRegister(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr) {
    static const char fname[] = "clusterRegister";
    char text[80];
    if (!roqPortOk(from))
        return;
    clusterReg reg = {};
    if (!xdr_clusterReg(xdrs, &reg)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_clusterReg");
        return;
    }
    clusterNode* c = findClusterByName(clusterNodeList, reg.clusterName);
    if (c == nullptr || isLocal(c) || !(c->status & CLUST_STAT_EXCHANGE) || c->masterKnown)
        return;
    // Only a configured server of that cluster names its master: anyone
    // else could steer this master's connection.
    if (debugLevel == 0 && !configuredAddr(c, from)) {
        if (logClass & (LC_COMM | LC_MULTI))
            nq_logmsg(LOG_DEBUG,
                      "%s: announcement for cluster <%s> from <%s> ignored: not one of "
                      "its configured servers",
                      fname, c->clusterName, addrText(from, text, sizeof text));
        return;
    }
    // The name comes from a datagram, whose source anyone may forge: it
    // is asked off the loop, and the announcement let go meanwhile (the
    // other cluster's master announces again).
    bool asked = false;
    errno = 0;
    struct addrinfo* list =
        listOffLoop(from, &asked, [&reg] { return ns_getAddrinfoByName_(reg.masterName); });
    if (asked)
        return;
    const int lookupErrno = errno;
    char* name = strdup(reg.masterName);
    if (name == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "malloc", reg.masterName);
        ns_freeAddrinfo_(list);
        return;
    }
    free(c->masterName);
    c->masterName = name;
    auto dropName = [&]() {
        c->masterKnown = 0;
        free(c->masterName);
        c->masterName = nullptr;
    };
    if (list == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, errmsg: %s.", fname, "ns_getAddrinfoByName_",
                  reg.masterName, lookupErrno != 0 ? strerror(lookupErrno) : "");
        dropName();
        return;
    }
    // Only an address the cluster is configured with is connected to: the
    // name comes from a datagram.
    struct sockaddr_storage target = {};
    bool found = false;
    for (const struct addrinfo* a = list; a != nullptr && !found; a = a->ai_next) {
        if (a->ai_addr != nullptr && configuredAddr(c, a->ai_addr)) {
            sockAddrToSlot_(&target, sizeof target, a->ai_addr, a->ai_addrlen);
            found = true;
        }
    }
    ns_freeAddrinfo_(list);
    if (!found) {
        nq_logmsg(LOG_ERR,
                  "%s: Host <%s> in cluster <%s> not configured as possible master. Peer was <%s>",
                  fname, reg.masterName, c->clusterName, addrText(from, text, sizeof text));
        dropName();
        return;
    }
    c->masterKnown = 1;
    // The other cluster's master believes this connection only from a port
    // that root alone can bind; root always sends from one.
    const bool reserved = xfPrivPorts || geteuid() == 0;
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG,
                  reserved ? "%s: ROQ will use privileged ports"
                           : "%s: ROQ will not use privileged ports",
                  fname);
    const int ch = chanOpenExt_(asSa(&target), reg.port, reserved ? CHAN_OPT_PRIV_PORT : 0);
    if (ch < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", fname, "chanOpenExt_", chanErrno);
        dropName();
        return;
    }
    if (ch >= CLUSTER_MAP_SIZE) {
        chanClose_(ch);
        nq_logmsg(LOG_ERR, "%s: Can't maintain this big clusterMap[%d], Connection from %s dropped",
                  fname, ch, addrText(from, text, sizeof text));
        return;
    }
    clusterMap[ch] = c;
    c->masterChannel = ch;
    remoteInfo(c)->peerVersion = reqHdr->version;
    if (logClass & LC_MULTI)
        nq_logmsg(LOG_DEBUG, "Opened channel %d to cluster %s master <%s>", ch, c->clusterName,
                  c->masterName);
}

void sendClustInfo(int chan) {
    static const char fname[] = "sendClustInfo";
    clusterNode* peer = chan >= 0 && chan < CLUSTER_MAP_SIZE ? clusterMap[chan] : nullptr;
    if (peer == nullptr || myClusterPtr == nullptr)
        return;
    const int v = remoteInfo(peer)->peerVersion != 0 ? remoteInfo(peer)->peerVersion
                                                     : static_cast<int>(ZEB_PROTOCOL_VERSION);
    const sharedInfo* all = getAllInfoByVersion(v);
    struct shortInfo* tables = getShortInfoByVersion(v);
    clustInfo info = {};
    snprintf(info.clusterName, sizeof info.clusterName, "%s", myClusterPtr->clusterName);
    snprintf(info.masterName, sizeof info.masterName, "%s",
             myHostPtr && myHostPtr->hostName ? myHostPtr->hostName : "");
    snprintf(info.managerName, sizeof info.managerName, "%s",
             myClusterPtr->managerName ? myClusterPtr->managerName : "");
    info.managerId = myClusterPtr->managerId;
    info.status = myClusterPtr->clusterNo;
    if (peer->status & CLUST_STAT_ACCEPT)
        info.status += CLUST_STAT_ACCEPT;
    if (isQzMode())
        info.status += static_cast<int>(CLUST_STAT_QZ);
    // The count clients of the cluster-information request see.
    int servers = myClusterPtr->numServers;
    for (const hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr)
        if ((h->hostFlags & HFLAG_DYNAMIC) && (h->hostFlags & HFLAG_JOBVM))
            servers--;
    info.numServers = servers;
    info.numClients = myClusterPtr->numClients;
    info.resClass = myClusterPtr->resClass;
    info.typeClass = myClusterPtr->typeClass;
    info.modelClass = myClusterPtr->modelClass;
    info.numIndx = all->numIndx;
    info.numUsrIndx = all->numUsrIndx;
    info.nAdmins = myClusterPtr->adminNames != nullptr ? myClusterPtr->nAdmins : 0;
    info.admins = myClusterPtr->adminNames;
    info.adminIds = myClusterPtr->adminIds;
    std::vector<uint32_t> res =
        paddedBits(myClusterPtr->resBitMaps, myClusterPtr->resBitWords, tables->nRes);
    info.nRes = tables->nRes;
    info.resBitMaps = res.data();
    info.clusterAttr = remoteInfo(myClusterPtr)->attr;
    info.nameTables = *tables;
    std::vector<std::string> names(static_cast<size_t>(info.numIndx > 0 ? info.numIndx : 0));
    for (int i = 0; i < info.numIndx; i++) {
        const char* n = nullptr;
        if (myClusterPtr->indexNames != nullptr) {
            bool ended = false;
            for (int k = 0; k <= i; k++)
                if (myClusterPtr->indexNames[k] == nullptr) {
                    ended = true;
                    break;
                }
            if (!ended)
                n = myClusterPtr->indexNames[i];
        }
        if (n == nullptr && liTable != nullptr && i < liTableSize)
            n = liTable[i].name;
        names[static_cast<size_t>(i)] = n != nullptr ? n : "";
    }
    std::vector<char*> namePtrs;
    for (std::string& s : names)
        namePtrs.push_back(s.data());
    info.indexNames = namePtrs.empty() ? nullptr : namePtrs.data();
    std::vector<uint32_t> types =
        paddedBits(myClusterPtr->hostTypeBitMaps, myClusterPtr->typeBitWords, tables->nTypes);
    std::vector<uint32_t> models =
        paddedBits(myClusterPtr->hostModelBitMaps, myClusterPtr->modelBitWords, tables->nModels);
    info.nTypes = tables->nTypes;
    info.hostTypeBitMaps = types.data();
    info.nModels = tables->nModels;
    info.hostModelBitMaps = models.data();
    snprintf(info.authMethodAccept, sizeof info.authMethodAccept, "%s",
             peer->authMethod ? peer->authMethod : "");

    // Size: fixed part, strings and arrays, and the name tables.
    size_t size = 4096 + 4 * (res.size() + types.size() + models.size());
    for (int i = 0; i < info.nAdmins; i++)
        size += 16 + (info.admins[i] ? strlen(info.admins[i]) : 0);
    size += static_cast<size_t>(info.numIndx) * (NQ_NAME_LEN + 8);
    size +=
        static_cast<size_t>(tables->nRes + tables->nTypes + tables->nModels) * (NQ_NAME_LEN + 12);
    chanBuffer* buf = nullptr;
    if (chanAllocBuf_(&buf, static_cast<int>(size)) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "chanAllocBuf_");
        return;
    }
    XDR x;
    xdrmem_create(&x, buf->data, static_cast<u_int>(size), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQ_CLUST_INFO;
    hdr.reserved0 = sharedCheckSum;
    if (!xdr_encodeMsg_ZEB(&x, &info, &hdr, clustInfoCoder, 0, nullptr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_encodeMsg_ZEB");
        xdr_destroy(&x);
        chanFreeBuf_(buf);
        return;
    }
    buf->len = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    if (logClass & LC_MULTI)
        nq_logmsg(LOG_DEBUG, "%s: Sending on channel <%d> with length <%d>", fname, chan, buf->len);
    if (chanEnqueue_(chan, buf) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", fname, "chanEnqueue_", chanErrno);
        chanFreeBuf_(buf);
    }
}

void acceptAuthMethod(clusterNode* cluster, const char* method) {
    free(remoteInfo(cluster)->authMethodInUse);
    remoteInfo(cluster)->authMethodInUse = nullptr;
    if (cluster->authMethod != nullptr && cluster->authMethod[0] != '\0' && method != nullptr &&
        method[0] != '\0' && strcmp(cluster->authMethod, method) == 0)
        remoteInfo(cluster)->authMethodInUse = strdup(method);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Authenication method <%s> in use", "acceptAuthMethod",
                  remoteInfo(cluster)->authMethodInUse ? remoteInfo(cluster)->authMethodInUse
                                                       : "DEFAULT");
}

void rcvClustInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "rcvClustInfo";
    char text[80];
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: received from channel <%d>", fname, chan);
    struct sockaddr_storage peer = {};
    socklen_t plen = sizeof peer;
    if (getpeername(chanSock_(chan), reinterpret_cast<struct sockaddr*>(&peer), &plen) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "getpeername", chan);
        closeChannel(chan);
        return;
    }
    // A connection that the other master opened from an ordinary port may
    // be any user's of that host; the ones this master opened are known.
    const bool accepted = chan < 0 || chan >= CLUSTER_MAP_SIZE || clusterMap[chan] == nullptr;
    if (accepted && !remotePortOk(asSa(&peer))) {
        nq_logmsg(LOG_WARNING,
                  "%s: Cluster information from <%s> refused: not from a reserved port", fname,
                  addrText(asSa(&peer), text, sizeof text));
        closeChannel(chan);
        return;
    }
    // Any root of any host can connect from a reserved port: its name is
    // asked off the loop, and until the answer is in the connection is
    // closed as for a name that cannot be had (the other master comes again
    // at its next exchange).
    struct addrinfo* peerList = peerAddrinfoOffLoop(asSa(&peer));
    if (peerList == nullptr) {
        nq_logmsg(LOG_ERR, "%s: the name of <%s> is not known (yet): connection closed", fname,
                  addrText(asSa(&peer), text, sizeof text));
        closeChannel(chan);
        return;
    }
    struct PeerList {
        addrinfo* l;
        ~PeerList() { ns_freeAddrinfo_(l); }
    } peerHold{peerList};
    const char* peerName = peerList->ai_canonname != nullptr
                               ? peerList->ai_canonname
                               : addrText(asSa(&peer), text, sizeof text);
    if (reqHdr->version < 5 && reqHdr->reserved0 != 0 && reqHdr->reserved0 != sharedCheckSum) {
        nq_logmsg(LOG_ERR,
                  "%s: Check sum of zeb.shared file for my cluster is <%d>, <%d> for other cluster "
                  "(whose master is %s, %s), which runs the ROQ (version %d) and may have "
                  "different zeb.shared file, reject cluster info reply",
                  fname, sharedCheckSum, reqHdr->reserved0, peerName,
                  addrText(asSa(&peer), text, sizeof text), reqHdr->version);
        closeChannel(chan);
        return;
    }
    clustInfo info;
    if (!xdr_clustInfo(xdrs, &info, reqHdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_clustInfo");
        closeChannel(chan);
        return;
    }
    struct InfoHold {
        clustInfo* i;
        ~InfoHold() {
            XDR fx;
            xdrmem_create(&fx, nullptr, 0, XDR_FREE);
            xdr_clustInfo(&fx, i, nullptr);
        }
    } infoHold{&info};
    const bool accepts = (info.status & CLUST_STAT_ACCEPT) != 0;
    info.status &= ~static_cast<int>(CLUST_STAT_ACCEPT);
    clusterNode* c = findClusterByName(clusterNodeList, info.clusterName);
    if (c == nullptr || isLocal(c)) {
        nq_logmsg(LOG_ERR, "%s: Unknown cluster name <%s>", fname, info.clusterName);
        closeChannel(chan);
        return;
    }
    bool configured = false;
    for (const addrinfo* a = peerList; a != nullptr && !configured; a = a->ai_next)
        configured = a->ai_addr != nullptr && configuredAddr(c, a->ai_addr);
    if (!configured) {
        nq_logmsg(LOG_ERR,
                  "%s: Host <%s> in cluster <%s> not configured as possible master. Peer was <%s>",
                  fname, peerName, c->clusterName, addrText(asSa(&peer), text, sizeof text));
        closeChannel(chan);
        return;
    }
    if (logClass & LC_MULTI)
        nq_logmsg(LOG_DEBUG, "%s: Received info from cluster <%s> master <%s>", fname,
                  c->clusterName, info.masterName);
    const int old = c->masterChannel;
    if (old >= 0 && old != chan) {
        if (myClusterPtr->clusterNo > c->clusterNo) {
            nq_logmsg(LOG_ERR, "%s: Shutting down connection to cluster <%s>", fname,
                      c->clusterName);
            closeChannel(old);
        } else {
            if (oldChannelAlive(old))
                closeChannel(chan);
            return;
        }
    }
    if (clusterMap[chan] == nullptr) {
        clusterMap[chan] = c;
        chanSetMaxBody_(chan, 0);  // another cluster's master: a peer of the daemons
        c->masterChannel = chan;
        remoteInfo(c)->peerVersion = reqHdr->version;
        sendClustInfo(chan);
    }
    if (!(c->status & CLUST_STAT_EXCHANGE))
        return;

    setPeerFlagsFromStatus(c, info.status, accepts);
    c->masterKnown = 1;
    c->masterChannel = chan;
    free(c->masterName);
    c->masterName = strdup(peerName);
    free(c->managerName);
    c->managerName = strdup(info.managerName);
    c->managerId = info.managerId;
    snprintf(remoteInfo(c)->text, sizeof remoteInfo(c)->text, "%s", info.authMethods);
    remoteInfo(c)->attr = info.clusterAttr;
    acceptAuthMethod(c, info.authMethodAccept);
    c->resClass = info.resClass;
    c->numServers = info.numServers;
    c->numClients = info.numClients;
    c->remoteNumIndx = info.numIndx;
    c->remoteNumUsrIndx = info.numUsrIndx;
    c->remoteCount3 = info.reservedCount;
    takeIndexNames(c, &info);
    freeShortInfo(remoteInfo(c)->nameTables);
    remoteInfo(c)->nameTables = reqHdr->version >= 5 ? copyShortInfo(&info.nameTables) : nullptr;
    takeTypesAndModels(c, info);
    takeResources(c, info);
    if (info.numIndx != allInfo.numIndx)
        nq_logmsg(LOG_WARNING,
                  "num of index is different with remote cluster [%s]. local=[%d], remote=[%d]",
                  c->clusterName, allInfo.numIndx, info.numIndx);
    if (remoteInfo(c)->nameTables == nullptr && (logClass & LC_MULTI))
        nq_logmsg(LOG_DEBUG,
                  "%s: got no short ZEB resource information from cluster <%s>. Assume it is using "
                  "the same zeb.shared file",
                  fname, c->clusterName);
    if (!takeAdmins(c, info)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        closeChannel(chan);
        return;
    }
    ZEBHeader ask;
    initZEBHeader_(&ask);
    ask.opCode = ROQ_GET_HOSTINFO;
    reqInfo(c, &ask);
    ask.opCode = ROQ_LOAD_REQ;
    reqInfo(c, &ask);
    if (isQzLocalCluster() && answersSharedRscInfo(c)) {
        ask.opCode = ROQ_GET_RESOUINFO;
        reqInfo(c, &ask);
    }
}

void reqInfo(clusterNode* cluster, const ZEBHeader* reqHdr) {
    static const char fname[] = "reqInfo";
    int code;
    uint32_t flag;
    const char* kind;
    switch (reqHdr->opCode) {
        case ROQ_GET_HOSTINFO:
            code = ROQ_HINFO_REQ;
            flag = CLUST_STAT_HINFO_REQ;
            kind = "HINFO";
            break;
        case ROQ_PLACEMENT:
        case ROQ_LOAD_REQ:
            code = ROQ_LINFO_REQ;
            flag = CLUST_STAT_LOAD_REQ;
            kind = "LINFO";
            break;
        case ROQ_GET_RESOUINFO:
            code = ROQ_SHARED_RSC_INFO_REQ;
            flag = CLUST_STAT_RES_REQ;
            kind = "SHARED_RSC_INFO";
            break;
        default:
            return;
    }
    if (cluster->status & flag)
        return;
    chanBuffer* buf = nullptr;
    if (chanAllocBuf_(&buf, 64) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        return;
    }
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = static_cast<int16_t>(code);
    if (!encodeHdrToBuf_(buf->data, &hdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_ZEBHeader");
        chanFreeBuf_(buf);
        return;
    }
    buf->len = getHdrSize_();
    if (chanEnqueue_(cluster->masterChannel, buf) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", fname, "chanEnqueue_", chanErrno);
        chanFreeBuf_(buf);
        return;
    }
    changeClusterStatus(cluster, 0, flag);
    if (logClass & LC_MULTI)
        nq_logmsg(LOG_DEBUG, "%s: type=%s, To=%s on channel <%d>", fname, kind,
                  cluster->clusterName, cluster->masterChannel);
}

void announceNewHost(const char* hostName) {
    for (int chan = 0; chan < CLUSTER_MAP_SIZE; chan++) {
        clusterNode* c = clusterMap[chan];
        if (c == nullptr || isLocal(c) || !(c->status & CLUST_STAT_EXCHANGE) ||
            !(c->status & CLUST_STAT_CONN))
            continue;
        if (logClass2 != nullptr && logClass2[LC2_LIVECONF] == '1')
            nq_logmsg(LOG_DEBUG, "%s: announce new added host <%s> to cluster <%s>",
                      "announceNewHost", hostName ? hostName : "", c->clusterName);
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        hdr.opCode = ROQ_HINFO_REQ;
        sendInfo(nullptr, &hdr, chan);
    }
}

uint32_t clusterBitOf(int clusterNo) {
    return 1u << (static_cast<unsigned>(clusterNo) & 31u);
}

int answersSharedRscInfo(const clusterNode* cluster) {
    return (cluster->status & CLUST_STAT_QZ) || remoteInfo(cluster)->peerVersion >= 26 ? 1 : 0;
}

void clusterChannelClosed(int chan) {
    clusterNode* c = chan >= 0 && chan < CLUSTER_MAP_SIZE ? clusterMap[chan] : nullptr;
    if (c == nullptr)
        return;
    c->masterKnown = 0;
    const uint32_t keep =
        c->status & (CLUST_STAT_EQUIV | CLUST_STAT_ACCEPT | CLUST_STAT_INFO_FLAG8);
    changeClusterStatus(c, ~0u, CLUST_STAT_EXCHANGE | CLUST_STAT_CREATED | keep);
    c->masterChannel = -1;
    for (hostNode* h = c->hostList; h != nullptr; h = h->nextPtr) {
        if (h->status != nullptr) {
            h->status[0] |= HOST_STAT_UNAVAIL;
            for (int w = 1; w < allInfo.numIndx / 32 + 2; w++)
                h->status[w] = 0;
        }
        h->infoValid = 0;
    }
    c->hostInfoTime = 0;
    c->loadInfoTime = 0;
    // After a reconnection every local host is sent again in full.
    const uint32_t bit = clusterBitOf(c->clusterNo);
    if (myClusterPtr != nullptr) {
        for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr) {
            h->hostInfoClusters &= static_cast<int32_t>(~bit);
            h->loadInfoClusters &= static_cast<int32_t>(~bit);
        }
        for (hostNode* h = myClusterPtr->clientList; h != nullptr; h = h->nextPtr) {
            h->hostInfoClusters &= static_cast<int32_t>(~bit);
            h->loadInfoClusters &= static_cast<int32_t>(~bit);
        }
    }
    clusterMap[chan] = nullptr;
    theCoreListener().remoteClusterAnswered(c->clusterNo, 1);
    if (c->hostTypeBitMaps != nullptr)
        memset(c->hostTypeBitMaps, 0, sizeof(uint32_t) * static_cast<size_t>(c->typeBitWords));
    if (c->hostModelBitMaps != nullptr)
        memset(c->hostModelBitMaps, 0, sizeof(uint32_t) * static_cast<size_t>(c->modelBitWords));
    if (c->resBitMaps != nullptr)
        memset(c->resBitMaps, 0, sizeof(uint32_t) * static_cast<size_t>(c->resBitWords));
}

void shutdownCrossfed() {
    const int top = getChanIndex_();
    if (logClass & LC_MULTI)
        nq_logmsg(LOG_DEBUG, "shutdownCrossfed: Entering ... chanIndex %d", top);
    for (int chan = 0; chan < top && chan < CLUSTER_MAP_SIZE; chan++)
        if (clusterMap[chan] != nullptr)
            closeChannel(chan);
}

remoteClusterInfo* remoteInfo(const clusterNode* cluster) {
    auto it = remoteInfos().find(cluster);
    if (it == remoteInfos().end())
        it = remoteInfos().emplace(cluster, remoteClusterInfo{}).first;
    return &it->second;
}

void resetClusterMap_() {
    for (clusterNode*& c : clusterMap)
        c = nullptr;
    for (auto& e : remoteInfos()) {
        freeShortInfo(e.second.nameTables);
        free(e.second.authMethodInUse);
    }
    remoteInfos().clear();
    discoveryCounter = 0;
}
