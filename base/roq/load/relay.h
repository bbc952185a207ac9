// Requests this daemon sends to another daemon from its loop (a
// configuration file for a slave's client, the validation of an unknown
// requester, the password-reload notice, the notice of a removed host to
// the other candidates, a dynamic host's join, a slave's fetch of the
// master's critical text or of its slave configuration, the election's
// probes of the master and of the candidates ranked above a candidate
// about to take over, the probe of a master still counted alive when
// another candidate claims the role), and the messages by TCP that want
// no answer (announcements, a host's load, its static information): none
// of them waits on the loop.
// Each is a non-blocking TCP exchange that the loop moves on once a pass
// (serveRelays); its answer, or its failure once its deadline has passed,
// comes back through a callback on the main thread.  A peer that is
// stopped, or never answers, holds nothing but its own exchange, which
// ends at its deadline.
//
// Each sender has a share of the exchanges out at once, and the table a
// bound, so that no one sender can fill it with requests for a peer that
// does not answer.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msg/header.h"
#include "msg/xdrutil.h"

struct hostNode;

enum { kRelaysPerSender = 4, kRelaysMax = 128 };
// Messages that want no answer and waits (loopAfter), out at once: a pass
// of announcements to every host by TCP starts one for each.
enum { kSendsOnceMax = 1024 };

struct relayAnswer {
    bool answered = false;  // false: not connected, not sent, or past the deadline
    ZEBHeader hdr{};        // the reply's header when answered
    std::vector<char> body;
    // Why it failed: whether the connection was made, and the socket's
    // error (ETIMEDOUT past the deadline).
    bool connected = false;
    int error = 0;
};
using relayDone = std::function<void(const relayAnswer&)>;

// Sends the request (code, and the record through coder when coder is
// set) to the daemon of the host (the master, say) at its address and
// port over TCP, from a reserved port when the daemon runs as root, and
// calls done once, from serveRelays, with the reply or with the failure by
// deadlineMs from now.  sender names the share the exchange counts against
// ("" for the daemon's own, which counts against the table's bound only).
// -1 when the share or the table is full, the socket cannot be opened or
// the host has no address (done is never called then), else 0.
int relayStartHost(const char* fname, const std::string& sender, const hostNode* host, int code,
                   void* record, xdrRecordFn coder, int64_t deadlineMs, relayDone done);
// relayStartHost to the daemon of the named host; port (network order) 0
// is the daemons' port.  With dgram by datagram, for a request whose
// record and answer are small: one datagram to the peer's port, answered
// by one carrying the same reference.
int relayStartName(const char* fname, const std::string& sender, const char* hostName,
                   uint16_t port, bool dgram, int code, void* record, xdrRecordFn coder,
                   int64_t deadlineMs, relayDone done);
// relayStartHost to the daemon at addr (its port set).
int relayStartAddr(const char* fname, const std::string& sender, const struct sockaddr* addr,
                   int code, void* record, xdrRecordFn coder, int64_t deadlineMs, relayDone done);
// A message that wants no answer (buf, len: header and body encoded), to
// the daemon at addr (its port set) over a fresh TCP connection, from a
// reserved port when the daemon runs as root: done is called once, from
// serveRelays, with answered true once the whole message is written, or
// with the failure (connected tells a failed connect from a failed write)
// by deadlineMs from now.  A written connection goes to
// letGoSentConnection.  lingerSecs >= 0 sets SO_LINGER on the socket.  -1
// when the table is full or the socket cannot be opened (done is never
// called then), else 0.
int relaySendOnce(const char* fname, const struct sockaddr* addr, const char* buf, int len,
                  int lingerSecs, int64_t deadlineMs, relayDone done);
// Closes a channel of the loop's without waiting: a linger the socket was
// given would hold the close, and with it the loop, until the peer
// acknowledged what is left, up to the linger's whole time when the peer
// went away after the write.  Without it the kernel still delivers what is
// left and ends the connection in order.
void closeWithoutWait(int chan);
// Calls done once, from serveRelays, ms from now: a wait of the loop's
// work that holds nothing else.  -1 when the table is full (done is never
// called then), else 0.
int loopAfter(int64_t ms, std::function<void()> done);
// The whole exchange's deadline for a relay of a client's request, in
// milliseconds: the client calls' connect and receive time-outs
// (NQX_API_CONNTIMEOUT, default 5 s; NQX_API_RECVTIMEOUT, default 20 s).
int64_t relayDeadlineMs();

// From the loop, once a pass: moves every exchange on, and calls back
// those answered, failed or past their deadline.  relayWaitMs: how long
// the loop may wait before it looks again (-1: no exchange is out).
void serveRelays();
int relayWaitMs();
// The exchanges out for the sender ("" all of them); messages that want
// no answer and waits (loopAfter) are not counted.
int relaysOut(const std::string& sender = "");
// A sender's share key: its address without the port.
std::string relaySenderOf(const struct sockaddr* from);

// Tests only: drops every exchange without calling back.
void resetRelays_();
