// The official names of a select's host names: the cluster's own names
// with no look-up at all, any other name from the name cache alone on the
// loop, asked of the name service off it when the cache cannot answer; the
// request is then marked to be made again, and the next one finds the
// reply in the cache.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/testhooks.h"
#include "base/roq/conf/testsupport/peerwait.h"
#include "base/roq/place/officialnames.h"
#include "base/roq/place/testsupport/placefixture.h"
#include "msg/namecache.h"
#include "tests/support/testutil.h"

namespace {

class OfficialNames : public testutil::PlaceFixture {
  protected:
    void TearDown() override {
        testutil::HeldResolver::release();
        officialNamesFor(nullptr);
        PlaceFixture::TearDown();
    }
};

TEST_F(OfficialNames, TheClustersNamesAnswerOnTheLoopAndOthersAreAskedOffIt) {
    if (myClusterPtr == nullptr || findServerNodeInCluster(myClusterPtr, "hosta") == nullptr) {
        ASSERT_NE(addServer("hosta"), nullptr);
    }
    testutil::forwardMap()["faraway"] = {"10.9.9.9"};
    setPeerLookupsInline_(false);
    resetPeerLookups_();
    ns_setResolver_(testutil::HeldResolver::forward);
    testutil::HeldResolver::hold();
    sockaddr_storage sender = testutil::v4("10.5.5.5");

    officialNamesFor(reinterpret_cast<sockaddr*>(&sender));
    officialNameCache names;
    EXPECT_STREQ(names.get("hosta"), "hosta");
    EXPECT_FALSE(officialNamesAsked()) << "a name of the cluster's own";
    // A name only the name service knows stands for itself meanwhile.
    EXPECT_STREQ(names.get("faraway"), "faraway");
    EXPECT_TRUE(officialNamesAsked());
    EXPECT_TRUE(testutil::HeldResolver::awaitAsked("faraway", 1, testutil::scaledMs(20000)));
    // Asked once, however often the request names it while it is out.
    names.clear();
    EXPECT_STREQ(names.get("faraway"), "faraway");
    EXPECT_EQ(peerLookupCounts_().asked, 1);
    EXPECT_EQ(testutil::HeldResolver::countOf("hosta"), 0);

    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000))));
    // The next request finds the reply in the cache: nothing is asked.
    officialNamesFor(reinterpret_cast<sockaddr*>(&sender));
    names.clear();
    bool failed = true;
    EXPECT_STREQ(names.get("faraway", &failed), "faraway");
    EXPECT_FALSE(failed);
    EXPECT_FALSE(officialNamesAsked());
    EXPECT_EQ(testutil::HeldResolver::countOf("faraway"), 1);
}

}  // namespace
