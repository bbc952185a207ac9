// Calendar dates, the time parser and the evaluation of hand-built
// calendar expressions.
#include "base/roq/place/calendar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/testutil.h"

namespace {

std::vector<int> take(dayNode* set) {
    std::vector<int> out;
    for (const dayNode* d = set; d; d = d->next)
        out.push_back(d->value);
    releaseDays(set);
    return out;
}

template <typename T>
T* zalloc() {
    return static_cast<T*>(calloc(1, sizeof(T)));
}

daySpec* dayKind(int kind, int from = 0, int to = 0, rangeSpec* pick = nullptr) {
    auto* d = zalloc<daySpec>();
    d->kind = kind;
    d->from = from;
    d->to = to;
    d->pick = pick;
    return d;
}

rangeSpec* pick(int from, int to, int step) {
    auto* r = zalloc<rangeSpec>();
    *r = {from, to, step};
    return r;
}

calExpr* specNode(yearSpec* years, periodSpec* periods, daySpec* days) {
    auto* sel = zalloc<calSpec>();
    sel->years = years;
    sel->periods = periods;
    sel->days = days;
    auto* e = zalloc<calExpr>();
    e->kind = CAL_SPEC;
    e->sel = sel;
    return e;
}

calExpr* op(int kind, calExpr* l, calExpr* r = nullptr) {
    auto* e = zalloc<calExpr>();
    e->kind = kind;
    e->left = l;
    e->right = r;
    return e;
}

yearSpec* years(int kind, int from, int to, int step = 1) {
    auto* y = zalloc<yearSpec>();
    y->kind = kind;
    y->range = {from, to, step};
    y->from = from;
    y->to = to;
    return y;
}

periodSpec* period(int kind, rangeSpec* p = nullptr) {
    auto* s = zalloc<periodSpec>();
    s->kind = kind;
    s->pick = p;
    return s;
}

class Calendar : public ::testing::Test {
  protected:
    void SetUp() override {
        tzset();
        calerrno = 0;
    }
    void TearDown() override {
        pfClockReal();
        freeDayPool();
        tzset();
    }
    testutil::EnvVar tz_{"TZ", "UTC"};
};

TEST_F(Calendar, DateArithmetic) {
    EXPECT_EQ(makeDate(2019, 0, 15), 20190015);
    EXPECT_EQ(makeHourMin(9, 30), 930);
    struct Case {
        int date, n, want;
    } adds[] = {
        {20190031, 1, 20190101},     // 31 January -> 1 February
        {20190001, -1, 20181131},    // 1 January -> 31 December before
        {20190128, 1, 20190201},     // 28 February 2019 -> 1 March
        {20200128, 1, 20200129},     // 29 February 2020
        {19000128, 1, 19000201},     // 1900: no 29 February
        {17000128, 1, 17000129},     // 1700: every fourth year before the switch
        {20000128, 1, 20000129},     // 2000
        {20191131, 366, 20201131},   // across a leap year
        {20200201, -400, 20190026},  // back across a year end
        {20190015, 0, 20190015},
    };
    for (const Case& c : adds)
        EXPECT_EQ(addDays(c.date, c.n), c.want) << c.date << " + " << c.n;
    EXPECT_EQ(monthDays(1, 1900), 28);
    EXPECT_EQ(monthDays(1, 1700), 29);
    EXPECT_EQ(monthDays(1, 2000), 29);
    EXPECT_EQ(dayOfYear(1, 2, 2024), 61);  // 1 March of a leap year
    EXPECT_EQ(dayOfYear(31, 11, 2019), 365);

    struct Week {
        int day, month, year, want;
    } weeks[] = {
        {1, 0, 2019, 2},    // Tuesday
        {29, 1, 2024, 4},   // Thursday
        {14, 11, 2026, 1},  // Monday
        {1, 0, 2000, 6},    // Saturday
        {4, 6, 1776, 4},    // Thursday
    };
    for (const Week& w : weeks)
        EXPECT_EQ(weekDay(w.day, w.month, w.year), w.want)
            << w.year << "-" << w.month << "-" << w.day;

    EXPECT_EQ(monthsBetween(20190015, 20190315), 4);
    EXPECT_EQ(monthsBetween(20181101, 20190001), 2);
    EXPECT_EQ(weeksBetween(20190001, 20190014), 2);  // Tue 1 Jan .. Tue 15 Jan
    EXPECT_EQ(weeksBetween(20190001, 20190013),
              2);  // .. Mon 14 Jan: one step, Monday before Tuesday

    EXPECT_STREQ(formatDate(20190015), "Tue Jan 15 2019");
    EXPECT_STREQ(formatDate(20240129), "Thu Feb 29 2024");
    EXPECT_STREQ(formatDate(0), "    -          ");
    EXPECT_STREQ(formatDate(CAL_NO_DATE), "    -          ");

    pfClockSet(1797206400 + 9 * 3600 + 5 * 60, 0);  // Monday 2026-12-14 09:05 UTC
    EXPECT_EQ(todayDate(), 20261114);
    EXPECT_EQ(hourMinOf(pfTime()), 905);
}

TEST_F(Calendar, TimeParser) {
    struct Case {
        const char* text;
        int rc, day, hour, minute;
    } cases[] = {
        {"7:9:30", 0, 7, 9, 30}, {"0:9:30", 0, 7, 9, 30}, {"8:30", 0, -1, 8, 30},
        {"23", 0, -1, 23, 0},    {"9:60", -1, 0, 0, 0},   {"24", -1, 0, 0, 0},
        {"8:0x", -1, 0, 0, 0},   {"-1", -1, 0, 0, 0},     {"8:1:2:3", -1, 0, 0, 0},
        {"", -1, 0, 0, 0},       {"1:8", 0, -1, 1, 8},    {"8:9:00", -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int minutes = -5, hours = -5, day = -5;
        ASSERT_EQ(parseHourMin(c.text, &minutes, &hours, &day), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(day, c.day);
            EXPECT_EQ(hours, c.hour);
            EXPECT_EQ(minutes, c.minute);
            double h = 0;
            ASSERT_EQ(parseDayTimeD(c.text, &h, &day), 0);
            EXPECT_DOUBLE_EQ(h, c.hour + c.minute / 60.0);
        }
    }
    int a[] = {4, 9, -2, 7, 3};
    sortInts(a);
    EXPECT_EQ(std::vector<int>(a, a + 5), (std::vector<int>{4, -2, 3, 7, 9}));
}

TEST_F(Calendar, RangeSpecsAndPicks) {
    int from, to, step;
    rangeSpec last2 = {-2, -1, 1};
    resolveSpec(&last2, &from, &to, &step, 10);
    EXPECT_EQ(from, 9);
    EXPECT_EQ(to, 10);
    rangeSpec open = {3, CAL_NO_DATE, 2};
    resolveSpec(&open, &from, &to, &step, 10);
    EXPECT_EQ(to, 10);
    EXPECT_EQ(step, 2);
    resolveSpec(nullptr, &from, &to, &step, 7);
    EXPECT_EQ(from, 1);
    EXPECT_EQ(to, 7);

    rangeSpec odd = {1, CAL_NO_DATE, 2};
    EXPECT_EQ(take(pickNth(&odd, allDays(20190001, 20190006))),
              (std::vector<int>{20190001, 20190003, 20190005}));
    EXPECT_EQ(take(pickNth(&last2, allDays(20190001, 20190006))),
              (std::vector<int>{20190005, 20190006}));
}

TEST_F(Calendar, ExpressionsEvaluateToTheirDays) {
    const int wk1 = 20190006, wk2 = 20190012;  // Sunday 6 .. Saturday 12 January 2019
    // Every Monday, and its negation over one week.
    calExpr* mondays = specNode(nullptr, nullptr, dayKind(1));
    EXPECT_EQ(take(evalCalExpr(wk1, wk2, mondays)), std::vector<int>{20190007});
    calExpr* notMonday = op(CAL_NOT, mondays);
    std::vector<int> others = take(evalCalExpr(wk1, wk2, notMonday));
    EXPECT_EQ(others.size(), 6u);
    EXPECT_EQ(std::count(others.begin(), others.end(), 20190007), 0);
    freeCalExpr(notMonday);

    // (mon && tue) || wed holds every Wednesday; mon && (tue || wed) holds nothing.
    calExpr* grouped = op(
        CAL_OR,
        op(CAL_AND, specNode(nullptr, nullptr, dayKind(1)), specNode(nullptr, nullptr, dayKind(2))),
        specNode(nullptr, nullptr, dayKind(3)));
    EXPECT_EQ(take(evalCalExpr(20190001, 20190031, grouped)),
              (std::vector<int>{20190002, 20190009, 20190016, 20190023, 20190030}));
    freeCalExpr(grouped);
    calExpr* right = op(
        CAL_AND, specNode(nullptr, nullptr, dayKind(1)),
        op(CAL_OR, specNode(nullptr, nullptr, dayKind(2)), specNode(nullptr, nullptr, dayKind(3))));
    EXPECT_TRUE(take(evalCalExpr(20190001, 20190031, right)).empty());
    freeCalExpr(right);

    // 2019, January to March, Mondays: 12 days, from 7 January to 25 March.
    calExpr* q1 = specNode(years(YEAR_NUMBERED, 2019, 2019), period(PERIOD_MONTHS, pick(1, 3, 1)),
                           dayKind(1));
    std::vector<int> q1Days = take(evalCalExpr(20180001, 20201131, q1));
    ASSERT_EQ(q1Days.size(), 12u);
    EXPECT_EQ(q1Days.front(), 20190007);
    EXPECT_EQ(q1Days.back(), 20190225);
    freeCalExpr(q1);

    // The first day of the first month of 2019.
    calExpr* first =
        specNode(years(YEAR_NUMBERED, 2019, 2019), period(PERIOD_NTH_MONTH, pick(1, 1, 1)),
                 dayKind(DAY_PICKED, 0, 0, pick(1, 1, 1)));
    EXPECT_EQ(take(evalCalExpr(20180001, 20201131, first)), std::vector<int>{20190001});
    freeCalExpr(first);

    // Last day of each quarter of 2019, days 1-5 of the month in one month,
    // week days Monday..Friday of one week.
    daySpec* lastDay = dayKind(DAY_PICKED, 0, 0, pick(-1, -1, 1));
    calExpr* quarters =
        specNode(years(YEAR_NUMBERED, 2019, 2019), period(PERIOD_QUARTERS), lastDay);
    EXPECT_EQ(take(evalCalExpr(20180001, 20201131, quarters)),
              (std::vector<int>{20190231, 20190530, 20190830, 20191131}));
    freeCalExpr(quarters);
    calExpr* firstFive = specNode(nullptr, nullptr, dayKind(DAY_OF_MONTH, 1, 5));
    EXPECT_EQ(take(evalCalExpr(20190001, 20190031, firstFive)).size(), 5u);
    freeCalExpr(firstFive);
    calExpr* workdays = specNode(nullptr, nullptr, dayKind(DAY_WEEKDAYS, 2, 6));
    EXPECT_EQ(take(evalCalExpr(wk1, wk2, workdays)),
              (std::vector<int>{20190007, 20190008, 20190009, 20190010, 20190011}));
    freeCalExpr(workdays);

    // A day reached by two day specifications is listed once: Tuesday 1
    // January 2019 is both a Tuesday and the first of the month.
    daySpec* tue = dayKind(2);
    tue->next = dayKind(DAY_OF_MONTH, 1, 1);
    calExpr* both = specNode(nullptr, nullptr, tue);
    EXPECT_EQ(take(evalCalExpr(20190001, 20190001, both)), std::vector<int>{20190001});
    freeCalExpr(both);

    // Explicit dates, restricted to the span.
    calExpr* dates = op(CAL_DATES, nullptr);
    dates->dates = addDay(20190010, addDay(20190003, addDay(20181130, nullptr)));
    EXPECT_EQ(take(evalCalExpr(20190001, 20190031, dates)), (std::vector<int>{20190003, 20190010}));
    int* array = nullptr;
    EXPECT_EQ(calendarDayArray(dates, 20180001, 20191131, &array), 3);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array[0], 20181130);
    free(array);
    freeCalExpr(dates);

    // Fiscal years start in August: fiscal 2019 is 1 August 2018 .. 31 July 2019.
    calExpr* fiscal = specNode(years(YEAR_FISCAL_NUMBERED, 2019, 2019), nullptr,
                               dayKind(DAY_PICKED, 0, 0, pick(1, 1, 1)));
    EXPECT_EQ(take(evalCalExpr(20170001, 20201131, fiscal)), std::vector<int>{20180701});
    freeCalExpr(fiscal);
}

TEST_F(Calendar, TodayAndNeighbours) {
    pfClockSet(1797206400 + 3600, 0);  // Monday 14 December 2026
    auto* cal = zalloc<calendarRec>();
    cal->expr = specNode(nullptr, nullptr, dayKind(1));  // Mondays
    updateCalendarToday(cal, todayDate());
    EXPECT_EQ(cal->holdsToday, 1);
    EXPECT_EQ(cal->prevDay, 20261107);
    EXPECT_EQ(cal->nextDay, 20261121);
    updateCalendarToday(cal, 20261115);  // a Tuesday
    EXPECT_EQ(cal->holdsToday, 0);
    EXPECT_EQ(cal->prevDay, 20261114);

    int from = 0, to = 0;
    dayNode* days = calendarDays(cal, &from, &to);
    EXPECT_EQ(from, 20250001);
    EXPECT_EQ(to, 20281131);
    int prev, today, next;
    nearestDays(days, &prev, &today, &next);
    EXPECT_EQ(today, 20261114);
    EXPECT_EQ(prev, 20261107);
    EXPECT_EQ(next, 20261121);
    releaseDays(days);
    nearestDays(nullptr, &prev, &today, &next);
    EXPECT_EQ(next, CAL_NO_DATE);
    EXPECT_EQ(today, 0);

    EXPECT_EQ(touchCalendar(cal), cal);
    EXPECT_EQ(cal->refCount, 1);
    cal->status = -1;
    EXPECT_EQ(touchCalendar(cal), nullptr);
    cal->holdsToday = 7;
    updateCalendarToday(cal, 20261114);  // an invalid calendar is left alone
    EXPECT_EQ(cal->holdsToday, 7);
    freeCalendar(cal);
}

}  // namespace
