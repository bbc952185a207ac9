// The daemons' messages held through the first candidate's pause before
// it takes over, and served at the take-over in the order they came
// (udpServeHeldForTakeOver).  Which codes wait so is the code table's
// (heldForTakeOver, udpcodes.cc).
#include "base/roq/core/udpdispatch.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/roq/core/udpinternal.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "msg/addr.h"
#include "util/logger.h"
#include "util/ratelog.h"

using udppriv::heldDatagram;
using udppriv::serveDgram;

namespace {

const char kMain[] = "main";

// The daemons' messages held through the first candidate's pause, in the
// order they came, and the bytes they take.
std::vector<heldDatagram> pauseHeld;
size_t pauseHeldBytes = 0;

// Holds a daemon's message until the take-over; false when the hold is
// full (the message is then dropped).
bool holdForTakeOver(const char* buf, int cc, const struct sockaddr* from) {
    if (pauseHeld.size() >= UDP_HELD_MAX ||
        pauseHeldBytes + static_cast<size_t>(cc) > UDP_HELD_BYTES)
        return false;
    heldDatagram d;
    d.bytes.assign(buf, buf + cc);
    memset(&d.from, 0, sizeof d.from);
    memcpy(&d.from, from, static_cast<size_t>(sockAddrLen_(from)));
    d.local = udpReqLocalAddr;
    pauseHeldBytes += static_cast<size_t>(cc);
    pauseHeld.push_back(std::move(d));
    return true;
}

}  // namespace

namespace udppriv {

[[gnu::cold]] void holdForTakeOverOrDrop(char* buf, int cc, struct sockaddr* fromAddr, int code) {
    if (holdForTakeOver(buf, cc, fromAddr))
        return;
    static senderLogGate gate;
    char text[80];
    const std::string who = addrText(fromAddr, text, sizeof text);
    int held = 0;
    if (gate.allow(who, &held)) {
        nq_logmsg(LOG_WARNING, "%s: Request <%d> from %s dropped: too many wait for the take-over",
                  kMain, code, who.c_str());
        senderLogGate::logHeld(kMain, who, held);
    }
}

void resetHeld_() {
    pauseHeld.clear();
    pauseHeldBytes = 0;
}

}  // namespace udppriv

void udpServeHeldForTakeOver() {
    std::vector<heldDatagram> held;
    held.swap(pauseHeld);
    pauseHeldBytes = 0;
    for (heldDatagram& d : held) {
        setUdpReqLocalAddr(d.local);
        serveDgram(d.bytes.data(), static_cast<int>(d.bytes.size()),
                   reinterpret_cast<struct sockaddr*>(&d.from));
    }
    clearUdpReqLocalAddr();
}
