// The cache's address lists.  Every list the cache keeps or hands out is
// allocated here, element by element (record, canonical name, address), so
// that ns_freeAddrinfo_ is the one way to release them whatever produced
// the addresses: the resolver, the hosts file or the registered hosts.
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msg/addr.h"
#include "msg/addrmask.h"
#include "msg/nsstate.h"
#include "util/strutil.h"

void nsAiDeleter::operator()(struct addrinfo* list) const {
    ns_freeAddrinfo_(list);
}

void ns_freeAddrinfo_(struct addrinfo* list) {
    // Releasing is a table operation in the cache's terms: it takes the lock
    // briefly, so a list may be freed on any thread.
    std::lock_guard<std::recursive_mutex> guard(nsLock());
    while (list != nullptr) {
        struct addrinfo* next = list->ai_next;
        free(list->ai_canonname);
        free(list->ai_addr);
        free(list);
        list = next;
    }
}

struct addrinfo* dupAddrinfo(const struct addrinfo* list, int* failed) {
    static const char fname[] = "dupAddrinfo";
    *failed = 0;
    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    for (const struct addrinfo* src = list; src != nullptr; src = src->ai_next) {
        auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
        if (ai == nullptr) {
            ns_log_(LOG_ERR, "%s: %s() failed, %s.", fname, "calloc", nsErrText());
            ns_freeAddrinfo_(head);
            *failed = 1;
            return nullptr;
        }
        *ai = *src;
        ai->ai_next = nullptr;
        ai->ai_canonname = nullptr;
        ai->ai_addr = nullptr;
        *tail = ai;
        tail = &ai->ai_next;
        if (src->ai_canonname != nullptr) {
            ai->ai_canonname = strdup(src->ai_canonname);
            if (ai->ai_canonname == nullptr) {
                ns_log_(LOG_ERR, "%s: strdup() failed, %s", fname, nsErrText());
                ns_freeAddrinfo_(head);
                *failed = 1;
                return nullptr;
            }
        }
        if (src->ai_addr != nullptr && src->ai_addrlen > 0) {
            ai->ai_addr = static_cast<struct sockaddr*>(malloc(src->ai_addrlen));
            if (ai->ai_addr == nullptr) {
                ns_log_(LOG_ERR, "%s: %s() failed, %s", fname, "malloc", nsErrText());
                ns_freeAddrinfo_(head);
                *failed = 1;
                return nullptr;
            }
            memcpy(ai->ai_addr, src->ai_addr, src->ai_addrlen);
        } else {
            ai->ai_addrlen = 0;
        }
    }
    return head;
}

struct addrinfo* makeAiStructWithoutAddr(const char* name) {
    auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
    char* cn = strdup(name ? name : "");
    if (ai == nullptr || cn == nullptr) {
        ns_log_(LOG_ERR, "%s: %s() failed, %s", "makeAiStructWithoutAddr", "calloc", nsErrText());
        free(ai);
        free(cn);
        return nullptr;
    }
    ai->ai_canonname = cn;
    return ai;
}

struct addrinfo* nsMakeAi(const struct sockaddr* addr, const char* canon) {
    int len = sockAddrLen_(addr);
    if (len <= 0)
        return nullptr;
    auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
    auto* sa = static_cast<struct sockaddr*>(calloc(1, static_cast<size_t>(len)));
    char* cn = canon ? strdup(canon) : nullptr;
    if (ai == nullptr || sa == nullptr || (canon != nullptr && cn == nullptr)) {
        free(ai);
        free(sa);
        free(cn);
        return nullptr;
    }
    memcpy(sa, addr, static_cast<size_t>(len));
    ai->ai_family = addr->sa_family;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_addrlen = static_cast<socklen_t>(len);
    ai->ai_addr = sa;
    ai->ai_canonname = cn;
    return ai;
}

void nsOrderList(struct addrinfo** list) {
    nsState& s = nsSt();
    if (s.hasPreferredMask)
        orderAddrsByMask_(list, s.preferredMask.c_str());
    orderAddrsByFamily_(list, s.optionBits & 1);
}

void nsUnifyCanon(struct addrinfo* list) {
    if (list == nullptr || list->ai_canonname == nullptr)
        return;
    std::string unified = unifyOfficialName(list->ai_canonname);
    char* copy = strdup(unified.c_str());
    if (copy == nullptr) {
        ns_log_(LOG_ERR, "%s: strdup(%s) failed, %s", "unifyOfficialName", list->ai_canonname,
                nsErrText());
        return;
    }
    free(list->ai_canonname);
    list->ai_canonname = copy;
}

std::string nsAddrText(const struct sockaddr* addr, const char* fallback) {
    char buf[SOCKADDR_BUF_SIZE];
    if (addr != nullptr && sockaddr_ntop(addr, buf, sizeof buf, 1) != nullptr)
        return buf;
    return fallback;
}

bool nsAddrKeyInto(const struct sockaddr* addr, char* key) {
    // Made on every request a daemon answers: digits by hand, no string.
    memcpy(key, "_ADDR_=", 8);
    char* digits = key + 7;
    if (addr == nullptr)
        return false;
    if (addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(addr);
        putDecimal_(digits, sin->sin_addr.s_addr);
        return true;
    }
    if (addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        uint32_t w[4];
        memcpy(w, &sin6->sin6_addr, sizeof w);
        if (isIPv4MappedAddr_(sin6->sin6_addr.s6_addr)) {
            // Both forms of one IPv4 host share a key.
            putDecimal_(digits, w[3]);
            return true;
        }
        for (int i = 0; i < 4; i++) {
            if (i > 0)
                *digits++ = ' ';
            digits = putDecimal_(digits, w[i]);
        }
        return true;
    }
    return false;
}

namespace {

// The filter bit of an address, from the same bytes its key is made of;
// false for another family.
bool addrCacheBit(const struct sockaddr* addr, unsigned* bit) {
    uint32_t x;
    if (addr == nullptr)
        return false;
    if (addr->sa_family == AF_INET) {
        x = reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr;
    } else if (addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        uint32_t w[4];
        memcpy(w, &sin6->sin6_addr, sizeof w);
        x = isIPv4MappedAddr_(sin6->sin6_addr.s6_addr) ? w[3] : w[0] ^ w[1] ^ w[2] ^ w[3];
    } else {
        return false;
    }
    *bit = (x * 2654435761u) >> 20;  // 12 bits: 64 words of 64
    return true;
}

}  // namespace

void nsAddrCacheNote(const struct sockaddr* addr) {
    unsigned bit;
    if (addrCacheBit(addr, &bit))
        nsSt().addrCacheMay[bit >> 6] |= uint64_t{1} << (bit & 63);
}

bool nsAddrCacheMayHold(const struct sockaddr* addr) {
    unsigned bit;
    return !addrCacheBit(addr, &bit) || (nsSt().addrCacheMay[bit >> 6] >> (bit & 63)) & 1;
}

std::string nsAddrKey(const struct sockaddr* addr) {
    char key[NS_ADDR_KEY_SIZE];
    return nsAddrKeyInto(addr, key) ? std::string(key) : std::string();
}
