// The administrator list: names resolved through the name service (users,
// groups with their members, unknown names), duplicates, the two sections
// and how their lists combine, the section forms and the debug-mode
// invoker.
#include "base/roq/conf/admins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/startvars.h"
#include "tests/support/logcapture.h"
#include "tests/support/nsschild.h"
#include "tests/support/testutil.h"

namespace {

const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1001:1001::/home/alice:/bin/sh\n"
    "bob:x:1002:1002::/home/bob:/bin/sh\n"
    "carol:x:1003:100::/home/carol:/bin/sh\n";
// alice has a group of her own name with no listed members; carol's
// primary group is users.
const char kGroup[] =
    "root:x:0:\n"
    "alice:x:1001:\n"
    "bob:x:1002:\n"
    "users:x:100:\n"
    "ops:x:2000:bob,carol\n";

struct Entry {
    std::string name;
    int uid, gid;
    bool operator==(const Entry& o) const { return name == o.name && uid == o.uid && gid == o.gid; }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << e.name << "(" << e.uid << "," << e.gid << ")";
}

std::vector<Entry> entries(const adminList& list) {
    std::vector<Entry> out;
    for (int i = 0; i < list.nAdmins; i++)
        out.push_back({list.adminNames[i], list.adminIds[i], list.adminGIds[i]});
    return out;
}

class Admins : public ::testing::Test {
  protected:
    void TearDown() override {
        resetAdmins_();
        roqSettingsForTest_().debugLevel = 0;
        confCheckResult = 0;
    }
    // Runs domanager over the lines after a Begin line.
    int section(const std::string& text, const char* name) {
        std::string path = dir_.file("cluster");
        testutil::writeFile(path, text);
        FILE* fp = fopen(path.c_str(), "r");
        EXPECT_NE(fp, nullptr);
        int lineNum = 1;
        int rc = domanager(fp, "cluster", &lineNum, name);
        rest_.clear();
        for (int c; (c = fgetc(fp)) != EOF;)
            rest_ += static_cast<char>(c);
        fclose(fp);
        return rc;
    }

    testutil::LogCapture log_;
    testutil::TempDir dir_;
    std::string rest_;  // what domanager left unread
};

TEST_F(Admins, NamesResolveToUsersGroupMembersOrUnknownUsers) {
    if (!testutil::inNssChild(kPasswd, kGroup))
        return;
    struct Case {
        const char* text;
        std::vector<Entry> want;
        int duplicates;
    } cases[] = {
        {"alice", {{"alice", 1001, 1001}}, 0},  // a user beside a same-named group
        {"ops", {{"bob", 1002, 1002}, {"carol", 1003, 100}}, 0},
        {"users", {}, 0},  // the name service lists no one whose primary group it is
        {"root alice root", {{"root", 0, 0}, {"alice", 1001, 1001}}, 1},
        {"ops bob  carol", {{"bob", 1002, 1002}, {"carol", 1003, 100}}, 2},
        {"ghost", {{"ghost", -1, -1}}, 0},  // kept; -1 matches no uid
        {"", {}, 0},
        {"  \t ", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        size_t before = log_.messages().size();
        EXPECT_EQ(entries(*getAdmins(c.text)), c.want);
        int dups = 0;
        std::vector<std::string> msgs = log_.messages();
        for (size_t i = before; i < msgs.size(); i++)
            dups += msgs[i].find("Duplicate user name <") != std::string::npos;
        EXPECT_EQ(dups, c.duplicates);
    }
    EXPECT_TRUE(log_.has("putInLists: Duplicate user name <root> for NQX administrator; ignored"));
}

TEST_F(Admins, ListsGrowPastTheirFirstCapacity) {
    if (!testutil::inNssChild(kPasswd, kGroup))
        return;
    // One word gives room for one entry; the group brings two more.
    std::vector<Entry> want = {{"bob", 1002, 1002}, {"carol", 1003, 100}};
    EXPECT_EQ(entries(*getAdmins("ops")), want);
    std::string many;
    for (int i = 0; i < 40; i++)
        many += "u" + std::to_string(i) + " ";
    EXPECT_EQ(getAdmins(many.c_str())->nAdmins, 40);
    EXPECT_STREQ(parsedAdmins.adminNames[39], "u39");
}

TEST_F(Admins, SetAdminsModes) {
    if (!testutil::inNssChild(kPasswd, kGroup))
        return;
    struct Case {
        int mode;
        std::vector<std::string> want;
    } cases[] = {
        {1, {"root", "alice", "bob"}},
        {2, {"bob", "alice", "root"}},
        {3, {"bob", "alice"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(setAdmins(getAdmins("root alice"), 3), 0);
        ASSERT_EQ(setAdmins(getAdmins("bob alice"), c.mode), 0);
        std::vector<std::string> got;
        for (const Entry& e : entries(clusterAdmins))
            got.push_back(e.name);
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(Admins, TwoSectionsAtMostAndEachOnce) {
    if (!testutil::inNssChild(kPasswd, kGroup))
        return;
    int line = 7;
    ASSERT_EQ(getClusAdmins("alice", "f", &line, "clusteradmins"), 0);
    EXPECT_EQ(getClusAdmins("bob", "f", &line, "clusteradmins"), -1);
    EXPECT_TRUE(
        log_.has("getClusAdmins(): f(7): section <clusteradmins> is multiply specified; "
                 "ignoring the section"));
    EXPECT_EQ(getClusAdmins("bob", "f", &line, "clustermanager"), -1);
    EXPECT_TRUE(
        log_.has("getClusAdmins(): f(7): More than one clustermanager section defined; "
                 "ignored."));
    ASSERT_EQ(clusterAdmins.nAdmins, 1);
    EXPECT_STREQ(clusterAdmins.adminNames[0], "alice");

    // The manager's users come first, whichever section came first.
    resetAdmins_();
    ASSERT_EQ(getClusAdmins("alice", "f", &line, "clusteradmins"), 0);
    ASSERT_EQ(getClusAdmins("root alice", "f", &line, "clustermanager"), 0);
    std::vector<Entry> want = {{"root", 0, 0}, {"alice", 1001, 1001}};
    EXPECT_EQ(entries(clusterAdmins), want);
    resetAdmins_();
    ASSERT_EQ(getClusAdmins("root", "f", &line, "clustermanager"), 0);
    ASSERT_EQ(getClusAdmins("alice root", "f", &line, "clusteradmins"), 0);
    EXPECT_EQ(entries(clusterAdmins), want);

    // A section whose names give no user is refused and changes nothing.
    resetAdmins_();
    EXPECT_EQ(getClusAdmins("users", "f", &line, "clusteradmins"), -1);
    EXPECT_TRUE(log_.has("getClusAdmins(): f(7): No valid user for section clusteradmins: users"));
    EXPECT_EQ(clusterAdmins.nAdmins, 0);
}

TEST_F(Admins, SectionForms) {
    if (!testutil::inNssChild(kPasswd, kGroup))
        return;
    struct Case {
        const char* name;
        const char* text;
        int rc;
        const char* message;  // null: none expected
        const char* rest;     // what the Begin-line search gets next
    } cases[] = {
        {"clusteradmins", "Administrators = alice\nEnd ClusterAdmins\nX\n", 0, nullptr, "X\n"},
        {"clusteradmins", "ADMINISTRATORS\n(alice ops)\nEnd ClusterAdmins\nX\n", 0, nullptr, "X\n"},
        // The End line is read only when it follows the value line.
        {"clustermanager", "MANAGER\nalice\n\nBegin Other\n", 0, nullptr, "\nBegin Other\n"},
        {"clustermanager", "", -1,
         "domanager(): cluster(1): Premature EOF in section "
         "clustermanager",
         ""},
        {"clusteradmins", "End ClusterAdmins\n", -1,
         "domanager(): Administrators field in ClusterAdmins section is missing or is not "
         "valid.",
         ""},
        // A keyword line without a value line is refused, not taken for an
        // empty list.
        {"clusteradmins", "ADMINISTRATORS\nEnd ClusterAdmins\n", -1,
         "domanager(): Administrators field in ClusterAdmins section is missing or is not "
         "valid.",
         ""},
        {"clusteradmins", "ADMINISTRATORS\n", -1,
         "domanager(): cluster(2): Premature EOF in section clusteradmins", ""},
        {"clusteradmins", "USERS\nalice\nEnd ClusterAdmins\nX\n", -1,
         "domanager(): cluster(2): keyword line format error for section clusteradmins, "
         "ignoring section",
         "X\n"},
        {"clusteradmins", "ADMINISTRATORS\nalice bob\nEnd ClusterAdmins\nX\n", -1,
         "domanager(): cluster(3): values do not match keys for section clusteradmins, "
         "ignoring section",
         "X\n"},
        {"clusteradmins", "Administrators = \nEnd ClusterAdmins\n", -1, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        resetAdmins_();
        EXPECT_EQ(section(c.text, c.name), c.rc);
        if (c.message) {
            EXPECT_TRUE(log_.has(c.message)) << c.message;
        }
        EXPECT_EQ(rest_, c.rest);
        EXPECT_EQ(clusterAdmins.nAdmins > 0, c.rc == 0);
    }
    resetAdmins_();
    ASSERT_EQ(section("ADMINISTRATORS\n(alice ops)\nEnd ClusterAdmins\n", "clusteradmins"), 0);
    std::vector<Entry> want = {{"alice", 1001, 1001}, {"bob", 1002, 1002}, {"carol", 1003, 100}};
    EXPECT_EQ(entries(clusterAdmins), want);
}

TEST_F(Admins, DebugModeMakesTheInvokerTheOnlyAdministrator) {
    if (!testutil::inNssChild(kPasswd, kGroup))
        return;
    for (int level : {1, 2}) {
        for (const char* text : {"Administrators = alice\nEnd ClusterAdmins\n",
                                 "ADMINISTRATORS\nalice\nEnd ClusterAdmins\n"}) {
            SCOPED_TRACE(text);
            resetAdmins_();
            roqSettingsForTest_().debugLevel = level;
            ASSERT_EQ(section(text, "clusteradmins"), 0);
            std::vector<Entry> want = {{"root", 0, 0}};  // the tests run as root
            EXPECT_EQ(entries(clusterAdmins), want);
        }
    }
    resetAdmins_();
    roqSettingsForTest_().debugLevel = 1;
    EXPECT_EQ(section("End ClusterAdmins\n", "clusteradmins"), -1);
    roqSettingsForTest_().debugLevel = 3;  // not a debug level that replaces the administrators
    ASSERT_EQ(section("Administrators = alice\nEnd ClusterAdmins\n", "clusteradmins"), 0);
    ASSERT_EQ(clusterAdmins.nAdmins, 1);
    EXPECT_STREQ(clusterAdmins.adminNames[0], "alice");
}

// The local cluster's record keeps a copy of its own: a later change of
// the daemon's list leaves it as it was until the next copy, which replaces
// it whole (the old names are freed: the leak check sees any left).
TEST_F(Admins, ClusterRecordTakesACopyOfTheList) {
    auto setList = [](std::vector<std::pair<const char*, int>> rows) {
        adminList fresh = {};
        const size_t n = rows.size() + 1;
        fresh.adminIds = static_cast<int*>(calloc(n, sizeof(int)));
        fresh.adminGIds = static_cast<int*>(calloc(n, sizeof(int)));
        fresh.adminNames = static_cast<char**>(calloc(n, sizeof(char*)));
        for (const auto& [name, uid] : rows) {
            fresh.adminIds[fresh.nAdmins] = uid;
            fresh.adminGIds[fresh.nAdmins] = -1;
            fresh.adminNames[fresh.nAdmins++] = strdup(name);
        }
        takeClusterAdmins(&fresh);
    };
    struct Case {
        std::vector<std::pair<const char*, int>> rows;
        int managerId;
        const char* managerName;
    } cases[] = {
        {{{"root", 0}, {"alice", 1001}}, 0, "root"},
        {{{"bob", 1002}}, 1002, "bob"},
        {{}, -1, nullptr},
    };
    clusterNode c = {};
    for (const Case& k : cases) {
        setList(k.rows);
        ASSERT_EQ(copyAdminsToCluster(&c), 0);
        setList({{"later", 5}});  // the daemon's list changes afterwards
        ASSERT_EQ(c.nAdmins, static_cast<int>(k.rows.size()));
        for (int i = 0; i < c.nAdmins; i++) {
            EXPECT_STREQ(c.adminNames[i], k.rows[i].first);
            EXPECT_EQ(c.adminIds[i], k.rows[i].second);
        }
        EXPECT_EQ(c.managerId, k.managerId);
        if (k.managerName == nullptr) {
            EXPECT_EQ(c.managerName, nullptr);
        } else {
            EXPECT_STREQ(c.managerName, k.managerName);
        }
    }
    free(c.adminIds);
    free(c.adminNames);
}

}  // namespace
