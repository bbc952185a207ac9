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

enum { SOCK_SET_SIZE = 2048 };

struct sockSet {
    uint32_t count;              // handles in use, at most SOCK_SET_SIZE
    int handles[SOCK_SET_SIZE];  // in the order they were added
};

// Empties the set.
void sockSetZero(sockSet* set);
// Adds the handle: 1 when added, 0 when the set holds it already or is full.
int sockSetAdd(sockSet* set, int handle);
// 1 when the set holds the handle, else 0 (0 for a null set).
int sockSetHas(const sockSet* set, int handle);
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
