// The channel table: one slot per channel number, handed out lowest-first
// so that the numbers of a long-running daemon stay small (its per-client
// tables are indexed by them), and closed with every buffer they hold.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "msg/addr.h"
#include "msg/callroq.h"
#include "msg/chan.h"
#include "msg/chanpriv.h"
#include "msg/sock.h"
#include "util/errors.h"
#include "util/logger.h"

int chanErrno = 0;

namespace {

constexpr int kSetLimit = CHAN_SET_SIZE;

struct SockFacts {
    int handle = -1;  // the socket these facts are of
    int family = AF_UNSPEC;
    uint16_t port = 0;  // network order
    // The address bound, port included.
    union {
        struct sockaddr sa;
        struct sockaddr_in in;
        struct sockaddr_in6 in6;
    } addr = {};
};

struct TableState {
    // Room for every slot is reserved when the table is built, so slots
    // never move until the table grows, but only the slots up to the
    // highest one reached are set up: a daemon with a high descriptor
    // limit (65,535 slots of 72 bytes) touches the pages of the slots it
    // uses, and a check, which opens two, next to none.
    std::vector<chanSlot> table;
    int size = -1;  // -1 until built
    int index = 0;
    bool failed = false;
    bool fullLogged = false;  // the table is full and has said so once
    // What each slot's socket is, learnt once per socket: the per-datagram
    // path asks the kernel neither its family nor its port.
    std::vector<SockFacts> facts;
    // The main loop's wait keeps its sockets registered between requests.
    sockWait* wait = nullptr;
    bool waitRefused = false;
};

TableState& ts() {
    static TableState s;
    return s;
}

// The table's facts as factsOf sees them: set again whenever they move.
struct FactsView {
    SockFacts* base = nullptr;
    size_t size = 0;
};
FactsView factsView;

// The table's slots as the inline look-ups see them: set again whenever
// the table is built, grows or sets up more slots.
void publish(TableState& s) {
    chanpriv::tableChanged();
    chanpriv::slotView.base = s.table.data();
    chanpriv::slotView.ready = s.table.size();
    chanpriv::slotView.size = s.size;
}

void resetSlot(chanSlot& s) {
    chanpriv::tableChanged();
    s.handle = -1;
    s.type = 0;
    s.state = CH_FREE;
    s.prestate = CH_FREE;
    s.chanerr = 0;
    s.send = nullptr;
    s.recv = nullptr;
    s.revents2 = 0;
    s.flag = 0;
    s.maxBody = 0;
    s.msgStart = 0;
    s.lastIo = 0;
    s.readAhead = 0;
    s.forkStamp = 0;
    s.drainedPass = 0;
}

// The descriptor limit the table is sized from; the soft limit is first
// raised as far as the sets can follow (2048), when the hard limit allows.
int descriptorLimit(bool raise) {
    if (raise) {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
            rlim_t want = rl.rlim_max < static_cast<rlim_t>(kSetLimit)
                              ? rl.rlim_max
                              : static_cast<rlim_t>(kSetLimit);
            if (rl.rlim_cur < want) {
                rl.rlim_cur = want;
                if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                    nq_logmsg(LOG_WARNING, "%s: %s(%d) failed, %m.", "chanInit_", "setrlimit",
                              static_cast<int>(want));
            }
        }
    }
    long n = sysconf(_SC_OPEN_MAX);
    if (n < 0)
        return 256;
    return n > CHAN_TABLE_MAX ? CHAN_TABLE_MAX : static_cast<int>(n);
}

bool build() {
    TableState& s = ts();
    if (s.size >= 0)
        return true;
    if (s.failed)
        return false;
    int n = descriptorLimit(true);
    try {
        s.table.reserve(static_cast<size_t>(n));
    } catch (...) {
        s.failed = true;
        return false;
    }
    s.size = n;
    s.index = 0;
    publish(s);
    return true;
}

void freeChain(chanBuffer* head) {
    if (head == nullptr)
        return;
    chanBuffer* b = head->forw;
    while (b != nullptr && b != head) {
        chanBuffer* next = b->forw;
        free(b->data);
        free(b);
        b = next;
    }
    free(head);
}

}  // namespace

namespace chanpriv {

SlotView slotView;
uint64_t tableChanges = 1;

chanSlot& slotSetUp(int chan) {
    std::vector<chanSlot>& t = ts().table;
    const size_t want = static_cast<size_t>(chan) + 1;
    if (want > t.size()) {
        // Set up in steps of at least 64 slots, never past the reserved
        // room (so no slot moves).
        const size_t step = std::max(want, std::min(t.capacity(), t.size() + 64));
        const size_t from = t.size();
        t.resize(step);
        for (size_t i = from; i < step; ++i)
            resetSlot(t[i]);
        publish(ts());
    }
    return t[static_cast<size_t>(chan)];
}

int allocSlot() {
    if (!build())
        return -1;
    TableState& s = ts();
    int chan = -1;
    for (int i = 0; i < s.index; ++i) {
        if (slot(i).handle == -1) {
            chan = i;
            break;
        }
    }
    if (chan < 0) {
        // Never more slots than a wait set holds, whatever the descriptor
        // limit allows: a slot past it would never be served.
        const int usable = s.size < kSetLimit ? s.size : kSetLimit;
        if (s.index >= usable) {
            if (!s.fullLogged)
                nq_logmsg(LOG_ERR, "%s: the channel table is full: %d channels are open",
                          "chanOpen", usable);
            s.fullLogged = true;
            return -1;
        }
        chan = s.index++;
    }
    s.fullLogged = false;
    chanSlot& c = slot(chan);
    freeQueues(c);
    resetSlot(c);
    // A new socket in this slot may reuse the old one's descriptor number.
    if (static_cast<size_t>(chan) < s.facts.size())
        s.facts[static_cast<size_t>(chan)] = SockFacts();
    return chan;
}

void setServer(chanSlot& s, int sock, int socketType, int flag) {
    tableChanged();
    s.handle = sock;
    s.state = CH_SERVER;
    if (socketType == SOCK_DGRAM) {
        s.type = CH_TYPE_DGRAM;
        s.flag = flag;
    } else {
        s.type = CH_TYPE_LISTEN;
    }
}

bool makeQueues(chanSlot& s) {
    tableChanged();
    chanBuffer* send = s.send;
    chanBuffer* recv = s.recv;
    if (send == nullptr)
        send = static_cast<chanBuffer*>(calloc(1, sizeof(chanBuffer)));
    if (recv == nullptr)
        recv = static_cast<chanBuffer*>(calloc(1, sizeof(chanBuffer)));
    if (send == nullptr || recv == nullptr) {
        if (send != s.send)
            free(send);
        if (recv != s.recv)
            free(recv);
        return false;
    }
    if (s.send == nullptr)
        send->forw = send->back = send;
    if (s.recv == nullptr)
        recv->forw = recv->back = recv;
    s.send = send;
    s.recv = recv;
    return true;
}

void freeQueues(chanSlot& s) {
    tableChanged();
    freeChain(s.send);
    freeChain(s.recv);
    s.send = nullptr;
    s.recv = nullptr;
}

void unlink(chanBuffer* b) {
    tableChanged();
    b->back->forw = b->forw;
    b->forw->back = b->back;
    b->forw = b->back = b;
}

void append(chanBuffer* h, chanBuffer* b) {
    tableChanged();
    b->back = h->back;
    b->forw = h;
    h->back->forw = b;
    h->back = b;
}

void closeKeepErrno(int fd) {
    int saved = errno;
    sockWaitForget(fd);
    close(fd);
    errno = saved;
}

sockWait* tableWait() {
    TableState& s = ts();
    if (s.wait == nullptr && !s.waitRefused) {
        s.wait = sockWaitOpen();
        s.waitRefused = s.wait == nullptr;
    }
    return s.wait;
}

// The facts of the slot's socket, read from the kernel the first time the
// slot holds that socket.
[[gnu::noinline]] const SockFacts& learnFacts(int chan) {
    TableState& s = ts();
    if (s.facts.size() <= static_cast<size_t>(chan)) {
        s.facts.resize(static_cast<size_t>(chan) + 1);
        factsView = {s.facts.data(), s.facts.size()};
    }
    SockFacts& f = s.facts[static_cast<size_t>(chan)];
    const int handle = slot(chan).handle;
    // A socket not bound yet has no port: asked again until it has one.
    if (f.handle != handle || f.port == 0) {
        f.handle = handle;
        f.family = sockFamily(handle);
        struct sockaddr_storage own;
        socklen_t len = sizeof own;
        memset(&own, 0, sizeof own);
        f.port = 0;
        memset(&f.addr, 0, sizeof f.addr);
        if (getsockname(handle, reinterpret_cast<struct sockaddr*>(&own), &len) == 0) {
            f.port = own.ss_family == AF_INET6
                         ? reinterpret_cast<struct sockaddr_in6*>(&own)->sin6_port
                         : reinterpret_cast<struct sockaddr_in*>(&own)->sin_port;
            if (own.ss_family == AF_INET || own.ss_family == AF_INET6)
                memcpy(&f.addr, &own,
                       own.ss_family == AF_INET6 ? sizeof f.addr.in6 : sizeof f.addr.in);
        }
    }
    return f;
}

// Every datagram asks for its socket's facts two or three times: known
// facts are found without a call.
inline const SockFacts& factsOf(int chan) {
    if (static_cast<size_t>(chan) < factsView.size) {
        const SockFacts& f = factsView.base[chan];
        if (f.handle == slot(chan).handle && f.port != 0)
            return f;
    }
    return learnFacts(chan);
}

int chanFamily(int chan) {
    return validChan(chan) ? factsOf(chan).family : AF_UNSPEC;
}

uint16_t chanLocalPort(int chan) {
    return validChan(chan) ? factsOf(chan).port : 0;
}

int sockFamily(int sock) {
    int family = AF_UNSPEC;
    socklen_t len = sizeof family;
    if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0)
        return AF_UNSPEC;
    return family;
}

const struct sockaddr* peerFor(int family, const struct sockaddr* peer,
                               struct sockaddr_storage* store, socklen_t* len) {
    if (family == AF_INET6 && peer != nullptr && peer->sa_family == AF_INET &&
        sockAddr4To6_(peer, reinterpret_cast<struct sockaddr*>(store)) == 0)
        peer = reinterpret_cast<const struct sockaddr*>(store);
    int n = sockAddrLen_(peer);
    *len = n < 0 ? 0 : static_cast<socklen_t>(n);
    return peer;
}

void drainErrQueue(int sock) {
    char data[64];
    char control[512];
    // Bounded: the queue is limited by the receive buffer; a few thousand
    // reports at most.
    for (int i = 0; i < 4096; ++i) {
        struct iovec iov = {data, sizeof data};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        int saved = errno;
        ssize_t r = recvmsg(sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        errno = saved;
        if (r < 0)
            return;
    }
}

}  // namespace chanpriv

using chanpriv::slot;
using chanpriv::validChan;

int chanInit_() {
    if (ts().size >= 0)
        return 0;
    if (!build()) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    return 0;
}

int chanGrow_() {
    TableState& s = ts();
    if (s.size < 0)
        return chanInit_();
    int n = descriptorLimit(false);
    if (n <= s.size)
        return 0;
    try {
        s.table.reserve(static_cast<size_t>(n));
    } catch (...) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    s.size = n;
    publish(s);
    return 0;
}

int getChanTableSize_() {
    return ts().size;
}

int getChanIndex_() {
    return ts().size < 0 ? -1 : ts().index;
}

chanSlot* getChanTable_() {
    TableState& s = ts();
    if (s.size < 0)
        return nullptr;
    // Whoever takes the table whole may read any slot of it.
    if (s.size > 0)
        chanpriv::slot(s.size - 1);
    return s.table.data();
}

int chanSock_(int chan) {
    if (!validChan(chan)) {
        nqerrno = NQE_BAD_CHAN;
        return -1;
    }
    return slot(chan).handle;
}

const struct sockaddr* chanLocalAddrOf_(int chan) {
    if (!validChan(chan) || slot(chan).handle < 0) {
        nqerrno = NQE_BAD_CHAN;
        return nullptr;
    }
    const SockFacts& f = chanpriv::factsOf(chan);
    if (f.addr.sa.sa_family != AF_INET && f.addr.sa.sa_family != AF_INET6) {
        nqerrno = NQE_BAD_CHAN;
        return nullptr;
    }
    return &f.addr.sa;
}

int chanLocalAddr_(int chan, struct sockaddr_storage* addr) {
    const struct sockaddr* a = addr != nullptr ? chanLocalAddrOf_(chan) : nullptr;
    if (a == nullptr) {
        nqerrno = NQE_BAD_CHAN;
        return -1;
    }
    memset(addr, 0, sizeof *addr);
    memcpy(addr, a,
           a->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in));
    return 0;
}

int chanFromServSock_(int sock, int socketType, int flag) {
    if (sock < 0)
        return -1;
    int chan = chanpriv::allocSlot();
    if (chan < 0) {
        nqerrno = NQE_NO_CHAN;
        return -1;
    }
    chanpriv::setServer(slot(chan), sock, socketType, flag);
    return chan;
}

int chanUsable_(int chan) {
    if (!validChan(chan)) {
        chanErrno = CHANE_RANGE;
        return -1;
    }
    const chanSlot& s = slot(chan);
    if (s.handle == -1 || s.state == CH_CONNECTING) {
        chanErrno = CHANE_NO_SOCKET;
        return -1;
    }
    return 0;
}

int chanHandleOk_(int chan) {
    if (!validChan(chan)) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    const chanSlot& s = slot(chan);
    if (s.state == CH_FREE || s.state == CH_INACTIVE || s.handle != -1)
        return 0;
    chanErrno = CHANE_CLOSED;
    return -1;
}

int chanSetMode_(int chan, int options) {
    if (!validChan(chan) || slot(chan).handle == -1 || slot(chan).state == CH_FREE) {
        nqerrno = NQE_BAD_CHAN;
        return -1;
    }
    chanSlot& s = slot(chan);
    if (options & CHAN_MODE_NONBLOCK) {
        if (io_nonblock_(s.handle) != 0) {
            nqerrno = NQE_SOCK_SYS;
            return -1;
        }
        if (!chanpriv::makeQueues(s)) {
            nqerrno = NQE_NO_MEM;
            return -1;
        }
    }
    if ((options & CHAN_MODE_BLOCK) && io_block_(s.handle) != 0) {
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    return 0;
}

void chanInactivate_(int chan) {
    if (!validChan(chan) || slot(chan).state == CH_INACTIVE)
        return;
    chanSlot& s = slot(chan);
    s.prestate = s.state;
    s.state = CH_INACTIVE;
    chanpriv::tableChanged();
}

void chanActivate_(int chan) {
    if (!validChan(chan) || slot(chan).state != CH_INACTIVE)
        return;
    chanSlot& s = slot(chan);
    s.state = s.prestate;
    chanpriv::tableChanged();
}

int chanClose_(int chan) {
    static const char fname[] = "chanClose_";
    if (!validChan(chan)) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    if (logClass & LC_COMM)
        dump_channel(chan, LOG_DEBUG, fname);
    chanSlot& s = slot(chan);
    if (s.handle == -1) {
        chanErrno = CHANE_CLOSED;
        return -1;
    }
    if (!(s.flag & CH_FLAG_BAD_HANDLE)) {
        if (s.type == CH_TYPE_DGRAM || s.type == CH_TYPE_STREAM || s.type == CH_TYPE_LISTEN) {
            // Shut down first, also where the close would end the
            // connection: with bytes left unread the close resets it, and
            // the peer should see the end of what was sent before that.
            // Only a socket no child holds, whose receive in this pass
            // found nothing more, is ended by its close alone (a system
            // call less for every request answered at once).
            const bool alone = s.forkStamp != 0 && s.forkStamp == pfForkCount() + 1;
            if (!alone || !chanpriv::drainedThisPass(s)) {
                int saved = errno;
                shutdown(s.handle, SHUT_WR);
                errno = saved;
            }
            // A socket no child holds leaves the waits with its close: a
            // system call less for every connection closed.
            if (alone)
                sockWaitForgetClosing(s.handle);
            else
                sockWaitForget(s.handle);
            if (close(s.handle) != 0)
                nq_logmsg(LOG_DEBUG, "%s: closesocket() failed: socket=%d ret=%d code=%d", fname,
                          s.handle, -1, errno);
        } else {
            chanpriv::closeKeepErrno(s.handle);
        }
    } else {
        // Closed by its owner already: a kept wait must not take a new socket
        // of the same number for it.
        sockWaitForget(s.handle);
    }
    chanpriv::freeQueues(s);
    resetSlot(s);
    return 0;
}

void chanCloseAll_() {
    TableState& s = ts();
    for (int i = 0; i < s.index && s.size >= 0; ++i)
        if (slot(i).state != CH_FREE)
            chanClose_(i);
    resetRoqChans_();
}

int chanCloseRef_(int* chan) {
    if (chan == nullptr)
        return -1;
    if (chanClose_(*chan) != 0)
        return -1;
    *chan = -1;
    return 0;
}

void chanCloseOthers_(int chan) {
    TableState& s = ts();
    for (int i = 0; i < s.index && s.size >= 0; ++i)
        if (i != chan && slot(i).handle != -1)
            chanClose_(i);
}

void clean_illchannels(const int* handles, int n, const char* caller) {
    static const char fname[] = "clean_illchannels";
    if (handles == nullptr || n <= 0 || caller == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Invalid argument.( openfd %#x num %d caller %#x)", fname,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(handles)), n,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(caller)));
        return;
    }
    TableState& s = ts();
    for (int i = 0; i < s.index && s.size >= 0; ++i) {
        chanSlot& c = slot(i);
        if (c.handle == -1)
            continue;
        for (int k = 0; k < n; ++k) {
            if (handles[k] != c.handle)
                continue;
            nq_logmsg(LOG_WARNING,
                      "%s/%s: Internal error. The handle %d in the channel is invalid. The "
                      "channel will be freed.",
                      fname, caller, c.handle);
            dump_channel(i, LOG_WARNING, fname);
            c.flag |= CH_FLAG_BAD_HANDLE;
            chanClose_(i);
            break;
        }
    }
}

void resetChanLayerForTest_() {
    TableState& s = ts();
    for (int i = 0; i < s.index && s.size >= 0; ++i)
        if (slot(i).handle != -1)
            chanClose_(i);
    std::vector<chanSlot>().swap(s.table);
    s.facts.clear();
    factsView = FactsView();
    sockWaitClose(s.wait);
    s.wait = nullptr;
    s.waitRefused = false;
    s.size = -1;
    s.index = 0;
    s.failed = false;
    s.fullLogged = false;
    publish(s);
    chanErrno = 0;
    chanpriv::resetPortCounters();
    chanpriv::forgetBatchHeaders();
}
