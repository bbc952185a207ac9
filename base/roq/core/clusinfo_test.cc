// Resource information: the codes for no shared resources, an unknown name
// and a filter host outside the cluster; a request that repeats a name;
// the shared tables an older requester reads.
#include "base/roq/core/clusinfo.h"

#include <gtest/gtest.h>

#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/core/testsupport/fakehosts.h"
#include "msg/reqcode.h"

namespace {

// Two shared resources on the fake cluster's hosts: "licA" with two
// instances (hosts 0-1 and host 2), "licB" with one (host 3).
class ResourceInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        savedList_ = sharedResourceList;
        savedCount_ = nSharedResources;
        instA1_ = {const_cast<char*>("licA"), 2,       hostsA1_, nullptr,
                   const_cast<char*>("4"),    nullptr, nullptr};
        instA2_ = {const_cast<char*>("licA"), 1,       hostsA2_, nullptr,
                   const_cast<char*>("2"),    nullptr, nullptr};
        instB_ = {const_cast<char*>("licB"), 1,       hostsB_, nullptr,
                  const_cast<char*>("1"),    nullptr, nullptr};
        hostsA1_[0] = cluster_.host(0);
        hostsA1_[1] = cluster_.host(1);
        hostsA2_[0] = cluster_.host(2);
        hostsB_[0] = cluster_.host(3);
        instsA_[0] = &instA1_;
        instsA_[1] = &instA2_;
        instsB_[0] = &instB_;
        resA_ = {const_cast<char*>("licA"), 2, instsA_};
        resB_ = {const_cast<char*>("licB"), 1, instsB_};
        list_[0] = &resA_;
        list_[1] = &resB_;
        sharedResourceList = list_;
        nSharedResources = 2;
    }
    void TearDown() override {
        sharedResourceList = savedList_;
        nSharedResources = savedCount_;
    }

    int check(std::vector<const char*> names, const char* host, resourceInfoReply* reply) {
        struct resourceInfoReq req = {};
        req.numResources = static_cast<int>(names.size());
        req.resourceNames = const_cast<char**>(names.data());
        req.hostName = const_cast<char*>(host);
        int size = 0;
        return checkResources(&req, reply, &size);
    }

    testutil::FakeCluster cluster_{4, 40, 10};
    sharedResource** savedList_ = nullptr;
    int savedCount_ = 0;
    hostNode* hostsA1_[2] = {};
    hostNode* hostsA2_[1] = {};
    hostNode* hostsB_[1] = {};
    resourceInstance instA1_ = {}, instA2_ = {}, instB_ = {};
    resourceInstance* instsA_[2] = {};
    resourceInstance* instsB_[1] = {};
    sharedResource resA_ = {}, resB_ = {};
    sharedResource* list_[2] = {};
};

TEST_F(ResourceInfo, Codes) {
    struct Row {
        const char* what;
        std::vector<const char*> names;
        const char* host;
        int expect;
        int entries;
    };
    const Row rows[] = {
        {"all resources", {""}, "", ROQE_NO_ERR, 2},
        {"one by name", {"licB"}, "", ROQE_NO_ERR, 1},
        {"an unknown name", {"licA", "nosuch"}, "", ROQE_UNKNOWN_RES, 1},
        {"a host outside the cluster", {""}, "elsewhere", ROQE_BAD_HOST, 0},
        {"filtered by a host", {""}, "fake00002", ROQE_NO_ERR, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        resourceInfoReply reply = {};
        EXPECT_EQ(check(r.names, r.host, &reply), r.expect);
        EXPECT_EQ(reply.nRes, r.entries);
        freeResourceInfoReply(&reply);
    }
    resourceInfoReply reply = {};
    ASSERT_EQ(check({""}, "fake00002", &reply), ROQE_NO_ERR);
    ASSERT_EQ(reply.nRes, 2);
    ASSERT_EQ(reply.resources[0].nInstances, 1) << "only the instance on the filter host";
    EXPECT_STREQ(reply.resources[0].instances[0].value, "2");
    EXPECT_EQ(reply.resources[1].nInstances, 0);
    freeResourceInfoReply(&reply);

    nSharedResources = 0;
    EXPECT_EQ(check({""}, "", &reply), ROQE_NO_SHARED_RES);
    freeResourceInfoReply(&reply);
}

TEST_F(ResourceInfo, RepeatedNamesStayInsideTheReply) {
    resourceInfoReply reply = {};
    std::vector<const char*> names(7, "licA");
    names.push_back("licB");
    ASSERT_EQ(check(names, "", &reply), ROQE_NO_ERR);
    ASSERT_EQ(reply.nRes, 8);
    EXPECT_STREQ(reply.resources[7].resourceName, "licB");
    EXPECT_EQ(reply.resources[6].instances[0].nHosts, 2);
    EXPECT_STREQ(reply.resources[6].instances[0].hostNames[1], "fake00001");
    freeResourceInfoReply(&reply);
}

TEST(SharedInfo, OlderRequestersReadCutTables) {
    const int savedTypes = allInfo.nTypes, savedModels = allInfo.nModels;
    allInfo.nTypes = 100;
    allInfo.nModels = 120;
    snprintf(allInfo.hostArchs[0], NQ_ARCH_LEN, "%s", std::string(60, 'a').c_str());
    struct Row {
        int version, nTypes, nModels;
    };
    for (const Row& r : {Row{34, 100, 120}, Row{17, 100, 120}, Row{6, 100, 120}, Row{5, 25, 30}}) {
        SCOPED_TRACE(r.version);
        const sharedInfo* s = getAllInfoByVersion(r.version);
        EXPECT_EQ(s->nTypes, r.nTypes);
        EXPECT_EQ(s->nModels, r.nModels);
        if (r.version <= 17) {
            EXPECT_EQ(strlen(s->hostArchs[0]), 39u);
        }
    }
    EXPECT_EQ(getAllInfoByVersion(34), &allInfo);
    allInfo.hostArchs[0][0] = '\0';
    allInfo.nTypes = savedTypes;
    allInfo.nModels = savedModels;
}

}  // namespace
