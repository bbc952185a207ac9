// The Tcl select evaluator, run on scripts the legacy translation makes,
// against host views built in the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/roq/conf/startvars.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/place/testhooks.h"
#include "base/roq/place/testsupport/placefixture.h"
#include "msg/namecache.h"
#include "tests/support/testutil.h"

using testutil::Parsed;

namespace {

using View = testutil::HostView;

class TclEval : public testutil::TclPlaceFixture {
  protected:
    // Translates a select and evaluates it on the view.
    int select(const std::string& text, View& v, int checkType = 0) {
        Parsed p(text, PR_SELECT);
        EXPECT_EQ(p.rc, 0) << text;
        return evalSelectTcl(p.rv.selectStr, v.view(), checkType);
    }
};

TEST_F(TclEval, LoadAndStaticValues) {
    View v;
    v.load[10] = 777;  // mem
    v.load[1] = 2;     // r1m
    v.h.cpuFactor = 1.5f;
    struct Case {
        const char* select;
        int result;
    };
    const Case cases[] = {
        {"mem>500", 1},
        {"mem>800", 0},
        {"mem==777", 1},  // a load index, never a resource lookup
        {"r1m==2", 1},    // run queue: value x CPU factor - 1
        {"cpu==2", 1},
        {"ncpus==4 && maxmem==8000 && maxswp==2000 && maxtmp==1000", 1},
        {"ndisks==2 && rexpri==7 && server==1", 1},
        {"nprocs==1 && ncores==4 && nthreads==8", 1},
        {"cpuf>1.4 && cpuf<1.6", 1},
        {"type==NTX64 && model==X64", 1},
        {"type==LINUX", 0},
        {"model=='PC'", 0},
        {"hname==hosta", 1},
        {"status==ok", 1},
        {"lic>2", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(select(c.select, v), c.result) << c.select;
}

TEST_F(TclEval, OnlyTheResultZeroIsFalse) {
    View v;
    EXPECT_EQ(evalSelectTcl("expr 0.0", v.view(), 0), 1);
    EXPECT_EQ(evalSelectTcl("expr 0", v.view(), 0), 0);
    EXPECT_EQ(evalSelectTcl("expr 2", v.view(), 0), 1);
    EXPECT_EQ(evalSelectTcl("expr {}", v.view(), 0), -1);  // empty result
    EXPECT_EQ(evalSelectTcl("expr nosuch()", v.view(), 0), -1);
    EXPECT_EQ(evalSelectTcl("expr [type \"xx\" \"NTX64\"]", v.view(), 0), -1);
    EXPECT_EQ(evalSelectTcl("expr [type \"eq\"]", v.view(), 0), -1);
    EXPECT_EQ(evalSelectTcl("expr [defined \"nosuch\" ]", v.view(), 0), -1);
}

TEST_F(TclEval, StrictValuesDecideMissingValues) {
    const int fs = res("fs");
    struct Case {
        const char* select;
        int strict;
        int result;
    };
    const Case cases[] = {
        {"fs", 0, 1},
        {"fs", 1, 0},
        {"defined(fs)", 0, 1},
        {"defined(fs)", 1, 0},
        {"scratch==zzz", 0, 1},
        {"scratch!=zzz", 0, 1},
        {"scratch==zzz", 1, -1},
        {"dyn1>1", 1, -1},
        {"dyn1>1", 0, 1},
        {"lic==0", 1, 1},
    };
    for (const Case& c : cases) {
        View v;
        v.load[11] = NQ_INFINIT_LOAD;  // the site index has no value yet
        v.h.strictValues = c.strict;
        EXPECT_EQ(select(c.select, v), c.result) << c.select << " strict " << c.strict;
    }
    View has;
    has.bit(fs);
    has.pair("scratch", "/big");
    has.pair("lic", "3");
    EXPECT_EQ(select("fs && defined(fs) && scratch=='/big' && lic==3", has), 1);
    EXPECT_EQ(select("scratch>'/a'", has), 1);
    View noBits;
    noBits.view();
    noBits.h.resBitMaps = nullptr;
    Parsed p("select[fs]", PR_SELECT);
    EXPECT_EQ(evalSelectTcl(p.rv.selectStr, &noBits.h, 0), 0);
}

TEST_F(TclEval, UnavailableHostsFailMeasuredValuesOnly) {
    View v;
    v.status[0] = 0x10000;
    v.load[10] = 1000;
    struct Case {
        const char* select;
        int result;
    };
    const Case cases[] = {
        {"mem>1", 0},  {"ncpus>1", 0},   {"lic==0", 0},          {"cpuf>0", 1},    {"ndisks>1", 1},
        {"server", 1}, {"type==any", 1}, {"status==unavail", 1}, {"fs || !fs", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(select(c.select, v), c.result) << c.select;
    // A host of another cluster is judged on the script alone.
    View remote("hostx@c2");
    remote.status[0] = 0x10000;
    remote.load[10] = 1000;
    EXPECT_EQ(select("mem>1", remote), 1);
}

TEST_F(TclEval, StatusTexts) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0x20000 | 0x40000, "lockUW"},
        {0x800000, "lockM"},
        {0x80000, "busy"},
        {0x20000 | 0x40000 | 0x800000, "lockUWM"},
        {0, "ok"},
    };
    for (const auto& c : cases) {
        View v;
        v.status[0] = c.first;
        EXPECT_EQ(select(std::string("status=='") + c.second + "'", v), 1) << c.second;
    }
    View resdown;
    resdown.status[0] = 0x100000;
    EXPECT_EQ(evalSelectTcl("expr [status \"eq\" \"-ok\"]", resdown.view(), 0), 1);
}

TEST_F(TclEval, ExclusiveResourcesMustBeAskedFor) {
    const int fs = res("fs");
    View v;
    v.bit(fs);
    v.exclBit(fs);
    v.h.exclCheckOff = 0;
    v.pair("scratch", "x");
    EXPECT_EQ(select("mem>=0", v), 0);
    EXPECT_EQ(select("fs", v), 1);
    EXPECT_EQ(select("defined(fs)", v), 1);
    EXPECT_EQ(select("scratch==x", v), 0);  // a string comparison does not count
    Parsed p("select[mem>=0]", PR_SELECT);
    EXPECT_EQ(evalResReq2_ext(p.rv.selectStr, v.view(), 0, 1), -10);
    v.h.exclCheckOff = 1;
    EXPECT_EQ(select("mem>=0", v), 1);
}

TEST_F(TclEval, DefaultTypeRule) {
    View linux("hostb", "LINUX", "PC");
    View same("hosta", "NTX64", "X64");
    EXPECT_EQ(select("mem>=0", linux, 1), 0);
    EXPECT_EQ(select("mem>=0", linux, 0), 1);
    EXPECT_EQ(select("type==local", linux, 1), 0);
    EXPECT_EQ(select("type==local", same, 1), 1);
    EXPECT_EQ(select("type!=local", linux, 1), 1);
    EXPECT_EQ(select("type==any", linux, 1), 1);
    EXPECT_EQ(linux.h.typeReferenced, 1);
    EXPECT_EQ(select("model==local", same, 0), 1);
    View noType("hostc");
    noType.view();
    noType.h.hostType = nullptr;
    EXPECT_EQ(evalSelectTcl("expr 1", &noType.h, 0), 0);
}

TEST_F(TclEval, SlotsAndSpecialMaxima) {
    View v;
    v.h.maxSlots = INT_MIN;
    EXPECT_EQ(evalSelectTcl("expr slots()==2147483647", v.view(), 0), 1);
    EXPECT_EQ(evalSelectTcl("expr maxslots()==2147483647", v.view(), 0), 1);
    v.h.maxSlots = 8;
    v.h.usedSlots = 3;
    EXPECT_EQ(evalSelectTcl("expr slots()==5 && maxslots()==8", v.view(), 0), 1);
}

// Values the user wrote reach the commands as literal text and never run.
TEST_F(TclEval, InjectionIsComparedAsLiteralText) {
    testutil::TempDir dir;
    const std::string marker = dir.file("p");
    const std::vector<std::string> values = {
        "x[exec touch " + marker + "]",       "$env(HOME)[exec touch " + marker + "]",
        "a\\b\"c[exec touch " + marker + "]", "x]; exec touch " + marker + "; [",
        "{*}[exec touch " + marker + "]",
    };
    for (const std::string& value : values) {
        View v;
        v.pair("scratch", value.c_str());
        EXPECT_EQ(select("scratch=='" + value + "'", v), 1) << value;
        EXPECT_EQ(select("scratch!='" + value + "'", v), 0) << value;
        EXPECT_FALSE(testutil::exists(marker)) << value;
    }
    // The colon form takes the value up to the next ":" or "=".
    View v;
    v.bit(res("fs"));
    const std::string value = "a[exec touch " + marker + "]$x";
    v.pair("scratch", value.c_str());
    EXPECT_EQ(select("fs:scratch=" + value, v), 1);
    EXPECT_FALSE(testutil::exists(marker));
}

TEST_F(TclEval, TheInterpreterCannotReachFilesOrProcesses) {
    testutil::TempDir dir;
    const std::string marker = dir.file("made");
    View v;
    const std::vector<std::string> scripts = {
        "expr [exec touch " + marker + "]", "expr [open " + marker + " w]",
        "expr [source " + marker + "]",     "expr [file delete " + marker + "]",
        "expr [socket localhost 1]",
    };
    for (const std::string& s : scripts) {
        EXPECT_EQ(evalSelectTcl(s.c_str(), v.view(), 0), -1) << s;
        EXPECT_FALSE(testutil::exists(marker)) << s;
    }
}

TEST_F(TclEval, NamesTclCannotTakeAreSkippedWithAWarning) {
    // Tcl reads Inf as a number, in_use as "in" and "_use", eq9 as "eq" and
    // 9, ne_x as "ne" and "_x", infeq as Inf and "eq"; rand and list are
    // its own.  A string resource is a command, which Tcl's expression
    // lexer never reads: ni_s stays.
    for (const char* name : {"Inf", "list", "in_use", "eq9", "ne_x", "rand", "infeq"}) {
        EXPECT_TRUE(log_.has(std::string("initTcl: the name <") + name +
                             "> cannot be used in a select; skipped"))
            << name;
        EXPECT_TRUE(tclNameSkipped(name)) << name;
    }
    for (const char* name : {"lic", "fs", "ni_s", "mem", "type"})
        EXPECT_FALSE(tclNameSkipped(name)) << name;
    View v;
    EXPECT_EQ(evalSelectTcl("expr {[llength [list a b]] == 2}", v.view(), 0),
              1);  // Tcl's own list stays
}

// A select naming a skipped resource is refused by the translation, so it
// never reaches Tcl's own meaning of the name (rand() is true on every
// host, in_use() a syntax error); every other form still translates.
TEST_F(TclEval, TheTranslationRefusesEverySkippedName) {
    const char* const refused[] = {
        "select[in_use]",        "select[!in_use && fs]", "select[eq9>1]",
        "select[ne_x || fs]",    "select[rand]",          "select[infeq>0]",
        "select[Inf]",           "select[list==x]",       "select[defined(in_use)]",
        "select[defined(rand)]", "select[in_use:lic=1]",  "select[fs:-rand]",
        "select[lic=1:eq9=2]",   "select[mem>1,rand]",
    };
    for (const char* text : refused) {
        Parsed p(text, PR_SELECT | PR_XOR);
        EXPECT_EQ(p.rc, RR_BAD_NAME) << text;
    }
    View v;
    v.pair("ni_s", "b");
    v.bit(res("fs"));
    const struct {
        const char* text;
        int result;
    } answered[] = {{"select[ni_s==b]", 1},
                    {"select[ni_s!=b]", 0},
                    {"select[fs:lic=0]", 1},
                    {"select[defined(ni_s)]", 1}};
    for (const auto& c : answered)
        EXPECT_EQ(select(c.text, v), c.result) << c.text;
}

TEST_F(TclEval, InitTclReplacesTheInterpreter) {
    View v;
    v.load[10] = 600;
    tclNqInfo* info = getTclNqInfo();
    ASSERT_EQ(initTcl(info), 0);
    freeTclNqInfo(info);
    EXPECT_EQ(select("mem>500", v), 1);
    EXPECT_EQ(initTcl(nullptr), -1);
}

// defined() learns a name's resource once per request, and forgets it when
// the names are registered anew, even within a request.
TEST_F(TclEval, DefinedFollowsTheLatestRegistration) {
    View v;
    const int fs = res("fs");
    ASSERT_GE(fs, 0);
    v.bit(fs);
    tclNqInfo* info = getTclNqInfo();
    ASSERT_EQ(initTcl(info), 0);
    const char* script = "expr [defined \"fs\" ]||[defined \"fs\" ]";
    EXPECT_EQ(evalSelectTcl(script, v.view(), 0), 1);
    EXPECT_EQ(evalSelectTcl(script, v.view(), 0), 1);
    free(info->resName[fs]);
    info->resName[fs] = strdup("fs-renamed");
    ASSERT_EQ(initTcl(info), 0);
    EXPECT_EQ(evalSelectTcl(script, v.view(), 0), -1);
    free(info->resName[fs]);
    info->resName[fs] = strdup("fs");
    ASSERT_EQ(initTcl(info), 0);
    freeTclNqInfo(info);
    EXPECT_EQ(evalSelectTcl(script, v.view(), 0), 1);
    tclSelectRequestBegins();
    EXPECT_EQ(evalSelectTcl("expr [defined \"nosuch\" ]", v.view(), 0), -1);
    EXPECT_EQ(evalSelectTcl("expr [defined \"nosuch\" ]", v.view(), 0), -1);
}

// The direct evaluator must answer every host as the interpreter does: the
// same result, the same type-reference mark and the same exclusive-resource
// outcome, whether it answers or declines.
class TclFast : public TclEval {
  protected:
    void TearDown() override {
        tclFastPath_(true);
        TclEval::TearDown();
    }
    // Host views whose values reach every rule: strict and lenient missing
    // values, an unavailable host, value texts Tcl refuses or overflows,
    // exclusive resources, another type and status, no resource maps.
    static std::vector<std::unique_ptr<View>> views() {
        std::vector<std::unique_ptr<View>> out;
        auto add = [&](const char* name = "hosta", const char* type = "NTX64",
                       const char* model = "X64") {
            out.push_back(std::make_unique<View>(name, type, model));
            View& v = *out.back();
            v.load[10] = 777;  // mem
            v.load[1] = 2;     // r1m
            v.load[3] = 0.25f;
            v.h.cpuFactor = 1.5f;
            return &v;
        };
        View* v = add();
        v->bit(res("fs"));
        v->pair("scratch", "/big");
        v->pair("lic", "3");
        v = add();
        v->h.strictValues = 0;
        v->load[11] = NQ_INFINIT_LOAD;
        v = add();
        v->load[11] = NQ_INFINIT_LOAD;
        v->status[0] = 0x10000;
        v->pair("lic", "nan");
        v = add("hostb", "LINUX", "PC");
        v->pair("fs", "5");
        v->pair("lic", "1e-320");
        v->pair("scratch", "a\001b");
        v->status[0] = 0x20000 | 0x800000;
        v = add("hostc");
        v->pair("fs", "-");
        v->pair("lic", "1e400");
        v->pair("scratch", "\x90");
        v->h.maxMem = INT_MAX;
        v->load[10] = 1e30f;
        v = add("hostd");
        v->bit(res("fs"));
        v->exclBit(res("fs"));
        v->h.exclCheckOff = 0;
        v->pair("lic", "-");
        v = unavailable(add("hostf"));
        // The resource state of hostf, with an exclusive resource and
        // another type.
        v = add("hostg", "LINUX");
        v->bit(res("fs"));
        v->exclBit(res("fs"));
        v->h.exclCheckOff = 0;
        // The resource state of the lenient host, but strict.
        add("hosth");
        v = add("hoste");
        v->h.cpuFactor = 0.0f;
        for (auto& each : out)
            each->view();
        v->h.resBitMaps = nullptr;
        return out;
    }
    // A host the master has no load for: every value is the no-value marker.
    static View* unavailable(View* v) {
        for (float& l : v->load)
            l = NQ_INFINIT_LOAD;
        v->status[0] = 0x10000;
        v->bit(res("fs"));
        return v;
    }
    // Evaluates the script on every view, checkType 0 and 1 and both modes,
    // with and without the direct evaluator.
    void same(const std::string& script, std::vector<std::unique_ptr<View>>& all) {
        for (auto& v : all)
            for (int checkType = 0; checkType < 2; checkType++)
                for (int mode = 0; mode < 2; mode++) {
                    int r[2], marked[2];
                    for (int fast = 0; fast < 2; fast++) {
                        tclFastPath_(fast == 1);
                        hostEvalInfo* h = &v->h;
                        r[fast] = mode == 0 ? evalSelectTcl(script.c_str(), h, checkType)
                                            : evalResReq2_ext(script.c_str(), h, checkType, 1);
                        marked[fast] = h->typeReferenced;
                    }
                    ASSERT_EQ(r[1], r[0]) << script << " on " << v->name << " checkType "
                                          << checkType << " mode " << mode;
                    ASSERT_EQ(marked[1], marked[0]) << script << " on " << v->name;
                }
    }
};

TEST_F(TclFast, ScriptsAtTheEdgesOfTclsRules) {
    auto all = views();
    const std::string scripts[] = {
        "expr 0",
        "expr 0.0",
        "expr -0",
        "expr 2",
        "expr 1.5",
        "expr !0.0",
        "expr !!3",
        "expr !!!2.5",
        "expr !!!!0.0",
        "expr -!!-2",
        "expr !-!!mem()",
        "expr !!(1||0)+1",
        "expr 0500>300",  // octal in Tcl 8.6
        "expr 08",
        "expr 00.5>0",
        "expr 5.>4",
        "expr .5<1",
        "expr 1e3>5",
        "expr 3<2<1",
        "expr 1+2*3-4/2==5",
        "expr 7/-2==-4",
        "expr -7/2==-4",
        "expr 7/2*2",
        "expr 1/0",
        "expr 1.0/0>5",
        "expr mem()/0",
        "expr 9223372036854775807+1>0",
        "expr -9223372036854775807-1<0",
        "expr 3037000500*3037000500>0",
        "expr 9007199254740993==9007199254740992.0",
        "expr 9007199254740992==9007199254740992.0",
        "expr 10000000000000000000>1",
        "expr 2**3",
        "expr 1|2",
        "expr 1&2",
        "expr 1<<2",
        "expr 1>>2",
        "expr 1=1",
        "expr 1?2:3",
        "expr mem ()",
        "expr mem(1)",
        "expr {mem()>5}",
        "expr mem()>5;",
        "expr nosuch()",
        "expr mem()>5 && [type \"eq\" \"any\"]",
        "expr [type \"eq\" \"local\"]",
        "expr [type \"ne\" \"local\"]&&mem()>1",
        "expr [type \"eq\"]",
        "expr [type \"xx\" \"NTX64\"]",
        "expr [defined \"fs\" ]",
        "expr [defined2 \"fs\" ]||[defined \"lic\" ]",
        "expr [defined \"nosuch\" ]",
        "expr [scratch \"eq\" \"a\\001b\"]",
        "expr [scratch \"ge\" \"\\057\"]",
        "expr [scratch \"lt\" \"\\200\"]",
        "expr [scratch \"eq\" \"a\\\"b\"]",
        "expr [list \"eq\" \"x\"]",
        "expr 5[type \"eq\" \"any\"]",
        "expr [type \"eq\" \"any\"]5",
        "expr 1.[type \"eq\" \"any\"]",
        "expr [type \"eq\" \"any\"][type \"eq\" \"any\"]",
        "expr fs()&&!fs()||lic()",
        "expr swp()>=  5.00&&lic()>=  2.00",
        "expr lic()*2>5",
        "expr lic()+1e0",
        "expr -lic()<0",
        "expr ((mem()>5))",
        "expr (mem()>5",
        "expr mem()>5)",
        "expr ",
        "expr cpuf()/r1m()",
        "expr r1m()/cpuf()>0",
        "expr dyn1()>1",
        "expr slots()==2147483647",
        "expr maxslots()-slots()",
        "expr maxmem()*maxmem()*maxmem()>0",
        "expr [hname \"eq\" \"hosta\"]",
        "expr [status \"eq\" \"lockUM\"]",
        "expr [model \"eq\" \"local\"]",
        // Names Tcl reads as operators or as functions of its own.
        "expr in_use()",
        "expr !in_use()",
        "expr eq9()>1",
        "expr ne_x()||1",
        "expr infeq()",
        "expr Inf()",
        "expr rand()<2",
        "expr [ni_s \"eq\" \"b\"]",
        "expr [in_use \"eq\" \"b\"]",
        "expr [list \"eq\" \"b\"]",
        // Bitwise operators: integers only, between && and == in precedence.
        "expr 1|2.5",
        "expr 2.5&1",
        "expr lic()|1",
        "expr mem()|1",
        "expr fs()|fs()",
        "expr fs()&fs()|0",
        "expr mem()>500|fs()",
        "expr 3&1==1",
        "expr 1|2==2",
        "expr 2|1&&0",
        "expr 0||6&3|8",
        "expr -1&5",
        "expr !0|2",
        "expr 0&&mem()|1",
        "expr 1||mem()|1",
        "expr 9223372036854775807|1",
        "expr [type \"eq\" \"NTX64\"]|[type \"eq\" \"LINUX\"]",
        "expr [type \"eq\" \"NTX64\"]&mem()>1",
        "expr 1|||2",
        "expr 1&|2",
        "expr 1^2",
        // A function used again is called once per host; its effects on the
        // flags and marks are repeated in order (cpuf() clears what mem()
        // set), and the same command with the same words runs once.
        "expr mem()>1&&cpuf()>0&&mem()>1",
        "expr cpuf()>0&&mem()>1&&cpuf()>0",
        "expr ncpus()>0&&server()>0&&ncpus()>0&&rexpri()>0",
        "expr lic()>=0&&fs()&&lic()>=0||fs()",
        "expr dyn1()>1||dyn1()>1",
        "expr [type \"eq\" \"NTX64\"]&&[type \"eq\" \"NTX64\"]",
        "expr [type \"eq\" \"local\"]&&[type \"ne\" \"local\"]&&[type \"eq\" \"local\"]",
        "expr [defined2 \"fs\" ]&&[defined2 \"fs\" ]||[defined \"fs\" ]",
        "expr [scratch \"eq\" \"x\"]&&[scratch \"eq\" \"x\"]",
        "expr [hname \"eq\" \"hostb\"]||[hname \"eq\" \"nosuch\"]||[hname \"eq\" \"hostb\"]",
        // Rows of "eq" comparisons of one command, answered by one look-up:
        // beside "any", "local", other operators, failures and defined2.
        "expr [hname \"eq\" \"hostc\"]||[hname \"eq\" \"hosta\"]||[hname \"eq\" \"hoste\"]",
        "expr [hname \"eq\" \"x\"]||[hname \"eq\" \"y\"]||[hname \"ne\" \"hosta\"]",
        "expr [hname \"eq\" \"x\"]&&[hname \"eq\" \"y\"]",
        "expr [type \"eq\" \"LINUX\"]||[type \"eq\" \"NTX64\"]||[type \"eq\" \"local\"]",
        "expr [type \"eq\" \"LINUX\"]||[type \"eq\" \"SUN\"]||[type \"eq\" \"any\"]",
        "expr [type \"eq\" \"local\"]||[type \"eq\" \"LINUX\"]&&[type \"eq\" \"SUN\"]",
        "expr [defined2 \"fs\" ]||[type \"eq\" \"LINUX\"]||[type \"eq\" \"SUN\"]",
        "expr [model \"eq\" \"PC\"]||[model \"eq\" \"X64\"]||[model \"eq\" \"local\"]",
        "expr [status \"eq\" \"ok\"]||[status \"eq\" \"lockUM\"]||[status \"eq\" \"unavail\"]",
        "expr [status \"eq\" \"ok\"]+[status \"eq\" \"ok \"]+[status \"eq\" \"busy\"]",
        "expr [scratch \"eq\" \"/big\"]||[scratch \"eq\" \"a\\001b\"]||[scratch \"eq\" \"/\"]",
        "expr ![scratch \"eq\" \"x\"]&&![scratch \"eq\" \"y\"]",
        "expr [scratch \"eq\" \"x\"]||[hname \"eq\" \"hosta\"]||[scratch \"eq\" \"y\"]",
        "expr [hname \"eq\" \"hosta\"]||[scratch \"eq\" \"x\"]||[hname \"eq\" \"hostb\"]||"
        "[scratch \"eq\" \"/big\"]",
        // Integers beyond 64 bits: Tcl's big integers, answered exactly.
        "expr maxmem()*maxmem()*maxmem()*maxmem()>0",
        "expr -maxmem()*maxmem()*maxmem()<0",
        "expr maxmem()*maxmem()*maxmem()==maxmem()*maxmem()*maxmem()",
        "expr maxmem()*maxmem()*maxmem()/maxmem()/maxmem()==maxmem()",
        "expr maxmem()*maxmem()*maxmem()/7>5",
        "expr -maxmem()*maxmem()*maxmem()/7<-5",
        "expr (maxmem()*maxmem()*maxmem()-maxmem()*maxmem()*maxmem())==0",
        "expr maxmem()*maxmem()*maxmem()-maxmem()*maxmem()*maxmem()",
        "expr maxmem()*maxmem()*maxmem()>1e27",
        "expr maxmem()*maxmem()*maxmem()+0.5>1e27",
        "expr maxmem()*maxmem()*maxmem()>9223372036854775807.0",
        "expr -maxmem()*maxmem()*maxmem()<-1e300",
        "expr maxmem()*maxmem()*maxmem()*maxmem()|1",
        "expr maxmem()*maxmem()*maxmem()*maxmem()&255",
        "expr -maxmem()*maxmem()*maxmem()|5",
        "expr -maxmem()*maxmem()*maxmem()&-maxmem()*maxmem()",
        "expr (-maxmem()*maxmem()*maxmem()&12345678901234567890)==0",
        "expr !(maxmem()*maxmem()*maxmem())",
        "expr maxmem()*maxmem()*maxmem()&&0",
        "expr maxmem()*maxmem()*maxmem()*maxmem()*maxmem()/3/5/7/11/13/17/19/23/29/31/37/41/43",
        "expr -maxmem()*maxmem()*maxmem()*maxmem()*maxmem()/3/5/7/11/13/17/19/23/29/31/37/41/43",
        "expr "
        "-maxmem()*maxmem()*maxmem()*maxmem()*maxmem()/3/5/7/11/13/17/19/23/29/31/37/41/43/47/53/"
        "59/61/67",
        "expr "
        "(maxmem()*maxmem()*maxmem()*maxmem()*maxmem()/3/5*7/11/65536/"
        "65536)==maxmem()*maxmem()*maxmem()/3",
        "expr -maxmem()*maxmem()*maxmem()*maxmem()*maxmem()/3/-5/7/4294967295/4294967296/3 < 0",
        "expr maxmem()*maxmem()*maxmem()*maxmem()*maxmem()/2147483647/2147483647/3 + 1",
        "expr 9223372036854775807+1==9223372036854775808",
        "expr -(-9223372036854775807-1)>0",
        "expr -(-9223372036854775808)==9223372036854775808",
        "expr (-9223372036854775807-1)/-1>0",
        "expr 100000000000000000000/3==33333333333333333333",
        "expr -100000000000000000000/3==-33333333333333333334",
        "expr 100000000000000000000/-100000000000000000001==-1",
        "expr 100000000000000000000/100000000000000000001==0",
        "expr 340282366920938463463374607431768211456/18446744073709551616==18446744073709551616",
        "expr 340282366920938463463374607431768211455/18446744073709551617",
        "expr 100000000000000000000/0",
        "expr 9223372036854775807<9223372036854775808.0",
        "expr 9223372036854775808.0>9223372036854775807",
        "expr -9223372036854775808==-9223372036854775808.0",
        "expr 9223372036854775808==9223372036854775808.0",
        "expr 18446744073709551616.0==18446744073709551616",
        "expr 18446744073709551617>18446744073709551616.0",
        "expr 18446744073709553665*1.0==18446744073709555712.0",
        "expr 18446744073709553664*1.0==18446744073709551616.0",
        "expr 18446744073709555712*1.0==18446744073709555712.0",
        "expr 99999999999999999999999*1.0>1e22",
        "expr 1" + std::string(310, '0') + "*1.0>1e308",
        "expr -1" + std::string(310, '0') + "*1.0<-1e308",
        "expr 1" + std::string(310, '0') + ">1e308",
        // Quotients of every sign, by small, wide and big divisors, rounded
        // towards minus infinity; a sign change under a waiting divisor.
        "expr maxmem()*maxmem()*maxmem()/-7==-1414788614349712021479040147",
        "expr -maxmem()*maxmem()*maxmem()/-7==1414788614349712021479040146",
        "expr -maxmem()*maxmem()*maxmem()/7==-1414788614349712021479040147",
        "expr maxmem()*maxmem()*maxmem()/268435455",
        "expr -maxmem()*maxmem()*maxmem()/268435456/268435455",
        "expr -maxmem()*maxmem()*maxmem()/-268435457<0",
        "expr maxmem()*maxmem()*maxmem()/-9223372036854775808",
        "expr -maxmem()*maxmem()*maxmem()/7*-1==-(-maxmem()*maxmem()*maxmem()/7)",
        "expr -maxmem()*maxmem()*maxmem()/3*-5/7*-11",
        "expr maxmem()*maxmem()*maxmem()*maxmem()*0",
        "expr 0*maxmem()*maxmem()*maxmem()*maxmem()==0",
        "expr -100000000000000000000/-3==33333333333333333333",
        "expr 100000000000000000000/-3==-33333333333333333334",
        "expr -100000000000000000000/100000000000000000001==-1",
        "expr -100000000000000000000/-100000000000000000001==0",
        "expr -100000000000000000002/-100000000000000000001==1",
        "expr (maxmem()*maxmem()*maxmem()*maxmem())/(-maxmem()*maxmem()*maxmem())==-maxmem()",
        "expr (maxmem()*maxmem()*maxmem()*maxmem()+1)/(-maxmem()*maxmem()*maxmem())<-maxmem()",
        // An operand repeated in a row of "&&" or "||" is read once.
        "expr mem()>1&&mem()>1&&mem()>1",
        "expr mem()<1||mem()<1||mem()<1",
        "expr (mem()&&mem())+1==2",
        "expr (mem()||mem())==1",
        "expr (mem()||mem()||mem())*5",
        "expr mem()>cpuf()||mem()>cpuf()||mem()>cpuf()",
        "expr cpuf()>0&&mem()>1&&mem()>1&&cpuf()>0",
        "expr lic()>1&&lic()>1||fs()",
        "expr 0||mem()/0||mem()/0",
        "expr (mem()>1||fs())&&(mem()>1||fs())&&(mem()>1||fs())",
        "expr [type \"eq\" \"LINUX\"]||[type \"eq\" \"LINUX\"]||mem()>1||mem()>1",
        "expr 1&&1&&mem()>1&&mem()>1&&2",
        // Rows of products and quotients are remembered by the values the
        // functions gave: the calls, repeats and failures are the same.
        "expr mem()*cpuf()*mem()*2*3>0",
        "expr cpuf()*mem()*cpuf()*2*3>0",
        "expr maxmem()*ncpus()*maxmem()*ncpus()*ut()>0",
        "expr maxmem()*maxmem()*maxmem()*maxmem()/lic()/lic()>0",
        "expr fs()&&maxmem()*maxmem()*maxmem()*maxmem()>0||mem()/0*2*3",
        "expr dyn1()*dyn1()*dyn1()*dyn1()>0",
        // Remainders and shifts of big integers are Tcl's alone.
        "expr maxmem()*maxmem()*maxmem()%7",
        "expr -maxmem()*maxmem()*maxmem()%7==6",
        "expr maxmem()*maxmem()*maxmem()<<3>0",
        "expr -maxmem()*maxmem()*maxmem()>>70",
        // Rounding to double: the bits below the top 64 still count.
        "expr 36893488147419107329*1.0==36893488147419111424.0",
        "expr 36893488147419107328*1.0==36893488147419103232.0",
        "expr -36893488147419107329*1.0==-36893488147419111424.0",
        "expr 36893488147419107329>36893488147419103232.0",
        // Huge literals, decimal and octal.
        "expr 1" + std::string(600, '0') + "/1" + std::string(590, '0') + "==10000000000",
        "expr -1" + std::string(600, '9') + "<-1e308",
        "expr 0" + std::string(40, '7') + "==" + "1329227995784915872903807060280344575",
        "expr 0" + std::string(40, '7') + "8",
        "expr 0777==511",
        "expr 010000000000000000000000>0",
        "expr 08||1",
        "expr 1||09",
        "expr 09.5>9",
        "expr 5.==5",
        "expr .25<1",
        "expr 1.2.3",
        // Procedures that fail: an error for the host, whichever operand.
        "expr mem()>500",
        "expr mem()>500||fs()",
        "expr fs()||mem()>500",
        "expr fs()&&mem()>500",
        "expr mem()+1",
        "expr -ut()",
        "expr [scratch \"eq\" \"x\"]||1",
        "expr 1||[scratch \"eq\" \"x\"]",
        "expr [defined \"nosuch\" ]||1",
        // Constant operands computed once: only plain numbers, never an
        // error or a big integer.
        "expr 9223372036854775807+1>9223372036854775807",
        "expr -9223372036854775807-1<0",
        "expr -(-9223372036854775807-1)>0",
        "expr 1/0||1",
        "expr 1.0/0>1e308",
        "expr 0.0/0",
        "expr 5|3.0",
        "expr (5|3)+(6&3)==9",
        "expr -0.0==0",
        "expr !-!2.5+1",
        // Rows of prefix operators on a value the run computes.
        "expr -!-!-!-!mem()<0",
        "expr !-!-!-!-mem()+1==1",
        "expr !-!-!-!-!-ut()-1<0",
        "expr --mem()>0",
        "expr ---mem()<0",
        "expr -+-+-mem()",
        "expr +-!!-mem()>=0",
        "expr -!!mem()==-1",
        "expr -!!!(ut()>1||0)+1",
        "expr !-(mem()>1||ut()>1)+1",
        "expr -!(0||lic())<0",
        "expr !-!-(1/0||1)*2==2",
        "expr !-lic()-1",
        "expr -!-!-9223372036854775807-1+ncpus()",
        "expr --(-9223372036854775807-1+ncpus()-4)<0",
        "expr !-mem()/0",
        "expr 3*(2+1)-9",
        // A constant right operand.
        "expr mem()+1>777.5",
        "expr mem()/0",
        "expr mem()/0.0>1",
        "expr maxmem()*9223372036854775807>0",
        "expr mem()>9007199254740993",
        "expr mem()<9223372036854775807",
        "expr mem()|1",
        "expr ncpus()|1",
        "expr ncpus()&-1",
        "expr ncpus()/-3==-2",
        "expr lic()+1",
        "expr ut()-0.25",
        "expr -9223372036854775807-1+ncpus()-ncpus()<0",
        // A bitwise operand repeated.
        "expr fs()|fs()",
        "expr fs()&fs()&fs()",
        "expr mem()|mem()",
        "expr ut()&ut()",
        "expr lic()|lic()",
        "expr ncpus()|ncpus()|ncpus()==4",
        "expr (fs()|fs())|fs()",
        "expr ncpus()&fs()&fs()",
        "expr maxmem()*maxmem()*maxmem()|maxmem()*maxmem()*maxmem()",
        "expr -maxmem()*maxmem()*maxmem()&-maxmem()*maxmem()*maxmem()",
        "expr [type \"eq\" \"NTX64\"]|[type \"eq\" \"NTX64\"]",
        // Jumps that land on a computed or joined step.
        "expr (mem()>1||0)+1+2",
        "expr (fs()||0)<1",
        "expr (0||fs())|(0||fs())",
        "expr (1||fs())+(2+3)",
        "expr (mem()>1&&ut()<1)*2",
        "expr (mem()>1||mem()<1)+1",
        "expr (fs()&&0)|(fs()&&0)|1",
        // A function as right operand, rows of them on a double, and
        // functions whose effects are alike or not.
        "expr ut()+mem()-r1m()*2>0",
        "expr mem()+1+2.5-3*2/4<800",
        "expr mem()+1|2",
        "expr mem()/0.0-mem()/0.0",
        "expr mem()*1e308*10>0",
        "expr ut()<it()==ut()<it()",
        "expr mem()+ncpus()==781",
        "expr mem()>ncpus()",
        "expr mem()+9007199254740993>0",
        "expr mem()+1<9007199254740993",
        "expr mem()+maxmem()*maxmem()*maxmem()>0",
        "expr mem()+cpuf()>0",
        "expr cpuf()+mem()-cpuf()>0",
        "expr cpuf()-ndisks()+rexpri()",
        "expr mem()+ndisks()+mem()>0",
        "expr ut()+it()+ut()>0",
        "expr lic()+mem()+lic()",
        "expr mem()+lic()>0",
        "expr ncpus()+maxmem()-ncpus()",
        "expr -ut()-ut()-ut()<0",
        // An operand that repeats the one before it, its value kept.
        "expr mem()+1<mem()+1<mem()+1",
        "expr ut()+1.5<ut()+1.5<ut()+1.5",
        "expr (ut()<it())==(ut()<it())==(ut()<it())",
        "expr mem()-lic()<mem()-lic()",
        "expr -mem()*2<-mem()*2",
        "expr mem()+1<ut()+1<mem()+1<mem()+1",
        "expr (mem()>1||fs())+(mem()>1||fs())",
        "expr [type \"eq\" \"NTX64\"]+1==[type \"eq\" \"NTX64\"]+1",
        "expr "
        "(maxmem()*maxmem()*maxmem()*maxmem()*maxmem())*(maxmem()*maxmem()*maxmem()*maxmem()*"
        "maxmem())*(maxmem()*maxmem()*maxmem()*maxmem()*maxmem())==35184372088832" +
            std::string(45, '0'),
        "expr "
        "(maxmem()*maxmem()*maxmem()*maxmem()*maxmem())*(maxmem()*maxmem()*maxmem()*maxmem()*"
        "maxmem())*(maxmem()*maxmem()*maxmem()*maxmem()*maxmem())>(maxmem()*maxmem()*maxmem()*"
        "maxmem()*maxmem())*(maxmem()*maxmem()*maxmem()*maxmem()*maxmem())",
        "expr "
        "(maxmem()*maxmem()*maxmem()*maxmem()*maxmem())/"
        "(maxmem()*maxmem()*maxmem()*maxmem()*maxmem())/"
        "(maxmem()*maxmem()*maxmem()*maxmem()*maxmem())",
        "expr "
        "(maxmem()*maxmem()*maxmem()*maxmem()*maxmem())-(maxmem()*maxmem()*maxmem()*maxmem()*"
        "maxmem())-(maxmem()*maxmem()*maxmem()*maxmem()*maxmem())<0",
        // A right operand "f() + k" or "f() - k" taken as one step: integers
        // and Booleans against the double, integers beyond 53 bits, big
        // integers, integer functions leaving 64 bits, infinities and
        // failing values, arithmetic around it, a jump landing on it and a
        // repeat of it.
        "expr mem()+1<ut()+1<mem()+1<ut()+1<mem()-1<ut()-1",
        "expr mem()+0.5<ut()+1.5<mem()-776.5<r1m()-2",
        "expr mem()+1<maxmem()+9223372036854775807<ut()-1<lic()+1<mem()-1>=r1m()+0.5",
        "expr 10000000000000000000000<mem()+1<ut()+1*2",
        "expr 9007199254740993<mem()+1<ut()+1==maxmem()-2147483646",
        "expr (mem()>1)<mem()-777",
        "expr (mem()>1)==mem()-776",
        "expr (mem()>1)>=r1m()-1",
        "expr -1<=mem()-778",
        "expr 9007199254740993<mem()+9007199254740992",
        "expr 9007199254740992==mem()+9007199254740215",
        "expr -9007199254740993<r1m()-9007199254740995",
        "expr 9223372036854775807>mem()+9223372036854775000",
        "expr 10000000000000000000000>mem()+1",
        "expr -10000000000000000000000<ut()-1.5",
        "expr 3037000500*3037000500>mem()-1",
        "expr 1<maxmem()+1",
        "expr 0<maxmem()+9223372036854775807",
        "expr -1>ncpus()-9223372036854775807-2",
        "expr 2147483648==maxmem()+1",
        "expr 1<lic()+1",
        "expr 1<lic()-1e300",
        "expr lic()+0.5>lic()-0.5",
        "expr 2*(mem()+1)>1555",
        "expr 7/(mem()-777)>1",
        "expr 7.5/(mem()-777)>1",
        "expr 1|(mem()+1)",
        "expr 5-(maxmem()-1)<0",
        "expr (mem()>1||fs())<ut()+1",
        "expr (0||0)<ut()-1",
        "expr (1&&0)>=r1m()-2",
        "expr (1<mem()+1)+(1<mem()+1)",
        "expr 1<mem()+1&&1<mem()+1",
        // Rows of one command's comparisons, answered with one look-up.
        "expr [type \"ne\" \"NTX64\"]&&[type \"ne\" \"LINUX\"]",
        "expr [type \"lt\" \"NTX64\"]||[type \"gt\" \"LINUX\"]||[type \"le\" \"M\"]",
        "expr [type \"ge\" \"NTX64\"]+[type \"le\" \"LINUX\"]+[type \"eq\" \"LINUX\"]",
        "expr [status \"ne\" \"ok\"]+[status \"eq\" \"ok\"]+[status \"lt\" \"lock\"]",
        "expr [scratch \"ne\" \"/big\"]&&[scratch \"lt\" \"/c\"]",
        "expr [scratch \"gt\" \"/a\"]||[scratch \"eq\" \"a\001b\"]",
        "expr [hname \"ne\" \"hosta\"]&&[hname \"ne\" \"hostb\"]",
        "expr [hname \"lt\" \"hostb\"]+[hname \"ge\" \"hostc\"]+[hname \"eq\" \"hosta\"]",
        "expr [type \"ne\" \"any\"]||[type \"lt\" \"local\"]||[type \"gt\" \"NTX64\"]",
        "expr [model \"ge\" \"X64\"]&&[model \"le\" \"X64\"]&&[model \"ne\" \"PC\"]",
        "expr [type \"xx\" \"a\"]||[type \"eq\" \"b\"]||[type \"ne\" \"c\"]",
        // Ordering comparisons placed among their sorted texts.
        "expr [hname \"ge\" \"hosta\"]+[hname \"lt\" \"hostc\"]+[hname \"le\" \"hostb\"]+"
        "[hname \"gt\" \"a\"]+[hname \"ge\" \"hostd\"]",
        "expr [scratch \"lt\" \"\x90\"]+[scratch \"ge\" \"/big\"]+[scratch \"gt\" \"/big\"]+"
        "[scratch \"le\" \"a\001b\"]+[scratch \"gt\" \"a\"]",
        "expr [type \"ge\" \"NTX64\"]+[type \"ge\" \"NTX64\"]+[type \"lt\" \"any\"]+"
        "[type \"le\" \"LINUX\"]+[type \"eq\" \"NTX64\"]+[type \"gt\" \"LINUX\"]",
        "expr [status \"lt\" \"ok\"]+[status \"gt\" \"lockU\"]+[status \"ge\" \"unavail\"]+"
        "[status \"le\" \"busy\"]+[status \"ne\" \"lockUM\"]",
        "expr [model \"lt\" \"\"]+[model \"ge\" \"\"]+[model \"gt\" \"X64\"]+[model \"le\" \"PC\"]",
        // A call compared with a constant in one step: integers and
        // doubles from the call, constants an integer converts to exactly
        // or not, a failing call, and jumps that land on the step.
        "expr mem()>776&&mem()<=777.0&&mem()==777",
        "expr maxmem()>9007199254740993||maxmem()<=9007199254740993",
        "expr mem()<9007199254740993&&maxmem()!=2.5&&maxmem()>=-9223372036854775808",
        "expr maxmem()>10000000000000000000||mem()<-10000000000000000000",
        "expr lic()>1||lic()<=1",
        "expr fs()==1&&ncpus()>0",
        "expr mem()>1>0",
        "expr !mem()>0",
        "expr -mem()<0",
        "expr (mem()>1)+(mem()>1)*2==3",
        "expr (0&&1)||mem()>5",
        "expr [type \"eq\" \"NTX64\"]||mem()>778",
        "expr ut()==0.25&&ut()>0.2500001&&r1m()<100",
        // Calls joined to the jump of their chain, and Boolean resources
        // read without Tcl's values (a bit, a value text of another
        // number, none, no maps).
        "expr fs()||mem()>5||fs()",
        "expr fs()&&fs()+1==6",
        "expr fs()+1==6||fs()==0",
        "expr !fs()||fs()*3>3",
        "expr (fs()||0)&&(0||fs())&&mem()>776",
        "expr fs()&&[type \"eq\" \"NTX64\"]||fs()",
        "expr mem()>776&&ut()<1&&fs()||r1m()>1",
        "expr mem()<776||ut()>1||!fs()&&mem()==777",
        "expr (mem()>1&&fs())+(ut()<1||fs())",
        // Commands joined to their chain's jump, and defined() keeping the
        // resource it found for the request (none included).
        "expr [defined \"fs\" ]||[defined \"lic\" ]&&mem()>1",
        "expr [defined \"nosuch\" ]||1",
        "expr [defined2 \"fs\" ]&&[defined \"fs\" ]&&[defined \"scratch\" ]",
        "expr [defined \"lic\" ]&&[type \"eq\" \"NTX64\"]||[defined2 \"scratch\" ]",
        "expr ([defined \"fs\" ]||0)+[defined \"fs\" ]*2",
        // Selects of Boolean resources and defined() alone, answered once
        // per resource state of hosts without value texts, effects
        // included.
        "expr fs()",
        "expr !fs()||[defined \"lic\" ]",
        "expr fs()*3+[defined2 \"scratch\" ]==4",
        "expr [defined \"fs\" ]&&!fs()",
        "expr [defined2 \"fs\" ]",
        "expr fs()/0",
        "expr [defined \"nosuch\" ]&&fs()",
        "expr 0&&fs()",
        // Programs decided by one row alone, kept per place of the host's
        // text: hosts of one place share an answer, an error included, and
        // hosts whose texts differ may share a place.
        "expr [hname \"ge\" \"hostb\"]/([hname \"lt\" \"hostd\"]-1)",
        "expr [hname \"gt\" \"hosta\"]&&[hname \"le\" \"hostd\"]||[hname \"eq\" \"hostf\"]",
        "expr [hname \"lt\" \"hostc\"]*9223372036854775807*2>0",
        "expr [hname \"eq\" \"hostb\"]-[hname \"eq\" \"hosta\"]+[hname \"ne\" \"hostc\"]*2",
        "expr [hname \"ge\" \"a\"]&&[hname \"ge\" \"b\"]&&[hname \"ge\" \"c\"]&&[hname \"lt\" "
        "\"z\"]",
        "expr [type \"ge\" \"LINUX\"]+[type \"lt\" \"NTX64\"]*2==1",
        "expr [scratch \"ge\" \"/\"]&&[scratch \"lt\" \"b\"]",
        "expr [scratch \"ne\" \"/big\"]|[scratch \"lt\" \"/c\"]",
        "expr [status \"ge\" \"lock\"]-[status \"eq\" \"unavail\"]",
    };
    const long before = tclFastAnswers_();
    for (const std::string& s : scripts)
        ASSERT_NO_FATAL_FAILURE(same(s, all));
    EXPECT_GT(tclFastAnswers_(), before);
}

// A host without load values and a procedure that fails are answered by the
// direct evaluator (as the error Tcl would report), not left to Tcl, and so
// are "|" and "&".
TEST_F(TclFast, FailuresAndBitwiseOperatorsAreAnsweredDirectly) {
    auto all = views();
    const struct {
        const char* select;
        int result;  // on the host without load values
    } cases[] = {
        {"mem>500", -1},      {"mem>500 || fs", -1}, {"fs || mem>500", 1},
        {"type==any", 1},     {"d(fs) | d(fs)", 1},  {"fs & !fs", 0},
        {"mem>500 | fs", -1}, {"lic | 1", 0},        {"type==NTX64 | type==LINUX", 1},
        {"ncpus>0 & fs", 0},
    };
    View& none = *all[6];
    ASSERT_EQ(none.name, "hostf");
    for (const auto& c : cases) {
        Parsed p(std::string("select[") + c.select + "]", PR_SELECT);
        ASSERT_EQ(p.rc, 0) << c.select;
        const long before = tclFastAnswers_();
        EXPECT_EQ(evalSelectTcl(p.rv.selectStr, none.view(), 0), c.result) << c.select;
        EXPECT_EQ(tclFastAnswers_() - before, 1) << c.select << ": left to Tcl";
        ASSERT_NO_FATAL_FAILURE(same(p.rv.selectStr, all));
    }
}

// Integers beyond 64 bits and every literal form the translation passes
// are answered by the direct evaluator, as Tcl answers them, not left to
// Tcl host by host.
TEST_F(TclFast, BigIntegersAndLiteralsAreAnsweredDirectly) {
    auto all = views();
    const char* const selects[] = {
        "maxmem*maxmem*maxmem*maxmem > 0",
        "maxmem*maxmem*maxmem/7 > maxmem*maxmem",
        "maxmem*maxmem*maxmem > 1000000000000000000000",
        "maxmem*maxmem*maxmem+0.5 > 1",
        "ncpus - 100000000000000000000 < 0",
        "mem > 0500",
        "mem > 08",
        "mem > .5 && mem > 5.",
    };
    for (const char* text : selects) {
        Parsed p(std::string("select[") + text + "]", PR_SELECT);
        ASSERT_EQ(p.rc, 0) << text;
        ASSERT_NO_FATAL_FAILURE(same(p.rv.selectStr, all));
        const long before = tclFastAnswers_();
        for (auto& v : all)
            evalSelectTcl(p.rv.selectStr, v->view(), 0);
        EXPECT_EQ(tclFastAnswers_() - before, static_cast<long>(all.size())) << text;
    }
}

// A chain of alternatives is a row of steps, not a nesting: as long as a TCP
// request once carried, it is answered without recursion, and so is a row
// of prefix operators.  Parentheses nested deeper than a requirement of 512
// bytes can hold are compiled on a stack sized for them, and answered
// directly as well.
TEST_F(TclFast, LongChainsAndDeepNesting) {
    View v;
    v.load[10] = 777;
    v.bit(res("fs"));
    auto chain = [](const std::string& term, const std::string& op, int n) {
        std::string s = "expr ";
        s.reserve(5 + (term.size() + op.size()) * static_cast<size_t>(n));
        for (int i = 0; i < n; i++)
            s += term + op;
        return s + term;
    };
    const struct {
        std::string script;
        int result;
        bool direct;
        bool alsoTcl;  // short enough to ask Tcl too
    } cases[] = {
        {chain("1", "||", 200000), 1, true, false},
        {chain("0", "||", 200000), 0, true, false},
        {chain("mem()>1", "&&", 50000), 1, true, false},
        {chain("fs()", "|", 50000), 1, true, false},
        {chain("1", "+", 100000) + ">0", 1, true, false},
        {chain("0", "||", 2000), 0, true, true},
        {chain("fs()", "&", 2000), 1, true, true},
        {"expr " + std::string(250, '(') + "mem()>1" + std::string(250, ')'), 1, true, true},
        {"expr " + std::string(251, '!') + "0", 1, true, true},
        {"expr " + std::string(100000, '-') + "1", 1, true, false},
        // Deeper than a 512-byte requirement nests: compiled on a stack of
        // its own, and answered directly too.
        {"expr " + std::string(400, '(') + "mem()>1" + std::string(400, ')'), 1, true, true},
        {"expr " + std::string(4100, '(') + "mem()>1" + std::string(4100, ')'), 1, true, true},
    };
    for (const auto& c : cases) {
        for (int fast = 1; fast >= (c.alsoTcl ? 0 : 1); fast--) {
            tclFastPath_(fast == 1);
            const long before = tclFastAnswers_();
            EXPECT_EQ(evalSelectTcl(c.script.c_str(), v.view(), 0), c.result)
                << c.script.substr(0, 40) << " fast " << fast;
            EXPECT_EQ(tclFastAnswers_() - before, fast == 1 && c.direct ? 1 : 0)
                << c.script.substr(0, 40);
        }
    }
}

// A row of host-name comparisons is answered by one look-up per host, with
// the official names of the request: a new request asks for them again.
TEST_F(TclFast, HostNameRowsFollowEachRequestsOfficialNames) {
    ns_setResolver_(testutil::aliasResolver);
    View a("hosta"), b("hostb"), c("hostc");
    // The second select: the places among the row's texts are a request's
    // too (with aliasa after hostc, hostc lies where hostb lay before).
    const struct {
        const char* select;
        const char* canon;
        int a, b, c;
    } requests[] = {
        {"select[hname==aliasa || hname==hostc || hname==nosuch]", "hosta", 1, 0, 1},
        {"select[hname==aliasa || hname==hostc || hname==nosuch]", "hostb", 0, 1, 1},
        {"select[hname==aliasa || hname==hostc || hname==nosuch]", "hostc", 0, 0, 1},
        {"select[hname>=aliasa && hname<hostc]", "hosta", 1, 1, 0},
        {"select[hname>=aliasa && hname<hostc]", "hostd", 0, 0, 0},
        {"select[hname>=aliasa && hname<hostc]", "hostb", 0, 1, 0},
    };
    for (const auto& r : requests) {
        Parsed p(r.select, PR_SELECT);
        ASSERT_EQ(p.rc, 0);
        testutil::aliasCanon() = r.canon;
        ns_deleteEntryByName_("aliasa");
        for (int fast = 1; fast >= 0; fast--) {
            tclFastPath_(fast == 1);
            tclSelectRequestBegins();
            const long before = tclFastAnswers_();
            EXPECT_EQ(evalSelectTcl(p.rv.selectStr, a.view(), 0), r.a) << r.canon << fast;
            EXPECT_EQ(evalSelectTcl(p.rv.selectStr, b.view(), 0), r.b) << r.canon << fast;
            EXPECT_EQ(evalSelectTcl(p.rv.selectStr, c.view(), 0), r.c) << r.canon << fast;
            EXPECT_EQ(tclFastAnswers_() - before, fast == 1 ? 3 : 0);
        }
    }
    ns_setResolver_(testutil::mapResolver);
}

// Selects drawn from the whole language, translated as requests are.
TEST_F(TclFast, RandomSelectsAnswerAsTclDoes) {
    auto all = views();
    const char* const operands[] = {
        "mem",
        "r1m",
        "ut",
        "swp",
        "tmp",
        "maxmem",
        "ncpus",
        "cpuf",
        "ndisks",
        "rexpri",
        "server",
        "lic",
        "dyn1",
        "nprocs",
        "fs",
        "defined(fs)",
        "defined(lic)",
        "type==NTX64",
        "type==any",
        "type==local",
        "type!=LINUX",
        "model==X64",
        "status==ok",
        "hname==hosta",
        "scratch=='/big'",
        "scratch<'/c'",
        "0",
        "1",
        "2.5",
        "500",
        "0.0",
        "777",
        "9007199254740993",
        "maxmem*maxmem*maxmem",
        "9223372036854775807",
        "100000000000000000000",
    };
    const char* const binaries[] = {"&&", "||", "==", "!=", "<", ">",
                                    "<=", ">=", "+",  "-",  "*", "/"};
    std::mt19937 rng(20261213);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::function<std::string(int)> gen = [&](int depth) -> std::string {
        const size_t k = depth <= 0 ? 0 : pick(6);
        if (k <= 1)
            return operands[pick(sizeof operands / sizeof *operands)];
        if (k == 2)
            return "(" + gen(depth - 1) + ")";
        if (k == 3)
            return (pick(2) ? "!" : "-") + gen(depth - 1);
        return gen(depth - 1) + " " + binaries[pick(sizeof binaries / sizeof *binaries)] + " " +
               gen(depth - 1);
    };
    const long before = tclFastAnswers_();
    int translated = 0;
    for (int n = 0; n < 600; n++) {
        const std::string text = gen(4);
        Parsed p("select[" + text + "]", PR_SELECT);
        if (p.rc != 0)
            continue;
        translated++;
        ASSERT_NO_FATAL_FAILURE(same(p.rv.selectStr, all)) << text;
    }
    EXPECT_GT(translated, 300);
    // Most hosts are answered directly, not left to Tcl.
    EXPECT_GT(tclFastAnswers_() - before, translated * 8 * 2 * 2 / 2);
}
}  // namespace

namespace {

// A daemon asked for the strict syntax keeps it: the typed engine starts
// beside the Tcl evaluator.
TEST_F(TclEval, StrictModeStartsTheTypedEngine) {
    struct Restore {
        ~Restore() {
            roqSettingsForTest_().newParser = 0;
            resetNewParser_();
        }
    } restore;
    tclNqInfo* info = getTclNqInfo();
    roqSettingsForTest_().newParser = 1;
    EXPECT_EQ(initNewParser(info), 0);
    EXPECT_EQ(newParser, 1);
    EXPECT_EQ(initNewParser(nullptr), -1);
    freeTclNqInfo(info);
    View v;
    v.load[10] = 600;
    EXPECT_EQ(evalSelectTyped("mem>500", v.view(), 0), 1);
    EXPECT_EQ(evalSelectTyped("mem>700", v.view(), 0), 0);
}

}  // namespace
