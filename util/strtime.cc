// Time texts, sleeps and the process-wide counters: the request sequence
// number that matches replies to requests, and the call-timing switch.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "util/strutil.h"

namespace {
std::atomic<int> timeTextFlag{0};
std::atomic<int> reqSeqNo{-1};
std::atomic<int> stampSeq{0};
std::atomic<int> timingSwitch{-1};

const char* const kTimeFormats[7] = {"%Ec\n",       "%a %b %d %T %Y", "%b %d %T %Y", "%a %b %d %T",
                                     "%b %d %H:%M", "%m/%d/%Y",       "%H:%M:%S"};

// The sequence rule shared by both counters: 32759..32766 go back to 1,
// anything else grows by one.
int advance(int value) {
    return value >= 32759 && value <= 32766 ? 1 : value + 1;
}
}  // namespace

const char* timeTextFormats[7] = {};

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
    // The ctime shape, built here because ctime's own buffer is shared
    // between threads: "Wed Jun 30 21:49:08 1993\n".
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

void setTimeTextFlag_() {
    timeTextFlag = 1;
}

void setTimeFormats_() {
    for (int i = 0; i < 7; i++)
        timeTextFormats[i] = kTimeFormats[i];
}

void millisleep_(int milliseconds) {
    if (milliseconds <= 0)
        return;
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void sleepWholeSeconds_(float seconds) {
    if (!(seconds >= 1.0f))
        return;
    millisleep_(seconds >= 2147483.0f ? 2147483000 : static_cast<int>(seconds) * 1000);
}

unsigned short nextReqSeqNo_() {
    int old = reqSeqNo.load();
    int next;
    do {
        int cur = old < 0 ? (static_cast<int>(getpid()) % 1638) * 20 : old;
        next = advance(cur);
    } while (!reqSeqNo.compare_exchange_weak(old, next));
    return static_cast<unsigned short>(next);
}

void resetReqSeqNo_(int value) {
    reqSeqNo = value;
}

int stampSeqNo_(unsigned* word) {
    int old = stampSeq.load();
    while (!stampSeq.compare_exchange_weak(old, advance(old))) {
    }
    if (word)
        *word |= static_cast<unsigned>(old & 0xffff) << 16;
    return 1;
}

int getTimingSwitch_() {
    int expected = -1;
    timingSwitch.compare_exchange_strong(expected, 1);
    return timingSwitch;
}
