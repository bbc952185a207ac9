// The system layer's start.  On Linux the only process-wide preparation is
// the platform layer's (SIGPIPE ignored, the timing divisor); the sockets,
// the channel layer and the process manager need no start of their own.
#include "nt/ntlib.h"

#include "platform/system.h"
#include "util/errors.h"

int initNtLib() {
    if (pfStartOnce() != 0) {
        nqerrno = NQE_SYS_CALL;
        return -1;
    }
    return 0;
}
