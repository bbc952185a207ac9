// The collection of ended children through the child table, and the
// loop's side work around its wait.
#include "base/roq/core/loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/roq/load/tcponce.h"
#include "base/roq/load/testhooks.h"
#include "nt/proc.h"
#include "nt/testhooks.h"
#include "platform/clock.h"
#include "platform/sockset.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"
#include "util/loopwork.h"

namespace {

// Starts "sh -c 'exit CODE'" (or a shell that waits on a pipe, for code
// -1) through the child table.
pid_t startChild(int code, int* holdFd = nullptr) {
    std::string script = code >= 0 ? "exit " + std::to_string(code) : "read x";
    char sh[] = "/bin/sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, &script[0], nullptr};
    int fds[2] = {-1, -1};
    procStdHandles std = {};
    int flags[1] = {PROC_STDIN};
    if (holdFd != nullptr) {
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        std.count = 1;
        std.flags = flags;
        std.handles = &fds[0];
        std.niceValue = -1;
    }
    childProc child;
    EXPECT_EQ(procStart_(argv, nullptr, 0, holdFd ? &std : nullptr, &child), 0);
    if (holdFd != nullptr) {
        close(fds[0]);
        *holdFd = fds[1];
    }
    return static_cast<pid_t>(child.pid);
}

// Waits until the child has ended, without collecting it.
void waitEnded(pid_t pid) {
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

TEST(ChildExit, EndedChildrenAreCollectedAndTheirSlotsFreed) {
    // What earlier tests left in the table and has ended goes first; what
    // still runs is theirs, and counts for the table's size below.
    childExitCallback();
    const int found = procTableCount_();
    pid_t a = startChild(4), b = startChild(5), other = startChild(6);
    int hold = -1;
    pid_t running = startChild(-1, &hold);
    pid_t outside = fork();
    if (outside == 0)
        _exit(7);
    for (pid_t p : {a, b, other, outside})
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
    // The unremembered child of the table was collected too: of this
    // test's children only the running one is left.
    EXPECT_EQ(procTableCount_(), found + 1);
    int status = 0;
    EXPECT_EQ(procWaitChld_(other, &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, PROC_WAIT_NO_CHILD);
    // A child started outside the table is still there for its own wait.
    EXPECT_EQ(waitpid(outside, &status, WNOHANG), outside);
    EXPECT_EQ(WEXITSTATUS(status), 7);

    close(hold);  // the shell reads end of file and exits
    EXPECT_EQ(procWaitChld_(running, &status, nullptr, 0), running);
    roqChildPids[1] = -1;
    roqChildEndedPid[0] = roqChildEndedStatus[0] = -1;
}

}  // namespace

// The loop's side work is looked at only while some is under way: work
// taken on after the loop found none is seen by the next wait, and once it
// is done the loop stops looking again.  In a child of its own network
// namespace, where root binds the reserved port a message leaves from.
TEST(LoopSideWork, WorkTakenOnAfterAnIdlePassIsSeenByTheNextWait) {
    const std::string wrong = testutil::childText([]() -> std::string {
        if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
            return "no network namespace";
        std::string found;
        sockSet rset;
        sockSetZero(&rset);
        if (sideWorkWaitMs(&rset, pfMonoMs()) != -1 || loopSideWork)
            found += "side work seen where none is; ";
        // A connection held after its one message, for a receiver of this
        // host: its socket joins the wait.
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage at = {};
        auto* in = reinterpret_cast<sockaddr_in*>(&at);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sockaddr_in);
        if (bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
            listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return "no listener";
        // The loop connects and writes it.
        const char message[16] = {};
        int sent = -3;
        if (sendOnceOverTcp("test", &at, message, sizeof message, true,
                            [&sent](int rc) { sent = rc; }) != 0)
            return found + "not started";
        for (testutil::Deadline d(std::chrono::seconds(5)); sent == -3 && !d.passed();) {
            if (sideWorkWaitMs(&rset, pfMonoMs()) < 0)
                return found + "the send is not side work";
            serveSideWork(pfMonoMs());
            usleep(1000);
        }
        if (sent != 0)
            return found + "not sent";
        sockSetZero(&rset);
        const int served = testutil::acceptWithin(listener, 5000);
        if (served < 0)
            return found + "not accepted";
        const int waitMs = sideWorkWaitMs(&rset, pfMonoMs());
        if (waitMs < 0 || waitMs > kSentHoldMs || rset.count != 1)
            found += "the held connection is not watched; ";
        serveSideWork(pfMonoMs());
        if (heldSentConnections_() != 1)
            found += "let go before its receiver closed; ";
        // The receiver closes: the wait wakes for it and the loop lets go.
        close(served);
        struct timeval tv = {5, 0};
        if (pfSelect(0, &rset, nullptr, nullptr, &tv) != 1)
            found += "the wait does not wake for the receiver's close; ";
        serveSideWork(pfMonoMs());
        if (heldSentConnections_() != 0)
            found += "held after its receiver closed; ";
        sockSetZero(&rset);
        if (sideWorkWaitMs(&rset, pfMonoMs()) != -1 || loopSideWork || rset.count != 0)
            found += "side work still looked at once it is done; ";
        close(listener);
        return found;
    });
    EXPECT_EQ(wrong, "");
}
