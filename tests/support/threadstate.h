// Tests only: the system call a thread is blocked in, from /proc, so that
// a test acts once another thread or process has reached its wait rather
// than after a fixed time.  No test framework here.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"

namespace testutil {

// The system calls of a sleep, of a wait on a futex (a mutex, a condition)
// and of a wait on descriptors.
inline std::vector<long> sleepCalls() {
    return {
#ifdef SYS_nanosleep
        SYS_nanosleep,
#endif
        SYS_clock_nanosleep};
}
inline std::vector<long> futexCalls() {
    return {SYS_futex};
}
inline std::vector<long> pollCalls() {
    return {
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_select
        SYS_select,
#endif
        SYS_ppoll, SYS_pselect6, SYS_epoll_pwait};
}

// The number of the system call that thread tid of process pid is blocked
// in; -1 while it runs, or when it is gone.  Only reads and opens: safe in
// a child between fork and exit.
inline long blockedCall(pid_t pid, pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/syscall", static_cast<int>(pid),
             static_cast<int>(tid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[32];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    char* end = nullptr;
    const long nr = strtol(text, &end, 10);
    return end == text ? -1 : nr;
}

inline bool blockedIn(pid_t pid, pid_t tid, const std::vector<long>& calls) {
    const long nr = blockedCall(pid, tid);
    for (long c : calls)
        if (nr == c)
            return true;
    return false;
}

// Waits until thread tid of process pid is blocked in one of calls; false
// when timeoutMs passed first.
inline bool awaitBlockedIn(pid_t pid, pid_t tid, const std::vector<long>& calls,
                           long timeoutMs = 60000) {
    const auto until =
        std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(timeoutMs));
    while (!blockedIn(pid, tid, calls)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testutil
