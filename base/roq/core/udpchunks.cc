// The byte chunks of queued datagrams (udpchunks.h): a chain's chunks
// back to the pool.
#include "base/roq/core/udpchunks.h"

namespace udppriv {

void giveChunks(uint32_t c) {
    while (c != kNoChunk) {
        const uint32_t next = chunks()[c].next;
        chunks().give(c);
        c = next;
    }
}

}  // namespace udppriv
