// The client's settings and targets: the daemon's port and the address
// family, the time-outs and the number of tries, the switches of the master
// search, where the master is, and the map from the daemon's reply codes to
// the library's error numbers.  Everything is read once per process and
// kept, so a long-running program does not change its mind half-way.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "msg/addr.h"
#include "msg/callroqstate.h"
#include "msg/chan.h"
#include "msg/initenv.h"
#include "msg/namecache.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

namespace {

constexpr int kDebugPort = 36000;

// The port of a service entry ("roq" with the protocol), network order, or
// 0 when there is none.
int servicePort(const char* proto) {
    struct servent entry;
    struct servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r("roq", proto, &entry, buf, sizeof buf, &found) != 0 || found == nullptr)
        return 0;
    return found->s_port;
}

}  // namespace

int roqPortOfText(const char* text) {
    if (!isDigitString_(text) || strlen(text) > 5)
        return 0;
    long port = strtol(text, nullptr, 10);
    return port >= 1 && port <= 65535 ? htons(static_cast<uint16_t>(port)) : 0;
}

namespace {

// The daemon's port for PROTO by the port rule, network order; 0 when none.
// *haveParam tells whether the port parameter was set at all.
int roqPortFor(const char* proto, bool* haveParam) {
    const char* text = roqMirrored(NQP_NQX_ROQ_PORT, NQP_ZEB_ROQ_PORT);
    *haveParam = text != nullptr;
    if (text != nullptr)
        return roqPortOfText(text);
    if (roqMirrored(NQP_NQX_ROQ_DEBUG, NQP_ZEB_ROQ_DEBUG) != nullptr)
        return htons(kDebugPort);
    return servicePort(proto);
}

// Seconds; the calls wait in int milliseconds, so a longer setting waits
// as long as those can say rather than wrapping into a short or no wait.
int timeoutOf(int row, int fallback) {
    const char* text = nqParamValue(row);
    long value = text ? strtol(text, nullptr, 10) : 0;
    if (value < 1)
        return fallback;
    return value > INT_MAX / 1000 ? INT_MAX / 1000 : static_cast<int>(value);
}

}  // namespace

roqClientState& roqClient() {
    static roqClientState state;
    return state;
}

const char* roqMirrored(int nqxRow, int zebRow) {
    // The winning key is copied into its partner, so both read alike
    // afterwards.
    if (zebEnabled)
        mirrorNqParamRows(nqxRow, zebRow);
    else
        mirrorNqParamRows(zebRow, nqxRow);
    return nqParamValue(zebEnabled ? zebRow : nqxRow);
}

bool roqCallWithTcp() {
    const char* text = nqParamValue(NQP_NQX_CALL_ROQ_WITH_TCP);
    return text != nullptr && strcasecmp(text, "y") == 0;
}

int getPreferredAddrFamily_() {
    bool v6 = isIPv6Usable_() == 1;
    if (isIPv4Usable_() == 1) {
        const char* prefer =
            roqMirrored(NQP_NQX_DUALSTACK_PREFER_IPV6, NQP_ZEB_DUALSTACK_PREFER_IPV6);
        return v6 && prefer && strcasecmp(prefer, "y") == 0 ? AF_INET6 : AF_INET;
    }
    return v6 ? AF_INET6 : -1;
}

int initRoqClientAddrs_() {
    static const char fname[] = "initRoqClientAddrs_";
    roqClientState& c = roqClient();
    bool haveParam = false;
    int port = roqPortFor("udp", &haveParam);
    if (!haveParam) {
        if (initenv_(nullptr, nullptr) != 0)
            return -1;
        port = roqPortFor("udp", &haveParam);
    }
    if (port == 0) {
        if (logClass & (LC_TRACE | LC_COMM))
            nq_logmsg(LOG_DEBUG, "%s: no port for the daemon", fname);
        nqerrno = NQE_ROQ_NOT_SERVICE;
        return -1;
    }
    int family = getPreferredAddrFamily_();
    if (family < 0) {
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    c.family = family;
    for (int i = 0; i < ROQ_TARGET_COUNT; i++) {
        struct sockaddr_storage& t = c.target[i];
        memset(&t, 0, sizeof t);
        t.ss_family = static_cast<sa_family_t>(family);
        auto* sa = reinterpret_cast<struct sockaddr*>(&t);
        setAnyOrLoopbackAddr_(sa, i == ROQ_TCP ? ADDR_KIND_ANY : ADDR_KIND_LOOPBACK);
        setSockAddrPort_(sa, port);
        c.peers[i].assign(1, t);
        roqChans_[i] = -1;
    }
    c.tcpKnown = false;
    return 0;
}

int roqTcpPort_() {
    bool haveParam = false;
    int port = roqPortFor("tcp", &haveParam);
    if (port == 0) {
        nqerrno = NQE_ROQ_NOT_SERVICE;
        return -1;
    }
    return port;
}

int getRetryNum() {
    static const char fname[] = "getRetryNum";
    roqClientState& c = roqClient();
    if (c.retryNum > 0)
        return c.retryNum;
    const char* text = nqParamValue(NQP_NQX_ROQ_API_NTRIES);
    int tries = 1;
    if (text != nullptr) {
        long value = isDigitString_(text) && strlen(text) <= 5 ? strtol(text, nullptr, 10) : 0;
        if (value >= 1 && value <= 65535)
            tries = static_cast<int>(value);
        else
            nq_logmsg(LOG_ERR,
                      "%s: The value you set for NQX_ROQ_API_NTRIES <%s> is not valid. Valid "
                      "values are between 1 and 65535. The default value of 1 is being applied "
                      "instead",
                      fname, text);
    }
    c.retryNum = tries;
    if (logClass & (LC_TRACE | LC_COMM))
        nq_logmsg(LOG_DEBUG, "NQX_ROQ_API_NTRIES is %d", tries);
    return tries;
}

void roqReplyToErrno_(int replyCode) {
    static const struct {
        int reply;
        int error;
    } kMap[] = {
        {2, NQE_MASTER_LOCATE},
        {3, NQE_BAD_RESREQ},
        {4, NQE_NOT_ENOUGH_HOSTS},
        {5, NQE_NO_ELIGIBLE_HOST},
        {6, NQE_BAD_ARGS},
        {7, NQE_PROTOCOL},
        {8, NQE_MASTER_LOCATE},
        {9, NQE_PERMISSION},
        {10, NQE_IGNORED},
        {11, NQE_BAD_HOST},
        {12, NQE_UNKNOWN_MODEL},
        {13, NQE_LOCKED},
        {14, NQE_NOT_LOCKED},
        {15, NQE_BAD_SERVICE_ID},
        {16, NQE_NON_NQX_HOST},
        {17, NQE_UNKNOWN_RESOURCE},
        {18, NQE_UNKNOWN_RESOURCE_VALUE},
        {21, NQE_ROQ_MALLOC},
        {22, NQE_BAD_INDEX_LIST},
        {24, NQE_BAD_RESOURCE},
        {25, NQE_NO_SHARED_RESOURCE},
        {26, NQE_SLAVE_NOT_READY},
        {28, NQE_ADDHOST_DENIED},
        {29, NQE_BAD_PASSWD},
        {30, NQE_UNKNOWN_PASSWD_USER},
        {31, NQE_NOT_WINDOWS_HOST},
        {32, NQE_NOT_CANDIDATE},
        {33, NQE_BAD_ENV},
        {34, NQE_NO_FILE},
        {35, NQE_NOT_MASTER_OR_LOCAL},
        {37, NQE_UNRESOLVABLE_IGNORED},
        {38, NQE_NOT_CONSUMABLE},
        {39, NQE_EXITING_REJECTED},
        {40, NQE_LIVE_PERSIST},
        {41, NQE_LIVE_FAILED},
        {44, NQE_VM_CONTAINER},
        {45, NQE_REG_IS_SERVER},
        {46, NQE_REG_FAILED},
        {47, NQE_NO_SPACE},
        {48, NQE_NO_GPU_TOPOLOGY},
        {50, NQE_CPU_BINDING},
    };
    for (const auto& m : kMap) {
        if (m.reply == replyCode) {
            nqerrno = m.error;
            return;
        }
    }
    nqerrno = 10000 + replyCode;
}

void setMasterSearchFromList_(int flag) {
    roqClient().searchFromList = flag;
}
void setForceMasterSearch_(int flag) {
    roqClient().forceSearch = flag;
}
int getForceMasterSearch_() {
    return roqClient().forceSearch;
}
void setMasterLookupBySearch_(int flag) {
    roqClient().lookupBySearch = flag;
}
int getMasterLookupBySearch_() {
    return roqClient().lookupBySearch;
}

int getRoqRecvTimeout_() {
    return roqClient().recvTimeout;
}
int getRoqConnTimeout_() {
    return roqClient().connTimeout;
}

int roqFirstCallSetup() {
    roqClientState& c = roqClient();
    if (!c.firstCall)
        return 0;
    if (initRoqClientAddrs_() != 0)
        return -1;
    c.connTimeout = timeoutOf(NQP_NQX_API_CONNTIMEOUT, 5);
    c.recvTimeout = timeoutOf(NQP_NQX_API_RECVTIMEOUT, 20);
    c.firstCall = false;
    return 0;
}

int setRoqMasterTarget_(const struct addrinfo* addrs, uint16_t tcpPort) {
    roqClientState& c = roqClient();
    roqPeerList peers = roqPeersOf(addrs);
    if (peers.empty()) {
        nqerrno = NQE_MASTER_LOCATE;
        return -1;
    }
    auto* master = reinterpret_cast<struct sockaddr*>(&c.target[ROQ_MASTER]);
    struct sockaddr_storage addr = roqPreferredAddr(peers);
    if (cmpSockAddrMapped_(reinterpret_cast<struct sockaddr*>(&addr), master) != 0) {
        roqCloseChan(ROQ_MASTER);
        roqCloseChan(ROQ_TCP);
    }
    int masterPort = getSockAddrPort_(master);
    c.target[ROQ_MASTER] = addr;
    setSockAddrPort_(master, masterPort);
    c.target[ROQ_TCP] = addr;
    setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&c.target[ROQ_TCP]), tcpPort);
    c.peers[ROQ_MASTER] = peers;
    for (auto& p : c.peers[ROQ_MASTER])
        setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&p), masterPort);
    c.peers[ROQ_TCP] = peers;
    for (auto& p : c.peers[ROQ_TCP])
        setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&p), tcpPort);
    c.tcpKnown = true;
    c.tcpHost.clear();
    c.tcpMaster.clear();
    return 0;
}

struct sockaddr_storage roqPreferredAddr(const roqPeerList& peers) {
    // An IPv6 socket reaches IPv4 addresses (mapped); an IPv4 socket only
    // IPv4 ones.
    int family = roqClient().family;
    for (const auto& p : peers)
        if (p.ss_family == family)
            return p;
    for (const auto& p : peers)
        if (p.ss_family == AF_INET)
            return p;
    return peers.front();
}

int getRoqTarget_(int which, struct sockaddr_storage* out) {
    if (which < 0 || which >= ROQ_TARGET_COUNT || out == nullptr)
        return -1;
    *out = roqClient().target[which];
    return 0;
}

roqPeerList roqPeersOf(const struct addrinfo* list) {
    roqPeerList peers;
    for (const struct addrinfo* a = list; a != nullptr; a = a->ai_next) {
        int len = a->ai_addr ? sockAddrLen_(a->ai_addr) : -1;
        if (len <= 0)
            continue;
        struct sockaddr_storage s;
        memset(&s, 0, sizeof s);
        memcpy(&s, a->ai_addr, static_cast<size_t>(len));
        peers.push_back(s);
    }
    return peers;
}

bool roqIsFromPeer(const struct sockaddr* from, const roqPeerList& peers) {
    if (from == nullptr)
        return false;
    int port = getSockAddrPort_(from);
    for (const auto& p : peers) {
        auto* peer = reinterpret_cast<const struct sockaddr*>(&p);
        if (cmpSockAddrMapped_(from, peer) == 0 && getSockAddrPort_(peer) == port)
            return true;
    }
    return false;
}

void roqCloseChan(int which) {
    if (roqChans_[which] >= 0)
        chanClose_(roqChans_[which]);
    roqChans_[which] = -1;
}

bool roqUnderVirtualHost() {
    const char* v = getenv("VIRTUAL_HOSTNAME");
    return v != nullptr && *v != '\0';
}

roqPeerList roqResolveHost(const char* name, int* port) {
    *port = 0;
    std::string host = name ? name : "";
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        // A port after the colon is that host's daemon port.
        std::string portText = host.substr(colon + 1);
        int p = roqPortOfText(portText.c_str());
        if (p != 0)
            *port = p;
        if (roqUnderVirtualHost())
            host.resize(colon);
    }
    struct addrinfo* list = host.empty() ? nullptr : ns_getAddrinfoByName_(host.c_str());
    roqPeerList peers = roqPeersOf(list);
    ns_freeAddrinfo_(list);
    if (peers.empty())
        nqerrno = NQE_BAD_HOSTNAME;
    return peers;
}

std::vector<std::string> roqSplitHosts(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text ? text : "";; p++) {
        char ch = *p;
        if (ch == '\0' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (ch == '\0')
                break;
        } else if (ch != '"') {
            word.push_back(ch);
        }
    }
    return words;
}

const std::vector<std::string>& roqMasterHosts() {
    roqClientState& c = roqClient();
    if (!c.hostListBuilt) {
        c.hostList = roqSplitHosts(roqMirrored(NQP_NQX_MASTER_LIST, NQP_ZEB_MASTER_LIST));
        if (c.hostList.size() > 1) {
            // The first candidate is most likely the master and the busiest:
            // it is asked last.
            std::string first = c.hostList.front();
            c.hostList.erase(c.hostList.begin());
            c.hostList.push_back(first);
        }
        c.hostListBuilt = true;
    }
    return c.hostList;
}

std::vector<std::string> roqUdpHostList() {
    const char* servers = nqParamValue(NQP_NQX_SERVER_HOSTS);
    if (servers != nullptr)
        return roqSplitHosts(servers);
    return roqMasterHosts();
}

void resetRoqClientForTest_() {
    for (int i = 0; i < ROQ_TARGET_COUNT; i++)
        roqCloseChan(i);
    roqClient() = roqClientState();
}
