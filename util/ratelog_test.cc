// The per-sender gate of log lines: the first line of each minute, the
// count of those held back in between, senders apart, a bounded table.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/clock.h"
#include "util/ratelog.h"

namespace {

class RateLog : public ::testing::Test {
  protected:
    void SetUp() override { pfClockSet(1000000, 5000); }
    void TearDown() override { pfClockReal(); }
};

TEST_F(RateLog, FirstLineOfEachMinuteWithTheCountHeldBack) {
    // Each step: seconds moved first, the sender, and what the gate says.
    struct Step {
        int advanceS;
        const char* sender;
        bool allowed;
        int held;
    } steps[] = {
        {0, "127.0.0.9", true, 0},   {0, "127.0.0.9", false, 0},   {30, "127.0.0.9", false, 0},
        {0, "127.0.0.8", true, 0},   {29, "127.0.0.9", false, 0},  {1, "127.0.0.9", true, 3},
        {0, "127.0.0.9", false, 0},  {60, "127.0.0.9", true, 1},   {120, "127.0.0.9", true, 0},
        {0, "load update", true, 0}, {0, "load update", false, 0}, {0, "127.0.0.8", true, 0},
    };
    senderLogGate gate;
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        pfClockAdvance(static_cast<int64_t>(s.advanceS) * 1000);
        int held = -1;
        EXPECT_EQ(gate.allow(s.sender, &held), s.allowed);
        EXPECT_EQ(held, s.held);
    }
}

TEST_F(RateLog, KeysOfAnyTextFormAreOneSender) {
    senderLogGate gate;
    const std::string owned = "master announcement";
    EXPECT_TRUE(gate.allow(std::string_view(owned)));
    EXPECT_FALSE(gate.allow("master announcement"));
    EXPECT_FALSE(gate.allow(std::string("master announcement")));
    EXPECT_TRUE(gate.allow("master announcement2"));
}

TEST_F(RateLog, AFullTableHoldsNewSendersBackUntilAMinuteFreesIt) {
    senderLogGate gate;
    for (size_t i = 0; i < senderLogGate::kSenders; i++)
        ASSERT_TRUE(gate.allow("s" + std::to_string(i)));
    EXPECT_FALSE(gate.allow("one more"));
    pfClockAdvance(senderLogGate::kWindowSecs * 1000);
    EXPECT_TRUE(gate.allow("one more"));
}

// A full table is not walked on every line of a flood, yet each sender's
// room comes back as soon as the minute of the oldest in it is over.
TEST_F(RateLog, AFullTableFreesRoomAsEachMinuteEnds) {
    senderLogGate gate;
    const size_t half = senderLogGate::kSenders / 2;
    for (size_t i = 0; i < half; i++)
        ASSERT_TRUE(gate.allow("a" + std::to_string(i)));
    pfClockAdvance(30 * 1000);
    for (size_t i = half; i < senderLogGate::kSenders; i++)
        ASSERT_TRUE(gate.allow("b" + std::to_string(i)));
    EXPECT_FALSE(gate.allow("c0"));
    pfClockAdvance(29 * 1000);
    EXPECT_FALSE(gate.allow("c1"));
    pfClockAdvance(1000);  // the first half's minute is over
    for (size_t i = 0; i < half; i++)
        ASSERT_TRUE(gate.allow("d" + std::to_string(i))) << i;
    EXPECT_FALSE(gate.allow("c2"));
    pfClockAdvance(29 * 1000);
    EXPECT_FALSE(gate.allow("c3"));
    pfClockAdvance(1000);  // and the second half's
    EXPECT_TRUE(gate.allow("c4"));
}

TEST_F(RateLog, ResetForgetsEverySender) {
    senderLogGate gate;
    EXPECT_TRUE(gate.allow("127.0.0.9"));
    EXPECT_FALSE(gate.allow("127.0.0.9"));
    resetSenderLogGates_();
    EXPECT_TRUE(gate.allow("127.0.0.9"));
}

}  // namespace
