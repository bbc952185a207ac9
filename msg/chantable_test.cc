// The channel table: its size from the descriptor limit, lowest-first slot
// numbers, closing, channels on descriptors past 1023, and the dumps.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msg/chan.h"
#include "msg/testsupport/chantest.h"
#include "msg/testsupport/socktest.h"
#include "util/errors.h"
#include "util/logger.h"

namespace {

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

void setLimits(rlim_t soft, rlim_t hard) {
    struct rlimit rl = {soft, hard};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0) << strerror(errno);
}

// Runs body in a child process of its own: a lowered hard descriptor
// limit cannot be raised again (not even by root without the resource
// capability), so the cases that lower it leave the test process alone.
void inChild(const std::function<void()>& body) {
    EXPECT_EXIT(
        {
            body();
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The cases change the descriptor limits; each puts back what it found
// (the tests run as root, which may raise a hard limit again).
class ChanTableTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0); }
    void TearDown() override {
        resetChanLayerForTest_();
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0) << strerror(errno);
    }

  private:
    struct rlimit saved_ = {};
};

TEST_F(ChanTableTest, InitRaisesTheSoftLimitAndSizesTheTable) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < 2048)
        GTEST_SKIP() << "the hard descriptor limit is below 2048";
    setLimits(256, rl.rlim_max);
    EXPECT_EQ(getChanTableSize_(), -1);
    EXPECT_EQ(getChanTable_(), nullptr);
    ASSERT_EQ(chanInit_(), 0);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, 2048u);
    EXPECT_EQ(getChanTableSize_(), 2048);
    EXPECT_EQ(getChanIndex_(), 0);
    EXPECT_EQ(chanInit_(), 0);  // once only

    // A hard limit below 2048 is as far as it goes.
    resetChanLayerForTest_();
    inChild([] {
        setLimits(64, 100);
        ASSERT_EQ(chanInit_(), 0);
        EXPECT_EQ(getChanTableSize_(), 100);
    });
}

TEST_F(ChanTableTest, GrowFollowsARaisedLimitAndKeepsTheChannels) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < 3000)
        GTEST_SKIP() << "the hard descriptor limit is below 3000";
    setLimits(100, rl.rlim_max);
    EXPECT_EQ(chanGrow_(), 0);  // builds the table when there is none
    ASSERT_EQ(getChanTableSize_(), 2048);
    int chan = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    int fd = chanSock_(chan);
    setLimits(3000, rl.rlim_max);
    EXPECT_EQ(chanGrow_(), 0);
    EXPECT_EQ(getChanTableSize_(), 3000);
    EXPECT_EQ(chanSock_(chan), fd);
    EXPECT_EQ(getChanTable_()[2999].handle, -1);
    setLimits(2500, rl.rlim_max);
    EXPECT_EQ(chanGrow_(), 0);  // never shrinks
    EXPECT_EQ(getChanTableSize_(), 3000);
}

TEST_F(ChanTableTest, FullTableRefusesAndKeepsItsMark) {
    inChild([] {
        setLimits(40, 40);
        ASSERT_EQ(chanInit_(), 0);
        ASSERT_EQ(getChanTableSize_(), 40);
        int sock = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(chanFromServSock_(sock, SOCK_DGRAM, 0), i);
        nqerrno = 0;
        EXPECT_EQ(chanFromServSock_(sock, SOCK_DGRAM, 0), -1);
        EXPECT_EQ(nqerrno, NQE_NO_CHAN);
        EXPECT_EQ(chanOpenExt_(nullptr, 0, 0), -1);
        EXPECT_EQ(chanErrno, CHANE_NO_ADDR);
        struct sockaddr_storage to = chantest::loopback(AF_INET, 1);
        EXPECT_EQ(chanOpenExt_(chantest::sa(to), 0, 0), -1);
        EXPECT_EQ(chanErrno, CHANE_NO_SLOT);
        EXPECT_EQ(getChanIndex_(), 40);
        // The handle is shared by every slot: free them without closing it.
        clean_illchannels(&sock, 1, "test");
        EXPECT_TRUE(isOpen(sock));
        EXPECT_EQ(getChanTable_()[39].handle, -1);
        EXPECT_EQ(chanFromServSock_(sock, SOCK_STREAM, 0), 0);
        EXPECT_EQ(getChanTable_()[0].type, CH_TYPE_LISTEN);
        clean_illchannels(&sock, 1, "test");
        close(sock);
    });
}

// However far the soft limit is raised, no more channels are handed out
// than a wait set holds: one past it would never be served.
TEST_F(ChanTableTest, NoMoreChannelsThanAWaitSetHolds) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < 2200)
        GTEST_SKIP() << "the hard descriptor limit is below 2200";
    setLimits(2200, rl.rlim_max);
    ASSERT_EQ(chanInit_(), 0);
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    int opened = 0;
    for (int i = 0; i < 2100; ++i) {
        nqerrno = 0;
        if (chanFromServSock_(sock, SOCK_DGRAM, 0) < 0)
            break;
        opened++;
    }
    EXPECT_EQ(opened, CHAN_SET_SIZE);
    EXPECT_EQ(nqerrno, NQE_NO_CHAN);
    EXPECT_EQ(getChanIndex_(), CHAN_SET_SIZE);
    clean_illchannels(&sock, 1, "test");
    EXPECT_GE(chanFromServSock_(sock, SOCK_DGRAM, 0), 0) << "a freed slot is handed out again";
    clean_illchannels(&sock, 1, "test");
    close(sock);
}

TEST_F(ChanTableTest, SlotsAreReusedLowestFirst) {
    ASSERT_EQ(chanInit_(), 0);
    std::vector<int> chans;
    for (int i = 0; i < 4; ++i)
        chans.push_back(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0));
    EXPECT_EQ(chans, (std::vector<int>{0, 1, 2, 3}));
    int fd2 = chanSock_(2);
    EXPECT_EQ(chanClose_(2), 0);
    EXPECT_FALSE(isOpen(fd2));
    EXPECT_EQ(chanClose_(1), 0);
    EXPECT_EQ(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0), 1);
    EXPECT_EQ(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0), 2);
    EXPECT_EQ(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0), 4);
    EXPECT_EQ(getChanIndex_(), 5);
}

// The bound address is learnt once per socket: a slot that holds a new
// socket, even under the same descriptor number, reports the new one's.
TEST_F(ChanTableTest, TheBoundAddressFollowsTheSocketTheSlotHolds) {
    ASSERT_EQ(chanInit_(), 0);
    const char* addrs[] = {"127.0.0.3", "127.0.0.4", "0.0.0.0"};
    int lastChan = -1, lastFd = -1;
    for (const char* a : addrs) {
        SCOPED_TRACE(a);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_in in = {};
        in.sin_family = AF_INET;
        inet_pton(AF_INET, a, &in.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&in), sizeof in), 0);
        socklen_t len = sizeof in;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&in), &len), 0);
        const int chan = chanFromServSock_(fd, SOCK_DGRAM, 0);
        ASSERT_GE(chan, 0);
        if (lastChan >= 0) {
            EXPECT_EQ(chan, lastChan);
            EXPECT_EQ(fd, lastFd);
        }
        struct sockaddr_storage got;
        for (int twice = 0; twice < 2; twice++) {
            ASSERT_EQ(chanLocalAddr_(chan, &got), 0);
            const auto* g = reinterpret_cast<const struct sockaddr_in*>(&got);
            EXPECT_EQ(g->sin_family, AF_INET);
            EXPECT_EQ(g->sin_addr.s_addr, in.sin_addr.s_addr);
            EXPECT_EQ(g->sin_port, in.sin_port);
            // Where the layer keeps it, as the datagram path reads it.
            const sockaddr* kept = chanLocalAddrOf_(chan);
            ASSERT_NE(kept, nullptr);
            EXPECT_EQ(memcmp(kept, &in, sizeof in), 0);
        }
        EXPECT_EQ(chanClose_(chan), 0);
        lastChan = chan;
        lastFd = fd;
    }
    struct sockaddr_storage none;
    EXPECT_EQ(chanLocalAddr_(lastChan, &none), -1);
    EXPECT_EQ(chanLocalAddr_(-1, &none), -1);
    EXPECT_EQ(chanLocalAddrOf_(lastChan), nullptr);
    EXPECT_EQ(chanLocalAddrOf_(-1), nullptr);
}

TEST_F(ChanTableTest, ClosingTwiceAndBadNumbers) {
    ASSERT_EQ(chanInit_(), 0);
    int chan = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_GE(chan, 0);
    EXPECT_EQ(chanClose_(chan), 0);
    chanErrno = 0;
    EXPECT_EQ(chanClose_(chan), -1);
    EXPECT_EQ(chanErrno, CHANE_CLOSED);
    EXPECT_EQ(getChanTable_()[chan].state, CH_FREE);

    for (int bad : {-1, getChanTableSize_(), 1 << 30}) {
        SCOPED_TRACE(bad);
        nqerrno = 0;
        EXPECT_EQ(chanClose_(bad), -1);
        EXPECT_EQ(nqerrno, NQE_INTERNAL);
        nqerrno = 0;
        EXPECT_EQ(chanSock_(bad), -1);
        EXPECT_EQ(nqerrno, NQE_BAD_CHAN);
        nqerrno = 0;
        EXPECT_EQ(chanSetMode_(bad, CHAN_MODE_BLOCK), -1);
        EXPECT_EQ(nqerrno, NQE_BAD_CHAN);
        EXPECT_EQ(chanHandleOk_(bad), -1);
        EXPECT_EQ(chanUsable_(bad), -1);
        EXPECT_EQ(chanErrno, CHANE_RANGE);
        chanInactivate_(bad);  // ignored
    }
    int none = -5;
    EXPECT_EQ(chanCloseRef_(nullptr), -1);
    EXPECT_EQ(chanCloseRef_(&none), -1);
    int ref = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    EXPECT_EQ(chanCloseRef_(&ref), 0);
    EXPECT_EQ(ref, -1);
}

TEST_F(ChanTableTest, CloseAllAndCloseOthers) {
    ASSERT_EQ(chanInit_(), 0);
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i)
        fds.push_back(chanSock_(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0)));
    chanCloseOthers_(1);
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_TRUE(isOpen(fds[1]));
    EXPECT_FALSE(isOpen(fds[2]));
    chantest::QueuedPair p;
    chanCloseAll_();
    EXPECT_FALSE(isOpen(fds[1]));
    for (int i = 0; i < getChanIndex_(); ++i)
        EXPECT_EQ(getChanTable_()[i].handle, -1) << i;
}

TEST_F(ChanTableTest, ModeSwitchGivesASynchronousChannelQueues) {
    ASSERT_EQ(chanInit_(), 0);
    int chan = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    EXPECT_EQ(getChanTable_()[chan].send, nullptr);
    EXPECT_EQ(chanSetMode_(chan, CHAN_MODE_NONBLOCK), 0);
    EXPECT_NE(fcntl(chanSock_(chan), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(getChanTable_()[chan].send, nullptr);
    EXPECT_NE(getChanTable_()[chan].recv, nullptr);
    EXPECT_EQ(chanSetMode_(chan, CHAN_MODE_BLOCK), 0);
    EXPECT_EQ(fcntl(chanSock_(chan), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(chanHandleOk_(chan), 0);
    chanClose_(chan);
    EXPECT_EQ(chanSetMode_(chan, CHAN_MODE_BLOCK), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_CHAN);
}

TEST_F(ChanTableTest, ChannelsPastDescriptor1023TakePartInTheWait) {
    ASSERT_EQ(chanInit_(), 0);
    ASSERT_GE(getChanTableSize_(), 1200);
    std::vector<int> fillers;
    int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    while (true) {
        int fd = dup(devnull);
        ASSERT_GE(fd, 0) << strerror(errno);
        fillers.push_back(fd);
        if (fd >= 1100)
            break;
    }
    int srv = chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(srv, 0);
    ASSERT_GT(chanSock_(srv), 1024);
    chantest::QueuedPair p;
    ASSERT_GT(chanSock_(p.chan), 1024);
    int cli = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    const std::string msg = chantest::hdrBytes(1, 0);
    struct sockaddr_storage to = chantest::loopback(AF_INET, chantest::localPort(chanSock_(srv)));
    ASSERT_EQ(chanSendDgramExt_(cli, msg.data(), static_cast<int>(msg.size()), chantest::sa(to)),
              0);
    chantest::put(p.peer, msg);
    chantest::Wait w;
    for (int i = 0; i < 3 && !(w.ready(srv) && w.ready(p.chan)); ++i)
        w.run(1000, nullptr, 1);
    EXPECT_TRUE(w.ready(srv));
    EXPECT_TRUE(w.ready(p.chan));
    for (int fd : fillers)
        close(fd);
    close(devnull);
}

TEST_F(ChanTableTest, DumpsNameTheChannelAndItsMessages) {
    socktest::LogCapture log;
    ASSERT_EQ(chanInit_(), 0);
    chantest::QueuedPair p;
    chanBuffer* b = nullptr;
    const std::string msg = chantest::hdrBytes(42, 3) + "abc";
    ASSERT_EQ(chanAllocBuf_(&b, static_cast<int>(msg.size())), 0);
    memcpy(b->data, msg.data(), msg.size());
    b->len = static_cast<int>(msg.size());
    ASSERT_EQ(chanEnqueue_(p.chan, b), 0);
    dump_channel(p.chan, LOG_INFO, "tester");
    chanLogChannel_("tester", LOG_INFO, p.chan);
    dump_channel(-1, LOG_INFO, "tester");
    dump_buffer(nullptr, LOG_INFO);
    const std::string text = log.text();
    for (const char* want :
         {"dump_channel/tester: Dumping channel 1 (handle", "Dumping sending buffer list",
          "(opcode 42 refcode 0 version 34", "length 3,", "tester: channel id: <1>",
          "send: totalLen <", "totalNum <1>", "dump_channel: Invalid argument.( chfd -1",
          "dump_buffer: Invalid argument. The buffer is NULL."}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
}

}  // namespace
