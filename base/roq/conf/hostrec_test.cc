// Host records: creation from Host-section entries, addresses and their
// keys, resources, models and types, run windows and the local host's type.
#include "base/roq/conf/hostrec.h"

#include <gtest/gtest.h>

#include <climits>

#include "base/roq/conf/hostfacts.h"
#include "base/roq/conf/hostindex.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/conf/zumodhost.h"
#include "msg/addr.h"

namespace {

using testutil::HostFixture;
using testutil::mapped;
using testutil::sa;
using testutil::v4;

TEST_F(HostFixture, NewHostCarriesTheEntryAndTheCreationValues) {
    HostFixture::Entry e("hostb", 1, "X64", "NTX64", {"linux", "!fs"});
    hostNode* h = add(e);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->hostName, "hostb");
    EXPECT_EQ(h->hostNo, 0);
    EXPECT_EQ(h->hostModel, findHostModelNo("X64"));
    EXPECT_EQ(h->hostType, findHostTypeNo("NTX64"));
    EXPECT_EQ(h->hostFlags, HFLAG_SERVER);
    EXPECT_EQ(h->statInfo.nDisks, 2);
    EXPECT_EQ(h->statInfo.procCount1, 2);
    EXPECT_EQ(h->rexPriority, 7);
    EXPECT_EQ(h->status[0], HOST_STAT_UNAVAIL);
    EXPECT_EQ(h->inactivityCount, 0);
    EXPECT_EQ(h->placeTasks, -1);
    EXPECT_EQ(h->joinTime, 1000);
    EXPECT_STREQ(h->runWindow.windows, "-");
    EXPECT_EQ(h->runWindow.nextChange, 0);
    for (int i = 0; i < allInfo.numIndx; i++) {
        EXPECT_EQ(h->busyThreshold[i], 1.5f);
        EXPECT_EQ(h->loadIndex[i], 2147483648.0f);
    }
    int linux = findShortInfoResNo("linux"), fs = findShortInfoResNo("fs");
    EXPECT_TRUE(hostHasResBit(h, linux));
    EXPECT_TRUE(hostHasResBit(h, fs));
    EXPECT_EQ(h->DResBitMaps[fs / 32] >> (fs % 32) & 1u, 1u);
    EXPECT_EQ(h->DResBitMaps[linux / 32] >> (linux % 32) & 1u, 0u);
    EXPECT_EQ(cluster_->hostList, h);
    EXPECT_EQ(byKey(&cluster_->hostHash, "hostb"), h);
    EXPECT_EQ(byId(0), h);
    EXPECT_EQ(numKnownHosts, 1);

    HostFixture::Entry c("hostc", 0);
    hostNode* client = add(c, "8-17");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->inactivityCount, -1);
    EXPECT_EQ(client->hostFlags, HFLAG_NO_MODEL | HFLAG_NO_TYPE);
    EXPECT_STREQ(client->runWindow.windows, "-");  // clients never get a run window
    EXPECT_EQ(client->runWindow.week[1], nullptr);
    EXPECT_EQ(byKey(&cluster_->clientHash, "hostc"), client);
}

TEST_F(HostFixture, DuplicateHostGivesOneRecordAndAWarning) {
    hostNode* first = addServer("hostb");
    HostFixture::Entry again("hostb", 1);
    EXPECT_EQ(add(again, nullptr, 42), first);
    EXPECT_EQ(first->nextPtr, nullptr);
    EXPECT_EQ(numKnownHosts, 1);
    EXPECT_TRUE(log_.has("addHost(): nqx.cluster.c1(42): You have duplicate host entries <hostb>"));

    // Re-adding from the host cache: the configured host comes back, *out 1.
    first->configured = 1;
    int out = 0;
    EXPECT_EQ(add(again, nullptr, 43, &out, ADDHOST_READD), first);
    EXPECT_EQ(out, 1);
    EXPECT_FALSE(log_.has("nqx.cluster.c1(43)"));
}

TEST_F(HostFixture, RefusedHostsLeaveNoTrace) {
    struct Case {
        const char* name;
        const char* model;
        const char* type;
        const char* message;
    } cases[] = {
        {"hostb", "NOSUCH", "", "Unknown host model NOSUCH. Ignoring host."},
        {"hostb", "", "NOSUCH", "Unknown host type NOSUCH. Ignoring host."},
        // A name nothing resolves says so, and where it was looked for.
        {"nowhere", "", "",
         "Invalid hostname nowhere. Ignoring host: the name resolves to no address (neither "
         "the hosts file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        HostFixture::Entry e(c.name, 1, c.model, c.type);
        EXPECT_EQ(add(e), nullptr);
        EXPECT_TRUE(log_.has(c.message));
        EXPECT_EQ(cluster_->hostList, nullptr);
        EXPECT_EQ(byKey(&cluster_->hostHash, c.name), nullptr);
        EXPECT_EQ(byAddr("10.0.0.2"), nullptr);
        EXPECT_EQ(numKnownHosts, 0);
    }
    // In request mode the reason goes to the requester.
    HostFixture::Entry e("hostb", 2, "NOSUCH");
    char reply[4096] = "";
    EXPECT_EQ(addHost(cluster_, &e.e, nullptr, nullptr, 0, nullptr, 0, 1, reply, 0), nullptr);
    EXPECT_STREQ(reply, "Unknown host model <NOSUCH>");
    HostFixture::Entry r("hostb", 2, "", "", {"bogus"});
    reply[0] = '\0';
    EXPECT_EQ(addHost(cluster_, &r.e, nullptr, nullptr, 0, nullptr, 0, 1, reply, 0), nullptr);
    EXPECT_STREQ(reply, "<bogus> is not a valid resource name");
}

TEST_F(HostFixture, BadResourceIsSkippedOutsideRequestMode) {
    HostFixture::Entry e("hostb", 1, "", "",
                         {"bogus", "linux", "define_ncpus_procs", "define_ncpus_cores"});
    hostNode* h = add(e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_TRUE(log_.has("Invalid resource name <bogus> for host hostb in section Host"));
    EXPECT_TRUE(
        log_.has("are mutually exclusive.  Two or more of these resources are defined "
                 "for host hostb"));
    EXPECT_TRUE(hostHasResBit(h, findShortInfoResNo("linux")));
}

TEST_F(HostFixture, UnresolvableHostWithAnAddressOrRefused) {
    HostFixture::Entry e("dhcpA", 2);
    e.e.addr = v4("10.0.9.9");
    hostNode* h = add(e);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->hostFlags & HFLAG_ADDR_GIVEN);
    EXPECT_EQ(byAddr("10.0.9.9"), h);
    sockaddr_storage out;  // the name cache now knows the name
    EXPECT_EQ(getHostNodeIPAddr(h, &out), 1);
    EXPECT_EQ(cmpSockAddr_(sa(out), sa(v4("10.0.9.9"))), 0);

    // In DHCP mode a client that does not resolve is taken by name alone.
    setNq(NQP_ZEB_DHCP_ENV, "y");
    HostFixture::Entry d("dhcpc", 0);
    hostNode* dc = add(d);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->naddr, 0);
    EXPECT_EQ(findClientNodeInCluster(cluster_, "dhcpc"), dc);
    setNq(NQP_ZEB_DHCP_ENV, nullptr);

    setRoq(RQP_ZEB_DISABLE_UNRESOLVABLE_HOST, "y");
    HostFixture::Entry f("dhcpB", 2);
    f.e.addr = v4("10.0.9.8");
    EXPECT_EQ(add(f), nullptr);
    EXPECT_TRUE(log_.has("Cannot resolve the name of host <dhcpB>. ZEB_DISABLE_UNRESOLVABLE_HOST"));
}

TEST_F(HostFixture, AddressKeysFollowTheAddresses) {
    hostNode* a = addServer("hosta");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->naddr, 2);
    EXPECT_EQ(byAddr("10.0.0.1"), a);
    EXPECT_EQ(byAddr("10.0.1.1"), a);
    // A mapped IPv6 peer address has the key of its IPv4 address.
    sockaddr_storage m = mapped("10.0.1.1");
    EXPECT_STREQ(hostAddrKey(sa(m)), hostAddrKey(sa(v4("10.0.1.1"))));
    EXPECT_EQ(findHNbyAddr(sa(m)), a);

    testutil::forwardMap()["moved"] = {"10.0.2.1"};
    dnsChanged();
    addrinfo* list = ns_getAddrinfoByName_("moved");
    ASSERT_EQ(saveHostIPAddr(a, list), 0);
    ns_freeAddrinfo_(list);
    EXPECT_EQ(byAddr("10.0.0.1"), nullptr);
    EXPECT_EQ(byAddr("10.0.1.1"), nullptr);
    EXPECT_EQ(byAddr("10.0.2.1"), a);
    EXPECT_EQ(a->naddr, 1);

    sockaddr_storage extra = v4("10.0.3.1");
    EXPECT_EQ(addHostIPAddr(a, sa(extra)), 0);
    EXPECT_EQ(byAddr("10.0.3.1"), a);
    EXPECT_EQ(addHostIPAddr(a, nullptr), -1);
    // A slot holds an IPv6 address whole, its scope at the end too.
    sockaddr_storage six = {};
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&six);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &sin6->sin6_addr);
    sin6->sin6_scope_id = 7;
    ASSERT_EQ(addHostIPAddr(a, sa(six)), 0);
    ASSERT_EQ(a->naddr, 3);
    EXPECT_EQ(memcmp(&a->addr[2], &six, sizeof(sockaddr_in6)), 0);
    EXPECT_EQ(findHNbyAddr(sa(six)), a);

    sockaddr_storage out;
    EXPECT_EQ(getHostNodeIPAddr(a, &out), 1);
    EXPECT_EQ(cmpSockAddr_(sa(out), sa(v4("10.0.2.1"))), 0);
    EXPECT_EQ(getHostNodeIPAddr(a, nullptr), 0);
}

TEST(HostAddrKey, KeyForms) {
    sockaddr_storage v6 = {};
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&v6);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &sin6->sin6_addr);
    uint32_t w[4];
    memcpy(w, &sin6->sin6_addr, sizeof w);
    char expect[80];
    snprintf(expect, sizeof expect, "_ADDR_=%u %u %u %u", w[0], w[1], w[2], w[3]);
    EXPECT_STREQ(hostAddrKey(sa(v6)), expect);
    sockaddr_storage four = v4("1.2.3.4");
    snprintf(expect, sizeof expect, "_ADDR_=%u",
             reinterpret_cast<sockaddr_in*>(&four)->sin_addr.s_addr);
    EXPECT_STREQ(hostAddrKey(sa(four)), expect);
    sockaddr_storage other = {};
    other.ss_family = AF_UNIX;
    EXPECT_STREQ(hostAddrKey(sa(other)), "");
    EXPECT_STREQ(hostAddrKey(nullptr), "");
    EXPECT_STREQ(hostIdKey(-1), "_ID_=-1");
    EXPECT_TRUE(isV4MappedAddr(&reinterpret_cast<sockaddr_in6*>(&v6)->sin6_addr) == 0);

    // The IPv4-mapped form of an address shares the IPv4 key.
    inet_pton(AF_INET6, "::ffff:1.2.3.4", &sin6->sin6_addr);
    snprintf(expect, sizeof expect, "_ADDR_=%u",
             reinterpret_cast<sockaddr_in*>(&four)->sin_addr.s_addr);
    EXPECT_STREQ(hostAddrKey(sa(v6)), expect);
    for (int no : {0, 7, 10, 65535, INT_MAX, INT_MIN}) {
        snprintf(expect, sizeof expect, "_ID_=%d", no);
        EXPECT_STREQ(hostIdKey(no), expect) << no;
    }
}

TEST_F(HostFixture, RunWindowIsAllOrNothing) {
    hostNode* a = addServer("hostb", "8-12 13-17");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->runWindow.windows, "8-12 13-17");
    EXPECT_NE(a->runWindow.nextChange, 0);
    ASSERT_NE(a->runWindow.week[3], nullptr);
    EXPECT_EQ(a->runWindow.week[3]->begin, 8);
    ASSERT_NE(a->runWindow.week[3]->next, nullptr);

    hostNode* b = addServer("hostc", "8-12 bad");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->runWindow.windows, "-");
    EXPECT_EQ(b->runWindow.nextChange, 0);
    for (int d = 0; d < WINDOW_DAYS; d++)
        EXPECT_EQ(b->runWindow.week[d], nullptr);
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_TRUE(log_.has("Bad time expression bad; ignored"));
}

TEST_F(HostFixture, ResourceBitsGrowWithTheResourceTable) {
    hostNode* h = addServer("hostb");
    ASSERT_NE(h, nullptr);
    int words = h->resBitWords;
    int far = words * 32 + 40;  // a resource added after the host
    EXPECT_EQ(hostHasResBit(h, far), 0);
    ASSERT_EQ(setHostResBit(h, far, 1), 0);
    EXPECT_GT(h->resBitWords, words);
    EXPECT_EQ(hostHasResBit(h, far), 1);
    EXPECT_EQ(h->DResBitMaps[far / 32] >> (far % 32) & 1u, 1u);
    EXPECT_EQ(reCheckClusterClass(cluster_), 0);
    EXPECT_EQ(cluster_->resBitMaps[far / 32] >> (far % 32) & 1u, 1u);
    EXPECT_EQ(setHostResBit(h, -1, 0), -1);
}

// A slave-only host widens its resource bits to the master's table: the
// words it keeps hold their bits, the later ones start empty; a host that
// has words enough keeps them all.
TEST_F(HostFixture, WideningResourceBitsKeepsOnlyTheFirstWords) {
    struct Case {
        const char* name;
        const char* host;
        int extraWords;  // words asked for beyond the host's
        int keepWords;
        bool lowKept;   // resource 3, in word 0
        bool highKept;  // the resource in the host's last word
    };
    const Case cases[] = {
        {"no wider", "hostb", 0, 0, true, true},
        {"wider, keeps the first word", "hostc", 2, 1, true, false},
        {"wider, keeps every word", "hostd", 2, 100, true, true},
        {"wider, keeps none", "hoste", 1, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hostNode* h = addServer(c.host);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(setHostResBit(h, 3, 1), 0);
        const int high = 32 * 2 + 7;
        ASSERT_EQ(setHostResBit(h, high, 1), 0);
        const int words = h->resBitWords;
        ASSERT_GE(words, 3);
        ASSERT_TRUE(widenHostResources(h, words + c.extraWords, c.keepWords));
        EXPECT_EQ(h->resBitWords, words + c.extraWords);
        EXPECT_EQ(hostHasResBit(h, 3) == 1, c.lowKept);
        EXPECT_EQ((h->DResBitMaps[0] >> 3 & 1u) == 1u, c.lowKept);
        EXPECT_EQ(hostHasResBit(h, high) == 1, c.highKept);
        EXPECT_EQ((h->DResBitMaps[high / 32] >> (high % 32) & 1u) == 1u, c.highKept);
        for (int w = words; w < h->resBitWords; w++) {
            EXPECT_EQ(h->resBitMaps[w], 0u) << "word " << w;
            EXPECT_EQ(h->DResBitMaps[w], 0u) << "word " << w;
        }
    }
}

// The six arrays start in one block; each that changes size moves out of
// it alone, and the others, still in the block, keep their values.  The
// sanitizer build checks that the record's release frees each once.
TEST_F(HostFixture, ArraysLeaveTheirSharedBlockOneByOneAndKeepTheirValues) {
    hostNode* h = addServer("hostb");
    ASSERT_NE(h, nullptr);
    ASSERT_GE(allInfo.numIndx, 2);
    ASSERT_EQ(setHostResBit(h, 1, 1), 0);
    h->loadIndex[1] = 1.5f;
    h->rawLoadIndex[1] = 2.5f;
    h->busyThreshold[1] = 3.5f;
    h->status[0] |= HOST_STAT_LOCKED;
    auto grow = [h](float** values) {
        const size_t n = static_cast<size_t>(allInfo.numIndx);
        auto* grown = static_cast<float*>(
            resizeHostArray(h, *values, n * sizeof(float), 2 * n * sizeof(float)));
        ASSERT_NE(grown, nullptr);
        *values = grown;
    };
    const int far = h->resBitWords * 32 + 7;
    ASSERT_EQ(setHostResBit(h, far, 0), 0);
    grow(&h->rawLoadIndex);
    grow(&h->busyThreshold);
    auto* status = static_cast<uint32_t*>(calloc(8, sizeof(uint32_t)));
    ASSERT_NE(status, nullptr);
    status[0] = h->status[0];
    freeHostArray(h, h->status);
    h->status = status;
    EXPECT_EQ(hostHasResBit(h, 1), 1);
    EXPECT_EQ(h->DResBitMaps[0] >> 1 & 1u, 1u);
    EXPECT_EQ(hostHasResBit(h, far), 1);
    EXPECT_EQ(h->DResBitMaps[far / 32] >> (far % 32) & 1u, 0u);
    EXPECT_EQ(h->loadIndex[1], 1.5f);
    EXPECT_EQ(h->rawLoadIndex[1], 2.5f);
    EXPECT_EQ(h->busyThreshold[1], 3.5f);
    EXPECT_EQ(h->status[0], HOST_STAT_UNAVAIL | HOST_STAT_LOCKED);
}

TEST_F(HostFixture, ProvisioningFlagsFromResources) {
    struct Case {
        const char* name;
        std::vector<std::string> res;
        uint32_t flags;
    } cases[] = {
        {"hostb", {"vrhost"}, HFLAG_VRHOST},
        {"hostc", {"jobvm"}, HFLAG_JOBVM},
        {"hostd", {"vrhost", "jobvm"}, 0},
        {"hoste", {"linux"}, 0},
    };
    for (const Case& c : cases) {
        HostFixture::Entry e(c.name, 1, "", "", c.res);
        hostNode* h = add(e);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->hostFlags & (HFLAG_VRHOST | HFLAG_JOBVM), c.flags) << c.name;
    }
    EXPECT_EQ(numJobVmHosts, 1);
    EXPECT_TRUE(
        log_.has("zumod_set_hostflag: host hostd cannot be a Vennamo server host and a "
                 "job virtual machine host at the same time, ignore this host"));
    EXPECT_EQ(zumod_is_enabled(), 0);
}

TEST_F(HostFixture, LocalHostTypeAndModel) {
    hostNode* h = addServer("hostb");
    ASSERT_NE(h, nullptr);
    h->hostType = 0;
    h->hostModel = findHostModelNo("X64");
    int refs = allInfo.modelRefs[h->hostModel];
    setMasterList("hostb");
    ASSERT_EQ(initTypeModel(h), 0);
    int t = findHostTypeNo("NTX64");
    EXPECT_EQ(h->hostType, t);
    EXPECT_STREQ(h->statInfo.hostType, "NTX64");
    EXPECT_STREQ(h->statInfo.hostArch, "EM64T_2400_IntelRXeon");
    EXPECT_EQ(allInfo.modelRefs[h->hostModel], refs + 1);
    EXPECT_TRUE(cluster_->typeClass & (1 << t));
    EXPECT_STREQ(getLocalHostType(), "NTX64");
}

TEST_F(HostFixture, RemovedLoadIndexClosesTheGapOnEveryHost) {
    ASSERT_EQ(appendLoadIndex("test", "site1", 1), 0);
    ASSERT_EQ(appendLoadIndex("test", "site2", 1), 0);
    allInfoForTest_().numIndx = 13;  // the resource table's view of the two new indices
    HostFixture::Entry s("hostb", 1), c("hostc", 0);
    hostNode* server = add(s);
    hostNode* client = add(c);
    ASSERT_TRUE(server && client);
    for (hostNode* h : {server, client}) {
        h->busyThreshold[11] = 11;
        h->busyThreshold[12] = 12;
        h->loadIndex[12] = 120;
        h->status[1] = 1u << 12;
    }
    closeHostIndexGap(11, 13);
    for (hostNode* h : {server, client}) {
        EXPECT_EQ(h->busyThreshold[11], 12);
        EXPECT_EQ(h->loadIndex[11], 120);
        EXPECT_EQ(h->status[1], 1u << 11);
    }
}

}  // namespace

TEST_F(HostFixture, ServerEntryForAKnownClient) {
    HostFixture::Entry fc("hostb", 0), st("hostc", 0), dyn("hostd", 0);
    hostNode* floating = add(fc);
    hostNode* configured = add(st);
    hostNode* plain = add(dyn);
    ASSERT_TRUE(floating && configured && plain);
    floating->floatClient = 1;
    configured->configured = 1;

    // A float client makes way for the server.
    HostFixture::Entry s1("hostb", 2);
    hostNode* server = add(s1);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(numKnownHosts, 3);  // the float client went, the server came
    EXPECT_EQ(findClientNodeInCluster(cluster_, "hostb"), nullptr);
    EXPECT_EQ(findServerNodeInCluster(cluster_, "hostb"), server);
    EXPECT_EQ(byAddr("10.0.0.2"), server);

    // A configured client stays a client.
    HostFixture::Entry s2("hostc", 2);
    EXPECT_EQ(add(s2), nullptr);
    EXPECT_TRUE(
        log_.has("host <hostc> is configured as a static client host; cannot convert to a "
                 "dynamic server."));

    // Any other client is the existing record.
    HostFixture::Entry s3("hostd", 2);
    EXPECT_EQ(add(s3, nullptr, 20, nullptr, ADDHOST_READD), plain);
    EXPECT_EQ(findServerNodeInCluster(cluster_, "hostd"), nullptr);
}

TEST(HostLookup, NoLocalClusterStopsTheDaemon) {
    testutil::LogCapture log;
    sockaddr_storage a = v4("10.0.0.1");
    EXPECT_EXIT(findHNbyAddr(sa(a)), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(
        log.has("ROQ did not receive a master ROQ notification prior to a shutdown "
                "request or the ROQ listening port is not configured correctly."));
}
