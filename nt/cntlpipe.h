// Control connections: kill, stop, continue, signals and usage questions
// from one process to the owner of a job, over a short text protocol.
//
// A connection is a Unix-domain stream socket "<run dir>/NQXJobCntl.<id>"
// (the job's, served by its job-control thread) or "NQXPTCntl.<pid>" (a
// process's).  Every local user may connect; the server tells who asks by
// the socket's peer credentials.  Each message is text ended by a NUL:
//   client: "1024 code arg"  or  "1033 code arg extra" (extra only for 7)
//   server: "1025 status"
// and, for a usage question (code 1026): client "1025 1031", then the
// server's usage message (little-endian words: a size, then size bytes).
// Signal numbers on the wire are this layer's (jobcntl.h); they become
// native ones when sent.  Only the local host can be asked.
//
// Thread-safety: a connection is served by its owner's one thread; clients
// may call from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "msg/rec_jobusage.h"

// Protocol words.
enum {
    CNTL_REQ = 1024,
    CNTL_REPLY = 1025,
    CNTL_USAGE = 1026,
    CNTL_ALREADY = 1027,
    CNTL_DENIED = 1028,
    CNTL_FAILED = 1029,
    CNTL_BAD_REQ = 1030,
    CNTL_USAGE_ACK = 1031,
    CNTL_REQ_EXTRA = 1033,
    CNTL_SOFT_END = 1032,
};
// Flag of sigCntlRequest_ and friends: the job's connection.
enum { CNTL_JOB_PIPE = 0x10000000 };
enum { CNTL_MSG_MAX = 64 };

// Listens at "<run dir>/<name>".  The descriptor or -1.
int createCntlPipe_(const char* name);
// Closes it and removes its socket file.
void closeCntlPipe_(int pipe, const char* name);
// 0 when the peer of the connection is user1 or user2 (exact names), 1
// when not, -1 when it cannot be told.
int checkPipeClient_(int conn, const char* user1, const char* user2);
// Accepts every waiting connection and serves, side by side, each whose
// request has come whole (mode 0 the job, 1 the process); a connection
// whose request does not come whole within 5 s of its accept is dropped.
// The result of the first served operation that ended the job (1, 2), or
// of the first served one: positive, -1 when the service failed, else 0.
// Called by the socket's owner thread only, at least once a second while
// sigCntlPipeWaiting is not 0.
int sigCntlPipeChk(int pipe, int mode);
// Connections of the socket whose request is still under way.
int sigCntlPipeWaiting(int pipe);
// Serves the request on an accepted connection.
int sigCntlServe(int conn, int mode);
// Sends the job's usage.  4 when sent, 255 on failure.
int jobCntlUsage(int conn, char* buf);

// Bytes of the usage message's body for the record: 156 + 16 * npids (or
// more when many process groups need it).
int jRusageMsgSize_(const jRusage* ru);
// Writes the record's words into buf (size bytes, zero padding).  0, or
// -1 when they do not fit.
int setJRusageToBuf(const jRusage* ru, char* buf, int size);
// Reads a record from buf (size bytes); the lists are malloc'ed.  0, or -1
// when the counts do not fit in size or memory runs out.
int setBufToJRusage(const char* buf, int size, jRusage* ru);

// Asks the connection of target id (CNTL_JOB_PIPE in flags: the job's).
// host must be null or this host.  0 done; the server's status when not
// the code; 1029 failed; 1030 usage without a record; -1 no connection.
int sigCntlRequest_(const char* host, uint32_t id, int extra, int code, jRusage* ru, int arg,
                    int flags);
// 0 when done or already so, -1 otherwise; 3 for codes above 31.
int procSendSignal_(uint32_t id, int code, int arg, int flags);
int procSendSignalExt_(uint32_t id, int extra, int code, int arg, int flags);
// The job's usage from its connection, else from its named job.  0 or -1.
int procGetRusage_(uint32_t id, jRusage* ru, int flags);
