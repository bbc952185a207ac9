// Waits over sockets and other descriptors.
//
// NTSelect is the socket wait of the signal emulation that also watches
// one more descriptor (a terminal or a pipe).  WaitForMultipleObjects_
// waits for the first of any number of descriptors to become readable
// (pidfds, eventfds, pipes): poll has no limit on their count.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "platform/sockset.h"

// Results and the endless time-out of WaitForMultipleObjects_.
constexpr uint32_t NT_WAIT_OBJECT_0 = 0;
constexpr uint32_t NT_WAIT_TIMEOUT = 258;
constexpr uint32_t NT_WAIT_FAILED = 0xFFFFFFFFu;
constexpr uint32_t NT_INFINITE = 0xFFFFFFFFu;

// Waits as selectWithSignals_ does over the three sets, and also for the
// first descriptor of handleSet (null or empty: none) to become readable.
// The number of ready sockets plus 1 when that descriptor is ready (it then
// stays in handleSet; otherwise it is removed from it, later ones moving
// down).  The watched descriptor is never left in the caller's sets unless
// the caller put it there.  -1 when the wait failed (a line on stderr).
int NTSelect(int width, sockSet* handleSet, sockSet* readSet, sockSet* writeSet, sockSet* exceptSet,
             const struct timeval* timeout);
// 1 when input is waiting on the terminal (or pipe) descriptor, else 0.
int isRealKeyEvent(int fd);

// NT_WAIT_OBJECT_0 + the lowest index of a readable descriptor,
// NT_WAIT_TIMEOUT when timeoutMs (NT_INFINITE: none) passed, NT_WAIT_FAILED
// with errno set (EBADF for a descriptor that is not open, EINVAL for no
// descriptors).
uint32_t WaitForMultipleObjects_(uint32_t count, const int* handles, uint32_t timeoutMs);
