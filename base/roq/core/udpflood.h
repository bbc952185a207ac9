// The flood guard over the kernel's filter of the daemons' socket.
//
// A sender whose turn is full is mostly kept out of the socket's receive
// queue, in the kernel (platform/senderfilter.h): its excess then takes no
// room that another sender's datagram needs, however fast it sends, while
// what the filter lets through keeps its turn filled.  What the filter
// keeps out: on this host the socket whose datagram overflowed its
// owner's turn, on another host its address and port class (a configured
// host's reserved port: that port alone, so that a flood forged as the
// host from another port never keeps out its daemon's).  Each overflow of
// its turn, and each of its datagrams the filter lets through, keeps it
// out a second more; a second without one lets it in whole again.  Only a
// flood is kept out, not a burst that overflowed a turn once: another host
// (its address and port class, every user's sockets there) once it lost
// kFloodDrops since it was last idle; a socket of this host, whose owner
// is known, at its first loss.  Once kept out, any loss keeps it out
// longer.
//
// The turns (udpdispatch.cc) report each overflow; what is looked at on
// every pass is defined here, for the receive to compile in place.  Main
// thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "base/roq/serve/reqctx.h"
#include "platform/clock.h"
#include "platform/senderfilter.h"

namespace udppriv {

constexpr int64_t kKeepOutMs = 1000;
constexpr uint64_t kFloodDrops = 1024;
constexpr uint64_t kFloodDropsLocal = 1;
extern bool keptOut;  // the filter holds senders
// The set changed since the filter was last attached (udpflood.cc).
extern bool filterDirty;

// The filter attached as the set is now, unless it was a moment ago:
// applyFilter looks whether there is anything to attach, applyFilterNow
// attaches it.
void applyFilterNow();
inline void applyFilter() {
    if (!filterDirty || roqSock < 0)
        return;
    applyFilterNow();
}

// With onlyKnown, a sender kept out already is kept out longer, and no
// other is added.  one: the sender is its socket (its port alone).
void keepOut(const struct sockaddr* from, bool one, bool onlyKnown);

// Lets in again the senders whose time is over.
inline void letInAgain() {
    if (keptOut && pfSenderFilterExpire(pfMonoMs()))
        filterDirty = true;
    applyFilter();
}

// A sender's datagrams dropped for want of room in its turn: a line a
// minute for each sender.  A configured host's reserved port (exact) is
// named as that port of that host: its flood costs the host's other ports
// nothing, and may well be forged.
void logOverflow(const struct sockaddr* from, bool exact);

// The guard as at start (resetUdpDispatch_).
void resetFlood_();

}  // namespace udppriv
