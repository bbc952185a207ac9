// The slave-only start: the tables, the sockets and the channel table
// around the minimal cluster, then the wait for the master's configuration.
#include "base/roq/core/slaveonly.h"

#include <cstdlib>

#include "base/roq/conf/exit.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/slavestart.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/sock.h"
#include "base/roq/load/confsync.h"
#include "msg/chan.h"
#include "msg/masterlist.h"

int slaveOnlyStart(int checkFlag, int* readLoadFlag) {
    (void)readLoadFlag;
    initLiStruct();
    initResTable();
    if (getenv("RECONFIG_CHECK") == nullptr && !isGetConfFromRoq_() && initSock(checkFlag) < 0)
        ExitOnLogoff("initSock");
    if (chanInit_() < 0)
        ExitOnLogoff("chanInit_");
    if (slaveOnlyPreConf() < 0)
        ExitOnLogoff("slaveOnlyPreConf");
    setRoqConfigured(0);
    return 0;
}
