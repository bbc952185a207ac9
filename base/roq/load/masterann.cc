// Master announcements.  First form: calls are recorded; the announcement
// messages take their place.
#include "base/roq/load/masterann.h"

#include "base/roq/conf/clusterrec.h"
#include "base/roq/core/callrecord.h"

void announceMaster(clusterNode* cluster, int spread, int all) {
    recordCall("announceMaster(%s,%d,%d)",
               cluster && cluster->clusterName ? cluster->clusterName : "", spread, all);
}

int announceMasterToHost(hostNode* host, int mode) {
    recordCall("announceMasterToHost(%s,%d)", host && host->hostName ? host->hostName : "", mode);
    return 0;
}
