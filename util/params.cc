// The parameter tables.  Reading the parameter files, the registry and the
// environment into them comes with the configuration environment.
#include "util/params.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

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
    {nullptr, nullptr},
};

int zebEnabled = 1;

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

const char* getTmpDir_() {
    static std::once_flag once;
    static std::string dir;
    std::call_once(once, [] {
        if (isDirectory(nqParamValue(NQP_NQX_TMPDIR)))
            dir = nqParamValue(NQP_NQX_TMPDIR);
        else if (isDirectory(getenv("TMPDIR")))
            dir = getenv("TMPDIR");
        else
            dir = "/tmp";
    });
    return dir.c_str();
}
