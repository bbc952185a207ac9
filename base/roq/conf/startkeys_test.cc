// The run-time keys of start-up: bounds, defaults and the messages a bad
// value gets, read from the daemon's log.
#include "base/roq/conf/startkeys.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/roqparam.h"
#include "tests/support/testutil.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

using testutil::EnvVar;

class StartKeys : public testutil::ParamRowsTest {};

TEST_F(StartKeys, LogSizeAndRotationBounds) {
    struct Case {
        const char* size;
        const char* rotate;
        int wantSize, wantRotate;
        const char* message;
    } cases[] = {
        {"2000", "3", 100, 3,
         "main: ZEB_LOG_MAX_SIZE value <2000> should be greater than or equal to 0 and less than "
         "2000. Default value <100> will be used."},
        {"-1", "3", 100, 3, "ZEB_LOG_MAX_SIZE value <-1> should be greater than or equal to 0"},
        {"1999", "0", 1999, 0, ""},
        {"0", "0", 0, 0, ""},
        {"12x", "3", 100, 3,
         "main: ZEB_LOG_MAX_SIZE value <12x> is not valid. An integer is required. Default value "
         "<100> will be used."},
        {"5", "-2", 5, 10,
         "main: ZEB_LOG_MAX_ROTATE value <-2> should be greater than or equal to 0. Default "
         "value <10> will be used."},
        {"5", "two", 5, 10,
         "main: ZEB_LOG_MAX_ROTATE value <two> is not valid. An integer is required."},
        {nullptr, nullptr, 100, 10,
         "main: ZEB_LOG_MAX_SIZE was not set. Default value <100> will be used."},
        {nullptr, nullptr, 100, 10,
         "main: ZEB_LOG_MAX_ROTATE was not set. Default value <10> will be used."},
        {"99999999999", "1", 100, 1, "value <99999999999> is not valid"},
    };
    for (const Case& c : cases) {
        set(RQP_ZEB_LOG_MAX_SIZE, c.size);
        set(RQP_ZEB_LOG_MAX_ROTATE, c.rotate);
        readLogLimits(0);
        EXPECT_EQ(logMaxSize, c.wantSize) << (c.size ? c.size : "unset");
        EXPECT_EQ(logMaxRotate, c.wantRotate) << (c.rotate ? c.rotate : "unset");
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
}

// Hours are multiplied by 60; "m" gives minutes; the result is bounded to
// 10..6000 minutes with warnings that show the value as given.
TEST_F(StartKeys, DynamicHostTimeoutBounds) {
    struct Case {
        const char* text;
        int minutes;
        const char* message;
    } cases[] = {
        {"2", 120, ""},
        {"2m", 10,
         "main: NQX_DYNAMIC_HOST_TIMEOUT value 2 below minimum allowed value, set to 10 "
         "(minutes)."},
        {"0", 10, "NQX_DYNAMIC_HOST_TIMEOUT value 0 below minimum allowed value"},
        {"101", 6000,
         "main: NQX_DYNAMIC_HOST_TIMEOUT value 101 exceeds maximum allowed value, set to 100 "
         "(hours)."},
        {"100", 6000, "NQX_DYNAMIC_HOST_TIMEOUT value 100 exceeds maximum allowed value"},
        {"99", 5940, ""},
        {"6000m", 6000, "NQX_DYNAMIC_HOST_TIMEOUT value 100 exceeds maximum allowed value"},
        {"45M", 45, ""},
        // Hours that would wrap past the int range when made minutes.
        {"2147483647", 6000, "NQX_DYNAMIC_HOST_TIMEOUT value 2147483647 exceeds maximum"},
        {"40000000", 6000, "NQX_DYNAMIC_HOST_TIMEOUT value 40000000 exceeds maximum"},
        {"-3", -1,
         "main: Invalid NQX_DYNAMIC_HOST_TIMEOUT value <-3>, require an integer that is greater "
         "than 0."},
        {"m", -1, "Invalid NQX_DYNAMIC_HOST_TIMEOUT value <m>"},
        {"1h", -1, "Invalid NQX_DYNAMIC_HOST_TIMEOUT value <1h>"},
    };
    for (const Case& c : cases) {
        roqSettingsForTest_().dynHostTimeout = -1;
        set(RQP_ZEB_DYNAMIC_HOST_TIMEOUT, c.text);
        readDynHostTimeout();
        EXPECT_EQ(dynHostTimeout, c.minutes) << c.text;
        EXPECT_TRUE(logged(c.message)) << c.text << ": " << c.message;
    }
    roqSettingsForTest_().dynHostTimeout = -1;
    set(RQP_ZEB_DYNAMIC_HOST_TIMEOUT, nullptr);
    readDynHostTimeout();
    EXPECT_EQ(dynHostTimeout, -1);
}

TEST_F(StartKeys, DynamicHostWaitTime) {
    struct Case {
        const char* text;
        bool autoShutdown;
        int first, later;
        const char* message;
    } cases[] = {
        {"30,5", false, 30, 5, ""},
        {"30", false, 30, 30, ""},
        {"30,x", false, INT_MAX, INT_MAX,
         "main: Invalid NQX_DYNAMIC_HOST_WAIT_TIME value <x>, require an integer that is greater "
         "than 0."},
        {"30,x", true, 180, 180, "Invalid NQX_DYNAMIC_HOST_WAIT_TIME value <x>"},
        {"0,5", false, INT_MAX, INT_MAX, "Invalid NQX_DYNAMIC_HOST_WAIT_TIME value <0,5>"},
        {"30,0", false, INT_MAX, INT_MAX, "Invalid NQX_DYNAMIC_HOST_WAIT_TIME value <0>"},
        {"", false, INT_MAX, INT_MAX, "Invalid NQX_DYNAMIC_HOST_WAIT_TIME value <>"},
    };
    for (const Case& c : cases) {
        resetStartupSettings_();
        roqSettingsForTest_().paramPrefix = "NQX";
        set(RQP_ZEB_DYNAMIC_HOST_WAIT_TIME, c.text);
        set(RQP_ZEB_ENABLE_AUTO_DAEMON_SHUTDOWN, c.autoShutdown ? "Y" : nullptr);
        readDynWaitTime();
        readDynHostKeys();
        EXPECT_EQ(dynWaitTime[0], c.first) << c.text;
        EXPECT_EQ(dynWaitTime[1], c.later) << c.text;
        EXPECT_EQ(autoShutdown, c.autoShutdown ? 1 : 0);
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
}

// The external load-program keys: bad values are findings of check mode.
TEST_F(StartKeys, ExternalLoadProgramKeys) {
    struct Case {
        const char* debug;
        const char* block;
        const char* restarts;
        int wantDebug, wantBlock, wantRestarts, flag;
        const char* message;
    } cases[] = {
        {"y", "5", "3", 1, 5, 4, 0, "NQX_EROQ_RESTARTS=4  defined in nqx.conf"},
        {"n", nullptr, nullptr, 0, -1, -1, 0, "NQX_EROQ_DEBUG=0 defined in nqx.conf"},
        {"maybe", nullptr, nullptr, 0, -1, -1, -2,
         "NQX_EROQ_DEBUG invalid: maybe in nqx.conf, not debuging EROQ."},
        {nullptr, "-4", nullptr, 0, -1, -1, -2,
         "NQX_EROQ_BLOCKTIME: -4, blocking communication with EROQ."},
        {nullptr, "soon", nullptr, 0, -1, -1, -2,
         "NQX_EROQ_BLOCKTIME invalid: soon in nqx.conf, blocking communication with EROQ."},
        {"y", nullptr, nullptr, 1, 2, -1, -2,
         "NQX_EROQ_DEBUG=y but NQX_EROQ_BLOCKTIME is not set/valid; NQX_EROQ_BLOCKTIME will be "
         "set to 2 seconds "},
        {nullptr, nullptr, "-1", 0, -1, -1, -2,
         "NQX_EROQ_RESTARTS invalid: -1, unlimited EROQ restarts."},
        {nullptr, nullptr, "0", 0, -1, 1, 0, ""},
        {nullptr, nullptr, "2147483647", 0, -1, INT_MAX, 0, ""},
    };
    for (const Case& c : cases) {
        resetStartupSettings_();
        useNqxParamPrefix();
        set(RQP_ZEB_EROQ_DEBUG, c.debug);
        set(RQP_ZEB_EROQ_BLOCKTIME, c.block);
        set(RQP_ZEB_EROQ_RESTARTS, c.restarts);
        readEroqKeys();
        EXPECT_EQ(eroqDebug, c.wantDebug) << c.message;
        EXPECT_EQ(eroqBlockTime, c.wantBlock) << c.message;
        EXPECT_EQ(eroqRestarts, c.wantRestarts) << c.message;
        EXPECT_EQ(configErrorFlag, c.flag) << c.message;
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
}

TEST_F(StartKeys, TcpAndFeatureKeys) {
    set(RQP_NQX_ANNOUNCE_MASTER_TCP_WAITTIME, "-5");
    set(RQP_NQX_SEND_CONFINFO_TCP_THRESHOLD, "100");
    set(RQP_ZEB_SEND_CONFINFO_TCP_THRESHOLD, "200");
    readTcpKeys();
    EXPECT_EQ(announceTcpWaitTime, -1);
    EXPECT_TRUE(
        logged("main: NQX_ANNOUNCE_MASTER_TCP_WAITTIME value <-5> must be an integer that "
               "is greater than or equal to 0."));
    EXPECT_EQ(confInfoTcpThreshold, 200);  // the ZEB_ key wins

    roqSettingsForTest_().masterCandidate = 1;
    set(RQP_NQX_ROQ_UDP_QUEUE, "y");
    set(RQP_NQX_LIVE_CONFDIR, std::string(4096, 'd').c_str());
    readFeatureKeys();
    EXPECT_STREQ(roqParams[RQP_NQX_ROQ_UDP_QUEUE].value, "n");
    EXPECT_EQ(configErrorFlag, -2);
    EXPECT_EQ(roqParams[RQP_NQX_LIVE_CONFDIR].value, nullptr);
    EXPECT_STREQ(roqParams[RQP_NQX_WINDOWS_HOST_TYPES].value, "NTX86 NTX64 NTIA64");
    EXPECT_TRUE(logged("main: NQX_LIVE_CONFDIR is not valid since it is too long"));
}

TEST_F(StartKeys, WqNetworkKeys) {
    struct Case {
        const char* num;
        const char* interval;
        const char* wantNum;
        const char* wantInterval;
        int flag;
    } cases[] = {
        {"3", nullptr, "3", "15", 0},
        {"3", "0", "3", "15", -2},
        {"8", "20", "8", "20", 0},
        {"9", "20", nullptr, "20", -2},
    };
    for (const Case& c : cases) {
        resetStartupSettings_();
        useNqxParamPrefix();
        set(RQP_NQX_WQ_NETWORK_NUM, c.num);
        set(RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL, c.interval);
        readWqNetworkKeys();
        if (c.wantNum)
            EXPECT_STREQ(roqParams[RQP_NQX_WQ_NETWORK_NUM].value, c.wantNum);
        else
            EXPECT_EQ(roqParams[RQP_NQX_WQ_NETWORK_NUM].value, nullptr);
        EXPECT_STREQ(roqParams[RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL].value, c.wantInterval);
        EXPECT_EQ(configErrorFlag, c.flag) << c.num;
    }
}

TEST_F(StartKeys, MandatoryDirAndSmoothingFactor) {
    set(RQP_ZEB_MANDATORY_DIR, "/data,30");
    readMandatoryDir();
    EXPECT_STREQ(mandatoryDir, "/data");
    EXPECT_EQ(mandatoryDirTimeout, 30);
    set(RQP_ZEB_MANDATORY_DIR, "/data,-3");
    readMandatoryDir();
    EXPECT_EQ(mandatoryDirTimeout, 30);
    EXPECT_TRUE(logged("main: timeout specified in ZEB_MANDATORY_DIR(-3) is not correct."));

    EXPECT_EQ(getPgSmoothFactor(nullptr), 4);
    EXPECT_EQ(getPgSmoothFactor("10"), 10);
    EXPECT_EQ(getPgSmoothFactor("0"), 0);
    EXPECT_EQ(getPgSmoothFactor("11"), 4);
    EXPECT_EQ(getPgSmoothFactor("4a"), 4);
    EXPECT_TRUE(logged("You have specifed an incorrect value for ZEB_ROQ_PG_SMOOTH_FACTOR (4a)."));
}

TEST_F(StartKeys, UdpBufferSize) {
    struct Case {
        const char* xdr;
        const char* env;
        int size;
    } cases[] = {
        {nullptr, nullptr, 16384}, {"100", nullptr, 16384}, {"65536", nullptr, 65536},
        {"big", "40000", 40000},   {nullptr, "-5", 16384},  {nullptr, "9999999999", 16384},
        {"20000", "40000", 20000},
    };
    zebEnabled = 0;
    for (const Case& c : cases) {
        set(RQP_NQX_XDR_BUFFER_SIZE, c.xdr);
        EnvVar env("SROQCONF_MAXMSG_SIZE", c.env);
        ASSERT_EQ(allocUdpBuffer(), 0);
        EXPECT_EQ(udpBufferSize, c.size) << (c.xdr ? c.xdr : "-") << " " << (c.env ? c.env : "-");
        ASSERT_NE(udpBuffer, nullptr);
        EXPECT_EQ(udpBuffer[udpBufferSize - 1], 0);
    }
}

TEST_F(StartKeys, HostAndModeKeys) {
    set(RQP_ZEB_SIMPLIFIED_WEM, "Y");
    set(RQP_ZEB_DEFINE_NCPUS, "sockets");
    set(RQP_NQX_ENABLE_DUALCORE, "y");
    set(RQP_ZEB_BACKUPDIR, "/nonexistent/backup");
    set(RQP_ZEB_ROQ_PERF_LOG_INTERVAL, "-3");
    readHostKeys();
    EXPECT_EQ(simplifiedWem, 1);
    EXPECT_EQ(snapshotBackup, 0);
    EXPECT_EQ(perfLogInterval, 0);
    EXPECT_TRUE(logged("ROQ is running in simplified workload execution mode."));
    EXPECT_TRUE(
        logged("You have set two parameters which overlap each other in functionality: "
               "ZEB_DEFINE_NCPUS and ZEB_ENABLE_DUALCORE/NQX_ENABLE_DUALCORE."));
    EXPECT_TRUE(logged("You have specifed an incorrect value for ZEB_DEFINE_NCPUS (sockets)."));
    EXPECT_TRUE(
        logged("The directory (/nonexistent/backup) does not exist or you do not have "
               "sufficient permissions. Disable snapshot backup."));
    EXPECT_TRUE(logged("main: invalid -3 ZEB_ROQ_PERF_LOG_INTERVAL specified, reset to 0 seconds"));

    set(RQP_ZEB_BACKUPDIR, dir.path().c_str());
    set(RQP_ZEB_ROQ_PERF_LOG_INTERVAL, "60");
    set(RQP_ZEB_DEFINE_NCPUS, "Cores");
    readHostKeys();
    EXPECT_EQ(snapshotBackup, 1);
    EXPECT_EQ(perfLogInterval, 60);

    set(RQP_NQX_ROQ_MULTICORE_ADJUST, "1.5");
    readMulticoreAdjust();
    EXPECT_TRUE(
        logged("main: NQX_ROQ_MULTICORE_ADJUST (1.5) must be a float number between 0 "
               "and 1. Using default value 0.1."));
}

// What a start's check makes of each value a configuration update may
// write: a finding (a message of LOG_WARNING or worse, or the readers' own
// mark) refuses the update, none lets it be written.  The readers' bounds
// are judged here, one row each; the daemon's update table keeps what only
// a daemon shows.
TEST_F(StartKeys, EachBoundAsTheStartsCheckJudgesIt) {
    struct Row {
        int row;
        const char* value;
        bool finding;
        int otherRow = -1;  // a second setting in the same file
        const char* otherValue = nullptr;
    };
    auto readAll = [] {
        readEroqKeys();
        readDynHostTimeout();
        readDynWaitTime();
        readDynHostKeys();
        readFeatureKeys();
        readHpcExtensions();
        readWqNetworkKeys();
        readMulticoreAdjust();
        readHostKeys();
        ASSERT_EQ(allocUdpBuffer(), 0);
    };
    const Row rows[] = {
        // Hours, or minutes with "m": 10 minutes to 100 hours, excluded.
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "10m", false},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "5999m", false},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "99", false},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "1", false},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "12m", false},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "5", false},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "0", true},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "2m", true},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "9m", true},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "100", true},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "6000m", true},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "101", true},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "6001m", true},
        {RQP_ZEB_DYNAMIC_HOST_TIMEOUT, "x", true},
        {RQP_ZEB_DYNAMIC_HOST_WAIT_TIME, "60", false},
        {RQP_ZEB_DYNAMIC_HOST_WAIT_TIME, "x", true},
        // The number of networks, 0 to 8, needs its update interval.
        {RQP_NQX_WQ_NETWORK_NUM, "8", true},
        {RQP_NQX_WQ_NETWORK_NUM, "5", true},
        {RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL, "30", false},
        {RQP_NQX_WQ_NETWORK_NUM, "8", false, RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL, "30"},
        {RQP_NQX_WQ_NETWORK_NUM, "9", true, RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL, "30"},
        {RQP_NQX_WQ_NETWORK_NUM, "x", true, RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL, "30"},
        {RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL, "0", true, RQP_NQX_WQ_NETWORK_NUM, "8"},
        {RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL, "x", true, RQP_NQX_WQ_NETWORK_NUM, "8"},
        {RQP_NQX_ROQ_MULTICORE_ADJUST, "0.5", false},
        {RQP_NQX_ROQ_MULTICORE_ADJUST, "abc", true},
        // Not a number: the start takes the least buffer, and says nothing.
        {RQP_NQX_XDR_BUFFER_SIZE, "65536", false},
        {RQP_NQX_XDR_BUFFER_SIZE, "x", false},
        {RQP_NQX_XDR_BUFFER_SIZE, "5", false},
        {RQP_ZEB_EROQ_BLOCKTIME, "5", false},
        {RQP_ZEB_EROQ_BLOCKTIME, "x", true},
        {RQP_ZEB_EROQ_RESTARTS, "3", false},
        {RQP_ZEB_EROQ_RESTARTS, "x", true},
        {RQP_DAEMON_SHUTDOWN_DELAY, "30", false},
        {RQP_DAEMON_SHUTDOWN_DELAY, "x", true},
        {RQP_NQX_MASTER_NSLOOKUP_TIMEOUT, "5", false},
        {RQP_NQX_MASTER_NSLOOKUP_TIMEOUT, "x", true},
        {RQP_NQX_MAX_TRY_ADD_HOST, "3", false},
        {RQP_NQX_MAX_TRY_ADD_HOST, "5", false},
        {RQP_NQX_MAX_TRY_ADD_HOST, "x", true},
        {RQP_ZEB_ESROQ_TIMEOUT, "10", false},
        {RQP_ZEB_ROQ_PG_SMOOTH_FACTOR, "10", false},
        {RQP_ZEB_ROQ_PG_SMOOTH_FACTOR, "11", true},
        {RQP_ZEB_DEFINE_NCPUS, "cores", false},
        {RQP_ZEB_DEFINE_NCPUS, "cpus", true},
        // The two overlap: either alone is taken, both are a finding.
        {RQP_NQX_ENABLE_DUALCORE, "n", false},
        {RQP_NQX_ENABLE_DUALCORE, "n", true, RQP_ZEB_DEFINE_NCPUS, "cores"},
        {RQP_ZEB_DISABLE_UNRESOLVABLE_HOST, "y", false},
        {RQP_NQX_DYNAMIC_HOST_KEEP, "y", false},
        {RQP_NQX_STRICT_RESREQ, "n", false},
        {RQP_NQX_STRICT_RESREQ, "y", false},
        // On a master candidate (these rows' host), whatever its value.
        {RQP_NQX_ROQ_UDP_QUEUE, "y", true},
        {RQP_NQX_ROQ_UDP_QUEUE, "n", true},
        {RQP_NQX_HPC_EXTENSIONS, "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(roqParams[r.row].name) + "=<" + r.value + ">" +
                     (r.otherRow >= 0 ? std::string(" with ") + roqParams[r.otherRow].name + "=<" +
                                            r.otherValue + ">"
                                      : std::string()));
        resetStartupSettings_();
        useNqxParamPrefix();
        roqSettingsForTest_().masterCandidate = 1;
        for (configParam* p = roqParams; p->name; p++) {
            free(p->value);
            p->value = nullptr;
        }
        set(r.row, r.value);
        if (r.otherRow >= 0)
            set(r.otherRow, r.otherValue);
        startLogFindingCount_();
        readAll();
        EXPECT_EQ(logFindingCount_() > 0 || configErrorFlag == -2, r.finding) << log();
    }
    resetLogger_();
}

// Only an explicit NQX_NON_PRIVILEGED_PORTS=Y believes other cluster
// hosts from any port, and says so; the other-cluster switch is its own.
TEST_F(StartKeys, PrivilegedPorts) {
    struct Row {
        const char* nonPriv;
        const char* xfNonPriv;
        int usePriv, xfPriv;
        bool warned;
    };
    const Row rows[] = {
        {nullptr, nullptr, 1, 1, false}, {"n", nullptr, 1, 1, false},
        {"junk", nullptr, 1, 1, false},  {"y", nullptr, 0, 1, true},
        {"Y", "Y", 0, 0, true},          {nullptr, "Y", 1, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.nonPriv ? r.nonPriv : "-") + " " +
                     (r.xfNonPriv ? r.xfNonPriv : "-"));
        roqSettingsForTest_().usePrivPorts = 1;
        roqSettingsForTest_().xfPrivPorts = 1;
        free(nqParams[NQP_NQX_NON_PRIVILEGED_PORTS].value);
        nqParams[NQP_NQX_NON_PRIVILEGED_PORTS].value = r.nonPriv ? strdup(r.nonPriv) : nullptr;
        set(RQP_NQX_XF_NON_PRIVILEGED_PORTS, r.xfNonPriv);
        const bool before = logged("control requests from other hosts are not authenticated");
        readPrivPorts();
        EXPECT_EQ(usePrivPorts, r.usePriv);
        EXPECT_EQ(xfPrivPorts, r.xfPriv);
        if (r.warned) {
            EXPECT_TRUE(
                logged("main: NQX_NON_PRIVILEGED_PORTS=Y: control requests from other "
                       "hosts are not authenticated"));
        } else {
            EXPECT_EQ(logged("control requests from other hosts are not authenticated"), before);
        }
    }
    // A check reads the switch but gives no start notice about it.
    nqParams[NQP_NQX_NON_PRIVILEGED_PORTS].value = strdup("Y");
    const size_t before = log().size();
    roqSettingsForTest_().usePrivPorts = 1;
    roqSettingsForTest_().checkMode = 1;
    readPrivPorts();
    roqSettingsForTest_().checkMode = 0;
    EXPECT_EQ(usePrivPorts, 0);
    EXPECT_EQ(log().find("control requests from other hosts are not authenticated", before),
              std::string::npos);
    free(nqParams[NQP_NQX_NON_PRIVILEGED_PORTS].value);
    nqParams[NQP_NQX_NON_PRIVILEGED_PORTS].value = nullptr;
}

}  // namespace
