// User and id mapping: the defaults over the user-domain settings, real
// and fixture accounts of the name service, and the id plug-in.
#include "nt/idmap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "msg/rec_conf.h"
#include "msg/testsupport/xdrtest.h"
#include "nt/account.h"
#include "platform/clock.h"
#include "tests/support/nsschild.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

class IdMapTest : public ::testing::Test {
  protected:
    void SetUp() override { resetIdLib_(); }
    void TearDown() override {
        testutil::setParam(NQP_NQX_USER_DOMAIN, nullptr);
        testutil::setParam(NQP_NQX_SERVERDIR, nullptr);
        resetIdLib_();
    }
};

std::string byUid(int uid) {
    char buf[256];
    return getNQXUserByUid_(uid, buf, sizeof buf) == 0 ? buf : "error " + std::to_string(nqerrno);
}

std::string osName(const char* name) {
    char account[64], domain[64];
    if (getOSUserName_(name, account, sizeof account, domain, sizeof domain) != 0)
        return "error " + std::to_string(nqerrno);
    return std::string(domain) + "|" + account;
}

TEST_F(IdMapTest, MappingTableOverUserDomains) {
    testutil::EnvVar exec("NQX_EXECUTE_DOMAIN", nullptr);
    struct Case {
        const char* userDomain;  // null: unset
        int keepDomain;
        const char* byUid0;
        const char* plain;  // getOSUserName_("root")
        const char* corp;   // getOSUserName_("CORP\\root")
        const char* strip;  // stripUserDomain("CORP\\root")
    } cases[] = {
        {nullptr, 0, "root", ".|root", "CORP|root", "CORP\\root"},
        {nullptr, 1, ".\\root", ".|root", "CORP|root", "CORP\\root"},
        {"CORP", 0, ".\\root", "CORP|root", "CORP|root", "root"},
        {"corp:.", 0, "root", "corp|root", "CORP|root", "root"},
        {"corp:.", 1, ".\\root", "corp|root", "CORP|root", "root"},
        {". OTHER", 0, "root", ".|root", "CORP|root", "CORP\\root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.userDomain ? c.userDomain : "(unset)") + " keep " +
                     std::to_string(c.keepDomain));
        testutil::setParam(NQP_NQX_USER_DOMAIN, c.userDomain);
        setKeepDomain4BaseCmd(c.keepDomain);
        EXPECT_EQ(byUid(0), c.byUid0);
        EXPECT_EQ(osName("root"), c.plain);
        EXPECT_EQ(osName("CORP\\root"), c.corp);
        EXPECT_STREQ(stripUserDomain("CORP\\root"), c.strip);
        int uid = -1;
        EXPECT_EQ(getOSUid_("root", &uid), 0);
        EXPECT_EQ(uid, 0);
        setKeepDomain4BaseCmd(0);
    }
    EXPECT_EQ(setKeepDomain4BaseCmd(7), 3);
}

TEST_F(IdMapTest, BadNamesAndSmallBuffers) {
    EXPECT_EQ(osName("\\root"), "error 29");
    EXPECT_EQ(osName("CORP\\"), "error 29");
    EXPECT_EQ(osName("roq-no-such-user"), "error 29");
    testutil::setParam(NQP_NQX_USER_DOMAIN, "CORP");
    char buf[6];  // ".\root" needs 7 bytes
    EXPECT_EQ(getNQXUserByUid_(0, buf, sizeof buf), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);
    char exact[7];
    EXPECT_EQ(getNQXUserByUid_(0, exact, sizeof exact), 0);
    EXPECT_STREQ(exact, ".\\root");
    EXPECT_EQ(getNQXUserByName_("root", "CORP", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "root");
    EXPECT_EQ(getNQXUserByName_("root", nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);
    int uid = 0;
    EXPECT_EQ(getOSUid_("roq-no-such-user", &uid), -1);
    EXPECT_EQ(uid, -1);
    EXPECT_EQ(nqerrno, NQE_BAD_USER);
}

TEST_F(IdMapTest, ExecuteDomainAnswersPlainNames) {
    testutil::setParam(NQP_NQX_USER_DOMAIN, "CORP LAB");
    testutil::EnvVar exec("NQX_EXECUTE_DOMAIN", "LAB");
    EXPECT_EQ(osName("root"), "LAB|root");
    testutil::EnvVar other("NQX_EXECUTE_DOMAIN", "ELSEWHERE");  // not a user domain
    EXPECT_EQ(osName("root"), "CORP|root");
    char* d = findUserDomain("root");
    EXPECT_STREQ(d, "CORP");
    free(d);
    EXPECT_EQ(findUserDomain("roq-no-such-user"), nullptr);
    EXPECT_EQ(hasUserDomain("lab\\x"), 1);
    EXPECT_EQ(hasUserDomain("x"), 0);
}

TEST_F(IdMapTest, RealAccountsOfTheNameService) {
    const struct passwd* pw = getpwnamRetry_("nobody");
    ASSERT_NE(pw, nullptr);
    uid_t nobody = pw->pw_uid;
    EXPECT_EQ(byUid(static_cast<int>(nobody)), "nobody");
    EXPECT_EQ(getpwnamRetry_("roq-no-such-user"), nullptr);
    EXPECT_EQ(nqerrno, NQE_BAD_USER);
    // A domain that is not a user domain still names the account.
    pw = getpwnamRetry_("CORP\\root");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 0u);
    char home[256];
    EXPECT_EQ(getUserHomeDir("root", home, sizeof home), 0);
    EXPECT_STREQ(home, "/root");
    {
        testutil::EnvVar skip("SKIP_WIN_HOMEDIR", "YES");
        EXPECT_EQ(getUserHomeDir("root", home, sizeof home), -1);
    }
    EXPECT_EQ(getUserProfilePath("root", home, sizeof home), -1);
    char me[512];
    ASSERT_EQ(getCurrentComputerName(me), 0);
    for (const char* p = me; *p; p++)
        EXPECT_FALSE(isupper(static_cast<unsigned char>(*p)));
    EXPECT_EQ(isAdminOfHost(me, "root"), 1);
    EXPECT_EQ(isAdminOfHost("some-other-host.invalid", "root"), -1);
}

TEST_F(IdMapTest, TheUserCacheKeepsAnswers) {
    const struct passwd* pw = getpwnqxuserEnh("root");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 0u);
    EXPECT_EQ(getpwnqxuserEnh("roq-no-such-user"), nullptr);
    pw = getpwnqxuserEnh("root");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "root");
    testutil::setParam(NQP_NQX_GETPWNAM_RETRY, "0");
    EXPECT_EQ(getpwnamRetry("roq-no-such-user", "test"), nullptr);
    EXPECT_NE(getpwnamRetry("root", "test"), nullptr);
    testutil::setParam(NQP_NQX_GETPWNAM_RETRY, nullptr);
}

// The account- and group-record wrappers: which set the library error, and
// the cache entry's update and release.
TEST_F(IdMapTest, RecordWrappersAndTheCacheEntry) {
    struct Case {
        const char* name;
        bool found;
    } cases[] = {{"root", true}, {"CORP\\root", true}, {"roq-no-such-user", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nqerrno = 0;
        const struct passwd* twice = getpwnamTwice(c.name);
        EXPECT_EQ(twice != nullptr, c.found);
        EXPECT_EQ(nqerrno, 0);
        const struct group* group = getgrnamTwice(c.name);
        EXPECT_EQ(group != nullptr, c.found);
        if (group != nullptr) {
            EXPECT_STREQ(group->gr_name, "root");
            EXPECT_EQ(group->gr_gid, 0u);
        }
        EXPECT_EQ(nqerrno, 0);
        const struct passwd* home = getpwnamHome(c.name);
        EXPECT_EQ(home != nullptr, c.found);
        if (home != nullptr) {
            EXPECT_STREQ(home->pw_dir, "/root");
        }
        EXPECT_EQ(nqerrno, c.found ? 0 : NQE_BAD_USER);
    }

    pfClockSet(5000, 0);
    struct passwd rec = {};
    rec.pw_name = const_cast<char*>("alice");
    rec.pw_uid = 1001;
    rec.pw_gid = 100;
    userCacheEntry e;
    EXPECT_EQ(updateUserCacheEntry(nullptr, &rec), NQE_BAD_ARGS);
    EXPECT_EQ(updateUserCacheEntry(&e, &rec), 0);
    EXPECT_TRUE(e.found);
    EXPECT_EQ(e.name, "alice");
    EXPECT_EQ(e.uid, 1001u);
    EXPECT_EQ(e.gid, 100u);
    EXPECT_EQ(e.when, 5000);
    pfClockSet(5060, 0);
    EXPECT_EQ(updateUserCacheEntry(&e, nullptr), 0);
    EXPECT_FALSE(e.found);
    EXPECT_EQ(e.name, "");
    EXPECT_EQ(e.when, 5060);
    EXPECT_EQ(updateUserCacheEntry(&e, &rec), 0);
    freeUserCacheEntry(&e);
    EXPECT_FALSE(e.found);
    EXPECT_EQ(e.name, "");
    EXPECT_EQ(e.uid, 0u);
    EXPECT_EQ(e.when, 0);
    freeUserCacheEntry(nullptr);
    pfClockReal();

    for (int id : {0, 1, -1, 65534})
        EXPECT_EQ(sameId(id), id);
}

const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1001:1001::/home/alice:/bin/sh\n"
    "bob:x:1002:100::/home/bob:/bin/sh\n"
    "carol:x:1003:100::/home/carol:/bin/sh\n";
const char kGroup[] =
    "root:x:0:\n"
    "alice:x:1001:\n"
    "users:x:100:\n"
    "wheel:x:10:alice\n";

TEST_F(IdMapTest, FixtureAccountsAndHostAdministrators) {
    if (!testutil::inNssChild(kPasswd, kGroup))
        return;
    EXPECT_EQ(byUid(1001), "alice");
    EXPECT_EQ(byUid(4711), "error 29");
    int uid = 0;
    EXPECT_EQ(getOSUid_("LAB\\bob", &uid), 0);
    EXPECT_EQ(uid, 1002);
    testutil::EnvVar group("NQX_ADMIN_GROUP", nullptr);
    EXPECT_STREQ(adminGroupName(), "root");
    EXPECT_EQ(isAdminOfHost(nullptr, "root"), 1);
    EXPECT_EQ(isAdminOfHost(nullptr, "alice"), 0);
    testutil::EnvVar wheel("NQX_ADMIN_GROUP", "wheel");
    EXPECT_EQ(isAdminOfHost(nullptr, "alice"), 1);  // a listed member
    EXPECT_EQ(isAdminOfHost(nullptr, "bob"), 0);
    testutil::EnvVar users("NQX_ADMIN_GROUP", "users");
    EXPECT_EQ(isAdminOfHost(nullptr, "carol"), 1);  // the primary group
    EXPECT_EQ(isAdminOfHost(nullptr, "roq-no-such-user"), -1);
}

// The id plug-in, copied into a server directory of the test.
class IdPluginTest : public IdMapTest {
  protected:
    void install(const char* built, uid_t owner, mode_t mode) {
        std::string from = std::string(ROQ_NT_PLUGIN_DIR) + "/" + built;
        std::string to = dir_.file("zebid.so");
        testutil::writeFile(to, testutil::readFile(from));
        ASSERT_EQ(chown(to.c_str(), owner, 0), 0);
        ASSERT_EQ(chmod(to.c_str(), mode), 0);
        testutil::setParam(NQP_NQX_SERVERDIR, dir_.path().c_str());
    }
    testutil::TempDir dir_;
};

TEST_F(IdPluginTest, AnAcceptedPluginServesEveryEntryPoint) {
    if (getuid() != 0)
        GTEST_SKIP() << "the plug-in must be owned by root";
    install("zebid_test.so", 0, 0755);
    EXPECT_EQ(idLibUsable(), 1);
    EXPECT_EQ(byUid(5), "plug\\user5");
    EXPECT_EQ(osName("any\\who"), "plug|who");
    int uid = 0;
    EXPECT_EQ(getOSUid_("who", &uid), 0);
    EXPECT_EQ(uid, 4242);
    char buf[64];
    EXPECT_EQ(getNQXUser_(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "plug\\self");
}

TEST_F(IdPluginTest, RefusedPluginsDisableTheMapping) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to give the plug-in owners";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char* name;
        const char* built;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"missing export", "zebid_missing.so", 0, 0755},
        {"owned by nobody", "zebid_test.so", nobody->pw_uid, 0755},
        {"writable by the group", "zebid_test.so", 0, 0775},
        {"writable by others", "zebid_test.so", 0, 0757},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetIdLib_();
        install(c.built, c.owner, c.mode);
        EXPECT_EQ(idLibUsable(), 0);
        EXPECT_EQ(byUid(0), "error 83");
        EXPECT_EQ(osName("root"), "error 83");
        int uid = 0;
        EXPECT_EQ(getOSUid_("root", &uid), -1);
        EXPECT_EQ(nqerrno, NQE_INTERNAL);
    }
}

TEST_F(IdPluginTest, NoPluginFileGivesTheDefaults) {
    testutil::setParam(NQP_NQX_SERVERDIR, dir_.path().c_str());
    EXPECT_EQ(idLibUsable(), 1);
    EXPECT_EQ(byUid(0), "root");
}

// A lock request of a peer older than version 9 carries the uid alone: the
// decoder names the user through the id mapping once the daemon registered
// it, and refuses a uid that names no one.
TEST_F(IdMapTest, LockRequestOfAnOldPeerNamesTheUid) {
    ZEBHeader h8 = xdrtest::header(8);
    roqLockReq unnamed{};
    EXPECT_EQ(0, xdrtest::decode(xdrtest::Wire().w(0).w(60).w(0).bytes(),
                                 [&](XDR* x) { return xdr_roqLockReq(x, &unnamed, &h8); }))
        << "nothing names the uid before the registration";
    registerLockUserLookup_();
    struct Case {
        uint32_t uid;
        int ok;
        const char* name;
    } cases[] = {{0, 1, "root"}, {65534, 1, "nobody"}, {3999999, 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        roqLockReq old{};
        strcpy(old.userName, "stale");
        EXPECT_EQ(c.ok, xdrtest::decode(xdrtest::Wire().w(0).w(60).w(c.uid).bytes(),
                                        [&](XDR* x) { return xdr_roqLockReq(x, &old, &h8); }));
        EXPECT_STREQ(c.name, old.userName);
    }
    setLockUserByUidHook_(nullptr);
}

}  // namespace
