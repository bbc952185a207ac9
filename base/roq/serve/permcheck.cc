// Request permission checks (permcheck.h): the proof of who sent a
// request and what the proven sender may do.  It holds the source port
// test; the proof that a sender acts for the account it claims (the
// kernel's word on the owner of a local socket, the owners of a shared
// datagram port, whether this host's kernel keeps reserved ports to root,
// and each sender's allowance of such proofs); whether an address is this
// host's; and the administrator, control-host and daemon-peer tests.
// Which sender of this host a datagram counts as in the loop's turns is
// the dispatch's (base/roq/core/udpsender.h).
//
// The control-host test compares the sender's name exactly with the master
// list and the local host: a trust decision never ignores a domain.
//
// The Windows system account (uid 18, "NT AUTHORITY\SYSTEM") has no
// counterpart here: the system account is uid 0.
#include "base/roq/serve/permcheck.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "base/roq/serve/testhooks.h"
#include "msg/addr.h"
#include "msg/auth.h"
#include "msg/chan.h"
#include "msg/masterlist.h"
#include "msg/nsreverse.h"
#include "nt/idmap.h"
#include "platform/clock.h"
#include "platform/localaddr.h"
#include "platform/sockdiag.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/ratelog.h"

// The source port in host order; -1 for a family without one.
int senderSourcePort(const struct sockaddr* a) {
    if (a->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in*>(a)->sin_port);
    if (a->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_port);
    return -1;
}

// An IPv4-mapped IPv6 address as the IPv4 address it is; others copied.
void unmappedSender(const struct sockaddr* from, sockaddr_storage* out) {
    memset(out, 0, sizeof *out);
    if (from->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
        if (isIPv4MappedAddr_(in6->sin6_addr.s6_addr)) {
            auto* in = reinterpret_cast<sockaddr_in*>(out);
            in->sin_family = AF_INET;
            in->sin_port = in6->sin6_port;
            memcpy(&in->sin_addr, in6->sin6_addr.s6_addr + 12, 4);
            return;
        }
        memcpy(out, from, sizeof(sockaddr_in6));
        return;
    }
    if (from->sa_family == AF_INET)
        memcpy(out, from, sizeof(sockaddr_in));
}

// A port that only root can bind on the sender's host.  The daemons' own
// port is not one unless it lies in the range itself: anybody may bind it
// on a host where no daemon holds it (every client host, a server host
// while its daemon re-executes).
bool senderReservedPort(const struct sockaddr* from) {
    const int port = senderSourcePort(from);
    return port >= 512 && port <= 1023;
}

namespace {

int adminCount() {
    return myClusterPtr != nullptr ? myClusterPtr->nAdmins : 0;
}

// The part of a name after its last backslash, or null without one.
const char* afterDomain(const char* name) {
    const char* slash = strrchr(name, '\\');
    return slash != nullptr ? slash + 1 : nullptr;
}

bool sameName(const char* a, const char* b, bool caseMatters) {
    return caseMatters ? strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
}

// An administrator's name against a user name under the domain rules.
bool adminNameMatches(const char* admin, const char* user, bool caseMatters) {
    if (admin == nullptr || user == nullptr)
        return false;
    const char* domains = nqParamValue(NQP_NQX_USER_DOMAIN);
    if (domains != nullptr && *domains != '\0')
        return sameName(stripUserDomain(admin), stripUserDomain(user), caseMatters);
    if (simplifiedWem) {
        const char* adminUser = afterDomain(admin);
        const char* userUser = afterDomain(user);
        if (userUser == nullptr && adminUser != nullptr)
            return sameName(adminUser, user, caseMatters);
        if (userUser != nullptr && adminUser == nullptr)
            return sameName(admin, userUser, caseMatters);
    }
    return sameName(admin, user, caseMatters);
}

bool isAdminName(const char* user, bool caseMatters) {
    for (int i = 0; i < adminCount(); i++)
        if (adminNameMatches(myClusterPtr->adminNames[i], user, caseMatters))
            return true;
    return false;
}

// Each sender's allowance of proofs: a token bucket per proven identity,
// filled at a steady rate up to a burst, so that one sender's requests,
// refused or not, never spend another's.  A local sender is the uid that
// the kernel names as its socket's owner (a new socket buys nothing, and
// one user's flood leaves root's allowance whole though both send from the
// same addresses); a daemon of this host sending from the daemons' port
// has an allowance apart from its user's; a local socket that proves no
// owner is charged to its address.  A sender on another host is its address and its port class:
// only root there binds a reserved port, so its users' requests from
// ordinary ports are not charged to it.  A request beyond the allowance is
// refused, and counted.  The table has a bound: when it is full, senders
// whose buckets are full again are forgotten (a walk at most once a
// second, so that a stream of new addresses cannot make every request
// walk it), and while it stays full new senders share one bucket.
struct senderBuckets {
    struct bucket {
        double tokens;
        int64_t lastMs;
    };
    // Kind, then a uid or an address; for an address its port class.
    using key = std::array<unsigned char, 19>;
    enum : unsigned char { LOCAL_UID = 1, LOCAL_UNPROVEN = 2, REMOTE = 3, LOCAL_DAEMON = 4 };
    static constexpr size_t kSenders = 4096;
    static constexpr int64_t kSweepMs = 1000;
    double perSec = 20;
    double burst = 50;
    std::map<key, bucket> table;
    bucket shared{0, 0};
    bool sharedInit = false;
    int64_t lastSweepMs = 0;
    bool swept = false;
    long refused = 0;
    senderLogGate gate;

    static key uidKey(int uid, unsigned char kind = LOCAL_UID) {
        key k{};
        k[0] = kind;
        memcpy(&k[1], &uid, sizeof uid);
        return k;
    }
    // An address (IPv4-mapped already unmapped), with its port class for
    // another host's.
    static key addrKey(const sockaddr_storage& a, unsigned char kind, bool reserved) {
        key k{};
        k[0] = kind;
        k[1] = static_cast<unsigned char>(a.ss_family);
        if (a.ss_family == AF_INET)
            memcpy(&k[2], &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, 4);
        else
            memcpy(&k[2], &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, 16);
        k[18] = reserved ? 1 : 0;
        return k;
    }
    void refill(bucket* b, int64_t now) const {
        if (now > b->lastMs) {
            b->tokens = std::min(burst, b->tokens + (now - b->lastMs) * perSec / 1000.0);
            b->lastMs = now;
        }
    }
    bucket* find(const key& k, int64_t now) {
        auto it = table.find(k);
        if (it != table.end())
            return &it->second;
        if (table.size() >= kSenders &&
            (!swept || now - lastSweepMs >= kSweepMs || now < lastSweepMs)) {
            swept = true;
            lastSweepMs = now;
            for (auto i = table.begin(); i != table.end();) {
                refill(&i->second, now);
                i = i->second.tokens >= burst ? table.erase(i) : std::next(i);
            }
        }
        if (table.size() >= kSenders) {
            if (!sharedInit) {
                shared = bucket{burst, now};
                sharedInit = true;
            }
            return &shared;
        }
        return &table.emplace(k, bucket{burst, now}).first->second;
    }
    // True when the sender (who names it in the log) may have one more
    // proof now.
    bool take(const key& k, const char* who) {
        const int64_t now = pfMonoMs();
        bucket* b = find(k, now);
        refill(b, now);
        if (b->tokens >= 1) {
            b->tokens -= 1;
            return true;
        }
        refused++;
        int held = 0;
        if (gate.allow(who, &held)) {
            nq_logmsg(LOG_WARNING, "%s: Too many requests from <%s>; refused", "senderSocketOwner_",
                      who);
            senderLogGate::logHeld("senderSocketOwner_", who, held);
        }
        return false;
    }
    void reset() {
        table.clear();
        sharedInit = false;
        swept = false;
        refused = 0;
        perSec = 20;
        burst = 50;
        gate.reset();
    }
};

senderBuckets& buckets() {
    static senderBuckets* b = new senderBuckets();
    return *b;
}

// The account a claim names: its uid, -1 when the name maps to none.
int claimedUid(const char* name) {
    int uid = -1;
    if (name == nullptr || *name == '\0' || getOSUid_(name, &uid) != 0)
        return -1;
    return uid;
}

// A server host of the cluster, configured or joined at run time.
hostNode* serverOf(const struct sockaddr* from, const char* fname) {
    hostNode* host = findHostNodeByPeerAddr(from, fname);
    if (host == nullptr || myClusterPtr == nullptr)
        return nullptr;
    // By number first: every update of a cluster of 50,000 hosts comes
    // through here, and a walk of the list for each one held the master.
    if (host->hostNo >= 0 && findServerByNo(myClusterPtr, host->hostNo) == host)
        return host;
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr)
        if (h == host)
            return host;
    return nullptr;
}

// A server host that the cluster file configures: a host that joined at
// run time speaks for itself only, and a client host runs no daemon.
hostNode* staticServerOf(const struct sockaddr* from, const char* fname) {
    hostNode* host = serverOf(from, fname);
    return host != nullptr && !(host->hostFlags & HFLAG_DYNAMIC) ? host : nullptr;
}

// The local datagram socket that the kernel would deliver an answer to,
// from where the datagram went (a sender's socket connected there is found
// too), asked on the kept netlink socket: one exact look-up, whatever the
// number of the host's sockets.  False when there is none, or none that a
// process holds.
long socketLookups = 0;

bool datagramSocket(const sockaddr_storage& peer, pfSockDiagEntry* e) {
    socketLookups++;
    const auto* p = reinterpret_cast<const struct sockaddr*>(&peer);
    const sockaddr* to = nullptr;
    sockaddr_storage ours = {};
    if (udpReqLocalAddr.ss_family == AF_INET || udpReqLocalAddr.ss_family == AF_INET6) {
        to = reinterpret_cast<const sockaddr*>(&udpReqLocalAddr);
    } else {
        uint16_t port = roqPort;
        sockaddr_storage bound;
        socklen_t len = sizeof bound;
        if (roqSock >= 0 && chanSock_(roqSock) >= 0 &&
            getsockname(chanSock_(roqSock), reinterpret_cast<sockaddr*>(&bound), &len) == 0)
            port = bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port;
        ours.ss_family = peer.ss_family;
        if (peer.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&ours)->sin_port = port;
        else
            reinterpret_cast<sockaddr_in6*>(&ours)->sin6_port = port;
        to = reinterpret_cast<const sockaddr*>(&ours);
    }
    return pfSockDiagLookupKept(IPPROTO_UDP, p, to, e) == 0 && e->inode != 0;
}

// Whether sockets of other owners share a datagram port, as the kernel
// told it for a socket.  A port's sockets are found only by passing over
// every UDP socket of the host; no exact look-up settles it, since a socket
// bound to another local address on the same port (no SO_REUSEADDR asked)
// may send from the sender's address through IP_PKTINFO, and the kernel
// then names the socket bound there.  So what was found is kept for a
// second, for as long as the kernel names that same socket for the port,
// and a port is asked of at most once in that time.  A table of slots by
// port, never walked.
struct portOwnerMemory {
    struct slot {
        uint64_t inode;  // the socket the kernel named; 0: free
        int64_t untilMs;
        uint16_t port;  // host order
        int owner;      // the port's one owner, or -1
    };
    static constexpr size_t kSlots = 4096;
    static constexpr int64_t kKeepMs = 1000;
    std::vector<slot> slots;
    long dumps = 0;

    // The one owner of every live socket on the port of p (the kernel
    // named socket e for it), -1 when there is none or more than one.
    int ownerOf(const struct sockaddr* p, const pfSockDiagEntry& e) {
        const uint16_t port = static_cast<uint16_t>(senderSourcePort(p));
        if (slots.empty())
            slots.assign(kSlots, slot{0, 0, 0, -1});
        slot& s = slots[port % kSlots];
        const int64_t now = pfMonoMs();
        if (s.inode == e.inode && s.port == port && now < s.untilMs && now >= s.untilMs - kKeepMs)
            return s.owner;
        dumps++;
        s = slot{e.inode, now + kKeepMs, port, pfUdpPortOwnerKept(p)};
        return s.owner;
    }
};

portOwnerMemory& portOwners() {
    static portOwnerMemory* m = new portOwnerMemory();
    return *m;
}

// Whether this host's kernel keeps ports below 1024 to root: where
// net.ipv4.ip_unprivileged_port_start lets users bind them, a local
// reserved port proves nothing.  Read at start.
struct lowPortState {
    std::string path = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
    bool prove = true;
};

lowPortState& lowPorts() {
    static lowPortState* s = new lowPortState();
    return *s;
}

}  // namespace

int roqPortOk(const struct sockaddr* from) {
    if (from == nullptr)
        return 0;
    if (from->sa_family != AF_INET && from->sa_family != AF_INET6) {
        char text[80];
        nq_logmsg(LOG_ERR, "%s: %s ss_family != AF_INET && ss_family != AF_INET6", "roqPortOk",
                  addrText(from, text, sizeof text));
        return 0;
    }
    const bool foreign = masterMe && findHostNodeByPeerAddr(from, "roqPortOk") == nullptr;
    if (debugLevel != 0)
        return 1;
    const bool privileged = (!foreign && usePrivPorts) || (foreign && xfPrivPorts);
    if (!privileged)
        return 1;
    return senderReservedPort(from) ? 1 : 0;
}

int reqAdminOk(const nqxAuth* auth) {
    if (auth == nullptr)
        return 0;
    if (auth->options >= 0 && (auth->options & 0x1) == 0) {
        const char* cross = roqParams[RQP_NQX_CROSS_UNIX_NT].value;
        if (cross != nullptr && strcasecmp(cross, "NO") == 0)
            return 0;
        if (adminCount() == 0)
            return 1;
        if (isAdminName(auth->userName, true))
            return 1;
        return auth->uid == 0 ? 1 : 0;
    }
    return isAdminUser(auth->uid, auth->userName);
}

int isAdminUser(int uid, const char* userName) {
    if (uid == 0)
        return 1;
    if (adminCount() == 0)
        return 1;
    return isAdminName(userName, false) ? 1 : 0;
}

int isAdminUid(int uid) {
    if (uid == 0 || adminCount() == 0)
        return 1;
    for (int i = 0; i < adminCount(); i++)
        if (myClusterPtr->adminIds[i] == uid)
            return 1;
    return 0;
}

int reqHostOk(const struct sockaddr* from) {
    // The daemon's own setting (nqx.conf, the environment, or what the
    // master's configuration synchronised), never the environment alone.
    const char* setting = roqParams[RQP_ZEB_SLAVE_CTRL_REMOTE_HOST].value;
    if (setting == nullptr || strcasecmp(setting, "N") != 0)
        return 1;
    if (from == nullptr)
        return 0;
    if (virtualHostName != nullptr)
        return 1;
    char name[256];
    if (peerNameOffLoop(from, name, sizeof name) == nullptr) {
        char text[80];
        nq_logmsg(LOG_ERR, "%s: Cannot get host name for %s ", "reqHostOk()",
                  addrText(from, text, sizeof text));
        return 0;
    }
    // Whom to trust is decided by the exact name: a reverse answer that only
    // shares the first label with a master is another host.
    for (int i = 0; i < getMasterListCount_(); i++) {
        const char* entry = getMasterListEntry_(i);
        if (entry != nullptr && strcasecmp(entry, name) == 0)
            return 1;
    }
    const char* me = myHostPtr != nullptr ? myHostPtr->hostName : nullptr;
    return me != nullptr && strcasecmp(name, me) == 0 ? 1 : 0;
}

int senderIsLocal_(const struct sockaddr* from) {
    bool fresh = true;
    return senderIsLocalInBatch_(from, &fresh);
}

int senderIsLocalInBatch_(const struct sockaddr* from, bool* fresh) {
    if (from == nullptr || (from->sa_family != AF_INET && from->sa_family != AF_INET6))
        return 0;
    if (isLoopbackNetAddr_(from))
        return 1;
    sockaddr_storage a;
    unmappedSender(from, &a);
    const bool recheck = *fresh;
    *fresh = false;
    return pfIsLocalAddr(reinterpret_cast<const struct sockaddr*>(&a), recheck) ? 1 : 0;
}

void resetLocalAddrs_() {
    pfResetLocalAddrs_();
}

int localAddrsWatchFd() {
    return pfLocalAddrsWatchFd();
}

void localAddrsWatched(bool readable) {
    pfLocalAddrsWatched(readable);
}

namespace {
int socketOwner(const struct sockaddr* from, int chan, bool daemonsPort, bool rootOnly);
}  // namespace

int senderSocketOwner_(const struct sockaddr* from, int chan) {
    return socketOwner(from, chan, false, false);
}

namespace {

// With rootOnly, the caller believes root alone: any other owner is -1,
// without the look-ups that would prove it.
int socketOwner(const struct sockaddr* from, int chan, bool daemonsPort, bool rootOnly) {
    if (from == nullptr || (from->sa_family != AF_INET && from->sa_family != AF_INET6))
        return -1;
    sockaddr_storage peer;
    unmappedSender(from, &peer);
    const auto* p = reinterpret_cast<const struct sockaddr*>(&peer);
    if (chan < 0 && senderReservedPort(p) && localReservedPortsProve()) {
        // Only root binds a reserved port here: the request is charged to
        // root before anything is asked, and one exact look-up finds the
        // live socket.  No user can share the port, so no one else is
        // asked about.
        if (!buckets().take(senderBuckets::uidKey(0), "uid 0"))
            return -1;
        pfSockDiagEntry e;
        if (!datagramSocket(peer, &e))
            return -1;
        const int owner = static_cast<int>(e.uid);
        return rootOnly && owner != 0 ? -1 : owner;
    }
    const bool fromDaemonsPort = daemonsPort && senderSourcePort(p) == ntohs(roqPort);
    if (chan < 0 && !fromDaemonsPort)
        return -1;  // a port any user may bind: see ordinaryPortProvesNoOne
    int owner = -1;
    pfSockDiagEntry e = {};
    if (chan >= 0) {
        // A connection: its two ends name exactly one socket of the sender,
        // which must still be open at the sender: once it has let its
        // socket go, whoever the kernel names for it now never stood
        // behind the request.
        const int sock = chanSock_(chan);
        sockaddr_storage mine;
        socklen_t len = sizeof mine;
        if (sock >= 0 && getsockname(sock, reinterpret_cast<sockaddr*>(&mine), &len) == 0 &&
            !pfTcpPeerClosed(sock)) {
            socketLookups++;
            owner = pfSocketOwnerKept(IPPROTO_TCP, p, reinterpret_cast<const sockaddr*>(&mine));
        }
    } else if (datagramSocket(peer, &e)) {
        // The daemons' port: the daemon's own socket, which no one shares
        // (it is bound without SO_REUSEADDR), where an update between
        // daemons may come from.
        owner = static_cast<int>(e.uid);
    }
    // The sender is charged, as the one exact look-up named it, before the
    // costlier proof below.
    char who[80];
    senderBuckets::key k;
    if (owner >= 0 && chan < 0) {
        // A daemon of this host, from the socket no one shares: its
        // updates are not its user's requests.
        snprintf(who, sizeof who, "the daemon of uid %d", owner);
        k = senderBuckets::uidKey(owner, senderBuckets::LOCAL_DAEMON);
    } else if (owner >= 0) {
        snprintf(who, sizeof who, "uid %d", owner);
        k = senderBuckets::uidKey(owner);
    } else {
        addrText(p, who, sizeof who);
        k = senderBuckets::addrKey(peer, senderBuckets::LOCAL_UNPROVEN, false);
    }
    if (!buckets().take(k, who))
        return -1;
    if (owner < 0 || (rootOnly && owner != 0))
        return -1;
    // Any user may bind a port that another user's datagram socket holds
    // (SO_REUSEADDR asks no owner), and the kernel then names whichever
    // socket it would deliver to, not the one that sent: a port held by
    // more than one owner proves no one.
    if (chan < 0 && portOwners().ownerOf(p, e) != owner)
        return -1;
    return owner;
}

}  // namespace

bool localReservedPortsProve() {
    return lowPorts().prove;
}

void checkLocalReservedPorts() {
    lowPortState& s = lowPorts();
    s.prove = true;
    FILE* f = fopen(s.path.c_str(), "re");
    if (f == nullptr)
        return;  // a kernel without the setting keeps them to root
    int start = 1024;
    const bool read = fscanf(f, "%d", &start) == 1;
    fclose(f);
    if (!read || start >= 1024)
        return;
    s.prove = false;
    nq_logmsg(
        LOG_ERR,
        "%s: net.ipv4.ip_unprivileged_port_start is %d: any user of this host may bind a "
        "port below 1024, so no reserved port of this host proves root (%s): a datagram "
        "from this host's root is not believed as root's; set it to 1024 (sysctl -w "
        "net.ipv4.ip_unprivileged_port_start=1024, kept in a file of /etc/sysctl.d) where "
        "the host lets you, or set NQX_CALL_ROQ_WITH_TCP=Y so that control requests come over "
        "TCP",
        "checkLocalReservedPorts", start, s.path.c_str());
}

void setUnprivilegedPortStartPath_(const char* path) {
    lowPorts().path = path != nullptr ? path : "/proc/sys/net/ipv4/ip_unprivileged_port_start";
    lowPorts().prove = true;
}

void setSenderLookupRate_(double perSec, double burst) {
    buckets().perSec = perSec;
    buckets().burst = burst;
    buckets().table.clear();
    buckets().sharedInit = false;
}

long senderLookupsRefused_() {
    return buckets().refused;
}

void resetSenderLookups_() {
    buckets().reset();
    socketLookups = 0;
    portOwners().slots.clear();
    portOwners().dumps = 0;
}

long senderSocketLookups_() {
    return socketLookups;
}

long senderPortDumps_() {
    return portOwners().dumps;
}

namespace {

// A local datagram from a port any user may bind proves no account.  Any
// user may bind a port that another user's datagram socket holds (both
// asking SO_REUSEADDR, or each on another local address, sending as the
// other's through IP_PKTINFO), and the kernel's exact look-up names the
// socket it would deliver to, not the one that sent; only a pass over
// every UDP socket of the host could tell whether other owners share the
// port, and a sender that makes a new socket for each request would have
// the daemon pay that pass each time, more the more sockets the host has.
// A connection names its one socket exactly: an administrator's or a
// user's own request is believed there (NQX_CALL_ROQ_WITH_TCP=Y for the
// library's calls).  Said once a minute, for the sender's log.
void ordinaryPortProvesNoOne(const struct sockaddr* from) {
    static senderLogGate* gate = new senderLogGate();
    int held = 0;
    if (!gate->allow("local datagram claims", &held))
        return;
    char text[80];
    nq_logmsg(LOG_WARNING,
              "%s: a datagram from <%s> claims an account: a local datagram from a port any user "
              "may bind proves no account; send the request on a TCP connection "
              "(NQX_CALL_ROQ_WITH_TCP=Y) (%d more since the last such line)",
              "reqClaimProven", addrText(from, text, sizeof text), held);
}

}  // namespace

int reqClaimProven(const struct sockaddr* from, int chan, int* uid, char* name, size_t nameSize,
                   int flags) {
    if (from == nullptr || uid == nullptr ||
        (from->sa_family != AF_INET && from->sa_family != AF_INET6))
        return 0;
    if (senderIsLocal_(from)) {
        const bool named = name != nullptr && *name != '\0';
        // Root's datagrams come from reserved ports; the rest prove no one,
        // refused before the kernel is asked anything.
        if (chan < 0 && !(senderReservedPort(from) && localReservedPortsProve())) {
            if (!(flags & PROOF_ROOT))
                ordinaryPortProvesNoOne(from);
            return 0;
        }
        const int owner = socketOwner(from, chan, false, (flags & PROOF_ROOT) != 0);
        if (owner < 0)
            return 0;
        if (owner == 0)
            return 1;
        if (flags & PROOF_ROOT)
            return 0;
        const int claim = named ? claimedUid(name) : *uid;
        if (claim != owner)
            return 0;
        // Judged as the account the kernel names, by its own name.
        *uid = owner;
        if (name != nullptr && nameSize > 0) {
            char account[256];
            if (getNQXUserByUid_(owner, account, sizeof account) != 0)
                return 0;
            snprintf(name, nameSize, "%s", account);
        }
        return 1;
    }
    if (!(flags & PROOF_ANY_HOST) && staticServerOf(from, "reqClaimProven") == nullptr)
        return 0;
    // A datagram's source is whatever its sender wrote: only a cluster
    // that waived the port believes it.
    if (chan < 0 && usePrivPorts != 0 && !(flags & PROOF_DGRAM))
        return 0;
    sockaddr_storage peer;
    unmappedSender(from, &peer);
    const bool reserved = senderReservedPort(from);
    char who[96];
    addrText(reinterpret_cast<const sockaddr*>(&peer), who, sizeof who - 16);
    if (reserved)
        strcat(who, " reserved port");
    if (!buckets().take(senderBuckets::addrKey(peer, senderBuckets::REMOTE, reserved), who))
        return 0;
    return reserved || usePrivPorts == 0 ? 1 : 0;
}

int reqAdminAuthProven(const struct sockaddr* from, int chan, nqxAuth* auth) {
    if (auth == nullptr)
        return 0;
    auth->userName[sizeof auth->userName - 1] = '\0';
    return reqClaimProven(from, chan, &auth->uid, auth->userName, sizeof auth->userName, 0) &&
           reqAdminOk(auth);
}

int reqRootProven(const struct sockaddr* from, int chan, int flags) {
    int uid = 0;
    return reqClaimProven(from, chan, &uid, nullptr, 0, flags | PROOF_ROOT);
}

int daemonPeerOk(const struct sockaddr* from, int chan, int flags) {
    if (debugLevel != 0)
        return 1;
    if (from == nullptr || (from->sa_family != AF_INET && from->sa_family != AF_INET6))
        return 0;
    if ((flags & PEER_SELF ? serverOf(from, "daemonPeerOk")
                           : staticServerOf(from, "daemonPeerOk")) == nullptr)
        return 0;
    // Other daemons send as root from a reserved port, datagrams and
    // connections alike.  A cluster that waived the proof believes the
    // daemons' port too, and any port on a connection, as it always did.
    // On this host the daemons' port is a daemon's only when the kernel
    // names root (or the daemon's own user) as the socket's owner.
    const bool local = senderIsLocal_(from) != 0;
    const int port = senderSourcePort(from);
    const bool portOk = senderReservedPort(from) ||
                        ((local || usePrivPorts == 0) && port == ntohs(roqPort)) ||
                        (usePrivPorts == 0 && chan >= 0);
    if (!portOk)
        return 0;
    if (!local)
        return 1;
    const int owner = socketOwner(from, chan, true, false);
    return owner == 0 || (owner > 0 && owner == static_cast<int>(geteuid())) ? 1 : 0;
}

int daemonUpdateOk(const struct sockaddr* from, int chan, const char* fn, const char* what,
                   int flags) {
    if (daemonPeerOk(from, chan, flags))
        return 1;
    // Logged at most once a minute for each kind, with the count of those
    // held back since the last line: a flood of forged updates, from
    // however many addresses, may not flood the log as well.
    static senderLogGate* kinds = new senderLogGate();
    int held = 0;
    if (kinds->allow(what, &held)) {
        char text[80];
        nq_logmsg(LOG_WARNING,
                  "%s: %s from <%s> dropped: not a daemon of the cluster (%d more since the last "
                  "such line)",
                  fn, what, addrName(from, text, sizeof text), held);
    }
    return 0;
}
