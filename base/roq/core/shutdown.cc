// The orderly stop.
#include "base/roq/core/shutdown.h"

#include <unistd.h>

#include <cstdio>

#include "base/roq/core/control.h"
#include "base/roq/core/exit.h"
#include "base/roq/core/heldanswer.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/service.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/eroq.h"
#include "cred/passwdsvc.h"
#include "util/logger.h"

void shutdownRoq() {
    setServiceStopPending(10000);
    nq_logmsg(LOG_INFO, "Roq shutting down: shutdown request received");
    // The edits the writer still holds reach the disk, and the answers
    // held for them are given while the sockets are open.
    serveAllHeldAnswers();
    closeRoqSockets();
    removePasswdSocket();
    stopEroqJob("shutdownRoq");
    setServiceStopPending(10000);
    termkservicesForExit();
    setServiceStopPending(10000);
    setServiceStopPending(10000);
    if (roqAuditFlag) {
        auditLog_(LOG_INFO, "<%s>: Daemon stopped successfully by uid <%ld>.", "roq", roqAuditUid);
        auditLog_(LOG_ALERT, "<%s>: Audit stopped successfully.", "roq");
        roqAuditFlag = 0;
        roqAuditUid = 0;
    }
    setServiceStopped(0);
    fflush(nullptr);
    leakCheckForTests();
    _exit(0);
}
