// Emulated signals waking the wait, on real sockets and with real SIGTERM.
#include "msg/signals.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "msg/testhooks.h"
#include "tests/support/testutil.h"
#include "tests/support/threadstate.h"
#include "util/errors.h"

namespace {

// What the handlers saw, in order: (signal number, thread id).
struct Seen {
    int signo;
    pid_t tid;
};
std::mutex gSeenLock;
std::vector<Seen> gSeen;
std::atomic<int> gFailOn{-1};

int record(int signo) {
    std::lock_guard<std::mutex> g(gSeenLock);
    gSeen.push_back({signo, gettid()});
    return signo == gFailOn.load() ? 1 : 0;
}

std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(gSeenLock);
    return gSeen;
}

using testutil::sendTo;
using testutil::udpSocket;

std::unique_ptr<sockSet> setOf(std::initializer_list<int> handles) {
    auto s = std::make_unique<sockSet>();
    sockSetZero(s.get());
    for (int h : handles)
        sockSetAdd(s.get(), h);
    return s;
}

std::atomic<int> gStopped{0};
std::atomic<pid_t> gStopTid{0};
std::atomic<int> gChildEnded{0};

// Every case starts from an empty signal table and what the handlers saw
// cleared, and leaves no handler behind.
void resetAll() {
    resetSignals_();
    std::lock_guard<std::mutex> g(gSeenLock);
    gSeen.clear();
    gFailOn = -1;
    gStopped = 0;
    gStopTid = 0;
    gChildEnded = 0;
}

class Signals : public ::testing::Test {
  protected:
    void SetUp() override { resetAll(); }
    void TearDown() override { resetAll(); }
};

const struct timeval kLong = {10, 0};
const struct timeval kShort = {0, 100000};

TEST_F(Signals, BeforeRegistrationTheWaitIsPlainAndRaisingFails) {
    struct sockaddr_in addr;
    int fd = udpSocket(&addr);
    sendTo(addr);
    auto r = setOf({fd});
    struct timeval tv = kLong;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 1);
    EXPECT_EQ(r->count, 1u);
    EXPECT_EQ(ntSendSignal(5), 0);
    EXPECT_EQ(nqerrno.load(), NQE_SIG_SEND);
    EXPECT_EQ(ntSendSignal(100000), 0);
    EXPECT_EQ(nqerrno.load(), NQE_BAD_ARGS);
    close(fd);
}

TEST_F(Signals, ReadySocketAndSignalInOneWait) {
    ASSERT_EQ(ntSignal(5, record), 1);
    struct sockaddr_in addr;
    int fd = udpSocket(&addr);
    int idle = udpSocket(nullptr);
    ASSERT_NE(getThreadSigSocks(), nullptr);
    sendTo(addr);
    std::thread([] { ntSendSignal(5); }).join();
    auto r = setOf({fd, idle});
    struct timeval tv = kLong;
    errno = 0;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(nqerrno.load(), NQE_SIG_INTERRUPTED);
    ASSERT_EQ(r->count, 1u) << "the signal socket is taken out of the set";
    EXPECT_EQ(r->handles[0], fd);
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].signo, 5);
    EXPECT_EQ(s[0].tid, gettid()) << "the handler runs in the waiting thread";
    close(fd);
    close(idle);
}

TEST_F(Signals, UnhandledNumberStillWakesAndThreeAreDrainedInOrder) {
    ASSERT_EQ(ntSignal(5, record), 1);
    ASSERT_EQ(ntSignal(6, record), 1);
    int idle = udpSocket(nullptr);
    ASSERT_NE(getThreadSigSocks(), nullptr);
    ntSendSignal(77);
    auto r = setOf({idle});
    struct timeval tv = kLong;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(nqerrno.load(), NQE_SIG_INTERRUPTED);
    EXPECT_TRUE(seen().empty());

    ntSendSignal(6);
    ntSendSignal(5);
    ntSendSignal(6);
    r = setOf({idle});
    tv = kLong;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    auto s = seen();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].signo, 6);
    EXPECT_EQ(s[1].signo, 5);
    EXPECT_EQ(s[2].signo, 6);
    close(idle);
}

TEST_F(Signals, TimeOutWithoutSignalReturnsZeroWithoutInterrupt) {
    ASSERT_EQ(ntSignal(5, record), 1);
    int idle = udpSocket(nullptr);
    auto r = setOf({idle});
    struct timeval tv = kShort;
    nqerrno = 0;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    EXPECT_EQ(nqerrno.load(), 0);
    close(idle);
}

TEST_F(Signals, FailingHandlerStopsTheDrainAndLaterRecordsWait) {
    ASSERT_EQ(ntSignal(5, record), 1);
    ASSERT_EQ(ntSignal(6, record), 1);
    gFailOn = 5;
    int idle = udpSocket(nullptr);
    ASSERT_NE(getThreadSigSocks(), nullptr);
    ntSendSignal(5);
    ntSendSignal(6);
    auto r = setOf({idle});
    struct timeval tv = kLong;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), -1);
    EXPECT_EQ(nqerrno.load(), NQE_SIG_HANDLER);
    ASSERT_EQ(seen().size(), 1u);
    r = setOf({idle});
    tv = kLong;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[1].signo, 6);
    close(idle);
}

TEST_F(Signals, TableHoldsTenAndTheTenKeepWorking) {
    for (int i = 0; i < NT_SIG_HANDLERS; i++)
        ASSERT_EQ(ntSignal(5, record), 1);
    EXPECT_EQ(ntSignal(6, record), 0);
    EXPECT_EQ(nqerrno.load(), NQE_SIG_TABLE_FULL);
    int idle = udpSocket(nullptr);
    ASSERT_NE(getThreadSigSocks(), nullptr);
    ntSendSignal(5);
    ntSendSignal(6);
    auto r = setOf({idle});
    struct timeval tv = kLong;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    EXPECT_EQ(seen().size(), 10u) << "all ten handlers of 5 ran; 6 has none";
    close(idle);
}

TEST_F(Signals, NoSetOrFullSetOrSignalSocketAlreadyThere) {
    ASSERT_EQ(ntSignal(5, record), 1);
    struct timeval tv = kShort;
    errno = EINVAL;
    EXPECT_EQ(selectWithSignals_(0, nullptr, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(nqerrno.load(), NQE_SIG_NO_SOCKET);

    ntSigSocks* mine = getThreadSigSocks();
    ASSERT_NE(mine, nullptr);
    int idle = udpSocket(nullptr);
    ntSendSignal(5);
    // A full read set: the signal socket does not fit, the record waits.
    auto full = std::make_unique<sockSet>();
    ASSERT_EQ(sockSetReserve(full.get(), SOCK_SET_SIZE), 1);
    full->count = SOCK_SET_SIZE;
    for (int i = 0; i < SOCK_SET_SIZE; i++)
        full->handles[i] = idle;
    tv = kShort;
    EXPECT_EQ(selectWithSignals_(0, full.get(), nullptr, nullptr, &tv), 0);
    EXPECT_TRUE(seen().empty());

    // The caller's set holds the signal socket already: it is not added
    // twice and is taken out once the signal is handled.
    auto r = setOf({mine->readEnd, idle});
    tv = kLong;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    EXPECT_EQ(seen().size(), 1u);
    EXPECT_EQ(r->count, 0u);
    close(idle);
}

TEST_F(Signals, EveryWaitingThreadRunsTheHandlerAndEndedThreadsLoseTheirPair) {
    ASSERT_EQ(ntSignal(5, record), 1);
    ASSERT_NE(getThreadSigSocks(), nullptr);
    std::atomic<int> ready{0};
    pid_t otherTid = 0;
    std::thread other([&] {
        otherTid = gettid();
        getThreadSigSocks();
        ready = 1;
        int idle = udpSocket(nullptr);
        auto r = setOf({idle});
        struct timeval tv = kLong;
        EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
        close(idle);
    });
    while (!ready.load())
        std::this_thread::yield();
    EXPECT_EQ(ntSigThreadCount_(), 2);
    EXPECT_EQ(ntSendSignal(5), 1);
    other.join();
    EXPECT_EQ(ntSigThreadCount_(), 1) << "the ended thread's pair is gone";

    int idle = udpSocket(nullptr);
    auto r = setOf({idle});
    struct timeval tv = kLong;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    auto s = seen();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NE(s[0].tid, s[1].tid);
    EXPECT_TRUE(s[0].tid == otherTid || s[1].tid == otherTid);
    EXPECT_EQ(ntSendSignal(5), 1) << "a raise writes only to live threads' pairs";
    close(idle);
}

// A forked child has its parent's table but none of its threads: the
// clean-up leaves it no pair; in the parent both threads still run.
TEST_F(Signals, CleanupDropsThePairsOfThreadsThatAreGone) {
    ASSERT_EQ(ntSignal(5, record), 1);
    ASSERT_NE(getThreadSigSocks(), nullptr);
    std::mutex m;
    std::condition_variable cv;
    bool done = false, ready = false;
    std::thread other([&] {
        getThreadSigSocks();
        std::unique_lock<std::mutex> g(m);
        ready = true;
        cv.notify_all();
        cv.wait(g, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return ready; });
    }
    ntSelectHTabCleanup();
    EXPECT_EQ(ntSigThreadCount_(), 2);
    pid_t child = fork();
    if (child == 0) {
        ntSelectHTabCleanup();
        const int left = ntSigThreadCount_();
        // The child's own pair is made afresh.
        const bool mine = getThreadSigSocks() != nullptr && ntSigThreadCount_() == 1;
        _exit(left == 0 && mine ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    {
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    }
    other.join();
    ntSelectHTabCleanup();
    EXPECT_EQ(ntSigThreadCount_(), 1);
}

TEST_F(Signals, ProcessPairServesUntilAThreadOwnsOne) {
    ASSERT_EQ(ntSignal(5, record), 1);
    ASSERT_EQ(ntSendSignal(5), 1);
    int status = 0;
    EXPECT_EQ(ntRunSignalHandlers(&status), 1);
    EXPECT_EQ(status, EAGAIN);
    ASSERT_EQ(seen().size(), 1u);

    ASSERT_NE(getThreadSigSocks(), nullptr);
    ASSERT_EQ(ntSendSignal(5), 1);
    EXPECT_EQ(ntRunSignalHandlers(&status), 1);
    EXPECT_EQ(seen().size(), 1u) << "the process pair is no longer written";
    ntCloseSigSocks();
    EXPECT_EQ(ntRunSignalHandlers(&status), -1);
    EXPECT_EQ(nqerrno.load(), NQE_SIG_READ);
}

// The wait keeps its thread's read end between waits: after a reset it
// must take the thread's new pair, even where other sockets now hold the
// old pair's numbers.
TEST_F(Signals, TheWaitTakesItsThreadsNewPairAfterAReset) {
    ASSERT_EQ(ntSignal(5, record), 1);
    int idle = udpSocket(nullptr);
    ASSERT_NE(getThreadSigSocks(), nullptr);
    ASSERT_EQ(ntSendSignal(5), 1);
    auto r = setOf({idle});
    struct timeval tv = kLong;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    EXPECT_EQ(errno, EINTR);
    ASSERT_EQ(seen().size(), 1u);

    resetAll();
    const int taking[2] = {udpSocket(nullptr), udpSocket(nullptr)};
    ASSERT_EQ(ntSignal(5, record), 1);
    // Raised once the waiting thread has made its new pair (in the wait),
    // and only then: a wait on a stale read end sees nothing.
    std::thread raiser([] {
        const auto deadline =
            std::chrono::steady_clock::now() + testutil::scaled(std::chrono::seconds(10));
        while (ntSigThreadCount_() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ntSigThreadCount_() > 0)
            ntSendSignal(5);
    });
    r = setOf({idle});
    tv = kLong;
    errno = 0;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    EXPECT_EQ(errno, EINTR) << "woken by the signal, not by the time-out";
    raiser.join();
    EXPECT_EQ(seen().size(), 1u);
    for (int fd : taking)
        close(fd);
    close(idle);
}

TEST_F(Signals, HandleAbove1024WithSignals) {
    ASSERT_GT(testutil::raiseOpenFileLimit(4096), 2500u);
    ASSERT_EQ(ntSignal(5, record), 1);
    struct sockaddr_in addr;
    int low = udpSocket(&addr);
    int high = fcntl(low, F_DUPFD, 2500);
    ASSERT_GE(high, 2500);
    close(low);
    sendTo(addr);
    auto r = setOf({high});
    struct timeval tv = kLong;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 1);
    EXPECT_EQ(sockSetHas(r.get(), high), 1);
    close(high);
}

int onStop(int) {
    gStopped++;
    gStopTid = gettid();
    return 0;
}

class RealSignals : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { resetAll(); }
    void TearDown() override { resetAll(); }
};

TEST_P(RealSignals, StopSignalWakesTheWaitAndRunsTheStopHandler) {
    ASSERT_EQ(ntSignal(NT_SIGNAL_STOP, onStop), 1);
    ASSERT_NE(getThreadSigSocks(), nullptr);
    int idle = udpSocket(nullptr);
    // Sent while the wait is under way, so that it must wake it.
    int sig = GetParam();
    // The sender blocks the signal, so the kernel hands it to the waiting
    // thread: a handler running on the sender's thread meanwhile could set
    // the process-wide error after the wait had set its own.
    const pid_t waiter = gettid();
    std::thread killer([sig, waiter] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, sig);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        testutil::awaitBlockedIn(getpid(), waiter, testutil::pollCalls());
        kill(getpid(), sig);
    });
    auto r = setOf({idle});
    struct timeval tv = kLong;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    // Read before the join, which may leave errno set by its own wait.
    const int err = errno;
    const int nqerr = nqerrno.load();
    killer.join();
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(nqerr, NQE_SIG_INTERRUPTED);
    EXPECT_EQ(gStopped.load(), 1);
    EXPECT_EQ(gStopTid.load(), gettid());
    close(idle);
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, RealSignals, ::testing::Values(SIGTERM, SIGINT));

TEST_F(RealSignals, HangUpIsIgnored) {
    ASSERT_EQ(ntSignal(NT_SIGNAL_STOP, onStop), 1);
    ASSERT_NE(getThreadSigSocks(), nullptr);
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    int idle = udpSocket(nullptr);
    auto r = setOf({idle});
    struct timeval tv = kShort;
    nqerrno = 0;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    EXPECT_EQ(nqerrno.load(), 0);
    EXPECT_EQ(gStopped.load(), 0);
    close(idle);
}

}  // namespace

namespace {

int onChild(int) {
    gChildEnded++;
    return 0;
}

TEST_F(RealSignals, AnEndedChildRaisesTheChildSignal) {
    ASSERT_EQ(ntSignal(NT_SIGNAL_CHILD, onChild), 1);
    ASSERT_NE(getThreadSigSocks(), nullptr);
    // The child ends once this thread waits.
    const pid_t parent = getpid(), waiter = gettid();
    const std::vector<long> waits = testutil::pollCalls();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        testutil::awaitBlockedIn(parent, waiter, waits);
        _exit(3);
    }
    int idle = udpSocket(nullptr);
    auto r = setOf({idle});
    struct timeval tv = kLong;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(gChildEnded.load(), 1);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);  // the signal reaps nothing
    EXPECT_EQ(WEXITSTATUS(status), 3);
    close(idle);
}

// Once the handlers are forgotten the end of a child wakes no wait: a
// child-ended handler set earlier does not outlive them (a later test's
// forked child, a death test's, would wake another test's wait).
TEST_F(RealSignals, AfterAResetAnEndedChildWakesNoWait) {
    ASSERT_EQ(ntSignal(NT_SIGNAL_CHILD, onChild), 1);
    resetAll();
    ASSERT_EQ(ntSignal(5, record), 1);
    ASSERT_NE(getThreadSigSocks(), nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    int idle = udpSocket(nullptr);
    auto r = setOf({idle});
    struct timeval tv = kShort;
    errno = 0;
    EXPECT_EQ(selectWithSignals_(0, r.get(), nullptr, nullptr, &tv), 0);
    EXPECT_NE(errno, EINTR) << "woken by the child's end";
    EXPECT_EQ(gChildEnded.load(), 0);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    close(idle);
}

}  // namespace
