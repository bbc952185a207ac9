// Jobs: a program and every process it starts, handled as one.
//
// A job is a process group.  Its members are the processes whose group id
// is the job's, read from /proc on each call, so the answer is always the
// system's own (a process that leaves the group with setsid or setpgid has
// left the job).  Another program finds a job by its name through a small
// record file in the run directory: "<dir>/<name>" holding the group id.
// The record is written by the job's owner and removed when the job ends;
// a record whose group has no live member left counts as absent.
//
// Local control connections: Unix-domain stream sockets at "<dir>/<name>"
// carrying NUL-terminated messages; the peer is identified by SO_PEERCRED.
//
// Thread-safety: no state; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// ---- Processes as /proc shows them --------------------------------------------

struct pfProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    char state = '?';    // R, S, D, Z, T, t, ...
    uint64_t utime = 0;  // clock ticks, this process
    uint64_t stime = 0;
    uint64_t cutime = 0;  // clock ticks of its collected children
    uint64_t cstime = 0;
    uint64_t rssKb = 0;   // resident set
    uint64_t swapKb = 0;  // swapped out
    int threads = 0;
};

// Reads one process.  0, or -1 with errno (ESRCH when it is gone).
int pfProcRead(pid_t pid, pfProcInfo* info);
// Every process whose group id is pgid, in ascending pid order.  0, or -1
// with errno when /proc cannot be read.
int pfGroupMembers(pid_t pgid, std::vector<pfProcInfo>* members);
// Clock ticks per second (sysconf), 100 when unknown.
long pfClockTicks();

// ---- Job records ---------------------------------------------------------------

// Writes "<dir>/<name>" with the group id, replacing an older record
// through a temporary file and rename.  0, or -1 with errno (EINVAL for a
// name with '/' or an empty one).
int pfJobRecordWrite(const char* dir, const char* name, pid_t pgid);
// The group id of the named job, or -1 with errno: ENOENT no record,
// ESRCH the group has no live process left, EINVAL a damaged record.
pid_t pfJobRecordRead(const char* dir, const char* name);
// Removes the record (a missing one is not an error).  0 or -1 with errno.
int pfJobRecordRemove(const char* dir, const char* name);

// Signals every process of the group.  0, or -1 with errno.
int pfGroupSignal(pid_t pgid, int sig);

// ---- Local control connections ---------------------------------------------------

// Listens at "<dir>/<name>" (mode 0666: every local user may connect; the
// server checks who with pfLocalPeerUid).  A stale socket of that name is
// replaced; any other file there is refused (EEXIST).  The directory is
// made (0755) when missing; one that others could write, or that neither
// root nor this user owns, is refused (EPERM).  The descriptor
// (non-blocking, close-on-exec)
// or -1 with errno.
int pfLocalListen(const char* dir, const char* name);
// Accepts one connection when one waits, within timeoutMs.  The
// descriptor, -2 when none came, -1 with errno.
int pfLocalAccept(int listenFd, int timeoutMs);
// Connects to "<dir>/<name>".  The descriptor or -1 with errno (ENOENT:
// nobody listens there).
int pfLocalConnect(const char* dir, const char* name);
// The user id of the connected peer, or -1 with errno.
int pfLocalPeerUid(int fd, uid_t* uid);
// Reads one message: bytes up to and including a NUL, at most max bytes
// (the message is then cut there), waiting at most timeoutMs in total.
// The bytes read (the NUL included), 0 when the peer closed first, -1 with
// errno (ETIMEDOUT).  Bytes after the NUL stay in the connection.
int pfLocalReadMsg(int fd, char* buf, int max, int timeoutMs);
// Reads exactly n bytes within timeoutMs.  n, 0 when closed, -1 with errno.
int pfLocalReadAll(int fd, void* buf, int n, int timeoutMs);
// Writes all n bytes (no SIGPIPE).  n or -1 with errno.
int pfLocalWrite(int fd, const void* buf, int n);
