// Who a sender of this host is in the turns (localTurnOf, udpsender.h):
// the kernel's word on the socket a datagram came from, kept for a
// moment, and a reserved port taken as root's without asking.
#include "base/roq/core/udpsender.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/roq/core/testhooks.h"
#include "base/roq/serve/permcheck.h"
#include "msg/addr.h"
#include "platform/clock.h"
#include "platform/sockdiag.h"
#include "util/tokenbucket.h"

namespace {

// The turns' knowledge of local senders (localTurnOf): the identity of
// each socket address seen, in a table of two-way sets where a newcomer
// takes the place of the one looked up longest ago, and of each port
// that a socket bound to every address holds, for senders that send as
// any address from it.  Both bounded, neither ever walked.
struct localTurns {
    struct known {
        uint32_t addr[4];
        uint16_t port;  // network order
        unsigned char family;
        unsigned char kind;
        uint32_t id;
        int64_t untilMs;  // 0: free
    };
    struct portKnown {
        unsigned char kind;
        uint32_t id;
        int64_t untilMs;
    };
    static constexpr size_t kSets = 16384;
    // What the kernel said is believed for one to two seconds (spread by
    // the address, so that the sockets of one flood, met together, are
    // not all asked of again together).
    static constexpr int64_t kKeepMs = 1000;
    // A look-up costs a microsecond or two: at most 2,000 at once and
    // 20,000 a second, so that a stream of new sockets cannot hold the
    // loop (what is past them takes the turn of the unknown).
    static constexpr double kPerSec = 20000;
    static constexpr double kBurst = 2000;
    std::vector<known> table;      // 2 * kSets, made at first use
    std::vector<portKnown> ports;  // by family (0: IPv4) and port
    tokenBucket allowance{kPerSec, kBurst, kBurst, 0};
    long lookups = 0;

    // One more look-up now, within the allowance.
    bool mayLookUp(int64_t now) { return allowance.take(now); }
    static size_t setOf(const known& k) {
        uint64_t h = (uint64_t{k.family} << 16) | k.port;
        for (uint32_t w : k.addr)
            h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
        return static_cast<size_t>(h >> 40) % kSets;
    }
    static bool same(const known& a, const known& b) {
        return a.family == b.family && a.port == b.port &&
               memcmp(a.addr, b.addr, sizeof a.addr) == 0;
    }
    portKnown* portOf(unsigned char family, uint16_t port) {
        if (ports.empty())
            ports.assign(2 * 65536, portKnown{0, 0, 0});
        return &ports[(family == AF_INET ? 0 : 65536) + ntohs(port)];
    }
};

localTurns& turnIds() {
    static localTurns* t = new localTurns();
    return *t;
}

}  // namespace

localTurnId localTurnOf(const struct sockaddr* from, const struct sockaddr* local) {
    localTurnId none{LOCAL_TURN_UNKNOWN, 0, false};
    if (from == nullptr || (from->sa_family != AF_INET && from->sa_family != AF_INET6))
        return none;
    sockaddr_storage peer;
    unmappedSender(from, &peer);
    // Only root binds a reserved port here: each such port is a sender of
    // its own without asking the kernel, so that no stream of new sockets,
    // however far past the look-ups' allowance, takes root's turn.
    if (senderReservedPort(reinterpret_cast<const struct sockaddr*>(&peer)) &&
        localReservedPortsProve())
        return {LOCAL_TURN_PORT,
                static_cast<uint32_t>(
                    senderSourcePort(reinterpret_cast<const struct sockaddr*>(&peer))),
                true};
    localTurns& t = turnIds();
    localTurns::known k = {};
    k.family = static_cast<unsigned char>(peer.ss_family);
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        memcpy(k.addr, &in->sin_addr, 4);
        k.port = in->sin_port;
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        memcpy(k.addr, &in6->sin6_addr, 16);
        k.port = in6->sin6_port;
    }
    if (t.table.empty())
        t.table.assign(2 * localTurns::kSets, localTurns::known{});
    localTurns::known* set = &t.table[2 * localTurns::setOf(k)];
    localTurns::known* have = localTurns::same(set[0], k) && set[0].untilMs != 0   ? &set[0]
                              : localTurns::same(set[1], k) && set[1].untilMs != 0 ? &set[1]
                                                                                   : nullptr;
    const int64_t now = pfMonoMs();
    if (have != nullptr && have->untilMs > now)
        return {have->kind, have->id, true};
    localTurns::portKnown* port = t.portOf(k.family, k.port);
    if (have == nullptr && port->untilMs > now)
        return {port->kind, port->id, false};
    // Not known, or known a second ago: the kernel is asked, while the
    // allowance lasts; past it a sender known before stays what it was.
    if (!t.mayLookUp(now)) {
        if (have != nullptr)
            return {have->kind, have->id, true};
        if (port->untilMs != 0)
            return {port->kind, port->id, false};
        return none;
    }
    t.lookups++;
    // Where the datagram came to, when the receive told it; else the
    // sender's own address stands for it, as for a wildcard socket.
    if (local != nullptr && local->sa_family != AF_INET && local->sa_family != AF_INET6)
        local = nullptr;
    pfSockDiagEntry e;
    if (pfSockDiagLookupKept(IPPROTO_UDP, reinterpret_cast<const sockaddr*>(&peer), local, &e) !=
            0 ||
        e.inode == 0) {
        // A socket gone: whatever took its place is asked of again.
        if (have != nullptr)
            have->untilMs = 0;
        return none;
    }
    k.kind = e.uid != 0 ? LOCAL_TURN_UID : LOCAL_TURN_SOCKET;
    k.id = e.uid != 0 ? static_cast<uint32_t>(e.uid) : static_cast<uint32_t>(e.inode);
    k.untilMs = now + localTurns::kKeepMs +
                static_cast<int64_t>(localTurns::setOf(k) % localTurns::kKeepMs);
    if (have == nullptr)
        have = set[0].untilMs <= set[1].untilMs ? &set[0] : &set[1];
    *have = k;
    if (e.anyAddr)
        *port = localTurns::portKnown{k.kind, k.id, k.untilMs};
    return {k.kind, k.id, true};
}

void setLocalTurnLookups_(double perSec, double burst) {
    localTurns& t = turnIds();
    t.allowance.perSec = perSec > 0 ? perSec : localTurns::kPerSec;
    t.allowance.burst = burst > 0 ? burst : localTurns::kBurst;
    t.allowance.tokens = t.allowance.burst;
}

long localTurnLookups_() {
    return turnIds().lookups;
}

void resetLocalTurns_() {
    localTurns& t = turnIds();
    t.table.clear();
    t.ports.clear();
    t.allowance = tokenBucket{localTurns::kPerSec, localTurns::kBurst, localTurns::kBurst, 0};
    t.lookups = 0;
}
