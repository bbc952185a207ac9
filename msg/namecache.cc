#include "msg/namecache.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
struct NameCacheState {
    std::recursive_mutex lock;
    std::string myName;  // official name once computed
    std::atomic<unsigned> debugMask{0};
};

NameCacheState& cache() {
    static NameCacheState state;
    return state;
}
}  // namespace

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
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr)
        return nullptr;
    c.myName = (res->ai_canonname && *res->ai_canonname) ? res->ai_canonname : host;
    freeaddrinfo(res);
    return c.myName.c_str();
}

void ns_setDebugMask_(unsigned mask) {
    cache().debugMask = mask;
}
