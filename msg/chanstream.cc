// Synchronous stream I/O on channels: exact byte counts with a bounded
// number of system calls, and one request with its reply (chanRpc_), the
// form every client-side TCP request takes.  Reply bodies grow with the
// bytes that really arrive, so a peer's length word alone never makes this
// process allocate.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "msg/chan.h"
#include "msg/chanpriv.h"
#include "msg/framing.h"
#include "msg/sock.h"
#include "msg/sockio.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"

using chanpriv::slot;
using chanpriv::validChan;

namespace {

bool streamChan(int chan) {
    return validChan(chan) && slot(chan).type == CH_TYPE_STREAM && slot(chan).handle != -1;
}

// A non-blocking socket that has nothing now: wait for it at most the I/O
// time-out.  true when it became ready.
bool waitFor(int sock, short events) {
    struct pollfd pfd = {sock, events, 0};
    int r;
    do {
        r = poll(&pfd, 1, getIoTimeout_());
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

int chanReader(intptr_t handle, char* buf, int count) {
    return chanRead_(static_cast<int>(handle), buf, count);
}

bool commLog() {
    return (logClass & (LC_COMM | LC_PERFM)) != 0;
}

}  // namespace

int chanRead_(int chan, char* buf, int n) {
    if (!streamChan(chan)) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    if (n <= 0)
        return n;
    const int sock = slot(chan).handle;
    int have = 0;
    for (int calls = 0; calls < CHAN_MAX_IO_CALLS && have < n; ++calls) {
        ssize_t r = recv(sock, buf + have, static_cast<size_t>(n - have), 0);
        if (r > 0) {
            have += static_cast<int>(r);
            continue;
        }
        if (r == 0) {
            // End of file will never bring the missing bytes.
            errno = ECONNRESET;
            nqerrno = NQE_MSG_SYS;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (waitFor(sock, POLLIN))
                continue;
            nqerrno = NQE_TIME_OUT;
            return -1;
        }
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    return have == n ? n : -1;
}

int chanWrite_(int chan, const char* data, int n) {
    if (!streamChan(chan))
        return -1;
    if (n <= 0)
        return n;
    const int sock = slot(chan).handle;
    int sent = 0;
    for (int calls = 0; calls < CHAN_MAX_IO_CALLS && sent < n; ++calls) {
        ssize_t r = send(sock, data + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (r >= 0) {
            sent += static_cast<int>(r);
            continue;
        }
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(sock, POLLOUT))
            continue;
        return -1;
    }
    return sent == n ? n : -1;
}

int chanReadNonBlock_(int chan, char* buf, int n, int timeoutSec) {
    static const char fname[] = "chanReadNonBlock_";
    if (!streamChan(chan)) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    if (io_nonblock_(slot(chan).handle) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "io_nonblock_");
        nqerrno = NQE_FILE_SYS;
        return -1;
    }
    return sockReadWait_(slot(chan).handle, buf, n, timeoutSec);
}

namespace {

// The extra buffer of a request: its length as a 4-byte big-endian word,
// then its bytes.
int writeExtra(int chan, const chanBuffer* extra) {
    uint32_t word = htonl(static_cast<uint32_t>(extra->len));
    if (chanWrite_(chan, reinterpret_cast<const char*>(&word), 4) != 4)
        return -1;
    if (chanWrite_(chan, extra->data, extra->len) != extra->len)
        return -1;
    return 0;
}

// Reads a body of len bytes into a buffer that grows as bytes arrive,
// within the deadline when there is one.
char* readBody(int chan, int len, sockDeadline_* d) {
    int got = 0;
    char* body = d != nullptr
                     ? readGrowingBody_(reinterpret_cast<intptr_t>(d), readByDeadline_, len, &got)
                     : readGrowingBody_(chan, chanReader, len, &got);
    if (body == nullptr && d != nullptr && d->timedOut)
        nqerrno = NQE_TIME_OUT;
    if (body == nullptr && nqerrno == NQE_MSG_SYS && commLog())
        nq_logmsg(LOG_DEBUG, "%s: read only %d bytes", "chanRpc_()", got);
    return body;
}

}  // namespace

int chanRpc_(int chan, chanBuffer* request, chanBuffer* reply, ZEBHeader* replyHeader,
             int timeoutMs) {
    static const char fname[] = "chanRpc_()";
    if (!streamChan(chan)) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    const int sock = slot(chan).handle;
    if (commLog())
        nq_logmsg(LOG_DEBUG, "%s: Entering ... chfd=%d", fname, chan);
    if (request != nullptr) {
        if (commLog())
            nq_logmsg(LOG_DEBUG, "%s: sending %d bytes", fname, request->len);
        if (chanWrite_(chan, request->data, request->len) != request->len)
            return -1;
        chanBuffer* extra = request->forw;
        if (extra != nullptr && extra != request) {
            if (commLog())
                nq_logmsg(LOG_DEBUG, "%s: sending %d extra bytes", fname, extra->len);
            if (writeExtra(chan, extra) != 0)
                return -1;
        }
    }
    if (reply == nullptr)
        return 0;
    if (commLog())
        nq_logmsg(LOG_DEBUG, "%s: waiting for reply timeout=%d ms", fname, timeoutMs);
    // With a time-out, one deadline covers the wait, the header and the
    // body: a peer that sends 8 header bytes and stalls cannot stretch it.
    sockDeadline_ d{sock, pfMonoMs() + timeoutMs, false};
    const bool timed = timeoutMs > 0;
    if (!timed && waitReadableMs_(sock, -1) != 0)
        return -1;
    if (commLog())
        nq_logmsg(LOG_DEBUG, "%s: reading reply header", fname);
    ZEBHeader hdr;
    int rc = timed ? readHeaderThrough_(reinterpret_cast<intptr_t>(&d), readByDeadline_, &hdr)
                   : readHeaderThrough_(chan, chanReader, &hdr);
    if (rc != 0) {
        if (d.timedOut)
            nqerrno = NQE_TIME_OUT;
        return -1;
    }
    if (hdr.length < 0 || hdr.length > CHAN_MAX_MSG_BODY) {
        nqerrno = NQE_SERVER_PROTOCOL;
        return -1;
    }
    if (commLog() && hdr.length > 1048576)
        nq_logmsg(LOG_DEBUG, "%s: reading reply size=%d", fname, hdr.length);
    char* body = nullptr;
    if (hdr.length > 0) {
        body = readBody(chan, hdr.length, timed ? &d : nullptr);
        if (body == nullptr)
            return -1;
    }
    reply->data = body;
    reply->len = hdr.length;
    reply->pos = hdr.length;
    reply->cap = hdr.length;
    if (replyHeader != nullptr)
        *replyHeader = hdr;
    if (commLog())
        nq_logmsg(LOG_DEBUG, "%s: Leaving...repy_size=%d", fname, hdr.length);
    return 0;
}
