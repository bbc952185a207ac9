// The request context with its initial values; the core's modules reset
// it for the tests.
#include "base/roq/serve/reqctx.h"

#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"

int roqSock = -1;
int roqTcpSock = -1;
uint16_t roqPort = 0;
uint16_t clusterPort = 0;
uint16_t tcpPort = 0;
int roqPeerSock = -1;
struct sockaddr_storage udpReqLocalAddr;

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

int32_t recvCount[IO_CODES];
int32_t rejectCount[IO_CODES];
namespace {
int32_t replyCounters[IO_CODES];
}  // namespace
const int32_t (&replyCount)[IO_CODES] = replyCounters;

void countReply(int code) {
    if (code >= 1 && code < IO_CODES)
        replyCounters[code]++;
}

void clearReplyCounts() {
    memset(replyCounters, 0, sizeof replyCounters);
}
int32_t tcpReqCount[IO_CODES];
int32_t tcpConnectsAccepted = 0;
int32_t tcpConnectsRefused = 0;

clientNode* clientMap[CLIENT_MAP_SIZE];
