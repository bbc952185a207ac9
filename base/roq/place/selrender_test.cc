// Rendering compiled selects back as trimmed strict select text: tables
// over the trimming set and mode, and the round trip through the grammar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/roq/place/compositereq.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/selengine.h"
#include "base/roq/place/selrender.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/place/testsupport/placefixture.h"

namespace {

struct Case {
    const char* set;  // trimming set, names separated by blanks
    int strict;       // trimming mode
    const char* select;
    const char* rendered;
};

class SelRender : public testutil::PlaceFixture {
  protected:
    void SetUp() override {
        PlaceFixture::SetUp();
        tclNqInfo* info = getTclNqInfo();
        ASSERT_NE(info, nullptr);
        const int rc = initNewParser(info);
        freeTclNqInfo(info);
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override {
        resetCompositeReq_();
        resetNewParser_();
        PlaceFixture::TearDown();
    }
    static void trimTo(const std::string& names, int strict) {
        resetCompositeReq_();
        size_t p = 0;
        while (p < names.size()) {
            size_t e = names.find(' ', p);
            if (e == std::string::npos)
                e = names.size();
            if (e > p) {
                ASSERT_EQ(addResReqTrimCriterion(names.substr(p, e - p).c_str()), 0);
            }
            p = e + 1;
        }
        setResReqHint(strict);
    }
    // The rendering of a select, or "(no parse)".
    static std::string render(const std::string& text) {
        selectRoot* root = parseNQXSelect(text.c_str());
        if (root == nullptr)
            return "(no parse)";
        std::string out;
        EXPECT_EQ(renderSelectGraph(root->node, &out), 0);
        releaseSelectRoot(root);
        return out;
    }
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            trimTo(c.set, c.strict);
            EXPECT_EQ(render(c.select), c.rendered)
                << "set {" << c.set << "} mode " << c.strict << ": " << c.select;
        }
    }
};

TEST_F(SelRender, MemoryBoundsAndDefined2) {
    check({
        // Lower bounds on memory-like values stay; upper bounds go.
        {"", 0, "mem>100", "mem>100.0"},
        {"", 0, "mem<100", ""},
        {"", 0, "mem==100", ""},
        {"", 0, "swp>=5 && mem>1", "(swp>=  5.0&&mem>  1.0)"},
        {"", 0, "10<swp", " 10.0<swp"},
        {"", 0, "swap<=10", ""},
        {"", 0, "10<=swap", " 10.0<=swap"},
        {"mem", 0, "mem<100", "mem<100.0"},
        // A numeric resource outside the set becomes a defined2() test in
        // place of the whole condition, on either side and inside sums.
        {"", 0, "lic>2", "defined2(lic)"},
        {"", 0, "2<lic", "defined2(lic)"},
        {"", 0, "lic+1>=2*mem", "defined2(lic)"},
        {"", 0, "mem>lic", "defined2(lic)"},
        {"", 0, "-lic<3", "defined2(lic)"},
        {"", 0, "(lic>2) && mem>1", "(defined2(lic)&&mem>  1.0)"},
        {"lic", 0, "lic>2", "lic>  2.0"},
        {"", 0, "defined(lic)", "defined(lic)"},
        {"", 0, "defined2(lic) && mem>1", "(defined2(lic)&&mem>  1.0)"},
        // A memory-like sum keeps a lower bound.
        {"", 0, "mem*2>10", "(mem*  2.0)> 10.0"},
        {"", 0, "mem*2<10", ""},
    });
}

TEST_F(SelRender, SetModeAndStrings) {
    check({
        // The string comparison's left side is not in the set.
        {"mem", 0, "mem>100 && type==\"LINUX\"", "(mem>100.0)"},
        {"type", 0, "mem>100 && type==\"LINUX\"", "(mem>100.0&&type=\"LINUX\")"},
        {"type", 0, "type=='NTX64' && r1m<1", "(type=\"NTX64\"&&defined2(r1m))"},
        {"type", 0, "type=='NTX64' && slots<1", "(type=\"NTX64\")"},
        {"type", 1, "type!=any", "type!=any"},
        {"type model", 0, "type==model", "type=model"},
        {"scratch", 0, "scratch>=\"abc\"", "scratch>=\"abc\""},
        {"r1m", 0, "r1m<1.5 && r1m<mem", "(r1m<  1.5&&r1m<mem)"},
        {"r1m", 0, "r1m>mem", ""},
        // Names outside the set and outside the resources: not writable.
        {"", 0, "slots<1 && mem>5", ""},
        {"", 0, "mem>5 && slots<1", "(mem>  5.0)"},
        {"", 0, "slots>1 && mem>5", "mem>  5.0"},
        // Trimming mode: only names of the set survive.
        {"mem", 1, "mem<100 && lic>2", "(mem<100.0)"},
        {"mem", 1, "swp>1", ""},
        {"mem", 1, "defined(lic) || mem>1", ""},
        {"lic", 1, "defined(lic) || mem>1", ""},
        {"lic mem", 1, "defined(lic) || mem>1", "(defined(lic)||mem>  1.0)"},
        // Boolean resources are written whatever the set.
        {"", 0, "Inf", "(Inf)"},
        {"mem", 1, "!Inf && mem>3", "(!((Inf))&&mem>  3.0)"},
    });
}

TEST_F(SelRender, NumbersOperatorsAndCommas) {
    check({
        {"mem", 0, "mem>1", "mem>  1.0"},
        {"mem", 0, "mem>12345.5", "mem>12345.5"},
        // Values one decimal cannot hold keep their digits.
        {"mem", 0, "mem>0.25", "mem>0.25"},
        {"mem", 0, "mem>2.125", "mem>2.125"},
        {"mem", 0, "mem>-(3)", "mem>-(  3.0)"},
        {"mem r1m", 0, "mem-r1m/2 > 1", "(mem-(r1m/  2.0))>  1.0"},
        {"mem r1m", 0, "(mem+r1m)*(mem-r1m) >= 4", "((mem+r1m)*(mem-r1m))>=  4.0"},
        {"mem r1m", 0, "!(mem>1 || r1m<2)", "!((mem>  1.0||r1m<  2.0))"},
        {"mem", 0, "mem", "mem"},
        {"mem", 0, "mem && mem>2", "(mem&&mem>  2.0)"},
        // Both sides of a comma must stay, else the comma goes.
        {"", 0, "mem>1, lic>2", "mem>  1.0,defined2(lic)"},
        {"", 0, "mem>1, slots>2", ""},
        {"", 0, "mem>1, mem>2, swp>3", "mem>  1.0,mem>  2.0,swp>  3.0"},
    });
}

TEST_F(SelRender, RoundTripKeepsTheRendering) {
    const std::vector<Case> cases = {
        {"", 0, "mem>100 && lic>=1 || swp>2*lic", ""},
        {"mem r1m type", 0, "(type=='NTX64' || r1m<0.7) && !(mem<3.75) && Inf", ""},
        {"", 0, "mem>1, defined(lic), swp>-(2)", ""},
        {"mem lic", 1, "lic*2.5>mem/3 && (mem>-1 || defined2(lic))", ""},
        {"r1m", 0, "-(r1m)*0.001 < 1000 && mem>123456789", ""},
    };
    for (const Case& c : cases) {
        trimTo(c.set, c.strict);
        const std::string once = render(c.select);
        ASSERT_NE(once, "(no parse)") << c.select;
        ASSERT_NE(once, "") << c.select;
        EXPECT_EQ(render(once), once) << c.select;
    }
}

TEST_F(SelRender, InstancesAndMissingArguments) {
    trimTo("mem", 0);
    evalInstance* inst = nullptr;
    char buf[512];
    ASSERT_EQ(createEvalInstance("mem>=2 && swp<1", &inst, buf, sizeof buf - 1), 0) << buf;
    std::string out = "select[";
    EXPECT_EQ(renderEvalInstance(inst, &out), 0);
    EXPECT_EQ(out, "select[(mem>=  2.0)");
    EXPECT_EQ(renderEvalInstance(inst, nullptr), -1);
    EXPECT_EQ(renderSelectGraph(inst->root->node, nullptr), -1);
    freeEvalInstance(inst);
    EXPECT_EQ(renderEvalInstance(nullptr, &out), -1);
    EXPECT_EQ(renderSelectGraph(nullptr, &out), -1);
    EXPECT_EQ(out, "select[(mem>=  2.0)");
}

}  // namespace
