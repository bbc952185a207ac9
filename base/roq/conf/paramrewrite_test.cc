// The parameter file rewrite (keys replaced in place, new keys appended,
// exact key matching, refused keys and values, the directory choice) and
// the conversion of an older host cache file.
#include "base/roq/conf/paramrewrite.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/startvars.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

using testutil::exists;
using testutil::readFile;
using testutil::writeFile;

class ParamRewrite : public ::testing::Test {
  protected:
    void SetUp() override { setEnvDir(dir_.path().c_str()); }
    void TearDown() override {
        resetStartupSettings_();
        resetParamTables_();
    }
    std::string conf() const { return dir_.file("zeb.conf"); }
    int upgrade(std::vector<const char*> keys, std::vector<const char*> vals) {
        std::vector<char*> k, v;
        for (const char* s : keys)
            k.push_back(const_cast<char*>(s));
        for (const char* s : vals)
            v.push_back(const_cast<char*>(s));
        k.push_back(nullptr);
        v.push_back(nullptr);
        return upgradeNqxConfFile(static_cast<int>(keys.size()), k.data(), v.data());
    }

    testutil::TempDir dir_;
    testutil::LogCapture log_;
};

TEST_F(ParamRewrite, KeysAreReplacedWhereTheyStandAndNewOnesAppended) {
    struct {
        const char* before;
        std::vector<const char*> keys, vals;
        const char* after;
    } cases[] = {
        {"# conf\nKEY=1\nOTHER=z\n", {"KEY", "NEW"}, {"2", "x"}, "# conf\nKEY=2\nOTHER=z\nNEW=x\n"},
        {"KEY = 1\n", {"KEY"}, {"2"}, "KEY = 1\nKEY=2\n"},
        {"KEY=1\nA=b\n  KEY=3\n", {"KEY"}, {"9"}, "KEY=9\nA=b\nKEY=9\n"},
        {"KEY=1\n", {"KEY"}, {nullptr}, "KEY=\n"},
        {"KEY=1\n\n   \nB=2\n", {}, {}, "KEY=1\n\n   \nB=2\n"},
        {"KEY=1", {"NEW"}, {"x"}, "KEY=1\nNEW=x\n"},
        {"KEY=1\n", {"", "KEY"}, {"x", "5"}, "KEY=5\n"},
        {"#KEY=1\n", {"#KEY"}, {"2"}, nullptr},
        {"KEY=1\n", {"KEY"}, {"2\nEVIL=1"}, nullptr},
        {"KEY=1\n", {"KEY"}, {"2 # c"}, nullptr},
        {"KEY=1\n", {"K=Y"}, {"2"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        writeFile(conf(), c.before);
        EXPECT_EQ(upgrade(c.keys, c.vals), c.after ? 1 : 0);
        EXPECT_EQ(readFile(conf()), c.after ? c.after : c.before);
    }
}

TEST_F(ParamRewrite, TheFileIsFoundByModeAndDirectoryAndMustHoldText) {
    EXPECT_EQ(upgrade({"A"}, {"1"}), 0);
    EXPECT_TRUE(log_.has("upgradeNqxConfFile: stat(" + conf() + ") failed."));
    writeFile(conf(), "");
    EXPECT_EQ(upgrade({"A"}, {"1"}), 0);
    EXPECT_TRUE(log_.has("upgradeNqxConfFile: invalid " + conf()));
    EXPECT_EQ(upgradeNqxConfFile(-1, nullptr, nullptr), 0);

    // Without a daemon directory: the product's directory outside zeb mode.
    resetStartupSettings_();
    EXPECT_EQ(upgrade({"A"}, {"1"}), 0) << "no directory at all";
    testutil::TempDir nqx;
    nqParams[NQP_NQX_CONFDIR].value = strdup(nqx.path().c_str());
    zebEnabled = 0;
    writeFile(nqx.file("nqx.conf"), "A=0\n");
    ASSERT_EQ(upgrade({"A"}, {"1"}), 1);
    EXPECT_EQ(readFile(nqx.file("nqx.conf")), "A=1\n");
}

TEST_F(ParamRewrite, ALinkedParameterFileStaysALink) {
    testutil::TempDir shared;
    writeFile(shared.file("zeb.conf"), "A=0\n");
    ASSERT_EQ(symlink(shared.file("zeb.conf").c_str(), conf().c_str()), 0);
    ASSERT_EQ(upgrade({"A"}, {"1"}), 1);
    struct stat st;
    ASSERT_EQ(lstat(conf().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(shared.file("zeb.conf")), "A=1\n");
}

TEST(RefreshCachedFile, AddsTheJoinTimeColumn) {
    testutil::TempDir dir;
    std::string path = dir.file("hostcache");
    writeFile(path, "\nHOSTNAME  ADDR\nhostA 10.0.0.1\n\nhostB 10.0.0.2\r\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(refreshCachedFileToNew(path.c_str()), 1);
    EXPECT_EQ(readFile(path), "HOSTNAME  ADDR  JOINTIME\nhostA 10.0.0.1  0\n\nhostB 10.0.0.2  0\n");
    EXPECT_FALSE(exists(path + ".tmp"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    EXPECT_EQ(refreshCachedFileToNew(dir.file("missing").c_str()), -1);
    // A link planted at the old fixed temporary name is neither followed
    // nor needed: the conversion makes its own unique temporary file.
    writeFile(dir.file("target"), "keep");
    ASSERT_EQ(symlink(dir.file("target").c_str(), (path + ".tmp").c_str()), 0);
    writeFile(path, "HOSTNAME  ADDR\nhostC 10.0.0.3\n");
    EXPECT_EQ(refreshCachedFileToNew(path.c_str()), 1);
    EXPECT_EQ(readFile(dir.file("target")), "keep");
    EXPECT_EQ(readFile(path), "HOSTNAME  ADDR  JOINTIME\nhostC 10.0.0.3  0\n");
    size_t left = 0;
    if (DIR* d = opendir(dir.path().c_str())) {
        while (struct dirent* e = readdir(d))
            left += e->d_name[0] != '.';
        closedir(d);
    }
    EXPECT_EQ(left, 3u) << "only hostcache, hostcache.tmp and target";
}

}  // namespace
