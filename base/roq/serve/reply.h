// The way every request handler of the daemon core answers: a reply header
// carrying the reply code and the request's refCode, a body only with
// reply code 1, sent as a datagram on roqSock (counted under the request's
// code) or written to the request's TCP channel.
//
// A datagram reply leaves from the address its request came to, so that a
// client that checks the sender of a reply accepts it from a daemon bound
// to the wildcard address of a host with several addresses.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "msg/header.h"
#include "msg/xdrutil.h"

// Answers with a bare header carrying the reply code.  Failures are logged.
void errorBack(const struct sockaddr* from, const ZEBHeader* reqHdr, int replyCode, int chan);

// Sends encoded reply bytes: a datagram request (chan < 0) counts the reply
// in replyCount (or logs an invalid code) and goes to from; a TCP request
// is written to chan.  0, or -1 after logging under fname.
int sendReply(const char* fname, const char* data, int len, const struct sockaddr* from,
              const ZEBHeader* reqHdr, int chan);

// The largest reply buffer kept across requests; a larger one is released
// once its reply has gone.
constexpr size_t kReplyKeptMax = 256 * 1024;

// Encodes a reply into a buffer of bufSize bytes (16384 when 0) and sends
// it as sendReply does: the header with replyCode, the body through coder
// when both are given, the header's length the body's encoded size.  0, or
// -1 after logging under fname; -2 when the reply could not be encoded,
// so that the caller can answer with an error code instead.
int replyMsg(const char* fname, const struct sockaddr* from, const ZEBHeader* reqHdr, int chan,
             int replyCode, void* body, xdrRecordFn coder, int bufSize);

// Sends a success reply whose body of bodyLen bytes is already encoded at
// buf + getHdrSize_(): the header goes into the space before it, as
// replyMsg would encode it.  0, or -1 after logging under fname.
int replyEncodedBody(const char* fname, const struct sockaddr* from, const ZEBHeader* reqHdr,
                     int chan, char* buf, int bodyLen);

// Encodes a bare reply header (replyCode, the request's reference code)
// into buf of size bytes.  Its length, or -1 after logging under fname.
int encodeReplyHeader(const char* fname, const ZEBHeader* reqHdr, int replyCode, char* buf,
                      int size);

// A datagram to an address on roqSock, from the served request's address
// (through the UDP queue when it is enabled).  0 or -1.
int sendDgramReply(const char* data, int len, const struct sockaddr* to);

// A reply to `to` could not be sent and fname is about to log so: true when
// that line may be logged now.  line tells it from fname's other lines (a
// few words, never printed).  Per sender (its address) and line the first
// of each minute is logged, with the count held back since logged first;
// across senders, the first few senders' lines of a minute are logged and
// the rest counted for one line under fname ahead of the next
// (util/ratelog.h), the cluster's hosts in a share of their own.  errno is
// kept for the line's "%m".
bool replyFailureMayLog(const char* fname, const char* line, const struct sockaddr* to);
// The line of replyFailureMayLog that a handler logs after the reply
// path's own about the same failed send.
constexpr char kHandlerFailureLine[] = "handler";

// LOG_ERR "Request <%d> received from host<%s> %s is not valid".
void logInvalidRequest(int code, const struct sockaddr* from);

// The address as text for messages: "<unknown>" when it cannot be printed.
// The text lives in buf (at least 80 bytes).
const char* addrText(const struct sockaddr* addr, char* buf, int size);
// The address's numeric host alone, as the daemon-to-daemon messages have
// always logged it (a scoped IPv6 address keeps its interface name, which
// addrText does not print the same way); "<unknown>" when it cannot be
// printed.  Returns buf.
const char* addrName(const struct sockaddr* a, char* buf, size_t size);
