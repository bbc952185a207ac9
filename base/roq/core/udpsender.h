// Who sent a datagram, as the UDP dispatch tells senders apart: whether
// it is this daemon's own socket, the key of its turn (another host's
// address, or that address and a configured server host's reserved port),
// and on this host who owns the socket (localTurnOf), which makes one
// user's sockets one sender.  The senders of a batch read together are
// found here in one go (batchSenders).  What is called for every datagram
// is defined here, for the receive and the serve to compile in place.
// Main thread only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostaddrmap.h"
#include "base/roq/core/batchturns.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/reqctx.h"
#include "msg/addr.h"
#include "msg/chan.h"

// Who a datagram from a sender on this host is in the loop's turns, so
// that one user's sockets, however many, take one turn, and one socket's
// datagrams, from whatever addresses it sends them as, take one too.  An
// ordinary user is its uid; root, which may do anything the daemon
// does and whose programs and daemons are senders apart, each of its
// sockets.  A sender the kernel names no socket for, or one asked about
// past the look-ups' allowance, is LOCAL_TURN_UNKNOWN: all such take one
// turn together.  Looked up through the kernel's socket diagnostics once
// for each socket and again a second later; a socket bound to every
// address speaks for its port on every address.  A reserved port, while
// the kernel keeps those to root, is root's without a look-up: each is a
// sender of its own (LOCAL_TURN_PORT).  Main thread only.
enum : unsigned char {
    LOCAL_TURN_UNKNOWN = 0,
    LOCAL_TURN_UID = 1,
    LOCAL_TURN_SOCKET = 2,
    LOCAL_TURN_PORT = 3
};
struct localTurnId {
    unsigned char kind;
    uint32_t id;  // the uid, root's socket's inode, or the reserved port
    // The kernel named this address and port's own socket: a filter of
    // that address and port keeps the sender out.  False for a socket
    // that sends as addresses it is not bound to.
    bool exact;
};
// from: the sender's address, local: where the datagram came to (the
// daemon's address and port).
localTurnId localTurnOf(const struct sockaddr* from, const struct sockaddr* local);
// Tests only: everything forgotten, the look-ups' allowance and count
// (base/roq/core/testhooks.h) back to the defaults.
void resetLocalTurns_();

// The dispatch's own files only.
namespace udppriv {

inline uint16_t portOf(const struct sockaddr* a) {
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const struct sockaddr_in*>(a)->sin_port;
    if (a->sa_family == AF_INET6)
        return reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_port;
    return 0;
}

// 1 when the datagram's source is the socket it arrived on: replies share
// their codes with requests, so answering it would talk to ourselves for
// ever.
inline bool fromOwnSocket(const struct sockaddr* from, const struct sockaddr* local) {
    if (local->sa_family == 0 || portOf(from) != portOf(local) || portOf(from) == 0)
        return false;
    return cmpSockAddrMapped_(from, local) == 0;
}

inline bool wildcard(const struct sockaddr* a) {
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const struct sockaddr_in*>(a)->sin_addr.s_addr == INADDR_ANY;
    return a->sa_family == AF_INET6 &&
           IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr);
}

// 1 when the datagram's source is this daemon's reserved socket, from
// which it sends what other daemons must believe: the kernel names root as
// that socket's owner, so taken here it would pass for another daemon's
// word, and answering it would talk to ourselves.
inline bool fromOwnPeerSocket(const struct sockaddr* from) {
    // The channel layer learns the address once for each socket.
    const struct sockaddr* bound = roqPeerSock >= 0 ? chanLocalAddrOf_(roqPeerSock) : nullptr;
    if (bound == nullptr || portOf(from) != portOf(bound) || portOf(from) == 0)
        return false;
    // Bound to every address, the port is this socket's on all of them.
    if (wildcard(bound))
        return senderIsLocal_(from) != 0;
    return cmpSockAddrMapped_(from, bound) == 0;
}

// The sender a datagram is charged to: on another host its address; on
// this host, where every user shares the addresses, who the kernel names
// for its socket (localTurnOf: an ordinary user's uid, root's socket),
// and a sender it names no one for is one with every other such.  An
// IPv4-mapped IPv6 address is the IPv4 one.
struct plainAddr {
    sa_family_t family = AF_UNSPEC;
    unsigned char bytes[sizeof(struct in6_addr)] = {};
    in_port_t port = 0;
    bool operator==(const plainAddr& o) const {
        return family == o.family &&
               memcmp(bytes, o.bytes,
                      family == AF_INET ? sizeof(struct in_addr) : sizeof(struct in6_addr)) == 0;
    }
};

inline void plainOf(const struct sockaddr* from, plainAddr* p) {
    *p = plainAddr{};
    if (const struct sockaddr* v4 = sockAddr6To4_(from))
        from = v4;
    if (from->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const struct sockaddr_in*>(from);
        p->family = AF_INET;
        memcpy(p->bytes, &a->sin_addr, sizeof a->sin_addr);
        p->port = a->sin_port;
        return;
    }
    if (from->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const struct sockaddr_in6*>(from);
        p->family = AF_INET6;
        memcpy(p->bytes, &a->sin6_addr, sizeof a->sin6_addr);
        p->port = a->sin6_port;
        return;
    }
    // Neither family: no socket of the daemon's gives one, and all such
    // senders would be one, keyed by nothing.
}

// The key of another host's sender, written into key (kSenderKeyMax
// bytes): its address, 4 or 16 bytes; with its port after it (6 or 18
// bytes) for a sender that is one port of its address.
constexpr size_t kSenderKeyMax = sizeof(struct in6_addr) + sizeof(in_port_t);
inline std::string_view senderKey(const plainAddr& a, char* key, bool withPort = false) {
    size_t n = a.family == AF_INET    ? sizeof(struct in_addr)
               : a.family == AF_INET6 ? sizeof(struct in6_addr)
                                      : 0;
    memcpy(key, a.bytes, n);
    if (withPort && n != 0) {
        memcpy(key + n, &a.port, sizeof a.port);
        n += sizeof a.port;
    }
    return std::string_view(key, n);
}

// The datagrams queued under a configured host's reserved ports, counted
// by address: whether a datagram of a host waits (udpSenderWaiting) is
// asked by its address, which alone no longer keys them.
struct exactCounts {
    std::unordered_map<std::string, uint32_t> byAddr;
    void add(const plainAddr& a) {
        char key[kSenderKeyMax];
        byAddr[std::string(senderKey(a, key))]++;
    }
    void remove(const plainAddr& a) {
        char key[kSenderKeyMax];
        auto it = byAddr.find(std::string(senderKey(a, key)));
        if (it != byAddr.end() && --it->second == 0)
            byAddr.erase(it);
    }
    bool holds(std::string_view addrKey) const {
        return !byAddr.empty() && byAddr.count(std::string(addrKey)) != 0;
    }
};

inline exactCounts& exactWaiting() {
    static exactCounts counts;
    return counts;
}

// A source port that only root of the sending host binds.
inline bool reservedPort(in_port_t netPort) {
    const uint16_t port = ntohs(netPort);
    return port != 0 && port < 1024;
}

// The address is a server host's of the cluster file (not one that
// joined at run time, nor a floating client): the daemons send what the
// others must believe from a reserved port of it, and a flood forged with
// the address from another port must not cost them their turn.  Found in
// the cluster's map by address, without a name look-up.
inline bool configuredServerAddr(const struct sockaddr* from) {
    if (myClusterPtr == nullptr)
        return false;
    const hostAddrEntry* e = hostAddrMapFind(myClusterPtr, from);
    const hostNode* h = e != nullptr ? e->host : nullptr;
    return h != nullptr && h->floatClient == 0 &&
           (h->hostFlags & (HFLAG_SERVER | HFLAG_DYNAMIC)) == HFLAG_SERVER;
}

// The key of a sender of this host: its kind, then the uid or inode; 1 or
// 5 bytes, never the length of an address.
inline std::string_view localKey(const localTurnId& id, char* key) {
    key[0] = static_cast<char>(0x80 | id.kind);
    if (id.kind == LOCAL_TURN_UNKNOWN)
        return std::string_view(key, 1);
    memcpy(key + 1, &id.id, sizeof id.id);
    return std::string_view(key, 1 + sizeof id.id);
}

// The senders of one batch read together, told apart as the turns tell
// them: datagrams of one address and port come from one socket wherever
// the address is, which is asked of the kernel (through localTurnOf's
// memory) once a batch when the address is this host's; whether an
// address is this host's is asked once a batch, and whether it is a
// configured server host's once a batch that holds a datagram from one of
// its reserved ports: each such port is a sender of its own (exact).  Two
// small tables find a datagram's socket and its address among those of the
// batch in a step or two each, however many sockets of one address it
// holds; the senders of this host are few in a batch and are found by a
// look along them.
struct batchSenders {
    static constexpr int kMax = batchTurns::kMax;
    static constexpr int kSlots = 2 * kMax;
    int senderOf[kMax];  // -1 for a bad datagram
    int addrOf[kMax];
    plainAddr plain[kMax];
    localTurnId turn[kMax];  // a local datagram's sender
    bool exact[kMax];        // a configured host's reserved port
    struct Addr {
        int first;               // its first datagram
        int sender;              // its senders but exact ones; -1 until one
        signed char local;       // -1 until asked
        signed char configured;  // -1 until asked
    };
    Addr addrs[kMax];
    int firstOf[kMax];  // the first datagram of each sender
    int senders = 0;
    bool fresh = true;  // as senderIsLocalInBatch_

    bool local(int a, const chanDgramIn* in) {
        Addr& x = addrs[a];
        if (x.local < 0)
            x.local = senderIsLocalInBatch_(
                          reinterpret_cast<const struct sockaddr*>(&in[x.first].from), &fresh) != 0
                          ? 1
                          : 0;
        return x.local != 0;
    }

    bool configured(int a, const chanDgramIn* in) {
        Addr& x = addrs[a];
        if (x.configured < 0)
            x.configured =
                configuredServerAddr(reinterpret_cast<const struct sockaddr*>(&in[x.first].from))
                    ? 1
                    : 0;
        return x.configured != 0;
    }

    static size_t slotOf(uint64_t fold) {
        return static_cast<size_t>((fold * 0x9e3779b97f4a7c15ULL) >> 57) % kSlots;
    }

    // The batch's sender of this host that is id, or a new one first seen
    // in datagram i.
    int localSender(const localTurnId& id, int i) {
        for (int s = 0; s < senders; s++) {
            const int f = firstOf[s];
            if (addrs[addrOf[f]].local == 1 && turn[f].kind == id.kind && turn[f].id == id.id)
                return s;
        }
        firstOf[senders] = i;
        return senders++;
    }

    // Groups the n datagrams of a batch (at most kMax).
    void group(const chanDgramIn* in, int n) {
        senders = 0;
        fresh = true;
        // Slots of the batch's addresses and of its sockets (address and
        // port): an address's number, or the first datagram from the
        // socket, -1 when free.
        signed char byAddr[kSlots], bySocket[kSlots];
        memset(byAddr, -1, sizeof byAddr);
        memset(bySocket, -1, sizeof bySocket);
        int nAddr = 0;
        for (int i = 0; i < n && i < kMax; i++) {
            senderOf[i] = addrOf[i] = -1;
            exact[i] = false;
            if (in[i].len < 0)
                continue;
            plainAddr& p = plain[i];
            plainOf(reinterpret_cast<const struct sockaddr*>(&in[i].from), &p);
            uint64_t hi, lo;
            memcpy(&hi, p.bytes, sizeof hi);
            memcpy(&lo, p.bytes + 8, sizeof lo);
            const uint64_t fold = hi ^ (lo * 0xc2b2ae3d27d4eb4fULL);
            size_t at = slotOf(fold ^ (uint64_t{p.port} << 48));
            for (; bySocket[at] >= 0; at = (at + 1) % kSlots) {
                const plainAddr& q = plain[bySocket[at]];
                if (q.port == p.port && q == p)
                    break;
            }
            if (bySocket[at] >= 0) {
                const int first = bySocket[at];
                senderOf[i] = senderOf[first];
                addrOf[i] = addrOf[first];
                turn[i] = turn[first];
                exact[i] = exact[first];
                continue;
            }
            bySocket[at] = static_cast<signed char>(i);
            size_t as = slotOf(fold);
            while (byAddr[as] >= 0 && !(plain[addrs[byAddr[as]].first] == p))
                as = (as + 1) % kSlots;
            if (byAddr[as] < 0) {
                byAddr[as] = static_cast<signed char>(nAddr);
                addrs[nAddr] = Addr{i, -1, -1, -1};
                nAddr++;
            }
            const int a = byAddr[as];
            addrOf[i] = a;
            if (local(a, in)) {
                // A socket of this host: who owns it.
                turn[i] = localTurnOf(reinterpret_cast<const struct sockaddr*>(&in[i].from),
                                      reinterpret_cast<const struct sockaddr*>(&in[i].local));
                senderOf[i] = localSender(turn[i], i);
                continue;
            }
            // Another host: a configured host's reserved port is a sender
            // of its own, any other socket's sender is its address.
            if (reservedPort(p.port) && configured(a, in)) {
                exact[i] = true;
                firstOf[senders] = i;
                senderOf[i] = senders++;
                continue;
            }
            if (addrs[a].sender < 0) {
                firstOf[senders] = i;
                addrs[a].sender = senders++;
            }
            senderOf[i] = addrs[a].sender;
        }
    }

    // Datagram i's key in key (kSenderKeyMax bytes).
    std::string_view key(int i, const chanDgramIn* in, char* key) {
        if (local(addrOf[i], in))
            return localKey(turn[i], key);
        return senderKey(plain[i], key, exact[i]);
    }
};

}  // namespace udppriv
