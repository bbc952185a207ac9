// Real clocks unless a test has set its own reading.
#include "platform/clock.h"

#include <atomic>

namespace {
struct ClockState {
    std::atomic<bool> fake{false};
    std::atomic<int64_t> fakeNowUs{0};
    std::atomic<int64_t> fakeMonoMs{0};
};
ClockState gClock;
}  // namespace

time_t pfTime() {
    if (gClock.fake.load())
        return static_cast<time_t>(gClock.fakeNowUs.load() / 1000000);
    return time(nullptr);
}

void pfTimeOfDay(struct timeval* tv) {
    if (gClock.fake.load()) {
        int64_t us = gClock.fakeNowUs.load();
        tv->tv_sec = static_cast<time_t>(us / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
        return;
    }
    gettimeofday(tv, nullptr);
}

int64_t pfMonoMs() {
    if (gClock.fake.load())
        return gClock.fakeMonoMs.load();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t pfMonoUs() {
    if (gClock.fake.load())
        return gClock.fakeMonoMs.load() * 1000;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void pfClockSet(time_t now, int64_t monoMs) {
    gClock.fakeNowUs = static_cast<int64_t>(now) * 1000000;
    gClock.fakeMonoMs = monoMs;
    gClock.fake = true;
}

void pfClockAdvance(int64_t ms) {
    gClock.fakeNowUs += ms * 1000;
    gClock.fakeMonoMs += ms;
}

void pfClockReal() {
    gClock.fake = false;
}

bool pfClockIsReal() {
    return !gClock.fake.load();
}

void pfClockSetTimeOfDay(time_t sec, long usec) {
    if (!gClock.fake.load())
        gClock.fakeMonoMs = pfMonoMs();
    gClock.fakeNowUs = static_cast<int64_t>(sec) * 1000000 + usec;
    gClock.fake = true;
}
