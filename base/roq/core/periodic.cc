// The periodic work.  This first form re-arms the timer and reports the
// i/o counters every ninth pass; load sampling, the master's announcements,
// the dynamic host's joins and the configuration requests join it as they
// land.
#include "base/roq/core/periodic.h"

#include "base/roq/core/perf.h"
#include "base/roq/core/timer.h"

int ioCounterTick = 0;
int confRequestedTcp = 0;

void periodic(int* readLoadFlag) {
    (void)readLoadFlag;
    timerInit();
    if (++ioCounterTick > 8) {
        ioCounterTick = 0;
        logIOCounters();
    }
}
