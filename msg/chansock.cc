// Making channels: server sockets, accepted connections, client sockets on
// a reserved or any local port, and connects, with a time-out or queued.
// A connect with a time-out runs non-blocking and waits with poll, so no
// thread is left behind when the time runs out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/chanpriv.h"
#include "msg/masterlist.h"
#include "msg/sock.h"
#include "msg/sockio.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"

using chanpriv::closeKeepErrno;
using chanpriv::slot;
using chanpriv::validChan;

namespace {

// chanClientSocketExt_'s reserved-port counter (chanClientSocket_ has its
// own, in chanipv4.cc).
chanpriv::PortCounter extCounter;

void wildcard(int family, struct sockaddr_storage* ss) {
    memset(ss, 0, sizeof *ss);
    ss->ss_family = static_cast<sa_family_t>(family);
    setAnyOrLoopbackAddr_(reinterpret_cast<struct sockaddr*>(ss), ADDR_KIND_ANY);
}

void setOpt(int sock, int level, int name, int value) {
    int saved = errno;
    setsockopt(sock, level, name, &value, sizeof value);
    errno = saved;
}

const char* addrText(const struct sockaddr* addr, char* buf, int size) {
    const char* t = sockaddr_ntop(addr, buf, size, 1);
    return t ? t : "<unknown>";
}

void logConnectFailure(const char* fname, const char* fname2, const char* peerWord, int sock,
                       int err, const struct sockaddr* peer) {
    nq_logmsg(LOG_ERR, "%s: connect() failed, cc=%d, errno=%d", fname, -1, err);
    struct sockaddr_storage local;
    socklen_t len = sizeof local;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&local), &len) == 0) {
        char l[80], p[80];
        nq_logmsg(LOG_ERR, "%s: connect() failed, laddr=%s, %s=%s", fname2,
                  addrText(reinterpret_cast<struct sockaddr*>(&local), l, sizeof l), peerWord,
                  addrText(peer, p, sizeof p));
    }
}

bool inProgress(int err) {
    return err == EINPROGRESS || err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Waits for a connect in progress; 0, or -1 with nqerrno and errno.
int awaitConnect(int sock, int timeoutMs) {
    int err = 0;
    if (sockWaitConnect_(sock, timeoutMs, &err, nullptr) != 0)
        return -1;
    if (err == 0)
        return 0;
    errno = err;
    nqerrno = err == ETIMEDOUT ? NQE_TIME_OUT : NQE_CONNECT_SYS;
    return -1;
}

// Connects within timeoutMs (negative: without limit) and puts the socket
// back into the mode it had.
int connectWithin(int sock, const struct sockaddr* peer, socklen_t len, int timeoutMs) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        nqerrno = NQE_CONNECT_SYS;
        return -1;
    }
    int rc = 0;
    if (connect(sock, peer, len) != 0) {
        if (inProgress(errno)) {
            rc = awaitConnect(sock, timeoutMs);
        } else {
            nqerrno = errno == ETIMEDOUT ? NQE_TIME_OUT : NQE_CONNECT_SYS;
            rc = -1;
        }
    }
    int saved = errno;
    fcntl(sock, F_SETFL, flags);
    errno = saved;
    return rc;
}

// Binds sock to the wildcard address of family on the counter's next
// reserved port.  0, or -1 with errno.
int bindReserved(int sock, int family, chanpriv::PortCounter* counter, const char* fname) {
    if (!counter->started) {
        counter->next =
            PRIV_PORT_HIGH - static_cast<int>((static_cast<unsigned long>(time(nullptr)) |
                                               static_cast<unsigned long>(getpid())) %
                                              512);
        counter->started = true;
    }
    struct sockaddr_storage ss;
    wildcard(family, &ss);
    auto* addr = reinterpret_cast<struct sockaddr*>(&ss);
    const socklen_t len = static_cast<socklen_t>(sockAddrLen_(addr));
    int err = 0;
    for (int tries = 0; tries < 512; ++tries) {
        if (counter->next < PRIV_PORT_LOW)
            counter->next = PRIV_PORT_HIGH;
        int port = counter->next--;
        setSockAddrPort_(addr, htons(static_cast<uint16_t>(port)));
        if (bind(sock, addr, len) == 0)
            return 0;
        err = errno;
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: %s(%d, %d) failed, %m.", fname, "bind#1", sock, port);
        if (err != EADDRINUSE && err != EADDRNOTAVAIL) {
            errno = err;
            return -1;
        }
        if (counter->next < PRIV_PORT_LOW)
            counter->next = PRIV_PORT_HIGH;
    }
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: Failed: all ports are in use", fname);
    errno = err;
    return -1;
}

}  // namespace

namespace chanpriv {

int clientChannel(int family, int socketType, int protocol, bool reserved, PortCounter* counter,
                  const char* fname) {
    int chan = allocSlot();
    if (chan < 0) {
        nqerrno = NQE_NO_CHAN;
        return -1;
    }
    int sock = socket(family, socketType | SOCK_CLOEXEC, protocol);
    if (sock < 0) {
        nq_logmsg(LOG_ERR,
                  "chanClientSock: socket call failed errno=%d AF_INET=%d SOCK_STREAM=%d "
                  "domain=%d type=%d",
                  errno, AF_INET, SOCK_STREAM, family, socketType);
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    chanSlot& s = slot(chan);
    chanpriv::tableChanged();
    s.handle = sock;
    s.type = socketType == SOCK_STREAM ? CH_TYPE_STREAM : CH_TYPE_DGRAM;
    s.state = CH_CREATED;
    setOpt(sock, SOL_SOCKET, SO_SNDBUF, 32768);
    if (s.type == CH_TYPE_DGRAM) {
        // A refused datagram is reported to the next receive at once,
        // instead of leaving the caller to wait out its time-outs.
        setOpt(sock, IPPROTO_IP, IP_RECVERR, 1);
        if (family == AF_INET6)
            setOpt(sock, IPPROTO_IPV6, IPV6_RECVERR, 1);
    }
    int rc;
    if (reserved) {
        // A reserved port whose last connection waits out TIME_WAIT may
        // serve the next: there are only 512 of them.
        if (s.type == CH_TYPE_STREAM)
            setOpt(sock, SOL_SOCKET, SO_REUSEADDR, 1);
        rc = bindReserved(sock, family, counter, fname);
    } else {
        struct sockaddr_storage ss;
        wildcard(family, &ss);
        auto* addr = reinterpret_cast<struct sockaddr*>(&ss);
        rc = bind(sock, addr, static_cast<socklen_t>(sockAddrLen_(addr)));
    }
    if (rc != 0) {
        closeKeepErrno(sock);
        chanpriv::tableChanged();
        s.handle = -1;
        s.state = CH_FREE;
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    return chan;
}

int connectChannel(int chan, const struct sockaddr* peer, int timeoutMs, const char* fname) {
    if (!validChan(chan) || slot(chan).state != CH_CREATED || slot(chan).handle == -1) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    if (peer == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    chanSlot& s = slot(chan);
    struct sockaddr_storage store;
    socklen_t len;
    const struct sockaddr* to = peerFor(sockFamily(s.handle), peer, &store, &len);
    if (s.type == CH_TYPE_DGRAM) {
        if (connect(s.handle, to, len) != 0) {
            nqerrno = NQE_CONNECT_SYS;
            return -1;
        }
        chanpriv::tableChanged();
        s.state = CH_CONNECTED;
        return 0;
    }
    if (connectWithin(s.handle, to, len, timeoutMs > 0 ? timeoutMs : -1) == 0) {
        chanpriv::tableChanged();
        s.state = CH_CONNECTED;
        return 0;
    }
    if (nqerrno == NQE_CONNECT_SYS) {
        int err = errno == EADDRINUSE ? ECONNREFUSED : errno;
        if (logClass & (LC_TRACE | LC_COMM)) {
            char p[80];
            nq_logmsg(LOG_DEBUG, "%s: connected failed with error=%d, peer=%s, chfd=%d", fname, err,
                      addrText(peer, p, sizeof p), chan);
        }
        errno = err;
    }
    return -1;
}

int openSock(int sock, int options, bool* closed) {
    *closed = false;
    if ((options & CHAN_OPT_NONBLOCK) && io_nonblock_(sock) != 0) {
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    int chan = allocSlot();
    if (chan < 0) {
        nqerrno = NQE_NO_CHAN;
        return -1;
    }
    chanSlot& s = slot(chan);
    chanpriv::tableChanged();
    s.handle = sock;
    s.type = CH_TYPE_STREAM;
    s.state = CH_CONNECTED;
    s.lastIo = pfMonoMs();  // an idle connection's time counts from here
    if (!(options & CHAN_OPT_NO_QUEUES) && !makeQueues(s)) {
        closeKeepErrno(sock);
        *closed = true;
        chanpriv::tableChanged();
        s.handle = -1;
        s.state = CH_CREATED;
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    return chan;
}

int acceptChannel(int chan, struct sockaddr* peer, socklen_t peerSize, const char* fname) {
    if (!validChan(chan) || slot(chan).type != CH_TYPE_LISTEN || slot(chan).handle == -1) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // Non-blocking from the start: no mode change after it, two system
    // calls less for each connection.
    const uint64_t forks = pfForkCount();
    int sock = accept4(slot(chan).handle, reinterpret_cast<struct sockaddr*>(&ss), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock < 0) {
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    if (peer != nullptr) {
        memset(peer, 0, peerSize);
        memcpy(peer, &ss, len < peerSize ? len : peerSize);
    }
    bool closed = false;
    int newChan = openSock(sock, 0, &closed);
    if (newChan >= 0)
        slot(newChan).forkStamp = forks + 1;
    if (newChan < 0 && !closed) {
        int saved = errno;
        if (close(sock) != 0)
            nq_logmsg(LOG_ERR, "%s: closesocket failed, ret=%d code=%d", fname, -1, errno);
        errno = saved;
    }
    return newChan;
}

int openQueued(const struct sockaddr* peer, int port, int options, const char* fname,
               const char* fname2) {
    if (peer == nullptr) {
        chanErrno = CHANE_NO_ADDR;
        return -1;
    }
    int chan = allocSlot();
    if (chan < 0) {
        chanErrno = CHANE_NO_SLOT;
        return -1;
    }
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    int alen = sockAddrLen_(peer);
    memcpy(&addr, peer, alen > 0 ? static_cast<size_t>(alen) : sizeof(struct sockaddr));
    auto* a = reinterpret_cast<struct sockaddr*>(&addr);
    setSockAddrPort_(a, port);
    chanSlot& s = slot(chan);
    chanpriv::tableChanged();
    s.type = CH_TYPE_STREAM;
    int sock = CreateSock_(a->sa_family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM,
                           (options & CHAN_OPT_PRIV_PORT) ? SOCK_OPT_PRIV_PORT : 0);
    if (sock < 0 || io_nonblock_(sock) != 0) {
        if (sock >= 0)
            closeKeepErrno(sock);
        chanErrno = CHANE_CONNECT;
        return -1;
    }
    struct sockaddr_storage store;
    socklen_t len;
    const struct sockaddr* to = peerFor(sockFamily(sock), a, &store, &len);
    if (connect(sock, to, len) == 0) {
        chanpriv::tableChanged();
        s.handle = sock;
        s.state = CH_CONNECTED;
        if (!makeQueues(s)) {
            closeKeepErrno(sock);
            chanpriv::tableChanged();
            s.handle = -1;
            nqerrno = NQE_NO_MEM;
            return -1;
        }
        return chan;
    }
    if (inProgress(errno)) {
        chanpriv::tableChanged();
        s.handle = sock;
        s.state = CH_CONNECTING;
        return chan;
    }
    logConnectFailure(fname, fname2, "addr", sock, errno, a);
    closeKeepErrno(sock);
    chanpriv::tableChanged();
    s.handle = -1;
    chanErrno = CHANE_CONNECT;
    return -1;
}

void resetPortCounters() {
    extCounter = PortCounter{};
    resetV4PortCounter();
}

}  // namespace chanpriv

int chanServSocketExt_(int socketType, int port, int backlog, int options) {
    static const char fname[] = "chanServSocketExt_";
    int chan = chanpriv::allocSlot();
    if (chan < 0) {
        nqerrno = NQE_NO_CHAN;
        return -1;
    }
    struct addrinfo* res = nullptr;
    int family = isIPv6Usable_() == 1 ? AF_INET6 : AF_INET;
    int gai = my_getaddrinfo_(nullptr, port, AI_PASSIVE, family, socketType, &res);
    if (gai != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %s.", fname, "getaddrinfo", gai_strerror(gai));
        nqerrno = NQE_SOCK_SYS;
        return CHAN_NO_RETRY;  // the same lookup would fail again
    }
    int sock = -1;
    bool ipv6 = false;
    bool onlyRefused = true;  // every bind refused for lack of privilege
    int lastErr = 0;
    for (struct addrinfo* ai = res; ai != nullptr && sock < 0; ai = ai->ai_next) {
        int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            lastErr = errno;
            onlyRefused = false;
            continue;
        }
        if (ai->ai_family == AF_INET6)
            setOpt(s, IPPROTO_IPV6, IPV6_V6ONLY, 0);  // serve IPv4 peers as mapped addresses
        // A re-executed daemon must bind its listener again while old
        // connections linger; Linux never lets two listeners share the port
        // with this option, and a plain bind is already exclusive, which is
        // all CHAN_OPT_EXCLUSIVE asks.
        if (socketType != SOCK_DGRAM)
            setOpt(s, SOL_SOCKET, SO_REUSEADDR, 1);
        (void)options;
        if (bind(s, ai->ai_addr, ai->ai_addrlen) == 0) {
            sock = s;
            ipv6 = ai->ai_family == AF_INET6;
        } else {
            lastErr = errno;
            if (lastErr != EACCES)
                onlyRefused = false;
            close(s);
            nqerrno = NQE_SOCK_SYS;
        }
    }
    freeAddrinfo_(res);
    if (sock < 0) {
        errno = lastErr;
        nqerrno = NQE_SOCK_SYS;
        return onlyRefused && lastErr == EACCES ? CHAN_NO_RETRY : -1;
    }
    if (backlog >= 1 && listen(sock, backlog) != 0) {
        closeKeepErrno(sock);
        nqerrno = NQE_SOCK_SYS;
        return -3;
    }
    chanpriv::setServer(slot(chan), sock, socketType, ipv6 ? CH_FLAG_IPV6 : 0);
    return chan;
}

int chanAcceptExt_(int chan, struct sockaddr* peerAddr) {
    return chanpriv::acceptChannel(chan, peerAddr, SOCKADDR_BUF_SIZE, "chanAcceptExt_");
}

int chanOpenSock_(int sock, int options) {
    bool closed;
    return chanpriv::openSock(sock, options, &closed);
}

int chanClientSocketExt_(int family, int socketType, int protocol, int options) {
    if (family != AF_INET && family != AF_INET6) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    bool reserved = (options & CHAN_OPT_PRIV_PORT) != 0;
    if (reserved && nonPrivilegedPorts() && !isPrivPortKeptForRoot_())
        reserved = false;
    if (isPrivPortForcedForRoot_())
        reserved = true;
    // Root's requests are proven to other hosts by the port only root can
    // bind, whatever NQX_NON_PRIVILEGED_PORTS says.
    if ((options & CHAN_OPT_PRIV_IF_ROOT) && geteuid() == 0)
        reserved = true;
    return chanpriv::clientChannel(family, socketType, protocol, reserved, &extCounter,
                                   "chanClientSocketExt_");
}

int chanConnectExt_(int chan, const struct sockaddr* peerAddr, int timeoutMs) {
    return chanpriv::connectChannel(chan, peerAddr, timeoutMs, "chanConnect_");
}

int chanOpenExt_(const struct sockaddr* peerAddr, int port, int options) {
    return chanpriv::openQueued(peerAddr, port, options, "chanOpenExt_", "chanOpen");
}

int chanOpen2Ext_(int chan, const struct sockaddr* peerAddr) {
    static const char fname[] = "chanOpen2Ext_";
    if (!validChan(chan) || slot(chan).state != CH_CREATED || slot(chan).handle == -1 ||
        peerAddr == nullptr) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    chanSlot& s = slot(chan);
    if (io_nonblock_(s.handle) != 0) {
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    struct sockaddr_storage store;
    socklen_t len;
    const struct sockaddr* to =
        chanpriv::peerFor(chanpriv::sockFamily(s.handle), peerAddr, &store, &len);
    if (connect(s.handle, to, len) == 0) {
        if (!chanpriv::makeQueues(s)) {
            closeKeepErrno(s.handle);
            chanpriv::tableChanged();
            s.handle = -1;
            nqerrno = NQE_NO_MEM;
            return -1;
        }
        chanpriv::tableChanged();
        s.state = CH_CONNECTED;
        return chan;
    }
    if (inProgress(errno)) {
        chanpriv::tableChanged();
        s.state = CH_CONNECTING;
        return 0;
    }
    logConnectFailure(fname, fname, "peer", s.handle, errno, peerAddr);
    closeKeepErrno(s.handle);
    chanpriv::tableChanged();
    s.handle = -1;
    chanErrno = CHANE_CONNECT;
    return -1;
}
