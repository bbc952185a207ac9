// Live requests: which actions each object type supports, and creating
// objects: the cluster file before, the request, the file written after.
#include "liveconf/livereq.h"

#include <gtest/gtest.h>

#include "liveconf/testhooks.h"
#include "liveconf/testsupport/mirrorfixture.h"

namespace {

using LiveReq = testutil::MirrorFixture;

TEST(SupportedActions, MatrixNamesAndRefusals) {
    // Rows by object type, columns addmember, rmmember, update, create, delete.
    const char* const want[LIC_OBJECT_COUNT] = {"00100", "11111", "00110", "11100", "00000",
                                                "11100", "11111", "00000", "00000", "11100",
                                                "11111", "00111", "11111", "11111", "11111"};
    for (int t = 0; t < LIC_OBJECT_COUNT; t++) {
        for (int a = 0; a <= 6; a++) {
            liveconfigReq req;
            req.objectType = t;
            req.action = a;
            char msg[4096] = "";
            int col = a == 5 ? 4 : a;
            int expect = a == 6 ? 0 : want[t][col] - '0';
            EXPECT_EQ(LiC_checkObjectActions(&req, msg), expect) << t << "/" << a;
            if (!expect)
                EXPECT_EQ(std::string(msg), std::string("Live reconfiguration does not support <") +
                                                LiC_actionName(a, t) + "> for the object <" +
                                                LiC_objectTypeName(t) + "> ")
                    << t << "/" << a;
            else
                EXPECT_STREQ(msg, "");
        }
    }
    EXPECT_STREQ(LiC_actionName(3, 2), "add");
    EXPECT_STREQ(LiC_actionName(3, 6), "create");
    EXPECT_STREQ(LiC_actionName(5, 2), "unknown");
    for (auto [type, action] : {std::pair<int, int>{15, 3}, {-1, 3}, {2, 7}, {2, -1}}) {
        liveconfigReq req;
        req.objectType = type;
        req.action = action;
        char msg[4096] = "";
        EXPECT_EQ(LiC_checkObjectActions(&req, msg), 0);
        EXPECT_STREQ(msg, "invalid Live Reconfig Request");
    }
    std::string text = LiC_supportedActionsText();
    EXPECT_EQ(text.rfind("addmember rmmember  update    add       delete    \n", 0), 0u) << text;
    EXPECT_NE(text.find("-         -         Y         Y         -         \t#host\n"),
              std::string::npos);
}

const char kBefore[] =
    "# c1\n"
    "Begin Host\n"
    "HOSTNAME\tmodel\ttype\tserver\tr1m\tmem\tswp\tRESOURCES\n"
    "node01\tX64\tNTX64\t1\t()\t()\t()\t(linux)\n"
    "node02  PC  NTX64  1  3.5  ()  ()  ()   # old box\n"
    "End Host\n"
    "\n"
    "Begin ResourceMap\nRESOURCENAME LOCATION\nfs [all]\nEnd ResourceMap\n";

std::string replaceOnce(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    return at == std::string::npos ? "<" + from + " not found>" : s.replace(at, from.size(), to);
}

TEST_F(LiveReq, CreatingHostsWritesTheExpectedFile) {
    const std::string row2 = "node02  PC  NTX64  1  3.5  ()  ()  ()   # old box\n";
    struct triple {
        const char* what;
        const char* identity;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string after;
    } cases[] = {
        {"defaults for the columns not given",
         "node04",
         {{"hostname", "node04"}, {"model", "X64"}, {"type", "NTX64"}},
         replaceOnce(kBefore, row2, row2 + "node04\tX64\tNTX64\t1\t()\t()\t()\t()\n")},
        {"a dash stays a dash, words become a list",
         "node04",
         {{"hostname", "node04"}, {"model", "-"}, {"resources", "linux fs"}},
         replaceOnce(kBefore, row2, row2 + "node04\t-\t!\t1\t()\t()\t()\t(linux fs)\n")},
        {"own parentheses: kept without a blank, doubled with one",
         "node04",
         {{"hostname", "node04"}, {"r1m", "(2.5)"}, {"resources", "(linux fs)"}},
         replaceOnce(kBefore, row2, row2 + "node04\t!\t!\t1\t(2.5)\t()\t()\t((linux fs))\n")},
        {"a new column for every line",
         "node04",
         {{"hostname", "node04"}, {"tmp", "100"}},
         "# c1\nBegin Host\nHOSTNAME\tmodel\ttype\tserver\tr1m\tmem\tswp\tRESOURCES\ttmp\n"
         "node01\tX64\tNTX64\t1\t()\t()\t()\t(linux)\t()\n"
         "node02  PC  NTX64  1  3.5  ()  ()  ()\t()   # old box\n"
         "node04\t!\t!\t1\t()\t()\t()\t()\t100\n"
         "End Host\n\nBegin ResourceMap\nRESOURCENAME LOCATION\nfs [all]\nEnd ResourceMap\n"},
        {"an existing line is rewritten in place",
         "n1",
         {{"hostname", "node01"}, {"model", "PC"}},
         replaceOnce(kBefore, "node01\tX64\tNTX64\t1\t()\t()\t()\t(linux)\n",
                     "node01\tPC\t!\t1\t()\t()\t()\t()\n")},
    };
    int n = 0;
    for (const triple& c : cases) {
        live_ = dir_.path() + "/live" + std::to_string(n++);
        mirror(kBefore);
        ASSERT_EQ(LiC_checkWorkingDir(live_.c_str()), 0);
        ASSERT_EQ(createHost(c.identity, c.pairs), 0) << c.what;
        EXPECT_EQ(testutil::readFile(live_ + "/nqx.cluster.c1"), c.after) << c.what;
        EXPECT_EQ(testutil::readFile(live_ + "/nqx.cluster.c1.bak"), kBefore) << c.what;
        EXPECT_EQ(LiC_reqCount(), 0u);
        LiC_resetLineLists_();
    }
}

TEST_F(LiveReq, AFileWithoutHostSectionGetsOne) {
    const std::string before = "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n";
    mirror(before);
    ASSERT_EQ(LiC_checkWorkingDir(live_.c_str()), 0);
    ASSERT_EQ(createHost("node05", {{"hostname", "node05"}, {"model", "X64"}, {"server", "1"}}), 0);
    EXPECT_EQ(testutil::readFile(live_ + "/nqx.cluster.c1"),
              before + "\nBegin Host\nhostname\tmodel\tserver\nnode05\tX64\t1\nEnd Host\n");
    // The new section is an ordinary one: a second host joins it.
    ASSERT_EQ(createHost("node06", {{"hostname", "node06"}}), 0);
    EXPECT_EQ(testutil::readFile(live_ + "/nqx.cluster.c1"),
              before +
                  "\nBegin Host\nhostname\tmodel\tserver\nnode05\tX64\t1\nnode06\t!\t1\n"
                  "End Host\n");
}

TEST_F(LiveReq, FailuresAndTurnedOffPersistence) {
    mirror(kBefore);
    ASSERT_EQ(LiC_checkWorkingDir(live_.c_str()), 0);
    // An update with no value to set fails: the state disables, nothing is
    // written.
    liveconfigReq req;
    req.action = LIC_ACTION_UPDATE;
    req.objectType = LIC_OBJECT_HOST;
    req.identity = "node01";
    confKey keys[] = {{"model", nullptr, 0}, {nullptr, nullptr, -1}};
    LiC_recordReq(&req);
    EXPECT_EQ(LiC_confMappingReq(keys, 1, &req, 0, 1), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), LIC_PS_INTERNAL);
    EXPECT_EQ(access((live_ + "/nqx.cluster.c1").c_str(), F_OK), -1);
    EXPECT_EQ(LiC_reqCount(), 0u);
    LiC_resetLineLists_();

    // Persistence off: success, nothing written.
    mirror(kBefore);
    LiC_roqInit(nullptr, 0, 0, nullptr);
    ASSERT_EQ(createHost("node04", {{"hostname", "node04"}}), 0);
    EXPECT_EQ(access((live_ + "/nqx.cluster.c1").c_str(), F_OK), -1);
    EXPECT_EQ(rendered(), kBefore);
}

}  // namespace

namespace {

// The pieces a new section is made of, and the copy of a request.
TEST(LiveCreatePieces, SectionLinesBracketValuesAndRequestCopies) {
    struct Lines {
        const char* title;
        std::vector<std::pair<int, std::string>> want;
    } lines[] = {
        {"HOSTNAME\tmodel\n",
         {{LIC_LINE_BEGIN, "Begin Host\n"},
          {LIC_LINE_TITLE, "HOSTNAME\tmodel\n"},
          {LIC_LINE_ITEM, "h1@Host"},
          {LIC_LINE_END, "End Host\n"}}},
        {nullptr,
         {{LIC_LINE_BEGIN, "Begin Host\n"},
          {LIC_LINE_ITEM, "h1@Host"},
          {LIC_LINE_END, "End Host\n"}}},
    };
    for (const Lines& l : lines) {
        SCOPED_TRACE(l.title != nullptr ? "V" : "H");
        LiC_lineEntry* item = nullptr;
        std::unique_ptr<lineEntryList> got =
            LiC_createEntireSectionLineList("Host", "h1@Host", l.title, &item);
        ASSERT_NE(got, nullptr);
        std::vector<std::pair<int, std::string>> seen;
        for (const LiC_lineEntry& e : *got)
            seen.push_back({e.type, e.data});
        EXPECT_EQ(seen, l.want);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->data, "h1@Host");
    }
    EXPECT_EQ(LiC_createEntireSectionLineList(nullptr, "k", nullptr, nullptr), nullptr);

    struct Bracket {
        const char* text;
        const char* want;
    } brackets[] = {
        {"a b", "(a b)"},
        {" \t a b \\\n", "(a b)"},
        {"", "()"},
        {"\\\\x\\\\", "(x)"},
    };
    for (const Bracket& b : brackets) {
        SCOPED_TRACE(b.text);
        std::unique_ptr<itemInfoList> got = LiC_createBracketValue(nullptr, b.text);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(LiC_getStringFromItemInfoEntry(*got), b.want);
    }

    liveconfigReq req;
    req.action = LIC_ACTION_CREATE;
    req.objectType = LIC_OBJECT_HOST;
    req.identity = "h1";
    req.keyValues = "model=X64";
    req.comments = "why";
    req.seqNo = 7;
    std::unique_ptr<liveconfigReq> copy = copyLiveConfReq(&req);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->action, req.action);
    EXPECT_EQ(copy->objectType, req.objectType);
    EXPECT_EQ(copy->identity, "h1");
    EXPECT_EQ(copy->keyValues, "model=X64");
    EXPECT_EQ(copy->comments, "why");
    EXPECT_EQ(copy->seqNo, 7);
    EXPECT_EQ(copyLiveConfReq(nullptr), nullptr);
    // The copy is its own: releasing it leaves the original whole.
    freeLiveConfReq(std::move(copy));
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(req.identity, "h1");
    EXPECT_EQ(req.keyValues, "model=X64");
    freeLiveConfReq(nullptr);
}

}  // namespace
