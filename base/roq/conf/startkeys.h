// The run-time keys that start-up reads from the daemon's parameter table:
// each reader takes its rows, logs what the key's rules say about a bad
// value, and stores the result in the settings record (startvars.h), which
// the configuration layer owns.
//
// Main thread, during start-up.
#pragma once

// Log size limit (MB, default 100, 0..1999) and rotation count (default 10,
// >= 0) into logMaxSize and logMaxRotate.  Before each message the log is
// reopened as start-up does there (reopen 1; tests pass 0).
void readLogLimits(int reopen);
// ZEB_EROQ_DEBUG, ZEB_EROQ_BLOCKTIME, ZEB_EROQ_RESTARTS.
void readEroqKeys();
// ZEB_DYNAMIC_HOST_TIMEOUT into dynHostTimeout (minutes, 10..6000).
void readDynHostTimeout();
// NQX_XF_NON_PRIVILEGED_PORTS and the library's switch.
void readPrivPorts();
// ZEB_DYNAMIC_HOST_WAIT_TIME into dynWaitTime.
void readDynWaitTime();
// NQX_DYNAMIC_HOST_KEEP, ZEB_ENABLE_AUTO_DAEMON_SHUTDOWN,
// DAEMON_SHUTDOWN_DELAY, NQX_MASTER_NSLOOKUP_TIMEOUT, NQX_STRICT_RESREQ,
// NQX_MAX_TRY_ADD_HOST, ZEB_ESROQ_TIMEOUT.
void readDynHostKeys();
// NQX_LIVE_CONFDIR, NQX_WINDOWS_HOST_TYPES, NQX_ROQ_UDP_QUEUE,
// NQX_ROQSIM_PLUGIN.
void readFeatureKeys();
// NQX_WQ_NETWORK_NUM and NQX_WQ_NETWORK_UPDATE_INTERVAL.
void readWqNetworkKeys();
// The TCP thresholds and switches: NQX_/ZEB_SEND_CONFINFO_TCP_THRESHOLD,
// NQX_ANNOUNCE_MASTER_TCP_WAITTIME, NQX_CALL_ROQ_WITH_TCP.
void readTcpKeys();
// NQX_ROQ_MULTICORE_ADJUST (checked only; the load reader applies it).
void readMulticoreAdjust();
// ZEB_ROQ_PERF_LOG_INTERVAL, ZEB_SIMPLIFIED_WEM,
// ZEB_DISABLE_UNRESOLVABLE_HOST, ZEB_DEFINE_NCPUS, ZEB_ROQ_PG_SMOOTH_FACTOR,
// ZEB_BACKUPDIR.
void readHostKeys();
// ZEB_ROQ_DEBUG: the debug level (1 or 2, else 0) when no option set one.
void readRoqDebugLevel();
// ZEB_ROQ_NO_SROQ_CONF_FOR_UNREACH_HOST: "n" clears sroqConfForUnreachable.
void readSroqConfForUnreachable();
// NQX_HPC_EXTENSIONS into hpcExtensions.
void readHpcExtensions();
// ZEB_ROQ_PG_SMOOTH_FACTOR: 0..10; 4 for null or after a warning.
int getPgSmoothFactor(const char* text);
// ZEB_MANDATORY_DIR into mandatoryDir and mandatoryDirTimeout.
void readMandatoryDir();
// The UDP buffer size: 0, or 1 when the buffer cannot be allocated (after
// writing the message to stderr).
int allocUdpBuffer();

// A whole base-10 int with nothing after it.
bool parseWholeInt(const char* text, long* value);
