// Cluster records and host lookups: master-candidate order and numbers,
// class words, exchange-interval scaling, peers whose addresses move, and
// the lookups by name, cluster and membership.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostaddrmap.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testhooks.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/conf/testsupport/peerwait.h"
#include "msg/namecache.h"
#include "platform/clock.h"
#include "tests/support/netns.h"

namespace {

using testutil::HostFixture;
using testutil::sa;
using testutil::v4;

// The clock held where the test sets it, and the real one back after.
struct FrozenClock {
    FrozenClock() { pfClockSet(time(nullptr), 1000000); }
    ~FrozenClock() { pfClockReal(); }
};

TEST_F(HostFixture, MasterListOrdersAndRenumbersServers) {
    hostNode* a = addServer("hosta");
    hostNode* b = addServer("hostb");
    hostNode* c = addServer("hostc");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(byId(0), a);
    setMasterList("hostb hosta");
    ASSERT_EQ(orderMasterCandidates(), 0);
    EXPECT_EQ(cluster_->hostList, b);
    EXPECT_EQ(b->nextPtr, a);
    EXPECT_EQ(a->nextPtr, c);
    EXPECT_EQ(cluster_->hostListTail, c);
    EXPECT_EQ(c->nextPtr, nullptr);
    EXPECT_EQ(b->hostNo, 0);
    EXPECT_EQ(a->hostNo, 1);
    EXPECT_EQ(c->hostNo, 2);
    // Every number finds the host that carries it now.
    for (hostNode* h : {a, b, c}) {
        EXPECT_EQ(byId(h->hostNo), h);
        EXPECT_EQ(findHostNodeByNo(cluster_->hostList, h->hostNo), h);
    }

    // A removed host is no longer found by any of its keys; the others are.
    EXPECT_EQ(removeHost(cluster_, a), 1);
    EXPECT_EQ(byId(1), nullptr);
    EXPECT_EQ(byKey(&cluster_->hostHash, "hosta"), nullptr);
    EXPECT_EQ(byAddr("10.0.0.1"), nullptr);
    EXPECT_EQ(byId(0), b);
    EXPECT_EQ(byId(2), c);
    EXPECT_EQ(b->nextPtr, c);
    EXPECT_EQ(removeHost(cluster_, c), 1);
    EXPECT_EQ(cluster_->hostListTail, b);
    freeHostNodes(a, 0);
    freeHostNodes(c, 0);

    // A host added later numbers on from the last server.
    hostNode* d = addServer("hostd");
    EXPECT_EQ(d->hostNo, 1);
    EXPECT_EQ(byId(1), d);
}

TEST_F(HostFixture, MasterListWithoutAServerFails) {
    addServer("hosta");
    addServer("hostb");
    setMasterList("hostd hoste");
    EXPECT_EQ(orderMasterCandidates(), -1);
    EXPECT_TRUE(log_.has("the master candidate <hostd> doesn't belong to this cluster"));
    EXPECT_TRUE(log_.has("There is no valid host in ZEB_MASTER_LIST"));
    EXPECT_EQ(byId(0)->hostName, std::string("hosta"));  // keys kept as they were
}

TEST_F(HostFixture, NoMasterListMakesEveryServerACandidate) {
    addServer("hosta");
    addServer("hostb");
    setNq(NQP_NQX_MASTER_LIST, nullptr);
    setNq(NQP_ZEB_MASTER_LIST, nullptr);
    resetMasterList_();
    ASSERT_EQ(orderMasterCandidates(), 0);
    EXPECT_EQ(numMasterCandidates, 2);
}

// A cluster past 32,767 servers: every number stays positive and unique, a
// host added later numbers on from the last, and candidacy is membership of
// the master list, never a host number below some bound.
TEST_F(HostFixture, NumbersPastSixteenBitsAndCandidacyByTheMasterList) {
    const int bulk = 32770;
    for (int i = 0; i < bulk; i++) {
        hostNode* h = initHostNode();
        ASSERT_NE(h, nullptr);
        h->hostName = strdup(("n" + std::to_string(i)).c_str());
        h->hostNo = i;
        insertServerAtTail(cluster_, h);
    }
    hostNode* a = addServer("hosta");
    hostNode* b = addServer("hostb");
    ASSERT_TRUE(a && b);
    // The master list names hosts the name service knows.
    testutil::forwardMap()["n40"] = {"10.2.0.40"};
    testutil::forwardMap()["n32769"] = {"10.2.128.1"};
    dnsChanged();
    EXPECT_EQ(a->hostNo, bulk);
    EXPECT_EQ(b->hostNo, bulk + 1);

    struct Case {
        const char* list;  // null: no master list
        std::vector<std::string> candidates;
    } cases[] = {
        {"hostb n40 hosta", {"hostb", "n40", "hosta"}},
        {"n32769 hostc hostb", {"n32769", "hostb"}},  // hostc is no server
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        setMasterList(c.list);
        ASSERT_EQ(orderMasterCandidates(), 0);
        std::set<int> numbers;
        std::vector<std::string> marked;
        int last = -1;
        for (hostNode* h = cluster_->hostList; h != nullptr; h = h->nextPtr) {
            EXPECT_GE(h->hostNo, 0) << h->hostName;
            EXPECT_TRUE(numbers.insert(h->hostNo).second) << h->hostName;
            last = h->hostNo;
            if (isMasterCandidateHost(h))
                marked.push_back(h->hostName);
        }
        EXPECT_EQ(marked, c.candidates);
        EXPECT_EQ(numbers.size(), static_cast<size_t>(bulk + 2));
        for (hostNode* h = cluster_->hostList; h != nullptr; h = h->nextPtr)
            ASSERT_EQ(byId(h->hostNo), h) << h->hostName;
        EXPECT_EQ(last, bulk + 1 + (static_cast<int>(c.candidates.size()) < 3 ? 1 : 0))
            << "the list's entries keep their places, a freed one too";
        EXPECT_EQ(byId(last), cluster_->hostListTail);
    }
    hostNode* d = addServer("hostd");
    ASSERT_NE(d, nullptr);
    EXPECT_GT(d->hostNo, 32767);
    EXPECT_EQ(byId(d->hostNo), d);
    EXPECT_FALSE(isMasterCandidateHost(d)) << "a host added later is no candidate";

    // Without a master list every server is a candidate, whatever its number.
    setNq(NQP_NQX_MASTER_LIST, nullptr);
    setNq(NQP_ZEB_MASTER_LIST, nullptr);
    resetMasterList_();
    ASSERT_EQ(orderMasterCandidates(), 0);
    EXPECT_EQ(numMasterCandidates, bulk + 3);
    EXPECT_TRUE(isMasterCandidateHost(d));
}

// The inter-cluster host information carries a host's number in half a
// word: a cluster that exchanges with others is refused when a number does
// not fit; alone, it is served whole.
TEST_F(HostFixture, ExchangeRefusesNumbersItCannotCarry) {
    hostNode* a = addServer("hosta");
    ASSERT_NE(a, nullptr);
    clusterNode* other = addCluster("c2", "hostb", "nqx.shared", 9);
    ASSERT_NE(other, nullptr);
    struct Case {
        int number;
        bool exchange;
        int result;
    } cases[] = {{32767, true, 0}, {32768, true, -1}, {32768, false, 0}, {70000, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        a->hostNo = c.number;
        other->status = c.exchange ? other->status | CLUST_STAT_EXCHANGE
                                   : other->status & ~static_cast<uint32_t>(CLUST_STAT_EXCHANGE);
        EXPECT_EQ(checkExchangeHostNumbers(cluster_, "readCluster2()"), c.result);
    }
    EXPECT_TRUE(log_.has("readCluster2(): cluster c1 has more than 32768 servers"));
}

TEST_F(HostFixture, ExchangeIntervalScalesWithClusterSize) {
    struct Case {
        int servers;
        float before;
        float after;
    } cases[] = {{1, 15, 15}, {1000, 15, 15}, {1001, 15, 30}, {2500, 15, 45}, {2500, 10, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.servers);
        resetClusterRecs_();
        cluster_ = addCluster("big", "hosta", "nqx.shared", 1);
        ASSERT_NE(cluster_, nullptr);
        setMyClusterForTest_(cluster_);
        for (int i = 0; i < c.servers; i++) {
            hostNode* h = initHostNode();
            h->hostName = strdup(("n" + std::to_string(i)).c_str());
            h->hostNo = static_cast<int16_t>(i);
            insertServerAtTail(cluster_, h);
        }
        roqSettingsForTest_().clusterParams.exchIntvl = c.before;
        ASSERT_EQ(reCheckClass(), 0);
        EXPECT_EQ(cluster_->numServers, c.servers);
        EXPECT_EQ(exchIntvl, c.after);
    }
    EXPECT_TRUE(log_.has("reCheckClass: numhosts 2500 so reset exchIntvl to 45.00"));
}

TEST_F(HostFixture, ClassWordsAndBitMaps) {
    HostFixture::Entry e("hostb", 1, "PC", "LINUX", {"linux"});
    hostNode* b = add(e);
    HostFixture::Entry c("hostc", 0, "", "", {"fs"});
    hostNode* cl = add(c);
    ASSERT_TRUE(b && cl);
    b->hostType = 40;  // beyond the class word
    ASSERT_EQ(reCheckClusterClass(cluster_), 0);
    EXPECT_EQ(cluster_->numServers, 1);
    EXPECT_EQ(cluster_->numClients, 1);
    EXPECT_EQ(cluster_->hostTypeBitMaps[1] >> 8 & 1u, 1u);
    EXPECT_EQ(cluster_->typeClass, 1);  // only the client's type 0
    int pc = findHostModelNo("PC");
    EXPECT_TRUE(cluster_->modelClass & (1 << pc));
    EXPECT_EQ(cluster_->nRes, 2);
    EXPECT_EQ(cluster_->resClass,
              (1 << findShortInfoResNo("linux")) | (1 << findShortInfoResNo("fs")));
}

TEST_F(HostFixture, PeerAddressMovesOnlyWhenTheNewOwnerVouchesForIt) {
    testutil::forwardMap()["hosta"] = {"10.0.0.1", "10.0.0.9"};
    dnsChanged();
    hostNode* x = addServer("hosta");
    hostNode* y = addServer("hostb");
    ASSERT_TRUE(x && y);
    ASSERT_EQ(byAddr("10.0.0.9"), x);
    sockaddr_storage peer = v4("10.0.0.9");

    // A reverse record that the claimed host's own name does not confirm
    // changes nothing: the address stays with X.
    testutil::reverseMap()["10.0.0.9"] = "hostb";
    EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), x);
    EXPECT_EQ(byAddr("10.0.0.9"), x);
    EXPECT_EQ(y->naddr, 1);

    // The address has really moved to Y: X loses it, Y gets it.
    testutil::forwardMap()["hosta"] = {"10.0.0.1"};
    testutil::forwardMap()["hostb"] = {"10.0.0.2", "10.0.0.9"};
    dnsChanged();
    EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), y);
    EXPECT_TRUE(
        log_.has("test: IP of Host hosta has changed, this IP now belongs to hostb "
                 "(10.0.0.9)"));
    EXPECT_EQ(byAddr("10.0.0.9"), y);
    EXPECT_EQ(x->naddr, 1);
    EXPECT_EQ(y->naddr, 2);
    EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), y);
}

// Another name's answer for a host's address takes nothing from the host
// while its own name still gives the address: neither a reverse record
// naming another, nor a forward answer of another name that lists the
// address among its own (filed as that address's name).
TEST_F(HostFixture, AnotherNamesAnswerTakesNoAddressThatTheHostsOwnNameGives) {
    struct Case {
        const char* what;
        const char* host;
        const char* addr;
        const char* other;
        bool reverseRecord;  // the reverse record names the other
    } cases[] = {{"a reverse record names another", "hostd", "10.0.0.4", "evil4", true},
                 {"another name's forward answer lists it", "hoste", "10.0.0.5", "evil5", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::forwardMap()[c.host] = {c.addr};
        testutil::forwardMap()[c.other] = {c.addr, "10.0.0.66"};
        if (c.reverseRecord)
            testutil::reverseMap()[c.addr] = c.other;
        dnsChanged();
        hostNode* h = addServer(c.host);
        ASSERT_NE(h, nullptr);
        struct addrinfo* other = ns_getAddrinfoByName_(c.other);
        ASSERT_NE(other, nullptr);
        ns_freeAddrinfo_(other);
        const sockaddr_storage peer = v4(c.addr);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), h) << i;
        EXPECT_EQ(byAddr(c.addr), h);
        EXPECT_EQ(h->naddr, 1);
        EXPECT_FALSE(log_.has("has changed"));
    }
}

// A sender whose name the name cache confirmed is found from its binary
// address without asking the cache again, but only while the cache's
// answers are those it confirmed: once they change, an address that moved
// to another host is found on that host at the next update.
TEST_F(HostFixture, AConfirmedSenderHoldsOnlyWhileTheCachesAnswersDo) {
    testutil::forwardMap()["hosta"] = {"10.0.0.1", "10.0.0.9"};
    testutil::reverseMap()["10.0.0.9"] = "hosta";
    dnsChanged();
    hostNode* x = addServer("hosta");
    hostNode* y = addServer("hostb");
    ASSERT_TRUE(x && y);
    const sockaddr_storage peer = v4("10.0.0.9");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), x) << i;
    // The confirmation is kept on the entry the host was found under.
    ASSERT_NE(hostAddrMapFind(cluster_, sa(peer)), nullptr);
    EXPECT_NE(hostAddrMapFind(cluster_, sa(peer))->confirmedAt, 0);

    testutil::forwardMap()["hosta"] = {"10.0.0.1"};
    testutil::forwardMap()["hostb"] = {"10.0.0.2", "10.0.0.9"};
    testutil::reverseMap()["10.0.0.9"] = "hostb";
    dnsChanged();
    EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), y);
    EXPECT_EQ(byAddr("10.0.0.9"), y);
    EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), y);
}

// The name a sender's address gives confirms its host whatever the case
// the host was written in (a name that differs is another host's: see the
// moved address above).
TEST_F(HostFixture, ASendersNameConfirmsItsHostWhateverItsCase) {
    // The host as written, its address, and the name that address gives.
    struct Case {
        const char* written;
        const char* addr;
        const char* name;
    } cases[] = {
        {"hostm", "10.0.0.31", "hostm"},
        {"HostN", "10.0.0.32", "hostn"},
        {"HOSTP", "10.0.0.33", "hostp"},
    };
    for (const Case& c : cases) {
        testutil::forwardMap()[c.name] = {c.addr};
        testutil::reverseMap()[c.addr] = c.name;
    }
    dnsChanged();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        hostNode* h = addServer(c.written);
        ASSERT_NE(h, nullptr);
        const sockaddr_storage peer = v4(c.addr);
        ASSERT_NE(hostAddrMapFind(cluster_, sa(peer)), nullptr);
        EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), h);
        EXPECT_NE(hostAddrMapFind(cluster_, sa(peer))->confirmedAt, 0);
    }
}

// The binary address map holds exactly what addrHash holds under address
// keys, through every change of the host table: hosts added, an address
// moved, hosts removed, the IPv4-mapped form of an address.
TEST_F(HostFixture, TheBinaryAddressMapFollowsTheAddressKeys) {
    auto agree = [this](const char* why) {
        SCOPED_TRACE(why);
        EXPECT_EQ(hostAddrMapSize(cluster_), static_cast<size_t>(cluster_->addrHash.count));
        hTabIter it;
        for (hEnt* e = h_iterFirst_(&cluster_->addrHash, &it); e != nullptr; e = h_iterNext_(&it)) {
            const hostNode* h = static_cast<hostNode*>(e->value);
            bool found = false;
            for (int i = 0; i < h->naddr && !found; i++)
                found = hostAddrKey(reinterpret_cast<const sockaddr*>(&h->addr[i])) ==
                            std::string(e->key) &&
                        hostAddrMapFind(cluster_, reinterpret_cast<const sockaddr*>(&h->addr[i])) !=
                            nullptr &&
                        hostAddrMapFind(cluster_, reinterpret_cast<const sockaddr*>(&h->addr[i]))
                                ->host == h;
            EXPECT_TRUE(found) << e->key;
        }
    };
    testutil::forwardMap()["hosta"] = {"10.0.0.1", "10.0.0.9"};
    dnsChanged();
    hostNode* a = addServer("hosta");
    hostNode* b = addServer("hostb");
    hostNode* c = addServer("hostc");
    ASSERT_TRUE(a && b && c);
    agree("added");

    sockaddr_in6 mapped = {};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:10.0.0.2", &mapped.sin6_addr);
    ASSERT_NE(hostAddrMapFind(cluster_, reinterpret_cast<const sockaddr*>(&mapped)), nullptr);
    EXPECT_EQ(hostAddrMapFind(cluster_, reinterpret_cast<const sockaddr*>(&mapped))->host, b);
    EXPECT_EQ(findHNbyAddr(reinterpret_cast<const sockaddr*>(&mapped)), b);

    testutil::forwardMap()["hosta"] = {"10.0.0.1"};
    testutil::forwardMap()["hostb"] = {"10.0.0.2", "10.0.0.9"};
    testutil::reverseMap()["10.0.0.9"] = "hostb";
    dnsChanged();
    EXPECT_EQ(testutil::answeredPeerHost(sa(v4("10.0.0.9"))), b);
    agree("an address moved");

    EXPECT_EQ(removeHost(cluster_, a), 1);
    agree("a host removed");
    EXPECT_EQ(hostAddrMapFind(cluster_, sa(v4("10.0.0.1"))), nullptr);
    EXPECT_EQ(findHNbyAddr(sa(v4("10.0.0.3"))), c);
    freeHostNodes(a, 0);
}

// The map on its own, against a plain model: addresses from a small pool
// (IPv4, their IPv4-mapped IPv6 forms, IPv6) entered, replaced and removed
// in a fixed random order, so that the table grows, its runs of taken slots
// wrap around its end and removals move the entries after them.  After
// every step each address is found exactly when the model has it, for the
// host the model names.
TEST(HostAddrMap, FindsWhatWasEnteredAndNotWhatWasRemoved) {
    clusterNode cluster = {};
    std::vector<hostNode> hosts(8);
    std::map<std::string, hostNode*> model;  // by the address's text
    const auto addrOf = [](int n, sockaddr_storage* ss) {
        std::string text;
        *ss = {};
        if (n % 3 == 2) {
            auto* a = reinterpret_cast<sockaddr_in6*>(ss);
            a->sin6_family = AF_INET6;
            text = "fd00::" + std::to_string(n);
            inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
            return text;
        }
        // n = 3m and 3m + 1: one address in its two forms.
        const int m = n / 3;
        text = "10.1." + std::to_string(m / 256) + "." + std::to_string(m % 256);
        if (n % 3 == 1) {
            // The same host address as its IPv4 form would be.
            auto* a = reinterpret_cast<sockaddr_in6*>(ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(1023);
            inet_pton(AF_INET6, ("::ffff:" + text).c_str(), &a->sin6_addr);
            return text;
        }
        auto* a = reinterpret_cast<sockaddr_in*>(ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, text.c_str(), &a->sin_addr);
        return text;
    };
    std::mt19937 rng(88);
    // A small table nearly full (44 addresses in 64 slots), looked at after
    // every step, and a large one.
    for (const int kPool : {66, 3000}) {
        SCOPED_TRACE(kPool);
        const int every = kPool < 100 ? 1 : 5000;
        for (int step = 0; step < 20000; step++) {
            const int n = static_cast<int>(rng() % kPool);
            hostNode* h = &hosts[rng() % hosts.size()];
            sockaddr_storage ss;
            const std::string text = addrOf(n, &ss);
            // The count of changes moves exactly when the map changes: an
            // entry found while it stands is the one a find would give.
            const unsigned long changes = hostAddrMapChanges();
            if (rng() % 3 != 0) {
                hostAddrMapPut(&cluster, sa(ss), h);
                model[text] = h;
                ASSERT_NE(hostAddrMapChanges(), changes) << step;
            } else {
                // Removed only while it names that host.
                hostAddrMapDrop(&cluster, sa(ss), h);
                auto it = model.find(text);
                const bool removed = it != model.end() && it->second == h;
                if (removed)
                    model.erase(it);
                ASSERT_EQ(hostAddrMapChanges() != changes, removed) << step;
            }
            if (step % every != every - 1)
                continue;
            ASSERT_EQ(hostAddrMapSize(&cluster), model.size()) << step;
            for (int k = 0; k < kPool; k++) {
                sockaddr_storage any;
                const std::string t = addrOf(k, &any);
                const hostAddrEntry* e = hostAddrMapFind(&cluster, sa(any));
                auto it = model.find(t);
                ASSERT_EQ(e != nullptr, it != model.end()) << t << " at step " << step;
                if (e != nullptr) {
                    ASSERT_EQ(e->host, it->second) << t;
                }
            }
        }
        hostAddrMapFree(&cluster);
        model.clear();
    }
    EXPECT_EQ(hostAddrMapSize(&cluster), 0u);
}

// Room made at once, as a Host section makes it for its rows, keeps every
// entry (those found before have moved, and the count of changes says so);
// room already there changes nothing.
TEST(HostAddrMap, RoomMadeAtOnceKeepsEveryEntry) {
    clusterNode cluster = {};
    std::vector<hostNode> hosts(3);
    const auto addr = [](int i) {
        return v4(("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)).c_str());
    };
    const auto holdsAll = [&](int n) {
        for (int i = 0; i < n; i++) {
            const hostAddrEntry* e = hostAddrMapFind(&cluster, sa(addr(i)));
            if (e == nullptr || e->host != &hosts[i % 3])
                return false;
        }
        return hostAddrMapSize(&cluster) == static_cast<size_t>(n);
    };
    hostAddrMapReserve(&cluster, 200);  // an empty map made with room
    for (int i = 0; i < 100; i++)
        hostAddrMapPut(&cluster, sa(addr(i)), &hosts[i % 3]);
    ASSERT_TRUE(holdsAll(100));
    unsigned long before = hostAddrMapChanges();
    hostAddrMapReserve(&cluster, 100);
    EXPECT_EQ(hostAddrMapChanges(), before);
    hostAddrMapReserve(&cluster, 5000);
    EXPECT_NE(hostAddrMapChanges(), before);
    EXPECT_TRUE(holdsAll(100));
    for (int i = 100; i < 5000; i++)
        hostAddrMapPut(&cluster, sa(addr(i)), &hosts[i % 3]);
    EXPECT_TRUE(holdsAll(5000));
    hostAddrMapFree(&cluster);
}

// The host the dispatch found for a message's sender answers the handlers'
// look-ups of that same address and port, and nothing else: another port
// or address, the end of the dispatch and a freed host record each send the
// look-up the whole way again.
TEST_F(HostFixture, TheDispatchedSendersHostServesOnlyItsMessage) {
    testutil::forwardMap()["hosta"] = {"10.0.0.1", "10.0.0.9"};
    dnsChanged();
    hostNode* x = addServer("hosta");
    hostNode* y = addServer("hostb");
    ASSERT_TRUE(x && y);
    sockaddr_storage peer = v4("10.0.0.9");
    reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(7000);
    sockaddr_storage otherPort = peer;
    reinterpret_cast<sockaddr_in*>(&otherPort)->sin_port = htons(7001);
    rememberPeerHost(sa(peer), x);
    // The address has moved to hostb meanwhile: only a whole look-up sees it.
    testutil::forwardMap()["hosta"] = {"10.0.0.1"};
    testutil::forwardMap()["hostb"] = {"10.0.0.2", "10.0.0.9"};
    testutil::reverseMap()["10.0.0.9"] = "hostb";
    dnsChanged();
    EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), x);
    EXPECT_EQ(testutil::answeredPeerHost(sa(v4("10.0.0.2"))), y);
    EXPECT_EQ(testutil::answeredPeerHost(sa(otherPort)), y);
    EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), x) << "still this message's sender";
    forgetPeerHost();
    EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), y);

    // A host record forgotten while its message is dispatched is never
    // answered from the memo.
    rememberPeerHost(sa(peer), x);
    forgetHostRefs(x);
    EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), y);
}

TEST_F(HostFixture, UnknownPeerIsAttachedOnlyToTheHostThatOwnsIt) {
    hostNode* c = addServer("hostc");
    ASSERT_NE(c, nullptr);
    // The peer's reverse name is another name of C (its first address is
    // C's) and C's own name holds the peer too: a new address of C.
    testutil::forwardMap()["hostc"] = {"10.0.0.3", "10.0.0.20"};
    testutil::forwardMap()["hostc-eth1"] = {"10.0.0.3", "10.0.0.20"};
    testutil::reverseMap()["10.0.0.20"] = "hostc-eth1";
    dnsChanged();
    sockaddr_storage peer = v4("10.0.0.20");
    EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), c);

    // A peer whose own name lists C's address first, but whom C's name does
    // not know, does not become C.
    testutil::forwardMap()["evil"] = {"10.0.0.3", "10.0.0.21"};
    testutil::reverseMap()["10.0.0.21"] = "evil";
    sockaddr_storage evil = v4("10.0.0.21");
    EXPECT_EQ(testutil::answeredPeerHost(sa(evil)), nullptr);
    EXPECT_EQ(byAddr("10.0.0.21"), nullptr);
    EXPECT_TRUE(log_.has("test: address 10.0.0.21 does not belong to host hostc"));

    // No name at all: unknown.
    sockaddr_storage none = v4("10.0.0.22");
    EXPECT_EQ(testutil::answeredPeerHost(sa(none)), nullptr);
    EXPECT_TRUE(log_.has("test: Host 10.0.0.22 is unknown by"));

    // Loopback is the local host.
    setMyHostForTest_(c);
    sockaddr_storage lo = v4("127.0.0.1");
    EXPECT_EQ(testutil::answeredPeerHost(sa(lo)), c);
}

// A peer whose own reverse and forward records say "hostc.attacker.example"
// is that host, never the cluster's hostc: the daemon's peer lookups go
// by exact name or by address, before and after hostc's own entry ages.
TEST_F(HostFixture, APeerUnderAnotherDomainIsNoClusterHost) {
    FrozenClock frozen;
    hostNode* c = addServer("hostc");
    ASSERT_NE(c, nullptr);
    testutil::forwardMap()["hostc.attacker.example"] = {"10.66.6.6"};
    testutil::reverseMap()["10.66.6.6"] = "hostc.attacker.example";
    dnsChanged();
    sockaddr_storage peer = v4("10.66.6.6");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(findHNbyAddr(sa(peer)), nullptr);
        EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), nullptr);
        EXPECT_EQ(findServerNodeInCluster(cluster_, "hostc.attacker.example"), nullptr);
        EXPECT_EQ(findHostNodeInList(cluster_->hostList, "hostc.attacker.example"), nullptr);
        EXPECT_EQ(byAddr("10.66.6.6"), nullptr);
        EXPECT_EQ(c->naddr, 1);
        pfClockAdvance(2LL * 86400 * 1000);  // hostc's cached answer expires
    }
    // The exact name, in any case and with a trailing dot, is hostc.
    EXPECT_EQ(findHostNodeInList(cluster_->hostList, "HOSTC."), c);
    EXPECT_EQ(findHNbyAddr(sa(v4("10.0.0.3"))), c);
}

// Ten thousand hosts: each is found by its exact name (as stored, in
// another case, with a trailing dot), by the short name a person types and
// by its address, through the hashes; a removed host leaves no key behind,
// and another host of the same short name takes the short key over.
TEST_F(HostFixture, LookupsAcrossTenThousandHosts) {
    const int n = 10000;
    auto nameOf = [](int i) {
        char buf[64];
        snprintf(buf, sizeof buf, "n%05d.rack%d.example", i, i % 7);
        return std::string(buf);
    };
    auto addrOf = [](int i) {
        return "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    };
    for (int i = 0; i < n; i++)
        testutil::forwardMap()[nameOf(i)] = {addrOf(i)};
    testutil::forwardMap()["twin.a.example"] = {"10.30.0.1"};
    testutil::forwardMap()["twin.b.example"] = {"10.30.0.2"};
    dnsChanged();
    std::vector<hostNode*> hosts;
    for (int i = 0; i < n; i++) {
        hosts.push_back(addServer(nameOf(i).c_str()));
        ASSERT_NE(hosts.back(), nullptr) << i;
    }
    for (int i = 0; i < n; i += 97) {
        const std::string name = nameOf(i);
        std::string upper = name + ".";
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(findServerNodeInCluster(cluster_, name.c_str()), hosts[i]) << name;
        EXPECT_EQ(findServerNodeInCluster(cluster_, upper.c_str()), hosts[i]) << upper;
        EXPECT_EQ(findHostNodeByName(name.substr(0, 6).c_str()), hosts[i]) << "short";
        EXPECT_EQ(findHNbyAddr(sa(v4(addrOf(i).c_str()))), hosts[i]) << addrOf(i);
    }
    EXPECT_EQ(findServerNodeInCluster(cluster_, "n00001.rack9.example"), nullptr);
    EXPECT_EQ(findHostNodeByName("n99999"), nullptr);

    // Removed: no key of any kind is left.
    hostNode* gone = hosts[123];
    const std::string goneName = nameOf(123);
    ASSERT_EQ(removeHost(cluster_, gone), 1);
    EXPECT_EQ(findServerNodeInCluster(cluster_, goneName.c_str()), nullptr);
    EXPECT_EQ(findHostNodeByName("n00123"), nullptr);
    EXPECT_EQ(byAddr(addrOf(123).c_str()), nullptr);
    EXPECT_EQ(byKey(&cluster_->hostHash, hostNameKey(goneName.c_str())), nullptr);
    EXPECT_EQ(byKey(&cluster_->hostHash, hostShortKey(goneName.c_str())), nullptr);
    freeHostNodes(gone, 0);

    // Two hosts share a short name: the second takes the index over.
    hostNode* a = addServer("twin.a.example");
    hostNode* b = addServer("twin.b.example");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(findHostNodeByName("twin"), a);
    ASSERT_EQ(removeHost(cluster_, a), 1);
    EXPECT_EQ(findHostNodeByName("twin"), b);
    EXPECT_EQ(findHostNodeByName("twin.a.example"), nullptr);
    freeHostNodes(a, 0);
}

// A machine renamed: the cluster drops the old name and takes the new one
// at the same address; a float client whose address now names another
// machine is dropped and that machine admitted.  No key of the old name
// (exact, normalised, short) is left in any hash, and the address finds
// the new host.
TEST_F(HostFixture, ARenamedHostLeavesNoStaleKey) {
    auto noNameKeys = [this](hTab* tab, const char* name) {
        EXPECT_EQ(byKey(tab, name), nullptr) << name;
        EXPECT_EQ(byKey(tab, hostNameKey(name)), nullptr) << name;
        EXPECT_EQ(byKey(tab, hostShortKey(name)), nullptr) << name;
        EXPECT_EQ(findHostNodeByName(name), nullptr) << name;
    };
    hostNode* a = addServer("hosta");
    ASSERT_NE(a, nullptr);
    const int number = a->hostNo;
    ASSERT_EQ(removeHost(cluster_, a), 1);
    freeHostNodes(a, 0);
    testutil::forwardMap()["hostz.example"] = {"10.0.0.1"};
    testutil::reverseMap()["10.0.0.1"] = "hostz.example";
    dnsChanged();
    hostNode* z = addServer("hostz.example");
    ASSERT_NE(z, nullptr);
    noNameKeys(&cluster_->hostHash, "hosta");
    noNameKeys(&cluster_->hostHash, "HostA.");
    hostNode* numbered = byId(number);
    EXPECT_TRUE(numbered == nullptr || numbered == z);
    EXPECT_EQ(byAddr("10.0.0.1"), z);
    EXPECT_EQ(byAddr("10.0.1.1"), nullptr);
    EXPECT_EQ(findHNbyAddr(sa(v4("10.0.0.1"))), z);
    EXPECT_EQ(testutil::answeredPeerHost(sa(v4("10.0.0.1"))), z);
    EXPECT_EQ(findHostNodeByName("hostz"), z);

    // The float client fc1's address now names fc2.
    setMyClusterForTest_(cluster_);
    testutil::forwardMap()["fc1.example"] = {"10.0.9.1"};
    testutil::reverseMap()["10.0.9.1"] = "fc1.example";
    dnsChanged();
    struct addrinfo* list = ns_getAddrinfoByName_("fc1.example");
    ASSERT_NE(list, nullptr);
    hostNode* fc1 = addFloatClientHost(list);
    ns_freeAddrinfo_(list);
    ASSERT_NE(fc1, nullptr);
    fc1->floatClient = 1;
    ASSERT_EQ(testutil::answeredPeerHost(sa(v4("10.0.9.1"))), fc1);
    testutil::forwardMap().erase("fc1.example");
    testutil::forwardMap()["fc2.example"] = {"10.0.9.1"};
    testutil::reverseMap()["10.0.9.1"] = "fc2.example";
    dnsChanged();
    EXPECT_EQ(testutil::answeredPeerHost(sa(v4("10.0.9.1"))), nullptr);  // fc1 dropped
    noNameKeys(&cluster_->clientHash, "fc1.example");
    EXPECT_EQ(byKey(&cluster_->addrHash, hostAddrKey(sa(v4("10.0.9.1")))), nullptr);
    list = ns_getAddrinfoByName_("fc2.example");
    ASSERT_NE(list, nullptr);
    hostNode* fc2 = addFloatClientHost(list);
    ns_freeAddrinfo_(list);
    ASSERT_NE(fc2, nullptr);
    EXPECT_EQ(findHNbyAddr(sa(v4("10.0.9.1"))), fc2);
    EXPECT_EQ(findHostNodeByName("fc2"), fc2);
    noNameKeys(&cluster_->clientHash, "fc1.example");
}

TEST_F(HostFixture, LookupsByNameAndCluster) {
    hostNode* b = addServer("hostb");
    HostFixture::Entry ce("hostc", 0);
    hostNode* c = add(ce);
    ASSERT_TRUE(b && c);
    // A remote cluster with a host of its own, found by walking its list.
    clusterNode* remote = addCluster("c2", "hostd", "nqx.shared", 5);
    ASSERT_NE(remote, nullptr);
    hostNode* d = initHostNode();
    d->hostName = strdup("hostd");
    d->nextPtr = nullptr;
    remote->hostList = remote->hostListTail = d;

    EXPECT_EQ(findHostNodeByName("HOSTB.example.com"), b);
    EXPECT_EQ(findHostNodeByName("hostc"), c);
    EXPECT_EQ(findHostNodeByName("hostd"), d);
    EXPECT_EQ(findHostNodeByName("nobody"), nullptr);
    EXPECT_EQ(findServerNodeInCluster(cluster_, "hostc"), nullptr);
    EXPECT_EQ(findClientNodeInCluster(cluster_, "hostc"), c);

    EXPECT_EQ(findClusterOfName("c1"), cluster_);
    EXPECT_EQ(findClusterOfName("hostc"), cluster_);
    EXPECT_EQ(findClusterOfName("c2"), remote);
    EXPECT_EQ(findClusterOfName("hostd"), remote);
    EXPECT_EQ(findClusterOfName("zz"), nullptr);
    EXPECT_EQ(findClusterByNo(clusterNodeList, remote->clusterNo), remote);

    sockaddr_storage bAddr = v4("10.0.0.2"), other = v4("10.0.0.3");
    EXPECT_EQ(hostEntryHasAddr(b, sa(bAddr)), 1);
    EXPECT_EQ(hostEntryHasAddr(b, sa(other)), 0);

    markRemoteClusters();
    EXPECT_EQ(remote->status & (CLUST_STAT_EQUIV | CLUST_STAT_EXCHANGE),
              CLUST_STAT_EQUIV | CLUST_STAT_EXCHANGE);
    EXPECT_EQ(cluster_->status & CLUST_STAT_EQUIV, 0u);
}

TEST_F(HostFixture, MembershipCallback) {
    addServer("hostb");
    HostFixture::Entry ce("hostc", 0);
    add(ce);
    struct Case {
        const char* name;
        int answer;
    } cases[] = {{nullptr, 0}, {"hostb", 1}, {"hostc", 2}, {"HOSTB", 8}, {"zz", 8}};
    setMasterList("h1");
    for (const Case& c : cases)
        EXPECT_EQ(clusterHostCallback(c.name), c.answer) << (c.name ? c.name : "null");
    setMasterList("hostb");  // this host is no candidate
    EXPECT_EQ(clusterHostCallback("hostb"), 2);
}

TEST_F(HostFixture, ClusterServersFromItsClusterFileAndCondensedNames) {
    write("nqx.cluster.c3",
          "Begin Parameters\nEXINTERVAL = 5\nEnd Parameters\n"
          "Begin Host\nEnd Host\n"
          "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n"
          "hostb ! ! ()\nvn1 ! ! (vnode)\nhostc ! ! ()\nEnd Host\n");
    EXPECT_STREQ(findClusterServers("c3"), "hostb hostc ");
    EXPECT_TRUE(log_.has("findClusterServers: " + dir_.file("nqx.cluster.c3") +
                         "(5): Keyword expected after Begin, ignoring section"));
    EXPECT_STREQ(findClusterServers("nofile"), "");
    clusterNode* c3 = addCluster("c3", nullptr, "nqx.shared", 7);
    ASSERT_NE(c3, nullptr);
    EXPECT_EQ(c3->nServerAddr, 2);

    testutil::forwardMap()["node01"] = {"10.1.0.1"};
    testutil::forwardMap()["node02"] = {"10.1.0.2"};
    clusterNode* c4 = addCluster("c4", "node[01-02] bad[", "nqx.shared", 8);
    ASSERT_NE(c4, nullptr);
    EXPECT_EQ(c4->nServerAddr, 2);
    EXPECT_TRUE(
        log_.has("addCluster(): nqx.shared around line 8: Invalid host bad[ for "
                 "cluster c4, ignoring"));
}

}  // namespace

namespace {

sockaddr_storage v6(const char* text) {
    sockaddr_storage ss = {};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(5000);
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    return ss;
}

}  // namespace

// Every address of the loopback network and every address of this host's
// interfaces is this host, with nothing asked of the name service; a host
// of the cluster entered under such an address stays that host.
TEST_F(HostFixture, TheLoopbackNetworkAndThisHostsAddressesAreThisHost) {
    testutil::forwardMap()["hostd"] = {"127.0.0.4"};
    testutil::reverseMap()["127.0.0.4"] = "hostd";
    dnsChanged();
    hostNode* c = addServer("hostc");
    hostNode* d = addServer("hostd");
    ASSERT_TRUE(c && d);
    setMyHostForTest_(c);
    ns_setReverseResolver_(testutil::HeldResolver::reverse);
    testutil::HeldResolver::hold();
    struct Restore {
        ~Restore() { testutil::HeldResolver::release(); }
    } restore;

    for (const char* text : {"127.0.0.1", "127.0.0.2", "127.45.6.7", "127.255.255.254"})
        EXPECT_EQ(findHostNodeByPeerAddr(sa(v4(text)), "test"), c) << text;
    for (const char* text : {"::1", "::ffff:127.9.9.9", "::ffff:127.0.0.1"})
        EXPECT_EQ(findHostNodeByPeerAddr(sa(v6(text)), "test"), c) << text;

    // An address of an interface of this host (the test's own network).
    ASSERT_TRUE(testutil::runCommand("ip addr add 10.77.0.5/32 dev lo"));
    EXPECT_EQ(findHostNodeByPeerAddr(sa(v4("10.77.0.5")), "test"), c);
    EXPECT_EQ(findHostNodeByPeerAddr(sa(v6("::ffff:10.77.0.5")), "test"), c);
    EXPECT_EQ(peerLookupCounts_().asked, 0);
    EXPECT_EQ(testutil::HeldResolver::count(), 0);
    ASSERT_TRUE(testutil::runCommand("ip addr del 10.77.0.5/32 dev lo"));
    // Once it is gone, it is another host's, which the name service names.
    EXPECT_EQ(findHostNodeByPeerAddr(sa(v4("10.77.0.5")), "test"), nullptr);
    EXPECT_EQ(peerLookupCounts_().asked, 1);
    // A host of the cluster entered under a loopback address is that host,
    // confirmed as any other is.
    testutil::HeldResolver::release();
    EXPECT_EQ(testutil::answeredPeerHost(sa(v4("127.0.0.4"))), d);
}

// An unknown sender's name is asked off the loop: the look-up returns at
// once, the sender unknown, however long the name service takes; one
// question per sender is out at a time, all senders share one allowance,
// and the reply, a failure as well, is what the next look-ups use until it
// expires.
TEST_F(HostFixture, AnUnknownSendersNameIsAskedOffTheLoopAndRemembered) {
    FrozenClock frozen;
    hostNode* c = addServer("hostc");
    ASSERT_NE(c, nullptr);
    testutil::forwardMap()["hostc"] = {"10.0.0.3", "10.0.0.20"};
    testutil::reverseMap()["10.0.0.20"] = "hostc";
    dnsChanged();
    ns_setReverseResolver_(testutil::HeldResolver::reverse);
    resetPeerLookups_(1, 3, 8);  // three questions now, then one a second
    testutil::HeldResolver::hold();
    struct Restore {
        ~Restore() { testutil::HeldResolver::release(); }
    } restore;

    const sockaddr_storage peer = v4("10.0.0.20");
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(findHostNodeByPeerAddr(sa(peer), "test"), nullptr) << i;
    EXPECT_EQ(peerLookupCounts_().asked, 1);
    // Other senders share the allowance: two more are asked, the rest wait
    // for it, unknown meanwhile.
    for (const char* other : {"10.0.0.21", "10.0.0.22", "10.0.0.23", "10.0.0.24"})
        EXPECT_EQ(findHostNodeByPeerAddr(sa(v4(other)), "test"), nullptr) << other;
    EXPECT_EQ(peerLookupCounts_().asked, 3);
    EXPECT_EQ(peerLookupCounts_().refused, 2);
    EXPECT_EQ(byAddr("10.0.0.20"), nullptr);

    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000))));
    // The allowance fills again with time.
    pfClockAdvance(10 * 1000);
    EXPECT_EQ(testutil::answeredPeerHost(sa(peer)), c);
    // 10.0.0.21 has no name: its failure is remembered, and asked again
    // only once it has expired.
    const int asked = testutil::HeldResolver::count();
    EXPECT_EQ(testutil::answeredPeerHost(sa(v4("10.0.0.21"))), nullptr);
    EXPECT_EQ(findHostNodeByPeerAddr(sa(v4("10.0.0.21")), "test"), nullptr);
    EXPECT_EQ(testutil::HeldResolver::count(), asked);
    pfClockAdvance(61 * 1000);
    EXPECT_EQ(testutil::answeredPeerHost(sa(v4("10.0.0.21"))), nullptr);
    EXPECT_EQ(testutil::HeldResolver::count(), asked + 1);
}

// The questions' allowance is kept per address block, with a share only the
// cluster's hosts' addresses and the dynamic-host range spend, and a
// question the name service does not answer gives its place back once its
// time is up: forged sources never keep a host's or a newcomer's name from
// being asked.  The name service holds every question here; the clock is
// the test's.
TEST_F(HostFixture, TheLookupsAllowanceIsKeptPerBlockWithAShareForHosts) {
    FrozenClock frozen;
    testutil::forwardMap()["hostr"] = {"10.0.0.50", "10.0.0.51"};
    dnsChanged();
    ASSERT_NE(addServer("hostr"), nullptr);
    setDynamicHostAddrRange("10.8.0.*");
    ns_setReverseResolver_(testutil::HeldResolver::reverse);
    resetPeerLookups_();
    // Every sender's share: four out at once, two of them from one block.
    setPeerLookupAllowance_(false, {100, 100, 4, 100, 100, 2, 8});
    // The hosts' share: three out at once, two from one block.
    setPeerLookupAllowance_(true, {100, 100, 3, 100, 100, 2, 8});
    testutil::HeldResolver::hold();
    struct Restore {
        ~Restore() {
            testutil::HeldResolver::release();
            resetDynamicHostAddrRange_();
        }
    } restore;
    const auto asked = [](const char* addr) {
        const long before = peerLookupCounts_().asked;
        findHostNodeByPeerAddr(sa(v4(addr)), "test");
        return peerLookupCounts_().asked > before;
    };
    struct Step {
        const char* what;
        const char* addr;
        bool asked;
    } steps[] = {
        {"a forger's first address", "10.7.1.1", true},
        {"its second, same block", "10.7.1.2", true},
        {"its third: the block's part is spent", "10.7.1.3", false},
        {"another block", "10.7.2.1", true},
        {"a third block", "10.7.3.1", true},
        {"a fourth: the share is spent", "10.7.4.1", false},
        {"a newcomer in the dynamic range", "10.8.0.7", true},
        {"another in the range's block", "10.8.0.8", true},
        {"a third there: the block's part of the hosts' share", "10.8.0.9", false},
        {"a configured host's address", "10.0.0.51", true},
    };
    for (const Step& st : steps)
        EXPECT_EQ(asked(st.addr), st.asked) << st.what;
    // Every question asked is with a worker.
    for (testutil::Deadline d{testutil::scaled(std::chrono::milliseconds(5000))};
         !d.passed() && testutil::HeldResolver::count() < 7;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(testutil::HeldResolver::count(), 7);

    // Nothing answered: once the questions' time is up their shares'
    // places are free, in both shares, though the workers that asked are
    // still held; a block keeps its count until its workers come back.
    pfClockAdvance(1999);
    EXPECT_FALSE(asked("10.7.4.1")) << "within the questions' time";
    pfClockAdvance(1);
    EXPECT_TRUE(asked("10.7.4.1")) << "past the questions' time";
    EXPECT_EQ(peerLookupCounts_().timedOut, 7);
    EXPECT_FALSE(asked("10.8.0.9")) << "the range's block still has two out";
    EXPECT_FALSE(asked("10.7.1.4")) << "the forger's first block still has two out";
    EXPECT_TRUE(asked("10.8.1.1")) << "a block with nothing out";

    // The answers come: the blocks' counts are given back.
    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000))));
    EXPECT_TRUE(asked("10.8.0.9"));
    EXPECT_TRUE(asked("10.7.1.4"));
    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000))));
}

// A resolver that never answers one question holds one worker: the next
// sender's question is asked by another and its answer used.
struct OneHeldReverse {
    static int reverse(const sockaddr* addr, char* buf, size_t size) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        if (addr->sa_family == AF_INET && ntohl(in->sin_addr.s_addr) == 0x0a070901)
            testutil::HeldResolver::wait();
        return testutil::mapReverse(addr, buf, size);
    }
};

TEST_F(HostFixture, AQuestionTheNameServiceHoldsHoldsNoOther) {
    hostNode* c = addServer("hostc");
    ASSERT_NE(c, nullptr);
    testutil::forwardMap()["hostc"] = {"10.0.0.3", "10.0.0.20"};
    testutil::reverseMap()["10.0.0.20"] = "hostc";
    dnsChanged();
    testutil::HeldResolver::hold();
    struct Restore {
        ~Restore() { testutil::HeldResolver::release(); }
    } restore;
    ns_setReverseResolver_(OneHeldReverse::reverse);
    resetPeerLookups_(1e6, 1e6, 8);
    EXPECT_EQ(findHostNodeByPeerAddr(sa(v4("10.7.9.1")), "test"), nullptr);
    EXPECT_EQ(peerLookupCounts_().asked, 1);
    hostNode* found = nullptr;
    for (testutil::Deadline d{testutil::scaled(std::chrono::milliseconds(20000))};
         !d.passed() && found != c;) {
        found = findHostNodeByPeerAddr(sa(v4("10.0.0.20")), "test");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(found, c);
    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000))));
}

// The names a request carries are asked in a share of their own: a
// configured host's user naming ever new names, whose answers never come,
// spends none of the hosts' share, and a question past its time holds no
// worker: with one worker in the hosts' share, a newcomer's name is asked
// and answered while the worker that asked the first is still held.
struct HeldForOne {
    static int reverse(const sockaddr* addr, char* buf, size_t size) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        if (addr->sa_family == AF_INET && ntohl(in->sin_addr.s_addr) == 0x0a080001)
            testutil::HeldResolver::wait();
        return testutil::mapReverse(addr, buf, size);
    }
};

TEST_F(HostFixture, RequestNamesHaveAShareOfTheirOwnAndALateQuestionHoldsNoWorker) {
    FrozenClock frozen;
    testutil::forwardMap()["hostr"] = {"10.0.0.50"};
    testutil::forwardMap()["newcomer"] = {"10.8.2.7"};
    testutil::reverseMap()["10.8.2.7"] = "newcomer";
    dnsChanged();
    ASSERT_NE(addServer("hostr"), nullptr);
    setDynamicHostAddrRange("10.8.*.*");
    ns_setResolver_(testutil::HeldResolver::forward);
    ns_setReverseResolver_(HeldForOne::reverse);
    resetPeerLookups_();
    setPeerLookupAllowance_(true, {100, 100, 1, 100, 100, 1, 1});
    testutil::HeldResolver::hold();
    struct Restore {
        ~Restore() {
            testutil::HeldResolver::release();
            resetDynamicHostAddrRange_();
        }
    } restore;

    // A user of the configured host names 50 new names: some are asked, in
    // the names' share, and none of the hosts' share is spent.
    const sockaddr_storage user = v4("10.0.0.50");
    for (int i = 0; i < 50; i++) {
        nsQuestion q;
        q.name = "u" + std::to_string(i) + ".zz.example";
        q.family = AF_INET;
        askNameOffLoop(sa(user), q);
    }
    const long namesAsked = peerLookupCounts_().asked;
    EXPECT_GE(namesAsked, 1);
    EXPECT_LE(namesAsked, 4) << "one block's part of the names' share";

    // The hosts' single worker is held by a question that never comes back.
    const long before = peerLookupCounts_().asked;
    EXPECT_EQ(findHostNodeByPeerAddr(sa(v4("10.8.0.1")), "test"), nullptr);
    EXPECT_EQ(peerLookupCounts_().asked, before + 1) << "the names spent none of it";
    for (testutil::Deadline d{testutil::scaled(std::chrono::milliseconds(5000))};
         !d.passed() && testutil::HeldResolver::count() < namesAsked + 1;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(testutil::HeldResolver::count(), namesAsked + 1) << "its worker is asking";
    EXPECT_EQ(findHostNodeByPeerAddr(sa(v4("10.8.2.7")), "test"), nullptr);
    EXPECT_EQ(peerLookupCounts_().asked, before + 1) << "within the first question's time";

    // Past its time the first question holds neither its place nor its
    // worker: the newcomer is asked, and its answer comes while the first
    // worker is still held.
    pfClockAdvance(2000);
    EXPECT_EQ(findHostNodeByPeerAddr(sa(v4("10.8.2.7")), "test"), nullptr);
    EXPECT_EQ(peerLookupCounts_().asked, before + 2);
    bool answered = false;
    for (testutil::Deadline d{testutil::scaled(std::chrono::milliseconds(5000))};
         !d.passed() && !answered;) {
        answered = peerLookupCounts_().answered >= 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(answered) << "the newcomer's reverse question came back "
                          << testutil::HeldResolver::count();
    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000))));
}

// A question still waiting for its share's worker when its time is up
// was never asked: its sender is asked again at its next look-up, not
// taken for a sender without a name for a minute.  One worker, held; four
// hosts' senders asked at once, so that three wait behind it.
TEST_F(HostFixture, AQuestionNeverAskedIsAskedAgainNotRemembered) {
    FrozenClock frozen;
    // Each host is registered under one address; the name service adds
    // the one it sends from, which only a question finds.
    std::vector<std::pair<std::string, hostNode*>> senders;
    for (int i = 1; i <= 4; i++) {
        const std::string name = "hostq" + std::to_string(i);
        const std::string at = "10.0." + std::to_string(i) + ".3";
        testutil::forwardMap()[name] = {at};
        dnsChanged();
        hostNode* h = addServer(name.c_str());
        ASSERT_NE(h, nullptr);
        const std::string from = "10.0." + std::to_string(i) + ".20";
        testutil::forwardMap()[name] = {at, from};
        testutil::reverseMap()[from] = name;
        senders.emplace_back(from, h);
    }
    dnsChanged();
    ns_setReverseResolver_(testutil::HeldResolver::reverse);
    resetPeerLookups_();
    for (bool hostShare : {false, true})
        setPeerLookupAllowance_(hostShare, {100, 100, 8, 100, 100, 2, 1});
    testutil::HeldResolver::hold();
    struct Restore {
        ~Restore() { testutil::HeldResolver::release(); }
    } restore;
    for (const auto& s : senders)
        EXPECT_EQ(findHostNodeByPeerAddr(sa(v4(s.first.c_str())), "test"), nullptr);
    ASSERT_EQ(peerLookupCounts_().asked, 4);
    for (testutil::Deadline d{std::chrono::milliseconds(5000)};
         !d.passed() && testutil::HeldResolver::count() < 1;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(testutil::HeldResolver::count(), 1) << "one worker asks, the others wait";

    // Past their time: the asking worker is let go, the waiting questions
    // go back unasked.
    pfClockAdvance(2000);
    findHostNodeByPeerAddr(sa(v4("10.9.9.9")), "test");
    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000))));
    for (const auto& s : senders)
        EXPECT_EQ(testutil::answeredPeerHost(sa(v4(s.first.c_str()))), s.second) << s.first;
}

// However many senders there are, the table of replies holds a bounded
// number, found by address.
TEST_F(HostFixture, TheRepliesOfManySendersAreBounded) {
    resetPeerLookups_(1e9, 1e9, 1 << 20);
    for (int i = 0; i < 5000; i++) {
        char text[32];
        snprintf(text, sizeof text, "10.9.%d.%d", i / 250, i % 250 + 1);
        findHostNodeByPeerAddr(sa(v4(text)), "test");
        if (i % 500 == 499) {
            ASSERT_TRUE(peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000))));
        }
    }
    ASSERT_TRUE(peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000))));
    EXPECT_EQ(peerLookupCounts_().asked, 5000);
    EXPECT_LE(peerLookupEntries_(), 4096u);
    EXPECT_GE(peerLookupEntries_(), 4000u);
}
