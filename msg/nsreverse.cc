// The least of the reverse lookups that the host table needs: the resolver's
// answer, confirmed by a forward lookup through the name cache.
#include "msg/nsreverse.h"

#include <netdb.h>

#include <atomic>
#include <cstring>

#include "msg/addr.h"
#include "msg/namecache.h"

namespace {

int systemReverse(const struct sockaddr* addr, char* buf, size_t size) {
    int len = sockAddrLen_(addr);
    if (len < 0)
        return EAI_FAMILY;
    return getnameinfo(addr, static_cast<socklen_t>(len), buf, static_cast<socklen_t>(size),
                       nullptr, 0, NI_NAMEREQD);
}

std::atomic<nsReverseFn> reverseFn{systemReverse};

void copyName(const char* name, char* buf, int size) {
    size_t n = strnlen(name, static_cast<size_t>(size - 1));
    memcpy(buf, name, n);
    buf[n] = '\0';
}

}  // namespace

nsReverseFn ns_setReverseResolver_(nsReverseFn fn) {
    return reverseFn.exchange(fn ? fn : systemReverse);
}

char* ns_getHostNameBySockaddr_(const struct sockaddr* addr, char* buf, int size) {
    if (addr == nullptr || buf == nullptr || size <= 0)
        return nullptr;
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)
        return nullptr;
    if (isAnyOrLoopbackAddr_(addr, ADDR_KIND_LOOPBACK)) {
        const char* me = nq_getmyhostname2();
        if (me == nullptr)
            return nullptr;
        copyName(me, buf, size);
        return buf;
    }
    char found[NI_MAXHOST];
    int rc = reverseFn.load()(addr, found, sizeof found);
    if (rc != 0) {
        // A mapped IPv4 peer may only have a record under its IPv4 form.
        const struct sockaddr* v4 = sockAddr6To4_(addr);
        if (v4 == nullptr || reverseFn.load()(v4, found, sizeof found) != 0)
            return nullptr;
    }
    found[sizeof found - 1] = '\0';
    struct addrinfo* list = ns_getAddrinfoByName_(found);
    const char* canon = nullptr;
    for (struct addrinfo* ai = list; ai; ai = ai->ai_next)
        if (cmpSockAddrMapped_(ai->ai_addr, addr) == 0) {
            canon = list->ai_canonname ? list->ai_canonname : found;
            break;
        }
    if (canon != nullptr)
        copyName(canon, buf, size);
    ns_freeAddrinfo_(list);
    return canon != nullptr ? buf : nullptr;
}

struct addrinfo* ns_getAddrinfoBySockaddr_(const struct sockaddr* addr) {
    char name[NI_MAXHOST];
    if (ns_getHostNameBySockaddr_(addr, name, sizeof name) == nullptr)
        return nullptr;
    return ns_getAddrinfoByName_(name);
}
