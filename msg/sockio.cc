// Exact-length socket and pipe I/O and the one-socket wait.  Every loop
// here is bounded, by a call count or by a deadline, so that a peer that
// sends nothing can never hold the caller for ever.

#include "msg/sockio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "msg/framing.h"
#include "msg/handle.h"
#include "msg/header.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

constexpr int kDefaultIoTimeoutMs = 20000;
int ioTimeoutMs = 0;  // 0 until read

bool notYet(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

int timevalMs(const struct timeval* tv) {
    if (tv == nullptr)
        return -1;
    if (tv->tv_sec < 0 || tv->tv_usec < 0)
        return 0;
    int64_t ms = static_cast<int64_t>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool badArgs(int fd, const void* buf, int n) {
    if (fd < 0 || n < 0 || (buf == nullptr && n > 0)) {
        nqerrno = NQE_BAD_ARGS;
        errno = EINVAL;
        return true;
    }
    return false;
}

// Puts a blocking pipe into non-blocking mode for one call and back after.
class NonBlockScope {
  public:
    explicit NonBlockScope(int fd) : fd_(fd) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
            restore_ = flags;
    }
    ~NonBlockScope() {
        if (restore_ >= 0) {
            int saved = errno;
            fcntl(fd_, F_SETFL, restore_);
            errno = saved;
        }
    }
    NonBlockScope(const NonBlockScope&) = delete;
    NonBlockScope& operator=(const NonBlockScope&) = delete;

  private:
    int fd_;
    int restore_ = -1;
};

// One transfer that does not block: bytes moved, 0 for end of file on a
// read, -1 with errno.
ssize_t moveOnce(int fd, bool sock, bool reading, char* p, size_t len) {
    if (sock)
        return reading ? recv(fd, p, len, MSG_DONTWAIT)
                       : send(fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    return reading ? read(fd, p, len) : write(fd, p, len);
}

// The timed transfer loop shared by the nb_ and I/O-time-out helpers:
// transfer what is left; done when nothing is left; past the deadline
// ETIMEDOUT; else wait for the descriptor at most sliceMs and go again.
int timedTransfer(int fd, char* buf, int n, int timeoutMs, int sliceMs, bool reading) {
    if (badArgs(fd, buf, n))
        return -1;
    if (n == 0)
        return 0;
    const int64_t start = pfMonoMs();
    const bool sock = isSocket_(fd) != 0;
    NonBlockScope scope(sock ? -1 : fd);
    if (sliceMs < 1)
        sliceMs = 1;
    int left = n;
    char* p = buf;
    for (;;) {
        ssize_t r = moveOnce(fd, sock, reading, p, static_cast<size_t>(left));
        if (r > 0) {
            p += r;
            left -= static_cast<int>(r);
        } else if (r == 0 && reading) {
            errno = ECONNRESET;
            return -1;
        } else if (r < 0 && !notYet(errno)) {
            if (!reading && (errno == EPIPE || errno == ECONNRESET)) {
                errno = EPIPE;
                nqerrno = NQE_LOST_CONNECTION;
            }
            return -1;
        }
        if (left == 0)
            return n;
        if (pfMonoMs() - start > timeoutMs) {
            errno = ETIMEDOUT;
            return -1;
        }
        // In place of a plain sleep: the same bound, but woken as soon as
        // the descriptor is ready.
        struct pollfd pfd = {fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
        poll(&pfd, 1, sliceMs);
    }
}

}  // namespace

int getIoTimeout_() {
    if (ioTimeoutMs > 0)
        return ioTimeoutMs;
    int ms = kDefaultIoTimeoutMs;
    const char* text = nqParamValue(NQP_NQX_IO_TIMEOUT);
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        errno = 0;
        long secs = strtol(text, &end, 10);
        if (errno == 0 && end != text && *end == '\0' && secs > 0)
            ms = secs >= INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : static_cast<int>(secs) * 1000;
    }
    ioTimeoutMs = ms;
    return ms;
}

void resetIoTimeout_() {
    ioTimeoutMs = 0;
}

int sockWait_(int sock, int* events, const struct timeval* timeout) {
    if (sock < 0 || events == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    const int want = *events;
    struct pollfd pfd = {sock, 0, 0};
    if (want & SOCK_EV_READ)
        pfd.events |= POLLIN;
    if (want & SOCK_EV_WRITE)
        pfd.events |= POLLOUT;
    if (want & SOCK_EV_EXCEPT)
        pfd.events |= POLLPRI;
    const int ms = timevalMs(timeout);
    int r;
    do {
        pfd.revents = 0;
        r = poll(&pfd, 1, ms);
    } while (r < 0 && errno == EINTR);
    *events = 0;
    if (r <= 0)
        return r;
    if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // As a select would: a hang-up or a pending error makes a socket
    // readable and writable; an error is also an exception.
    if ((want & SOCK_EV_READ) && (pfd.revents & (POLLIN | POLLHUP | POLLERR)))
        *events |= SOCK_EV_READ;
    if ((want & SOCK_EV_WRITE) && (pfd.revents & (POLLOUT | POLLHUP | POLLERR)))
        *events |= SOCK_EV_WRITE;
    if ((want & SOCK_EV_EXCEPT) && (pfd.revents & (POLLPRI | POLLERR)))
        *events |= SOCK_EV_EXCEPT;
    return *events ? 1 : 0;
}

int waitReadable_(int sock, const struct timeval* timeout) {
    int ev = SOCK_EV_READ;
    return sockWait_(sock, &ev, timeout);
}

int waitReadableSec_(int sock, int seconds) {
    int64_t ms = static_cast<int64_t>(seconds) * 1000;
    return waitReadableMs_(sock, seconds <= 0 ? -1 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

int waitReadableMs_(int sock, int timeoutMs) {
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int r = waitReadable_(sock, timeoutMs >= 0 ? &tv : nullptr);
    if (r < 0) {
        nqerrno = NQE_SELECT_SYS;
        return -1;
    }
    if (r == 0) {
        nqerrno = NQE_TIME_OUT;
        return -1;
    }
    return 0;
}

int sockWaitConnect_(int sock, int timeoutMs, int* err, bool* exception) {
    const int64_t deadline = timeoutMs < 0 ? 0 : pfMonoMs() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            int64_t left = deadline - pfMonoMs();
            wait = left < 0 ? 0 : static_cast<int>(left);
        }
        struct pollfd pfd = {sock, POLLOUT | POLLPRI, 0};
        int r = poll(&pfd, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            errno = ETIMEDOUT;
            nqerrno = NQE_TIME_OUT;
            return -1;
        }
        if (r < 0 || (pfd.revents & POLLNVAL)) {
            if (r > 0)
                errno = EBADF;
            nqerrno = NQE_SELECT_SYS;
            return -1;
        }
        if (exception != nullptr)
            *exception = (pfd.revents & (POLLPRI | POLLERR)) != 0;
        *err = 0;
        socklen_t len = sizeof *err;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, err, &len) != 0)
            *err = errno;
        return 0;
    }
}

int sockReadFix_(int sock, char* buf, int n) {
    if (badArgs(sock, buf, n))
        return -1;
    const int limit = n > 3072000 ? 300000 : 3000;
    int left = n;
    char* p = buf;
    for (int calls = 0; left > 0; ++calls) {
        if (calls >= limit) {
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t r = recv(sock, p, static_cast<size_t>(left), 0);
        if (r > 0) {
            p += r;
            left -= static_cast<int>(r);
        } else if (r == 0 || errno == ECONNRESET) {
            errno = ECONNRESET;
            return -1;
        } else if (!notYet(errno)) {
            return -1;  // a hard failure will not mend by asking again
        }
    }
    return n;
}

int sockWriteFix_(int sock, const char* buf, int n) {
    if (badArgs(sock, buf, n))
        return -1;
    int left = n;
    const char* p = buf;
    for (int calls = 0; left > 0; ++calls) {
        if (calls >= 3000) {
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t r = send(sock, p, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (r > 0) {
            p += r;
            left -= static_cast<int>(r);
        } else if (r < 0 && !notYet(errno)) {
            if (errno == EPIPE)
                errno = ECONNRESET;
            return -1;
        }
    }
    return n;
}

int nb_read_fix(int fd, char* buf, int n, int timeoutMs) {
    return timedTransfer(fd, buf, n, timeoutMs, timeoutMs / 2, true);
}

int nb_write_fix(int fd, const char* buf, int n, int timeoutMs) {
    return timedTransfer(fd, const_cast<char*>(buf), n, timeoutMs, timeoutMs / 2, false);
}

int nb_read_timeo(int fd, char* buf, int n) {
    int t = getIoTimeout_();
    return timedTransfer(fd, buf, n, t, t / 20, true);
}

int nb_write_timeo(int fd, const char* buf, int n) {
    int t = getIoTimeout_();
    return timedTransfer(fd, const_cast<char*>(buf), n, t, t / 20, false);
}

int sockReadTimeo_(int sock, char* buf, int n) {
    return nb_read_timeo(sock, buf, n);
}

int sockWriteTimeo_(int sock, const char* buf, int n) {
    return nb_write_timeo(sock, buf, n);
}

int b_read_fix(int fd, char* buf, int n) {
    if (badArgs(fd, buf, n))
        return -1;
    const bool sock = isSocket_(fd) != 0;
    ssize_t r;
    do {
        r = sock ? recv(fd, buf, static_cast<size_t>(n), 0) : read(fd, buf, static_cast<size_t>(n));
    } while (r < 0 && errno == EINTR);
    if (r > 0 || n == 0)
        return static_cast<int>(r);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return -1;
    // End of file is the Linux form of a pipe whose writer went away.
    errno = ECONNRESET;
    return -1;
}

int b_write_fix(int fd, const char* buf, int n) {
    if (badArgs(fd, buf, n))
        return -1;
    const bool sock = isSocket_(fd) != 0;
    ssize_t r = sock ? send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL)
                     : write(fd, buf, static_cast<size_t>(n));
    if (r == n)
        return n;
    int err = errno;
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "b_write_fix(): sent %d bytes out of %d bytes, errno = %d",
                  static_cast<int>(r), n, err);
    errno = err;
    return -1;
}

int sockReadWait_(int sock, char* buf, int n, int seconds) {
    if (badArgs(sock, buf, n))
        return -1;
    int left = n;
    char* p = buf;
    while (left > 0) {
        if (waitReadableSec_(sock, seconds) < 0)
            return -1;
        ssize_t r = recv(sock, p, static_cast<size_t>(left), MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            left -= static_cast<int>(r);
        } else if (r == 0) {
            errno = ECONNRESET;
            return -1;
        } else if (!notYet(errno)) {
            return -1;
        }
    }
    return n;
}

int readByDeadline_(intptr_t handle, char* buf, int n) {
    auto* d = reinterpret_cast<sockDeadline_*>(handle);
    if (d == nullptr || badArgs(d->sock, buf, n))
        return -1;
    int have = 0;
    while (have < n) {
        ssize_t r = recv(d->sock, buf + have, static_cast<size_t>(n - have), MSG_DONTWAIT);
        if (r > 0) {
            have += static_cast<int>(r);
            continue;
        }
        if (r == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (!notYet(errno))
            return -1;
        const int64_t left = d->deadline - pfMonoMs();
        if (left <= 0) {
            d->timedOut = true;
            errno = ETIMEDOUT;
            nqerrno = NQE_TIME_OUT;
            return -1;
        }
        struct pollfd pfd = {d->sock, POLLIN, 0};
        if (poll(&pfd, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left)) < 0 && errno != EINTR)
            return -1;
    }
    return n;
}

char* sockReadMsg_(int sock, int* size) {
    int ignored;
    if (size == nullptr)
        size = &ignored;
    *size = -1;
    // One deadline for the whole message: a peer that sends part of a
    // header and stalls gets the time-out at the time-out.
    sockDeadline_ d{sock, pfMonoMs() + getIoTimeout_(), false};
    const auto handle = reinterpret_cast<intptr_t>(&d);
    ZEBHeader hdr;
    int rc = readHeaderThrough_(handle, readByDeadline_, &hdr);
    if (rc != 0 || hdr.length < 0) {
        nqerrno = d.timedOut ? NQE_TIME_OUT : NQE_MSG_SYS;
        return nullptr;
    }
    *size = hdr.length;
    if (hdr.length == 0) {
        nqerrno = NQE_NO_ERR;
        return nullptr;
    }
    char* body = readGrowingBody_(handle, readByDeadline_, hdr.length, nullptr);
    if (body == nullptr && d.timedOut)
        nqerrno = NQE_TIME_OUT;
    return body;
}

char* readGrowingBody_(intptr_t handle, int (*reader)(intptr_t, char*, int), int len, int* got) {
    constexpr int kStep = 1 << 20;
    char* body = nullptr;
    int have = 0;
    while (have < len) {
        if (got != nullptr)
            *got = have;
        int chunk = len - have < kStep ? len - have : kStep;
        char* grown = static_cast<char*>(realloc(body, static_cast<size_t>(have) + chunk));
        if (grown == nullptr) {
            free(body);
            nqerrno = NQE_NO_MEM;
            return nullptr;
        }
        body = grown;
        if (reader(handle, body + have, chunk) != chunk) {
            free(body);
            nqerrno = NQE_MSG_SYS;
            return nullptr;
        }
        have += chunk;
    }
    if (got != nullptr)
        *got = have;
    return body;
}

int readHeaderThrough_(intptr_t handle, int (*reader)(intptr_t, char*, int), ZEBHeader* hdr) {
    char hbuf[24];
    XDR xdrs;
    xdrmem_create(&xdrs, hbuf, sizeof hbuf, XDR_DECODE);
    initZEBHeader_(hdr);
    int rc = readDecodeHdr_(handle, hbuf, reader, &xdrs, hdr);
    xdr_destroy(&xdrs);
    return rc;
}
