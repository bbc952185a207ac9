// Reports of the daemon's state to the service manager.  A daemon started
// as a service ("-S") under systemd finds the manager's notify socket in
// NOTIFY_SOCKET and reports there; without it there is nobody to report to.
#pragma once

// Sends one state datagram (for example "STOPPING=1" or "READY=1") to the
// socket named by NOTIFY_SOCKET: a path, or "@name" for an abstract socket.
// 0 when sent; 1 when NOTIFY_SOCKET is unset or empty (nothing to do); -1
// with errno set when the name is unusable or the send fails.
int pfServiceNotify(const char* state);
