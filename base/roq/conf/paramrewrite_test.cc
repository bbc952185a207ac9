// The parameter file rewrite (keys replaced in place, new keys appended,
// exact key matching, refused keys and values, the new text judged as the
// start reads and checks it, the directory choice) and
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
        // A line the reader does not take (blanks around "="): the start
        // would not read the file, so nothing is written into it.
        {"KEY = 1\n", {"KEY"}, {"2"}, nullptr},
        {"KEY=1\nA=b\n  KEY=3\n", {"KEY"}, {"9"}, "KEY=9\nA=b\nKEY=9\n"},
        {"KEY=1\n", {"KEY"}, {nullptr}, "KEY=\n"},
        {"KEY=1\n\n   \nB=2\n", {}, {}, "KEY=1\n\n   \nB=2\n"},
        {"KEY=1", {"NEW"}, {"x"}, "KEY=1\nNEW=x\n"},
        {"KEY=1\n", {"", "KEY"}, {"x", "5"}, "KEY=5\n"},
        {"#KEY=1\n", {"#KEY"}, {"2"}, nullptr},
        {"KEY=1\n", {"KEY"}, {"2\nEVIL=1"}, nullptr},
        {"KEY=1\n", {"KEY"}, {"2 # c"}, nullptr},
        {"KEY=1\n", {"K=Y"}, {"2"}, nullptr},
        // Values the reader would not give back as sent: each refused.
        {"KEY=1\nNEXT=2\n", {"KEY"}, {"new\\"}, nullptr},
        {"KEY=1\n", {"KEY"}, {"tail\\"}, nullptr},
        {"KEY=1\n", {"NEW"}, {"tail\\"}, nullptr},
        // Several words are written in quotes and read back whole.
        {"KEY=1\n", {"KEY"}, {"a b"}, "KEY=\"a b\"\n"},
        {"KEY=1\n", {"KEY"}, {"a  b"}, nullptr},
        {"KEY=1\n", {"KEY"}, {"\"x"}, nullptr},
        {"KEY=1\n", {"KEY"}, {"\"quoted\""}, nullptr},
        {"KEY=1\n", {"KEY"}, {" "}, nullptr},
        {"KEY=1\n", {"KEY"}, {" 2"}, nullptr},
        {"KEY=1\n", {"KEY"}, {"2 "}, nullptr},
        // A quote inside a word, and a trailing back-slash inside quotes.
        {"KEY=1\n", {"KEY"}, {"5\"x"}, "KEY=5\"x\n"},
        {"KEY=1\n", {"KEY"}, {"a b\\"}, "KEY=\"a b\\\"\n"},
        // A back-slash inside a value is kept.
        {"KEY=1\n", {"KEY"}, {"C:\\dir\\x"}, "KEY=C:\\dir\\x\n"},
        {"KEY=1\n", {"KEY"}, {""}, "KEY=\n"},
        // zeb.conf gives the start no NQX_ setting.
        {"KEY=1\n", {"NQX_LOG_MASK"}, {"LOG_INFO"}, nullptr},
        // A file the start would already not read is not made worse.
        {"KEY=1\nbroken line\n", {"KEY"}, {"2"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        writeFile(conf(), c.before);
        EXPECT_EQ(upgrade(c.keys, c.vals), c.after ? 1 : 0);
        EXPECT_EQ(readFile(conf()), c.after ? c.after : c.before);
    }
}

// The check the daemon gives sees the new text where the file will be
// and judges it: refused, the file is unchanged and the text is gone.
TEST_F(ParamRewrite, TheStartsCheckJudgesTheNewText) {
    static std::string seen, judged;
    static int verdict = 0;
    setParamFileCheck([](const char* candidate, const char* file) {
        seen = readFile(candidate);
        judged = file;
        return verdict;
    });
    writeFile(conf(), "KEY=1\n");
    for (int v : {-1, 0}) {
        SCOPED_TRACE(v);
        verdict = v;
        seen.clear();
        EXPECT_EQ(upgrade({"KEY"}, {"2"}), v == 0 ? 1 : 0);
        EXPECT_EQ(seen, "KEY=2\n");
        EXPECT_EQ(judged, conf());
        EXPECT_EQ(readFile(conf()), v == 0 ? "KEY=2\n" : "KEY=1\n");
        // Only the parameter file is left in the directory.
        int entries = 0;
        DIR* d = opendir(dir_.path().c_str());
        ASSERT_NE(d, nullptr);
        while (struct dirent* e = readdir(d))
            entries += e->d_name[0] != '.';
        closedir(d);
        EXPECT_EQ(entries, 1);
    }
    setParamFileCheck(nullptr);
}

// Outside zeb mode nqx.conf gives no ZEB_ setting but those the start
// keeps from it: one written there would not be read back.
TEST_F(ParamRewrite, ASettingTheStartDropsIsRefused) {
    testutil::TempDir nqx;
    resetStartupSettings_();
    setEnvDir(nqx.path().c_str());
    zebEnabled = 0;
    writeFile(nqx.file("nqx.conf"), "NQX_LOG_MASK=LOG_INFO\n");
    for (const char* zeb : {"ZEB_LOG_MASK",
                            "ZEB_TIME_ROQ",
                            "ZEB_LOG_MAX_SIZE",
                            "ZEB_LOG_MAX_ROTATE",
                            "ZEB_ROQ_PERF_LOG_INTERVAL",
                            "ZEB_ENABLE_DUALCORE",
                            "ZEB_MASTER_ANN_BUF_SIZE",
                            "ZEB_ROQ_NETWORK_UNAVAIL_RETRY",
                            "ZEB_ROQ_NO_SROQ_CONF_FOR_UNREACH_HOST",
                            "ZEB_EROQ_BLOCKTIME",
                            "ZEB_EROQ_RESTARTS",
                            "ZEB_DYNAMIC_HOST_TIMEOUT",
                            "ZEB_DYNAMIC_HOST_WAIT_TIME",
                            "ZEB_SOLARIS_DISABLE_HWLOC",
                            "ZEB_EVENT_MASK",
                            "ZEB_LOCAL_RESOURCES",
                            "ZEB_CONF_RETRY_MAX",
                            "ZEB_CONF_RETRY_INT",
                            "ZEB_GPU_ENABLED",
                            "ZEB_GPU_MAX_TRY"}) {
        SCOPED_TRACE(zeb);
        EXPECT_EQ(upgrade({zeb}, {"1"}), 0);
    }
    // Those it keeps are written.
    for (const char* kept : {"ZEB_ESROQ_TIMEOUT", "ZEB_ROQ_PG_SMOOTH_FACTOR", "ZEB_DEFINE_NCPUS",
                             "ZEB_DISABLE_UNRESOLVABLE_HOST"}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(upgrade({kept}, {"1"}), 1);
    }
    EXPECT_EQ(readFile(nqx.file("nqx.conf")),
              "NQX_LOG_MASK=LOG_INFO\nZEB_ESROQ_TIMEOUT=1\nZEB_ROQ_PG_SMOOTH_FACTOR=1\n"
              "ZEB_DEFINE_NCPUS=1\nZEB_DISABLE_UNRESOLVABLE_HOST=1\n");
    writeFile(nqx.file("nqx.conf"), "NQX_LOG_MASK=LOG_INFO\n");
    EXPECT_EQ(upgrade({"NQX_LOG_MASK"}, {"LOG_DEBUG"}), 1);
    EXPECT_EQ(readFile(nqx.file("nqx.conf")), "NQX_LOG_MASK=LOG_DEBUG\n");
}

TEST_F(ParamRewrite, TheFileIsFoundByModeAndDirectoryAndMustHoldText) {
    EXPECT_EQ(upgrade({"A"}, {"1"}), 0);
    EXPECT_TRUE(log_.has("upgradeNqxConfFile: stat(" + conf() + ") failed."));
    writeFile(conf(), "");
    EXPECT_EQ(upgrade({"A"}, {"1"}), 0);
    EXPECT_TRUE(log_.has("upgradeNqxConfFile: invalid " + conf()));
    EXPECT_EQ(upgradeNqxConfFile(-1, nullptr, nullptr), 0);
    // An empty list, without its arrays as the wire gives it, rewrites the
    // file unchanged.
    writeFile(conf(), "A=0\n");
    EXPECT_EQ(upgradeNqxConfFile(0, nullptr, nullptr), 1);
    EXPECT_EQ(readFile(conf()), "A=0\n");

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
