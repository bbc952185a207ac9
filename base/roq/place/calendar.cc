// Calendar dates, the expansion of year, period and day selections into
// days, and the evaluation of calendar expressions.
#include "base/roq/place/calendar.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"

int calerrno = 0;
int fiscalStartMonth = 7;
void (*calReleaseHook)(calendarRec* cal) = nullptr;

namespace {

const int kMonthDays[2][13] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0},
};
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int yearOf(int date) {
    return date / 10000;
}
int monthOf(int date) {
    return date / 100 % 100;
}
int dayOf(int date) {
    return date % 100;
}

int lastDayOfMonth(int year, int month) {
    return makeDate(year, month, monthDays(month, year));
}

// The first day of the month that lies n months after (year, month).
int monthStart(int year, int month, int n) {
    int index = year * 12 + month + n;
    return makeDate(index / 12, index % 12, 1);
}

bool noDate(int date) {
    return date == 0 || date == CAL_NO_DATE;
}

// Union of two sets that keeps each day once: evaluation works on sets, and
// a day reached by two selections must not be listed twice.
dayNode* mergeDays(dayNode* x, dayNode* y) {
    dayNode* all = unionDays(x, y);
    for (dayNode* node = all; node != nullptr && node->next != nullptr;) {
        if (node->next->value == node->value) {
            dayNode* dup = node->next;
            node->next = dup->next;
            dup->next = nullptr;
            releaseDays(dup);
        } else {
            node = node->next;
        }
    }
    return all;
}

// Days of [a, b] that satisfy keep, in order.
template <typename Keep>
dayNode* collectDays(int a, int b, Keep keep) {
    dayNode* head = nullptr;
    dayNode** tail = &head;
    if (noDate(a) || noDate(b))
        return nullptr;
    for (int d = a; d <= b; d = addDays(d, 1)) {
        if (!keep(d))
            continue;
        dayNode* node = newDayNode(d);
        if (node == nullptr) {
            calerrno = CALE_NOMEM;
            releaseDays(head);
            return nullptr;
        }
        *tail = node;
        tail = &node->next;
    }
    return head;
}

int weekDayOfDate(int date) {
    return weekDay(dayOf(date), monthOf(date), yearOf(date));
}

// The year range of year Y for a kind: a calendar year, or the fiscal year.
dateRange* yearRange(int kind, int year, bool fiscal, dateRange* next) {
    if (fiscal) {
        int from = makeDate(year - 1, fiscalStartMonth, 1);
        int to = addDays(monthStart(year, fiscalStartMonth, 0), -1);
        return newDateRange(kind, from, to, next);
    }
    return newDateRange(kind, makeDate(year, 0, 1), makeDate(year, 11, 31), next);
}

// Appends r at *tail and moves the tail on; false without memory.
bool append(dateRange*** tail, dateRange* r) {
    if (r == nullptr) {
        calerrno = CALE_NOMEM;
        return false;
    }
    **tail = r;
    while (r->next != nullptr)
        r = r->next;
    *tail = &r->next;
    return true;
}

}  // namespace

int makeDate(int year, int month, int day) {
    return year * 10000 + month * 100 + day;
}

int makeHourMin(int hour, int minute) {
    return hour * 100 + minute;
}

int isLeapYear(int year) {
    if (year % 4 != 0)
        return 0;
    if (year <= 1752)
        return 1;
    return year % 100 != 0 || year % 400 == 0;
}

int monthDays(int month, int year) {
    if (month < 0 || month > 11)
        return 0;
    return kMonthDays[isLeapYear(year)][month];
}

int addDays(int date, int n) {
    int year = yearOf(date), month = monthOf(date), day = dayOf(date);
    while (n > 0) {
        int left = monthDays(month, year) - day;
        if (n <= left) {
            day += n;
            break;
        }
        n -= left + 1;
        day = 1;
        if (++month > 11) {
            month = 0;
            year++;
        }
    }
    while (n < 0) {
        if (-n < day) {
            day += n;
            break;
        }
        n += day;
        if (--month < 0) {
            month = 11;
            year--;
        }
        day = monthDays(month, year);
    }
    return makeDate(year, month, day);
}

int dayOfYear(int day, int month, int year) {
    int n = day;
    for (int m = 0; m < month && m < 12; m++)
        n += monthDays(m, year);
    return n;
}

int weekDay(int day, int month, int year) {
    long before = dayOfYear(0, month, year);
    long y1 = year - 1;
    long n = before + day + static_cast<long>(year) * 365 + y1 / 4 -
             (y1 > 1700 ? y1 / 100 - 17 : 0) + (y1 > 1600 ? (year - 1601) / 400 : 0) - 371;
    n %= 7;
    return static_cast<int>(n < 0 ? n + 7 : n);
}

int dateOf(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return makeDate(tm.tm_year + 1900, tm.tm_mon, tm.tm_mday);
}

int todayDate() {
    return dateOf(pfTime());
}

int hourMinOf(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return makeHourMin(tm.tm_hour, tm.tm_min);
}

int monthsBetween(int d1, int d2) {
    return (yearOf(d2) - yearOf(d1)) * 12 + monthOf(d2) - monthOf(d1) + 1;
}

int weeksBetween(int d1, int d2) {
    int steps = 0;
    for (int d = addDays(d1, 7); d <= d2; d = addDays(d, 7))
        steps++;
    if (weekDayOfDate(d2) < weekDayOfDate(d1))
        steps++;
    return steps;
}

dayNode* allDays(int a, int b) {
    return collectDays(a, b, [](int) { return true; });
}

void resolveSpec(const rangeSpec* sel, int* from, int* to, int* step, int max) {
    if (sel == nullptr) {
        *from = 1;
        *to = max;
        *step = 1;
        return;
    }
    *from = sel->from < 0 ? max + sel->from + 1 : sel->from;
    *to = sel->to < 0 ? max + sel->to + 1 : sel->to;
    if (*to > max)
        *to = max;
    *step = sel->step;
}

dayNode* pickNth(const rangeSpec* sel, dayNode* days) {
    int from, to, step;
    resolveSpec(sel, &from, &to, &step, dayCount(days));
    if (step < 1)
        step = 1;
    dayNode* head = nullptr;
    dayNode** tail = &head;
    int i = 1;
    while (days != nullptr) {
        dayNode* node = days;
        days = days->next;
        node->next = nullptr;
        if (i >= from && i <= to && (i - from) % step == 0) {
            *tail = node;
            tail = &node->next;
        } else {
            releaseDays(node);
        }
        i++;
    }
    return head;
}

dateRange* newDateRange(int kind, int from, int to, dateRange* next) {
    auto* r = static_cast<dateRange*>(calloc(1, sizeof(dateRange)));
    if (r == nullptr) {
        calerrno = CALE_NOMEM;
        return nullptr;
    }
    r->kind = kind;
    r->from = from;
    r->to = to;
    r->next = next;
    return r;
}

dateRange* appendList(dateRange* a, dateRange* b) {
    if (a == nullptr)
        return b;
    dateRange* last = a;
    while (last->next != nullptr)
        last = last->next;
    last->next = b;
    return a;
}

void freeDateRanges(dateRange* list) {
    while (list != nullptr) {
        dateRange* next = list->next;
        free(list);
        list = next;
    }
}

dateRange* monthRanges(const dateRange* range, int m1, int m2) {
    dateRange* head = nullptr;
    dateRange** tail = &head;
    int first = yearOf(range->from) * 12 + monthOf(range->from);
    int last = yearOf(range->to) * 12 + monthOf(range->to);
    for (int i = first; i <= last; i++) {
        int year = i / 12, month = i % 12;
        if (month < m1 || month > m2)
            continue;
        if (!append(&tail, newDateRange(range->kind, makeDate(year, month, 1),
                                        lastDayOfMonth(year, month), nullptr))) {
            freeDateRanges(head);
            return nullptr;
        }
    }
    return head;
}

dateRange* nthMonthRange(const dateRange* range, int i, int j) {
    int year = yearOf(range->from), month = monthOf(range->from);
    int from = monthStart(year, month, i - 1);
    int to = addDays(monthStart(year, month, j), -1);
    return newDateRange(range->kind, from, to, nullptr);
}

dateRange* nthWeekRange(const dateRange* range, int i, int j) {
    int sunday = addDays(range->from, -weekDayOfDate(range->from));
    return newDateRange(range->kind, addDays(sunday, 7 * (i - 1)), addDays(sunday, 7 * (j - 1) + 6),
                        nullptr);
}

dateRange* yearRanges(int a, int b, const yearSpec* years) {
    dateRange* head = nullptr;
    dateRange** tail = &head;
    int firstYear = yearOf(a), lastYear = yearOf(b) + 1;
    for (const yearSpec* y = years; y != nullptr; y = y->next) {
        bool ok = true;
        switch (y->kind) {
            case YEAR_ALL:
            case YEAR_ALL_FISCAL:
                for (int year = firstYear; ok && year <= lastYear; year++)
                    ok = append(&tail,
                                yearRange(y->kind, year, y->kind == YEAR_ALL_FISCAL, nullptr));
                break;
            case YEAR_DATES:
                ok = append(&tail, newDateRange(y->kind, y->from, std::min(y->to, b), nullptr));
                break;
            case YEAR_NUMBERED:
            case YEAR_FISCAL_NUMBERED: {
                // Negative years count back from the year after the span's end.
                int from = y->range.from < 0 ? yearOf(b) + y->range.from + 2 : y->range.from;
                int to = y->range.to < 0 ? yearOf(b) + y->range.to + 2 : y->range.to;
                to = std::min(to, lastYear);
                int step = y->range.step < 1 ? 1 : y->range.step;
                // long: a step from the text may be as large as an int.
                for (long year = from; ok && year <= to; year += step)
                    ok = append(&tail, yearRange(y->kind, static_cast<int>(year),
                                                 y->kind == YEAR_FISCAL_NUMBERED, nullptr));
                break;
            }
            default:
                break;
        }
        if (!ok) {
            freeDateRanges(head);
            return nullptr;
        }
    }
    return head;
}

dateRange* periodRanges(const dateRange* yr, const periodSpec* periods) {
    dateRange* head = nullptr;
    dateRange** tail = &head;
    bool explicitRange = yr->kind == YEAR_DATES;
    for (const periodSpec* p = periods; p != nullptr; p = p->next) {
        int from, to, step;
        bool ok = true;
        switch (p->kind) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
            case 6:
            case 7:
            case 8:
            case 9:
            case 10:
            case 11: {  // that month
                dateRange* r = monthRanges(yr, p->kind, p->kind);
                if (r != nullptr)
                    ok = append(&tail, r);
                break;
            }
            case PERIOD_MONTHS:  // month numbers 1..12; negatives count from December
                resolveSpec(p->pick, &from, &to, &step, 12);
                for (long m = std::max(from, 1); ok && m <= to; m += std::max(step, 1)) {
                    dateRange* r =
                        monthRanges(yr, static_cast<int>(m) - 1, static_cast<int>(m) - 1);
                    if (r != nullptr)
                        ok = append(&tail, r);
                }
                break;
            case PERIOD_ALL_MONTHS: {
                dateRange* r = monthRanges(yr, 0, 11);
                if (r != nullptr)
                    ok = append(&tail, r);
                break;
            }
            case PERIOD_NTH_MONTH:
                resolveSpec(p->pick, &from, &to, &step,
                            explicitRange ? monthsBetween(yr->from, yr->to) : 12);
                for (long i = std::max(from, 1); ok && i <= to; i += std::max(step, 1))
                    ok = append(&tail, nthMonthRange(yr, static_cast<int>(i), static_cast<int>(i)));
                break;
            case PERIOD_WEEKS:
                resolveSpec(p->pick, &from, &to, &step,
                            explicitRange ? weeksBetween(yr->from, yr->to) : 53);
                for (long i = std::max(from, 1); ok && i <= to; i += std::max(step, 1))
                    ok = append(&tail, nthWeekRange(yr, static_cast<int>(i), static_cast<int>(i)));
                break;
            case PERIOD_QUARTERS:
                resolveSpec(p->pick, &from, &to, &step, 4);
                for (long q = std::max(from, 1); ok && q <= to; q += std::max(step, 1))
                    ok = append(&tail, nthMonthRange(yr, static_cast<int>(3 * q - 2),
                                                     static_cast<int>(3 * q)));
                break;
            default:
                break;
        }
        if (!ok) {
            freeDateRanges(head);
            return nullptr;
        }
    }
    return head;
}

dayNode* daysInRange(int a, int b, const daySpec* sel) {
    dayNode* days = nullptr;
    int kind = sel->kind;
    if (kind >= 0 && kind <= 6) {
        days = collectDays(a, b, [kind](int d) { return weekDayOfDate(d) == kind; });
    } else if (kind == DAY_OF_MONTH) {
        days = collectDays(a, b,
                           [sel](int d) { return dayOf(d) >= sel->from && dayOf(d) <= sel->to; });
    } else if (kind == DAY_WEEKDAYS) {
        days = collectDays(a, b, [sel](int d) {
            int w = weekDayOfDate(d);
            return w >= sel->from - 1 && w <= sel->to - 1;
        });
    } else if (kind == DAY_PICKED || kind == DAY_EVERY) {
        days = allDays(a, b);
    } else if (kind == DAY_CALENDAR) {
        if (sel->ref != nullptr && sel->ref->status != -1)
            days = evalCalExpr(a, b, sel->ref->expr);
    }
    if (sel->pick != nullptr)
        days = pickNth(sel->pick, days);
    return days;
}

dayNode* evalCalSpec(int a, int b, const calSpec* sel) {
    if (sel == nullptr)
        return nullptr;
    dateRange* years = nullptr;
    if (sel->years != nullptr)
        years = yearRanges(a, b, sel->years);
    else
        years = newDateRange(YEAR_ALL, a, b, nullptr);
    dayNode* result = nullptr;
    for (const dateRange* yr = years; yr != nullptr; yr = yr->next) {
        if (sel->periods == nullptr) {
            for (const daySpec* d = sel->days; d != nullptr; d = d->next)
                result = mergeDays(result, daysInRange(yr->from, yr->to, d));
            continue;
        }
        dateRange* periods = periodRanges(yr, sel->periods);
        dayNode* inYear = nullptr;
        for (const dateRange* p = periods; p != nullptr; p = p->next)
            for (const daySpec* d = sel->days; d != nullptr; d = d->next)
                inYear = mergeDays(inYear, daysInRange(p->from, p->to, d));
        freeDateRanges(periods);
        result = mergeDays(result, restrictDays(yr->from, yr->to, inYear));
    }
    freeDateRanges(years);
    return result;
}

dayNode* evalCalExpr(int a, int b, const calExpr* tree) {
    if (tree == nullptr)
        return nullptr;
    switch (tree->kind) {
        case CAL_SPEC:
            return restrictDays(a, b, evalCalSpec(a, b, tree->sel));
        case CAL_NOT:
            return minusDays(allDays(a, b), evalCalExpr(a, b, tree->left));
        case CAL_AND:
            return intersectDays(evalCalExpr(a, b, tree->left), evalCalExpr(a, b, tree->right));
        case CAL_OR:
            return mergeDays(evalCalExpr(a, b, tree->left), evalCalExpr(a, b, tree->right));
        case CAL_MINUS:
            return minusDays(evalCalExpr(a, b, tree->left), evalCalExpr(a, b, tree->right));
        case CAL_DATES: {
            dayNode* copy = nullptr;
            dayNode** tail = &copy;
            for (const dayNode* d = tree->dates; d != nullptr; d = d->next) {
                dayNode* node = newDayNode(d->value);
                if (node == nullptr) {
                    calerrno = CALE_NOMEM;
                    releaseDays(copy);
                    return nullptr;
                }
                *tail = node;
                tail = &node->next;
            }
            return restrictDays(a, b, copy);
        }
        default:
            return nullptr;
    }
}

dayNode* calendarDays(const calendarRec* cal, int* from, int* to) {
    int year = yearOf(todayDate());
    *from = makeDate(year - 1, 0, 1);
    *to = makeDate(year + 2, 11, 31);
    if (cal == nullptr || cal->status == -1)
        return nullptr;
    return evalCalExpr(*from, *to, cal->expr);
}

int calendarDayArray(const calExpr* tree, int a, int b, int** array) {
    *array = nullptr;
    dayNode* days = evalCalExpr(a, b, tree);
    int n = dayCount(days);
    if (n > 0) {
        *array = static_cast<int*>(malloc(sizeof(int) * static_cast<size_t>(n)));
        if (*array == nullptr) {
            calerrno = CALE_NOMEM;
            releaseDays(days);
            return -1;
        }
        int i = 0;
        for (const dayNode* d = days; d != nullptr; d = d->next)
            (*array)[i++] = d->value;
    }
    releaseDays(days);
    return n;
}

void updateCalendarToday(calendarRec* cal, int date) {
    if (cal == nullptr || cal->status == -1)
        return;
    int year = yearOf(date);
    dayNode* days = evalCalExpr(makeDate(year - 1, 0, 1), makeDate(year + 2, 11, 31), cal->expr);
    cal->holdsToday = 0;
    cal->prevDay = 0;
    cal->nextDay = 0;
    for (const dayNode* d = days; d != nullptr; d = d->next) {
        if (d->value < date) {
            cal->prevDay = d->value;
        } else if (d->value == date) {
            cal->holdsToday = 1;
        } else {
            cal->nextDay = d->value;
            break;
        }
    }
    releaseDays(days);
}

void nearestDays(const dayNode* days, int* prev, int* today, int* next) {
    int now = todayDate();
    *prev = 0;
    *today = 0;
    *next = CAL_NO_DATE;
    for (; days != nullptr; days = days->next) {
        if (days->value < now) {
            *prev = days->value;
        } else if (days->value == now) {
            *today = now;
        } else {
            *next = days->value;
            break;
        }
    }
}

const char* formatDate(int date) {
    static char buf[64];
    int month = monthOf(date), year = yearOf(date);
    if (noDate(date) || month > 11) {
        snprintf(buf, sizeof buf, "    -          ");
        return buf;
    }
    snprintf(buf, sizeof buf, "%s %s %2d %d", kDayNames[weekDay(dayOf(date), month, year)],
             kMonthNames[month], dayOf(date), year);
    return buf;
}

int parseDayTimeD(const char* text, double* hour, int* day) {
    int minutes = 0, hours = 0, d = -1;
    if (parseHourMin(text, &minutes, &hours, &d) < 0)
        return -1;
    *hour = hours + minutes / 60.0;
    *day = d;
    return 0;
}

void sortInts(int* array) {
    if (array == nullptr || array[0] <= 1)
        return;
    std::sort(array + 1, array + 1 + array[0]);
}

void freeCalSpec(calSpec* sel) {
    if (sel == nullptr)
        return;
    for (yearSpec* y = sel->years; y != nullptr;) {
        yearSpec* next = y->next;
        free(y);
        y = next;
    }
    for (periodSpec* p = sel->periods; p != nullptr;) {
        periodSpec* next = p->next;
        free(p->pick);
        free(p);
        p = next;
    }
    for (daySpec* d = sel->days; d != nullptr;) {
        daySpec* next = d->next;
        if (d->kind == DAY_CALENDAR && d->ref != nullptr && calReleaseHook != nullptr)
            calReleaseHook(d->ref);
        free(d->refName);
        free(d->pick);
        free(d);
        d = next;
    }
    free(sel);
}

void freeCalExpr(calExpr* tree) {
    if (tree == nullptr)
        return;
    freeCalExpr(tree->left);
    freeCalExpr(tree->right);
    freeCalSpec(tree->sel);
    releaseDays(tree->dates);
    free(tree);
}

void freeCalendar(calendarRec* cal) {
    if (cal == nullptr)
        return;
    freeCalExpr(cal->expr);
    free(cal->name);
    free(cal);
}

calendarRec* touchCalendar(calendarRec* cal) {
    if (cal == nullptr || cal->status == -1)
        return nullptr;
    cal->refCount++;
    return cal;
}
