// Real clocks unless a test has set its own reading.
#include "platform/clock.h"

#include <atomic>

namespace {
struct ClockState {
    std::atomic<bool> fake{false};
    std::atomic<int64_t> fakeNowMs{0};
    std::atomic<int64_t> fakeMonoMs{0};
};
ClockState gClock;
}  // namespace

time_t pfTime() {
    if (gClock.fake.load())
        return static_cast<time_t>(gClock.fakeNowMs.load() / 1000);
    return time(nullptr);
}

int64_t pfMonoMs() {
    if (gClock.fake.load())
        return gClock.fakeMonoMs.load();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pfClockSet(time_t now, int64_t monoMs) {
    gClock.fakeNowMs = static_cast<int64_t>(now) * 1000;
    gClock.fakeMonoMs = monoMs;
    gClock.fake = true;
}

void pfClockAdvance(int64_t ms) {
    gClock.fakeNowMs += ms;
    gClock.fakeMonoMs += ms;
}

void pfClockReal() {
    gClock.fake = false;
}
