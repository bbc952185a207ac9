// The load adjustment of one index of one host after a placement.
#include <gtest/gtest.h>

#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/place/placereq.h"

namespace {

constexpr float kNoLoad = 2147483648.0f;

class LoadAdjust : public testutil::HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        host_ = addServer("hosta");
        ASSERT_NE(host_, nullptr);
        // One processor of factor 1: a run queue q is q + 1 effective.
        host_->hostModel = -1;
        host_->statInfo.maxCpus = 1;
        host_->statInfo.cores_per_proc = 1;
    }
    hostNode* host_ = nullptr;
};

TEST_F(LoadAdjust, OneIndexOfOneHost) {
    const struct Case {
        const char* why;
        int index;
        float raw, eff, x;
        uint32_t status0;
        float wantRaw, wantEff;
    } cases[] = {
        {"a run queue takes the amount raw, its effective value follows", R1M, 1.0f, 9.0f, 0.5f, 0,
         1.5f, 2.5f},
        {"a run queue without a value stays", R15S, kNoLoad, kNoLoad, 1.0f, 0, kNoLoad, kNoLoad},
        {"another index takes it on its effective value", PG, 7.0f, 2.0f, 3.0f, 0, 7.0f, 5.0f},
        {"ut is held at 1", UT, 0.1f, 0.8f, 0.5f, 0, 0.1f, 1.0f},
        {"no index goes below 0", IT, 4.0f, 1.0f, -5.0f, 0, 4.0f, 0.0f},
        {"another index without a value stays", MEM, kNoLoad, kNoLoad, 100.0f, 0, kNoLoad, kNoLoad},
        {"an unavailable host is left alone", R1M, 1.0f, 2.0f, 1.0f, HOST_STAT_UNAVAIL, 1.0f, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        host_->status[0] = c.status0;
        host_->rawLoadIndex[c.index] = c.raw;
        host_->loadIndex[c.index] = c.eff;
        adjHostIndex(c.index, host_, c.x);
        EXPECT_FLOAT_EQ(host_->rawLoadIndex[c.index], c.wantRaw);
        EXPECT_FLOAT_EQ(host_->loadIndex[c.index], c.wantEff);
    }
}

}  // namespace
