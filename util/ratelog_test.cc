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

// A kind of line for sender i of a table's worth: each kind's shared gate
// lets all of its senders through.
std::string kindOf(size_t i) {
    return "kind" + std::to_string(i / senderLogGate::kKindLines);
}

TEST_F(RateLog, AFullTableHoldsNewSendersBackUntilAMinuteFreesIt) {
    senderLogGate gate;
    for (size_t i = 0; i < senderLogGate::kSenders; i++)
        ASSERT_TRUE(gate.allow("s" + std::to_string(i), nullptr, kindOf(i)));
    EXPECT_FALSE(gate.allow("one more", nullptr, "another kind"));
    pfClockAdvance(senderLogGate::kWindowSecs * 1000);
    EXPECT_TRUE(gate.allow("one more", nullptr, "another kind"));
}

// One kind of line from many senders: the first kKindLines senders of
// each minute are logged, the others held back (and kept out of the
// table) and counted for the kind's next minute; another kind has a gate
// of its own, and a sender already logged this minute is held by its own.
TEST_F(RateLog, ManySendersOfOneKindShareOneGate) {
    senderLogGate gate;
    const int n = senderLogGate::kKindLines;
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(gate.allow("10.0.0." + std::to_string(i), nullptr, "unknown host")) << i;
    for (int i = n; i < 20000; i++)
        ASSERT_FALSE(gate.allow("10." + std::to_string(i / 65536) + "." +
                                    std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                                nullptr, "unknown host"))
            << i;
    EXPECT_TRUE(gate.allow("10.9.9.9", nullptr, "bad port"));
    EXPECT_FALSE(gate.allow("10.9.9.9", nullptr, "bad port"));
    // The next minute: the kind's gate is open again for anyone (the count
    // of the lines it held back is the gate's to log), a sender logged in
    // the last one counts its own.
    pfClockAdvance(senderLogGate::kWindowSecs * 1000);
    int held = -1;
    EXPECT_TRUE(gate.allow("10.0.0.20", &held, "unknown host"));
    EXPECT_EQ(held, 0);
    EXPECT_TRUE(gate.allow("10.9.9.9", &held, "bad port"));
    EXPECT_EQ(held, 1);
    // Senders of the gate's one kind share it too.
    senderLogGate single;
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(single.allow("s" + std::to_string(i)));
    EXPECT_FALSE(single.allow("one more"));
}

// A full table is not walked on every line of a flood, yet each sender's
// room comes back as soon as the minute of the oldest in it is over.
TEST_F(RateLog, AFullTableFreesRoomAsEachMinuteEnds) {
    senderLogGate gate;
    const size_t half = senderLogGate::kSenders / 2;
    for (size_t i = 0; i < half; i++)
        ASSERT_TRUE(gate.allow("a" + std::to_string(i), nullptr, "a" + kindOf(i)));
    pfClockAdvance(30 * 1000);
    for (size_t i = half; i < senderLogGate::kSenders; i++)
        ASSERT_TRUE(gate.allow("b" + std::to_string(i), nullptr, "b" + kindOf(i)));
    EXPECT_FALSE(gate.allow("c0", nullptr, "c"));
    pfClockAdvance(29 * 1000);
    EXPECT_FALSE(gate.allow("c1", nullptr, "c"));
    pfClockAdvance(1000);  // the first half's minute is over
    for (size_t i = 0; i < half; i++)
        ASSERT_TRUE(gate.allow("d" + std::to_string(i), nullptr, "d" + kindOf(i))) << i;
    EXPECT_FALSE(gate.allow("c2", nullptr, "c"));
    pfClockAdvance(29 * 1000);
    EXPECT_FALSE(gate.allow("c3", nullptr, "c"));
    pfClockAdvance(1000);  // and the second half's
    EXPECT_TRUE(gate.allow("c4", nullptr, "c"));
}

TEST_F(RateLog, ResetForgetsEverySender) {
    senderLogGate gate;
    EXPECT_TRUE(gate.allow("127.0.0.9"));
    EXPECT_FALSE(gate.allow("127.0.0.9"));
    resetSenderLogGates_();
    EXPECT_TRUE(gate.allow("127.0.0.9"));
}

}  // namespace
