// Live edits beyond create: updating keys, adding and removing members,
// deleting objects with their numbered copies, and the order of groups.
// Each case mirrors a cluster file, applies one request through the
// dispatcher and compares the file written to the live directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "liveconf/livereq.h"
#include "liveconf/testsupport/mirrorfixture.h"
#include "tests/support/logcapture.h"

namespace {

const char kMembersBefore[] =
    "Begin HostGroup\n"
    "GROUP_NAME    GROUP_MEMBER\n"
    "hg1           (node01 hg2)\n"
    "hg2           -\n"
    "hg3           (node03 hg4)\n"
    "hg4           (node04)\n"
    "hg5           (hg1)\n"
    "hg6           (node01[2] node02)\n"
    "End HostGroup\n"
    "\n"
    "Begin UserGroup\n"
    "GROUP_NAME\tGROUP_MEMBER\n"
    "ug1\t(alice bob)\n"
    "ug2\t(carol)\n"
    "End UserGroup\n"
    "\n"
    "Begin Limit\n"
    "NAME = cap\n"
    "USERS = alice bob \\\n"
    "        carol\n"
    "End Limit\n"
    "\n"
    "Begin Limit\nNAME = cap001\nUSERS = dave\nEnd Limit\n"
    "\n"
    "Begin Limit\nNAME = cap002\nUSERS = erin\nADMIN = bob[full] carl\nEnd Limit\n"
    "\n"
    "Begin Limit\nNAME = cap004\nUSERS = fred\nEnd Limit\n";

std::string edit(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    return at == std::string::npos ? "<" + from + " not found>" : s.replace(at, from.size(), to);
}

class LiveEdit : public testutil::MirrorFixture {
  protected:
    // Mirrors the text with the group and limit sections registered as the
    // batch master registers them; the first line equal to
    // outOfTime comes out of time.
    void mirrorAll(const std::string& text, const char* outOfTime = nullptr) {
        testutil::writeFile(path_, text);
        LiC_setLiveClusterPath(path_.c_str());
        LiC_roqInit(live_.c_str(), 1, 0, "nqx.cluster.c1");
        for (auto [type, section] : {std::pair<int, const char*>{LIC_OBJECT_USERGROUP, "UserGroup"},
                                     {LIC_OBJECT_HOSTGROUP, "HostGroup"},
                                     {6, "Limit"}}) {
            LiC_objectConf oc;
            oc.objectType = type;
            oc.sectionName = section;
            oc.lineListId = LIC_CLUSTER_LINE_LIST;
            oc.fileName = "nqx.cluster.c1";
            ASSERT_EQ(LiC_registerObjectConf(&oc), 0);
        }
        size_t start = 0;
        bool late = outOfTime != nullptr;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            std::string line = text.substr(start, nl - start);
            int flag = late && line == outOfTime ? 0 : 1;
            late = late && flag;
            LiC_lineListenerFunc(LIC_CLUSTER_LINE_LIST, line.c_str(), flag);
            start = nl + 1;
        }
        LiC_lineListenerEnd(LIC_CLUSTER_LINE_LIST);
        ASSERT_EQ(rendered(), text);
        ASSERT_EQ(LiC_checkWorkingDir(live_.c_str()), 0);
    }
    static int apply(int action, int type, const std::string& identity, const char* key,
                     const char* value) {
        confKey keys[3] = {};
        keys[0].key = const_cast<char*>("GROUP_NAME");
        keys[1].key = const_cast<char*>(key);
        keys[1].value = value ? strdup(value) : nullptr;
        keys[1].position = 1;
        keys[2].position = -1;
        liveconfigReq req;
        req.action = action;
        req.objectType = type;
        req.identity = identity;
        LiC_recordReq(&req);
        int rc = LiC_confMappingReq(keys, 2, &req, 0, 1);
        free(keys[1].value);
        return rc;
    }
    std::string written() const { return testutil::readFile(live_ + "/nqx.cluster.c1"); }
};

enum { ADD = LIC_ACTION_ADDMEMBER, RM = LIC_ACTION_RMMEMBER, UPD = LIC_ACTION_UPDATE };
enum { UG = LIC_OBJECT_USERGROUP, HG = LIC_OBJECT_HOSTGROUP, LIMIT_OBJ = 6 };

TEST_F(LiveEdit, UpdatesAndMembersWriteTheExpectedFile) {
    const std::string capUsers = "USERS = alice bob \\\n        carol\n";
    struct edit_ {
        const char* what;
        int action, type;
        const char* identity;
        const char* key;
        const char* value;
        std::string after;
    } cases[] = {
        {"update a group's members", UPD, HG, "hg2", "GROUP_MEMBER", "node02 node05",
         edit(kMembersBefore, "hg2           -\n", "hg2           (node02 node05)\n")},
        {"update a key = value line", UPD, LIMIT_OBJ, "cap002", "USERS", "x y",
         edit(kMembersBefore, "USERS = erin\n", "USERS = x y\n")},
        {"add to a dash", ADD, HG, "hg2", "GROUP_MEMBER", "node05",
         edit(kMembersBefore, "hg2           -\n", "hg2           (node05)\n")},
        {"add to a list", ADD, UG, "ug1", "GROUP_MEMBER", "carol dave",
         edit(kMembersBefore, "ug1\t(alice bob)\n", "ug1\t(alice bob carol dave)\n")},
        {"add one already there", ADD, UG, "ug1", "GROUP_MEMBER", "bob", kMembersBefore},
        {"add to a continued line", ADD, LIMIT_OBJ, "cap", "USERS", "gina",
         edit(kMembersBefore, capUsers, "USERS = alice bob \\\n        carol gina\n")},
        {"a full continued line goes on with a new one", ADD, LIMIT_OBJ, "cap", "USERS",
         "gina hank",
         edit(kMembersBefore, capUsers,
              "USERS = alice bob \\\n        carol gina \\\n        hank\n")},
        {"an update keeps the values per line and the indentation", UPD, LIMIT_OBJ, "cap", "USERS",
         "p q r s t",
         edit(kMembersBefore, capUsers, "USERS = p q \\\n        r s \\\n        t\n")},
        {"add a key the item lacks", ADD, LIMIT_OBJ, "cap001", "HOSTS", "node01",
         edit(kMembersBefore, "USERS = dave\n", "USERS = dave\nHOSTS=node01\n")},
        {"remove one of two", RM, HG, "hg1", "GROUP_MEMBER", "node01",
         edit(kMembersBefore, "hg1           (node01 hg2)\n", "hg1           (hg2)\n")},
        {"remove the last of a column", RM, HG, "hg4", "GROUP_MEMBER", "node04",
         edit(kMembersBefore, "hg4           (node04)\n", "hg4           -\n")},
        {"remove from a dash", RM, HG, "hg2", "GROUP_MEMBER", "node04", kMembersBefore},
        {"remove a known and an unknown", RM, UG, "ug1", "GROUP_MEMBER", "alice zed",
         edit(kMembersBefore, "ug1\t(alice bob)\n", "ug1\t(bob)\n")},
        {"remove the only member of a continuation line", RM, LIMIT_OBJ, "cap", "USERS", "carol",
         edit(kMembersBefore, capUsers, "USERS = alice bob\n")},
        {"remove the first member of a continued line", RM, LIMIT_OBJ, "cap", "USERS", "alice",
         edit(kMembersBefore, capUsers, "USERS = bob \\\n        carol\n")},
        {"remove the last of a key = value line", RM, LIMIT_OBJ, "cap001", "USERS", "dave",
         edit(kMembersBefore, "NAME = cap001\nUSERS = dave\n", "NAME = cap001\n")},
        {"a host written with its slots is no plain member", RM, HG, "hg6", "GROUP_MEMBER",
         "node01", kMembersBefore},
        {"so adding it adds a plain one", ADD, HG, "hg6", "GROUP_MEMBER", "node01",
         edit(kMembersBefore, "(node01[2] node02)", "(node01[2] node02 node01)")},
        {"an administrator goes with its rights", RM, LIMIT_OBJ, "cap002", "ADMIN", "bob",
         edit(kMembersBefore, "ADMIN = bob[full] carl\n", "ADMIN = carl\n")},
        {"remove from a key the item lacks", RM, LIMIT_OBJ, "cap001", "HOSTS", "node01",
         kMembersBefore},
    };
    int n = 0;
    for (const edit_& c : cases) {
        live_ = dir_.path() + "/live" + std::to_string(n++);
        mirrorAll(kMembersBefore);
        EXPECT_EQ(apply(c.action, c.type, c.identity, c.key, c.value), 0) << c.what;
        EXPECT_EQ(written(), c.after) << c.what;
        EXPECT_EQ(LiC_getPersistFailFlag(), LIC_PS_OK) << c.what;
        LiC_resetLineLists_();
    }
}

TEST_F(LiveEdit, MemberGroupsMoveBeforeTheirGroupAndRingsAreRefused) {
    // hg3 (and hg4, which hg3 names) are defined after hg1: both move in
    // front of it; hg2, named before this request, stays where it is.
    mirrorAll(kMembersBefore);
    ASSERT_EQ(apply(ADD, HG, "hg1", "GROUP_MEMBER", "hg3"), 0);
    EXPECT_EQ(written(), edit(kMembersBefore,
                              "hg1           (node01 hg2)\n"
                              "hg2           -\n"
                              "hg3           (node03 hg4)\n"
                              "hg4           (node04)\n",
                              "hg4           (node04)\n"
                              "hg3           (node03 hg4)\n"
                              "hg1           (node01 hg2 hg3)\n"
                              "hg2           -\n"));
    // The moved lines are edited where they now are.
    ASSERT_EQ(apply(RM, HG, "hg3", "GROUP_MEMBER", "node03"), 0);
    EXPECT_NE(written().find("hg4           (node04)\nhg3           (hg4)\nhg1"), std::string::npos)
        << written();
    LiC_resetLineLists_();

    // A "~" excludes a host; the group named after it still counts.
    live_ = dir_.path() + "/live2";
    mirrorAll(kMembersBefore);
    ASSERT_EQ(apply(UPD, HG, "hg1", "GROUP_MEMBER", "all ~hg4"), 0);
    EXPECT_NE(written().find("hg4           (node04)\nhg1           (all ~hg4)\nhg2"),
              std::string::npos)
        << written();
    LiC_resetLineLists_();

    // hg5 names hg1: making it a member of hg1 closes a ring.
    live_ = dir_.path() + "/live3";
    mirrorAll(kMembersBefore);
    testutil::LogCapture log;
    EXPECT_EQ(apply(ADD, HG, "hg1", "GROUP_MEMBER", "hg5"), -1);
    EXPECT_EQ(log.levelOf("is in a ring"), LOG_ERR);
    EXPECT_TRUE(log.has("LiC_reOrderGroup: group<hg1@HostGroup> is in a ring"));
    EXPECT_EQ(apply(UPD, HG, "hg1", "GROUP_MEMBER", "hg5"), -1);
    EXPECT_EQ(LiC_orderGroup("hg1", "hg5", HG, 1), -1);
    EXPECT_EQ(LiC_checkGroupOrder("hg1", "hg5", "H"), -1);
    EXPECT_EQ(LiC_checkGroupOrder("hg1", "hg3", "H"), 0);
    EXPECT_EQ(rendered(), kMembersBefore);
    EXPECT_EQ(access((live_ + "/nqx.cluster.c1").c_str(), F_OK), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), LIC_PS_INTERNAL);
}

TEST_F(LiveEdit, ReorderInAFileWithLinesOutOfTimeIsRefused) {
    const std::string ugBefore = "ug1\t(alice bob)\n";
    struct {
        int type;
        const char* identity;
        const char* members;
        int state;
    } cases[] = {{HG, "hg1", "hg3", LIC_PS_HOST_GROUP_ORDER},
                 {UG, "ug1", "ug2", LIC_PS_USER_GROUP_ORDER}};
    int n = 0;
    for (const auto& c : cases) {
        live_ = dir_.path() + "/live" + std::to_string(n++);
        // An empty line comes out of time: the file is time based.
        mirrorAll(kMembersBefore, "");
        EXPECT_EQ(apply(ADD, c.type, c.identity, "GROUP_MEMBER", c.members), -1) << c.identity;
        EXPECT_EQ(LiC_getPersistFailFlag(), c.state) << c.identity;
        EXPECT_EQ(rendered(), kMembersBefore);
        EXPECT_EQ(access((live_ + "/nqx.cluster.c1").c_str(), F_OK), -1);
        LiC_resetLineLists_();
    }
    // Without a move a time-based file takes the edit.
    live_ = dir_.path() + "/live9";
    mirrorAll(kMembersBefore, "");
    EXPECT_EQ(apply(ADD, HG, "hg3", "GROUP_MEMBER", "hg2"), 0);
    EXPECT_EQ(LiC_getPersistFailFlag(), LIC_PS_OK);
}

TEST_F(LiveEdit, DeleteTakesNumberedCopiesAndEmptySections) {
    mirrorAll(kMembersBefore);
    ASSERT_EQ(apply(LIC_ACTION_DELETE, LIMIT_OBJ, "cap", "USERS", nullptr), 0);
    // cap, cap001 and cap002 go; cap004 follows a gap and stays.
    const std::string limits =
        std::string(kMembersBefore).substr(std::string(kMembersBefore).find("Begin Limit"));
    std::string want =
        edit(kMembersBefore, limits, "\n\n\nBegin Limit\nNAME = cap004\nUSERS = fred\nEnd Limit\n");
    EXPECT_EQ(written(), want);
    // A group of a section that keeps other groups loses only its line.
    ASSERT_EQ(apply(LIC_ACTION_DELETE, UG, "ug1", "GROUP_MEMBER", nullptr), 0);
    want = edit(want, "ug1\t(alice bob)\n", "");
    EXPECT_EQ(written(), want);
    ASSERT_EQ(apply(LIC_ACTION_DELETE, UG, "ug2", "GROUP_MEMBER", nullptr), 0);
    want =
        edit(want, "Begin UserGroup\nGROUP_NAME\tGROUP_MEMBER\nug2\t(carol)\nEnd UserGroup\n", "");
    EXPECT_EQ(written(), want);
    EXPECT_EQ(LiC_checkObjectExist(UG, "ug2"), -1);
    // A name no longer there: nothing to delete, nothing changes.
    ASSERT_EQ(apply(LIC_ACTION_DELETE, UG, "ug2", "GROUP_MEMBER", nullptr), 0);
    EXPECT_EQ(written(), want);
    // The file read back builds the same mirror.
    std::string again = written();
    LiC_resetLineLists_();
    live_ = dir_.path() + "/live2";
    mirrorAll(again);
}

TEST_F(LiveEdit, RefusedRequests) {
    struct {
        const char* what;
        int action, type;
        const char* identity;
        const char* value;
    } cases[] = {
        {"update of no such group", UPD, HG, "hg9", "node01"},
        {"update without a value", UPD, HG, "hg1", nullptr},
        {"add to no such group", ADD, UG, "ug9", "x"},
        {"remove from no such group", RM, UG, "ug9", "x"},
        {"delete of a type without a section", LIC_ACTION_DELETE, 9, "gp", nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        live_ = dir_.path() + "/live" + std::to_string(n++);
        mirrorAll(kMembersBefore);
        EXPECT_EQ(apply(c.action, c.type, c.identity, "GROUP_MEMBER", c.value), -1) << c.what;
        EXPECT_EQ(LiC_getPersistFailFlag(), LIC_PS_INTERNAL) << c.what;
        EXPECT_EQ(rendered(), kMembersBefore) << c.what;
        LiC_resetLineLists_();
    }
}

TEST_F(LiveEdit, ReferencesToAnObject) {
    mirrorAll(kMembersBefore +
              std::string("\nBegin Limit\nNAME = cap9\nUSERS = alice@ hg4,2 bo+b\nEnd Limit\n"));
    auto refsOf = [](const char* name) {
        std::vector<std::string> out;
        auto refs = LiC_getReferenceInfo(name);
        if (refs == nullptr)
            return std::vector<std::string>{"<null>"};
        for (const refInfoEntry& r : *refs)
            out.push_back(std::to_string(r.objectType) + " " + r.itemName + " " + r.keyName + " " +
                          r.value + " " + r.fileName);
        std::sort(out.begin(), out.end());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(refsOf("hg2"), V{"3 hg1 GROUP_MEMBER hg2 nqx.cluster.c1"});
    EXPECT_EQ(refsOf(" ~hg4@\n"),
              (V{"3 hg3 GROUP_MEMBER hg4 nqx.cluster.c1", "6 cap9 USERS hg4,2 nqx.cluster.c1"}));
    EXPECT_EQ(refsOf("alice"),
              (V{"1 ug1 GROUP_MEMBER alice nqx.cluster.c1", "6 cap USERS alice nqx.cluster.c1",
                 "6 cap9 USERS alice@ nqx.cluster.c1"}));
    EXPECT_EQ(refsOf("bo"), V{"6 cap9 USERS bo+b nqx.cluster.c1"});
    EXPECT_EQ(refsOf("nobody"), V{});
    EXPECT_EQ(LiC_getReferenceInfo(nullptr), nullptr);
}

}  // namespace
