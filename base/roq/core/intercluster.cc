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
// Remote tables: names of host types, models, resources and load indices
// are translated by name through the peer's name tables; a bit or index
// the peer's tables do not cover is ignored.
#include "base/roq/core/intercluster.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/exit.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedfile.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/timewindow.h"
#include "base/roq/conf/zumodhost.h"
#include "base/roq/core/clusinfo.h"
#include "base/roq/core/hostinfo.h"
#include "base/roq/core/livereconf.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/daemonrec.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/loadvector.h"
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
#include "msg/records_resource.h"
#include "msg/reqcode.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "msg/xtree.h"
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
        recvCount[ROQ_MASTER_WHO]++;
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
    char* name = strdup(reg.masterName);
    if (name == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "malloc", reg.masterName);
        return;
    }
    free(c->masterName);
    c->masterName = name;
    auto dropName = [&]() {
        c->masterKnown = 0;
        free(c->masterName);
        c->masterName = nullptr;
    };
    errno = 0;
    struct addrinfo* list = ns_getAddrinfoByName_(reg.masterName);
    if (list == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, errmsg: %s.", fname, "ns_getAddrinfoByName_",
                  reg.masterName, errno != 0 ? strerror(errno) : "");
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
    errno = 0;
    struct addrinfo* peerList = ns_getAddrinfoBySockaddr_(asSa(&peer));
    if (peerList == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, errmsg: %s.", fname, "ns_getAddrinfoBySockaddr_",
                  addrText(asSa(&peer), text, sizeof text), errno != 0 ? strerror(errno) : "");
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

namespace {

const float kNoValue = 2147483648.0f;

int statusWords(int numIndx) {
    return numIndx / 32 + 2;
}

// Work buffers of the host-list decoder; they grow and stay.
struct DecodeWork {
    std::vector<float> load;
    std::vector<float> thresholds;
    std::vector<int32_t> res;
    std::vector<int32_t> dres;
    std::vector<char> windows = std::vector<char>(HINFO_WINDOWS_LEN);
};
DecodeWork& work() {
    static DecodeWork w;
    return w;
}

bool hasIndexNames(const clusterNode* c) {
    return c->indexNames != nullptr && c->remoteNumIndx > 0;
}

const char* remoteIndexName(const clusterNode* c, int i) {
    if (!hasIndexNames(c) || i < 0 || i >= c->remoteNumIndx)
        return nullptr;
    for (int k = 0; k <= i; k++)
        if (c->indexNames[k] == nullptr)
            return nullptr;
    return c->indexNames[i];
}

// The kind word of a host in a host-information entry.
int hostKind(const hostNode* h) {
    if (h->inactivityCount == -1)
        return 0;
    return (h->hostFlags & HFLAG_DYNAMIC) ? 9 : 1;
}

bool isLocalClient(const char* name) {
    return myClusterPtr != nullptr && findClientNodeInCluster(myClusterPtr, name) != nullptr;
}

void fillXfEntry(hostNode* h, rmtHostInfo* e) {
    memset(e, 0, sizeof *e);
    snprintf(e->hostName, sizeof e->hostName, "%s", h->hostName ? h->hostName : "");
    e->hostNo = h->hostNo;
    e->infoFlags = hostKind(h);
    e->maxMem = h->statInfo.maxMem;
    e->procCount1 = h->statInfo.procCount1;
    e->procCount2 = h->statInfo.procCount2;
    if (h->addr != nullptr && h->naddr > 0)
        memcpy(&e->addr, &h->addr[0], sizeof h->addr[0]);
    else
        e->addr.ss_family = AF_INET;
    e->cores_per_proc = h->statInfo.cores_per_proc;
    e->threads_per_core = h->statInfo.threads_per_core;
    e->topology = h->topology;
}

}  // namespace

int getXfHostInfoArray(int count, hostNode* serverList, hostNode* clientList, uint32_t clusterBit,
                       rmtHostInfoArray* out) {
    out->count = 0;
    out->entries = nullptr;
    if (count <= 0)
        return 0;
    out->entries =
        static_cast<rmtHostInfo*>(calloc(static_cast<size_t>(count), sizeof(rmtHostInfo)));
    if (out->entries == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "getXfHostInfoArray", "calloc");
        return -1;
    }
    for (hostNode* list : {serverList, clientList})
        for (hostNode* h = list; h != nullptr && out->count < count; h = h->nextPtr)
            if (!(static_cast<uint32_t>(h->hostInfoClusters) & clusterBit))
                fillXfEntry(h, &out->entries[out->count++]);
    return 0;
}

int encodeHostList(XDR* xdrs, hostNode* hostList, ZEBHeader* reqHdr, uint32_t clusterBit,
                   int chan) {
    static const char fname[] = "encodeHostList";
    clusterNode* peer = chan >= 0 && chan < CLUSTER_MAP_SIZE ? clusterMap[chan] : nullptr;
    const int v = peer != nullptr && remoteInfo(peer)->peerVersion != 0
                      ? remoteInfo(peer)->peerVersion
                      : static_cast<int>(ZEB_PROTOCOL_VERSION);
    const struct shortInfo* tables = getShortInfoByVersion(v);
    ZEBHeader enc;
    initZEBHeader_(&enc);
    enc.version = static_cast<uint8_t>(v);
    int32_t nIndx = allInfo.numIndx;
    for (hostNode* h = hostList; h != nullptr; h = h->nextPtr) {
        if (reqHdr->opCode == ROQ_HINFO_REQ) {
            if (static_cast<uint32_t>(h->hostInfoClusters) & clusterBit)
                continue;
            hostInfoEnt e = {};
            snprintf(e.hostName, sizeof e.hostName, "%s", h->hostName ? h->hostName : "");
            e.hostType = h->hostType > tables->nTypes ? 1 : h->hostType;
            e.hostModel = h->hostModel > tables->nModels ? 1 : h->hostModel;
            if (h->infoValid) {
                e.maxCpus = h->statInfo.maxCpus;
                e.maxMem = h->statInfo.maxMem;
                e.maxSwap = h->statInfo.maxSwap;
                e.maxTmp = h->statInfo.maxTmp;
                e.nDisks = h->statInfo.nDisks;
            }
            e.resClass = h->resClass;
            e.windows =
                h->runWindow.windows != nullptr ? h->runWindow.windows : const_cast<char*>("-");
            e.busyThreshold = h->busyThreshold;
            e.rexPriority = h->rexPriority;
            // The number takes the upper half of the word; the cluster
            // reader refuses a cluster whose numbers it cannot hold.
            e.flags = static_cast<int32_t>(static_cast<uint32_t>(hostKind(h)) +
                                           (static_cast<uint32_t>(h->hostNo) << 16));
            const int words = shortInfo.nRes / 32 + 1;
            std::vector<int32_t> res(static_cast<size_t>(words), 0),
                dres(static_cast<size_t>(words), 0);
            for (int w = 0; w < words && w < h->resBitWords; w++) {
                res[static_cast<size_t>(w)] = static_cast<int32_t>(h->resBitMaps[w]);
                dres[static_cast<size_t>(w)] = static_cast<int32_t>(h->DResBitMaps[w]);
            }
            e.nRes = words;
            e.resBitMaps = res.data();
            e.DResBitMaps = dres.data();
            e.attr = h->floatClient ? 0x200 : 0;
            if (!xdr_shortHInfo(xdrs, &e, &enc, &nIndx))
                return 0;
            h->hostInfoClusters |= static_cast<int32_t>(clusterBit);
        } else {
            if (static_cast<uint32_t>(h->loadInfoClusters) & clusterBit)
                continue;
            int no = h->hostNo;
            std::vector<float> raw(static_cast<size_t>(nIndx), kNoValue);
            for (int i = 0; i < nIndx && h->rawLoadIndex != nullptr; i++)
                raw[static_cast<size_t>(i)] = h->rawLoadIndex[i];
            if (!xdr_int(xdrs, &no) || !xdr_lvector(xdrs, raw.data(), nIndx))
                return 0;
            for (int w = 0; w < statusWords(nIndx); w++) {
                u_int word = h->status != nullptr ? h->status[w] : 0;
                if (!xdr_u_int(xdrs, &word))
                    return 0;
            }
            if (h->status != nullptr && (h->status[0] & HOST_STAT_UNAVAIL) && (logClass & LC_TRACE))
                nq_logmsg(LOG_DEBUG3, "%s: roq is unavailable on host <%s> hostNo <%d>", fname,
                          h->hostName, h->hostNo);
            h->loadInfoClusters |= static_cast<int32_t>(clusterBit);
        }
    }
    return 1;
}

void sendInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "sendInfo";
    (void)xdrs;
    clusterNode* c = chan >= 0 && chan < CLUSTER_MAP_SIZE ? clusterMap[chan] : nullptr;
    if (c == nullptr || myClusterPtr == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Protocol error on channel <%d>", fname, chan);
        closeChannel(chan);
        return;
    }
    updateTluIndex();
    const uint32_t bit = clusterBitOf(c->clusterNo);
    const bool hinfo = reqHdr->opCode == ROQ_HINFO_REQ;
    int count = 0, listed = 0;
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr) {
        listed++;
        const int32_t mask = hinfo ? h->hostInfoClusters : h->loadInfoClusters;
        if (!(static_cast<uint32_t>(mask) & bit))
            count++;
    }
    if (hinfo)
        for (hostNode* h = myClusterPtr->clientList; h != nullptr; h = h->nextPtr) {
            listed++;
            if (!(static_cast<uint32_t>(h->hostInfoClusters) & bit))
                count++;
        }
    rmtHostInfoArray extra = {0, nullptr};
    if (hinfo && getXfHostInfoArray(count, myClusterPtr->hostList, myClusterPtr->clientList, bit,
                                    &extra) < 0)
        ExitOnLogoff("getXfHostInfoArray");
    const int entrySize =
        hinfo ? hostEntryXdrSize_(nullptr, nullptr, allInfo.numIndx + 16, shortInfo.nRes / 32 + 8)
              : infoReplyXdrSize_(1) + 8 * (allInfo.numIndx + 8);
    size_t size = 256 * static_cast<size_t>(listed) +
                  static_cast<size_t>(count) * static_cast<size_t>(entrySize + HINFO_WINDOWS_LEN);
    if (size < 16384)
        size = 16384;
    ZEBHeader enc;
    initZEBHeader_(&enc);
    enc.version = static_cast<uint8_t>(remoteInfo(c)->peerVersion != 0
                                           ? remoteInfo(c)->peerVersion
                                           : static_cast<int>(ZEB_PROTOCOL_VERSION));
    if (hinfo)
        size += static_cast<size_t>(rmtHostInfoArraySize(&extra));
    chanBuffer* buf = nullptr;
    if (chanAllocBuf_(&buf, static_cast<int>(size)) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        freeRmtHostInfoArray(&extra, 0);
        return;
    }
    XDR x;
    xdrmem_create(&x, buf->data, static_cast<u_int>(size), XDR_ENCODE);
    const int hs = getHdrSize_();
    xdr_setpos(&x, static_cast<u_int>(hs));
    const char* failed = nullptr;
    if (!xdr_int(&x, &count))
        failed = "xdr_int";
    else if (!encodeHostList(&x, myClusterPtr->hostList, reqHdr, bit, chan))
        failed = "encodeHostList() failed on server hosts";
    else if (hinfo && !encodeHostList(&x, myClusterPtr->clientList, reqHdr, bit, chan))
        failed = "encodeHostList() failed on client hosts";
    else if (hinfo && !encodeHostInfoExtra(&x, &extra, &enc))
        failed = "encodeHostInfoExtra() failed";
    freeRmtHostInfoArray(&extra, 0);
    if (failed != nullptr) {
        if (strcmp(failed, "xdr_int") == 0)
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, failed);
        else
            nq_logmsg(LOG_ERR, "%s: %s", fname, failed);
        xdr_destroy(&x);
        chanFreeBuf_(buf);
        return;
    }
    const int len = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    if (logClass & LC_MULTI)
        nq_logmsg(LOG_DEBUG1,
                  hinfo ? "%s: type=HINFO, To=%s, nhosts=%d, len=%d"
                        : "%s: type=LINFO, To=%s, nhosts=%d, len=%d",
                  fname, c->clusterName, count, len);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = hinfo ? ROQ_HINFO_REPLY : ROQ_LINFO_REPLY;
    hdr.length = len - hs;
    encodeHdrToBuf_(buf->data, &hdr);
    buf->len = len;
    if (chanEnqueue_(chan, buf) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", fname, "chanEnqueue_", chanErrno);
        chanFreeBuf_(buf);
    }
}

void coerceHostInfo(clusterNode* c, hostNode* h, const hostInfoEnt* e) {
    const struct shortInfo* t = remoteInfo(c)->nameTables;
    if (t == nullptr) {
        h->hostType = static_cast<int16_t>(e->hostType);
        h->hostModel = static_cast<int16_t>(e->hostModel);
        return;
    }
    const char* type = e->hostType >= 0 && e->hostType < t->nTypes && e->hostType < NQ_MAX_TYPES
                           ? t->hostTypes[e->hostType]
                           : nullptr;
    h->hostType = static_cast<int16_t>(type != nullptr ? findShortInfoHostTypeNo(type) : -1);
    if (h->hostType < 0 && (logClass & LC_MULTI))
        nq_logmsg(LOG_DEBUG, "%s: host type <%s> of host <%s>@<%s> is unknown to the local cluster",
                  "coerceHostInfo", type ? type : "", e->hostName, c->clusterName);
    const char* model =
        e->hostModel >= 0 && e->hostModel < t->nModels && e->hostModel < NQ_MAX_MODELS
            ? t->hostModels[e->hostModel]
            : nullptr;
    h->hostModel = static_cast<int16_t>(model != nullptr ? findRemoteModelNo(model) : -1);
    if (h->hostModel < 0 && (logClass & LC_MULTI))
        nq_logmsg(LOG_DEBUG, "%s: host model <%s> of host <%s>@<%s> unknown to the local cluster",
                  "coerceHostInfo", model ? model : "", e->hostName, c->clusterName);
}

void coerceRHostResources(clusterNode* c, hostNode* h, const hostInfoEnt* e) {
    static const char fname[] = "coerceRHostResources";
    for (int w = 0; w < h->resBitWords; w++)
        h->resBitMaps[w] = h->DResBitMaps[w] = 0;
    h->resClass = 0;
    h->DResClass = 0;
    h->nResources = 0;
    const int bits = e->nRes * 32;
    const struct shortInfo* t = remoteInfo(c)->nameTables;
    auto bitOf = [](const int32_t* words, int i) {
        return words != nullptr && (static_cast<uint32_t>(words[i / 32]) & (1u << (i % 32))) != 0;
    };
    if (t == nullptr) {
        // Same tables: bits beyond the local resource table are ignored.
        for (int i = 0; i < bits && i < shortInfo.nRes; i++) {
            if (bitOf(e->resBitMaps, i)) {
                setHostResBit(h, i, bitOf(e->DResBitMaps, i) ? 1 : 0);
                h->nResources++;
            }
        }
        return;
    }
    h->resClass = e->resClass;
    for (int i = 0; i < bits && i < t->nRes; i++) {
        const bool has = bitOf(e->resBitMaps, i);
        const bool dres = bitOf(e->DResBitMaps, i);
        if (!has && !dres)
            continue;
        const char* name = t->resName != nullptr ? t->resName[i] : nullptr;
        const int no = name != nullptr ? findShortInfoResNo(name) : -1;
        const int tab = name != nullptr ? findResTableNo(name) : -1;
        if (no < 0 || tab < 0 || allInfo.resTable[tab].valueType != 0) {
            if (logClass & LC_MULTI)
                nq_logmsg(LOG_DEBUG,
                          has ? "%s: resource <%s> from host <%s>@<%s> unknown to the local "
                                "cluster, ignored"
                              : "%s: DResource <%s> from host <%s>@<%s> unknown to the local "
                                "cluster, ignored",
                          fname, name ? name : "", h->hostName, c->clusterName);
            continue;
        }
        if (has) {
            setHostResBit(h, no, 0);
            h->nResources++;
        }
        if (dres)
            setHostResBit(h, no, 1);
    }
}

void coerceRHostLoadIndices(clusterNode* c, hostNode* h, const float* values) {
    static const char fname[] = "coerceRHostLoadIndices";
    if (!hasIndexNames(c)) {
        storeHostLoad(values, allInfo.numIndx, allInfo.numUsrIndx, h);
        return;
    }
    const int ncpus = compute_ncpus(h);
    const float factor =
        h->hostModel >= 0 && h->hostModel < NQ_MAX_MODELS ? allInfo.cpuFactor[h->hostModel] : 1.0f;
    const int remoteBuiltin = std::min(c->remoteNumIndx - c->remoteNumUsrIndx, 11);
    const int localBuiltin = std::min(allInfo.numIndx - allInfo.numUsrIndx, 11);
    const int both = std::min(remoteBuiltin, localBuiltin);
    for (int i = 0; i < allInfo.numIndx; i++)
        h->loadIndex[i] = h->rawLoadIndex[i] = kNoValue;
    for (int i = 0; i < both; i++) {
        h->rawLoadIndex[i] = values[i];
        h->loadIndex[i] = i <= 2 ? effRunQueueLen(values[i], factor, ncpus) : values[i];
    }
    for (int i = std::max(remoteBuiltin, 0); i < c->remoteNumIndx; i++) {
        const char* name = remoteIndexName(c, i);
        const int local = name != nullptr ? findLiIndex(name) : -1;
        if (local >= 0 && local < allInfo.numIndx)
            h->loadIndex[local] = values[i];
        else if (logClass & LC_MULTI)
            nq_logmsg(LOG_DEBUG,
                      "%s: user load index <%s> defined by cluster <%s> is unknown to the local "
                      "cluster, ignored",
                      fname, name ? name : "", c->clusterName);
    }
}

void coerceRHostBusyThreshold(clusterNode* c, hostNode* h, const float* thresholds) {
    if (!hasIndexNames(c)) {
        for (int i = 0; i < allInfo.numIndx && i < c->remoteNumIndx; i++)
            h->busyThreshold[i] = thresholds[i];
        return;
    }
    for (int i = 0; i < c->remoteNumIndx; i++) {
        const char* name = remoteIndexName(c, i);
        const int local = name != nullptr ? findLiIndex(name) : -1;
        if (local >= 0 && local < allInfo.numIndx)
            h->busyThreshold[local] = thresholds[i];
        else if (logClass & LC_MULTI)
            nq_logmsg(
                LOG_ERR,
                "%s: load index <%s> of cluster <%s> is unknown to the local cluster, ignored",
                "coerceRHostBusyThreshold", name ? name : "", c->clusterName);
    }
}

int coerceHStatusByLoadIndx(XDR* xdrs, clusterNode* c, hostNode* h) {
    static const char fname[] = "coerceHStatusByLoadIndx";
    const int localWords = statusWords(allInfo.numIndx);
    const int remoteWords = statusWords(c->remoteNumIndx > 0 ? c->remoteNumIndx : allInfo.numIndx);
    if (!xdrCountFits_(xdrs, remoteWords, 4)) {
        nq_logmsg(LOG_ERR, "%s: xdr_int() failed for getting <%s> host status for cluster <%s>",
                  fname, h->hostName, c->clusterName);
        return 0;
    }
    std::vector<u_int> words(static_cast<size_t>(remoteWords), 0);
    for (u_int& w : words)
        if (!xdr_u_int(xdrs, &w)) {
            nq_logmsg(LOG_ERR, "%s: xdr_int() failed for getting <%s> host status for cluster <%s>",
                      fname, h->hostName, c->clusterName);
            return 0;
        }
    if (!hasIndexNames(c)) {
        for (int w = 0; w < localWords; w++)
            h->status[w] = w < remoteWords ? words[static_cast<size_t>(w)] : 0;
        return 1;
    }
    h->status[0] = words[0];
    for (int w = 1; w < localWords; w++)
        h->status[w] = 0;
    for (int i = 0; i < c->remoteNumIndx; i++) {
        if (!(words[static_cast<size_t>(1 + i / 32)] & (1u << (i % 32))))
            continue;
        const char* name = remoteIndexName(c, i);
        const int local = name != nullptr ? findLiIndex(name) : -1;
        if (local < 0 || local >= allInfo.numIndx) {
            if (logClass & LC_MULTI)
                nq_logmsg(
                    LOG_DEBUG,
                    "%s: load index <%s> of cluster <%s> is not defined locally, ignore its status",
                    fname, name ? name : "", c->clusterName);
            continue;
        }
        h->status[1 + local / 32] |= 1u << (local % 32);
        if (logClass & LC_MULTI)
            nq_logmsg(LOG_DEBUG, "%s: load index <%s> of cluster <%s> is busy", fname, name,
                      c->clusterName);
    }
    return 1;
}

namespace {

void pushHead(hostNode** head, hostNode** tail, hostNode* h) {
    h->nextPtr = *head;
    *head = h;
    if (*tail == nullptr)
        *tail = h;
}

// A new record of a remote host from its entry; null without memory.
hostNode* newRemoteHost(clusterNode* c, const hostInfoEnt* e, int hostNo, bool server, int kind) {
    static const char fname[] = "decodeHostList";
    hostNode* h = initHostNode();
    if (h == nullptr)
        return nullptr;
    h->hostName = strdup(e->hostName);
    if (h->hostName == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "putstr_", e->hostName);
        freeHostNodes(h, 0);
        return nullptr;
    }
    h->hostNo = hostNo;
    h->cluster = c;
    coerceHostInfo(c, h, e);
    if (e->windows != nullptr && strcmp(e->windows, "-") != 0)
        createWindow(e->windows, &h->runWindow);
    else
        h->runWindow.windows = strdup("-");
    coerceRHostBusyThreshold(c, h, e->busyThreshold);
    h->rexPriority = e->rexPriority;
    if (server) {
        h->inactivityCount = 0;
        h->hostFlags = (kind & 8) ? HFLAG_DYNAMIC : HFLAG_SERVER;
        pushHead(&c->hostList, &c->hostListTail, h);
    } else {
        h->inactivityCount = -1;
        pushHead(&c->clientList, &c->clientListTail, h);
    }
    enterRemoteHostKeys(c, h, server ? 1 : 0);
    if (h->status != nullptr) {
        h->status[0] = HOST_STAT_UNAVAIL;
        for (int w = 1; w < statusWords(allInfo.numIndx); w++)
            h->status[w] = 0;
    }
    return h;
}

void freeRemoteLists(clusterNode* c) {
    for (hostNode* h = c->hostList; h != nullptr; h = h->nextPtr)
        dropRemoteHostKeys(c, h, 1);
    for (hostNode* h = c->clientList; h != nullptr; h = h->nextPtr)
        dropRemoteHostKeys(c, h, 0);
    freeHostNodes(c->hostList, 1);
    freeHostNodes(c->clientList, 1);
    c->hostList = c->hostListTail = nullptr;
    c->clientList = c->clientListTail = nullptr;
}

}  // namespace

int decodeXfHostInfoArray(clusterNode* c, XDR* xdrs, ZEBHeader* reqHdr) {
    rmtHostInfoArray array = {0, nullptr};
    if (!encodeHostInfoExtra(xdrs, &array, reqHdr)) {
        freeRmtHostInfoArray(&array, 1);
        return -2;
    }
    if (reqHdr->version < 14) {
        for (hostNode* h = c->hostList; h != nullptr; h = h->nextPtr) {
            if (!h->infoValid)
                continue;
            h->statInfo.procCount1 = 2;
            h->statInfo.procCount2 = 1;
            h->statInfo.cores_per_proc = 1;
            h->statInfo.threads_per_core = -1;
        }
        freeRmtHostInfoArray(&array, 1);
        return 0;
    }
    for (int i = 0; i < array.count; i++) {
        rmtHostInfo& e = array.entries[i];
        const bool server = (e.infoFlags & 9) != 0;
        if (!server && isLocalClient(e.hostName))
            continue;
        hostNode* h = findHostNodeByNo(server ? c->hostList : c->clientList, e.hostNo);
        if (h == nullptr)
            continue;
        h->statInfo.maxMem = e.maxMem;
        h->statInfo.procCount1 = e.procCount1;
        h->statInfo.procCount2 = e.procCount2;
        h->statInfo.cores_per_proc = e.cores_per_proc;
        h->statInfo.threads_per_core = e.threads_per_core;
        // The exchange carries IPv4 and IPv6 addresses only.
        hostAddr* a = resetHostAddrs(h, 1);
        memcpy(a, &e.addr, sizeof *a);
        h->naddr = 1;
        if (h->topology != nullptr)
            xtree_free(h->topology);
        h->topology = e.topology != nullptr ? xtree_dup(e.topology) : nullptr;
    }
    freeRmtHostInfoArray(&array, 1);
    return 0;
}

int decodeHostList(XDR* xdrs, clusterNode* c, ZEBHeader* reqHdr, int count) {
    static const char fname[] = "decodeHostList";
    DecodeWork& w = work();
    const int nIndx = c->remoteNumIndx > 0 ? c->remoteNumIndx : allInfo.numIndx;
    const size_t floats = static_cast<size_t>(std::max(nIndx, allInfo.numIndx));
    if (w.load.size() < floats)
        w.load.resize(floats);
    if (w.thresholds.size() < floats)
        w.thresholds.resize(floats);
    const size_t resWords = static_cast<size_t>(std::max(c->nRes, shortInfo.nRes) / 32 + 2);
    if (w.res.size() < resWords) {
        w.res.resize(resWords);
        w.dres.resize(resWords);
    }
    const bool hinfo = reqHdr->opCode == ROQ_HINFO_REPLY;
    if (hinfo && !(c->status & CLUST_STAT_HINFO_RCVD)) {
        freeRemoteLists(c);
        changeClusterStatus(c, 0, CLUST_STAT_HINFO_RCVD);
    }
    if (!xdrCountFits_(xdrs, count, 4))
        return 0;
    for (int k = 0; k < count; k++) {
        if (!hinfo) {
            int no = 0;
            if (!xdr_int(xdrs, &no))
                return 0;
            hostNode* h = findHostNodeByNo(c->hostList, no);
            if (h == nullptr) {
                nq_logmsg(LOG_WARNING,
                          "%s: No host number <%d> for cluster <%s>. roq has not received host "
                          "information from cluster <%s>.",
                          fname, no, c->clusterName, c->clusterName);
                return 0;
            }
            std::fill(w.load.begin(), w.load.end(), kNoValue);
            if (!xdr_lvector(xdrs, w.load.data(), nIndx)) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_lvector");
                return 0;
            }
            const bool wasUnavail = h->status[0] & HOST_STAT_UNAVAIL;
            if (!coerceHStatusByLoadIndx(xdrs, c, h))
                return 0;
            if (h->status[0] & HOST_STAT_UNAVAIL)
                nq_logmsg(LOG_DEBUG3,
                          "%s: roq is unavailable on host <%s> hostNo <%d> from cluster <%s>",
                          fname, h->hostName, h->hostNo, c->clusterName);
            if (h->infoValid) {
                coerceRHostLoadIndices(c, h, w.load.data());
            } else {
                if (!wasUnavail) {
                    ZEBHeader ask;
                    initZEBHeader_(&ask);
                    ask.opCode = ROQ_GET_HOSTINFO;
                    reqInfo(c, &ask);
                }
                h->status[0] |= HOST_STAT_UNAVAIL;
                for (int s = 1; s < statusWords(allInfo.numIndx); s++)
                    h->status[s] = 0;
            }
            continue;
        }
        hostInfoEnt e = {};
        e.windows = w.windows.data();
        e.busyThreshold = w.thresholds.data();
        e.resBitMaps = w.res.data();
        e.DResBitMaps = w.dres.data();
        e.nResCap = static_cast<int32_t>(resWords);
        std::fill(w.res.begin(), w.res.end(), 0);
        std::fill(w.dres.begin(), w.dres.end(), 0);
        int32_t n = nIndx;
        if (!xdr_shortHInfo(xdrs, &e, reqHdr, &n)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_shortHInfo");
            return 0;
        }
        e.hostName[sizeof e.hostName - 1] = '\0';
        const int kind = e.flags & 0xffff;
        const int hostNo = e.flags >> 16;
        const bool server = (kind & 9) != 0;
        if (!server && isLocalClient(e.hostName))
            continue;
        hostNode* h = findHostNodeByNo(server ? c->hostList : c->clientList, hostNo);
        if (h == nullptr ||
            (hostNo == -1 && findHostNodeInList(c->clientList, e.hostName) == nullptr)) {
            h = newRemoteHost(c, &e, hostNo, server, kind);
            if (h == nullptr) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
                return 0;
            }
        }
        coerceHostInfo(c, h, &e);
        h->statInfo.maxCpus = e.maxCpus;
        h->statInfo.maxMem = e.maxMem;
        h->statInfo.maxSwap = e.maxSwap;
        h->statInfo.maxTmp = e.maxTmp;
        h->statInfo.nDisks = e.nDisks;
        h->infoValid = e.maxCpus != 0 ? 1 : 0;
        if (!h->infoValid && server && (logClass & LC_TRACE))
            nq_logmsg(LOG_DEBUG3, "%s: hPtr->infoValid is FALSE for host <%s> from cluster <%s>",
                      fname, h->hostName, c->clusterName);
        coerceRHostResources(c, h, &e);
        zumod_set_hostflag(h);
    }
    if (hinfo)
        decodeXfHostInfoArray(c, xdrs, reqHdr);
    return 1;
}

void rcvInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "rcvInfo";
    clusterNode* c = chan >= 0 && chan < CLUSTER_MAP_SIZE ? clusterMap[chan] : nullptr;
    if (c == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Protocol error", fname);
        closeChannel(chan);
        return;
    }
    int count = 0;
    if (!xdr_int(xdrs, &count) || count < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_int");
        closeChannel(chan);
        return;
    }
    const bool hinfo = reqHdr->opCode == ROQ_HINFO_REPLY;
    if (hinfo && (logClass & LC_MULTI))
        nq_logmsg(LOG_DEBUG, "%s: type=HINFO, From=%s, nhosts=%d, len=%d", fname, c->clusterName,
                  count, reqHdr->length);
    if (!decodeHostList(xdrs, c, reqHdr, count)) {
        nq_logmsg(LOG_ERR, "%s: Shutting down connection to cluster <%s>", fname, c->clusterName);
        closeChannel(chan);
        return;
    }
    if (hinfo) {
        c->hostInfoTime = pfTime();
        changeClusterStatus(c, CLUST_STAT_HINFO_REQ, 0);
        theCoreListener().remoteClusterAnswered(c->clusterNo, 2);
    } else {
        c->loadInfoTime = pfTime();
        changeClusterStatus(c, CLUST_STAT_LOAD_REQ, 0);
        theCoreListener().remoteClusterAnswered(c->clusterNo, 3);
    }
    int servers = 0;
    for (const hostNode* h = c->hostList; h != nullptr; h = h->nextPtr)
        if (!(h->hostFlags & HFLAG_JOBVM))
            servers++;
    c->numServers = servers;
}

void preprocessResourceInfoReply(resourceInfoReply* reply) {
    if (myClusterPtr == nullptr)
        return;
    static char all[] = "all";
    static char* allList[] = {all};
    const int servers = myClusterPtr->numServers;
    for (int r = 0; r < reply->nRes; r++) {
        resourceInfoEnt& ent = reply->resources[r];
        if (servers == 1) {
            const int tab = findResTableNo(ent.resourceName);
            if (tab < 0 || !(allInfo.resTable[tab].flags & 0x8))
                continue;
        }
        for (int i = 0; i < ent.nInstances; i++) {
            resourceInstanceEnt& inst = ent.instances[i];
            if (inst.nHosts == servers && servers > 0) {
                free(inst.hostNames);
                inst.hostNames = static_cast<char**>(calloc(1, sizeof(char*)));
                if (inst.hostNames != nullptr)
                    inst.hostNames[0] = allList[0];
                inst.nHosts = inst.hostNames != nullptr ? 1 : 0;
            }
        }
    }
}

void sendSharedRscInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "sendSharedRscInfo";
    (void)xdrs;
    (void)reqHdr;
    clusterNode* c = chan >= 0 && chan < CLUSTER_MAP_SIZE ? clusterMap[chan] : nullptr;
    if (c == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Protocol error on channel <%d>", fname, chan);
        closeChannel(chan);
        return;
    }
    char empty[] = "";
    char* names[] = {empty};
    struct resourceInfoReq req = {1, names, nullptr, 0};
    resourceInfoReply reply = {0, nullptr, 0};
    int size = 0;
    const int rc = checkResources(&req, &reply, &size);
    if (rc != ROQE_NO_ERR && rc != 25) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "checkResources");
        freeResourceInfoReply(&reply);
        reply = {0, nullptr, 0};
        size = 0;
    }
    preprocessResourceInfoReply(&reply);
    const int bufSize = reply.nRes > 0 ? size + 65536 : 65560;
    chanBuffer* buf = nullptr;
    if (chanAllocBuf_(&buf, bufSize) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        freeResourceInfoReply(&reply);
        return;
    }
    if (logClass & (LC_EXEC | LC_TRACE))
        nq_logmsg(LOG_DEBUG, "%s: type=SHARED_RSC_INFO, To=%s, nresources=%d, len=%d", fname,
                  c->clusterName, reply.nRes, bufSize);
    XDR x;
    xdrmem_create(&x, buf->data, static_cast<u_int>(bufSize), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQ_SHARED_RSC_INFO_REPLY;
    if (!xdr_encodeMsg_ZEB(&x, &reply, &hdr, xdrCoder_<&xdr_resourceInfoReply>, 0, nullptr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_encodeMsg_ZEB");
        xdr_destroy(&x);
        chanFreeBuf_(buf);
        freeResourceInfoReply(&reply);
        return;
    }
    buf->len = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    if (chanEnqueue_(chan, buf) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", fname, "chanEnqueue_", chanErrno);
        chanFreeBuf_(buf);
    }
    freeResourceInfoReply(&reply);
}

void rcvSharedRscInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "rcvSharedRscInfo";
    clusterNode* c = chan >= 0 && chan < CLUSTER_MAP_SIZE ? clusterMap[chan] : nullptr;
    if (c == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Protocol error", fname);
        closeChannel(chan);
        return;
    }
    resourceInfoReply reply = {0, nullptr, 0};
    if (!xdr_resourceInfoReply(xdrs, &reply, reqHdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_resourceInfoReply");
        closeChannel(chan);
        return;
    }
    if (reqHdr->opCode == ROQ_SHARED_RSC_INFO_REPLY) {
        if (logClass & LC_MULTI)
            nq_logmsg(LOG_DEBUG, "%s: type=SHARED_RSC_INFO, From=%s, nresouces=%d, len=%d", fname,
                      c->clusterName, reply.nRes, reqHdr->length);
    } else {
        nq_logmsg(LOG_ERR, "%s: type=Unknown, From=%s", fname, c->clusterName);
    }
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    xdr_resourceInfoReply(&fx, &c->sharedRscInfo, nullptr);
    c->sharedRscInfo = reply;
    c->sharedRscTime = pfTime();
    changeClusterStatus(c, CLUST_STAT_RES_REQ, 0);
    theCoreListener().remoteClusterAnswered(c->clusterNo, 4);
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
