// The flood guard over the kernel's filter (udpflood.h): which senders
// the filter keeps out, for how long, when it is attached again, and the
// line a sender's overflow costs the log.
#include "base/roq/core/udpflood.h"

#include <netinet/in.h>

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

}  // namespace

namespace udppriv {

void applyFilterNow() {
    const int64_t now = pfMonoMs();
    if (filterAppliedMs >= 0 && now >= filterAppliedMs && now - filterAppliedMs < kApplyGapMs)
        return;
    filterAppliedMs = now;
    filterDirty = false;
    pfSenderFilterApply(chanSock_(roqSock));
    keptOut = pfSenderFilterCount() != 0;
}

// With onlyKnown, a sender kept out already is kept out longer, and no
// other is added.  one: the sender is its socket (its port alone).
void keepOut(const struct sockaddr* from, bool one, bool onlyKnown) {
    const int stored = getSockAddrPort_(from);
    const uint16_t port = stored < 0 ? 0 : ntohs(static_cast<uint16_t>(stored));
    const uint16_t lo = one ? port : port < 1024 ? 0 : 1024;
    const uint16_t hi = one ? port : port < 1024 ? 1023 : 65535;
    if (pfSenderFilterAdd(from, lo, hi, pfMonoMs() + kKeepOutMs, onlyKnown) == 2) {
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
}

}  // namespace udppriv
