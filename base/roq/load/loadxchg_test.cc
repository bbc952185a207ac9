// The load update's load code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/roq/load/election.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/serve/wrongmaster.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"

namespace {

constexpr float kNoLoadValue = 2147483648.0f;

TEST(LoadCode, TableAndRoundTrip) {
    struct Row {
        float v;
        uint16_t code;
        float back;
    } rows[] = {
        {0.0f, 0x83ff, 0.0f},
        {-5.0f, 0x83ff, 0.0f},
        {0.5f, 0x0000, 0.5f},
        {1.0f, 0x0400, 1.0f},
        {1000.0f, 0x2bd0, 1000.0f},
        {3.7f, 0x0b66, 3.69921875f},
        {0.001f, 0xdc18, 0.00099945068359375f},
        {kNoLoadValue, 0x7fff, kNoLoadValue},
        {2146435072.0f, 0x7fff, kNoLoadValue},
        {3e9f, 0x7fff, kNoLoadValue},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.v);
        EXPECT_EQ(encodeLoadCode(r.v), r.code);
        EXPECT_EQ(decodeLoadCode(r.code), r.back);
    }
    // Every code but the no-value one decodes to a value that codes back to
    // itself, and a value keeps ten significant bits.
    for (uint32_t c = 0; c < 0x10000; c++) {
        if (c == 0x7fff)
            continue;
        const float v = decodeLoadCode(static_cast<uint16_t>(c));
        if (v == 0.0f || v >= 2146435072.0f)
            continue;
        ASSERT_EQ(encodeLoadCode(v), c) << c;
    }
    for (float v : {0.01f, 0.7f, 2.5f, 12.3f, 4096.7f, 1e6f})
        EXPECT_NEAR(decodeLoadCode(encodeLoadCode(v)), v, v / 1024.0f);
}

}  // namespace
