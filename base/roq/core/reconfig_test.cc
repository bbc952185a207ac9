// What a refused reconfiguration or update logs as its reason: the
// check's findings without the program's banner, or, for a check cut off
// at its limit, the time-out alone.  The check program is a stand-in
// script (ZEB_SERVERDIR names where the program is) that writes what the
// real one writes at its start and then finds fault, or never ends.
#include "base/roq/core/reconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

using testutil::EnvVar;
using testutil::LogCapture;
using testutil::TempDir;

const char kBanner[] =
    "printf '\\nZEB 3.4.0 build 88888, Jul 6 2017\\n"
    "  Copyright the authors. All rights reserved.\\n"
    "  Use is subject to the terms of the licence agreement.\\n\\n"
    "  binary type: win2003-x64\\n' >&2\n";

// A check program in dir that prints the banner, then runs rest.
void writeProgram(const TempDir& dir, const std::string& rest) {
    const std::string path = dir.file("roq");
    testutil::writeFile(path, std::string("#!/bin/sh\n") + kBanner + rest);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Polls until the check gives its verdict (it always ends: by itself or
// at its limit); 1 when none came within a minute.
template <typename Poll>
int verdictOf(Poll poll) {
    const auto deadline =
        std::chrono::steady_clock::now() + testutil::scaled(std::chrono::seconds(60));
    int v = 1;
    while ((v = poll(50)) == 1 && std::chrono::steady_clock::now() < deadline) {
    }
    return v;
}

bool anyBanner(const LogCapture& log) {
    for (const char* b : {"Copyright", "binary type:", "Use is subject", "build 88888"})
        if (log.has(b))
            return true;
    return false;
}

struct Case {
    const char* what;
    const char* rest;   // after the banner
    bool timesOut;      // the program never ends by itself
    const char* shown;  // a finding the log carries, "" for none
};

const Case kCases[] = {
    {"a finding, then a failed end",
     "echo 'Dec 18 09:05:15 2026 1:1 3 3.4.0 main: the cluster file is broken' >&2\nexit 2\n",
     false, "main: the cluster file is broken"},
    {"a check that never ends",
     "echo 'Dec 18 09:05:15 2026 1:1 3 3.4.0 main: half a finding' >&2\nexec sleep 1000\n", true,
     ""},
};

TEST(ReconfigCheck, ARefusalLogsItsFindingsOrItsTimeOutAlone) {
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        writeProgram(dir, k.rest);
        EnvVar program("ZEB_SERVERDIR", dir.path().c_str());
        LogCapture log;
        ASSERT_EQ(reconfigCheckStart(k.timesOut ? 300 : 60000), 0);
        EXPECT_EQ(verdictOf([](int ms) { return reconfigCheckPoll(ms); }), -1);
        EXPECT_FALSE(anyBanner(log));
        EXPECT_EQ(log.has("took more than"), k.timesOut);
        if (*k.shown != '\0') {
            EXPECT_TRUE(log.has(std::string("reconfigCheck: ") + k.shown));
        }
        // What a check cut off wrote is no finding.
        EXPECT_FALSE(log.has("half a finding"));
    }
}

TEST(ParamCheck, AnUpdatesCheckCutOffIsATimeOut) {
    TempDir dir;
    writeProgram(dir, "exec sleep 1000\n");
    EnvVar program("ZEB_SERVERDIR", dir.path().c_str());
    LogCapture log;
    const std::string file = dir.file("nqx.conf");
    testutil::writeFile(file, "NQX_LOG_MASK=LOG_INFO\n");
    ASSERT_EQ(
        paramCheckStart(file.c_str(), "NQX_LOG_MASK=LOG_INFO\n", "NQX_LOG_MASK=LOG_DEBUG\n", 300),
        0);
    EXPECT_EQ(verdictOf([](int ms) { return paramCheckPoll(ms); }), -2);
    EXPECT_TRUE(log.has("took more than"));
    EXPECT_FALSE(anyBanner(log));
}

}  // namespace
