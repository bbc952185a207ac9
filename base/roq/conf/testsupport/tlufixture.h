// Tests only: the cluster on which the "tlu" index is looked up and kept.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/ownedflags.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "platform/clock.h"

namespace testutil {

// A cluster "c1" whose shared file switches "tlu" on (or not), with the
// cluster's index names as the cluster file reader leaves them.
class TluFixture : public HostFixture {
  protected:
    void start(bool withTlu) {
        setNq(NQP_ZEB_PREDEFINED_RESOURCES, withTlu ? "tlu" : nullptr);
        HostFixture::SetUp();
        free(myClusterName);
        myClusterName = strdup("c1");
        // The cluster file names the local host (h1) and its administrator.
        write("nqx.cluster.c1",
              "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
              "Begin Host\nHOSTNAME model type server RESOURCES\nh1 ! ! 1 ()\nEnd Host\n");
        ASSERT_EQ(readCluster(0), 0);
        hosta = addServer("hosta");
        hostb = addServer("hostb");
        ASSERT_NE(hosta, nullptr);
        ASSERT_NE(hostb, nullptr);
        pfClockSet(kNow, 0);
    }
    void SetUp() override {}
    void TearDown() override {
        pfClockReal();
        storeMasterMe(0);
        if (myClusterPtr != nullptr && myClusterPtr->indexNames != nullptr) {
            for (int i = 0; i < allInfo.numIndx; i++)
                free(myClusterPtr->indexNames[i]);
            free(myClusterPtr->indexNames);
            myClusterPtr->indexNames = nullptr;
        }
        free(myClusterName);
        myClusterName = nullptr;
        resetAdmins_();  // the next start reads the administrators' section again
        HostFixture::TearDown();
    }
    static constexpr time_t kNow = 1700000000;
    static constexpr float kNone = 2147483648.0f;
    hostNode* hosta = nullptr;
    hostNode* hostb = nullptr;
};

}  // namespace testutil
