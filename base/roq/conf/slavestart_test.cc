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
#include "base/roq/conf/testsupport/logcapture.h"
#include "base/roq/core/sock.h"
#include "msg/chan.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

// Names the resolver knows; each maps to 10.2.0.<position + 1>.
std::vector<std::string>& known() {
    static std::vector<std::string> names;
    return names;
}

int resolve(const char* name, int family, nsAnswer* out) {
    if (family != AF_INET && family != AF_UNSPEC)
        return EAI_NONAME;
    for (size_t i = 0; i < known().size(); i++) {
        if (known()[i] != name)
            continue;
        out->canonName = name;
        sockaddr_storage ss = {};
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(0x0a020001u + static_cast<uint32_t>(i));
        out->addrs.push_back(ss);
        return 0;
    }
    return EAI_NONAME;
}

void setParam(configParam* table, int row, const char* value) {
    free(table[row].value);
    table[row].value = value ? strdup(value) : nullptr;
}

class SlaveStart : public ::testing::Test {
  protected:
    void SetUp() override {
        known() = {"m1", "m2", "m3", "slave1"};
        ns_setResolver_(resolve);
        setParam(nqParams, NQP_NQX_MASTER_LIST, "m1 m2 m3");
        setParam(nqParams, NQP_ZEB_MASTER_LIST, "m1 m2 m3");
        resetMasterList_();
        ASSERT_EQ(parseMasterList_(), 0);
        ASSERT_EQ(getMasterListCount_(), 3);
    }
    void TearDown() override {
        setParam(nqParams, NQP_NQX_MASTER_LIST, nullptr);
        setParam(nqParams, NQP_ZEB_MASTER_LIST, nullptr);
        setParam(roqParams, RQP_ZEB_ROQ_PORT, nullptr);
        resetMasterList_();
        resetClusterRecs_();
        resetAdmins_();
        closeRoqSockets();
        ns_setResolver_(nullptr);
    }
    // The server list as (name, number) pairs.
    static std::vector<std::pair<std::string, int>> servers() {
        std::vector<std::pair<std::string, int>> out;
        for (hostNode* h = myClusterPtr->hostList; h; h = h->nextPtr)
            out.emplace_back(h->hostName, h->hostNo);
        return out;
    }
    static hostNode* byKey(const std::string& key) {
        hEnt* e = h_getEnt_(&myClusterPtr->hostHash, key.c_str());
        return e ? static_cast<hostNode*>(e->value) : nullptr;
    }

    testutil::LogCapture log_;
    testutil::EnvVar me_{"VIRTUAL_HOSTNAME", "slave1"};
};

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
        EXPECT_EQ(byKey(hostIdKey(no)), h);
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
    EXPECT_EQ(byKey(hostIdKey(1)), nullptr);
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
    testutil::EnvVar check("RECONFIG_CHECK", "1");
    EXPECT_EXIT(slaveOnlyStart(0, nullptr), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(log_.has("slaveOnlyPreConf: ROQ has exited due to a fatal error."));
}

// A free port on loopback, for the daemon's sockets.
int freePort() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

TEST_F(SlaveStart, SocketsUnlessReconfigCheckOrConfigurationFromTheDaemon) {
    std::string port = std::to_string(freePort());
    setParam(roqParams, RQP_ZEB_ROQ_PORT, port.c_str());
    roqConfigured = 1;
    {
        testutil::EnvVar check("RECONFIG_CHECK", "");
        ASSERT_EQ(slaveOnlyStart(1, nullptr), 0);
    }
    EXPECT_EQ(roqSock, -1);
    EXPECT_EQ(roqTcpSock, -1);
    EXPECT_GT(getChanTableSize_(), 0);  // the channel table is built all the same
    EXPECT_NE(myHostPtr, nullptr);
    EXPECT_EQ(roqConfigured, 0);
    EXPECT_NE(liTable, nullptr);
    EXPECT_EQ(allInfo.numIndx, 11);

    resetClusterRecs_();
    ASSERT_EQ(slaveOnlyStart(1, nullptr), 0);
    EXPECT_GE(roqSock, 0);
    EXPECT_GE(roqTcpSock, 0);
    EXPECT_EQ(ntohs(roqPort), atoi(port.c_str()));

    // The port is taken now: a second start cannot open it.
    resetClusterRecs_();
    EXPECT_EXIT(slaveOnlyStart(1, nullptr), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(log_.has("initSock: ROQ has exited due to a fatal error."));
}

TEST_F(SlaveStart, NoSocketsWhenTheConfigurationComesFromTheDaemon) {
    setParam(nqParams, NQP_ZEB_GET_CONF, "roq");
    setParam(nqParams, NQP_NQX_GET_CONF, "roq");
    setParam(roqParams, RQP_ZEB_ROQ_PORT, std::to_string(freePort()).c_str());
    ASSERT_EQ(slaveOnlyStart(0, nullptr), 0);
    EXPECT_EQ(roqSock, -1);
    setParam(nqParams, NQP_ZEB_GET_CONF, nullptr);
    setParam(nqParams, NQP_NQX_GET_CONF, nullptr);
}

}  // namespace
