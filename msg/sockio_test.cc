// Socket and pipe I/O: exact lengths, ends of file, broken pipes and the
// time-outs of the timed helpers, over real loopback TCP and real pipes.

#include "msg/sockio.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "msg/header.h"
#include "msg/testsupport/socktest.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "tests/support/threadstate.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

using socktest::ParamRow;
using socktest::TcpPair;

struct Pipe {
    Pipe() {
        if (pipe(fd) != 0)
            abort();
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (fd[0] >= 0)
            close(fd[0]);
        fd[0] = -1;
    }
    void closeWrite() {
        if (fd[1] >= 0)
            close(fd[1]);
        fd[1] = -1;
    }
    int fd[2];
};

// Milliseconds that fn takes.
template <class F>
int64_t timed(F fn) {
    int64_t t0 = pfMonoMs();
    fn();
    return pfMonoMs() - t0;
}

class SockIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pfStartOnce(), 0);  // SIGPIPE ignored, as in every program
        resetIoTimeout_();
    }
    void TearDown() override { resetIoTimeout_(); }
};

TEST_F(SockIoTest, IoTimeoutFromTheParameter) {
    struct Case {
        const char* value;
        int ms;
    } cases[] = {{nullptr, 20000}, {"5", 5000},   {"0", 20000}, {"-3", 20000},
                 {"abc", 20000},   {"2x", 20000}, {"", 20000}};
    for (const Case& c : cases) {
        ParamRow row(NQP_NQX_IO_TIMEOUT, c.value);
        resetIoTimeout_();
        EXPECT_EQ(getIoTimeout_(), c.ms) << (c.value ? c.value : "(unset)");
    }
    // Read once, then cached.
    ParamRow row(NQP_NQX_IO_TIMEOUT, "7");
    resetIoTimeout_();
    EXPECT_EQ(getIoTimeout_(), 7000);
    ParamRow later(NQP_NQX_IO_TIMEOUT, "9");
    EXPECT_EQ(getIoTimeout_(), 7000);
}

TEST_F(SockIoTest, ReadFromAPipeWhoseWriterClosedEndsAtOnce) {
    Pipe p;
    ASSERT_EQ(write(p.fd[1], "ab", 2), 2);
    p.closeWrite();
    char buf[8];
    int rc = 0;
    int64_t ms = timed([&] { rc = nb_read_fix(p.fd[0], buf, 4, 5000); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_LT(ms, 1000);
    // The pipe's own blocking mode is back after the call.
    EXPECT_EQ(fcntl(p.fd[0], F_GETFL) & O_NONBLOCK, 0);

    Pipe q;
    q.closeWrite();
    EXPECT_EQ(b_read_fix(q.fd[0], buf, 4), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(SockIoTest, SilentSocketTimesOutAfterTheLoopsTime) {
    TcpPair s;
    char buf[4];
    int rc = 0;
    // Half-time-out waits: the third try, at about 400 ms, may still be in
    // time, so the time-out falls between 400 and 600 ms plus scheduling.
    int64_t ms = timed([&] { rc = nb_read_fix(s.a, buf, 4, 400); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(ms, 400);
    EXPECT_LT(ms, 900);

    // The I/O time-out helpers: NQX_IO_TIMEOUT=1 gives 1000 ms in 50 ms steps.
    ParamRow row(NQP_NQX_IO_TIMEOUT, "1");
    resetIoTimeout_();
    ms = timed([&] { rc = sockReadTimeo_(s.a, buf, 4); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 1400);
}

TEST_F(SockIoTest, TimedReadGathersPartialTransfers) {
    for (bool usePipe : {false, true}) {
        TcpPair s;
        Pipe p;
        int rd = usePipe ? p.fd[0] : s.a;
        int wr = usePipe ? p.fd[1] : s.b;
        // Each part is written once the reader waits for more.
        const pid_t reader = gettid();
        std::thread writer([wr, reader] {
            for (const char* part : {"he", "llo ", "world"}) {
                ASSERT_TRUE(testutil::awaitBlockedIn(getpid(), reader, testutil::pollCalls()));
                ASSERT_EQ(write(wr, part, strlen(part)), static_cast<ssize_t>(strlen(part)));
            }
        });
        char buf[16] = {0};
        int rc = 0;
        int64_t ms = timed([&] { rc = nb_read_fix(rd, buf, 11, 4000); });
        writer.join();
        EXPECT_EQ(rc, 11);
        EXPECT_STREQ(buf, "hello world");
        EXPECT_LT(ms, 2000) << "woken by the data, not by the whole wait";
    }
}

TEST_F(SockIoTest, WritesToAGoneReaderFailAsBrokenPipe) {
    Pipe p;
    p.closeRead();
    nqerrno = 0;
    EXPECT_EQ(nb_write_fix(p.fd[1], "abc", 3, 1000), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(nqerrno, NQE_LOST_CONNECTION);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    nqerrno = 0;
    EXPECT_EQ(sockWriteTimeo_(fds[0], "abc", 3), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(nqerrno, NQE_LOST_CONNECTION);
    EXPECT_EQ(sockWriteFix_(fds[0], "abc", 3), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(fds[0]);
}

TEST_F(SockIoTest, WriteToAFullPipeTimesOut) {
    Pipe p;
    ASSERT_EQ(fcntl(p.fd[1], F_SETFL, O_NONBLOCK), 0);
    std::vector<char> big(1 << 16, 'x');
    while (write(p.fd[1], big.data(), big.size()) > 0) {
    }
    ASSERT_EQ(fcntl(p.fd[1], F_SETFL, 0), 0);
    int rc = 0;
    int64_t ms = timed([&] { rc = nb_write_fix(p.fd[1], "abc", 3, 200); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 800);
}

TEST_F(SockIoTest, FixedCountSocketIo) {
    TcpPair s;
    std::string msg(100000, 'q');
    std::thread writer([&] {
        EXPECT_EQ(sockWriteFix_(s.b, msg.data(), static_cast<int>(msg.size())),
                  static_cast<int>(msg.size()));
    });
    std::string got(msg.size(), '\0');
    EXPECT_EQ(sockReadFix_(s.a, &got[0], static_cast<int>(got.size())),
              static_cast<int>(got.size()));
    writer.join();
    EXPECT_EQ(got, msg);

    // The peer goes away part way.
    ASSERT_EQ(write(s.b, "xy", 2), 2);
    shutdown(s.b, SHUT_WR);
    char buf[8];
    EXPECT_EQ(sockReadFix_(s.a, buf, 4), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(SockIoTest, HardReadFailureEndsAtOnce) {
    // A socket that is not connected fails every receive the same way;
    // asking 3000 times would not mend it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    char buf[4];
    EXPECT_EQ(sockReadFix_(s, buf, 4), -1);
    EXPECT_EQ(errno, ENOTCONN);
    close(s);

    nqerrno = 0;
    EXPECT_EQ(sockReadFix_(-1, buf, 4), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);
}

TEST_F(SockIoTest, OneCallReadAndWrite) {
    Pipe p;
    EXPECT_EQ(b_write_fix(p.fd[1], "hello", 5), 5);
    char buf[16];
    EXPECT_EQ(b_read_fix(p.fd[0], buf, sizeof buf), 5);  // what is there, not n
    p.closeRead();
    socktest::LogCapture log;
    setLogClassMask(LC_COMM);
    EXPECT_EQ(b_write_fix(p.fd[1], "hello", 5), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_NE(log.text().find("b_write_fix(): sent -1 bytes out of 5 bytes, errno = "),
              std::string::npos)
        << log.text();
    setLogClassMask(0);
}

TEST_F(SockIoTest, ReadWithWaitsInWholeSeconds) {
    TcpPair s;
    char buf[8];
    nqerrno = 0;
    EXPECT_EQ(sockReadWait_(s.a, buf, 4, 1), -1);
    EXPECT_EQ(nqerrno, NQE_TIME_OUT);

    // The rest is written once the reader has taken the first part and
    // waits for more.
    const pid_t reader = gettid();
    std::thread writer([&] {
        ASSERT_EQ(write(s.b, "ab", 2), 2);
        ASSERT_TRUE(testutil::awaitBlockedIn(getpid(), reader, testutil::pollCalls()));
        ASSERT_EQ(write(s.b, "cd", 2), 2);
    });
    EXPECT_EQ(sockReadWait_(s.a, buf, 4, 2), 4);
    writer.join();
    EXPECT_EQ(std::string(buf, 4), "abcd");

    shutdown(s.b, SHUT_WR);
    EXPECT_EQ(sockReadWait_(s.a, buf, 4, 2), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(SockIoTest, WaitOnOneSocket) {
    TcpPair s;
    struct timeval zero = {0, 0};
    int ev = SOCK_EV_READ | SOCK_EV_WRITE;
    EXPECT_EQ(sockWait_(s.a, &ev, &zero), 1);
    EXPECT_EQ(ev, SOCK_EV_WRITE);

    ev = SOCK_EV_READ;
    EXPECT_EQ(sockWait_(s.a, &ev, &zero), 0);
    EXPECT_EQ(ev, 0);
    EXPECT_EQ(waitReadable_(s.a, &zero), 0);

    ASSERT_EQ(write(s.b, "z", 1), 1);
    struct timeval second = {1, 0};
    EXPECT_EQ(waitReadable_(s.a, &second), 1);
    EXPECT_EQ(waitReadableSec_(s.a, 1), 0);

    nqerrno = 0;
    EXPECT_EQ(sockWait_(-1, &ev, &zero), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);
    EXPECT_EQ(sockWait_(s.a, nullptr, &zero), -1);
}

}  // namespace

namespace {

// Writes a header announcing length body bytes, then the bytes given.
void sendMsg(int sock, int length, const std::string& body) {
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = 1;
    hdr.length = length;
    char buf[24];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_ZEBHeader(&xdrs, &hdr));
    int hs = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    ASSERT_EQ(write(sock, buf, static_cast<size_t>(hs)), hs);
    if (!body.empty()) {
        ASSERT_EQ(write(sock, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    }
}

TEST_F(SockIoTest, ReadsOneMessage) {
    struct Case {
        int length;
        std::string sent;
        bool closeAfter;
        int size;          // *size afterwards
        const char* body;  // null: no body returned
        int err;
    } cases[] = {
        {5, "hello", false, 5, "hello", NQE_NO_ERR},
        {0, "", false, 0, nullptr, NQE_NO_ERR},
        {10, "short", true, 10, nullptr, NQE_MSG_SYS},
        {-4, "", false, -1, nullptr, NQE_MSG_SYS},
        {2000000000, "tiny", true, 2000000000, nullptr, NQE_MSG_SYS},
    };
    for (const Case& c : cases) {
        TcpPair s;
        sendMsg(s.b, c.length, c.sent);
        if (c.closeAfter)
            shutdown(s.b, SHUT_WR);
        int size = 99;
        nqerrno = 77;
        char* body = sockReadMsg_(s.a, &size);
        EXPECT_EQ(size, c.size) << c.length;
        if (c.body == nullptr) {
            EXPECT_EQ(body, nullptr) << c.length;
            EXPECT_EQ(nqerrno, c.err) << c.length;
        } else {
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(std::string(body, static_cast<size_t>(size)), c.body);
        }
        free(body);
    }
    // The peer goes before a whole header.
    TcpPair s;
    ASSERT_EQ(write(s.b, "abc", 3), 3);
    shutdown(s.b, SHUT_WR);
    int size = 0;
    EXPECT_EQ(sockReadMsg_(s.a, &size), nullptr);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(nqerrno, NQE_MSG_SYS);
}

// One deadline for the whole message: a peer that sends 8 header bytes,
// or a header and part of its body, and stalls gets the time-out error at
// the I/O time-out, not a wait that starts again with each read.
TEST_F(SockIoTest, AStallingPeerEndsTheMessageReadAtItsDeadline) {
    ParamRow second(NQP_NQX_IO_TIMEOUT, "1");
    resetIoTimeout_();
    const int hs = getHdrSize_();
    std::string header(static_cast<size_t>(hs), '\0');
    {
        TcpPair full;
        sendMsg(full.b, 16, "");
        ASSERT_EQ(read(full.a, &header[0], static_cast<size_t>(hs)), hs);
    }
    const std::string parts[] = {header.substr(0, 8), header + "0123"};
    for (const std::string& sent : parts) {
        TcpPair s;
        ASSERT_EQ(write(s.b, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        int size = 0;
        nqerrno = 0;
        EXPECT_EQ(sockReadMsg_(s.a, &size), nullptr) << sent.size();
        EXPECT_EQ(nqerrno, NQE_TIME_OUT) << sent.size();
    }
}

}  // namespace
