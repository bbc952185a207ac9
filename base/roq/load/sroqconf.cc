// Slave configuration transfer.  First forms: the fetch is recorded and
// fails; the slave header of an announcement goes without the inline
// configuration (the receiver then fetches it).  The transfer takes their
// place.
#include "base/roq/load/sroqconf.h"

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/masterann.h"
#include "util/callrecord.h"

int getMinSRoqConfTCP(hostNode* master, int retries, int wait) {
    recordCall("getMinSRoqConfTCP(%s,%d,%d)", master && master->hostName ? master->hostName : "",
               retries, wait);
    return -1;
}

int addSRoqConfInXdr(XDR* xdrs, hostNode* host, int mode, ZEBHeader* hdr) {
    if (host == nullptr || host->hostNo < numMasterCandidates)
        return 1;
    recordCall("addSRoqConfInXdr(%s,%d)", host->hostName ? host->hostName : "", mode);
    masterAnnSROQConf conf = {mode & ~1, host->hostNo};
    return xdr_masterAnnSROQConf(xdrs, &conf, hdr);
}
