// The daemon core's state that the layers between share, with its initial
// values; the core's modules reset it for the tests.
#include "base/roq/load/corestate.h"

int roqSock = -1;
int roqTcpSock = -1;
uint16_t roqPort = 0;
uint16_t clusterPort = 0;
uint16_t tcpPort = 0;
int roqPeerSock = -1;

int sendToDaemon(const char* data, int len, const struct sockaddr* to) {
    return chanSendDgramExt_(roqPeerSock >= 0 ? roqPeerSock : roqSock, data, len, to);
}

int32_t recvCount[IO_CODES];
int32_t rejectCount[IO_CODES];
int32_t replyCount[IO_CODES];
int32_t tcpReqCount[IO_CODES];
int32_t tcpConnectsAccepted = 0;
int32_t tcpConnectsRefused = 0;

kserviceRec druRec = {"dru", nullptr, -1, 0, -1, -1, 0, 0, 0, 0, 0, -1};
kserviceRec kaxdRec = {"kaxd", nullptr, -1, 0, -1, -1, 0, 0, 0, 0, 0, -1};
time_t rexHeartbeatTime = 0;
time_t sbdHeartbeatTime = 0;
time_t sbdReportHeartbeatTime = 0;
int rexCounter = 0;

clientNode* clientMap[CLIENT_MAP_SIZE];

int roqChildPids[ROQ_CHILD_SLOTS] = {-1, -1, -1, -1};
int roqChildEndedPid[ROQ_CHILD_STATUS_SLOTS] = {-1, -1, -1};
int roqChildEndedStatus[ROQ_CHILD_STATUS_SLOTS] = {-1, -1, -1};

int roqLockFlags = 0;
time_t roqLockEndTime = 0;

int confRequestedTcp = 0;

int hostUpdateCounter = 0;

xtree* gpuTopology = nullptr;
