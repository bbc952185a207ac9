// The master-candidate list and the parameter switches.  Names resolve
// through a scripted resolver; the local host's name is VIRTUAL_HOSTNAME.
#include "msg/masterlist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "msg/namecache.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

// hosta, hostb and hostc resolve to official names in example.com;
// localhost resolves too (a list must still drop it); a name matches with or
// without its domain; anything else fails.
int scripted(const char* name, int, nsAnswer* out) {
    static const char* const known[] = {"hosta", "hostb", "hostc", "localhost"};
    for (const char* k : known) {
        if (!hostNameMatch_(name, k))
            continue;
        out->canonName = std::string(k) + (strcmp(k, "localhost") ? ".example.com" : "");
        struct sockaddr_storage ss = {};
        auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        out->addrs.push_back(ss);
        return 0;
    }
    return EAI_NONAME;
}

using testutil::setParam;

class MasterList : public ::testing::Test {
  protected:
    void SetUp() override {
        ns_setResolver_(scripted);
        zebEnabled = 0;
        resetMasterList_();
    }
    void TearDown() override {
        for (int row = 0; row < NQP_ROW_COUNT; row++)
            setParam(row, nullptr);
        resetMasterList_();
    }
    testutil::EnvVar me_{"VIRTUAL_HOSTNAME", "hostb"};
};

TEST_F(MasterList, SameHostInAnotherCaseGivesOneEntryAndLeavesIgnored) {
    setParam(NQP_NQX_MASTER_LIST, "\"hosta\" \"HOSTA\"");
    nqerrno = 0;
    ASSERT_EQ(parseMasterList_(), 0);
    EXPECT_EQ(nqerrno.load(), NQE_IGNORED);
    EXPECT_EQ(getMasterListCount_(), 1);
    EXPECT_STREQ(getMasterListEntry_(0), "hosta.example.com");
    EXPECT_STREQ(nqParamValue(NQP_NQX_MASTER_LIST), " hosta   HOSTA ")
        << "the quotes become blanks in place";
    EXPECT_EQ(isMasterListUndefined_(), 0) << "the local host hostb is not a candidate";
}

TEST_F(MasterList, OnlyLocalhostFailsAndALaterCallParsesAgain) {
    setParam(NQP_NQX_MASTER_LIST, "localhost LOCALHOST.localdomain");
    EXPECT_EQ(parseMasterList_(), -1);
    EXPECT_EQ(nqerrno.load(), NQE_NOT_ENOUGH_HOSTS);
    EXPECT_EQ(getMasterListCount_(), 0);

    setParam(NQP_NQX_MASTER_LIST, "hostb");
    ASSERT_EQ(parseMasterList_(), 0);
    EXPECT_EQ(getMasterListCount_(), 1);
    EXPECT_EQ(isMasterListUndefined_(), 1) << "hostb is the local host";
    setParam(NQP_NQX_MASTER_LIST, "hostc");
    EXPECT_EQ(parseMasterList_(), 0) << "a built list is kept";
    EXPECT_STREQ(getMasterListEntry_(0), "hostb.example.com");
}

TEST_F(MasterList, EmptyOrUnknownLocalNameFails) {
    setParam(NQP_NQX_MASTER_LIST, "   ");
    EXPECT_EQ(parseMasterList_(), -1);
    EXPECT_EQ(nqerrno.load(), NQE_NOT_ENOUGH_HOSTS);

    testutil::EnvVar noName("VIRTUAL_HOSTNAME", nullptr);  // the real name does not resolve
    setParam(NQP_NQX_MASTER_LIST, "hosta");
    EXPECT_EQ(parseMasterList_(), -1);
    EXPECT_EQ(nqerrno.load(), NQE_NOT_ENOUGH_HOSTS);
    EXPECT_EQ(getMasterListCount_(), 0);
}

TEST_F(MasterList, UnsetListMakesEveryHostACandidate) {
    ASSERT_EQ(parseMasterList_(), 0);
    EXPECT_EQ(getMasterListCount_(), 0);
    EXPECT_EQ(isMasterListUndefined_(), 1);
}

TEST_F(MasterList, RanksLookupsAndFreedEntries) {
    setParam(NQP_NQX_MASTER_LIST, "hostc nosuchhost hosta.example.com hostb");
    nqerrno = 0;
    ASSERT_EQ(parseMasterList_(), 0);
    EXPECT_EQ(nqerrno.load(), NQE_IGNORED) << "the unresolvable word is dropped";
    ASSERT_EQ(getMasterListCount_(), 3);
    EXPECT_EQ(isMasterListUndefined_(), 1);
    EXPECT_EQ(getMasterListIndex_("HOSTC"), 0);
    EXPECT_EQ(getMasterListIndex_("hosta"), 1);
    EXPECT_EQ(getMasterListIndex_("hostb.example.com"), 2);
    EXPECT_EQ(static_cast<uint16_t>(getMasterListIndex_("hostd")), 0xFFFF);
    EXPECT_EQ(static_cast<uint16_t>(getMasterListIndex_(nullptr)), 0xFFFF);
    EXPECT_EQ(getMasterListEntry_(3), nullptr) << "the count is out of range";
    EXPECT_EQ(getMasterListEntry_(-1), nullptr);
    EXPECT_EQ(isMasterListHost_("hosta"), 1);
    EXPECT_EQ(isMasterListHost_(nullptr), 0);

    freeMasterListEntry_(1);
    EXPECT_EQ(getMasterListEntry_(1), nullptr);
    EXPECT_EQ(getMasterListCount_(), 3);
    EXPECT_EQ(isMasterListHost_("hosta"), 0);
    EXPECT_EQ(getMasterListIndex_("hostb"), 2);
}

TEST_F(MasterList, ZebModeReadsTheZebKey) {
    zebEnabled = 1;
    setParam(NQP_NQX_MASTER_LIST, "hosta");
    setParam(NQP_ZEB_MASTER_LIST, "hostc hostb");
    ASSERT_EQ(parseMasterList_(), 0);
    EXPECT_EQ(getMasterListCount_(), 2);
    EXPECT_STREQ(getMasterListEntry_(0), "hostc.example.com");
    EXPECT_EQ(isFirstMasterCandidate_("hostc"), 1);
    EXPECT_EQ(isFirstMasterCandidate_("hostb"), 0);
    zebEnabled = 0;
    EXPECT_EQ(isFirstMasterCandidate_("hosta"), 1);
}

TEST(HpcExtensions, WordTable) {
    struct {
        const char* text;
        int bits;
    } cases[] = {
        {nullptr, 0x8008},
        {"", 0x8008},
        {"short_pidlist NO_HOST_RUSAGE", 0x9},
        {"NO_CUMULATIVE_RUSAGE", 0x8000},
        {"NO_CUMULATIVE_RUSAGE cumulative_rusage", 0x8008},
        {"unknown_word", 0x8008},
        {"SHORT_EVENTFILE TV_SGIQAM DISP_RES_USAGE_LIMITS RESERVE_BY_STARTTIME", 0x8008 | 0x36},
        {"ORUN_WITH_TOPOLOGY NQB_WPQ_AUTHENTICATION NQB_WPQ_ALLOCATION TASK_SWAPLIMIT",
         0x8008 | 0x3C0},
        {"TASK_MEMLIMIT SCH_SERIAL_JOB_SAME NQB_HCLOSE_BY_RXD QAM_REQUEUE_SELECT_TIMEOUT "
         "QAM_RXD_PING_ENH NO_HOST_RUSAGE",
         0x8 | 0x7C00},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseHpcExtensions_(c.text), c.bits) << (c.text ? c.text : "(null)");
}

class Switches : public MasterList {};

TEST_F(Switches, NonPrivilegedPortsDecidesOnceAndWarnsOnABadValue) {
    struct {
        const char* wem;
        const char* ports;
        int want;
        bool warns;
    } cases[] = {
        {nullptr, nullptr, 1, false}, {"y", "n", 1, false},        {nullptr, "n", 0, false},
        {nullptr, "Y", 1, false},     {nullptr, "maybe", 1, true}, {"no", "N", 0, false},
    };
    testutil::TempDir dir;
    nq_openlog("roq", dir.path().c_str(), 0, "LOG_DEBUG");
    std::string logPath = dir.file("roq.log.hostb.txt");
    for (const auto& c : cases) {
        resetMasterList_();
        setParam(NQP_ZEB_SIMPLIFIED_WEM, c.wem);
        setParam(NQP_NQX_NON_PRIVILEGED_PORTS, c.ports);
        size_t before = testutil::exists(logPath) ? testutil::readFile(logPath).size() : 0;
        EXPECT_EQ(nonPrivilegedPorts(), c.want) << (c.ports ? c.ports : "(unset)");
        std::string added =
            testutil::exists(logPath) ? testutil::readFile(logPath).substr(before) : "";
        EXPECT_EQ(added.find("nonPrivilegedPorts(): NQX_NON_PRIVILEGED_PORTS has invalid "
                             "value.") != std::string::npos,
                  c.warns)
            << added;
        setParam(NQP_NQX_NON_PRIVILEGED_PORTS, c.want ? "n" : "y");
        EXPECT_EQ(nonPrivilegedPorts(), c.want) << "decided once";
    }
}

TEST_F(Switches, RoqPortAcceptsOneTo65535AndMirrorsThePair) {
    struct {
        int zeb;
        const char* zebPort;
        const char* nqxPort;
        uint16_t want;
    } cases[] = {
        {0, nullptr, nullptr, 0},  {0, nullptr, "7869", 7869}, {0, "1111", "7869", 7869},
        {1, "1111", "7869", 1111}, {1, nullptr, "7869", 7869}, {0, nullptr, "70000", 0},
        {0, nullptr, "0", 0},      {0, nullptr, "-1", 0},      {0, nullptr, "65535", 65535},
        {0, nullptr, "12ab", 0},   {0, nullptr, "1", 1},
    };
    for (const auto& c : cases) {
        resetMasterList_();
        zebEnabled = c.zeb;
        setParam(NQP_ZEB_ROQ_PORT, c.zebPort);
        setParam(NQP_NQX_ROQ_PORT, c.nqxPort);
        EXPECT_EQ(ntohs(getRoqPort_()), c.want) << c.zeb << " " << (c.zebPort ? c.zebPort : "-")
                                                << " " << (c.nqxPort ? c.nqxPort : "-");
    }
    resetMasterList_();
    zebEnabled = 0;
    setParam(NQP_NQX_ROQ_PORT, "7869");
    EXPECT_EQ(ntohs(getRoqPort_()), 7869);
    setRoqPortText_("8000");
    EXPECT_STREQ(nqParamValue(NQP_ZEB_ROQ_PORT), "8000");
    EXPECT_EQ(ntohs(getRoqPort_()), 7869) << "a decided port stays";
}

TEST_F(Switches, SmallSwitches) {
    EXPECT_EQ(isIPv6Enabled_(), 0);
    setIPv6Support_("Yes");
    EXPECT_EQ(isIPv6Enabled_(), 1);
    setIPv6Support_("no");
    EXPECT_EQ(isIPv6Enabled_(), 0);
    setIPv6Support_(nullptr);
    EXPECT_EQ(isIPv6Enabled_(), 0);

    EXPECT_EQ(isPrivPortKeptForRoot_(), 0);
    EXPECT_EQ(isPrivPortForcedForRoot_(), 0);
    setPrivPortKeptForRoot_();
    setPrivPortForcedForRoot_();
    EXPECT_EQ(isPrivPortKeptForRoot_(), getuid() == 0 ? 1 : 0);
    EXPECT_EQ(isPrivPortForcedForRoot_(), getuid() == 0 ? 1 : 0);

    EXPECT_EQ(isGetConfFromRoq_(), 0);
    setParam(NQP_NQX_GET_CONF, "roq");
    EXPECT_EQ(isGetConfFromRoq_(), 1);
    EXPECT_STREQ(nqParamValue(NQP_ZEB_GET_CONF), "roq") << "mirrored";
    zebEnabled = 1;
    setParam(NQP_ZEB_GET_CONF, "file");
    EXPECT_EQ(isGetConfFromRoq_(), 0) << "the ZEB_ key wins in zeb mode";
    EXPECT_STREQ(nqParamValue(NQP_NQX_GET_CONF), "file");

    EXPECT_STREQ(setUserDomain_("CORP"), "CORP");
    EXPECT_STREQ(setUserDomain_(nullptr), "CORP");
    setStrictChecking_("Y");
    EXPECT_STREQ(nqParamValue(NQP_NQX_STRICT_CHECKING), "Y");

    EXPECT_EQ(isVrConfigured_(), 0);
    setParam(NQP_NQX_TRVNX_INSTALL_DIR, "/opt/t");
    EXPECT_EQ(isVrConfigured_(), 1);
    EXPECT_STREQ(getTrvnxInstallDir_(), "/opt/t");
    EXPECT_EQ(getVrConfDir_(), nullptr);

    struct {
        const char* text;
        int want;
    } timeouts[] = {{nullptr, 5}, {"-3", 5}, {"abc", 5}, {"", 5}, {"0", 0}, {"12", 12}};
    for (const auto& t : timeouts) {
        setParam(NQP_NQX_VR_TIMEOUT, t.text);
        EXPECT_EQ(getVrTimeout_(), t.want) << (t.text ? t.text : "(unset)");
    }

    setOperationMode_(3);
    EXPECT_EQ(getOperationMode_(), 3);
    logBadNqxHostNetFIlters(nullptr, "extra");  // nothing is ever rejected
}

}  // namespace

namespace {

// A list written with other separators than blanks reads as one name that
// resolves nowhere: the separators it has are named as they are.
TEST_F(MasterList, SeparatorsOtherThanBlanksAreNamedAsTheyAre) {
    const struct {
        const char* list;
        const char* says;
    } cases[] = {
        {"hosta,hostb", "separated by blanks, not commas: write \"hosta hostb\""},
        {"hosta;", "separated by blanks, not semicolons: write \"hosta \""},
        {"hosta;hostb,hostc",
         "separated by blanks, not commas or semicolons: write \"hosta hostb hostc\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        resetMasterList_();
        setParam(NQP_NQX_MASTER_LIST, c.list);
        (void)parseMasterList_();
        std::string whys;
        for (const masterListSkip& skip : getMasterListSkipped_())
            whys += skip.why + "\n";
        EXPECT_NE(whys.find(c.says), std::string::npos) << whys;
    }
}

}  // namespace
