// The function profiler: parsing of settings, start and adjustment, call
// path statistics and their report, the owner-process rule, and timed calls.
#include "util/profiler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/system.h"
#include "tests/support/testutil.h"
#include "util/logger.h"

namespace {

// The report thread writes here too.
std::mutex reportedLock;
std::vector<std::string> reported;

void captureLog(int level, const char* fmt, ...) {
    (void)level;
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(reportedLock);
    reported.push_back(line);
}

// The profiler on, reporting every call path (threshold 0) to captureLog.
void startProfiler(int timeLevel = 5) {
    funcProfileOpts o{};
    o.flags = FPROF_ENABLE | FPROF_THRESHOLD | FPROF_LOG_FN | FPROF_TIME_LEVEL;
    o.threshold = 0.0f;
    o.timeLevel = timeLevel;
    o.logFn = captureLog;
    ASSERT_EQ(funcProfile_init(&o), 0);
}

std::vector<std::string> profileLines() {
    std::lock_guard<std::mutex> g(reportedLock);
    std::vector<std::string> out;
    for (const std::string& l : reported)
        if (l.rfind("PROFILE ", 0) == 0)
            out.push_back(l);
    return out;
}

class ProfilerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reported.clear();
        pfClockSet(1000, 0);
        pfClockSetTimeOfDay(1000, 0);
    }
    void TearDown() override {
        funcProfileReset_();
        pfClockReal();
        setLogDebugLevel(0);
    }
};

}  // namespace

TEST(ProfilerParse, AcceptsSwitchesAndPairs) {
    struct Case {
        const char* text;
        int flags;
        int timeLevel, interval, logLevel;
        float threshold;
    } cases[] = {
        {"n", 0, 0, 0, 0, 0.0f},
        {"N", 0, 0, 0, 0, 0.0f},
        {"y", FPROF_ENABLE, 0, 0, 0, 0.0f},
        {"TIME_LEVEL 3 INTERVAL 60", FPROF_ENABLE | FPROF_TIME_LEVEL | FPROF_INTERVAL, 3, 60, 0,
         0.0f},
        {"[TIME_LEVEL 3] [THRESHOLD 0.5]", FPROF_ENABLE | FPROF_TIME_LEVEL | FPROF_THRESHOLD, 3, 0,
         0, 0.5f},
        {"LOG_LEVEL LOG_DEBUG", FPROF_ENABLE | FPROF_LOG_LEVEL, 0, 0, LOG_DEBUG, 0.0f},
        {"THRESHOLD 0", FPROF_ENABLE | FPROF_THRESHOLD, 0, 0, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        funcProfileOpts o;
        const char* err = nullptr;
        ASSERT_EQ(funcProfile_parse(c.text, &o, &err), 0);
        EXPECT_EQ(o.flags, c.flags);
        if (c.flags & FPROF_TIME_LEVEL) {
            EXPECT_EQ(o.timeLevel, c.timeLevel);
        }
        if (c.flags & FPROF_INTERVAL) {
            EXPECT_EQ(o.interval, c.interval);
        }
        if (c.flags & FPROF_LOG_LEVEL) {
            EXPECT_EQ(o.logLevel, c.logLevel);
        }
        if (c.flags & FPROF_THRESHOLD) {
            EXPECT_FLOAT_EQ(o.threshold, c.threshold);
        }
    }
}

TEST(ProfilerParse, RefusesWithItsMessage) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"THRESHOLD 1", "THRESHOLD must be a number less than 1.0, and no less than 0.0"},
        {"THRESHOLD -0.1", "THRESHOLD must be a number less than 1.0, and no less than 0.0"},
        {"THRESHOLD x", "THRESHOLD must be a number less than 1.0, and no less than 0.0"},
        {"TIME_LEVEL 0", "TIME_LEVEL must be an integer greater than 0"},
        {"TIME_LEVEL 2x", "TIME_LEVEL must be an integer greater than 0"},
        {"INTERVAL 0", "INTERVAL must be an integer (seconds) greater than 0"},
        {"LOG_LEVEL LOUD", "unknown value for LOG_LEVEL"},
        {"SPEED 3", "cannot parse this expression"},
        {"TIME_LEVEL 3 INTERVAL", "cannot parse this expression"},
        {"", "cannot parse this expression"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        funcProfileOpts o;
        const char* err = nullptr;
        EXPECT_EQ(funcProfile_parse(c.text, &o, &err), -1);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, c.error);
    }
}

TEST_F(ProfilerTest, OffUntilInitialisedAndAdjustedInPlace) {
    EXPECT_EQ(funcProfile_init(nullptr), -1);
    funcProfileOpts off{};
    EXPECT_EQ(funcProfile_init(&off), 0);  // not enabled: nothing starts
    EXPECT_EQ(isProfilerOn_(), 0);
    EXPECT_EQ(funcProfile_enabled(0), 0);

    startProfiler(3);
    EXPECT_EQ(isProfilerOn_(), 1);
    EXPECT_EQ(funcProfile_enabled(2), 1);
    EXPECT_EQ(funcProfile_enabled(3), 0);

    // New values change only what they name; no enable flag changes nothing.
    funcProfileOpts more{};
    more.flags = FPROF_ENABLE | FPROF_TIME_LEVEL;
    more.timeLevel = 4;
    EXPECT_EQ(funcProfile_init(&more), 0);
    EXPECT_EQ(funcProfile_enabled(3), 1);
    EXPECT_EQ(funcProfile_init(&off), 0);
    EXPECT_EQ(isProfilerOn_(), 1);
    EXPECT_EQ(funcProfile_enabled(3), 1);

    funcProfileOpts bad{};
    bad.flags = FPROF_ENABLE | FPROF_INTERVAL;
    bad.interval = -1;
    EXPECT_EQ(funcProfile_init(&bad), -1);
}

TEST_F(ProfilerTest, FourCallsGiveMinimumMaximumAverageAndSum) {
    startProfiler();
    static int site = 0;
    for (int ms : {10, 40, 20, 30}) {
        funcProfile_start(&site);
        funcProfile_stop(&site, "read #1 file", ms * 1000, ms * 100, ms * 10);
    }
    EXPECT_EQ(site, 1);
    EXPECT_STREQ(siteName_(&site), "read_!1_file");
    pfClockSet(1060, 0);
    EXPECT_EQ(funcProfile_dump(), 0);
    std::vector<std::string> lines = profileLines();
    ASSERT_EQ(lines.size(), 1u);
    char tid[32];
    snprintf(tid, sizeof tid, "%ld", static_cast<long>(gettid()));
    EXPECT_EQ(lines[0], std::string("PROFILE \"read_!1_file\": 4 10 40 25 100 1 4 2 10 0 0 0 1 "
                                    "1000 1060 ") +
                            tid + " 1 \"read_!1_file\"");

    // The report took the paths: the next one has nothing to say.
    reported.clear();
    EXPECT_EQ(funcProfile_dump(), 0);
    EXPECT_TRUE(profileLines().empty());
}

TEST_F(ProfilerTest, NestedCallsReportTheirPathAndThreshold) {
    funcProfileOpts o{};
    o.flags = FPROF_ENABLE | FPROF_THRESHOLD | FPROF_LOG_FN;
    o.threshold = 0.1f;  // 10% of a 10 s interval: 1 s
    o.logFn = captureLog;
    ASSERT_EQ(funcProfile_init(&o), 0);
    static int outer = 0, inner = 0, small = 0;
    funcProfile_start(&outer);
    funcProfile_start(&inner);
    funcProfile_stop(&inner, "inner", 1500000, 0, 0);
    funcProfile_start(&small);
    funcProfile_stop(&small, "small", 999, 0, 0);
    funcProfile_stop(&outer, "outer", 2000000, 0, 0);
    pfClockSet(1010, 0);
    funcProfile_dump();
    std::vector<std::string> lines = profileLines();
    ASSERT_EQ(lines.size(), 2u);
    std::string all = lines[0] + "\n" + lines[1];
    EXPECT_NE(all.find("PROFILE \"inner\": 1 1500 1500 1500 1500"), std::string::npos);
    EXPECT_NE(all.find(" 2 \"outer#inner\""), std::string::npos);
    EXPECT_NE(all.find(" 1 \"outer\""), std::string::npos);
    EXPECT_EQ(all.find("small"), std::string::npos);  // below the threshold
}

TEST_F(ProfilerTest, StopWithoutStartIsIgnored) {
    startProfiler();
    static int site = 0;
    funcProfile_stop(&site, "orphan", 5000, 0, 0);
    funcProfile_start(&site);
    funcProfile_stop(&site, "orphan", 5000, 0, 0);
    funcProfile_stop(&site, "orphan", 5000, 0, 0);
    pfClockSet(1001, 0);
    funcProfile_dump();
    std::vector<std::string> lines = profileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("PROFILE \"orphan\": 1 5 5 5 5", 0), 0u);
}

TEST_F(ProfilerTest, OverheadLineWhenItExceedsTheShare) {
    pfClockReal();    // the hooks' own time must pass
    startProfiler();  // threshold 0: any overhead is worth a line
    static int site = 0;
    for (int i = 0; i < 1000; i++) {
        funcProfile_start(&site);
        funcProfile_stop(&site, "busy", 1, 0, 0);
    }
    funcProfile_dump();
    bool seen = false;
    for (const std::string& l : reported)
        if (l.rfind("funcProfile_dump: profiling overhead: count=2000 rtime=", 0) == 0)
            seen = true;
    EXPECT_TRUE(seen);

    // A high threshold keeps the overhead quiet.
    reported.clear();
    funcProfileOpts o{};
    o.flags = FPROF_ENABLE | FPROF_THRESHOLD;
    o.threshold = 0.99f;
    ASSERT_EQ(funcProfile_init(&o), 0);
    pfClockSet(pfTime() + 100, 0);
    funcProfile_start(&site);
    funcProfile_stop(&site, "busy", 1, 0, 0);
    funcProfile_dump();
    for (const std::string& l : reported)
        EXPECT_EQ(l.find("profiling overhead"), std::string::npos);
}

TEST_F(ProfilerTest, AChildProcessFindsItOff) {
    startProfiler();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static int site = 0;
        int enabledBefore = funcProfile_enabled(0);
        funcProfile_start(&site);
        _exit(enabledBefore == 0 && isProfilerOn_() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(isProfilerOn_(), 1);  // still on in the owner
}

TEST_F(ProfilerTest, TimedCallsFeedTheProfilerAndTheLog) {
    ASSERT_EQ(pfStartOnce(), 0);
    ASSERT_GE(timingScale, 1);
    testutil::TempDir dir;
    testutil::EnvVar host("VIRTUAL_HOSTNAME", "h1");
    nq_openlog("prof", dir.path().c_str(), 0, "LOG_DEBUG");
    startProfiler();
    setLogDebugLevel(1);  // level 0 calls are logged
    int calls = 0;
    long usec = 0;
    for (int ms : {10, 20, 30, 40}) {
        usec += ms * 1000;
        TIMEIT(0, (calls++, pfClockSetTimeOfDay(1000 + usec / 1000000, usec % 1000000)), "work()");
        pfClockSetTimeOfDay(1000 + usec / 1000000, usec % 1000000);
    }
    EXPECT_EQ(calls, 4);
    pfClockSet(1002, 0);
    funcProfile_dump();
    std::vector<std::string> lines = profileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("PROFILE \"work()\": 4 10 40 25 100 ", 0), 0u) << lines[0];

    std::string log = testutil::readFile(dir.file("prof.log.h1.txt"));
    EXPECT_NE(log.find("L0 work() rtime 10.00 ms, utime "), std::string::npos);
    EXPECT_NE(log.find("L0 work() rtime 40.00 ms, utime "), std::string::npos);

    // Above the profiler's level and not above logDebugLevel: a plain call.
    setLogDebugLevel(0);
    reported.clear();
    TIMEIT(7, calls++, "plain()");
    EXPECT_EQ(calls, 5);
    funcProfile_dump();
    EXPECT_TRUE(profileLines().empty());
}

TEST_F(ProfilerTest, ReportThreadWritesEveryInterval) {
    funcProfileOpts o{};
    o.flags = FPROF_ENABLE | FPROF_THRESHOLD | FPROF_LOG_FN | FPROF_INTERVAL;
    o.threshold = 0.0f;
    o.interval = 60;
    o.logFn = captureLog;
    ASSERT_EQ(funcProfile_init(&o), 0);
    static int site = 0;
    funcProfile_start(&site);
    funcProfile_stop(&site, "periodic", 1000, 0, 0);
    pfClockSet(1060, 0);  // the interval has passed: the thread's next look reports
    bool seen = false;
    for (testutil::Deadline d(std::chrono::seconds(4)); !d.passed() && !seen;) {
        usleep(100000);
        for (const std::string& l : profileLines())
            if (l.rfind("PROFILE \"periodic\": 1 1 1 1 1 ", 0) == 0)
                seen = true;
    }
    EXPECT_TRUE(seen);
}
