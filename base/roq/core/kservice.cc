// Kernel-service supervision.  Starting, stopping and watching the two
// services are first forms that record their calls, so that the control
// requests that use them can be followed.
#include "base/roq/core/kservice.h"

#include "base/roq/conf/clusterrec.h"
#include "base/roq/core/callrecord.h"
#include "base/roq/core/startup.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/params.h"

kserviceRec druRec = {"dru", -1, 0, -1, -1, 0};
kserviceRec kaxdRec = {"kaxd", -1, 0, -1, -1, 0};

time_t rexHeartbeatTime = 0;
time_t sbdHeartbeatTime = 0;
time_t sbdReportHeartbeatTime = 0;
int rexCounter = 0;

namespace {
int managed = 1;

void clearLocalStatus(uint32_t bits) {
    if (myHostPtr != nullptr && myHostPtr->status != nullptr)
        myHostPtr->status[0] &= ~bits;
}
}  // namespace

int kserviceEnabled() {
    return zebEnabled && managed ? 1 : 0;
}

int startkservice(kserviceRec* rec) {
    recordCall("startkservice(%s)", rec->name);
    rec->lastAttempt = time(nullptr);
    return -1;
}

void termkservice(kserviceRec* rec) {
    if (rec->name == nullptr || rec->pid < 0)
        return;
    recordCall("termkservice(%s)", rec->name);
}

void resetkservice(kserviceRec* rec) {
    rec->pid = -1;
    rec->lastStatus = -1;
    rec->lastOk = -1;
    rec->lastAttempt = 0;
    rec->exitCount = 0;
}

void monitorks() {
    recordCall("monitorks()");
}

void servAvailReq(XDR* xdrs, hostNode* host, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "servAvailReq";
    (void)reqHdr;
    (void)chan;
    if (host != nullptr && host != myHostPtr) {
        nq_logmsg(LOG_WARNING, "%s: Request from non-local host: <%s>", fname,
                  host->hostName != nullptr ? host->hostName : "");
        return;
    }
    int service = 0;
    if (!xdr_int(xdrs, &service))
        return;
    const time_t now = pfTime();
    if (service == SERV_DRU && !kserviceEnabled())
        service = SERV_SBD_REPORT;
    switch (service) {
        case SERV_REX:
            rexCounter = 0;
            clearLocalStatus(HOST_STAT_RESDOWN);
            rexHeartbeatTime = now;
            break;
        case SERV_SBD:
            clearLocalStatus(HOST_STAT_SORVDOWN | HOST_STAT_SORV_REPORTING);
            sbdHeartbeatTime = now;
            break;
        case SERV_DRU:
            clearLocalStatus(HOST_STAT_DRUDOWN);
            druRec.exitCount = 0;
            druRec.lastOk = now;
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: receive heartbeat from service dru", fname);
            break;
        case SERV_SBD_REPORT:
            clearLocalStatus(HOST_STAT_SORVDOWN);
            if (myHostPtr != nullptr && myHostPtr->status != nullptr)
                myHostPtr->status[0] |= HOST_STAT_SORV_REPORTING;
            sbdHeartbeatTime = now;
            sbdReportHeartbeatTime = now;
            break;
        default:
            nq_logmsg(LOG_WARNING, "%s: Invalid service  %d", fname, service);
            break;
    }
}

void resetKservices_() {
    rexHeartbeatTime = sbdHeartbeatTime = sbdReportHeartbeatTime = 0;
    rexCounter = 0;
    resetkservice(&druRec);
    resetkservice(&kaxdRec);
    managed = 1;
}
