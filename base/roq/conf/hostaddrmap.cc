// The local cluster's hosts by binary address.
#include "base/roq/conf/hostaddrmap.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"

// An address as addrHash keys it: the family the key stands for and 16
// bytes (an IPv4 address in the first 4, the rest zero).
struct hostAddrMapKey {
    uint64_t hi = 0;
    uint64_t lo = 0;
    uint8_t v6 = 0;
    bool operator==(const hostAddrMapKey& o) const {
        return hi == o.hi && lo == o.lo && v6 == o.v6;
    }
};

struct hostAddrMapHash {
    size_t operator()(const hostAddrMapKey& k) const {
        // Addresses of one cluster often differ in their last bytes only.
        uint64_t h = k.hi * 0x9e3779b97f4a7c15ULL ^ (k.lo + k.v6) * 0xc2b2ae3d27d4eb4fULL;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

namespace {

bool binKeyOf(const struct sockaddr* addr, hostAddrMapKey* key) {
    if (addr == nullptr)
        return false;
    if (addr->sa_family == AF_INET) {
        uint32_t a;
        memcpy(&a, &reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr, 4);
        *key = hostAddrMapKey{a, 0, 0};
        return true;
    }
    if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        if (isV4MappedAddr(&in6->sin6_addr)) {
            uint32_t a;
            memcpy(&a, in6->sin6_addr.s6_addr + 12, 4);
            *key = hostAddrMapKey{a, 0, 0};
            return true;
        }
        hostAddrMapKey k;
        memcpy(&k.hi, in6->sin6_addr.s6_addr, 8);
        memcpy(&k.lo, in6->sin6_addr.s6_addr + 8, 8);
        k.v6 = 1;
        *key = k;
        return true;
    }
    return false;
}

}  // namespace

struct hostAddrMap {
    std::unordered_map<hostAddrMapKey, hostAddrEntry, hostAddrMapHash> byAddr;
};

void hostAddrMapPut(clusterNode* cluster, const struct sockaddr* addr, hostNode* host) {
    hostAddrMapKey key;
    if (cluster == nullptr || !binKeyOf(addr, &key))
        return;
    if (cluster->addrMap == nullptr)
        cluster->addrMap = std::make_unique<hostAddrMap>().release();
    cluster->addrMap->byAddr[key] = hostAddrEntry{host, 0, 0};
}

void hostAddrMapDrop(clusterNode* cluster, const struct sockaddr* addr, const hostNode* host) {
    hostAddrMapKey key;
    if (cluster == nullptr || cluster->addrMap == nullptr || !binKeyOf(addr, &key))
        return;
    auto& m = cluster->addrMap->byAddr;
    auto it = m.find(key);
    if (it != m.end() && it->second.host == host)
        m.erase(it);
}

hostAddrEntry* hostAddrMapFind(const clusterNode* cluster, const struct sockaddr* addr) {
    hostAddrMapKey key;
    if (cluster == nullptr || cluster->addrMap == nullptr || !binKeyOf(addr, &key))
        return nullptr;
    auto& m = cluster->addrMap->byAddr;
    auto it = m.find(key);
    return it != m.end() ? &it->second : nullptr;
}

size_t hostAddrMapSize(const clusterNode* cluster) {
    return cluster != nullptr && cluster->addrMap != nullptr ? cluster->addrMap->byAddr.size() : 0;
}

void hostAddrMapFree(clusterNode* cluster) {
    if (cluster == nullptr)
        return;
    std::unique_ptr<hostAddrMap> own(cluster->addrMap);
    cluster->addrMap = nullptr;
}
