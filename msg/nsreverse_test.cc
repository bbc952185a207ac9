// Reverse lookups: loopback without lookups, one record for both forms of
// an IPv4 address, names handed out only when their forward answer holds
// the address, lying reverse records that change nothing, the hosts file
// first, negative and DHCP rules of the address cache, and peer names with
// ports.
#include "msg/nsreverse.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msg/addr.h"
#include "msg/namecache.h"
#include "msg/nsstate.h"
#include "msg/testsupport/nstest.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"

namespace {

using nstest::addrs;
using V = std::vector<std::string>;

using nstest::List;

// Scripted reverse records by address text (IPv4 or IPv6), with a count of
// calls per address.
std::mutex mu;
std::map<std::string, std::string> records;
std::map<std::string, int> reverseCalls;

std::string textOf(const sockaddr* addr) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text,
                  sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text,
                  sizeof text);
    return text;
}

int reverse(const sockaddr* addr, char* buf, size_t size) {
    std::lock_guard<std::mutex> g(mu);
    std::string t = textOf(addr);
    reverseCalls[t]++;
    auto it = records.find(t);
    if (it == records.end())
        return EAI_NONAME;
    snprintf(buf, size, "%s", it->second.c_str());
    return 0;
}

struct Addr {
    sockaddr_storage ss = {};
    Addr(const char* text, int port = 0) {
        if (strchr(text, ':') != nullptr) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, text, &sin6->sin6_addr);
        } else {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, text, &sin->sin_addr);
        }
    }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

class Reverse : public ::testing::Test {
  protected:
    void SetUp() override {
        testutil::writeFile(dir_.file("hosts"), "10.1.1.5 filehost filealias\n");
        start({});
    }
    void TearDown() override {
        ns_setReverseResolver_(nullptr);
        pfClockReal();
        ns_resetCache_();
        setIPv6Enabled_(0);
        records.clear();
        reverseCalls.clear();
    }
    void start(std::map<std::string, std::string> text) {
        nstest::Options o;
        o.text = std::move(text);
        o.text["hostsDir"] = dir_.path();
        nstest::start(o);
        ns_setReverseResolver_(reverse);
        nstest::script("good", "good.dom", {"10.9.0.1"});
        nstest::script("good.dom", "good.dom", {"10.9.0.1"});
        nstest::script("victim", "victim", {"10.9.0.7"});
        nstest::script("filehost", "evil", {"10.66.0.1"});
        nstest::script("orphan", "", {});
        nstest::scriptError("orphan", EAI_NONAME);
        records["10.9.0.1"] = "GOOD";
        records["10.9.0.2"] = "victim";    // a lie
        records["10.9.0.3"] = "orphan";    // no forward answer at all
        records["10.9.0.4"] = "filehost";  // a lie about a hosts-file host
        records["10.9.0.5"] = "nobody";    // no forward answer
    }
    static std::string name(const Addr& a, int size = 256) {
        char buf[256];
        const char* r = ns_getHostNameBySockaddr_(a.sa(), buf, size);
        return r ? r : "(null)";
    }
    testutil::TempDir dir_;
};

TEST_F(Reverse, LoopbackIsTheLocalHostWithoutAnyLookup) {
    testutil::EnvVar me("VIRTUAL_HOSTNAME", "me1");
    EXPECT_EQ(name(Addr("127.0.0.1")), "me1");
    EXPECT_EQ(name(Addr("::1")), "me1");
    EXPECT_EQ(name(Addr("::ffff:127.0.0.1")), "me1");
    EXPECT_TRUE(reverseCalls.empty());
}

TEST_F(Reverse, ConfirmedNamesAndRefusals) {
    EXPECT_EQ(name(Addr("10.9.0.1")), "good.dom");  // the forward answer's canonical name
    EXPECT_EQ(name(Addr("10.9.0.1"), 3), "go");
    EXPECT_EQ(name(Addr("10.9.0.2")), "(null)");  // victim does not hold 10.9.0.2
    EXPECT_EQ(name(Addr("10.9.0.3")), "(null)");  // orphan does not resolve
    EXPECT_EQ(name(Addr("10.9.0.9")), "(null)");  // no reverse record
    EXPECT_NE(ns_getLastError_(), 0);

    char buf[16];
    Addr good("10.9.0.1");
    EXPECT_EQ(ns_getHostNameBySockaddr_(nullptr, buf, sizeof buf), nullptr);
    EXPECT_EQ(ns_getHostNameBySockaddr_(good.sa(), nullptr, sizeof buf), nullptr);
    EXPECT_EQ(ns_getHostNameBySockaddr_(good.sa(), buf, 0), nullptr);
    sockaddr_storage unix_ = {};
    unix_.ss_family = AF_UNIX;
    EXPECT_EQ(ns_getHostNameBySockaddr_(reinterpret_cast<sockaddr*>(&unix_), buf, sizeof buf),
              nullptr);

    List list(ns_getAddrinfoBySockaddr_(good.sa()));
    ASSERT_TRUE(list);
    EXPECT_STREQ(list->ai_canonname, "good.dom");
    EXPECT_EQ(addrs(list.get()), V{"10.9.0.1"});
    EXPECT_FALSE(List(ns_getAddrinfoBySockaddr_(Addr("10.9.0.2").sa())));
}

TEST_F(Reverse, ALyingRecordLeavesTheClaimedNamesAddresses) {
    EXPECT_EQ(name(Addr("10.9.0.2")), "(null)");
    EXPECT_EQ(name(Addr("10.9.0.4")), "(null)");
    // The names it claimed still resolve where they did, from the cache.
    int before = nstest::calls("victim");
    List v(ns_getAddrinfoByName_("victim"));
    EXPECT_EQ(addrs(v.get()), V{"10.9.0.7"});
    EXPECT_EQ(nstest::calls("victim"), before);
    List f(ns_getAddrinfoByName_("filehost"));
    EXPECT_EQ(addrs(f.get()), V{"10.1.1.5"});  // the hosts file's pinned entry
    // And the true owner is still named by its own address, which its
    // forward answer filed in the address cache.
    EXPECT_EQ(name(Addr("10.9.0.7")), "victim");
    EXPECT_EQ(reverseCalls["10.9.0.7"], 0);
}

TEST_F(Reverse, TheHostsFileAnswersBeforeTheResolver) {
    EXPECT_EQ(name(Addr("10.1.1.5")), "filehost");
    EXPECT_EQ(reverseCalls["10.1.1.5"], 0);
    EXPECT_EQ(name(Addr("::ffff:10.1.1.5")), "filehost");
}

// The hosts file's name for an address is handed out in normal form, on the
// first look-up and from the answer the file's index keeps, with and
// without a strip list, and cut to the caller's buffer.
TEST_F(Reverse, HostsFileNamesAreConfirmedInNormalForm) {
    testutil::writeFile(dir_.file("hosts"),
                        "10.1.1.5 filehost\n10.1.1.7 MixedHost\n10.1.1.8 stripme.Dom.Com\n");
    struct Case {
        const char* strip;
        const char* addr;
        const char* want;
    } cases[] = {
        {"", "10.1.1.7", "mixedhost"},          {"", "10.1.1.8", "stripme.dom.com"},
        {"::dom.com", "10.1.1.7", "mixedhost"}, {"::dom.com", "10.1.1.8", "stripme"},
        {"::dom.com", "10.1.1.5", "filehost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " with strip list \"" + c.strip + "\"");
        std::map<std::string, std::string> text;
        if (*c.strip != '\0')
            text["strip"] = c.strip;
        start(text);
        const Addr a(c.addr);
        for (const char* when : {"first look-up", "kept answer"}) {
            SCOPED_TRACE(when);
            EXPECT_EQ(name(a), c.want);
            pfClockAdvance(1000);  // past the confirmation kept for the second
        }
        EXPECT_EQ(reverseCalls[c.addr], 0);
    }
}

TEST_F(Reverse, MappedAndPlainIPv4ShareOneRecord) {
    setIPv6Enabled_(1);
    EXPECT_EQ(name(Addr("10.9.0.1")), "good.dom");
    EXPECT_EQ(name(Addr("::ffff:10.9.0.1")), "good.dom");
    EXPECT_EQ(reverseCalls["10.9.0.1"] + reverseCalls["::ffff:10.9.0.1"], 1);
    // A mapped peer known only under its IPv4 form is asked again that way.
    records["10.9.0.8"] = "good";
    nstest::script("good", "good.dom", {"10.9.0.1", "10.9.0.8"});
    nstest::script("good.dom", "good.dom", {"10.9.0.1", "10.9.0.8"});
    // Each name's entry is its own: the reverse name "good" is refreshed
    // under that name (a refresh of good.dom leaves the entry of good).
    List refreshed(ns_refreshEntryByName_("good"));
    EXPECT_EQ(name(Addr("::ffff:10.9.0.8")), "good.dom");
    EXPECT_EQ(reverseCalls["::ffff:10.9.0.8"], 1);
    EXPECT_EQ(reverseCalls["10.9.0.8"], 1);
}

// The address cache speaks first for an address it holds a record of, and
// only for that address: records of other addresses, positive or negative,
// leave the hosts file's answers as they were, and a record's lifetime
// ends with the clock whatever the file says meanwhile.
TEST_F(Reverse, AnAddresssOwnRecordComesBeforeTheHostsFileAndOnlyItsOwn) {
    const std::string path = dir_.file("hosts");
    int age = 100;
    auto write = [&](const char* text) {
        testutil::writeFile(path, text);
        ASSERT_TRUE(testutil::stampSecondsAgo(path, age--));
    };
    write("10.1.1.5 filehost\n");
    start({});
    pfClockSet(1000000, 0);
    nstest::script("late", "late", {"10.1.1.6"});
    nstest::script("fwdname", "fwdname", {"10.1.1.5"});
    Addr five("10.1.1.5"), six("10.1.1.6"), stranger("10.9.0.9");
    struct Step {
        const char* what;
        std::function<void()> before;
        const char* fiveIs;
        const char* sixIs;
    } steps[] = {
        {"no record at all", [] {}, "filehost", "(null)"},
        {"a failure of another address is kept", [&] { EXPECT_EQ(name(stranger), "(null)"); },
         "filehost", "(null)"},
        {"the file names the failed address", [&] { write("10.1.1.5 filehost\n10.1.1.6 late\n"); },
         "filehost", "(null)"},
        {"its failure outlives the negative lifetime", [] { pfClockAdvance(61 * 1000); },
         "filehost", "late"},
        {"another name's forward answer files no address the file names",
         [&] {
             List l(ns_getAddrinfoByName_("fwdname"));
             ASSERT_TRUE(l);
         },
         "filehost", "late"},
    };
    for (Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        pfClockAdvance(1000);  // past a confirmation kept for the second
        EXPECT_EQ(name(five), step.fiveIs);
        EXPECT_EQ(name(six), step.sixIs);
    }
    EXPECT_EQ(reverseCalls["10.1.1.5"], 0);
    EXPECT_EQ(reverseCalls["10.1.1.6"], 1) << "asked once, then the file answered";
}

// An address looked up by its own text (a master candidate given by
// address) names nothing: the address keeps its host's name, from the
// hosts file or the resolver's record.
TEST_F(Reverse, AnAddressLookedUpByItsTextKeepsItsHostsName) {
    pfClockSet(1000000, 0);
    nstest::script("10.1.1.5", "10.1.1.5", {"10.1.1.5"});
    nstest::script("10.9.0.1", "10.9.0.1", {"10.9.0.1"});
    for (const char* text : {"10.1.1.5", "10.9.0.1"}) {
        List l(ns_getAddrinfoByName_(text));
        ASSERT_TRUE(l) << text;
    }
    pfClockAdvance(1000);
    EXPECT_EQ(name(Addr("10.1.1.5")), "filehost");
    EXPECT_EQ(name(Addr("10.9.0.1")), "good.dom");
}

// Records of many addresses, IPv4 and IPv6, each answer again for their
// own address whatever the port, and leave the hosts file's answers to it.
TEST_F(Reverse, ManyRecordsEachAnswerForTheirOwnAddressOnly) {
    setIPv6Enabled_(1);
    pfClockSet(1000000, 0);
    std::vector<std::string> texts;
    for (int i = 1; i <= 300; i++) {
        texts.push_back("10.9." + std::to_string(1 + i / 200) + "." + std::to_string(i % 200));
        texts.push_back("fd00::" + std::to_string(i));
    }
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        for (const std::string& t : texts)
            EXPECT_EQ(name(Addr(t.c_str(), 1000 + round)), "(null)") << t;
        EXPECT_EQ(name(Addr("10.1.1.5", 1000 + round)), "filehost");
        pfClockAdvance(1000);  // past a confirmation kept for the second
    }
    for (const std::string& t : texts)
        EXPECT_EQ(reverseCalls[t], 1) << t << " asked again despite its record";
    EXPECT_EQ(reverseCalls["10.1.1.5"], 0);
}

TEST_F(Reverse, AnswersAreRememberedForTheirLifetimes) {
    Addr good("10.9.0.1"), none("10.9.0.9");
    name(good);
    name(good);
    name(none);
    name(none);
    EXPECT_EQ(reverseCalls["10.9.0.1"], 1);
    EXPECT_EQ(reverseCalls["10.9.0.9"], 1);
    pfClockAdvance(61 * 1000);  // past the negative time-to-live
    name(none);
    EXPECT_EQ(reverseCalls["10.9.0.9"], 2);
    name(good);
    EXPECT_EQ(reverseCalls["10.9.0.1"], 1);
    List fresh(ns_refreshEntryBySockaddr_(good.sa()));
    EXPECT_TRUE(fresh);
    EXPECT_EQ(reverseCalls["10.9.0.1"], 2);
}

// A confirmation repeated within the second is answered without the caches;
// any change to them, or the next second, is seen at once.
TEST_F(Reverse, ARepeatedConfirmationFollowsTheCachesAndTheClock) {
    start({{"pttl", "5"}});
    pfClockSet(1000000, 0);
    Addr good("10.9.0.1");
    auto moveGood = [](const char* to) {
        nstest::script("good", "good.dom", {to});
        nstest::script("good.dom", "good.dom", {to});
    };
    EXPECT_EQ(name(good, 3), "go");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(name(good), "good.dom") << i;
    EXPECT_EQ(name(good, 3), "go") << "a short buffer still gets the name cut";
    EXPECT_EQ(name(good), "good.dom");
    EXPECT_EQ(name(good), "good.dom");
    EXPECT_EQ(reverseCalls["10.9.0.1"], 1);

    // The forward answer moves away, and the cache is told.
    moveGood("10.9.0.99");
    ns_deleteEntryByName_("good.dom");
    EXPECT_EQ(name(good), "(null)");

    moveGood("10.9.0.1");
    ns_deleteEntryByName_("good.dom");
    EXPECT_EQ(name(good), "good.dom");
    EXPECT_EQ(name(good), "good.dom");
    // Moved away with nothing told: the cache answers until its lifetime
    // ends, and then neither it nor anything kept beside it does.
    moveGood("10.9.0.99");
    EXPECT_EQ(name(good), "good.dom");
    pfClockAdvance(6 * 1000);
    EXPECT_EQ(name(good), "(null)");
}

// What a caller may keep of a confirmation: the positive lifetime under the
// plain rules and nothing otherwise; the epoch stands through plain look-ups
// and moves with every change that may make the caches answer otherwise.
// Answers given again make no new entries in the address cache.
TEST_F(Reverse, WhatAConfirmationMayBeKeptForAndWhatEndsIt) {
    start({{"pttl", "300"}});
    // The first look-ups read the hosts file and keep the answers.
    EXPECT_EQ(name(Addr("10.1.1.5")), "filehost");
    EXPECT_EQ(name(Addr("10.9.0.1")), "good.dom");
    const int entries = nsSt().addrCache.count;
    unsigned epoch = 0, now = 0;
    EXPECT_EQ(ns_reverseAnswerKeptFor_(&epoch), 300);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(name(Addr("10.1.1.5")), "filehost");
        EXPECT_EQ(name(Addr("10.9.0.1")), "good.dom");
    }
    EXPECT_EQ(nsSt().addrCache.count, entries) << "answers given again are no new entries";
    EXPECT_EQ(ns_reverseAnswerKeptFor_(&now), 300);
    EXPECT_EQ(now, epoch) << "plain look-ups change nothing";

    const std::pair<const char*, std::function<void()>> changes[] = {
        {"an entry deleted", [] { ns_deleteEntryByName_("good.dom"); }},
        {"an entry refreshed", [] { List l(ns_refreshEntryByName_("good")); }},
        {"an address refreshed", [] { List l(ns_refreshEntryBySockaddr_(Addr("10.9.0.1").sa())); }},
        {"another resolver", [] { ns_setReverseResolver_(reverse); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        ns_reverseAnswerKeptFor_(&epoch);
        change();
        ns_reverseAnswerKeptFor_(&now);
        EXPECT_NE(now, epoch);
    }

    start({{"pttl", "0"}});
    EXPECT_EQ(ns_reverseAnswerKeptFor_(nullptr), 0);
    start({{"dhcp", "y"}});
    EXPECT_EQ(ns_reverseAnswerKeptFor_(nullptr), 0);
}

// The period is kept beside the epoch and read without the lock: every
// setting that decides it moves the epoch, so the very next call, and the
// ones after it that take the kept answer, see the change.
TEST_F(Reverse, TheKeptPeriodFollowsEverySettingThatDecidesIt) {
    struct Step {
        const char* what;
        std::function<void()> change;
        int period;
    };
    const Step steps[] = {
        {"a lifetime of 300",
         [this] {
             start({{"pttl", "300"}});
         },
         300},
        {"tracing on", [] { ns_setDebugMask_(LC_TRACE); }, 0},
        {"tracing off", [] { ns_setDebugMask_(0); }, 300},
        {"the detail class on", [] { ns_setDebugMask_(LC_COMM); }, 0},
        {"a class the cache does not trace by", [] { ns_setDebugMask_(LC_EXEC); }, 300},
        {"the cache disabled",
         [this] {
             start({{"pttl", "300"}, {"disable", "y"}});
         },
         0},
        {"a lifetime of 120",
         [this] {
             start({{"pttl", "120"}});
         },
         120},
        {"registered hosts",
         [this] {
             start({{"pttl", "120"}, {"regHosts", "y"}});
         },
         0},
        {"registered float hosts",
         [this] {
             start({{"regFloat", "y"}});
         },
         0},
        {"a lifetime of 0",
         [this] {
             start({{"pttl", "0"}});
         },
         0},
        {"the default lifetime", [this] { start({}); }, 86400},
        {"the cache reset", [] { ns_resetCache_(); }, 0},
        {"its tables made again", [] { nsCreateTables(); }, 86400},
    };
    unsigned before = 0;
    ns_reverseAnswerKeptFor_(&before);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        unsigned first = 0, again = 0;
        EXPECT_EQ(ns_reverseAnswerKeptFor_(&first), step.period);
        EXPECT_EQ(ns_reverseAnswerKeptFor_(&again), step.period);
        EXPECT_NE(first, before) << "the change moved the epoch";
        EXPECT_EQ(again, first);
        before = first;
    }
}

// While the epoch stands the answer needs no lock: a thread holding the
// cache (a slow look-up) does not hold up the loop's test of a known host.
TEST_F(Reverse, TheKeptPeriodIsAnsweredWhileAnotherThreadHoldsTheCache) {
    start({{"pttl", "300"}});
    unsigned epoch = 0;
    ASSERT_EQ(ns_reverseAnswerKeptFor_(&epoch), 300);
    std::promise<void> held, release;
    std::thread holder([&] {
        ns_lockCache_();
        held.set_value();
        release.get_future().wait();
        ns_unlockCache_();
    });
    held.get_future().wait();
    auto answer = std::async(std::launch::async, [] {
        unsigned e = 0;
        const int period = ns_reverseAnswerKeptFor_(&e);
        return std::make_pair(period, e);
    });
    // A deadline, not a measure: without the kept answer the call waits
    // for the holder, which waits for this.
    const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer.get(), std::make_pair(300, epoch));
}

TEST_F(Reverse, ANegativeLifetimeOfZeroAsksEveryTime) {
    start({{"nttl", "0"}});
    Addr none("10.9.0.9");
    name(none);
    name(none);
    EXPECT_EQ(reverseCalls["10.9.0.9"], 2);
}

int clientFlags(const char* name, int) {
    return name == nullptr ? 0 : 2;
}

TEST_F(Reverse, DhcpClientsAreAskedAgainAndFallBackToTheLastName) {
    start({{"dhcp", "y"}});
    ns_setClusterHostCallback_(clientFlags);
    Addr good("10.9.0.1");
    EXPECT_EQ(name(good), "good.dom");
    EXPECT_EQ(name(good), "good.dom");
    EXPECT_EQ(reverseCalls["10.9.0.1"], 2);
    records.erase("10.9.0.1");
    char buf[64];
    ASSERT_EQ(getNi(good.sa(), buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "good.dom");  // the last name known for the address
    EXPECT_EQ(reverseCalls["10.9.0.1"], 3);
    ns_setClusterHostCallback_(nullptr);
}

TEST_F(Reverse, PeerNamesCarryAPortOtherThanTheDaemons) {
    const int daemonPort = htons(6879);
    List same(ns_gethostbyport_(Addr("10.9.0.1", 6879).sa(), daemonPort));
    ASSERT_TRUE(same);
    EXPECT_STREQ(same->ai_canonname, "good.dom");
    List other(ns_gethostbyport_(Addr("10.9.0.1", 40001).sa(), daemonPort));
    ASSERT_TRUE(other);
    EXPECT_STREQ(other->ai_canonname, "good.dom:40001");
    EXPECT_EQ(addrs(other.get()), V{"10.9.0.1"});
    EXPECT_FALSE(List(ns_gethostbyport_(Addr("10.9.0.2", 40001).sa(), daemonPort)));
    EXPECT_TRUE(nstest::logged("ns_getAddrinfoBySockaddr_() failed, for address 10.9.0.2:40001"));
}

// The cluster knows victim, pinned and filehost by these exact names.
int exactClusterHosts(const char* name, int) {
    if (name == nullptr)
        return 0;
    for (const char* h : {"victim", "pinned", "filehost"})
        if (strcmp(name, h) == 0)
            return 1;
    return 8;
}

// A peer that controls its own reverse and forward records says its
// address 10.66.6.6 is "victim.attacker.example", and so does its forward
// record.  Whatever comes first, the cluster's victim keeps its own
// address, and the peer is named by its own full name only.
TEST_F(Reverse, ANameUnderAnotherDomainNeverTakesAClusterHostsIdentity) {
    struct Case {
        const char* what;
        void (*before)();  // what happens to victim's entry first
        void (*attack)();  // what the peer makes the cache do
    };
    static std::string seen;
    const Case cases[] = {
        {"fresh", [] { List(ns_getAddrinfoByName_("victim")); },
         [] { seen = name(Addr("10.66.6.6")); }},
        {"expired",
         [] {
             List(ns_getAddrinfoByName_("victim"));
             pfClockAdvance(86401LL * 1000);
         },
         [] { seen = name(Addr("10.66.6.6")); }},
        {"never looked up", [] {}, [] { seen = name(Addr("10.66.6.6")); }},
        {"plain forward lookup",
         [] {
             List(ns_getAddrinfoByName_("victim"));
             pfClockAdvance(86401LL * 1000);
         },
         [] {
             List l(ns_getAddrinfoByName_("victim.attacker.example"));
             seen = l && l->ai_canonname ? l->ai_canonname : "(null)";
         }},
        {"refresh flag", [] { List(ns_getAddrinfoByName_("victim")); },
         [] {
             char buf[256];
             const char* r = ns_getHostNameBySockaddrEx_(Addr("10.66.6.6").sa(), buf, sizeof buf,
                                                         NS_REVERSE_REFRESH);
             seen = r ? r : "(null)";
             List(ns_refreshEntryBySockaddr_(Addr("10.66.6.6").sa()));
             List(ns_refreshEntryByName_("victim.attacker.example"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start({});
        records["10.66.6.6"] = "victim.attacker.example";
        nstest::script("victim.attacker.example", "victim.attacker.example", {"10.66.6.6"});
        ns_setClusterHostCallback_(exactClusterHosts);
        seen.clear();
        c.before();
        c.attack();
        // The peer is what it says it is under its own full name...
        EXPECT_EQ(seen, "victim.attacker.example");
        // ...victim still resolves to its own address...
        List v(ns_getAddrinfoByName_("victim"));
        ASSERT_TRUE(v);
        EXPECT_EQ(addrs(v.get()), V{"10.9.0.7"});
        EXPECT_STREQ(v->ai_canonname, "victim");
        // ...the peer's own name resolves to the peer...
        List p(ns_getAddrinfoByName_("victim.attacker.example"));
        ASSERT_TRUE(p);
        EXPECT_EQ(addrs(p.get()), V{"10.66.6.6"});
        // ...and it is no static host of the cluster.
        EXPECT_EQ(ns_isStaticClusterHost_("victim.attacker.example"), 0);
        EXPECT_EQ(ns_isStaticClusterHost_("victim"), 1);
        EXPECT_EQ(name(Addr("10.9.0.7")), "victim");
        ns_setClusterHostCallback_(nullptr);
    }
}

// The hosts file pins a host's address: a reverse refresh, or a lying
// record under another domain, never replaces it, and a static-host check
// knows the pinned names exactly.
TEST_F(Reverse, AHostsFilePinSurvivesReverseRefreshes) {
    testutil::writeFile(dir_.file("hosts"), "10.1.1.5 filehost filealias\n10.1.1.7 pinned\n");
    start({});
    nstest::script("pinned", "pinned", {"10.77.7.7"});  // the resolver disagrees
    records["10.1.1.7"] = "pinned";
    records["10.66.6.7"] = "pinned.attacker.example";
    nstest::script("pinned.attacker.example", "pinned.attacker.example", {"10.66.6.7"});

    List a(ns_refreshEntryBySockaddr_(Addr("10.1.1.7").sa()));
    ASSERT_TRUE(a);
    EXPECT_EQ(addrs(a.get()), V{"10.1.1.7"});
    List b(ns_refreshEntryBySockaddr_(Addr("10.66.6.7").sa()));
    ASSERT_TRUE(b);
    EXPECT_STREQ(b->ai_canonname, "pinned.attacker.example");
    List p(ns_getAddrinfoByName_("pinned"));
    ASSERT_TRUE(p);
    EXPECT_EQ(addrs(p.get()), V{"10.1.1.7"});

    EXPECT_EQ(ns_isStaticClusterHost_("pinned"), 1);
    EXPECT_EQ(ns_isStaticClusterHost_("PINNED"), 1);
    EXPECT_EQ(ns_isStaticClusterHost_("pinned.attacker.example"), 0);
    EXPECT_EQ(ns_isStaticClusterHost_("filealias"), 1);
    EXPECT_EQ(ns_isStaticClusterHost_("filealias.attacker.example"), 0);
}

// A name the hosts file gave is given again for its lifetime, whatever
// the file says meanwhile (also once it is read again for another address
// or is gone), the new one after that; a refresh, a new resolver and a new
// start take the file's word at once.
TEST_F(Reverse, AHostsFileAnswerLastsItsLifetimeAcrossChangesOfTheFile) {
    const std::string path = dir_.file("hosts");
    int age = 100;
    auto write = [&](const char* text) {
        testutil::writeFile(path, text);
        // Stamps well in the past, each write its own.
        ASSERT_TRUE(testutil::stampSecondsAgo(path, age--));
    };
    write("10.1.1.5 filehost\n10.1.1.6 other\n");
    start({{"pttl", "5"}});
    pfClockSet(1000000, 0);
    for (const char* n : {"newhost", "third", "fourth"})
        nstest::script(n, n, {"10.1.1.5"});
    nstest::script("other", "other", {"10.1.1.6"});
    nstest::script("other2", "other2", {"10.1.1.6"});
    Addr five("10.1.1.5"), six("10.1.1.6");
    struct Step {
        const char* what;
        std::function<void()> before;
        const char* fiveIs;
    } steps[] = {
        {"first answer", [] {}, "filehost"},
        {"the file renames it", [&] { write("10.1.1.5 newhost\n10.1.1.6 other2\n"); }, "filehost"},
        {"another address reads the new file", [&] { EXPECT_EQ(name(six), "other2"); }, "filehost"},
        {"its lifetime ends", [] { pfClockAdvance(6 * 1000); }, "newhost"},
        {"the file is gone", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }, "newhost"},
        {"and back", [&] { write("10.1.1.5 third\n"); }, "newhost"},
        {"a refresh",
         [&] {
             List r(ns_refreshEntryBySockaddr_(five.sa()));
             ASSERT_TRUE(r);
             EXPECT_STREQ(r->ai_canonname, "third");
         },
         "third"},
        {"a new resolver",
         [&] {
             write("10.1.1.5 fourth\n");
             ns_setReverseResolver_(reverse);
         },
         "fourth"},
        {"lifetime of the new answer", [&] { write("10.1.1.5 filehost\n"); }, "fourth"},
    };
    for (Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        pfClockAdvance(1000);  // past a confirmation kept for the second
        EXPECT_EQ(name(five), step.fiveIs);
    }
    EXPECT_EQ(reverseCalls["10.1.1.5"], 0) << "the file answered every time";
}

TEST(ReverseResolver, SystemNameServiceAnswersLoopbackAddresses) {
    // The system's own reverse path (no scripted resolver): 127.0.0.1 has
    // a name in every /etc/hosts.
    Addr lo("127.0.0.1");
    char host[NI_MAXHOST], serv[16];
    ASSERT_EQ(nb_getnameinfo(lo.sa(), sizeof(sockaddr_in), host, sizeof host, serv, sizeof serv, 0),
              0);
    EXPECT_STRNE(host, "");
    EXPECT_STREQ(serv, "0");
    EXPECT_EQ(nb_getnameinfo(lo.sa(), 4, host, sizeof host, nullptr, 0, 0), EAI_FAMILY);
}

}  // namespace

namespace {

// The look-up a gate stands over, with the replies fetched so far: the
// name, or "(null)"; *q the question it stopped at (blocked true then).
std::string gatedName(const Addr& a, const nsReplies& replies, bool* blocked, nsQuestion* q) {
    nsResolverGate gate(&replies);
    char buf[256];
    const char* r = ns_getHostNameBySockaddr_(a.sa(), buf, sizeof buf);
    *blocked = gate.blocked();
    if (gate.blocked())
        *q = gate.question();
    return r ? r : "(null)";
}

}  // namespace

// A thread behind a gate never asks a resolver: it stops at the first
// question the caches and the hosts file cannot answer, keeps nothing of
// it, and goes on once another thread has fetched the reply, which that
// thread asks without the cache's lock.
TEST_F(Reverse, AGatedLookUpAsksNoResolverAndGoesOnWithTheRepliesFetched) {
    nsReplies replies;
    bool blocked = false;
    nsQuestion q;
    const int forwardBefore = nstest::calls("good");
    EXPECT_EQ(gatedName(Addr("10.9.0.1", 700), replies, &blocked, &q), "(null)");
    ASSERT_TRUE(blocked);
    EXPECT_TRUE(q.reverse);
    EXPECT_EQ(textOf(reinterpret_cast<const sockaddr*>(&q.addr)), "10.9.0.1");
    EXPECT_EQ(reverseCalls["10.9.0.1"], 0);

    // Each question is answered on another thread while this one holds the
    // cache: the resolvers are asked outside its lock.
    const auto fetch = [&](const nsQuestion& question) {
        ns_lockCache_();
        auto asked = std::async(std::launch::async, [question] {
            nsReply r;
            ns_askResolver_(question, &r);
            return r;
        });
        const bool done = asked.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        ns_unlockCache_();
        EXPECT_TRUE(done);
        replies.emplace_back(question, asked.get());
    };
    fetch(q);
    EXPECT_EQ(replies.back().second.rc, 0);
    EXPECT_EQ(replies.back().second.name, "GOOD");
    // The name found is confirmed forward: the next question.
    EXPECT_EQ(gatedName(Addr("10.9.0.1"), replies, &blocked, &q), "(null)");
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(q.reverse);
    EXPECT_EQ(q.name, "good");
    EXPECT_EQ(nstest::calls("good"), forwardBefore);
    fetch(q);
    EXPECT_EQ(gatedName(Addr("10.9.0.1"), replies, &blocked, &q), "good.dom");
    EXPECT_FALSE(blocked);
    EXPECT_EQ(reverseCalls["10.9.0.1"], 1);
    EXPECT_EQ(nstest::calls("good"), forwardBefore + 1);
    // Kept as the resolvers' own answer would be.
    EXPECT_EQ(name(Addr("10.9.0.1")), "good.dom");
    EXPECT_EQ(reverseCalls["10.9.0.1"], 1);

    // What needs no resolver is answered behind a gate as before.
    EXPECT_EQ(gatedName(Addr("10.1.1.5"), {}, &blocked, &q), "filehost");
    EXPECT_FALSE(blocked);

    // A question left open is no failure: nothing of it is remembered,
    // and the next look-up without a gate asks.
    EXPECT_EQ(gatedName(Addr("10.9.0.9"), {}, &blocked, &q), "(null)");
    EXPECT_TRUE(blocked);
    EXPECT_EQ(name(Addr("10.9.0.9")), "(null)");
    EXPECT_EQ(reverseCalls["10.9.0.9"], 1);
    // A failure fetched for the gate is the answer.
    nsReply none;
    none.rc = EAI_NONAME;
    EXPECT_EQ(gatedName(Addr("10.9.0.5"),
                        {{[] {
                              nsQuestion r;
                              r.reverse = true;
                              Addr a("10.9.0.5");
                              memcpy(&r.addr, &a.ss, sizeof a.ss);
                              return r;
                          }(),
                          none}},
                        &blocked, &q),
              "(null)");
    EXPECT_FALSE(blocked);
    EXPECT_EQ(reverseCalls["10.9.0.5"], 0);
}

TEST(ResolverQuestions, SameQuestionsByAddressOrNameAndFamily) {
    auto reverseOf = [](const char* text, int port) {
        nsQuestion q;
        q.reverse = true;
        Addr a(text, port);
        memcpy(&q.addr, &a.ss, sizeof a.ss);
        return q;
    };
    auto forwardOf = [](const char* name, int family) {
        nsQuestion q;
        q.name = name;
        q.family = family;
        return q;
    };
    EXPECT_TRUE(ns_sameQuestion_(reverseOf("10.0.0.1", 1), reverseOf("10.0.0.1", 2)));
    EXPECT_FALSE(ns_sameQuestion_(reverseOf("10.0.0.1", 1), reverseOf("10.0.0.2", 1)));
    EXPECT_FALSE(ns_sameQuestion_(reverseOf("10.0.0.1", 1), reverseOf("::ffff:10.0.0.1", 1)));
    EXPECT_TRUE(ns_sameQuestion_(reverseOf("2001:db8::1", 0), reverseOf("2001:db8::1", 9)));
    EXPECT_TRUE(ns_sameQuestion_(forwardOf("a", AF_INET), forwardOf("a", AF_INET)));
    EXPECT_FALSE(ns_sameQuestion_(forwardOf("a", AF_INET), forwardOf("a", AF_UNSPEC)));
    EXPECT_FALSE(ns_sameQuestion_(forwardOf("a", AF_INET), forwardOf("A", AF_INET)));
    EXPECT_FALSE(ns_sameQuestion_(forwardOf("a", AF_INET), reverseOf("10.0.0.1", 0)));
}
