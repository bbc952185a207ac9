// Requests to other daemons, answered through the loop.  See relay.h.
#include "base/roq/load/relay.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <random>
#include <utility>

#include "base/roq/conf/hostrec.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/tcponce.h"
#include "base/roq/serve/reply.h"
#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/framing.h"
#include "msg/namecache.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/loopwork.h"
#include "util/params.h"

namespace {

// A reply larger than this is not a reply this daemon asks for.
constexpr int kRelayReplyMax = 16 << 20;

enum relayStep { CONNECTING, SENDING, READING };

struct relay {
    const char* fname;
    bool dgram = false;   // one datagram each way
    bool oneWay = false;  // no answer: over once written
    bool timer = false;   // no socket: over at its deadline
    struct sockaddr_storage to = {};
    int connectError = 0;  // the connect failed at once
    uint16_t refCode = 0;  // a datagram's reply carries it back
    std::string sender;
    std::string peer;  // address text, for the log
    int chan = -1;
    int fd = -1;
    relayStep step = CONNECTING;
    int64_t deadline = 0;  // monotonic ms
    std::vector<char> out;
    size_t sent = 0;
    std::vector<char> in;
    relayDone done;
};

struct relayState {
    std::list<relay> out;
};

relayState& state() {
    static relayState s;
    return s;
}

// A reference no exchange out holds, never 0, drawn at random: an answer
// is the peer's only when it carries the reference of the call, and
// someone who can forge the peer's datagrams must not be able to guess
// it from the calls before.
uint16_t freshRef() {
    for (;;) {
        uint16_t v = 0;
        if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
            static std::mt19937 fallback{std::random_device{}()};
            v = static_cast<uint16_t>(fallback());
        }
        if (v == 0)
            continue;
        bool held = false;
        for (const relay& o : state().out)
            held = held || (o.dgram && o.refCode == v);
        if (!held)
            return v;
    }
}

void closeRelay(relay& r) {
    if (r.chan >= 0)
        closeWithoutWait(r.chan);
    r.chan = -1;
    r.fd = -1;
}

// The reply once the header and the whole body are in: 1 done, 0 more to
// read, -1 not a reply.
int replyComplete(const relay& r, relayAnswer* a) {
    const int hdrSize = getHdrSize_();
    if (static_cast<int>(r.in.size()) < hdrSize)
        return 0;
    ZEBHeader h;
    if (!decodeZEBHeader_(r.in.data(), &h) || h.length < 0 || h.length > kRelayReplyMax)
        return -1;
    if (r.in.size() < static_cast<size_t>(hdrSize) + static_cast<size_t>(h.length))
        return 0;
    a->answered = true;
    a->hdr = h;
    a->body.assign(r.in.begin() + hdrSize, r.in.begin() + hdrSize + h.length);
    return 1;
}

// Moves one exchange on without waiting: 1 when it is over (a filled in
// when answered), 0 when it goes on.
int stepRelay(relay& r, relayAnswer* a) {
    if (r.timer)
        return 0;
    if (r.connectError != 0) {
        a->error = r.connectError;
        return 1;
    }
    pollfd p = {r.fd, static_cast<short>(r.step == READING ? POLLIN : POLLOUT), 0};
    const int n = poll(&p, 1, 0);
    if (n < 0)
        return errno == EINTR ? 0 : 1;
    if (n == 0)
        return 0;
    if (r.step == CONNECTING) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            a->error = err != 0 ? err : errno;
            if (logClass & LC_COMM)
                nq_logmsg(LOG_DEBUG, "%s: connect to %s failed: %s", r.fname, r.peer.c_str(),
                          strerror(a->error));
            return 1;
        }
        r.step = SENDING;
    }
    a->connected = true;
    if (r.step == SENDING) {
        while (r.sent < r.out.size()) {
            const ssize_t w =
                send(r.fd, r.out.data() + r.sent, r.out.size() - r.sent, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    return 0;
                a->error = errno;
                return 1;
            }
            r.sent += static_cast<size_t>(w);
        }
        r.step = READING;
        if (r.oneWay) {
            a->answered = true;
            return 1;
        }
        return 0;
    }
    char buf[8192];
    if (r.dgram) {
        // Datagrams of anyone but the peer, or of another exchange, are
        // not this one's answer: the socket is connected to the peer.
        for (;;) {
            const ssize_t got = recv(r.fd, buf, sizeof buf, 0);
            if (got < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : 1;
            r.in.assign(buf, buf + got);
            if (replyComplete(r, a) == 1 && a->hdr.refCode == r.refCode)
                return 1;
            *a = relayAnswer();
        }
    }
    for (;;) {
        const ssize_t got = recv(r.fd, buf, sizeof buf, 0);
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : 1;
        if (got == 0) {
            replyComplete(r, a);  // a peer that closes early answered nothing
            return 1;
        }
        r.in.insert(r.in.end(), buf, buf + got);
        const int c = replyComplete(r, a);
        if (c != 0)
            return 1;
    }
}

}  // namespace

int64_t relayDeadlineMs() {
    auto secs = [](int row, int fallback) {
        const char* text = nqParamValue(row);
        const int v = text != nullptr ? atoi(text) : 0;
        return static_cast<int64_t>(v >= 1 ? v : fallback);
    };
    return (secs(NQP_NQX_API_CONNTIMEOUT, 5) + secs(NQP_NQX_API_RECVTIMEOUT, 20)) * 1000;
}

std::string relaySenderOf(const struct sockaddr* from) {
    if (from == nullptr)
        return "";
    sockaddr_storage host = {};
    memcpy(&host, from, static_cast<size_t>(sockAddrLen_(from)));
    setSockAddrPort_(reinterpret_cast<sockaddr*>(&host), 0);
    char text[80];
    return addrText(reinterpret_cast<sockaddr*>(&host), text, sizeof text);
}

int relaysOut(const std::string& sender) {
    int n = 0;
    for (const relay& r : state().out)
        n += !r.oneWay && !r.timer && (sender.empty() || r.sender == sender) ? 1 : 0;
    return n;
}

namespace {

int sendsOnceOut() {
    int n = 0;
    for (const relay& o : state().out)
        n += o.oneWay || o.timer ? 1 : 0;
    return n;
}

// Opens the exchange's socket and starts its connect; the exchange joins
// the table.  false when the socket cannot be opened.
bool openRelay(relay&& r, const struct sockaddr* addr, int lingerSecs) {
    const int len = sockAddrLen_(addr);
    memcpy(&r.to, addr, static_cast<size_t>(len > 0 ? len : 0));
    // Root's requests are proven to the peer by a reserved port.
    r.chan = chanClientSocketExt_(addr->sa_family, r.dgram ? SOCK_DGRAM : SOCK_STREAM, 0,
                                  CHAN_OPT_PRIV_IF_ROOT);
    if (r.chan < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", r.fname, "chanClientSocketExt_");
        return false;
    }
    r.fd = chanSock_(r.chan);
    if (lingerSecs >= 0) {
        struct linger lg = {1, lingerSecs};
        if (setsockopt(r.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0)
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", r.fname, "setsockopt");
    }
    const int flags = r.fd >= 0 ? fcntl(r.fd, F_GETFL) : -1;
    if (flags < 0 || fcntl(r.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", r.fname, "fcntl");
        closeRelay(r);
        return false;
    }
    if (connect(r.fd, addr, static_cast<socklen_t>(len)) == 0)
        r.step = SENDING;
    else if (errno != EINPROGRESS)
        // A refused connect is a failure the loop reports like any other,
        // from its own pass: the caller's code runs on one road only.
        r.connectError = errno;
    state().out.push_back(std::move(r));
    loopSideWorkAdded();
    return true;
}

int startRelay(const char* fname, const std::string& sender, const struct sockaddr* addr,
               bool dgram, int code, void* record, xdrRecordFn coder, int64_t deadlineMs,
               relayDone done) {
    relayState& s = state();
    if (addr == nullptr || static_cast<int>(s.out.size()) - sendsOnceOut() >= kRelaysMax ||
        (!sender.empty() && relaysOut(sender) >= kRelaysPerSender))
        return -1;
    relay r;
    r.fname = fname;
    r.dgram = dgram;
    r.refCode = freshRef();
    r.sender = sender;
    char text[80];
    r.peer = addrText(addr, text, sizeof text);
    r.deadline = pfMonoMs() + deadlineMs;
    r.done = std::move(done);
    // The message, whole, before anything is opened.
    std::vector<char> buf(65536);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = static_cast<int16_t>(code);
    hdr.refCode = r.refCode;
    const bool encoded =
        xdr_encodeMsg_ZEB(&x, record, &hdr, record != nullptr ? coder : nullptr, 0, nullptr) != 0;
    const u_int len = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!encoded) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_encodeMsg_ZEB");
        return -1;
    }
    buf.resize(len);
    r.out = std::move(buf);
    return openRelay(std::move(r), addr, -1) ? 0 : -1;
}

}  // namespace

void closeWithoutWait(int chan) {
    const int sock = chanSock_(chan);
    if (sock >= 0) {
        const struct linger off = {0, 0};
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    chanClose_(chan);
}

int relaySendOnce(const char* fname, const struct sockaddr* addr, const char* buf, int len,
                  int lingerSecs, int64_t deadlineMs, relayDone done) {
    if (addr == nullptr || buf == nullptr || len <= 0 || sendsOnceOut() >= kSendsOnceMax)
        return -1;
    relay r;
    r.fname = fname;
    r.oneWay = true;
    char text[80];
    r.peer = addrText(addr, text, sizeof text);
    r.deadline = pfMonoMs() + deadlineMs;
    r.done = std::move(done);
    r.out.assign(buf, buf + len);
    return openRelay(std::move(r), addr, lingerSecs) ? 0 : -1;
}

int loopAfter(int64_t ms, std::function<void()> done) {
    if (sendsOnceOut() >= kSendsOnceMax)
        return -1;
    relay r;
    r.fname = "loopAfter";
    r.timer = true;
    r.deadline = pfMonoMs() + ms;
    r.done = [done = std::move(done)](const relayAnswer&) {
        if (done)
            done();
    };
    state().out.push_back(std::move(r));
    loopSideWorkAdded();
    return 0;
}

int relayStartHost(const char* fname, const std::string& sender, const hostNode* host, int code,
                   void* record, xdrRecordFn coder, int64_t deadlineMs, relayDone done) {
    if (host == nullptr || host->hostName == nullptr)
        return -1;
    return relayStartName(fname, sender, host->hostName, host->statInfo.port, false, code, record,
                          coder, deadlineMs, std::move(done));
}

int relayStartAddr(const char* fname, const std::string& sender, const struct sockaddr* addr,
                   int code, void* record, xdrRecordFn coder, int64_t deadlineMs, relayDone done) {
    return startRelay(fname, sender, addr, false, code, record, coder, deadlineMs, std::move(done));
}

int relayStartName(const char* fname, const std::string& sender, const char* hostName,
                   uint16_t port, bool dgram, int code, void* record, xdrRecordFn coder,
                   int64_t deadlineMs, relayDone done) {
    struct addrinfo* list = hostName != nullptr ? ns_getAddrinfoByName_(hostName) : nullptr;
    if (list == nullptr || list->ai_addr == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "ns_getAddrinfoByName_",
                  hostName != nullptr ? hostName : "");
        ns_freeAddrinfo_(list);
        return -1;
    }
    sockaddr_storage addr = {};
    memcpy(&addr, list->ai_addr, list->ai_addrlen < sizeof addr ? list->ai_addrlen : sizeof addr);
    ns_freeAddrinfo_(list);
    setSockAddrPort_(reinterpret_cast<sockaddr*>(&addr), port != 0 ? port : roqPort);
    return startRelay(fname, sender, reinterpret_cast<sockaddr*>(&addr), dgram, code, record, coder,
                      deadlineMs, std::move(done));
}

void serveRelays() {
    relayState& s = state();
    if (s.out.empty())
        return;
    const int64_t now = pfMonoMs();
    // A callback may start a new exchange: it joins the end of the list.
    for (auto it = s.out.begin(); it != s.out.end();) {
        relayAnswer a;
        bool over = stepRelay(*it, &a) != 0;
        if (!over && now >= it->deadline) {
            a.connected = it->step != CONNECTING;
            a.error = ETIMEDOUT;
            if ((logClass & LC_COMM) && !it->timer)
                nq_logmsg(LOG_DEBUG, "%s: no answer from %s by the deadline", it->fname,
                          it->peer.c_str());
            over = true;
        }
        if (!over) {
            ++it;
            continue;
        }
        if (it->oneWay && a.answered) {
            // Written: held for a daemon of this host until it has served it.
            letGoSentConnection(it->chan, reinterpret_cast<const struct sockaddr*>(&it->to));
            it->chan = -1;
            it->fd = -1;
        }
        closeRelay(*it);
        relayDone done = std::move(it->done);
        it = s.out.erase(it);
        if (done)
            done(a);
    }
}

int relayWaitMs() {
    relayState& s = state();
    if (s.out.empty())
        return -1;
    const int64_t now = pfMonoMs();
    int64_t left = INT64_MAX;
    for (const relay& r : s.out) {
        // The sockets are looked at between the loop's waits: often enough
        // that an answer is passed on within a few milliseconds.  A wait
        // has nothing to look at before its end.
        const int64_t mine = r.timer ? r.deadline - now : std::min<int64_t>(r.deadline - now, 5);
        left = std::min(left, mine);
    }
    return left < 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

void resetRelays_() {
    for (relay& r : state().out)
        closeRelay(r);
    state().out.clear();
}
