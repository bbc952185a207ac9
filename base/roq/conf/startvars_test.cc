// The settings record: the restart budget of the external load program and
// the read-only names over the record's fields.
#include "base/roq/conf/startvars.h"

#include <gtest/gtest.h>

#include "base/roq/conf/paramsection.h"

namespace {

class StartVars : public ::testing::Test {
  protected:
    void TearDown() override {
        resetStartupSettings_();
        resetParamSection_();
    }
};

// Each start spends one restart of a limited budget; a spent budget refuses
// the start, an unlimited one (-1) never changes.
TEST_F(StartVars, EroqRestartBudget) {
    struct Case {
        int budget;
        bool started;
        int left;
    } cases[] = {{-1, true, -1}, {0, false, 0}, {1, true, 0}, {3, true, 2}};
    for (const Case& c : cases) {
        setEroqSettings(1, 7, c.budget);
        EXPECT_EQ(takeEroqRestart(), c.started) << c.budget;
        EXPECT_EQ(eroqRestarts, c.left) << c.budget;
        EXPECT_EQ(eroqDebug, 1);
        EXPECT_EQ(eroqBlockTime, 7);
    }
    setEroqSettings(0, -1, 2);
    EXPECT_TRUE(takeEroqRestart());
    EXPECT_TRUE(takeEroqRestart());
    EXPECT_FALSE(takeEroqRestart());
    EXPECT_EQ(roqSettings().eroqRestarts, 0);
}

// The names every layer reads follow the record, and the start-up's reset
// leaves the Parameters section to its own reset.
TEST_F(StartVars, NamesFollowTheRecord) {
    roqSettingsForTest_().usePrivPorts = 0;
    roqSettingsForTest_().dynWaitTime[1] = 60;
    setEnvDir("/etc/roq");
    useNqxParamPrefix();
    setSampleIntvl(1.0f);
    EXPECT_EQ(usePrivPorts, 0);
    EXPECT_EQ(dynWaitTime[1], 60);
    EXPECT_STREQ(envDir, "/etc/roq");
    EXPECT_STREQ(paramPrefix, "NQX");
    EXPECT_STREQ(paramPrefixLower, "nqx");
    EXPECT_EQ(sampleIntvl, 1.0f);

    resetStartupSettings_();
    EXPECT_EQ(usePrivPorts, 1);
    EXPECT_EQ(envDir, nullptr);
    EXPECT_STREQ(paramPrefix, "ZEB");
    EXPECT_EQ(sampleIntvl, 1.0f);
    resetParamSection_();
    EXPECT_EQ(sampleIntvl, 5.0f);
}

}  // namespace
