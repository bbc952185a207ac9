// The cluster file edits on real files: the start and end steps around the
// working copy, the Host-section line edit, the ResourceMap additions and
// removals, the administrators edit, the refusal of values that would
// change the file's structure, and the dynamic host address range.
#include "base/roq/conf/clstedit.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/restable.h"
#include "msg/namecache.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

using testutil::exists;
using testutil::readFile;
using testutil::setParam;
using testutil::writeFile;

// "alias1" is another name of hostq; every other name resolves to itself.
int scriptedResolver(const char* name, int, nsAnswer* out) {
    if (strcmp(name, "nowhere") == 0)
        return EAI_NONAME;
    out->canonName = strcmp(name, "alias1") == 0 ? "hostq" : name;
    struct sockaddr_storage ss = {};
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.9", &sin->sin_addr);
    out->addrs.push_back(ss);
    return 0;
}

// Resources known to the short lists (RESOURCE) and the table (RESOURCEMAP).
void setResources() {
    static char cs[] = "cs", fs[] = "fs", gpu[] = "gpu";
    static char* names[] = {cs, fs, gpu};
    shortInfo.resName = names;
    shortInfo.nRes = 3;
    static resourceDef defs[2];
    snprintf(defs[0].name, sizeof defs[0].name, "lic");
    snprintf(defs[1].name, sizeof defs[1].name, "cs");
    allInfoForTest_().resTable = defs;
    allInfoForTest_().nRes = 2;
}

const char kHostFile[] =
    "Begin ClusterAdmins\n"
    "Administrators = a b\n"
    "End ClusterAdmins\n"
    "\n"
    "Begin Host\n"
    "HOSTNAME  model    type   server r1m  RESOURCES   # columns\n"
    "# hosts\n"
    "hostA1    !        NTX86  1      3.5  (cs)\n"
    "hostA     PC200    NTX86  1      ()   (cs fs)     # keep me\n"
    "\n"
    "hostB     !        !      1      -    ()\n"
    "hostS     !\n"
    "End Host\n"
    "\n"
    "Begin ResourceMap\n"
    "RESOURCENAME  LOCATION\n"
    "End ResourceMap\n";

class ClusterEdit : public ::testing::Test {
  protected:
    void SetUp() override {
        setParam(NQP_NQX_CONFDIR, dir_.path().c_str());
        ns_setResolver_(scriptedResolver);
        setResources();
    }
    void TearDown() override {
        shortInfo.resName = nullptr;
        shortInfo.nRes = 0;
        allInfoForTest_().resTable = nullptr;
        allInfoForTest_().nRes = 0;
        resetParamTables_();
        resetDynamicHostAddrRange_();
    }
    std::string cluster() const { return dir_.file("nqx.cluster.c1"); }
    std::string working() const { return dir_.file(".nqx.cluster.c1"); }
    std::string backup() const { return dir_.file(".nqx.cluster.c1.bak"); }
    // A working copy holding text, as the start step leaves it.
    void startWith(const std::string& text) {
        writeFile(cluster(), text);
        ASSERT_EQ(beginClusterFileChange("c1"), 1);
    }
    // The text with one line replaced by another (or removed when to is "").
    static std::string edited(std::string text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
        return text;
    }

    testutil::TempDir dir_;
    testutil::LogCapture log_;
};

TEST_F(ClusterEdit, StartAndEndStepsGoThroughTheWorkingCopyAndKeepABackup) {
    writeFile(cluster(), kHostFile);
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    EXPECT_EQ(readFile(working()), kHostFile);
    EXPECT_EQ(readFile(backup()), kHostFile);

    char* vars[] = {const_cast<char*>("model")};
    char* vals[] = {const_cast<char*>("PC300")};
    ASSERT_EQ(addHostToClstFile("c1", "hostC", 1, 1, vars, vals), 1);
    EXPECT_EQ(readFile(cluster()), kHostFile) << "the cluster file changes only at the end";
    ASSERT_EQ(endClusterFileChange("c1"), 1);
    EXPECT_EQ(readFile(cluster()), readFile(working()));
    EXPECT_EQ(readFile(backup()), kHostFile);
}

TEST_F(ClusterEdit, TheOrchestrationLayersDirectoryWinsWhenItHoldsTheFile) {
    testutil::TempDir zeb;
    setParam(NQP_ZEB_CONFDIR, zeb.path().c_str());
    writeFile(cluster(), kHostFile);
    // Only the product's file exists: the product's names are used.
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    EXPECT_TRUE(exists(working()));
    EXPECT_FALSE(exists(zeb.file(".zeb.cluster.c1")));

    writeFile(zeb.file("zeb.cluster.c1"), kHostFile);
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    EXPECT_TRUE(exists(zeb.file(".zeb.cluster.c1")));
    EXPECT_TRUE(exists(zeb.file(".zeb.cluster.c1.bak")));
    ASSERT_EQ(addHostToClstFile("c1", "hostB", 0, 0, nullptr, nullptr), 1);
    ASSERT_EQ(endClusterFileChange("c1"), 1);
    EXPECT_EQ(readFile(zeb.file("zeb.cluster.c1")).find("hostB"), std::string::npos);
    EXPECT_EQ(readFile(cluster()), kHostFile);
}

TEST_F(ClusterEdit, StartStepRefusesAWorkingCopyOrBackupThatIsNotAPlainFile) {
    writeFile(cluster(), kHostFile);
    ASSERT_EQ(mkdir(working().c_str(), 0755), 0);
    EXPECT_EQ(beginClusterFileChange("c1"), 0);
    EXPECT_TRUE(log_.has("beginClusterFileChange: stat(" + working() + ") failed."));
    EXPECT_FALSE(exists(backup())) << "nothing is written";
    rmdir(working().c_str());

    writeFile(backup(), "old");
    ASSERT_EQ(link(backup().c_str(), dir_.file("second").c_str()), 0);
    EXPECT_EQ(beginClusterFileChange("c1"), 0);
    EXPECT_FALSE(exists(working()));
    EXPECT_EQ(readFile(dir_.file("second")), "old");
    unlink(dir_.file("second").c_str());

    // A link in the working copy's place is refused, not followed.
    writeFile(dir_.file("elsewhere"), "keep");
    ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), working().c_str()), 0);
    EXPECT_EQ(beginClusterFileChange("c1"), 0);
    EXPECT_EQ(readFile(dir_.file("elsewhere")), "keep");
}

TEST_F(ClusterEdit, MissingOrEmptyFilesAndBadClusterNamesFail) {
    EXPECT_EQ(beginClusterFileChange("c1"), 0);
    EXPECT_TRUE(log_.has("beginClusterFileChange: stat(" + cluster() + ") failed."));
    writeFile(cluster(), "");
    EXPECT_EQ(beginClusterFileChange("c1"), 0);
    EXPECT_TRUE(log_.has("beginClusterFileChange: invalid " + cluster()));
    EXPECT_EQ(endClusterFileChange("c1"), 0);
    EXPECT_TRUE(log_.has("endClusterFileChange: stat(" + working() + ") failed."));
    for (const char* bad : {"", "../c1", ".", "a b"})
        EXPECT_EQ(beginClusterFileChange(bad), 0) << bad;
    EXPECT_EQ(beginClusterFileChange(nullptr), 0);
}

TEST_F(ClusterEdit, ASymlinkedClusterFileStaysALink) {
    testutil::TempDir shared;
    writeFile(shared.file("real.cluster"), kHostFile);
    ASSERT_EQ(chmod(shared.file("real.cluster").c_str(), 0640), 0);
    ASSERT_EQ(symlink(shared.file("real.cluster").c_str(), cluster().c_str()), 0);
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    ASSERT_EQ(addHostToClstFile("c1", "hostB", 0, 0, nullptr, nullptr), 1);
    ASSERT_EQ(endClusterFileChange("c1"), 1);
    struct stat st;
    ASSERT_EQ(lstat(cluster().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(shared.file("real.cluster")),
              edited(kHostFile, "hostB     !        !      1      -    ()\n", ""));
    ASSERT_EQ(stat(shared.file("real.cluster").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ClusterEdit, HostLineEdits) {
    char model[] = "model", type[] = "type", server[] = "server", resource[] = "RESOURCE",
         resmap[] = "RESOURCEMAP", resources[] = "resources", r1m[] = "r1m";
    struct {
        const char* what;
        const char* host;
        int op;
        std::vector<char*> names;
        std::vector<const char*> vals;
        int want;
        std::string from, to;  // the expected change of the file
    } cases[] = {
        {"new host before End with defaults",
         "hostC",
         1,
         {model, resource, resource, resmap},
         {"PC300", "!gpu", "nosuch", "2*lic"},
         1,
         "End Host\n",
         "hostC PC300 ! 1 () (!gpu)\nEnd Host\n"},
        {"new host without variables",
         "hostC",
         1,
         {},
         {},
         1,
         "End Host\n",
         "hostC ! ! 1 () ()\nEnd Host\n"},
        {"existing host keeps brackets and its comment",
         "hostA",
         1,
         {type, model},
         {"LINUX", ""},
         1,
         "hostA     PC200    NTX86  1      ()   (cs fs)     # keep me\n",
         "hostA PC200 LINUX 1 () (cs fs)     # keep me\n"},
        {"resources column from RESOURCE variables",
         "hostB",
         1,
         {resource, resource},
         {"cs", "fs"},
         1,
         "hostB     !        !      1      -    ()\n",
         "hostB ! ! 1 - (cs fs)\n"},
        {"a first resources variable wins, several words make one group",
         "hostB",
         1,
         {resources, resource},
         {"cs fs gpu", "fs"},
         1,
         "hostB     !        !      1      -    ()\n",
         "hostB ! ! 1 - (cs fs gpu)\n"},
        {"multi-word column value is one group",
         "hostB",
         1,
         {r1m},
         {"3.5 4.5"},
         1,
         "hostB     !        !      1      -    ()\n",
         "hostB ! ! 1 (3.5 4.5) ()\n"},
        {"a short line gets defaults for missing columns",
         "hostS",
         1,
         {server},
         {"0"},
         1,
         "hostS     !\n",
         "hostS ! ! 0 () ()\n"},
        {"hostA never matches hostA1 and removal drops the line",
         "hostA",
         0,
         {},
         {},
         1,
         "hostA     PC200    NTX86  1      ()   (cs fs)     # keep me\n",
         ""},
        {"removing a host without a line changes nothing", "hostZ", 0, {}, {}, 0, "", ""},
        {"a prefix of a name is no host", "host", 0, {}, {}, 0, "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        startWith(kHostFile);
        // Lists end with a null slot so that an empty list is still a list.
        std::vector<char*> names = c.names, vals;
        for (const char* v : c.vals)
            vals.push_back(const_cast<char*>(v));
        names.push_back(nullptr);
        vals.push_back(nullptr);
        EXPECT_EQ(addHostToClstFile("c1", c.host, c.op, static_cast<int>(c.names.size()),
                                    names.data(), vals.data()),
                  c.want);
        std::string want =
            c.from.empty() ? std::string(kHostFile) : edited(kHostFile, c.from, c.to);
        EXPECT_EQ(readFile(working()), want);
    }
    EXPECT_TRUE(log_.has("resource nosuch not defined; ignored"));
}

TEST_F(ClusterEdit, AHostLineIsFoundThroughItsOfficialName) {
    startWith(edited(kHostFile, "hostB     !", "alias1    !"));
    char type[] = "type";
    char* names[] = {type};
    char* vals[] = {const_cast<char*>("LINUX")};
    ASSERT_EQ(addHostToClstFile("c1", "hostq", 1, 1, names, vals), 1);
    std::string text = readFile(working());
    EXPECT_NE(text.find("alias1 ! LINUX 1 - ()\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hostq"), std::string::npos) << "no second line";
    // A name the name service does not know still is the host as written.
    startWith(edited(kHostFile, "hostB     !", "nowhere   !"));
    ASSERT_EQ(addHostToClstFile("c1", "nowhere", 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(readFile(working()).find("nowhere"), std::string::npos);
}

TEST_F(ClusterEdit, ValuesThatWouldChangeTheFilesStructureAreRefused) {
    char model[] = "model", resources[] = "resources";
    struct {
        const char* host;
        char* name;
        const char* value;
    } cases[] = {
        {"hostC", model, "PC\nhostEvil ! ! 1 () ()"},
        {"hostC", model, "PC # comment"},
        {"hostC", model, "PC\r"},
        {"hostC", resources, "(cs) (fs)"},
        {"hostC", resources, "cs (fs"},
        {"host C", model, "PC"},
        {"host#C", model, "PC"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        startWith(kHostFile);
        char* names[] = {c.name};
        char* vals[] = {const_cast<char*>(c.value)};
        EXPECT_EQ(addHostToClstFile("c1", c.host, 1, 1, names, vals), 0);
        EXPECT_EQ(readFile(working()), kHostFile);
    }
    EXPECT_EQ(addHostToClstFile("c1", "hostC", 1, -1, nullptr, nullptr), 0);
    EXPECT_EQ(addHostToClstFile("c1", "hostC", 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(addHostToClstFile("c1", "", 0, 0, nullptr, nullptr), 0);
}

TEST_F(ClusterEdit, ResourcesColumnText) {
    char resource[] = "RESOURCE", resmap[] = "resourcemap", other[] = "model";
    struct {
        std::vector<char*> names;
        std::vector<const char*> vals;
        const char* want;  // null: no text
    } cases[] = {
        {{other}, {"x"}, nullptr},
        {{}, {}, nullptr},
        {{resource, resmap, resource}, {"cs", "3*lic", "!fs"}, "cs !fs lic=3"},
        {{resmap, resmap}, {"lic", "1*unknown"}, "lic"},
        {{resource, resource}, {"nosuch", ""}, ""},
        {{resmap}, {"1 2*lic"}, ""},
    };
    for (auto& c : cases) {
        std::vector<char*> vals;
        for (const char* v : c.vals)
            vals.push_back(const_cast<char*>(v));
        char* text = getRsrcStr(static_cast<int>(c.names.size()), c.names.data(), vals.data());
        if (c.want == nullptr) {
            EXPECT_EQ(text, nullptr);
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.want);
        }
        free(text);
    }
}

const char kMapFile[] =
    "Begin ResourceMap\n"
    "RESOURCENAME  LOCATION\n"
    "# a comment\n"
    "lic           (2@[hostB])\n"
    "install       (1@[hostB])\n"
    "small         [hostB]\n"
    "everywhere    [all]\n"
    "deflt         ([default])\n"
    "near          (1@[hostA1])\n"
    "noted         (1@[hostB])  # shared\n"
    "mine          (1@[hostC])\n"
    "End ResourceMap\n";

TEST_F(ClusterEdit, ResourceMapAdditions) {
    struct {
        const char* res;
        const char* entry;
        const char* host;
        int op;
        std::string from, to;
    } cases[] = {
        {"lic", "1@[hostC]", "hostC", 1, "lic           (2@[hostB])\n",
         "lic           (2@[hostB] 1@[hostC])\n"},
        {"LIC", "1@[hostC]", "hostC", 0, "lic           (2@[hostB])\n",
         "lic           (2@[hostB] 1@[hostC])\n"},
        {"install", "1@[hostC]", "hostC", 1, "install       (1@[hostB])\n",
         "install       (1@[hostB] 1@[hostC])\n"},
        {"small", "[hostC]", "hostC", 1, "small         [hostB]\n", "small \t([hostB] [hostC]) \n"},
        {"everywhere", "[hostC]", "hostC", 1, "", ""},
        {"deflt", "[hostC]", "hostC", 1, "", ""},
        {"mine", "2@[hostC]", "hostC", 1, "", ""},
        {"near", "1@[hostA]", "hostA", 1, "near          (1@[hostA1])\n",
         "near          (1@[hostA1] 1@[hostA])\n"},
        {"noted", "1@[hostC]", "hostC", 1, "noted         (1@[hostB])  # shared\n",
         "noted         (1@[hostB] 1@[hostC])\n# shared\n\n"},
        {"newres", "1@[hostC]", "hostC", 1, "End ResourceMap\n",
         "newres 1@[hostC]\nEnd ResourceMap\n"},
        {"newres", "1@[hostC]", "hostC", 0, "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.res) + " " + c.entry);
        startWith(kMapFile);
        EXPECT_EQ(addRsrcmapToClstFile("c1", c.op, c.res, c.entry, c.host), 1);
        std::string want = c.from.empty() ? std::string(kMapFile) : edited(kMapFile, c.from, c.to);
        EXPECT_EQ(readFile(working()), want);
    }
    startWith(kMapFile);
    for (const char* bad : {"1@[hostC]\nevil [all]", "1@[hostC] # x", "(1@[hostC])"})
        EXPECT_EQ(addRsrcmapToClstFile("c1", 1, "lic", bad, "hostC"), 0) << bad;
    EXPECT_EQ(addRsrcmapToClstFile("c1", 1, "lic x", "1@[hostC]", "hostC"), 0);
    EXPECT_EQ(readFile(working()), kMapFile);
}

TEST(FindHostInLocation, ClassifiesTheHostsPlace) {
    struct {
        const char* location;
        const char* host;
        int want, before, after;
    } cases[] = {
        {" (1@[hostA])", "hostA", 1, 3, 6},
        {" (10@[hostA] 2@[hostB])", "hostA", 1, 4, 6},
        {" [hostA]", "hostA", 1, 1, 6},
        {" [hostB hostA hostC]", "hostA", 2, -1, -1},
        {" [hostA hostB]", "hostA", -1, -1, -1},
        {" [hostB hostA]", "hostA", -1, -1, -1},
        {" [hostA1]", "hostA", 0, -1, -1},
        {" [hostA1 hostA]", "hostA", -1, -1, -1},
        {" [xhostA]", "hostA", 0, -1, -1},
        {" (hostA)", "hostA", -1, -1, -1},
        {"", "hostA", 0, -1, -1},
    };
    for (const auto& c : cases) {
        int before = -1, after = -1;
        EXPECT_EQ(findHostFromRsrcmapStr(c.location, c.host, &before, &after), c.want)
            << c.location;
        EXPECT_EQ(before, c.before) << c.location;
        EXPECT_EQ(after, c.after) << c.location;
    }
}

TEST_F(ClusterEdit, ResourceMapRemovals) {
    const std::string before =
        "Begin ResourceMap\n"
        "RESOURCENAME LOCATION\n"
        "# keep\n"
        "r1 (1@[hostA])\n"
        "r2 (1@[hostA] 2@[hostB])\n"
        "\n"
        "r3 [hostB hostA hostC]\n"
        "r4 [hostA1]\n"
        "hostA [hostB]\n"
        "End ResourceMap\n";
    startWith(before);
    ASSERT_EQ(rmvRsrcmapFromClusterFile("c1", "hostA"), 1);
    EXPECT_EQ(readFile(working()),
              "Begin ResourceMap\n"
              "RESOURCENAME LOCATION\n"
              "# keep\n"
              "r2 ( 2@[hostB])\n"
              "r3 [hostB  hostC]\n"
              "r4 [hostA1]\n"
              "hostA [hostB]\n"
              "End ResourceMap\n");

    // The local cluster's working copy by default.
    clusterNode local{};
    local.clusterName = const_cast<char*>("c1");
    setMyClusterForTest_(&local);
    startWith(before);
    EXPECT_EQ(rmvRsrcmapFromClstFile("hostA1"), 1);
    EXPECT_EQ(readFile(working()), edited(before, "\nr3 [hostB hostA hostC]\nr4 [hostA1]\n",
                                          "r3 [hostB hostA hostC]\n"));
    setMyClusterForTest_(nullptr);
    EXPECT_EQ(rmvRsrcmapFromClstFile("hostA1"), 0);

    // A host first in a list of several cannot be cut: nothing changes.
    const std::string stuck = edited(before, "r4 [hostA1]\n", "r5 [hostA hostB]\n");
    startWith(stuck);
    EXPECT_EQ(rmvRsrcmapFromClusterFile("c1", "hostA"), 0);
    EXPECT_TRUE(log_.has("rmvRsrcmapFromClstFile: findHostFromRsrcmapStr() failed."));
    EXPECT_EQ(readFile(working()), stuck);
}

TEST_F(ClusterEdit, AdministratorsAreMergedIntoTheClusterFile) {
    struct {
        const char* line;
        const char* add;
        int want;
        const char* result;  // null: unchanged
    } cases[] = {
        {"Administrators = a b\n", "b c", 1, "Administrators = a b c\n"},
        {"ADMINISTRATORS=a\n", "c c", 1, "ADMINISTRATORS=a c c\n"},
        {"Administrators = a b   # owners\n", "c", 1, "Administrators = a b c # owners\n"},
        {"Administrators = a b\n", "a", 1, "Administrators = a b\n"},
        {"Administrators = a b\n", "x\ny", 0, nullptr},
        {"Administrators = a b\n", "x=y", 0, nullptr},
        {"Administrators = a b\n", "x#y", 0, nullptr},
        {"ADMINISTRATORS\n(a b)\n", "c", 0, nullptr},
        {"# nobody\n", "c", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = std::string("Begin Parameters\nAdministrators = q\nEnd Parameters\n") +
                           "Begin ClusterAdmins\n" + c.line + "End ClusterAdmins\n";
        writeFile(cluster(), text);
        EXPECT_EQ(addAdminToClstFile("c1", c.add), c.want);
        std::string want = c.result ? edited(text, c.line, c.result) : text;
        EXPECT_EQ(readFile(cluster()), want);
        EXPECT_FALSE(exists(working())) << "no working copy for this edit";
    }
}

TEST_F(ClusterEdit, DynamicHostAddressRange) {
    EXPECT_EQ(getDynamicHostAddrRange(), nullptr);
    setDynamicHostAddrRange(nullptr);
    EXPECT_EQ(getDynamicHostAddrRange(), nullptr);
    setDynamicHostAddrRange("10.0.0.*");
    setDynamicHostAddrRange("192.168.1.1-20");
    EXPECT_STREQ(getDynamicHostAddrRange(), "192.168.1.1-20");
    setDynamicHostAddrRange("");
    EXPECT_STREQ(getDynamicHostAddrRange(), "");
    setDynamicHostAddrRange(nullptr);
    EXPECT_EQ(getDynamicHostAddrRange(), nullptr);
}

}  // namespace
