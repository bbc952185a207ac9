// The least of the cache that the start-up needs: the resolver seam, forward
// lookups into caller-owned address lists, and the host-name comparison.
#include "msg/namecache.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "util/masterlist.h"

namespace {
int systemResolver(const char* name, int family, nsAnswer* out);

struct NameCacheState {
    std::recursive_mutex lock;
    std::string myName;  // official name once computed
    std::atomic<unsigned> debugMask{0};
    std::atomic<nsResolverFn> resolver{systemResolver};
};

NameCacheState& cache() {
    static NameCacheState state;
    return state;
}

int systemResolver(const char* name, int family, nsAnswer* out) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0)
        return rc;
    if (res == nullptr)
        return EAI_NONAME;
    out->canonName = (res->ai_canonname && *res->ai_canonname) ? res->ai_canonname : name;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(struct sockaddr_storage))
            continue;
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof ss);
        memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        out->addrs.push_back(ss);
    }
    freeaddrinfo(res);
    return 0;
}

socklen_t addrLen(int family) {
    return family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}
}  // namespace

nsResolverFn ns_setResolver_(nsResolverFn fn) {
    return cache().resolver.exchange(fn ? fn : systemResolver);
}

const char* nq_getmyhostname2() {
    const char* virt = getenv("VIRTUAL_HOSTNAME");
    if (virt && *virt)
        return virt;
    NameCacheState& c = cache();
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    if (!c.myName.empty())
        return c.myName.c_str();
    char host[1025];
    if (gethostname(host, sizeof host) != 0)
        return nullptr;
    host[sizeof host - 1] = '\0';
    nsAnswer answer;
    if (c.resolver.load()(host, AF_UNSPEC, &answer) != 0)
        return nullptr;
    c.myName = answer.canonName.empty() ? host : answer.canonName;
    return c.myName.c_str();
}

void ns_setDebugMask_(unsigned mask) {
    cache().debugMask = mask;
}

int hostNameMatch_(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return 0;
    size_t i = 0;
    for (; a[i] != '\0' && b[i] != '\0'; i++)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return 0;
    // One name has ended at i; the other must end or stand at a "." there.
    return (a[i] == '\0' || a[i] == '.') && (b[i] == '\0' || b[i] == '.') ? 1 : 0;
}

struct addrinfo* ns_getAddrinfoByName_(const char* name) {
    if (name == nullptr || *name == '\0')
        return nullptr;
    NameCacheState& c = cache();
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    nsAnswer answer;
    int family = isIPv6Enabled_() ? AF_UNSPEC : AF_INET;
    if (c.resolver.load()(name, family, &answer) != 0)
        return nullptr;
    std::string canon = answer.canonName.empty() ? name : answer.canonName;
    for (char& ch : canon)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));

    // Records the module allocates itself, so that ns_freeAddrinfo_ is the
    // one way to release them whatever resolver answered.
    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    for (const struct sockaddr_storage& ss : answer.addrs) {
        if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)
            continue;
        if (family != AF_UNSPEC && ss.ss_family != family)
            continue;
        auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
        auto* sa = static_cast<struct sockaddr*>(calloc(1, sizeof(struct sockaddr_storage)));
        char* cn = head == nullptr ? strdup(canon.c_str()) : nullptr;
        if (ai == nullptr || sa == nullptr || (head == nullptr && cn == nullptr)) {
            free(ai);
            free(sa);
            free(cn);
            ns_freeAddrinfo_(head);
            return nullptr;
        }
        ai->ai_family = ss.ss_family;
        ai->ai_socktype = SOCK_STREAM;
        ai->ai_addrlen = addrLen(ss.ss_family);
        memcpy(sa, &ss, ai->ai_addrlen);
        ai->ai_addr = sa;
        ai->ai_canonname = cn;
        *tail = ai;
        tail = &ai->ai_next;
    }
    return head;
}

void ns_freeAddrinfo_(struct addrinfo* list) {
    while (list) {
        struct addrinfo* next = list->ai_next;
        free(list->ai_canonname);
        free(list->ai_addr);
        free(list);
        list = next;
    }
}

void ns_initCache_(const nsCacheOptions* opts) {
    // Only the debug classes are taken so far; the hosts file, the times to
    // live and the other settings come with the cache's own tables.
    if (opts == nullptr) return;
    ns_setDebugMask_(opts->debugMask);
}

void ns_initErrorSlot_() {}
