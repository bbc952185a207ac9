// The slave-only start.  First form: the host waits in the loop without
// sockets until the minimal cluster, the sockets and the configuration
// transfer land.
#include "base/roq/conf/slavestart.h"

#include "util/logger.h"

int slaveOnlyStart(int checkFlag, int* readLoadFlag) {
    (void)readLoadFlag;
    nq_logmsg(LOG_DEBUG, "%s: checkMode=%d; waiting for the master's configuration",
              "slaveOnlyStart", checkFlag);
    return 0;
}
