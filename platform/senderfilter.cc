// The filter is a list of comparisons, one block per entry, that the
// kernel runs on each datagram before it is queued: the source port is
// kept in scratch memory, the source address compared word by word, and a
// match drops the datagram (return 0); anything else is kept whole.  For
// a datagram socket the filter's data begins at the UDP header, and the
// network header is reached through SKF_NET_OFF.
#include "platform/senderfilter.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

struct entry {
    int family;
    uint32_t addr[4];  // network order; IPv4 in addr[0]
    uint16_t lo, hi;
    int64_t untilMs;
    int bits;  // of the address that count: all of it, or a block's prefix
};

int fullBits(int family) {
    return family == AF_INET ? 32 : 128;
}

// The mask of word w (network order) of a prefix of bits.
uint32_t maskOf(int bits, int w) {
    const int left = bits - 32 * w;
    if (left <= 0)
        return 0;
    if (left >= 32)
        return 0xffffffffu;
    return htonl(~(0xffffffffu >> left));
}

// Whether the block of b (its prefix) holds the address of a.
bool inBlock(const entry& b, const entry& a) {
    if (a.family != b.family || a.bits < b.bits)
        return false;
    for (int w = 0; w < 4; w++)
        if (((a.addr[w] ^ b.addr[w]) & maskOf(b.bits, w)) != 0)
            return false;
    return true;
}

// Whether entry b keeps out what entry a would: its block and its ports
// take in a's.
bool covers(const entry& b, const entry& a) {
    return inBlock(b, a) && b.lo <= a.lo && b.hi >= a.hi;
}

pfSenderBlockCheck blockCheck = nullptr;

std::vector<entry>& entries() {
    static auto* e = new std::vector<entry>();
    return *e;
}

// The entries that expired last, oldest overwritten first.
struct expiredRing {
    std::vector<entry> ring;
    size_t next = 0;
    void add(const entry& e) {
        if (ring.size() < PF_SENDER_FILTER_MAX) {
            ring.push_back(e);
            return;
        }
        ring[next] = e;
        next = (next + 1) % ring.size();
    }
    void clear() {
        ring.clear();
        next = 0;
    }
};

expiredRing& expired() {
    static auto* r = new expiredRing();
    return *r;
}

// The sender's family and address (an IPv4-mapped IPv6 one as IPv4) into
// e, and its port (host order) into *port when given; false for another
// family.
bool senderOf(const sockaddr* from, entry* e, uint16_t* port) {
    e->bits = fullBits(from->sa_family == AF_INET6 ? AF_INET6 : AF_INET);
    if (from->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(from);
        e->family = AF_INET;
        e->addr[0] = a->sin_addr.s_addr;
        if (port != nullptr)
            *port = ntohs(a->sin_port);
        return true;
    }
    if (from->sa_family != AF_INET6)
        return false;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(from);
    if (port != nullptr)
        *port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        e->family = AF_INET;
        e->bits = fullBits(AF_INET);
        memcpy(&e->addr[0], a->sin6_addr.s6_addr + 12, 4);
    } else {
        e->family = AF_INET6;
        memcpy(e->addr, a->sin6_addr.s6_addr, 16);
    }
    return true;
}

sock_filter stmt(uint16_t code, uint32_t k) {
    return sock_filter{code, 0, 0, k};
}
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    return sock_filter{code, jt, jf, k};
}

constexpr uint32_t kNet = static_cast<uint32_t>(SKF_NET_OFF);
constexpr uint32_t kKeep = 0xffffffffu;

// One entry's block: words of the address to compare (1 or 4), then the
// port range; a match keeps one datagram in kKeepOneIn (the kernel's
// random number decides) and drops the rest, so that the sender still has
// its turns but no longer fills the queue.  Each failed comparison jumps
// past the block.
constexpr uint32_t kKeepOneIn = 256;

void appendBlock(const entry& e, std::vector<sock_filter>* p) {
    const int words = e.family == AF_INET ? 1 : 4;
    const uint32_t first = e.family == AF_INET ? 12 : 8;  // saddr in the IP header
    std::vector<sock_filter> b;
    std::vector<size_t> toEnd;  // compares whose "no" leaves the block
    for (int w = 0; w < words; w++) {
        const uint32_t mask = ntohl(maskOf(e.bits, w));
        if (mask == 0)
            continue;
        b.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kNet + first + 4 * static_cast<uint32_t>(w)));
        if (mask != 0xffffffffu)
            b.push_back(stmt(BPF_ALU | BPF_AND | BPF_K, mask));
        toEnd.push_back(b.size());
        b.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, ntohl(e.addr[w]) & mask, 0, 0));
    }
    b.push_back(stmt(BPF_LD | BPF_MEM, 0));
    toEnd.push_back(b.size());
    b.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, e.lo, 0, 0));
    b.push_back(jump(BPF_JMP | BPF_JGT | BPF_K, e.hi, 0, 0));
    const size_t aboveHi = b.size() - 1;
    b.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)));
    b.push_back(stmt(BPF_ALU | BPF_AND | BPF_K, kKeepOneIn - 1));
    b.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
    b.push_back(stmt(BPF_RET | BPF_K, 0));
    b.push_back(stmt(BPF_RET | BPF_K, kKeep));
    for (size_t at : toEnd)
        b[at].jf = static_cast<uint8_t>(b.size() - at - 1);
    b[aboveHi].jt = static_cast<uint8_t>(b.size() - aboveHi - 1);
    p->insert(p->end(), b.begin(), b.end());
}

// The entries e's would fold into when the set is full, taken out and
// merged into *e: a configured host's reserved ports (e an address's
// reserved port or ports) into one range of that address, else outside
// addresses of e's port class into the narrowest block that holds one of
// them and that the block check lets go.  False when nothing folds.
bool fold(entry* e) {
    std::vector<entry>& all = entries();
    const auto take = [&](const entry& into) {
        entry merged = into;
        for (size_t i = all.size(); i-- > 0;)
            if (covers(into, all[i])) {
                merged.untilMs = std::max(merged.untilMs, all[i].untilMs);
                all[i] = all.back();
                all.pop_back();
            }
        *e = merged;
    };
    if (e->hi <= 1023 && e->bits == fullBits(e->family)) {
        entry ports = *e;
        bool any = false;
        for (const entry& have : all)
            if (have.hi <= 1023 && have.bits == e->bits && inBlock(*e, have)) {
                ports.lo = std::min(ports.lo, have.lo);
                ports.hi = std::max(ports.hi, have.hi);
                any = true;
            }
        if (any) {
            take(ports);
            return true;
        }
    }
    if (blockCheck == nullptr)
        return false;
    const int widths4[] = {24, 16, 8}, widths6[] = {64, 48, 32};
    for (int bits : e->family == AF_INET ? widths4 : widths6) {
        entry block = *e;
        block.bits = bits;
        for (int w = 0; w < 4; w++)
            block.addr[w] &= maskOf(bits, w);
        bool any = false;
        for (const entry& have : all)
            if (inBlock(block, have) && have.lo >= e->lo && have.hi <= e->hi) {
                any = true;
                break;
            }
        if (!any)
            continue;
        sockaddr_storage ss = {};
        if (e->family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = block.addr[0];
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            memcpy(a->sin6_addr.s6_addr, block.addr, 16);
        }
        if (!blockCheck(reinterpret_cast<const sockaddr*>(&ss), bits))
            return false;
        take(block);
        return true;
    }
    return false;
}

}  // namespace

void pfSenderFilterFoldBlocks(pfSenderBlockCheck mayFold) {
    blockCheck = mayFold;
}

int pfSenderFilterAdd(const struct sockaddr* from, uint16_t lo, uint16_t hi, int64_t untilMs,
                      bool onlyKnown) {
    if (from == nullptr)
        return 0;
    entry e = {};
    e.lo = lo;
    e.hi = hi;
    e.untilMs = untilMs;
    if (!senderOf(from, &e, nullptr))
        return 0;
    for (entry& have : entries())
        if (covers(have, e)) {
            have.untilMs = std::max(have.untilMs, untilMs);
            return 1;
        }
    if (onlyKnown || (entries().size() >= PF_SENDER_FILTER_MAX && !fold(&e)))
        return 0;
    entries().push_back(e);
    return 2;
}

void pfSenderFilterTouch(const struct sockaddr* from, int64_t untilMs) {
    entry e = {};
    uint16_t port = 0;
    if (!senderOf(from, &e, &port))
        return;
    for (entry& have : entries())
        if (port >= have.lo && port <= have.hi && inBlock(have, e))
            have.untilMs = std::max(have.untilMs, untilMs);
}

bool pfSenderFilterExpire(int64_t nowMs) {
    std::vector<entry>& all = entries();
    const size_t before = all.size();
    for (size_t i = all.size(); i-- > 0;)
        if (all[i].untilMs <= nowMs) {
            expired().add(all[i]);
            all[i] = all.back();
            all.pop_back();
        }
    return all.size() != before;
}

int64_t pfSenderFilterAddrUntil(const struct sockaddr* addr, uint16_t lo, uint16_t hi) {
    entry e = {};
    if (addr == nullptr || !senderOf(addr, &e, nullptr))
        return -1;
    int64_t until = -1;
    auto look = [&](const std::vector<entry>& list) {
        for (const entry& have : list)
            if (inBlock(have, e) && have.lo <= hi && have.hi >= lo)
                until = std::max(until, have.untilMs);
    };
    look(entries());
    look(expired().ring);
    return until;
}

size_t pfSenderFilterCount() {
    return entries().size();
}

int pfSenderFilterApply(int fd) {
    if (entries().empty()) {
        int unused = 0;
        if (setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) != 0 &&
            errno != ENOENT)
            return -1;
        return 0;
    }
    std::vector<sock_filter> p;
    p.push_back(stmt(BPF_LD | BPF_H | BPF_ABS, 0));  // the UDP source port
    p.push_back(stmt(BPF_ST, 0));
    p.push_back(stmt(BPF_LD | BPF_B | BPF_ABS, kNet));  // the IP version
    p.push_back(stmt(BPF_ALU | BPF_RSH | BPF_K, 4));
    // IPv4 entries, then a keep; IPv6 entries, then a keep.
    std::vector<sock_filter> v4, v6;
    for (const entry& e : entries())
        appendBlock(e, e.family == AF_INET ? &v4 : &v6);
    v4.push_back(stmt(BPF_RET | BPF_K, kKeep));
    v6.push_back(stmt(BPF_RET | BPF_K, kKeep));
    // Version 4 steps over the long jump to the IPv6 entries.
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 4, 1, 0));
    p.push_back(stmt(BPF_JMP | BPF_JA, static_cast<uint32_t>(v4.size())));
    p.insert(p.end(), v4.begin(), v4.end());
    p.insert(p.end(), v6.begin(), v6.end());
    sock_fprog prog = {static_cast<unsigned short>(p.size()), p.data()};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}

void pfSenderFilterReset_() {
    entries().clear();
    expired().clear();
}
