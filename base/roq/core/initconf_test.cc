// The start-up helpers of a master candidate: the evaluators' input record,
// the start-up retries of the port, the execution-user check, the lock
// state of a re-executed daemon, the data-manager test and the UDP queue.
#include "base/roq/core/initconf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/roqparam.h"
#include "base/roq/conf/testsupport/sharedfixture.h"
#include "base/roq/core/lockstate.h"
#include "base/roq/core/service.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/serve/udpqueue.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

using testutil::setRoqParam;

class TclInfo : public testutil::SharedFileFixture {};

TEST_F(TclInfo, RecordNamesIndicesAndResourcesWithTheirKinds) {
    write("nqx.shared",
          "Begin HostType\nTYPENAME\nNTX64\nEnd HostType\n"
          "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\nX64 60 (x)\nEnd HostModel\n"
          "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
          "linux Boolean - - (Linux)\nos String - - (OS)\n"
          "util Numeric 30 Y (Utilisation)\nEnd Resource\n"
          "Begin Cluster\nCLUSTERNAME SERVERS\nc1 (roqhost)\nEnd Cluster\n");
    ASSERT_EQ(readShared(), 0);
    reCheckRes();
    tclNqInfo* info = getTclNqInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->numIndx, allInfo.numIndx);
    EXPECT_EQ(info->numRes, allInfo.nRes);
    ASSERT_GE(info->numIndx, 12);
    EXPECT_STREQ(info->indexNames[0], "r15s");
    EXPECT_STREQ(info->indexNames[9], "swp");
    EXPECT_STREQ(info->indexNames[11], "util");
    auto bit = [](const int32_t* words, int i) { return (words[i / 32] >> (i % 32)) & 1; };
    int seen = 0;
    for (int i = 0; i < info->numRes; i++) {
        std::string name = info->resName[i];
        EXPECT_EQ(name, allInfo.resTable[i].name);
        int str = bit(info->stringResBitMaps, i), num = bit(info->numericResBitMaps, i);
        if (name == "os") {
            EXPECT_EQ(str, 1);
            EXPECT_EQ(num, 0);
            seen++;
        } else if (name == "maxmem" || name == "util" || name == "r1m") {
            EXPECT_EQ(str, 0) << name;
            EXPECT_EQ(num, 1) << name;
            seen++;
        } else if (name == "linux") {
            EXPECT_EQ(str + num, 0);
            seen++;
        }
    }
    std::string all;
    for (int i = 0; i < info->numRes; i++)
        all += std::string(info->resName[i]) + " ";
    EXPECT_EQ(seen, 5) << all;
    freeTclNqInfo(info);
}

struct StartupRetries : ::testing::Test {
    testutil::LogCapture log;
    void TearDown() override {
        setRoqParam(RQP_NQX_ROQ_STARTUP_RETRY_TIMES, nullptr);
        setRoqParam(RQP_NQX_ROQ_STARTUP_RETRY_INTERVAL, nullptr);
        resetLogger_();  // the findings' count ends with the case
    }
};

TEST_F(StartupRetries, KeysGiveAttemptsAndPause) {
    struct Case {
        const char* times;
        const char* interval;
        int attempts, pause;
        const char* warning;
    } cases[] = {
        {nullptr, nullptr, 3, 5, nullptr},
        {"0", "0", 1, 0, nullptr},
        {"4", "2", 5, 2, nullptr},
        {"-1", nullptr, 3, 5,
         "initSock(): The value of NQX_ROQ_STARTUP_RETRY_TIMES <-1> is not valid. Defaulting to "
         "<2>."},
        {"two", nullptr, 3, 5, "NQX_ROQ_STARTUP_RETRY_TIMES <two> is not valid"},
        {nullptr, "2.5", 3, 5,
         "initSock(): The value of NQX_ROQ_STARTUP_RETRY_INTERVAL <2.5> is not valid. Defaulting "
         "to 5 seconds."},
        // At most 1000 retries, an hour apart.
        {"1000", "3600", 1001, 3600, nullptr},
        {"1001", nullptr, 3, 5, "initSock(): NQX_ROQ_STARTUP_RETRY_TIMES is read from "},
        {nullptr, "3601", 3, 5, "NQX_ROQ_STARTUP_RETRY_INTERVAL <3601> is not valid"},
        {nullptr, "-7", 3, 5, "NQX_ROQ_STARTUP_RETRY_INTERVAL <-7> is not valid"},
    };
    for (const Case& c : cases) {
        setRoqParam(RQP_NQX_ROQ_STARTUP_RETRY_TIMES, c.times);
        setRoqParam(RQP_NQX_ROQ_STARTUP_RETRY_INTERVAL, c.interval);
        int attempts = 0, pause = 0;
        // A bad value is a finding of the start's check: an update that
        // writes one is refused.
        startLogFindingCount_();
        startupRetries(&attempts, &pause);
        EXPECT_EQ(logFindingCount_() > 0, c.warning != nullptr);
        EXPECT_EQ(attempts, c.attempts) << (c.times ? c.times : "-");
        EXPECT_EQ(pause, c.pause) << (c.interval ? c.interval : "-");
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has(c.warning)) << c.warning;
        }
    }
}

// The checks run in a child that may drop to nobody: 0 when the check
// returned, 255 when it ended the daemon.
struct ExecutionUser : ::testing::Test {
    testutil::LogCapture log;
    clusterNode cluster = {};
    // A child that drops to nobody still writes the log: the directory and
    // the log are nobody's (a log in a directory others may write to is
    // used only by its owner).
    void SetUp() override {
        nq_logmsg(LOG_ERR, "start");
        std::string file = log.path();
        ASSERT_EQ(chown(file.substr(0, file.rfind('/')).c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    }
    char* names[2] = {nullptr, nullptr};
    void admins(std::initializer_list<const char*> list) {
        int n = 0;
        for (const char* a : list)
            names[n++] = const_cast<char*>(a);
        cluster.nAdmins = n;
        cluster.adminNames = names;
        setMyClusterForTest_(&cluster);
    }
    void TearDown() override {
        setMyClusterForTest_(nullptr);
        roqSettingsForTest_().simplifiedWem = 0;
        roqSettingsForTest_().debugLevel = 0;
    }
};

#define RUN_CHECK(asNobody, status)               \
    EXPECT_EXIT(                                  \
        {                                         \
            if ((asNobody) && setuid(65534) != 0) \
                _exit(3);                         \
            checkExecutionUser();                 \
            _exit(0);                             \
        },                                        \
        ::testing::ExitedWithCode(status), "")

TEST_F(ExecutionUser, AdvancedModeNeedsRootAServiceOrAVirtualHost) {
    testutil::EnvVar noVirtual("VIRTUAL_HOSTNAME", nullptr);
    RUN_CHECK(false, 0);  // root stands for the service account
    RUN_CHECK(true, 255);
    EXPECT_TRUE(
        log.has("checkExecutionUser(): The user who installed on this host had limited "
                "permissions, so this host can only run under simplified workload "
                "execution mode."));
    {
        testutil::EnvVar virt("VIRTUAL_HOSTNAME", "vhost");
        RUN_CHECK(true, 0);
    }
    setRunningAsService(1);
    RUN_CHECK(true, 0);
    setRunningAsService(0);
    roqSettingsForTest_().debugLevel = 1;  // a debug run is never checked
    RUN_CHECK(true, 0);
}

TEST_F(ExecutionUser, SimplifiedModeNeedsOneAdministratorAccount) {
    testutil::EnvVar noVirtual("VIRTUAL_HOSTNAME", nullptr);
    roqSettingsForTest_().simplifiedWem = 1;
    RUN_CHECK(false, 255);  // no cluster, no administrator
    EXPECT_TRUE(
        log.has("There can only be one cluster administrator OS account in simplified "
                "workload execution mode. The account is 0."));
    admins({"root", "nobody"});
    RUN_CHECK(false, 255);
    EXPECT_TRUE(log.has("The account is 2."));

    admins({"nobody"});
    RUN_CHECK(false, 0);  // root is the Local System account
    EXPECT_TRUE(log.has("ZEB is running with the Local System account"));
    RUN_CHECK(true, 0);
    EXPECT_TRUE(log.has("ZEB is running with the cluster administrator OS account"));
    admins({"NOBODY"});  // names compare without case
    RUN_CHECK(true, 0);
    admins({".\\nobody"});  // this computer's account
    RUN_CHECK(true, 0);
    admins({"daemon"});
    RUN_CHECK(true, 255);
    EXPECT_TRUE(
        log.has("ZEB needs to be authenticated by either the cluster administrator OS "
                "account daemon or the Local System account."));
    admins({"CORP\\nosuchuser"});
    RUN_CHECK(true, 255);
    EXPECT_TRUE(log.has("LookupAccountName <CORP\\nosuchuser> failed"));
}

TEST(LockState, CarriedLocksMarkTheLocalHost) {
    uint32_t words[2] = {0, 0};
    hostNode host = {};
    host.status = words;
    setMyHostForTest_(&host);
    struct Case {
        const char* env;
        uint32_t before;
        int flags;
        long end;
        uint32_t after;
    } cases[] = {
        {"1 1700000000", 0, 1, 1700000000, HOST_STAT_LOCKED},
        {"2 0", 0, 2, 0, HOST_STAT_LOCKED_MASTER},
        {"3 99", 0, 3, 99, HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER},
        {"", HOST_STAT_LOCKED | HOST_STAT_BUSY, 0, 0, HOST_STAT_BUSY},
        {nullptr, HOST_STAT_LOCKED, 0, 0, 0},
        {"0 5", HOST_STAT_LOCKED, 0, 0, 0},
        {"junk", HOST_STAT_LOCKED_MASTER, 0, 0, HOST_STAT_LOCKED_MASTER},
    };
    for (const Case& c : cases) {
        testutil::EnvVar env("NQX_ROQ_LOCK", c.env);
        words[0] = c.before;
        applyLockFromEnv();
        EXPECT_EQ(roqLockFlags, c.flags) << (c.env ? c.env : "unset");
        EXPECT_EQ(static_cast<long>(roqLockEndTime), c.end) << (c.env ? c.env : "unset");
        EXPECT_EQ(words[0], c.after) << (c.env ? c.env : "unset");
    }
    setMyHostForTest_(nullptr);
    testutil::EnvVar env("NQX_ROQ_LOCK", "1 5");
    applyLockFromEnv();  // no local host record: only the state
    EXPECT_EQ(roqLockFlags, 1);
}

TEST(DataManager, NeverACandidateHere) {
    testutil::LogCapture log;
    EXPECT_EQ(getIsSTOWDCandidate(), 0);
    setRoqParam(RQP_NQX_DATA_HOSTS, "10.1.2.3 h1 other");
    EXPECT_EQ(getIsSTOWDCandidate(), 0);
    EXPECT_TRUE(
        log.has("getIsSTOWDCandidate: ignoring Windows host h1 for keyword NQX_DATA_HOSTS "
                "in nqx.conf"));
    EXPECT_TRUE(log.has("ignoring bad hostname 10.1.2.3 for keyword NQX_DATA_HOSTS"));
    EXPECT_FALSE(log.has("other"));
    setRoqParam(RQP_NQX_DATA_HOSTS, nullptr);
}

TEST(UdpQueue, OperationsAnswerConstants) {
    udpQueueClose();
    char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(udpQueueSendReply(data, 4, nullptr), -1);
}

}  // namespace
