// Replies on the daemon's TCP channels never block the loop: the bytes join
// the channel's send queue, the socket takes what it can now and the loop
// sends the rest.  The first reply queued on a channel fixes one deadline
// (the API receive time-out) by which everything queued must be out; the
// core's sweep of the accepted connections drops a client that does not
// read by then, and closes a channel marked here once its replies are out.
//
// Main thread only.
#pragma once

#include <cstdint>

// Channel numbers below this may carry a client or another cluster's
// master; channels of 400 or more are never served.
enum { CLIENT_MAP_SIZE = 400 };

// 0, or -1 (errno) when the channel cannot queue or the send failed.  A
// channel without queues (not one the loop serves) is written at once,
// each wait bounded by the I/O time-out.
//
// What waits is bounded: a connection whose queued reply bytes pass
// TCP_REPLY_CONN_BYTES, or any reply queued while all connections
// together hold more than TCP_REPLY_TOTAL_BYTES, is dropped by the loop's
// next sweep (its client did not read what it asked for) and -1 returned.
int tcpQueueReply(int chan, const char* data, int len);
enum : int64_t {
    TCP_REPLY_CONN_BYTES = 32 << 20,
    TCP_REPLY_TOTAL_BYTES = 64 << 20,
};
// The reply bytes queued on every connection together.
int64_t tcpQueuedReplyBytes();
// Marks the channel to be closed by the loop's sweep once its queued
// replies are out (or at the reply deadline); false, marking nothing, when
// nothing is queued or the loop does not serve the channel, which its
// caller then closes at once (tcpCloseWhenSent, base/roq/serve/tcpconn.h).
bool tcpMarkCloseWhenSent(int chan);
// The reply and message deadline in milliseconds: NQX_API_RECVTIMEOUT
// seconds when positive, else 20 s.
int tcpReplyTimeoutMs();

// For the sweep: the pfMonoMs time by which the channel's queued replies
// must be out (0 when none is set), and whether it closes once they are.
int64_t tcpReplyDeadline(int chan);
bool tcpClosingWhenSent(int chan);
// The channel's queue is empty: the next reply fixes a new deadline.
void tcpRepliesSent(int chan);
// The channel was closed: nothing of it is kept.
void tcpReplyForget(int chan);

// Tests only: no deadlines, no channel waiting to close.
void resetTcpReply_();
