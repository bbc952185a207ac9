// Datagrams over channels.  A datagram is one whole message; the receive
// returns its real size so that callers decode what arrived and never what
// a header claims.  Refusals reported by the peer's host end a wait at once
// and their reports are drained, so a long-lived client channel stays
// usable however many requests went to a daemon that was down.

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/chanpriv.h"
#include "msg/header.h"
#include "msg/sockio.h"
#include "platform/clock.h"
#include "platform/nocancel.h"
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

// The destination address of a received datagram from its control data
// (IP_PKTINFO or IPV6_PKTINFO), with the socket's own port; family 0 when
// neither is there.  The storage reads as zeros past the address: the first
// dirty bytes of it are cleared, where an earlier address may lie.  The
// bytes written: none, or the address.
size_t localFromControl(uint16_t port, struct msghdr* msg, struct sockaddr* local, size_t dirty) {
    memset(local, 0, dirty);
    for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
            struct in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(local);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = info.ipi6_addr;
            sin6->sin6_port = port;
            return sizeof(struct sockaddr_in6);
        }
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            auto* sin = reinterpret_cast<struct sockaddr_in*>(local);
            sin->sin_family = AF_INET;
            sin->sin_addr = info.ipi_addr;
            sin->sin_port = port;
            // Keep looking: a dual-stack socket that was asked for both
            // reports both, and the IPv6 form is the one its sends take.
        }
    }
    return local->sa_family == AF_INET ? sizeof(struct sockaddr_in) : 0;
}

// Control data that sends a datagram from local on a socket of the family.
// The length used, or 0 when local gives no address of a usable family.
// Every reply the daemon sends carries it: written straight into buf, the
// one header a message with this much control data has.
size_t sourceControl(int family, const struct sockaddr* local, char* buf, size_t size) {
    if (local == nullptr || local->sa_family == 0)
        return 0;
    struct sockaddr_storage mapped;
    if (family == AF_INET6 && local->sa_family == AF_INET) {
        if (sockAddr4To6_(local, reinterpret_cast<struct sockaddr*>(&mapped)) != 0)
            return 0;
        local = reinterpret_cast<struct sockaddr*>(&mapped);
    }
    if (family == AF_INET6 && local->sa_family == AF_INET6) {
        constexpr size_t space = CMSG_SPACE(sizeof(struct in6_pktinfo));
        if (space > size)
            return 0;
        memset(buf, 0, space);
        auto* c = reinterpret_cast<struct cmsghdr*>(buf);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));
        struct in6_pktinfo info;
        memset(&info, 0, sizeof info);
        info.ipi6_addr = reinterpret_cast<const struct sockaddr_in6*>(local)->sin6_addr;
        memcpy(CMSG_DATA(c), &info, sizeof info);
        return space;
    }
    if (family == AF_INET && local->sa_family == AF_INET) {
        constexpr size_t space = CMSG_SPACE(sizeof(struct in_pktinfo));
        if (space > size)
            return 0;
        memset(buf, 0, space);
        auto* c = reinterpret_cast<struct cmsghdr*>(buf);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo info;
        memset(&info, 0, sizeof info);
        info.ipi_spec_dst = reinterpret_cast<const struct sockaddr_in*>(local)->sin_addr;
        memcpy(CMSG_DATA(c), &info, sizeof info);
        return space;
    }
    return 0;
}

}  // namespace

namespace chanpriv {

int sendDgram(int chan, const char* data, int len, const struct sockaddr* peer,
              const struct sockaddr* local) {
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
        const int family = chanFamily(chan);
        const struct sockaddr* to = peer;
        // A reply goes to an address of its socket's own family, as the
        // receive named it: only another family needs the conversion.
        if (peer->sa_family == family && family == AF_INET6)
            alen = sizeof(struct sockaddr_in6);
        else if (peer->sa_family == family && family == AF_INET)
            alen = sizeof(struct sockaddr_in);
        else
            to = peerFor(family, peer, &store, &alen);
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in6_pktinfo))];
        struct iovec iov = {const_cast<char*>(data), static_cast<size_t>(len)};
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_name = const_cast<struct sockaddr*>(to);
        msg.msg_namelen = alen;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        size_t clen = sourceControl(family, local, control, sizeof control);
        if (clen > 0) {
            msg.msg_control = control;
            msg.msg_controllen = clen;
        }
        r = pfSendmsg(s.handle, &msg, MSG_NOSIGNAL);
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
    // The clock is read only for a wait with a time-out: the daemon's loop
    // receives what its wait reported, once for every request it serves.
    const int64_t deadline = timeoutMs > 0 ? pfMonoMs() + timeoutMs : 0;
    struct sockaddr_storage ss;
    struct msghdr msg;
    ssize_t n;
    for (;;) {
        if (!blocking) {
            int wait = -1;
            if (timeoutMs > 0) {
                int64_t left = deadline - pfMonoMs();
                wait = left < 0 ? 0 : static_cast<int>(left);
            }
            if (waitReadableMs_(s.handle, wait) != 0)
                return -1;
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
        // "At once" never blocks: the daemon's loop receives only what its
        // wait reported, and a datagram that the kernel dropped in between
        // must leave the loop running, not asleep in the receive.
        n = recvmsg(s.handle, &msg, MSG_DONTWAIT);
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

int chanSendDgramFrom_(int chan, const char* data, int len, const struct sockaddr* peerAddr,
                       const struct sockaddr* localAddr) {
    return chanpriv::sendDgram(chan, data, len, peerAddr, localAddr);
}

namespace {

// The headers of a batch receive, kept by each thread that receives in
// batches: the daemon's loop receives on every pass, often a datagram or
// two, and setting up all 64 headers and clearing all 64 addresses each
// time cost more than the receive of those few.  Only what the kernel
// wrote on the last call is set again, and only the buffers that changed.
//
// The entries' addresses read as zeros past what the kernel wrote, as
// cleared ones would; clearing both whole storages on every datagram cost
// more than the rest of its receive.  Once an entry is first used they
// are cleared whole, and after that only the bytes an earlier address may
// have left past the new one (an entry's addresses are the receive's: the
// caller only reads them).
struct batchHeaders {
    static constexpr int kMost = 64;
    struct mmsghdr msgs[kMost];
    struct iovec iovs[kMost];
    alignas(struct cmsghdr) char control[kMost][256];
    // How far each entry's sender and destination may hold other bytes
    // than zeros.
    uint8_t fromDirty[kMost];
    uint8_t localDirty[kMost];
    const chanDgramIn* in = nullptr;  // the entries the headers point into
    int ready = 0;                    // headers set up for in[0, ready)
    int touched = 0;                  // headers the last call may have changed
};
static_assert(sizeof(sockaddr_storage) <= UINT8_MAX, "the dirty marks hold a storage's size");

thread_local std::unique_ptr<batchHeaders> keptHeaders;

batchHeaders& headersFor(chanDgramIn* in, int n) {
    if (!keptHeaders)
        keptHeaders = std::make_unique<batchHeaders>();
    batchHeaders& h = *keptHeaders;
    if (h.in != in) {
        h.in = in;
        h.ready = 0;
        h.touched = 0;
    }
    // The kernel writes back the lengths and flags of the headers it
    // filled, and of the one it tried last.
    for (int i = 0; i < h.touched && i < h.ready; i++) {
        h.msgs[i].msg_hdr.msg_namelen = sizeof in[i].from;
        h.msgs[i].msg_hdr.msg_controllen = sizeof h.control[i];
        h.msgs[i].msg_hdr.msg_flags = 0;
        h.msgs[i].msg_len = 0;
    }
    for (int i = h.ready; i < n; i++) {
        memset(&h.msgs[i], 0, sizeof h.msgs[i]);
        h.msgs[i].msg_hdr.msg_iov = &h.iovs[i];
        h.msgs[i].msg_hdr.msg_iovlen = 1;
        h.msgs[i].msg_hdr.msg_name = &in[i].from;
        h.msgs[i].msg_hdr.msg_namelen = sizeof in[i].from;
        h.msgs[i].msg_hdr.msg_control = h.control[i];
        h.msgs[i].msg_hdr.msg_controllen = sizeof h.control[i];
        h.fromDirty[i] = sizeof in[i].from;
        h.localDirty[i] = sizeof in[i].local;
    }
    if (n > h.ready)
        h.ready = n;
    // The caller may have changed a buffer or its size since.
    for (int i = 0; i < n; i++) {
        h.iovs[i].iov_base = in[i].buf;
        h.iovs[i].iov_len = static_cast<size_t>(in[i].size > 0 ? in[i].size : 0);
    }
    return h;
}

}  // namespace

void chanpriv::forgetBatchHeaders() {
    if (keptHeaders)
        keptHeaders->in = nullptr;
}

int chanRcvDgramBatch_(int chan, chanDgramIn* in, int n) {
    if (!dgramChan(chan) || in == nullptr || n <= 0) {
        nqerrno = NQE_INTERNAL;
        errno = EINVAL;
        return -1;
    }
    if (n > batchHeaders::kMost)
        n = batchHeaders::kMost;
    chanSlot& s = slot(chan);
    batchHeaders& h = headersFor(in, n);
    // One header is read with recvmsg: recvmmsg's batch loop and its
    // extra copies cost the kernel more than a lone datagram's receive.
    int got;
    if (n == 1) {
        const ssize_t len = pfRecvmsg(s.handle, &h.msgs[0].msg_hdr, MSG_DONTWAIT);
        got = len < 0 ? -1 : 1;
        if (len >= 0)
            h.msgs[0].msg_len = static_cast<unsigned>(len);
    } else {
        got = pfRecvmmsg(s.handle, h.msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    }
    // The datagrams received, and the header tried after the last.
    h.touched = got < 0 ? 1 : std::min(n, got + 1);
    if (got < 0) {
        const int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
            chanpriv::drainErrQueue(s.handle);
        errno = err;
        nqerrno = refusal(err) ? NQE_ROQ_DOWN : NQE_MSG_SYS;
        return -1;
    }
    const uint16_t port = chanpriv::chanLocalPort(chan);
    for (int i = 0; i < got; i++) {
        struct msghdr& m = h.msgs[i].msg_hdr;
        // Past the sender's own address the storage reads as zeros, as a
        // cleared one would.
        const size_t named = std::min<size_t>(m.msg_namelen, sizeof in[i].from);
        if (named < h.fromDirty[i])
            memset(reinterpret_cast<char*>(&in[i].from) + named, 0, h.fromDirty[i] - named);
        h.fromDirty[i] = static_cast<uint8_t>(named);
        h.localDirty[i] = static_cast<uint8_t>(localFromControl(
            port, &m, reinterpret_cast<struct sockaddr*>(&in[i].local), h.localDirty[i]));
        const int len = static_cast<int>(h.msgs[i].msg_len);
        in[i].len = (m.msg_flags & MSG_TRUNC) ? -1 : len < getHdrSize_() ? -2 : len;
    }
    return got;
}

int chanRecvPktInfo_(int chan) {
    if (!dgramChan(chan)) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }
    const int sock = slot(chan).handle;
    const int on = 1;
    // One report per datagram: on a dual-stack socket IPV6_PKTINFO names
    // an IPv4 destination as a mapped address, which is also the form its
    // sends take, so asking for IP_PKTINFO as well would only have the
    // kernel build and copy a second report of the same address.
    const bool done = (chanpriv::sockFamily(sock) == AF_INET6 &&
                       setsockopt(sock, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0) ||
                      setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    if (!done) {
        nqerrno = NQE_MSG_SYS;
        return -1;
    }
    return 0;
}
