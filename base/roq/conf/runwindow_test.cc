// The local host's run-window check: open and closed hours, days without
// intervals, and when the check is due.
#include "base/roq/conf/runwindow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/timewindow.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"

namespace {

const time_t kMonday = 1704067200;  // Monday 1 January 2024, 00:00 UTC
const time_t kHour = 3600;

class RunWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        tzset();
        host_.status = status_;
        setMyHostForTest_(&host_);
    }
    void TearDown() override {
        freeWeekWindows(host_.runWindow.week);
        setMyHostForTest_(nullptr);
        pfClockReal();
        tzset();
    }
    bool closed() const { return (status_[0] & HOST_STAT_LOCKED_WIND) != 0; }

    testutil::EnvVar tz_{"TZ", "UTC"};
    uint32_t status_[2] = {0, 0};
    hostNode host_ = {};
};

TEST_F(RunWindow, OpenAndClosedHoursMoveTheNextCheck) {
    ASSERT_EQ(parseTimeWindow("8:00-17:00", host_.runWindow.week, "test"), 0);
    struct Case {
        time_t now;
        bool closed;
        time_t next;
    } cases[] = {
        {kMonday + 10 * kHour, false, kMonday + 17 * kHour},  // open until 17:00
        {kMonday + 6 * kHour, true, kMonday + 8 * kHour},     // closed until 8:00
        {kMonday + 18 * kHour, true, kMonday + 24 * kHour},   // closed past midnight
        {kMonday + 8 * kHour, false, kMonday + 17 * kHour},   // opens on the hour
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now - kMonday);
        status_[0] = c.closed ? 0 : HOST_STAT_LOCKED_WIND | HOST_STAT_LOCKED;
        pfClockSet(c.now, 0);
        host_.runWindow.nextChange = c.now;
        chkHostRunWindow();
        EXPECT_EQ(closed(), c.closed);
        EXPECT_EQ(host_.runWindow.nextChange, c.next);
        if (!c.closed) {
            EXPECT_EQ(status_[0], static_cast<uint32_t>(HOST_STAT_LOCKED));  // other bits stay
        }
    }
}

TEST_F(RunWindow, DayWithoutIntervalsIsClosedAllDay) {
    insertWindInterval(&host_.runWindow.week[1], -1.0f, 25.0f);  // Mondays only
    pfClockSet(kMonday + 24 * kHour + 9 * kHour, 0);             // Tuesday 9:00
    host_.runWindow.nextChange = 1;
    chkHostRunWindow();
    EXPECT_TRUE(closed());
    EXPECT_EQ(host_.runWindow.nextChange, kMonday + 48 * kHour);
}

TEST_F(RunWindow, NothingHappensUntilTheCheckIsDue) {
    ASSERT_EQ(parseTimeWindow("8:00-17:00", host_.runWindow.week, "test"), 0);
    pfClockSet(kMonday + 6 * kHour, 0);
    for (time_t when : {time_t{0}, kMonday + 7 * kHour}) {
        host_.runWindow.nextChange = when;
        chkHostRunWindow();
        EXPECT_FALSE(closed());
        EXPECT_EQ(host_.runWindow.nextChange, when);
    }
    setMyHostForTest_(nullptr);
    chkHostRunWindow();  // no local host yet: nothing to do
}

}  // namespace
