// An allowance that fills at a steady rate up to a burst: a token bucket
// on a monotonic clock in milliseconds that the caller reads.
//
// Thread-safety: none; each bucket is its owner's.
#pragma once

#include <algorithm>
#include <cstdint>

struct tokenBucket {
    double perSec = 0;
    double burst = 0;
    double tokens = 0;
    int64_t lastMs = 0;

    // Full at nowMs.
    void fill(int64_t nowMs) {
        tokens = burst;
        lastMs = nowMs;
    }
    // One token at nowMs, when there is one.
    bool take(int64_t nowMs) {
        if (nowMs > lastMs) {
            tokens =
                std::min(burst, tokens + static_cast<double>(nowMs - lastMs) * perSec / 1000.0);
            lastMs = nowMs;
        }
        if (tokens < 1)
            return false;
        tokens -= 1;
        return true;
    }
};
