#include "base/roq/serve/refusallog.h"

#include <string>

#include "msg/addr.h"
#include "util/ratelog.h"

bool refusalMayLog(const char* fname, const struct sockaddr* from) {
    char text[80];
    const char* who = from != nullptr ? sockaddr_ntop(from, text, sizeof text, 0) : nullptr;
    // Per sender and kind of line: one kind held back hides no other.
    return senderLineMayLog(fname, std::string(who != nullptr ? who : "<unknown>") + " " + fname);
}
