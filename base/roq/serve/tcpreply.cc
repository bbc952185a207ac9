#include "base/roq/serve/tcpreply.h"

#include <cerrno>
#include <cstdlib>

#include "msg/chan.h"
#include "platform/clock.h"
#include "util/params.h"

namespace {

struct ReplyState {
    int64_t deadline = 0;  // pfMonoMs by which the queued replies must be out; 0 none
    bool closing = false;  // close once the queued replies are out
};
ReplyState replyState[CLIENT_MAP_SIZE];

bool tracked(int chan) {
    return chan >= 0 && chan < CLIENT_MAP_SIZE;
}

}  // namespace

int tcpReplyTimeoutMs() {
    const char* t = nqParamValue(NQP_NQX_API_RECVTIMEOUT);
    const int secs = t != nullptr ? atoi(t) : 0;
    return (secs > 0 && secs < 86400 ? secs : 20) * 1000;
}

int tcpQueueReply(int chan, const char* data, int len) {
    if (len < 0 || data == nullptr)
        return -1;
    // Straight from the caller's buffer: copying a reply of tens of kB into
    // a fresh zeroed block first, only for the socket to take it whole at
    // once, was a good share of a large reply's cost.
    const int r = chanSendOrEnqueue_(chan, data, len);
    if (r == -2)
        return chanWrite_(chan, data, len) == len ? 0 : -1;
    if (r < 0)
        return -1;
    if (r == 1 && tracked(chan) &&
        (chanSendQueued_(chan) > TCP_REPLY_CONN_BYTES ||
         tcpQueuedReplyBytes() > TCP_REPLY_TOTAL_BYTES)) {
        // The loop's sweep drops it before its next wait: the handler
        // that queued this may still use the connection's record.
        replyState[chan].deadline = 1;
        errno = ENOBUFS;
        return -1;
    }
    if (r == 1 && tracked(chan) && replyState[chan].deadline == 0)
        replyState[chan].deadline = pfMonoMs() + tcpReplyTimeoutMs();
    return 0;
}

int64_t tcpQueuedReplyBytes() {
    int64_t n = 0;
    for (int chan = 0; chan < CLIENT_MAP_SIZE; chan++)
        if (replyState[chan].deadline != 0)
            n += chanSendQueued_(chan);
    return n;
}

bool tcpMarkCloseWhenSent(int chan) {
    if (!tracked(chan) || !chanSendPending_(chan))
        return false;
    replyState[chan].closing = true;
    return true;
}

int64_t tcpReplyDeadline(int chan) {
    return tracked(chan) ? replyState[chan].deadline : 0;
}

bool tcpClosingWhenSent(int chan) {
    return tracked(chan) && replyState[chan].closing;
}

void tcpRepliesSent(int chan) {
    if (tracked(chan))
        replyState[chan].deadline = 0;
}

void tcpReplyForget(int chan) {
    if (tracked(chan))
        replyState[chan] = ReplyState{};
}

void resetTcpReply_() {
    for (ReplyState& s : replyState)
        s = ReplyState{};
}
