// Service heartbeats served by the daemon core in the test process over a
// real UDP channel: each service clears its down bit on the local host, a
// heartbeat from another host is ignored, and the execution manager's
// heartbeat counts only while the kernel services are managed.
#include "base/roq/core/kservice.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/roq/core/testsupport/udpfixture.h"
#include "msg/reqcode.h"
#include "platform/clock.h"
#include "util/params.h"

namespace {

class Heartbeats : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        savedZeb_ = zebEnabled;
        pfClockSet(1000000, 0);
    }
    void TearDown() override {
        zebEnabled = savedZeb_;
        resetKservices_();
        pfClockReal();
        UdpDaemonFixture::TearDown();
    }
    void beat(const char* addr, int service) {
        std::vector<char> body(4);
        XDR x;
        xdrmem_create(&x, body.data(), 4, XDR_ENCODE);
        xdr_int(&x, &service);
        xdr_destroy(&x);
        testutil::UdpClient c(addr);
        auto rep = ask(c, ROQ_SERV_AVAIL, 34, body);
        EXPECT_FALSE(rep) << "a heartbeat is not answered";
    }
    int savedZeb_ = 0;
};

TEST_F(Heartbeats, EachServiceClearsItsDownBit) {
    const uint32_t down = HOST_STAT_RESDOWN | HOST_STAT_SORVDOWN | HOST_STAT_DRUDOWN;
    struct Case {
        const char* what;
        const char* from;
        int service;
        bool managed;
        uint32_t status;  // word 0 after the heartbeat
    };
    const Case cases[] = {
        {"remote execution", "127.0.0.1", SERV_REX, false, down & ~HOST_STAT_RESDOWN},
        {"batch slave", "127.0.0.1", SERV_SBD, false, down & ~HOST_STAT_SORVDOWN},
        {"batch slave reporting", "127.0.0.1", SERV_SBD_REPORT, false,
         (down & ~HOST_STAT_SORVDOWN) | HOST_STAT_SORV_REPORTING},
        {"execution manager, managed", "127.0.0.1", SERV_DRU, true, down & ~HOST_STAT_DRUDOWN},
        {"execution manager, not managed", "127.0.0.1", SERV_DRU, false,
         (down & ~HOST_STAT_SORVDOWN) | HOST_STAT_SORV_REPORTING},
        {"another host", "127.0.0.2", SERV_REX, false, down},
        {"an unknown service", "127.0.0.1", 9, false, down},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zebEnabled = c.managed ? 1 : 0;
        me_->status[0] = down;
        druRec.lastOk = -1;
        beat(c.from, c.service);
        EXPECT_EQ(me_->status[0], c.status);
        EXPECT_EQ(druRec.lastOk, c.managed ? 1000000 : -1);
    }
    EXPECT_TRUE(log_.has("servAvailReq: Request from non-local host: <cl2>"));
    EXPECT_TRUE(log_.has("servAvailReq: Invalid service  9"));
    EXPECT_EQ(rexHeartbeatTime, 1000000);
}

}  // namespace
