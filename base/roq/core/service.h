// The daemon's outermost shell: the C entry point that chooses between the
// console program and the service ("-S"), the reports of the daemon's state
// to the service manager, and the stop control.
//
// On this system the service manager is systemd: reports go to its notify
// socket (NOTIFY_SOCKET) as one datagram each, and the stop control is
// SIGTERM (or SIGINT from a terminal), which the emulated signals turn into
// the stop signal 1703 that wakes the select loop.  In console mode every
// report is a no-op that succeeds.
//
// Threads: the reports may come from any thread (the platform layer
// serialises them); stopRequested and monitorPowerOn are written by the signal handler
// and read by the main thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/service.h"

// Service state, process-wide (inService and the status reports are the
// platform layer's, platform/service.h).
extern std::string serviceName;          // ROQ_SERVICE_NAME, else "roq"
extern int serviceExitCode;              // what the daemon's main returned
extern int vistaOrLater;                 // always 1 here
extern std::atomic<int> monitorPowerOn;  // 1: never changed on this system
extern std::atomic<int> stopRequested;   // set by shutdownService

// The C entry point: "-S" anywhere in argv (exactly) selects service mode;
// either way the daemon's main (daemonMain, the start sequence) runs, as
// the console program's or as the service's.  Returns the process result.
int programEntry(int argc, char** argv, int (*daemonMain)(int, char**));
// True when the process was started with the option word (exactly).
bool startedWithOption(const char* option);
// The service's main function: name from the environment, serviceInit,
// the configuration-fetch limit raised to 90, the daemon's main, then
// serviceStop.  Stores serviceExitCode.
void serviceMain(int argc, char** argv);
// Marks service mode, stores the stop callback, reports start pending
// (10 s) and exports the configuration directories of the key store for
// the cluster suffix of the name (after its first "-").  1, or 0.
int serviceInit(const char* name, int (*stopCallback)());
// Reports stopped with the code.  1.
int serviceStop(int exitCode);

// The general report (states 1 stopped .. 7 paused); only 1, 2, 3 and 4
// have a counterpart here.
int setServiceStatus(int state, int controls, int win32Code, int exitCode, int waitHintMs);

// The control handler: stop (1) and shutdown (5) report stop pending
// (wait hint 1 s) and call the stop callback; interrogate (4) reports the
// last state again; other controls are logged as unexpected and report it
// too.  Nothing in console mode.  The service manager's stop control here
// is SIGTERM, which the emulated signals deliver; nothing calls this.
void serviceHandler(int control);

// Raises the emulated stop signal.  Its result.
int stopRequestCallback();
// Handler of the stop signal: sets stopRequested.  0.
int shutdownService(int signo);
// Console control handler: type 5 (log-off) ends the daemon; 0 otherwise.
int consoleCtrlHandler(int ctrlType);

// Replaces this process by the daemon program in place (same process id,
// so the service manager keeps tracking it): /proc/self/exe, or path when
// given, with args (args[0] included).  Before the exec SIGPIPE gets its
// default action, the signal mask is emptied, every descriptor from 3 on is
// marked close-on-exec and, unless keepStdio, descriptors 0 to 2 are pointed
// at /dev/null.  Returns -1 (errno set) only when the exec failed.
int execDaemonInPlace_(const char* path, const std::vector<std::string>& args, int keepStdio);

// Starts, or restarts, the named service.  With a null machine name only
// the local machine is served.  Under systemd: "systemctl start|restart
// NAME.service" without a shell; elsewhere restartService_ re-executes the
// running program in place (it does not return then).  1 started, 0 failure.
int startService_(const char* machine, const char* name, int argc, char** argv);
int restartService_(const char* machine, const char* name, int argc, char** argv);

// The configuration directories in the key store ("ZEB_CONFDIR" and
// "NQX_ENVDIR" under the installation keys).  1 found, 0 not.
int lookupConfDirInRegistry(const char* subKey, char* buf, int size);
int lookupEnvDirInRegistry(const char* subKey, char* buf, int size);
// Exports both directories for a cluster id (null: ZEB_CLUSTER_ID).  1.
int setConfDirEnvFromRegistry(const char* clusterId);

// Tests only: forget the service state.
void resetServiceState_();
