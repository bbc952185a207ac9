// The desktop time window: how the mode is decided from the parameter, the
// re-evaluation interval, and what the window's opening and closing do on a
// slave (its external load program stops) and on the master (only logs),
// with the clock moved by the test.
#include "base/roq/load/desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "base/roq/conf/startvars.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/election.h"
#include "base/roq/load/eroq.h"
#include "base/roq/load/testsupport/children.h"
#include "nt/proc.h"
#include "nt/testhooks.h"
#include "platform/clock.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

// Monday 13 November 2023, 12:00 UTC.
constexpr time_t kMondayNoon = 1699876800;

class Desktop : public ::testing::Test {
  protected:
    void SetUp() override {
        children_ = procTableCount_();
        tzset();
        resetDesktopWindow_();
        pfClockSet(kMondayNoon, 1000000);
    }
    void TearDown() override {
        resetEroq_();
        EXPECT_TRUE(testutil::collectChildrenDownTo(children_));
        resetDesktopWindow_();
        testutil::setParam(NQP_NQX_DT_CLUSTER_WINDOW, nullptr);
        testutil::setParam(NQP_NQX_DT_CLUSTER_EVALUATE_INTERVAL, nullptr);
        setMasterMe(0);
        pfClockReal();
        tzset();
    }
    // A stand-in for the external load program.
    static pid_t startProgram() {
        char sh[] = "/bin/sh", dashC[] = "-c", cmd[] = "exec sleep 1000";
        char* argv[] = {sh, dashC, cmd, nullptr};
        EXPECT_EQ(roq_popen(argv, "r"), 0);
        return roqChildPids[0];
    }

    testutil::EnvVar tz_{"TZ", "UTC"};
    testutil::LogCapture log_;
    int children_ = 0;  // entries of the child table before the test
};

TEST_F(Desktop, TheModeFollowsTheWindowParameter) {
    struct Row {
        const char* window;
        int mode;
        int state;  // desktopWindowOpen at Monday noon
        bool failureLogged;
    };
    const Row rows[] = {
        {nullptr, 0, 3, false}, {"8-17", 1, 1, false}, {"13:00-17:00", 1, 2, false},
        {"25-99", 0, 3, true},  {"never", 0, 3, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.window ? r.window : "unset");
        resetDesktopWindow_();
        testutil::setParam(NQP_NQX_DT_CLUSTER_WINDOW, r.window);
        const int before = log_.count("getDesktopWindow: failed to create Desktop time window");
        EXPECT_EQ(getDesktopWindow(), r.mode);
        EXPECT_EQ(getDesktopWindow(), r.mode);
        EXPECT_EQ(desktopWindowOpen(), r.state);
        EXPECT_EQ(log_.count("getDesktopWindow: failed to create Desktop time window") - before,
                  r.failureLogged ? 1 : 0);
        // The mode is kept for the daemon's life.
        testutil::setParam(NQP_NQX_DT_CLUSTER_WINDOW, r.mode ? nullptr : "8-17");
        EXPECT_EQ(getDesktopWindow(), r.mode);
    }
}

TEST_F(Desktop, TheEvaluationIntervalDefaultsTo1800) {
    struct Row {
        const char* text;
        int seconds;
    };
    const Row rows[] = {{nullptr, 1800}, {"0", 1800}, {"-5", 1800},
                        {"abc", 1800},   {"60", 60},  {"1", 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text ? r.text : "unset");
        resetDesktopWindow_();
        testutil::setParam(NQP_NQX_DT_CLUSTER_EVALUATE_INTERVAL, r.text);
        EXPECT_EQ(getDesktopClusterEvalInterval(), r.seconds);
    }
}

TEST_F(Desktop, StartUpLogsTheSettingsInDesktopModeOnly) {
    logDeskopClusterParam();
    EXPECT_FALSE(log_.has("Time window is"));
    resetDesktopWindow_();
    testutil::setParam(NQP_NQX_DT_CLUSTER_WINDOW, "8-17");
    testutil::setParam(NQP_NQX_DT_CLUSTER_EVALUATE_INTERVAL, "600");
    logDeskopClusterParam();
    EXPECT_TRUE(log_.has("logDeskopClusterParam: Time window is [8-17]"));
    EXPECT_TRUE(log_.has("logDeskopClusterParam: Reevaluation interval is 600 seconds"));
}

TEST_F(Desktop, OpeningAndClosingAreLoggedOnceAndStopTheSlavesProgram) {
    testutil::setParam(NQP_NQX_DT_CLUSTER_WINDOW, "8-17");
    ASSERT_EQ(getDesktopWindow(), 1);
    const pid_t program = startProgram();
    ASSERT_GT(program, 0);
    struct Step {
        int64_t advanceMs;  // before the check
        int openings, closings;
        bool running;
    };
    const Step steps[] = {
        {0, 1, 0, true},                  // noon: inside, the first check logs it
        {3600 * 1000, 1, 0, true},        // 13:00: still open, nothing new
        {5 * 3600 * 1000, 1, 1, false},   // 18:00: closed, the program stopped
        {3600 * 1000, 1, 1, false},       // 19:00: still closed
        {14 * 3600 * 1000, 2, 1, false},  // Tuesday 9:00: open again
    };
    for (const Step& s : steps) {
        pfClockAdvance(s.advanceMs);
        checkDesktopWindow();
        EXPECT_EQ(log_.count("checkDesktopWindow: Opening Desktop Window"), s.openings);
        EXPECT_EQ(log_.count("checkDesktopWindow: Closing Desktop Window"), s.closings);
        EXPECT_EQ(roqChildPids[0] > 0, s.running);
    }
    EXPECT_TRUE(testutil::processEnded(program));
    EXPECT_EQ(log_.levelOf("Closing Desktop Window"), LOG_ERR);
}

TEST_F(Desktop, OnTheMasterClosingStopsNothing) {
    setMasterMe(1);
    testutil::setParam(NQP_NQX_DT_CLUSTER_WINDOW, "8-11");
    const pid_t program = startProgram();
    checkDesktopWindow();
    checkDesktopWindow();
    EXPECT_EQ(log_.count("checkDesktopWindow: Closing Desktop Window"), 1);
    EXPECT_EQ(roqChildPids[0], program);
    EXPECT_EQ(kill(program, 0), 0);
}

}  // namespace
