// The settings record and the start's facts with their initial values.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/roq/conf/ownedflags.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/settingsfill.h"
#include "base/roq/conf/startvars.h"
#include "msg/masterlist.h"
#include "util/paramfile.h"
#include "util/params.h"

namespace {
RoqSettings settings;
}  // namespace

const RoqSettings& roqSettings() {
    return settings;
}

RoqSettings& roqSettingsToFill() {
    return settings;
}

RoqSettings& roqSettingsForTest_() {
    return settings;
}

const int& debugLevel = settings.debugLevel;
const int& checkMode = settings.checkMode;
char* const& envDir = settings.envDir;
char* const& virtualHostName = settings.virtualHostName;
const char* const& paramPrefix = settings.paramPrefix;
const char* const& paramPrefixLower = settings.paramPrefixLower;
const int& udpBufferSize = settings.udpBufferSize;
const int& perfLogInterval = settings.perfLogInterval;
const int& simplifiedWem = settings.simplifiedWem;
const int& disableUnresolvableHost = settings.disableUnresolvableHost;
const int& pgSmoothFactor = settings.pgSmoothFactor;
const int& snapshotBackup = settings.snapshotBackup;
const int& harvestHost = settings.harvestHost;
const int& sroqConfForUnreachable = settings.sroqConfForUnreachable;
const int& eroqDebug = settings.eroqDebug;
const int& eroqBlockTime = settings.eroqBlockTime;
const int& eroqRestarts = settings.eroqRestarts;
const int& dynHostTimeout = settings.dynHostTimeout;
const int& usePrivPorts = settings.usePrivPorts;
const int& xfPrivPorts = settings.xfPrivPorts;
const int (&dynWaitTime)[2] = settings.dynWaitTime;
const int& dynHostKeep = settings.dynHostKeep;
const int& autoShutdown = settings.autoShutdown;
const int& shutdownDelay = settings.shutdownDelay;
const int& masterNslookupTimeout = settings.masterNslookupTimeout;
const int& newParser = settings.newParser;
const int& maxTryAddHost = settings.maxTryAddHost;
const int& esroqTimeout = settings.esroqTimeout;
const int& udpQueueEnabled = settings.udpQueueEnabled;
const int& loadRoqPlugin = settings.loadRoqPlugin;
const int& hpcExtensions = settings.hpcExtensions;
const int& confInfoTcpThreshold = settings.confInfoTcpThreshold;
const int& announceTcpWaitTime = settings.announceTcpWaitTime;
const int& callRoqWithTcp = settings.callRoqWithTcp;
char* const& mandatoryDir = settings.mandatoryDir;
const int& mandatoryDirTimeout = settings.mandatoryDirTimeout;
const int& logMaxSize = settings.logMaxSize;
const int& logMaxRotate = settings.logMaxRotate;
const int& masterCandidate = settings.masterCandidate;
const int& numMasterCandidates = settings.numMasterCandidates;
const float& exchIntvl = settings.clusterParams.exchIntvl;
const float& sampleIntvl = settings.clusterParams.sampleIntvl;
const int16_t& exchRoundLimit = settings.clusterParams.exchRoundLimit;
const int32_t& probeTimeout = settings.clusterParams.probeTimeout;
const int16_t& hostInactivityLimit = settings.clusterParams.hostInactivityLimit;
const int16_t& masterInactivityLimit = settings.clusterParams.masterInactivityLimit;
const int16_t& retryLimit = settings.clusterParams.retryLimit;
const int16_t& adjustDuration = settings.clusterParams.adjustDuration;
const int32_t& eroqRepeatIntvl = settings.clusterParams.eroqRepeatIntvl;

namespace {
long startedAt = 0;
}  // namespace
const long& startTime = startedAt;

void setStartTime(long when) {
    startedAt = when;
}
namespace {
int configError = 0;
}  // namespace
const int& configErrorFlag = configError;

void noteConfigError() {
    configError = -2;
}
namespace {
int gpuState = 0;
int configured = 0;
int master = 0;
}  // namespace
const int& noGpuTopology = gpuState;
const int& roqConfigured = configured;
const int& masterMe = master;

void storeMasterMe(int on) {
    master = on != 0 ? 1 : 0;
}

void storeRoqConfigured(int on) {
    configured = on != 0 ? 1 : 0;
}

void storeNoGpuTopology(int state) {
    gpuState = state;
}
char* udpBuffer = nullptr;

void setDebugLevel(int level) {
    settings.debugLevel = level;
}

void setCheckMode(int on) {
    settings.checkMode = on;
}

void setEnvDir(const char* dir) {
    free(settings.envDir);
    settings.envDir = dir != nullptr ? strdup(dir) : nullptr;
}

void setVirtualHostName(char* name) {
    settings.virtualHostName = name;
}

void useNqxParamPrefix() {
    settings.paramPrefix = "NQX";
    settings.paramPrefixLower = "nqx";
}

void setHarvestHost() {
    settings.harvestHost = 1;
}

void takeMasterListCounts() {
    settings.masterCandidate = isMasterListUndefined_();
    settings.numMasterCandidates = getMasterListCount_();
}

void setEroqSettings(int debug, int blockTime, int restarts) {
    settings.eroqDebug = debug;
    settings.eroqBlockTime = blockTime;
    settings.eroqRestarts = restarts;
}

bool takeEroqRestart() {
    if (settings.eroqRestarts == 0)
        return false;
    if (settings.eroqRestarts > 0)
        settings.eroqRestarts--;
    return true;
}

void resetStartupSettings_() {
    free(settings.envDir);
    free(settings.mandatoryDir);
    const ClusterParams params = settings.clusterParams;
    settings = RoqSettings();
    settings.clusterParams = params;
    startedAt = 0;
    configError = 0;
    gpuState = 0;
    configured = 0;
    master = 0;
    free(udpBuffer);
    udpBuffer = nullptr;
}

std::string settingsFilePath() {
    const bool zeb = strcmp(paramPrefix, "ZEB") == 0;
    std::string path;
    const int rc = zeb ? getZebConfPath_(envDir, &path) : getNqxConfPath_(envDir, &path);
    if (rc != 0 || path.empty())
        return zeb ? "zeb.conf" : "nqx.conf";
    return path;
}

std::string relativeConfDirNote(const std::string& path) {
    const bool zeb = strcmp(paramPrefix, "ZEB") == 0;
    const char* dir = nqParamValue(zeb ? NQP_ZEB_CONFDIR : NQP_NQX_CONFDIR);
    if (path.empty() || dir == nullptr || path.compare(0, strlen(dir), dir) != 0)
        return "";
    return relativeSettingNote_(zeb ? "ZEB_CONFDIR" : "NQX_CONFDIR", nullptr);
}
