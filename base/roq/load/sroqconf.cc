// Slave configuration transfer.  First form: the call is recorded and
// fails; the transfer takes its place.
#include "base/roq/load/sroqconf.h"

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/callrecord.h"

int getMinSRoqConfTCP(hostNode* master, int retries, int wait) {
    recordCall("getMinSRoqConfTCP(%s,%d,%d)", master && master->hostName ? master->hostName : "",
               retries, wait);
    return -1;
}
