// The gate of the lines a request from outside causes: per sender and
// format the first line of each minute, and the count held back logged
// ahead of the next one, naming the sender in plain words.
#include "base/roq/serve/refusallog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/logcapture.h"
#include "util/logger.h"
#include "util/ratelog.h"

namespace {

class OutsideLines : public ::testing::Test {
  protected:
    void SetUp() override {
        pfClockSet(1000000, 5000);
        resetSenderLogGates_();
        installOutsideLineGate();
        sender_.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.9", &sender_.sin_addr);
    }
    void TearDown() override {
        setLogLineGate_(nullptr);
        resetSenderLogGates_();
        pfClockReal();
    }
    // One request of the sender's, which logs a finding in the form the
    // check's findings take.
    void request(const char* finding) {
        outsideRequestScope scope(reinterpret_cast<const struct sockaddr*>(&sender_));
        nq_logmsg(LOG_WARNING, "%s: %.*s", "checkParamFile", 64, finding);
    }
    sockaddr_in sender_ = {};
    testutil::LogCapture log_;
};

TEST_F(OutsideLines, TheCountHeldBackNamesTheSenderAndNoFormat) {
    // Each step: seconds moved first, the finding logged, and whether it
    // is let through.
    const struct {
        int advanceS;
        const char* finding;
        bool shown;
    } steps[] = {
        {0, "first", true},
        {1, "second", false},
        {1, "third", false},
        {60, "fourth", true},
    };
    for (const auto& s : steps) {
        pfClockAdvance(static_cast<int64_t>(s.advanceS) * 1000);
        request(s.finding);
        EXPECT_EQ(log_.has(std::string("checkParamFile: ") + s.finding), s.shown) << s.finding;
    }
    const std::vector<std::string> lines = log_.messages();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1],
              "main: 2 more such lines from 127.0.0.9 in the last minute were not logged");
    EXPECT_EQ(lines[2], "checkParamFile: fourth");
    for (const std::string& l : lines)
        EXPECT_EQ(l.find('%'), std::string::npos) << l;
}

// Many senders of one kind of line: past the kind's share of senders a
// minute, their lines are counted, and the count, logged ahead of the
// kind's next line, names the function that logs that kind, never the
// format the gate keys it by.
TEST_F(OutsideLines, TheKindsCountNamesItsFunctionAndNoFormat) {
    const int senders = senderLogGate::kKindLines + 5;
    auto refuse = [this](int i) {
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000100u + static_cast<uint32_t>(i));
        outsideRequestScope scope(reinterpret_cast<const struct sockaddr*>(&from));
        nq_logmsg(LOG_WARNING,
                  "%s: Request from <%s> to add host <%s> refused: not that host's "
                  "address",
                  "addHostReq", "x", "y");
    };
    for (int i = 0; i < senders; i++)
        refuse(i);
    pfClockAdvance(61 * 1000);
    refuse(senders);
    const std::string summary =
        "addHostReq: 5 more such lines from other senders in the last minute were not logged";
    EXPECT_TRUE(log_.has(summary)) << ::testing::PrintToString(log_.messages());
    for (const std::string& l : log_.messages())
        EXPECT_EQ(l.find('%'), std::string::npos) << l;
}

}  // namespace
