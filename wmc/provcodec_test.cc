// The request text codec: reading a table of texts, writing, the round
// trip (which reverses sub-requests and the actions within each step) and
// the splitter.
#include <cstdint>
#include <string>
#include <vector>

#include "wmc/testsupport/wmcinv.h"

using wmctest::countLog;
using wmctest::hasLog;

namespace {

class CodecTest : public wmctest::InventoryFixture {
  protected:
    void TearDown() override {
        freeSubs(read_);
        InventoryFixture::TearDown();
    }
    sList* read(const char* text) {
        freeSubs(read_);
        read_ = wmc_prov_request_from_str(text);
        return read_;
    }
    static void freeSubs(sList*& subs) {
        if (subs == nullptr)
            return;
        void* d;
        while ((d = slistPop(subs)) != nullptr)
            wmc_free_prov_subrequest(static_cast<provSubRequest*>(d));
        slistDestroy(subs);
        subs = nullptr;
    }
    // The opcodes of a list, sub-request by sub-request, step by step.
    static std::string shape(const sList* subs) {
        std::string out;
        for (sListNode* n = subs->first; n != nullptr; n = n->next) {
            out += "[";
            auto* sub = static_cast<provSubRequest*>(n->datum);
            auto* head = listRing(sub->steps);
            for (listEntry* e = head->forw; e != head; e = e->forw) {
                for (sListNode* a = reinterpret_cast<provStep*>(e)->actions->first; a; a = a->next)
                    out += std::to_string(static_cast<provAction*>(a->datum)->opcode) + ";";
                out += ",";
            }
            out += "]";
        }
        return out;
    }
    sList* read_ = nullptr;
};

TEST_F(CodecTest, ReadingTable) {
    struct Case {
        const char* text;
        bool null;
        const char* shape;
        int warnings;
    } cases[] = {
        {"", true, "", 0},
        {"abc", false, "", 0},
        {"[opcode=2:machid=vm1:]", false, "[2;,]", 0},
        {"[opcode=2:machid=vm1:;,][", true, "", 0},
        {"[]", true, "", 0},
        {"[x:opcode=1:]", false, "[1;,]", 1},
        {"[;,;]", true, "", 0},
        {"lead [opcode=3:;opcode=4:;,opcode=5:;,] tail", false, "[4;3;,5;,]", 0},
    };
    for (const auto& c : cases) {
        wmctest::logged().clear();
        sList* subs = read(c.text);
        EXPECT_EQ(subs == nullptr, c.null) << c.text;
        if (subs != nullptr) {
            EXPECT_EQ(shape(subs), c.shape) << c.text;
        }
        EXPECT_EQ(countLog("_get_action_bystr: unexpected format"), c.warnings) << c.text;
    }
    EXPECT_EQ(read(nullptr), nullptr);
}

TEST_F(CodecTest, ReadActionLeavesUnsetStringsNullAndWritingTreatsThemAsEmpty) {
    sList* subs = read("[opcode=2:machid=vm1:]");
    ASSERT_NE(subs, nullptr);
    auto* sub = static_cast<provSubRequest*>(slistFirst(subs));
    auto* step = static_cast<provStep*>(listGetFrontEntry(sub->steps));
    auto* a = static_cast<provAction*>(slistFirst(step->actions));
    EXPECT_EQ(a->opcode, 2);
    EXPECT_STREQ(a->machid, "vm1");
    EXPECT_EQ(a->templ, nullptr);
    EXPECT_EQ(a->host, nullptr);
    EXPECT_EQ(a->chkpntfilename, nullptr);
    EXPECT_EQ(a->num, 0);
    char* text = wmc_prov_request_to_str(subs);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "[opcode=2:mtype=0:num=0:template=:host=:memory=0:vcpus=0:machid=vm1:flags=0:"
                 "sourcehv=:chkpntfilename=:;,]");
    free(text);
    provAction* copy = nullptr;
    ASSERT_EQ(wmc_copy_prov_action(a, &copy), 0);
    EXPECT_STREQ(copy->templ, "");
    wmc_free_prov_action(copy);
}

// A number beyond 32 bits is read as the nearest one that fits, never as
// its low bits (opcode 4294967298 would be a power-off, num 4294967297 one
// machine).
TEST_F(CodecTest, NumbersBeyondThirtyTwoBitsSaturate) {
    sList* subs = read(
        "[opcode=4294967298:num=4294967297:memory=-4294967295:vcpus=99999999999999999999:"
        "mtype=abc:flags=-7:]");
    ASSERT_NE(subs, nullptr);
    auto* sub = static_cast<provSubRequest*>(slistFirst(subs));
    auto* a = static_cast<provAction*>(
        slistFirst(static_cast<provStep*>(listGetFrontEntry(sub->steps))->actions));
    EXPECT_EQ(a->opcode, INT32_MAX);
    EXPECT_EQ(a->num, INT32_MAX);
    EXPECT_EQ(a->memory, INT32_MIN);
    EXPECT_EQ(a->vcpus, INT32_MAX);
    EXPECT_EQ(a->mtype, 0);
    EXPECT_EQ(a->flags, -7);
}

TEST_F(CodecTest, WritingTheExampleAndEmptyLists) {
    provSubRequest* sub = wmc_create_prov_subrequest();
    provStep* step = wmc_create_prov_step();
    wmc_add_action_to_step(
        step, wmc_new_prov_action_basic(PROV_REQ_NEWVM, 4, "t1", 1024, 2, 1, "", "hv1", 2));
    wmc_add_step_to_subrequest(sub, step, 1);
    sList* subs = slistCreate();
    slistPush(subs, wmc_create_prov_subrequest());  // no steps: left out
    slistPush(subs, sub);
    char* text = wmc_prov_request_to_str(subs);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "[opcode=0:mtype=4:num=1:template=t1:host=hv1:memory=1024:vcpus=2:machid=:flags=2:"
                 "sourcehv=:chkpntfilename=:;,]");
    free(text);
    freeSubs(subs);
    sList* none = slistCreate();
    EXPECT_EQ(wmc_prov_request_to_str(none), nullptr);
    EXPECT_EQ(wmc_prov_request_to_str(nullptr), nullptr);
    slistDestroy(none);
}

TEST_F(CodecTest, RoundTripReversesSubRequestsAndActionsWithinASteps) {
    sList* subs = read("[opcode=1:;opcode=2:;,opcode=6:;,][opcode=3:;,]");
    ASSERT_NE(subs, nullptr);
    EXPECT_EQ(shape(subs), "[3;,][2;1;,6;,]");
    char* text = wmc_prov_request_to_str(subs);
    ASSERT_NE(text, nullptr);
    sList* again = wmc_prov_request_from_str(text);
    free(text);
    ASSERT_NE(again, nullptr);
    // Read back once more: the order is the original's again, steps kept.
    EXPECT_EQ(shape(again), "[1;2;,6;,][3;,]");
    freeSubs(again);
}

TEST_F(CodecTest, SeparatorsInValuesAndLongValues) {
    provSubRequest* sub = wmc_create_prov_subrequest();
    provStep* step = wmc_create_prov_step();
    std::string longHost(5000, 'h');
    wmc_add_action_to_step(step, wmc_new_prov_action_basic(PROV_REQ_NEWVM, 4, "a:b", 0, 1, 1, "",
                                                           longHost.c_str(), 0));
    wmc_add_step_to_subrequest(sub, step, 1);
    sList* subs = slistCreate();
    slistPush(subs, sub);
    char* text = wmc_prov_request_to_str(subs);
    freeSubs(subs);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("template=a:b:host=" + longHost + ":"), std::string::npos);
    wmctest::logged().clear();
    sList* back = read(text);
    free(text);
    ASSERT_NE(back, nullptr);
    auto* a = static_cast<provAction*>(
        slistFirst(static_cast<provStep*>(
                       listGetFrontEntry(static_cast<provSubRequest*>(slistFirst(back))->steps))
                       ->actions));
    EXPECT_STREQ(a->templ, "a");
    EXPECT_EQ(std::string(a->host), longHost);  // no cut at 4096
    EXPECT_EQ(countLog("unexpected format for zunda cluster provision request string b"), 1);
}

TEST(WmcStrtok, SplitsAtWholeSeparators) {
    char text[] = "a::b::::c";
    char* save = nullptr;
    std::vector<std::string> parts;
    for (char* p = wmc_strtok_r(text, "::", &save); p != nullptr;
         p = wmc_strtok_r(nullptr, "::", &save))
        parts.emplace_back(p);
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "", "c"}));
    char* none = nullptr;
    EXPECT_EQ(wmc_strtok_r(nullptr, ",", &none), nullptr);
    EXPECT_EQ(wmc_strtok_r(text, nullptr, &none), nullptr);
}

}  // namespace
