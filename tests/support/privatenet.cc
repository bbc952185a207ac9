// Linked into every test program: the program, and every daemon it starts,
// runs in a network namespace of its own, with nothing but loopback and the
// namespaces the tests make themselves.  Fixtures place hosts at addresses
// such as 10.0.0.100, which the code under test sends datagrams and
// connections to, and a name that neither a test nor a cluster's hosts file
// knows goes to the machine's name server; neither may leave the machine.
// The namespace is made before main, while the program has one thread, so
// that every thread and child it starts is in it.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/testutil.h"

namespace {

// Without root the program can make no namespace of its own (through a user
// namespace it would take itself for root, and its checks of root's rights
// would prove nothing), and it must not fall back to the machine's network:
// every test is skipped, saying why.
class NeedsRoot : public ::testing::Environment {
  public:
    void SetUp() override {
        GTEST_SKIP() << "the tests need root: they make network namespaces and bind reserved "
                        "ports (run them as root, e.g. sudo bash scripts/test.sh)";
    }
};

// A test that changes the program's priority (the daemon's start-up sets
// its own) and leaves it changed would have every later test of the
// program run at it: at the lowest, a busy machine starves them for
// minutes.  The priority the program started with is put back after each
// test, and the test is named.
class KeepsPriority : public ::testing::EmptyTestEventListener {
  public:
    KeepsPriority() : nice_(getpriority(PRIO_PROCESS, 0)) {}
    void OnTestEnd(const ::testing::TestInfo& test) override {
        errno = 0;
        const int now = getpriority(PRIO_PROCESS, 0);
        if (errno != 0 || now == nice_)
            return;
        fprintf(stderr, "test program: %s.%s left the program at nice %d; %d put back\n",
                test.test_suite_name(), test.name(), now, nice_);
        setpriority(PRIO_PROCESS, 0, nice_);
    }

  private:
    int nice_;
};

const bool gPrivateNetwork = [] {
    if (geteuid() != 0) {
        fprintf(stderr, "test program: not root, so every test is skipped\n");
        ::testing::AddGlobalTestEnvironment(new NeedsRoot);
        return false;
    }
    std::string why;
    if (!testutil::enterNewNetns(&why)) {
        fprintf(stderr, "test program: cannot make a network namespace of its own: %s\n",
                why.c_str());
        _exit(2);
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new KeepsPriority);
    return true;
}();

}  // namespace
