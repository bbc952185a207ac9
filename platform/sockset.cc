// Socket sets over poll(2), and the kept wait over epoll(7).  One pollfd
// per distinct handle collects what the three sets ask of it; the answer is
// folded back set by set.
#include "platform/sockset.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "platform/nocancel.h"

int sockSetReserve(sockSet* set, uint32_t n) {
    if (set == nullptr || n <= set->room)
        return 1;
    if (n > SOCK_SET_SIZE) {
        errno = ENOMEM;
        return 0;
    }
    // Doubled, so that a set filled one handle at a time is copied only a
    // few times on its way to the limit.
    uint32_t room = std::max<uint32_t>(n, std::min<uint32_t>(2 * set->room, SOCK_SET_SIZE));
    std::unique_ptr<int[]> grown(new (std::nothrow) int[room]);
    if (grown == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    std::copy(set->handles, set->handles + std::min(set->count, set->room), grown.get());
    set->heap = std::move(grown);
    set->handles = set->heap.get();
    set->room = room;
    return 1;
}

int sockSetRemove(sockSet* set, int handle) {
    if (set == nullptr)
        return 0;
    for (uint32_t i = 0; i < set->count && i < set->room; i++) {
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

// The moment (monotonic ns) the next wait of this thread counts its
// time-out from; 0: now.
thread_local int64_t countFromNs = 0;

int64_t monoNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Where the entry of handle h is, or would go, in fds (sorted by
// descriptor).
template <typename Entries>
auto positionOf(Entries& fds, int h) {
    return std::lower_bound(fds.begin(), fds.end(), h,
                            [](const pollfd& p, int fd) { return p.fd < fd; });
}

// The poll entry of a handle in fds; null when fds does not hold it.
const pollfd* entryOf(const std::vector<pollfd>& fds, int h) {
    auto it = positionOf(fds, h);
    return it != fds.end() && it->fd == h ? &*it : nullptr;
}

// Keeps in the set only the handles whose poll answer meets its wish.
int foldBack(sockSet* set, short ready, const std::vector<pollfd>& fds) {
    if (set == nullptr)
        return 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set->count && i < set->room; i++) {
        int h = set->handles[i];
        const pollfd* p = entryOf(fds, h);
        if (p != nullptr && (p->revents & ready))
            set->handles[kept++] = h;
    }
    set->count = kept;
    return static_cast<int>(kept);
}

// What the three sets ask, one entry per descriptor sorted by it; -1 with
// EBADF for a negative handle.
int collect(const Want (&wants)[3], std::vector<pollfd>& fds) {
    fds.clear();
    for (const Want& w : wants) {
        if (w.set == nullptr)
            continue;
        for (uint32_t i = 0; i < w.set->count && i < w.set->room; i++) {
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
    return 0;
}

// The monotonic deadline of a time-out (0 for none); -1 with EINVAL for a
// negative one.
int deadlineOf(const struct timeval* timeout, int64_t* deadline) {
    const int64_t from = countFromNs;
    countFromNs = 0;
    *deadline = 0;
    if (timeout == nullptr)
        return 0;
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
        errno = EINVAL;
        return -1;
    }
    // A wait that only looks is over at once: 0 is a deadline long past.
    if (timeout->tv_sec == 0 && timeout->tv_usec == 0)
        return 0;
    *deadline = (from != 0 ? from : monoNs()) + static_cast<int64_t>(timeout->tv_sec) * 1000000000 +
                static_cast<int64_t>(timeout->tv_usec) * 1000;
    return 0;
}

int64_t nsLeft(int64_t deadline) {
    int64_t ns = deadline - monoNs();
    return ns < 0 ? 0 : ns;
}

int foldAll(const Want (&wants)[3], const std::vector<pollfd>& fds) {
    int total = 0;
    for (const Want& w : wants)
        total += foldBack(w.set, w.ready, fds);
    return total;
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
    int64_t deadline;
    if (collect(wants, fds) != 0 || deadlineOf(timeout, &deadline) != 0)
        return -1;
    int n;
    for (;;) {
        struct timespec left;
        struct timespec* wait = nullptr;
        if (timeout) {
            int64_t ns = nsLeft(deadline);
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
    return foldAll(wants, fds);
}

struct sockWait {
    int epfd = -1;
    // What the kernel watches for this wait: sorted by handle, the events
    // as the last call asked them.
    std::vector<pollfd> watched;
    // The room the kernel reports ready events into: ready's size, and
    // its memory once that outgrows readyLocal.  A few sockets' events
    // lie in the wait itself, so that a wake reads no page of its own for
    // them (readyData).
    std::vector<struct epoll_event> ready;
    static constexpr size_t kReadyLocal = 16;
    struct epoll_event readyLocal[kReadyLocal];
    // The sets as the call that made watched gave them (per set its count,
    // -1 for none, then its handles): a call that gives the same sets asks
    // the same, and is not sorted and merged again.
    std::vector<int> asked;
    // The caller's key for the sets asked (0: none); see pfSelectKept.
    uint64_t askedKey = 0;
    // The time-out as a kernel timer kept in the epoll set: a wait given a
    // time-out arms a timer in the kernel and cancels it again when a
    // datagram comes first, which on a loop that waits once per request is
    // a good share of each request's cost (more still under a hypervisor,
    // where each timer change leaves the guest).  The loop's time-outs all
    // end at the same due time of its periodic timer, so the kept timer is
    // set only when a wait must end sooner than it is set for; one that
    // goes off before the wait's own time-out is set again and the wait
    // goes on.  armedAt: the monotonic time it is set for (0: not set).
    int timerFd = -1;
    bool timerWatched = false;  // registered with epfd
    int64_t armedAt = 0;
    // Handles other calls forgot since the waiting thread last looked,
    // under the registry's lock; forgets counts them, so that a wait whose
    // sets are as before takes no lock while nothing was forgotten (the
    // main loop waits once per request).  forgetsSeen: the count as the
    // waiting thread last took them in (its own).
    std::vector<int> forgotten;
    bool forgotAll = false;  // more than forgotten could hold
    std::atomic<uint32_t> forgets{0};
    uint32_t forgetsSeen = 0;
};

namespace {

struct epoll_event* readyData(sockWait* w) {
    return w->ready.size() <= sockWait::kReadyLocal ? w->readyLocal : w->ready.data();
}

// Every kept wait of the process, so that a handle about to be closed can
// be forgotten by all of them.  One lock guards the list and what each wait
// watches; fork takes it, so a child never sees a change half made.
struct WaitRegistry {
    std::mutex lock;
    std::vector<sockWait*> waits;
};

// Never destroyed: a socket may be closed while static objects go away.
WaitRegistry& registry() {
    alignas(WaitRegistry) static unsigned char storage[sizeof(WaitRegistry)];
    static WaitRegistry* r = ::new (storage) WaitRegistry();
    return *r;
}

void beforeFork() {
    registry().lock.lock();
}

void afterForkParent() {
    registry().lock.unlock();
}

// Drops every registration (the kernel's with the instance): after a
// failed change the next call starts again from nothing.
void dropAll(sockWait* w) {
    if (w->epfd >= 0)
        close(w->epfd);
    w->epfd = -1;
    w->timerWatched = false;
    w->watched.clear();
    w->asked.clear();
    w->askedKey = 0;
    w->forgotten.clear();
}

// Takes in what other calls forgot: those handles are no longer watched,
// and the next sets are compared with nothing.  Under the registry's lock.
void takeForgotten(sockWait* w) {
    w->forgetsSeen = w->forgets.load(std::memory_order_acquire);
    if (w->forgotAll) {
        w->forgotAll = false;
        dropAll(w);
        return;
    }
    if (w->forgotten.empty())
        return;
    for (const int handle : w->forgotten) {
        auto it = positionOf(w->watched, handle);
        if (it != w->watched.end() && it->fd == handle)
            w->watched.erase(it);
    }
    w->forgotten.clear();
    w->asked.clear();
    w->askedKey = 0;
}

void closeTimer(sockWait* w) {
    if (w->timerFd >= 0)
        close(w->timerFd);
    w->timerFd = -1;
    w->timerWatched = false;
    w->armedAt = 0;
}

// The child shares the parent's epoll instances: it drops its own reference
// and starts empty rather than change what the parent watches.
void afterForkChild() {
    WaitRegistry& r = registry();
    for (sockWait* w : r.waits) {
        dropAll(w);
        // The timer is the parent's too: setting it would move the
        // parent's wake-up.
        closeTimer(w);
    }
    r.lock.unlock();
}

int control(int epfd, int op, const pollfd& p) {
    struct epoll_event ev = {};
    ev.events = static_cast<uint32_t>(p.events);  // POLLIN/OUT/PRI are the EPOLL bits
    ev.data.fd = p.fd;
    return epoll_ctl(epfd, op, p.fd, &ev);
}

// Brings the kernel's registrations from w->watched to fds, both sorted.
// 0, or -1 with errno (the wait then watches nothing).
int rewatch(sockWait* w, const std::vector<pollfd>& fds) {
    if (w->epfd < 0) {  // nothing is watched: dropAll emptied the list
        w->epfd = epoll_create1(EPOLL_CLOEXEC);
        if (w->epfd < 0)
            return -1;
    }
    const std::vector<pollfd>& old = w->watched;
    size_t i = 0, j = 0;
    int rc = 0;
    while (rc == 0 && (i < old.size() || j < fds.size())) {
        if (j == fds.size() || (i < old.size() && old[i].fd < fds[j].fd)) {
            // No longer asked for: a socket closed without being forgotten
            // is gone from the kernel already.
            control(w->epfd, EPOLL_CTL_DEL, old[i++]);
        } else if (i == old.size() || fds[j].fd < old[i].fd) {
            rc = control(w->epfd, EPOLL_CTL_ADD, fds[j]);
            if (rc != 0 && errno == EEXIST)
                rc = control(w->epfd, EPOLL_CTL_MOD, fds[j]);
            j++;
        } else {
            if (old[i].events != fds[j].events) {
                rc = control(w->epfd, EPOLL_CTL_MOD, fds[j]);
                if (rc != 0 && errno == ENOENT)
                    rc = control(w->epfd, EPOLL_CTL_ADD, fds[j]);
            }
            i++;
            j++;
        }
    }
    if (rc != 0) {
        int saved = errno;
        dropAll(w);
        errno = saved;
        return -1;
    }
    w->watched = fds;
    return 0;
}

uint32_t countOf(const sockSet* set) {
    return std::min<uint32_t>(set->count, set->room);
}

bool sameSets(const Want (&wants)[3], const std::vector<int>& asked) {
    size_t k = 0;
    for (const Want& w : wants) {
        const int n = w.set ? static_cast<int>(countOf(w.set)) : -1;
        if (k >= asked.size() || asked[k++] != n)
            return false;
        if (n <= 0)
            continue;
        // A few handles each: compared in place rather than by a call.
        if (asked.size() - k < static_cast<size_t>(n))
            return false;
        const int* was = asked.data() + k;
        for (int i = 0; i < n; i++)
            if (was[i] != w.set->handles[i])
                return false;
        k += static_cast<size_t>(n);
    }
    return k == asked.size();
}

void keepSets(const Want (&wants)[3], std::vector<int>& asked) {
    asked.clear();
    for (const Want& w : wants) {
        if (w.set == nullptr) {
            asked.push_back(-1);
            continue;
        }
        const uint32_t n = countOf(w.set);
        asked.push_back(static_cast<int>(n));
        asked.insert(asked.end(), w.set->handles, w.set->handles + n);
    }
}

// foldEvents for many events: sorted once and searched.  Out of the way
// of the waits that wake for a handle or two.
[[gnu::cold]] int foldManyEvents(const Want (&wants)[3], const struct epoll_event* ev, int n) {
    thread_local std::vector<pollfd> fds;
    fds.clear();
    for (int i = 0; i < n; i++)
        fds.push_back(pollfd{ev[i].data.fd, 0, static_cast<short>(ev[i].events)});
    std::sort(fds.begin(), fds.end(), [](const pollfd& a, const pollfd& b) { return a.fd < b.fd; });
    return foldAll(wants, fds);
}

// Keeps in each set the handles the ready events name with what it wishes.
// A wait mostly wakes for one handle: few events are searched in place.
int foldEvents(const Want (&wants)[3], const struct epoll_event* ev, int n) {
    if (n > 8)
        return foldManyEvents(wants, ev, n);
    // A set none of the events can meet keeps nothing, unlooked at (a
    // datagram's wake says nothing to the write and exception sets); one
    // event is looked for alone.
    uint32_t any = 0;
    for (int j = 0; j < n; j++)
        any |= ev[j].events;
    int total = 0;
    for (const Want& w : wants) {
        if (w.set == nullptr)
            continue;
        const uint32_t wish = static_cast<uint32_t>(static_cast<unsigned short>(w.ready));
        uint32_t kept = 0;
        const uint32_t count = countOf(w.set);
        if ((any & wish) == 0) {
            w.set->count = 0;
            continue;
        }
        if (n == 1) {
            const int fd = ev[0].data.fd;
            for (uint32_t i = 0; i < count; i++)
                if (w.set->handles[i] == fd)
                    w.set->handles[kept++] = fd;
            w.set->count = kept;
            total += static_cast<int>(kept);
            continue;
        }
        for (uint32_t i = 0; i < count; i++) {
            const int h = w.set->handles[i];
            uint32_t got = 0;
            for (int j = 0; j < n; j++) {
                if (ev[j].data.fd == h) {
                    got = ev[j].events;
                    break;
                }
            }
            if (got & wish)
                w.set->handles[kept++] = h;
        }
        w.set->count = kept;
        total += static_cast<int>(kept);
    }
    return total;
}

// The event data that marks the kept timer: no handle is negative.
constexpr int kTimerMark = -1;

constexpr int64_t kTimerSlackNs = 1000000;

// True when the kept timer is set for the deadline, for a little later, or
// sooner.
bool timerInTime(const sockWait* w, int64_t deadline) {
    return w->timerWatched && w->armedAt != 0 && w->armedAt <= deadline + kTimerSlackNs;
}

// Sets the kept timer to go off at deadline (monotonic ns) unless it is
// set for that time, for a little later, or sooner.  false when the wait cannot use a kept timer
// (the caller then hands the time-out to epoll_wait).
bool armTimer(sockWait* w, int64_t deadline) {
    if (w->timerFd < 0) {
        w->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (w->timerFd < 0)
            return false;
    }
    if (!w->timerWatched) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = kTimerMark;
        if (epoll_ctl(w->epfd, EPOLL_CTL_ADD, w->timerFd, &ev) != 0 && errno != EEXIST)
            return false;
        w->timerWatched = true;
    }
    // Set up to a millisecond late it is left alone, as epoll_wait's own
    // time-out would round it up: the loop's waits, each computed anew,
    // differ from one another by microseconds.
    if (timerInTime(w, deadline))
        return true;
    struct itimerspec at = {};
    at.it_value.tv_sec = static_cast<time_t>(deadline / 1000000000);
    at.it_value.tv_nsec = static_cast<long>(deadline % 1000000000);
    if (timerfd_settime(w->timerFd, TFD_TIMER_ABSTIME, &at, nullptr) != 0)
        return false;
    w->armedAt = deadline;
    return true;
}

// Takes the kept timer's event out of the n ready events: true when it
// was there.  A timer that went off is read, so that it is no longer ready.
bool takeTimerEvent(sockWait* w, struct epoll_event* ev, int* n) {
    for (int i = 0; i < *n; i++) {
        if (ev[i].data.fd != kTimerMark)
            continue;
        ev[i] = ev[*n - 1];
        --*n;
        uint64_t expiries;
        (void)!read(w->timerFd, &expiries, sizeof expiries);
        w->armedAt = 0;
        return true;
    }
    return false;
}

}  // namespace

sockWait* sockWaitOpen() {
    static std::once_flag forkHandlers;
    std::call_once(forkHandlers,
                   [] { pthread_atfork(beforeFork, afterForkParent, afterForkChild); });
    auto* w = new (std::nothrow) sockWait();
    if (w == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    w->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (w->epfd < 0) {
        int saved = errno;
        delete w;
        errno = saved;
        return nullptr;
    }
    WaitRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    try {
        r.waits.push_back(w);
    } catch (const std::bad_alloc&) {
        close(w->epfd);
        delete w;
        errno = ENOMEM;
        return nullptr;
    }
    return w;
}

void sockWaitClose(sockWait* w) {
    if (w == nullptr)
        return;
    WaitRegistry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.waits.erase(std::remove(r.waits.begin(), r.waits.end(), w), r.waits.end());
        dropAll(w);
        closeTimer(w);
    }
    delete w;
}

namespace {

void forget(int handle, bool tellKernel) {
    WaitRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (sockWait* w : r.waits) {
        auto it = positionOf(w->watched, handle);
        if (it == w->watched.end() || it->fd != handle)
            continue;
        if (tellKernel && w->epfd >= 0)
            control(w->epfd, EPOLL_CTL_DEL, *it);
        // The waiting thread reads what it watches without the lock: it
        // takes the handle out itself, before its next wait.
        try {
            w->forgotten.push_back(handle);
        } catch (const std::bad_alloc&) {
            // Without room to say which, it forgets everything.
            w->forgotAll = true;
        }
        w->forgets.fetch_add(1, std::memory_order_release);
    }
}

std::atomic<uint64_t> forks{0};

void countFork() {
    forks.fetch_add(1, std::memory_order_relaxed);
}

// Counted as it starts and again once it is over in the parent, so that
// a descriptor made by another thread while a fork is under way is not
// taken as this process's alone.  Registered before main, so that no fork
// goes uncounted.
const bool forkCounted = pthread_atfork(countFork, countFork, nullptr) == 0;

}  // namespace

void sockWaitForget(int handle) {
    forget(handle, true);
}

void sockWaitForgetClosing(int handle) {
    forget(handle, false);
}

uint64_t pfForkCount() {
    // Without the handler no count can be trusted: every descriptor is
    // then taken as shared.
    return forkCounted ? forks.load(std::memory_order_relaxed) : UINT64_MAX;
}

uint64_t sockSetsKey() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void pfSelectCountFrom(int64_t monoUs) {
    countFromNs = monoUs > 0 ? monoUs * 1000 : 0;
}

namespace {

// What pfSelectKept's fast test could not settle: takes in what other
// calls forgot, brings the kernel's registrations to the sets and sets the
// kept timer.  The epoll instance to wait on; -1 when poll must do this
// call; -2 (errno set) when the call fails.  Cold: a loop that waits on the
// same sockets comes here only when its sockets or its timer change, and
// this stays off the pages each of its waits runs through.
[[gnu::cold]] int prepareKept(sockWait* w, const Want (&wants)[3], const struct timeval* timeout,
                              bool zero, int64_t deadline, uint64_t setsKey, bool* kept) {
    int epfd = -1;
    std::lock_guard<std::mutex> guard(registry().lock);
    takeForgotten(w);
    // The key is believed only for what the lock-free test saw: once
    // something was forgotten the sets are compared.
    if (w->epfd >= 0 && sameSets(wants, w->asked)) {
        epfd = w->epfd;
        w->askedKey = setsKey;
    } else {
        w->askedKey = 0;
        thread_local std::vector<pollfd> fds;
        if (collect(wants, fds) != 0)
            return -2;
        if (rewatch(w, fds) == 0) {
            keepSets(wants, w->asked);
            w->askedKey = setsKey;
            epfd = w->epfd;
        } else if (errno == EBADF) {
            return -2;
        }
        // Otherwise a handle epoll does not take (a regular file): poll
        // does this call.
    }
    // One more slot: the kept timer's.
    if (epfd >= 0 && w->ready.size() < w->watched.size() + 1)
        w->ready.resize(w->watched.size() + 1);
    *kept = epfd >= 0 && timeout != nullptr && !zero && armTimer(w, deadline);
    return epfd;
}

// The kept timer is among the n ready events: takes it out, and tells
// whether the wait goes on, for only the timer woke it and its own time-out
// is not yet over (a timer set for an earlier wait, or one a fork took
// away, is then set again for this one).  Cold: the timer goes off about
// once per periodic interval, not once per request.
[[gnu::cold]] bool timerWokeIt(sockWait* w, int* n, const struct timeval* timeout, int64_t deadline,
                               bool* kept) {
    std::lock_guard<std::mutex> guard(registry().lock);
    const bool timerOnly = takeTimerEvent(w, readyData(w), n) && *n == 0;
    if (timerOnly && timeout != nullptr && nsLeft(deadline) > 0 && *kept)
        *kept = armTimer(w, deadline);
    return timerOnly && !(timeout != nullptr && nsLeft(deadline) == 0);
}

}  // namespace

int pfSelectKept(sockWait* w, int width, sockSet* readSet, sockSet* writeSet, sockSet* exceptSet,
                 const struct timeval* timeout, uint64_t setsKey) {
    if (w == nullptr)
        return pfSelect(width, readSet, writeSet, exceptSet, timeout);
    const Want wants[3] = {{readSet, POLLIN, kReadReady},
                           {writeSet, POLLOUT, kWriteReady},
                           {exceptSet, POLLPRI, kExceptReady}};
    int64_t deadline;
    if (deadlineOf(timeout, &deadline) != 0)
        return -1;
    int epfd = -1;
    const bool zero = timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0;
    bool kept = false;
    // Nothing forgotten since the last call, the same sets, and the kept
    // timer (when one is wanted) already set in time: everything this wait
    // reads is the waiting thread's own, and no lock is taken.
    if (w->forgets.load(std::memory_order_acquire) == w->forgetsSeen && w->epfd >= 0 &&
        ((setsKey != 0 && setsKey == w->askedKey) || sameSets(wants, w->asked)) &&
        w->ready.size() >= w->watched.size() + 1) {
        w->askedKey = setsKey;
        const bool wantTimer = timeout != nullptr && !zero;
        if (!wantTimer) {
            epfd = w->epfd;
        } else if (timerInTime(w, deadline)) {
            epfd = w->epfd;
            kept = true;
        }
    }
    if (epfd < 0) {
        epfd = prepareKept(w, wants, timeout, zero, deadline, setsKey, &kept);
        if (epfd == -2)
            return -1;
    }
    if (epfd < 0)
        return pfSelect(width, readSet, writeSet, exceptSet, timeout);
    int n;
    for (bool first = true;; first = false) {
        int ms = -1;
        if (timeout != nullptr && !kept) {
            // Rounded up: the wait never ends before its time-out.
            int64_t ns = first ? static_cast<int64_t>(timeout->tv_sec) * 1000000000 +
                                     static_cast<int64_t>(timeout->tv_usec) * 1000
                               : nsLeft(deadline);
            int64_t msLeft = (ns + 999999) / 1000000;
            ms = msLeft > INT_MAX ? INT_MAX : static_cast<int>(msLeft);
        }
        if (zero)
            ms = 0;
        n = pfEpollWait(epfd, readyData(w), static_cast<int>(w->ready.size()), ms);
        if (n < 0) {
            if (errno != EINTR)
                break;
            continue;
        }
        if (!std::any_of(readyData(w), readyData(w) + n,
                         [](const epoll_event& e) { return e.data.fd == kTimerMark; }) ||
            !timerWokeIt(w, &n, timeout, deadline, &kept))
            break;
    }
    if (n < 0)
        return -1;
    return foldEvents(wants, readyData(w), n);
}
