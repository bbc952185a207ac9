// Tests only: the seed of a randomised test.  ROQ_TEST_SEED=N in the
// environment repeats a run; without it a fresh seed is drawn.  Either way
// the seed is printed and recorded as the test's property "seed" (in the
// XML report), so that a failure can be repeated.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace testutil {

inline uint32_t testSeed() {
    uint32_t seed = 0;
    const char* text = getenv("ROQ_TEST_SEED");
    bool given = false;
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = strtoull(text, &end, 10);
        given = errno == 0 && *end == '\0' && v <= UINT32_MAX;
        if (given)
            seed = static_cast<uint32_t>(v);
        else
            ADD_FAILURE() << "ROQ_TEST_SEED=" << text << " is no seed (0 .. 4294967295)";
    }
    if (!given)
        seed = std::random_device{}();
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    printf("%s.%s: seed %u (ROQ_TEST_SEED=%u repeats it)\n", info ? info->test_suite_name() : "",
           info ? info->name() : "", seed, seed);
    fflush(stdout);
    return seed;
}

}  // namespace testutil
