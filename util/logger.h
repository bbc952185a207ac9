// The logger.  Every function of the system reports through nq_logmsg, by
// convention beginning its text with "%s: " and its own name.  A message
// becomes one line of the process's log file (or of standard error for a
// process in the foreground) and is offered to the system's event log.
//
// Thread-safety: any thread may log; one process-wide lock serialises the
// writes.  The mask, the state and the debug classes are plain words set by
// the opening thread before other threads start.
#pragma once

#include <syslog.h>

#include <cstdio>

// Levels beyond syslog's LOG_DEBUG (7).
enum { LOG_DEBUG1 = 8, LOG_DEBUG2 = 9, LOG_DEBUG3 = 10 };

// Logger states.
enum { LOG_STATE_NONE = 0, LOG_STATE_FILE = 1, LOG_STATE_STDERR = 2 };

// Debug classes: bits of logClass.
enum : unsigned {
    LC_SCHED = 0x1,
    LC_EXEC = 0x2,
    LC_TRACE = 0x4,
    LC_COMM = 0x8,
    LC_XDR = 0x10,
    LC_CHKPNT = 0x20,
    LC_FILE = 0x80,
    LC_AFS = 0x100,
    LC_AUTH = 0x200,
    LC_HANG = 0x400,
    LC_MULTI = 0x800,
    LC_SIGNAL = 0x1000,
    LC_DCE = 0x2000,
    LC_VOP = 0x4000,
    LC_MEMORY = 0x4000,
    LC_SYS = 0x8000,
    LC_JLIMIT = 0x10000,
    LC_FAIR = 0x20000,
    LC_PREEMPT = 0x40000,
    LC_PEND = 0x80000,
    LC_WEFTD = 0x100000,
    LC_LOADINDX = 0x200000,
    LC_RESOURCE = 0x200000,
    LC_JGRP = 0x400000,
    LC_JARRAY = 0x800000,
    LC_MPI = 0x1000000,
    LC_EROQ = 0x2000000,
    LC_M_LOG = 0x4000000,
    LC_PERFM = 0x8000000,
    LC_DLOG = 0x10000000,
    LC_HPC = 0x20000000,
    LC_XDRVERSION = 0x80000000,
    LC_ADVRSV = 0x10000000,
    LC_RESREQ = 0x4000000,
};

// Debug classes: indices into logClass2.
enum {
    LC2_SCHED = 1,
    LC2_EXEC = 2,
    LC2_TRACE = 3,
    LC2_COMM = 4,
    LC2_XDR = 5,
    LC2_CHKPNT = 6,
    LC2_FILE = 9,
    LC2_AFS = 10,
    LC2_AUTH = 11,
    LC2_HANG = 12,
    LC2_MULTI = 13,
    LC2_SIGNAL = 14,
    LC2_DCE = 15,
    LC2_VOP = 16,
    LC2_MEMORY = 17,
    LC2_SYS = 18,
    LC2_JLIMIT = 19,
    LC2_FAIR = 20,
    LC2_PREEMPT = 21,
    LC2_PEND = 22,
    LC2_WEFTD = 23,
    LC2_LOADINDX = 24,
    LC2_RESOURCE = 25,
    LC2_JGRP = 26,
    LC2_JARRAY = 27,
    LC2_MPI = 28,
    LC2_EROQ = 29,
    LC2_M_LOG = 30,
    LC2_PERFM = 31,
    LC2_DLOG = 32,
    LC2_HPC = 33,
    LC2_XDRVERSION = 35,
    LC2_ADVRSV = 37,
    LC2_RESREQ = 38,
    LC2_USER1 = 39,
    LC2_USER2 = 40,
    LC2_SCHMOD_DEFAULT = 41,
    LC2_SCHMOD_FCFS = 42,
    LC2_SCHMOD_FAIRSHARE = 43,
    LC2_SCHMOD_LIMIT = 44,
    LC2_SCHMOD_PARALLEL = 45,
    LC2_SCHMOD_RESERVE = 46,
    LC2_SCHMOD_XF = 47,
    LC2_SCHMOD_PREEMPTION = 48,
    LC2_SCHMOD_ADVRSV = 49,
    LC2_SCHMOD_PS = 50,
    LC2_SCHMOD_APS = 51,
    LC2_SCHMOD_CPUSET = 52,
    LC2_GUARANTEE = 53,
    LC2_INTERNAL_TEST = 54,
    LC2_LIVECONF = 55,
    LC2_PERFTIME = 56,
    LC2_XF_RESOURCE = 57,
    LC2_KRB = 59,
    LC2_VR = 60,
    LC2_CGROUP = 61,
    LC2_TOPOLOGY = 62,
    LC2_AFFINITY = 63,
    LC2_NQX_WQ = 64,
    LC2_G_FAIR = 65,
    LC2_HOST_POWER = 66,
    LC2_FANOUT = 67,
    LC2_OLAUNCH = 68,
    LC2_EAS = 69,
    LC2_DAS = 70,
    LC2_EST = 71,
    LC2_JOBINFO_CACHE = 72,
    LC2_RC = 73,
    LC2_DOCKER = 74,
    LC2_CONTAINER = 74,
};

// The logger's classes and timing level are its own: getLogClass_ sets them
// from their parameters; the debug control request sets them through
// setLogClassMask and setLogDebugLevel (neither tells the class listener).
extern const unsigned& logClass;  // LC_* bits
extern char* logClass2;           // 1024 bytes, '1' for an enabled LC2_* class
extern const int& logDebugLevel;  // the timing level given with the classes
void setLogClassMask(unsigned mask);
void setLogDebugLevel(int level);

// The levels the log lets through now (bit 1 << level), and whether a
// message of this level would pass them.  A hot caller tests it before a
// debug line whose arguments cost something to pass, since nq_logmsg is a
// call with a variable argument list even when it drops the line.  Only
// for levels less severe than LOG_WARNING: those are counted in check mode
// whatever the mask.
extern const int& logMask;
inline bool logLevelPasses(int level) {
    return level >= 0 && level < 31 && (logMask & (1 << level)) != 0;
}

// Logs one message.  Besides the C library's conversions the format takes
// "%M" (library error text), "%N" or "%k" (system error text) and "%m"
// (errno text); only the first of them found, in that order, is replaced,
// once.  errno is as the caller left it, before and after.
void nq_logmsg(int level, const char* fmt, ...);
// Check mode: from this call on, every message of nq_logmsg at LOG_WARNING
// or more severe is counted, also before the log is open and whatever the
// mask lets through.  The count is what a check reports as its findings.
void startLogFindingCount_();
int logFindingCount_();
// Writes to the performance log and the query log.
void logPerfMsg_(int level, const char* fmt, ...);
void logQueryMsg_(int level, const char* fmt, ...);
// One line without the level field, to the given stream.
void writeLogLineNoLevel_(FILE* stream, const char* fmt, ...);

// Main-log lines of level or more severe also go to standard error while
// the log itself goes elsewhere (a daemon in the foreground); -1 stops it.
void setLogStderrEcho_(int level);

// Opens the main log (and the two extra logs).  Until it has run, nothing
// is logged.  See logopen.cc for the fall-backs.
void nq_openlog(const char* ident, const char* logDir, int toStderr, const char* maskName);
// Opens the log file at path as nq_openlog takes an existing one (no link
// followed, a plain file of one name, in a directory others may write the
// effective user's own) and closes it again: 0, or the error the open met
// (ENOENT for a file not there yet; ELOOP, EMLINK, EINVAL, EPERM for one it
// refuses).  Check mode tries the start's file with it.
int logFileOpenError_(const char* path);
void openPerfLog_(const char* ident, const char* logDir, int toStderr, const char* maskName);
void openQueryLog_(const char* ident, const char* logDir, int toStderr, const char* maskName);
// Owner and group of the parameter file, which every new log file gets.
int getLogFileOwner_(int* uid, int* gid);
// Lets every program of the system write the file (see logopen.cc).
int EnableFileAccountPrivilege(const char* path, const char* sid);

// The logger's wishes of the layers above it, set once at start-up through
// the messaging library (ns_joinLogger_, msg/namecache.h): the host name that log file
// names carry, and the listener that follows every change of logClass (the
// name cache keeps its own copy of the debug classes).  Null restores the
// default: VIRTUAL_HOSTNAME when set (else no name, and no log file), and
// no listener.
void setLogHostNameHook_(const char* (*hostName)());
void setLogClassListener_(void (*listener)(unsigned mask));
// A gate every nq_logmsg line passes first (null: none, the default): a
// line is written only when it gives nonzero for the line's level and
// format.  Called on the logging thread, before the line is formatted.
void setLogLineGate_(int (*gate)(int level, const char* fmt));
// The host name for log files and DISPLAY texts, through the hook.
const char* logHostName_();

// Debug classes from a blank-separated list of class names, and the timing
// level from a base-10 integer text.  Starts from nothing each time.  0.
int getLogClass_(const char* classes, const char* level);
unsigned getLogClassMask_();

int isValidLogMaskName_(const char* name);
// The mask of a level name; *message gets a text to log once the log is
// usable, or null.
int getLogMaskFromName_(const char* name, const char** message);
int getLogLevelByName_(const char* name, int* level);
const char* getLogLevelName_(int level);
int isLogLevelOn_(int level);

// Rotation limits; both are stored only when both are greater than 0.
void setLogRotation_(int maxSizeMb, int maxFiles);

// The arguments joined with blanks, at most 127 characters, static buffer.
const char* cmdLineToString_(int argc, char** argv);
// The audit hook: accepts its arguments and writes nothing.
int auditLog_(int level, const char* fmt, const char* ident, ...);

int getLogMask_();
void setLogMask_(int mask);
int getLogState_();
void setLogState_(int state);
const char* getLogPath_();
void setLogPath_(const char* path);
void clearLogPath_();
void setLogVersion_(const char* version);
void getLogSettings_(char* path, int pathSize, char* shortIdent, int identSize, char* dir,
                     int dirSize, int* maxSizeMb, int* maxFiles);
void closeSysLog_();
void resetLogFileMode_(int flag);
// Tests only: back to the state before the first open (mask 0, no path,
// no repeat state, no rotation limits, no debug classes).
void resetLogger_();
// The fall-back directory handed over by the configuration environment.
void setLogFallbackDir_(const char* dir);
// The writer's lock, for a caller that changes several log settings as one
// step (it is recursive: the holder may still log and reopen the log).
void lockLogWriter_();
void unlockLogWriter_();
