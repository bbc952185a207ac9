// Trimming translated Tcl select scripts to a set of names.
#include "base/roq/place/tcltrim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/place/compositereq.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/place/testsupport/placefixture.h"

namespace {

class TclTrimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The evaluator knows two resources: licA (numeric) and fs.
        tclNqInfo info = {};
        char* index[] = {const_cast<char*>("r15s"), const_cast<char*>("r1m")};
        char* res[] = {const_cast<char*>("licA"), const_cast<char*>("fs")};
        int32_t none[1] = {0};
        int32_t numeric[1] = {1};
        info.numIndx = 2;
        info.indexNames = index;
        info.numRes = 2;
        info.resName = res;
        info.stringResBitMaps = none;
        info.numericResBitMaps = numeric;
        ASSERT_EQ(copyTclNqInfo(&info), 0);
        ASSERT_EQ(buildTclResNameTab(), 0);
    }
    void TearDown() override {
        resetTclTrim_();
        resetTcl_();
        resetCompositeReq_();
    }
};

struct Outcome {
    int rc;
    std::string text;  // the new script, or the error text
};

Outcome trim(const std::string& script) {
    tclTrimState st;
    memset(&st, 0, sizeof st);
    int rc = trimTclResReq(&st, script.c_str());
    Outcome out{rc, rc == 0 ? st.result : st.errText};
    if (rc != 0) {
        EXPECT_EQ(st.state, TCLTRIM_SYNTAX) << script;
    }
    freeTclTrimState(&st);
    return out;
}

TEST_F(TclTrimTest, TrimsToTheSetOfNames) {
    struct Case {
        std::vector<const char*> set;
        int mode;
        const char* script;
        const char* result;
    } cases[] = {
        // Memory-like values keep their lower bounds only.
        {{}, 0, "expr mem()>100", "expr (mem()>100)"},
        {{}, 0, "expr mem()<100", "expr 1"},
        {{}, 0, "expr mem()==100", "expr 1"},
        {{}, 0, "expr 100<=swp()", "expr (100<=swp())"},
        {{}, 0, "expr 100>swap()", "expr 1"},
        {{}, 0, "expr mem()", "expr mem()"},
        {{}, 0, "expr mem()*2>100", "expr ((mem()*2)>100)"},
        {{}, 0, "expr -mem()>-5", "expr (-mem()>-5)"},
        {{}, 0, "expr !!mem()", "expr !!mem()"},
        // Other load indices go; resources become a defined2 test.
        {{}, 0, "expr mem()>=100 && r1m()<2", "expr (mem()>=100)"},
        {{}, 0, "expr mem()>1||r1m()>2", "expr 1"},
        {{}, 0, "expr licA()>2", "expr [defined2 \"licA\"]"},
        {{}, 0, "expr 2<licA()", "expr [defined2 \"licA\"]"},
        {{}, 0, "expr licA()+1>2", "expr [defined2 \"licA\"]"},
        {{}, 0, "expr !fs()", "expr [defined2 \"fs\"]"},
        {{}, 0, "expr fs()&&mem()>1", "expr ([defined2 \"fs\"]&&(mem()>1))"},
        {{}, 0, "expr fs()||licA()>1", "expr ([defined2 \"fs\"]||[defined2 \"licA\"])"},
        // Commands: kept by their name, defined tests by their argument.
        {{}, 0, "expr [type \"eq\" \"any\"]&&mem()>100", "expr (mem()>100)"},
        {{}, 0, "expr [type \"eq\" \"any\"]", "expr 1"},
        {{"type"}, 0, "expr [type \"eq\" \"any\"]&&r1m()<2", "expr [type \"eq\" \"any\"]"},
        {{"licA"}, 0, "expr [defined \"licA\" ]", "expr [defined \"licA\" ]"},
        {{}, 0, "expr [defined \"licA\" ]||mem()>1", "expr 1"},
        {{"mem"}, 0, "expr mem()<100", "expr (mem()<100)"},
        {{"r1m"}, 0, "expr (r1m()<2)||(mem()>1)", "expr ((r1m()<2)||(mem()>1))"},
        // Precedence and grouping of the rebuilt text.
        {{}, 0, "expr 1+2*3", "expr (1+(2*3))"},
        {{}, 0, "expr 8-2-1", "expr ((8-2)-1)"},
        {{}, 0, "expr (1+2)*3", "expr ((1+2)*3)"},
        {{}, 0, "expr mem()>1 & 4", "expr (mem()>1)"},
        {{}, 0, "expr  \t1", "expr 1"},
        // Strict trimming: only the set survives.
        {{"licA"}, 1, "expr licA()>2&&mem()>100", "expr (licA()>2)"},
        {{"licA"}, 1, "expr mem()>100&&licA()>2", "expr (licA()>2)"},
        {{"licA"}, 1, "expr licA()>2||mem()>100", "expr 1"},
        {{}, 1, "expr mem()", "expr 1"},
        {{"mem"}, 1, "expr mem()<100", "expr (mem()<100)"},
    };
    for (const Case& c : cases) {
        resetCompositeReq_();
        for (const char* name : c.set)
            ASSERT_EQ(addResReqTrimCriterion(name), 0);
        setResReqHint(c.mode);
        Outcome out = trim(c.script);
        EXPECT_EQ(out.rc, 0) << c.script << ": " << out.text;
        EXPECT_EQ(out.text, c.result) << c.script;
    }
}

TEST_F(TclTrimTest, SyntaxErrorTexts) {
    struct Case {
        const char* script;
        const char* error;
    } cases[] = {
        {"mem()>1", "expect TCL 'expr' command"},
        {"", "expect TCL 'expr' command"},
        {"expr mem()>1)", "unmatched '(' for ')'"},
        {"expr mem())", "No '(' found on the op stack"},
        {"expr (mem()>1", "unmatched '(' at the end"},
        {"expr [type \"eq", "unmatched double quote at position 11"},
        {"expr [type {eq", "unmatched open brace { at position 11"},
        {"expr [type", "unmatched command terminator at position 6"},
        {"expr [type ;]", "unmatched command terminator at position 11"},
        {"expr []", "cannot get complete token at position 7"},
        {"expr mem() ; 1", "Unexpected word terminator <;> at <11>"},
        {"expr $x", "Unexpected word terminator <$> at <5>"},
        {"expr mem() = 1", "unknown operator '=' at position 11"},
        {"expr 1 2", "2 operands left in the expression stack"},
        {"expr", "0 operands left in the expression stack"},
        {"expr >1", "missing operand for '>'"},
        {"expr !", "missing operand for '!'"},
    };
    for (const Case& c : cases) {
        Outcome out = trim(c.script);
        EXPECT_EQ(out.rc, -1) << c.script;
        EXPECT_EQ(out.text, c.error) << c.script;
    }
    tclTrimState st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(trimTclResReq(nullptr, "expr 1"), -1);
    EXPECT_EQ(trimTclResReq(&st, nullptr), -1);
}

TEST_F(TclTrimTest, ResourceNameTable) {
    EXPECT_EQ(isTclResName("licA"), 0);
    EXPECT_EQ(isTclResName("fs"), 0);
    EXPECT_EQ(isTclResName("r1m"), -1);
    EXPECT_EQ(isTclResName(nullptr), -1);
    resetTclTrim_();
    EXPECT_EQ(isTclResName("licA"), -1);
    // Without a name table every unknown function word is dropped.
    EXPECT_EQ(trim("expr licA()>2").text, "expr 1");
    resetTcl_();
    EXPECT_EQ(buildTclResNameTab(), -1);
}

// Scripts as the select translation writes them, trimmed with an empty set:
// the memory bound stays, the resource "lic" becomes a defined2 test, the
// rest goes.
class TclTrimTranslated : public testutil::PlaceFixture {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PlaceFixture::SetUp());
        tclNqInfo info = {};
        char* res[] = {const_cast<char*>("lic"), const_cast<char*>("scratch")};
        int32_t bits[1] = {0};
        info.numRes = 2;
        info.resName = res;
        info.stringResBitMaps = bits;
        info.numericResBitMaps = bits;
        ASSERT_EQ(copyTclNqInfo(&info), 0);
        ASSERT_EQ(buildTclResNameTab(), 0);
    }
    void TearDown() override {
        resetTclTrim_();
        resetTcl_();
        resetCompositeReq_();
        PlaceFixture::TearDown();
    }
};

TEST_F(TclTrimTranslated, TrimsWhatTheTranslationWrites) {
    struct Case {
        const char* select;
        const char* result;
    } cases[] = {
        {"select[mem>100 && type==any]", "expr (mem()>100)"},
        {"select[(mem>100 || swp>50) && r1m<2]", "expr ((mem()>100)||(swp()>50))"},
        {"select[r1m<2 && lic>3]", "expr [defined2 \"lic\"]"},
        {"select[scratch==a && mem>1]", "expr (mem()>1)"},
        {"select[defined(lic)]", "expr 1"},
        {"mem=100:r1m=2", "expr (mem()>=100.00)"},
        {"r1m=2", "expr 1"},
    };
    for (const Case& c : cases) {
        testutil::Parsed p(c.select, 0x8047);
        ASSERT_EQ(p.rc, 0) << c.select << ": " << p.err;
        Outcome out = trim(p.select());
        EXPECT_EQ(out.rc, 0) << p.select() << ": " << out.text;
        EXPECT_EQ(out.text, c.result) << c.select << " -> " << p.select();
    }
}

}  // namespace
