// One message over a fresh TCP connection.
#include "base/roq/load/tcponce.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/roq/load/permcheck.h"
#include "msg/chan.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/params.h"

int sendOnceOverTcp(const char* fname, const struct sockaddr_storage* to, const char* buf, int len,
                    bool logRefused) {
    const int chan = chanClientSocketExt_(to->ss_family, SOCK_STREAM, 0, CHAN_OPT_PRIV_IF_ROOT);
    if (chan < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "chanClientSocketExt_");
        return -2;
    }
    struct linger lg = {1, 30};
    if (setsockopt(chanSock_(chan), SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0)
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "setsockopt");
    int secs = 5;
    if (const char* t = nqParamValue(NQP_NQX_API_CONNTIMEOUT); t != nullptr && atoi(t) >= 1)
        secs = atoi(t);
    struct sockaddr_storage copy = *to;
    int rc = 0;
    if (chanConnectExt_(chan, reinterpret_cast<struct sockaddr*>(&copy), secs * 1000) < 0) {
        if (logRefused)
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "chanConnectExt_");
        rc = -1;
    } else if (chanWrite_(chan, buf, len) != len) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "chanWrite_");
        rc = -2;
    }
    if (rc == 0)
        closeSentConnection(chan, reinterpret_cast<const struct sockaddr*>(to));
    else
        chanClose_(chan);
    return rc;
}

namespace {

struct heldConn {
    int chan;
    int sock;  // the channel's socket: a channel closed elsewhere is not ours
    int64_t untilMs;
};

// Few are ever held: one per local peer and message kind until it is
// served.  Past the bound the oldest goes first.
constexpr size_t kHeldMax = 64;
constexpr int64_t kHoldMs = 5000;

std::vector<heldConn>& held() {
    static auto* h = new std::vector<heldConn>();
    return *h;
}

bool stillOurs(const heldConn& c) {
    return chanSock_(c.chan) == c.sock;
}

// The peer has closed its end, or the connection failed: nothing more
// comes of holding it.
bool peerFinished(const heldConn& c) {
    struct pollfd p = {c.sock, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) != 0;
}

void letGo(const heldConn& c) {
    if (stillOurs(c))
        chanClose_(c.chan);
}

void letGoFinished() {
    const int64_t now = pfMonoMs();
    auto& h = held();
    for (auto it = h.begin(); it != h.end();) {
        if (!stillOurs(*it) || now >= it->untilMs || peerFinished(*it)) {
            letGo(*it);
            it = h.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void closeSentConnection(int chan, const struct sockaddr* to) {
    letGoFinished();
    if (chan < 0)
        return;
    if (to == nullptr || !senderIsLocal_(to)) {
        chanClose_(chan);
        return;
    }
    auto& h = held();
    if (h.size() >= kHeldMax) {
        letGo(h.front());
        h.erase(h.begin());
    }
    h.push_back({chan, chanSock_(chan), pfMonoMs() + kHoldMs});
}

int heldSentConnections_() {
    letGoFinished();
    return static_cast<int>(held().size());
}

void resetSentConnections_() {
    for (const heldConn& c : held())
        letGo(c);
    held().clear();
}
