// The registered-hosts cache: its file (comments, bad lines, the path
// forms, whole rewrites), registration rules (same address, takeover,
// identifiers, unsafe fields), the lookups through the name-service cache,
// and a second process seeing an update.
#include "msg/reghosts.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "msg/namecache.h"
#include "msg/testhooks.h"
#include "msg/testsupport/nstest.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"
#include "util/logger.h"

namespace {

using nstest::addrs;
using V = std::vector<std::string>;

using nstest::List;

const char kFile[] =
    "# registered hosts\n"
    "float1\t10.3.0.1\n"
    "FLOAT2.dom.com 10.3.0.2 S-1-5-21   # with an identifier\n"
    "float3\n"
    "   # only a comment\n"
    "\n"
    "float4 10.3.0.4 sid4 extra fields\n";

class RegHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("reghostscache");
        testutil::writeFile(path_, kFile);
        start({{"regFloat", "y"}});
    }
    void TearDown() override {
        pfClockReal();
        ns_resetCache_();
    }
    void start(std::map<std::string, std::string> text, unsigned mask = LC_TRACE) {
        nstest::Options o;
        o.text = std::move(text);
        o.text["cacheFileDir"] = dir_.path();
        o.text["strip"] = "dom.com";
        o.debugMask = mask;
        nstest::start(o);
    }
    static List lookup(const char* name) { return List(ns_getAddrinfoByName_(name)); }
    V fileLines() {
        V lines = testutil::readLines(path_);
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    testutil::TempDir dir_;
    std::string path_;
};

TEST_F(RegHosts, FileWithCommentsAndBadLinesAnswersFirst) {
    nstest::script("float1", "elsewhere", {"10.9.9.9"});
    EXPECT_EQ(addrs(lookup("float1").get()), V{"10.3.0.1"}) << "registered hosts come first";
    List two = lookup("Float2.DOM.com");
    EXPECT_EQ(addrs(two.get()), V{"10.3.0.2"});
    EXPECT_STREQ(two->ai_canonname, "float2");
    EXPECT_EQ(addrs(lookup("float4").get()), V{"10.3.0.4"});
    EXPECT_FALSE(lookup("float3"));
    EXPECT_TRUE(nstest::logged("Bad record at line for host <float3>, ignored"));
    EXPECT_EQ(nstest::calls("float1"), 0);
    EXPECT_EQ(nstest::calls("float3"), 1);

    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.3.0.2", &sin.sin_addr);
    char buf[32];
    ASSERT_EQ(getNiFromRegHostsCacheFileBySockaddr(reinterpret_cast<struct sockaddr*>(&sin), buf,
                                                   sizeof buf),
              0);
    EXPECT_STREQ(buf, "float2");
    inet_pton(AF_INET, "10.3.0.3", &sin.sin_addr);
    EXPECT_EQ(getNiFromRegHostsCacheFileBySockaddr(reinterpret_cast<struct sockaddr*>(&sin), buf,
                                                   sizeof buf),
              -1);
}

// The table holds at most REGHOSTS_MAX names: past it a new name is
// refused while every name registered within REGHOSTS_STALE_SECS, and
// takes the place of the one seen least recently once that one has gone
// that long without registering.  A name already held, or an address
// taken over, still goes in.  Addresses and names are found by index.
// Every sender here answered a round trip: only those count.
TEST_F(RegHosts, TheTableIsBounded) {
    pfClockSet(1000000, 0);
    ASSERT_TRUE(lookup("float1"));  // loads the file: float1, float2, float4
    EXPECT_EQ(regHostsRegister("float1", "10.3.0.1", nullptr, true), 1);
    EXPECT_EQ(regHostsRegister("float2", "10.3.0.2", "S-1-5-21", true), 1);
    EXPECT_EQ(regHostsRegister("float4", "10.3.0.4", "sid4", true), 1);
    const auto nameOf = [](int i) { return "fl" + std::to_string(i); };
    // A block's worth of names in each /24, a wider block's in each /16.
    const auto addrOf = [](int i) {
        const int perBlock = static_cast<int>(REGHOSTS_PER_BLOCK);
        const int perWide = static_cast<int>(REGHOSTS_PER_WIDE_BLOCK) / perBlock;
        const int block = i / perBlock;
        return "10." + std::to_string(50 + block / perWide) + "." +
               std::to_string(block % perWide) + "." + std::to_string(1 + i % perBlock);
    };
    const int fill = static_cast<int>(REGHOSTS_MAX) - 3;
    for (int i = 0; i < fill; i++)
        ASSERT_EQ(regHostsRegister(nameOf(i).c_str(), addrOf(i).c_str(), nullptr, true), 0) << i;
    EXPECT_EQ(regHostsCount(), static_cast<size_t>(REGHOSTS_MAX));
    EXPECT_EQ(regHostsRegister("late", "10.6.0.1", nullptr, true), -2);
    EXPECT_EQ(regHostsRegister("fl7", "10.6.0.2", nullptr, true), 0) << "a name held";
    EXPECT_EQ(regHostsRegister("taker", addrOf(8).c_str(), nullptr, true), 0) << "an address held";
    EXPECT_EQ(regHostsCount(), static_cast<size_t>(REGHOSTS_MAX));

    // Every name but float1 registers again later; float1 then is the
    // stalest and gives way once it has gone long enough unseen.
    pfClockSet(1000000 + REGHOSTS_STALE_SECS - 10, 0);
    EXPECT_EQ(updateRegHostsCacheFileMapItem("float2", "10.3.0.2", "S-1-5-21"), 1);
    EXPECT_EQ(updateRegHostsCacheFileMapItem("float4", "10.3.0.4", "sid4"), 1);
    for (int i = 0; i < fill; i++)
        if (i != 7 && i != 8) {
            ASSERT_EQ(updateRegHostsCacheFileMapItem(nameOf(i).c_str(), addrOf(i).c_str(), nullptr),
                      1)
                << i;
        }
    EXPECT_EQ(updateRegHostsCacheFileMapItem("fl7", "10.6.0.2", nullptr), 1);
    EXPECT_EQ(updateRegHostsCacheFileMapItem("taker", addrOf(8).c_str(), nullptr), 1);
    EXPECT_EQ(updateRegHostsCacheFileMapItem("late", "10.6.0.1", nullptr), -2);
    pfClockSet(1000000 + REGHOSTS_STALE_SECS, 0);
    EXPECT_EQ(regHostsRegister("late", "10.6.0.1", nullptr, true), 0);
    EXPECT_EQ(regHostsCount(), static_cast<size_t>(REGHOSTS_MAX));
    EXPECT_FALSE(lookup("float1")) << "the stalest name made room";
    EXPECT_EQ(addrs(lookup("late").get()), V{"10.6.0.1"});
    EXPECT_EQ(updateRegHostsCacheFileMapItem("later", "10.6.0.3", nullptr), -2)
        << "the rest were seen within the time";

    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    char buf[64];
    for (const auto& [addr, name] : std::vector<std::pair<std::string, std::string>>{
             {"10.6.0.1", "late"}, {addrOf(8), "taker"}, {"10.6.0.2", "fl7"}}) {
        inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
        ASSERT_EQ(getNiFromRegHostsCacheFileBySockaddr(reinterpret_cast<struct sockaddr*>(&sin),
                                                       buf, sizeof buf),
                  0)
            << addr;
        EXPECT_EQ(std::string(buf), name);
    }
    for (const std::string& gone : {std::string("10.3.0.1"), addrOf(7)}) {
        inet_pton(AF_INET, gone.c_str(), &sin.sin_addr);
        EXPECT_EQ(getNiFromRegHostsCacheFileBySockaddr(reinterpret_cast<struct sockaddr*>(&sin),
                                                       buf, sizeof buf),
                  -1)
            << gone;
    }
    ASSERT_EQ(dumpRegHostsCacheFile(), 0);
    EXPECT_EQ(testutil::readLines(path_).size(), static_cast<size_t>(REGHOSTS_MAX));
}

// One address block (an IPv4 /24, an IPv4-mapped IPv6 address's /24, an
// IPv6 /64) holds at most REGHOSTS_PER_BLOCK names: past it a new name of
// the block is refused while the block's names are fresh, and the block's
// stalest gives way once it has gone REGHOSTS_STALE_SECS unseen; other
// blocks still register.  A name already in the block, or an address
// taken over, still goes in.  Every sender here answered a round trip.
TEST_F(RegHosts, EachAddressBlockIsBounded) {
    pfClockSet(2000000, 0);
    const int perBlock = static_cast<int>(REGHOSTS_PER_BLOCK);
    struct Block {
        const char* what;
        std::function<std::string(int)> addr;  // address i of the block
        std::string outsider;                  // an address of the next block
    };
    const std::vector<Block> blocks = {
        {"IPv4 /24", [](int i) { return "10.7.1." + std::to_string(i + 1); }, "10.7.2.1"},
        {"IPv4-mapped", [](int i) { return "::ffff:10.8.1." + std::to_string(i + 1); }, "10.8.2.1"},
        {"IPv6 /64", [](int i) { return "fd00:1:2:3::" + std::to_string(i + 1); }, "fd00:1:2:4::1"},
    };
    for (size_t k = 0; k < blocks.size(); k++) {
        const Block& b = blocks[k];
        SCOPED_TRACE(b.what);
        const auto nameOf = [&](int i) {
            return "bl" + std::to_string(k) + "x" + std::to_string(i);
        };
        for (int i = 0; i < perBlock; i++)
            ASSERT_EQ(regHostsRegister(nameOf(i).c_str(), b.addr(i).c_str(), nullptr, true), 0)
                << i;
        const size_t held = regHostsCount();
        EXPECT_EQ(
            regHostsRegister(nameOf(perBlock).c_str(), b.addr(perBlock).c_str(), nullptr, true),
            -3);
        EXPECT_EQ(regHostsCount(), held);
        // A name of the block moves inside it, and a new name takes over
        // an address of the block.
        EXPECT_EQ(regHostsRegister(nameOf(0).c_str(), b.addr(perBlock + 1).c_str(), nullptr, true),
                  0);
        EXPECT_EQ(regHostsRegister("taker", b.addr(1).c_str(), nullptr, true), 0);
        // Another block is not this one's.
        EXPECT_EQ(regHostsRegister(nameOf(perBlock).c_str(), b.outsider.c_str(), nullptr, true), 0);
        // A name of another block does not move into a full one.
        EXPECT_EQ(
            regHostsRegister(nameOf(perBlock).c_str(), b.addr(perBlock + 2).c_str(), nullptr, true),
            -3);
        ASSERT_EQ(regHostsRegister("taker", "10.9.9.9", nullptr, true), 0);
    }
    // The first block full again; once its names have gone long enough
    // unseen, the stalest gives way.
    ASSERT_EQ(regHostsRegister("filler", "10.7.1.201", nullptr, true), 0);
    EXPECT_EQ(regHostsRegister("newcomer", "10.7.1.200", nullptr, true), -3);
    pfClockSet(2000000 + REGHOSTS_STALE_SECS, 0);
    EXPECT_EQ(regHostsRegister("newcomer", "10.7.1.200", nullptr, true), 0);
    EXPECT_EQ(addrs(lookup("newcomer").get()), V{"10.7.1.200"});
    EXPECT_FALSE(lookup("bl0x2")) << "the block's stalest made room";
}

// A wider block (an IPv4 /16) holds at most REGHOSTS_PER_WIDE_BLOCK names
// whose senders answered a round trip, whatever its /24s hold.  A name
// whose sender has not answered one counts against no bound: past a bound
// the least recently seen such name gives way to a newcomer, answered or
// not, so that a forger's stream never shuts out another client.  Nor
// does such a registration change the name or the address of one whose
// sender answered; once the name registers from its address over a round
// trip, it counts.
TEST_F(RegHosts, NamesWhoseSendersHaveNotAnsweredCountAgainstNoBound) {
    pfClockSet(3000000, 0);
    const int perBlock = static_cast<int>(REGHOSTS_PER_BLOCK);
    const int blocks = static_cast<int>(REGHOSTS_PER_WIDE_BLOCK) / perBlock;
    const auto addrIn = [](int wide, int block, int i) {
        return "10." + std::to_string(wide) + "." + std::to_string(block) + "." +
               std::to_string(1 + i);
    };
    for (int answered : {1, 0}) {
        const int wide = answered ? 60 : 70;
        for (int k = 0; k < blocks; k++)
            for (int i = 0; i < perBlock; i++) {
                const std::string name =
                    "w" + std::to_string(wide) + "x" + std::to_string(k) + "x" + std::to_string(i);
                ASSERT_EQ(
                    regHostsRegister(name.c_str(), addrIn(wide, k, i).c_str(), nullptr, answered),
                    0)
                    << name;
            }
    }
    const size_t held = regHostsCount();
    struct Step {
        const char* what;
        const char* name;
        std::string addr;
        bool answered;
        int result;
        size_t count;  // names held after it
    };
    const Step steps[] = {
        {"a new /24 of a full wider block", "n1", addrIn(60, blocks, 0), true, -3, held},
        {"the same from a sender that has not answered", "n1", addrIn(60, blocks, 0), false, -3,
         held},
        {"another wider block", "n2", addrIn(61, 0, 0), true, 0, held + 1},
        {"a wider block full of names that count for nothing", "n3", addrIn(70, blocks, 0), true, 0,
         held + 1},
        {"a full /24 of them, from a sender that has not answered", "n4", addrIn(70, 1, 200), false,
         0, held + 1},
        {"a forged move of a name that counts", "w60x0x0", addrIn(70, 2, 201), false, -5, held + 1},
        {"a forged name at the address of one that counts", "n5", addrIn(60, 0, 1), false, -5,
         held + 1},
        {"its own move", "w60x0x0", addrIn(61, 0, 1), true, 0, held + 1},
        {"a name that counted for nothing answers from its address", "n4", addrIn(70, 1, 200), true,
         1, held + 1},
        {"then it too keeps its address", "n6", addrIn(70, 1, 200), false, -5, held + 1},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        EXPECT_EQ(regHostsRegister(st.name, st.addr.c_str(), nullptr, st.answered), st.result);
        EXPECT_EQ(regHostsCount(), st.count);
    }
    // Those that gave way were the least recently seen of their scopes.
    EXPECT_FALSE(lookup("w70x0x0"));
    EXPECT_FALSE(lookup("w70x1x0"));
    EXPECT_TRUE(lookup("w70x1x1"));
    EXPECT_TRUE(lookup("w60x0x1"));
}

// The guard's names and addresses are never registered, and names the
// table held before the guard knew them are not answered.
TEST_F(RegHosts, TheGuardsHostsAreNeitherRegisteredNorAnswered) {
    static std::vector<std::string> known;
    known = {"10.3.0.1", "configured", "10.4.0.9"};
    setRegHostsGuard_([](const char* name, const char* addr) {
        for (const std::string& k : known)
            if ((name != nullptr && k == name) || (addr != nullptr && k == addr))
                return 1;
        return 0;
    });
    struct Reset {
        ~Reset() { setRegHostsGuard_(nullptr); }
    } reset;
    // float1 (10.3.0.1) came from the file: it is not answered, by name
    // or by address.
    EXPECT_FALSE(lookup("float1"));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    char buf[64];
    inet_pton(AF_INET, "10.3.0.1", &sin.sin_addr);
    EXPECT_EQ(getNiFromRegHostsCacheFileBySockaddr(reinterpret_cast<struct sockaddr*>(&sin), buf,
                                                   sizeof buf),
              -1);
    EXPECT_EQ(updateRegHostsCacheFileMapItem("configured", "10.4.0.1", nullptr), -4);
    EXPECT_EQ(updateRegHostsCacheFileMapItem("floaty", "10.4.0.9", nullptr), -4);
    EXPECT_EQ(updateRegHostsCacheFileMapItem("floaty", "10.4.0.8", nullptr), 0);
    EXPECT_EQ(addrs(lookup("floaty").get()), V{"10.4.0.8"});
    // Another entry of the file is answered as before.
    EXPECT_EQ(addrs(lookup("float4").get()), V{"10.3.0.4"});
}

TEST_F(RegHosts, RegistrationRules) {
    ASSERT_TRUE(lookup("float1"));  // loads the file
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    EXPECT_EQ(updateRegHostsCacheFileMapItem("float1", "10.3.0.1", nullptr), 1);
    EXPECT_EQ(updateRegHostsCacheFileMapItem("FLOAT1.dom.com", "10.3.0.1", "any"), 1)
        << "already registered, even with another identifier";
    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "nothing to write";

    struct {
        const char* name;
        const char* addr;
        const char* sid;
        int want;
    } cases[] = {
        {"float2", "10.3.0.22", nullptr, -1},    // stored with an identifier
        {"float2", "10.3.0.22", "S-other", -1},  // a different one
        {"float2", "10.3.0.22", "S-1-5-21", 0},  // the same one
        {"float1", "10.3.0.11", "S-new", 0},     // none stored: anything goes
        {"float1", "10.3.0.12", "S-new", 0},     // now it must match
        {"float1", "10.3.0.13", nullptr, -1},
        {"bad name", "10.3.0.5", nullptr, -1},  // would change the file's lines
        {"evil\n10.0.0.1", "10.3.0.5", nullptr, -1},
        {"float5", "10.3.0.5\tx", nullptr, -1},
        {"float5", "10.3.0.5", "s#1", -1},
        {nullptr, "10.3.0.5", nullptr, -1},
        {"float5", nullptr, nullptr, -1},
        {"", "10.3.0.5", nullptr, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updateRegHostsCacheFileMapItem(c.name, c.addr, c.sid), c.want)
            << (c.name ? c.name : "(null)") << " " << (c.addr ? c.addr : "(null)");

    // Taking over an address drops the name that held it.
    EXPECT_EQ(updateRegHostsCacheFileMapItem("Float6.dom.com", "10.3.0.4", nullptr), 0);
    ASSERT_EQ(dumpRegHostsCacheFile(), 0);
    EXPECT_EQ(fileLines(),
              (V{"float1\t10.3.0.12\tS-new", "float2\t10.3.0.22\tS-1-5-21", "float6\t10.3.0.4"}));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(addrs(lookup("float6").get()), V{"10.3.0.4"});
    EXPECT_FALSE(lookup("float4"));

    // No temporary file is left beside it.
    DIR* d = opendir(dir_.path().c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.' || strlen(e->d_name) > 2)
            entries += std::string(e->d_name) == "." || std::string(e->d_name) == ".." ? 0 : 1;
    closedir(d);
    EXPECT_EQ(entries, 1);
}

TEST_F(RegHosts, FailedWriteLeavesTheOldFileWhole) {
    ASSERT_TRUE(lookup("float1"));
    ASSERT_EQ(unlink(path_.c_str()), 0);
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    testutil::writeFile(path_ + "/keep", "x");  // a non-empty directory cannot be replaced
    EXPECT_EQ(updateRegHostsCacheFileMapItem("float7", "10.3.0.7", nullptr), 0);
    EXPECT_EQ(dumpRegHostsCacheFile(), -1);
    DIR* d = opendir(dir_.path().c_str());
    ASSERT_NE(d, nullptr);
    int temps = 0;
    while (struct dirent* e = readdir(d))
        temps += strncmp(e->d_name, ".reghostscache.", 15) == 0;
    closedir(d);
    EXPECT_EQ(temps, 0);
}

TEST_F(RegHosts, PathForms) {
    testutil::TempDir hosts;
    std::string missing = dir_.file("missing");
    ASSERT_EQ(mkdir(dir_.file("cl1").c_str(), 0755), 0);
    struct {
        std::map<std::string, std::string> opts;
        const char* cluster;
        std::string want;
    } cases[] = {
        {{{"regFloat", "y"}}, nullptr, dir_.file("reghostscache")},
        {{{"regHosts", "Y"}}, "cl1", dir_.file("cl1/zeb/reghostscache")},
        {{{"regHosts", "y"}, {"hostsDir", hosts.path()}},
         nullptr,
         hosts.path() + "/../reghostscache"},
        {{{"regFloat", "y"}, {"hostsDir", hosts.path()}, {"cacheFileDir", missing}},
         nullptr,
         hosts.path() + "/../reghostscache"},
        {{{"regFloat", "n"}, {"regHosts", "no"}, {"hostsDir", hosts.path()}}, nullptr, ""},
        {{{"regHosts", "y"}, {"cacheFileDir", missing}}, nullptr, ""},
    };
    for (auto& c : cases) {
        nstest::Options o;
        o.text = c.opts;
        if (!o.text.count("cacheFileDir"))
            o.text["cacheFileDir"] = dir_.path();
        nstest::start(o);
        if (c.cluster)
            setRegHostsCacheCluster_(c.cluster);
        const char* p = getRegHostsCacheFilePath();
        EXPECT_EQ(p ? p : "", c.want) << c.want;
        if (c.want.empty()) {
            EXPECT_EQ(dumpRegHostsCacheFile(), -1);
        }
    }
}

TEST_F(RegHosts, BothFlagsOffSkipTheFile) {
    start({});
    EXPECT_FALSE(lookup("float1"));
    EXPECT_EQ(nstest::calls("float1"), 1);
    EXPECT_EQ(getRegHostsCacheFilePath(), nullptr);
}

TEST_F(RegHosts, FallbackAfterTheResolverFollowsTheFile) {
    // The registered-hosts cache alone, without a cluster name: the file
    // sits beside the hosts directory.
    ASSERT_EQ(mkdir(dir_.file("etc").c_str(), 0755), 0);
    start({{"regHosts", "y"}, {"hostsDir", dir_.file("etc")}});
    nstest::script("float1", "float1", {"10.8.8.8"});
    std::string beside = dir_.file("etc/../reghostscache");
    EXPECT_EQ(std::string(getRegHostsCacheFilePath()), beside);

    EXPECT_EQ(addrs(lookup("float1").get()), V{"10.8.8.8"}) << "the resolver answers first";
    EXPECT_EQ(addrs(lookup("float4").get()), V{"10.3.0.4"}) << "then the registered hosts";
    EXPECT_EQ(nstest::calls("float4"), 1);
    EXPECT_EQ(addrs(lookup("float4").get()), V{"10.3.0.4"});
    EXPECT_EQ(nstest::calls("float4"), 1) << "remembered";

    // The host moves: the remembered answer gives way once the file changes.
    EXPECT_EQ(updateRegHostsCacheFileMapItem("float4", "10.3.0.44", "sid4"), 0);
    ASSERT_EQ(dumpRegHostsCacheFile(), 0);
    EXPECT_EQ(addrs(lookup("float4").get()), V{"10.3.0.44"});
}

// Runs body in a child process with a cache of its own; the child's exit
// status is the number of failed checks.
int inChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(RegHosts, ASecondProcessSeesAnUpdate) {
    ASSERT_TRUE(lookup("float1"));
    EXPECT_FALSE(lookup("float9"));

    // Another process registers a host and writes the file.
    EXPECT_EQ(inChild([] {
                  return (updateRegHostsCacheFileMapItem("float9", "10.3.0.9", nullptr) != 0) +
                         (dumpRegHostsCacheFile() != 0);
              }),
              0);
    EXPECT_EQ(addrs(lookup("float9").get()), V{"10.3.0.9"});

    // This process moves it; a fresh process sees the move.
    EXPECT_EQ(updateRegHostsCacheFileMapItem("float9", "10.3.0.99", nullptr), 0);
    ASSERT_EQ(dumpRegHostsCacheFile(), 0);
    std::string dir = dir_.path();
    EXPECT_EQ(inChild([dir] {
                  ns_resetCache_();
                  nstest::Options o;
                  o.text = {{"regFloat", "y"}, {"cacheFileDir", dir}};
                  nstest::start(o);
                  List l(ns_getAddrinfoByName_("float9"));
                  return addrs(l.get()) == V{"10.3.0.99"} ? 0 : 1;
              }),
              0);
}

TEST_F(RegHosts, OneEntryForCaseAndStrippedSuffix) {
    EXPECT_EQ(updateRegHostsCacheFileMapItem("Host1", "10.4.0.1", nullptr), 0);
    EXPECT_EQ(updateRegHostsCacheFileMapItem("host1", "10.4.0.2", nullptr), 0);
    EXPECT_EQ(updateRegHostsCacheFileMapItem("host1.DOM.com", "10.4.0.3", nullptr), 0);
    ASSERT_EQ(dumpRegHostsCacheFile(), 0);
    V lines = fileLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("host1\t", 0) == 0; }),
              1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "host1\t10.4.0.3"), lines.end());
}

}  // namespace
