// Password validation through a PAM stack written by the test, the
// key-store reader, and the refused account calls.
#include "nt/localacct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nt/idmap.h"
#include "nt/security.h"
#include "nt/token.h"
#include "platform/registry.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

// The "roq" service: root's and nobody's password is "right"; nobody's
// must be changed.
class PamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string module = std::string(ROQ_NT_PLUGIN_DIR) + "/pam_roqtest.so";
        testutil::writeFile(dir_.file("roq"), "auth required " + module +
                                                  " pass=right\n"
                                                  "account required " +
                                                  module + " expired=nobody\n");
        setPamConfDir_(dir_.path().c_str());
        resetIdLib_();
    }
    void TearDown() override {
        setPamConfDir_(nullptr);
        setStoredPasswordLookup(nullptr);
    }
    testutil::TempDir dir_;
};

// A module that asks for ten minutes of delay after a failure: the check
// must come back at once (the delay is the caller's, and it takes none), or
// the test runs into its time-out.
TEST_F(PamTest, FailedCheckDoesNotStall) {
    std::string module = std::string(ROQ_NT_PLUGIN_DIR) + "/pam_roqtest.so";
    testutil::writeFile(dir_.file("roq"), "auth required " + module +
                                              " pass=right delay=600000000\naccount required " +
                                              module + "\n");
    EXPECT_EQ(isPasswdValid("root", "wrong"), NT_LOGON_FAILURE);
    EXPECT_EQ(isPasswdValid("root", "right"), 0);
    // The timed check takes no delay either, and hands PAM's to the
    // caller: some minutes after the failure, none after a success.
    unsigned delayUs = 0;
    EXPECT_EQ(isPasswdValidTimed("root", "wrong", &delayUs), NT_LOGON_FAILURE);
    EXPECT_GE(delayUs, 60000000u);
    EXPECT_EQ(isPasswdValidTimed("root", "right", &delayUs), 0);
    EXPECT_EQ(delayUs, 0u);
}

TEST_F(PamTest, RightWrongAndExpiredPasswords) {
    struct Case {
        const char* user;
        const char* password;
        int expect;
    } cases[] = {
        {"root", "right", 0},
        {"root", "wrong", NT_LOGON_FAILURE},
        {"root", "", NT_LOGON_FAILURE},
        {"nobody", "right", NT_PASSWORD_MUST_CHANGE},
        {"nobody", "wrong", NT_LOGON_FAILURE},
        {"roq-no-such-user", "right", NT_LOGON_BAD_ARGS},  // never reaches PAM
        {"root", nullptr, NT_LOGON_BAD_ARGS},
        {nullptr, "right", NT_LOGON_BAD_ARGS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" +
                     (c.password ? c.password : "(null)"));
        EXPECT_EQ(isPasswdValid(c.user, c.password), c.expect);
    }
}

int storedRight(const char* user, std::string* password) {
    *password = strcmp(user, "root") == 0 ? "right" : "wrong";
    return 0;
}

TEST_F(PamTest, TokensNeedTheStoredPasswordToPass) {
    EXPECT_EQ(getTokenForUser_("root"), nullptr);  // nothing stored yet
    setStoredPasswordLookup(storedRight);
    ntUserToken* token = getTokenForUser_("root");
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->user, "root");
    EXPECT_EQ(token->uid, 0u);
    EXPECT_EQ(token->gid, 0u);
    EXPECT_FALSE(token->groups.empty());
    delete token;
    EXPECT_EQ(getTokenForUser_("nobody"), nullptr);  // wrong password
    EXPECT_EQ(getTokenForUser_("roq-no-such-user"), nullptr);
    // A thread never switches: the work must start with a token.
    EXPECT_EQ(procChangeUser_("root"), 87);
    EXPECT_EQ(procChangeUser_("_lastuser_"), 87);
    ntUserToken mine;
    ASSERT_EQ(getMyToken(&mine), 1);
    EXPECT_EQ(mine.uid, geteuid());
}

TEST(LocalAccounts, ManagementIsRefused) {
    EXPECT_EQ(createLocalAcct("u", "p", nullptr), 50);
    EXPECT_EQ(removeLocalAcct("u", nullptr), 50);
    EXPECT_EQ(chgUserPasswd("u", "a", "b", nullptr), 50);
    const char* names[] = {"bob", "Alice", "carol"};
    EXPECT_LT(compareNameNoCase(&names[1], &names[0]), 0);
    EXPECT_GT(compareNameNoCase(&names[2], &names[1]), 0);
}

// The key-store calls of the layer over a store file of the test.
class KeyStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { pfRegistrySetPath(dir_.file("registry").c_str()); }
    void TearDown() override {
        pfRegistrySetPath(nullptr);
        testutil::setParam(NQP_NQX_CLUSTER_ID, nullptr);
    }
    testutil::TempDir dir_;
};

TEST_F(KeyStoreTest, SetQueryAndDeleteValues) {
    const char key[] = "SOFTWARE\\Oruvan Tessaron\\NQX";
    EXPECT_EQ(queryRegKeyValue(PF_HKEY_LOCAL_MACHINE, key, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(nqxSetKeyValue(PF_HKEY_LOCAL_MACHINE, key, "Text", 1, PF_REG_SZ, "hello", 6), 0);
    uint32_t number = 42;
    EXPECT_EQ(nqxSetKeyValue(PF_HKEY_LOCAL_MACHINE, key, "Number", 1, PF_REG_DWORD, &number, 4), 0);
    EXPECT_EQ(nqxSetKeyValue(PF_HKEY_LOCAL_MACHINE, key, "List", 1, PF_REG_MULTI_SZ, "a\0bc\0", 6),
              0);
    EXPECT_EQ(queryRegKeyValue(PF_HKEY_LOCAL_MACHINE, key, nullptr, nullptr, nullptr, nullptr), 0);

    char buf[16];
    unsigned size = sizeof buf;
    int type = 0;
    EXPECT_EQ(queryRegKeyValue(PF_HKEY_LOCAL_MACHINE, key, "Text", &type, buf, &size), 0);
    EXPECT_EQ(type, PF_REG_SZ);
    EXPECT_STREQ(buf, "hello");
    size = sizeof buf;
    uint32_t back = 0;
    EXPECT_EQ(queryRegKeyValue(PF_HKEY_LOCAL_MACHINE, key, "Number", &type, &back, &size), 0);
    EXPECT_EQ(back, 42u);
    size = sizeof buf;
    EXPECT_EQ(queryRegKeyValue(PF_HKEY_LOCAL_MACHINE, key, "List", &type, buf, &size), 0);
    EXPECT_EQ(std::string(buf, size), std::string("a\0bc\0\0", 6));
    // Too small: the size needed, nothing written past the buffer.
    char small[4] = {'x', 'x', 'x', 'x'};
    size = 3;
    EXPECT_EQ(queryRegKeyValue(PF_HKEY_LOCAL_MACHINE, key, "Text", &type, small, &size), 234);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(small[3], 'x');
    EXPECT_EQ(nqxSetKeyValue(PF_HKEY_LOCAL_MACHINE, key, "Text", 0, 0, nullptr, 0), 0);
    size = sizeof buf;
    EXPECT_EQ(queryRegKeyValue(PF_HKEY_LOCAL_MACHINE, key, "Text", &type, buf, &size), 2);
    EXPECT_EQ(nqxSetKeyValue(PF_HKEY_LOCAL_MACHINE, key, "Text", 0, 0, nullptr, 0), 2);
    EXPECT_EQ(nqxSetKeyValue(PF_HKEY_LOCAL_MACHINE, key, "Bad", 1, 99, "x", 2), 87);
}

TEST_F(KeyStoreTest, UseLocalNtFromEitherKey) {
    EXPECT_EQ(getUseLocalNt(), 0);
    const char second[] = "SOFTWARE\\Tessaron Computing Corporation\\NQX\\c1";
    testutil::setParam(NQP_NQX_CLUSTER_ID, "c1");
    EXPECT_EQ(
        nqxSetKeyValue(PF_HKEY_LOCAL_MACHINE, second, "NQX_USE_LOCAL_NT", 1, PF_REG_SZ, "Yes", 4),
        0);
    EXPECT_EQ(getUseLocalNt(), 1);
    const char first[] = "SOFTWARE\\Oruvan Tessaron\\NQX\\c1";
    EXPECT_EQ(
        nqxSetKeyValue(PF_HKEY_LOCAL_MACHINE, first, "NQX_USE_LOCAL_NT", 1, PF_REG_SZ, "no", 3), 0);
    EXPECT_EQ(getUseLocalNt(), 0);  // the first key wins
    testutil::setParam(NQP_NQX_CLUSTER_ID, nullptr);
    EXPECT_EQ(getUseLocalNt(), 0);  // other keys without a cluster id
    EXPECT_EQ(setupEventSource(PF_HKEY_LOCAL_MACHINE, nullptr, 1, "msg"), 1);
}

}  // namespace
