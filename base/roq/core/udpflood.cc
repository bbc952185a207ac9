// The flood guard (udpflood.h): the count of senders overflowing, which
// senders the kernel's filter keeps out, for how long, when it is attached
// again, and the line a sender's overflow costs the log.
#include "base/roq/core/udpflood.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostaddrmap.h"
#include "base/roq/serve/reply.h"
#include "msg/addr.h"
#include "msg/chan.h"
#include "util/logger.h"
#include "util/ratelog.h"

namespace udppriv {

bool keptOut = false;
// The set changed since the filter was last attached, and when that was.
// Attaching it has the kernel check and compile the whole program again,
// a fifth of a millisecond and more for a full set: a user flooding from
// hundreds of sockets had it made for each one, and tens of milliseconds
// of them held everyone else each time the set was made again.  The
// filter follows the set at most every kApplyGapMs.
bool filterDirty = false;

}  // namespace udppriv

namespace {

const char kMain[] = "main";

int64_t filterAppliedMs = -1;
constexpr int64_t kApplyGapMs = 10;

// The senders whose first loss of a busy spell came in this second, and
// in the last (kManyOverflowing).
struct overflowWindow {
    int64_t startMs = -1;
    int senders = 0, last = 0;  // this second's and the last one's
    void roll(int64_t now) {
        if (startMs >= 0 && now - startMs < 1000)
            return;
        last = startMs >= 0 && now - startMs < 2000 ? senders : 0;
        startMs = now;
        senders = 0;
    }
};
overflowWindow overflowing;

// Whether addr lies in the block (its address, prefix bits); an
// IPv4-mapped address as IPv4.
bool inBlock(const struct sockaddr* addr, const struct sockaddr* block, int bits) {
    if (addr == nullptr)
        return false;
    if (const struct sockaddr* v4 = sockAddr6To4_(addr))
        addr = v4;
    if (addr->sa_family != block->sa_family)
        return false;
    const unsigned char* a;
    const unsigned char* b;
    if (addr->sa_family == AF_INET) {
        a = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr);
        b = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const struct sockaddr_in*>(block)->sin_addr);
    } else if (addr->sa_family == AF_INET6) {
        a = reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr.s6_addr;
        b = reinterpret_cast<const struct sockaddr_in6*>(block)->sin6_addr.s6_addr;
    } else {
        return false;
    }
    const int whole = bits / 8;
    if (memcmp(a, b, static_cast<size_t>(whole)) != 0)
        return false;
    const int rest = bits % 8;
    return rest == 0 ||
           ((a[whole] ^ b[whole]) & static_cast<unsigned char>(0xff << (8 - rest))) == 0;
}

bool hostsIn(const hostNode* list, const struct sockaddr* block, int bits) {
    for (const hostNode* h = list; h != nullptr; h = h->nextPtr)
        for (int i = 0; h->addr != nullptr && i < h->naddr; i++)
            if (inBlock(&h->addr[i].sa, block, bits))
                return true;
    return false;
}

// Outside addresses are kept out by their blocks once the filter is full,
// but never a block that holds this host or a host of the cluster: a
// forged flood must not cost them their own datagrams.  Asked only when
// the filter is full and a block would fold, so the walks are rare.
bool blockMayFold(const struct sockaddr* block, int bits) {
    if (block->sa_family == AF_INET) {
        const uint32_t a =
            ntohl(reinterpret_cast<const struct sockaddr_in*>(block)->sin_addr.s_addr);
        if ((a >> 24) == 127 || (a >> 24) == 0)
            return false;
    } else if (isIPv6Loopback_(
                   reinterpret_cast<const struct sockaddr_in6*>(block)->sin6_addr.s6_addr)) {
        return false;
    }
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
        if (hostsIn(c->hostList, block, bits) || hostsIn(c->clientList, block, bits))
            return false;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool mine = false;
    for (const struct ifaddrs* i = list; i != nullptr && !mine; i = i->ifa_next)
        mine = inBlock(i->ifa_addr, block, bits);
    freeifaddrs(list);
    return !mine;
}

}  // namespace

namespace udppriv {

void noteOverflowing() {
    overflowing.roll(pfMonoMs());
    overflowing.senders++;
}

bool manyOverflowing() {
    overflowing.roll(pfMonoMs());
    return overflowing.senders >= kManyOverflowing || overflowing.last >= kManyOverflowing;
}

void applyFilterNow() {
    const int64_t now = pfMonoMs();
    if (filterAppliedMs >= 0 && now >= filterAppliedMs && now - filterAppliedMs < kApplyGapMs)
        return;
    filterAppliedMs = now;
    filterDirty = false;
    pfSenderFilterApply(chanSock_(roqSock));
    keptOut = pfSenderFilterCount() != 0;
}

namespace {

// The filter was full and the sender folded into what it held: a line a
// minute for each kind of fold.
void logFold(const struct sockaddr* from, bool one) {
    static senderLogGate gate;
    int held = 0;
    const char* kind = one ? "ports" : "blocks";
    if (!gate.allow(kind, &held))
        return;
    char text[80];
    const std::string who = addrText(from, text, sizeof text);
    if (one)
        nq_logmsg(LOG_WARNING,
                  "%s: the sender filter is full: the reserved ports of %s kept out are one "
                  "entry now",
                  kMain, who.c_str());
    else
        nq_logmsg(LOG_WARNING,
                  "%s: the sender filter is full: %s is kept out with its address "
                  "block",
                  kMain, who.c_str());
    senderLogGate::logHeld(kMain, kind, held);
}

}  // namespace

// With onlyKnown, a sender kept out already is kept out longer, and no
// other is added.  one: the sender is its socket (its port alone).
void keepOut(const struct sockaddr* from, bool one, bool onlyKnown) {
    const int stored = getSockAddrPort_(from);
    const uint16_t port = stored < 0 ? 0 : ntohs(static_cast<uint16_t>(stored));
    const uint16_t lo = one ? port : port < 1024 ? 0 : 1024;
    const uint16_t hi = one ? port : port < 1024 ? 1023 : 65535;
    pfSenderFilterFoldBlocks(blockMayFold);
    const size_t before = pfSenderFilterCount();
    if (pfSenderFilterAdd(from, lo, hi, pfMonoMs() + kKeepOutMs, onlyKnown) == 2) {
        if (pfSenderFilterCount() <= before)
            logFold(from, one);
        keptOut = true;
        filterDirty = true;
        applyFilter();
    }
}

// A sender's datagrams dropped for want of room in its turn: a line a
// minute for each sender.  A configured host's reserved port (exact) is
// named as that port of that host: its flood costs the host's other ports
// nothing, and may well be forged.
void logOverflow(const struct sockaddr* from, bool exact) {
    static senderLogGate gate;
    char text[80];
    std::string who = addrText(from, text, sizeof text);
    if (exact) {
        const int stored = getSockAddrPort_(from);
        const unsigned port = stored < 0 ? 0u : ntohs(static_cast<uint16_t>(stored));
        who += " port " + std::to_string(port);
    }
    int held = 0;
    if (!gate.allow(who, &held))
        return;
    if (exact) {
        const hostAddrEntry* e =
            myClusterPtr != nullptr ? hostAddrMapFind(myClusterPtr, from) : nullptr;
        const char* name = e != nullptr && e->host->hostName != nullptr ? e->host->hostName : "";
        nq_logmsg(LOG_WARNING,
                  "%s: dropped datagrams from %s, a reserved port of host %s: that port sends "
                  "more than its turn; only it is held back, the host's other ports keep theirs",
                  kMain, who.c_str(), name);
    } else {
        nq_logmsg(LOG_WARNING, "%s: dropped datagrams from %s: it sends more than its turn", kMain,
                  who.c_str());
    }
    senderLogGate::logHeld(kMain, who, held);
}

void resetFlood_() {
    keptOut = false;
    filterDirty = false;
    filterAppliedMs = -1;
    overflowing = overflowWindow{};
}

}  // namespace udppriv
