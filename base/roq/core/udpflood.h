// The flood guard: which losses of a sender's turn make it a flood, the
// limits the turns (udpdispatch.cc) hold a sender to while the daemon is
// under a flood, and the kernel's filter of the daemons' socket that keeps
// a flood out.  udpdispatch.cc asks it, for each datagram its sender's
// turn had no room for, what that loss makes of the sender
// (floodTurns::judgeLoss); a newcomer who changes how floods are judged
// changes this header and udpflood.cc.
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
// out kKeepOutMs more; that long without one lets it in whole again.
//
// Only a flood is kept out, not a burst that overflowed a turn once.  The
// rules, each with its limits:
// - Another host (its address and port class, every user's sockets there)
//   is a flood once it lost kFloodDrops since it was last idle.
// - A socket of this host, whose owner is known, at its first loss
//   (kFloodDropsLocal).  One that sends as addresses it is not bound to,
//   or one the kernel named no one for, is never kept out by its address:
//   the filter would keep out others with it.
// - Shed: while the turns hold all the bytes they may, with room for
//   senders still, what waits in the kernel's queue is read all the same,
//   so that a flood from many sources, none of which has overflowed its
//   own queue, does not fill the queue every sender shares.  A datagram of
//   a sender that holds kShedQueue or more is then dropped as its
//   overflow, and such a sender is a flood once it lost kFloodDropsShed.
// - Many overflowing: many senders that each overflow their own queue
//   within a second are one flood from many sources, each of which sends
//   too little to reach kFloodDrops soon.  While kManyOverflowing have in
//   this second or the last, each is a flood at kFloodDropsShed.  A burst
//   of many hosts at once (each a datagram or two) overflows no one's
//   queue.
// - Crowded: each sender with work waiting makes the others wait its turn
//   (a sender whose request cost c waits c for each of them), so that a
//   flood from hundreds of sources, each with a backlog, makes every other
//   sender's answer that many times late, until each source has overflowed
//   its own queue and is kept out.  While kManyWaiting senders or more
//   wait at once, a sender's backlog is held to kCrowdedQueue, and one that
//   sends beyond it is a flood at its first loss, with what it has waiting
//   dropped.  A burst from many hosts, each a datagram or two, loses
//   nothing by it.
// - Once kept out, any loss keeps a sender out longer, flood or not.
//
// What is looked at on every pass is defined here, for the receive to
// compile in place.  Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "base/roq/serve/reqctx.h"
#include "platform/clock.h"
#include "platform/senderfilter.h"

namespace udppriv {

constexpr int64_t kKeepOutMs = 1000;
// The losses that make a sender a flood (above).
constexpr uint64_t kFloodDrops = 1024;
constexpr uint64_t kFloodDropsLocal = 1;
constexpr uint64_t kFloodDropsShed = 64;  // a sender's whole queue (udpdispatch.cc)
// The backlog a sender may hold while the turns shed, and while they are
// crowded; and how many senders make them crowded.
constexpr size_t kShedQueue = 8;
constexpr size_t kCrowdedQueue = 4;
constexpr size_t kManyWaiting = 256;
// How many senders overflowing within a second are one flood.
constexpr int kManyOverflowing = 16;

// A sender's first loss of a busy spell (the count of those this second
// and the last), and whether kManyOverflowing have had one.
void noteOverflowing();
bool manyOverflowing();

// The turns as a datagram comes to its sender's queue: crowded (as above),
// shed (the bytes short, as udpdispatch.cc's roomToRead says), and the
// backlog its sender may hold then (0: its queue's own bound, turns.h).
struct floodTurns {
    bool crowded;
    bool shed;
    size_t backlog;

    static floodTurns of(size_t waitingSenders, bool shed) {
        const bool crowded = waitingSenders >= kManyWaiting;
        return floodTurns{crowded, shed, crowded ? kCrowdedQueue : shed ? kShedQueue : 0};
    }

    // What a sender's loss makes of it: keepOut (keepOut below, with its
    // port alone when one, only a sender kept out already when onlyKnown)
    // and whether what it has waiting is dropped.  dropped: its losses
    // since it was last idle, this one included; local: a sender of this
    // host; unbound: a local one that sends as addresses it is not bound
    // to, or one the kernel named no one for (localTurnId::exact false,
    // udpsender.h); exact: a configured host's reserved port.
    struct verdict {
        bool keepOut;
        bool one;
        bool onlyKnown;
        bool dropBacklog;
    };
    inline verdict judgeLoss(uint64_t dropped, bool local, bool unbound, bool exact) const;
};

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

// A sender kept out that still gets datagrams through keeps flooding: it
// stays kept out.  in: the datagrams of one receive (their from).
template <class Datagram>
inline void keepFloodersOut(const Datagram* in, int got) {
    if (!keptOut)
        return;
    const int64_t until = pfMonoMs() + kKeepOutMs;
    for (int i = 0; i < got; i++)
        pfSenderFilterTouch(reinterpret_cast<const struct sockaddr*>(&in[i].from), until);
}

// A sender's datagrams dropped for want of room in its turn: a line a
// minute for each sender.  A configured host's reserved port (exact) is
// named as that port of that host: its flood costs the host's other ports
// nothing, and may well be forged.
void logOverflow(const struct sockaddr* from, bool exact);

inline floodTurns::verdict floodTurns::judgeLoss(uint64_t dropped, bool local, bool unbound,
                                                 bool exact) const {
    if (unbound)
        return verdict{false, false, false, false};
    const bool flood = dropped >= (local || crowded            ? kFloodDropsLocal
                                   : shed || manyOverflowing() ? kFloodDropsShed
                                                               : kFloodDrops);
    return verdict{flood || keptOut, local || exact, !flood, flood && crowded};
}

// The guard as at start (resetUdpDispatch_).
void resetFlood_();

}  // namespace udppriv
