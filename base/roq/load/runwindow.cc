// Evaluating the local host's run window.  A day without intervals is
// closed all day; a host configured without a window has been given the
// whole week by the cluster file reader.
#include "base/roq/load/runwindow.h"

#include "base/roq/conf/clusterrec.h"
#include "base/roq/place/timewindow.h"
#include "platform/clock.h"

void chkHostRunWindow() {
    hostNode* host = myHostPtr;
    if (host == nullptr || host->status == nullptr)
        return;
    time_t now = pfTime();
    if (host->windowCheckTime == 0 || host->windowCheckTime > now)
        return;
    weekdayHour at;
    getWeekdayHour(&at, now);
    host->windowCheckTime = now + static_cast<time_t>((24.0 - at.hour) * 3600.0);
    const dayWindow* list = host->week[at.day];
    if (list == nullptr) {
        host->status[0] |= HOST_STAT_LOCKED_WIND;
        return;
    }
    unsigned char open = 0;
    for (; list != nullptr; list = list->next)
        checkWindow(&at, &open, &host->windowCheckTime, list, now);
    if (open)
        host->status[0] &= ~static_cast<uint32_t>(HOST_STAT_LOCKED_WIND);
    else
        host->status[0] |= HOST_STAT_LOCKED_WIND;
}
