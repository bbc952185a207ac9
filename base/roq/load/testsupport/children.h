// Tests only: the programs a test started through the child table, waited
// for and collected, so that the table is left as the test found it.  A
// program that a test kills, or whose output it has read to the end, has
// not always ended yet; left in the table, it is still there for every
// later test of the process, and so becomes part of what they count.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/roq/load/childexit.h"
#include "nt/proc.h"
#include "nt/testhooks.h"

namespace testutil {

// Waits (up to a minute, never expected to take long) until the process
// with this id has ended; it is not collected.
inline bool processEnded(pid_t pid) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    struct pollfd p = {fd, POLLIN, 0};
    const bool gone = poll(&p, 1, 60000) == 1;
    close(fd);
    return gone;
}

// Collects the child table's ended children until it holds no more than
// keep entries; false when some are still running after a minute.
inline bool collectChildrenDownTo(int keep) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        collectEndedChildren(nullptr);
        if (procTableCount_() <= keep)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace testutil
