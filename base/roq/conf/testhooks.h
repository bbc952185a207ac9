// The configuration layer's test hooks: the count only tests read.  It
// lives apart from the layer's headers so that those declare only what the
// daemon uses; it is defined beside the map it reads, and compiled in
// always (it is not on the request path).  The records' own test seams
// (roqSettingsForTest_, setMyClusterForTest_, setMyHostForTest_,
// allInfoForTest_ and the like) stay beside the records they set up.
#pragma once

#include <cstddef>

#include "base/roq/conf/peerlookup.h"

struct clusterNode;

// The entries of the cluster's address map (base/roq/conf/hostaddrmap.h).
size_t hostAddrMapSize(const clusterNode* cluster);

// The senders' look-ups off the loop (base/roq/conf/peerlookup.h): what
// was asked, refused for want of allowance, and answered; resets the
// table, the counts and the allowance (perSec questions a second, burst at
// once, at most outstanding out together).  A reset leaves any question
// still out to finish unseen.
struct peerLookupCounts {
    long asked;
    long refused;
    long answered;
    long timedOut;  // questions whose place their time freed
};
peerLookupCounts peerLookupCounts_();
// The senders the table holds replies or questions for.
size_t peerLookupEntries_();
// Sets the open share (every sender's) to perSec, burst and outstanding,
// one address block allowed the whole of it, and the hosts' share to its
// default.
void resetPeerLookups_(double perSec = 20, double burst = 40, int outstanding = 8);
// The hosts' share (the cluster's hosts' and the dynamic range's
// addresses) or the open one; the blocks start afresh.
void setPeerLookupAllowance_(bool hostShare, const peerAllowance& limits);
// Waits (up to ms of the real clock) until no question is out; true then.
bool peerLookupsIdle_(int ms);
// On: each question is answered on the spot, on the thread that meets it,
// outside any allowance, for tests of what the answers decide (the
// resolvers they script answer at once).  A reset turns it off.
void setPeerLookupsInline_(bool on);
// On: loopback addresses other than 127.0.0.1 that no host is entered
// under are looked up as another host's, for the fixtures that stand
// hosts outside the cluster on them.  Off at start.
void setLoopbackPeersForeign_(bool on);
