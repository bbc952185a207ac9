// The calendar languages: scanner tokens, expressions evaluated to days,
// the error texts, time lists, index lists and calendar names.
#include "base/roq/place/calexpr.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

class CalExprTest : public ::testing::Test {
  protected:
    void SetUp() override { resetCalExpr_(); }
    void TearDown() override {
        resetCalExpr_();
        freeDayPool();
    }
};

std::vector<int> takeDays(dayNode* set) {
    std::vector<int> out;
    for (const dayNode* d = set; d; d = d->next)
        out.push_back(d->value);
    releaseDays(set);
    return out;
}

// The days the expression holds in [a, b]; fails the test on a parse error.
std::vector<int> daysOf(const std::string& text, int a, int b) {
    const char* msg = nullptr;
    calExpr* tree = parseCalendarExpr(text.c_str(), &msg);
    EXPECT_NE(tree, nullptr) << text << ": " << (msg ? msg : "");
    std::vector<int> days = takeDays(evalCalExpr(a, b, tree));
    freeCalExpr(tree);
    return days;
}

TEST_F(CalExprTest, TokensAndTheirCodes) {
    struct Case {
        const char* text;
        int code;
        const char* kept;
    } cases[] = {
        {"12", CALT_NUMBER, "12"},
        {"1.5", CALT_REAL, "1.5"},
        {"3.", CALT_REAL, "3."},
        {"Mon", CALT_MON, "Mon"},
        {"SUNDAY", CALT_SUN, "SUNDAY"},
        {"tuesday", 5, "tuesday"},
        {"jan", CALT_JAN, "jan"},
        {"May", 15, "May"},
        {"September", 19, "September"},
        {"december", CALT_DEC, "december"},
        {"yy", CALT_YY, "yy"},
        {"FY", CALT_FY, "FY"},
        {"week", CALT_WEEK, "week"},
        {"month", CALT_MONTH, "month"},
        {"quarter", CALT_QUARTER, "quarter"},
        {"Day", CALT_DAY, "Day"},
        {"||", CALT_OR, "||"},
        {"&&", CALT_AND, "&&"},
        {"<=", CALT_LE, "<="},
        {">=", CALT_GE, ">="},
        {"!", CALT_NOT, "!"},
        {"==", CALT_NOT, "=="},
        {"..", CALT_DOTDOT, ".."},
        {"h", CALT_H, "h"},
        {"M", CALT_M, "M"},
        {"'a b'", CALT_STRING, "a b"},
        {"\"say \\\"hi\\\"\"", CALT_STRING, "say \"hi\""},
        {"Work_days2", CALT_NAME, "Work_days2"},
        {"range", CALT_RANGE, "range"},
        {"dates", CALT_DATES, "dates"},
        {"(", CALT_DATES, "("},
        {"*", '*', "*"},
        {"@", '@', "@"},
        {"|", '|', "|"},
        {"  \t\n mon", CALT_MON, "mon"},
        {"# 12 cal.def\nfri", 8, "fri"},
        {"mon # 3 x", CALT_MON, "mon"},
        {"", CALT_END, ""},
        {"zzzz", CALT_NAME, "zzzz"},
        {"aaa", CALT_NAME, "aaa"},
    };
    for (const Case& c : cases) {
        char kept[64];
        EXPECT_EQ(scanCalToken_(c.text, kept, sizeof kept), c.code) << c.text;
        EXPECT_STREQ(kept, c.kept) << c.text;
    }
    // Every spelling of every week day and month.
    const char* const longNames[] = {"monday",    "tuesday", "wednesday", "thursday", "friday",
                                     "saturday",  "sunday",  "january",   "february", "march",
                                     "april",     "may",     "june",      "july",     "august",
                                     "september", "october", "november",  "december"};
    const char* const shortNames[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun",
                                      "jan", "feb", "mar", "apr", "may", "jun", "jul",
                                      "aug", "sep", "oct", "nov", "dec"};
    for (int i = 0; i < 19; i++) {
        EXPECT_EQ(scanCalToken_(longNames[i], nullptr, 0), CALT_MON + i) << longNames[i];
        EXPECT_EQ(scanCalToken_(shortNames[i], nullptr, 0), CALT_MON + i) << shortNames[i];
    }
}

TEST_F(CalExprTest, ExpressionsGiveTheirDays) {
    // 6 .. 12 January 2019 is one week, Sunday to Saturday.
    const int sun = 20190006, sat = 20190012;
    struct Case {
        const char* text;
        int a, b;
        std::vector<int> days;
    } cases[] = {
        {"(mon && tue) || wed", sun, sat, {20190009}},
        {"mon && tue || wed", sun, sat, {}},
        {"mon || tue", sun, sat, {20190007, 20190008}},
        {"! mon && tue",
         sun,
         sat,
         {20190006, 20190007, 20190008, 20190009, 20190010, 20190011, 20190012}},
        {"!mon", sun, sat, {20190006, 20190008, 20190009, 20190010, 20190011, 20190012}},
        {"!mon || tue", sun, sat, {20190006, 20190009, 20190010, 20190011, 20190012}},
        {"mon, wed", sun, sat, {20190007, 20190009}},
        {"MON-Wed", sun, sat, {20190007, 20190008, 20190009}},
        {"fri-", sun, sat, {20190011, 20190012}},
        {"((sat))", sun, sat, {20190012}},
        {"*", sun, 20190007, {20190006, 20190007}},
        {"1-5", 20190001, 20190031, {20190001, 20190002, 20190003, 20190004, 20190005}},
        {"30-", 20190028, 20190101, {20190030, 20190031}},
        {"2, 4", sun, sat, {}},
        {"*:*:*", 20190001, 20190003, {20190001, 20190002, 20190003}},
        {"yy(2019):month(1):day(1)", 20180001, 20201131, {20190001}},
        {"2019,2021:jan:1", 20180001, 20211131, {20190001, 20210001}},
        {"2019:1,3:15", 20180001, 20201131, {20190015, 20190215}},
        {"2019:*:31", 20190001, 20190331, {20190031, 20190231}},
        {"2019:quarter(2):day(1)", 20180001, 20201131, {20190301}},
        {"2019:month(-1):day(-1)", 20180001, 20201131, {20191131}},
        {"2019:week(2):sat", 20180001, 20201131, {20190012}},
        {"2019:jan-feb:mon(1)", 20180001, 20201131, {20190007, 20190104}},
        {"2019:nov-:1", 20180001, 20201131, {20191001, 20191101}},
        {"fy(2020):jan:1", 20180001, 20201131, {20200001}},
        {"range(1/30/2019, 2/1/2019):*", 20180001, 20201131, {20190030, 20190031, 20190101}},
        {"(1/15/2019, 2/1/2019)", 20180001, 20201131, {20190015, 20190101}},
        {"(2/1/19)", 19190001, 19191131, {19190101}},
        {"dates 1/15/2019)", 20180001, 20201131, {20190015}},
        {"(1/15/2019) || 2019:jan:16", 20180001, 20201131, {20190015, 20190016}},
        {"day(2)", sun, sat, {20190007}},
        // Steps as large as an int.
        {"yy(2019,*,2147483647):jan:1", 20180001, 20201131, {20190001}},
        {"2019:quarter(1,*,2147483647):1", 20180001, 20201131, {20190001, 20190101, 20190201}},
        {"2019:week(1,*,2147483647):sat", 20180001, 20201131, {20190005}},
        {"2019:month(1,*,2147483647):1", 20180001, 20201131, {20190001}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(daysOf(c.text, c.a, c.b), c.days) << c.text;

    // Every Monday of January to March 2019: twelve of them.
    std::vector<int> mondays = daysOf("2019:jan-mar:mon", 20180001, 20201131);
    ASSERT_EQ(mondays.size(), 12u);
    EXPECT_EQ(mondays.front(), 20190007);
    EXPECT_EQ(mondays.back(), 20190225);
}

// The host's calendars, for references.
std::map<std::string, calendarRec*>* gCalendars = nullptr;
std::vector<std::string>* gLookedUp = nullptr;

calendarRec* lookup(const char* name) {
    gLookedUp->push_back(name);
    auto it = gCalendars->find(name);
    return it == gCalendars->end() ? nullptr : it->second;
}

TEST_F(CalExprTest, CalendarReferencesGoThroughTheHostLookup) {
    calendarRec meetings = {};
    meetings.expr = parseCalendarExpr("mon", nullptr);
    ASSERT_NE(meetings.expr, nullptr);
    calendarRec broken = {};
    broken.status = -1;
    std::map<std::string, calendarRec*> cals = {{"meet@ops", &meetings}, {"broken@SYS", &broken}};
    std::vector<std::string> looked;
    gCalendars = &cals;
    gLookedUp = &looked;
    calLookupHook = lookup;
    calDefaultOwner = "ops";

    calExpr* tree = parseCalendarExpr("meet || fri", nullptr);
    ASSERT_NE(tree, nullptr) << calErrorText();
    EXPECT_EQ(looked, (std::vector<std::string>{"meet", "meet@ops"}));
    EXPECT_EQ(meetings.refCount, 1);
    EXPECT_EQ(takeDays(evalCalExpr(20190006, 20190012, tree)),
              (std::vector<int>{20190007, 20190011}));
    EXPECT_STREQ(tree->left->sel->days->refName, "meet");
    freeCalExpr(tree);

    looked.clear();
    const char* msg = nullptr;
    EXPECT_EQ(parseCalendarExpr("broken", &msg), nullptr);
    EXPECT_EQ(looked, (std::vector<std::string>{"broken", "broken@ops", "broken@SYS"}));
    EXPECT_EQ(calerrno, CALE_CAL);
    // Found but invalid: the text without the leading blank.
    const std::string m = msg;
    const std::string want = "\":  calendar invalid/non-exist <broken>";
    EXPECT_EQ(m.substr(m.size() - want.size()), want) << m;

    // An owner written in the name is looked up as written.
    looked.clear();
    EXPECT_EQ(parseCalendarExpr("meet@hr", &msg), nullptr);
    EXPECT_EQ(looked.front(), "meet@hr");
    EXPECT_NE(std::string(msg).find(" calendar invalid/non-exist <meet@hr>"), std::string::npos);

    freeCalExpr(meetings.expr);
    gCalendars = nullptr;
    gLookedUp = nullptr;
}

TEST_F(CalExprTest, ErrorTexts) {
    struct Case {
        const char* text;
        int calErr;
        const char* message;  // the message after the location
    } cases[] = {
        {"(1/32/2019)", CALE_DAY, " day error <32>"},
        {"(13/1/2019)", CALE_MONTH, " month error <13>"},
        {"(1/1/10000)", CALE_YEAR, "Invalid Year spec 10000 "},
        {"(1/1/-5)", CALE_YEAR, "Invalid Year spec -5 "},
        {"(99999999999/99999999999/99999999999)", CALE_MONTH, " month error <2147483647>"},
        {"(1/0/2019, 13/1/2019)", CALE_MONTH, " month error <13>"},
        {"5-1", CALE_SYNTAX, " range error <5-1>"},
        {"40", CALE_DAY, " day error <40>"},
        {"20-40", CALE_DAY, " day error <20-40>"},
        {"1800:*:*", CALE_YEAR, "Invalid Year spec 1800-1800 \n"},
        {"yy(1800):*:*", CALE_YEAR, "Invalid Year spec 1800 "},
        {"2019:13:1", CALE_MONTH, " month error <13>"},
        {"2019:0-3:1", CALE_MONTH, " month error <0-3>"},
        {"2019:feb-jan:1", CALE_MONTH, " month error <2-1>"},
        {"fri-mon", CALE_DAY, " week day error <6-2>"},
        {"nosuch", CALE_CAL, " calendar invalid/non-exist <nosuch>"},
        {"mon &&", CALE_SYNTAX, "syntax error"},
        {"dates(1/1/2019)", CALE_SYNTAX, "syntax error"},
        {"(mon", CALE_SYNTAX, "syntax error"},
        {"mon)", CALE_SYNTAX, "syntax error"},
        {"*,1", CALE_SYNTAX, "syntax error"},
        {"mon,1", CALE_SYNTAX, "syntax error"},
        {"2019:week(1),month(2):1", CALE_SYNTAX, "syntax error"},
        {"yy(2019)", CALE_SYNTAX, "syntax error"},
        {"", CALE_SYNTAX, "syntax error"},
        {"mon tue", CALE_SYNTAX, "syntax error"},
        {"mon(1,2)", CALE_SYNTAX, "syntax error"},
        {"(1/1)", CALE_SYNTAX, "syntax error"},
        // A syntax error after a semantic one: the syntax error is told.
        {"40 &&", CALE_SYNTAX, "syntax error"},
    };
    for (const Case& c : cases) {
        const char* msg = nullptr;
        EXPECT_EQ(parseCalendarExpr(c.text, &msg), nullptr) << c.text;
        EXPECT_EQ(calerrno, c.calErr) << c.text;
        const std::string m = msg;
        const std::string want = c.message;
        ASSERT_GE(m.size(), want.size()) << c.text << ": " << m;
        EXPECT_EQ(m.substr(m.size() - want.size()), want) << c.text << ": " << m;
        EXPECT_EQ(m.rfind("[error ", 0), 0u) << m;
        EXPECT_STREQ(calErrorText(), msg);
    }
}

TEST_F(CalExprTest, MessagesCountAndLocateTheError) {
    const char* msg = nullptr;
    EXPECT_EQ(parseCalendarExpr("mon && )", &msg), nullptr);
    EXPECT_STREQ(msg, "[error 1] line 1 near \")\":  syntax error");

    // The last semantic error remains, counted.
    EXPECT_EQ(parseCalendarExpr("(1/32/2019, 13/1/2019)", &msg), nullptr);
    EXPECT_STREQ(msg, "[error 2] line 1 near \"2019)\":   month error <13>");

    // A line marker gives the file (without "./") and the line; the input
    // after the token is shown up to 8 characters.
    EXPECT_EQ(parseCalendarExpr("# 7 ./cal.def\nmon &&\n  ) || tue wed", &msg), nullptr);
    EXPECT_STREQ(msg, "[error 1] file cal.def, line 8 near \") || tue \":  syntax error");

    // A good parse leaves no message.
    calExpr* tree = parseCalendarExpr("mon", &msg);
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(msg, "");
    EXPECT_EQ(calerrno, 0);
    freeCalExpr(tree);
}

TEST_F(CalExprTest, DeepNestingStopsAtTheCap) {
    struct Case {
        const char* open;
        const char* close;
    } cases[] = {{"(", ")"}, {"!", ""}, {"mon || ", ""}};
    auto nested = [](const Case& c, int n) {
        std::string text;
        for (int i = 0; i < n; i++)
            text += c.open;
        text += "tue";
        for (int i = 0; i < n; i++)
            text += c.close;
        return text;
    };
    for (const Case& c : cases) {
        const char* msg = nullptr;
        EXPECT_EQ(parseCalendarExpr(nested(c, CAL_MAX_DEPTH + 5).c_str(), &msg), nullptr) << c.open;
        EXPECT_NE(std::string(msg).find("yacc stack overflow"), std::string::npos) << msg;
        EXPECT_EQ(calerrno, CALE_SYNTAX);

        calExpr* tree = parseCalendarExpr(nested(c, CAL_MAX_DEPTH / 2).c_str(), &msg);
        EXPECT_NE(tree, nullptr) << c.open << ": " << msg;
        freeCalExpr(tree);
    }
}

TEST_F(CalExprTest, TimeLists) {
    std::vector<int> allHours, allMinutes;
    for (int i = 0; i < 24; i++)
        allHours.push_back(i);
    for (int i = 0; i < 60; i++)
        allMinutes.push_back(i);
    struct Case {
        const char* text;
        int rc;
        const char* name;
        std::vector<int> hours, minutes;
        int duration;
    } cases[] = {
        {"8-10:0,30", 0, nullptr, {8, 9, 10}, {0, 30}, 0},
        {"ops@sys:*:0 'run' 2 h", 0, "ops@sys", allHours, {0}, 120},
        {"cal:9:15 \"run\" 45", 0, "cal", {9}, {15}, 45},
        {"9:15 'x' 45 m", 0, nullptr, {9}, {15}, 45},
        {"9:*", 0, nullptr, {9}, allMinutes, 0},
        {"10-8:0", 0, nullptr, {}, {0}, 0},
        {"24:60", 0, nullptr, {24}, {60}, 0},
        {"25:0", -1, nullptr, {}, {}, 0},
        {"9:61", -1, nullptr, {}, {}, 0},
        {"0-300:0", -1, nullptr, {}, {}, 0},
        {"9", -1, nullptr, {}, {}, 0},
        {"9:0 'x'", -1, nullptr, {}, {}, 0},
        {"9:0 3", -1, nullptr, {}, {}, 0},
        {"a@:9:0", -1, nullptr, {}, {}, 0},
        {"9-:0", -1, nullptr, {}, {}, 0},
    };
    for (const Case& c : cases) {
        char* name = nullptr;
        int* hours = nullptr;
        int* minutes = nullptr;
        int duration = -1;
        ASSERT_EQ(parseTimeList(c.text, &name, &hours, &minutes, &duration), c.rc) << c.text;
        if (c.rc != 0) {
            EXPECT_EQ(hours, nullptr);
            EXPECT_EQ(name, nullptr);
            EXPECT_NE(std::string(calErrorText()).find("error"), std::string::npos) << c.text;
            continue;
        }
        EXPECT_STREQ(name, c.name) << c.text;
        EXPECT_EQ(std::vector<int>(hours + 1, hours + 1 + hours[0]), c.hours) << c.text;
        EXPECT_EQ(std::vector<int>(minutes + 1, minutes + 1 + minutes[0]), c.minutes) << c.text;
        EXPECT_EQ(duration, c.duration) << c.text;
        free(name);
        free(hours);
        free(minutes);
    }
    // An hour out of bounds names its item.
    char* name;
    int *hours, *minutes, duration;
    EXPECT_EQ(parseTimeList("20-30:0", &name, &hours, &minutes, &duration), -1);
    EXPECT_NE(std::string(calErrorText()).find(" range error <20-30>"), std::string::npos)
        << calErrorText();
}

TEST_F(CalExprTest, IndexLists) {
    struct Case {
        const char* text;
        int rc;
        std::vector<std::vector<int>> items;
        int count;
        const char* error;
    } cases[] = {
        {"[1-10:2,15]", 0, {{1, 10, 2}, {15, 15, 1}}, 0, nullptr},
        {"[-4, 7-]", 0, {{1, 4, 1}, {7, INT_MAX, 1}}, 0, nullptr},
        {"[3] 'n' 8", 0, {{3, 3, 1}}, 8, nullptr},
        {"[2-:3]", 0, {{2, INT_MAX, 3}}, 0, nullptr},
        {"[0-3]", 1, {}, 0, "boundary error"},
        {"[5-2]", 1, {}, 0, "boundary error"},
        {"[3:0]", 1, {}, 0, "boundary error"},
        {"[-0]", 1, {}, 0, "boundary error"},
        {"[1", 1, {}, 0, "syntax error"},
        {"1", 1, {}, 0, "syntax error"},
        {"[]", 1, {}, 0, "syntax error"},
        {"[1] 'n'", 1, {}, 0, "syntax error"},
        {"[1] x", 1, {}, 0, "syntax error"},
    };
    for (const Case& c : cases) {
        rangeSpec* list = nullptr;
        int n = -1, count = -1;
        ASSERT_EQ(parseIndexList(c.text, &list, &n, &count), c.rc) << c.text;
        if (c.rc != 0) {
            EXPECT_EQ(list, nullptr);
            const std::string m = calErrorText();
            EXPECT_EQ(m.substr(m.size() - strlen(c.error)), c.error) << c.text << ": " << m;
            continue;
        }
        std::vector<std::vector<int>> got;
        for (int i = 0; i < n; i++)
            got.push_back({list[i].from, list[i].to, list[i].step});
        EXPECT_EQ(got, c.items) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
        free(list);
    }
}

TEST_F(CalExprTest, CalendarNames) {
    struct Case {
        const char* name;
        int ok;
        const char* message;
    } cases[] = {
        {"holidays", 1, ""},
        {"Work_days2", 1, ""},
        {"holidays@ops", 1, ""},
        {"Monday", 0, "Name cannot be name of week: \"Monday\""},
        {"sun", 0, "Name cannot be name of week: \"sun\""},
        {"jan", 0, "Name cannot be name of month: \"jan\""},
        {"9to5", 0, "Name cannot start with digits: \"9to5\""},
        {"1.5", 0, "Name cannot start with digits: \"1.5\""},
        {"range", 0, "Name cannot be reserved word: \"range\""},
        {"Week", 0, "Name cannot be reserved word: \"Week\""},
        {"h", 0, "Name cannot be reserved word: \"h\""},
        {"dates", 0, "Name cannot be reserved word: \"dates\""},
        {"||x", 0, "Name cannot be reserved word: \"||x\""},
        {"'q'", 0, "Name cannot be reserved word: \"'q'\""},
        {")", 0, "Name cannot be reserved word: \")\""},
        {"", 0, "Name is invalid: \"\""},
        {"  ", 0, "Name is invalid: \"  \""},
        {"a b", 0, "Name is invalid: \"a b\""},
        {"a-b", 0, "Name is invalid: \"a-b\""},
        {"*x", 0, "Name is invalid: \"*x\""},
        {"&", 0, "Name is invalid: \"&\""},
        {"a@b@c", 0, "Name is invalid: \"a@b@c\""},
        {"ops@", 0, "User name is wrong: \"\""},
        {"ops@9x", 0, "User name is wrong: \"9x\""},
        {"ops@mon", 0, "User name is wrong: \"mon\""},
    };
    for (const Case& c : cases) {
        const char* msg = nullptr;
        EXPECT_EQ(checkCalendarName(c.name, &msg), c.ok) << c.name;
        EXPECT_STREQ(msg, c.message) << c.name;
    }
    // The scanner holds nothing of the name afterwards.
    char kept[16];
    EXPECT_EQ(scanCalToken_("wed", kept, sizeof kept), 6);
}

}  // namespace
