// The older host-entry cache: slots replaced least recently used first,
// lifetimes in and out of DHCP mode, the hosts file before the resolver,
// lookups by address confirmed by the name's own addresses, set entries,
// peer names with ports, the local name, and the text helpers.
#include "msg/hostentcache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "msg/namecache.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

std::map<std::string, hostEntAnswer> names;   // by name
std::map<std::string, std::string> reverses;  // by dotted address
std::map<std::string, int> nameCalls;

struct in_addr ip(const char* text) {
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

std::string text(const void* addr) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, addr, buf, sizeof buf);
}

int byName(const char* name, hostEntAnswer* out) {
    nameCalls[name]++;
    auto it = names.find(name);
    if (it != names.end()) {
        *out = it->second;
        return 0;
    }
    // Generated hosts for the slot tests: gN is 10.200.x.y.
    if (name[0] == 'g' && isdigit(static_cast<unsigned char>(name[1]))) {
        int n = atoi(name + 1);
        out->name = name;
        std::string a = "10.200." + std::to_string(n / 256) + "." + std::to_string(n % 256);
        out->addrs.push_back(ip(a.c_str()));
        return 0;
    }
    return HOST_NOT_FOUND;
}

int byAddr(const struct in_addr* addr, hostEntAnswer* out) {
    auto it = reverses.find(text(addr));
    if (it == reverses.end())
        return HOST_NOT_FOUND;
    out->name = it->second;
    return 0;
}

void script(const std::string& name, const std::string& official, std::vector<std::string> addrs,
            std::vector<std::string> aliases = {}) {
    hostEntAnswer a;
    a.name = official;
    a.aliases = aliases;
    for (const std::string& t : addrs)
        a.addrs.push_back(ip(t.c_str()));
    names[name] = a;
}

class HostEntCache : public ::testing::Test {
  protected:
    void SetUp() override {
        zebEnabled = 0;
        testutil::writeFile(dir_.file("hosts"),
                            "10.1.1.5 filehost filealias\n"
                            "10.1.1.6 filehost\n"
                            "10.1.1.9 rack[1-3]\n");
        nqParams[NQP_NQX_CONFDIR].value = strdup(dir_.path().c_str());
        pfClockSet(1000000, 0);
        hostEntSetResolver_(byName, byAddr);
        script("hosta", "HostA.dom", {"10.0.0.1", "10.0.0.2"}, {"a-alias"});
        script("hosta.dom", "hosta.dom", {"10.0.0.1", "10.0.0.2"});
        script("victim", "victim", {"10.0.0.7"});
        reverses["10.0.0.1"] = "hosta";
        reverses["10.0.0.66"] = "victim";  // a lie
    }
    void TearDown() override {
        hostEntResetCache_();
        resetParamTables_();
        zebEnabled = 1;
        pfClockReal();
        names.clear();
        reverses.clear();
        nameCalls.clear();
    }
    testutil::TempDir dir_;
};

TEST_F(HostEntCache, NamesResolveOnceAndAnswerUnderAliases) {
    struct hostent* h = Gethostbyname_("HOSTA");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "hosta.dom");  // normalised
    EXPECT_EQ(text(h->h_addr_list[0]), "10.0.0.1");
    EXPECT_EQ(text(h->h_addr_list[1]), "10.0.0.2");
    EXPECT_STREQ(h->h_aliases[0], "a-alias");
    EXPECT_EQ(getHostNSEntByName("a-alias", 0), getHostNSEntByName("hosta.dom", 0));
    EXPECT_EQ(nameCalls["hosta"], 1);
    EXPECT_EQ(isValidHost_("nohost"), 0);
    EXPECT_EQ(nqerrno.load(), NQE_BAD_HOSTNAME);
    EXPECT_EQ(getHostNSEntByName(nullptr, 0), nullptr);
    EXPECT_EQ(nqerrno.load(), NQE_BAD_ARGS);
    EXPECT_EQ(Gethostbyname_(std::string(128, 'x').c_str()), nullptr);
    EXPECT_STREQ(getHostOfficialByName_("hosta"), "hosta.dom");
    EXPECT_EQ(text(getHostFirstAddr_("hosta")), "10.0.0.1");
}

TEST_F(HostEntCache, TheHostsFileAnswersFirstAndAloneWhenTheResolverIsOff) {
    struct hostent* h = getHostEntryByName_("filealias");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "filehost");
    EXPECT_EQ(text(h->h_addr_list[0]), "10.1.1.5");
    EXPECT_EQ(text(h->h_addr_list[1]), "10.1.1.6");  // both lines of the name
    EXPECT_STREQ(getHostOfficialByName_("rack2"), "rack2") << "a range line";
    EXPECT_EQ(nameCalls.count("filealias"), 0u);

    testutil::EnvVar off("DISABLE_HNAME_SERVER", "1");
    EXPECT_EQ(getHostNSEntByName("hosta", 0), nullptr);
    EXPECT_EQ(nqerrno.load(), NQE_BAD_HOSTNAME);
    EXPECT_EQ(nameCalls.count("hosta"), 0u);
    EXPECT_NE(getHostNSEntByName("filehost", HE_FILE_ONLY), nullptr);
}

TEST_F(HostEntCache, TheLeastRecentlyUsedSlotIsReplaced) {
    for (int i = 0; i < HOST_NS_CACHE_SLOTS; i++) {
        ASSERT_NE(getHostNSEntByName(("g" + std::to_string(i)).c_str(), 0), nullptr);
        pfClockAdvance(1000);
    }
    getHostNSEntByName("g0", 0);  // g0 is now the most recent; g1 the oldest
    EXPECT_EQ(nameCalls["g0"], 1);
    ASSERT_NE(getHostNSEntByName("g99999", 0), nullptr);
    getHostNSEntByName("g0", 0);
    getHostNSEntByName("g2", 0);
    EXPECT_EQ(nameCalls["g0"], 1);
    EXPECT_EQ(nameCalls["g2"], 1);
    getHostNSEntByName("g1", 0);  // replaced: asked again
    EXPECT_EQ(nameCalls["g1"], 2);
}

TEST_F(HostEntCache, LifetimesInAndOutOfDhcpMode) {
    getHostNSEntByName("hosta", 0);
    pfClockAdvance(86400 * 1000LL);
    getHostNSEntByName("hosta", 0);
    EXPECT_EQ(nameCalls["hosta"], 1) << "still fresh";
    pfClockAdvance(1000);
    getHostNSEntByName("hosta", 0);
    EXPECT_EQ(nameCalls["hosta"], 2) << "an expired entry reloads outside DHCP mode";
    getHostNSEntByName("hosta", HE_RELOAD);
    EXPECT_EQ(nameCalls["hosta"], 3);
}

TEST_F(HostEntCache, DhcpEntriesExpireAtOnceButReloadOnlyWhenAsked) {
    nqParams[NQP_NQX_DHCP_ENV].value = strdup("y");
    ASSERT_NE(getHostNSEntByName("hosta", 0), nullptr);
    EXPECT_EQ(isHostNSDhcp_(), 1);
    pfClockAdvance(1000);
    getHostNSEntByName("hosta.dom", 0);
    EXPECT_EQ(nameCalls["hosta.dom"], 0);
    getHostNSEntByName("hosta.dom", HE_DHCP_RELOAD);
    EXPECT_EQ(nameCalls["hosta.dom"], 1);
    // A failed reload keeps the old entry.
    names.erase("hosta.dom");
    pfClockAdvance(1000);
    struct hostent* h = Gethostbyname_("hosta.dom");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(text(h->h_addr_list[0]), "10.0.0.1");
}

TEST_F(HostEntCache, AddressesNameOnlyHostsThatHoldThem) {
    struct in_addr a = ip("10.0.0.1");
    struct hostent* h = getHostEntryByAddr_(&a);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "hosta.dom");
    EXPECT_EQ(text(h->h_addr_list[1]), "10.0.0.2");

    struct in_addr liar = ip("10.0.0.66");
    EXPECT_EQ(getHostEntryByAddr_(&liar), nullptr);
    EXPECT_EQ(nqerrno.load(), NQE_BAD_HOSTNAME);
    struct hostent* v = Gethostbyname_("victim");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(text(v->h_addr_list[0]), "10.0.0.7");
    EXPECT_EQ(v->h_addr_list[1], nullptr);

    struct in_addr file = ip("10.1.1.6");
    EXPECT_STREQ(getHostOfficialByAddr_(&file), "filehost");
    unsigned char bytes[4] = {10, 1, 1, 5};
    ASSERT_NE(Gethostbyaddr_(bytes, 4), nullptr);
    EXPECT_EQ(Gethostbyaddr_(bytes, 16), nullptr);
}

TEST_F(HostEntCache, SetEntriesAndClientsWithoutAddress) {
    struct in_addr a = ip("10.5.5.5");
    char* list[] = {reinterpret_cast<char*>(&a), nullptr};
    char* aliases[] = {nullptr};
    char name[] = "Client9";
    struct hostent in = {name, aliases, AF_INET, 4, list};
    hostNSCacheEnt* e = setHostEntry_(&in);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->hent.h_name, "client9");
    EXPECT_EQ(getHostNSEntByName("client9", 0), e);
    EXPECT_EQ(nameCalls.count("client9"), 0u);

    char* none[] = {nullptr};
    char noaddr[] = "roamer";
    struct hostent client = {noaddr, aliases, AF_INET, 4, none};
    ASSERT_NE(setHostEntry_(&client), nullptr);
    EXPECT_NE(getHostNSEntByName("roamer", 0), nullptr);
    EXPECT_EQ(Gethostbyname_("roamer"), nullptr);  // a client without address
}

TEST_F(HostEntCache, PeerNamesCarryForeignPorts) {
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr = ip("10.0.0.1");
    peer.sin_port = htons(6879);
    struct hostent* h = GethostbyaddrPort_(&peer, htons(6879));
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "hosta.dom");
    peer.sin_port = htons(40001);
    h = GethostbyaddrPort_(&peer, htons(6879));
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "hosta.dom:40001");
    // The cached entry keeps its own name.
    EXPECT_STREQ(getHostOfficialByName_("hosta"), "hosta.dom");
    EXPECT_STREQ(sockAddr2Str_(&peer), "10.0.0.1:40001");
}

TEST_F(HostEntCache, PortsOfHostPortNames) {
    struct {
        const char* text;
        int id;
        int want;
    } cases[] = {
        {"hosta:6879", 0, 6879}, {"hosta:6879", 2, 6881}, {"hosta:6879", 5, 6879},
        {"hosta", 0, -1},        {nullptr, 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Getportbyhost_(c.text, c.id), c.want) << (c.text ? c.text : "(null)") << c.id;
}

TEST_F(HostEntCache, TheLocalNameComesFromTheOptionTheEnvironmentOrTheHost) {
    ns_setMyHostName_(1, "virt1");
    EXPECT_STREQ(virtualHostName(), "virt1");
    ns_setMyHostName_(0, nullptr);
    {
        testutil::EnvVar env("VIRTUAL_HOSTNAME", "envname");
        EXPECT_STREQ(virtualHostName(), "envname");
    }
    testutil::EnvVar env("VIRTUAL_HOSTNAME", nullptr);
    char host[128] = "";
    gethostname(host, sizeof host);
    EXPECT_EQ(virtualHostName(), nullptr);  // not a known host yet
    script(host, "me.dom", {"10.9.9.9"});
    EXPECT_STREQ(virtualHostName(), "me.dom");
    EXPECT_STREQ(cutAtFirstDot_(host), std::string(host).substr(0, strcspn(host, ".")).c_str());
}

}  // namespace
