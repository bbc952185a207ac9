// Reported shared-resource values: which host's report an instance keeps.
#include "base/roq/conf/resvalues.h"

#include <gtest/gtest.h>

#include "base/roq/conf/testsupport/resfixture.h"

namespace {

using testutil::ResFixture;

class ResValuesTest : public ResFixture {
  protected:
    void SetUp() override {
        ResFixture::SetUp();
        a_ = addHostOf("hosta");
        b_ = addHostOf("hostb");
        c_ = addHostOf("hostc");
        ASSERT_EQ(mapRow("net", "[hosta hostb]"), 0);
        inst_ = findSharedResource("net")->instances[0];
    }
    void report(hostNode* h, const char* res, const char* value) {
        resourcePair pair = {const_cast<char*>(res), const_cast<char*>(value)};
        loadvector rec = {};
        rec.numResPairs = 1;
        rec.pairs = &pair;
        copyResValues(&rec, h);
    }
    hostNode *a_ = nullptr, *b_ = nullptr, *c_ = nullptr;
    resourceInstance* inst_ = nullptr;
};

TEST_F(ResValuesTest, EarlierHostInTheListWins) {
    struct Step {
        const char* host;
        const char* value;
        const char* expect;
        const char* reporter;  // null: none
    } steps[] = {
        {"hostb", "-", "-", nullptr},         // "-" over "-": nothing
        {"hostb", "up", "up", "hostb"},       // the first reporter
        {"hostb", "down", "down", "hostb"},   // same host, a new value
        {"hosta", "-", "down", "hostb"},      // earlier host without a value
        {"hosta", "fast", "fast", "hosta"},   // earlier host wins
        {"hostb", "slow", "fast", "hosta"},   // later host loses
        {"hostc", "other", "fast", "hosta"},  // not in the instance
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.host) + " " + s.value);
        report(findServerNodeInCluster(cluster_, s.host), "net", s.value);
        EXPECT_STREQ(inst_->value, s.expect);
        EXPECT_EQ(inst_->updHost,
                  s.reporter ? findServerNodeInCluster(cluster_, s.reporter) : nullptr);
    }
    report(a_, "nosuch", "x");
    EXPECT_STREQ(inst_->value, "fast");
}

// The host's instances as pairs of name and current value, for placement.
TEST_F(ResValuesTest, PairsOfAHostsInstances) {
    report(a_, "net", "fast");
    struct Case {
        hostNode* host;
        int count;
        const char* value;  // of the first pair
    } cases[] = {{a_, 1, "fast"}, {b_, 1, "fast"}, {c_, 0, nullptr}, {nullptr, 0, nullptr}};
    for (const Case& c : cases) {
        int n = -1;
        resourcePair* p = getResPairs(c.host, &n);
        EXPECT_EQ(n, c.count);
        if (c.count == 0) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p[0].name, "net");
        EXPECT_STREQ(p[0].value, c.value);
    }
}

}  // namespace
