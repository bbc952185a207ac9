// The process-wide start-up settings with their initial values.
#include <climits>
#include <cstdlib>

#include "base/roq/core/initconf.h"
#include "base/roq/core/startup.h"

int debugLevel = 0;
int checkMode = 0;
char* envDir = nullptr;
char* virtualHostName = nullptr;
int udpBufferSize = 0;
int perfLogInterval = 0;
int simplifiedWem = 0;
int disableUnresolvableHost = 0;
int pgSmoothFactor = 4;
int snapshotBackup = 0;
int masterCandidate = 0;
int numMasterCandidates = -1;
int sroqConfForUnreachable = 1;
long startTime = 0;
int configErrorFlag = 0;
int eroqDebug = 0;
int eroqBlockTime = -1;
int eroqRestarts = -1;
int dynHostTimeout = -1;
int usePrivPorts = 1;
int xfPrivPorts = 1;
int dynWaitTime[2] = {INT_MAX, INT_MAX};
int dynHostKeep = 0;
int autoShutdown = 0;
int shutdownDelay = 1800;
int masterNslookupTimeout = -1;
int newParser = 0;
int maxTryAddHost = 20;
int esroqTimeout = 10;
int udpQueueEnabled = 0;
int loadRoqPlugin = 0;
int hpcExtensions = 0;
int confInfoTcpThreshold = 16384;
int announceTcpWaitTime = -1;
int callRoqWithTcp = 0;
char* mandatoryDir = nullptr;
int mandatoryDirTimeout = 120;
int noGpuTopology = 0;
int roqConfigured = 0;
int masterMe = 0;
char* udpBuffer = nullptr;
int logMaxSize = 100;
int logMaxRotate = 10;
const char* paramPrefix = "ZEB";
const char* paramPrefixLower = "zeb";

void resetStartupSettings_() {
    debugLevel = 0;
    checkMode = 0;
    free(envDir);
    envDir = nullptr;
    virtualHostName = nullptr;
    udpBufferSize = 0;
    perfLogInterval = 0;
    simplifiedWem = 0;
    disableUnresolvableHost = 0;
    pgSmoothFactor = 4;
    snapshotBackup = 0;
    masterCandidate = 0;
    harvestHost = 0;
    numMasterCandidates = -1;
    sroqConfForUnreachable = 1;
    startTime = 0;
    configErrorFlag = 0;
    eroqDebug = 0;
    eroqBlockTime = -1;
    eroqRestarts = -1;
    dynHostTimeout = -1;
    usePrivPorts = 1;
    xfPrivPorts = 1;
    dynWaitTime[0] = dynWaitTime[1] = INT_MAX;
    dynHostKeep = 0;
    autoShutdown = 0;
    shutdownDelay = 1800;
    masterNslookupTimeout = -1;
    newParser = 0;
    maxTryAddHost = 20;
    esroqTimeout = 10;
    udpQueueEnabled = 0;
    loadRoqPlugin = 0;
    hpcExtensions = 0;
    confInfoTcpThreshold = 16384;
    announceTcpWaitTime = -1;
    callRoqWithTcp = 0;
    free(mandatoryDir);
    mandatoryDir = nullptr;
    mandatoryDirTimeout = 120;
    noGpuTopology = 0;
    roqConfigured = 0;
    masterMe = 0;
    free(udpBuffer);
    udpBuffer = nullptr;
    logMaxSize = 100;
    logMaxRotate = 10;
    paramPrefix = "ZEB";
    paramPrefixLower = "zeb";
}
