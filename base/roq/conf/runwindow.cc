// Evaluating the local host's run window.  A day without intervals is
// closed all day; a host configured without a window has been given the
// whole week by the cluster file reader.
#include "base/roq/conf/runwindow.h"

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/timewindow.h"
#include "platform/clock.h"

void chkHostRunWindow() {
    hostNode* host = myHostPtr;
    if (host == nullptr || host->status == nullptr)
        return;
    switch (windowStatusDue(&host->runWindow)) {
        case 1:
            host->status[0] &= ~static_cast<uint32_t>(HOST_STAT_LOCKED_WIND);
            hostRowChanged(host);
            break;
        case 2:
            host->status[0] |= HOST_STAT_LOCKED_WIND;
            hostRowChanged(host);
            break;
        default:
            break;  // not due yet
    }
}
