// Datagrams over channels.  A datagram is one whole message; the receive
// returns its real size so that callers decode what arrived and never what
// a header claims.  Refusals reported by the peer's host end a wait at once
// and their reports are drained, so a long-lived client channel stays
// usable however many requests went to a daemon that was down.

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/chanpriv.h"
#include "msg/header.h"
#include "msg/sockio.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"

using chanpriv::slot;
using chanpriv::validChan;

namespace {

bool dgramChan(int chan) {
    return validChan(chan) && slot(chan).type == CH_TYPE_DGRAM && slot(chan).handle != -1;
}

bool refusal(int err) {
    return err == ECONNREFUSED || err == ECONNRESET;
}

}  // namespace

namespace chanpriv {

int sendDgram(int chan, const char* data, int len, const struct sockaddr* peer) {
    if (!dgramChan(chan)) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    if (data == nullptr || len < 0) {
        nqerrno = NQE_MSG_SYS;
        errno = EINVAL;
        return -1;
    }
    chanSlot& s = slot(chan);
    ssize_t r;
    if (s.state == CH_CONNECTED) {
        r = send(s.handle, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    } else {
        if (peer == nullptr) {
            nqerrno = NQE_MSG_SYS;
            errno = EDESTADDRREQ;
            return -1;
        }
        struct sockaddr_storage store;
        socklen_t alen;
        const struct sockaddr* to = peerFor(sockFamily(s.handle), peer, &store, &alen);
        r = sendto(s.handle, data, static_cast<size_t>(len), MSG_NOSIGNAL, to, alen);
    }
    if (r < 0) {
        drainErrQueue(s.handle);
        nqerrno = NQE_MSG_SYS;
        return -1;
    }
    return 0;
}

int rcvDgram(int chan, char* buf, int size, struct sockaddr* from, socklen_t fromSize,
             int timeoutMs, bool resetIsRefusal, const char* fname) {
    if (!dgramChan(chan)) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    if (buf == nullptr || size < 0) {
        nqerrno = NQE_MSG_SYS;
        errno = EINVAL;
        return -1;
    }
    chanSlot& s = slot(chan);
    const bool connected = s.state == CH_CONNECTED;
    const bool blocking = timeoutMs < 0;
    const int64_t deadline = pfMonoMs() + (timeoutMs > 0 ? timeoutMs : 0);
    struct sockaddr_storage ss;
    struct msghdr msg;
    ssize_t n;
    for (;;) {
        if (!blocking) {
            struct timeval tv;
            const struct timeval* wait = nullptr;
            if (timeoutMs > 0) {
                int64_t left = deadline - pfMonoMs();
                if (left < 0)
                    left = 0;
                tv.tv_sec = static_cast<time_t>(left / 1000);
                tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
                wait = &tv;
            }
            int w = waitReadable_(s.handle, wait);
            if (w < 0) {
                nqerrno = NQE_SELECT_SYS;
                return -1;
            }
            if (w == 0) {
                nqerrno = NQE_TIME_OUT;
                return -1;
            }
        }
        struct iovec iov = {buf, static_cast<size_t>(size)};
        memset(&msg, 0, sizeof msg);
        memset(&ss, 0, sizeof ss);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (!connected) {
            msg.msg_name = &ss;
            msg.msg_namelen = sizeof ss;
        }
        n = recvmsg(s.handle, &msg, blocking ? 0 : MSG_DONTWAIT);
        if (n >= 0)
            break;
        int err = errno;
        if (!blocking && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
            // Woken by an error report already consumed: clear the reports
            // and wait for the rest of the time.
            drainErrQueue(s.handle);
            errno = err;
            if (timeoutMs > 0 && pfMonoMs() >= deadline) {
                nqerrno = NQE_TIME_OUT;
                return -1;
            }
            continue;
        }
        drainErrQueue(s.handle);
        errno = err;
        if (blocking)
            nqerrno = NQE_MSG_SYS;
        else if (connected ? err == ECONNREFUSED : (resetIsRefusal && refusal(err)))
            nqerrno = NQE_ROQ_DOWN;
        else
            nqerrno = NQE_MSG_SYS;
        return -1;
    }
    if (from != nullptr && !connected) {
        memset(from, 0, fromSize);
        memcpy(from, &ss, msg.msg_namelen < fromSize ? msg.msg_namelen : fromSize);
    }
    if (!connected && (logClass & LC_COMM)) {
        char text[80];
        const char* t =
            sockaddr_ntop(reinterpret_cast<struct sockaddr*>(&ss), text, sizeof text, 1);
        nq_logmsg(LOG_DEBUG, "%s: datagram is from <%s>", fname, t ? t : "<unknown>");
    }
    // A bad datagram is the sender's fault, not the socket's: errno 0 lets
    // the daemon drop it without treating its socket as broken.
    if (msg.msg_flags & MSG_TRUNC) {
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: datagram longer than %d bytes dropped", fname, size);
        nqerrno = NQE_MSG_SYS;
        errno = 0;
        return -1;
    }
    if (n < getHdrSize_()) {
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: datagram of %d bytes is shorter than a header", fname,
                      static_cast<int>(n));
        nqerrno = NQE_BAD_XDR;
        errno = 0;
        return -1;
    }
    return static_cast<int>(n);
}

}  // namespace chanpriv

int chanSendDgramExt_(int chan, const char* data, int len, const struct sockaddr* peerAddr) {
    return chanpriv::sendDgram(chan, data, len, peerAddr);
}

int chanRcvDgramExt_(int chan, char* buf, int size, struct sockaddr* fromAddr, int timeoutMs) {
    return chanpriv::rcvDgram(chan, buf, size, fromAddr, SOCKADDR_BUF_SIZE, timeoutMs, true,
                              "chanRcvDgramExt_");
}
