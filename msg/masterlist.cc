// The master-candidate list and the switches read from the parameter tables.
// The master list ranks the hosts that may become master by their order in
// the parameter; a host's rank decides the election between candidates.
#include "msg/masterlist.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/hostsfile.h"
#include "msg/namecache.h"
#include "msg/nsreverse.h"
#include "util/confread.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

namespace {
struct MasterListState {
    bool built = false;              // an array exists
    std::vector<std::string> names;  // official names, in rank order
    std::vector<bool> present;       // false once an entry is freed
    int count = 0;
    int candidate = 0;
    std::vector<masterListSkip> skipped;  // what the last parse says of its words
};

struct SwitchState {
    int nonPrivPorts = -1;  // undecided
    int privKeptForRoot = 0;
    int privForcedForRoot = 0;
    int ipv6 = 0;
    uint16_t roqPort = 0;  // network byte order; 0 while unknown
    int operationMode = 0;
};

MasterListState gList;
SwitchState gSwitch;

// Copies the winning row's value into its partner, or the partner's into
// the winner when only the partner holds one.
void mirrorRows(int winner, int other) {
    char*& w = nqParams[winner].value;
    char*& o = nqParams[other].value;
    if (w != nullptr) {
        if (o != nullptr && strcmp(o, w) == 0)
            return;
        char* copy = strdup(w);
        if (copy == nullptr)
            return;
        free(o);
        o = copy;
    } else if (o != nullptr) {
        w = strdup(o);
    }
}

void mirrorPair(int zebRow, int nqxRow) {
    if (zebEnabled)
        mirrorRows(zebRow, nqxRow);
    else
        mirrorRows(nqxRow, zebRow);
}

void setRow(int row, const char* text) {
    setNqParamRow(row, text);
}

char* masterListParam() {
    return nqParams[zebEnabled ? NQP_ZEB_MASTER_LIST : NQP_NQX_MASTER_LIST].value;
}

void quotesToBlanks(char* text) {
    for (char* p = text; p && *p; p++)
        if (*p == '"')
            *p = ' ';
}

// The official name of a word, or empty when it does not resolve.
std::string officialName(const char* word) {
    struct addrinfo* list = ns_getAddrinfoByName_(word);
    if (list == nullptr)
        return std::string();
    std::string name = list->ai_canonname ? list->ai_canonname : word;
    ns_freeAddrinfo_(list);
    return name;
}

// The word as a socket address when it is a numeric IPv4 or IPv6 address.
bool wordAddress(const char* word, struct sockaddr_storage* out) {
    *out = {};
    auto* in4 = reinterpret_cast<struct sockaddr_in*>(out);
    if (inet_pton(AF_INET, word, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        return true;
    }
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(out);
    if (inet_pton(AF_INET6, word, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        return true;
    }
    return false;
}

// True when the forward answer of the name holds the address.
bool nameHasAddress(const std::string& name, const struct sockaddr* addr) {
    struct addrinfo* list = ns_getAddrinfoByName_(name.c_str());
    const bool has = addrListHolds_(list, addr) != 0;
    ns_freeAddrinfo_(list);
    return has;
}

// The official name of the host an address belongs to: the name the
// cluster's hosts file gives the address when that name's own addresses
// hold it; the local host's, when its addresses hold it; for an address
// that is not loopback (which any of a test cluster's hosts may have), the
// confirmed reverse name.  Empty when none is known.
std::string hostOfAddress(const struct sockaddr* addr) {
    char buf[NI_MAXHOST] = {};
    ns_lockCache_();
    const int rc = getNiFromNQXHostFileBySockaddr(addr, buf, sizeof buf);
    ns_unlockCache_();
    if (rc == 0) {
        const std::string official = officialName(buf);
        if (!official.empty() && nameHasAddress(official, addr))
            return official;
    }
    if (const char* me = nq_getmyhostname2(); me != nullptr && nameHasAddress(me, addr))
        return officialName(me);
    if (!isAnyOrLoopbackAddr_(addr, ADDR_KIND_LOOPBACK) &&
        ns_getHostNameBySockaddr_(addr, buf, sizeof buf) != nullptr)
        return officialName(buf);
    return std::string();
}

// The official name a word of the list stands for: a host name's, or, for
// an address, the host's that has it; an address no known host has stands
// for a host named by that address, as a Host section may name one, and
// *note says so.  Empty when the word names nothing; *why then says what
// the word is.
std::string candidateName(const char* word, std::string* why, std::string* note) {
    struct sockaddr_storage addr;
    if (wordAddress(word, &addr)) {
        std::string name = hostOfAddress(reinterpret_cast<struct sockaddr*>(&addr));
        if (!name.empty())
            return name;
        name = officialName(word);
        if (name.empty())
            *why = "is an address that no host has";
        else
            *note =
                "is an address that no name of the hosts file or the resolver has: it "
                "stands for a host named " +
                name + " only";
        return name;
    }
    std::string name = officialName(word);
    if (name.empty()) {
        *why = "resolves to no host (neither the hosts file nor the resolver knows it)";
        // A list written with commas (or semicolons, or both) reads as one
        // name with them in it: named as written.
        const bool comma = strchr(word, ',') != nullptr, semicolon = strchr(word, ';') != nullptr;
        if (comma || semicolon) {
            std::string blanks = word;
            for (char& c : blanks)
                if (c == ',' || c == ';')
                    c = ' ';
            *why += std::string("; the names of the list are separated by blanks, not ") +
                    (comma && semicolon ? "commas or semicolons"
                     : comma            ? "commas"
                                        : "semicolons") +
                    ": write \"" + blanks + "\"";
        }
    }
    return name;
}

}  // namespace

int parseMasterList_() {
    if (gList.built)
        return 0;
    char* value = masterListParam();
    if (value == nullptr) {
        gList.candidate = 1;
        gList.count = 0;
        return 0;
    }
    quotesToBlanks(value);
    int words = 0;
    char* cursor = value;
    while (readNextWord_(&cursor) != nullptr)
        words++;

    if (words > 0) {
        gList.names.clear();
        gList.present.clear();
        try {
            gList.names.reserve(static_cast<size_t>(words));
            gList.present.reserve(static_cast<size_t>(words));
        } catch (const std::bad_alloc&) {
            nqerrno = NQE_NO_MEM;
            return -1;
        }
        gList.count = words;
        gList.skipped.clear();
        cursor = value;
        char* word;
        while ((word = readNextWord_(&cursor)) != nullptr) {
            std::string official, why = "is localhost, which names every host", note;
            if (!hostNameMatch_(word, "localhost"))
                official = candidateName(word, &why, &note);
            for (const std::string& n : gList.names)
                if (!official.empty() && hostNameMatch_(n.c_str(), official.c_str())) {
                    why = "repeats " + n + ", listed before it";
                    official.clear();
                }
            if (official.empty()) {
                gList.count--;
                gList.skipped.push_back({word, why, true});
                nqerrno = NQE_IGNORED;
                continue;
            }
            if (!note.empty())
                gList.skipped.push_back({word, note, false});
            gList.names.push_back(official);
            gList.present.push_back(true);
        }
        const char* me = nq_getmyhostname2();
        if (gList.count > 0 && me != nullptr) {
            gList.built = true;
            gList.candidate = isMasterListHost_(me);
            return 0;
        }
        gList.names.clear();
        gList.present.clear();
        gList.count = 0;
    }
    nqerrno = NQE_NOT_ENOUGH_HOSTS;
    return -1;
}

const std::vector<masterListSkip>& getMasterListSkipped_() {
    return gList.skipped;
}

int getMasterListCount_() {
    return gList.count;
}

const char* getMasterListEntry_(int index) {
    if (index < 0 || index >= gList.count || static_cast<size_t>(index) >= gList.names.size())
        return nullptr;
    return gList.present[index] ? gList.names[index].c_str() : nullptr;
}

int16_t getMasterListIndex_(const char* name) {
    for (int i = 0; i < gList.count; i++) {
        const char* entry = getMasterListEntry_(i);
        if (entry && hostNameMatch_(entry, name))
            return static_cast<int16_t>(i);
    }
    return -1;
}

int isMasterListHost_(const char* name) {
    if (name == nullptr)
        return 0;
    return getMasterListIndex_(name) >= 0 ? 1 : 0;
}

int isMasterListUndefined_() {
    return gList.candidate;
}

void freeMasterListEntry_(int index) {
    if (index < 0 || static_cast<size_t>(index) >= gList.present.size())
        return;
    gList.present[index] = false;
    gList.names[index].clear();
    gList.names[index].shrink_to_fit();
}

int isFirstMasterCandidate_(const char* name) {
    char* value = masterListParam();
    if (value == nullptr || name == nullptr)
        return 0;
    quotesToBlanks(value);
    char* cursor = value;
    const char* first = readNextWord_(&cursor);
    if (first == nullptr)
        return 0;
    struct sockaddr_storage addr;
    if (wordAddress(first, &addr)) {
        const std::string host = hostOfAddress(reinterpret_cast<struct sockaddr*>(&addr));
        return !host.empty() && hostNameMatch_(host.c_str(), name) ? 1 : 0;
    }
    return hostNameMatch_(first, name) ? 1 : 0;
}

int isGetConfFromRoq_() {
    mirrorPair(NQP_ZEB_GET_CONF, NQP_NQX_GET_CONF);
    const char* value = nqParams[zebEnabled ? NQP_ZEB_GET_CONF : NQP_NQX_GET_CONF].value;
    return value && strcasecmp(value, "ROQ") == 0 && isGetConfAllowed_() ? 1 : 0;
}

void resetMasterList_() {
    gList = MasterListState();
    gSwitch = SwitchState();
}

int nonPrivilegedPorts() {
    static const char kNonPriv[] = "%s: NQX will use non-privileged ports to communicate";
    if (gSwitch.nonPrivPorts >= 0)
        return gSwitch.nonPrivPorts;
    const char* wem = nqParamValue(NQP_ZEB_SIMPLIFIED_WEM);
    const char* ports = nqParamValue(NQP_NQX_NON_PRIVILEGED_PORTS);
    if (wem && strcasecmp(wem, "Y") == 0) {
        gSwitch.nonPrivPorts = 1;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, kNonPriv, "nonPrivilegedPorts()");
    } else if (ports) {
        if (strcasecmp(ports, "Y") == 0) {
            gSwitch.nonPrivPorts = 1;
            if (logClass & LC_COMM)
                nq_logmsg(LOG_DEBUG, kNonPriv, "nonPrivilegedPorts()");
        } else if (strcasecmp(ports, "N") == 0) {
            gSwitch.nonPrivPorts = 0;
            if (logClass & LC_COMM)
                nq_logmsg(LOG_DEBUG, "%s: NQX will use privileged ports to communicate",
                          "nonPrivilegedPorts()");
        } else {
            nq_logmsg(LOG_WARNING, "%s: NQX_NON_PRIVILEGED_PORTS has invalid value.",
                      "nonPrivilegedPorts()");
            gSwitch.nonPrivPorts = 1;
        }
    } else {
        gSwitch.nonPrivPorts = 1;
    }
    return gSwitch.nonPrivPorts;
}

int isPrivPortKeptForRoot_() {
    return gSwitch.privKeptForRoot && getuid() == 0 ? 1 : 0;
}
int isPrivPortForcedForRoot_() {
    return gSwitch.privForcedForRoot && getuid() == 0 ? 1 : 0;
}
void setPrivPortKeptForRoot_() {
    gSwitch.privKeptForRoot = 1;
}
void setPrivPortForcedForRoot_() {
    gSwitch.privForcedForRoot = 1;
}

int isIPv6Enabled_() {
    return gSwitch.ipv6;
}

void setIPv6Support_(const char* text) {
    gSwitch.ipv6 = text && (text[0] == 'y' || text[0] == 'Y') ? 1 : 0;
    setIPv6Enabled_(gSwitch.ipv6);  // the address layer follows the same switch
}

uint16_t getRoqPort_() {
    mirrorPair(NQP_ZEB_ROQ_PORT, NQP_NQX_ROQ_PORT);
    const char* text = nqParamValue(NQP_ZEB_ROQ_PORT);
    if (gSwitch.roqPort == 0 && text != nullptr) {
        long port = isIntString_(text) ? strtol(text, nullptr, 10) : 0;
        if (port >= 1 && port <= 65535)
            gSwitch.roqPort = htons(static_cast<uint16_t>(port));
        else
            nq_logmsg(LOG_ERR, "%s: ZEB_ROQ_PORT <%s> is not a port number from 1 to 65535",
                      "getRoqPort_", text);
    }
    return gSwitch.roqPort;
}

void setRoqPortText_(const char* text) {
    if (text)
        setRow(NQP_ZEB_ROQ_PORT, text);
}

int parseHpcExtensions_(const char* text) {
    static const struct {
        const char* word;
        int bit;
    } kWords[] = {
        {"SHORT_PIDLIST", HPC_SHORT_PIDLIST},
        {"SHORT_EVENTFILE", HPC_SHORT_EVENTFILE},
        {"TV_SGIQAM", HPC_TV_SGIQAM},
        {"CUMULATIVE_RUSAGE", HPC_CUMULATIVE_RUSAGE},
        {"DISP_RES_USAGE_LIMITS", HPC_DISP_RES_USAGE_LIMITS},
        {"RESERVE_BY_STARTTIME", HPC_RESERVE_BY_STARTTIME},
        {"ORUN_WITH_TOPOLOGY", HPC_ORUN_WITH_TOPOLOGY},
        {"NQB_WPQ_AUTHENTICATION", HPC_NQB_WPQ_AUTHENTICATION},
        {"NQB_WPQ_ALLOCATION", HPC_NQB_WPQ_ALLOCATION},
        {"TASK_SWAPLIMIT", HPC_TASK_SWAPLIMIT},
        {"TASK_MEMLIMIT", HPC_TASK_MEMLIMIT},
        {"SCH_SERIAL_JOB_SAME", HPC_SCH_SERIAL_JOB_SAME},
        {"NQB_HCLOSE_BY_RXD", HPC_NQB_HCLOSE_BY_RXD},
        {"QAM_REQUEUE_SELECT_TIMEOUT", HPC_QAM_REQUEUE_SELECT_TIMEOUT},
        {"QAM_RXD_PING_ENH", HPC_QAM_RXD_PING_ENH},
    };
    if (text == nullptr)
        return HPC_HOST_RUSAGE | HPC_CUMULATIVE_RUSAGE;
    std::string copy(text);
    char* cursor = &copy[0];
    int bits = 0;
    bool noHostRusage = false;
    bool noCumulative = false;
    char* word;
    while ((word = readNextWord_(&cursor)) != nullptr) {
        if (strcasecmp(word, "NO_HOST_RUSAGE") == 0)
            noHostRusage = true;
        if (strcasecmp(word, "NO_CUMULATIVE_RUSAGE") == 0)
            noCumulative = true;
        for (const auto& w : kWords)
            if (strcasecmp(word, w.word) == 0)
                bits |= w.bit;
    }
    if (!noHostRusage)
        bits |= HPC_HOST_RUSAGE;
    if (!noCumulative)
        bits |= HPC_CUMULATIVE_RUSAGE;
    return bits;
}

void logBadNqxHostNetFIlters(const char* fname, const char* extra) {
    // No parser of NQX_HOST_NET_FILTER is part of this system, so the list
    // of rejected components is always empty.
    static const std::vector<std::string> rejected;
    if (rejected.empty())
        return;
    if (fname == nullptr)
        fname = "logBadNqxHostNetFIlters";
    if (extra)
        nq_logmsg(LOG_WARNING, "%s: %s", fname, extra);
    for (const std::string& c : rejected)
        nq_logmsg(LOG_WARNING,
                  "%s: a component of NQX_HOST_NET_FILTER has an incorrect format, <%s>", fname,
                  c.empty() ? "NULL" : c.c_str());
}

const char* setUserDomain_(const char* text) {
    if (text)
        setRow(NQP_NQX_USER_DOMAIN, text);
    return nqParamValue(NQP_NQX_USER_DOMAIN);
}

void setStrictChecking_(const char* text) {
    if (text)
        setRow(NQP_NQX_STRICT_CHECKING, text);
}

const char* getVrConfDir_() {
    return nqParamValue(NQP_NQX_VR_CONFDIR);
}
const char* getTrvnxInstallDir_() {
    return nqParamValue(NQP_NQX_TRVNX_INSTALL_DIR);
}
int isVrConfigured_() {
    return getVrConfDir_() || getTrvnxInstallDir_() ? 1 : 0;
}

int getVrTimeout_() {
    const char* text = nqParamValue(NQP_NQX_VR_TIMEOUT);
    if (text && isIntString_(text)) {
        long v = strtol(text, nullptr, 10);
        if (v >= 0)
            return static_cast<int>(v);
    }
    return 5;
}

void setOperationMode_(int mode) {
    gSwitch.operationMode = mode;
}
int getOperationMode_() {
    return gSwitch.operationMode;
}
