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
#include "base/roq/place/testsupport/placefixture.h"
#include "base/roq/place/testsupport/selectgen.h"

namespace {

using testutil::HostView;
using testutil::Parsed;

class DirectEval : public testutil::PlaceFixture {
  protected:
    void SetUp() override {
        PlaceFixture::SetUp();
        tclNqInfo* info = getTclNqInfo();
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(initTcl(info), 0);
        freeTclNqInfo(info);
    }
    void TearDown() override {
        resetTcl_();
        PlaceFixture::TearDown();
    }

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
        for (int mode = 0; mode < 2; mode++) {
            for (auto& v : views) {
                SCOPED_TRACE(text + " -> " + p.select() + " on " + v->name + " mode " +
                             std::to_string(mode));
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
                direct += static_cast<int>(tclFastAnswers_() - before);
                evaluations += 2;
            }
        }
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
