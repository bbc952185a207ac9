// The local cluster's hosts by binary address.
#include "base/roq/conf/hostaddrmap.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/testhooks.h"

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

namespace {

// Addresses of one cluster often differ in their last bytes only, and the
// table takes the low bits: every bit of the address reaches every bit of
// the hash.
uint64_t hashOf(const hostAddrMapKey& k) {
    uint64_t h = k.hi * 0x9e3779b97f4a7c15ULL ^ (k.lo + k.v6) * 0xc2b2ae3d27d4eb4fULL;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    return h ^ (h >> 33);
}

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

// Open addressing with linear probing over a power-of-two table at most
// 70% full, each slot the key beside its entry: a host's update finds its
// record with one look at one slot, where the node-based table looked at a
// bucket and then at a node elsewhere in memory, each a cache miss on a
// master whose hosts' updates come each in its turn.  A removal shifts the
// entries after it back, so no slot is ever marked deleted.
struct hostAddrMap {
    // 48 bytes: the key's fields with the taken mark in what would be the
    // key's padding.
    struct Slot {
        uint64_t hi = 0;
        uint64_t lo = 0;
        uint8_t v6 = 0;
        bool used = false;
        hostAddrEntry entry = {nullptr, 0, 0};
        hostAddrMapKey key() const { return hostAddrMapKey{hi, lo, v6}; }
        bool holds(const hostAddrMapKey& k) const { return hi == k.hi && lo == k.lo && v6 == k.v6; }
    };
    static_assert(sizeof(Slot) <= 48, "a slot is the key and the entry, no more");
    std::vector<Slot> slots;
    size_t count = 0;

    size_t mask() const { return slots.size() - 1; }
    size_t home(const hostAddrMapKey& k) const { return static_cast<size_t>(hashOf(k)) & mask(); }

    Slot* find(const hostAddrMapKey& k) {
        if (slots.empty())
            return nullptr;
        for (size_t i = home(k);; i = (i + 1) & mask()) {
            Slot& s = slots[i];
            if (!s.used)
                return nullptr;
            if (s.holds(k))
                return &s;
        }
    }

    // Moves every entry into a table of size slots (a power of two).
    void rebuild(size_t size) {
        std::vector<Slot> old = std::move(slots);
        slots.assign(size, Slot{});
        count = 0;
        for (Slot& s : old)
            if (s.used)
                place(s.key())->entry = s.entry;
    }

    void grow() { rebuild(slots.empty() ? 16 : slots.size() * 2); }

    // Room for n entries within the fill limit; false when there was.
    bool reserve(size_t n) {
        if (n * 10 <= slots.size() * 7)
            return false;
        size_t size = slots.empty() ? 16 : slots.size();
        while (n * 10 > size * 7)
            size *= 2;
        rebuild(size);
        return true;
    }

    // The slot of k, taken for it when k is new.
    Slot* place(const hostAddrMapKey& k) {
        if (Slot* s = find(k))
            return s;
        if (slots.empty() || (count + 1) * 10 > slots.size() * 7)
            grow();
        size_t i = home(k);
        while (slots[i].used)
            i = (i + 1) & mask();
        slots[i].used = true;
        slots[i].hi = k.hi;
        slots[i].lo = k.lo;
        slots[i].v6 = k.v6;
        count++;
        return &slots[i];
    }

    void erase(Slot* gone) {
        size_t hole = static_cast<size_t>(gone - slots.data());
        slots[hole] = Slot{};
        count--;
        // Each later entry of the run moves into the hole unless its home
        // lies cyclically after the hole, up to its own slot.
        for (size_t i = (hole + 1) & mask(); slots[i].used; i = (i + 1) & mask()) {
            const size_t h = home(slots[i].key());
            const bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
            if (stays)
                continue;
            slots[hole] = slots[i];
            slots[i] = Slot{};
            hole = i;
        }
    }
};

namespace {

unsigned long mapChanges = 0;

}  // namespace

void hostAddrMapPut(clusterNode* cluster, const struct sockaddr* addr, hostNode* host) {
    hostAddrMapKey key;
    if (cluster == nullptr || !binKeyOf(addr, &key))
        return;
    if (cluster->addrMap == nullptr)
        cluster->addrMap = std::make_unique<hostAddrMap>().release();
    cluster->addrMap->place(key)->entry = hostAddrEntry{host, 0, 0};
    mapChanges++;
}

void hostAddrMapDrop(clusterNode* cluster, const struct sockaddr* addr, const hostNode* host) {
    hostAddrMapKey key;
    if (cluster == nullptr || cluster->addrMap == nullptr || !binKeyOf(addr, &key))
        return;
    hostAddrMap::Slot* s = cluster->addrMap->find(key);
    if (s != nullptr && s->entry.host == host) {
        cluster->addrMap->erase(s);
        mapChanges++;
    }
}

hostAddrEntry* hostAddrMapFind(const clusterNode* cluster, const struct sockaddr* addr) {
    hostAddrMapKey key;
    if (cluster == nullptr || cluster->addrMap == nullptr || !binKeyOf(addr, &key))
        return nullptr;
    hostAddrMap::Slot* s = cluster->addrMap->find(key);
    return s != nullptr ? &s->entry : nullptr;
}

size_t hostAddrMapSize(const clusterNode* cluster) {
    return cluster != nullptr && cluster->addrMap != nullptr ? cluster->addrMap->count : 0;
}

void hostAddrMapFree(clusterNode* cluster) {
    if (cluster == nullptr)
        return;
    std::unique_ptr<hostAddrMap> own(cluster->addrMap);
    cluster->addrMap = nullptr;
    mapChanges++;
}

void hostAddrMapReserve(clusterNode* cluster, size_t addresses) {
    if (cluster == nullptr)
        return;
    if (cluster->addrMap == nullptr)
        cluster->addrMap = std::make_unique<hostAddrMap>().release();
    // Entries found before have moved.
    if (cluster->addrMap->reserve(addresses))
        mapChanges++;
}

unsigned long hostAddrMapChanges() {
    return mapChanges;
}
