// The periodic timer over the monotonic clock.
#include "base/roq/core/timer.h"

#include <cstdint>

#include "base/roq/conf/paramsection.h"
#include "platform/clock.h"

struct timeval periodicTimer = {0, 0};

namespace {
struct timeval asTimeval(int64_t ms) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

struct timeval monoNow() {
    return asTimeval(pfMonoMs());
}
}  // namespace

void timerInit() {
    periodicTimer = monoNow();
    if (sampleIntvl >= 1.0f) {
        periodicTimer.tv_sec += static_cast<time_t>(sampleIntvl);
    } else if (sampleIntvl > 0.0f) {
        periodicTimer.tv_usec += static_cast<suseconds_t>(sampleIntvl * 1000000.0f);
        periodicTimer.tv_sec += periodicTimer.tv_usec / 1000000;
        periodicTimer.tv_usec %= 1000000;
    }
}

void timerRemaining(struct timeval* left) {
    timerRemaining(pfMonoMs(), left);
}

int timerDue() {
    return timerDue(pfMonoMs());
}

void timerRemaining(int64_t nowMs, struct timeval* left) {
    const struct timeval now = asTimeval(nowMs);
    left->tv_usec = periodicTimer.tv_usec - now.tv_usec;
    left->tv_sec = periodicTimer.tv_sec - now.tv_sec;
    if (left->tv_usec < 0) {
        left->tv_usec += 1000000;
        left->tv_sec--;
    }
    if (left->tv_sec < 0) {
        left->tv_sec = 0;
        left->tv_usec = 0;
    }
}

int timerDue(int64_t nowMs) {
    const struct timeval now = asTimeval(nowMs);
    return periodicTimer.tv_sec < now.tv_sec ||
           (periodicTimer.tv_sec == now.tv_sec && now.tv_usec >= periodicTimer.tv_usec);
}
