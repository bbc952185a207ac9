// The external load-information program, run for real: small shell
// scripts written into a temporary server directory stand for the site's
// program.  They run in their own process groups; the tests check what
// their reports set, how bad reports end them, when they are started
// again (the clock moved by the test), what they see in their environment,
// and that nothing they started survives their end.
#include "base/roq/load/eroq.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/roq/conf/resmap.h"
#include "base/roq/conf/resnames.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/load/childexit.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/desktop.h"
#include "base/roq/load/election.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/readload.h"
#include "base/roq/load/testhooks.h"
#include "base/roq/load/testsupport/children.h"
#include "nt/proc.h"
#include "nt/testhooks.h"
#include "platform/clock.h"

namespace {

constexpr float kNoEroqValue = 2147483648.0f;
constexpr time_t kStart = 1700000000;
// 39 characters: what is kept of a longer name.
const std::string kLongName = "l23456789012345678901234567890123456789";

// Waits (up to a minute, never expected to take long) until fd is readable.
bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return fd >= 0 && poll(&p, 1, 60000) == 1;
}

class Eroq : public testutil::HostFixture {
  protected:
    void SetUp() override {
        children_ = procTableCount_();
        HostFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(
            rereadSharedOfC1("mycount Numeric 30 Y (site count)\nscode Numeric 30 Y (status code)\n"
                             "mystring String 30 - (text)\n"));
        initMiscLiStruct();
        me_ = addServer("hosta");
        other_ = addServer("hostb");
        ASSERT_NE(me_, nullptr);
        ASSERT_NE(other_, nullptr);
        setMyHostForTest_(me_);
        int isDefault = 0;
        ASSERT_EQ(addResourceMap("mystring", "[hostb hosta]", "nqx.cluster.c1", 1, &isDefault,
                                 nullptr, 0),
                  0);
        ASSERT_NE(instance(), nullptr);
        // As the cluster file's reading marks and counts them.
        allInfoForTest_().resTable[findResTableNo("mystring")].flags |= RESF_SHARED;
        cluster_->numServers = 2;
        setResNames(&allInfo);
        serverDir_ = dir_.path() + "/server";
        mkdir(serverDir_.c_str(), 0755);
        setRoq(RQP_NQX_SERVERDIR, serverDir_.c_str());
        setEroqNeeded(1);
        roqSettingsForTest_().eroqBlockTime = 5;
        roqSettingsForTest_().eroqRestarts = -1;
        setMasterMe(0);
        roqSettingsForTest_().masterCandidate = 1;
        pfClockSet(kStart, 1000000);
    }
    void TearDown() override {
        resetEroq_();
        // A program whose output was read to its end may still be ending.
        EXPECT_TRUE(testutil::collectChildrenDownTo(children_));
        resetDesktopWindow_();
        setStopEroqFlag(0);
        resetStartupSettings_();
        setLoadSendNowForTest_(0);
        eroqScodeChanged = 0;
        setRoq(RQP_NQX_SERVERDIR, nullptr);
        resetSharedResources_();
        pfClockReal();
        HostFixture::TearDown();
    }

    resourceInstance* instance() {
        for (int i = 0; i < me_->nInstances; i++)
            if (strcmp(me_->instances[i]->resName, "mystring") == 0)
                return me_->instances[i];
        return nullptr;
    }
    float value(const char* name) { return me_->loadIndex[findResTableNo(name)]; }
    std::string text() { return instance()->value != nullptr ? instance()->value : ""; }

    // The program "eroq" of the server directory: a shell script.
    void program(const std::string& body, const char* name = "eroq") {
        const std::string path = serverDir_ + "/" + name;
        testutil::writeFile(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
    }
    // A script that prints the reports and then waits to be stopped.
    void reporter(const std::string& reports) {
        program("printf '" + reports + "'\nexec sleep 1000");
    }
    // The next pass after the program wrote something.
    void readNext() {
        if (!eroqHasBuffered_()) {
            ASSERT_TRUE(readable(eroqReadSocket_()));
        }
        getusr();
    }
    // A fresh start of the program and the reading of its first report.
    void startAndRead() {
        const int before = eroqReportCount_();
        getusr();
        ASSERT_GT(roqChildPids[0], 0);
        // A quick program's report may be read in the same pass.
        if (eroqReportCount_() == before) {
            ASSERT_NO_FATAL_FAILURE(readNext());
        }
    }
    std::string file(const std::string& name) {
        std::ifstream in(dir_.path() + "/" + name);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all;
    }

    hostNode* me_ = nullptr;
    hostNode* other_ = nullptr;
    std::string serverDir_;
    int children_ = 0;  // entries of the child table before the test
};

TEST_F(Eroq, ReportedPairsAreStored) {
    struct Row {
        const char* report;
        float count;      // mycount afterwards
        const char* str;  // mystring afterwards
    };
    const Row rows[] = {
        {"2 mycount 7 mystring abc\\n", 7.0f, "abc"},
        {"1\\nmycount\\n2.5\\n", 2.5f, "-"},
        {"1 mycount abc\\n", 0.0f, "-"},  // no number reads as 0
        {"1 mystring 12\\n", kNoEroqValue, "12"},
        {"0\\n", kNoEroqValue, "-"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.report);
        resetEroq_();
        resetEroqValues();
        free(instance()->value);
        instance()->value = strdup("-");
        reporter(r.report);
        ASSERT_NO_FATAL_FAILURE(startAndRead());
        EXPECT_EQ(value("mycount"), r.count);
        EXPECT_EQ(text(), r.str);
        const bool set = strcmp(r.str, "-") != 0;
        EXPECT_EQ(instance()->updHost, set ? me_ : nullptr);
        EXPECT_GT(roqChildPids[0], 0);  // still running
    }
    EXPECT_EQ(loadSendNow, 1);
}

TEST_F(Eroq, BuiltInOverrideWarnsOnceAndUnknownNamesAreLoggedOnce) {
    reporter("2 r1m 0.5 nosuch 3\\n2 r1m 0.7 nosuch 4\\n1 scode 4\\n");
    ASSERT_NO_FATAL_FAILURE(startAndRead());
    EXPECT_FLOAT_EQ(eroqBuiltinValues[R1M], 0.5f);
    ASSERT_NO_FATAL_FAILURE(readNext());
    EXPECT_FLOAT_EQ(eroqBuiltinValues[R1M], 0.7f);
    EXPECT_EQ(log_.count("saveIndx(): EROQ over-riding value of load index <r1m>."), 1);
    EXPECT_EQ(log_.count("saveIndx(): Unknown index name nosuch from EROQ."), 1);
    EXPECT_EQ(log_.levelOf("over-riding value"), LOG_WARNING);
    EXPECT_EQ(eroqScodeChanged, 0);
    ASSERT_NO_FATAL_FAILURE(readNext());
    EXPECT_EQ(value("scode"), 4.0f);
    EXPECT_EQ(eroqScodeChanged, 1);
}

TEST_F(Eroq, LongNamesAndValuesKeepTheirFirstCharacters) {
    // The name has 50 characters and the value 5000: neither overflows nor
    // leaves a remainder that would be read as the next token.
    const std::string longValue(5000, 'v');
    reporter("3 " + kLongName + "EXTRA_CHARS " + " 5 mystring " + longValue + " mycount 9\\n");
    ASSERT_NO_FATAL_FAILURE(startAndRead());
    EXPECT_TRUE(log_.has("Unknown index name " + kLongName + " from EROQ."));
    EXPECT_FALSE(log_.has(kLongName + "E"));
    EXPECT_EQ(text(), std::string(4095, 'v'));
    EXPECT_EQ(value("mycount"), 9.0f);
}

TEST_F(Eroq, AReportWrittenInPiecesIsAssembled) {
    // Each piece waits for its fifo; the second completes a name that the
    // first one began.
    const std::string go = dir_.path() + "/go";
    program("read x < " + go + "1\nprintf '2 mycount 7 my'\nread x < " + go +
            "2\nprintf 'string abc\\n'\nexec sleep 1000");
    ASSERT_EQ(mkfifo((go + "1").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((go + "2").c_str(), 0600), 0);
    roqSettingsForTest_().eroqBlockTime = 60;
    getusr();
    ASSERT_GT(roqChildPids[0], 0);
    EXPECT_EQ(eroqReportCount_(), 0);
    std::ofstream(go + "1") << "x\n";
    ASSERT_TRUE(readable(eroqReadSocket_()));
    // The rest comes while the daemon waits for it.
    std::thread release([&go] { std::ofstream(go + "2") << "x\n"; });
    getusr();
    release.join();
    EXPECT_EQ(value("mycount"), 7.0f);
    EXPECT_EQ(text(), "abc");
    EXPECT_FALSE(log_.has("Protocol error"));
}

TEST_F(Eroq, BadReportsEndTheProgramAndTheRestartWaits) {
    struct Row {
        const char* script;
        const char* error;
    };
    const Row rows[] = {
        {"printf '1 mycount 3\\n-1\\n'; exec sleep 1000", "getusr: Protocol error numIndx=-1"},
        {"printf '1 mycount 3\\nnone\\n'; exec sleep 1000",
         "getusr: Protocol error numIndx not read (cc=0)"},
        {"printf '1 mycount 3\\n2 mycount 4\\n'", "getusr: Protocol error, expected 2 more tokens"},
        {"printf '1 mycount 3\\n'", "getusr: Protocol error numIndx not read (cc=-1)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.script);
        resetEroq_();
        program(r.script);
        ASSERT_NO_FATAL_FAILURE(startAndRead());
        ASSERT_EQ(value("mycount"), 3.0f);
        const pid_t pid = roqChildPids[0];
        ASSERT_NO_FATAL_FAILURE(readNext());
        EXPECT_TRUE(log_.has(r.error));
        EXPECT_EQ(roqChildPids[0], -1);
        EXPECT_EQ(eroqReadSocket_(), -1);
        EXPECT_TRUE(testutil::processEnded(pid));
        // 90 s after the start nothing starts; a second later it does.
        const int starts = log_.count("getusr: Started EROQ");
        pfClockAdvance(90000);
        getusr();
        EXPECT_EQ(roqChildPids[0], -1);
        EXPECT_EQ(value("mycount"), kNoEroqValue);
        pfClockAdvance(1000);
        getusr();
        EXPECT_GT(roqChildPids[0], 0);
        EXPECT_EQ(log_.count("getusr: Started EROQ"), starts + 1);
    }
    EXPECT_TRUE(log_.has("Received from EROQ: 2 mycount 4 ."));
}

TEST_F(Eroq, TheRestartLimitCountsEveryStart) {
    // ZEB_EROQ_RESTARTS 2: the first start and two restarts.
    roqSettingsForTest_().eroqRestarts = 3;
    program("echo \"$ZEB_EROQ_RESTARTS\" >> " + dir_.path() + "/restarts\necho 0");
    for (int round = 0; round < 5; round++) {
        const int before = eroqReportCount_();
        getusr();
        if (roqChildPids[0] > 0) {
            if (eroqReportCount_() == before) {
                ASSERT_NO_FATAL_FAILURE(readNext());  // the report
            }
            ASSERT_NO_FATAL_FAILURE(readNext());  // its end
            EXPECT_EQ(roqChildPids[0], -1);
        }
        pfClockAdvance(91000);
    }
    EXPECT_EQ(log_.count("getusr: Started EROQ"), 3);
    EXPECT_EQ(file("restarts"), "2\n2\n2\n");
    EXPECT_EQ(eroqRestarts, 0);
}

TEST_F(Eroq, TheMasterRoleChangeRestartsTheProgramWithItsEnvironment) {
    program(
        "echo \"$ZEB_MASTER $NQX_MASTER $ZEB_RESOURCES|$NQX_RESOURCES|$EROQ_POLL_INTERVAL\" >> " +
        dir_.path() + "/env\necho 0\nexec sleep 1000");
    roqSettingsForTest_().clusterParams.sampleIntvl = 5.0f;
    roqSettingsForTest_().masterCandidate = 0;
    ASSERT_NO_FATAL_FAILURE(startAndRead());
    const pid_t first = roqChildPids[0];
    setMasterMe(1);
    getusr();
    EXPECT_EQ(roqChildPids[0], -1);
    EXPECT_TRUE(testutil::processEnded(first));
    pfClockAdvance(91000);
    ASSERT_NO_FATAL_FAILURE(startAndRead());
    const std::string list = "mycount scode mystring";
    EXPECT_EQ(file("env"), "N N " + list + "|" + list + "|5\nY Y " + list + "|" + list + "|5\n");
}

TEST_F(Eroq, TheResourceListLeavesOutInstancesOthersReport) {
    // mystring's instance covers both hosts of the cluster: a slave master
    // candidate leaves it to the master; a host without an instance of a
    // shared resource never lists it.
    struct Row {
        int master, candidate;
        bool mine;
        bool listed;
    };
    const Row rows[] = {
        {1, 1, true, true},   {0, 1, true, false},  {0, 0, true, true},
        {1, 1, false, false}, {0, 0, false, false},
    };
    program("echo \"$ZEB_RESOURCES\" > " + dir_.path() + "/list\necho 0\nexec sleep 1000");
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.master << r.candidate << r.mine);
        resetEroq_();
        setMasterMe(r.master);
        roqSettingsForTest_().masterCandidate = r.candidate;
        if (!r.mine) {
            removeHostFromSharedResourceByName(me_, "mystring");
            ASSERT_EQ(instance(), nullptr);
        }
        ASSERT_NO_FATAL_FAILURE(startAndRead());
        EXPECT_EQ(file("list").find("mystring") != std::string::npos, r.listed);
        EXPECT_EQ(file("list").find("mycount") != std::string::npos, true);
        EXPECT_EQ(skipSharedResPair("mystring"), r.candidate && r.mine ? 1 : 0);
    }
}

TEST_F(Eroq, TheMasterKeepsAValueSetByAHostListedBeforeIt) {
    setMasterMe(1);
    reporter("1 mystring mine\\n1 mystring again\\n");
    free(instance()->value);
    instance()->value = strdup("theirs");
    instance()->updHost = other_;  // hostb stands before hosta
    ASSERT_NO_FATAL_FAILURE(startAndRead());
    EXPECT_EQ(text(), "theirs");
    free(instance()->value);
    instance()->value = strdup("-");
    ASSERT_NO_FATAL_FAILURE(readNext());
    EXPECT_EQ(text(), "again");
    EXPECT_EQ(instance()->updHost, me_);
}

TEST_F(Eroq, StoppingKillsTheWholeGroup) {
    struct Row {
        const char* how;
        void (*stop)();
    };
    const Row rows[] = {
        {"operation-mode stop flag",
         [] {
             setStopEroqFlag(1);
             getusr();
             EXPECT_EQ(getStopEroqFlag(), 0);
         }},
        {"closing desktop window",
         [] {
             setDesktopWindow_(1, 2);
             checkDesktopWindow();
         }},
        {"no longer wanted",
         [] {
             setEroqNeeded(0);
             getusr();
         }},
        {"orderly stop", [] { EXPECT_EQ(stopEroqJob("shutdownRoq"), 1); }},
    };
    const std::string pidFile = dir_.path() + "/child";
    program("sleep 1000 &\necho $! > " + pidFile + ".tmp\nmv " + pidFile + ".tmp " + pidFile +
            "\necho 0\nexec sleep 1000");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.how);
        resetEroq_();
        resetDesktopWindow_();
        setEroqNeeded(1);
        me_->callEroq = 0;
        unlink(pidFile.c_str());
        ASSERT_NO_FATAL_FAILURE(startAndRead());
        const pid_t leader = roqChildPids[0];
        const pid_t child = static_cast<pid_t>(std::stol(file("child")));
        ASSERT_EQ(kill(child, 0), 0);
        r.stop();
        EXPECT_EQ(roqChildPids[0], -1);
        EXPECT_TRUE(testutil::processEnded(child));
        EXPECT_TRUE(testutil::processEnded(leader));
        collectEndedChildren(nullptr);
    }
}

// A program that ends by itself is a read failure: its end is logged with
// its status, and its values are gone at the next pass.  (A program the
// daemon stops is not: its slot is freed before the kill.)
TEST_F(Eroq, AProgramThatEndsByItselfIsLoggedWithItsStatus) {
    const std::string fifo = dir_.path() + "/go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char* how;
        std::string script;
        bool kill9;  // the test kills it; else it exits when the fifo closes
        const char* says;
    };
    const Row rows[] = {
        {"killed", "printf '1 mycount 3\\n'\nexec sleep 1000", true, "ended by signal 9"},
        {"exits with 3", "printf '1 mycount 3\\n'\nread x < " + fifo + "\nexit 3", false,
         "ended with exit status 3"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.how);
        resetEroq_();
        program(r.script);
        ASSERT_NO_FATAL_FAILURE(startAndRead());
        ASSERT_EQ(value("mycount"), 3.0f);
        const pid_t pid = roqChildPids[0];
        if (r.kill9) {
            ASSERT_EQ(kill(pid, SIGKILL), 0);
        } else {
            const int w = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(w, 0);
            close(w);
        }
        ASSERT_TRUE(testutil::processEnded(pid));
        collectEndedChildren(nullptr);
        EXPECT_EQ(roqChildPids[0], -1);
        const std::string line =
            "childExitCallback: EROQ pid " + std::to_string(pid) + " " + r.says;
        EXPECT_TRUE(log_.has(line)) << line;
        EXPECT_EQ(log_.levelOf(line), LOG_ERR);
        getusr();
        EXPECT_EQ(value("mycount"), kNoEroqValue);
    }
    // Stopped by the daemon: no such line.
    resetEroq_();
    reporter("1 mycount 3\\n");
    ASSERT_NO_FATAL_FAILURE(startAndRead());
    const pid_t pid = roqChildPids[0];
    roq_pclose();
    ASSERT_TRUE(testutil::processEnded(pid));
    collectEndedChildren(nullptr);
    EXPECT_FALSE(log_.has("EROQ pid " + std::to_string(pid) + " ended"));
}

TEST_F(Eroq, NoProgramNoStart) {
    // Neither "meroq" nor "eroq": the values stay unset and no start is
    // counted; a program that appears later starts.
    roqSettingsForTest_().eroqRestarts = 1;
    me_->loadIndex[findResTableNo("mycount")] = 3.0f;
    getusr();
    EXPECT_EQ(roqChildPids[0], -1);
    EXPECT_EQ(value("mycount"), kNoEroqValue);
    EXPECT_EQ(eroqRestarts, 1);
    // "meroq" wins over "eroq"; ".sh" runs through the shell.
    program("echo 1 mycount 1; exec sleep 1000");
    testutil::writeFile(serverDir_ + "/meroq.sh", "echo 1 mycount 2; exec sleep 1000\n");
    ASSERT_NO_FATAL_FAILURE(startAndRead());
    EXPECT_EQ(value("mycount"), 2.0f);
    EXPECT_EQ(eroqRestarts, 0);
    EXPECT_TRUE(log_.has("meroq.sh pid"));
}

TEST_F(Eroq, NothingRunsWhenNoResourceNeedsTheProgram) {
    struct Row {
        const char* what;
        int needed, callEroq;
        bool starts;
    };
    const Row rows[] = {
        {"cluster-wide values", 1, 0, true},
        {"this host reports instances", 0, 1, true},
        {"neither", 0, 0, false},
    };
    reporter("0\\n");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        resetEroq_();
        setEroqNeeded(r.needed);
        me_->callEroq = r.callEroq;
        getusr();
        EXPECT_EQ(roqChildPids[0] > 0, r.starts);
    }
}

TEST_F(Eroq, GetEroqResNamesIndicesAndInstances) {
    const char* names = getEroqRes();
    ASSERT_NE(names, nullptr);
    const std::string list = names;
    EXPECT_EQ(list.rfind("r15s r1m r15m ", 0), 0u);
    EXPECT_NE(list.find(" mem "), std::string::npos);
    EXPECT_NE(list.find(" mycount"), std::string::npos);
    EXPECT_NE(list.find(" mystring"), std::string::npos);
}

}  // namespace
