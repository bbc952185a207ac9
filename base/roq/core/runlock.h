// One daemon per cluster per host: a lock file in the run directory
// (NQX_RUNDIR, else /run/roq), "roq-<cluster>@<host>.lock", held for the
// daemon's life and naming its process and port.  The file is root's
// alone (mode 0600, in a directory only root may write), so no user can
// hold its lock; the lock stays held across the daemon's re-execution.
#pragma once

#include <string>
#include <vector>

// The lock file's path for the cluster and host.
std::string runLockPath(const char* cluster, const char* host);

// Takes the lock and writes "<pid> <port>" into it.  0 when taken (or
// still held from before this image's re-execution); -1 when another live
// daemon holds it (logged, with the holder's pid as the kernel names it,
// and the file); -2 when the file cannot be used at all (logged; the start
// goes on without it).  A file that others could open, or whose lock only
// other users' processes hold, is replaced by a new one.
int takeRunLock(const char* cluster, const char* host, int port);

// Right before the daemon executes itself again: the lock's descriptor
// stays open in the new image, which takeRunLock finds holding it.
void runLockKeptOnExec();
// The execution failed: the descriptor is closed on exec again.
void runLockClosedOnExec();

// The port written by the daemon that holds the lock now, 0 when none
// holds it (or it cannot be read); *pid its process when it is known.
int runLockHolderPort(const char* cluster, const char* host, long* pid);

// A live daemon of any cluster on this host whose lock names this port:
// true with its process and lock file.  Read before the port is bound, so
// that a second daemon names the first rather than meeting a busy port.
bool runLockOnPort(const char* host, int port, long* pid, std::string* path);

// The processes that hold a lock (flock or record lock) on the file of fd,
// as the kernel names them.
std::vector<long> fileLockHolders(int fd);
