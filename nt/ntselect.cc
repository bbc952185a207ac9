#include "nt/ntselect.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "msg/signals.h"
#include "platform/process.h"
#include "util/errors.h"
#include "util/logger.h"

int NTSelect(int width, sockSet* handleSet, sockSet* readSet, sockSet* writeSet, sockSet* exceptSet,
             const struct timeval* timeout) {
    if (handleSet == nullptr || handleSet->count == 0)
        return selectWithSignals_(width, readSet, writeSet, exceptSet, timeout);
    int watched = handleSet->handles[0];
    std::unique_ptr<sockSet> own;
    if (readSet == nullptr) {
        own.reset(new sockSet);
        sockSetZero(own.get());
        readSet = own.get();
    }
    bool callerHas = sockSetHas(readSet, watched) != 0;
    if (!callerHas && sockSetAdd(readSet, watched) == 0) {
        fprintf(stderr, "NTSelect failed, LastErr=%ld, errno=%ld, nqerrno=%ld\n", 0L,
                static_cast<long>(ENOBUFS), static_cast<long>(nqerrno.load()));
        return -1;
    }
    int n = selectWithSignals_(width, readSet, writeSet, exceptSet, timeout);
    if (n < 0) {
        int err = errno;
        if (!callerHas)
            sockSetRemove(readSet, watched);
        fprintf(stderr, "NTSelect failed, LastErr=%ld, errno=%ld, nqerrno=%ld\n",
                static_cast<long>(err), static_cast<long>(err), static_cast<long>(nqerrno.load()));
        errno = err;
        return -1;
    }
    int ready = sockSetHas(readSet, watched) && isRealKeyEvent(watched) ? 1 : 0;
    if (!callerHas && sockSetRemove(readSet, watched))
        n--;
    if (!ready)
        sockSetRemove(handleSet, watched);
    return n + ready;
}

int isRealKeyEvent(int fd) {
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) < 0) {
        // Not a terminal or pipe that can say: readable is all we know,
        // and an end of file is an event to report too.
        return 1;
    }
    if (pending > 0)
        return 1;
    // A pipe whose writers are gone reads as end of file: report it so
    // that the caller reads the end instead of waiting for ever.
    int watched = fd;
    return pfPollAny(&watched, 1, 0) == 0 ? 1 : 0;
}

uint32_t WaitForMultipleObjects_(uint32_t count, const int* handles, uint32_t timeoutMs) {
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "WaitForMultipleObjects_: Entering (%lu)",
                  static_cast<unsigned long>(count));
    if (count == 0 || handles == nullptr) {
        errno = EINVAL;
        return NT_WAIT_FAILED;
    }
    int timeout = timeoutMs == NT_INFINITE
                      ? -1
                      : static_cast<int>(timeoutMs > 0x7fffffffu ? 0x7fffffffu : timeoutMs);
    int rc = pfPollAny(handles, count, timeout);
    uint32_t result = rc >= 0 ? NT_WAIT_OBJECT_0 + static_cast<uint32_t>(rc)
                              : (rc == -2 ? NT_WAIT_TIMEOUT : NT_WAIT_FAILED);
    if (rc == -2)
        errno = 0;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "WaitForMultipleObjects_: Leaving (%lu) with (%lu)",
                  static_cast<unsigned long>(count), static_cast<unsigned long>(result));
    return result;
}
