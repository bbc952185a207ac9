// Finding hosts by name, number, address and the address of a peer.
//
// Every message is matched to its sender, so the local cluster is probed
// through its hashes first and walked only when the exact key is absent.
// A peer address is attached to a host only when a forward resolution of
// that host's name holds it: a peer that controls its own reverse record
// cannot take another host's identity that way.
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/exit.h"
#include "base/roq/conf/hostaddrmap.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/testhooks.h"
#include "msg/addr.h"
#include "msg/hostsfile.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/nsreverse.h"
#include "platform/clock.h"
#include "platform/localaddr.h"
#include "util/logger.h"
#include "util/ratelog.h"

namespace {

hostNode* hashValue(hTab* tab, const char* key) {
    if (tab->buckets == nullptr || key == nullptr)
        return nullptr;
    hEnt* ent = h_getEnt_(tab, key);
    return ent ? static_cast<hostNode*>(ent->value) : nullptr;
}

// Host names as identities: compared whole, ignoring case and one
// trailing dot, never with a domain suffix left out.
bool sameHostName(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return false;
    size_t la = strlen(a), lb = strlen(b);
    if (la > 0 && a[la - 1] == '.')
        la--;
    if (lb > 0 && b[lb - 1] == '.')
        lb--;
    // The name a sender's address gives is mostly the host's own as
    // written: equal bytes settle it without the case-blind compare.
    return la == lb && (memcmp(a, b, la) == 0 || strncasecmp(a, b, la) == 0);
}

// A name a person typed: the domain-tolerant match finds hosta from
// hosta.example and the other way round.
hostNode* findTypedInList(hostNode* list, const char* name) {
    for (hostNode* h = list; h != nullptr && name != nullptr; h = h->nextPtr)
        if (hostNameMatch_(h->hostName, name))
            return h;
    return nullptr;
}

// A host of the cluster by its name as stored or its exact normalised
// name: two hash probes, never a walk of the list.
hostNode* findInCluster(clusterNode* cluster, hTab* tab, hostNode* list, const char* name) {
    (void)list;
    if (cluster == nullptr || name == nullptr)
        return nullptr;
    if (hostNode* h = hashValue(tab, name))
        return h;
    const std::string key = hostNameKey(name);
    return key != name ? hashValue(tab, key.c_str()) : nullptr;
}

// A name a person typed, through the short-name index.
hostNode* findTypedInCluster(hTab* tab, const char* name) {
    hostNode* h = hashValue(tab, hostShortKey(name).c_str());
    return h != nullptr && hostNameMatch_(h->hostName, name) ? h : nullptr;
}

const char* addrText(const sockaddr* addr, char* buf, int size, const char* unknown) {
    const char* t = sockaddr_ntop(addr, buf, size, 0);
    return t ? t : unknown;
}

// 1 when a forward resolution of the host's name holds the address.
bool forwardHolds(const hostNode* host, const sockaddr* addr) {
    if (host == nullptr || host->hostName == nullptr)
        return false;
    struct addrinfo* list = ns_getAddrinfoByName_(host->hostName);
    const bool found = addrListHolds_(list, addr) != 0;
    ns_freeAddrinfo_(list);
    return found;
}

// Attaches the peer address to the host when the host's own name vouches
// for it; null otherwise, and when only the resolvers could tell (the
// sender's look-up then waits for their reply, off the loop).
hostNode* attachPeer(hostNode* host, const sockaddr* peer, const char* caller) {
    if (host == nullptr)
        return nullptr;
    const bool holds = forwardHolds(host, peer);
    if (ns_gateBlocked_())
        return nullptr;
    if (!holds) {
        char buf[128];
        nq_logmsg(LOG_WARNING, "%s: address %s does not belong to host %s; not attached", caller,
                  addrText(peer, buf, sizeof buf, "<unknown>"), host->hostName);
        return nullptr;
    }
    if (addHostIPAddr(host, peer) < 0)
        return nullptr;
    return host;
}

// Drops the host's addresses whose key is the given key.
void dropAddrByKey(hostNode* host, const std::string& key) {
    std::vector<hostAddr> keep;
    for (int i = 0; i < host->naddr; i++)
        if (key != hostAddrKey(reinterpret_cast<const sockaddr*>(&host->addr[i])))
            keep.push_back(host->addr[i]);
    if (static_cast<int>(keep.size()) == host->naddr)
        return;
    for (size_t i = 0; i < keep.size(); i++)
        host->addr[i] = keep[i];
    host->naddr = static_cast<uint16_t>(keep.size());
}

}  // namespace

bool hostHoldsAddr(const hostNode* host, const struct sockaddr* addr) {
    for (int i = 0; i < host->naddr && host->addr != nullptr; i++)
        if (cmpSockAddrMapped_(reinterpret_cast<const sockaddr*>(&host->addr[i]), addr) == 0)
            return true;
    return false;
}

hostNode* findHostNodeInList(hostNode* list, const char* name) {
    for (hostNode* h = list; h != nullptr && name != nullptr; h = h->nextPtr)
        if (sameHostName(h->hostName, name))
            return h;
    return nullptr;
}

hostNode* findServerNodeInCluster(clusterNode* cluster, const char* name) {
    return cluster ? findInCluster(cluster, &cluster->hostHash, cluster->hostList, name) : nullptr;
}

hostNode* findClientNodeInCluster(clusterNode* cluster, const char* name) {
    return cluster ? findInCluster(cluster, &cluster->clientHash, cluster->clientList, name)
                   : nullptr;
}

hostNode* findHostNodeByNo(hostNode* list, int hostNo) {
    for (hostNode* h = list; h != nullptr; h = h->nextPtr)
        if (h->hostNo == hostNo)
            return h;
    return nullptr;
}

hostNode* findHNbyAddr(const sockaddr* addr) {
    if (myClusterPtr == nullptr) {
        nq_logmsg(LOG_ERR,
                  "ROQ did not receive a master ROQ notification prior to a shutdown request or "
                  "the ROQ listening port is not configured correctly.");
        ExitOnLogoff("findHNbyAddr");
    }
    if (const hostAddrEntry* e = hostAddrMapFind(myClusterPtr, addr))
        return e->host;
    char name[1025];
    if (ns_getHostNameBySockaddr_(addr, name, sizeof name) == nullptr)
        return nullptr;
    if (hostNode* h = findServerNodeInCluster(myClusterPtr, name))
        return h;
    return findClientNodeInCluster(myClusterPtr, name);
}

namespace {

// The host of exactly this name in any cluster, the local one first.
hostNode* findExactAnywhere(const char* name) {
    if (myClusterPtr != nullptr) {
        if (hostNode* h = findServerNodeInCluster(myClusterPtr, name))
            return h;
        if (hostNode* h = findClientNodeInCluster(myClusterPtr, name))
            return h;
    }
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr) {
        if (c == myClusterPtr)
            continue;
        if (hostNode* h = findHostNodeInList(c->hostList, name))
            return h;
        if (hostNode* h = findHostNodeInList(c->clientList, name))
            return h;
    }
    return nullptr;
}

}  // namespace

hostNode* findHostNodeByName(const char* name) {
    if (name == nullptr)
        return nullptr;
    if (hostNode* h = findExactAnywhere(name))
        return h;
    // Only then the names a person may type short or long.
    if (myClusterPtr != nullptr) {
        if (hostNode* h = findTypedInCluster(&myClusterPtr->hostHash, name))
            return h;
        if (hostNode* h = findTypedInCluster(&myClusterPtr->clientHash, name))
            return h;
    }
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr) {
        if (c == myClusterPtr)
            continue;
        if (hostNode* h = findTypedInList(c->hostList, name))
            return h;
        if (hostNode* h = findTypedInList(c->clientList, name))
            return h;
    }
    return nullptr;
}

namespace {

// A sender's name confirmed through the name cache is taken as the answer
// for at most this long, even where the cache keeps its answers longer: a
// changed hosts file, or an answer the cache had held for a while before
// and lets expire, is seen within this time.
constexpr time_t kPeerNameKeptMax = 60;

// The host of the message being dispatched: a load update was looked up
// three times (the sender gate, the daemon check and the handler), each a
// hash look-up by address text and a reverse look-up of the name.
struct PeerMemo {
    bool set = false;
    sockaddr_storage addr = {};
    hostNode* host = nullptr;
};
PeerMemo peerMemo;

bool sameSender(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

}  // namespace

void rememberPeerHost(const sockaddr* peer, hostNode* host) {
    forgetPeerHost();
    if (peer == nullptr || host == nullptr ||
        (peer->sa_family != AF_INET && peer->sa_family != AF_INET6))
        return;
    memcpy(&peerMemo.addr, peer,
           peer->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    peerMemo.host = host;
    peerMemo.set = true;
}

// Once per message: only the mark is cleared (the address is compared
// only while it is set, and only as far as its family says).
void forgetPeerHost() {
    peerMemo.set = false;
    peerMemo.host = nullptr;
}

namespace {

// An address of this host that no host of the cluster is entered under: the
// loopback network and this host's interface addresses.  Only this host
// sends from them, so no name service is asked.
bool loopbackPeersForeign = false;

bool thisHostsAddr(const sockaddr* peer) {
    if (isLoopbackNetAddr_(peer))
        return !loopbackPeersForeign;
    if (peer->sa_family == AF_INET6) {
        if (const sockaddr* v4 = sockAddr6To4_(peer))
            return pfIsLocalAddr(v4, true);
    }
    return pfIsLocalAddr(peer, true);
}

hostNode* lookUpPeer(const sockaddr* peer, hostAddrEntry* known, time_t now, unsigned epoch,
                     const char* caller);

}  // namespace

hostNode* findHostNodeByPeerAddr(const sockaddr* peer, const char* caller) {
    if (peer == nullptr)
        return nullptr;
    if (peerMemo.set && sameSender(peer, reinterpret_cast<const sockaddr*>(&peerMemo.addr)))
        return peerMemo.host;
    if (isAnyOrLoopbackAddr_(peer, ADDR_KIND_LOOPBACK))
        return myHostPtr;
    // A host's updates come every few seconds from the same address: while
    // the name cache would give the name it last confirmed again, the host
    // is the one its address is entered for, with no look at the cache.
    hostAddrEntry* known = myClusterPtr != nullptr ? hostAddrMapFind(myClusterPtr, peer) : nullptr;
    if (known == nullptr && thisHostsAddr(peer))
        return myHostPtr;
    time_t now = 0;
    unsigned epoch = 0;
    if (known != nullptr && !known->host->floatClient) {
        now = pfTime();
        const int kept = ns_reverseAnswerKeptFor_(&epoch);
        if (known->confirmedAt != 0 && known->answerEpoch == epoch && now >= known->confirmedAt &&
            now - known->confirmedAt < std::min<time_t>(kept, kPeerNameKeptMax))
            return known->host;
    }
    // The loop never waits on the name service: the look-up is made from
    // what needs no resolver and from the replies the resolvers gave off
    // the loop; a question still open is asked there, and meanwhile the
    // sender is what it would be were the resolvers to fail.
    return lookUpOffLoop(
        peer,
        [&] {
            // Found again each time: a look-up may drop the entry it began with.
            hostAddrEntry* entry =
                myClusterPtr != nullptr ? hostAddrMapFind(myClusterPtr, peer) : nullptr;
            return lookUpPeer(peer, entry, now, epoch, caller);
        },
        [](hostNode* host) { return host; });
}

void setLoopbackPeersForeign_(bool on) {
    loopbackPeersForeign = on;
}

namespace {

// The address is one the host's own name gives (list, its forward answer)
// or the cluster's hosts file enters for it.
bool ownAddr(const hostNode* host, const struct addrinfo* list, const sockaddr* peer) {
    if (addrListHolds_(list, peer) != 0)
        return true;
    struct addrinfo* filed = getAiFromNQXHostFileByNameEx_(host->hostName, 1);
    const bool found = addrListHolds_(filed, peer) != 0;
    ns_freeAddrinfo_(filed);
    return found;
}

hostNode* lookUpPeer(const sockaddr* peer, hostAddrEntry* known, time_t now, unsigned epoch,
                     const char* caller) {
    char text[128];
    // A host entered under the address is what findHNbyAddr would find.
    hostNode* host = known != nullptr ? known->host : findHNbyAddr(peer);
    if (ns_gateBlocked_())
        return nullptr;
    if (host == nullptr) {
        struct addrinfo* list = ns_getAddrinfoBySockaddr_(peer);
        if (list == nullptr && ns_gateBlocked_())
            return nullptr;
        if (list == nullptr) {
            static senderLogGate gate;
            const std::string who = addrText(peer, text, sizeof text, "<unknown>");
            int held = 0;
            if (gate.allow(who, &held)) {
                nq_logmsg(LOG_ERR, "%s: Host %s is unknown by %s", caller, who.c_str(),
                          myHostPtr && myHostPtr->hostName ? myHostPtr->hostName : "");
                senderLogGate::logHeld(caller, who, held);
            }
            return nullptr;
        }
        hostNode* h = list->ai_addr ? findHNbyAddr(list->ai_addr) : nullptr;
        ns_freeAddrinfo_(list);
        return ns_gateBlocked_() ? nullptr : attachPeer(h, peer, caller);
    }

    char name[1025];
    const clusterNode* cluster = myClusterPtr;
    const unsigned long changes = hostAddrMapChanges();
    if (ns_getHostNameBySockaddr_(peer, name, sizeof name) == nullptr)
        return host->floatClient ? nullptr : host;
    if (sameHostName(name, host->hostName)) {
        // The entry may have gone with a host the look-up removed: found
        // again unless no map has changed since.
        if (known == nullptr || myClusterPtr != cluster || hostAddrMapChanges() != changes)
            known = hostAddrMapFind(myClusterPtr, peer);
        if (known != nullptr && known->host == host && !host->floatClient && now != 0) {
            known->confirmedAt = now;
            known->answerEpoch = epoch;
        }
        return host;
    }

    // The host's own addresses are asked before anything changes: a
    // question still open leaves the host as it is.
    struct addrinfo* list = host->floatClient ? nullptr : ns_getAddrinfoByName_(host->hostName);
    if (ns_gateBlocked_()) {
        ns_freeAddrinfo_(list);
        return nullptr;
    }
    // A host's addresses are what its own name and the cluster's hosts
    // file give: another name's answer for the address (a reverse record,
    // or one made from another name's forward answer) takes none away.
    if (!host->floatClient && ownAddr(host, list, peer)) {
        ns_freeAddrinfo_(list);
        static senderLogGate claimed;
        const std::string who = addrText(peer, text, sizeof text, "<IP unknown>");
        int held = 0;
        if (claimed.allow(who, &held)) {
            nq_logmsg(LOG_WARNING,
                      "%s: IP %s of Host %s is named %s by the name service; it stays with %s",
                      caller, who.c_str(), host->hostName, name, host->hostName);
            senderLogGate::logHeld(caller, who, held);
        }
        if (known == nullptr || myClusterPtr != cluster || hostAddrMapChanges() != changes)
            known = hostAddrMapFind(myClusterPtr, peer);
        if (known != nullptr && known->host == host && now != 0) {
            known->confirmedAt = now;
            known->answerEpoch = epoch;
        }
        return host;
    }
    nq_logmsg(LOG_WARNING, "%s: IP of Host %s has changed, this IP now belongs to %s (%s) ", caller,
              host->hostName, name, addrText(peer, text, sizeof text, "<IP unknown>"));
    if (!host->floatClient) {
        std::string key = hostAddrKey(peer);
        if (hEnt* e = h_getEnt_(&myClusterPtr->addrHash, key.c_str()); e && e->value == host)
            h_delEnt_(&myClusterPtr->addrHash, e);
        hostAddrMapDrop(myClusterPtr, peer, host);
        dropAddrByKey(host, key);
        if (list == nullptr || list->ai_addr == nullptr)
            nq_logmsg(LOG_ERR, "%s: NQX contains incorrect IP address for Host %s", caller,
                      host->hostName);
        else if (!hostHoldsAddr(host, list->ai_addr) && key != hostAddrKey(list->ai_addr))
            addHostIPAddr(host, list->ai_addr);
        ns_freeAddrinfo_(list);
    } else {
        removeFloatClientHost(host);
    }
    return attachPeer(findExactAnywhere(name), peer, caller);
}

}  // namespace

clusterNode* findClusterOfName(const char* name) {
    if (name == nullptr)
        return nullptr;
    clusterNode* me = myClusterPtr;
    if (me != nullptr &&
        ((me->clusterName && strcmp(me->clusterName, name) == 0) ||
         hashValue(&me->hostHash, name) != nullptr || findTypedInList(me->hostList, name) ||
         findTypedInList(me->clientList, name)))
        return me;
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr) {
        if (c == me)
            continue;
        if ((c->clusterName && strcmp(c->clusterName, name) == 0) ||
            findTypedInList(c->hostList, name) || findTypedInList(c->clientList, name))
            return c;
    }
    return nullptr;
}

clusterNode* findClusterByNo(clusterNode* list, int clusterNo) {
    for (clusterNode* c = list; c != nullptr; c = c->nextPtr)
        if (c->clusterNo == clusterNo)
            return c;
    return nullptr;
}

int hostEntryHasAddr(const hostNode* host, const sockaddr* peer) {
    if (host == nullptr || peer == nullptr)
        return 0;
    if (!isDhcpMode())
        return hostHoldsAddr(host, peer) ? 1 : 0;
    // Asked from the loop: a name not yet had is no match meanwhile.
    char name[1025];
    if (peerNameOffLoop(peer, name, sizeof name) == nullptr || host->hostName == nullptr)
        return 0;
    return strcasecmp(name, host->hostName) == 0 ? 1 : 0;
}

int clusterHostCallback(const char* name) {
    if (name == nullptr)
        return 0;
    if (!isMasterListUndefined_())
        return 2;
    if (myClusterPtr == nullptr)
        return 8;
    // Asked for every name the hosts file gives and for every peer's first
    // datagram: one probe of each name hash, never a walk of the lists.
    // Every host is entered under its name as stored, and no two hosts of
    // one list share a name up to case, so the probe finds the host whose
    // name this is, if any.
    struct {
        hTab* tab;
        hostNode* list;
        int answer;
    } kinds[] = {{&myClusterPtr->hostHash, myClusterPtr->hostList, 1},
                 {&myClusterPtr->clientHash, myClusterPtr->clientList, 2}};
    for (const auto& k : kinds) {
        if (k.tab->buckets != nullptr) {
            hEnt* e = h_getEnt_(k.tab, name);
            const auto* h = e != nullptr ? static_cast<const hostNode*>(e->value) : nullptr;
            if (h != nullptr && h->hostName != nullptr && strcmp(h->hostName, name) == 0)
                return k.answer;
            continue;
        }
        for (const hostNode* h = k.list; h != nullptr; h = h->nextPtr)
            if (h->hostName && strcmp(h->hostName, name) == 0)
                return k.answer;
    }
    return 8;
}
