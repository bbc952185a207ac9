// The slave-only start: the minimal cluster built from the master list, in
// its order, with unresolvable candidates left out, and the sockets opened
// or not.
#include "base/roq/conf/slavestart.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/slavefixture.h"
#include "msg/chan.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

using slavefixture::known;
using slavefixture::resolve;
using slavefixture::setParam;
using slavefixture::SlaveStart;

TEST_F(SlaveStart, MinimalClusterInMasterListOrder) {
    ASSERT_EQ(getAdmins("someone")->nAdmins, 1);
    ASSERT_EQ(setAdmins(&parsedAdmins, 3), 0);
    ASSERT_EQ(slaveOnlyPreConf(), 0);
    using P = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(servers(), (P{{"slave1", 32767}, {"m3", 2}, {"m2", 1}, {"m1", 0}}));
    ASSERT_NE(myClusterPtr, nullptr);
    EXPECT_EQ(clusterNodeList, myClusterPtr);
    EXPECT_EQ(myClusterPtr->nextPtr, nullptr);
    EXPECT_EQ(myClusterPtr->clusterNo, -1);
    EXPECT_EQ(myClusterPtr->clusterName, nullptr);
    EXPECT_EQ(myClusterPtr->status, 0x0C010002u);
    EXPECT_EQ(myClusterPtr->masterChannel, -1);
    EXPECT_EQ(myClusterPtr->cacheInterval, 60);
    EXPECT_EQ(myClusterPtr->numServers, 3);
    EXPECT_EQ(myClusterPtr->nAdmins, 0);
    EXPECT_EQ(myClusterPtr->managerId, 0);
    EXPECT_EQ(clusterAdmins.nAdmins, 0);  // the daemon's own list too
    ASSERT_NE(myHostPtr, nullptr);
    EXPECT_EQ(myHostPtr, myClusterPtr->hostList);
    EXPECT_EQ(myHostPtr->statInfo.nDisks, 0);
    EXPECT_EQ(myHostPtr->statInfo.port, 0);
    // Every host under its name, its number and its address.
    for (const auto& [name, no] : servers()) {
        SCOPED_TRACE(name);
        hostNode* h = byKey(name);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(findServerByNo(myClusterPtr, no), h);
        ASSERT_EQ(h->naddr, 1);
        hEnt* e = h_getEnt_(&myClusterPtr->addrHash,
                            hostAddrKey(reinterpret_cast<const sockaddr*>(&h->addr[0])));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->value, h);
    }
}

TEST_F(SlaveStart, CandidatesThatCannotBeNamedOrResolvedAreLeftOut) {
    // m2 stops resolving after the list was parsed; the third entry is gone.
    known() = {"m1", "slave1", "m3"};
    ns_setResolver_(resolve);
    ASSERT_EQ(slaveOnlyPreConf(), 0);
    using P = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(servers(), (P{{"slave1", 32767}, {"m3", 2}, {"m1", 0}}));
    EXPECT_EQ(findServerByNo(myClusterPtr, 1), nullptr);
    EXPECT_TRUE(log_.has("slaveOnlyPreConf: Can not get host entry for host m2"));

    resetClusterRecs_();
    freeMasterListEntry_(2);
    ASSERT_EQ(slaveOnlyPreConf(), 0);
    EXPECT_EQ(servers(), (P{{"slave1", 32767}, {"m1", 0}}));
    EXPECT_TRUE(log_.has("slaveOnlyPreConf: the name of master candidate <2> is NULL"));
}

TEST_F(SlaveStart, TheLocalHostMustResolve) {
    known() = {"m1", "m2", "m3"};
    ns_setResolver_(resolve);
    EXPECT_EQ(slaveOnlyPreConf(), -1);
    EXPECT_TRUE(log_.has("slaveOnlyPreConf: Can not get host entry for host slave1"));
}

}  // namespace
