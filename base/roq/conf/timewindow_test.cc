// Time windows: item parsing, interval merging and the open/closed answer.
#include "base/roq/conf/timewindow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

std::string dump(const dayWindow* list) {
    std::string out;
    for (; list; list = list->next) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s[%g,%g]", out.empty() ? "" : " ", list->begin, list->end);
        out += buf;
    }
    return out;
}

struct Week {
    dayWindow* d[WINDOW_DAYS] = {};
    ~Week() { freeWeekWindows(d); }
};

TEST(TimeWindow, ItemsGiveTheirDayLists) {
    struct Case {
        const char* item;
        const char* weekday;  // Monday..Friday (days 1 and 3 checked)
        const char* monday;
        const char* saturday;
        const char* sunday;
    } cases[] = {
        {"8-17", "[8,17]", "[8,17]", "[8,17]", "[8,17]"},
        {"17-8", "[17,25] [-1,8]", "[17,25] [-1,8]", "[17,25] [-1,8]", "[17,25] [-1,8]"},
        {"8-8", "[25,25]", "[25,25]", "[25,25]", "[25,25]"},
        {"8:30-17:15", "[8.5,17.25]", "[8.5,17.25]", "[8.5,17.25]", "[8.5,17.25]"},
        {"1:8:00-5:17:30", "[-1,25]", "[8,25]", "[25,25]", "[25,25]"},
        {"5:18:00-1:7:00", "[25,25]", "[-1,7]", "[-1,25]", "[-1,25]"},
        {"0:9:00-0:12:00", "[25,25]", "[25,25]", "[25,25]", "[9,12]"},
        {"7:9:00-7:12:00", "[25,25]", "[25,25]", "[25,25]", "[9,12]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        Week w;
        ASSERT_EQ(parseTimeWindow(c.item, w.d, "h1"), 0);
        EXPECT_EQ(dump(w.d[3]), c.weekday);
        EXPECT_EQ(dump(w.d[1]), c.monday);
        EXPECT_EQ(dump(w.d[6]), c.saturday);
        EXPECT_EQ(dump(w.d[7]), c.sunday);
        EXPECT_EQ(w.d[0], nullptr);
    }
}

TEST(TimeWindow, BadItemsAreRefusedWithTheirMessage) {
    struct Case {
        const char* item;
        const char* message;
    } cases[] = {
        {"3:9:00-3:8:00", "Ambiguous time in h1"}, {"1:8:00-17", "Ambiguous time in h1"},
        {"8", "Bad time expression in h1"},        {"24-5", "Bad time expression in h1"},
        {"8:60-9", "Bad time expression in h1"},   {"x-9", "Bad time expression in h1"},
        {"8:-1-9", "Bad time expression in h1"},   {"8:00:00:00-9", "Bad time expression in h1"},
        {"8:0-", "Bad time expression in h1"},     {"9:8:00-1:9:00", "Bad time expression in h1"},
    };
    testutil::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        Week w;
        EXPECT_EQ(parseTimeWindow(c.item, w.d, "h1"), -1);
        EXPECT_TRUE(log.has(c.message));
    }
}

TEST(TimeWindow, IntervalsMergeWhereTheyOverlap) {
    dayWindow* day = nullptr;
    insertWindInterval(&day, 8, 12);
    insertWindInterval(&day, 11, 14);
    EXPECT_EQ(dump(day), "[8,14]");
    insertWindInterval(&day, 0, 9);
    EXPECT_EQ(dump(day), "[-1,14]");
    insertWindInterval(&day, 16, 18);
    EXPECT_EQ(dump(day), "[-1,14] [16,18]");
    insertWindInterval(&day, 14, 16);  // touching ends join all three
    EXPECT_EQ(dump(day), "[-1,18]");
    insertWindInterval(&day, 20, 24);
    EXPECT_EQ(dump(day), "[-1,18] [20,24]");
    insertWindInterval(&day, -1, 25);
    EXPECT_EQ(dump(day), "[-1,25]");
    freeDayWindows(&day);
    EXPECT_EQ(day, nullptr);

    insertWindInterval(&day, 0, 5);
    EXPECT_EQ(dump(day), "[0,5]");
    insertWindInterval(&day, 25, 25);
    EXPECT_EQ(dump(day), "[0,5]");
    freeDayWindows(&day);
}

TEST(TimeWindow, CreateWindowStopsAtTheFirstBadItem) {
    testutil::LogCapture log;
    timeWindow w;
    ASSERT_EQ(createWindow("8-12 13-17", &w), 1);
    EXPECT_STREQ(w.windows, "8-12 13-17");
    EXPECT_NE(w.nextChange, 0);
    EXPECT_EQ(dump(w.week[2]), "[8,12] [13,17]");
    free(w.windows);
    freeWeekWindows(w.week);

    ASSERT_EQ(createWindow("8-12 bad", &w), 0);
    EXPECT_EQ(w.windows, nullptr);
    EXPECT_EQ(w.nextChange, 0);
    EXPECT_TRUE(log.has("Bad time expression in createWindow"));
    freeWeekWindows(w.week);

    ASSERT_EQ(createWindow("   ", &w), 1);  // no items: closed all week
    for (int d = 1; d <= 7; d++)
        EXPECT_EQ(w.week[d], nullptr);
    free(w.windows);
    EXPECT_EQ(createWindow(nullptr, &w), 0);
}

TEST(TimeWindow, StatusNowFollowsTheClock) {
    testutil::EnvVar tz("TZ", "UTC");
    tzset();
    // 2026-12-14 is a Monday.
    const time_t monday0 = 1797206400;
    timeWindow w;
    ASSERT_EQ(createWindow("8-17", &w), 1);
    struct Case {
        int seconds;
        int status;
        int change;  // expected next change, seconds after midnight
    } cases[] = {
        {7 * 3600 + 59 * 60, 2, 8 * 3600},
        {8 * 3600, 1, 17 * 3600},
        {16 * 3600 + 59 * 60, 1, 17 * 3600},
        {17 * 3600, 2, 24 * 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        pfClockSet(monday0 + c.seconds, 0);
        w.nextChange = 0;
        EXPECT_EQ(windowStatusNow(&w), c.status);
        EXPECT_EQ(w.nextChange, monday0 + c.change);
    }
    free(w.windows);
    freeWeekWindows(w.week);

    ASSERT_EQ(createWindow("1:8:00-5:17:30", &w), 1);
    pfClockSet(monday0 + 5 * 86400 + 12 * 3600, 0);  // Saturday noon
    EXPECT_EQ(windowStatusNow(&w), 2);
    pfClockSet(monday0 + 2 * 86400 + 3 * 3600, 0);  // Wednesday 3:00
    EXPECT_EQ(windowStatusNow(&w), 1);
    free(w.windows);
    freeWeekWindows(w.week);
    pfClockReal();
    EXPECT_EQ(windowStatusNow(nullptr), 3);
}

TEST(TimeWindow, StatusDueOnlyWhenTheNextChangeHasCome) {
    testutil::EnvVar tz("TZ", "UTC");
    tzset();
    const time_t monday0 = 1797206400;  // Monday 2026-12-14 00:00 UTC
    const time_t day = 86400, hour = 3600;
    struct Case {
        const char* text;
        time_t at;      // seconds after Monday 00:00
        int status;     // windowStatusDue's answer
        time_t change;  // the next change it computes, seconds after Monday 00:00
    } cases[] = {
        {"8-17", 17 * hour, 2, day},  // at 17:00 closed until midnight
        {"8-17", 8 * hour, 1, 17 * hour},
        {"17-8", 3 * hour, 1, 8 * hour},
        {"17-8", 20 * hour, 1, day},  // open through midnight: looked at again then
        {"8-8", 12 * hour, 2, day},   // never open
        {"5:18:00-1:7:00", 4 * day + 19 * hour, 1, 5 * day},            // Friday evening
        {"5:18:00-1:7:00", 6 * day + 12 * hour, 1, 7 * day},            // Sunday noon
        {"5:18:00-1:7:00", 7 * day + 6 * hour, 1, 7 * day + 7 * hour},  // next Monday 6:00
        {"5:18:00-1:7:00", 2 * day + 12 * hour, 2, 3 * day},            // Wednesday
        {"1:8:00-1:9:30 3:8:00-3:9:30", day + 8 * hour, 2, 2 * day},    // Tuesday: a closed marker
        {"1:8:00-1:9:30 3:8:00-3:9:30", 2 * day + 8 * hour, 1, 2 * day + 9 * hour + 1800},
        {"0:9:00-0:12:00", 6 * day + 10 * hour, 1, 6 * day + 12 * hour},
        {"7:9:00-7:12:00", 6 * day + 8 * hour, 2, 6 * day + 9 * hour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.at));
        timeWindow w;
        ASSERT_EQ(createWindow(c.text, &w), 1);
        pfClockSet(monday0 + c.at, 0);
        w.nextChange = monday0 + c.at + 1;  // not due yet
        EXPECT_EQ(windowStatusDue(&w), 0);
        w.nextChange = 0;  // never parsed
        EXPECT_EQ(windowStatusDue(&w), 0);
        w.nextChange = monday0 + c.at;
        EXPECT_EQ(windowStatusDue(&w), c.status);
        EXPECT_EQ(w.nextChange, monday0 + c.change);
        free(w.windows);
        freeWeekWindows(w.week);
    }
    pfClockReal();
    EXPECT_EQ(windowStatusDue(nullptr), 3);
}

TEST(TimeWindow, LongTextsAreReadWholeAndListsCopyDeeply) {
    // Far past 511 characters: the last item must still count.
    std::string text;
    for (int i = 0; i < 120; i++)
        text += "1:8:00-1:9:00 ";
    text += "3:10:00-3:11:00";
    ASSERT_GT(text.size(), 1000u);
    timeWindow w;
    ASSERT_EQ(createWindow(text.c_str(), &w), 1);
    EXPECT_EQ(dump(w.week[3]), "[10,11]");
    EXPECT_EQ(dump(w.week[1]), "[8,9]");

    dayWindow* copy = copyDayWindows(w.week[1]);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, w.week[1]);
    insertWindInterval(&copy, 12, 13);
    EXPECT_EQ(dump(copy), "[8,9] [12,13]");
    EXPECT_EQ(dump(w.week[1]), "[8,9]");  // the original stays
    freeDayWindows(&copy);
    EXPECT_EQ(copyDayWindows(nullptr), nullptr);
    free(w.windows);
    freeWeekWindows(w.week);

    dayWindow* node = newDayWindow();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(dump(node), "[25,25]");
    EXPECT_EQ(mergeWindInterval(node, 8, 12), 1);   // a closed marker takes it
    EXPECT_EQ(mergeWindInterval(node, 13, 14), 0);  // apart
    EXPECT_EQ(mergeWindInterval(node, 12, 14), 1);  // touching joins
    EXPECT_EQ(dump(node), "[8,14]");
    freeDayWindows(&node);
}

}  // namespace
