// The typed select engine: grammar errors, the graph and its collector,
// evaluation contexts, symbols and host values, and the strict evaluation
// with its exact texts, against host views built in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/startvars.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/selengine.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/place/testsupport/placefixture.h"
#include "base/roq/place/testsupport/selectgen.h"
#include "msg/namecache.h"

using testutil::HostView;
using testutil::Parsed;

namespace {

const std::string P = "Error in select section: ";

int gProbeCalls = 0;

// A Boolean function that counts its calls and answers its first
// argument's truth (1 without one).
int probe(evalContext* ctx, int count, exprNode** items) {
    gProbeCalls++;
    int v = 1;
    if (count > 2) {
        if (items[2]->type == VT_NUMERIC) {
            float f;
            if (getNumValue(ctx, items[2], &f) < 0)
                return -1;
            v = f != 0.0f;
        } else if (items[2]->type == VT_BOOLEAN && getBoolValue(ctx, items[2], &v) < 0) {
            return -1;
        }
    }
    return setBoolValue(ctx, items[1]->value.slot, v);
}

class SelEngine : public testutil::PlaceFixture {
  protected:
    void SetUp() override {
        PlaceFixture::SetUp();
        ASSERT_EQ(init(), 0);
        gProbeCalls = 0;
    }
    void TearDown() override {
        resetNewParser_();
        PlaceFixture::TearDown();
    }
    static int init() {
        tclNqInfo* info = getTclNqInfo();
        if (info == nullptr)
            return -1;
        const int rc = initNewParser(info);
        freeTclNqInfo(info);
        return rc;
    }
    static parserState* state() { return parserStateOf_(); }
    // The message of a failed parse, as evaluation reports it.
    static std::string parseFailure(const char* text) {
        evalInstance* inst = nullptr;
        char buf[2048];
        if (createEvalInstance(text, &inst, buf, sizeof buf - 1) == 0) {
            freeEvalInstance(inst);
            return "(parsed)";
        }
        return buf;
    }
    static int eval(const char* text, HostView& v, int checkType = 0) {
        return evalSelectTyped(text, v.view(), checkType);
    }
};

// ---- tokens and grammar ----------------------------------------------------

struct GrammarCase {
    const char* text;
    int kind, code, a, b;  // a, b checked for code 8 only
    const char* message;   // behind "Error in select section: ", or the whole text
};

TEST_F(SelEngine, GrammarErrorsCarryCodesAndTexts) {
    const GrammarCase cases[] = {
        {"", 3, 8, 1, 22, "Expected number, string, name, or \"(\" but found end of section"},
        {"(mem>100,swp>10)", 3, 8, 2, 20, "Expected \")\" but found \",\""},
        {"mem<swp<tmp", 3, 8, 8, 21, "Expected end of section or operator but found \"<\""},
        {"mem>1 swp", 3, 8, 18, 21, "Expected end of section or operator but found name"},
        {"--mem>1", 3, 8, 12, 22, "Expected number, string, name, or \"(\" but found \"-\""},
        {"!!Inf", 3, 8, 13, 22, "Expected number, string, name, or \"(\" but found \"!\""},
        {"(mem>1", 3, 8, 1, 20, "Expected \")\" but found end of section"},
        {"mem>05", 2, 3, 0, 0, "Badly formed number (05) starts with a zero"},
        {"mem>00.5", 2, 3, 0, 0, "Badly formed number (00.5) starts with a zero"},
        {"type=='abc", 2, 4, 0, 0, "Missing quote character in ('abc)"},
        {"type==\"abc'", 2, 5, 0, 0, "Quote character is unmatched in (\"abc')"},
        {"type=='a\x01'", 2, 6, 0, 0, "Incorrect characters in string ('a)"},
        {"type=='a\xc3\xa9'", 2, 6, 0, 0, "Incorrect characters in string ('a)"},
        {"mem>1 & swp>1", 2, 2, 0, 0, "Unknown token (&)"},
        {"mem>1 | swp>1", 2, 2, 0, 0, "Unknown token (|)"},
        {"mem>1 # x", 2, 2, 0, 0, "Unknown token (#)"},
        {"nosuch>1", 3, 1, 0, 0, "Unknown resource name (nosuch)"},
        {"nosuch1>nosuch2", 3, 1, 0, 0, "Unknown resource name (nosuch2)"},
        {"nosuch", 3, 1, 0, 0, "Unknown resource name (nosuch)"},
        {"defined(nosuch)", 3, 1, 0, 0, "Unknown resource name (nosuch)"},
        {"defined(lic, Inf)", 3, 14, 0, 0, ""},
        {"defined", 3, 14, 0, 0, ""},
        {"defined(3)", 3, 8, 16, 18, "Expected name but found number"},
        {"defined('lic')", 3, 8, 17, 18, "Expected name but found string"},
        {"mem=='x'", 4, 9, 0, 0,
         "Operator \"==\" or \"=\" cannot be used with type <numeric>,<string> to get type "
         "<boolean>"},
        {"type>3", 4, 9, 0, 0,
         "Operator \">\" cannot be used with type <string>,<numeric> to get type <boolean>"},
        {"-type", 4, 9, 0, 0,
         "Operator \"-\" cannot be used with type <string> to get type <numeric>"},
        {"type && mem>1", 4, 9, 0, 0,
         "Operator \"&&\" cannot be used with type <string>,<boolean> to get type <boolean>"},
        {"mem>1, type", 4, 9, 0, 0,
         "Operator \",\" cannot be used with type <boolean>,<string> to get type <boolean>"},
        {"type", 4, 7, 0, 0, "Cannot cast from type <string> to type <boolean>"},
        {"type + 1", 4, 9, 0, 0,
         "Operator \"+\" cannot be used with type <string>,<numeric> to get type <numeric>"},
    };
    for (const GrammarCase& c : cases) {
        EXPECT_EQ(parseNQXSelect(c.text), nullptr) << c.text;
        const parseError* e = parserError(state());
        EXPECT_EQ(e->kind, c.kind) << c.text;
        EXPECT_EQ(e->code, c.code) << c.text;
        if (c.code == 8 && c.kind == 3) {
            EXPECT_EQ(e->a, c.a) << c.text;
            EXPECT_EQ(e->b, c.b) << c.text;
        }
        const std::string want = c.message[0] != '\0' ? P + c.message : "";
        EXPECT_EQ(parseFailure(c.text), want) << c.text;
    }
    // Through the evaluator: -1 with the text for the caller, no log line.
    HostView v;
    const size_t lines = log_.messages().size();
    for (const char* text : {"mem<swp<tmp", "nosuch>1", "type>3"}) {
        EXPECT_EQ(eval(text, v), -1) << text;
        EXPECT_EQ(std::string(lastSelectError()).rfind("Error in select section", 0), 0u) << text;
    }
    EXPECT_EQ(log_.messages().size(), lines);
}

TEST_F(SelEngine, GrammarAcceptsItsForms) {
    HostView v;
    v.load[10] = 600;  // mem
    v.load[9] = 50;    // swp
    v.h.maxSlots = 4;
    const char* ok[] = {"mem>0.5",     "mem>0.",          "mem>100,swp>1000",
                        "mem = 600",   "mem==600",        "(mem>1)&&((swp>1))",
                        "-mem<0",      "!(mem<1)",        "mem*-1<0 && mem/-1<0",
                        "\tmem\n>\r1", "defined(lic)||1", "slots>0 && maxslots>0"};
    for (const char* t : ok)
        EXPECT_EQ(eval(t, v), 1) << t << ": " << lastSelectError();
}

TEST_F(SelEngine, NestingIsCappedChainsAreNot) {
    const std::string deep = std::string(300, '(') + "1" + std::string(300, ')');
    EXPECT_EQ(parseFailure(deep.c_str()), P + "Badly formed token (()");
    const std::string fine = std::string(100, '(') + "mem>1" + std::string(100, ')');
    HostView v;
    v.load[10] = 5;
    EXPECT_EQ(eval(fine.c_str(), v), 1);

    // Chains at one level, far longer than the nesting bound.
    auto chain = [](const std::string& term, const std::string& op, int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += term + op;
        return s + term;
    };
    const struct {
        std::string text;
        int result;
    } chains[] = {
        {chain("mem<1", "||", 1000) + "||mem>1", 1},
        {chain("mem>1", "&&", 1000), 1},
        {chain("mem", "+1+", 400) + ">1", 1},
        {chain("(mem<1)", " || ", 500), 0},
    };
    for (const auto& c : chains)
        EXPECT_EQ(eval(c.text.c_str(), v), c.result)
            << c.text.substr(0, 40) << ": " << lastSelectError();

    // Every walk of a graph recurses, so its depth has a bound of its own,
    // far above what a requirement of 512 bytes can build.
    const std::string tooDeep = chain("mem", "+", SEL_MAX_GRAPH_DEPTH + 10) + ">1";
    EXPECT_EQ(parseNQXSelect(tooDeep.c_str()), nullptr);
    EXPECT_EQ(parserError(state())->kind, EK_SYNTAX);
    EXPECT_EQ(parserError(state())->code, EC_BAD_TOKEN);
}

// The longest chains a requirement of 512 bytes can hold, in every form the
// strict syntax offers (alternatives as "||" and as comma pieces, "&&",
// sums, nested alternatives), are accepted and judged.
TEST_F(SelEngine, EveryRequirementOf512BytesIsWithinTheBounds) {
    HostView v;
    v.load[10] = 5;
    const char* const terms[] = {"1,",   "0||",   "1&&",     "1+",   "(",
                                 "(0||", "!(0||", "mem<1||", "0,1||"};
    for (const char* term : terms) {
        const std::string open = "select[", close = "]";
        const std::string last = term[1] == '+' ? "1>0" : "1";
        auto parens = [](const std::string& b) {
            return static_cast<size_t>(std::count(b.begin(), b.end(), '('));
        };
        auto length = [&](const std::string& b) {
            return open.size() + b.size() + last.size() + parens(b) + close.size();
        };
        std::string body;
        while (length(body + term) <= 512)
            body += term;
        body += last + std::string(parens(body), ')');
        const std::string text = open + body + close;
        SCOPED_TRACE(std::string(term) + " x" + std::to_string(text.size()));
        ASSERT_LE(text.size(), 512u);
        Parsed p(text, PR_SELECT | PR_XOR | PR_STRICT);
        ASSERT_EQ(p.rc, 0) << p.err;
        EXPECT_GE(evalSelectTyped(p.rv.selectStr, v.view(), 0), 0) << lastSelectError();
    }
}

TEST_F(SelEngine, ScannerTokens) {
    struct Case {
        const char* text;
        int token, length, subCode;
    };
    const Case cases[] = {
        {"0", TK_NUMBER, 1, 2},     {"0.", TK_NUMBER, 2, 2},  {"05", TK_BAD, 2, 3},
        {"12.5x", TK_NUMBER, 4, 2}, {"_a1 b", TK_NAME, 3, 2}, {"'ab'", TK_STRING, 4, 2},
        {"=", TK_EQ, 1, 2},         {"==", TK_EQ, 2, 2},      {"!=", TK_NE, 2, 2},
        {"!", TK_NOT, 1, 2},        {"&&", TK_AND, 2, 2},     {"||", TK_OR, 2, 2},
        {">=", TK_GE, 2, 2},        {"<", TK_LT, 1, 2},       {"  ", TK_END, 0, 2},
        {"@", TK_BAD, 0, 2},
    };
    for (const Case& c : cases) {
        lexState lex;
        lex.text = c.text;
        EXPECT_EQ(scanToken(&lex), c.token) << c.text;
        EXPECT_EQ(lex.length, c.length) << c.text;
        EXPECT_EQ(lex.subCode, c.subCode) << c.text;
    }
}

// ---- the graph ------------------------------------------------------------------

TEST_F(SelEngine, SlotsAndCollection) {
    parserState* s = state();
    collectParserNodes(s);
    renumberParserNodes(s);
    selectRoot* a = parseNQXSelect("mem>1 && swp>2");
    selectRoot* b = parseNQXSelect("mem>1 && swp>2");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->node, b->node);
    EXPECT_NE(a->node->value.slot, b->node->value.slot);
    EXPECT_EQ(s->live, 2);
    EXPECT_EQ(releaseSelectRoot(a), 0);
    EXPECT_EQ(releaseSelectRoot(a == b ? nullptr : b), 0);
    EXPECT_EQ(s->released, 2);
    EXPECT_GT(countParserNodes(s), 0);
    EXPECT_EQ(renumberParserNodes(s), 0);
    EXPECT_EQ(countParserNodes(s), 0);
    EXPECT_EQ(s->nextNum, 1);
    EXPECT_EQ(s->nextBool, 1);
    EXPECT_EQ(s->nextStr, 1);
    EXPECT_EQ(s->released, 0);

    // A live root survives the collection and gets small slots again.
    selectRoot* keep = parseNQXSelect("mem>1");
    selectRoot* drop = parseNQXSelect("swp>1 || mem<2");
    releaseSelectRoot(drop);
    const int before = countParserNodes(s);
    renumberParserNodes(s);
    EXPECT_LT(countParserNodes(s), before);
    EXPECT_EQ(keep->node->value.slot, 1);
    EXPECT_EQ(s->nextBool, 2);
    HostView v;
    v.load[10] = 5;
    evalBinding bind;
    bind.host = v.view();
    evalContext* ctx = newEvalContext();
    bindEvalContext(ctx, &bind);
    int value = -1;
    EXPECT_EQ(getBoolValue(ctx, keep->node, &value), 0);
    EXPECT_EQ(value, 1);
    freeEvalContext(ctx);
    EXPECT_EQ(releaseSelectRoot(keep), 0);
    EXPECT_EQ(releaseSelectRoot(keep == drop ? keep : nullptr), -1);
}

TEST_F(SelEngine, CollectorRunsFromTheLoopThreshold) {
    HostView v;
    v.load[10] = 600;
    EXPECT_EQ(eval("mem>500", v), 1);
    parserState* s = state();
    selectRoot* r = parseNQXSelect("swp>1");
    releaseSelectRoot(r);
    gcParserNodes();  // below the threshold: nothing freed
    EXPECT_EQ(s->released, 1);
    s->nextBool = GC_BOOL_SLOTS;
    gcParserNodes();
    EXPECT_EQ(s->released, 0);
    EXPECT_LT(s->nextBool, 10);
    // The kept compiled select is renumbered with the rest and still works.
    EXPECT_EQ(eval("mem>500", v), 1);
    v.load[10] = 100;
    EXPECT_EQ(eval("mem>500", v), 0);
    EXPECT_EQ(gcParserNodesDetach(), 0);
}

TEST_F(SelEngine, SharingAndFolding) {
    parserState* s = state();
    EXPECT_EQ(setNodeHashing(s, 1), 0);
    selectRoot* folded = parseNQXSelect("1+2 == 3 && 2*2 >= 4");
    ASSERT_NE(folded, nullptr);
    EXPECT_EQ(folded->node->op, OP_CONST);
    EXPECT_EQ(folded->node->type, VT_BOOLEAN);
    EXPECT_EQ(folded->node->value.boolean, 1);
    selectRoot* tol = parseNQXSelect("0.1+0.2 == 0.3");
    ASSERT_NE(tol, nullptr);
    EXPECT_EQ(tol->node->op, OP_CONST);
    EXPECT_EQ(tol->node->value.boolean, 1);
    selectRoot* byZero = parseNQXSelect("1/0 > 1");
    ASSERT_NE(byZero, nullptr);
    EXPECT_NE(byZero->node->op, OP_CONST);
    ASSERT_NE(byZero->node->left, nullptr);
    EXPECT_EQ(byZero->node->left->op, OP_DIV);
    // Equal sub-expressions are one node; "local" never is.
    selectRoot* shared = parseNQXSelect("mem>1 && mem>1");
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->node->left, shared->node->right);
    selectRoot* local = parseNQXSelect("type==local || type==local");
    ASSERT_NE(local, nullptr);
    EXPECT_NE(local->node->left, local->node->right);
    EXPECT_NE(local->node->flags & NF_VOLATILE, 0u);
    EXPECT_EQ(setNodeHashing(s, 0), 1);
    EXPECT_EQ(setNodeHashing(nullptr, 0), -1);
}

// ---- contexts -----------------------------------------------------------------------

TEST_F(SelEngine, ArithmeticAndComparisons) {
    HostView v;
    v.load[10] = 600;
    struct Case {
        const char* text;
        int result;
        const char* error;
    };
    const Case cases[] = {
        {"0.1+0.2==0.3", 1, ""},
        {"0==0.000000001", 0, ""},
        {"0!=0.000000001", 1, ""},
        {"mem/0>1", -1, "Floating point overflow"},
        {"-mem/0<1", -1, "Floating point overflow"},
        {"(mem-mem)/0>1", -1, "Floating point exception, NAN obtained"},
        {"mem*2-1==1199", 1, ""},
        {"mem>=600 && mem<=600 && !(mem<600) && !(mem>600)", 1, ""},
        {"mem, 0", 1, ""},
        {"0, 0", 0, ""},
        {"0 || 2", 1, ""},
        // Rows of arithmetic, computed from the first operand up: the
        // first failure is the one reported.
        {"mem+1-2*3/3>598", 1, ""},
        {"-mem-mem+1200==0", 1, ""},
        {"1-(2-(3-mem))==-598", 1, ""},
        {"-(-(mem))==600", 1, ""},
        {"mem*mem*mem*mem*mem*mem*mem*mem*mem*mem*mem*mem*mem*mem>0", -1,
         "Floating point overflow"},
        {"mem/0-mem/0>1", -1, "Floating point overflow"},
        {"(mem-mem)/0+mem/0>1", -1, "Floating point exception, NAN obtained"},
        {"mem+mem/0*0>1", -1, "Floating point overflow"},
        {"1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1==30", 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eval(c.text, v), c.result) << c.text;
        if (c.result < 0) {
            EXPECT_EQ(lastSelectError(), P + c.error) << c.text;
        }
    }
    std::string row = "mem";
    for (int k = 0; k < 250; k++)
        row += k % 2 == 0 ? "+2" : "-1";
    EXPECT_EQ(eval((row + ">724").c_str(), v), 1);
    EXPECT_EQ(eval((row + ">725").c_str(), v), 0);
}

TEST_F(SelEngine, ShortCircuitSkipsTheRightOperand) {
    ASSERT_EQ(addSym("probe", VT_BOOLEAN, "probe", probe, -1), 0);
    HostView v;
    struct Case {
        const char* text;
        int result, calls;
    };
    const Case cases[] = {
        {"1 || probe", 1, 0},    {"0 || probe", 1, 1},        {"0 && probe", 0, 0},
        {"1 && probe(0)", 0, 1}, {"probe && probe(2)", 1, 2}, {"probe(0), probe(1)", 1, 2},
    };
    for (const Case& c : cases) {
        gProbeCalls = 0;
        EXPECT_EQ(eval(c.text, v), c.result) << c.text;
        EXPECT_EQ(gProbeCalls, c.calls) << c.text;
    }
}

TEST_F(SelEngine, VolatileNodesAreRecomputedAndBindingsStartClean) {
    ASSERT_EQ(addSym("probe", VT_BOOLEAN, "probe", probe, -1), 0);
    HostView v;
    evalBinding bind;
    bind.host = v.view();
    evalContext* ctx = newEvalContext();
    selectRoot* fixed = parseNQXSelect("probe(1)");
    selectRoot* vol = parseNQXSelect("probe(local == local)");
    ASSERT_NE(fixed, nullptr);
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(vol->node->flags & NF_VOLATILE, static_cast<uint32_t>(NF_VOLATILE));
    bindEvalContext(ctx, &bind);
    int value = 0;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(getBoolValue(ctx, fixed->node, &value), 0);
    EXPECT_EQ(gProbeCalls, 1);
    gProbeCalls = 0;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(getBoolValue(ctx, vol->node, &value), 0);
    EXPECT_EQ(gProbeCalls, 3);
    gProbeCalls = 0;
    bindEvalContext(ctx, &bind);
    EXPECT_FALSE(ctx->boolCache.valid(fixed->node->value.slot));
    ASSERT_EQ(getBoolValue(ctx, fixed->node, &value), 0);
    EXPECT_EQ(gProbeCalls, 1);
    // Values set directly.
    EXPECT_EQ(setNumValue(ctx, 70000, 2.5f), 0);
    EXPECT_EQ(setStrValue(ctx, 3, nullptr), 0);
    EXPECT_TRUE(ctx->numCache.valid(70000));
    clearEvalCaches(ctx);
    EXPECT_FALSE(ctx->numCache.valid(70000));
    freeEvalContext(ctx);
    freeEvalContext(nullptr);
    releaseSelectRoot(fixed);
    releaseSelectRoot(vol);
}

// ---- symbols and host values --------------------------------------------------------

TEST_F(SelEngine, HostValues) {
    HostView v;
    v.load[1] = 0.5f;  // r1m
    v.h.cpuFactor = 2.0f;
    v.load[10] = 777;
    v.h.maxSlots = 8;
    v.h.usedSlots = 3;
    v.pair("lic", "5");
    v.pair("scratch", "fast");
    struct Case {
        const char* text;
        int result;
    };
    const Case cases[] = {
        {"cpu==0", 1},  // r1m x CPU factor - 1
        {"r1m==0", 1},
        {"mem==777", 1},
        {"cpuf==2 && ndisks==2 && rexpri==7 && server", 1},
        {"ncpus==4 && maxmem==8000 && maxswp==2000 && maxtmp==1000", 1},
        {"nprocs==1 && ncores==4 && nthreads==8", 1},
        {"slots==5 && maxslots==8", 1},
        {"lic==5 && lic>4.5", 1},
        {"scratch=='fast' && scratch>='fas' && scratch<\"g\"", 1},
        {"scratch!=\"fast\"", 0},
        {"type=='NTX64' && model=='X64' && hname=='hosta' && status=='ok'", 1},
        {"'NTX64'==type", 1},
        {"type==any && type!=any", 1},
        {"type=='any'", 0},
        {"hname=='hostb'", 0},
        {"defined(lic) && defined(scratch) && defined2(lic)", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(eval(c.text, v), c.result) << c.text << ": " << lastSelectError();

    v.h.maxSlots = INT_MIN;
    EXPECT_EQ(eval("maxslots==2147483648 && slots==2147483648", v), 1);
    v.h.serverMark = -1;
    EXPECT_EQ(eval("server", v), 0);
    EXPECT_EQ(eval("defined(cpu)", v), -1);
    EXPECT_EQ(lastSelectError(), P + "resource name \"cpu\" cannot be used in defined()");
}

TEST_F(SelEngine, StatusTexts) {
    HostView v;
    struct Case {
        uint32_t word;
        const char* text;
    };
    const Case cases[] = {
        {0, "ok"},
        {0x80000, "busy"},
        {0x20000, "lockU"},
        {0x40000, "lockW"},
        {0x800000 | 0x20000, "lockUM"},
        {0x860000, "lockUWM"},
        {0x10000 | 0x20000, "unavail"},
    };
    for (const Case& c : cases) {
        v.status[0] = c.word;
        const std::string sel = std::string("status=='") + c.text + "'";
        EXPECT_EQ(eval(sel.c_str(), v), 1) << c.text;
    }
}

TEST_F(SelEngine, MissingValuesFollowTheStrictBit) {
    const int inf = res("Inf");
    ASSERT_GE(inf, 0);
    HostView v;
    struct Case {
        const char* text;
        int loose, strict;
    };
    const Case cases[] = {
        {"Inf", 1, 0},          {"defined(Inf)", 1, 0}, {"scratch=='-'", 1, 0},
        {"scratch!='-'", 0, 0}, {"lic==0", 1, 1},
    };
    for (const Case& c : cases) {
        v.h.strictValues = 0;
        EXPECT_EQ(eval(c.text, v), c.loose) << c.text;
        v.h.strictValues = 1;
        EXPECT_EQ(eval(c.text, v), c.strict) << c.text;
    }
    v.bit(inf);
    EXPECT_EQ(eval("Inf && defined(Inf)", v), 1);
    // A load index without a value in strict-values mode.
    v.load[3] = 2147483648.0f;
    EXPECT_EQ(eval("ut>0", v), -1);
    EXPECT_EQ(lastSelectError(), P + "Failed to get the value of an NQX resource");
    v.h.strictValues = 0;
    EXPECT_EQ(eval("ut>0", v), 1);
    // No resource bits at all.
    v.h.resBitMaps = nullptr;
    hostEvalInfo* h = v.view();
    h->resBitMaps = nullptr;
    EXPECT_EQ(evalSelectTyped("Inf", h, 0), 0);
    EXPECT_EQ(evalSelectTyped("defined(Inf)", h, 0), 0);
}

TEST_F(SelEngine, TypeReferenceAndTheDefaultTypeRule) {
    HostView v("hosta", "LINUX");
    struct Case {
        const char* text;
        int referenced;
        int withCheck;  // result with checkType set
    };
    const Case cases[] = {
        {"mem>=0", 0, 0},         {"type==local", 0, 0},       {"type!=local", 1, 1},
        {"type==any", 1, 1},      {"model==local", 1, 1},      {"type=='LINUX'", 1, 1},
        {"hname=='hosta'", 1, 1}, {"defined(lic) || 1", 1, 1}, {"defined2(lic) || 1", 0, 0},
        {"Inf || 1", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eval(c.text, v, 1), c.withCheck) << c.text;
        EXPECT_EQ(v.h.typeReferenced, c.referenced) << c.text;
        EXPECT_EQ(eval(c.text, v, 0), c.text == std::string("type==local") ? 0 : 1) << c.text;
    }
}

TEST_F(SelEngine, HostNameComparisonsUseTheOfficialName) {
    ns_setResolver_(testutil::aliasResolver);
    HostView v;
    EXPECT_EQ(eval("hname=='alias-a'", v), 1);
    EXPECT_EQ(eval("'alias-a'==hname", v), 1);
    EXPECT_EQ(eval("hname=='unknown-name'", v), 0);
    ns_setResolver_(testutil::mapResolver);
}

// A chain of "||" that only compares hname with names is answered by one
// look-up of the host's name among the official names of the request; any
// other chain, and any other operator, by its operands.
TEST_F(SelEngine, HostNameChainsAnswerAsTheirOperands) {
    ns_setResolver_(testutil::aliasResolver);
    HostView hosts[3] = {HostView("hosta"), HostView("hostb"), HostView("hostc")};
    const struct {
        const char* text;
        int a, b, c;
    } cases[] = {
        {"hname=='hosta' || hname=='hostb'", 1, 1, 0},
        {"hname=='alias-a' || hname=='nosuch' || hname=='hostc'", 1, 0, 1},
        {"'hostb'==hname || hname=='hostb' || 'hostc'==hname", 0, 1, 1},
        {"hname=='nosuch' || hname=='other'", 0, 0, 0},
        {"!(hname=='hosta' || hname=='hostb')", 0, 0, 1},
        {"hname=='hosta' || type=='LINUX'", 1, 0, 0},
        {"hname!='hosta' || hname=='hosta'", 1, 1, 1},
        {"hname=='hostb' || hname==type", 0, 1, 0},
        {"(hname=='hosta' || hname=='hostb') && (hname=='hostb' || hname=='hostc')", 0, 1, 0},
        {"hname=='hosta' || hname=='hostc' || mem<0", 1, 0, 1},
    };
    // The same text in two requests (it stays compiled): the alias names
    // another host in the second.
    for (const auto& c : cases)
        for (int request = 0; request < 2; request++) {
            testutil::aliasCanon() = request == 0 ? "hosta" : "hostb";
            ns_deleteEntryByName_("alias-a");
            selectRequestBegins();
            const int want[3] = {c.a, c.b, c.c};
            for (int k = 0; k < 3; k++) {
                int w = want[k];
                if (request == 1 && strstr(c.text, "alias-a") != nullptr && k < 2)
                    w = k == 1 ? 1 : 0;
                EXPECT_EQ(eval(c.text, hosts[k]), w) << c.text << " on " << k << " " << request;
                EXPECT_EQ(hosts[k].h.typeReferenced, 1) << c.text;
            }
        }
    testutil::aliasCanon() = "hosta";
    ns_setResolver_(testutil::mapResolver);
}

// A chain of "&&" that only compares hname with names by "!=" is answered by
// one look-up as well; every chain of either kind answers what its operands
// answer one by one, whatever the names: aliases, unknown names, another
// case, a name given twice, the host's own.
TEST_F(SelEngine, HostNameChainsOfEitherKindAnswerAsTheOperandsOneByOne) {
    ns_setResolver_(testutil::aliasResolver);
    HostView hosts[4] = {HostView("hosta"), HostView("hostb"), HostView("hostc"), HostView("")};
    const std::vector<std::vector<std::string>> lists = {
        {"hosta", "hostb"},   {"alias-a", "nosuch", "hostc"},
        {"HOSTA", "hostb"},   {"hostb", "hostb"},
        {"nosuch", "other"},  {"hostc"},
        {"hosta", "alias-a"}, {"", "hosta"},
    };
    for (const std::vector<std::string>& names : lists)
        for (const char* op : {"==", "!="}) {
            const bool any = op == std::string("==");
            std::string chain;
            for (const std::string& n : names)
                chain += (chain.empty() ? ""
                          : any         ? " || "
                                        : " && ") +
                         ("hname" + (op + ("'" + n + "'")));
            for (HostView& v : hosts) {
                selectRequestBegins();
                int want = any ? 0 : 1;
                for (const std::string& n : names) {
                    const int one = eval(("hname" + (op + ("'" + n + "'"))).c_str(), v);
                    ASSERT_GE(one, 0) << n;
                    want = any ? (want || one) : (want && one);
                }
                selectRequestBegins();
                EXPECT_EQ(eval(chain.c_str(), v), want) << chain << " on <" << v.name << ">";
                EXPECT_EQ(v.h.typeReferenced, 1) << chain;
            }
        }
    ns_setResolver_(testutil::mapResolver);
}

// The flat form a compiled select is run in answers every host as the graph
// does: the same value, the same error, the same type reference.
TEST_F(SelEngine, TheFlatFormAnswersAsTheGraph) {
    ns_setResolver_(testutil::aliasResolver);
    HostView up("hosta", "LINUX");
    up.load[10] = 600;
    up.load[3] = 0.25f;  // ut
    up.load[7] = 3;      // it
    up.pair("lic", "3");
    up.pair("scratch", "x");
    up.bit(res("fs"));
    up.pair("rand", "7");
    HostView down("hostb");
    down.status[0] = 0x10000;
    for (float& l : down.load)
        l = 2147483648.0f;
    HostView huge("hostc");
    huge.load[10] = 3e38f;
    HostView loose("hostd");
    loose.h.strictValues = 0;
    loose.load[3] = 2147483648.0f;
    loose.pair("in_use", "-");
    loose.pair("ne_x", "0");
    // The resource state of down and huge (no maps set, no value texts),
    // but lenient: the flat form keeps a resource select's value by that
    // state.
    HostView lax("hoste");
    lax.h.strictValues = 0;
    HostView* views[] = {&up, &down, &huge, &loose, &lax};
    const char* const selects[] = {
        "mem>500",
        // Boolean resources: a bit, a value text, none (strict or not).
        "fs",
        "!fs || in_use",
        "fs && fs && mem>1",
        "in_use || rand || ne_x || Inf || fs",
        "(fs || in_use) && !rand && mem>1",
        "ne_x || !ne_x && rand",
        "!fs && !in_use",
        "1 || fs",
        "fs || !(rand && Inf)",
        // defined() read by the flat form: a bit, a value text, none; the
        // default-type flag kept by defined2; a name no resource has.
        "defined(fs) || defined(lic)",
        "defined2(scratch) && !defined(in_use)",
        "defined2(fs) || defined2(rand)",
        "defined(cpu) || fs",
        "fs && defined(cpu)",
        "defined(lic) && lic>2",
        "500<mem",
        "mem",
        "!mem",
        "mem>1 && mem>1 && mem>1",
        "mem<1 || mem<1 || mem>1",
        "mem>0 && mem>1 && mem>2 && mem>700 && mem/0>1",
        "ut>=0 || mem/0>1",
        "mem/0>1 || ut>=0",
        "ut+it+ut+it>0",
        "ut*it-ut*it-ut*it>-1",
        "-ut-ut-ut<0",
        "!(-(-mem)<1) && !(!mem)",
        "1+1+1+1>3",
        "1/0>mem",
        "mem>1 || 1/0>1",
        "mem+1+1+1+1>600",
        "mem*100000000000000000000*100000000000000000000+1>0",
        "mem-600-0.5*2+1>=0 && ut*2/2-0.25==0",
        "mem*mem*mem*mem*mem>0",
        "(mem-mem)/0>1",
        "mem*0+1/0*0>1",
        "(mem>1 || ut>1) && (it<2 || mem<1)",
        "(mem>1 && (ut>1 || (it>1 && (mem>2 || 0)))) || 0",
        "1 || ut>0",
        "0 && ut>0",
        "0 || 0 || mem>0",
        "1 && 1 && mem>0",
        "(ut<it)||(ut<it)||(ut<it)",
        "mem+1<ut+1 || mem+1<ut+1",
        "1-(2-(3-mem))==-598",
        "mem>1, ut>1",
        "hname!='hosta' && hname!='hostb'",
        "hname=='alias-a' || hname=='nosuch'",
        "hname!='hosta' && mem>1",
        "type=='LINUX' || mem>100000",
        "type!=local && mem>1",
        "defined(lic) && lic>2",
        "Inf || ut>0",
        "maxmem*maxmem*maxmem*maxmem*maxmem>0",
        "ncpus+ndisks-rexpri>0 && cpuf>0 && server",
        "ut==0.25 && ut!=0.2500001",
        "hname>='g0' && hname>='g1' && hname<'hostc'",
        "'hostb'<=hname || 'hosta'>hname",
        "hname!='alias-a' && mem>0 && hname!='nosuch'",
        "hname=='alias-a' || hname=='hostb'",
        "type>='L' && model!='X64' && status=='ok'",
        "status!='unavail' && type<'NTX64'",
        "model<'nosuch' || type>'LINUX'",
        "scratch=='y' || scratch>='-' || scratch<'a'",
        "scratch!='x' && scratch!='y'",
        // "local" (a volatile operand) inside chains, prefixes and both
        // sides of a comparison, beside the rest of the row.
        "type==local && mem>1",
        "type!=local || fs",
        "local==type && local==type && mem>1",
        "model==local || model!=local && ut>0",
        "local<=model || !(type>local)",
        "!(type==local) || mem<1",
        "(type==local || model>=local) && !(model<local) && defined2(fs)",
        "mem>1 && (fs || type==local) && !(ut>1 && model!=local)",
        "type==local, mem>1",
    };
    for (const char* text : selects) {
        evalInstance* inst = nullptr;
        char buf[2048];
        ASSERT_EQ(createEvalInstance(text, &inst, buf, sizeof buf - 1), 0) << text << ": " << buf;
        for (int check = 0; check < 2; check++)
            for (HostView* v : views) {
                selectRequestBegins();
                const int graph = execResReqOnce(inst->root, v->view(), check);
                char* text0 = errInfo2str(&sharedEvalContext_()->error, nullptr);
                const std::string graphError = graph < 0 && text0 != nullptr ? text0 : "";
                free(text0);
                const int graphType = v->h.typeReferenced;
                v->h.typeReferenced = -1;
                selectRequestBegins();
                const int flat = evalInstanceForHost(inst, v->view(), check);
                EXPECT_EQ(flat, graph) << text << " on " << v->name;
                EXPECT_EQ(flat < 0 ? std::string(lastSelectError()) : "", graphError)
                    << text << " on " << v->name;
                if (graph >= 0) {
                    EXPECT_EQ(v->h.typeReferenced, graphType) << text << " on " << v->name;
                }
            }
        EXPECT_TRUE(inst->flat.ready) << text;
        freeEvalInstance(inst);
    }
    ns_setResolver_(testutil::mapResolver);
}

// One select judges every host of a request, and the look-up of a name the
// cache does not know fails for each: that is said once per request.
TEST_F(SelEngine, AFailedHostNameLookUpIsLoggedOncePerRequest) {
    HostView hosts[3] = {HostView("hosta"), HostView("hostb"), HostView("hostc")};
    auto lines = [&] { return log_.count("Failed to get official host name of <nosuch-"); };
    // Names of their own per request, so that the logger's folding of
    // repeated lines cannot hide a second line.
    for (int request = 1; request <= 3; request++) {
        const std::string a = "nosuch-" + std::to_string(request) + "a";
        const std::string b = "nosuch-" + std::to_string(request) + "b";
        Parsed p("select[hname=='" + a + "' || hname=='" + b + "' || hname=='" + a + "' || mem>1]",
                 PR_SELECT | PR_STRICT);
        ASSERT_EQ(p.rc, 0) << p.err;
        for (int round = 0; round < 4; round++)
            for (HostView& v : hosts)
                EXPECT_EQ(evalSelectTyped(p.rv.selectStr, v.view(), 0), 0) << lastSelectError();
        EXPECT_EQ(lines(), request);
        EXPECT_TRUE(log_.has("official host name of <" + a + ">"));
    }
}

// A name defined() cannot take fails the select on every host: also said
// once per request, whichever host's evaluation meets it first.
TEST_F(SelEngine, AFailedDefinedIsLoggedOncePerRequest) {
    HostView hosts[3] = {HostView("hosta"), HostView("hostb"), HostView("hostc")};
    auto lines = [&] { return log_.count("cannot be used in defined()"); };
    // A name of its own per request, so that the logger's folding of
    // repeated lines cannot hide a second line; the first is one no other
    // test gives defined(), whose line an earlier test may have logged last.
    const char* const names[] = {"login", "idle", "cpu"};
    for (int request = 1; request <= 3; request++) {
        const std::string name = names[request - 1];
        const std::string text = "mem<0 || defined(" + name + ") || mem>1";
        selectRequestBegins();
        for (int round = 0; round < 4; round++)
            for (HostView& v : hosts) {
                EXPECT_EQ(evalSelectTyped(text.c_str(), v.view(), 0), -1);
                EXPECT_EQ(lastSelectError(),
                          P + "resource name \"" + name + "\" cannot be used in defined()");
            }
        EXPECT_EQ(lines(), request);
        EXPECT_TRUE(log_.has("resource name \"" + name + "\" cannot be used in defined()"));
    }
    // Not written and then folded by the logger either: the text is not
    // even made for the other hosts.  (A fold of an earlier test's lines
    // may come before the first.)
    const std::vector<std::string> all = log_.messages();
    auto at = std::find_if(all.begin(), all.end(), [](const std::string& m) {
        return m.find("cannot be used in defined()") != std::string::npos;
    });
    for (; at != all.end(); ++at)
        EXPECT_EQ(at->find("Last message repeated"), std::string::npos) << *at;
}

TEST_F(SelEngine, RegistryAndReRegistration) {
    // Names past the registry's size stay unknown.
    int added = 0;
    for (int i = 0; i < SYM_REGISTRY_SIZE + 10; i++) {
        const std::string name = "extra" + std::to_string(i);
        ASSERT_EQ(addSym(name.c_str(), VT_NUMERIC, "numValue", numValue, 0), 0);
        if (lookupParserSymbol(name.c_str())->seq >= 0)
            added++;
    }
    EXPECT_LT(added, SYM_REGISTRY_SIZE);
    EXPECT_EQ(lookupParserSymbol("extra8200")->seq, -1);
    EXPECT_STREQ(lookupParserSymbol("extra8200")->cbName, "undef");

    // A configuration without the last resource: its name is unknown then.
    tclNqInfo* info = getTclNqInfo();
    ASSERT_NE(info, nullptr);
    const std::string last = info->resName[info->numRes - 1];
    free(info->resName[info->numRes - 1]);
    info->resName[info->numRes - 1] = nullptr;
    info->numRes--;
    ASSERT_EQ(initNewParser(info), 0);
    freeTclNqInfo(info);
    const std::string sel = last + "=='x'";
    EXPECT_EQ(parseFailure(sel.c_str()), P + "Unknown resource name (" + last + ")");
    EXPECT_EQ(selectNameIsResource(last.c_str()), -1);
    EXPECT_EQ(selectNameIsResource("lic"), 0);
    ASSERT_EQ(init(), 0);
    HostView v;
    EXPECT_EQ(eval((last + "=='x'").c_str(), v), 0);
}

// ---- typed evaluation ---------------------------------------------------------------

TEST_F(SelEngine, ExclusiveAndUnavailableRules) {
    const int inf = res("Inf");
    const int lic = res("lic");
    const int scratch = res("scratch");
    HostView v;
    v.h.exclCheckOff = 0;
    EXPECT_EQ(eval("", v), 1);
    v.exclBit(inf);
    v.bit(inf);
    EXPECT_EQ(eval("", v), 0);
    EXPECT_EQ(eval("mem>=0", v), 0);
    EXPECT_EQ(eval("Inf", v), 1);
    EXPECT_EQ(eval("1 || Inf", v), 1);  // named, not evaluated
    EXPECT_EQ(eval("mem>=0 || defined(Inf)", v), 1);
    v.h.exclCheckOff = 1;
    EXPECT_EQ(eval("mem>=0", v), 1);
    v.h.exclCheckOff = 0;
    v.excl.assign(v.excl.size(), 0);
    v.exclBit(lic);
    EXPECT_EQ(eval("lic>=0", v), 1);
    v.excl.assign(v.excl.size(), 0);
    v.exclBit(scratch);
    EXPECT_EQ(eval("scratch=='x' || 1", v), 0);  // a string comparison names nothing

    HostView down;
    down.status[0] = 0x10000;
    EXPECT_EQ(eval("mem>=0", down), 0);
    EXPECT_EQ(eval("server && cpuf>0 && ndisks>0 && rexpri>0", down), 1);
    EXPECT_EQ(eval("type=='NTX64'", down), 1);
    HostView remote("hostx@c2");
    remote.status[0] = 0x10000;
    EXPECT_EQ(eval("mem>=0", remote), 1);
}

TEST_F(SelEngine, StrictSelectsEvaluate) {
    HostView v;
    v.load[10] = 600;
    v.pair("lic", "3");
    v.pair("scratch", "x86_64.v2");
    struct Case {
        const char* select;
        int result;
    };
    const Case cases[] = {
        {"-", 1},
        {"-:server", 1},
        {"type==any", 1},
        {"type==NTX64 && mem>100", 1},
        {"type==LINUX && mem>100", 0},
        {"type != 'NTX64' || !Inf", 1},
        {"type != 'NTX64' || Inf", 0},
        {"scratch=='x86_64.v2'", 1},
        {"scratch>=x86_64.v1", 1},
        {"defined(lic) && lic>2", 1},
        {"def(lic) && lic>5", 0},
        {"mem>1000,lic>2", 1},
        // Chains over "local" are computed again at every read.
        {"type!=local && mem>100", 0},
        {"type==local && mem>100 && model==local", 1},
        {"type!=local || mem<100 || hname=='nosuch'", 0},
    };
    for (const Case& c : cases) {
        Parsed p(std::string("select[") + c.select + "]", PR_SELECT | PR_STRICT | PR_XOR);
        ASSERT_EQ(p.rc, 0) << c.select << ": " << p.err;
        EXPECT_EQ(evalSelectTyped(p.rv.selectStr, v.view(), 0), c.result)
            << c.select << " -> " << p.select() << ": " << lastSelectError();
    }
}

TEST_F(SelEngine, ContextSlots) {
    HostView v;
    v.load[10] = 600;
    v.h.contextSlot = 5;
    EXPECT_EQ(eval("mem>500", v), 1);
    EXPECT_EQ(eval("mem>700", v), 0);
    EXPECT_NE(slotContext(5), nullptr);
    EXPECT_EQ(eval("mem/0>1", v), -1);
    EXPECT_EQ(lastSelectError(), P + "Floating point overflow");
    v.h.contextSlot = CONTEXT_SLOTS;
    EXPECT_EQ(eval("mem>500", v), -1);
    EXPECT_EQ(gcParserNodesDetach(), 0);
    EXPECT_EQ(slotContext(5)->binding->host, nullptr);
}

TEST_F(SelEngine, ErrorTexts) {
    struct Case {
        int kind, code;
        const char* text;
        int a, b, c, d;
        const char* want;
    };
    const Case cases[] = {
        {1, ENOMEM, "", 0, 0, 0, 0, "Error from syslib: Cannot allocate memory"},
        {2, 2, "", 0, 0, 0, 0, "Error in select section: Unknown token (src)"},
        {3, 2, "", 0, 0, 0, 0, "Error in select section: Badly formed token (src)"},
        {3, 8, "", 40, 1, 0, 0, "Error in select section: Expected end of section but found "},
        {4, 9, "", 3, 1, 1, 0,
         "Error in select section: Operator \"+\" cannot be used with type <numeric> to get "
         "type <numeric>"},
        {4, 7, "", 3, 99, 0, 0, "Error in select section: Cannot cast from type <string> to type "},
        {4, 15, "", 0, 0, 0, 0, "NQX internal register error"},
        {4, 10, "", 0, 0, 0, 0, ""},
        {4, 12, "", 0, 0, 0, 0, ""},
        {3, 14, "", 0, 0, 0, 0, ""},
        {5, 16, "", 0, 0, 0, 0, "Error in select section: Floating point overflow"},
        {5, 19, "lic", 0, 0, 0, 0,
         "Error in select section: resource name \"lic\" cannot be used in defined()"},
        {5, 99, "", 0, 0, 0, 0, "Error in select section: Unknown runtime error"},
        {0, 0, "", 0, 0, 0, 0, "Unknown NQX internal error"},
        {9, 1, "", 0, 0, 0, 0, "Unknown NQX internal error"},
    };
    for (const Case& c : cases) {
        parseError e;
        setCodeError(&e, c.kind, c.code, c.a, c.b, c.c, c.d);
        e.text = c.text;
        char* t = errInfo2str(&e, "src");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string(t), c.want) << c.kind << "/" << c.code;
        free(t);
    }
    EXPECT_EQ(errInfo2str(nullptr, ""), nullptr);
}

TEST_F(SelEngine, WithoutTheEngine) {
    resetNewParser_();
    HostView v;
    EXPECT_EQ(parseNQXSelect("mem>1"), nullptr);
    EXPECT_EQ(eval("mem>1", v), -1);
    EXPECT_EQ(lastSelectError(), std::string("Unknown NQX internal error"));
    gcParserNodes();
    EXPECT_EQ(gcParserNodesDetach(), 0);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(parseNQXSelect(nullptr), nullptr);
}

}  // namespace

namespace {

// The placement bench's typed selects must be strict selects: each one
// compiles in the typed engine, and on the hosts below fails, if at all,
// only on a host's values (non-finite arithmetic), never on its text.
TEST_F(SelEngine, GeneratedTypedSelectsAreStrictSelects) {
    testutil::selectNames n;
    n.numeric = {"r15s", "r1m", "mem", "ncpus", "cpuf", "lic", "dyn1", "maxmem"};
    n.booleans = {"linux", "fs"};
    n.strings = {{"type", {"NTX64", "LINUX", "any", "local"}},
                 {"model", {"X64", "PC"}},
                 {"status", {"ok", "busy", "unavail", "lockU"}},
                 {"hname", {"hosta", "hostb"}},
                 {"scratch", {"big", "small"}}};
    testutil::SelectGen gen(20261214, n, true);
    HostView own("hosta", "NTX64", "X64"), other("hostb", "LINUX", "PC");
    own.bit(res("linux"));
    own.load[10] = 800;
    own.h.strictValues = 0;  // the requester's own view
    other.bit(res("fs"));
    other.pair("lic", "5");
    other.pair("scratch", "big");
    other.load[1] = 1e30f;
    int answered = 0, onValues = 0;
    for (int k = 0; k < 2000; k++) {
        const std::string text = gen.next(k % 2 ? 512 : 160);
        SCOPED_TRACE(text);
        Parsed p(text, PR_SELECT | PR_XOR | PR_STRICT);
        ASSERT_EQ(p.rc, 0) << p.err;
        ASSERT_EQ(parseFailure(p.rv.selectStr), "(parsed)");
        for (HostView* v : {&own, &other}) {
            if (evalSelectTyped(p.rv.selectStr, v->view(), 0) >= 0) {
                answered++;
                continue;
            }
            const std::string why = lastSelectError();
            EXPECT_TRUE(why == P + "Floating point overflow" ||
                        why == P + "Floating point exception, NAN obtained")
                << why;
            onValues++;
        }
    }
    // Refusals on values stay the exception.
    EXPECT_GT(answered, 3800);
    printf("%d evaluations answered, %d refused on the host's values\n", answered, onValues);
}

// The flat form and the graph answer the generated typed selects alike on
// hosts that differ in what the selects read: the same value, the same
// error, the same type reference.
TEST_F(SelEngine, GeneratedTypedSelectsFlatAsTheGraph) {
    testutil::selectNames n;
    n.numeric = {"r15s", "r1m", "ut", "mem", "ncpus", "cpuf", "lic", "dyn1", "maxmem", "ndisks"};
    n.booleans = {"linux", "fs"};
    n.strings = {{"type", {"NTX64", "LINUX", "any", "local"}},
                 {"model", {"X64", "PC", "local"}},
                 {"status", {"ok", "busy", "unavail", "lockU"}},
                 {"hname", {"hosta", "hostb"}},
                 {"scratch", {"big", "small"}}};
    testutil::SelectGen gen(20261215, n, true);
    HostView own("hosta", "NTX64", "X64"), other("hostb", "LINUX", "PC"), down("hostc");
    own.bit(res("linux"));
    own.load[10] = 800;
    own.h.strictValues = 0;
    other.bit(res("fs"));
    other.pair("lic", "5");
    other.pair("scratch", "big");
    other.load[1] = 1e30f;
    down.status[0] = 0x10000;
    for (float& l : down.load)
        l = 2147483648.0f;
    int flat = 0;
    for (int k = 0; k < 1000; k++) {
        const std::string text = gen.next(k % 2 ? 512 : 160);
        SCOPED_TRACE(text);
        Parsed p(text, PR_SELECT | PR_XOR | PR_STRICT);
        ASSERT_EQ(p.rc, 0) << p.err;
        evalInstance* inst = nullptr;
        char buf[2048];
        ASSERT_EQ(createEvalInstance(p.rv.selectStr, &inst, buf, sizeof buf - 1), 0) << buf;
        for (int check = 0; check < 2; check++)
            for (HostView* v : {&own, &other, &down}) {
                // Left as it was by an unavailable host's refusal.
                v->h.typeReferenced = -1;
                selectRequestBegins();
                const int graph = execResReqOnce(inst->root, v->view(), check);
                char* why = errInfo2str(&sharedEvalContext_()->error, nullptr);
                const std::string graphError = graph < 0 && why != nullptr ? why : "";
                free(why);
                const int graphType = v->h.typeReferenced;
                v->h.typeReferenced = -1;
                selectRequestBegins();
                const int byFlat = evalInstanceForHost(inst, v->view(), check);
                ASSERT_EQ(byFlat, graph) << v->name;
                ASSERT_EQ(byFlat < 0 ? std::string(lastSelectError()) : "", graphError);
                if (graph >= 0) {
                    ASSERT_EQ(v->h.typeReferenced, graphType) << v->name;
                }
            }
        flat += inst->flat.ready ? 1 : 0;
        freeEvalInstance(inst);
    }
    // Every one of them runs as a row.
    EXPECT_EQ(flat, 1000);
}

}  // namespace
