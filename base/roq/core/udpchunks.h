// What a datagram waiting in the turns keeps (queuedDgram, udpdispatch.cc):
// its bytes in chunks of a pool that grows in blocks, chained as its
// length needs, and its addresses in a compact form.  What each queued or served datagram calls
// is defined here, for the turns (udpdispatch.cc) to compile in place.
// Main thread only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/roq/core/blockpool.h"

namespace udppriv {

constexpr uint32_t kNoChunk = UINT32_MAX;

// The bytes of queued datagrams: chunks from a pool that grows in blocks,
// chained as the datagram's length needs.  A datagram's chunks go back
// only once it has been served, so no later datagram's bytes take their
// place while a handler reads them.
struct byteChunk {
    static constexpr size_t kBytes = 508;
    char bytes[kBytes];
    uint32_t next;
};
static_assert(blockPool<byteChunk>::kNone == kNoChunk, "one mark for no chunk");

inline blockPool<byteChunk>& chunks() {
    static blockPool<byteChunk> pool(512);
    return pool;
}

// Gives a chain's chunks back to the pool.
void giveChunks(uint32_t c);

// Copies len bytes into a new chain; false (nothing kept) when no memory
// is left for them.
inline bool keepBytes(const char* buf, size_t len, uint32_t* first) {
    *first = kNoChunk;
    uint32_t* link = first;
    for (size_t done = 0; done < len || *first == kNoChunk;) {
        const uint32_t c = chunks().take();
        if (c == kNoChunk) {
            giveChunks(*first);
            *first = kNoChunk;
            return false;
        }
        byteChunk& k = chunks()[c];
        const size_t n = std::min(len - done, byteChunk::kBytes);
        memcpy(k.bytes, buf + done, n);
        k.next = kNoChunk;
        *link = c;
        link = &k.next;
        done += n;
    }
    return true;
}

// The bytes to serve of a datagram of len bytes whose chain starts at
// first: its one chunk where they lie, or a copy of a longer chain in one
// buffer.
inline char* bytesOf(uint32_t first, int len) {
    static std::vector<char> joined;
    byteChunk& k = chunks()[first];
    if (static_cast<size_t>(len) <= byteChunk::kBytes)
        return k.bytes;
    if (joined.size() < static_cast<size_t>(len))
        joined.resize(static_cast<size_t>(len));
    size_t done = 0;
    for (uint32_t c = first; c != kNoChunk && done < static_cast<size_t>(len);
         c = chunks()[c].next) {
        const size_t n = std::min(static_cast<size_t>(len) - done, byteChunk::kBytes);
        memcpy(joined.data() + done, chunks()[c].bytes, n);
        done += n;
    }
    return joined.data();
}

// An IPv4 or IPv6 address into the compact form and back.
inline void compactAddr(const struct sockaddr_storage& from, struct sockaddr_in6* to) {
    memset(to, 0, sizeof *to);
    const size_t n = from.ss_family == AF_INET    ? sizeof(struct sockaddr_in)
                     : from.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                  : 0;
    memcpy(to, &from, n);
}
inline struct sockaddr_storage fullAddr(const struct sockaddr_in6& from) {
    struct sockaddr_storage to = {};
    memcpy(&to, &from, sizeof from);
    return to;
}

}  // namespace udppriv
