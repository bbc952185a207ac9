// Socket sets over poll(2).  One pollfd per distinct handle collects what
// the three sets ask of it; the answer is folded back set by set.
#include "platform/sockset.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

void sockSetZero(sockSet* set) {
    if (set)
        set->count = 0;
}

int sockSetHas(const sockSet* set, int handle) {
    if (set == nullptr)
        return 0;
    for (uint32_t i = 0; i < set->count && i < SOCK_SET_SIZE; i++)
        if (set->handles[i] == handle)
            return 1;
    return 0;
}

int sockSetAdd(sockSet* set, int handle) {
    if (set == nullptr || set->count >= SOCK_SET_SIZE || sockSetHas(set, handle))
        return 0;
    set->handles[set->count++] = handle;
    return 1;
}

int sockSetRemove(sockSet* set, int handle) {
    if (set == nullptr)
        return 0;
    for (uint32_t i = 0; i < set->count && i < SOCK_SET_SIZE; i++) {
        if (set->handles[i] != handle)
            continue;
        for (uint32_t j = i + 1; j < set->count; j++)
            set->handles[j - 1] = set->handles[j];
        set->count--;
        return 1;
    }
    return 0;
}

namespace {
// What poll reports that makes a handle count as ready for each set.  A
// socket with an error or a hang-up is readable (the read reports it) and
// writable (the write reports it); an error is also the exceptional state
// in which a connecting socket ends when the connect fails.
const short kReadReady = POLLIN | POLLHUP | POLLERR;
const short kWriteReady = POLLOUT | POLLERR;
const short kExceptReady = POLLPRI | POLLERR;

struct Want {
    sockSet* set;
    short asked;
    short ready;
};

int64_t monoNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The poll entry of a handle in fds, which is sorted by descriptor.
const pollfd& entryOf(const std::vector<pollfd>& fds, int h) {
    return *std::lower_bound(fds.begin(), fds.end(), h,
                             [](const pollfd& p, int fd) { return p.fd < fd; });
}

// Keeps in the set only the handles whose poll answer meets its wish.
int foldBack(sockSet* set, short ready, const std::vector<pollfd>& fds) {
    if (set == nullptr)
        return 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set->count && i < SOCK_SET_SIZE; i++) {
        int h = set->handles[i];
        if (entryOf(fds, h).revents & ready)
            set->handles[kept++] = h;
    }
    set->count = kept;
    return static_cast<int>(kept);
}
}  // namespace

int pfSelect(int /*width*/, sockSet* readSet, sockSet* writeSet, sockSet* exceptSet,
             const struct timeval* timeout) {
    const Want wants[3] = {{readSet, POLLIN, kReadReady},
                           {writeSet, POLLOUT, kWriteReady},
                           {exceptSet, POLLPRI, kExceptReady}};
    // One entry per descriptor, sorted, in an array the thread keeps: the
    // main loop waits here once per request.
    thread_local std::vector<pollfd> fds;
    fds.clear();
    for (const Want& w : wants) {
        if (w.set == nullptr)
            continue;
        for (uint32_t i = 0; i < w.set->count && i < SOCK_SET_SIZE; i++) {
            int h = w.set->handles[i];
            if (h < 0) {
                errno = EBADF;
                return -1;
            }
            fds.push_back(pollfd{h, w.asked, 0});
        }
    }
    std::sort(fds.begin(), fds.end(), [](const pollfd& a, const pollfd& b) { return a.fd < b.fd; });
    size_t kept = 0;
    for (size_t i = 0; i < fds.size(); i++) {
        if (kept > 0 && fds[kept - 1].fd == fds[i].fd)
            fds[kept - 1].events |= fds[i].events;
        else
            fds[kept++] = fds[i];
    }
    fds.resize(kept);

    int64_t deadline = 0;
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            errno = EINVAL;
            return -1;
        }
        deadline = monoNs() + static_cast<int64_t>(timeout->tv_sec) * 1000000000 +
                   static_cast<int64_t>(timeout->tv_usec) * 1000;
    }
    int n;
    for (;;) {
        struct timespec left;
        struct timespec* wait = nullptr;
        if (timeout) {
            int64_t ns = deadline - monoNs();
            if (ns < 0)
                ns = 0;
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
            wait = &left;
        }
        n = ppoll(fds.data(), fds.size(), wait, nullptr);
        if (n >= 0 || errno != EINTR)
            break;
    }
    if (n < 0)
        return -1;
    for (const pollfd& p : fds) {
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    }
    int total = 0;
    for (const Want& w : wants)
        total += foldBack(w.set, w.ready, fds);
    return total;
}
