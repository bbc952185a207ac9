// Dynamic membership: hosts that join the cluster at run time
// (ROQ_ADD_HOST, and a known host refreshing its address, resources and
// host-cache line), leave or are removed (ROQ_REMOVE_HOST, which is also
// the master's notice to the other master candidates, and
// ROQ_DYN_REMOVE_HOST), and floating hosts that register their address
// (ROQ_REG_HOST).  The notices the master owes the candidates until they
// acknowledge them are removenotice.cc's.
//
// This file decides who may ask and answers; the rules of a leave itself
// live with the host records: `dynamicRemoveHost` (conf/dynhost.cc) takes
// the record out, writes the host cache, edits the cluster file only on
// the master and keeps a removed host marked where the settings keep
// removed hosts; `announceHostRemove` (conf/hostannounce.cc) is the
// library's notice to every candidate, which the daemon replaces with the
// owed notices of removenotice.cc.  What a take-over reads back from those
// files is `readSharedHostRecord` (load/election.cc).
//
// Removals make no permission check of their own in the wire protocol;
// they are taken only from a server host that the cluster file configures
// (on a master candidate, a removal only from the master), proven to come
// from root there (reqRootProven) and from a host reqHostOk allows
// (trustedSender, confreq.h).  A host that joined at run time speaks for
// itself only: it joins under the name its address resolves to and may
// take only itself out.
#include "base/roq/core/membership.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostaddrmap.h"
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostfacts.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/resmap.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/zumodhost.h"
#include "base/roq/core/confreq.h"
#include "base/roq/core/heldanswer.h"
#include "base/roq/core/removenotice.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/masterann.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/refusallog.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "msg/addr.h"
#include "msg/auth.h"
#include "msg/namecache.h"
#include "msg/nsreverse.h"
#include "msg/rec_conf.h"
#include "msg/reghosts.h"
#include "msg/reqcode.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "util/addrpattern.h"
#include "util/filerewrite.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/ratelog.h"

namespace {

// Root of the host that joined at run time as name, sending about itself:
// its address, a reserved port on a connection (unless the cluster waived
// the proof; a datagram's source can be forged), and not this host.
bool dynamicHostItself(const struct sockaddr* from, int chan, const char* name) {
    hostNode* host = from != nullptr ? findHostNodeByPeerAddr(from, "dynamicHostItself") : nullptr;
    if (host == nullptr || !(host->hostFlags & HFLAG_DYNAMIC) || myClusterPtr == nullptr ||
        name == nullptr || host->hostName == nullptr || strcasecmp(host->hostName, name) != 0 ||
        findHostNodeInList(myClusterPtr->hostList, host->hostName) != host || senderIsLocal_(from))
        return false;
    const int port = ntohs(static_cast<uint16_t>(getSockAddrPort_(from)));
    return usePrivPorts == 0 || (chan >= 0 && port >= 512 && port <= 1023);
}

// A host joins under its own name: the one its address resolves to (or
// the official name of the name it gives).  Otherwise root of any machine
// inside the address range could add hosts of its choosing.
bool joinsAsItself(const struct sockaddr* from, const char* name, const struct addrinfo* resolved) {
    char own[256];
    if (from == nullptr || name == nullptr)
        return false;
    // A name the cluster's hosts file lists joins from the file's
    // addresses, whatever a name service says of them.
    if (ns_hostsFileHolds_(name, from))
        return true;
    if (ns_getHostNameBySockaddr_(from, own, sizeof own) == nullptr)
        return false;
    if (strcasecmp(own, name) == 0)
        return true;
    return resolved != nullptr && resolved->ai_canonname != nullptr &&
           strcasecmp(own, resolved->ai_canonname) == 0;
}
// The address of the peer, also as a one-entry list named like the host
// (what the name cache stores for a host known by its address).
struct peerEntry {
    struct sockaddr_storage addr;
    struct addrinfo info;
    std::string name;
    peerEntry(const struct sockaddr* from, const char* hostName) : addr(), info(), name(hostName) {
        const int len = sockAddrLen_(from);
        if (len > 0)
            memcpy(&addr, from, static_cast<size_t>(len));
        info.ai_family = from->sa_family;
        info.ai_socktype = SOCK_DGRAM;
        info.ai_addrlen = static_cast<socklen_t>(len > 0 ? len : 0);
        info.ai_addr = reinterpret_cast<struct sockaddr*>(&addr);
        info.ai_canonname = &name[0];
    }
};

// 1 inside the dynamic-host address range, 0 outside, -1 with no range.
int inAddrRange(const struct sockaddr* from, const char* addrText) {
    const char* range = getDynamicHostAddrRange();
    if (range == nullptr)
        return -1;
    bool v6 = from->sa_family == AF_INET6;
    if (v6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(from);
        v6 = !isIPv4MappedAddr_(in6->sin6_addr.s6_addr);
    }
    std::string text = addrText;
    if (!v6 && from->sa_family == AF_INET6) {
        // An IPv4-mapped address is matched as its IPv4 text.
        char plain[64];
        if (sockaddr_ntop(sockAddr6To4_(from), plain, sizeof plain, 0) != nullptr)
            text = plain;
    }
    return addrListHasFamily_(range, v6 ? AF_INET6 : AF_INET) &&
                   matchAddrPatternList_(range, text.c_str())
               ? 1
               : 0;
}

// The resources a known dynamic host asks for, into its bit arrays, and
// the values of the instances that only it shares.  True when anything
// changed; *code 21 without memory.
bool refreshHostResources(const char* fname, hostNode* host, const hostAddReq& req, int* code) {
    const int nRes = shortInfo.nRes;
    const int words = nRes / 32 + 1;
    std::vector<uint32_t> has(static_cast<size_t>(words), 0), excl(has);
    bool changed = false;
    for (int i = 0; i < req.count; i++) {
        const char* key = req.resNames[i];
        const char* value = req.resValues[i];
        if (key == nullptr || value == nullptr)
            continue;
        if (strcasecmp(key, "resource") == 0) {
            const bool exclusive = *value == '!';
            const int j = findShortInfoResNo(exclusive ? value + 1 : value);
            if (j < 0) {
                nq_logmsg(LOG_WARNING, "%s: Invalid resource name %s for host %s, ignoring.", fname,
                          value, host->hostName);
                continue;
            }
            has[static_cast<size_t>(j / 32)] |= 1u << (j % 32);
            if (exclusive)
                excl[static_cast<size_t>(j / 32)] |= 1u << (j % 32);
        } else if (strcasecmp(key, "resourcemap") == 0) {
            const char* star = strchr(value, '*');
            const char* resName = star != nullptr ? star + 1 : value;
            if (findShortInfoResNo(resName) < 0 || findResTableNo(resName) < 0) {
                nq_logmsg(LOG_WARNING, "%s: Invalid resource name %s for host %s, ignoring.", fname,
                          resName, host->hostName);
                continue;
            }
            if (star == nullptr)
                continue;
            const std::string newValue(value, static_cast<size_t>(star - value));
            sharedResource* res = findSharedResource(resName);
            for (int k = 0; res != nullptr && k < res->nInstances; k++) {
                resourceInstance* ins = res->instances[k];
                if (ins == nullptr || ins->nHosts != 1 || ins->hosts[0] != host)
                    continue;
                char* copy = strdup(newValue.c_str());
                if (copy == nullptr) {
                    *code = ROQE_NO_MEM;
                    return changed;
                }
                free(ins->value);
                ins->value = copy;
                changed = true;
            }
        }
    }
    bool noMemory = false;
    if (setHostResources(host, has.data(), excl.data(), nRes, &noMemory))
        changed = true;
    if (noMemory) {
        *code = ROQE_NO_MEM;
        return changed;
    }
    // The flags that resources give follow them, as at the first join.
    if (changed)
        zumod_refresh_hostflag(host);
    return changed;
}

// One join request as its steps see it; what it decoded and resolved is
// released with it.
struct joinReq {
    static constexpr const char* fname = "addHostReq";
    const struct sockaddr* from;
    int chan;
    time_t now;
    bool special;  // NQX_SPECIAL_DNS_ENV: the peer's own name stands in for DNS
    char where[128];
    char plainAddr[128] = "";
    hostAddReq req = {};
    hostNode* host = nullptr;
    struct addrinfo* resolved = nullptr;
    struct addrinfo* peerList = nullptr;
    bool addrChanged = false;

    joinReq(const struct sockaddr* f, int c) : from(f), chan(c), now(pfTime()) {
        if (from == nullptr || sockaddr_ntop(from, where, sizeof where, 1) == nullptr)
            snprintf(where, sizeof where, "%s", "<unknown>");
        if (from != nullptr)
            sockaddr_ntop(from, plainAddr, sizeof plainAddr, 0);
        const char* dnsEnv = roqParams[RQP_NQX_SPECIAL_DNS_ENV].value;
        special = dnsEnv != nullptr && strcasecmp(dnsEnv, "y") == 0;
    }
    ~joinReq() {
        XDR fx;
        xdrmem_create(&fx, nullptr, 0, XDR_FREE);
        xdr_hostAddReq(&fx, &req);
        ns_freeAddrinfo_(resolved);
        ns_freeAddrinfo_(peerList);
    }
    joinReq(const joinReq&) = delete;
    joinReq& operator=(const joinReq&) = delete;
};

// A step that leaves the reply to the next one.
constexpr int kGoOn = -1;
// A look-up met a question the worker is to ask.
constexpr int kNamesAsked = -2;

// The request decoded, this daemon the master, the sender root of the host
// that joins.
int admitJoin(joinReq& j, XDR* xdrs) {
    const char* const fname = joinReq::fname;
    hostAddReq& req = j.req;
    if (j.from == nullptr || !xdr_hostAddReq(xdrs, &req) || req.hostName == nullptr ||
        req.count < 0 || (req.count > 0 && (req.resNames == nullptr || req.resValues == nullptr)))
        return ROQE_BAD_ARGS;
    if (!masterMe || myClusterPtr == nullptr)
        return ROQE_IGNORED;
    // Joining writes the host cache file as root: only root of the
    // joining host may ask (its daemon, from a reserved port).  A join
    // speaks for its source address alone, so a datagram's port is taken.
    if (debugLevel == 0 && !reqRootProven(j.from, j.chan, PROOF_ANY_HOST | PROOF_DGRAM)) {
        if (refusalMayLog(fname, j.from))
            nq_logmsg(LOG_WARNING, "%s: Request from <%s> refused: not from root of that host",
                      fname, j.where);
        return ROQE_PERM_DENIED;
    }
    return kGoOn;
}

// The names the join is judged by, looked up under a gate (the loop never
// waits on the name service): the name asked and the sender's own name,
// which the request names freely.  kGoOn, or the refusal; kNamesAsked
// when a question was left to the worker.
int joinNames(joinReq& j) {
    const char* const fname = joinReq::fname;
    const char* name = j.req.hostName;
    ns_freeAddrinfo_(j.resolved);
    j.resolved = ns_getAddrinfoByName_(name);
    if (j.resolved == nullptr && j.special) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG3,
                      "%s: nslookup failed with hostname <%s>, let's try IP <%s> instead", fname,
                      name, j.plainAddr);
        j.resolved = ns_getAddrinfoBySockaddr_(j.from);
    }
    const bool itself = debugLevel != 0 || joinsAsItself(j.from, name, j.resolved);
    if (ns_gateBlocked_())
        return kNamesAsked;
    if (!itself) {
        nq_logmsg(LOG_WARNING,
                  "%s: Request from <%s> to add host <%s> refused: not that host's address", fname,
                  j.where, name);
        return ROQE_PERM_DENIED;
    }
    return kGoOn;
}

// The join's names from the caches, the hosts file and the replies the
// worker fetched for the sender.  A join whose names are still asked is
// answered as one whose name cannot be had, which its host takes for a
// failed try and makes again: a refusal would end that host's daemon.
int namesAsked(const joinReq& j) {
    if (refusalMayLog(joinReq::fname, j.from))
        nq_logmsg(LOG_INFO,
                  "%s: Request from <%s> to add host <%s>: its names are asked of the name "
                  "service; the host is to ask again",
                  joinReq::fname, j.where, j.req.hostName);
    return ROQE_BAD_HOST;
}

int joinNamesOffLoop(joinReq& j) {
    const int code = lookUpOffLoop(
        j.from, [&] { return joinNames(j); }, [](int) { return kNamesAsked; });
    return code == kNamesAsked ? namesAsked(j) : code;
}

// A name's entry asked of the name service again.
struct addrinfo* refreshedOffLoop(const joinReq& j, const char* name, bool* asked) {
    return listOffLoop(j.from, asked, [name] { return ns_refreshEntryByName_(name); });
}

// The host table's record of the joining name, if it has one (j.host),
// with the name cache brought up to the address the request came from.
int findJoiningHost(joinReq& j) {
    const char* const fname = joinReq::fname;
    const char* name = j.req.hostName;
    if (initializeHostCache()) {
        if (j.resolved == nullptr) {
            j.host = findHostNodeInList(myClusterPtr->hostList, name);
        } else if (addrListHolds_(j.resolved, j.from) == 0) {
            if (logClass & (LC_TRACE | LC_COMM)) {
                char old[128] = "";
                sockaddr_ntop(j.resolved->ai_addr, old, sizeof old, 0);
                nq_logmsg(LOG_DEBUG,
                          "%s: The host<%s> IP address was changed from <%s> to <%s>, need "
                          "refresh cache...",
                          fname, name, old, j.plainAddr);
            }
            ns_freeAddrinfo_(j.resolved);
            bool asked = false;
            j.resolved = refreshedOffLoop(j, name, &asked);
            if (j.resolved == nullptr)
                return asked ? namesAsked(j) : ROQE_BAD_HOST;
            j.addrChanged = true;
        }
    }
    if (j.resolved == nullptr)
        return kGoOn;
    const char* official = j.resolved->ai_canonname != nullptr ? j.resolved->ai_canonname : name;
    if (j.special) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG3, "%s: find host cache for <%s>,the canonname in hostcache is <%s>",
                      fname, name, official);
        if (!hostNameMatch_(name, official)) {
            nq_logmsg(LOG_WARNING,
                      "%s: Host name <%s> has a different name <%s> in DNS. NQX cannot start "
                      "correctly on host <%s> with IP <%s>",
                      fname, name, official, name, j.plainAddr);
            return ROQE_BAD_HOST;
        }
    }
    j.host = findHostNodeInList(myClusterPtr->hostList, official);
    if (j.host != nullptr && !hostNameMatch_(official, name)) {
        nq_logmsg(LOG_WARNING,
                  "%s: Host name <%s> is recognized by NQX as host name <%s>. Check your "
                  "network configuration to make sure that each host has one unique canonical "
                  "name in the cluster. NQX cannot start correctly on host <%s>",
                  fname, name, official, name);
        j.host = nullptr;
        return ROQE_BAD_HOST;
    }
    if (j.host == nullptr)
        j.host = findHostNodeInList(myClusterPtr->hostList, name);
    return kGoOn;
}

// A configured host's addresses are its own: a join whose name also
// resolves to one of them would make a second host of that address, and
// is refused (only the host itself joins under its name).
int claimsNoConfiguredAddr(const joinReq& j) {
    for (const struct addrinfo* a = j.resolved; a != nullptr; a = a->ai_next) {
        if (a->ai_addr == nullptr)
            continue;
        const hostAddrEntry* e = hostAddrMapFind(myClusterPtr, a->ai_addr);
        const hostNode* owner = e != nullptr ? e->host : nullptr;
        if (owner == nullptr || owner == j.host || (owner->hostFlags & HFLAG_DYNAMIC) ||
            owner->floatClient)
            continue;
        char addr[128] = "";
        sockaddr_ntop(a->ai_addr, addr, sizeof addr, 0);
        nq_logmsg(LOG_WARNING,
                  "%s: Request from <%s> to add host <%s> refused: its address %s is "
                  "configured host <%s>'s",
                  joinReq::fname, j.where, j.req.hostName, addr, owner->hostName);
        return ROQE_PERM_DENIED;
    }
    return kGoOn;
}

bool sharedRecordHolds(const hostNode* host);

// A known host asks from one of its own addresses, which it keeps in its
// record.  *changed and *recordTime follow an address the host moved to.
int takeKnownHostAddr(joinReq& j, bool* changed, time_t* recordTime) {
    const char* const fname = joinReq::fname;
    hostNode* host = j.host;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Found host %s", fname, host->hostName);
    // A name the cluster file configures is never taken over from
    // another address: only the host itself may confirm it.  A
    // dynamic host's name is taken only from inside the range.
    if (!(host->hostFlags & HFLAG_DYNAMIC)) {
        if (addrListHolds_(j.resolved, j.from) == 0 && !hostHoldsAddr(host, j.from)) {
            nq_logmsg(LOG_WARNING,
                      "%s: Request for configured host <%s> from <%s> refused: not its address",
                      fname, host->hostName, j.where);
            return ROQE_PERM_DENIED;
        }
    } else if (inAddrRange(j.from, j.plainAddr) == 0) {
        nq_logmsg(LOG_WARNING, "%s: Received request <ROQ_ADD_HOST> from non-%s host %s", fname,
                  "ZEB", j.plainAddr);
        return ROQE_PERM_DENIED;
    }
    if (!j.addrChanged && !(host->hostFlags & HFLAG_ADDR_GIVEN)) {
        // The name's entry is made current.  While the name service is
        // asked, the join goes on with what the cache holds, which gave
        // the sender's address just now: a name that no longer resolves
        // is refused at a join after the reply.
        bool asked = false;
        struct addrinfo* again = refreshedOffLoop(j, host->hostName, &asked);
        if (again == nullptr && !asked)
            return ROQE_BAD_HOST;
        ns_freeAddrinfo_(again);
    }
    if ((host->hostFlags & HFLAG_ADDR_GIVEN) && j.chan < 0) {
        // An unchanged repeat is answered at once, unless the shared
        // record no longer holds the join: then it is written again, with
        // a new join time.
        const bool held = !(host->hostFlags & HFLAG_DYNAMIC) || sharedRecordHolds(host);
        if (hostHoldsAddr(host, j.from) && held)
            return ROQE_NO_ERR;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: IP address mismatch for host %s.  Updating cache", fname,
                      host->hostName);
        peerEntry entry(j.from, host->hostName);
        j.peerList = ns_setHostEntry_(&entry.info);
        if (j.peerList == nullptr)
            return ROQE_BAD_HOST;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: updated cache for host %s with new IP %s", fname,
                      host->hostName, j.plainAddr);
        *recordTime = held ? host->joinTime : j.now;
        if (!held)
            stampJoinTime(host, j.now);
        *changed = true;
    } else {
        bool asked = false;
        j.peerList =
            listOffLoop(j.from, &asked, [&j] { return ns_getAddrinfoBySockaddr_(j.from); });
        if (j.peerList == nullptr)
            return asked ? namesAsked(j) : ROQE_BAD_HOST;
    }
    if (saveHostIPAddr(host, j.peerList) != 0)
        return ROQE_BAD_HOST;
    return kGoOn;
}

// The host's line of the host cache file (and, when dynamic hosts are kept
// there, of the cluster file) written anew.
int rewriteKnownHostLines(joinReq& j, time_t recordTime) {
    const char* const fname = joinReq::fname;
    hostNode* host = j.host;
    const hostAddReq& req = j.req;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: removing existing hostcache entry for host %s", fname,
                  host->hostName);
    removeHostFromCacheFile(host->hostName);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: adding updated hostcache entry for host %s", fname,
                  host->hostName);
    if (!addHostToCacheFile(host->hostName, j.from, req.count, req.resNames, req.resValues,
                            static_cast<int>(host->hostFlags), recordTime)) {
        nq_logmsg(LOG_WARNING, "%s: %s() failed.", fname, "addHostToCacheFile");
        return ROQE_BAD_ARGS;
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: cache entry for host %s updated successfully", fname,
                  host->hostName);
    // The cluster file, where it records dynamic hosts, says the same as
    // the host cache: a start reads both.
    if ((host->hostFlags & HFLAG_DYNAMIC) && checkDynamicHostClusterFile()) {
        const char* cl = myClusterPtr->clusterName;
        if (!beginClusterFileChange(cl) ||
            !addHostToClstFile(cl, host->hostName, 1, req.count, req.resNames, req.resValues) ||
            !endClusterFileChange(cl))
            return ROQE_BAD_ARGS;
    }
    return ROQE_NO_ERR;
}

// The request's first "server" value made "2", the mark of a host that
// joined at run time, in the host's record and the lines written for it;
// a request without the pair gets one, as a host created without it would
// be a server of the cluster file.  false when out of memory.
bool markedDynamic(hostAddReq& req) {
    for (int i = 0; i < req.count; i++)
        if (req.resNames[i] != nullptr && strcasecmp(req.resNames[i], "server") == 0) {
            char* two = strdup("2");
            if (two == nullptr)
                return false;
            free(req.resValues[i]);
            req.resValues[i] = two;
            return true;
        }
    const size_t rows = static_cast<size_t>(req.count) + 1;
    char* key = strdup("server");
    char* two = strdup("2");
    char** names = key != nullptr && two != nullptr
                       ? static_cast<char**>(realloc(req.resNames, rows * sizeof(char*)))
                       : nullptr;
    if (names != nullptr)
        req.resNames = names;
    char** values = names != nullptr
                        ? static_cast<char**>(realloc(req.resValues, rows * sizeof(char*)))
                        : nullptr;
    if (values == nullptr) {
        free(key);
        free(two);
        return false;
    }
    req.resValues = values;
    req.resNames[req.count] = key;
    req.resValues[req.count] = two;
    req.count++;
    return true;
}

// The host cache file's join times by lower-case name, read again only
// when the file changed: a repeated join is checked against the record
// without reading the whole file each time.  Every rewrite renames a new
// file into place; the file last read is kept open, so that no new one
// can have its inode number, and a file of another inode (or of another
// size or time, written in place) is read anew.
struct recordedJoins {
    int fd = -1;
    struct stat seen = {};
    std::unordered_map<std::string, time_t> times;
    void forget() {
        if (fd >= 0)
            close(fd);
        fd = -1;
        times.clear();
    }
};

std::string lowerName(const char* name) {
    std::string s = name != nullptr ? name : "";
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// 1 with *joinTime the file's join time of the host (the latest), 0 when
// no line names it, -1 when there is no file to read.
int recordedJoinTime(const char* name, time_t* joinTime) {
    static recordedJoins r;
    const char* path = getHostCacheFileName();
    struct stat st;
    if (path == nullptr || *path == '\0' || stat(path, &st) != 0) {
        r.forget();
        return -1;
    }
    if (r.fd < 0 || !sameFile(st, r.seen)) {
        r.forget();
        r.fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (r.fd < 0 || fstat(r.fd, &r.seen) != 0) {
            r.forget();
            return -1;
        }
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = read(r.fd, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                r.forget();
                return -1;
            }
            text.append(buf, static_cast<size_t>(n));
        }
        std::istringstream in(text);
        std::string line;
        std::getline(in, line);  // the keyword line
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string first, last;
            if (!(words >> first))
                continue;
            for (std::string w; words >> w;)
                last = w;
            char* stop = nullptr;
            const long long t = strtoll(last.c_str(), &stop, 10);
            if (last.empty() || *stop != '\0' || t < 0)
                continue;
            time_t& held = r.times[lowerName(first.c_str())];
            held = std::max(held, static_cast<time_t>(t));
        }
    }
    const auto it = r.times.find(lowerName(name));
    if (it == r.times.end())
        return 0;
    *joinTime = it->second;
    return 1;
}

// Whether the shared record (the host cache file, and the cluster file
// where it records dynamic hosts) still holds the host's join as this
// daemon holds it.  A file that cannot be read holds nothing: the join is
// written again.
bool sharedRecordHolds(const hostNode* host) {
    time_t recorded = 0;
    if (recordedJoinTime(host->hostName, &recorded) != 1 || recorded != host->joinTime)
        return false;
    return !checkDynamicHostClusterFile() ||
           hostLineInClstFile(myClusterPtr->clusterName, host->hostName) == 1;
}

// A host the table has: its address, resources and removed mark brought
// up to the request, and its lines rewritten when anything changed.
int refreshKnownHost(joinReq& j) {
    hostNode* host = j.host;
    bool changed = false;
    time_t recordTime = j.now;
    const int code = takeKnownHostAddr(j, &changed, &recordTime);
    if (code != kGoOn)
        return code;
    const bool fileHost = (host->hostFlags & HFLAG_SERVER) != 0;
    if (!fileHost) {
        int rc = ROQE_NO_ERR;
        // Changed resources are a join of their own: the record gets a
        // new join time, which every candidate that reads it sees.
        if (refreshHostResources(joinReq::fname, host, j.req, &rc)) {
            changed = true;
            recordTime = j.now;
            stampJoinTime(host, recordTime);
        }
        if (rc != ROQE_NO_ERR)
            return rc;
    }
    // A host marked removed (kept in the table) is taken back with a new
    // join time, and so is one whose join the shared record no longer
    // holds (another master answered its leave meanwhile, during a split):
    // the join answered 1 is what every master lists afterwards.  Any
    // other repeat of a join leaves the host's lines, and its join time,
    // as they are unless something in it changed.
    if (dynamicHostKeep && !fileHost && clearRemovingMark(host)) {
        recordTime = j.now;
        hostRowChanged(host);
        restartSilentPasses(host);
        stampJoinTime(host, recordTime);
    } else if (!changed && !fileHost && (host->hostFlags & HFLAG_DYNAMIC) &&
               !sharedRecordHolds(host)) {
        nq_logmsg(LOG_INFO,
                  "%s: the shared record no longer holds the join of host %s; written again",
                  joinReq::fname, host->hostName);
        recordTime = j.now;
        stampJoinTime(host, recordTime);
    } else if (!changed) {
        return ROQE_NO_ERR;
    }
    // A dynamic host's lines keep it dynamic when they are read again (at
    // the master's next start), whatever its request says.
    if ((host->hostFlags & HFLAG_DYNAMIC) && !markedDynamic(j.req))
        return ROQE_NO_MEM;
    return rewriteKnownHostLines(j, recordTime);
}

// A host new to the table, from inside the dynamic-host address range:
// created, and written to the cluster file or the host cache file.
int addNewHost(joinReq& j) {
    const char* const fname = joinReq::fname;
    hostAddReq& req = j.req;
    if (!markedDynamic(req))
        return ROQE_NO_MEM;
    const int inRange = inAddrRange(j.from, j.plainAddr);
    if (inRange < 0)
        return ROQE_DYNADD_DENIED;
    if (inRange == 0) {
        nq_logmsg(LOG_WARNING, "%s: Received request <ROQ_ADD_HOST> from non-%s host %s", fname,
                  "ZEB", j.plainAddr);
        return ROQE_PERM_DENIED;
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Adding host %s ", fname, req.hostName);
    // The record is made from the name's addresses as the join found them
    // (with no time to live, the cache keeps none): under the sender's
    // replies, so that nothing in the making waits on the name service.
    bool asked = false;
    ns_freeAddrinfo_(
        listOffLoop(j.from, &asked, [&req] { return ns_getAddrinfoByName_(req.hostName); }));
    if (asked)
        return namesAsked(j);
    const bool clusterFile = checkDynamicHostClusterFile() != 0;
    const char* cl = myClusterPtr->clusterName;
    if (clusterFile && !beginClusterFileChange(cl))
        return ROQE_BAD_ARGS;
    int out = DYNHOST_BAD_ENTRY;
    {
        nsResolverGate gate(peerReplies(j.from));
        j.host = dynamicAddHost(req.hostName, nullptr, j.from, req.count, req.resNames,
                                req.resValues, &out, 0, j.now);
    }
    if (j.host == nullptr)
        return out;
    hostNode* host = j.host;
    int code = ROQE_NO_ERR;
    if (clusterFile &&
        !addHostToClstFile(cl, host->hostName, 1, req.count, req.resNames, req.resValues))
        return ROQE_BAD_ARGS;
    // The host cache file is the record every candidate that takes over
    // reads, whatever else records the host: a running candidate never
    // reads the cluster file again.
    if (!addHostToCacheFile(host->hostName, j.from, req.count, req.resNames, req.resValues,
                            static_cast<int>(host->hostFlags), j.now)) {
        nq_logmsg(LOG_WARNING, "%s: %s() failed.", fname, "addHostToCacheFile");
        code = ROQE_BAD_ARGS;
    }
    if (dynamicAddResourceMap(cl, host, 0, req.count, req.resNames, req.resValues,
                              clusterFile ? 1 : 0) < 0 ||
        (clusterFile && !endClusterFileChange(cl)))
        return ROQE_BAD_ARGS;
    if (zumod_update_host_resources_byname(host->hostName) != 0 && zumod_is_enabled())
        nq_logmsg(LOG_DEBUG2, "%s: failed zumod_update_host_resources_byname(%s)", fname,
                  host->hostName);
    return code;
}

}  // namespace

void addHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "addHostReq";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Entering ...", fname);
    joinReq j(from, chan);
    // The files the join changes are written off the loop; the answer
    // waits until they are on disk.
    fileEditCapture edits;
    int code = admitJoin(j, xdrs);
    if (code == kGoOn)
        code = joinNamesOffLoop(j);
    // The steps below look up only the name the name service has just
    // given the sender's address, and refresh it off the loop.
    if (code == kGoOn)
        code = findJoiningHost(j);
    if (code == kGoOn && myClusterPtr != nullptr)
        code = claimsNoConfiguredAddr(j);
    if (code == kGoOn)
        code = j.host != nullptr ? refreshKnownHost(j) : addNewHost(j);
    const std::string name =
        j.host != nullptr && j.host->hostName != nullptr ? j.host->hostName : "";
    const std::string where = j.where;
    const sockaddr_storage peer = heldPeer(from);
    const ZEBHeader hdr = *reqHdr;
    holdAnswerForEdits(edits.commit(), chan, [=](bool written, bool answerable) {
        const int answer = written || code != ROQE_NO_ERR ? code : ROQE_BAD_ARGS;
        if (!written)
            nq_logmsg(LOG_WARNING, "%s: %s() failed.", fname, "addHostToCacheFile");
        hostNode* host = name.empty() || myClusterPtr == nullptr
                             ? nullptr
                             : findHostNodeInList(myClusterPtr->hostList, name.c_str());
        // A host back in the cluster is owed to no candidate as removed.
        if (answer == ROQE_NO_ERR && masterMe && host != nullptr)
            forgetRemovalNotices(host->hostName);
        if (!answerable)
            return;
        const auto* to = reinterpret_cast<const struct sockaddr*>(&peer);
        ZEBHeader h = hdr;
        if (replyMsg(fname, to, &h, chan, answer, nullptr, nullptr, 16384) != 0) {
            if (replyFailureMayLog(fname, kHandlerFailureLine, to))
                nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "chanSendDgramExt_",
                          where.c_str());
        } else if (host != nullptr) {
            announceMasterToHost(host, 1);
        }
    });
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Leaving ...", fname);
}

namespace {

// A master's removal notice (one that carries the removed record's join
// time) that an order tells is past: ROQE_IGNORED on the master, whose own
// record is the cluster's and which no other daemon's notice changes (it
// can only come from a master before it); ROQE_NO_ERR on another
// candidate when the shared host cache file records a join of the host
// after the record the notice removes, which is thus gone already;
// ROQE_IGNORED there when the file still records that very join, which no
// master has removed then; 0 when the notice is to be served.  A removal
// without the time (a tool's) is served only by the master.
int pastRemovalNotice(const char* fname, const char* name, int64_t removedJoin) {
    if (removedJoin == NO_JOIN_TIME) {
        if (masterMe)
            return 0;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: removal of host %s refused: this host is not the master",
                      fname, name);
        return ROQE_IGNORED;
    }
    if (masterMe) {
        nq_logmsg(LOG_INFO,
                  "%s: notice of the removal of host %s (joined at %lld) ignored: this host is "
                  "the master",
                  fname, name, static_cast<long long>(removedJoin));
        return ROQE_IGNORED;
    }
    time_t recorded = 0;
    if (hostCacheJoinTime(name, &recorded) == 1 && recorded > removedJoin) {
        nq_logmsg(LOG_INFO,
                  "%s: notice of the removal of host %s (joined at %lld) is older than its join "
                  "at %lld; the host stays",
                  fname, name, static_cast<long long>(removedJoin),
                  static_cast<long long>(recorded));
        return ROQE_NO_ERR;
    }
    // The master takes the host's line out of the file before its notice
    // goes: a notice of a record the file still holds is none of its.
    if (recorded == removedJoin && recorded != 0) {
        nq_logmsg(LOG_INFO,
                  "%s: removal of host %s (joined at %lld) refused: the master's record still "
                  "holds that join",
                  fname, name, static_cast<long long>(removedJoin));
        return ROQE_IGNORED;
    }
    return 0;
}

}  // namespace

void removeHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "removeHostReq";
    hostRemoveNotice notice = {nullptr, NO_JOIN_TIME};
    if (!xdr_hostRemoveNotice(xdrs, &notice)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    struct NameFree {
        char* n;
        ~NameFree() { free(n); }
    } release{notice.hostName};
    const char* name = notice.hostName;
    // Another daemon refuses a removal that is not the master's notice as
    // it refuses a join: the sender asks the master.
    if (!masterMe && notice.joinTime == NO_JOIN_TIME) {
        errorBack(from, reqHdr, pastRemovalNotice(fname, name ? name : "", NO_JOIN_TIME), chan);
        return;
    }
    if (!trustedSender(fname, from, !masterMe && masterCandidate, chan)) {
        errorBack(from, reqHdr, ROQE_PERM_DENIED, chan);
        return;
    }
    hostNode* host = myClusterPtr != nullptr && name != nullptr
                         ? findHostNodeInList(myClusterPtr->hostList, name)
                         : nullptr;
    if (host == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Host %s not found in list", fname, name ? name : "");
        errorBack(from, reqHdr, ROQE_BAD_HOST, chan);
        return;
    }
    if (const int past = pastRemovalNotice(fname, name, notice.joinTime); past != 0) {
        errorBack(from, reqHdr, past, chan);
        return;
    }
    fileEditCapture edits;
    const int code = dynamicRemoveHost(host);
    if (code == DYNHOST_OK) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Host %s removed from cluster", fname, name);
        // Unless it stays marked, the record left the lists.
        if (!dynamicHostKeep)
            freeHostNodes(host, 0);
    }
    answerCodeWhenWritten(edits.commit(), from, reqHdr, chan, code, DYNHOST_OK,
                          DYNHOST_STEP_FAILED);
}

void dynRmvHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "dynRmvHostReq";
    char text[80];
    nqxAuth auth = {};
    if (reqHdr->version <= 33 || !xdr_nqxAuth(xdrs, &auth, reqHdr)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    // The decoded credential is this request's, on every way out.
    struct CredFree {
        nqxAuth* a;
        ~CredFree() { free(a->cred); }
    } releaseCred{&auth};
    char* name = nullptr;
    if (!xdr_hostRemoveReq(xdrs, &name)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    struct NameFree {
        char* n;
        ~NameFree() { free(n); }
    } release{name};
    // Which hosts belong to the cluster is the master's record: another
    // daemon refuses a removal as it refuses a join, and the sender asks
    // the master.
    if (!masterMe) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: removal of host %s refused: this host is not the master",
                      fname, name ? name : "");
        errorBack(from, reqHdr, ROQE_IGNORED, chan);
        return;
    }
    nqxAuth proven = auth;
    if (debugLevel == 0 && !dynamicHostItself(from, chan, name) &&
        !reqAdminAuthProven(from, chan, &proven)) {
        if (refusalMayLog(fname, from))
            nq_logmsg(LOG_WARNING,
                      "%s: Permission denied for a request from <%s>, username <%s>, uid <%d>. "
                      "This operation must be performed by the NQX administrator or the root "
                      "user, or the current roq port is not correct.",
                      fname, addrText(from, text, sizeof text), auth.userName, auth.uid);
        errorBack(from, reqHdr, ROQE_PERM_DENIED, chan);
        return;
    }
    hostNode* host = myClusterPtr != nullptr && name != nullptr
                         ? findHostNodeInList(myClusterPtr->hostList, name)
                         : nullptr;
    int code = ROQE_BAD_HOST;
    fileEditCapture edits;
    if (host == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Host %s not found in list", fname, name ? name : "");
    } else {
        code = dynamicRemoveHost(host);
        if (code == DYNHOST_OK) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: Host %s removed from cluster", fname, name);
            // A record that left the lists is nobody's any more.
            if (!dynamicHostKeep)
                freeHostNodes(host, 0);
        }
    }
    const sockaddr_storage peer = heldPeer(from);
    const ZEBHeader hdr = *reqHdr;
    holdAnswerForEdits(edits.commit(), chan, [=](bool written, bool answerable) {
        if (!answerable)
            return;
        const auto* to = reinterpret_cast<const struct sockaddr*>(&peer);
        ZEBHeader h = hdr;
        char where[80];
        if (replyMsg(fname, to, &h, chan,
                     written || code != DYNHOST_OK ? code : DYNHOST_STEP_FAILED, nullptr, nullptr,
                     512) != 0 &&
            replyFailureMayLog(fname, kHandlerFailureLine, to))
            nq_logmsg(LOG_ERR,
                      "%s: Error sending dynamic removed host acknowledgement to %s (len=%d), "
                      "failed : %m",
                      fname, addrText(to, where, sizeof where), 512);
    });
}

void regHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "regHostReq";
    static int floatHosts = -1;
    if (floatHosts < 0) {
        const char* v = nqParams[NQP_NQX_REG_FLOAT_HOSTS].value;
        floatHosts = v != nullptr && (*v == 'y' || *v == 'Y') ? 1 : 0;
    }
    char* text = nullptr;
    if (!xdrHeapString_(xdrs, &text, 1024)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    std::string name = text != nullptr ? text : "";
    free(text);
    std::string sid;
    bool hasSid = false;
    if (const size_t colon = name.find(':'); colon != std::string::npos) {
        sid = name.substr(colon + 1);
        name.resize(colon);
        hasSid = true;
    }
    if (logClass & (LC_EXEC | LC_TRACE))
        nq_logmsg(LOG_DEBUG2, "%s: Recieved float host registration request from: %s", fname,
                  name.c_str());
    // A name the cluster configures is never registered at another
    // address, whatever NQX_REG_FLOAT_HOSTS says: the registration would
    // make its sender that host.  Nor is a known host's address (this
    // host's included) ever given another name: the daemons would no
    // longer know that host's datagrams as its own.
    char addr[128] = "";
    if (hostNode* known = findHostNodeByName(name.c_str());
        (known != nullptr && !known->floatClient) || from == nullptr ||
        sockaddr_ntop(from, addr, sizeof addr, 0) == nullptr ||
        knownHostForRegistration(nullptr, addr)) {
        if (refusalMayLog(fname, from))
            nq_logmsg(LOG_WARNING,
                      "%s: registration of <%s> from <%s> refused: the name or the address is a "
                      "known host's",
                      fname, name.c_str(), addr);
        errorBack(from, reqHdr, ROQE_REG_STATIC, chan);
        return;
    }
    if (!floatHosts) {
        if (!masterMe) {
            const char* getConf = nqParams[NQP_ZEB_GET_CONF].value;
            const char* share = nqParams[NQP_NQB_SHAREDIR].value;
            struct stat st;
            if ((getConf == nullptr || strcasecmp(getConf, "ROQ") != 0) && share != nullptr &&
                stat(share, &st) == 0) {
                errorBack(from, reqHdr, ROQE_NO_ERR, chan);
                return;
            }
        }
    }
    // Kept only where a setting reads the registrations: otherwise the
    // table would only grow, for no one.  Lines about the cluster's state
    // (no such setting, a full table) come once a minute whoever sends;
    // others once a minute for each sender.
    if (getRegHostsCacheFilePath() == nullptr) {
        static senderLogGate gate;
        int held = 0;
        if (gate.allow("unkept", &held))
            nq_logmsg(LOG_ERR,
                      "%s: no registration setting reads registered hosts; registration of <%s> "
                      "not kept (%d more since the last such line)",
                      fname, name.c_str(), held);
        errorBack(from, reqHdr, ROQE_REG_FAILED, chan);
        return;
    }
    // Over a connection the handshake proves the address: the sender
    // answered a round trip there.
    const int rc =
        updRegHostsCacheFile(name.c_str(), from, hasSid ? sid.c_str() : nullptr, chan >= 0);
    if (rc == REG_KNOWN_HOST) {
        errorBack(from, reqHdr, ROQE_REG_STATIC, chan);
        return;
    }
    if (rc < 0) {
        if (rc != REG_TABLE_FULL && refusalMayLog(fname, from))
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "updRegHostsCacheFile");
        errorBack(from, reqHdr, ROQE_REG_FAILED, chan);
        return;
    }
    errorBack(from, reqHdr, ROQE_NO_ERR, chan);
}

namespace {

// The file is written at most once a second: a stream of registrations
// would otherwise rewrite and sync the whole table for each one.  What
// waits is written by the loop's periodic pass or the next change.
struct regFileState {
    bool pending = false;
    int64_t lastMs = 0;
    bool written = false;
};
regFileState regFile;
constexpr int64_t kRegFileGapMs = 1000;

int writeRegFile() {
    regFile.pending = false;
    regFile.written = true;
    regFile.lastMs = pfMonoMs();
    const int dumped = dumpRegHostsCacheFile();
    if (dumped < 0 && (logClass & LC_TRACE))
        nq_logmsg(LOG_DEBUG, "%s: %s failed", "updRegHostsCacheFile", "dumpRegHostsCacheFile");
    return dumped;
}

}  // namespace

namespace {

// The gate key of an address's block (the /24 or /64 the table bounds).
std::string blockText(const struct sockaddr* peer) {
    if (const struct sockaddr* v4 = peer->sa_family == AF_INET6 ? sockAddr6To4_(peer) : nullptr)
        peer = v4;
    if (peer->sa_family == AF_INET) {
        const auto* b = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr);
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
               ".0/24";
    }
    if (peer->sa_family == AF_INET6) {
        const auto* b = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr);
        char text[40];
        snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", b[0], b[1], b[2],
                 b[3], b[4], b[5], b[6], b[7]);
        return text;
    }
    return "?";
}

pthread_t guardThread;
bool guardInstalled = false;

}  // namespace

int knownHostForRegistration(const char* name, const char* addr) {
    if (!guardInstalled || !pthread_equal(pthread_self(), guardThread))
        return 0;
    if (addr != nullptr) {
        struct sockaddr_storage ss = {};
        auto* sa = reinterpret_cast<struct sockaddr*>(&ss);
        if (sockaddr_pton(sa, addr) == 0) {
            if (isAnyOrLoopbackAddr_(sa, ADDR_KIND_LOOPBACK) ||
                isAnyOrLoopbackAddr_(sa, ADDR_KIND_ANY))
                return 1;
            if (myHostPtr != nullptr && hostHoldsAddr(myHostPtr, sa))
                return 1;
            for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
                if (const hostAddrEntry* e = hostAddrMapFind(c, sa);
                    e != nullptr && !e->host->floatClient)
                    return 1;
        }
    }
    if (name != nullptr && *name != '\0') {
        const hostNode* h = findHostNodeByName(name);
        if (h != nullptr && !h->floatClient)
            return 1;
    }
    return 0;
}

void installRegHostsGuard() {
    guardThread = pthread_self();
    guardInstalled = true;
    setRegHostsGuard_(knownHostForRegistration);
}

void flushRegHostsCacheFile() {
    if (regFile.pending)
        writeRegFile();
}

int updRegHostsCacheFile(const char* hostName, const struct sockaddr* peer, const char* sid,
                         bool answered) {
    static const char fname[] = "updRegHostsCacheFile";
    char addr[128];
    if (peer == nullptr || sockaddr_ntop(peer, addr, sizeof addr, 0) == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: sockaddr_pton() failed", fname);
        return -1;
    }
    const int rc = regHostsRegister(hostName, addr, sid, answered);
    if (rc == -2) {
        // One line a minute for every sender together: a full table is
        // the cluster's state, not one sender's.
        static senderLogGate gate;
        int held = 0;
        if (gate.allow("full", &held))
            nq_logmsg(LOG_ERR,
                      "%s: the registered-hosts table holds %d hosts; registration of <%s> from "
                      "%s refused (%d more since the last such line)",
                      fname, static_cast<int>(REGHOSTS_MAX), hostName, addr, held);
        return REG_TABLE_FULL;
    }
    if (rc == -3) {
        // Once a minute for each block: one network's senders, forged or
        // not, fill their block and no more.
        static senderLogGate gate;
        int held = 0;
        if (gate.allow(blockText(peer), &held))
            nq_logmsg(LOG_ERR,
                      "%s: the address block of %s holds %d registered hosts, or its wider "
                      "block %d; registration of <%s> refused (%d more since the last such line)",
                      fname, addr, static_cast<int>(REGHOSTS_PER_BLOCK),
                      static_cast<int>(REGHOSTS_PER_WIDE_BLOCK), hostName, held);
        return REG_TABLE_FULL;
    }
    if (rc == -4)
        return REG_KNOWN_HOST;
    if (rc == -5) {
        if (refusalMayLog(fname, peer))
            nq_logmsg(LOG_WARNING,
                      "%s: registration of <%s> from %s refused: the name or the address was "
                      "registered over a connection, and this registration did not come over one",
                      fname, hostName, addr);
        return -1;
    }
    if (rc < 0) {
        if (refusalMayLog(fname, peer))
            nq_logmsg(LOG_ERR, "%s: %s() failed, %s.", fname, "updateRegHostsCacheFileMapItem",
                      "registering host's SID does not match");
        return -1;
    }
    if (rc == 1)
        return 0;
    if (regFile.written && pfMonoMs() - regFile.lastMs < kRegFileGapMs) {
        regFile.pending = true;
        return 0;
    }
    return writeRegFile();
}

void resetMembership_() {
    regFile = regFileState{};
}
