// The request context's stores with their initial values, behind the
// read-only names of reqctx.h, and their setters.
#include "base/roq/serve/reqctx.h"

#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"

namespace {
int udpSock = -1;
int listenSock = -1;
int peerSock = -1;
uint16_t ownPort = 0;
uint16_t ownClusterPort = 0;
uint16_t listenPort = 0;
struct sockaddr_storage reqLocalAddr;
}  // namespace
const int& roqSock = udpSock;
const int& roqTcpSock = listenSock;
const int& roqPeerSock = peerSock;
const uint16_t& roqPort = ownPort;
const uint16_t& clusterPort = ownClusterPort;
const uint16_t& tcpPort = listenPort;
const struct sockaddr_storage& udpReqLocalAddr = reqLocalAddr;

void setRoqSock(int chan) {
    udpSock = chan;
}

void setRoqTcpSock(int chan) {
    listenSock = chan;
}

void setRoqPeerSock(int chan) {
    peerSock = chan;
}

void setRoqPort(uint16_t port) {
    ownPort = port;
}

void setClusterPort(uint16_t port) {
    ownClusterPort = port;
}

void setTcpPort(uint16_t port) {
    listenPort = port;
}

void setUdpReqLocalAddr(const struct sockaddr_storage& local) {
    reqLocalAddr = local;
}

void clearUdpReqLocalAddr() {
    reqLocalAddr.ss_family = AF_UNSPEC;
}

int tcpMode() {
    return announceTcpWaitTime >= 0 || callRoqWithTcp == 1 ? 1 : 0;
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

int sendToDaemon(const char* data, int len, const struct sockaddr* to) {
    return chanSendDgramExt_(roqPeerSock >= 0 ? roqPeerSock : roqSock, data, len, to);
}

namespace {
int32_t recvCounters[IO_CODES];
int32_t rejectCounters[IO_CODES];
int32_t replyCounters[IO_CODES];
int32_t tcpReqCounters[IO_CODES];
int32_t connectsAccepted = 0;
int32_t connectsRefused = 0;
clientNode* clientRecords[CLIENT_MAP_SIZE];
}  // namespace
const int32_t (&recvCount)[IO_CODES] = recvCounters;
const int32_t (&rejectCount)[IO_CODES] = rejectCounters;
const int32_t (&replyCount)[IO_CODES] = replyCounters;
const int32_t (&tcpReqCount)[IO_CODES] = tcpReqCounters;
const int32_t& tcpConnectsAccepted = connectsAccepted;
const int32_t& tcpConnectsRefused = connectsRefused;
clientNode* const (&clientMap)[CLIENT_MAP_SIZE] = clientRecords;

void countRecv(int code) {
    if (code >= 1 && code < IO_CODES)
        recvCounters[code]++;
}

void countReject(int code) {
    if (code >= 1 && code < IO_CODES)
        rejectCounters[code]++;
}

void countReply(int code) {
    if (code >= 1 && code < IO_CODES)
        replyCounters[code]++;
}

void countTcpReq(int code) {
    if (code >= 1 && code < IO_CODES)
        tcpReqCounters[code]++;
}

void countTcpConnect(bool accepted) {
    if (accepted)
        connectsAccepted++;
    else
        connectsRefused++;
}

void clearIoCounts() {
    memset(recvCounters, 0, sizeof recvCounters);
    memset(rejectCounters, 0, sizeof rejectCounters);
    memset(replyCounters, 0, sizeof replyCounters);
    memset(tcpReqCounters, 0, sizeof tcpReqCounters);
    connectsAccepted = 0;
    connectsRefused = 0;
}

void setClientRecord(int chan, clientNode* client) {
    if (chan >= 0 && chan < CLIENT_MAP_SIZE)
        clientRecords[chan] = client;
}
