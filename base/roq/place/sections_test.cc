// The strict select, span and ptile, compute-unit and affinity sections,
// and the building blocks of composite requirements.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/restable.h"
#include "base/roq/place/affinity.h"
#include "base/roq/place/compositereq.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/testhooks.h"
#include "base/roq/place/testsupport/placefixture.h"
#include "util/errors.h"
#include "util/slist.h"

using testutil::Parsed;

namespace {

const int kInf = NQ_INFINIT_INT;

class Sections : public testutil::PlaceFixture {};

// ---- Strict select ---------------------------------------------------------

struct StrictCase {
    const char* select;
    int rc;
    const char* out;  // selectStr on success, the text behind the label on failure
};

TEST_F(Sections, StrictSelectNormalisesOrNamesTheFault) {
    const std::string longName(600, 'a');
    const StrictCase cases[] = {
        {"", 0, ""},
        {"-", 0, "type == any"},
        {"-:server", 0, "type == any && server"},
        {"type==any", 0, "type == any "},
        {"type=local", 0, "type = local "},
        {"type==LINUX && mem>100", 0, "type == \"LINUX\" &&mem>100"},
        {"type != 'NTX64' || !fs", 0, "type != \"NTX64\" ||!fs"},
        {"scratch=='x86_64.v2'", 0, "scratch == \"x86_64.v2\" "},
        {"scratch>=x86_64.v2", 0, "scratch >= \"x86_64.v2\" "},
        {"defined(lic) && lic>2", 0, "defined(lic)&&lic>2"},
        {"def(lic)", 0, "defined(lic)"},
        {"mem>2m", RR_SYNTAX, "Error near \"m\" : incorrect number"},
        {"2mem>1", RR_SYNTAX, "Error near \"mem\" : incorrect number"},
        {"defined(mem x)", RR_DEFINED_PAREN, "Error in defined() near \"x\", Expected \")\""},
        {"defined(mem", RR_DEFINED_PAREN, "Error in defined() near \"\", Expected \")\""},
        {"defined()", RR_BAD_VALUE, "Error in defined() near \")\""},
        {"defined(nosuch)", RR_BAD_NAME, "Error in defined() near \"nosuch\""},
        {"defined", RR_SYNTAX, "Error near \"defined\" : missing '(' or ')'"},
        {"def", RR_SYNTAX,
         "Error near \"def\" : incorrect section name, resource name, or resource function name"},
        {"foo>1", RR_BAD_NAME,
         "Error near \"foo\" : incorrect section name, resource name, or resource function name"},
        {"mem>1 && type", RR_SYNTAX,
         "Error near \"mem>1 && type\" : incorrect operator or operand"},
        {"type#x", RR_SYNTAX, "Error near \"#\" : incorrect operator usage"},
        {"type~=x", RR_BAD_NAME,
         "Error near \"type~\" : incorrect section name, resource name, or resource function "
         "name"},
        {"type==NOSUCH", RR_BAD_VALUE, "Error near \"NOSUCH\" : incorrect value for \"type\""},
        {"scratch=='abc", RR_BAD_VALUE, "Error near \"abc\" : unmatched \"'\""},
        {"scratch==''", RR_BAD_VALUE, "Error near \"scratch\" : missing value"},
        {"scratch=='a\"b'", RR_BAD_VALUE, "Error near \"a\"b\" : incorrect value for \"scratch\""},
        {"mem>1 # x", RR_SYNTAX, "Error near \"#\" : incorrect usage"},
    };
    for (const StrictCase& c : cases) {
        Parsed p(std::string("select[") + c.select + "]", PR_SELECT | PR_STRICT);
        EXPECT_EQ(p.rc, c.rc) << c.select;
        if (c.rc == 0) {
            EXPECT_EQ(p.select(), c.out) << c.select;
            EXPECT_NE(p.rv.flags & RV_SELECT, 0u) << c.select;
        } else {
            EXPECT_EQ(p.err, std::string("Error in select section: ") + c.out) << c.select;
            EXPECT_EQ(p.select(), "") << c.select;
        }
    }
    Parsed tooLong("select[" + longName + ">1]", PR_SELECT | PR_STRICT);
    EXPECT_EQ(tooLong.rc, RR_BAD_VALUE);
    EXPECT_NE(tooLong.err.find("name is too long"), std::string::npos);
}

TEST_F(Sections, StrictSelectAlternatives) {
    Parsed p("select[mem>1,,type==LINUX]", PR_SELECT | PR_STRICT | PR_XOR);
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.select(), "(mem>1)||(type == \"LINUX\" )");
    EXPECT_NE(p.rv.flags & RV_XOR, 0u);
    ASSERT_NE(p.rv.xorExprs, nullptr);
    EXPECT_STREQ(p.rv.xorExprs[0], "mem>1");
    EXPECT_STREQ(p.rv.xorExprs[1], "type == \"LINUX\" ");
    EXPECT_EQ(p.rv.xorExprs[2], nullptr);

    Parsed one("select[mem>1,]", PR_SELECT | PR_STRICT | PR_XOR);
    EXPECT_EQ(one.rc, RR_SYNTAX);
    EXPECT_EQ(one.err, "Error in select section: Error near \",\" : incorrect XOR usage");

    Parsed bad("select[mem>1,foo>2]", PR_SELECT | PR_STRICT | PR_XOR);
    EXPECT_EQ(bad.rc, RR_BAD_NAME);
    EXPECT_EQ(bad.rv.xorExprs, nullptr);
}

// ---- Span and ptile --------------------------------------------------------

struct SpanCase {
    const char* text;
    int rc;
    const char* err;  // when rc != 0
    int numHosts = 0, maxNumHosts = 0, pTile = 0;
    uint32_t flags = 0;           // bits expected among the span bits
    const char* items = nullptr;  // names joined by ","
};

TEST_F(Sections, SpanAndPtileLists) {
    const uint32_t spanBits =
        RV_SPAN | RV_PTILE_TYPE | RV_PTILE_MODEL | RV_PTILE_BANG | RV_PTILE_BANG_ONLY | RV_BLOCK;
    const SpanCase cases[] = {
        {"span[hosts=1]", 0, nullptr, 1, kInf, kInf, RV_SPAN, ""},
        {"span[hosts=2,4]", 0, nullptr, 2, 4, kInf, RV_SPAN, ""},
        {"span[hosts=2/4]", 0, nullptr, 2, 4, kInf, RV_SPAN, ""},
        {"span[hosts=-1]", 0, nullptr, -1, kInf, kInf, RV_SPAN, ""},
        {"span[hosts]", 0, nullptr, kInf, kInf, kInf, RV_SPAN, ""},
        {"span[ptile=4]", 0, nullptr, kInf, kInf, 4, RV_SPAN, "4"},
        {"span[ptile=04]", 0, nullptr, kInf, kInf, 4, RV_SPAN, "4"},
        {"span[block=4]", 0, nullptr, kInf, kInf, 4, RV_SPAN | RV_BLOCK, "4"},
        {"span[hosts=1:ptile=2]", 0, nullptr, 1, kInf, 2, RV_SPAN, "2"},
        {"span[ptile='!'] same[type]", 0, nullptr, kInf, kInf, kInf,
         RV_SPAN | RV_PTILE_BANG | RV_PTILE_BANG_ONLY | RV_PTILE_TYPE, ""},
        {"span[ptile=LINUX:2,4] same[type]", 0, nullptr, kInf, kInf, 4, RV_SPAN | RV_PTILE_TYPE,
         "4,LINUX"},
        {"span[ptile=PC:3] same[model]", 0, nullptr, kInf, kInf, 0, RV_SPAN | RV_PTILE_MODEL, "PC"},
        {"span[ptile=LINUX:2,'!'] same[type]", 0, nullptr, kInf, kInf, 0,
         RV_SPAN | RV_PTILE_TYPE | RV_PTILE_BANG, "LINUX"},
        {"span[hosts=0]", RR_BAD_VALUE, "Error in span section"},
        {"span[hosts=2,0]", RR_BAD_VALUE, "Error in span section"},
        {"span[duration=1]", RR_BAD_NAME, "Error in span section"},
        {"span[foo=1]", RR_BAD_NAME, "Error in span section"},
        {"span[foo=x]", RR_BAD_VALUE, "Error in span section"},
        {"span[ptile=2:hosts=1]", RR_SYNTAX, "Error in span section"},
        {"span[ptile=2,3]", RR_SYNTAX, "Error in span section"},
        {"span[ptile=0]", RR_SYNTAX, "Error in span section"},
        {"span[ptile=]", RR_SYNTAX, "Error in span section"},
        {"span[ptile=4,]", RR_SYNTAX, "Error in span section"},
        {"span[ptile=LINUX:2,X64:3] same[type]", RR_SYNTAX, "Error in span section"},
        {"span[ptile=LINUX:2,LINUX:3] same[type]", RR_SYNTAX, "Error in span section"},
        {"span[ptile=LINUX :2] same[type]", RR_SYNTAX, "Error in span section"},
        {"span[ptile=NOSUCH:2] same[type]", RR_SYNTAX, "Error in span section"},
        {"span[ptile='!','!'] same[type]", RR_SYNTAX, "Error in span section"},
        {"span[ptile='!']", RR_SYNTAX, "Error in same section"},
        {"span[ptile='!'] same[type:model]", RR_SYNTAX, "Error in same section"},
        {"span[ptile=LINUX:2,4]", RR_SYNTAX, "Error in same section"},
        {"span[ptile=PC:3] same[type]", RR_SYNTAX, "Error in same section"},
    };
    for (const SpanCase& c : cases) {
        Parsed p(c.text, PR_SPAN | PR_SAME);
        ASSERT_EQ(p.rc, c.rc) << c.text << ": " << p.err;
        if (c.rc != 0) {
            EXPECT_EQ(p.err, c.err) << c.text;
            continue;
        }
        EXPECT_EQ(p.rv.numHosts, c.numHosts) << c.text;
        EXPECT_EQ(p.rv.maxNumHosts, c.maxNumHosts) << c.text;
        EXPECT_EQ(p.rv.pTile, c.pTile) << c.text;
        EXPECT_EQ(p.rv.flags & spanBits, c.flags) << c.text;
        std::string items;
        for (int i = 0; i < p.rv.numPtileItems; i++)
            items += (i ? "," : "") + std::string(p.rv.ptileItems[i].name);
        EXPECT_EQ(items, c.items) << c.text;
    }
}

TEST_F(Sections, PtileValuesAndBounds) {
    Parsed p("span[ptile=LINUX:2,NTX64:8] same[type]", PR_SPAN | PR_SAME);
    ASSERT_EQ(p.rc, 0) << p.err;
    ASSERT_EQ(p.rv.numPtileItems, 2);
    EXPECT_STREQ(p.rv.ptileItems[0].name, "LINUX");
    EXPECT_EQ(p.rv.ptileItems[0].pTile, 2);
    EXPECT_EQ(p.rv.ptileItems[1].pTile, 8);
    EXPECT_EQ(isPtileItemName(p.rv.ptileItems, 2, "NTX64"), 1);
    EXPECT_EQ(isPtileItemName(p.rv.ptileItems, 2, "PC"), 0);

    // More items than the list holds, or an item longer than it keeps, is
    // refused rather than cut.
    std::string many = "span[ptile=";
    for (int i = 0; i < 2000; i++)
        many += "LINUX:1,";
    many += "4] same[type]";
    EXPECT_EQ(Parsed(many, PR_SPAN | PR_SAME).rc, RR_SYNTAX);
    const std::string longItem = "span[ptile=LINUX:" + std::string(40, '0') + "7] same[type]";
    EXPECT_EQ(Parsed(longItem, PR_SPAN | PR_SAME).rc, RR_SYNTAX);

    ptileItem a = {const_cast<char*>("LINUX"), 1}, b = {const_cast<char*>("\xe9t"), 1};
    EXPECT_EQ(comparePtileItems(&a, &b), -1);  // bytes compare unsigned
    EXPECT_EQ(comparePtileItems(&b, &a), 1);
    EXPECT_EQ(comparePtileItems(&a, nullptr), 0);
    EXPECT_EQ(isHostType("LINUX", &allInfo), 1);
    EXPECT_EQ(isHostType("", &allInfo), 0);
    EXPECT_EQ(isHostModel("PC", &allInfo), 1);
    EXPECT_EQ(isHostModel("LINUX", &allInfo), 0);
}

// ---- Compute units ---------------------------------------------------------

struct CuCase {
    const char* text;
    int rc;
    const char* err;
    const char* typeStr = nullptr;
    int type = 0, pref = 0, maxcus = 0, options = 0, minTask = 0;
};

TEST_F(Sections, ComputeUnitSection) {
    const CuCase cases[] = {
        {"cu[type=enclosure:maxcus=2:pref=maxavail]", 0, nullptr, "enclosure", 0, 1, 2, 0, 0},
        {"cu[balance]", 0, nullptr, nullptr, 0, 0, 0, 0x5, 0},
        {"cu[excl:usablecuslots=4:pref=minavail]", 0, nullptr, nullptr, 0, 2, 0, 0x6, 4},
        {"cu[type=rack:min_task_per_cu=3:pref=config]", 0, nullptr, "rack", 0, 0, 0, 0, 3},
        {"cu[]", 0, nullptr, nullptr, 1, 0, 0, 0x4, 0},
        {"cu[   ]", 0, nullptr, nullptr, 1, 0, 0, 0x4, 0},
        {"cu[maxcus=0]", RR_SYNTAX,
         "Error in cu section: Error near \"0\" : incorrect value for \"maxcus\""},
        {"cu[pref=fast]", RR_SYNTAX, "Error in cu section: Error near \"fast\" : incorrect value"},
        {"cu[usablecuslots=2:min_task_per_cu=3]", RR_SYNTAX,
         "Error in cu section: Duplicate keyword"},
        {"cu[balance:balance]", RR_SYNTAX, "Error in cu section: Duplicate keyword"},
        {"cu[maxavail]", RR_SYNTAX,
         "Error in cu section: Error near \"maxavail\", keyword not valid"},
        {"cu[nosuch]", RR_SYNTAX, "Error in cu section: Error near \"nosuch\", keyword not valid"},
        {"cu[type]", RR_SYNTAX, "Error in cu section: Error near \"type\" : missing value"},
        {"cu[maxcus=]", RR_SYNTAX, "Error in cu section: Error near \"maxcus\" : missing value"},
    };
    for (const CuCase& c : cases) {
        Parsed p(c.text, PR_CU);
        ASSERT_EQ(p.rc, c.rc) << c.text << ": " << p.err;
        if (c.rc != 0) {
            EXPECT_EQ(p.err, c.err) << c.text;
            EXPECT_EQ(p.rv.numCu, 0) << c.text;
            continue;
        }
        ASSERT_EQ(p.rv.numCu, 1) << c.text;
        const cuReq& cu = p.rv.cu[0];
        EXPECT_STREQ(cu.typeStr, c.typeStr) << c.text;
        EXPECT_EQ(cu.type, c.type) << c.text;
        EXPECT_EQ(cu.pref, c.pref) << c.text;
        EXPECT_EQ(cu.maxcus, c.maxcus) << c.text;
        EXPECT_EQ(cu.options, c.options) << c.text;
        EXPECT_EQ(cu.min_task_per_cu, c.minTask) << c.text;
        EXPECT_NE(p.rv.flags & RV_CU, 0u) << c.text;
    }

    // No cu section at all: no entry.
    Parsed none("select[mem>1]", PR_SELECT | PR_CU);
    EXPECT_EQ(none.rv.numCu, 0);
    EXPECT_EQ(none.rv.flags & RV_CU, 0u);

    // A comma fails without a text of its own.
    setResReqError("earlier");
    Parsed comma("cu[type=a,type=b]", PR_CU);
    EXPECT_EQ(comma.rc, RR_SYNTAX);
    EXPECT_EQ(comma.err, "earlier");
}

TEST_F(Sections, ComputeUnitEntriesCopyDeeply) {
    cuReq src[2] = {{strdup("enclosure"), 0, 1, 2, 0, 0}, {nullptr, 1, 0, 0, 4, 0}};
    int n = -1;
    cuReq* copy = nullptr;
    ASSERT_EQ(copyCuEntries(&n, &copy, 2, src), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(copy[0].typeStr, "enclosure");
    EXPECT_NE(copy[0].typeStr, src[0].typeStr);
    EXPECT_EQ(copy[1].typeStr, nullptr);
    EXPECT_EQ(copy[1].options, 4);
    free(copy[0].typeStr);
    free(copy);
    free(src[0].typeStr);
    EXPECT_EQ(copyCuEntries(&n, &copy, 0, src), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(copy, nullptr);
}

// ---- Affinity --------------------------------------------------------------

struct AffCase {
    const char* text;
    const char* err;  // null: accepted with the fields below
    affinityReq want = {};
};

TEST_F(Sections, AffinitySection) {
    // pu amount same excPu excScope numSubtask cpubind membind distribution packLevel packAmount
    const AffCase cases[] = {
        {"core(1)", nullptr, {AFF_CORE, 1, 0, 0, 0, 1, 0, 0, 0, 0, -1}},
        {"thread(2,same=core)*3:cpubind=socket:membind=localonly:distribute=pack(core=1)",
         nullptr,
         {AFF_THREAD, 2, AFF_CORE, 0, 0, 3, AFF_SOCKET, 1, 3, AFF_CORE, 1}},
        {"core(2,exclusive=(socket,intask|injob))",
         nullptr,
         {AFF_CORE, 2, 0, AFF_SOCKET, 0x3, 1, 0, 0, 0, 0, -1}},
        {"core(1,same=numa,exclusive=(core,alljobs))",
         nullptr,
         {AFF_CORE, 1, AFF_NUMA, AFF_CORE, 0x4, 1, 0, 0, 0, 0, -1}},
        {"mcm", nullptr, {AFF_NUMA, -1, 0, 0, 0, -1, 0, 0, 0, 0, -1}},
        {"cpu*4", nullptr, {AFF_THREAD, -1, 0, 0, 0, 4, 0, 0, 0, 0, -1}},
        {" socket : membind = localprefer : distribute = balance ",
         nullptr,
         {AFF_SOCKET, -1, 0, 0, 0, -1, 0, 2, 2, 0, -1}},
        {"core:cpubind=core:distribute=any",
         nullptr,
         {AFF_CORE, -1, 0, 0, 0, -1, AFF_CORE, 0, 1, 0, -1}},
        {"core:distribute=pack", nullptr, {AFF_CORE, -1, 0, 0, 0, -1, 0, 0, 3, 0, -1}},
        {"core(70000)", "Error near <70000)> : Expecting an unsigned integer between 1 and 65536"},
        {"core:distribute=pack(core=2)",
         "Error near <2)> : Only the integer \"1\" is currently supported in the "
         "\"distribute=pack(core=1)\" clause"},
        {"core*2 x", "Error near <2 x> : Expecting an unsigned integer between 1 and 1024"},
        {"core*2000", "Error near <2000> : Expecting an unsigned integer between 1 and 1024"},
        {"core:cpubind=core:foo", "Error near <foo> : Expecting \"membind\" or \"distribute\""},
        {"core:membind=localonly:foo", "Error near <foo> : Expecting \"distribute\""},
        {"core:distribute=any:membind=localonly",
         "Error near <:membind=localonly> : Expecting the end of the affinity[] string"},
        {"core(", "Error near the end : Expecting an unsigned integer between 1 and 65536"},
        {"core,", "Error near <,> : Expecting '(', '*', ':', or the end of the affinity[] string"},
        {"core(1),", "Error near <,> : Expecting '*', ':', or the end of the affinity[] string"},
        {"core*2,", "Error near <,> : Expecting ':' or the end of the affinity[] string"},
        {"core:membind=localonly,",
         "Error near <,> : Expecting ':' or the end of the affinity[] string"},
        {"core:foo", "Error near <foo> : Expecting \"cpubind\", \"membind\", or \"distribute\""},
        {"core(1,foo)", "Error near <foo)> : Expecting \"same\" or \"exclusive\""},
        {"core(1,same=core", "Error near the end : Expecting ',' or ')'"},
        {"core(1,same)", "Error near <)> : Expecting '='"},
        {"core(1,same=x)",
         "Error near <x)> : Expecting \"numa\", \"mcm\", \"socket\", \"core\", "
         "\"thread\", or \"cpu\""},
        {"core(1,same=core,foo)", "Error near <foo)> : Expecting \"exclusive\""},
        {"core(1,exclusive=socket)", "Error near <socket)> : Expecting '('"},
        {"core(1,exclusive=(socket intask))",
         "Error near <socket intask))> : Expecting \"numa\", \"mcm\", \"socket\", \"core\", "
         "\"thread\", or \"cpu\""},
        {"core(1,exclusive=(socket:intask))", "Error near <:intask))> : Expecting ','"},
        {"core(1,exclusive=(socket,nowhere))",
         "Error near <nowhere))> : Expecting \"intask\", \"injob\", or \"alljobs\""},
        {"core(1,exclusive=(socket,intask,injob))", "Error near <,injob))> : Expecting '|' or ')'"},
        {"core(1,exclusive=(socket,intask|injob|alljobs,x))", "Error near <,x))> : Expecting ')'"},
        {"core(1,exclusive=(socket,intask),x)", "Error near <,x)> : Expecting ')'"},
        {"core:membind=yes", "Error near <yes> : Expecting \"localonly\" or \"localprefer\""},
        {"core:distribute=most", "Error near <most> : Expecting \"any\", \"balance\", or \"pack\""},
        {"core:distribute=pack(core:1)", "Error near <:1)> : Expecting '='"},
        {"core:distribute=pack(core=1", "Error near the end : Expecting ')'"},
        {"core:cpubind=nothing",
         "Error near <nothing> : Expecting \"numa\", \"mcm\", \"socket\", \"core\", \"thread\", or "
         "\"cpu\""},
        {"core(0)", "Error near <0)> : Expecting an unsigned integer between 1 and 65536"},
        {"2core",
         "Error near <2core> : Expecting \"numa\", \"mcm\", \"socket\", \"core\", "
         "\"thread\", or \"cpu\""},
    };
    for (const AffCase& c : cases) {
        nqerrno = 0;
        Parsed p(std::string("affinity[") + c.text + "]", PR_AFFINITY);
        if (c.err != nullptr) {
            EXPECT_EQ(p.rc, RR_SYNTAX) << c.text;
            EXPECT_EQ(p.err, std::string("Error in affinity section: ") + c.err) << c.text;
            EXPECT_EQ(p.rv.affinity, nullptr) << c.text;
            EXPECT_EQ(nqerrno, 136) << c.text;
            continue;
        }
        ASSERT_EQ(p.rc, 0) << c.text << ": " << p.err;
        ASSERT_NE(p.rv.affinity, nullptr) << c.text;
        const affinityReq& a = *p.rv.affinity;
        const affinityReq& w = c.want;
        EXPECT_EQ(a.pu, w.pu) << c.text;
        EXPECT_EQ(a.amount, w.amount) << c.text;
        EXPECT_EQ(a.same, w.same) << c.text;
        EXPECT_EQ(a.excPu, w.excPu) << c.text;
        EXPECT_EQ(a.excScope, w.excScope) << c.text;
        EXPECT_EQ(a.numSubtask, w.numSubtask) << c.text;
        EXPECT_EQ(a.cpubind, w.cpubind) << c.text;
        EXPECT_EQ(a.membind, w.membind) << c.text;
        EXPECT_EQ(a.distribution, w.distribution) << c.text;
        EXPECT_EQ(a.packLevel, w.packLevel) << c.text;
        EXPECT_EQ(a.packAmount, w.packAmount) << c.text;
    }
    // The rule each refusal broke, for the callers that read its number.
    const std::pair<const char*, int> codes[] = {
        {"core:cpubind=core:foo", -119},
        {"core:distribute=any:membind=localonly", -117},
    };
    for (const auto& [text, code] : codes) {
        Parsed p(std::string("affinity[") + text + "]", PR_AFFINITY);
        EXPECT_EQ(p.rc, RR_SYNTAX) << text;
        EXPECT_EQ(affinityErrno, code) << text;
    }
}

TEST_F(Sections, AffinityMessagesQuoteAtMostALimitedTail) {
    const std::string tail(2000, 'x');
    Parsed p("affinity[core:" + tail + "]", PR_AFFINITY);
    ASSERT_EQ(p.rc, RR_SYNTAX);
    // The word is too long to be a token; the quote is cut with " ...".
    EXPECT_EQ(p.err, "Error in affinity section: Error near <" + tail.substr(0, 1536) +
                         " ...> : Expecting \"cpubind\", \"membind\", or \"distribute\"");

    affinityReq src;
    initAffinityReq(&src);
    src.pu = AFF_SOCKET;
    affinityReq* copy = nullptr;
    ASSERT_EQ(copyAffinityReq(&copy, &src), 0);
    EXPECT_EQ(copy->pu, AFF_SOCKET);
    EXPECT_EQ(copy->packAmount, -1);
    freeAffinityReq(copy);
}

TEST_F(Sections, AffinityLexerTokens) {
    ASSERT_EQ(_initAffinityString(" core ( 12 ) * : = [ ] | , 0 2147483647 1a numa x y"), 0);
    const int want[] = {AT_CORE,  AT_LPAREN,   AT_NUMBER,   AT_RPAREN, AT_STAR,  AT_COLON,
                        AT_EQUAL, AT_LBRACKET, AT_RBRACKET, AT_BAR,    AT_COMMA, AT_BAD};
    int value = 0;
    for (int w : want)
        EXPECT_EQ(affinityNextToken(&value), w);
    affinityFreeText();
    ASSERT_EQ(_initAffinityString("12:numa"), 0);
    EXPECT_EQ(affinityNextToken(&value), AT_NUMBER);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(affinityNextToken(&value), AT_COLON);
    affinityUnget();
    EXPECT_EQ(affinityNextToken(&value), AT_COLON);
    EXPECT_EQ(affinityNextToken(&value), AT_NUMA);
    affinityRewind();
    EXPECT_EQ(affinityNextToken(&value), AT_COLON);
    EXPECT_EQ(affinityNextToken(&value), AT_NUMA);
    EXPECT_EQ(affinityNextToken(&value), AT_END);
    affinityFreeText();
}

// ---- Composite requirements ------------------------------------------------

struct TermCase {
    const char* text;
    bool alternative;
    int rc;
    int slots = 0, delay = 0;
    const char* inner = nullptr;  // or the error text
    const char* rest = nullptr;
};

TEST_F(Sections, CompoundAndAlternativeTerms) {
    const TermCase cases[] = {
        {"2*{select[type==any]} rest", false, 0, 2, -1, "select[type==any]", " rest"},
        {" 3 * { order[r1m] }+1*{x}", false, 0, 3, -1, "order[r1m]", "+1*{x}"},
        {"{select[mem>1]}", false, 0, -1, -1, "select[mem>1]", ""},
        {"-2*{a}", false, RR_SYNTAX, 0, 0, "Error with <-2*{a}>: Bad slot number"},
        {"2.5*{a}", false, RR_SYNTAX, 0, 0, "Error with <2.5*{a}>: Bad slot number"},
        {"0*{a}", false, RR_SYNTAX, 0, 0, "Error with <0*{a}>: Bad slot number"},
        {"2{a}", false, RR_SYNTAX, 0, 0,
         "Error with <2{a}>: A '*' may be missing in the resource requirement"},
        {"2&&{a}", false, RR_SYNTAX, 0, 0,
         "Error with <2&{a}>: A '*' may be missing in the resource requirement"},
        {"2**{a}", false, RR_SYNTAX, 0, 0, "Error with <2**{a}>: possibly duplicated '*'"},
        {"2*a", false, RR_SYNTAX, 0, 0,
         "Error with <2*a>: Missing or misuse of curly brackets within resource requirement "
         "string"},
        {"2*{a", false, RR_SYNTAX, 0, 0,
         "Error with <2*{a>: Missing or misuse of curly brackets within resource requirement "
         "string"},
        {"2*{ }", false, RR_SYNTAX, 0, 0, "Error near \"2*{ }\" : empty section"},
        {"2*{a{b}}", false, RR_SYNTAX, 0, 0,
         "Error with <2*{a{b}}>: Missing or misuse of curly brackets within resource "
         "requirement string"},
        {"{select[mem>1]}@10", true, 0, -1, 10, "select[mem>1]", ""},
        {"{select[mem>1]} @ 7 more", true, 0, -1, 7, "select[mem>1]", " more"},
        {"{ order[r1m] } next", true, 0, -1, -1, "order[r1m]", " next"},
        {"{2*{a}}@5", true, 0, 2, 5, "a", ""},
        {"{2*{a} + 3*{b}}", true, 0, -1, -1, "2*{a} + 3*{b}", ""},
        {"{ }", true, RR_SYNTAX, 0, 0, "Error near \"{ }\" : empty section"},
        {"{a}@", true, RR_SYNTAX, 0, 0,
         "Error with <{a}@>: Delay value may be missing from an alternative resource "
         "requirement term"},
        {"{a}@99999999999", true, RR_SYNTAX, 0, 0,
         "Error with <{a}@99999999999>: Delay number is not valid"},
        {"{2.5*{a}}", true, RR_SYNTAX, 0, 0, "Error with <{2.5*{a}}>: Slot number is not valid"},
        {"{2**{a}}", true, RR_SYNTAX, 0, 0, "Error with <{2**{a}}>: possible duplication '*'"},
        {"{2*{a} x}", true, RR_SYNTAX, 0, 0,
         "Error with <{2*{a} x}>: Missing or misuse of curly brackets within resource "
         "requirement string"},
        {"a}", true, RR_SYNTAX, 0, 0,
         "Error with <a}>: Missing or misuse of curly brackets within resource requirement "
         "string"},
    };
    for (const TermCase& c : cases) {
        int slots = 0, delay = 0;
        char* inner = nullptr;
        const char* rest = nullptr;
        const int rc = c.alternative ? parseAlternativeTerm(c.text, &slots, &delay, &inner, &rest)
                                     : parseCompoundTerm(c.text, &slots, &inner, &rest);
        ASSERT_EQ(rc, c.rc) << c.text << ": " << getResReqError();
        if (rc != 0) {
            EXPECT_STREQ(getResReqError(), c.inner) << c.text;
            continue;
        }
        EXPECT_EQ(slots, c.slots) << c.text;
        if (c.alternative) {
            EXPECT_EQ(delay, c.delay) << c.text;
        }
        EXPECT_STREQ(inner, c.inner) << c.text;
        EXPECT_STREQ(rest, c.rest) << c.text;
    }
    int slots = 0;
    char* inner = nullptr;
    EXPECT_EQ(parseCompoundTerm(nullptr, &slots, &inner, nullptr), RR_SYNTAX);
    EXPECT_STREQ(getResReqError(), "Empty resource requirement string");
}

// A parsed record on the heap, for trees and composite records.
resVal* parsedSections(const char* text, int flags) {
    resVal* rv = static_cast<resVal*>(calloc(1, sizeof(resVal)));
    initResVal(rv);
    EXPECT_EQ(parseResReq(text, rv, &allInfo, flags), 0) << text;
    return rv;
}

TEST_F(Sections, PartsOfARequirementInOrder) {
    // A simple requirement: its record, then its usage alternatives.
    nqResVal* simple = newNqResVal();
    simple->kind = NQRV_SIMPLE;
    simple->content =
        parsedSections("rusage[mem=1||swp=2||lic=1] affinity[core]", PR_RUSAGE | PR_AFFINITY);
    resValIter* it = resValIterCreate(simple);
    std::vector<resVal*> parts;
    for (resVal* rv = resValIterNext(it); rv != nullptr; rv = resValIterNext(it))
        parts.push_back(rv);
    resValIterFree(it);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], simple->content);
    EXPECT_EQ(parts[1]->usageValue[res("swp")], 2.0f);
    EXPECT_EQ(allPartsHaveAffinity(simple), 0);  // the alternatives carry none
    freeNqResVal(&simple);
    EXPECT_EQ(simple, nullptr);

    // A tree: "+" over two resource parts and an "||" holding a simple one.
    rtreeNode* root = rtree_newnode(RTREE_PLUS, nullptr);
    rtreeNode* a = rtree_newnode(RTREE_RSRC, parsedSections("affinity[core]", PR_AFFINITY));
    rtreeNode* orNode = rtree_newnode(RTREE_OR, nullptr);
    rtreeNode* b = rtree_newnode(RTREE_SIMPLE, parsedSections("affinity[socket]", PR_AFFINITY));
    rtreeNode* c = rtree_newnode(RTREE_RSRC, parsedSections("affinity[numa]", PR_AFFINITY));
    ASSERT_EQ(treeAddChildLast(&root->links, &a->links), 0);
    ASSERT_EQ(treeAddChildLast(&root->links, &orNode->links), 0);
    ASSERT_EQ(treeAddChildLast(&orNode->links, &b->links), 0);
    ASSERT_EQ(treeAddChildLast(&root->links, &c->links), 0);
    nqResVal* tree = newNqResVal();
    tree->content = root;
    it = resValIterCreate(tree);
    std::vector<int> pus;
    for (resVal* rv = resValIterNext(it); rv != nullptr; rv = resValIterNext(it))
        pus.push_back(rv->affinity->pu);
    resValIterFree(it);
    EXPECT_EQ(pus, (std::vector<int>{AFF_CORE, AFF_SOCKET, AFF_NUMA}));
    EXPECT_EQ(allPartsHaveAffinity(tree), 1);
    EXPECT_EQ(anyPartMeetsThreshold(tree, &allInfo), 1);  // no threshold anywhere
    freeNqResVal(&tree);

    EXPECT_STREQ(rtreeTypeName(RTREE_OR), "||");
    EXPECT_STREQ(rtreeTypeName(RTREE_SIMPLE), "simple");
    EXPECT_STREQ(rtreeTypeName(7), "unknown");
    EXPECT_EQ(rtree_newnode(4, nullptr), nullptr);
}

TEST_F(Sections, UsageThresholdDecidesOnReservedResources) {
    struct Case {
        const char* text;
        int met;
    };
    // mem decreases (more is less load), r1m increases.
    const Case cases[] = {
        {"rusage[mem=100]", 1},                      // no threshold
        {"rusage[mem=100:threshold=200]", 1},        // threshold at least the value
        {"rusage[mem=300:threshold=200]", 0},        // every decreasing one fails
        {"rusage[r1m=1:mem=300:threshold=200]", 1},  // an increasing one decides at once
    };
    for (const Case& c : cases) {
        resVal* rv = parsedSections(c.text, PR_RUSAGE | PR_NO_DEFLT_USE);
        EXPECT_EQ(usageThresholdMet(rv, &allInfo), c.met) << c.text;
        nqResVal* req = newNqResVal();
        req->kind = NQRV_SIMPLE;
        req->content = rv;
        EXPECT_EQ(anyPartMeetsThreshold(req, &allInfo), c.met) << c.text;
        freeNqResVal(&req);
    }
    EXPECT_EQ(usageThresholdMet(nullptr, &allInfo), 1);
}

TEST_F(Sections, TrimCriteriaRegistryAndTextTests) {
    EXPECT_EQ(isTrimCriterion("mem"), 0);
    EXPECT_EQ(isTrimCriterion(nullptr), 1);
    EXPECT_EQ(addResReqTrimCriterion("mem"), 0);
    EXPECT_EQ(addResReqTrimCriterion(nullptr), -1);
    EXPECT_EQ(isTrimCriterion("mem"), 1);
    EXPECT_EQ(isTrimCriterion("swp"), 0);
    freeTrimCriteria();
    EXPECT_EQ(isTrimCriterion("mem"), 0);

    EXPECT_EQ(registerName("alpha"), 1);
    EXPECT_EQ(registerName("beta"), 2);
    EXPECT_EQ(registerName("alpha"), 1);
    EXPECT_EQ(registeredNameCount(), 2);
    EXPECT_EQ(registerName(nullptr), -1);

    EXPECT_EQ(getResReqHint(), 0);
    setResReqHint(1);
    EXPECT_EQ(getResReqHint(), 1);

    struct Numeric {
        const char* text;
        int strict;
        int want;
    };
    const Numeric numeric[] = {
        {"mem>1 && (swp<2 || !lic)", 1, 1},
        {"mem>1 && fs", 1, 0},
        {"type == \"LINUX\"", 1, 0},
        {"defined(mem)", 1, 0},
        {"nosuch>1", 1, -1},
        {"mem>1 ; ls", 1, -1},
        {"expr mem()>1&&swp()<2", 0, 1},
        {"expr [type \"eq\" \"any\"]", 0, 0},
        {"expr mem()>1&&fs()", 0, 0},
    };
    for (const Numeric& n : numeric)
        EXPECT_EQ(selectIsNumericOnly(n.text, &allInfo, n.strict), n.want) << n.text;
    EXPECT_EQ(tclSelectIsNumericOnly("expr lic()>1", &allInfo), 1);

    int present = -1;
    EXPECT_EQ(bangOnlyFirst("mem", &present), 1);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(bangOnlyFirst("!mem", &present), 1);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(bangOnlyFirst("mem!", &present), 0);
    EXPECT_EQ(bangOnlyFirst("!mem!", &present), 0);

    char text[] = "2.5:x";
    char* cursor = text;
    float f = 0;
    EXPECT_EQ(readFloatToken(&cursor, &f), 0);
    EXPECT_EQ(f, 2.5f);
    EXPECT_EQ(readFloatToken(&cursor, &f), -1);

    char blanks[] = "  word  ";
    char* b = blanks;
    trimInPlace(&b);
    EXPECT_STREQ(b, "word");

    const char* req = "select[a] order [b]xspan[c]";
    EXPECT_EQ(isSectionStart(req, req, "select"), 0);
    EXPECT_EQ(isSectionStart(req, strstr(req, "order"), "order"), 0);
    EXPECT_EQ(isSectionStart(req, strstr(req, "span"), "span"), -1);
    EXPECT_EQ(isSectionStart(req, strstr(req, "order"), "select"), -1);
}

}  // namespace
