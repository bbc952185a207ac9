#include "base/roq/serve/refusallog.h"

#include <string>

#include "msg/addr.h"
#include "util/logger.h"
#include "util/ratelog.h"

bool refusalMayLog(const char* fname, const struct sockaddr* from) {
    char text[80];
    const char* who = from != nullptr ? sockaddr_ntop(from, text, sizeof text, 0) : nullptr;
    // Per sender and kind of line: one kind held back hides no other.
    return senderLineMayLog(fname, std::string(who != nullptr ? who : "<unknown>") + " " + fname);
}

namespace {

const struct sockaddr* outsideSender = nullptr;
bool inGate = false;
// The gates' count of lines let through when the request's scope began,
// less this gate's own: once a gate of the handler's let a line of the
// request through, the lines it goes on with are that gate's.
unsigned long allowsAtStart = 0;

int outsideLineGate(int level, const char* fmt) {
    if (outsideSender == nullptr || inGate || level > LOG_INFO || fmt == nullptr ||
        senderGateAllows_() != allowsAtStart)
        return 1;
    static senderLogGate gate;
    char text[80];
    const char* ntop = sockaddr_ntop(outsideSender, text, sizeof text, 0);
    const std::string who = ntop != nullptr ? ntop : "<unknown>";
    // Gated per sender and format; the count held back names the sender
    // only, ahead of the next line of that format, which it counts.
    const std::string key = who + " " + fmt;
    int held = 0;
    inGate = true;
    // The count of a format's lines held back is told under the name of
    // the function that logs them, never as the format.
    const char* name = logLineName_();
    const bool allowed = gate.allow(key, &held, fmt, name != nullptr ? name : "main");
    if (allowed)
        senderLogGate::logHeld("main", who, held);
    allowsAtStart = senderGateAllows_();
    inGate = false;
    return allowed ? 1 : 0;
}

}  // namespace

outsideRequestScope::outsideRequestScope(const struct sockaddr* from) : saved_(outsideSender) {
    outsideSender = from;
    allowsAtStart = senderGateAllows_();
}

outsideRequestScope::~outsideRequestScope() {
    outsideSender = saved_;
}

void installOutsideLineGate() {
    setLogLineGate_(outsideLineGate);
}
