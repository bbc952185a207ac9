// Senders' names asked of the name service off the loop.
//
// The loop looks a sender up from the caches, the hosts file and the
// registered hosts alone (nsResolverGate); a question only the resolvers
// can answer is handed to worker threads, and the sender is treated as
// unknown until the reply has come.  The questions' allowance (a rate and
// a count of questions out at once) has three shares: one only the
// addresses the cluster's hosts are entered under and those of the
// dynamic-host range spend, one for every other sender's own name, and one
// for the names requests carry (a select's), whoever sends them; within
// each, one address block (an IPv4 /24, an IPv6 /64) spends at most its own
// part, and the last quarter of a share's places is kept for blocks with
// nothing out.  A question not answered within two seconds gives back its
// share's place and its worker: the worker, still held by the resolver, no
// longer counts and another is started in its place (at most 256 so let go
// at once, all shares together).  Its block keeps its count until the
// worker comes back, so that one block's silent names hold only that
// block's part.  Replies, failures included, are remembered for each
// sender's address for a minute, in a table with a bound, found by a hash
// and never walked; the loop's next look-up of that sender is made with
// them.
//
// Thread-safety: the table is the loop's (main thread only); the workers
// hand their replies back through a queue of their share's.
#pragma once

#include <sys/socket.h>

#include "msg/namecache.h"

// One share of the look-ups' allowance: the whole share's rate, burst and
// questions out at once, one address block's, and the workers that may be
// asking at once.
struct peerAllowance {
    double perSec;
    double burst;
    int out;
    double blockPerSec;
    double blockBurst;
    int blockOut;
    int workers;
};
// The shares as the daemon starts: every other sender's own name (open),
// the cluster's hosts' and the dynamic range's addresses (hosts), and the
// names requests carry (names).
extern const peerAllowance kOpenLookups, kHostLookups, kNameLookups;

// The replies fetched so far for the sender's address (its port aside), to
// look it up with; null when there are none or they have expired.
const nsReplies* peerReplies(const struct sockaddr* peer);
// The sender's look-up met question q: asks it off the loop unless it is
// out already, the sender's replies are full, or the allowance is spent.
// True when the reply is in already (only where tests have the questions
// answered on the spot: setPeerLookupsInline_).
bool askPeerQuestion(const struct sockaddr* peer, const nsQuestion& q);

// A name a request names (a host in a select), which only the resolvers
// can answer: asked off the loop in the names' share, in the block of the
// request's sender (null: a block of its own), its reply stored in the
// name cache when it comes.  True when the reply is in already (only where tests
// have the questions answered on the spot: setPeerLookupsInline_).
bool askNameOffLoop(const struct sockaddr* sender, const nsQuestion& q);

// The replies come so far into their senders' entries, and a name's entry
// whose refresh was asked off the loop brought up to date: the loop's
// periodic work, so that a refresh lands when nobody looks anything up.
void takePeerReplies();

// The rounds of the look-ups below: look() under a gate with replies(),
// again while a question it met is answered at once (ask(q) true), its
// result handed to blocked() when one is left out.
template <class Replies, class Ask, class Look, class Blocked>
auto offLoopRounds(Replies replies, Ask ask, Look look, Blocked blocked) -> decltype(look()) {
    for (int round = 0;; round++) {
        nsResolverGate gate(replies());
        auto found = look();
        if (!gate.blocked())
            return found;
        const nsQuestion q = gate.question();
        auto waiting = blocked(found);
        if (round >= 4 || !ask(q))
            return waiting;
    }
}

// look() made under a gate with the sender's replies, again while a reply
// is in at once; a look-up left waiting for one is handed to blocked(),
// whose result is the caller's.
//
// What every look() must do:
// - Under the gate, a question still out looks like an ordinary failure
//   (EAI_AGAIN, a null name or list).  Before look() takes a failure as
//   final (a name that cannot be had, a sender refused), it tests
//   ns_gateBlocked_(): while that is 1, nothing it found is an answer.
// - It changes nothing (no record, cache entry, log line or reply) before
//   its last look-up: it may run several times over, from the start, and
//   when a question is out its result goes to blocked() instead.  A step
//   that changes state comes after the look-ups, or in the caller once
//   lookUpOffLoop has returned.
// - Its look-ups may open gates of their own: gates nest, the innermost
//   answering alone (see nsResolverGate), so a look-up that must see the
//   sender's replies runs under this gate, not under one it opens itself.
template <class Look, class Blocked>
auto lookUpOffLoop(const struct sockaddr* peer, Look look, Blocked blocked) -> decltype(look()) {
    return offLoopRounds([peer] { return peerReplies(peer); },
                         [peer](const nsQuestion& q) { return askPeerQuestion(peer, q); }, look,
                         blocked);
}

// A name a request names (a host in a select), looked up as above, with
// look() bound by the same rules: the gate has no sender's replies (a
// name's reply goes to the name cache, where the next look-up finds it),
// and a question out is asked with askNameOffLoop, in the names' share and
// the block of the request's sender (null: a block of its own).
template <class Look, class Blocked>
auto lookUpNameOffLoop(const struct sockaddr* sender, Look look, Blocked blocked)
    -> decltype(look()) {
    return offLoopRounds(
        []() -> const nsReplies* {
            // Replies come in first: a name asked before is in the cache.
            takePeerReplies();
            return nullptr;
        },
        [sender](const nsQuestion& q) { return askNameOffLoop(sender, q); }, look, blocked);
}

// An address list looked up as above: null with *asked set while a
// question is out, else look()'s list (null with *asked clear when there is
// none to be had).
template <class Look>
struct addrinfo* listOffLoop(const struct sockaddr* peer, bool* asked, Look look) {
    return lookUpOffLoop(
        peer,
        [&] {
            *asked = false;
            return look();
        },
        [&](struct addrinfo * partial) -> struct addrinfo* {
            ns_freeAddrinfo_(partial);
            *asked = true;
            return nullptr;
        });
}

// The confirmed host name of a sender's address (ns_getHostNameBySockaddr_)
// and its forward list (ns_getAddrinfoBySockaddr_), as the loop may ask
// them: from the caches, the hosts file and the replies fetched off the
// loop alone.  Null, as for a name that cannot be had, while a question is
// out (it is asked as above).
char* peerNameOffLoop(const struct sockaddr* peer, char* buf, int size);
struct addrinfo* peerAddrinfoOffLoop(const struct sockaddr* peer);
