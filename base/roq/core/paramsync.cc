// The pair tables of the daemon's parameter families and their
// reconciliation.
#include "base/roq/core/paramsync.h"

#include <cstring>

#include "base/roq/conf/roqparams.h"
#include "util/logger.h"
#include "util/params.h"

#define NQX_FROM_ZEB(x) \
    { RQP_NQX_##x, RQP_ZEB_##x }
#define ZEB_FROM_NQX(x) \
    { RQP_ZEB_##x, RQP_NQX_##x }

const roqParamPair nqxParamPairs[] = {
    ZEB_FROM_NQX(DYNAMIC_HOST_WAIT_TIME),
    ZEB_FROM_NQX(DYNAMIC_HOST_UPDATE_CLUSTER_FILE),
    ZEB_FROM_NQX(XF_ALLOW_ADDRESS_MAPPING),
    ZEB_FROM_NQX(DYNAMIC_HOST_TIMEOUT),
    ZEB_FROM_NQX(EROQ_BLOCKTIME),
    ZEB_FROM_NQX(EROQ_RESTARTS),
    ZEB_FROM_NQX(ROQ_IGNORE_CHECKSUM),
    ZEB_FROM_NQX(LOCAL_RESOURCES),
    ZEB_FROM_NQX(CONF_RETRY_MAX),
    ZEB_FROM_NQX(CONF_RETRY_INT),
    ZEB_FROM_NQX(EROQ_DEBUG),
    ZEB_FROM_NQX(ENABLE_DUALCORE),
    ZEB_FROM_NQX(MASTER_LIST),
    ZEB_FROM_NQX(ROQ_DEBUG),
    ZEB_FROM_NQX(ROQ_PORT),
    ZEB_FROM_NQX(CLUSTER_ID),
    ZEB_FROM_NQX(EROQ_DIR),
    ZEB_FROM_NQX(GET_CONF),
    {RQP_ZEB_CONFDIR, RQP_NQX_ZEB_ENVDIR},
    {RQP_ZEB_LIBDIR, RQP_NQX_LIBDIR},
    {RQP_ZEB_SERVERDIR, RQP_NQX_SERVERDIR},
    {RQP_ZEB_NQX_ENVDIR, RQP_NQX_ENVDIR},
    {RQP_ZEB_NQX_CONFDIR, RQP_NQX_CONFDIR},
    {-1, -1},
};

const roqParamPair zebParamPairs[] = {
    NQX_FROM_ZEB(CLUSTER_ID),
    NQX_FROM_ZEB(CONF_RETRY_INT),
    NQX_FROM_ZEB(CONF_RETRY_MAX),
    NQX_FROM_ZEB(DEBUG_ROQ),
    NQX_FROM_ZEB(DYNAMIC_HOST_TIMEOUT),
    NQX_FROM_ZEB(DYNAMIC_HOST_UPDATE_CLUSTER_FILE),
    NQX_FROM_ZEB(DYNAMIC_HOST_WAIT_TIME),
    NQX_FROM_ZEB(EROQ_BLOCKTIME),
    NQX_FROM_ZEB(EROQ_DEBUG),
    NQX_FROM_ZEB(EROQ_DIR),
    NQX_FROM_ZEB(EROQ_RESTARTS),
    NQX_FROM_ZEB(ENABLE_DUALCORE),
    NQX_FROM_ZEB(ROQ_DEBUG),
    NQX_FROM_ZEB(ROQ_IGNORE_CHECKSUM),
    NQX_FROM_ZEB(ROQ_PORT),
    NQX_FROM_ZEB(LOCAL_RESOURCES),
    NQX_FROM_ZEB(MASTER_LIST),
    NQX_FROM_ZEB(XF_ALLOW_ADDRESS_MAPPING),
    NQX_FROM_ZEB(TIME_ROQ),
    NQX_FROM_ZEB(GET_CONF),
    {-1, -1},
};

void setROQParams(const roqParamPair* pairs) {
    static const char fname[] = "setROQParams()";
    for (const roqParamPair* p = pairs; p != nullptr && p->target >= 0; p++) {
        configParam& target = roqParams[p->target];
        configParam& source = roqParams[p->source];
        if (zebEnabled && target.value != nullptr && source.value != nullptr &&
            strcmp(target.value, source.value) != 0)
            nq_logmsg(LOG_WARNING, "%s: %s=%s is different from %s=%s. %s will overwrite %s.",
                      fname, target.name, target.value, source.name, source.value, source.name,
                      target.name);
        if (mirrorParam_(&target.value, &source.value) != 0)
            nq_logmsg(LOG_ERR, "%s: %s() failed for %s, %m.", fname, "mirrorParam_", target.name);
    }
}
