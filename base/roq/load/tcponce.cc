// One message over a fresh TCP connection, and the connections held until
// a daemon of this host has served theirs.
#include "base/roq/load/tcponce.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/roq/load/relay.h"
#include "base/roq/load/testhooks.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/reply.h"
#include "msg/chan.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/loopwork.h"
#include "util/params.h"

int sendOnceOverTcp(const char* fname, const struct sockaddr_storage* to, const char* buf, int len,
                    bool logRefused, std::function<void(int rc)> done) {
    int secs = 5;
    if (const char* t = nqParamValue(NQP_NQX_API_CONNTIMEOUT); t != nullptr && atoi(t) >= 1)
        secs = atoi(t);
    const int rc = relaySendOnce(
        fname, reinterpret_cast<const struct sockaddr*>(to), buf, len, 30, secs * 1000LL,
        [fname, logRefused, done = std::move(done)](const relayAnswer& a) {
            int rc = 0;
            if (!a.answered) {
                errno = a.error;
                if (!a.connected && logRefused)
                    nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "chanConnectExt_");
                else if (a.connected)
                    nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "chanWrite_");
                rc = a.connected ? -2 : -1;
            }
            if (done)
                done(rc);
        });
    if (rc != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "chanClientSocketExt_");
        return -2;
    }
    return 0;
}

namespace {

struct heldConn {
    int chan;
    int sock;
    // The socket's own inode: a channel closed elsewhere (a reset of the
    // channel table) may give its number and descriptor to a new socket,
    // which is not ours to close.
    ino_t ino;
    int64_t untilMs;
    struct sockaddr_storage peer;
};

struct SentState {
    std::vector<heldConn> held;
};

SentState& sent() {
    static SentState s;
    return s;
}

ino_t inodeOf(int sock) {
    struct stat st;
    return sock >= 0 && fstat(sock, &st) == 0 ? st.st_ino : 0;
}

bool stillOurs(const heldConn& c) {
    return c.sock >= 0 && chanSock_(c.chan) == c.sock && inodeOf(c.sock) == c.ino;
}

// The peer has closed its end, or the connection failed.  Whatever it sent
// before is read and dropped: nothing is answered on these connections.
bool peerDone(int sock) {
    char scratch[512];
    for (int i = 0; i < 8; i++) {
        const ssize_t n = recv(sock, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    return false;
}

// The send's linger would make the close wait for the peer to acknowledge
// the end, a delayed acknowledgement (about 40 ms) when the peer has not
// closed; the loop must not wait.
void closeHeld(const heldConn& c) {
    closeWithoutWait(c.chan);
}

void dropForeign() {
    auto& h = sent().held;
    for (auto it = h.begin(); it != h.end();)
        it = stillOurs(*it) ? it + 1 : h.erase(it);
}

}  // namespace

void letGoSentConnection(int chan, const struct sockaddr* to) {
    sentConnectionsServe(pfMonoMs());
    if (chan < 0)
        return;
    const int sock = chanSock_(chan);
    if (to == nullptr || sock < 0 || !senderIsLocal_(to)) {
        // A peer that went away after the write would hold a lingering
        // close for the linger's whole 30 s.
        closeWithoutWait(chan);
        return;
    }
    auto& h = sent().held;
    if (h.size() >= kSentHeldMax) {
        if (stillOurs(h.front()))
            closeHeld(h.front());
        h.erase(h.begin());
    }
    heldConn c = {chan, sock, inodeOf(sock), pfMonoMs() + kSentHoldMs, {}};
    const socklen_t len =
        to->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    memcpy(&c.peer, to, len);
    h.push_back(c);
    loopSideWorkAdded();
}

int sentConnectionsWatch(sockSet* readSet, int64_t nowMs) {
    auto& h = sent().held;
    if (h.empty())
        return -1;
    // A descriptor that is no longer ours may be closed: it would fail
    // the whole wait.
    dropForeign();
    int64_t soonest = -1;
    for (const heldConn& c : h) {
        if (readSet != nullptr)
            sockSetAdd(readSet, c.sock);
        if (soonest < 0 || c.untilMs < soonest)
            soonest = c.untilMs;
    }
    if (soonest < 0)
        return -1;
    const int64_t left = soonest - nowMs;
    return left <= 0 ? 0 : left > kSentHoldMs ? kSentHoldMs : static_cast<int>(left);
}

void sentConnectionsServe(int64_t nowMs) {
    auto& h = sent().held;
    if (h.empty())
        return;
    const int saved = errno;
    for (auto it = h.begin(); it != h.end();) {
        if (!stillOurs(*it)) {
            it = h.erase(it);
            continue;
        }
        const bool late = nowMs >= it->untilMs;
        if (!late && !peerDone(it->sock)) {
            ++it;
            continue;
        }
        if (late && (logClass & LC_COMM)) {
            char text[80];
            nq_logmsg(
                LOG_DEBUG, "%s: %s did not close the connection in %d ms; closed here",
                "sentConnectionsServe",
                addrText(reinterpret_cast<const struct sockaddr*>(&it->peer), text, sizeof text),
                static_cast<int>(kSentHoldMs));
        }
        closeHeld(*it);
        it = h.erase(it);
    }
    errno = saved;
}

int heldSentConnections_() {
    dropForeign();
    return static_cast<int>(sent().held.size());
}

void resetSentConnections_() {
    for (const heldConn& c : sent().held)
        if (stillOurs(c))
            closeHeld(c);
    sent().held.clear();
}
