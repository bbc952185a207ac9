// The configuration environment: precedence of nqx.conf, zeb.conf, the key
// store, the master's file and the environment; the required keys and the
// error codes; the mirror rules; the table operations.  initenv_ changes
// process-wide state for good, so every precedence case runs in a child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "msg/addr.h"
#include "msg/initenv.h"
#include "msg/masterlist.h"
#include "platform/registry.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/paramfile.h"
#include "util/params.h"
#include "util/sizeunit.h"
#include "util/strutil.h"

namespace {

using testutil::TempDir;
using testutil::writeFile;

const char* kBase = "NQX_CONFDIR=/conf\nNQX_SERVERDIR=/srv\n";

struct Expect {
    const char* name;
    const char* value;  // null: unset
};

struct PrecedenceCase {
    const char* title;
    std::string nqx;  // nqx.conf ("-": no file)
    std::string zeb;  // zeb.conf ("-": no file)
    std::string registry;
    std::vector<std::pair<const char*, const char*>> env;
    std::string master;  // the master's file ("" : never asked)
    int rc;
    int code;
    int zeb_enabled;
    std::vector<Expect> expect;
};

// Runs one case; returns a text naming every difference ("" when none).
std::string runCase(const PrecedenceCase& c) {
    TempDir dir, root;
    pfRegistrySetPath(dir.file("registry").c_str());
    if (c.nqx != "-")
        writeFile(dir.file("nqx.conf"), c.nqx);
    if (c.zeb != "-")
        writeFile(dir.file("zeb.conf"), c.zeb);
    writeFile(dir.file("registry"), c.registry);
    setenv("SYSTEMROOT", root.path().c_str(), 1);
    for (const auto& e : c.env)
        setenv(e.first, e.second, 1);
    static std::string master;
    master = c.master;
    static bool asked;
    asked = false;
    setRoqConfFetch_(
        [](const char*, int, std::string* out) {
            asked = true;
            *out = master;
            return 0;
        },
        [](int) {});
    nqerrno = 0;
    int rc = initenv_(nullptr, dir.path().c_str());
    std::string diff;
    if (rc != c.rc || (rc != 0 && nqerrno != c.code))
        diff += "rc " + std::to_string(rc) + " nqerrno " + std::to_string(nqerrno) + "; ";
    if (zebEnabled != c.zeb_enabled)
        diff += "zebEnabled " + std::to_string(zebEnabled) + "; ";
    if (!c.master.empty() && !asked)
        diff += "master not asked; ";
    for (const Expect& e : c.expect) {
        char buf[512];
        const char* got = nullptr;
        for (configParam* row = nqParams; row->name; row++)
            if (strcmp(row->name, e.name) == 0)
                got = row->value;
        if (!getNqParam_(e.name, buf, sizeof buf))
            got = "<no row>";
        bool same =
            (got == nullptr && e.value == nullptr) || (got && e.value && strcmp(got, e.value) == 0);
        if (!same)
            diff += std::string(e.name) + "=" + (got ? got : "<unset>") + " want " +
                    (e.value ? e.value : "<unset>") + "; ";
    }
    return diff;
}

const std::string kNqxReg = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Oruvan Tessaron\\NQX]\n";

TEST(InitEnv, Precedence) {
    const PrecedenceCase cases[] = {
        {"layer off: zeb.conf unread, ZEB_ rows mirrored, keep list, env cannot set ZEB_",
         std::string(kBase) +
             "NQX_ENABLE_ZEB=N\nNQX_LOGDIR=/nl\nZEB_MASTER_LIST=m\nZEB_WORKDIR=/w\n"
             "NQX_MASTER_LIST=ha\n",
         "ZEB_LOGDIR=/never\n",
         "",
         {{"ZEB_LOGDIR", "/env"}, {"NQX_AUTH", "envauth"}},
         "",
         0,
         0,
         0,
         {{"ZEB_LOGDIR", "/nl"},
          {"ZEB_MASTER_LIST", "ha"},
          {"ZEB_WORKDIR", "/w"},
          {"ZEB_NQX_CONFDIR", "/conf"},
          {"NQX_AUTH", "envauth"},
          {"NQX_KRB_SERVICE", "nqxd"},
          {"NQX_KRB_SRVTAB_FILE", "/etc/krb-srvtab"}}},
        {"layer on: zeb.conf required", kBase, "-", "", {}, "", -1, NQE_NO_ZEB_CONF, 1, {}},
        {"layer on: ZEB_ lines of nqx.conf and NQX_ lines of zeb.conf ignored",
         std::string(kBase) + "NQB_SHAREDIR=/n\nZEB_MASTER_LIST=ignored\nNQX_LOGDIR=/nl\n",
         "NQX_SERVERDIR=/x\nNQB_SHAREDIR=/z\nZEB_MASTER_LIST=h1\nZEB_LOGDIR=/zl\n",
         "",
         {{"ZEB_TMPDIR", "/ztmp"}},
         "",
         0,
         0,
         1,
         {{"NQX_SERVERDIR", "/srv"},
          {"NQB_SHAREDIR", "/z"},
          {"ZEB_MASTER_LIST", "h1"},
          {"NQX_MASTER_LIST", "h1"},
          {"ZEB_LOGDIR", "/zl"},
          {"NQX_LOGDIR", "/nl"},
          {"ZEB_TMPDIR", "/ztmp"}}},
        {"layer on: an unset ZEB_LOGDIR takes NQX_LOGDIR",
         std::string(kBase) + "NQX_LOGDIR=/nl\n",
         "ZEB_LOG_MASK=LOG_INFO\n",
         "",
         {},
         "",
         0,
         0,
         1,
         {{"ZEB_LOGDIR", "/nl"},
          {"NQX_LOGDIR", "/nl"},
          {"ZEB_LOG_MASK", "LOG_INFO"},
          {"NQX_LOG_MASK", nullptr}}},
        {"key store replaces the file; an empty stored value does not",
         std::string(kBase) + "NQX_ENABLE_ZEB=n\nNQX_LOGDIR=/file\nNQX_TMPDIR=/ftmp\n",
         "-",
         kNqxReg + "NQX_LOGDIR=REG_SZ:/reg\nNQX_TMPDIR=REG_SZ:\nNQX_SERVERDIR=REG_SZ:/rsrv\n",
         {},
         "",
         0,
         0,
         0,
         {{"NQX_LOGDIR", "/reg"},
          {"NQX_TMPDIR", "/ftmp"},
          {"NQX_SERVERDIR", "/rsrv"},
          {"ZEB_SERVERDIR", "/rsrv"}}},
        {"NQX_LOGDIR_USE_WIN_REG=N keeps the file's NQX_LOGDIR",
         std::string(kBase) + "NQX_ENABLE_ZEB=n\nNQX_LOGDIR=/file\nNQX_LOGDIR_USE_WIN_REG=n\n",
         "-",
         kNqxReg + "NQX_LOGDIR=REG_SZ:/reg\nNQX_TMPDIR=REG_SZ:/rtmp\n",
         {},
         "",
         0,
         0,
         0,
         {{"NQX_LOGDIR", "/file"}, {"NQX_TMPDIR", "/rtmp"}}},
        {"the key store of a cluster id, current user first in zeb mode",
         std::string(kBase) + "NQX_CLUSTER_ID=c1\n",
         "ZEB_LOGDIR_USE_WIN_REG=N\n",
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Oruvan Tessaron\\ZEB\\c1]\nZEB_TMPDIR=REG_SZ:/lm\n"
         "[HKEY_CURRENT_USER\\SOFTWARE\\Tessaron Computing Corporation\\ZEB\\c1]\n"
         "ZEB_TMPDIR=REG_SZ:/old\n"
         "[HKEY_CURRENT_USER\\SOFTWARE\\Oruvan Tessaron\\ZEB\\c1]\nZEB_TMPDIR=REG_SZ:/cu\n"
         "ZEB_LOGDIR=REG_SZ:/skipped\n",
         {},
         "",
         0,
         0,
         1,
         {{"ZEB_CLUSTER_ID", "c1"}, {"ZEB_TMPDIR", "/cu"}, {"ZEB_LOGDIR", nullptr}}},
        {"environment beats the key store; an empty variable is a value",
         std::string(kBase) + "NQX_ENABLE_ZEB=n\nNQX_LOGDIR=/file\n",
         "-",
         kNqxReg + "NQX_LOGDIR=REG_SZ:/reg\n",
         {{"NQX_LOGDIR", ""}},
         "",
         0,
         0,
         0,
         {{"NQX_LOGDIR", ""}, {"ZEB_LOGDIR", ""}}},
        {"the master's file fills unset rows only",
         std::string(kBase) +
             "NQX_ENABLE_ZEB=n\nNQX_GET_CONF=roq\nNQX_SERVER_HOSTS=ha\"hb\nNQX_LOGDIR=/l\n",
         "-",
         "",
         {{"NQX_TMPDIR", "/envtmp"}},
         "NQX_ENABLE_ZEB=N\nNQX_LOGDIR=/m\nNQX_AUTH=m\nNQX_TMPDIR=/mtmp\nNQX_RSH=/bin/x\n",
         0,
         0,
         0,
         {{"NQX_LOGDIR", "/l"},
          {"NQX_AUTH", "m"},
          {"NQX_TMPDIR", "/envtmp"},
          {"NQX_RSH", nullptr},
          {"NQX_SERVER_HOSTS", "ha hb"},
          {"ZEB_GET_CONF", "roq"}}},
        {"nqx.conf missing", "-", "-", "", {}, "", -1, NQE_NO_CONF_FILE, 1, {}},
        {"required directory missing",
         "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=/c\n",
         "-",
         "",
         {},
         "",
         -1,
         NQE_BAD_ENV,
         0,
         {}},
        {"bad line of nqx.conf: its code, the other lines kept",
         std::string(kBase) + "NQX_ENABLE_ZEB=n\nNQX_AUTH = x\nNQX_LOGDIR=/l\n",
         "-",
         "",
         {},
         "",
         -1,
         NQE_CONF_SYNTAX,
         0,
         {{"NQX_LOGDIR", "/l"}, {"NQX_AUTH", nullptr}}},
        {"bad lines of zeb.conf", kBase, "ZEB_A b c\n", "", {}, "", -1, NQE_ZEB_CONF_SYNTAX, 1, {}},
        {"long line of zeb.conf",
         kBase,
         "ZEB_LOGDIR=" + std::string(4090, 'z') + "\n",
         "",
         {},
         "",
         -1,
         NQE_ZEB_BAD_ENV,
         1,
         {}},
    };
    for (const PrecedenceCase& c : cases) {
        EXPECT_EXIT(
            {
                std::string diff = runCase(c);
                fprintf(stderr, "%s", diff.c_str());
                fflush(stderr);
                // Not exit(): the forked child has only this thread, and
                // the exit handlers would wait for locks that another
                // thread of the parent held at the fork.
                _exit(diff.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.title;
    }
}

// A fresh state for the cases that call initenv_ in the test process.
class InitEnvTest : public ::testing::Test {
  protected:
    void SetUp() override { pfRegistrySetPath(dir.file("registry").c_str()); }
    TempDir dir, root;
    testutil::EnvVar sysroot{"SYSTEMROOT", root.path().c_str()};
};

TEST_F(InitEnvTest, NoFileMeansEmptyTablesAndARepeatCanSucceed) {
    EXPECT_EQ(-1, initenv_(nullptr, dir.path().c_str()));
    EXPECT_EQ(NQE_NO_CONF_FILE, nqerrno);
    EXPECT_EQ(ENOENT, getConfOpenErrno_());
    // Nothing in the given directory: the system root was the last choice.
    EXPECT_EQ(root.file("nqx.conf"), getConfFailedPath_());
    for (configParam* row = nqParams; row->name; row++)
        EXPECT_EQ(nullptr, row->value);
    // The path found is kept for the process: the file appears there.
    writeFile(dir.file("nqx.conf"), "NQX_AUTH=never\n");
    writeFile(root.file("nqx.conf"), std::string(kBase) + "NQX_ENABLE_ZEB=N\n");
    EXPECT_EQ(0, initenv_(nullptr, dir.path().c_str()));
    EXPECT_EQ(nullptr, nqParamValue(NQP_NQX_AUTH));
}

TEST_F(InitEnvTest, ABadLineLeavesTheTablesFilledSoARepeatGets3) {
    writeFile(dir.file("nqx.conf"), std::string(kBase) + "NQX_ENABLE_ZEB=N\nBAD LINE\n");
    EXPECT_EQ(-1, initenv_(nullptr, dir.path().c_str()));
    EXPECT_EQ(NQE_CONF_SYNTAX, nqerrno);
    EXPECT_STREQ("/conf", nqParamValue(NQP_NQX_CONFDIR));
    EXPECT_EQ(-1, initenv_(nullptr, dir.path().c_str()));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno);
}

TEST_F(InitEnvTest, CallerTablesSecondCallAndStateKept) {
    writeFile(dir.file("nqx.conf"), std::string(kBase) +
                                        "NQX_ENABLE_ZEB=N\nROQ_A=1\nNQX_UNIT_FOR_LIMITS=MB\n"
                                        "NQX_MASTER_LIST=\"ha  hb\"\nNQX_SERVER_HOSTS=a\"b\n");
    configParam full[] = {{"ROQ_A", nullptr}, {nullptr, nullptr}};
    full[0].value = strdup("x");
    // A caller's table that already holds a value fails before any file.
    EXPECT_EQ(-1, initenv_(full, dir.path().c_str()));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno);
    free(full[0].value);

    configParam first[] = {{"ROQ_A", nullptr}, {"ROQ_B", nullptr}, {nullptr, nullptr}};
    testutil::EnvVar envB("ROQ_B", "envb");
    ASSERT_EQ(0, initenv_(first, dir.path().c_str()));
    EXPECT_STREQ("1", first[0].value);
    EXPECT_STREQ("envb", first[1].value);
    EXPECT_STREQ("ha hb", nqParamValue(NQP_NQX_MASTER_LIST));
    EXPECT_STREQ("a b", nqParamValue(NQP_NQX_SERVER_HOSTS));
    EXPECT_EQ(2, getSizeUnit_());

    // Later calls fill only the caller's table.
    writeFile(dir.file("nqx.conf"), "NQX_CONFDIR=/changed\nROQ_A=2\n");
    configParam second[] = {{"ROQ_A", nullptr}, {nullptr, nullptr}};
    ASSERT_EQ(0, initenv_(second, dir.path().c_str()));
    EXPECT_STREQ("2", second[0].value);
    EXPECT_STREQ("/conf", nqParamValue(NQP_NQX_CONFDIR));
    EXPECT_EQ(0, initenv_(nullptr, nullptr));
    for (configParam* t : {first, second})
        for (configParam* r = t; r->name; r++)
            free(r->value);
}

TEST_F(InitEnvTest, ZebDaemonRequiresItsDirectoriesAndMayRunWithoutNqxConf) {
    setZebDaemonMode_();
    writeFile(dir.file("zeb.conf"), "ZEB_CONFDIR=/zc\n");
    EXPECT_EQ(-1, initenv_(nullptr, dir.path().c_str()));
    EXPECT_EQ(NQE_ZEB_BAD_ENV, nqerrno);
}

TEST_F(InitEnvTest, ZebDaemonWithBothDirectories) {
    setZebDaemonMode_();
    writeFile(dir.file("zeb.conf"), "ZEB_CONFDIR=/zc\nZEB_SERVERDIR=/zs\n");
    ASSERT_EQ(0, initenv_(nullptr, dir.path().c_str()));
    EXPECT_EQ(1, isZebDaemonMode_());
    EXPECT_STREQ("/zs", nqParamValue(NQP_ZEB_SERVERDIR));
}

TEST_F(InitEnvTest, ClusterIdFromTheLayerTurnsMissingKeysInto114) {
    writeFile(dir.file("nqx.conf"), "NQX_CONFDIR=/c\n");
    writeFile(dir.file("zeb.conf"), "ZEB_CLUSTER_ID=c9\n");
    EXPECT_EQ(-1, initenv_(nullptr, dir.path().c_str()));
    EXPECT_EQ(NQE_ZEB_BAD_ENV, nqerrno);
    EXPECT_STREQ("c9", nqParamValue(NQP_NQX_CLUSTER_ID));
}

TEST_F(InitEnvTest, SudoersReadWhenRootsAloneAndSkippedOtherwise) {
    TempDir secure;
    chmod(secure.path().c_str(), 0755);
    writeFile(secure.file("nqx.sudoers"), "NQX_STARTUP_USERS=alice\nZEB_STARTUP_USERS=z\n");
    chmod(secure.file("nqx.sudoers").c_str(), 0600);
    writeFile(dir.file("nqx.conf"), std::string(kBase) + "NQX_SECUREDIR=" + secure.path() + "\n");
    writeFile(dir.file("zeb.conf"), "");
    ASSERT_EQ(0, initenv_(nullptr, dir.path().c_str()));
    EXPECT_STREQ("alice", sudoersParams[NQS_NQX_STARTUP_USERS].value);
    EXPECT_STREQ("alice", sudoersParams[NQS_ZEB_STARTUP_USERS].value);
}

TEST_F(InitEnvTest, SudoersWithOtherAccessIsNotRead) {
    TempDir secure;
    writeFile(secure.file("nqx.sudoers"), "NQX_STARTUP_USERS=alice\n");
    chmod(secure.file("nqx.sudoers").c_str(), 0644);
    writeFile(dir.file("nqx.conf"),
              std::string(kBase) + "NQX_ENABLE_ZEB=n\nNQX_SECUREDIR=" + secure.path() + "\n");
    ASSERT_EQ(0, initenv_(nullptr, dir.path().c_str()));
    EXPECT_EQ(nullptr, sudoersParams[NQS_NQX_STARTUP_USERS].value);
}

TEST_F(InitEnvTest, SwitchesSetFromTheParameters) {
    writeFile(dir.file("nqx.conf"), std::string(kBase) + "NQX_SHIFT_JIS_INPUT=Y\n");
    writeFile(dir.file("zeb.conf"),
              "ZEB_ENABLE_SUPPORT_IPV6=yes\nZEB_PREFERRED_IP_MASK=\"10.0.0.0/8 bad\"\n");
    EXPECT_EQ(0, isSjisPair_("\x83\x7c"));
    ASSERT_EQ(0, initenv_(nullptr, dir.path().c_str()));
    EXPECT_EQ(1, isIPv6Enabled_());
    EXPECT_EQ(1, getIPv6Enabled_());
    EXPECT_EQ(1, isSjisPair_("\x83\x7c"));
    EXPECT_STREQ("10.0.0.0/8 bad", nqParamValue(NQP_NQX_HOST_NET_FILTER));
    EXPECT_EQ(0, getSizeUnit_());
}

TEST_F(InitEnvTest, HostsDirectoryOfTheLayerOrTheNotice) {
    nq_openlog("roq", nullptr, 1, "LOG_DEBUG");
    writeFile(dir.file("nqx.conf"), kBase);
    writeFile(dir.file("zeb.conf"), "ZEB_CONFDIR=" + dir.path() + "\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, initenv_(nullptr, dir.path().c_str()));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find("initenv_: could not find a hosts file in ZEB_CONFDIR, using NQX_CONFDIR."))
        << log;
}

TEST_F(InitEnvTest, TessaronCompatibilityProbe) {
    EXPECT_EQ(0, isTessaronCompatibility_());
    testutil::EnvVar envdir("NQX_ENVDIR", dir.path().c_str());
    writeFile(dir.file("nqx.conf"), "NQX_ENABLE_ZEB=n\nNQX_TESSARON_COMPATIBILITY=Y\n");
    EXPECT_EQ(1, isTessaronCompatibility_());
    EXPECT_EQ(0, zebEnabled);  // the probe's first row decides
    for (configParam* row = nqParams; row->name; row++)
        EXPECT_EQ(nullptr, row->value);
}

TEST(Mirror, ParamPairs) {
    char* a = nullptr;
    char* b = strdup("b");
    EXPECT_EQ(0, mirrorParam_(&a, &b));
    EXPECT_STREQ("b", a);
    free(b);
    b = nullptr;
    EXPECT_EQ(0, mirrorParam_(&a, &b));
    EXPECT_STREQ("b", b);
    EXPECT_NE(a, b);
    EXPECT_EQ(-1, mirrorParam_(nullptr, &b));
    EXPECT_EQ(-1, mirrorParam_(&a, nullptr));
    free(a);
    free(b);
}

TEST(Mirror, ZebPassWinnersAndDirectories) {
    struct {
        int zeb;
        const char* zebValue;
        int nqx;
        const char* nqxValue;
        const char* zebAfter;
        const char* nqxAfter;
    } cases[] = {
        {NQP_ZEB_ROQ_PORT, "1", NQP_NQX_ROQ_PORT, "2", "1", "1"},
        {NQP_ZEB_MASTER_LIST, nullptr, NQP_NQX_MASTER_LIST, "h", "h", "h"},
        {NQP_ZEB_PREFERRED_IP_MASK, "10.0.0.0/8", NQP_NQX_HOST_NET_FILTER, nullptr, "10.0.0.0/8",
         "10.0.0.0/8"},
        {NQP_ZEB_LOGDIR, "/z", NQP_NQX_LOGDIR, "/n", "/z", "/n"},
        {NQP_ZEB_TMPDIR, "", NQP_NQX_TMPDIR, "/n", "/n", "/n"},
        {NQP_ZEB_LOG_MASK, "", NQP_NQX_LOG_MASK, nullptr, "", ""},
        {NQP_ZEB_CONFDIR, "/zc", NQP_NQX_CONFDIR, "/nc", "/zc", "/nc"},  // not a pair here
    };
    for (const auto& c : cases) {
        nqParams[c.zeb].value = c.zebValue ? strdup(c.zebValue) : nullptr;
        nqParams[c.nqx].value = c.nqxValue ? strdup(c.nqxValue) : nullptr;
    }
    sudoersParams[NQS_ZEB_STARTUP_USERS].value = strdup("zu");
    sudoersParams[NQS_NQX_STARTUP_USERS].value = strdup("nu");
    mirrorZebParams_();
    for (const auto& c : cases) {
        EXPECT_STREQ(c.zebAfter, nqParamValue(c.zeb)) << nqParams[c.zeb].name;
        EXPECT_STREQ(c.nqxAfter, nqParamValue(c.nqx)) << nqParams[c.nqx].name;
    }
    EXPECT_STREQ("zu nu", sudoersParams[NQS_ZEB_STARTUP_USERS].value);
    resetParamTables_();
}

TEST(Mirror, NqxPassWinners) {
    struct {
        int zeb;
        const char* zebValue;
        int nqx;
        const char* nqxValue;
        const char* after;
    } cases[] = {
        {NQP_ZEB_ROQ_PORT, "1", NQP_NQX_ROQ_PORT, "2", "2"},
        {NQP_ZEB_CONFDIR, "/z", NQP_NQX_ZEB_ENVDIR, nullptr, "/z"},
        {NQP_ZEB_LOGDIR, "/z", NQP_NQX_LOGDIR, "/n", "/n"},
        {NQP_ZEB_NQX_CONFDIR, nullptr, NQP_NQX_CONFDIR, "/c", "/c"},
        {NQP_ZEB_TMPDIR_USE_WIN_REG, nullptr, NQP_NQX_TMPDIR_USE_WIN_REG, "N", "N"},
    };
    for (const auto& c : cases) {
        nqParams[c.zeb].value = c.zebValue ? strdup(c.zebValue) : nullptr;
        nqParams[c.nqx].value = c.nqxValue ? strdup(c.nqxValue) : nullptr;
    }
    mirrorNqxParams_();
    for (const auto& c : cases) {
        EXPECT_STREQ(c.after, nqParamValue(c.zeb)) << nqParams[c.zeb].name;
        EXPECT_STREQ(c.after, nqParamValue(c.nqx)) << nqParams[c.nqx].name;
    }
    resetParamTables_();
}

TEST(ApplyEnv, EmptyVersusUnsetZebRowsAndPackRows) {
    configParam t[] = {{"ROQ_E", nullptr},
                       {"ROQ_UNSET", nullptr},
                       {"ZEB_Q", nullptr},
                       {"NQB_MAX_PACK_JOBS", nullptr},
                       {nullptr, nullptr}};
    testutil::EnvVar e("ROQ_E", "");
    testutil::EnvVar u("ROQ_UNSET", nullptr);
    testutil::EnvVar z("ZEB_Q", "q");
    testutil::EnvVar p("NQB_MAX_PACK_JOBS", "4");
    testutil::EnvVar off("NQB_INTERNAL_DISABLE_PACK_ENV", "1");
    zebEnabled = 0;
    EXPECT_EQ(0, applyEnvParams_(t));
    EXPECT_STREQ("", t[0].value);
    EXPECT_EQ(nullptr, t[1].value);
    EXPECT_EQ(nullptr, t[2].value);
    EXPECT_EQ(nullptr, t[3].value);
    zebEnabled = 1;
    testutil::EnvVar on("NQB_INTERNAL_DISABLE_PACK_ENV", "");
    EXPECT_EQ(0, applyEnvParams_(t));
    EXPECT_STREQ("q", t[2].value);
    EXPECT_STREQ("4", t[3].value);
    EXPECT_EQ(0, applyEnvParams_(nullptr));
    for (configParam& r : t)
        free(r.value);
}

TEST(ParamTables, Editing) {
    configParam t[] = {{"A", nullptr}, {"B", nullptr}, {"A", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(1, setParamInTable_("A", "1", t));
    EXPECT_STREQ("1", t[0].value);
    EXPECT_STREQ("1", t[2].value);
    EXPECT_EQ(1, putParamInTable_("A", "2", t, 0));
    EXPECT_STREQ("1", t[0].value);
    EXPECT_EQ(1, putParamInTable_("B", nullptr, t, 0));
    EXPECT_STREQ("", t[1].value);
    EXPECT_EQ(1, putParamInTable_("A", "3", t, 1));
    EXPECT_STREQ("3", t[2].value);
    EXPECT_EQ(1, isParamInTable_("B", t));
    EXPECT_EQ(0, isParamInTable_("b", t));
    EXPECT_EQ(1, setParamInTable_("A", "x", nullptr));
    EXPECT_EQ(1, setParamValue_(nullptr, "x", t));
    for (configParam& r : t)
        free(r.value);

    EXPECT_EQ(1, setParamValue_("NQX_AUTH", "a", nullptr));
    EXPECT_STREQ("a", nqParamValue(NQP_NQX_AUTH));
    EXPECT_EQ(0, setNqParam_("NQX_AUTH", "b"));
    char buf[4];
    EXPECT_EQ(1, getNqParam_("NQX_AUTH", buf, sizeof buf));
    EXPECT_STREQ("b", buf);
    EXPECT_EQ(0, setNqParam_("NQX_AUTH", "long"));
    EXPECT_EQ(1, getNqParam_("NQX_AUTH", buf, sizeof buf));
    EXPECT_STREQ("lon", buf);
    EXPECT_EQ(0, setNqParam_("NQX_AUTH", nullptr));
    EXPECT_EQ(nullptr, nqParamValue(NQP_NQX_AUTH));
    EXPECT_EQ(1, getNqParam_("NQX_AUTH", buf, sizeof buf));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(-1, setNqParam_("NO_SUCH", "x"));
    EXPECT_EQ(-1, setNqParam_(nullptr, "x"));
    EXPECT_EQ(0, getNqParam_("NO_SUCH", buf, sizeof buf));

    EXPECT_EQ(1, isZebKeepParam_("ZEB_WORKDIR"));
    EXPECT_EQ(1, isZebKeepParam_("ZEB_ROQ_PG_SMOOTH_FACTOR"));
    EXPECT_EQ(0, isZebKeepParam_("ZEB_MASTER_LIST"));
    EXPECT_EQ(0, isZebKeepParam_(nullptr));
}

TEST(ParamTables, RowOrderIsTheInterface) {
    EXPECT_STREQ("NQX_CONFDIR", nqParams[0].name);
    EXPECT_STREQ("NQX_SHIFT_JIS_INPUT", nqParams[55].name);
    EXPECT_STREQ("NQX_CALL_ROQ_WITH_TCP", nqParams[139].name);
    EXPECT_STREQ("NQX_RUNDIR", nqParams[140].name);
    EXPECT_EQ(nullptr, nqParams[141].name);
    EXPECT_STREQ("ZEB_STARTUP_ALTERNATE_PATHS", sudoersParams[14].name);
    EXPECT_EQ(nullptr, sudoersParams[15].name);
}

TEST(ParamTables, Flags) {
    EXPECT_EQ(0, isZebDaemonMode_());
    setZebDaemonMode_();
    EXPECT_EQ(1, isZebDaemonMode_());
    zebEnabled = 0;
    EXPECT_EQ(0, isZebDaemonMode_());
    zebEnabled = 1;
    clearZebDaemonMode_();
    EXPECT_EQ(0, isZebDaemonMode_());
    EXPECT_EQ(-1, setSkipNameCacheInit_(2));
    EXPECT_EQ(0, setSkipNameCacheInit_(1));
    EXPECT_EQ(1, getSkipNameCacheInit_());
    setConfSearchFlag_(1);
    EXPECT_EQ(1, getConfSearchFlag_());
    EXPECT_EQ(1, isGetConfAllowed_());
    setGetConfAllowed_(0);
    EXPECT_EQ(0, isGetConfAllowed_());
}

TEST(ReadRegConfEnv, StringValuesOfTheKey) {
    TempDir dir;
    pfRegistrySetPath(dir.file("registry").c_str());
    writeFile(dir.file("registry"),
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\nNQX_LOGDIR=REG_SZ:/r\nNQX_AUTH=REG_SZ:a\n");
    configParam t[] = {{"NQX_LOGDIR", nullptr}, {"NQX_AUTH", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(0, readRegConfenv_(t, nullptr, "SOFTWARE\\K"));
    EXPECT_STREQ("/r", t[0].value);
    EXPECT_EQ(-1, readRegConfenv_(t, nullptr, "SOFTWARE\\K"));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno);
    for (configParam& r : t) {
        free(r.value);
        r.value = nullptr;
    }
    EXPECT_EQ(-1, readRegConfenv_(t, nullptr, "SOFTWARE\\None"));
    EXPECT_EQ(NQE_REGISTRY_SYS, nqerrno);
    pfRegSetValue(PF_HKEY_LOCAL_MACHINE, "SOFTWARE\\K", "N", PF_REG_DWORD, "1");
    EXPECT_EQ(-1, readRegConfenv_(t, nullptr, "SOFTWARE\\K"));
    EXPECT_EQ(NQE_REGISTRY_SYS, nqerrno);
    EXPECT_STREQ("a", t[1].value);
    for (configParam& r : t)
        free(r.value);
    pfRegistrySetPath(nullptr);
}

}  // namespace
