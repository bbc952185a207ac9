// The daemon's own parameter table.  Code reads a value by its row, so the
// row order is an interface: rows are only ever appended, never reordered.
// The daemon's start-up code appends the rows of every key it reads.
#pragma once

#include "util/params.h"

// Rows of roqParams.
enum roqParamRow {
    RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL = 0,
    RQP_NQX_LOGDIR = 1,
    RQP_ZEB_LOGDIR = 2,
    RQP_NQX_LOG_MASK = 3,
    RQP_ZEB_LOG_MASK = 4,
    RQP_NQX_DEBUG_ROQ = 5,
    RQP_ZEB_DEBUG_ROQ = 6,
    RQP_NQX_TIME_ROQ = 7,
    RQP_ZEB_TIME_ROQ = 8,
    RQP_NQX_LOG_MASK_ROQ = 9,
    RQP_ZEB_LOG_MAX_SIZE = 10,
    RQP_ZEB_LOG_MAX_ROTATE = 11,
    RQP_NQX_ROQ_MULTICORE_ADJUST = 12,
    RQP_ZEB_ACTIVE_VERSION = 13,
    RQP_ZEB_ROQ_PERF_LOG_INTERVAL = 14,
    RQP_ZEB_SIMPLIFIED_WEM = 15,
    RQP_ZEB_DISABLE_UNRESOLVABLE_HOST = 16,
    RQP_ZEB_DEFINE_NCPUS = 17,
    RQP_NQX_ENABLE_DUALCORE = 18,
    RQP_ZEB_ENABLE_DUALCORE = 19,
    RQP_ZEB_ROQ_PG_SMOOTH_FACTOR = 20,
    RQP_ZEB_BACKUPDIR = 21,
    RQP_NQX_ROQ_DEBUG = 22,
    RQP_ZEB_ROQ_DEBUG = 23,
    RQP_NQX_XDR_BUFFER_SIZE = 24,
    RQP_ZEB_MASTER_ANN_BUF_SIZE = 25,
    RQP_NQX_REPLACE_VOP_WITH_LINUX_CGROUP = 26,
    RQP_NQX_DAEMON_NICE_ROQ = 27,
    RQP_NQX_MASTER_LIST = 28,
    RQP_ZEB_MASTER_LIST = 29,
    RQP_ZEB_ROQ_NETWORK_UNAVAIL_RETRY = 30,
    RQP_ZEB_ROQ_NO_SROQ_CONF_FOR_UNREACH_HOST = 31,
    RQP_NQX_GET_CONF = 32,
    RQP_ZEB_GET_CONF = 33,
    RQP_NQX_ROQ_PORT = 34,
    RQP_ZEB_ROQ_PORT = 35,
    RQP_NQX_EROQ_DEBUG = 36,
    RQP_ZEB_EROQ_DEBUG = 37,
    RQP_NQX_EROQ_BLOCKTIME = 38,
    RQP_ZEB_EROQ_BLOCKTIME = 39,
    RQP_NQX_EROQ_RESTARTS = 40,
    RQP_ZEB_EROQ_RESTARTS = 41,
    RQP_NQX_DYNAMIC_HOST_TIMEOUT = 42,
    RQP_ZEB_DYNAMIC_HOST_TIMEOUT = 43,
    RQP_NQX_XF_NON_PRIVILEGED_PORTS = 44,
    RQP_NQX_DYNAMIC_HOST_WAIT_TIME = 45,
    RQP_ZEB_DYNAMIC_HOST_WAIT_TIME = 46,
    RQP_NQX_DYNAMIC_HOST_KEEP = 47,
    RQP_ZEB_ENABLE_AUTO_DAEMON_SHUTDOWN = 48,
    RQP_DAEMON_SHUTDOWN_DELAY = 49,
    RQP_NQX_MASTER_NSLOOKUP_TIMEOUT = 50,
    RQP_NQX_STRICT_RESREQ = 51,
    RQP_NQX_MAX_TRY_ADD_HOST = 52,
    RQP_ZEB_ESROQ_TIMEOUT = 53,
    RQP_NQX_LIVE_CONFDIR = 54,
    RQP_NQX_WINDOWS_HOST_TYPES = 55,
    RQP_NQX_ROQ_UDP_QUEUE = 56,
    RQP_NQX_ROQSIM_PLUGIN = 57,
    RQP_NQX_HPC_EXTENSIONS = 58,
    RQP_NQX_WQ_NETWORK_NUM = 59,
    RQP_NQX_SEND_CONFINFO_TCP_THRESHOLD = 60,
    RQP_ZEB_SEND_CONFINFO_TCP_THRESHOLD = 61,
    RQP_NQX_ANNOUNCE_MASTER_TCP_WAITTIME = 62,
    RQP_ZEB_SOLARIS_DISABLE_HWLOC = 63,
    RQP_NQX_LIBDIR = 64,
    RQP_ZEB_LIBDIR = 65,
    RQP_ZEB_EVENT_PLUGIN = 66,
    RQP_ZEB_EVENT_MASK = 67,
    RQP_ZEB_MANDATORY_DIR = 68,
    RQP_NQX_LOCAL_RESOURCES = 69,
    RQP_ZEB_LOCAL_RESOURCES = 70,
    RQP_NQX_DYNAMIC_HOST_UPDATE_CLUSTER_FILE = 71,
    RQP_ZEB_DYNAMIC_HOST_UPDATE_CLUSTER_FILE = 72,
    RQP_NQX_XF_ALLOW_ADDRESS_MAPPING = 73,
    RQP_ZEB_XF_ALLOW_ADDRESS_MAPPING = 74,
    RQP_NQX_ROQ_IGNORE_CHECKSUM = 75,
    RQP_ZEB_ROQ_IGNORE_CHECKSUM = 76,
    RQP_NQX_CONF_RETRY_MAX = 77,
    RQP_ZEB_CONF_RETRY_MAX = 78,
    RQP_NQX_CONF_RETRY_INT = 79,
    RQP_ZEB_CONF_RETRY_INT = 80,
    RQP_NQX_CLUSTER_ID = 81,
    RQP_ZEB_CLUSTER_ID = 82,
    RQP_NQX_EROQ_DIR = 83,
    RQP_ZEB_EROQ_DIR = 84,
    RQP_NQX_ZEB_ENVDIR = 85,
    RQP_ZEB_CONFDIR = 86,
    RQP_NQX_SERVERDIR = 87,
    RQP_ZEB_SERVERDIR = 88,
    RQP_NQX_ENVDIR = 89,
    RQP_ZEB_NQX_ENVDIR = 90,
    RQP_NQX_CONFDIR = 91,
    RQP_ZEB_NQX_CONFDIR = 92,
    RQP_NQX_ROQ_STARTUP_RETRY_TIMES = 93,
    RQP_NQX_ROQ_STARTUP_RETRY_INTERVAL = 94,
    RQP_NQX_DATA_HOSTS = 95,
    RQP_NQX_LIVE_CONF_THREAD = 96,
    RQP_ZEB_GPU_ENABLED = 97,
    RQP_ZEB_GPU_MAX_TRY = 98,
    RQP_NQX_REJECT_NONNQXHOST = 99,
    RQP_NQX_SPECIAL_DNS_ENV = 100,
    RQP_NQX_QZ = 101,
    RQP_NQB_QTA_PORT = 102,
    RQP_NQB_QTA_TIMEOUT = 103,
    RQP_NQX_CRAYLINUX_FRONT_NODES = 104,
    RQP_NQX_CRAYLINUX_FRONT_NODES_POLL_INTERVAL = 105,
    RQP_ZEB_SLAVE_CTRL_REMOTE_HOST = 106,
    RQP_NQX_CROSS_UNIX_NT = 107,
    RQP_ROW_COUNT = 108,
};

// The daemon's table: RQP_ROW_COUNT rows and the null row.  The
// configuration layer writes it; the core changes a row through the
// functions below.
extern configParam roqParams[RQP_ROW_COUNT + 1];

// A row's value becomes a copy of value (null, or no memory: unset).
void setRoqParamRow(int row, const char* value);
// mirrorParam_ on two rows.
int mirrorRoqParamRows(int first, int second);
// The row as debugLevelToStr and logClassToStr (nt/daemonutil.h) write a
// debug level (0..3) and a class mask (0 or more); other values leave it.
void storeDebugLevelRow(int row, int level);
void storeLogClassRow(int row, int mask);
// setParamValue_ (util/params.h) on the table: every row of that name.
int setRoqParamByName(const char* name, const char* value);
// Frees every value of the table, so that the parameter file can be read
// into it again.
void clearRoqParams();
