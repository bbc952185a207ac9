// The system layer's start.  Sockets and the channel layer need no start
// of their own on this platform; the process manager does.
#include "nt/ntlib.h"

#include <cstdlib>
#include <mutex>

#include "nt/proc.h"
#include "platform/system.h"
#include "util/errors.h"

namespace {
std::mutex gStartLock;
bool gStarted = false;
}  // namespace

int initNtLib() {
    std::lock_guard<std::mutex> guard(gStartLock);
    if (gStarted)
        return 0;
    if (pfStartOnce() != 0) {
        nqerrno = NQE_SYS_CALL;
        return -1;
    }
    int rc = initProcTable_(nullptr);
    if (rc != 0) {
        nqerrno = rc;
        return -1;
    }
    gStarted = true;
    return 0;
}
