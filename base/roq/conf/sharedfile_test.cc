// The shared file reader: the checksum, the choice and the retrying open of
// the file, the section loop with "#include" files, the HostType, HostModel
// and Cluster sections, and the bundled sample cluster's shared file.
#include "base/roq/conf/sharedfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/roq/conf/testsupport/sharedfixture.h"

using testutil::EnvVar;
using testutil::SharedFileFixture;

namespace {

const char kHostType[] = "Begin HostType\nTYPENAME\nNTX64\nEnd HostType\n";
const char kHostModel[] =
    "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\nX64 60 (EM64T_2400_IntelRXeon)\n"
    "End HostModel\n";
const char kResource[] =
    "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
    "fs Boolean - - (File server)\nEnd Resource\n";
const char kCluster[] = "Begin Cluster\nCLUSTERNAME SERVERS\nalpha (roqhost)\nEnd Cluster\n";

std::string minimal() {
    return std::string(kHostType) + kHostModel + kResource + kCluster;
}

using SharedFile = SharedFileFixture;

int count(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos)
            n++;
    return n;
}

long elapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - since)
                                 .count());
}

}  // namespace

TEST_F(SharedFile, CheckSumVectors) {
    struct Case {
        const char* text;
        int sum;
    } cases[] = {
        {"abc\n", 5},
        {"a b c\n", 5},
        {"(abc)\n", 5},
        {"[a]\t(b) c   \n", 5},
        {"bac\n", 5},  // order within a line does not count
        {"x\ny\n", 4112},
        {"y\nx\n", 61967},
        {"# comment\n\nx   # trailing\n\n\ny\n", 4112},
        {"x\\\n\n", 15},  // a continued line is still one line
        // A byte-order mark before the first line is no part of it; the
        // same bytes later in the file are a line's own.
        {"\xEF\xBB\xBFx\ny\n", 4112},
        {"\xEF\xBB\xBF\n\nx\ny\n", 4112},
        {"x\n\xEF\xBB\xBFy\n", 29147},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint16_t sum = 1;
        ASSERT_EQ(configCheckSum(write("f", c.text).c_str(), &sum), 0);
        EXPECT_EQ(sum, c.sum);
    }
    // A line of brackets only is still a line.
    uint16_t a = 0, b = 0;
    configCheckSum(write("a", "abc\n").c_str(), &a);
    configCheckSum(write("b", "abc\n[]\n").c_str(), &b);
    EXPECT_NE(a, b);

    uint16_t s = 0;
    EXPECT_EQ(configCheckSum(dir_.file("none").c_str(), &s), -1);
    EXPECT_TRUE(log_.has("configCheckSum(): Cannot open '" + dir_.file("none") + "'"));
}

TEST_F(SharedFile, CheckSumIgnoresLayoutButNotLineOrder) {
    uint16_t plain = 0, spaced = 0, swapped = 0;
    configCheckSum(write("plain", minimal()).c_str(), &plain);
    std::string layout =
        "# the sample\n\nBegin\tHostType\nTYPENAME   # the key\n  NTX64\nEnd HostType\n\n" +
        std::string(kHostModel) +
        "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
        "fs Boolean - - \\\n ( File server )\nEnd Resource\n" +
        kCluster;
    configCheckSum(write("spaced", layout).c_str(), &spaced);
    EXPECT_EQ(plain, spaced);
    // Two lines in the other order.
    std::string reordered = "Begin HostType\nNTX64\nTYPENAME\nEnd HostType\n" +
                            std::string(kHostModel) + kResource + kCluster;
    configCheckSum(write("swapped", reordered).c_str(), &swapped);
    EXPECT_NE(plain, swapped);
}

TEST_F(SharedFile, ReadsAllSections) {
    std::string path = write("nqx.shared", minimal());
    ASSERT_EQ(readShared(), 0);
    EXPECT_EQ(confCheckResult, 0);

    uint16_t sum = 0;
    configCheckSum(path.c_str(), &sum);
    EXPECT_EQ(sharedCheckSum, sum);

    ASSERT_EQ(allInfo.nTypes, 3);
    EXPECT_STREQ(allInfo.hostTypes[0], "UNKNOWN_AUTO_DETECT");
    EXPECT_STREQ(allInfo.hostTypes[1], "DEFAULT");
    EXPECT_STREQ(allInfo.hostTypes[2], "NTX64");
    ASSERT_EQ(findHostModelNo("X64"), 2);
    EXPECT_FLOAT_EQ(allInfo.cpuFactor[2], 60.0f);

    int fs = findResTableNo("fs");
    ASSERT_GE(fs, 0);
    EXPECT_EQ(allInfo.resTable[fs].flags, RESF_HOSTBASED | RESF_NON_CONSUMABLE | RESF_USER_INDEX);

    clusterNode* c = findClusterByName(clusterNodeList, "alpha");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->nServerAddr, 1);
    EXPECT_EQ(c->status, 0x0C010002u);
    EXPECT_EQ(serversColumnSeen, 1);
}

TEST_F(SharedFile, ZebSharedIsPreferred) {
    write("nqx.shared", minimal());
    testutil::TempDir zeb;
    setNq(NQP_ZEB_CONFDIR, zeb.path().c_str());
    // No zeb.shared there: nqx.shared is read.
    ASSERT_EQ(readShared(), 0);
    EXPECT_NE(findClusterByName(clusterNodeList, "alpha"), nullptr);
    resetClusterRecs_();

    std::string zebText = minimal();
    zebText.replace(zebText.find("alpha"), 5, "zebra");
    testutil::writeFile(zeb.file("zeb.shared"), zebText);
    ASSERT_EQ(readShared(), 0);
    EXPECT_NE(findClusterByName(clusterNodeList, "zebra"), nullptr);
    EXPECT_EQ(findClusterByName(clusterNodeList, "alpha"), nullptr);
}

TEST_F(SharedFile, MissingFileDoesNotWait) {
    setRoq(RQP_ZEB_CONF_RETRY_MAX, "3");
    setRoq(RQP_ZEB_CONF_RETRY_INT, "30");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readShared(), -1);
    EXPECT_LT(elapsedMs(start), 1000);
    EXPECT_FALSE(log_.has("Still trying"));
    EXPECT_TRUE(log_.has("readShared(): Cannot open '" + dir_.file("nqx.shared") + "'"));
}

TEST_F(SharedFile, UnopenableFileIsRetriedThenRefused) {
    // Root opens anything: a symlink loop is what cannot be opened.
    std::string path = dir_.file("nqx.shared");
    ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);

    // Unset: fails at once.
    EXPECT_EQ(readShared(), -1);
    EXPECT_FALSE(log_.has("Still trying"));

    setRoq(RQP_ZEB_CONF_RETRY_MAX, "3");
    setRoq(RQP_ZEB_CONF_RETRY_INT, "0");
    EXPECT_EQ(readShared(), -1);
    // The logger folds the repeats of one text into a count.
    EXPECT_EQ(count(log_.messages(), path + ": Too many levels of symbolic links Still trying ..."),
              1);
    EXPECT_TRUE(log_.has("Last message repeated 2 time(s)."));
    EXPECT_EQ(log_.levelOf("Still trying"), LOG_ERR);
    EXPECT_TRUE(log_.has("readShared(): Cannot open '" + path + "' Too many levels"));
}

TEST_F(SharedFile, RetryWaitFollowsTheHostName) {
    std::string path = dir_.file("dir-file");
    testutil::writeFile(path, "x");
    std::string through = path + "/nqx.shared";  // ENOTDIR
    setRoq(RQP_ZEB_CONF_RETRY_MAX, "1");
    setRoq(RQP_ZEB_CONF_RETRY_INT, "1");
    struct Case {
        const char* host;
        long lowMs, highMs;
    } cases[] = {
        {"h1", 1000, 1900},  // 104 + 49 = 153 -> 31 -> 96: 1066 ms
        // Bytes above 127 count as negative; the factor stays in range:
        // -46 -> 76: 844 ms (not the negative factor's 211 ms).
        {"\xe9\xe9", 800, 1700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EnvVar host("VIRTUAL_HOSTNAME", c.host);
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(confOpen(through.c_str(), "r"), nullptr);
        EXPECT_EQ(errno, ENOTDIR);
        long ms = elapsedMs(start);
        EXPECT_GE(ms, c.lowMs);
        EXPECT_LT(ms, c.highMs);
    }
    EXPECT_TRUE(log_.has(through + ": Not a directory Still trying ..."));
}

TEST_F(SharedFile, HostSectionIsAcceptedWithoutEffect) {
    write("nqx.shared", "Begin Host\nHOSTNAME model\nfoo X64\nEnd Host\n" + minimal());
    ASSERT_EQ(readShared(), 0);
    EXPECT_EQ(confCheckResult, 0);
    EXPECT_TRUE(log_.has("readShared: " + dir_.file("nqx.shared") +
                         "(1): section Host no longer needed in this version, ignored"));
    EXPECT_EQ(log_.levelOf("no longer needed in this version"), LOG_INFO);
}

TEST_F(SharedFile, BadSectionsOnlyWarn) {
    write("nqx.shared", minimal() + "Begin\nx\nEnd\nBegin Bogus\nA\nEnd Bogus\n");
    EXPECT_EQ(readShared(), 0);
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_TRUE(log_.has("Section name expected after Begin; ignoring section"));
    EXPECT_TRUE(log_.has("Invalid section name Bogus; ignoring section"));
}

TEST_F(SharedFile, MissingSectionsAreReported) {
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {std::string(kHostModel) + kResource + kCluster, "HostType section missing or invalid"},
        {std::string(kHostType) + kResource + kCluster, "HostModel section missing or invalid in"},
        {std::string(kHostType) + kHostModel + kCluster,
         "Warning: Resource section missing or invalid in"},
        {std::string(kHostType) + kHostModel + kResource, "Cluster section missing or invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        write("nqx.shared", c.text);
        EXPECT_EQ(readShared(), -1);
        EXPECT_TRUE(log_.has(c.message));
        resetClusterRecs_();
    }
}

TEST_F(SharedFile, IncludedFilesAddTheirSections) {
    std::string inc = write("types.inc", kHostType);
    write("nqx.shared", "#include \"" + inc + "\"\n" + kHostModel + kResource + kCluster);
    ASSERT_EQ(readShared(), 0);
    EXPECT_EQ(confCheckResult, 0);
    EXPECT_EQ(findHostTypeNo("NTX64"), 2);
}

TEST_F(SharedFile, IncludeAfterASectionOnlyWarns) {
    std::string inc = write("more.inc", "Begin HostType\nTYPENAME\nLATE\nEnd HostType\n");
    write("nqx.shared", minimal() + "#include \"" + inc + "\"\n");
    ASSERT_EQ(readShared(), 0);
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_EQ(findHostTypeNo("LATE"), -1);
    EXPECT_TRUE(log_.has("must come before any sections"));
}

TEST_F(SharedFile, RefusedIncludesOnlyWarn) {
    std::string nested = write("nested.inc", "x\n");
    std::string inc = write("inc.inc", "#include \"" + nested + "\"\n" + std::string(kHostType));
    write("nqx.shared", "#include \"relative.inc\"\n#include \"" + dir_.file("absent.inc") +
                            "\"\n#include \"" + inc + "\"\n" + kHostModel + kResource + kCluster);
    ASSERT_EQ(readShared(), 0);
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_EQ(findHostTypeNo("NTX64"), 2);  // the included file's own section still counts
    EXPECT_TRUE(log_.has("already included"));
}

TEST_F(SharedFile, UnclosedSectionInAnIncludedFileFailsTheRead) {
    std::string inc = write("broken.inc", "Begin HostType\nTYPENAME\nNTX64\n");
    write("nqx.shared", "#include \"" + inc + "\"\n" + minimal());
    EXPECT_EQ(readShared(), -1);
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_TRUE(log_.has("readIncludeShared(): " + inc +
                         " around line 3: Section HostType incomplete in include file."));
    EXPECT_EQ(findClusterByName(clusterNodeList, "alpha"), nullptr);  // nothing more was read
}

TEST_F(SharedFile, ReadIncludeLineResults) {
    int hm = 0, res = 0, cl = 0, ht = 0, ok = 1;
    int line = 4;
    std::string good = write("good.inc", kHostType);
    std::string broken = write("broken.inc", "Begin HostType\nTYPENAME\n");
    struct Case {
        std::string rest;
        int result;
    } cases[] = {
        {" \"" + good + "\"", 1},
        {" \"" + broken + "\"", -1},
        {" \"relative\"", 0},
        {" no-quotes", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        std::vector<char> text(c.rest.begin(), c.rest.end());
        text.push_back('\0');
        EXPECT_EQ(
            readIncludeLine(nullptr, &line, "nqx.shared", text.data(), &hm, &res, &cl, &ht, &ok),
            c.result);
    }
    EXPECT_EQ(ht, 1);
}

TEST_F(SharedFile, TypeNameRules) {
    setNq(NQP_NQX_WINDOWS_HOST_TYPES, "NTX86 NTX64 NTIA64 LINUX SOLARIS AIX");
    EXPECT_TRUE(section(dotypelist,
                        "TYPENAME\nLINUX\na.b\n9lives\nLINUX\nok_type\n"
                        "two words\nEnd HostType\n"));
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_GE(findHostTypeNo("LINUX"), 2);
    EXPECT_GE(findHostTypeNo("ok_type"), 2);
    EXPECT_EQ(findHostTypeNo("a.b"), -1);
    EXPECT_EQ(findHostTypeNo("9lives"), -1);
    EXPECT_EQ(allInfo.nTypes, 4);
    EXPECT_STREQ(allInfo.hostTypes[0], "UNKNOWN_AUTO_DETECT");
    EXPECT_STREQ(allInfo.hostTypes[1], "DEFAULT");
    EXPECT_TRUE(log_.has("illegal character (one of ,.!-=+*/[]@:&|{}'`\"), ignoring type a.b"));
    EXPECT_TRUE(log_.has("Type name <9lives> begun with a digit is illegal; ignored"));
    EXPECT_TRUE(
        log_.has("dotypelist(): section: the host type defined by NQX_WINDOWS_HOST_TYPES "
                 "SOLARIS AIX  should also be defined in nqx.shared."));

    // A second section keeps rows 0 and 1 and the rows before it.
    EXPECT_TRUE(section(dotypelist, "TYPENAME\nMORE\nEnd HostType\n"));
    EXPECT_STREQ(allInfo.hostTypes[1], "DEFAULT");
    EXPECT_GE(findHostTypeNo("LINUX"), 2);
    EXPECT_GE(findHostTypeNo("MORE"), 2);
}

// Each name NQX_WINDOWS_HOST_TYPES lists is a built-in Windows type or
// one the shared file defines; another is a finding of the start's check
// (a configuration update that writes it is refused).
TEST_F(SharedFile, WindowsHostTypesMustBeDefined) {
    struct Case {
        const char* setting;
        const char* defined;  // the type the section defines
        bool finding;
    } cases[] = {
        {"NTX64", "T1", false},       {"NTX64 NTX64", "T2", false},
        {"NTX64 NOSUCH", "T3", true}, {"NOSUCH", "T4", true},
        {"a\"b", "T5", true},         {"NTX86 NTX64 NTIA64 LINUX", "LINUX", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        confCheckResult = 0;
        setNq(NQP_NQX_WINDOWS_HOST_TYPES, c.setting);
        EXPECT_TRUE(
            section(dotypelist, std::string("TYPENAME\n") + c.defined + "\nEnd HostType\n"));
        EXPECT_EQ(confCheckResult == -2, c.finding);
    }
}

TEST_F(SharedFile, TypeSectionFaults) {
    struct Case {
        const char* text;
        const char* message;  // null: no message, no warning
    } cases[] = {
        {"End HostType\n", nullptr},
        {"", "Premature EOF in section HostType"},
        {"TYPENAME\nNTX64\n", "Premature EOF in section HostType"},
        {"TYPENAME = x\nEnd HostType\n", "horizontal HostType section not implemented yet"},
        {"NAME\nx\nEnd HostType\n", "keyword line format error for section HostType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        confCheckResult = 0;
        EXPECT_FALSE(section(dotypelist, c.text));
        if (c.message) {
            EXPECT_TRUE(log_.has(c.message));
            EXPECT_EQ(confCheckResult, -2);
        } else {
            EXPECT_EQ(confCheckResult, 0);
        }
    }
}

TEST_F(SharedFile, HostModelRules) {
    EXPECT_TRUE(section(dohostmodel,
                        "MODELNAME CPUFACTOR ARCHITECTURE\n"
                        "Zero 0 -\nNeg -1 -\nWord abc -\n"
                        "Dual 12.5 (EM64T_2000_A EM64T_3000_B)\n"
                        "Plain 3 -\n"
                        "bad.name 1 -\n7up 1 -\n"
                        "End HostModel\n"));
    EXPECT_EQ(confCheckResult, -2);
    for (const char* refused : {"Zero", "Neg", "Word", "bad.name", "7up"})
        EXPECT_EQ(findHostModelNo(refused), -1) << refused;
    EXPECT_TRUE(log_.has("Bad cpuFactor for host model Zero, ignoring line"));
    EXPECT_TRUE(log_.has("Model name <7up> begun with a digit is illegal; ignored"));
    int rows = 0;
    for (int i = 0; i < allInfo.nModels; i++)
        if (strcmp(allInfo.hostModels[i], "Dual") == 0)
            rows++;
    EXPECT_EQ(rows, 2);
    ASSERT_GE(findHostModelNo("Dual"), 0);
    EXPECT_FLOAT_EQ(allInfo.cpuFactor[findHostModelNo("Dual")], 12.5f);
    EXPECT_STREQ(allInfo.hostModels[0], "UNKNOWN_AUTO_DETECT");
    EXPECT_STREQ(allInfo.hostModels[1], "DEFAULT");

    // A second row of a name without an architecture is refused: the
    // factor the master answers for the model stays the first row's.
    EXPECT_TRUE(section(dohostmodel, "MODELNAME CPUFACTOR\nPlain 9\nEnd HostModel\n"));
    EXPECT_TRUE(log_.has("host model Plain multiply defined"));
    ASSERT_GE(findHostModelNo("Plain"), 0);
    EXPECT_FLOAT_EQ(allInfo.cpuFactor[findHostModelNo("Plain")], 3.0f);
}

TEST_F(SharedFile, HostModelSectionFaults) {
    const char* cases[] = {
        "",
        "MODELNAME CPUFACTOR\nX 1\n",
        "MODELNAME = x\nEnd HostModel\n",
        "MODELNAME SPEED\nX 1\nEnd HostModel\n",
        "ARCHITECTURE CPUFACTOR\nX 1\nEnd HostModel\n",  // no name column
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        confCheckResult = 0;
        EXPECT_FALSE(section(dohostmodel, text));
        EXPECT_EQ(confCheckResult, -2);
    }
}

TEST_F(SharedFile, ClusterSectionRules) {
    EXPECT_TRUE(section(doclist,
                        "CLUSTERNAME SERVERS\n"
                        "alpha (alpha1 nowhere alpha2)\n"
                        "alpha (alpha1)\n"
                        "lost (nowhere)\n"
                        "toolong_toolong_toolong_toolong_toolong_ roqhost\n"
                        "one too many\n"
                        "End Cluster\n"));
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_EQ(serversColumnSeen, 1);
    clusterNode* a = findClusterByName(clusterNodeList, "alpha");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nServerAddr, 2);
    EXPECT_EQ(a->clusterNo, 0);
    EXPECT_EQ(a->masterChannel, -1);
    EXPECT_EQ(a->cacheInterval, 60);
    EXPECT_EQ(clusterNodeList, a);
    EXPECT_EQ(a->nextPtr, nullptr);
    EXPECT_TRUE(log_.has("Invalid host nowhere for cluster alpha, ignoring"));
    EXPECT_TRUE(log_.has("Ignoring duplicate cluster alpha"));
    EXPECT_TRUE(log_.has("No server hosts found for cluster lost, ignoring cluster"));
    EXPECT_TRUE(log_.has("doclist(): section around line 5: Ignoring cluster lost"));
    EXPECT_TRUE(log_.has("is too long (maximum is 39 chars); ignoring cluster"));
    EXPECT_TRUE(log_.has("values do not match keys for section cluster, ignoring line"));
}

TEST_F(SharedFile, ClusterSectionWithoutColumns) {
    // No CLUSTERNAME: the whole section is ignored.
    EXPECT_FALSE(section(doclist, "SERVERS\nroqhost\nEnd Cluster\n"));
    EXPECT_TRUE(log_.has("keyword line: key CLUSTERNAME is missing in section cluster"));
    EXPECT_EQ(clusterNodeList, nullptr);
    // No SERVERS: the flag stays 0.
    confCheckResult = 0;
    EXPECT_TRUE(section(doclist, "CLUSTERNAME\nbeta\nEnd Cluster\n"));
    EXPECT_EQ(serversColumnSeen, 0);
    for (const char* text : {"", "CLUSTERNAME = x\nEnd Cluster\n", "CLUSTER\nx\nEnd Cluster\n"}) {
        SCOPED_TRACE(text);
        confCheckResult = 0;
        EXPECT_FALSE(section(doclist, text));
        EXPECT_EQ(confCheckResult, -2);
    }
}

TEST_F(SharedFile, SampleClusterSharedFileReadsWithoutWarnings) {
    // The bundled sample: its servers resolve through the cluster's hosts
    // file, read here the way the name cache reads it.
    const std::string conf = testutil::sampleConfDir();
    static std::vector<std::pair<std::string, std::string>> hosts;
    std::ifstream in(conf + "/hosts");
    ASSERT_TRUE(in.good());
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string addr, name;
        if (words >> addr)
            while (words >> name)
                hosts.emplace_back(name, addr);
    }
    ns_setResolver_([](const char* name, int, nsAnswer* out) {
        for (const auto& [n, a] : hosts) {
            if (n != name)
                continue;
            struct sockaddr_storage ss = {};
            auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            if (inet_pton(AF_INET, a.c_str(), &sin->sin_addr) != 1)
                return EAI_NONAME;
            out->canonName = n;
            out->addrs.push_back(ss);
            return 0;
        }
        return EAI_NONAME;
    });
    setNq(NQP_NQX_CONFDIR, conf.c_str());
    ASSERT_EQ(readShared(), 0);
    EXPECT_EQ(confCheckResult, 0);
    for (const std::string& message : log_.messagesUpTo(LOG_WARNING))
        ADD_FAILURE() << "logged: " << message;
    EXPECT_EQ(serversColumnSeen, 1);
    ASSERT_NE(clusterNodeList, nullptr);
    EXPECT_GE(clusterNodeList->nServerAddr, 1);
    EXPECT_GE(findHostTypeNo("NTX64"), 2);
}
