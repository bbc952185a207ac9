// The library error number and its texts.
//
// Every failing library call sets nqerrno before it returns -1 or null;
// callers turn it into a reply code, print it ("%M" in a log format) or test
// it.  Codes 0 to 151 have texts; the system-call codes append the
// operating system's error text.
#pragma once

#include <atomic>

// Process-wide, as callers read it right after the failing call.  Atomic so
// that threads setting it at once never tear it.
extern std::atomic<int> nqerrno;
// Sub-code beside nqerrno, set by the client request path; 1 with code 5
// means that the master is down.
extern std::atomic<int> nqerrnoSub;

enum nqErrorCode {
    NQE_NO_ERR = 0,
    NQE_BAD_XDR = 1,
    NQE_MSG_SYS = 2,
    NQE_BAD_ARGS = 3,
    NQE_MASTER_LOCATE = 4,
    NQE_ROQ_DOWN = 5,
    NQE_PROTOCOL = 6,
    NQE_SOCK_SYS = 7,
    NQE_ACCEPT_SYS = 8,
    NQE_BAD_TASKF = 9,
    NQE_NOT_ENOUGH_HOSTS = 10,
    NQE_NO_ELIGIBLE_HOST = 11,
    NQE_TIME_OUT = 12,
    NQE_QIOS_NOT_STARTED = 13,
    NQE_PERMISSION = 14,
    NQE_IGNORED = 15,
    NQE_BAD_HOST = 16,
    NQE_LOCKED = 17,
    NQE_NOT_LOCKED = 18,
    NQE_UNKNOWN_MODEL = 19,
    NQE_SIG_SYS = 20,
    NQE_BAD_RESREQ = 21,
    NQE_NO_CHILD = 22,
    NQE_NO_MEM = 23,
    NQE_NO_CONF_FILE = 24,
    NQE_BAD_ENV = 25,
    NQE_ROQ_NOT_SERVICE = 26,
    NQE_RXD_NOT_SERVICE = 27,
    NQE_RXD_TOO_MANY = 28,
    NQE_BAD_USER = 29,
    NQE_ROOT_REJECTED = 30,
    NQE_USER_PERMISSION = 31,
    NQE_BAD_OPCODE = 32,
    NQE_RXD_PROTOCOL = 33,
    NQE_RXD_CALLBACK = 34,
    NQE_RXD_MALLOC = 35,
    NQE_RXD_FATAL = 36,
    NQE_RXD_PTY = 37,
    NQE_RXD_SOCKETPAIR = 38,
    NQE_RXD_FORK = 39,
    NQE_NO_PRIV_SOCKS = 40,
    NQE_GETWD = 41,
    NQE_LOST_CONNECTION = 42,
    NQE_NO_SUCH_CHILD = 43,
    NQE_PERMISSION_DENIED = 44,
    NQE_PTY_MODE = 45,
    NQE_BAD_HOSTNAME = 46,
    NQE_QIOS_PROTOCOL = 47,
    NQE_WAIT_SYS = 48,
    NQE_SETSTDIN = 49,
    NQE_RPID_LIST = 50,
    NQE_BAD_CLUSTER = 51,
    NQE_TTY_VERSION = 52,
    NQE_EXECV_SYS = 53,
    NQE_NO_DIR = 54,
    NQE_DIR_ACCESS = 55,
    NQE_BAD_SERVICE_ID = 56,
    NQE_NON_NQX_HOST = 57,
    NQE_UNKNOWN_RESOURCE = 58,
    NQE_UNKNOWN_RESOURCE_VALUE = 59,
    NQE_TASK_EXISTS = 60,
    NQE_TASK_MISSING = 61,
    NQE_TASK_TABLE_FULL = 62,
    NQE_RLIMIT_SYS = 63,
    NQE_BAD_INDEX_LIST = 64,
    NQE_ROQ_MALLOC = 66,
    NQE_QIO_NOT_INIT = 67,
    NQE_CONF_SYNTAX = 68,
    NQE_FILE_SYS = 69,
    NQE_CONNECT_SYS = 70,
    NQE_SELECT_SYS = 71,
    NQE_EOF = 72,
    NQE_ACCT_FORMAT = 73,
    NQE_BAD_TIME = 74,
    NQE_FORK = 75,
    NQE_PIPE = 76,
    NQE_USUB_ACCESS = 77,
    NQE_DCE_EXEC = 78,
    NQE_EAUTH = 79,
    NQE_NO_FILE = 80,
    NQE_NO_CHAN = 81,
    NQE_BAD_CHAN = 82,
    NQE_INTERNAL = 83,
    NQE_SERVER_PROTOCOL = 84,
    NQE_THREAD_SYS = 85,
    NQE_SYS_CALL = 86,
    NQE_LOGON = 87,
    NQE_RUSAGE = 88,
    NQE_NO_SHARED_RESOURCE = 89,
    NQE_BAD_RESOURCE = 90,
    NQE_RXD_PARENT = 91,
    NQE_NO_PASSWD = 92,
    NQE_SUDOERS_OPEN = 93,
    NQE_SUDOERS_ROOT = 94,
    NQE_I18N_SETLOCALE = 95,
    NQE_I18N_CATOPEN = 96,
    NQE_I18N_NO_MEM = 97,
    NQE_NO_MEMORY = 98,
    NQE_REGISTRY_SYS = 99,
    NQE_NULL_FILE = 100,
    NQE_SLAVE_NOT_READY = 101,
    NQE_MASTER_DOWN = 102,
    NQE_BAD_LABEL = 103,
    NQE_LABEL_RANGE = 104,
    NQE_LABEL_REJECTED = 105,
    NQE_LABEL_DOMINATE = 106,
    NQE_NO_CALS = 107,
    NQE_NET_UNREACHABLE = 108,
    NQE_SERVER_HOSTS_CONF = 109,
    NQE_TS_SESSION = 110,
    NQE_ADDHOST_DENIED = 111,
    NQE_NO_ZEB_CONF = 113,
    NQE_ZEB_BAD_ENV = 114,
    NQE_ZEB_CONF_SYNTAX = 115,
    NQE_ZEB_MASTER_LIST_CONF = 116,
    NQE_NAME_SERVER = 117,
    NQE_BAD_PASSWD = 118,
    NQE_UNKNOWN_PASSWD_USER = 119,
    NQE_NOT_WINDOWS_HOST = 120,
    NQE_NOT_CANDIDATE = 121,
    NQE_NOT_MASTER_OR_LOCAL = 122,
    NQE_UNRESOLVABLE_IGNORED = 123,
    NQE_NOT_CONSUMABLE = 124,
    NQE_EXITING_REJECTED = 125,
    NQE_BAD_STRING = 126,
    NQE_LIVE_PERSIST = 127,
    NQE_LIVE_FAILED = 128,
    NQE_BAD_HOST_TYPE = 129,
    NQE_SLOTS_IN_RUSAGE = 132,
    NQE_INVALID_EXCLAMATION_MARK = 133,
    NQE_INVALID_MASTERHOSTS_NUMBER = 134,
    NQE_VM_CONTAINER = 135,
    NQE_EMPTY_136 = 136,
    NQE_REG_IS_SERVER = 137,
    NQE_REG_FAILED = 138,
    NQE_COND_INT_AFTER_BRACKET = 139,
    NQE_COND_END_AFTER_DASH = 140,
    NQE_COND_INT_AROUND_COMMA = 141,
    NQE_COND_BAD_SPEC = 142,
    NQE_COND_START_GT_END = 143,
    NQE_COND_TOO_MANY_DIGITS = 144,
    NQE_COND_END_FEWER_DIGITS = 145,
    NQE_COND_END_MORE_ZEROES = 146,
    NQE_COND_NOT_INT_OR_RANGE = 147,
    NQE_TOO_MANY_ASKED_HOSTS = 148,
    NQE_NO_SPACE = 149,
    NQE_NO_GPU_TOPOLOGY = 150,
    NQE_CPU_BINDING = 151,
    NQE_LAST_CODE = 151,
};

// Texts by code; null where a code has no text.
extern const char* const nqErrorTexts[NQE_LAST_CODE + 1];

// The text of the current nqerrno.  A constant or a per-thread buffer that
// the thread's next call overwrites.
const char* nq_errtext();
// Writes "prefix: " (when a prefix is given), the text and a newline to
// standard error.
void nq_printerr(const char* prefix);
// The text of an operating-system error code (below 10000: "error %d: %s")
// or of a Windows socket error code (the socket table, else "winsock error
// %d").  Per-thread buffer or constant text.
const char* winErrText_(unsigned code);

// The C library's text for an errno value, as "%m" shows it.  Tests may
// replace the lookup to show that inserted texts are never read as format.
const char* sysErrText_(int err);
using sysErrTextFn = const char* (*)(int err);
sysErrTextFn setSysErrTextHook_(sysErrTextFn fn);
