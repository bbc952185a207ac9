// Socket I/O: waiting on one socket, and moving exact byte counts over a
// socket or a pipe with a retry limit or a time-out.  The channel layer, the
// daemon and the pipes of external programs all move their bytes here.
//
// errno stays native: a peer that went away reads as ECONNRESET, a broken
// pipe or reset on write as EPIPE (with library error 42), a time-out as
// ETIMEDOUT.  Sends never raise SIGPIPE (MSG_NOSIGNAL, and SIGPIPE is
// ignored process-wide).  A call that would block or was interrupted is
// never a failure: it is tried again.  Time-outs run on the monotonic clock
// from the start of the call.
//
// Thread-safety: the calls on different descriptors may run at once; the
// cached I/O time-out is read once and then only read.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "msg/header.h"

// Event bits of sockWait_.
enum { SOCK_EV_READ = 1, SOCK_EV_WRITE = 2, SOCK_EV_EXCEPT = 4 };

/* Waiting. */
// Waits for the events in *events within timeout (null: without limit);
// *events then holds the bits that happened.  An interrupted wait starts
// again with the whole time-out.  Returns 1 ready, 0 time-out, -1 failure
// (library error 3 for a negative socket or null events; else errno).
int sockWait_(int sock, int* events, const struct timeval* timeout);
// sockWait_ for readability: 1, 0 or -1.
int waitReadable_(int sock, const struct timeval* timeout);
// Readability within whole seconds (0: without limit).  0, or -1 with
// library error 71 (the wait failed) or 12 (time-out).
int waitReadableSec_(int sock, int seconds);
// Readability within timeoutMs milliseconds (negative: without limit).  0,
// or -1 with library error 71 (the wait failed) or 12 (time-out).
int waitReadableMs_(int sock, int timeoutMs);
// Waits within timeoutMs milliseconds (negative: without limit) for a
// connect in progress to finish; an interrupted wait goes on with the time
// left.  0 finished: *err is 0 or the connect's errno, *exception (when not
// null) tells whether the socket reported an exception; the caller judges
// the outcome.  -1 with library error 71 (the wait failed, errno) or 12
// (time-out, errno ETIMEDOUT).
int sockWaitConnect_(int sock, int timeoutMs, int* err, bool* exception);

/* Exact-length I/O.  Each returns n, or -1 (errno as below). */
// At most 3000 receive calls (300000 when n exceeds 3072000 bytes).  End of
// file or a reset: ECONNRESET; another failure ends the call with its own
// errno; running out of calls: ETIMEDOUT.
int sockReadFix_(int sock, char* buf, int n);
// At most 3000 send calls.  A reset or broken connection: ECONNRESET.
int sockWriteFix_(int sock, const char* buf, int n);
// Within the I/O time-out (getIoTimeout_).  End of file: ECONNRESET;
// time-out: ETIMEDOUT.
int sockReadTimeo_(int sock, char* buf, int n);
// Within the I/O time-out.  Reset or broken pipe: EPIPE and library error
// 42; time-out: ETIMEDOUT.
int sockWriteTimeo_(int sock, const char* buf, int n);
// A socket or a pipe (any descriptor), within timeoutMs milliseconds.
// Between partial transfers the call waits for the descriptor at most half
// the time-out.  As sockReadTimeo_ / sockWriteTimeo_ otherwise.  A pipe in
// blocking mode is switched to non-blocking mode for the call.
int nb_read_fix(int fd, char* buf, int n, int timeoutMs);
int nb_write_fix(int fd, const char* buf, int n, int timeoutMs);
// The same within the I/O time-out, waiting at most a twentieth of it.
int nb_read_timeo(int fd, char* buf, int n);
int nb_write_timeo(int fd, const char* buf, int n);
// One read of up to n bytes: the count read, or -1 (end of file or a
// failure: ECONNRESET; would block: EAGAIN).
int b_read_fix(int fd, char* buf, int n);
// One write of n bytes: n, or -1 for a short or failed write (logged with
// the debug class LC_COMM).
int b_write_fix(int fd, const char* buf, int n);
// Reads n bytes, waiting for data within whole seconds before each receive.
// Wait failure: library error 71; time-out: library error 12; end of file:
// ECONNRESET.
int sockReadWait_(int sock, char* buf, int n, int seconds);

// Reads one message from a stream socket: the header, then exactly the
// body length it announces, into a new buffer the caller releases with
// free().  *size is the body length (-1 until the header is read).  Null
// with library error 2 (no header, short body, impossible length), 23 (no
// memory), 12 (the whole message did not come within one I/O time-out) or
// 0 (a body of length 0).
char* sockReadMsg_(int sock, int* size);
// One deadline (pfMonoMs time) for a whole exchange on a socket.
struct sockDeadline_ {
    int sock;
    int64_t deadline;
    bool timedOut;  // set when a read ran out of time
};
// A reader for readHeaderThrough_ and readGrowingBody_ whose handle is a
// sockDeadline_*: exactly n bytes by non-blocking reads and waits that end
// at the deadline (-1 with nqerrno 12 and timedOut set), n or -1.
int readByDeadline_(intptr_t handle, char* buf, int n);
// Reads and decodes one message header through reader (as below) into
// *hdr; readDecodeHdr_'s result (0, or -1 with its library error).
int readHeaderThrough_(intptr_t handle, int (*reader)(intptr_t, char*, int), ZEBHeader* hdr);
// Reads a message body of len bytes through reader (handle, buffer, count
// -> count read, anything else a failure) into a buffer that grows with
// what really arrives, for free(): a peer's length word alone never makes
// the caller allocate.  Null with library error 23 (no memory) or 2 (a
// short read); *got (when not null) is the bytes read in whole steps.
char* readGrowingBody_(intptr_t handle, int (*reader)(intptr_t, char*, int), int len, int* got);

// The I/O time-out in milliseconds: NQX_IO_TIMEOUT seconds when it is a
// positive number, else 20 s.  Read once, then cached for the process.
int getIoTimeout_();
// Tests only: forget the cached I/O time-out.
void resetIoTimeout_();
