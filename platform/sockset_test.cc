// Socket sets and the wait over poll(2), on real loopback sockets.
#include "platform/sockset.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

TEST(SockSet, WaitKeepsOnlyReadyHandles) {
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
    EXPECT_EQ(pfSelect(0, r.get(), w.get(), nullptr, &tv), 2);
    ASSERT_EQ(r->count, 1u);
    EXPECT_EQ(r->handles[0], a);
    ASSERT_EQ(w->count, 1u) << "an idle UDP socket is writable";
    EXPECT_EQ(w->handles[0], b);
    close(a);
    close(b);
}

TEST(SockSet, TimeOutEmptiesTheSetsAndReturnsZero) {
    int a = udpSocket(nullptr);
    auto r = emptySet();
    sockSetAdd(r.get(), a);
    struct timeval tv = {0, 50000};
    EXPECT_EQ(pfSelect(0, r.get(), nullptr, nullptr, &tv), 0);
    EXPECT_EQ(r->count, 0u);
    close(a);
}

TEST(SockSet, ClosedHandleFailsWithEbadfAndLeavesTheSet) {
    int a = udpSocket(nullptr);
    close(a);
    auto r = emptySet();
    sockSetAdd(r.get(), a);
    struct timeval tv = {0, 0};
    errno = 0;
    EXPECT_EQ(pfSelect(0, r.get(), nullptr, nullptr, &tv), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(r->count, 1u);
}

TEST(SockSet, FailedConnectShowsInTheExceptionSet) {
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
    EXPECT_GE(pfSelect(0, nullptr, w.get(), e.get(), &tv), 1);
    EXPECT_EQ(sockSetHas(e.get(), fd), 1);
    close(fd);
}

TEST(SockSet, HandlesAbove1024Work) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 4096) {
        rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    ASSERT_GT(rl.rlim_cur, 3000u);
    struct sockaddr_in addr;
    int low = udpSocket(&addr);
    int high = fcntl(low, F_DUPFD, 3000);
    ASSERT_GE(high, 3000);
    close(low);
    sendTo(addr);
    auto r = emptySet();
    sockSetAdd(r.get(), high);
    struct timeval tv = {5, 0};
    EXPECT_EQ(pfSelect(0, r.get(), nullptr, nullptr, &tv), 1);
    EXPECT_EQ(sockSetHas(r.get(), high), 1);
    close(high);
}

}  // namespace
