// The name-cache dump: one host by its short name, the whole cache, the
// empty cache, negative entries, appended file sections, the log form, and
// the address-list lines and growing text it is built from.
#include "msg/nsdump.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/testsupport/nstest.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"
#include "util/logger.h"

namespace {

using nstest::List;

class NameDump : public ::testing::Test {
  protected:
    void SetUp() override {
        tzset();
        nstest::start({});  // the clock stands at 1000000 (Jan 12 13:46:40 1970 UTC)
        nstest::script("hosta.x.com", "hosta.x.com", {"10.0.0.1", "10.0.0.2"});
        nstest::script("hostb", "hostb", {"fe80::1"});
        nstest::scriptError("gone", EAI_NONAME);
    }
    void TearDown() override {
        pfClockReal();
        ns_resetCache_();
    }
    static void resolve(const char* name) { List l(ns_getAddrinfoByName_(name)); }
    testutil::EnvVar tz_{"TZ", "UTC"};
    testutil::TempDir dir_;
};

const char kLineA[] =
    "Key:hosta Host name:hosta.x.com IP:10.0.0.1 Update time:Jan 12 13:46:40 1970";

TEST_F(NameDump, AnEmptyCacheOrAnUnknownHostGivesNothing) {
    std::string path = dir_.file("dump");
    EXPECT_EQ(ns_logHostCache("ALL_HOSTS", path.c_str()), -1);
    EXPECT_TRUE(nstest::logged("3 logAllHostCache: HTAB_NUM_ELEMENTS = 0. There is no entry"));
    EXPECT_EQ(ns_logHostCache("", path.c_str()), -1);
    EXPECT_TRUE(nstest::logged("ns_logHostCache: Failed due to host name is empty."));
    resolve("hosta.x.com");
    EXPECT_EQ(ns_logHostCache("nohost", path.c_str()), -1);
    EXPECT_TRUE(nstest::logged("Host nohost not found in cache."));
    EXPECT_FALSE(testutil::exists(path));
}

TEST_F(NameDump, OneHostByItsShortNameAppendsTitledSections) {
    resolve("hosta.x.com");
    std::string path = dir_.file("dump");
    ASSERT_EQ(ns_logHostCache("hosta.x.com", path.c_str()), 0);
    pfClockAdvance(60 * 1000);
    ASSERT_EQ(ns_logHostCache("HOSTA", path.c_str()), 0);
    std::string want =
        std::string("\nJan 12 13:46:40 1970 Host cache information for host hosta:\n") + kLineA +
        "\n" + "\nJan 12 13:47:40 1970 Host cache information for host hosta:\n" + kLineA + "\n";
    EXPECT_EQ(testutil::readFile(path), want);
}

TEST_F(NameDump, TheWholeCacheSkipsNegativeEntriesButCountsThem) {
    setIPv6Support_("y");
    resolve("gone");  // a negative entry first: no line, no title
    resolve("hosta.x.com");
    resolve("hostb");
    std::string path = dir_.file("dump");
    ASSERT_EQ(ns_logHostCache("ALL_HOSTS", path.c_str()), 0);
    std::vector<std::string> lines = testutil::readLines(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "Jan 12 13:46:40 1970 Host cache information for all hosts:");
    std::string rest = lines[2] + "|" + lines[3];
    EXPECT_NE(rest.find(kLineA), std::string::npos);
    EXPECT_NE(rest.find("Key:hostb Host name:hostb IP:fe80::1 Update time:"), std::string::npos);
    EXPECT_EQ(ns_logHostCache("gone", path.c_str()), 0);  // nothing written
    EXPECT_EQ(testutil::readLines(path).size(), 4u);
    setIPv6Support_("n");
}

TEST_F(NameDump, AnEmptyPathWritesToTheLogAtErrorLevel) {
    resolve("hosta.x.com");
    ASSERT_EQ(ns_logHostCache("hosta", ""), 0);
    EXPECT_TRUE(nstest::logged("3 Host cache information for host hosta:"));
    EXPECT_TRUE(nstest::logged(std::string("3 ") + kLineA));
}

TEST_F(NameDump, AFileThatCannotBeOpenedFails) {
    resolve("hosta.x.com");
    testutil::writeFile(dir_.file("plain"), "x");
    std::string path = dir_.file("plain") + "/dump";  // through a regular file
    EXPECT_EQ(ns_logHostCache("hosta", path.c_str()), -1);
    EXPECT_TRUE(nstest::logged("fopen(" + path + ") Error!"));
    EXPECT_EQ(ns_logHostCache("ALL_HOSTS", path.c_str()), -1);
    EXPECT_TRUE(nstest::logged("logAllHostCache: Total 1 entries, found 1, logged 0."));
    EXPECT_EQ(logOneHostCache(nullptr, "k", "", 0), -1);
    EXPECT_TRUE(nstest::logged("cacheEnt/key null."));
}

TEST_F(NameDump, AddressListsAreLoggedElementByElement) {
    List l(ns_getAddrinfoByName_("hosta.x.com"));
    dumpAddrinfo(l.get(), nullptr, LOG_DEBUG, "the list");
    dumpAddrinfo(nullptr, "caller", LOG_ERR, nullptr);
    EXPECT_TRUE(nstest::logged("7 dumpAddrinfo: the list"));
    EXPECT_TRUE(nstest::logged("ai_addr=<10.0.0.1> ai_canonname=<hosta.x.com>"));
    EXPECT_TRUE(nstest::logged("ai_addr=<10.0.0.2> ai_canonname=<>"));
    EXPECT_TRUE(nstest::logged("3 caller: struct addrinfo pointer is NULL"));
}

TEST(StringCat, GrowsInSteps) {
    stringCatCap cap = {64};
    char* buf = static_cast<char*>(calloc(1, 64));
    std::string want;
    for (int i = 0; i < 40; i++) {
        buf = stringCat(buf, "abcdefg", 5, &cap);
        ASSERT_NE(buf, nullptr);
        want += "abcde";
    }
    EXPECT_EQ(std::string(buf), want);
    EXPECT_GE(cap.size, want.size() + 1);
    EXPECT_EQ(stringCat(buf, nullptr, 3, &cap), nullptr);  // released
    EXPECT_EQ(stringCat(nullptr, "x", 1, &cap), nullptr);
}

}  // namespace
