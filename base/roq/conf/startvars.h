// The process-wide settings of the daemon that start-up reads from the
// options and the parameter table.  The configuration readers, load
// collection, placement and the core all read them, so they live here, in
// the lowest layer that reads them.  Start-up writes them once on the main
// thread before the loop; afterwards the main thread reads them (and a few
// are read by the threads named in their comments).
#pragma once

// Start-up settings.
extern int debugLevel;         // 1..3 from "-1".."-3", 2 with "-C", 1 with "-t"/"-T"
extern int checkMode;          // 1 with "-C", "-t", "-T"
extern char* envDir;           // the configuration directory (heap copy)
extern char* virtualHostName;  // "-m" name (points into argv)
extern int udpBufferSize;
extern int perfLogInterval;
extern int simplifiedWem;
extern int disableUnresolvableHost;
extern int pgSmoothFactor;
extern int snapshotBackup;
extern int masterCandidate;
// 1 when the local host is a harvesting host (ZEB_LOCAL_RESOURCES).
extern int harvestHost;
extern int numMasterCandidates;
extern int sroqConfForUnreachable;
extern long startTime;
extern int configErrorFlag;  // -2 once a check found an error or warning
extern int eroqDebug;
extern int eroqBlockTime;
extern int eroqRestarts;
extern int dynHostTimeout;  // minutes, -1 unset
extern int usePrivPorts;
extern int xfPrivPorts;
extern int dynWaitTime[2];  // first and later wait, INT_MAX unset
extern int dynHostKeep;
extern int autoShutdown;
extern int shutdownDelay;
extern int masterNslookupTimeout;
extern int newParser;
extern int maxTryAddHost;
extern int esroqTimeout;
extern int udpQueueEnabled;
extern int loadRoqPlugin;
extern int hpcExtensions;
extern int confInfoTcpThreshold;
extern int announceTcpWaitTime;
extern int callRoqWithTcp;
extern char* mandatoryDir;
extern int mandatoryDirTimeout;
// The GPU state (the GPU topology beside it, base/roq/load/corestate.h):
// written only through setNoGpuTopology there, at start and when an
// external load program reports the topology.
extern int noGpuTopology;
// 1 once the configuration is complete.  The configuration sync owns it:
// only its setter (setRoqConfigured, base/roq/load/confsync.h) writes it.
extern int roqConfigured;
// 1 while this daemon is the master.  The election owns it: only its
// setter (setMasterMe, base/roq/load/election.h) writes it, the start-up's
// first choice included; every layer reads it here.
extern int masterMe;
extern char* udpBuffer;   // the UDP receive buffer, udpBufferSize bytes
extern int logMaxSize;    // MB, from ZEB_LOG_MAX_SIZE
extern int logMaxRotate;  // from ZEB_LOG_MAX_ROTATE

// "ZEB"/"zeb" in the orchestration layer's mode, "NQX"/"nqx" otherwise.
extern const char* paramPrefix;
extern const char* paramPrefixLower;

// Tests only: every setting back to its initial value.
void resetStartupSettings_();
