// Socket sets and the waits over poll(2) and epoll(7), on real loopback
// sockets.
#include "platform/sockset.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"

namespace {

using testutil::sendTo;
using testutil::udpSocket;

std::unique_ptr<sockSet> emptySet() {
    auto s = std::make_unique<sockSet>();
    sockSetZero(s.get());
    return s;
}

TEST(SockSet, AddHasRemoveKeepOrderAndCapacity) {
    auto s = emptySet();
    EXPECT_EQ(sockSetAdd(s.get(), 5), 1);
    EXPECT_EQ(sockSetAdd(s.get(), 7), 1);
    EXPECT_EQ(sockSetAdd(s.get(), 9), 1);
    EXPECT_EQ(sockSetAdd(s.get(), 7), 0) << "a handle is held once";
    EXPECT_EQ(s->count, 3u);
    EXPECT_EQ(sockSetRemove(s.get(), 7), 1);
    EXPECT_EQ(sockSetRemove(s.get(), 7), 0);
    ASSERT_EQ(s->count, 2u);
    EXPECT_EQ(s->handles[0], 5);
    EXPECT_EQ(s->handles[1], 9) << "later handles move down one place";
    EXPECT_EQ(sockSetHas(s.get(), 9), 1);
    EXPECT_EQ(sockSetHas(nullptr, 9), 0);

    sockSetZero(s.get());
    for (int i = 0; i < SOCK_SET_SIZE; i++)
        ASSERT_EQ(sockSetAdd(s.get(), 3000 + i), 1);
    EXPECT_EQ(sockSetAdd(s.get(), 99), 0) << "a full set takes nothing more";
    EXPECT_EQ(s->count, static_cast<uint32_t>(SOCK_SET_SIZE));
}

// A set holds its first handles in itself and moves to the heap past them;
// whichever holds them, the handles, their order and the limit are the
// same, and room once made stays for the next fill.
TEST(SockSet, GrowsPastItsOwnRoomAndKeepsWhatItHolds) {
    auto s = emptySet();
    const int n = 3 * SOCK_SET_LOCAL + 1;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(sockSetAdd(s.get(), 5000 + i), 1) << i;
    ASSERT_EQ(s->count, static_cast<uint32_t>(n));
    EXPECT_GE(s->room, s->count);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(s->handles[i], 5000 + i) << "in the order added, across the move";
    EXPECT_EQ(sockSetAdd(s.get(), 5001), 0) << "still held once";
    EXPECT_EQ(sockSetRemove(s.get(), 5000 + SOCK_SET_LOCAL), 1);
    EXPECT_EQ(s->handles[SOCK_SET_LOCAL], 5000 + SOCK_SET_LOCAL + 1);
    EXPECT_EQ(sockSetHas(s.get(), 5000 + n - 1), 1);

    const uint32_t grown = s->room;
    sockSetZero(s.get());
    EXPECT_EQ(sockSetHas(s.get(), 5000), 0) << "an emptied set holds nothing";
    EXPECT_EQ(sockSetAdd(s.get(), 7), 1);
    EXPECT_EQ(s->count, 1u);
    EXPECT_EQ(s->room, grown) << "room made is kept";

    errno = 0;
    EXPECT_EQ(sockSetReserve(s.get(), SOCK_SET_SIZE + 1), 0);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(s->count, 1u);
    EXPECT_EQ(s->handles[0], 7);
    EXPECT_EQ(sockSetReserve(s.get(), SOCK_SET_SIZE), 1);
    EXPECT_EQ(s->room, static_cast<uint32_t>(SOCK_SET_SIZE));
    EXPECT_EQ(s->handles[0], 7);
}

// A copy holds exactly the handles of its source, in order, whatever
// either held before and wherever either keeps them.
TEST(SockSet, CopyHoldsExactlyTheSourcesHandles) {
    const auto filled = [](int n, int first) {
        auto s = emptySet();
        for (int i = 0; i < n; i++)
            sockSetAdd(s.get(), first + i);
        return s;
    };
    struct Case {
        const char* what;
        int from;  // handles in the source
        int to;    // handles the target held before
    } cases[] = {
        {"few into an empty set", 3, 0},
        {"many into an empty set", 4 * SOCK_SET_LOCAL, 0},
        {"few into a set that had grown", 2, 4 * SOCK_SET_LOCAL},
        {"many into a set that had grown less", 6 * SOCK_SET_LOCAL, 2 * SOCK_SET_LOCAL},
        {"nothing into a full set", 0, SOCK_SET_SIZE},
        {"a full set", SOCK_SET_SIZE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto from = filled(c.from, 100);
        auto to = filled(c.to, 9000);
        EXPECT_EQ(sockSetCopy(to.get(), from.get()), 1);
        ASSERT_EQ(to->count, static_cast<uint32_t>(c.from));
        for (int i = 0; i < c.from; i++)
            ASSERT_EQ(to->handles[i], 100 + i) << i;
        EXPECT_EQ(sockSetHas(to.get(), 9000), 0);
        EXPECT_EQ(sockSetCopy(to.get(), to.get()), 1) << "a set copied onto itself";
        EXPECT_EQ(to->count, static_cast<uint32_t>(c.from));
    }
}

// Every wait case runs through the plain wait and through a kept wait.
class SockWaitTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (GetParam()) {
            kept = sockWaitOpen();
            ASSERT_NE(kept, nullptr);
        }
    }
    void TearDown() override { sockWaitClose(kept); }
    int wait(sockSet* r, sockSet* w, sockSet* e, const struct timeval* tv) {
        return GetParam() ? pfSelectKept(kept, 0, r, w, e, tv) : pfSelect(0, r, w, e, tv);
    }
    sockWait* kept = nullptr;
};

TEST_P(SockWaitTest, KeepsOnlyReadyHandles) {
    struct sockaddr_in aAddr;
    int a = udpSocket(&aAddr);
    int b = udpSocket(nullptr);
    sendTo(aAddr);
    auto r = emptySet();
    auto w = emptySet();
    sockSetAdd(r.get(), a);
    sockSetAdd(r.get(), b);
    sockSetAdd(w.get(), b);
    struct timeval tv = {5, 0};
    EXPECT_EQ(wait(r.get(), w.get(), nullptr, &tv), 2);
    ASSERT_EQ(r->count, 1u);
    EXPECT_EQ(r->handles[0], a);
    ASSERT_EQ(w->count, 1u) << "an idle UDP socket is writable";
    EXPECT_EQ(w->handles[0], b);
    close(a);
    close(b);
}

TEST_P(SockWaitTest, TimeOutEmptiesTheSetsAndReturnsZero) {
    int a = udpSocket(nullptr);
    auto r = emptySet();
    sockSetAdd(r.get(), a);
    struct timeval tv = {0, 50000};
    EXPECT_EQ(wait(r.get(), nullptr, nullptr, &tv), 0);
    EXPECT_EQ(r->count, 0u);
    close(a);
}

// A caller that read the clock itself has the wait count its time-out
// from that reading, for that one wait only.
TEST_P(SockWaitTest, TimeOutCountsFromTheCallersReadingOnce) {
    auto monoUs = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    int a = udpSocket(nullptr);
    auto r = emptySet();

    // Read a minute ago, with half a minute to wait: the wait is over.
    sockSetAdd(r.get(), a);
    struct timeval halfMinute = {30, 0};
    auto start = std::chrono::steady_clock::now();
    pfSelectCountFrom(monoUs() - 60 * 1000000);
    EXPECT_EQ(wait(r.get(), nullptr, nullptr, &halfMinute), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "the wait counted from its own reading";

    // The reading served one wait: the next counts from its own start.
    sockSetZero(r.get());
    sockSetAdd(r.get(), a);
    struct timeval shortWait = {0, 50000};
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(r.get(), nullptr, nullptr, &shortWait), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(50000));

    // A reading taken just now still ends the wait no earlier than asked.
    sockSetZero(r.get());
    sockSetAdd(r.get(), a);
    const int64_t read = monoUs();
    start = std::chrono::steady_clock::now();
    pfSelectCountFrom(read);
    EXPECT_EQ(wait(r.get(), nullptr, nullptr, &shortWait), 0);
    EXPECT_GE(monoUs() - read, 50000);
    close(a);
}

TEST_P(SockWaitTest, ClosedHandleFailsWithEbadfAndLeavesTheSet) {
    int a = udpSocket(nullptr);
    close(a);
    auto r = emptySet();
    sockSetAdd(r.get(), a);
    struct timeval tv = {0, 0};
    errno = 0;
    EXPECT_EQ(wait(r.get(), nullptr, nullptr, &tv), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(r->count, 1u);
}

TEST_P(SockWaitTest, FailedConnectShowsInTheExceptionSet) {
    // A port that nothing listens on: bind, learn the port, close.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    close(probe);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
    auto w = emptySet();
    auto e = emptySet();
    sockSetAdd(w.get(), fd);
    sockSetAdd(e.get(), fd);
    struct timeval tv = {5, 0};
    EXPECT_GE(wait(nullptr, w.get(), e.get(), &tv), 1);
    EXPECT_EQ(sockSetHas(e.get(), fd), 1);
    close(fd);
}

TEST_P(SockWaitTest, HandlesAbove1024Work) {
    ASSERT_GT(testutil::raiseOpenFileLimit(4096), 3000u);
    struct sockaddr_in addr;
    int low = udpSocket(&addr);
    int high = fcntl(low, F_DUPFD, 3000);
    ASSERT_GE(high, 3000);
    close(low);
    sendTo(addr);
    auto r = emptySet();
    sockSetAdd(r.get(), high);
    struct timeval tv = {5, 0};
    EXPECT_EQ(wait(r.get(), nullptr, nullptr, &tv), 1);
    EXPECT_EQ(sockSetHas(r.get(), high), 1);
    close(high);
}

// Sets that grow past their own room and shrink again from one wait to the
// next, over descriptors past 1023: each wait reports exactly the handles
// it asked for that are ready.
TEST_P(SockWaitTest, SetsGrowingAndShrinkingBetweenWaits) {
    ASSERT_GT(testutil::raiseOpenFileLimit(4096), 2100u);
    const int n = 3 * SOCK_SET_LOCAL;
    std::vector<int> socks;
    std::vector<struct sockaddr_in> addrs(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        int low = udpSocket(&addrs[static_cast<size_t>(i)]);
        int high = fcntl(low, F_DUPFD_CLOEXEC, 1500);
        ASSERT_GE(high, 1500);
        close(low);
        socks.push_back(high);
    }
    const auto at = [&](int i) { return socks[static_cast<size_t>(i)]; };
    const auto drain = [&](int i) {
        char c;
        ASSERT_EQ(recv(at(i), &c, 1, 0), 1);
    };
    struct Step {
        const char* what;
        std::vector<int> asked;  // indexes into socks
        std::vector<int> sent;   // a datagram waits on these
        std::vector<int> ready;  // what the wait reports
    };
    std::vector<int> all;
    for (int i = 0; i < n; i++)
        all.push_back(i);
    const Step steps[] = {
        {"one handle", {0}, {0}, {0}},
        {"grown past the set's own room", all, {5, 17, n - 1}, {5, 17, n - 1}},
        {"shrunk to two", {1, 2}, {2, n - 1}, {2}},
        {"grown again, the one not asked for still waiting", all, {}, {n - 1}},
    };
    auto r = emptySet();
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        sockSetZero(r.get());
        for (int i : st.asked)
            ASSERT_EQ(sockSetAdd(r.get(), at(i)), 1);
        for (int i : st.sent)
            sendTo(addrs[static_cast<size_t>(i)]);
        struct timeval tv = {5, 0};
        EXPECT_EQ(wait(r.get(), nullptr, nullptr, &tv), static_cast<int>(st.ready.size()));
        ASSERT_EQ(r->count, st.ready.size());
        for (size_t k = 0; k < st.ready.size(); k++)
            EXPECT_EQ(r->handles[k], at(st.ready[k])) << "in the order asked";
        for (int i : st.ready)
            drain(i);
    }
    for (int fd : socks) {
        if (GetParam())
            sockWaitForget(fd);
        close(fd);
    }
}

// The kept wait takes the events of a few handles in place and of more on
// the heap: the same wait first reports a few, then more than it holds in
// place, then a few again.
TEST_P(SockWaitTest, ManyReadyHandlesAreAllKept) {
    for (const int n : {12, 60, 12}) {
        SCOPED_TRACE(n);
        std::vector<int> socks;
        auto r = emptySet();
        for (int i = 0; i < n; i++) {
            struct sockaddr_in addr;
            socks.push_back(udpSocket(&addr));
            if (i % 4 != 3)  // every fourth stays idle
                sendTo(addr);
            sockSetAdd(r.get(), socks.back());
        }
        struct timeval tv = {5, 0};
        EXPECT_EQ(wait(r.get(), nullptr, nullptr, &tv), n - n / 4);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(sockSetHas(r.get(), socks[static_cast<size_t>(i)]), i % 4 != 3 ? 1 : 0) << i;
        for (int fd : socks) {
            if (GetParam())
                sockWaitForget(fd);
            close(fd);
        }
    }
}

TEST_P(SockWaitTest, RegularFileIsReadable) {
    testutil::TempDir dir;
    std::string path = dir.path() + "/f";
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto r = emptySet();
    sockSetAdd(r.get(), fd);
    struct timeval tv = {1, 0};
    EXPECT_EQ(wait(r.get(), nullptr, nullptr, &tv), 1) << "epoll refuses files: poll answers";
    EXPECT_EQ(sockSetHas(r.get(), fd), 1);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(PollAndKept, SockWaitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("Kept") : std::string("Poll");
                         });

// One kept wait over several calls.
class SockWaitKept : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(kept, nullptr); }
    void TearDown() override { sockWaitClose(kept); }
    sockWait* kept = sockWaitOpen();
};

// What a call no longer asks is not reported, what it asks anew is.
TEST_F(SockWaitKept, FollowsChangingSets) {
    struct sockaddr_in aAddr;
    int a = udpSocket(&aAddr);
    int b = udpSocket(nullptr);
    auto r = emptySet();
    auto w = emptySet();
    struct timeval none = {0, 0};
    sockSetAdd(r.get(), a);
    sockSetAdd(r.get(), b);
    EXPECT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &none), 0);

    sendTo(aAddr);
    sockSetZero(r.get());
    sockSetAdd(r.get(), b);
    struct timeval shortWait = {0, 20000};
    EXPECT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &shortWait), 0)
        << "a handle no longer asked for is not reported";

    sockSetZero(r.get());
    sockSetAdd(r.get(), a);
    sockSetAdd(w.get(), b);
    struct timeval tv = {5, 0};
    EXPECT_EQ(pfSelectKept(kept, 0, r.get(), w.get(), nullptr, &tv), 2);
    EXPECT_EQ(sockSetHas(r.get(), a), 1);
    EXPECT_EQ(sockSetHas(w.get(), b), 1) << "b now watched for writing";
    close(a);
    close(b);
}

// A socket forgotten and closed, and a new one given its number: the kept
// wait watches the new one, whether the kernel was told to drop the old
// registration or dropped it with the socket's close, and whether the
// waiting thread or another forgot it.  The first wait ends with its kept
// timer set well past the second's start, and both ask the same: only the
// forget tells the second that the number is not the socket it watched.
TEST_F(SockWaitKept, ForgottenNumberReusedIsWatchedAnew) {
    const struct {
        const char* name;
        void (*forget)(int);
        bool otherThread;
    } cases[] = {{"sockWaitForget", sockWaitForget, false},
                 {"sockWaitForgetClosing", sockWaitForgetClosing, false},
                 {"sockWaitForget on another thread", sockWaitForget, true},
                 {"sockWaitForgetClosing on another thread", sockWaitForgetClosing, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct sockaddr_in aAddr;
        int a = udpSocket(&aAddr);
        auto r = emptySet();
        sockSetAdd(r.get(), a);
        struct timeval none = {0, 0};
        EXPECT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &none), 0);
        sendTo(aAddr);
        sockSetZero(r.get());
        sockSetAdd(r.get(), a);
        struct timeval tv = {5, 0};
        EXPECT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &tv), 1);

        struct sockaddr_in fresh;
        int b = udpSocket(&fresh);
        if (c.otherThread)
            std::thread([&] { c.forget(a); }).join();
        else
            c.forget(a);
        close(a);
        ASSERT_EQ(dup2(b, a), a);
        close(b);
        sendTo(fresh);
        sockSetZero(r.get());
        sockSetAdd(r.get(), a);
        EXPECT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &tv), 1);
        EXPECT_EQ(sockSetHas(r.get(), a), 1);
        sockWaitForget(a);
        close(a);
    }
}

// A wait that asks what the last one asked, with the kept timer already
// set in time, still sees a handle become ready, still ends at its own
// time-out when that is sooner than the timer, and still reports
// nothing for a handle it no longer asks about.
TEST_F(SockWaitKept, RepeatedSameSetsStillSeeEveryChange) {
    struct sockaddr_in aAddr, bAddr;
    int a = udpSocket(&aAddr);
    int b = udpSocket(&bAddr);
    auto r = emptySet();
    char buf[64];
    const auto ask = [&](std::initializer_list<int> handles) {
        sockSetZero(r.get());
        for (int h : handles)
            sockSetAdd(r.get(), h);
    };
    struct timeval tenSec = {10, 0};
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        sendTo(round % 2 ? bAddr : aAddr);
        ask({a, b});
        ASSERT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &tenSec), 1);
        EXPECT_EQ(sockSetHas(r.get(), round % 2 ? b : a), 1);
        ASSERT_GT(recv(round % 2 ? b : a, buf, sizeof buf, 0), 0);
    }
    // Sooner than the kept timer: the wait ends at its own time-out.
    ask({a, b});
    struct timeval shortWait = {0, 30000};
    EXPECT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &shortWait), 0);
    // b no longer asked: its datagram is not reported.
    sendTo(bAddr);
    ask({a});
    EXPECT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &shortWait), 0);
    ask({a, b});
    EXPECT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &tenSec), 1);
    EXPECT_EQ(sockSetHas(r.get(), b), 1);
    sockWaitForget(a);
    sockWaitForget(b);
    close(a);
    close(b);
}

// Every fork is counted in the parent, so a descriptor made before it is
// known to be shared; a spawn that shares nothing past its exec is not.
TEST(SockWaitForks, ForkIsCountedSpawnIsNot) {
    const uint64_t before = pfForkCount();
    ASSERT_NE(before, UINT64_MAX) << "the fork handler is registered";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    const uint64_t afterFork = pfForkCount();
    EXPECT_GT(afterFork, before);
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(pfForkCount(), afterFork);
}

// A forked child shares the kernel's epoll instance: what it waits on must
// leave the parent's registrations alone.
TEST_F(SockWaitKept, ForkedChildLeavesTheParentsWaitAlone) {
    struct sockaddr_in aAddr;
    int a = udpSocket(&aAddr);
    int b = udpSocket(nullptr);
    auto r = emptySet();
    sockSetAdd(r.get(), a);
    struct timeval none = {0, 0};
    EXPECT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &none), 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sockSet only;
        sockSetZero(&only);
        sockSetAdd(&only, b);
        struct timeval t = {0, 0};
        _exit(pfSelectKept(kept, 0, &only, nullptr, nullptr, &t) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    sendTo(aAddr);
    sockSetZero(r.get());
    sockSetAdd(r.get(), a);
    struct timeval tv = {5, 0};
    EXPECT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &tv), 1);
    close(a);
    close(b);
}

// The time-outs of successive waits through one kept wait: each ends at its
// own time-out, never before it, whatever the wait before it asked, and a
// wait without one is ended only by a ready handle.  A datagram answers the
// first wait early, so the kernel timer it set is still pending when the
// second wait starts.
TEST_F(SockWaitKept, EachWaitEndsAtItsOwnTimeOut) {
    struct Case {
        const char* name;
        long firstUs;   // the first wait's time-out; a datagram ends it
        long secondUs;  // the second wait's; -1: none (a datagram ends it)
    };
    const Case cases[] = {
        {"a shorter wait after a longer one", 10000000, 30000},
        {"a longer wait after a shorter one", 20000, 150000},
        {"no time-out after a short one", 20000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct sockaddr_in aAddr;
        int a = udpSocket(&aAddr);
        auto r = emptySet();
        sockSetAdd(r.get(), a);
        sendTo(aAddr);
        struct timeval first = {c.firstUs / 1000000, c.firstUs % 1000000};
        ASSERT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &first), 1);
        char buf[64];
        ASSERT_GT(recv(a, buf, sizeof buf, 0), 0);

        sockSetZero(r.get());
        sockSetAdd(r.get(), a);
        const auto start = std::chrono::steady_clock::now();
        if (c.secondUs < 0) {
            // Well after the first wait's timer has gone off.
            std::thread late([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(3 * c.firstUs));
                sendTo(aAddr);
            });
            EXPECT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, nullptr), 1);
            late.join();
        } else {
            struct timeval second = {c.secondUs / 1000000, c.secondUs % 1000000};
            EXPECT_EQ(pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &second), 0);
            EXPECT_GE(std::chrono::steady_clock::now() - start,
                      std::chrono::microseconds(c.secondUs))
                << "the wait ended before its time-out";
        }
        sockWaitForget(a);
        close(a);
    }
}

// A caller's key stands for the sets it gave with it: the same key takes
// them as asked before, a new key has them looked at again, and a handle
// forgotten meanwhile is watched anew under the same key.
TEST_F(SockWaitKept, KeyStandsForTheSetsGivenWithIt) {
    const uint64_t k1 = sockSetsKey();
    const uint64_t k2 = sockSetsKey();
    EXPECT_NE(k1, 0u);
    EXPECT_NE(k1, k2);
    struct sockaddr_in aAddr, bAddr;
    int a = udpSocket(&aAddr);
    int b = udpSocket(&bAddr);
    auto r = emptySet();
    // The sets {only}, asked with key; the wait's result.
    const auto waitOn = [&](int only, uint64_t key, int ms) {
        sockSetZero(r.get());
        sockSetAdd(r.get(), only);
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        return pfSelectKept(kept, 0, r.get(), nullptr, nullptr, &tv, key);
    };
    struct Step {
        const char* what;
        int sock;
        uint64_t key;
        bool send;  // a datagram waits on sock
    };
    const Step steps[] = {
        {"first asked under k1", a, k1, false},
        {"the same sets and key", a, k1, true},
        {"other sets under a new key", b, k2, true},
        {"back under another new key", a, sockSetsKey(), true},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        if (st.send)
            sendTo(st.sock == a ? aAddr : bAddr);
        EXPECT_EQ(waitOn(st.sock, st.key, st.send ? 5000 : 0), st.send ? 1 : 0);
        EXPECT_EQ(sockSetHas(r.get(), st.sock), st.send ? 1 : 0);
        if (st.send) {
            char c;
            ASSERT_EQ(recv(st.sock, &c, 1, 0), 1);
        }
    }
    {
        SCOPED_TRACE("a forgotten number given again under the same key");
        const uint64_t k = sockSetsKey();
        EXPECT_EQ(waitOn(a, k, 0), 0);
        EXPECT_EQ(waitOn(a, k, 0), 0);
        struct sockaddr_in fresh;
        int c = udpSocket(&fresh);
        sockWaitForget(a);
        close(a);
        ASSERT_EQ(dup2(c, a), a);
        close(c);
        sendTo(fresh);
        EXPECT_EQ(waitOn(a, k, 5000), 1);
        EXPECT_EQ(sockSetHas(r.get(), a), 1);
    }
    sockWaitForget(a);
    close(a);
    sockWaitForget(b);
    close(b);
}

}  // namespace
