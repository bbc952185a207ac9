// Library error texts, and the conversion of system and socket error codes
// into the texts that "%M", "%N", "%k" and "%m" insert.
#include "util/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/errmap.h"

std::atomic<int> nqerrno{0};
std::atomic<int> nqerrnoSub{0};

const char* const nqErrorTexts[NQE_LAST_CODE + 1] = {
    /* 0 */ "Error 0",
    /* 1 */ "XDR operation error",
    /* 2 */ "Failed in sending/receiving a message",
    /* 3 */ "Bad arguments",
    /* 4 */ "Cannot locate master ROQ now, try later",
    /* 5 */ "ROQ is down; try later",
    /* 6 */ "ROQ protocol error",
    /* 7 */ "A socket operation has failed",
    /* 8 */ "Failed in an accept system call",
    /* 9 */ "Bad NQX task configuration file format",
    /* 10 */ "Not enough host(s) currently eligible",
    /* 11 */ "No host is eligible",
    /* 12 */ "Communication time out",
    /* 13 */ "Qios has not been started",
    /* 14 */ "Operation permission denied by ROQ",
    /* 15 */ "Operation ignored by ROQ",
    /* 16 */ "Host name not recognizable by ROQ",
    /* 17 */ "Host already locked",
    /* 18 */ "Host was not locked",
    /* 19 */ "Unknown host model",
    /* 20 */ "A signal related system call failed",
    /* 21 */ "Bad resource requirement syntax",
    /* 22 */ "No remote child",
    /* 23 */ "Memory allocation failed",
    /* 24 */ "Unable to open file nqx.conf",
    /* 25 */ "Bad configuration environment, something missing in nqx.conf?",
    /* 26 */ "Roq is not a registered service",
    /* 27 */ "Rxd is not a registered service",
    /* 28 */ "RXD is serving too many connections",
    /* 29 */ "Bad user ID",
    /* 30 */ "Root user rejected",
    /* 31 */ "User permission denied",
    /* 32 */ "Bad operation code",
    /* 33 */ "Protocol error with RXD",
    /* 34 */ "RXD callback fails; see RXD error log for more details",
    /* 35 */ "RXD malloc fails",
    /* 36 */ "Fatal error in RXD; check RXD error log for more details",
    /* 37 */ "RXD cannot alloc pty",
    /* 38 */ "RXD cannot allocate socketpair as stdin/stdout/stderr for task",
    /* 39 */ "RXD fork fails",
    /* 40 */ "Running out of privileged socks",
    /* 41 */ "getwd failed",
    /* 42 */ "Connection is lost",
    /* 43 */ "No such remote child",
    /* 44 */ "Permission denied",
    /* 45 */ "Ptymode inconsistency on nq_rtask",
    /* 46 */ "Bad host name",
    /* 47 */ "QIOS protocol error",
    /* 48 */ "A wait system call failed",
    /* 49 */ "Bad parameters for setstdin",
    /* 50 */ "Insufficient list length for returned rpids",
    /* 51 */ "Invalid cluster name",
    /* 52 */ "Incompatible versions of tty params",
    /* 53 */ "Failed in a execv() system call",
    /* 54 */ "No such directory",
    /* 55 */ "Directory may not be accessible",
    /* 56 */ "Invalid service Id",
    /* 57 */ "Request from a non-NQX host rejected",
    /* 58 */ "Unknown resource name",
    /* 59 */ "Unknown resource value",
    /* 60 */ "Task already exists",
    /* 61 */ "Task does not exist",
    /* 62 */ "Task table is full",
    /* 63 */ "A resource limit system call failed",
    /* 64 */ "Bad index name list",
    /* 65 */ nullptr,
    /* 66 */ "ROQ malloc failed",
    /* 67 */ "QIO not initialized",
    /* 68 */ "Bad syntax in nqx.conf",
    /* 69 */ "File operation failed",
    /* 70 */ "A connect sys call failed",
    /* 71 */ "A select system call failed",
    /* 72 */ "End of file",
    /* 73 */ "Bad nqx accounting record format",
    /* 74 */ "Bad time specification",
    /* 75 */ "Unable to fork child",
    /* 76 */ "Failed to setup pipe",
    /* 77 */ "Unable to access usub/uexec file",
    /* 78 */ "Failed to execute DCE task",
    /* 79 */ "External authentication failed",
    /* 80 */ "Cannot open file",
    /* 81 */ "Out of communication channels",
    /* 82 */ "Bad communication channel",
    /* 83 */ "Internal library error",
    /* 84 */ "Protocol error with server",
    /* 85 */ "A thread system call failed",
    /* 86 */ "A system call failed",
    /* 87 */ "Failed to logon user",
    /* 88 */ "Failed to get rusage",
    /* 89 */ "No shared resources",
    /* 90 */ "Bad resource name",
    /* 91 */ "Failed to contact RXD parent",
    /* 92 */ "Failed to get user password. Use the nqpasswd command to register user password",
    /* 93 */ "Unable to open nqx.sudoers",
    /* 94 */ "nqx.sudoers must only be readable by root",
    /* 95 */ "i18n setlocale failed",
    /* 96 */ "i18n catopen failed",
    /* 97 */ "i18n malloc failed",
    /* 98 */ "Cannot allocate memory",
    /* 99 */ "A registry system call failed",
    /* 100 */ "Close a NULL-FILE pointer",
    /* 101 */ "Slave ROQ configuration is not ready yet",
    /* 102 */ "Master ROQ is down; try later",
    /* 103 */ "Requested label is not valid",
    /* 104 */ "Requested label is above your allowed range",
    /* 105 */ "Request label rejected by /etc/rhost.conf",
    /* 106 */ "Request label doesn't dominate current label",
    /* 107 */
    "The NQX file server cannot accept any new connections because there are no more CALs. We "
    "suggest that you license Windows NT Server on a"
    "\"per seat\""
    "basis, instead of"
    "\"per server\"",
    /* 108 */
    "The network location cannot be reached. For information about network troubleshooting, see "
    "Windows Help",
    /* 109 */
    "Failed to get configuration information from hosts specified by the NQX_SERVER_HOSTS "
    "parameter in nqx.conf",
    /* 110 */ "Failed to initialize terminal service session.",
    /* 111 */ "Dynamic addHost denied.",
    /* 112 */ nullptr,
    /* 113 */ "Unable to open file zeb.conf",
    /* 114 */
    "There is either a configuration error in zeb.conf or some mandatory parameters are missing in "
    "zeb.conf or in one or more environment variables.",
    /* 115 */ "Bad syntax in zeb.conf",
    /* 116 */
    "Failed to get configuration information from hosts specified by the ZEB_MASTER_LIST parameter "
    "in zeb.conf",
    /* 117 */ "Failed to lookup hostname from Name server",
    /* 118 */ "User password incorrect.",
    /* 119 */ "User name is not in password database.",
    /* 120 */ "The host is not a Windows host.",
    /* 121 */ "The host is not a master candidate host.",
    /* 122 */
    "Permission denied. This command must be issued from a master, master candidate or local host.",
    /* 123 */ "ZEB_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore unresolvable host.",
    /* 124 */ "Resource is not consumable.",
    /* 125 */ "Host is in exiting loop for rejected by clusters.",
    /* 126 */ "Bad string syntax.",
    /* 127 */ "Fail to persist live reconfig in master ROQ.",
    /* 128 */ "Live reconfig operation is failed in ROQ.",
    /* 129 */
    "The host type can not be recognized. Please check NQX_WINDOWS_HOST_TYPES, and assure the host "
    "types defined by NQX_WINDOWS_HOST_TYPES also be defined in nqx.shared.",
    /* 130 */ nullptr,
    /* 131 */ nullptr,
    /* 132 */ "Miss error message for NQE_SLOTS_IN_RUSAGE",
    /* 133 */ "Miss error message for NQE_INVALID_EXCLAMATION_MARK",
    /* 134 */ "Miss error message for NQE_INVALID_MASTERHOSTS_NUMBER",
    /* 135 */ "Cannot remove Vennamo job container",
    /* 136 */ "",
    /* 137 */ "The registering host is recognized as a server or static client",
    /* 138 */ "ROQ could not complete the host registration",
    /* 139 */ "An integer must follow an open bracket",
    /* 140 */ "An end index must follow a dash or colon",
    /* 141 */ "Integers must come before and after the comma",
    /* 142 */ "Incorrect condensed host specification",
    /* 143 */ "The start index cannot be greater than the end index",
    /* 144 */ "The index must be fewer than 10 digits",
    /* 145 */ "You specified an end index that has fewer digits than the start index",
    /* 146 */
    "The end index you specified has more prefix numbers (zeroes) than that of the start index",
    /* 147 */ "Index must be an integer or a range",
    /* 148 */
    "You cannot specify a number of hosts with -m option that exceeds the value of "
    "NQB_MAX_ASKED_HOSTS_NUMBER in nqx.conf",
    /* 149 */ "No space left on device.",
    /* 150 */ "No nvidia gpu topology on host",
    /* 151 */ "Roq failed to initialize cpu binding information",

};

namespace {
// Codes whose text is followed by the operating system's error text.
bool isSysCallCode(int code) {
    switch (code) {
        case 2:
        case 7:
        case 8:
        case 20:
        case 48:
        case 53:
        case 63:
        case 69:
        case 70:
        case 71:
        case 76:
        case 77:
        case 86:
        case 99:
            return true;
        default:
            return false;
    }
}

struct SockText {
    unsigned code;
    const char* text;
};

const SockText kSockTexts[] = {
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "WSAEPROCLIM"},
    {10068, "WSAEUSERS"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Winsock not ready"},
    {10092, "Winsock version not supported"},
    {10093, "Winsock DLL not initialized"},
};

const char* defaultSysErrText(int err) {
    thread_local char buf[256];
    // The GNU strerror_r returns a pointer that may or may not be buf.
    return strerror_r(err, buf, sizeof buf);
}

std::atomic<sysErrTextFn> gSysErrText{defaultSysErrText};
}  // namespace

const char* sysErrText_(int err) {
    return gSysErrText.load()(err);
}

sysErrTextFn setSysErrTextHook_(sysErrTextFn fn) {
    return gSysErrText.exchange(fn ? fn : defaultSysErrText);
}

const char* winErrText_(unsigned code) {
    thread_local char buf[128];
    if (code < 10000) {
        if (code == 0)
            return "error 0";
        const char* text = sysErrText_(static_cast<int>(code));
        if (text && *text)
            snprintf(buf, sizeof buf, "error %u: %s", code, text);
        else
            snprintf(buf, sizeof buf, "error %u", code);
        return buf;
    }
    for (const SockText& s : kSockTexts)
        if (s.code == code)
            return s.text;
    snprintf(buf, sizeof buf, "winsock error %u", code);
    return buf;
}

// The codes of a failed socket call: only these name the socket table's
// texts.  A socket error number without a row in the table, and every
// other error, is shown with the system's own text, so EACCES reads
// "Permission denied" rather than a bare socket error number.
static bool isSocketCallCode(int code) {
    return code == NQE_MSG_SYS || code == NQE_SOCK_SYS || code == NQE_ACCEPT_SYS ||
           code == NQE_CONNECT_SYS || code == NQE_SELECT_SYS;
}

static const char* errnoText(int code, int err) {
    if (isSocketCallCode(code)) {
        unsigned wsa = static_cast<unsigned>(wsaFromErrno(err));
        for (const SockText& s : kSockTexts)
            if (wsa != 0 && s.code == wsa)
                return s.text;
    }
    return winErrText_(static_cast<unsigned>(err));
}

const char* nq_errtext() {
    int sysErr = errno;  // before anything else can change it
    thread_local char buf[512];
    int code = nqerrno.load();
    if (code < 0 || code > NQE_LAST_CODE || nqErrorTexts[code] == nullptr) {
        snprintf(buf, sizeof buf, "Error %d", code);
        return buf;
    }
    if (isSysCallCode(code)) {
        snprintf(buf, sizeof buf, "%s: %s", nqErrorTexts[code], errnoText(code, sysErr));
        errno = sysErr;
        return buf;
    }
    if (code == NQE_ROQ_DOWN && nqerrnoSub.load() == 1)
        return nqErrorTexts[NQE_MASTER_DOWN];
    return nqErrorTexts[code];
}

void nq_printerr(const char* prefix) {
    const char* text = nq_errtext();
    if (prefix)
        fprintf(stderr, "%s: %s\n", prefix, text);
    else
        fprintf(stderr, "%s\n", text);
}
