#include "util/strutil.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char* timeToTextBuf_(void* /*unused*/, int type, const time_t* when, char* buf, int size) {
    if (buf == nullptr || size < 2)
        return buf;
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = when ? *when : time(nullptr);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    char full[64];
    snprintf(full, sizeof full, "%s %s %2d %02d:%02d:%02d %d\n", kDays[tm.tm_wday % 7],
             kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             tm.tm_year + 1900);
    char out[64];
    switch (type) {
        case TIME_TEXT_NO_NEWLINE:
            snprintf(out, sizeof out, "%.24s", full);
            break;
        case TIME_TEXT_NO_WEEKDAY:
            snprintf(out, sizeof out, "%.20s", full + 4);
            break;
        case TIME_TEXT_NO_YEAR:
            snprintf(out, sizeof out, "%.19s", full);
            break;
        case TIME_TEXT_MONTH_MIN:
            snprintf(out, sizeof out, "%.12s", full + 4);
            break;
        case TIME_TEXT_DATE:
            snprintf(out, sizeof out, "%.2d/%.2d/%.4d", tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_year + 1900);
            break;
        case TIME_TEXT_CLOCK:
            snprintf(out, sizeof out, "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);
            break;
        default:
            snprintf(out, sizeof out, "%s", full);
            break;
    }
    snprintf(buf, static_cast<size_t>(size), "%s", out);
    return buf;
}

const char* timeToText_(void* unused, int type, const time_t* when) {
    static char buf[80];
    return timeToTextBuf_(unused, type, when, buf, sizeof buf);
}

int isIntString_(const char* text) {
    if (text == nullptr || *text == '\0')
        return 0;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno == ERANGE || *end != '\0' || end == text)
        return 0;
    if (v > INT_MAX || v < -2147483646L)
        return 0;
    return 1;
}
