// The process-wide settings of the daemon that start-up reads from the
// options, the parameter table and the cluster file, and the few facts of
// its start.  The configuration readers, load collection, placement and the
// core all read them, so they live here, in the lowest layer that reads
// them.
//
// The settings are one record, RoqSettings.  The configuration layer owns
// it: its readers fill it (through roqSettingsToFill, settingsfill.h, which
// scripts/layercheck.sh lets no other layer call) and the few writers above
// it call the setters below.  Every layer reads it through roqSettings() or through the names
// declared here, which are read-only views of the record's fields.  Start-up
// writes the record on the main thread before the loop; afterwards the main
// thread reads it (and a few fields are read by the threads named in their
// comments).
#pragma once

#include <string>

#include <climits>
#include <cstdint>

// The load-exchange settings of the cluster file's Parameters section
// (paramsection.h declares their names and says what each is).
struct ClusterParams {
    float exchIntvl = 15.0f;
    float sampleIntvl = 5.0f;
    int16_t exchRoundLimit = 9;
    int32_t probeTimeout = 2;
    int16_t hostInactivityLimit = 5;
    int16_t masterInactivityLimit = 2;
    int16_t retryLimit = 2;
    int16_t adjustDuration = 2;
    int32_t eroqRepeatIntvl = 12;
};

struct RoqSettings {
    // Start options.
    int debugLevel = 0;               // 1..3 from "-1".."-3", 2 with "-C", 1 with "-t"/"-T"
    int checkMode = 0;                // 1 with "-C", "-t", "-T"
    char* envDir = nullptr;           // the configuration directory (heap copy)
    char* virtualHostName = nullptr;  // "-m" name (points into argv)
    // "ZEB"/"zeb" in the orchestration layer's mode, "NQX"/"nqx" otherwise.
    const char* paramPrefix = "ZEB";
    const char* paramPrefixLower = "zeb";
    // The parameter table's keys.
    int udpBufferSize = 0;
    int perfLogInterval = 0;
    int simplifiedWem = 0;
    int disableUnresolvableHost = 0;
    int pgSmoothFactor = 4;
    int snapshotBackup = 0;
    // 1 when the local host is a harvesting host (ZEB_LOCAL_RESOURCES).
    int harvestHost = 0;
    int sroqConfForUnreachable = 1;
    // The external load program's debug switch, block time and restart
    // budget (the allowed restarts plus one; -1 unlimited): the parameter
    // table first, then the cluster file's Parameters section, on a slave
    // the master's configuration; each start of the program spends one
    // restart (takeEroqRestart).
    int eroqDebug = 0;
    int eroqBlockTime = -1;
    int eroqRestarts = -1;
    int dynHostTimeout = -1;  // minutes, -1 unset
    int usePrivPorts = 1;
    int xfPrivPorts = 1;
    int dynWaitTime[2] = {INT_MAX, INT_MAX};  // first and later wait, INT_MAX unset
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
    int logMaxSize = 100;   // MB, from ZEB_LOG_MAX_SIZE
    int logMaxRotate = 10;  // from ZEB_LOG_MAX_ROTATE
    // The master list: 1 when this host is a master candidate, and the
    // number of candidates (the list's length, or the cluster's host count
    // when the list names none).
    int masterCandidate = 0;
    int numMasterCandidates = -1;
    // The cluster file's Parameters section (its own reset,
    // resetParamSection_, puts it back).
    ClusterParams clusterParams;
};

// The record, for reading.
const RoqSettings& roqSettings();

// The record's fields under the names every layer reads (read-only).
extern const int& debugLevel;
extern const int& checkMode;
extern char* const& envDir;
extern char* const& virtualHostName;
extern const char* const& paramPrefix;
extern const char* const& paramPrefixLower;
extern const int& udpBufferSize;
extern const int& perfLogInterval;
extern const int& simplifiedWem;
extern const int& disableUnresolvableHost;
extern const int& pgSmoothFactor;
extern const int& snapshotBackup;
extern const int& harvestHost;
extern const int& sroqConfForUnreachable;
extern const int& eroqDebug;
extern const int& eroqBlockTime;
extern const int& eroqRestarts;
extern const int& dynHostTimeout;
extern const int& usePrivPorts;
extern const int& xfPrivPorts;
extern const int (&dynWaitTime)[2];
extern const int& dynHostKeep;
extern const int& autoShutdown;
extern const int& shutdownDelay;
extern const int& masterNslookupTimeout;
extern const int& newParser;
extern const int& maxTryAddHost;
extern const int& esroqTimeout;
extern const int& udpQueueEnabled;
extern const int& loadRoqPlugin;
extern const int& hpcExtensions;
extern const int& confInfoTcpThreshold;
extern const int& announceTcpWaitTime;
extern const int& callRoqWithTcp;
extern char* const& mandatoryDir;
extern const int& mandatoryDirTimeout;
extern const int& logMaxSize;
extern const int& logMaxRotate;
extern const int& masterCandidate;
extern const int& numMasterCandidates;

// The parameter file the operator writes the daemon's settings in, for
// messages: zeb.conf with the ZEB_ prefix, else nqx.conf, as the reader
// located it (the bare name when it located none).
std::string settingsFilePath();
// For a file path in a configuration directory given as a relative path
// (ZEB_CONFDIR or NQX_CONFDIR, by the prefix): "; ", the setting as given,
// the directory it was taken from and what to write instead; "" otherwise.
std::string relativeConfDirNote(const std::string& path);

// The setters of the writers outside the configuration readers.
// The start options: the debug level, check mode, the configuration
// directory (copied) and the virtual host's name (kept as given).
void setDebugLevel(int level);
void setCheckMode(int on);
void setEnvDir(const char* dir);
void setVirtualHostName(char* name);
// The parameter prefixes of the plain (non-orchestration) mode.
void useNqxParamPrefix();
// A harvesting resource among the host's local resources.
void setHarvestHost();
// masterCandidate and numMasterCandidates from the master list as it is now.
void takeMasterListCounts();
// The external load program's settings as the master's configuration gives
// them (a slave's start-up).
void setEroqSettings(int debug, int blockTime, int restarts);
// One start of the external load program: false when its restarts are
// spent; otherwise true, and a limited budget is one less.
bool takeEroqRestart();

// Facts of the start, not settings.
// Written once the local files are read, by the core, through setStartTime.
extern const long& startTime;
void setStartTime(long when);
// -2 once a check found an error or warning: the configuration layer's,
// set through noteConfigError by its readers and the core's start checks.
extern const int& configErrorFlag;
void noteConfigError();
// Three flags that every layer reads here but load collection owns: each
// is a read-only view, written only by its owner's setter (which stores it
// through base/roq/conf/ownedflags.h).
// The GPU state (the GPU topology beside it, base/roq/load/corestate.h):
// written only through setNoGpuTopology there, at start and when an
// external load program reports the topology.
extern const int& noGpuTopology;
// 1 once the configuration is complete.  The configuration sync owns it:
// only its setter (setRoqConfigured, base/roq/load/confsync.h) writes it.
extern const int& roqConfigured;
// 1 while this daemon is the master.  The election owns it: only its
// setter (setMasterMe, base/roq/load/election.h) writes it, the start-up's
// first choice included.
extern const int& masterMe;
extern char* udpBuffer;  // the UDP receive buffer, udpBufferSize bytes

// Tests and benches only: the record to set up a case (the configuration
// readers fill it through settingsfill.h).
RoqSettings& roqSettingsForTest_();
// Tests only: every setting (but the Parameters section's) and fact back to
// its initial value.
void resetStartupSettings_();
