// Socket sets and the wait over them.
//
// The system's waits take sets of up to 2048 socket handles, more than the C
// library's fd_set can hold (descriptors past 1023 do not fit in it).  A set
// here is a count and an array of handles, so any descriptor value fits and
// only the number of handles is bounded.  The wait runs over poll(2) and, as
// the system expects of it, leaves in each set only the handles found ready.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <memory>

enum { SOCK_SET_SIZE = 2048 };

// Handles a set holds in itself before it takes room on the heap.  The
// daemon's loop waits on a few sockets with several sets, and looks at
// each of them after every wake: sets with room for all 2048 handles in
// place would each start on a page of their own, which a kernel that
// empties the TLB at every system call has the loop miss on again each
// pass.  Small, the loop's sets share a page or two.
enum { SOCK_SET_LOCAL = 10 };

struct sockSet {
    uint32_t count = 0;              // handles in use, at most room
    uint32_t room = SOCK_SET_LOCAL;  // handles the array has room for, up to SOCK_SET_SIZE
    int* handles = local;            // in the order they were added: local, or heap
    std::unique_ptr<int[]> heap;     // the array once the set outgrew local
    int local[SOCK_SET_LOCAL];

    sockSet() = default;
    // handles points into the set itself: a set is filled in place, never
    // copied by value (sockSetCopy copies one set's handles to another).
    sockSet(const sockSet&) = delete;
    sockSet& operator=(const sockSet&) = delete;
};

// Makes room for n handles (at most SOCK_SET_SIZE), keeping those held: 1,
// or 0 with ENOMEM when no memory is left (the set is then as it was).
// Room once made is kept, so a loop's sets stop allocating once grown.
int sockSetReserve(sockSet* set, uint32_t n);

// Inline: the main loop builds and reads its sets once per request.
// Empties the set.
inline void sockSetZero(sockSet* set) {
    if (set)
        set->count = 0;
}
// 1 when the set holds the handle, else 0 (0 for a null set).
inline int sockSetHas(const sockSet* set, int handle) {
    if (set == nullptr)
        return 0;
    const uint32_t n = set->count < set->room ? set->count : set->room;
    const int* h = set->handles;
    for (uint32_t i = 0; i < n; i++)
        if (h[i] == handle)
            return 1;
    return 0;
}
// Adds the handle: 1 when added, 0 when the set holds it already or is full
// (SOCK_SET_SIZE handles, or no memory left to grow it).
inline int sockSetAdd(sockSet* set, int handle) {
    if (set == nullptr || set->count >= SOCK_SET_SIZE || sockSetHas(set, handle))
        return 0;
    if (set->count == set->room && sockSetReserve(set, set->count + 1) == 0)
        return 0;
    set->handles[set->count++] = handle;
    return 1;
}
// Makes to hold the handles of from, in their order: 1, or 0 with ENOMEM
// when to cannot grow to hold them (to then holds as many as fit).  Inline,
// as the loop copies its kept sets at every wait.
inline int sockSetCopy(sockSet* to, const sockSet* from) {
    if (to == nullptr || from == nullptr || to == from)
        return 1;
    const uint32_t n = from->count < from->room ? from->count : from->room;
    const int ok = n <= to->room ? 1 : sockSetReserve(to, n);
    const uint32_t fit = n < to->room ? n : to->room;
    // Mostly a few handles: copied one by one rather than by a call.
    for (uint32_t i = 0; i < fit; ++i)
        to->handles[i] = from->handles[i];
    to->count = fit;
    return ok;
}
// Removes the handle, moving the later handles down one place: 1 when it
// was there, else 0.
int sockSetRemove(sockSet* set, int handle);

// Waits until a handle of the read set is readable, one of the write set
// writable or one of the exception set has an exceptional condition (urgent
// data, or a socket error such as a failed connect), or the time-out runs
// out (null: no limit).  Any set may be null; the width is not used.  On
// return each given set holds only its ready handles.  Returns the number of
// ready handles over the three sets (a handle ready in two sets counts
// twice), 0 on time-out (the sets then empty), -1 with errno on failure (a
// handle that is not open gives EBADF; the sets are then unchanged).  Real
// signals that interrupt the wait do not end it early.
int pfSelect(int width, sockSet* readSet, sockSet* writeSet, sockSet* exceptSet,
             const struct timeval* timeout);

// A wait that keeps its handles registered with the kernel (epoll) from one
// call to the next, for a loop that waits on much the same handles once per
// request: a call whose sets ask what the last one asked hands the kernel
// nothing but the wait itself.  The kernel drops a registration when a
// socket is closed, so a handle a kept wait has watched must be forgotten
// (sockWaitForget) before it is closed: a new socket given the same number
// would otherwise be taken for one already watched and never seen.
struct sockWait;
// A new kept wait; null with errno when the kernel refuses one.
sockWait* sockWaitOpen();
// Closes the wait and its registrations (null: nothing).
void sockWaitClose(sockWait* wait);
// Every kept wait of the process stops watching the handle; called before
// the handle is closed.  Cheap when no wait watches it.
void sockWaitForget(int handle);
// sockWaitForget for a handle whose close drops the kernel's registrations
// itself, because no other descriptor or process holds what it names: the
// waits forget it without a system call each (on a busy server, one less
// for every connection closed).  The caller closes the handle next.
void sockWaitForgetClosing(int handle);
// How many times this process has forked (fork(2) and every call that runs
// the fork handlers), counted from before main: a descriptor made while the
// count stood where it stands now is held by no child.  Children made by
// vfork or posix_spawn share nothing past their exec, and are not counted.
uint64_t pfForkCount();
// pfSelect through the kept wait: the same sets, results and errors (a null
// wait is pfSelect itself).  A handle the kernel cannot watch this way (a
// regular file) makes the call a plain pfSelect.  A child made by fork
// starts with its kept waits empty, so that it never changes its parent's.
//
// setsKey: a caller that can tell, without comparing, that it gives the sets
// it gave the last call on this wait (the same handles in the same order)
// passes the key it gave then; the wait then takes them as asked before.
// Keys come from sockSetsKey(); 0 (no key) has the sets compared.
int pfSelectKept(sockWait* wait, int width, sockSet* readSet, sockSet* writeSet, sockSet* exceptSet,
                 const struct timeval* timeout, uint64_t setsKey = 0);
// A key no other call of this process has had (never 0), for sets whose
// contents a caller has just built.
uint64_t sockSetsKey();
// The caller's own reading of the kernel's monotonic clock, in
// microseconds: the next wait of this thread (pfSelect or pfSelectKept)
// counts its time-out from that moment instead of reading the clock
// again.  For a loop that reads the clock once a pass and computes its
// time-out from that reading, so that the wait ends when the reading and
// the time-out say; called just before the wait, since any wait uses it.
void pfSelectCountFrom(int64_t monoUs);
