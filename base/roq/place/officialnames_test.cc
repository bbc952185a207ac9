// The official names of a select's host names: the cluster's own names
// with no look-up at all, any other name from the name cache alone on the
// loop, asked of the name service off it, for the request's sender, when
// the cache cannot answer; the request is then marked to be made again,
// and the next one finds the reply in the cache.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/testhooks.h"
#include "base/roq/conf/testsupport/peerwait.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/officialnames.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/place/testsupport/placefixture.h"
#include "msg/namecache.h"
#include "tests/support/testutil.h"

namespace {

class OfficialNames : public testutil::PlaceFixture {
  protected:
    void SetUp() override {
        PlaceFixture::SetUp();
        // The cluster's own host, entered before the name service is held.
        if (myClusterPtr == nullptr || findServerNodeInCluster(myClusterPtr, "hosta") == nullptr) {
            ASSERT_NE(addServer("hosta"), nullptr);
        }
        setPeerLookupsInline_(false);
        resetPeerLookups_();
        ns_setResolver_(testutil::HeldResolver::forward);
        testutil::HeldResolver::hold();
    }
    void TearDown() override {
        testutil::HeldResolver::release();
        EXPECT_TRUE(peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000))));
        PlaceFixture::TearDown();
    }
    static const sockaddr* sa(const sockaddr_storage& s) {
        return reinterpret_cast<const sockaddr*>(&s);
    }
};

TEST_F(OfficialNames, TheClustersNamesAnswerOnTheLoopAndOthersAreAskedOffIt) {
    testutil::forwardMap()["faraway"] = {"10.9.9.9"};
    const sockaddr_storage sender = testutil::v4("10.5.5.5");

    officialNamesRequest first;
    first.sender = sa(sender);
    officialNameCache names;
    EXPECT_STREQ(names.get("hosta", &first), "hosta");
    EXPECT_FALSE(first.asked) << "a name of the cluster's own";
    // A name only the name service knows stands for itself meanwhile.
    EXPECT_STREQ(names.get("faraway", &first), "faraway");
    EXPECT_TRUE(first.asked);
    EXPECT_TRUE(testutil::HeldResolver::awaitAsked("faraway", 1, testutil::scaledMs(20000)));
    // Asked once, however often the request names it while it is out.
    names.clear();
    EXPECT_STREQ(names.get("faraway", &first), "faraway");
    EXPECT_EQ(peerLookupCounts_().asked, 1);
    EXPECT_EQ(testutil::HeldResolver::countOf("hosta"), 0);

    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(static_cast<int>(testutil::scaledMs(20000))));
    // The next request finds the reply in the cache: nothing is asked.
    officialNamesRequest next;
    next.sender = sa(sender);
    names.clear();
    bool failed = true;
    EXPECT_STREQ(names.get("faraway", &next, &failed), "faraway");
    EXPECT_FALSE(failed);
    EXPECT_FALSE(next.asked);
    EXPECT_EQ(testutil::HeldResolver::countOf("faraway"), 1);
}

// The names are asked in the block of the sender the request gives: one
// sender's new names spend its block's part of the names' share alone
// (the names asked past it are not asked, and its requests are still to be
// made again), while another sender's, or a request's with none, are asked.
TEST_F(OfficialNames, EachRequestsNamesSpendItsSendersBlock) {
    const sockaddr_storage user = testutil::v4("10.5.5.5");
    const sockaddr_storage other = testutil::v4("10.6.6.6");
    officialNameCache names;
    const int part = kNameLookups.blockOut;
    for (int i = 0; i < part + 3; i++) {
        officialNamesRequest req;
        req.sender = sa(user);
        const std::string name = "u" + std::to_string(i) + ".zz.example";
        EXPECT_STREQ(names.get(name.c_str(), &req), name.c_str());
        EXPECT_TRUE(req.asked) << name;
    }
    EXPECT_EQ(peerLookupCounts_().asked, part);

    officialNamesRequest fromOther;
    fromOther.sender = sa(other);
    EXPECT_STREQ(names.get("o.zz.example", &fromOther), "o.zz.example");
    EXPECT_TRUE(fromOther.asked);
    officialNamesRequest noSender;
    EXPECT_STREQ(names.get("n.zz.example", &noSender), "n.zz.example");
    EXPECT_TRUE(noSender.asked);
    EXPECT_STREQ(names.get("m.zz.example", nullptr), "m.zz.example");
    EXPECT_EQ(peerLookupCounts_().asked, part + 3);
    EXPECT_TRUE(testutil::HeldResolver::awaitAsked("o.zz.example", 1, testutil::scaledMs(20000)));
    EXPECT_TRUE(testutil::HeldResolver::awaitAsked("n.zz.example", 1, testutil::scaledMs(20000)));
}

// Both select evaluators ask a select's names for the request the host's
// view carries, in the shapes they evaluate apart: one comparison, and a
// chain of them.
class OfficialNamesInSelects : public OfficialNames, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        OfficialNames::SetUp();
        tclNqInfo* info = getTclNqInfo();
        ASSERT_NE(info, nullptr);
        const int rc = GetParam() ? initNewParser(info) : initTcl(info);
        freeTclNqInfo(info);
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override {
        if (GetParam())
            resetNewParser_();
        else
            resetTcl_();
        OfficialNames::TearDown();
    }
    // The select judged for the view as a request's handler judges it.
    int judge(const std::string& select, hostEvalInfo* view) {
        if (GetParam()) {
            selectRequestBegins();
            return evalSelectTyped(select.c_str(), view, 0);
        }
        testutil::Parsed p("select[" + select + "]", PR_SELECT);
        EXPECT_EQ(p.rc, 0) << p.err;
        return evalSelectTcl(p.rv.selectStr, view, 0);
    }
};

TEST_P(OfficialNamesInSelects, TheViewsRequestIsTheOneMarked) {
    const sockaddr_storage sender = testutil::v4("10.5.5.5");
    // Names of this engine's own: another's replies may be in the cache.
    const std::string far = GetParam() ? "far-typed" : "far-tcl";
    const struct {
        std::string select, asked;
        int result;
    } cases[] = {
        {"hname=='" + far + "1.example'", far + "1.example", 0},
        {"hname=='" + far + "2.example' || hname=='hosta'", far + "2.example", 1},
    };
    for (const auto& c : cases) {
        testutil::HostView v;
        officialNamesRequest req;
        req.sender = sa(sender);
        v.view()->names = &req;
        const long before = peerLookupCounts_().asked;
        EXPECT_EQ(judge(c.select, v.view()), c.result) << c.select;
        EXPECT_TRUE(req.asked) << c.select;
        EXPECT_EQ(peerLookupCounts_().asked, before + 1) << c.select;
        EXPECT_TRUE(testutil::HeldResolver::awaitAsked(c.asked, 1, testutil::scaledMs(20000)));
        // A view with no request asks too (the name is out already), and
        // tells nobody.
        testutil::HostView bare;
        EXPECT_EQ(judge(c.select, bare.view()), c.result) << c.select;
        EXPECT_EQ(peerLookupCounts_().asked, before + 1) << c.select;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, OfficialNamesInSelects, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Typed" : "Tcl";
                         });

}  // namespace
