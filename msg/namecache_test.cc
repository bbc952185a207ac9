// The name-service cache: host-name comparison and normal form, forward
// lookups through a scripted resolver with positive and negative lifetimes,
// the thread's last error, DHCP clients, the settings, and lookups from
// several threads at once.
#include "msg/namecache.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msg/addr.h"
#include "msg/masterlist.h"
#include "msg/nsstate.h"
#include "msg/testsupport/nstest.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"
#include "util/logger.h"

namespace {

using nstest::addrs;
using nstest::calls;

using nstest::List;
using nstest::lookup;

std::string canon(const List& l) {
    return l && l->ai_canonname ? l->ai_canonname : "";
}

class NameCache : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }
    void TearDown() override {
        pfClockReal();
        ns_resetCache_();
    }
    void start(nstest::Options o) { nstest::start(o); }
};

TEST(HostNameMatch, CaseAndDomainSuffixAreIgnored) {
    struct {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"hosta", "HOSTA", 1},       {"hosta", "hosta.x.com", 1}, {"HOSTA.x.com", "hosta", 1},
        {"hosta", "host", 0},        {"hosta", "hostab", 0},      {"hosta.x", "hosta.y", 0},
        {"hosta.x", "hosta.x.y", 1}, {nullptr, "hosta", 0},       {"hosta", nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostNameMatch_(c.a, c.b), c.want)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
}

TEST_F(NameCache, ListIsTheCallersWithTheOfficialNameNormalised) {
    nstest::script("hosta", "HostA.Example.COM", {"127.0.0.7", "::1"});
    List list = lookup("HOSTA");
    ASSERT_TRUE(list);
    EXPECT_EQ(canon(list), "hosta.example.com");
    EXPECT_EQ(addrs(list.get()), std::vector<std::string>{"127.0.0.7"})
        << "IPv4 only while IPv6 support is off";

    ns_resetCache_();
    ns_setResolver_(nstest::resolver);
    setIPv6Support_("yes");
    list = lookup("hosta");
    ASSERT_TRUE(list);
    EXPECT_EQ(addrs(list.get()), (std::vector<std::string>{"127.0.0.7", "::1"}));
    EXPECT_EQ(list->ai_next->ai_canonname, nullptr) << "the first record carries the name";
    setIPv6Support_("n");

    EXPECT_FALSE(lookup("hostb"));
    std::string tooLong(1025, 'h');
    nstest::script(tooLong, tooLong, {"10.0.0.1"});
    EXPECT_FALSE(lookup(tooLong.c_str()));
    EXPECT_EQ(ns_getLastError_(), EAI_NONAME);
    EXPECT_FALSE(lookup(""));
    EXPECT_FALSE(lookup(nullptr));
    ns_freeAddrinfo_(nullptr);
}

// A name is taken as normalised only when normalising gives it back: with
// a strip list never (a suffix may still come off a normalised name),
// without one exactly when it is in lower case.
TEST_F(NameCache, ANameIsInNormalFormOnlyWhenNormalisingKeepsIt) {
    const char* names[] = {
        "hosta",   "HostA", "hosta.dom.com", "hosta.dom.com.dom.com", "hosta.lab",
        "h-1.x_y", "",      "HOSTA.DOM.COM", "hosta.dom.coM",         "h\xc4\xe4.x"};
    for (const char* strip : {"", "::dom.com:.lab"}) {
        nstest::Options o;
        const bool stripping = *strip != '\0';
        if (stripping)
            o.text["strip"] = strip;
        start(o);
        for (const char* n : names) {
            SCOPED_TRACE(std::string(n) + " with strip list \"" + strip + "\"");
            const bool kept = unifyOfficialName(n) == n;
            EXPECT_EQ(nsInNormalForm(n), !stripping && kept);
        }
    }
}

// Normalising into a buffer gives what copying the normalised string would,
// cut to the buffer, with and without a strip list.
TEST_F(NameCache, NormalisingIntoABufferCutsWhatNormalisingGives) {
    const char* names[] = {
        "hosta",        "HostA", "hosta.dom.com", "HOSTA.DOM.COM", "hosta.lab",
        "hostadom.com", "",      "h\xc4\xe4.X",   "hosta.dom.coM", "hosta.dom.com.dom.com"};
    for (const char* strip : {"", "::dom.com:.lab"}) {
        nstest::Options o;
        if (*strip != '\0')
            o.text["strip"] = strip;
        start(o);
        for (const char* n : names) {
            const std::string whole = unifyOfficialName(n);
            for (size_t size : {size_t{1}, size_t{2}, size_t{6}, size_t{9}, size_t{64}}) {
                SCOPED_TRACE(std::string(n) + " into " + std::to_string(size) +
                             " with strip list \"" + strip + "\"");
                char buf[64];
                memset(buf, 'x', sizeof buf);
                const size_t len = nsUnifyInto(n, buf, size);
                const std::string want = whole.substr(0, size - 1);
                EXPECT_EQ(len, want.size());
                EXPECT_EQ(std::string(buf), want);
                // Nothing past the terminator is written.
                if (len + 1 < sizeof buf) {
                    EXPECT_EQ(buf[len + 1], 'x');
                }
            }
        }
    }
}

TEST_F(NameCache, CaseAndStrippedSuffixShareAnEntryWhileDomainsGetTwo) {
    nstest::Options o;
    o.text["strip"] = "::dom.com:.lab";
    start(o);
    nstest::script("hosta", "hosta.dom.com", {"10.0.0.1"});
    nstest::script("hosta.x", "hosta.x", {"10.0.0.2"});
    nstest::script("hosta.y", "hosta.y", {"10.0.0.3"});
    nstest::script("hostb", "hostb.lab", {"10.0.0.4"});
    for (const char* n : {"hosta", "HostA", "HOSTA.DOM.COM", "hosta.dom.com"}) {
        List l = lookup(n);
        ASSERT_TRUE(l) << n;
        EXPECT_EQ(canon(l), "hosta") << n;
    }
    EXPECT_EQ(calls("hosta"), 1);
    EXPECT_EQ(calls("hosta.dom.com"), 0) << "the name is normalised before the resolver";
    EXPECT_EQ(canon(lookup("hostb.lab")), "hostb") << "an item with a leading dot";

    // A suffix strips only at a label boundary.
    nstest::script("hostadom.com", "hostadom.com", {"10.0.0.9"});
    EXPECT_EQ(canon(lookup("hostadom.com")), "hostadom.com");

    // hosta.x and hosta.y share the key hosta but are two entries (a bare
    // hosta would belong to both, so it is not looked up here).
    start(o);
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(addrs(lookup("hosta.x").get()), std::vector<std::string>{"10.0.0.2"});
        EXPECT_EQ(addrs(lookup("hosta.y").get()), std::vector<std::string>{"10.0.0.3"});
    }
    EXPECT_EQ(calls("hosta.x"), 1);
    EXPECT_EQ(calls("hosta.y"), 1);
}

// Thousands of names under one short key (one host name in many domains)
// each keep their own entry and answer, and a change of resolver forgets
// them all.
TEST_F(NameCache, ManyNamesOfOneKeyKeepTheirOwnEntries) {
    start(nstest::Options());
    const int n = 3000;
    auto name = [](int i) { return "node.d" + std::to_string(i); };
    auto addr = [](int i) {
        return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    };
    for (int i = 0; i < n; i++)
        nstest::script(name(i), name(i), {addr(i)});
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < n; i += 7) {
            ASSERT_EQ(addrs(lookup(name(i).c_str()).get()), std::vector<std::string>{addr(i)})
                << name(i);
        }
    EXPECT_EQ(calls(name(7)), 1);
    ns_setResolver_(nstest::resolver);
    EXPECT_EQ(addrs(lookup(name(7).c_str()).get()), std::vector<std::string>{addr(7)});
    EXPECT_EQ(calls(name(7)), 2);
}

// Keys of a few names are searched in order and larger ones indexed: on
// either side of the change every name keeps its own cached answer, and a
// change of resolver forgets them all.
TEST_F(NameCache, NamesAroundTheIndexSizeKeepTheirOwnEntries) {
    start(nstest::Options());
    for (int n : {1, 8, 9, 20}) {
        SCOPED_TRACE(n);
        auto name = [n](int i) { return "k" + std::to_string(n) + ".d" + std::to_string(i); };
        auto addr = [n](int i) {
            return "10.2." + std::to_string(n) + "." + std::to_string(i + 1);
        };
        for (int i = 0; i < n; i++)
            nstest::script(name(i), name(i), {addr(i)});
        for (int round = 0; round < 2; round++)
            for (int i = 0; i < n; i++)
                ASSERT_EQ(addrs(lookup(name(i).c_str()).get()), std::vector<std::string>{addr(i)})
                    << name(i);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(calls(name(i)), 1) << name(i);
        ns_setResolver_(nstest::resolver);
        EXPECT_EQ(addrs(lookup(name(n - 1).c_str()).get()), std::vector<std::string>{addr(n - 1)});
        EXPECT_EQ(calls(name(n - 1)), 2);
    }
}

TEST_F(NameCache, NegativeHitRestoresTheSavedErrorForTheNegativeLifetime) {
    nstest::scriptError("ghost", EAI_AGAIN);
    EXPECT_FALSE(lookup("ghost"));
    EXPECT_EQ(ns_getLastError_(), EAI_AGAIN);
    nstest::scriptError("other", EAI_NONAME);
    EXPECT_FALSE(lookup("other"));
    EXPECT_EQ(ns_getLastError_(), EAI_NONAME);

    EXPECT_FALSE(lookup("GHOST"));
    EXPECT_EQ(ns_getLastError_(), EAI_AGAIN) << "restored from the entry";
    EXPECT_EQ(calls("ghost"), 1);

    pfClockSet(1000000 + 59, 0);
    EXPECT_FALSE(lookup("ghost"));
    EXPECT_EQ(calls("ghost"), 1);
    pfClockSet(1000000 + 60, 0);
    nstest::script("ghost", "ghost", {"10.1.1.1"});
    EXPECT_TRUE(lookup("ghost")) << "the failure is forgotten after 60 seconds";
    EXPECT_EQ(ns_getLastError_(), 0);
    EXPECT_EQ(calls("ghost"), 2);
}

TEST_F(NameCache, LifetimeZeroStoresNothing) {
    nstest::Options o;
    o.text["pttl"] = "0";
    o.text["nttl"] = "0";
    start(o);
    nstest::script("hosta", "hosta", {"10.0.0.1"});
    nstest::scriptError("ghost", EAI_NONAME);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(lookup("hosta"));
        EXPECT_FALSE(lookup("ghost"));
        EXPECT_EQ(ns_getLastError_(), EAI_NONAME);
    }
    EXPECT_EQ(calls("hosta"), 3);
    EXPECT_EQ(calls("ghost"), 3);
}

TEST_F(NameCache, PositiveLifetimeThenTheRefreshFlag) {
    nstest::Options o;
    o.text["pttl"] = "100";
    start(o);
    nstest::script("hosta", "hosta", {"10.0.0.1"});
    EXPECT_TRUE(lookup("hosta"));
    pfClockSet(1000000 + 99, 0);
    EXPECT_TRUE(lookup("hosta"));
    EXPECT_EQ(calls("hosta"), 1);

    nstest::script("hosta", "hosta", {"10.0.0.2"});
    List l = List(ns_refreshEntryByName_("hosta"));
    EXPECT_EQ(addrs(l.get()), std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(addrs(lookup("hosta").get()), std::vector<std::string>{"10.0.0.2"})
        << "the refreshed answer took the entry's place";
    EXPECT_EQ(calls("hosta"), 2);

    pfClockSet(1000000 + 99 + 100, 0);
    EXPECT_TRUE(lookup("hosta"));
    EXPECT_EQ(calls("hosta"), 3) << "expired";
}

TEST_F(NameCache, LifetimeTexts) {
    struct {
        const char* pttl;
        const char* nttl;
        const char* want;
    } cases[] = {
        {nullptr, nullptr, "hostCachePttl = <86400> hostCacheNttl = <60>"},
        {"abc", "x", "hostCachePttl = <86400> hostCacheNttl = <60>"},
        {"-5", "-1", "hostCachePttl = <86400> hostCacheNttl = <60>"},
        {"0", "0", "hostCachePttl = <0> hostCacheNttl = <0>"},
        {"30", "7", "hostCachePttl = <30> hostCacheNttl = <7>"},
        {"45s", "", "hostCachePttl = <45> hostCacheNttl = <60>"},
        {"99999999999", "12", "hostCachePttl = <86400> hostCacheNttl = <12>"},
    };
    for (const auto& c : cases) {
        nstest::Options o;
        o.debugMask = LC_TRACE;
        if (c.pttl)
            o.text["pttl"] = c.pttl;
        if (c.nttl)
            o.text["nttl"] = c.nttl;
        start(o);
        ns_logIPv6Options();
        EXPECT_TRUE(nstest::logged(c.want)) << (c.pttl ? c.pttl : "(null)");
    }
}

TEST_F(NameCache, DhcpClientHostsAreAlwaysAskedAgain) {
    nstest::Options o;
    o.text["dhcp"] = "Yes";
    start(o);
    ns_setClusterHostCallback_([](const char* name, int) {
        if (name == nullptr)
            return 0;
        return strncmp(name, "client", 6) == 0 ? 2 : 1;
    });
    nstest::script("client1", "client1", {"10.0.0.5"});
    nstest::script("server1", "server1", {"10.0.0.6"});
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(lookup("client1"));
        EXPECT_TRUE(lookup("server1"));
    }
    EXPECT_EQ(calls("client1"), 3);
    EXPECT_EQ(calls("server1"), 1);

    // A client known to the cluster without an address keeps a placeholder
    // that is never handed out.
    nstest::scriptError("client2", EAI_NONAME);
    EXPECT_FALSE(lookup("client2"));
    EXPECT_FALSE(lookup("client2"));
    EXPECT_EQ(calls("client2"), 2);
}

TEST_F(NameCache, UpdateCacheAsksTheCallbackAgainInDhcpMode) {
    nstest::Options o;
    o.text["dhcp"] = "y";
    o.text["pttl"] = "50";
    start(o);
    static std::atomic<int> answer{1};
    static std::atomic<int> asked{0};
    answer = 1;
    asked = 0;
    ns_setClusterHostCallback_([](const char* name, int) {
        if (name != nullptr)
            asked++;
        return answer.load();
    });
    nstest::script("hostm", "hostm", {"10.0.0.8"});
    EXPECT_TRUE(lookup("hostm"));
    EXPECT_EQ(asked.load(), 1);
    ns_updateCache();
    EXPECT_EQ(asked.load(), 1) << "answered less than a lifetime ago";
    pfClockSet(1000000 + 50, 0);
    answer = 2;  // the host became a client
    ns_updateCache();
    EXPECT_EQ(asked.load(), 2);
    EXPECT_TRUE(lookup("hostm"));
    EXPECT_EQ(calls("hostm"), 2) << "a client's cached address is not trusted";
}

TEST_F(NameCache, SetHostEntryStoresAndDeleteForgets) {
    nstest::script("hostq", "hostq", {"10.0.0.1"});
    List given = lookup("hostq");
    ASSERT_TRUE(given);
    auto* sin = reinterpret_cast<struct sockaddr_in*>(given->ai_addr);
    sin->sin_addr.s_addr = htonl(0x0a000063);  // 10.0.0.99
    free(given->ai_canonname);
    given->ai_canonname = strdup("HostQ");
    List stored(ns_setHostEntry_(given.get()));
    EXPECT_EQ(addrs(stored.get()), std::vector<std::string>{"10.0.0.99"});
    EXPECT_EQ(calls("hostq"), 1);

    ns_deleteEntryByName_("hostq.anything");
    EXPECT_EQ(addrs(lookup("hostq").get()), std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(calls("hostq"), 2);
    ns_deleteEntryByName_("nosuch");  // no entry: nothing happens

    struct addrinfo bare = {};
    EXPECT_EQ(ns_setHostEntry_(&bare), nullptr) << "no name";
    EXPECT_EQ(ns_setHostEntry_(nullptr), nullptr);
}

TEST_F(NameCache, HostNamesAndSameHost) {
    nstest::script("hosta", "hosta.example.com", {"10.0.0.1"});
    nstest::script("alias-a", "hosta.example.com", {"10.0.0.1"});
    char buf[64];
    EXPECT_STREQ(ns_getHostNameByName_("HostA", buf, sizeof buf), "hosta.example.com");
    char small[6];
    EXPECT_STREQ(ns_getHostNameByName_("hosta", small, sizeof small), "hosta") << "cut to size";
    EXPECT_EQ(ns_getHostNameByName_("hosta", buf, 0), nullptr);
    EXPECT_EQ(ns_isKnownHost_("hosta"), 1);
    EXPECT_EQ(ns_isKnownHost_("nosuch"), 0);

    EXPECT_EQ(isSameHost_("hosta", "alias-a"), 1);
    EXPECT_EQ(isSameHost_("ghost1", "ghost2"), 0);
    EXPECT_EQ(isSameHost_("ghost3", "ghost3"), 1);
    EXPECT_EQ(calls("ghost3"), 0) << "equal texts need no lookup";

    ns_setNoResolve_(1);
    EXPECT_STREQ(ns_getHostNameByName_("Anything", buf, sizeof buf), "Anything");
    EXPECT_EQ(calls("anything"), 0);
}

TEST_F(NameCache, LocalHostName) {
    char host[256];
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    testutil::EnvVar noVirt("VIRTUAL_HOSTNAME", nullptr);
    EXPECT_EQ(nq_getmyhostname2(), nullptr) << "the resolver does not know this host yet";
    nstest::script(host, "Me.Example.COM", {"10.0.0.1"});
    ns_deleteEntryByName_(host);
    EXPECT_STREQ(nq_getmyhostname2(), "me.example.com") << "a failure is not kept";
    {
        testutil::EnvVar virt("VIRTUAL_HOSTNAME", "virt1");
        EXPECT_STREQ(nq_getmyhostname2(), "virt1");
        ns_setMyHostName_(1, "override1");
        EXPECT_STREQ(nq_getmyhostname2(), "override1");
        ns_setMyHostName_(1, nullptr);
        EXPECT_STREQ(nq_getmyhostname2(), "virt1");
    }
    EXPECT_STREQ(nq_getmyhostname2(), "me.example.com");
}

TEST_F(NameCache, SettingsAndInitialisationErrors) {
    nstest::Options o;
    o.text["mask"] = "10.0.0.0/33";
    std::string longItem(130, 'd');
    o.text["strip"] = longItem + ":dom.com";
    start(o);
    EXPECT_STREQ(ns_getInitError_(), "ZEB_PREFERRED_IP_MASK is malformed/not valid");
    EXPECT_TRUE(nstest::logged("longer than 127 characters"));
    char* packed = ns_getStripDomains_();
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed[0], 7);
    EXPECT_EQ(std::string(packed + 1, 7), "dom.com");
    EXPECT_EQ(packed[8], 0);
    free(packed);
    EXPECT_EQ(ns_setStripDomains_(nullptr), 1);
    EXPECT_EQ(ns_getStripDomains_(), nullptr);

    o.text["mask"] = "10.0.0.0/8";
    start(o);
    EXPECT_EQ(ns_getInitError_(), nullptr);
    nstest::script("multi", "multi", {"192.168.1.1", "10.2.3.4"});
    List l = lookup("multi");
    EXPECT_EQ(addrs(l.get()), (std::vector<std::string>{"10.2.3.4", "192.168.1.1"}));
    EXPECT_EQ(canon(l), "multi") << "the name stays on the head";
}

TEST_F(NameCache, StaticClusterHosts) {
    ns_setClusterHostCallback_([](const char* name, int) {
        if (name == nullptr)
            return 0;
        if (strcmp(name, "member") == 0)
            return 1;
        if (strcmp(name, "client") == 0)
            return 2;
        return 8;
    });
    EXPECT_EQ(ns_isStaticClusterHost_("MEMBER"), 1);
    EXPECT_EQ(ns_isStaticClusterHost_("client"), 1);
    EXPECT_EQ(ns_isStaticClusterHost_("floater"), 0);
    EXPECT_EQ(ns_isStaticClusterHost_(nullptr), 0);
}

// Lookups from several threads at once: each thread sees its own answers
// and its own last error.
TEST_F(NameCache, LookupsFromSeveralThreads) {
    nstest::Options o;
    o.text["nttl"] = "0";  // failures go to the resolver every time
    start(o);
    const int kHosts = 20;
    for (int i = 0; i < kHosts; i++)
        nstest::script("host" + std::to_string(i), "host" + std::to_string(i),
                       {"10.0.1." + std::to_string(i)});
    nstest::scriptError("bad-again", EAI_AGAIN);
    nstest::scriptError("bad-noname", EAI_NONAME);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 300; i++) {
                int h = (i + t) % kHosts;
                std::string name = "host" + std::to_string(h);
                List l = lookup(name.c_str(), (i % 50 == 0) ? NS_REFRESH : 0);
                if (addrs(l.get()) != std::vector<std::string>{"10.0.1." + std::to_string(h)})
                    failures++;
                const char* bad = (t % 2) ? "bad-again" : "bad-noname";
                if (lookup(bad) || ns_getLastError_() != ((t % 2) ? EAI_AGAIN : EAI_NONAME))
                    failures++;
                char buf[64];
                if (!ns_getHostNameByName_(name.c_str(), buf, sizeof buf) || name != buf)
                    failures++;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(NameCache, SystemResolverByDefault) {
    ns_setResolver_(nullptr);  // localhost comes from the system's files, not the network
    List l = lookup("localhost");
    ASSERT_TRUE(l) << gai_strerror(ns_getLastError_());
    EXPECT_EQ(canon(l), "localhost");
    EXPECT_EQ(addrs(l.get())[0], "127.0.0.1");
}

// The logger takes its own lock and, while holding it, may ask for the
// local host name; the cache therefore never calls the log callback inside
// its lock, or the two threads below would wait for each other.  (The
// logger's lock is recursive, as here.)
std::recursive_timed_mutex loggerLock;
std::atomic<int> logCalls{0};
std::atomic<int> logLockMissed{0};
// Takes the logger's lock within a bounded wait: a callback made inside the
// cache's lock would miss it (the other thread holds it and waits for the
// cache) and say so instead of hanging the test.
void lockingLog(int, const char*) {
    logCalls++;
    if (!loggerLock.try_lock_for(testutil::scaled(std::chrono::seconds(10)))) {
        logLockMissed++;
        return;
    }
    loggerLock.unlock();
}

TEST_F(NameCache, LogCallbackRunsOutsideTheLock) {
    nstest::Options o;
    o.debugMask = LC_TRACE | LC_COMM;
    o.log = false;
    start(o);
    ns_setLogCallback_(lockingLog);
    nstest::script("hosta", "hosta", {"10.0.0.1"});
    testutil::EnvVar noVirt("VIRTUAL_HOSTNAME", nullptr);
    logCalls = 0;
    logLockMissed = 0;
    std::atomic<bool> stop{false};
    std::thread logger([&stop] {
        while (!stop) {
            {
                std::lock_guard<std::recursive_timed_mutex> g(loggerLock);
                nq_getmyhostname2();
            }
            // The lock is no fair one: taken again at once, a callback
            // waiting for it on a busy machine could miss it for as long
            // as this loop runs, and look like one made inside the lock.
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 2000; i++)
        lookup("hosta", NS_REFRESH);
    stop = true;
    logger.join();
    ns_setLogCallback_(nullptr);
    EXPECT_GT(logCalls.load(), 0);
    EXPECT_EQ(logLockMissed.load(), 0);
}

}  // namespace

namespace {

// How many entries the name cache holds, every key's entries counted.
size_t nameEntries() {
    NsLocked guard;
    nsState& s = nsSt();
    size_t n = 0;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(&s.nameCache, &it); e; e = h_iterNext_(&it))
        if (e->value != nullptr)
            n += nsHostListOf(e)->entries.size();
    return n;
}

size_t nameKeys() {
    NsLocked guard;
    nsState& s = nsSt();
    size_t n = 0;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(&s.nameCache, &it); e; e = h_iterNext_(&it))
        n++;
    return n;
}

}  // namespace

// A question a gate holds (the loop's) leaves the cache as it was: no key
// is made for a name nobody has answered.
TEST_F(NameCache, AQuestionAGateHoldsAddsNothing) {
    const size_t before = nameKeys();
    for (int i = 0; i < 100; i++) {
        nsResolverGate gate;
        const std::string name = "asked" + std::to_string(i) + ".zz.example";
        EXPECT_FALSE(lookup(name.c_str()));
        EXPECT_TRUE(gate.blocked());
    }
    EXPECT_EQ(nameKeys(), before);
    EXPECT_EQ(calls("asked0.zz.example"), 0);
}

// Answers and failures that requests bring are held within a bound, the
// oldest going first, and each goes when its time is up; what the hosts
// file and the daemon give stays through any number of them.
TEST_F(NameCache, AnswersRequestsBringAreBoundedAndWhatTheFilesGiveStays) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("hosts"), "10.7.0.1 filed\n");
    nstest::Options o;
    o.text["hostsDir"] = dir.path();
    o.text["nttl"] = "5";
    start(o);
    {
        struct addrinfo* set = nullptr;
        nstest::script("joined", "joined", {"10.7.0.2"});
        set = ns_getAddrinfoByName_("joined");
        ASSERT_NE(set, nullptr);
        ns_freeAddrinfo_(ns_setHostEntry_(set));
        ns_freeAddrinfo_(set);
    }
    const size_t base = nameEntries();
    constexpr int kNames = 30000;
    for (int i = 0; i < kNames; i++) {
        const std::string name = "u" + std::to_string(i) + ".zz.example";
        if (i % 2 == 0)
            nstest::script(
                name, name,
                {"10.8." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)});
        (void)lookup(name.c_str());
    }
    const size_t held = nameEntries() - base;
    EXPECT_LE(held, 8192u + 2048u) << "bounded";
    EXPECT_GE(held, 2048u) << "the newest are kept";
    EXPECT_EQ(addrs(lookup("filed").get()), std::vector<std::string>{"10.7.0.1"});
    EXPECT_EQ(addrs(lookup("joined").get()), std::vector<std::string>{"10.7.0.2"});
    EXPECT_EQ(calls("joined"), 1) << "the daemon's entry was never evicted";
    EXPECT_TRUE(lookup(("u" + std::to_string(kNames - 2) + ".zz.example").c_str()));
    EXPECT_EQ(calls("u" + std::to_string(kNames - 2) + ".zz.example"), 1) << "still held";

    // Failures go when their time is up, at the next answer stored.
    pfClockSet(1000000 + 5, 0);
    nstest::script("late.zz.example", "late.zz.example", {"10.9.0.1"});
    EXPECT_TRUE(lookup("late.zz.example"));
    const size_t after = nameEntries() - base;
    EXPECT_LE(after, 8192u + 1) << "the failures' time is up";
    EXPECT_FALSE(lookup(("u" + std::to_string(kNames - 1) + ".zz.example").c_str()));
    EXPECT_EQ(calls("u" + std::to_string(kNames - 1) + ".zz.example"), 2) << "asked again";
}

// A resolver that lies about a name the cluster's hosts file lists: the
// file's addresses stand, a refresh included, and nothing of the lie is
// left once the resolver tells the truth again.
TEST_F(NameCache, TheHostsFilesAddressesStandAgainstAResolver) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("hosts"), "10.88.0.150 d150\n10.88.0.1 h1\n");
    nstest::Options o;
    o.text["hostsDir"] = dir.path();
    start(o);
    nstest::script("d150", "h1", {"10.88.0.1"});
    for (int flags : {0, static_cast<int>(NS_REFRESH)}) {
        SCOPED_TRACE(flags);
        List l = lookup("d150", flags);
        ASSERT_TRUE(l);
        EXPECT_EQ(addrs(l.get()), std::vector<std::string>{"10.88.0.150"});
        EXPECT_EQ(canon(l), "d150");
    }
    List r(ns_refreshEntryByName_("d150"));
    EXPECT_EQ(addrs(r.get()), std::vector<std::string>{"10.88.0.150"});
    nstest::forget();
    EXPECT_EQ(addrs(lookup("d150").get()), std::vector<std::string>{"10.88.0.150"});
}
