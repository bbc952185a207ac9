// The periodic timer: arming by the sample interval with the carry of
// microseconds, the time left, and its indifference to steps of the time of
// day.
#include "base/roq/core/timer.h"

#include <gtest/gtest.h>

#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/startvars.h"
#include "platform/clock.h"

namespace {

struct Timer : ::testing::Test {
    void TearDown() override {
        pfClockReal();
        resetParamSection_();
    }
};

TEST_F(Timer, ArmingCarriesMicrosecondsIntoSeconds) {
    struct Case {
        int64_t monoMs;
        float interval;
        long sec, usec;
    } cases[] = {
        {1000000, 5.0f, 1005, 0},        // whole seconds
        {1000250, 5.0f, 1005, 250000},   // the current fraction stays
        {1000000, 0.5f, 1000, 500000},   // a short interval adds microseconds
        {1000700, 0.5f, 1001, 200000},   // ... carried past one second
        {1000999, 0.25f, 1001, 249000},  //
        {1000300, 2.5f, 1002, 300000},   // an interval of 1 s or more adds whole seconds
    };
    for (const Case& c : cases) {
        pfClockSet(1700000000, c.monoMs);
        roqSettingsForTest_().clusterParams.sampleIntvl = c.interval;
        timerInit();
        EXPECT_EQ(periodicTimer.tv_sec, c.sec) << c.monoMs << " " << c.interval;
        EXPECT_EQ(periodicTimer.tv_usec, c.usec) << c.monoMs << " " << c.interval;
        EXPECT_LT(periodicTimer.tv_usec, 1000000);
    }
}

TEST_F(Timer, RemainingTimeNeverGoesNegative) {
    pfClockSet(1700000000, 1000700);
    roqSettingsForTest_().clusterParams.sampleIntvl = 0.5f;
    timerInit();  // due at 1001.200
    struct timeval left;
    timerRemaining(&left);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 500000);
    EXPECT_EQ(timerDue(), 0);

    pfClockAdvance(400);  // 1001.100: borrows a second
    timerRemaining(&left);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 100000);
    EXPECT_EQ(timerDue(), 0);

    pfClockAdvance(100);  // exactly due
    EXPECT_EQ(timerDue(), 1);
    timerRemaining(&left);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 0);

    pfClockAdvance(7300);  // long past
    timerRemaining(&left);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 0);
    EXPECT_EQ(timerDue(), 1);
}

// A step of the time of day, backwards or forwards, neither stalls nor
// hurries the periodic work.
TEST_F(Timer, StepsOfTheTimeOfDayDoNotMoveTheTimer) {
    pfClockSet(1700000000, 5000000);
    roqSettingsForTest_().clusterParams.sampleIntvl = 5.0f;
    timerInit();
    pfClockSetTimeOfDay(1700000000 - 3600, 0);  // an hour back
    struct timeval left;
    timerRemaining(&left);
    EXPECT_EQ(left.tv_sec, 5);
    EXPECT_EQ(timerDue(), 0);
    pfClockSetTimeOfDay(1700000000 + 86400, 0);  // a day ahead
    EXPECT_EQ(timerDue(), 0);
    pfClockAdvance(5000);
    EXPECT_EQ(timerDue(), 1);
}

// The loop hands the timer its own reading of the clock: the answers are
// those of the clock at that reading, whatever the clock says now.
TEST_F(Timer, AnswersForTheCallersReading) {
    pfClockSet(1700000000, 10000);
    roqSettingsForTest_().clusterParams.sampleIntvl = 2.0f;
    timerInit();            // due at 12.000
    pfClockAdvance(60000);  // the clock itself is long past it
    struct Case {
        int64_t nowMs;
        long leftSec, leftUsec;
        int due;
    };
    const Case cases[] = {
        {10000, 2, 0, 0}, {10250, 1, 750000, 0}, {11999, 0, 1000, 0},
        {12000, 0, 0, 1}, {13500, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nowMs);
        struct timeval left;
        timerRemaining(c.nowMs, &left);
        EXPECT_EQ(left.tv_sec, c.leftSec);
        EXPECT_EQ(left.tv_usec, c.leftUsec);
        EXPECT_EQ(timerDue(c.nowMs), c.due);
    }
}

}  // namespace
