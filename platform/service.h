// Reports of the daemon's state to the service manager.  A daemon started
// as a service ("-S") under systemd finds the manager's notify socket in
// NOTIFY_SOCKET and reports there; without it there is nobody to report to.
#pragma once

// Sends one state datagram (for example "STOPPING=1" or "READY=1") to the
// socket named by NOTIFY_SOCKET: a path, or "@name" for an abstract socket.
// 0 when sent; 1 when NOTIFY_SOCKET is unset or empty (nothing to do); -1
// with errno set when the name is unusable or the send fails.
int pfServiceNotify(const char* state);

// The daemon's status as the service manager sees it.  The Windows
// service's status reports map onto the notify protocol: start pending
// becomes an extension of the start time-out, running READY=1, stop pending
// a status text (and a time-out extension), stopped STOPPING=1 with the
// exit status.  STOPPING=1 is only sent when the process is about to exit,
// because systemd ends a process that reported it once its stop time-out
// passes; a daemon that keeps running (a stop pending while it shuts a
// program down) reports the status text only.
//
// Threads: the reports may come from any thread; one lock serialises them.

// 1 once the daemon runs as a service ("-S"); in console mode every report
// is a no-op that succeeds.  Read-only: set through setRunningAsService.
extern const int& inService;
void setRunningAsService(int on);

// Status reports: 1 when reported (or nothing to report to), 0 when the
// report could not be sent (errno set).
int setServiceStarting(int waitHintMs);
int setServiceRunning();
// What a running daemon still waits for (null or "" for nothing): the
// status text reads "Running, waiting <what>" from READY=1 on, or at once
// when READY=1 went out already.
int setServiceWaiting(const char* what);
int setServiceStopPending(int waitHintMs);
// Stop pending, then stopped with the exit code: STOPPING=1, the status
// text and EXIT_STATUS.  Call only when the process is about to exit.
int setServiceStopped(int exitCode);
// What the stopped report adds to its status text after the exit code
// (null or "": nothing): the reason of a fatal exit, already logged.
void setServiceStopReason(const char* why);
// A re-execution in place is about to happen: RELOADING=1 (the new image
// reports READY=1 once it runs).
int setServiceReloading();
// The last report again, for a control that changes nothing (1 when there
// was none yet).
int pfServiceReportAgain();

// Tests only: console mode, no report made yet.
void pfResetServiceStatus_();
