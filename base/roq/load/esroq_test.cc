// The static external load programs, run for real: shell scripts and an
// executable written by the tests into temporary server directories.
// What their pairs set on the local host, which pairs and programs are
// refused, the shared deadline, and that each runs once.
#include "base/roq/load/esroq.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/load/corestate.h"
#include "nt/proc.h"
#include "nt/testhooks.h"
#include "platform/clock.h"

namespace {

class StaticEroq : public testutil::HostFixture {
  protected:
    void SetUp() override {
        children_ = procTableCount_();
        HostFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(
            rereadSharedOfC1("statnum Numeric - Y (static number)\n"
                             "statstr String - - (static text)\n"
                             "dynnum Numeric 30 Y (dynamic)\n"));
        me_ = addServer("hosta");
        ASSERT_NE(me_, nullptr);
        setMyHostForTest_(me_);
        zeb_ = dir_.path() + "/zeb";
        nqx_ = dir_.path() + "/nqx";
        mkdir(zeb_.c_str(), 0755);
        mkdir(nqx_.c_str(), 0755);
        setRoq(RQP_ZEB_SERVERDIR, zeb_.c_str());
        setRoq(RQP_NQX_SERVERDIR, nqx_.c_str());
        roqSettingsForTest_().esroqTimeout = 60;
        resetStaticEroq_();
    }
    void TearDown() override {
        resetStaticEroq_();
        setRoq(RQP_ZEB_SERVERDIR, nullptr);
        setRoq(RQP_NQX_SERVERDIR, nullptr);
        resetStartupSettings_();
        resetSharedResources_();
        // Every program was collected; what earlier tests left is not ours.
        EXPECT_EQ(procTableCount_(), children_);
        HostFixture::TearDown();
    }
    static void script(const std::string& path, const std::string& body) {
        testutil::writeFile(path, body + "\n");
    }
    std::string valueOf(const char* name) {
        resourceInstance* inst = findInstanceOfHost(findSharedResource(name), me_);
        return inst != nullptr && inst->value != nullptr ? inst->value : "<none>";
    }
    int64_t farDeadline() { return pfMonoMs() + 60000; }

    hostNode* me_ = nullptr;
    std::string zeb_, nqx_;
    int children_ = 0;  // entries of the child table before the test
};

TEST_F(StaticEroq, ValidPairsAreSetAndRefusedOnesLogged) {
    script(zeb_ + "/esroq.a.sh",
           "echo 6\necho statnum 5 statstr abc\necho dynnum 1 r1m 2 fs 1 nosuch 3");
    ASSERT_EQ(doStaticEroqDir(zeb_.c_str(), farDeadline()), 0);
    EXPECT_EQ(valueOf("statnum"), "5");
    EXPECT_EQ(valueOf("statstr"), "abc");
    for (const char* refused : {"dynnum", "r1m", "fs"})
        EXPECT_TRUE(log_.has(std::string("reported a resource <") + refused +
                             "> that is not a user-defined, static, numeric or string resource"))
            << refused;
    EXPECT_TRUE(
        log_.has("is reporting an undefined resource <nosuch>. The resource will be "
                 "ignored."));
}

TEST_F(StaticEroq, WhichFilesRun) {
    // An executable runs directly, ".sh" through the shell; other names
    // and ".bat"/".cmd" do not run.
    const std::string exe = zeb_ + "/esroq.a.exe";
    script(exe, "#!/bin/sh\necho 1 statnum 7");
    chmod(exe.c_str(), 0755);
    script(zeb_ + "/esroq.b.txt", "echo 1 statstr txt");
    script(zeb_ + "/esroq.c.bat", "echo 1 statstr bat");
    script(zeb_ + "/esroq.d.sh", "echo 1 statstr sh");
    script(zeb_ + "/other.sh", "echo 1 statstr other");
    ASSERT_EQ(doStaticEroqDir(zeb_.c_str(), farDeadline()), 0);
    EXPECT_EQ(valueOf("statnum"), "7");
    EXPECT_EQ(valueOf("statstr"), "sh");
    EXPECT_TRUE(log_.has("esroq.c.bat> needs a command interpreter"));
    EXPECT_FALSE(log_.has("esroq.b.txt"));
    EXPECT_EQ(doStaticEroqDir((dir_.path() + "/none").c_str(), farDeadline()), -1);
    EXPECT_TRUE(log_.has("doStaticEroqDir(): opendir() failed"));
}

TEST_F(StaticEroq, BadCountsGiveNoPairs) {
    const char* counts[] = {"-1", "x", "2147483647", "1e3"};
    for (const char* count : counts) {
        SCOPED_TRACE(count);
        script(zeb_ + "/esroq.a.sh", std::string("echo ") + count + " statnum 5");
        ASSERT_EQ(doStaticEroqDir(zeb_.c_str(), farDeadline()), 0);
        EXPECT_TRUE(
            log_.has(std::string("returned an invalid number of resource pairs <") + count + ">"));
        EXPECT_EQ(valueOf("statnum"), "<none>");
    }
}

TEST_F(StaticEroq, EachProgramReadsItsOwnOutput) {
    // The first program says more than its count; its extra tokens are not
    // the second one's count.  A long token is cut, not split.
    script(zeb_ + "/esroq.a.sh", "echo 1 statnum 5 9 statstr stolen");
    script(zeb_ + "/esroq.b.sh", "printf '1 statstr '\nhead -c 5000 /dev/zero | tr '\\0' v");
    ASSERT_EQ(doStaticEroqDir(zeb_.c_str(), farDeadline()), 0);
    EXPECT_EQ(valueOf("statnum"), "5");
    EXPECT_EQ(valueOf("statstr"), std::string(4094, 'v'));
}

TEST_F(StaticEroq, ASilentProgramUsesTheDeadlineAndTheRestIsSkipped) {
    // Pairs said before the silence stay.
    script(zeb_ + "/esroq.a.sh", "echo 2 statnum 4\nexec sleep 1000");
    script(zeb_ + "/esroq.b.sh", "echo 1 statstr late");
    roqSettingsForTest_().esroqTimeout = 1;
    ASSERT_EQ(doStaticEroq(), 0);
    EXPECT_TRUE(
        log_.has("readFromEsroq(): The external static ROQ program time-out expired "
                 "before the program <" +
                 zeb_ + "/esroq.a.sh> responded."));
    EXPECT_TRUE(log_.has("The external static ROQ timeout has already expired, the program <" +
                         zeb_ + "/esroq.b.sh> will not be run."));
    EXPECT_TRUE(
        log_.has("doStaticEroq(): Static EROQ timeout has already expired, skipping "
                 "programs in directory <" +
                 nqx_ + ">."));
    EXPECT_EQ(valueOf("statnum"), "4");
    EXPECT_EQ(valueOf("statstr"), "<none>");
}

TEST_F(StaticEroq, BothDirectoriesRunOnceAndOnlyOnce) {
    const std::string counter = dir_.path() + "/runs";
    script(zeb_ + "/esroq.a.sh", "echo x >> " + counter + "\necho 1 statnum 1");
    script(nqx_ + "/esroq.b.sh", "echo y >> " + counter + "\necho 1 statstr two");
    ASSERT_EQ(doStaticEroq(), 0);
    EXPECT_EQ(valueOf("statnum"), "1");
    EXPECT_EQ(valueOf("statstr"), "two");
    ASSERT_EQ(doStaticEroq(), 0);  // the second call runs nothing
    EXPECT_EQ(testutil::readFile(counter), "x\ny\n");

    // One directory named twice runs once.
    resetStaticEroq_();
    setRoq(RQP_NQX_SERVERDIR, (zeb_ + "/").c_str());
    ASSERT_EQ(doStaticEroq(), 0);
    EXPECT_EQ(testutil::readFile(counter), "x\ny\nx\n");
}

}  // namespace
