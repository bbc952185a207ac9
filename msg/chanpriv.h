// What the channel layer's source files share among themselves and nobody
// else uses: the table's state, slot allocation and queue helpers.
#pragma once

#include <sys/socket.h>

#include "msg/chan.h"
#include "platform/sockset.h"

namespace chanpriv {

// Where the table's slots are and how far they are set up, kept by the
// table for the callers here: the wait and each datagram look at slots
// many times a request, and a call into the table for each look was a
// good share of a small request's work.  size: the table's size, -1 until
// it is built; ready: the slots set up so far at base (they move only when
// the table grows, which sets both again).
struct SlotView {
    chanSlot* base = nullptr;
    size_t ready = 0;
    int size = -1;
};
extern SlotView slotView;
// Moves on whenever anything the wait's sets are built from may have
// changed: a slot's handle, state, type or queues (a buffer queued or
// taken off either), bytes read ahead, or the table itself.  The wait
// reuses the sets it built while the count stands (see chanSelect_), so
// every such change goes through tableChanged().  Starts at 1: 0 is never
// a count the sets were built at.
extern uint64_t tableChanges;
inline void tableChanged() {
    ++tableChanges;
}
// Sets up the slots up to chan (slot() for a slot not set up yet).
chanSlot& slotSetUp(int chan);

// True when the table exists and 0 <= chan < its size.
inline bool validChan(int chan) {
    return slotView.size >= 0 && chan >= 0 && chan < slotView.size;
}
// The slot of a valid channel number.
inline chanSlot& slot(int chan) {
    return static_cast<size_t>(chan) < slotView.ready ? slotView.base[chan] : slotSetUp(chan);
}
// Takes the lowest free slot (building the table when needed), resets it
// and returns its number; -1 when the table is full or cannot be built.
int allocSlot();
// Makes the slot a server channel on sock: a datagram channel with flag
// for SOCK_DGRAM, else a listening channel.
void setServer(chanSlot& s, int sock, int socketType, int flag);
// Two empty queue heads for the slot; false (nothing changed) without
// memory.
bool makeQueues(chanSlot& s);
// Frees every buffer of both queues and the heads.
void freeQueues(chanSlot& s);
// Unlinks b from its queue.
void unlink(chanBuffer* b);
// Appends b at the tail of the queue with head h.
void append(chanBuffer* h, chanBuffer* b);
// close(2) that leaves errno as it was (and that kept waits forget first).
void closeKeepErrno(int fd);
// The table's kept wait, opened on first use; null when the kernel refuses
// one (the wait then polls).
sockWait* tableWait();
// True when a receive since the last queued wait (chanSelect_) found the
// slot's socket empty: no byte the peer sent before it is left unread.
bool drainedThisPass(const chanSlot& s);
// The address family of a socket, or AF_UNSPEC.
int sockFamily(int sock);
// The family and the local port (network order) of a channel's socket,
// asked of the kernel once per socket and kept with the slot.
int chanFamily(int chan);
uint16_t chanLocalPort(int chan);
// The address to use for a peer from a socket of the given family: an IPv4
// address becomes IPv4-mapped for an IPv6 socket (into store).  Sets *len.
const struct sockaddr* peerFor(int family, const struct sockaddr* peer,
                               struct sockaddr_storage* store, socklen_t* len);
// Reads and discards every queued error report of a datagram socket, so
// that refusals do not pile up and keep the socket readable for ever.
void drainErrQueue(int sock);
// A reserved-port countdown: the first use starts it at
// 1023 - ((time | pid) mod 512); it wraps from below 512 to 1023.
struct PortCounter {
    int next = 0;
    bool started = false;
};
// Forgets the reserved-port counters (tests).
void resetPortCounters();
void resetV4PortCounter();
// Forgets which entries the calling thread's batch receives last filled
// (tests): the next batch clears its entries' addresses whole, whatever
// array at whatever address it is given.
void forgetBatchHeaders();

// The shared bodies of the IPv6-aware calls and their IPv4-only forms.
int clientChannel(int family, int socketType, int protocol, bool reserved, PortCounter* counter,
                  const char* fname);
int connectChannel(int chan, const struct sockaddr* peer, int timeoutMs, const char* fname);
// chanOpenSock_; *closed tells whether the socket was closed on failure.
int openSock(int sock, int options, bool* closed);
int acceptChannel(int chan, struct sockaddr* peer, socklen_t peerSize, const char* fname);
int openQueued(const struct sockaddr* peer, int port, int options, const char* fname,
               const char* fname2);
// Datagram send and receive; resetIsRefusal: an unconnected channel's
// reset counts as the peer's refusal (nqerrno 5).  local (128 bytes): the
// source address of a send (null or family 0: the system chooses).
int sendDgram(int chan, const char* data, int len, const struct sockaddr* peer,
              const struct sockaddr* local = nullptr);
int rcvDgram(int chan, char* buf, int size, struct sockaddr* from, socklen_t fromSize,
             int timeoutMs, bool resetIsRefusal, const char* fname);

}  // namespace chanpriv
