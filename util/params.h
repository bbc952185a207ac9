// Parameter tables and the configuration environment.
//
// Code everywhere reads a parameter by its row, so the order of the rows of
// nqParams is an interface of the whole system: never reorder or insert.
//
// initenv_ fills nqParams (once per process) and a caller's table (such as
// the daemon's roqParams) from, in order: nqx.conf; zeb.conf unless
// nqx.conf sets NQX_ENABLE_ZEB to "n"; the registry for a few installation
// directories; the master's parameter file when the local file asks for it
// (unset rows only); the environment.  It then mirrors the ZEB_/NQX_ pairs
// and sets the pieces of the library that depend on parameters.
//
// Thread-safety: the tables, flags and kept paths are plain process-wide
// data.  initenv_ runs on the main thread before other threads start; other
// threads only read rows afterwards.
#pragma once

#include <string>

// One row of a parameter table; a row with a null name ends the table.
struct configParam {
    const char* name;  // the key, e.g. "NQX_CONFDIR"
    char* value;       // heap copy owned by the table; null when unset
};

// Rows of nqParams.
enum nqParamRow {
    NQP_NQX_CONFDIR = 0,
    NQP_NQX_SERVERDIR = 1,
    NQP_NQX_ROQ_DEBUG = 2,
    NQP_NQX_RXD_DEBUG = 3,
    NQP_NQX_STRIP_DOMAIN = 4,
    NQP_NQX_ROQ_PORT = 5,
    NQP_NQX_RXD_PORT = 6,
    NQP_NQX_LOG_MASK = 7,
    NQP_NQX_SERVER_HOSTS = 8,
    NQP_NQX_AFS_CELLNAME = 9,
    NQP_NQX_KRB_SERVICE = 10,
    NQP_NQX_KRB_SRVTAB_FILE = 11,
    NQP_NQX_AUTH = 12,
    NQP_NQX_USE_HOSTEQUIV = 13,
    NQP_NQX_ID_PORT = 14,
    NQP_NQX_DCE_KEYFILE = 15,
    NQP_NQX_DCE_PRINCIPAL = 16,
    NQP_NQX_RXD_TIMEOUT = 17,
    NQP_NQX_API_CONNTIMEOUT = 18,
    NQP_NQX_API_RECVTIMEOUT = 19,
    NQP_NQX_AM_OPTIONS = 20,
    NQP_NQX_TMPDIR = 21,
    NQP_NQX_LOGDIR = 22,
    NQP_NQX_CLUSTER_ID = 23,
    NQP_NQX_DB_HOST = 24,
    NQP_NQX_EVENT_RECEIVER = 25,
    NQP_NQX_EVENT_PROGRAM = 26,
    NQP_NQX_SECUREDIR = 27,
    NQP_NQX_DHCP_ENV = 28,
    NQP_NQX_SYMBOLIC_LINK = 29,
    NQP_NQX_MASTER_LIST = 30,
    NQP_NQX_MLS_LOG = 31,
    NQP_NQX_ULDB_DOMAIN = 32,
    NQP_NQX_ENABLE_CSA = 33,
    NQP_NQX_INTERACTIVE_STDERR = 34,
    NQP_NQX_USER_DOMAIN = 35,
    NQP_NQX_LOG_MASK_WIN = 36,
    NQP_NQX_USE_QWM = 37,
    NQP_NQX_XF_NON_PRIVILEGED_PORTS = 38,
    NQP_NQX_GET_CONF = 39,
    NQP_NQX_GETCONF_MAX = 40,
    NQP_NQX_SECURE_COMM = 41,
    NQP_NQX_DEBUG_ROQ = 42,
    NQP_NQX_TIME_ROQ = 43,
    NQP_NQX_RSH = 44,
    NQP_NQX_STRICT_CHECKING = 45,
    NQP_NQX_XF_ALLOW_ADDRESS_MAPPING = 46,
    NQP_NQX_HOST_NET_FILTER = 47,
    NQP_NQX_DT_CLUSTER_WINDOW = 48,
    NQP_NQX_DT_CLUSTER_EVALUATE_INTERVAL = 49,
    NQP_NQX_NON_PRIVILEGED_PORTS = 50,
    NQP_NQX_USE_PWD_WIN = 51,
    NQP_NQX_LOGDIR_USE_WIN_REG = 52,
    NQP_NQX_SLURM_TMPDIR = 53,
    NQP_NQX_HOST_CACHE_DISABLE = 54,
    NQP_NQX_SHIFT_JIS_INPUT = 55,
    NQP_ZEB_CONFDIR = 56,
    NQP_ZEB_SERVERDIR = 57,
    NQP_ZEB_ROQ_DEBUG = 58,
    NQP_ZEB_STRIP_DOMAIN = 59,
    NQP_ZEB_ROQ_PORT = 60,
    NQP_ZEB_LOG_MASK = 61,
    NQP_ZEB_MASTER_LIST = 62,
    NQP_ZEB_ROQ_CONNTIMEOUT = 63,
    NQP_ZEB_ROQ_RECVTIMEOUT = 64,
    NQP_ZEB_TMPDIR = 65,
    NQP_ZEB_LOGDIR = 66,
    NQP_ZEB_CLUSTER_ID = 67,
    NQP_ZEB_GET_CONF = 68,
    NQP_ZEB_GETCONF_MAX = 69,
    NQP_ZEB_DEBUG_ROQ = 70,
    NQP_ZEB_TIME_ROQ = 71,
    NQP_ZEB_PREFERRED_IP_MASK = 72,
    NQP_ZEB_NQX_CONFDIR = 73,
    NQP_ZEB_NQX_ENVDIR = 74,
    NQP_ZEB_HOST_CACHE_DISABLE = 75,
    NQP_ZEB_RSH = 76,
    NQP_NQX_DUALSTACK_PREFER_IPV6 = 77,
    NQP_NQX_HOST_CACHE_PTTL = 78,
    NQP_NQX_HOST_CACHE_NTTL = 79,
    NQP_ZEB_DUALSTACK_PREFER_IPV6 = 80,
    NQP_ZEB_HOST_CACHE_PTTL = 81,
    NQP_ZEB_HOST_CACHE_NTTL = 82,
    NQP_NQX_LINUX_LEGACY_ACCT = 83,
    NQP_ZEB_DHCP_ENV = 84,
    NQP_ZEB_ENABLE_SUPPORT_IPV6 = 85,
    NQP_NQX_ENABLE_SUPPORT_IPV6 = 86,
    NQP_NQX_DT_CLUSTER_DISPATCH_WINDOW_ENH = 87,
    NQP_NQX_ZEB_ENVDIR = 88,
    NQP_NQX_UNIT_FOR_LIMITS = 89,
    NQP_SIMU_LARGE_MEMINFO_FILE = 90,
    NQP_SIMU_LARGE_VOPINFO_MULTIPLIED_BY = 91,
    NQP_NQX_GETPASSWD_RETRY_COUNT = 92,
    NQP_ZEB_LOGDIR_USE_WIN_REG = 93,
    NQP_NQX_LOAD_USER_PROFILE = 94,
    NQP_NQX_IO_TIMEOUT = 95,
    NQP_NQX_ROQ_API_NTRIES = 96,
    NQP_ZEB_SIMPLIFIED_WEM = 97,
    NQP_NQX_QIOS_PORT_RANGE = 98,
    NQP_ZEB_PREDEFINED_RESOURCES = 99,
    NQP_NQX_ENABLE_ZEB = 100,
    NQP_NQX_STRICT_RESREQ = 101,
    NQP_ZEB_EXEC_PASSWORD_CIPHER = 102,
    NQP_NQX_EXEC_PASSWORD_CIPHER = 103,
    NQP_ZEB_ENABLE_AUTO_DAEMON_SHUTDOWN = 104,
    NQP_DAEMON_SHUTDOWN_DELAY = 105,
    NQP_NQX_CRAY_PS_CLIENT = 106,
    NQP_ZEB_LOGFILE_OWNER = 107,
    NQP_NQX_LOGFILE_OWNER = 108,
    NQP_ZEB_TMPDIR_USE_WIN_REG = 109,
    NQP_NQX_TMPDIR_USE_WIN_REG = 110,
    NQP_NQX_SIMULATION = 111,
    NQP_NQX_JOB_PROC_CHKINTERVAL = 112,
    NQP_NQX_SIMU_DISABLE_AUTODNS = 113,
    NQP_NQB_UPPERCASE_DOMAIN_NAME = 114,
    NQP_NQX_SAVE_OLD_FORMAT_PASSWD = 115,
    NQP_NQX_PASSWD_DIR = 116,
    NQP_NQX_REMOTE_COPY_CMD = 117,
    NQP_NQX_VOP_LINUX_ENHANCE = 118,
    NQP_NQX_WINDOWS_HOST_TYPES = 119,
    NQP_NQX_VOP_REDHAT_LINUX_ENHANCE = 120,
    NQP_NQX_REG_HOSTCACHE = 121,
    NQP_NQB_SHAREDIR = 122,
    NQP_NQX_NON_SHARED_SERVERS = 123,
    NQP_NQX_VR_CONFDIR = 124,
    NQP_NQX_TRVNX_INSTALL_DIR = 125,
    NQP_NQX_VR_TIMEOUT = 126,
    NQP_NQX_PROCESS_TRACKING = 127,
    NQP_NQX_LINUX_CGROUP_ACCT = 128,
    NQP_NQX_WIN_USE_THREAD_TOKEN = 129,
    NQP_NQX_GETPWNAM_RETRY = 130,
    NQP_NQB_RESOURCE_ENFORCE = 131,
    NQP_NQB_FANOUT_TIMEOUT_PER_LAYER = 132,
    NQP_ZEB_WORKDIR = 133,
    NQP_NQB_CGROUP_MEM_INCLUDE_CACHE = 134,
    NQP_NQB_CGROUP_MEMSWAP_USAGE = 135,
    NQP_NQX_XF_TCP_KEEPALIVE = 136,
    NQP_NQX_REG_FLOAT_HOSTS = 137,
    NQP_NQX_ENABLE_TMP_UNIT = 138,
    NQP_NQX_CALL_ROQ_WITH_TCP = 139,
    NQP_NQX_RUNDIR = 140,  // sockets of the local services; default /run/roq
    NQP_ROW_COUNT = 141,
};

// The base library's table: NQP_ROW_COUNT rows and the null row.
extern configParam nqParams[NQP_ROW_COUNT + 1];

// The orchestration layer's configuration is in use (zeb.conf is read and
// its keys win over their NQX_ twins).  1 until NQX_ENABLE_ZEB is "n".
extern int zebEnabled;

// The value of a row of nqParams, or null when unset.
const char* nqParamValue(int row);
// The base library writes nqParams; the layers above change a row through
// these.  A copy of value (null clears the row): 0, or -1 with nqerrno
// NQE_NO_MEM and the row unchanged.
int setNqParamRow(int row, const char* value);
// mirrorParam_ on two rows of nqParams.
int mirrorNqParamRows(int first, int second);
// Frees every value of nqParams, so that the parameter file can be read
// into it again.
void clearNqParams();

// The temporary directory, computed once per process: NQX_TMPDIR when it
// names an existing directory, else $TMPDIR when it does, else "/tmp".
const char* getTmpDir_();
// Tests only: forget the computed temporary directory.
void resetTmpDir_();

// Rows of sudoersParams, the table of the file nqx.sudoers.
enum sudoersRow {
    NQS_NQX_STARTUP_USERS = 0,
    NQS_NQX_STARTUP_PATH = 1,
    NQS_NQB_PRE_POST_EXEC_USER = 2,
    NQS_NQX_UEXEC_USER = 3,
    NQS_NQX_UAUTH_USER = 4,
    NQS_NQX_UAUTH_KEY = 5,
    NQS_NQX_LOAD_PLUGINS = 6,
    NQS_NQB_PRE_POST_EXEC_LABEL = 7,
    NQS_ZEB_STARTUP_USERS = 8,
    NQS_ZEB_STARTUP_PATH = 9,
    NQS_NQX_AUDIT_ENABLE = 10,
    NQS_NQX_AUDIT_DIR = 11,
    NQS_NQX_ZEB_ADMIN_USER = 12,
    NQS_NQX_ZEB_ADMIN_PASSWD = 13,
    NQS_ZEB_STARTUP_ALTERNATE_PATHS = 14,
    NQS_ROW_COUNT = 15,
};
extern configParam sudoersParams[NQS_ROW_COUNT + 1];

/* Filling the tables. */
// One read of the files, the registry and the master's file into the
// tables (either may be null; both must be empty).  DIR_OR_PATH is the
// directory of nqx.conf, or the path of a "nqx.sudoers" file.  0 or -1.
int readConfEnv_(configParam* libTable, configParam* callerTable, const char* dirOrPath);
// Every row whose name is an environment variable (even an empty one) takes
// its value; ZEB_ rows only while zebEnabled.  0, or -1 with nqerrno 23.
int applyEnvParams_(configParam* table);
// If *second holds a value, *first becomes a copy of it (the old freed);
// else if *first does, *second becomes a copy.  -1 for a null slot address
// or a failed copy, else 0.
int mirrorParam_(char** first, char** second);
// The two mirror passes: the ZEB_ key of each pair wins in zeb mode, the
// NQX_ key otherwise.
void mirrorZebParams_();
void mirrorNqxParams_();
// Probes: NQX_ENABLE_ZEB of DIR/nqx.conf (with the caller's table) decides
// zebEnabled; the result of the read.
int readEnableZeb_(configParam* callerTable, const char* dir);
// 1 when nqx.conf (in NQX_ENVDIR, else the system root directory) sets
// NQX_TESSARON_COMPATIBILITY to "y" (any case), else 0.
int isTessaronCompatibility_();

/* Table editing: names compare exactly; a null value is stored as "". */
// Every row of that name (nqParams for a null table) gets a copy.  1, or 0
// with nqerrno 23.  1 for a null name.
int setParamValue_(const char* name, const char* value, configParam* table);
// The same on the given table (null: 1, nothing done).
int setParamInTable_(const char* name, const char* value, configParam* table);
// As setParamInTable_; without OVERWRITE the first row of that name that
// already holds a value ends the call.
int putParamInTable_(const char* name, const char* value, configParam* table, int overwrite);
// 1 when a row has that name.
int isParamInTable_(const char* name, const configParam* table);
// The first nqParams row of that name takes a copy (null value: cleared).
// -1 for a null or unknown name or no memory, else 0.
int setNqParam_(const char* name, const char* value);
// Copies the value of the first nqParams row of that name into BUF (at most
// SIZE - 1 characters; "" when unset).  1, or 0 for an unknown name.
int getNqParam_(const char* name, char* buf, int size);
// Every string value of the local machine's key KEY_PATH into the rows of
// the same name.  Both tables must be empty (else nqerrno 3).  -1 with
// nqerrno 99 when the key cannot be opened or a value cannot be read or is
// not a string (more than 10 such end the scan).
int readRegConfenv_(configParam* libTable, configParam* callerTable, const char* keyPath);
// 1 when NAME is a ZEB_ key that nqx.conf may set.
int isZebKeepParam_(const char* name);

/* Flags. */
// Zeb daemon mode: ZEB_CONFDIR and ZEB_SERVERDIR are required, and zeb.conf
// is read from the given directory.
void setZebDaemonMode_();
void clearZebDaemonMode_();
int isZebDaemonMode_();  // 1 only with zebEnabled and the daemon mode
// Look for the parameter files through the environment (cleared by a read).
void setConfSearchFlag_(int on);
int getConfSearchFlag_();
// Set while a probe reads: the probe's first row decides zebEnabled.
void setConfProbeFlag_(int on);
int getConfProbeFlag_();
// 1: initenv_ does not configure the name-service cache.  0, or -1 for a
// value other than 0 and 1.
int setSkipNameCacheInit_(int on);
int getSkipNameCacheInit_();
// Whether the local file may ask for the master's parameter file.
void setGetConfAllowed_(int on);
int isGetConfAllowed_();

/* State kept for callers' messages and for the remote read. */
// errno of a failed open of nqx.conf, 0 otherwise.
int getConfOpenErrno_();
// The path of a parameter file that could not be opened, or "".
const char* getConfFailedPath_();
// Retries of the remote read (6 unless ZEB_/NQX_GETCONF_MAX says more).
int getConfRetryLimit_();
void setConfRetryLimit_(int limit);
// Relative paths of the settings (a row whose name ends in DIR, or a key
// or tab file) are made absolute once, as they are read, against one
// directory: the one the program was started in (relativeSettingsBase_).
// Each such row keeps what was given, for the messages about its files.
struct relativeSetting {
    std::string name;      // the row
    std::string given;     // the relative text read
    std::string base;      // the directory it was taken from
    std::string resolved;  // the row's value now
};
// The directory relative settings are taken from: the working directory,
// unless ROQ_START_DIR ("<pid>:<directory>") was set by this process
// before an exec (a daemon's re-execution) or by its parent (a check that
// a daemon runs): the directory that daemon was started in.
std::string relativeSettingsBase_();
// Sets ROQ_START_DIR for this process (a daemon's start), unless it holds
// this process's or its parent's directory already.
void keepStartDirectory_();
// Makes every relative path setting of table absolute (see above).
void resolveRelativeSettings_(configParam* table);
// The record of a row made absolute, by its name (or, with name null, by
// the value it has now); null when none was.
const relativeSetting* findRelativeSetting_(const char* name, const char* resolved);
// "; NAME=given (in FILE or the environment) is a relative path, taken from
// the directory the program was started in, BASE: write it as an absolute
// path", for the row of name or the value resolved; "" when neither was
// relative.
std::string relativeSettingNote_(const char* name, const char* resolved);

// What initenv_ (msg/initenv.h) keeps here: whether nqParams is filled,
// and whether the cluster's name came from zeb (a missing key is then 114).
int isConfEnvFilled_();
void setConfEnvFilled_();
int isClusterIdFromZeb_();
// 0 once the master's file said NQX_ENABLE_ZEB="N".
int getMasterZebEnabled_();
void setMasterZebEnabled_(int on);

// Tests only: free every value of nqParams and sudoersParams and put the
// flags back as they start (zebEnabled 1, no daemon mode, ...).
void resetParamTables_();
// Tests only: resetParamTables_, and forget what initenv_ did and kept
// (the filled mark, the kept paths, the failed path, the master's fetch).
void resetConfEnv_();
