// The log thread: queue limits and the overflow of urgent lines with a held
// writer, batches flushed after a quiet spell, per-thread repeats, the safe
// open, and draining on close.
#include "util/logthread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/system.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/eventlog.h"
#include "util/logger.h"
#include "util/testhooks.h"

namespace {

class LogThread : public ::testing::Test {
  protected:
    void TearDown() override {
        resetLogThread_();
        pfClockReal();
    }
    // Waits (bounded) until the log holds n messages containing text.
    bool waitFor(const std::string& text, int n) const {
        for (testutil::Deadline d(std::chrono::seconds(10)); !d.passed();) {
            if (log_.count(text) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    testutil::LogCapture log_{"LOG_DEBUG"};
};

TEST_F(LogThread, FullQueueDropsLongLinesAndKeepsUrgentOnes) {
    ASSERT_EQ(initLogThread_(100, 1), 0);
    holdLogThread_(1);
    std::string pad(4200, 'x');
    for (int i = 0; i < 150; i++)
        nq_logmsg(LOG_INFO, "long %d %s", i, pad.c_str());
    for (int i = 0; i < 20; i++)
        nq_logmsg(LOG_ERR, "urgent %d", i);
    holdLogThread_(0);
    closeLogThread();
    EXPECT_EQ(log_.count("long "), 100);
    EXPECT_EQ(log_.count("urgent "), 20);
    EXPECT_TRUE(log_.has("Total 50 messages was dropt from ["));
    EXPECT_FALSE(log_.has(", include"));  // only LOG_INFO lines were dropped
    EXPECT_FALSE(log_.has("The logging queue is full."));
    EXPECT_TRUE(log_.has("closeLogThread: the log thread is closed."));
    EXPECT_TRUE(log_.has("The log thread is started."));
}

TEST_F(LogThread, UrgentDropsAreCountedByLevel) {
    ASSERT_EQ(initLogThread_(100, 1), 0);
    holdLogThread_(1);
    for (int i = 0; i < 100; i++)
        nq_logmsg(LOG_ERR, "fill %d", i);
    for (int i = 0; i < 10000 + 3; i++)
        nq_logmsg(LOG_WARNING, "over %d", i);
    holdLogThread_(0);
    closeLogThread();
    EXPECT_EQ(log_.count("fill "), 100);
    EXPECT_EQ(log_.count("over "), 10000);
    EXPECT_TRUE(log_.has("Total 3 messages was dropt from ["));
    EXPECT_TRUE(log_.has(", include LOG_WARNING:3 ."));
}

TEST_F(LogThread, AQuietBatchIsFlushedAndCloseDrains) {
    ASSERT_EQ(initLogThread_(1000, 1), 0);
    nq_logmsg(LOG_DEBUG, "lonely line");
    pfClockSet(pfTime() + 10, 0);  // more than two quiet seconds
    EXPECT_TRUE(waitFor("lonely line", 1));

    for (int i = 0; i < 50; i++)
        nq_logmsg(LOG_DEBUG, "queued %d", i);
    closeLogThread();  // returns only once they are written
    EXPECT_EQ(log_.count("queued "), 50);
    nq_logmsg(LOG_DEBUG, "after the end");  // written synchronously again
    EXPECT_EQ(log_.count("after the end"), 1);
}

TEST_F(LogThread, RepeatsAreSuppressedPerThread) {
    ASSERT_EQ(initLogThread_(1000, 1), 0);
    for (int i = 0; i < 3; i++)
        nq_logmsg(LOG_INFO, "same text");
    std::thread other([] { nq_logmsg(LOG_INFO, "same text"); });
    other.join();
    nq_logmsg(LOG_INFO, "different text");
    closeLogThread();
    EXPECT_EQ(log_.count("same text"), 2);  // once per thread
    EXPECT_TRUE(log_.has("Last message repeated 2 time(s)."));
}

std::vector<std::string> events;
void sink(const char*, int, unsigned, const char* text) {
    events.push_back(text);
}

TEST_F(LogThread, ALinkedLogFileIsNeverWritten) {
    testutil::TempDir tmp;
    std::string target = tmp.file("target"), linked = tmp.file("linked");
    testutil::writeFile(target, "");
    ASSERT_EQ(link(target.c_str(), linked.c_str()), 0);
    FILE* f = nullptr;
    EXPECT_EQ(openLogFileSafe_(linked.c_str(), &f), -1);
    ASSERT_EQ(symlink(target.c_str(), tmp.file("sym").c_str()), 0);
    EXPECT_EQ(openLogFileSafe_(tmp.file("sym").c_str(), &f), -1);
    EXPECT_EQ(openLogFileSafe_("", &f), -1);
    ASSERT_EQ(openLogFileSafe_(tmp.file("fresh").c_str(), &f), 0);
    fclose(f);
    EXPECT_TRUE(testutil::exists(tmp.file("fresh")));

    events.clear();
    pfSetProgramName("roq");  // the daemon's own event source
    resetEventSource_();
    pfEventSink old = pfSetEventLogSink(sink);
    logLinesToEventLog_(
        "Dec 12 21:14:08 2026 10:11 3 3.4.0 first\nDec 12 21:14:08 2026 10:11 3 3.4.0 second\n"
        "short\n");
    pfSetEventLogSink(old);
    pfSetProgramName(nullptr);
    resetEventSource_();
    ASSERT_EQ(events.size(), 2u);  // the short line reads as level 7, below the event mask
    EXPECT_NE(events[0].find("first"), std::string::npos);
    EXPECT_NE(events[1].find("second"), std::string::npos);
    EXPECT_EQ(testutil::readFile(target), "");
}

TEST(LogThreadParams, Table) {
    struct Case {
        const char *thread, *size, *discard;
        int enable, queue, disc;
    } cases[] = {
        {nullptr, nullptr, nullptr, 1, 10000, 1}, {"n", "100", "N", 0, 100, 0},
        {"Y", "500000", "y", 1, 500000, 1},       {"maybe", "99", "x", 1, 10000, 1},
        {"N", "500001", nullptr, 0, 10000, 1},    {"y", "12a", nullptr, 1, 10000, 1},
    };
    for (const Case& c : cases) {
        int e = -1, q = -1, d = -1;
        parseLogThreadParams_(c.thread, c.size, c.discard, &e, &q, &d);
        EXPECT_EQ(e, c.enable);
        EXPECT_EQ(q, c.queue);
        EXPECT_EQ(d, c.disc);
    }
    EXPECT_EQ(isLogThreadEnabled_(), 0);
}

}  // namespace
