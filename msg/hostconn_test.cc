// The host connection index: records by official name, socket nodes newest
// first, removal of one socket's node only, listings, and the nodes freed
// when they are cleared (LeakSanitizer watches every case).
#include "msg/hostconn.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "msg/namecache.h"
#include "msg/testsupport/nstest.h"
#include "platform/clock.h"

namespace {

class HostConn : public ::testing::Test {
  protected:
    void SetUp() override {
        nstest::start({});
        nstest::script("hosta", "hosta", {"10.0.0.1"});
        nstest::script("hosta-alias", "hosta", {"10.0.0.1"});
        nstest::script("hostb", "hostb", {"10.0.0.2"});
        hostIndexInit_();
    }
    void TearDown() override {
        hostIndexReset_();
        pfClockReal();
        ns_resetCache_();
    }
    static std::string nameOf(int64_t sock) {
        char buf[HOST_INDEX_NAME_MAX];
        int rc = hostIndexNameOfSock_(sock, buf);
        return std::string(buf) + (rc == 0 ? "" : " (-1)");
    }
};

TEST_F(HostConn, RecordsAreFoundUnderAnyAliasOfTheirHost) {
    EXPECT_EQ(hostIndexSet_("hosta", 5, -1, 2), 0);
    hostConnRec* rec = hostIndexFind_("HOSTA-alias");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->sock, 5);
    EXPECT_EQ(rec->sock2, -1);
    EXPECT_EQ(rec->status, 2);
    EXPECT_EQ(hostIndexHas_("hosta-alias"), 1);
    EXPECT_EQ(hostIndexHas_("hostb"), 0);
    EXPECT_EQ(hostIndexHas_("unknown"), 0);

    // Unset arguments leave the fields alone.
    hostIndexSet_("hosta", -1, 9, -1);
    int64_t pair[2] = {0, 0};
    ASSERT_EQ(hostIndexGetSocks_("hosta", pair), 1);
    EXPECT_EQ(pair[0], 5);
    EXPECT_EQ(pair[1], 9);
    EXPECT_EQ(hostIndexGetStatus_("hosta"), 2);
    hostIndexSetStatus_("hosta-alias", 7);
    EXPECT_EQ(hostIndexGetStatus_("hosta"), 7);
    EXPECT_EQ(hostIndexGetStatus_("hostb"), -1);
    EXPECT_EQ(hostIndexGetSocks_("hostb", pair), 0);
    hostIndexSetStatus_("hostb", 1);  // no record: nothing happens
    EXPECT_EQ(hostIndexHas_("hostb"), 0);
}

TEST_F(HostConn, RemovingAHostTakesOnlyItsCurrentSocketsNode) {
    hostIndexSet_("hosta", 5, -1, -1);
    hostIndexSet_("hosta", 6, -1, -1);
    hostIndexSet_("hostb", 7, -1, -1);
    EXPECT_EQ(nameOf(5), "hosta");
    EXPECT_EQ(nameOf(6), "hosta");

    EXPECT_EQ(hostIndexRemove_("hosta-alias"), 6);
    EXPECT_EQ(hostIndexHas_("hosta"), 0);
    EXPECT_EQ(nameOf(6), "NQX_HOST_NULL (-1)");
    // The older node outlives the record and still names its host.
    EXPECT_EQ(nameOf(5), "hosta");
    EXPECT_EQ(nameOf(7), "hostb");
    EXPECT_EQ(hostIndexRemove_("hosta"), -1);

    EXPECT_EQ(hostIndexRemoveSock_(5), 0);
    EXPECT_EQ(hostIndexRemoveSock_(5), -1);
    EXPECT_EQ(nameOf(5), "NQX_HOST_NULL (-1)");
    EXPECT_EQ(hostIndexNameOfSock_(7, nullptr), -1);
}

TEST_F(HostConn, SocketNodesAreNewestFirstAndCleared) {
    hostIndex_("hosta-alias", 3);
    hostIndex_("hostb", 3);
    hostIndex_("unknown", 4);  // no official name: no node
    EXPECT_EQ(nameOf(3), "hostb");
    EXPECT_EQ(hostIndexRemoveSock_(3), 0);
    EXPECT_EQ(nameOf(3), "hosta");
    EXPECT_EQ(nameOf(4), "NQX_HOST_NULL (-1)");

    hostIndexSet_("hostb", 8, -1, -1);
    hostIndexClearSocks_();
    EXPECT_EQ(nameOf(3), "NQX_HOST_NULL (-1)");
    EXPECT_EQ(nameOf(8), "NQX_HOST_NULL (-1)");
    EXPECT_EQ(hostIndexHas_("hostb"), 1);  // records stay
}

TEST_F(HostConn, ListingsCoverEveryHost) {
    hostConnListEnt* list = nullptr;
    EXPECT_EQ(hostIndexList_(&list), 0);
    EXPECT_EQ(hostIndexNames_()[0], nullptr);

    hostIndexSet_("hosta", 5, 6, 0);
    hostIndexSet_("hostb", 7, -1, 0);
    for (int i = 0; i < 300; i++)
        hostIndexSet_(("h" + std::to_string(i)).c_str(), 1000 + i, -1, 0);
    ASSERT_EQ(hostIndexList_(&list), 302);
    std::set<std::string> seen;
    for (int i = 0; i < 302; i++) {
        seen.insert(list[i].hostName);
        if (std::string(list[i].hostName) == "hosta") {
            EXPECT_EQ(list[i].sock, 5);
            EXPECT_EQ(list[i].sock2, 6);
        }
    }
    EXPECT_EQ(seen.size(), 302u);
    const char** names = hostIndexNames_();
    int n = 0;
    while (names[n] != nullptr)
        n++;
    EXPECT_EQ(n, 302);
}

}  // namespace
