// The requirement parser: entry, defaults, section splitting, legacy select
// translation, order/filter/same and usage sections.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/roq/place/resreq.h"
#include "base/roq/place/testsupport/placefixture.h"
#include "util/errors.h"
#include "util/params.h"
#include "util/slist.h"

using testutil::Parsed;

namespace {

const int kPlace = 0x8047;
const int kLoad = 0xb;
const float kNone = NQ_INFINIT_LOAD;

class ResReq : public testutil::PlaceFixture {};

// ---- The entry -------------------------------------------------------------

TEST_F(ResReq, EmptyTextGivesTheDefaults) {
    Parsed p("", kPlace | PR_FILTER);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.select(), "expr [type \"eq\" \"any\"]");
    EXPECT_EQ(p.rv.flags & RV_SELECT, 0u);
    EXPECT_EQ(p.rv.numOrder, 2);
    EXPECT_EQ(p.rv.order[0], 1);
    EXPECT_EQ(p.rv.order[1], 5);
    EXPECT_EQ(p.rv.orderGiven, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(p.rv.usageValue[i], 1.0f) << i;
    EXPECT_EQ(p.rv.usageValue[10], kNone);
    EXPECT_EQ(p.rv.usageLowMask, 7u);
    EXPECT_EQ(p.rv.usageBits[0], 7u);
    EXPECT_EQ(p.rv.numFilter, allInfo.numIndx);
    for (int i = 0; i < allInfo.numIndx; i++)
        EXPECT_EQ(p.rv.filter[i], i);
    EXPECT_EQ(p.rv.duration, NQ_INFINIT_INT);
    EXPECT_EQ(p.rv.numHosts, NQ_INFINIT_INT);
    EXPECT_EQ(p.rv.decay, kNone);
    EXPECT_EQ(p.rv.numRes, allInfo.nRes);
}

TEST_F(ResReq, DefaultSelectAndUsageFollowTheFlags) {
    Parsed local("", kPlace | PR_DEFLT_TYPE);
    EXPECT_EQ(local.select(), "expr [type \"eq\" \"local\"]");
    Parsed noUse("", PR_RUSAGE | PR_NO_DEFLT_USE);
    EXPECT_EQ(noUse.rv.usageLowMask, 0u);
    EXPECT_EQ(noUse.rv.usageBits[0], 0u);
    EXPECT_EQ(noUse.rv.usageValue[1], kNone);
}

TEST_F(ResReq, SelectBufferIsSizedByTheText) {
    Parsed shortText("mem>1     ", PR_SELECT);
    EXPECT_EQ(shortText.rv.selectCap, 552);
    Parsed longText(std::string("mem>1") + std::string(295, ' '), PR_SELECT);
    EXPECT_EQ(longText.rv.selectCap, 901);
}

struct EntryCase {
    const char* text;
    int flags;
    int rc;
    const char* err;  // expected last-error text, or null when not checked
};

TEST_F(ResReq, CodesAndErrorTexts) {
    const EntryCase cases[] = {
        {"select[mem>1] order[r1m]", kPlace, 0, nullptr},
        {"rusage[mem=1|swp=2]", kPlace, RR_SYNTAX, "Error in rusage section"},
        {"rusage[mem=1|||swp=2]", kPlace, RR_SYNTAX, "Error in rusage section"},
        {"rusage[mem=1||swp=2]", kPlace | PR_COMPOUND, RR_SYNTAX,
         "A compound resource requirement does not support \"||\" (or) in the rusage section"},
        {"rusage[nosuch=1]", kPlace, RR_BAD_NAME, "Error in rusage section"},
        {"select[mem>1,swp>2] same[type]", PR_SELECT | PR_XOR | PR_SAME, RR_SYNTAX,
         "Error in same section"},
        {"select[mem>1,swp>2] same[ ]", PR_SELECT | PR_XOR | PR_SAME, 0, nullptr},
        {"affinity[   ]", PR_AFFINITY, RR_SYNTAX,
         "Error in resource requirement parsing: affinity section cannot be empty"},
        {"filter[ncpus]", kLoad, RR_BAD_FILTER, "Error in filter section"},
        {"same[mem]", PR_SAME, RR_BAD_NAME, "Error in same section"},
        {"order[type]", kLoad, RR_BAD_NAME, "Error in order section"},
        {"span[hosts=0]", kPlace, RR_BAD_VALUE, "Error in span section"},
        {"cu[maxcus=0]", kPlace, RR_SYNTAX,
         "Error in cu section: Error near \"0\" : incorrect value for \"maxcus\""},
        {"span[ ] cu[]", kPlace, 0, nullptr},
        // The legacy select sets no text of its own: the previous one stays.
        {"select[nosuch>1]", kPlace, RR_BAD_NAME, "Error in span section"},
    };
    for (const EntryCase& c : cases) {
        if (std::string(c.text) == "select[nosuch>1]")
            setResReqError("Error in span section");
        Parsed p(c.text, c.flags);
        EXPECT_EQ(p.rc, c.rc) << c.text;
        if (c.err != nullptr) {
            EXPECT_EQ(p.err, c.err) << c.text;
        }
    }
}

TEST_F(ResReq, EmptyAffinitySetsTheLibraryError) {
    nqerrno = 0;
    Parsed p("select[mem>1] affinity[ ]", PR_SELECT | PR_AFFINITY);
    EXPECT_EQ(p.rc, RR_SYNTAX);
    EXPECT_EQ(nqerrno, 136);
}

TEST_F(ResReq, UsageAlternativesBecomeSiblingRecords) {
    Parsed p("rusage[mem=100||swp=50]", kPlace);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.rv.usageValue[res("mem")], 100.0f);
    EXPECT_EQ(p.rv.usageValue[res("swp")], kNone);
    ASSERT_NE(p.rv.siblingUsage, nullptr);
    ASSERT_EQ(p.rv.siblingUsage->count, 1);
    const resVal* sib = static_cast<resVal*>(slistFirst(p.rv.siblingUsage));
    EXPECT_EQ(sib->usageValue[res("swp")], 50.0f);
    EXPECT_EQ(sib->usageValue[res("mem")], kNone);
    EXPECT_NE(sib->flags & RV_USAGE, 0u);
}

TEST_F(ResReq, StrictSelectFailureKeepsTheParsersTextBehindTheLabel) {
    Parsed p("select[nosuch>1]", PR_SELECT | PR_STRICT);
    EXPECT_EQ(p.rc, RR_BAD_NAME);
    EXPECT_EQ(p.err.rfind("Error in select section: ", 0), 0u) << p.err;
}

TEST_F(ResReq, TrimBlanks) {
    char text[] = "  a b \t";
    char* cur = text;
    ASSERT_EQ(trimBlanks(&cur), 0);
    EXPECT_STREQ(cur, "a b");
    char blank[] = "   ";
    char* cur2 = blank;
    EXPECT_EQ(trimBlanks(&cur2), -1);
    EXPECT_EQ(cur2, blank);
}

TEST_F(ResReq, NamesAndKeywords) {
    EXPECT_EQ(resNameToIndex("cpu"), 1);
    EXPECT_EQ(resNameToIndex("login"), 6);
    EXPECT_EQ(resNameToIndex("idle"), 7);
    EXPECT_EQ(resNameToIndex("swap"), 9);
    EXPECT_EQ(resNameToIndex("mem"), 10);
    EXPECT_GE(resNameToIndex("scratch"), 0);
    EXPECT_EQ(resNameToIndex("nosuch"), -1);
    EXPECT_EQ(keywordValue("duration"), 1);
    EXPECT_EQ(keywordValue("block"), 17);
    EXPECT_EQ(keywordValue("mem"), -1);
}

// ---- Section splitting ------------------------------------------------------

struct SplitCase {
    const char* text;
    int rc;
    std::vector<const char*> sections;  // select, order, rusage, filter, span, same, cu, affinity
    const char* err;
};

TEST_F(ResReq, LegacySplitting) {
    const SplitCase cases[] = {
        {"type==any order[r1m]", 0, {"type==any", "r1m", "", "", "", "", "", ""}, nullptr},
        {"myorder[r1m]", 0, {"my", "r1m", "", "", "", "", "", ""}, nullptr},
        {"select[a] select[b]", 0, {"a", "", "", "", "", "", "", ""}, nullptr},
        {"junk select[a]  dropped order [b]", 0, {"a", "b", "", "", "", "", "", ""}, nullptr},
        {"select[ a  ] rusage[mem=1]", 0, {" a", "", "mem=1", "", "", "", "", ""}, nullptr},
        {"select[a", -1, {}, nullptr},
    };
    for (const SplitCase& c : cases) {
        char* s[NUM_SECTIONS] = {};
        ASSERT_EQ(splitResReqSections(c.text, s), c.rc) << c.text;
        for (size_t i = 0; i < c.sections.size(); i++)
            EXPECT_STREQ(s[i], c.sections[i]) << c.text << " section " << i;
    }
    char* s[NUM_SECTIONS] = {};
    EXPECT_EQ(splitResReqSections(nullptr, s), -1);
}

TEST_F(ResReq, StrictSplitting) {
    const SplitCase cases[] = {
        {"type==any order[r1m]", 0, {"type==any", "r1m", "", "", "", "", "", ""}, nullptr},
        {"myorder[r1m]", 0, {"myorder[r1m]", "", "", "", "", "", "", ""}, nullptr},
        {"'select[a] order[b]'", 0, {"a", "b", "", "", "", "", "", ""}, nullptr},
        {"\"select[a]\"", 0, {"a", "", "", "", "", "", "", ""}, nullptr},
        {"select [a]", 0, {"a", "", "", "", "", "", "", ""}, nullptr},
        {"select\t[a]", 0, {"select\t[a]", "", "", "", "", "", "", ""}, nullptr},
        {"select[  a  ] rusage[ mem=1 ]", 0, {"a", "", "mem=1", "", "", "", "", ""}, nullptr},
        {"order[r1m] type==any",
         -1,
         {},
         "Error near \"type==any\" : incorrect or missing section name"},
        {"type==any select[mem>5]", -1, {}, "Error near \"select\" : duplicate section"},
        {"select[mem>5", -1, {}, "Error near \"mem>5\" : ']' may be missing"},
    };
    for (const SplitCase& c : cases) {
        char* s[NUM_SECTIONS] = {};
        ASSERT_EQ(parseSection_new(c.text, s), c.rc) << c.text;
        for (size_t i = 0; i < c.sections.size(); i++)
            EXPECT_STREQ(s[i], c.sections[i]) << c.text << " section " << i;
        if (c.err != nullptr) {
            EXPECT_STREQ(getResReqError(), c.err) << c.text;
        }
    }
    char* s[NUM_SECTIONS] = {};
    EXPECT_EQ(parseSection_new(nullptr, s), -1);
    EXPECT_STREQ(getResReqError(), "Empty resource requirement string");
}

// ---- Legacy select translation ----------------------------------------------

struct SelectCase {
    const char* text;
    int rc;
    const char* out;  // selectStr when rc is 0
};

TEST_F(ResReq, LegacySelectTranslation) {
    const SelectCase cases[] = {
        {"type==any", 0, "expr [type \"eq\" \"any\"]"},
        {"type=any", 0, "expr [type \"eq\" \"any\"]"},
        {"type=>any", RR_SYNTAX, ""},
        {"mem=100", 0, "expr mem()>=100.00"},
        {"r1m=2", 0, "expr r1m()<=  2.00"},
        {"linux", 0, "expr linux()"},
        {"-linux", 0, "expr !linux()"},
        {"swp:mem", 0, "expr swp()&&mem()"},
        {"it", 0, "expr it()>=  5.00"},
        {"-", 0, "expr [type \"eq\" \"any\"] "},
        {"def(mem)", 0, "expr [defined \"mem\" ]"},
        {"defined (fs)", 0, "expr [defined \"fs\" ]"},
        {"dfd(mem)", RR_BAD_NAME, ""},
        {"defined(nosuch)", RR_BAD_NAME, ""},
        {"defined mem", RR_SYNTAX, ""},
        {"status=='lockU'", 0, "expr [status \"eq\" \"lockU\"]"},
        {"status==sleeping", RR_BAD_VALUE, ""},
        {"type==NOSUCH", RR_BAD_VALUE, ""},
        {"model>=PC", 0, "expr [model \"ge\" \"PC\"]"},
        {"type!=local", 0, "expr [type \"ne\" \"local\"]"},
        {"scratch<'a b'", 0, "expr [scratch \"lt\" \"a b\"]"},
        {"scratch==''", RR_BAD_VALUE, ""},
        {"type=", RR_BAD_VALUE, ""},
        {"type==", RR_BAD_VALUE, ""},
        {"type", RR_SYNTAX, ""},
        {"mem>100 && type==LINUX", 0, "expr mem()>100&&[type \"eq\" \"LINUX\"]"},
        {"(cpu<1.5 || swap>20) && !fs", 0, "expr (cpu()<1.5||swap()>20)&&!fs()"},
        {"nosuch>1", RR_BAD_NAME, ""},
        {"mem>1 @", RR_SYNTAX, ""},
        {"mem>1 [exec x]", RR_SYNTAX, ""},
        {"mem>$x", RR_SYNTAX, ""},
        {"mem=-1", RR_BAD_VALUE, ""},
        {"-mem", 0, "expr -mem()"},
        {"mem>2**2**26", RR_SYNTAX, ""},  // Tcl's power and shift never run
        {"mem>2* *3", RR_SYNTAX, ""},
        {"mem>1<<2000000000", RR_SYNTAX, ""},
        {"mem>1< <mem", RR_SYNTAX, ""},
        {"mem>2*3 && mem<<=", RR_SYNTAX, ""},
        {"mem>2*3 && mem>>1", 0, "expr mem()>2*3&&mem()>>1"},
        {":mem", RR_SYNTAX, ""},
        {"scratch", RR_SYNTAX, ""},
    };
    for (const SelectCase& c : cases) {
        Parsed p(std::string("select[") + c.text + "]", PR_SELECT);
        EXPECT_EQ(p.rc, c.rc) << c.text;
        EXPECT_EQ(p.select(), c.out) << c.text;
        if (c.rc == 0) {
            EXPECT_NE(p.rv.flags & RV_SELECT, 0u) << c.text;
        }
    }
}

TEST_F(ResReq, ColonFormReservesDynamicValues) {
    Parsed p("select[mem=100:lic=3]", PR_SELECT);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.select(), "expr mem()>=100.00&&lic()>=  3.00");
    EXPECT_EQ(p.rv.usageValue[res("mem")], 100.0f);
    EXPECT_EQ(p.rv.usageValue[res("lic")], kNone);  // static: nothing reserved
    Parsed it("select[it]", PR_SELECT);
    EXPECT_EQ(it.rv.usageValue[7], 5.0f);
}

TEST_F(ResReq, SelectAlternatives) {
    Parsed p("select[mem>1,,swp>2]", PR_SELECT | PR_XOR);
    ASSERT_EQ(p.rc, 0);
    ASSERT_NE(p.rv.xorExprs, nullptr);
    EXPECT_STREQ(p.rv.xorExprs[0], "expr mem()>1");
    EXPECT_STREQ(p.rv.xorExprs[1], "expr swp()>2");
    EXPECT_EQ(p.rv.xorExprs[2], nullptr);
    EXPECT_EQ(p.select(), "expr (mem()>1)||(swp()>2)");
    EXPECT_EQ(p.rv.flags & (RV_XOR | RV_SELECT), RV_XOR | RV_SELECT);

    Parsed trailing("select[mem>1,]", PR_SELECT | PR_XOR);
    EXPECT_EQ(trailing.rc, RR_SYNTAX);
    Parsed commas("select[,,]", PR_SELECT | PR_XOR);
    EXPECT_EQ(commas.rc, RR_SYNTAX);
    Parsed badPiece("select[mem>1,nosuch>2]", PR_SELECT | PR_XOR);
    EXPECT_EQ(badPiece.rc, RR_BAD_NAME);
    EXPECT_EQ(badPiece.rv.xorExprs, nullptr);
    EXPECT_EQ(badPiece.select(), "");
}

TEST_F(ResReq, OverlongNamesAndValuesAreRefused) {
    Parsed name("select[" + std::string(512, 'm') + ">1]", PR_SELECT);
    EXPECT_EQ(name.rc, RR_BAD_VALUE);
    Parsed value("select[scratch=='" + std::string(512, 'v') + "']", PR_SELECT);
    EXPECT_EQ(value.rc, RR_BAD_VALUE);
}

TEST_F(ResReq, EveryAppendStaysInsideTheSelectBuffer) {
    // The colon form writes about ten characters per two-character word.
    std::string colon = "select[";
    for (int i = 0; i < 200; i++)
        colon += i ? ":it" : "it";
    colon += "]";
    Parsed p(colon, PR_SELECT);
    EXPECT_EQ(p.rc, RR_SYNTAX);
    EXPECT_EQ(p.select(), "");
    // Values made of escaped characters grow fourfold when quoted.
    std::string quoted = "select[scratch=='" + std::string(400, '\x01') + "']";
    Parsed q(quoted, PR_SELECT);
    EXPECT_NE(q.rc, 0);
}

TEST_F(ResReq, ValuesAreEscapedForTcl) {
    const std::pair<const char*, const char*> cases[] = {
        {"scratch=='x[exec touch p]'", "expr [scratch \"eq\" \"x\\[exec touch p\\]\"]"},
        {"select[scratch=='$env(HOME)']", "expr [scratch \"eq\" \"\\$env(HOME)\"]"},
        {"select[scratch=='a\\b\"c']", "expr [scratch \"eq\" \"a\\\\b\\\"c\"]"},
        {"select[scratch=$x]", "expr [scratch \"eq\" \"\\$x\"]"},
        // In a select section the first "]" ends the section.
        {"select[scratch=='x[y]']", "expr [scratch \"eq\" \"x\\[y\"]"},
        {"select[fs:scratch=a[b]", "expr fs()&&[scratch \"eq\" \"a\\[b\"]"},
    };
    for (const auto& c : cases) {
        Parsed p(c.first, PR_SELECT);
        EXPECT_EQ(p.rc, 0) << c.first;
        EXPECT_EQ(p.select(), c.second) << c.first;
    }
    Parsed ctl(std::string("select[scratch=='a\tb']"), PR_SELECT);
    EXPECT_EQ(ctl.select(), "expr [scratch \"eq\" \"a\\011b\"]");
}

// ---- Order, filter, same ------------------------------------------------------

TEST_F(ResReq, OrderSection) {
    struct Case {
        const char* text;
        int rc;
        std::vector<int> keys;
        int bang;
    };
    const Case cases[] = {
        {"order[r1m:-mem]", 0, {2, -11}, 0},
        {"order[!r1m:mem]", 0, {2, 11}, 1},
        {"order[cpu]", 0, {2}, 0},
        {"order[ r1m ]", 0, {2}, 0},
        {"order[r1m:!mem]", RR_BANG_PLACE, {}, 0},
        {"order[type]", RR_BAD_NAME, {}, 0},
        {"order[r1m: pg]", RR_BAD_NAME, {}, 0},
        {"order[r15s:r1m:r15m:ut:pg:io:ls:it:tmp:swp:mem:nosuch]",
         0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         0},
    };
    for (const Case& c : cases) {
        nqerrno = 0;
        Parsed p(c.text, kLoad);
        ASSERT_EQ(p.rc, c.rc) << c.text;
        if (c.rc == RR_BANG_PLACE) {
            EXPECT_EQ(nqerrno, 133);
            EXPECT_EQ(p.err,
                      "Specify \"!\" at the start of the order[] section for resource requirement");
        }
        if (c.rc != 0)
            continue;
        EXPECT_EQ(p.rv.orderGiven, 1) << c.text;
        EXPECT_EQ(p.rv.orderBang, c.bang) << c.text;
        ASSERT_EQ(p.rv.numOrder, static_cast<int>(c.keys.size())) << c.text;
        for (size_t i = 0; i < c.keys.size(); i++)
            EXPECT_EQ(p.rv.order[i], c.keys[i]) << c.text;
    }
    Parsed empty("order[]", kLoad);
    EXPECT_EQ(empty.rv.orderGiven, 0);
    EXPECT_EQ(empty.rv.numOrder, 2);
    // A blank before "!" puts it out of place when the text reaches the parser.
    resVal rv = {};
    initResVal(&rv);
    ASSERT_EQ(setDefaultResVal(&rv, &allInfo, 0), 0);
    char text[] = " !r1m";
    EXPECT_EQ(parseOrder(text, &rv, &allInfo), RR_BANG_PLACE);
    freeResVal(&rv);
}

TEST_F(ResReq, OrderBangNotesConsumableKeys) {
    Parsed consumable("order[!mem]", kLoad);
    EXPECT_EQ(consumable.rv.orderBangConsumable, 1);
    Parsed static_("order[!ncpus]", kLoad);
    EXPECT_EQ(static_.rv.orderBangConsumable, 0);
}

TEST_F(ResReq, FilterSection) {
    Parsed p("filter[mem:r1m:mem]", kLoad);
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p.rv.numFilter, 3);
    EXPECT_EQ(p.rv.filter[0], 10);
    EXPECT_EQ(p.rv.filter[1], 1);
    EXPECT_EQ(p.rv.filter[2], 10);
    Parsed site("filter[dyn1]", kLoad);
    EXPECT_EQ(site.rc, 0);
    Parsed empty("filter[ ]", kLoad);
    EXPECT_EQ(empty.rv.numFilter, allInfo.numIndx);
    // More entries than the list has slots is refused, never written past.
    std::string many = "filter[";
    for (int i = 0; i <= allInfo.numIndx; i++)
        many += i ? ":mem" : "mem";
    Parsed over(many + "]", kLoad);
    EXPECT_EQ(over.rc, RR_BAD_FILTER);
}

TEST_F(ResReq, SameSection) {
    Parsed p("same[model:type:model]", PR_SAME);
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p.rv.numSame, 2);
    EXPECT_STREQ(p.rv.same[0], "type");
    EXPECT_STREQ(p.rv.same[1], "model");
    EXPECT_NE(p.rv.flags & RV_SAME, 0u);
    Parsed empty("same[]", PR_SAME);
    EXPECT_EQ(empty.rv.numSame, 0);
    EXPECT_EQ(empty.rv.flags & RV_SAME, 0u);
}

// ---- Usage --------------------------------------------------------------------

TEST_F(ResReq, UsageSection) {
    const int mem = res("mem"), swp = res("swp");
    {
        Parsed p("rusage[mem=100]", PR_RUSAGE);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.rv.usageValue[mem], 100.0f);
        EXPECT_NE(p.rv.usageBits[0] & (1u << mem), 0u);
        EXPECT_EQ(p.rv.usageLowMask, 1u << mem);
        EXPECT_EQ(p.rv.duration, NQ_INFINIT_INT);
        EXPECT_EQ(p.rv.numTerms, 0);
        EXPECT_NE(p.rv.flags & RV_USAGE, 0u);
    }
    {
        Parsed p("rusage[mem=100:duration=10]", PR_RUSAGE);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.rv.numTerms, 1);
        EXPECT_EQ(p.rv.duration, 600);
        EXPECT_EQ(p.rv.termDuration[0], 600);
        EXPECT_EQ(p.rv.termOf[mem], 0);
    }
    {
        Parsed p("rusage[duration=30s:mem=5]", PR_RUSAGE);
        EXPECT_EQ(p.rv.duration, 30);
        Parsed h("rusage[mem=100:duration=2h:decay=1]", PR_RUSAGE);
        EXPECT_EQ(h.rv.duration, 7200);
        EXPECT_EQ(h.rv.decay, 1.0f);
        Parsed frac("rusage[mem=1:threshold=0.5:duration=1.5]", PR_RUSAGE);
        EXPECT_EQ(frac.rv.duration, 90);
        EXPECT_EQ(frac.rv.threshold, 0.5f);
    }
    {
        Parsed p("rusage[mem=100,swp=50:duration=5]", PR_RUSAGE);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.rv.numTerms, 2);
        EXPECT_EQ(p.rv.termOf[mem], 0);
        EXPECT_EQ(p.rv.termOf[swp], 1);
        EXPECT_EQ(p.rv.termDuration[0], NQ_INFINIT_INT);
        EXPECT_EQ(p.rv.termDuration[1], 300);
    }
    {
        // Every term's run-queue bit stays in the mask the load adjustment reads.
        Parsed p("rusage[r1m=2,mem=100]", PR_RUSAGE);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.rv.usageLowMask, (1u << 1) | (1u << mem));
    }
}

TEST_F(ResReq, UsageRefusals) {
    const std::pair<const char*, int> cases[] = {
        {"duration=5", RR_BAD_TERM},
        {"slot=1", RR_BAD_NAME},
        {"mem=(100 50)", RR_BAD_TERM},
        {"mem=-1", RR_BAD_VALUE},
        {"mem", RR_BAD_VALUE},
        {"mem=abc", RR_BAD_VALUE},
        {"mem=1:duration=1.5h", RR_BAD_VALUE},
        {"mem=1:duration=99999999999", RR_BAD_VALUE},
        {"mem=1:threshold=(1 2)", RR_BAD_TERM},
        {"hosts=2", RR_BAD_NAME},
        {":", RR_BAD_TERM},
    };
    for (const auto& c : cases) {
        Parsed p(std::string("rusage[") + c.first + "]", PR_RUSAGE);
        EXPECT_EQ(p.rc, c.second) << c.first;
    }
    std::string many = "rusage[";
    for (int i = 0; i < 256; i++)
        many += i ? ",mem=1" : "mem=1";
    Parsed tooMany(many + "]", PR_RUSAGE);
    EXPECT_EQ(tooMany.rc, RR_SYNTAX);
}

TEST_F(ResReq, UsageValueTextAndKeywordText) {
    resVal rv = {};
    initResVal(&rv);
    ASSERT_EQ(setDefaultResVal(&rv, &allInfo, 0), 0);
    char neg[] = "mem=-1";
    EXPECT_EQ(parseUsage(neg, &rv, &allInfo, 0), RR_BAD_VALUE);
    EXPECT_STREQ(getResReqError(), "Error in rusage section near \" -1.00\" : incorrect value");
    char kw[] = "mem=1:ptile=2";
    EXPECT_EQ(parseUsage(kw, &rv, &allInfo, 0), RR_BAD_NAME);
    EXPECT_STREQ(getResReqError(),
                 "Error in rusage section near \"ptile\" : incorrect resource name");
    freeResVal(&rv);
}

TEST_F(ResReq, StrictParameterRefusesNonConsumableUsage) {
    setNq(NQP_NQX_STRICT_RESREQ, "Y");
    Parsed p("rusage[ncpus=1]", PR_RUSAGE);
    EXPECT_EQ(p.rc, RR_NON_CONSUMABLE);
    setNq(NQP_NQX_STRICT_RESREQ, nullptr);
    Parsed lax("rusage[ncpus=1]", PR_RUSAGE);
    EXPECT_EQ(lax.rc, 0);
    EXPECT_EQ(lax.rv.usageValue[res("ncpus")], kNone);
}

TEST_F(ResReq, BlockModeMakesOnePhaseOfMem) {
    Parsed p("rusage[mem=(300 200 100):duration=(10 20)]", PR_RUSAGE | PR_BLOCK);
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p.rv.numPhases, 1);
    const usagePhase& ph = p.rv.phases[0];
    EXPECT_EQ(ph.resIndex, 10);
    ASSERT_EQ(ph.count, 3);
    EXPECT_EQ(ph.values[2], 100.0f);
    Parsed rising("rusage[mem=(100 200)]", PR_RUSAGE | PR_BLOCK);
    EXPECT_EQ(rising.rc, RR_BAD_VALUE);
    Parsed notMem("rusage[swp=(100 50)]", PR_RUSAGE | PR_BLOCK);
    EXPECT_EQ(notMem.rc, RR_BAD_NAME);
}

// A duration or decay list fills the phases whether it comes before or
// after the mem list, as far as both lists reach.
TEST_F(ResReq, BlockModeListsFillThePhasesInAnyOrder) {
    const int none = NQ_INFINIT_INT;
    const float noDecay = NQ_INFINIT_LOAD;
    struct Case {
        const char* usage;
        std::vector<int> durations;
        std::vector<float> decays;
    };
    const Case cases[] = {
        {"duration=(10 20):mem=(100 50 20)", {600, 1200, none}, {noDecay, noDecay, noDecay}},
        {"mem=(100 50 20):duration=(10 20)", {600, 1200, none}, {noDecay, noDecay, noDecay}},
        {"mem=(100 50 20):duration=(10s 20 1h)", {10, 1200, 3600}, {noDecay, noDecay, noDecay}},
        {"decay=(1 2 3):mem=(100 50 20)", {none, none, none}, {1, 2, 3}},
        {"mem=(100 50 20):decay=(1 2 3)", {none, none, none}, {1, 2, 3}},
        {"mem=(100 50 20):decay=(1 2 3 4)", {none, none, none}, {1, 2, 3}},
        {"mem=(100 50 20):decay=(1):duration=(10 20 30)", {600, 1200, 1800}, {1, noDecay, noDecay}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        Parsed p(std::string("rusage[") + c.usage + "]", PR_RUSAGE | PR_BLOCK);
        ASSERT_EQ(p.rc, 0);
        ASSERT_EQ(p.rv.numPhases, 1);
        const usagePhase& ph = p.rv.phases[0];
        ASSERT_EQ(ph.count, 3);
        EXPECT_EQ(std::vector<int>(ph.durations, ph.durations + 3), c.durations);
        EXPECT_EQ(std::vector<float>(ph.decays, ph.decays + 3), c.decays);
    }
    // The count check reads the later list as well.
    Parsed shortList("rusage[mem=(100 50 20):duration=(10)]", PR_RUSAGE | PR_BLOCK);
    EXPECT_EQ(shortList.rc, RR_BAD_TERM);
}

TEST_F(ResReq, SameUsageComparesBitsAndValues) {
    Parsed a("rusage[mem=5]", PR_RUSAGE);
    Parsed b("rusage[mem=5]", PR_RUSAGE);
    Parsed c("rusage[mem=6]", PR_RUSAGE);
    EXPECT_EQ(sameUsage(&a.rv, &b.rv), 1);
    EXPECT_EQ(sameUsage(&a.rv, &c.rv), 0);
    resetUsage(&c.rv, 1, 0);
    Parsed d("", PR_RUSAGE);
    EXPECT_EQ(sameUsage(&c.rv, &d.rv), 1);
}

}  // namespace
