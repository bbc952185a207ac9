// The daemon binary, run as the README runs it: it opens its log in the
// configured directory under the name "roq.log.<host>.txt".
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace {

TEST(RoqBinary, LogsToTheConfiguredDirectory) {
    testutil::TempDir conf, logs;
    testutil::writeFile(conf.file("nqx.conf"),
                        "NQX_LOGDIR=" + logs.path() + "\nNQX_LOG_MASK=LOG_INFO\n");
    std::string cmd = std::string("VIRTUAL_HOSTNAME=hostA ") + ROQ_BINARY + " -d " + conf.path() +
                      " > " + logs.file("stdout") + " 2>&1";
    int status = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << testutil::readFile(logs.file("stdout"));
    std::string log = testutil::readFile(logs.file("roq.log.hostA.txt"));
    EXPECT_NE(log.find(" 5 3.4.0 main: started with "), std::string::npos) << log;
}

}  // namespace
