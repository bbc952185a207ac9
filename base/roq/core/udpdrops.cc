// What a bad datagram or a failed receive costs: a line in the log, at
// most a warning a minute for each sender, whatever it sends.
//
// A bad datagram (longer than the receive buffer, shorter than a header,
// or a receive error caused by an ICMP report about an earlier datagram)
// is the sender's or the network's doing: it is logged and dropped, and
// the daemon goes on.  Only a failure of the socket itself re-executes the
// daemon.
#include <cerrno>
#include <ctime>
#include <iterator>
#include <map>
#include <string>

#include "base/roq/conf/startvars.h"
#include "base/roq/core/reconfig.h"
#include "base/roq/core/udpinternal.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "msg/addr.h"
#include "msg/chan.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"

namespace {

const char kMain[] = "main";

// A receive error that an ICMP report about an earlier datagram caused.
bool icmpError(int err) {
    return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN ||
           err == ENETDOWN || err == EPROTO || err == EMSGSIZE || err == ENOPROTOOPT ||
           err == EPERM || err == EACCES;
}

// When each sender's dropped datagram was last logged as a warning: no
// sender can flood the log, whatever it sends.
std::map<std::string, time_t> dropWarned;

}  // namespace

namespace udppriv {

// The level for a dropped datagram from this sender: LOG_WARNING at most
// once a minute per sender, LOG_DEBUG in between.
int dropLevel(const struct sockaddr* from) {
    char text[80];
    const std::string key = addrText(from, text, sizeof text);
    const time_t now = pfTime();
    auto it = dropWarned.find(key);
    if (it != dropWarned.end() && now >= it->second && now - it->second < 60)
        return LOG_DEBUG;
    if (dropWarned.size() >= 4096) {
        // Forget whose minute is over; a flood of forged senders may not
        // grow the table without end either.
        for (auto i = dropWarned.begin(); i != dropWarned.end();)
            i = now - i->second >= 60 || now < i->second ? dropWarned.erase(i) : std::next(i);
        if (dropWarned.size() >= 4096)
            return LOG_DEBUG;
    }
    dropWarned[key] = now;
    return LOG_WARNING;
}

// A datagram the channel could not take: shorter than a header, or longer
// than the buffer.
void logBadDatagram(const struct sockaddr* from, bool tooShort) {
    char text[80];
    const int level = dropLevel(from);
    if (tooShort)
        nq_logmsg(level, "%s: dropped a datagram shorter than a message header from %s", kMain,
                  addrText(from, text, sizeof text));
    else
        nq_logmsg(level, "%s: dropped a datagram longer than %d bytes from %s", kMain,
                  udpBufferSize, addrText(from, text, sizeof text));
}

// A failed receive: the datagram (or the report) is dropped, or the
// socket itself failed and the daemon re-executes.
void receiveFailed(int cc, const struct sockaddr* from) {
    const int err = errno;
    if (err == ECONNRESET) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG2, "Recv on roqSock fails due to CONNRESET");
        return;
    }
    if (err == ENETRESET) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG2, "Recv on roqSock fails due to WSAENETRESET");
        return;
    }
    if (err == 0) {
        // The channel layer reports a bad datagram with errno 0.
        logBadDatagram(from, nqerrno == NQE_BAD_XDR);
        return;
    }
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
        return;
    if (icmpError(err)) {
        nq_logmsg(dropLevel(from), "%s: Recv on roqSock fails: %m; nothing to drop but the report",
                  kMain);
        return;
    }
    nq_logmsg(LOG_ERR, "%s: Error receiving data on roqSock %d, cc=%d: %M", kMain, roqSock, cc);
    reconfig();
}

void dropBad(chanDgramIn& d) {
    logBadDatagram(reinterpret_cast<struct sockaddr*>(&d.from), d.len == -2);
}

void resetDropLog_() {
    dropWarned.clear();
}

}  // namespace udppriv
