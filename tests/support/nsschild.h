// Tests only: users and groups from fixture passwd and group files.  The
// test runs again in a child process whose name service is libnss-wrapper
// over the fixture files; the parent only waits for the child's verdict.
//
//   TEST(Admins, X) {
//       if (!testutil::inNssChild(kPasswd, kGroup))
//           return;  // the parent: the child ran the test
//       ... the test, with the fixture accounts ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace testutil {

inline bool inNssChild(const std::string& passwd, const std::string& group) {
    if (getenv("ROQ_NSS_CHILD") != nullptr)
        return true;
    TempDir dir;
    writeFile(dir.file("passwd"), passwd);
    writeFile(dir.file("group"), group);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const char* asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> env = {
        "LD_PRELOAD=libnss_wrapper.so",
        "NSS_WRAPPER_PASSWD=" + dir.file("passwd"),
        "NSS_WRAPPER_GROUP=" + dir.file("group"),
        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
            "verify_asan_link_order=0",
        "ROQ_NSS_CHILD=1",
    };
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env)
            putenv(strdup(e.c_str()));
        execl("/proc/self/exe", "nss-child", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its name-service child (status " << status << ")";
    return false;
}

}  // namespace testutil
