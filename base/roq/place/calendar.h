// Calendar dates and calendar evaluation.  A calendar is a named expression
// over days; evaluating it over a span gives the sorted set of days
// (base/roq/place/dayset.h) on which it holds.  The daemon itself only uses
// the time parser (parseHourMin, through the time windows); the rest serves
// programs that host calendars.
//
// Dates are ints YYYYMMDD with a zero-based month: year x 10000 + month x
// 100 + day (15 January 2019 is 20190015).  0 and 2147483647 mean no date.
// Times of day are hh x 100 + mm.  Before 1752 every fourth year is a leap
// year; from then on the Gregorian rule holds.
//
// Records are malloc'd and freed by the free functions below.  Main thread
// only: the error number, the day pool and formatDate's buffer are
// process-wide.
#pragma once

#include <ctime>

#include "base/roq/conf/timewindow.h"
#include "base/roq/place/dayset.h"

enum { CAL_NO_DATE = 2147483647 };

// Calendar error numbers.
enum {
    CALE_YEAR = 1,    // invalid year
    CALE_MONTH = 2,   // month error
    CALE_DAY = 3,     // day or week-day error
    CALE_CAL = 4,     // unknown or invalid calendar reference
    CALE_SYNTAX = 5,  // syntax or range error
    CALE_NOMEM = 7,   // out of memory
};
extern int calerrno;

// The fiscal year starts on day 1 of this month index (7, August): fiscal
// year Y runs from that day in Y - 1 to the last day of the month before in Y.
extern int fiscalStartMonth;

// A selection of the from-th to the to-th element, every step-th; negative
// bounds count from the end (-1 the last); to 2147483647 means no limit.
struct rangeSpec {
    int from;
    int to;
    int step;
};

// A span of days made while expanding year and period selections.
struct dateRange {
    int kind;  // the kind of selection that made it
    int from;
    int to;
    dateRange* next;
};

// Year selection kinds.
enum {
    YEAR_FISCAL_NUMBERED = 1,  // the years of range, as fiscal years
    YEAR_NUMBERED = 2,         // the years of range
    YEAR_ALL = 3,              // every year of the span
    YEAR_ALL_FISCAL = 4,       // every fiscal year of the span
    YEAR_DATES = 5,            // the explicit range from..to (dates)
};
struct yearSpec {
    int kind;
    rangeSpec range;  // kinds 1 and 2: years (negatives from the year after the span's end)
    int from, to;     // kind 5: dates
    yearSpec* next;
};

// Period selection kinds: 0..11 one month (January..December), and:
enum {
    PERIOD_WEEKS = 12,      // the picked weeks of the year range
    PERIOD_NTH_MONTH = 13,  // the picked months counted within the year range
    PERIOD_MONTHS = 14,     // months by number 1..12 (negatives + 13)
    PERIOD_ALL_MONTHS = 15,
    PERIOD_QUARTERS = 16,  // quarter q: months 3q - 2 .. 3q of the range
};
struct periodSpec {
    int kind;
    rangeSpec* pick;  // may be null: every one
    periodSpec* next;
};

struct calendarRec;

// Day selection kinds: 0..6 one week day (0 Sunday), and:
enum {
    DAY_OF_MONTH = 7,  // days of the month from..to (1..31)
    DAY_WEEKDAYS = 8,  // week days from..to (1 Sunday .. 7 Saturday)
    DAY_PICKED = 9,    // every day, then the pick
    DAY_EVERY = 10,
    DAY_CALENDAR = 11,  // another calendar (ref)
};
struct daySpec {
    int kind;
    int from, to;      // kinds 7 and 8
    rangeSpec* pick;   // applied to the days made; may be null
    calendarRec* ref;  // kind 11
    char* refName;     // kind 11: the name as written
    daySpec* next;
};

struct calSpec {
    yearSpec* years;      // may be empty
    periodSpec* periods;  // may be empty
    daySpec* days;
};

// Expression node kinds.
enum { CAL_SPEC = 0, CAL_NOT = 1, CAL_AND = 2, CAL_OR = 3, CAL_MINUS = 4, CAL_DATES = 5 };
struct calExpr {
    int kind;
    calExpr* left;  // NOT's child is left
    calExpr* right;
    calSpec* sel;    // kind 0
    dayNode* dates;  // kind 5, sorted
};

struct calendarRec {
    char* name;
    calExpr* expr;
    int status;      // -1 invalid: yields nothing
    int refCount;    // raised when another calendar refers to it
    int prevDay;     // last day before today on which it held; 0 none
    int nextDay;     // next day after today on which it holds; 0 none
    int holdsToday;  // 1 when it holds today
};

// The host program's release hook for kind-11 references (none in roq).
extern void (*calReleaseHook)(calendarRec* cal);

// Encodings.
int makeDate(int year, int month, int day);
int makeHourMin(int hour, int minute);
int isLeapYear(int year);
// Days in a month index of a year.
int monthDays(int month, int year);
// The date n days later (earlier for n < 0).
int addDays(int date, int n);
// 1-based day of the year.
int dayOfYear(int day, int month, int year);
// 0 Sunday .. 6 Saturday.
int weekDay(int day, int month, int year);
int dateOf(time_t t);
int todayDate();
int hourMinOf(time_t t);
// Months from the first date's to the second's, both counted.
int monthsBetween(int d1, int d2);
// 7-day steps from d1 that stay at or before d2, plus 1 when d2's week day
// is before d1's.
int weeksBetween(int d1, int d2);

// Every day from a to b.
dayNode* allDays(int a, int b);
// Applies sel to a count max (negatives become max + value + 1, to capped
// at max); no sel is 1..max step 1.
void resolveSpec(const rangeSpec* sel, int* from, int* to, int* step, int max);
// The picked days of a set (consumes it).
dayNode* pickNth(const rangeSpec* sel, dayNode* days);

dateRange* newDateRange(int kind, int from, int to, dateRange* next);
// Appends list b to list a; the head.
dateRange* appendList(dateRange* a, dateRange* b);
void freeDateRanges(dateRange* list);
// One range per month index m1..m2 that the range covers, whole months.
dateRange* monthRanges(const dateRange* range, int m1, int m2);
// First day of the i-th month of the range to the last day of the j-th.
dateRange* nthMonthRange(const dateRange* range, int i, int j);
// The Sunday that starts week i to the Saturday that ends week j, weeks
// counted from the range's first day.
dateRange* nthWeekRange(const dateRange* range, int i, int j);
// The ranges of the year selections over the span a..b.
dateRange* yearRanges(int a, int b, const yearSpec* years);
// The ranges of the period selections within one year range.
dateRange* periodRanges(const dateRange* yearRange, const periodSpec* periods);
// The days of one day selection in [a, b].
dayNode* daysInRange(int a, int b, const daySpec* sel);

dayNode* evalCalSpec(int a, int b, const calSpec* sel);
dayNode* evalCalExpr(int a, int b, const calExpr* tree);
// The days from 1 January of last year to 31 December of the year after next.
dayNode* calendarDays(const calendarRec* cal, int* from, int* to);
// The days of [a, b] as a malloc'd array; the count, or -1 without memory.
int calendarDayArray(const calExpr* tree, int a, int b, int** array);
// Sets the holds-today flag and the previous and next days for the date.
void updateCalendarToday(calendarRec* cal, int date);
// Today's date when listed (else 0), the largest before (else 0) and the
// smallest after today (else 2147483647).
void nearestDays(const dayNode* days, int* prev, int* today, int* next);

// "Tue Jan 15 2019" style text in one process-wide buffer.
const char* formatDate(int date);

// The time as hours + minutes / 60 in a double (parseDayTime's float form;
// both read the fields with parseHourMin, base/roq/conf/timewindow.h).
int parseDayTimeD(const char* text, double* hour, int* day);

// Sorts array[1..array[0]] ascending.
void sortInts(int* array);

void freeCalExpr(calExpr* tree);
void freeCalSpec(calSpec* sel);
void freeCalendar(calendarRec* cal);
// Null for an invalid calendar, else the calendar with its count raised.
calendarRec* touchCalendar(calendarRec* cal);
