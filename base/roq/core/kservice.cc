// Kernel-service supervision.  Starting, stopping and watching the two
// services are first forms that record their calls, so that the control
// requests that use them can be followed.
#include "base/roq/core/kservice.h"

#include "base/roq/core/callrecord.h"
#include "util/params.h"

kserviceRec druRec = {"dru", -1, 0, -1, -1, 0};
kserviceRec kaxdRec = {"kaxd", -1, 0, -1, -1, 0};

namespace {
int managed = 1;
}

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
    (void)xdrs;
    (void)host;
    recordCall("servAvailReq(%d, %d)", reqHdr->opCode, chan);
}

void resetKservices_() {
    resetkservice(&druRec);
    resetkservice(&kaxdRec);
    managed = 1;
}
