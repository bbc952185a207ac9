// The rows of the daemon's own parameter table, in their fixed order.
#include "base/roq/conf/roqparams.h"

#include <cstdlib>
#include <cstring>

#include "nt/daemonutil.h"

configParam roqParams[RQP_ROW_COUNT + 1] = {
    {"NQX_WQ_NETWORK_UPDATE_INTERVAL", nullptr},
    {"NQX_LOGDIR", nullptr},
    {"ZEB_LOGDIR", nullptr},
    {"NQX_LOG_MASK", nullptr},
    {"ZEB_LOG_MASK", nullptr},
    {"NQX_DEBUG_ROQ", nullptr},
    {"ZEB_DEBUG_ROQ", nullptr},
    {"NQX_TIME_ROQ", nullptr},
    {"ZEB_TIME_ROQ", nullptr},
    {"NQX_LOG_MASK_ROQ", nullptr},
    {"ZEB_LOG_MAX_SIZE", nullptr},
    {"ZEB_LOG_MAX_ROTATE", nullptr},
    {"NQX_ROQ_MULTICORE_ADJUST", nullptr},
    {"ZEB_ACTIVE_VERSION", nullptr},
    {"ZEB_ROQ_PERF_LOG_INTERVAL", nullptr},
    {"ZEB_SIMPLIFIED_WEM", nullptr},
    {"ZEB_DISABLE_UNRESOLVABLE_HOST", nullptr},
    {"ZEB_DEFINE_NCPUS", nullptr},
    {"NQX_ENABLE_DUALCORE", nullptr},
    {"ZEB_ENABLE_DUALCORE", nullptr},
    {"ZEB_ROQ_PG_SMOOTH_FACTOR", nullptr},
    {"ZEB_BACKUPDIR", nullptr},
    {"NQX_ROQ_DEBUG", nullptr},
    {"ZEB_ROQ_DEBUG", nullptr},
    {"NQX_XDR_BUFFER_SIZE", nullptr},
    {"ZEB_MASTER_ANN_BUF_SIZE", nullptr},
    {"NQX_REPLACE_VOP_WITH_LINUX_CGROUP", nullptr},
    {"NQX_DAEMON_NICE_ROQ", nullptr},
    {"NQX_MASTER_LIST", nullptr},
    {"ZEB_MASTER_LIST", nullptr},
    {"ZEB_ROQ_NETWORK_UNAVAIL_RETRY", nullptr},
    {"ZEB_ROQ_NO_SROQ_CONF_FOR_UNREACH_HOST", nullptr},
    {"NQX_GET_CONF", nullptr},
    {"ZEB_GET_CONF", nullptr},
    {"NQX_ROQ_PORT", nullptr},
    {"ZEB_ROQ_PORT", nullptr},
    {"NQX_EROQ_DEBUG", nullptr},
    {"ZEB_EROQ_DEBUG", nullptr},
    {"NQX_EROQ_BLOCKTIME", nullptr},
    {"ZEB_EROQ_BLOCKTIME", nullptr},
    {"NQX_EROQ_RESTARTS", nullptr},
    {"ZEB_EROQ_RESTARTS", nullptr},
    {"NQX_DYNAMIC_HOST_TIMEOUT", nullptr},
    {"ZEB_DYNAMIC_HOST_TIMEOUT", nullptr},
    {"NQX_XF_NON_PRIVILEGED_PORTS", nullptr},
    {"NQX_DYNAMIC_HOST_WAIT_TIME", nullptr},
    {"ZEB_DYNAMIC_HOST_WAIT_TIME", nullptr},
    {"NQX_DYNAMIC_HOST_KEEP", nullptr},
    {"ZEB_ENABLE_AUTO_DAEMON_SHUTDOWN", nullptr},
    {"DAEMON_SHUTDOWN_DELAY", nullptr},
    {"NQX_MASTER_NSLOOKUP_TIMEOUT", nullptr},
    {"NQX_STRICT_RESREQ", nullptr},
    {"NQX_MAX_TRY_ADD_HOST", nullptr},
    {"ZEB_ESROQ_TIMEOUT", nullptr},
    {"NQX_LIVE_CONFDIR", nullptr},
    {"NQX_WINDOWS_HOST_TYPES", nullptr},
    {"NQX_ROQ_UDP_QUEUE", nullptr},
    {"NQX_ROQSIM_PLUGIN", nullptr},
    {"NQX_HPC_EXTENSIONS", nullptr},
    {"NQX_WQ_NETWORK_NUM", nullptr},
    {"NQX_SEND_CONFINFO_TCP_THRESHOLD", nullptr},
    {"ZEB_SEND_CONFINFO_TCP_THRESHOLD", nullptr},
    {"NQX_ANNOUNCE_MASTER_TCP_WAITTIME", nullptr},
    {"ZEB_SOLARIS_DISABLE_HWLOC", nullptr},
    {"NQX_LIBDIR", nullptr},
    {"ZEB_LIBDIR", nullptr},
    {"ZEB_EVENT_PLUGIN", nullptr},
    {"ZEB_EVENT_MASK", nullptr},
    {"ZEB_MANDATORY_DIR", nullptr},
    {"NQX_LOCAL_RESOURCES", nullptr},
    {"ZEB_LOCAL_RESOURCES", nullptr},
    {"NQX_DYNAMIC_HOST_UPDATE_CLUSTER_FILE", nullptr},
    {"ZEB_DYNAMIC_HOST_UPDATE_CLUSTER_FILE", nullptr},
    {"NQX_XF_ALLOW_ADDRESS_MAPPING", nullptr},
    {"ZEB_XF_ALLOW_ADDRESS_MAPPING", nullptr},
    {"NQX_ROQ_IGNORE_CHECKSUM", nullptr},
    {"ZEB_ROQ_IGNORE_CHECKSUM", nullptr},
    {"NQX_CONF_RETRY_MAX", nullptr},
    {"ZEB_CONF_RETRY_MAX", nullptr},
    {"NQX_CONF_RETRY_INT", nullptr},
    {"ZEB_CONF_RETRY_INT", nullptr},
    {"NQX_CLUSTER_ID", nullptr},
    {"ZEB_CLUSTER_ID", nullptr},
    {"NQX_EROQ_DIR", nullptr},
    {"ZEB_EROQ_DIR", nullptr},
    {"NQX_ZEB_ENVDIR", nullptr},
    {"ZEB_CONFDIR", nullptr},
    {"NQX_SERVERDIR", nullptr},
    {"ZEB_SERVERDIR", nullptr},
    {"NQX_ENVDIR", nullptr},
    {"ZEB_NQX_ENVDIR", nullptr},
    {"NQX_CONFDIR", nullptr},
    {"ZEB_NQX_CONFDIR", nullptr},
    {"NQX_ROQ_STARTUP_RETRY_TIMES", nullptr},
    {"NQX_ROQ_STARTUP_RETRY_INTERVAL", nullptr},
    {"NQX_DATA_HOSTS", nullptr},
    {"NQX_LIVE_CONF_THREAD", nullptr},
    {"ZEB_GPU_ENABLED", nullptr},
    {"ZEB_GPU_MAX_TRY", nullptr},
    {"NQX_REJECT_NONNQXHOST", nullptr},
    {"NQX_SPECIAL_DNS_ENV", nullptr},
    {"NQX_QZ", nullptr},
    {"NQB_QTA_PORT", nullptr},
    {"NQB_QTA_TIMEOUT", nullptr},
    {"NQX_CRAYLINUX_FRONT_NODES", nullptr},
    {"NQX_CRAYLINUX_FRONT_NODES_POLL_INTERVAL", nullptr},
    {"ZEB_SLAVE_CTRL_REMOTE_HOST", nullptr},
    {"NQX_CROSS_UNIX_NT", nullptr},
    {nullptr, nullptr},
};

void setRoqParamRow(int row, const char* value) {
    free(roqParams[row].value);
    roqParams[row].value = value != nullptr ? strdup(value) : nullptr;
}

int mirrorRoqParamRows(int first, int second) {
    return mirrorParam_(&roqParams[first].value, &roqParams[second].value);
}

void storeDebugLevelRow(int row, int level) {
    debugLevelToStr(level, &roqParams[row].value);
}

void storeLogClassRow(int row, int mask) {
    logClassToStr(mask, &roqParams[row].value);
}

int setRoqParamByName(const char* name, const char* value) {
    return setParamValue_(name, value, roqParams);
}

void clearRoqParams() {
    for (configParam* p = roqParams; p->name != nullptr; p++) {
        free(p->value);
        p->value = nullptr;
    }
}
