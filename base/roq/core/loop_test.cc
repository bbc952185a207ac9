// The collection of ended children: remembered ones only.
#include "base/roq/core/loop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

pid_t childExiting(int code) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(code);
    return pid;
}

// Waits until the child is a zombie, without reaping it.
void waitEnded(pid_t pid) {
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

TEST(ChildExit, RememberedChildrenAreCollectedOthersAreLeft) {
    pid_t a = childExiting(4), b = childExiting(5), other = childExiting(6);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(other, 0);
    pid_t running = fork();
    if (running == 0) {
        pause();
        _exit(0);
    }
    for (pid_t p : {a, b, other})
        waitEnded(p);
    roqChildPids[0] = a;
    roqChildPids[1] = running;
    roqChildPids[3] = b;  // a slot that keeps no status
    childExitCallback();
    EXPECT_EQ(roqChildPids[0], -1);
    EXPECT_EQ(roqChildEndedPid[0], a);
    EXPECT_EQ(roqChildEndedStatus[0], 4);
    EXPECT_EQ(roqChildPids[1], running);
    EXPECT_EQ(roqChildEndedPid[1], -1);
    EXPECT_EQ(roqChildPids[3], -1);
    // The child nobody remembered is still there for its own wait.
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, WNOHANG), other);
    EXPECT_EQ(WEXITSTATUS(status), 6);
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    roqChildPids[1] = -1;
}

}  // namespace
