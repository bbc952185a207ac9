// Puts the configuration environment and the logger back as a process starts, before and
// after every test of this program, so that a test never sees what another
// test of the same process left behind (when the cases are run together).
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/registry.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

class ConfEnvReset : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { reset(); }
    void OnTestEnd(const ::testing::TestInfo&) override { reset(); }
    static void reset() {
        resetConfEnv_();
        pfRegistrySetPath(nullptr);
        resetLogger_();
        pfClockReal();
    }
};

[[maybe_unused]] const bool kInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ConfEnvReset);
    return true;
}();

}  // namespace
