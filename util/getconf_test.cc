// The preprocessing configuration reader: which lines come out for which
// condition values, macro replacement, directive errors and the join mode.
#include "util/getconf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/logger.h"

namespace {

class LogCapture {
  public:
    LogCapture() {
        nq_openlog("getconf_test", nullptr, 1, "LOG_DEBUG");
        testing::internal::CaptureStderr();
    }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

void setCondition(confImage* image, const char* name) {
    for (int i = 0; i < image->condCount; i++)
        if (strcmp(image->condNames[i], name) == 0)
            image->condValues[i] = 1;
}

std::string conditions(confImage* image) {
    std::string s;
    for (int i = 0; i < image->condCount; i++)
        s += (i ? "," : "") + std::string(image->condNames[i]);
    return s;
}

// The lines of the selected branches as "N:text|N:text".
std::string walk(confImage* image, int join) {
    std::string s;
    int n = 0;
    for (char* line; (line = readNextLine_conf(image, &n, join)) != nullptr;)
        s += (s.empty() ? "" : "|") + std::to_string(n) + ":" + line;
    return s;
}

struct GetconfTest : testing::Test {
    testutil::TempDir dir;
    std::string path = dir.file("conf");
    confImage* read(const std::string& text) {
        testutil::writeFile(path, text);
        return nq_getconf(path.c_str());
    }
};

TEST_F(GetconfTest, SelectedBranchesComeOutWithTheirLineNumbers) {
    const std::string ifElse = "A=1\n#if X\nB=2\n#else\nC=3\n#endif\nD=4\n";
    const std::string elif = "#if A\na\n#elif B\nb\n#else\nc\n#endif\n";
    const std::string nested = "#if A\na\n#else\n#if B\nb\n#endif\nc\n#endif\nd\n";
    struct Case {
        const char* what;
        std::string text;
        std::vector<const char*> hold;  // conditions set to 1
        const char* conds;              // the image's condition list
        const char* lines;
    };
    const Case cases[] = {
        {"no directives, blank line skipped", "A=1\n\nB=2\n", {}, "", "1:A=1|3:B=2"},
        {"if false takes else", ifElse, {}, "X", "1:A=1|5:C=3|7:D=4"},
        {"if true takes then", ifElse, {"X"}, "X", "1:A=1|3:B=2|7:D=4"},
        {"elif both false", elif, {}, "A,B", "6:c"},
        {"elif true", elif, {"B"}, "A,B", "4:b"},
        {"if wins over elif", elif, {"A", "B"}, "A,B", "2:a"},
        {"nested, outer then", nested, {"A", "B"}, "A,B", "2:a|9:d"},
        {"nested, outer else, inner false", nested, {}, "A,B", "7:c|9:d"},
        {"nested, outer else, inner true", nested, {"B"}, "A,B", "5:b|7:c|9:d"},
        {"define replaces the condition", "#define X Y\n#if X\nB\n#endif\n", {"Y"}, "Y", "3:B"},
        {"define of a macro takes its value",
         "#define A B\n#define C A\n#if C\nx\n#endif\n",
         {"B"},
         "B",
         "4:x"},
        {"first define wins", "#define X Y\n#define X Z\n#if X\nx\n#endif\n", {"Y"}, "Y", "4:x"},
        {"directives in any case", "#IF x\nyes\n#Else\nno\n#ENDIF\n", {"x"}, "x", "2:yes"},
        {"condition with blanks",
         "#if  two words  \nin\n#endif\n",
         {"two words"},
         "two words",
         "2:in"},
        {"repeated condition listed once",
         "#if X\na\n#endif\n#if X\nb\n#endif\n",
         {"X"},
         "X",
         "2:a|5:b"},
        {"empty branch", "#if X\n#endif\nz\n", {"X"}, "X", "3:z"},
        {"a blank after # is no directive", "# if X\nt\n", {}, "", "1:# if X|2:t"},
        {"other # lines are text", "#comment\n#ifdef Q\n", {}, "", "1:#comment|2:#ifdef Q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        confImage* image = read(c.text);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(conditions(image), c.conds);
        for (const char* h : c.hold)
            setCondition(image, h);
        EXPECT_EQ(walk(image, 0), c.lines);
        EXPECT_EQ(readNextLine_conf(image, nullptr, 0), nullptr);  // stays at the end
        freeConf_conf(image);
    }
}

TEST_F(GetconfTest, DeepNestingWalksEveryLevel) {
    std::string text;
    const int depth = 12;  // past the walk stack's first room of 5
    for (int i = 0; i < depth; i++)
        text += "#if C" + std::to_string(i) + "\nin" + std::to_string(i) + "\n";
    for (int i = depth - 1; i >= 0; i--)
        text += "#endif\nout" + std::to_string(i) + "\n";
    confImage* image = read(text);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->condCount, depth);
    for (int i = 0; i < depth; i++)
        image->condValues[i] = 1;
    std::string lines = walk(image, 0);
    EXPECT_NE(lines.find("|24:in11|26:out11|"), std::string::npos) << lines;
    EXPECT_EQ(lines.substr(lines.size() - 7), "48:out0");
    freeConf_conf(image);
}

TEST_F(GetconfTest, DirectiveErrorsGiveNoImageAndNoErrorNumber) {
    struct Case {
        const char* text;
        const char* message;  // after "nq_getconf: <path>"
    };
    const Case cases[] = {
        {"a\n#endif\n", "(2): If-less endif."},
        {"#else\n", "(1): If-less else."},
        {"#elif X\n", "(1): If-less elif."},
        {"#if X\na\n", "(2): Missing endif."},
        {"#if\n", "(1): Condition name expected after #if.."},
        {"#if X\n#elif  \n#endif\n", "(2): Condition name expected after #elif.."},
        {"#define\n", "(1): Both macro and condition name expected after #define."},
        // (a second line, as the logger drops an immediate repeat)
        {"\n#define X\n", "(2): Both macro and condition name expected after #define."},
        {"#if A\n#if B\n#endif\n", "(3): Missing endif."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        nqerrno = NQE_BAD_ARGS;
        EXPECT_EQ(read(c.text), nullptr);
        EXPECT_EQ(nqerrno, NQE_NO_ERR);
        std::string expected = "nq_getconf: " + path + c.message;
        std::string out = log.text();
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
}

TEST_F(GetconfTest, OpenFailuresSetTheErrorNumber) {
    LogCapture log;
    EXPECT_EQ(nq_getconf(nullptr), nullptr);
    EXPECT_EQ(nqerrno, NQE_NO_FILE);
    nqerrno = NQE_NO_ERR;
    std::string missing = dir.file("absent");
    EXPECT_EQ(nq_getconf(missing.c_str()), nullptr);
    EXPECT_EQ(nqerrno, NQE_NO_FILE);
    std::string out = log.text();
    EXPECT_NE(out.find("nq_getconf: Null filename."), std::string::npos);
    EXPECT_NE(out.find("nq_getconf: Can't open configuration file <" + missing + ">."),
              std::string::npos);
}

TEST_F(GetconfTest, JoinModeCooksCommentsBlanksAndContinuations) {
    struct Case {
        const char* what;
        const char* text;
        const char* lines;
    };
    const Case cases[] = {
        {"continuation joins, numbered by the last line", "a \\\n b\nc\n", "2:a  b|3:c"},
        {"comment cut and trailing blanks trimmed", "x = 1   # note\n", "1:x = 1"},
        {"comment-only and blank lines skipped", "# all comment\n   \nk\n", "3:k"},
        {"backslash before a blank drops both", "a\\ b\n", "1:ab"},
        {"backslash before # is kept, # still a comment", "a\\#b\n", "1:a\\"},
        {"backslash before another character is kept", "a\\nb\n", "1:a\\nb"},
        {"file ends on a continued line", "last \\\n", "1:last"},
        {"a directive-like text line is a comment", "# if X\nv\n", "2:v"},
        {"continuation across a conditional block", "#if X\nno\n#endif\na \\\nb\n", "5:a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        confImage* image = read(c.text);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(walk(image, 1), c.lines);
        freeConf_conf(image);
    }
}

TEST_F(GetconfTest, ConditionListHelpers) {
    confImage* image = read("#if X\nx\n#endif\n");
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(isConditionTrue_conf(image, "X"));
    EXPECT_TRUE(addCondition_conf(image, "Y"));
    EXPECT_TRUE(addCondition_conf(image, "X"));  // already there
    EXPECT_EQ(conditions(image), "X,Y");
    setCondition(image, "X");
    EXPECT_TRUE(isConditionTrue_conf(image, "X"));
    EXPECT_FALSE(isConditionTrue_conf(image, "Y"));
    EXPECT_FALSE(isConditionTrue_conf(image, "Z"));
    EXPECT_STREQ(readLine_conf(image, 0), "x");
    EXPECT_STREQ(confImagePath_conf(image), path.c_str());
    freeConf_conf(image);
    freeConf_conf(nullptr);
}

TEST(NodeStack, GrowsPastItsFirstRoomAndPopsInReverse) {
    nodeStack stack{};
    std::vector<confNode*> pushed;
    for (int i = 0; i < 12; i++) {
        auto* node = reinterpret_cast<confNode*>(static_cast<uintptr_t>(0x1000 + i * 8));
        ASSERT_EQ(pushStack(&stack, node), 0);
        pushed.push_back(node);
    }
    EXPECT_EQ(stack.size, 20);  // 5, 10, 20
    for (int i = 11; i >= 0; i--)
        EXPECT_EQ(popStack(&stack), pushed[static_cast<size_t>(i)]);
    EXPECT_EQ(popStack(&stack), nullptr);
    freeStack(&stack);
    EXPECT_EQ(stack.nodes, nullptr);
}

}  // namespace
