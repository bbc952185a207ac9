// Host validation by the master and the configuration information.  First
// forms: calls are recorded; validateHostbyAddr answers that the master
// cannot be asked.  The exchange with the master takes their place.
#include "base/roq/load/hostvalid.h"

#include "base/roq/core/callrecord.h"
#include "msg/addr.h"

namespace {
int validateAnswer = -1;

const char* text(const struct sockaddr* addr, char* buf, int size) {
    const char* t = addr ? sockaddr_ntop(addr, buf, size, 0) : nullptr;
    return t ? t : "";
}
}  // namespace

int validateHostbyAddr(const struct sockaddr* addr, int value) {
    char buf[80];
    recordCall("validateHostbyAddr(%s,%d)", text(addr, buf, sizeof buf), value);
    return validateAnswer;
}

void sndConfInfo(const struct sockaddr* addr, int updateMode, int tcp) {
    char buf[80];
    recordCall("sndConfInfo(%s,%d,%d)", text(addr, buf, sizeof buf), updateMode, tcp);
}

void setValidateHostAnswer_(int answer) {
    validateAnswer = answer;
}
