// The fatal exit: its two messages and the exit status, in a child process.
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

}  // namespace
