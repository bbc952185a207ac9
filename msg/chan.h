// The channel layer: every socket the system uses sits behind a small
// integer, the channel number, which indexes one process-wide table of
// slots.  A slot knows its socket, its kind, where it stands in its life and,
// for the daemon's TCP connections, a send queue and a receive queue of
// whole messages.  On top of the table: server, client and accepted
// channels; connects with a time-out; datagrams; exact-count stream reads
// and writes; one-shot request and reply (chanRpc_); queued non-blocking
// message I/O for many peers; and chanSelect_, the single wait of the
// daemon's main loop.
//
// Failures return -1 (or the negative codes stated) and set nqerrno, or
// chanErrno for the queue and open operations; errno keeps the system's
// own reason.  Queue I/O inside chanSelect_ never fails the call: a channel
// in trouble lands in the ready exception set with its slot's chanerr.
//
// Thread-safety: none.  The table, the queues, chanErrno and the reserved-
// port counters belong to one thread (the daemon's main thread, or the one
// thread of a client program).
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

#include "msg/header.h"
#include "platform/sockset.h"

// Slot states.
enum {
    CH_FREE = 0,
    CH_CREATED = 1,     // socket made, not connected
    CH_CONNECTING = 2,  // non-blocking connect in progress
    CH_CONNECTED = 3,
    CH_SERVER = 4,    // bound server socket (datagram server or listener)
    CH_INACTIVE = 5,  // left out of the wait; prestate keeps the old state
};

// Slot types.  Any other value is a plain descriptor, closed with close().
enum { CH_TYPE_DGRAM = 0, CH_TYPE_STREAM = 1, CH_TYPE_LISTEN = 3 };

// Slot flag bits.
enum {
    CH_FLAG_IPV6 = 0x1,        // datagram server bound to an IPv6 address
    CH_FLAG_BAD_HANDLE = 0x2,  // closing must not close the handle
};

// Option bits of the calls that make channels.
enum {
    CHAN_OPT_PRIV_PORT = 0x1,     // a reserved local port (client channels)
    CHAN_OPT_PRIV_IF_ROOT = 0x2,  // chanClientSocketExt_: a reserved port whenever run as root
    CHAN_OPT_NO_QUEUES = 0x4,     // chanOpenSock_: no queues
    CHAN_OPT_NONBLOCK = 0x10,     // chanOpenSock_: make the socket non-blocking
    CHAN_OPT_EXCLUSIVE = 0x40,    // server channels: exclusive address use
};

// chanSetMode_ option bits.
enum { CHAN_MODE_BLOCK = 0x1, CHAN_MODE_NONBLOCK = 0x2 };

// chanErrno values.
enum {
    CHANE_NO_SOCKET = 2,   // no socket, or still connecting, or no queues
    CHANE_CONNECT = 3,     // connect failed
    CHANE_NO_ADDR = 4,     // no peer address given
    CHANE_NO_SLOT = 5,     // no free slot
    CHANE_NO_MEM = 6,      // no memory to merge a send
    CHANE_RANGE = 8,       // channel number out of range (or no buffer given)
    CHANE_CLOSED = 9,      // channel already closed
    CHANE_NO_MESSAGE = 10  // no complete message in the receive queue
};

// Per-slot chanerr values, set by the queue I/O of chanSelect_.
enum {
    CHANERR_SEND = 2,    // a send failed
    CHANERR_HEADER = 7,  // a received header could not be decoded, or announced
                         // a negative length or one above CHAN_MAX_MSG_BODY
    CHANERR_EOF = 11,    // end of file or a receive error
    CHANERR_NO_MEM = 23  // no memory for a receive buffer
};

// chanServSocketExt_: the failure that a retry cannot mend.
enum { CHAN_NO_RETRY = -999 };

// Limits.
enum {
    CHAN_SET_SIZE = SOCK_SET_SIZE,   // entries of every socket or channel set
    CHAN_MAX_MERGE = 0x200000,       // merged sends stay at or below 2 MiB
    CHAN_MAX_MSG_BODY = 0x20000000,  // message bodies above 512 MiB are refused
    CHAN_MAX_IO_CALLS = 3000,        // synchronous reads and writes stop here
    CHAN_TABLE_MAX = 65535,
};

// One message (header and body in one area), or the head of a queue.  A
// queue is circular: an empty head's forw and back point to itself.  In a
// request given to chanRpc_, forw may instead point to an extra buffer.
struct chanBuffer {
    chanBuffer* forw;
    chanBuffer* back;
    char* data;       // message bytes (malloc'ed)
    int32_t pos;      // bytes already sent, or already received
    int32_t len;      // total bytes of the message
    int32_t stashed;  // non-zero: the owner keeps it, chanFreeBuf_ leaves it
    int32_t cap;      // bytes allocated at data (a receive grows it as bytes come)
};

struct chanSlot {
    int handle;        // socket or descriptor; -1 marks a free slot
    int type;          // CH_TYPE_*
    int state;         // CH_*
    int prestate;      // the state saved by chanInactivate_
    int chanerr;       // last error of the queue I/O (CHANERR_*)
    chanBuffer* send;  // send queue head, or null without queues
    chanBuffer* recv;  // receive queue head, or null
    int revents2;      // kept zero
    int flag;          // CH_FLAG_*
    int32_t maxBody;   // largest body the peer may announce; 0: CHAN_MAX_MSG_BODY
    int64_t msgStart;  // pfMonoMs when the incomplete message's first byte came; 0 none
    int64_t lastIo;    // pfMonoMs of the last bytes moved either way (0 never)
    int readAhead;     // bytes read past the first message wait, not looked at
    // pfForkCount() + 1 when the socket was accepted (close-on-exec) into
    // this slot, 0 for any other: while the count stands, no other process
    // holds the socket.
    uint64_t forkStamp;
    // The queued wait (counted by chanSelect_) after which a receive found
    // the socket's queue empty; 0 none.
    uint64_t drainedPass;
};

// The wait's socket sets (handles), and the ready sets it fills (channel
// numbers).
struct chanSelectSets {
    sockSet rset;
    sockSet wset;
    sockSet eset;
};
struct chanReadySets {
    sockSet rset;  // a complete message waits, or a server channel is readable
    sockSet wset;  // established, serviced, or writable
    sockSet eset;  // failed
};

// The layer-wide last channel error (CHANE_*).
extern int chanErrno;

/* The table. */
// Builds the table on the first call: raises the soft descriptor limit to
// the hard limit or 2048, whichever is lower, and sizes the table from the
// resulting limit (256 when unknown, at most 65535).  Later calls return 0;
// after a failed first call every call fails.  0 or -1.
int chanInit_();
// Re-reads the descriptor limit and adds free slots when it grew.  0 or -1.
int chanGrow_();
// Slot count, high-water mark (one more than the highest slot ever handed
// out), the table; -1 (null) before chanInit_.  The table moves on
// chanGrow_.
int getChanTableSize_();
int getChanIndex_();
chanSlot* getChanTable_();
// The channel's handle; -1 with nqerrno 82 for an invalid number.
int chanSock_(int chan);
// The address the channel's socket is bound to, asked of the kernel once
// for each socket the slot holds; -1 (nqerrno 82) for an invalid number or
// a socket that has none.
int chanLocalAddr_(int chan, struct sockaddr_storage* addr);
// The same address where the channel layer keeps it, for a test made on
// every datagram: valid until the table changes; null (nqerrno 82) where
// chanLocalAddr_ fails.
const struct sockaddr* chanLocalAddrOf_(int chan);

/* Server channels. */
// A server channel on port (host order) of the wildcard address, IPv6 (dual
// stack) when IPv6 is usable, else IPv4.  A datagram type gives a datagram
// server (no address reuse: two daemons must not share the port); another
// type a listener with SO_REUSEADDR that listens when backlog >= 1.
// Close-on-exec.  -1 with nqerrno 7 when nothing binds (the port is taken),
// -3 when listen fails, CHAN_NO_RETRY (nqerrno 7) when the address cannot
// be resolved or binding is refused for lack of privilege, -1 with nqerrno
// 81 when the table is full.
int chanServSocketExt_(int socketType, int port, int backlog, int options);
// Accepts on a listener (type 3, else nqerrno 83): a new connected channel
// with queues, non-blocking; the peer's address into peerAddr (128 bytes,
// may be null).  -1 with nqerrno 7 (accept failed) or the error of
// chanOpenSock_.
int chanAcceptExt_(int chan, struct sockaddr* peerAddr);
// Wraps a connected socket: CHAN_OPT_NONBLOCK first (failure: nqerrno 7),
// type stream, connected, queues unless CHAN_OPT_NO_QUEUES (failure: the
// socket is closed, nqerrno 23).  No free slot: nqerrno 81, the socket is
// left to the caller.
int chanOpenSock_(int sock, int options);
// Wraps a bound socket as a server channel: a datagram socket type gives
// type 0 with flag, another type 3.  -1 for a negative handle; nqerrno 81.
int chanFromServSock_(int sock, int socketType, int flag);

/* Client channels. */
// A client channel of family AF_INET or AF_INET6 (else nqerrno 83): stream
// for SOCK_STREAM, else datagram; created state, no queues; send buffer
// 32768; datagram channels report refusals at once (IP_RECVERR).  Bound to
// the family's wildcard address, on a reserved port when CHAN_OPT_PRIV_PORT
// is given (dropped under non-privileged ports unless kept for root, forced
// for root when so set), else on port 0.  -1 with nqerrno 7 or 81.
int chanClientSocketExt_(int family, int socketType, int protocol, int options);
// Connects a created channel (else nqerrno 83) to peerAddr.  Datagram: at
// once (nqerrno 70).  Stream with timeoutMs 0: blocking (12 on a time-out,
// else 70).  Stream with timeoutMs > 0: within that time; nqerrno 12 on a
// time-out, 70 when the connect failed (errno the reason; address in use
// reads as ECONNREFUSED), 71 when the wait failed.  Success: connected.  On
// failure the channel stays created; the caller closes it.
int chanConnectExt_(int chan, const struct sockaddr* peerAddr, int timeoutMs);
// A queued stream connection to peerAddr at port (network order), through
// CreateSock_ (CHAN_OPT_PRIV_PORT forces a reserved port), non-blocking.
// The channel, connected with queues or connecting (chanSelect_ completes
// it); -1 with chanErrno 4 (no address), 5 (no slot), 3 (connect failed),
// or nqerrno 23.
int chanOpenExt_(const struct sockaddr* peerAddr, int port, int options);
// Connects a created channel (else nqerrno 83) the same way: the channel
// number when connected at once (with queues), 0 while connecting, -1 with
// chanErrno 3 (the socket is then closed).
int chanOpen2Ext_(int chan, const struct sockaddr* peerAddr);

/* Datagrams. */
// Sends one datagram on a datagram channel (else nqerrno 83): on a
// connected channel to its peer, else to peerAddr (an IPv4 address is sent
// IPv4-mapped from an IPv6 socket).  0, or -1 with nqerrno 2.
int chanSendDgramExt_(int chan, const char* data, int len, const struct sockaddr* peerAddr);
// Receives one datagram into buf (size bytes) on a datagram channel (else
// nqerrno 83); the sender into fromAddr (128 bytes, may be null).
// timeoutMs < 0 receives at once, never waiting (nothing there: -1 with
// errno EAGAIN, nqerrno 2); 0 waits without limit; > 0 at
// most that long (nqerrno 12 when it runs out, 71 when the wait fails).
// Returns the byte count.  The peer's refusal of an earlier datagram
// (ECONNREFUSED, ECONNRESET): nqerrno 5, or 2 on a blocking receive; other
// failures nqerrno 2.  A bad datagram - shorter than a message header
// (nqerrno 1) or longer than buf (nqerrno 2) - gives -1 with errno 0, which
// callers drop quietly.  Callers decode at most the returned count, never
// trusting the header's length.
int chanRcvDgramExt_(int chan, char* buf, int size, struct sockaddr* fromAddr, int timeoutMs);
// Replies from the address a request came to.  chanRecvPktInfo_ makes a
// datagram channel report each datagram's destination address (0 or -1
// with nqerrno 2), which chanRcvDgramBatch_ stores with each datagram;
// chanSendDgramFrom_ is chanSendDgramExt_ sent from localAddr (null or
// family 0: the system chooses the source).
int chanRecvPktInfo_(int chan);
int chanSendDgramFrom_(int chan, const char* data, int len, const struct sockaddr* peerAddr,
                       const struct sockaddr* localAddr);
// One datagram of a batch receive: the caller's buffer (size bytes); the
// byte count (-1 for a datagram longer than the buffer, -2 for one shorter
// than a message header), the sender, and the address it came to with the
// channel's port (family 0 when the channel does not report it).
struct chanDgramIn {
    char* buf;
    int size;
    int len;
    struct sockaddr_storage from;
    struct sockaddr_storage local;
};
// Receives, never waiting, up to n datagrams waiting on a datagram channel
// in one system call (recvmmsg; recvmsg for one).  The count received (bad
// ones included); -1 when none could be (errno EAGAIN when none waits, or
// the report of an earlier datagram's refusal, which the call drains).
// The entries' addresses are the receive's, the caller only reads them:
// given the array it filled last again, it clears only the bytes it wrote
// there before.
int chanRcvDgramBatch_(int chan, chanDgramIn* in, int n);

/* Streams, synchronous. */
// Reads exactly n bytes from a stream channel (else nqerrno 83), at most
// 3000 receive calls: n; -1 with nqerrno 7 (a receive failed, errno the
// reason), 2 (end of file, errno ECONNRESET), 12 (a non-blocking socket
// stayed silent for the I/O time-out).  After 3000 calls: -1, nqerrno
// unchanged.  n <= 0 returns n.
int chanRead_(int chan, char* buf, int n);
// Writes exactly n bytes to a stream channel (else -1), at most 3000 send
// calls: n, or -1 with errno the reason (nqerrno unchanged).
int chanWrite_(int chan, const char* data, int n);
// Makes the socket non-blocking (failure: nqerrno 69) and reads exactly n
// bytes, each wait for data at most timeoutSec seconds (sockReadWait_).
int chanReadNonBlock_(int chan, char* buf, int n, int timeoutSec);
// One request and one reply on a connected stream channel: writes the
// request (and the extra buffer its forw points to, preceded by its length
// as a 4-byte big-endian integer); without a reply buffer returns 0; else
// waits for the reply (timeoutMs <= 0: without limit; nqerrno 12 / 71),
// decodes its header into replyHeader and reads the body into reply
// (reply->data malloc'ed, null for an empty body; reply->len the body
// length).  A body length below 0 or above 512 MiB: nqerrno 84; a short
// body: nqerrno 2.  0 or -1.
int chanRpc_(int chan, chanBuffer* request, chanBuffer* reply, ZEBHeader* replyHeader,
             int timeoutMs);

/* Queued message I/O. */
// A new buffer linked to itself with a zero-filled area of size bytes; the
// caller encodes into data and sets len.  0, or -1 with nqerrno 23.
int chanAllocBuf_(chanBuffer** buf, int size);
// Frees the buffer and its data unless it is null or stashed.  0.
int chanFreeBuf_(chanBuffer* buf);
// Frees the buffer and its data whatever stashed says; -1 for null.
int chanDropBuf_(chanBuffer* buf);
// Appends buf to the send queue; the queue then owns it.  -1 with chanErrno
// 8 (range or null buffer) or 2 (no socket, connecting or no queues); the
// caller keeps buf.
int chanEnqueue_(int chan, chanBuffer* buf);
// As chanEnqueue_, but buf's bytes join the last queued buffer when both
// fit in 2 MiB (buf is then freed); chanErrno 6 when that cannot grow.
int chanEnqueueMerge_(int chan, chanBuffer* buf);
// Unlinks the first received message when it is complete; the caller frees
// it with chanFreeBuf_.  -1 with chanErrno 8, 2 or 10.
int chanDequeue_(int chan, chanBuffer** buf);
// True when the receive queue is empty or its first message incomplete.
int chanNoMessage_(int chan);
// Sends the whole send queue synchronously, freeing each sent buffer; -1
// at the first failure.
int chanFlush_(int chan);
// Sends what the socket takes now of the send queue, never waiting: 0
// (the rest, if any, goes out from chanSelect_), -1 when the send failed.
int chanSendNow_(int chan);
// Sends len bytes of data on a queued channel, never waiting: what the
// socket takes now goes straight from data when nothing is queued before
// it, and a copy of the rest joins the send queue.  0 when all is sent, 1
// when bytes were queued, -1 when the send failed or no memory was left
// for the rest; -2, with chanErrno as chanEnqueue_'s and nothing sent, when
// the channel has no queue.
int chanSendOrEnqueue_(int chan, const char* data, int len);
// True when the send queue holds bytes not yet sent.
int chanSendPending_(int chan);
// The bytes the send queue holds not yet sent (0 without queues).
int64_t chanSendQueued_(int chan);
// The largest body a header on this queued channel may announce (bytes,
// at most CHAN_MAX_MSG_BODY; 0 restores that); a larger one fails the
// channel with CHANERR_HEADER before anything is allocated for it.
void chanSetMaxBody_(int chan, int bytes);
// pfMonoMs when the first byte of the message still being received came
// (0 when none is under way), and of the last bytes moved either way.
int64_t chanMsgStartMs_(int chan);
int64_t chanLastIoMs_(int chan);
// True when the message under way has not brought its whole header yet.
int chanHeaderUnderWay_(int chan);
// 0 when the channel has a socket and is not connecting; -1 with chanErrno
// 8 or 2.
int chanUsable_(int chan);
// 0 when the slot is free or inactive, or has a handle; -1 with chanErrno 9;
// nqerrno 83 for an invalid number.
int chanHandleOk_(int chan);
// Mode switches: CHAN_MODE_NONBLOCK (and create missing queues; nqerrno 7
// or 23), CHAN_MODE_BLOCK (nqerrno 7).  A free or unknown channel: 82.
int chanSetMode_(int chan, int options);
// Leave a channel out of the wait and bring it back; out-of-range numbers
// are ignored.
void chanInactivate_(int chan);
void chanActivate_(int chan);

/* The wait. */
// Waits on every channel and the caller's own sockets in selectSets->rset
// (refill it before every call; the write and exception sets are emptied
// first).  Performs the queue I/O of the queued channels itself and fills
// readySets by channel number.  drainSet (channel numbers, may be null)
// names channels whose input is read until nothing more is ready.  The
// width is the highest handle plus one with widthFlag, else 2048 (unused by
// the wait).  Returns the count of the wait less the channels that were
// readable without completing a message; 0 or less as the wait returned it,
// the ready sets then untouched (-1 on failure; an emulated signal gives
// errno EINTR).  The wait keeps its sockets registered between calls
// (pfSelectKept): a socket of the caller's own that it has watched is
// forgotten (sockWaitForget) before the caller closes it.
int chanSelect_(int widthFlag, chanSelectSets* selectSets, chanReadySets* readySets,
                sockSet* drainSet, const struct timeval* timeout);
int chanSelectDefault_(chanSelectSets* selectSets, chanReadySets* readySets,
                       const struct timeval* timeout);
// Reads toward one message on a queued stream channel now, as chanSelect_
// does for one its wait found readable, and reports it in readySets the
// same way: rset once the message is whole, eset when the channel failed
// (the peer closed it), and wset as serviced.  A connection just accepted
// mostly has its request already; being told so by the wait costs a
// registration and a wait of its own.  Nothing that has not arrived is
// waited for.  0, or -1 with chanErrno for a channel that is not a queued
// stream.
int chanReadNow_(int chan, chanReadySets* readySets);

/* Closing. */
// Closes the channel's socket (unless CH_FLAG_BAD_HANDLE) and frees both
// queues with every buffer.  -1 with nqerrno 83 for an invalid number, or
// chanErrno 9 when it is already closed.
int chanClose_(int chan);
// Closes every channel in use, then forgets the client's daemon channels.
void chanCloseAll_();
// Closes *chan and stores -1 there; -1 for null or a failed close.
int chanCloseRef_(int* chan);
// Closes every channel in use except chan.
void chanCloseOthers_(int chan);

/* Debug aids. */
void dump_channel(int chan, int level, const char* caller);
void dump_buffer(const chanBuffer* buf, int level);
// Frees every channel whose handle is in the list without closing the
// handle (the handle is known to be invalid).
void clean_illchannels(const int* handles, int n, const char* caller);
void chanLogChannel_(const char* caller, int level, int chan);

/* IPv4-only forms. */
// chanConnectExt_ for an IPv4 peer.
int chanConnect_(int chan, const struct sockaddr_in* peer, int timeoutMs);
int chanSendDgram_(int chan, const char* data, int len, const struct sockaddr_in* peer);
// As chanRcvDgramExt_, but a reset on an unconnected channel gives nqerrno 2.
int chanRcvDgram_(int chan, char* buf, int size, struct sockaddr_in* from, int timeoutMs);
// Binds the IPv4 wildcard itself; CHAN_OPT_EXCLUSIVE sets SO_REUSEADDR; a
// failed bind returns -2, a failed listen -3.
int chanServSocket_(int socketType, int port, int backlog, int options);
// IPv4 only (another family: nqerrno 83); the reserved port is dropped
// whenever non-privileged ports hold; a counter of its own.
int chanClientSocket_(int family, int socketType, int protocol, int options);
int chanOpen(const struct sockaddr_in* addr, int port, int options);
int chanAccept_(int chan, struct sockaddr_in* peer);

// Tests only: closes every channel, drops the table, forgets the reserved-
// port counters, chanErrno and which entries this thread's batch receives
// last filled.
void resetChanLayerForTest_();
