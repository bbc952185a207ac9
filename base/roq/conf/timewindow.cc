// Parsing and evaluating time windows.  The day lists are small singly
// linked lists of malloc'd nodes because the slave configuration transfer
// and the host records hand them around as plain list heads.
#include "base/roq/conf/timewindow.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "util/logger.h"

namespace {

// A node for [b, e], or for no time ([25, 25]) when b is not before e; null
// without memory.
dayWindow* newIntervalNode(float b, float e) {
    dayWindow* node = newDayWindow();
    if (node != nullptr && b < e) {
        node->begin = b;
        node->end = e;
    }
    return node;
}

void addToDays(dayWindow** week, int from, int to, float b, float e) {
    for (int d = from; d <= to; d++)
        insertWindInterval(&week[d], b, e);
}

void closeEmptyDays(dayWindow** week) {
    for (int d = 1; d <= 7; d++)
        if (week[d] == nullptr)
            insertWindInterval(&week[d], 25, 25);
}

}  // namespace

dayWindow* newDayWindow() {
    auto* node = static_cast<dayWindow*>(malloc(sizeof(dayWindow)));
    if (node == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "new_wind", "malloc");
        return nullptr;
    }
    node->next = nullptr;
    node->begin = 25;
    node->end = 25;
    return node;
}

int mergeWindInterval(dayWindow* node, float b, float e) {
    if (node->begin == -1 && node->end == 25)
        return 1;
    if (b == -1 && e == 25) {
        node->begin = -1;
        node->end = 25;
        return 1;
    }
    if ((b == 25 && e == 25) || b >= e)
        return 1;
    if (node->begin == 25 && node->end == 25) {
        node->begin = b;
        node->end = e;
        return 1;
    }
    float b2 = b <= 0 ? -1 : b;
    float e2 = e >= 24 ? 25 : e;
    if (node->begin > e2 || b2 > node->end)
        return 0;  // apart; touching ends still join
    if (b2 < node->begin)
        node->begin = b2;
    if (e2 > node->end)
        node->end = e2;
    return 1;
}

dayWindow* copyDayWindows(const dayWindow* list) {
    dayWindow* head = nullptr;
    dayWindow** tail = &head;
    for (; list != nullptr; list = list->next) {
        dayWindow* node = newDayWindow();
        if (node == nullptr) {
            freeDayWindows(&head);
            return nullptr;
        }
        node->begin = list->begin;
        node->end = list->end;
        *tail = node;
        tail = &node->next;
    }
    return head;
}

int parseDayTime(const char* text, float* hour, int* day) {
    int minutes = 0, hours = 0, d = -1;
    if (parseHourMin(text, &minutes, &hours, &d) < 0)
        return -1;
    *hour = static_cast<float>(hours) + static_cast<float>(minutes) / 60.0f;
    *day = d;
    return 0;
}

void insertWindInterval(dayWindow** head, float b, float e) {
    if (head == nullptr)
        return;
    if (*head == nullptr) {
        *head = newIntervalNode(b, e);
        return;
    }
    bool absorbed = false;
    dayWindow* last = nullptr;
    for (dayWindow* node = *head; node; node = node->next) {
        if (mergeWindInterval(node, b, e))
            absorbed = true;
        last = node;
    }
    if (absorbed) {
        // A widened node may now overlap its neighbours: merge the rest in
        // again, one by one.
        dayWindow* rest = (*head)->next;
        (*head)->next = nullptr;
        while (rest) {
            dayWindow* next = rest->next;
            float rb = rest->begin, re = rest->end;
            free(rest);
            insertWindInterval(head, rb, re);
            rest = next;
        }
        return;
    }
    last->next = newIntervalNode(b, e);
}

int parseTimeWindow(const char* item, dayWindow** week, const char* caller) {
    const char* dash = item ? strchr(item, '-') : nullptr;
    if (dash == nullptr) {
        nq_logmsg(LOG_ERR, "Bad time expression in %s", caller);
        return -1;
    }
    std::string beginText(item, static_cast<size_t>(dash - item));
    float b = 0, e = 0;
    int d1 = -1, d2 = -1;
    if (parseDayTime(dash + 1, &e, &d2) < 0 || parseDayTime(beginText.c_str(), &b, &d1) < 0) {
        nq_logmsg(LOG_ERR, "Bad time expression in %s", caller);
        return -1;
    }
    if ((d1 < 0) != (d2 < 0)) {
        nq_logmsg(LOG_ERR, "Ambiguous time in %s", caller);
        return -1;
    }
    if (d1 < 0) {
        if (b == e) {
            addToDays(week, 1, 7, 25, 25);
        } else if (b > e) {
            addToDays(week, 1, 7, b, 25);
            addToDays(week, 1, 7, -1, e);
        } else {
            addToDays(week, 1, 7, b, e);
        }
        return 0;
    }
    if (d1 == d2) {
        if (b > e) {
            nq_logmsg(LOG_ERR, "Ambiguous time in %s", caller);
            return -1;
        }
        if (b == e)
            b = e = 25;
        insertWindInterval(&week[d1], b, e);
        closeEmptyDays(week);
        return 0;
    }
    insertWindInterval(&week[d1], b, 25);
    for (int d = d1 % 7 + 1; d != d2; d = d % 7 + 1)
        insertWindInterval(&week[d], -1, 25);
    insertWindInterval(&week[d2], -1, e);
    closeEmptyDays(week);
    return 0;
}

int createWindow(const char* text, timeWindow* window) {
    if (text == nullptr || window == nullptr)
        return 0;
    for (dayWindow*& head : window->week)
        head = nullptr;
    window->windows = strdup(text);
    window->nextChange = 0;
    // The whole text is read: a long window must not lose its last items.
    std::string work(text);
    size_t pos = 0;
    while (true) {
        pos = work.find_first_not_of(" \t\r\n", pos);
        if (pos == std::string::npos)
            break;
        size_t end = work.find_first_of(" \t\r\n", pos);
        std::string word = work.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end;
        if (parseTimeWindow(word.c_str(), window->week, "createWindow") < 0) {
            free(window->windows);
            window->windows = nullptr;
            window->nextChange = 0;
            return 0;
        }
        window->nextChange = pfTime();
        if (end == std::string::npos)
            break;
    }
    return 1;
}

void freeDayWindows(dayWindow** head) {
    if (head == nullptr)
        return;
    dayWindow* node = *head;
    while (node) {
        dayWindow* next = node->next;
        free(node);
        node = next;
    }
    *head = nullptr;
}

void freeWeekWindows(dayWindow** week) {
    for (int d = 0; d < WINDOW_DAYS; d++)
        freeDayWindows(&week[d]);
}

void getWeekdayHour(weekdayHour* out, time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    out->day = static_cast<short>(tm.tm_wday == 0 ? 7 : tm.tm_wday);
    out->hour = static_cast<float>(tm.tm_hour) + static_cast<float>(tm.tm_min) / 60.0f;
}

time_t checkWindow(const weekdayHour* at, unsigned char* open, time_t* nextChange,
                   const dayWindow* interval, time_t now) {
    if (logClass & (LC_SCHED | LC_TRACE))
        nq_logmsg(LOG_DEBUG, "%s: Entering this routine...", "checkWindow");
    float h = at->hour;
    float target;
    if (interval->begin <= h && h < interval->end) {
        *open = 1;
        target = interval->end;
    } else {
        float c = interval->begin < 24 ? interval->begin : 24;
        target = h > c ? 24 : c;
    }
    // Hours are floats of hours + minutes / 60: rounding to the second keeps
    // 7:59 to 8:00 at 60 seconds, where truncation would give 59.
    time_t change = now + static_cast<time_t>(llround((static_cast<double>(target) - h) * 3600.0));
    if (*nextChange == 0 || change < *nextChange)
        *nextChange = change;
    return change;
}

namespace {

// 1 when one of the windows of the day at is open at now, else 2; each
// window checked may bring the next change forward.
int statusOfTheDay(timeWindow* window, const weekdayHour& at, time_t now) {
    const dayWindow* list = window->week[at.day];
    if (list == nullptr)
        return 2;
    unsigned char open = 0;
    for (; list; list = list->next)
        checkWindow(&at, &open, &window->nextChange, list, now);
    return open ? 1 : 2;
}

}  // namespace

int windowStatusNow(timeWindow* window) {
    if (window == nullptr)
        return 3;
    time_t now = pfTime();
    weekdayHour at;
    getWeekdayHour(&at, now);
    return statusOfTheDay(window, at, now);
}

int windowStatusDue(timeWindow* window) {
    if (window == nullptr)
        return 3;
    time_t now = pfTime();
    if (window->nextChange == 0 || now < window->nextChange)
        return 0;
    weekdayHour at;
    getWeekdayHour(&at, now);
    window->nextChange = now + static_cast<time_t>((24.0 - at.hour) * 3600.0);
    return statusOfTheDay(window, at, now);
}

int parseHourMin(const char* text, int* minutes, int* hours, int* day) {
    if (text == nullptr)
        return -1;
    std::string fields[3];
    int n = 0;
    for (const char* p = text;; p++) {
        if (*p == ':' || *p == '\0') {
            n++;
            if (*p == '\0')
                break;
            if (n == 3)
                return -1;
            continue;
        }
        fields[n] += *p;
    }
    // Every field a whole non-negative decimal number, as strtol reads it.
    auto field = [](const std::string& s, long* v) {
        if (s.empty())
            return false;
        errno = 0;
        char* end = nullptr;
        *v = strtol(s.c_str(), &end, 10);
        return errno == 0 && end != s.c_str() && *end == '\0' && *v >= 0;
    };
    long d = -1, h = 0, m = 0;
    bool ok;
    if (n == 1)
        ok = field(fields[0], &h);
    else if (n == 2)
        ok = field(fields[0], &h) && field(fields[1], &m);
    else
        ok = field(fields[0], &d) && field(fields[1], &h) && field(fields[2], &m);
    if (!ok || h > 23 || m > 59 || d > 7)
        return -1;
    *minutes = static_cast<int>(m);
    *hours = static_cast<int>(h);
    *day = d == 0 ? 7 : static_cast<int>(d);
    return 0;
}
