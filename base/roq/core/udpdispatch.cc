// The UDP dispatch's batch receive and turns (udpdispatch.h): what waits on
// roqSock read into the senders' queues, or served where it lies, and the
// senders served in turn, each datagram through serveDgram (udpcodes.cc).
#include "base/roq/core/udpdispatch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/roq/conf/startvars.h"
#include "base/roq/core/batchturns.h"
#include "base/roq/core/testhooks.h"
#include "base/roq/core/turns.h"
#include "base/roq/core/udpchunks.h"
#include "base/roq/core/udpflood.h"
#include "base/roq/core/udpinternal.h"
#include "base/roq/core/udpsender.h"
#include "base/roq/serve/reqctx.h"
#include "msg/chan.h"
#include "msg/nsreverse.h"
#include "platform/clock.h"
#include "platform/senderfilter.h"
#include "util/logger.h"
#include "util/ratelog.h"

using namespace udppriv;  // udpinternal.h and the concerns' headers

namespace {

const char kMain[] = "main";

// The channel and socket on which the destination reports were turned on.
int pktInfoChan = -1;
int pktInfoSock = -1;

void enablePktInfo() {
    const int sock = chanSock_(roqSock);
    if (roqSock == pktInfoChan && sock == pktInfoSock)
        return;
    pktInfoChan = roqSock;
    pktInfoSock = sock;
    if (chanRecvPktInfo_(roqSock) != 0)
        nq_logmsg(LOG_WARNING, "%s: %s(%d) failed, %m; replies leave from the system's choice",
                  kMain, "chanRecvPktInfo_", roqSock);
}

// When the turns last drained, in monotonic milliseconds; 0 since
// anything was queued.
int64_t drainedAtMs = 0;

// A datagram waiting for its sender's turn: its bytes in a chain of
// chunks of the byte pool, its addresses (an IPv4 or IPv6 one each).
struct queuedDgram {
    uint32_t first = kNoChunk;  // its first chunk
    int len = 0;
    bool exact = false;  // its sender is a configured host's reserved port
    struct sockaddr_in6 from;
    struct sockaddr_in6 local;
};

// Bounds of what waits: a sender's queue, the senders known at once, the
// bytes of all queues.  A queued datagram counts its bytes and
// kQueuedCharge, what its record took when it held its own addresses and
// bytes: the bound takes as many datagrams as it always did.
constexpr size_t kSenderQueue = 64;
constexpr size_t kSenderTable = 8192;
constexpr size_t kQueuedBytes = 16u << 20;
constexpr size_t kQueuedCharge = sizeof(std::string) + 2 * sizeof(struct sockaddr_storage);
// What one pass reads at most, and how long it serves before the loop
// looks at its other work again.
constexpr int kReadPerPass = 4096;
constexpr int64_t kServeBudgetUs = 5000;
int64_t serveBudgetUs = kServeBudgetUs;
// A request that took a costly request's time (fairTurns::costly) ends
// the pass whatever is left of its share: what came while it was served is
// read and takes its turn before its sender's next one, instead of waiting
// in the socket while the pass goes on with what was read before it.
// Otherwise the pass ends once its share of time is spent.
bool passOver(int64_t tookUs, int64_t passUs) {
    return fairTurns<queuedDgram>::costly(tookUs) || passUs >= serveBudgetUs;
}
// How long the memory of a burst is kept once nothing waits: the first
// round of a master's hosts comes as several bursts, a receive batch or
// two apart, and handing the memory back between them only to take it
// again cost more than the queueing.
constexpr int64_t kKeepDrainedMs = 1000;
// Datagrams of one receive that came while nothing waited, left in the
// receive buffers: every sender's turn is now, so they are served from
// there in the order the turns would give them (batchturns.h), without a
// copy into a queue, a sender key or a place in line.  A datagram alone
// (lone) needs no line.
struct directDgrams {
    batchTurns line;
    bool lone = false;  // the batch's first buffer, not served yet
    bool pending() const { return lone || line.pending(); }
    void clear() {
        lone = false;
        line.start(nullptr, 0);
    }
};
directDgrams direct;

// Under request and reply traffic each wake finds one datagram: a batch
// receive then reads it and tries the next header for nothing, a second
// receive in the kernel that costs about as much as the first.  After a
// batch that held one datagram the receives read one each; every
// kLoneProbe-th of them is a batch again, so that a burst that comes while
// they read one each is back to the batch's reads (and the turns) within
// kLoneProbe datagrams.  loneReceives: the single receives since the last
// batch, -1 while batches hold more than one.
constexpr int kLoneProbe = 8;
int loneReceives = -1;

fairTurns<queuedDgram>& udpTurns() {
    static fairTurns<queuedDgram> turns(kSenderQueue, kSenderTable, kQueuedBytes, true);
    return turns;
}

batchSenders theSenders;

// The receive buffers of one batch: as many as fit in a megabyte, at
// least one, at most kBatchMax.  A batch is grouped and served in a line
// of its own, and no sender of one overflows its queue.
constexpr int kBatchMax = 64;
static_assert(kBatchMax <= batchTurns::kMax && kBatchMax <= int{kSenderQueue},
              "a batch fits its line and any sender's queue");
struct batchBuffers {
    std::vector<std::vector<char>> bufs;
    std::vector<chanDgramIn> in;
    int size = 0;
};

batchBuffers theBatch;

// Made again for another buffer size; out of the way of the receive and
// the serve, which ask for the batch on every pass.
[[gnu::noinline]] void resizeBatch() {
    batchBuffers& b = theBatch;
    const int n = std::max(1, std::min(kBatchMax, (1 << 20) / std::max(udpBufferSize, 1)));
    const size_t size = static_cast<size_t>(std::max(udpBufferSize, 1));
    b.bufs.resize(static_cast<size_t>(n));
    b.in.assign(static_cast<size_t>(n), chanDgramIn{});
    for (int i = 0; i < n; i++) {
        b.bufs[static_cast<size_t>(i)].assign(size, '\0');
        b.in[static_cast<size_t>(i)].buf = b.bufs[static_cast<size_t>(i)].data();
        b.in[static_cast<size_t>(i)].size = udpBufferSize;
    }
    b.size = udpBufferSize;
}

inline batchBuffers& batch() {
    if (theBatch.size != udpBufferSize)
        resizeBatch();
    return theBatch;
}

// A sender that loses its whole queue under shedding is a flood
// (udpflood.h).
static_assert(kFloodDropsShed == kSenderQueue, "a sender's whole queue");

// A queued datagram of a configured host's reserved port waits no more,
// served or dropped: whether the host has one waiting is asked by its
// address (udpSenderWaiting).
void noLongerWaiting(const queuedDgram& d, const struct sockaddr_storage& from) {
    if (!d.exact)
        return;
    plainAddr a;
    plainOf(reinterpret_cast<const struct sockaddr*>(&from), &a);
    exactWaiting().remove(a);
}

// Datagram i of the batch into its sender's queue, new senders owing owed
// (turns.h); shed: the bytes are short (roomToRead).  What a loss makes of
// its sender is the flood guard's to say (udpflood.h).
void queueDgram(chanDgramIn* in, int i, uint64_t owed = 0, bool shed = false) {
    chanDgramIn& d = in[i];
    auto* from = reinterpret_cast<struct sockaddr*>(&d.from);
    char keyBytes[kSenderKeyMax];
    const std::string_view key = theSenders.key(i, in, keyBytes);
    // A sender past its share loses the rest before anything is copied,
    // and its first loss of a busy spell alone asks the log's gate: a
    // flood costs little more than its receive.
    uint64_t dropped = 0;
    const bool exact = theSenders.exact[i];
    const floodTurns turns = floodTurns::of(udpTurns().waitingSenders(), shed);
    if (udpTurns().refuse(key, &dropped, turns.backlog)) {
        if (dropped == 1) {
            logOverflow(from, exact);
            noteOverflowing();
        }
        const bool local = theSenders.local(theSenders.addrOf[i], in);
        const floodTurns::verdict v =
            turns.judgeLoss(dropped, local, local && !theSenders.turn[i].exact, exact);
        if (v.keepOut)
            keepOut(from, v.one, v.onlyKnown);
        if (v.dropBacklog)
            udpTurns().discard(key, [](queuedDgram& q) {
                noLongerWaiting(q, fullAddr(q.from));
                giveChunks(q.first);
                q.first = kNoChunk;
            });
        return;
    }
    drainedAtMs = 0;
    queuedDgram q;
    q.len = d.len;
    q.exact = exact;
    compactAddr(d.from, &q.from);
    compactAddr(d.local, &q.local);
    bool queued = keepBytes(d.buf, static_cast<size_t>(d.len), &q.first);
    if (queued) {
        const uint32_t first = q.first;
        queued =
            udpTurns().push(key, std::move(q), static_cast<size_t>(d.len) + kQueuedCharge, owed);
        if (!queued)
            giveChunks(first);
        else if (exact)
            exactWaiting().add(theSenders.plain[i]);
    }
    if (!queued)
        logOverflow(from, exact);
}

// What the direct batch left goes to the turns, which take it from where
// its line stopped.
void handOverDirect(chanDgramIn* in) {
    if (direct.lone) {
        direct.lone = false;
        if (in[0].len < 0) {
            dropBad(in[0]);
        } else {
            theSenders.group(in, 1);
            queueDgram(in, 0);
        }
        return;
    }
    udpTurns().advance(direct.line.present());
    direct.line.leftover([in](int i, uint64_t owed) { queueDgram(in, i, owed); },
                         [in](int i, uint64_t owed) {
                             char keyBytes[kSenderKeyMax];
                             udpTurns().owe(theSenders.key(i, in, keyBytes), owed);
                         });
    direct.clear();
}

// The receive of one pass: n buffers a receive, one (single) while
// requests come one at a time, and the bytes that n datagrams may queue.
struct receivePlan {
    int n;
    bool single;
    size_t bytes;
};

receivePlan planReceive(const batchBuffers& b) {
    const int full = static_cast<int>(b.in.size());
    // Only while nothing waits in the turns: then every datagram read is
    // served where it lies, as a lone datagram of a batch would be.
    const bool single =
        loneReceives >= 0 && loneReceives < kLoneProbe - 1 && udpTurns().settled() && full > 1;
    const int n = single ? 1 : full;
    const size_t bytes =
        static_cast<size_t>(n) * (static_cast<size_t>(std::max(udpBufferSize, 0)) + kQueuedCharge);
    return receivePlan{n, single, bytes};
}

// A batch is read only while the turns have room for all of it from as
// many senders they do not know yet: many senders at once wait in the
// kernel's buffer, as they did before there were turns, instead of being
// dropped here.  Only a sender's own overflow is dropped, and, once the
// bytes are short but not the senders' table, what senders with a backlog
// send (*shed, kShedQueue).  false: nothing is read.
bool roomToRead(const receivePlan& plan, bool* shed) {
    *shed = !udpTurns().roomFor(static_cast<size_t>(plan.n), plan.bytes);
    return !*shed || udpTurns().roomForSenders(static_cast<size_t>(plan.n));
}

// Up to n datagrams into the batch's buffers; how many, or a negative
// count when none waited (a failure other than that logged).
int receiveBatch(batchBuffers& b, int n) {
    errno = 0;
    const int got = chanRcvDgramBatch_(roqSock, b.in.data(), n);
    if (got < 0) {
        struct sockaddr_storage none;
        memset(&none, 0, sizeof none);
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            receiveFailed(got, reinterpret_cast<struct sockaddr*>(&none));
    }
    return got;
}

// The single receives since the last batch (loneReceives): one more after
// a single receive; a pass's first batch starts them again when it held
// one datagram, and stops them when it held more.
void countLoneReceives(const receivePlan& plan, int read, int got) {
    if (plan.single)
        ++loneReceives;
    else if (read == 0)
        loneReceives = got == 1 ? 0 : -1;
}

// All that waited came in one receive and no one has anything queued:
// served where they lie.  A receive of one cannot tell whether more wait:
// the next pass's wait does.
bool receivedWhole(const receivePlan& plan, bool shed, int read, int got) {
    return !shed && read == 0 && (plan.single || got < plan.n) && udpTurns().settled();
}

// A batch received whole left in its buffers to be served there: a
// datagram alone as it is, more in a line of their own.
void leaveWhereTheyLie(batchBuffers& b, int got) {
    if (got == 1) {
        direct.lone = true;
        return;
    }
    theSenders.group(b.in.data(), got);
    for (int i = 0; i < got; i++)
        if (b.in[static_cast<size_t>(i)].len < 0)
            dropBad(b.in[static_cast<size_t>(i)]);
    direct.line.start(theSenders.senderOf, got);
}

// Each datagram of the batch into its sender's queue (shed: as
// roomToRead says), a bad one dropped.
void queueBatch(batchBuffers& b, int got, bool shed) {
    theSenders.group(b.in.data(), got);
    for (int i = 0; i < got; i++) {
        chanDgramIn& d = b.in[static_cast<size_t>(i)];
        if (d.len < 0)
            dropBad(d);
        else
            queueDgram(b.in.data(), i, 0, shed);
    }
}

}  // namespace

void udpReceiveWaiting() {
    if (udpBuffer == nullptr || roqSock < 0)
        return;
    enablePktInfo();
    letInAgain();
    // What this pass adds to the filter is attached once, at its end.
    struct applyAtEnd {
        ~applyAtEnd() { applyFilter(); }
    } atEnd;
    batchBuffers& b = batch();
    // Not served yet: they take their places in the turns before their
    // buffers are read into again.
    if (direct.pending())
        handOverDirect(b.in.data());
    direct.clear();
    udpTurns().payByRest(pfMonoUs);
    const receivePlan plan = planReceive(b);
    for (int read = 0; read < kReadPerPass;) {
        bool shed = false;
        if (!roomToRead(plan, &shed))
            return;
        const int got = receiveBatch(b, plan.n);
        if (got < 0)
            return;
        keepFloodersOut(b.in.data(), got);
        countLoneReceives(plan, read, got);
        if (receivedWhole(plan, shed, read, got)) {
            leaveWhereTheyLie(b, got);
            return;
        }
        queueBatch(b, got, shed);
        read += got;
        if (got < plan.n)
            return;
    }
}

bool udpTurnsWaiting() {
    return direct.pending() || udpTurns().queued() != 0;
}

bool udpSenderWaiting(const struct sockaddr* from) {
    if (from == nullptr || udpTurns().queued() == 0)
        return false;
    plainAddr a;
    plainOf(from, &a);
    char key[kSenderKeyMax];
    if (a.family == AF_UNSPEC)
        return false;
    const std::string_view addrKey = senderKey(a, key);
    return udpTurns().holds(addrKey) || exactWaiting().holds(addrKey);
}

namespace {

// One datagram served where it lay in the receive buffers.
void serveOneDirect(chanDgramIn& d) {
    auto* from = reinterpret_cast<struct sockaddr*>(&d.from);
    if (d.len < 0) {
        logBadDatagram(from, d.len == -2);
        return;
    }
    setUdpReqLocalAddr(d.local);
    serveDgram(d.buf, d.len, from);
    clearUdpReqLocalAddr();
}

// A datagram served where it lay that took a costly request's time: its
// sender owes it in the turns (turns.h), and what comes next, its own
// included, waits there behind those who owe nothing.
[[gnu::cold]] void oweCostly(const chanDgramIn& served, int64_t us) {
    chanDgramIn one = served;
    theSenders.group(&one, 1);
    if (theSenders.senderOf[0] < 0)
        return;
    char keyBytes[kSenderKeyMax];
    udpTurns().owe(theSenders.key(0, &one, keyBytes), static_cast<uint64_t>(us));
}

// Serves the datagrams left in the receive buffers.  Their senders had
// nothing waiting and no one else had either: each is charged what its
// datagrams take, in a line of the batch's own, as the turns would charge
// them.  Only the pass's share of time holds, and a costly request ends
// it: what it leaves takes its place in the turns.  A datagram alone needs no line; like a sender
// of a batch, it is owed in the turns only when it was costly (the turns forget a smaller debt once
// nothing waits).
void serveDirect() {
    batchBuffers& b = batch();
    if (direct.lone) {
        direct.lone = false;
        // Read before the serve: a handler may use the buffer's place.
        const chanDgramIn d = b.in[0];
        const int64_t begun = pfMonoUs();
        serveOneDirect(b.in[0]);
        const int64_t now = pfMonoUs();
        if (fairTurns<queuedDgram>::costly(now - begun))
            oweCostly(d, now - begun);
        udpTurns().served(now);
        return;
    }
    batchTurns& line = direct.line;
    const int64_t begun = pfMonoUs();
    int64_t mark = begun;
    for (int i; (i = line.next()) >= 0;) {
        serveOneDirect(b.in[static_cast<size_t>(i)]);
        const int64_t now = pfMonoUs();
        line.charge(now - mark);
        const bool over = passOver(now - mark, now - begun);
        mark = now;
        if (line.pending() && over) {
            handOverDirect(b.in.data());
            break;
        }
    }
    udpTurns().served(mark);
    // Served whole: a sender that owes for a costly request keeps it.
    direct.line.leftover([](int, uint64_t) {},
                         [&b](int i, uint64_t owed) {
                             if (!fairTurns<queuedDgram>::kept(owed))
                                 return;
                             char keyBytes[kSenderKeyMax];
                             udpTurns().owe(theSenders.key(i, b.in.data(), keyBytes), owed);
                         });
    direct.clear();
}

// The datagrams waiting in the turns, served in turn for the pass's share
// of time, or until one was costly.  Apart from udpServeTurns: a request that came alone is served
// where it lies, and its pass does not run through this.
[[gnu::noinline]] void serveQueued() {
    queuedDgram d;
    const int64_t begun = pfMonoUs();
    int64_t mark = begun;
    while (udpTurns().pop(&d)) {
        setUdpReqLocalAddr(fullAddr(d.local));
        struct sockaddr_storage from = fullAddr(d.from);
        noLongerWaiting(d, from);
        serveDgram(bytesOf(d.first, d.len), d.len, reinterpret_cast<struct sockaddr*>(&from));
        clearUdpReqLocalAddr();
        giveChunks(d.first);
        d.first = kNoChunk;
        const int64_t now = pfMonoUs();
        udpTurns().charge(now - mark);
        const bool over = passOver(now - mark, now - begun);
        mark = now;
        if (over)
            break;
    }
    udpTurns().served(mark);
    // The memory the burst took is kept a while for the next one
    // (udpTurnsTrim).
    if (udpTurns().queued() == 0 && drainedAtMs == 0)
        drainedAtMs = std::max<int64_t>(mark / 1000, 1);
}

}  // namespace

void udpServeTurns() {
    // The first datagrams of many hosts are each named from the hosts
    // file: a recent look at the file serves them (nsreverse.h).
    nsHostsFileLookHold hostsLook;
    if (direct.pending()) {
        // What the pass's share of time left waits in the turns for the
        // next pass.
        serveDirect();
        return;
    }
    serveQueued();
}

bool udpTurnsTrim(int64_t nowMs) {
    if (udpTurns().queued() != 0) {
        drainedAtMs = 0;
        return false;
    }
    if (drainedAtMs == 0 || nowMs - drainedAtMs < kKeepDrainedMs)
        return false;
    drainedAtMs = 0;
    const bool turns = udpTurns().trim();
    const size_t before = chunks().bytes();
    chunks().shrink(1);
    return turns || chunks().bytes() < before;
}

size_t udpTurnsHeldBytes() {
    return udpTurns().heldBytes() + chunks().bytes();
}

uint64_t udpTurnsDropped() {
    return udpTurns().dropped();
}

void setUdpServeBudget_(int64_t us) {
    serveBudgetUs = us;
}

void resetUdpDispatch_() {
    pfSenderFilterReset_();
    resetLocalTurns_();
    resetFlood_();
    resetHeld_();
    lastUnknownCode = 0;
    direct.clear();
    serveBudgetUs = kServeBudgetUs;
    udpTurns().clear();
    exactWaiting().byAddr.clear();
    chunks().shrink(0);
    drainedAtMs = 0;
    resetSenderLogGates_();
    resetDropLog_();
    hostUpdateCounter = 0;
    pktInfoChan = -1;
    pktInfoSock = -1;
    loneReceives = -1;
}
