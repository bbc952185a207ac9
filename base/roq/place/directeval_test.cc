// The direct evaluator against Tcl itself, on thousands of random selects
// (testsupport/selectgen.h, the generator the placement bench draws from):
// for every host, the same answer, the same error, the same default-type
// flag and the same exclusive-resource outcome.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/roq/place/tcleval.h"
#include "base/roq/place/testhooks.h"
#include "base/roq/place/testsupport/placefixture.h"
#include "base/roq/place/testsupport/selectgen.h"

namespace {

using testutil::HostView;
using testutil::Parsed;

class DirectEval : public testutil::TclPlaceFixture {
  protected:
    // Hosts that differ in every value a select reads.
    std::vector<std::unique_ptr<HostView>> hosts() {
        std::vector<std::unique_ptr<HostView>> out;
        auto add = [&](const char* name, const char* type = "NTX64", const char* model = "X64") {
            out.push_back(std::make_unique<HostView>(name, type, model));
            return out.back().get();
        };
        HostView* v = add("hosta");
        v->bit(res("linux"));
        v->pair("lic", "5");
        v->pair("scratch", "big");
        v->load[10] = 800;
        v->load[1] = 0.5f;
        v = add("hostb", "LINUX", "PC");
        v->bit(res("fs"));
        v->pair("lic", "0.30000000000000004");
        v->load[10] = 100;
        v->status[0] = 0x80000;  // busy
        v = add("hostc");
        v->bit(res("fs"));
        v->exclBit(res("fs"));
        v->h.exclCheckOff = 0;
        v->pair("scratch", "-");
        v->load[10] = 1e30f;
        v = add("hostd", "LINUX", "X64");
        v->status[0] = 0x10000;  // unavailable
        v = add("hoste");
        v->h.strictValues = 0;  // the requester's own view
        v->h.cpuFactor = 0.0f;
        v = add("0.5");
        v->h.resBitMaps = nullptr;
        v->load[10] = 500;
        for (auto& each : out)
            each->view();
        out.back()->h.resBitMaps = nullptr;
        return out;
    }

    // Judges the select on every host, in both modes, by Tcl alone and
    // then directly: the same answer, the same default-type flag, the same
    // answer of evalSelectTcl.  Counts the evaluations and those the direct
    // evaluator answered.
    void compareWithTcl(const Parsed& p, const std::string& text,
                        std::vector<std::unique_ptr<HostView>>& views, int* direct,
                        int* evaluations) {
        for (int mode = 0; mode < 2; mode++) {
            for (auto& v : views) {
                SCOPED_TRACE(text.substr(0, 600) + " -> " + p.select().substr(0, 600) + " on " +
                             v->name + " mode " + std::to_string(mode));
                tclSelectRequestBegins();
                tclFastPath_(false);
                const int byTcl = evalResReq2_ext(p.rv.selectStr, v->view(), 1, mode);
                const int tclType = v->h.typeReferenced;
                const int tclSelect = evalSelectTcl(p.rv.selectStr, v->view(), 0);
                tclFastPath_(true);
                tclSelectRequestBegins();
                const long before = tclFastAnswers_();
                EXPECT_EQ(evalResReq2_ext(p.rv.selectStr, v->view(), 1, mode), byTcl);
                EXPECT_EQ(v->h.typeReferenced, tclType);
                EXPECT_EQ(evalSelectTcl(p.rv.selectStr, v->view(), 0), tclSelect);
                *direct += static_cast<int>(tclFastAnswers_() - before);
                *evaluations += 2;
            }
        }
    }

    static testutil::selectNames names() {
        testutil::selectNames n;
        n.numeric = {"r15s",   "r1m",    "r15m",   "ut",     "pg",       "io",     "ls",
                     "it",     "tmp",    "swp",    "mem",    "ncpus",    "ndisks", "maxmem",
                     "maxswp", "maxtmp", "cpuf",   "rexpri", "cpu",      "login",  "idle",
                     "swap",   "server", "nprocs", "ncores", "nthreads", "lic",    "dyn1"};
        n.booleans = {"linux", "fs"};
        n.strings = {{"type", {"NTX64", "LINUX", "any", "local"}},
                     {"model", {"X64", "PC"}},
                     {"status", {"ok", "busy", "unavail", "lockU"}},
                     {"hname", {"hosta", "hostb", "0.5"}},
                     {"scratch", {"big", "small"}}};
        return n;
    }
};

TEST_F(DirectEval, AnswersGeneratedSelectsAsTclDoes) {
    auto views = hosts();
    testutil::SelectGen gen(20261214, names()), typed(20261214, names(), true);
    int parsed = 0, direct = 0, evaluations = 0, glued = 0;
    for (int k = 0; k < 3000; k++) {
        // Two of three of any form, one typed as the strict syntax wants.
        testutil::SelectGen& from = k % 3 == 2 ? typed : gen;
        const std::string text = from.next(k % 4 == 0 ? 512 : 160);
        Parsed p(text, PR_SELECT);
        if (p.rc != 0 || p.rv.selectStr == nullptr)
            continue;
        parsed++;
        // Texts compared with numbers: Tcl reads the command's result and
        // the digits after it as one number.
        const std::string script = p.select();
        for (size_t at = script.find(']'); at != std::string::npos; at = script.find(']', at + 1))
            if (at + 1 < script.size() &&
                (isdigit(static_cast<unsigned char>(script[at + 1])) || script[at + 1] == '.')) {
                glued++;
                break;
            }
        compareWithTcl(p, text, views, &direct, &evaluations);
        if (HasFailure())
            break;
    }
    // Most of what is drawn must parse, or the test judges little.
    EXPECT_GT(parsed, 1500);
    EXPECT_GT(glued, 50);
    // Tcl never runs per host: every evaluation is answered directly.
    EXPECT_EQ(direct, evaluations);
    RecordProperty("parsed", parsed);
    RecordProperty("direct", direct);
    RecordProperty("evaluations", evaluations);
    printf("%d selects parsed (%d with glued numbers); %d of %d evaluations answered directly\n",
           parsed, glued, direct, evaluations);
}

// Forms the direct evaluator once left to Tcl, which then ran for every
// host: parentheses nested deeper than a 512-byte requirement can hold (a
// long requirement nests some 4,000 deep), words glued from more than six
// commands' results, numbers past the largest double (Tcl reads an
// infinity), the right shift, and texts with bytes beyond ASCII.  Each is answered directly, as Tcl
// answers it.
TEST_F(DirectEval, AnswersTheFormsOnceLeftToTclAsTclDoes) {
    auto views = hosts();
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int k = 0; k < n; k++)
            out += s;
        return out;
    };
    const std::string huge = times("9", 400) + ".0";
    std::string alternatives = "mem>0";
    for (int k = 0; k < 320; k++)
        alternatives = "(mem>" + std::to_string(k) + "||" + alternatives + ")";
    const std::string cmds8 = times("hname>'hostb'scratch>='b'", 4);
    const std::string cmds12 = times("hname>'hostb'", 12);
    const std::string selects[] = {
        "select[" + times("(", 400) + "mem>1" + times(")", 400) + "]",
        "select[" + times("(", 1500) + "mem>500&&fs" + times(")", 1500) + "]",
        "select[" + times("!(", 350) + "mem>1" + times(")", 350) + "]",
        "select[" + times("-(", 350) + "mem" + times(")", 350) + "<0]",
        "select[" + alternatives + "]",
        "select[" + cmds8 + ">mem]",
        "select[1" + cmds8 + ".5>lic]",
        "select[0" + cmds8 + ">0]",
        "select[0" + cmds8 + "8>0]",
        "select[" + cmds12 + "==mem]",
        "select[mem>" + huge + "]",
        "select[mem<" + huge + "||fs]",
        "select[" + huge + "*0>1]",
        "select[-" + huge + "<mem&&" + huge + ">100000000000000000000]",
        "select[" + huge + "==" + huge + "]",
        "select[" + huge + "/" + huge + ">0]",
        "select[mem/" + huge + "==0]",
        "select[hname>'hostb'" + huge + ">1]",
        // ">>", which the legacy syntax passes on: integers only, a
        // negative count refused, rounded towards minus infinity.
        "select[ncpus>>1>=1]",
        "select[mem>>1>0]",
        "select[ncpus>>1.5>0]",
        "select[5>>1==2&&0-5>>1==0-3]",
        "select[1>>0-1==0||fs]",
        "select[100000000000000000000000>>3>1]",
        "select[0-100000000000000000000001>>3<0-12500000000000000000000]",
        "select[0-100000000000000000000000>>3==0-12500000000000000000000]",
        "select[5>>100000000000000000000==0&&0-5>>100000000000000000000==0-1]",
        "select[ncpus>>64==0&&maxmem>>ncpus>0]",
        "select[hname>'hostb'>>1==0||linux>>1]",
        "select[1>>1>>1||mem>1]",
        // Bytes beyond ASCII in the compared texts, in UTF-8 and not.
        "select[hname=='h\xc3\xb4te'||hname>'h\xe9']",
        "select[scratch=='\xe9t\xe9'&&hname!='h\xc3\xb4te']",
        "select[scratch<'\xc3'||scratch>='\xe9t']",
    };
    // A host whose name and value are such texts.
    views.push_back(std::make_unique<HostView>("h\xc3\xb4te", "NTX64", "X64"));
    views.back()->pair("scratch", "\xe9t\xe9");
    views.back()->view();
    int direct = 0, evaluations = 0;
    for (const std::string& text : selects) {
        Parsed p(text, PR_SELECT);
        ASSERT_EQ(p.rc, 0) << text.substr(0, 200);
        compareWithTcl(p, text, views, &direct, &evaluations);
        if (HasFailure())
            break;
    }
    EXPECT_EQ(direct, evaluations);
}

}  // namespace

namespace {

// An operand of && or || that repeats the one before it is left out ("x &&
// x" is x); one that only begins the same ("!x && x", "(a>1) && a>1 && b")
// is not.
TEST_F(DirectEval, AnOperandThatOnlyBeginsAsTheOneBeforeIsKept) {
    auto views = hosts();
    const struct {
        const char* select;
        const char* host;
        int want;
    } cases[] = {
        {"select[!linux&&linux]", "hostb", 0},
        {"select[!linux&&linux||mem>5000]", "hostb", 0},
        {"select[!fs||fs]", "hosta", 1},
        {"select[(mem!=lic+5.)&&!linux&&linux||server]", "hostb", 1},
        {"select[linux&&linux&&!linux]", "hosta", 0},
        {"select[!(mem>1)&&mem>1]", "hosta", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.select);
        Parsed p(c.select, PR_SELECT);
        ASSERT_EQ(p.rc, 0);
        for (auto& v : views) {
            if (v->name != c.host)
                continue;
            for (bool direct : {false, true}) {
                tclFastPath_(direct);
                tclSelectRequestBegins();
                EXPECT_EQ(evalSelectTcl(p.rv.selectStr, v->view(), 0), c.want) << direct;
            }
        }
    }
}

}  // namespace
