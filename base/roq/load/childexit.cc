#include "base/roq/load/childexit.h"

#include <sys/wait.h>

#include <cstring>

#include "base/roq/load/corestate.h"
#include "nt/proc.h"
#include "util/logger.h"

namespace {

// The external load program ended by itself (the daemon frees the slot
// before it stops the program): from now on its reports cannot be read,
// which is a read failure of the program.
void logProgramEnd(pid_t pid, int status) {
    static const char fname[] = "childExitCallback";
    if (WIFSIGNALED(status))
        nq_logmsg(LOG_ERR, "%s: EROQ pid %d ended by signal %d (%s); its reports cannot be read",
                  fname, static_cast<int>(pid), WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
        nq_logmsg(LOG_ERR, "%s: EROQ pid %d ended with exit status %d; its reports cannot be read",
                  fname, static_cast<int>(pid), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

void collectEndedChildren(void (*also)(pid_t pid, int status)) {
    // The child table is the one collector: every ended child it holds is
    // taken here, one at a time, and the remembered ones free their slots.
    for (;;) {
        int status = 0;
        pid_t pid = procWaitChld_(0, &status, nullptr, PROC_WNOHANG);
        if (pid < 0) {
            if (status == PROC_WAIT_SYSCALL)
                continue;  // an ended process whose status could not be read
            return;
        }
        if (pid == 0)
            continue;  // a job
        for (int j = 0; j < ROQ_CHILD_SLOTS; j++) {
            if (roqChildPids[j] != pid)
                continue;
            roqChildPids[j] = -1;
            if (j == 0)
                logProgramEnd(pid, status);
            if (j < ROQ_CHILD_STATUS_SLOTS) {
                roqChildEndedPid[j] = pid;
                roqChildEndedStatus[j] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        if (also != nullptr)
            also(pid, status);
    }
}
