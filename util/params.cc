// The parameter tables, their editing, the flags of the configuration
// environment, the environment step and the ZEB_/NQX_ mirror passes.  The
// reading of the sources is in paramenv.cc.
#include "util/params.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "util/errors.h"
#include "util/strutil.h"

configParam nqParams[NQP_ROW_COUNT + 1] = {
    {"NQX_CONFDIR", nullptr},                         // 0
    {"NQX_SERVERDIR", nullptr},                       // 1
    {"NQX_ROQ_DEBUG", nullptr},                       // 2
    {"NQX_RXD_DEBUG", nullptr},                       // 3
    {"NQX_STRIP_DOMAIN", nullptr},                    // 4
    {"NQX_ROQ_PORT", nullptr},                        // 5
    {"NQX_RXD_PORT", nullptr},                        // 6
    {"NQX_LOG_MASK", nullptr},                        // 7
    {"NQX_SERVER_HOSTS", nullptr},                    // 8
    {"NQX_AFS_CELLNAME", nullptr},                    // 9
    {"NQX_KRB_SERVICE", nullptr},                     // 10
    {"NQX_KRB_SRVTAB_FILE", nullptr},                 // 11
    {"NQX_AUTH", nullptr},                            // 12
    {"NQX_USE_HOSTEQUIV", nullptr},                   // 13
    {"NQX_ID_PORT", nullptr},                         // 14
    {"NQX_DCE_KEYFILE", nullptr},                     // 15
    {"NQX_DCE_PRINCIPAL", nullptr},                   // 16
    {"NQX_RXD_TIMEOUT", nullptr},                     // 17
    {"NQX_API_CONNTIMEOUT", nullptr},                 // 18
    {"NQX_API_RECVTIMEOUT", nullptr},                 // 19
    {"NQX_AM_OPTIONS", nullptr},                      // 20
    {"NQX_TMPDIR", nullptr},                          // 21
    {"NQX_LOGDIR", nullptr},                          // 22
    {"NQX_CLUSTER_ID", nullptr},                      // 23
    {"NQX_DB_HOST", nullptr},                         // 24
    {"NQX_EVENT_RECEIVER", nullptr},                  // 25
    {"NQX_EVENT_PROGRAM", nullptr},                   // 26
    {"NQX_SECUREDIR", nullptr},                       // 27
    {"NQX_DHCP_ENV", nullptr},                        // 28
    {"NQX_SYMBOLIC_LINK", nullptr},                   // 29
    {"NQX_MASTER_LIST", nullptr},                     // 30
    {"NQX_MLS_LOG", nullptr},                         // 31
    {"NQX_ULDB_DOMAIN", nullptr},                     // 32
    {"NQX_ENABLE_CSA", nullptr},                      // 33
    {"NQX_INTERACTIVE_STDERR", nullptr},              // 34
    {"NQX_USER_DOMAIN", nullptr},                     // 35
    {"NQX_LOG_MASK_WIN", nullptr},                    // 36
    {"NQX_USE_QWM", nullptr},                         // 37
    {"NQX_XF_NON_PRIVILEGED_PORTS", nullptr},         // 38
    {"NQX_GET_CONF", nullptr},                        // 39
    {"NQX_GETCONF_MAX", nullptr},                     // 40
    {"NQX_SECURE_COMM", nullptr},                     // 41
    {"NQX_DEBUG_ROQ", nullptr},                       // 42
    {"NQX_TIME_ROQ", nullptr},                        // 43
    {"NQX_RSH", nullptr},                             // 44
    {"NQX_STRICT_CHECKING", nullptr},                 // 45
    {"NQX_XF_ALLOW_ADDRESS_MAPPING", nullptr},        // 46
    {"NQX_HOST_NET_FILTER", nullptr},                 // 47
    {"NQX_DT_CLUSTER_WINDOW", nullptr},               // 48
    {"NQX_DT_CLUSTER_EVALUATE_INTERVAL", nullptr},    // 49
    {"NQX_NON_PRIVILEGED_PORTS", nullptr},            // 50
    {"NQX_USE_PWD_WIN", nullptr},                     // 51
    {"NQX_LOGDIR_USE_WIN_REG", nullptr},              // 52
    {"NQX_SLURM_TMPDIR", nullptr},                    // 53
    {"NQX_HOST_CACHE_DISABLE", nullptr},              // 54
    {"NQX_SHIFT_JIS_INPUT", nullptr},                 // 55
    {"ZEB_CONFDIR", nullptr},                         // 56
    {"ZEB_SERVERDIR", nullptr},                       // 57
    {"ZEB_ROQ_DEBUG", nullptr},                       // 58
    {"ZEB_STRIP_DOMAIN", nullptr},                    // 59
    {"ZEB_ROQ_PORT", nullptr},                        // 60
    {"ZEB_LOG_MASK", nullptr},                        // 61
    {"ZEB_MASTER_LIST", nullptr},                     // 62
    {"ZEB_ROQ_CONNTIMEOUT", nullptr},                 // 63
    {"ZEB_ROQ_RECVTIMEOUT", nullptr},                 // 64
    {"ZEB_TMPDIR", nullptr},                          // 65
    {"ZEB_LOGDIR", nullptr},                          // 66
    {"ZEB_CLUSTER_ID", nullptr},                      // 67
    {"ZEB_GET_CONF", nullptr},                        // 68
    {"ZEB_GETCONF_MAX", nullptr},                     // 69
    {"ZEB_DEBUG_ROQ", nullptr},                       // 70
    {"ZEB_TIME_ROQ", nullptr},                        // 71
    {"ZEB_PREFERRED_IP_MASK", nullptr},               // 72
    {"ZEB_NQX_CONFDIR", nullptr},                     // 73
    {"ZEB_NQX_ENVDIR", nullptr},                      // 74
    {"ZEB_HOST_CACHE_DISABLE", nullptr},              // 75
    {"ZEB_RSH", nullptr},                             // 76
    {"NQX_DUALSTACK_PREFER_IPV6", nullptr},           // 77
    {"NQX_HOST_CACHE_PTTL", nullptr},                 // 78
    {"NQX_HOST_CACHE_NTTL", nullptr},                 // 79
    {"ZEB_DUALSTACK_PREFER_IPV6", nullptr},           // 80
    {"ZEB_HOST_CACHE_PTTL", nullptr},                 // 81
    {"ZEB_HOST_CACHE_NTTL", nullptr},                 // 82
    {"NQX_LINUX_LEGACY_ACCT", nullptr},               // 83
    {"ZEB_DHCP_ENV", nullptr},                        // 84
    {"ZEB_ENABLE_SUPPORT_IPV6", nullptr},             // 85
    {"NQX_ENABLE_SUPPORT_IPV6", nullptr},             // 86
    {"NQX_DT_CLUSTER_DISPATCH_WINDOW_ENH", nullptr},  // 87
    {"NQX_ZEB_ENVDIR", nullptr},                      // 88
    {"NQX_UNIT_FOR_LIMITS", nullptr},                 // 89
    {"SIMU_LARGE_MEMINFO_FILE", nullptr},             // 90
    {"SIMU_LARGE_VOPINFO_MULTIPLIED_BY", nullptr},    // 91
    {"NQX_GETPASSWD_RETRY_COUNT", nullptr},           // 92
    {"ZEB_LOGDIR_USE_WIN_REG", nullptr},              // 93
    {"NQX_LOAD_USER_PROFILE", nullptr},               // 94
    {"NQX_IO_TIMEOUT", nullptr},                      // 95
    {"NQX_ROQ_API_NTRIES", nullptr},                  // 96
    {"ZEB_SIMPLIFIED_WEM", nullptr},                  // 97
    {"NQX_QIOS_PORT_RANGE", nullptr},                 // 98
    {"ZEB_PREDEFINED_RESOURCES", nullptr},            // 99
    {"NQX_ENABLE_ZEB", nullptr},                      // 100
    {"NQX_STRICT_RESREQ", nullptr},                   // 101
    {"ZEB_EXEC_PASSWORD_CIPHER", nullptr},            // 102
    {"NQX_EXEC_PASSWORD_CIPHER", nullptr},            // 103
    {"ZEB_ENABLE_AUTO_DAEMON_SHUTDOWN", nullptr},     // 104
    {"DAEMON_SHUTDOWN_DELAY", nullptr},               // 105
    {"NQX_CRAY_PS_CLIENT", nullptr},                  // 106
    {"ZEB_LOGFILE_OWNER", nullptr},                   // 107
    {"NQX_LOGFILE_OWNER", nullptr},                   // 108
    {"ZEB_TMPDIR_USE_WIN_REG", nullptr},              // 109
    {"NQX_TMPDIR_USE_WIN_REG", nullptr},              // 110
    {"NQX_SIMULATION", nullptr},                      // 111
    {"NQX_JOB_PROC_CHKINTERVAL", nullptr},            // 112
    {"NQX_SIMU_DISABLE_AUTODNS", nullptr},            // 113
    {"NQB_UPPERCASE_DOMAIN_NAME", nullptr},           // 114
    {"NQX_SAVE_OLD_FORMAT_PASSWD", nullptr},          // 115
    {"NQX_PASSWD_DIR", nullptr},                      // 116
    {"NQX_REMOTE_COPY_CMD", nullptr},                 // 117
    {"NQX_VOP_LINUX_ENHANCE", nullptr},               // 118
    {"NQX_WINDOWS_HOST_TYPES", nullptr},              // 119
    {"NQX_VOP_REDHAT_LINUX_ENHANCE", nullptr},        // 120
    {"NQX_REG_HOSTCACHE", nullptr},                   // 121
    {"NQB_SHAREDIR", nullptr},                        // 122
    {"NQX_NON_SHARED_SERVERS", nullptr},              // 123
    {"NQX_VR_CONFDIR", nullptr},                      // 124
    {"NQX_TRVNX_INSTALL_DIR", nullptr},               // 125
    {"NQX_VR_TIMEOUT", nullptr},                      // 126
    {"NQX_PROCESS_TRACKING", nullptr},                // 127
    {"NQX_LINUX_CGROUP_ACCT", nullptr},               // 128
    {"NQX_WIN_USE_THREAD_TOKEN", nullptr},            // 129
    {"NQX_GETPWNAM_RETRY", nullptr},                  // 130
    {"NQB_RESOURCE_ENFORCE", nullptr},                // 131
    {"NQB_FANOUT_TIMEOUT_PER_LAYER", nullptr},        // 132
    {"ZEB_WORKDIR", nullptr},                         // 133
    {"NQB_CGROUP_MEM_INCLUDE_CACHE", nullptr},        // 134
    {"NQB_CGROUP_MEMSWAP_USAGE", nullptr},            // 135
    {"NQX_XF_TCP_KEEPALIVE", nullptr},                // 136
    {"NQX_REG_FLOAT_HOSTS", nullptr},                 // 137
    {"NQX_ENABLE_TMP_UNIT", nullptr},                 // 138
    {"NQX_CALL_ROQ_WITH_TCP", nullptr},               // 139
    {"NQX_RUNDIR", nullptr},                          // 140
    {nullptr, nullptr},
};

configParam sudoersParams[NQS_ROW_COUNT + 1] = {
    {"NQX_STARTUP_USERS", nullptr},            // 0
    {"NQX_STARTUP_PATH", nullptr},             // 1
    {"NQB_PRE_POST_EXEC_USER", nullptr},       // 2
    {"NQX_UEXEC_USER", nullptr},               // 3
    {"NQX_UAUTH_USER", nullptr},               // 4
    {"NQX_UAUTH_KEY", nullptr},                // 5
    {"NQX_LOAD_PLUGINS", nullptr},             // 6
    {"NQB_PRE_POST_EXEC_LABEL", nullptr},      // 7
    {"ZEB_STARTUP_USERS", nullptr},            // 8
    {"ZEB_STARTUP_PATH", nullptr},             // 9
    {"NQX_AUDIT_ENABLE", nullptr},             // 10
    {"NQX_AUDIT_DIR", nullptr},                // 11
    {"NQX_ZEB_ADMIN_USER", nullptr},           // 12
    {"NQX_ZEB_ADMIN_PASSWD", nullptr},         // 13
    {"ZEB_STARTUP_ALTERNATE_PATHS", nullptr},  // 14
    {nullptr, nullptr},
};

int zebEnabled = 1;

namespace {

struct ConfFlags {
    int daemonMode = 0;
    int searchFlag = 0;
    int probeFlag = 0;
    int skipNameCache = 0;
    int getConfAllowed = 1;
    int retryLimit = 6;
    int masterZebEnabled = 1;
};

ConfFlags gFlags;

// Replaces a row's value with a copy; false when the copy fails.
bool storeCopy(char** slot, const char* value) {
    char* copy = putstr_(value);
    if (copy == nullptr)
        return false;
    free(*slot);
    *slot = copy;
    return true;
}

}  // namespace

void setZebDaemonMode_() {
    gFlags.daemonMode = 1;
}
void clearZebDaemonMode_() {
    gFlags.daemonMode = 0;
}
int isZebDaemonMode_() {
    return zebEnabled && gFlags.daemonMode;
}
void setConfSearchFlag_(int on) {
    gFlags.searchFlag = on ? 1 : 0;
}
int getConfSearchFlag_() {
    return gFlags.searchFlag;
}
void setConfProbeFlag_(int on) {
    gFlags.probeFlag = on ? 1 : 0;
}
int getConfProbeFlag_() {
    return gFlags.probeFlag;
}

int setSkipNameCacheInit_(int on) {
    if (on != 0 && on != 1)
        return -1;
    gFlags.skipNameCache = on;
    return 0;
}

int getSkipNameCacheInit_() {
    return gFlags.skipNameCache;
}
void setGetConfAllowed_(int on) {
    gFlags.getConfAllowed = on ? 1 : 0;
}
int isGetConfAllowed_() {
    return gFlags.getConfAllowed;
}
int getConfRetryLimit_() {
    return gFlags.retryLimit;
}
void setConfRetryLimit_(int limit) {
    gFlags.retryLimit = limit;
}
int getMasterZebEnabled_() {
    return gFlags.masterZebEnabled;
}
void setMasterZebEnabled_(int on) {
    gFlags.masterZebEnabled = on ? 1 : 0;
}

void resetParamTables_() {
    gFlags = ConfFlags();
    zebEnabled = 1;
    for (configParam* t : {nqParams, sudoersParams})
        for (configParam* row = t; row->name; row++) {
            free(row->value);
            row->value = nullptr;
        }
}

int setParamInTable_(const char* name, const char* value, configParam* table) {
    return putParamInTable_(name, value, table, 1);
}

int putParamInTable_(const char* name, const char* value, configParam* table, int overwrite) {
    if (name == nullptr || table == nullptr)
        return 1;
    for (configParam* row = table; row->name; row++) {
        if (strcmp(row->name, name) != 0)
            continue;
        if (!overwrite && row->value)
            return 1;
        if (!storeCopy(&row->value, value)) {
            nqerrno = NQE_NO_MEM;
            return 0;
        }
    }
    return 1;
}

int setParamValue_(const char* name, const char* value, configParam* table) {
    return setParamInTable_(name, value, table ? table : nqParams);
}

int isParamInTable_(const char* name, const configParam* table) {
    if (name == nullptr || table == nullptr)
        return 0;
    for (const configParam* row = table; row->name; row++)
        if (strcmp(row->name, name) == 0)
            return 1;
    return 0;
}

int setNqParam_(const char* name, const char* value) {
    if (name == nullptr)
        return -1;
    for (configParam* row = nqParams; row->name; row++) {
        if (strcmp(row->name, name) != 0)
            continue;
        if (value == nullptr) {
            free(row->value);
            row->value = nullptr;
            return 0;
        }
        if (!storeCopy(&row->value, value)) {
            nqerrno = NQE_NO_MEM;
            return -1;
        }
        return 0;
    }
    return -1;
}

int getNqParam_(const char* name, char* buf, int size) {
    if (name == nullptr)
        return 0;
    for (const configParam* row = nqParams; row->name; row++) {
        if (strcmp(row->name, name) != 0)
            continue;
        if (buf && size > 0)
            snprintf(buf, static_cast<size_t>(size), "%s", row->value ? row->value : "");
        return 1;
    }
    return 0;
}

int isZebKeepParam_(const char* name) {
    static const char* const kKeep[] = {
        "ZEB_PREDEFINED_RESOURCES",
        "ZEB_WORKDIR",
        "ZEB_DAEMONS_CPUS",
        "ZEB_DEFINE_NCPUS",
        "ZEB_SLAVE_CTRL_REMOTE_HOST",
        "ZEB_VOP_SWAP_REPORT",
        "ZEB_DISABLE_UNRESOLVABLE_HOST",
        "ZEB_ESROQ_TIMEOUT",
        "ZEB_ENABLE_AUTO_DAEMON_SHUTDOWN",
        "ZEB_STATIC_EROQ_TIMEOUT",
        "ZEB_ROQ_PG_SMOOTH_FACTOR",
    };
    if (name == nullptr)
        return 0;
    for (const char* k : kKeep)
        if (strcmp(k, name) == 0)
            return 1;
    return 0;
}

int applyEnvParams_(configParam* table) {
    if (table == nullptr)
        return 0;
    const char* noPack = getenv("NQB_INTERNAL_DISABLE_PACK_ENV");
    bool skipPack = noPack && *noPack;
    for (configParam* row = table; row->name; row++) {
        if (!zebEnabled && strncmp(row->name, "ZEB_", 4) == 0)
            continue;
        if (skipPack && (strcmp(row->name, "NQB_PACK_MUSUB") == 0 ||
                         strcmp(row->name, "NQB_MAX_PACK_JOBS") == 0 ||
                         strcmp(row->name, "NQB_PACK_SKIP_ERROR") == 0))
            continue;
        const char* env = getenv(row->name);
        if (env == nullptr)
            continue;
        if (!storeCopy(&row->value, env)) {
            nqerrno = NQE_NO_MEM;
            return -1;
        }
    }
    return 0;
}

int mirrorParam_(char** first, char** second) {
    if (first == nullptr || second == nullptr)
        return -1;
    if (*second) {
        if (*first == *second)
            return 0;
        return storeCopy(first, *second) ? 0 : -1;
    }
    if (*first)
        return storeCopy(second, *first) ? 0 : -1;
    return 0;
}

namespace {

char** slot(int row) {
    return &nqParams[row].value;
}

}  // namespace

int setNqParamRow(int row, const char* value) {
    char* copy = nullptr;
    if (value != nullptr && (copy = strdup(value)) == nullptr) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    free(nqParams[row].value);
    nqParams[row].value = copy;
    return 0;
}

int mirrorNqParamRows(int first, int second) {
    return mirrorParam_(slot(first), slot(second));
}

void clearNqParams() {
    for (configParam* p = nqParams; p->name != nullptr; p++) {
        free(p->value);
        p->value = nullptr;
    }
}

namespace {

// The pairs that both passes mirror; the second pass adds more below.
struct Pair {
    int zeb;
    int nqx;
};

const Pair kZebPairs[] = {
    {NQP_ZEB_ROQ_DEBUG, NQP_NQX_ROQ_DEBUG},
    {NQP_ZEB_STRIP_DOMAIN, NQP_NQX_STRIP_DOMAIN},
    {NQP_ZEB_ROQ_PORT, NQP_NQX_ROQ_PORT},
    {NQP_ZEB_MASTER_LIST, NQP_NQX_MASTER_LIST},
    {NQP_ZEB_ROQ_CONNTIMEOUT, NQP_NQX_API_CONNTIMEOUT},
    {NQP_ZEB_ROQ_RECVTIMEOUT, NQP_NQX_API_RECVTIMEOUT},
    {NQP_ZEB_CLUSTER_ID, NQP_NQX_CLUSTER_ID},
    {NQP_ZEB_GET_CONF, NQP_NQX_GET_CONF},
    {NQP_ZEB_GETCONF_MAX, NQP_NQX_GETCONF_MAX},
    {NQP_ZEB_DEBUG_ROQ, NQP_NQX_DEBUG_ROQ},
    {NQP_ZEB_TIME_ROQ, NQP_NQX_TIME_ROQ},
    {NQP_ZEB_HOST_CACHE_DISABLE, NQP_NQX_HOST_CACHE_DISABLE},
    {NQP_ZEB_RSH, NQP_NQX_RSH},
    {NQP_ZEB_DUALSTACK_PREFER_IPV6, NQP_NQX_DUALSTACK_PREFER_IPV6},
    {NQP_ZEB_HOST_CACHE_PTTL, NQP_NQX_HOST_CACHE_PTTL},
    {NQP_ZEB_HOST_CACHE_NTTL, NQP_NQX_HOST_CACHE_NTTL},
    {NQP_ZEB_DHCP_ENV, NQP_NQX_DHCP_ENV},
    {NQP_ZEB_PREFERRED_IP_MASK, NQP_NQX_HOST_NET_FILTER},
    {NQP_ZEB_ENABLE_SUPPORT_IPV6, NQP_NQX_ENABLE_SUPPORT_IPV6},
};

const Pair kNqxPairs[] = {
    {NQP_ZEB_CLUSTER_ID, NQP_NQX_CLUSTER_ID},
    {NQP_ZEB_DEBUG_ROQ, NQP_NQX_DEBUG_ROQ},
    {NQP_ZEB_DHCP_ENV, NQP_NQX_DHCP_ENV},
    {NQP_ZEB_DUALSTACK_PREFER_IPV6, NQP_NQX_DUALSTACK_PREFER_IPV6},
    {NQP_ZEB_GETCONF_MAX, NQP_NQX_GETCONF_MAX},
    {NQP_ZEB_GET_CONF, NQP_NQX_GET_CONF},
    {NQP_ZEB_HOST_CACHE_DISABLE, NQP_NQX_HOST_CACHE_DISABLE},
    {NQP_ZEB_HOST_CACHE_NTTL, NQP_NQX_HOST_CACHE_NTTL},
    {NQP_ZEB_HOST_CACHE_PTTL, NQP_NQX_HOST_CACHE_PTTL},
    {NQP_ZEB_ROQ_CONNTIMEOUT, NQP_NQX_API_CONNTIMEOUT},
    {NQP_ZEB_ROQ_RECVTIMEOUT, NQP_NQX_API_RECVTIMEOUT},
    {NQP_ZEB_MASTER_LIST, NQP_NQX_MASTER_LIST},
    {NQP_ZEB_PREFERRED_IP_MASK, NQP_NQX_HOST_NET_FILTER},
    {NQP_ZEB_RSH, NQP_NQX_RSH},
    {NQP_ZEB_TIME_ROQ, NQP_NQX_TIME_ROQ},
    {NQP_ZEB_ROQ_DEBUG, NQP_NQX_ROQ_DEBUG},
    {NQP_ZEB_ROQ_PORT, NQP_NQX_ROQ_PORT},
    {NQP_ZEB_STRIP_DOMAIN, NQP_NQX_STRIP_DOMAIN},
    {NQP_ZEB_CONFDIR, NQP_NQX_ZEB_ENVDIR},
    {NQP_ZEB_LOG_MASK, NQP_NQX_LOG_MASK},
    {NQP_ZEB_LOGDIR, NQP_NQX_LOGDIR},
    {NQP_ZEB_SERVERDIR, NQP_NQX_SERVERDIR},
    {NQP_ZEB_TMPDIR, NQP_NQX_TMPDIR},
    {NQP_ZEB_NQX_CONFDIR, NQP_NQX_CONFDIR},
    {NQP_ZEB_ENABLE_SUPPORT_IPV6, NQP_NQX_ENABLE_SUPPORT_IPV6},
    {NQP_ZEB_LOGDIR_USE_WIN_REG, NQP_NQX_LOGDIR_USE_WIN_REG},
    {NQP_ZEB_TMPDIR_USE_WIN_REG, NQP_NQX_TMPDIR_USE_WIN_REG},
};

}  // namespace

void mirrorZebParams_() {
    char** zebUsers = &sudoersParams[NQS_ZEB_STARTUP_USERS].value;
    const char* nqxUsers = sudoersParams[NQS_NQX_STARTUP_USERS].value;
    if (nqxUsers) {
        std::string joined = *zebUsers ? std::string(*zebUsers) + " " + nqxUsers : nqxUsers;
        storeCopy(zebUsers, joined.c_str());
    }
    for (const Pair& p : kZebPairs)
        mirrorParam_(slot(p.nqx), slot(p.zeb));
    // Directories and the mask: a ZEB_ value of its own stays beside the
    // NQX_ one; an empty or missing one takes the NQX_ value.
    for (const Pair& p :
         {Pair{NQP_ZEB_LOGDIR, NQP_NQX_LOGDIR}, Pair{NQP_ZEB_LOG_MASK, NQP_NQX_LOG_MASK},
          Pair{NQP_ZEB_TMPDIR, NQP_NQX_TMPDIR}}) {
        char** zeb = slot(p.zeb);
        char** nqx = slot(p.nqx);
        if (*zeb && **zeb)
            continue;
        if (*nqx)
            storeCopy(zeb, *nqx);
        else if (*zeb)
            storeCopy(nqx, *zeb);
    }
}

void mirrorNqxParams_() {
    for (const Pair& p : kNqxPairs)
        mirrorParam_(slot(p.zeb), slot(p.nqx));
}

const char* nqParamValue(int row) {
    if (row < 0 || row >= NQP_ROW_COUNT)
        return nullptr;
    return nqParams[row].value;
}

namespace {
bool isDirectory(const char* path) {
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

namespace {
struct TmpDirState {
    std::mutex lock;
    bool computed = false;
    std::string dir;
};
TmpDirState& tmpDirState() {
    static TmpDirState state;
    return state;
}
}  // namespace

const char* getTmpDir_() {
    TmpDirState& t = tmpDirState();
    std::lock_guard<std::mutex> guard(t.lock);
    if (!t.computed) {
        if (isDirectory(nqParamValue(NQP_NQX_TMPDIR)))
            t.dir = nqParamValue(NQP_NQX_TMPDIR);
        else if (isDirectory(getenv("TMPDIR")))
            t.dir = getenv("TMPDIR");
        else
            t.dir = "/tmp";
        t.computed = true;
    }
    return t.dir.c_str();
}

void resetTmpDir_() {
    TmpDirState& t = tmpDirState();
    std::lock_guard<std::mutex> guard(t.lock);
    t.computed = false;
    t.dir.clear();
}
