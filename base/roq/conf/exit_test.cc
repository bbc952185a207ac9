// The fatal exit: its two messages, the exit status and the test hook.
#include "base/roq/conf/exit.h"

#include <gtest/gtest.h>

#include "tests/support/logcapture.h"

namespace {

TEST(ExitOnLogoff, FatalErrorLogsAndExitsWithMinusOne) {
    testutil::LogCapture log;
    EXPECT_EXIT(ExitOnLogoff("readCluster"), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(log.has("readCluster: ROQ has exited due to a fatal error."));
    EXPECT_EQ(log.levelOf("fatal error"), LOG_ERR);
}

TEST(ExitOnLogoff, LogoffIsAWarning) {
    testutil::LogCapture log;
    EXPECT_EXIT(ExitOnLogoff("ExitOnLogoff()"), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(
        log.has("ExitOnLogoff(): ROQ has exited because the cluster administrator has "
                "logged off."));
    EXPECT_EQ(log.levelOf("logged off"), LOG_WARNING);
    EXPECT_FALSE(log.has("fatal error"));
}

// The hook sees the status; a hook that returns does not keep the process
// alive.
struct HookCalled {
    int status;
};
void throwingHook(int status) {
    throw HookCalled{status};
}
void returningHook(int) {}

TEST(ExitOnLogoff, HookReplacesTheExit) {
    setExitHook(throwingHook);
    try {
        ExitOnLogoff("adjIndx()");
        FAIL() << "returned";
    } catch (const HookCalled& h) {
        EXPECT_EQ(h.status, -1);
    }
    setExitHook(returningHook);
    EXPECT_EXIT(ExitOnLogoff("main"), ::testing::ExitedWithCode(255), "");
    setExitHook(nullptr);
}

}  // namespace
