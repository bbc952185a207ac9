// The clock seam's time of day with microseconds.
#include "platform/clock.h"

#include <gtest/gtest.h>

TEST(Clock, TimeOfDayFollowsTheSeam) {
    pfClockSetTimeOfDay(10, 999500);
    struct timeval tv;
    pfTimeOfDay(&tv);
    EXPECT_EQ(tv.tv_sec, 10);
    EXPECT_EQ(tv.tv_usec, 999500);
    EXPECT_EQ(pfTime(), 10);
    pfClockAdvance(1);
    pfTimeOfDay(&tv);
    EXPECT_EQ(tv.tv_sec, 11);
    EXPECT_EQ(tv.tv_usec, 500);
    pfClockReal();
    pfTimeOfDay(&tv);
    EXPECT_GT(tv.tv_sec, 1000000000);
}
