// Queued message I/O and the wait on all channels.  The daemon serves many
// TCP peers from one thread: chanSelect_ waits once, then reads what each
// readable queued channel has (a header, then its body, never blocking) and
// sends what each writable one has queued, and reports by channel number
// which hold a complete message, which were serviced or established, and
// which failed.  A complete message stops further reading on its channel
// until the caller dequeues it.

#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "msg/chan.h"
#include "msg/chanpriv.h"
#include "msg/header.h"
#include "msg/signals.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"

using chanpriv::slot;
using chanpriv::validChan;

namespace {

// A receive area grows to at most twice what has arrived (and at least
// this much more), never straight to the length a peer announced.
constexpr int kRecvStep = 64 * 1024;

// A message's first receive area: a header and a request's body come in
// one read, not one for each.  What comes past the message is kept, in a
// buffer of its own, for the next read (see settle).
constexpr int kFirstRead = 1024;

bool empty(const chanBuffer* head) {
    return head == nullptr || head->forw == head;
}

// The checks shared by the queue calls.
bool queueUsable(int chan) {
    if (!validChan(chan)) {
        chanErrno = CHANE_RANGE;
        return false;
    }
    const chanSlot& s = slot(chan);
    if (s.handle == -1 || s.state == CH_CONNECTING || s.send == nullptr || s.recv == nullptr) {
        chanErrno = CHANE_NO_SOCKET;
        return false;
    }
    return true;
}

// queueUsable for the calls that also take a buffer argument: a null one is
// out of range.
bool queueUsableWith(int chan, const void* buf) {
    if (buf == nullptr) {
        chanErrno = CHANE_RANGE;
        return false;
    }
    return queueUsable(chan);
}

// A buffer of size bytes linked to itself, its area cleared or not; null
// (NQE_NO_MEM) without memory.
chanBuffer* allocBuffer(int size, bool cleared) {
    chanBuffer* b = static_cast<chanBuffer*>(calloc(1, sizeof(chanBuffer)));
    const size_t bytes = size > 0 ? static_cast<size_t>(size) : 1;
    char* data = static_cast<char*>(cleared ? calloc(1, bytes) : malloc(bytes));
    if (b == nullptr || data == nullptr) {
        free(b);
        free(data);
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    b->forw = b->back = b;
    b->data = data;
    b->cap = size;
    return b;
}

// The area is not cleared: only bytes a receive wrote are ever read from
// it, and a cleared block of this size never comes from the thread's cache
// of freed blocks (each message's made the allocator sweep its free lists).
chanBuffer* newRecvBuffer(int hs) {
    chanBuffer* b = allocBuffer(hs > kFirstRead ? hs : kFirstRead, false);
    if (b != nullptr)
        b->len = hs;
    return b;
}

// Whether b, a buffer of s's receive queue, holds a whole message: a
// buffer of bytes read ahead whose header is not looked at yet does not.
bool whole(const chanSlot& s, const chanBuffer* b) {
    return b->len > 0 && b->pos == b->len && !(s.readAhead && b == s.recv->back);
}

void fail(int chan, chanReadySets* ready, int err) {
    slot(chan).chanerr = err;
    sockSetAdd(&ready->eset, chan);
}

bool notYet(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// The queued waits so far, from 1 (see chanpriv::drainedThisPass).
uint64_t waits = 1;

// One receive into b; false when the channel failed or would block.  Until
// its header is read a receive takes what its area holds; after it, no
// more than the message's own bytes.  A receive that takes less than it
// asked for, or nothing, has emptied the socket's queue (see chanClose_).
bool receiveInto(int chan, chanBuffer* b, chanReadySets* ready) {
    chanSlot& s = slot(chan);
    const int32_t end = b->len > getHdrSize_() && b->len < b->cap ? b->len : b->cap;
    const size_t want = static_cast<size_t>(end - b->pos);
    ssize_t r = recv(s.handle, b->data + b->pos, want, MSG_DONTWAIT);
    if (r > 0) {
        const int64_t now = pfMonoMs();
        if (b->pos == 0)
            s.msgStart = now;
        s.lastIo = now;
        b->pos += static_cast<int32_t>(r);
        s.drainedPass = static_cast<size_t>(r) < want ? waits : 0;
        return true;
    }
    if (r < 0 && notYet(errno)) {
        s.drainedPass = waits;
        return false;
    }
    fail(chan, ready, CHANERR_EOF);  // end of file, or a receive error
    return false;
}

// Grows b's area toward len (see kRecvStep).
bool growRecv(chanBuffer* b) {
    int64_t step = b->cap > kRecvStep ? b->cap : kRecvStep;
    int target = b->len - b->cap > step ? static_cast<int>(b->cap + step) : b->len;
    if (target <= b->cap)
        return true;
    char* grown = static_cast<char*>(realloc(b->data, static_cast<size_t>(target)));
    if (grown == nullptr)
        return false;
    b->data = grown;
    b->cap = target;
    return true;
}

// Looks at what b, the last buffer of chan's receive queue, holds: its
// header once it is there (the message's length), and bytes past its
// message, which move to a buffer of their own behind it (read ahead).
// false when the channel failed.
bool settle(int chan, chanBuffer* b, chanReadySets* ready) {
    chanSlot& s = slot(chan);
    const int hs = getHdrSize_();
    if (b->len == hs && b->pos >= hs) {
        ZEBHeader hdr;
        const int ok = decodeZEBHeader_(b->data, &hdr);
        // A length outside 0..512 MiB (or the channel's own smaller
        // limit) is a peer that cannot be trusted with this connection.
        const int limit = s.maxBody > 0 ? s.maxBody : CHAN_MAX_MSG_BODY;
        if (!ok || hdr.length < 0 || hdr.length > limit) {
            fail(chan, ready, CHANERR_HEADER);
            return false;
        }
        b->len = hs + hdr.length;
    }
    if (b->pos <= b->len)
        return true;
    const int32_t extra = b->pos - b->len;
    chanBuffer* rest = nullptr;
    if (chanAllocBuf_(&rest, extra > kFirstRead ? extra : kFirstRead) != 0) {
        fail(chan, ready, CHANERR_NO_MEM);
        return false;
    }
    memcpy(rest->data, b->data + b->len, static_cast<size_t>(extra));
    rest->len = hs;
    rest->pos = extra;
    b->pos = b->len;
    chanpriv::append(s.recv, rest);
    chanpriv::tableChanged();
    s.readAhead = 1;
    s.msgStart = s.lastIo;
    return true;
}

// Looks at the bytes chan read ahead, each whole message among them in
// turn (with more, all of them; else the first).  false when the channel
// failed or a whole message was found without more.
bool settleAhead(int chan, chanReadySets* ready, bool more) {
    chanSlot& s = slot(chan);
    while (s.readAhead) {
        chanBuffer* b = s.recv->back;
        chanpriv::tableChanged();
        s.readAhead = 0;
        if (!settle(chan, b, ready))
            return false;
        if (b->pos != b->len)
            return true;
        if (!s.readAhead)
            s.msgStart = 0;
        sockSetAdd(&ready->rset, chan);
        if (!more)
            return false;
    }
    return true;
}

// Reads toward one message on a queued channel (see the file comment).
// Bytes read ahead are looked at first, as though they had just come: the
// wait takes them for a readable socket (see chanSelect_).
void doread(int chan, chanReadySets* ready, bool more) {
    chanSlot& s = slot(chan);
    const int hs = getHdrSize_();
    const chanBuffer* front = s.recv->forw;
    if (!more && front != s.recv && whole(s, front)) {
        sockSetAdd(&ready->rset, chan);
        return;  // not read on until the caller takes it
    }
    chanBuffer* b = s.recv->back;
    if (b == s.recv) {
        b = newRecvBuffer(hs);
        if (b == nullptr) {
            fail(chan, ready, CHANERR_NO_MEM);
            return;
        }
        chanpriv::append(s.recv, b);
    } else if (b->len == 0) {
        char* area = static_cast<char*>(realloc(b->data, static_cast<size_t>(hs)));
        if (area == nullptr) {
            fail(chan, ready, CHANERR_NO_MEM);
            return;
        }
        b->data = area;
        b->cap = hs;
        b->len = hs;
        b->pos = 0;
    }
    if (!settleAhead(chan, ready, more))
        return;
    b = s.recv->back;
    if (b->pos == b->len) {
        sockSetAdd(&ready->rset, chan);
        if (!more)
            return;
        b = newRecvBuffer(hs);
        if (b == nullptr) {
            fail(chan, ready, CHANERR_NO_MEM);
            return;
        }
        chanpriv::append(s.recv, b);
    }
    for (int round = 0; round < 2; ++round) {
        if (b->pos == b->cap && !growRecv(b)) {
            fail(chan, ready, CHANERR_NO_MEM);
            return;
        }
        if (!receiveInto(chan, b, ready))
            return;
        if (!settle(chan, b, ready))
            return;
        if (b->pos == b->len)
            break;
        if (b->pos < hs)
            return;  // the rest of the header comes later
    }
    if (b->pos == b->len) {
        if (!s.readAhead)
            s.msgStart = 0;
        sockSetAdd(&ready->rset, chan);
        if (more)
            settleAhead(chan, ready, true);
    }
}

// doread until nothing more is ready, at most 100 more reads.
void drain(int chan, chanReadySets* ready) {
    doread(chan, ready, true);
    for (int i = 0; i < 100 && !sockSetHas(&ready->eset, chan); ++i) {
        struct pollfd pfd = {slot(chan).handle, POLLIN | POLLPRI, 0};
        int r = poll(&pfd, 1, 0);
        if (r <= 0)
            return;
        if (pfd.revents & (POLLPRI | POLLERR | POLLNVAL)) {
            sockSetAdd(&ready->eset, chan);
            return;
        }
        doread(chan, ready, true);
    }
}

// One send of the first queued message's remaining bytes.
void dowrite(int chan, chanReadySets* ready) {
    static const char fname[] = "dowrite";
    chanSlot& s = slot(chan);
    chanBuffer* b = s.send->forw;
    if (b == s.send)
        return;
    ssize_t r = send(s.handle, b->data + b->pos, static_cast<size_t>(b->len - b->pos),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
        if (!notYet(errno))
            fail(chan, ready, CHANERR_SEND);
        return;
    }
    s.lastIo = pfMonoMs();
    b->pos += static_cast<int32_t>(r);
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: %d bytes are sent over channel %d socket %d ", fname,
                  static_cast<int>(r), chan, s.handle);
    if (b->pos >= b->len) {
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: one message with %d bytes is sent over channel %d socket %d ",
                      fname, b->len, chan, s.handle);
        chanpriv::unlink(b);
        chanDropBuf_(b);
    }
}

}  // namespace

bool chanpriv::drainedThisPass(const chanSlot& s) {
    return s.drainedPass != 0 && s.drainedPass == waits;
}

int chanAllocBuf_(chanBuffer** buf, int size) {
    if (buf == nullptr || size < 0) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    chanBuffer* b = allocBuffer(size, true);
    if (b == nullptr)
        return -1;
    *buf = b;
    return 0;
}

int chanFreeBuf_(chanBuffer* buf) {
    if (buf == nullptr || buf->stashed)
        return 0;
    free(buf->data);
    free(buf);
    return 0;
}

int chanDropBuf_(chanBuffer* buf) {
    if (buf == nullptr)
        return -1;
    free(buf->data);
    free(buf);
    return 0;
}

int chanEnqueue_(int chan, chanBuffer* buf) {
    if (!queueUsableWith(chan, buf))
        return -1;
    chanpriv::append(slot(chan).send, buf);
    return 0;
}

int chanEnqueueMerge_(int chan, chanBuffer* buf) {
    if (!queueUsableWith(chan, buf))
        return -1;
    chanSlot& s = slot(chan);
    chanBuffer* last = s.send->back;
    if (last == s.send || static_cast<int64_t>(last->len) + buf->len > CHAN_MAX_MERGE) {
        chanpriv::append(s.send, buf);
        return 0;
    }
    int total = last->len + buf->len;
    if (total > last->cap) {
        char* grown = static_cast<char*>(realloc(last->data, static_cast<size_t>(total)));
        if (grown == nullptr) {
            chanErrno = CHANE_NO_MEM;
            return -1;
        }
        last->data = grown;
        last->cap = total;
    }
    memcpy(last->data + last->len, buf->data, static_cast<size_t>(buf->len));
    last->len = total;
    chanDropBuf_(buf);
    return 0;
}

int chanDequeue_(int chan, chanBuffer** buf) {
    if (!queueUsableWith(chan, buf))
        return -1;
    chanSlot& s = slot(chan);
    chanBuffer* b = s.recv->forw;
    if (b == s.recv || !whole(s, b)) {
        chanErrno = CHANE_NO_MESSAGE;
        return -1;
    }
    chanpriv::unlink(b);
    *buf = b;
    return 0;
}

int chanNoMessage_(int chan) {
    if (!validChan(chan))
        return 1;
    const chanSlot& s = slot(chan);
    if (empty(s.recv))
        return 1;
    return !whole(s, s.recv->forw);
}

int chanFlush_(int chan) {
    if (!validChan(chan) || slot(chan).type != CH_TYPE_STREAM || slot(chan).send == nullptr)
        return -1;
    chanSlot& s = slot(chan);
    while (!empty(s.send)) {
        chanBuffer* b = s.send->forw;
        int left = b->len - b->pos;
        if (left > 0 && chanWrite_(chan, b->data + b->pos, left) != left)
            return -1;
        chanpriv::unlink(b);
        chanDropBuf_(b);
    }
    return 0;
}

int chanSendNow_(int chan) {
    if (!queueUsable(chan))
        return -1;
    chanSlot& s = slot(chan);
    while (!empty(s.send)) {
        chanBuffer* b = s.send->forw;
        if (b->pos < b->len) {
            ssize_t r = send(s.handle, b->data + b->pos, static_cast<size_t>(b->len - b->pos),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r < 0)
                return notYet(errno) ? 0 : -1;
            s.lastIo = pfMonoMs();
            b->pos += static_cast<int32_t>(r);
            if (b->pos < b->len)
                return 0;
        }
        chanpriv::unlink(b);
        chanDropBuf_(b);
    }
    return 0;
}

int chanSendOrEnqueue_(int chan, const char* data, int len) {
    if (data == nullptr || len < 0) {
        chanErrno = CHANE_RANGE;
        return -2;
    }
    if (!queueUsable(chan))
        return -2;
    chanSlot& s = slot(chan);
    int sent = 0;
    if (empty(s.send)) {
        const ssize_t r =
            send(s.handle, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && !notYet(errno))
            return -1;
        if (r > 0) {
            s.lastIo = pfMonoMs();
            sent = static_cast<int>(r);
        }
        if (sent == len)
            return 0;
    }
    // Not cleared: the copy fills it whole, and clearing a large reply's
    // rest first (a 10,000-host load list leaves most of its 660 kB) cost
    // half as much again as the copy.
    chanBuffer* b = allocBuffer(len - sent, false);
    if (b == nullptr)
        return -1;
    memcpy(b->data, data + sent, static_cast<size_t>(len - sent));
    b->len = len - sent;
    chanpriv::append(s.send, b);
    return 1;
}

int chanSendPending_(int chan) {
    return validChan(chan) && !empty(slot(chan).send) ? 1 : 0;
}

int64_t chanSendQueued_(int chan) {
    if (!validChan(chan) || empty(slot(chan).send))
        return 0;
    const chanBuffer* head = slot(chan).send;
    int64_t n = 0;
    for (const chanBuffer* b = head->forw; b != head; b = b->forw)
        n += b->len - b->pos;
    return n;
}

void chanSetMaxBody_(int chan, int bytes) {
    if (validChan(chan))
        slot(chan).maxBody = bytes > 0 && bytes < CHAN_MAX_MSG_BODY ? bytes : 0;
}

int64_t chanMsgStartMs_(int chan) {
    return validChan(chan) ? slot(chan).msgStart : 0;
}

int64_t chanLastIoMs_(int chan) {
    return validChan(chan) ? slot(chan).lastIo : 0;
}

int chanHeaderUnderWay_(int chan) {
    if (!validChan(chan))
        return 0;
    const chanSlot& s = slot(chan);
    if (s.msgStart == 0 || s.recv == nullptr || s.recv->back == s.recv)
        return 0;
    const chanBuffer* b = s.recv->back;
    return b->pos > 0 && b->pos < getHdrSize_() ? 1 : 0;
}

namespace {

// Bytes the channel read ahead wait for it without its socket's telling.
bool holdsReadAhead(const chanSlot& s) {
    return s.readAhead && s.send != nullptr && s.recv != nullptr && s.state != CH_CONNECTING;
}

// The sets the last wait was built with, and what they were built from:
// the table as its change count stood and the handles the caller had put
// in the read set.  A loop mostly waits again on the very same channels,
// so a wait finding both as they were copies these instead of walking the
// table.  changes 0: nothing kept.
struct KeptSets {
    uint64_t changes = 0;
    sockSet callerRead;
    chanSelectSets sets;
    int maxHandle = -1;
    bool anyAhead = false;
    int lastAhead = -1;
    uint64_t key = 0;
};

KeptSets& kept() {
    static KeptSets k;
    return k;
}

uint32_t countOf(const sockSet& set) {
    return set.count < set.room ? set.count : set.room;
}

// copySet into a set that must grow first: seldom, as sets keep the room
// they once made.
[[gnu::cold]] bool growAndCopy(sockSet* to, const sockSet& from) {
    return sockSetCopy(to, &from) != 0;
}

// false when to could not grow to hold them all (no memory).  A set that
// fits is copied as a block: the wait copies its kept sets every time.
// A few handles (the loop's sets) go as a block of fixed size, which the
// compiler copies in a move or two instead of calling the library: every
// set has room for that many, in place or on the heap.
[[gnu::always_inline]] inline bool copySet(sockSet* to, const sockSet& from) {
    const uint32_t n = countOf(from);
    if (n > to->room)
        return growAndCopy(to, from);
    if (__builtin_expect(n <= SOCK_SET_LOCAL, 1))
        memcpy(to->handles, from.handles, SOCK_SET_LOCAL * sizeof(int));
    else
        memcpy(to->handles, from.handles, n * sizeof(int));
    to->count = n;
    return true;
}

bool sameSet(const sockSet& a, const sockSet& b) {
    if (a.count != b.count)
        return false;
    const uint32_t n = countOf(a);
    for (uint32_t i = 0; i < n; ++i)
        if (a.handles[i] != b.handles[i])
            return false;
    return true;
}

// Builds the wait's sets from the table and the caller's own read set,
// and keeps them for the next wait.  Cold: a loop waits again and again on
// the same channels and comes here only when they change, and this stays
// off the pages each of its waits runs through.
[[gnu::cold]] void buildSets(int index, chanSelectSets* selectSets, KeptSets& k) {
    static const char fname[] = "chanSelect_";
    // A slot out of step with itself is logged at every wait: sets built
    // with one are not kept, nor sets a copy could not hold whole.
    bool keep = copySet(&k.callerRead, selectSets->rset);
    sockSetZero(&selectSets->wset);
    sockSetZero(&selectSets->eset);
    int maxHandle = -1;
    bool anyAhead = false;
    int lastAhead = -1;
    for (int i = 0; i < index; ++i) {
        const chanSlot& s = slot(i);
        if (s.handle != -1 && s.state != CH_FREE && holdsReadAhead(s))
            lastAhead = i;
        if (s.state == CH_INACTIVE || s.handle == -1)
            continue;
        if (s.state == CH_FREE) {
            nq_logmsg(LOG_ERR, "%s: channel %d has socket %d but in %s state!", fname, i, s.handle,
                      "CH_FREE");
            keep = false;
            continue;
        }
        const bool queued = s.send != nullptr && s.recv != nullptr;
        if (s.type == CH_TYPE_DGRAM && s.state != CH_SERVER)
            continue;
        if (s.type == CH_TYPE_STREAM && s.state != CH_CONNECTING && !queued)
            continue;
        if (s.state == CH_CONNECTING) {
            sockSetAdd(&selectSets->wset, s.handle);
            sockSetAdd(&selectSets->eset, s.handle);
        } else {
            anyAhead |= queued && s.readAhead;
            sockSetAdd(&selectSets->rset, s.handle);
            sockSetAdd(&selectSets->eset, s.handle);
            if (queued && !empty(s.send))
                sockSetAdd(&selectSets->wset, s.handle);
        }
        if (s.handle > maxHandle)
            maxHandle = s.handle;
    }
    keep = copySet(&k.sets.rset, selectSets->rset) && keep;
    keep = copySet(&k.sets.wset, selectSets->wset) && keep;
    keep = copySet(&k.sets.eset, selectSets->eset) && keep;
    k.changes = keep ? chanpriv::tableChanges : 0;
    k.maxHandle = maxHandle;
    k.anyAhead = anyAhead;
    k.lastAhead = lastAhead;
    k.key = sockSetsKey();
}

// A connect the wait found over: the channel gets its queues.  Cold: a
// connect ends once, and the waits of a loop that only serves requests
// keep off its code.
[[gnu::cold]] void connectDone(chanSlot& s, int i, chanReadySets* readySets) {
    chanpriv::tableChanged();
    s.state = CH_CONNECTED;
    if (chanpriv::makeQueues(s))
        sockSetAdd(&readySets->wset, i);
    else
        fail(i, readySets, CHANERR_NO_MEM);
}

// A queued channel's reads and writes for this wait; what that changes in
// the wait's count (-1 for a readable channel that holds no whole message
// yet, else 0).  Out of line: a wait that wakes for a datagram does not
// run through it.
[[gnu::noinline]] int serveQueued(chanSlot& s, int i, bool readable, bool writable,
                                  chanReadySets* readySets, sockSet* drainSet) {
    int change = 0;
    if (readable) {
        if (drainSet != nullptr && sockSetHas(drainSet, i))
            drain(i, readySets);
        else
            doread(i, readySets, false);
        if (!sockSetHas(&readySets->rset, i) && !sockSetHas(&readySets->eset, i))
            change = -1;
    }
    bool wrote = false;
    if (!empty(s.send) && writable && !sockSetHas(&readySets->eset, i)) {
        dowrite(i, readySets);
        wrote = true;
    }
    if (readable || wrote)
        sockSetAdd(&readySets->wset, i);
    return change;
}

}  // namespace

int chanSelect_(int widthFlag, chanSelectSets* selectSets, chanReadySets* readySets,
                sockSet* drainSet, const struct timeval* timeout) {
    if (selectSets == nullptr || readySets == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    const int index = getChanIndex_();
    KeptSets& k = kept();
    if (k.changes == chanpriv::tableChanges && sameSet(selectSets->rset, k.callerRead)) {
        copySet(&selectSets->rset, k.sets.rset);
        copySet(&selectSets->wset, k.sets.wset);
        copySet(&selectSets->eset, k.sets.eset);
    } else {
        buildSets(index, selectSets, k);
    }
    const int maxHandle = k.maxHandle;
    // Bytes a channel read ahead are there without the socket's telling:
    // the wait does not sleep on them.
    const bool anyAhead = k.anyAhead;
    // The last channel the fold below may find read-ahead bytes on, asked
    // in the wait or not.
    const int lastAhead = k.lastAhead;
    int width = widthFlag ? maxHandle + 1 : CHAN_SET_SIZE;
    const struct timeval now = {0, 0};
    ++waits;
    int n =
        selectWithSignalsKept_(chanpriv::tableWait(), width, &selectSets->rset, &selectSets->wset,
                               &selectSets->eset, anyAhead ? &now : timeout, k.key);
    if (n < 0 || (n == 0 && !anyAhead))
        return n;
    const int saved = errno;
    sockSetZero(&readySets->rset);
    sockSetZero(&readySets->wset);
    sockSetZero(&readySets->eset);
    // Ready handles no channel has taken yet: once none is left and no
    // later channel holds read-ahead bytes, the later channels have
    // nothing to report (a pass of the loop mostly wakes for one socket).
    uint32_t unclaimed = selectSets->rset.count + selectSets->wset.count + selectSets->eset.count;
    for (int i = 0; i < index; ++i) {
        if (unclaimed == 0 && i > lastAhead)
            break;
        chanSlot& s = slot(i);
        if (s.handle == -1 || s.state == CH_FREE)
            continue;
        const int h = s.handle;
        const bool told = sockSetHas(&selectSets->rset, h) != 0;
        const bool writable = sockSetHas(&selectSets->wset, h) != 0;
        const bool failed = sockSetHas(&selectSets->eset, h) != 0;
        unclaimed -= static_cast<uint32_t>(told) + static_cast<uint32_t>(writable) +
                     static_cast<uint32_t>(failed);
        if (failed) {
            sockSetAdd(&readySets->eset, i);
            continue;
        }
        const bool queued = s.send != nullptr && s.recv != nullptr;
        const bool ahead = holdsReadAhead(s);
        if (ahead && !told)
            ++n;  // counted as the wait counts a readable socket
        const bool readable = told || ahead;
        if (s.state == CH_CONNECTING) {
            if (writable)
                connectDone(s, i, readySets);
        } else if (queued) {
            n += serveQueued(s, i, readable, writable, readySets, drainSet);
        } else {
            if (readable)
                sockSetAdd(&readySets->rset, i);
            if (writable)
                sockSetAdd(&readySets->wset, i);
            continue;
        }
        // Queued channels are seen only through the ready sets.
        sockSetRemove(&selectSets->rset, h);
        sockSetRemove(&selectSets->wset, h);
        sockSetRemove(&selectSets->eset, h);
    }
    errno = saved;
    return n;
}

int chanReadNow_(int chan, chanReadySets* readySets) {
    if (readySets == nullptr) {
        chanErrno = CHANE_RANGE;
        return -1;
    }
    if (!queueUsable(chan))
        return -1;
    if (slot(chan).type != CH_TYPE_STREAM) {
        chanErrno = CHANE_NO_SOCKET;
        return -1;
    }
    doread(chan, readySets, false);
    sockSetAdd(&readySets->wset, chan);
    return 0;
}

int chanSelectDefault_(chanSelectSets* selectSets, chanReadySets* readySets,
                       const struct timeval* timeout) {
    return chanSelect_(0, selectSets, readySets, nullptr, timeout);
}
