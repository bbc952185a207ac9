// Socket creation and binding.  Reserved ports prove to a peer that the
// sender runs with privilege when no other authentication is configured;
// the counters hand them out downwards so that consecutive sockets do not
// fight over one port.

#include "msg/sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "msg/addr.h"
#include "msg/handle.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/sockio.h"
#include "platform/errmap.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/threads.h"

namespace {

// bindPrivPort's counter and its lock, for the process.
int privPortNext = PRIV_PORT_HIGH;
thrMutex_t privPortLock;
int privPortLockOk = 0;
thrOnce_t privPortOnce = THR_ONCE_INIT;

void initPrivPortLock() {
    privPortLockOk = thrMutexInit_(&privPortLock) == 0;
}

// CreateSockUauth_'s counter; 0 until its first reserved-port call.
int uauthNext = 0;

int familyOf(int family) {
    return family == AF_INET6 && !isIPv6Enabled_() ? AF_INET : family;
}

bool authConfigured() {
    const char* auth = nqParamValue(NQP_NQX_AUTH);
    return auth != nullptr && *auth != '\0';
}

// The number a log line shows for an errno value: the socket error number
// where there is one, else the errno value itself.
int shownErr(int err) {
    int wsa = wsaFromErrno(err);
    return wsa ? wsa : err;
}

void closeKeepErrno(int sock) {
    int saved = errno;
    close(sock);
    errno = saved;
}

// The wildcard address of a family, port 0.
void wildcard(int family, struct sockaddr_storage* ss) {
    memset(ss, 0, sizeof *ss);
    ss->ss_family = static_cast<sa_family_t>(family);
    setAnyOrLoopbackAddr_(reinterpret_cast<struct sockaddr*>(ss), ADDR_KIND_ANY);
}

int setReuse(int sock, const char* fn) {
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        nq_logmsg(LOG_ERR, "%s: cannot set socket options: %s", fn, strerror(errno));
        return -1;
    }
    return 0;
}

bool validPort(int port) {
    return port >= 0 && port <= 65535;
}

// The passive stream addresses of family (AF_UNSPEC: any) on port, for
// freeAddrinfo_; null when the lookup fails (logged under fn).
struct addrinfo* passiveAddrs(const char* fn, int family, int port) {
    struct addrinfo* res = nullptr;
    int gai = my_getaddrinfo_(nullptr, port, AI_PASSIVE, family, SOCK_STREAM, &res);
    if (gai != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %s.", fn, "getaddrinfo", gai_strerror(gai));
        return nullptr;
    }
    return res;
}

// A socket bound to the first address of res that takes one (and
// listening, backlog 10, when listenToo), with SO_REUSEADDR when reuse; -1
// when none.  *made, when not null: a socket could be made at all.
int bindFirst(const char* fn, struct addrinfo* res, bool reuse, bool listenToo, bool* made) {
    int sock = -1;
    for (struct addrinfo* ai = res; ai != nullptr && sock < 0; ai = ai->ai_next) {
        int s = createSyncSocket_(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0)
            continue;
        if (made != nullptr)
            *made = true;
        if (reuse)
            setReuse(s, fn);
        if (bind(s, ai->ai_addr, ai->ai_addrlen) == 0 && (!listenToo || listen(s, 10) == 0))
            sock = s;
        else
            closeKeepErrno(s);
    }
    return sock;
}

// The common start of CreateSock_ and CreateSockUauth_: a socket of an
// Internet family and *ss set to that family's wildcard address, port 0.
// -1 with nqerrno set on failure; fn names the caller in the log.
int openUnbound(const char* fn, int family, int type, int options, struct sockaddr_storage* ss) {
    if (family != AF_INET && family != AF_INET6) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    int sock = Socket_(family, type, 0, options);
    if (sock < 0) {
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: Socket_ failed, %s", fn, strerror(errno));
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    wildcard(familyOf(family), ss);
    return sock;
}

// The common end of the two: the bound socket, not inherited by children,
// or -1 with it closed.
int keepFromChildren(int sock) {
    if (noInheritHandle_(&sock) != 0) {
        closeKeepErrno(sock);
        return -1;
    }
    return sock;
}

}  // namespace

int Socket_(int family, int type, int protocol, int /*options*/) {
    // The open types exist so that a socket can be read and written like a
    // file handle; every Linux socket already is one.
    return socket(familyOf(family), type, protocol);
}

int createSyncSocket_(int family, int type, int protocol) {
    return Socket_(family, type, protocol, 0);
}

int bindPrivPort(int sock, struct sockaddr* addr, int len) {
    static const char* const kFn = "bindPrivPort";
    if (addr == nullptr || len <= 0) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    if (thrOnce_(&privPortOnce, initPrivPortLock) != 0 || !privPortLockOk)
        return -1;
    thrMutexLock_(&privPortLock);
    struct Unlock {
        ~Unlock() { thrMutexUnlock_(&privPortLock); }
    } unlock;
    int err = 0;
    for (int tries = 0; tries < PRIV_PORT_HIGH - PRIV_PORT_LOW + 1; ++tries) {
        int port = privPortNext < PRIV_PORT_LOW ? PRIV_PORT_HIGH : privPortNext;
        if (setSockAddrPort_(addr, htons(static_cast<uint16_t>(port))) != 0) {
            nqerrno = NQE_BAD_ARGS;
            return -1;
        }
        privPortNext = port - 1;
        if (bind(sock, addr, static_cast<socklen_t>(len)) == 0)
            return 0;
        err = errno;
        if (err != EADDRINUSE && err != EADDRNOTAVAIL) {
            nq_logmsg(LOG_ERR, "%s: bind failed, errno=%d, %s", kFn, shownErr(err), strerror(err));
            nqerrno = NQE_SOCK_SYS;
            errno = err;
            return -1;
        }
    }
    nq_logmsg(LOG_WARNING, "%s: privilege port between %d and %d can not be used. errno=%d %s", kFn,
              PRIV_PORT_LOW, PRIV_PORT_HIGH, shownErr(err), strerror(err));
    nqerrno = NQE_SOCK_SYS;
    errno = err;
    return -1;
}

int CreateSock_(int family, int type, int options) {
    static const char* const kFn = "CreateSock_";
    struct sockaddr_storage ss;
    int sock = openUnbound(kFn, family, type, options, &ss);
    if (sock < 0)
        return -1;
    auto* addr = reinterpret_cast<struct sockaddr*>(&ss);
    int rc;
    if (!authConfigured() || (options & SOCK_OPT_PRIV_PORT)) {
        rc = bindPrivPort(sock, addr, sockAddrLen_(addr));
    } else {
        rc = bind(sock, addr, static_cast<socklen_t>(sockAddrLen_(addr)));
        if (rc != 0)
            nqerrno = NQE_SOCK_SYS;
    }
    if (rc != 0) {
        closeKeepErrno(sock);
        return -1;
    }
    return keepFromChildren(sock);
}

int CreateSockUauth_(int family, int type, int options) {
    static const char* const kFn = "CreateSockUauth_";
    struct sockaddr_storage ss;
    int sock = openUnbound(kFn, family, type, options, &ss);
    if (sock < 0)
        return -1;
    auto* addr = reinterpret_cast<struct sockaddr*>(&ss);
    const socklen_t len = static_cast<socklen_t>(sockAddrLen_(addr));
    const bool reserved =
        !(nonPrivilegedPorts() || (authConfigured() && !(options & SOCK_OPT_PRIV_PORT)));
    if (!reserved) {
        uauthNext = 0;
        if (bind(sock, addr, len) != 0) {
            if (logClass & LC_COMM)
                nq_logmsg(LOG_DEBUG, "%s: bind failed, %s", kFn, strerror(errno));
            nqerrno = NQE_SOCK_SYS;
            closeKeepErrno(sock);
            return -1;
        }
    } else {
        if (uauthNext == 0)
            uauthNext =
                PRIV_PORT_HIGH - static_cast<int>((static_cast<unsigned long>(getpid()) |
                                                   static_cast<unsigned long>(time(nullptr))) %
                                                  512);
        bool bound = false;
        for (int tries = 0; tries < 512 && !bound; ++tries) {
            if (uauthNext < PRIV_PORT_LOW)
                uauthNext = PRIV_PORT_HIGH;
            setSockAddrPort_(addr, htons(static_cast<uint16_t>(uauthNext)));
            --uauthNext;
            if (bind(sock, addr, len) == 0) {
                bound = true;
            } else if (errno != EADDRINUSE && errno != EADDRNOTAVAIL) {
                if (logClass & LC_COMM)
                    nq_logmsg(LOG_DEBUG, "%s: bind failed, %s", kFn, strerror(errno));
                nqerrno = NQE_SOCK_SYS;
                closeKeepErrno(sock);
                return -1;
            }
        }
        if (!bound) {
            if (logClass & LC_COMM)
                nq_logmsg(LOG_DEBUG, "%s: went through all , %s", kFn, strerror(errno));
            nqerrno = NQE_SOCK_SYS;
            closeKeepErrno(sock);
            return -1;
        }
    }
    return keepFromChildren(sock);
}

int createSockDefault_(int family, int type) {
    return CreateSock_(family, type, 0);
}

int createSockUauthDefault_(int family, int type) {
    return CreateSockUauth_(family, type, 0);
}

void resetSockUauthCounter_() {
    uauthNext = 0;
}

int createSock2PortRange(int family, int firstPort, int lastPort) {
    static const char* const kFn = "createSock2PortRange";
    if ((family != 0 && family != AF_INET && family != AF_INET6) || !validPort(firstPort) ||
        !validPort(lastPort)) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    const int askFamily = family == 0 ? AF_UNSPEC : family;
    if (lastPort < firstPort || (firstPort == 0 && lastPort == 0)) {
        struct addrinfo* res = passiveAddrs(kFn, askFamily, 0);
        int sock = bindFirst(kFn, res, true, false, nullptr);
        freeAddrinfo_(res);
        if (sock < 0) {
            nqerrno = NQE_SOCK_SYS;
            return -1;
        }
        if (listen(sock, 10) != 0) {
            nqerrno = NQE_SOCK_SYS;
            closeKeepErrno(sock);
            return -3;
        }
        return sock;
    }
    for (int port = firstPort; port <= lastPort; ++port) {
        struct addrinfo* res = passiveAddrs(kFn, askFamily, port);
        // No reuse option: a plain Linux bind is already exclusive.
        int sock = bindFirst(kFn, res, false, true, nullptr);
        freeAddrinfo_(res);
        if (sock >= 0)
            return sock;
    }
    nq_logmsg(LOG_ERR,
              "%s: All ports in the range <%d-%d> are in use. Set a different port range with "
              "NQX_QIOS_PORT_RANGE in nqx.conf.",
              kFn, firstPort, lastPort);
    nqerrno = NQE_SOCK_SYS;
    return -1;
}

int TcpCreate_(int family, int bindIt, int port) {
    static const char* const kFn = "TcpCreate_";
    if ((family != 0 && family != AF_INET && family != AF_INET6) || (family == 0 && !bindIt) ||
        (bindIt && !validPort(port))) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    if (!bindIt) {
        int s = createSyncSocket_(family, SOCK_STREAM, 0);
        if (s < 0)
            nqerrno = NQE_SOCK_SYS;
        return s;
    }
    struct addrinfo* res = passiveAddrs(kFn, family == 0 ? AF_UNSPEC : family, port);
    bool made = false;
    int sock = bindFirst(kFn, res, true, false, &made);
    freeAddrinfo_(res);
    nqerrno = NQE_SOCK_SYS;
    if (!made)
        return -1;
    if (sock < 0)
        return -3;
    if (listen(sock, 10) != 0) {
        closeKeepErrno(sock);
        return -3;
    }
    nqerrno = NQE_NO_ERR;
    return sock;
}

int io_nonblock_(int sock) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0)
        return -1;
    return fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int io_block_(int sock) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0)
        return -1;
    return fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) < 0 ? -1 : 0;
}

int sockConnect_(int sock, const struct sockaddr* addr, int len) {
    return connect(sock, addr, static_cast<socklen_t>(len));
}

namespace {

// Waits for a connect in progress: 0 connected, else -1 with nqerrno.
int waitConnected(int sock, int seconds) {
    const int64_t ms = seconds < 0 ? -1 : static_cast<int64_t>(seconds) * 1000;
    int err = 0;
    bool exception = false;
    if (sockWaitConnect_(sock, ms > INT_MAX ? INT_MAX : static_cast<int>(ms), &err, &exception) !=
        0)
        return -1;
    if (err != 0 || exception) {
        errno = err ? err : ECONNREFUSED;
        nqerrno = NQE_CONNECT_SYS;
        return -1;
    }
    return 0;
}

}  // namespace

int sockConnectTimeo_(int sock, const struct sockaddr* addr, int len, int seconds) {
    if (sock < 0 || addr == nullptr || len <= 0) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    if (connect(sock, addr, static_cast<socklen_t>(len)) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR && errno != EAGAIN) {
        nqerrno = NQE_CONNECT_SYS;
        return -1;
    }
    return waitConnected(sock, seconds);
}

int connectToHost_(const char* hostName, int port, int timeout) {
    if (!validPort(port)) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    struct addrinfo* res = ns_getAddrinfoByName_(hostName);
    if (res == nullptr || res->ai_addr == nullptr) {
        ns_freeAddrinfo_(res);
        nqerrno = NQE_BAD_HOSTNAME;
        return -1;
    }
    struct sockaddr_storage ss;
    sockAddrToSlot_(&ss, sizeof ss, res->ai_addr, res->ai_addrlen);
    ns_freeAddrinfo_(res);
    auto* addr = reinterpret_cast<struct sockaddr*>(&ss);
    if (setSockAddrPort_(addr, htons(static_cast<uint16_t>(port))) != 0) {
        nqerrno = NQE_BAD_HOSTNAME;
        return -1;
    }
    int sock = socket(ss.ss_family, SOCK_STREAM, 0);
    if (sock < 0) {
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    if (io_nonblock_(sock) != 0) {
        nqerrno = NQE_SYS_CALL;
        closeKeepErrno(sock);
        return -1;
    }
    if (connect(sock, addr, static_cast<socklen_t>(sockAddrLen_(addr))) == 0)
        return sock;
    if (errno != EINPROGRESS && errno != EINTR) {
        nqerrno = NQE_CONNECT_SYS;
        closeKeepErrno(sock);
        return -1;
    }
    if (waitConnected(sock, timeout) != 0) {
        closeKeepErrno(sock);
        return -1;
    }
    return sock;
}

int acceptSync_(int sock, struct sockaddr* addr, socklen_t* len) {
    return accept(sock, addr, len);
}

void resetPrivPortCounter_() {
    privPortNext = PRIV_PORT_HIGH;
}
