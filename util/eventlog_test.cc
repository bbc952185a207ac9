// The event-log path: which lines reach the system's event log, under which
// source, and the logger's repeat rule in front of it.
#include "util/eventlog.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/system.h"
#include "tests/support/testutil.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

struct Event {
    std::string source;
    int type;
    unsigned id;
    std::string text;
};
std::vector<Event> gEvents;

void capture(const char* source, int type, unsigned id, const char* text) {
    gEvents.push_back({source, type, id, text});
}

using testutil::setParam;

struct EventLogFixture : ::testing::Test {
    testutil::EnvVar jobPid{"NQ_JOBPID", nullptr};
    testutil::EnvVar jobId{"NQB_JOBID", nullptr};
    void SetUp() override {
        gEvents.clear();
        pfSetEventLogSink(capture);
        pfSetProgramName("roq");
        resetEventSource_();
    }
    void TearDown() override {
        pfSetEventLogSink(nullptr);
        pfSetProgramName(nullptr);
        setParam(NQP_NQX_LOG_MASK_WIN, nullptr);
        setParam(NQP_NQX_CLUSTER_ID, nullptr);
        setParam(NQP_ZEB_CLUSTER_ID, nullptr);
    }
};

TEST_F(EventLogFixture, LevelsAgainstTheWindowsMask) {
    struct Case {
        const char* mask;
        int level;
        bool copied;
        unsigned id;
    } cases[] = {
        {nullptr, LOG_ERR, true, 0xC0000003u},
        {nullptr, LOG_WARNING, false, 0},
        {"LOG_WARNING", LOG_WARNING, true, 0x80000004u},
        {"LOG_WARNING", LOG_INFO, false, 0},
        {"LOG_INFO", LOG_INFO, true, 0x40000005u},
        {"LOG_INFO", LOG_NOTICE, false, 0},
        {"LOG_INFO", LOG_CRIT, false, 0},
        {"LOG_DEBUG", LOG_ERR, false, 0},
        {"log_info", LOG_ERR, false, 0},
    };
    for (const Case& c : cases) {
        gEvents.clear();
        setParam(NQP_NQX_LOG_MASK_WIN, c.mask);
        reportEventLogLine(c.level, "line");
        ASSERT_EQ(gEvents.size(), c.copied ? 1u : 0u) << (c.mask ? c.mask : "unset") << c.level;
        if (c.copied) {
            EXPECT_EQ(gEvents[0].id, c.id);
            EXPECT_EQ(gEvents[0].source, "Oruvan NQX ROQ ");
        }
    }
}

TEST_F(EventLogFixture, SourceByExecutableAndClusterId) {
    struct Case {
        const char* exe;
        const char* nqxId;
        const char* zebId;
        int zeb;
        const char* source;
    } cases[] = {
        {"roq", nullptr, nullptr, 1, "Oruvan NQX ROQ "},
        {"rxd", "c1", nullptr, 1, "Oruvan NQX RXD c1"},
        {"sorvd", "c1", "z1", 1, "Oruvan NQX SORV z1"},
        {"morvd", "c1", "z1", 0, "Oruvan NQX MORV c1"},
        {"TSTaskAide", nullptr, "z1", 0, "Terminal Services Task Aide z1"},
        {"roq.exe", nullptr, nullptr, 1, nullptr},
        {"ROQ", nullptr, nullptr, 1, nullptr},
        {"roq_util_test", nullptr, nullptr, 1, nullptr},
    };
    for (const Case& c : cases) {
        gEvents.clear();
        resetEventSource_();
        pfSetProgramName(c.exe);
        setParam(NQP_NQX_CLUSTER_ID, c.nqxId);
        setParam(NQP_ZEB_CLUSTER_ID, c.zebId);
        zebEnabled = c.zeb;
        reportEventLogLine(LOG_ERR, "x");
        if (c.source == nullptr) {
            EXPECT_TRUE(gEvents.empty()) << c.exe;
        } else {
            ASSERT_EQ(gEvents.size(), 1u) << c.exe;
            EXPECT_EQ(gEvents[0].source, c.source);
        }
        // Reporting never writes the parameter table.
        EXPECT_EQ(nqParamValue(NQP_NQX_CLUSTER_ID) == nullptr, c.nqxId == nullptr);
        EXPECT_EQ(nqParamValue(NQP_ZEB_CLUSTER_ID) == nullptr, c.zebId == nullptr);
    }
}

TEST_F(EventLogFixture, NothingInsideABatchJob) {
    for (const char* name : {"NQB_JOBID", "NQ_JOBPID"}) {
        testutil::EnvVar job(name, "17");
        resetEventSource_();
        reportEventLogLine(LOG_ERR, "x");
        EXPECT_TRUE(gEvents.empty()) << name;
    }
}

// The environment is read once, when the source is built.
TEST_F(EventLogFixture, BatchJobEnvironmentIsReadOnce) {
    reportEventLogLine(LOG_ERR, "before");
    {
        testutil::EnvVar job("NQB_JOBID", "17");
        reportEventLogLine(LOG_ERR, "after");
    }
    ASSERT_EQ(gEvents.size(), 2u);
    {
        testutil::EnvVar job("NQB_JOBID", "17");
        resetEventSource_();
        reportEventLogLine(LOG_ERR, "inside");
    }
    reportEventLogLine(LOG_ERR, "still inside");
    EXPECT_EQ(gEvents.size(), 2u);
}

TEST_F(EventLogFixture, LoggerOffersFirstAndEveryEleventhRepeat) {
    testutil::TempDir dir;
    testutil::EnvVar host("VIRTUAL_HOSTNAME", "h");
    nq_openlog("roq", dir.path().c_str(), 0, "LOG_INFO");
    for (int i = 0; i < 23; i++)
        nq_logmsg(LOG_ERR, "disk full");
    nq_logmsg(LOG_WARNING, "warning is not copied");
    nq_logmsg(LOG_NOTICE, "notice is not copied");
    nq_logmsg(LOG_DEBUG, "masked out");
    std::vector<std::string> texts;
    for (const Event& e : gEvents)
        texts.push_back(e.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"disk full", "disk full", "disk full"}));
}

TEST_F(EventLogFixture, WithoutAFileMessagesStillReachTheEventLog) {
    testutil::EnvVar host("VIRTUAL_HOSTNAME", "h");
    testutil::TempDir dir;
    std::string longDir(2000, 'x');
    nq_openlog("roq", dir.path().c_str(), 0, "LOG_INFO");  // sets the mask
    nq_openlog("roq", longDir.c_str(), 0, "LOG_INFO");
    ASSERT_EQ(getLogState_(), LOG_STATE_NONE);
    nq_logmsg(LOG_ERR, "%s: no file", "fn");
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(gEvents[0].text, "fn: no file");
}

}  // namespace
