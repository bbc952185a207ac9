// The IPv4-only forms of the channel calls, kept for programs that speak
// IPv4 addresses alone.  They share the bodies of the IPv6-aware calls and
// differ only where noted in chan.h.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/chanpriv.h"
#include "msg/masterlist.h"
#include "util/errors.h"
#include "util/logger.h"

namespace {

chanpriv::PortCounter v4Counter;

}  // namespace

namespace chanpriv {

void resetV4PortCounter() {
    v4Counter = PortCounter{};
}

}  // namespace chanpriv

int chanConnect_(int chan, const struct sockaddr_in* peer, int timeoutMs) {
    if (logClass & (LC_TRACE | LC_COMM)) {
        char text[64];
        const char* t =
            sockaddr_ntop(reinterpret_cast<const struct sockaddr*>(peer), text, sizeof text, 1);
        nq_logmsg(LOG_DEBUG, "chanConnect_: Connecting chan=%d to peer %s timeout %d", chan,
                  t ? t : "<unknown>", timeoutMs);
    }
    return chanpriv::connectChannel(chan, reinterpret_cast<const struct sockaddr*>(peer), timeoutMs,
                                    "chanConnect_");
}

int chanSendDgram_(int chan, const char* data, int len, const struct sockaddr_in* peer) {
    if (logClass & LC_COMM) {
        char text[64];
        const char* t =
            sockaddr_ntop(reinterpret_cast<const struct sockaddr*>(peer), text, sizeof text, 1);
        nq_logmsg(LOG_DEBUG, "chanSendDgram_: Sending message size=%d peer=%s chan=%d", len,
                  t ? t : "<unknown>", chan);
    }
    return chanpriv::sendDgram(chan, data, len, reinterpret_cast<const struct sockaddr*>(peer));
}

int chanRcvDgram_(int chan, char* buf, int size, struct sockaddr_in* from, int timeoutMs) {
    return chanpriv::rcvDgram(chan, buf, size, reinterpret_cast<struct sockaddr*>(from),
                              sizeof(struct sockaddr_in), timeoutMs, false, "chanRcvDgram_");
}

int chanServSocket_(int socketType, int port, int backlog, int options) {
    int chan = chanpriv::allocSlot();
    if (chan < 0) {
        nqerrno = NQE_NO_CHAN;
        return -1;
    }
    int sock = socket(AF_INET, socketType | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    if (options & CHAN_OPT_EXCLUSIVE) {
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0) {
        chanpriv::closeKeepErrno(sock);
        nqerrno = NQE_SOCK_SYS;
        return -2;
    }
    if (backlog >= 1 && listen(sock, backlog) != 0) {
        chanpriv::closeKeepErrno(sock);
        nqerrno = NQE_SOCK_SYS;
        return -3;
    }
    chanSlot& s = chanpriv::slot(chan);
    chanpriv::tableChanged();
    s.handle = sock;
    s.state = CH_SERVER;
    s.type = socketType == SOCK_DGRAM ? CH_TYPE_DGRAM : CH_TYPE_LISTEN;
    return chan;
}

int chanClientSocket_(int family, int socketType, int protocol, int options) {
    if (family != AF_INET) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    bool reserved = (options & CHAN_OPT_PRIV_PORT) && !nonPrivilegedPorts();
    return chanpriv::clientChannel(family, socketType, protocol, reserved, &v4Counter,
                                   "chanClientSocket_");
}

int chanOpen(const struct sockaddr_in* addr, int port, int options) {
    return chanpriv::openQueued(reinterpret_cast<const struct sockaddr*>(addr), port, options,
                                "chanOpen", "chanOpen");
}

int chanAccept_(int chan, struct sockaddr_in* peer) {
    return chanpriv::acceptChannel(chan, reinterpret_cast<struct sockaddr*>(peer),
                                   sizeof(struct sockaddr_in), "chanAccept_");
}
