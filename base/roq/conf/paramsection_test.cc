// The Parameters section: each key's accepted values and messages, the
// interplay of the exchange and sampling intervals and the round limit, the
// external-program keys with their NQX_/ZEB_ pairs and the parameter file's
// precedence, the address range, and the refused forms of the section.
#include "base/roq/conf/paramsection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/confread.h"
#include "util/params.h"

namespace {

class ParamSection : public ::testing::Test {
  protected:
    void TearDown() override {
        resetParamSection_();
        resetStartupSettings_();
        resetDynamicHostAddrRange_();
        for (int r = 0; r < RQP_ROW_COUNT; r++) {
            free(roqParams[r].value);
            roqParams[r].value = nullptr;
        }
        zebEnabled = 1;
    }
    // Reads "Begin Parameters", the body and "End Parameters" followed by a
    // marker line; *after gets the next line the file gives afterwards.
    int read(const std::string& body, std::string* after = nullptr, bool withEnd = true) {
        std::string path = dir_.file("nqx.cluster.c1");
        testutil::writeFile(path, "Begin Parameters\n" + body +
                                      (withEnd ? "End Parameters\n" : "") +
                                      (withEnd ? "Begin Host\n" : ""));
        FILE* fp = fopen(path.c_str(), "r");
        int lineNum = 0;
        readConfLine_(fp, &lineNum, 1);
        int rc = doclparams(fp, "nqx.cluster.c1", &lineNum);
        if (after) {
            char* next = readNonBlankLine_(fp, &lineNum, 1);
            *after = next ? next : "";
        }
        fclose(fp);
        return rc;
    }

    testutil::TempDir dir_;
    testutil::LogCapture log_;
};

TEST_F(ParamSection, IntervalsLimitsAndTheirRefusals) {
    struct {
        const char* body;
        int rc;
        float exch, sample;
        int rounds, probe, hostLimit, masterLimit, retry, adjust, repeat;
        const char* message;  // expected in the log, or ""
    } cases[] = {
        {"EXINTERVAL = 5\n", 0, 5, 5, 36, 2, 5, 2, 2, 2, 12, ""},
        {"EXINTERVAL = 30\n", 0, 30, 5, 9, 2, 5, 2, 2, 2, 12, ""},
        {"EXINTERVAL = 3\nEROQ_POLL_INTERVAL = 5\n", -1, 5, 5, 60, 2, 5, 2, 2, 2, 12,
         "doclparams(): Exchange interval must be greater than or equal to sampling interval. "
         "Setting exchange and sample interval to 5.000000."},
        {"EXINTERVAL = 0.001\nEROQ_POLL_INTERVAL = 0.001\n", 0, 0.001f, 0.001f, 32767, 2, 5, 2, 2,
         2, 12, ""},
        {"EXINTERVAL = abc\n", -1, 15, 5, 9, 2, 5, 2, 2, 2, 12,
         "doclparams(): nqx.cluster.c1(3): Invalid exchange interval in section parameters: "
         "abc. Ignoring."},
        {"EXINTERVAL = inf\n", -1, 15, 5, 9, 2, 5, 2, 2, 2, 12, "Invalid exchange interval"},
        {"EXINTERVAL = 0.0001\n", -1, 15, 5, 9, 2, 5, 2, 2, 2, 12, "Invalid exchange interval"},
        {"EROQ_POLL_INTERVAL = 2\n", 0, 15, 2, 9, 2, 5, 2, 2, 2, 12, ""},
        {"EROQ_POLL_INTERVAL = 5.5\n", -1, 15, 5, 9, 2, 5, 2, 2, 2, 12,
         "Invalid sample interval in section parameters: 5.5. Must be between 0.001 and 5. "
         "Ignoring."},
        {"EROQ_POLL_INTERVAL = 0\n", -1, 15, 5, 9, 2, 5, 2, 2, 2, 12, "Invalid sample interval"},
        {"HOST_INACTIVITY_LIMIT = 1\n", -1, 15, 5, 9, 2, 5, 2, 2, 2, 12,
         "Invalid host inactivity limit in section parameters: 1. Ignoring."},
        {"HOST_INACTIVITY_LIMIT = 2\n", 0, 15, 5, 9, 2, 2, 2, 2, 2, 12, ""},
        {"HOST_INACTIVITY_LIMIT = 40000\n", -1, 15, 5, 9, 2, 5, 2, 2, 2, 12,
         "Invalid host inactivity limit"},
        {"PROBE_TIMEOUT = 2.5\n", -1, 15, 5, 9, 2, 5, 2, 2, 2, 12,
         "Invalid probe timeout value in section parameters: 2.5. Ignoring."},
        {"PROBE_TIMEOUT = 7\nMASTER_INACTIVITY_LIMIT = 4\nRETRY_LIMIT = 3\nADJUST_DURATION = "
         "0\nEROQ_REPEAT_INTERVAL = 30\n",
         0, 15, 5, 9, 7, 5, 4, 3, 0, 30, ""},
        {"MASTER_INACTIVITY_LIMIT = -1\n", -1, 15, 5, 9, 2, 5, 2, 2, 2, 12,
         "Invalid master inactivity limit in section parameters: -1. Ignoring."},
        {"RETRY_LIMIT = x\n", -1, 15, 5, 9, 2, 5, 2, 2, 2, 12,
         "Invalid retry limit in section parameters: x. Ignoring."},
        {"ADJUST_DURATION = 32768\n", -1, 15, 5, 9, 2, 5, 2, 2, 2, 12,
         "Invalid load adjust duration in section parameters: 32768. Ignoring."},
        {"EROQ_REPEAT_INTERVAL = -3\n", -1, 15, 5, 9, 2, 5, 2, 2, 2, 12,
         "Invalid eroq repeat interval in section parameters: -3. Must be a positive integer. "
         "Ignoring..."},
        {"BOGUS = 1\nPROBE_TIMEOUT = 4\n", 0, 15, 5, 9, 4, 5, 2, 2, 2, 12,
         "bad keyword BOGUS in section parameters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        resetParamSection_();
        EXPECT_EQ(read(c.body), c.rc);
        EXPECT_FLOAT_EQ(exchIntvl, c.exch);
        EXPECT_FLOAT_EQ(sampleIntvl, c.sample);
        EXPECT_EQ(exchRoundLimit, c.rounds);
        EXPECT_EQ(probeTimeout, c.probe);
        EXPECT_EQ(hostInactivityLimit, c.hostLimit);
        EXPECT_EQ(masterInactivityLimit, c.masterLimit);
        EXPECT_EQ(retryLimit, c.retry);
        EXPECT_EQ(adjustDuration, c.adjust);
        EXPECT_EQ(eroqRepeatIntvl, c.repeat);
        if (*c.message) {
            EXPECT_TRUE(log_.has(c.message));
        }
    }
}

TEST_F(ParamSection, ExternalProgramKeys) {
    struct {
        const char* body;
        int zeb;
        int rc;
        int debug, block, restarts;
        const char* message;
    } cases[] = {
        {"EXINTERVAL = 15\n", 1, 0, 0, 4, -1, ""},
        {"NQX_EROQ_RESTARTS = 3\n", 1, 0, 0, 4, 4, ""},
        {"ZEB_EROQ_RESTARTS = many\n", 1, -1, 0, 4, -1,
         "ZEB_EROQ_RESTARTS invalid: many, unlimited EROQ restarts."},
        {"ZEB_EROQ_BLOCKTIME = 7\n", 1, 0, 0, 7, -1, ""},
        {"ZEB_EROQ_BLOCKTIME = abc\n", 1, -1, 0, -1, -1,
         "ZEB_EROQ_BLOCKTIME invalid: abc, blocking communication with EROQ."},
        {"ZEB_EROQ_DEBUG = y\nZEB_EROQ_BLOCKTIME = -5\n", 1, -1, 1, 2, -1,
         "ZEB_EROQ_DEBUG=y but ZEB_EROQ_BLOCKTIME is not set/valid; ZEB_EROQ_BLOCKTIME will be "
         "set to 2 seconds "},
        {"NQX_EROQ_DEBUG = Y\n", 1, 0, 1, 4, -1, ""},
        {"ZEB_EROQ_DEBUG = maybe\n", 1, -1, 0, 4, -1,
         "ZEB_EROQ_DEBUG invalid: maybe, not debuging EROQ."},
        {"NQX_EROQ_BLOCKTIME = 3\nZEB_EROQ_BLOCKTIME = 9\n", 1, 0, 0, 9, -1, ""},
        {"NQX_EROQ_BLOCKTIME = 3\nZEB_EROQ_BLOCKTIME = 9\n", 0, 0, 0, 3, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        resetStartupSettings_();
        zebEnabled = c.zeb;
        EXPECT_EQ(read(c.body), c.rc);
        EXPECT_EQ(eroqDebug, c.debug);
        EXPECT_EQ(eroqBlockTime, c.block);
        EXPECT_EQ(eroqRestarts, c.restarts);
        if (*c.message) {
            EXPECT_TRUE(log_.has(c.message));
        }
    }
    EXPECT_TRUE(log_.has("ZEB_EROQ_BLOCKTIME: -5, blocking communication with EROQ."));
}

TEST_F(ParamSection, TheParameterFilesExternalProgramSettingsStand) {
    roqParams[RQP_ZEB_EROQ_BLOCKTIME].value = strdup("11");
    roqParams[RQP_NQX_EROQ_DEBUG].value = strdup("n");
    roqParams[RQP_ZEB_EROQ_RESTARTS].value = strdup("0");
    roqSettingsForTest_().eroqBlockTime = 11;
    roqSettingsForTest_().eroqRestarts = 1;
    EXPECT_EQ(read("ZEB_EROQ_BLOCKTIME = 3\nZEB_EROQ_DEBUG = y\nZEB_EROQ_RESTARTS = 5\n"), 0);
    EXPECT_EQ(eroqBlockTime, 11);
    EXPECT_EQ(eroqDebug, 0);
    EXPECT_EQ(eroqRestarts, 1);
}

TEST_F(ParamSection, ClusterRecordsTakeTheArgumentsAndTheCacheInterval) {
    clusterNode local{}, remote{};
    local.cacheInterval = remote.cacheInterval = 60;
    local.nextPtr = &remote;
    clusterNodeList = &local;
    setMyClusterForTest_(&local);
    EXPECT_EQ(read("EROQARGS = -a 1\nCLUSTER_CACHE_INTERVAL = 30\n"), 0);
    EXPECT_STREQ(local.eroqArgs, "-a 1");
    EXPECT_EQ(local.cacheInterval, 30);
    EXPECT_EQ(remote.cacheInterval, 30);
    EXPECT_EQ(read("CLUSTER_CACHE_INTERVAL = -1\n"), -1);
    EXPECT_TRUE(
        log_.has("Invalid intercluster cache interval in section parameters: -1. Ignoring."));
    EXPECT_EQ(local.cacheInterval, 30);
    EXPECT_EQ(remote.cacheInterval, 30);
    free(local.eroqArgs);
    clusterNodeList = nullptr;
    setMyClusterForTest_(nullptr);
}

TEST_F(ParamSection, DynamicHostAddressRange) {
    EXPECT_EQ(read("EXINTERVAL = 15\n"), 0);
    EXPECT_EQ(getDynamicHostAddrRange(), nullptr) << "an absent key leaves the range";
    EXPECT_EQ(read("ZEB_HOST_ADDR_RANGE = 10.0.0.1-254 fe80::1:*\n"), 0);
    EXPECT_STREQ(getDynamicHostAddrRange(), "10.0.0.1-254 fe80::1:*");
    zebEnabled = 0;
    EXPECT_EQ(read("NQX_HOST_ADDR_RANGE = 10.0.0.256\nZEB_HOST_ADDR_RANGE = 10.*\n"), -1);
    EXPECT_TRUE(log_.has("Invalid address range in section parameters: <10.0.0.256>."));
    EXPECT_STREQ(getDynamicHostAddrRange(), "");
}

TEST_F(ParamSection, RefusedFormsOfTheSection) {
    std::string after;
    EXPECT_EQ(read("EXINTERVAL PROBE_TIMEOUT\n5 3\n", &after), -1);
    EXPECT_TRUE(
        log_.has("doclparams(): nqx.cluster.c1(2): vertical section not supported, "
                 "ignoring section"));
    EXPECT_EQ(after, "Begin Host") << "the whole section is skipped";
    EXPECT_FLOAT_EQ(exchIntvl, 15);
    EXPECT_EQ(probeTimeout, 2);

    EXPECT_EQ(read("", &after), 0);
    EXPECT_EQ(after, "Begin Host");
    EXPECT_EQ(eroqBlockTime, -1) << "an empty section changes nothing";

    EXPECT_EQ(read("EXINTERVAL = 5\n", nullptr, false), -1);
    EXPECT_FLOAT_EQ(exchIntvl, 15) << "nothing of a section without End is applied";
    EXPECT_EQ(read("", nullptr, false), -1);
    EXPECT_TRUE(log_.has("doclparams(): nqx.cluster.c1(1): Premature EOF in section parameters"));
}

}  // namespace
