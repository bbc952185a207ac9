// The cluster's hosts file under the name-service cache: the one-time load
// into pinned entries, the reader used when the preload is disabled, and the
// reverse reader.
#include "msg/hostsfile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/namecache.h"
#include "msg/nsreverse.h"
#include "msg/testhooks.h"
#include "msg/testsupport/nstest.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"

namespace {

using nstest::addrs;
using V = std::vector<std::string>;

using nstest::List;
using nstest::lookup;

const char kHosts[] =
    "# the cluster's hosts\n"
    "10.1.1.5   hosta hosta-alias   # a comment after the names\n"
    "10.1.1.6\thostb\n"
    "10.1.1.7 hostb\n"
    "10.1.1.8 host[1-3] rack-alias\n"
    "10.1.1.9 node[a-c]\n"
    "10.1.2.1 hostc\n"
    "10.1.2.2 hostd hostc\n"
    "10.1.2.3\n"
    "10.1.2.300 badaddr\n"
    "10.1.2.4 twice[1,1] dup[1-3,2]\n"
    "   \n"
    "10.1.2.5 hoste.dom.com\n";

class HostsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        testutil::writeFile(dir_.file("hosts"), kHosts);
        start({});
    }
    void TearDown() override {
        pfClockReal();
        ns_resetCache_();
        setIPv6Enabled_(0);
    }
    void start(std::map<std::string, std::string> text) {
        nstest::Options o;
        o.text = std::move(text);
        o.text["hostsDir"] = dir_.path();
        nstest::start(o);
    }
    // The hosts file written with time stamps well in the past, each write
    // a second newer than the last: no change hides behind the stamps'
    // granularity.
    void writeHosts(const char* text) {
        testutil::writeFile(dir_.file("hosts"), text);
        settleHosts();
    }
    void settleHosts() { ASSERT_TRUE(testutil::stampSecondsAgo(dir_.file("hosts"), hostsAge_--)); }
    static std::string canon(const char* name) {
        List l = lookup(name);
        return l && l->ai_canonname ? l->ai_canonname : "";
    }
    static std::string reverse(const char* text) {
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, text, &sin.sin_addr);
        char buf[64];
        if (getNiFromNQXHostFileBySockaddr(reinterpret_cast<struct sockaddr*>(&sin), buf,
                                           sizeof buf) != 0)
            return "";
        return buf;
    }
    testutil::TempDir dir_;
    int hostsAge_ = 100;
};

TEST_F(HostsFile, NamesAliasesAndRangesFromTheLoad) {
    struct {
        const char* name;
        V addrs;
        const char* canon;
    } cases[] = {
        {"hosta", {"10.1.1.5"}, "hosta"},
        {"HOSTA-ALIAS", {"10.1.1.5"}, "hosta"},
        {"hostb", {"10.1.1.6", "10.1.1.7"}, "hostb"},
        {"host1", {"10.1.1.8"}, "host1"},
        {"host2", {"10.1.1.8"}, "host2"},
        {"host3", {"10.1.1.8"}, "host3"},
        {"rack-alias", {"10.1.1.8"}, "host3"},
        {"nodeb", {"10.1.1.9"}, "nodeb"},
        {"hostc", {"10.1.2.1", "10.1.2.2"}, "hostc"},
        {"hostd", {"10.1.2.2"}, "hostd"},
        {"twice1", {"10.1.2.4"}, "twice1"},
        {"dup3", {"10.1.2.4"}, "twice1"},
        {"hoste", {"10.1.2.5"}, "hoste.dom.com"},
    };
    for (const auto& c : cases) {
        List l = lookup(c.name);
        EXPECT_EQ(addrs(l.get()), c.addrs) << c.name;
        EXPECT_STREQ(l && l->ai_canonname ? l->ai_canonname : "", c.canon) << c.name;
    }
    for (const char* none : {"host4", "noded", "badaddr", "10.1.2.3"}) {
        EXPECT_FALSE(lookup(none)) << none;
        EXPECT_EQ(nstest::calls(none), 1) << none << " goes to the resolver";
    }
    EXPECT_EQ(nstest::calls("hosta"), 0);
    EXPECT_EQ(nstest::calls("host2"), 0);
}

// A name typed short finds the file's entry of its key also when the
// resolver's answers for the same short name under other domains are
// cached beside it, before and after them.
TEST_F(HostsFile, ATypedNameFindsTheFilesEntryBesideResolverAnswers) {
    EXPECT_STREQ(lookup("hoste")->ai_canonname, "hoste.dom.com");
    for (const char* other : {"hoste.other.org", "hoste.third.net"}) {
        nstest::script(other, other, {"10.7.7.7"});
        List l = lookup(other);
        EXPECT_EQ(addrs(l.get()), V{"10.7.7.7"}) << other;
        List typed = lookup("hoste");
        EXPECT_EQ(addrs(typed.get()), V{"10.1.2.5"}) << other;
        EXPECT_STREQ(typed ? typed->ai_canonname : "", "hoste.dom.com") << other;
    }
    EXPECT_EQ(nstest::calls("hoste"), 0);
}

TEST_F(HostsFile, EntriesOutliveThePositiveLifetime) {
    start({{"pttl", "10"}});
    pfClockSet(1000000 + 100000, 0);
    EXPECT_EQ(addrs(lookup("hosta").get()), V{"10.1.1.5"});
    EXPECT_EQ(nstest::calls("hosta"), 0);

    start({{"pttl", "0"}});
    EXPECT_EQ(addrs(lookup("hosta").get()), V{"10.1.1.5"}) << "with caching off too";
}

// Forgetting a name's answers (a host left the cluster) drops what the
// resolver said and keeps what the file says; deleting the entry drops
// both.
TEST_F(HostsFile, ForgettingAnswersKeepsTheFilesEntry) {
    nstest::script("hoste.other.org", "hoste.other.org", {"10.7.7.7"});
    ASSERT_TRUE(lookup("hoste.other.org"));
    ns_forgetAnswersByName_("hoste");
    EXPECT_EQ(addrs(lookup("hoste").get()), V{"10.1.2.5"});
    EXPECT_EQ(nstest::calls("hoste"), 0) << "the file's entry answers";
    EXPECT_EQ(addrs(lookup("hoste.other.org").get()), V{"10.7.7.7"});
    EXPECT_EQ(nstest::calls("hoste.other.org"), 2) << "the resolver is asked again";

    nstest::script("gone", "gone", {"10.8.8.8"});
    ASSERT_TRUE(lookup("gone"));
    ns_forgetAnswersByName_("gone");
    ASSERT_TRUE(lookup("gone"));
    EXPECT_EQ(nstest::calls("gone"), 2) << "a name the file lacks goes as a whole";
    ns_forgetAnswersByName_("nosuch");  // no entry: nothing happens

    ns_deleteEntryByName_("hostd");
    EXPECT_FALSE(lookup("hostd")) << "the file is loaded once";
}

// The file is the cluster's word on the names it lists: a refresh keeps
// its answer whatever a resolver says, and asks none.
TEST_F(HostsFile, ARefreshKeepsTheFilesAnswer) {
    EXPECT_EQ(addrs(lookup("hosta", NS_REFRESH).get()), V{"10.1.1.5"});
    nstest::script("hosta", "hosta", {"10.9.9.9"});
    EXPECT_EQ(addrs(lookup("hosta", NS_REFRESH).get()), V{"10.1.1.5"});
    pfClockSet(1000000 + 10 * 86400, 0);
    EXPECT_EQ(addrs(lookup("hosta").get()), V{"10.1.1.5"}) << "still pinned";
    EXPECT_EQ(nstest::calls("hosta"), 0);
}

TEST_F(HostsFile, DisabledPreloadReadsTheFileOnEachLookup) {
    start({{"disable", "y"}});
    EXPECT_EQ(canon("host2"), "host2");
    EXPECT_EQ(canon("rack-alias"), "host3");
    EXPECT_EQ(addrs(lookup("hostb").get()), (V{"10.1.1.6", "10.1.1.7"}));
    EXPECT_EQ(addrs(lookup("nodebx").get()), V{"10.1.1.9"}) << "one letter is compared";
    EXPECT_EQ(addrs(lookup("host12.dom").get()), V{}) << "host[1-3] has no 12";
    // hostc is hostd's alias on a later line: its own line comes first.
    EXPECT_EQ(addrs(lookup("hostc").get()), (V{"10.1.2.1", "10.1.2.2"}));
    EXPECT_EQ(canon("hostc"), "hostc");

    testutil::writeFile(dir_.file("hosts"), "10.7.7.7 hosta\n");
    EXPECT_EQ(addrs(lookup("hosta").get()), V{"10.7.7.7"}) << "the file is read again";
    EXPECT_EQ(nstest::calls("hosta"), 0);

    char buf[32];
    EXPECT_STREQ(ns_getHostNameByNameNoCache_("HOSTA", buf, sizeof buf), "hosta");
    nstest::script("elsewhere", "Elsewhere.Example", {"10.0.0.1"});
    EXPECT_STREQ(ns_getHostNameByNameNoCache_("elsewhere", buf, sizeof buf), "elsewhere.example");
    EXPECT_EQ(ns_getHostNameByNameNoCache_("nosuch", buf, sizeof buf), nullptr);
}

// A hosts file saved as UTF-8 "with signature": its first line counts,
// loaded or read on each look-up, and nothing is said of it.
TEST_F(HostsFile, AByteOrderMarkBeforeTheFirstLineIsReadPast) {
    testutil::writeFile(dir_.file("hosts"),
                        "\xEF\xBB\xBF"
                        "10.1.4.1 first\n10.1.4.2 second\n");
    for (const char* disable : {"n", "y"}) {
        SCOPED_TRACE(disable);
        start({{"disable", disable}});
        EXPECT_EQ(addrs(lookup("first").get()), V{"10.1.4.1"});
        EXPECT_EQ(addrs(lookup("second").get()), V{"10.1.4.2"});
        EXPECT_EQ(reverse("10.1.4.1"), "first");
        // (The fixture's own file, read first, has faults of its own.)
        const std::string firstLine = dir_.file("hosts") + "(1)";
        EXPECT_FALSE(nstest::logged(firstLine));
        for (const std::string& w : ns_hostsFileWarnings_())
            EXPECT_EQ(w.find(firstLine), std::string::npos) << w;
    }
}

// A range that stands for a billion names is refused, naming the file and
// line, before any name is made; the rest of the file still counts.
TEST_F(HostsFile, ARangePastTheExpansionLimitIsRefused) {
    testutil::writeFile(dir_.file("hosts"),
                        "10.1.3.1 big[1-999999999]\n10.1.3.2 after alias[1-65537]\n"
                        "10.1.3.3 edge[1-65536]\n");
    for (const char* disable : {"n", "y"}) {
        SCOPED_TRACE(disable);
        start({{"disable", disable}});
        EXPECT_FALSE(lookup("big7")) << "the line is ignored";
        EXPECT_EQ(addrs(lookup("edge65536").get()), V{"10.1.3.3"});
        if (*disable == 'n') {
            EXPECT_EQ(addrs(lookup("after").get()), V{"10.1.3.2"});
            EXPECT_TRUE(nstest::logged(dir_.file("hosts") +
                                       "(1): host-name range big[1-999999999] stands for more "
                                       "than 65536 names"));
            EXPECT_TRUE(nstest::logged("(2): host-name range alias[1-65537] stands for more"));
            // Kept for the daemon, whose log is not open yet when the file is read.
            bool kept = false;
            for (const std::string& w : ns_hostsFileWarnings_())
                kept = kept || w.find("range big[1-999999999]") != std::string::npos;
            EXPECT_TRUE(kept);
        }
    }
}

TEST_F(HostsFile, ReverseReader) {
    EXPECT_EQ(reverse("10.1.1.5"), "hosta");
    EXPECT_EQ(reverse("10.1.1.8"), "host1");
    EXPECT_EQ(reverse("10.1.1.7"), "hostb");
    EXPECT_EQ(reverse("10.1.2.3"), "") << "a line with only an address names nothing";
    EXPECT_EQ(reverse("10.9.9.9"), "");

    struct sockaddr_in6 mapped = {};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:10.1.1.5", &mapped.sin6_addr);
    char buf[4];
    ASSERT_EQ(getNiFromNQXHostFileBySockaddr(reinterpret_cast<struct sockaddr*>(&mapped), buf,
                                             sizeof buf),
              0);
    EXPECT_STREQ(buf, "hos") << "cut to the buffer";
    EXPECT_EQ(getNiFromNQXHostFileBySockaddr(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(getNiFromNQXHostFileBySockaddr(reinterpret_cast<struct sockaddr*>(&mapped), buf, 0),
              -1);
}

// A process that may ask no reverse look-up (a configuration check) loads
// the names without the address index; the first reverse look-up reads the
// file for it once, and the answers are those of an index built at load.
TEST_F(HostsFile, AnIndexLeftToTheFirstReverseLookUpAnswersAsOneBuiltAtLoad) {
    const std::string path = dir_.file("hosts");
    testutil::writeFile(path, "10.3.0.1 alpha\n10.3.0.2 beta b2\n10.3.0.1 alpha-again\n");
    ASSERT_TRUE(testutil::stampSecondsAgo(path, 100));
    const std::vector<std::pair<const char*, const char*>> answers = {
        {"10.3.0.1", "alpha"}, {"10.3.0.2", "beta"}, {"10.3.0.3", ""}};
    struct OnDemand {
        explicit OnDemand(int on) { ns_setAddrIndexOnDemand_(on); }
        ~OnDemand() { ns_setAddrIndexOnDemand_(0); }
    };
    for (int onDemand : {0, 1}) {
        SCOPED_TRACE(onDemand);
        OnDemand mode(onDemand);
        start({});
        EXPECT_EQ(ns_hostsAddrIndexBuilds_(), onDemand ? 0u : 1u);
        EXPECT_EQ(canon("b2"), "beta") << "the names are loaded all the same";
        for (int round = 0; round < 3; round++)
            for (const auto& [addr, name] : answers)
                EXPECT_EQ(reverse(addr), name) << addr;
        EXPECT_EQ(ns_hostsAddrIndexBuilds_(), 1u);
    }
}

// The reverse reader answers from the addresses the load indexed; the file
// is read again only when it is another file, or its size or time stamps
// moved, also when it changed right after it was indexed.
TEST_F(HostsFile, ReverseAnswersFollowTheFileWithoutReadingItPerLookup) {
    const std::string path = dir_.file("hosts");
    writeHosts("10.3.0.1 alpha\n10.3.0.2 beta\n10.3.0.1 alpha-again\n");
    start({});
    const unsigned loaded = ns_hostsAddrIndexBuilds_();
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(reverse("10.3.0.1"), "alpha");
        EXPECT_EQ(reverse("10.3.0.2"), "beta");
        EXPECT_EQ(reverse("10.3.0.3"), "");
    }
    EXPECT_EQ(ns_hostsAddrIndexBuilds_(), loaded) << "lookups never read the file";

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::pair<const char*, const char*>> answers;
    } steps[] = {
        {"rewritten in place, same size",
         [&] { writeHosts("10.3.0.1 gamma\n10.3.0.2 delta\n10.3.0.1 alpha-again\n"); },
         {{"10.3.0.1", "gamma"}, {"10.3.0.2", "delta"}}},
        {"replaced by another file",
         [&] {
             testutil::writeFile(path + ".new", "10.3.0.3 eps\n10.3.0.2 zeta\n");
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
             settleHosts();
         },
         {{"10.3.0.1", ""}, {"10.3.0.2", "zeta"}, {"10.3.0.3", "eps"}}},
        {"removed", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }, {{"10.3.0.2", ""}}},
        {"back again", [&] { writeHosts("10.3.0.9 eta\n"); }, {{"10.3.0.9", "eta"}}},
        {"changed just after it was indexed, same size",
         [&] {
             testutil::writeFile(path, "10.3.0.9 the\n");
             EXPECT_EQ(reverse("10.3.0.9"), "the");
             testutil::writeFile(path, "10.3.0.9 tau\n");
         },
         {{"10.3.0.9", "tau"}}},
    };
    for (Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (const auto& [addr, name] : step.answers)
            EXPECT_EQ(reverse(addr), name) << addr;
    }
}

// A large cluster's file: every address answers with the name of its own
// first line, under its IPv4-mapped form too, however far the index grew;
// a file read again answers only for what it holds now.
TEST_F(HostsFile, EveryAddressOfALargeFileAnswersItsFirstLine) {
    const int n = 3000;
    auto addr = [](int i) {
        return "10.5." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    };
    std::string text;
    for (int i = 0; i < n; i++)
        text += addr(i) + " n" + std::to_string(i) + "\n";
    for (int i = 0; i < n; i += 7)
        text += addr(i) + " later" + std::to_string(i) + "\n";
    writeHosts(text.c_str());
    start({});
    for (int i = 0; i < n; i++)
        ASSERT_EQ(reverse(addr(i).c_str()), "n" + std::to_string(i)) << addr(i);
    EXPECT_EQ(reverse("10.5.12.1"), "") << "past the last line";
    EXPECT_EQ(reverse("10.6.0.1"), "");
    struct sockaddr_in6 mapped = {};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ("::ffff:" + addr(n - 1)).c_str(), &mapped.sin6_addr);
    char buf[64];
    ASSERT_EQ(getNiFromNQXHostFileBySockaddr(reinterpret_cast<struct sockaddr*>(&mapped), buf,
                                             sizeof buf),
              0);
    EXPECT_STREQ(buf, ("n" + std::to_string(n - 1)).c_str());

    writeHosts("10.5.0.2 only\n");
    EXPECT_EQ(reverse("10.5.0.2"), "only");
    for (int i : {0, 2, n / 2, n - 1})
        EXPECT_EQ(reverse(addr(i).c_str()), "") << addr(i);
}

// A pass of the loop holds the file's look: one look serves every reverse
// look-up of the pass, a look-up outside a hold looks again, and holds
// nest.
TEST_F(HostsFile, AHeldLookSeesTheFileOnceAPass) {
    const std::string path = dir_.file("hosts");
    writeHosts("10.4.0.1 alpha\n");
    start({});
    {
        nsHostsFileLookHold pass;
        EXPECT_EQ(reverse("10.4.0.1"), "alpha");
        writeHosts("10.4.0.1 beta\n");
        {
            nsHostsFileLookHold inner;
            EXPECT_EQ(reverse("10.4.0.1"), "alpha");
        }
        EXPECT_EQ(reverse("10.4.0.1"), "alpha") << "the inner hold ended the outer one";
    }
    EXPECT_EQ(reverse("10.4.0.1"), "beta");
    {
        nsHostsFileLookHold pass;
        EXPECT_EQ(reverse("10.4.0.1"), "beta");
        ASSERT_EQ(unlink(path.c_str()), 0);
        EXPECT_EQ(reverse("10.4.0.1"), "beta");
    }
    EXPECT_EQ(reverse("10.4.0.1"), "");
    {
        // A pass that begins without the file keeps that look too.
        nsHostsFileLookHold pass;
        EXPECT_EQ(reverse("10.4.0.1"), "");
        writeHosts("10.4.0.1 gamma\n");
        EXPECT_EQ(reverse("10.4.0.1"), "");
    }
    EXPECT_EQ(reverse("10.4.0.1"), "gamma");
}

// Passes that follow each other share the last look for up to a second of
// the monotonic clock: a change is seen once the look is that old, or by
// a look-up outside a hold at once.
TEST_F(HostsFile, HeldPassesShareALookForASecond) {
    const std::string path = dir_.file("hosts");
    writeHosts("10.4.0.1 alpha\n");
    start({});
    pfClockSet(1000000, 5000);
    auto heldReverse = [] {
        nsHostsFileLookHold pass;
        return reverse("10.4.0.1");
    };
    EXPECT_EQ(heldReverse(), "alpha");
    const unsigned built = ns_hostsAddrIndexBuilds_();
    writeHosts("10.4.0.1 beta\n");
    pfClockAdvance(999);
    EXPECT_EQ(heldReverse(), "alpha") << "a look of 999 ms ago still stands";
    EXPECT_EQ(ns_hostsAddrIndexBuilds_(), built);
    pfClockAdvance(1);
    EXPECT_EQ(heldReverse(), "beta") << "a look of a second ago is taken again";
    writeHosts("10.4.0.1 gamma\n");
    EXPECT_EQ(heldReverse(), "beta");
    EXPECT_EQ(reverse("10.4.0.1"), "gamma") << "outside a hold the file is looked at";
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(heldReverse(), "gamma") << "the look outside the hold stands for the next pass";
    pfClockAdvance(1000);
    EXPECT_EQ(heldReverse(), "");
    writeHosts("10.4.0.1 delta\n");
    EXPECT_EQ(heldReverse(), "") << "a missing file's look stands too";
    pfClockAdvance(1000);
    EXPECT_EQ(heldReverse(), "delta");
}

TEST_F(HostsFile, IPv6LinesWhileIPv6AddressesAreEnabled) {
    // A system's hosts file copied whole: its IPv6 lines are passed over
    // while IPv6 is off, and nothing is said of them.
    testutil::writeFile(dir_.file("hosts"),
                        "::1 localhost ip6-localhost\nff02::1 ip6-allnodes\nfd00::5 six\n"
                        "10.2.2.2 six\n");
    start({});
    EXPECT_EQ(addrs(lookup("six").get()), V{"10.2.2.2"}) << "IPv6 text is refused while off";
    for (const char* six : {"<::1>", "<ff02::1>", "<fd00::5>"}) {
        EXPECT_FALSE(nstest::logged(six)) << six;
        for (const std::string& w : ns_hostsFileWarnings_())
            EXPECT_EQ(w.find(six), std::string::npos) << w;
    }
    setIPv6Enabled_(1);
    start({});
    V got = addrs(lookup("six").get());
    EXPECT_EQ(got.size(), 2u);
    EXPECT_NE(std::find(got.begin(), got.end(), "fd00::5"), got.end());
}

// The lines that give asked names an address: any letter case, aliases and
// ranges, in file order; a name asked twice is named for each asking, in
// the order asked.  A large cluster asks every host at once.
TEST_F(HostsFile, TheLinesOfAskedNamesInFileOrder) {
    writeHosts(
        "127.0.0.1 localhost h0\n"
        "10.1.1.5 hosta hosta-alias\n"
        "10.1.1.6\tHostB\n"
        "::1 six-loop\n"
        "10.1.1.8 host[1-3] rack-alias\n"
        "10.1.1.9\n"
        "bad-address hosta\n"
        "127.1.2.3 hostb # again\n");
    const std::vector<std::string> asked = {"hostb", "H0",       "rack-alias", "HOSTB",
                                            "host2", "six-loop", "absent"};
    struct Row {
        int line;
        std::string addr, name;
        bool loopback;
    };
    const std::vector<Row> want = {
        {1, "127.0.0.1", "H0", true},    {3, "10.1.1.6", "hostb", false},
        {3, "10.1.1.6", "HOSTB", false}, {4, "::1", "six-loop", true},
        {5, "10.1.1.8", "host2", false}, {5, "10.1.1.8", "rack-alias", false},
        {8, "127.1.2.3", "hostb", true}, {8, "127.1.2.3", "HOSTB", true},
    };
    const std::vector<hostsFileNameLine> got = ns_hostsFileLinesOf_(asked);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].line, want[i].line);
        EXPECT_EQ(got[i].addr, want[i].addr);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].loopback, want[i].loopback);
    }
    EXPECT_TRUE(ns_hostsFileLinesOf_({}).empty());

    // Every host of a file asked at once, in another order and case: each
    // found on its own line.
    std::string big;
    std::vector<std::string> all;
    for (int i = 0; i < 2000; i++) {
        big += "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1 n" +
               std::to_string(i) + "\n";
        all.push_back("N" + std::to_string(1999 - i));
    }
    writeHosts(big.c_str());
    const std::vector<hostsFileNameLine> lines = ns_hostsFileLinesOf_(all);
    ASSERT_EQ(lines.size(), all.size());
    for (size_t i = 0; i < lines.size(); i += 97) {
        EXPECT_EQ(lines[i].line, static_cast<int>(i) + 1);
        EXPECT_EQ(lines[i].name, "N" + std::to_string(i));
    }
}

TEST_F(HostsFile, MissingFileIsAMiss) {
    testutil::TempDir empty;
    nstest::Options o;
    o.text["hostsDir"] = empty.path();
    nstest::start(o);
    EXPECT_FALSE(lookup("hosta"));
    EXPECT_EQ(nstest::calls("hosta"), 1);
    EXPECT_EQ(getAiFromNQXHostFileByName("hosta"), nullptr);

    // A path through a regular file cannot be opened either.
    o.text["hostsDir"] = dir_.file("hosts");
    nstest::start(o);
    EXPECT_FALSE(lookup("hostb"));
}

}  // namespace
