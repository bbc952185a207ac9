// The lock state carried over a re-execution.
#include "base/roq/core/lockstate.h"

#include <cstdio>
#include <cstdlib>

#include "base/roq/conf/clusterrec.h"
#include "util/logger.h"

void applyLockFromEnv() {
    const char* text = getenv("NQX_ROQ_LOCK");
    uint32_t* status = myHostPtr != nullptr ? myHostPtr->status : nullptr;
    int flags = 0;
    long when = 0;
    if (text != nullptr && *text != '\0') {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG2, "%s: NQX_ROQ_LOCK=<%s>", "initAndConfig", text);
        if (sscanf(text, "%d %ld", &flags, &when) < 1)
            flags = 0;
    }
    if (flags > 0) {
        setLockState(flags, static_cast<time_t>(when));
        if (status != nullptr) {
            if (flags & ROQ_LOCK_USER)
                status[0] |= HOST_STAT_LOCKED;
            if (flags & ROQ_LOCK_MASTER)
                status[0] |= HOST_STAT_LOCKED_MASTER;
        }
        return;
    }
    setLockState(0, 0);
    if (status != nullptr)
        status[0] &= ~static_cast<uint32_t>(HOST_STAT_LOCKED);
}

std::string lockEnvText(time_t now) {
    int flags = roqLockFlags;
    if (flags == 0)
        return "NQX_ROQ_LOCK=";
    long when = static_cast<long>(roqLockEndTime);
    if (roqLockEndTime != 0 && now > roqLockEndTime) {
        flags &= ~ROQ_LOCK_USER;
        when = 0;
    }
    if (flags == 0)
        return "NQX_ROQ_LOCK=";
    char text[64];
    snprintf(text, sizeof text, "NQX_ROQ_LOCK=%d %ld", flags, when);
    return text;
}

void resetLockState_() {
    setLockState(0, 0);
}
