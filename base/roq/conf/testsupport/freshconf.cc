#include "base/roq/conf/testsupport/freshconf.h"

#include "base/roq/conf/admins.h"
#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/resnames.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedfile.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "msg/testsupport/freshstate.h"

namespace freshstate {

void resetConfLayer() {
    resetHostCache_();
    resetClusterFile_();
    resetDynamicHosts_();
    resetDynamicHostAddrRange_();
    resetResourceMapSection_();
    resetAdmins_();
    resetParamSection_();
    resetClusterRecs_();
    resetHostRowChanges_();
    resetSharedResources_();
    resetSharedFile_();
    resetResTable_();
    resetResNames_();
    resetHostTypes_();
    resetLiTable_();
    resetStartupSettings_();
    resetMsgLayer();
}

}  // namespace freshstate
