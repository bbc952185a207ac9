// The server-socket record.  The record owns its socket: whatever fails
// while it is made is closed before the call returns.

#include "msg/svrsock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "msg/addr.h"
#include "msg/namecache.h"
#include "util/errors.h"
#include "util/logger.h"

namespace {

int bindTo(const struct sockaddr* addr, socklen_t len) {
    int s = socket(addr->sa_family, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    if (bind(s, addr, len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

svrSock* svrsockCreate_(int port, int backlog, const struct sockaddr* addr, int value) {
    static const char* const kFn = "svrsockCreate_";
    std::unique_ptr<svrSock> rec;
    try {
        rec = std::make_unique<svrSock>();
    } catch (const std::bad_alloc&) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    int sock = -1;
    if (addr != nullptr) {
        int len = sockAddrLen_(addr);
        if (len < 0) {
            nqerrno = NQE_BAD_ARGS;
            return nullptr;
        }
        sock = bindTo(addr, static_cast<socklen_t>(len));
        port = ntohs(static_cast<uint16_t>(getSockAddrPort_(addr)));
    } else {
        if (port < 0 || port > 65535) {
            nqerrno = NQE_BAD_ARGS;
            return nullptr;
        }
        struct addrinfo* res = nullptr;
        int family = isIPv6Usable_() == 1 ? AF_INET6 : AF_INET;
        int gai = my_getaddrinfo_(nullptr, port, AI_PASSIVE, family, SOCK_STREAM, &res);
        if (gai != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %s.", kFn, "getaddrinfo", gai_strerror(gai));
            nqerrno = NQE_SOCK_SYS;
            return nullptr;
        }
        for (struct addrinfo* ai = res; ai != nullptr && sock < 0; ai = ai->ai_next)
            sock = bindTo(ai->ai_addr, ai->ai_addrlen);
        freeAddrinfo_(res);
    }
    if (sock < 0) {
        nqerrno = NQE_SOCK_SYS;
        return nullptr;
    }
    if (backlog < 1)
        backlog = 1024;
    if (listen(sock, backlog) != 0) {
        close(sock);
        nqerrno = NQE_SOCK_SYS;
        return nullptr;
    }
    rec->sock = sock;
    rec->backlog = backlog;
    rec->value = value;
    rec->port = static_cast<uint16_t>(port);
    if (port == 0) {
        struct sockaddr_storage ss;
        socklen_t len = sizeof ss;
        if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
            close(sock);
            nqerrno = NQE_SOCK_SYS;
            return nullptr;
        }
        static_assert(sizeof rec->addr >= sizeof ss, "address buffer holds any address");
        memcpy(rec->addr, &ss, sizeof ss);
        rec->port =
            ntohs(static_cast<uint16_t>(getSockAddrPort_(reinterpret_cast<struct sockaddr*>(&ss))));
    }
    return rec.release();
}

int svrsockAccept_(svrSock* rec) {
    if (rec == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    int s = accept(rec->sock, nullptr, nullptr);
    if (s < 0)
        nqerrno = NQE_ACCEPT_SYS;
    return s;
}

char* svrsockName_(const svrSock* rec) {
    if (rec == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return nullptr;
    }
    const char* host = nq_getmyhostname2();
    if (host == nullptr) {
        nqerrno = NQE_BAD_HOSTNAME;
        return nullptr;
    }
    size_t size = strlen(host) + 8;
    char* out = static_cast<char*>(malloc(size));
    if (out == nullptr) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    snprintf(out, size, "%s:%u", host, static_cast<unsigned>(rec->port));
    return out;
}

void svrsockClose_(svrSock* rec) {
    std::unique_ptr<svrSock> gone(rec);
    if (rec != nullptr && rec->sock >= 0)
        close(rec->sock);
}
